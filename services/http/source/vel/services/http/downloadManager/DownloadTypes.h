#pragma once

// The streaming download manager's records: the request naming one file, the same request
// with its two temporary files, the manager's configuration, a batch's shared information
// and the outcome enumeration; the temporary file names, their clean-up, the free-space
// check before a batch and the binary content test. Free of shared state; callers run them
// on their own thread.

#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/result/Result.h>
#include <vel/fs/Path.h>
#include <vel/services/http/HttpHeaders.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vel::services {

struct DownloadRequest {
    // Reports (Fatal) an empty URL or an empty set of output paths and builds the request anyway.
    DownloadRequest(std::string sourceUrl, std::unordered_set<vel::fs::Path> outputFilePaths, uint64_t expectedSize,
                    std::unordered_map<std::string, std::string> headers, std::optional<std::string> expectedMd5);
    DownloadRequest(std::string sourceUrl, std::unordered_set<vel::fs::Path> outputFilePaths, uint64_t expectedSize);

    std::string sourceUrl;
    // Every place the finished file goes.
    std::unordered_set<vel::fs::Path> outputFilePaths;
    // For the free-space check and progress only.
    uint64_t expectedSize = 0;
    std::unordered_map<std::string, std::string> headers;
    // The 16 raw bytes of the digest the finished file must have.
    std::optional<std::string> expectedMd5;
};

struct Download {
    Download(DownloadRequest request, const std::string& tempFileFolder, const std::string& tempNameQualifier);

    // A failed query counts as missing.
    bool partialTempFileExists() const;
    bool doneTempFileExists() const;

    DownloadRequest request;
    vel::fs::Path partialTempFilePath;
    vel::fs::Path doneTempFilePath;
};

struct DownloaderConfig {
    std::string tempFileFolder;
    // The body is gzip data, inflated into the done file.
    bool unzipTempFile = false;
    bool pauseOnDownloadError = false;
    bool markFullPausedFilesComplete = false;
    vel::domain::model::FeatureArea featureArea{-1};
    std::string telemetryType;
    std::string correlationIdConfigKey;
};

struct SharedRequestInfo {
    uint64_t additionalRequiredBytes = 0;
    // Appended to each source URL before the temporary name digest.
    std::string tempNameQualifier;
};

struct DownloadStart {
    bool isResuming = false;
};

// 0-19 the manager's own outcomes; 400-599 HTTP statuses carried as they are.
enum class DownloadResult : int32_t {
    Success = 0,
    Paused = 1,
    PausedOnError = 2,
    EmptyResponse = 3,
    FileWriteError = 4,
    FileRenameError = 5,
    FileCopyError = 6,
    TempFileDoneRenameError = 7,
    TempFolderRemovalSkipped = 8,
    TempFolderRemovalError = 9,
    OldTempFileRemovalError = 10,
    TempFileUnzipError = 11,
    BadHash = 12,
    ConnectionTimeoutError = 13,
    SecureConnectionError = 14,
    InsufficientDiskSpace = 15,
    UnknownError = 16,
    UnknownNetworkError = 17,
    Canceled = 18,
    SubmissionFailed = 19,
};

// The name, "HttpError<n>" for 400-599; any other value asserts (Fatal) and gives "Unknown".
std::string toString(DownloadResult result);

// (partial, done): "<md5 of url + qualifier>-partial.quarndl" and "<md5>.quarndl" in the folder.
std::pair<vel::fs::Path, vel::fs::Path> makeTempFilePaths(const std::string& tempFileFolder,
                                                          const std::string& sourceUrl,
                                                          const std::string& tempNameQualifier);

// Removes every "*.quarndl" file below the folder that is not one of the batch's temporary
// files. Links to folders are not followed.
void cleanupOldFiles(const std::string& tempFileFolder, const std::vector<Download>& downloads);
// Removes the folder when it is empty: Success, TempFolderRemovalSkipped or TempFolderRemovalError.
DownloadResult cleanupTempFolder(const std::string& tempFileFolder);

// Room for the expected sizes plus the additional bytes on the volumes of the output folders
// and the temporary folder.
Result<void, DownloadResult> isSufficientFreeSpaceAvailable(const DownloaderConfig& config,
                                                            const std::vector<DownloadRequest>& requests,
                                                            uint64_t additionalRequiredBytes);
// Each volume the paths lie on once: false when one of them has less than the required bytes.
bool hasEnoughFreeSpace(const std::unordered_set<std::string>& paths, uint64_t requiredBytes);

// "Content-Type" is one of the binary types (ASCII case ignored).
bool isBinaryContentType(const HttpHeaders& headers);

}  // namespace vel::services
