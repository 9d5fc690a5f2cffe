#pragma once

// What the content-install component reports inside the service about installed content: that
// its install store had its load attempt, the install store's cache id with the software modified
// (all of it, and its base games), and the offers whose catalog data is to be fetched again. None
// of them leaves the service: the binary registry has no factory for them.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::content {

// The install store can be fetched from the object cache by this id. Packs in both forms; no
// registry unpacks it.
struct InstallStoreAdded {
    uint64_t installStoreCacheId = 0;

    bool operator==(const InstallStoreAdded&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallStoreAdded>) {
        return vel::serialization::fieldList(
                vel::serialization::field("installStoreCacheId", &InstallStoreAdded::installStoreCacheId));
    }
};

struct ContentInstallStateChanged {
    uint64_t installStoreCacheId = 0;                 // the install store's id in the object cache
    std::vector<model::content::OfferKey> offerKeys;  // of the active entitlements of the software
    std::vector<model::SoftwareId> softwareIds;       // the software modified

    bool operator==(const ContentInstallStateChanged&) const = default;
    friend constexpr auto wireFields(std::type_identity<ContentInstallStateChanged>) {
        namespace wire = vel::serialization;
        using C = ContentInstallStateChanged;
        return wire::fieldList(wire::field("installStoreCacheId", &C::installStoreCacheId),
                               wire::field("offerKeys", &C::offerKeys), wire::field("softwareIds", &C::softwareIds));
    }
};

// Follows each ContentInstallStateChanged with its cache id, narrowed to base games.
struct BaseGameInstallStateChanged {
    uint64_t installStoreCacheId = 0;
    std::vector<model::SoftwareId> softwareIds;

    bool operator==(const BaseGameInstallStateChanged&) const = default;
    friend constexpr auto wireFields(std::type_identity<BaseGameInstallStateChanged>) {
        namespace wire = vel::serialization;
        using B = BaseGameInstallStateChanged;
        return wire::fieldList(wire::field("installStoreCacheId", &B::installStoreCacheId),
                               wire::field("softwareIds", &B::softwareIds));
    }
};

// Packs in both forms; no registry unpacks it.
struct CatalogRequestRefresh {
    std::vector<model::OfferId> offerIds;

    bool operator==(const CatalogRequestRefresh&) const = default;
    friend constexpr auto wireFields(std::type_identity<CatalogRequestRefresh>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("offerIds", &CatalogRequestRefresh::offerIds));
    }
};

}  // namespace vel::domain::messages::content
