#pragma once

// The one request context every browser of the process uses, made on first need: in memory for an
// in-memory profile, else sharing the global context's storage. Its handler applies the
// password-manager and proxy preferences and records the profile's cache path once the browser
// reports it initialised. The wait pumps the browser in 50 ms steps until then, and reports its
// cost once per process ("cef.reqctx.ready"). Qt main thread, which also pumps the browser.

#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/Clock.h>

#include <cef/CefBrowser.h>
#include <cef/CefRequestContext.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace vel::services::cefUtils {

// The largest proxy auto-config file read.
inline constexpr uint64_t kMaxPacFileBytes = 64ull * 1024 * 1024;
// One pump step of the wait.
inline constexpr int64_t kRequestContextPumpStepMs = 50;

class SharedRequestContextHandler : public CefRequestContextHandler {
public:
    // Its stopwatch starts here.
    SharedRequestContextHandler();

    void OnRequestContextInitialized(CefRefPtr<CefRequestContext> context) override;

    bool isInitialized() const { return mInitialized.load(std::memory_order_acquire); }
    // Milliseconds from construction to OnRequestContextInitialized; stored before isInitialized.
    int64_t initDurationMs() const { return mInitDurationMs.load(std::memory_order_acquire); }

private:
    vel::foundation::SimpleTimer mTimer;  // UI thread only
    std::atomic<int64_t> mInitDurationMs{0};
    std::atomic<bool> mInitialized{false};
    IMPLEMENT_REFCOUNTING(SharedRequestContextHandler);
};

// Get or create. A context that could not be created is a Fatal report and null, every time.
CefRefPtr<CefRequestContext> getSharedRequestContext();
bool isSharedRequestContextReady();
// Success at once when ready; else pumps until ready or timeoutMs passed (the error says so).
vel::Result<void, std::string> waitForSharedRequestContext(int timeoutMs);
// Lets the context and its handler go and forgets the profile cache path.
void releaseSharedRequestContext();

// On the global context first, then the host's own; each failure logged, neither stops the other.
void setContextPreference(CefBrowserHost& host, const std::string& name, const std::string& value);
// "proxy" to the PAC script that the Qt start-up wrote, as a data URL.
void setProxy(CefRequestContext& context);
// "proxy" back to the browser's default.
void clearProxy(CefRequestContext& context);
// "credentials_enable_service" false.
void disablePasswordManager(CefRequestContext& context);

// After a successful runtime initialisation: starts the cookie jar's manager and hands it the
// remember-me cookie, or clears a stale one of "browser.rememberMeCookie".
void initCookieManager();

namespace detail {
// The holder is gone and the readiness event may be sent again, as in a fresh process.
void resetSharedRequestContextForTests();
}  // namespace detail

}  // namespace vel::services::cefUtils
