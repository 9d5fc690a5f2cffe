#pragma once

// The off-screen browser item, QML type CefQmlItem 1.0: the browser renders off screen and the
// item draws its frames into the scene. Qt main thread.

#include <vel/services/cefQtUtils/CefBrowserItem.h>
#include <vel/services/cefUtils/AxTree.h>

#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QWebChannel>

namespace vel::services::cefQtUtils {

class CefQmlItem : public QQuickItem, public CefBrowserItem {
    Q_OBJECT
    Q_INTERFACES(vel::services::cefQtUtils::CefBrowserItem)
    Q_PROPERTY(bool canGoBack READ canGoBack)
    Q_PROPERTY(bool canGoForward READ canGoForward)
    Q_PROPERTY(QString url READ url WRITE setUrl)
    Q_PROPERTY(QString language READ language WRITE setLanguage)
    Q_PROPERTY(double zoomFactor READ zoomFactor WRITE setZoomFactor NOTIFY zoomFactorChanged)
    Q_PROPERTY(QWebChannel* webChannel READ webChannel WRITE setWebChannel)
    Q_PROPERTY(bool isInBrowserOwnedPopup READ isInBrowserOwnedPopup WRITE setIsInBrowserOwnedPopup)
    Q_PROPERTY(int browserWindowlessFps READ browserWindowlessFps WRITE setBrowserWindowlessFps)

public:
    explicit CefQmlItem(QQuickItem* parent = nullptr);
    ~CefQmlItem() override;

    Q_INVOKABLE void requestClose() override;
    Q_INVOKABLE void triggerWebAction(int action) override;
    Q_INVOKABLE void reload() override;
    Q_INVOKABLE void goBack() override;
    Q_INVOKABLE void goForward() override;
    Q_INVOKABLE void resetBrowser() override;
    Q_INVOKABLE void requestFocus() override;
    Q_INVOKABLE void updateScreenInfo() override;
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
    int browserWindowlessFps() const { return mWindowlessFps; }
    // Used when the browser is created.
    void setBrowserWindowlessFps(int fps) { mWindowlessFps = fps; }

    NativeEventFilter* nativeEventFilter() override { return &mNativeEventFilter; }
    void startCollectCefQtTelemetry() override {}
    // No browser behind the item yet: no client, the item's size.
    PopupCreationInfo popupCreationInfo() override;
    void onWindowChanged(QQuickWindow*) override {}

    bool browserShown() const { return mBrowserShown; }
    // The mirror of the page's accessibility tree; lives as long as the item.
    cefUtils::AxLayout& accessibilityTree() { return mAccessibilityTree; }

signals:
    void pageRequestedClose();
    void fullScreenRequested(bool toggleOn);
    void loadingStatusChanged(int status, int code);
    void urlChanged(QUrl newUrl, bool isMainFrame);
    void beforeBrowse(QString url, bool isMainFrame);
    void titleChanged(QString title);
    void zoomFactorChanged();

private:
    QString mUrl;
    QString mLanguage;
    QPointer<QWebChannel> mWebChannel;
    bool mInBrowserOwnedPopup = false;
    int mWindowlessFps = 30;
    bool mBrowserShown = true;
    NativeEventFilter mNativeEventFilter{this};
    cefUtils::AxLayout mAccessibilityTree;
};

}  // namespace vel::services::cefQtUtils
