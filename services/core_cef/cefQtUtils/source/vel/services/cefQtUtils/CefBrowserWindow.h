#pragma once

// The native child window a windowed browser draws in ("onscreen"), owned by a CefQmlWindow that
// places, shows and hides it. It builds the browser's client from its handlers and turns their
// events into the item's signals, creates, sizes, focuses, reloads and closes the browser, follows
// a logout and, once per arming, measures the page's frame rate for telemetry. Qt main thread,
// which is the browser's UI thread; handler events arrive there synchronously.

#include <vel/foundation/event/Event.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/cefQtUtils/CefQmlCommon.h>
#include <vel/services/cefQtUtils/NativeApiWrapper.h>
#include <vel/services/cefQtUtils/PageHandlers.h>

#include <cef/CefBrowser.h>
#include <cef/CefContextMenu.h>
#include <cef/CefKeyboard.h>
#include <cef/CefRequestHandler.h>

#include <QPointer>
#include <QWindow>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vel::services::cefUtils {
class BrowserLifeSpanHandler;
}

namespace vel::services::cefQtUtils {

class CefQmlWindow;

class CefBrowserWindow : public QWindow {
public:
    // The program's window: handlers wired to the owning item (a CefQmlWindow), its web channel
    // set up, the runtime's own calls.
    explicit CefBrowserWindow(QObject* qmlWindow);
    // Around substitute collaborators: the client is built from the handlers, and nothing else is
    // set (no window flags, browser filter, subscriptions or web channel) and no item is told.
    CefBrowserWindow(CefRefPtr<CefDisplayHandler> displayHandler, CefRefPtr<CefLoadHandler> loadHandler,
                     CefRefPtr<cefUtils::BrowserLifeSpanHandler> lifeSpanHandler,
                     CefRefPtr<CefKeyboardHandler> keyboardHandler, CefRefPtr<CefRequestHandler> requestHandler,
                     CefRefPtr<CefContextMenuHandler> contextMenuHandler, std::unique_ptr<INativeApiWrapper> nativeApi,
                     std::unique_ptr<ICefApiWrapper> cefApi);
    // Runs closeWindow, then ends the subscriptions.
    ~CefBrowserWindow() override;
    CefBrowserWindow(const CefBrowserWindow&) = delete;
    CefBrowserWindow& operator=(const CefBrowserWindow&) = delete;

    // At the window's bounds in device pixels, as a child of its native view; false when both
    // attempts failed. The window keeps no browser reference of its own.
    bool createBrowser();
    // Once: detaches the web channel, hides and unparents the window, closes the browser and
    // empties the display and load handlers' filters. Nothing when the browser is closed already.
    void closeWindow();
    // Synchronously, pumping the loop meanwhile; nothing without a browser.
    void closeBrowser();
    // Closing has begun, or there is no browser behind the host.
    bool isBrowserClosed() const;
    // The native view takes the window's logical size; only while visible with a host.
    void syncBrowserGeometry();
    // Keyboard focus to the browser while visible, not closed and not loading.
    void focusBrowser();
    // Tells the page that the application was minimised ("quarnAppMinimized").
    void dispatchMinimizedEvent();
    // Reload, or ignoring the cache with "cef.softReload.ignoreCache"; nothing without a browser.
    void softReload();
    // A logout page: without a valid browser its URL becomes the page and is reloaded.
    void onLogout(const std::string& url);
    // Succeeded caches the page's URL and runs an armed frame-rate probe.
    void handlePageLoadStatusChanged(PageLoadingStatus status);
    // The browser's focused frame, or a WARN line without a browser or focused frame.
    void invokeOnFocusedFrame(const std::function<void(CefRefPtr<CefFrame>)>& action);
    // Arms the probe for the next successful load; the previous arming.
    bool armFpsProbe();
    // A text the page posted as "cef_telemetry_from_js": {"fps": N} with N > 0 is reported.
    void onJsTelemetry(const std::string& text);

    CefRefPtr<CefBrowser> getBrowser() const { return mCommon.getBrowser(); }
    CefRefPtr<CefBrowserHost> getBrowserHost() const { return mCommon.getBrowserHost(); }
    vel::Result<std::string, std::string> getUrl() const { return mCommon.getUrl(); }
    // Of the parent window, or of this one without a parent.
    double effectiveDevicePixelRatio() const;
    void resetUrl();
    void resetUrlAndReload();

    // Show and hide through the runtime seam's preparation.
    void showBrowserWindow();
    void hideBrowserWindow();

    // The platform calls the window sizes its view with; tests give a substitute.
    void replaceNativeApi(std::unique_ptr<INativeApiWrapper> nativeApi) { mNativeApi = std::move(nativeApi); }

    CefQmlCommon& common() { return mCommon; }
    const CefQmlCommon& common() const { return mCommon; }

protected:
    // Sizes the view, only while visible and not closed.
    void resizeEvent(QResizeEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

private:
    void initializeWindow();
    // Each makes its handler with its reactions held by mHandlers.
    CefRefPtr<DisplayHandler> setupDisplayHandler(CefQmlWindow* item);
    CefRefPtr<LoadHandler> setupLoadHandler(CefQmlWindow* item);
    CefRefPtr<cefUtils::BrowserLifeSpanHandler> setupLifeSpanHandler(CefQmlWindow* item);
    CefRefPtr<CefKeyboardHandler> setupKeyboardHandler(CefQmlWindow* item);
    CefRefPtr<CefRequestHandler> setupRequestHandler(CefQmlWindow* item);
    // The owning item while it lives.
    CefQmlWindow* item() const;
    // The item's "color" as 0xAARRGGBB, else 0xFF1A1D2E.
    uint32_t backgroundColor() const;

    CefQmlCommon mCommon;
    std::unique_ptr<INativeApiWrapper> mNativeApi;
    BrowserFilter mIsOwnBrowser;
    QPointer<QObject> mQmlWindow;
    bool mClosing = false;
    std::atomic<bool> mFpsProbeArmed{false};
    // Last: the subscriptions end before the client and its handlers go.
    vel::foundation::AutoRemoveEventHandler mHandlers;
};

}  // namespace vel::services::cefQtUtils
