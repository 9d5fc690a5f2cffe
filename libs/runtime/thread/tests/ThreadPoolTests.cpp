/*
 * Drives ThreadPool through queuing, growth, idle exit, pausing, shutdown and failed allocations.
 * Jobs are plain functions with a context pointer: they count, post a semaphore, or block in a
 * Gate, which lets a test fix how many workers are busy before it queues more. Counters are
 * compared after a completion wait or a shutdown has made their value final. Contexts are often
 * locals declared after the pool and so destroyed before it; a test has to see its jobs finished
 * or discarded before it returns.
 */
#include <quarn/test/TestAllocator.h>
#include <quarn/thread/Semaphore.h>
#include <quarn/thread/ThreadPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "ThreadTestHelpers.h"

using namespace Quarn::Thread;
using namespace QuarnThreadTest;

namespace {

// Waits take an absolute time, not a duration, so this is called right before the wait it limits.
ThreadTime After(int64_t milliseconds) { return GetThreadTime() + ThreadTime(0, milliseconds * 1000000); }

intptr_t Increment(void* context) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return 0;
}

intptr_t PostSemaphore(void* context) {
    static_cast<Semaphore*>(context)->Post(1);
    return 0;
}

// A job that reports it started and then waits until released.
struct Gate {
    // Posted from inside the job: once a test has waited for it, a worker is known to be occupied
    // and the job is no longer in the queue.
    Semaphore started{0};
    // A post made before the job gets here is kept by the count, so a gate may be released before
    // its job has started.
    Semaphore release{0};
    static intptr_t Run(void* context) {
        auto* gate = static_cast<Gate*>(context);
        gate->started.Post(1);
        gate->release.Wait(kTimeoutNone);
        return 0;
    }
};

// Waits until the condition holds or 10 s have passed.
template <typename F>
bool Eventually(F condition) {
    const ThreadTime deadline = After(10000);
    while (!condition()) {
        // Giving up lets the test fail with a message where it would otherwise hang.
        if (GetThreadTime() > deadline) return false;
        ThreadSleep(ThreadTime(0, 1000000));
    }
    return true;
}

// By default no worker exists until a job needs one, and the idle time of 60 s keeps workers from
// ending while a test counts them.
ThreadPoolParameters Parameters(unsigned max, unsigned initial = 0, ThreadTime idle = ThreadTime(60, 0)) {
    ThreadPoolParameters p;
    p.mnMaxCount = max;
    p.mnInitialCount = initial;
    p.mnIdleTimeout = idle;
    return p;
}

}  // namespace

TEST(ThreadPool, JobIdsCountUpAndJobsRun) {
    ThreadPool pool;
    std::atomic<int> runs{0};
    EXPECT_EQ(pool.Begin(Increment, &runs), 1);
    EXPECT_EQ(pool.Begin(Increment, &runs), 2);
    // Any value but null will do, as it is never dereferenced: the check below shows that Begin
    // overwrites it with null.
    Thread* thread = reinterpret_cast<Thread*>(1);
    EXPECT_EQ(pool.Begin(Increment, &runs, &thread), 3);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(pool.WaitForJobCompletion(-1, ThreadPool::kJobWaitAll, kTimeoutNone), 0);
    EXPECT_EQ(runs.load(), 3);

    struct Counter : IRunnable {
        std::atomic<int> runs{0};
        intptr_t Run(void* context) override {
            EXPECT_EQ(context, this);
            runs.fetch_add(1);
            return 0;
        }
    } counter;
    int id = pool.Begin(&counter, &counter);
    EXPECT_EQ(id, 4);
    EXPECT_EQ(pool.WaitForJobCompletion(id, ThreadPool::kJobWaitAll, After(10000)), 0);
    EXPECT_EQ(counter.runs.load(), 1);
    EXPECT_TRUE(pool.Shutdown(ThreadPool::kJobWaitAll, kTimeoutNone));
    EXPECT_EQ(pool.Begin(Increment, &runs), -1);  // refused after shutdown
    EXPECT_EQ(pool.QueueJob(ThreadPool::Job()), -1);
    // A second shutdown finds nothing left to do and still reports success.
    EXPECT_TRUE(pool.Shutdown(ThreadPool::kJobWaitAll, kTimeoutNone));
}

// 10,000 jobs on at most 4 workers: each runs once, never more than 4 workers
// exist, the wait for all returns, and the workers end after the idle time-out.
TEST(ThreadPool, TenThousandJobsOnFourWorkers) {
    InstallCountingWrappers();
    // The wrappers' count is not tied to one pool. Workers left over from earlier tests have to be
    // gone before the maximum is reset, or they would add to it.
    ASSERT_TRUE(Eventually([] { return LiveWrappedThreads() == 0; }));
    ResetMostWrappedThreads();
    constexpr int kJobs = 10000;
    // An idle time of 100 ms is short enough for the end of this test to see the workers leave.
    ThreadPoolParameters params = Parameters(4, 0, ThreadTime(0, 100000000));
    ThreadPool pool(&params);
    // One counter for each job, so that a job run twice cannot make up for one that was lost, as
    // it could in a single sum.
    std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[kJobs]);
    for (int i = 0; i < kJobs; ++i) runs[i].store(0);
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_EQ(pool.Begin(Increment, &runs[i]), i + 1);
        if (i % 500 == 0) {
            EXPECT_LE(pool.GetThreadCount(), 4);
        }
    }
    EXPECT_EQ(pool.WaitForJobCompletion(-1, ThreadPool::kJobWaitAll, kTimeoutNone), 0);
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    // The samples in the loop could miss a fifth worker that lived briefly; the recorded maximum
    // cannot.
    EXPECT_LE(MostWrappedThreads(), 4);
    EXPECT_GE(MostWrappedThreads(), 1);

    EXPECT_TRUE(Eventually([&] { return pool.GetThreadCount() == 0; }));
    EXPECT_TRUE(Eventually([] { return LiveWrappedThreads() == 0; }));
    EXPECT_EQ(pool.GetThreadInfo(0), nullptr);
}

// A job queued just as an idle worker's time-out expires still runs.
TEST(ThreadPool, JobQueuedAtTheIdleTimeoutRuns) {
    constexpr int kRounds = 1000;
    const ThreadTime idle(0, 2000000);
    ThreadPoolParameters params = Parameters(1, 0, idle);
    ThreadPool pool(&params);
    Semaphore done(0);
    // The pause at the end of each round moves around the 2 ms idle time in steps of 0.05 ms, from
    // 1.8 ms to 2.2 ms: a remainder of 0 gives 2 - 0.2 = 1.8 ms, and a remainder of 4 exactly 2
    // ms.
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_GT(pool.Begin(PostSemaphore, &done), 0);
        // With at most one worker, a job that the leaving worker overlooked would have nobody to
        // run it, and this wait would time out.
        ASSERT_EQ(done.Wait(After(5000)), 0) << "round " << round << ": the job was left queued";
        // Queue the next job around the moment the worker's idle wait ends.
        ThreadSleep(idle + ThreadTime(0, (round % 9) * 50000) - ThreadTime(0, 200000));
    }
    EXPECT_TRUE(pool.Shutdown(ThreadPool::kJobWaitAll, After(10000)));
}

TEST(ThreadPool, ShutdownWithoutWaitingRunsNoQueuedJob) {
    // No worker at all: jobs stay queued until they are discarded.
    {
        ThreadPoolParameters params = Parameters(0);
        ThreadPool pool(&params);
        std::atomic<int> runs{0};
        for (int i = 0; i < 5; ++i) EXPECT_GT(pool.Begin(Increment, &runs), 0);
        EXPECT_EQ(pool.GetThreadCount(), 0);
        // Queued jobs count as unfinished for kJobWaitAll, so with no worker this can only time
        // out.
        EXPECT_EQ(pool.WaitForJobCompletion(-1, ThreadPool::kJobWaitAll, After(30)), kResultTimeout);
        EXPECT_TRUE(pool.Shutdown(ThreadPool::kJobWaitNone, kTimeoutNone));
        EXPECT_EQ(runs.load(), 0);
    }
    // One busy worker with jobs queued behind it.
    {
        ThreadPoolParameters params = Parameters(1);
        ThreadPool pool(&params);
        Gate gate;
        ASSERT_GT(pool.Begin(Gate::Run, &gate), 0);
        // The job must have left the queue before the shutdown starts; still queued, it would be
        // discarded with the others.
        gate.started.Wait(kTimeoutNone);
        std::atomic<int> runs{0};
        int last = 0;
        // Keeps the id of the job queued last, which is used below to see when the queue has been
        // emptied.
        for (int i = 0; i < 10; ++i) last = pool.Begin(Increment, &runs);
        bool result = false;
        // Shutdown waits for the running job, and that job waits for this thread to open the gate.
        // Calling it from here would block for good.
        Thread shutdown;
        struct Context {
            ThreadPool* pool;
            bool* result;
        } context{&pool, &result};
        ASSERT_NE(shutdown.Begin(
                          [](void* p) -> intptr_t {
                              auto* c = static_cast<Context*>(p);
                              *c->result = c->pool->Shutdown(ThreadPool::kJobWaitNone, kTimeoutNone);
                              return 0;
                          },
                          &context),
                  kThreadIdInvalid);
        // Once the queued jobs are discarded, the running one may end.
        ASSERT_TRUE(Eventually(
                [&] { return pool.WaitForJobCompletion(last, ThreadPool::kJobWaitNone, kTimeoutImmediate) == 0; }));
        // Opened earlier, the gate would free the worker to take one of the queued jobs, and the
        // count of 0 below would no longer hold.
        gate.release.Post(1);
        EXPECT_EQ(shutdown.WaitForEnd(kTimeoutNone), Thread::kStatusEnded);
        EXPECT_TRUE(result);
        EXPECT_EQ(runs.load(), 0);
        EXPECT_EQ(pool.GetThreadCount(), 0);
    }
}

// Shutting down while workers are still starting frees every worker once
// (the sanitizers see a worker used after it was freed, or never freed).
TEST(ThreadPool, ShutdownWhileWorkersStart) {
    for (int round = 0; round < 200; ++round) {
        ThreadPoolParameters params = Parameters(4, 2);
        auto pool = std::make_unique<ThreadPool>(&params);
        std::atomic<int> runs{0};
        pool->Begin(Increment, &runs);
        // Odd rounds discard what is still queued, so the job may or may not have run; only the
        // even rounds, which wait for all jobs, can expect a count of 1.
        EXPECT_TRUE(pool->Shutdown(round % 2 ? ThreadPool::kJobWaitNone : ThreadPool::kJobWaitAll, kTimeoutNone));
        EXPECT_EQ(pool->GetThreadCount(), 0);
        if (round % 2 == 0) {
            EXPECT_EQ(runs.load(), 1);
        }
        // The pool goes before the counter its job points to; left to the end of the scope, the
        // counter would be destroyed first.
        pool.reset();
    }
}

// Workers whose thread cannot start are not kept: the pool does not count
// them as able to run jobs.
TEST(ThreadPool, WorkerThatFailsToStartIsRemoved) {
    ThreadPoolParameters params = Parameters(4, 2);
    params.mDefaultThreadParameters.mnStackSize = size_t(1) << 46;  // no such stack can be mapped
    ThreadPool pool(&params);
    EXPECT_EQ(pool.GetThreadCount(), 0);
    std::atomic<int> runs{0};
    // The job is accepted and stays queued, although the worker that should run it cannot start
    // either.
    EXPECT_GT(pool.Begin(Increment, &runs), 0);
    EXPECT_EQ(pool.GetThreadCount(), 0);
    EXPECT_EQ(pool.GetThreadInfo(0), nullptr);
    // kJobWaitNone is needed here: with no worker to run the queued job, waiting for all jobs
    // without a deadline would never end.
    EXPECT_TRUE(pool.Shutdown(ThreadPool::kJobWaitNone, kTimeoutNone));
    EXPECT_EQ(runs.load(), 0);
    // Initialisable again once no worker is left.
    ThreadPoolParameters good = Parameters(2);
    EXPECT_TRUE(pool.Init(&good));
    EXPECT_GT(pool.Begin(Increment, &runs), 0);
    EXPECT_TRUE(pool.Shutdown(ThreadPool::kJobWaitAll, After(10000)));
    // Only the new job has run. The one discarded by the first shutdown does not come back with
    // Init, or the count would be 2.
    EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadPool, InitialWorkersAndGrowthOnDemand) {
    ThreadPoolParameters params = Parameters(4, 2);
    ThreadPool pool(&params);
    EXPECT_FALSE(pool.Init(&params));  // already initialised
    EXPECT_EQ(pool.GetThreadCount(), 2);
    Gate a, b, c;
    pool.Begin(Gate::Run, &a);
    // Without this wait the first worker might still look idle, and the thread counts below would
    // depend on timing.
    a.started.Wait(kTimeoutNone);
    pool.Begin(Gate::Run, &b);  // one worker is idle: no new one
    b.started.Wait(kTimeoutNone);
    EXPECT_EQ(pool.GetThreadCount(), 2);
    pool.Begin(Gate::Run, &c);  // both busy: a third worker starts
    // Read directly after Begin, so the new worker has to be counted before Begin returns, not
    // once its thread runs.
    EXPECT_EQ(pool.GetThreadCount(), 3);
    EXPECT_EQ(c.started.Wait(After(10000)), 0);
    ASSERT_NE(pool.GetThreadInfo(2), nullptr);
    EXPECT_EQ(pool.GetThreadInfo(3), nullptr);
    // All three jobs stand at closed gates, so the wait for the current jobs has to time out.
    EXPECT_EQ(pool.WaitForJobCompletion(-1, ThreadPool::kJobWaitCurrent, After(20)), kResultTimeout);
    a.release.Post(1);
    b.release.Post(1);
    c.release.Post(1);
    EXPECT_EQ(pool.WaitForJobCompletion(-1, ThreadPool::kJobWaitCurrent, After(10000)), 0);
}

TEST(ThreadPool, MaximumIsCappedAtSixteen) {
    ThreadPoolParameters params = Parameters(20);
    ThreadPool pool(&params);
    constexpr int kJobs = 24;
    std::vector<Gate> gates(kJobs);
    // No gate is open yet, so no worker can come free: 16 jobs occupy the workers and the other 8
    // stay queued.
    for (Gate& g : gates) pool.Begin(Gate::Run, &g);
    EXPECT_EQ(pool.GetThreadCount(), 16);
    for (int i = 0; i < kJobs; ++i) gates[i].release.Post(1);
    EXPECT_EQ(pool.WaitForJobCompletion(-1, ThreadPool::kJobWaitAll, After(10000)), 0);
    EXPECT_LE(pool.GetThreadCount(), 16);
}

// Waiting for one job ignores the wait kind and times out while it is queued.
TEST(ThreadPool, WaitForOneQueuedJob) {
    ThreadPoolParameters params = Parameters(1);
    ThreadPool pool(&params);
    Gate gate;
    int running = pool.Begin(Gate::Run, &gate);
    gate.started.Wait(kTimeoutNone);
    std::atomic<int> runs{0};
    int queued = pool.Begin(Increment, &runs);
    const ThreadTime deadline = After(30);
    // kJobWaitNone would return at once for the pool as a whole, as checked below; with a job id
    // it still waits until the deadline.
    EXPECT_EQ(pool.WaitForJobCompletion(queued, ThreadPool::kJobWaitNone, deadline), kResultTimeout);
    EXPECT_GE(GetThreadTime(), deadline);
    EXPECT_EQ(pool.WaitForJobCompletion(running, ThreadPool::kJobWaitNone, kTimeoutImmediate), kResultTimeout);
    EXPECT_EQ(pool.WaitForJobCompletion(-1, ThreadPool::kJobWaitNone, kTimeoutImmediate), 0);
    gate.release.Post(1);
    EXPECT_EQ(pool.WaitForJobCompletion(queued, ThreadPool::kJobWaitNone, After(10000)), 0);
    EXPECT_EQ(runs.load(), 1);
    // An id that is neither queued nor running counts as completed, so an unknown one gives 0 as
    // well.
    EXPECT_EQ(pool.WaitForJobCompletion(12345, ThreadPool::kJobWaitAll, kTimeoutImmediate), 0);
}

TEST(ThreadPool, PauseHoldsWakingUntilItEnds) {
    ThreadPoolParameters params = Parameters(1);
    ThreadPool pool(&params);
    std::atomic<int> runs{0};
    int first = pool.Begin(Increment, &runs);
    // The pause acts on the waking of an idle worker, so one has to exist first.
    ASSERT_EQ(pool.WaitForJobCompletion(first, ThreadPool::kJobWaitAll, After(10000)), 0);  // the worker idles now
    pool.Pause(true);
    pool.Begin(Increment, &runs);
    ThreadSleep(ThreadTime(0, 30000000));
    EXPECT_EQ(runs.load(), 1);
    pool.Pause(false);
    EXPECT_EQ(pool.WaitForJobCompletion(-1, ThreadPool::kJobWaitAll, After(10000)), 0);
    EXPECT_EQ(runs.load(), 2);
}

TEST(ThreadPool, ProcessorsAreAssignedRoundRobinOverTheMask) {
    if (GetProcessorCount() < 3) GTEST_SKIP() << "needs three processors";
    // With no workers, nothing but the calls below takes a turn in the rotation.
    ThreadPoolParameters params = Parameters(0);
    // Bits 0 and 2 are set, so the rotation passes over processor 1 and runs 0, 2, 0, 2.
    params.mnProcessorMask = 0b101;
    ThreadPool pool(&params);
    int seen[4];
    for (int& s : seen) {
        ThreadParameters p;
        pool.SetupThreadParameters(p);
        s = p.mnProcessor;
    }
    EXPECT_EQ(seen[0], 0);
    EXPECT_EQ(seen[1], 2);
    EXPECT_EQ(seen[2], 0);
    EXPECT_EQ(seen[3], 2);
    ThreadParameters fixed;
    // A processor the caller has chosen is kept, even one outside the pool's mask.
    fixed.mnProcessor = 1;
    pool.SetupThreadParameters(fixed);
    EXPECT_EQ(fixed.mnProcessor, 1);
    EXPECT_TRUE(pool.Shutdown(ThreadPool::kJobWaitNone, kTimeoutNone));
}

TEST(ThreadPool, AllocatesWithItsTags) {
    Quarn::Test::TestAllocator allocator;
    // Set before the pool is created and taken away only after it is destroyed, so that each block
    // returns to the allocator it came from.
    SetAllocator(&allocator);
    ThreadPool* pool = ThreadPoolFactory::CreateThreadPool();
    ASSERT_NE(pool, nullptr);
    std::atomic<int> runs{0};
    pool->Begin(Increment, &runs);
    EXPECT_EQ(pool->WaitForJobCompletion(-1, ThreadPool::kJobWaitAll, After(10000)), 0);
    ThreadPoolFactory::DestroyThreadPool(pool);
    ThreadPoolFactory::DestroyThreadPool(nullptr);
    SetAllocator(nullptr);
    EXPECT_EQ(runs.load(), 1);
    // One job needs one worker, hence a single record and a single thread beside the pool itself.
    EXPECT_EQ(allocator.AllocationsTagged("QuarnThread/ThreadPool"), 1);
    EXPECT_EQ(allocator.AllocationsTagged("QuarnThread/Pool/ThreadInfo"), 1);
    EXPECT_EQ(allocator.AllocationsTagged("QuarnThread/Pool/Thread"), 1);
    EXPECT_GE(allocator.AllocationsTagged(""), 5);  // list sentinels and nodes
    EXPECT_EQ(allocator.Outstanding(), 0);

    // The caller provides the storage, suitably aligned, so the pool placed in it is ended with
    // DestructThreadPool, which must not free the memory as DestroyThreadPool does.
    alignas(ThreadPool) unsigned char memory[sizeof(ThreadPool)];
    EXPECT_EQ(ThreadPoolFactory::GetThreadPoolSize(), sizeof(ThreadPool));
    ThreadPool* placed = ThreadPoolFactory::ConstructThreadPool(memory);
    placed->Begin(Increment, &runs);
    ThreadPoolFactory::DestructThreadPool(placed);  // waits for all jobs
    EXPECT_EQ(runs.load(), 2);
}

// An allocator without memory: the job is refused, not lost silently, and the
// pool goes on working.
TEST(ThreadPool, RefusesAJobWhenTheAllocatorHasNoMemory) {
    Quarn::Test::TestAllocator allocator;
    SetAllocator(&allocator);
    {
        // Without workers no other thread allocates, so the forced failure is sure to hit the call
        // that follows it.
        ThreadPoolParameters params = Parameters(0);
        ThreadPool pool(&params);
        std::atomic<int> runs{0};
        allocator.FailNext(1);
        EXPECT_EQ(pool.Begin(Increment, &runs), -1);
        // Only one allocation was set to fail, so the same call succeeds now.
        EXPECT_GT(pool.Begin(Increment, &runs), 0);
        allocator.FailNext(1);
        EXPECT_EQ(MutexFactory::CreateMutex(), nullptr);
        EXPECT_TRUE(pool.Shutdown(ThreadPool::kJobWaitNone, kTimeoutNone));
    }
    // The inner scope has already destroyed the pool, so its memory went back to this allocator
    // before it is removed.
    SetAllocator(nullptr);
    EXPECT_EQ(allocator.Outstanding(), 0);
}
