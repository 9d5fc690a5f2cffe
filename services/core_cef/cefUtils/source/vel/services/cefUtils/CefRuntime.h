#pragma once

// The embedded browser's runtime, as far as this build has one: the start-up stores the runtime
// parameters, and ensureWebRuntimeReady, asked before every web window, refuses while none are
// stored. No browser process stands behind the browser items yet, so stored parameters are all
// a web window needs. Main thread.

#include <vel/foundation/result/Result.h>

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

// Deferred: stores params and succeeds. Immediate initialisation needs the browser runtime,
// which this build does not link: "Failed to initialize CEF" (InitializeFailed).
vel::Result<void, CefInitError> init(const CefInitParams& params, const CefInitOptions& options);

// Main thread only (a Fatal report elsewhere). Without stored parameters: an Error report and
// RuntimeUnavailable "Failed to initialize CEF. Runtime parameters were not set".
vel::Result<void, CefInitError> ensureWebRuntimeReady();

// The runtime completed its initialisation (and was not stopped since).
bool isInitialized();
// Set by the first ensureWebRuntimeReady that found the runtime not yet ready; never cleared.
bool isColdStart();
// The stored parameters' inMemoryProfile; false while none are stored.
bool isInMemoryProfile();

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
}  // namespace detail

}  // namespace vel::services::cefUtils
