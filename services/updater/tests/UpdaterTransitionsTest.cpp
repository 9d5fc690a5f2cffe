// The updater's state machine on real queues: from a start state reached through the stand-ins of
// the later steps, an event and the conditions give the state, the status and what a subscriber
// saw. Broadcasts read "info <status>/<state>/<source>" and "step <step>/<status>".

#include "UpdaterTestHost.h"

namespace updater_test {
namespace {

using SM = UpdaterStateMachine;
using UpdaterTransitions = UpdaterFixture;

// Where a row starts: the machine is driven there, and the subscriber's notes cleared.
enum class From { Idle, UpdateCheck, UpdateDownload, UpdateStaging, Destage, WaitAsync };

struct Row {
    const char* name;
    From from;
    std::function<void(UpdaterTransitions&)> act;
    int32_t state;
    update::Status status;
    std::vector<std::string> seen;
};

class Driver {
public:
    explicit Driver(UpdaterTransitions& t) : t(t) {}

    void reach(From from) {
        TestHost& h = *t.host;
        h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
        if (from == From::UpdateCheck || from == From::WaitAsync) h.holdCheckForTests();
        h.setDownloadStartForTests([](vel::services::StreamingDownloadManager&) {
            return vel::Result<vel::services::DownloadStart, DownloadResult>(
                    vel::makeOk(vel::services::DownloadStart{}));
        });
        h.holdStagingForTests();
        h.holdDestageForTests();
        if (from == From::Idle) h.setUpdateInfoForTests(offer(update::UpdateType::None), false);
        h.onInit(t.kernel());
        switch (from) {
        case From::Idle: ASSERT_TRUE(t.waitForState(SM::kIdle)); break;
        case From::UpdateCheck: ASSERT_TRUE(t.waitForState(SM::kUpdateCheck)); break;
        case From::WaitAsync:
            ASSERT_TRUE(t.waitForState(SM::kUpdateCheck));
            h.pause();
            ASSERT_TRUE(t.waitForState(SM::kWaitAsyncOperationsDone));
            break;
        case From::UpdateDownload: ASSERT_TRUE(t.waitForState(SM::kUpdateDownload)); break;
        case From::UpdateStaging:
            ASSERT_TRUE(t.waitForState(SM::kUpdateDownload));
            h.downloads->report(DownloadResult::Success);
            ASSERT_TRUE(t.waitForState(SM::kUpdateStaging));
            break;
        case From::Destage:
            ASSERT_TRUE(t.waitForState(SM::kUpdateDownload));
            h.downloads->report(DownloadResult::Success);
            ASSERT_TRUE(t.waitForState(SM::kUpdateStaging));
            h.finishStagingForTests(0);
            ASSERT_TRUE(t.waitForState(SM::kDestage));
            break;
        }
        t.probe->clear();
    }

    UpdaterTransitions& t;
};

void cancel(UpdaterTransitions& t) {
    t.onQueue([&] { return t.host->queueEventForTests<vel::services::updater::EventCancelUpdate>(); });
}

void settle(UpdaterTransitions& t, int32_t state) { EXPECT_TRUE(t.waitForState(state)) << SM::stateName(state); }

TEST_F(UpdaterTransitions, PausesAndCancelsInEachState) {
    const auto pauseThen = [](std::function<void(UpdaterTransitions&)> then) {
        return [then](UpdaterTransitions& t) {
            t.host->pause();
            then(t);
        };
    };
    const auto nothing = [](UpdaterTransitions&) {};
    const std::vector<Row> rows = {
            {"pause in Idle: stays, one notification",
             From::Idle,
             pauseThen(nothing),
             SM::kIdle,
             update::Status::UpdateIdle,
             {"info 3/1/2"}},
            {"pause in UpdateCheck waits for the check's end",
             From::UpdateCheck,
             pauseThen([](UpdaterTransitions& t) {
                 settle(t, SM::kWaitAsyncOperationsDone);
                 t.host->finishCheckForTests();
             }),
             SM::kIdle,
             update::Status::UpdateIdle,
             {"step 0/2", "info 3/2/2"}},
            {"pause in UpdateDownload asks the download to pause",
             From::UpdateDownload,
             pauseThen([](UpdaterTransitions& t) {
                 settle(t, SM::kWaitAsyncOperationsDone);
                 EXPECT_EQ(t.host->downloads->pauses.load(), 1);
                 t.host->downloads->report(DownloadResult::Paused);
             }),
             SM::kIdle,
             update::Status::UpdateIdle,
             {"info 5/2/2", "step 1/2", "info 3/2/2"}},
            {"pause in UpdateStaging waits for the staging's end",
             From::UpdateStaging,
             pauseThen([](UpdaterTransitions& t) {
                 settle(t, SM::kWaitAsyncOperationsDone);
                 t.host->finishStagingForTests(0);
             }),
             SM::kIdle,
             update::Status::UpdateIdle,
             {"info 7/2/2", "step 2/2", "info 3/2/2"}},
            {"pause in Destage marks it paused",
             From::Destage,
             pauseThen(nothing),
             SM::kIdle,
             update::Status::UpdateIdle,
             {"step 3/2", "info 3/2/2"}},
            {"pause in WaitAsyncOperationsDone is ignored",
             From::WaitAsync,
             pauseThen([](UpdaterTransitions& t) { t.host->finishCheckForTests(); }),
             SM::kIdle,
             update::Status::UpdateIdle,
             {"step 0/2", "info 3/2/2"}},
            {"cancel in Idle halts at once", From::Idle, cancel, SM::kStopped, update::Status::UpdateIdle, {}},
            {"cancel in UpdateCheck halts at the check's end",
             From::UpdateCheck,
             [](UpdaterTransitions& t) {
                 cancel(t);
                 settle(t, SM::kUpdateCancel);
                 t.host->finishCheckForTests();
             },
             SM::kStopped,
             update::Status::UpdateCancelled,
             {"info 1/2/2"}},
            {"cancel in UpdateDownload pauses it and halts at its report",
             From::UpdateDownload,
             [](UpdaterTransitions& t) {
                 cancel(t);
                 settle(t, SM::kUpdateCancel);
                 EXPECT_EQ(t.host->downloads->pauses.load(), 1);
                 t.host->downloads->report(DownloadResult::Paused);
             },
             SM::kStopped,
             update::Status::UpdatePaused,
             {"info 5/2/2", "info 1/2/2"}},
            {"cancel in Destage halts at once",
             From::Destage,
             cancel,
             SM::kStopped,
             update::Status::UpdateDestaging,
             {}},
            {"cancel in WaitAsyncOperationsDone: paused, then cancelled",
             From::WaitAsync,
             [](UpdaterTransitions& t) {
                 cancel(t);
                 settle(t, SM::kUpdateCancel);
                 t.host->finishCheckForTests();
             },
             SM::kStopped,
             update::Status::UpdateCancelled,
             {"info 1/2/2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeHost();
        Driver(*this).reach(row.from);
        row.act(*this);
        settle(*this, row.state);
        EXPECT_EQ(host->status(), row.status);
        EXPECT_EQ(probe->seen(), row.seen);
        // After Stopped nothing is queued any more.
        if (row.state == SM::kStopped) {
            EXPECT_EQ(onQueue([&] { return host->queueEventForTests<vel::services::updater::EventIdle>(); }), 0);
        }
        resetHost();
    }
    EXPECT_TRUE(asserts.reports().empty());
}

// The gates of a finished check, in table order.
TEST_F(UpdaterTransitions, TheGatesOfACompletedCheck) {
    struct Gate {
        const char* name;
        NewUpdateInfo record;
        std::function<void(UpdaterTransitions&)> set;
        bool clearsOldContent;
        bool downloads;
    };
    const auto recommended = offer(update::UpdateType::Recommended);
    const std::vector<Gate> gates = {
            {"no update with updates disabled: the first gate, with the clean-up", offer(update::UpdateType::None),
             [](UpdaterTransitions& t) { t.config().set("qa.disableAppUpdates", true, vel::config::ConfigScope::App); },
             true, false},
            {"not accepted", recommended,
             [](UpdaterTransitions& t) {
                 t.config().set("machine.autoUpdate", false, vel::config::ConfigScope::Machine);
             },
             false, false},
            {"disabled", recommended,
             [](UpdaterTransitions& t) { t.config().set("qa.disableAppUpdates", true, vel::config::ConfigScope::App); },
             false, !vel::isConfigurableBuild},
            {"client active", recommended, [](UpdaterTransitions& t) { t.host->clientRunning = true; }, false, false},
            {"client active but approved", recommended,
             [](UpdaterTransitions& t) {
                 t.host->clientRunning = true;
                 t.onQueue([&] { return t.host->beginUpdate(); });
             },
             false, true},
            {"external action before a recommended update", recommended,
             [](UpdaterTransitions& t) { t.pendingExternalAction.exchange(true); }, false, false},
            {"external action before a required one does not hold it", offer(update::UpdateType::Minimum),
             [](UpdaterTransitions& t) { t.pendingExternalAction.exchange(true); }, false, true},
            // The check's end dispatches before the pause the observer posts.
            {"no network", recommended,
             [](UpdaterTransitions& t) {
                 t.onQueue([&] {
                     t.host->finishCheckForTests();
                     t.connectivity->change(false);
                 });
             },
             false, false},
            {"every gate open", recommended, [](UpdaterTransitions&) {}, false, true},
    };
    for (const Gate& gate : gates) {
        SCOPED_TRACE(gate.name);
        TestHost& h = makeHost();
        h.setUpdateInfoForTests(gate.record, false);
        h.holdCheckForTests();
        h.setDownloadStartForTests([](vel::services::StreamingDownloadManager&) {
            return vel::Result<vel::services::DownloadStart, DownloadResult>(
                    vel::makeOk(vel::services::DownloadStart{}));
        });
        h.onInit(kernel());
        ASSERT_TRUE(waitForState(SM::kUpdateCheck));
        constexpr const char* kCleanup =
                "Cleaning up old client contents/update files, reason[scheduled, no update required]";
        const size_t cleanupsBefore = logged(vel::LogSeverity::INFO, kCleanup);
        gate.set(*this);
        h.finishCheckForTests();
        settle(*this, gate.downloads ? SM::kUpdateDownload : SM::kIdle);
        EXPECT_EQ(logged(vel::LogSeverity::INFO, kCleanup) - cleanupsBefore, gate.clearsOldContent ? 1u : 0u);
        EXPECT_EQ(attempts(), gate.downloads ? 1 : 0);
        resetHost();
        connectivity->available.exchange(true);
        pendingExternalAction.exchange(false);
        resetConfig();
    }
    EXPECT_TRUE(asserts.reports().empty());
}

// Without network the first check is only marked: Idle reports the check step, and a later tick
// stays in Idle reporting it again; with the network back the tick checks.
TEST_F(UpdaterTransitions, StartupWithoutNetworkEndsInIdleWithTheCheckStepReported) {
    connectivity->available.exchange(false);
    TestHost& h = makeHost();
    h.onInit(kernel());
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_EQ(checks.load(), 0);
    EXPECT_EQ(probe->seen(), (std::vector<std::string>{"step 0/3", "info 3/1/4"}));

    probe->clear();
    onQueue([&] { return h.queueEventForTests<vel::services::updater::EventTimeToCheckUpdate>(); });
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_EQ(probe->seen(), (std::vector<std::string>{"step 0/3", "info 3/1/4"}));
    EXPECT_EQ(checks.load(), 0);

    // The observer: back online before any check completed wakes the machine.
    connectivity->change(true);
    ASSERT_TRUE(waitUntil([&] { return checks.load() == 1; }));
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Network available for client updates"), 1u);
    connectivity->change(true);
    ASSERT_TRUE(
            waitUntil([&] { return logged(vel::LogSeverity::DEBUG, "Network available for client updates") == 2; }));
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_EQ(checks.load(), 1);
    {
        std::lock_guard lock(connectivity->mutex);
        EXPECT_EQ(connectivity->areas, std::vector<int32_t>{2});
    }
    EXPECT_TRUE(asserts.reports().empty());
}

// A staged copy of the target skips the download; the attempt is still recorded.
TEST_F(UpdaterTransitions, AStagedCopyGoesFromTheCheckToDestage) {
    TestHost& h = makeHost();
    h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
    h.staged.exchange(true);
    h.holdDestageForTests();
    h.onInit(kernel());
    ASSERT_TRUE(waitForState(SM::kDestage));
    EXPECT_EQ(attempts(), 1);
    EXPECT_EQ(h.status(), update::Status::UpdateDestaging);
    EXPECT_EQ(h.downloads->pauses.load(), 0);
    EXPECT_EQ(probe->seen(), (std::vector<std::string>{"info 4/3/2", "step 0/4", "info 9/3/2"}));
}

// Each failed download counts; with a threshold of 3 the third failure blocks the next check's
// download, the second does not.
TEST_F(UpdaterTransitions, AFailureThresholdOfThreeBlocksAtThree) {
    config().set("updater.failureCountThreshold", 3, vel::config::ConfigScope::Cloud);
    TestHost& h = makeHost();
    h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
    h.onInit(kernel());  // the refused start of the stand-in download fails every attempt
    ASSERT_TRUE(waitUntil([&] { return h.downloadFailureCount() == 1; }));
    for (uint32_t failures = 2; failures <= 4; ++failures) {
        ASSERT_TRUE(waitForState(SM::kIdle));
        h.wakeFromIdle();
        ASSERT_TRUE(waitUntil([&] { return checks.load() == static_cast<int>(failures); }));
        ASSERT_TRUE(waitForState(SM::kIdle));
        EXPECT_EQ(h.downloadFailureCount(), std::min(failures, 3u));
        EXPECT_EQ(attempts(), static_cast<int32_t>(std::min(failures, 3u)));
    }
    EXPECT_EQ(h.status(), update::Status::UpdateIdle);
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "Failed to start update download: UnknownError"), 3u);
    // An active check starts counting again.
    h.beginActiveUpdateCheck();
    ASSERT_TRUE(waitUntil([&] { return checks.load() == 5; }));
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_EQ(attempts(), 4);
    EXPECT_EQ(h.downloadFailureCount(), 1u);
}

// 33 posts before any dispatch: the 33rd is reported and dropped, the 32 go out in order.
TEST_F(UpdaterTransitions, TheThirtyThirdQueuedEventIsDiscarded) {
    config().set("updater.fsmtrace", true, vel::config::ConfigScope::App);
    TestHost& h = makeHost();
    start();
    services.logger.clear();
    probe->clear();
    std::vector<int32_t> lengths;
    onQueue([&] {
        for (int i = 0; i < 33; ++i) {
            lengths.push_back(i % 2 == 0 ? h.queueEventForTests<vel::services::updater::EventDestageUpdate>()
                                         : h.queueEventForTests<vel::services::updater::EventPauseUpdate>());
        }
        return 0;
    });
    EXPECT_EQ(lengths.front(), 1);
    EXPECT_EQ(lengths[31], 32);
    EXPECT_EQ(lengths[32], 32);
    ASSERT_TRUE(waitUntil([&] { return probe->seen().size() >= 16; }));
    onQueue([] { return 0; });
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(reports[0].message,
              "state machine (UpdaterStateMachine) event queue limit exceeded.  Event (EventDestageUpdate) discarded.");
    std::vector<std::string> dispatched;
    for (const auto& line : services.logger.lines()) {
        const auto at = line.message.find("dispatch event '");
        if (at == std::string::npos) continue;
        std::string name = line.message.substr(at + 16);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\'')) name.pop_back();
        dispatched.push_back(name);
    }
    ASSERT_EQ(dispatched.size(), 32u);
    for (size_t i = 0; i < dispatched.size(); ++i) {
        EXPECT_EQ(dispatched[i], i % 2 == 0 ? "EventDestageUpdate" : "EventPauseUpdate") << i;
    }
}

}  // namespace
}  // namespace updater_test
