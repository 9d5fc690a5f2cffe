#pragma once

// The web half of a web window. Its view loads "SpaWebView.qml", whose root holds the browser
// item as "webEngineView" and relays the item's signals; the web view navigates that item,
// relays its load status, address, title and close request as events with load telemetry,
// gives the page the web channel only on allowed hosts, and opens the page's popups in a child
// web window, in the system browser or not at all. Qt main thread.

#include <vel/services/qtUtils/DeleteLater.h>
#include <vel/services/windowing/IWebView.h>
#include <vel/services/windowing/IWindow.h>

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class QWebChannel;

namespace vel::services::cefQtUtils {
class CefBrowserItem;
}

namespace vel::services::jsinterop {
class QmlJsBridge;
}

namespace vel::services::windowing {

class DisableRightClickEventFilter;
class IQmlView;
class QmlView;
class WebWindowConfiguration;

class QmlWebView : public QObject, public IWebView {
    Q_OBJECT

public:
    // view must not be null and outlives the web view; the window that owns both attaches it.
    explicit QmlWebView(QmlView* view);
    ~QmlWebView() override;
    QmlWebView(const QmlWebView&) = delete;
    QmlWebView& operator=(const QmlWebView&) = delete;

    // The first init, and every init(true), connects the root and the browser item; every init
    // navigates to the configuration's start page.
    void init(bool force) override;
    std::string getUrl() const override;
    void setUrl(const std::string& url) override;
    // Also the open popup's.
    void setLanguage(const std::string& language) override;
    void reloadPage() override;
    void setZoomFactor(float factor) override;
    void resetWebEngineBrowser() override;
    void startCollectCefQtTelemetry() override;
    // The bridge's; nothing before a bridge exists.
    void setSignalBuffering(bool on) override;

private slots:
    void onPageLoadingStatusChanged(const QUrl& url, int status, int code);
    void onUrlChanged(const QUrl& url, bool isMainFrame);
    void onBeforeBrowse(const QString& url, bool isMainFrame);
    void onTitleChanged(const QString& title);
    void onPageRequestedClose();

private:
    using Clock = std::chrono::steady_clock;

    // The browser item of the view's page, or null.
    vel::services::cefQtUtils::CefBrowserItem* findBrowserItem() const;
    static vel::services::cefQtUtils::CefBrowserItem* browserItemOf(IQmlView* view);
    // The item, or null after an ERROR line naming the view.
    vel::services::cefQtUtils::CefBrowserItem* browserItemOrLog() const;
    void setupWebChannel(const QUrl& url);
    void toggleWebChannel(const QUrl& url);
    void onPageLoadingStatusChanged(const std::string& url, PageLoadingStatus status, int code);
    void sendLoadSpan(const char* eventId, Clock::time_point start, Clock::time_point end);
    bool onBrowserPopupRequested(const QUrl& url, int width, int height);
    bool createPopup(const QUrl& url, int width, int height, bool isBrowserOwnedPopup);
    void closePopupWindow();
    static bool isBlockedPopupUrl(const QUrl& url);
    const std::string& viewId() const;

    QmlView* mView;
    bool mInitialized = false;
    WebWindowConfiguration* mWebWindowConfig = nullptr;
    QObject* mRoot = nullptr;
    std::unique_ptr<vel::services::jsinterop::QmlJsBridge, vel::services::qtUtils::DeleteLater> mJsBridge;
    std::unique_ptr<QWebChannel, vel::services::qtUtils::DeleteLater> mWebChannel;
    // Clock::time_point::min() while no setUrl waits for its load to start.
    Clock::time_point mLoadRequestedAt = Clock::time_point::min();
    Clock::time_point mLoadStartedAt{};
    std::unique_ptr<DisableRightClickEventFilter> mRightClickFilter;
    uint32_t mPopupClosedSubscription = 0;
    std::unique_ptr<IWindow> mPopupWindow;
};

}  // namespace vel::services::windowing
