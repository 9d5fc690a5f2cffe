/*
 * Runs Barrier and RWMutex with real threads and checks what their calls return. Results from the
 * threads are gathered in atomics and judged after a join or a semaphore post. Waits that should
 * fail use short or expired absolute deadlines; the others are unbounded or generous.
 */
#include <quarn/thread/Barrier.h>
#include <quarn/thread/RWMutex.h>
#include <quarn/thread/Semaphore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Quarn::Thread;

namespace {
// The addition carries whole seconds out of the nanoseconds: After(5000) adds 5000000000 ns, which
// becomes 5 s.
ThreadTime After(int64_t milliseconds) { return GetThreadTime() + ThreadTime(0, milliseconds * 1000000); }
ThreadTime Past() { return GetThreadTime() - ThreadTime(1, 0); }
}  // namespace

TEST(Barrier, EachCycleHasExactlyOneCompletingThread) {
    constexpr int kThreads = 8;
    constexpr int kCycles = 300;
    Barrier barrier(kThreads);
    // One slot per cycle: a barrier that mixed two cycles would upset the 1 and 7 expected of
    // each.
    std::vector<std::atomic<int>> zeros(kCycles), ones(kCycles);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int cycle = 0; cycle < kCycles; ++cycle) {
                int r = barrier.Wait(kTimeoutNone);
                if (r == 0) ++zeros[cycle];
                else if (r == 1) ++ones[cycle];
                else ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(zeros[cycle].load(), 1) << "cycle " << cycle;
        ASSERT_EQ(ones[cycle].load(), kThreads - 1) << "cycle " << cycle;
    }
}

TEST(Barrier, TimedOutWaiterGivesItsArrivalBack) {
    Barrier barrier(2);
    EXPECT_EQ(barrier.Wait(Past()), kResultTimeout);
    // Had the first arrival stayed counted, this lone waiter would complete the cycle.
    EXPECT_EQ(barrier.Wait(After(30)), kResultTimeout);

    std::atomic<int> other{-9};
    std::thread t([&] { other = barrier.Wait(kTimeoutNone); });
    int mine = barrier.Wait(kTimeoutNone);
    t.join();
    // Either thread may complete the cycle, so the results are 0 and 1 in either order; the
    // initial -9 cannot make up a sum of 1.
    EXPECT_EQ(mine + other.load(), 1);
    EXPECT_TRUE(mine == 0 || mine == 1);
}

TEST(Barrier, InitOnlyOnceAndNotWithoutParameters) {
    Barrier unset(nullptr, false);
    EXPECT_EQ(unset.Wait(kTimeoutImmediate), kResultError);
    EXPECT_FALSE(unset.Init(nullptr));
    BarrierParameters one(1, true, "a name longer than fifteen");
    // The name is cut to its first 15 characters.
    EXPECT_STREQ(one.mName, "a name longer t");
    // The refused null above did not use up the one initialisation.
    EXPECT_TRUE(unset.Init(&one));
    EXPECT_FALSE(unset.Init(&one));
    // With a count of 1 each Wait completes a cycle alone, and does so again on the next call.
    EXPECT_EQ(unset.Wait(kTimeoutNone), 0);
    EXPECT_EQ(unset.Wait(kTimeoutNone), 0);
}

TEST(RWMutex, ReadersShareAndAWriterWaitsForThemAll) {
    RWMutex m;
    EXPECT_EQ(m.Lock(RWMutex::kLockTypeRead), 1);
    EXPECT_EQ(m.Lock(RWMutex::kLockTypeRead), 2);
    EXPECT_EQ(m.Lock(RWMutex::kLockTypeRead), 3);
    EXPECT_EQ(m.Lock(RWMutex::kLockTypeWrite, kTimeoutImmediate), kResultTimeout);
    EXPECT_EQ(m.Lock(RWMutex::kLockTypeWrite, After(20)), kResultTimeout);
    // A type of 0 takes no lock: the result is 0 and the three readers stay.
    EXPECT_EQ(m.Lock(RWMutex::LockType(0)), 0);
    EXPECT_EQ(m.GetLockCount(RWMutex::kLockTypeRead), 3);

    Semaphore locked(0), release(0);
    std::atomic<int> writerResult{-9};
    std::thread writer([&] {
        writerResult = m.Lock(RWMutex::kLockTypeWrite, kTimeoutNone);
        locked.Post();
        release.Wait();
        m.Unlock();
    });
    // No post within 50 ms means the writer is still held up by the three readers.
    EXPECT_EQ(locked.Wait(After(50)), kResultTimeout);
    EXPECT_EQ(m.Unlock(), 2);
    EXPECT_EQ(m.Unlock(), 1);
    EXPECT_EQ(m.Unlock(), 0);
    ASSERT_GE(locked.Wait(After(5000)), 0);
    // Stored before the post that was just waited for, so it is already set here.
    EXPECT_EQ(writerResult.load(), 1);
    EXPECT_EQ(m.GetLockCount(RWMutex::kLockTypeWrite), 1);
    EXPECT_EQ(m.Lock(RWMutex::kLockTypeRead, After(20)), kResultTimeout);
    release.Post();
    writer.join();
    EXPECT_EQ(m.GetLockCount(RWMutex::kLockTypeWrite), 0);
    EXPECT_EQ(m.Lock(RWMutex::kLockTypeRead, kTimeoutImmediate), 1);
    EXPECT_EQ(m.Unlock(), 0);
}

TEST(RWMutex, WriterNeverOverlapsAnyone) {
    RWMutex* m = RWMutexFactory::CreateRWMutex();
    ASSERT_NE(m, nullptr);
    std::atomic<int> readers{0}, writers{0}, overlaps{0}, reads{0}, writes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                if (m->Lock(RWMutex::kLockTypeRead) < 1) ++overlaps;
                // Each side raises its own counter before reading the other's, so if a reader and
                // a writer were ever inside together, at least one of them would see it.
                ++readers;
                if (writers.load() != 0) ++overlaps;
                ++reads;
                // Lowered before Unlock; afterwards, a writer rightly let in could still see this
                // reader and count a false overlap.
                --readers;
                m->Unlock();
            }
        });
    }
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 500; ++n) {
                if (m->Lock(RWMutex::kLockTypeWrite) != 1) ++overlaps;
                if (++writers != 1 || readers.load() != 0) ++overlaps;
                ++writes;
                --writers;
                m->Unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(reads.load(), 6 * 2000);
    EXPECT_EQ(writes.load(), 2 * 500);
    RWMutexFactory::DestroyRWMutex(m);
}
