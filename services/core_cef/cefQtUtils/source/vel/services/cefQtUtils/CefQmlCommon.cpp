/*
 * Gives access to the browser the client currently holds and keeps the state that must exist
 * without one: the cached URL, a pending URL and the language. The browser is fetched anew in each
 * call, so a missing one leads to a null, a default or no action. A URL set too early waits in
 * mPendingUrl until takePendingUrl() hands it out. The web channel reaches the page through a
 * transport that setupWebChannel() joins to the client's messages.
 */
#include <vel/services/cefQtUtils/CefQmlCommon.h>

#include <vel/services/cefQtUtils/InputForwarding.h>
#include <vel/services/cefUtils/NavigationHistory.h>
#include <vel/services/logging/Log.h>

#include <chrono>
#include <utility>

namespace vel::services::cefQtUtils {

namespace {

template <class F>
uint32_t listen(vel::foundation::Event<const std::string&>& event, F&& body) {
    return event.addListener(
            {std::forward<F>(body), vel::foundation::Event<const std::string&>::nextId(), VEL_SOURCE_LOCATION});
}

}  // namespace

CefQmlCommon::CefQmlCommon(std::unique_ptr<ICefApiWrapper> cefApi, CefRefPtr<cefUtils::CefQuarnClient> client)
    : mCefApi(std::move(cefApi)), mClient(std::move(client)) {}

CefRefPtr<CefBrowser> CefQmlCommon::getBrowser() const { return mClient ? mClient->getBrowser() : nullptr; }

void CefQmlCommon::closeBrowser() {
    VEL_LOG(INFO, "Close browser");
    CefRefPtr<CefBrowser> browser = getBrowser();
    if (!browser) return;
    VEL_LOG(DEBUG, "Closing browser, id:[{}]", browser->GetIdentifier());
    // Taken out of the client before the loop is pumped, so code running meanwhile does not pick
    // up a closing browser. The local reference keeps the object alive until the close is done.
    mClient->removeBrowserInstance(browser);
    ICefApiWrapper* api = mCefApi.get();
    mClient->closeBrowserSync(browser, [api](std::chrono::milliseconds ms) { api->pumpMessageLoopFor(ms.count()); });
}

CefRefPtr<CefBrowserHost> CefQmlCommon::getBrowserHost() const {
    CefRefPtr<CefBrowser> browser = getBrowser();
    return browser ? browser->GetHost() : nullptr;
}

vel::Result<std::string, std::string> CefQmlCommon::getUrl() const {
    CefRefPtr<CefBrowser> browser = getBrowser();
    if (!browser) return vel::makeError(std::string("Browser does not exist"));
    CefRefPtr<CefFrame> frame = browser->GetMainFrame();
    // An existing browser without a main frame counts as success with an empty string, so callers
    // have to expect both an error and an empty URL.
    return vel::makeOk(frame ? frame->GetURL().ToString() : std::string());
}

void CefQmlCommon::setCurrentUrl(const std::string& url) {
    mUrl = url;
    // A URL that is now current replaces one still waiting, which would otherwise be loaded over
    // it later.
    mPendingUrl.clear();
}

void CefQmlCommon::setPendingUrl(const std::string& url) {
    // An empty URL leaves the waiting one in place, while a later non-empty one replaces it: "a",
    // then "", then "b" leaves "b".
    if (url.empty()) return;
    if (mIsInBrowserOwnedPopup) {
        VEL_LOG(INFO, "Dropping pending URL for browser-owned popup; CEF owns popup initial navigation");
        return;
    }
    VEL_LOG(DEBUG, "Browser instance is not published yet, deferring URL [{}]", url);
    mPendingUrl = url;
}

void CefQmlCommon::deferUrl(const std::string& url) {
    if (allowsPendingUrl()) {
        setPendingUrl(url);
        return;
    }
    VEL_LOG(INFO,
            "Dropping URL set before browser publication for browser-owned popup; CEF owns popup initial navigation");
}

// Hands the URL out once; a second call returns an empty string.
std::string CefQmlCommon::takePendingUrl() { return std::exchange(mPendingUrl, std::string()); }

void CefQmlCommon::goBack() {
    if (CefRefPtr<CefBrowser> browser = getBrowser()) cefUtils::NavigationHistory(browser).goBack();
}

void CefQmlCommon::goForward() {
    if (CefRefPtr<CefBrowser> browser = getBrowser()) cefUtils::NavigationHistory(browser).goForward();
}

bool CefQmlCommon::canGoBack() const {
    CefRefPtr<CefBrowser> browser = getBrowser();
    return browser && cefUtils::NavigationHistory(browser).canGoBack();
}

bool CefQmlCommon::canGoForward() const {
    CefRefPtr<CefBrowser> browser = getBrowser();
    return browser && cefUtils::NavigationHistory(browser).canGoForward();
}

void CefQmlCommon::setLanguage(const std::string& language) {
    // Kept even when there is no host to apply it to.
    mLanguage = language;
    CefRefPtr<CefBrowserHost> host = getBrowserHost();
    if (host && mCefApi) mCefApi->setContextPreference(*host, "intl.accept_languages", language);
}

double CefQmlCommon::zoomFactor() const {
    CefRefPtr<CefBrowserHost> host = getBrowserHost();
    return host ? zoomLevelToFactor(host->GetZoomLevel()) : 1.0;
}

void CefQmlCommon::setWebChannel(QWebChannel* channel) {
    // The old channel is cut off and its unanswered calls are cleared before the new one connects,
    // so the new channel does not inherit them. Null only detaches.
    if (mWebChannel && mTransport) mWebChannel->disconnectFrom(mTransport.get());
    if (mTransport) mTransport->clearPendingCalls();
    mWebChannel = channel;
    if (mWebChannel && mTransport) mWebChannel->connectTo(mTransport.get());
}

// Needs a client, which is dereferenced at once. The first reaction captures this, so the registry
// must end its subscriptions before this object is destroyed.
void CefQmlCommon::setupWebChannel(vel::foundation::AutoRemoveEventHandler& registry) {
    registry.add(mClient->webChannelMessageReceived,
                 listen(mClient->webChannelMessageReceived, [this](const std::string& message) {
                     if (mTransport && mWebChannel) mTransport->emitMessageReceived(message);
                 }));
    mTransport = std::make_unique<WebChannelTransport>();
    // The client is the host's and outlives the transport.
    cefUtils::CefQuarnClient* client = mClient.get();
    registry.add(mTransport->outgoingMessage, listen(mTransport->outgoingMessage, [client](const std::string& message) {
                     client->sendWebChannelMessage(message);
                 }));
}

}  // namespace vel::services::cefQtUtils
