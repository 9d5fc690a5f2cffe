#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/qtUtils/MainThreadDispatch.h>
#include <vel/services/qtUtils/QtThreads.h>

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace vel::foundation;
using vel::foundation::testing::AssertRecorder;
using vel::services::qtUtils::dispatchToQtMainThread;
using vel::services::qtUtils::isQtMainThread;

class MainQueue : public ::testing::Test {
protected:
    struct System {
        System() { initWorkQueueSystem({{"global-compute", {}}, {"main", &dispatchToQtMainThread}}); }
        ~System() { termWorkQueueSystem(); }
    };

    AssertRecorder recorder;
    System system;
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
};

TEST_F(MainQueue, ItemsPushedFromAnyThreadRunOnTheQtMainThread) {
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    const std::thread::id qtThread = std::this_thread::get_id();
    std::atomic<int> ran{0};
    std::atomic<bool> wrongThread{false};

    std::thread pusher([&] {
        for (int i = 0; i < 10; ++i) {
            getMainQueue().push(WrappedTask<void()>(
                    [&] {
                        wrongThread = wrongThread || std::this_thread::get_id() != qtThread;
                        if (++ran == 10) {
                            QCoreApplication::quit();
                        }
                    },
                    VEL_SOURCE_LOCATION));
        }
    });
    pusher.join();
    EXPECT_EQ(ran.load(), 0);
    QTimer::singleShot(10000, [] { QCoreApplication::quit(); });
    app->exec();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(wrongThread.load());
    EXPECT_TRUE(recorder.reports().empty());
}

TEST_F(MainQueue, ItemsLeftWhenTheEventLoopEndsAreDestroyedUnrun) {
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    bool ran = false;
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> watch = payload;
    getMainQueue().push(WrappedTask<void()>([&ran, payload = std::move(payload)] { ran = true; }, VEL_SOURCE_LOCATION));
    EXPECT_FALSE(watch.expired());
    app.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);

    // Without an application object the item is destroyed at once.
    auto late = std::make_shared<int>(2);
    std::weak_ptr<int> lateWatch = late;
    getMainQueue().push(WrappedTask<void()>([late = std::move(late)] {}, VEL_SOURCE_LOCATION));
    EXPECT_TRUE(lateWatch.expired());
}

// Counts its own end, not that of the moved-from shells the task passes through.
class EndCounter {
public:
    explicit EndCounter(std::atomic<int>& ends) : mEnds(&ends) {}
    EndCounter(EndCounter&& other) noexcept : mEnds(std::exchange(other.mEnds, nullptr)) {}
    EndCounter& operator=(EndCounter&&) = delete;
    ~EndCounter() {
        if (mEnds != nullptr) ++*mEnds;
    }

private:
    std::atomic<int>* mEnds;
};

TEST_F(MainQueue, EachPushersItemsRunInItsOrderOnTheApplicationThread) {
    QCoreApplication app(argc, argv);
    constexpr int kThreads = 4;
    constexpr int kItems = 200;
    // Touched only on the application thread.
    std::vector<std::vector<int>> seen(kThreads);
    int offThread = 0;
    int total = 0;
    std::vector<std::thread> pushers;
    // The pushers start once the loop runs, so items arrive while it delivers others.
    QTimer::singleShot(0, [&] {
        for (int t = 0; t < kThreads; ++t) {
            pushers.emplace_back([&, t] {
                for (int i = 0; i < kItems; ++i) {
                    getMainQueue().push(WrappedTask<void()>(
                            [&, t, i] {
                                offThread += !isQtMainThread();
                                seen[t].push_back(i);
                                if (++total == kThreads * kItems) QCoreApplication::quit();
                            },
                            VEL_SOURCE_LOCATION));
                }
            });
        }
    });
    app.exec();
    for (std::thread& pusher : pushers) pusher.join();
    EXPECT_EQ(offThread, 0);
    std::vector<int> inOrder(kItems);
    for (int i = 0; i < kItems; ++i) inOrder[i] = i;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], inOrder) << "pusher " << t;
    EXPECT_TRUE(recorder.reports().empty());
}

TEST_F(MainQueue, ItemsPostedAfterQuitAreDestroyedUnrun) {
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    std::atomic<int> ran{0};
    std::atomic<int> ends{0};
    auto pushCounted = [&] {
        getMainQueue().push(WrappedTask<void()>([&ran, counter = EndCounter(ends)] { ++ran; }, VEL_SOURCE_LOCATION));
    };
    getMainQueue().push(WrappedTask<void()>(
            [&] {
                QCoreApplication::quit();
                for (int i = 0; i < 3; ++i) pushCounted();
                std::thread(pushCounted).join();
            },
            VEL_SOURCE_LOCATION));
    app->exec();
    EXPECT_EQ(ends.load(), 0) << "still held by Qt";
    app.reset();
    EXPECT_EQ(ends.load(), 4);
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
