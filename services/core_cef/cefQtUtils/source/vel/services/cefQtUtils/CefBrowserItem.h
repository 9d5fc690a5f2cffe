#pragma once

// The browser-item interface both QML browser types implement: what QML invokes and the
// properties it reads and writes, the native-event handler of the item's browser, the popup
// request handler and the start of the browser telemetry. Qt main thread.

#include <vel/services/cefQtUtils/NativeEventFilter.h>

#include <cef/Cef.h>
#include <cef/CefBrowser.h>

#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <string>

class QQuickWindow;
class QWebChannel;

namespace vel::services::cefQtUtils {

// What a popup opened by an item's page is created with.
struct PopupCreationInfo {
    // The native view the popup is parented to.
    uintptr_t parentView = 0;
    // The client that will serve the popup.
    CefRefPtr<CefClient> client;
    int width = 0;
    int height = 0;
};

class CefBrowserItem {
public:
    // Given the popup's address and size, the item meant to host the popup's browser, or null
    // to refuse the popup.
    using PopupFactory = std::function<const CefBrowserItem*(const QUrl& url, int width, int height)>;

    virtual ~CefBrowserItem() = default;

    // Owned by the item.
    virtual NativeEventFilter* nativeEventFilter() = 0;
    virtual void requestClose() = 0;
    // A WebAction value; any other is reported.
    virtual void triggerWebAction(int action) = 0;
    virtual void reload() = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;
    virtual void resetBrowser() = 0;
    virtual void requestFocus() = 0;
    virtual void startCollectCefQtTelemetry() = 0;
    virtual QString url() const = 0;
    virtual void setUrl(const std::string& url) = 0;
    virtual void setUrl(const QString& url) = 0;
    virtual QString language() const = 0;
    virtual void setLanguage(const std::string& language) = 0;
    virtual void setLanguage(const QString& language) = 0;
    virtual double zoomFactor() const = 0;
    virtual void setZoomFactor(double factor) = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    // Null once the channel is destroyed.
    virtual QWebChannel* webChannel() const = 0;
    virtual void setWebChannel(QWebChannel* channel) = 0;
    virtual bool isInBrowserOwnedPopup() const = 0;
    virtual void setIsInBrowserOwnedPopup(bool inPopup) = 0;
    virtual PopupCreationInfo popupCreationInfo() = 0;
    virtual void toggleBrowserVisibility(bool show) = 0;
    virtual void updateScreenInfo() = 0;
    virtual void onWindowChanged(QQuickWindow* window) = 0;

    // Assigned by the web view that owns the item.
    PopupFactory mPopupFactory;
    // The last value given to toggleBrowserVisibility.
    bool mBrowserVisible = false;
    // True for the item over a native window, false for the off-screen item.
    bool mIsWindowed = false;
};

namespace detail {

// The zoom factor, rounded half away from zero to two places.
double roundZoomFactor(double factor);
// The browser's zoom level for a factor (log base 1.2) and back.
double zoomLevelForFactor(double factor);
double zoomFactorForLevel(double level);

// Applies a WebAction value; any other value is reported "unhandled case" and does nothing.
// A known action reaches the browser's focused frame; without a browser or frame it does nothing.
void applyWebAction(int action, CefRefPtr<CefBrowser> browser = nullptr);

}  // namespace detail

}  // namespace vel::services::cefQtUtils

#define CefBrowserItem_iid "CefBrowserItem"
Q_DECLARE_INTERFACE(vel::services::cefQtUtils::CefBrowserItem, CefBrowserItem_iid)
