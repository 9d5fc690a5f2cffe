#pragma once

// The elevated launch exchange: a client's request, the service's token, the elevation proxy's
// request for the launch data and its answer, the readiness report, and a launcher helper's
// request to be relaunched elevated. The token and the master title identifier tie the
// messages of one launch together; a token of 0 stands for none.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/gls/GameErrorCode.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::gls {

struct RequestElevatedGameLaunch {
    std::string masterTitleId;
    model::content::OfferKey offerKey;
    std::string cmdParams;

    bool operator==(const RequestElevatedGameLaunch&) const = default;

    friend constexpr auto wireFields(std::type_identity<RequestElevatedGameLaunch>) {
        namespace wire = vel::serialization;
        using R = RequestElevatedGameLaunch;
        return wire::fieldList(wire::field("masterTitleId", &R::masterTitleId), wire::field("offerKey", &R::offerKey),
                               wire::field("cmdParams", &R::cmdParams));
    }
};

struct ElevatedGameLaunchToken {
    std::string masterTitleId;
    uint64_t token = 0;
    model::gls::GameErrorCode errorCode{};  // 0: accepted

    bool operator==(const ElevatedGameLaunchToken&) const = default;

    friend constexpr auto wireFields(std::type_identity<ElevatedGameLaunchToken>) {
        namespace wire = vel::serialization;
        using T = ElevatedGameLaunchToken;
        return wire::fieldList(wire::field("masterTitleId", &T::masterTitleId), wire::field("token", &T::token),
                               wire::field("errorCode", &T::errorCode));
    }
};

struct ElevatedLaunchInfoRequest {
    uint32_t gepPort = 0;

    bool operator==(const ElevatedLaunchInfoRequest&) const = default;

    friend constexpr auto wireFields(std::type_identity<ElevatedLaunchInfoRequest>) {
        return vel::serialization::fieldList(vel::serialization::field("gepPort", &ElevatedLaunchInfoRequest::gepPort));
    }
};

struct ElevatedLaunchInfo {
    std::string contentId;
    model::content::OfferKey offerKey;
    std::string masterTitleId;
    std::string execPath;
    std::string cmdArgs;
    uint64_t token = 0;
    bool zelInjectionRequired = false;

    bool operator==(const ElevatedLaunchInfo&) const = default;

    friend constexpr auto wireFields(std::type_identity<ElevatedLaunchInfo>) {
        namespace wire = vel::serialization;
        using I = ElevatedLaunchInfo;
        return wire::fieldList(wire::field("contentId", &I::contentId), wire::field("offerKey", &I::offerKey),
                               wire::field("masterTitleId", &I::masterTitleId), wire::field("execPath", &I::execPath),
                               wire::field("cmdArgs", &I::cmdArgs), wire::field("token", &I::token),
                               wire::field("zelInjectionRequired", &I::zelInjectionRequired));
    }
};

struct GepReady {
    std::string masterTitleId;
    uint64_t token = 0;
    uint32_t port = 0;  // the proxy's reported port, 0 when it never reported
    model::gls::GameErrorCode errorCode{};

    bool operator==(const GepReady&) const = default;

    friend constexpr auto wireFields(std::type_identity<GepReady>) {
        namespace wire = vel::serialization;
        using R = GepReady;
        return wire::fieldList(wire::field("masterTitleId", &R::masterTitleId), wire::field("token", &R::token),
                               wire::field("port", &R::port), wire::field("errorCode", &R::errorCode));
    }
};

struct RequestExternalLauncherElevatedRelaunch {
    std::string commandLine;
    model::ownership::RequestSource requestSource = model::ownership::RequestSource::None;

    bool operator==(const RequestExternalLauncherElevatedRelaunch&) const = default;

    friend constexpr auto wireFields(std::type_identity<RequestExternalLauncherElevatedRelaunch>) {
        namespace wire = vel::serialization;
        using R = RequestExternalLauncherElevatedRelaunch;
        return wire::fieldList(wire::field("commandLine", &R::commandLine),
                               wire::field("requestSource", &R::requestSource));
    }
};

}  // namespace vel::domain::messages::gls
