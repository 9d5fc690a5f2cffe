// The page reader over JSON answers, one table: each row an answer, whether the page reads,
// fails or is refused, and what the records, the cursor, the assertions and the log show.

#include <vel/components/contentLibrary/LegacyEntitlementReader.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vel::components::contentLibrary::OstrelQueryResult;
using vel::components::contentLibrary::readLegacyEntitlementsPage;
using vel::domain::model::content::OstrelEntitlement;

// One backend item with every key the reader requires.
json baseItem() {
    return {{"cdKey", "KEY-1"},
            {"entitlementTag", "ONLINE_ACCESS"},
            {"entitlementType", "DEFAULT"},
            {"externalType", ""},
            {"grantDate", "2023-04-05T06:07:08"},
            {"groupName", "group"},
            {"id", "1001"},
            {"isSubscription", false},
            {"isSubscriptionExpired", false},
            {"lastModifiedDate", nullptr},
            {"ambrelPermissions", "1"},
            {"productId", "Quarn.offer.1"},
            {"status", "ACTIVE"},
            {"statusReasonCode", "r"},
            {"terminationDate", "1970-01-01T00:00:00"},
            {"trialTimeRemainingSeconds", nullptr},
            {"useCount", 3},
            {"version", 7}};
}

json itemWith(const json& changes, const std::vector<std::string>& removed = {}) {
    json item = baseItem();
    if (changes.is_object()) item.update(changes);
    for (const auto& key : removed) item.erase(key);
    return item;
}

std::string page(const json& items, const json& next = "") {
    return json{{"data", {{"me", {{"legacyEntitlements", {{"items", items}, {"next", next}}}}}}}}.dump();
}

enum class Outcome { Read, Refused, Fails };

struct Case {
    const char* name;
    std::string answer;
    Outcome outcome;
    size_t records;
    std::function<void(const OstrelQueryResult&)> check = {};
    // "qa.<offer>.overrideExternalType" of the base item's offer.
    std::string override = {};
    size_t errorAsserts = 0;
    size_t debugLines = 0;
};

class LegacyEntitlementReader : public ::testing::Test {
protected:
    void SetUp() override { vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create(); }
    void TearDown() override { vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy(); }

    vel::foundation::testing::RecordingServices services;
};

TEST_F(LegacyEntitlementReader, ReadsEachAnswerAsTheTableSays) {
    const auto first = [](const OstrelQueryResult& r) -> const OstrelEntitlement& { return r.entitlements.at(0); };
    const std::vector<Case> cases = {
            {"every field of one item",
             page(json::array({baseItem()}), "c2"),
             Outcome::Read,
             1,
             [&](const OstrelQueryResult& r) {
                 const auto& e = first(r);
                 EXPECT_EQ(r.next, "c2");
                 EXPECT_EQ(e.entId, 1001u);
                 EXPECT_EQ(e.offerId.get(), "Quarn.offer.1");
                 EXPECT_EQ(e.entTag, "online_access");
                 EXPECT_FALSE(e.isPreOrder);
                 EXPECT_EQ(e.externalType, 0);
                 EXPECT_EQ(e.entitlementType, "DEFAULT");
                 EXPECT_EQ(e.groupName, "group");
                 EXPECT_EQ(e.useCount, 3);
                 EXPECT_EQ(e.version, 7);
                 EXPECT_EQ(e.grantDate, 1680674828u);
                 EXPECT_EQ(e.terminationDate, 0u);
                 EXPECT_EQ(e.lastModifiedDate, 0u);
                 EXPECT_EQ(e.trialTimeRemainingSeconds, -1);
                 EXPECT_EQ(e.permission, 1);
                 EXPECT_EQ(e.serialKey, "KEY-1");
                 EXPECT_EQ(e.statusReasonCode, "r");
                 EXPECT_EQ(e.status, 1);
                 EXPECT_EQ(e.subscriptionStatusReason, 0);
                 EXPECT_FALSE(e.isEntitledFromSubscription);
             }},
            {"no me", R"({"data":{}})", Outcome::Refused, 0},
            {"me not an object", R"({"data":{"me":[]}})", Outcome::Refused, 0},
            {"no items", R"({"data":{"me":{"legacyEntitlements":{"next":"c9"}}}})", Outcome::Read, 0,
             [](const OstrelQueryResult& r) { EXPECT_EQ(r.next, "c9"); }},
            {"next not a string", page(json::array(), 5), Outcome::Read, 0,
             [](const OstrelQueryResult& r) { EXPECT_EQ(r.next, ""); }},
            {"pre-order tag", page(json::array({itemWith({{"entitlementTag", "AMBREL_PREORDER"}})})), Outcome::Read, 1,
             [&](const OstrelQueryResult& r) {
                 EXPECT_EQ(first(r).entTag, "ambrel_preorder");
                 EXPECT_TRUE(first(r).isPreOrder);
             }},
            {"status in lower case", page(json::array({itemWith({{"status", "active"}})})), Outcome::Read, 1,
             [&](const OstrelQueryResult& r) { EXPECT_EQ(first(r).status, 1); }},
            {"status disabled", page(json::array({itemWith({{"status", "Disabled"}})})), Outcome::Read, 1,
             [&](const OstrelQueryResult& r) { EXPECT_EQ(first(r).status, 3); }},
            {"status null", page(json::array({itemWith({{"status", nullptr}})})), Outcome::Read, 1,
             [&](const OstrelQueryResult& r) { EXPECT_EQ(first(r).status, 0); }, "", 1},
            {"trial time 3600", page(json::array({itemWith({{"trialTimeRemainingSeconds", 3600}})})), Outcome::Read,
             1, [&](const OstrelQueryResult& r) { EXPECT_EQ(first(r).trialTimeRemainingSeconds, 3600); }},
            {"expired steam subscription",
             page(json::array({itemWith({{"isSubscriptionExpired", true}, {"externalType", "STEAM"}})})),
             Outcome::Read, 1,
             [&](const OstrelQueryResult& r) {
                 EXPECT_EQ(first(r).subscriptionStatusReason, 1);
                 EXPECT_TRUE(first(r).isEntitledFromSubscription);
                 EXPECT_EQ(first(r).externalType, 2);
             }},
            {"vault game in lower case", page(json::array({itemWith({{"externalType", "xgp_vault_game"}})})),
             Outcome::Read, 1,
             [&](const OstrelQueryResult& r) {
                 EXPECT_EQ(first(r).subscriptionStatusReason, 0);
                 EXPECT_TRUE(first(r).isEntitledFromSubscription);
                 EXPECT_EQ(first(r).externalType, 8);
             }},
            {"plain steam", page(json::array({itemWith({{"externalType", "STEAM"}})})), Outcome::Read, 1,
             [&](const OstrelQueryResult& r) {
                 EXPECT_EQ(first(r).subscriptionStatusReason, 0);
                 EXPECT_FALSE(first(r).isEntitledFromSubscription);
             }},
            {"unknown external type and permission",
             page(json::array({itemWith({{"externalType", "ORIGIN"}, {"ambrelPermissions", "9"}})})), Outcome::Read,
             1,
             [&](const OstrelQueryResult& r) {
                 EXPECT_EQ(first(r).externalType, 0);
                 EXPECT_EQ(first(r).permission, 0);
             }},
            {"override luna in any case", page(json::array({itemWith({{"externalType", "SUBSCRIPTION"}})})),
             Outcome::Read, 1,
             [&](const OstrelQueryResult& r) {
                 EXPECT_EQ(first(r).externalType, vel::isConfigurableBuild ? 12 : 1);
                 // Derived from the backend's type, before the override.
                 EXPECT_TRUE(first(r).isEntitledFromSubscription);
             },
             "LuNa", 0, vel::isConfigurableBuild ? 1u : 0u},
            {"override naming no type", page(json::array({itemWith({{"externalType", "STEAM"}})})), Outcome::Read, 1,
             [&](const OstrelQueryResult& r) { EXPECT_EQ(first(r).externalType, vel::isConfigurableBuild ? 0 : 2); },
             "NOTATYPE", 0, vel::isConfigurableBuild ? 1u : 0u},
            {"cdKey null", page(json::array({itemWith({{"cdKey", nullptr}})})), Outcome::Read, 1,
             [&](const OstrelQueryResult& r) { EXPECT_EQ(first(r).serialKey, ""); }},
            {"optional texts absent or mistyped",
             page(json::array({itemWith({{"productId", 5}}, {"statusReasonCode"})})), Outcome::Read, 1,
             [&](const OstrelQueryResult& r) {
                 EXPECT_TRUE(first(r).offerId.empty());
                 EXPECT_EQ(first(r).statusReasonCode, "");
             }},
            {"id with blanks and a tail", page(json::array({itemWith({{"id", " 42x"}})})), Outcome::Read, 1,
             [&](const OstrelQueryResult& r) { EXPECT_EQ(first(r).entId, 42u); }},
            {"32-bit bounds", page(json::array({itemWith({{"useCount", 2147483647}, {"version", -2147483648LL}})})),
             Outcome::Read, 1,
             [&](const OstrelQueryResult& r) {
                 EXPECT_EQ(first(r).useCount, 2147483647);
                 EXPECT_EQ(first(r).version, -2147483647 - 1);
             }},
            // A failing item leaves the records before it in the result.
            {"no cdKey", page(json::array({baseItem(), itemWith({}, {"cdKey"})})), Outcome::Fails, 1},
            {"id without digits", page(json::array({itemWith({{"id", "x"}})})), Outcome::Fails, 0},
            {"id null", page(json::array({itemWith({{"id", nullptr}})})), Outcome::Fails, 0},
            {"useCount beyond 32 bits", page(json::array({itemWith({{"useCount", 1099511627776LL}})})),
             Outcome::Fails, 0},
            {"version below 32 bits", page(json::array({itemWith({{"version", -2147483649LL}})})), Outcome::Fails, 0},
            {"trial time beyond 32 bits", page(json::array({itemWith({{"trialTimeRemainingSeconds", 4294967296.0}})})),
             Outcome::Fails, 0},
            {"useCount a text", page(json::array({itemWith({{"useCount", "3"}})})), Outcome::Fails, 0},
            {"expired flag a number", page(json::array({itemWith({{"isSubscriptionExpired", 1}})})), Outcome::Fails,
             0},
            {"item not an object", page(json::array({5})), Outcome::Fails, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutable();
        config.set("qa.Quarn.offer.1.overrideExternalType", c.override, vel::config::ConfigScope::App);
        services.logger.clear();
        vel::foundation::testing::AssertRecorder asserts;
        OstrelQueryResult result;
        result.next = "stale";
        const json answer = json::parse(c.answer);
        bool read = false;
        bool threw = false;
        try {
            read = readLegacyEntitlementsPage(answer, result);
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.outcome == Outcome::Fails);
        if (c.outcome != Outcome::Fails) {
            EXPECT_EQ(read, c.outcome == Outcome::Read);
        }
        if (c.outcome == Outcome::Refused) {
            EXPECT_EQ(result.next, "");
        }
        EXPECT_EQ(result.entitlements.size(), c.records);
        if (c.check && result.entitlements.size() == c.records) c.check(result);

        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), c.errorAsserts);
        for (const auto& report : reports) {
            EXPECT_EQ(report.level, vel::foundation::AssertLevel::Error);
            EXPECT_EQ(report.message, "Unknown entitlement status[]");
            EXPECT_EQ(report.function, "parseEntitlementLifetimeStatus");
        }
        size_t debug = 0;
        for (const auto& line : services.logger.lines()) {
            if (line.severity != vel::LogSeverity::DEBUG) continue;
            ++debug;
            EXPECT_EQ(line.message, "*** Override offer [Quarn.offer.1] externalType=[" +
                                            std::to_string(result.entitlements.at(0).externalType) +
                                            "] (deduced from from overrideExternalType=[" + c.override + "])");
            EXPECT_NE(line.function.find("applyOverrides"), std::string::npos);
        }
        EXPECT_EQ(debug, c.debugLines);
    }
}

TEST_F(LegacyEntitlementReader, PagesAppendInOrder) {
    OstrelQueryResult result;
    ASSERT_TRUE(readLegacyEntitlementsPage(json::parse(page(json::array({itemWith({{"id", "1"}})}), "n1")), result));
    ASSERT_TRUE(readLegacyEntitlementsPage(
            json::parse(page(json::array({itemWith({{"id", "2"}}), itemWith({{"id", "3"}})}))), result));
    ASSERT_EQ(result.entitlements.size(), 3u);
    EXPECT_EQ(result.entitlements[0].entId, 1u);
    EXPECT_EQ(result.entitlements[2].entId, 3u);
    EXPECT_EQ(result.next, "");
}

TEST_F(LegacyEntitlementReader, TheQueryIsTheFixtureByteForByte) {
    const auto fixture = std::filesystem::path(CONTENTLIBRARY_TEST_DIR) / "fixtures" / "getLegacyEntitlements.graphql";
    EXPECT_EQ(vel::components::contentLibrary::kLegacyEntitlementsQuery, Quarn::Test::ReadFile(fixture.string()));
}

TEST_F(LegacyEntitlementReader, ExternalTypeTexts) {
    using vel::components::contentLibrary::parseExternalType;
    const std::vector<std::pair<std::string, int>> cases = {{"", 0},
                                                            {"SUBSCRIPTION", 1},
                                                            {"steam", 2},
                                                            {"Steam_Subscription", 3},
                                                            {"STEAM_VAULT_GAME", 4},
                                                            {"EPIC", 5},
                                                            {"GIFTING", 6},
                                                            {"EXTRA_CONTENT_TRIAL", 7},
                                                            {"XGP_VAULT_GAME", 8},
                                                            {"XGP_SUBSCRIPTION", 9},
                                                            {"EPIC_SUBSCRIPTION", 10},
                                                            {"EPIC_VAULT_GAME", 11},
                                                            {"luna", 12},
                                                            {"LUNA_VAULT_GAME", 13},
                                                            {"LUNA ", 0},
                                                            {"UNKNOWN", 0}};
    for (const auto& [text, type] : cases) EXPECT_EQ(parseExternalType(text), type) << text;
}

}  // namespace
