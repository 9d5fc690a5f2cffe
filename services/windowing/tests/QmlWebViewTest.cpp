/*
 * Drives web windows and checks how the web view reacts. The windows come from WindowService over
 * a QML page, and most tests then play the browser's part by emitting the browser item's signals
 * or calling its popup factory. The reaction is read from the view's events, the web channel, the
 * log, the telemetry, the recorded assertions and the popups that appear. WebViewTest keeps the
 * shared state (browser runtime, catcher for addresses sent to the desktop, open windows), and
 * Popups adds parent windows whose popups are noted as they open. Windows have to go before the
 * configuration and the runtime they work with.
 */
#include "QmlViewTestSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/services/cefQtUtils/CefQmlItem.h>
#include <vel/services/cefQtUtils/CefQmlWindow.h>
#include <vel/services/jsinterop/Proxy.h>
#include <vel/services/qml/BridgedEnums.h>
#include <vel/services/windowing/QmlWebView.h>
#include <vel/services/windowing/QmlWindow.h>
#include <vel/services/windowing/WebWindowConfiguration.h>
#include <vel/services/windowing/WindowService.h>

#include <cef/CefTestPages.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPointer>
#include <QUrl>
#include <QWebChannel>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace windowingtest;
using vel::foundation::AssertLevel;
using vel::foundation::utils::Singleton;
using vel::services::cefQtUtils::CefBrowserItem;
using vel::services::cefQtUtils::CefQmlItem;
using vel::services::cefQtUtils::CefQmlWindow;
using vel::services::jsinterop::SharedWebProxyBase;
using vel::services::windowing::HttpStatusCode;
using vel::services::windowing::IWebView;
using vel::services::windowing::IWindow;
using vel::services::windowing::LoadErrorCode;
using vel::services::windowing::PageLoadingStatus;
using vel::services::windowing::PageLoadResult;
using vel::services::windowing::QmlWebView;
using vel::services::windowing::QmlWindow;
using vel::services::windowing::WebWindowConfiguration;
using vel::services::windowing::WindowDelegateBase;
using vel::services::windowing::WindowPlacement;
using vel::services::windowing::WindowRef;
using vel::services::windowing::WindowService;
using ViewType = vel::services::qml::bridgedEnums::ViewType;

// Stands in for the desktop's handler of one scheme.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // Addresses in the order they arrived. The policy test clears the list between cases, so its
    // counts cover a single request.
    std::vector<std::string> opened;

public slots:
    // QDesktopServices finds this slot by the name "open" given to setUrlHandler, so a rename
    // compiles and fails only at run time.
    void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

// A minimal proxy for the web channel. The name given here is the key under which the channel
// lists the object, and ping is the one signal whose delivery the buffering test follows.
class TestProxy : public vel::services::jsinterop::ProxyBase {
    Q_OBJECT

public:
    explicit TestProxy(std::string name) : mName(std::move(name)) {}
    std::string getName() const override { return mName; }

signals:
    void ping();

private:
    std::string mName;
};

// Counts the pings of what a page sees under one name.
class PingCounter : public QObject {
    Q_OBJECT

public:
    // Stays at zero while a buffered proxy holds the signal back, which is how holding is told
    // from delivering.
    int pings = 0;

public slots:
    // Connected through SLOT(onPing()), since the sender is known only as a QObject; the name and
    // the empty parameter list must match that string.
    void onPing() { ++pings; }
};

// Passes every event and records the mouse releases it sees, by button.
class ReleaseSpy : public QObject {
public:
    std::vector<Qt::MouseButton> released;
    // Returning false lets the event go on to later filters and to the view, so the spy changes
    // nothing about what it watches. A filter that runs before the spy and returns true hides the
    // event from it.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) released.push_back(static_cast<QMouseEvent*>(event)->button());
        return false;
    }
};

// A web window's delegate over the test SpaWebView.qml, rendered through the off-screen item.
class TestWebDelegate : public WindowDelegateBase<WebWindowConfiguration> {
public:
    explicit TestWebDelegate(WebWindowConfiguration config) { mWindowConfiguration = std::move(config); }
    void configureBindingsPreCreation() override {
        // Needs mQmlView, so the view must have been handed over before this runs. With the flag
        // left on, the page could hold a native browser window instead, and itemOf would find no
        // CefQmlItem.
        mQmlView->updateContextProperty(QStringLiteral("CefOnscreenRendered"), QVariant(false));
    }
};

// Ends each message with a newline, so a search for a text that ends in "\n" also proves that the
// message stops there and has nothing appended.
std::string lines(const vel::foundation::testing::RecordingLogger& logger) {
    std::string text;
    for (const auto& line : logger.lines()) text += line.message + "\n";
    return text;
}

// One call of the page loading event, kept whole so that a list of them can be compared at once.
// The defaulted comparison includes the result variant, so an HTTP status and a load error with
// the same number still differ.
struct Load {
    int viewType;
    std::string url;
    PageLoadingStatus status;
    PageLoadResult result;
    friend bool operator==(const Load&, const Load&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails; without
// it the failure would show the struct's raw bytes.
void PrintTo(const Load& load, std::ostream* out) {
    *out << load.viewType << ' ' << load.url << ' ' << static_cast<int>(load.status) << ' '
         << vel::services::windowing::toString(load.result);
}

// The host lists are read once per process: every test sets the same values before their first use.
class WebViewTest : public QmlViewTest {
protected:
    // The base class runs first because it creates the configuration that the next lines write to.
    void SetUp() override {
        QmlViewTest::SetUp();
        // The three lists overlap on purpose of the cases below: allowed.test may open in the
        // system browser and use the web channel but not open as a popup, popup.test may do both
        // of the openings but has no channel, and a host such as evil.test is in none.
        config->set("browser.allowedSites", "allowed.test,popup.test", vel::config::ConfigScope::App);
        config->set("app.allowWebChannelOnUrlsFromHosts", "allowed.test", vel::config::ConfigScope::App);
        config->set("browser.allowedPopupSites", "popup.test", vel::config::ConfigScope::App);
        // Sends addresses of these schemes to the catcher instead of the desktop, so a request for
        // the system browser is counted and starts no program.
        for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    }
    // Order matters: the windows go first, then the objects they left to deleteLater, and only
    // then the handlers and the configuration, which closing windows may still reach.
    void TearDown() override {
        windows.clear();
        // No event loop is running here, and Qt leaves deferred deletions waiting until one is or
        // until they are asked for by type, as here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
        QmlViewTest::TearDown();
    }

    // Builds the smallest configuration a web window needs. The 300 by 200 size is smaller than
    // the 320 by 240 that popups ask for by default, which lets the size test tell the parent's
    // size from the requested one.
    static WebWindowConfiguration webConfig(std::string url, std::vector<SharedWebProxyBase> proxies = {},
                                            bool disableRightClick = false) {
        vel::services::windowing::QmlWindowConfiguration base;
        base.source = "qrc:/qml/SpaWebView.qml";
        base.width = 300;
        base.height = 200;
        return WebWindowConfiguration(base, std::move(url), std::move(proxies), disableRightClick);
    }

    // A web window from the service, kept until the test ends.
    IWindow& open(WebWindowConfiguration config, const std::string& name = "web") {
        // Made here, after a test's skip: the work queues start their timer thread.
        if (!runtime) runtime.emplace();
        // The error text is read only when there is an error, since the unchecked accessors leave
        // that test to the caller.
        auto made = WindowService::createWebWindow(std::make_unique<TestWebDelegate>(std::move(config)), name);
        EXPECT_TRUE(made.isOk()) << (made.isError() ? made.peekErrorUnchecked() : std::string());
        windows.push_back(made.isOk() ? made.unwrapUnchecked() : WindowRef());
        // Refers to the window and not to the vector's element, so it stays valid when a later
        // call makes the vector grow.
        return *windows.back();
    }

    // The cast is unchecked and relies on the window having been made from a QML configuration.
    static QmlView& viewOf(IWindow& window) { return static_cast<QmlView&>(*window.getQmlView()); }
    // Returned as a plain QObject because the page's webEngineView may be either kind: a
    // CefQmlItem for windows over TestWebDelegate, a CefQmlWindow for the popups.
    static QObject* browserObject(IWindow& window) {
        return viewOf(window).rootObject()->property("webEngineView").value<QObject*>();
    }
    // For windows drawn off screen only. A popup's browser object is a CefQmlWindow, for which the
    // cast gives null and the expectation fails; use browserObject there.
    static CefQmlItem& itemOf(IWindow& window) {
        auto* item = qobject_cast<CefQmlItem*>(browserObject(window));
        EXPECT_NE(item, nullptr);
        return *item;
    }

    static constexpr const char* kSchemes[] = {"http", "https", "smb", "file"};

    // Declared ahead of the windows, so that even without TearDown the members' reverse
    // destruction order would end the windows first. It is separate from the base fixture's
    // webRuntime, which these tests leave empty.
    std::optional<WebRuntimeInPlace> runtime;
    UrlCatcher catcher;
    // Owns the windows made by open. Popups are not added here; their parent's web view looks
    // after them.
    std::vector<WindowRef> windows;
};

TEST_F(WebViewTest, InitNavigatesToTheStartPageAndFocusesTheItem) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    IWindow& window = open(webConfig("https://allowed.test/start?x=1"), "main");
    ASSERT_TRUE(window.isInitialized());
    // Nothing in this test starts the runtime by hand: open only stores its parameters, so a true
    // value here comes from making the window.
    EXPECT_TRUE(vel::services::cefUtils::isInitialized()) << "the window started the browser runtime";
    QmlView& view = viewOf(window);
    EXPECT_EQ(view.objectName(), "main");
    EXPECT_EQ(view.getContextProperty("urlStr").toString(), "https://allowed.test/start?x=1");
    CefQmlItem& item = itemOf(window);
    // The address is followed from the configuration to the QML property, the browser item and the
    // web view, with its query intact at each stop.
    EXPECT_EQ(item.url(), "https://allowed.test/start?x=1");
    EXPECT_TRUE(item.hasFocus());
    ASSERT_NE(window.getWebView(), nullptr);
    EXPECT_EQ(window.getWebView()->getUrl(), "https://allowed.test/start?x=1");

    window.getWebView()->setLanguage("fr");
    EXPECT_EQ(item.language(), "fr");
    // The streamed message is evaluated only if the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().message;
}

TEST_F(WebViewTest, TamberWindowsGiveUpTheirGraphicsWhenHidden) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    // The first window is opened before the settings change and shows the default. The second sees
    // the new values, so they are read as a window is made and not kept from the first one.
    EXPECT_TRUE(viewOf(open(webConfig("https://allowed.test/"))).isPersistentSceneGraph());
    config->set("app.mode", "tamber", vel::config::ConfigScope::App);
    config->set("features.tamber_qt_disable_persistence", "1", vel::config::ConfigScope::App);
    QmlView& tamber = viewOf(open(webConfig("https://allowed.test/")));
    EXPECT_FALSE(tamber.isPersistentSceneGraph());
    EXPECT_FALSE(tamber.isPersistentOpenGLContext());
}

TEST_F(WebViewTest, ServiceFailuresComeBackAsErrors) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    // This test calls the service directly and not through open, so it has to create the runtime
    // itself.
    runtime.emplace();
    WebWindowConfiguration missing = webConfig("https://allowed.test/");
    missing.source = "qrc:/qml/NoSuchFile.qml";
    auto made = WindowService::createWebWindow(std::make_unique<TestWebDelegate>(std::move(missing)), "lost");
    ASSERT_TRUE(made.isError());
    // The same failure is worded twice: the caller gets this short form, while the log line
    // checked next names the operation as well.
    EXPECT_EQ(made.peekErrorUnchecked(), "window [lost] did not initialize");
    EXPECT_NE(lines(services.logger).find("Failed to create Web Window [lost], window did not initialize\n"),
              std::string::npos);

    // Has a size but no QML source, so it passes the service's parameter type and is turned down
    // only when the configuration's real type is looked at.
    class NotAQmlWindow : public WindowDelegateBase<vel::services::windowing::SizedWindowConfiguration> {};
    // Drops what the missing file may have reported, so that the count of one below belongs to
    // this call alone.
    asserts.clear();
    made = WindowService::createWebWindow(std::make_unique<NotAQmlWindow>(), "odd");
    ASSERT_TRUE(made.isError());
    EXPECT_EQ(made.peekErrorUnchecked(), "QML window creation failed: wrong configuration type");
    EXPECT_NE(lines(services.logger).find("Failed to create Web Window [odd], error: [wrong configuration type]\n"),
              std::string::npos);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "qmlWindowConfig");

    // A web view on a view whose configuration is no web configuration stops at once.
    auto plain = makeView("qrc:/qml/SplashModal.qml");
    plain->init(false);
    asserts.clear();
    // Works on the view through a plain pointer. As it is declared after the view, it is destroyed
    // before it.
    QmlWebView webView(plain.get());
    webView.init(false);
    ASSERT_EQ(asserts.reports().size(), 1u);
    // The recorder notes a fatal assertion and lets the test continue, which is why init has to
    // return by itself once the check fails.
    EXPECT_EQ(asserts.reports()[0].level, AssertLevel::Fatal);
    EXPECT_EQ(asserts.reports()[0].condition, "mWebWindowConfig");
}

TEST_F(WebViewTest, ARootSignalMissingIsReportedAndTheOthersConnect) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    WebWindowConfiguration broken = webConfig("https://allowed.test/");
    broken.source = "qrc:/broken/SpaWebView.qml";
    IWindow& window = open(std::move(broken));
    ASSERT_TRUE(window.isInitialized());
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, AssertLevel::Error);
    // The assertion reports its condition after macro expansion: Qt's SIGNAL and SLOT put the
    // codes "2" and "1" in front of the signature, hence the doubled quotes. Changing the
    // signature or the form of the connect call changes this text.
    EXPECT_EQ(asserts.reports()[0].condition,
              "QObject::connect(mRoot, \"2\"\"titleChanged(QString const&)\", this, \"1\"\"onTitleChanged(QString "
              "const&)\")");
    std::vector<std::string> changed;
    window.getWebView()->urlChangedEvent.addListener({[&](const std::string& url) { changed.push_back(url); }, 1, {}});
    // Emits the QML signal by name, as it exists only in the page's meta-object. The argument
    // types must match its declaration, or the call returns false and the test stops here.
    ASSERT_TRUE(QMetaObject::invokeMethod(viewOf(window).rootObject(), "urlChanged",
                                          Q_ARG(QUrl, QUrl("https://allowed.test/b")), Q_ARG(bool, true)));
    EXPECT_EQ(changed, std::vector<std::string>{"https://allowed.test/b"});
}

TEST_F(WebViewTest, TheWebChannelFollowsTheMainFramesHost) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto proxy = std::make_shared<TestProxy>("Data");
    IWindow& window = open(webConfig("https://allowed.test/", {SharedWebProxyBase(proxy)}));
    CefQmlItem& item = itemOf(window);
    // Kept for the whole test: later steps compare with this pointer, so an allowed page must get
    // the same channel back and not a new one.
    QWebChannel* channel = item.webChannel();
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->registeredObjects().keys(), QStringList{"Data"});

    std::vector<std::string> changed;
    window.getWebView()->urlChangedEvent.addListener({[&](const std::string& url) { changed.push_back(url); }, 1, {}});
    // What the browser reports, and whether the item should have its channel afterwards.
    struct Step {
        const char* url;
        bool mainFrame;
        bool channel;
    };
    // The steps build on each other. A subdomain of the listed host keeps the channel and
    // other.test takes it away. The frame from allowed.test then leaves it away, because only the
    // main frame counts. The bundled qrc page restores it, data and about pages remove it, and the
    // last step brings it back.
    const Step steps[] = {
            {"https://a.allowed.test/a", true, true},
            {"https://other.test/", true, false},
            {"https://allowed.test/frame", false, false},
            {"qrc:/index.html", true, true},
            {"data:text/html,x", true, false},
            {"about:blank", true, false},
            {"https://allowed.test/back", true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.url);
        // Emitting the item's signal stands for a navigation, so no page has to load and the
        // effect is there as soon as the call returns.
        emit item.urlChanged(QUrl(step.url), step.mainFrame);
        EXPECT_EQ(item.webChannel(), step.channel ? channel : nullptr);
    }
    // Six entries for seven steps: the frame's address is not passed on. Pages that lose the
    // channel are still reported.
    EXPECT_EQ(changed, (std::vector<std::string>{"https://a.allowed.test/a", "https://other.test/", "qrc:/index.html",
                                                 "data:text/html,x", "about:blank", "https://allowed.test/back"}));
    EXPECT_NE(lines(services.logger)
                      .find("Web channel is not allowed for url[https://other.test/], view[" + viewOf(window).id() +
                            "]\n"),
              std::string::npos);

    // The other relayed signals.
    std::vector<std::string> seen;
    IWebView& webView = *window.getWebView();
    webView.beforeBrowseEvent.addListener({[&](const std::string& url) { seen.push_back("browse " + url); }, 2, {}});
    webView.titleChangedEvent.addListener({[&](const std::string& title) { seen.push_back("title " + title); }, 3, {}});
    webView.pageRequestedCloseEvent.addListener({[&] { seen.push_back("close"); }, 4, {}});
    // The flag again tells the main frame from others, so of these two only the first reaches the
    // listener.
    emit item.beforeBrowse("https://allowed.test/next", true);
    emit item.beforeBrowse("https://allowed.test/frame", false);
    // The bytes c3 a9 are one character in UTF-8. Finding the same bytes in the event shows that
    // the title is handed on as UTF-8.
    emit item.titleChanged(QString::fromUtf8("Caf\xc3\xa9"));
    emit item.pageRequestedClose();
    EXPECT_EQ(seen, (std::vector<std::string>{"browse https://allowed.test/next", "title Caf\xc3\xa9", "close"}));
}

TEST_F(WebViewTest, ABufferedProxyHoldsItsSignalsAndAuthenticationDoesNot) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto data = std::make_shared<TestProxy>("Data");
    auto auth = std::make_shared<TestProxy>("Authentication");
    IWindow& window = open(webConfig("https://allowed.test/", {SharedWebProxyBase(data), SharedWebProxyBase(auth)}));
    QWebChannel* channel = itemOf(window).webChannel();
    ASSERT_NE(channel, nullptr);
    // The channel maps each name to the object a page would talk to, which need not be the object
    // given in the configuration.
    const auto published = channel->registeredObjects();
    ASSERT_EQ(published.size(), 2);
    // Authentication is published as itself, the other through a buffered proxy.
    EXPECT_EQ(published.value("Authentication"), auth.get());
    ASSERT_NE(published.value("Data"), nullptr);
    EXPECT_NE(published.value("Data"), data.get());

    PingCounter dataPings;
    PingCounter authPings;
    // Connects to the published object and not to the proxy itself, so the counters see what a
    // page would. The string form is needed because the buffering object's class is not known
    // here.
    ASSERT_TRUE(QObject::connect(published.value("Data"), SIGNAL(ping()), &dataPings, SLOT(onPing())));
    ASSERT_TRUE(QObject::connect(published.value("Authentication"), SIGNAL(ping()), &authPings, SLOT(onPing())));
    window.getWebView()->setSignalBuffering(true);
    // With buffering on, each proxy fires once: Data's ping is held, so its counter stays at 0,
    // while Authentication's goes to 1 straight away.
    emit data->ping();
    emit auth->ping();
    EXPECT_EQ(dataPings.pings, 0);
    EXPECT_EQ(authPings.pings, 1);
    window.getWebView()->setSignalBuffering(false);
    // The held ping is delivered, not dropped, and within the call that ends the buffering, as no
    // events are processed in between.
    EXPECT_EQ(dataPings.pings, 1);
}

TEST_F(WebViewTest, AnEmptyProxyHandleIsSkipped) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto data = std::make_shared<TestProxy>("Data");
    // The empty handle comes first, so a loop that stopped there instead of moving on would leave
    // Data unpublished.
    IWindow& window = open(webConfig("https://allowed.test/", {SharedWebProxyBase(), SharedWebProxyBase(data)}));
    ASSERT_TRUE(window.isInitialized());
    EXPECT_NE(lines(services.logger).find("[windowing] Skipping an empty proxy, view[" + viewOf(window).id() + "]\n"),
              std::string::npos);
    ASSERT_NE(itemOf(window).webChannel(), nullptr);
    EXPECT_EQ(itemOf(window).webChannel()->registeredObjects().keys(), QStringList{"Data"});
    EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().message;
}

TEST_F(WebViewTest, LoadStatusesGiveSpansMarkersAndResults) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    IWindow& window = open(webConfig("https://allowed.test/start"));
    CefQmlItem& item = itemOf(window);
    std::vector<Load> loads;
    window.getWebView()->pageLoadingStatusChangedEvent.addListener(
            {[&](int viewType, const std::string& url, PageLoadingStatus status, PageLoadResult result) {
                 loads.push_back({viewType, url, status, result});
             },
             1,
             {}});
    // Collects the names of the page's telemetry events so far. They add up over the test, so the
    // expected lists grow with them.
    auto spans = [&] {
        std::vector<std::string> names;
        for (const auto& event : services.telemetry.events()) {
            // The view reports its own QML load as "hwin.qfrm.*".
            if (event.getTaxonomy().rfind("hwin.wfrm.", 0) != 0) continue;
            names.push_back(event.getTaxonomy());
            // The length depends on the clock, so it is only required to be present and not
            // negative.
            EXPECT_GE(event.getParams().at("span").get<double>(), 0.0) << event.getTaxonomy();
        }
        return names;
    };
    auto markers = [&] {
        std::vector<std::string> names;
        for (const auto& marker : services.telemetry.markers()) names.push_back(marker.name + " " + marker.value);
        return names;
    };

    // One status from the browser and its expected traces; a null span or marker means that none
    // may be added.
    struct Step {
        int status;
        int code;
        const char* span;
        const char* marker;
        PageLoadResult result;
    };
    // The status decides how the code is read. Status 2 with 200 gives an HTTP status, 3 with -105
    // and 1 with -3 give load errors, and 0 gives no result. The unknown status 4 also gives none,
    // so its code 7 is dropped.
    const Step steps[] = {
            {0, 0, "hwin.wfrm.redy", "window_load_started", std::monostate{}},
            {2, 200, "hwin.wfrm.load", "window_load_succeeded", HttpStatusCode{200}},
            // A reload: no new request, so no "redy".
            {0, 0, nullptr, "window_load_started", std::monostate{}},
            {3, -105, "hwin.wfrm.fail", "window_load_failed", LoadErrorCode{-105}},
            {1, -3, nullptr, "window_load_stopped", LoadErrorCode{-3}},
            {4, 7, nullptr, nullptr, std::monostate{}},
    };
    std::vector<std::string> expectedSpans;
    std::vector<std::string> expectedMarkers;
    std::vector<Load> expectedLoads;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.status);
        emit item.loadingStatusChanged(step.status, step.code);
        if (step.span != nullptr) expectedSpans.push_back(step.span);
        // A marker's value is the name of the view type, while the event below carries the same
        // type as the number 0.
        if (step.marker != nullptr) expectedMarkers.push_back(std::string(step.marker) + " SpaWebView");
        // Each step adds a load, even the unknown status, which leaves no span or marker:
        // listeners get the number as it came.
        expectedLoads.push_back(
                {0, "https://allowed.test/start", static_cast<PageLoadingStatus>(step.status), step.result});
        EXPECT_EQ(spans(), expectedSpans);
        EXPECT_EQ(markers(), expectedMarkers);
        EXPECT_EQ(loads, expectedLoads);
    }
    EXPECT_NE(lines(services.logger).find("[windowing] *** unexpected page loading status: [4]\n"), std::string::npos);

    // A new request times its start again.
    window.getWebView()->setUrl("https://allowed.test/next");
    emit item.loadingStatusChanged(0, 0);
    // Only setUrl arms this span. The reload in the third step had the same status 0 and added
    // nothing.
    expectedSpans.push_back("hwin.wfrm.redy");
    EXPECT_EQ(spans(), expectedSpans);

    // A page without an address only logs: the item ignores an empty one, a reset browser has none.
    item.resetBrowser();
    ASSERT_EQ(window.getWebView()->getUrl(), "");
    // Together with the cleared log, this limits the checks below to the two statuses that follow.
    const size_t before = loads.size();
    services.logger.clear();
    emit item.loadingStatusChanged(0, 0);
    emit item.loadingStatusChanged(2, 200);
    EXPECT_EQ(loads.size(), before);
    EXPECT_EQ(spans(), expectedSpans);
    // One line for each of the two statuses, and nothing else.
    EXPECT_EQ(services.logger.lines().size(), 2u) << lines(services.logger);
}

TEST_F(WebViewTest, WithoutTelemetryLoadsStillReport) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    IWindow& window = open(webConfig("https://allowed.test/start"));
    int loads = 0;
    window.getWebView()->pageLoadingStatusChangedEvent.addListener(
            {[&](int, const std::string&, PageLoadingStatus, PageLoadResult) { ++loads; }, 1, {}});
    // Takes the telemetry away while the window is open, so the view has to look it up at each
    // load and cope with finding none.
    Singleton<vel::foundation::ITelemetry>::destroy();
    // Covers each known status, with 0 twice as a load and a reload. The code is 0 throughout,
    // since only the number of events matters.
    for (const int status : {0, 2, 0, 3, 1}) emit itemOf(window).loadingStatusChanged(status, 0);
    EXPECT_EQ(loads, 5);
    // Back for the recording services to take down.
    Singleton<vel::foundation::ITelemetry>::createDerived<vel::foundation::testing::RecordingTelemetry>();
}

TEST_F(WebViewTest, TheFilterSwallowsRightButtonReleasesSentToTheView) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    // The second round is the control: without the option the right button's release must arrive,
    // so its absence in the first round is the filter's doing.
    for (const bool disable : {true, false}) {
        SCOPED_TRACE(disable);
        IWindow& window = open(webConfig("https://allowed.test/", {}, disable));
        QmlView& view = viewOf(window);
        ReleaseSpy spy;
        // Qt runs the filter installed last first. Installed now, the spy would come before the
        // view's own filter and see every release, hence the second init.
        view.installEventFilter(&spy);
        // A second init replaces the filter, which now comes before the spy.
        window.getWebView()->init(false);
        auto send = [&](Qt::MouseButton button) {
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), button, Qt::NoButton, Qt::NoModifier);
            // Delivered directly and not queued, so the spy's list is complete when the call
            // returns.
            QCoreApplication::sendEvent(&view, &release);
        };
        send(Qt::RightButton);
        send(Qt::LeftButton);
        const std::vector<Qt::MouseButton> expected =
                disable ? std::vector<Qt::MouseButton>{Qt::LeftButton}
                        : std::vector<Qt::MouseButton>{Qt::RightButton, Qt::LeftButton};
        EXPECT_EQ(spy.released, expected);
        // The window stays open until TearDown, while the spy ends with this round of the loop.
        view.removeEventFilter(&spy);
    }
}

// Adds what popup tests share: a parent window of a chosen type, a direct way to ask it for a
// popup, and a record of the windows that opened.
class Popups : public WebViewTest {
protected:
    // A parent web window of the view type; its popups are recorded as they open.
    IWindow& parent(ViewType type, int viewFlags = 0) {
        WebWindowConfiguration config = webConfig("https://allowed.test/");
        config.viewType = static_cast<int>(type);
        config.viewFlags = viewFlags;
        IWindow& window = open(std::move(config), "parent");
        // Set once the window exists, so it sees popups but not the parent. It captures the
        // fixture, which outlives the windows.
        window.getWebView()->popupWindowOpened = [this](IWindow& popup) { opened.push_back(&popup); };
        return window;
    }
    // Calls the factory the web view gave to its item, as the item does when a page opens a
    // window, but without a browser. The result is the item that will host the popup, or null when
    // no popup is made, which also covers addresses sent to the system browser.
    const CefBrowserItem* request(IWindow& window, const char* url, int width = 320, int height = 240) {
        return itemOf(window).mPopupFactory(QUrl(url), width, height);
    }
    // A cast to a reference throws std::bad_cast on a configuration of another type, so a wrong
    // window fails the test instead of giving wrong sizes.
    static const vel::services::windowing::QmlWindowConfiguration& configOf(IWindow& window) {
        return dynamic_cast<const vel::services::windowing::QmlWindowConfiguration&>(
                *window.getDelegate()->getConfiguration());
    }

    // Plain pointers that own nothing. A popup can be replaced or close itself, after which its
    // entry must not be used; tests that go that far watch the view through a QPointer.
    std::vector<IWindow*> opened;
};

TEST_F(Popups, AnAllowedSiteOpensInAChildWebWindow) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    IWindow& window = parent(ViewType::SpaWebView);
    // The query and the fragment are there to be told apart later: the popup must load the full
    // address, while the log must stop at the path.
    const CefBrowserItem* hosted = request(window, "https://popup.test/p?code=SECRET#frag");
    ASSERT_EQ(opened.size(), 1u);
    IWindow& popup = *opened[0];
    ASSERT_NE(hosted, nullptr);
    // On screen: the popup's item is the native browser window.
    EXPECT_EQ(hosted, static_cast<CefBrowserItem*>(qobject_cast<CefQmlWindow*>(browserObject(popup))));
    QmlView& popupView = viewOf(popup);
    EXPECT_EQ(popupView.objectName().toStdString(), viewOf(window).id() + "_popup");
    EXPECT_EQ(popupView.getContextProperty("urlStr").toString(), "https://popup.test/p?code=SECRET#frag");
    EXPECT_EQ(popupView.getContextProperty("ViewType").toString(), "ExternalWebView");
    EXPECT_TRUE(popupView.getContextProperty("IsBrowserOwnedPopup").toBool());
    EXPECT_TRUE(popup.isVisible());
    EXPECT_EQ(popupView.transientParent(), &viewOf(window));
    EXPECT_EQ(configOf(popup).width, 320);
    EXPECT_EQ(configOf(popup).height, 240);
    EXPECT_EQ(configOf(popup).titleId, "Client_Window_Title");
    EXPECT_TRUE(catcher.opened.empty());

    const std::string logged = lines(services.logger);
    EXPECT_NE(logged.find("[windowing] Handling request to open url 'https://popup.test/p' in a new window with a "
                          "popup\n"),
              std::string::npos);
    // Searches the whole log and not just the line above, so no other message may carry the query
    // either.
    EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;

    // One call on the parent sets the language on both windows; the popup is not addressed by
    // itself.
    window.getWebView()->setLanguage("de");
    EXPECT_EQ(viewOf(window).getContextProperty("languageStr").toString(), "de");
    EXPECT_EQ(popupView.getContextProperty("languageStr").toString(), "de");
    EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().message;
}

// The page's own window.open: the browser asks the item, the item asks its web view, and the
// popup window's browser item hosts the popup; a site the policy refuses is cancelled.
TEST_F(Popups, APagesWindowOpenReachesTheWebViewThroughTheBrowser) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    // Runs the event loop until the condition holds or a minute has passed. The condition is asked
    // once more at the end, so running out of time returns false and the caller's ASSERT stops the
    // test.
    auto spinUntil = [](const std::function<bool()>& done) {
        const QDeadlineTimer deadline(60000);
        while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    IWindow& window = parent(ViewType::SpaWebView);
    CefQmlItem& item = itemOf(window);
    // The browser is created through the event loop after the window, and its identifier is needed
    // further down.
    ASSERT_TRUE(spinUntil([&] { return static_cast<bool>(item.browser()); }));
    cefstandin::TestPage opener;
    // The order counts: the first entry is the allowed one, and popups[0] and popups[1] below
    // follow it.
    opener.popups = {"https://popup.test/p", "https://evil.test/x"};
    opener.popupFeatures.width = 320;
    opener.popupFeatures.height = 240;
    // Has to be set before setUrl, which loads the page that opens the windows.
    cefstandin::setTestPage("https://allowed.test/opener", opener);

    window.getWebView()->setUrl("https://allowed.test/opener");
    // Refused requests are counted as well, so two means both have been answered, not that two
    // windows exist.
    ASSERT_TRUE(spinUntil([] { return cefstandin::openedPopups().size() == 2; }));
    const auto popups = cefstandin::openedPopups();
    ASSERT_EQ(opened.size(), 1u);
    auto* hosted = qobject_cast<CefQmlWindow*>(browserObject(*opened[0]));
    ASSERT_NE(hosted, nullptr);
    EXPECT_EQ(viewOf(*opened[0]).getContextProperty("urlStr").toString(), "https://popup.test/p");
    EXPECT_FALSE(popups[0].cancelled);
    // Ties the popup to the parent's browser, so the request is known to have come from this page.
    EXPECT_EQ(popups[0].opener, item.browser()->GetIdentifier());
    // An on-screen popup: a browser in a native window of its own.
    EXPECT_EQ(popups[0].windowInfo.windowless_rendering_enabled, 0);
    EXPECT_TRUE(popups[1].cancelled);
    EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().message;
}

TEST_F(Popups, ThePolicyDecidesBetweenPopupSystemBrowserAndNothing) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    // A parent type, an address and the setting that allows all popups, with the two possible
    // outcomes. Both may be false, but no case expects both to be true.
    struct Case {
        ViewType parentType;
        const char* url;
        bool allowAll;
        bool popup;
        bool external;
    };
    // Two of these need care. evil.test with all popups allowed opens only where
    // vel::isConfigurableBuild is true, as the setting has no effect otherwise. The
    // external_browser value appears as TRUE and as true, so its case must not matter.
    const Case cases[] = {
            // Allowed for the system browser, not for a popup.
            {ViewType::SpaWebView, "https://allowed.test/x", false, false, true},
            // Allowed nowhere: neither.
            {ViewType::SpaWebView, "https://evil.test/x", false, false, false},
            {ViewType::SpaWebView, "about:blank#blocked", false, true, false},
            {ViewType::SpaWebView, "https://evil.test/x", true, vel::isConfigurableBuild, false},
            // A popup's own popups skip the site test.
            {ViewType::ExternalWebView, "https://evil.test/x", false, true, false},
            // The page's own request for the system browser wins over everything.
            {ViewType::SpaWebView, "https://popup.test/p?external_browser=TRUE", false, false, true},
            {ViewType::SpaWebView, "https://popup.test/p?external_browser=true", true, false, true},
            {ViewType::ExternalWebView, "https://popup.test/p?external_browser=true", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SCOPED_TRACE(static_cast<int>(c.parentType));
        // Written anew for each case, also to switch it off again. Unlike the host lists, this
        // setting takes effect each time it changes.
        config->set("qa.browser.allowAllPopups", c.allowAll ? "1" : "0", vel::config::ConfigScope::App);
        opened.clear();
        catcher.opened.clear();
        // A new parent for each case, because its type is fixed in the configuration and a popup
        // left from an earlier case would belong to another window.
        IWindow& window = parent(c.parentType);
        const CefBrowserItem* hosted = request(window, c.url);
        EXPECT_EQ(hosted != nullptr, c.popup);
        EXPECT_EQ(opened.size(), c.popup ? 1u : 0u);
        EXPECT_EQ(catcher.opened.size(), c.external ? 1u : 0u);
    }
}

TEST_F(Popups, SizeAndPlacementFollowTheRequestAndTheParent) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    IWindow& spa = parent(ViewType::SpaWebView);
    request(spa, "about:blank#blocked", 320, 240);
    ASSERT_EQ(opened.size(), 1u);
    // A blank page ignores the requested 320 by 240 and gets a size of its own.
    EXPECT_EQ(configOf(*opened.back()).width, 460);
    EXPECT_EQ(configOf(*opened.back()).height, 900);

    const WindowPlacement spaPlacement = spa.getPlacement();
    // One missing dimension discards the whole request: the height of 300 is not used either, and
    // both values come from the parent.
    request(spa, "https://popup.test/zero", 0, 300);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(configOf(*opened.back()).width, spaPlacement.width);
    EXPECT_EQ(configOf(*opened.back()).height, spaPlacement.height);

    struct Case {
        ViewType type;
        bool moved;
    };
    // The same request for three parent types; only the popup of an AuthWebView is placed by its
    // parent, 26 to the right and 26 down.
    for (const Case c : {Case{ViewType::SpaWebView, false}, Case{ViewType::SpaWebViewWithoutMenu, false},
                         Case{ViewType::AuthWebView, true}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        IWindow& window = parent(c.type);
        // Read before the request, so that opening the popup cannot affect the position it is
        // compared with.
        const WindowPlacement at = window.getPlacement();
        request(window, "https://popup.test/p", 320, 240);
        const WindowPlacement popup = opened.back()->getPlacement();
        if (c.moved) {
            EXPECT_EQ(popup.x, at.x + 26);
            EXPECT_EQ(popup.y, at.y + 26);
            // The parent's size, but never below the popup's minimum, the requested size.
            EXPECT_EQ(popup.width, std::max(at.width, 320));
            // For a parent still at its configured 300 by 200, the request wins both times:
            // max(300, 320) is 320 and max(200, 240) is 240.
            EXPECT_EQ(popup.height, std::max(at.height, 240));
        } else {
            // Compared as a pair, because one coordinate may match by chance without the popup
            // having been placed by its parent.
            EXPECT_NE(std::make_pair(popup.x, popup.y), std::make_pair(at.x + 26, at.y + 26));
            EXPECT_EQ(popup.width, 320);
            EXPECT_EQ(popup.height, 240);
        }
    }

    // UI flag 2 keeps the popup from being transient for its parent.
    IWindow& loose = parent(ViewType::SpaWebView, 2);
    request(loose, "https://popup.test/p");
    EXPECT_EQ(viewOf(*opened.back()).transientParent(), nullptr);
}

TEST_F(Popups, ASecondPopupReplacesTheFirstAndAPopupMayCloseItself) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    IWindow& window = parent(ViewType::SpaWebView);
    request(window, "https://popup.test/first");
    ASSERT_EQ(opened.size(), 1u);
    // Becomes null when the view is deleted, so the test can ask whether it is gone without
    // touching freed memory.
    QPointer<QmlView> first = &viewOf(*opened[0]);
    request(window, "https://popup.test/second");
    ASSERT_EQ(opened.size(), 2u);
    IWindow& second = *opened[1];
    QPointer<QmlView> secondView = &viewOf(second);

    // The first is let go; closing its view now reaches nobody, least of all the second.
    ASSERT_FALSE(first.isNull());
    // The replaced view is still alive at this point and can take a late close. The parent must no
    // longer listen to it, or this would close the second popup.
    first->onCloseWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    ASSERT_FALSE(secondView.isNull());
    EXPECT_TRUE(second.isVisible());

    // The second closes itself: its own closed event takes it down.
    second.close();
    // The popup is closed from inside its own event, so its view is deleted later and not during
    // the call; this carries the deletion out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(secondView.isNull());

    // And the parent opens the next one as usual.
    EXPECT_NE(request(window, "https://popup.test/third"), nullptr);
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().message;
}

}  // namespace

#include "QmlWebViewTest.moc"
