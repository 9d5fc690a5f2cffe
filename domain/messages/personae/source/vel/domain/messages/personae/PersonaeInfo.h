#pragma once

// Who the signed-in user is as a persona, with the subscription and a correlation id for the
// telemetry of these values. "reason" and "isTrial" travel through the service unread.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/personae/SubscriptionInfo.h>
#include <vel/domain/modelwire/AuthWire.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::personae {

struct PersonaeInfo {
    std::string userId;
    std::string quarnPersonaId;
    int32_t reason = 0;
    model::personae::SubscriptionInfo subscriptionInfo;
    std::string correlationId;

    bool operator==(const PersonaeInfo&) const = default;
    friend constexpr auto wireFields(std::type_identity<PersonaeInfo>) {
        namespace wire = vel::serialization;
        using P = PersonaeInfo;
        return wire::fieldList(wire::field("userId", &P::userId), wire::field("quarnPersonaId", &P::quarnPersonaId),
                               wire::field("reason", &P::reason), wire::field("subscriptionInfo", &P::subscriptionInfo),
                               wire::field("correlationId", &P::correlationId));
    }
};

}  // namespace vel::domain::messages::personae
