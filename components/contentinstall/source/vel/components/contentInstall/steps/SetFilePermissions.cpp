/*
 * Sets the modes of an installed folder in three passes that share one descriptor of the install
 * folder. First the archive's entries get the mode derived from their zip record, then the install
 * folder gets 0777, and last the folders below it get 0777. As the folder pass comes last, a
 * folder that the archive lists with its own mode still ends up with 0777. Failures are logged,
 * the one for the install folder itself also goes to the monitor, and Run reports success in
 * either case.
 */
#include <vel/components/contentInstall/steps/SetFilePermissions.h>

#include <vel/components/contentInstall/steps/InstallFolderEntries.h>
#include <vel/fs/FileDescriptor.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace vel::components::contentInstall {

namespace SetFilePermissions {

namespace {

using vel::domain::model::download::ModifyContentFlowStep;

void warnNotSet(const std::string& path, int error) {
    VEL_LOG(WARN, "Unable to set permissions for [{}]. Error code [{}]", path, error);
}

// Whether each parent folder checked so far resolves inside the install folder: the entries of one
// folder share the answer.
using ParentChecks = std::unordered_map<std::string, bool>;

// The entry's parent must resolve inside the folder; after that the walk below opens every
// component without following a link, so nothing that was swapped in meanwhile is reached either.
int setEntryMode(const std::string& folder, int folderFd, const std::vector<std::string>& components, mode_t mode,
                 ParentChecks& checked) {
    // Both callers test the descriptor themselves to report a better error; this only keeps a bad
    // one from being used.
    if (folderFd < 0) return EBADF;
    // An empty list has no last component to drop, and stepping back from its end would be
    // undefined. For bin, x64, game the parent is bin, x64.
    const std::vector<std::string> parent(components.begin(), components.end() - (components.empty() ? 0 : 1));
    const std::string relative = installFolder::joined("", parent);
    // The insert tells whether this parent is new, and only then is it resolved: a thousand files
    // in one folder cost a single resolveInside. A refusal is remembered as well, so the other
    // entries there get ELOOP at once.
    auto [known, fresh] = checked.try_emplace(relative, false);
    if (fresh) known->second = vel::fs::resolveInside(folder, relative).isOk();
    if (!known->second) return ELOOP;
    return installFolder::setModeNoFollow(folderFd, components, mode);
}

void setArchiveModes(const Params& params, int folderFd, int folderError) {
    if (params.archiveFiles == nullptr) return;
    ParentChecks checked;
    for (const vel::archive::ZipFileInfo& entry : *params.archiveFiles) {
        const auto components = installFolder::relativeComponents(entry.fileName);
        if (!components) continue;
        const std::string target = installFolder::joined(params.installFolder, *components);
        const uint32_t mode = vel::archive::fileModeFromZipInfo(entry);
        // Zero is taken as no recorded mode: the file keeps the mode it has instead of losing all
        // access.
        if (mode == 0) {
            VEL_LOG(WARN, "No permissions were set for [{}]", target);
            continue;
        }
        // If the install folder could not be opened, each entry is reported with the errno of that
        // open.
        const int error = folderFd < 0 ? folderError
                                       : setEntryMode(params.installFolder, folderFd, *components,
                                                      static_cast<mode_t>(installedMode(mode)), checked);
        if (error != 0) warnNotSet(target, error);
    }
}

// A failure here is the only one of this step that reaches the monitor; those of single entries
// stay in the log. The errno goes into externalCode, next to the step's own SetPermissionsFailed.
void openInstallFolder(const Params& params, int folderFd, int folderError, ModifyContentMonitor& monitor) {
    const int error = folderFd < 0 ? folderError : installFolder::setMode(folderFd, 0777);
    if (error == 0) return;
    const std::string message = fmt::format("Unable to set permissions for install folder [{}]. Error code [{}]",
                                            params.installFolder, error);
    VEL_LOG(WARN, "{}", message);
    ModifyContentFlowError warning;
    warning.message = message;
    warning.category = InstallFlowErrorCategory::Finalize;
    warning.errorCode = static_cast<uint32_t>(FinalizeErrorCode::SetPermissionsFailed);
    warning.externalCode = error;
    warning.isExternal = true;
    monitor.recordWarning(warning);
}

// Every folder below gets 0777. A link to a folder is reported and left, as is what it points at.
void openFolders(const Params& params, int folderFd) {
    // Entry paths are made relative to this base as text: with base "/games/a", the entry
    // "/games/a/data/maps" gives "data/maps".
    const std::filesystem::path base(vel::fs::normalizePathNoTrailingSeparator(params.installFolder));
    ParentChecks checked;
    (void)vel::fs::forEachDirectoryEntryRecursive(
            vel::fs::Path(base), [&](const vel::fs::DirectoryEntryView& view) -> Result<ItrCtrl, std::string> {
                const auto& entry = view.entry();
                std::error_code ignored;
                // is_directory follows links, so a link to a folder passes this test and needs the
                // is_symlink test after it. A link to a file drops out here without a warning.
                if (!entry.is_directory(ignored)) return makeOk(ItrCtrl::Continue);
                if (entry.is_symlink(ignored)) {
                    warnNotSet(view.path(), ELOOP);
                    return makeOk(ItrCtrl::Continue);
                }
                const auto components = installFolder::relativeComponents(
                        entry.path().lexically_normal().lexically_relative(base).string());
                // ELOOP also stands in when the relative path is not usable or the install folder
                // could not be opened.
                const int error = components && folderFd >= 0
                                          ? setEntryMode(params.installFolder, folderFd, *components, 0777, checked)
                                          : ELOOP;
                if (error != 0) warnNotSet(view.path(), error);
                // The walk goes on after a failure too, so one folder that refuses the change does
                // not keep the rest from getting theirs.
                return makeOk(ItrCtrl::Continue);
            });
}

}  // namespace

Results Run(const Params& params, ModifyContentMonitor& monitor) {
    monitor.setProgress({ModifyContentFlowStep::SetFilePermissions, 0, 1});
    // The install folder itself is the caller's and may be reached through a link.
    vel::fs::FileDescriptor folder(::open(params.installFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // errno is saved right after the open, since later calls may overwrite it, and the passes
    // below report it in place of their own error.
    const int folderError = folder.get() < 0 ? errno : 0;
    setArchiveModes(params, folder.get(), folderError);
    openInstallFolder(params, folder.get(), folderError, monitor);
    openFolders(params, folder.get());
    monitor.setProgress({ModifyContentFlowStep::SetFilePermissions, 1, 1});
    return makeOk();
}

}  // namespace SetFilePermissions

}  // namespace vel::components::contentInstall
