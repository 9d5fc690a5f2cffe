#include <cef/CefNavigation.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefTestPages.h>

#include <map>
#include <mutex>
#include <utility>

namespace {

struct Journal {
    std::mutex mutex;
    std::vector<cefstandin::HostCall> calls;
    std::map<int, std::string> mainFrameUrls;
};

Journal& journal() {
    static Journal* const j = new Journal;  // threads may still call at exit
    return *j;
}

int identifierOf(CefBrowserHost* host) {
    CefRefPtr<CefBrowser> browser = host->GetBrowser();
    return browser ? browser->GetIdentifier() : 0;
}

cefstandin::HostCall callOf(const char* name, int browser) {
    cefstandin::HostCall call;
    call.call = name;
    call.browser = browser;
    return call;
}

void record(cefstandin::HostCall call) {
    call.thread = std::this_thread::get_id();
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    j.calls.push_back(std::move(call));
}

class StandInFrame : public CefFrame {
public:
    StandInFrame(bool isMain, std::string url, CefRefPtr<CefBrowser> browser = nullptr)
        : mIsMain(isMain), mUrl(std::move(url)), mBrowser(std::move(browser)) {}
    bool IsMain() override { return mIsMain; }
    CefString GetURL() override { return mUrl; }
    CefRefPtr<CefBrowser> GetBrowser() override { return mBrowser; }

private:
    const bool mIsMain;
    const std::string mUrl;
    const CefRefPtr<CefBrowser> mBrowser;
    IMPLEMENT_REFCOUNTING(StandInFrame);
};

template <class Handler>
bool post(const CefRefPtr<Handler>& handler, std::function<void()> body) {
    if (!handler) return false;
    cefstandin::postUiTask(std::move(body));
    return true;
}

}  // namespace

CefRefPtr<CefDisplayHandler> CefClient::GetDisplayHandler() { return nullptr; }
CefRefPtr<CefFocusHandler> CefClient::GetFocusHandler() { return nullptr; }
CefRefPtr<CefLoadHandler> CefClient::GetLoadHandler() { return nullptr; }

bool CefFrame::IsMain() { return true; }
CefString CefFrame::GetURL() { return {}; }

CefRefPtr<CefFrame> CefBrowser::GetMainFrame() {
    if (cefstandin::detail::hasNoMainFrame(GetIdentifier())) return nullptr;
    std::string url;
    {
        Journal& j = journal();
        std::lock_guard lock(j.mutex);
        const auto it = j.mainFrameUrls.find(GetIdentifier());
        if (it != j.mainFrameUrls.end()) url = it->second;
    }
    return new StandInFrame(true, url, this);
}

// One frame: the focused one is the main one.
CefRefPtr<CefFrame> CefBrowser::GetFocusedFrame() { return GetMainFrame(); }

void CefBrowser::GoBack() { record(callOf("GoBack", GetIdentifier())); }
void CefBrowser::GoForward() { record(callOf("GoForward", GetIdentifier())); }
void CefBrowser::Reload() { record(callOf("Reload", GetIdentifier())); }
void CefBrowser::ReloadIgnoreCache() { record(callOf("ReloadIgnoreCache", GetIdentifier())); }
bool CefBrowser::IsSame(CefRefPtr<CefBrowser> that) { return that && that->GetIdentifier() == GetIdentifier(); }

void CefFrame::LoadURL(const CefString& url) {
    CefRefPtr<CefBrowser> browser = GetBrowser();
    cefstandin::HostCall call = callOf("LoadURL", browser ? browser->GetIdentifier() : 0);
    call.text = url.ToString();
    record(std::move(call));
    if (browser) cefstandin::setMainFrameUrl(browser, url.ToString());
    cefstandin::detail::runTestPage(browser, url.ToString());
}

namespace {
void recordFrameCall(CefFrame& frame, const char* name) {
    CefRefPtr<CefBrowser> browser = frame.GetBrowser();
    record(callOf(name, browser ? browser->GetIdentifier() : 0));
}
}  // namespace

void CefFrame::Copy() { recordFrameCall(*this, "Copy"); }
void CefFrame::Cut() { recordFrameCall(*this, "Cut"); }
void CefFrame::Paste() { recordFrameCall(*this, "Paste"); }
void CefFrame::SelectAll() { recordFrameCall(*this, "SelectAll"); }
void CefFrame::Undo() { recordFrameCall(*this, "Undo"); }
void CefFrame::Redo() { recordFrameCall(*this, "Redo"); }

void CefBrowserHost::WasHidden(bool hidden) {
    cefstandin::HostCall call = callOf("WasHidden", identifierOf(this));
    call.flag = hidden;
    record(std::move(call));
}

void CefBrowserHost::WasResized() { record(callOf("WasResized", identifierOf(this))); }

void CefBrowserHost::SetZoomLevel(double level) {
    cefstandin::HostCall call = callOf("SetZoomLevel", identifierOf(this));
    call.zoomLevel = level;
    record(std::move(call));
    cefstandin::setZoomLevel(GetBrowser(), level);
}

void CefBrowserHost::SetAccessibilityState(cef_state_t state) {
    cefstandin::HostCall call = callOf("SetAccessibilityState", identifierOf(this));
    call.state = state;
    record(std::move(call));
}

void CefBrowserHost::SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                                         int clickCount) {
    cefstandin::HostCall call = callOf("SendMouseClickEvent", identifierOf(this));
    call.event = event;
    call.button = type;
    call.flag = mouseUp;
    call.clickCount = clickCount;
    record(std::move(call));
}

void CefBrowserHost::SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) {
    cefstandin::HostCall call = callOf("SendMouseMoveEvent", identifierOf(this));
    call.event = event;
    call.flag = mouseLeave;
    record(std::move(call));
}

void CefBrowserHost::SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) {
    cefstandin::HostCall call = callOf("SendMouseWheelEvent", identifierOf(this));
    call.event = event;
    call.deltaX = deltaX;
    call.deltaY = deltaY;
    record(std::move(call));
}

void CefBrowserHost::SetFocus(bool focus) {
    cefstandin::HostCall call = callOf("SetFocus", identifierOf(this));
    call.flag = focus;
    record(std::move(call));
}

void CefBrowserHost::NotifyScreenInfoChanged() { record(callOf("NotifyScreenInfoChanged", identifierOf(this))); }

void CefDisplayHandler::OnAddressChange(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&) {}
void CefDisplayHandler::OnTitleChange(CefRefPtr<CefBrowser>, const CefString&) {}
void CefDisplayHandler::OnFullscreenModeChange(CefRefPtr<CefBrowser>, bool) {}
bool CefDisplayHandler::OnConsoleMessage(CefRefPtr<CefBrowser>, cef_log_severity_t, const CefString&, const CefString&,
                                         int) {
    return false;
}
bool CefDisplayHandler::OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle, cef_cursor_type_t,
                                       const CefCursorInfo&) {
    return false;
}

void CefFocusHandler::OnTakeFocus(CefRefPtr<CefBrowser>, bool) {}
bool CefFocusHandler::OnSetFocus(CefRefPtr<CefBrowser>, cef_focus_source_t) { return false; }
void CefFocusHandler::OnGotFocus(CefRefPtr<CefBrowser>) {}

void CefLoadHandler::OnLoadingStateChange(CefRefPtr<CefBrowser>, bool, bool, bool) {}
void CefLoadHandler::OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int) {}
void CefLoadHandler::OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int) {}
void CefLoadHandler::OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_errorcode_t, const CefString&,
                                 const CefString&) {}

CefRefPtr<CefAccessibilityHandler> CefRenderHandler::GetAccessibilityHandler() { return nullptr; }
bool CefRenderHandler::GetRootScreenRect(CefRefPtr<CefBrowser>, CefRect&) { return false; }
bool CefRenderHandler::GetScreenPoint(CefRefPtr<CefBrowser>, int, int, int&, int&) { return false; }
bool CefRenderHandler::GetScreenInfo(CefRefPtr<CefBrowser>, CefScreenInfo&) { return false; }
void CefRenderHandler::OnPopupShow(CefRefPtr<CefBrowser>, bool) {}
void CefRenderHandler::OnPopupSize(CefRefPtr<CefBrowser>, const CefRect&) {}

namespace cefstandin {

CefRefPtr<CefFrame> createFrame(bool isMain, const std::string& url) { return new StandInFrame(isMain, url); }

void setMainFrameUrl(CefRefPtr<CefBrowser> browser, const std::string& url) {
    if (!browser) return;
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    j.mainFrameUrls[browser->GetIdentifier()] = url;
}

std::vector<HostCall> hostCalls() {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    return j.calls;
}

void clearHostCalls() {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    j.calls.clear();
}

bool deliverAddressChange(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser,
                          CefRefPtr<CefFrame> frame, const std::string& url) {
    return post(handler, [=] { handler->OnAddressChange(browser, frame, url); });
}

bool deliverTitleChange(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser, const std::string& title) {
    return post(handler, [=] { handler->OnTitleChange(browser, title); });
}

bool deliverFullscreenModeChange(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser, bool fullscreen) {
    return post(handler, [=] { handler->OnFullscreenModeChange(browser, fullscreen); });
}

bool deliverConsoleMessage(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser, int level,
                           const std::string& message, const std::string& source, int line,
                           std::function<void(bool)> done) {
    return post(handler, [=] {
        const bool result =
                handler->OnConsoleMessage(browser, static_cast<cef_log_severity_t>(level), message, source, line);
        if (done) done(result);
    });
}

bool deliverCursorChange(CefRefPtr<CefDisplayHandler> handler, CefRefPtr<CefBrowser> browser, cef_cursor_type_t type,
                         std::function<void(bool)> done) {
    return post(handler, [=] {
        const bool result = handler->OnCursorChange(browser, nullptr, type, CefCursorInfo{});
        if (done) done(result);
    });
}

bool deliverTakeFocus(CefRefPtr<CefFocusHandler> handler, CefRefPtr<CefBrowser> browser, bool next) {
    return post(handler, [=] { handler->OnTakeFocus(browser, next); });
}

bool deliverLoadingStateChange(CefRefPtr<CefLoadHandler> handler, CefRefPtr<CefBrowser> browser, bool isLoading) {
    return post(handler, [=] { handler->OnLoadingStateChange(browser, isLoading, false, false); });
}

bool deliverLoadEnd(CefRefPtr<CefLoadHandler> handler, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                    int httpStatusCode) {
    return post(handler, [=] { handler->OnLoadEnd(browser, frame, httpStatusCode); });
}

bool deliverLoadError(CefRefPtr<CefLoadHandler> handler, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                      int errorCode, const std::string& errorText, const std::string& failedUrl) {
    return post(handler, [=] {
        handler->OnLoadError(browser, frame, static_cast<cef_errorcode_t>(errorCode), errorText, failedUrl);
    });
}

bool deliverPopupShow(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser, bool show) {
    return post(handler, [=] { handler->OnPopupShow(browser, show); });
}

bool deliverPopupSize(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser, const CefRect& rect) {
    return post(handler, [=] { handler->OnPopupSize(browser, rect); });
}

bool deliverPaint(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser, int type,
                  std::vector<CefRect> dirtyRects, std::vector<uint8_t> pixels, int width, int height) {
    return post(handler, [=] {
        handler->OnPaint(browser, static_cast<cef_paint_element_type_t>(type), dirtyRects, pixels.data(), width,
                         height);
    });
}

bool askViewRect(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser,
                 std::function<void(CefRect)> done) {
    return post(handler, [=] {
        CefRect rect;
        handler->GetViewRect(browser, rect);
        if (done) done(rect);
    });
}

bool askScreenInfo(CefRefPtr<CefRenderHandler> handler, CefRefPtr<CefBrowser> browser, CefScreenInfo given,
                   std::function<void(bool, CefScreenInfo)> done) {
    return post(handler, [=] {
        CefScreenInfo info = given;
        const bool filled = handler->GetScreenInfo(browser, info);
        if (done) done(filled, info);
    });
}

}  // namespace cefstandin
