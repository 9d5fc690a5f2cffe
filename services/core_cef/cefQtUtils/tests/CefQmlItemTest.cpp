#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefQtUtils/BufferAdapter.h>
#include <vel/services/cefQtUtils/CefQmlItem.h>
#include <vel/services/cefQtUtils/PageHandlers.h>
#include <vel/services/cefQtUtils/NativeEventFilter.h>
#include <vel/services/cefUtils/CefQuarnClient.h>
#include <vel/services/cefUtils/TextInputState.h>

#include "RecordingCefApi.h"

#include <cef/CefKeyboard.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>
#include <quarn/test/QtEvents.h>
#include <quarn/test/QtGuiApplication.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QScreen>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using vel::services::cefQtUtils::CefBrowserItem;
using vel::services::cefQtUtils::CefQmlItem;

// What a signal carried, call by call.
template <class... Args>
struct Spy {
    // The connection stores this spy's address, so a spy has to stay where it was built for as
    // long as the object emits.
    template <class Object, class Signal>
    Spy(Object* object, Signal signal) {
        // Each emission becomes one row. A signal without arguments, as in Spy<>, adds an empty
        // row, so size() still counts it.
        QObject::connect(object, signal, [this](Args... args) { calls.push_back({QVariant::fromValue(args)...}); });
    }
    int size() const { return static_cast<int>(calls.size()); }
    const std::vector<QVariant>& operator[](int i) const { return calls[static_cast<size_t>(i)]; }
    std::vector<std::vector<QVariant>> calls;
};

constexpr const char kWindowThreads[] = "a QQuickWindow's platform and render threads share state it cannot see";

// The runtime as the item sees it: each creation makes a stand-in browser for the item's client,
// which the runtime publishes during the pump that follows, as the browser does; failures hand
// out null first. Pumps run the stand-in's loop.
class RuntimeApi : public cefqtutilstest::RecordingCefApi {
public:
    // The base class records the request before the failure check, so failed attempts show up in
    // creations too. With failures at 2, two requests are recorded and both return null.
    CefRefPtr<CefBrowser> createBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                            const CefString& url, const CefBrowserSettings& settings,
                                            CefRefPtr<CefDictionaryValue> extraInfo,
                                            CefRefPtr<CefRequestContext> context) override {
        RecordingCefApi::createBrowserSync(windowInfo, client, url, settings, extraInfo, context);
        if (failures > 0) {
            --failures;
            return nullptr;
        }
        CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(client, context);
        created.push_back(browser);
        // The browser is returned before OnAfterCreated has run. The task waits for the next loop
        // work, and its captured references keep client and browser alive until then.
        cefstandin::postUiTask([client, browser] { client->GetLifeSpanHandler()->OnAfterCreated(browser); });
        return browser;
    }
    // The requested duration is recorded but not waited for: one round of loop work runs, whatever
    // ms says.
    void pumpMessageLoopFor(int64_t ms) override {
        RecordingCefApi::pumpMessageLoopFor(ms);
        CefDoMessageLoopWork();
    }

    // How many of the coming creations return null. It counts down to 0, after which creations
    // succeed.
    int failures = 0;
    std::vector<CefRefPtr<CefBrowser>> created;
};

// Builds the surroundings first and the item last, and takes them down in the opposite order. A
// test that needs a second item makes it with makeItem and owns it itself.
class CefQmlItemTest : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kWindowThreads);
        QtGuiTest::SetUp();
        cefstandin::reset();
        cefstandin::clearHostCalls();
        config = &Singleton<ConfigSystem>::create();
        // One thread renders: a grab draws the frame it returns.
        qputenv("QSG_RENDER_LOOP", "basic");
        // The environment variable has to be set before this line, since Qt Quick reads it when
        // the first window brings up the render loop.
        window = std::make_unique<QQuickWindow>();
        window->resize(200, 100);
        // The item has no parent yet, so a test can still set properties, configuration or
        // failures before a browser is requested.
        item = makeItem();
    }
    void TearDown() override {
        item.reset();
        window.reset();
        Singleton<ConfigSystem>::destroy();
        cefstandin::clearHostCalls();
        cefstandin::shutdown();
    }

    // Makes an item with its own RuntimeApi. Without an argument the fixture's api points to that
    // runtime; a test making a second item passes its own pointer, or api would stop describing
    // the fixture's item.
    std::unique_ptr<CefQmlItem> makeItem(RuntimeApi** apiOut = nullptr) {
        auto made = std::make_unique<CefQmlItem>();
        auto runtime = std::make_unique<RuntimeApi>();
        runtime->sharedContext = cefstandin::createRequestContext();
        (apiOut != nullptr ? *apiOut : api) = runtime.get();
        // The plain pointer was taken above because runtime is empty after this move. The
        // replacement happens before the item can enter a window, so the first creation already
        // goes through it.
        made->replaceCefApi(std::move(runtime));
        return made;
    }

    // The content item as parent puts the target into the window, and that makes it create its
    // browser, unless it is marked as a browser-owned popup.
    void enterWindow(CefQmlItem& target) { target.setParentItem(window->contentItem()); }

    // Runs loop work directly rather than through an item's api, so it adds nothing to what that
    // api records.
    static void pump() { CefDoMessageLoopWork(); }

    // Gives the journal entries with exactly this name, in order and for all browsers, as
    // "<browser id> <text>". A call without text keeps the space: Copy on browser 7 gives "7 ".
    std::vector<std::string> calls(const std::string& name) const {
        std::vector<std::string> out;
        for (const cefstandin::HostCall& call : cefstandin::hostCalls()) {
            if (call.call != name) continue;
            out.push_back(std::to_string(call.browser) + " " + call.text);
        }
        return out;
    }

    // The message has to match in full, not in part, and so does the severity.
    bool logged(LogSeverity severity, const std::string& message) const {
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message == message) return true;
        }
        return false;
    }

    // The page's load as the browser reports it: start, end with the status, stop.
    void load(const CefRefPtr<CefBrowser>& browser, const std::string& url, int status = 200) {
        CefRefPtr<CefLoadHandler> handler = browser->GetHost()->GetClient()->GetLoadHandler();
        // The frame gets its address before the events go out, so a handler that asks the frame
        // for its URL during them sees the new page.
        cefstandin::setMainFrameUrl(browser, url);
        cefstandin::deliverLoadingStateChange(handler, browser, true);
        cefstandin::deliverLoadEnd(handler, browser, browser->GetMainFrame(), status);
        cefstandin::deliverLoadingStateChange(handler, browser, false);
        // Signals are checked after this pump, since handler events may sit in the loop's queue
        // until it runs.
        pump();
    }

    // The recorders are declared before the item, so they are constructed earlier and outlive it
    // even without TearDown.
    RecordingServices services;
    AssertRecorder asserts;
    ConfigSystem* config = nullptr;
    std::unique_ptr<QQuickWindow> window;
    // Not owned: it points into the runtime handed to the item, and is of no use once that item is
    // gone.
    RuntimeApi* api = nullptr;
    std::unique_ptr<CefQmlItem> item;
};

TEST_F(CefQmlItemTest, AUrlSetBeforeTheWindowLoadsInTheBrowserTheWindowCreates) {
    item->setBrowserWindowlessFps(45);
    item->setUrl(std::string("https://example.test/"));
    EXPECT_TRUE(logged(LogSeverity::WARN,
                       "setUrl called before browser is initialized, deferring URL: [https://example.test/]"));
    // A deferred address is not reported as the current one; url() stays empty until the browser
    // takes it.
    EXPECT_EQ(item->url(), QString());
    EXPECT_TRUE(api->creations.empty());

    enterWindow(*item);
    ASSERT_EQ(api->creations.size(), 1u);
    const auto& creation = api->creations[0];
    EXPECT_EQ(creation.windowInfo.windowless_rendering_enabled, 1);
    EXPECT_EQ(creation.windowInfo.parent_view, static_cast<uintptr_t>(window->winId()));
    EXPECT_EQ(creation.windowInfo.runtime_style, CEF_RUNTIME_STYLE_ALLOY);
    EXPECT_EQ(creation.windowInfo.hidden, 0);
    // The 45 requested before creation is not what the browser gets: the creation is expected to
    // carry 30.
    EXPECT_EQ(creation.settings.windowless_frame_rate, 30);
    // Read as ARGB, all four bytes at 255 are opaque white.
    EXPECT_EQ(creation.settings.background_color, 0xFFFFFFFFu);
    // The deferred address is not part of the creation request, hence this warning. It arrives
    // afterwards as a separate LoadURL call, checked below.
    EXPECT_TRUE(logged(LogSeverity::WARN, "Creating browser with no URL set - CEF will not render any page"));

    // Published during the creation's pump, the browser takes the deferred address.
    ASSERT_TRUE(item->browser());
    const int id = item->browser()->GetIdentifier();
    EXPECT_EQ(calls("LoadURL"), std::vector<std::string>{std::to_string(id) + " https://example.test/"});
    EXPECT_EQ(item->url(), QStringLiteral("https://example.test/"));

    // Other events may be recorded as well, so the creation events are picked out by taxonomy
    // before they are counted.
    std::vector<TelemetryEvent> created;
    for (const TelemetryEvent& event : services.telemetry.events()) {
        if (event.getTaxonomy() == "cef.browser.create") created.push_back(event);
    }
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].getParams()["status"].get<std::string>(), "success");
    EXPECT_EQ(created[0].getParams()["render_mode"].get<std::string>(), "offscreen");
    // Attempts count from 1, so a creation that works at once reports 1.
    EXPECT_EQ(created[0].getParams()["retry_attempt"].get<int>(), 1);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(CefQmlItemTest, TheSameUrlWhileLoadingAndAnEmptyOneAreIgnored) {
    enterWindow(*item);
    CefRefPtr<CefBrowser> browser = item->browser();
    ASSERT_TRUE(browser);
    item->setUrl(std::string("https://a.test/"));
    cefstandin::setLoading(browser, true);
    item->setUrl(std::string("https://a.test/"));
    EXPECT_TRUE(logged(LogSeverity::WARN, "The URL is already set => ignore while loading, url=[https://a.test/]"));
    item->setUrl(std::string());
    EXPECT_TRUE(logged(LogSeverity::WARN, "Setting empty URL => ignore"));
    // The one call is from the first setUrl; neither the repeated address nor the empty one added
    // another.
    EXPECT_EQ(calls("LoadURL").size(), 1u);

    // Another address stops the running load first; the same one loads again once loading stopped.
    item->setUrl(std::string("https://b.test/"));
    EXPECT_EQ(cefstandin::stopLoadCalls(browser), 1);
    cefstandin::setLoading(browser, false);
    item->setUrl(std::string("https://b.test/"));
    // The three loads are a.test once and b.test twice. The second b.test goes through because the
    // flag was cleared just before.
    EXPECT_EQ(calls("LoadURL").size(), 3u);
}

TEST_F(CefQmlItemTest, ReloadRecreatesTheBrowserForTheLastPageNotOfTheApplication) {
    Spy<int, int> statuses(item.get(), &CefQmlItem::loadingStatusChanged);
    Spy<> zooms(item.get(), &CefQmlItem::zoomFactorChanged);
    enterWindow(*item);
    CefRefPtr<CefBrowser> first = item->browser();
    ASSERT_TRUE(first);
    item->setUrl(std::string("https://a.test/"));
    load(first, "https://a.test/");
    // The three events sent by load() come out as two status signals; the second carries the HTTP
    // status 200.
    ASSERT_EQ(statuses.size(), 2);
    EXPECT_EQ(statuses[1][0].toInt(), 2);
    EXPECT_EQ(statuses[1][1].toInt(), 200);

    item->setUrl(std::string("qrc:/pages/offline.html"));
    load(first, "qrc:/pages/offline.html");
    item->setUrl(std::string("quarnlogin://login/"));
    // Neither the qrc page, although it was fully loaded, nor the quarnlogin address replaces the
    // last web page. This is the address the reload has to use.
    EXPECT_EQ(item->url(), QStringLiteral("https://a.test/"));

    cefstandin::setZoomLevel(first, 1.0);
    item->reload();
    EXPECT_EQ(cefstandin::closeBrowserCalls(first), 1);
    ASSERT_EQ(api->creations.size(), 2u);
    // On a reload the address is part of the creation request itself, unlike a first address set
    // before the window, which follows by LoadURL.
    EXPECT_EQ(api->creations[1].url, "https://a.test/");
    CefRefPtr<CefBrowser> second = item->browser();
    ASSERT_TRUE(second);
    EXPECT_NE(second->GetIdentifier(), first->GetIdentifier());
    EXPECT_EQ(second->GetHost()->GetZoomLevel(), 1.0);
    // The one signal comes from carrying level 1.0 over to the second browser.
    EXPECT_EQ(zooms.size(), 1);

    // A level of 0 is the default and not set again.
    cefstandin::setZoomLevel(second, 0.0);
    item->reload();
    EXPECT_EQ(zooms.size(), 1);
    // Still the call from the first reload: the third browser was created at the default level and
    // got none.
    EXPECT_EQ(calls("SetZoomLevel").size(), 1u);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(CefQmlItemTest, SoftReloadKeepsTheBrowser) {
    struct Case {
        bool ignoreCache;
        const char* call;
    };
    for (const Case c : {Case{false, "Reload"}, Case{true, "ReloadIgnoreCache"}}) {
        SCOPED_TRACE(c.call);
        // Both settings are in place before the item is made, so the outcome does not depend on
        // whether the item reads them when built or when reloading.
        config->set("cef.softReload", true, ConfigScope::App);
        config->set("cef.softReload.ignoreCache", c.ignoreCache, ConfigScope::App);
        cefstandin::clearHostCalls();
        // The new item is complete, and api already points to its runtime, before the assignment
        // destroys the item of the previous round.
        item = makeItem();
        enterWindow(*item);
        CefRefPtr<CefBrowser> browser = item->browser();
        ASSERT_TRUE(browser);
        item->reload();
        EXPECT_EQ(item->browser(), browser);
        EXPECT_EQ(api->creations.size(), 1u);
        // calls() compares whole names, so "Reload" does not match a ReloadIgnoreCache entry. The
        // trailing space is the empty text of the call.
        EXPECT_EQ(calls(c.call), std::vector<std::string>{std::to_string(browser->GetIdentifier()) + " "});
    }
}

TEST_F(CefQmlItemTest, LeavingTheWindowClosesAndReturningCreatesForTheCachedUrl) {
    enterWindow(*item);
    CefRefPtr<CefBrowser> first = item->browser();
    ASSERT_TRUE(first);
    item->setUrl(std::string("https://a.test/"));
    // Taken as a baseline because only the difference matters: one browser fewer after the item
    // has left.
    const int open = cefstandin::openBrowserCount();

    item->setParentItem(nullptr);
    EXPECT_FALSE(item->browser());
    EXPECT_EQ(cefstandin::closeBrowserCalls(first), 1);
    // The item lets go of the browser at once, but the count of open browsers is compared after a
    // pump so that the close can finish.
    pump();
    EXPECT_EQ(cefstandin::openBrowserCount(), open - 1);

    enterWindow(*item);
    ASSERT_EQ(api->creations.size(), 2u);
    // The new browser is created with the remembered address directly, with no call to setUrl in
    // between.
    EXPECT_EQ(api->creations[1].url, "https://a.test/");
    EXPECT_TRUE(item->browser());
}

TEST_F(CefQmlItemTest, ABrowserOwnedPopupCreatesNoBrowserAndDropsEarlyUrls) {
    // The flag has to be set before the address and before the window: it turns deferring into
    // dropping, and entering into a skipped creation.
    item->setIsInBrowserOwnedPopup(true);
    item->setUrl(std::string("https://a.test/"));
    EXPECT_TRUE(logged(LogSeverity::INFO,
                       "Dropping URL set before browser publication for browser-owned popup; CEF owns popup initial "
                       "navigation"));
    enterWindow(*item);
    EXPECT_TRUE(api->creations.empty());
    EXPECT_TRUE(logged(LogSeverity::INFO, "Skipping browser creation for popup window"));
}

TEST_F(CefQmlItemTest, BothCreationAttemptsFailingReportAFailedLoad) {
    Spy<int, int> statuses(item.get(), &CefQmlItem::loadingStatusChanged);
    // One failure for each attempt the item makes. Two recorded creations below show that it tries
    // again once and then gives up.
    api->failures = 2;
    enterWindow(*item);
    EXPECT_EQ(api->creations.size(), 2u);
    EXPECT_FALSE(item->browser());
    // One signal covers both attempts: nothing is emitted for the first failure alone.
    ASSERT_EQ(statuses.size(), 1);
    EXPECT_EQ(statuses[0][0].toInt(), 3);
    EXPECT_EQ(statuses[0][1].toInt(), -2);
}

TEST_F(CefQmlItemTest, LogoutRecreatesOnlyAnInvalidBrowser) {
    config->set("app.logout.url", "https://login.example.test/logout", ConfigScope::App);
    enterWindow(*item);
    CefRefPtr<CefBrowser> first = item->browser();
    ASSERT_TRUE(first);
    CefRefPtr<CefLoadHandler> handler = first->GetHost()->GetClient()->GetLoadHandler();
    // The notifier belongs to the concrete handler class, hence the cast. The reference in handler
    // keeps the object behind this plain pointer alive while the item replaces its browser.
    auto* load = dynamic_cast<vel::services::cefQtUtils::LoadHandler*>(handler.get());
    ASSERT_NE(load, nullptr);

    load->logoutPageLoaded.notify(std::string("https://a.test/after-logout"));
    // With a valid browser the logout page needs no new one: same browser, still one creation.
    EXPECT_EQ(item->browser(), first);
    EXPECT_EQ(api->creations.size(), 1u);

    cefstandin::setValid(first, false);
    load->logoutPageLoaded.notify(std::string("https://a.test/after-logout"));
    ASSERT_EQ(api->creations.size(), 2u);
    // The address passed with the notification becomes the address of the new browser.
    EXPECT_EQ(api->creations[1].url, "https://a.test/after-logout");
}

TEST_F(CefQmlItemTest, PageEventsOfItsOwnBrowserBecomeSignals) {
    Spy<QString> titles(item.get(), &CefQmlItem::titleChanged);
    Spy<QUrl, bool> urls(item.get(), &CefQmlItem::urlChanged);
    enterWindow(*item);
    CefRefPtr<CefBrowser> browser = item->browser();
    ASSERT_TRUE(browser);
    CefRefPtr<CefDisplayHandler> display = browser->GetHost()->GetClient()->GetDisplayHandler();
    // A browser without a client, whose event is delivered through the item's own handler below.
    // The item has to tell the two apart by the browser argument.
    CefRefPtr<CefBrowser> stranger = cefstandin::createBrowser(nullptr);

    cefstandin::deliverTitleChange(display, stranger, "Other");
    cefstandin::deliverTitleChange(display, browser, "Store");
    cefstandin::deliverAddressChange(display, browser, cefstandin::createFrame(true, "https://a.test/"),
                                     "https://a.test/");
    pump();
    // One title, not two: the stranger's "Other" was dropped and "Store" got through.
    ASSERT_EQ(titles.size(), 1);
    EXPECT_EQ(titles[0][0].toString(), QStringLiteral("Store"));
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(urls[0][0].toUrl(), QUrl(QStringLiteral("https://a.test/")));
    EXPECT_TRUE(urls[0][1].toBool());

    // Type 0 comes after other shapes on purpose for the check: the arrow has to be set again, not
    // merely left over from the start. Type 6 has no shape of its own here and also gives the
    // arrow.
    const std::pair<int, Qt::CursorShape> cursors[] = {
            {1, Qt::CrossCursor},     {2, Qt::PointingHandCursor}, {3, Qt::IBeamCursor}, {4, Qt::WaitCursor},
            {5, Qt::WhatsThisCursor}, {0, Qt::ArrowCursor},        {6, Qt::ArrowCursor}};
    for (const auto& [type, shape] : cursors) {
        cefstandin::deliverCursorChange(display, browser, static_cast<cef_cursor_type_t>(type));
        pump();
        EXPECT_EQ(item->cursor().shape(), shape) << type;
    }
}

TEST_F(CefQmlItemTest, EditsZoomVisibilityAndInputReachTheBrowser) {
    Spy<> zooms(item.get(), &CefQmlItem::zoomFactorChanged);
    enterWindow(*item);
    CefRefPtr<CefBrowser> browser = item->browser();
    ASSERT_TRUE(browser);
    const std::string id = std::to_string(browser->GetIdentifier()) + " ";
    // Drops the calls made during creation, so the exact counts below cover this test's own
    // actions.
    cefstandin::clearHostCalls();

    // The index is the action number given to triggerWebAction: 0 is Copy and 5 is Redo.
    const char* const edits[] = {"Copy", "Cut", "Paste", "SelectAll", "Undo", "Redo"};
    for (int action = 0; action < 6; ++action) {
        item->triggerWebAction(action);
        EXPECT_EQ(calls(edits[action]), std::vector<std::string>{id}) << action;
    }
    EXPECT_TRUE(asserts.reports().empty());
    // The first number past the table. It is reported as an assertion, which the recorder collects
    // so that the test can go on.
    item->triggerWebAction(6);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].message, "unhandled case");

    // Releasing Ctrl+C copies; the key goes no further.
    cefstandin::clearHostCalls();
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
    QCoreApplication::sendEvent(item.get(), &release);
    EXPECT_EQ(calls("Copy"), std::vector<std::string>{id});
    EXPECT_FALSE(release.isAccepted());

    item->setZoomFactor(1.2);
    ASSERT_EQ(calls("SetZoomLevel").size(), 1u);
    // The browser's zoom is a logarithmic level with a factor of 1.2 per step, so factor 1.2
    // becomes level 1.0.
    EXPECT_EQ(cefstandin::hostCalls().back().zoomLevel, 1.0);
    EXPECT_EQ(item->zoomFactor(), 1.2);
    EXPECT_EQ(zooms.size(), 1);
    item->setZoomFactor(1.2);
    // Setting the factor it already has emits no second signal.
    EXPECT_EQ(zooms.size(), 1);

    item->toggleBrowserVisibility(false);
    ASSERT_EQ(calls("WasHidden").size(), 1u);
    // The meaning flips on the way: visible false becomes WasHidden with true.
    EXPECT_TRUE(cefstandin::hostCalls().back().flag);
    EXPECT_FALSE(item->mBrowserVisible);

    item->setSize(QSizeF(120, 80));
    EXPECT_EQ(calls("WasResized").size(), 1u);

    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 20), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(item.get(), &press);
    QWheelEvent wheel(QPointF(5, 6), QPointF(5, 6), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(item.get(), &wheel);
    std::vector<cefstandin::HostCall> input;
    for (const cefstandin::HostCall& call : cefstandin::hostCalls()) {
        // Matches names that begin with "SendMouse", so other host calls made while handling the
        // input do not disturb the count.
        if (call.call.rfind("SendMouse", 0) == 0) input.push_back(call);
    }
    ASSERT_EQ(input.size(), 2u);
    EXPECT_EQ(input[0].call, "SendMouseClickEvent");
    EXPECT_EQ(input[0].event.x, 10);
    EXPECT_EQ(input[0].event.y, 20);
    // The flag says whether the button went up, so a press has false.
    EXPECT_FALSE(input[0].flag);
    EXPECT_EQ(input[1].call, "SendMouseWheelEvent");
    // The angle delta of 120, one notch of a common wheel, is passed on unscaled.
    EXPECT_EQ(input[1].deltaY, 120);
}

// The key journal as "<call> <type> <character>".
std::vector<std::string> keyJournal() {
    std::vector<std::string> out;
    for (const cefstandin::KeyCall& call : cefstandin::keyCalls()) {
        std::string line = call.call;
        if (call.call == "SendKeyEvent") {
            // The character is written as its number, so a key event for 'a' ends in 97 whatever
            // its type.
            line += " " + std::to_string(call.event.type) + " " +
                    std::to_string(static_cast<int>(call.event.character));
        } else {
            // Calls other than SendKeyEvent give "<call> <text>". The text is copied unit by unit
            // without converting its encoding, so it is readable for plain ASCII.
            line += " " + std::string(call.text.begin(), call.text.end());
        }
        out.push_back(line);
    }
    return out;
}

TEST_F(CefQmlItemTest, KeysTheProgramMadeGoAsTheyAreAndRecordedOnesThroughTheTextInput) {
    constexpr int kKeycodeA = 38;  // xcb keycode of 'a' on a US map
    // One press of 'a' gives two browser events, down and then character, and its release gives
    // one, up. All three carry 97.
    const std::string down = "SendKeyEvent " + std::to_string(KEYEVENT_KEYDOWN) + " 97";
    const std::string character = "SendKeyEvent " + std::to_string(KEYEVENT_CHAR) + " 97";
    const std::string up = "SendKeyEvent " + std::to_string(KEYEVENT_KEYUP) + " 97";
    enterWindow(*item);
    ASSERT_TRUE(item->browser());
    cefstandin::clearKeyCalls();

    // No native event recorded: the program's own key, straight to the browser.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, kKeycodeA, 0, 0, QStringLiteral("a"));
    QCoreApplication::sendEvent(item.get(), &press);
    EXPECT_FALSE(press.isAccepted());
    EXPECT_EQ(keyJournal(), (std::vector<std::string>{down, character}));
    // No text input client exists, which shows that this key took the direct way.
    EXPECT_EQ(item->textInputState().client(), nullptr);
    EXPECT_TRUE(asserts.reports().empty());

    // The window's filter saw this key: it goes through the text input, release included.
    cefstandin::clearKeyCalls();
    std::array<uint8_t, 32> xcb{};
    xcb[0] = 2;  // key press
    xcb[1] = kKeycodeA;
    // The filter is called by hand ahead of the Qt event, the order in which a real key arrives:
    // native event first, then the QKeyEvent made from it.
    item->nativeEventFilter()->nativeEvent("xcb_generic_event_t", xcb.data(), nullptr);
    QKeyEvent recorded(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, kKeycodeA, 0, 0, QStringLiteral("a"));
    QCoreApplication::sendEvent(item.get(), &recorded);
    EXPECT_NE(item->textInputState().client(), nullptr);
    xcb[0] = 3;  // key release
    // The filter compares with the last event it saw, so the release has to be recorded too before
    // its Qt event is sent.
    item->nativeEventFilter()->nativeEvent("xcb_generic_event_t", xcb.data(), nullptr);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, kKeycodeA, 0, 0, QStringLiteral("a"));
    QCoreApplication::sendEvent(item.get(), &release);
    // The browser sees the same down and character as on the direct way, so the route makes no
    // difference to the page.
    EXPECT_EQ(keyJournal(), (std::vector<std::string>{down, character, up}));
    EXPECT_TRUE(asserts.reports().empty());

    // A recorded key event that is not this one is reported, and the key still goes out.
    cefstandin::clearKeyCalls();
    // The filter still holds the release of keycode 38, while this is a press of keycode 56, so
    // the two cannot match.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, kKeycodeA + 18, 0, 0, QStringLiteral("b"));
    QCoreApplication::sendEvent(item.get(), &other);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(asserts.reports()[0].condition, "mImpl->mNativeEventFilter->matchesLastEvent(keyEvent)");
    // Down and character for 'b': the mismatch is reported but does not swallow the key.
    EXPECT_EQ(keyJournal().size(), 2u);
}

TEST_F(CefQmlItemTest, InputMethodEventsAndQueriesGoToTheTextInput) {
    enterWindow(*item);
    ASSERT_TRUE(item->browser());
    cefstandin::clearKeyCalls();
    // Text still being composed, without a commit string, becomes ImeSetComposition. The next
    // event has only a commit string and becomes ImeCommitText.
    QInputMethodEvent preedit(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(item.get(), &preedit);
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("\u4f60"));
    QCoreApplication::sendEvent(item.get(), &commit);
    const auto journal = keyJournal();
    ASSERT_EQ(journal.size(), 2u);
    // Compares just the start of the line, the name of the call; the text behind it is not
    // checked.
    EXPECT_EQ(journal[0].rfind("ImeSetComposition", 0), 0u) << journal[0];
    EXPECT_EQ(journal[1].rfind("ImeCommitText", 0), 0u) << journal[1];
    ASSERT_NE(item->textInputState().client(), nullptr);
    EXPECT_TRUE(item->inputMethodQuery(Qt::ImCursorRectangle).isValid());
    EXPECT_TRUE(item->inputMethodQuery(Qt::ImEnabled).toBool());
}

TEST_F(CefQmlItemTest, APopupGoesToTheItemTheFactoryGivesOrIsCancelled) {
    RuntimeApi* popupApi = nullptr;
    std::unique_ptr<CefQmlItem> popup = makeItem(&popupApi);
    popup->setIsInBrowserOwnedPopup(true);
    // The popup item is put into the window first, so its creation info can name that window as
    // parent. Being marked as a popup, it creates no browser.
    enterWindow(*popup);
    enterWindow(*item);
    ASSERT_TRUE(item->browser());

    std::vector<std::string> asked;
    const CefQmlItem* answer = popup.get();
    // The lambda captures answer by reference, so changing that variable later changes what the
    // factory returns without installing a new one.
    item->mPopupFactory = [&](const QUrl& url, int width, int height) -> const CefBrowserItem* {
        asked.push_back(url.toString().toStdString() + " " + std::to_string(width) + "x" + std::to_string(height));
        return answer;
    };
    CefPopupFeatures features;
    features.width = 300;
    features.height = 200;
    const cefstandin::PopupRequest accepted =
            cefstandin::requestPopup(item->browser(), "https://a.test/popup", features);
    EXPECT_FALSE(accepted.cancelled);
    // The new browser is to report to the popup item's client, not to that of the item that opened
    // it.
    EXPECT_EQ(accepted.client, popup->popupCreationInfo().client);
    EXPECT_EQ(accepted.windowInfo.windowless_rendering_enabled, 1);
    EXPECT_EQ(accepted.windowInfo.parent_view, static_cast<uintptr_t>(window->winId()));

    // A null answer from the factory means no item takes the popup, and the request is cancelled.
    answer = nullptr;
    EXPECT_TRUE(cefstandin::requestPopup(item->browser(), "https://a.test/refused", features).cancelled);
    EXPECT_EQ(asked, (std::vector<std::string>{"https://a.test/popup 300x200", "https://a.test/refused 300x200"}));
    // The item's factory refers to locals of this test, so the item is destroyed here rather than
    // in TearDown, when they no longer exist.
    item.reset();
}

TEST_F(CefQmlItemTest, TakeFocusMovesAlongTheChainAndAssistiveTechnologyEnablesTheTree) {
    QQuickItem after;
    // Makes the plain item a stop in the tab chain; without this the focus could not move to it.
    after.setActiveFocusOnTab(true);
    enterWindow(*item);
    after.setParentItem(window->contentItem());
    CefRefPtr<CefBrowser> browser = item->browser();
    ASSERT_TRUE(browser);
    item->forceActiveFocus();
    ASSERT_TRUE(item->hasActiveFocus());
    // The last argument asks for the next item rather than the previous one, and that is the
    // sibling added after the browser item.
    cefstandin::deliverTakeFocus(browser->GetHost()->GetClient()->GetFocusHandler(), browser, true);
    pump();
    EXPECT_TRUE(after.hasActiveFocus());

    cefstandin::clearHostCalls();
    QAccessible::setActive(true);
    const auto enabled = calls("SetAccessibilityState");
    // Exactly one call, so switching accessibility on reaches the browser once, and the last
    // journal entry is that call.
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(cefstandin::hostCalls().back().state, STATE_ENABLED);
    item.reset();
}

TEST_F(CefQmlItemTest, ADyingItemDropsItsBrowsersCallbacksAndAnotherItemKeepsItsOwn) {
    RuntimeApi* otherApi = nullptr;
    std::unique_ptr<CefQmlItem> other = makeItem(&otherApi);
    Spy<QString> otherTitles(other.get(), &CefQmlItem::titleChanged);
    enterWindow(*item);
    enterWindow(*other);
    CefRefPtr<CefBrowser> dying = item->browser();
    CefRefPtr<CefBrowser> living = other->browser();
    ASSERT_TRUE(dying && living);
    // The handlers are fetched while the item is alive. These references keep them usable
    // afterwards, so events can still be delivered for an item that is gone.
    CefRefPtr<CefDisplayHandler> dyingDisplay = dying->GetHost()->GetClient()->GetDisplayHandler();
    CefRefPtr<CefLoadHandler> dyingLoad = dying->GetHost()->GetClient()->GetLoadHandler();
    CefRefPtr<CefDisplayHandler> livingDisplay = living->GetHost()->GetClient()->GetDisplayHandler();

    // Queued before the item goes, run by the close's pump and after it.
    bool signalled = false;
    QObject::connect(item.get(), &CefQmlItem::titleChanged, [&] { signalled = true; });
    QObject::connect(item.get(), &CefQmlItem::loadingStatusChanged, [&] { signalled = true; });
    cefstandin::deliverTitleChange(dyingDisplay, dying, "Gone");
    cefstandin::deliverLoadingStateChange(dyingLoad, dying, true);
    cefstandin::deliverTitleChange(livingDisplay, living, "Alive");
    // Destroying the item pumps the loop while closing, so the queued "Gone" may run during the
    // destruction itself. It must not turn into a signal even then.
    item.reset();
    cefstandin::deliverTitleChange(dyingDisplay, dying, "Gone again");
    pump();

    EXPECT_FALSE(signalled);
    // "Alive" was queued among the dying item's events and still arrives once, so dropping
    // callbacks affects one item, not the shared queue.
    ASSERT_EQ(otherTitles.size(), 1);
    EXPECT_EQ(otherTitles[0][0].toString(), QStringLiteral("Alive"));
    // Destroyed before the spy on its titles, which is declared later and would otherwise go
    // first.
    other.reset();
}

}  // namespace

namespace {

// One colour over the whole view, in the browser's BGRA bytes.
std::vector<uint8_t> pixelsOf(QColor colour, int width, int height) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < width * height; ++i) {
        // Blue comes first in memory: opaque red is 0, 0, 255, 255. A 200 by 100 view takes 80000
        // bytes.
        pixels.push_back(static_cast<uint8_t>(colour.blue()));
        pixels.push_back(static_cast<uint8_t>(colour.green()));
        pixels.push_back(static_cast<uint8_t>(colour.red()));
        pixels.push_back(static_cast<uint8_t>(colour.alpha()));
    }
    return pixels;
}

// Shows the window for real and reads pixels back. Blue is the window's own colour, so a blue
// pixel means that no page covers it.
class CefQmlItemPaint : public CefQmlItemTest {
protected:
    void SetUp() override {
        CefQmlItemTest::SetUp();
        // A skip in the base SetUp ends that function but not this one, and then there is no
        // window or item to use.
        if (IsSkipped()) return;
        window->setColor(Qt::blue);
        window->show();
        // A window that is not exposed draws no frames, and pixelAt waits for one.
        ASSERT_TRUE(Quarn::Test::PumpQtEventsUntil([&] { return window->isExposed(); }));
        item->setSize(QSizeF(200, 100));
        enterWindow(*item);
        ASSERT_TRUE(item->browser());
    }

    void paint(QColor colour, int width = 200, int height = 100) { paintInto(*item, colour, width, height); }
    // Delivers one full frame through the target's render handler, with a single dirty rectangle
    // over the whole view, then pumps so that the item has it before the next drawing.
    void paintInto(CefQmlItem& target, QColor colour, int width = 200, int height = 100) {
        CefRefPtr<CefBrowser> browser = target.browser();
        CefRefPtr<CefRenderHandler> handler = browser->GetHost()->GetClient()->GetRenderHandler();
        cefstandin::deliverPaint(handler, browser, PET_VIEW, {CefRect(0, 0, width, height)},
                                 pixelsOf(colour, width, height), width, height);
        pump();
    }

    // The scene as drawn at its next frame, read back from the screen.
    QColor pixelAt(QQuickWindow& target, int x, int y) {
        int swapped = 0;
        // Connected before the updates are requested, so the swap of the requested frame cannot be
        // missed.
        const auto connection = QObject::connect(&target, &QQuickWindow::frameSwapped, [&] { ++swapped; });
        // Both updates are needed: the item's marks its own content as changed, the window's asks
        // for a new frame. The item is the fixture's, whichever window is grabbed.
        item->update();
        target.update();
        EXPECT_TRUE(Quarn::Test::PumpQtEventsUntil([&] { return swapped > 0; }));
        // The lambda refers to the local counter, so the connection has to end before this
        // function returns.
        QObject::disconnect(connection);
        const QImage grabbed = target.screen()->grabWindow(target.winId()).toImage();
        EXPECT_FALSE(grabbed.isNull());
        return grabbed.pixelColor(x, y);
    }
};

TEST_F(CefQmlItemPaint, OpaquePagesShowAndTransparentOnesShowTheWindowColour) {
    EXPECT_EQ(pixelAt(*window, 100, 50), QColor(Qt::blue)) << "no frame, no node";
    paint(QColor(255, 0, 0));
    EXPECT_EQ(pixelAt(*window, 100, 50), QColor(Qt::red));

    // Over another page, a transparent one still shows the window's colour, not what lies below.
    RuntimeApi* belowApi = nullptr;
    std::unique_ptr<CefQmlItem> below = makeItem(&belowApi);
    below->setSize(QSizeF(200, 100));
    enterWindow(*below);
    // Siblings draw in stacking order, so this puts the green page beneath the fixture's item.
    below->stackBefore(item.get());
    paintInto(*below, QColor(0, 255, 0));
    paint(QColor(0, 0, 0, 0));
    // Plain blending would give the green of the page below; blue shows that the transparent page
    // brings the window's colour with it.
    EXPECT_EQ(pixelAt(*window, 100, 50), QColor(Qt::blue));
    paint(QColor(255, 0, 0, 255));
    EXPECT_EQ(pixelAt(*window, 100, 50), QColor(Qt::red));
    below.reset();
}

TEST_F(CefQmlItemPaint, AResizeStretchesTheLastFrameAndANewWindowRebuildsTheNode) {
    paint(QColor(255, 0, 0));
    EXPECT_EQ(pixelAt(*window, 100, 50), QColor(Qt::red));
    window->resize(400, 200);
    item->setSize(QSizeF(400, 200));
    // The last paint was 200 by 100, so the point 350, 150 lies outside its original area. Red
    // there shows the old frame stretched to the new size, with no new paint.
    EXPECT_EQ(pixelAt(*window, 350, 150), QColor(Qt::red));

    // The first window's scene graph keeps the node it had; the second gets its own.
    QQuickWindow second;
    // Green rather than blue, so an uncovered second window cannot be mistaken for the first one.
    second.setColor(Qt::green);
    second.resize(400, 200);
    second.show();
    ASSERT_TRUE(Quarn::Test::PumpQtEventsUntil([&] { return second.isExposed(); }));
    item->setParentItem(second.contentItem());
    ASSERT_TRUE(item->browser());
    paint(QColor(255, 0, 0), 400, 200);
    EXPECT_EQ(pixelAt(second, 200, 100), QColor(Qt::red));
    // Once the item has moved away, the first window has to show its own colour again, with
    // nothing left of the page.
    EXPECT_EQ(pixelAt(*window, 200, 100), QColor(Qt::blue));
    // The second window is a local and ends with this test, so the item leaves it first.
    item->setParentItem(nullptr);
}

// The report timers the "main" queue was given, for the test to fire; it holds none itself.
class CefQmlItemStats : public CefQmlItemTest {
protected:
    void SetUp() override {
        CefQmlItemTest::SetUp();
        if (IsSkipped()) return;
        // The callback receives each timer scheduled on "main" and stores it as a weak pointer, so
        // expired() tells whether the item still holds it. Time does not fire these timers; the
        // tests do.
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams(
                "main", {},
                [this](std::shared_ptr<vel::foundation::WorkQueueTimer> timer) { timers.push_back(timer); })}));
    }
    void TearDown() override {
        // The item goes with the base fixture, before the queue system that its timers were
        // scheduled on.
        CefQmlItemTest::TearDown();
        vel::foundation::termWorkQueueSystem();
    }

    // takes frames, each after paintsPerTake browser paints.
    void frames(int takes, int paintsPerTake) {
        QImage page(2, 2, QImage::Format_ARGB32_Premultiplied);
        page.fill(Qt::red);
        QImage target;
        for (int t = 0; t < takes; ++t) {
            // Several paints may arrive before Qt takes a frame with copyTo; that ratio is what
            // the report measures. frames(360, 5) makes 1800 paints and 360 takes.
            for (int p = 0; p < paintsPerTake; ++p) item->bufferAdapter().onViewPaint(page, {CefRect(0, 0, 2, 2)});
            item->bufferAdapter().copyTo(target);
        }
    }

    std::vector<TelemetryEvent> reports() const {
        std::vector<TelemetryEvent> out;
        for (const TelemetryEvent& event : services.telemetry.events()) {
            if (event.getTaxonomy() == "cef.paints.info") out.push_back(event);
        }
        return out;
    }

    std::vector<std::weak_ptr<vel::foundation::WorkQueueTimer>> timers;
};

TEST_F(CefQmlItemStats, OneReportOfThreeMinutesOfFrames) {
    item->startCollectCefQtTelemetry();
    item->startCollectCefQtTelemetry();
    // The second start finds a period already running and schedules nothing.
    ASSERT_EQ(timers.size(), 1u);
    auto timer = timers[0].lock();
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->getMode(), vel::foundation::WorkQueueTimerMode::SingleShot);
    // 180000 milliseconds are the three minutes that the rates below are divided by.
    EXPECT_EQ(timer->getInterval(), std::chrono::milliseconds(180000));

    frames(360, 5);
    timer->fire();
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    const auto& params = sent[0].getParams();
    // 360 takes over 180 seconds are 2 per second, 1800 paints are 10, and 1800 over 360 gives 5
    // per take. The full period counts, not the moment the test really took.
    EXPECT_EQ(params["qtPaintsPerSec"].get<double>(), 2.0);
    EXPECT_EQ(params["cefPaintsPerSec"].get<double>(), 10.0);
    EXPECT_EQ(params["avgCefPaintsPerQt"].get<double>(), 5.0);
    EXPECT_EQ(params["maxCefPaintsPerQt"].get<unsigned>(), 5u);
    EXPECT_EQ(params["minCefPaintsPerQt"].get<unsigned>(), 5u);

    // The period is over: a new start schedules a new report.
    timer.reset();
    EXPECT_TRUE(timers[0].expired());
    item->startCollectCefQtTelemetry();
    EXPECT_EQ(timers.size(), 2u);
}

TEST_F(CefQmlItemStats, NoFramesOrNoItemSendNothing) {
    item->startCollectCefQtTelemetry();
    ASSERT_EQ(timers.size(), 1u);
    // The temporary from lock() keeps the timer alive until fire() returns, even if the item lets
    // go of it meanwhile.
    timers[0].lock()->fire();
    EXPECT_TRUE(reports().empty());

    item->startCollectCefQtTelemetry();
    // A period without frames sends nothing but still ends, so a new start gets a new timer.
    ASSERT_EQ(timers.size(), 2u);
    frames(10, 2);
    item.reset();
    // The item held the timer, so it goes with the item, and the 10 frames already counted are
    // dropped without a partial report.
    EXPECT_TRUE(timers[1].expired());
    EXPECT_TRUE(reports().empty());
}

}  // namespace
