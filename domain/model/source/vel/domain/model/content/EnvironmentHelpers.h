#pragma once

// Where a game's files and pending licence agreements are found on this machine.

#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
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

// What the launch may use of the platform.
struct FeatureFlags {
    bool overlay = true;  // "user.ZelEnabled": no overlay is injected on this platform either way
};

// The executable that launches the game and its arguments. exePath: the file the execute check
// (getExecuteCheck) names below the install record's folder, kept inside that folder
// (vel::fs::resolveInside: no absolute path, no ".." or link out of it); proxiedExePath: empty
// (no store's proxy launcher stands in for a game here); cmdArgs: the catalog's execute
// parameters, then extraArgs after one space when both are set; launchFlags: 0. Error: not
// installed, no execute check, or a path that leaves the folder; the outputs are then empty.
vel::Result<void, std::string> getPathAndArgsLaunchParams(const Entitlement& entitlement,
                                                          const ContentInstallInfo& info, std::string& exePath,
                                                          std::string& proxiedExePath, std::string& cmdArgs,
                                                          const std::string& extraArgs, int32_t& launchFlags,
                                                          const FeatureFlags& flags);

}  // namespace vel::domain::model::content::environmentHelpers
