#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/qtUtils/FileSystemWatcher.h>

#include <quarn/test/TestKit.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::foundation;
using vel::foundation::testing::AssertRecorder;
using vel::services::qtUtils::FileSystemWatcher;

struct Change {
    std::string path;
    std::thread::id thread;
    int callback;
};

// Event loops need the application object, as in the programs.
struct Application {
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// Two queues with one worker each, and the event thread, for one test.
class Watcher : public ::testing::Test {
protected:
    Application application;

    Watcher() {
        initWorkQueueSystem({{"watch-a", {}}, {"watch-b", {}}});
        queueA = WorkQueueHandle("watch-a");
        queueB = WorkQueueHandle("watch-b");
        mWorkers.emplace_back([this] { serve(queueA, workerA); });
        mWorkers.emplace_back([this] { serve(queueB, workerB); });
        while (mReady < 2) std::this_thread::yield();
        FileSystemWatcher::init();
    }
    ~Watcher() override {
        FileSystemWatcher::term();
        mRunning = false;
        stopAllWorkQueueThreads();
        for (auto& t : mWorkers) t.join();
        termWorkQueueSystem();
    }

    FileSystemWatcher::Callback recorder(int id) {
        return [this, id](const std::string& path) {
            std::lock_guard lock(mMutex);
            mChanges.push_back({path, std::this_thread::get_id(), id});
            mChanged.notify_all();
        };
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mChanges.size() >= n; });
    }
    std::vector<Change> changes() {
        std::lock_guard lock(mMutex);
        return mChanges;
    }
    // Everything the event thread has seen so far has reached the queues, and they ran it:
    // a round trip through the watcher, then a marker through each queue.
    void settle(FileSystemWatcher& watcher) {
        watcher.addPath("/");
        watcher.removePath("/");
        for (WorkQueueHandle q : {queueA, queueB}) {
            std::atomic<bool> ran{false};
            q.push(WrappedTask<void()>([&ran] { ran = true; }, VEL_SOURCE_LOCATION));
            while (!ran) std::this_thread::yield();
        }
    }

    WorkQueueHandle queueA, queueB;
    std::thread::id workerA, workerB;
    Quarn::Test::TempDir dir{"watcher"};

private:
    void serve(WorkQueueHandle queue, std::thread::id& id) {
        id = std::this_thread::get_id();
        ++mReady;
        while (mRunning) {
            WorkItem item;
            if (queue.pop(item, std::chrono::milliseconds(50))) item.execute();
        }
    }

    std::atomic<int> mReady{0};
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mWorkers;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Change> mChanges;
};

TEST_F(Watcher, AChildsTouchReachesTheCallbackOnItsQueueAndNothingAfterRemovePath) {
    const std::string file = dir / "watched.txt";
    Quarn::Test::WriteFile(file, "a");
    FileSystemWatcher watcher;
    watcher.setDirectoryChangeCallback(recorder(1), queueA);
    ASSERT_TRUE(watcher.addPath(file));
    EXPECT_FALSE(watcher.addPath(dir / "missing"));
    ASSERT_TRUE(Quarn::Test::RunCommand({"touch", file}).ok());
    ASSERT_TRUE(waitFor(1));
    settle(watcher);
    const auto seen = changes();
    ASSERT_FALSE(seen.empty());
    for (const Change& c : seen) {
        EXPECT_EQ(c.path, file);
        EXPECT_EQ(c.thread, workerA);
    }
    ASSERT_TRUE(watcher.removePath(file));
    EXPECT_FALSE(watcher.removePath(file));
    ASSERT_TRUE(Quarn::Test::RunCommand({"touch", file}).ok());
    // A folder change after the file's shows the event thread has passed the touch.
    ASSERT_TRUE(watcher.addPath(dir.path()));
    Quarn::Test::WriteFile(dir / "other", "b");
    ASSERT_TRUE(waitFor(seen.size() + 1));
    settle(watcher);
    const auto after = changes();
    for (size_t i = seen.size(); i < after.size(); ++i) EXPECT_EQ(after[i].path, dir.path());
}

TEST_F(Watcher, ASecondCallbackReplacesTheFirstAndEachChangeComesOnce) {
    FileSystemWatcher watcher;
    watcher.setDirectoryChangeCallback(recorder(1), queueA);
    watcher.setDirectoryChangeCallback(recorder(2), queueB);
    ASSERT_TRUE(watcher.addPath(dir.path()));
    Quarn::Test::WriteFile(dir / "one", "1");
    ASSERT_TRUE(waitFor(1));
    settle(watcher);
    // A connection left from the first call would bring a change a second time, on queue A.
    for (const Change& c : changes()) {
        EXPECT_EQ(c.callback, 2);
        EXPECT_EQ(c.thread, workerB);
        EXPECT_EQ(c.path, dir.path());
    }
}

TEST_F(Watcher, ThreadsAddingAndRemovingDuringChanges) {
    FileSystemWatcher watcher;
    watcher.setDirectoryChangeCallback(recorder(1), queueA);
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(dir / ("f" + std::to_string(i)));
        Quarn::Test::WriteFile(files.back(), "x");
    }
    ASSERT_TRUE(watcher.addPath(dir.path()));
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int round = 0; writing; ++round) Quarn::Test::WriteFile(files[round % files.size()], "y");
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string& path = files[(t * 2 + i) % files.size()];
                watcher.addPath(path);
                watcher.removePath(path);
                if (i % 10 == 0) watcher.setDirectoryChangeCallback(recorder(1), queueA);
            }
        });
    }
    for (auto& th : threads) th.join();
    writing = false;
    writer.join();
    // Still answering, and still delivering.
    watcher.removePath(files[0]);
    ASSERT_TRUE(watcher.addPath(files[0]));
    const size_t before = changes().size();
    Quarn::Test::WriteFile(files[0], "z");
    ASSERT_TRUE(waitFor(before + 1));
    settle(watcher);
}

TEST(WatcherMisuse, IsReportedAndRefused) {
    Application application;
    AssertRecorder asserts;
    FileSystemWatcher::term();
    {
        FileSystemWatcher early;
        EXPECT_FALSE(early.addPath("/nonexistent/path"));
        EXPECT_TRUE(early.addPath("/"));
    }
    FileSystemWatcher::init();
    FileSystemWatcher::init();
    FileSystemWatcher::term();
    std::vector<std::string> conditions;
    for (const auto& r : asserts.reports()) conditions.push_back(r.condition + " in " + r.function);
    EXPECT_EQ(conditions, (std::vector<std::string>{"mEventThread in term", "mEventThread in FileSystemWatcher",
                                                    "mEventThread == nullptr in init"}));
}

}  // namespace
