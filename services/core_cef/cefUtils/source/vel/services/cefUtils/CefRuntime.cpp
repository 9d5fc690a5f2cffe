#include <vel/services/cefUtils/CefRuntime.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/file/Executable.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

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
std::atomic<bool> sInitialized{false};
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

bool isInitialized() { return sInitialized.load(std::memory_order_acquire); }

vel::Result<std::string, std::string> getBrowserCacheRootPath() {
    auto cef = vel::PlatformUtils::getCefPath();
    if (cef.isError()) return vel::makeError(cef.unwrapErrorUnchecked());
    const std::string folder = cef.unwrapUnchecked();
    if (folder.empty()) return vel::makeError(std::string("Browser cache root path is empty"));
    return vel::makeOk(vel::fs::joinPath(vel::fs::joinPath(folder, vel::PlatformUtils::getCefCacheSubfolderName()),
                                         vel::foundation::getExecutableName()));
}

std::string getBrowserCachePath() {
    auto root = getBrowserCacheRootPath();
    if (root.isError()) {
        VEL_LOG(WARN, "Unable to resolve browser cache path: {}", root.peekErrorUnchecked());
        return {};
    }
    return vel::fs::joinPath(root.unwrapUnchecked(), vel::PlatformUtils::getBrowserCacheFolderName());
}

void scheduleStaleProfileCleanup() {
    std::string path = getBrowserCachePath();
    if (path.empty()) return;
    vel::foundation::getGlobalIoQueue().push(vel::foundation::WrappedTask<void()>(
            [path = std::move(path)] {
                const vel::fs::Path target(path);
                auto exists = vel::fs::exists(target);
                if (exists.isError() || !exists.peekUnchecked()) return;
                auto removed = vel::fs::removeAll(target, true);
                if (removed.isError()) {
                    VEL_LOG(WARN, "Failed to remove the stale browser profile [{}], error: [{}]", path,
                            removed.peekErrorUnchecked());
                    return;
                }
                VEL_LOG(INFO, "Removed the stale pre-Chrome-bootstrap browser profile [{}]", path);
            },
            VEL_SOURCE_LOCATION));
}

bool isColdStart() { return sColdStart.load(std::memory_order_acquire); }

bool isInMemoryProfile() { return sInMemoryProfile.load(std::memory_order_acquire); }

void detail::clearStoredParameters() {
    std::lock_guard lock(sParamsMutex);
    sStoredParams.reset();
    sReady.store(false, std::memory_order_release);
    sInMemoryProfile.store(false, std::memory_order_release);
}

void detail::setInitialized(bool initialized) { sInitialized.store(initialized, std::memory_order_release); }

}  // namespace vel::services::cefUtils
