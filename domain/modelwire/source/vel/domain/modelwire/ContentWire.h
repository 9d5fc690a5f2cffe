#pragma once

// Wire form of the content model's records: the install record of one piece of software with
// the records nested in it, the catalog definition, the offer key, the entitlement with its
// catalog ids and backend record, the bundles to detect and the ones detected, the version and
// the registry file path, and the offer id as a plain string. Each sits in its
// record's namespace, found by argument-dependent lookup.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/domain/model/content/CatalogDefinition.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/foundation/file/VersionInfo.h>

#include <cereal/cereal.hpp>
#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace vel::foundation::file {

constexpr auto wireFields(std::type_identity<VersionInfo>) {
    namespace wire = vel::serialization;
    return wire::fieldList(wire::field("major", &VersionInfo::major), wire::field("minor", &VersionInfo::minor),
                           wire::field("build", &VersionInfo::build), wire::field("rev", &VersionInfo::rev));
}

}  // namespace vel::foundation::file

namespace vel::domain::model {

// The offer id travels as its text.
template <class Archive>
std::string save_minimal(const Archive&, const OfferId& id) {
    return id.get();
}
template <class Archive>
void load_minimal(const Archive&, OfferId& id, const std::string& text) {
    id = OfferId(text);
}

inline constexpr std::string_view kRegistryFilePathContext = "vel::domain::model::RegistryFilePath";

// Whether the pair constructor takes the pair without its fatal report: the class's own text
// rule, applied to the sub-folder below an empty or a stand-in key.
inline bool isAcceptedRegistryPair(const std::string& registryKey, const std::string& subFolder) {
    return RegistryFilePath::isValidText((registryKey.empty() ? "[]" : "[k]") + subFolder);
}

// The hand-written saves and loads take their exact record only: through a converting
// constructor they would also match other records of the namespace.
template <class Archive, std::same_as<RegistryFilePath> T>
void save(Archive& ar, const T& path) {
    serialization::withContext(kRegistryFilePathContext, [&] {
        ar(cereal::make_nvp("mRegistryKey", path.registryKey()), cereal::make_nvp("mSubfolder", path.subFolder()));
    });
}

// A pair the constructor would refuse fails the load and leaves the path as it was: a peer
// never reaches the constructor's fatal report.
template <class Archive, std::same_as<RegistryFilePath> T>
void load(Archive& ar, T& path) {
    serialization::withContext(kRegistryFilePathContext, [&] {
        std::string registryKey;
        std::string subFolder;
        ar(cereal::make_nvp("mRegistryKey", registryKey), cereal::make_nvp("mSubfolder", subFolder));
        if (!isAcceptedRegistryPair(registryKey, subFolder)) {
            throw cereal::Exception(fmt::format(
                    "Unable to parse registry file path from registryKey[{}], subFolder[{}]", registryKey, subFolder));
        }
        path = RegistryFilePath(registryKey, subFolder);
    });
}

}  // namespace vel::domain::model

namespace vel::domain::model::content {

constexpr auto wireFields(std::type_identity<Launcher>) {
    namespace wire = vel::serialization;
    using L = Launcher;
    return wire::fieldList(wire::field("exePath", &L::exePath), wire::field("cmdArgs", &L::cmdArgs),
                           wire::field("requires64BitOs", &L::requires64BitOs),
                           wire::field("executeElevated", &L::executeElevated), wire::field("hidden", &L::hidden),
                           wire::field("contentId", &L::contentId));
}

constexpr auto wireFields(std::type_identity<LocalInstallProperties>) {
    namespace wire = vel::serialization;
    using P = LocalInstallProperties;
    return wire::fieldList(wire::field("localManifestVersion", &P::localManifestVersion),
                           wire::field("launchers", &P::launchers),
                           wire::field("supportedLocales", &P::supportedLocales),
                           wire::field("useGameVersionFromManifest", &P::useGameVersionFromManifest));
}

constexpr auto wireFields(std::type_identity<LocalUninstallProperties>) {
    namespace wire = vel::serialization;
    using P = LocalUninstallProperties;
    return wire::fieldList(wire::field("uninstallCommand", &P::uninstallCommand),
                           wire::field("uninstallParameters", &P::uninstallParameters));
}

constexpr auto wireFields(std::type_identity<ContentInstallState>) {
    namespace wire = vel::serialization;
    using S = ContentInstallState;
    return wire::fieldList(wire::field("installStatus", &S::installStatus),
                           wire::field("previousInstallStatus", &S::previousInstallStatus),
                           wire::field("modifyType", &S::modifyType));
}

constexpr auto wireFields(std::type_identity<ContentInstallInfo>) {
    namespace wire = vel::serialization;
    using I = ContentInstallInfo;
    return wire::fieldList(
            wire::field("offerId", &I::offerId), wire::field("softwareId", &I::softwareId),
            wire::field("baseSlug", &I::baseSlug), wire::field("dependentSoftwares", &I::dependentSoftwares),
            wire::field("baseInstallPath", &I::baseInstallPath), wire::field("executablePath", &I::executablePath),
            wire::field("dlcSubPath", &I::dlcSubPath), wire::field("installedVersion", &I::installedVersion),
            wire::field("installedLocale", &I::installedLocale),
            wire::field("localInstallProperties", &I::localInstallProperties),
            wire::field("localUninstallProperties", &I::localUninstallProperties),
            wire::field("detailedState", &I::detailedState), wire::field("installCheck", &I::installCheck),
            wire::field("executableCheck", &I::executableCheck));
}

constexpr auto wireFields(std::type_identity<OptionalDate>) {
    namespace wire = vel::serialization;
    return wire::fieldList(wire::field("valid", &OptionalDate::valid), wire::field("date", &OptionalDate::date));
}

constexpr auto wireFields(std::type_identity<CatalogDefinition::BuildMetaData>) {
    namespace wire = vel::serialization;
    using B = CatalogDefinition::BuildMetaData;
    return wire::fieldList(wire::field("version", &B::version), wire::field("releaseDate", &B::releaseDate),
                           wire::field("zelApiEnabled", &B::zelApiEnabled),
                           wire::field("enableDifferentialUpdate", &B::enableDifferentialUpdate),
                           wire::field("valid", &B::valid),
                           wire::field("treatUpdatesAsMandatory", &B::treatUpdatesAsMandatory),
                           wire::field("enableVersionUpdate", &B::enableVersionUpdate));
}

// The wire keeps its own order, not the members'; isTimedTrial and isFreeTrial stay local.
constexpr auto wireFields(std::type_identity<CatalogDefinition>) {
    namespace wire = vel::serialization;
    using C = CatalogDefinition;
    return wire::fieldList(
            wire::field("supportedLocales", &C::supportedLocales), wire::field("packageType", &C::packageType),
            wire::field("itemSubType", &C::itemSubType), wire::field("projectNumber", &C::projectNumber),
            wire::field("minAge", &C::minAge), wire::field("ageGateRequired", &C::ageGateRequired),
            wire::field("zelBrowserDefaultUrl", &C::zelBrowserDefaultUrl),
            wire::field("gameLauncherUrl", &C::gameLauncherUrl),
            wire::field("gameLauncherUrlClientId", &C::gameLauncherUrlClientId),
            wire::field("installerPath", &C::installerPath), wire::field("gameTitle", &C::gameTitle),
            wire::field("defaultInstallFolder", &C::defaultInstallFolder),
            wire::field("dipManifestRelativePath", &C::dipManifestRelativePath),
            wire::field("executePathOverride", &C::executePathOverride),
            wire::field("noOverrideInstallCheck", &C::noOverrideInstallCheck),
            wire::field("executeParameters", &C::executeParameters), wire::field("monitorPlay", &C::monitorPlay),
            wire::field("releaseDate", &C::releaseDate), wire::field("downloadStartDate", &C::downloadStartDate),
            wire::field("subscriptionUnlockDate", &C::subscriptionUnlockDate),
            wire::field("useEndDate", &C::useEndDate),
            wire::field("subscriptionUseEndDate", &C::subscriptionUseEndDate),
            wire::field("noOverrideLiveMetadata", &C::noOverrideLiveMetadata),
            wire::field("stagedMetadata", &C::stagedMetadata), wire::field("steamAppId", &C::steamAppId),
            wire::field("epicAppId", &C::epicAppId), wire::field("xboxAppId", &C::xboxAppId),
            wire::field("epicSlug", &C::epicSlug), wire::field("isBaseGame", &C::isBaseGame),
            wire::field("isPDLC", &C::isPDLC), wire::field("isPULC", &C::isPULC),
            wire::field("isCloudSaveSupported", &C::isCloudSaveSupported),
            wire::field("greyMarketControls", &C::greyMarketControls), wire::field("editionRank", &C::editionRank),
            wire::field("saveFileCriteria", &C::saveFileCriteria), wire::field("stagingKeyPath", &C::stagingKeyPath),
            wire::field("suppressedOfferIds", &C::suppressedOfferIds),
            wire::field("unmaskedDisplayName", &C::unmaskedDisplayName),
            wire::field("noOverrideDependentSoftwares", &C::noOverrideDependentSoftwares));
}

constexpr auto wireFields(std::type_identity<BGSBundleInfo>) {
    namespace wire = vel::serialization;
    using B = BGSBundleInfo;
    return wire::fieldList(wire::field("softwareId", &B::softwareId), wire::field("installCheck", &B::installCheck),
                           wire::field("bundlePath", &B::bundlePath));
}

constexpr auto wireFields(std::type_identity<OfferKey>) {
    namespace wire = vel::serialization;
    return wire::fieldList(wire::field("offerId", &OfferKey::offerId),
                           wire::field("externalType", &OfferKey::externalType));
}

constexpr auto wireFields(std::type_identity<CatalogIds>) {
    namespace wire = vel::serialization;
    using C = CatalogIds;
    return wire::fieldList(wire::field("offerId", &C::offerId), wire::field("softwareId", &C::softwareId),
                           wire::field("contentId", &C::contentId), wire::field("masterTitleId", &C::masterTitleId),
                           wire::field("masterTitleIds", &C::masterTitleIds),
                           wire::field("multiplayerId", &C::multiplayerId), wire::field("slug", &C::slug),
                           wire::field("baseGameSlug", &C::baseGameSlug),
                           wire::field("achievementSetId", &C::achievementSetId));
}

// The wire names the type and group words "type" and "group"; the serial key and the trial time
// stay local. Numbers travel as they are, without a range check.
constexpr auto wireFields(std::type_identity<OstrelEntitlement>) {
    namespace wire = vel::serialization;
    using O = OstrelEntitlement;
    return wire::fieldList(wire::field("subscriptionStatusReason", &O::subscriptionStatusReason),
                           wire::field("permission", &O::permission), wire::field("entId", &O::entId),
                           wire::field("entTag", &O::entTag), wire::field("terminationDate", &O::terminationDate),
                           wire::field("grantDate", &O::grantDate),
                           wire::field("lastModifiedDate", &O::lastModifiedDate),
                           wire::field("isPreOrder", &O::isPreOrder),
                           wire::field("isEntitledFromSubscription", &O::isEntitledFromSubscription),
                           wire::field("externalType", &O::externalType), wire::field("type", &O::entitlementType),
                           wire::field("group", &O::groupName), wire::field("useCount", &O::useCount),
                           wire::field("version", &O::version), wire::field("offerId", &O::offerId),
                           wire::field("status", &O::status), wire::field("statusReasonCode", &O::statusReasonCode));
}

// Related entitlements travel as their offer ids only.
constexpr auto wireFields(std::type_identity<Entitlement>) {
    namespace wire = vel::serialization;
    using E = Entitlement;
    return wire::fieldList(wire::field("catalogIds", &E::catalogIds), wire::field("catalogDef", &E::catalogDef),
                           wire::field("ostrelEntitlement", &E::ostrelEntitlement),
                           wire::field("parentEntitlements", &E::parentEntitlements),
                           wire::field("childEntitlements", &E::childEntitlements));
}

constexpr auto wireFields(std::type_identity<DetectedBundle>) {
    namespace wire = vel::serialization;
    return wire::fieldList(wire::field("softwareId", &DetectedBundle::softwareId),
                           wire::field("bundlePath", &DetectedBundle::bundlePath));
}

}  // namespace vel::domain::model::content
