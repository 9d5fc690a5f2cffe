/*
 * Checks the basic pieces the thread pool and locks rest on: time values, sleeping, processor
 * counts, thread ids, names, thread-local values, stack bounds, assertion hooks and priorities.
 * Checks that depend on how a process was started are child tests; an ordinary test starts them
 * through RunChild, with a wrapper command in front where one is needed, and judges them with
 * ExpectChildPassed. The name given to ChildTestArguments therefore has to match the child test.
 * Several tests use a fresh std::thread, because the library has no record for it, and join it
 * before reading its results.
 */
#include <quarn/thread/ThreadBase.h>
#include <quarn/thread/Condition.h>
#include <quarn/thread/ThreadDynamicData.h>
#include <quarn/thread/Thread.h>
#include <quarn/thread/ThreadPool.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "ThreadTestHelpers.h"

using namespace Quarn::Thread;
using namespace QuarnThreadTest;

TEST(ThreadTime, ConstantsAndArithmetic) {
    EXPECT_EQ(kTimeoutImmediate, ThreadTime(0, 0));
    EXPECT_EQ(kTimeoutYield, kTimeoutImmediate);
    // Both fields hold the 32-bit maximum, so the nanosecond part is above 999,999,999 and no
    // normalised time equals this value. Later times do compare greater, so it has to be
    // recognised by equality, not by order.
    EXPECT_EQ(kTimeoutNone, ThreadTime(2147483647, 2147483647));
    static_assert(sizeof(ThreadTime) == 16);

    // The nanoseconds add up to 1,300,000,000, so one second is carried: 1 + 0 + 1 = 2 s and
    // 300,000,000 ns. The subtraction below borrows instead: 100,000,000 - 300,000,000 +
    // 1,000,000,000 = 800,000,000 ns, leaving 1 s.
    EXPECT_EQ(ThreadTime(1, 600000000) + ThreadTime(0, 700000000), ThreadTime(2, 300000000));
    EXPECT_EQ(ThreadTime(2, 100000000) - ThreadTime(0, 300000000), ThreadTime(1, 800000000));
    EXPECT_LT(ThreadTime(1, 5), ThreadTime(1, 6));
    EXPECT_LT(ThreadTime(1, 999999999), ThreadTime(2, 0));
    EXPECT_GT(ThreadTime(3000000000LL, 0), ThreadTime(INT_MAX, 0));  // no 32-bit cut
}

TEST(ThreadTime, FollowsTheWallClock) {
    // time() reads the coarse clock, which may still show the last second when the fine one has
    // moved on: both bounds come from the fine clock.
    timespec clock{};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    const time_t before = clock.tv_sec;
    ThreadTime now = GetThreadTime();
    ::clock_gettime(CLOCK_REALTIME, &clock);
    const time_t after = clock.tv_sec;
    EXPECT_GE(now.tv_sec, before);
    EXPECT_LE(now.tv_sec, after);
    EXPECT_GE(now.tv_nsec, 0);
    EXPECT_LT(now.tv_nsec, 1000000000);
}

// Needs a clock past INT_MAX seconds, which is reached in January 2038; on an earlier clock the
// first check fails. It is started under faketime by the test below.
QUARN_CHILD_TEST(ThreadTimeMatchesTime) {
    time_t before = time(nullptr);
    ThreadTime now = GetThreadTime();
    time_t after = time(nullptr);
    EXPECT_GT(now.tv_sec, int64_t(INT_MAX));
    EXPECT_GE(now.tv_sec, int64_t(before));
    EXPECT_LE(now.tv_sec, int64_t(after));

    // Deadlines past 2038 work, and kTimeoutNone still means no time-out.
#ifndef QUARN_TSAN
    // (faketime replaces the timed waits, out of ThreadSanitizer's sight, so
    // this part runs in the other builds only.)
    Semaphore semaphore(0);
    ThreadTime deadline = GetThreadTime() + ThreadTime(0, 30000000);
    EXPECT_EQ(semaphore.Wait(deadline), kResultTimeout);
    EXPECT_GE(GetThreadTime(), deadline);
    Mutex mutex;
    Condition condition;
    mutex.Lock(kTimeoutNone);
    // The first deadline has passed by now, so a new one is taken. The mutex is locked beforehand
    // because a condition wait needs the caller to hold it.
    deadline = GetThreadTime() + ThreadTime(0, 30000000);
    EXPECT_EQ(condition.Wait(&mutex, deadline), kResultTimeout);
    EXPECT_GE(GetThreadTime(), deadline);
    mutex.Unlock();

    ThreadPoolParameters params;
    params.mnMaxCount = 1;
    ThreadPool pool(&params);
    std::atomic<int> runs{0};
    pool.Begin(
            [](void* p) -> intptr_t {
                ThreadSleep(ThreadTime(0, 30000000));
                static_cast<std::atomic<int>*>(p)->fetch_add(1);
                return 0;
            },
            &runs);
    // The faked time is already greater than kTimeoutNone. If the wait took that value for an
    // ordinary deadline, it would time out at once, while the job is still in its 30 ms sleep.
    EXPECT_EQ(pool.WaitForJobCompletion(-1, ThreadPool::kJobWaitAll, kTimeoutNone), 0);
    EXPECT_EQ(runs.load(), 1);
#endif

    Thread thread;
    // Begin comes about 20 ms late, so WaitForEnd normally starts on a thread that has not begun.
    // It has to wait through the start as well as the end, and still deliver the result 5.
    std::thread starter([&] {
        ThreadSleep(ThreadTime(0, 20000000));
        thread.Begin([](void*) -> intptr_t { return 5; });
    });
    intptr_t value = 0;
    EXPECT_EQ(thread.WaitForEnd(kTimeoutNone, &value), Thread::kStatusEnded);
    EXPECT_EQ(value, 5);
    starter.join();
}

// Past 2038 the seconds keep counting.
TEST(ThreadTime, SecondsAre64BitUnderAFakedClockIn2040) {
    if (std::string(QUARN_FAKETIME_PATH).empty()) GTEST_SKIP() << "faketime is not installed (scripts/install-deps)";
    // The wrapper and its time come first; the command line of this binary follows as the program
    // that faketime runs.
    std::vector<std::string> argv = {QUARN_FAKETIME_PATH, "2040-01-01 00:00:00"};
    for (const std::string& a : ChildTestArguments("ThreadTimeMatchesTime")) argv.push_back(a);
    // faketime preloads its library ahead of the AddressSanitizer runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept and the new one is added after a colon: "a=1" becomes
    // "ASAN_OPTIONS=a=1:verify_asan_link_order=0".
    std::string asanOptions =
            std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    ChildResult result = RunChild(argv, {ChildEnvironment(), asanOptions});
    ExpectChildPassed(result);
}

TEST(ThreadSleep, YieldsForImmediateAndSleepsOtherwise) {
    ThreadTime start = GetThreadTime();
    ThreadSleep(kTimeoutImmediate);
    ThreadSleep(ThreadTime(0, 1));
    ThreadSleep(ThreadTime(0, 20000000));
    // Only the lower bound is checked, since the scheduler may let a sleep run on for any length
    // of time.
    EXPECT_GE(GetThreadTime() - start, ThreadTime(0, 20000000));
}

QUARN_CHILD_TEST(ProcessorCountMatchesNproc) {
    const Quarn::Test::CommandResult counted = Quarn::Test::RunCommand({QUARN_NPROC_PATH});
    ASSERT_TRUE(counted.ok()) << counted.err;
    const int nproc = std::stoi(counted.out);
    // The library counts at most 64 processors, one for each bit of the affinity mask: where nproc
    // says 96, 64 is expected.
    EXPECT_EQ(GetProcessorCount(), std::min(nproc, 64));
    // The parent test searches the child's output for this text, so the wording has to stay the
    // same in both.
    std::printf("processors %d\n", GetProcessorCount());
}

TEST(Processors, CountMatchesNprocAlsoOnANarrowedSet) {
    if (std::string(QUARN_NPROC_PATH).empty()) GTEST_SKIP() << "nproc is not installed";
    ChildResult whole = RunChild(ChildTestArguments("ProcessorCountMatchesNproc"), {ChildEnvironment()});
    ExpectChildPassed(whole);
    EXPECT_NE(whole.output.find("processors " + std::to_string(GetProcessorCount())), std::string::npos);

    int n = GetProcessorCount();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 64);
    // Shifting a 64-bit value by 64 is undefined, so a full mask is a case of its own. With n = 4
    // the other branch gives 16 - 1 = 15, the four lowest bits.
    EXPECT_EQ(GetAvailableCpuAffinityMask(), n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1);

    if (std::string(QUARN_TASKSET_PATH).empty()) GTEST_SKIP() << "taskset is not installed (util-linux)";
    std::vector<std::string> argv = {QUARN_TASKSET_PATH, "-c", "0"};
    for (const std::string& a : ChildTestArguments("ProcessorCountMatchesNproc")) argv.push_back(a);
    ChildResult narrowed = RunChild(argv, {ChildEnvironment()});
    ExpectChildPassed(narrowed);
    // The line break is part of the search, so that "processors 16" does not pass for a count of
    // 1.
    EXPECT_NE(narrowed.output.find("processors 1\n"), std::string::npos) << narrowed.output;
}

TEST(Identity, SystemIdIsTheKernelThreadId) {
    EXPECT_EQ(GetSysThreadId(), KernelTid());
    EXPECT_EQ(GetSysThreadId(GetThreadId()), KernelTid());
    EXPECT_TRUE(pthread_equal(GetThreadId(), pthread_self()));
    // The two start values differ, so the comparison after the join cannot succeed on variables
    // the thread never wrote.
    SysThreadId other = 0, expected = 1;
    std::thread t([&] {
        other = GetSysThreadId();
        expected = KernelTid();
    });
    t.join();
    EXPECT_EQ(other, expected);
    EXPECT_NE(other, GetSysThreadId());
    EXPECT_EQ(GetSysThreadId(kThreadIdInvalid), 0u);
}

// A forked child is a new kernel thread: its id is its own, also for the
// record of the thread that forked.
TEST(Identity, SystemIdInAForkedChild) {
    // Returns 0 when the child found its ids right, 1 when it did not, and -1 when the fork or the
    // wait failed or the child ended abnormally.
    auto forkAndCheck = [](void*) -> intptr_t {
        SysThreadId parent = GetSysThreadId();
        pid_t pid = fork();
        if (pid == 0) {
            SysThreadId id = GetSysThreadId();
            // The direct system call gives the kernel's own answer to compare with. The lookup by
            // the new id must lead to the current thread's record; for a thread without a record
            // both sides must be null.
            bool ok = id == static_cast<SysThreadId>(syscall(SYS_gettid)) && id != parent &&
                      FindThreadDynamicData(id) == GetCurrentThreadDynamicData();
            // _exit leaves without running the exit handlers or flushing the output buffers copied
            // from the parent.
            _exit(ok ? 0 : 1);
        }
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(forkAndCheck(nullptr), 0);  // a thread without a record
    // The same check on a library thread, which does have a record that must follow the new id.
    Thread thread;
    ASSERT_NE(thread.Begin(forkAndCheck), kThreadIdInvalid);
    intptr_t result = -1;
    EXPECT_EQ(thread.WaitForEnd(kTimeoutNone, &result), Thread::kStatusEnded);
    EXPECT_EQ(result, 0);
}

TEST(Identity, IdsAsText) {
    EXPECT_STREQ(detail::SysThreadIdToStringBuffer(4242).c_str(), "4242");
    EXPECT_STREQ(detail::SysThreadIdToStringBuffer(0).c_str(), "0");
    char expected[32];
    // The text is the low 32 bits of the handle, printed as a signed number: 0x7f12fffffff0 would
    // give -16.
    std::snprintf(expected, sizeof(expected), "%d", static_cast<int>(static_cast<uint32_t>(pthread_self())));
    EXPECT_STREQ(detail::ThreadIdToStringBuffer(pthread_self()).c_str(), expected);
}

// Names and affinity of a thread without a record are ignored.
TEST(Names, ThreadWithoutRecordKeepsItsName) {
    std::thread t([] {
        ASSERT_EQ(GetCurrentThreadDynamicData(), nullptr);
        std::string before = ReadComm(KernelTid());
        SetThreadName("ignored-name");
        EXPECT_STREQ(GetThreadName(), "");
        EXPECT_EQ(ReadComm(KernelTid()), before);
        SetThreadAffinityMask(1);
        // With no record to store the mask set above, the getter reports all 64 processors.
        EXPECT_EQ(GetThreadAffinityMask(), ~uint64_t(0));
    });
    t.join();
}

TEST(Names, CurrentThreadNameReachesTheSystemCutTo15Bytes) {
    std::thread t([] {
        SetSystemThreadName("abcdefghijklmnopqrstuvwxyz");
        EXPECT_EQ(ReadComm(KernelTid()), "abcdefghijklmno");
    });
    t.join();
}

TEST(ThreadLocalStorage, ValuesArePerThread) {
    ThreadLocalStorage storage;
    int value = 7;
    EXPECT_EQ(storage.GetValue(), nullptr);
    EXPECT_TRUE(storage.SetValue(&value));
    EXPECT_EQ(storage.GetValue(), &value);
    std::thread t([&] {
        EXPECT_EQ(storage.GetValue(), nullptr);
        int mine = 1;
        EXPECT_TRUE(storage.SetValue(&mine));
        EXPECT_EQ(storage.GetValue(), &mine);
    });
    t.join();
    EXPECT_EQ(storage.GetValue(), &value);
}

TEST(Stack, BoundsEncloseTheCurrentFrame) {
    auto check = [] {
        int local = 0;
        char* here = reinterpret_cast<char*>(&local);
        void* base = nullptr;
        void* limit = nullptr;
        ASSERT_TRUE(GetPthreadStackInfo(&base, &limit));
        // The stack grows downwards, so the base is its highest address and the limit its lowest;
        // a local variable lies between them.
        EXPECT_LT(here, static_cast<char*>(base));
        EXPECT_GT(here, static_cast<char*>(limit));
        EXPECT_EQ(GetThreadStackBase(), base);
        EXPECT_EQ(GetStackBase(), base);
        EXPECT_EQ(GetStackLimit(), limit);
        // Both outputs are optional.
        EXPECT_TRUE(GetPthreadStackInfo(nullptr, nullptr));
        void* ip = nullptr;
        GetInstructionPointer(ip);
        EXPECT_NE(ip, nullptr);
    };
    check();
    std::thread t(check);
    t.join();
}

TEST(Hooks, AssertionTextsAndVersion) {
    {
        AssertionCapture capture;
        AssertionFailure("plain");
        AssertionFailureV("value %d of %s", 3, "four");
        AssertionFailureV("%s", "");  // empty: not reported
        std::string longText(600, 'x');
        AssertionFailureV("%s", longText.c_str());
        auto texts = capture.Texts();
        // Five calls but three texts would be wrong here: four calls were made, and the empty one
        // is dropped.
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[0], "plain");
        EXPECT_EQ(texts[1], "value 3 of four");
        // A text of 600 characters is cut to 511, not dropped.
        EXPECT_EQ(texts[2], std::string(511, 'x'));
    }
    AssertionFailure("no hook: nothing happens");

    ASSERT_NE(GetVersion(), nullptr);
    EXPECT_EQ(GetVersion()->mMajor, 1);
    EXPECT_EQ(GetVersion()->mMinor, 35);
    EXPECT_EQ(GetVersion()->mPatch, 4);
    EXPECT_TRUE(CheckVersion(1, 35, 4));
    EXPECT_FALSE(CheckVersion(1, 35, 5));
}

TEST(Priority, OrdinaryThreadsReportTheDefault) {
    std::thread t([] { EXPECT_EQ(GetThreadPriority(), 0); });
    t.join();
    // Priority 0 maps to the middle of the policy's range and values outside are clamped. With
    // Linux's 1 to 99 for SCHED_FIFO, 0 gives (1 + 99) / 2 = 50, 1000 gives 99 and -1000 gives 1.
    EXPECT_EQ(detail::MapPriority(SCHED_FIFO, 0),
              (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2);
    EXPECT_EQ(detail::MapPriority(SCHED_FIFO, 1000), sched_get_priority_max(SCHED_FIFO));
    EXPECT_EQ(detail::MapPriority(SCHED_FIFO, -1000), sched_get_priority_min(SCHED_FIFO));
}
