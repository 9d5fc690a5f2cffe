#pragma once

// The off-screen browser item, QML type CefQmlItem 1.0: the browser renders off screen and the
// item draws its frames into the scene. Qt main thread.

#include <vel/services/cefQtUtils/CefBrowserItem.h>
#include <vel/services/cefUtils/AxTree.h>

#include <cef/CefBrowser.h>

#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebChannel>

#include <memory>
#include <string>
#include <variant>

namespace vel::services::cefUtils {
class TextInputState;
}

namespace vel::services::cefQtUtils {

class BufferAdapter;
class CefImageTextureNode;
class ICefApiWrapper;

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

    bool canGoBack() const override;
    bool canGoForward() const override;
    // The URL last set or cached; otherwise the page's; empty without a browser.
    QString url() const override;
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
    int browserWindowlessFps() const;
    // Used when the browser is created.
    void setBrowserWindowlessFps(int fps);

    NativeEventFilter* nativeEventFilter() override;
    // Counts the browser's paints per frame for three minutes, then reports them once.
    void startCollectCefQtTelemetry() override;
    // The window's native view and the item's client.
    PopupCreationInfo popupCreationInfo() override;
    // Leaving the window closes the browser; entering one creates it (not for a browser-owned popup).
    void onWindowChanged(QQuickWindow* window) override;

    bool browserShown() const { return mBrowserShown; }
    // The mirror of the page's accessibility tree; lives as long as the item.
    cefUtils::AxLayout& accessibilityTree();
    // The published browser, or null.
    CefRefPtr<CefBrowser> browser() const;
    // The runtime seam browser creation and closing go through; tests give a substitute before
    // the item enters a window.
    void replaceCefApi(std::unique_ptr<ICefApiWrapper> cefApi);
    // The paint buffer the browser paints into.
    BufferAdapter& bufferAdapter();
    // The text input; its client exists from the first key or input-method event it handled.
    const cefUtils::TextInputState& textInputState() const;
    // The text input's cursor rectangle; the rest as any item answers.
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    // The last frame as a texture over the whole item; null without a window, a size or a frame.
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
    // Input goes to the browser; without one it goes nowhere.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void hoverLeaveEvent(QHoverEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // A key from the window system goes through the text input; one the program made goes to the
    // browser as it is.
    void keyPressEvent(QKeyEvent* event) override;
    // An edit shortcut's release runs the edit in the focused frame; other releases go through the
    // text input.
    void keyReleaseEvent(QKeyEvent* event) override;
    // The preedit and the commit of the input method, and where its window goes.
    void inputMethodEvent(QInputMethodEvent* event) override;
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;

public:
signals:
    void pageRequestedClose();
    void fullScreenRequested(bool toggleOn);
    void loadingStatusChanged(int status, int code);
    void urlChanged(QUrl newUrl, bool isMainFrame);
    void beforeBrowse(QString url, bool isMainFrame);
    void titleChanged(QString title);
    void zoomFactorChanged();

private:
    class Impl;
    friend class Impl;

    std::unique_ptr<Impl> mImpl;
    // Owned by the scene graph; valid while the token lives.
    CefImageTextureNode* mTextureNode = nullptr;
    std::weak_ptr<std::monostate> mTextureNodeAlive;
    bool mBrowserShown = true;
};

}  // namespace vel::services::cefQtUtils
