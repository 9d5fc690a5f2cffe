#pragma once

// What the catalog says about where an entitlement's software is installed, how it starts and
// which version the server offers, with the per-offer test overrides that only a configurable
// build reads.

#include <vel/domain/model/RegistryFilePath.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/CatalogDefinition.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/file/VersionInfo.h>

#include <optional>
#include <string>

namespace vel::domain::model::content {

// The catalog's app id for the platform (Steam, Epic, Microsoft; "" for others); without one,
// for the platform the entitlement's external type implies.
std::string getExternalAppId(const Entitlement& entitlement, std::optional<ownership::PlatformType> platform);

// The catalog's install check; "qa.<offer id>.OverrideInstallRegistryKey" and
// "qa.<offer id>.OverrideInstallFilename" replace it when both are set.
RegistryFilePath getInstallCheck(const Entitlement& entitlement);
RegistryFilePath getInstallCheck(const catalog::CatalogEntry& entry);
// The catalog's execute check; "qa.<offer id>.OverrideExecuteRegistryKey" and
// "qa.<offer id>.OverrideExecuteFilename" replace it when both are set.
RegistryFilePath getExecuteCheck(const Entitlement& entitlement);
RegistryFilePath getExecuteCheck(const catalog::CatalogEntry& entry);

// Whether the installed record is behind: an active, internally managed entitlement, a record
// that counts as installed outside Steam and Xbox, and an installed version that differs as text
// from the build's (the entitlement's own server version when the build is all zeros, and never
// against zeros). Each refusal is logged once per offer in the process.
bool isUpdateAvailable(const Entitlement& entitlement, const ContentInstallInfo& record,
                       const CatalogDefinition::BuildMetaData& build);

// The live build's version; "qa.<software id>.ServerVersionOverride" replaces it when it holds a
// version.
foundation::file::VersionInfo getServerVersion(const Entitlement& entitlement);

// Item sub-type 1, or a release or subscription unlock date that is set, with the process clock
// before every one that is set.
bool isUnreleased(const CatalogDefinition& definition);

// Nothing to repair on this platform: the install check names an application bundle, found
// wherever it was installed.
void healGameRegistry(const RegistryFilePath& installCheck, const std::string& baseInstallPath);

}  // namespace vel::domain::model::content

namespace vel::domain::model::catalog {

// The entry's live build; "qa.<offer id>.ServerVersionOverride" replaces its version when it holds
// one.
content::CatalogDefinition::BuildMetaData getLiveBuild(const CatalogEntry& entry);

}  // namespace vel::domain::model::catalog

namespace vel::domain::model::ownership {

// The platform of the entitlement's external type is the given one.
bool isPlatform(const content::Entitlement& entitlement, PlatformType platform);

}  // namespace vel::domain::model::ownership
