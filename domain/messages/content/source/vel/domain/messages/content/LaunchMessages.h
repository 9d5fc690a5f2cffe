/*
 * Defines two plain records that describe themselves to the serializer: wireFields pairs each wire
 * name with a pointer to the member that holds it. No packing or launch logic runs here. The error
 * enum comes from ContentMessageTexts.h, whose getString gives its text for logs.
 */
#pragma once

// A game that failed to launch, and a request to install a game named by its external
// application id. The service relays both unchanged to its IPC clients.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/messages/content/ContentMessageTexts.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/OwnershipWire.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace vel::domain::messages::content {

// A default-constructed record carries errorCode None, which is 0, so the sender has to set the
// reason itself. A number without an enumerator, such as 2, can be held too, but getString turns
// it into "NULL".
struct PreLaunchError {
    model::content::OfferKey offerKey;
    GamePreLaunchError errorCode = GamePreLaunchError::None;  // any number travels unchanged
    model::ownership::RequestData requestData;
    model::Slug slug;
    // Being optional, it keeps "not given" apart from a given 0.
    std::optional<int32_t> lifecycleType;  // nothing here reads it
    model::OfferId childOfferId;
    bool closeExternalLauncher = false;

    // The defaulted comparison takes in a new member by itself; the list in wireFields does not,
    // so a member added only to the struct would be compared but not sent.
    bool operator==(const PreLaunchError&) const = default;
    // The type_identity argument is an empty tag that lets argument-dependent lookup find this
    // friend without an object of the record.
    friend constexpr auto wireFields(std::type_identity<PreLaunchError>) {
        namespace wire = vel::serialization;
        using P = PreLaunchError;
        return wire::fieldList(wire::field("offerKey", &P::offerKey), wire::field("errorCode", &P::errorCode),
                               wire::field("requestData", &P::requestData), wire::field("slug", &P::slug),
                               wire::field("lifecycleType", &P::lifecycleType),
                               wire::field("childOfferId", &P::childOfferId),
                               wire::field("closeExternalLauncher", &P::closeExternalLauncher));
    }
};

struct InstallGameRequest {
    std::string authCode;
    model::Slug gameSlug;
    model::ExternalAppId externalAppId;
    model::ownership::RequestData requestData;

    bool operator==(const InstallGameRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallGameRequest>) {
        namespace wire = vel::serialization;
        using R = InstallGameRequest;
        // The quoted names are the wire contract and are independent of the member names: renaming
        // a member is harmless, changing a string breaks peers that use the old one.
        return wire::fieldList(wire::field("authCode", &R::authCode), wire::field("gameSlug", &R::gameSlug),
                               wire::field("externalAppId", &R::externalAppId),
                               wire::field("requestData", &R::requestData));
    }
};

}  // namespace vel::domain::messages::content
