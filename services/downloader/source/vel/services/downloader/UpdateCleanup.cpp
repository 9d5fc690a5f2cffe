/*
 * Deletes what an update leaves in the install and journal folders: staged, backup and patch
 * files, journals and the folders these leave empty. A full cleanup sweeps the per-file
 * temporaries first, then the fixed-name files, and on request writes a new main crc map from the
 * required archive files; a cancelled update takes the same path without the map. Names from the
 * archive or the plan must resolve inside the install folder before a path there is built from
 * them. Within a cleanup, failed deletions are logged or ignored, and only the map steps return an
 * error.
 */
#include <vel/services/downloader/UpdateCleanup.h>

#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/KvpInfo.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/DirectoryOperations.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vel::services::downloader {

namespace {

// Counts the first try too. Deleting the old map and saving the new one each have their own three
// tries, with no wait between them.
constexpr int kCrcMapAttempts = 3;

foundation::FixedLengthWait removalRetries() {
    return foundation::FixedLengthWait(10, std::chrono::milliseconds(1000));
}

std::string withSuffix(const std::string& path, std::string_view suffix) { return fmt::format("{}{}", path, suffix); }

// The path below the install folder for a name from the archive or the plan, or nothing (and a
// warning) when it would leave the folder.
std::optional<std::string> insidePath(const std::string& installFolder, const std::string& name, const char* what) {
    // Archive and plan names may use backslashes, which are ordinary file name characters on this
    // platform: without the replacement "a\b.bin" would be resolved as one component instead of a
    // file in "a".
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    auto resolved = vel::fs::resolveInside(installFolder, relative);
    if (resolved.isError()) {
        VEL_LOG(WARN, "Skipped {} [{}]: {}", what, name, resolved.peekErrorUnchecked());
        return std::nullopt;
    }
    return std::move(resolved).unwrapUnchecked();
}

// Looks at the entry itself, so a dangling link exists. Any lstat failure, not just a missing
// entry, reads as absent.
bool entryExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Climbs from the file's parent towards the root and removes each folder found empty, ending at
// the first one that has to stay. With root "/g" and file "/g/a/b/f.bin" it tries "/g/a/b", then
// "/g/a", and stops at "/g", which is never removed.
void PruneEmptyParentDirectories(const std::string& root, const std::string& filePath) {
    std::string file = filePath;
    std::replace(file.begin(), file.end(), '\\', '/');
    const std::filesystem::path rootPath(vel::fs::normalizePathNoTrailingSeparator(root));
    std::filesystem::path folder = std::filesystem::path(vel::fs::normalizePathNoTrailingSeparator(file)).parent_path();
    while (true) {
        // Strictly below the root, component by component: "/a/game" is not below "/a/game/" nor
        // "/a/gam".
        const auto [rootEnd, folderEnd] = std::mismatch(rootPath.begin(), rootPath.end(), folder.begin(), folder.end());
        // The first test catches a folder outside the root, the second the root itself, where the
        // two paths run out together.
        if (rootEnd != rootPath.end() || folderEnd == folder.end()) {
            return;
        }
        struct stat st {};
        // A link to a directory ends the climb, because lstat does not follow it.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return;
        }
        std::error_code error;
        if (!std::filesystem::is_empty(folder, error) || error) {
            return;
        }
        if (::rmdir(folder.c_str()) != 0) {
            VEL_LOG(WARN, "Failed to remove empty directory [{}]; error[{}]", folder.string() + "/",
                    std::strerror(errno));
            return;
        }
        folder = folder.parent_path();
    }
}

// Clears one file's temporaries. Unlink results are ignored because a file seldom has every kind.
// The journals are keyed by the archive name plus a suffix, not by the resolved path. Pruning
// comes last, since a folder can be empty only after the temporaries in it are gone. A name that
// leaves the install folder keeps its journals as well.
void cleanupFileTemps(const protocol::Params& params, const archive::ZipFileInfo& file) {
    const auto path = insidePath(params.installFolder, file.fileName, "cleaning up the temporary files of");
    if (!path) {
        return;
    }
    for (std::string_view suffix : {std::string_view(".quarnPatchBFI"), std::string_view(".quarnPatchDiff"),
                                    names::kStagedSuffix, names::kBackupSuffix}) {
        ::unlink(withSuffix(*path, suffix).c_str());
    }
    StandardJobJournal::remove(params.journalFolder, withSuffix(file.fileName, names::kLocalSuffix), false);
    StandardJobJournal::remove(params.journalFolder, withSuffix(file.fileName, names::kStagedSuffix),
                               file.compressionMethod == 8);
    PruneEmptyParentDirectories(params.installFolder, *path);
}

namespace {

// Has to match the suffixes the single-file overload unlinks, or the folder sweep and the
// single-file removal would clear different files.
constexpr std::array<std::string_view, 4> kFileTempSuffixes = {".quarnPatchBFI", ".quarnPatchDiff",
                                                               names::kStagedSuffix, names::kBackupSuffix};

// The name's path below the install folder, worked out from the text alone: nothing when it is
// absolute, holds a NUL or climbs out with "..".
std::optional<std::string> lexicalRelativePath(const std::string& name) {
    // A leading backslash counts as absolute too, since both separators are accepted below.
    if (name.empty() || name.front() == '/' || name.front() == '\\' || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // Views into name, which outlives them; nothing is copied until the parts are joined.
    std::vector<std::string_view> parts;
    std::string_view rest(name);
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of("/\\");
        const std::string_view part = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." may cancel an earlier part but not go above the start: "a/../c.bin" gives
            // "c.bin", while "a/../../c.bin" finds no part left at the second ".." and gives
            // nothing.
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Names such as "." or "a/.." come down to the install folder itself, which is no file.
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (const std::string_view part : parts) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

// The path's name below root without the suffix, when its file name ends with it.
std::optional<std::string> nameWithoutSuffix(const std::filesystem::path& root, const std::filesystem::path& path,
                                             std::string_view suffix) {
    const std::string name = path.filename().string();
    // A name that is nothing but the suffix is refused too, as no file name would be left in front
    // of it.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    std::string relative = path.lexically_relative(root).generic_string();
    // The file name ends the relative path, so cutting there removes just the suffix:
    // "data/a.pak.quarnPatchBFI" has 24 characters, loses 14 and becomes "data/a.pak", the form in
    // which lexicalRelativePath gives names.
    relative.resize(relative.size() - suffix.size());
    return relative;
}

// Asks StandardJobJournal for the path and keeps the last component, because the journal sweep
// compares bare file names. Building the name here instead would miss the sanitising done there.
std::string journalFileName(const std::string& folder, const std::string& key, bool stateFile) {
    const std::string path =
            stateFile ? StandardJobJournal::stateFilePath(folder, key) : StandardJobJournal::journalPath(folder, key);
    return std::filesystem::path(path).filename().string();
}

// Each regular file of the folder (and, when recursive, below it, never through a link) for
// which take answers true is removed.
template <class Take>
void removeMatching(const std::string& folder, bool recursive, Take&& take) {
    namespace stdfs = std::filesystem;
    // symlink_status describes the link and not its target, so a link is never taken. ENOENT means
    // the file went away in the meantime, which is the wanted outcome.
    const auto visit = [&](const stdfs::directory_entry& entry) {
        std::error_code error;
        if (entry.symlink_status(error).type() == stdfs::file_type::regular && !error && take(entry.path()) &&
            ::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
            VEL_LOG(WARN, "Failed to remove file[{}]; error[{}]", entry.path().string(), std::strerror(errno));
        }
    };
    std::error_code error;
    if (recursive) {
        // Directory links are not entered, as the option that follows them is not set. Folders
        // without read permission are passed over; another iteration error ends the walk, and what
        // was removed by then stays removed.
        for (stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, error);
             !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
            visit(*it);
        }
    } else {
        for (stdfs::directory_iterator it(folder, error); !error && it != stdfs::directory_iterator();
             it.increment(error)) {
            visit(*it);
        }
    }
}

}  // namespace

// The same files as cleanupFileTemps of each record, found by one walk of each folder: with many
// files the removal of every name with every suffix, nearly all of them absent, was the cost.
// Nothing is reached through a link, so a name that only a link leads elsewhere is left alone.
void cleanupFileTemps(const protocol::Params& params) {
    namespace stdfs = std::filesystem;
    // First the wanted names are gathered: cleaned paths below the install folder, bare journal
    // file names, and each parent folder of a file. The walks then need one set lookup per
    // candidate instead of several system calls per archive entry.
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> journals;
    std::set<std::string> folders;
    for (const archive::ZipFileInfo& file : params.archiveEntries) {
        const auto relative = lexicalRelativePath(file.fileName);
        if (!relative) {
            VEL_LOG(WARN, "Skipped cleaning up the temporary files of [{}]: it leaves the install folder",
                    file.fileName);
            continue;
        }
        files.insert(*relative);
        // Adds the parents from the deepest up: "a/b/c.bin" gives "a/b", then "a". A folder
        // already in the set had its own parents added along with it, so the loop can stop there.
        for (size_t cut = relative->rfind('/'); cut != std::string::npos && cut > 0;
             cut = relative->rfind('/', cut - 1)) {
            if (!folders.insert(relative->substr(0, cut)).second) break;
        }
        // Journal keys are made from the archive name as it stands, not from the cleaned one,
        // because the single-file overload uses that key and a different spelling could give a
        // different journal file.
        journals.insert(journalFileName(params.journalFolder, withSuffix(file.fileName, names::kLocalSuffix), false));
        const std::string staged = withSuffix(file.fileName, names::kStagedSuffix);
        journals.insert(journalFileName(params.journalFolder, staged, false));
        // Method 8 is deflate in the ZIP format; the inflater's saved state belongs to such
        // entries.
        if (file.compressionMethod == 8) journals.insert(journalFileName(params.journalFolder, staged, true));
    }

    const stdfs::path root(vel::fs::normalizePathNoTrailingSeparator(params.installFolder));
    removeMatching(root.string(), true, [&](const stdfs::path& path) {
        for (const std::string_view suffix : kFileTempSuffixes) {
            // The first suffix that fits decides, and the file goes only if the name in front of
            // it is in the archive. A file with such a suffix but an unknown name is left alone.
            if (const auto relative = nameWithoutSuffix(root, path, suffix)) return files.count(*relative) != 0;
        }
        return false;
    });
    // Not recursive: the journals lie directly in the journal folder.
    removeMatching(params.journalFolder, false,
                   [&](const stdfs::path& path) { return journals.count(path.filename().string()) != 0; });

    // Deepest first, so that a folder emptied by its children's removal goes too; rmdir takes
    // only an empty folder and never follows a link.
    std::vector<std::string> byDepth(folders.begin(), folders.end());
    // More slashes means deeper, so "a/b/c" comes before "a/b" and "a". Folders of equal depth
    // cannot contain each other, so their order does not matter.
    std::sort(byDepth.begin(), byDepth.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& folder : byDepth) {
        const stdfs::path path = root / folder;
        // These errors are expected and stay silent: a folder still in use gives ENOTEMPTY or
        // EEXIST, depending on the file system, one that is already gone ENOENT, and a link or
        // file in its place ENOTDIR.
        if (::rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT &&
            errno != ENOTDIR) {
            VEL_LOG(WARN, "Failed to remove empty directory [{}]; error[{}]", path.string() + "/",
                    std::strerror(errno));
        }
    }
}

// Removes the staged copies of the given names with one walk of the install folder. Journals,
// backups and emptied folders stay. Names that leave the folder are dropped without a message.
void removeStagedCopies(const std::string& installFolder, const std::vector<std::string>& names) {
    namespace stdfs = std::filesystem;
    std::unordered_set<std::string> files;
    for (const std::string& name : names) {
        if (auto relative = lexicalRelativePath(name)) files.insert(std::move(*relative));
    }
    // With no usable name the walk could remove nothing, so its cost is saved.
    if (files.empty()) {
        return;
    }
    const stdfs::path root(vel::fs::normalizePathNoTrailingSeparator(installFolder));
    removeMatching(root.string(), true, [&](const stdfs::path& path) {
        const auto relative = nameWithoutSuffix(root, path, names::kStagedSuffix);
        return relative && files.count(*relative) != 0;
    });
}

void deleteNamedTempFiles(const std::string& installFolder, const std::string& journalFolder) {
    const std::string kvpInfo = vel::fs::joinPath(installFolder, names::kKvpInfoFolder);
    for (const char* name : {"installerdata.kpp", "inplaceinstallerdata.kpp"}) {
        const std::string path = vel::fs::joinPath(kvpInfo, name);
        // Checked first so that a file that was never there does not log a failure.
        if (entryExists(path) && ::unlink(path.c_str()) != 0) {
            VEL_LOG(DEBUG, "Failed to delete file {} {}", path, PlatformUtils::getLastError());
        }
    }
    (void)foundation::directory::tryRemoveFolder(
            kvpInfo, [](uint8_t) { VEL_LOG(DEBUG, "Failed to delete folder err: {}", PlatformUtils::getLastError()); },
            removalRetries());
    for (std::string_view name : names::kCleanupOrder) {
        // This one is unlinked as a plain file; the other names go through ListJournal, which
        // works out their paths from folder and name.
        if (name == names::kInPlaceSourceCache) {
            ::unlink(vel::fs::joinPath(journalFolder, name).c_str());
        } else {
            ListJournal::remove(journalFolder, std::string(name));
        }
    }
}

void deleteNamedTempFiles(const protocol::Params& params) {
    deleteNamedTempFiles(params.installFolder, params.journalFolder);
}

Result<void, DownloadError> cleanup(const protocol::Params& params, bool rewriteCrcMap) {
    VEL_LOG(INFO, "Cleanup directory=[{}]", params.installFolder);
    cleanupFileTemps(params);
    deleteNamedTempFiles(params);
    if (!rewriteCrcMap) {
        return makeOk();
    }

    const std::string mainMap = journalFilePath(params.journalFolder, "");
    for (int attempt = 1;; ++attempt) {
        // An absent map counts as deleted, so a first run passes straight through.
        if (!entryExists(mainMap) || ::unlink(mainMap.c_str()) == 0) {
            break;
        }
        // After the third failure the old map is still in place and no new one is written over it.
        if (attempt == kCrcMapAttempts) {
            return makeError(makeDownloadError(DownloadErrorCode::CleanupFailed, "Failed to delete the main crc map",
                                               {}, PlatformUtils::getLastError()));
        }
    }

    ListJournal map(params.journalFolder, "");
    for (const DownloadArchiveFile& e : params.archiveFiles) {
        // The index comes from a separate list, so it is checked against the entries before use; a
        // record past the end is left out of the map. Files that are not required are left out as
        // well.
        if (e.required && e.index < params.archiveEntries.size()) {
            const archive::ZipFileInfo& file = params.archiveEntries[e.index];
            map.add(file.fileName, file.crc32, false);
        }
    }
    // Saves the same filled map again on each try; the entries are not gathered anew.
    for (int attempt = 1;; ++attempt) {
        auto saved = map.save();
        if (saved.isOk()) {
            return makeOk();
        }
        if (attempt == kCrcMapAttempts) {
            DownloadError error = saved.unwrapErrorUnchecked();
            // Puts the failed step in front of the saved error's context and keeps the rest of
            // that error as it was.
            error.extraContext = fmt::format("failed to write the main crc map;{}", error.extraContext);
            return makeError(std::move(error));
        }
    }
}

// Turns a stop into its result code. A pause touches nothing on disk, so the journals are still
// there to resume from; a cancel cleans up first.
int stopIfCancelled(const protocol::Params& params, bool cancelled, protocol::Monitor& monitor) {
    if (!cancelled) {
        return static_cast<int>(protocol::Success::Paused);
    }
    // A cleanup error is passed on as a warning and does not change the result, which stays
    // Cancelled.
    if (auto cleaned = cleanup(params, false); cleaned.isError()) {
        monitor.onWarning.notify(cleaned.peekErrorUnchecked());
    }
    return static_cast<int>(protocol::Success::Cancelled);
}

// Applies the plan's removals to the install folder, files before folders, so that a folder whose
// files were all removed can be found empty.
void deleteRemovedKvpFiles(const protocol::Params& params, const KvpInfo& info) {
    // Both lists go through the same normalising, so "a\b.bin" in one equals "a/b.bin" in the
    // other. The comparison stays case-sensitive.
    const auto normalized = [](std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return vel::fs::normalizePathNoTrailingSeparator(path);
    };
    std::set<std::string> added;
    for (kvp::patchplan::FileIndex index : kvp::patchplan::getAddedFiles(info.plan)) {
        // Indices from the plan are checked before use, here and in both loops below; one out of
        // range is skipped.
        if (index.index < info.plan.targetFiles.size()) {
            added.insert(normalized(info.plan.targetFiles[index.index].path));
        }
    }
    for (kvp::patchplan::FileIndex index : kvp::patchplan::getRemovedFiles(info.plan)) {
        if (index.index >= info.plan.sourceFiles.size()) {
            continue;
        }
        const std::string path = normalized(info.plan.sourceFiles[index.index].path);
        // A path that is both removed and added holds the new file by name, so deleting it would
        // lose what the plan adds.
        if (added.count(path) != 0) {
            continue;
        }
        // The file's "_KvP_ConflictSrc" companion goes with it. Neither unlink is checked, as
        // either file may be absent.
        if (const auto full = insidePath(params.installFolder, path, "deleting the removed file")) {
            ::unlink(full->c_str());
            ::unlink(withSuffix(*full, "_KvP_ConflictSrc").c_str());
        }
    }
    for (uint32_t index : kvp::patchplan::getRemovedFolders(info.plan)) {
        if (index >= info.plan.sourceFolders.size()) {
            continue;
        }
        const auto folder =
                insidePath(params.installFolder, normalized(info.plan.sourceFolders[index].generic_string()),
                           "removing the removed folder");
        // The install folder itself is never the plan's to remove.
        if (!folder || *folder == vel::fs::normalizePathNoTrailingSeparator(params.installFolder)) {
            continue;
        }
        // A folder that still has contents is left without a message; a failed removal is logged
        // and the loop goes on.
        if (Quarn::IO::Directory::IsEmpty(folder->c_str(), 2, true) &&
            foundation::directory::tryRemoveFolder(*folder, {}, removalRetries()) == io::IoResult::Failure) {
            VEL_LOG(ERROR, "Failed to remove folder [{}]", *folder);
        }
    }
}

}  // namespace vel::services::downloader

namespace vel::services::downloader::protocol {

DeleteStandardJobJournalsResult DownloadProtocol::scanAndDeleteSessionTempFiles(const std::string& installFolder,
                                                                                const std::string& journalFolder) {
    DeleteStandardJobJournalsResult result;
    result.found.max_load_factor(1.0F);
    result.failed.max_load_factor(1.0F);
    // One walk of the journal folder for each extension, both adding to the same result.
    for (std::string_view extension : {names::kJobJournalExtension, names::kStreamStateExtension}) {
        auto walked = foundation::directory::iterate(fs::Path(journalFolder), [&](const fs::DirectoryEntryView& entry) {
            std::error_code error;
            if (!entry.entry().is_regular_file(error) || error || entry.path().find(extension) == std::string::npos) {
                return false;
            }
            const std::string name = entry.entry().path().filename().string();
            // Recorded before the removal is tried, so failed is always a subset of found, and a
            // name in found alone was removed.
            result.found.insert(name);
            if (!foundation::file::tryRemoveFile(fs::Path(entry.path()), {}, removalRetries())) {
                result.failed.insert(name);
            }
            return false;
        });
        // A walk that fails is only logged; the result keeps the names seen up to then, and the
        // next extension is still tried.
        if (walked.isError()) {
            VEL_LOG(DEBUG, "Check existing journal files error: {}", walked.peekErrorUnchecked());
        }
    }
    // The fixed-name files are removed too, but their outcome does not appear in the result.
    deleteNamedTempFiles(installFolder, journalFolder);
    return result;
}

}  // namespace vel::services::downloader::protocol
