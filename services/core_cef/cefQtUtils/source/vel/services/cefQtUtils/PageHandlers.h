#pragma once

// The page-event handlers of a browser: address, title, full-screen, cursor and console (display),
// focus leaving the browser (focus), and one loading status with its code, the logout page and
// load errors (load). Each raises its events synchronously on CEF's UI thread (the Qt main
// thread). The display and load handlers answer only for the browser their owner's filter
// accepts; while the filter is empty they raise and record nothing.

#include <vel/foundation/event/Event.h>
#include <vel/services/qml/BridgedEnums.h>

#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefPageHandlers.h>

#include <functional>
#include <optional>
#include <string>

class QQuickItem;

namespace vel::services::cefQtUtils {

using BrowserFilter = std::function<bool(const CefRefPtr<CefBrowser>&)>;
using PageLoadingStatus = vel::services::qml::coreBridgedEnums::PageLoadingStatus;

class DisplayHandler : public CefDisplayHandler {
public:
    // nativeCursor: the browser sets the native cursor itself (the windowed browser).
    explicit DisplayHandler(bool nativeCursor) : mNativeCursor(nativeCursor) {}

    void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) override;
    void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
    void OnFullscreenModeChange(CefRefPtr<CefBrowser> browser, bool fullscreen) override;
    bool OnConsoleMessage(CefRefPtr<CefBrowser> browser, cef_log_severity_t level, const CefString& message,
                          const CefString& source, int line) override;
    bool OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle cursor, cef_cursor_type_t type,
                        const CefCursorInfo& customCursorInfo) override;

    const bool mNativeCursor;
    vel::foundation::Event<bool> fullscreenModeChange;
    vel::foundation::Event<cef_cursor_type_t> cursorChange;
    vel::foundation::Event<const std::string&, bool> addressChange;
    vel::foundation::Event<const std::string&> titleChange;
    BrowserFilter mIsOwnBrowser;

private:
    bool isOwn(const CefRefPtr<CefBrowser>& browser) const { return mIsOwnBrowser && mIsOwnBrowser(browser); }

    IMPLEMENT_REFCOUNTING(DisplayHandler);
};

class FocusHandler : public CefFocusHandler {
public:
    enum class Direction { Previous = 0, Next = 1 };

    // Every browser's: no filter.
    void OnTakeFocus(CefRefPtr<CefBrowser> browser, bool next) override;

    vel::foundation::Event<Direction> takeFocus;

private:
    IMPLEMENT_REFCOUNTING(FocusHandler);
};

// Gives focus to the item after (Next) or before item in its focus chain, if there is one.
void moveFocusInChain(QQuickItem* item, FocusHandler::Direction direction);

class LoadHandler : public CefLoadHandler {
public:
    void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack,
                              bool canGoForward) override;
    void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode) override;
    void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_errorcode_t errorCode,
                     const CefString& errorText, const CefString& failedUrl) override;

    // Raised only when loading starts or stops; Unknown never.
    vel::foundation::Event<PageLoadingStatus, int> loadingStatusChange;
    vel::foundation::Event<const std::string&> logoutPageLoaded;
    vel::foundation::Event<> loadEnd;
    BrowserFilter mIsOwnBrowser;

    // What the current load recorded, for the status when it stops.
    std::optional<int> mLastErrorCode;
    std::optional<int> mHttpStatusCode;

private:
    bool isOwn(const CefRefPtr<CefBrowser>& browser) const { return mIsOwnBrowser && mIsOwnBrowser(browser); }

    IMPLEMENT_REFCOUNTING(LoadHandler);
};

}  // namespace vel::services::cefQtUtils
