/*
 * Applies the application's settings to the browser's command lines, AppHandler for the browser
 * process itself and BrowserProcessHandler for each child it launches. Settings are read from the
 * ConfigSystem singleton at the moment of each call, and without one they count as false or empty.
 * The child launch hook also picks out GPU processes and notes their launch times. Once enough
 * launches fall into the window, it removes the GPU cache folder, sends one telemetry event and
 * stops tracking.
 */
#include <vel/services/cefUtils/AppHandler.h>

#include <vel/services/cefQtUtils/SchemeHandlers.h>
#include <vel/services/cefUtils/MessagePump.h>
#include <vel/services/cefUtils/ProfileCachePath.h>
#include <vel/services/cefUtils/WebDebugPort.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vel::services::cefUtils {

namespace {

// May return null, as the hooks can run while no configuration exists; both readers below check
// for it.
const vel::config::ConfigSystem* configSystem() {
    return vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
}

bool configBool(const char* key) {
    const auto* config = configSystem();
    return config != nullptr && config->get<bool>(key, false);
}

std::string configString(const char* key) {
    const auto* config = configSystem();
    return config != nullptr ? config->get<std::string>(key, std::string()) : std::string();
}

// Steady time never jumps with the wall clock, so a changed system time can't fake or hide a crash
// loop.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// The outcome code of the recovery: 0 removed or nothing to remove, -1 no profile path yet,
// else the system's error code.
int32_t clearGpuCache() {
    // The folder lies inside the profile, so without a profile path there is nothing to build it
    // from, and -1 tells this apart from a removal that failed.
    const std::string profile = getProfileCachePath();
    if (profile.empty()) {
        VEL_LOG(ERROR,
                "Cannot clear GPU cache for crash-loop recovery: the browser profile cache path is not resolved yet");
        return -1;
    }
    const std::string folder = vel::fs::joinPath(profile, "GPUCache");
    // A missing folder counts as success, since the cache is as empty as the recovery wants it.
    if (!vel::foundation::directory::exists(folder)) return 0;
    // Links inside the cache are removed, never followed.
    auto removed = vel::fs::removeAll(vel::fs::Path(folder), true);
    if (removed.isError()) {
        const int32_t code = removed.peekErrorUnchecked();
        VEL_LOG(ERROR, "Failed to clear GPU cache: [{}], error: [{}]", folder, code);
        return code;
    }
    VEL_LOG(WARN, "GPU cache cleared for crash-loop recovery: [{}]", folder);
    return 0;
}

}  // namespace

void appendSwitchListItem(CefRefPtr<CefCommandLine> commandLine, const std::string& switchName,
                          const std::string& item) {
    // Appending a switch again replaces its value, so the old list is read first and written back
    // in front: "A" and the item "B" give "A,B".
    const std::string current = commandLine->GetSwitchValue(switchName).ToString();
    commandLine->AppendSwitchWithValue(switchName, current.empty() ? item : current + "," + item);
}

// mClock is const and filled here with either the given clock or the steady one, so it can be
// called later without a check.
BrowserProcessHandler::BrowserProcessHandler(Clock clock) : mClock(clock ? std::move(clock) : Clock(&steadyNowNs)) {}

void BrowserProcessHandler::OnRegisterCustomPreferences(cef_preferences_type_t type,
                                                        CefPreferenceRegistrar* registrar) {
    (void)type;
    (void)registrar;
}

void BrowserProcessHandler::OnContextInitialized() {
    const std::string path = vel::fs::joinPath(vel::PlatformUtils::getResourcePath(), "crl-set");
    // The load only starts here and gives back no result, hence the log speaks of a request.
    CefLoadCRLSetsFile(path);
    VEL_LOG(INFO, "Requested CEF CRLSet load from [{}]", path);
}

void BrowserProcessHandler::OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> commandLine) {
    if (configBool("qt.webSmoothScrollingEnabled")) commandLine->AppendSwitch("enable-smooth-scrolling");
    const std::string angle = configString("cef.angleBackend");
    if (!angle.empty()) commandLine->AppendSwitchWithValue("use-angle", angle);
    // Taken after the switches above were added, so the log shows the command line as the child
    // gets it.
    const std::string text = commandLine->GetCommandLineString().ToString();
    VEL_LOG(DEBUG, "Create CEF process: [{}]", text);
    // The process type is found by searching the whole text, so other child types pass without
    // touching the launch times.
    if (text.find("--type=gpu-process") != std::string::npos) trackGpuProcessLaunch();
}

bool BrowserProcessHandler::OnAlreadyRunningAppRelaunch(CefRefPtr<CefCommandLine> commandLine,
                                                        const CefString& currentDirectory) {
    (void)commandLine;
    (void)currentDirectory;
    // False leaves the relaunch to the browser's default handling.
    return false;
}

void BrowserProcessHandler::OnScheduleMessagePumpWork(int64_t delayMs) {
    // Without a message pump the request is dropped.
    if (auto* pump = getMessagePump()) pump->scheduleWork(delayMs);
}

CefRefPtr<CefClient> BrowserProcessHandler::GetDefaultClient() { return nullptr; }

CefRefPtr<CefRequestContextHandler> BrowserProcessHandler::GetDefaultRequestContextHandler() { return nullptr; }

void BrowserProcessHandler::trackGpuProcessLaunch() {
    // Held to the end, through the removal of the cache too, so a launch on another thread waits
    // and then finds the loop handled.
    std::lock_guard lock(mGpuMutex);
    if (mCrashLoopHandled) return;
    const int64_t now = mClock();
    mGpuLaunchTimes.push_back(now);
    const int64_t cutOff = now - kGpuCrashLoopWindowNs;
    // Keeps launches up to and including 10 s old. Launches at 0, 2, 4, 6 and 8 s all stay, and
    // the fifth triggers the recovery. At 0, 3, 6, 9 and 12 s the cut-off is 2 s at the fifth, so
    // the first is dropped and four are too few.
    std::erase_if(mGpuLaunchTimes, [cutOff](int64_t time) { return time < cutOff; });
    if (mGpuLaunchTimes.size() < kGpuCrashLoopLaunches) return;

    VEL_LOG(WARN, "GPU process crash-loop detected: [{}] launches in [{}]s", mGpuLaunchTimes.size(),
            kGpuCrashLoopWindowNs / 1'000'000'000);
    const int32_t code = clearGpuCache();
    // The list holds at least five times here, so there is a minimum. Searching for it avoids
    // relying on the order of times from a supplied clock. Launches from 0 to 8 s give a duration
    // of 8000 ms.
    const int64_t oldest = *std::min_element(mGpuLaunchTimes.begin(), mGpuLaunchTimes.end());
    vel::foundation::TelemetryEvent event("cef.gpu.cras");
    event.setParam("type", std::string("loop_detected"));
    event.setParam("dur", static_cast<int64_t>((now - oldest) / 1'000'000));
    event.setParam("ecod", code);
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
    // Set whatever the outcome, a failed removal included, so neither the removal nor the event is
    // repeated by this handler.
    mCrashLoopHandled = true;
}

// Created once and kept by reference count, so the launch times survive between calls of
// GetBrowserProcessHandler.
AppHandler::AppHandler(BrowserProcessHandler::Clock gpuLaunchClock)
    : mBrowserProcessHandler(new BrowserProcessHandler(std::move(gpuLaunchClock))) {}

void AppHandler::OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) {
    // An empty type means the browser process; child command lines are handled in
    // OnBeforeChildProcessLaunch.
    if (!processType.empty()) return;
    if (configBool("cef.useMockKeychain")) commandLine->AppendSwitch("use-mock-keychain");
    commandLine->AppendSwitchWithValue("keychain-service-name", kKeychainServiceName);
    // Certificate checks off for every page: a test setting, which a release build never reads.
    if (vel::isConfigurableBuild && configBool("cef.ignoreCertErrors")) {
        commandLine->AppendSwitch("ignore-certificate-errors");
        VEL_LOG(WARN, "Certificate errors are ignored by the embedded browser (cef.ignoreCertErrors)");
    }
    // Goes through the list helper because the switch may already carry features, which a plain
    // append would drop.
    appendSwitchListItem(commandLine, "enable-features", "EstablishGpuChannelAsync");
    const int port = getWebDebugPort();
    if (port > 0)
        commandLine->AppendSwitchWithValue("remote-allow-origins", "http://localhost:" + std::to_string(port));
    // The feature is off unless the setting turns it on, so it is also off when there is no
    // configuration.
    if (!configBool("cef.mediaRouterEnabled")) appendSwitchListItem(commandLine, "disable-features", "MediaRouter");
    commandLine->AppendSwitch("disable-back-forward-cache");
}

void AppHandler::OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) {
    vel::services::cefQtUtils::registerCustomSchemes(registrar);
}

CefRefPtr<CefResourceBundleHandler> AppHandler::GetResourceBundleHandler() { return nullptr; }

CefRefPtr<CefBrowserProcessHandler> AppHandler::GetBrowserProcessHandler() { return mBrowserProcessHandler; }

CefRefPtr<CefRenderProcessHandler> AppHandler::GetRenderProcessHandler() { return nullptr; }

}  // namespace vel::services::cefUtils
