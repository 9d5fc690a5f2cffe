#pragma once

// The application's two hooks into the browser process. AppHandler adjusts the browser
// process's command line before start and registers the "qrc" and "quarnlogin" schemes;
// its BrowserProcessHandler loads the revocation list once the browser context exists, adjusts
// every child process's command line, forwards pump requests to the process's message pump, and
// recovers from a GPU process that keeps crashing by removing the profile's GPU cache, once per
// process. The browser calls them on its own threads.

#include <cef/CefApp.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::cefUtils {

// The keychain service the browser keeps its secrets under; peers look it up by this name.
inline constexpr const char kKeychainServiceName[] = "Quarn app Safe Storage";

// GPU launches this close together, this many of them, are a crash loop.
inline constexpr int64_t kGpuCrashLoopWindowNs = 10'000'000'000;
inline constexpr size_t kGpuCrashLoopLaunches = 5;

// Adds item to the comma-separated value of the switch: "old,item", or "item" alone when the
// switch is missing or empty. The new value replaces the old.
void appendSwitchListItem(CefRefPtr<CefCommandLine> commandLine, const std::string& switchName,
                          const std::string& item);

class BrowserProcessHandler : public CefBrowserProcessHandler {
public:
    // Steady-clock nanoseconds; the GPU launch times are read from it.
    using Clock = std::function<int64_t()>;

    // A null clock is the steady clock.
    explicit BrowserProcessHandler(Clock clock = nullptr);

    void OnRegisterCustomPreferences(cef_preferences_type_t type, CefPreferenceRegistrar* registrar) override;
    void OnContextInitialized() override;
    void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> commandLine) override;
    bool OnAlreadyRunningAppRelaunch(CefRefPtr<CefCommandLine> commandLine, const CefString& currentDirectory) override;
    void OnScheduleMessagePumpWork(int64_t delayMs) override;
    CefRefPtr<CefClient> GetDefaultClient() override;
    CefRefPtr<CefRequestContextHandler> GetDefaultRequestContextHandler() override;

private:
    void trackGpuProcessLaunch();

    const Clock mClock;
    // The browser serialises GPU launches; the mutex keeps that an assumption we need not make.
    std::mutex mGpuMutex;
    std::vector<int64_t> mGpuLaunchTimes;  // guarded by mGpuMutex
    bool mCrashLoopHandled = false;        // guarded by mGpuMutex
    IMPLEMENT_REFCOUNTING(BrowserProcessHandler);
};

class AppHandler : public CefApp {
public:
    // gpuLaunchClock goes to the browser-process handler (null: the steady clock).
    explicit AppHandler(BrowserProcessHandler::Clock gpuLaunchClock = nullptr);

    void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override;
    void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) override;
    CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() override;
    // A new reference to the one handler.
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override;
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override;

private:
    const CefRefPtr<BrowserProcessHandler> mBrowserProcessHandler;
    IMPLEMENT_REFCOUNTING(AppHandler);
};

}  // namespace vel::services::cefUtils
