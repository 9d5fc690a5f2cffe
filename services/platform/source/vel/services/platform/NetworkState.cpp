#include <vel/services/platform/NetworkState.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/NetworkAvailability.h>
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/Connectivity.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>
#include <unordered_map>

namespace vel::services::platform {

namespace {

using vel::domain::model::Connectivity;
using vel::foundation::utils::Singleton;

constexpr const char kUxFlag[] = "connectivity_experience_ux";
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kCheckInterval = std::chrono::seconds(1);

std::mutex gRunningMutex;
bool gPlatformRunning = false;  // guarded by gRunningMutex
// Set by a stop; a first check still running must not mark the monitor running after it.
bool gStopRequested = false;  // guarded by gRunningMutex
std::condition_variable gRunningChanged;
std::thread gMonitorThread;  // touched by init and shutdown only

std::atomic<bool> gSuspended{false};

struct PowerEntry {
    std::function<void(PowerStateChangeEvent)> callback;
    PowerStateChangeEvent last = static_cast<PowerStateChangeEvent>(0);
};
std::mutex gPowerMutex;  // guards the two below
std::unordered_map<uint64_t, PowerEntry> gPowerCallbacks;
uint64_t gNextPowerId = 1;

bool uxEnabled() { return vel::services::featureFlags::isFeatureEnabled(kUxFlag, false); }

// Each availability event serves one kind of area; one area of each kind stands for its event.
constexpr FeatureArea kGeneralArea{0};
constexpr FeatureArea kUserSensitiveArea{15};
static_assert(!vel::domain::model::isUserSensitive(kGeneralArea));
static_assert(vel::domain::model::isUserSensitive(kUserSensitiveArea));

bool generallyAvailable(const Connectivity& state) {
    return vel::domain::model::isNetworkAvailable(state, kGeneralArea);
}

bool userAvailable(const Connectivity& state) {
    return vel::domain::model::isNetworkAvailable(state, kUserSensitiveArea);
}

bool configBool(const char* key) {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr && config->get<bool>(key, false);
}

void runChecks(const connectivity::impl::ISysChecker& checker) {
    detail::updateSysInternetConnectivity(checker);
    detail::updateAppInternetConnectivity();
    connectivity::impl::updateSystemState(checker);
}

void monitorBody() {
    const std::unique_ptr<connectivity::impl::ISysChecker> checker = connectivity::impl::makeSysChecker();
    runChecks(*checker);
    {
        std::lock_guard lock(gRunningMutex);
        if (gStopRequested) return;
        gPlatformRunning = true;
    }
    gRunningChanged.notify_all();
    for (;;) {
        if (!gSuspended.load()) runChecks(*checker);
        std::unique_lock lock(gRunningMutex);
        // A stop that came during the checks is seen here, not slept through.
        if (!gStopRequested) gRunningChanged.wait_for(lock, kCheckInterval);
        if (gStopRequested) break;
    }
}

void endLoop() {
    {
        std::lock_guard lock(gRunningMutex);
        gStopRequested = true;
        gPlatformRunning = false;
    }
    gRunningChanged.notify_all();
}

}  // namespace

FeatureConnectivity::FeatureConnectivity(const vel::config::ConfigSystem&) {
    mStateChangedId = connectivity::addStateChanged(
            [this](const Connectivity& now, const Connectivity& old) { onStateChanged(now, old); });
}

FeatureConnectivity::~FeatureConnectivity() {
    try {
        connectivity::removeStateChanged(mStateChangedId);
        uint32_t appCallback = 0;
        {
            std::lock_guard lock(mAppNetworkCbMutex);
            appCallback = mAppNetworkCbId;
        }
        if (appCallback != 0) removeAppNetworkStateChangedCb(appCallback);
    } catch (const std::exception&) {
        VEL_LOG(ERROR, "Exception during `FeatureConnectivity` destruction");
    }
}

void FeatureConnectivity::onStateChanged(const Connectivity& now, const Connectivity& old) {
    if (!uxEnabled()) return;
    if (generallyAvailable(now) != generallyAvailable(old)) mAvailabilityChanged.notify(generallyAvailable(now));
    if (userAvailable(now) != userAvailable(old)) mUserAvailabilityChanged.notify(userAvailable(now));
}

vel::foundation::Event<bool>& FeatureConnectivity::eventFor(FeatureArea area) {
    return vel::domain::model::isUserSensitive(area) ? mUserAvailabilityChanged : mAvailabilityChanged;
}

bool FeatureConnectivity::isNetworkAvailable(FeatureArea area) {
    if (!uxEnabled()) return isAppOnline();
    return vel::domain::model::isNetworkAvailable(connectivity::getState(), area);
}

uint32_t FeatureConnectivity::addNetworkAvailabilityChangedCb(FeatureArea area,
                                                              const std::function<void(bool)>& callback) {
    {
        std::lock_guard lock(mAppNetworkCbMutex);
        if (mAppNetworkCbId == 0) {
            mAppNetworkCbId = addAppNetworkStateChangedCb([this](bool online) {
                if (uxEnabled()) return;
                mAvailabilityChanged.notify(online);
                mUserAvailabilityChanged.notify(online);
            });
        }
    }
    return eventFor(area).addListener(vel::foundation::Event<bool>::Listener{
            callback, vel::foundation::Event<bool>::nextId(), VEL_SOURCE_LOCATION});
}

bool FeatureConnectivity::removeNetworkAvailabilityChangedCb(FeatureArea area, uint32_t id) {
    return eventFor(area).remove(id);
}

bool FeatureConnectivity::isNetworkingBlocked(FeatureArea area) {
    if (vel::isConfigurableBuild && configBool("qa.reportNoInternet")) return true;
    if (uxEnabled()) return vel::domain::model::isUserSensitive(area) && !connectivity::isUserOnline();
    return vel::services::featureFlags::isManualOffline();
}

namespace networkState {

bool init(const vel::config::ConfigSystem& config) {
    Singleton<IFeatureConnectivity>::createDerived<FeatureConnectivity>(config);
    std::unique_lock lock(gRunningMutex);
    gPlatformRunning = false;
    gStopRequested = false;
    auto thread = vel::makeNamedThread("PlatformNetworkMonitor", &monitorBody);
    if (thread.isError()) {
        VEL_LOG(ERROR, "{}", thread.peekErrorUnchecked());
        return false;
    }
    gMonitorThread = thread.unwrapUnchecked();
    gRunningChanged.wait_for(lock, kStartTimeout, [] { return gPlatformRunning || gStopRequested; });
    return gPlatformRunning;
}

void stop() { endLoop(); }

void shutdown() {
    // The loop ends and the thread is joined first: a check still running on it may fire the
    // state-changed event, whose copied listener list would reach a destroyed instance.
    endLoop();
    if (gMonitorThread.joinable()) gMonitorThread.join();
    Singleton<IFeatureConnectivity>::destroy();
}

}  // namespace networkState

bool isNetworkAvailable(FeatureArea area) {
    return Singleton<IFeatureConnectivity>::getMutable().isNetworkAvailable(area);
}

uint32_t addNetworkAvailabilityChangedCb(FeatureArea area, const std::function<void(bool)>& callback) {
    return Singleton<IFeatureConnectivity>::getMutable().addNetworkAvailabilityChangedCb(area, callback);
}

bool removeNetworkAvailabilityChangedCb(FeatureArea area, uint32_t id) {
    return Singleton<IFeatureConnectivity>::getMutable().removeNetworkAvailabilityChangedCb(area, id);
}

bool isNetworkingBlocked(FeatureArea area) {
    return Singleton<IFeatureConnectivity>::getMutable().isNetworkingBlocked(area);
}

uint64_t addPowerStateChangedCb(std::function<void(PowerStateChangeEvent)> callback) {
    std::lock_guard lock(gPowerMutex);
    const uint64_t id = gNextPowerId++;
    gPowerCallbacks[id] = PowerEntry{std::move(callback)};
    return id;
}

void removePowerStateChangedCb(uint64_t id) {
    std::function<void(PowerStateChangeEvent)> dropped;  // destroyed outside the lock
    std::lock_guard lock(gPowerMutex);
    const auto it = gPowerCallbacks.find(id);
    if (it == gPowerCallbacks.end()) return;
    dropped = std::move(it->second.callback);
    gPowerCallbacks.erase(it);
}

namespace detail {

bool isPlatformRunning() {
    std::lock_guard lock(gRunningMutex);
    return gPlatformRunning;
}

bool isStopRequested() {
    std::lock_guard lock(gRunningMutex);
    return gStopRequested;
}

bool isSuspended() { return gSuspended.load(); }

bool setSuspended(bool suspended) { return gSuspended.exchange(suspended); }

std::vector<std::function<void(PowerStateChangeEvent)>> takePowerStateCallbacks(PowerStateChangeEvent event) {
    std::vector<std::function<void(PowerStateChangeEvent)>> callbacks;
    std::lock_guard lock(gPowerMutex);
    for (auto& [id, entry] : gPowerCallbacks) {
        if (entry.last == event) continue;
        entry.last = event;
        callbacks.push_back(entry.callback);
    }
    return callbacks;
}

}  // namespace detail

}  // namespace vel::services::platform
