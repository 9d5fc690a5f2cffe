/*
 * Gives requests and responses locked access to their headers, splits URLs into parts, supplies
 * the answers a handler gives when it overrides nothing, and lets tests deliver browser callbacks.
 * Each delivery refuses a null handler, wraps the call in a task, and posts it to the UI or IO
 * thread; the handler's answer then goes to an optional done function on that same thread. Posted
 * closures hold copies of their arguments, so references stay alive until the task has run. A
 * certificate error additionally hands out a way to read its outcome later, since the handler may
 * decide long after the task ends.
 */
#include <cef/CefRequestHandler.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

// Compares header names without regard to case, so "Content-Type" equals "content-type". The casts
// to unsigned char matter: std::tolower is undefined for negative values, which a plain char above
// 127 can be.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Lets a closure be posted as a CefTask. Whatever the closure captured lives as long as the task
// does.
class FunctionTask : public CefTask {
public:
    explicit FunctionTask(std::function<void()> body) : mBody(std::move(body)) {}
    void Execute() override { mBody(); }

private:
    std::function<void()> mBody;
    IMPLEMENT_REFCOUNTING(FunctionTask);
};

// Hands back the answer of CefPostTask, which the deliver and OnIo functions pass on to their
// callers as their own result.
bool post(CefThreadId thread, std::function<void()> body) {
    return CefPostTask(thread, new FunctionTask(std::move(body)));
}

// Records what a handler decided about a certificate error. The decision may come on a different
// thread from the one reading the outcome, so both go through mMutex.
class CertificateCallback : public CefCallback {
public:
    void Continue() override { settle(cefstandin::CertificateOutcome::Continued); }
    void Cancel() override { settle(cefstandin::CertificateOutcome::Cancelled); }
    void settle(cefstandin::CertificateOutcome outcome) {
        std::lock_guard lock(mMutex);
        // Only the step out of Pending is taken: Continue followed by Cancel stays Continued.
        if (mOutcome == cefstandin::CertificateOutcome::Pending) mOutcome = outcome;
    }
    cefstandin::CertificateOutcome outcome() {
        std::lock_guard lock(mMutex);
        return mOutcome;
    }

private:
    std::mutex mMutex;
    cefstandin::CertificateOutcome mOutcome = cefstandin::CertificateOutcome::Pending;
    IMPLEMENT_REFCOUNTING(CertificateCallback);
};

}  // namespace

// Whatever the caller's map held before is dropped, even when the request has no headers.
void CefRequest::GetHeaderMap(HeaderMap& headers) {
    std::lock_guard lock(mMutex);
    headers.clear();
    for (const auto& [name, value] : mHeaders) headers.emplace(name, value);
}

// Replaces the whole list rather than merging; the stored order becomes the iteration order of the
// map.
void CefRequest::SetHeaderMap(const HeaderMap& headers) {
    std::lock_guard lock(mMutex);
    mHeaders.clear();
    for (const auto& [name, value] : headers) mHeaders.emplace_back(name.ToString(), value.ToString());
}

// Returns the first match in stored order. A missing header and one with an empty value both give
// an empty string, so callers can't tell them apart here.
CefString CefRequest::GetHeaderByName(const CefString& name) {
    const std::string wanted = name.ToString();
    std::lock_guard lock(mMutex);
    for (const auto& [key, value] : mHeaders) {
        if (sameName(key, wanted)) return value;
    }
    return std::string();
}

// Without overwrite, an existing header of that name leaves the list as it was. With overwrite,
// all entries whose name matches in any case are erased and one new entry is appended, so it moves
// to the end: with A=1, B=2, a=3, setting A to 9 leaves B=2, A=9.
void CefRequest::SetHeaderByName(const CefString& name, const CefString& value, bool overwrite) {
    const std::string key = name.ToString();
    std::lock_guard lock(mMutex);
    bool present = false;
    for (auto it = mHeaders.begin(); it != mHeaders.end();) {
        if (!sameName(it->first, key)) {
            ++it;
            continue;
        }
        present = true;
        // Reached at the first match, before anything has been erased, so leaving here changes
        // nothing.
        if (!overwrite) return;
        // erase invalidates the iterator and returns the next one, which is why this branch
        // doesn't advance it itself.
        it = mHeaders.erase(it);
    }
    (void)present;
    mHeaders.emplace_back(key, value.ToString());
}

cef_transition_type_t CefRequest::GetTransitionType() {
    std::lock_guard lock(mMutex);
    return mTransitionType;
}

void CefResponse::GetHeaderMap(HeaderMap& headers) {
    std::lock_guard lock(mMutex);
    headers = mHeaders;
}

void CefResponse::SetHeaderMap(const HeaderMap& headers) {
    std::lock_guard lock(mMutex);
    mHeaders = headers;
}

cef_errorcode_t CefResponse::GetError() {
    std::lock_guard lock(mMutex);
    return mError;
}

void CefResponse::SetError(cef_errorcode_t error) {
    std::lock_guard lock(mMutex);
    mError = error;
}

// Cuts the text from the outside in: scheme, fragment, query, path, user info, port, and what
// remains is the host. Parts are reset first but filled along the way, so a false answer can leave
// some of them set; read them only after true. Scheme and host are lower-cased, while spec keeps
// the text as given.
bool CefParseURL(const CefString& url, CefURLParts& parts) {
    parts = CefURLParts();
    const std::string text = url.ToString();
    const size_t colon = text.find(':');
    // The tests for a missing or leading colon come first, so text[0] is read only when the text
    // has at least one character before the colon.
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    std::string scheme = text.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = std::string_view(text).substr(colon + 1);
    // The fragment goes before the query because a question mark after the hash belongs to the
    // fragment: "/a#b?c" gives path "/a", fragment "b?c" and no query.
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.spec = text;
    parts.scheme = scheme;
    // Without "//" there is no authority, so the rest is the path and host, port and origin stay
    // empty. "data:text/plain,x" gives the path "text/plain,x" and succeeds.
    if (rest.substr(0, 2) != "//") {
        parts.path = std::string(rest);
        return true;
    }
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    // With no slash the count is npos, so the authority is all that is left, and the path becomes
    // "/".
    std::string_view authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    // Searching from the end lets a password contain an at sign, while the first colon ends the
    // user name: "u:p@q@host" gives user "u", password "p@q" and host "host".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        const size_t sep = user.find(':');
        parts.username = std::string(user.substr(0, sep));
        if (sep != std::string_view::npos) parts.password = std::string(user.substr(sep + 1));
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    const size_t close = authority.rfind(']');
    const size_t portSep = authority.rfind(':');
    // A colon inside brackets is part of an IPv6 address. In "[::1]" the last colon is at 2,
    // before the bracket at 4, so there is no port; in "[::1]:80" it is at 5, so the port is "80".
    // The host keeps its brackets.
    if (portSep != std::string_view::npos && (close == std::string_view::npos || portSep > close)) {
        host = authority.substr(0, portSep);
        const std::string_view port = authority.substr(portSep + 1);
        // Only digits are checked, not the range. An empty port, as in "host:", passes and counts
        // as none.
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        parts.port = std::string(port);
    }
    // Tested after the port is cut off, so an authority of just ":80" fails as well.
    if (host.empty()) return false;
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.host = lower;
    // A port that was written is kept even if it is the scheme's usual one: http, host and 80 give
    // an origin ending in "host:80/". User info is left out.
    parts.origin = scheme + "://" + lower + (parts.port.empty() ? std::string() : ":" + parts.port.ToString()) + "/";
    return true;
}

bool CefCookieAccessFilter::CanSendCookie(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                          const CefCookie&) {
    return true;
}
bool CefCookieAccessFilter::CanSaveCookie(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                          CefRefPtr<CefResponse>, const CefCookie&) {
    return true;
}

CefRefPtr<CefRequestHandler> CefClient::GetRequestHandler() { return nullptr; }

CefRefPtr<CefCookieAccessFilter> CefResourceRequestHandler::GetCookieAccessFilter(CefRefPtr<CefBrowser>,
                                                                                  CefRefPtr<CefFrame>,
                                                                                  CefRefPtr<CefRequest>) {
    return nullptr;
}
cef_return_value_t CefResourceRequestHandler::OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                   CefRefPtr<CefRequest>, CefRefPtr<CefCallback>) {
    return RV_CONTINUE;
}
CefRefPtr<CefResourceHandler> CefResourceRequestHandler::GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                            CefRefPtr<CefRequest>) {
    return nullptr;
}
void CefResourceRequestHandler::OnResourceRedirect(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                                   CefRefPtr<CefResponse>, CefString&) {}
bool CefResourceRequestHandler::OnResourceResponse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                                   CefRefPtr<CefResponse>) {
    return false;
}

bool CefRequestHandler::OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>, bool, bool) {
    return false;
}
// Leaves the caller's disable-default flag as it was.
CefRefPtr<CefResourceRequestHandler> CefRequestHandler::GetResourceRequestHandler(CefRefPtr<CefBrowser>,
                                                                                  CefRefPtr<CefFrame>,
                                                                                  CefRefPtr<CefRequest>, bool, bool,
                                                                                  const CefString&, bool&) {
    return nullptr;
}
// deliverCertificateError turns this false into a Cancelled outcome.
bool CefRequestHandler::OnCertificateError(CefRefPtr<CefBrowser>, cef_errorcode_t, const CefString&,
                                           CefRefPtr<CefSSLInfo>, CefRefPtr<CefCallback>) {
    return false;
}
void CefRequestHandler::OnRenderProcessTerminated(CefRefPtr<CefBrowser>, cef_termination_status_t, int,
                                                  const CefString&) {}

namespace cefstandin {

// Writes the request's field directly, under the same mutex that GetTransitionType takes. A null
// request is ignored.
void setTransitionType(CefRefPtr<CefRequest> request, cef_transition_type_t type) {
    if (!request) return;
    std::lock_guard lock(request->mMutex);
    request->mTransitionType = type;
}

CefRefPtr<CefRequest> createRequest(const std::string& url, cef_transition_type_t transition) {
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    setTransitionType(request, transition);
    return request;
}

// Gathers the headers into one map first, because SetHeaderMap replaces everything the response
// had.
CefRefPtr<CefResponse> createResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                      cef_errorcode_t error) {
    CefRefPtr<CefResponse> response = CefResponse::Create();
    response->SetStatus(status);
    CefResponse::HeaderMap map;
    for (const auto& [name, value] : headers) map.emplace(name, value);
    response->SetHeaderMap(map);
    response->SetError(error);
    return response;
}

// Reports the navigation as made without a user gesture and not as a redirect. With a null handler
// nothing is queued and done is never called.
bool deliverBeforeBrowse(CefRefPtr<CefRequestHandler> handler, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefRequest> request, std::function<void(bool)> done) {
    if (!handler) return false;
    return post(TID_UI, [=] {
        const bool cancel = handler->OnBeforeBrowse(browser, frame, request, false, false);
        if (done) done(cancel);
    });
}

bool deliverCertificateError(CefRefPtr<CefRequestHandler> handler, CefRefPtr<CefBrowser> browser, int certError,
                             const std::string& url, CefRefPtr<CefSSLInfo> sslInfo,
                             std::function<void(bool, std::function<CertificateOutcome()>)> done) {
    if (!handler) return false;
    return post(TID_UI, [=] {
        // A new callback for each delivery, so outcomes of separate errors don't mix.
        CefRefPtr<CertificateCallback> callback = new CertificateCallback;
        const bool held =
                handler->OnCertificateError(browser, static_cast<cef_errorcode_t>(certError), url, sslInfo, callback);
        // The browser cancels at once what the handler did not take.
        if (!held) callback->settle(CertificateOutcome::Cancelled);
        // The returned function holds its own reference to the callback, so the outcome can still
        // be read after this task is gone. It gives the state at the moment of the call: Pending
        // first, then perhaps Continued.
        if (done) done(held, [callback] { return callback->outcome(); });
    });
}

// The handler gets error code 0 and an empty error text; only the status varies.
bool deliverRenderProcessTerminated(CefRefPtr<CefRequestHandler> handler, CefRefPtr<CefBrowser> browser, int status) {
    if (!handler) return false;
    return post(TID_UI, [=] {
        handler->OnRenderProcessTerminated(browser, static_cast<cef_termination_status_t>(status), 0, "");
    });
}

bool saveCookieOnIo(CefRefPtr<CefCookieAccessFilter> filter, CefRefPtr<CefBrowser> browser, const CefCookie& cookie,
                    std::function<void(bool)> done) {
    if (!filter) return false;
    // mutable is needed because the closure resets its own copy of the filter below; captured
    // copies are otherwise const. The cookie is copied too, so the caller's may go away.
    return post(TID_IO, [=]() mutable {
        const bool saved = filter->CanSaveCookie(browser, nullptr, nullptr, nullptr, cookie);
        // The browser lets go of the filter before the answer is reported.
        filter = nullptr;
        if (done) done(saved);
    });
}

bool beforeResourceLoadOnIo(CefRefPtr<CefResourceRequestHandler> handler, CefRefPtr<CefBrowser> browser,
                            CefRefPtr<CefRequest> request, std::function<void(cef_return_value_t)> done) {
    if (!handler) return false;
    return post(TID_IO, [=] {
        // Frame and callback are null here, so a handler must not rely on either. The answer
        // reaches done unchanged, RV_CONTINUE_ASYNC included, and nothing waits for a later
        // decision.
        const cef_return_value_t result = handler->OnBeforeResourceLoad(browser, nullptr, request, nullptr);
        if (done) done(result);
    });
}

bool resourceRedirectOnIo(CefRefPtr<CefResourceRequestHandler> handler, CefRefPtr<CefBrowser> browser,
                          CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response, const std::string& newUrl,
                          std::function<void(std::string)> done) {
    if (!handler) return false;
    return post(TID_IO, [=] {
        // A local string that the handler may rewrite in place. done gets its final value, which
        // equals newUrl if the handler left it alone.
        CefString target(newUrl);
        handler->OnResourceRedirect(browser, nullptr, request, response, target);
        if (done) done(target.ToString());
    });
}

bool resourceRequestHandlerOnIo(CefRefPtr<CefRequestHandler> handler, CefRefPtr<CefBrowser> browser,
                                CefRefPtr<CefRequest> request,
                                std::function<void(CefRefPtr<CefResourceRequestHandler>)> done) {
    if (!handler) return false;
    return post(TID_IO, [=] {
        // Needed only as the output argument; what the handler writes to it is not passed to done.
        // The call is presented as a navigation, not a download, with an empty initiator.
        bool disableDefault = false;
        CefRefPtr<CefResourceRequestHandler> result =
                handler->GetResourceRequestHandler(browser, nullptr, request, true, false, "", disableDefault);
        if (done) done(result);
    });
}

}  // namespace cefstandin
