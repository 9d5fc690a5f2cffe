// Links between base games and add-ons: each rule over a small library of its own, the five
// reconciliation steps in their order over a real entitlement store, and the slug map built while
// other threads ask the store for base slugs.

#include <vel/components/contentLibrary/AddOnRelationships.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::components::contentLibrary;
using vel::domain::model::EntitlementId;
using vel::domain::model::OfferId;
using vel::domain::model::Slug;
using vel::domain::model::content::Entitlement;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::content::EntitlementStore;

// One row of a test library. Rows fill the fields by position, so a new field belongs at the end
// with a default, as active has; anywhere else it would shift the values in the tables below. Ids
// must differ within one library, but offers may repeat: the duplicate case owns b1 under ids 2
// and 3.
struct Spec {
    uint64_t id;
    std::string offer;
    std::string slug;
    std::string baseSlug;
    std::vector<std::string> titles;
    bool base;
    bool active = true;
};

// Sets the ids, slugs, titles and base-game flag and leaves the rest of the entitlement at its
// defaults. The parent and child lists are for linkRelatives, the repair or the test itself to
// fill.
EntitlementRef make(const Spec& spec) {
    auto entitlement = std::make_shared<Entitlement>();
    entitlement->ostrelEntitlement.entId = spec.id;
    // The status is what sets the "sleeping" row apart from "lost": with 3 instead of 1 the repair
    // logs no install-failure warning.
    entitlement->ostrelEntitlement.status = spec.active ? 1 : 3;
    entitlement->catalogIds.offerId = OfferId(spec.offer);
    entitlement->catalogIds.slug = Slug(spec.slug);
    entitlement->catalogIds.baseGameSlug = Slug(spec.baseSlug);
    entitlement->catalogIds.masterTitleIds = spec.titles;
    entitlement->catalogDef.isBaseGame = spec.base;
    return entitlement;
}

// Keys are the decimal text of the id, so id 7 is found under "7". byId and the hand-made
// relations below build their keys the same way.
EntitlementMap library(const std::vector<Spec>& specs) {
    EntitlementMap map;
    for (const Spec& spec : specs) map.emplace(EntitlementId(std::to_string(spec.id)), make(spec));
    return map;
}

// The map refers to the store's own entitlements, so a slug written through the store shows up
// here too. It is a snapshot of membership, though: after entitlements are removed from the store
// it has to be taken again.
EntitlementMap mapOf(const EntitlementStore& store) {
    EntitlementMap map;
    store.forEachEntitlement([&](const EntitlementRef& e) { map.emplace(e->getEntitlementId(), e); });
    return map;
}

// Keeps order and duplicates, so a comparison with the result also checks sorting and that an
// offer is listed once.
std::vector<std::string> texts(const std::vector<OfferId>& offers) {
    std::vector<std::string> out;
    for (const auto& offer : offers) out.push_back(offer.get());
    return out;
}

using Texts = std::vector<std::string>;

// Gives each test a configuration singleton of its own, so a setting made in one test cannot reach
// the next. The recording services are a member, hence in place before SetUp creates the
// configuration and still there when TearDown destroys it.
class AddOnLinks : public ::testing::Test {
protected:
    void SetUp() override { mConfig = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create(); }
    void TearDown() override { vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy(); }

    // Takes a comma-separated list of master titles. Linking goes by the value in force when
    // linkRelatives is called, so set it first.
    void setSlugBasedParents(const std::string& value) {
        mConfig->set("title.slugBasedParents", value, vel::config::ConfigScope::App);
    }
    // An id that is not in the map throws from at() and fails the test. The reference lives as
    // long as the map, or another owner, holds the entitlement.
    const Entitlement& byId(const EntitlementMap& map, uint64_t id) {
        return *map.at(EntitlementId(std::to_string(id)));
    }
    // Counts lines that match in both severity and full text, since the start of the test or the
    // last clear().
    size_t logged(vel::LogSeverity severity, const std::string& message) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == message;
        return n;
    }

    vel::foundation::testing::RecordingServices services;
    vel::config::ConfigSystem* mConfig = nullptr;
};

// An entitlement picks slug or title by its own data, so a link need not be mutual: an add-on may
// list a base game that does not list it back. The expected lists are therefore given for both
// sides.
TEST_F(AddOnLinks, EachEntitlementPicksItsMethod) {
    struct Case {
        const char* name;
        std::string slugBasedParents;
        std::vector<Spec> specs;
        // id -> expected parents (add-ons) or children (base games)
        std::vector<std::pair<uint64_t, Texts>> links;
    };
    // In the first case d looks for base games whose base slug is s and finds b2 and b1, listed in
    // offer order although b2 has the lower id. b3 shares title T1 with d but is left out, because
    // d links by slug. In the second case T1 is not among T9 and T8, so d goes by title and finds
    // b2 alone.
    const std::vector<Case> cases = {
            {"by slug, sorted",
             "",
             {{1, "d", "d", "s", {"T1"}, false},
              {2, "b2", "g", "s", {"T9"}, true},
              {3, "b1", "g", "s", {}, true},
              {4, "b3", "h", "other", {"T1"}, true}},
             {{1, {"b1", "b2"}}, {2, {"d"}}, {3, {"d"}}, {4, {}}}},
            {"a listed title the add-on lacks: by title",
             "T9,T8",
             {{1, "d", "d", "s", {"T1"}, false}, {2, "b1", "g", "s", {"T2"}, true}, {3, "b2", "h", "x", {"T1"}, true}},
             {{1, {"b2"}}, {2, {}}, {3, {"d"}}}},
            // b1 links by title (T2 is not listed) and so does not list d back; b2 links by its slug.
            {"a listed title the add-on has: by slug",
             "T9,T1",
             {{1, "d", "d", "s", {"T1"}, false}, {2, "b1", "g", "s", {"T2"}, true}, {3, "b2", "h", "x", {"T1"}, true}},
             {{1, {"b1"}}, {2, {}}, {3, {}}}},
            // The base game here links by slug, so it does not list the add-on back.
            {"an empty slug: by title",
             "",
             {{1, "d", "d", "", {"T1"}, false},
              {2, "b1", "g", "", {"T1"}, true},
              {3, "b2", "h", "", {}, true},
              {4, "b3", "k", "s", {"T1"}, true}},
             {{1, {"b1", "b3"}}, {2, {"d"}}, {3, {}}, {4, {}}}},
            {"a duplicate offer once",
             "",
             {{1, "d", "d", "s", {}, false}, {2, "b1", "g", "s", {}, true}, {3, "b1", "g", "s", {}, true}},
             {{1, {"b1"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSlugBasedParents(c.slugBasedParents);
        // Built anew for each case, so links of an earlier case cannot carry over.
        EntitlementMap map = library(c.specs);
        // Stale links are replaced, not extended.
        for (auto& [id, e] : map) e->parentEntitlements = {OfferId("stale")};
        linkRelatives(map);
        for (const auto& [id, expected] : c.links) {
            const Entitlement& e = byId(map, id);
            EXPECT_EQ(texts(e.catalogDef.isBaseGame ? e.childEntitlements : e.parentEntitlements), expected) << id;
            // The list of the other direction must end up empty. For a base game that is the
            // parent list, which held the stale offer, so this also shows that linking clears the
            // list it does not fill.
            EXPECT_TRUE((e.catalogDef.isBaseGame ? e.parentEntitlements : e.childEntitlements).empty()) << id;
        }
    }
}

// Calls collectRelatives directly with relations that name id 77, which the library lacks. The
// present id 1 must still be returned.
TEST_F(AddOnLinks, AnIdMissingFromTheLibraryIsReportedAndSkipped) {
    vel::foundation::testing::AssertRecorder asserts;
    const EntitlementMap map = library({{1, "b1", "g", "s", {}, true}});
    RelationMap<Slug> relations;
    relations[Slug("s")] = {EntitlementId("1"), EntitlementId("77")};
    EXPECT_EQ(texts(collectRelatives(map, Slug("s"), relations)), Texts{"b1"});
    // A key without relations is an ordinary empty result. It adds no report, which is why one
    // report is expected in total.
    EXPECT_TRUE(collectRelatives(map, Slug("absent"), relations).empty());
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Entitlement must be present");
    EXPECT_EQ(reports[0].condition, "it != entitlements.end()");
    EXPECT_EQ(reports[0].function, "collectRelatives");
}

// The order is link, build the slug map, filter, link again, repair. The slug map has to come
// before the filters, because it keeps what only the removed base game could tell: d4 learns its
// base slug from b1.
TEST_F(AddOnLinks, TheReconciliationOrderRepairsWhatTheFiltersRemoved) {
    setSlugBasedParents("");
    auto store = std::make_shared<EntitlementStore>();
    for (const Spec& spec : std::vector<Spec>{
                 {1, "b1", "game", "game", {"T1"}, true},
                 // Its catalog names another base-game slug: only the repair finds it, by its slug.
                 {2, "b2", "game", "game-classic", {}, true},
                 {3, "d", "dlc", "game", {}, false},
                 // No slug of its own: it gets b1's through its title link.
                 {4, "d4", "dlc4", "", {"T1"}, false},
                 {5, "lost", "dlc5", "nowhere", {}, false},
                 {6, "sleeping", "dlc6", "nowhere", {}, false, false},
                 {7, "orphan", "dlc7", "", {}, false},
         }) {
        store->addEntitlement(make(spec));
    }

    auto map = mapOf(*store);
    linkRelatives(map);
    EXPECT_EQ(texts(byId(map, 3).parentEntitlements), Texts{"b1"});
    EXPECT_EQ(texts(byId(map, 4).parentEntitlements), Texts{"b1"});

    // d4 names no base slug itself, so the build takes "game" from its parent b1. This needs the
    // parent links made just above.
    auto slugs = buildMapOfferIdToBaseSlug(store);
    EXPECT_EQ(slugs.at(OfferId("d4")), Slug("game"));
    // The build also writes the slug it found into the entitlement, not just into the returned
    // map.
    EXPECT_EQ(byId(map, 4).catalogIds.baseGameSlug, Slug("game"));
    EXPECT_EQ(slugs.at(OfferId("b2")), Slug("game-classic"));
    // An offer whose slug cannot be found is logged and gets no entry at this point.
    EXPECT_FALSE(slugs.contains(OfferId("orphan")));
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "buildMapOfferIdToBaseSlug() called."), 1u);
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "Can't find base game slug for offerId=[orphan]."), 1u);

    // The filters take b1 out: linking again leaves both add-ons without parents.
    store->removeEntitlementsIf([](const Entitlement& e) { return e.catalogIds.offerId == OfferId("b1"); });
    // The old map still holds b1, so linking over it would find the removed parent again.
    map = mapOf(*store);
    linkRelatives(map);
    // d asks for base slug "game", while b2, the base game that is left, carries "game-classic" as
    // its base slug. The two do not meet here, though b2's own slug is "game".
    EXPECT_TRUE(byId(map, 3).parentEntitlements.empty());
    EXPECT_TRUE(byId(map, 4).parentEntitlements.empty());

    // From here on the counts cover the repair alone.
    services.logger.clear();
    fixParentChildRelationships(map, slugs);
    // The repair looks the add-on's base slug up among the base games' own slugs: "game" is the
    // slug of b2, so d and d4 both get b2.
    EXPECT_EQ(texts(byId(map, 3).parentEntitlements), Texts{"b2"});
    EXPECT_EQ(texts(byId(map, 4).parentEntitlements), Texts{"b2"});
    // Appended in visiting order, whatever it is.
    auto children = texts(byId(map, 2).childEntitlements);
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, (Texts{"d", "d4"}));
    EXPECT_TRUE(byId(map, 5).parentEntitlements.empty());
    EXPECT_TRUE(byId(map, 7).parentEntitlements.empty());
    EXPECT_EQ(byId(map, 7).catalogIds.baseGameSlug, Slug());

    EXPECT_EQ(logged(vel::LogSeverity::INFO, "fixParentChildRelationships() called."), 1u);
    EXPECT_EQ(logged(vel::LogSeverity::VERBOSE,
                     "Added child-parent pair [d]-[b2] for slug [dlc] of the base game [game]"),
              1u);
    EXPECT_EQ(logged(vel::LogSeverity::VERBOSE,
                     "WARN: DLC entitlement with offerId=[d] slug [dlc] does not have parents (maybe they were removed "
                     "via suppression), we'll try to find them using base game slug = [game]"),
              1u);
    EXPECT_EQ(logged(vel::LogSeverity::WARN,
                     "DLC with offerId=[lost] (base game slug=[nowhere]) does not have a parent base game offer in the "
                     "entitlement store, -> expect install failure."),
              1u);
    // Same missing parent as "lost", but this entitlement is not active, so no warning is due.
    EXPECT_EQ(logged(vel::LogSeverity::WARN,
                     "DLC with offerId=[sleeping] (base game slug=[nowhere]) does not have a parent base game offer in "
                     "the entitlement store, -> expect install failure."),
              0u);
    EXPECT_EQ(logged(vel::LogSeverity::ERROR,
                     "DLC with offerId=[orphan] does not have a link to 'parent' base game and can't be fixed based on "
                     "empty base slug."),
              1u);
    // The lookup of the orphan added its empty entry.
    EXPECT_TRUE(slugs.contains(OfferId("orphan")));

    // A second repair adds no parent twice.
    fixParentChildRelationships(map, slugs);
    EXPECT_EQ(texts(byId(map, 3).parentEntitlements), Texts{"b2"});
}

// A null store is accepted and gives an empty map; the call is still logged.
TEST_F(AddOnLinks, AnEmptyStoreGivesAnEmptyMap) {
    EXPECT_TRUE(buildMapOfferIdToBaseSlug(nullptr).empty());
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "buildMapOfferIdToBaseSlug() called."), 1u);
}

// Runs the build, which writes base slugs into shared entitlements, against four threads that read
// those slugs through the store.
TEST_F(AddOnLinks, TheSlugMapIsBuiltWhileOthersReadBaseSlugs) {
    auto store = std::make_shared<EntitlementStore>();
    for (uint64_t i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        store->addEntitlement(make({2 * i + 1, "b" + n, "game" + n, "", {}, true}));
        // The ids interleave: for i = 7 the base game is 15 and the add-on 16. The parent is set
        // by hand, so no linking step is needed before the build.
        auto addOn = make({2 * i + 2, "d" + n, "dlc" + n, "", {}, false});
        addOn->parentEntitlements = {OfferId("b" + n)};
        store->addEntitlement(addOn);
    }
    // Filled before the threads start and not changed afterwards, so the readers can share it
    // without a lock.
    std::vector<EntitlementRef> all;
    store->forEachEntitlement([&](const EntitlementRef& e) { all.push_back(e); });

    std::atomic<bool> running{true};
    std::atomic<size_t> found{0};
    std::atomic<size_t> passes{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (running.load()) {
                // A read may fall between the clearing and the next build and find no slug, so
                // empty answers are not counted as errors.
                for (const auto& e : all) found += store->getBaseSlug(*e).get().empty() ? 0 : 1;
                ++passes;
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        // Clears the slugs again, otherwise only the first round would have anything to write.
        if (round > 0) store->forEachEntitlement([](const EntitlementRef& e) { e->catalogIds.baseGameSlug = Slug(); });
        const auto slugs = buildMapOfferIdToBaseSlug(store);
        // 40 base games and 40 add-ons: both kinds get an entry.
        ASSERT_EQ(slugs.size(), 80u);
        EXPECT_EQ(slugs.at(OfferId("d7")), Slug("game7"));
    }
    // Eight more passes of four readers: one of them began after the last build, so it read the
    // slugs that build left.
    const size_t atEnd = passes.load();
    while (passes.load() < atEnd + 8) std::this_thread::yield();
    running = false;
    // The threads use the locals by reference, so they must end before those go out of scope.
    for (auto& reader : readers) reader.join();
    EXPECT_GT(found.load(), 0u);
}

}  // namespace
