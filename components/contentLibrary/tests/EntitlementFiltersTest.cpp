// The entitlement filters: which backend entitlements skip the catalog lookup, and which library
// entries the suppression lists and the catalog's suppressed offers remove.

#include "LibrarySupport.h"

#include <vel/apps/InternalUser.h>
#include <vel/components/contentLibrary/EntitlementFilters.h>
#include <vel/config/DeveloperMode.h>

#include <algorithm>
#include <map>
#include <set>

namespace library_test {
namespace {

using vel::LogSeverity;
using vel::components::contentLibrary::shouldIgnoreEntitlement;
using vel::components::contentLibrary::splitFirstWords;
using vel::components::contentLibrary::splitTrimmedList;
using vel::domain::model::content::Entitlement;
using vel::domain::model::content::OstrelEntitlement;

class ScopedInternalUser {
public:
    explicit ScopedInternalUser(bool internal) { vel::apps::setInternalUser(internal); }
    ~ScopedInternalUser() { vel::apps::setInternalUser(false); }
};

TEST(EntitlementFilterLists, CutTrimAndFirstWords) {
    EXPECT_EQ(splitTrimmedList(""), std::vector<std::string>{});
    EXPECT_EQ(splitTrimmedList(" 11 ,\t22\r\n,,33,"), (std::vector<std::string>{"11", "22", "", "33"}));
    EXPECT_EQ(splitTrimmedList(" , "), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(splitFirstWords("OF-1 comment,  OF-2\t x,,OF-3"), (std::vector<std::string>{"OF-1", "OF-2", "", "OF-3"}));
}

class EntitlementFilters : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        if (HasFatalFailure()) return;
        makeLibrary();
    }

    struct Spec {
        std::string id;
        std::string offer;
        std::string slug;
        int32_t externalType = 0;
        int32_t status = 1;
        bool baseGame = true;
        std::string entTag = "ONLINE_ACCESS";
        std::vector<std::string> suppresses = {};
    };

    // The ids left after the filters ran over a library of the specs.
    std::set<std::string> filtered(const std::vector<Spec>& specs) {
        std::set<std::string> left;
        onKernel([&] {
            auto store = std::make_shared<vel::domain::model::content::EntitlementStore>();
            for (const Spec& spec : specs) {
                auto e = std::make_shared<Entitlement>();
                e->ostrelEntitlement.entId = std::stoull(spec.id);
                e->ostrelEntitlement.offerId = OfferId(spec.offer);
                e->ostrelEntitlement.externalType = spec.externalType;
                e->ostrelEntitlement.status = spec.status;
                e->ostrelEntitlement.entTag = spec.entTag;
                e->catalogIds.offerId = OfferId(spec.offer);
                e->catalogIds.slug = vel::domain::model::Slug(spec.slug);
                e->catalogDef.isBaseGame = spec.baseGame;
                e->catalogDef.suppressedOfferIds = spec.suppresses;
                store->addEntitlement(e);
            }
            impl().mEntitlementStore = store;
            impl().applyEntitlementFilters();
            store->forEachEntitlement([&](const auto& e) { left.insert(e->getEntitlementId().get()); });
        });
        return left;
    }

    void set(const std::string& key, const std::string& value) {
        config().set(key, value, vel::config::ConfigScope::App);
    }
};

TEST_F(EntitlementFilters, IgnoredBeforeTheCatalogLookup) {
    struct Case {
        const char* name;
        bool luna;
        int32_t externalType;
        bool qaIgnore;
        bool ignored;
    };
    const std::vector<Case> cases = {
            {"luna: steam", true, 2, false, true},
            {"luna: direct", true, 0, false, false},
            {"luna: LUNA", true, 12, false, false},
            {"luna: LUNA_VAULT_GAME", true, 13, false, false},
            {"luna: direct with the QA switch", true, 0, true, vel::isConfigurableBuild},
            {"normal: LUNA_VAULT_GAME", false, 13, false, true},
            {"normal: LUNA", false, 12, false, false},
            {"normal: steam", false, 2, false, false},
            {"normal: steam with the QA switch", false, 2, true, vel::isConfigurableBuild},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("app.mode", c.luna ? "luna" : "normal");
        set("qa.OF-9.ignoreEntitlement", c.qaIgnore ? "true" : "false");
        services.logger.clear();
        OstrelEntitlement e;
        e.offerId = OfferId("OF-9");
        e.entTag = "TAG";
        e.externalType = c.externalType;
        EXPECT_EQ(shouldIgnoreEntitlement(e), c.ignored);
        EXPECT_EQ(logLines(LogSeverity::VERBOSE, "Ignoring Entitlement in Luna mode").size(),
                  c.luna && c.externalType == 2 ? 1u : 0u);
    }
    set("app.mode", "luna");
    services.logger.clear();
    OstrelEntitlement steam;
    steam.offerId = OfferId("OF-9");
    steam.entTag = "TAG";
    steam.externalType = 2;
    EXPECT_TRUE(shouldIgnoreEntitlement(steam));
    EXPECT_EQ(logLines(LogSeverity::VERBOSE, "Ignoring"),
              std::vector<std::string>{"Ignoring Entitlement in Luna mode for: OF-9 - TAG - STEAM"});
}

TEST_F(EntitlementFilters, SuppressionRemovesWhatTheListsAndTheCatalogName) {
    const std::vector<Spec> base = {
            {"1", "OF-1", "base-1"},
            {"2", "OF-2", "base-2"},
            {"3", "OF-3", ""},
            {"4", "OF-4", "base-4"},
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        bool internal;
        std::vector<Spec> extra;
        std::set<std::string> removed;
    };
    // The QA lists are test hooks: only a configurable build reads them.
    const auto qa = [](std::set<std::string> ids) { return vel::isConfigurableBuild ? ids : std::set<std::string>{}; };
    const std::vector<Case> cases = {
            {"nothing set", {}, true, {}, {}},
            {"qa ids, trimmed", {{"qa.suppressEntitlements.entitlementIds", " 1 ,\t2\n"}}, true, {}, qa({"1", "2"})},
            {"qa lists outside an internal build",
             {{"qa.suppressEntitlements.entitlementIds", "1"},
              {"qa.suppressEntitlements.offerIds", "OF-2"},
              {"qa.suppressEntitlements.slugs", "base-4"}},
             false,
             {},
             {}},
            {"qa offers: a piece's first word",
             {{"qa.suppressEntitlements.offerIds", "OF-1 OF-2,OF-4"}},
             true,
             {},
             qa({"1", "4"})},
            {"qa slugs; an empty piece never matches an empty slug",
             {{"qa.suppressEntitlements.slugs", "base-2,, "}},
             true,
             {},
             qa({"2"})},
            {"an active add-on suppresses its base game",
             {},
             false,
             {{"10", "OF-10", "dlc", 0, 1, false, "ONLINE_ACCESS", {"OF-1"}}},
             {"1"}},
            {"an inactive add-on suppresses nothing",
             {},
             false,
             {{"10", "OF-10", "dlc", 0, 2, false, "ONLINE_ACCESS", {"OF-1"}}},
             {}},
            {"a steam add-on suppresses nothing",
             {},
             false,
             {{"10", "OF-10", "dlc", 2, 1, false, "ONLINE_ACCESS", {"OF-1"}}},
             {}},
            {"a base game contributes only as AMBREL_DOWNLOAD",
             {},
             false,
             {{"10", "OF-10", "b10", 0, 1, true, "AMBREL_DOWNLOAD", {"OF-1"}},
              {"11", "OF-11", "b11", 0, 1, true, "ONLINE_ACCESS", {"OF-2"}}},
             {"1"}},
            {"suppressed products still suppress: both go",
             {},
             false,
             {{"10", "OF-10", "d10", 0, 1, false, "x", {"OF-11"}}, {"11", "OF-11", "d11", 0, 1, false, "x", {"OF-10"}}},
             {"10", "11"}},
            {"the flag off: the catalog suppresses nothing",
             {{"flags.enableOfferIdSuppression", "false"}},
             false,
             {{"10", "OF-10", "dlc", 0, 1, false, "ONLINE_ACCESS", {"OF-1"}}},
             {}},
            {"the fixed offer id, whatever the flag",
             {{"flags.enableOfferIdSuppression", "false"},
              {vel::components::contentLibrary::kAlwaysSuppressedOfferIdKey, "OF-3"}},
             false,
             {},
             {"3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* key :
             {"qa.suppressEntitlements.entitlementIds", "qa.suppressEntitlements.offerIds",
              "qa.suppressEntitlements.slugs", vel::components::contentLibrary::kAlwaysSuppressedOfferIdKey})
            set(key, "");
        set("flags.enableOfferIdSuppression", "true");
        for (const auto& [key, value] : c.settings) set(key, value);
        ScopedInternalUser internal(c.internal);
        std::vector<Spec> specs = base;
        specs.insert(specs.end(), c.extra.begin(), c.extra.end());
        std::set<std::string> expected;
        for (const Spec& spec : specs) {
            if (c.removed.count(spec.id) == 0) expected.insert(spec.id);
        }
        EXPECT_EQ(filtered(specs), expected);
    }
}

TEST_F(EntitlementFilters, OneLinePerRemovalTheFirstMatchNamed) {
    ScopedInternalUser internal(true);
    set("qa.suppressEntitlements.entitlementIds", "1");
    set("qa.suppressEntitlements.offerIds", "OF-1,OF-2");
    set("qa.suppressEntitlements.slugs", "base-3");
    services.logger.clear();
    const auto left = filtered({{"1", "OF-1", "base-1"}, {"2", "OF-2", "base-2"}, {"3", "OF-3", "base-3"}});
    if (!vel::isConfigurableBuild) {
        EXPECT_EQ(left.size(), 3u);
        return;
    }
    EXPECT_TRUE(left.empty());
    std::vector<std::string> lines;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == LogSeverity::INFO && line.message.find("removed.") != std::string::npos)
            lines.push_back(line.message);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                             "entitlement [1] suppressed by another entitlement and will be removed.",
                             "entitlement for offerId [OF-2] is suppressed by another offerId and will be removed.",
                             "entitlement suppressed by slug [base-3] and will be removed."}));
    EXPECT_EQ(logLines(LogSeverity::INFO, "Content store suppression of offer IDs enabled="),
              std::vector<std::string>{"Content store suppression of offer IDs enabled=[true]"});
}

}  // namespace
}  // namespace library_test
