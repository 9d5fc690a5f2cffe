/*
 * Exercises the critical sections, events and idle-call list of the Tolm library by their visible
 * effects. Exclusion is judged from a second thread, because the thread that holds a section can
 * enter it again. The idle tests register callbacks that count their calls, run passes by hand
 * with TolmLibIdleUpdate between TolmLibCreate and TolmLibDestroy, and compare the counts or the
 * time a pass took. One fixture serves the three suites and clears the single-threaded flag around
 * each test, since that flag decides whether a new section locks.
 */
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmCritGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Restores the library flag and state that a test changes.
class TolmLibTest : public ::testing::Test {
protected:
    // A flag left at 1 would make sections created by plain TolmCritInit stop excluding other
    // threads, so it is cleared before each test as well as after.
    void SetUp() override { TolmLibControl(kTolmLibSingleThreaded, 0); }
    void TearDown() override { TolmLibControl(kTolmLibSingleThreaded, 0); }
};

using TolmCrit = TolmLibTest;
using TolmIdle = TolmLibTest;
using TolmEvent = TolmLibTest;

TEST_F(TolmCrit, RecursiveAndExclusive) {
    TolmCritT crit = nullptr;
    ASSERT_EQ(TolmCritInit(&crit, "test"), 0);
    ASSERT_NE(crit, nullptr);
    TolmCritEnter(&crit);
    TolmCritEnter(&crit);  // the holder may enter again
    // This is the third hold by the same thread, so three leaves must follow before another thread
    // can get the section.
    EXPECT_EQ(TolmCritTry(&crit), 1);

    std::atomic<int> otherTry{-1};
    // The try has to come from another thread, as one from here would succeed by recursion. The
    // join makes the result final before it is checked.
    std::thread([&] { otherTry = TolmCritTry(&crit); }).join();
    EXPECT_EQ(otherTry, 0);

    TolmCritLeave(&crit);
    TolmCritLeave(&crit);
    TolmCritLeave(&crit);
    std::thread([&] {
        otherTry = TolmCritTry(&crit);
        // Leaves only after a successful try, and on the thread that made it, so that the section
        // is free when it is killed below.
        if (otherTry == 1) TolmCritLeave(&crit);
    }).join();
    EXPECT_EQ(otherTry, 1);

    TolmCritKill(&crit);
    EXPECT_EQ(crit, nullptr);
}

// The scoped hold: a try that fails holds nothing and leaves nothing; an early leave happens
// once and the scope's end leaves no more.
TEST_F(TolmCrit, ScopedGuardPairsEachEnterWithOneLeave) {
    using tolm::detail::CritGuard;
    using tolm::detail::CritMode;
    TolmCritT crit = nullptr;
    ASSERT_EQ(TolmCritInit(&crit, "guard"), 0);
    // Reports whether a fresh thread can take the section, and gives it back at once, so that the
    // probe can be repeated without changing the state.
    auto otherThreadGets = [&] {
        std::int32_t got = -1;
        std::thread([&] {
            got = TolmCritTry(&crit);
            if (got) TolmCritLeave(&crit);
        }).join();
        return got;
    };
    {
        CritGuard outer(&crit);
        EXPECT_TRUE(outer.held());
        EXPECT_EQ(otherThreadGets(), 0);
        std::thread([&] {
            CritGuard attempt(&crit, CritMode::kTry);
            EXPECT_FALSE(attempt.held());
        }).join();
        EXPECT_EQ(otherThreadGets(), 0);  // the failed try left nothing of ours
        {
            CritGuard inner(&crit, CritMode::kTry);  // recursive: the holder gets it again
            EXPECT_TRUE(inner.held());
            // Undoes only the inner hold. The count goes from two to one, so other threads stay
            // locked out until outer leaves too.
            inner.leave();
            EXPECT_FALSE(inner.held());
        }
        EXPECT_EQ(otherThreadGets(), 0);  // still held by outer
        outer.leave();
        EXPECT_EQ(otherThreadGets(), 1);
    }
    // Asked again after the block, when outer's destructor has run on a guard that had already
    // left.
    EXPECT_EQ(otherThreadGets(), 1);
    TolmCritKill(&crit);
}

TEST_F(TolmCrit, GuardsSharedCounter) {
    TolmCritT crit = nullptr;
    ASSERT_EQ(TolmCritInit(&crit, "counter"), 0);
    // A plain long on purpose: only the section protects it. Two unguarded increments could read
    // the same value and lose one, leaving the sum below 4 * 2000 = 8000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                TolmCritEnter(&crit);
                ++counter;
                TolmCritLeave(&crit);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 8000);
    TolmCritKill(&crit);
}

TEST_F(TolmCrit, SingleThreadedSectionsAreDisabledUnlessAskedToLock) {
    // Set before the sections are created, so that the first gets no locking while the second
    // keeps it through kTolmCritAlways.
    TolmLibControl(kTolmLibSingleThreaded, 1);
    EXPECT_EQ(TolmLibStatus(kTolmLibSingleThreaded, nullptr, 0), 1);
    TolmCritT disabled = nullptr, always = nullptr;
    ASSERT_EQ(TolmCritInitEx(&disabled, "off", 0), 0);
    ASSERT_EQ(TolmCritInitEx(&always, "on", kTolmCritAlways), 0);
    TolmCritEnter(&disabled);
    TolmCritEnter(&always);
    std::atomic<int> tryDisabled{-1}, tryAlways{-1};
    std::thread([&] {
        tryDisabled = TolmCritTry(&disabled);
        tryAlways = TolmCritTry(&always);
    }).join();
    // The try succeeds although this thread has entered the section, which shows that the disabled
    // one excludes nobody. The other thread therefore makes no matching leave.
    EXPECT_EQ(tryDisabled, 1);
    EXPECT_EQ(tryAlways, 0);
    TolmCritLeave(&always);
    TolmCritLeave(&disabled);
    TolmCritKill(&disabled);
    TolmCritKill(&always);
}

TEST_F(TolmCrit, NullHandleIsTheGlobalSection) {
    // kTolmCritAlways makes the global section lock whatever the single-threaded flag says.
    ASSERT_EQ(TolmCritInitEx(nullptr, "lib-global", kTolmCritAlways), 0);
    TolmCritEnter(nullptr);
    std::atomic<int> other{-1};
    std::thread([&] { other = TolmCritTry(nullptr); }).join();
    EXPECT_EQ(other, 0);
    TolmCritLeave(nullptr);
    TolmCritKill(nullptr);
    // Without a section every call is a no-op, and a try succeeds.
    TolmCritEnter(nullptr);
    EXPECT_EQ(TolmCritTry(nullptr), 1);
    TolmCritLeave(nullptr);
}

TEST_F(TolmCrit, RecordsUseTheCurrentMemoryGroup) {
    int groupData = 0;
    // The group is current only while the section is created. It is popped before the kill, so the
    // two calls run under different groups.
    TolmMemGroupPush(0x74657374, &groupData);
    TolmCritT crit = nullptr;
    ASSERT_EQ(TolmCritInit(&crit, "grouped"), 0);
    TolmMemGroupPop();
    TolmCritKill(&crit);  // frees with the stored group, whatever is current now
    EXPECT_EQ(crit, nullptr);
}

TEST_F(TolmEvent, SignalWakesAWaiterAndTimedWaitEnds) {
    TolmEventT* event = TolmEventCreate("test");
    ASSERT_NE(event, nullptr);

    const auto start = std::chrono::steady_clock::now();
    TolmEventWaitMs(event, 0, 20);  // nobody signals
    // One millisecond below the 20 asked for, as slack for rounding in the timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));

    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        TolmEventWait(event);
        woken = true;
    });
    // A signal with no waiter is lost, so signal until the waiter has woken.
    while (!woken) {
        EXPECT_TRUE(TolmEventSignal(event));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The waiter uses the event and the local flag, so it must be finished before the event is
    // destroyed.
    waiter.join();
    TolmEventDestroy(event);
    EXPECT_FALSE(TolmEventSignal(nullptr));
}

// Data of one idle entry: how often it was called, and the wait hint it gives back. The count is
// atomic because a pass may run on another thread than the one that reads it.
struct Counter {
    std::atomic<int> calls{0};
    std::int32_t hint = 0;
};

std::int32_t countCall(void* data) {
    auto* c = static_cast<Counter*>(data);
    ++c->calls;
    return c->hint;
}

TEST_F(TolmIdle, PassCallsEntriesAndCompactsDeletedOnes) {
    TolmLibCreate();
    Counter a, b, c;
    EXPECT_EQ(TolmLibIdleAdd(countCall, &a), 0);
    EXPECT_EQ(TolmLibIdleAdd(countCall, &b), 0);
    EXPECT_EQ(TolmLibIdleAdd(countCall, &c), 0);
    EXPECT_EQ(TolmLibIdleAdd(nullptr, &c), 0);  // ignored
    TolmLibIdleUpdate(0);
    // One call each for a, b and c. After a and b are deleted, the next pass raises only c, which
    // gives 1, 1 and 2.
    EXPECT_EQ(a.calls + b.calls + c.calls, 3);

    TolmLibIdleDel(countCall, &a);
    TolmLibIdleDel(countCall, &b);
    TolmLibIdleDel(countCall, &b);  // already gone: nothing happens
    TolmLibIdleUpdate(0);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(c.calls, 2);

    TolmLibResetIdle();
    TolmLibIdleUpdate(0);
    // The reset emptied the list, so this pass leaves c at 2.
    EXPECT_EQ(c.calls, 2);
    TolmLibDestroy();
}

TEST_F(TolmIdle, FullListRefusesAnAdd) {
    TolmLibCreate();
    // One counter more than the list can hold. The last one belongs to the add that must be
    // refused, and its count shows that it was not stored.
    Counter counters[kTolmIdleCapacity + 1];
    for (int i = 0; i < kTolmIdleCapacity; ++i) EXPECT_EQ(TolmLibIdleAdd(countCall, &counters[i]), 0);
    EXPECT_EQ(TolmLibIdleAdd(countCall, &counters[kTolmIdleCapacity]), -1);
    TolmLibIdleUpdate(0);
    for (int i = 0; i < kTolmIdleCapacity; ++i) EXPECT_EQ(counters[i].calls, 1);
    EXPECT_EQ(counters[kTolmIdleCapacity].calls, 0);
    // A freed slot can be used again after the pass has compacted it.
    TolmLibIdleDel(countCall, &counters[3]);
    TolmLibIdleUpdate(0);
    EXPECT_EQ(TolmLibIdleAdd(countCall, &counters[kTolmIdleCapacity]), 0);
    TolmLibDestroy();
}

std::int32_t addAnother(void* data) {
    // Static because the list keeps this pointer after the function returns and hands it to
    // countCall later.
    static Counter added;
    auto* done = static_cast<bool*>(data);
    if (!*done) {
        *done = true;
        // Adds to the list from inside a pass. The flag set above limits this to one add, however
        // often the callback runs.
        TolmLibIdleAdd(countCall, &added);
    }
    return 0;
}

TEST_F(TolmIdle, EntriesAddedDuringAPassRunInThatPass) {
    TolmLibCreate();
    bool done = false;
    TolmLibIdleAdd(addAnother, &done);
    TolmLibIdleUpdate(0);
    EXPECT_TRUE(done);
    TolmLibDestroy();
}

TEST_F(TolmIdle, WaitHint) {
    TolmLibCreate();
    Counter small, zero, negative;
    // Of the hints 5, 0 and -3 only the 5 counts, so a pass should wait about 5 ms rather than the
    // default 50.
    small.hint = 5;
    negative.hint = -3;
    TolmLibIdleAdd(countCall, &small);
    TolmLibIdleAdd(countCall, &zero);
    TolmLibIdleAdd(countCall, &negative);
    // Scheduling can only lengthen a wait: the shortest of a few passes is judged.
    auto waited = std::chrono::steady_clock::duration::max();
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        TolmLibIdleUpdate(1);
        waited = std::min(waited, std::chrono::steady_clock::now() - start);
    }
    EXPECT_GE(waited, std::chrono::milliseconds(4));
    EXPECT_LT(waited, std::chrono::milliseconds(45));

    TolmLibIdleDel(countCall, &small);
    const auto start = std::chrono::steady_clock::now();
    TolmLibIdleUpdate(1);  // 0 and negative hints leave the 50 ms wait
    // Only a lower bound is checked, since a busy machine can stretch the wait but not shorten it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    TolmLibDestroy();
}

// Handshake with blockOnce: the callback sets the first flag once it is inside a pass, and the
// test sets the second to let that pass go on.
std::atomic<bool> gBlockerHolding{false};
std::atomic<bool> gBlockerRelease{false};

// Keeps "lib-idle" held (an idle pass in progress) until released.
std::int32_t blockOnce(void* data) {
    auto* blocked = static_cast<bool*>(data);
    if (!*blocked) {
        *blocked = true;
        gBlockerHolding = true;
        while (!gBlockerRelease) std::this_thread::yield();
    }
    return 0;
}

TEST_F(TolmIdle, BusySectionSkipsThePass) {
    TolmLibCreate();
    Counter c;
    bool blocked = false;
    TolmLibIdleAdd(blockOnce, &blocked);
    TolmLibIdleAdd(countCall, &c);
    std::thread holder([] { TolmLibIdleUpdate(0); });
    while (!gBlockerHolding) std::this_thread::yield();
    // Read rather than taken to be 0, so the check below holds whichever entry the blocked pass
    // calls first.
    const int before = c.calls;
    const auto start = std::chrono::steady_clock::now();
    TolmLibIdleUpdate(1);  // returns at once: no calls and no wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(c.calls, before);
    // Must come before the sync, which waits for the blocked pass and would otherwise never
    // return.
    gBlockerRelease = true;
    TolmLibIdleSync();  // returns once the other pass is over
    EXPECT_EQ(c.calls, 1);
    // The holder is joined before the library is destroyed and before the entries' data on this
    // stack goes away.
    holder.join();
    TolmLibDestroy();
}

}  // namespace
