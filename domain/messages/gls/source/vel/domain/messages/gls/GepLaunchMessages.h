#pragma once

// The requests addressed to the game elevation proxy and its launch answer.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/gls/LaunchGameInfo.h>
#include <vel/domain/modelwire/GlsWire.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::gls {

struct GepLaunchGameRequest {
    model::gls::LaunchGameInfo launchGameInfo;
    uint32_t steamProxyIpcPort = 0;
    uint32_t egsProxyIpcPort = 0;

    bool operator==(const GepLaunchGameRequest&) const = default;

    friend constexpr auto wireFields(std::type_identity<GepLaunchGameRequest>) {
        namespace wire = vel::serialization;
        using R = GepLaunchGameRequest;
        return wire::fieldList(wire::field("launchGameInfo", &R::launchGameInfo),
                               wire::field("steamProxyIpcPort", &R::steamProxyIpcPort),
                               wire::field("egsProxyIpcPort", &R::egsProxyIpcPort));
    }
};

struct GepResumeGameRequest {
    uint64_t token = 0;

    bool operator==(const GepResumeGameRequest&) const = default;

    friend constexpr auto wireFields(std::type_identity<GepResumeGameRequest>) {
        return vel::serialization::fieldList(vel::serialization::field("token", &GepResumeGameRequest::token));
    }
};

// The error code stands before the token, unlike in ElevatedGameLaunchToken.
struct GepLaunchGameResponse {
    std::string masterTitleId;
    int32_t errorCode = 0;
    uint64_t token = 0;

    bool operator==(const GepLaunchGameResponse&) const = default;

    friend constexpr auto wireFields(std::type_identity<GepLaunchGameResponse>) {
        namespace wire = vel::serialization;
        using R = GepLaunchGameResponse;
        return wire::fieldList(wire::field("masterTitleId", &R::masterTitleId), wire::field("errorCode", &R::errorCode),
                               wire::field("token", &R::token));
    }
};

}  // namespace vel::domain::messages::gls
