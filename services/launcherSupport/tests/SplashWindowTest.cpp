// The window on the offscreen platform: its posts from other threads, its refusals and its
// blocking error.
#include "SplashTestSupport.h"

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/launcherSupport/SplashWidget.h>
#include <vel/services/launcherSupport/SplashWindow.h>

#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::foundation::testing::RecordingServices;
using vel::services::launcherSupport::SplashButton;
using vel::services::launcherSupport::SplashWidget;
using vel::services::launcherSupport::SplashWindow;

// Needs only the application object. Each test makes its own window, since starting and stopping
// it is the thing under test.
class SplashWindowTest : public ::testing::Test {
protected:
    void SetUp() override { splashtest::application(); }

    // Counts the lines that match in severity and whole text, so a test can also prove that a line
    // was written once or not at all.
    size_t logged(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    // Clicks the widget's button once it has painted it.
    static void clickButton(SplashWidget& widget, size_t index) {
        (void)widget.grab();  // paints also where the platform shows nothing
        // The check comes after the painting and before the index is used, so a missing button
        // fails the test instead of reading past the list.
        ASSERT_GT(widget.errorButtons().size(), index);
        const QRect rect = widget.errorButtons()[index].rect;
        ASSERT_FALSE(rect.isNull());
        QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, rect.center());
    }

    // Catches the log of the code under test, which logged() searches. As a member it exists
    // before SetUp and covers the whole test.
    RecordingServices services;
};

// Encodes a plain picture in memory, so the window gets real PNG bytes to decode without any file.
std::vector<uint8_t> png(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

// Walks one window through a refused start on a worker, a real start, a refused second start, two
// stops and a restart. Each refusal must leave the current state as it was.
TEST_F(SplashWindowTest, StartsOnceOnTheGuiThreadOnly) {
    SplashWindow window;
    bool fromWorker = true;
    // Joined at once, so the flag can be read without a lock. It starts as true, so a false proves
    // that start() returned it.
    std::thread([&] { fromWorker = window.start("", true, false, ""); }).join();
    EXPECT_FALSE(fromWorker);
    EXPECT_EQ(logged(LogSeverity::ERROR, "SplashWindow::start must be called on the GUI thread"), 1u);
    EXPECT_EQ(window.widgetForTests(), nullptr);
    EXPECT_FALSE(window.isRunning());

    ASSERT_TRUE(window.start("", true, false, ""));
    EXPECT_EQ(logged(LogSeverity::INFO, "Splash window started"), 1u);
    SplashWidget* first = window.widgetForTests();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(window.start("", true, false, ""));
    EXPECT_EQ(logged(LogSeverity::WARN, "Splash window already running"), 1u);
    EXPECT_EQ(window.widgetForTests(), first);

    // A QPointer turns null when its widget is destroyed, so the test can watch for the deletion
    // without touching a dead object.
    QPointer<SplashWidget> watched(first);
    window.stop();
    EXPECT_FALSE(window.isRunning());
    EXPECT_EQ(logged(LogSeverity::INFO, "Splash window stopped"), 1u);
    window.stop();  // not running: no second line
    EXPECT_EQ(logged(LogSeverity::INFO, "Splash window stopped"), 1u);
    // A post after stop does nothing, and the old widget goes.
    window.setStatusText("late");
    ASSERT_TRUE(splashtest::pumpUntil([&] {
        // processEvents() does not carry out deletions that were deferred outside a running event
        // loop, so they are delivered by hand in each round.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return watched.isNull();
    }));

    ASSERT_TRUE(window.start("", true, false, ""));
    ASSERT_NE(window.widgetForTests(), nullptr);
    // The text "late" was posted between the two runs and must not show up in the new widget.
    EXPECT_TRUE(window.widgetForTests()->status().isEmpty());
}

TEST_F(SplashWindowTest, ImagesFromBytesElseFromAPathBesideTheExecutable) {
    Quarn::Test::TempDir dir("splash-images");
    QImage(QSize(16, 9), QImage::Format_ARGB32).save(QString::fromStdString(dir / "art.png"));
    SplashWindow window;
    // The bytes are handed over before start(), as the window needs them when it builds the
    // widget.
    window.setArtworkData(png({32, 18}, Qt::red), {});
    window.setErrorIconData(png({8, 8}, Qt::blue));
    // Both sources are present but differ in size: 32 x 18 for the bytes and 16 x 9 for the file.
    // The logo path names no file, and the start must succeed all the same.
    ASSERT_TRUE(window.start(dir / "art.png", false, false, "no-such-logo.png"));
    SplashWidget* widget = window.widgetForTests();
    ASSERT_NE(widget, nullptr);
    (void)widget->grab();
    // The bytes win over the path.
    EXPECT_EQ(widget->artworkArea().size(), QSize(32, 18));
    window.stop();

    // A second window has no bytes set, so here the path is used and its size shows up.
    SplashWindow fromPath;
    ASSERT_TRUE(fromPath.start(dir / "art.png", false, false, ""));
    ASSERT_NE(fromPath.widgetForTests(), nullptr);
    (void)fromPath.widgetForTests()->grab();
    EXPECT_EQ(fromPath.widgetForTests()->artworkArea().size(), QSize(16, 9));
}

// Four threads post while a fifth stops the window midway, so posts arrive before, during and
// after the stop. None of them may touch the old widget once it is gone or find their way into the
// next one.
TEST_F(SplashWindowTest, PostsFromManyThreadsNeverReachAStoppedWidget) {
    SplashWindow window;
    ASSERT_TRUE(window.start("", true, false, ""));
    QPointer<SplashWidget> old(window.widgetForTests());
    constexpr int kPosts = 10000;
    std::atomic<int> done{0};
    std::atomic<int> posted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                window.setProgress(static_cast<float>(i) / kPosts);
                window.setStatusText("status " + std::to_string(t));
                window.showError("title", "body", {{"OK", [] {}}});
                ++posted;
            }
            ++done;
        });
    }
    // Waits for half of the 40000 rounds, so the stop falls in the middle of the posting and from
    // a thread other than the GUI thread.
    threads.emplace_back([&] {
        while (posted.load() < 2 * kPosts) std::this_thread::yield();
        window.stop();
        ++done;
    });
    // The GUI thread keeps handling events until all five threads are done. Joining them first
    // would block it while they may still wait for it.
    ASSERT_TRUE(splashtest::pumpUntil([&] { return done.load() == 5; }, std::chrono::seconds(240)));
    for (std::thread& thread : threads) thread.join();
    // Stopping does not delete the widget at once; it goes with a deferred deletion, which has to
    // be pumped as well.
    ASSERT_TRUE(splashtest::pumpUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return old.isNull();
    }));
    EXPECT_FALSE(window.isRunning());
    EXPECT_EQ(window.widgetForTests(), nullptr);

    ASSERT_TRUE(window.start("", true, false, ""));
    SplashWidget* fresh = window.widgetForTests();
    ASSERT_NE(fresh, nullptr);
    splashtest::pumpUntil([] { return true; });
    // The earlier rounds set an error and a status many times over, and the new widget may carry
    // neither.
    EXPECT_FALSE(fresh->isErrorShown());
    EXPECT_TRUE(fresh->status().isEmpty());
}

TEST_F(SplashWindowTest, ErrorAndQuitBlocksUntilTheButtonIsPressed) {
    SplashWindow window;
    // Not running: back at once with nothing shown.
    window.setErrorAndQuit("title", "body", "");
    EXPECT_EQ(window.widgetForTests(), nullptr);

    ASSERT_TRUE(window.start("", true, false, ""));
    bool clicked = false;
    // The call below blocks this thread, so the press is queued beforehand. It can run only if the
    // blocking call keeps handling events, which is part of what the test proves.
    QTimer::singleShot(0, [&] {
        SplashWidget* widget = window.widgetForTests();
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(widget->isErrorShown());
        ASSERT_EQ(widget->errorButtons().size(), 1u);
        // An empty button text selects the default label, which appears as its id here.
        EXPECT_EQ(widget->errorButtons()[0].text, "CONFIRM_DIALOG_OK");  // no translator
        clicked = true;
        clickButton(*widget, 0);
    });
    window.setErrorAndQuit("title", "body", "");
    // Shows that the call returned because of the press and not for some other reason.
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(window.isRunning());

    // From a worker: it sleeps until the press on the GUI thread.
    ASSERT_TRUE(window.start("", true, false, ""));
    // Written by the worker and read on the GUI thread without a lock, hence atomic.
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        window.setErrorAndQuit("title", "body", "Close");
        returned = true;
    });
    ASSERT_TRUE(splashtest::pumpUntil([&] {
        SplashWidget* widget = window.widgetForTests();
        return widget != nullptr && widget->isErrorShown();
    }));
    // The panel is up but nothing has been pressed, so the worker must still be waiting.
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(window.widgetForTests()->errorButtons()[0].text, "Close");
    clickButton(*window.widgetForTests(), 0);
    // Events are pumped until the worker has returned, and only then is it joined; a join right
    // after the click could block the thread that the worker depends on.
    ASSERT_TRUE(splashtest::pumpUntil([&] { return returned.load(); }));
    worker.join();
}

TEST_F(SplashWindowTest, ErrorAndQuitEndsWithTheStopTimer) {
    SplashWindow window;
    ASSERT_TRUE(window.start("", true, false, ""));
    // Started before the blocking call, since nothing on this thread gets a turn after it. No
    // button is pressed, so only the 50 ms timer can end the wait.
    window.startStopTimer(50);
    window.setGenericErrorAndQuit();
    EXPECT_FALSE(window.isRunning());
    // The stop request leaves the widget to its owner's stop.
    ASSERT_NE(window.widgetForTests(), nullptr);
    EXPECT_EQ(window.widgetForTests()->title(), "Generic_Error_Title");
    EXPECT_EQ(window.widgetForTests()->body(), "GENERIC_ERROR_BODY");
    // The request to stop clears the running state, but the line is written only when the owner
    // calls stop().
    EXPECT_EQ(logged(LogSeverity::INFO, "Splash window stopped"), 0u);
    window.stop();
}

// The test setting makes a window of the 16:9 artwork's size that never fills the screen.
TEST_F(SplashWindowTest, WindowedSplashFromItsTestSetting) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "the test setting is read only in configurable builds";
    // The setting has to be in place before start(), so the configuration is created and filled
    // first.
    auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
    config.set("qa.TamberModeSplashScreenWindowed", true, vel::config::ConfigScope::App);
    SplashWindow window;
    window.setArtworkData(png({3840, 2160}, Qt::darkGreen), {});
    ASSERT_TRUE(window.start("", true, false, ""));
    SplashWidget* widget = window.widgetForTests();
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->isWindowed());
    // The window is started with the same arguments as the other windows, so only the setting can
    // have turned off filling the screen.
    EXPECT_FALSE(widget->fillsScreen());
    EXPECT_TRUE(widget->windowFlags().testFlag(Qt::WindowTitleHint));
    // The offscreen screen is 800 x 600: the artwork's layout is 800 x 450.
    const QSize available = widget->screen()->availableGeometry().size();
    ASSERT_EQ(available, QSize(800, 600));
    // The 800 available pixels limit the width to less than the cap of 1102, and 800 * 9 / 16 =
    // 450 gives the height.
    EXPECT_EQ(widget->size(), QSize(800, 450));
    window.stop();
    // Removes the setting for the rest of the process. The window below then starts with the same
    // arguments and fills the screen.
    vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();

    SplashWindow fullScreen;
    ASSERT_TRUE(fullScreen.start("", true, false, ""));
    EXPECT_FALSE(fullScreen.widgetForTests()->isWindowed());
    EXPECT_TRUE(fullScreen.widgetForTests()->fillsScreen());
}

}  // namespace
