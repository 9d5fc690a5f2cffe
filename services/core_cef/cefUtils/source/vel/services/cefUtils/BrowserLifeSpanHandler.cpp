#include <vel/services/cefUtils/BrowserLifeSpanHandler.h>

#include <vel/services/logging/Log.h>

#include <algorithm>
#include <utility>

namespace vel::services::cefUtils {

bool BrowserLifeSpanHandler::OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& targetUrl,
                                           const CefString&, cef_window_open_disposition_t, bool,
                                           const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo,
                                           CefRefPtr<CefClient>& client, CefBrowserSettings&,
                                           CefRefPtr<CefDictionaryValue>&, bool*) {
    const cefQtUtils::CefBrowserItem* item = popupFactory ? popupFactory(targetUrl, popupFeatures) : nullptr;
    if (item == nullptr) return true;
    // popupCreationInfo is not const on the interface; the item is the host's own.
    const cefQtUtils::PopupCreationInfo info = const_cast<cefQtUtils::CefBrowserItem*>(item)->popupCreationInfo();
    if (item->mIsWindowed) {
        windowInfo.parent_view = info.parentView;
        windowInfo.bounds = CefRect{0, 0, info.width, info.height};
        windowInfo.hidden = 0;
    } else {
        windowInfo.windowless_rendering_enabled = 1;
        windowInfo.parent_view = info.parentView;
        windowInfo.runtime_style = CEF_RUNTIME_STYLE_ALLOY;
    }
    client = info.client;
    return false;
}

void BrowserLifeSpanHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
    {
        std::lock_guard lock(sMutex);
        VEL_LOG(DEBUG, "Browser created, id:[{}]", browser->GetIdentifier());
        sLiveCount.fetch_add(1);
        sBrowsers.push_back(browser);
    }
    // Unlocked: a listener may read the registry.
    afterCreated.notify(browser);
}

void BrowserLifeSpanHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
    std::vector<CefRefPtr<CefBrowser>> removed;
    {
        std::lock_guard lock(sMutex);
        VEL_LOG(DEBUG, "Browser closed, id:[{}], isLoading[{}]", browser->GetIdentifier(), browser->IsLoading());
        int count = sLiveCount.load();
        while (count > 0 && !sLiveCount.compare_exchange_weak(count, count - 1)) {}
        const int id = browser->GetIdentifier();
        const auto keep =
                std::stable_partition(sBrowsers.begin(), sBrowsers.end(),
                                      [id](const CefRefPtr<CefBrowser>& b) { return b->GetIdentifier() != id; });
        removed.assign(std::make_move_iterator(keep), std::make_move_iterator(sBrowsers.end()));
        sBrowsers.erase(keep, sBrowsers.end());
    }
    browser->StopLoad();
    beforeClose.notify(browser);
}

bool BrowserLifeSpanHandler::DoClose(CefRefPtr<CefBrowser> browser) {
    doClose.notify(browser);
    return false;
}

void BrowserLifeSpanHandler::closeAllBrowsers() {
    // Closed outside the lock: a close may be delivered inside CloseBrowser and reach OnBeforeClose.
    std::vector<CefRefPtr<CefBrowser>> browsers = registeredBrowsers();
    for (const CefRefPtr<CefBrowser>& browser : browsers) {
        VEL_LOG(DEBUG, "Force-closing browser id:[{}] during shutdown", browser->GetIdentifier());
        if (CefRefPtr<CefBrowserHost> host = browser->GetHost()) host->CloseBrowser(true);
    }
}

int BrowserLifeSpanHandler::liveBrowserCount() { return sLiveCount.load(); }

std::vector<CefRefPtr<CefBrowser>> BrowserLifeSpanHandler::registeredBrowsers() {
    std::lock_guard lock(sMutex);
    return sBrowsers;
}

}  // namespace vel::services::cefUtils
