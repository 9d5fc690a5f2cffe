/*
 * Covers the work-queue system from start to termination: numbering, popping, stopping, naming,
 * misuse, nested execution, backlog warnings and exceptions that escape a task. A scoped
 * QueueSystem sets up the named queues for each test that does not manage the system by hand, and
 * handles look them up by name. Items are popped on the test thread where order or identity
 * matters, and served by TestWorkers where blocking or hand-over between threads matters. An
 * AssertRecorder collects the reports, so tests can also check that nothing was reported.
 */
#include "TestWorkers.h"

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

using namespace vel::foundation;
using namespace std::chrono_literals;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

// Records the thread on which it is destroyed.
struct DestroyProbe {
    explicit DestroyProbe(std::thread::id* where) : where(where) {}
    // Takes the pointer and leaves null behind, so the temporaries emptied on the way into the
    // task write nothing and the last holder alone records its thread.
    DestroyProbe(DestroyProbe&& o) noexcept : where(std::exchange(o.where, nullptr)) {}
    ~DestroyProbe() {
        if (where != nullptr) {
            *where = std::this_thread::get_id();
        }
    }
    std::thread::id* where;
};

TEST(WorkQueue, SequenceNumbersAndDispatchedItems) {
    AssertRecorder recorder;
    std::vector<WorkItem> dispatched;
    std::vector<WorkQueueParams> params = queueParams({"plain"});
    // A queue with a callback hands its items to that callback during push instead of storing
    // them, so this thread fills `dispatched`.
    params.push_back({"outside", [&](WorkItem&& item) { dispatched.push_back(std::move(item)); }});
    QueueSystem system(params);

    WorkQueueHandle plain("plain");
    WorkQueueHandle outside("outside");
    for (int i = 0; i < 3; ++i) {
        plain.push(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION));
        outside.push(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION));
    }
    std::vector<WorkItem> items;
    // Ten is an upper limit; the call returns the three items present.
    EXPECT_EQ(plain.tryPopAll(items, 10), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(items[i].sequence, i);
        EXPECT_EQ(items[i].queueIndex, 0u);
        EXPECT_EQ(items[i].postingThread, std::this_thread::get_id());
    }
    ASSERT_EQ(dispatched.size(), 3u);
    for (const WorkItem& item : dispatched) {
        // The queue "outside" has index 1, yet its items show 0 for both fields: dispatched items
        // are not stamped with an index or a sequence number.
        EXPECT_EQ(item.queueIndex, 0u);
        EXPECT_EQ(item.sequence, 0u);
    }
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(WorkQueue, PushAfterDisableIsDroppedOnThePushingThread) {
    AssertRecorder recorder;
    RecordingServices services;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    setCurrentThreadQueue(q);
    EXPECT_TRUE(isCurrentThreadQueue(q));

    disableWorkSubmission();
    EXPECT_FALSE(q.isValid());
    // The thread is still registered, but once submission is off the queue no longer counts as the
    // current one.
    EXPECT_FALSE(isCurrentThreadQueue(q));

    std::thread::id destroyedOn;
    bool ran = false;
    std::thread pusher([&] {
        // The push runs on a thread of its own so that the recorded id can tell a drop during the
        // push from a later destruction on the test thread.
        q.push(WrappedTask<void()>([probe = DestroyProbe(&destroyedOn), &ran] { ran = true; }, VEL_SOURCE_LOCATION));
    });
    // Read before join, because a joined std::thread has an empty id.
    const std::thread::id pusherId = pusher.get_id();
    pusher.join();
    EXPECT_EQ(destroyedOn, pusherId);
    EXPECT_FALSE(ran);
    WorkItem item;
    EXPECT_FALSE(q.tryPop(item));
    // The timer dispatcher's start is the only line.
    for (const auto& line : services.logger.lines()) {
        EXPECT_EQ(line.message.rfind("Thread started [WorkQueueTimerDispatch]", 0), 0u) << line.message;
    }
    EXPECT_TRUE(recorder.reports().empty());

    getCurrentThreadQueue();
    EXPECT_EQ(recorder.count("Current thread is not registered to a work queue"), 1u);
}

TEST(WorkQueue, StoppedQueueNeverWaitsButStillServes) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    WorkItem item;
    stopAllWorkQueueThreads();
    const auto start = std::chrono::steady_clock::now();
    // The timeout of one hour would be waited out if the stop were ignored; the check against 10 s
    // below catches that.
    EXPECT_FALSE(q.pop(item, std::chrono::microseconds(std::chrono::hours(1))));
    EXPECT_FALSE(q.pop(item));
    std::vector<WorkItem> items;
    EXPECT_EQ(q.popAll(items, 5), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // Stopping ends the waiting, not the service: a later push is still accepted and popped.
    q.push(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION));
    EXPECT_TRUE(q.pop(item));
}

TEST(WorkQueue, BlockedPopWakesOnPushAndOnStop) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    auto popped = std::async(std::launch::async, [&] {
        WorkItem item;
        return q.pop(item);
    });
    // Whether the other thread already waits cannot be seen from here, so an item is pushed about
    // every millisecond until its pop returns.
    while (popped.wait_for(1ms) != std::future_status::ready) {
        q.push(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION));
    }
    EXPECT_TRUE(popped.get());

    std::vector<WorkItem> drain;
    // Clears what the repeated pushes left over, so that the next pop finds an empty queue and has
    // to wait.
    q.tryPopAll(drain, 1000);
    auto blocked = std::async(std::launch::async, [&] {
        WorkItem item;
        return q.pop(item);
    });
    // Repeated because a single stop could come before the pop begins to wait; the result is false
    // since there is no item to hand out.
    while (blocked.wait_for(1ms) != std::future_status::ready) {
        stopAllWorkQueueThreads();
    }
    EXPECT_FALSE(blocked.get());
}

TEST(WorkQueue, PopAllCountsAndTimeouts) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    for (int i = 0; i < 5; ++i) {
        q.push(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION));
    }
    std::vector<WorkItem> items;
    // A maximum of zero takes nothing although five items are waiting.
    EXPECT_EQ(q.popAll(items, size_t{0}), 0u);
    EXPECT_EQ(q.tryPopAll(items, 2), 2u);
    // The form with a timeout takes everything left, 5 - 2 = 3, and appends to the same vector, so
    // the sequence numbers run from 0 to 4.
    EXPECT_EQ(q.popAll(items, 10us), 3u);
    ASSERT_EQ(items.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(items[i].sequence, i);
    }
    EXPECT_EQ(q.popAll(items, 1ms), 0u);
}

TEST(WorkQueue, NamesAndLookups) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"main", "global-compute", "", "global-io"}));
    // The third queue was given an empty name and gets one made from its index, 2.
    EXPECT_STREQ(getWorkQueueName(2), "q2");
    EXPECT_STREQ(getWorkQueueName(99), "(invalid)");
    EXPECT_EQ(getWorkQueueCount(), 4u);
    EXPECT_EQ(getMainQueue().getIndex(), 0u);
    EXPECT_EQ(getGlobalComputeQueue().getIndex(), 1u);
    EXPECT_EQ(getGlobalIoQueue().getIndex(), 3u);
    EXPECT_EQ(getGlobalIoQueue().getName(), "global-io");
    EXPECT_TRUE(hasWorkQueue("q2"));
    EXPECT_FALSE(hasWorkQueue("kernel0"));
    // Looking up an unknown name this way is an ordinary answer and makes no report, unlike
    // building a handle from such a name.
    EXPECT_EQ(getWorkQueueIndexByName("kernel0"), INVALID_WORKQUEUE_INDEX);
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(WorkQueue, MisuseIsReportedAndRefused) {
    AssertRecorder recorder;
    WorkQueueHandle none;
    EXPECT_FALSE(none.isValid());
    none.push(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION));  // dropped before init: no report
    EXPECT_TRUE(recorder.reports().empty());
    stopAllWorkQueueThreads();
    EXPECT_EQ(recorder.count("not initialized"), 1u);

    std::vector<WorkQueueParams> params = queueParams({"a", "b", "a"});
    // A duplicate name is reported but does not stop the initialisation: all three queues exist,
    // and "a" leads to index 2 rather than 0.
    ASSERT_TRUE(initWorkQueueSystem(params));
    EXPECT_EQ(recorder.count("queue names must be unique (a)"), 1u);
    EXPECT_EQ(getWorkQueueIndexByName("a"), 2u);  // the later definition wins the name

    // The second call is refused and leaves the existing queues as they are.
    EXPECT_FALSE(initWorkQueueSystem(params));
    EXPECT_EQ(recorder.count("already initialized"), 1u);
    EXPECT_EQ(getWorkQueueCount(), 3u);

    EXPECT_FALSE(WorkQueueHandle(size_t{7}).isValid());
    EXPECT_EQ(recorder.count("index out of range"), 1u);
    // The invalid index quietly makes an invalid handle, so the count of range reports stays at 1.
    EXPECT_FALSE(WorkQueueHandle(INVALID_WORKQUEUE_INDEX).isValid());
    EXPECT_EQ(recorder.count("index out of range"), 1u);
    EXPECT_FALSE(WorkQueueHandle("missing").isValid());
    EXPECT_EQ(recorder.count("unable to locate queue with matching name (missing)"), 1u);

    EXPECT_EQ(getWorkQueue(INVALID_WORKQUEUE_INDEX), nullptr);
    EXPECT_EQ(recorder.count("use of uninitialized WorkQueueHandle handle"), 1u);
    // With three queues the valid indices are 0 to 2, so 3 is the first one out of range; it has a
    // message different from that of the invalid index.
    EXPECT_EQ(getWorkQueue(3), nullptr);
    EXPECT_EQ(recorder.count("illegal work queue handle (3)"), 1u);

    // A new thread has not been registered with a queue, which is what the report is about.
    std::thread([] { getCurrentThreadQueue(); }).join();
    EXPECT_EQ(recorder.count("Current thread is not registered to a work queue"), 1u);

    termWorkQueueSystem();
    // The first call ends the system; this one finds nothing to end and raises the count from 1,
    // made before initialisation, to 2.
    termWorkQueueSystem();
    EXPECT_EQ(recorder.count("not initialized"), 2u);
    EXPECT_FALSE(isWorkQueueSystemInitialized());
    EXPECT_FALSE(isWorkSubmissionEnabled());
}

TEST(WorkQueue, TwoStagePushHandsResultToTheCompletionQueue) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"work", "done"}));
    WorkQueueHandle work("work");
    WorkQueueHandle done("done");
    std::thread::id workThread;
    std::thread::id completionThread;
    std::unique_ptr<int> received;
    // The first callable runs on `work`; its result is moved into the second, which is queued on
    // `done`. A unique_ptr as the result shows that no copy is needed.
    work.push(
            [&] {
                workThread = std::this_thread::get_id();
                return std::make_unique<int>(42);
            },
            done,
            [&](std::unique_ptr<int>&& value) {
                completionThread = std::this_thread::get_id();
                received = std::move(value);
            },
            VEL_SOURCE_LOCATION);

    WorkItem item;
    // A separate thread runs the first stage so that the two recorded ids can differ; the join
    // makes its writes visible here.
    std::thread([&] {
        ASSERT_TRUE(work.tryPop(item));
        item.execute();
    }).join();
    // The completion is merely queued at this point and runs when `done` is served.
    EXPECT_FALSE(received);
    ASSERT_TRUE(done.tryPop(item));
    item.execute();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, 42);
    EXPECT_NE(workThread, completionThread);

    work.push([] { return 1; }, WorkQueueHandle(), [](int) {}, VEL_SOURCE_LOCATION);
    EXPECT_EQ(recorder.count("invalid target queue"), 1u);
    // With an invalid target the whole push is refused, so not even the first stage is queued.
    EXPECT_FALSE(work.tryPop(item));
}

TEST(WorkQueue, NestedExecutionIsReportedAndKeepsTheOuterFlag) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    auto nestedItem = [] {
        WorkItem inner(WrappedTask<void()>([] {}, SourceLocation{"", "inner", 7}), std::this_thread::get_id());
        return inner;
    };
    WorkItem outer(WrappedTask<void()>(
                           [&] {
                               nestedItem().execute();
                               // The second nested run is reported too, which shows that the first
                               // one did not clear the thread's working flag while the outer item
                               // was still running.
                               nestedItem().execute();
                           },
                           SourceLocation{"", "outer", 3}),
                   std::this_thread::get_id());
    outer.execute();
    EXPECT_EQ(recorder.count("work item execution may not be nested :inner:7"), 2u);
    EXPECT_EQ(recorder.reports().at(0).condition, "not tls_working");
    // Executing an item also releases its task.
    EXPECT_FALSE(outer.task);

    // Once the outer item has ended the flag is clear again, so the same item runs without a
    // report and the count stays at 2.
    nestedItem().execute();
    EXPECT_EQ(recorder.reports().size(), 2u);
}

TEST(WorkQueue, SystemCanBeInitialisedAgainAfterTermination) {
    AssertRecorder recorder;
    for (int round = 0; round < 2; ++round) {
        QueueSystem system(queueParams({"q"}));
        WorkQueueHandle q("q");
        std::atomic<int> ran{0};
        {
            // The workers live in a scope of their own and are joined before the queue system is
            // terminated at the end of the round.
            TestWorkers workers(q, 2);
            for (int i = 0; i < 100; ++i) {
                q.push(WrappedTask<void()>([&] { ++ran; }, VEL_SOURCE_LOCATION));
            }
            // The workers leave their loop on stop without emptying the queue, so all 100 tasks
            // must have run before the scope ends.
            while (ran.load() < 100) {
                std::this_thread::yield();
            }
        }
        EXPECT_EQ(ran.load(), 100);
    }
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(WorkQueue, TerminationDestroysQueuedTasksUnrun) {
    AssertRecorder recorder;
    std::thread::id destroyedOn;
    bool ran = false;
    {
        // No worker serves this queue, so the task stays in it until the scope ends and
        // termination destroys it on this thread.
        QueueSystem system(queueParams({"q"}));
        WorkQueueHandle("q").push(
                WrappedTask<void()>([probe = DestroyProbe(&destroyedOn), &ran] { ran = true; }, VEL_SOURCE_LOCATION));
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

TEST(WorkQueue, BacklogWarnsOncePerEpisode) {
    AssertRecorder recorder;
    RecordingServices services;
    // A clock moved by hand replaces real waiting. It is atomic because the queue may read it on
    // the worker's thread as well as on this one.
    std::atomic<int64_t> clockNs{1'000'000'000'000};
    auto params = queueParams({"busy"});
    // Must be set before the system is created, since the queue takes its clock from these
    // parameters.
    params[0].clock = [&] { return WorkQueue::Clock::time_point(std::chrono::nanoseconds(clockNs.load())); };
    QueueSystem system(params);
    WorkQueueHandle busy("busy");

    std::optional<TestWorkers> worker;
    // Declared after `worker`, so it is destroyed first. Its destructor lets the blocked task go,
    // even when a failed ASSERT leaves the test early; otherwise joining the worker would wait
    // without end.
    struct Release {
        std::promise<void> promise;
        ~Release() { promise.set_value(); }
    } release;
    std::shared_future<void> released = release.promise.get_future().share();
    std::promise<void> blockedPromise;
    busy.push(WrappedTask<void()>(
            [&, released] {
                blockedPromise.set_value();
                released.wait();
            },
            VEL_SOURCE_LOCATION));
    worker.emplace(busy, 1);
    // From here on the blocking task is off the queue and the only worker is busy, so the queue is
    // empty and keeps exactly what is pushed next.
    blockedPromise.get_future().wait();

    auto push = [&] { busy.push(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION)); };
    for (int i = 0; i < 19; ++i) {
        push();
    }
    // One second in nanoseconds: the 19 items queued so far become 1000 ms old.
    clockNs += 1'000'000'000;
    EXPECT_EQ(recorder.reports().size(), 0u);  // 19 old items are no backlog
    // The first of these pushes makes 20 items with the oldest a second old, which warns; the next
    // two, at 21 and 22, belong to the same episode and stay silent.
    push();
    push();
    push();

    auto warnings = [&] {
        std::vector<std::string> out;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == vel::LogSeverity::WARN) {
                out.push_back(line.message);
            }
        }
        return out;
    };
    ASSERT_EQ(warnings().size(), 1u);
    const std::string prefix = "WorkQueue [busy] backlog details: 20 items queued, oldest waiting ";
    ASSERT_EQ(warnings()[0].rfind(prefix, 0), 0u) << warnings()[0];
    const std::string ms = warnings()[0].substr(prefix.size());
    EXPECT_EQ(ms.substr(ms.size() - 2), "ms");
    // stol stops at the "m", so the unit does no harm.
    EXPECT_EQ(std::stol(ms), 1000);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].message, "WorkQueue backup detected in [busy]");
    EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Warning);
    EXPECT_EQ(recorder.reports()[0].condition, "kUnconditionalAssert");

    // Below 20 re-arms the warning; the oldest items are still over a second old.
    WorkItem item;
    // Three pops take the queue from 22 to 19 items, just under the limit.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(busy.tryPop(item));
    }
    EXPECT_EQ(warnings().size(), 1u);
    // Back at 20 items with an old one in front, so a new episode begins and a second warning
    // follows.
    push();
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_EQ(recorder.reports().size(), 2u);
}

struct ThrowCase {
    const char* name;
    std::function<void()> thrower;
    AssertLevel level;
    std::string message;
};

class EscapingExceptions : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(EscapingExceptions, AreReportedAndTheWorkerGoesOn) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    std::promise<void> nextRan;
    // The directory is part of the location, but the expected messages show the bare file name.
    q.push(WrappedTask<void()>(GetParam().thrower, SourceLocation{"dir/Tasks.cpp", "throwingTask", 12}));
    q.push(WrappedTask<void()>([&] { nextRan.set_value(); }, VEL_SOURCE_LOCATION));
    // One worker serves the queue in order, so when the second task runs, the first has already
    // been reported and the worker has survived it.
    TestWorkers worker(q, 1);
    nextRan.get_future().wait();
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, GetParam().level);
    EXPECT_EQ(recorder.reports()[0].message, GetParam().message);
    EXPECT_EQ(recorder.reports()[0].condition, "kUnconditionalAssert");
}

// std::system_error builds its what() from the given text and the code's message, so that message
// appears twice in the expected report. It is taken from the error code, as its wording depends on
// the platform. The names become the suffixes of the generated tests.
INSTANTIATE_TEST_SUITE_P(
        Kinds, EscapingExceptions,
        ::testing::Values(
                ThrowCase{"BadAlloc", [] { throw std::bad_alloc(); }, AssertLevel::Warning,
                          "Bad Alloc in [Tasks.cpp:throwingTask:12]"},
                ThrowCase{
                        "SystemError",
                        [] { throw std::system_error(std::make_error_code(std::errc::permission_denied), "opening"); },
                        AssertLevel::Fatal,
                        "UncaughtSystemError [13:" + std::make_error_code(std::errc::permission_denied).message() +
                                "]:opening: " + std::make_error_code(std::errc::permission_denied).message() +
                                " in Tasks.cpp:throwingTask:12"},
                ThrowCase{"RuntimeError", [] { throw std::runtime_error("boom"); }, AssertLevel::Fatal,
                          "UncaughtException boom: in Tasks.cpp:throwingTask:12"}),
        [](const auto& info) { return std::string(info.param.name); });

TEST(EscapingExceptionsDeathTest, OtherExceptionsEndTheProcess) {
    // The threadsafe style runs the test binary anew for the child instead of going on from a
    // plain fork, which matters when the process has had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WrappedTask<void()> task([] { throw 42; }, VEL_SOURCE_LOCATION);
    // An int matches none of the reporter's catch clauses, so it leaves a noexcept function and
    // std::terminate is called.
    EXPECT_DEATH(task(), "terminate called after throwing an instance of 'int'");
}

}  // namespace
