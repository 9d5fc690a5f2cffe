/*
 * Decides which navigations of the embedded browser go ahead, adjusts the headers of its requests
 * and passes stored cookies on to the rest of the program. RequestHandler owns one
 * ResourceRequestHandler, which owns one CookieAccessFilter, so the requests that come through it
 * share both. Navigation and header checks read tables built from configuration on first use,
 * while the image host suffix can change at any time; each has its own mutex because the callbacks
 * run on different threads. A stored cookie travels to the UI thread as a posted task.
 */
#include <vel/services/cefUtils/RequestHandler.h>

#include <vel/services/cefUtils/CookieManager.h>
#include <vel/services/cefUtils/UserAgentTag.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utilities/UrlProtocol.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/WorkspaceServices.h>
#include <vel/services/qtUtils/Cookies.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <array>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace vel::services::cefUtils {

namespace {

using vel::foundation::utils::Singleton;

constexpr std::string_view kHttps = "https://";
constexpr const char* kImageResolutionHeader = "x-korvo-max-img-res";
constexpr const char* kImageResolution = "1080";
constexpr int kFoundStatus = 302;

// Indexed by the numeric value of cef_termination_status_t, so the order must follow that enum: 0
// gives ABNORMAL_TERMINATION, 3 gives PROCESS_OOM. A status outside the table, such as 6, is
// logged as UNKNOWN.
constexpr std::array<const char*, 6> kTerminationStatusNames = {
        "ABNORMAL_TERMINATION", "PROCESS_WAS_KILLED", "PROCESS_CRASHED",
        "PROCESS_OOM",          "LAUNCH_FAILED",      "INTEGRITY_FAILURE",
};

// Read from configuration once; later changes are not seen.
struct Tables {
    vel::foundation::CaseInsensitiveStringSet osHandledSchemes;
    vel::foundation::CaseInsensitiveStringSet graphqlHosts;
    std::string signInSitePrefix;
    std::string loginUrl;
};

std::mutex gTablesMutex;
std::shared_ptr<const Tables> gTables;  // guarded by gTablesMutex
std::mutex gSuffixMutex;
std::string gImageResolutionHostSuffix;  // guarded by gSuffixMutex

const vel::config::ConfigSystem* configSystem() { return Singleton<vel::config::ConfigSystem>::getMutableUnchecked(); }

std::string configString(const char* key) {
    const auto* config = configSystem();
    return config != nullptr ? config->get<std::string>(key, std::string()) : std::string();
}

// Adds nothing for a URL that does not parse or has no host, so an unset GraphQL setting leaves no
// empty entry. Two URLs on the same host make one entry.
void addHostOf(const std::string& url, vel::foundation::CaseInsensitiveStringSet& hosts) {
    CefURLParts parts;
    if (!CefParseURL(url, parts)) return;
    std::string host = parts.host.ToString();
    if (!host.empty()) hosts.insert(std::move(host));
}

// Built under the lock, so threads that arrive together get the same tables; the caller's shared
// pointer lets it read them after the lock is released. The config system should exist before the
// first call: tables built without it hold no schemes or hosts and stay so until the test reset.
std::shared_ptr<const Tables> tables() {
    std::lock_guard lock(gTablesMutex);
    if (gTables) return gTables;
    auto built = std::make_shared<Tables>();
    if (const auto* config = configSystem()) {
        for (const std::string& scheme : config->get("browser.osHandledProtocols", std::vector<std::string>(), ",")) {
            if (!scheme.empty()) built->osHandledSchemes.insert(scheme);
        }
    }
    addHostOf(configString("graphql.url"), built->graphqlHosts);
    addHostOf(configString("graphql.subscriptionUrl"), built->graphqlHosts);
    built->signInSitePrefix = std::string(kHttps) + configString("app.signinSite");
    built->loginUrl = configString("app.login.url");
    gTables = std::move(built);
    return gTables;
}

std::string imageResolutionHostSuffix() {
    std::lock_guard lock(gSuffixMutex);
    return gImageResolutionHostSuffix;
}

const char* terminationStatusName(int status) {
    return status >= 0 && status < static_cast<int>(kTerminationStatusNames.size()) ? kTerminationStatusNames[status]
                                                                                    : "UNKNOWN";
}

// Owns a copy of the cookie, as the reference given to the filter need not outlive that call, and
// holds the lifetime weakly, so a waiting task does not prolong it.
class CookieTask : public CefTask {
public:
    CookieTask(std::weak_ptr<std::monostate> lifetime, CefCookie cookie)
        : mLifetime(std::move(lifetime)), mCookie(std::move(cookie)) {}
    void Execute() override { notifyCookieAdded(mLifetime, mCookie); }

private:
    const std::weak_ptr<std::monostate> mLifetime;
    const CefCookie mCookie;
    IMPLEMENT_REFCOUNTING(CookieTask);
};

}  // namespace

bool isExternalWebUrl(const std::string& url) {
    const auto t = tables();
    return vel::foundation::startsWith(url, kHttps) && !vel::foundation::startsWith(url, t->loginUrl) &&
           !vel::foundation::startsWith(url, t->signInSitePrefix);
}

void setImageResolutionHostSuffix(std::string suffix) {
    std::lock_guard lock(gSuffixMutex);
    gImageResolutionHostSuffix = std::move(suffix);
}

namespace detail {
void resetRequestTablesForTests() {
    std::lock_guard lock(gTablesMutex);
    gTables.reset();
}
}  // namespace detail

std::string toString(cef_basetime_t time) {
    cef_time_t exploded;
    if (cef_time_from_basetime(time, &exploded) == 0) return {};
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, while cef_time_t holds calendar values:
    // January 2030 becomes tm_year 130 and tm_mon 0.
    tm.tm_year = exploded.year - 1900;
    tm.tm_mon = exploded.month - 1;
    tm.tm_mday = exploded.day_of_month;
    tm.tm_hour = exploded.hour;
    tm.tm_min = exploded.minute;
    tm.tm_sec = exploded.second;
    tm.tm_wday = exploded.day_of_week;
    char buffer[128];
    const size_t written = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // strftime returns 0 when the text does not fit and leaves the buffer's contents unspecified,
    // so they must not be used then. A four-digit year gives 20 characters, well within 128.
    if (written == 0) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Buffer is not large enough");
        return {};
    }
    return std::string(buffer, written);
}

// The lifetime is tested when the task runs, not when it is posted, since the filter may go away
// in between. A missing jar, a missing manager or a cookie whose converted name is empty ends the
// call without an event.
void notifyCookieAdded(const std::weak_ptr<std::monostate>& lifetime, const CefCookie& cookie) {
    if (lifetime.expired()) {
        VEL_LOG(DEBUG, "Lifetime ended, do not notify about new cookie, name=[{}]", cookie.name.ToString());
        return;
    }
    auto* jar = Singleton<qtUtils::CookieJar>::getMutableUnchecked();
    qtUtils::ICookieManager* manager = jar != nullptr ? jar->cookieManager() : nullptr;
    if (manager == nullptr) return;
    const qtUtils::Cookie converted = fromCefCookie(cookie);
    if (!converted.name.empty()) manager->cookieAdded.notify(converted);
}

bool CookieAccessFilter::CanSaveCookie(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                       CefRefPtr<CefResponse>, const CefCookie& cookie) {
    CefPostTask(TID_UI, new CookieTask(mLifetime.weak(), cookie));
    return true;
}

ResourceRequestHandler::ResourceRequestHandler() : mCookieAccessFilter(new CookieAccessFilter) {}

CefRefPtr<CefCookieAccessFilter> ResourceRequestHandler::GetCookieAccessFilter(CefRefPtr<CefBrowser>,
                                                                               CefRefPtr<CefFrame>,
                                                                               CefRefPtr<CefRequest>) {
    return mCookieAccessFilter;
}

// Each early exit lets the request go on unchanged. Matching uses the parsed host alone, so a host
// name inside a path or query adds nothing. The two checks are independent: a host that passes
// both gets both changes.
cef_return_value_t ResourceRequestHandler::OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                CefRefPtr<CefRequest> request, CefRefPtr<CefCallback>) {
    if (!request) return RV_CONTINUE;
    CefURLParts parts;
    if (!CefParseURL(request->GetURL(), parts)) return RV_CONTINUE;
    const std::string host = parts.host.ToString();
    if (host.empty()) return RV_CONTINUE;
    // An empty suffix would match every host.
    const std::string suffix = imageResolutionHostSuffix();
    if (!suffix.empty() && vel::foundation::endsWithIgnoreCase(host, suffix)) {
        request->SetHeaderByName(kImageResolutionHeader, kImageResolution, true);
    }
    // The whole host must match here, ignoring case, unlike the suffix test above: a subdomain of
    // a GraphQL host is not tagged.
    if (tables()->graphqlHosts.count(host) != 0) tagUserAgent(request);
    return RV_CONTINUE;
}

void ResourceRequestHandler::OnResourceRedirect(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response,
                                                CefString& newUrl) {
    const std::string url = request ? request->GetURL().ToString() : std::string();
    if (!response) {
        VEL_LOG(ERROR, "Redirect error: response is null, url[{}], new_url[{}]", url, newUrl.ToString());
        return;
    }
    if (const int error = response->GetError(); error != 0) {
        VEL_LOG(ERROR, "Redirect error: {}, url[{}], new_url[{}]", error, url, newUrl.ToString());
        return;
    }
    if (response->GetStatus() != kFoundStatus) return;
    CefResponse::HeaderMap headers;
    response->GetHeaderMap(headers);
    // The map can hold the same name several times, so each set-cookie value is checked on its
    // own, with the URL that answered with the redirect and not the new one.
    for (const auto& [name, value] : headers) {
        if (vel::foundation::equalsIgnoreCase(name.ToString(), "set-cookie")) {
            qtUtils::detectRememberMeCookie(value.ToString(), url);
        }
    }
}

RequestHandler::RequestHandler() : mResourceRequestHandler(new ResourceRequestHandler) {}

// The order of the checks matters. History steps are tested before system schemes, so going back
// to a link the system handles is cancelled and does not open its application again. Listeners
// come last and hear only of navigations that pass.
bool RequestHandler::OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                                    bool, bool) {
    const std::string url = request ? request->GetURL().ToString() : std::string();
    if (vel::foundation::startsWithIgnoreCase(url, "chrome://")) {
        VEL_LOG(DEBUG, "Ignore chrome request, url[{}]", url);
        return true;
    }
    // The transition type carries qualifier bits beside its core value, so the flag is tested with
    // a mask. The login page reached by a link passes this test; reached by going back, it is
    // cancelled.
    if (request && (request->GetTransitionType() & TT_FORWARD_BACK_FLAG) != 0 && !isExternalWebUrl(url)) {
        VEL_LOG(DEBUG, "Ignore request from history nav, url[{}]", url);
        return true;
    }
    auto protocol = vel::foundation::getProtocol(url);
    if (protocol.isOk() && tables()->osHandledSchemes.count(protocol.unwrapUnchecked()) != 0) {
        VEL_LOG(DEBUG, "Redirecting request to OS, url[{}]", url);
        // The opener may run as long as the application it starts: never on the UI thread.
        const vel::foundation::WorkQueueHandle io = vel::foundation::getGlobalIoQueue();
        if (io.isValid()) {
            io.push(vel::foundation::WrappedTask<void()>([url] { vel::services::platform::openUrlInSystem(url); },
                                                         VEL_SOURCE_LOCATION));
        } else {
            VEL_LOG(ERROR, "No global-io queue, url not handed to the OS, url[{}]", url);
        }
        return true;
    }
    beforeBrowse.notify(url, frame && frame->IsMain());
    return false;
}

CefRefPtr<CefResourceRequestHandler> RequestHandler::GetResourceRequestHandler(CefRefPtr<CefBrowser>,
                                                                               CefRefPtr<CefFrame>,
                                                                               CefRefPtr<CefRequest>, bool, bool,
                                                                               const CefString&, bool&) {
    return mResourceRequestHandler;
}

// Without SSL info the event carries only the URL and the code. With no telemetry service the
// event is dropped, and the request is cancelled all the same.
bool RequestHandler::OnCertificateError(CefRefPtr<CefBrowser>, cef_errorcode_t certError, const CefString& requestUrl,
                                        CefRefPtr<CefSSLInfo> sslInfo, CefRefPtr<CefCallback>) {
    vel::foundation::TelemetryEvent event("cef.certificate.error");
    event.setParam("url", requestUrl.ToString());
    event.setParam("code", static_cast<int32_t>(certError));
    if (sslInfo) {
        event.setParam("status", static_cast<int32_t>(sslInfo->GetCertStatus()));
        if (CefRefPtr<CefX509Certificate> certificate = sslInfo->GetX509Certificate()) {
            // Empty text is left out, so a date that toString could not convert shows as a missing
            // parameter, not as an empty one.
            auto addText = [&event](const char* key, const std::string& text) {
                if (!text.empty()) event.setParam(key, text);
            };
            addText("expi", toString(certificate->GetValidExpiry()));
            addText("start", toString(certificate->GetValidStart()));
            if (CefRefPtr<CefX509CertPrincipal> subject = certificate->GetSubject()) {
                addText("subject", subject->GetDisplayName().ToString());
            }
            if (CefRefPtr<CefX509CertPrincipal> issuer = certificate->GetIssuer()) {
                addText("issuer", issuer->GetDisplayName().ToString());
            }
        }
    }
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
    // Never true: that would hold the request until the callback runs, and nothing here runs it.
    // False cancels the request, which is what this handler means to do with it.
    return false;
}

// Only records the end; nothing here reloads the page. The browser or its main frame may be null,
// and the log then shows id 0 or an empty URL.
void RequestHandler::OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, cef_termination_status_t status, int,
                                               const CefString&) {
    CefRefPtr<CefFrame> frame = browser ? browser->GetMainFrame() : nullptr;
    VEL_LOG(ERROR, "CEF render process terminated, browser-id=[{}], status=[{}], url=[{}]",
            browser ? browser->GetIdentifier() : 0, terminationStatusName(static_cast<int>(status)),
            frame ? frame->GetURL().ToString() : std::string());
}

}  // namespace vel::services::cefUtils
