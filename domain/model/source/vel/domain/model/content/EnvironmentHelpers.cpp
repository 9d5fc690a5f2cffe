/*
 * Builds paths from catalog and install data: the pending licence file, the DiP manifest, and the
 * executable with its arguments. Names that come from the catalog are checked or resolved against
 * a base folder before a path is returned, and a failure comes back as an error text naming the
 * software or offer id. Nothing is kept between calls.
 */
#include <vel/domain/model/content/EnvironmentHelpers.h>

#include <vel/domain/model/content/ContentChecks.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>

#include <fmt/format.h>

namespace vel::domain::model::content::environmentHelpers {

// The install record is not read, so the folder is the same for every game.
vel::Result<std::string, std::string> getPendingEulaFolder(const ContentInstallInfo&) {
    return PlatformUtils::getCommonAppPathVerbose("PEULAS", nullptr, false);
}

vel::Result<std::string, std::string> getPendingEulaFile(const ContentInstallInfo& info) {
    const std::string& softwareId = info.softwareId.get();
    // The id comes from the catalog: it names a file in the folder, never a way out of it.
    if (softwareId.find('/') != std::string::npos || softwareId.find("..") != std::string::npos) {
        return makeError(fmt::format("Software id [{}] cannot name a pending EULA file", softwareId));
    }
    auto folder = getPendingEulaFolder(info);
    if (folder.isError()) return folder;
    return makeOk(fs::joinPath(folder.unwrapUnchecked(), softwareId + "PendingEULAs"));
}

vel::Result<std::string, std::string> getDipManifestPath(const Entitlement& entitlement,
                                                         const EntitlementConstRef& parent) {
    const std::string& manifest = entitlement.catalogDef.dipManifestRelativePath;
    if (manifest.empty()) {
        return makeError(fmt::format("DiP manifest path empty for offerId[{}]", entitlement.catalogIds.offerId));
    }
    RegistryFilePath check = getInstallCheck(entitlement);
    // The parent's check is only a fallback: an entitlement with its own check never uses the
    // parent's folder.
    if (check.empty() && parent) check = getInstallCheck(*parent);
    if (check.empty()) {
        return makeError(fmt::format("Install check empty for offerId[{}]", entitlement.catalogIds.offerId));
    }
    // makePath joins below the key's folder and refuses a path that climbs out of it.
    auto plain = check.makePath(manifest);
    if (plain.isError()) return plain;
    // A failed existence test counts as not found and leads to the "Contents" path. That second
    // path is returned without a test, so success here does not promise that the file exists. For
    // "meta/a.xml" the candidates are "meta/a.xml" and then "Contents/meta/a.xml".
    const auto found = fs::exists(plain.peekUnchecked());
    if (found.isOk() && found.peekUnchecked()) return plain;
    return check.makePath("Contents/" + manifest);
}

vel::Result<void, std::string> getPathAndArgsLaunchParams(const Entitlement& entitlement,
                                                          const ContentInstallInfo& info, std::string& exePath,
                                                          std::string& proxiedExePath, std::string& cmdArgs,
                                                          const std::string& extraArgs, int32_t& launchFlags,
                                                          const FeatureFlags&) {
    // Cleared before the first check so that each error return leaves the outputs empty. extraArgs
    // must therefore not be the same string as one of the outputs, or it would be emptied here as
    // well.
    exePath.clear();
    proxiedExePath.clear();
    cmdArgs.clear();
    launchFlags = 0;
    auto folder = info.getInstallLocation();
    if (folder.isError()) return makeError(folder.unwrapErrorUnchecked());
    const RegistryFilePath check = getExecuteCheck(entitlement);
    // The part below the key's folder is what gets resolved against the install location, so a
    // check without that part names no executable.
    if (check.empty() || check.subFolder().empty()) {
        return makeError(fmt::format("Execute check empty for offerId[{}]", entitlement.catalogIds.offerId));
    }
    // The catalog names the file: it stays inside the install folder, links included.
    auto inside = fs::resolveInside(folder.peekUnchecked(), check.subFolder());
    if (inside.isError()) {
        return makeError(fmt::format("Execute check [{}] of offerId[{}] leaves the install folder: {}",
                                     check.toString(), entitlement.catalogIds.offerId, inside.peekErrorUnchecked()));
    }
    // The outputs are filled only after the last check that can fail.
    exePath = inside.unwrapUnchecked();
    cmdArgs = entitlement.catalogDef.executeParameters;
    // "-a" with extra "-b" gives "-a -b"; with no catalog parameters the result is "-b", without a
    // leading space.
    if (!extraArgs.empty()) cmdArgs += cmdArgs.empty() ? extraArgs : " " + extraArgs;
    return makeOk();
}

}  // namespace vel::domain::model::content::environmentHelpers
