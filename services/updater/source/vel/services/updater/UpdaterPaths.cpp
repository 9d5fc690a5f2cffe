/*
 * Works out the install and staging paths for the standalone updater from the folder of the
 * client's executable, using the default staging folder name. The same parent folder and
 * StagingPaths rules serve the rest of the updater.
 */
#include <vel/services/updater/UpdaterPaths.h>

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/updater/StagingPaths.h>

namespace vel::services::updater {

namespace backup {

UpdaterPaths::UpdaterPaths(const std::string& executableFolder) {
    const std::string folder = vel::fs::normalizePathNoTrailingSeparator(executableFolder);
    const std::string parent =
            folder.empty() ? std::string() : vel::fs::normalizePathNoTrailingSeparator(vel::fs::parentPath(folder));
    // For "/opt/client/" this gives "/opt/client" and "/opt". For "/client" the parent is "/", so
    // both install paths stay empty while the staging paths below are still filled in.
    if (!parent.empty() && parent != "/" && parent != folder) {
        installPath = folder;
        installParentPath = parent;
    }
    stagingRootPath = vel::PlatformUtils::getSharedPath(".temp", nullptr, false);
    const vel::domain::paths::update::StagingPaths staging{stagingRootPath,
                                                           vel::domain::paths::update::kDefaultStagingFolderName};
    stagedPath = staging.stagedFolderPath();
    packagePath = staging.packagePath();
    signaturePath = staging.signaturePath();
    stagedExecutablePath = staging.executablesFolderPath();
}

}  // namespace backup

bool isExistingDirectory(const std::string& path) {
    const auto result = vel::fs::isDirectory(vel::fs::Path(path));
    return result.isOk() && result.peekUnchecked();
}

}  // namespace vel::services::updater
