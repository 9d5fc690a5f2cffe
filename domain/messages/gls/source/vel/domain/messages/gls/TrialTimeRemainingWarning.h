#pragma once

// A game's trial is close to its end. Stays inside the service: no registry has a factory for it.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::gls {

struct TrialTimeRemainingWarning {
    model::content::OfferKey offerKey;
    std::string contentId;
    uint64_t remainingMinutes = 0;
    bool gameExited = false;

    bool operator==(const TrialTimeRemainingWarning&) const = default;
    friend constexpr auto wireFields(std::type_identity<TrialTimeRemainingWarning>) {
        namespace wire = vel::serialization;
        using T = TrialTimeRemainingWarning;
        return wire::fieldList(wire::field("offerKey", &T::offerKey), wire::field("contentId", &T::contentId),
                               wire::field("remainingMinutes", &T::remainingMinutes),
                               wire::field("gameExited", &T::gameExited));
    }
};

}  // namespace vel::domain::messages::gls
