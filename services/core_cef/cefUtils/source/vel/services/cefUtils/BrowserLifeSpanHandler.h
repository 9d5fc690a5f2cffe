#pragma once

// The life-span handler of every browser host: the browser's creation, close request and close
// become events, the host's popup factory decides where a popup goes, and a process-wide registry
// counts the live browsers so that the runtime's stop can close them all. The browser calls it on
// its UI thread (the Qt main thread); the count may be read from any thread.

#include <vel/foundation/event/Event.h>
#include <vel/services/cefQtUtils/CefBrowserItem.h>

#include <cef/CefBrowser.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace vel::services::cefUtils {

class BrowserLifeSpanHandler : public CefLifeSpanHandler {
public:
    using PopupFactory = std::function<const cefQtUtils::CefBrowserItem*(const CefString& targetUrl,
                                                                         const CefPopupFeatures& features)>;

    // Raised on the UI thread with the registry unlocked: a listener may read it or close a browser.
    vel::foundation::Event<const CefRefPtr<CefBrowser>&> afterCreated;
    vel::foundation::Event<const CefRefPtr<CefBrowser>&> beforeClose;
    vel::foundation::Event<const CefRefPtr<CefBrowser>&> doClose;
    // Set by the host before any browser of its exists; null refuses popups.
    PopupFactory popupFactory;

    bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                       const CefString& targetFrameName, cef_window_open_disposition_t targetDisposition,
                       bool userGesture, const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo,
                       CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                       CefRefPtr<CefDictionaryValue>& extraInfo, bool* noJavascriptAccess) override;
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    // Raises doClose and lets the close go on (false).
    bool DoClose(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

    // Force-closes every registered browser; the registry changes only through OnBeforeClose,
    // which may arrive inside each close.
    static void closeAllBrowsers();
    static int liveBrowserCount();
    // The registered browsers, in creation order.
    static std::vector<CefRefPtr<CefBrowser>> registeredBrowsers();

private:
    static inline std::mutex sMutex;
    static inline std::vector<CefRefPtr<CefBrowser>> sBrowsers;  // guarded by sMutex
    static inline std::atomic<int> sLiveCount{0};

    IMPLEMENT_REFCOUNTING(BrowserLifeSpanHandler);
};

}  // namespace vel::services::cefUtils
