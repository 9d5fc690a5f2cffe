#pragma once

// What the windowed browser and the off-screen item share: the runtime seam, the host's client,
// its URLs and language, and the bridge between a QWebChannel and the page. The browser is looked
// up through the client every time; the host keeps no reference of its own. Qt main thread (the
// browser's UI thread).

#include <vel/foundation/event/Event.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/cefQtUtils/CefApiWrapper.h>
#include <vel/services/cefQtUtils/WebChannelTransport.h>
#include <vel/services/cefUtils/CefQuarnClient.h>

#include <cef/CefBrowser.h>

#include <QPointer>
#include <QWebChannel>

#include <memory>
#include <string>

namespace vel::services::cefQtUtils {

class CefQmlCommon {
public:
    // The URL a windowed browser starts with; two colons, so no page of that name loads.
    static constexpr const char* kBlankUrl = "about::blank";

    CefQmlCommon(std::unique_ptr<ICefApiWrapper> cefApi, CefRefPtr<cefUtils::CefQuarnClient> client);
    CefQmlCommon(const CefQmlCommon&) = delete;
    CefQmlCommon& operator=(const CefQmlCommon&) = delete;

    // Null without a published browser.
    CefRefPtr<CefBrowser> getBrowser() const;
    CefRefPtr<CefBrowserHost> getBrowserHost() const;
    // The main frame's URL; "Browser does not exist" without a browser.
    vel::Result<std::string, std::string> getUrl() const;

    // The URL shown; any pending one is dropped.
    void setCurrentUrl(const std::string& url);
    // Keeps the URL until the browser exists; an empty one is ignored, and a browser-owned popup
    // keeps none (the browser performs its first navigation).
    void setPendingUrl(const std::string& url);
    bool allowsPendingUrl() const { return !mIsInBrowserOwnedPopup; }
    // A host's URL asked for before its browser is published: kept when allowed, otherwise
    // dropped with an INFO line.
    void deferUrl(const std::string& url);
    // The pending URL, which is then empty.
    std::string takePendingUrl();

    // Makes the client forget the browser, then closes it, pumping the message loop while it
    // waits. Nothing without a browser.
    void closeBrowser();

    // Over a fresh snapshot of the browser's history each time; nothing (false) without a browser.
    void goBack();
    void goForward();
    bool canGoBack() const;
    bool canGoForward() const;

    // Stored; with a browser and host, also the request context's "intl.accept_languages".
    void setLanguage(const std::string& language);
    // 1.2 to the power of the zoom level, to two decimals; 1.0 without a browser or host.
    double zoomFactor() const;

    // Detaches the attached channel, if it still lives, and attaches this one (null: none).
    void setWebChannel(QWebChannel* channel);
    // Once, from the host's constructor: page messages reach the attached channel through a new
    // transport, and the channel's messages reach the page. Both subscriptions live in registry.
    void setupWebChannel(vel::foundation::AutoRemoveEventHandler& registry);

    // Released in the reverse order: the transport first, the seam last.
    std::unique_ptr<ICefApiWrapper> mCefApi;
    CefRefPtr<cefUtils::CefQuarnClient> mClient;
    std::string mUrl = kBlankUrl;
    std::string mPendingUrl;
    std::string mLanguage;
    QPointer<QWebChannel> mWebChannel;
    std::unique_ptr<WebChannelTransport> mTransport;
    bool mIsInBrowserOwnedPopup = false;
};

}  // namespace vel::services::cefQtUtils
