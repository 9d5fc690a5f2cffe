#pragma once

// The user's entitlements by entitlement id, with indices by offer id, by software id and by
// offer key, all under one recursive mutex (callbacks may call back into the store on the same
// thread). Any thread.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vel::domain::model::content {

class EntitlementStore {
public:
    // 0 after clear, 1 when created for a session, 2 loaded.
    int32_t getLoadState() const;
    void setLoadState(int32_t state);
    uint64_t getLastLegacyQueryRefresh() const;
    void setLastLegacyQueryRefresh(uint64_t time);

    // Empties every map; the load state and lastLegacyQueryRefresh become 0.
    void clear();
    // Stores the entitlement under its id, replacing one of the same id (whose index entries go
    // with it). A null reference is ignored.
    void addEntitlement(EntitlementRef entitlement);
    // Collects the ids for which the predicate holds, then removes each.
    void removeEntitlementsIf(const std::function<bool(const Entitlement&)>& predicate);

    // In the id map's order, holding the mutex; an empty function throws std::bad_function_call.
    void forEachEntitlement(const std::function<void(const EntitlementRef&)>& visit) const;
    std::vector<OfferKey> getOfferKeys() const;
    size_t size() const;

    EntitlementRef findById(const EntitlementId& id) const;
    // In index order: the order the entitlements were added.
    EntitlementRefList findByOfferId(const OfferId& offerId) const;
    EntitlementRefList findBySoftwareId(const SoftwareId& softwareId) const;
    // The first indexed under the key.
    EntitlementRef findByOfferKey(const OfferKey& key) const;

    // A base game's own slug, else the slug of the base game reached through parent links (each
    // offer visited once: the backend's links may form a cycle). Logs at ERROR and gives an empty
    // slug when there is none.
    Slug getBaseSlug(const Entitlement& entitlement) const;

    // Holds the store's mutex while the returned lock lives (documents are written under it).
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mMutex); }

private:
    void removeLocked(const EntitlementId& id);
    EntitlementRefList resolveLocked(const std::vector<EntitlementId>& ids) const;

    mutable std::recursive_mutex mMutex;
    // All guarded by mMutex.
    int32_t mLoadState = 0;
    uint64_t mLastLegacyQueryRefresh = 0;
    umap<EntitlementId, EntitlementRef> mEntitlements;
    umap<OfferId, std::vector<EntitlementId>> mByOfferId;
    umap<SoftwareId, std::vector<EntitlementId>> mBySoftwareId;
    umap<OfferKey, std::vector<EntitlementId>> mByOfferKey;
};

using EntitlementStoreRef = std::shared_ptr<EntitlementStore>;
using EntitlementStoreConstRef = std::shared_ptr<const EntitlementStore>;

}  // namespace vel::domain::model::content
