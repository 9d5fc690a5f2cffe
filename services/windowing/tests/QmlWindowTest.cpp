#include "QmlViewTestSupport.h"

#include <vel/services/windowing/IWebView.h>
#include <vel/services/windowing/QmlWindow.h>

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <memory>

#include <string>
#include <variant>
#include <vector>

namespace {

using namespace windowingtest;
using vel::foundation::AssertLevel;
using vel::services::windowing::HttpStatusCode;
using vel::services::windowing::IWebView;
using vel::services::windowing::LoadErrorCode;
using vel::services::windowing::PageLoadingStatus;
using vel::services::windowing::PageLoadResult;
using vel::services::windowing::QmlWindow;
using vel::services::windowing::WindowPlacement;

// Records its init calls, as "web:init(<force>)", into the shared call log.
class RecordingWebView : public IWebView {
public:
    explicit RecordingWebView(CallLog log) : mLog(std::move(log)) {}
    ~RecordingWebView() override { mLog->push_back("web:destroyed"); }
    void init(bool force) override { mLog->push_back(force ? "web:init(true)" : "web:init(false)"); }
    std::string getUrl() const override { return {}; }
    void setUrl(const std::string&) override {}
    void setLanguage(const std::string&) override {}
    void reloadPage() override {}
    void setZoomFactor(float) override {}
    void resetWebEngineBrowser() override {}
    void startCollectCefQtTelemetry() override {}
    void setSignalBuffering(bool) override {}

private:
    CallLog mLog;
};

class QmlWindowTest : public QmlViewTest {
protected:
    std::unique_ptr<QmlWindow> makeWindow(const std::string& qmlSource) {
        return std::make_unique<QmlWindow>(makeView(qmlSource), QmlWindow::GraphicsResourcesPtr());
    }

    // What the window's events delivered, in order.
    std::vector<std::string> record(QmlWindow& window) {
        window.closed.addListener({[this] { seen.push_back("closed"); }, 1, {}});
        window.shown.addListener({[this] { seen.push_back("shown"); }, 2, {}});
        window.hidden.addListener({[this] { seen.push_back("hidden"); }, 3, {}});
        window.fullScreenChanged.addListener(
                {[this](bool on) { seen.push_back(on ? "fullScreen(true)" : "fullScreen(false)"); }, 4, {}});
        return {};
    }

    std::vector<std::string> seen;
};

TEST_F(QmlWindowTest, TheViewsEventsBecomeTheWindowsOwn) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto window = makeWindow("qrc:/qml/SplashModal.qml");
    EXPECT_FALSE(window->isInitialized());
    window->init(false);
    ASSERT_TRUE(window->isInitialized());
    record(*window);
    auto* view = static_cast<QmlView*>(window->getQmlView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window->getWebView(), nullptr);
    EXPECT_EQ(window->getDelegate(), delegate);

    int second = 0;
    int third = 0;
    window->secondEvent.addListener({[&] { ++second; }, 5, {}});
    window->thirdEvent.addListener({[&] { ++third; }, 6, {}});
    view->closed.notify();
    view->secondEvent.notify();
    view->thirdEvent.notify();
    view->shown.notify();
    view->hidden.notify();
    view->fullScreenChanged.notify(true);
    view->fullScreenChanged.notify(false);
    EXPECT_EQ(seen, (std::vector<std::string>{"closed", "shown", "hidden", "fullScreen(true)", "fullScreen(false)"}));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(third, 0) << "the third is never forwarded";

    // The operations reach the view.
    seen.clear();
    window->show();
    EXPECT_TRUE(window->isVisible());
    window->maximize();
    EXPECT_TRUE(view->isMaximized());
    window->normalize();
    window->minimize();
    EXPECT_TRUE(window->isMinimized());
    window->hide();
    window->close();
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(seen, (std::vector<std::string>{"shown", "hidden", "closed"})) << "closed twice, reported once";
    window->show();
    window->close();
    EXPECT_EQ(seen, (std::vector<std::string>{"shown", "hidden", "closed", "shown", "closed"}));
    EXPECT_TRUE(asserts.reports().empty());
}

// A view that reports itself closed while it is being destroyed.
class ClosingView : public QmlView {
public:
    using QmlView::QmlView;
    ~ClosingView() override { closed.notify(); }
};

TEST_F(QmlWindowTest, AViewClosingInItsDestructorDoesNotReachTheWindow) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = std::make_unique<ClosingView>(
            std::make_unique<RecordingDelegate>(calls, "d", "qrc:/qml/SplashModal.qml"), "closing", nullptr);
    auto window = std::make_unique<QmlWindow>(std::move(view), QmlWindow::GraphicsResourcesPtr());
    window->init(false);
    ASSERT_TRUE(window->isInitialized());
    int closedCount = 0;
    window->closed.addListener({[&] { ++closedCount; }, 1, {}});
    window->getQmlView()->closed.notify();
    ASSERT_EQ(closedCount, 1) << "forwarded while the window lives";

    window.reset();
    EXPECT_EQ(closedCount, 1);
}

TEST_F(QmlWindowTest, AReleasedViewOutlivesItsWindowUntilTheEventLoopRuns) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto window = makeWindow("qrc:/qml/SplashModal.qml");
    window->init(false);
    QPointer<QmlView> view = static_cast<QmlView*>(window->getQmlView());
    window->release();
    window.reset();
    ASSERT_FALSE(view.isNull()) << "the destructor does not delete a released view";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(view.isNull());
}

TEST_F(QmlWindowTest, AFailedLoadLeavesTheWindowSilent) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto window = makeWindow("qrc:/qml/NoSuchFile.qml");
    window->setWebView(std::make_unique<RecordingWebView>(calls));
    window->init(false);
    EXPECT_FALSE(window->isInitialized());
    record(*window);
    window->getQmlView()->shown.notify();
    window->getQmlView()->closed.notify();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(std::find(calls->begin(), calls->end(), "web:init(false)") == calls->end());
}

TEST_F(QmlWindowTest, ReleaseLetsTheViewGoOnTheEventLoop) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto window = makeWindow("qrc:/qml/SplashModal.qml");
    window->setWebView(std::make_unique<RecordingWebView>(calls));
    window->init(false);
    ASSERT_TRUE(window->isInitialized());
    EXPECT_EQ(calls->back(), "web:init(false)");
    record(*window);
    QPointer<QmlView> view = static_cast<QmlView*>(window->getQmlView());
    const std::string id = view->id();

    window->release();
    EXPECT_EQ(calls->back(), "web:destroyed");
    EXPECT_EQ(window->getQmlView(), nullptr);
    EXPECT_EQ(window->getWebView(), nullptr);
    EXPECT_EQ(window->getDelegate(), nullptr);
    EXPECT_EQ(window->getWindowConfiguration(), nullptr);
    ASSERT_FALSE(view.isNull()) << "deleted later, not now";
    view->shown.notify();
    EXPECT_TRUE(seen.empty()) << "the listeners are gone";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(view.isNull());

    // Window operations after release are refused with a report, never a null dereference.
    asserts.clear();
    window->show();
    WindowPlacement placement;
    placement.x = 3;
    window->setPlacement(placement);
    EXPECT_EQ(window->getPlacement().height, WindowPlacement{}.height);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->applyWindowFlags());
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 5u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.level, AssertLevel::Error);
        EXPECT_EQ(report.message, "window [" + id + "] used after release");
    }
    window->release();  // a second one does nothing
}

TEST_F(QmlWindowTest, SetDelegateReloadsThenInitialisesTheWebView) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto window = makeWindow("qrc:/qml/SplashModal.qml");
    auto* web = new RecordingWebView(calls);
    window->setWebView(std::unique_ptr<IWebView>(web));
    EXPECT_EQ(window->getWebView(), web);
    window->init(false);
    ASSERT_TRUE(window->isInitialized());
    calls->clear();

    window->setDelegate(std::make_unique<RecordingDelegate>(calls, "n", "qrc:/qml/RecoveryView.qml"));
    // The first look at the new bindings is the view's log line.
    const std::vector<std::string> expected = {"n:getContextObjects",
                                               "d:setWindow(null)",
                                               "n:setQmlView",
                                               "n:getConfiguration",
                                               "n:getContextObjects",
                                               "n:pre",
                                               "n:post",
                                               "d:destroyed",
                                               "web:init(true)"};
    EXPECT_EQ(*calls, expected);
    EXPECT_EQ(static_cast<QmlView*>(window->getQmlView())->source(), QUrl("qrc:/qml/RecoveryView.qml"));

    // A replaced web view is destroyed.
    calls->clear();
    window->setWebView(std::make_unique<RecordingWebView>(calls));
    EXPECT_EQ(*calls, std::vector<std::string>{"web:destroyed"});

    // A plain window only replaces the delegate.
    auto plain = makeWindow("qrc:/qml/SplashModal.qml");
    plain->init(false);
    calls->clear();
    plain->setDelegate(std::make_unique<RecordingDelegate>(calls, "p", "qrc:/qml/RecoveryView.qml"));
    EXPECT_EQ(std::count(calls->begin(), calls->end(), "web:init(true)"), 0);
    EXPECT_EQ(calls->back(), "d:destroyed");
    EXPECT_EQ(static_cast<QmlView*>(plain->getQmlView())->source(), QUrl("qrc:/qml/RecoveryView.qml"));
    EXPECT_EQ(plain->getWebView(), nullptr);
}

TEST_F(QmlWindowTest, ANullViewIsReported) {
    QmlWindow window(nullptr, QmlWindow::GraphicsResourcesPtr());
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "mQmlView");
    EXPECT_EQ(reports[0].function, "QmlWindow");
    window.init(false);
    EXPECT_FALSE(window.isInitialized());
    EXPECT_EQ(window.getDelegate(), nullptr);
}

TEST(WebView, EventsCallTheirListenersWithTheirArguments) {
    RecordingWebView web(std::make_shared<std::vector<std::string>>());
    std::vector<std::string> urls;
    web.urlChangedEvent.addListener({[&](const std::string& url) { urls.push_back(url); }, 1, {}});
    web.urlChangedEvent.notify("https://127.0.0.1/\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(urls, std::vector<std::string>{"https://127.0.0.1/\xc3\xa9t\xc3\xa9"});
    web.titleChangedEvent.notify("no listener");
    EXPECT_FALSE(web.popupWindowOpened) << "empty unless the owner sets it";

    std::vector<PageLoadResult> results;
    web.pageLoadingStatusChangedEvent.addListener(
            {[&](int, const std::string&, PageLoadingStatus, PageLoadResult result) { results.push_back(result); },
             2,
             {}});
    web.pageLoadingStatusChangedEvent.notify(0, "https://127.0.0.1/", PageLoadingStatus::Succeeded,
                                             HttpStatusCode{200});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], PageLoadResult(HttpStatusCode{200}));
}

TEST(WebView, TheLoadResultFollowsTheStatus) {
    using vel::services::windowing::makePageLoadResult;
    const struct {
        PageLoadingStatus status;
        PageLoadResult result;
        const char* text;
    } cases[] = {
            {PageLoadingStatus::Started, std::monostate{}, ""},
            {PageLoadingStatus::Stopped, LoadErrorCode{-3}, "error-code=[-3]"},
            {PageLoadingStatus::Succeeded, HttpStatusCode{404}, "http-status=[404]"},
            {PageLoadingStatus::Failed, LoadErrorCode{-105}, "error-code=[-105]"},
            {PageLoadingStatus::Unknown, std::monostate{}, ""},
    };
    for (const auto& c : cases) {
        const int code = std::holds_alternative<LoadErrorCode>(c.result)    ? std::get<LoadErrorCode>(c.result).value
                         : std::holds_alternative<HttpStatusCode>(c.result) ? std::get<HttpStatusCode>(c.result).value
                                                                            : 7;
        const PageLoadResult result = makePageLoadResult(c.status, code);
        EXPECT_EQ(result, c.result) << static_cast<int>(c.status);
        EXPECT_EQ(toString(result), c.text);
    }
    EXPECT_EQ(PageLoadResult().index(), 0u);
}

}  // namespace
