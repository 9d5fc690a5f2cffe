/*
 * Creates the one request context that browsers share and keeps it, with its handler, in a
 * singleton until release. CEF calls the handler once the context is up; the handler then applies
 * the password manager and proxy settings, records the cache path and last raises the flag that
 * isSharedRequestContextReady reads. waitForSharedRequestContext pumps browser messages until that
 * flag or a deadline, then sends the readiness event. With the proxy enabled, the PAC file must
 * exist before the context comes up.
 */
#include <vel/services/cefUtils/SharedRequestContext.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/utilities/AccumulatingTimer.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/services/cefQtUtils/SchemeHandlers.h>
#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/cefUtils/MessagePump.h>
#include <vel/services/cefUtils/ProfileCachePath.h>
#include <vel/services/logging/Log.h>
#include <vel/services/qtUtils/Cookies.h>
#include <vel/services/qtUtils/ProxyAutoConfig.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <cef/CefValues.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

namespace vel::services::cefUtils {

namespace {

using vel::foundation::utils::Singleton;

struct SharedRequestContextHolder {
    CefRefPtr<CefRequestContext> context;
    CefRefPtr<SharedRequestContextHandler> handler;
    bool sharesGlobalContext = false;
};
using Holder = Singleton<SharedRequestContextHolder>;

// The first report wins for the whole process: a release does not clear this, so a context created
// later sends no second event.
std::atomic<bool> sReadinessSent{false};

const vel::config::ConfigSystem* configSystem() { return Singleton<vel::config::ConfigSystem>::getMutableUnchecked(); }

bool configBool(const char* key, bool fallback) {
    const auto* config = configSystem();
    return config != nullptr ? config->get<bool>(key, fallback) : fallback;
}

std::string configString(const char* key) {
    const auto* config = configSystem();
    return config != nullptr ? config->get<std::string>(key, std::string()) : std::string();
}

namespace fs {
// The existence query in the form the PAC file assertion names; a failed query is none.
std::optional<bool> exists(const std::string& path) {
    auto result = vel::fs::exists(vel::fs::Path(path));
    return result.isOk() ? std::optional<bool>(result.peekUnchecked()) : std::nullopt;
}
}  // namespace fs

int64_t toMs(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

void sendReadiness(int64_t waitMs, int64_t pumpedMs, bool timedOut, bool created) {
    if (sReadinessSent.exchange(true)) return;
    const SharedRequestContextHolder* holder = Holder::getMutableUnchecked();
    const bool initialized = holder != nullptr && holder->handler && holder->handler->isInitialized();
    vel::foundation::TelemetryEvent event("cef.reqctx.ready");
    // -1 marks a context that has not reported itself ready; 0 could not, as an initialization
    // under one millisecond truncates to 0.
    event.setParam("ctx_init_ms", initialized ? holder->handler->initDurationMs() : int64_t{-1});
    event.setParam("ctx_wait_ms", waitMs);
    event.setParam("pumped_ms", pumpedMs);
    event.setParam("cold", isColdStart() ? 1 : 0);
    event.setParam("timed_out", timedOut ? 1 : 0);
    event.setParam("created", created ? 1 : 0);
    event.setParam("shared", holder != nullptr && holder->sharesGlobalContext ? 1 : 0);
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

}  // namespace

// The clock starts before the context is created, so the reported duration covers creation as
// well.
SharedRequestContextHandler::SharedRequestContextHandler() { mTimer.start(); }

// The flag is raised last, so whoever sees the context as ready knows that its preferences have
// been attempted and its cache path recorded. A null context still raises it, which ends the wait.
void SharedRequestContextHandler::OnRequestContextInitialized(CefRefPtr<CefRequestContext> context) {
    mTimer.stop();
    if (context) {
        if (!configBool("cef.passwordManagerEnabled", false)) disablePasswordManager(*context);
        const auto* config = configSystem();
        if (config != nullptr && qtUtils::isProxyEnabled(*config)) {
            setProxy(*context);
        } else {
            // Cleared rather than left alone, so a proxy value already in the context does not
            // stay in force.
            clearProxy(*context);
        }
        setProfileCachePath(context->GetCachePath().ToString());
    }
    mInitDurationMs.store(toMs(mTimer.elapsed()), std::memory_order_release);
    mInitialized.store(true, std::memory_order_release);
}

// The handler is stored in the holder before the context is created, so a readiness query can find
// it as soon as the callback has run. If creation fails, null is stored, and until release a later
// call asserts on it and does not try again.
CefRefPtr<CefRequestContext> getSharedRequestContext() {
    if (SharedRequestContextHolder* holder = Holder::getMutableUnchecked()) {
        CefRefPtr<CefRequestContext> context = holder->context;
        VEL_ASSERT(Fatal, context);
        return context;
    }
    SharedRequestContextHolder& holder = Holder::create();
    holder.handler = new SharedRequestContextHandler;
    CefRefPtr<CefRequestContext> context;
    // Settings without a cache path give an in-memory context. The other branch shares the global
    // context's storage, and only then is the cleanup of stale profiles scheduled.
    if (isInMemoryProfile()) {
        context = CefRequestContext::CreateContext(CefRequestContextSettings{}, holder.handler);
    } else {
        holder.sharesGlobalContext = true;
        context = CefRequestContext::CreateContext(CefRequestContext::GetGlobalContext(), holder.handler);
    }
    if (context) {
        cefQtUtils::registerSchemeHandlerFactories(context);
        if (holder.sharesGlobalContext) scheduleStaleProfileCleanup();
    }
    holder.context = context;
    VEL_ASSERT(Fatal, context);
    return context;
}

bool isSharedRequestContextReady() {
    const SharedRequestContextHolder* holder = Holder::getMutableUnchecked();
    return holder != nullptr && holder->handler && holder->handler->isInitialized();
}

vel::Result<void, std::string> waitForSharedRequestContext(int timeoutMs) {
    if (!getSharedRequestContext()) {
        sendReadiness(0, 0, false, false);
        return vel::makeError(std::string("Failed to create shared CEF request context"));
    }
    vel::foundation::SimpleTimer wait;
    wait.start();
    vel::foundation::AccumulatingTimer pumped;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    // Readiness is tested before the deadline, so a ready context succeeds even with a timeout of
    // 0, while an unready one then fails without a single pump step.
    while (!isSharedRequestContextReady()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        pumped.start();
        // The initialization callback needs the browser's message loop to run, so merely sleeping
        // here could hold up the very thing awaited. The deadline is tested between steps, so a
        // step may run past it.
        if (auto* pump = getMessagePump()) pump->pumpMessageLoopFor(kRequestContextPumpStepMs);
        pumped.stop();
    }
    wait.stop();
    sendReadiness(toMs(wait.elapsed()), toMs(pumped.elapsed()), timedOut, true);
    // A timeout does not discard the context: the callback may still come and a later call
    // succeed, though the event has already been sent.
    if (timedOut) {
        return vel::makeError(fmt::format(
                "Timed out waiting for shared CEF request context initialization after [{}] ms", timeoutMs));
    }
    return vel::makeOk();
}

void releaseSharedRequestContext() {
    if (Holder::getMutableUnchecked() != nullptr) Holder::destroy();
    setProfileCachePath("");
}

// Applies the value to the global context and to the host's own. A failure in one is logged and
// does not stop the other.
void setContextPreference(CefBrowserHost& host, const std::string& name, const std::string& value) {
    CefRefPtr<CefValue> wrapped = CefValue::Create();
    wrapped->SetString(value);
    auto apply = [&](CefRefPtr<CefRequestContext> context) {
        if (!context) return;
        CefString error;
        if (!context->SetPreference(name, wrapped, error)) {
            VEL_LOG(ERROR, "Failed to set CEF preference[{}] to [{}], error[{}]", name, value, error.ToString());
        }
    };
    apply(CefRequestContext::GetGlobalContext());
    apply(host.GetRequestContext());
}

// Sends the script itself as a data URL, so the preference does not refer to the file. For an
// empty file the URL ends right after "base64,"; for the three bytes "abc" it ends in "YWJj". Any
// other read error leaves the preference as it was.
void setProxy(CefRequestContext& context) {
    const std::string pacFilePath = qtUtils::getPacFilePath();
    VEL_ASSERT(Fatal, fs::exists(pacFilePath).value_or(false), "Pac file did not get created when Qt was initialized");
    std::vector<uint8_t> bytes;
    auto read = vel::foundation::file::readFile(pacFilePath, kMaxPacFileBytes);
    if (read.isOk()) {
        bytes = read.unwrapUnchecked();
    } else if (read.peekErrorUnchecked().type != vel::foundation::file::ReadFileError::FileIsEmpty) {
        // An empty script is still a script: it is sent as an empty data URL.
        VEL_LOG(ERROR, "Failed to read pac file[{}], reason [{}] errorCode[{}]", pacFilePath,
                read.peekErrorUnchecked().type, read.peekErrorUnchecked().errorCode);
        return;
    }
    const std::string url =
            fmt::format("data:{};base64,{}", "application/x-ns-proxy-autoconfig", vel::foundation::base64Encode(bytes));
    CefRefPtr<CefDictionaryValue> proxy = CefDictionaryValue::Create();
    proxy->SetString("mode", "pac_script");
    proxy->SetString("pac_url", url);
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetDictionary(proxy);
    CefString error;
    if (!context.SetPreference("proxy", value, error)) {
        VEL_LOG(ERROR, "Failed to set proxy to error[{}]", error.ToString());
    }
}

void clearProxy(CefRequestContext& context) {
    CefString error;
    // A null value makes CEF drop the stored preference and return to its default.
    if (!context.SetPreference("proxy", nullptr, error)) {
        VEL_LOG(ERROR, "Failed to restore the default proxy preference, error[{}]", error.ToString());
    }
}

void disablePasswordManager(CefRequestContext& context) {
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetBool(false);
    CefString error;
    if (!context.SetPreference("credentials_enable_service", value, error)) {
        VEL_LOG(ERROR, "Failed to disable the browser password manager, error[{}]", error.ToString());
    }
}

// The jar's remember-me cookie decides: one with both name and value is written to the browser,
// otherwise cookies with the configured name are removed, so an earlier one does not linger. With
// no name configured nothing is removed. The manager is initialized before either change.
void initCookieManager() {
    qtUtils::CookieJar* jar = Singleton<qtUtils::CookieJar>::getMutableUnchecked();
    if (jar == nullptr || jar->cookieManager() == nullptr) {
        VEL_LOG(WARN, "Skipping CEF cookie manager init because CookieJar is not available");
        return;
    }
    qtUtils::ICookieManager& manager = *jar->cookieManager();
    manager.init();
    const qtUtils::Cookie rememberMe = jar->rememberMeCookie();
    if (!rememberMe.name.empty() && !rememberMe.value.empty()) {
        manager.setCookie(rememberMe, qtUtils::getCookieUrl(rememberMe));
        return;
    }
    const std::string name = configString("browser.rememberMeCookie");
    if (!name.empty()) manager.removeCookiesByName(name);
}

void detail::resetSharedRequestContextForTests() {
    releaseSharedRequestContext();
    sReadinessSent = false;
}

}  // namespace vel::services::cefUtils
