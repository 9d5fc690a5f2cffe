/*
 * Searches the entitlement store and ranks or walks what it finds. Look-ups by offer or software
 * id share allIndexedUnder, and the installable and best-match searches filter its result further.
 * Ranking runs through comparePrecedenceRules, an ordered list of rules where the first that
 * differs decides. The parent, dependency and included-content walks follow ids from one
 * entitlement to the next and remember visited offers, so cyclic links end. A null store gives an
 * empty result, or ends the call early, rather than being dereferenced.
 */
#include <vel/domain/model/content/EntitlementHelpers.h>

#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/ProcessContext.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_set>

namespace vel::domain::model::content::entitlementHelpers {

namespace {

using ownership::PlatformType;

constexpr const char* kEmptyIdSearch = "Attempting empty id search";
constexpr const char* kInvalidByOfferId = "Entitlement store invalid when finding all (by offer ID)";

// The backend's number is cast unchecked, so platformFromExternalType also receives values that
// match no enumerator.
PlatformType platformOf(const Entitlement& entitlement) {
    return ownership::platformFromExternalType(static_cast<ExternalType>(entitlement.ostrelEntitlement.externalType));
}

// Just these two spellings pass; a mixed-case tag does not.
bool isAmbrelDownloadTag(const std::string& tag) { return tag == "ambrel_download" || tag == "AMBREL_DOWNLOAD"; }

// Has no general body: an id type needs its own specialization below before allIndexedUnder can be
// used with it.
template <class Id>
EntitlementRefList indexed(const EntitlementStore& store, const Id& id);
template <>
EntitlementRefList indexed(const EntitlementStore& store, const OfferId& id) {
    return store.findByOfferId(id);
}
template <>
EntitlementRefList indexed(const EntitlementStore& store, const SoftwareId& id) {
    return store.findBySoftwareId(id);
}

// Results follow the order of the ids, then the store's order within one id. An id given twice has
// its entitlements listed twice, since nothing removes duplicates.
template <class Id>
EntitlementRefList allIndexedUnder(const EntitlementStoreConstRef& store, const std::vector<Id>& ids, bool activeOnly) {
    if (!store) {
        VEL_LOG(WARN, kInvalidByOfferId);
        return {};
    }
    // Taken once and held until return, so it spans the look-ups of all ids. The returned
    // references share ownership and stay valid after the lock is released.
    const auto lock = store->lock();
    EntitlementRefList found;
    for (const Id& id : ids) {
        for (auto& entitlement : indexed(*store, id)) {
            if (!activeOnly || entitlement->isActive()) found.push_back(std::move(entitlement));
        }
    }
    return found;
}

// Gives the first installable entitlement that has a slug, or else the first installable one
// without. With matches X (no slug) and Y (slug), Y is returned although X came first; null means
// none qualified.
template <class Id>
EntitlementRef installable(const EntitlementStoreConstRef& store, const Id& id, bool excludeExternal) {
    if (id.get().empty()) {
        VEL_LOG(WARN, kEmptyIdSearch);
        return nullptr;
    }
    EntitlementRef first;
    // Inactive entitlements may be requested here because isInternallyInstallable rejects them
    // itself.
    for (auto& entitlement : allIndexedUnder(store, std::vector<Id>{id}, false)) {
        if (!isInternallyInstallable(*entitlement)) continue;
        if (excludeExternal && entitlement->isExternallyManaged()) continue;
        if (!entitlement->catalogIds.slug.get().empty()) return entitlement;
        if (!first) first = std::move(entitlement);
    }
    return first;
}

// Decides by one rule: negative when a comes first, positive when b does, 0 when the rule does not
// tell them apart.
template <class T>
int preferTrue(T a, T b) {
    return a == b ? 0 : (a ? -1 : 1);
}
// Larger values come first: 5 against 3 gives -1, 3 against 5 gives 1.
template <class T>
int preferHigher(T a, T b) {
    return a == b ? 0 : (a > b ? -1 : 1);
}

// Negative when a ranks before b, positive when b does, 0 when no rule separates them. The order
// of the rules is the ranking itself: moving one changes which entitlement wins. What can be
// played now outranks edition, and edition outranks trial, ownership and date.
int comparePrecedenceRules(const Entitlement& a, const Entitlement& b, PlatformType preferred) {
    const auto& oa = a.ostrelEntitlement;
    const auto& ob = b.ostrelEntitlement;
    const PlatformType pa = platformOf(a);
    const PlatformType pb = platformOf(b);
    if (int r = preferTrue(isPlayableNow(a), isPlayableNow(b))) return r;
    // The caller's platform counts only when it is Epic or Luna; for other values this rule is
    // skipped.
    if (ownership::isEpicOrLunaPlatform(preferred)) {
        if (int r = preferTrue(pa == preferred, pb == preferred)) return r;
    }
    if (int r = preferHigher(a.catalogDef.editionRank, b.catalogDef.editionRank)) return r;
    if (int r = preferTrue(!a.catalogDef.isFreeTrial, !b.catalogDef.isFreeTrial)) return r;
    // Testing a alone is enough: the rule above has already returned if just one of the two is a
    // trial. An unknown remaining time of -1 loses to a known one, even 0.
    if (a.catalogDef.isFreeTrial) {
        if (int r = preferHigher(oa.trialTimeRemainingSeconds, ob.trialTimeRemainingSeconds)) return r;
    }
    if (int r = preferTrue(!oa.serialKey.empty(), !ob.serialKey.empty())) return r;
    if (int r = preferTrue(!oa.isEntitledFromSubscription, !ob.isEntitledFromSubscription)) return r;
    // Several external types can map to the Steam platform. Among them the plain Steam type wins;
    // if neither is plain Steam, the later rules decide. Epic is handled the same way below.
    if (pa == PlatformType::Steam && pb == PlatformType::Steam && oa.externalType != ob.externalType) {
        const auto steam = static_cast<int32_t>(ExternalType::Steam);
        if (int r = preferTrue(oa.externalType == steam, ob.externalType == steam)) return r;
    }
    if (pa == PlatformType::Epic && pb == PlatformType::Epic && oa.externalType != ob.externalType) {
        const auto epic = static_cast<int32_t>(ExternalType::Epic);
        if (int r = preferTrue(oa.externalType == epic, ob.externalType == epic)) return r;
    }
    // Runs before the grant dates, so Quarn beats Epic or Luna even with an older grant. This is
    // what can make the order circular: with equal earlier rules and grant dates Epic 300, Steam
    // 200, Quarn 100, Epic beats Steam and Steam beats Quarn by date, yet Quarn beats Epic here.
    if (pa == PlatformType::Quarn && ownership::isEpicOrLunaPlatform(pb)) return -1;
    if (pb == PlatformType::Quarn && ownership::isEpicOrLunaPlatform(pa)) return 1;
    if (int r = preferHigher(oa.grantDate, ob.grantDate)) return r;
    if (int r = preferTrue(foundation::equalsIgnoreCase(oa.entTag, "ambrel_download"),
                           foundation::equalsIgnoreCase(ob.entTag, "ambrel_download")))
        return r;
    if (int r = preferTrue(!oa.isPreOrder, !ob.isPreOrder)) return r;
    if (int r = preferHigher(oa.permission, ob.permission)) return r;
    // Last resort, comparing the ids as getEntitlementId returns them; equal ids give 0.
    return preferHigher(a.getEntitlementId().get(), b.getEntitlementId().get());
}

}  // namespace

// The active test runs first, so with activeOnly the predicate sees active entitlements only. It
// is called from within the store's own visit, not on a finished list.
EntitlementRefList findAll(const EntitlementStoreConstRef& store, const EntitlementPredicate& predicate,
                           bool activeOnly) {
    if (!store) {
        VEL_LOG(WARN, "Entitlement store invalid when finding all (by predicate)");
        return {};
    }
    EntitlementRefList found;
    store->forEachEntitlement([&](const EntitlementRef& entitlement) {
        if ((!activeOnly || entitlement->isActive()) && predicate(*entitlement)) found.push_back(entitlement);
    });
    return found;
}

EntitlementRefList findAllByOfferId(const EntitlementStoreConstRef& store, const OfferId& offerId, bool activeOnly) {
    return allIndexedUnder(store, std::vector<OfferId>{offerId}, activeOnly);
}

// Inactive entitlements are left out here, with no flag to ask for them.
EntitlementRefList findAllByOfferIds(const EntitlementStoreConstRef& store, const std::vector<OfferId>& offerIds) {
    return allIndexedUnder(store, offerIds, true);
}

EntitlementRefList findAllByIndexedIdsMatching(const EntitlementStoreConstRef& store, const std::vector<OfferId>& ids,
                                               bool activeOnly) {
    return allIndexedUnder(store, ids, activeOnly);
}

EntitlementRefList findAllByIndexedIdsMatching(const EntitlementStoreConstRef& store,
                                               const std::vector<SoftwareId>& ids, bool activeOnly) {
    return allIndexedUnder(store, ids, activeOnly);
}

// Both parts of the key must match, and the status is not looked at, so an inactive entitlement
// can be returned.
EntitlementRef findByOfferKey(const EntitlementStoreConstRef& store, const OfferKey& key) {
    if (!store) {
        VEL_LOG(WARN, "Entitlement store invalid when searching for offerId=[{}] externalType=[{}]", key.offerId,
                key.externalType);
        return nullptr;
    }
    if (key.offerId.empty()) {
        VEL_LOG(WARN, kEmptyIdSearch);
        return nullptr;
    }
    EntitlementRef found = store->findByOfferKey(key);
    if (!found) {
        VEL_LOG(INFO, "Could not find entitlement for offerId=[{}] externalType=[{}]", key.offerId, key.externalType);
    }
    return found;
}

// Gives the first entitlement the store lists for the id, whatever its status or rank. Use
// findInstallable when it must be installable.
EntitlementRef findBySoftwareId(const EntitlementStoreConstRef& store, const SoftwareId& softwareId) {
    if (!store) {
        VEL_LOG(WARN, "Entitlement store invalid when searching for softwareId [{}]", softwareId);
        return nullptr;
    }
    if (softwareId.get().empty()) {
        VEL_LOG(WARN, kEmptyIdSearch);
        return nullptr;
    }
    const EntitlementRefList found = store->findBySoftwareId(softwareId);
    if (found.empty()) {
        VEL_LOG(INFO, "Could not find entitlement for softwareId [{}]", softwareId);
        return nullptr;
    }
    return found.front();
}

EntitlementRef findByEntitlementId(const EntitlementStoreConstRef& store, const EntitlementId& entitlementId) {
    if (!store) {
        VEL_LOG(WARN, "Entitlement store invalid when searching for entitlementId [{}]", entitlementId);
        return nullptr;
    }
    EntitlementRef found = store->findById(entitlementId);
    if (!found) VEL_LOG(INFO, "Could not find entitlement for entitlementId [{}]", entitlementId);
    return found;
}

// Takes the first active entitlement without ranking; findBestByOfferId applies the precedence
// rules.
EntitlementRef findAnyByOfferId(const EntitlementStoreConstRef& store, const OfferId& offerId) {
    const EntitlementRefList active = findAllByOfferId(store, offerId, true);
    return active.empty() ? nullptr : active.front();
}

// Passes over Steam alone: an active entitlement of another outside platform, such as Epic, can be
// returned.
EntitlementRef findAnyInternallyManagedByOfferId(const EntitlementStoreConstRef& store, const OfferId& offerId) {
    for (auto& entitlement : findAllByOfferId(store, offerId, true)) {
        if (platformOf(*entitlement) != PlatformType::Steam) return entitlement;
    }
    return nullptr;
}

// The download tag is demanded of base games only. Add-on content flagged isPDLC needs just an
// active grant and a software id, and content that is neither is refused.
bool isInternallyInstallable(const Entitlement& entitlement) {
    const CatalogDefinition& def = entitlement.catalogDef;
    if (!entitlement.isActive() || entitlement.catalogIds.softwareId.get().empty()) return false;
    if (!def.isBaseGame && !def.isPDLC) return false;
    return !def.isBaseGame || isAmbrelDownloadTag(entitlement.ostrelEntitlement.entTag);
}

EntitlementRef findInstallable(const EntitlementStoreConstRef& store, const OfferId& offerId, bool excludeExternal) {
    return installable(store, offerId, excludeExternal);
}

EntitlementRef findInstallable(const EntitlementStoreConstRef& store, const SoftwareId& softwareId,
                               bool excludeExternal) {
    return installable(store, softwareId, excludeExternal);
}

// Permission 1 or 2 lifts the date check but not the active check. Otherwise the release date
// decides, replaced by the subscription unlock date for subscription grants that have a valid one.
// With release 2000, unlock 1500 and now 1600, a subscription grant is playable and a purchased
// one is not.
bool isPlayableNow(const Entitlement& entitlement) {
    if (!entitlement.isActive()) return false;
    const auto permission = entitlement.ostrelEntitlement.permission;
    if (permission == 1 || permission == 2) return true;
    const CatalogDefinition& def = entitlement.catalogDef;
    // Without a valid date this stays 0, which makes the content available at once.
    uint64_t available = def.releaseDate.valid ? def.releaseDate.date : 0;
    if (entitlement.ostrelEntitlement.isEntitledFromSubscription && def.subscriptionUnlockDate.valid) {
        available = def.subscriptionUnlockDate.date;
    }
    const int64_t now = detail::nowSeconds();
    // The sign is tested before the cast, since a negative time would turn into a huge unsigned
    // value and pass.
    return now >= 0 && static_cast<uint64_t>(now) >= available;
}

// True only when a strictly comes first; a tie gives false both ways.
bool comparePrecedence(const Entitlement& a, const Entitlement& b, PlatformType preferredPlatform) {
    if (&a == &b) return false;
    return comparePrecedenceRules(a, b, preferredPlatform) < 0;
}

EntitlementRef findBestByOfferId(const EntitlementStoreConstRef& store, const OfferId& offerId, bool excludeSteam) {
    if (offerId.empty()) {
        VEL_LOG(WARN, kEmptyIdSearch);
        return nullptr;
    }
    // One pass for the first in precedence order: the rules are not a strict weak order for every
    // mix of platforms, which a sort must not be given.
    EntitlementRef best;
    for (auto& entitlement : findAllByOfferId(store, offerId, true)) {
        if (excludeSteam && platformOf(*entitlement) == PlatformType::Steam) continue;
        // A tie keeps the earlier find. The moved-from list element is not used again.
        if (!best || comparePrecedence(*entitlement, *best, PlatformType::Null)) best = std::move(entitlement);
    }
    return best;
}

// Starting from the entitlement's own offer id in the seen set keeps it from being returned as its
// own parent. Null means no installed parent was reached.
EntitlementRef findInstalledParent(const EntitlementStoreConstRef& store, const Entitlement& entitlement) {
    // Breadth first, nearest parents first; the backend's links may form a cycle.
    std::unordered_set<OfferId> seen{entitlement.catalogIds.offerId};
    std::deque<OfferId> pending;
    const auto enqueueParents = [&](const Entitlement& child) {
        for (const auto& parent : child.parentEntitlements) {
            // Ids are marked when queued, not when handled, so a parent shared by two children is
            // queued once.
            if (seen.insert(parent).second) pending.push_back(parent);
        }
    };
    enqueueParents(entitlement);
    while (!pending.empty()) {
        const OfferId offerId = pending.front();
        pending.pop_front();
        const EntitlementRef best = findBestByOfferId(store, offerId, false);
        // Without an active entitlement for the offer there are no parent links to read, so this
        // branch of the walk ends.
        if (!best) continue;
        if (best->isActive() && getInstallCheck(*best).exists()) return best;
        enqueueParents(*best);
    }
    return nullptr;
}

namespace {

// A QA setting for the offer replaces the catalog's list entirely instead of adding to it. Items
// are split at commas, trimmed of spaces and tabs, and dropped when blank: " a, ,b" gives a and b.
std::vector<SoftwareId> dependentSoftwareIds(const CatalogIds& ids, const CatalogDefinition& def) {
    const auto listed = detail::qaSetting(fmt::format("qa.{}.dependentSoftwareIds", ids.offerId.get()));
    if (!listed) return def.noOverrideDependentSoftwares;
    std::vector<SoftwareId> result;
    std::string_view rest = *listed;
    while (true) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        const size_t first = item.find_first_not_of(" \t");
        const size_t last = item.find_last_not_of(" \t");
        if (first != std::string_view::npos) result.emplace_back(std::string(item.substr(first, last - first + 1)));
        // Tested after the item is stored, so the text behind the last comma is kept as well.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return result;
}

bool listsSoftware(const std::vector<SoftwareId>& ids, const SoftwareId& softwareId) {
    return std::find(ids.begin(), ids.end(), softwareId) != ids.end();
}

}  // namespace

std::vector<SoftwareId> getDependentSoftwareIds(const Entitlement& entitlement) {
    return dependentSoftwareIds(entitlement.catalogIds, entitlement.catalogDef);
}

std::vector<SoftwareId> getDependentSoftwareIds(const catalog::CatalogEntry& entry) {
    return dependentSoftwareIds(entry.catalogIds, entry.catalogDef);
}

// Follows dependencies breadth first, through the entitlements that provide each listed software.
// If the included content lists S1 and an entitlement for S1 lists S2, asking for S2 gives true.
// The content's own software id does not count unless some list names it.
bool dependsOnSoftware(const SoftwareId& softwareId, const Entitlement& included,
                       const EntitlementStoreConstRef& store) {
    std::unordered_set<OfferId> seen{included.catalogIds.offerId};
    // Two guards: this one avoids repeated store look-ups for a software id, while seen stops an
    // offer's list from being queued twice.
    std::unordered_set<SoftwareId> looked;
    std::deque<std::vector<SoftwareId>> pending{getDependentSoftwareIds(included)};
    while (!pending.empty()) {
        const std::vector<SoftwareId> dependencies = std::move(pending.front());
        pending.pop_front();
        if (listsSoftware(dependencies, softwareId)) return true;
        // Without a store only the direct list can be checked.
        if (!store) continue;
        for (const SoftwareId& dependency : dependencies) {
            if (!looked.insert(dependency).second) continue;
            for (const auto& next : store->findBySoftwareId(dependency)) {
                if (seen.insert(next->catalogIds.offerId).second) pending.push_back(getDependentSoftwareIds(*next));
            }
        }
    }
    return false;
}

// Collects, depth first, the entitlements below this one that have no children of their own. If A
// includes B and C, and B includes D, the result is D, C. Inactive ones are included, and the
// starting entitlement is not, even when it has no children.
EntitlementRefList collectIncludedEntitlements(const Entitlement& entitlement, const EntitlementStoreConstRef& store) {
    EntitlementRefList leaves;
    std::unordered_set<OfferId> seen{entitlement.catalogIds.offerId};
    // An explicit stack in place of recursion, so a long chain cannot exhaust the thread's stack.
    std::vector<std::pair<const Entitlement*, size_t>> stack{{&entitlement, 0}};
    // The stack holds raw pointers, and the look-up result that owns them ends with each round.
    // These references keep the entitlements alive until the walk is done.
    std::vector<EntitlementRef> keepAlive;
    while (!stack.empty()) {
        auto& [parent, next] = stack.back();
        if (next == parent->childEntitlements.size()) {
            stack.pop_back();
            continue;
        }
        // The id is copied and the position advanced before anything is pushed: the insert below
        // may reallocate the stack, after which parent and next must not be used.
        const OfferId child = parent->childEntitlements[next++];
        if (!seen.insert(child).second) continue;
        const EntitlementRefList found = findAllByOfferId(store, child, false);
        // Pushed in reverse so the first found is expanded first.
        std::vector<std::pair<const Entitlement*, size_t>> nested;
        for (const auto& included : found) {
            if (included->childEntitlements.empty()) {
                leaves.push_back(included);
            } else {
                keepAlive.push_back(included);
                nested.emplace_back(included.get(), 0);
            }
        }
        stack.insert(stack.end(), nested.rbegin(), nested.rend());
    }
    return leaves;
}

std::vector<OfferKey> getAllOfferKeys(const EntitlementStoreConstRef& store) {
    if (!store) {
        VEL_LOG(WARN, "Entitlement store invalid when getting all offer keys");
        return {};
    }
    return store->getOfferKeys();
}

void forEachEntitlement(const EntitlementStoreConstRef& store,
                        const std::function<void(const EntitlementRef&)>& visit) {
    if (!store) {
        VEL_LOG(WARN, "Entitlement store invalid when visiting every entitlement");
        return;
    }
    store->forEachEntitlement(visit);
}

// Counts playable base games per entitlement, not per game: two entitlements with the same
// software id add 2. Nothing is sent when either store or the telemetry service is absent.
void sendLibraryCountsTelemetry(const EntitlementStoreConstRef& entitlementStore,
                                const InstallStoreConstRef& installStore) {
    if (!entitlementStore || !installStore) return;
    auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    struct Pair {
        uint64_t entitled = 0;
        uint64_t installed = 0;
        void count(bool isInstalled) {
            ++entitled;
            if (isInstalled) ++installed;
        }
    };
    // The groups overlap. A subscription grant managed by Steam raises all three entitled counts,
    // so the subscription and external numbers are parts of the total and must not be added to it.
    Pair all, subscription, external;
    entitlementStore->forEachEntitlement([&](const EntitlementRef& entitlement) {
        if (!entitlement || !entitlement->isPlayableBaseGame(false)) return;
        const auto info = installStore->getInfo(entitlement->catalogIds.softwareId);
        // No install record counts as not installed; the entitlement still raises the entitled
        // count.
        const bool installed = info && isInstalled(*info);
        all.count(installed);
        if (entitlement->ostrelEntitlement.isEntitledFromSubscription) subscription.count(installed);
        if (entitlement->isExternallyManaged()) external.count(installed);
    });
    foundation::TelemetryEvent event("sendLibraryCountsTelemetry");
    event.setParam("entitled", all.entitled)
            .setParam("installed", all.installed)
            .setParam("entitledSubscription", subscription.entitled)
            .setParam("installedSubscription", subscription.installed)
            .setParam("entitledExternal", external.entitled)
            .setParam("installedExternal", external.installed);
    telemetry->logTelemetryEvent(event);
}

}  // namespace vel::domain::model::content::entitlementHelpers
