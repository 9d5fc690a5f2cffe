#pragma once

// Store-neutral game invites (send, cancel, result, accepted) and the user's activity.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/foundation/utilities/Clock.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::gls {

namespace wire = vel::serialization;

struct PlatformGameInviteResult {
    std::vector<uint64_t> invitees;
    bool success = false;
    uint64_t reqId = 0;
    bool permissionGranted = false;

    bool operator==(const PlatformGameInviteResult&) const = default;
    friend constexpr auto wireFields(std::type_identity<PlatformGameInviteResult>) {
        using P = PlatformGameInviteResult;
        return wire::fieldList(wire::field("invitees", &P::invitees), wire::field("success", &P::success),
                               wire::field("reqId", &P::reqId),
                               wire::field("permissionGranted", &P::permissionGranted));
    }
};

struct DoPlatformActivityUpdate {
    std::string connectionString;
    bool inviteOnly = false;

    bool operator==(const DoPlatformActivityUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<DoPlatformActivityUpdate>) {
        using D = DoPlatformActivityUpdate;
        return wire::fieldList(wire::field("connectionString", &D::connectionString),
                               wire::field("inviteOnly", &D::inviteOnly));
    }
};

struct DoSendPlatformGameInvite {
    std::vector<uint64_t> invitees;
    std::string connectionString;
    bool inviteOnly = false;
    uint64_t reqId = 0;
    SteadyTimePoint deadline{};  // the steady clock's own count, never converted
    bool hasCrossNetworkInvitees = false;

    bool operator==(const DoSendPlatformGameInvite&) const = default;
    friend constexpr auto wireFields(std::type_identity<DoSendPlatformGameInvite>) {
        using D = DoSendPlatformGameInvite;
        return wire::fieldList(wire::field("invitees", &D::invitees),
                               wire::field("connectionString", &D::connectionString),
                               wire::field("inviteOnly", &D::inviteOnly), wire::field("reqId", &D::reqId),
                               wire::field("deadline", &D::deadline),
                               wire::field("hasCrossNetworkInvitees", &D::hasCrossNetworkInvitees));
    }
};

struct DoCancelPlatformGameInvite {
    uint64_t reqId = 0;

    bool operator==(const DoCancelPlatformGameInvite&) const = default;
    friend constexpr auto wireFields(std::type_identity<DoCancelPlatformGameInvite>) {
        return wire::fieldList(wire::field("reqId", &DoCancelPlatformGameInvite::reqId));
    }
};

}  // namespace vel::domain::messages::gls
