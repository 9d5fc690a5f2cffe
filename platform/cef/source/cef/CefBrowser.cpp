/*
 * Simulates a browser whose validity, loading state and close behaviour tests steer from outside.
 * createBrowser makes one object that serves as both browser and host, and the control functions
 * reach it by casting the public pointer back. A close goes from TryCloseBrowser, which may
 * refuse, through CloseBrowser to deliverClose, normally as a UI task run at the next loop work.
 * The close mode, identifier counter and open count are shared by the whole process; the other
 * state is kept per browser.
 */
#include <cef/CefBrowser.h>
#include <cef/CefRequestContext.h>
#include <cef/CefValues.h>
#include <cef/CefWindowHandle.h>

#include <atomic>
#include <mutex>
#include <utility>

CefRefPtr<CefLifeSpanHandler> CefClient::GetLifeSpanHandler() { return nullptr; }

bool CefLifeSpanHandler::OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&, const CefString&,
                                       cef_window_open_disposition_t, bool, const CefPopupFeatures&, CefWindowInfo&,
                                       CefRefPtr<CefClient>&, CefBrowserSettings&, CefRefPtr<CefDictionaryValue>&,
                                       bool*) {
    return false;
}

void CefLifeSpanHandler::OnBeforeDevToolsPopup(CefRefPtr<CefBrowser>, CefWindowInfo&, CefRefPtr<CefClient>&,
                                               CefBrowserSettings&, CefRefPtr<CefDictionaryValue>&, bool*) {}

bool CefBrowser::IsValid() { return true; }
bool CefBrowserHost::TryCloseBrowser() {
    CloseBrowser(false);
    return true;
}
double CefBrowserHost::GetZoomLevel() { return 0.0; }
cef_window_handle_t CefBrowserHost::GetWindowHandle() { return 0; }

void CefLifeSpanHandler::OnAfterCreated(CefRefPtr<CefBrowser>) {}

bool CefLifeSpanHandler::DoClose(CefRefPtr<CefBrowser>) { return false; }

void CefLifeSpanHandler::OnBeforeClose(CefRefPtr<CefBrowser>) {}

namespace {

std::atomic<int> sNextIdentifier{1};
std::atomic<bool> sCloseInsideCall{false};
// Raised in the constructor and lowered once per browser, by deliverClose or else by the
// destructor; mClosed decides which.
std::atomic<int> sOpenBrowsers{0};

// The browser is its own host: one count, no reference cycle between the two.
class StandInBrowser : public CefBrowser, public CefBrowserHost {
public:
    StandInBrowser(CefRefPtr<CefClient> client, CefRefPtr<CefRequestContext> context)
        : mIdentifier(sNextIdentifier.fetch_add(1)), mClient(std::move(client)), mContext(std::move(context)) {
        sOpenBrowsers.fetch_add(1);
    }
    ~StandInBrowser() override {
        // A browser already closed was taken off the count then: one created and closed goes 1, 0
        // and must not reach -1 here.
        if (!mClosed.load()) sOpenBrowsers.fetch_sub(1);
        cefstandin::detail::destroyNativeView(mWindowHandle.exchange(0));
    }

    bool IsValid() override { return mValid.load(); }
    int GetIdentifier() override { return mIdentifier; }
    bool IsLoading() override { return mLoading.load(); }
    void StopLoad() override {
        ++mStopLoads;
        mLoading = false;
    }
    CefRefPtr<CefBrowserHost> GetHost() override {
        if (mNoHost.load()) return nullptr;
        return this;
    }
    CefRefPtr<CefBrowser> GetBrowser() override { return this; }
    CefRefPtr<CefRequestContext> GetRequestContext() override { return mContext; }
    CefRefPtr<CefClient> GetClient() override { return mClient; }

    void CloseBrowser(bool) override {
        ++mCloseCalls;
        // Each call is counted but only the first goes on, so three calls give closeCalls 3 and a
        // single close.
        if (mClosing.exchange(true)) return;
        // In this mode the handler is called back on the caller's thread before CloseBrowser
        // returns, so the caller must cope with re-entry.
        if (sCloseInsideCall.load()) {
            deliverClose();
            return;
        }
        // The task's own reference keeps the browser alive until deliverClose has run, even if the
        // last outside reference goes first.
        CefRefPtr<StandInBrowser> self(this);
        cefstandin::postUiTask([self] { self->deliverClose(); });
    }

    bool TryCloseBrowser() override {
        ++mTryCloseCalls;
        int refusals = mRefusals.load();
        if (refusals == cefstandin::kRefuseForever) return false;
        // Takes one refusal per call; a failed exchange reloads refusals, so concurrent calls do
        // not spend the same one. With 2 set, two calls return false and the third closes.
        while (refusals > 0) {
            if (mRefusals.compare_exchange_weak(refusals, refusals - 1)) return false;
        }
        CloseBrowser(false);
        return true;
    }
    double GetZoomLevel() override { return mZoomLevel.load(); }
    cef_window_handle_t GetWindowHandle() override { return mWindowHandle.load(); }

    CefRefPtr<CefClient> client() const { return mClient; }
    void setWindowHandle(cef_window_handle_t handle) { mWindowHandle = handle; }
    void setValid(bool valid) { mValid = valid; }
    void setNoHost(bool none) { mNoHost = none; }
    void setRefusals(int refusals) { mRefusals = refusals; }
    int tryCloseCalls() const { return mTryCloseCalls.load(); }
    void setZoomLevel(double level) { mZoomLevel = level; }
    void setLoading(bool loading) { mLoading = loading; }
    int stopLoads() const { return mStopLoads.load(); }
    int closeCalls() const { return mCloseCalls.load(); }
    bool closed() const { return mClosed.load(); }

private:
    void deliverClose() {
        CefRefPtr<CefLifeSpanHandler> handler = mClient ? mClient->GetLifeSpanHandler() : nullptr;
        // Without a client or life span handler nothing is marked closed: the browser stays in the
        // open count and keeps its view until it is destroyed.
        if (!handler) return;
        // Marked before the callbacks, so isClosed and openBrowserCount already show the close
        // inside them, while GetWindowHandle still gives the view's handle. DoClose's answer is
        // not used; OnBeforeClose follows either way.
        if (!mClosed.exchange(true)) sOpenBrowsers.fetch_sub(1);
        handler->DoClose(this);
        handler->OnBeforeClose(this);
        // As the browser does: its view goes with it.
        cefstandin::detail::destroyNativeView(mWindowHandle.exchange(0));
    }

    const int mIdentifier;
    const CefRefPtr<CefClient> mClient;
    const CefRefPtr<CefRequestContext> mContext;
    std::atomic<bool> mLoading{false};
    std::atomic<bool> mClosing{false};
    std::atomic<bool> mClosed{false};
    std::atomic<int> mStopLoads{0};
    std::atomic<int> mCloseCalls{0};
    std::atomic<bool> mValid{true};
    std::atomic<bool> mNoHost{false};
    std::atomic<int> mRefusals{0};
    std::atomic<int> mTryCloseCalls{0};
    std::atomic<double> mZoomLevel{0.0};
    std::atomic<cef_window_handle_t> mWindowHandle{0};
    IMPLEMENT_REFCOUNTING(StandInBrowser);
};

// Null for a null pointer or another CefBrowser implementation; the setters then do nothing, and
// the queries give 0 or false.
StandInBrowser* standIn(const CefRefPtr<CefBrowser>& browser) { return dynamic_cast<StandInBrowser*>(browser.get()); }

}  // namespace

namespace cefstandin {

CefRefPtr<CefBrowser> createBrowser(CefRefPtr<CefClient> client, CefRefPtr<CefRequestContext> context) {
    return new StandInBrowser(std::move(client), std::move(context));
}

void setLoading(CefRefPtr<CefBrowser> browser, bool loading) {
    if (StandInBrowser* b = standIn(browser)) b->setLoading(loading);
}

int stopLoadCalls(CefRefPtr<CefBrowser> browser) {
    StandInBrowser* b = standIn(browser);
    return b ? b->stopLoads() : 0;
}

int closeBrowserCalls(CefRefPtr<CefBrowser> browser) {
    StandInBrowser* b = standIn(browser);
    return b ? b->closeCalls() : 0;
}

// Read at the moment of the close call: it stays set for later browsers until changed, and a close
// already queued remains queued.
void setCloseInsideCall(bool inside) { sCloseInsideCall = inside; }

int openBrowserCount() { return sOpenBrowsers.load(); }

bool isClosed(CefRefPtr<CefBrowser> browser) {
    StandInBrowser* b = standIn(browser);
    return b != nullptr && b->closed();
}

void setValid(CefRefPtr<CefBrowser> browser, bool valid) {
    if (StandInBrowser* b = standIn(browser)) b->setValid(valid);
}

void setNoHost(CefRefPtr<CefBrowser> browser, bool none) {
    if (StandInBrowser* b = standIn(browser)) b->setNoHost(none);
}

void setTryClosePolicy(CefRefPtr<CefBrowser> browser, int refusals) {
    if (StandInBrowser* b = standIn(browser)) b->setRefusals(refusals);
}

int tryCloseCalls(CefRefPtr<CefBrowser> browser) {
    StandInBrowser* b = standIn(browser);
    return b ? b->tryCloseCalls() : 0;
}

void setZoomLevel(CefRefPtr<CefBrowser> browser, double level) {
    if (StandInBrowser* b = standIn(browser)) b->setZoomLevel(level);
}

void detail::setWindowHandle(CefRefPtr<CefBrowser> browser, cef_window_handle_t handle) {
    if (StandInBrowser* b = standIn(browser)) b->setWindowHandle(handle);
}

PopupRequest requestPopup(CefRefPtr<CefBrowser> browser, const std::string& url, const CefPopupFeatures& features) {
    PopupRequest request;
    StandInBrowser* b = standIn(browser);
    if (!b) {
        request.cancelled = true;
        return request;
    }
    // The popup starts with its opener's client; OnBeforePopup gets it by reference and may
    // replace it, along with the window info, settings and extra info.
    request.client = b->client();
    // Held separately so that the handler survives its own call even if it replaces
    // request.client.
    CefRefPtr<CefLifeSpanHandler> handler = request.client ? request.client->GetLifeSpanHandler() : nullptr;
    if (!handler) return request;
    request.cancelled =
            handler->OnBeforePopup(browser, nullptr, url, "", CEF_WOD_NEW_POPUP, true, features, request.windowInfo,
                                   request.client, request.settings, request.extraInfo, &request.noJavascriptAccess);
    return request;
}

}  // namespace cefstandin
