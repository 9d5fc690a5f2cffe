/*
 * Tests the strand, which runs tasks one at a time on a shared queue, together with the executors,
 * guard, LockedValue and UniqueFunction. Some strand tests use real worker threads to look for
 * overlap and to time stop; the others have no workers and pop and execute the queue's items on
 * the test thread, which makes the order exact. In both kinds the strand posts a drain task to the
 * queue, and that drain runs the tasks waiting in the strand. Recorded assert reports show what
 * was, or was not, complained about.
 */
#include "TestWorkers.h"

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/Guard.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/concurrency/Strand.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace vel::foundation;
using namespace std::chrono_literals;
using vel::foundation::testing::AssertRecorder;

TEST(Strand, TasksFromFourPostersNeverOverlapAndKeepEachPostersOrder) {
    AssertRecorder recorder;
    // Declaration order matters here: locals are destroyed in reverse, so the strand goes first,
    // then the workers are joined, while the queue system they need still exists.
    QueueSystem system(queueParams({"pool"}));
    WorkQueueHandle pool("pool");
    TestWorkers workers(pool, 3);
    Strand strand(pool);

    constexpr int kPosters = 4;
    constexpr int kTasks = 500;
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> done{0};
    std::array<int, kPosters> lastSeen{};  // touched only by strand tasks
    std::atomic<int> outOfOrder{0};
    // Starts at -1 so that a poster's first task, i = 0, finds the expected i - 1.
    lastSeen.fill(-1);

    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                strand.post(WrappedTask<void()>(
                        [&, p, i] {
                            // A task adds one on entry and takes it off on exit, so a non-zero old
                            // value means another task is inside at the same moment.
                            if (inFlight.fetch_add(1) != 0) {
                                ++overlaps;
                            }
                            if (lastSeen[p] != i - 1) {
                                ++outOfOrder;
                            }
                            lastSeen[p] = i;
                            inFlight.fetch_sub(1);
                            ++done;
                        },
                        VEL_SOURCE_LOCATION));
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    // Joining the posters shows that everything was posted, not that it ran. The tasks refer to
    // locals of this test, so all 2000 must finish before the counters are read.
    while (done.load() < kPosters * kTasks) {
        std::this_thread::yield();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
    strand.stop();
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(Strand, TasksRunInOrderInsideOneWorkItem) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    Strand strand(q);
    std::vector<int> order;
    strand.post(WrappedTask<void()>(
            [&] {
                order.push_back(1);
                // Posted while the drain runs, when 2 and 3 already wait, so 4 goes to the end of
                // the order.
                strand.post(WrappedTask<void()>([&] { order.push_back(4); }, VEL_SOURCE_LOCATION));
            },
            VEL_SOURCE_LOCATION));
    strand.post(WrappedTask<void()>([&] { order.push_back(2); }, VEL_SOURCE_LOCATION));
    strand.post(WrappedTask<void()>([&] { order.push_back(3); }, VEL_SOURCE_LOCATION));

    WorkItem item;
    ASSERT_TRUE(q.tryPop(item));
    EXPECT_FALSE(q.tryPop(item));  // one drain task for all posts
    item.execute();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(q.tryPop(item));  // the self-post joined the same drain
}

TEST(Strand, StopWaitsForTheRunningTaskAndLaterPostsNeverRun) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"pool"}));
    WorkQueueHandle pool("pool");
    TestWorkers workers(pool, 3);
    Strand strand(pool);

    std::promise<void> started;
    std::promise<void> release;
    // The task waits on its own copy of this future, which holds it inside the strand until the
    // test calls set_value.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> taskReturned{false};
    std::atomic<bool> pendingRan{false};
    strand.post(WrappedTask<void()>(
            [&, released] {
                started.set_value();
                released.wait();
                // Widens the gap between release and return, so that a stop which came back too
                // early would read taskReturned as false.
                std::this_thread::sleep_for(5ms);
                taskReturned = true;
            },
            VEL_SOURCE_LOCATION));
    // Waits behind the blocked task, so it is still pending when stop begins and must be dropped.
    strand.post(WrappedTask<void()>([&] { pendingRan = true; }, VEL_SOURCE_LOCATION));
    started.get_future().wait();

    // stop blocks until the running task returns, so it needs a thread of its own; the flag is
    // read there directly after stop comes back.
    auto stopped = std::async(std::launch::async, [&] {
        strand.stop();
        return taskReturned.load();
    });
    // Release the task only once stop has begun: a probe that is dropped at
    // once says so. Probes queued before that are dropped by stop itself.
    std::atomic<int> probesRan{0};
    for (;;) {
        auto token = std::make_shared<int>(0);
        strand.post(WrappedTask<void()>([&probesRan, token] { ++probesRan; }, VEL_SOURCE_LOCATION));
        // A queued probe holds a second reference, so the count is 2 and the loop tries again. A
        // count of 1 means the probe was destroyed; it cannot have run, because the first task
        // still occupies the strand.
        if (token.use_count() == 1) break;
        std::this_thread::sleep_for(1ms);
    }
    // stop has begun by now, so not being ready after 20 ms shows that it is waiting for the
    // blocked task.
    EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(stopped.get());  // stop returned only after the task returned

    std::atomic<bool> lateRan{false};
    strand.post(WrappedTask<void()>([&] { lateRan = true; }, VEL_SOURCE_LOCATION));
    // A marker through the same queue: anything the strand would run is done by then.
    std::promise<void> marker;
    // Pushed to the pool directly, since the stopped strand would drop it.
    pool.push(WrappedTask<void()>([&] { marker.set_value(); }, VEL_SOURCE_LOCATION));
    marker.get_future().wait();
    // Joins the workers so that no task is still in flight when the flags are read.
    workers.stop();
    EXPECT_FALSE(pendingRan.load());
    EXPECT_FALSE(lateRan.load());
    EXPECT_EQ(probesRan.load(), 0);
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(Strand, StopFromInsideItsOwnTaskReturnsAtOnce) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    Strand strand(q);
    bool after = false;
    bool second = false;
    strand.post(WrappedTask<void()>(
            [&] {
                // Waiting for the running task here would mean waiting for itself, so stop returns
                // at once and still drops the second task.
                strand.stop();
                after = true;
            },
            VEL_SOURCE_LOCATION));
    strand.post(WrappedTask<void()>([&] { second = true; }, VEL_SOURCE_LOCATION));
    WorkItem item;
    ASSERT_TRUE(q.tryPop(item));
    item.execute();
    EXPECT_TRUE(after);
    EXPECT_FALSE(second);
}

TEST(Strand, StopBeforeTheDrainStartsAndStateOutlivingTheStrand) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    bool ran = false;
    {
        Strand strand(q);
        strand.post(WrappedTask<void()>([&] { ran = true; }, VEL_SOURCE_LOCATION));
        strand.stop();  // the drain is queued, not started: no wait
    }
    WorkItem item;
    ASSERT_TRUE(q.tryPop(item));
    item.execute();  // the state is gone: the drain does nothing
    EXPECT_FALSE(ran);

    Strand strand(q);
    concurrency::Executor executor = concurrency::StrandExecutor(strand);
    // `ran` is still false from the first half, so only this task can set it.
    executor([&] { ran = true; });
    ASSERT_TRUE(q.tryPop(item));
    item.execute();
    EXPECT_TRUE(ran);
}

TEST(Strand, ThrowingTaskIsReportedAndTheNextOneRuns) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    Strand strand(q);
    bool next = false;
    // The empty file name gives the location text ":task:5" that the report below ends with.
    strand.post(WrappedTask<void()>([] { throw std::runtime_error("bad"); }, SourceLocation{"", "task", 5}));
    strand.post(WrappedTask<void()>([&] { next = true; }, VEL_SOURCE_LOCATION));
    WorkItem item;
    ASSERT_TRUE(q.tryPop(item));
    item.execute();
    // The exception is caught around the single task, not around the drain, so the drain goes on
    // to the next one.
    EXPECT_TRUE(next);
    EXPECT_EQ(recorder.count("UncaughtException bad: in :task:5"), 1u);
}

TEST(Executors, WorkQueueAndDirectDispatch) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"q"}));
    WorkQueueHandle q("q");
    concurrency::Executor direct = concurrency::DirectDispatchExecutor();
    concurrency::Executor queued = concurrency::WorkQueueExecutor(q);

    // The direct executor calls on this thread without a guard, so the exception reaches the
    // caller.
    EXPECT_THROW(direct([] { throw std::runtime_error("to caller"); }), std::runtime_error);

    // The queued call returns normally; the exception appears as a report when the item is
    // executed.
    queued([] { throw std::runtime_error("reported"); });
    WorkItem item;
    ASSERT_TRUE(q.tryPop(item));
    item.execute();
    ASSERT_EQ(recorder.reports().size(), 1u);
    // rfind with position 0 is a prefix test; the line number that follows the prefix is left
    // unchecked.
    EXPECT_EQ(recorder.reports()[0].message.rfind("UncaughtException reported: in :operator():", 0), 0u)
            << recorder.reports()[0].message;

    disableWorkSubmission();
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    bool ran = false;
    // The only strong reference moves into the callable, so `watch` expires exactly when the
    // refused callable is destroyed.
    queued([&ran, owned = std::move(owned)] { ran = true; });
    EXPECT_TRUE(watch.expired());  // destroyed during the call, on this thread
    EXPECT_FALSE(ran);
}

struct Counter {
    void bump(int by) { value += by; }
    int value = 0;
};

void bumpOne(Counter& c) { c.value += 1; }

TEST(Guard, CallsOnlyWhileTheObjectLives) {
    auto counter = std::make_shared<Counter>();
    // A member function is called on the object with the given arguments, a free function gets the
    // object by reference: 5 + 1 = 6.
    auto member = guard(std::weak_ptr<Counter>(counter), &Counter::bump);
    auto plain = guard(std::weak_ptr<Counter>(counter), &bumpOne);
    member(5);
    plain();
    EXPECT_EQ(counter->value, 6);
    std::weak_ptr<Counter> watch = counter;
    counter.reset();
    // Expiry shows that neither guarded callable keeps the object alive; the two calls after it
    // must do nothing.
    EXPECT_TRUE(watch.expired());
    member(5);
    plain();
}

TEST(LockedValue, AccessAndMovedAccessor) {
    AssertRecorder recorder;
    LockedValue<std::vector<int>> value;
    {
        // The inner scope releases the lock, held by `moved` after the move, before the value is
        // locked again below.
        auto access = value.lock();
        access->push_back(3);
        auto moved = std::move(access);
        EXPECT_EQ(moved->size(), 1u);
        try {
            (void)access->size();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Attempting to access a moved LockedValue");
        }
    }
    EXPECT_EQ(recorder.count("you must not access a moved LockedValue"), 1u);
    EXPECT_EQ((*value.lock())[0], 3);

    LockedValue<int, std::shared_mutex> shared(4);
    auto reader1 = shared.lockShared();
    // Taken while reader1 still holds its lock, which works only because both locks are shared.
    auto reader2 = shared.lockShared();
    EXPECT_EQ(*reader1 + *reader2, 8);
}

TEST(UniqueFunction, MoveOnlyInlineAndHeapCallables) {
    auto owned = std::make_unique<int>(5);
    UniqueFunction<int()> small = [p = std::move(owned)] { return *p; };
    // 64 ints captured by value make this callable far larger than the one-pointer callable above,
    // so both storage forms are moved and called.
    std::array<int, 64> big{};
    big[63] = 9;
    UniqueFunction<int(int)> large = [big](int i) { return big[63] + i; };
    UniqueFunction<int()> moved = std::move(small);
    EXPECT_FALSE(small);
    EXPECT_EQ(moved(), 5);
    UniqueFunction<int(int)> movedLarge;
    movedLarge = std::move(large);
    EXPECT_EQ(movedLarge(1), 10);
    // A moved-from function is empty, and calling an empty one throws rather than reaching freed
    // state.
    EXPECT_THROW(small(), std::bad_function_call);
    int (*none)() = nullptr;
    // A null function pointer must give an empty function, not one that looks callable.
    EXPECT_FALSE(UniqueFunction<int()>(none));
}

}  // namespace
