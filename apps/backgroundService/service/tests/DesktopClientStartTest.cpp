// The desktop client's start for queued external actions: the request handler's real events
// drive the component; starts are the LaunchAppInfo records handed to the agent controller.

#include "ComponentClients.h"

#include <vel/apps/protocol/PreservedLaunchRequest.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/services/settings/Mode.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace componenttest;
namespace msg = vel::domain::messages;
using msg::application::AppId;
using msg::application::ExternalAction;
using msg::application::ExternalActionType;
using msg::application::LaunchAppInfo;
using vel::domain::model::ownership::PlatformType;
using vel::domain::model::ownership::RequestSource;
namespace update = msg::update;

// The platform follows from the source: SteamLauncher gives Steam, and any other source, including
// the default None, gives Quarn.
ExternalAction action(ExternalActionType type, RequestSource source = RequestSource::None) {
    ExternalAction a;
    a.type = type;
    a.requestData.requestSource = source;
    a.platformType = source == RequestSource::SteamLauncher ? PlatformType::Steam : PlatformType::Quarn;
    return a;
}

// Wires the real request handler and update controller to the component and replaces only the
// result of the update check. SetUp completes no check, so a test calls completeUpdateCheck()
// unless it is about the waiting itself.
class DesktopClientStart : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the component is made, so that application data goes to the harness's folder
        // from the start.
        vel::PlatformUtils::setSpecialPathOverrides(
                {{vel::foundation::SpecialDirectory::ApplicationSupport, std::string(h.dir / "data")}});
        // The mode is kept outside the fixture, and the arguments test switches it to luna, so
        // each test starts by putting it back.
        vel::services::settings::setNormalMode();
        h.makeComponent();
        h.makeFront();
        impl().wireExternalRequests();
        // The update state, as a started updater reports it.
        setUpdate(update::UpdateType::None, update::UpdateInfoSource::Network);
        // The hook returns record as it stands when a check runs, so a later setUpdate() also
        // changes what the next check reports.
        impl().mUpdateController.stateMachine().setUpdateCheckForTests([this] { return record; });
        // The last callback makes the handler try again when the updater reports back; a notice
        // that was waiting for the first check depends on it.
        impl().mUpdateController.init(
                h.queues.kernel(), [] { return false; },
                [this](bool) { impl().mExternalRequestHandler.trySendActionRequestAvailable(); });
    }
    void TearDown() override {
        // Deleted while ApplicationSupport still points to the harness's folder; the override is
        // dropped only afterwards.
        vel::apps::tryDeleteLaunchRequestFile(true);
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    vel::apps::BackgroundServiceComponent::Impl& impl() { return h.impl(); }
    // Sets the update in two places: record, for checks still to come, and the state machine's
    // current info. A test can therefore change the state after a check without running another.
    void setUpdate(update::UpdateType type, update::UpdateInfoSource source) {
        record = {};
        record.updateType = type;
        record.version = vel::foundation::file::VersionInfo(10, 1, 0, 0);
        record.downloadUrl = "https://cdn.example.test/10.1.0.zip";
        record.signatureUrl = record.downloadUrl + ".sig";
        record.hash = "c2lnbmF0dXJl";
        // Counted in years of 365 days from the clock's epoch: received after 50, activated after
        // 100, so the activation lies fifty years after the receipt.
        record.receivedTime = vel::SystemTimePoint(std::chrono::hours(24 * 365 * 50));
        record.activationTime = vel::SystemTimePoint(std::chrono::hours(24 * 365 * 100));
        impl().mUpdateController.stateMachine().setUpdateInfoForTests(record, false, source);
    }
    // Runs one update check to its end, as the updater's first check does.
    void completeUpdateCheck() {
        impl().mUpdateController.beginActiveUpdateCheck();
        h.queues.runAll();
    }
    void push(const ExternalAction& a) { impl().mExternalRequestHandler.handlePushRequest(a); }
    // Runs the queues first, then lists every launch still pending. Nothing is taken out, so the
    // list grows over a test, and callers compare with an earlier size or look at the last entry.
    std::vector<LaunchAppInfo> starts() {
        h.queues.runAll();
        std::vector<LaunchAppInfo> found;
        for (const auto& task : impl().mBackgroundAgentController.pendingTasks())
            if (const auto* info = task.message->get<LaunchAppInfo>()) found.push_back(*info);
        return found;
    }
    // A fresh round: nothing queued, no start attempted.
    void reset() {
        // Both steps are needed: the queued action would otherwise remain, and the attempted flag
        // would keep the next notice from starting a client. Pending launches stay in the
        // controller.
        impl().mExternalRequestHandler.handlePopRequest();
        impl().mClientStartAttempted = false;
    }

    ComponentHarness h;
    vel::services::updater::NewUpdateInfo record;
};

// The first notice marks a start as attempted, and the second finds the mark and starts nothing.
TEST_F(DesktopClientStart, TwoNoticesWithoutAClientStartItOnce) {
    completeUpdateCheck();
    auto probe = InProcessProbe::of<msg::application::ExternalActionQueued>();
    push(action(ExternalActionType::GameLaunch));
    push(action(ExternalActionType::StoreOpen));
    // Checked before starts() runs the queues, so the attempt is made within push() itself.
    EXPECT_EQ(h.logged(vel::LogSeverity::DEBUG, "Attempting to start client"), 1u);
    const auto started = starts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].appId, AppId::DesktopClient);
    EXPECT_EQ(started[0].cmdArgs, (std::vector<std::string>{"-ls=BackgroundService", "-silent"}));
    // With no client connected, the notice is not announced in the process either.
    EXPECT_EQ(probe->received.size(), 0u);
}

// Each row sets mode, locale, country and instances and gives the exact argument list expected.
// The last row turns everything on and so fixes the order between the groups.
TEST_F(DesktopClientStart, ArgumentsInTheTablesOrder) {
    struct Row {
        const char* name;
        std::string mode;
        std::string locale;
        std::string country;
        bool multipleInstances;
        ExternalAction queued;
        std::vector<std::string> arguments;
    };
    // Two rows show what is left out: luna without locale and country passes the mode alone, and
    // outside luna mode a set locale and country add nothing.
    const std::vector<Row> rows = {
            {"not silent", "", "", "", false, action(ExternalActionType::StoreOpen), {"-ls=BackgroundService"}},
            {"silent",
             "",
             "",
             "",
             false,
             action(ExternalActionType::ProtocolReplay),
             {"-ls=BackgroundService", "-silent"}},
            {"luna without locale",
             "luna",
             "",
             "",
             false,
             action(ExternalActionType::StoreOpen),
             {"-ls=BackgroundService", "-lunaMode"}},
            {"luna with locale and country",
             "luna",
             "fr_FR",
             "FR",
             false,
             action(ExternalActionType::StoreOpen),
             {"-ls=BackgroundService", "-lunaMode", "-lunaLocale=fr_FR", "-lunaCountry=FR"}},
            {"luna keys outside luna mode",
             "",
             "fr_FR",
             "FR",
             false,
             action(ExternalActionType::StoreOpen),
             {"-ls=BackgroundService"}},
            {"steam launcher, multiple instances",
             "",
             "",
             "",
             true,
             action(ExternalActionType::StoreOpen, RequestSource::SteamLauncher),
             {"-ls=BackgroundService", "-mode=tamber", "-enableMultipleInstances", "-profile=second"}},
            {"all of them",
             "luna",
             "fr_FR",
             "FR",
             true,
             action(ExternalActionType::GameLaunch, RequestSource::SteamLauncher),
             {"-ls=BackgroundService", "-silent", "-lunaMode", "-lunaLocale=fr_FR", "-lunaCountry=FR", "-mode=tamber",
              "-enableMultipleInstances", "-profile=second"}},
    };
    completeUpdateCheck();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        if (row.mode.empty()) vel::services::settings::setNormalMode();
        else vel::services::settings::setMode(row.mode);
        // Written for every row, empty and false values included, so that nothing carries over
        // from the row before.
        h.config().set("lunaLocale", row.locale, vel::config::ConfigScope::App);
        h.config().set("qa.locationOverride", row.country, vel::config::ConfigScope::App);
        h.config().set("app.multipleInstances", row.multipleInstances, vel::config::ConfigScope::App);
        // The profile is set for every row, yet only rows with multiple instances expect
        // "-profile=second", so the profile by itself must not add an argument.
        h.config().set("user.profile", std::string("second"), vel::config::ConfigScope::User);
        // Starts add up over the rows: the third row begins with two already pending and must end
        // with three.
        const size_t before = starts().size();
        push(row.queued);
        const auto started = starts();
        ASSERT_EQ(started.size(), before + 1);
        EXPECT_EQ(started.back().appId, AppId::DesktopClient);
        EXPECT_EQ(started.back().cmdArgs, row.arguments);
    }
}

// A ClientLaunchMigration action is accepted without starting or announcing anything. The
// attempted flag stays false, so it does not block the start for a later notice.
TEST_F(DesktopClientStart, NoStartWhenTheQueueAsksForNone) {
    completeUpdateCheck();
    auto probe = InProcessProbe::of<msg::application::ExternalActionQueued>();
    push(action(ExternalActionType::ClientLaunchMigration));
    EXPECT_TRUE(starts().empty());
    h.queues.runAll();
    EXPECT_EQ(probe->received.size(), 0u);
    EXPECT_FALSE(impl().mClientStartAttempted.load());
}

TEST_F(DesktopClientStart, HeldForAnUpdateStartsTheLaunchHelperOrTheClient) {
    // Set before the check, so the check that completes next reports the Minimum update and the
    // pushed action is held.
    setUpdate(update::UpdateType::Minimum, update::UpdateInfoSource::Network);
    completeUpdateCheck();
    push(action(ExternalActionType::GameLaunch));
    EXPECT_EQ(h.logged(vel::LogSeverity::DEBUG, "Attempting to start client using LaunchHelper"), 1u);
    auto started = starts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].appId, AppId::LaunchHelper);
    EXPECT_TRUE(started[0].cmdArgs.empty());

    reset();
    // With this flag on, the held action starts the desktop client itself, with its usual
    // arguments, instead of the LaunchHelper without any.
    h.config().set("flags.ktcu.migrateExternalActions", true, vel::config::ConfigScope::Cloud);
    push(action(ExternalActionType::GameLaunch, RequestSource::SteamLauncher));
    started = starts();
    // The LaunchHelper start from the first half is still listed, so the new one is at index 1.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].appId, AppId::DesktopClient);
    EXPECT_EQ(started[1].cmdArgs, (std::vector<std::string>{"-ls=BackgroundService", "-silent", "-mode=tamber"}));
}

TEST_F(DesktopClientStart, ANoticeWaitsForTheFirstUpdateCheck) {
    // The updater's first check stays open until the test ends it.
    impl().mUpdateController.stateMachine().holdCheckForTests();
    // No check has finished yet, so the action is queued but nothing may start; the attempt must
    // not be used up either, or the retry below would find nothing to do.
    push(action(ExternalActionType::StoreOpen));
    EXPECT_TRUE(starts().empty());
    // The completed check lets the handler try again.
    impl().mUpdateController.stateMachine().finishCheckForTests();
    EXPECT_EQ(starts().size(), 1u);
}

// Compares two audiences: atClient holds what crossed the IPC connection, and probe what was
// broadcast inside the process.
TEST_F(DesktopClientStart, AConnectedDesktopClientIsToldAndNothingStarts) {
    QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
    completeUpdateCheck();
    Received atClient;
    auto desktop = connectClient(h, atClient, "QuarnDesktop",
                                 {typeName<msg::application::ExternalActionQueued>(),
                                  typeName<msg::application::ExternalActionHeldForUpdate>()});
    // Reports the connection to the Impl directly, so the test does not depend on when the front
    // would announce it.
    impl().onDesktopClientConnectivityChanged(true);
    auto probe =
            InProcessProbe::of<msg::application::ExternalActionQueued, msg::application::ExternalActionHeldForUpdate>();

    push(action(ExternalActionType::GameLaunch));
    EXPECT_TRUE(h.queues.runUntil([&] { return atClient.size() >= 1; }));
    EXPECT_EQ(atClient.names(), std::vector<std::string>{typeName<msg::application::ExternalActionQueued>()});
    EXPECT_EQ(probe->received.names(), std::vector<std::string>{typeName<msg::application::ExternalActionQueued>()});
    EXPECT_EQ(h.logged(vel::LogSeverity::DEBUG, "Notify pending external action"), 1u);

    // Held for an update: to the IPC clients alone.
    atClient.take();
    // Both recorders start empty again; otherwise the first notice would already satisfy the wait
    // for one message below.
    probe->received.take();
    setUpdate(update::UpdateType::Minimum, update::UpdateInfoSource::Network);
    push(action(ExternalActionType::StoreOpen));
    EXPECT_TRUE(h.queues.runUntil([&] { return atClient.size() >= 1; }));
    EXPECT_EQ(atClient.names(), std::vector<std::string>{typeName<msg::application::ExternalActionHeldForUpdate>()});
    // Lets a late broadcast inside the process arrive before the probe is expected to be empty.
    h.queues.runAll();
    EXPECT_EQ(probe->received.size(), 0u);
    EXPECT_TRUE(starts().empty());

    // Once the last desktop client has gone, the next notice starts one again.
    setUpdate(update::UpdateType::None, update::UpdateInfoSource::Network);
    // Pretends that a start was already attempted. Losing the last desktop client has to clear
    // this flag, or the next notice would start nothing.
    impl().mClientStartAttempted = true;
    impl().onDesktopClientConnectivityChanged(false);
    push(action(ExternalActionType::StoreOpen));
    const auto started = starts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].appId, AppId::DesktopClient);
    // Until now the loss was only reported to the Impl while the real connection stayed open. It
    // is closed here, and the queues are run once more so that its end is handled before the
    // fixture goes away.
    desktop->disconnect();
    h.queues.runAll();
}

}  // namespace
