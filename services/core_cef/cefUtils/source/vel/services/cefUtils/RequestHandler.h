#pragma once

// What the embedded browser may load, and what it stored: the request handler of a browser
// (navigations, certificate errors, renderer ends), the resource-request handler of its requests
// (headers before a request leaves, the remember-me cookie of a redirect) and the cookie-access
// filter that reports every cookie a page stores. Navigations, certificates and renderer ends
// arrive on the browser's UI thread; requests and cookies on its IO thread.

#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>

#include <cef/CefCookie.h>
#include <cef/CefRequestHandler.h>

#include <memory>
#include <string>
#include <variant>

namespace vel::services::cefUtils {

class CookieAccessFilter : public CefCookieAccessFilter {
public:
    // Always true; the cookie is reported on the UI thread (notifyCookieAdded) while this lives.
    bool CanSaveCookie(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                       CefRefPtr<CefResponse> response, const CefCookie& cookie) override;

private:
    vel::foundation::Lifetime mLifetime;
    IMPLEMENT_REFCOUNTING(CookieAccessFilter);
};

class ResourceRequestHandler : public CefResourceRequestHandler {
public:
    ResourceRequestHandler();

    CefRefPtr<CefCookieAccessFilter> GetCookieAccessFilter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                           CefRefPtr<CefRequest> request) override;
    // The image-resolution header for the API domain, the User-Agent tag for the GraphQL hosts.
    // Always RV_CONTINUE.
    cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                            CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) override;
    // A 302's "set-cookie" headers go to the remember-me check; newUrl is never changed.
    void OnResourceRedirect(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                            CefRefPtr<CefResponse> response, CefString& newUrl) override;

private:
    const CefRefPtr<CookieAccessFilter> mCookieAccessFilter;
    IMPLEMENT_REFCOUNTING(ResourceRequestHandler);
};

class RequestHandler : public CefRequestHandler {
public:
    RequestHandler();

    // True cancels: "chrome://" pages, back or forward to a page that is not an external web
    // page, and schemes the system handles (handed to it on "global-io").
    bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                        bool userGesture, bool isRedirect) override;
    CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(CefRefPtr<CefBrowser> browser,
                                                                   CefRefPtr<CefFrame> frame,
                                                                   CefRefPtr<CefRequest> request, bool isNavigation,
                                                                   bool isDownload, const CefString& requestInitiator,
                                                                   bool& disableDefaultHandling) override;
    // Reports "cef.certificate.error" and cancels the request.
    bool OnCertificateError(CefRefPtr<CefBrowser> browser, cef_errorcode_t certError, const CefString& requestUrl,
                            CefRefPtr<CefSSLInfo> sslInfo, CefRefPtr<CefCallback> callback) override;
    void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, cef_termination_status_t status, int errorCode,
                                   const CefString& errorString) override;

    // Every navigation let through: the URL and whether it is the main frame's. On the UI thread.
    vel::foundation::Event<const std::string&, bool> beforeBrowse;

private:
    const CefRefPtr<ResourceRequestHandler> mResourceRequestHandler;
    IMPLEMENT_REFCOUNTING(RequestHandler);
};

// Fires the cookie manager's cookieAdded while the filter's lifetime lasts. UI thread.
void notifyCookieAdded(const std::weak_ptr<std::monostate>& lifetime, const CefCookie& cookie);
// "2030-01-02T03:04:05Z" (UTC); "" when the time cannot be converted.
std::string toString(cef_basetime_t time);
// https, and not the login or sign-in site.
bool isExternalWebUrl(const std::string& url);

// The API domain whose image requests ask for "x-korvo-max-img-res: 1080"; a host ending with
// it (case ignored) gets the header. Deployment data: empty, the default, adds no header.
void setImageResolutionHostSuffix(std::string suffix);

namespace detail {
// The configuration tables are built once; tests build them again.
void resetRequestTablesForTests();
}  // namespace detail

}  // namespace vel::services::cefUtils
