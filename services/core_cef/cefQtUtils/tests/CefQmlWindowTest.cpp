/*
 * Drives a CefQmlWindow through entering a window, hiding, loading failures, closing and
 * reloading, and checks the browser calls and window geometry that follow. In CefQmlWindowTest the
 * item starts without a parent, so a test can act on it first and then call enter(), which brings
 * it into the window and starts recording view sizes. CefQmlWindowOnX starts each of its tests
 * again in a copy of the process under Xvfb, where real X windows can be measured. The recorded
 * frames and the cefstandin call lists keep growing, so a test clears them, or counts from a known
 * point, before the step it checks.
 */
#include "BrowserWindowFixture.h"

#include <vel/services/cefQtUtils/CefBrowserWindow.h>
#include <vel/services/cefQtUtils/CefQmlWindow.h>
#include <vel/services/cefQtUtils/CefQtMessagePump.h>
#include <vel/services/cefUtils/CefQuarnClient.h>
#include <vel/services/cefUtils/MessagePump.h>

#include <quarn/test/Xvfb.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using browserwindowtest::RecordingNativeApi;
using vel::LogSeverity;
using vel::services::cefQtUtils::CefBrowserWindow;
using vel::services::cefQtUtils::CefQmlWindow;
using vel::services::cefQtUtils::PumpStatus;

// Given as the skip reason by both fixtures; "it" is ThreadSanitizer.
constexpr const char kWindowThreads[] = "a QQuickWindow's platform and render threads share state it cannot see";

// Waits for the condition while the event loop runs; its value at the deadline.
template <class F>
bool waitFor(F condition) {
    // A steady clock keeps the deadline free of system time changes. The 60 seconds are spent only
    // when the condition stays false, since the loop ends as soon as it holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        // Asks once more at the deadline, so a condition that turned true since the loop's own
        // check still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // Exposure and focus changes arrive as events, so without this call such conditions would
        // never turn true. The 20 ms limit keeps a busy queue from holding up the next check.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A CefQmlWindow in a 1000 x 700 window below a caption bar of 40, its browser made on entry.
class CefQmlWindowTest : public browserwindowtest::BrowserWindowTest {
protected:
    void SetUp() override {
        // The skip comes before anything is built. TearDown still runs after it, and servicesUp,
        // still false, makes it return at once.
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kWindowThreads);
        BrowserWindowTest::SetUp();
        servicesUp = true;
        // Qt picks its render loop when the first QQuickWindow needs one, so this has to be set
        // before the window is made. The basic loop renders on the GUI thread.
        qputenv("QSG_RENDER_LOOP", "basic");
        window = std::make_unique<QQuickWindow>();
        window->resize(1000, 700);
        item = std::make_unique<CefQmlWindow>();
        item->setCaptionBarHeight(40);
    }
    void TearDown() override {
        if (!servicesUp) return;
        // The item goes before the window: after enter() its browser window is a child of the
        // QQuickWindow, and destroying the parent first would delete that child from under the
        // item.
        item.reset();
        window.reset();
        pump();
        BrowserWindowTest::TearDown();
    }

    // The item enters the window and takes its size; frames record the view's sizes from then on.
    void enter() {
        // The browser is made by this step. The recording API is put in afterwards, so frames
        // holds nothing from the creation itself.
        item->setParentItem(window->contentItem());
        native = new RecordingNativeApi;
        frames = native->frames;
        item->browserWindow()->replaceNativeApi(std::unique_ptr<RecordingNativeApi>(native));
        item->setSize(QSizeF(1000, 700));
    }

    // Asked of the item each time, because a reload can replace the browser window and leave a
    // kept pointer dangling.
    CefBrowserWindow* browserWindow() const { return item->browserWindow(); }
    CefRefPtr<CefBrowser> browser() const { return browserWindow()->getBrowser(); }

    // Not when the test skipped before.
    bool servicesUp = false;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<CefQmlWindow> item;
    // Borrowed: the browser window owns the object once enter() has handed it over. The list in
    // frames is shared, so it can still be read when that owner is gone.
    RecordingNativeApi* native = nullptr;
    std::shared_ptr<std::vector<RecordingNativeApi::Frame>> frames;
};

TEST_F(CefQmlWindowTest, EnteringAWindowMakesTheBrowserAndPlacesItBelowTheCaptionBar) {
    int shown = 0;
    QObject::connect(item.get(), &CefQmlWindow::nativeBrowserShown, [&] { ++shown; });
    // Without a parent window there is nothing to place or show.
    ASSERT_TRUE(QMetaObject::invokeMethod(item.get(), "resizeCefWindow"));
    // Calls by name go through the meta-object, as those from QML do. invokeMethod returns false
    // when no invokable method fits the name and arguments, so the assertion also guards the
    // signature.
    ASSERT_TRUE(QMetaObject::invokeMethod(item.get(), "toggleBrowserVisibility", Q_ARG(bool, true)));
    EXPECT_FALSE(item->mBrowserVisible);
    EXPECT_EQ(shown, 0);

    enter();
    ASSERT_TRUE(browser());
    EXPECT_EQ(browserWindow()->parent(), window.get());
    // The 40 of the caption bar come off the top: y is 40 and the height is 700 - 40 = 660.
    EXPECT_EQ(browserWindow()->geometry(), QRect(0, 40, 1000, 660));
    EXPECT_TRUE(browserWindow()->isVisible());
    // One signal from the entry alone; the refused toggle before it added none.
    EXPECT_EQ(shown, 1);

    // Called from QML without an argument it does not sync the view; with true it does.
    window->resize(800, 600);
    // Cleared after the resize, so that only frames caused by the two calls below are counted.
    frames->clear();
    ASSERT_TRUE(QMetaObject::invokeMethod(item.get(), "resizeCefWindow"));
    // The test resized the window and not the item, so these numbers follow the window: width 800,
    // height 600 - 40 = 560.
    EXPECT_EQ(browserWindow()->geometry(), QRect(0, 40, 800, 560));
    EXPECT_TRUE(frames->empty());
    ASSERT_TRUE(QMetaObject::invokeMethod(item.get(), "resizeCefWindow", Q_ARG(bool, true)));
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(frames->back().width, 800);
    EXPECT_EQ(frames->back().height, 560);
    EXPECT_EQ(shown, 1);

    // Leaving the window keeps the browser.
    item->setParentItem(nullptr);
    EXPECT_TRUE(browser());
    EXPECT_FALSE(browserWindow()->isBrowserClosed());
}

TEST_F(CefQmlWindowTest, HidingTheItemTakesActivationBackHidesTheBrowserAndTellsPageAndPump) {
    // Set before the browser is made. With it the pump's status is expected to follow visibility:
    // Idle once the item is hidden, High once it is shown again.
    config->set("features.cef_pump_dynamic", "true", vel::config::ConfigScope::Experiment);
    enter();
    window->show();
    ASSERT_TRUE(waitFor([&] { return window->isExposed(); }));
    int shown = 0;
    // Connected after enter(), so the showing on entry is not counted and the 1 expected below
    // belongs to setVisible(true).
    QObject::connect(item.get(), &CefQmlWindow::nativeBrowserShown, [&] { ++shown; });

    // The browser's window has the keyboard, so its parent is the key window.
    browserWindow()->requestActivate();
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == browserWindow(); }));
    // Cleared only after focus has settled, so that the single run found below can come from the
    // hiding alone.
    cefstandin::clearScriptRuns();
    item->setVisible(false);
    // The platform reports focus changes through events, hence the wait. The visibility checks
    // after it read the items' own state and need none.
    EXPECT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == window.get(); }));
    EXPECT_FALSE(browserWindow()->isVisible());
    EXPECT_FALSE(item->mBrowserVisible);
    const auto runs = cefstandin::scriptRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].code, "window.dispatchEvent(new Event('quarnAppMinimized'));");
    EXPECT_EQ(vel::services::cefUtils::gMessagePump->status(), PumpStatus::Idle);

    frames->clear();
    item->setVisible(true);
    EXPECT_TRUE(browserWindow()->isVisible());
    EXPECT_TRUE(item->mBrowserVisible);
    EXPECT_EQ(shown, 1);
    // Showing sends the view its size again although the size did not change. Only the first frame
    // is checked, as more may follow.
    ASSERT_FALSE(frames->empty());
    EXPECT_EQ(frames->front().width, 1000);
    EXPECT_EQ(frames->front().height, 660);
    EXPECT_EQ(vel::services::cefUtils::gMessagePump->status(), PumpStatus::High);
}

TEST_F(CefQmlWindowTest, FocusGoesToAVisibleOpenBrowserThatIsNotLoading) {
    enter();
    // Drops whatever the entry itself sent to the host, so the counts below start from zero.
    cefstandin::clearHostCalls();
    cefstandin::setLoading(browser(), true);
    item->focusBrowser();
    EXPECT_TRUE(hostCalls("SetFocus").empty());
    cefstandin::setLoading(browser(), false);
    item->focusBrowser();
    EXPECT_EQ(hostCalls("SetFocus").size(), 1u);
    // The flag carries the argument of SetFocus: true gives focus, false would take it away.
    EXPECT_TRUE(cefstandin::hostCalls().back().flag);
    browserWindow()->hideBrowserWindow();
    item->focusBrowser();
    // The list was not cleared since the last check, so a call made for the hidden browser would
    // raise the count to 2.
    EXPECT_EQ(hostCalls("SetFocus").size(), 1u);
}

TEST_F(CefQmlWindowTest, PopupsHangOffTheBrowserWindow) {
    enter();
    const auto info = item->popupCreationInfo();
    // The popup's parent is the native handle of the browser window, not that of the surrounding
    // QQuickWindow.
    EXPECT_EQ(info.parentView, static_cast<uintptr_t>(browserWindow()->winId()));
    // Popups share the browser's client object, so their callbacks reach the same handlers.
    EXPECT_EQ(info.client.get(), static_cast<CefClient*>(browserWindow()->common().mClient.get()));
    EXPECT_EQ(info.width, 1000);
    EXPECT_EQ(info.height, 660);
}

TEST_F(CefQmlWindowTest, AFailedCreationIsAFailedLoad) {
    std::vector<std::pair<int, int>> statuses;
    QObject::connect(item.get(), &CefQmlWindow::loadingStatusChanged,
                     [&](int status, int code) { statuses.emplace_back(status, code); });
    // Two null results are queued, yet a single status pair is expected after the entry: the
    // failure must be told once, not once for each null result.
    cefstandin::queueCreateBrowserResult(nullptr);
    cefstandin::queueCreateBrowserResult(nullptr);
    enter();
    EXPECT_FALSE(browser());
    EXPECT_EQ(statuses, (std::vector<std::pair<int, int>>{{3, -2}}));
    // A reload builds the browser window anew.
    // The new one may take the old one's address: the old one must be gone.
    QPointer<CefBrowserWindow> failed = browserWindow();
    item->reload();
    EXPECT_TRUE(failed.isNull());
    ASSERT_NE(browserWindow(), nullptr);
    EXPECT_TRUE(browser());
}

TEST_F(CefQmlWindowTest, AReloadAfterTheBrowserClosedStartsANewWindowAtTheLastPage) {
    enter();
    // This reference keeps the first browser object alive past its close, so that its identifier
    // can still be compared with the new one's.
    CefRefPtr<CefBrowser> first = browser();
    load(first, "https://a.test/page");
    int shown = 0;
    QObject::connect(item.get(), &CefQmlWindow::nativeBrowserShown, [&] { ++shown; });

    // A live browser reloads in place.
    item->reload();
    EXPECT_EQ(hostCalls("Reload").size(), 1u);

    // Closing hides the browser window but leaves the object in place; the next reload is what
    // replaces it.
    item->requestClose();
    EXPECT_TRUE(browserWindow()->isBrowserClosed());
    EXPECT_FALSE(browserWindow()->isVisible());
    QPointer<CefBrowserWindow> closed = browserWindow();
    item->reload();
    ASSERT_TRUE(closed.isNull());
    ASSERT_NE(browserWindow(), nullptr);
    const auto calls = cefstandin::createBrowserCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The first call came from enter(), the second from the reload. The new browser is created at
    // the last page directly rather than sent there afterwards.
    EXPECT_EQ(calls[1].url, "https://a.test/page");
    ASSERT_TRUE(browser());
    EXPECT_NE(browser()->GetIdentifier(), first->GetIdentifier());
    EXPECT_EQ(browserWindow()->parent(), window.get());
    EXPECT_EQ(browserWindow()->geometry(), QRect(0, 40, 1000, 660));
    EXPECT_TRUE(browserWindow()->isVisible());
    // The connection is to the item, so it outlives the exchange of browser windows. The reload in
    // place added no signal; the new window added one.
    EXPECT_EQ(shown, 1);
}

TEST_F(CefQmlWindowTest, AUrlBeforeTheBrowserWaitsForItAndZoomSpeaksOnlyOfChanges) {
    // There is no browser yet, so the address can only be kept, in mPendingUrl, until one exists.
    item->setUrl(std::string("https://a.test/"));
    EXPECT_EQ(browserWindow()->common().mPendingUrl, "https://a.test/");
    enter();
    ASSERT_TRUE(browser());
    // Published during the creation's pump, the browser takes the waiting address.
    ASSERT_EQ(hostCalls("LoadURL").size(), 1u);
    EXPECT_EQ(item->url(), QStringLiteral("https://a.test/"));

    int zooms = 0;
    QObject::connect(item.get(), &CefQmlWindow::zoomFactorChanged, [&] { ++zooms; });
    // The factor already stands at 1.0, so setting it again changes nothing and must stay silent.
    item->setZoomFactor(1.0);
    EXPECT_EQ(zooms, 0);
    // 1.44 is 1.2 squared, a whole zoom level of 2, so a conversion to a level and back loses
    // nothing to rounding.
    item->setZoomFactor(1.44);
    EXPECT_EQ(zooms, 1);
    EXPECT_DOUBLE_EQ(item->zoomFactor(), 1.44);
}

// Under Xvfb, at the given scale.
void expectNativeGeometry(double scale) {
    Quarn::Test::GuiApplication();
    // Everything below relies on X window ids, which no other Qt platform plugin provides.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QQuickWindow window;
    window.resize(1000, 700);
    window.show();
    ASSERT_TRUE(waitFor([&] { return window.isExposed(); }));
    // The scale comes from the environment of the process. If it had not taken effect, the bounds
    // below would be compared with the wrong factor.
    ASSERT_DOUBLE_EQ(window.devicePixelRatio(), scale);

    // Declared after the window and so destroyed before it, the same order as in
    // CefQmlWindowTest's TearDown.
    CefQmlWindow item;
    item.setCaptionBarHeight(40);
    CefBrowserWindow* browserWindow = item.browserWindow();
    // Placed before the browser is made, so that its bounds are the window's.
    browserWindow->setGeometry(0, 40, 1000, 660);
    item.setParentItem(window.contentItem());
    item.setSize(QSizeF(1000, 700));
    EXPECT_EQ(browserWindow->parent(), &window);
    EXPECT_EQ(browserWindow->geometry(), QRect(0, 40, 1000, 660));

    const auto calls = cefstandin::createBrowserCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].windowInfo.parent_view, static_cast<cef_window_handle_t>(browserWindow->winId()));
    // The creation bounds are in device pixels and relative to the parent view: at scale 1 they
    // are 1000 x 660, at scale 2 they are 2000 x 1320. The Qt geometry above is the same at both
    // scales.
    const CefRect bounds{0, 0, static_cast<int>(1000 * scale), static_cast<int>(660 * scale)};
    EXPECT_EQ(calls[0].windowInfo.bounds, bounds);
    const cef_window_handle_t view = calls[0].windowHandle;
    // X ids have 32 bits and zero means no window, so this stops the test before a bad handle
    // reaches xwininfo or the screen grab.
    ASSERT_TRUE(view != 0 && view <= UINT32_MAX) << "not an X window: " << view;
    ASSERT_TRUE(waitFor([&] { return browserWindow->isExposed(); }));

    browserWindow->syncBrowserGeometry();
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(browserWindow->winId()));
    const Quarn::Test::CommandResult tree = Quarn::Test::RunCommand({"xwininfo", "-tree", "-id", id});
    ASSERT_TRUE(tree.ok()) << tree.err;
    // xwininfo lists children by lowercase hexadecimal id with 0x in front, so the view's id is
    // put in that form to find its line. The buffer can be reused because the command has already
    // run.
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(view));
    bool listed = false;
    for (const QString& line : QString::fromStdString(tree.out).split('\n')) {
        // The size looked for does not depend on the scale: after the sync the view is expected at
        // 1000 x 660 even where the creation bounds were doubled.
        if (line.trimmed().startsWith(QLatin1String(id))) listed = line.contains(QLatin1String("1000x660+0+0"));
    }
    EXPECT_TRUE(listed) << tree.out;

    // The view shows the browser's background until a page paints.
    const QRgb expected = 0xFF1A1D2E;
    QRgb seen = 0;
    EXPECT_TRUE(waitFor([&] {
        const QImage grab = window.screen()->grabWindow(static_cast<WId>(view), 10, 10, 20, 20).toImage();
        // Alpha is forced to full because the expected colour has it so and a grab need not. A
        // failed grab gives 0, which never equals the expected colour, so the wait goes on.
        seen = grab.isNull() ? 0 : grab.pixel(5, 5) | 0xFF000000u;
        return seen == expected;
    })) << std::hex
        << seen;
}

// Each test here runs twice. The outer process checks for the tools and starts the copy; the copy
// sets up the services and does the work. rerunOnly tells the test body which of the two it is in.
class CefQmlWindowOnX : public browserwindowtest::BrowserWindowTest {
protected:
    void SetUp() override {
        rerunOnly = true;
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kWindowThreads);
        // Only the outer process needs to look for the tools: the copy already runs under one of
        // them, and the check for the other was made before it started.
        if (!Quarn::Test::InRerun()) {
            QUARN_REQUIRE_TOOL("xvfb-run");
            QUARN_REQUIRE_TOOL("xwininfo");
            return;
        }
        rerunOnly = false;
        BrowserWindowTest::SetUp();
    }
    void TearDown() override {
        if (!rerunOnly) BrowserWindowTest::TearDown();
    }
    // Outside the copy under Xvfb (or skipped) nothing is set up.
    bool rerunOnly = true;
};

TEST_F(CefQmlWindowOnX, TheBrowsersXWindowFillsTheAreaBelowTheCaptionBar) {
    if (rerunOnly) {
        QUARN_RERUN_THROUGH(Quarn::Test::xvfbWrapper());
        return;
    }
    expectNativeGeometry(1.0);
}

TEST_F(CefQmlWindowOnX, AtTwiceTheScaleTheBoundsDoubleWhileTheViewStaysLogical) {
    if (rerunOnly) {
        // Qt reads QT_SCALE_FACTOR when the application starts, so it must be in the environment
        // of the copy and cannot be set from inside the test. Putting env in front of the wrapper
        // passes it down.
        std::vector<std::string> wrapper{"env", "QT_SCALE_FACTOR=2"};
        for (const std::string& part : Quarn::Test::xvfbWrapper()) wrapper.push_back(part);
        QUARN_RERUN_THROUGH(wrapper);
        return;
    }
    expectNativeGeometry(2.0);
}

TEST_F(CefQmlWindowOnX, ANewScreenScaleIsLoggedOnceAndResizesWithTheView) {
    if (rerunOnly) {
        std::vector<std::string> wrapper{"env", "QT_SCALE_FACTOR=2"};
        for (const std::string& part : Quarn::Test::xvfbWrapper()) wrapper.push_back(part);
        QUARN_RERUN_THROUGH(wrapper);
        return;
    }
    QQuickWindow window;
    window.resize(1000, 700);
    window.show();
    ASSERT_TRUE(waitFor([&] { return window.isExposed(); }));
    CefQmlWindow item;
    item.setCaptionBarHeight(40);
    CefBrowserWindow* browserWindow = item.browserWindow();
    auto* native = new RecordingNativeApi;
    auto frames = native->frames;
    browserWindow->replaceNativeApi(std::unique_ptr<RecordingNativeApi>(native));
    // The item has not seen a screen yet: its scale is 1.
    browserWindow->setParent(&window);
    // The browser window is parented by hand and the item stays outside the window, so
    // updateScreenInfo() below is the first to tell the item of the scale.
    ASSERT_TRUE(browserWindow->createBrowser());
    browserWindow->show();
    frames->clear();

    item.updateScreenInfo();
    const std::string prefix = "Screen dpi: [1] -> [2] on screen: [" + window.screen()->name().toStdString() + "]";
    EXPECT_EQ(count(LogSeverity::DEBUG, prefix), 1);
    EXPECT_EQ(browserWindow->geometry(), QRect(0, 40, 1000, 660));
    ASSERT_FALSE(frames->empty());
    EXPECT_EQ(frames->front().width, 1000);
    EXPECT_EQ(frames->front().height, 660);

    // The second call finds the scale unchanged at 2, so it must neither log again nor touch the
    // view: both counts stay as they were.
    const size_t before = frames->size();
    item.updateScreenInfo();
    EXPECT_EQ(count(LogSeverity::DEBUG, prefix), 1);
    EXPECT_EQ(frames->size(), before);
}

}  // namespace
