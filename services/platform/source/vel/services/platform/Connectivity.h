#pragma once

// The process's connectivity: one Connectivity record (system side, user side) replaced only by
// compare-and-swap, with an event for every change; and the older pair of flags, system online
// and application online, each with its own callback table. The network-state monitor refreshes
// both about once a second; the service's message handlers change the user side.

#include <vel/domain/model/Connectivity.h>
#include <vel/foundation/event/Event.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vel::services::platform {

namespace connectivity {

using vel::domain::model::Connectivity;
using StateChangedHandler = std::function<void(const Connectivity& now, const Connectivity& old)>;

namespace impl {

// The reachability probe.
class ISysChecker {
public:
    virtual ~ISysChecker() = default;
    virtual bool isReachable() const = 0;
};

// Asks the routing table for the host of kReachabilityHostKey (platform/reachability); no host
// means a default route. Nothing is sent to the host.
class SysChecker : public ISysChecker {
public:
    bool isReachable() const override;
};

// Empty: the default route decides.
inline constexpr const char kReachabilityHostKey[] = "app.connectivity.reachabilityHost";

// A new checker for one user: a SysChecker unless a factory was installed (tests script the
// probe this way). An empty factory restores SysChecker.
using SysCheckerFactory = std::function<std::unique_ptr<ISysChecker>()>;
void setSysCheckerFactory(SysCheckerFactory factory);
std::unique_ptr<ISysChecker> makeSysChecker();

enum class UserMode { Keep, Force, Release };

std::string toString(const Connectivity& state);
std::string toString(Connectivity::System system);
std::string toString(Connectivity::User user);
Connectivity::System systemStateFromString(const std::string& text);
Connectivity::User userStateFromString(const std::string& text);

// Logs the change, records HasBeenOffline when it went offline, fires the event with (now, old).
void notifyStateChanged(const Connectivity& now, const Connectivity& old);
// Swaps in the new record (system side given or kept; user side by mode) and reports a change
// once, on this thread.
void updateState(std::optional<Connectivity::System> system, UserMode mode);
// Probes (unless configuration decides) and updates the system side, keeping the user side.
void updateSystemState(const ISysChecker& checker);

}  // namespace impl

std::string toString(const Connectivity& state);
std::string toString(Connectivity::System system);
std::string toString(Connectivity::User user);
Connectivity::System systemStateFromString(const std::string& text);
Connectivity::User userStateFromString(const std::string& text);

Connectivity getState();
// Unstable counts as online unless strict.
bool isSystemOnline(bool strict);
bool isUserOnline();
// The user side is reason, and reason is not default.
bool isUserOffline(Connectivity::User reason);
void setForcedOffline(bool forced);
// Reads only requested.user.
void setUserState(const Connectivity& requested);

// Handlers run on the thread that changed the state, with (new, old).
uint32_t addStateChanged(StateChangedHandler handler);
void addStateChanged(vel::foundation::AutoRemoveEventHandler& remover, StateChangedHandler handler);
bool removeStateChanged(uint32_t id);

}  // namespace connectivity

namespace detail {
// Run by the monitor thread only.
void updateSysInternetConnectivity(const connectivity::impl::ISysChecker& checker);
void updateAppInternetConnectivity();
}  // namespace detail

bool isSysOnline();
bool isAppOnline();

// Callbacks run on the monitor thread with the table's lock held: they must not add or remove
// callbacks of the same table. Adding is meant for while the monitor runs (asserted).
uint32_t addSysNetworkStateChangedCb(std::function<void(bool)> callback);
void removeSysNetworkStateChangedCb(uint32_t id);
uint32_t addAppNetworkStateChangedCb(std::function<void(bool)> callback);
void removeAppNetworkStateChangedCb(uint32_t id);

}  // namespace vel::services::platform
