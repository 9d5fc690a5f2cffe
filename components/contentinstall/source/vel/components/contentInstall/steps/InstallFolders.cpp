#include <vel/components/contentInstall/steps/InstallFolders.h>

#include <vel/components/contentInstall/steps/GetArchiveInfo.h>
#include <vel/components/contentInstall/steps/PrepareDependencySpace.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/UpdateCleanup.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/FileOperations.h>
#include <quarn/stdc/StringConvert.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::components::contentInstall {

namespace {

using vel::foundation::directory::CreateError;

void recordCleanupWarning(ModifyContentMonitor& monitor, std::string message, std::string extraContext = {}) {
    ModifyContentFlowError warning;
    warning.category = InstallFlowErrorCategory::Download;
    warning.errorCode = static_cast<uint32_t>(DownloadErrorCode::CleanupFailed);
    warning.message = std::move(message);
    warning.extraContext = std::move(extraContext);
    monitor.recordWarning(warning);
}

void addFinding(std::string& diagnostics, const std::string& finding) {
    VEL_LOG(ERROR, "{}", finding);
    diagnostics += finding;
}

// Computed once per process, as the folder does not move while the service runs.
const std::string& cacheBaseFolder() {
    static const std::string folder = vel::PlatformUtils::getCommonAppPath("InstallData", "", false);
    return folder;
}

vel::Err<CreateError> withTroubleshooting(CreateError error, const std::string& path, bool checkCacheBase) {
    std::string diagnostics;
    troubleshootDirCreation(path, diagnostics, checkCacheBase);
    error.message += diagnostics;
    return vel::makeError(std::move(error));
}

bool markerExists(const std::string& cacheFolder, const char* name) {
    return Quarn::IO::File::Exists(vel::fs::joinPath(cacheFolder, name).c_str());
}

// The files this download staged: every entry of the archive directory its cache folder holds,
// and every file its download journal lists as done (the directory's copy may be gone).
std::vector<std::string> stagedNames(const std::string& cacheFolder) {
    namespace names = vel::services::downloader::names;
    std::vector<std::string> found;
    for (auto& entry : readCdCacheEntries(cacheFolder)) found.push_back(std::move(entry.fileName));
    const std::string journal(names::kDownload);
    std::map<std::string, uint32_t> done;
    if (vel::services::downloader::ListJournal::exists(cacheFolder, journal) &&
        vel::services::downloader::ListJournal::loadCrcMap(cacheFolder, done, journal).isOk()) {
        const std::string_view suffix = names::kStagedSuffix;
        for (const auto& [key, crc] : done) {
            if (key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(key.substr(0, key.size() - suffix.size()));
        }
    }
    return found;
}

}  // namespace

vel::Result<void, CreateError> createInstallFolders(const std::string& cacheFolder, const std::string& installPath) {
    auto cache = vel::foundation::directory::createDirectory(cacheFolder);
    if (cache.isError()) return withTroubleshooting(cache.unwrapErrorUnchecked(), cacheFolder, true);
    if (vel::foundation::directory::exists(cacheFolder)) {
        auto marker = vel::foundation::directory::createFile(vel::fs::joinPath(cacheFolder, kCacheCreatedMarker));
        if (marker.isError()) return vel::makeError(marker.unwrapErrorUnchecked());
    }

    auto install = vel::foundation::directory::createDirectory(installPath);
    if (install.isError()) return withTroubleshooting(install.unwrapErrorUnchecked(), installPath, false);
    if (install.peekUnchecked()) {
        auto marker = vel::foundation::directory::createFile(vel::fs::joinPath(cacheFolder, kDestCreatedMarker));
        if (marker.isError()) return vel::makeError(marker.unwrapErrorUnchecked());
    }
    return vel::makeOk();
}

void cleanupOnCancel(const std::string& cacheFolder, const std::string& installPath, bool removeCreatedFolders,
                     ModifyContentMonitor& monitor) {
    const bool cacheCreated = markerExists(cacheFolder, kCacheCreatedMarker);
    const bool destCreated = markerExists(cacheFolder, kDestCreatedMarker);

    if (prepareDependencySpace(cacheFolder, 1, monitor).isError())
        recordCleanupWarning(monitor, "Cleanup of dependencies file on cancel failed");

    if (destCreated && removeCreatedFolders) removeCreatedFolder(installPath, monitor);
    Quarn::IO::File::Remove(vel::fs::joinPath(cacheFolder, kCacheCreatedMarker).c_str());
    Quarn::IO::File::Remove(vel::fs::joinPath(cacheFolder, kDestCreatedMarker).c_str());
    deleteCdCache(cacheFolder);
    if (cacheCreated && removeCreatedFolders) removeCreatedFolder(cacheFolder, monitor);
}

void removeStagedFiles(const std::string& installPath, const std::string& journalFolder) {
    // Named before the scan below removes the download journal.
    vel::services::downloader::removeStagedCopies(installPath, stagedNames(journalFolder));
    const auto removed = vel::services::downloader::protocol::DownloadProtocol::scanAndDeleteSessionTempFiles(
            installPath, journalFolder);
    if (!removed.failed.empty()) {
        std::vector<std::string> failed(removed.failed.begin(), removed.failed.end());
        std::sort(failed.begin(), failed.end());
        VEL_LOG(WARN, "Failed to remove journal files of the staged download from folder [{}]. Files [{}]",
                journalFolder, fmt::join(failed, ","));
    }
}

void removeCreatedFolder(const std::string& path, ModifyContentMonitor& monitor) {
    vel::PlatformUtils::setLastError(0);
    if (Quarn::IO::Directory::Remove(path.c_str(), true)) return;
    const int32_t code = vel::PlatformUtils::getLastError();
    const std::string name = vel::fs::pathComponent(vel::fs::normalizePathNoTrailingSeparator(path), -1);
    recordCleanupWarning(
            monitor, "Cleanup of destination folder on cancel failed, directory not empty or cannot delete",
            fmt::format("Folder: [{}]. Error code:{} ({})", name, code, vel::PlatformUtils::getErrorAsString(code)));
}

bool troubleshootDirCreation(const std::string& path, std::string& diagnostics, bool checkCacheBase) {
    VEL_LOG(INFO, "Troubleshooting why did we fail to create folder [{}]", path);
    if (!vel::foundation::isValidUtf8(path))
        addFinding(diagnostics, fmt::format("Folder [{}] is NOT a valid UTF-8 path.", path));
    if (!vel::foundation::process::isRunningAsRoot()) {
        addFinding(diagnostics, fmt::format(" The process is running under [{}] NON-ADMIN account.",
                                            vel::PlatformUtils::getUserName()));
    }
    if (checkCacheBase && !vel::foundation::directory::exists(cacheBaseFolder()))
        VEL_LOG(WARN, "ALERT: Cache base directory [{}] does NOT exist.", cacheBaseFolder());

    // UTF-16 never needs more units than UTF-8 has bytes, so only a bad sequence cuts it short.
    std::vector<char16_t> path16(path.size() + 1, u'\0');
    const int needed = Quarn::StdC::Strlcpy(path16.data(), path.c_str(), path16.size(), path.size());
    const size_t produced = std::char_traits<char16_t>::length(path16.data());
    if (needed < 0 || static_cast<size_t>(needed) != produced) {
        addFinding(diagnostics,
                   fmt::format(" ConvertPath function failed to convert utf8 path=[{}] to path16 (destLength=[{}]).",
                               path, produced));
    }
    return false;
}

}  // namespace vel::components::contentInstall
