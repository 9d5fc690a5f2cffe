#include <vel/services/qtUtils/ObjectMigrator.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimerEvent>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vel::services::qtUtils::ObjectMigrator;
using vel::services::qtUtils::workExecutor;

// A one-shot signal between threads.
class Latch {
public:
    void open() {
        std::lock_guard lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    void wait() {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
};

class ObjectMigratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<QCoreApplication>(argc, argv);
        worker.start();
    }
    void TearDown() override {
        worker.quit();
        worker.wait();
        app.reset();
    }

    // Runs `call` on the worker thread and waits for it.
    template <class F>
    void onWorker(F call) {
        Latch done;
        QObject context;
        context.moveToThread(&worker);
        QMetaObject::invokeMethod(
                &context,
                [&] {
                    call();
                    done.open();
                },
                Qt::QueuedConnection);
        done.wait();
    }

    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    QThread worker;
};

TEST_F(ObjectMigratorTest, TasksFromManyThreadsRunOnTheTargetInEachProducersOrder) {
    auto migrator = std::make_unique<ObjectMigrator>(worker);
    auto executor = migrator->executor();
    constexpr int kProducers = 4;
    constexpr int kTasks = 200;

    std::mutex mutex;
    std::vector<std::vector<int>> seen(kProducers);  // guarded by mutex
    bool elsewhere = false;                          // guarded by mutex
    std::atomic<int> ran{0};
    Latch allRan;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                executor([&, p, i] {
                    {
                        std::lock_guard lock(mutex);
                        seen[p].push_back(i);
                        elsewhere = elsewhere || QThread::currentThread() != &worker;
                    }
                    if (++ran == kProducers * kTasks) allRan.open();
                });
            }
        });
    }
    for (std::thread& t : producers) t.join();
    allRan.wait();

    std::lock_guard lock(mutex);
    EXPECT_FALSE(elsewhere);
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasks));
        for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[p][i], i);
    }
    onWorker([&] { migrator.reset(); });
}

TEST_F(ObjectMigratorTest, AMigratorDestroyedWhileProducersPostDropsTheLaterTasks) {
    auto migrator = std::make_unique<ObjectMigrator>(worker);
    auto executor = migrator->executor();
    std::atomic<bool> destroyed{false};
    std::atomic<bool> ranAfter{false};
    std::atomic<int> ran{0};
    std::atomic<bool> stop{false};
    std::atomic<int> postedAfter{0};
    Latch someRan;

    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            // Each task holds memory of its own, so one run or destroyed after the migrator went
            // would show under the address checker.
            while (!stop) {
                executor([&, payload = std::make_unique<int>(7)] {
                    if (destroyed) ranAfter = true;
                    if (*payload == 7 && ++ran == 100) someRan.open();
                });
                if (destroyed) ++postedAfter;
            }
        });
    }
    someRan.wait();
    onWorker([&] {
        migrator.reset();
        destroyed = true;
    });
    const int ranAtDestruction = ran;
    // Posting goes on against the destroyed migrator.
    while (postedAfter < 400) std::this_thread::yield();
    stop = true;
    for (std::thread& t : producers) t.join();
    onWorker([] { QCoreApplication::sendPostedEvents(); });

    EXPECT_FALSE(ranAfter);
    EXPECT_EQ(ran.load(), ranAtDestruction);
}

TEST_F(ObjectMigratorTest, AWorkExecutorKeepsItsMigratorUntilItsLastCopyGoes) {
    QThread later;  // not started yet: posted tasks wait in order
    std::mutex mutex;
    std::vector<int> order;  // guarded by mutex
    bool elsewhere = false;  // guarded by mutex
    Latch bothRan;

    auto first = workExecutor(later);
    auto copy = first;
    first = nullptr;
    for (int i = 1; i <= 2; ++i) {
        copy([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            elsewhere = elsewhere || QThread::currentThread() != &later;
            if (order.size() == 2) bothRan.open();
        });
    }
    later.start();
    bothRan.wait();
    later.quit();
    later.wait();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        EXPECT_FALSE(elsewhere);
    }

    // The thread has ended: a task waits in the queue and goes, unrun, with the last copy.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    copy([held = std::move(held)] { ++*held; });
    EXPECT_FALSE(watch.expired());
    copy = nullptr;
    EXPECT_TRUE(watch.expired());
}

TEST_F(ObjectMigratorTest, MigrateRunsTheCallbackOnceTheObjectBelongsToTheTarget) {
    ObjectMigrator* migrator = nullptr;
    onWorker([&] { migrator = new ObjectMigrator(worker); });
    QObject object;
    Latch done;
    QThread* given = nullptr;
    QThread* owner = nullptr;
    QThread* ranOn = nullptr;
    migrator->migrate(
            object,
            [&](QThread* thread) {
                given = thread;
                owner = object.thread();
                ranOn = QThread::currentThread();
                done.open();
            },
            Qt::HighEventPriority);
    done.wait();
    EXPECT_EQ(given, &worker);
    EXPECT_EQ(owner, &worker);
    EXPECT_EQ(ranOn, &worker);

    // Only its own event is handled.
    onWorker([&] {
        QTimerEvent timer(1);
        EXPECT_FALSE(migrator->event(&timer));
        EXPECT_FALSE(migrator->event(nullptr));
        delete migrator;
        // The object goes back so that this thread may destroy it.
        object.moveToThread(app->thread());
    });
}

}  // namespace
