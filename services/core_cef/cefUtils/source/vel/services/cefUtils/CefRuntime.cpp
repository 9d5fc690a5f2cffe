#include <vel/services/cefUtils/CefRuntime.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/PathStrings.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace vel::services::cefUtils {

namespace {

// The flags are read from any thread; the parameters are written and read on the main thread,
// the mutex only keeps a stray reader honest.
std::mutex sParamsMutex;
std::optional<CefInitParams> sStoredParams;
std::atomic<bool> sReady{false};
std::atomic<bool> sColdStart{false};
std::atomic<bool> sInMemoryProfile{false};

bool hasStoredParams() {
    std::lock_guard lock(sParamsMutex);
    return sStoredParams.has_value();
}

}  // namespace

CefInitParams::CefInitParams(int argc, char** argv, bool inMemoryProfile, std::string subProcessPath)
    : argc(argc),
      argv(argv),
      inMemoryProfile(inMemoryProfile),
      subProcessPath(std::move(subProcessPath)),
      bundlePath(vel::PlatformUtils::getMainBundlePath()),
      frameworkPath(
              vel::fs::joinPath(vel::PlatformUtils::getFrameworksPath(), "Chromium Embedded Framework.framework")) {}

vel::Result<void, CefInitError> init(const CefInitParams& params, const CefInitOptions& options) {
    if (options.initializeNow) {
        return vel::makeError(CefInitError{CefInitErrorCode::InitializeFailed, "Failed to initialize CEF"});
    }
    std::lock_guard lock(sParamsMutex);
    sStoredParams = params;
    sInMemoryProfile.store(params.inMemoryProfile, std::memory_order_release);
    return vel::makeOk();
}

vel::Result<void, CefInitError> ensureWebRuntimeReady() {
    namespace foundation = vel::foundation;
    VEL_ASSERT(Fatal, foundation::isCurrentThreadQueue(foundation::getMainQueue()),
               "CEF web runtime must be initialized on the main thread");
    if (!sReady.load(std::memory_order_acquire)) {
        sColdStart.store(true, std::memory_order_release);
        if (!hasStoredParams()) {
            static constexpr const char kNotSet[] = "Failed to initialize CEF. Runtime parameters were not set";
            VEL_ASSERT_UNCONDITIONAL(Error, "{}", kNotSet);
            return vel::makeError(CefInitError{CefInitErrorCode::RuntimeUnavailable, kNotSet});
        }
        sReady.store(true, std::memory_order_release);
    }
    return vel::makeOk();
}

bool isColdStart() { return sColdStart.load(std::memory_order_acquire); }

bool isInMemoryProfile() { return sInMemoryProfile.load(std::memory_order_acquire); }

void detail::clearStoredParameters() {
    std::lock_guard lock(sParamsMutex);
    sStoredParams.reset();
    sReady.store(false, std::memory_order_release);
    sInMemoryProfile.store(false, std::memory_order_release);
}

}  // namespace vel::services::cefUtils
