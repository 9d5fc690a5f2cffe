#include "ContentFixtures.h"

#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/catalog/CatalogPredicates.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/LocaleMatching.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace contenttest;
using namespace vel::domain::model;
using namespace vel::domain::model::content;
using vel::domain::model::ownership::PlatformType;
using vel::foundation::file::VersionInfo;

EntitlementRef catalogGame() {
    return makeEntitlement(1, "Offer.Game", [](Entitlement& e) {
        e.catalogIds.softwareId = SoftwareId("SW.Game");
        e.catalogDef.noOverrideInstallCheck = RegistryFilePath("[bundle.id.game]Contents/Info.plist");
        e.catalogDef.executePathOverride = RegistryFilePath("[bundle.id.game]Contents/MacOS/Game");
        e.catalogDef.noOverrideLiveMetadata.version = VersionInfo(1, 2, 3, 4);
        e.catalogDef.noOverrideLiveMetadata.valid = true;
        e.catalogDef.noOverrideLiveMetadata.releaseDate = 77;
    });
}

// The same rows in every build: a configurable build takes the test settings, a release build
// the catalog's values.
TEST(ContentChecks, TestOverridesTakeEffectOnlyInConfigurableBuilds) {
    ProcessServices process;
    const auto game = catalogGame();
    const catalog::CatalogEntry entry{game->catalogIds, game->catalogDef};
    const RegistryFilePath catalogInstall = game->catalogDef.noOverrideInstallCheck;
    const RegistryFilePath catalogExecute = game->catalogDef.executePathOverride;

    // Only one half of an override, or empty values, count as none.
    process.set("qa.Offer.Game.OverrideInstallRegistryKey", "bundle.id.qa");
    process.set("qa.Offer.Game.OverrideExecuteFilename", "Contents/MacOS/Qa");
    process.set("qa.SW.Game.ServerVersionOverride", "");
    EXPECT_EQ(getInstallCheck(*game), catalogInstall);
    EXPECT_EQ(getExecuteCheck(entry), catalogExecute);
    EXPECT_EQ(getServerVersion(*game), VersionInfo(1, 2, 3, 4));

    process.set("qa.Offer.Game.OverrideInstallFilename", "Contents/Qa.plist");
    process.set("qa.Offer.Game.OverrideExecuteRegistryKey", "bundle.id.qa");
    process.set("qa.SW.Game.ServerVersionOverride", "9.8.7.6");
    process.set("qa.Offer.Game.ServerVersionOverride", "5.4.3.2");
    const bool on = vel::isConfigurableBuild;
    const RegistryFilePath qaInstall("[bundle.id.qa]Contents/Qa.plist");
    const RegistryFilePath qaExecute("[bundle.id.qa]Contents/MacOS/Qa");
    EXPECT_EQ(getInstallCheck(*game), on ? qaInstall : catalogInstall);
    EXPECT_EQ(getInstallCheck(entry), on ? qaInstall : catalogInstall);
    EXPECT_EQ(getExecuteCheck(*game), on ? qaExecute : catalogExecute);
    EXPECT_EQ(getExecuteCheck(entry), on ? qaExecute : catalogExecute);
    // The server version is keyed by software id, the live build by offer id.
    EXPECT_EQ(getServerVersion(*game), on ? VersionInfo(9, 8, 7, 6) : VersionInfo(1, 2, 3, 4));
    const auto live = catalog::getLiveBuild(entry);
    EXPECT_EQ(live.version, on ? VersionInfo(5, 4, 3, 2) : VersionInfo(1, 2, 3, 4));
    EXPECT_EQ(live.releaseDate, 77u);
    EXPECT_TRUE(live.valid);

    // A text that is no version leaves the catalog's.
    process.set("qa.SW.Game.ServerVersionOverride", "soon");
    EXPECT_EQ(getServerVersion(*game), VersionInfo(1, 2, 3, 4));
}

TEST(ContentChecks, UnreleasedByItsDates) {
    ProcessServices process;
    const auto at = [](int64_t seconds) { return OptionalDate{true, static_cast<uint64_t>(seconds)}; };
    const struct {
        const char* label;
        ItemSubType subType;
        OptionalDate release;
        OptionalDate unlock;
        bool unreleased;
    } rows[] = {
            {"no dates", ItemSubType::NormalGame, {}, {}, false},
            {"sub-type 1 without dates", ItemSubType::Alpha, {}, {}, true},
            {"sub-type 1 released long ago", ItemSubType::Alpha, at(1), {}, true},
            {"release ahead", ItemSubType::NormalGame, at(kNow + 1), {}, true},
            {"release now", ItemSubType::NormalGame, at(kNow), {}, false},
            {"unlock ahead only", ItemSubType::Beta, {}, at(kNow + 5), true},
            {"both ahead", ItemSubType::NormalGame, at(kNow + 9), at(kNow + 5), true},
            {"one of two passed", ItemSubType::NormalGame, at(kNow + 9), at(kNow - 5), false},
    };
    for (const auto& row : rows) {
        CatalogDefinition def;
        def.itemSubType = row.subType;
        def.releaseDate = row.release;
        def.subscriptionUnlockDate = row.unlock;
        EXPECT_EQ(isUnreleased(def), row.unreleased) << row.label;
    }
}

TEST(ContentChecks, ExternalAppIdAndPlatform) {
    const auto owned = [](int32_t externalType) {
        return makeEntitlement(1, "O", [&](Entitlement& e) {
            e.ostrelEntitlement.externalType = externalType;
            e.catalogDef.steamAppId = "steam";
            e.catalogDef.epicAppId = "epic";
            e.catalogDef.xboxAppId = "xbox";
        });
    };
    const std::vector<std::string> byType = {"", "",     "steam", "steam", "steam", "epic", "",
                                             "", "xbox", "xbox",  "epic",  "epic",  "",     ""};
    for (int32_t type = 0; type < static_cast<int32_t>(byType.size()); ++type) {
        EXPECT_EQ(getExternalAppId(*owned(type), std::nullopt), byType[static_cast<size_t>(type)]) << type;
    }
    const auto game = owned(0);
    EXPECT_EQ(getExternalAppId(*game, PlatformType::Steam), "steam");
    EXPECT_EQ(getExternalAppId(*game, PlatformType::Epic), "epic");
    EXPECT_EQ(getExternalAppId(*game, PlatformType::Microsoft), "xbox");
    EXPECT_EQ(getExternalAppId(*game, PlatformType::Luna), "");
    EXPECT_EQ(getExternalAppId(*game, PlatformType::Quarn), "");

    EXPECT_TRUE(ownership::isPlatform(*owned(3), PlatformType::Steam));
    EXPECT_TRUE(ownership::isPlatform(*owned(0), PlatformType::Quarn));
    EXPECT_FALSE(ownership::isPlatform(*owned(5), PlatformType::Steam));
    EXPECT_TRUE(ownership::isPlatform(*owned(99), PlatformType::Null));
    healGameRegistry(RegistryFilePath("[bundle.id.game]Contents"), "/nowhere");
}

catalog::CatalogEntry entryOf(const std::string& offer, const std::string& slug, const std::string& baseSlug,
                              std::vector<std::string> masterTitleIds, bool baseGame, bool dlc,
                              const std::string& softwareId = "SW") {
    catalog::CatalogEntry entry;
    entry.catalogIds.offerId = OfferId(offer);
    entry.catalogIds.slug = Slug(slug);
    entry.catalogIds.baseGameSlug = Slug(baseSlug);
    entry.catalogIds.masterTitleIds = std::move(masterTitleIds);
    entry.catalogIds.softwareId = SoftwareId(softwareId);
    entry.catalogDef.isBaseGame = baseGame;
    entry.catalogDef.isPDLC = dlc;
    return entry;
}

TEST(CatalogPredicates, MatchAndCombine) {
    using namespace catalog;
    const CatalogEntry game = entryOf("Offer.Game", "game", "game", {"MT1"}, true, false);
    const CatalogEntry gameNoSlug = entryOf("Offer.Other", "", "", {"MT9"}, true, false, "");
    const CatalogEntry dlc = entryOf("Offer.DLC", "dlc", "game", {"MT2"}, false, true);
    CatalogEntry suppressing = dlc;
    suppressing.catalogDef.suppressedOfferIds = {"Offer.Game"};

    EXPECT_TRUE(hasSlug(Slug("game"))(game));
    EXPECT_FALSE(hasSlug(Slug("Game"))(game));
    EXPECT_FALSE(hasSlug(Slug(""))(gameNoSlug)) << "an empty slug matches nothing";
    EXPECT_TRUE(isOfferId(OfferId("Offer.DLC"))(dlc));
    EXPECT_FALSE(isOfferId(OfferId("Offer.DLC"))(game));
    EXPECT_TRUE(suppresses(OfferId("Offer.Game"))(suppressing));
    EXPECT_FALSE(suppresses(OfferId("Offer.Game"))(dlc));
    EXPECT_TRUE(hasSoftwareId()(game));
    EXPECT_FALSE(hasSoftwareId()(gameNoSlug));
    EXPECT_TRUE(hasOfferIds({OfferId("Offer.DLC"), OfferId("X")})(dlc));
    EXPECT_FALSE(hasOfferIds({OfferId("X")})(dlc));
    EXPECT_TRUE(hasMasterTitleIds({MasterTitleId("MT2")})(dlc));
    EXPECT_FALSE(hasMasterTitleIds({MasterTitleId("MT1")})(dlc));
    EXPECT_TRUE(hasBaseGameSlugs({Slug("x"), Slug("game")})(dlc));
    EXPECT_TRUE(hasBaseGameSlug(Slug("game"))(dlc));
    EXPECT_TRUE(isDLC()(dlc));
    EXPECT_FALSE(isDLC()(game));
    EXPECT_TRUE(isBaseGame()(game));

    // The combinators keep C++'s precedence: && before ||.
    const auto byOfferOrSlug = [](const char* offer, const char* slug) {
        return (isOfferId(OfferId(offer)) || hasSlug(Slug(slug))) && hasSoftwareId();
    };
    EXPECT_TRUE(byOfferOrSlug("Offer.Game", "")(game));
    EXPECT_TRUE(byOfferOrSlug("none", "game")(game));
    EXPECT_FALSE(byOfferOrSlug("Offer.Other", "")(gameNoSlug)) << "no software id";
    EXPECT_FALSE(byOfferOrSlug("none", "")(gameNoSlug));
    const auto eitherOr = isOfferId(OfferId("Offer.Other")) || (hasSlug(Slug("x")) && hasSoftwareId());
    EXPECT_TRUE(eitherOr(gameNoSlug));
    const auto both = (isOfferId(OfferId("Offer.Other")) || hasSlug(Slug("x"))) && hasSoftwareId();
    EXPECT_FALSE(both(gameNoSlug));
    const auto slugBaseGame = hasSlug(Slug("game")) && isBaseGame() && hasSoftwareId();
    EXPECT_TRUE(slugBaseGame(game));
    EXPECT_FALSE(slugBaseGame(dlc));

    // relatedTo: by base-game slug when the game's master title id is slug-based, else by master
    // title ids.
    const CatalogEntry sameSlug = entryOf("Offer.A", "a", "game", {"MT7"}, false, true);
    const CatalogEntry sameTitle = entryOf("Offer.B", "b", "other", {"MT1"}, false, true);
    const auto bySlug = relatedTo(game, {MasterTitleId("MT1")});
    EXPECT_TRUE(bySlug(sameSlug));
    EXPECT_FALSE(bySlug(sameTitle));
    const auto byTitle = relatedTo(game, {MasterTitleId("MT5")});
    EXPECT_FALSE(byTitle(sameSlug));
    EXPECT_TRUE(byTitle(sameTitle));
    const auto dlcFamily = relatedTo(game, {}) && isDLC() && hasSoftwareId();
    EXPECT_TRUE(dlcFamily(sameTitle));
    EXPECT_FALSE(dlcFamily(game));
}

TEST(LocaleMatching, SupportedLocaleRules) {
    const std::vector<std::string> western = {"en_US", "fr_FR", "de_DE"};
    const std::vector<std::string> bothChinese = {"en_US", "zh_HK", "zh_TW"};
    const std::vector<std::string> hongKong = {"en_US", "zh_HK", "zh_CN"};
    const std::vector<std::string> mainland = {"zh_CN", "en_US"};
    const struct {
        const char* installed;
        const std::vector<std::string>* supported;
        std::optional<std::string> expected;
    } rows[] = {
            {"fr_FR", &western, "fr_FR"},          {"FR_fr", &western, "FR_fr"},       {"fr_CA", &western, "fr_FR"},
            {"en_GB", &western, "en_US"},          {"pt_BR", &western, std::nullopt},  {"zh_HK", &bothChinese, "zh_HK"},
            {"zh_Hant_MO", &bothChinese, "zh_TW"}, {"zh_MO_HANT", &hongKong, "zh_HK"}, {"zh_HK", &mainland, "zh_CN"},
            {"zh_TW", &hongKong, "zh_HK"},         {"e", &western, std::nullopt},      {"EN", &western, "en_US"},
            {"", &western, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(matchSupportedLocale(row.installed, *row.supported), row.expected) << row.installed;
    }
    EXPECT_EQ(matchSupportedLocale("en_US", {}), std::nullopt);
}

TEST(LocaleMatching, InstalledLocaleFromTheSupportedText) {
    const std::string supported = "en_US,fr_FR,de_DE";
    const struct {
        const char* requested;
        const std::string* text;
        const char* expected;
    } rows[] = {
            {"fr_FR", &supported, "fr_FR"}, {"de_AT", &supported, "de_DE"}, {"pt_BR", &supported, "en_US"},
            {"", &supported, ""},           {"de", &supported, "de"},       {"it", &supported, "en_US"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(chooseInstalledLocale(row.requested, *row.text), row.expected) << row.requested;
    EXPECT_EQ(chooseInstalledLocale("xx_XX", "en"), "en");
    EXPECT_EQ(chooseInstalledLocale("xx_XX", ""), "");
}

// A record installed at the folder, with its version.
ContentInstallInfo installedAt(const std::string& folder, const std::string& version,
                               ContentInstallStatus status = ContentInstallStatus::Installed) {
    ContentInstallInfo record;
    record.baseInstallPath = folder;
    record.installedVersion = version;
    record.detailedState.installStatus = status;
    return record;
}

TEST(ContentChecks, UpdateAvailableByVersionTextAndOwnerWithEachRefusalLoggedOncePerOffer) {
    ProcessServices process;
    vel::foundation::testing::RecordingServices services;
    Quarn::Test::TempDir folder("installed");
    Quarn::Test::TempDir steam("steam");
    Quarn::Test::WriteFile(steam / "installScript.vdf", "");

    const auto withLive = [](const char* offer, VersionInfo live) {
        return makeEntitlement(1, offer, [&](Entitlement& e) {
            e.catalogIds.softwareId = SoftwareId("SW");
            e.catalogDef.noOverrideLiveMetadata.version = live;
        });
    };
    CatalogDefinition::BuildMetaData build;
    build.version = VersionInfo(1, 0, 0, 1);
    const CatalogDefinition::BuildMetaData zero;

    struct Case {
        const char* name;
        EntitlementRef entitlement;
        ContentInstallInfo record;
        CatalogDefinition::BuildMetaData build;
        bool available;
    };
    auto inactive = withLive("Offer.Inactive", VersionInfo(2, 0, 0, 0));
    inactive->ostrelEntitlement.status = 2;
    auto external = withLive("Offer.External", VersionInfo(2, 0, 0, 0));
    external->ostrelEntitlement.externalType = 2;
    const Case cases[] = {
            {"behind the build", withLive("Offer.A", {}), installedAt(folder.path(), "1.0.0.0"), build, true},
            {"as the build", withLive("Offer.B", {}), installedAt(folder.path(), "1.0.0.1"), build, false},
            // Text, not number: a newer install differs too.
            {"ahead of the build", withLive("Offer.C", {}), installedAt(folder.path(), "1.0.0.2"), build, true},
            {"no build, own live differs", withLive("Offer.D", VersionInfo(3, 0, 0, 0)),
             installedAt(folder.path(), "1.0.0.1"), zero, true},
            {"no build, own live equal", withLive("Offer.E", VersionInfo(3, 0, 0, 0)),
             installedAt(folder.path(), "3.0.0.0"), zero, false},
            {"no build and no live", withLive("Offer.F", {}), installedAt(folder.path(), "1.0.0.1"), zero, false},
            {"not installed", withLive("Offer.G", {}),
             installedAt(folder.path(), "1.0.0.0", ContentInstallStatus::NotInstalled), build, false},
            {"inactive", inactive, installedAt(folder.path(), "1.0.0.0"), build, false},
            {"externally managed", external, installedAt(folder.path(), "1.0.0.0"), build, false},
            {"installed by Steam", withLive("Offer.Steam", {}), installedAt(steam.path(), "1.0.0.0"), build, false},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            EXPECT_EQ(isUpdateAvailable(*c.entitlement, c.record, c.build), c.available) << c.name;
        }
    }
    size_t refusals = 0;
    for (const auto& line : services.logger.lines()) refusals += line.message.rfind("Since ", 0) == 0;
    EXPECT_EQ(refusals, 3u);
    const auto once = [&](const std::string& text) {
        size_t count = 0;
        for (const auto& line : services.logger.lines()) count += line.message == text;
        return count;
    };
    EXPECT_EQ(once("Since entitlement for offer=[Offer.Inactive] is inactive 'update' is NOT available."), 1u);
    EXPECT_EQ(once("Since entitlement for offer=[Offer.External] is externally managed 'update' is NOT available."),
              1u);
    EXPECT_EQ(once("Since offer=[Offer.Steam] seems externally managed, 'update' is NOT available."), 1u);
}

}  // namespace
