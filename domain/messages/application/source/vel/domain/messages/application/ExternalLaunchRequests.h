#pragma once

// The desktop client's game launch through the queue of external actions, and the clearing of
// pending account-link actions with its announcement.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/messages/application/ExternalUserInfo.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/domain/modelwire/ModelWire.h>

#include <string>
#include <type_traits>

namespace vel::domain::messages::application {

// Becomes a GameLaunch action whose platform is requestData.requestOwner.
struct ExternalGameLaunchRequest {
    ExternalUserInfo userInfo;
    model::content::OfferKey offerKey;
    model::Slug slug;
    std::string cmdParams;
    model::ownership::RequestData requestData;
    std::string launchHelperArgument;

    bool operator==(const ExternalGameLaunchRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<ExternalGameLaunchRequest>) {
        namespace wire = vel::serialization;
        using R = ExternalGameLaunchRequest;
        return wire::fieldList(wire::field("userInfo", &R::userInfo), wire::field("offerKey", &R::offerKey),
                               wire::field("slug", &R::slug), wire::field("cmdParams", &R::cmdParams),
                               wire::field("requestData", &R::requestData),
                               wire::field("launchHelperArgument", &R::launchHelperArgument));
    }
};

// Drops every queued PendingLink2QuarnRequest; the clearing is announced only when the request
// came from the account-link flow.
struct ClearLink2QuarnPendingRequest {
    bool requestCameFromLink2Quarn = false;

    bool operator==(const ClearLink2QuarnPendingRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClearLink2QuarnPendingRequest>) {
        return vel::serialization::fieldList(vel::serialization::field(
                "requestCameFromLink2Quarn", &ClearLink2QuarnPendingRequest::requestCameFromLink2Quarn));
    }
};

struct ClearLink2QuarnPending {
    bool operator==(const ClearLink2QuarnPending&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClearLink2QuarnPending>) {
        return vel::serialization::fieldList<ClearLink2QuarnPending>();
    }
};

}  // namespace vel::domain::messages::application
