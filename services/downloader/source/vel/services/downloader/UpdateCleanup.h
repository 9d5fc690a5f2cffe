#pragma once

// What an update leaves behind and who removes it: the per-file temporaries in the install
// folder, the per-file and job-wide journals in the journal folder, folders left empty, the
// patch-plan files, and the main CRC map rewritten after a finished update. All best effort except
// the CRC map. Everything runs on the caller's thread.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/Protocol.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace vel::services::downloader {

struct KvpInfo;

// After a finished attempt (rewriteCrcMap true) or a cancel (false). Fails only on the CRC map:
// "Failed to delete the main crc map" or "failed to write the main crc map;...".
Result<void, DownloadError> cleanup(const protocol::Params& params, bool rewriteCrcMap);

// One file's staged copy, backup, patch files and per-file journals, then its empty folders.
// A name that leaves the install folder is skipped with a warning.
void cleanupFileTemps(const protocol::Params& params, const archive::ZipFileInfo& file);
// The same for every record of the job.
void cleanupFileTemps(const protocol::Params& params);

// Each "<name>_DiP_Staged" below the install folder for the names given (relative paths, as the
// archive and the journals spell them), found by one walk that never follows a link; a name that
// would leave the folder matches nothing. Any other staged file is left where it is.
void removeStagedCopies(const std::string& installFolder, const std::vector<std::string>& names);

// Removes the empty folders from the file's parent up, only those strictly below root (compared
// by path components, so a trailing '/' on root makes no difference).
void PruneEmptyParentDirectories(const std::string& root, const std::string& filePath);

// The patch-plan files and folder, then the job-wide journals and the memory-buffer cache file
// in their fixed order.
void deleteNamedTempFiles(const std::string& installFolder, const std::string& journalFolder);
void deleteNamedTempFiles(const protocol::Params& params);

// 1 for a pause; 2 after the clean-up for a cancel, whose failure goes to the monitor.
int stopIfCancelled(const protocol::Params& params, bool cancelled, protocol::Monitor& monitor);

// The files and folders the patch plan removes from the game, with the moved-aside copies.
void deleteRemovedKvpFiles(const protocol::Params& params, const KvpInfo& info);

}  // namespace vel::services::downloader

namespace vel::services::downloader::protocol {

struct DeleteStandardJobJournalsResult {
    std::unordered_set<std::string> found;   // file names of the journal files found
    std::unordered_set<std::string> failed;  // those that could not be deleted
};

struct DownloadProtocol {
    // Every per-job journal and stream-state file of the journal folder, then the named temporary
    // files, when a download starts afresh.
    static DeleteStandardJobJournalsResult scanAndDeleteSessionTempFiles(const std::string& installFolder,
                                                                         const std::string& journalFolder);
};

}  // namespace vel::services::downloader::protocol
