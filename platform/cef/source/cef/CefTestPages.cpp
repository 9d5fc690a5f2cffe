#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>
#include <cef/CefRequestHandler.h>
#include <cef/CefTestPages.h>

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace {

struct Pages {
    std::mutex mutex;
    std::map<std::string, cefstandin::TestPage> byPrefix;
    std::vector<cefstandin::OpenedPopup> popups;
};

Pages& pages() {
    static Pages* const p = new Pages;  // tasks may still run at exit
    return *p;
}

std::optional<cefstandin::TestPage> pageFor(const std::string& url) {
    Pages& p = pages();
    std::lock_guard lock(p.mutex);
    const cefstandin::TestPage* found = nullptr;
    size_t longest = 0;
    for (const auto& [prefix, page] : p.byPrefix) {
        if (url.rfind(prefix, 0) == 0 && (found == nullptr || prefix.size() > longest)) {
            found = &page;
            longest = prefix.size();
        }
    }
    if (found == nullptr) return std::nullopt;
    return *found;
}

// Null once the browser closed: it reports nothing more.
CefRefPtr<CefClient> clientOf(const CefRefPtr<CefBrowser>& browser) {
    if (cefstandin::isClosed(browser)) return nullptr;
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    return host ? host->GetClient() : nullptr;
}

void paintView(const CefRefPtr<CefBrowser>& browser, CefRefPtr<CefRenderHandler> render, uint32_t colour) {
    CefRect view;
    render->GetViewRect(browser, view);
    CefScreenInfo screen;
    const float scale = render->GetScreenInfo(browser, screen) ? screen.device_scale_factor : 1.0f;
    const int width = static_cast<int>(std::lround(view.width * scale));
    const int height = static_cast<int>(std::lround(view.height * scale));
    if (width <= 0 || height <= 0) return;
    const std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height), colour);
    render->OnPaint(browser, PET_VIEW, {CefRect(0, 0, width, height)}, pixels.data(), width, height);
}

void openPopup(const CefRefPtr<CefBrowser>& opener, const std::string& url, const CefPopupFeatures& features) {
    cefstandin::OpenedPopup opened;
    opened.opener = opener->GetIdentifier();
    opened.url = url;
    opened.client = clientOf(opener);
    if (!opened.client) return;
    CefRefPtr<CefLifeSpanHandler> handler = opened.client ? opened.client->GetLifeSpanHandler() : nullptr;
    CefBrowserSettings settings;
    CefRefPtr<CefDictionaryValue> extraInfo;
    bool noJavascriptAccess = false;
    opened.cancelled = handler && handler->OnBeforePopup(opener, opener->GetMainFrame(), url, "", CEF_WOD_NEW_POPUP,
                                                         true, features, opened.windowInfo, opened.client, settings,
                                                         extraInfo, &noJavascriptAccess);
    if (!opened.cancelled) {
        CefRefPtr<CefBrowserHost> host = opener->GetHost();
        opened.browser = cefstandin::createBrowser(opened.client, host ? host->GetRequestContext() : nullptr);
        CefRefPtr<CefBrowser> popup = opened.browser;
        CefRefPtr<CefClient> client = opened.client;
        // The browser performs the popup's first navigation itself.
        cefstandin::postUiTask([popup, client, url] {
            if (CefRefPtr<CefLifeSpanHandler> created = client ? client->GetLifeSpanHandler() : nullptr) {
                created->OnAfterCreated(popup);
            }
            cefstandin::setMainFrameUrl(popup, url);
            cefstandin::detail::runTestPage(popup, url);
        });
    }
    Pages& p = pages();
    std::lock_guard lock(p.mutex);
    p.popups.push_back(std::move(opened));
}

// The load's second half, one loop work after its start.
void finishLoad(const CefRefPtr<CefBrowser>& browser, const std::string& url, const cefstandin::TestPage& page) {
    CefRefPtr<CefClient> client = clientOf(browser);
    if (!client) return;
    CefRefPtr<CefFrame> frame = browser->GetMainFrame();
    if (CefRefPtr<CefDisplayHandler> display = client->GetDisplayHandler())
        display->OnAddressChange(browser, frame, url);
    CefRefPtr<CefLoadHandler> load = client->GetLoadHandler();
    if (load) {
        if (page.errorCode != 0) {
            load->OnLoadError(browser, frame, static_cast<cef_errorcode_t>(page.errorCode), page.errorText, url);
        } else {
            load->OnLoadEnd(browser, frame, page.httpStatus);
        }
    }
    cefstandin::setLoading(browser, false);
    if (load) load->OnLoadingStateChange(browser, false, false, false);
    if (!page.title.empty()) {
        if (CefRefPtr<CefDisplayHandler> display = client->GetDisplayHandler())
            display->OnTitleChange(browser, page.title);
    }
    if (CefRefPtr<CefRenderHandler> render = client->GetRenderHandler()) paintView(browser, render, page.colour);
    if (page.popups.empty() || page.errorCode != 0) return;
    cefstandin::postUiTask([browser, page] {
        for (const std::string& popup : page.popups) openPopup(browser, popup, page.popupFeatures);
    });
}

}  // namespace

namespace cefstandin {

void setTestPage(const std::string& prefix, TestPage page) {
    Pages& p = pages();
    std::lock_guard lock(p.mutex);
    p.byPrefix[prefix] = std::move(page);
}

void clearTestPages() {
    Pages& p = pages();
    std::vector<OpenedPopup> dropped;
    std::lock_guard lock(p.mutex);
    p.byPrefix.clear();
    dropped.swap(p.popups);
}

std::vector<OpenedPopup> openedPopups() {
    Pages& p = pages();
    std::lock_guard lock(p.mutex);
    return p.popups;
}

void detail::runTestPage(CefRefPtr<CefBrowser> browser, const std::string& url) {
    if (!browser) return;
    std::optional<TestPage> page = pageFor(url);
    if (!page) return;
    postUiTask([browser, url, page = std::move(*page)] {
        CefRefPtr<CefClient> client = clientOf(browser);
        if (!client) return;
        CefRefPtr<CefFrame> frame = browser->GetMainFrame();
        if (CefRefPtr<CefRequestHandler> request = client->GetRequestHandler()) {
            if (request->OnBeforeBrowse(browser, frame, createRequest(url), false, false)) return;
        }
        setLoading(browser, true);
        if (CefRefPtr<CefLoadHandler> load = client->GetLoadHandler()) {
            load->OnLoadingStateChange(browser, true, false, false);
            load->OnLoadStart(browser, frame, TT_EXPLICIT);
        }
        postUiTask([browser, url, page] { finishLoad(browser, url, page); });
    });
}

void detail::openFirstAddress(CefRefPtr<CefBrowser> browser, const std::string& url) {
    if (!browser || url.empty() || !pageFor(url)) return;
    setMainFrameUrl(browser, url);
    runTestPage(browser, url);
}

}  // namespace cefstandin
