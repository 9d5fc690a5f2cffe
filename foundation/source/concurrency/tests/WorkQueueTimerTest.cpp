#include "TestWorkers.h"

#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::foundation;
using namespace std::chrono_literals;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using Clock = std::chrono::steady_clock;
using Mode = WorkQueueTimer::Mode;

// The system names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

bool hasThreadNamed(const std::string& name) {
    for (const std::string& n : threadNames()) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

// A joined thread's task can stay listed a moment after the join: waits (up to 30 s) for it to go.
bool threadGone(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hasThreadNamed(name)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Start and end times of a timer task's runs, and how many ran at once.
class Runs {
public:
    // The task body: the first run lasts firstRun, later ones nothing.
    std::function<void()> task(std::chrono::milliseconds firstRun = 0ms) {
        return [this, firstRun] {
            const int overlapping = mInFlight.fetch_add(1) + 1;
            int seen = mMaxInFlight.load();
            while (overlapping > seen && !mMaxInFlight.compare_exchange_weak(seen, overlapping)) {}
            const Clock::time_point start = Clock::now();
            bool first = false;
            {
                std::lock_guard lock(mMutex);
                first = mStarts.empty();
                mStarts.push_back(start);
            }
            if (first && firstRun > 0ms) {
                std::this_thread::sleep_for(firstRun);
            }
            if (onRun) {
                onRun(count());
            }
            mInFlight.fetch_sub(1);
            std::lock_guard lock(mMutex);
            mEnds.push_back(Clock::now());
            mChanged.notify_all();
        };
    }

    bool waitFor(size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, 10s, [&] { return mEnds.size() >= n; });
    }
    size_t count() const {
        std::lock_guard lock(mMutex);
        return mStarts.size();
    }
    std::vector<Clock::time_point> starts() const {
        std::lock_guard lock(mMutex);
        return mStarts;
    }
    std::vector<Clock::time_point> ends() const {
        std::lock_guard lock(mMutex);
        return mEnds;
    }
    int maxInFlight() const { return mMaxInFlight.load(); }

    // Called inside a run with the number of runs started so far.
    std::function<void(size_t)> onRun;

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Clock::time_point> mStarts;
    std::vector<Clock::time_point> mEnds;
    std::atomic<int> mInFlight{0};
    std::atomic<int> mMaxInFlight{0};
};

struct TimerCase {
    const char* name;
    // runs outlives the queue's workers: a run still in flight when a case
    // ends finishes before it goes.
    std::function<void(WorkQueueHandle queue, Runs& runs, RecordingServices& services, AssertRecorder& recorder)> run;
};

// Log lines other than the dispatcher thread's start, which comes when it comes.
size_t linesBesidesThreadStarts(const RecordingServices& services) {
    size_t n = 0;
    for (const auto& line : services.logger.lines()) {
        n += line.message.rfind("Thread started [", 0) == 0 ? 0 : 1;
    }
    return n;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(WorkQueueTimer, TimersOnATwoWorkerQueue) {
    const TimerCase cases[] = {
            {"a single-shot 0 ms timer runs once",
             [](WorkQueueHandle queue, Runs& runs, RecordingServices&, AssertRecorder&) {
                 auto timer = queue.createTimer(WrappedTask<void()>(runs.task(), VEL_SOURCE_LOCATION), Mode::SingleShot,
                                                0ms);
                 ASSERT_TRUE(runs.waitFor(1));
                 std::this_thread::sleep_for(50ms);
                 EXPECT_EQ(runs.count(), 1u);
             }},
            {"a repeating timer never overlaps itself and does not catch up",
             [](WorkQueueHandle queue, Runs& runs, RecordingServices&, AssertRecorder&) {
                 auto timer = queue.createTimer(WrappedTask<void()>(runs.task(100ms), VEL_SOURCE_LOCATION),
                                                Mode::Repeating, 20ms);
                 ASSERT_TRUE(runs.waitFor(9));
                 timer.reset();
                 EXPECT_EQ(runs.maxInFlight(), 1);
                 const auto starts = runs.starts();
                 // The runs missed during the long first one are not made up in a
                 // burst: later runs keep roughly one interval apart (posted up to
                 // 2 ms early). A run that starts late shortens the next gap, so
                 // the spacing is judged over the seven gaps together, with room
                 // for a loaded machine; how soon the second run follows the first
                 // depends on the load alone and is not judged.
                 EXPECT_GE(ms(starts[8] - starts[1]), 7 * 10.0);
                 // A catch-up would start the missed runs together once the long
                 // one ends; on cadence at most two fall in its first 15 ms. (A
                 // single late run may start right before a punctual one.)
                 const auto longRunEnd = runs.ends().front();
                 EXPECT_LE(std::count_if(starts.begin() + 1, starts.end(),
                                         [&](Clock::time_point t) { return ms(t - longRunEnd) < 15.0; }),
                           2);
             }},
            {"dropping the last pointer stops a repeating timer and logs nothing",
             [](WorkQueueHandle queue, Runs& runs, RecordingServices& services, AssertRecorder& recorder) {
                 std::mutex ownerMutex;
                 std::shared_ptr<WorkQueueTimer> owner;
                 // The owner lets go during the second run: the run in flight
                 // re-registers the timer, whose heap entry then finds it gone.
                 runs.onRun = [&](size_t n) {
                     if (n == 2) {
                         std::lock_guard lock(ownerMutex);
                         owner.reset();
                     }
                 };
                 const size_t linesBefore = linesBesidesThreadStarts(services);
                 {
                     std::lock_guard lock(ownerMutex);
                     owner = queue.createTimer(WrappedTask<void()>(runs.task(), VEL_SOURCE_LOCATION), Mode::Repeating,
                                               5ms);
                 }
                 ASSERT_TRUE(runs.waitFor(2));
                 std::this_thread::sleep_for(60ms);
                 EXPECT_EQ(runs.count(), 2u);
                 EXPECT_EQ(linesBesidesThreadStarts(services), linesBefore);
                 EXPECT_TRUE(recorder.reports().empty());
             }},
            {"after disableWorkSubmission nothing runs",
             [](WorkQueueHandle queue, Runs& runs, RecordingServices&, AssertRecorder&) {
                 auto repeating = queue.createTimer(WrappedTask<void()>(runs.task(), VEL_SOURCE_LOCATION),
                                                    Mode::Repeating, 10ms);
                 ASSERT_TRUE(runs.waitFor(1));
                 auto single = queue.createTimer(WrappedTask<void()>(runs.task(), VEL_SOURCE_LOCATION),
                                                 Mode::SingleShot, 30ms);
                 disableWorkSubmission();
                 // A run already posted may still finish; none starts later. How
                 // many ran before the switch depends on the load alone.
                 std::this_thread::sleep_for(50ms);
                 const size_t settled = runs.count();
                 std::this_thread::sleep_for(60ms);
                 EXPECT_EQ(runs.count(), settled);
             }},
            {"a repeating timer without a positive interval is reported and never registered",
             [](WorkQueueHandle queue, Runs& runs, RecordingServices&, AssertRecorder& recorder) {
                 for (const auto interval : {0ms, -5ms}) {
                     auto timer = queue.createTimer(WrappedTask<void()>(runs.task(), VEL_SOURCE_LOCATION),
                                                    Mode::Repeating, interval);
                     EXPECT_NE(timer, nullptr);
                 }
                 std::this_thread::sleep_for(30ms);
                 EXPECT_EQ(runs.count(), 0u);
                 const auto reports = recorder.reports();
                 ASSERT_EQ(reports.size(), 2u);
                 for (const auto& report : reports) {
                     EXPECT_EQ(report.level, AssertLevel::Fatal);
                     EXPECT_EQ(report.condition, "(mode == Mode::SingleShot) || (interval.count() > 0)");
                     EXPECT_EQ(report.message, "Repeating timers must have a positive timeout");
                 }
             }},
    };

    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        AssertRecorder recorder;
        RecordingServices services;
        Runs runs;
        QueueSystem system(queueParams({"timers"}));
        const WorkQueueHandle queue("timers");
        TestWorkers workers(queue, 2);
        c.run(queue, runs, services, recorder);
        EXPECT_TRUE(hasThreadNamed("WorkQueueTimerD"));
        workers.stop();
        termWorkQueueSystem();
        EXPECT_TRUE(threadGone("WorkQueueTimerD"));
    }
}

TEST(WorkQueueTimer, QueueWithItsOwnTimerFunctionGetsTheTimers) {
    AssertRecorder recorder;
    std::vector<std::shared_ptr<WorkQueueTimer>> taken;
    QueueSystem system({{"own", {}, [&](std::shared_ptr<WorkQueueTimer> timer) { taken.push_back(timer); }}});
    const WorkQueueHandle own("own");
    auto single = own.createTimer(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION), Mode::SingleShot, 0ms);
    auto invalid = own.createTimer(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION), Mode::Repeating, 0ms);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], single);
    disableWorkSubmission();
    own.createTimer(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION), Mode::SingleShot, 0ms);
    EXPECT_EQ(taken.size(), 1u);
    // The dispatcher never sees them: nothing is posted to the queue.
    WorkItem item;
    EXPECT_FALSE(own.tryPop(item));
}

TEST(WorkQueueTimer, RunsOnTheQueueThreadWithTheTimersLocation) {
    AssertRecorder recorder;
    QueueSystem system(queueParams({"timers"}));
    const WorkQueueHandle queue("timers");
    auto timer = queue.createTimer(WrappedTask<void()>([] { throw std::runtime_error("boom"); }, VEL_SOURCE_LOCATION),
                                   Mode::SingleShot, 0ms);
    WorkItem item;
    ASSERT_TRUE(queue.pop(item, std::chrono::microseconds(10s)));
    EXPECT_EQ(item.task.location().line, timer->getLocation().line);
    EXPECT_NE(item.postingThread, std::this_thread::get_id());
    item.execute();
    EXPECT_EQ(recorder.countContaining("UncaughtException boom: in"), 1u);
}

TEST(MakeNamedThread, NamesTheThreadAndAnnouncesItsSystemId) {
    AssertRecorder recorder;
    RecordingServices services;
    const std::string name = "AVeryLongThreadNameForTheLog";
    std::string comm;
    pid_t tid = 0;
    auto thread = vel::makeNamedThread(name, [&] {
        std::ifstream file("/proc/thread-self/comm");
        std::getline(file, comm);
        tid = static_cast<pid_t>(syscall(SYS_gettid));
    });
    ASSERT_TRUE(thread.isOk());
    thread.unwrapUnchecked().join();
    EXPECT_EQ(comm, name.substr(0, 15));
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::VERBOSE);
    EXPECT_EQ(lines[0].message, "Thread started [" + name + "], TID:[" + std::to_string(tid) + "]");
}

// Runs only as the child of the test below, as user 65534 allowed one process.
TEST(MakeNamedThread, ChildWithOneProcessAllowed) {
    if (std::getenv("VEL_TEST_NPROC_CHILD") == nullptr) {
        GTEST_SKIP() << "run by RefusedThreadIsAnErrorAndTheDispatcherFiresNothing";
    }
    AssertRecorder recorder;
    const char* kRefused = "[11:Resource temporarily unavailable] Resource temporarily unavailable";
    auto thread = vel::makeNamedThread("refused", [] {});
    ASSERT_TRUE(thread.isError());
    EXPECT_EQ(thread.peekErrorUnchecked(), std::string("Failed to create thread 'refused': ") + kRefused);

    QueueSystem system(queueParams({"served"}));
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Error);
    EXPECT_EQ(reports[0].message, std::string("Failed to create thread 'WorkQueueTimerDispatch': ") + kRefused);

    // This thread serves the queue itself: nothing is ever posted.
    const WorkQueueHandle served("served");
    bool ran = false;
    auto timer =
            served.createTimer(WrappedTask<void()>([&] { ran = true; }, VEL_SOURCE_LOCATION), Mode::SingleShot, 0ms);
    for (int i = 0; i < 5; ++i) {
        WorkItem item;
        if (served.pop(item, std::chrono::microseconds(10ms))) {
            item.execute();
        }
    }
    EXPECT_FALSE(ran);
    std::printf("child checks done\n");
}

TEST(MakeNamedThread, RefusedThreadIsAnErrorAndTheDispatcherFiresNothing) {
    QUARN_REQUIRE_TOOL("prlimit");
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const Quarn::Test::AnotherUser unused(Quarn::Test::SelfPath(), 65533, 65533);
    QUARN_REQUIRE_ANOTHER_USER(unused);
    // With one process allowed, any other process of the user (another test
    // running as 65534) makes the start itself fail; that is not this test's
    // subject, so it tries again, then as a user nothing else runs as.
    Quarn::Test::CommandResult result;
    bool started = false;
    for (const Quarn::Test::AnotherUser* user : {&nobody, &unused}) {
        std::vector<std::string> argv = {"prlimit", "--nproc=1:1"};
        for (std::string& part : user->Command({"env", "VEL_TEST_NPROC_CHILD=1",
                                                // Leak checking stops the world with a thread of its own.
                                                "ASAN_OPTIONS=detect_leaks=0", user->program(),
                                                "--gtest_filter=MakeNamedThread.ChildWithOneProcessAllowed"}))
            argv.push_back(std::move(part));
        for (int attempt = 0; attempt < 20 && !started; ++attempt) {
            result = Quarn::Test::RunCommand(argv);
            started = result.out.find("[ RUN      ]") != std::string::npos;
            if (!started) {
                std::this_thread::sleep_for(25ms);
            }
        }
        if (started) {
            break;
        }
    }
    if (!started) {
        GTEST_SKIP() << "the child could not start with one process allowed: " << result.err;
    }
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("child checks done"), std::string::npos) << result.out << result.err;
}

}  // namespace
