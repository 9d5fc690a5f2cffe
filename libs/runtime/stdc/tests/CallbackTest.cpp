/*
 * Drives a CallbackManager and checks which callbacks it fires, when, and with what values. Most
 * tests step it by hand through Update and OnUserEvent; the last three let its own thread run and
 * poll for results. RecordingCallback stores the value pairs it receives under a mutex, so a test
 * can read them while that thread is still firing. ManagerProbe exposes the manager's seed, list
 * and time estimates, and ReferenceDraws replays the jitter so that exact due values can be
 * predicted. A manager needs a successful Init before callbacks are started on it.
 */
#include <quarn/stdc/Callback.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Quarn::StdC;

namespace {

// What a recording callback has received; a base of its own so that it exists before the
// callback's constructor sends the assignment notice.
class CallRecord {
public:
    // Returns a copy made under the lock, so callers can iterate without holding the mutex while
    // the manager thread appends.
    std::vector<std::pair<uint64_t, uint64_t>> Calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    // Counts exact pairs in one snapshot. The notices are told apart by their delta of 0: {0, 0}
    // on assignment, {1, 0} on a stop.
    size_t Count(uint64_t absolute, uint64_t delta) {
        size_t n = 0;
        for (auto& c : Calls()) n += (c.first == absolute && c.second == delta);
        return n;
    }

protected:
    // Runs on whichever thread fires the callback. The context must be a CallRecord pointer, since
    // the void pointer is cast straight back to that type.
    static void Record(Callback*, void* context, uint64_t absolute, uint64_t delta) {
        auto* self = static_cast<CallRecord*>(context);
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mCalls.emplace_back(absolute, delta);
    }

private:
    std::mutex mMutex;
    std::vector<std::pair<uint64_t, uint64_t>> mCalls;
};

// CallRecord must stay the first base: bases are built in declaration order, whatever the
// initializer list says, and destroyed in reverse, so the record also outlives the Callback part.
class RecordingCallback : public CallRecord, public Callback {
public:
    // The explicit cast matters because of the two bases: a RecordingCallback pointer turned into
    // void* need not be the address of the CallRecord part that Record casts back to.
    RecordingCallback(int64_t period, int64_t precision, int type, bool notifications = false)
        : CallRecord(),
          Callback(&CallRecord::Record, static_cast<CallRecord*>(this), period, precision, type, notifications) {}

    int64_t NextValue() const { return mnNextValue; }
};

// Opens up what the manager keeps, for checks of its draws and markers.
class ManagerProbe : public CallbackManager {
public:
    // Changes with the draws, so a test that wants to replay them has to read it before the first
    // one.
    uint32_t Seed() const { return mnRandomSeed; }
    // Counts list entries, including those cleared by a removal until the next Update drops them.
    size_t ListSize() const { return mCallbacks.size(); }
    int64_t TimeMarker() const { return mnNextTimeMarker; }
    double NanosecondsPerTick() const { return mfNanosecondsPerTick; }
};

// The jitter generator, written out from its definition.
struct ReferenceDraws {
    uint32_t seed;
    // Keeps the low 32 bits as the new seed but returns bits 16 to 47 of the 64-bit result. Seed 1
    // gives x = 1103527590, which becomes the seed, and returns 16838.
    uint32_t Next() {
        uint64_t x = uint64_t(seed) * 1103515245u + 12345u;
        seed = uint32_t(x);
        return uint32_t(x >> 16);
    }
    // Gives an even draw from 0 to n - 1. A power of two scales one draw; other sizes redraw when
    // the value falls in the incomplete last block of n below 2^32. For n = 7 that block starts at
    // 4294967292, so the top four values are rejected.
    uint32_t Below(uint32_t n) {
        if ((n & (n - 1)) == 0) return uint32_t((uint64_t(Next()) * n) >> 32);
        for (;;) {
            // Held in 64 bits so that the block-end sum below can pass 2^32 instead of wrapping
            // round to a small, accepted value.
            uint64_t random = Next();
            uint64_t r = random % n;
            if (random - r + (n - 1) < (uint64_t(1) << 32)) return uint32_t(r);
        }
    }
};

TEST(CallbackManager, TickCallbacksFireEveryPeriodUpdates) {
    for (int64_t period : {1, 3}) {
        SCOPED_TRACE(period);
        CallbackManager manager;
        ASSERT_TRUE(manager.Init());
        RecordingCallback callback(period, 0, Callback::kTypeTick);
        ASSERT_TRUE(callback.Start(&manager));
        // Nine updates are ticks 1 to 9, so period 3 is expected to give {3, 3}, {6, 3} and {9,
        // 3}.
        for (int i = 0; i < 9; ++i) manager.Update();
        std::vector<std::pair<uint64_t, uint64_t>> expected;
        for (uint64_t tick = period; tick <= 9; tick += period) expected.emplace_back(tick, period);
        EXPECT_EQ(callback.Calls(), expected);
    }
}

TEST(CallbackManager, UserEventCallbackCountsEventsFromZero) {
    CallbackManager manager;
    ASSERT_TRUE(manager.Init());
    for (int i = 0; i < 5; ++i) manager.OnUserEvent();
    RecordingCallback callback(2, 0, Callback::kTypeUserEvent);
    ASSERT_TRUE(callback.Start(&manager));
    manager.Update();  // its base is 0, so 5 events already make it due
    manager.OnUserEvent();
    manager.Update();  // 6 < 7
    manager.OnUserEvent();
    manager.Update();
    // After the late firing at 5 the next due value is 5 + 2 = 7. The missed values 2 and 4 get no
    // calls of their own.
    std::vector<std::pair<uint64_t, uint64_t>> expected{{5, 5}, {7, 2}};
    EXPECT_EQ(callback.Calls(), expected);
}

TEST(CallbackManager, CallbackAddedTwiceIsListedAndFiredOnce) {
    ManagerProbe manager;
    ASSERT_TRUE(manager.Init());
    RecordingCallback callback(1, 0, Callback::kTypeTick);
    EXPECT_TRUE(manager.Add(&callback, false));
    EXPECT_TRUE(manager.Add(&callback, false));
    // Start on a callback that Add has already listed succeeds too, and must not list it a third
    // time.
    EXPECT_TRUE(callback.Start(&manager));
    EXPECT_EQ(manager.ListSize(), 1u);
    manager.Update();
    manager.Update();
    EXPECT_EQ(callback.Calls().size(), 2u);
}

// Callbacks that end after one firing: by their own Stop, by the default function, one-shot.
TEST(CallbackManager, CallbacksThatStopFireOnce) {
    CallbackManager manager;
    ASSERT_TRUE(manager.Init());

    // Reached through the context pointer, because only a lambda without captures converts to a
    // plain function pointer.
    int selfStopCalls = 0;
    // Stops itself from inside its own call, so the manager has to cope with an entry being taken
    // off while Update is firing it.
    Callback selfStopping(
            [](Callback* c, void* context, uint64_t, uint64_t) {
                ++*static_cast<int*>(context);
                c->Stop();
            },
            &selfStopCalls, 1, 0, Callback::kTypeTick);
    Callback nullFunction(nullptr, nullptr, 1, 0, Callback::kTypeTick);
    RecordingCallback oneShot(1, 0, Callback::kTypeTick);

    ASSERT_TRUE(selfStopping.Start(&manager));
    ASSERT_TRUE(nullFunction.Start(&manager));
    // The second argument makes this a one-shot: its function only records, so nothing but the
    // manager can stop it.
    ASSERT_TRUE(oneShot.Start(&manager, true));
    // Added directly: still taken off by its own stop.
    Callback addedDirectly(nullptr, nullptr, 1, 0, Callback::kTypeTick);
    ASSERT_TRUE(manager.Add(&addedDirectly, false));

    // Five updates with period 1 would give five calls if a stop did not take effect.
    for (int i = 0; i < 5; ++i) manager.Update();
    EXPECT_EQ(selfStopCalls, 1);
    EXPECT_EQ(oneShot.Calls().size(), 1u);
    for (Callback* c :
         {static_cast<Callback*>(&selfStopping), &nullFunction, static_cast<Callback*>(&oneShot), &addedDirectly})
        EXPECT_FALSE(c->IsStarted());

    // The default function stopped them: firing again needs a new Start.
    ASSERT_TRUE(nullFunction.Start(&manager));
    EXPECT_TRUE(nullFunction.IsStarted());
    manager.Update();
    EXPECT_FALSE(nullFunction.IsStarted());
}

// After a firing the next due value is current + period + draw - p, with a draw from 0 to 2p - 2.
// For 10/4 that is 6 to 12 ticks ahead. The test makes the same draws in the same order, so one
// draw too many or too few on either side breaks the later comparisons.
TEST(CallbackManager, JitteredDueValuesFollowTheGenerator) {
    struct Case {
        int64_t period;
        int64_t precision;
    };
    // 3/1 has a single possible draw, 0, and so a jitter of -1. The last case has p = 3 with
    // period 2, so a jitter of -3 or -2 would not land after the current tick.
    for (Case c : {Case{10, 4}, Case{3, 1}, Case{100, 60}, Case{2, 0x100000003}}) {
        SCOPED_TRACE(testing::Message() << c.period << "/" << c.precision);
        ManagerProbe manager;
        ASSERT_TRUE(manager.Init());
        const int64_t p = int32_t(c.precision);  // only the low 32 bits count
        // Copies the seed before Start, which makes the first draw.
        ReferenceDraws draws{manager.Seed()};

        // Moves the tick count to 3, to show that the first due value counts from the current tick
        // and not from 0.
        for (int i = 0; i < 3; ++i) manager.Update();
        RecordingCallback callback(c.period, c.precision, Callback::kTypeTick);
        ASSERT_TRUE(callback.Start(&manager));
        int64_t expected = 3 + c.period;
        // The draw is used up even when its jitter is not positive and is dropped, which keeps the
        // two generators in step.
        int64_t jitter = int64_t(draws.Below(uint32_t(2 * p - 1))) - p;
        if (jitter > 0) expected += jitter;  // a first due value is only ever delayed
        ASSERT_EQ(callback.NextValue(), expected);

        for (int firing = 0; firing < 40; ++firing) {
            while (callback.Calls().size() == size_t(firing)) manager.Update();
            const int64_t current = int64_t(callback.Calls().back().first);
            ASSERT_EQ(current, expected);
            expected = current + c.period;
            const int64_t jittered = expected + int64_t(draws.Below(uint32_t(2 * p - 1))) - p;
            // A jittered value at or before the current tick is dropped for the plain period: with
            // 2/3 and a draw of 0, current - 1 gives way to current + 2.
            if (jittered > current) expected = jittered;
            ASSERT_EQ(callback.NextValue(), expected);
            const int64_t ahead = expected - current;
            EXPECT_GE(ahead, c.period - p);
            EXPECT_LE(ahead, c.period + p - 2);
        }
    }
}

TEST(CallbackManager, ManyCallbacksRemovalsAndFreedSlots) {
    ManagerProbe manager;
    ASSERT_TRUE(manager.Init());
    // Held by pointer because the manager keeps the callbacks' addresses, which must not change
    // when the vector grows.
    std::vector<std::unique_ptr<RecordingCallback>> callbacks;
    for (int i = 0; i < 20; ++i) {
        callbacks.push_back(std::make_unique<RecordingCallback>(1, 0, Callback::kTypeTick, true));
        ASSERT_TRUE(callbacks.back()->Start(&manager));
    }
    manager.Update();
    for (int i = 0; i < 20; i += 2) EXPECT_TRUE(manager.Remove(callbacks[i].get()));
    // The callback is no longer listed, so a second removal reports false and sends no further
    // notice.
    EXPECT_FALSE(manager.Remove(callbacks[0].get()));
    manager.Update();  // drops the cleared entries
    EXPECT_EQ(manager.ListSize(), 10u);
    RecordingCallback late(1, 0, Callback::kTypeTick);
    ASSERT_TRUE(late.Start(&manager));
    manager.Update();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(callbacks[i]->Count(1, 0), i % 2 == 0 ? 1u : 0u);  // one stop notice each
        // Removed callbacks have the assignment, tick 1 and the stop notice; the others have the
        // assignment and ticks 1 to 3.
        EXPECT_EQ(callbacks[i]->Calls().size(), i % 2 == 0 ? 3u : 4u);
        EXPECT_EQ(callbacks[i]->IsStarted(), i % 2 != 0);
    }
    EXPECT_EQ(late.Calls().size(), 1u);
}

TEST(CallbackManager, ShutdownStopsEveryCallbackWithANotice) {
    // On the heap so that the destructor can be run before the last check.
    auto manager = std::make_unique<CallbackManager>();
    ASSERT_TRUE(manager->Init());
    RecordingCallback time(1000000000, 0, Callback::kTypeTime, true);
    RecordingCallback tick(5, 0, Callback::kTypeTick, true);
    RecordingCallback user(5, 0, Callback::kTypeUserEvent, true);
    // No Update runs and the time period is one second, so only notices are expected here.
    for (RecordingCallback* c : {&time, &tick, &user}) {
        EXPECT_EQ(c->Calls(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));  // assigned
        ASSERT_TRUE(c->Start(manager.get()));
    }
    manager->Shutdown();
    for (RecordingCallback* c : {&time, &tick, &user}) {
        EXPECT_FALSE(c->IsStarted());
        EXPECT_EQ(c->Calls(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {1, 0}}));
    }
    // After Shutdown the manager takes no callbacks, either directly or through Start.
    EXPECT_FALSE(manager->Add(&tick, false));
    EXPECT_FALSE(tick.Start(manager.get()));
    manager.reset();  // a second shutdown by the destructor notifies nobody again
    EXPECT_EQ(tick.Calls().size(), 2u);
}

TEST(CallbackManager, DefaultManagerServesCallbacksStartedWithoutOne) {
    // The default manager is shared by the whole process, so the test clears it first, and again
    // at the end before its local manager goes out of scope.
    Callback::SetDefaultCallbackManager(nullptr);
    RecordingCallback callback(1, 0, Callback::kTypeTick);
    EXPECT_FALSE(callback.Start(nullptr));
    CallbackManager manager;
    ASSERT_TRUE(manager.Init());
    Callback::SetDefaultCallbackManager(&manager);
    EXPECT_TRUE(callback.Start(nullptr));
    manager.Update();
    EXPECT_EQ(callback.Calls().size(), 1u);
    callback.Stop();
    Callback::SetDefaultCallbackManager(nullptr);
}

// Reads the name of each thread of this process from /proc. An unreadable directory gives an empty
// list, and a thread that ends between the listing and the read is skipped.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Linux keeps at most 15 characters of a thread name, and "CallbackManager" is exactly that long,
// so comparing whole names works.
size_t CountThreadsNamed(const std::string& name) {
    size_t n = 0;
    for (auto& s : ThreadNames()) n += s == name;
    return n;
}

// Waits up to a generous bound for a condition the manager thread brings about.
template <typename F>
bool Eventually(F condition) {
    // The steady clock keeps the bound right even if the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(CallbackManager, AsynchronousManagerFiresTimeCallbacksOnItsThread) {
    // Other threads may already carry the name, so the checks are relative to this count.
    const size_t before = CountThreadsNamed("CallbackManager");
    CallbackManager manager;
    ASSERT_TRUE(manager.Init(true, true));
    EXPECT_TRUE(Eventually([&] { return CountThreadsNamed("CallbackManager") == before + 1; }));

    RecordingCallback callback(100000000, 0, Callback::kTypeTime);
    ASSERT_TRUE(callback.Start(&manager));
    ASSERT_TRUE(Eventually([&] { return callback.Calls().size() >= 3; }));
    uint64_t previous = 0;
    for (auto& [absolute, delta] : callback.Calls()) {
        // A firing may come late but not early, so the period of 100 ms is only a lower bound.
        EXPECT_GE(delta, 100000000u);
        EXPECT_GT(absolute, previous);
        previous = absolute;
    }

    manager.Shutdown();
    EXPECT_EQ(manager.GetThread().GetStatus(), Quarn::Thread::Thread::kStatusEnded);
    EXPECT_FALSE(callback.IsStarted());
    // Polled because the entry in /proc can outlast the ended status by a moment.
    EXPECT_TRUE(Eventually([&] { return CountThreadsNamed("CallbackManager") == before; }));
}

// A callback due sooner than the thread's 100 ms step is slept towards, not past.
TEST(CallbackManager, ManagerThreadWakesForCallbacksDueWithinItsStep) {
    ManagerProbe manager;
    // With false as the second argument the thread is not started here but by the first callback.
    ASSERT_TRUE(manager.Init(true, false));
    RecordingCallback callback(30000000, 0, Callback::kTypeTime);
    ASSERT_TRUE(callback.Start(&manager));  // starts the thread
    ASSERT_TRUE(Eventually([&] { return callback.Calls().size() >= 2; }));
    // Taken while the thread sleeps between two turns.
    manager.Lock();
    // Both values are read under the manager's lock, so the thread cannot move one between the
    // reads. A marker beyond the due value would mean sleeping past it.
    EXPECT_LE(manager.TimeMarker(), callback.NextValue());
    manager.Unlock();
    manager.Shutdown();
}

// The first estimate of a turn of the loop is measured over real turns: an idle turn sleeps 50 ms.
TEST(CallbackManager, ManagerThreadEstimatesItsTurnsFromRealTurns) {
    ManagerProbe manager;
    ASSERT_TRUE(manager.Init(true, true));
    // Declared outside the lambda so that the value which ended the wait is the one checked below.
    double estimate = 0;
    ASSERT_TRUE(Eventually([&] {
        manager.Lock();
        estimate = manager.NanosecondsPerTick();
        manager.Unlock();
        // 10000000.0 is the estimate held before anything is measured, so any other value means a
        // measurement was made.
        return estimate != 10000000.0;
    }));
    // The lower bound leaves some slack below the 50 ms sleep; the upper one allows for a heavily
    // loaded machine.
    EXPECT_GE(estimate, 40000000.0);
    EXPECT_LT(estimate, 10000000000.0);
    manager.Shutdown();
}

}  // namespace
