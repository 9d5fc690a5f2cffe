#pragma once

// What the browser asks before it loads: the request handler of a browser (navigations,
// certificate errors, renderer ends), the resource-request handler of each request (headers
// before it leaves, redirects) and the cookie-access filter, with the URL parser and the SSL
// records. Tests deliver each callback on the thread the browser uses for it.

#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefCookie.h>
#include <cef/CefResource.h>

#include <functional>
#include <optional>
#include <string>

// The parts of a URL; empty where the URL has none.
struct CefURLParts {
    CefString spec;
    CefString scheme;
    CefString username;
    CefString password;
    CefString host;
    CefString port;
    CefString origin;
    CefString path;
    CefString query;
    CefString fragment;
};

// False for a text that is not "scheme:..." with a valid scheme, or a hierarchical URL
// ("scheme://") without a host. The host is lower-cased.
bool CefParseURL(const CefString& url, CefURLParts& parts);

enum cef_return_value_t { RV_CANCEL = 0, RV_CONTINUE = 1, RV_CONTINUE_ASYNC = 2 };

// Certificate status bits; the browser reports a set of them.
enum cef_cert_status_t : int {
    CERT_STATUS_NONE = 0,
    CERT_STATUS_COMMON_NAME_INVALID = 1 << 0,
    CERT_STATUS_DATE_INVALID = 1 << 1,
    CERT_STATUS_AUTHORITY_INVALID = 1 << 2,
};
enum cef_errorcode_cert_t {
    ERR_CERT_COMMON_NAME_INVALID = -200,
    ERR_CERT_DATE_INVALID = -201,
    ERR_CERT_AUTHORITY_INVALID = -202
};

class CefX509CertPrincipal : public virtual CefBaseRefCounted {
public:
    explicit CefX509CertPrincipal(std::string displayName) : mDisplayName(std::move(displayName)) {}
    CefString GetDisplayName() { return mDisplayName; }

private:
    const std::string mDisplayName;
    IMPLEMENT_REFCOUNTING(CefX509CertPrincipal);
};

class CefX509Certificate : public virtual CefBaseRefCounted {
public:
    CefX509Certificate(CefRefPtr<CefX509CertPrincipal> subject, CefRefPtr<CefX509CertPrincipal> issuer,
                       cef_basetime_t validStart, cef_basetime_t validExpiry)
        : mSubject(std::move(subject)), mIssuer(std::move(issuer)), mStart(validStart), mExpiry(validExpiry) {}
    // Null when the certificate names none.
    CefRefPtr<CefX509CertPrincipal> GetSubject() { return mSubject; }
    CefRefPtr<CefX509CertPrincipal> GetIssuer() { return mIssuer; }
    cef_basetime_t GetValidStart() { return mStart; }
    cef_basetime_t GetValidExpiry() { return mExpiry; }

private:
    const CefRefPtr<CefX509CertPrincipal> mSubject;
    const CefRefPtr<CefX509CertPrincipal> mIssuer;
    const cef_basetime_t mStart;
    const cef_basetime_t mExpiry;
    IMPLEMENT_REFCOUNTING(CefX509Certificate);
};

class CefSSLInfo : public virtual CefBaseRefCounted {
public:
    CefSSLInfo(int certStatus, CefRefPtr<CefX509Certificate> certificate)
        : mStatus(certStatus), mCertificate(std::move(certificate)) {}
    int GetCertStatus() { return mStatus; }
    CefRefPtr<CefX509Certificate> GetX509Certificate() { return mCertificate; }

private:
    const int mStatus;
    const CefRefPtr<CefX509Certificate> mCertificate;
    IMPLEMENT_REFCOUNTING(CefSSLInfo);
};

// Lets a held request go on or cancels it; the first call counts.
class CefCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue() = 0;
    virtual void Cancel() = 0;
};

// On the IO thread; the defaults let every cookie through.
class CefCookieAccessFilter : public virtual CefBaseRefCounted {
public:
    virtual bool CanSendCookie(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                               const CefCookie& cookie);
    virtual bool CanSaveCookie(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                               CefRefPtr<CefResponse> response, const CefCookie& cookie);
};

// On the IO thread. The defaults: no filter, continue, no handler, nothing changed.
class CefResourceRequestHandler : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefCookieAccessFilter> GetCookieAccessFilter(CefRefPtr<CefBrowser> browser,
                                                                   CefRefPtr<CefFrame> frame,
                                                                   CefRefPtr<CefRequest> request);
    // RV_CANCEL stops the request; the request's headers may be changed.
    virtual cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                    CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback);
    virtual CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                             CefRefPtr<CefRequest> request);
    // newUrl may be changed to redirect elsewhere.
    virtual void OnResourceRedirect(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response, CefString& newUrl);
    virtual bool OnResourceResponse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response);
};

// Navigations, certificate errors and renderer ends on the UI thread; GetResourceRequestHandler
// on the IO thread.
class CefRequestHandler : public virtual CefBaseRefCounted {
public:
    // True cancels the navigation.
    virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                                bool userGesture, bool isRedirect);
    virtual CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(
            CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request, bool isNavigation,
            bool isDownload, const CefString& requestInitiator, bool& disableDefaultHandling);
    // False cancels the request at once; true holds it until the callback is run.
    virtual bool OnCertificateError(CefRefPtr<CefBrowser> browser, cef_errorcode_t certError,
                                    const CefString& requestUrl, CefRefPtr<CefSSLInfo> sslInfo,
                                    CefRefPtr<CefCallback> callback);
    virtual void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, cef_termination_status_t status,
                                           int errorCode, const CefString& errorString);
};

namespace cefstandin {

// A request as the browser makes one for a navigation or a load.
CefRefPtr<CefRequest> createRequest(const std::string& url, cef_transition_type_t transition = TT_EXPLICIT);
// A response with the status and the headers in the order given.
CefRefPtr<CefResponse> createResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                      cef_errorcode_t error = ERR_NONE);

// Each queues the callback on the UI thread (run at the next loop work) and hands the answer to
// done there. False when the handler is null.
bool deliverBeforeBrowse(CefRefPtr<CefRequestHandler> handler, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefRequest> request, std::function<void(bool)> done);

// What became of a request with a certificate error.
enum class CertificateOutcome { Cancelled, Continued, Pending };
// The handler's answer and the outcome: a false answer cancels, a true one leaves the request
// pending until the callback is run (then Continued or Cancelled).
bool deliverCertificateError(CefRefPtr<CefRequestHandler> handler, CefRefPtr<CefBrowser> browser, int certError,
                             const std::string& url, CefRefPtr<CefSSLInfo> sslInfo,
                             std::function<void(bool, std::function<CertificateOutcome()>)> done);
bool deliverRenderProcessTerminated(CefRefPtr<CefRequestHandler> handler, CefRefPtr<CefBrowser> browser, int status);

// Each runs the callback on the IO thread and hands the answer to done there. False when the
// handler is null or the IO thread does not run.
bool saveCookieOnIo(CefRefPtr<CefCookieAccessFilter> filter, CefRefPtr<CefBrowser> browser, const CefCookie& cookie,
                    std::function<void(bool)> done);
bool beforeResourceLoadOnIo(CefRefPtr<CefResourceRequestHandler> handler, CefRefPtr<CefBrowser> browser,
                            CefRefPtr<CefRequest> request, std::function<void(cef_return_value_t)> done);
bool resourceRedirectOnIo(CefRefPtr<CefResourceRequestHandler> handler, CefRefPtr<CefBrowser> browser,
                          CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response, const std::string& newUrl,
                          std::function<void(std::string)> done);
bool resourceRequestHandlerOnIo(CefRefPtr<CefRequestHandler> handler, CefRefPtr<CefBrowser> browser,
                                CefRefPtr<CefRequest> request,
                                std::function<void(CefRefPtr<CefResourceRequestHandler>)> done);

}  // namespace cefstandin
