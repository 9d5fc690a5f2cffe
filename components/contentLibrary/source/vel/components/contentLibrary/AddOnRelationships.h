#pragma once

// Links between base games and their add-ons over the user's entitlements, recomputed at every
// reconciliation: from catalog data by base-game slug or master title id, a map of each offer's
// base-game slug taken before entitlements are filtered out, and the repair of add-ons whose base
// games were filtered out. They run on the component's queue; only buildMapOfferIdToBaseSlug
// locks (the store's recursive mutex), the others rely on that queue.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace vel::components::contentLibrary {

using EntitlementMap =
        vel::domain::model::umap<vel::domain::model::EntitlementId, vel::domain::model::content::EntitlementRef>;
template <class Key>
using RelationMap = vel::domain::model::umap<Key, std::unordered_set<vel::domain::model::EntitlementId>>;

// Recomputes every entitlement's parentEntitlements and childEntitlements; "title.slugBasedParents"
// is read on every call.
void linkRelatives(EntitlementMap& entitlements);

// The offer ids of the entitlements the map holds under the key(s), in ascending order, each once.
std::vector<vel::domain::model::OfferId> collectRelatives(const EntitlementMap& entitlements,
                                                          const vel::domain::model::Slug& key,
                                                          const RelationMap<vel::domain::model::Slug>& relations);
std::vector<vel::domain::model::OfferId> collectRelatives(const EntitlementMap& entitlements,
                                                          const std::vector<std::string>& keys,
                                                          const RelationMap<std::string>& relations);

// Each offer's base-game slug; an entitlement without one gets getBaseSlug's answer written into
// its record. Holds the store's mutex throughout.
vel::domain::model::umap<vel::domain::model::OfferId, vel::domain::model::Slug> buildMapOfferIdToBaseSlug(
        const vel::domain::model::content::EntitlementStoreConstRef& store);

// Gives every add-on without parents the base games whose slug is its base-game slug.
void fixParentChildRelationships(
        EntitlementMap& entitlements,
        vel::domain::model::umap<vel::domain::model::OfferId, vel::domain::model::Slug>& offerIdToBaseSlug);

}  // namespace vel::components::contentLibrary
