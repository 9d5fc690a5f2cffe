// The flow on its own thread: misuse of its life cycle, a scripted run with its events on the
// owner's queue, the commands, and a run steered from three threads at once.

#include "RefreshProbe.h"
#include "ScriptedPipeline.h"

#include <vel/components/contentInstall/flow/ModifyContentFlow.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

namespace messaging = vel::foundation::messaging;
using vel::domain::model::download::DecidedUpdateMethod;
using vel::domain::model::download::ModifyContentFlowStep;
using vel::foundation::testing::AssertRecorder;
using namespace std::chrono_literals;

constexpr auto kDeadline = Quarn::Test::kEventWait;

// Looks the thread up by name among this process's tasks. Linux keeps at most 15 characters of a
// thread name and the comm file ends in a newline, so the text compared is the first 15 characters
// plus that newline.
bool flowThreadExists() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (Quarn::Test::ReadFile((task.path() / "comm").string()) == "ModifyContentFl\n") return true;
    }
    return false;
}

// Polls on the calling thread. The condition is tried before the clock is read, so one that
// already holds returns without a sleep, and one that reads shared data must take its own lock.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

ModifyContentMonitor::Progress downloading(int64_t done, int64_t total) {
    return {ModifyContentFlowStep::Downloading, done, total};
}

ModifyContentFlowParams paramsFor(const std::string& offerId) {
    ModifyContentFlowParams params;
    params.offerId = offerId;
    params.jobId = "job-" + offerId;
    return params;
}

// A work queue of the test served by one thread, as the owner's queue.
class OwnerQueue {
public:
    static constexpr const char* kName = "flow-owner";
    // The queue system must be up before the thread starts, since the thread looks its queue up by
    // name. Both members are initialised by then, so the loop can read mRunning at once.
    OwnerQueue() {
        vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams(kName)});
        mThread = std::thread([this] {
            const vel::foundation::WorkQueueHandle queue{std::string(kName)};
            while (mRunning.load()) {
                vel::foundation::WorkItem item;
                // The short timeout lets an idle loop come back to mRunning; with an endless wait
                // the destructor's join would not return.
                if (queue.pop(item, 20ms)) item.execute();
            }
        });
    }
    ~OwnerQueue() {
        // Flag, join, then shutdown: the thread pops from the queue until it is joined, so the
        // queue system may go only after that. Items still queued when the flag falls may be left
        // unrun.
        mRunning = false;
        mThread.join();
        vel::foundation::termWorkQueueSystem();
    }
    vel::foundation::WorkQueueHandle handle() const { return vel::foundation::WorkQueueHandle(kName); }
    std::thread::id threadId() const { return mThread.get_id(); }

private:
    std::atomic<bool> mRunning{true};
    std::thread mThread;
};

TEST(ModifyContentFlowMisuse, EachMisuseHasItsFatalReport) {
    struct Case {
        const char* name;
        std::function<void(ModifyContentFlow&)> misuse;
        const char* message;
    };
    // The sixty-second tick keeps a started flow busy while the misuse happens, so that a second
    // start or a reset finds it still active.
    const auto longRun = [] { return ScriptedPipeline(Script{{ScriptTick{.wait = 60s}}}); };
    const std::vector<Case> cases = {
            {"second start",
             [](ModifyContentFlow& flow) {
                 flow.start(paramsFor("o1"), AsyncCommand::RUN, {});
                 flow.start(paramsFor("o2"), AsyncCommand::RUN, {});
             },
             "install flow already started"},
            {"started paused", [](ModifyContentFlow& flow) { flow.start(paramsFor("o1"), AsyncCommand::PAUSE, {}); },
             "flow started paused"},
            {"stop before start", [](ModifyContentFlow& flow) { flow.stop(true); }, "install stopped while inactive"},
            {"params before start", [](ModifyContentFlow& flow) { (void)flow.getParams(); },
             "flow params not available before start"},
            {"result before start", [](ModifyContentFlow& flow) { (void)flow.collectResult(); },
             "result collected before completion"},
            {"result twice",
             [](ModifyContentFlow& flow) {
                 // Started with the cancel command, so the run ends without a separate stop and
                 // leaves one result: the first collect takes it, the second is the misuse.
                 flow.start(paramsFor("o1"), AsyncCommand::CANCEL, {});
                 flow.waitForCompletion();
                 (void)flow.collectResult();
                 (void)flow.collectResult();
             },
             "results already collected"},
            {"reset while running",
             [](ModifyContentFlow& flow) {
                 flow.start(paramsFor("o1"), AsyncCommand::RUN, {});
                 flow.reset();
             },
             "reset attempt while flow active"},
            {"destroyed started", [](ModifyContentFlow& flow) { flow.start(paramsFor("o1"), AsyncCommand::RUN, {}); },
             "install flow destroyed while active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the inner block so that it also catches what the flow's destructor
        // reports; the reports are read only after that block has destroyed the flow.
        AssertRecorder asserts;
        {
            ModifyContentFlow flow(longRun());
            c.misuse(flow);
            // A flow left started would add the destructor's own report and break the count of one
            // below. The last case wants just that report, so it skips the cleanup.
            const bool destroyedStarted = std::string(c.name) == "destroyed started";
            if (!destroyedStarted && flow.isStarted()) {
                flow.stop(false);
                flow.waitForCompletion();
                flow.reset();
            }
        }
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, c.message);
        EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    }
}

class ModifyContentFlowRun : public ::testing::Test {
protected:
    ModifyContentFlowRun() {
        messaging::PostOffice::detail::resetForTests();
        messaging::PostOffice::start();
        probe = std::make_unique<RefreshProbe>();
    }
    ~ModifyContentFlowRun() override {
        probe.reset();
        messaging::PostOffice::detail::resetForTests();
    }

    // Set up before the constructor's body and destroyed after the destructor's, so the queue is
    // there for as long as the post office runs.
    OwnerQueue owner;
    std::unique_ptr<RefreshProbe> probe;
};

TEST_F(ModifyContentFlowRun, AScriptedRunReportsOnTheOwnersQueue) {
    ModifyContentFlowFinished finished;
    finished.version = "1.2.3.4";
    ModifyContentFlowError warning;
    warning.message = "slow disk";
    // Holds the third tick. Without it the short script could finish before the test looks for the
    // flow's thread.
    std::promise<void> release;
    ScriptedPipeline pipeline(
            Script{{
                           {ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 1, 3}},
                           {ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 2, 3}, warning,
                            DecidedUpdateMethod::InPlace, true, true},
                           // Held until the test has seen the thread.
                           {ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 3, 3}, std::nullopt,
                            std::nullopt, std::nullopt, false, 0ms, release.get_future().share()},
                   },
                   ModifyContentFlowOutcome(finished)});
    ModifyContentFlow flow(pipeline);

    vel::foundation::Lifetime lifetime;
    std::mutex mutex;
    std::vector<std::string> seen;  // guarded by mutex
    std::vector<std::thread::id> threads;
    std::vector<int32_t> methods;
    // Takes the mutex itself, so a handler must not hold it when calling: std::mutex is not
    // recursive. It adds to both vectors together, so each event has its thread at the same index.
    auto record = [&](std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
        threads.push_back(std::this_thread::get_id());
    };
    std::optional<ModifyContentMonitor::Progress> lastRead;  // owner's thread only
    flow.progressChanged.add(
            owner.handle(), lifetime,
            [&] {
                lastRead = flow.getProgress();
                record("progress");
            },
            VEL_SOURCE_LOCATION);
    flow.warningRecorded.add(
            owner.handle(), lifetime, [&] { record("warning"); }, VEL_SOURCE_LOCATION);
    flow.kvpDecided.add(
            owner.handle(), lifetime, [&](bool kvp) { record(kvp ? "kvp" : "no kvp"); }, VEL_SOURCE_LOCATION);
    flow.updateMethodDecided.add(
            owner.handle(), lifetime,
            [&](DecidedUpdateMethod method, int32_t attempt) {
                record("method");
                std::lock_guard lock(mutex);
                methods = {static_cast<int32_t>(method), attempt};
            },
            VEL_SOURCE_LOCATION);
    flow.completed.add(
            owner.handle(), lifetime, [&] { record("completed"); }, VEL_SOURCE_LOCATION);

    flow.setAuthToken(vel::domain::model::auth::AccessToken("tok"));
    flow.start(paramsFor("Origin.OFR.1"), AsyncCommand::RUN, owner.handle());
    // An expectation rather than an assertion: returning early here would skip the release and
    // leave the third tick held while the flow is destroyed.
    EXPECT_TRUE(waitUntil(flowThreadExists));
    release.set_value();
    flow.waitForCompletion();
    // The end of the flow is not the end of its notices: they are served on the owner's thread and
    // may still be queued. The condition locks because the handlers write to seen meanwhile.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !seen.empty() && seen.back() == "completed";
    }));

    {
        std::lock_guard lock(mutex);
        // Progress changes the owner has not read yet fold into one notice; the last one read is the
        // last change.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), "progress");
        // The number of progress entries depends on timing, so they are filtered out and only the
        // order of the rest is compared. For example progress, warning, method, kvp, progress,
        // completed becomes warning, method, kvp, completed.
        std::vector<std::string> others;
        std::copy_if(seen.begin(), seen.end(), std::back_inserter(others),
                     [](const std::string& what) { return what != "progress"; });
        EXPECT_EQ(others, (std::vector<std::string>{"warning", "method", "kvp", "completed"}));
        // Written on the owner's thread before it recorded "completed" under the mutex, so this
        // thread, having seen that entry under the same mutex, reads the final value.
        ASSERT_TRUE(lastRead.has_value());
        EXPECT_EQ(lastRead->done, 3);
        EXPECT_EQ(lastRead->total, 3);
        for (const auto& id : threads) EXPECT_EQ(id, owner.threadId());
        EXPECT_EQ(methods, (std::vector<int32_t>{1, 1}));
    }
    EXPECT_EQ(probe->seen(), (std::vector<RefreshProbe::OfferIds>{{vel::domain::model::OfferId("Origin.OFR.1")}}));
    EXPECT_EQ(pipeline.lastToken(), "tok");
    EXPECT_EQ(flow.takeWarnings().size(), 1u);

    auto result = flow.collectResult();
    ASSERT_TRUE(result.valid() && result.isOk());
    const auto outcome = result.unwrapUnchecked();
    ASSERT_TRUE(std::holds_alternative<ModifyContentFlowFinished>(outcome));
    const auto& done = std::get<ModifyContentFlowFinished>(outcome);
    EXPECT_EQ(done.version, "1.2.3.4");
    EXPECT_EQ(done.metrics.counters.startCount, 1u);

    // After the reset the thread is gone without any polling, and the parameters are unavailable
    // again, with the same report as before a first start.
    flow.reset();
    EXPECT_FALSE(flowThreadExists());
    AssertRecorder asserts;
    (void)flow.getParams();
    EXPECT_EQ(asserts.count("flow params not available before start"), 1u);
}

TEST_F(ModifyContentFlowRun, CommandsEndTheRun) {
    // Gives the stop a minute-long wait to interrupt at 1 of 2, which is why a paused run reports
    // 0.5. The second tick is there to show that it is not reached.
    const ScriptTick longTick{ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 1, 2},
                              std::nullopt,
                              std::nullopt,
                              std::nullopt,
                              false,
                              60s};
    const ScriptTick secondTick{ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 2, 2}};
    for (const bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "pause" : "cancel");
        ScriptedPipeline pipeline(Script{{longTick, secondTick}});
        ModifyContentFlow flow(pipeline);
        flow.start(paramsFor("o1"), AsyncCommand::RUN, owner.handle());
        ASSERT_TRUE(waitUntil([&] { return pipeline.ticksPlayed() == 1; }));
        EXPECT_TRUE(flow.isRunning());
        flow.stop(pause);
        EXPECT_EQ(flow.isPaused(), pause);
        EXPECT_EQ(flow.isCanceling(), !pause);
        flow.waitForCompletion();
        // Still one: the stop cut the wait short and the second tick did not play.
        EXPECT_EQ(pipeline.ticksPlayed(), 1);
        auto outcome = flow.collectResult().unwrapUnchecked();
        if (pause) {
            ASSERT_TRUE(std::holds_alternative<ModifyContentFlowPaused>(outcome));
            const auto& paused = std::get<ModifyContentFlowPaused>(outcome);
            EXPECT_EQ(paused.metrics.counters.pauseCount, 1u);
            EXPECT_FLOAT_EQ(paused.progress, 0.5f);
        } else {
            ASSERT_TRUE(std::holds_alternative<ModifyContentFlowCanceled>(outcome));
            EXPECT_EQ(std::get<ModifyContentFlowCanceled>(outcome).metrics.counters.pauseCount, 0u);
        }
        // Needed before the flow is destroyed at the end of the loop body, which would otherwise
        // report it as still active.
        flow.reset();
    }
}

// The owner steers while the flow runs and a third thread waits for the end.
TEST_F(ModifyContentFlowRun, SteeredFromThreeThreads) {
    // The two ticks take about a millisecond, so the stop may land before, during or after them,
    // and different runs can hit different moments.
    ScriptedPipeline pipeline(Script{{{.progress = downloading(1, 2), .wait = 1ms}, {.progress = downloading(2, 2)}}});
    ModifyContentFlow flow(pipeline);
    for (int run = 0; run < 500; ++run) {
        flow.start(paramsFor("o1"), AsyncCommand::RUN, owner.handle());
        auto waited = std::async(std::launch::async, [&] { flow.waitForCompletion(); });
        flow.setAuthToken(vel::domain::model::auth::AccessToken("tok" + std::to_string(run)));
        flow.setClientConnected(run % 2 == 0);
        flow.setThrottleBandwidthKbps(run);
        // The connection alternates every run and the pause comes every third, so six runs cover
        // each pairing: run 0 is connected and paused, run 1 disconnected and cancelled, run 3
        // disconnected and paused.
        flow.stop(run % 3 == 0);
        ASSERT_EQ(waited.wait_for(kDeadline), std::future_status::ready) << run;
        auto result = flow.collectResult();
        // The run may have finished, paused or been cancelled by now, so only the presence of a
        // result is checked.
        ASSERT_TRUE(result.valid()) << run;
        flow.reset();
    }
}

}  // namespace
}  // namespace vel::components::contentInstall::test
