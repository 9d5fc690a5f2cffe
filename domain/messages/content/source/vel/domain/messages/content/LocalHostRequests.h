#pragma once

// The local-host requests for the status of a master title's games and for the launch of one
// offer's game. They travel as wire form only: nothing in the system's processes handles them.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/OwnershipWire.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::content {

struct GameStatusInfoRequest {
    uint64_t requestId = 0;  // chosen by the asker
    std::string masterTitleId;
    std::vector<std::string> offerIds;

    bool operator==(const GameStatusInfoRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<GameStatusInfoRequest>) {
        namespace wire = vel::serialization;
        using R = GameStatusInfoRequest;
        return wire::fieldList(wire::field("requestId", &R::requestId), wire::field("masterTitleId", &R::masterTitleId),
                               wire::field("offerIds", &R::offerIds));
    }
};

struct LocalHostGameLaunchRequest {
    uint64_t requestId = 0;  // chosen by the asker
    model::OfferId offerId;
    model::ownership::RequestData requestData;
    std::string cmdParams;

    bool operator==(const LocalHostGameLaunchRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<LocalHostGameLaunchRequest>) {
        namespace wire = vel::serialization;
        using R = LocalHostGameLaunchRequest;
        return wire::fieldList(wire::field("requestId", &R::requestId), wire::field("offerId", &R::offerId),
                               wire::field("requestData", &R::requestData), wire::field("cmdParams", &R::cmdParams));
    }
};

}  // namespace vel::domain::messages::content
