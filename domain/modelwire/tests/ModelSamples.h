#pragma once

// The fixed records of the wire-form tests, the same as model_wire.py's, and the helpers that
// pack and unpack them.

#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/modelwire/ModelWire.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace vel::domain::model::test {

namespace wire = vel::serialization;

// A record of one field "v", so a record with its own save travels as a field does.
template <class T>
struct One {
    T v{};
    bool operator==(const One&) const = default;
    friend constexpr auto wireFields(std::type_identity<One>) { return wire::fieldList(wire::field("v", &One::v)); }
};

using CatalogMap = std::unordered_map<SoftwareId, content::CatalogDefinition>;

inline std::string le(uint64_t value, int width) {
    std::string bytes(static_cast<size_t>(width), '\0');
    for (int i = 0; i < width; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return bytes;
}

template <class T>
std::string binaryOf(const T& value) {
    auto packed = foundation::messaging::packBinary(One<T>{value});
    return packed.isOk() ? packed.unwrapUnchecked() : "pack failed: " + packed.unwrapErrorUnchecked();
}

template <class T>
std::string jsonOf(const T& value) {
    auto packed = foundation::messaging::packJson(One<T>{value});
    return packed.isOk() ? packed.unwrapUnchecked() : "pack failed: " + packed.unwrapErrorUnchecked();
}

template <class M>
std::string binaryError(const std::string& payload) {
    auto result = foundation::messaging::unpackBinary<M>(payload);
    return result.isError() ? result.unwrapErrorUnchecked() : "";
}

template <class M>
std::string jsonError(const std::string& payload) {
    auto result = foundation::messaging::unpackJson<M>(payload);
    return result.isError() ? result.unwrapErrorUnchecked() : "";
}

// Every prefix of a full payload fails with a short-input text, and the whole loads.
template <class M>
void expectEveryPrefixShort(const std::string& full) {
    for (size_t length = 0; length < full.size(); ++length) {
        const std::string error = binaryError<M>(full.substr(0, length));
        EXPECT_NE(error.find("Binary input declares "), std::string::npos) << length << ": " << error;
    }
    EXPECT_EQ(binaryError<M>(full), "");
}

// The error of a foreign exception in context, as the innermost record reports it.
inline std::string wrapped(const std::string& what, const std::string& context) {
    return "[][" + what + "]\nWhile processing <" + context + ">";
}
inline std::string in(const std::string& context) { return " in <" + context + "()>"; }

inline RegistryFilePath gamePath() { return RegistryFilePath("com.quarn.game", "bin/game \"x\""); }

inline content::Launcher launcher() { return {gamePath(), "-windowed \\ \"q\"", true, false, true, "content-7"}; }

inline content::LocalInstallProperties installProperties() {
    content::Launcher plain;
    plain.executeElevated = true;
    return {foundation::file::VersionInfo(1, 0, 0, -5), {launcher(), plain}, "en_US,fr_FR", true};
}

inline content::LocalUninstallProperties uninstallProperties() { return {"uninstall.sh", "--all \xc3\xa9"}; }

inline content::ContentInstallState installState() {
    return {static_cast<content::ContentInstallStatus>(9), content::ContentInstallStatus::Installed,
            content::ModifyType::ChangeLanguage};
}

inline content::ContentInstallInfo installInfo() {
    content::ContentInstallInfo info;
    info.offerId = OfferId("Origin.OFR.50.0001");
    info.softwareId = SoftwareId("SW-1:a");
    info.baseSlug = Slug("game-slug");
    info.dependentSoftwares = {SoftwareId("dep-1"), SoftwareId("dep-2")};
    info.baseInstallPath = "/games/g";
    info.executablePath = "/games/g/g";
    info.dlcSubPath = "dlc/x";
    info.installedVersion = "1.2.3";
    info.installedLocale = "en_US";
    info.localInstallProperties = installProperties();
    info.localUninstallProperties = uninstallProperties();
    info.detailedState = installState();
    info.installCheck = RegistryFilePath("com.quarn.game", "installerdata.xml");
    return info;
}

inline content::OptionalDate optionalDate() { return {true, 1700000000}; }

inline content::CatalogDefinition::BuildMetaData buildMetaData() {
    return {foundation::file::VersionInfo(4, 5, 6, 7), 18446744073709551615ull, true, false, true, false, true};
}

inline content::CatalogDefinition catalogDefinition() {
    content::CatalogDefinition c;
    c.supportedLocales = {"en_US", "de_DE"};
    c.packageType = content::PackageType::Single;
    c.itemSubType = content::ItemSubType::NonAmbrel;
    c.projectNumber = "P-123";
    c.minAge = 4294967295u;
    c.ageGateRequired = true;
    c.zelBrowserDefaultUrl = "https://zel";
    c.gameLauncherUrl = "https://launch";
    c.gameLauncherUrlClientId = "client-1";
    c.installerPath = "setup.exe";
    c.gameTitle = "Game \xe2\x84\xa2";
    c.defaultInstallFolder = "Game";
    c.dipManifestRelativePath = "dip/manifest.xml";
    c.executePathOverride = gamePath();
    c.noOverrideInstallCheck = RegistryFilePath("com.quarn.check", "check.txt");
    c.executeParameters = "-x";
    c.monitorPlay = false;
    c.releaseDate = optionalDate();
    c.downloadStartDate = {false, 0};
    c.subscriptionUnlockDate = {true, 1};
    c.useEndDate = {false, 7};
    c.subscriptionUseEndDate = {true, 18446744073709551615ull};
    c.noOverrideLiveMetadata = buildMetaData();
    c.stagedMetadata = content::CatalogDefinition::BuildMetaData{};
    c.steamAppId = "570";
    c.epicAppId = "epic-1";
    c.xboxAppId = "xbox-1";
    c.epicSlug = "epic-slug";
    c.isBaseGame = true;
    c.isPDLC = false;
    c.isPULC = true;
    c.isCloudSaveSupported = false;
    c.greyMarketControls = true;
    c.editionRank = -2;
    c.saveFileCriteria = "{\"saves\":1}";
    c.stagingKeyPath = "staging";
    c.suppressedOfferIds = {"OFR.2"};
    c.unmaskedDisplayName = "Unmasked";
    c.noOverrideDependentSoftwares = {SoftwareId("dep-9")};
    return c;
}

inline content::OfferKey offerKey() { return {OfferId("OFR.1"), -3}; }

inline ownership::RequestData requestData() {
    return {static_cast<ownership::PlatformType>(7),
            static_cast<ownership::RequestSource>(-2),
            INT64_MIN,
            "p2",
            1700000000123ull,
            "user-1"};
}

inline InstallCounters counters() { return {5000000000ull, 1, 2, 3}; }

inline InstallClocks clocks() {
    InstallClocks c;
    c.prepareTime = 0.1f;
    c.downloadPhaseTime = 1.5f;
    c.finalizeTime = -2.0f;
    c.transferTime = 3.0f;
    c.scanTime = 0.0f;
    c.validateTime = 1e-3f;
    c.patchBuildTime = 65536.5f;
    c.patchPlanConversionTime = 7.0f;
    c.loadingLocalDiffsTime = 8.25f;
    c.metrics = {{download::ModifyContentFlowStep::Downloading, 2.5f}};
    return c;
}

inline InstallMetrics metrics() {
    InstallMetrics m;
    m.counters = counters();
    m.clocks = clocks();
    m.isDownloadThrottled = true;
    return m;
}

inline InstallContentRequest installRequest() {
    return {{OfferId("OFR.1"), OfferId("OFR.2")},
            Slug("slug-i"),
            "/games",
            "fr_FR",
            true,
            "touch",
            "client",
            requestData(),
            false,
            "/media/disc"};
}

inline UpdateContentRequest updateRequest() { return {{OfferId("OFR.3")}, Slug("slug-u"), true, false, {}, "auto"}; }

inline RepairContentRequest repairRequest() { return {OfferId("OFR.4"), Slug("slug-r"), "menu", requestData(), true}; }

inline ChangeLanguageContentRequest languageRequest() { return {OfferId("OFR.5"), Slug("slug-l"), "settings", {}}; }

inline std::vector<InstallQueueRequest> queueRequests() {
    return {InstallQueueRequest(), installRequest(), updateRequest(), repairRequest(), languageRequest()};
}

inline InstallQueueCatalogData catalogData() {
    return {SoftwareId("SW-2"), Slug("slug-c"), {MasterTitleId("MT-1")}, Slug("base-slug"), true};
}

inline VolumeInfo volume() { return {"uuid-vol", "Games", "/mnt/games"}; }

inline InstallQueueJob job() {
    InstallQueueJob j;
    j.id = Uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    j.previousStatus = JobStatus::Pending;
    j.status = JobStatus::Paused;
    j.metrics = metrics();
    j.requestedTimeUtc = 1700000000;
    j.finishedTimeUtc = 1700000100;
    j.offerId = OfferId("OFR.1");
    j.modifyType = ModifyType::Repair;
    j.pauseReason = PauseReason::TokenExpired;
    j.currentDiskNo = 1;
    j.expectingDiskNo = 2;
    j.isInPlaceUpdate = true;
    j.isKvp = false;
    j.request = repairRequest();
    j.catalogData = catalogData();
    j.volumeInfo = volume();
    return j;
}

inline InstallQueueGroup group() { return {{job(), InstallQueueJob{}}}; }

inline std::vector<AnyCatalogId> catalogIds() {
    return {AnyCatalogId(),
            AnyCatalogId(std::string("any-1")),
            AnyCatalogId(OfferId("OFR.9")),
            AnyCatalogId(ContentId("content-3")),
            AnyCatalogId(MasterTitleId("MT-4")),
            AnyCatalogId(Slug("slug-5"))};
}

inline content::CatalogIds entitlementIds() {
    return {OfferId("OFR.1"), SoftwareId("SW-1:a"), "content-1",       "MT-1", {"MT-1", "MT-2"},
            "mp-1",           Slug("game-slug"),    Slug("base-slug"), "ach-1"};
}

// The serial key and the trial time do not travel; the sample leaves them at their defaults.
inline content::OstrelEntitlement ostrelEntitlement() {
    content::OstrelEntitlement o;
    o.subscriptionStatusReason = 1;
    o.permission = 2;
    o.entId = UINT64_MAX;
    o.entTag = "ambrel_preorder";
    o.grantDate = 1700000000;
    o.lastModifiedDate = 1700000100;
    o.isPreOrder = true;
    o.externalType = 20;
    o.entitlementType = "DEFAULT";
    o.groupName = "Origin \"g\"";
    o.useCount = 3;
    o.version = -1;
    o.offerId = OfferId("OFR.1");
    o.status = 9;
    o.statusReasonCode = "reason \xc3\xa9";
    return o;
}

inline content::Entitlement entitlement() {
    return {entitlementIds(), catalogDefinition(), ostrelEntitlement(), {OfferId("OFR.base")}, {}};
}

inline content::Entitlement childrenEntitlement() {
    return {{}, catalogDefinition(), {}, {}, {OfferId("OFR.dlc1"), OfferId("OFR.dlc2")}};
}

inline content::DetectedBundle detectedBundle() { return {SoftwareId("SW-1"), "/opt/G.app"}; }

}  // namespace vel::domain::model::test
