#pragma once

// What an installed game's own content manifest says about it (version, launchers, locales,
// whether the game's version comes from the manifest), with the installed version text and the
// executable check the catalog decides, and the test overrides over both. Stateless; each runs
// on the caller's thread and answers whether it changed the install record.

#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>

#include <string>

namespace vel::components::contentInstall {

// Reads the manifest below the install check (parent: passed on to the manifest's path look-up).
// A manifest that cannot be found, read or parsed leaves the manifest's properties as they were:
// the record then gets only the catalog's values, and only when the install check exists.
bool fillLocalInstallProperties(const vel::domain::model::content::Entitlement& entitlement,
                                const vel::domain::model::content::EntitlementConstRef& parent,
                                vel::domain::model::content::ContentInstallInfo& info);

// The version text, the catalog's execute check (else the first launcher's executable), then
// applyOverrides.
bool fillCatalogLocalInstall(const vel::domain::model::content::Entitlement& entitlement,
                             vel::domain::model::content::ContentInstallInfo& info, const std::string& version);

// The executable override on every launcher, and the server version when the title is forced to
// count as up to date.
bool applyOverrides(const vel::domain::model::content::Entitlement& entitlement,
                    vel::domain::model::content::ContentInstallInfo& info);

// The stored installed version, or the server version when none is stored.
std::string resolveInstalledVersion(const vel::domain::model::content::Entitlement& entitlement,
                                    const vel::domain::model::content::ContentInstallInfo& info);

}  // namespace vel::components::contentInstall
