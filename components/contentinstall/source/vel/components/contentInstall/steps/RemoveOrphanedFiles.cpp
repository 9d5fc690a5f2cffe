/*
 * Deletes the paths that are in the previous file set but not in the current one. Run sorts out
 * entries by their text alone, and removeInside then checks against the real file system: it
 * resolves the parent, opens it, looks at where the open folder really lies, and unlinks the name
 * relative to that descriptor. A problem with one entry is logged and the loop goes on, so only an
 * empty installFolder makes the step fail.
 */
#include <vel/components/contentInstall/steps/RemoveOrphanedFiles.h>

#include <vel/components/contentInstall/steps/InstallFolderEntries.h>
#include <vel/fs/FileDescriptor.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace vel::components::contentInstall {

namespace RemoveOrphanedFiles {

namespace {

using vel::domain::model::download::ModifyContentFlowStep;

// With a null buffer, realpath allocates the result with malloc, so it must go back through free.
// A path that does not exist gives nothing.
std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// Both paths must already be real ones, as the comparison is plain text. The added slash keeps
// siblings apart: for root "/games/ab" the prefix is "/games/ab/", which "/games/abc/x" does not
// match. The root "/" gets no second slash, since "//" would match no real path.
bool isInside(const std::string& root, const std::string& path) {
    if (path == root) return true;
    const std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// true when something was removed, false when nothing was there; else the errno. The parent is
// resolved and must lie in the real install folder, also as it is opened; the last component is
// unlinked, never followed.
vel::Result<bool, int> removeInside(const std::string& folder, const std::string& realFolder,
                                    const std::vector<std::string>& components) {
    // Needs at least one component, which Run ensures. For a single one, such as "a.txt", the list
    // is empty and the parent is the install folder itself.
    const std::vector<std::string> parentComponents(components.begin(), components.end() - 1);
    auto parent = vel::fs::resolveInside(folder, installFolder::joined("", parentComponents));
    if (parent.isError()) return makeError(ELOOP);
    // O_PATH is enough for unlinkat and needs no read permission on the folder. The descriptor
    // stays with this folder even if its path is renamed or replaced afterwards.
    vel::fs::FileDescriptor parentFd(::open(parent.peekUnchecked().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) {
        const int error = errno;
        // When the parent is gone, so is the entry, which counts as nothing there and not as an
        // error.
        if (error == ENOENT || error == ENOTDIR) return makeOk(false);
        return makeError(error);
    }
    // The path was resolved before it was opened and may have changed in between, so the kernel is
    // asked which folder the descriptor really refers to.
    const auto opened = realPath("/proc/self/fd/" + std::to_string(parentFd.get()));
    if (!opened || !isInside(realFolder, *opened)) return makeError(ELOOP);
    const char* name = components.back().c_str();
    if (::unlinkat(parentFd.get(), name, 0) == 0) return makeOk(true);
    int error = errno;
    // On Linux, unlinking a directory without AT_REMOVEDIR gives EISDIR. The second call removes
    // only an empty directory; one that still has content stays, and its error becomes a warning
    // in Run.
    if (error == EISDIR) {
        if (::unlinkat(parentFd.get(), name, AT_REMOVEDIR) == 0) return makeOk(true);
        error = errno;
    }
    if (error == ENOENT) return makeOk(false);
    return makeError(error);
}

}  // namespace

Results Run(const Params& params, ModifyContentMonitor& monitor) {
    monitor.setProgress({ModifyContentFlowStep::RemoveOrphanedFiles, 0, 1});
    if (params.installFolder.empty()) {
        ModifyContentFlowError error;
        error.message = fmt::format("Missing arguments: installFolder[{}]", params.installFolder);
        error.category = InstallFlowErrorCategory::Finalize;
        return makeError(std::move(error));
    }
    size_t removed = 0;
    const std::optional<std::string> realFolder = realPath(params.installFolder);
    if (params.previousFiles != nullptr) {
        for (const std::filesystem::path& entry : *params.previousFiles) {
            // With no current set nothing is held back, and each previous entry is a candidate for
            // removal.
            if (params.currentFiles != nullptr && params.currentFiles->count(entry) != 0) continue;
            if (entry.is_absolute()) continue;
            const auto components = installFolder::relativeComponents(entry.string());
            // An entry without components would name the install folder itself, which must stay.
            if (!components || components->empty()) continue;
            // Used for the log only; the removal works from the components.
            const std::string target = installFolder::joined(params.installFolder, *components);
            // Without its real path the folder holds nothing to remove.
            auto result = realFolder ? removeInside(params.installFolder, *realFolder, *components)
                                     : vel::Result<bool, int>(makeOk(false));
            if (result.isError()) {
                VEL_LOG(WARN, "Error[{}] removing orphaned file[{}]", result.unwrapErrorUnchecked(), target);
            } else if (result.peekUnchecked()) {
                ++removed;
            }
        }
    }
    VEL_LOG(INFO, "Removed {} orphaned file(s)", removed);
    monitor.setProgress({ModifyContentFlowStep::RemoveOrphanedFiles, 1, 1});
    return makeOk();
}

}  // namespace RemoveOrphanedFiles

}  // namespace vel::components::contentInstall
