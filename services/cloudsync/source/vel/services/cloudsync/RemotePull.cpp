/*
 * Turns a cloud manifest into downloads and brings the local folders in line with it. Each
 * manifest path must pass the root, link and rule checks before it becomes a target, and paths
 * that already hold the same content drop out. Once files are written, ownership is handed down
 * from the root folder one level at a time. Removal works the other way round: it starts from the
 * paths in the local state and spares those the manifest names. The functions share no state; what
 * links them is the criteria, whose roots bound both writing and deleting.
 */
#include <vel/services/cloudsync/RemotePull.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/cloudsync/CloudTelemetry.h>
#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/cloudsync/SaveFolderFiles.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/FnMatch.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::SyncStatus;
using vel::services::DownloadResult;

// The folder is compared as a plain, case-sensitive prefix, while the pattern is matched against
// the whole path with case folded. An empty rule list matches nothing, so without include rules
// every path is refused, and without exclude rules none is excluded.
bool matchesAnyRule(const std::string& path, const std::vector<SaveFileCriteria::Rule>& rules) {
    for (const SaveFileCriteria::Rule& rule : rules) {
        if (path.compare(0, rule.folder.size(), rule.folder) != 0) continue;
        if (Quarn::IO::FnMatch(rule.pattern.c_str(), path.c_str(), Quarn::IO::kFnMatchCaseFold)) return true;
    }
    return false;
}

// Below the root every component that exists must be a real folder, and the file a regular one: the
// scan never selects anything else, so nothing else is written.
vel::Result<void, std::string> checkPartsBelowRoot(const SaveFilePlace& place) {
    size_t at = 0;
    for (;;) {
        const size_t slash = place.relative.find('/', at);
        // For the relative path "a/b.sav" the first round examines "a" as a folder and the second
        // the whole path as a file. On the last round slash is npos, and substr then yields the
        // full string.
        const std::string prefix = place.root + place.relative.substr(0, slash);
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0) return vel::makeOk();  // made by the pull
        if (slash == std::string::npos) {
            if (S_ISREG(info.st_mode)) return vel::makeOk();
            return vel::makeError("not a regular file: " + prefix);
        }
        if (!S_ISDIR(info.st_mode)) return vel::makeError("not a folder: " + prefix);
        at = slash + 1;
    }
}

// Copying is deleted because two holders of one descriptor would close it twice.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

vel::Result<void, std::string> checkRemotePath(const SaveFileCriteria& criteria, const std::string& path) {
    if (path.empty() || path.front() != '/') return vel::makeError(std::string("not an absolute path"));
    auto place = placeInRoots(criteria, path);
    if (!place.isOk()) return vel::makeError(place.peekErrorUnchecked());
    auto parts = checkPartsBelowRoot(place.peekUnchecked());
    if (!parts.isOk()) return parts;
    // The rules see the root and relative part joined, not the text from the manifest, so they
    // judge the place that would be written. An exclude rule wins over an include rule.
    const std::string resolved = place.peekUnchecked().root + place.peekUnchecked().relative;
    if (!matchesAnyRule(resolved, criteria.includeRules)) return vel::makeError(std::string("no include rule"));
    if (matchesAnyRule(resolved, criteria.excludeRules)) return vel::makeError(std::string("an exclude rule"));
    return vel::makeOk();
}

// Requests appended before an error stay in the output, so a caller must look at the result before
// using them.
vel::Result<void, std::string> populateRemotePullRequests(const RemoteState& remoteState, const LocalState& localState,
                                                          const SaveFileCriteria& criteria, RemotePullRequests& out) {
    for (const File& file : remoteState.manifest.files) {
        const std::string fileId = createFileId(file.href);
        // Holds the accepted paths of one manifest file; a path listed twice yields a single
        // target.
        std::unordered_set<std::string> targets;
        for (const LocalPath& local : file.localPaths) {
            if (hasExcludedExtension(criteria.ignoredExtensions, local.path)) continue;
            if (targets.count(local.path) != 0) continue;
            auto allowed = checkRemotePath(criteria, local.path);
            if (!allowed.isOk()) {
                // The manifest comes from outside; a root service must not write where it points.
                VEL_LOG(WARN, "[CloudSync] Skipping remote path outside the save folders [{}]: {}", local.path,
                        allowed.peekErrorUnchecked());
                sendCloudEvent("game.cloud.warn", "remote path outside the save folders", local.path);
                continue;
            }
            targets.insert(local.path);
        }
        // An equal file id means equal content, so only the places that lack it remain. If the
        // manifest lists "/s/a" and "/s/b" and the local state has this content at "/s/a", only
        // "/s/b" is requested; if it has both, there is no request.
        if (const auto found = localState.filesMap.find(fileId); found != localState.filesMap.end()) {
            for (const LocalPath& local : found->second.localPaths) {
                if (targets.erase(local.path) != 0) {
                    VEL_LOG(DEBUG, "[CloudSync] Remote file already exist locally: [{}]", local.path);
                }
            }
        }
        if (targets.empty()) continue;
        RemotePullRequest request;
        request.resource = file.href;
        // A negative size becomes 0, since the cast alone would turn -1 into the largest 64-bit
        // value.
        request.size = file.size < 0 ? 0 : static_cast<uint64_t>(file.size);
        // Decoded only for files that still have targets, so a malformed hash on content already
        // in place does not end the pull.
        auto digest = vel::foundation::base64Decode(file.md5);
        if (!digest.isOk()) {
            return vel::makeError("Invalid base64 encoding found in content hash: " + digest.peekErrorUnchecked());
        }
        request.md5Digest = digest.unwrapUnchecked();
        // Written to the resolved place, which is the path itself once it passed the check.
        for (const std::string& target : targets) request.localPaths.insert(vel::fs::normalizePath(target, false));
        out.push_back(std::move(request));
    }
    return vel::makeOk();
}

SyncStatus syncStatusFromDLResult(DownloadResult result) {
    const auto value = static_cast<int32_t>(result);
    // The result can carry an HTTP status as its number, for example 503. This range is tested
    // ahead of the switch, which names no case for such statuses.
    if (value >= 400 && value <= 599) return SyncStatus::CloudServerError;
    switch (result) {
    case DownloadResult::Success: return SyncStatus::Complete;
    case DownloadResult::Paused:
    case DownloadResult::PausedOnError:
    case DownloadResult::EmptyResponse: return SyncStatus::CloudServerError;
    case DownloadResult::FileWriteError:
    case DownloadResult::FileRenameError:
    case DownloadResult::FileCopyError:
    case DownloadResult::TempFileDoneRenameError:
    case DownloadResult::TempFolderRemovalSkipped:
    case DownloadResult::TempFolderRemovalError:
    case DownloadResult::OldTempFileRemovalError:
    case DownloadResult::TempFileUnzipError:
    case DownloadResult::BadHash: return SyncStatus::CorruptedDataError;
    case DownloadResult::ConnectionTimeoutError:
    case DownloadResult::SecureConnectionError: return SyncStatus::ConnectionError;
    case DownloadResult::InsufficientDiskSpace: return SyncStatus::LowDiskSpaceError;
    case DownloadResult::UnknownError:
    case DownloadResult::UnknownNetworkError:
    case DownloadResult::SubmissionFailed: return SyncStatus::Unknown;
    case DownloadResult::Canceled: return SyncStatus::Canceled;
    }
    // Reached only by a number outside 400 to 599 that no case names.
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid download result value[{}]", value);
    return SyncStatus::Unknown;
}

// Call it after the file is written, because the walk stops at the first entry that does not
// exist. Going from the root down matters: with a root folder owned by 501:20 and a new "a/b.sav"
// owned by 0:0, "a" becomes 501:20 first, and "b.sav" then takes its owner from the updated "a".
void adoptFolderOwner(const SaveFileCriteria& criteria, const std::string& path) {
    if (::geteuid() != 0) return;
    auto placed = placeInRoots(criteria, path);
    if (!placed.isOk()) return;
    const SaveFilePlace& place = placed.peekUnchecked();
    // The root itself may be reached through a link; below it, O_NOFOLLOW refuses them.
    auto folder = std::make_unique<Descriptor>(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t at = 0;
    while (folder->fd >= 0 && at < place.relative.size()) {
        const size_t slash = place.relative.find('/', at);
        const std::string name = place.relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? place.relative.size() : slash + 1;
        // Doubled or leading slashes give empty names, which are passed over.
        if (name.empty()) continue;
        struct stat parent {};
        struct stat entry {};
        if (::fstat(folder->fd, &parent) != 0 ||
            ::fstatat(folder->fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        if (S_ISLNK(entry.st_mode)) return;
        // Only what this process made: what the user or another owner holds stays theirs.
        if (entry.st_uid == ::geteuid() && (entry.st_uid != parent.st_uid || entry.st_gid != parent.st_gid) &&
            ::fchownat(folder->fd, name.c_str(), parent.st_uid, parent.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
            VEL_LOG(WARN, "[CloudSync] Could not give [{}] the owner of its folder", path);
        }
        if (!S_ISDIR(entry.st_mode)) return;
        // The next level is opened relative to the current descriptor, which is released only
        // after openat has returned. A failed open stores -1 and ends the loop.
        folder = std::make_unique<Descriptor>(
                ::openat(folder->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

// Paths are compared, not contents: a local file that differs from the cloud's is kept as long as
// the manifest names its path. A file absent from the given local state is not touched, and an
// empty manifest leaves every path in that state up for deletion.
SyncStatus deleteFromLocal(const RemoteState& remoteState, const LocalState& localState,
                           const SaveFileCriteria& criteria) {
    VEL_LOG(DEBUG, "[CloudSync] Deleting unused files from local...");
    std::unordered_set<std::string> deletion;
    for (const auto& [key, file] : localState.filesMap) {
        for (const LocalPath& local : file.localPaths) deletion.insert(local.path);
    }
    for (const File& file : remoteState.manifest.files) {
        for (const LocalPath& local : file.localPaths) {
            // The pull wrote the normalised form of the path.
            const bool raw = deletion.erase(local.path) != 0;
            // Kept as a separate statement so that both forms are erased; joined by a
            // short-circuiting "or", the second erase would be skipped after a hit on the first.
            const bool normalised = deletion.erase(vel::fs::normalizePath(local.path, false)) != 0;
            if (raw || normalised) {
                VEL_LOG(DEBUG, "[CloudSync] Removing local file from deletion set that exists on remote: [{}]",
                        local.path);
            }
        }
    }
    // The set has no order, and files removed before a failure stay removed.
    for (const std::string& path : deletion) {
        auto place = placeInRoots(criteria, path);
        if (place.isOk()) notifySaveFileStep(SaveFileStep::Removing, path);
        // The test for a failed placement comes first, so the place is read only when there is
        // one.
        if (!place.isOk() || removeWithRetries(place.peekUnchecked()) != SaveFileRemoval::Removed) {
            VEL_LOG(WARN, "[CloudSync] Error removing local file [{}]", path);
            return SyncStatus::LocalFileDeletionError;
        }
        VEL_LOG(DEBUG, "[CloudSync] Successfully deleted local file [{}]", path);
    }
    return SyncStatus::Complete;
}

}  // namespace vel::services::cloudsync
