/*
 * Builds the JSON records that tests feed to the answer parsers. A call returns a new, complete
 * record in which the arguments set what tests need to tell apart and the rest is fixed. Tests
 * then overwrite or erase single members, so that one deviation at a time is tried, and place the
 * records into the surrounding answer themselves. The functions are inline so that several test
 * sources can include them.
 */
#pragma once

// Backend records with every member an answer must carry: a legacy offer, a build of it, the game
// product that names its slug, and an entitlement as the legacy query lists it.

#include <nlohmann/json.hpp>

#include <string>

namespace catalog_test {

using nlohmann::json;

// A legacy offer with every member a catalog answer must carry.
inline json offer(const std::string& id, const std::string& displayName = "A Game") {
    // Ids are derived from the argument: "O1" gives softwareId "sw-O1" and contentId "c-O1", while
    // title and multiplayer ids are the same for all offers. expected() in the catalog parser test
    // mirrors these values, so change both together. Empty lists are spelled json::array() because
    // empty braces would not give a list.
    return json{{"offerId", id},
                {"softwareId", "sw-" + id},
                {"contentId", "c-" + id},
                {"primaryMasterTitleId", "mt-1"},
                {"mdmTitleIds", {"mt-1"}},
                {"multiplayerId", "mp-1"},
                {"achievementSetOverride", ""},
                {"downloadPackageType", "unpacked"},
                {"stagingKeyPath", ""},
                {"installerPath", "Setup/install.pkg"},
                {"releaseDate", "2026-01-01T00:00:00"},
                {"downloadStartDate", nullptr},
                {"subscriptionUnlockDate", nullptr},
                {"useEndDate", nullptr},
                {"subscriptionUseEndDate", nullptr},
                {"executePathOverride", ""},
                {"gameEditionTypeFacetKeyRankDesc", 1},
                {"mdmProjectNumber", 70815},
                {"installationDirectory", "Game"},
                {"installCheckOverride", ""},
                {"monitorPlay", true},
                {"displayName", displayName},
                {"gameLauncherURL", ""},
                {"gameLauncherURLClientID", ""},
                {"executeParameters", ""},
                {"zelBrowserDefaultUrl", ""},
                {"cloudSaveConfigurationOverride", ""},
                {"isDownloadable", true},
                {"displayType", "FULL GAME"},
                {"distributionSubType", "NORMAL_GAME"},
                {"greyMarketControls", false},
                {"downloads", json::array()},
                {"softwareLocales", {"en_US"}},
                {"dipManifestRelativePath", ""},
                {"firstParties", json::array()},
                {"suppressedOfferIds", json::array()}};
}

// The type is passed through unchecked, so a test can also build a record that must be refused,
// such as "live" in small letters. The flags are fixed; a test that needs another value changes
// the member afterwards.
inline json build(const std::string& type, const std::string& date, const std::string& version) {
    return json{{"downloadType", type},
                {"buildLiveDate", date},
                {"zelApiEnabled", true},
                {"version", version},
                {"treatUpdatesAsMandatory", false},
                {"enableDifferentialUpdate", true}};
}

// Describes a base game. For an add-on the test sets baseItem's gameType and baseGameSlug
// afterwards. ambrelOfferId is what ties the product to the legacy offer of the same id.
inline json product(const std::string& id, const std::string& slug) {
    return json{{"ambrelOfferId", id},
                {"gameSlug", slug},
                {"isAgeVerificationRequired", false},
                {"baseItem", {{"title", "The Title"}, {"baseGameSlug", ""}, {"gameType", "BASE_GAME"}}}};
}

}  // namespace catalog_test

namespace library_test {

using nlohmann::json;

// One backend entitlement as the legacy query lists it.
inline json ostrelItem(const std::string& id, const std::string& offer, const std::string& externalType = "",
                       const std::string& permission = "0", const std::string& status = "ACTIVE") {
    // An empty externalType is sent as JSON null, not as empty text. Both branches are wrapped in
    // json because the conditional needs one common type.
    return {{"cdKey", nullptr},
            {"entitlementTag", "ONLINE_ACCESS"},
            {"entitlementType", "DEFAULT"},
            {"externalType", externalType.empty() ? json(nullptr) : json(externalType)},
            {"grantDate", "2023-04-05T06:07:08"},
            {"groupName", nullptr},
            {"id", id},
            {"isSubscription", false},
            {"isSubscriptionExpired", false},
            {"lastModifiedDate", nullptr},
            {"ambrelPermissions", permission},
            {"productId", offer},
            {"status", status},
            {"statusReasonCode", nullptr},
            {"terminationDate", nullptr},
            {"trialTimeRemainingSeconds", nullptr},
            {"useCount", 0},
            {"version", 1}};
}

}  // namespace library_test
