/*
 * Tests the CEF page handlers for loading, display and focus, and the helper that moves the Qt
 * focus. cefstandin delivers a browser callback to a handler, pump() lets it take effect, and the
 * handler raises vel events whose listeners append to local containers. The tests then compare
 * those containers, together with the recorded log lines, telemetry and asserts. Load and display
 * events pass only for a browser that the handler's mIsOwnBrowser filter accepts, whereas console
 * messages and focus requests come through without a filter.
 */
#include <vel/services/cefQtUtils/PageHandlers.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>
#include <quarn/test/QtGuiApplication.h>

#include <QFocusEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::LogLine;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using namespace vel::services::cefQtUtils;

// Listeners are not removed again, and their bodies capture test locals by reference. Deliveries
// therefore have to be pumped while those locals are alive.
template <class... Args, class F>
void listen(vel::foundation::Event<Args...>& event, F&& body) {
    event.addListener({std::forward<F>(body), vel::foundation::Event<Args...>::nextId(), {}});
}

// Provides two browsers: the filter own accepts browser and rejects other. The log, telemetry and
// assert recorders live as long as one test, so a test that loops over cases has to clear them or
// compare with an earlier count.
class PageHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = &Singleton<ConfigSystem>::create();
        cefstandin::reset();
        browser = cefstandin::createBrowser(nullptr);
        other = cefstandin::createBrowser(nullptr);
        // Captures the identifier instead of the browser, so the filter holds no reference to it.
        // A null browser is rejected.
        own = [id = browser->GetIdentifier()](const CefRefPtr<CefBrowser>& b) { return b && b->GetIdentifier() == id; };
    }
    void TearDown() override { Singleton<ConfigSystem>::destroy(); }

    // Deliveries take effect in here; expectations checked before this call would see nothing.
    static void pump() { CefDoMessageLoopWork(); }

    std::vector<LogLine> linesWith(const std::string& text) const {
        std::vector<LogLine> out;
        for (const LogLine& line : services.logger.lines()) {
            if (line.message.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    RecordingServices services;
    AssertRecorder asserts;
    ConfigSystem* config = nullptr;
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<CefBrowser> other;
    BrowserFilter own;
};

using LoadStatuses = std::vector<std::pair<PageLoadingStatus, int>>;

// Load end and load error raise no status of their own; they leave a code behind for the moment
// loading stops. A status goes out with each loading state change, the first being Started with
// code 0.
TEST_F(PageHandlerTest, LoadStatusComesOnlyWhenLoadingStops) {
    struct Step {
        enum Kind { Loading, Stopped, End, Error } kind;
        bool mainFrame = true;
        int code = 0;
        std::string url = "https://x.test/page";
    };
    struct Case {
        const char* name;
        // Left empty, sub-frame errors are ignored; false makes them count like those of the main
        // frame.
        std::optional<bool> ignoreSubFrameErrors;
        std::vector<Step> steps;
        PageLoadingStatus status;
        int code;
        size_t telemetryEvents;
    };
    using S = Step;
    const Case cases[] = {
            {"main frame fails",
             {},
             {{S::Loading}, {S::Error, true, -105}, {S::Stopped}},
             PageLoadingStatus::Failed,
             -105,
             1},
            {"user stop", {}, {{S::Loading}, {S::Error, true, -3}, {S::Stopped}}, PageLoadingStatus::Stopped, -3, 1},
            {"error code 0", {}, {{S::Loading}, {S::Error, true, 0}, {S::Stopped}}, PageLoadingStatus::Stopped, 0, 1},
            {"sub-frame error ignored",
             {},
             {{S::Loading}, {S::End, true, 200}, {S::Error, false, -105}, {S::Stopped}},
             PageLoadingStatus::Succeeded,
             200,
             0},
            {"sub-frame error counted",
             false,
             {{S::Loading}, {S::End, true, 200}, {S::Error, false, -105}, {S::Stopped}},
             PageLoadingStatus::Failed,
             -105,
             1},
            {"http 404", {}, {{S::Loading}, {S::End, true, 404}, {S::Stopped}}, PageLoadingStatus::Succeeded, 404, 0},
            {"last frame wins",
             {},
             {{S::Loading}, {S::End, true, 200}, {S::End, false, 500}, {S::Stopped}},
             PageLoadingStatus::Succeeded,
             500,
             0},
            {"chrome page error",
             false,
             {{S::Loading}, {S::Error, true, -105, "chrome://gpu"}, {S::Stopped}},
             PageLoadingStatus::Succeeded,
             0,
             0},
            {"a new load clears the last",
             {},
             {{S::Loading}, {S::Error, true, -105}, {S::End, true, 404}, {S::Loading}, {S::Stopped}},
             PageLoadingStatus::Succeeded,
             0,
             1},
    };
    for (const Case& c : cases) {
        config->set("browser.ignoreSubFrameLoadErrors",
                    c.ignoreSubFrameErrors ? (*c.ignoreSubFrameErrors ? "true" : "false") : "", ConfigScope::App);
        // The recorder keeps the events of earlier cases, so only the difference belongs to this
        // one.
        const size_t telemetryBefore = services.telemetry.events().size();
        // A fresh handler per case, so that no code or listener is carried over from the one
        // before.
        CefRefPtr<LoadHandler> handler = new LoadHandler;
        handler->mIsOwnBrowser = own;
        LoadStatuses statuses;
        listen(handler->loadingStatusChange, [&](PageLoadingStatus s, int code) { statuses.emplace_back(s, code); });
        for (const Step& step : c.steps) {
            const CefRefPtr<CefFrame> frame = cefstandin::createFrame(step.mainFrame, step.url);
            switch (step.kind) {
            case S::Loading:
            // Both kinds are the same callback with a different flag: true when loading begins,
            // false when it stops.
            case S::Stopped: cefstandin::deliverLoadingStateChange(handler, browser, step.kind == S::Loading); break;
            case S::End: cefstandin::deliverLoadEnd(handler, browser, frame, step.code); break;
            case S::Error:
                cefstandin::deliverLoadError(handler, browser, frame, step.code, "net::ERR", step.url);
                break;
            }
        }
        pump();
        // back() and front() below are undefined on an empty vector, so an empty one has to end
        // the test here.
        ASSERT_FALSE(statuses.empty()) << c.name;
        EXPECT_EQ(statuses.back(), std::make_pair(c.status, c.code)) << c.name;
        const size_t starts =
                std::count_if(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.kind == S::Loading; });
        const size_t stops =
                std::count_if(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.kind == S::Stopped; });
        // "a new load clears the last" has two starts and one stop, hence three statuses; its
        // error and load end add none. The other cases have one of each and give two.
        EXPECT_EQ(statuses.size(), starts + stops) << c.name << ": one status per loading change";
        EXPECT_EQ(statuses.front(), std::make_pair(PageLoadingStatus::Started, 0)) << c.name;
        EXPECT_EQ(services.telemetry.events().size() - telemetryBefore, c.telemetryEvents) << c.name;
    }
}

TEST_F(PageHandlerTest, LoadErrorIsLoggedAndSentToTelemetry) {
    CefRefPtr<LoadHandler> handler = new LoadHandler;
    handler->mIsOwnBrowser = own;
    cefstandin::deliverLoadError(handler, browser, cefstandin::createFrame(true, ""), -105,
                                 "net::ERR_NAME_NOT_RESOLVED", "https://x.test/a");
    pump();
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), "cef.load.error");
    // Compares the whole object: an extra or missing key fails, and so does a code sent as text.
    EXPECT_EQ(events[0].getParams(),
              (nlohmann::json{{"url", "https://x.test/a"}, {"code", -105}, {"emsg", "net::ERR_NAME_NOT_RESOLVED"}}));
    const auto lines = linesWith("Failed to load page");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, LogSeverity::WARN);
    EXPECT_EQ(lines[0].message,
              "Failed to load page, browser-id:[" + std::to_string(browser->GetIdentifier()) +
                      "], code=[-105], errorText=[net::ERR_NAME_NOT_RESOLVED], url=[https://x.test/a],");
    // The code stays in the handler because the status raised when loading stops is worked out
    // from it.
    EXPECT_EQ(handler->mLastErrorCode, -105);
}

TEST_F(PageHandlerTest, LogoutPageFollowsTheLoadEnd) {
    struct Case {
        std::string mainFrameUrl;
        bool logout;
    };
    // The path /connect/logout decides, with or without a host in front or a query behind it. The
    // listener gets the address whole, query included.
    const Case cases[] = {
            {"https://accounts.x.test/connect/logout?client=app", true},
            {"/connect/logout", true},
            {"https://accounts.x.test/connect/login", false},
            {"", false},
    };
    for (const Case& c : cases) {
        CefRefPtr<LoadHandler> handler = new LoadHandler;
        handler->mIsOwnBrowser = own;
        std::vector<std::string> seen;
        listen(handler->loadEnd, [&] { seen.push_back("loadEnd"); });
        listen(handler->logoutPageLoaded, [&](const std::string& url) { seen.push_back("logout " + url); });
        cefstandin::setMainFrameUrl(browser, c.mainFrameUrl);
        // A sub-frame ending still reads the main frame's address.
        cefstandin::deliverLoadEnd(handler, browser, cefstandin::createFrame(false, "https://ads.x.test/"), 200);
        pump();
        // The order matters as well: loadEnd has to come before logoutPageLoaded.
        std::vector<std::string> expected{"loadEnd"};
        if (c.logout) expected.push_back("logout " + c.mainFrameUrl);
        EXPECT_EQ(seen, expected) << c.mainFrameUrl;
    }
}

// Four passes: each cursor mode once with no filter set and once with a filter that belongs to a
// different browser. In both situations the handlers must stay silent and store no codes.
TEST_F(PageHandlerTest, WithoutTheOwnBrowserNothingIsRaisedOrRecorded) {
    for (const bool nativeCursor : {false, true}) {
        for (const bool emptyFilter : {true, false}) {
            CefRefPtr<DisplayHandler> display = new DisplayHandler(nativeCursor);
            CefRefPtr<LoadHandler> load = new LoadHandler;
            if (!emptyFilter) {
                display->mIsOwnBrowser = own;
                load->mIsOwnBrowser = own;
            }
            // With no filter even the browser under test is refused; with the filter set, the
            // event has to come from the other browser to be refused.
            const CefRefPtr<CefBrowser> target = emptyFilter ? browser : other;
            int raised = 0;
            listen(display->addressChange, [&](const std::string&, bool) { ++raised; });
            listen(display->titleChange, [&](const std::string&) { ++raised; });
            listen(display->fullscreenModeChange, [&](bool) { ++raised; });
            listen(display->cursorChange, [&](cef_cursor_type_t) { ++raised; });
            listen(load->loadingStatusChange, [&](PageLoadingStatus, int) { ++raised; });
            listen(load->loadEnd, [&] { ++raised; });
            listen(load->logoutPageLoaded, [&](const std::string&) { ++raised; });
            // A logout address, so that logoutPageLoaded would be raised if the load end got past
            // the filter.
            cefstandin::setMainFrameUrl(target, "https://x.test/connect/logout");
            std::optional<bool> cursorAnswer;
            const CefRefPtr<CefFrame> frame = cefstandin::createFrame(true, "https://x.test/");
            cefstandin::deliverAddressChange(display, target, frame, "https://x.test/");
            cefstandin::deliverTitleChange(display, target, "t");
            cefstandin::deliverFullscreenModeChange(display, target, true);
            cefstandin::deliverCursorChange(display, target, CT_HAND, [&](bool r) { cursorAnswer = r; });
            cefstandin::deliverLoadingStateChange(load, target, true);
            cefstandin::deliverLoadEnd(load, target, frame, 200);
            cefstandin::deliverLoadError(load, target, frame, -105, "e", "https://x.test/");
            cefstandin::deliverLoadingStateChange(load, target, false);
            pump();
            EXPECT_EQ(raised, 0) << "empty filter " << emptyFilter;
            // The codes must stay unset too, or a foreign browser's error could colour the next
            // status of the own one.
            EXPECT_FALSE(load->mLastErrorCode);
            EXPECT_FALSE(load->mHttpStatusCode);
            // CEF needs an answer even for a refused browser: true, meaning handled, unless the
            // native cursor is in use. An empty optional equals neither value, so a callback that
            // never ran fails here as well.
            EXPECT_EQ(cursorAnswer, !nativeCursor);
        }
    }
    EXPECT_TRUE(services.telemetry.events().empty());
}

TEST_F(PageHandlerTest, DisplayEventsOfTheOwnBrowser) {
    CefRefPtr<DisplayHandler> display = new DisplayHandler(false);
    display->mIsOwnBrowser = own;
    std::vector<std::pair<std::string, bool>> addresses;
    std::vector<std::string> titles;
    std::vector<bool> fullscreen;
    std::vector<cef_cursor_type_t> cursors;
    listen(display->addressChange, [&](const std::string& url, bool isMain) { addresses.emplace_back(url, isMain); });
    listen(display->titleChange, [&](const std::string& title) { titles.push_back(title); });
    listen(display->fullscreenModeChange, [&](bool on) { fullscreen.push_back(on); });
    listen(display->cursorChange, [&](cef_cursor_type_t type) { cursors.push_back(type); });
    std::optional<bool> cursorAnswer;
    // isMain follows from the frame, while the reported address is the one delivered with the
    // callback. Sub-frame navigations are therefore raised and logged too, marked false.
    cefstandin::deliverAddressChange(display, browser, cefstandin::createFrame(true, ""), "https://x.test/");
    cefstandin::deliverAddressChange(display, browser, cefstandin::createFrame(false, ""), "https://ads.x.test/f");
    cefstandin::deliverTitleChange(display, browser, "Store");
    cefstandin::deliverFullscreenModeChange(display, browser, true);
    cefstandin::deliverCursorChange(display, browser, CT_IBEAM, [&](bool r) { cursorAnswer = r; });
    pump();
    EXPECT_EQ(addresses,
              (std::vector<std::pair<std::string, bool>>{{"https://x.test/", true}, {"https://ads.x.test/f", false}}));
    EXPECT_EQ(titles, std::vector<std::string>{"Store"});
    EXPECT_EQ(fullscreen, std::vector<bool>{true});
    EXPECT_EQ(cursors, std::vector<cef_cursor_type_t>{CT_IBEAM});
    // Answering true tells CEF that the application takes care of the cursor, which it does
    // through cursorChange.
    EXPECT_EQ(cursorAnswer, true);
    const std::string id = std::to_string(browser->GetIdentifier());
    // Guards the index below; entry 1 is the sub-frame because lines are kept in delivery order.
    ASSERT_EQ(linesWith("Navigation to URL").size(), 2u);
    EXPECT_EQ(linesWith("Navigation to URL")[1].message,
              "Navigation to URL, browser=[" + id + "], isMain=[false], url=[https://ads.x.test/f], ");
    ASSERT_EQ(linesWith("Title changed").size(), 1u);
    EXPECT_EQ(linesWith("Title changed")[0].message, "Title changed, browser=[" + id + "], title=[Store], ");
}

TEST_F(PageHandlerTest, ConsoleMessagesGoToTheLogUnderSpa) {
    struct Case {
        int level;
        LogSeverity severity;
    };
    // Levels 1 to 5 have a fixed severity, with 1 and 2 both becoming DEBUG. Values outside that
    // range, such as 0 and 99, fall back to VERBOSE instead of being dropped.
    const Case cases[] = {
            {1, LogSeverity::DEBUG}, {2, LogSeverity::DEBUG},   {3, LogSeverity::WARN},     {4, LogSeverity::ERROR},
            {5, LogSeverity::FATAL}, {0, LogSeverity::VERBOSE}, {99, LogSeverity::VERBOSE},
    };
    // Without a filter: the console is every browser's.
    CefRefPtr<DisplayHandler> display = new DisplayHandler(false);
    const std::string id = std::to_string(browser->GetIdentifier());
    for (const Case& c : cases) {
        // Both recorders are cleared so that the exact counts below cover this level alone.
        services.logger.clear();
        asserts.clear();
        std::optional<bool> answer;
        cefstandin::deliverConsoleMessage(display, browser, c.level, "hello", "https://x.test/a.js", 12,
                                          [&](bool r) { answer = r; });
        pump();
        // False leaves the message to CEF's own console output as well; true would suppress it
        // there.
        EXPECT_EQ(answer, false) << c.level;
        const auto lines = services.logger.lines();
        ASSERT_EQ(lines.size(), 1u) << c.level;
        // The function field of the log line carries the fixed name SPA, while the script's
        // address and line number go into the message text.
        EXPECT_EQ(lines[0].function, "SPA");
        EXPECT_EQ(lines[0].severity, c.severity) << c.level;
        EXPECT_EQ(lines[0].message, "[JS:" + id + "] [https://x.test/a.js:12] hello");
        const auto reports = asserts.reports();
        // A fatal message is logged like the others and raises a Fatal assert on top, so it leaves
        // two traces. The other levels must not assert.
        if (c.level == 5) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
            EXPECT_EQ(reports[0].condition, "level != LOGSEVERITY_FATAL");
            EXPECT_EQ(reports[0].message, "CEF console message indicated a fatal error occurred: message[hello]");
        } else {
            EXPECT_TRUE(reports.empty()) << c.level;
        }
    }
}

// CEF's next flag becomes the direction: true gives Next, false gives Previous. No filter is set,
// and requests from both browsers come through in the order they were delivered.
TEST_F(PageHandlerTest, TakeFocusGivesTheDirection) {
    CefRefPtr<FocusHandler> focus = new FocusHandler;
    std::vector<FocusHandler::Direction> directions;
    listen(focus->takeFocus, [&](FocusHandler::Direction d) { directions.push_back(d); });
    cefstandin::deliverTakeFocus(focus, browser, true);
    cefstandin::deliverTakeFocus(focus, other, false);
    pump();
    EXPECT_EQ(directions,
              (std::vector<FocusHandler::Direction>{FocusHandler::Direction::Next, FocusHandler::Direction::Previous}));
}

// Remembers how it got focus.
class FocusItem : public QQuickItem {
public:
    // Qt's tab chain skips items that do not accept focus on Tab, so without this flag the helper
    // would find no neighbour to move to.
    explicit FocusItem(QQuickItem* parent) : QQuickItem(parent) { setActiveFocusOnTab(true); }
    std::optional<Qt::FocusReason> reason;

protected:
    void focusInEvent(QFocusEvent* event) override {
        reason = event->reason();
        QQuickItem::focusInEvent(event);
    }
};

// Qt Quick windows and items need a GUI application, which the plain fixture above does not set
// up.
class FocusChain : public Quarn::Test::QtGuiTest {};

TEST_F(FocusChain, TheNextOrPreviousItemGetsFocus) {
    QQuickWindow window;
    // Siblings follow one another in the tab chain in the order they were created, so browserItem
    // sits between first and last.
    FocusItem first(window.contentItem());
    FocusItem browserItem(window.contentItem());
    FocusItem last(window.contentItem());
    browserItem.forceActiveFocus();
    ASSERT_TRUE(browserItem.hasActiveFocus());

    moveFocusInChain(&browserItem, FocusHandler::Direction::Next);
    EXPECT_TRUE(last.hasActiveFocus());
    EXPECT_EQ(last.reason, Qt::TabFocusReason);

    // Focus is on last by now, yet the move starts from the item passed in: the one before
    // browserItem is first, whereas the one before last would be browserItem itself.
    moveFocusInChain(&browserItem, FocusHandler::Direction::Previous);
    EXPECT_TRUE(first.hasActiveFocus());
    // The reason tells the receiving item which way the focus came, as it would with Tab and
    // Shift+Tab.
    EXPECT_EQ(first.reason, Qt::BacktabFocusReason);

    // A null item is accepted and leaves the focus where it was.
    moveFocusInChain(nullptr, FocusHandler::Direction::Next);
    EXPECT_TRUE(first.hasActiveFocus());
}

}  // namespace
