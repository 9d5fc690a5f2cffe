#pragma once

// Picks among the user's entitlements by the platform that owns them: which entitlement of an
// offer a platform holds, whether every base game is one platform's, and which entitlement an
// outside launcher's app id names. No state; any thread. The finders hold the store's mutex while
// they walk it; the references they return stay valid after it is released. Finding nothing is a
// null reference or an error value, never an exception.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::domain::model::ownership {

// The best Active entitlement of the offer whose platform is the given one; null, logged at INFO,
// when there is none.
content::EntitlementRef findByPlatform(const content::EntitlementStoreConstRef& store, const OfferId& offerId,
                                       PlatformType platform);
content::EntitlementRef findSteamEntitlement(const content::EntitlementStoreConstRef& store, const OfferId& offerId);
content::EntitlementRef findEpicEntitlement(const content::EntitlementStoreConstRef& store, const OfferId& offerId);
// STEAM: the best Steam entitlement; any other platform: the best Active one that is not Steam's.
content::EntitlementRef findEntitlementForPlatform(const content::EntitlementStoreConstRef& store,
                                                   const OfferId& offerId, PlatformType platform);

// The store holds a base game and every base game (active or not) is the platform's.
bool allBaseGameEntitlementsArePlatform(const content::EntitlementStoreConstRef& store, PlatformType platform);

// The best playable-now base game that an outside launcher's app id names (case-blind): LUNA by
// content id; the Xbox launcher's MICROSOFT requests by "xboxAppId" among MICROSOFT and QUARN
// grants; otherwise among the platform's grants by the app id of each grant's external type.
vel::Result<content::EntitlementRef, std::string> findBestPlayableEntitlementByExternalId(
        const content::EntitlementStoreConstRef& store, const ExternalAppId& externalAppId, PlatformType platform,
        RequestSource requestSource);

// Every Active Steam grant, in the store's order.
content::EntitlementRefList findAllExternallyManaged(const content::EntitlementStoreConstRef& store);

// The catalog's "steamAppId", "xboxAppId" or "epicAppId" of the entitlement the key names, for
// STEAM, MICROSOFT and EPIC; an error with an empty text otherwise or when the id is empty.
vel::Result<std::string, std::string> getExternalAppId(const content::EntitlementStoreConstRef& store,
                                                       const content::OfferKey& offerKey, const PlatformType& platform);

// The entitlement's platform is STEAM.
bool isOwnershipPlatform2(const content::Entitlement& entitlement);
// The entitlement's platform is EPIC.
bool isOwnershipPlatform3(const content::Entitlement& entitlement);

}  // namespace vel::domain::model::ownership

namespace vel::domain::model::content::entitlementHelpers {

// The entitlement the requester's platform uses for the offer (findEntitlementForPlatform); the
// install store may be empty and does not change the choice. A miss or an empty entitlement store
// is logged at ERROR and gives null.
EntitlementRef findValidEntitlementFromStores(const EntitlementStoreConstRef& entitlements,
                                              const InstallStoreConstRef& installs, const OfferId& offerId,
                                              ownership::PlatformType requester);

}  // namespace vel::domain::model::content::entitlementHelpers
