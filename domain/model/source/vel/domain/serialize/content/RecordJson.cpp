#include <vel/domain/serialize/content/RecordJson.h>

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::serialize::content {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

const json& member(const json& object, const char* key) {
    if (!object.is_object()) {
        fail(fmt::format("expected an object holding [{}], found {}", key, object.type_name()));
    }
    const auto it = object.find(key);
    if (it == object.end()) {
        fail(fmt::format("missing key [{}]", key));
    }
    return *it;
}

std::string readString(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string()) {
        fail(fmt::format("[{}] is not a string", key));
    }
    return value.get<std::string>();
}

bool readBool(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_boolean()) {
        fail(fmt::format("[{}] is not a boolean", key));
    }
    return value.get<bool>();
}

// Integers only (no fractions, no booleans), within T's range.
template <class T>
T readInt(const json& object, const char* key) {
    const json& value = member(object, key);
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            fail(fmt::format("[{}] is out of range", key));
        }
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            fail(fmt::format("[{}] is out of range", key));
        } else {
            if (number < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                number > static_cast<int64_t>(std::numeric_limits<T>::max())) {
                fail(fmt::format("[{}] is out of range", key));
            }
            return static_cast<T>(number);
        }
    }
    fail(fmt::format("[{}] is not an integer", key));
}

// Enumerations are stored as they arrive: only the width is checked.
template <class E>
E readEnum(const json& object, const char* key) {
    return static_cast<E>(readInt<std::underlying_type_t<E>>(object, key));
}

const json& readArray(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_array()) {
        fail(fmt::format("[{}] is not an array", key));
    }
    return value;
}

template <class Id = std::string>
std::vector<Id> readStrings(const json& object, const char* key) {
    std::vector<Id> items;
    for (const json& item : readArray(object, key)) {
        if (!item.is_string()) {
            fail(fmt::format("[{}] holds a value that is not a string", key));
        }
        items.emplace_back(item.get<std::string>());
    }
    return items;
}

template <class Id>
json writeIds(const std::vector<Id>& ids) {
    json array = json::array();
    for (const auto& id : ids) {
        array.push_back(id.get());
    }
    return array;
}

template <class T>
json jsonOf(const T& value) {
    json out;
    content::to_json(out, value);
    return out;
}

template <class T>
T readRecord(const json& object, const char* key) {
    T value{};
    content::from_json(member(object, key), value);
    return value;
}

}  // namespace

void to_json(json& out, const foundation::file::VersionInfo& value) {
    out = {{"major", value.major}, {"minor", value.minor}, {"build", value.build}, {"rev", value.rev}};
}

void from_json(const json& in, foundation::file::VersionInfo& value) {
    value.major = readInt<int32_t>(in, "major");
    value.minor = readInt<int32_t>(in, "minor");
    value.build = readInt<int32_t>(in, "build");
    value.rev = readInt<int32_t>(in, "rev");
}

void to_json(json& out, const model::RegistryFilePath& value) {
    out = {{"mRegistryKey", value.registryKey()}, {"mSubfolder", value.subFolder()}};
}

void from_json(const json& in, model::RegistryFilePath& value) {
    std::string key = readString(in, "mRegistryKey");
    std::string subFolder = readString(in, "mSubfolder");
    value = model::RegistryFilePath(key, subFolder);
}

void to_json(json& out, const model::content::Launcher& value) {
    out = {{"exePath", jsonOf(value.exePath)},
           {"cmdArgs", value.cmdArgs},
           {"requires64BitOs", value.requires64BitOs},
           {"executeElevated", value.executeElevated},
           {"hidden", value.hidden},
           {"contentId", value.contentId}};
}

void from_json(const json& in, model::content::Launcher& value) {
    value.exePath = readRecord<model::RegistryFilePath>(in, "exePath");
    value.cmdArgs = readString(in, "cmdArgs");
    value.requires64BitOs = readBool(in, "requires64BitOs");
    value.executeElevated = readBool(in, "executeElevated");
    value.hidden = readBool(in, "hidden");
    value.contentId = readString(in, "contentId");
}

void to_json(json& out, const model::content::LocalInstallProperties& value) {
    json launchers = json::array();
    for (const auto& launcher : value.launchers) {
        launchers.push_back(jsonOf(launcher));
    }
    out = {{"localManifestVersion", jsonOf(value.localManifestVersion)},
           {"launchers", std::move(launchers)},
           {"supportedLocales", value.supportedLocales},
           {"useGameVersionFromManifest", value.useGameVersionFromManifest}};
}

void from_json(const json& in, model::content::LocalInstallProperties& value) {
    value.localManifestVersion = readRecord<foundation::file::VersionInfo>(in, "localManifestVersion");
    value.launchers.clear();
    for (const json& item : readArray(in, "launchers")) {
        model::content::Launcher launcher;
        content::from_json(item, launcher);
        value.launchers.push_back(std::move(launcher));
    }
    value.supportedLocales = readString(in, "supportedLocales");
    value.useGameVersionFromManifest = readBool(in, "useGameVersionFromManifest");
}

void to_json(json& out, const model::content::LocalUninstallProperties& value) {
    out = {{"uninstallCommand", value.uninstallCommand}, {"uninstallParameters", value.uninstallParameters}};
}

void from_json(const json& in, model::content::LocalUninstallProperties& value) {
    value.uninstallCommand = readString(in, "uninstallCommand");
    value.uninstallParameters = readString(in, "uninstallParameters");
}

void to_json(json& out, const model::content::ContentInstallState& value) {
    out = {{"installStatus", static_cast<int32_t>(value.installStatus)},
           {"previousInstallStatus", static_cast<int32_t>(value.previousInstallStatus)},
           {"modifyType", static_cast<int32_t>(value.modifyType)}};
}

void from_json(const json& in, model::content::ContentInstallState& value) {
    value.installStatus = readEnum<model::content::ContentInstallStatus>(in, "installStatus");
    value.previousInstallStatus = readEnum<model::content::ContentInstallStatus>(in, "previousInstallStatus");
    value.modifyType = readEnum<model::content::ModifyType>(in, "modifyType");
}

void to_json(json& out, const model::content::ContentInstallInfo& value) {
    out = {{"offerId", value.offerId.get()},
           {"softwareId", value.softwareId.get()},
           {"baseSlug", value.baseSlug.get()},
           {"dependentSoftwares", writeIds(value.dependentSoftwares)},
           {"baseInstallPath", value.baseInstallPath},
           {"executablePath", value.executablePath},
           {"dlcSubPath", value.dlcSubPath},
           {"installedVersion", value.installedVersion},
           {"installedLocale", value.installedLocale},
           {"localInstallProperties", jsonOf(value.localInstallProperties)},
           {"localUninstallProperties", jsonOf(value.localUninstallProperties)},
           {"detailedState", jsonOf(value.detailedState)},
           {"installCheck", jsonOf(value.installCheck)},
           {"executableCheck", jsonOf(value.executableCheck)}};
}

void from_json(const json& in, model::content::ContentInstallInfo& value) {
    value.offerId = model::OfferId(readString(in, "offerId"));
    value.softwareId = model::SoftwareId(readString(in, "softwareId"));
    value.baseSlug = model::Slug(readString(in, "baseSlug"));
    value.dependentSoftwares = readStrings<model::SoftwareId>(in, "dependentSoftwares");
    value.baseInstallPath = readString(in, "baseInstallPath");
    value.executablePath = readString(in, "executablePath");
    value.dlcSubPath = readString(in, "dlcSubPath");
    value.installedVersion = readString(in, "installedVersion");
    value.installedLocale = readString(in, "installedLocale");
    value.localInstallProperties = readRecord<model::content::LocalInstallProperties>(in, "localInstallProperties");
    value.localUninstallProperties =
            readRecord<model::content::LocalUninstallProperties>(in, "localUninstallProperties");
    value.detailedState = readRecord<model::content::ContentInstallState>(in, "detailedState");
    value.installCheck = readRecord<model::RegistryFilePath>(in, "installCheck");
    value.executableCheck = readRecord<model::RegistryFilePath>(in, "executableCheck");
}

void to_json(json& out, const model::content::OptionalDate& value) {
    out = {{"valid", value.valid}, {"date", value.date}};
}

void from_json(const json& in, model::content::OptionalDate& value) {
    value.valid = readBool(in, "valid");
    value.date = readInt<uint64_t>(in, "date");
}

void to_json(json& out, const model::content::CatalogDefinition::BuildMetaData& value) {
    out = {{"version", jsonOf(value.version)},
           {"releaseDate", value.releaseDate},
           {"zelApiEnabled", value.zelApiEnabled},
           {"enableDifferentialUpdate", value.enableDifferentialUpdate},
           {"valid", value.valid},
           {"treatUpdatesAsMandatory", value.treatUpdatesAsMandatory},
           {"enableVersionUpdate", value.enableVersionUpdate}};
}

void from_json(const json& in, model::content::CatalogDefinition::BuildMetaData& value) {
    value.version = readRecord<foundation::file::VersionInfo>(in, "version");
    value.releaseDate = readInt<uint64_t>(in, "releaseDate");
    value.zelApiEnabled = readBool(in, "zelApiEnabled");
    value.enableDifferentialUpdate = readBool(in, "enableDifferentialUpdate");
    value.valid = readBool(in, "valid");
    value.treatUpdatesAsMandatory = readBool(in, "treatUpdatesAsMandatory");
    value.enableVersionUpdate = readBool(in, "enableVersionUpdate");
}

void to_json(json& out, const model::content::CatalogDefinition& value) {
    out = json::object();
    out["supportedLocales"] = value.supportedLocales;
    out["packageType"] = static_cast<int32_t>(value.packageType);
    out["itemSubType"] = static_cast<int32_t>(value.itemSubType);
    out["projectNumber"] = value.projectNumber;
    out["minAge"] = value.minAge;
    out["ageGateRequired"] = value.ageGateRequired;
    out["zelBrowserDefaultUrl"] = value.zelBrowserDefaultUrl;
    out["gameLauncherUrl"] = value.gameLauncherUrl;
    out["gameLauncherUrlClientId"] = value.gameLauncherUrlClientId;
    out["installerPath"] = value.installerPath;
    out["gameTitle"] = value.gameTitle;
    out["defaultInstallFolder"] = value.defaultInstallFolder;
    out["dipManifestRelativePath"] = value.dipManifestRelativePath;
    out["executePathOverride"] = jsonOf(value.executePathOverride);
    out["noOverrideInstallCheck"] = jsonOf(value.noOverrideInstallCheck);
    out["executeParameters"] = value.executeParameters;
    out["monitorPlay"] = value.monitorPlay;
    out["releaseDate"] = jsonOf(value.releaseDate);
    out["downloadStartDate"] = jsonOf(value.downloadStartDate);
    out["subscriptionUnlockDate"] = jsonOf(value.subscriptionUnlockDate);
    out["useEndDate"] = jsonOf(value.useEndDate);
    out["subscriptionUseEndDate"] = jsonOf(value.subscriptionUseEndDate);
    out["noOverrideLiveMetadata"] = jsonOf(value.noOverrideLiveMetadata);
    out["stagedMetadata"] = jsonOf(value.stagedMetadata);
    out["steamAppId"] = value.steamAppId;
    out["epicAppId"] = value.epicAppId;
    out["xboxAppId"] = value.xboxAppId;
    out["epicSlug"] = value.epicSlug;
    out["isBaseGame"] = value.isBaseGame;
    out["isPDLC"] = value.isPDLC;
    out["isPULC"] = value.isPULC;
    out["isCloudSaveSupported"] = value.isCloudSaveSupported;
    out["greyMarketControls"] = value.greyMarketControls;
    out["editionRank"] = value.editionRank;
    out["saveFileCriteria"] = value.saveFileCriteria;
    out["stagingKeyPath"] = value.stagingKeyPath;
    out["suppressedOfferIds"] = value.suppressedOfferIds;
    out["unmaskedDisplayName"] = value.unmaskedDisplayName;
    out["noOverrideDependentSoftwares"] = writeIds(value.noOverrideDependentSoftwares);
    // Not on the message wire, but kept across a cache round trip.
    out["isTimedTrial"] = value.isTimedTrial;
    out["isFreeTrial"] = value.isFreeTrial;
}

void from_json(const json& in, model::content::CatalogDefinition& value) {
    value.supportedLocales = readStrings(in, "supportedLocales");
    value.packageType = readEnum<model::content::PackageType>(in, "packageType");
    value.itemSubType = readEnum<model::content::ItemSubType>(in, "itemSubType");
    value.projectNumber = readString(in, "projectNumber");
    value.minAge = readInt<uint32_t>(in, "minAge");
    value.ageGateRequired = readBool(in, "ageGateRequired");
    value.zelBrowserDefaultUrl = readString(in, "zelBrowserDefaultUrl");
    value.gameLauncherUrl = readString(in, "gameLauncherUrl");
    value.gameLauncherUrlClientId = readString(in, "gameLauncherUrlClientId");
    value.installerPath = readString(in, "installerPath");
    value.gameTitle = readString(in, "gameTitle");
    value.defaultInstallFolder = readString(in, "defaultInstallFolder");
    value.dipManifestRelativePath = readString(in, "dipManifestRelativePath");
    value.executePathOverride = readRecord<model::RegistryFilePath>(in, "executePathOverride");
    value.noOverrideInstallCheck = readRecord<model::RegistryFilePath>(in, "noOverrideInstallCheck");
    value.executeParameters = readString(in, "executeParameters");
    value.monitorPlay = readBool(in, "monitorPlay");
    value.releaseDate = readRecord<model::content::OptionalDate>(in, "releaseDate");
    value.downloadStartDate = readRecord<model::content::OptionalDate>(in, "downloadStartDate");
    value.subscriptionUnlockDate = readRecord<model::content::OptionalDate>(in, "subscriptionUnlockDate");
    value.useEndDate = readRecord<model::content::OptionalDate>(in, "useEndDate");
    value.subscriptionUseEndDate = readRecord<model::content::OptionalDate>(in, "subscriptionUseEndDate");
    using BuildMetaData = model::content::CatalogDefinition::BuildMetaData;
    value.noOverrideLiveMetadata = readRecord<BuildMetaData>(in, "noOverrideLiveMetadata");
    value.stagedMetadata = readRecord<BuildMetaData>(in, "stagedMetadata");
    value.steamAppId = readString(in, "steamAppId");
    value.epicAppId = readString(in, "epicAppId");
    value.xboxAppId = readString(in, "xboxAppId");
    value.epicSlug = readString(in, "epicSlug");
    value.isBaseGame = readBool(in, "isBaseGame");
    value.isPDLC = readBool(in, "isPDLC");
    value.isPULC = readBool(in, "isPULC");
    value.isCloudSaveSupported = readBool(in, "isCloudSaveSupported");
    value.greyMarketControls = readBool(in, "greyMarketControls");
    value.editionRank = readInt<int32_t>(in, "editionRank");
    value.saveFileCriteria = readString(in, "saveFileCriteria");
    value.stagingKeyPath = readString(in, "stagingKeyPath");
    value.suppressedOfferIds = readStrings(in, "suppressedOfferIds");
    value.unmaskedDisplayName = readString(in, "unmaskedDisplayName");
    value.noOverrideDependentSoftwares = readStrings<model::SoftwareId>(in, "noOverrideDependentSoftwares");
    value.isTimedTrial = readBool(in, "isTimedTrial");
    value.isFreeTrial = readBool(in, "isFreeTrial");
}

void to_json(json& out, const model::content::CatalogIds& value) {
    out = {{"offerId", value.offerId.get()},
           {"softwareId", value.softwareId.get()},
           {"contentId", value.contentId},
           {"masterTitleId", value.masterTitleId},
           {"masterTitleIds", value.masterTitleIds},
           {"multiplayerId", value.multiplayerId},
           {"slug", value.slug.get()},
           {"baseGameSlug", value.baseGameSlug.get()},
           {"achievementSetId", value.achievementSetId}};
}

void from_json(const json& in, model::content::CatalogIds& value) {
    value.offerId = model::OfferId(readString(in, "offerId"));
    value.softwareId = model::SoftwareId(readString(in, "softwareId"));
    value.contentId = readString(in, "contentId");
    value.masterTitleId = readString(in, "masterTitleId");
    value.masterTitleIds = readStrings(in, "masterTitleIds");
    value.multiplayerId = readString(in, "multiplayerId");
    value.slug = model::Slug(readString(in, "slug"));
    value.baseGameSlug = model::Slug(readString(in, "baseGameSlug"));
    value.achievementSetId = readString(in, "achievementSetId");
}

void to_json(json& out, const model::catalog::CatalogEntry& value) {
    out = {{"catalogDef", jsonOf(value.catalogDef)}, {"catalogIds", jsonOf(value.catalogIds)}};
}

void from_json(const json& in, model::catalog::CatalogEntry& value) {
    value.catalogDef = readRecord<model::content::CatalogDefinition>(in, "catalogDef");
    value.catalogIds = readRecord<model::content::CatalogIds>(in, "catalogIds");
}

void to_json(json& out, const model::content::OstrelEntitlement& value) {
    out = {{"subscriptionStatusReason", value.subscriptionStatusReason},
           {"permission", value.permission},
           {"entId", value.entId},
           {"entTag", value.entTag},
           {"terminationDate", value.terminationDate},
           {"grantDate", value.grantDate},
           {"lastModifiedDate", value.lastModifiedDate},
           {"serialKey", value.serialKey},
           {"trialTimeRemainingSeconds", value.trialTimeRemainingSeconds},
           {"isPreOrder", value.isPreOrder},
           {"isEntitledFromSubscription", value.isEntitledFromSubscription},
           {"externalType", value.externalType},
           {"entitlementType", value.entitlementType},
           {"groupName", value.groupName},
           {"useCount", value.useCount},
           {"version", value.version},
           {"offerId", value.offerId.get()},
           {"status", value.status},
           {"statusReasonCode", value.statusReasonCode}};
}

void from_json(const json& in, model::content::OstrelEntitlement& value) {
    value.subscriptionStatusReason = readInt<int32_t>(in, "subscriptionStatusReason");
    value.permission = readInt<int32_t>(in, "permission");
    value.entId = readInt<uint64_t>(in, "entId");
    value.entTag = readString(in, "entTag");
    value.terminationDate = readInt<uint64_t>(in, "terminationDate");
    value.grantDate = readInt<uint64_t>(in, "grantDate");
    value.lastModifiedDate = readInt<uint64_t>(in, "lastModifiedDate");
    value.serialKey = readString(in, "serialKey");
    value.trialTimeRemainingSeconds = readInt<int64_t>(in, "trialTimeRemainingSeconds");
    value.isPreOrder = readBool(in, "isPreOrder");
    value.isEntitledFromSubscription = readBool(in, "isEntitledFromSubscription");
    value.externalType = readInt<int32_t>(in, "externalType");
    value.entitlementType = readString(in, "entitlementType");
    value.groupName = readString(in, "groupName");
    value.useCount = readInt<int32_t>(in, "useCount");
    value.version = readInt<int32_t>(in, "version");
    value.offerId = model::OfferId(readString(in, "offerId"));
    value.status = readInt<int32_t>(in, "status");
    value.statusReasonCode = readString(in, "statusReasonCode");
}

void to_json(json& out, const model::content::OfferKey& value) {
    out = {{"offerId", value.offerId.get()}, {"externalType", value.externalType}};
}

void from_json(const json& in, model::content::OfferKey& value) {
    value.offerId = model::OfferId(readString(in, "offerId"));
    value.externalType = readInt<int32_t>(in, "externalType");
}

void to_json(json& out, const model::content::DetectedBundle& value) {
    out = {{"softwareId", value.softwareId.get()}, {"bundlePath", value.bundlePath}};
}

void from_json(const json& in, model::content::DetectedBundle& value) {
    value.softwareId = model::SoftwareId(readString(in, "softwareId"));
    value.bundlePath = readString(in, "bundlePath");
}

}  // namespace vel::domain::serialize::content
