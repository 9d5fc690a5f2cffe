#pragma once

// Moves the staged files of an attempt into place, on up to four "Destage" threads, keeping each
// installed file as "<path>.quarnold" first; when a move fails, every file destaged so far goes
// back to its staged name and its backup back into place, so the game keeps its old content and
// the staged work survives for the next try.

#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/Protocol.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

namespace vel::services::downloader {

// The shared state of one destage run; the references are destageFiles' locals.
struct DestageParams {
    protocol::Monitor& monitor;
    const std::string& installPath;
    DownloadError& error;  // guarded by mutex
    std::mutex& mutex;
    std::unordered_set<std::string>& destagedFiles;  // guarded by mutex: names backed up in this run
    int64_t& destagedCount;                          // guarded by mutex
    uint64_t totalCount = 0;
};

// Every file of params with a staged copy; on failure the first failing file's error, after the
// roll-back, with both CRC maps deleted.
Result<void, DownloadError> destageFiles(protocol::Monitor& monitor, const protocol::Params& params, bool isRunningKvp,
                                         bool isInPlaceUpdate);

// True when the run must stop because this file failed.
bool destageFileRun(DestageParams& params, const std::string& relativeName, bool isRunningKvp, bool isInPlaceUpdate);

// The installed file at path to its backup name; nothing to do for a new file.
Result<void, DownloadError> backupFile(const std::string& path);
// The staged copy of path to path.
Result<void, DownloadError> destageFile(const std::string& path);
// Undoes one file's destaging; failures are only logged.
void moveDestageBack(const std::string& installPath, const std::string& relativeName);

}  // namespace vel::services::downloader
