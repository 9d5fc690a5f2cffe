#pragma once

// The predicates that find the entitlement of a job: its offer id or software id equals the key
// byte for byte, it has a software id, and its catalog data marks a base game or a paid add-on.
// The filter points at the key, which must outlive the search. Any thread; changes nothing.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>

namespace vel::components::contentInstall {

template <class Key>
struct EntitlementFilter {
    const Key* key = nullptr;

    bool operator()(const vel::domain::model::content::Entitlement& entitlement) const {
        const auto& softwareId = entitlement.catalogIds.softwareId.get();
        if (key == nullptr || softwareId.empty()) return false;
        if (!entitlement.catalogDef.isBaseGame && !entitlement.catalogDef.isPDLC) return false;
        if constexpr (std::is_same_v<Key, vel::domain::model::OfferId>) {
            return entitlement.catalogIds.offerId.get() == key->get();
        } else {
            return softwareId == key->get();
        }
    }
};

}  // namespace vel::components::contentInstall
