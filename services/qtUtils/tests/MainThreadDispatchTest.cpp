#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/qtUtils/MainThreadDispatch.h>

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace vel::foundation;
using vel::foundation::testing::AssertRecorder;
using vel::services::qtUtils::dispatchToQtMainThread;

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

}  // namespace
