/*
 * Decides which entitlements stay out of the library, in two separate stages. Before the catalog
 * is asked, shouldIgnoreEntitlement judges a single backend entitlement by its platform type and a
 * QA setting. Once the entitlement store holds catalog data, applyEntitlementFilters gathers
 * suppressed ids from the QA lists, from the catalog entries of the owned offers and from one
 * configured offer, and removes the matches in a single pass. The second stage needs
 * mEntitlementStore to be set and changes it in place. Settings are read anew on each call, so a
 * changed value takes effect the next time the filters run.
 */
#include <vel/components/contentLibrary/EntitlementFilters.h>

#include <vel/apps/InternalUser.h>
#include <vel/components/contentLibrary/ContentLibraryImpl.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>

#include <strings.h>

#include <set>
#include <sstream>
#include <utility>

namespace vel::components::contentLibrary {

namespace {

namespace mc = vel::domain::model::content;
using vel::domain::model::EntitlementId;
using vel::domain::model::OfferId;
using vel::domain::model::Slug;

constexpr const char* kBlanks = " \t\r\n";

// Callers passing a literal name T themselves: deduced from "" it would be a character array,
// which cannot be returned. Without a configuration system the fallback applies, so the filters
// still work.
template <class T>
T configValue(const std::string& key, const T& fallback) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback, false) : fallback;
}

// Cuts at commas and keeps empty pieces. "a,,b," gives "a", "" and "b": the loop ends once start
// reaches the end of the text, so a final comma opens no further piece. An empty value gives no
// pieces, a lone comma gives one empty piece.
std::vector<std::string> pieces(const std::string& value) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < value.size()) {
        const size_t comma = value.find(',', start);
        if (comma == std::string::npos) {
            found.push_back(value.substr(start));
            break;
        }
        found.push_back(value.substr(start, comma - start));
        start = comma + 1;
    }
    return found;
}

bool isSteam(int32_t externalType) {
    return externalType == static_cast<int32_t>(mc::ExternalType::Steam) ||
           externalType == static_cast<int32_t>(mc::ExternalType::SteamSubscription) ||
           externalType == static_cast<int32_t>(mc::ExternalType::SteamVaultGame);
}

}  // namespace

std::vector<std::string> splitTrimmedList(const std::string& value) {
    std::vector<std::string> found = pieces(value);
    for (std::string& piece : found) {
        // A piece of blanks only has no first character to keep and becomes empty; without this
        // case substr would be called with npos and throw. Blanks inside a piece stay, so " a b "
        // becomes "a b".
        const size_t first = piece.find_first_not_of(kBlanks);
        piece = first == std::string::npos ? std::string()
                                           : piece.substr(first, piece.find_last_not_of(kBlanks) - first + 1);
    }
    return found;
}

// Lets a list entry carry a remark after its value: "12 some note, 34" gives "12" and "34". For a
// blank piece the extraction fails and the word stays empty, so the piece stays in the list as an
// empty one.
std::vector<std::string> splitFirstWords(const std::string& value) {
    std::vector<std::string> found = pieces(value);
    for (std::string& piece : found) {
        std::istringstream words(piece);
        std::string word;
        words >> word;
        piece = std::move(word);
    }
    return found;
}

bool shouldIgnoreEntitlement(const mc::OstrelEntitlement& entitlement) {
    const int32_t type = entitlement.externalType;
    if (vel::services::settings::isLunaMode()) {
        // In Luna mode an entitlement passes with type 0, Luna or LunaVaultGame and any other type
        // is ignored. Outside it the test is turned round: only LunaVaultGame is ignored, and
        // types such as Steam pass.
        if (type != 0 && type != static_cast<int32_t>(mc::ExternalType::Luna) &&
            type != static_cast<int32_t>(mc::ExternalType::LunaVaultGame)) {
            VEL_LOG(VERBOSE, "Ignoring Entitlement in Luna mode for: {} - {} - {}", entitlement.offerId.get(),
                    entitlement.entTag, mc::toString(static_cast<mc::ExternalType>(type)));
            return true;
        }
    } else if (type == static_cast<int32_t>(mc::ExternalType::LunaVaultGame)) {
        return true;
    }
    // A QA switch: no configuration file reaches it in a release build.
    if constexpr (!vel::isConfigurableBuild) return false;
    // The offer id is part of the key, so an offer with the id 123 is left out by
    // "qa.123.ignoreEntitlement".
    return configValue<bool>("qa." + entitlement.offerId.get() + ".ignoreEntitlement", false);
}

void ContentLibraryComponent::Impl::applyEntitlementFilters() {
    std::vector<EntitlementId> entitlementIds;
    std::set<OfferId> offerIds;
    std::vector<Slug> slugs;
    // The QA lists are read only in a configurable build and for an internal user. For everybody
    // else they stay empty, and the catalog entries and the configured offer below are what can
    // remove something.
    if (vel::isConfigurableBuild && vel::apps::isInternalUser()) {
        for (auto& id : splitTrimmedList(configValue<std::string>("qa.suppressEntitlements.entitlementIds", "")))
            entitlementIds.emplace_back(std::move(id));
        for (auto& id : splitFirstWords(configValue<std::string>("qa.suppressEntitlements.offerIds", "")))
            offerIds.emplace(std::move(id));
        for (auto& slug : splitTrimmedList(configValue<std::string>("qa.suppressEntitlements.slugs", "")))
            slugs.emplace_back(std::move(slug));
    }
    // Switches only the suppression that comes from catalog entries. The QA lists and the
    // configured offer apply whatever its value.
    const bool bySuppressedOffers = configValue<bool>("flags.enableOfferIdSuppression", true);
    VEL_LOG(INFO, "Content store suppression of offer IDs enabled=[{}]", bySuppressedOffers);
    if (bySuppressedOffers) {
        // This walk only collects; nothing is removed until it is over. An entitlement that is
        // itself suppressed therefore still adds its own list: if A suppresses B and B suppresses
        // C, both B and C go, whatever the order of the walk.
        mEntitlementStore->forEachEntitlement([&](const mc::EntitlementRef& entitlement) {
            const auto& ostrel = entitlement->ostrelEntitlement;
            // Steam entitlements, and those with a status other than 1, do not suppress other
            // offers, though they can be suppressed themselves.
            if (isSteam(ostrel.externalType) || ostrel.status != 1) return;
            // A base game suppresses others only when its tag matches this one, compared without
            // regard to case. For content that is not a base game the tag plays no part.
            if (entitlement->catalogDef.isBaseGame && strcasecmp(ostrel.entTag.c_str(), "ambrel_download") != 0) return;
            for (const auto& suppressed : entitlement->catalogDef.suppressedOfferIds) offerIds.emplace(suppressed);
        });
    }
    // The one offer every library drops; deployment data, empty by default.
    const std::string alwaysSuppressed = configValue<std::string>(kAlwaysSuppressedOfferIdKey, "");
    // An empty setting must not enter the set, where it would match entitlements that have no
    // offer id.
    if (!alwaysSuppressed.empty()) offerIds.emplace(alwaysSuppressed);
    mEntitlementStore->removeEntitlementsIf(applySuppressedEntitlementFilters(entitlementIds, offerIds, slugs));
}

// Builds the test that picks the entitlements to remove. The three lists are copied into it, so it
// does not depend on the caller's variables. One match is enough, and the order of the tests only
// decides which reason is logged.
ContentLibraryComponent::Impl::EntitlementPredicate ContentLibraryComponent::Impl::applySuppressedEntitlementFilters(
        const std::vector<EntitlementId>& entitlementIds, const std::set<OfferId>& offerIds,
        const std::vector<Slug>& slugs) {
    return [entitlementIds, offerIds, slugs](const mc::Entitlement& entitlement) {
        const EntitlementId id = entitlement.getEntitlementId();
        for (const auto& suppressed : entitlementIds) {
            if (suppressed == id) {
                VEL_LOG(INFO, "entitlement [{}] suppressed by another entitlement and will be removed.", id.get());
                return true;
            }
        }
        if (offerIds.count(entitlement.catalogIds.offerId) != 0) {
            VEL_LOG(INFO, "entitlement for offerId [{}] is suppressed by another offerId and will be removed.",
                    entitlement.catalogIds.offerId.get());
            return true;
        }
        const Slug& slug = entitlement.catalogIds.slug;
        // An entitlement without a slug is never matched by slug. The slug list can hold empty
        // pieces, as in "a,,b", and without this test such a piece would remove every entitlement
        // that has no slug.
        if (!slug.get().empty()) {
            for (const auto& suppressed : slugs) {
                if (suppressed == slug) {
                    VEL_LOG(INFO, "entitlement suppressed by slug [{}] and will be removed.", slug.get());
                    return true;
                }
            }
        }
        return false;
    };
}

}  // namespace vel::components::contentLibrary
