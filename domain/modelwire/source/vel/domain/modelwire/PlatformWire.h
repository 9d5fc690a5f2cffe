#pragma once

// Wire form of the platform integrations' model records: an achievement, and an Epic access token
// whose expiry travels as its steady-clock count of nanoseconds.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/EpicAccessToken.h>
#include <vel/domain/model/proxyCommon/AchievementData.h>

#include <type_traits>

namespace vel::domain::model::proxyCommon {

constexpr auto wireFields(std::type_identity<AchievementData>) {
    namespace wire = vel::serialization;
    using A = AchievementData;
    return wire::fieldList(wire::field("progress", &A::progress), wire::field("achievementId", &A::achievementId),
                           wire::field("totalPointsRequired", &A::totalPointsRequired),
                           wire::field("awardCount", &A::awardCount));
}

}  // namespace vel::domain::model::proxyCommon

namespace vel::domain::model {

constexpr auto wireFields(std::type_identity<EpicAccessToken>) {
    namespace wire = vel::serialization;
    using T = EpicAccessToken;
    return wire::fieldList(wire::field("value", &T::value), wire::field("expiresAt", &T::expiresAt));
}

}  // namespace vel::domain::model
