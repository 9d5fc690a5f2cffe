#pragma once

// Where a game's files and pending licence agreements are found on this machine.

#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::domain::model::content::environmentHelpers {

// "PEULAS" of the shared application folder; not created.
vel::Result<std::string, std::string> getPendingEulaFolder(const ContentInstallInfo& info);
// "<software id>PendingEULAs" in that folder. A software id that could leave the folder ('/' or
// "..") is refused.
vel::Result<std::string, std::string> getPendingEulaFile(const ContentInstallInfo& info);

// The catalog's manifest path below the folder of the entitlement's install check (the parent's
// when it has none of its own), or below that folder's "Contents" when the plain path does not
// exist. A manifest path that climbs out of the folder is refused.
vel::Result<std::string, std::string> getDipManifestPath(const Entitlement& entitlement,
                                                         const EntitlementConstRef& parent);

}  // namespace vel::domain::model::content::environmentHelpers
