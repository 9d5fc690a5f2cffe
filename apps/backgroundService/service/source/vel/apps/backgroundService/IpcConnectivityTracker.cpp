/*
 * Counts IPC connections by client name and decides, when the last one goes, whether the service
 * should stay. Each change is first announced to the listeners and then counted. An empty set with
 * no background work configured turns off automatic start and begins a countdown, which a new
 * connection cancels. If the countdown expires, a task on another queue ends the service. Settings
 * are read afresh at each decision, so a change takes effect with the next event.
 */
#include <vel/apps/backgroundService/IpcConnectivityTracker.h>

#include <vel/apps/appCore/ProcessControl.h>
#include <vel/apps/serviceControllers/OsServiceController.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>
#include <vel/services/ipc/PeerIdentity.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/ServiceControlManager.h>

namespace vel::apps {

namespace {

using vel::foundation::utils::Singleton;

constexpr const char kAgentLabel[] = "com.quarn.app.backgroundAgent";
constexpr const char kAgentExecutable[] = "QuarnBackgroundAgent";
// The function these lines name in the logs.
constexpr std::string_view kStopAutoStartFunction = "void (anonymous namespace)::stopBgsAndBgaAutoStart()";

// Works before the configuration exists or after it has gone: the unchecked getter may give null,
// and the fallback is then the answer.
template <class T>
T configValue(const std::string& key, const T& fallback) {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback, false) : fallback;
}

void logError(std::string_view text) {
    auto* logger = Singleton<vel::ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled()) logger->log(vel::LogSeverity::ERROR, kStopAutoStartFunction, text);
}

// A failure to disable the daemon is logged and the agent is still tried. The agent step needs the
// id of the user running it, so without that id the function ends there.
void stopBgsAndBgaAutoStart() {
    using vel::services::platform::ServiceControlManager;
    if (auto disabled = ServiceControlManager::disableDaemon(kBackgroundServiceLabel); disabled.isError()) {
        logError(vel::expandFormatToStr("Could not stop bgs start at boot. {}", disabled.peekErrorUnchecked()));
    }
    auto userId = vel::foundation::process::getUserIdForExecutable(kAgentExecutable);
    if (userId.isError()) {
        logError(vel::expandFormatToStr("Could not determine bga user id. {}", userId.peekErrorUnchecked()));
        return;
    }
    if (auto disabled = ServiceControlManager::disableAgent(kAgentLabel, std::to_string(userId.peekUnchecked()));
        disabled.isError()) {
        logError(vel::expandFormatToStr("Could not stop bga start at boot. {}", disabled.peekErrorUnchecked()));
    }
}

}  // namespace

bool isDesktopClientName(const std::string& clientName) {
    if (clientName == kDesktopClientName) return true;
    if (!vel::gDeveloperMode.load()) return false;
    const std::string standIn = configValue<std::string>(kDesktopClientStandInSetting, "");
    return !standIn.empty() && clientName == standIn && !vel::services::ipc::isSuiteProgramName(standIn);
}

// Listeners are told before the idle check and even when idle shutdown is switched off.
void IpcConnectivityTracker::connectivityChanged(const std::string& clientName, const bool connected) {
    VEL_LOG(INFO, "IPC - Connection Changed: {} : {}", clientName, connected ? "Connected" : "Disconnected");
    mClientConnectivityChanged.notify(clientName, connected);
    if (isDesktopClientName(clientName)) mDesktopClientConnectivityChanged.notify(connected);
    if (!configValue<bool>("flags.enableIdleServiceShutdown", true)) return;

    bool empty = false;
    {
        // The lock covers only the counting and ends with this block, so quitting or starting the
        // countdown happens without it.
        std::lock_guard lock(mClientsMutex);
        if (connected) {
            ++mConnectedClients[clientName];
        } else {
            // A name that never connected changes nothing, but an empty set still counts as idle.
            if (auto found = mConnectedClients.find(clientName); found != mConnectedClients.end()) {
                // With two connections of one name the first disconnect leaves a count of 1 and
                // the name stays; the second reaches 0 and removes it, which can empty the set.
                if (--found->second == 0) mConnectedClients.erase(found);
            }
            empty = mConnectedClients.empty();
        }
    }
    if (empty) {
        // With multiple instances the service quits at once, without a countdown. When the launch
        // helper was the last to go, the background work check below decides instead.
        if (configValue<bool>("app.multipleInstances", false) && clientName != kLaunchHelperClientName) {
            vel::OsServiceController::quit();
            return;
        }
        // By default this is true && (true || false), so the service stays. It goes idle when
        // standalone running is off, or when both automatic updates and continued installs are
        // off.
        const bool backgroundWork = configValue<bool>("machine.bgsStandaloneEnabled", true) &&
                                    (configValue<bool>("machine.autoUpdate", true) ||
                                     configValue<bool>("user.continuedContentInstalls", false));
        if (!backgroundWork) {
            stopBgsAndBgaAutoStart();
            beginDelayedShutdown();
            return;
        }
    }
    if (mShutdownTimer) {
        VEL_LOG(INFO, "IPC client connected, cancelling shutdown");
        mShutdownTimer.reset();
    }
}

// The setting is in seconds and the timer takes milliseconds: the default 60 becomes 60000.
void IpcConnectivityTracker::beginDelayedShutdown() {
    const int64_t seconds = configValue<int64_t>("app.idleServiceShutdownTimeoutSec", 60);
    VEL_LOG(INFO, "No active IPC clients and background work is disabled, shutting down in {}",
            vel::expandFormatToStr("{}s", seconds));
    // Assigning releases a countdown that was pending, which cancels it.
    mShutdownTimer = mMakeTimer(vel::foundation::WrappedTask<void()>(&IpcConnectivityTracker::shutdownTask,
                                                                     {"", "beginDelayedShutdown", __LINE__}),
                                std::chrono::milliseconds(seconds * 1000));
}

// Static, so the task holds no pointer to the tracker and can run on its worker whatever the
// component's queue is doing.
void IpcConnectivityTracker::shutdownTask() {
    if (configValue<bool>("app.runBgsAsExe", false)) {
        vel::OsServiceController::quit();
        return;
    }
    VEL_LOG(INFO, "No active IPC clients and background work is disabled, shutting down");
    (void)stopBgService(std::chrono::milliseconds(0));
}

std::shared_ptr<vel::foundation::WorkQueueTimer> IpcConnectivityTracker::defaultTimer(
        vel::foundation::WrappedTask<void()>&& task, std::chrono::milliseconds interval) {
    return vel::foundation::getGlobalIoQueue().createTimer(std::move(task),
                                                           vel::foundation::WorkQueueTimerMode::SingleShot, interval);
}

}  // namespace vel::apps
