#pragma once

// How a sync sees a game's saves on the local disk: the files its criteria select, each content's
// identity (size and MD5), the snapshot id of a set of files, the portable form of local paths,
// and the small per-game state files. Free functions without state; the ones that touch the disk
// block and run on "global-io".

#include <vel/domain/model/Identifiers.h>
#include <vel/services/cloudsync/PathSubstituter.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vel::services::cloudsync {

struct SnapshotIdTag {};
// The base64 text of an MD5 digest; empty by default.
using SnapshotId = vel::domain::model::StringId<SnapshotIdTag>;

struct LocalPath {
    std::string path;          // full local path, or its portable form with a path variable
    int64_t created = 0;       // status-change time, epoch seconds; 0 when unknown
    int64_t lastModified = 0;  // epoch seconds; 0 when unknown

    bool operator==(const LocalPath&) const = default;
};

// One distinct content and every path that holds it; the cloud manifest lists the same record.
struct File {
    int64_t size = 0;
    std::string href;  // "content/{key}" for content found locally
    std::string md5;   // base64 of the raw digest
    std::vector<LocalPath> localPaths;

    bool operator==(const File&) const = default;
};

// Keyed by "{size}-{lower-case hex md5}", the file id.
using FilesMap = std::unordered_map<std::string, File>;

struct LocalState {
    FilesMap filesMap;
    std::vector<SnapshotId> history;  // oldest first
    SnapshotId currentLocalSnapshotId;
    SnapshotId incompleteLocalSnapshotId;  // of the files non-recursive matching selects; never stored
    vel::domain::model::personae::UserIdStr userId;
    uint64_t totalSize = 0;  // each content once
};

enum class PathConversion : int32_t { Expand = 0, Shrink = 1 };

// MD5 of the sorted raw digests, one per local path; an md5 that is not base64 is left out.
SnapshotId calculateSnapshotId(const FilesMap& filesMap);
// Regular files below the criteria's roots that an include rule matches and neither an ignored
// extension nor an exclude rule removes. Links are never selected, nor anything under a linked
// folder below a root. Never throws.
std::unordered_set<std::string> findFilesToSync(const SaveFileCriteria& criteria, bool recursive);
FilesMap buildFilesMap(const std::unordered_set<std::string>& paths);
// A path that does not convert is left as it was, with a WARN and a "game.cloud.warn".
void convertFilePaths(File& file, const PathSubstituter& substituter, PathConversion conversion);
bool hasExcludedExtension(const std::unordered_set<std::string>& extensions, const std::string& path);
uint64_t newestLastModified(const LocalState& state);
// The href without "content/".
std::string createFileId(const std::string& remoteHref);

std::string getLastSyncPath(const std::string& folder, const vel::domain::model::cloudsync::CloudId& cloudId);
std::string getBackupPath(const std::string& folder, const vel::domain::model::cloudsync::CloudId& cloudId);
std::string getSyncCountPath(const std::string& folder, const vel::domain::model::cloudsync::CloudId& cloudId,
                             const vel::domain::model::personae::UserIdStr& userId);
// The number at the start of the first line; 0 when there is none or the file is not a regular one.
int32_t readSyncCount(const std::string& path);
// Replaces the file (never writing through a link) with the count plus one.
void incrementSyncCount(const std::string& path);
void removeLocalFile(const std::string& path);

}  // namespace vel::services::cloudsync
