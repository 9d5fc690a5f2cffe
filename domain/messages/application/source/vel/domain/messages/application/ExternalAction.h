#pragma once

// A request to act on the user's behalf that reaches the service from outside the desktop client:
// a URL scheme, another store's launcher or a preserved launch request.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/messages/application/ExternalActionType.h>
#include <vel/domain/messages/application/ExternalUserInfo.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/domain/model/AnyCatalogId.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/domain/modelwire/ModelWire.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::application {

struct ExternalAction {
    ExternalActionType type = ExternalActionType::None;
    ExternalUserInfo userInfo;
    std::vector<model::AnyCatalogId> anyCatalogIds;
    model::content::OfferKey offerKey;
    model::Slug slug;
    model::ownership::RequestData requestData;
    std::string cmdParams;
    std::string launchHelperArgument;
    std::string trackingId;
    model::ExternalAppId externalAppId;
    model::ownership::PlatformType platformType = model::ownership::PlatformType::Null;
    std::string cookieToInject;
    std::string clientPage;
    gls::PlatformGameInviteAccepted gameInvite;
    int32_t thirdPartyPresence = 0;
    std::string protocolUrl;
    bool isLauncherElevated = false;
    bool shutdownAfter = false;
    bool requiresPreservation = false;

    bool operator==(const ExternalAction&) const = default;

    friend constexpr auto wireFields(std::type_identity<ExternalAction>) {
        namespace wire = vel::serialization;
        using A = ExternalAction;
        return wire::fieldList(
                wire::field("type", &A::type), wire::field("userInfo", &A::userInfo),
                wire::field("anyCatalogIds", &A::anyCatalogIds), wire::field("offerKey", &A::offerKey),
                wire::field("slug", &A::slug), wire::field("requestData", &A::requestData),
                wire::field("cmdParams", &A::cmdParams), wire::field("launchHelperArgument", &A::launchHelperArgument),
                wire::field("trackingId", &A::trackingId), wire::field("externalAppId", &A::externalAppId),
                wire::field("platformType", &A::platformType), wire::field("cookieToInject", &A::cookieToInject),
                wire::field("clientPage", &A::clientPage), wire::field("gameInvite", &A::gameInvite),
                wire::field("thirdPartyPresence", &A::thirdPartyPresence), wire::field("protocolUrl", &A::protocolUrl),
                wire::field("isLauncherElevated", &A::isLauncherElevated),
                wire::field("shutdownAfter", &A::shutdownAfter),
                wire::field("requiresPreservation", &A::requiresPreservation));
    }
};

}  // namespace vel::domain::messages::application
