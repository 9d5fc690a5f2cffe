#pragma once

// Stateless file and range helpers shared by the download engine and its callers: archive
// range reads (HTTP or local), destination folders and preallocated files, renames with
// retries and a copy fallback, free space, leftover removal and the invalid-files text. Any
// thread; nothing is kept between calls.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/domain/model/installJobs/VolumeInfo.h>
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::downloader::FileIoUtil {

struct RangeRequest {
    std::string url;  // http(s), a local path, or "file:" and a path
    archive::FileOffsets range;
};

using RangeResult = Result<std::vector<uint8_t>, archive::FileRangeError>;
using RangeDone = foundation::WrappedTask<void(RangeResult&&)>;
using AsyncFileRangeFn =
        std::function<std::shared_ptr<void>(RangeRequest&&, RangeDone&&, foundation::concurrency::Executor&&)>;

enum class CleanupParentPaths : int32_t { Remove = 0, Relocate = 1 };

using PathSuffix = std::string;
inline const PathSuffix kConflictSrcSuffix = "_KvP_ConflictSrc";

// Attempts of one synchronous range read, and the time-out of each.
inline constexpr int kMaxRangeRequests = 10;
inline constexpr int64_t kRangeRequestTimeoutMs = 10000;

// Blocks: up to kMaxRangeRequests requests, each asking only for the tail still missing.
RangeResult getFileRange(const std::string& url, archive::FileOffsets offsets);
// One request for the whole range; done runs on the calling thread for a local file, else on
// the HTTP client's completion thread. The handle cancels the request when released.
AsyncFileRangeFn getAsyncFileRange();

// "file:" taken off the front, if there.
std::string stripFileScheme(const std::string& url);

// relativePath is refused unless it stays inside rootFolder.
Result<void, FileIoError> prepareDestinationForFile(const std::string& rootFolder, const std::string& relativePath,
                                                    CleanupParentPaths policy,
                                                    const std::optional<domain::model::VolumeInfo>& volume);
// Real blocks for length bytes from offset (posix_fallocate), so a full disk shows now and not
// mid-download; never through a link. 0 or the errno.
int32_t reserveBlocks(const std::string& path, uint64_t offset, uint64_t length);
// The file at its full length with its blocks reserved; an existing one is resized to size.
Result<void, FileIoError> allocateFile(const std::string& rootFolder, const std::string& relativePath, int64_t size,
                                       CleanupParentPaths policy,
                                       const std::optional<domain::model::VolumeInfo>& volume);

// Blocks: up to ten attempts one second apart, then a copy when access was denied.
Result<void, DownloadError> renameFile(const std::string& from, const std::string& to, const char* context);
std::optional<DownloadError> diagnoseLockingFile(const std::string& path, const char* context);

using DiskSpaceQuery =
        std::function<Result<foundation::file::DiskSpace, foundation::file::GetSpaceError>(const std::string&)>;
Result<foundation::file::DiskSpace, DownloadError> checkFreeSpace(const std::string& folder);
// The same over another volume query.
Result<foundation::file::DiskSpace, DownloadError> checkFreeSpace(const std::string& folder,
                                                                  const DiskSpaceQuery& query);

// Regular files only; links are neither followed nor removed.
void removeFilesWithSuffixRecursively(const std::string& folder, const PathSuffix& suffix);

struct InvalidFilesTracker {
    std::vector<uint64_t> missing;
    std::vector<uint64_t> corrupted;

    // Nothing when both lists are empty; else the text capped at "app.maxEncodedCrcStringLength".
    std::optional<std::string> encode() const;
};

}  // namespace vel::services::downloader::FileIoUtil
