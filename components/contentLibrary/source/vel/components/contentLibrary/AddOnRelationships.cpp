#include <vel/components/contentLibrary/AddOnRelationships.h>

#include <vel/domain/settings/TitleConfig.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <algorithm>
#include <set>

namespace vel::components::contentLibrary {

namespace {

using vel::domain::model::EntitlementId;
using vel::domain::model::OfferId;
using vel::domain::model::Slug;
using vel::domain::model::content::Entitlement;

// The one body of both public forms; it keeps their name for the assertion.
template <class Key>
std::vector<OfferId> collectRelatives(const EntitlementMap& entitlements, const std::vector<const Key*>& keys,
                                      const RelationMap<Key>& relations) {
    std::unordered_set<EntitlementId> ids;
    for (const Key* key : keys) {
        if (const auto found = relations.find(*key); found != relations.end()) {
            ids.insert(found->second.begin(), found->second.end());
        }
    }
    std::set<OfferId> offers;
    for (const auto& id : ids) {
        const auto it = entitlements.find(id);
        // The maps were built from these entitlements.
        VEL_ASSERT(Error, it != entitlements.end(), "Entitlement must be present");
        if (it == entitlements.end()) continue;
        offers.insert(it->second->catalogIds.offerId);
    }
    return {offers.begin(), offers.end()};
}

bool isSlugBased(const Entitlement& entitlement, const std::vector<std::string>& slugBasedParents) {
    if (entitlement.catalogIds.baseGameSlug.get().empty()) return false;
    if (slugBasedParents.empty()) return true;
    const auto& titles = entitlement.catalogIds.masterTitleIds;
    return std::any_of(slugBasedParents.begin(), slugBasedParents.end(), [&](const std::string& parent) {
        return std::find(titles.begin(), titles.end(), parent) != titles.end();
    });
}

}  // namespace

std::vector<OfferId> collectRelatives(const EntitlementMap& entitlements, const Slug& key,
                                      const RelationMap<Slug>& relations) {
    return collectRelatives<Slug>(entitlements, {&key}, relations);
}

std::vector<OfferId> collectRelatives(const EntitlementMap& entitlements, const std::vector<std::string>& keys,
                                      const RelationMap<std::string>& relations) {
    std::vector<const std::string*> pointers;
    pointers.reserve(keys.size());
    for (const auto& key : keys) pointers.push_back(&key);
    return collectRelatives<std::string>(entitlements, pointers, relations);
}

void linkRelatives(EntitlementMap& entitlements) {
    RelationMap<Slug> baseGamesBySlug;
    RelationMap<Slug> addOnsBySlug;
    RelationMap<std::string> baseGamesByTitle;
    RelationMap<std::string> addOnsByTitle;
    for (const auto& [id, entitlement] : entitlements) {
        const bool isBaseGame = entitlement->catalogDef.isBaseGame;
        (isBaseGame ? baseGamesBySlug : addOnsBySlug)[entitlement->catalogIds.baseGameSlug].insert(id);
        for (const auto& title : entitlement->catalogIds.masterTitleIds) {
            (isBaseGame ? baseGamesByTitle : addOnsByTitle)[title].insert(id);
        }
    }

    const std::vector<std::string> slugBasedParents = vel::config::titleConfig::getSlugBasedParents();
    // Each entitlement picks its own method, so the two directions need not agree.
    for (auto& [id, entitlement] : entitlements) {
        const bool slugBased = isSlugBased(*entitlement, slugBasedParents);
        entitlement->parentEntitlements.clear();
        entitlement->childEntitlements.clear();
        const auto& ids = entitlement->catalogIds;
        if (entitlement->catalogDef.isBaseGame) {
            entitlement->childEntitlements =
                    slugBased ? collectRelatives(entitlements, ids.baseGameSlug, addOnsBySlug)
                              : collectRelatives(entitlements, ids.masterTitleIds, addOnsByTitle);
        } else {
            entitlement->parentEntitlements =
                    slugBased ? collectRelatives(entitlements, ids.baseGameSlug, baseGamesBySlug)
                              : collectRelatives(entitlements, ids.masterTitleIds, baseGamesByTitle);
        }
    }
}

vel::domain::model::umap<OfferId, Slug> buildMapOfferIdToBaseSlug(
        const vel::domain::model::content::EntitlementStoreConstRef& store) {
    VEL_LOG(INFO, "buildMapOfferIdToBaseSlug() called.");
    vel::domain::model::umap<OfferId, Slug> offerIdToBaseSlug;
    if (!store) return offerIdToBaseSlug;
    const auto lock = store->lock();
    offerIdToBaseSlug.reserve(store->size());
    store->forEachEntitlement([&](const vel::domain::model::content::EntitlementRef& entitlement) {
        auto& ids = entitlement->catalogIds;
        // Written into the shared record: later passes read the slug found here.
        if (ids.baseGameSlug.get().empty()) ids.baseGameSlug = store->getBaseSlug(*entitlement);
        if (!ids.baseGameSlug.get().empty()) {
            offerIdToBaseSlug[ids.offerId] = ids.baseGameSlug;
        } else if (!entitlement->catalogDef.isBaseGame) {
            VEL_LOG(WARN, "Can't find base game slug for offerId=[{}].", ids.offerId);
        }
    });
    return offerIdToBaseSlug;
}

void fixParentChildRelationships(EntitlementMap& entitlements,
                                 vel::domain::model::umap<OfferId, Slug>& offerIdToBaseSlug) {
    VEL_LOG(INFO, "fixParentChildRelationships() called.");
    for (auto& [addOnId, addOn] : entitlements) {
        if (addOn->catalogDef.isBaseGame) continue;
        auto& ids = addOn->catalogIds;
        if (ids.baseGameSlug.get().empty()) ids.baseGameSlug = offerIdToBaseSlug[ids.offerId];
        if (ids.baseGameSlug.get().empty()) {
            VEL_LOG(ERROR,
                    "DLC with offerId=[{}] does not have a link to 'parent' base game and can't be fixed based on "
                    "empty base slug.",
                    ids.offerId);
            continue;
        }
        auto& parents = addOn->parentEntitlements;
        if (parents.empty()) {
            VEL_LOG(VERBOSE,
                    "WARN: DLC entitlement with offerId=[{}] slug [{}] does not have parents (maybe they were removed "
                    "via suppression), we'll try to find them using base game slug = [{}]",
                    ids.offerId, ids.slug, ids.baseGameSlug);
        }
        for (auto& [baseId, base] : entitlements) {
            if (!base->catalogDef.isBaseGame || base->catalogIds.slug != ids.baseGameSlug) continue;
            const OfferId& baseOffer = base->catalogIds.offerId;
            if (std::find(parents.begin(), parents.end(), baseOffer) != parents.end()) continue;
            parents.push_back(baseOffer);
            base->childEntitlements.push_back(ids.offerId);
            VEL_LOG(VERBOSE, "Added child-parent pair [{}]-[{}] for slug [{}] of the base game [{}]", ids.offerId,
                    baseOffer, ids.slug, ids.baseGameSlug);
        }
        if (parents.empty() && addOn->isActive()) {
            VEL_LOG(WARN,
                    "DLC with offerId=[{}] (base game slug=[{}]) does not have a parent base game offer in the "
                    "entitlement store, -> expect install failure.",
                    ids.offerId, ids.baseGameSlug);
        }
    }
}

}  // namespace vel::components::contentLibrary
