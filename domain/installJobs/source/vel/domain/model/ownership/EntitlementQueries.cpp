/*
 * Answers ownership questions by filtering the entitlement store and then choosing one candidate
 * by precedence. The offer finders filter by offer and platform, the launcher lookup builds a
 * predicate to suit the requesting platform, and both use the same single-pass choice among what
 * is left. The walk over base games takes the store's lock itself, while the other searches leave
 * the walk to the shared helpers. Misses come back as null or as an error value, so callers must
 * test the result before using it.
 */
#include <vel/domain/model/ownership/EntitlementQueries.h>

#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <optional>

namespace vel::domain::model::ownership {

namespace {

using content::Entitlement;
using content::EntitlementRef;
using content::EntitlementRefList;
using content::EntitlementStoreConstRef;
namespace helpers = content::entitlementHelpers;

// The entitlement stores its external type in another form, hence the cast before the mapping to a
// platform.
PlatformType platformOf(const Entitlement& entitlement) {
    return platformFromExternalType(static_cast<content::ExternalType>(entitlement.ostrelEntitlement.externalType));
}

// The first in precedence order, by one pass: the rules are not a strict weak order for every mix
// of platforms, which a sort must not be given.
EntitlementRef best(const EntitlementRefList& candidates) {
    EntitlementRef first;
    for (const auto& entitlement : candidates) {
        // The null test comes first because the comparison dereferences the current choice. A
        // later candidate wins only when it precedes that choice, so the result can depend on list
        // order where the rules disagree. An empty list gives null.
        if (!first || helpers::comparePrecedence(*entitlement, *first, PlatformType::Null)) first = entitlement;
    }
    return first;
}

}  // namespace

EntitlementRef findByPlatform(const EntitlementStoreConstRef& store, const OfferId& offerId, PlatformType platform) {
    EntitlementRefList kept;
    for (auto& entitlement : helpers::findAllByOfferId(store, offerId, true)) {
        // Moving the reference out is fine because the list belongs to this loop and is dropped
        // after it.
        if (platformOf(*entitlement) == platform) kept.push_back(std::move(entitlement));
    }
    if (kept.empty()) {
        VEL_LOG(INFO, "Could not find {} entitlement for offerId=[{}]", toString(platform), offerId);
        return nullptr;
    }
    return best(kept);
}

EntitlementRef findSteamEntitlement(const EntitlementStoreConstRef& store, const OfferId& offerId) {
    return findByPlatform(store, offerId, PlatformType::Steam);
}

EntitlementRef findEpicEntitlement(const EntitlementStoreConstRef& store, const OfferId& offerId) {
    return findByPlatform(store, offerId, PlatformType::Epic);
}

// Steam is the one platform filtered by here. For others the helper is not told the platform, so a
// request for Epic can return an entitlement that is not Epic's.
EntitlementRef findEntitlementForPlatform(const EntitlementStoreConstRef& store, const OfferId& offerId,
                                          PlatformType platform) {
    if (platform == PlatformType::Steam) return findByPlatform(store, offerId, PlatformType::Steam);
    return helpers::findBestByOfferId(store, offerId, true);
}

bool allBaseGameEntitlementsArePlatform(const EntitlementStoreConstRef& store, PlatformType platform) {
    if (!store) {
        VEL_LOG(WARN, "Entitlement store invalid when searching allBaseGameEntitlementsArePlatform");
        return false;
    }
    // One lock for the whole walk, so the answer is of one state of the store.
    const auto lock = store->lock();
    bool seen = false;
    bool other = false;
    // The callback cannot stop the walk, so once a foreign base game is found it returns at once
    // for the rest. Base games of Steam, Steam and Epic set both flags and give false; a store
    // without base games sets neither and also gives false.
    store->forEachEntitlement([&](const EntitlementRef& entitlement) {
        if (other || !entitlement->catalogDef.isBaseGame) return;
        if (platformOf(*entitlement) == platform) {
            seen = true;
        } else {
            other = true;
        }
    });
    return seen && !other;
}

vel::Result<EntitlementRef, std::string> findBestPlayableEntitlementByExternalId(const EntitlementStoreConstRef& store,
                                                                                 const ExternalAppId& externalAppId,
                                                                                 PlatformType platform,
                                                                                 RequestSource requestSource) {
    const std::string& id = externalAppId.get();
    // Without this check an empty id would equal the empty contentId or xboxAppId of an
    // entitlement that has none, and an unrelated game could be chosen.
    if (id.empty()) return vel::makeError(std::string("Empty externalAppId when trying to find an entitlement"));

    // The branches differ in what they compare: Luna requests ignore the grant's platform, and
    // Microsoft requests from sources other than the Xbox launcher take the last branch, which
    // accepts Microsoft grants alone. The lambdas capture parameters by reference, so the
    // predicate must not outlive this call.
    helpers::EntitlementPredicate test;
    if (platform == PlatformType::Luna) {
        test = [&](const Entitlement& e) {
            return e.isPlayableBaseGame(false) && foundation::equalsIgnoreCase(e.catalogIds.contentId, id);
        };
    } else if (platform == PlatformType::Microsoft && requestSource == RequestSource::XboxLauncher) {
        // The Xbox app also launches games bought in the client's own store.
        test = [&](const Entitlement& e) {
            const PlatformType own = platformOf(e);
            return e.isPlayableBaseGame(false) && (own == PlatformType::Microsoft || own == PlatformType::Quarn) &&
                   foundation::equalsIgnoreCase(e.catalogDef.xboxAppId, id);
        };
    } else {
        // The grant's own app id; an empty one (types without an outside store) never matches.
        test = [&](const Entitlement& e) {
            return e.isPlayableBaseGame(false) && platformOf(e) == platform &&
                   foundation::equalsIgnoreCase(content::getExternalAppId(e, std::nullopt), id);
        };
    }

    EntitlementRefList playable;
    for (auto& entitlement : helpers::findAll(store, test, true)) {
        // A second filter on top of the predicate: a base game can match the id and still not be
        // playable at this moment. Filtering before the choice keeps such a game from displacing
        // one that can be started.
        if (helpers::isPlayableNow(*entitlement)) playable.push_back(std::move(entitlement));
    }
    if (playable.empty()) return vel::makeError(fmt::format("No active entitlement found for {}", id));
    return vel::makeOk(best(playable));
}

EntitlementRefList findAllExternallyManaged(const EntitlementStoreConstRef& store) {
    return helpers::findAll(
            store, [](const Entitlement& e) { return e.isExternallyManaged(); }, true);
}

// A missing entitlement and an empty id give the same empty error text, so callers cannot tell
// them apart and have nothing to show from it.
vel::Result<std::string, std::string> getExternalAppId(const EntitlementStoreConstRef& store,
                                                       const content::OfferKey& offerKey,
                                                       const PlatformType& platform) {
    const EntitlementRef entitlement = helpers::findByOfferKey(store, offerKey);
    if (!entitlement) return vel::makeError(std::string());
    std::string id = content::getExternalAppId(*entitlement, platform);
    if (id.empty()) return vel::makeError(std::string());
    return vel::makeOk(std::move(id));
}

bool isOwnershipPlatform2(const Entitlement& entitlement) { return isPlatform(entitlement, PlatformType::Steam); }

bool isOwnershipPlatform3(const Entitlement& entitlement) { return isPlatform(entitlement, PlatformType::Epic); }

}  // namespace vel::domain::model::ownership

namespace vel::domain::model::content::entitlementHelpers {

EntitlementRef findValidEntitlementFromStores(const EntitlementStoreConstRef& entitlements, const InstallStoreConstRef&,
                                              const OfferId& offerId, ownership::PlatformType requester) {
    // Tested first so that the log names the absent store instead of reporting a missing offer.
    if (!entitlements) {
        VEL_LOG(ERROR, "Failed to find valid entitlement: error[{}]", "entitlement store is empty");
        return nullptr;
    }
    // A Steam miss is logged twice, at INFO by findByPlatform and at ERROR below.
    EntitlementRef found = ownership::findEntitlementForPlatform(entitlements, offerId, requester);
    if (!found) {
        VEL_LOG(ERROR, "Failed to find valid entitlement: error[{}]",
                fmt::format("no entitlement of offerId=[{}] for platform=[{}]", offerId, toString(requester)));
    }
    return found;
}

}  // namespace vel::domain::model::content::entitlementHelpers
