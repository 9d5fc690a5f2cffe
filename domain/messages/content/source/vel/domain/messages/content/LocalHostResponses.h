#pragma once

// The answers to the local-host requests: the status of each game asked about, and whether a
// launch was accepted. Wire form only: their senders and receivers are outside the system.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::content {

struct GameStatusInfoEntry {
    model::content::Entitlement entitlement;
    model::content::ContentInstallInfo contentInstallInfo;
    bool isGameRunning = false;

    bool operator==(const GameStatusInfoEntry&) const = default;
    friend constexpr auto wireFields(std::type_identity<GameStatusInfoEntry>) {
        namespace wire = vel::serialization;
        using E = GameStatusInfoEntry;
        return wire::fieldList(wire::field("entitlement", &E::entitlement),
                               wire::field("contentInstallInfo", &E::contentInstallInfo),
                               wire::field("isGameRunning", &E::isGameRunning));
    }
};

struct GameStatusInfoResponse {
    uint64_t requestId = 0;  // the request's
    std::vector<GameStatusInfoEntry> statusInfos;

    bool operator==(const GameStatusInfoResponse&) const = default;
    friend constexpr auto wireFields(std::type_identity<GameStatusInfoResponse>) {
        namespace wire = vel::serialization;
        using R = GameStatusInfoResponse;
        return wire::fieldList(wire::field("requestId", &R::requestId), wire::field("statusInfos", &R::statusInfos));
    }
};

struct LocalHostGameLaunchResponse {
    uint64_t requestId = 0;  // the request's
    bool accepted = false;

    bool operator==(const LocalHostGameLaunchResponse&) const = default;
    friend constexpr auto wireFields(std::type_identity<LocalHostGameLaunchResponse>) {
        namespace wire = vel::serialization;
        using R = LocalHostGameLaunchResponse;
        return wire::fieldList(wire::field("requestId", &R::requestId), wire::field("accepted", &R::accepted));
    }
};

}  // namespace vel::domain::messages::content
