#pragma once

// The embedded browser's runtime: init fills the settings and starts the browser with the
// process's application handler and message pump, ensureWebRuntimeReady does that on first need
// (the start-up stores the parameters with a deferred init), start starts the pump and stop
// closes the browsers and shuts the browser down. Main thread; the flags may be read anywhere.

#include <vel/foundation/result/Result.h>

#include <cef/CefInit.h>

#include <cstdint>
#include <string>

namespace vel::services::cefUtils {

enum class CefInitErrorCode : int32_t {
    RuntimeUnavailable = 0,
    SubProcessMissing = 3,
    InitializeFailed = 4,
    AlreadyInitialized = 5,
    RequestContextFailed = 6,
};

struct CefInitError {
    CefInitErrorCode code = CefInitErrorCode::RuntimeUnavailable;
    std::string message;
};

// Copied into the module by init.
struct CefInitParams {
    CefInitParams() = default;
    // bundlePath is the main bundle's path, frameworkPath its frameworks folder joined with
    // "Chromium Embedded Framework.framework".
    CefInitParams(int argc, char** argv, bool inMemoryProfile, std::string subProcessPath);

    int argc = 0;
    char** argv = nullptr;
    // The global browser profile is not written to disk.
    bool inMemoryProfile = false;
    // The helper the runtime starts for its renderer, GPU and utility processes.
    std::string subProcessPath;
    std::string bundlePath;
    std::string frameworkPath;
};

struct CefInitOptions {
    // False only stores the parameters for a later ensureWebRuntimeReady.
    bool initializeNow = false;
};

class AppHandler;

// Once initialised, a second call is AlreadyInitialized. Deferred: stores a copy of params and
// does nothing else. Immediate: builds the settings, checks the sub-process exists, makes the
// application handler and the pump, and calls CefInitialize; on success registers the browser
// items' QML types. A failure leaves neither handler nor pump, and may be retried.
vel::Result<void, CefInitError> init(const CefInitParams& params, const CefInitOptions& options);

// The settings init starts the browser with. "cef.noSandbox" turns the renderer sandbox off only
// in a configurable build.
vel::Result<CefSettings, CefInitError> buildCefSettings(const CefInitParams& params);

// Main thread only (a Fatal report elsewhere). Initialises from the stored parameters when
// needed (without them: an Error report and RuntimeUnavailable "Failed to initialize CEF.
// Runtime parameters were not set"), starts the pump, pumps 100 ms on a cold start and waits for
// the shared request context ("cef.requestContextReadyTimeoutMs", RequestContextFailed).
vel::Result<void, CefInitError> ensureWebRuntimeReady();

// Starts the pump once the runtime is initialised.
void start();
// Closes the browsers, waits for them about 6 s, pumps 500 ms, releases the shared request
// context and shuts the browser down. The handler and pump stay until resetRuntime.
void stop();
// The application class check; there is none to make on Linux.
void initPlatform();
// Releases the application handler and the pump; clears the initialised and pump-started flags.
void resetRuntime();

// The process's application handler; while there is none, a Fatal report and null.
AppHandler* getAppHandler();

// The runtime completed its initialisation (and was not stopped since).
bool isInitialized();
bool isMessagePumpStarted();
// Set by the first ensureWebRuntimeReady that found the runtime not yet ready; never cleared.
bool isColdStart();
// The inMemoryProfile of the last immediate init.
bool isInMemoryProfile();

// The text after the user agent's " Skirrow/"; empty until set. Any thread.
void setSkirrowVersion(std::string version);
std::string getSkirrowVersion();

// "<application data>/CEF/2/<executable name>"; the application-data folder's "CEF" is created
// when missing. The error is a text.
vel::Result<std::string, std::string> getBrowserCacheRootPath();
// The root's "BrowserCache": the profile folder of the older storage layout. "" (WARN) when the
// root cannot be resolved.
std::string getBrowserCachePath();
// Posts the removal of the old-layout profile folder to "global-io" (nothing when its path is
// unknown). A missing folder is left alone; links inside it are removed, never followed.
void scheduleStaleProfileCleanup();

namespace detail {
// Forgets the stored parameters, so that a test starts from a process that stored none.
void clearStoredParameters();
// The runtime's initialised flag, as a successful initialisation and a stop set it.
void setInitialized(bool initialized);
// The in-memory-profile flag, as an immediate init sets it.
void setInMemoryProfile(bool inMemory);
}  // namespace detail

}  // namespace vel::services::cefUtils
