#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/domain/serialize/content/RecordJson.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace model = vel::domain::model;
namespace content = vel::domain::model::content;
namespace catalog = vel::domain::model::catalog;
namespace ser = vel::domain::serialize::content;
using model::OfferId;
using model::SoftwareId;
using nlohmann::json;
using vel::foundation::testing::RecordingServices;

// Every field away from its default, texts outside ASCII among them.
catalog::CatalogEntry makeEntry(const std::string& offer, int n) {
    catalog::CatalogEntry entry;
    auto& ids = entry.catalogIds;
    ids.offerId = OfferId(offer);
    ids.softwareId = SoftwareId("sw-" + offer);
    ids.contentId = "content" + std::to_string(n);
    ids.masterTitleId = "mt";
    ids.masterTitleIds = {"mt", "mt2"};
    ids.multiplayerId = "mp";
    ids.slug = model::Slug("jeu-é");
    ids.baseGameSlug = model::Slug("base");
    ids.achievementSetId = "ach";
    auto& def = entry.catalogDef;
    def.supportedLocales = {"en_US", "fr_FR"};
    def.packageType = content::PackageType::DownloadInPlace;
    def.itemSubType = static_cast<content::ItemSubType>(9);
    def.projectNumber = "p1";
    def.minAge = 4294967295u;
    def.ageGateRequired = true;
    def.gameTitle = "Jeu \"quoted\" ✓";
    def.executePathOverride = model::RegistryFilePath("com.quarn.game", "Game.app");
    def.noOverrideInstallCheck = model::RegistryFilePath("com.quarn.game", "Contents/Info.plist");
    def.monitorPlay = false;
    def.releaseDate = {true, 1700000000};
    def.subscriptionUseEndDate = {false, 0};
    def.isTimedTrial = true;
    def.isFreeTrial = true;
    def.stagedMetadata.version = {1, -1, 3, 2147483647};
    def.stagedMetadata.releaseDate = 18446744073709551615ull;
    def.stagedMetadata.valid = true;
    def.noOverrideLiveMetadata.enableDifferentialUpdate = false;
    def.steamAppId = "480";
    def.isBaseGame = n == 1;
    def.isPDLC = n != 1;
    def.editionRank = -2147483647 - 1;
    def.saveFileCriteria = "<include>*.sav</include>";
    def.suppressedOfferIds = {"old"};
    def.noOverrideDependentSoftwares = {SoftwareId("dep1"), SoftwareId("dep2")};
    return entry;
}

content::OstrelEntitlement makeOstrel(uint64_t entId, const std::string& offer) {
    content::OstrelEntitlement ostrel;
    ostrel.subscriptionStatusReason = 1;
    ostrel.permission = 2;
    ostrel.entId = entId;
    ostrel.entTag = "ambrel_download";
    ostrel.terminationDate = 5;
    ostrel.grantDate = 1600000000;
    ostrel.lastModifiedDate = 1600000001;
    ostrel.serialKey = "KEY-Ω";
    ostrel.trialTimeRemainingSeconds = 3600;
    ostrel.isPreOrder = true;
    ostrel.isEntitledFromSubscription = true;
    ostrel.externalType = 20;
    ostrel.entitlementType = "DEFAULT";
    ostrel.groupName = "grp";
    ostrel.useCount = -3;
    ostrel.version = 7;
    ostrel.offerId = OfferId(offer);
    ostrel.status = 9;
    ostrel.statusReasonCode = "SUBSCRIPTION_EXPIRED";
    return ostrel;
}

content::EntitlementRef makeEntitlement(uint64_t entId, const std::string& offer) {
    auto entitlement = std::make_shared<content::Entitlement>();
    const auto entry = makeEntry(offer, static_cast<int>(entId));
    entitlement->catalogIds = entry.catalogIds;
    entitlement->catalogDef = entry.catalogDef;
    entitlement->ostrelEntitlement = makeOstrel(entId, offer);
    entitlement->parentEntitlements = {OfferId("parent")};
    entitlement->childEntitlements = {OfferId("c1"), OfferId("c2")};
    return entitlement;
}

content::ContentInstallInfoRef makeInfo(const std::string& software) {
    auto info = std::make_shared<content::ContentInstallInfo>();
    info->offerId = OfferId("offer-" + software);
    info->softwareId = SoftwareId(software);
    info->baseSlug = model::Slug("slug");
    info->dependentSoftwares = {SoftwareId("dep")};
    info->baseInstallPath = "/opt/Jeu é";
    info->executablePath = "/opt/Jeu é/run";
    info->dlcSubPath = "dlc";
    info->installedVersion = "1.2.3.4";
    info->installedLocale = "fr_FR";
    info->localInstallProperties.localManifestVersion = {-1, 0, 0, 0};
    info->localInstallProperties.launchers = {
            {model::RegistryFilePath("com.quarn.game", "Game.app"), "-x", true, false, true, "content"}};
    info->localInstallProperties.supportedLocales = "en_US,fr_FR";
    info->localInstallProperties.useGameVersionFromManifest = true;
    info->localUninstallProperties = {"/usr/bin/uninstall", "--quiet"};
    info->detailedState = {static_cast<content::ContentInstallStatus>(9), content::ContentInstallStatus::Queued,
                           content::ModifyType::Repair};
    info->installCheck = model::RegistryFilePath("com.quarn.game", "Contents/Info.plist");
    return info;
}

// Python's compact, sorted, non-ASCII-kept form of the same text.
std::string pythonCanonical(const std::string& text) {
    const auto result = Quarn::Test::RunPython(
            "import json, sys\n"
            "t = sys.stdin.buffer.read().decode('utf-8')\n"
            "sys.stdout.buffer.write(json.dumps(json.loads(t), sort_keys=True, separators=(',', ':'),"
            " ensure_ascii=False).encode('utf-8'))\n",
            {}, text);
    EXPECT_TRUE(result.ok()) << result.err;
    return result.out;
}

json parsed(const std::string& text) { return json::parse(text); }

TEST(ContentDocuments, EmptyDocumentsExactly) {
    EXPECT_EQ(ser::serializeCatalogEntries({}), R"({"data":null,"schema":{"version":10}})");
    const content::EntitlementStore entitlements;
    EXPECT_EQ(ser::serializeContentStore(entitlements),
              R"({"contentInfos":[],"metadata":{"lastLegacyQueryRefresh":0},"schema":{"version":53}})");
    const content::InstallStore installs;
    EXPECT_EQ(ser::serializeInstallStore(installs), R"({"installInfos":[],"schema":{"version":24}})");
    EXPECT_EQ(ser::serializeOstrelStore({}, 0), R"({"entitlements":[],"lastRefresh":0,"schema":{"version":2}})");

    catalog::CatalogEntries entries;
    ASSERT_TRUE(ser::deserializeCatalogEntries(parsed(ser::serializeCatalogEntries({})), entries));
    EXPECT_TRUE(entries.empty());
}

TEST(ContentDocuments, CatalogDefinitionKeys) {
    json out;
    ser::to_json(out, content::CatalogDefinition{});
    std::set<std::string> keys;
    for (const auto& [key, value] : out.items()) {
        keys.insert(key);
    }
    const std::set<std::string> wire = {"supportedLocales",
                                        "packageType",
                                        "itemSubType",
                                        "projectNumber",
                                        "minAge",
                                        "ageGateRequired",
                                        "zelBrowserDefaultUrl",
                                        "gameLauncherUrl",
                                        "gameLauncherUrlClientId",
                                        "installerPath",
                                        "gameTitle",
                                        "defaultInstallFolder",
                                        "dipManifestRelativePath",
                                        "executePathOverride",
                                        "noOverrideInstallCheck",
                                        "executeParameters",
                                        "monitorPlay",
                                        "releaseDate",
                                        "downloadStartDate",
                                        "subscriptionUnlockDate",
                                        "useEndDate",
                                        "subscriptionUseEndDate",
                                        "noOverrideLiveMetadata",
                                        "stagedMetadata",
                                        "steamAppId",
                                        "epicAppId",
                                        "xboxAppId",
                                        "epicSlug",
                                        "isBaseGame",
                                        "isPDLC",
                                        "isPULC",
                                        "isCloudSaveSupported",
                                        "greyMarketControls",
                                        "editionRank",
                                        "saveFileCriteria",
                                        "stagingKeyPath",
                                        "suppressedOfferIds",
                                        "unmaskedDisplayName",
                                        "noOverrideDependentSoftwares"};
    ASSERT_EQ(wire.size(), 39u);
    std::set<std::string> expected = wire;
    expected.insert({"isTimedTrial", "isFreeTrial"});
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(out["releaseDate"].dump(), R"({"date":0,"valid":false})");
    EXPECT_EQ(out["stagedMetadata"].size(), 7u);
}

TEST(ContentDocuments, TwoEntryDocumentsRoundTripInPythonsForm) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    RecordingServices services;

    catalog::CatalogEntries entries = {{OfferId("Origin.OFR.1"), makeEntry("Origin.OFR.1", 1)},
                                       {OfferId("Origin.OFR.\"2\""), makeEntry("Origin.OFR.\"2\"", 2)}};
    const std::string catalogText = ser::serializeCatalogEntries(entries);
    EXPECT_EQ(catalogText, pythonCanonical(catalogText));
    catalog::CatalogEntries catalogBack;
    ASSERT_TRUE(ser::deserializeCatalogEntries(parsed(catalogText), catalogBack));
    EXPECT_EQ(catalogBack, entries);

    content::EntitlementStore entitlements;
    entitlements.addEntitlement(makeEntitlement(18446744073709551615ull, "offerA"));
    entitlements.addEntitlement(makeEntitlement(2, "offerB"));
    entitlements.setLastLegacyQueryRefresh(1700000000123ull);
    const std::string contentText = ser::serializeContentStore(entitlements);
    EXPECT_EQ(contentText, pythonCanonical(contentText));
    // Byte order of the decimal ids: "18446744073709551615" before "2".
    const json contentDoc = parsed(contentText);
    ASSERT_EQ(contentDoc["contentInfos"].size(), 2u);
    EXPECT_EQ(contentDoc["contentInfos"][0]["entitlementID"], "18446744073709551615");
    EXPECT_EQ(contentDoc["contentInfos"][1]["entitlementID"], "2");
    EXPECT_EQ(contentDoc["contentInfos"][0]["ostrelEntitlement"].size(), 19u);
    content::EntitlementStore contentBack;
    ASSERT_TRUE(ser::deserializeContentStoreV1(contentDoc, contentBack));
    EXPECT_EQ(contentBack.getLastLegacyQueryRefresh(), 1700000000123ull);
    EXPECT_EQ(ser::serializeContentStore(contentBack), contentText);
    EXPECT_EQ(*contentBack.findById(model::EntitlementId("2")), *entitlements.findById(model::EntitlementId("2")));

    content::InstallStore installs;
    installs.updateInfo(SoftwareId("swB"), makeInfo("swB"));
    installs.updateInfo(SoftwareId("swA"), makeInfo("swA"));
    const std::string installText = ser::serializeInstallStore(installs);
    EXPECT_EQ(installText, pythonCanonical(installText));
    const json installDoc = parsed(installText);
    EXPECT_EQ(installDoc["installInfos"][0]["softwareId"], "swA");
    content::InstallStore installBack;
    ASSERT_TRUE(ser::deserializeInstallStore(installDoc, installBack));
    EXPECT_EQ(*installBack.getInfo(SoftwareId("swA")), *makeInfo("swA"));
    EXPECT_EQ(ser::serializeInstallStore(installBack), installText);

    const std::vector<content::OstrelEntitlement> ostrels = {makeOstrel(9, "o9"), makeOstrel(1, "o1")};
    const std::string nsText = ser::serializeOstrelStore(ostrels, 1234);
    EXPECT_EQ(nsText, pythonCanonical(nsText));
    std::vector<content::OstrelEntitlement> ostrelsBack;
    uint64_t lastRefresh = 0;
    ASSERT_TRUE(ser::deserializeOstrelStore(parsed(nsText), ostrelsBack, lastRefresh));
    EXPECT_EQ(ostrelsBack, ostrels);
    EXPECT_EQ(lastRefresh, 1234u);
}

TEST(ContentDocuments, OtherSchemasAndBadValuesLeaveTargetsUntouched) {
    RecordingServices services;
    catalog::CatalogEntries entries = {{OfferId("kept"), makeEntry("kept", 1)}};
    const catalog::CatalogEntries entriesBefore = entries;
    json catalogDoc = parsed(ser::serializeCatalogEntries({{OfferId("new"), makeEntry("new", 2)}}));
    catalogDoc["schema"]["version"] = 9;
    EXPECT_FALSE(ser::deserializeCatalogEntries(catalogDoc, entries));
    EXPECT_EQ(entries, entriesBefore);

    content::InstallStore installs;
    installs.updateInfo(SoftwareId("kept"), makeInfo("kept"));
    content::InstallStore other;
    other.updateInfo(SoftwareId("new"), makeInfo("new"));
    json installDoc = parsed(ser::serializeInstallStore(other));
    installDoc["schema"]["version"] = 23;
    services.logger.clear();
    EXPECT_FALSE(ser::deserializeInstallStore(installDoc, installs));
    EXPECT_EQ(installs.size(), 1u);
    bool logged = false;
    for (const auto& line : services.logger.lines()) {
        logged |= line.severity == vel::LogSeverity::ERROR &&
                  line.message == "Version mismatch, expected 24 but found 23";
    }
    EXPECT_TRUE(logged);

    content::EntitlementStore entitlements;
    entitlements.addEntitlement(makeEntitlement(1, "kept"));
    entitlements.setLastLegacyQueryRefresh(5);
    const std::string before = ser::serializeContentStore(entitlements);
    content::EntitlementStore source;
    source.addEntitlement(makeEntitlement(7, "new"));
    source.addEntitlement(makeEntitlement(8, "new2"));
    json contentDoc = parsed(ser::serializeContentStore(source));
    // The second info is bad: nothing of the first may land either.
    contentDoc["contentInfos"][1]["ostrelEntitlement"]["entId"] = "8";
    EXPECT_FALSE(ser::deserializeContentStoreV1(contentDoc, entitlements));
    EXPECT_EQ(ser::serializeContentStore(entitlements), before);
    json wrongSchema = parsed(ser::serializeContentStore(source));
    wrongSchema["schema"]["version"] = 52;
    EXPECT_FALSE(ser::deserializeContentStoreV1(wrongSchema, entitlements));
    EXPECT_EQ(ser::serializeContentStore(entitlements), before);

    // Each a missing key, a wrong kind or a value out of range somewhere in an install record.
    const std::vector<std::string> pointers = {
            "/installInfos/0/detailedState/modifyType", "/installInfos/0/localInstallProperties/launchers/0/cmdArgs",
            "/installInfos/0/localInstallProperties/supportedLocales", "/installInfos/0/installCheck/mSubfolder"};
    for (const auto& pointer : pointers) {
        for (const json& bad : {json(), json(true), json(1.5), json::array(), json(4294967296ll)}) {
            json doc = parsed(ser::serializeInstallStore(other));
            if (bad.is_null()) {
                const json::json_pointer at(pointer);
                doc[at.parent_pointer()].erase(at.back());
            } else {
                doc[json::json_pointer(pointer)] = bad;
            }
            EXPECT_FALSE(ser::deserializeInstallStore(doc, installs)) << pointer << " = " << bad.dump();
        }
    }
    EXPECT_EQ(installs.size(), 1u);
    EXPECT_NE(installs.getInfo(SoftwareId("kept")), nullptr);

    std::vector<content::OstrelEntitlement> ostrels = {makeOstrel(1, "kept")};
    uint64_t lastRefresh = 3;
    json nsDoc = parsed(ser::serializeOstrelStore({makeOstrel(2, "new")}, 9));
    nsDoc["entitlements"][0]["trialTimeRemainingSeconds"] = "3600";
    EXPECT_FALSE(ser::deserializeOstrelStore(nsDoc, ostrels, lastRefresh));
    nsDoc = parsed(ser::serializeOstrelStore({makeOstrel(2, "new")}, 9));
    nsDoc["schema"]["version"] = 1;
    EXPECT_FALSE(ser::deserializeOstrelStore(nsDoc, ostrels, lastRefresh));
    EXPECT_EQ(ostrels, std::vector<content::OstrelEntitlement>{makeOstrel(1, "kept")});
    EXPECT_EQ(lastRefresh, 3u);
}

TEST(ContentDocuments, InvalidUtf8FromTheBackendComesBackAsReplacement) {
    const std::string bad = "Jeu \xff\xfe fin";
    const std::string replaced = "Jeu \xEF\xBF\xBD\xEF\xBF\xBD fin";

    auto ostrel = makeOstrel(1, "offer\xc3");
    ostrel.serialKey = bad;
    const std::string nsText = ser::serializeOstrelStore({ostrel}, 1);
    ASSERT_FALSE(nsText.empty());
    std::vector<content::OstrelEntitlement> back;
    uint64_t lastRefresh = 0;
    ASSERT_TRUE(ser::deserializeOstrelStore(parsed(nsText), back, lastRefresh));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].serialKey, replaced);
    EXPECT_EQ(back[0].offerId.get(), "offer\xEF\xBF\xBD");

    // An offer id that names a catalog member is a key of the document, not only a value.
    auto entry = makeEntry("Origin\xff", 1);
    entry.catalogDef.gameTitle = bad;
    const std::string catalogText = ser::serializeCatalogEntries({{OfferId("Origin\xff"), entry}});
    catalog::CatalogEntries entries;
    ASSERT_TRUE(ser::deserializeCatalogEntries(parsed(catalogText), entries));
    ASSERT_EQ(entries.count(OfferId("Origin\xEF\xBF\xBD")), 1u);
    EXPECT_EQ(entries.at(OfferId("Origin\xEF\xBF\xBD")).catalogDef.gameTitle, replaced);

    content::InstallStore installs;
    auto info = makeInfo("sw");
    info->baseInstallPath = bad;
    installs.updateInfo(SoftwareId("sw"), info);
    content::InstallStore installBack;
    ASSERT_TRUE(ser::deserializeInstallStore(parsed(ser::serializeInstallStore(installs)), installBack));
    EXPECT_EQ(installBack.getInfo(SoftwareId("sw"))->baseInstallPath, replaced);

    content::EntitlementStore entitlements;
    auto entitlement = makeEntitlement(4, "o");
    entitlement->ostrelEntitlement.entTag = bad;
    entitlements.addEntitlement(entitlement);
    content::EntitlementStore entitlementsBack;
    ASSERT_TRUE(ser::deserializeContentStoreV1(parsed(ser::serializeContentStore(entitlements)), entitlementsBack));
    EXPECT_EQ(entitlementsBack.findById(model::EntitlementId("4"))->ostrelEntitlement.entTag, replaced);
}

}  // namespace
