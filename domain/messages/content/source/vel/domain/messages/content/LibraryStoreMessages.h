#pragma once

// What the content library announces inside the service about the stores it places in the object
// cache: the entitlement store (loaded, changed, unloaded), the catalog store and the offers whose
// catalog queries completed. None of them leaves the service: no registry has a factory for them.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace vel::domain::messages::content {

struct EntitlementDataLoaded {
    uint64_t entitlementStoreCacheId = 0;  // the entitlement store's id in the object cache

    bool operator==(const EntitlementDataLoaded&) const = default;
    friend constexpr auto wireFields(std::type_identity<EntitlementDataLoaded>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("entitlementStoreCacheId", &EntitlementDataLoaded::entitlementStoreCacheId));
    }
};

struct EntitlementDataUnloaded {
    bool operator==(const EntitlementDataUnloaded&) const = default;
    friend constexpr auto wireFields(std::type_identity<EntitlementDataUnloaded>) {
        return vel::serialization::fieldList<EntitlementDataUnloaded>();
    }
};

struct CatalogStoreAdded {
    uint64_t catalogStoreCacheId = 0;  // the catalog store's id in the object cache

    bool operator==(const CatalogStoreAdded&) const = default;
    friend constexpr auto wireFields(std::type_identity<CatalogStoreAdded>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("catalogStoreCacheId", &CatalogStoreAdded::catalogStoreCacheId));
    }
};

// The entitlement store changed for some offers; the sets go out in their iteration order.
struct EntitlementCacheUpdated {
    uint64_t entitlementStoreCacheId = 0;
    std::vector<model::content::OfferKey> offerKeys;
    std::unordered_set<model::Slug> slugs;
    std::unordered_set<model::ContentId> contentIds;

    bool operator==(const EntitlementCacheUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<EntitlementCacheUpdated>) {
        namespace wire = vel::serialization;
        using E = EntitlementCacheUpdated;
        return wire::fieldList(wire::field("entitlementStoreCacheId", &E::entitlementStoreCacheId),
                               wire::field("offerKeys", &E::offerKeys), wire::field("slugs", &E::slugs),
                               wire::field("contentIds", &E::contentIds));
    }
};

// The catalog queries of these offers completed, in the order the store reported them.
struct CatalogEntriesUpdate {
    std::vector<model::OfferId> offerIds;

    bool operator==(const CatalogEntriesUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<CatalogEntriesUpdate>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("offerIds", &CatalogEntriesUpdate::offerIds));
    }
};

}  // namespace vel::domain::messages::content
