/*
 * Exercises AppCore, its work queues and WorkerThreadManager with real threads: each task running
 * exactly once, shutdown with idle workers, late pushes, default thread counts and the reports
 * made on misuse. An AssertRecorder at the top of each test collects assertions, so the tests can
 * demand either silence or an exact message. The queue system is process-wide, so each test ends
 * it, through AppCore's term or termWorkQueueSystem, before another may start it.
 */
#include <vel/apps/appCore/AppCore.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/qtUtils/MainThreadDispatch.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace vel::foundation;
using vel::apps::AppCore;
using vel::apps::WorkerThreadManager;
using vel::foundation::testing::AssertRecorder;

std::vector<WorkQueueParams> serviceQueues() {
    return {{"kernel0", {}},
            {"global-compute", {}},
            {"global-io", {}},
            {"main", &vel::services::qtUtils::dispatchToQtMainThread}};
}

// How many of this process's threads have a system name beginning so, once
// that many have named themselves (or after ten seconds).
size_t threadsNamed(const std::string& prefix, size_t expected) {
    // The last count is returned even on a timeout, so a failing test shows how many threads there
    // really were. An expected count of 0 is met by the first scan that finds none.
    size_t n = 0;
    for (int i = 0; i < 10'000; ++i) {
        n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            // If the thread has already gone, name stays empty and matches no prefix used here.
            std::getline(comm, name);
            n += name.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        if (n == expected) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return n;
}

TEST(AppCore, TenThousandTasksFromEightThreadsRunExactlyOnce) {
    AssertRecorder recorder;
    for (int round = 0; round < 2; ++round) {  // the system can start again after it ended
        // The counts the store holds, in either layer and any spelling; the
        // defaults for the rest.
        vel::config::ConfigSystem config;
        config.set("App.WorkQueue.Global-IO.ThreadCount", 2, vel::config::ConfigScope::App);
        config.set("app.workQueue.kernel0.threadCount", "1", vel::config::ConfigScope::Machine, true);
        AppCore core;
        core.prepareWorkQueues(serviceQueues(), config);
        EXPECT_EQ(threadsNamed("global-io-", 2), 2u);
        EXPECT_EQ(threadsNamed("kernel0-0", 1), 1u);
        // Linux keeps 15 characters of a thread name and "global-compute-0" has 16, so only a
        // shorter common beginning is matched. Six is the default count, as the store sets nothing
        // for this queue.
        EXPECT_EQ(threadsNamed("global-comput", 6), 6u);
        EXPECT_EQ(threadsNamed("main-", 0), 0u);

        constexpr int kPushers = 8;
        constexpr int kTasks = 10'000;
        // make_unique value-initializes the array, so every counter starts at 0; the heap keeps
        // 10,000 atomics off the stack.
        auto runs = std::make_unique<std::array<std::atomic<int>, kTasks>>();
        std::atomic<int> done{0};
        std::mutex namesMutex;
        std::set<std::string> workerNames;
        std::promise<void> allDone;
        std::vector<std::thread> pushers;
        for (int p = 0; p < kPushers; ++p) {
            pushers.emplace_back([&, p] {
                const WorkQueueHandle compute = getGlobalComputeQueue();
                // The stride splits the tasks without overlap: pusher 0 pushes 0, 8, 16 and so on,
                // pusher 7 ends with 9999, and each pushes 1250.
                for (int i = p; i < kTasks; i += kPushers) {
                    compute.push(WrappedTask<void()>(
                            [&, i] {
                                (*runs)[i].fetch_add(1);
                                char name[16] = {};
                                pthread_getname_np(pthread_self(), name, sizeof(name));
                                {
                                    std::lock_guard lock(namesMutex);
                                    workerNames.insert(name);
                                }
                                // fetch_add returns the earlier value, so just the task that finds
                                // 9,999 fulfils the promise; a second set_value would throw. The
                                // name is stored before this count, so the set is complete once
                                // the promise is ready.
                                if (done.fetch_add(1) + 1 == kTasks) {
                                    allDone.set_value();
                                }
                            },
                            VEL_SOURCE_LOCATION));
                }
            });
        }
        for (auto& t : pushers) {
            t.join();
        }
        // Joining the pushers only proves that everything was queued. The tasks use this scope's
        // locals by reference, so they must have run before the checks and before the scope ends.
        allDone.get_future().wait();
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_EQ((*runs)[i].load(), 1) << i;
        }
        {
            std::lock_guard lock(namesMutex);
            for (const std::string& name : workerNames) {
                EXPECT_TRUE(name.rfind("global-compute-", 0) == 0 || name.rfind("global-comput", 0) == 0) << name;
            }
            // This is an upper bound because a few quick workers may drain the queue before the
            // others get an item.
            EXPECT_LE(workerNames.size(), 6u);
        }
        core.term();
        EXPECT_FALSE(isWorkQueueSystemInitialized());
    }
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(AppCore, ShutdownWakesBlockedWorkersAndDropsLatePushes) {
    AssertRecorder recorder;
    AppCore core;
    core.prepareWorkQueues(serviceQueues(), vel::config::ConfigSystem());
    // Twelve idle workers block in pop; let them get there.
    std::promise<void> ran;
    // No thread counts are configured, so global-io and global-compute get their default six
    // workers each. Waiting for this task shows that the io workers are up.
    getGlobalIoQueue().push(WrappedTask<void()>([&] { ran.set_value(); }, VEL_SOURCE_LOCATION));
    ran.get_future().wait();

    disableWorkSubmission();
    std::thread::id destroyedOn;
    bool lateRan = false;
    struct Probe {
        std::thread::id* where;
        explicit Probe(std::thread::id* w) : where(w) {}
        // Moving clears the source's pointer, so only the object that finally holds the capture
        // records where it was destroyed, however often the task is moved on its way.
        Probe(Probe&& o) noexcept : where(std::exchange(o.where, nullptr)) {}
        ~Probe() {
            if (where != nullptr) {
                *where = std::this_thread::get_id();
            }
        }
    };
    // A thread of its own makes the id distinct from both the test thread and the workers, so the
    // check below shows that the refused item was destroyed by its pusher, not later by a worker.
    std::thread pusher([&] {
        getWorkQueue(1)->push(WorkItem(
                WrappedTask<void()>([p = Probe(&destroyedOn), &lateRan] { lateRan = true; }, VEL_SOURCE_LOCATION),
                std::this_thread::get_id()));
    });
    // The id is taken before the join, because a joined std::thread reports an empty id.
    const auto pusherId = pusher.get_id();
    pusher.join();
    EXPECT_EQ(destroyedOn, pusherId);
    EXPECT_FALSE(lateRan);

    core.term();
    // Every worker ended on request: none was left blocked in a pop.
    EXPECT_EQ(recorder.countContaining("did not shutdown upon request"), 0u);
    EXPECT_TRUE(recorder.reports().empty());

    // A second term must be harmless apart from one assertion, which is why the check for no
    // reports comes before it.
    core.term();
    EXPECT_EQ(recorder.count("AppCore never initialized or already terminated"), 1u);
}

// The queue system is started by hand first, so AppCore's own start must fail. Two reports are
// expected in order: the queue system's, then AppCore's at Error level, whose condition is the
// literal text of the checked expression.
TEST(AppCore, FailedQueueSystemStartIsAnErrorAssertion) {
    AssertRecorder recorder;
    initWorkQueueSystem({{"q", {}}});
    AppCore core;
    core.prepareWorkQueues({{"global-io", {}}}, vel::config::ConfigSystem());
    EXPECT_FALSE(core.isInitialized());
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "already initialized");
    EXPECT_EQ(reports[1].level, AssertLevel::Error);
    EXPECT_EQ(reports[1].condition, "initWorkQueueSystem(wqParams)");
    // AppCore never became initialized, so the test itself ends the system it started.
    termWorkQueueSystem();
}

TEST(AppCore, DefaultThreadCounts) {
    AssertRecorder recorder;
    const std::pair<const char*, int32_t> cases[] = {
            {"kernel0", 0}, {"kernel1", 0}, {"main", 0}, {"global-compute", 6}, {"global-io", 6}, {"connectServer", 0},
    };
    for (const auto& [name, count] : cases) {
        EXPECT_EQ(vel::apps::getDefaultWorkQueueThreadCount(name), count) << name;
    }
    // A known queue may have a default of 0 without any report. An unknown name also gives 0 but
    // adds a warning, so silence is checked before that call.
    EXPECT_TRUE(recorder.reports().empty());
    EXPECT_EQ(vel::apps::getDefaultWorkQueueThreadCount("other"), 0);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].message, "Unknown queue name other");
    EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Warning);
}

TEST(WorkerThreadManager, MisuseIsReportedAndStopGivesThePreviousValue) {
    AssertRecorder recorder;
    // The inner block destroys the manager and the queue handle before the queue system is ended.
    initWorkQueueSystem({{"q", {}}});
    {
        WorkerThreadManager workers;
        workers.setWorkerCount(1);
        const WorkQueueHandle q(std::string("q"));
        // The limit is one worker, so of the two requested the first is created and the second,
        // index 1, is refused with a report.
        workers.createWorkers(q, 2);
        EXPECT_EQ(workers.getWorkersCreated(), 1u);
        EXPECT_EQ(workers.getWorkerName(0), "q-0");
        EXPECT_EQ(recorder.count("Maximum number of threads reached, can't create a new worker thread, index :1 "
                                 "mWorkerContexts.size: 1"),
                  1u);
        // stopWorker returns the previous stop value: 1 for the first stop of a running worker, 0
        // when it was already stopped. An index that does not exist also gives 0, but with a
        // report.
        EXPECT_EQ(workers.stopWorker(3), 0);
        EXPECT_EQ(recorder.count("The worker thread index doesn't exists, it can't be stopped, index:3 , "
                                 "mWorkersCreated:1"),
                  1u);
        EXPECT_EQ(workers.stopWorker(0), 1);
        EXPECT_EQ(workers.stopWorker(0), 0);
        stopAllWorkQueueThreads();
        EXPECT_TRUE(workers.waitForAllWorkers(10'000));
        // Every worker has ended: no wait at all.
        EXPECT_TRUE(workers.waitForAllWorkers(0));
        workers.term();
        EXPECT_EQ(recorder.countContaining("did not shutdown"), 0u);
    }
    termWorkQueueSystem();
}

}  // namespace
