/*
 * Runs AppCore with real threads and log files and checks the results from outside, through thread
 * names in /proc, recorded assertions, captured telemetry and the text of the logs. One test takes
 * the whole path from startLogging and prepareWorkQueues to term and stopLogging, with one worker
 * deliberately stuck; the other makes the log directory impossible to create. Services live in
 * process-wide singletons, so each test must take down what it started.
 */
#include <vel/apps/appCore/AppCore.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace vel::foundation;
using vel::apps::AppCore;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingTelemetry;
using vel::foundation::utils::Singleton;

// The system names of this process's threads, read from /proc/<pid>/task/*/comm.
std::multiset<std::string> threadNames() {
    // A multiset keeps duplicates, so a count of 1 also proves that no second thread has the same
    // name.
    std::multiset<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(getpid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread may end between the listing and the read; the read then fails and the thread is
        // left out.
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

// Waits (ten seconds at most) until the predicate holds over the thread names.
template <class P>
bool waitForThreads(P predicate) {
    for (int i = 0; i < 10'000; ++i) {
        if (predicate(threadNames())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(AppCoreLogging, WorkersAndLoggerRunAndAHeldWorkerIsLeftBehind) {
    AssertRecorder asserts;
    Quarn::Test::TempDir dir;
    vel::config::ConfigSystem config;
    config.set("logging.directoryOverride", dir.path().c_str(), vel::config::ConfigScope::App);
    config.set("logging.fileNameOverride", "Core", vel::config::ConfigScope::App);
    config.set("app.workQueue.A.threadCount", 2, vel::config::ConfigScope::App);
    config.set("app.workQueue.B.threadCount", 1, vel::config::ConfigScope::App);
    // Two, one and zero threads add up to the three workers expected below, and queue C must get
    // none.
    config.set("app.workQueue.C.threadCount", 0, vel::config::ConfigScope::App);

    AppCore core;
    // The file name override wins over the name passed here, so the files are called Core and
    // nothing is called Unused.
    const auto [logPath, verbosePath] = core.startLogging(config, "Unused");
    EXPECT_EQ(logPath, dir.path() + "/Core.log");
    EXPECT_EQ(verbosePath, dir.path() + "/CoreVerbose.log");
    core.prepareWorkQueues({{"A", {}}, {"B", {}}, {"C", {}}}, config);
    ASSERT_TRUE(core.isInitialized());
    ASSERT_EQ(core.workers().getWorkersCreated(), 3u);
    EXPECT_EQ(core.workers().getWorkerName(0), "A-0");
    EXPECT_EQ(core.workers().getWorkerName(1), "A-1");
    EXPECT_EQ(core.workers().getWorkerName(2), "B-0");
    EXPECT_TRUE(waitForThreads([](const std::multiset<std::string>& names) {
        return names.count("A-0") == 1 && names.count("A-1") == 1 && names.count("B-0") == 1 &&
               names.count("logger") == 1 && names.count("C-0") == 0;
    }));

    // One worker is held past the stop.
    std::promise<void> started;
    std::promise<void> release;
    // The task holds its own copy of the shared future, so the worker can go on waiting on it
    // after term has given up on that worker.
    std::shared_future<void> released = release.get_future().share();
    WorkQueueHandle("A").push(WrappedTask<void()>(
            [&started, released] {
                started.set_value();
                released.wait();
            },
            VEL_SOURCE_LOCATION));
    // Without this wait, term could stop the workers before one had taken the item, and nothing
    // would be held.
    started.get_future().wait();
    core.term();
    EXPECT_FALSE(core.isInitialized());
    EXPECT_EQ(asserts.countContaining("did not shutdown upon request"), 1u);
    // Either A worker may have taken the item, so the two counts are added and must come to
    // exactly one.
    EXPECT_EQ(asserts.count("Worker thread (A-0) did not shutdown upon request") +
                      asserts.count("Worker thread (A-1) did not shutdown upon request"),
              1u);

    // Released, the abandoned worker finishes its item and ends on its own.
    release.set_value();
    EXPECT_TRUE(waitForThreads([](const std::multiset<std::string>& names) {
        return names.count("A-0") == 0 && names.count("A-1") == 0 && names.count("B-0") == 0;
    }));

    core.stopLogging();
    EXPECT_EQ(Singleton<vel::ILogger>::getMutableUnchecked(), nullptr);
    EXPECT_EQ(Singleton<vel::IClock>::getMutableUnchecked(), nullptr);
    // The file is read only after stopLogging, so that the closing line is already in it;
    // "goodbye" and its newline are the last 8 characters.
    const std::string verbose = Quarn::Test::ReadFile(verbosePath);
    for (const char* name : {"A-0", "A-1", "B-0"}) {
        EXPECT_NE(verbose.find(std::string("Thread started [") + name + "], TID:["), std::string::npos) << name;
    }
    EXPECT_EQ(verbose.substr(verbose.size() - 8), "goodbye\n");
}

// A regular file stands where a parent directory is needed, so creating the log directory fails
// with ENOTDIR, which is 20 on Linux. The logger must still exist, but disabled.
TEST(AppCoreLogging, LogFilesThatCannotOpenAreReportedAsTelemetry) {
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "file", "x");
    // The recorder is installed before logging starts, because the failure is reported during
    // startLogging.
    auto& telemetry = Singleton<ITelemetry>::createDerived<RecordingTelemetry>();
    vel::config::ConfigSystem config;
    config.set("logging.directoryOverride", (dir / "file/logs").c_str(), vel::config::ConfigScope::App);
    AppCore core;
    core.startLogging(config, "App");
    EXPECT_FALSE(Singleton<vel::ILogger>::getMutable().isEnabled());
    const auto events = telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), "diags.logs.erro");
    EXPECT_EQ(events[0].getParams().value("emsg", ""),
              "Could not create directory=[" + dir.path() + "/file/logs/] err=[20]");
    core.stopLogging();
    // The singleton would otherwise outlive this test and receive events from later ones.
    Singleton<ITelemetry>::destroy();
}

}  // namespace
