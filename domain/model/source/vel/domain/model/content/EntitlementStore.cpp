/*
 * Keeps the user's entitlements in one map by id, beside three indices that hold only ids, listed
 * by offer id, software id and offer key. An addition first takes out a record of the same id
 * along with its index entries, then fills the indices and the map. A look-up by offer or software
 * goes the other way, from an index to a list of ids and from there to the records. Methods that
 * touch this state take the recursive mutex themselves, while the ones with Locked in their name
 * rely on the caller to hold it.
 */
#include <vel/domain/model/content/EntitlementStore.h>

#include <vel/services/logging/Log.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace vel::domain::model::content {
namespace {

// Takes the id out of the list under the key and drops the key once the list is empty, so an index
// keeps no empty lists. With [7, 9] under a key, taking out 7 leaves [9], and taking out 9 then
// erases the key. An unknown key changes nothing.
template <class Key>
void unindex(umap<Key, std::vector<EntitlementId>>& index, const Key& key, const EntitlementId& id) {
    const auto it = index.find(key);
    if (it == index.end()) {
        return;
    }
    auto& ids = it->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty()) {
        index.erase(it);
    }
}

}  // namespace

int32_t EntitlementStore::getLoadState() const {
    std::lock_guard lock(mMutex);
    return mLoadState;
}

void EntitlementStore::setLoadState(int32_t state) {
    std::lock_guard lock(mMutex);
    mLoadState = state;
}

uint64_t EntitlementStore::getLastLegacyQueryRefresh() const {
    std::lock_guard lock(mMutex);
    return mLastLegacyQueryRefresh;
}

void EntitlementStore::setLastLegacyQueryRefresh(uint64_t time) {
    std::lock_guard lock(mMutex);
    mLastLegacyQueryRefresh = time;
}

void EntitlementStore::clear() {
    std::lock_guard lock(mMutex);
    mLoadState = 0;
    mLastLegacyQueryRefresh = 0;
    mEntitlements.clear();
    mByOfferId.clear();
    mBySoftwareId.clear();
    mByOfferKey.clear();
}

void EntitlementStore::addEntitlement(EntitlementRef entitlement) {
    if (!entitlement) {
        return;
    }
    const EntitlementId id = entitlement->getEntitlementId();
    std::lock_guard lock(mMutex);
    // The indices follow the record now stored: an id that moved to another offer leaves its old
    // offer's lists.
    removeLocked(id);
    // A re-added id goes to the end of its lists: with A and B under one offer, adding A again
    // gives B, A, which can change what a first-match look-up returns.
    mByOfferId[entitlement->catalogIds.offerId].push_back(id);
    mBySoftwareId[entitlement->catalogIds.softwareId].push_back(id);
    mByOfferKey[entitlement->getOfferKey()].push_back(id);
    // emplace keeps an existing record of the same id, so the removal above is what makes this a
    // replacement. It comes last because the move empties the reference that the index lines read.
    mEntitlements.emplace(id, std::move(entitlement));
}

// The caller holds the mutex. The index entries are found through the stored record's own ids and
// offer key, so these must be the same as when it was added, or the id would stay in its old
// lists.
void EntitlementStore::removeLocked(const EntitlementId& id) {
    const auto it = mEntitlements.find(id);
    if (it == mEntitlements.end()) {
        return;
    }
    const Entitlement& old = *it->second;
    unindex(mByOfferId, old.catalogIds.offerId, id);
    unindex(mBySoftwareId, old.catalogIds.softwareId, id);
    unindex(mByOfferKey, old.getOfferKey(), id);
    // Erased last: old refers to the record, which may be destroyed here.
    mEntitlements.erase(it);
}

void EntitlementStore::removeEntitlementsIf(const std::function<bool(const Entitlement&)>& predicate) {
    if (!predicate) {
        throw std::bad_function_call();
    }
    std::lock_guard lock(mMutex);
    // Removal waits until the walk is over, since erasing would invalidate the running iterator.
    // For the same reason the predicate, called during the walk, must not add or remove
    // entitlements.
    std::vector<EntitlementId> doomed;
    for (const auto& [id, entitlement] : mEntitlements) {
        if (predicate(*entitlement)) {
            doomed.push_back(id);
        }
    }
    for (const auto& id : doomed) {
        removeLocked(id);
    }
}

void EntitlementStore::forEachEntitlement(const std::function<void(const EntitlementRef&)>& visit) const {
    if (!visit) {
        throw std::bad_function_call();
    }
    std::lock_guard lock(mMutex);
    // A copy of the references: a callback that adds or removes entitlements must not break the
    // walk.
    std::vector<EntitlementRef> all;
    all.reserve(mEntitlements.size());
    for (const auto& [id, entitlement] : mEntitlements) {
        all.push_back(entitlement);
    }
    // An entitlement that an earlier callback removed is still visited, and one added meanwhile is
    // not.
    for (const auto& entitlement : all) {
        visit(entitlement);
    }
}

std::vector<OfferKey> EntitlementStore::getOfferKeys() const {
    std::lock_guard lock(mMutex);
    std::vector<OfferKey> keys;
    keys.reserve(mEntitlements.size());
    // One key per entitlement, so a key shared by two of them appears twice.
    for (const auto& [id, entitlement] : mEntitlements) {
        keys.push_back(entitlement->getOfferKey());
    }
    return keys;
}

size_t EntitlementStore::size() const {
    std::lock_guard lock(mMutex);
    return mEntitlements.size();
}

EntitlementRef EntitlementStore::findById(const EntitlementId& id) const {
    std::lock_guard lock(mMutex);
    const auto it = mEntitlements.find(id);
    return it == mEntitlements.end() ? nullptr : it->second;
}

// The caller holds the mutex. The order of the ids is kept and an id without a record is skipped,
// so the result can be shorter than the list.
EntitlementRefList EntitlementStore::resolveLocked(const std::vector<EntitlementId>& ids) const {
    EntitlementRefList found;
    found.reserve(ids.size());
    for (const auto& id : ids) {
        const auto it = mEntitlements.find(id);
        if (it != mEntitlements.end()) {
            found.push_back(it->second);
        }
    }
    return found;
}

EntitlementRefList EntitlementStore::findByOfferId(const OfferId& offerId) const {
    std::lock_guard lock(mMutex);
    const auto it = mByOfferId.find(offerId);
    return it == mByOfferId.end() ? EntitlementRefList{} : resolveLocked(it->second);
}

EntitlementRefList EntitlementStore::findBySoftwareId(const SoftwareId& softwareId) const {
    std::lock_guard lock(mMutex);
    const auto it = mBySoftwareId.find(softwareId);
    return it == mBySoftwareId.end() ? EntitlementRefList{} : resolveLocked(it->second);
}

EntitlementRef EntitlementStore::findByOfferKey(const OfferKey& key) const {
    std::lock_guard lock(mMutex);
    const auto it = mByOfferKey.find(key);
    if (it == mByOfferKey.end() || it->second.empty()) {
        return nullptr;
    }
    const auto entry = mEntitlements.find(it->second.front());
    return entry == mEntitlements.end() ? nullptr : entry->second;
}

// Example: an add-on's parent P is no base game, but P's parent G is. P is queued first, has no
// slug to give and queues G, whose slug is returned.
Slug EntitlementStore::getBaseSlug(const Entitlement& entitlement) const {
    if (entitlement.catalogDef.isBaseGame) {
        return entitlement.catalogIds.slug;
    }
    std::lock_guard lock(mMutex);
    // Breadth first over the parent offers, nearest first.
    std::unordered_set<OfferId> seen;
    std::deque<OfferId> pending;
    const auto enqueueParents = [&](const Entitlement& child) {
        for (const auto& parent : child.parentEntitlements) {
            // Offers are marked when queued, not when taken, so one reached through two children
            // is queued once.
            if (seen.insert(parent).second) {
                pending.push_back(parent);
            }
        }
    };
    // The starting offer counts as seen, so a link back to it is not followed.
    seen.insert(entitlement.catalogIds.offerId);
    enqueueParents(entitlement);
    while (!pending.empty()) {
        // A copy, because pop_front destroys the element that front refers to.
        const OfferId offerId = pending.front();
        pending.pop_front();
        const auto index = mByOfferId.find(offerId);
        // Parent links are read from stored entitlements, so an offer without any ends its branch
        // here.
        if (index == mByOfferId.end()) {
            continue;
        }
        // Every entitlement of this offer is tested before any of their parents are queued, which
        // keeps a nearer base game ahead of a farther one.
        for (const auto& id : index->second) {
            const auto it = mEntitlements.find(id);
            if (it != mEntitlements.end() && it->second->catalogDef.isBaseGame) {
                return it->second->catalogIds.slug;
            }
        }
        for (const auto& id : index->second) {
            const auto it = mEntitlements.find(id);
            if (it != mEntitlements.end()) {
                enqueueParents(*it->second);
            }
        }
    }
    VEL_LOG(ERROR, "Unable to locate base slug for Entitlement [{}]", entitlement.getEntitlementId());
    return {};
}

}  // namespace vel::domain::model::content
