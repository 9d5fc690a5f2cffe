/*
 * Creates a browser synchronously with at most one retry, and reports each attempt as a telemetry
 * event. createBrowserSyncWithRetry drives the flow: it attempts, sends the event, and on null
 * waits for the shared request context and pumps messages before the second attempt. Events and
 * log lines take their URL label from classifyUrl, which reads a domain list shared by the whole
 * process. That list is guarded by a mutex, so it may be replaced while another thread classifies.
 */
#include <vel/services/cefQtUtils/BrowserCreation.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QString>
#include <QUrl>

#include <mutex>
#include <utility>

namespace vel::services::cefQtUtils {

namespace {

struct Domains {
    std::mutex mutex;
    std::vector<QString> names;  // guarded by mutex
};

// Created on the first call and deliberately not deleted, so the mutex and the list stay valid
// during static destruction.
Domains& domains() {
    static Domains* const d = new Domains;  // read by threads that may outlive statics
    return *d;
}

bool sharedContextReady(const CefQmlCommon& common) {
    return common.mCefApi && common.mCefApi->isSharedRequestContextReady();
}

}  // namespace

// Replaces the whole list rather than adding to it. The strings are converted before the lock is
// taken, so readers wait only for the move.
void setMakerWebDomains(std::vector<std::string> names) {
    std::vector<QString> kept;
    for (const std::string& name : names) {
        // An empty name would be inside every host.
        if (!name.empty()) kept.push_back(QString::fromStdString(name));
    }
    Domains& d = domains();
    std::lock_guard lock(d.mutex);
    d.names = std::move(kept);
}

// The tests run from specific to general and the first match wins. A host that holds both "signin"
// and a listed domain is therefore "https_signin", and plain http ends as "other" because only
// https reaches the host tests. The lock is taken only when the list is needed.
std::string classifyUrl(const std::string& url) {
    if (url.empty() || url == CefQmlCommon::kBlankUrl) return "blank";
    const QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
    const QString scheme = parsed.scheme();
    if (scheme == QLatin1String("qrc")) return "qrc";
    if (scheme == QLatin1String("quarnlogin")) return "quarnlogin";
    if (scheme != QLatin1String("https")) return "other";
    const QString host = parsed.host(QUrl::FullyDecoded);
    if (host.contains(QLatin1String("signin"), Qt::CaseInsensitive)) return "https_signin";
    Domains& d = domains();
    std::lock_guard lock(d.mutex);
    for (const QString& name : d.names) {
        if (host.contains(name, Qt::CaseInsensitive)) return "https_pc";
    }
    return "external_https";
}

void sendBrowserCreateTelemetry(std::string_view status, std::string_view renderMode, const CefQmlCommon& common,
                                int attempt) {
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    // Without a telemetry service the event is dropped silently; creation does not depend on it.
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event("cef.browser.create");
    event.setParam("status", std::string(status));
    event.setParam("render_mode", std::string(renderMode));
    event.setParam("popup_owned", common.mIsInBrowserOwnedPopup ? 1 : 0);
    event.setParam("cef_major", CEF_VERSION_MAJOR);
    event.setParam("cef_minor", CEF_VERSION_MINOR);
    event.setParam("cef_build", CEF_VERSION_PATCH);
    // This and the next two flags are sampled now, after the attempt, so they describe the runtime
    // as the attempt left it.
    event.setParam("cef_initialized", cefUtils::isInitialized() ? 1 : 0);
    event.setParam("cef_started", cefUtils::isMessagePumpStarted() ? 1 : 0);
    event.setParam("request_context_initialized", sharedContextReady(common) ? 1 : 0);
    event.setParam("retry_attempt", attempt);
    event.setParam("url_class", classifyUrl(common.mUrl));
    telemetry->logTelemetryEvent(event);
}

CefRefPtr<CefBrowser> createBrowserSyncWithRetry(ICefApiWrapper& cefApi, const CefQmlCommon& common,
                                                 const CefWindowInfo& windowInfo, const CefBrowserSettings& settings,
                                                 std::string_view renderMode) {
    // Without it the runtime's global context serves the browser.
    CefRefPtr<CefRequestContext> sharedContext = cefApi.getSharedRequestContext();
    VEL_ASSERT(Fatal, sharedContext);

    CefRefPtr<CefBrowser> browser = cefApi.createBrowserSync(windowInfo, common.mClient, CefString(common.mUrl),
                                                             settings, nullptr, sharedContext);
    // Sent before any pumping or waiting, so the readiness flag in the event belongs to this
    // attempt and not to the state after the wait.
    sendBrowserCreateTelemetry(browser ? "success" : "null", renderMode, common, 1);
    if (browser) {
        cefApi.pumpMessageLoopFor(1);
        return browser;
    }

    VEL_LOG(WARN,
            "CEF CreateBrowserSync returned null, render-mode:[{}], popup-owned:[{}], url-class:[{}], "
            "request-context-ready:[{}]",
            renderMode, common.mIsInBrowserOwnedPopup, classifyUrl(common.mUrl), cefApi.isSharedRequestContextReady());
    auto waited = cefApi.waitForSharedRequestContext(1000);
    // A failed wait is only logged; the retry still goes ahead, as the context may not be the
    // reason for the null.
    if (waited.isError()) {
        VEL_LOG(WARN, "Shared CEF request context was not ready before CreateBrowserSync retry, error:[{}]",
                waited.peekErrorUnchecked());
    }
    // Lets queued browser work run before the second attempt, which repeats the first with the
    // same arguments.
    cefApi.pumpMessageLoopFor(100);

    browser = cefApi.createBrowserSync(windowInfo, common.mClient, CefString(common.mUrl), settings, nullptr,
                                       sharedContext);
    // The status strings differ from those of the first attempt, so a browser gained by the retry
    // can be told from one created at once.
    sendBrowserCreateTelemetry(browser ? "retry_success" : "retry_failed", renderMode, common, 2);
    VEL_ASSERT(Fatal, browser,
               "CEF CreateBrowserSync retry failed, render-mode:[{}], popup-owned:[{}], url-class:[{}], "
               "request-context-ready:[{}]",
               renderMode, common.mIsInBrowserOwnedPopup, classifyUrl(common.mUrl),
               cefApi.isSharedRequestContextReady());
    return browser;
}

}  // namespace vel::services::cefQtUtils
