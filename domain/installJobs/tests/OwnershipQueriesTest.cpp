/*
 * Checks the queries over a library of entitlements: which grant answers for an offer on a
 * platform, which one an external app id leads to, and whether a game is managed by another store.
 * The library tests use a fixture that builds a fresh store and puts a fixed clock in place of the
 * process clock, since playability depends on the time. Results are compared by entitlement id, so
 * "202" means the grant added with entId 202. Log lines are caught by a RecordingServices declared
 * before the queries and compared as full text in the order of the calls.
 */
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/ownership/EntitlementQueries.h>
#include <vel/domain/model/ownership/ExternallyManaged.h>

#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vel::domain::model::ownership {
namespace {

using content::ContentInstallInfo;
using content::ContentInstallStatus;
using content::Entitlement;
using content::EntitlementRef;
using content::EntitlementRefList;
using content::EntitlementStore;
using content::EntitlementStoreRef;
using content::ExternalType;
using content::ModifyType;
using foundation::testing::FixedClock;
using foundation::testing::RecordingServices;

// The library sets its release dates 1000 seconds before or after this moment, so the fixed clock
// alone settles which games are out.
constexpr int64_t kNow = 2'000'000'000;  // seconds

// An active, released base game of the given external type.
EntitlementRef grant(uint64_t entId, const std::string& offerId, ExternalType type,
                     const std::function<void(Entitlement&)>& change = {}) {
    auto e = std::make_shared<Entitlement>();
    // The offer id is held twice, by the catalog ids and by the grant itself. Both get the same
    // value here, and a change that alters one has to alter the other to keep them in step.
    e->catalogIds.offerId = OfferId(offerId);
    e->catalogIds.softwareId = SoftwareId("SW." + offerId);
    e->catalogDef.isBaseGame = true;
    e->catalogDef.releaseDate = {true, static_cast<uint64_t>(kNow - 1000)};
    e->ostrelEntitlement.offerId = OfferId(offerId);
    e->ostrelEntitlement.entId = entId;
    e->ostrelEntitlement.status = 1;
    e->ostrelEntitlement.externalType = static_cast<int32_t>(type);
    // Runs after the defaults are set, so a caller can override them, the status and the ids
    // included.
    if (change) change(*e);
    return e;
}

// Gives a text for a null reference too, so a query that finds nothing shows up as a readable
// mismatch and not as a crash.
std::string idOf(const EntitlementRef& e) { return e ? e->getEntitlementId().get() : "none"; }

// Sorted so that the comparison does not depend on the order in which a query returns its grants.
std::vector<std::string> sortedIds(const EntitlementRefList& list) {
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(idOf(e));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Matches the severity exactly and keeps the logging order. Lines of other levels are left out, so
// a test has to ask for each level it cares about.
std::vector<std::string> linesAt(const RecordingServices& services, LogSeverity severity) {
    std::vector<std::string> lines;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == severity) lines.push_back(line.message);
    }
    return lines;
}

// One game held through the client's store, through Steam (and a deleted Steam grant) and a Steam
// vault; Epic grants; an Xbox vault game released later; two Luna games; an Xbox subscription game.
EntitlementStoreRef makeLibrary() {
    auto store = std::make_shared<EntitlementStore>();
    // The grants 201, 202, 203 and 210 share these ids, so a query can tell them apart only by
    // type, status, dates and the like. The Xbox id is left out on purpose of the cases below: 201
    // alone among them gets one.
    const auto gameIds = [](Entitlement& e) {
        e.catalogIds.softwareId = SoftwareId("SW.Game");
        e.catalogIds.contentId = "cid.game";
        e.catalogDef.steamAppId = "SteamApp.Game";
        e.catalogDef.epicAppId = "EpicApp.Game";
    };
    store->addEntitlement(grant(201, "Offer.Game", ExternalType::None, [&](Entitlement& e) {
        gameIds(e);
        e.catalogDef.xboxAppId = "9NXBOX";
    }));
    store->addEntitlement(grant(202, "Offer.Game", ExternalType::Steam, [&](Entitlement& e) {
        gameIds(e);
        e.ostrelEntitlement.grantDate = 100;
    }));
    // Later grant and greater id: only the STEAM-before-vault rule puts 202 first.
    store->addEntitlement(grant(203, "Offer.Game", ExternalType::SteamVaultGame, [&](Entitlement& e) {
        gameIds(e);
        e.ostrelEntitlement.grantDate = 500;
    }));
    // The same offer and Steam type as 202, but deleted. No test expects 210 as an answer, so a
    // query that overlooked the status would show up.
    store->addEntitlement(grant(210, "Offer.Game", ExternalType::Steam, [&](Entitlement& e) {
        gameIds(e);
        e.ostrelEntitlement.status = 2;
        e.catalogDef.editionRank = 9;
    }));
    store->addEntitlement(grant(204, "Offer.Epic", ExternalType::EpicVaultGame,
                                [](Entitlement& e) { e.catalogDef.epicAppId = "EpicApp.Vault"; }));
    // Comes out 1000 seconds after kNow. The launcher test makes it playable first by moving the
    // clock and then by raising the permission.
    store->addEntitlement(grant(206, "Offer.Future", ExternalType::XgpVaultGame, [](Entitlement& e) {
        e.catalogDef.xboxAppId = "9NFUTURE";
        e.catalogDef.releaseDate = {true, static_cast<uint64_t>(kNow + 1000)};
    }));
    store->addEntitlement(
            grant(207, "Offer.Luna", ExternalType::Luna, [](Entitlement& e) { e.catalogIds.contentId = "LUNA-1"; }));
    // Every catalog app id names LUNA-1, the content id does not.
    store->addEntitlement(grant(208, "Offer.Luna2", ExternalType::LunaVaultGame, [](Entitlement& e) {
        e.catalogIds.contentId = "luna-2";
        e.catalogDef.steamAppId = e.catalogDef.epicAppId = e.catalogDef.xboxAppId = "LUNA-1";
    }));
    store->addEntitlement(grant(209, "Offer.Xgp", ExternalType::XgpSubscription,
                                [](Entitlement& e) { e.catalogDef.xboxAppId = "9NXGP"; }));
    return store;
}

// Puts a FixedClock in the process-wide IClock singleton for the length of one test and gives that
// test its own library. Tests may therefore move the clock or change the store without affecting
// one another.
class OwnershipQueries : public ::testing::Test {
protected:
    // Takes the clock out of the singleton so that it does not stay behind for later tests. The
    // clock member refers to the destroyed object from here on and must not be used again.
    ~OwnershipQueries() override { foundation::utils::Singleton<IClock>::destroy(); }

    // kNow is in seconds and the clock starts from microseconds, hence the factor: 2'000'000'000
    // becomes 2'000'000'000'000'000, which fits in 64 bits.
    FixedClock& clock = foundation::utils::Singleton<IClock>::createDerived<FixedClock>(kNow * 1'000'000);
    EntitlementStoreRef store = makeLibrary();
};

TEST_F(OwnershipQueries, EntitlementOfAnOfferByPlatform) {
    RecordingServices services;
    const OfferId game("Offer.Game");
    EXPECT_EQ(idOf(findSteamEntitlement(store, game)), "202");
    EXPECT_EQ(idOf(findByPlatform(store, game, PlatformType::Steam)), "202");
    EXPECT_EQ(idOf(findByPlatform(store, game, PlatformType::Quarn)), "201");
    EXPECT_EQ(idOf(findEntitlementForPlatform(store, game, PlatformType::Steam)), "202");
    // The offer has no Epic or Microsoft grant, so the query falls back to the client's own grant
    // 201. The lookups for a single platform, such as findEpicEntitlement below, have no such
    // fallback and return null.
    for (const PlatformType other : {PlatformType::Quarn, PlatformType::Epic, PlatformType::Microsoft}) {
        EXPECT_EQ(idOf(findEntitlementForPlatform(store, game, other)), "201");
    }
    // Neither the hits nor the fallbacks log anything at this level; a line appears once a lookup
    // for a single platform misses.
    EXPECT_TRUE(linesAt(services, LogSeverity::INFO).empty());

    EXPECT_EQ(findEpicEntitlement(store, game), nullptr);
    EXPECT_EQ(idOf(findEpicEntitlement(store, OfferId("Offer.Epic"))), "204");
    EXPECT_EQ(findSteamEntitlement(store, OfferId("Offer.None")), nullptr);
    // Two lines for three lookups, because the one that found 204 stays silent.
    EXPECT_EQ(linesAt(services, LogSeverity::INFO),
              (std::vector<std::string>{"Could not find EPIC entitlement for offerId=[Offer.Game]",
                                        "Could not find STEAM entitlement for offerId=[Offer.None]"}));

    // A found reference outlives its entry in the store.
    EntitlementRef steam = findSteamEntitlement(store, game);
    store->removeEntitlementsIf([](const Entitlement& e) { return e.ostrelEntitlement.entId == 202; });
    EXPECT_EQ(steam->catalogDef.steamAppId, "SteamApp.Game");
    // With 202 gone the vault grant 203 is next in line. The deleted 210 is still passed over
    // although it is a plain Steam grant.
    EXPECT_EQ(idOf(findSteamEntitlement(store, game)), "203");
}

// The requester's platform picks as findEntitlementForPlatform does, an install store or none;
// a miss and an empty entitlement store are logged and give none.
TEST_F(OwnershipQueries, ValidEntitlementFromStoresFollowsTheRequester) {
    namespace helpers = content::entitlementHelpers;
    RecordingServices services;
    const OfferId game("Offer.Game");
    const auto installs = std::make_shared<const content::InstallStore>();
    // A null install store and an empty one have to give the same answers, so callers need not
    // create one for this search.
    for (const content::InstallStoreConstRef& installStore : {content::InstallStoreConstRef(), installs}) {
        EXPECT_EQ(idOf(helpers::findValidEntitlementFromStores(store, installStore, game, PlatformType::Steam)), "202");
        EXPECT_EQ(idOf(helpers::findValidEntitlementFromStores(store, installStore, game, PlatformType::Quarn)), "201");
    }
    EXPECT_TRUE(linesAt(services, LogSeverity::ERROR).empty());

    EXPECT_EQ(helpers::findValidEntitlementFromStores(store, installs, OfferId("Offer.None"), PlatformType::Quarn),
              nullptr);
    EXPECT_EQ(helpers::findValidEntitlementFromStores(nullptr, installs, game, PlatformType::Quarn), nullptr);
    // The null entitlement store is reported as empty, without the offer or the platform. A miss
    // in an existing store names both.
    EXPECT_EQ(linesAt(services, LogSeverity::ERROR),
              (std::vector<std::string>{
                      "Failed to find valid entitlement: error[no entitlement of offerId=[Offer.None] for "
                      "platform=[QUARN]]",
                      "Failed to find valid entitlement: error[entitlement store is empty]"}));
}

TEST_F(OwnershipQueries, AllBaseGamesOfOnePlatform) {
    auto epicOnly = std::make_shared<EntitlementStore>();
    epicOnly->addEntitlement(grant(1, "Offer.A", ExternalType::EpicVaultGame));
    // A different Epic type and another status than the first grant, so the platform is compared
    // and not the exact external type.
    epicOnly->addEntitlement(grant(2, "Offer.B", ExternalType::Epic, [](Entitlement& e) {
        e.ostrelEntitlement.status = 3;  // still a base game of the store
    }));
    // Add-ons of another platform do not count.
    epicOnly->addEntitlement(grant(3, "Offer.C", ExternalType::None, [](Entitlement& e) {
        e.catalogDef.isBaseGame = false;
        e.catalogDef.isPDLC = true;
    }));
    EXPECT_TRUE(allBaseGameEntitlementsArePlatform(epicOnly, PlatformType::Epic));
    EXPECT_FALSE(allBaseGameEntitlementsArePlatform(epicOnly, PlatformType::Quarn));

    auto addOnsOnly = std::make_shared<EntitlementStore>();
    addOnsOnly->addEntitlement(
            grant(3, "Offer.C", ExternalType::None, [](Entitlement& e) { e.catalogDef.isBaseGame = false; }));
    // Having no base game must not count as all of them matching: the empty store and the one with
    // just an add-on answer false for each platform tried. The fixture's store answers false
    // because its base games belong to several platforms.
    for (const auto& s : {std::make_shared<EntitlementStore>(), addOnsOnly, store}) {
        for (const PlatformType p : {PlatformType::Null, PlatformType::Quarn, PlatformType::Steam, PlatformType::Epic,
                                     PlatformType::Microsoft, PlatformType::Luna}) {
            EXPECT_FALSE(allBaseGameEntitlementsArePlatform(s, p)) << static_cast<int>(p);
        }
    }
}

TEST_F(OwnershipQueries, LauncherAppIds) {
    struct Case {
        const char* id;
        PlatformType platform;
        RequestSource source;
        const char* found;  // an entitlement id, or the error text
    };
    // The id is matched without regard to letter case, while the error quotes it as it was asked.
    // Platform and source both take part in the choice. The Xbox id of grant 201 shows this in
    // three rows: it is found for Microsoft through the Xbox launcher, but not for Microsoft
    // through the client, nor for Quarn through the Xbox launcher.
    const std::vector<Case> cases = {
            // Another letter case; the STEAM grant before the vault one.
            {"steamapp.GAME", PlatformType::Steam, RequestSource::SteamLauncher, "202"},
            {"SteamApp.Game", PlatformType::Quarn, RequestSource::SteamLauncher,
             "No active entitlement found for SteamApp.Game"},
            {"epicapp.vault", PlatformType::Epic, RequestSource::EgsLauncher, "204"},
            // The Epic id of the game's grants is no Epic grant's.
            {"EpicApp.Game", PlatformType::Epic, RequestSource::EgsLauncher,
             "No active entitlement found for EpicApp.Game"},
            // The Xbox launcher also finds the client's own grant by its Xbox id ...
            {"9nxbox", PlatformType::Microsoft, RequestSource::XboxLauncher, "201"},
            {"9NXGP", PlatformType::Microsoft, RequestSource::XboxLauncher, "209"},
            // ... any other source only a Microsoft grant.
            {"9NXBOX", PlatformType::Microsoft, RequestSource::Client, "No active entitlement found for 9NXBOX"},
            {"9nxgp", PlatformType::Microsoft, RequestSource::Client, "209"},
            {"9NXBOX", PlatformType::Quarn, RequestSource::XboxLauncher, "No active entitlement found for 9NXBOX"},
            // Released later, permission 0.
            {"9NFUTURE", PlatformType::Microsoft, RequestSource::Client, "No active entitlement found for 9NFUTURE"},
            // Luna by content id only.
            {"luna-1", PlatformType::Luna, RequestSource::None, "207"},
            {"LUNA-2", PlatformType::Luna, RequestSource::XboxLauncher, "208"},
            // The content id test looks at every platform's grants.
            {"cid.game", PlatformType::Luna, RequestSource::None, "202"},
            {"LUNA-1", PlatformType::Microsoft, RequestSource::XboxLauncher, "No active entitlement found for LUNA-1"},
            {"", PlatformType::Steam, RequestSource::SteamLauncher,
             "Empty externalAppId when trying to find an entitlement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + toString(c.platform) + " " + toString(c.source));
        auto result = findBestPlayableEntitlementByExternalId(store, ExternalAppId(c.id), c.platform, c.source);
        // Folds both outcomes into one string, so a row can name either an id or an error text and
        // a single comparison covers them.
        const std::string found = result.isOk() ? idOf(result.peekUnchecked()) : result.peekErrorUnchecked();
        EXPECT_EQ(found, c.found);
    }

    // The process clock decides when the later release becomes playable; so does an early grant.
    const auto future = [&] {
        auto result = findBestPlayableEntitlementByExternalId(store, ExternalAppId("9NFUTURE"), PlatformType::Microsoft,
                                                              RequestSource::Client);
        return result.isOk() ? idOf(result.peekUnchecked()) : result.peekErrorUnchecked();
    };
    // This is exactly the release time, not a moment after it, so a game counts as released from
    // that very second.
    clock.time = SystemTimePoint(std::chrono::seconds(kNow + 1000));
    EXPECT_EQ(future(), "206");
    // Turned back to before the release, so that the next hit cannot come from the clock.
    clock.time = SystemTimePoint(std::chrono::seconds(kNow));
    store->addEntitlement(grant(206, "Offer.Future", ExternalType::XgpVaultGame, [](Entitlement& e) {
        e.catalogDef.xboxAppId = "9NFUTURE";
        e.catalogDef.releaseDate = {true, static_cast<uint64_t>(kNow + 1000)};
        // The same game was refused at this time with permission 0 above. With 2 it is playable
        // ahead of its release.
        e.ostrelEntitlement.permission = 2;
    }));
    EXPECT_EQ(future(), "206");
}

TEST_F(OwnershipQueries, ExternallyManagedAndAppIdsOfKeys) {
    // The active Steam grants are expected and nothing else: the deleted 210 is left out, and so
    // are the Epic, Xbox and Luna grants of the library.
    EXPECT_EQ(sortedIds(findAllExternallyManaged(store)), (std::vector<std::string>{"202", "203"}));

    // A key joins an offer with an external type, so the two keys lead to different grants of the
    // same offer: this one to a Steam grant, the next to the client's own.
    const content::OfferKey steamKey{OfferId("Offer.Game"), static_cast<int32_t>(ExternalType::Steam)};
    const content::OfferKey quarnKey{OfferId("Offer.Game"), 0};
    struct Case {
        content::OfferKey key;
        PlatformType platform;
        const char* id;  // empty: the error with the empty text
    };
    // The key picks the grant and the platform picks which of its app ids to return, whatever type
    // the grant has: the Steam key asked for Epic gives "EpicApp.Game". The failing rows cover a
    // grant without that id, platforms that have no id to give here (Quarn and Luna), and keys
    // that match no grant, by type or by an empty offer.
    const std::vector<Case> cases = {
            {steamKey, PlatformType::Steam, "SteamApp.Game"},
            {steamKey, PlatformType::Epic, "EpicApp.Game"},
            {steamKey, PlatformType::Microsoft, ""},  // no Xbox id
            {quarnKey, PlatformType::Microsoft, "9NXBOX"},
            {quarnKey, PlatformType::Quarn, ""},
            {quarnKey, PlatformType::Luna, ""},
            {{OfferId("Offer.Game"), static_cast<int32_t>(ExternalType::Epic)}, PlatformType::Steam, ""},
            {{OfferId(""), 0}, PlatformType::Steam, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.offerId.get() + " " + std::to_string(c.key.externalType) + " " + toString(c.platform));
        auto result = getExternalAppId(store, c.key, c.platform);
        if (*c.id != '\0') {
            ASSERT_TRUE(result.isOk());
            EXPECT_EQ(result.peekUnchecked(), c.id);
        } else {
            // The error carries no text, so callers can tell that the lookup failed but not for
            // which of these reasons.
            ASSERT_TRUE(result.isError());
            EXPECT_EQ(result.peekErrorUnchecked(), "");
        }
    }
}

TEST(OwnershipPlatforms, TwoAndThreeOfEveryExternalType) {
    // Uses plain numbers, so renumbering ExternalType would fail here. The two groups do not
    // overlap, and -1 shows that a value below zero belongs to neither.
    for (int32_t type = -1; type <= 14; ++type) {
        SCOPED_TRACE(type);
        const auto e = grant(1, "Offer", static_cast<ExternalType>(type));
        EXPECT_EQ(isOwnershipPlatform2(*e), type >= 2 && type <= 4);
        EXPECT_EQ(isOwnershipPlatform3(*e), type == 5 || type == 10 || type == 11);
    }
}

TEST(OwnershipQueriesNullStore, EmptyAnswersAndWarnings) {
    RecordingServices services;
    const content::EntitlementStoreConstRef none;
    const OfferId offer("Offer.Game");
    EXPECT_EQ(findByPlatform(none, offer, PlatformType::Quarn), nullptr);
    EXPECT_EQ(findSteamEntitlement(none, offer), nullptr);
    EXPECT_EQ(findEntitlementForPlatform(none, offer, PlatformType::Quarn), nullptr);
    EXPECT_FALSE(allBaseGameEntitlementsArePlatform(none, PlatformType::Quarn));
    auto best = findBestPlayableEntitlementByExternalId(none, ExternalAppId("570"), PlatformType::Steam,
                                                        RequestSource::SteamLauncher);
    ASSERT_TRUE(best.isError());
    EXPECT_EQ(best.peekErrorUnchecked(), "No active entitlement found for 570");
    EXPECT_TRUE(findAllExternallyManaged(none).empty());
    auto appId = getExternalAppId(none, {offer, 2}, PlatformType::Steam);
    ASSERT_TRUE(appId.isError());
    EXPECT_EQ(appId.peekErrorUnchecked(), "");

    const std::string byOffer = "Entitlement store invalid when finding all (by offer ID)";
    const std::string byPredicate = "Entitlement store invalid when finding all (by predicate)";
    // One warning for each of the seven queries above, in the order of the calls. The first three
    // search by offer; after the base game check, the launcher id and externally managed queries
    // search by predicate; the lookup by key comes last and names its key.
    EXPECT_EQ(linesAt(services, LogSeverity::WARN),
              (std::vector<std::string>{byOffer, byOffer, byOffer,
                                        "Entitlement store invalid when searching allBaseGameEntitlementsArePlatform",
                                        byPredicate, byPredicate,
                                        "Entitlement store invalid when searching for offerId=[Offer.Game] "
                                        "externalType=[2]"}));
    // findEntitlementForPlatform misses as well but adds no line here. The two lines come from
    // findByPlatform and findSteamEntitlement.
    EXPECT_EQ(linesAt(services, LogSeverity::INFO),
              (std::vector<std::string>{"Could not find QUARN entitlement for offerId=[Offer.Game]",
                                        "Could not find STEAM entitlement for offerId=[Offer.Game]"}));
}

// Sets up three folders on disk, one with a Steam marker file, one with an Xbox marker and one
// with neither, and describes installs that point to them. The folders are members, so they last
// as long as the test that uses their paths.
class ExternallyManaged : public ::testing::Test {
protected:
    // The defaults describe a finished install. The modify type makes a difference while a job is
    // under way, when it tells an update of existing content from a first install.
    ContentInstallInfo installedAt(const std::string& path,
                                   ContentInstallStatus status = ContentInstallStatus::Installed,
                                   ModifyType type = ModifyType::Install) {
        ContentInstallInfo info;
        info.baseInstallPath = path;
        info.detailedState.installStatus = status;
        info.detailedState.modifyType = type;
        return info;
    }

    void SetUp() override {
        // The file is empty, so its presence under this name is enough to mark the folder as
        // Steam's. The Xbox marker below carries a StoreName line instead.
        Quarn::Test::WriteFile(steamDir / "installScript.vdf", "");
        Quarn::Test::WriteFile(xboxDir / "QuarnStore.ini", "StoreName=Xbox\n");
    }

    Quarn::Test::TempDir steamDir;
    Quarn::Test::TempDir xboxDir;
    Quarn::Test::TempDir plainDir;
};

TEST_F(ExternallyManaged, GrantTypeThenAddOnThenInstallOwner) {
    const auto quarnGame = grant(1, "Offer.Game", ExternalType::None);
    const auto steamGame = grant(2, "Offer.Game", ExternalType::SteamSubscription);
    const auto addOn = grant(3, "Offer.Dlc", ExternalType::None, [](Entitlement& e) {
        e.catalogDef.isBaseGame = false;
        e.catalogDef.isPDLC = true;
    });
    const auto steamAddOn = grant(4, "Offer.Dlc", ExternalType::Steam, [](Entitlement& e) {
        e.catalogDef.isBaseGame = false;
        e.catalogDef.isPDLC = true;
    });
    using S = ContentInstallStatus;
    using M = ModifyType;
    struct Case {
        const char* name;
        EntitlementRef entitlement;
        ContentInstallInfo info;
        bool managed;
    };
    // The type of the grant counts first: a Steam grant is managed even without an install. An
    // add-on without such a grant is not, even beside a Steam marker. For the client's own game
    // the owner of the folder decides, provided content is already there: a queued update, a
    // paused repair or a language change being canceled implies an earlier install, while a queued
    // or active first install does not.
    const std::vector<Case> cases = {
            {"add-on beside a Steam marker", addOn, installedAt(steamDir.path()), false},
            {"Steam add-on", steamAddOn, installedAt(plainDir.path()), true},
            {"Steam grant without an install", steamGame, ContentInstallInfo{}, true},
            {"installed in a Steam folder", quarnGame, installedAt(steamDir.path()), true},
            {"installed in an Xbox folder", quarnGame, installedAt(xboxDir.path()), true},
            {"installed in the client's folder", quarnGame, installedAt(plainDir.path()), false},
            {"not installed", quarnGame, installedAt(steamDir.path(), S::NotInstalled), false},
            {"queued for install", quarnGame, installedAt(steamDir.path(), S::Queued, M::Install), false},
            {"queued for update", quarnGame, installedAt(steamDir.path(), S::Queued, M::Update), true},
            {"repair paused", quarnGame, installedAt(steamDir.path(), S::Paused, M::Repair), true},
            {"language change canceling", quarnGame, installedAt(xboxDir.path(), S::Canceling, M::ChangeLanguage),
             true},
            {"install active", quarnGame, installedAt(steamDir.path(), S::Active, M::Install), false},
            {"uninstalling", quarnGame, installedAt(steamDir.path(), S::Uninstalling), false},
            {"installed without a path", quarnGame, installedAt(""), false},
            {"installed folder gone", quarnGame, installedAt(plainDir / "gone"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last rows have an empty path and a folder that does not exist. Both must answer
        // false, with no error to handle.
        EXPECT_EQ(isExternallyManaged(*c.entitlement, c.info), c.managed);
    }
}

// Readers walk the store while a writer adds and removes grants of the same offer.
TEST_F(OwnershipQueries, QueriesWhileTheStoreChanges) {
    constexpr int kRounds = 300;
    std::atomic<bool> writing{true};
    // Readers count their failures here instead of asserting in each thread, and the total is
    // checked once after they have finished.
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            int rounds = 0;
            // Each reader does at least 20 rounds, even if the writer is done before the thread
            // gets going. Without that bound a late reader could finish without asking anything.
            while (writing.load() || rounds < 20) {
                ++rounds;
                const auto steam = findSteamEntitlement(store, OfferId("Offer.Game"));
                // The writer does not remove 202 or 203, so there is a Steam grant at each moment.
                // Which one is returned may change as new grants arrive, so the type is checked
                // and not the id.
                if (!steam || !isOwnershipPlatform2(*steam)) ++wrongAnswers;
                const auto quarn = findEntitlementForPlatform(store, OfferId("Offer.Game"), PlatformType::Quarn);
                if (!quarn || isOwnershipPlatform2(*quarn)) ++wrongAnswers;
                auto best = findBestPlayableEntitlementByExternalId(store, ExternalAppId("steamapp.game"),
                                                                    PlatformType::Steam, RequestSource::SteamLauncher);
                if (best.isError()) ++wrongAnswers;
                // The library holds base games of several platforms throughout, so the answer must
                // stay false whatever the writer has added.
                if (allBaseGameEntitlementsArePlatform(store, PlatformType::Steam)) ++wrongAnswers;
                // 202 and 203 are the lower bound; Steam grants from the writer may raise the
                // number for a while.
                if (findAllExternallyManaged(store).size() < 2) ++wrongAnswers;
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        // Ids from 1000 up stay clear of the library's 201 to 210, so the removal below cannot
        // take a grant the readers rely on.
        const uint64_t id = 1000 + static_cast<uint64_t>(i);
        store->addEntitlement(grant(id, "Offer.Game", i % 2 ? ExternalType::Steam : ExternalType::None,
                                    [](Entitlement& e) { e.catalogDef.steamAppId = "SteamApp.Game"; }));
        // Removes the grant added three rounds earlier: round 3 adds 1003 and takes out 1000. The
        // store therefore keeps changing but does not grow, and 1297, 1298 and 1299 are left at
        // the end.
        if (i >= 3) {
            store->removeEntitlementsIf([&](const Entitlement& e) { return e.ostrelEntitlement.entId == id - 3; });
        }
    }
    // Has to come before the joins, because the readers go on until they see it and join would
    // otherwise wait forever.
    writing = false;
    // The threads refer to locals of this test and to its store, so they must have ended before
    // the count is read and the test returns.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrongAnswers.load(), 0);
}

}  // namespace
}  // namespace vel::domain::model::ownership
