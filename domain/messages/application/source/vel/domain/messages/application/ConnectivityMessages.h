#pragma once

// The desktop client's user activity, simulated and manual offline switches and COM server
// request, and the service's trusted time. Only the numbers of the enumerations travel.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/foundation/utilities/Clock.h>

#include <cstdint>
#include <type_traits>

namespace vel::domain::messages::application {

// 0: the user is active.
enum class UserActivityStatus : int32_t {};
enum class OfflineCause : int32_t {};
enum class ComServerStatus : uint32_t {};

struct UserActivity {
    UserActivityStatus status{0};

    bool operator==(const UserActivity&) const = default;
    friend constexpr auto wireFields(std::type_identity<UserActivity>) {
        return vel::serialization::fieldList(vel::serialization::field("status", &UserActivity::status));
    }
};

struct SimulateNoNetwork {
    bool disableNetwork = true;  // false ends the simulation

    bool operator==(const SimulateNoNetwork&) const = default;
    friend constexpr auto wireFields(std::type_identity<SimulateNoNetwork>) {
        return vel::serialization::fieldList(
                vel::serialization::field("disableNetwork", &SimulateNoNetwork::disableNetwork));
    }
};

struct ManualOfflineStatusChanged {
    bool goOffline = true;
    OfflineCause cause{3};  // carried, never read
    bool forced = false;    // the forced-offline state rather than the manual setting

    bool operator==(const ManualOfflineStatusChanged&) const = default;
    friend constexpr auto wireFields(std::type_identity<ManualOfflineStatusChanged>) {
        namespace wire = vel::serialization;
        using M = ManualOfflineStatusChanged;
        return wire::fieldList(wire::field("goOffline", &M::goOffline), wire::field("cause", &M::cause),
                               wire::field("forced", &M::forced));
    }
};

struct ChangeComServerStatusRequest {
    // Every unpack sets it; 0 so that a record built without it packs a known value.
    ComServerStatus status{0};

    bool operator==(const ChangeComServerStatusRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<ChangeComServerStatusRequest>) {
        return vel::serialization::fieldList(
                vel::serialization::field("status", &ChangeComServerStatusRequest::status));
    }
};

struct TrustedClockUpdated {
    vel::SystemTimePoint trustedTime{};

    bool operator==(const TrustedClockUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<TrustedClockUpdated>) {
        return vel::serialization::fieldList(
                vel::serialization::field("trustedTime", &TrustedClockUpdated::trustedTime));
    }
};

}  // namespace vel::domain::messages::application
