#pragma once

// The network-state monitor: the thread "PlatformNetworkMonitor" refreshes the connectivity of
// Connectivity.h once a second (not while the machine is suspended), and the process-wide
// FeatureConnectivity answers whether a feature area may use the network. Also the table of
// power-state callbacks that reportPowerStateChangeEvent (PowerState.h) calls.

#include <vel/domain/model/Connectivity.h>
#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/event/Event.h>
#include <vel/services/platform/PowerStateChangeEvent.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vel::config {
class ConfigSystem;
}

namespace vel::services::platform {

using vel::domain::model::FeatureArea;

class IFeatureConnectivity {
public:
    virtual ~IFeatureConnectivity() = default;
    virtual bool isNetworkAvailable(FeatureArea area) = 0;
    virtual uint32_t addNetworkAvailabilityChangedCb(FeatureArea area, const std::function<void(bool)>& callback) = 0;
    virtual bool removeNetworkAvailabilityChangedCb(FeatureArea area, uint32_t id) = 0;
    virtual bool isNetworkingBlocked(FeatureArea area) = 0;
};

// With "connectivity_experience_ux" on, availability follows the connectivity record (areas that
// are user-sensitive also need the user side to be default); with it off, the application-online
// flag, for every area. Listeners run on the thread that changed the state (the monitor thread
// for the application-online flag).
class FeatureConnectivity : public IFeatureConnectivity {
public:
    explicit FeatureConnectivity(const vel::config::ConfigSystem& config);
    ~FeatureConnectivity() override;
    FeatureConnectivity(const FeatureConnectivity&) = delete;
    FeatureConnectivity& operator=(const FeatureConnectivity&) = delete;

    bool isNetworkAvailable(FeatureArea area) override;
    uint32_t addNetworkAvailabilityChangedCb(FeatureArea area, const std::function<void(bool)>& callback) override;
    bool removeNetworkAvailabilityChangedCb(FeatureArea area, uint32_t id) override;
    bool isNetworkingBlocked(FeatureArea area) override;

private:
    void onStateChanged(const vel::domain::model::Connectivity& now, const vel::domain::model::Connectivity& old);
    vel::foundation::Event<bool>& eventFor(FeatureArea area);

    uint32_t mStateChangedId = 0;
    std::mutex mAppNetworkCbMutex;
    uint32_t mAppNetworkCbId = 0;  // guarded by mAppNetworkCbMutex; 0 until the first subscription
    vel::foundation::Event<bool> mAvailabilityChanged;
    vel::foundation::Event<bool> mUserAvailabilityChanged;
};

namespace networkState {
// Creates the FeatureConnectivity and starts the monitor; true once the monitor's first checks
// ran (it waits up to 15 seconds). Once per process.
bool init(const vel::config::ConfigSystem& config);
// Ends the monitor's loop without waiting for it.
void stop();
// Ends the loop, joins the thread, then destroys the FeatureConnectivity (no check still running
// on the monitor can reach it).
void shutdown();
}  // namespace networkState

// The FeatureConnectivity's operations; before init and after shutdown they assert and throw
// std::logic_error.
bool isNetworkAvailable(FeatureArea area);
uint32_t addNetworkAvailabilityChangedCb(FeatureArea area, const std::function<void(bool)>& callback);
bool removeNetworkAvailabilityChangedCb(FeatureArea area, uint32_t id);
bool isNetworkingBlocked(FeatureArea area);

// Ids from 1. Removing an id that is not registered does nothing.
uint64_t addPowerStateChangedCb(std::function<void(PowerStateChangeEvent)> callback);
void removePowerStateChangedCb(uint64_t id);

namespace detail {
bool isPlatformRunning();
// Set from the monitor's stop until the next start.
bool isStopRequested();
// The suspended flag: while set, the monitor skips its checks.
bool isSuspended();
// Returns the previous value.
bool setSuspended(bool suspended);
// The callbacks whose last event differs from event, now marked with it, in table order.
std::vector<std::function<void(PowerStateChangeEvent)>> takePowerStateCallbacks(PowerStateChangeEvent event);
}  // namespace detail

}  // namespace vel::services::platform
