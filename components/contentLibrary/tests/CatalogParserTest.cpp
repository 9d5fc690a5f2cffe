// The catalog answer parser: one table of offers, each compared with the entry it must give as
// the persisted catalog text; the answers that must be refused as a whole; and the reports and
// log lines of what is skipped or mended.

#include "CatalogSupport.h"

#include <vel/components/contentLibrary/CatalogParser.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using catalog_test::answer;
using catalog_test::build;
using catalog_test::offer;
using catalog_test::product;
using nlohmann::json;
using vel::components::contentLibrary::parseCatalogQueryResponse;
using vel::domain::model::OfferId;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::catalog::CatalogEntries;
using vel::domain::model::catalog::CatalogEntry;
using vel::domain::model::content::ItemSubType;
using vel::domain::model::content::OptionalDate;
using vel::domain::model::content::PackageType;
using vel::domain::serialize::content::serializeCatalogEntries;
using vel::foundation::AssertLevel;
using vel::foundation::file::VersionInfo;

// The promotion cases need the parser's clock to stand after this date and before 2028-06-01: a
// staged build of this day is promoted, one of that later day is not.
constexpr uint64_t kDec31 = 1798675200;  // 2026-12-31T00:00:00Z
constexpr uint64_t kJan1 = 1767225600;   // 2026-01-01T00:00:00Z

// What offer(id) gives.
CatalogEntry expected(const std::string& id) {
    // Mirrors the record made by offer(): a value that is sent but leaves no trace in the entry is
    // not listed, and stays at the entry's default. Tests start from this entry and change only
    // what their case is about.
    CatalogEntry entry;
    auto& ids = entry.catalogIds;
    ids.offerId = OfferId(id);
    ids.softwareId = SoftwareId("sw-" + id);
    ids.contentId = "c-" + id;
    ids.masterTitleId = "mt-1";
    ids.masterTitleIds = {"mt-1"};
    ids.multiplayerId = "mp-1";
    auto& def = entry.catalogDef;
    def.packageType = PackageType::Unpacked;
    def.installerPath = "Setup/install.pkg";
    def.releaseDate = OptionalDate{true, kJan1};
    def.editionRank = 1;
    // Sent as the number 70815 but kept as text.
    def.projectNumber = "70815";
    def.defaultInstallFolder = "Game";
    def.unmaskedDisplayName = "A Game";
    // Follows from the display type "FULL GAME"; the add-on cases have to reset it.
    def.isBaseGame = true;
    def.itemSubType = ItemSubType::NormalGame;
    def.supportedLocales = {"en_US"};
    return entry;
}

// Entries are compared as persisted text, so one comparison covers all that is persisted, and a
// mismatch prints both sides in readable form. A field that is not persisted would go unnoticed
// here.
std::string text(const CatalogEntries& entries) { return serializeCatalogEntries(entries); }

// Log lines, assertion reports and clock are set up anew for each test, so the expected lists need
// not allow for earlier tests.
class CatalogParser : public ::testing::Test {
protected:
    // Returns the messages in the order they were written. Comparing the whole list therefore also
    // proves that nothing else was logged at that severity.
    std::vector<std::string> logged(vel::LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity) found.push_back(line.message);
        }
        return found;
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    catalog_test::ScopedClock clock;
};

// One deviation from the standard offer and its effect on the standard entry. An expect function
// that does nothing states that the change must have no effect.
struct EntryCase {
    const char* name;
    std::function<void(json& offer)> change;
    std::function<void(CatalogEntry& entry)> expect;
};

TEST_F(CatalogParser, EachOfferGivesItsEntry) {
    // Unknown or null words for the package type and sub-type give Unknown rather than an error.
    // Number reads are lenient as well: a fraction is cut toward zero, so 2.7 gives 2 and -2.7
    // gives -2, and true gives 1.
    const std::vector<EntryCase> cases = {
            {"as is", [](json&) {}, [](CatalogEntry&) {}},
            {"download in place", [](json& o) { o["downloadPackageType"] = "DownloadInPlace"; },
             [](CatalogEntry& e) { e.catalogDef.packageType = PackageType::DownloadInPlace; }},
            {"unknown package type", [](json& o) { o["downloadPackageType"] = "zip"; },
             [](CatalogEntry& e) { e.catalogDef.packageType = PackageType::Unknown; }},
            {"null package type", [](json& o) { o["downloadPackageType"] = nullptr; },
             [](CatalogEntry& e) { e.catalogDef.packageType = PackageType::Unknown; }},
            {"full game plus expansion in capitals",
             [](json& o) {
                 // The display type is matched without regard to case, in contrast to the
                 // sub-type, where small letters give Unknown. A full game stays a base game even
                 // when it is not downloadable.
                 o["displayType"] = "Full Game Plus Expansion";
                 o["isDownloadable"] = false;
             },
             [](CatalogEntry&) {}},
            {"expansion, downloadable", [](json& o) { o["displayType"] = "expansion"; },
             [](CatalogEntry& e) {
                 // The standard offer has isDownloadable true, so the expansion is flagged isPDLC.
                 // The add-on in the next row, with null there, is flagged isPULC instead.
                 e.catalogDef.isBaseGame = false;
                 e.catalogDef.isPDLC = true;
             }},
            {"add-on, downloadable null",
             [](json& o) {
                 o["displayType"] = "ADDON";
                 // Null is accepted for this boolean; leaving the member out is refused, as the
                 // broken answers below show.
                 o["isDownloadable"] = nullptr;
             },
             [](CatalogEntry& e) {
                 e.catalogDef.isBaseGame = false;
                 e.catalogDef.isPULC = true;
             }},
            {"display type null", [](json& o) { o["displayType"] = nullptr; },
             [](CatalogEntry& e) { e.catalogDef.isBaseGame = false; }},
            {"sub-type in small letters", [](json& o) { o["distributionSubType"] = "normal_game"; },
             [](CatalogEntry& e) { e.catalogDef.itemSubType = ItemSubType::Unknown; }},
            {"sub-type null", [](json& o) { o["distributionSubType"] = nullptr; },
             [](CatalogEntry& e) { e.catalogDef.itemSubType = ItemSubType::Unknown; }},
            {"timed trial", [](json& o) { o["distributionSubType"] = "TRIAL_ACCESS"; },
             [](CatalogEntry& e) {
                 // This sub-type sets both trial flags, whereas the weekend trial in the next row
                 // sets isFreeTrial alone.
                 e.catalogDef.itemSubType = ItemSubType::TrialAccess;
                 e.catalogDef.isFreeTrial = true;
                 e.catalogDef.isTimedTrial = true;
             }},
            {"weekend trial", [](json& o) { o["distributionSubType"] = "LIMITED_WEEKEND_TRIAL"; },
             [](CatalogEntry& e) {
                 e.catalogDef.itemSubType = ItemSubType::LimitedWeekendTrial;
                 e.catalogDef.isFreeTrial = true;
             }},
            {"demo", [](json& o) { o["distributionSubType"] = "DEMO"; },
             [](CatalogEntry& e) { e.catalogDef.itemSubType = ItemSubType::Demo; }},
            {"project number null", [](json& o) { o["mdmProjectNumber"] = nullptr; },
             [](CatalogEntry& e) { e.catalogDef.projectNumber = "0"; }},
            {"rank 2.7", [](json& o) { o["gameEditionTypeFacetKeyRankDesc"] = 2.7; },
             [](CatalogEntry& e) { e.catalogDef.editionRank = 2; }},
            {"rank -2.7", [](json& o) { o["gameEditionTypeFacetKeyRankDesc"] = -2.7; },
             [](CatalogEntry& e) { e.catalogDef.editionRank = -2; }},
            {"rank true", [](json& o) { o["gameEditionTypeFacetKeyRankDesc"] = true; },
             [](CatalogEntry& e) { e.catalogDef.editionRank = 1; }},
            // Beyond 32 bits an integer read saturates.
            {"project number beyond 32 bits", [](json& o) { o["mdmProjectNumber"] = 1e12; },
             [](CatalogEntry& e) { e.catalogDef.projectNumber = "2147483647"; }},
            {"project number far below", [](json& o) { o["mdmProjectNumber"] = -5000000000LL; },
             [](CatalogEntry& e) { e.catalogDef.projectNumber = "-2147483648"; }},
            {"rank of 64 unsigned bits", [](json& o) { o["gameEditionTypeFacetKeyRankDesc"] = UINT64_MAX; },
             [](CatalogEntry& e) { e.catalogDef.editionRank = INT32_MAX; }},
            {"title ids sorted and distinct",
             [](json& o) {
                 o["mdmTitleIds"] = {"b", "a", "b"};
             },
             [](CatalogEntry& e) {
                 // The list is sorted and loses its second "b". The single masterTitleId stays
                 // "mt-1", although the list no longer contains it.
                 e.catalogIds.masterTitleIds = {"a", "b"};
             }},
            {"title ids null", [](json& o) { o["mdmTitleIds"] = nullptr; },
             [](CatalogEntry& e) { e.catalogIds.masterTitleIds.clear(); }},
            {"null texts are empty",
             [](json& o) {
                 // A required member may be null and then reads as empty, but it may not be
                 // missing. The null monitorPlay has no counterpart in the expected entry, since
                 // the compared text is the same with true and with null.
                 o["installerPath"] = nullptr;
                 o["contentId"] = nullptr;
                 o["monitorPlay"] = nullptr;
                 o["softwareLocales"] = nullptr;
             },
             [](CatalogEntry& e) {
                 e.catalogDef.installerPath.clear();
                 e.catalogIds.contentId.clear();
                 e.catalogDef.supportedLocales.clear();
             }},
            {"locales keep duplicates",
             [](json& o) {
                 o["softwareLocales"] = {"fr_FR", "en_US", "fr_FR"};
             },
             [](CatalogEntry& e) {
                 // Unlike the title ids, locales keep the order and the repeats of the answer.
                 e.catalogDef.supportedLocales = {"fr_FR", "en_US", "fr_FR"};
             }},
            {"dates",
             [](json& o) {
                 // Dates are more lenient than other members: a value of the wrong type or a
                 // missing member gives an unset date instead of refusing the answer.
                 o["releaseDate"] = 5;
                 o["useEndDate"] = "2026-12-31T00:00:00.000Z";
                 o.erase("subscriptionUseEndDate");
             },
             [](CatalogEntry& e) {
                 e.catalogDef.releaseDate = OptionalDate{};
                 // The fraction and the trailing Z are accepted and give the same second as the
                 // plain form.
                 e.catalogDef.useEndDate = OptionalDate{true, kDec31};
             }},
            {"cloud saves", [](json& o) { o["cloudSaveConfigurationOverride"] = "<saves/>"; },
             [](CatalogEntry& e) {
                 e.catalogDef.saveFileCriteria = "<saves/>";
                 // Not sent as such: support is derived from the presence of the override text.
                 e.catalogDef.isCloudSaveSupported = true;
             }},
            {"overrides",
             [](json& o) {
                 o["executePathOverride"] = "[com.example.game]Game.app";
                 o["installCheckOverride"] = "[com.example.game]Contents/check";
             },
             [](CatalogEntry& e) {
                 // The text in brackets becomes the first part and what follows the bracket the
                 // second. Both parts are needed; the test of two offers with one id shows a text
                 // without the second being ignored.
                 e.catalogDef.executePathOverride = RegistryFilePath("com.example.game", "Game.app");
                 e.catalogDef.noOverrideInstallCheck = RegistryFilePath("com.example.game", "Contents/check");
             }},
            {"live build without a date", [](json& o) { o["downloads"] = {build("LIVE", "", "1.2.3")}; },
             [](CatalogEntry& e) {
                 auto& live = e.catalogDef.noOverrideLiveMetadata;
                 // A version with fewer than four parts is filled up with zeros: "1.2.3" gives
                 // 1.2.3.0.
                 live.version = VersionInfo(1, 2, 3, 0);
                 live.zelApiEnabled = true;
                 live.enableVersionUpdate = false;
             }},
            {"staged build in the future stays staged",
             [](json& o) {
                 o["downloads"] = {build("LIVE", "2026-01-01T00:00:00", "1.0"),
                                   build("STAGED", "2028-06-01T00:00:00", "2.0")};
                 // A build may come without this member. The version, by contrast, is required, as
                 // the broken answers show.
                 o["downloads"][1].erase("enableDifferentialUpdate");
             },
             [](CatalogEntry& e) {
                 // The staged date lies ahead of the clock, so both builds keep their own places.
                 auto& def = e.catalogDef;
                 def.noOverrideLiveMetadata = {VersionInfo(1, 0, 0, 0), kJan1, true, true, true, false, false};
                 def.stagedMetadata = {VersionInfo(2, 0, 0, 0), 1843430400, true, false, true, false, false};
             }},
            {"past staged build promoted",
             [](json& o) {
                 o["downloads"] = {build("LIVE", "2026-01-01T00:00:00", "1.0"),
                                   build("STAGED", "2026-12-31T00:00:00", "2.0")};
             },
             [](CatalogEntry& e) {
                 // The staged date has passed, so build 2.0 replaces 1.0 as the live one. The
                 // staged record is not cleared; the two then differ in their fifth value alone,
                 // true for live and false for staged.
                 auto& def = e.catalogDef;
                 def.noOverrideLiveMetadata = {VersionInfo(2, 0, 0, 0), kDec31, true, true, true, false, false};
                 def.stagedMetadata = {VersionInfo(2, 0, 0, 0), kDec31, true, true, false, false, false};
             }},
            {"staged build before 1970 never promoted",
             [](json& o) { o["downloads"] = {build("STAGED", "1969-12-31T00:00:00", "3.0")}; },
             [](CatalogEntry& e) {
                 // The day before 1970 is -86400 seconds. Stored unsigned it becomes
                 // 18446744073709465216, which lies beyond any clock, so the build is never due
                 // and the live metadata stays at its defaults.
                 e.catalogDef.stagedMetadata = {VersionInfo(3, 0, 0, 0),
                                                static_cast<uint64_t>(int64_t{-86400}),
                                                true,
                                                true,
                                                true,
                                                false,
                                                false};
             }},
            {"last of one download type stands",
             [](json& o) {
                 o["downloads"] = {build("LIVE", "", "1.0"), build("LIVE", "", "1.1")};
             },
             [](CatalogEntry& e) {
                 // Position in the list decides, so 1.1 stands because it comes second; neither
                 // build has a date that could rank them.
                 auto& live = e.catalogDef.noOverrideLiveMetadata;
                 live.version = VersionInfo(1, 1, 0, 0);
                 live.zelApiEnabled = true;
             }},
            {"other stores' ids",
             [](json& o) {
                 // Partner and id type together choose the field, and both are matched by exact
                 // case: "steam" is passed over and cannot replace 4711. A null id does no harm on
                 // a partner that is not used.
                 o["firstParties"] = {
                         {{"partner", "STEAM"}, {"partnerIdType", "CONTENT_ID"}, {"partnerId", "4711"}},
                         {{"partner", "EPIC"}, {"partnerIdType", "CONTENT_ID"}, {"partnerId", "epic-1"}},
                         {{"partner", "EPIC"}, {"partnerIdType", "PRODUCT_SLUG"}, {"partnerId", "epic-slug"}},
                         {{"partner", "steam"}, {"partnerIdType", "CONTENT_ID"}, {"partnerId", "lower"}},
                         {{"partner", "OTHER"}, {"partnerIdType", "CONTENT_ID"}, {"partnerId", nullptr}},
                         {{"partner", "UNKNOWN"}, {"partnerIdType", "UNKNOWN"}, {"partnerId", "9NBLGGH4R315"}}};
             },
             [](CatalogEntry& e) {
                 e.catalogDef.steamAppId = "4711";
                 e.catalogDef.epicAppId = "epic-1";
                 e.catalogDef.epicSlug = "epic-slug";
                 // An entry marked UNKNOWN twice is recognized by the form of its id: twelve
                 // letters and digits, as in 9NBLGGH4R315.
                 e.catalogDef.xboxAppId = "9NBLGGH4R315";
             }},
            {"Xbox ids of 11, and of 12 with a dash",
             [](json& o) {
                 // The first id is one character short; the second has twelve characters, but one
                 // of them is a dash. Neither is taken for an Xbox id.
                 o["firstParties"] = {
                         {{"partner", "UNKNOWN"}, {"partnerIdType", "UNKNOWN"}, {"partnerId", "9NBLGGH4R31"}},
                         {{"partner", "UNKNOWN"}, {"partnerIdType", "UNKNOWN"}, {"partnerId", "9NBLGG-4R315"}}};
             },
             [](CatalogEntry&) {}},
            {"suppressed offers",
             [](json& o) {
                 o["suppressedOfferIds"] = {"O9", "O8"};
             },
             [](CatalogEntry& e) {
                 // Kept in the order sent, not sorted: O9 stays ahead of O8.
                 e.catalogDef.suppressedOfferIds = {"O9", "O8"};
             }},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Offer and entry are made anew for each row, so a change cannot leak into the next one.
        json o = offer("O1");
        c.change(o);
        CatalogEntry want = expected("O1");
        c.expect(want);
        const auto parsed = parseCatalogQueryResponse(answer(json::array({o})));
        EXPECT_EQ(text(parsed), text({{OfferId("O1"), want}}));
    }
    // Checked once for the whole table: none of the rows, the unknown and null words included, may
    // cause a report or a warning.
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_TRUE(logged(vel::LogSeverity::WARN).empty());
}

// Products are matched to offers by id and add slugs, title, age limits and the final word on
// whether the offer is a base game.
TEST_F(CatalogParser, ProductsFillTheirEntries) {
    json dlc = offer("O2");
    // Makes the offer look like a base game at first, so that the product's EXPANSION_PACK has
    // something to correct.
    dlc["displayType"] = "Full Game";
    // O7 has no offer in the answer: it must produce a warning and no entry.
    json products = json::array({product("O1", "game-one"), product("O2", "dlc-two"), product("O7", "stray")});
    // Above the range on purpose: 300 is held to 255. The other product's -4 lies below it and
    // leaves minAge as a new entry has it.
    products[0]["baseItem"]["regionalRatingV2"] = {{"ageRating", {{"minAge", 300}}}};
    products[0]["isAgeVerificationRequired"] = true;
    products[1]["baseItem"]["regionalRatingV2"] = {{"ageRating", {{"minAge", -4}}}};
    products[1]["baseItem"]["gameType"] = "EXPANSION_PACK";
    products[1]["baseItem"]["baseGameSlug"] = "game-one";
    const auto parsed = parseCatalogQueryResponse(answer(json::array({offer("O1"), dlc}), products));

    CatalogEntry one = expected("O1");
    one.catalogIds.slug = Slug("game-one");
    // A base game is its own base: the one slug given for O1 serves as both values.
    one.catalogIds.baseGameSlug = Slug("game-one");
    one.catalogDef.minAge = 255;
    one.catalogDef.gameTitle = "The Title";
    one.catalogDef.ageGateRequired = true;
    CatalogEntry two = expected("O2");
    two.catalogIds.slug = Slug("dlc-two");
    two.catalogIds.baseGameSlug = Slug("game-one");
    two.catalogDef.gameTitle = "The Title";
    // The correction clears isBaseGame and sets isPDLC together, as the warning text below says.
    two.catalogDef.isBaseGame = false;
    two.catalogDef.isPDLC = true;
    EXPECT_EQ(text(parsed), text({{OfferId("O1"), one}, {OfferId("O2"), two}}));

    EXPECT_EQ(logged(vel::LogSeverity::WARN),
              (std::vector<std::string>{
                      "Offer with slug [dlc-two] was incorrectly identified as base game while it's not as it has "
                      "gameType=[EXPANSION_PACK] -> fixed: isBaseGame=false isPDLC=true",
                      "Detected a game product result without a legacy catalog entry offerId=[O7]"}));
    const auto verbose = logged(vel::LogSeverity::VERBOSE);
    // Searched for rather than compared as a whole list, because other verbose lines may be
    // written as well.
    EXPECT_NE(std::find(verbose.begin(), verbose.end(), "offer [O1] has slug [game-one] and baseGameSlug [game-one]"),
              verbose.end());
}

// The later offer writes over the entry of the earlier one, and the test fixes which values are
// replaced and which survive.
TEST_F(CatalogParser, TwoOffersOfOneIdUpdateOneEntry) {
    json first = offer("O1");
    first["executePathOverride"] = "[com.example.game]Game.app";
    first["softwareLocales"] = {"de_DE", "en_US"};
    first["suppressedOfferIds"] = {"O5"};
    first["firstParties"] = {{{"partner", "STEAM"}, {"partnerIdType", "CONTENT_ID"}, {"partnerId", "4711"}}};
    json second = offer("O1");
    second["displayName"] = "Second";
    // Lacks a path after the bracket and is therefore invalid. It must not wipe out the valid
    // override of the first offer.
    second["executePathOverride"] = "[com.example.game]";
    second["softwareLocales"] = {"fr_FR"};
    const auto parsed = parseCatalogQueryResponse(answer(json::array({first, second})));

    CatalogEntry want = expected("O1");
    want.catalogDef.unmaskedDisplayName = "Second";
    want.catalogDef.executePathOverride = RegistryFilePath("com.example.game", "Game.app");
    // Replaced, not extended: de_DE and en_US are gone. The suppressed offer O5 of the first
    // record is gone too, since the second sends an empty list.
    want.catalogDef.supportedLocales = {"fr_FR"};
    // Survives, because the second offer names no partner that would set it again.
    want.catalogDef.steamAppId = "4711";
    EXPECT_EQ(text(parsed), text({{OfferId("O1"), want}}));
    EXPECT_EQ(logged(vel::LogSeverity::WARN),
              std::vector<std::string>{"Ignoring invalid executePathOverride [[com.example.game]] for offerId [O1]"});
    EXPECT_TRUE(asserts.reports().empty());
}

// Separates two outcomes: an item without an offer id is dropped, while an offer with an unknown
// display type is reported but still gets its entry.
TEST_F(CatalogParser, SkippedOffersAreReportedAndTheRestParsed) {
    json unknownType = offer("O3");
    unknownType["displayType"] = "Bundle";
    // The bad items come first, so the test also shows that parsing goes on after them. The 42 is
    // not even an object and is treated like a record without an id.
    const json offers = json::array({json{{"offerId", nullptr}, {"displayName", "x"}}, 42, offer("O1"), unknownType});
    const auto parsed = parseCatalogQueryResponse(answer(offers));

    CatalogEntry three = expected("O3");
    // An unknown display type counts as not a base game, and neither add-on flag is set.
    three.catalogDef.isBaseGame = false;
    EXPECT_EQ(text(parsed), text({{OfferId("O1"), expected("O1")}, {OfferId("O3"), three}}));

    const auto reports = asserts.reports();
    // Stops the test here if the count is wrong, because the lines below index into the list.
    ASSERT_EQ(reports.size(), 3u);
    // The keys appear in alphabetical order, not in the order written above, because
    // nlohmann::json sorts the members of an object.
    EXPECT_EQ(reports[0].message,
              R"(Detected a catalog result without an offerId, response=[{"displayName":"x","offerId":null}])");
    EXPECT_EQ(reports[0].function, "parseCatalogQueryResponse");
    EXPECT_EQ(reports[1].message, "Detected a catalog result without an offerId, response=[42]");
    EXPECT_EQ(reports[2].message, "Invalid legacy display type=[Bundle]");
    EXPECT_EQ(reports[2].function, "parseLegacyDisplayType");
    for (const auto& report : reports) {
        // The level is Fatal, yet the parser carries on with the next item and returns its result.
        EXPECT_EQ(report.level, AssertLevel::Fatal);
        EXPECT_EQ(report.condition, "kUnconditionalAssert");
    }
}

TEST_F(CatalogParser, AnswersWithoutOffersAreEmpty) {
    // In these bodies a container is missing, null or of the wrong kind. That counts as having no
    // offers and must not throw, unlike a wrong member inside an offer.
    for (const char* body : {R"({})", R"({"data":null})", R"({"data":{"legacyOffers":{"a":1}}})", R"([1,2])",
                             R"({"data":{"legacyOffers":[],"gameProducts":{"items":"none"}}})"}) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(parseCatalogQueryResponse(json::parse(body)).empty());
    }
}

// A change that makes the answer unacceptable, and the kind of exception that must come out of it.
struct RefusedCase {
    const char* name;
    std::function<void(json& answer)> change;
    // nlohmann's out_of_range, its type_error, or std::invalid_argument with this text.
    enum { kMissing, kWrongType, kInvalid } kind;
    // Compared for kInvalid only. The texts of nlohmann's own exceptions are not checked, so the
    // other rows leave it out.
    std::string message = {};
};

TEST_F(CatalogParser, BrokenAnswersAreRefusedWhole) {
    // Picks the second offer, so a good one has been met before the broken one and still nothing
    // may be returned. The explicit reference return type matters: without it the lambda would
    // return a copy and the changes would be lost.
    auto offerOf = [](json& a) -> json& { return a["data"]["legacyOffers"][1]; };
    const std::vector<RefusedCase> cases = {
            {"missing required text", [&](json& a) { offerOf(a).erase("softwareId"); }, RefusedCase::kMissing},
            {"missing required boolean", [&](json& a) { offerOf(a).erase("isDownloadable"); }, RefusedCase::kMissing},
            {"number as text", [&](json& a) { offerOf(a)["displayName"] = 5; }, RefusedCase::kWrongType},
            {"text as integer", [&](json& a) { offerOf(a)["mdmProjectNumber"] = "70815"; }, RefusedCase::kWrongType},
            {"text as boolean", [&](json& a) { offerOf(a)["monitorPlay"] = "yes"; }, RefusedCase::kWrongType},
            {"locale not text",
             [&](json& a) {
                 // One wrong element is enough to refuse the answer, even though the rest of the
                 // list is good.
                 offerOf(a)["softwareLocales"] = {"en_US", 7};
             },
             RefusedCase::kWrongType},
            {"locales not a list", [&](json& a) { offerOf(a)["softwareLocales"] = "en_US"; }, RefusedCase::kWrongType},
            {"download type in small letters", [&](json& a) { offerOf(a)["downloads"] = {build("live", "", "1.0")}; },
             RefusedCase::kInvalid, "Invalid DownloadSoftwareType=[live] for offerId=[O2]"},
            {"zelApiEnabled null",
             [&](json& a) {
                 offerOf(a)["downloads"] = {build("LIVE", "", "1.0")};
                 // Stricter than the offer's own booleans, where null is accepted.
                 offerOf(a)["downloads"][0]["zelApiEnabled"] = nullptr;
             },
             RefusedCase::kWrongType},
            {"version missing",
             [&](json& a) {
                 offerOf(a)["downloads"] = {build("STAGED", "", "1.0")};
                 offerOf(a)["downloads"][0].erase("version");
             },
             RefusedCase::kMissing},
            {"download not an object", [&](json& a) { offerOf(a)["downloads"] = {"LIVE"}; }, RefusedCase::kWrongType},
            {"partner null",
             [&](json& a) {
                 // The partner itself must be text; null is not treated as an unknown partner.
                 offerOf(a)["firstParties"] = {{{"partner", nullptr}, {"partnerIdType", "UNKNOWN"}}};
             },
             RefusedCase::kWrongType},
            {"partner id of a Steam entry not text",
             [&](json& a) {
                 // The id is read here because partner and type select the Steam field. It has to
                 // be text, even though it consists of digits.
                 offerOf(a)["firstParties"] = {
                         {{"partner", "STEAM"}, {"partnerIdType", "CONTENT_ID"}, {"partnerId", 4711}}};
             },
             RefusedCase::kWrongType},
            {"product without offer id",
             [](json& a) {
                 // Replaces the product list with one record that has a slug but no ambrelOfferId.
                 a["data"]["gameProducts"]["items"] = {{{"gameSlug", "x"}}};
             },
             RefusedCase::kMissing},
            {"product not an object", [](json& a) { a["data"]["gameProducts"]["items"] = {"O1"}; },
             RefusedCase::kWrongType},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case with two good offers, so the change is the sole reason for a
        // refusal.
        json a = answer(json::array({offer("O1"), offer("O2")}));
        c.change(a);
        try {
            parseCatalogQueryResponse(a);
            // Reached only when the parser did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const json::out_of_range&) {
            // The three handlers do not overlap, since nlohmann's exceptions are not derived from
            // std::invalid_argument. Any other exception leaves the loop and fails the test.
            EXPECT_EQ(c.kind, RefusedCase::kMissing);
        } catch (const json::type_error&) {
            EXPECT_EQ(c.kind, RefusedCase::kWrongType);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.kind, RefusedCase::kInvalid);
            // Compares text, not pointers, because one side is a std::string.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
