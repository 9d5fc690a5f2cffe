// The client update requests over IPC, with the updater's state set through its test seam, and
// the automatic-update setting written to machine.ini.

#include "ComponentClients.h"

#include <vel/config/DeveloperMode.h>
#include <vel/domain/settings/MachineSettings.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/services/platform/DetachedProcess.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace componenttest;
namespace msg = vel::domain::messages;
namespace update = msg::update;
using vel::LogSeverity;
using vel::foundation::messaging::Mailbox;
using vel::services::updater::NewUpdateInfo;

NewUpdateInfo offer(update::UpdateType type, int64_t activationHoursFromEpoch = 24 * 365 * 100) {
    NewUpdateInfo r;
    r.updateType = type;
    r.version = vel::foundation::file::VersionInfo(10, 2, 0, 0);
    r.downloadUrl = "https://cdn.example.test/10.2.0.zip";
    r.signatureUrl = r.downloadUrl + ".sig";
    r.hash = "c2lnbmF0dXJl";
    r.receivedTime = vel::SystemTimePoint(std::chrono::hours(24 * 365 * 50));
    r.activationTime = vel::SystemTimePoint(std::chrono::hours(activationHoursFromEpoch));
    return r;
}

class UpdateRelay : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
        h.makeComponent();
        h.makeFront();
        // The updater's first check stays open: its machine then ignores the wakes of the requests,
        // and what it broadcasts at start goes out before the launch helper listens.
        updater().holdCheckForTests();
        h.impl().mUpdateController.init(
                h.queues.kernel(), [] { return false; }, [](bool) {});
        h.queues.runAll();
        launchHelper =
                connectClient(h, atClient, "QuarnLaunchHelper",
                              {typeName<msg::ui::FocusMainWindowRequest>(), typeName<update::UpdateInfo>(),
                               typeName<msg::application::ClientRunningStatus>(), typeName<update::InitialUpdateInfo>(),
                               typeName<update::AcceptUpdateCompleted>(), typeName<update::BeginUpdateCompleted>()});
    }
    void TearDown() override {
        if (!launchHelper) return;  // skipped
        launchHelper->disconnect();
        h.queues.runAll();
    }
    vel::services::updater::UpdaterStateMachine& updater() { return h.impl().mUpdateController.stateMachine(); }

    // Sends the request as the launch helper does; the answers, once count have come.
    std::vector<MessagePtr> ask(const MessagePtr& request, size_t count) {
        EXPECT_TRUE(launchHelper->send(request).isOk());
        EXPECT_TRUE(h.queues.runUntil([&] { return atClient.size() >= count; }));
        return atClient.take();
    }
    std::vector<std::string> askNames(const MessagePtr& request, size_t count) {
        std::vector<std::string> names;
        for (const auto& m : ask(request, count)) names.push_back(m->serialize(0).peekUnchecked().typeName);
        return names;
    }
    bool running() {
        const auto answers = ask(message(msg::application::CheckClientRunning{true}), 1);
        EXPECT_EQ(answers.size(), 1u);
        return !answers.empty() && answers.back()->get<msg::application::ClientRunningStatus>() != nullptr &&
               answers.back()->get<msg::application::ClientRunningStatus>()->running;
    }

    ComponentHarness h;
    Received atClient;
    std::unique_ptr<vel::services::ipc::IpcClient> launchHelper;
};

TEST_F(UpdateRelay, CheckClientRunningFocusThenUpdateFromAvailableOnThenStatus) {
    const std::string focus = typeName<msg::ui::FocusMainWindowRequest>();
    const std::string info = typeName<update::UpdateInfo>();
    const std::string status = typeName<msg::application::ClientRunningStatus>();

    // An RTP launch pending keeps the focus by default; with the flag off the focus request goes.
    EXPECT_EQ(askNames(message(msg::application::CheckClientRunning{true}), 1), std::vector<std::string>{status});
    h.config().set("flags.enableRTPGameLaunchUI", false, vel::config::ConfigScope::Cloud);
    EXPECT_EQ(askNames(message(msg::application::CheckClientRunning{true}), 2),
              (std::vector<std::string>{focus, status}));

    struct Row {
        const char* name;
        NewUpdateInfo record;
        bool staged;
        update::State state;
    };
    NewUpdateInfo noTexts = offer(update::UpdateType::Recommended);
    noTexts.hash.clear();
    const std::vector<Row> rows = {
            {"no usable record", noTexts, false, update::State::Unknown},
            {"nothing offered", offer(update::UpdateType::None), false, update::State::None},
            {"recommended", offer(update::UpdateType::Recommended), false, update::State::Available},
            {"staged", offer(update::UpdateType::Recommended), true, update::State::Staged},
            {"minimum, later", offer(update::UpdateType::Minimum), false, update::State::Required},
            {"minimum, due", offer(update::UpdateType::Minimum, 1), false, update::State::Blocking},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        updater().setUpdateInfoForTests(row.record, row.staged, update::UpdateInfoSource::Network);
        const bool sent = static_cast<int>(row.state) >= 2;
        const auto answers = ask(message(msg::application::CheckClientRunning{false}), sent ? 3 : 2);
        ASSERT_EQ(answers.size(), sent ? 3u : 2u);
        EXPECT_EQ(answers.front()->serialize(0).peekUnchecked().typeName, focus);
        EXPECT_EQ(answers.back()->serialize(0).peekUnchecked().typeName, status);
        if (sent) {
            const auto* relayed = answers[1]->get<update::UpdateInfo>();
            ASSERT_NE(relayed, nullptr);
            EXPECT_EQ(relayed->state, row.state);
            EXPECT_EQ(*relayed, updater().getUpdateInfo());
        } else {
            EXPECT_EQ(updater().getUpdateInfo().state, row.state);
        }
    }
}

TEST_F(UpdateRelay, RunningFollowsTheLockOfTheConfiguredName) {
    h.config().set("app.DesktopAppExecutableName", std::string("QuarnDesktopProbe"), vel::config::ConfigScope::App);
    EXPECT_FALSE(running());  // the probe's own look makes the lock file
    const std::string lockFile = vel::PlatformUtils::getSharedPath("ARD", "GQuarnDesktopProbe", false);

    // util-linux's flock holds the lock itself (-o: not its child), in a group of its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> argv = {"flock", "-o", lockFile, "sleep", "120"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t holder = 0;
    ASSERT_EQ(posix_spawnp(&holder, "flock", nullptr, &attributes, args.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (Quarn::Test::RunCommand({"flock", "-n", lockFile, "true"}).status == 0 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    EXPECT_TRUE(running());
    ::kill(-holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_FALSE(running());
}

TEST_F(UpdateRelay, CheckUpdateInformationReportsTheStateBeforeItsCheck) {
    updater().setUpdateInfoForTests(offer(update::UpdateType::Recommended), false, update::UpdateInfoSource::Network);
    updater().setUpdateCheckForTests([] { return offer(update::UpdateType::Minimum); });

    // The answer, then the active check's notice of the offer it holds.
    auto answers = ask(message(update::CheckUpdateInformation{true}), 2);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_NE(answers[0]->get<update::InitialUpdateInfo>(), nullptr);
    EXPECT_EQ(answers[0]->get<update::InitialUpdateInfo>()->updateInfo.state, update::State::Available);
    ASSERT_NE(answers[1]->get<update::UpdateInfo>(), nullptr);
    EXPECT_EQ(answers[1]->get<update::UpdateInfo>()->state, update::State::Available);
    EXPECT_FALSE(updater().hasAnUpdateCheckCompleted());

    // The check ends; with automatic updates off the machine goes back to Idle and says so.
    h.config().set("machine.autoUpdate", false, vel::config::ConfigScope::Machine);
    updater().finishCheckForTests();
    EXPECT_TRUE(h.queues.runUntil([&] { return atClient.size() >= 1; }));
    answers = atClient.take();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_NE(answers[0]->get<update::UpdateInfo>(), nullptr);
    EXPECT_EQ(answers[0]->get<update::UpdateInfo>()->state, update::State::Required);
    EXPECT_TRUE(updater().hasAnUpdateCheckCompleted());

    // Without wakeFromIdle it only reports: what the check found.
    answers = ask(message(update::CheckUpdateInformation{false}), 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->get<update::InitialUpdateInfo>()->updateInfo.state, update::State::Required);
    h.queues.runAll();
    EXPECT_EQ(updater().getUpdateInfo().state, update::State::Required);
}

TEST_F(UpdateRelay, AcceptAndBeginAreAnsweredWithTheUpdatersResult) {
    auto answers = ask(message(update::AcceptUpdate{}), 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0]->get<update::AcceptUpdateCompleted>(), nullptr);
    EXPECT_TRUE(updater().isUpdateAcceptedFlag());

    auto result = [&] {
        const auto got = ask(message(update::BeginUpdate{}), 1);
        return got.size() == 1 && got[0]->get<update::BeginUpdateCompleted>() != nullptr
                       ? got[0]->get<update::BeginUpdateCompleted>()->result
                       : -1;
    };
    EXPECT_EQ(result(), 6);  // the started machine has nothing on offer
    h.config().set("qa.disableAppUpdates", true, vel::config::ConfigScope::App);
    // The switch is a test hook: a release build never reads it.
    EXPECT_EQ(result(), vel::isConfigurableBuild ? 2 : 6);
    if (vel::isConfigurableBuild) {
        EXPECT_EQ(updater().getUpdateInfo().source, update::UpdateInfoSource::Disabled);
    }
    h.config().set("qa.disableAppUpdates", false, vel::config::ConfigScope::App);
    updater().setUpdateInfoForTests(offer(update::UpdateType::Recommended), false, update::UpdateInfoSource::Network);
    EXPECT_EQ(result(), 1);
    EXPECT_TRUE(updater().isUpdateApproved());
}

TEST_F(UpdateRelay, UserActivityIsRecorded) {
    const auto before = updater().lastUserActivity();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Mailbox::broadcast(message(msg::application::UserActivity{}));
    EXPECT_TRUE(h.queues.runUntil([&] { return updater().lastUserActivity() > before; }));
}

TEST_F(UpdateRelay, AutoUpdateSettingReachesMachineIniAndChangesOnce) {
    const std::string file = vel::PlatformUtils::getMachineIniPath();
    size_t changes = 0;
    h.config().onChanged().addListener({[&](vel::config::ConfigScope scope, const std::string& key) {
                                            if (key == "machine.autoUpdate" &&
                                                scope == vel::config::ConfigScope::Machine)
                                                ++changes;
                                        },
                                        vel::config::ConfigSystem::ChangedEvent::nextId(),
                                        {}});
    for (int i = 0; i < 2; ++i) {
        Mailbox::broadcast(message(update::ClientAutoUpdateValuesUpdated{false}));
        h.queues.runAll();
    }
    EXPECT_TRUE(h.queues.runUntil(
            [&] { return h.logged(LogSeverity::INFO, "Setting machine.autoUpdate to [false]") == 2; }));
    EXPECT_EQ(changes, 1u);
    EXPECT_FALSE(h.config().get("machine.autoUpdate", true));
    // The store keeps its keys lower-cased, and so writes them; they are read back ignoring case.
    const std::string text = Quarn::Test::ReadFile(file);
    EXPECT_NE(text.find("machine.autoupdate=0"), std::string::npos) << text;
}

}  // namespace
