/*
 * Exercises the entitlement, install and catalog stores through their public calls: lookups by
 * several keys, walks with callbacks, removal and use from several threads. Small builders make
 * records with just the fields that the lookups need, and each test fills a store of its own. Much
 * of the effort goes into keeping every lookup in step when a record is replaced or removed, and
 * into callbacks that change the store during a walk. Where log output matters, a
 * RecordingServices object is created before the store call that should log.
 */
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace model = vel::domain::model;
namespace content = vel::domain::model::content;
namespace catalog = vel::domain::model::catalog;
using model::OfferId;
using model::SoftwareId;
using vel::foundation::testing::RecordingServices;

// Sets the id and the three values that the store's other lookups go by; the rest of the record
// keeps its defaults.
content::EntitlementRef makeEntitlement(uint64_t entId, const std::string& offer, const std::string& software,
                                        int32_t externalType = 0) {
    auto entitlement = std::make_shared<content::Entitlement>();
    entitlement->ostrelEntitlement.entId = entId;
    entitlement->ostrelEntitlement.externalType = externalType;
    entitlement->catalogIds.offerId = OfferId(offer);
    entitlement->catalogIds.softwareId = SoftwareId(software);
    return entitlement;
}

// Keeps the order of the list, so the expectations below check index order as well as content.
std::vector<uint64_t> idsOf(const content::EntitlementRefList& list) {
    std::vector<uint64_t> ids;
    for (const auto& entitlement : list) {
        ids.push_back(entitlement->ostrelEntitlement.entId);
    }
    return ids;
}

TEST(EntitlementStore, IndicesFollowAnIdThatMovesAndRemovals) {
    content::EntitlementStore store;
    store.addEntitlement(makeEntitlement(1, "offerA", "swA", 0));
    store.addEntitlement(makeEntitlement(2, "offerA", "swA", 2));
    store.addEntitlement(makeEntitlement(3, "offerB", "swB", 0));
    // Records under one offer come back in the order they were added.
    EXPECT_EQ(idsOf(store.findByOfferId(OfferId("offerA"))), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(store.findByOfferKey({OfferId("offerA"), 2})->ostrelEntitlement.entId, 2u);

    // Id 1 now belongs to offer B with another software id and external type.
    store.addEntitlement(makeEntitlement(1, "offerB", "swB", 5));
    // Adding an id that is already held replaces its record, so the count stays at 3.
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(idsOf(store.findByOfferId(OfferId("offerA"))), (std::vector<uint64_t>{2}));
    // The moved record joins the end of its new offer's list, giving 3 then 1 rather than id
    // order.
    EXPECT_EQ(idsOf(store.findByOfferId(OfferId("offerB"))), (std::vector<uint64_t>{3, 1}));
    EXPECT_EQ(idsOf(store.findBySoftwareId(SoftwareId("swA"))), (std::vector<uint64_t>{2}));
    // Key {offerA, 0} belonged to the replaced record; an entry left behind here would hand out
    // stale data.
    EXPECT_EQ(store.findByOfferKey({OfferId("offerA"), 0}), nullptr);
    EXPECT_EQ(store.findByOfferKey({OfferId("offerB"), 5})->ostrelEntitlement.entId, 1u);

    // The predicate matches ids 3 and 1, which must vanish from the offer, software, key and id
    // lookups alike and leave id 2 untouched.
    store.removeEntitlementsIf([](const content::Entitlement& e) { return e.catalogIds.offerId.get() == "offerB"; });
    EXPECT_EQ(store.size(), 1u);
    EXPECT_TRUE(store.findByOfferId(OfferId("offerB")).empty());
    EXPECT_TRUE(store.findBySoftwareId(SoftwareId("swB")).empty());
    EXPECT_EQ(store.findByOfferKey({OfferId("offerB"), 5}), nullptr);
    EXPECT_EQ(store.findById(model::EntitlementId("3")), nullptr);
    EXPECT_NE(store.findById(model::EntitlementId("2")), nullptr);
    const auto keys = store.getOfferKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], (content::OfferKey{OfferId("offerA"), 2}));

    // Non-zero values go in first, so the checks after clear() prove a reset and not just the
    // initial state.
    store.setLoadState(2);
    store.setLastLegacyQueryRefresh(77);
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.getLoadState(), 0);
    EXPECT_EQ(store.getLastLegacyQueryRefresh(), 0u);
    EXPECT_TRUE(store.findByOfferId(OfferId("offerA")).empty());
}

TEST(EntitlementStore, BaseSlugThroughParentsAndAcrossACycle) {
    RecordingServices services;
    content::EntitlementStore store;
    auto base = makeEntitlement(1, "base", "swBase");
    base->catalogDef.isBaseGame = true;
    base->catalogIds.slug = model::Slug("the-game");
    auto dlc = makeEntitlement(2, "dlc", "swDlc");
    // A slug of its own must not be taken as the answer, because this entitlement is not a base
    // game.
    dlc->catalogIds.slug = model::Slug("the-dlc");
    dlc->parentEntitlements = {OfferId("base")};
    auto dlcOfDlc = makeEntitlement(3, "dlc2", "swDlc2");
    // The first parent is not in the store, so the search has to pass over it and try the next
    // one.
    dlcOfDlc->parentEntitlements = {OfferId("missing"), OfferId("dlc")};
    // Two add-ons that name each other as parents, and no base game.
    auto loopA = makeEntitlement(4, "loopA", "");
    loopA->parentEntitlements = {OfferId("loopB")};
    auto loopB = makeEntitlement(5, "loopB", "");
    loopB->parentEntitlements = {OfferId("loopA")};
    for (const auto& e : {base, dlc, dlcOfDlc, loopA, loopB}) {
        store.addEntitlement(e);
    }

    EXPECT_EQ(store.getBaseSlug(*base).get(), "the-game");
    EXPECT_EQ(store.getBaseSlug(*dlc).get(), "the-game");
    // The path is 3 to "missing" (skipped), then to 2, which is no base game, then to 1, whose
    // slug is returned.
    EXPECT_EQ(store.getBaseSlug(*dlcOfDlc).get(), "the-game");
    // A parent that cannot be found is not worth a log line as long as a base game turns up.
    EXPECT_TRUE(services.logger.lines().empty());

    // Going from 4 to 5 leads back to 4, so the walk must notice where it has been. It ends with
    // an empty slug and a single error that names the entitlement it started from.
    EXPECT_TRUE(store.getBaseSlug(*loopA).get().empty());
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
    EXPECT_EQ(lines[0].message, "Unable to locate base slug for Entitlement [4]");
}

// The callback calls back into the store it is being walked from. Holding a non-recursive lock
// during callbacks would deadlock, and iterating the live container could leave an invalid
// iterator.
TEST(EntitlementStore, WalkSurvivesCallbacksThatChangeTheStore) {
    content::EntitlementStore store;
    for (uint64_t id = 1; id <= 8; ++id) {
        store.addEntitlement(makeEntitlement(id, "offer" + std::to_string(id), "sw"));
    }
    size_t visited = 0;
    // New ids start at 100, clear of 1 to 8, so an addition does not replace a record that is
    // still to be visited.
    uint64_t next = 100;
    store.forEachEntitlement([&](const content::EntitlementRef& e) {
        ++visited;
        store.addEntitlement(makeEntitlement(next++, "new", "sw"));
        // Comparing addresses removes just the visited record, and not the ones the callback
        // added.
        store.removeEntitlementsIf([&](const content::Entitlement& other) { return &other == e.get(); });
    });
    // Eight visits show that added records are not part of the running walk. The size is 8 + 8
    // added - 8 removed = 8.
    EXPECT_EQ(visited, 8u);
    EXPECT_EQ(store.size(), 8u);
    EXPECT_EQ(store.findByOfferId(OfferId("new")).size(), 8u);
}

content::ContentInstallInfoRef makeInfo(const std::string& software) {
    auto info = std::make_shared<content::ContentInstallInfo>();
    info->softwareId = SoftwareId(software);
    return info;
}

TEST(InstallStore, LookupsAndACallbackThatAddsAndReplaces) {
    RecordingServices services;
    content::InstallStore store;
    // An empty id on an empty store gives null.
    EXPECT_EQ(store.getInfo(SoftwareId("")), nullptr);
    for (int i = 0; i < 16; ++i) {
        store.updateInfo(SoftwareId("sw" + std::to_string(i)), makeInfo("sw" + std::to_string(i)));
    }
    EXPECT_EQ(store.getInfo(SoftwareId("sw3"))->softwareId.get(), "sw3");
    EXPECT_EQ(store.getInfo(SoftwareId("nope")), nullptr);

    // Adding a record from inside the walk grows (and may rehash) the map under it.
    std::set<std::string> seen;
    // The counter runs on across callbacks, so 16 visits with 4 additions each give 64 distinct
    // ids.
    int added = 0;
    store.forEachInfo([&](content::ContentInstallInfoRef& info) {
        seen.insert(info->softwareId.get());
        for (int k = 0; k < 4; ++k) {
            const std::string id = "added" + std::to_string(added++);
            store.updateInfo(SoftwareId(id), makeInfo(id));
        }
        if (info->softwareId.get() == "sw5") {
            auto replacement = makeInfo("sw5");
            replacement->baseInstallPath = "/replaced";
            // The callback receives a reference, and assigning to it replaces the record in the
            // store, even though the additions just above have changed the map in the meantime.
            info = replacement;
        }
    });
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_EQ(store.size(), 16u + 64u);
    EXPECT_EQ(store.getInfo(SoftwareId("sw5"))->baseInstallPath, "/replaced");

    // Going through a const reference selects the overload that hands out const records. It sees
    // 80, since replacing sw5 added nothing.
    const content::InstallStore& constStore = store;
    size_t constVisits = 0;
    constStore.forEachInfo([&](const content::ContentInstallInfoConstRef&) { ++constVisits; });
    EXPECT_EQ(constVisits, 80u);
    // An empty std::function throws when called, and with 80 records in the store the call does
    // happen.
    EXPECT_THROW(constStore.forEachInfo(std::function<void(const content::ContentInstallInfoConstRef&)>{}),
                 std::bad_function_call);
}

TEST(ContentStores, FourThreadsAddingAndWalking) {
    content::InstallStore installs;
    content::EntitlementStore entitlements;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::atomic<size_t> walked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                installs.updateInfo(SoftwareId(id), makeInfo(id));
                // Ids run from 1 to 200 for thread 0 up to 601 to 800 for thread 3. They do not
                // overlap, so no thread replaces another's record and the final sizes are exact.
                entitlements.addEntitlement(
                        makeEntitlement(static_cast<uint64_t>(t * kPerThread + i + 1), "offer" + id, id));
                // Ten walks per thread, at i = 0, 20 and so on up to 180, run while other threads
                // may be adding.
                if (i % 20 == 0) {
                    size_t n = 0;
                    installs.forEachInfo([&](content::ContentInstallInfoRef&) { ++n; });
                    entitlements.forEachEntitlement([&](const content::EntitlementRef&) { ++n; });
                    walked += n;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(installs.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(entitlements.size(), static_cast<size_t>(kThreads * kPerThread));
    // The total depends on how the threads interleave, so it is only compared with 0. A thread
    // adds its own record before its first walk, so that walk finds something.
    EXPECT_GT(walked.load(), 0u);
}

// The content library's store fills the table; here a test double does.
class FilledCatalog : public catalog::CatalogStore {
public:
    void put(const std::string& offer, const std::string& software, bool baseGame) {
        catalog::CatalogEntry entry;
        entry.catalogIds.offerId = OfferId(offer);
        entry.catalogIds.softwareId = SoftwareId(software);
        entry.catalogDef.isBaseGame = baseGame;
        // Writes the inherited table directly, under the same offer id that the entry carries; a
        // second put for one offer replaces the first.
        mEntries[OfferId(offer)] = entry;
    }
};

TEST(CatalogStore, ReadsGiveCopiesOfWhatTheTableHolds) {
    FilledCatalog store;
    store.put("base", "swBase", true);
    store.put("dlc", "swDlc", false);

    auto found = store.getEntry(OfferId("base"));
    ASSERT_TRUE(found.hasValue());
    EXPECT_EQ(found.value().catalogIds.softwareId.get(), "swBase");
    EXPECT_FALSE(store.getEntry(OfferId("none")).hasValue());

    // An offer that is not in the table is left out of the result instead of appearing as an empty
    // entry, so two ids asked give one back.
    const auto some = store.getEntries({OfferId("dlc"), OfferId("none")});
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some.count(OfferId("dlc")), 1u);

    auto dlc = store.findEntry([](const catalog::CatalogEntry& e) { return !e.catalogDef.isBaseGame; });
    ASSERT_TRUE(dlc.hasValue());
    EXPECT_EQ(dlc->catalogIds.offerId.get(), "dlc");
    EXPECT_FALSE(store.findEntry([](const catalog::CatalogEntry&) { return false; }).hasValue());
    EXPECT_EQ(store.findEntries([](const catalog::CatalogEntry&) { return true; }).size(), 2u);

    std::vector<std::string> visited;
    store.forEachEntry([&](const catalog::CatalogEntry& e) { visited.push_back(e.catalogIds.offerId.get()); });
    // Sorted first, so the check does not depend on the order in which the table is visited.
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<std::string>{"base", "dlc"}));
    // The braces become an empty std::function, and the two entries in the table make sure it gets
    // called.
    EXPECT_THROW(store.forEachEntry({}), std::bad_function_call);
}

}  // namespace
