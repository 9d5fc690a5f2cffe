#pragma once

// What the content library announces inside the service about the stores it places in the object
// cache: the entitlement store (loaded, then unloaded) and the catalog store. None of them leaves
// the service: no registry has a factory for them.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <type_traits>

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

}  // namespace vel::domain::messages::content
