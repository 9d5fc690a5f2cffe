/*
 * Takes the content install component through its life, from onPreInit over onPreTerm to
 * onPostTerm, and checks the log, the broadcasts, the object cache and the component's Impl. One
 * thread serves the component's queue, so comparing thread ids shows whether work ran there or on
 * the thread that caused it. The install store loads in the background, so a test that needs it
 * waits for the InstallStoreAdded broadcast after starting the component. Volume changes are made
 * by real mounts or by notices posted by hand, and are counted through the reconciliation's log
 * line. The log, the configuration and the stored document outlive a single component, so tests
 * that run several cases in turn reset what the next case depends on.
 */
#include "ComponentTestSupport.h"
#include "ScriptedPipeline.h"

#include <vel/components/contentInstall/ContentInstallComponentImpl.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messages/content/DownloadWarningOccurred.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/download/DownloadMessages.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/platform/MountTableWatcher.h>
#include <vel/services/localStorage/LocalStorage.h>
#include <vel/services/platform/WorkspaceServices.h>
#include <vel/services/qtUtils/FileSystemWatcher.h>

#include <quarn/test/Rerun.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

namespace localStorage = vel::services::localStorage;
using vel::domain::messages::content::InstallStoreAdded;
using vel::domain::model::OfferId;
using vel::domain::model::SoftwareId;
using vel::domain::model::content::InstallStore;
using vel::foundation::ObjectCache;
using vel::foundation::utils::Singleton;

// These texts are compared whole by linesOf or by equality, so a new wording in the component must
// be carried over here, also for the tests that expect no such line.
constexpr const char kStopping[] = "Application stopping; stopping game downloads";
constexpr const char kLoadComplete[] = "Content info store loaded. Validating info state.";
constexpr const char kReconcileAll[] = "Reconciling content for all entitlements";

// The file path is left out: the resolving calls fill it in, which is why callers keep their own
// copy and read filePath from it afterwards.
localStorage::SerializationConfigBase installStoreStorage() {
    localStorage::SerializationConfigBase config;
    config.category = "IS";
    config.userId = localStorage::UserId(localStorage::kAllUsersGenericId);
    config.bindToMachine = false;
    return config;
}

// The version is overwritten after serializing, so documents of schema 23 and 24 with the same
// number of records differ in nothing else.
nlohmann::json installDocument(int records, uint64_t version) {
    InstallStore store;
    for (int i = 0; i < records; ++i) {
        auto info = std::make_shared<vel::domain::model::content::ContentInstallInfo>();
        // Distinct ids keep the records apart: installDocument(3, 24) holds software0, software1
        // and software2, and loads as a store of size 3.
        info->softwareId = SoftwareId("software" + std::to_string(i));
        store.updateInfo(info->softwareId, info);
    }
    auto document = nlohmann::json::parse(vel::domain::serialize::content::serializeInstallStore(store));
    document["schema"]["version"] = version;
    return document;
}

// Owns one component at a time. It may be started and destroyed repeatedly within a test, while
// the environment and the probe stay.
class ContentInstall : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the probe and the component both use its queues and
    // its post office.
    ComponentEnvironment env;
    MessageProbe<InstallStoreAdded> added;
    std::unique_ptr<ContentInstallComponent> component;
    // True from onPreInit until onPostTerm. A test that calls onPostTerm itself must set it to
    // false, or destroy would shut the component down a second time.
    bool started = false;

    // Also covers a test left early by a failed ASSERT: the component is still shut down while the
    // environment exists.
    ~ContentInstall() override { destroy(); }

    ContentInstallComponent::Impl& impl() { return component->getImpl(); }

    // Replaces the pointer, so a component that is still started has to go through destroy or stop
    // first.
    void start() {
        component = std::make_unique<ContentInstallComponent>(env.queue);
        component->onPreInit();
        started = true;
    }
    // The kernel's order: onPreTerm on its thread, onPostTerm once that thread is idle.
    void stop() {
        if (!started) return;
        // run returns only when onPreTerm is done, or fails after the deadline. It needs a living
        // worker on the component's queue.
        env.component->run([&] { component->onPreTerm(); });
        component->onPostTerm();
        started = false;
    }
    // Does no harm when nothing was started; a component that was only constructed is simply
    // freed.
    void destroy() {
        stop();
        component.reset();
    }
    // Stored as the service stores it, under the machine root.
    void storeInstallDocument(const nlohmann::json& document) {
        auto config = installStoreStorage();
        ASSERT_TRUE(localStorage::resolveAndSaveUserDataStorage(config, document, false).isOk());
        // A result of 0 from rfind means the path begins with the temporary machine root, so the
        // test has not written to the real store of the machine.
        EXPECT_EQ(config.filePath.rfind(env.root.path(), 0), 0u) << config.filePath;
    }
    void removeInstallDocument() {
        auto config = installStoreStorage();
        // Removing a file that does not exist is no error, so this also works before the first
        // document is stored.
        if (localStorage::resolveStorageFilePath(config, false)) std::filesystem::remove(config.filePath);
    }
};

TEST_F(ContentInstall, TheInstallStoreLoadsAndIsAnnouncedOnceInEveryCase) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> stored;
        size_t records;
        bool validated;
        bool mismatch;
    };
    // The document of schema 23 has three records too, yet none may survive: the store stays
    // empty, the mismatch is logged, and the store is announced all the same. Validation runs only
    // after a document was really loaded.
    const Case cases[] = {
            {"no file", std::nullopt, 0, false, false},
            {"schema 23", installDocument(3, 23), 0, false, true},
            {"schema 24", installDocument(3, 24), 3, true, false},
    };
    size_t linesAtMessage = 0;
    // Runs at the moment of the broadcast. If the load line has index 4 and five lines exist by
    // then, 4 < 5 shows that it was logged before the announcement.
    added.onMessage = [&] { linesAtMessage = env.services.logger.lines().size(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeInstallDocument();
        if (c.stored) storeInstallDocument(*c.stored);
        env.services.logger.clear();
        // The probe outlives the components, so its count keeps growing: the second case starts at
        // 1 and waits for 2.
        const size_t before = added.count();
        vel::foundation::testing::AssertRecorder asserts;

        start();
        ASSERT_TRUE(waitUntil([&] { return added.count() == before + 1; }));
        const InstallStoreAdded message = added.seen().back();
        EXPECT_NE(message.installStoreCacheId, 0u);
        EXPECT_EQ(message.installStoreCacheId, impl().mInstallStoreCacheId);
        // By the store's type name.
        EXPECT_EQ(Singleton<ObjectCache>::getMutable().getObject<InstallStore>(message.installStoreCacheId).lock(),
                  impl().mInstallStore);
        uint64_t typeId = 0, nameId = 0;
        ObjectCache::combineHashes("vel::domain::model::content::InstallStore", "", typeId, nameId);
        vel::foundation::CacheEntry entry;
        // The untyped lookup gives the entry itself, whose TypeId must equal the hash made from
        // the spelled-out type name. Renaming or moving the type changes that id.
        ASSERT_TRUE(Singleton<ObjectCache>::getMutable().getObject(message.installStoreCacheId, entry));
        EXPECT_EQ(entry.TypeId, typeId);
        EXPECT_EQ(impl().mInstallStore->size(), c.records);

        const auto lines = env.services.logger.lines();
        // The size stands for "not found", so loadComplete < lines.size() below reads as "the line
        // was logged".
        size_t loadComplete = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].message == kLoadComplete) {
                loadComplete = i;
                EXPECT_EQ(lines[i].severity, vel::LogSeverity::INFO);
                // The queue has a single worker, so the first id is the only one; the result of
                // the load is handled there and not on the thread that loaded it.
                EXPECT_EQ(lines[i].thread, env.component->ids().front());
            }
        }
        EXPECT_EQ(loadComplete < lines.size(), c.validated);
        if (c.validated) {
            EXPECT_LT(loadComplete, linesAtMessage);
        }
        const auto mismatch = env.linesOf("Version mismatch, expected 24 but found 23");
        EXPECT_EQ(mismatch.size(), c.mismatch ? 1u : 0u);
        if (c.mismatch) {
            EXPECT_EQ(mismatch.front().severity, vel::LogSeverity::ERROR);
        }
        EXPECT_EQ(asserts.reports().size(), 0u);
        added.onMessage = {};
        destroy();
        added.onMessage = [&] { linesAtMessage = env.services.logger.lines().size(); };
    }
}

TEST_F(ContentInstall, TheLoadedDocumentIsDumpedOnlyWhenTheQaKeysAskForIt) {
    struct Case {
        const char* dumpSerialize;
        const char* dumpInstall;
        bool dumped;
    };
    // The install key decides when it is set, and the general key only when it is not: "1" with
    // "0" gives no dump, "0" with "1" gives one. With neither set nothing is dumped.
    const Case cases[] = {
            {nullptr, nullptr, false}, {"1", nullptr, true}, {"1", "0", false}, {nullptr, "1", true}, {"0", "1", true},
    };
    const nlohmann::json document = installDocument(1, 24);
    storeInstallDocument(document);
    // dump(0) breaks lines without indenting, and this json type keeps object keys sorted, so the
    // text made here can equal the one logged after the trip through the file.
    const std::string dump = "load install store:\n[" + document.dump(0) + "]";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dumpSerialize ? c.dumpSerialize : "-") + "/" +
                     (c.dumpInstall ? c.dumpInstall : "-"));
        // A missing key is a case of its own. Without this the general "1" of the third row would
        // still be set in the fourth, which means to leave it out.
        env.config.config.removeScopeKeysWithPrefix(vel::config::ConfigScope::App, "qa.");
        if (c.dumpSerialize) env.config.set("qa.dumpSerialize", c.dumpSerialize);
        if (c.dumpInstall) env.config.set("qa.dumpSerialize.install", c.dumpInstall);
        env.services.logger.clear();
        const size_t before = added.count();
        start();
        ASSERT_TRUE(waitUntil([&] { return added.count() == before + 1; }));
        const auto dumps = env.linesOf(dump);
        // A release build reads no "qa." key.
        EXPECT_EQ(dumps.size(), c.dumped && vel::isConfigurableBuild ? 1u : 0u);
        for (const auto& line : dumps) EXPECT_EQ(line.severity, vel::LogSeverity::DEBUG);
        destroy();
    }
}

TEST_F(ContentInstall, ShutdownStopsOnceAndLeavesNothingBehind) {
    start();
    ASSERT_TRUE(waitUntil([&] { return added.count() == 1; }));
    // The ids are kept aside because they are checked after the component has given them up.
    const uint64_t cacheId = impl().mInstallStoreCacheId;
    const uint32_t mountId = impl().mDeviceMountCbId;
    const uint32_t unmountId = impl().mDeviceUnmountCbId;
    EXPECT_NE(mountId, 0u);
    EXPECT_NE(unmountId, 0u);

    // Both calls run in one task, and the single stopping line below shows that the second one
    // does nothing more.
    env.component->run([&] {
        component->onPreTerm();
        component->onPreTerm();
    });
    const auto stopping = env.linesOf(kStopping);
    ASSERT_EQ(stopping.size(), 1u);
    EXPECT_EQ(stopping.front().severity, vel::LogSeverity::INFO);
    EXPECT_TRUE(impl().mIsShuttingDown);

    // A flow that never started: the wait returns at once, no outcome is applied.
    auto postTerm = std::async(std::launch::async, [&] { component->onPostTerm(); });
    ASSERT_EQ(postTerm.wait_for(kDeadline), std::future_status::ready);
    // onPostTerm has run here already, so the fixture must not repeat it.
    started = false;
    EXPECT_TRUE(env.linesOf("onFlowCompleted").empty());
    // False means the id is no longer registered, so the component has taken its own callbacks
    // back.
    EXPECT_FALSE(vel::services::platform::removeDeviceMountCb(mountId));
    EXPECT_FALSE(vel::services::platform::removeDeviceUnmountCb(unmountId));
    {
        // The watcher's event thread is gone: a new one may start.
        vel::foundation::testing::AssertRecorder asserts;
        vel::services::qtUtils::FileSystemWatcher::init();
        EXPECT_EQ(asserts.reports().size(), 0u);
        vel::services::qtUtils::FileSystemWatcher::term();
    }

    component.reset();
    // The cache hands out a weak reference; a null lock shows that the id no longer leads to a
    // living store.
    EXPECT_EQ(Singleton<ObjectCache>::getMutable().getObject<InstallStore>(cacheId).lock(), nullptr);
}

TEST_F(ContentInstall, AutomaticUpdatesFollowTheKeyUnlessSomethingForbidsThem) {
    struct Case {
        const char* name;
        bool shuttingDown;
        const char* mode;
        bool manualOffline;
        bool gameRunning;
        const char* pauseInGame;
        const char* automatic;
        bool enabled;
    };
    // Shutting down, the mode "Tamber", manual offline and a running game each overrule the key. A
    // game does so only while pausing is on, which it is by default: with "0" the key decides
    // again, so "1" gives true and "0" false. A missing key counts as off.
    const Case cases[] = {
            {"key on", false, "normal", false, false, nullptr, "1", true},
            {"key off", false, "normal", false, false, nullptr, "0", false},
            {"key absent", false, "normal", false, false, nullptr, nullptr, false},
            {"shutting down", true, "normal", false, false, nullptr, "1", false},
            {"tamber", false, "Tamber", false, false, nullptr, "1", false},
            {"manual offline", false, "normal", true, false, nullptr, "1", false},
            {"game running, pausing by default", false, "normal", false, true, nullptr, "1", false},
            {"game running, pausing on", false, "normal", false, true, "1", "1", false},
            {"game running, pausing off", false, "normal", false, true, "0", "1", true},
            {"game running, pausing off, key off", false, "normal", false, true, "0", "0", false},
            {"no game, pausing on", false, "normal", false, false, "1", "1", true},
    };
    // Not started on purpose of the checks alone: the question is put directly to the Impl on the
    // test's thread, and no queue task competes for the fields set below.
    component = std::make_unique<ContentInstallComponent>(env.queue);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& config = env.config.config;
        // Rows leave keys out to test their defaults, so the values of the row before must go.
        config.removeScopeKeysWithPrefix(vel::config::ConfigScope::App, "user.");
        config.removeScopeKeysWithPrefix(vel::config::ConfigScope::App, "app.");
        env.config.set("app.mode", c.mode);
        env.config.set("app.manualOffline", c.manualOffline ? "1" : "0");
        if (c.pauseInGame) env.config.set("user.pauseDownloadsWhenInGame", c.pauseInGame);
        if (c.automatic) env.config.set("user.automaticContentUpdates", c.automatic);
        // The Impl is shared by the rows, so both fields are set afresh for each; otherwise the
        // shutting down row would forbid the updates in those after it.
        impl().mIsShuttingDown = c.shuttingDown;
        impl().mRunningGames.clear();
        if (c.gameRunning) impl().mRunningGames.insert(OfferId("offer1"));
        EXPECT_EQ(impl().isAutomaticUpdateEnabled(), c.enabled);
    }
}

// Progress, a warning and the completion reach the component's queue; the completion resets
// the flow there. A flow still running at onPostTerm is awaited and its outcome applied there.
TEST_F(ContentInstall, TheFlowsEventsAreHandledOnTheComponentsQueue) {
    using vel::domain::model::download::ModifyContentFlowStep;
    ModifyContentFlowError warning;
    warning.message = "slow disk";
    std::promise<void> never;  // each run waits here until the test stops it
    // The first entry brings progress of 1 in 3 and a warning, the second keeps the run waiting.
    // The future is shared because the flow is started twice.
    const Script script{{
            {ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 1, 3}, warning},
            {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::chrono::milliseconds(0),
             never.get_future().share()},
    }};
    // The probes hear each broadcast on the thread that made it.
    std::mutex threadsMutex;
    std::vector<std::thread::id> threads;
    // Each probe calls this under its own lock only, so the vector they have in common needs a
    // mutex of its own.
    const auto recordThread = [&] {
        std::lock_guard lock(threadsMutex);
        threads.push_back(std::this_thread::get_id());
    };
    MessageProbe<vel::domain::messages::download::ModifyContentProgress> progress;
    MessageProbe<vel::domain::messages::content::DownloadWarningOccurred> warnings;
    // Set before the component exists, so no broadcast can come while the callbacks are being
    // assigned.
    progress.onMessage = recordThread;
    warnings.onMessage = recordThread;
    // Slug and offer id are empty because the flow is started with default parameters.
    constexpr const char kCompleted[] = "Completed install flow: slug=[], offerId=[]";
    component = std::make_unique<ContentInstallComponent>(env.queue, ScriptedPipeline(script));
    component->onPreInit();
    started = true;
    ASSERT_TRUE(waitUntil([&] { return added.count() == 1; }));
    // Belongs to the Impl and is valid only while the component lives. As long as the queue is
    // served, the flow is used from the queue's thread.
    auto& flow = impl().mModifyContentFlow;

    env.component->run([&] { flow.start(ModifyContentFlowParams{}, AsyncCommand::RUN, env.queue); });
    // Progress may be broadcast more than once, the scripted warning exactly once.
    ASSERT_TRUE(waitUntil([&] { return progress.count() >= 1 && warnings.count() == 1; }));
    EXPECT_EQ(warnings.seen()[0].details, "slow disk");
    env.component->run([&] { flow.stop(false); });
    ASSERT_TRUE(waitUntil([&] { return !env.linesOf(kCompleted).empty(); }));
    for (const auto& line : env.linesOf(kCompleted)) EXPECT_EQ(line.thread, env.component->ids().front());
    {
        std::lock_guard lock(threadsMutex);
        for (const auto& thread : threads) EXPECT_EQ(thread, env.component->ids().front());
    }
    bool reset = false;
    // Asked on the queue and not here: the line waited for above may be logged before the handler
    // has finished, and this task can only run after it.
    env.component->run([&] { reset = !flow.isStarted(); });
    EXPECT_TRUE(reset);

    // Once the kernel thread has ended nothing serves the queue: onPostTerm waits for the flow
    // and applies its outcome itself.
    env.component->run([&] { flow.start(ModifyContentFlowParams{}, AsyncCommand::RUN, env.queue); });
    // The kernel thread is held, so onPreTerm runs alone; the flow it pauses reports to a queue
    // that nobody serves any more.
    env.component->hold();
    component->onPreTerm();
    // The worker stops without taking what is queued behind the hold, so the flow's reports stay
    // unserved.
    env.component.reset();
    // Drops the completion line of the first run, so the one counted below belongs to the second.
    env.services.logger.clear();
    flow.stop(true);
    component->onPostTerm();
    // Also keeps the fixture from calling stop, which would use env.component, a null pointer by
    // now.
    started = false;
    EXPECT_EQ(env.linesOf(kCompleted).size(), 1u);
    EXPECT_FALSE(flow.isStarted());
}

// A mount and an unmount each post the full reconciliation to the component's queue; after
// onPostTerm nothing does.
void expectVolumeNoticesReachTheQueue(ComponentEnvironment& env, const std::function<void()>& mount,
                                      const std::function<void()>& unmount) {
    // Counts from the last clearing of the log, so no reconciliation may have been logged before
    // the call. It leaves two lines, which callers check again after shutdown. A failed ASSERT in
    // here ends only this function, not the test that called it.
    auto reconciled = [&] { return env.linesOf(kReconcileAll); };
    mount();
    ASSERT_TRUE(waitUntil([&] { return reconciled().size() == 1; }));
    unmount();
    ASSERT_TRUE(waitUntil([&] { return reconciled().size() == 2; }));
    for (const auto& line : reconciled()) EXPECT_EQ(line.thread, env.component->ids().front());
}

// Adds what the volume tests need: entitlement data in place, and a way to show that a notice had
// no effect.
class ContentInstallVolumes : public ContentInstall {
protected:
    // The full reconciliation runs only over loaded entitlement data.
    void startWithEntitlements() {
        start();
        // Set on the component's thread, where the reconciliation reads it. An empty store is
        // enough.
        env.component->run(
                [&] { impl().mEntitlementStore = std::make_shared<vel::domain::model::content::EntitlementStore>(); });
    }
    // Fires after the component's callbacks; then the component's queue is drained.
    void noticeAndDrain(const std::function<void()>& mount) {
        std::atomic<int> seen{0};
        // Registered after the component, so once it has fired, a callback still held by the
        // component would have posted its task already.
        const uint32_t probe = vel::services::platform::addDeviceMountCb([&] { ++seen; });
        mount();
        // Not an ASSERT: the probe refers to the local counter and must be removed before this
        // function returns.
        EXPECT_TRUE(waitUntil([&] { return seen.load() >= 1; }));
        vel::services::platform::removeDeviceMountCb(probe);
        // An empty task queued behind any reconciliation: when it has run, that reconciliation
        // would have left its line in the log.
        env.component->run([] {});
    }
};

TEST_F(ContentInstallVolumes, ATmpfsMountedAndUnmountedRunsTheReconciliationOnTheComponentsQueue) {
    // The first pass only checks that the mounts can be made and runs the test again through
    // unshare. The rerun goes on below in a private mount namespace, so the tmpfs does not reach
    // the machine's own mounts.
    if (!Quarn::Test::InRerun()) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        const auto probe = Quarn::Test::RunCommand({"unshare", "-m", "true"});
        if (!probe.ok()) GTEST_SKIP() << "unshare -m refused: " << probe.err;
        QUARN_RERUN_THROUGH({"unshare", "-m", "--propagation", "private"});
        return;
    }
    const std::string point = env.root / "volume";
    ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
    startWithEntitlements();
    // Checked before mounting, because a mount made without the watch would only show up as a wait
    // that runs into its deadline.
    ASSERT_TRUE(vel::platform::appkit::mountNotificationsWatching());
    const auto mount = [&] {
        ASSERT_EQ(::mount("quarn-test", point.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    };
    const auto unmount = [&] { ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno); };
    expectVolumeNoticesReachTheQueue(env, mount, unmount);

    stop();
    // The mount is real and the probe sees it, so an unchanged count of two below means the
    // component no longer listens, not that the notice was lost.
    noticeAndDrain(mount);
    unmount();
    EXPECT_EQ(env.linesOf(kReconcileAll).size(), 2u);
}

// findmnt names only existing paths: it is asked about the folder the path would be made in.
TEST_F(ContentInstallVolumes, ATmpfsPathNotMadeYetLiesOnTheMountFindmntNames) {
    if (!Quarn::Test::InRerun()) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        QUARN_REQUIRE_TOOL("findmnt");
        const auto probe = Quarn::Test::RunCommand({"unshare", "-m", "true"});
        if (!probe.ok()) GTEST_SKIP() << "unshare -m refused: " << probe.err;
        QUARN_RERUN_THROUGH({"unshare", "-m", "--propagation", "private"});
        return;
    }
    const std::string point = env.root / "volume";
    ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
    ASSERT_EQ(::mount("quarn-test", point.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // Neither "not" nor "yet" exists, so the nearest existing folder is the mount point itself.
    const std::string path = point + "/not/yet";
    const auto named = Quarn::Test::RunCommand({"findmnt", "-no", "TARGET", "--target", point});
    ASSERT_TRUE(named.ok()) << named.err;
    // findmnt prints the bare mount point and a newline, hence the newline added to both values
    // compared with it.
    ASSERT_EQ(named.out, point + "\n");

    start();
    env.component->run([&] {
        const auto found = impl().getVolumeInfoForPath(path, false);
        // A failed ASSERT in here leaves only the lambda, so the component is still stopped and
        // the volume unmounted.
        ASSERT_TRUE(found.isOk()) << found.peekErrorUnchecked();
        EXPECT_EQ(found.peekUnchecked().devicePath + "\n", named.out);
        // With true the path has to exist; the same path that was resolved to its volume above is
        // now refused.
        const auto refused = impl().getVolumeInfoForPath(path, true);
        ASSERT_TRUE(refused.isError());
        EXPECT_EQ(refused.peekErrorUnchecked(), "Path does not exist: [" + path + "]");
    });
    stop();
    EXPECT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
}

// In a mount namespace of its own where one can be had: the machine's mounts post the same
// notices, and each would be counted.
TEST_F(ContentInstallVolumes, ANoticeFromAForeignThreadOnlyPostsToTheComponentsQueue) {
    // Unlike the tests with real mounts, this one is not skipped without root: it posts the
    // notices by hand and then runs in the namespace it is in.
    if (!Quarn::Test::InRerun() && ::geteuid() == 0 && Quarn::Test::RunCommand({"unshare", "-m", "true"}).ok()) {
        QUARN_RERUN_THROUGH({"unshare", "-m", "--propagation", "private"});
        return;
    }
    startWithEntitlements();
    auto& center = vel::platform::appkit::startMountNotifications();
    const auto postFromThread = [&](const char* name) {
        // Joined at once, so the post has returned before the test goes on. The thread is never
        // the component's, so the ids compared afterwards tell a posted reconciliation from one
        // run inside the callback.
        std::thread([&] { center.post(name, vel::platform::appkit::sharedWorkspace()); }).join();
    };
    expectVolumeNoticesReachTheQueue(
            env, [&] { postFromThread(vel::platform::appkit::kNSWorkspaceDidMountNotification); },
            [&] { postFromThread(vel::platform::appkit::kNSWorkspaceDidUnmountNotification); });

    stop();
    // The notice still reaches the probe, but the component's callbacks are gone, so the count
    // stays at two.
    noticeAndDrain([&] { postFromThread(vel::platform::appkit::kNSWorkspaceDidMountNotification); });
    EXPECT_EQ(env.linesOf(kReconcileAll).size(), 2u);
}

// Built with ASan, a use of the freed component would be reported here.
TEST_F(ContentInstall, ALoadThatEndsAfterTheComponentIsGoneTouchesNothing) {
    // A document that would load and be validated in the ordinary case, so the missing line and
    // broadcast below mean something.
    storeInstallDocument(installDocument(3, 24));
    vel::foundation::testing::AssertRecorder asserts;
    // Occupies the "global-io" workers before the start, so the load stays queued behind them
    // until release.
    env.globalIo->hold();
    start();
    // Has to return with the load still pending; a shutdown that waited for it would not end,
    // since the workers are released only later.
    stop();
    component.reset();
    env.services.logger.clear();
    env.globalIo->release();
    ASSERT_TRUE(env.globalIo->drain());
    // Lets anything the finished load has posted to the component's queue run before the checks.
    env.component->run([] {});
    EXPECT_EQ(added.count(), 0u);
    EXPECT_TRUE(env.linesOf(kLoadComplete).empty());
    EXPECT_EQ(asserts.reports().size(), 0u);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
