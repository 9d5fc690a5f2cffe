#pragma once

// The browser item over a native window, QML type CefQmlWindow 1.0: the browser lives in a
// CefBrowserWindow, a child window of the item's window placed below a caption bar of
// captionBarHeight pixels, shown and hidden with the item. The item draws nothing and takes no
// input; being native, only other native windows can cover the browser. Qt main thread.

#include <vel/services/cefQtUtils/CefBrowserItem.h>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <QWebChannel>

#include <memory>
#include <string>

namespace vel::services::cefQtUtils {

class CefBrowserWindow;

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
    // The browser window goes first; it closes its browser.
    ~CefQmlWindow() override;

    // Hides and closes the browser window.
    Q_INVOKABLE void requestClose() override;
    Q_INVOKABLE void triggerWebAction(int action) override;
    // A closed browser is rebuilt in a new browser window; a live one reloads.
    Q_INVOKABLE void reload() override;
    Q_INVOKABLE void goBack() override;
    Q_INVOKABLE void goForward() override;
    Q_INVOKABLE void resetBrowser() override;
    Q_INVOKABLE void requestFocus() override;
    // A new device pixel ratio is logged once and the browser window resized with its view.
    Q_INVOKABLE void updateScreenInfo() override;
    // Places the browser window below the caption bar over the whole parent window, and shows it
    // when the item is visible. Nothing without a parent window.
    Q_INVOKABLE void resizeCefWindow(bool forceSyncBrowserGeometry = false);
    // Nothing while the browser window has no parent window.
    Q_INVOKABLE void toggleBrowserVisibility(bool show) override;

    bool canGoBack() const override;
    bool canGoForward() const override;
    // The URL last set or cached; otherwise the page's; empty without a browser.
    QString url() const override;
    // Loads at once with a browser (nothing for an empty URL, or the same one while loading);
    // kept for the browser to come otherwise.
    void setUrl(const std::string& url) override;
    void setUrl(const QString& url) override { setUrl(url.toStdString()); }
    QString language() const override;
    void setLanguage(const std::string& language) override;
    void setLanguage(const QString& language) override { setLanguage(language.toStdString()); }
    double zoomFactor() const override;
    void setZoomFactor(double factor) override;
    QWebChannel* webChannel() const override;
    void setWebChannel(QWebChannel* channel) override;
    bool isInBrowserOwnedPopup() const override;
    void setIsInBrowserOwnedPopup(bool inPopup) override;
    int captionBarHeight() const { return mCaptionBarHeight; }
    // Takes effect at the next resize.
    void setCaptionBarHeight(int height) { mCaptionBarHeight = height; }

    // None: the native window takes its input itself.
    NativeEventFilter* nativeEventFilter() override { return nullptr; }
    // Arms the browser window's frame-rate probe.
    void startCollectCefQtTelemetry() override;
    // The browser window's native view, client and size.
    PopupCreationInfo popupCreationInfo() override;
    // Entering a window creates the browser (not for a browser-owned popup) and parents the
    // browser window to it; leaving one keeps the browser.
    void onWindowChanged(QQuickWindow* window) override;

    // Keyboard focus to the browser; the QML view asks it when it becomes active.
    void focusBrowser();
    // The browser window, replaced only by resetBrowser.
    CefBrowserWindow* browserWindow() const { return mBrowserWindow.get(); }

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

protected:
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void onVisibleChanged();
    // Closes the browser window and builds a new one at its URL, placed and shown as before.
    void resetBrowserWindow();

    int mCaptionBarHeight = 0;
    float mScreenScale = 1.0f;
    QPointer<QQuickWindow> mWindow;
    std::unique_ptr<CefBrowserWindow> mBrowserWindow;
};

}  // namespace vel::services::cefQtUtils
