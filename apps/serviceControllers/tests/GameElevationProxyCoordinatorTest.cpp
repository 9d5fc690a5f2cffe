// The elevation coordinator on a test kernel: stores from the object cache, a process double in
// place of QuarnGEP (a root-owned file beside it stands for its executable), and the clients
// as connections of a recording server in the senders' registry, so each answer is seen with
// the one connection it went to.

#include "ControllerHarness.h"

#include <vel/apps/serviceControllers/GameElevationProxyCoordinator.h>
#include <vel/apps/serviceControllers/TamberMigrator.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/gls/ElevatedLaunch.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/statemachine/StateMachineBase.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/ipc/IpcServer.h>
#include <vel/services/process/Process.h>
#include <vel/services/settings/Mode.h>

#include <quarn/test/TestKit.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

extern char** environ;

namespace {

using namespace controllertest;
namespace gls = vel::domain::messages::gls;
namespace content = vel::domain::model::content;
namespace ipc = vel::services::ipc;
using vel::apps::GameElevationProxyCoordinator;
using vel::domain::model::gls::GameErrorCode;

constexpr int32_t kGepPid = 4242;

// What the recording server wrote, to which connection.
struct Written {
    uint64_t connection;
    vel::foundation::messaging::MessagePtr message;
};

class GepDouble : public vel::apps::GepProcess {
public:
    struct Log {
        std::vector<vel::services::process::LaunchProcessInfo> created;
        int32_t createResult = 0;
        int32_t runResult = 0;
        int runs = 0;
    };
    explicit GepDouble(std::shared_ptr<Log> log) : mLog(std::move(log)) {}
    int32_t create(const vel::services::process::LaunchProcessInfo& info) override {
        mLog->created.push_back(info);
        return mLog->createResult;
    }
    int32_t run() override {
        ++mLog->runs;
        return mLog->runResult;
    }
    int32_t pid() const override { return kGepPid; }

private:
    std::shared_ptr<Log> mLog;
};

class Elevation : public ::testing::Test {
protected:
    Elevation() {
        mServer = ipc::senders::addServer([this](uint64_t connection, const vel::foundation::messaging::MessagePtr& m) {
            std::lock_guard lock(mMutex);
            if (connection == kGone) return false;
            mWritten.push_back({connection, m});
            return true;
        });
        ::chmod(dir.path().c_str(), 0755);
        std::filesystem::create_directories(dir / "game/bin");
        Quarn::Test::WriteFile(dir / "game/bin/game", "#!/bin/sh\n");
        Quarn::Test::WriteFile(gepPath(), "#!/bin/sh\n");
        ::chmod(gepPath().c_str(), 0755);
        h.config().set<std::string>("gls.elevatedContentOverrideMasterTitleIds", " MT1 , MT9 ",
                                    vel::config::ConfigScope::App);
        coordinator.emplace(h.mailbox, Harness::kernel());
        coordinator->setGepPathForTests(gepPath());
        coordinator->setGepProcessFactoryForTests([log = gep] { return std::make_unique<GepDouble>(log); });
        h.mailbox.registerMailbox();
        coordinator->init();
    }
    ~Elevation() override {
        coordinator.reset();
        ipc::senders::removeServer(mServer);
    }

    std::string gepPath() const { return dir / "QuarnGEP"; }

    // The entitlement store with offer "OF-1" (master title "MT1", software "SW-1", the execute
    // check given), the install store with its install in dir/game, in the status given.
    void publishStores(bool installs = true, const std::string& masterTitleId = "MT1",
                       const std::string& executeCheck = "[game.bundle]bin/game",
                       content::ContentInstallStatus status = content::ContentInstallStatus::Installed) {
        auto entitlements = std::make_shared<content::EntitlementStore>();
        auto entitlement = std::make_shared<content::Entitlement>();
        entitlement->catalogIds.offerId = vel::domain::model::OfferId("OF-1");
        entitlement->catalogIds.softwareId = vel::domain::model::SoftwareId("SW-1");
        entitlement->catalogIds.contentId = "CONTENT-1";
        entitlement->catalogIds.masterTitleId = masterTitleId;
        entitlement->catalogDef.executePathOverride = vel::domain::model::RegistryFilePath(executeCheck);
        entitlement->ostrelEntitlement.entId = 11;
        entitlement->ostrelEntitlement.offerId = entitlement->catalogIds.offerId;
        entitlement->ostrelEntitlement.status = 1;
        entitlements->addEntitlement(entitlement);
        broadcast(vel::domain::messages::content::EntitlementDataLoaded{publish(entitlements, "user")});
        if (installs) {
            auto store = std::make_shared<content::InstallStore>();
            auto info = std::make_shared<content::ContentInstallInfo>();
            info->offerId = entitlement->catalogIds.offerId;
            info->softwareId = entitlement->catalogIds.softwareId;
            info->baseInstallPath = dir / "game";
            info->detailedState.installStatus = status;
            store->updateInfo(info->softwareId, info);
            broadcast(vel::domain::messages::content::InstallStoreAdded{publish(store, "installs")});
        }
        h.runAll();
    }
    template <class T>
    uint64_t publish(std::shared_ptr<T> object, const std::string& name) {
        uint64_t id = 0;
        uint64_t key = 0;
        mKeep.push_back(object);
        // A name of its own each time: the cache keeps one object per name.
        h.cache().addObject(std::move(object), name + std::to_string(mKeep.size()), id, key);
        return id;
    }

    // A message as the IPC server hands it over: marked with its connection and peer pid.
    template <class M>
    void fromClient(M payload, uint64_t connection, int32_t pid, const std::string& name) {
        auto message = std::make_shared<const Concrete<M>>(std::move(payload));
        // Kept, with its mark, for the test: no later message takes its address.
        mMessages.push_back(message);
        mMarks.push_back(std::make_unique<ipc::senders::SenderMark>(
                message.get(), ipc::IpcSender{mServer, connection, true, 0, pid, name}));
        vel::foundation::messaging::Mailbox::broadcast(message);
    }

    gls::RequestElevatedGameLaunch request(const std::string& params = "-a=1 --b:2") const {
        return gls::RequestElevatedGameLaunch{"MT1", content::OfferKey{vel::domain::model::OfferId("OF-1"), 0}, params};
    }

    template <class M>
    std::vector<std::pair<uint64_t, M>> written() {
        std::vector<std::pair<uint64_t, M>> found;
        std::lock_guard lock(mMutex);
        for (const auto& w : mWritten) {
            if (w.message->getMessageId() == Concrete<M>::kPayloadTypeHash)
                found.emplace_back(w.connection, *w.message->get<M>());
        }
        return found;
    }
    size_t writtenCount() {
        std::lock_guard lock(mMutex);
        return mWritten.size();
    }

    static constexpr uint64_t kDesk = 1;
    static constexpr uint64_t kOtherDesk = 2;
    static constexpr uint64_t kGep = 3;
    static constexpr uint64_t kGone = 99;

    Harness h;
    Quarn::Test::TempDir dir{"quarn-gep", "/tmp"};
    std::shared_ptr<GepDouble::Log> gep = std::make_shared<GepDouble::Log>();
    std::optional<GameElevationProxyCoordinator> coordinator;

private:
    uint64_t mServer = 0;
    std::mutex mMutex;
    std::vector<Written> mWritten;  // guarded by mMutex
    std::vector<vel::foundation::messaging::MessagePtr> mMessages;
    std::vector<std::unique_ptr<ipc::senders::SenderMark>> mMarks;  // gone before the messages
    std::vector<std::shared_ptr<void>> mKeep;
};

TEST_F(Elevation, AnEligibleRequestGetsItsTokenThenQuarnGepItsInfoAndTheAskerGepReady) {
    publishStores();
    fromClient(request(), kDesk, 100, "QuarnDesktop");
    h.runAll();
    const auto tokens = written<gls::ElevatedGameLaunchToken>();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].first, kDesk);
    EXPECT_EQ(tokens[0].second.masterTitleId, "MT1");
    EXPECT_EQ(tokens[0].second.errorCode, GameErrorCode{0});
    const uint64_t token = tokens[0].second.token;
    ASSERT_NE(token, 0u);
    EXPECT_EQ(coordinator->stateName(), "gepRunning");
    ASSERT_EQ(gep->created.size(), 1u);
    EXPECT_EQ(gep->created[0].exe, gepPath());
    EXPECT_EQ(gep->created[0].args, "-a=1 --b:2");
    EXPECT_EQ(gep->created[0].dir, dir.path());
    EXPECT_EQ(gep->created[0].env, "");
    EXPECT_TRUE(gep->created[0].breakaway);
    EXPECT_EQ(gep->runs, 1);

    // Another process asking for the information gets nothing; QuarnGEP's own peer gets it.
    fromClient(gls::ElevatedLaunchInfoRequest{1}, kOtherDesk, 555, "QuarnGEP");
    h.runAll();
    EXPECT_TRUE(written<gls::ElevatedLaunchInfo>().empty());
    EXPECT_EQ(coordinator->stateName(), "gepRunning");
    fromClient(gls::ElevatedLaunchInfoRequest{4242}, kGep, kGepPid, "QuarnGEP");
    h.runAll();
    const auto infos = written<gls::ElevatedLaunchInfo>();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].first, kGep);
    EXPECT_EQ(infos[0].second,
              (gls::ElevatedLaunchInfo{"CONTENT-1", content::OfferKey{vel::domain::model::OfferId("OF-1"), 0}, "MT1",
                                       dir / "game/bin/game", "-a=1 --b:2", token, false}));
    const auto ready = written<gls::GepReady>();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].first, kDesk);
    EXPECT_EQ(ready[0].second, (gls::GepReady{"MT1", token, 4242, GameErrorCode{0}}));
    EXPECT_EQ(coordinator->stateName(), "idle");
    // Nothing of the launch went to the other desktop client.
    size_t other = 0;
    for (const auto& t : written<gls::ElevatedGameLaunchToken>()) other += t.first == kOtherDesk;
    EXPECT_EQ(other, 0u);
    EXPECT_TRUE(h.asserts.reports().empty());
}

TEST_F(Elevation, AQuarnGepThatNeverAnswersEndsInOneTimeoutAndALateRequestGetsNothing) {
    publishStores();
    fromClient(request(), kDesk, 100, "QuarnDesktop");
    h.runAll();
    ASSERT_EQ(coordinator->stateName(), "gepRunning");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.runUntil([&] { return !written<gls::GepReady>().empty(); }));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 3400ms);
    EXPECT_LT(waited, 6000ms);
    EXPECT_EQ(written<gls::GepReady>(),
              (std::vector<std::pair<uint64_t, gls::GepReady>>{
                      {kDesk, gls::GepReady{"MT1", 0, 0, vel::apps::gepCodes::kGepResponseTimeout}}}));
    EXPECT_EQ(h.logged(vel::LogSeverity::ERROR,
                       "QuarnGEP didn't respond in time. The elevated game launch will not succeed."),
              1u);
    fromClient(gls::ElevatedLaunchInfoRequest{4242}, kGep, kGepPid, "QuarnGEP");
    h.runAll();
    EXPECT_TRUE(written<gls::ElevatedLaunchInfo>().empty());
    EXPECT_EQ(written<gls::GepReady>().size(), 1u);
}

TEST_F(Elevation, NoUsableQuarnGepFileGives19AndARunFailure20WithoutATimer) {
    publishStores();
    for (const auto& [label, prepare] : std::vector<std::pair<std::string, std::function<void()>>>{
                 {"no file", [&] { std::filesystem::remove(gepPath()); }}, {"writable by others", [&] {
                                                                                Quarn::Test::WriteFile(gepPath(),
                                                                                                       "#!/bin/sh\n");
                                                                                ::chmod(gepPath().c_str(), 0777);
                                                                            }}}) {
        if (::geteuid() != 0 && label == "writable by others") continue;
        prepare();
        const size_t before = written<gls::GepReady>().size();
        fromClient(request(), kDesk, 100, "QuarnDesktop");
        h.runAll();
        const auto ready = written<gls::GepReady>();
        ASSERT_EQ(ready.size(), before + 1) << label;
        EXPECT_EQ(ready.back().second, (gls::GepReady{"MT1", 0, 0, vel::apps::gepCodes::kGepProcessCreationFailed}))
                << label;
        EXPECT_EQ(coordinator->stateName(), "idle") << label;
        EXPECT_TRUE(gep->created.empty()) << label;
    }
    Quarn::Test::WriteFile(gepPath(), "#!/bin/sh\n");
    ::chmod(gepPath().c_str(), 0755);
    gep->runResult = 8;
    fromClient(request(), kDesk, 100, "QuarnDesktop");
    h.runAll();
    EXPECT_EQ(written<gls::GepReady>().back().second,
              (gls::GepReady{"MT1", 0, 0, vel::apps::gepCodes::kGepProcessRunFailed}));
    EXPECT_EQ(coordinator->stateName(), "idle");
}

TEST_F(Elevation, RefusalsInTheirOrder) {
    using namespace vel::apps::gepCodes;
    const content::OfferKey key{vel::domain::model::OfferId("OF-1"), 0};
    const auto codeOf = [&](const std::string& master, const std::string& params) {
        auto result = coordinator->handleLaunchElevatedGame(master, key, params);
        if (result.isOk()) {
            // Back to idle for the next row: a run failure ends the launch.
            gep->runResult = 8;
            h.runAll();
            gep->runResult = 0;
            return GameErrorCode{0};
        }
        return result.peekErrorUnchecked();
    };
    EXPECT_EQ(codeOf("MT1", ""), kEntitlementNotFound);
    publishStores(false);
    EXPECT_EQ(codeOf("MT1", ""), kInstallStoreUnavailable);
    publishStores();
    EXPECT_EQ(codeOf("MT1", "-a=1 --b:2 /c +d"), kNone);
    EXPECT_EQ(codeOf("MT1", ""), kNone);
    for (const std::string& bad :
         {std::string("---a"), std::string("-a=1 x"), std::string("-a=b;c"), std::string(2049, 'a')}) {
        EXPECT_EQ(codeOf("MT1", bad), kInvalidCommandParameters) << bad.substr(0, 16);
    }
    h.config().set<bool>("flags.enableCmdParamValidation", false, vel::config::ConfigScope::App);
    EXPECT_EQ(codeOf("MT1", "---a"), kNone);
    EXPECT_EQ(codeOf("MT1", std::string(2049, 'a')), kNone);
    h.config().set<bool>("flags.enableCmdParamValidation", true, vel::config::ConfigScope::App);
    // Not listed; listed but not the entitlement's own title.
    EXPECT_EQ(codeOf("MT2", ""), kNotEligibleForElevation);
    EXPECT_EQ(codeOf("MT9", ""), kNotEligibleForElevation);
    // No install record for the entitlement's software.
    auto empty = std::make_shared<content::InstallStore>();
    broadcast(vel::domain::messages::content::InstallStoreAdded{publish(empty, "none")});
    h.runAll();
    EXPECT_EQ(codeOf("MT1", ""), kInstallInfoNotFound);
    broadcast(vel::domain::messages::content::EntitlementDataUnloaded{});
    h.runAll();
    EXPECT_EQ(codeOf("MT1", ""), kEntitlementNotFound);
}

TEST_F(Elevation, TheOverrideListIsTrimmedAndEmptyPartsDropped) {
    const auto ids = [&](const std::string& text) {
        h.config().set<std::string>("gls.elevatedContentOverrideMasterTitleIds", text, vel::config::ConfigScope::App);
        coordinator->loadElevatedContentOverrides();
        std::vector<std::string> sorted(coordinator->overrideMasterTitleIds().begin(),
                                        coordinator->overrideMasterTitleIds().end());
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    };
    EXPECT_EQ(ids(" id1 , id2 "), (std::vector<std::string>{"id1", "id2"}));
    EXPECT_EQ(ids("id1,"), (std::vector<std::string>{"id1"}));
    EXPECT_EQ(ids(""), (std::vector<std::string>{}));
}

TEST_F(Elevation, ASecondRequestWhileALaunchRunsIsBusyAndTheFirstKeepsItsContext) {
    publishStores();
    fromClient(request(), kDesk, 100, "QuarnDesktop");
    h.runAll();
    ASSERT_EQ(coordinator->stateName(), "gepRunning");
    const uint64_t first = written<gls::ElevatedGameLaunchToken>().at(0).second.token;
    fromClient(gls::RequestElevatedGameLaunch{"MT1", content::OfferKey{vel::domain::model::OfferId("OF-1"), 0}, "-x"},
               kOtherDesk, 101, "QuarnDesktop");
    h.runAll();
    const auto tokens = written<gls::ElevatedGameLaunchToken>();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1], (std::pair<uint64_t, gls::ElevatedGameLaunchToken>{
                                 kOtherDesk, {"MT1", 0, vel::apps::gepCodes::kGepResponseTimeout}}));
    EXPECT_EQ(gep->created.size(), 1u);
    fromClient(gls::ElevatedLaunchInfoRequest{7}, kGep, kGepPid, "QuarnGEP");
    h.runAll();
    EXPECT_EQ(written<gls::ElevatedLaunchInfo>().at(0).second.cmdArgs, "-a=1 --b:2");
    EXPECT_EQ(written<gls::GepReady>(), (std::vector<std::pair<uint64_t, gls::GepReady>>{
                                                {kDesk, gls::GepReady{"MT1", first, 7, GameErrorCode{0}}}}));
    // Idle again: the next request runs.
    fromClient(request(), kOtherDesk, 101, "QuarnDesktop");
    h.runAll();
    EXPECT_EQ(coordinator->stateName(), "gepRunning");
    EXPECT_NE(written<gls::ElevatedGameLaunchToken>().back().second.token, 0u);
}

TEST_F(Elevation, DestroyingTheCoordinatorWithADispatchAndATimerPendingRunsNeither) {
    publishStores();
    fromClient(request(), kDesk, 100, "QuarnDesktop");
    h.runAll();
    ASSERT_EQ(coordinator->stateName(), "gepRunning");  // the timer is set
    // A dispatch pending: QuarnGEP's request is handled, its status event queued, not yet run.
    fromClient(gls::ElevatedLaunchInfoRequest{9}, kGep, kGepPid, "QuarnGEP");
    // The handler ran on the kernel with the pending dispatch behind it.
    vel::foundation::WorkItem item;
    ASSERT_TRUE(Harness::kernel().tryPop(item));
    item.execute();
    const size_t before = writtenCount();
    coordinator.reset();
    // Past the time-out: neither the dispatch nor the timer's task runs.
    const auto end = std::chrono::steady_clock::now() + 4s;
    EXPECT_TRUE(h.runUntil([&] { return std::chrono::steady_clock::now() > end; }));
    EXPECT_EQ(writtenCount(), before);
    EXPECT_TRUE(written<gls::GepReady>().empty());
}

TEST(GameElevationProxyFsm, TheThreeEventsHaveTheirSizesAlignmentsAndDistinctIds) {
    using vel::foundation::eventIdOf;
    EXPECT_EQ(sizeof(vel::apps::RunGameElevationProxy), 1u);
    EXPECT_EQ(alignof(vel::apps::RunGameElevationProxy), 1u);
    EXPECT_EQ(sizeof(vel::apps::CheckGepProcessStatus), 1u);
    EXPECT_EQ(alignof(vel::apps::CheckGepProcessStatus), 1u);
    EXPECT_EQ(sizeof(vel::apps::GepCommunicationStatus), 8u);
    EXPECT_EQ(alignof(vel::apps::GepCommunicationStatus), 4u);
    const std::set<uint32_t> ids = {eventIdOf<vel::apps::RunGameElevationProxy>(),
                                    eventIdOf<vel::apps::CheckGepProcessStatus>(),
                                    eventIdOf<vel::apps::GepCommunicationStatus>()};
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(0), 0u);
}

// A KorvoUtils whose one bundle id names a folder of the test's.
class OneBundle : public vel::foundation::KorvoUtilsOsxImpl {
public:
    explicit OneBundle(std::string folder) : mFolder(std::move(folder)) {}
    vel::Result<std::string, std::string> findAppByBundleId(const std::string& bundleId) override {
        if (bundleId == "override.bundle") return vel::makeOk(mFolder);
        return vel::makeError(std::string("no such bundle"));
    }

private:
    std::string mFolder;
};

TEST_F(Elevation, TheExecutableOverrideBecomesExecPathInAConfigurableBuildOnly) {
    std::filesystem::create_directories(dir / "override/bin");
    Quarn::Test::WriteFile(dir / "override/bin/other", "#!/bin/sh\n");
    Quarn::Test::WriteFile(dir / "game/bin/other", "#!/bin/sh\n");
    auto bundles = std::make_shared<OneBundle>(dir / "override");
    vel::PlatformUtils::setKorvoUtilsOsxImpl(bundles);
    h.config().set<std::string>("qa.OF-1.OverrideExecuteRegistryKey", "override.bundle", vel::config::ConfigScope::App);
    h.config().set<std::string>("qa.OF-1.OverrideExecuteFilename", "bin/other", vel::config::ConfigScope::App);
    publishStores();
    fromClient(request(), kDesk, 100, "QuarnDesktop");
    h.runAll();
    fromClient(gls::ElevatedLaunchInfoRequest{4242}, kGep, kGepPid, "QuarnGEP");
    h.runAll();
    vel::PlatformUtils::setKorvoUtilsOsxImpl(nullptr);
    const auto infos = written<gls::ElevatedLaunchInfo>();
    ASSERT_EQ(infos.size(), 1u);
    if constexpr (vel::isConfigurableBuild) {
        EXPECT_EQ(infos[0].second.execPath, dir / "override/bin/other");
    } else {
        EXPECT_EQ(infos[0].second.execPath, dir / "game/bin/game");
    }
}

// Nothing to launch is refused at once, with the assertion on record: 17 where nothing is
// installed, 19 where the installed game's executable cannot be used. No event reaches the
// machine and no QuarnGEP is made.
TEST_F(Elevation, NoExecutableToLaunchIsRefusedWithItsCodeAndNoQuarnGep) {
    using content::ContentInstallStatus;
    using namespace vel::apps::gepCodes;
    std::filesystem::create_directories(dir / "outside");
    Quarn::Test::WriteFile(dir / "outside/evil.sh", "#!/bin/sh\n");
    std::filesystem::create_symlink(dir / "outside", dir / "game/out");
    std::filesystem::create_directories(dir / "game/Game.app/Contents");
    struct Case {
        const char* label;
        std::string executeCheck;
        ContentInstallStatus status;
        std::function<void()> prepare;
        GameErrorCode code;
    };
    const std::vector<Case> cases = {
            {"not installed", "[game.bundle]bin/game", ContentInstallStatus::NotInstalled, {}, kInstallInfoNotFound},
            {"folder gone", "[game.bundle]bin/game", ContentInstallStatus::Installed,
             [&] { std::filesystem::rename(dir / "game", dir / "game-moved"); }, kInstallInfoNotFound},
            // What the catalog leaves of a path that climbs out: no check at all.
            {"no execute check", "", ContentInstallStatus::Installed, {}, kNoUsableExecutable},
            {"a link out", "[game.bundle]out/evil.sh", ContentInstallStatus::Installed, {}, kNoUsableExecutable},
            {"missing file", "[game.bundle]bin/none", ContentInstallStatus::Installed, {}, kNoUsableExecutable},
            {"a folder", "[game.bundle]bin", ContentInstallStatus::Installed, {}, kNoUsableExecutable},
            {"a bundle", "[game.bundle]Game.app", ContentInstallStatus::Installed, {}, kNone},
            {"the game", "[game.bundle]bin/game", ContentInstallStatus::Installed, {}, kNone},
    };
    for (const auto& c : cases) {
        publishStores(true, "MT1", c.executeCheck, c.status);
        if (c.prepare) c.prepare();
        const size_t assertsBefore = h.asserts.reports().size();
        const size_t tokensBefore = written<gls::ElevatedGameLaunchToken>().size();
        fromClient(request(), kDesk, 100, "QuarnDesktop");
        h.runAll();
        const auto tokens = written<gls::ElevatedGameLaunchToken>();
        ASSERT_EQ(tokens.size(), tokensBefore + 1) << c.label;
        const auto& answer = tokens.back().second;
        EXPECT_EQ(answer.errorCode, c.code) << c.label;
        if (c.code != kNone) {
            EXPECT_EQ(answer.token, 0u) << c.label;
            EXPECT_TRUE(gep->created.empty()) << c.label;
            EXPECT_EQ(coordinator->stateName(), "idle") << c.label;
            ASSERT_EQ(h.asserts.reports().size(), assertsBefore + 1) << c.label;
            EXPECT_EQ(h.asserts.reports().back().message, "execPath should not be empty here") << c.label;
        } else {
            EXPECT_NE(answer.token, 0u) << c.label;
            ASSERT_EQ(gep->created.size(), 1u) << c.label;
            EXPECT_EQ(gep->created[0].dir, dir.path()) << c.label;
            EXPECT_EQ(h.asserts.reports().size(), assertsBefore) << c.label;
            // Ended by QuarnGEP's answer, for the next row.
            fromClient(gls::ElevatedLaunchInfoRequest{1}, kGep, kGepPid, "QuarnGEP");
            h.runAll();
            EXPECT_EQ(written<gls::ElevatedLaunchInfo>().back().second.execPath,
                      dir / ("game/" + c.executeCheck.substr(c.executeCheck.find(']') + 1)))
                    << c.label;
            gep->created.clear();
        }
        if (std::filesystem::exists(dir / "game-moved")) std::filesystem::rename(dir / "game-moved", dir / "game");
    }
}

TEST(TamberMigratorTest, NoInstallerFlowHereAndTwoRequestsSetTheFlagWithoutAShutdown) {
    Harness h;  // the configuration the mode is kept in
    auto& services = h.services;
    int shutdowns = 0;
    vel::apps::TamberMigrator migrator([&](auto) { ++shutdowns; });
    migrator.startInstallerProcess();
    size_t lines = 0;
    for (const auto& line : services.logger.lines())
        lines += line.severity == vel::LogSeverity::INFO &&
                 line.message == "Non-Steam platform installer flow not supported on this platform";
    EXPECT_EQ(lines, 1u);
    const auto flow = migrator.requestInstallerFlow();
    ASSERT_TRUE(flow.isError());
    EXPECT_EQ(flow.peekErrorUnchecked(), "Non-Steam platform installer flow not supported on this platform");
    vel::services::settings::setTamberMode();
    migrator.requestMigration();
    migrator.requestMigration();
    migrator.update();
    EXPECT_TRUE(migrator.migrationRequested());
    EXPECT_EQ(shutdowns, 0);
    vel::services::settings::setMode("");
}

}  // namespace

namespace {

// The project's IpcServer on the pipe road bridged to the mailbox, a stub QuarnGEP started by the
// machine from a temporary install folder, and two stub desktop clients there.

class ElevationProcess : public Elevation {
protected:
    ElevationProcess() {
        const char* before = std::getenv("QUARN_INSTALL_DIR");
        if (before != nullptr) mInstallBefore = before;
        ::setenv("QUARN_INSTALL_DIR", dir.path().c_str(), 1);
        std::filesystem::remove(gepPath());
        for (const char* name : {"QuarnGEP", "QuarnDesktop"}) {
            std::filesystem::copy_file(STUB_GEP, dir / name);
            ::chmod((dir / name).c_str(), 0755);
        }
        // The machine starts <install folder>/QuarnGEP itself, as the service does.
        coordinator->setGepPathForTests("");
        coordinator->setGepProcessFactoryForTests({});
        const std::vector<uint8_t> key(32, 0x5a);
        server =
                std::make_unique<vel::services::ipc::IpcServer>(vel::apps::PipeIpcEndpoint{key, "pipe:" + (dir / "s")},
                                                                vel::services::ipc::IpcServerOptions{"bgs", 0, 0},
                                                                vel::foundation::messaging::getMessageRegistryBinary());
        server->messageReceived.add(
                vel::foundation::WorkQueueHandle("inline"), lifetime,
                [](const MessagePtr& message) { vel::foundation::messaging::Mailbox::broadcast(message); }, {});
        std::ofstream(dir / "stub-endpoint.txt") << "pipe:" << (dir / "s") << "\n"
                                                 << Quarn::Test::ToHex(key) << "\n"
                                                 << dir.path() << "\n";
    }
    ~ElevationProcess() override {
        Quarn::Test::WriteFile(dir / "stop", "");
        for (pid_t pid : mChildren) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        server.reset();
        if (mInstallBefore) ::setenv("QUARN_INSTALL_DIR", mInstallBefore->c_str(), 1);
        else ::unsetenv("QUARN_INSTALL_DIR");
    }

    pid_t desktop(const std::string& name, const std::string& mode) {
        std::vector<std::string> args = {dir / "QuarnDesktop", name, mode, "8000"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
        mChildren.push_back(pid);
        return pid;
    }
    std::vector<nlohmann::json> receivedBy(const std::string& name, const std::string& type) {
        std::vector<nlohmann::json> found;
        for (const auto& line : Quarn::Test::Lines(Quarn::Test::ReadFile(dir / (name + "-received.txt")))) {
            const auto space = line.find(' ');
            if (line.substr(0, space) == "vel::domain::messages::gls::" + type)
                found.push_back(nlohmann::json::parse(line.substr(space + 1)));
        }
        return found;
    }

    std::unique_ptr<vel::services::ipc::IpcServer> server;
    vel::foundation::Lifetime lifetime;

private:
    std::optional<std::string> mInstallBefore;
    std::vector<pid_t> mChildren;
};

TEST_F(ElevationProcess, TheStubQuarnGepGetsItsInfoAndTheAskingDesktopAloneItsTokenAndGepReady) {
    QUARN_REQUIRE_TOOL("ps");
    publishStores();
    ASSERT_GT(desktop("deskB", "listen"), 0);
    // B registered before A asks: it could receive, and receives nothing.
    ASSERT_TRUE(h.runUntil([&] { return !server->hasNoClients(); }));
    ASSERT_GT(desktop("deskA", "ask"), 0);
    ASSERT_TRUE(h.runUntil([&] { return !receivedBy("deskA", "GepReady").empty(); }))
            << Quarn::Test::ReadFile(dir / "deskA-received.txt");
    const auto tokens = receivedBy("deskA", "ElevatedGameLaunchToken");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["masterTitleId"], "MT1");
    EXPECT_EQ(tokens[0]["errorCode"], 0);
    const uint64_t token = tokens[0]["token"].get<uint64_t>();
    EXPECT_NE(token, 0u);
    EXPECT_EQ(receivedBy("deskA", "GepReady"),
              (std::vector<nlohmann::json>{
                      {{"masterTitleId", "MT1"}, {"token", token}, {"port", 4242}, {"errorCode", 0}}}));
    // GepReady and QuarnGEP's answer go out together, to two processes: its own may come later.
    ASSERT_TRUE(h.runUntil([&] { return !receivedBy("gep", "ElevatedLaunchInfo").empty(); }))
            << Quarn::Test::ReadFile(dir / "gep-received.txt");
    const auto infos = receivedBy("gep", "ElevatedLaunchInfo");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]["cmdArgs"], "-a=1 --b:2");
    EXPECT_EQ(infos[0]["token"].get<uint64_t>(), token);
    EXPECT_EQ(infos[0]["execPath"], dir / "game/bin/game");
    EXPECT_EQ(infos[0]["zelInjectionRequired"], false);
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "gep-argv.txt"), "-a=1\n--b:2\n");
    // Started in its own folder, not in ours.
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "gep-cwd.txt"), std::filesystem::canonical(dir.path()).string() + "\n");
    // Its own process group, as ps sees it.
    std::istringstream ids(Quarn::Test::ReadFile(dir / "gep-pid.txt"));
    pid_t pid = 0;
    pid_t group = 0;
    ids >> pid >> group;
    EXPECT_EQ(group, pid);
    const auto ps = Quarn::Test::RunCommand({"ps", "-o", "pgid=", "-p", std::to_string(pid)});
    std::istringstream psGroup(ps.out);
    pid_t seenGroup = 0;
    psGroup >> seenGroup;
    EXPECT_EQ(seenGroup, pid) << ps.out << ps.err;
    EXPECT_NE(group, ::getpgid(0));
    // The bystander got none of the three; nor the information when it asks.
    ASSERT_GT(desktop("deskC", "peek"), 0);
    const auto end = std::chrono::steady_clock::now() + 2s;
    h.runUntil([&] { return std::chrono::steady_clock::now() > end; });
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "deskB-received.txt"), "");
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "deskC-received.txt"), "");
    EXPECT_EQ(receivedBy("gep", "ElevatedLaunchInfo").size(), 1u);
    EXPECT_TRUE(h.asserts.reports().empty());
}

}  // namespace
