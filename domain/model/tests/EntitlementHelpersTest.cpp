/*
 * Checks the free functions that search an entitlement store, tell what is playable now, rank
 * rival grants and follow the links between entitlements. The finder tests read one library built
 * by makeLibrary() and compare the answer together with the log lines it caused. ProcessServices
 * stands behind the clock and settings that the helpers read without being handed them, so the
 * tests create it before calling a helper. The ranking tests try pairs in both directions and then
 * sort shuffled lists, while the link tests use cycles and a very long chain to show that walks
 * come to an end.
 */
#include "ContentFixtures.h"

#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace contenttest;
using namespace vel::domain::model;
using namespace vel::domain::model::content;
using namespace vel::domain::model::content::entitlementHelpers;
using vel::LogSeverity;
using vel::domain::model::ownership::PlatformType;
using vel::foundation::testing::RecordingServices;

// Values for ostrelEntitlement.externalType. Steam and its subscription fall in the range 2 to 4
// that isExternallyManaged() accepts; both Epic values lie outside it, so Epic grants count as
// internally managed.
constexpr int32_t kQuarnStore = 0, kSubscription = 1, kSteam = 2, kSteamSubscription = 3, kEpic = 5,
                  kEpicSubscription = 10;

// Joins the ids in list order and gives an empty text for an empty list, so a row can check
// content and order with one string.
std::string ids(const EntitlementRefList& list) {
    std::string text;
    for (const auto& e : list) text += (text.empty() ? "" : ",") + e->getEntitlementId().get();
    return text;
}
// A null result becomes "none", which lets hits and misses share one column of expected text.
std::string idOf(const EntitlementRef& e) { return e ? e->getEntitlementId().get() : "none"; }

// One library: a game owned through Steam and through the client's store (plus a deleted grant),
// a trial, a pre-order, a subscription grant that unlocks later, a DLC of the game, a bundle
// holding the DLC and the trial, an Epic grant and a Steam-only offer.
EntitlementStoreRef makeLibrary() {
    auto store = std::make_shared<EntitlementStore>();
    // The three grants of Offer.Game share software id, slug and base-game flag, so finders have
    // to tell them apart by other fields.
    const auto game = [](Entitlement& e) {
        e.catalogIds.softwareId = SoftwareId("SW.Game");
        e.catalogIds.slug = Slug("game");
        e.catalogDef.isBaseGame = true;
    };
    // 102 goes in ahead of 101 on purpose: the rows that expect "102,101" would otherwise not tell
    // index order from id order.
    store->addEntitlement(makeEntitlement(102, "Offer.Game", [&](Entitlement& e) {
        game(e);
        e.ostrelEntitlement.externalType = kSteam;
        e.ostrelEntitlement.entTag = "AMBREL_DOWNLOAD";
        // Later than the 100 of grant 101, which favours this one under the grant date rule.
        e.ostrelEntitlement.grantDate = 200;
    }));
    store->addEntitlement(makeEntitlement(101, "Offer.Game", [&](Entitlement& e) {
        game(e);
        // The all lower-case tag is accepted by findInstallable just like the all upper-case one
        // of 102, since 101 is found once external grants are excluded.
        e.ostrelEntitlement.entTag = "ambrel_download";
        e.ostrelEntitlement.grantDate = 100;
    }));
    store->addEntitlement(makeEntitlement(107, "Offer.Game", [&](Entitlement& e) {
        game(e);
        // Status 2 keeps this grant out of the active results although it has the highest edition
        // rank of the three. It still appears in unfiltered lookups, after 102 and 101.
        e.ostrelEntitlement.status = 2;
        e.catalogDef.editionRank = 9;
    }));
    store->addEntitlement(makeEntitlement(103, "Offer.Trial", [](Entitlement& e) {
        e.catalogIds.softwareId = SoftwareId("SW.Trial");
        e.catalogDef.isBaseGame = true;
        e.catalogDef.isFreeTrial = true;
        e.ostrelEntitlement.entTag = "AMBREL_DOWNLOAD";
        e.ostrelEntitlement.trialTimeRemainingSeconds = 3600;
    }));
    store->addEntitlement(makeEntitlement(104, "Offer.PreOrder", [](Entitlement& e) {
        e.catalogIds.softwareId = SoftwareId("SW.Pre");
        e.catalogDef.isBaseGame = true;
        // The first value marks the date as valid, the second lies 1000 past the test clock, so
        // this game is not yet released.
        e.catalogDef.releaseDate = {true, kNow + 1000};
        e.ostrelEntitlement.isPreOrder = true;
        // Mixed case is not accepted by findInstallable, so the row for this offer expects "none"
        // even though the offer is in the store.
        e.ostrelEntitlement.entTag = "Ambrel_Download";
    }));
    store->addEntitlement(makeEntitlement(105, "Offer.Sub", [](Entitlement& e) {
        e.catalogIds.softwareId = SoftwareId("SW.Sub");
        e.catalogDef.isBaseGame = true;
        // The unlock date lies 500 ahead, nearer than the pre-order's 1000, so the playability
        // test can see the two become available one after the other.
        e.catalogDef.subscriptionUnlockDate = {true, kNow + 500};
        e.ostrelEntitlement.isEntitledFromSubscription = true;
        e.ostrelEntitlement.externalType = kSubscription;
    }));
    store->addEntitlement(makeEntitlement(106, "Offer.DLC", [](Entitlement& e) {
        e.catalogIds.softwareId = SoftwareId("SW.DLC");
        // This one has neither a slug nor a download tag, and findInstallable still returns it
        // when asked for its software id.
        e.catalogDef.isPDLC = true;
        e.catalogDef.noOverrideDependentSoftwares = {SoftwareId("SW.Game")};
        e.parentEntitlements = {OfferId("Offer.Game")};
    }));
    store->addEntitlement(makeEntitlement(109, "Offer.Bundle", [](Entitlement& e) {
        // The order of the children matters: collectIncludedEntitlements is expected to return the
        // DLC, 106, before the trial, 103.
        e.childEntitlements = {OfferId("Offer.DLC"), OfferId("Offer.Trial")};
    }));
    store->addEntitlement(makeEntitlement(108, "Offer.Epic", [](Entitlement& e) {
        e.catalogIds.softwareId = SoftwareId("SW.Epic");
        e.ostrelEntitlement.externalType = kEpic;
    }));
    // The offer's one grant is managed by Steam, so a search limited to internally managed grants
    // has to come back empty.
    store->addEntitlement(
            makeEntitlement(110, "Offer.SteamOnly", [](Entitlement& e) { e.ostrelEntitlement.externalType = kSteam; }));
    return store;
}

class EntitlementFinders : public ::testing::Test {
protected:
    // The lines logged since the last call, as "LEVEL text".
    std::vector<std::string> logged() {
        std::vector<std::string> lines;
        // Severity and text are joined into one string, so a row checks both with a single
        // comparison.
        for (const auto& line : services.logger.lines())
            lines.push_back(std::string(vel::logSeverityName(line.severity)) + " " + line.message);
        // Emptying the recorder after reading it gives each row just the lines of its own call.
        services.logger.clear();
        return lines;
    }

    // Members are built in the order they are declared, so the log recorder and the process
    // services are in place before makeLibrary() runs.
    RecordingServices services;
    ProcessServices process;
    const EntitlementStoreConstRef store = makeLibrary();
    // Stays null and serves the rows that expect a warning in place of a result.
    const EntitlementStoreConstRef none;
};

// Runs a table of calls. In these rows a null store or an empty id gives a WARN line and an empty
// result, a lookup of a single record that finds nothing gives INFO, and a search for any, best or
// installable grant that finds nothing stays silent.
TEST_F(EntitlementFinders, EachFinderAnswersAndLogsAsItShould) {
    using Lines = std::vector<std::string>;
    const auto baseGames = [](const Entitlement& e) { return e.catalogDef.isBaseGame; };
    // findAll results are sorted by id before comparing, so those rows do not depend on the order
    // of a full walk. The index lookups are compared as returned, because there the order is part
    // of what is checked.
    const auto sorted = [](EntitlementRefList list) {
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a->ostrelEntitlement.entId < b->ostrelEntitlement.entId; });
        return list;
    };
    const struct Row {
        const char* label;
        // Kept as a function so that the call happens inside the loop and its log lines land with
        // the right row, not while the table is being built.
        std::function<std::string()> find;
        std::string expected;
        // An empty list is a check too: the call must log nothing.
        Lines lines;
    } rows[] = {
            {"findAll active base games",
             [&] { return ids(sorted(findAll(store, baseGames, true))); },
             "101,102,103,104,105",
             {}},
            {"findAll with the deleted one",
             [&] { return ids(sorted(findAll(store, baseGames))); },
             "101,102,103,104,105,107",
             {}},
            {"findAll null store",
             [&] { return ids(findAll(none, baseGames)); },
             "",
             {"WARN Entitlement store invalid when finding all (by predicate)"}},
            {"findAllByOfferId in index order",
             [&] { return ids(findAllByOfferId(store, OfferId("Offer.Game"))); },
             "102,101,107",
             {}},
            {"findAllByOfferId active",
             [&] { return ids(findAllByOfferId(store, OfferId("Offer.Game"), true)); },
             "102,101",
             {}},
            {"findAllByOfferId null store",
             [&] { return ids(findAllByOfferId(none, OfferId("Offer.Game"))); },
             "",
             {"WARN Entitlement store invalid when finding all (by offer ID)"}},
            {"findAllByOfferIds",
             [&] {
                 // The result follows the order of the ids asked for, so the DLC comes first. The
                 // deleted grant 107 is left out although the call passes no flag for it.
                 return ids(findAllByOfferIds(store, {OfferId("Offer.DLC"), OfferId("Offer.Game")}));
             },
             "106,102,101",
             {}},
            {"findAllByIndexedIdsMatching software ids",
             [&] { return ids(findAllByIndexedIdsMatching(store, std::vector{SoftwareId("SW.Game")}, true)); },
             "102,101",
             {}},
            {"findAllByIndexedIdsMatching unfiltered",
             [&] {
                 // With false the deleted grant 107 is returned as well, in its place after 102
                 // and 101 and ahead of the next software id's results.
                 return ids(findAllByIndexedIdsMatching(store, std::vector{SoftwareId("SW.Game"), SoftwareId("SW.DLC")},
                                                        false));
             },
             "102,101,107,106",
             {}},
            {"findAllByIndexedIdsMatching null store",
             [&] { return ids(findAllByIndexedIdsMatching(none, std::vector{SoftwareId("SW.Game")}, true)); },
             "",
             {"WARN Entitlement store invalid when finding all (by offer ID)"}},
            {"findByOfferKey",
             [&] {
                 // The external type picks one grant among the three that share this offer.
                 return idOf(findByOfferKey(store, {OfferId("Offer.Game"), kSteam}));
             },
             "102",
             {}},
            {"findByOfferKey missing",
             [&] {
                 // The offer exists but has no Epic grant. An offer id alone is not enough for a
                 // match, and the miss is logged with both parts of the key.
                 return idOf(findByOfferKey(store, {OfferId("Offer.Game"), kEpic}));
             },
             "none",
             {"INFO Could not find entitlement for offerId=[Offer.Game] externalType=[5]"}},
            {"findByOfferKey null store",
             [&] {
                 return idOf(findByOfferKey(none, {OfferId("Offer.Game"), kEpic}));
             },
             "none",
             {"WARN Entitlement store invalid when searching for offerId=[Offer.Game] externalType=[5]"}},
            {"findByOfferKey empty id",
             [&] {
                 // An empty offer id is turned down with its own warning, which differs from the
                 // message for a key that was not found.
                 return idOf(findByOfferKey(store, {OfferId(), kQuarnStore}));
             },
             "none",
             {"WARN Attempting empty id search"}},
            {"findBySoftwareId", [&] { return idOf(findBySoftwareId(store, SoftwareId("SW.DLC"))); }, "106", {}},
            {"findBySoftwareId missing",
             [&] { return idOf(findBySoftwareId(store, SoftwareId("SW.None"))); },
             "none",
             {"INFO Could not find entitlement for softwareId [SW.None]"}},
            {"findBySoftwareId null store",
             [&] { return idOf(findBySoftwareId(none, SoftwareId("SW.DLC"))); },
             "none",
             {"WARN Entitlement store invalid when searching for softwareId [SW.DLC]"}},
            {"findByEntitlementId", [&] { return idOf(findByEntitlementId(store, EntitlementId("104"))); }, "104", {}},
            {"findByEntitlementId missing",
             [&] { return idOf(findByEntitlementId(store, EntitlementId("999"))); },
             "none",
             {"INFO Could not find entitlement for entitlementId [999]"}},
            {"findByEntitlementId null store",
             [&] { return idOf(findByEntitlementId(none, EntitlementId("104"))); },
             "none",
             {"WARN Entitlement store invalid when searching for entitlementId [104]"}},
            {"findAnyByOfferId", [&] { return idOf(findAnyByOfferId(store, OfferId("Offer.Game"))); }, "102", {}},
            {"findAnyInternallyManagedByOfferId",
             [&] { return idOf(findAnyInternallyManagedByOfferId(store, OfferId("Offer.Game"))); },
             "101",
             {}},
            {"findAnyInternallyManagedByOfferId Steam only",
             [&] { return idOf(findAnyInternallyManagedByOfferId(store, OfferId("Offer.SteamOnly"))); },
             "none",
             {}},
            {"findInstallable offer, external excluded",
             [&] { return idOf(findInstallable(store, OfferId("Offer.Game"), true)); },
             "101",
             {}},
            {"findInstallable software, external allowed",
             [&] { return idOf(findInstallable(store, SoftwareId("SW.Game"), false)); },
             "102",
             {}},
            {"findInstallable DLC without a slug",
             [&] { return idOf(findInstallable(store, SoftwareId("SW.DLC"), false)); },
             "106",
             {}},
            {"findInstallable upper-case tag",
             [&] { return idOf(findInstallable(store, OfferId("Offer.Trial"), true)); },
             "103",
             {}},
            {"findInstallable mixed-case tag",
             [&] { return idOf(findInstallable(store, OfferId("Offer.PreOrder"), true)); },
             "none",
             {}},
            {"findInstallable empty id",
             [&] { return idOf(findInstallable(store, SoftwareId(""), false)); },
             "none",
             {"WARN Attempting empty id search"}},
            {"findBestByOfferId",
             [&] { return idOf(findBestByOfferId(store, OfferId("Offer.Game"), false)); },
             "102",
             {}},
            {"findBestByOfferId without Steam",
             [&] { return idOf(findBestByOfferId(store, OfferId("Offer.Game"), true)); },
             "101",
             {}},
            {"findBestByOfferId empty id",
             [&] { return idOf(findBestByOfferId(store, OfferId(), false)); },
             "none",
             {"WARN Attempting empty id search"}},
            {"collectIncludedEntitlements",
             [&] { return ids(collectIncludedEntitlements(*store->findById(EntitlementId("109")), store)); },
             "106,103",
             {}},
            {"getAllOfferKeys", [&] { return std::to_string(getAllOfferKeys(store).size()); }, "10", {}},
            {"getAllOfferKeys null store",
             [&] { return std::to_string(getAllOfferKeys(none).size()); },
             "0",
             {"WARN Entitlement store invalid when getting all offer keys"}},
            {"forEachEntitlement",
             [&] {
                 int n = 0;
                 forEachEntitlement(store, [&](const EntitlementRef&) { ++n; });
                 return std::to_string(n);
             },
             "10",
             {}},
            {"forEachEntitlement null store",
             [&] {
                 int n = 0;
                 // The callback must not run for a null store, so n stays 0.
                 forEachEntitlement(none, [&](const EntitlementRef&) { ++n; });
                 return std::to_string(n);
             },
             "0",
             {"WARN Entitlement store invalid when visiting every entitlement"}},
    };
    // Drops anything logged while the fixture was being set up, which would otherwise be charged
    // to the first row.
    logged();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The call has to come before logged(), which reads and clears what the call wrote.
        EXPECT_EQ(row.find(), row.expected);
        EXPECT_EQ(logged(), row.lines);
    }
}

TEST_F(EntitlementFinders, PlayableNowFollowsTheAvailabilityDate) {
    const auto preOrder = store->findById(EntitlementId("104"));
    const auto subscription = store->findById(EntitlementId("105"));
    // The start is inclusive: at kNow + 499 the subscription grant is still locked and at kNow +
    // 500 it is playable. The pre-order changes in the same way between 999 and 1000.
    const struct {
        int64_t now;
        bool preOrder;
        bool subscription;
    } rows[] = {
            {kNow, false, false},      {kNow + 499, false, false}, {kNow + 500, false, true},
            {kNow + 999, false, true}, {kNow + 1000, true, true},  {kNow + 100000, true, true},
    };
    for (const auto& row : rows) {
        // isPlayableNow takes no time argument, so the test moves the clock that it reads.
        process.setNow(row.now);
        EXPECT_EQ(isPlayableNow(*preOrder), row.preOrder) << row.now;
        EXPECT_EQ(isPlayableNow(*subscription), row.subscription) << row.now;
    }
    // The checks below need the pre-order to be unreleased again, which holds at kNow but not at
    // the last row's time.
    process.setNow(kNow);
    // Early access, and a deleted grant that is released.
    for (int32_t permission : {1, 2}) {
        // Works on a copy, so the record in the store keeps its permission. Either value, 1 or 2,
        // makes the pre-order playable ahead of its release date.
        Entitlement early = *preOrder;
        early.ostrelEntitlement.permission = permission;
        EXPECT_TRUE(isPlayableNow(early)) << permission;
    }
    EXPECT_FALSE(isPlayableNow(*store->findById(EntitlementId("107"))));
    // Without an unlock date the subscription grant goes by its release date.
    Entitlement noUnlock = *subscription;
    // At kNow the grant was locked by this date alone, so clearing it is enough to make it
    // playable.
    noUnlock.catalogDef.subscriptionUnlockDate = {};
    EXPECT_TRUE(isPlayableNow(noUnlock));
}

// Each rule on a pair that differs only in what it reads and in the entitlement id, which alone
// would put a first: b must come first.
TEST(EntitlementPrecedence, EachRuleDecidesItsOwnPair) {
    ProcessServices process;
    // differ changes the pair so that the rule in the label speaks for b. The numbers in the
    // labels give the order in which the rules are applied, the lowest first.
    const struct Rule {
        const char* label;
        std::function<void(Entitlement& a, Entitlement& b)> differ;
        // Null means no preferred platform; the row for rule 2 is the one that sets another value.
        PlatformType preferred = PlatformType::Null;
    } rules[] = {
            {"1 playable now",
             [](auto& a, auto&) {
                 // One past the test clock is enough to make a not playable yet.
                 a.catalogDef.releaseDate = {true, kNow + 1};
             }},
            {"2 preferred platform",
             [](auto& a, auto& b) {
                 // Without a preference the client's store would come before Epic by rule 9, so
                 // this pair also shows that the preferred platform outranks that rule.
                 a.ostrelEntitlement.externalType = kQuarnStore;
                 b.ostrelEntitlement.externalType = kEpic;
             },
             PlatformType::Epic},
            {"3 edition rank", [](auto&, auto& b) { b.catalogDef.editionRank = 2; }},
            {"4 not a trial", [](auto& a, auto&) { a.catalogDef.isFreeTrial = true; }},
            {"4 more trial time",
             [](auto& a, auto& b) {
                 // Both are made trials, since otherwise the rule just above would settle the
                 // pair. Then 11 seconds left beat 10.
                 a.catalogDef.isFreeTrial = b.catalogDef.isFreeTrial = true;
                 a.ostrelEntitlement.trialTimeRemainingSeconds = 10;
                 b.ostrelEntitlement.trialTimeRemainingSeconds = 11;
             }},
            {"5 serial key", [](auto&, auto& b) { b.ostrelEntitlement.serialKey = "KEY"; }},
            {"6 not from a subscription",
             [](auto& a, auto&) { a.ostrelEntitlement.isEntitledFromSubscription = true; }},
            {"7 Steam itself",
             [](auto& a, auto& b) {
                 // The subscription variant, 3, loses to the plain Steam grant, 2.
                 a.ostrelEntitlement.externalType = kSteamSubscription;
                 b.ostrelEntitlement.externalType = kSteam;
             }},
            {"8 Epic itself",
             [](auto& a, auto& b) {
                 a.ostrelEntitlement.externalType = kEpicSubscription;
                 b.ostrelEntitlement.externalType = kEpic;
             }},
            {"9 the client's store before Epic", [](auto& a, auto&) { a.ostrelEntitlement.externalType = kEpic; }},
            {"10 later grant", [](auto&, auto& b) { b.ostrelEntitlement.grantDate = 5; }},
            {"11 AMBREL_DOWNLOAD tag",
             [](auto& a, auto& b) {
                 // a carries a tag as well, so what counts is which tag it is and not merely
                 // having one. The row after this shows that ranking ignores case fully, unlike
                 // findInstallable, which turns the mixed-case tag down.
                 a.ostrelEntitlement.entTag = "other";
                 b.ostrelEntitlement.entTag = "AMBREL_DOWNLOAD";
             }},
            {"11 any case of the tag", [](auto&, auto& b) { b.ostrelEntitlement.entTag = "Ambrel_Download"; }},
            {"12 not a pre-order", [](auto& a, auto&) { a.ostrelEntitlement.isPreOrder = true; }},
            {"13 higher permission", [](auto&, auto& b) { b.ostrelEntitlement.permission = 2; }},
    };
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.label);
        // Fresh copies for each rule, so the changes of one row do not leak into the next.
        Entitlement a = *makeEntitlement(2, "Offer");
        Entitlement b = *makeEntitlement(1, "Offer");
        // Confirms the starting point: while nothing else differs, id text "2" beats "1" and a
        // leads. Without this a rule could seem to work just because b was ahead from the start.
        ASSERT_TRUE(comparePrecedence(a, b, rule.preferred));
        rule.differ(a, b);
        EXPECT_TRUE(comparePrecedence(b, a, rule.preferred));
        // Both directions are checked, because a comparison that answered true both ways would not
        // be a valid order for std::sort.
        EXPECT_FALSE(comparePrecedence(a, b, rule.preferred));
    }

    // Without a preferred platform rule 9 puts the client's store ahead of Epic.
    Entitlement epic = *makeEntitlement(1, "Offer", [](auto& e) { e.ostrelEntitlement.externalType = kEpic; });
    Entitlement quarn = *makeEntitlement(2, "Offer");
    EXPECT_TRUE(comparePrecedence(quarn, epic, PlatformType::Null));
    EXPECT_FALSE(comparePrecedence(epic, quarn, PlatformType::Null));
    // A platform past Microsoft counts as preferred like Epic and Luna.
    Entitlement luna = *makeEntitlement(1, "Offer", [](auto& e) { e.ostrelEntitlement.externalType = 12; });
    EXPECT_TRUE(comparePrecedence(luna, quarn, PlatformType::Luna));
    EXPECT_FALSE(comparePrecedence(luna, quarn, PlatformType::Microsoft));

    // 14: the greater id text wins byte by byte ("9" after "10"); equal texts stay unordered.
    Entitlement nine = *makeEntitlement(9, "Offer");
    Entitlement ten = *makeEntitlement(10, "Offer");
    EXPECT_TRUE(comparePrecedence(nine, ten, PlatformType::Null));
    EXPECT_FALSE(comparePrecedence(ten, nine, PlatformType::Null));
    Entitlement twin = nine;
    // Equal entitlements, and one compared with itself, must give false both ways. std::sort
    // requires such a strict ordering, and breaking it is undefined behaviour.
    EXPECT_FALSE(comparePrecedence(nine, twin, PlatformType::Null));
    EXPECT_FALSE(comparePrecedence(twin, nine, PlatformType::Null));
    EXPECT_FALSE(comparePrecedence(nine, nine, PlatformType::Null));
}

TEST(EntitlementPrecedence, EveryShuffleSortsAlike) {
    ProcessServices process;
    // Most entries differ from the plain entry 10 in one respect, so their places in the sorted
    // result can be read back to the rules. Entry 12 is a second trial, with time left, to be
    // ranked against 3.
    std::vector<Entitlement> all = {
            *makeEntitlement(1, "O",
                             [](auto& e) {
                                 e.catalogDef.releaseDate = {true, kNow + 9};
                             }),
            *makeEntitlement(2, "O", [](auto& e) { e.catalogDef.editionRank = 3; }),
            *makeEntitlement(3, "O", [](auto& e) { e.catalogDef.isFreeTrial = true; }),
            *makeEntitlement(4, "O", [](auto& e) { e.ostrelEntitlement.serialKey = "K"; }),
            *makeEntitlement(5, "O", [](auto& e) { e.ostrelEntitlement.isEntitledFromSubscription = true; }),
            *makeEntitlement(6, "O", [](auto& e) { e.ostrelEntitlement.grantDate = 7; }),
            *makeEntitlement(7, "O", [](auto& e) { e.ostrelEntitlement.entTag = "ambrel_download"; }),
            *makeEntitlement(8, "O", [](auto& e) { e.ostrelEntitlement.isPreOrder = true; }),
            *makeEntitlement(9, "O", [](auto& e) { e.ostrelEntitlement.permission = 1; }),
            *makeEntitlement(10, "O"),
            *makeEntitlement(11, "O", [](auto& e) { e.ostrelEntitlement.externalType = kSteam; }),
            *makeEntitlement(12, "O",
                             [](auto& e) {
                                 e.catalogDef.isFreeTrial = true;
                                 e.ostrelEntitlement.trialTimeRemainingSeconds = 99;
                             }),
    };
    // Takes the list by value, so sorting here does not undo the caller's shuffle. std::sort is
    // not stable, so entries that the comparison left tied could come out in a different order
    // from run to run.
    const auto order = [](std::vector<Entitlement> list) {
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return comparePrecedence(a, b, PlatformType::Null); });
        std::string text;
        for (const auto& e : list) text += e.getEntitlementId().get() + " ";
        return text;
    };
    const std::string expected = order(all);
    // Rank 3 leads, then serial key, later grant, tag and permission. Between 11 and 10 no rule
    // but the last decides, and "11" is the greater text. Then come the pre-order, the
    // subscription grant, the trial with 99 seconds, the other trial and finally the unreleased 1.
    EXPECT_EQ(expected, "2 4 6 7 9 11 10 8 5 12 3 1 ");
    // A fixed seed makes the generator give the same numbers on each run, so a failing round can
    // be repeated.
    std::mt19937 random(76);
    for (int i = 0; i < 300; ++i) {
        std::shuffle(all.begin(), all.end(), random);
        // Stops at the first round that differs and prints its number, instead of repeating the
        // failure up to 300 times.
        ASSERT_EQ(order(all), expected) << i;
    }
}

TEST(EntitlementLinks, CyclesAreWalkedOnce) {
    ProcessServices process;
    auto store = std::make_shared<EntitlementStore>();
    // A includes B, B includes A and the leaf C; each names the other as its parent.
    store->addEntitlement(makeEntitlement(1, "A", [](auto& e) {
        e.childEntitlements = {OfferId("B")};
        e.parentEntitlements = {OfferId("B")};
        e.catalogIds.softwareId = SoftwareId("SW.A");
        // The software dependencies form a cycle too: SW.A needs SW.B and SW.B needs SW.A, while
        // SW.C needs SW.B from outside the loop.
        e.catalogDef.noOverrideDependentSoftwares = {SoftwareId("SW.B")};
    }));
    store->addEntitlement(makeEntitlement(2, "B", [](auto& e) {
        e.childEntitlements = {OfferId("A"), OfferId("C")};
        e.parentEntitlements = {OfferId("A")};
        e.catalogIds.softwareId = SoftwareId("SW.B");
        e.catalogDef.noOverrideDependentSoftwares = {SoftwareId("SW.A")};
    }));
    store->addEntitlement(makeEntitlement(3, "C", [](auto& e) {
        e.catalogIds.softwareId = SoftwareId("SW.C");
        e.catalogDef.noOverrideDependentSoftwares = {SoftwareId("SW.B")};
    }));
    const auto a = store->findById(EntitlementId("1"));
    // From A the walk reaches B, then A again, which is not followed a second time, and C. Only C
    // has no children of its own, so it alone is returned.
    EXPECT_EQ(ids(collectIncludedEntitlements(*a, store)), "3");
    // The parents lead from A to B and back to A, so this search also has to end by itself,
    // without a result.
    EXPECT_FALSE(findInstalledParent(store, *a));
    // No record names SW.Z, so a false answer comes only after the walk has got out of the
    // dependency cycle.
    EXPECT_FALSE(dependsOnSoftware(SoftwareId("SW.Z"), *a, store));
    EXPECT_TRUE(dependsOnSoftware(SoftwareId("SW.B"), *a, store));
    // Through B, which depends on A.
    const auto c = store->findById(EntitlementId("3"));
    EXPECT_TRUE(dependsOnSoftware(SoftwareId("SW.A"), *c, store));
    // Without a store the indirect path through B cannot be followed, so the answer rests on C's
    // own list, which names SW.B but not SW.A.
    EXPECT_FALSE(dependsOnSoftware(SoftwareId("SW.A"), *c, nullptr));
    EXPECT_TRUE(dependsOnSoftware(SoftwareId("SW.B"), *c, nullptr));

    // A chain far longer than a recursion would survive.
    auto chain = std::make_shared<EntitlementStore>();
    constexpr int kLinks = 100000;
    for (int i = 0; i < kLinks; ++i) {
        // Link i gets id i + 1 and points to its neighbours on both sides; the first has no parent
        // and the last no child, so the links stay inside the chain.
        chain->addEntitlement(makeEntitlement(static_cast<uint64_t>(i + 1), "L" + std::to_string(i), [&](auto& e) {
            if (i + 1 < kLinks) e.childEntitlements = {OfferId("L" + std::to_string(i + 1))};
            if (i > 0) e.parentEntitlements = {OfferId("L" + std::to_string(i - 1))};
        }));
    }
    // Every link but the last has a child, so the one id returned is 100000, that of the
    // entitlement at the far end.
    EXPECT_EQ(ids(collectIncludedEntitlements(*chain->findById(EntitlementId("1")), chain)), std::to_string(kLinks));
}

TEST(EntitlementLinks, DependentSoftwareIdsTakeTheTestListOnlyInConfigurableBuilds) {
    ProcessServices process;
    const auto dlc = makeEntitlement(
            1, "Offer.DLC", [](auto& e) { e.catalogDef.noOverrideDependentSoftwares = {SoftwareId("SW.Catalog")}; });
    // Built from the same ids and definition as the entitlement, so both forms of
    // getDependentSoftwareIds can be held to one expected list.
    catalog::CatalogEntry entry{dlc->catalogIds, dlc->catalogDef};
    const std::vector<SoftwareId> catalogList = {SoftwareId("SW.Catalog")};
    EXPECT_EQ(getDependentSoftwareIds(*dlc), catalogList);
    // The offer id is part of the setting's name. An empty value counts as not set, so the
    // catalog's list stays in force and does not turn into an empty one.
    process.set("qa.Offer.DLC.dependentSoftwareIds", "");
    EXPECT_EQ(getDependentSoftwareIds(*dlc), catalogList);

    // The text is split at commas and the space before b is dropped, which gives a, b and c.
    process.set("qa.Offer.DLC.dependentSoftwareIds", "a, b,c");
    const std::vector<SoftwareId> testList = {SoftwareId("a"), SoftwareId("b"), SoftwareId("c")};
    // The expected value follows the build flag, so the test holds in both kinds of build: a
    // configurable one uses the setting, the other ignores it.
    const auto expected = vel::isConfigurableBuild ? testList : catalogList;
    EXPECT_EQ(getDependentSoftwareIds(*dlc), expected);
    EXPECT_EQ(getDependentSoftwareIds(entry), expected);
    EXPECT_EQ(dependsOnSoftware(SoftwareId("b"), *dlc, nullptr), vel::isConfigurableBuild);
    // The test list replaces the catalog's list and does not add to it, so in a configurable build
    // the dependency from the catalog is no longer reported.
    EXPECT_EQ(dependsOnSoftware(SoftwareId("SW.Catalog"), *dlc, nullptr), !vel::isConfigurableBuild);
}

}  // namespace
