/*
 * Exercises Thread objects from start to join: results, names, priorities, affinity, lookups by
 * id, wrappers, record sharing, allocation and concurrent waits. Small thread bodies report
 * through the context pointer or their return value, and a test reads the reports after WaitForEnd
 * or a semaphore has ordered the two threads. Semaphores also hold a body in place while the test
 * looks at a running thread. Checks that need another user or a narrower processor set run in a
 * new process through RunChild. The allocator is process-wide and is set back by the tests that
 * replace it, while the global wrappers stay installed for later tests.
 */
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>
#include <quarn/thread/Semaphore.h>
#include <quarn/thread/Thread.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestHelpers.h"

using namespace Quarn::Thread;
using namespace QuarnThreadTest;

namespace {

// Deadlines are absolute points in time: 30 milliseconds become 30000000 nanoseconds, added to the
// current time.
ThreadTime After(int64_t milliseconds) { return GetThreadTime() + ThreadTime(0, milliseconds * 1000000); }

// The context carries a small integer in the pointer itself, so nothing has to outlive the thread.
intptr_t ReturnContext(void* context) { return reinterpret_cast<intptr_t>(context); }

// Blocks until the semaphore in the context is posted, then returns 42.
intptr_t WaitThen42(void* context) {
    static_cast<Semaphore*>(context)->Wait(kTimeoutNone);
    return 42;
}

// Filled in by the observed thread. The tests expect neither a priority nor a policy of -1, so a
// body that did not run cannot pass by its defaults.
struct Observed {
    std::string name;
    std::string comm;
    SysThreadId sysId = 0;
    SysThreadId kernelTid = 0;
    int priority = -1;
    int policy = -1;
};

// Has to run on the thread under test, since these calls report on their caller;
// sched_getscheduler(0) means the calling thread. The fixed result 7 shows that the body reached
// its end.
intptr_t Observe(void* context) {
    auto* o = static_cast<Observed*>(context);
    o->name = GetThreadName();
    o->sysId = GetSysThreadId();
    o->kernelTid = KernelTid();
    o->comm = ReadComm(o->kernelTid);
    o->priority = GetThreadPriority();
    o->policy = sched_getscheduler(0);
    return 7;
}

// The checks that must hold for every user: a thread starts with default
// parameters and with a raised priority and gives its result to WaitForEnd.
void BeginAndWaitChecks(bool expectFallback) {
    Thread plain;
    ASSERT_NE(plain.Begin(ReturnContext, reinterpret_cast<void*>(11)), kThreadIdInvalid);
    intptr_t value = 0;
    EXPECT_EQ(plain.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 11);

    ThreadParameters raised;
    raised.mnPriority = 10;
    Observed observed;
    Thread high;
    ASSERT_NE(high.Begin(Observe, &observed, &raised), kThreadIdInvalid);
    // Cleared so that the 11 from the first thread cannot be taken for a result of this one.
    value = 0;
    EXPECT_EQ(high.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 7);
    // Without the fallback flag both outcomes pass, because whether the system grants real-time
    // scheduling depends on the rights of the user running the tests.
    if (expectFallback) EXPECT_EQ(observed.priority, 0);  // real-time refused: inherited scheduling
    else EXPECT_TRUE(observed.priority == 10 || observed.priority == 0) << observed.priority;

    // Below normal never becomes real time, which would put the thread ahead of every normal one.
    ThreadParameters lowered;
    lowered.mnPriority = -128;
    Observed low;
    Thread background;
    ASSERT_NE(background.Begin(Observe, &low, &lowered), kThreadIdInvalid);
    EXPECT_EQ(background.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    // Even the request for -128 must leave the thread under the ordinary policy, where the
    // priority reads as 0.
    EXPECT_EQ(low.policy, SCHED_OTHER);
    EXPECT_EQ(low.priority, 0);
}

// A 70-character name: 63 kept, 15 reach the system; the system id is the
// thread's kernel id.
void LongNameChecks() {
    // No character repeats, so a cut in the wrong place shows up: the first 63 characters end with
    // '-', the first 15 with 'e'.
    const std::string name = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-+*/=!?#";
    ASSERT_EQ(name.size(), 70u);
    ThreadParameters params;
    params.mpName = name.c_str();
    Observed observed;
    Thread t;
    ASSERT_NE(t.Begin(Observe, &observed, &params), kThreadIdInvalid);
    EXPECT_EQ(t.WaitForEnd(kTimeoutNone), Thread::kStatusEnded);
    EXPECT_EQ(std::string(t.GetName()), name.substr(0, 63));
    EXPECT_EQ(observed.name, name.substr(0, 63));
    // Linux stores a thread name in 16 bytes including the terminator, which leaves 15 characters.
    EXPECT_EQ(observed.comm, name.substr(0, 15));
    EXPECT_EQ(observed.sysId, observed.kernelTid);
}

}  // namespace

TEST(Thread, BeginWithoutParametersRunsAndGivesItsResult) {
    Thread t;
    ThreadId id = t.Begin(ReturnContext, reinterpret_cast<void*>(5));
    ASSERT_NE(id, kThreadIdInvalid);
    // The record is kept by pointer here and read again after the join; t still refers to it until
    // the test ends.
    QuarnThreadDynamicData* data = t.GetDynamicData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->mnProcessor, kProcessorDefault);
    EXPECT_STREQ(t.GetName(), "");
    intptr_t value = 0;
    EXPECT_EQ(t.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(t.GetId(), kThreadIdInvalid);  // joined
    // Cleared to prove that a wait on an already joined thread writes the stored result again, and
    // not that the old 5 was left in place.
    value = 0;
    EXPECT_EQ(t.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(t.GetStatus(&value), Thread::kStatusEnded);
    // These fields are read from the record after the thread is gone, so they must survive the
    // join.
    EXPECT_EQ(data->mnProcessId.load(), getpid());
    EXPECT_NE(data->mpStackBase, nullptr);
    // The starting thread has a record of its own now.
    EXPECT_STREQ(GetThreadName(), "external");
}

TEST(Thread, WaitForEndOnARunningThreadAndAfterItReturned) {
    Semaphore release(0);
    Thread t;
    ASSERT_NE(t.Begin(WaitThen42, &release), kThreadIdInvalid);
    while (t.GetStatus() != Thread::kStatusRunning) ThreadSleep(kTimeoutImmediate);
    intptr_t value = 0;
    // The semaphore holds the body from here until the post, so "running" is the one right answer
    // for the next three calls.
    ThreadTime start = GetThreadTime();
    EXPECT_EQ(t.WaitForEnd(kTimeoutImmediate, &value), Thread::kStatusRunning);
    // The half second is a generous bound: it tells an immediate return from a blocking one
    // without failing on a loaded machine.
    EXPECT_LT(GetThreadTime() - start, ThreadTime(0, 500000000));
    ThreadTime deadline = After(30);
    EXPECT_EQ(t.WaitForEnd(deadline, &value), Thread::kStatusRunning);
    // A timed wait must not give up early, so the clock has to have reached the deadline when it
    // returns.
    EXPECT_GE(GetThreadTime(), deadline);
    EXPECT_EQ(t.GetStatus(&value), Thread::kStatusRunning);
    // None of the calls made while the thread was running may have written a result.
    EXPECT_EQ(value, 0);

    release.Post(1);
    EXPECT_EQ(t.WaitForEnd(After(10000), &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(t.WaitForEnd(kTimeoutImmediate, &value), Thread::kStatusEnded);
}

TEST(Thread, EmptyObject) {
    Thread t;
    // An empty object does not make the wait return at once: it lasts until the deadline, since
    // another thread may still begin it meanwhile.
    const ThreadTime deadline = After(50);
    EXPECT_EQ(t.WaitForEnd(deadline), Thread::kStatusNone);
    EXPECT_GE(GetThreadTime(), deadline);
    EXPECT_EQ(t.WaitForEnd(kTimeoutImmediate), Thread::kStatusNone);
    // INT_MIN stands apart from real priorities, for which 0 and negative values such as -128 are
    // in use.
    EXPECT_EQ(t.GetPriority(), INT_MIN);
    EXPECT_FALSE(t.SetPriority(1));
    EXPECT_EQ(t.GetStatus(), Thread::kStatusNone);
    EXPECT_EQ(t.GetId(), kThreadIdInvalid);
    EXPECT_STREQ(t.GetName(), "");
    EXPECT_EQ(t.GetAffinityMask(), ~uint64_t(0));
    // Setters on an object without a thread are accepted and have no effect; the name still reads
    // as empty afterwards.
    t.SetName("ignored");
    t.SetAffinityMask(1);
    EXPECT_STREQ(t.GetName(), "");
    // The cast picks the overload for functions, as a bare nullptr would fit the one for runnable
    // objects as well.
    EXPECT_EQ(t.Begin(static_cast<RunnableFunction>(nullptr)), kThreadIdInvalid);
}

TEST(Thread, WaitForEndOnAnEmptyObjectSeesABeginFromElsewhere) {
    Thread t;
    std::thread starter([&] {
        // The 20 milliseconds give the main thread time to enter the wait while the object is
        // still empty. Should it come later, the test still passes.
        ThreadSleep(ThreadTime(0, 20000000));
        t.Begin(ReturnContext, reinterpret_cast<void*>(3));
    });
    intptr_t value = 0;
    // The ten-second limit turns a missed start into a failure instead of a hang.
    EXPECT_EQ(t.WaitForEnd(After(10000), &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 3);
    starter.join();
}

TEST(Thread, LongNameIsCutFor63And15) { LongNameChecks(); }

TEST(Thread, BeginWithRaisedPriority) { BeginAndWaitChecks(false); }

QUARN_CHILD_TEST(ThreadsStartForAnyUser) {
    EXPECT_NE(getuid(), 0u);
    BeginAndWaitChecks(true);
    LongNameChecks();
}

// The thread and pool tests, run again as the unprivileged user 65534.
TEST(Thread, AllThreadAndPoolTestsPassForAnUnprivilegedUser) {
    // The object supplies both the program path and the command line that runs it as the other
    // user; the macro after it deals with the case where that user is not available.
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    ChildResult result =
            RunChild(nobody.Command({nobody.program(), "--gtest_filter=Thread.*:ThreadPool.*:-*Unprivileged*"}));
    // The exit code and the two text checks go together, and each failure message carries the
    // whole output of the child.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ]"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("[  FAILED  ]"), std::string::npos) << result.output;
}

// The same checks as the unprivileged user 65534.
TEST(Thread, StartsForAnUnprivilegedUser) {
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    std::vector<std::string> argv = ChildTestArguments("ThreadsStartForAnyUser");
    // ChildTestArguments puts the path of this binary first; it is replaced by the path that the
    // other user is to run.
    argv[0] = nobody.program();
    ExpectChildPassed(RunChild(nobody.Command(argv), {ChildEnvironment()}));
}

namespace {
// Adding 100 tells a result of Run from a context that was merely passed through: 5 comes back as
// 105.
class Adder : public IRunnable {
public:
    intptr_t Run(void* context) override { return 100 + reinterpret_cast<intptr_t>(context); }
};

// A plain int is enough because one thread increments it and the test reads it after that thread's
// WaitForEnd.
int sWrapperCalls = 0;
intptr_t OtherWrapper(RunnableFunction function, void* context) {
    ++sWrapperCalls;
    return function(context);
}
}  // namespace

TEST(Thread, RunnableObjectsAndTheGlobalWrappers) {
    // The wrappers can be set once per process, so this works whether or not another test has
    // installed them before.
    InstallCountingWrappers();
    EXPECT_EQ(Thread::GetGlobalRunnableFunctionUserWrapper(), &CountingFunctionWrapper);
    Thread::SetGlobalRunnableFunctionUserWrapper(&OtherWrapper);  // the first one stays
    EXPECT_EQ(Thread::GetGlobalRunnableFunctionUserWrapper(), &CountingFunctionWrapper);
    ASSERT_NE(Thread::GetGlobalRunnableClassUserWrapper(), nullptr);

    Adder adder;
    Thread t;
    ASSERT_NE(t.Begin(&adder, reinterpret_cast<void*>(5)), kThreadIdInvalid);
    intptr_t value = 0;
    EXPECT_EQ(t.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 105);

    // An explicit wrapper replaces the global one for that thread.
    ASSERT_NE(t.Begin(ReturnContext, reinterpret_cast<void*>(9), nullptr, &OtherWrapper), kThreadIdInvalid);
    EXPECT_EQ(t.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 9);
    // One call, from the Begin that named this wrapper; the earlier attempt to make it global must
    // not add to the count.
    EXPECT_EQ(sWrapperCalls, 1);
}

// Several threads wait for one thread at once, many times over, both while it
// runs and after it has ended: each sees it end with its result, and the
// thread is joined once (a second join of the same handle is undefined and
// caught by the sanitizers).
TEST(Thread, WaitForEndFromSeveralThreadsJoinsOnce) {
    constexpr int kRounds = 200, kWaiters = 8;
    for (int round = 0; round < kRounds; ++round) {
        // Even rounds wait on a thread that has already ended, odd rounds on one that is still
        // blocked.
        const bool afterEnd = round % 2 == 0;
        Semaphore release(0);
        Thread t;
        ASSERT_NE(t.Begin(WaitThen42, &release), kThreadIdInvalid);
        if (afterEnd) {
            release.Post(1);
            while (t.GetStatus() != Thread::kStatusEnded) ThreadSleep(kTimeoutImmediate);
        }
        std::atomic<int> ended{0};
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        Semaphore done(0);
        std::vector<std::thread> waiters;
        for (int w = 0; w < kWaiters; ++w) {
            // The index is captured by value because the loop goes on changing it; everything else
            // is shared by reference and must outlive the waiters.
            waiters.emplace_back([&, w] {
                Thread copy(t);
                // Odd waiters use their own copy, even ones the shared object. Together with the
                // choice of deadline by w % 4, the eight waiters cover each of the four
                // combinations twice: 0 and 4 wait on t without limit, 3 and 7 on a copy with a
                // deadline.
                Thread& subject = w % 2 ? copy : t;
                ready.fetch_add(1);
                // Spinning instead of sleeping lets the waiters leave as close together as
                // possible, which makes overlapping joins likely.
                while (!go.load()) {}
                intptr_t value = 0;
                // Half wait without limit, half with a deadline (the polled path).
                ThreadTime deadline = w % 4 < 2 ? kTimeoutNone : After(20000);
                if (subject.WaitForEnd(deadline, &value) == Thread::kStatusEnded && value == 42) ended.fetch_add(1);
                done.Post(1);
            });
        }
        while (ready.load() < kWaiters) ThreadSleep(kTimeoutImmediate);
        go.store(true);
        // In odd rounds the thread is let go after the waiters, so that its end falls among their
        // calls.
        if (!afterEnd) release.Post(1);
        for (int w = 0; w < kWaiters; ++w) {
            // std::thread::join has no time limit, so each waiter reports through this semaphore
            // first and a missing report can be noticed.
            if (done.Wait(After(20000)) < 0) {
                // A waiter stuck in a second join of the same thread.
                std::fprintf(stderr, "round %d: a waiter did not return from WaitForEnd\n", round);
                // Leaves without running destructors: destroying a joinable std::thread would call
                // std::terminate, and the stuck waiter still uses the objects of this stack frame.
                std::_Exit(1);
            }
        }
        // Joined within the round, because the waiters refer to t and the counters, which go out
        // of scope with it.
        for (std::thread& w : waiters) w.join();
        EXPECT_EQ(ended.load(), kWaiters) << "round " << round;
        // A join made through any of the copies is visible in the original, since they share one
        // record.
        EXPECT_EQ(t.GetId(), kThreadIdInvalid);
    }
}

// The record made for a thread that this library did not start goes with that
// thread, so a later thread that gets the same handle is not taken for it.
TEST(Thread, RecordOfAForeignThreadEndsWithIt) {
    // The count is compared with itself later and not with zero, because the main thread may
    // already own a record from an earlier test.
    const size_t before = EnumerateThreads(nullptr, 0);
    pthread_t firstHandle{};
    std::thread first([&] {
        firstHandle = pthread_self();
        Thread t;
        // Calling Begin is what gives the foreign thread a record of its own, as the checks below
        // confirm.
        ASSERT_NE(t.Begin(ReturnContext, nullptr), kThreadIdInvalid);
        EXPECT_EQ(t.WaitForEnd(kTimeoutNone), Thread::kStatusEnded);
        EXPECT_STREQ(GetThreadName(), "external");
        EXPECT_NE(FindThreadDynamicData(pthread_self()), nullptr);
    });
    first.join();
    EXPECT_EQ(EnumerateThreads(nullptr, 0), before);
    // The handle of the ended thread serves as a lookup key here; no pthread call is made on it.
    EXPECT_EQ(FindThreadDynamicData(firstHandle), nullptr);
    std::thread second([] {
        // Often the same handle as the first thread's: still no record.
        EXPECT_STREQ(GetThreadName(), "");
        EXPECT_EQ(FindThreadDynamicData(pthread_self()), nullptr);
    });
    second.join();
}

TEST(Thread, CopiesShareTheRecordAndANewBeginLeavesTheOld) {
    Thread a;
    ASSERT_NE(a.Begin(ReturnContext, reinterpret_cast<void*>(1)), kThreadIdInvalid);
    Thread b(a);
    EXPECT_EQ(a.GetDynamicData(), b.GetDynamicData());
    Thread c;
    c = b;
    // Self-assignment must not let go of the record before taking it again, which the comparison
    // below would show.
    c = c;
    EXPECT_EQ(c.GetDynamicData(), a.GetDynamicData());
    intptr_t value = 0;
    EXPECT_EQ(b.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(c.GetStatus(&value), Thread::kStatusEnded);

    // A second Begin gives the object a new record. The copies keep the first, so b goes on
    // reporting 1 while a reports 2.
    ASSERT_NE(a.Begin(ReturnContext, reinterpret_cast<void*>(2)), kThreadIdInvalid);
    EXPECT_NE(a.GetDynamicData(), b.GetDynamicData());
    EXPECT_EQ(a.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(b.GetStatus(&value), Thread::kStatusEnded);
    EXPECT_EQ(value, 1);
}

TEST(Thread, ThreadEndEndsWithItsResult) {
    Thread t;
    // The body has no return statement, so 77 can come from ThreadEnd alone.
    ASSERT_NE(t.Begin([](void*) -> intptr_t { ThreadEnd(77); }), kThreadIdInvalid);
    intptr_t value = 0;
    EXPECT_EQ(t.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 77);
}

TEST(Thread, AThreadWaitingForItselfDoesNotBlock) {
    // The semaphore keeps the body away from the thread member until Begin has finished filling it
    // in on the main thread.
    struct Context {
        Thread thread;
        Semaphore started{0};
        Thread::Status status = Thread::kStatusNone;
    } context;
    ASSERT_NE(context.thread.Begin(
                      [](void* p) -> intptr_t {
                          auto* c = static_cast<Context*>(p);
                          c->started.Wait(kTimeoutNone);
                          // Joining itself would block forever, so the call is expected to return
                          // at once and report the thread as still running.
                          c->status = c->thread.WaitForEnd(kTimeoutNone);
                          return 1;
                      },
                      &context),
              kThreadIdInvalid);
    context.started.Post(1);
    EXPECT_EQ(context.thread.WaitForEnd(kTimeoutNone), Thread::kStatusEnded);
    // Read after the outer wait, which orders it behind the write made in the thread.
    EXPECT_EQ(context.status, Thread::kStatusRunning);
}

TEST(Thread, FailedStartLeavesTheObjectEmpty) {
    size_t before = EnumerateThreads(nullptr, 0);
    ThreadParameters impossible;
    // 2 to the power of 46 is 70368744177664 bytes, or 64 TiB, for a single stack.
    impossible.mnStackSize = size_t(1) << 46;  // no such stack can be mapped
    Thread t;
    EXPECT_EQ(t.Begin(ReturnContext, nullptr, &impossible), kThreadIdInvalid);
    EXPECT_EQ(t.GetDynamicData(), nullptr);
    EXPECT_EQ(t.GetStatus(), Thread::kStatusNone);
    EXPECT_EQ(t.WaitForEnd(kTimeoutImmediate), Thread::kStatusNone);
    // Only the calling thread's own record may have been added.
    EXPECT_LE(EnumerateThreads(nullptr, 0), before + 1);
}

TEST(Thread, AffinityMaskBindsTheThread) {
    // The set is read by the thread itself and inspected by the test once the thread has ended.
    struct Seen {
        Semaphore go{0};
        cpu_set_t set;
    } seen;
    ThreadParameters params;
    params.mnProcessor = kProcessorByAffinityMask;
    params.mnAffinityMask = 1;
    Thread t;
    ASSERT_NE(t.Begin(
                      [](void* p) -> intptr_t {
                          auto* s = static_cast<Seen*>(p);
                          // The thread may start before its binding is in place, so it looks at
                          // its processors only after Begin has returned and the test has posted.
                          s->go.Wait(kTimeoutNone);
                          CPU_ZERO(&s->set);
                          // sched_getaffinity returns 0 on success, so the result tells whether
                          // the set was filled in at all.
                          return sched_getaffinity(0, sizeof(s->set), &s->set);
                      },
                      &seen, &params),
              kThreadIdInvalid);
    EXPECT_EQ(t.GetAffinityMask(), 1u);
    // The same mask must come back through the object and through the thread's id, which requires
    // a thread that has not been joined yet.
    EXPECT_EQ(GetThreadAffinityMask(t.GetId()), 1u);
    seen.go.Post(1);
    intptr_t result = -1;
    EXPECT_EQ(t.WaitForEnd(kTimeoutNone, &result), Thread::kStatusEnded);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(CPU_COUNT(&seen.set), 1);
    // Bit 0 is the first processor this process may use (not processor 0 under taskset).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    EXPECT_TRUE(CPU_ISSET(first, &seen.set)) << "processor " << first;

    // All ones stands for the available processors.
    Semaphore release(0);
    ASSERT_NE(t.Begin(WaitThen42, &release), kThreadIdInvalid);
    // The thread is held by the semaphore meanwhile, so the mask is changed on a live thread.
    t.SetAffinityMask(~uint64_t(0));
    EXPECT_EQ(t.GetAffinityMask(), GetAvailableCpuAffinityMask());
    release.Post(1);
    EXPECT_EQ(t.WaitForEnd(kTimeoutNone), Thread::kStatusEnded);
}

namespace {
// Lists the processors in ascending order, so that an index into the result matches a bit of an
// affinity mask: with processors 6 and 7 allowed, bit 0 means 6 and bit 1 means 7. The list is
// empty when the query fails.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// After the semaphore is posted: the one processor the calling thread may
// use, -1 when it may use several. (With one or two processors the binding
// comes once Begin has returned.)
intptr_t OnlyAllowedCpu(void* go) {
    static_cast<Semaphore*>(go)->Wait(kTimeoutNone);
    std::vector<int> cpus = AllowedCpus();
    // Processor numbers start at 0, so -1 cannot be mistaken for one.
    return cpus.size() == 1 ? cpus[0] : -1;
}
}  // namespace

// Processor i of a mask is the i-th processor the process may use.
QUARN_CHILD_TEST(AffinityMaskNamesTheAvailableProcessors) {
    std::vector<int> cpus = AllowedCpus();
    // Checked first because the loop uses the library's count to index this list.
    ASSERT_EQ(GetProcessorCount(), static_cast<int>(cpus.size()));
    for (int i = 0; i < GetProcessorCount(); ++i) {
        SCOPED_TRACE(i);
        ThreadParameters params;
        params.mnProcessor = kProcessorByAffinityMask;
        params.mnAffinityMask = uint64_t(1) << i;
        Thread t;
        Semaphore go(0);
        ASSERT_NE(t.Begin(OnlyAllowedCpu, &go, &params), kThreadIdInvalid);
        go.Post(1);
        // -2 is neither a processor number nor the -1 of OnlyAllowedCpu, so a result that was not
        // written stands out.
        intptr_t cpu = -2;
        EXPECT_EQ(t.WaitForEnd(kTimeoutNone, &cpu), Thread::kStatusEnded);
        EXPECT_EQ(cpu, cpus[i]);
    }
}

TEST(Thread, AffinityMaskOnANarrowedProcessorSet) {
    if (std::string(QUARN_TASKSET_PATH).empty()) GTEST_SKIP() << "taskset is not installed (util-linux)";
    std::vector<int> cpus = AllowedCpus();
    // With three or more, taking two leaves at least the lowest one out, and the set is truly
    // narrower. For processors 0 to 7 the list becomes "6,7".
    if (cpus.size() < 3) GTEST_SKIP() << "needs three processors";
    // The two highest processors, so that the set does not start at processor 0.
    std::string list = std::to_string(cpus[cpus.size() - 2]) + "," + std::to_string(cpus.back());
    // taskset comes first because RunChild starts argv[0]; it narrows the set and then becomes the
    // test binary, which inherits both the set and the environment.
    std::vector<std::string> argv = {QUARN_TASKSET_PATH, "-c", list};
    for (const std::string& a : ChildTestArguments("AffinityMaskNamesTheAvailableProcessors")) argv.push_back(a);
    ExpectChildPassed(RunChild(argv, {ChildEnvironment()}));
}

TEST(Thread, LookupsByIdFindRunningThreads) {
    struct Context {
        // The first semaphore announces that tid has been written, the second keeps the thread
        // alive while it is looked up.
        Semaphore started{0}, release{0};
        SysThreadId tid = 0;
    } context;
    ThreadParameters params;
    params.mpName = "lookup";
    Thread t;
    ThreadId id = t.Begin(
            [](void* p) -> intptr_t {
                auto* c = static_cast<Context*>(p);
                c->tid = GetSysThreadId();
                c->started.Post(1);
                c->release.Wait(kTimeoutNone);
                return 0;
            },
            &context, &params);
    ASSERT_NE(id, kThreadIdInvalid);
    context.started.Wait(kTimeoutNone);
    EXPECT_EQ(GetSysThreadId(id), context.tid);
    // Handles are compared with pthread_equal, the portable way to compare two pthread_t values.
    EXPECT_TRUE(pthread_equal(GetThreadId(context.tid), id));
    EXPECT_EQ(FindThreadDynamicData(context.tid), t.GetDynamicData());
    EXPECT_EQ(FindThreadDynamicData(id), t.GetDynamicData());
    EXPECT_STREQ(GetThreadName(id), "lookup");
    SetThreadName(id, "renamed");  // stored; the system name changes only on the thread itself
    EXPECT_STREQ(t.GetName(), "renamed");
    // Far above the highest thread id that Linux hands out, so no running thread can have it.
    EXPECT_EQ(FindThreadDynamicData(SysThreadId(0x7fffffff)), nullptr);
    context.release.Post(1);
    EXPECT_EQ(t.WaitForEnd(kTimeoutNone), Thread::kStatusEnded);

    // The "none" ids name no thread, not a joined one nor a free record.
    ASSERT_EQ(t.GetId(), kThreadIdInvalid);
    EXPECT_EQ(FindThreadDynamicData(kThreadIdInvalid), nullptr);
    EXPECT_EQ(FindThreadDynamicData(kSysThreadIdInvalid), nullptr);
    EXPECT_EQ(GetThreadId(kSysThreadIdInvalid), kThreadIdInvalid);
    SetThreadName(kThreadIdInvalid, "intruder");
    // The call with the "none" id must not have reached the joined record, whose name still reads
    // as before.
    EXPECT_STREQ(t.GetName(), "renamed");
    EXPECT_STREQ(GetThreadName(kThreadIdInvalid), "");
    SetThreadAffinityMask(kThreadIdInvalid, 1);
    EXPECT_EQ(GetThreadAffinityMask(kThreadIdInvalid), ~uint64_t(0));
}

// More live threads than the table holds: the extra records come from the
// allocator, the threads work, and enumeration sees the table only.
TEST(Thread, MoreThreadsThanTableRecords) {
    // Four more than the table has room for, so at least four records have to come from elsewhere.
    constexpr int kThreads = kThreadTableSize + 4;
    Quarn::Test::TestAllocator allocator;
    // Set before the first Begin, so that the extra records are allocated here and can be counted
    // by their tag.
    SetAllocator(&allocator);
    Semaphore release(0);
    std::vector<Thread> threads(kThreads);
    for (Thread& t : threads) ASSERT_NE(t.Begin(WaitThen42, &release), kThreadIdInvalid);

    std::vector<ThreadEnumData> entries(kThreadTableSize + 10);
    size_t inUse = EnumerateThreads(entries.data(), entries.size());
    EXPECT_EQ(inUse, size_t(kThreadTableSize));
    // With room for no entries the call still returns the number in use, which is how the other
    // tests count records.
    EXPECT_EQ(EnumerateThreads(entries.data(), 0), inUse);
    // Release is called on the ten or more unfilled entries too. The filled ones must be given up
    // before the table can empty again.
    for (ThreadEnumData& e : entries) e.Release();
    // At least and not exactly four: a record for the main thread may take a table place and push
    // one more thread out.
    EXPECT_GE(allocator.AllocationsTagged("QuarnThread/OverflowedThreadDynamicData"), 4);

    // All the threads block on this one semaphore, so it needs one post for each of them.
    release.Post(kThreads);
    for (Thread& t : threads) {
        intptr_t value = 0;
        EXPECT_EQ(t.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
        EXPECT_EQ(value, 42);
    }
    // The order matters: the objects give up their records while the allocator is still set, and
    // then the balance is checked.
    threads.clear();
    SetAllocator(nullptr);
    EXPECT_EQ(allocator.Outstanding(), 0);
    EXPECT_LE(EnumerateThreads(nullptr, 0), 1u);  // at most the main thread's own
}

TEST(Thread, FactoryUsesTheThreadTag) {
    Quarn::Test::TestAllocator allocator;
    SetAllocator(&allocator);
    Thread* t = ThreadFactory::CreateThread();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetStatus(), Thread::kStatusNone);
    ThreadFactory::DestroyThread(t);
    // Destroying a null pointer is accepted and does nothing, so the count below stays at one
    // allocation.
    ThreadFactory::DestroyThread(nullptr);
    // The allocator is a local object, so the library must be told to stop using it before the
    // test returns.
    SetAllocator(nullptr);
    EXPECT_EQ(allocator.AllocationsTagged("QuarnThread/Thread"), 1);
    EXPECT_EQ(allocator.Outstanding(), 0);

    // The caller provides the storage here, so it must have the size and the alignment of a
    // Thread.
    alignas(Thread) unsigned char memory[sizeof(Thread)];
    EXPECT_EQ(ThreadFactory::GetThreadSize(), sizeof(Thread));
    Thread* placed = ThreadFactory::ConstructThread(memory);
    ASSERT_NE(placed->Begin(ReturnContext, reinterpret_cast<void*>(4)), kThreadIdInvalid);
    intptr_t value = 0;
    EXPECT_EQ(placed->WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 4);
    // Ends the object's life without freeing anything, since the memory lies on this stack.
    ThreadFactory::DestructThread(placed);
}

// The callable runs once on a thread of the given name; the wait ends after it returned, and
// what it captured is released with it.
TEST(MakeThread, RunsTheCallableOnANamedThreadAndReleasesIt) {
    // The shared pointer acts as a probe: its count shows how many copies of the callable are
    // still alive.
    auto captured = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    std::string seenName;
    ThreadParameters parameters;
    parameters.mpName = "ZelIPCProxy";
    Thread thread = MakeThread(
            [captured, &ran, &seenName] {
                // Sixteen bytes hold the longest name Linux keeps, and the 11 characters of this
                // one fit without a cut.
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof(name));
                seenName = name;
                ran = true;
            },
            parameters);
    ASSERT_NE(thread.GetId(), kThreadIdInvalid);
    EXPECT_EQ(thread.WaitForEnd(kTimeoutNone), Thread::kStatusEnded);
    // The flag and the name are set by the thread and read here after the wait, which must not end
    // before the callable has returned.
    EXPECT_TRUE(ran);
    EXPECT_EQ(seenName, "ZelIPCProxy");
    // A count of 1 leaves just the test's own pointer, although the Thread object still exists:
    // the callable goes with the run and not with the object.
    EXPECT_EQ(captured.use_count(), 1);
}
