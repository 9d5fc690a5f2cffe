#pragma once

// Wire form of the auth and personae records: the user's authentication state and the user's
// subscription. Time points travel as their counts: "expiresAt" in steady-clock nanoseconds,
// "expiresIn" in milliseconds, the two clocks and the subscription's end in microseconds since
// the epoch.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/domain/model/personae/SubscriptionInfo.h>

#include <type_traits>

namespace vel::domain::model::auth {

// The wire keeps networkOnline and reMe before loginSource, whatever the members' order.
constexpr auto wireFields(std::type_identity<AuthInfo>) {
    namespace wire = vel::serialization;
    using A = AuthInfo;
    return wire::fieldList(
            wire::field("authenticated", &A::authenticated), wire::field("isInvisible", &A::isInvisible),
            wire::field("accessToken", &A::accessToken), wire::field("expiresAt", &A::expiresAt),
            wire::field("expiresIn", &A::expiresIn), wire::field("systemClock", &A::systemClock),
            wire::field("trustedClock", &A::trustedClock), wire::field("tokenDataHash", &A::tokenDataHash),
            wire::field("userId", &A::userId), wire::field("sessionId", &A::sessionId),
            wire::field("ageGroup", &A::ageGroup), wire::field("ageVerified", &A::ageVerified),
            wire::field("geoCountry", &A::geoCountry), wire::field("accountCountry", &A::accountCountry),
            wire::field("networkOnline", &A::networkOnline), wire::field("reMe", &A::reMe),
            wire::field("loginSource", &A::loginSource), wire::field("needsTosAcceptance", &A::needsTosAcceptance));
}

}  // namespace vel::domain::model::auth

namespace vel::domain::model::personae {

constexpr auto wireFields(std::type_identity<SubscriptionInfo>) {
    namespace wire = vel::serialization;
    using S = SubscriptionInfo;
    return wire::fieldList(wire::field("level", &S::level), wire::field("status", &S::status),
                           wire::field("end", &S::end), wire::field("isTrial", &S::isTrial));
}

}  // namespace vel::domain::model::personae
