#include <vel/services/cefUtils/CefRuntime.h>

#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/cefQtUtils/BrowserItemTypes.h>
#include <vel/services/cefQtUtils/CefAccessibleInterface.h>
#include <vel/services/cefUtils/AppHandler.h>
#include <vel/services/cefUtils/BrowserLifeSpanHandler.h>
#include <vel/services/cefUtils/MessagePump.h>
#include <vel/services/cefUtils/SharedRequestContext.h>
#include <vel/services/cefUtils/WebDebugPort.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace vel::services::cefUtils {

namespace {

// The parameters are written and read on the main thread; the mutex keeps a stray reader honest.
std::mutex sParamsMutex;
std::optional<CefInitParams> sStoredParams;
std::atomic<bool> sInitialized{false};
std::atomic<bool> sPumpStarted{false};
std::atomic<bool> sColdStart{false};
std::atomic<bool> sInMemoryProfile{false};
std::mutex sSkirrowMutex;
std::string sSkirrowVersion;  // guarded by sSkirrowMutex

CefRefPtr<AppHandler> gAppHandler;  // main thread

constexpr int64_t kColdStartPumpMs = 100;
constexpr int64_t kShutdownWaitMs = 5000;
constexpr int64_t kShutdownPumpStepMs = 100;
constexpr int64_t kShutdownFinalPumpMs = 500;

const vel::config::ConfigSystem* configSystem() {
    return vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
}

template <class T>
T configValue(const std::string& key, const T& fallback) {
    const auto* config = configSystem();
    return config != nullptr ? config->get<T>(key, fallback) : fallback;
}

std::optional<CefInitParams> storedParams() {
    std::lock_guard lock(sParamsMutex);
    return sStoredParams;
}

// The application class check. Linux has no application class to check, so it holds.
vel::Result<void, CefInitError> verifyCefPlatform() { return vel::makeOk(); }

std::string cefLogFile() {
    const std::string override = configValue<std::string>("logging.directoryOverride", std::string());
    const std::string folder = override.empty() ? vel::PlatformUtils::getLogsPath("", false) : override;
    return vel::fs::joinPath(folder, "cef.log");
}

void pumpFor(int64_t ms) {
    if (auto* pump = getMessagePump()) pump->pumpMessageLoopFor(ms);
}

void waitForNoActiveBrowsers(int64_t timeoutMs) {
    const auto started = std::chrono::steady_clock::now();
    while (BrowserLifeSpanHandler::liveBrowserCount() != 0) {
        VEL_LOG(DEBUG, "Waiting for browsers to close, active-browsers:[{}]",
                BrowserLifeSpanHandler::liveBrowserCount());
        pumpFor(kShutdownPumpStepMs);
        // Whole seconds only: the wait ends at the first full second past the time-out.
        const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        if (std::chrono::duration_cast<std::chrono::milliseconds>(seconds).count() > timeoutMs) break;
    }
    const int remaining = BrowserLifeSpanHandler::liveBrowserCount();
    if (remaining != 0) {
        VEL_LOG(WARN, "Wait for browsers to close timed-out, active-browsers:[{}]", remaining);
        VEL_LOG(WARN, "Not all browsers closed before CEF shutdown");
    } else {
        VEL_LOG(DEBUG, "No active browsers");
    }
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

vel::Result<CefSettings, CefInitError> buildCefSettings(const CefInitParams& params) {
    CefSettings settings;
    // Pages come from the network: the renderer sandbox stays on unless a configurable build
    // is told otherwise.
    settings.no_sandbox = vel::isConfigurableBuild && configValue<bool>("cef.noSandbox", false) ? 1 : 0;
    settings.external_message_pump = 1;
    settings.windowless_rendering_enabled = 1;
    if (const int port = getWebDebugPort(); port > 0) settings.remote_debugging_port = port;
    const std::string userAgentName = configValue<std::string>("app.userAgentName", std::string());
    if (!userAgentName.empty()) {
        const auto build = vel::apps::getBuildVersion();
        const std::string version = fmt::format("{}.{}.{}.{}", build.major, build.minor, build.build, build.rev);
        settings.user_agent_product =
                fmt::format("Ambrel/10.6.0.00000 {}/{} Chrome/{}.{}.{}.{}", userAgentName, version, 128, 0, 6613, 138);
    }
    settings.log_severity = static_cast<cef_log_severity_t>(configValue<int>("cef.logLevel", LOGSEVERITY_WARNING));
    settings.log_file = cefLogFile();
    auto root = getBrowserCacheRootPath();
    if (root.isError()) {
        std::string message = fmt::format("Failed to construct CEF settings: {}", root.peekErrorUnchecked());
        VEL_LOG(ERROR, "{}", message);
        return vel::makeError(CefInitError{CefInitErrorCode::InitializeFailed, std::move(message)});
    }
    settings.root_cache_path = root.peekUnchecked();
    if (!params.inMemoryProfile) settings.cache_path = root.peekUnchecked();
    VEL_ASSERT(Fatal, !params.subProcessPath.empty());
    VEL_ASSERT(Fatal, !params.bundlePath.empty());
    VEL_ASSERT(Fatal, !params.frameworkPath.empty());
    settings.browser_subprocess_path = params.subProcessPath;
    settings.main_bundle_path = params.bundlePath;
    settings.framework_dir_path = params.frameworkPath;
    const std::string resources = vel::fs::joinPath(params.frameworkPath, "Resources");
    settings.resources_dir_path = resources;
    settings.locales_dir_path = resources;
    return vel::makeOk(std::move(settings));
}

vel::Result<void, CefInitError> init(const CefInitParams& params, const CefInitOptions& options) {
    if (sInitialized.load(std::memory_order_acquire)) {
        static constexpr const char kOnce[] = "CEF init can only be called once";
        VEL_ASSERT_UNCONDITIONAL(Error, "{}", kOnce);
        return vel::makeError(CefInitError{CefInitErrorCode::AlreadyInitialized, kOnce});
    }
    if (!options.initializeNow) {
        std::lock_guard lock(sParamsMutex);
        sStoredParams = params;
        return vel::makeOk();
    }
    if (auto platform = verifyCefPlatform(); platform.isError()) {
        const CefInitError error = platform.unwrapErrorUnchecked();
        VEL_LOG(ERROR, "CEF platform verification, error: [{}]", error.message);
        VEL_ASSERT_UNCONDITIONAL(Error, "CEF platform verification, error: [{}]", error.message);
        return vel::makeError(error);
    }
    sInMemoryProfile.store(params.inMemoryProfile, std::memory_order_release);
    auto settings = buildCefSettings(params);
    if (settings.isError()) return vel::makeError(settings.unwrapErrorUnchecked());

    VEL_LOG(DEBUG, "Cef init: QuarnCefSubProcess.exe path: {}", params.subProcessPath);
    auto exists = vel::fs::exists(vel::fs::Path(params.subProcessPath));
    if (exists.isError() || !exists.peekUnchecked()) {
        VEL_LOG(ERROR, "Cef init: QuarnCefSubProcess.exe does not exist");
        return vel::makeError(
                CefInitError{CefInitErrorCode::SubProcessMissing,
                             fmt::format("Failed to initialize CEF. QuarnCefSubProcess.exe does not exist. {}",
                                         params.subProcessPath)});
    }

    gAppHandler = new AppHandler();
    const bool dynamicPump = vel::services::featureFlags::isFeatureEnabled("cef_pump_dynamic", false);
    gMessagePump = std::make_unique<cefQtUtils::CefQtMessagePump>(dynamicPump ? cefQtUtils::PumpStatus::Idle
                                                                              : cefQtUtils::PumpStatus::High);
    const CefMainArgs args(params.argc, params.argv);
    if (!CefInitialize(args, settings.peekUnchecked(), gAppHandler, nullptr)) {
        gAppHandler = nullptr;
        gMessagePump.reset();
        return vel::makeError(CefInitError{CefInitErrorCode::InitializeFailed, "Failed to initialize CEF"});
    }
    cefQtUtils::registerCefQmlWindow();
    cefQtUtils::registerCefQmlItem();
    if (configValue<bool>("cef.accessibility.enabled", true)) cefQtUtils::installCefAccessibleFactory();
    sInitialized.store(true, std::memory_order_release);
    return vel::makeOk();
}

vel::Result<void, CefInitError> ensureWebRuntimeReady() {
    namespace foundation = vel::foundation;
    VEL_ASSERT(Fatal, foundation::isCurrentThreadQueue(foundation::getMainQueue()),
               "CEF web runtime must be initialized on the main thread");
    const bool wasInitialized = sInitialized.load(std::memory_order_acquire);
    if (!wasInitialized) {
        sColdStart.store(true, std::memory_order_release);
        const std::optional<CefInitParams> params = storedParams();
        if (!params) {
            static constexpr const char kNotSet[] = "Failed to initialize CEF. Runtime parameters were not set";
            VEL_ASSERT_UNCONDITIONAL(Error, "{}", kNotSet);
            return vel::makeError(CefInitError{CefInitErrorCode::RuntimeUnavailable, kNotSet});
        }
        auto initialized = init(*params, CefInitOptions{true});
        if (initialized.isError()) return initialized;
        initCookieManager();
    }
    start();
    if (!wasInitialized) pumpFor(kColdStartPumpMs);
    const int timeoutMs = configValue<int>("cef.requestContextReadyTimeoutMs", 5000);
    auto context = waitForSharedRequestContext(timeoutMs);
    if (context.isError()) {
        const std::string error = context.unwrapErrorUnchecked();
        VEL_LOG(ERROR, "Failed to initialize shared CEF request context, error: [{}]", error);
        VEL_ASSERT_UNCONDITIONAL(Error, "Failed to initialize shared CEF request context, error: [{}]", error);
        return vel::makeError(CefInitError{CefInitErrorCode::RequestContextFailed, error});
    }
    return vel::makeOk();
}

void start() {
    if (!sInitialized.load(std::memory_order_acquire) || !gMessagePump) {
        VEL_LOG(WARN, "Skipping CEF start because CEF initialization did not complete");
        return;
    }
    if (sPumpStarted.load(std::memory_order_acquire)) {
        VEL_LOG(DEBUG, "Skipping CEF start because CEF message pump is already started");
        return;
    }
    gMessagePump->start();
    sPumpStarted.store(true, std::memory_order_release);
}

void stop() {
    if (!sInitialized.load(std::memory_order_acquire) || !gMessagePump) {
        VEL_LOG(DEBUG, "Skipping CEF stop because CEF initialization did not complete");
        return;
    }
    VEL_LOG(DEBUG, "Shutting down CEF");
    if (BrowserLifeSpanHandler::liveBrowserCount() != 0) {
        VEL_LOG(DEBUG, "Active browsers detected at shutdown, requesting close");
        BrowserLifeSpanHandler::closeAllBrowsers();
    }
    waitForNoActiveBrowsers(kShutdownWaitMs);
    pumpFor(kShutdownFinalPumpMs);
    VEL_LOG(DEBUG, "Shutdown CEF");
    releaseSharedRequestContext();
    CefShutdown();
    if (sPumpStarted.load(std::memory_order_acquire)) {
        gMessagePump->stop();
        sPumpStarted.store(false, std::memory_order_release);
    } else {
        VEL_LOG(DEBUG, "Skipping CEF message pump stop because it was not started");
    }
    sInitialized.store(false, std::memory_order_release);
    VEL_LOG(DEBUG, "CEF shutdown complete");
}

void initPlatform() {
    auto platform = verifyCefPlatform();
    if (platform.isError()) {
        const std::string message = platform.peekErrorUnchecked().message;
        VEL_LOG(ERROR, "Failed to initialize CEF platform: [{}]", message);
        VEL_ASSERT_UNCONDITIONAL(Error, "Failed to initialize CEF platform: [{}]", message);
    }
}

void resetRuntime() {
    gAppHandler = nullptr;
    gMessagePump.reset();
    sInitialized.store(false, std::memory_order_release);
    sPumpStarted.store(false, std::memory_order_release);
}

AppHandler* getAppHandler() {
    VEL_ASSERT(Fatal, gAppHandler);
    return gAppHandler.get();
}

bool isMessagePumpStarted() { return sPumpStarted.load(std::memory_order_acquire); }

void setSkirrowVersion(std::string version) {
    std::lock_guard lock(sSkirrowMutex);
    sSkirrowVersion = std::move(version);
}

std::string getSkirrowVersion() {
    std::lock_guard lock(sSkirrowMutex);
    return sSkirrowVersion;
}

bool isInitialized() { return sInitialized.load(std::memory_order_acquire); }

vel::Result<std::string, std::string> getBrowserCacheRootPath() {
    auto cef = vel::PlatformUtils::getCefPath();
    if (cef.isError()) return vel::makeError(cef.unwrapErrorUnchecked());
    const std::string folder = cef.unwrapUnchecked();
    if (folder.empty()) return vel::makeError(std::string("Browser cache root path is empty"));
    auto created = vel::fs::createDirectories(vel::fs::Path(folder));
    if (created.isError()) {
        return vel::makeError(
                fmt::format("Failed to create the folder [{}], error: [{}]", folder, created.peekErrorUnchecked()));
    }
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
    sInMemoryProfile.store(false, std::memory_order_release);
}

void detail::setInitialized(bool initialized) { sInitialized.store(initialized, std::memory_order_release); }

void detail::setInMemoryProfile(bool inMemory) { sInMemoryProfile.store(inMemory, std::memory_order_release); }

}  // namespace vel::services::cefUtils
