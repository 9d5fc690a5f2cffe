#pragma once

// The Steam client's state (locale, overlay, purchase confirmations) and the commands to it:
// profile overlays, rich presence and game invites with their results.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::gls {

namespace wire = vel::serialization;

struct SetSteamLocale {
    std::string locale;

    bool operator==(const SetSteamLocale&) const = default;
    friend constexpr auto wireFields(std::type_identity<SetSteamLocale>) {
        return wire::fieldList(wire::field("locale", &SetSteamLocale::locale));
    }
};

struct SteamPurchaseConfirmation {
    uint64_t orderId = 0;
    bool isAuthorized = false;

    bool operator==(const SteamPurchaseConfirmation&) const = default;
    friend constexpr auto wireFields(std::type_identity<SteamPurchaseConfirmation>) {
        using S = SteamPurchaseConfirmation;
        return wire::fieldList(wire::field("orderId", &S::orderId), wire::field("isAuthorized", &S::isAuthorized));
    }
};

struct SteamOverlayStateChanged {
    bool isActive = false;

    bool operator==(const SteamOverlayStateChanged&) const = default;
    friend constexpr auto wireFields(std::type_identity<SteamOverlayStateChanged>) {
        return wire::fieldList(wire::field("isActive", &SteamOverlayStateChanged::isActive));
    }
};

struct SteamOverlayToStore {
    std::string appId;
    model::OfferId offerId;
    bool isBaseGame = false;
    int32_t flag = 0;  // passed through; nothing here reads it

    bool operator==(const SteamOverlayToStore&) const = default;
    friend constexpr auto wireFields(std::type_identity<SteamOverlayToStore>) {
        using S = SteamOverlayToStore;
        return wire::fieldList(wire::field("appId", &S::appId), wire::field("offerId", &S::offerId),
                               wire::field("isBaseGame", &S::isBaseGame), wire::field("flag", &S::flag));
    }
};

struct DoShowSteamProfileOverlay {
    uint64_t steamUserId = 0;

    bool operator==(const DoShowSteamProfileOverlay&) const = default;
    friend constexpr auto wireFields(std::type_identity<DoShowSteamProfileOverlay>) {
        return wire::fieldList(wire::field("steamUserId", &DoShowSteamProfileOverlay::steamUserId));
    }
};

struct DoSteamPresenceUpdate {
    std::string richPresence;
    std::string sessionId;

    bool operator==(const DoSteamPresenceUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<DoSteamPresenceUpdate>) {
        using D = DoSteamPresenceUpdate;
        return wire::fieldList(wire::field("richPresence", &D::richPresence), wire::field("sessionId", &D::sessionId));
    }
};

struct DoSendSteamGameInvite {
    std::vector<uint64_t> invitees;
    std::string connectString;
    uint64_t reqId = 0;

    bool operator==(const DoSendSteamGameInvite&) const = default;
    friend constexpr auto wireFields(std::type_identity<DoSendSteamGameInvite>) {
        using D = DoSendSteamGameInvite;
        return wire::fieldList(wire::field("invitees", &D::invitees), wire::field("connectString", &D::connectString),
                               wire::field("reqId", &D::reqId));
    }
};

struct SteamGameInviteResult {
    std::vector<uint64_t> invitees;
    bool success = false;
    uint64_t reqId = 0;

    bool operator==(const SteamGameInviteResult&) const = default;
    friend constexpr auto wireFields(std::type_identity<SteamGameInviteResult>) {
        using S = SteamGameInviteResult;
        return wire::fieldList(wire::field("invitees", &S::invitees), wire::field("success", &S::success),
                               wire::field("reqId", &S::reqId));
    }
};

}  // namespace vel::domain::messages::gls
