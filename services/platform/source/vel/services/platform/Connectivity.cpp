#include <vel/services/platform/Connectivity.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Reachability.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace vel::services::platform {

namespace {

using connectivity::Connectivity;
using vel::config::ConfigSystem;
using vel::foundation::AppEvent;
using vel::foundation::ITelemetry;
using System = Connectivity::System;
using User = Connectivity::User;

std::atomic<Connectivity> gState{Connectivity{}};
vel::foundation::Event<const Connectivity&, const Connectivity&> gStateChanged;

std::atomic<bool> gSysOnline{true};
std::atomic<bool> gAppOnline{true};

struct CallbackTable {
    std::mutex mutex;  // guards the two below, and is held while the callbacks run
    std::unordered_map<uint32_t, std::function<void(bool)>> callbacks;
    uint32_t nextId = 1;
};
CallbackTable gSysTable;
CallbackTable gAppTable;

std::mutex gFactoryMutex;
connectivity::impl::SysCheckerFactory gFactory;  // guarded by gFactoryMutex

bool configBool(const char* key) {
    const ConfigSystem* config = vel::foundation::utils::Singleton<ConfigSystem>::getMutableUnchecked();
    return config != nullptr && config->get<bool>(key, false);
}

// Configuration decides first; the probe runs only when it does not.
bool machineReachable(const connectivity::impl::ISysChecker& checker) {
    const bool reportNoInternet = vel::isConfigurableBuild && configBool("qa.reportNoInternet");
    const bool disableInternetCheck = configBool("flags.disableInternetCheck");
    if (disableInternetCheck) return true;
    if (reportNoInternet) return false;
    return checker.isReachable();
}

const char* onlineText(bool online) { return online ? "online" : "offline"; }

// Adding while the monitor is stopped is reported; the callback is added all the same.
uint32_t addCallback(CallbackTable& table, std::function<void(bool)> callback, const char* function,
                     const char* message) {
    if (!detail::isPlatformRunning()) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "*sPlatformRunning.acquire()", "",
                                              __LINE__, function, 0, message);
    }
    std::lock_guard lock(table.mutex);
    const uint32_t id = table.nextId++;
    table.callbacks[id] = std::move(callback);
    return id;
}

void removeCallback(CallbackTable& table, uint32_t id, const char* what) {
    std::lock_guard lock(table.mutex);
    if (table.callbacks.erase(id) == 0) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Cannot remove unknown {} network state change callback.  callbackId[{}]", what,
                                 id);
    }
}

void storeAndCall(CallbackTable& table, std::atomic<bool>& flag, bool online) {
    std::lock_guard lock(table.mutex);
    flag.store(online);
    for (const auto& [id, callback] : table.callbacks) {
        if (callback) callback(online);
    }
}

}  // namespace

namespace connectivity {

namespace impl {

bool SysChecker::isReachable() const {
    const ConfigSystem* config = vel::foundation::utils::Singleton<ConfigSystem>::getMutableUnchecked();
    const std::string host = config != nullptr ? config->get(kReachabilityHostKey, "") : std::string();
    return vel::platform::reachability::isReachable(host);
}

void setSysCheckerFactory(SysCheckerFactory factory) {
    std::lock_guard lock(gFactoryMutex);
    gFactory = std::move(factory);
}

std::unique_ptr<ISysChecker> makeSysChecker() {
    {
        std::lock_guard lock(gFactoryMutex);
        if (gFactory) return gFactory();
    }
    return std::make_unique<SysChecker>();
}

std::string toString(System system) {
    switch (system) {
    case System::Connected: return "connected";
    case System::Unstable: return "unstable";
    case System::Disconnected: return "disconnected";
    }
    return "<invalid system connectivity status>";
}

std::string toString(User user) {
    switch (user) {
    case User::Default: return "default";
    case User::ManualOffline: return "manual-offline";
    case User::ForcedOffline: return "forced-offline";
    }
    return "<invalid user connectivity status>";
}

std::string toString(const Connectivity& state) { return toString(state.system) + "|" + toString(state.user); }

System systemStateFromString(const std::string& text) {
    if (text == "connected") return System::Connected;
    if (text == "unstable") return System::Unstable;
    if (text == "disconnected") return System::Disconnected;
    VEL_LOG(ERROR, "Invalid system state [{}]; falling back to connected", text);
    return System::Connected;
}

User userStateFromString(const std::string& text) {
    if (text == "default") return User::Default;
    if (text == "manual-offline") return User::ManualOffline;
    if (text == "forced-offline") return User::ForcedOffline;
    VEL_LOG(ERROR, "Invalid user state [{}]; falling back to online", text);
    return User::Default;
}

void notifyStateChanged(const Connectivity& now, const Connectivity& old) {
    VEL_LOG(INFO, "Connectivity changed from [{}] to [{}]", toString(old), toString(now));
    const bool wentDisconnected = old.system == System::Connected && now.system == System::Disconnected;
    const bool leftDefault = old.user == User::Default && now.user != User::Default;
    if (wentDisconnected || leftDefault) ITelemetry::sendStateEvent(AppEvent::HasBeenOffline);
    gStateChanged.notify(now, old);
}

void updateState(std::optional<System> system, UserMode mode) {
    Connectivity old = gState.load();
    for (;;) {
        Connectivity now;
        now.system = system.value_or(old.system);
        const User released = vel::services::featureFlags::isManualOffline() ? User::ManualOffline : User::Default;
        switch (mode) {
        case UserMode::Force: now.user = User::ForcedOffline; break;
        case UserMode::Release: now.user = released; break;
        case UserMode::Keep: now.user = old.user == User::ForcedOffline ? User::ForcedOffline : released; break;
        }
        if (now == old) return;
        // On failure old holds the value another thread swapped in; decide again from it.
        if (gState.compare_exchange_strong(old, now)) {
            notifyStateChanged(now, old);
            return;
        }
    }
}

void updateSystemState(const ISysChecker& checker) {
    updateState(machineReachable(checker) ? System::Connected : System::Disconnected, UserMode::Keep);
}

}  // namespace impl

std::string toString(const Connectivity& state) { return impl::toString(state); }
std::string toString(System system) { return impl::toString(system); }
std::string toString(User user) { return impl::toString(user); }
System systemStateFromString(const std::string& text) { return impl::systemStateFromString(text); }
User userStateFromString(const std::string& text) { return impl::userStateFromString(text); }

Connectivity getState() { return gState.load(); }

bool isSystemOnline(bool strict) {
    switch (getState().system) {
    case System::Connected: return true;
    case System::Unstable: return !strict;
    default: return false;
    }
}

bool isUserOnline() { return getState().user == User::Default; }

bool isUserOffline(User reason) { return reason != User::Default && getState().user == reason; }

void setForcedOffline(bool forced) {
    impl::updateState(std::nullopt, forced ? impl::UserMode::Force : impl::UserMode::Release);
    const std::unique_ptr<impl::ISysChecker> checker = impl::makeSysChecker();
    impl::updateSystemState(*checker);
}

void setUserState(const Connectivity& requested) {
    const User current = getState().user;
    const bool currentDefault = current == User::Default;
    const bool requestedDefault = requested.user == User::Default;
    if (currentDefault == requestedDefault) return;
    if (requested.user == User::ForcedOffline) {
        setForcedOffline(true);
        return;
    }
    vel::services::featureFlags::setManualOffline(!requestedDefault);
    setForcedOffline(false);
}

uint32_t addStateChanged(StateChangedHandler handler) {
    using StateEvent = vel::foundation::Event<const Connectivity&, const Connectivity&>;
    return gStateChanged.addListener(
            StateEvent::Listener{std::move(handler), StateEvent::nextId(), VEL_SOURCE_LOCATION});
}

void addStateChanged(vel::foundation::AutoRemoveEventHandler& remover, StateChangedHandler handler) {
    remover.add(gStateChanged, addStateChanged(std::move(handler)));
}

bool removeStateChanged(uint32_t id) { return gStateChanged.remove(id); }

}  // namespace connectivity

namespace detail {

void updateSysInternetConnectivity(const connectivity::impl::ISysChecker& checker) {
    const bool online = machineReachable(checker);
    const bool old = gSysOnline.load();
    if (online == old) return;
    VEL_LOG(INFO, "Sys connectivity changed from [{}] to [{}]", onlineText(old), onlineText(online));
    if (!online) ITelemetry::sendStateEvent(AppEvent::HasBeenOffline);
    storeAndCall(gSysTable, gSysOnline, online);
}

void updateAppInternetConnectivity() {
    const bool manualOffline = vel::services::featureFlags::isManualOffline();
    const bool forcedOffline = connectivity::isUserOffline(User::ForcedOffline);
    const bool sys = gSysOnline.load();
    const bool online = sys && !manualOffline && !forcedOffline;
    const bool old = gAppOnline.load();
    if (online == old) return;
    VEL_LOG(INFO, "App connectivity changed from [{}] to [{}] (sys=[{}], manualOffline=[{}], forcedOffline=[{}])",
            onlineText(old), onlineText(online), onlineText(sys), manualOffline ? "true" : "false",
            forcedOffline ? "true" : "false");
    if (!online) ITelemetry::sendStateEvent(AppEvent::HasBeenOffline);
    storeAndCall(gAppTable, gAppOnline, online);
}

}  // namespace detail

bool isSysOnline() { return gSysOnline.load(); }
bool isAppOnline() { return gAppOnline.load(); }

uint32_t addSysNetworkStateChangedCb(std::function<void(bool)> callback) {
    return addCallback(gSysTable, std::move(callback), __func__,
                       "Attempting to add a system network state changed callback while the service is not running");
}

void removeSysNetworkStateChangedCb(uint32_t id) { removeCallback(gSysTable, id, "system"); }

uint32_t addAppNetworkStateChangedCb(std::function<void(bool)> callback) {
    return addCallback(gAppTable, std::move(callback), __func__,
                       "Attempting to add an app network state changed callback while the service is not running");
}

void removeAppNetworkStateChangedCb(uint32_t id) { removeCallback(gAppTable, id, "app"); }

}  // namespace vel::services::platform
