/*
 * Derives the package, signature and executable paths of a staged copy from its parent folder and
 * folder name, and can go back from a folder to that pair.
 */
#include <vel/services/updater/StagingPaths.h>

#include <vel/fs/Path.h>
#include <vel/fs/PathStrings.h>

namespace vel::domain::paths::update {

std::string StagingPaths::stagedFolderPath() const { return vel::fs::joinPath(stagingParentPath, folderName); }

std::string StagingPaths::packagePath() const { return vel::fs::joinPath(stagingParentPath, folderName + ".zip"); }

std::string StagingPaths::signaturePath() const {
    return vel::fs::joinPath(stagingParentPath, folderName + ".zip.sig");
}

std::string StagingPaths::clientBundlePath() const { return stagedFolderPath(); }

std::string StagingPaths::executablesFolderPath() const { return stagedFolderPath(); }

StagingPaths StagingPaths::fromExecutablesFolder(const std::string& folder) {
    // Trimmed first, so that "/s/.temp/A/" splits into "/s/.temp" and "A" just as "/s/.temp/A"
    // does.
    const vel::fs::Path staged(vel::fs::normalizePathNoTrailingSeparator(folder));
    return {staged.parent_path().string(), staged.filename().string()};
}

}  // namespace vel::domain::paths::update
