// The updater's synchronous queries: the begin-update codes in the order their checks run, the
// update information by state, and the client-state code over real locks.

#include "UpdaterTestHost.h"

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/FixedClock.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

// Most tests here walk a table: each row gets a new TestHost, the offer, settings and connectivity
// are set on it, the machine is brought as far as the row needs, and the answer is compared with
// the row's. Host and config store are replaced between rows, so no setting leaks into the next.
// Client-state queries go through onQueue, on the thread that serves kernel0, where the machine's
// own tasks run. Several expected values depend on vel::isConfigurableBuild, because a release
// build ignores the "qa." settings used here. The last test replaces the stubbed client check with
// a real lock held by a child process.
extern char** environ;

namespace updater_test {
namespace {

using SM = UpdaterStateMachine;
using UpdaterQueries = UpdaterFixture;
using UpdaterClientState = UpdaterFixture;

// Most rows make several checks fail at once or differ from a neighbour in one field, so the code
// shows which check answers first. Swapping two checks in beginUpdate changes the code of some
// row.
TEST_F(UpdaterQueries, BeginUpdateCodesInTheirOrder) {
    // NotStarted never calls onInit, StartupUnfinished holds the machine in kStartup, and Running
    // lets the first check finish and the machine settle in Idle.
    enum class Run { NotStarted, StartupUnfinished, Running };
    struct Row {
        const char* name;
        Run run;
        bool network;
        bool disabled;
        NewUpdateInfo record;
        bool pendingAction;
        // Number of failed attempts at which a recommended update is refused with 9. StubDownloads
        // refuses the first download with UnknownError, so one failure stands when the machine is
        // Idle: threshold 1 gives 9, threshold 2 still gives 1. No row with 0 expects 9.
        int32_t threshold;
        bool autoUpdate;
        int32_t code;
    };
    const auto recommended = offer(update::UpdateType::Recommended);
    const auto minimum = offer(update::UpdateType::Minimum);
    const std::vector<Row> rows = {
            {"disabled before all", Run::NotStarted, false, true, NewUpdateInfo{}, true, 1, false,
             vel::isConfigurableBuild ? 2 : 3},
            {"network down before the machine", Run::NotStarted, false, false, recommended, false, 0, true, 3},
            {"not started", Run::NotStarted, true, false, recommended, false, 0, true, 5},
            {"start-up unfinished", Run::StartupUnfinished, true, false, recommended, false, 0, true, 4},
            {"nothing offered", Run::Running, true, false, offer(update::UpdateType::None), true, 1, true, 6},
            {"external action before a recommended update", Run::Running, true, false, recommended, true, 0, true, 8},
            {"a required update is not held by one", Run::Running, true, false, minimum, true, 0, true, 1},
            {"the failed start reached threshold 1", Run::Running, true, false, recommended, false, 1, true, 9},
            {"threshold 2 not reached by one failure", Run::Running, true, false, recommended, false, 2, true, 1},
            {"automatic updates off, not accepted", Run::Running, true, false, recommended, false, 0, false, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestHost& h = makeHost();
        // Must come before onInit: the first check's stubbed answer is invalid and carries only
        // the target's version, so the record set here stays the target.
        h.setUpdateInfoForTests(row.record, false);
        connectivity->available.exchange(row.network);
        pendingExternalAction.exchange(row.pendingAction);
        config().set("updater.failureCountThreshold", row.threshold, vel::config::ConfigScope::Cloud);
        config().set("machine.autoUpdate", row.autoUpdate, vel::config::ConfigScope::Machine);
        if (row.run == Run::StartupUnfinished) {
            // The hold has to be in place before onInit, or the machine could leave kStartup
            // before the wait sees it.
            h.holdStartupForTests();
            h.onInit(kernel());
            ASSERT_TRUE(waitForState(SM::kStartup));
        } else if (row.run == Run::Running) {
            start();
        } else if (!row.network) {
            // Without onInit the host is told of the lost network by a direct call.
            h.handleNetworkAvailabilityChanged(false);
        }
        // Set after the start, because a configurable build that finds this switch on in onInit
        // does not start the machine.
        config().set("qa.disableAppUpdates", row.disabled, vel::config::ConfigScope::App);
        EXPECT_EQ(host->beginUpdate(), row.code);
        // A started update's wake may already have reset the mark on entering Idle again.
        if (row.code != 1) {
            // A refused request must not leave the approval mark behind.
            EXPECT_FALSE(host->isUpdateApproved());
        }
        // Acceptance is the only thing missing in this row, so the same call succeeds right after
        // acceptUpdate: 7 turns into 1.
        if (row.code == 7) {
            host->acceptUpdate();
            EXPECT_EQ(host->beginUpdate(), 1);
        }
        if (row.run == Run::StartupUnfinished) {
            host->finishStartupForTests();
            // Waits only for kStartup to be left, whatever state follows, since 4 is the answer
            // for an unfinished start-up alone.
            ASSERT_TRUE(waitUntil([&] { return host->currentStateId() != SM::kStartup; }));
            EXPECT_EQ(host->beginUpdate(), 1);
        }
        onQueue([] {});
        // The host goes before the store: resetHost lets its queued tasks run out, and these may
        // still read the config that resetConfig destroys. The reference h dangles from here on.
        resetHost();
        resetConfig();
    }
}

TEST_F(UpdaterQueries, TheUpdateInformationByState) {
    // A fixed clock makes the activation boundary exact to the second; with real time the two
    // minimum rows could not be told apart reliably.
    auto& clock = Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>();
    struct Row {
        const char* name;
        bool disabled;
        bool network;
        NewUpdateInfo record;
        bool staged;
        int64_t nowSeconds;
        update::UpdateInfo info;
    };
    using S = update::State;
    using Src = update::UpdateInfoSource;
    // The status is UpdateIdle in each row because the host is never started in this test.
    const auto info = [](update::UpdateType type, int64_t activation, S state, Src source) {
        update::UpdateInfo i;
        i.type = type;
        i.activationTime = vel::SystemTimePoint(std::chrono::seconds(activation));
        i.status = update::Status::UpdateIdle;
        i.state = state;
        i.source = source;
        return i;
    };
    // Without a hash the record no longer counts as valid. The state becomes Unknown even though
    // the row is staged, while type and activation time still come from the record.
    NewUpdateInfo invalid = offer(update::UpdateType::Recommended);
    invalid.hash.clear();
    // Activation is inclusive: at 3'000'000'099 the minimum update is Required, at 3'000'000'100
    // it is Blocking. The earlier row is also staged, which shows that a minimum update's state
    // wins over Staged.
    const auto minimum = offer(update::UpdateType::Minimum, 3'000'000'100);
    const std::vector<Row> rows = {
            {"disabled", true, true, minimum, false, 0,
             info(update::UpdateType::None, 0, S::None, vel::isConfigurableBuild ? Src::Disabled : Src::Cache)},
            {"offline", false, false, minimum, true, 0, info(update::UpdateType::None, 0, S::None, Src::Offline)},
            {"not valid: unknown, with the target's source", false, true, invalid, true, 0,
             info(update::UpdateType::Recommended, 4'000'000'000, S::Unknown, Src::Cache)},
            {"minimum before its activation", false, true, minimum, true, 3'000'000'099,
             info(update::UpdateType::Minimum, 3'000'000'100, S::Required, Src::Cache)},
            {"minimum from its activation on", false, true, minimum, false, 3'000'000'100,
             info(update::UpdateType::Minimum, 3'000'000'100, S::Blocking, Src::Cache)},
            {"recommended", false, true, offer(update::UpdateType::Recommended), false, 0,
             info(update::UpdateType::Recommended, 4'000'000'000, S::Available, Src::Cache)},
            {"staged", false, true, offer(update::UpdateType::None), true, 0,
             info(update::UpdateType::None, 4'000'000'000, S::Staged, Src::Cache)},
            {"none", false, true, offer(update::UpdateType::None), false, 0,
             info(update::UpdateType::None, 4'000'000'000, S::None, Src::Cache)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestHost& h = makeHost();
        h.setUpdateInfoForTests(row.record, false);
        h.staged.exchange(row.staged);
        if (row.disabled) {
            // Its entry in the "disabled" row of the release pass: the setting changes nothing.
            config().set("qa.disableAppUpdates", true, vel::config::ConfigScope::App);
        }
        if (!row.network) h.handleNetworkAvailabilityChanged(false);
        clock.time = vel::SystemTimePoint(std::chrono::seconds(row.nowSeconds));
        // A release build answers as if the switch were off: the minimum offer at time 0 lies
        // before its activation, hence Required from Cache.
        if (row.disabled && !vel::isConfigurableBuild) {
            const auto got = h.getUpdateInfo();
            EXPECT_EQ(got.source, Src::Cache);
            EXPECT_EQ(got.state, S::Required);
        } else {
            EXPECT_EQ(h.getUpdateInfo(), row.info);
        }
        resetHost();
        resetConfig();
    }
    // TearDown does not destroy the clock, so it has to go here, after the last host that could
    // read it.
    Singleton<vel::IClock>::destroy();
}

// A configurable build reads the switch and never starts the machine; a release build starts it
// whatever the setting says.
TEST_F(UpdaterQueries, DisablingUpdatesIsATestHook) {
    config().set("qa.disableAppUpdates", true, vel::config::ConfigScope::App);
    TestHost& h = makeHost();
    h.onInit(kernel());
    if (vel::isConfigurableBuild) {
        // Lets anything onInit may have queued run first, so that state 0 means the machine stayed
        // unstarted and not that it was looked at too early.
        onQueue([] {});
        EXPECT_EQ(h.currentStateId(), 0);
        EXPECT_EQ(logged(vel::LogSeverity::INFO, "Updates disabled by configuration."), 1u);
        EXPECT_FALSE(h.hasUpdateCheckTimer());
        std::lock_guard lock(connectivity->mutex);
        EXPECT_TRUE(connectivity->areas.empty());
    } else {
        ASSERT_TRUE(waitForState(SM::kIdle));
        EXPECT_EQ(logged(vel::LogSeverity::INFO, "Updates disabled by configuration."), 0u);
        EXPECT_TRUE(h.hasUpdateCheckTimer());
    }
    // As in the service: the queue has stopped when the machine's last second begins.
    stopServing();
    // Runs on the test's thread, with no queue thread left. TearDown copes with this: resetHost
    // skips its onQueue rounds when no threads exist, as they would wait for a task nobody runs.
    h.onTerm();
    // The trailing space belongs to the text, since logged compares whole messages.
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Service stopped event received. "), 1u);
    EXPECT_EQ(h.currentStateId(), vel::isConfigurableBuild ? 0 : SM::kStopped);
}

// Each callback the owner left empty is reported in its record order and then does nothing: the
// machine runs on without it. An invalid queue is reported and kept.
TEST_F(UpdaterQueries, EmptyCallbacksAreReportedAndDoNothing) {
    // Built directly because makeHost fills in the four callbacks that must stay empty here.
    host = std::make_unique<TestHost>(bgs::Config("en-US", "/opt/quarn/"));
    host->setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
    host->onInit(kernel());
    ASSERT_TRUE(waitForState(SM::kIdle));
    std::vector<std::string> reported;
    for (const auto& report : asserts.reports()) {
        EXPECT_EQ(report.level, vel::foundation::AssertLevel::Fatal);
        EXPECT_EQ(report.function, "onInit");
        EXPECT_EQ(report.message, "");
        reported.push_back(report.condition);
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"mCallbacks.launchDestagerCB", "mCallbacks.updateCheckCompleteCB",
                                                  "mCallbacks.isLaunchHelperRunningCB",
                                                  "mCallbacks.hasPendingExternalActionCB"}));
    // The two defaults the constructor set still broadcast.
    EXPECT_FALSE(probe->seen().empty());
    // With hasPendingExternalActionCB empty the query must still return, and it answers that
    // nothing blocks.
    EXPECT_EQ(onQueue([&] { return host->isExternalActionBlocking(); }), false);
    resetHost();

    // Cleared only after the first host is gone, so a report made while it ends cannot count
    // against the second one.
    asserts.clear();
    TestHost& h = makeHost();
    // A default-constructed handle is invalid. makeHost has filled the callbacks, so the queue
    // accounts for the single report and the machine stays at 0.
    h.onInit(vel::foundation::WorkQueueHandle());
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].condition, "workQueueHandle.isValid()");
    EXPECT_EQ(reports[0].message, "Work queue is invalid");
    EXPECT_EQ(h.currentStateId(), 0);
}

// The code by the client's run, the launch helper's, the starting period, activity and approval.
TEST_F(UpdaterClientState, TheCodeFollowsActivityAndApproval) {
    struct Row {
        const char* name;
        bool client;
        bool helper;
        // Seconds during which a client that is not running is still taken to be starting: 300
        // turns code 0 into 1. A running launch helper outranks this and gives 3.
        int32_t startingPeriod;
        bool idleAtOnce;  // "qa.idleTimeToUpdateInSeconds" 0
        bool ignoreActive;
        bool approved;
        int32_t code;
    };
    const bool qa = vel::isConfigurableBuild;
    const std::vector<Row> rows = {
            {"nothing runs, period over", false, false, 0, false, false, false, 0},
            {"nothing runs within the period", false, false, 300, false, false, false, 1},
            {"the launch helper runs", false, true, 300, false, false, false, 3},
            {"client active", true, false, 0, false, false, false, 2},
            {"client active, approved", true, false, 0, false, false, true, 3},
            {"client idle", true, false, 0, true, false, false, qa ? 4 : 2},
            {"client idle, approved", true, false, 0, true, false, true, qa ? 5 : 3},
            {"activity ignored", true, false, 0, false, true, false, qa ? 4 : 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        config().set("updater.clientStartingPeriodInSeconds", row.startingPeriod, vel::config::ConfigScope::App);
        // Left unset in the other rows so that the default idle time applies; 0 makes a running
        // client count as idle immediately.
        if (row.idleAtOnce) config().set("qa.idleTimeToUpdateInSeconds", 0, vel::config::ConfigScope::App);
        config().set("qa.updater.ignoreActiveClient", row.ignoreActive, vel::config::ConfigScope::App);
        TestHost& h = makeHost();
        // A plain field that the queue thread reads, so it is set before onInit starts any work
        // there.
        h.clientRunning = row.client;
        launchHelperRunning.exchange(row.helper);
        h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
        // Keeps the machine in kUpdateCheck, so it cannot move on and change the answer between
        // the queries.
        h.holdCheckForTests();
        h.onInit(kernel());
        ASSERT_TRUE(waitForState(SM::kUpdateCheck));
        // Approval and query share one task. In two tasks, the wake queued by beginUpdate could
        // run between them and reset the approval.
        const int32_t code = onQueue([&] {
            if (row.approved) {
                EXPECT_EQ(h.beginUpdate(), 1);
            }
            return h.getClientState();
        });
        EXPECT_EQ(code, row.code);
        // Code 2, an active client without approval, is the only one that holds back a download.
        EXPECT_EQ(onQueue([&] { return h.isClientStateBlocksDownload(); }), row.code == 2);
        resetHost();
        // This flag lives in the fixture and outlasts the host, so it is put back by hand.
        launchHelperRunning.exchange(false);
        resetConfig();
    }
}

// The desktop client counts as running while another process holds its machine-wide lock.
TEST_F(UpdaterClientState, TheClientRunsWhileItsLockIsHeld) {
    config().set("app.DesktopAppExecutableName", std::string("QuarnDesktopUpdaterProbe"),
                 vel::config::ConfigScope::App);
    TestHost& h = makeHost();
    // An empty value makes TestHost fall through to the real lock check.
    h.clientRunning.reset();
    h.holdCheckForTests();
    h.onInit(kernel());
    ASSERT_TRUE(waitForState(SM::kUpdateCheck));
    EXPECT_EQ(onQueue([&] { return h.getClientState(); }), 0);

    // The lock's file name is the configured executable name with a "G" in front.
    const std::string lock = vel::PlatformUtils::getSharedPath("ARD", "GQuarnDesktopUpdaterProbe", false);
    // flock takes the lock and keeps it while sleep runs; -n makes it fail at once instead of
    // waiting if the lock is already taken.
    std::vector<std::string> texts{"flock", "-n", lock, "sleep", "30"};
    std::vector<char*> argv;
    // argv points into the strings of texts, so texts must not change or go away before the spawn.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child leads a process group of its own, whose id equals its pid. Killing -pid therefore
    // ends both flock and sleep; sleep inherits the lock's descriptor and would keep the lock if
    // flock alone died.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "flock", nullptr, &attributes, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    // Polled because the spawn returns before flock has taken the lock.
    EXPECT_TRUE(waitUntil([&] { return onQueue([&] { return h.getClientState(); }) == 2; }));
    // Fresh activity keeps the client from counting as idle, so the answer stays the blocking one.
    h.recordUserActivity();
    EXPECT_EQ(onQueue([&] { return h.isClientStateBlocksDownload(); }), true);

    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Polled again, as waitpid covers flock but not sleep, and the lock is released only when the
    // last holder of its descriptor is gone.
    EXPECT_TRUE(waitUntil([&] { return onQueue([&] { return h.getClientState(); }) == 0; }));
}

}  // namespace
}  // namespace updater_test
