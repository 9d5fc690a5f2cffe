#include <quarn/thread/Condition.h>
#include <quarn/thread/Futex.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/Semaphore.h>

#include "ThreadTestHelpers.h"

#include <gtest/gtest.h>
#include <sys/single_threaded.h>

#include <atomic>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

using namespace Quarn::Thread;

namespace {
ThreadTime After(int64_t milliseconds) { return GetThreadTime() + ThreadTime(0, milliseconds * 1000000); }

// Holds a mutex on another thread until released.
class HeldElsewhere {
public:
    explicit HeldElsewhere(Mutex& m)
        : mThread([this, &m] {
              m.Lock(kTimeoutNone);
              mHeld.Post(1);
              mRelease.Wait(kTimeoutNone);
              m.Unlock();
          }) {
        mHeld.Wait(kTimeoutNone);
    }
    ~HeldElsewhere() { Release(); }
    void Release() {
        if (mThread.joinable()) {
            mRelease.Post(1);
            mThread.join();
        }
    }

private:
    Semaphore mHeld{0}, mRelease{0};
    std::thread mThread;
};
}  // namespace

TEST(Mutex, RecursiveLockCountsAndUnlockResults) {
    Mutex m;
    EXPECT_FALSE(m.HasLock());
    EXPECT_EQ(m.Lock(kTimeoutNone), 1);
    EXPECT_EQ(m.Lock(kTimeoutImmediate), 2);
    EXPECT_EQ(m.Lock(After(10)), 3);
    EXPECT_EQ(m.GetLockCount(), 3);
    EXPECT_EQ(m.Unlock(), 2);
    EXPECT_EQ(m.Unlock(), 1);
    EXPECT_TRUE(m.HasLock());
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_FALSE(m.HasLock());
}

TEST(Mutex, DeferredCreationNeedsInit) {
    Mutex m(nullptr, false);
    EXPECT_FALSE(m.Init(nullptr));
    MutexParameters shared(false);
    EXPECT_TRUE(m.Init(&shared));
    EXPECT_EQ(m.Lock(kTimeoutImmediate), 1);
    EXPECT_EQ(m.Unlock(), 0);
}

// A timed lock on a mutex held elsewhere gives up with kResultTimeout, never
// before its deadline, and leaves the lock count alone.
TEST(Mutex, TimedLockOnHeldMutexTimesOutAtTheDeadline) {
    Mutex m;
    HeldElsewhere holder(m);
    EXPECT_EQ(m.GetLockCount(), 1);

    ThreadTime start = GetThreadTime();
    EXPECT_EQ(m.Lock(kTimeoutImmediate), kResultTimeout);
    EXPECT_EQ(m.Lock(start - ThreadTime(1, 0)), kResultTimeout);  // deadline already past: one try
    EXPECT_LT(GetThreadTime() - start, ThreadTime(0, 40000000));

    const ThreadTime deadline = After(50);
    EXPECT_EQ(m.Lock(deadline), kResultTimeout);
    EXPECT_GE(GetThreadTime(), deadline);
    EXPECT_EQ(m.GetLockCount(), 1);

    holder.Release();
    EXPECT_EQ(m.Lock(After(5000)), 1);
    EXPECT_EQ(m.Unlock(), 0);
}

TEST(Condition, WaitWithPastDeadlineTimesOutAndKeepsTheLockCount) {
    Mutex m;
    Condition c;
    m.Lock(kTimeoutNone);
    EXPECT_EQ(c.Wait(&m, GetThreadTime() - ThreadTime(1, 0)), kResultTimeout);
    EXPECT_EQ(c.Wait(&m, kTimeoutImmediate), kResultTimeout);
    EXPECT_EQ(m.GetLockCount(), 1);

    const ThreadTime deadline = After(30);
    EXPECT_EQ(c.Wait(&m, deadline), kResultTimeout);
    EXPECT_GE(GetThreadTime(), deadline);
    EXPECT_EQ(m.GetLockCount(), 1);
    m.Unlock();
    EXPECT_EQ(c.Wait(nullptr, kTimeoutImmediate), kResultError);
}

TEST(Condition, SignalAndBroadcastWakeWaiters) {
    Mutex m;
    Condition c;
    int ready = 0;
    int woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            m.Lock(kTimeoutNone);
            ++ready;
            while (woken == 0) {
                EXPECT_EQ(m.GetLockCount(), 1);
                ASSERT_NE(c.Wait(&m, After(10000)), kResultError);
            }
            m.Unlock();
        });
    }
    for (;;) {
        m.Lock(kTimeoutNone);
        bool all = ready == 4;
        m.Unlock();
        if (all) break;
        ThreadSleep(ThreadTime(0, 1000000));
    }
    m.Lock(kTimeoutNone);
    woken = 1;
    EXPECT_TRUE(c.Signal(false));
    EXPECT_TRUE(c.Signal(true));
    m.Unlock();
    for (std::thread& t : waiters) t.join();
}

TEST(Semaphore, CountsAndMaximum) {
    SemaphoreParameters params(0);
    params.mMaxCount = 2;
    Semaphore s(&params);
    EXPECT_EQ(s.Post(3), kResultError);  // past the maximum: nothing posted
    EXPECT_EQ(s.GetCount(), 0);
    EXPECT_EQ(s.Wait(kTimeoutImmediate), kResultTimeout);
    EXPECT_EQ(s.Post(2), 2);
    EXPECT_EQ(s.Post(1), kResultError);
    EXPECT_EQ(s.Post(0), 2);
    EXPECT_EQ(s.Wait(kTimeoutImmediate), 1);
    EXPECT_EQ(s.Wait(kTimeoutNone), 0);
    EXPECT_EQ(s.Wait(kTimeoutImmediate), kResultTimeout);

    Semaphore one(1);
    EXPECT_EQ(one.Wait(kTimeoutImmediate), 0);

    SemaphoreParameters negative(-5);
    Semaphore clamped(&negative);
    EXPECT_EQ(clamped.GetCount(), 0);

    Semaphore unset(nullptr, false);
    EXPECT_FALSE(unset.Init(nullptr));
    EXPECT_EQ(unset.Wait(kTimeoutImmediate), kResultError);
    SemaphoreParameters three(3);
    EXPECT_TRUE(unset.Init(&three));
    EXPECT_EQ(unset.Wait(kTimeoutImmediate), 2);
}

TEST(Semaphore, TimedWaitEndsAtTheDeadlineOrWhenPosted) {
    Semaphore s(0);
    const ThreadTime deadline = After(40);
    EXPECT_EQ(s.Wait(deadline), kResultTimeout);
    EXPECT_GE(GetThreadTime(), deadline);
    EXPECT_EQ(s.Wait(GetThreadTime() - ThreadTime(0, 1)), kResultTimeout);

    std::thread poster([&] {
        ThreadSleep(ThreadTime(0, 10000000));
        s.Post(1);
    });
    EXPECT_EQ(s.Wait(After(10000)), 0);
    poster.join();
}

// Many threads posting at once onto a bounded semaphore: exactly the maximum
// gets through, the rest are refused.
TEST(Semaphore, ConcurrentPostersNeverPassTheMaximum) {
    constexpr int kMax = 1000, kThreads = 8, kPostsEach = 1000;
    for (int round = 0; round < 10; ++round) {
        SemaphoreParameters params(0);
        params.mMaxCount = kMax;
        Semaphore s(&params);
        std::atomic<int> accepted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&] {
                while (!go.load()) {}
                for (int i = 0; i < kPostsEach; ++i) {
                    int r = s.Post(1);
                    if (r >= 0) {
                        EXPECT_LE(r, kMax);
                        accepted.fetch_add(1);
                    }
                }
            });
        }
        go.store(true);
        for (std::thread& t : posters) t.join();
        EXPECT_EQ(accepted.load(), kMax);
        EXPECT_EQ(s.GetCount(), kMax);
        int taken = 0;
        while (s.Wait(kTimeoutImmediate) >= 0) ++taken;
        EXPECT_EQ(taken, kMax);
    }
}

TEST(Futex, ThreeRecursiveLocksAreReleasedByTheThirdUnlock) {
    Futex f;
    f.Lock();
    f.Lock();
    f.Lock();
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        f.Lock();
        acquired.store(true);
        f.Unlock();
    });
    f.Unlock();
    f.Unlock();
    ThreadSleep(ThreadTime(0, 20000000));
    EXPECT_FALSE(acquired.load());
    f.Unlock();
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST(Futex, TryLockTakesAFreeOrOwnLockAndNeverWaits) {
    Futex f;
    ASSERT_TRUE(f.TryLock());
    ASSERT_TRUE(f.TryLock());  // the holder's own: one more level
    f.Lock();
    auto tryOnOtherThread = [&] {
        bool taken = false;
        std::thread other([&] {
            taken = f.TryLock();
            if (taken) f.Unlock();
        });
        other.join();
        return taken;
    };
    EXPECT_FALSE(tryOnOtherThread());
    f.Unlock();
    f.Unlock();
    EXPECT_FALSE(tryOnOtherThread());
    f.Unlock();
    EXPECT_TRUE(tryOnOtherThread());
}

// 8 threads x 100,000 lock/increment/unlock rounds end with the exact count;
// half of the threads take the lock recursively.
template <typename Lock>
void CountUnderLock(Lock&& lock, Lock&& unlock) {
    constexpr int kThreads = 8, kRounds = 100000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const bool recursive = t % 2 == 1;
        threads.emplace_back([&, recursive] {
            for (int i = 0; i < kRounds; ++i) {
                lock();
                if (recursive) lock();
                ++counter;
                if (recursive) unlock();
                unlock();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST(Concurrency, MutexCountsExactlyUnderContention) {
    Mutex m;
    std::function<void()> lock = [&] { ASSERT_GE(m.Lock(kTimeoutNone), 1); };
    std::function<void()> unlock = [&] { m.Unlock(); };
    CountUnderLock(lock, unlock);
    EXPECT_EQ(m.GetLockCount(), 0);
}

TEST(Concurrency, FutexCountsExactlyUnderContention) {
    Futex f;
    std::function<void()> lock = [&] { f.Lock(); };
    std::function<void()> unlock = [&] { f.Unlock(); };
    CountUnderLock(lock, unlock);
}

TEST(Concurrency, FutexCountsExactlyWhenLockersTryFirst) {
    Futex f;
    std::function<void()> lock = [&] {
        if (!f.TryLock()) f.Lock();
    };
    std::function<void()> unlock = [&] { f.Unlock(); };
    CountUnderLock(lock, unlock);
}

// Holders that keep the futex far longer than a spin lasts, so that the others sleep on it:
// every unlock must leave one of them woken (a lost wake hangs here), and holders never
// overlap, also while a woken sleeper and a newcomer race for the lock.
TEST(Concurrency, FutexWakesItsSleepersOneAfterAnother) {
    constexpr int kThreads = 6, kRounds = 20;
    Futex f;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    int rounds = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                f.Lock();
                if (inside.fetch_add(1) != 0) overlap = true;
                ++rounds;
                // Every other round short, so that newcomers and woken sleepers meet.
                if ((i + t) % 2 == 0) ThreadSleep(ThreadTime(0, 500000));
                inside.fetch_sub(1);
                f.Unlock();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(rounds, kThreads * kRounds);
    // Free again for a thread that has not waited.
    std::thread([&] {
        f.Lock();
        f.Unlock();
    }).join();
}

TEST(Concurrency, ProcessSharedMutexCountsExactlyUnderContention) {
    MutexParameters shared(false);
    Mutex m(&shared);
    std::function<void()> lock = [&] { ASSERT_GE(m.Lock(kTimeoutNone), 1); };
    std::function<void()> unlock = [&] { m.Unlock(); };
    CountUnderLock(lock, unlock);
    EXPECT_EQ(m.GetLockCount(), 0);
}

// Timed and immediate lockers beside blocking ones: every holder is alone.
TEST(Concurrency, TimedAndBlockingLockersExcludeEachOther) {
    Mutex m;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long rounds = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const ThreadTime deadline = t % 3 == 0 ? kTimeoutNone : t % 3 == 1 ? kTimeoutImmediate : After(1);
                if (m.Lock(deadline) < 1) continue;
                if (inside.fetch_add(1) != 0) overlap = true;
                ++rounds;
                inside.fetch_sub(1);
                m.Unlock();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_GE(rounds, 4000);
    EXPECT_EQ(m.GetLockCount(), 0);
}

// (The process-shared form leaves this to the POSIX mutex, which the thread checker would
// report as misuse.)
TEST(Mutex, UnlockByAThreadThatDoesNotHoldItIsRefused) {
    {
        Mutex m;
        ASSERT_EQ(m.Lock(kTimeoutNone), 1);
        int result = 0;
        bool taken = true;
        std::thread other([&] {
            result = m.Unlock();
            taken = m.Lock(kTimeoutImmediate) >= 1;
        });
        other.join();
        EXPECT_EQ(result, 1);  // the count before the call; the count stays decreased
        EXPECT_FALSE(taken);   // still held here
        EXPECT_EQ(m.GetLockCount(), 0);
        EXPECT_EQ(m.Unlock(), -1);
        // Free again; the count carries the refused call's decrease.
        std::thread after([&] {
            taken = m.Lock(kTimeoutImmediate) == 0;
            m.Unlock();
        });
        after.join();
        EXPECT_TRUE(taken);
    }
}

// A wait gives the mutex up whatever the depth and takes it back with that depth.
TEST(Condition, WaitReleasesARecursivelyHeldMutexAndRestoresItsDepth) {
    Mutex m;
    Condition c;
    bool ready = false;
    m.Lock(kTimeoutNone);
    m.Lock(kTimeoutNone);
    std::thread signaller([&] {
        m.Lock(kTimeoutNone);
        ready = true;
        c.Signal(false);
        m.Unlock();
    });
    while (!ready) ASSERT_EQ(c.Wait(&m, After(10000)), 0);
    EXPECT_EQ(m.GetLockCount(), 2);
    EXPECT_EQ(m.Unlock(), 1);
    EXPECT_EQ(m.Unlock(), 0);
    signaller.join();

    int result = 0;
    std::thread stranger([&] { result = c.Wait(&m, kTimeoutImmediate); });
    stranger.join();
    EXPECT_EQ(result, kResultError);
    EXPECT_EQ(m.GetLockCount(), 0);
}

// Two threads hand a turn back and forth 20,000 times; a lost wake-up shows as a time-out.
TEST(Concurrency, ConditionHandOffsLoseNoSignal) {
    for (bool intraProcess : {true, false}) {
        SCOPED_TRACE(intraProcess);
        MutexParameters parameters(intraProcess);
        Mutex m(&parameters);
        Condition c;
        int turn = 0;
        constexpr int kRounds = 20000;
        std::atomic<int> timeouts{0};
        auto player = [&](int me) {
            for (int i = 0; i < kRounds; ++i) {
                m.Lock(kTimeoutNone);
                while (turn % 2 != me)
                    if (c.Wait(&m, After(10000)) == kResultTimeout) ++timeouts;
                ++turn;
                c.Signal(true);
                m.Unlock();
            }
        };
        std::thread a(player, 0), b(player, 1);
        a.join();
        b.join();
        EXPECT_EQ(turn, 2 * kRounds);
        EXPECT_EQ(timeouts, 0);
        EXPECT_EQ(m.GetLockCount(), 0);
    }
}

// A child run of this binary starts with one thread, where Mutex and Futex take and give
// their words without the bus lock. Locks taken that way (recursively, and given up by a
// condition wait) stay held against the first thread started afterwards, which then sleeps
// on them or finds them free, and is handed them when the lone thread lets go.
QUARN_CHILD_TEST(LocksOfALoneThreadHoldAgainstTheFirstOtherThread) {
    if (!__libc_single_threaded) GTEST_SKIP() << "this run started with more than one thread";
    Mutex m;
    Futex f;
    Condition c;
    ASSERT_EQ(m.Lock(kTimeoutNone), 1);
    ASSERT_EQ(m.Lock(kTimeoutImmediate), 2);
    EXPECT_EQ(c.Wait(&m, kTimeoutImmediate), kResultTimeout);
    EXPECT_EQ(m.GetLockCount(), 2);
    f.Lock();
    f.Lock();
    ASSERT_TRUE(__libc_single_threaded);

    std::atomic<bool> tried{false};
    long shared = 0;
    std::thread other([&] {
        EXPECT_EQ(m.Lock(kTimeoutImmediate), kResultTimeout);
        tried = true;
        EXPECT_EQ(m.Lock(kTimeoutNone), 1);
        EXPECT_EQ(shared, 1);
        ++shared;
        EXPECT_EQ(m.Unlock(), 0);
        f.Lock();
        EXPECT_EQ(shared, 2);
        ++shared;
        f.Unlock();
    });
    while (!tried) ThreadSleep(ThreadTime(0, 1000000));
    ++shared;
    EXPECT_EQ(m.Unlock(), 1);
    EXPECT_EQ(m.Unlock(), 0);
    f.Unlock();
    // The futex is still held here; the other thread takes it after the mutex.
    while (m.Lock(kTimeoutNone) == 1 && shared < 2) {
        m.Unlock();
        ThreadSleep(ThreadTime(0, 1000000));
    }
    m.Unlock();
    f.Unlock();
    other.join();
    EXPECT_EQ(shared, 3);
    EXPECT_EQ(m.GetLockCount(), 0);
}

TEST(Mutex, LocksOfALoneThreadHoldAgainstTheFirstOtherThread) {
    using namespace QuarnThreadTest;
    ExpectChildPassed(
            RunChild(ChildTestArguments("LocksOfALoneThreadHoldAgainstTheFirstOtherThread"), {ChildEnvironment()}));
}
