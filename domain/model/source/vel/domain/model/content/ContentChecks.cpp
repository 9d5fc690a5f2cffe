#include <vel/domain/model/content/ContentChecks.h>

#include <vel/domain/model/content/ProcessContext.h>

#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <unordered_set>

namespace vel::domain::model::content {

namespace {

using ownership::PlatformType;

// Both parts must be set for the override to count.
RegistryFilePath checkWithOverride(const OfferId& offerId, const RegistryFilePath& catalogCheck, const char* keyName,
                                   const char* fileName) {
    const auto key = detail::qaSetting(fmt::format("qa.{}.{}", offerId.get(), keyName));
    const auto file = detail::qaSetting(fmt::format("qa.{}.{}", offerId.get(), fileName));
    if (key && file) return RegistryFilePath(*key, *file);
    return catalogCheck;
}

std::optional<foundation::file::VersionInfo> versionOverride(const std::string& id) {
    const auto text = detail::qaSetting(fmt::format("qa.{}.ServerVersionOverride", id));
    if (!text) return std::nullopt;
    auto parsed = foundation::file::VersionInfo::parse(*text);
    if (parsed.isError()) return std::nullopt;
    return parsed.unwrapUnchecked();
}

// The refusals of isUpdateAvailable already logged, by reason and offer.
std::mutex gLoggedUpdateRefusalsMutex;
std::unordered_set<std::string> gLoggedUpdateRefusals;  // guarded by gLoggedUpdateRefusalsMutex

bool firstRefusal(const char* reason, const OfferId& offerId) {
    std::lock_guard lock(gLoggedUpdateRefusalsMutex);
    return gLoggedUpdateRefusals.insert(std::string(reason) + '\n' + offerId.get()).second;
}

std::string versionText(const foundation::file::VersionInfo& version) {
    return fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
}

}  // namespace

bool isUpdateAvailable(const Entitlement& entitlement, const ContentInstallInfo& record,
                       const CatalogDefinition::BuildMetaData& build) {
    const OfferId& offerId = entitlement.catalogIds.offerId;
    if (!entitlement.isActive()) {
        if (firstRefusal("inactive", offerId)) {
            VEL_LOG(INFO, "Since entitlement for offer=[{}] is inactive 'update' is NOT available.", offerId.get());
        }
        return false;
    }
    if (entitlement.isExternallyManaged()) {
        if (firstRefusal("external", offerId)) {
            VEL_LOG(INFO, "Since entitlement for offer=[{}] is externally managed 'update' is NOT available.",
                    offerId.get());
        }
        return false;
    }
    if (!isInstalled(record)) return false;
    if (record.isOwnedBySteamOrXbox()) {
        if (firstRefusal("owned", offerId)) {
            VEL_LOG(INFO, "Since offer=[{}] seems externally managed, 'update' is NOT available.", offerId.get());
        }
        return false;
    }
    const foundation::file::VersionInfo zero;
    if (build.version != zero) return record.installedVersion != versionText(build.version);
    const auto own = getServerVersion(entitlement);
    if (own == zero) return false;
    return record.installedVersion != versionText(own);
}

std::string getExternalAppId(const Entitlement& entitlement, std::optional<PlatformType> platform) {
    const CatalogDefinition& def = entitlement.catalogDef;
    if (platform) {
        switch (*platform) {
        case PlatformType::Steam: return def.steamAppId;
        case PlatformType::Epic: return def.epicAppId;
        case PlatformType::Microsoft: return def.xboxAppId;
        default: return {};
        }
    }
    switch (static_cast<ExternalType>(entitlement.ostrelEntitlement.externalType)) {
    case ExternalType::Steam:
    case ExternalType::SteamSubscription:
    case ExternalType::SteamVaultGame: return def.steamAppId;
    case ExternalType::Epic:
    case ExternalType::EpicSubscription:
    case ExternalType::EpicVaultGame: return def.epicAppId;
    case ExternalType::XgpVaultGame:
    case ExternalType::XgpSubscription: return def.xboxAppId;
    default: return {};
    }
}

RegistryFilePath getInstallCheck(const Entitlement& entitlement) {
    return checkWithOverride(entitlement.catalogIds.offerId, entitlement.catalogDef.noOverrideInstallCheck,
                             "OverrideInstallRegistryKey", "OverrideInstallFilename");
}

RegistryFilePath getInstallCheck(const catalog::CatalogEntry& entry) {
    return checkWithOverride(entry.catalogIds.offerId, entry.catalogDef.noOverrideInstallCheck,
                             "OverrideInstallRegistryKey", "OverrideInstallFilename");
}

RegistryFilePath getExecuteCheck(const Entitlement& entitlement) {
    return checkWithOverride(entitlement.catalogIds.offerId, entitlement.catalogDef.executePathOverride,
                             "OverrideExecuteRegistryKey", "OverrideExecuteFilename");
}

RegistryFilePath getExecuteCheck(const catalog::CatalogEntry& entry) {
    return checkWithOverride(entry.catalogIds.offerId, entry.catalogDef.executePathOverride,
                             "OverrideExecuteRegistryKey", "OverrideExecuteFilename");
}

foundation::file::VersionInfo getServerVersion(const Entitlement& entitlement) {
    if (auto version = versionOverride(entitlement.catalogIds.softwareId.get())) return *version;
    return entitlement.catalogDef.noOverrideLiveMetadata.version;
}

bool isUnreleased(const CatalogDefinition& definition) {
    if (definition.itemSubType == ItemSubType::Alpha) return true;
    const OptionalDate* dates[] = {&definition.releaseDate, &definition.subscriptionUnlockDate};
    const int64_t now = detail::nowSeconds();
    bool anySet = false;
    for (const OptionalDate* date : dates) {
        if (!date->valid) continue;
        anySet = true;
        if (now >= 0 && static_cast<uint64_t>(now) >= date->date) return false;
    }
    return anySet;
}

void healGameRegistry(const RegistryFilePath&, const std::string&) {}

}  // namespace vel::domain::model::content

namespace vel::domain::model::catalog {

content::CatalogDefinition::BuildMetaData getLiveBuild(const CatalogEntry& entry) {
    content::CatalogDefinition::BuildMetaData build = entry.catalogDef.noOverrideLiveMetadata;
    if (auto version = content::versionOverride(entry.catalogIds.offerId.get())) build.version = *version;
    return build;
}

}  // namespace vel::domain::model::catalog

namespace vel::domain::model::ownership {

bool isPlatform(const content::Entitlement& entitlement, PlatformType platform) {
    return platformFromExternalType(static_cast<content::ExternalType>(entitlement.ostrelEntitlement.externalType)) ==
           platform;
}

}  // namespace vel::domain::model::ownership
