/*
 * Checks thread creation and the library's idle thread from outside, by looking up thread names in
 * /proc and by counting callback calls over time. Threads start and end on their own schedule, so
 * most checks poll with waitUntil instead of expecting a state at once. Each test that starts the
 * idle thread stops it again, and the fixture clears the single-threaded flag that a negative
 * priority sets.
 */
#include <netsdk/core/Tolm.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Thread ids of this process whose system name is the given one.
std::vector<std::string> threadsNamed(const std::string& name) {
    std::vector<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    // A directory that can't be opened gives the same empty list as a name that no thread has.
    if (dir == nullptr) return ids;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        // A thread may end between the listing and this read. Its file then yields no line and the
        // thread is skipped.
        if (std::getline(comm, line) && line == name) ids.push_back(entry->d_name);
    }
    closedir(dir);
    return ids;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is tried at least once, and one that comes
    // true during the last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TolmThreads : public ::testing::Test {
protected:
    void SetUp() override { TolmLibControl(kTolmLibSingleThreaded, 0); }
    void TearDown() override { TolmLibControl(kTolmLibSingleThreaded, 0); }
};

// Shared between a test and its thread. The plain fields are written before ran is set and read
// only after ran is seen, so they need no lock of their own. The release flag keeps the thread
// alive while its name is looked up.
struct ThreadProbe {
    std::atomic<bool> ran{false};
    std::atomic<bool> release{false};
    std::string idText;
    long tid = 0;
    void* userData = nullptr;
};

void probeThread(void* data) {
    auto* probe = static_cast<ThreadProbe*>(data);
    char id[32];
    TolmThreadIdText(id, sizeof id);
    probe->idText = id;
    probe->tid = syscall(SYS_gettid);
    probe->userData = data;
    probe->ran = true;
    while (!probe->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(TolmThreads, CreateStartsANamedDetachedThread) {
    ThreadProbe probe;
    const TolmThreadConfig config{0, 0, "NetsdkProbeThreadLongName", 1};
    ASSERT_EQ(TolmThreadCreate(probeThread, &probe, &config), 0);
    ASSERT_TRUE(waitUntil([&] { return probe.ran.load(); }));
    EXPECT_EQ(probe.userData, &probe);
    EXPECT_EQ(probe.idText, std::to_string(probe.tid));
    EXPECT_NE(probe.tid, syscall(SYS_gettid));
    // The system keeps 15 bytes of the name.
    EXPECT_EQ(threadsNamed("NetsdkProbeThre"), std::vector<std::string>{std::to_string(probe.tid)});
    probe.release = true;
    // The thread is detached and can't be joined, and it uses the probe on this stack. Waiting
    // until its name is gone keeps the probe alive long enough.
    EXPECT_TRUE(waitUntil([&] { return threadsNamed("NetsdkProbeThre").empty(); }));
}

TEST_F(TolmThreads, IdleThreadStartsAndStops) {
    TolmLibThreadStart(10, 0, 0);
    // Looked up without polling, so the thread must exist under its name by the time the start
    // call returns. Its end is polled for.
    EXPECT_EQ(threadsNamed("RovEvu").size(), 1u);
    EXPECT_EQ(TolmLibStatus(kTolmLibSingleThreaded, nullptr, 0), 0);
    TolmLibThreadStop();
    EXPECT_TRUE(waitUntil([] { return threadsNamed("RovEvu").empty(); }));
}

struct Ticker {
    std::atomic<int> calls{0};
    // Has no default, so each test states the hint it wants: 5 asks for a 5 ms wait, 0 leaves the
    // 50 ms one.
    std::int32_t hint;
};

std::int32_t tick(void* data) {
    auto* ticker = static_cast<Ticker*>(data);
    ++ticker->calls;
    return ticker->hint;
}

TEST_F(TolmThreads, IdleThreadRunsAsOftenAsTheHintAsks) {
    TolmLibThreadStart(10, 0, 0);
    Ticker fast{{0}, 5};
    ASSERT_EQ(TolmLibIdleAdd(tick, &fast), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fastCalls = fast.calls;
    TolmLibIdleDel(tick, &fast);
    // Waits for a pass that may still be running, so that the first ticker is out of use before
    // the second is measured.
    TolmLibIdleSync();

    Ticker slow{{0}, 0};  // no hint: the 50 ms wait
    ASSERT_EQ(TolmLibIdleAdd(tick, &slow), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int slowCalls = slow.calls;
    TolmLibIdleDel(tick, &slow);
    TolmLibThreadStop();

    // About 60 passes at 5 ms and 6 at 50 ms; wide bounds for loaded machines.
    EXPECT_GE(fastCalls, 20);
    // Catches a thread that runs without waiting. The fast range starts at 20 and the slow one
    // ends at 10, so ignoring the hint can't satisfy both.
    EXPECT_LE(fastCalls, 80);
    EXPECT_GE(slowCalls, 3);
    EXPECT_LE(slowCalls, 10);
}

TEST_F(TolmThreads, WakeEndsTheIdleWaitEarly) {
    TolmLibThreadStart(0, 0, 0);
    Ticker ticker{{0}, 0};
    ASSERT_EQ(TolmLibIdleAdd(tick, &ticker), 0);
    ASSERT_TRUE(waitUntil([&] { return ticker.calls.load() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    const int before = ticker.calls;
    // A wake with no waiter is lost, so wake until the next pass has run.
    ASSERT_TRUE(waitUntil([&] {
        TolmLibIdleWake();
        return ticker.calls.load() > before;
    }));
    // Without a wake the next pass would come only after about 50 ms, so less than 40 shows that
    // the wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    TolmLibThreadStop();
}

TEST_F(TolmThreads, NegativePriorityRunsSingleThreaded) {
    // Compared with a count taken beforehand instead of zero, as an idle thread from an earlier
    // test might still be listed.
    const std::size_t before = threadsNamed("RovEvu").size();
    TolmLibThreadStart(-1, 0, 0);
    EXPECT_EQ(TolmLibStatus(kTolmLibSingleThreaded, nullptr, 0), 1);
    EXPECT_EQ(threadsNamed("RovEvu").size(), before);
    // Idle passes are then driven by the caller.
    Ticker ticker{{0}, 0};
    TolmLibIdleAdd(tick, &ticker);
    TolmLibIdleUpdate(0);
    EXPECT_EQ(ticker.calls, 1);
    TolmLibThreadStop();
}

}  // namespace
