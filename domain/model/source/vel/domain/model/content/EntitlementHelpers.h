#pragma once

// Look-ups over the user's entitlement store and the precedence order between entitlements of
// one offer. Each takes the store by shared reference: a null store logs at WARN and finds
// nothing. Every look-up holds the store's mutex while it reads; any thread.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/domain/model/ownership/Ownership.h>

#include <functional>
#include <vector>

namespace vel::domain::model::content::entitlementHelpers {

using EntitlementPredicate = std::function<bool(const Entitlement&)>;

// In the store's walking order; with activeOnly only Active ones.
EntitlementRefList findAll(const EntitlementStoreConstRef& store, const EntitlementPredicate& predicate,
                           bool activeOnly = false);
// In index order.
EntitlementRefList findAllByOfferId(const EntitlementStoreConstRef& store, const OfferId& offerId,
                                    bool activeOnly = false);
// The Active entitlements under each of the offer ids, in the ids' order.
EntitlementRefList findAllByOfferIds(const EntitlementStoreConstRef& store, const std::vector<OfferId>& offerIds);
// The entitlements indexed under each id, in the ids' order; with activeOnly only Active ones.
EntitlementRefList findAllByIndexedIdsMatching(const EntitlementStoreConstRef& store, const std::vector<OfferId>& ids,
                                               bool activeOnly);
EntitlementRefList findAllByIndexedIdsMatching(const EntitlementStoreConstRef& store,
                                               const std::vector<SoftwareId>& ids, bool activeOnly);

EntitlementRef findByOfferKey(const EntitlementStoreConstRef& store, const OfferKey& key);
// The first indexed under the software id.
EntitlementRef findBySoftwareId(const EntitlementStoreConstRef& store, const SoftwareId& softwareId);
EntitlementRef findByEntitlementId(const EntitlementStoreConstRef& store, const EntitlementId& entitlementId);
// The first Active one of the offer.
EntitlementRef findAnyByOfferId(const EntitlementStoreConstRef& store, const OfferId& offerId);
// The first Active one of the offer whose platform is not Steam.
EntitlementRef findAnyInternallyManagedByOfferId(const EntitlementStoreConstRef& store, const OfferId& offerId);

// Active, with a software id, a base game or a paid add-on; a base game also needs the
// "ambrel_download" tag (all lower or all upper case).
bool isInternallyInstallable(const Entitlement& entitlement);
// Among the internally installable entitlements of the id (and, with excludeExternal, not
// externally managed), the first with a slug, else the first.
EntitlementRef findInstallable(const EntitlementStoreConstRef& store, const OfferId& offerId, bool excludeExternal);
EntitlementRef findInstallable(const EntitlementStoreConstRef& store, const SoftwareId& softwareId,
                               bool excludeExternal);

// Active and, by the process clock, at or after its availability date (the subscription unlock
// date for a subscription grant that has one, else the release date), or granted early
// (permission 1 or 2).
bool isPlayableNow(const Entitlement& entitlement);
// True when a comes before b; the best entitlement sorts first. Equal entitlements (the same
// entitlement id text at the last rule) are unordered.
bool comparePrecedence(const Entitlement& a, const Entitlement& b, ownership::PlatformType preferredPlatform);
// The first of the offer's Active entitlements (without Steam ones when excludeSteam) by
// precedence, with no preferred platform.
EntitlementRef findBestByOfferId(const EntitlementStoreConstRef& store, const OfferId& offerId, bool excludeSteam);
// The best entitlement of the first parent offer that is active and whose install check exists;
// the parents' own parents follow the direct ones, each offer once.
EntitlementRef findInstalledParent(const EntitlementStoreConstRef& store, const Entitlement& entitlement);

// "qa.<offer id>.dependentSoftwareIds" split at ',' (test builds only), else the catalog's list.
std::vector<SoftwareId> getDependentSoftwareIds(const Entitlement& entitlement);
std::vector<SoftwareId> getDependentSoftwareIds(const catalog::CatalogEntry& entry);
// Whether the included entitlement depends on the software, directly or through the software it
// depends on (found in the store); each offer is looked at once.
bool dependsOnSoftware(const SoftwareId& softwareId, const Entitlement& included,
                       const EntitlementStoreConstRef& store);
// The leaf entitlements of the offers the entitlement includes, depth first, each offer once.
EntitlementRefList collectIncludedEntitlements(const Entitlement& entitlement, const EntitlementStoreConstRef& store);

std::vector<OfferKey> getAllOfferKeys(const EntitlementStoreConstRef& store);
// Under the store's mutex, in its order.
void forEachEntitlement(const EntitlementStoreConstRef& store, const std::function<void(const EntitlementRef&)>& visit);

// Sends "sendLibraryCountsTelemetry" through the process's telemetry: the playable base games
// ("entitled") and how many of them are installed ("installed"), and the same pair for the
// subscription grants ("entitledSubscription", "installedSubscription") and the externally
// managed ones ("entitledExternal", "installedExternal"). Nothing while either store is empty
// or no telemetry is installed.
void sendLibraryCountsTelemetry(const EntitlementStoreConstRef& entitlementStore,
                                const InstallStoreConstRef& installStore);

}  // namespace vel::domain::model::content::entitlementHelpers
