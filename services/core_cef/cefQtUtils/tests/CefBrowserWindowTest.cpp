/*
 * Tests CefBrowserWindow in two setups: built around substitute handlers and recording wrappers,
 * and wired up inside a CefQmlWindow that creates its own browser. Input enters through the
 * handlers of the browser's client or through the window's methods, and the effects are read from
 * recorded host calls, script runs, telemetry events, log lines and Qt signals. The window finds
 * its browser through the client, so the tests publish and remove it there to reach the paths
 * without one. Some effects arrive only after the browser's message loop or Qt's event loop has
 * run, which is why pump and processEvents appear before certain checks.
 */
#include "BrowserWindowFixture.h"
#include "RecordingCefApi.h"
#include "WebChannelPageHost.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/cefQtUtils/CefBrowserWindow.h>
#include <vel/services/cefQtUtils/CefQmlWindow.h>
#include <vel/services/cefQtUtils/NativeApiWrapper.h>
#include <vel/services/cefQtUtils/PageHandlers.h>
#include <vel/services/cefUtils/BrowserLifeSpanHandler.h>
#include <vel/services/cefUtils/ContextMenuHandler.h>
#include <vel/services/cefUtils/KeyboardHandler.h>
#include <vel/services/cefUtils/RequestHandler.h>

#include <cef/CefInit.h>
#include <cef/CefNavigation.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefProcessMessage.h>
#include <quarn/test/QtGuiApplication.h>

#include <QColor>
#include <QCoreApplication>
#include <QResizeEvent>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::foundation::AssertLevel;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using namespace vel::services::cefQtUtils;
namespace cefUtils = vel::services::cefUtils;
using browserwindowtest::BrowserWindowTest;
using browserwindowtest::RecordingNativeApi;

// A seam whose pumps throw once asked to.
class ThrowingCefApi : public cefqtutilstest::RecordingCefApi {
public:
    void pumpMessageLoopFor(int64_t ms) override {
        // Recorded before the throw, so the call shows up in the list even when it fails.
        RecordingCefApi::pumpMessageLoopFor(ms);
        if (throwOnPump) throw std::runtime_error("pump failed");
    }
    bool throwOnPump = false;
};

// A window around substitutes: the program's handlers, unwired.
struct Substituted {
    // The members are initialised in the order they are declared, not in the order of this list.
    // The two wrappers must exist before the window, which takes them over through the unique_ptrs
    // and deletes them.
    Substituted()
        : display(new DisplayHandler(true)),
          load(new LoadHandler),
          api(new ThrowingCefApi),
          window(display, load, new cefUtils::BrowserLifeSpanHandler, new cefUtils::KeyboardHandler,
                 new cefUtils::RequestHandler, new cefUtils::ContextMenuHandler,
                 std::unique_ptr<INativeApiWrapper>(native), std::unique_ptr<ICefApiWrapper>(api)) {}

    // A browser of the window's client, published.
    CefRefPtr<CefBrowser> publish() {
        // Creating the browser with the client isn't enough: the window sees it only once it has
        // been set as the client's instance.
        CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(window.common().mClient);
        window.common().mClient->setBrowserInstance(browser);
        return browser;
    }

    CefRefPtr<DisplayHandler> display;
    CefRefPtr<LoadHandler> load;
    // Owned by the window once that is built, so this pointer is valid only as long as the window
    // is. The list of frames is shared and can be read independently of it.
    RecordingNativeApi* native = new RecordingNativeApi;
    std::shared_ptr<std::vector<RecordingNativeApi::Frame>> frames = native->frames;
    ThrowingCefApi* api;
    // Declared last and so destroyed first, while the handlers it was given are still held here.
    CefBrowserWindow window;
};

TEST_F(BrowserWindowTest, SubstitutesGetNoWiringAndTheViewTakesTheLogicalSizeOnlyWhileShown) {
    Substituted s;
    EXPECT_NE(s.window.flags(), Qt::SubWindow);
    // An empty filter shows that the constructor taking substitutes left the handlers alone.
    EXPECT_FALSE(s.display->mIsOwnBrowser);
    CefRefPtr<CefBrowser> browser = s.publish();
    s.window.setGeometry(0, 0, 1000, 700);

    // Hidden: neither a sync nor a resize reaches the view.
    s.window.syncBrowserGeometry();
    QResizeEvent resize(QSize(1000, 700), QSize(10, 10));
    // sendEvent delivers the event before it returns, so a frame set in response would already be
    // in the list at the next check.
    QCoreApplication::sendEvent(&s.window, &resize);
    EXPECT_TRUE(s.frames->empty());

    s.window.show();
    // Showing the window may size the view on its own; clearing the list makes the next count
    // belong to the explicit sync alone.
    s.frames->clear();
    s.window.syncBrowserGeometry();
    ASSERT_EQ(s.frames->size(), 1u);
    // The browser has no native view yet, so the window passes on handle 0. The recorder forwards
    // the call to the real wrapper, whose refusal ends up in the log as a warning.
    EXPECT_EQ(s.frames->back().view, 0u);
    EXPECT_EQ(count(LogSeverity::WARN, "Invalid cefWindowHandle"), 1);

    // Qt keeps a window at least one pixel high: the empty size is the wrapper's own case below.
    cefstandin::detail::setWindowHandle(browser, 0x400001);
    s.window.setGeometry(0, 0, 1000, 660);
    s.frames->clear();
    s.window.syncBrowserGeometry();
    ASSERT_EQ(s.frames->size(), 1u);
    EXPECT_EQ(s.frames->back().view, 0x400001u);
    EXPECT_EQ(s.frames->back().width, 1000);
    EXPECT_EQ(s.frames->back().height, 660);
    // Every sizing is prepared through the seam first.
    EXPECT_NE(std::find(s.api->calls.begin(), s.api->calls.end(), "prepareWindowedBrowser"), s.api->calls.end());
    s.window.common().mClient->removeBrowserInstance(browser);
}

TEST(NativeApiWrapper, RefusesAMissingViewAndAnEmptySize) {
    NativeApiWrapper api;
    const struct {
        cef_window_handle_t view;
        int width;
        int height;
        const char* error;
    } cases[] = {
            {0, 1000, 700, "Invalid cefWindowHandle"},
            {7, 1000, 0, "Invalid width or height. Width: 1000, Height: 0"},
            {7, -1, 700, "Invalid width or height. Width: -1, Height: 700"},
            {7, 1000, 700, nullptr},
    };
    // A null error text marks the row that must be accepted. The others pin the exact message,
    // including a negative width, which is refused like a zero height.
    for (const auto& c : cases) {
        auto result = api.setViewFrame(c.view, c.width, c.height);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.isOk());
        } else {
            ASSERT_TRUE(result.isError());
            EXPECT_EQ(result.peekErrorUnchecked(), c.error);
        }
    }
    EXPECT_FALSE(isKeyWindow(nullptr));
}

TEST_F(BrowserWindowTest, ClosingRunsOnceAndTheDestructorAddsNothing) {
    // Held outside the block so that the number of close attempts can still be read after the
    // window has been destroyed.
    CefRefPtr<CefBrowser> browser;
    {
        Substituted s;
        browser = s.publish();
        s.window.show();
        EXPECT_FALSE(s.window.isBrowserClosed());
        // One call hides the window, detaches it from its parent, lets go of the browser and asks
        // it to close. The second call below and the destructor at the end of the block must both
        // find it closed already, or the close attempts would rise to 2.
        s.window.closeWindow();
        EXPECT_TRUE(s.window.isBrowserClosed());
        EXPECT_FALSE(s.window.isVisible());
        EXPECT_EQ(s.window.parent(), nullptr);
        EXPECT_FALSE(s.window.getBrowser());
        EXPECT_EQ(cefstandin::tryCloseCalls(browser), 1);
        s.window.closeWindow();
    }
    EXPECT_EQ(cefstandin::tryCloseCalls(browser), 1);
    EXPECT_EQ(count(LogSeverity::INFO, "Close browser"), 1);
    EXPECT_TRUE(asserts.reports().empty());
    pump();
}

TEST_F(BrowserWindowTest, AnExceptionWhileClosingIsAnErrorAndTheFiltersStillEnd) {
    Substituted s;
    CefRefPtr<CefBrowser> browser = s.publish();
    // Substitutes start with empty filters, so real ones are set by hand here; otherwise finding
    // them empty after the close would prove nothing.
    const BrowserFilter any = [](const CefRefPtr<CefBrowser>&) { return true; };
    s.display->mIsOwnBrowser = any;
    s.load->mIsOwnBrowser = any;
    // The page refuses once: the close pumps, and the pump throws.
    cefstandin::setTryClosePolicy(browser, 1);
    s.api->throwOnPump = true;
    s.window.closeWindow();
    // The exception doesn't leave closeWindow. It becomes a single report at Error level, and the
    // steps after the failed pump still happen: both filters are emptied and the window counts as
    // closed.
    EXPECT_EQ(asserts.count("Exception in CefBrowserWindow::closeWindow"), 1u);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, AssertLevel::Error);
    EXPECT_FALSE(s.display->mIsOwnBrowser);
    EXPECT_FALSE(s.load->mIsOwnBrowser);
    EXPECT_TRUE(s.window.isBrowserClosed());
    // A window that failed to close properly is still closed, so a second call doesn't try again
    // and adds no second report.
    s.window.closeWindow();
    EXPECT_EQ(asserts.reports().size(), 1u);
}

// An item outside any window, its browser created by the browser window itself.
class WiredBrowserWindowTest : public BrowserWindowTest {
protected:
    void SetUp() override {
        BrowserWindowTest::SetUp();
        item = std::make_unique<CefQmlWindow>();
        window = item->browserWindow();
        // A failed ASSERT here only leaves SetUp, but GoogleTest then skips the test body, so the
        // tests can rely on a published browser.
        ASSERT_TRUE(window->createBrowser());
        browser = window->getBrowser();
        ASSERT_TRUE(browser);
    }
    // The order matters. The test's own reference goes first, then the item together with its
    // window, and the pump lets the browser finish closing before the base class resets the
    // runtime.
    void TearDown() override {
        browser = nullptr;
        item.reset();
        pump();
        BrowserWindowTest::TearDown();
    }

    // Sends a key the way the browser would, through the keyboard handler of its client. The
    // result is the handler's answer whether it took the key for itself.
    bool press(int keyCode, uint32_t modifiers, cef_key_event_type_t type, bool editable) {
        CefKeyEvent event;
        event.type = type;
        event.windows_key_code = keyCode;
        event.modifiers = modifiers;
        event.focus_on_editable_field = editable ? 1 : 0;
        bool shortcut = false;
        return browser->GetHost()->GetClient()->GetKeyboardHandler()->OnPreKeyEvent(browser, event, nullptr, &shortcut);
    }

    std::unique_ptr<CefQmlWindow> item;
    // Belongs to the item and is gone once the item is reset.
    CefBrowserWindow* window = nullptr;
    CefRefPtr<CefBrowser> browser;
};

TEST_F(WiredBrowserWindowTest, IsASubWindowWhoseBrowserWasMadeOnscreenAndPublished) {
    EXPECT_EQ(window->flags(), Qt::SubWindow);
    const auto calls = cefstandin::createBrowserCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].windowInfo.windowless_rendering_enabled, 0);
    EXPECT_EQ(calls[0].windowInfo.hidden, 0);
    // The browser's parent is the native handle of this very window, which places the page inside
    // it.
    EXPECT_EQ(calls[0].windowInfo.parent_view, static_cast<cef_window_handle_t>(window->winId()));
    EXPECT_EQ(calls[0].settings.background_color, 0xFF1A1D2Eu);
    EXPECT_NE(calls[0].windowHandle, 0u);
    // The handle the browser reports must be the one it was created with, as later sizing goes to
    // that view.
    EXPECT_EQ(browser->GetHost()->GetWindowHandle(), calls[0].windowHandle);
    EXPECT_EQ(calls[0].url, "about::blank");
    const auto created = events("cef.browser.create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].getParams()["render_mode"].get<std::string>(), "onscreen");
    // The browser's own page events reach the item; another browser's do not.
    int titles = 0;
    QObject::connect(item.get(), &CefQmlWindow::titleChanged, [&](const QString& title) {
        EXPECT_EQ(title, QStringLiteral("Store"));
        ++titles;
    });
    CefRefPtr<CefDisplayHandler> display = browser->GetHost()->GetClient()->GetDisplayHandler();
    cefstandin::deliverTitleChange(display, browser, "Store");
    // The second title comes through the same handler but from a different browser. Only the
    // filter on the browser keeps it from reaching the item, where it would fail the text check
    // and raise the count to 2.
    cefstandin::deliverTitleChange(display, cefstandin::createBrowser(nullptr), "Other");
    pump();
    EXPECT_EQ(titles, 1);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(BrowserWindowTest, TheBackgroundIsTheItemsColourWhenItHasOne) {
    const struct {
        QVariant color;
        uint32_t background;
    } cases[] = {
            {QVariant(), 0xFF1A1D2Eu},
            {QVariant::fromValue(QColor(0x33, 0x66, 0x99)), 0xFF336699u},
            {QVariant(QStringLiteral("#80102030")), 0x80102030u},
            {QVariant(QStringLiteral("not a colour")), 0xFF1A1D2Eu},
    };
    for (const auto& c : cases) {
        CefQmlWindow item;
        if (c.color.isValid()) item.setProperty("color", c.color);
        ASSERT_TRUE(item.browserWindow()->createBrowser());
        // The recorded calls pile up over the rows, so the last one belongs to the item just made.
        EXPECT_EQ(cefstandin::createBrowserCalls().back().settings.background_color, c.background)
                << c.color.toString().toStdString();
    }
    pump();
}

TEST_F(WiredBrowserWindowTest, ShortcutsActOnTheFocusedFrameAndTheHistory) {
    constexpr uint32_t kCtrl = EVENTFLAG_CONTROL_DOWN;
    constexpr uint32_t kShift = EVENTFLAG_SHIFT_DOWN;
    const struct {
        int key;
        uint32_t modifiers;
        const char* call;
    } edits[] = {
            {0x5A, kCtrl, "Undo"}, {0x5A, kCtrl | kShift, "Redo"}, {0x41, kCtrl, "SelectAll"},
            {0x43, kCtrl, "Copy"}, {0x56, kCtrl, "Paste"},         {0x58, kCtrl, "Cut"},
    };
    for (const auto& e : edits) {
        cefstandin::clearHostCalls();
        // Editing shortcuts are sent on the raw key press with an editable field in focus, whereas
        // the zoom and history ones further down go out on key release without one.
        EXPECT_TRUE(press(e.key, e.modifiers, KEYEVENT_RAWKEYDOWN, true)) << e.call;
        // hostCalls lists the id of the browser behind each matching call. Comparing with a single
        // id proves one call on this browser, and the total of 1 rules out any other action.
        EXPECT_EQ(hostCalls(e.call), std::vector<std::string>{std::to_string(browser->GetIdentifier())}) << e.call;
        EXPECT_EQ(cefstandin::hostCalls().size(), 1u) << e.call;
    }

    int zooms = 0;
    QObject::connect(item.get(), &CefQmlWindow::zoomActualByShortcutKeys, [&] { ++zooms; });
    // Two different key codes must both reset the zoom, each emitting the signal once.
    EXPECT_TRUE(press(0x30, kCtrl, KEYEVENT_KEYUP, false));
    EXPECT_TRUE(press(0x60, kCtrl, KEYEVENT_KEYUP, false));
    EXPECT_EQ(zooms, 2);

    config->set("app.login.url", "https://login.test/", vel::config::ConfigScope::App);
    config->set("app.signinSite", "signin.test", vel::config::ConfigScope::App);
    // Index 1 of two entries leaves exactly one step back, so the shortcut can act. Neither
    // address belongs to the login URL or sign-in site configured above.
    cefstandin::setNavigationEntries(browser, {"https://a.test/", "https://b.test/"}, 1);
    EXPECT_TRUE(press(0x25, kCtrl, KEYEVENT_KEYUP, false));
    const auto runs = cefstandin::scriptRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].code, "window.history.go(-1)");

    // Without a focused frame, and without a browser, a shortcut only says so.
    cefstandin::clearHostCalls();
    cefstandin::setNoMainFrame(browser, true);
    EXPECT_TRUE(press(0x43, kCtrl, KEYEVENT_RAWKEYDOWN, true));
    EXPECT_EQ(count(LogSeverity::WARN, "No focused frame available for shortcut action."), 1);
    cefstandin::setNoMainFrame(browser, false);
    CefRefPtr<CefKeyboardHandler> keyboard = browser->GetHost()->GetClient()->GetKeyboardHandler();
    // The browser is still passed to the handler below, yet the shortcut reports that there is
    // none: it goes by the client's published instance, not by the argument.
    window->common().mClient->removeBrowserInstance(browser);
    CefKeyEvent copy;
    copy.type = KEYEVENT_RAWKEYDOWN;
    copy.windows_key_code = 0x43;
    copy.modifiers = kCtrl;
    copy.focus_on_editable_field = 1;
    // The key counts as handled even though nothing could be done with it, so it isn't passed on
    // to the page.
    EXPECT_TRUE(keyboard->OnPreKeyEvent(browser, copy, nullptr, nullptr));
    EXPECT_EQ(count(LogSeverity::WARN, "No browser available for shortcut action."), 1);
    EXPECT_TRUE(cefstandin::hostCalls().empty());
    // Put back so that teardown finds the window with its browser, as it was after SetUp.
    window->common().mClient->setBrowserInstance(browser);
}

TEST_F(WiredBrowserWindowTest, APageClosingItselfIsToldAtOnceAndAgainLater) {
    int closes = 0;
    QObject::connect(item.get(), &CefQmlWindow::pageRequestedClose, [&] { ++closes; });
    // The page's own close, not closeWindow, starts this. The pump runs it to the end on the
    // browser's side, which yields the first signal and the log line.
    browser->GetHost()->CloseBrowser(false);
    pump();
    // From do-close at once; from before-close once the event loop runs.
    EXPECT_EQ(closes, 1);
    const std::string closed =
            "Browser closed by page, closing window, id:[" + std::to_string(browser->GetIdentifier()) + "]";
    EXPECT_EQ(count(LogSeverity::INFO, closed), 1);
    // The second signal was left to Qt's event loop, so it can't appear before this call. By then
    // the window has let go of the browser and counts as closed.
    QCoreApplication::processEvents();
    EXPECT_EQ(closes, 2);
    EXPECT_FALSE(window->getBrowser());
    EXPECT_TRUE(window->isBrowserClosed());
}

TEST_F(WiredBrowserWindowTest, ABrowserClosedByTheWindowIsNotReportedFromBeforeClose) {
    int closes = 0;
    QObject::connect(item.get(), &CefQmlWindow::pageRequestedClose, [&] { ++closes; });
    window->closeWindow();
    pump();
    // Gives a queued second signal the chance to arrive, so that a count of 1 really means none
    // was sent.
    QCoreApplication::processEvents();
    // Only do-close, which speaks for the page whoever closed it.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(cefstandin::openBrowserCount(), 0);
    // The reference held by the fixture keeps the browser object alive, so its id can still be
    // read although it is closed.
    EXPECT_EQ(count(LogSeverity::INFO,
                    "Browser closed by page, closing window, id:[" + std::to_string(browser->GetIdentifier()) + "]"),
              0);
}

TEST_F(WiredBrowserWindowTest, AnEmptyUrlChangesNothingAndSaysNothing) {
    load(browser, "https://a.test/");
    // The number of log lines is taken after the load, because loading may log by itself.
    const size_t before = lines().size();
    cefstandin::clearHostCalls();
    item->setUrl(std::string());
    EXPECT_TRUE(cefstandin::hostCalls().empty());
    EXPECT_EQ(lines().size(), before);
    EXPECT_EQ(item->url(), QStringLiteral("https://a.test/"));

    item->setUrl(std::string("https://b.test/"));
    // The recorded calls were cleared before the empty URL and that one added none, so the only
    // entry is this navigation.
    ASSERT_EQ(cefstandin::hostCalls().size(), 1u);
    EXPECT_EQ(cefstandin::hostCalls()[0].text, "https://b.test/");
}

TEST_F(WiredBrowserWindowTest, SoftReloadAndLogout) {
    window->softReload();
    config->set("cef.softReload.ignoreCache", true, vel::config::ConfigScope::App);
    // The setting is looked up at each reload: the first call was a plain reload, and this one
    // bypasses the cache without the window being rebuilt.
    window->softReload();
    EXPECT_EQ(hostCalls("Reload").size(), 1u);
    EXPECT_EQ(hostCalls("ReloadIgnoreCache").size(), 1u);

    // A valid browser finishes its own navigation.
    window->onLogout("https://a.test/logout");
    EXPECT_EQ(count(LogSeverity::INFO, "Logout start"), 1);
    // With a valid browser the logout leaves the stored URL as it was. Once the browser is marked
    // invalid below, the window stores the logout URL itself and reloads past the cache, which
    // takes that count from 1 to 2.
    EXPECT_EQ(window->common().mUrl, "about::blank");
    cefstandin::setValid(browser, false);
    window->onLogout("https://a.test/logout");
    EXPECT_EQ(window->common().mUrl, "https://a.test/logout");
    EXPECT_EQ(hostCalls("ReloadIgnoreCache").size(), 2u);
    cefstandin::setValid(browser, true);
}

TEST_F(WiredBrowserWindowTest, TheFrameRateProbeRunsOncePerArmingAndReportsItsCount) {
    // The result tells whether the probe was armed already: false the first time, true the second.
    // Arming twice still gives one run.
    EXPECT_FALSE(window->armFpsProbe());
    EXPECT_TRUE(window->armFpsProbe());
    load(browser, "https://a.test/page");
    // The first load used up the arming, so this one runs no script. The stored URL follows every
    // load all the same.
    load(browser, "https://a.test/other");
    auto runs = cefstandin::scriptRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].scriptUrl, "https://a.test/page");
    EXPECT_EQ(runs[0].startLine, 0);
    EXPECT_EQ(window->common().mUrl, "https://a.test/other");
    const std::string probe = runs[0].code;

    // In a page: the text it posts travels as the browser's process message to the client.
    CefRefPtr<CefClient> client = window->common().mClient;
    // Takes the place of the browser process: it packs what the page posts as the first argument
    // of a renderer message and hands it straight to the client.
    auto toBrowser = [&](const std::string& name, const std::string& text) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        message->GetArgumentList()->SetString(0, text);
        client->OnProcessMessageReceived(browser, browser->GetMainFrame(), PID_RENDERER, message);
    };
    webchannelpage::WebChannelPageHost page(nullptr);
    page.installWindow(toBrowser);
    page.evaluate(QString::fromStdString(probe));
    // The steps add up to just under a minute: 30,000 and 29,983 ms make 59,983 ms with 3,599
    // frames, and nothing is posted. One more frame of 17 ms reaches 60,000 ms and 3,600 frames,
    // which is 60 per second.
    page.runAnimationFrames(1800, 30000);
    page.runAnimationFrames(1799, 29983);
    EXPECT_TRUE(page.telemetryPosted().empty());
    page.runAnimationFrames(1, 17);
    // Another second of frames must not lead to a second report.
    page.runAnimationFrames(60, 1000);
    ASSERT_EQ(page.telemetryPosted().size(), 1u) << page.error();
    EXPECT_EQ(page.telemetryPosted()[0], "{\"fps\":60}");
    auto paints = events("cef.paints.info");
    ASSERT_EQ(paints.size(), 1u);
    const auto& params = paints[0].getParams();
    EXPECT_TRUE(params["cefPaintsPerSec"].is_number_float());
    EXPECT_DOUBLE_EQ(params["cefPaintsPerSec"].get<double>(), 60.0);
    for (const char* zero : {"maxCefPaintsPerQt", "minCefPaintsPerQt", "qtPaintsPerSec", "avgCefPaintsPerQt"}) {
        // The type is checked apart from the value, because reading a floating-point 0.0 as an int
        // would also give 0 and hide a change in the event's format.
        EXPECT_TRUE(params[zero].is_number_integer()) << zero;
        EXPECT_EQ(params[zero].get<int>(), 0) << zero;
    }

    // Minimised before the minute is up: nothing is posted.
    cefstandin::clearScriptRuns();
    webchannelpage::WebChannelPageHost minimised(nullptr);
    minimised.installWindow(toBrowser);
    minimised.evaluate(QString::fromStdString(probe));
    minimised.runAnimationFrames(1800, 30000);
    window->dispatchMinimizedEvent();
    runs = cefstandin::scriptRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].code, "window.dispatchEvent(new Event('quarnAppMinimized'));");
    // The window's script is recorded rather than run in this page, so the test carries it over by
    // hand.
    minimised.evaluate(QString::fromStdString(runs[0].code));
    // Another full minute of frames would be enough for a report if the probe were still
    // listening.
    minimised.runAnimationFrames(3600, 60000);
    EXPECT_TRUE(minimised.telemetryPosted().empty());
    EXPECT_TRUE(minimised.errors().empty()) << minimised.error();
    EXPECT_EQ(events("cef.paints.info").size(), 1u);
}

TEST_F(WiredBrowserWindowTest, OnlyAPositiveFpsIsReported) {
    const struct {
        const char* text;
        bool reported;
        double fps;
    } cases[] = {
            {"{\"fps\": 0}", false, 0},
            {"[1]", false, 0},
            {"not json", false, 0},
            {"{\"fps\": \"60\"}", false, 0},
            {"{}", false, 0},
            {"{\"fps\": -5}", false, 0},
            {"{\"fps\": 59.9}", true, 59.9},
            {"{\"fps\": 30}", true, 30.0},
    };
    for (const auto& c : cases) {
        // Events accumulate over the rows, so each row is judged by how many it adds.
        const size_t before = events("cef.paints.info").size();
        window->onJsTelemetry(c.text);
        const auto paints = events("cef.paints.info");
        ASSERT_EQ(paints.size(), before + (c.reported ? 1 : 0)) << c.text;
        if (c.reported) {
            EXPECT_DOUBLE_EQ(paints.back().getParams()["cefPaintsPerSec"].get<double>(), c.fps) << c.text;
        }
    }
}

TEST_F(WiredBrowserWindowTest, AFailedUrlReadAfterALoadKeepsTheProbeArmed) {
    window->armFpsProbe();
    CefRefPtr<CefLoadHandler> handler = browser->GetHost()->GetClient()->GetLoadHandler();
    // With no published browser the window can't read the address of the page that has just
    // loaded.
    window->common().mClient->removeBrowserInstance(browser);
    window->handlePageLoadStatusChanged(PageLoadingStatus::Succeeded);
    EXPECT_EQ(count(LogSeverity::WARN, "Failed to get browser URL, error: Browser does not exist"), 1);
    window->common().mClient->setBrowserInstance(browser);
    // Arming again returns true, which shows that the failed attempt didn't use up the probe; no
    // script was run either.
    EXPECT_TRUE(window->armFpsProbe());
    EXPECT_TRUE(cefstandin::scriptRuns().empty());
}

}  // namespace
