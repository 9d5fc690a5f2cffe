#pragma once

// Account data handed over with an external action.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/auth/AuthCode.h>

#include <string>
#include <type_traits>

namespace vel::domain::messages::application {

struct ExternalUserInfo {
    std::string authCode;
    std::string idToken;
    std::string userId;
    model::auth::AuthCode platformToken;  // a secret: formats masked
    std::string externalPlatformUserId;
    bool shouldRefreshSPA = false;

    bool operator==(const ExternalUserInfo&) const = default;

    friend constexpr auto wireFields(std::type_identity<ExternalUserInfo>) {
        namespace wire = vel::serialization;
        using U = ExternalUserInfo;
        return wire::fieldList(wire::field("authCode", &U::authCode), wire::field("idToken", &U::idToken),
                               wire::field("userId", &U::userId), wire::field("platformToken", &U::platformToken),
                               wire::field("externalPlatformUserId", &U::externalPlatformUserId),
                               wire::field("shouldRefreshSPA", &U::shouldRefreshSPA));
    }
};

}  // namespace vel::domain::messages::application
