#pragma once

// The browser item over a native window, QML type CefQmlWindow 1.0: the browser lives in a
// child window of the item's window, placed below a caption bar of captionBarHeight pixels.
// Being native, only other native windows can cover it. Qt main thread.

#include <vel/services/cefQtUtils/CefBrowserItem.h>

#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QWebChannel>
#include <QWindow>

namespace vel::services::cefQtUtils {

class CefQmlWindow : public QQuickItem, public CefBrowserItem {
    Q_OBJECT
    Q_INTERFACES(vel::services::cefQtUtils::CefBrowserItem)
    Q_PROPERTY(bool canGoBack READ canGoBack)
    Q_PROPERTY(bool canGoForward READ canGoForward)
    Q_PROPERTY(QString url READ url WRITE setUrl)
    Q_PROPERTY(QString language READ language WRITE setLanguage)
    Q_PROPERTY(double zoomFactor READ zoomFactor WRITE setZoomFactor NOTIFY zoomFactorChanged)
    Q_PROPERTY(QWebChannel* webChannel READ webChannel WRITE setWebChannel)
    Q_PROPERTY(bool isInBrowserOwnedPopup READ isInBrowserOwnedPopup WRITE setIsInBrowserOwnedPopup)
    Q_PROPERTY(int captionBarHeight READ captionBarHeight WRITE setCaptionBarHeight)

public:
    explicit CefQmlWindow(QQuickItem* parent = nullptr);
    ~CefQmlWindow() override;

    Q_INVOKABLE void requestClose() override;
    Q_INVOKABLE void triggerWebAction(int action) override;
    Q_INVOKABLE void reload() override;
    Q_INVOKABLE void goBack() override;
    Q_INVOKABLE void goForward() override;
    Q_INVOKABLE void resetBrowser() override;
    Q_INVOKABLE void requestFocus() override;
    Q_INVOKABLE void updateScreenInfo() override;
    // Places the native window below the caption bar over the whole parent window, and shows it
    // when the item is visible. Nothing without a parent window.
    Q_INVOKABLE void resizeCefWindow(bool forceSyncBrowserGeometry = false);
    Q_INVOKABLE void toggleBrowserVisibility(bool show) override;

    bool canGoBack() const override { return false; }
    bool canGoForward() const override { return false; }
    QString url() const override { return mUrl; }
    void setUrl(const std::string& url) override { setUrl(QString::fromStdString(url)); }
    void setUrl(const QString& url) override { mUrl = url; }
    QString language() const override { return mLanguage; }
    void setLanguage(const std::string& language) override { setLanguage(QString::fromStdString(language)); }
    void setLanguage(const QString& language) override { mLanguage = language; }
    double zoomFactor() const override;
    void setZoomFactor(double factor) override;
    QWebChannel* webChannel() const override { return mWebChannel.data(); }
    void setWebChannel(QWebChannel* channel) override { mWebChannel = channel; }
    bool isInBrowserOwnedPopup() const override { return mInBrowserOwnedPopup; }
    void setIsInBrowserOwnedPopup(bool inPopup) override { mInBrowserOwnedPopup = inPopup; }
    int captionBarHeight() const { return mCaptionBarHeight; }
    void setCaptionBarHeight(int height) { mCaptionBarHeight = height; }

    NativeEventFilter* nativeEventFilter() override { return &mNativeEventFilter; }
    void startCollectCefQtTelemetry() override {}
    // No browser behind the item yet: no client, the item's size.
    PopupCreationInfo popupCreationInfo() override;
    void onWindowChanged(QQuickWindow*) override {}

    // The native browser window, a child of the item's window; null until first placed.
    QWindow* nativeBrowserWindow() const { return mNativeWindow.data(); }
    bool browserShown() const { return mBrowserShown; }

signals:
    void pageRequestedClose();
    void fullScreenRequested(bool toggleOn);
    void loadingStatusChanged(int status, int code);
    void urlChanged(QUrl newUrl, bool isMainFrame);
    void beforeBrowse(QString url, bool isMainFrame);
    void titleChanged(QString title);
    void zoomFactorChanged();
    void nativeBrowserShown();
    void toggleMenuByShortcutKeys();
    void zoomInByShortcutKeys();
    void zoomOutByShortcutKeys();
    void zoomActualByShortcutKeys();

private:
    // The native window for the item's current window, made on first use; null without one.
    QWindow* ensureNativeWindow();
    void showNativeWindow(bool forceSyncBrowserGeometry);

    QString mUrl;
    QString mLanguage;
    QPointer<QWebChannel> mWebChannel;
    bool mInBrowserOwnedPopup = false;
    int mCaptionBarHeight = 0;
    bool mBrowserShown = true;
    qreal mDevicePixelRatio = 1.0;
    QPointer<QWindow> mNativeWindow;
    NativeEventFilter mNativeEventFilter{nullptr};
};

}  // namespace vel::services::cefQtUtils
