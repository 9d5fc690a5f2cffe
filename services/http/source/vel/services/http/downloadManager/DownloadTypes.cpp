/*
 * Derives stable temporary file names from URLs, sweeps leftovers from the temporary folder and
 * decides whether the volumes have room for a batch. A Download takes its two paths from
 * makeTempFilePaths, and cleanupOldFiles later compares the listed files with exactly those paths.
 * The space check adds up the sizes, collects the folders and leaves the comparison per volume to
 * hasEnoughFreeSpace.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/file/PathUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/Retry.h>
#include <vel/services/http/downloadManager/DownloadTypes.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <limits>

namespace vel::services {

namespace {

// Both temporary names end in this extension, so the one pattern in cleanupOldFiles finds partial
// and done files alike.
constexpr const char* kTempFileExtension = ".quarndl";
constexpr const char* kPartialSuffix = "-partial";
// Used for the removal of old files and of the folder; a removal that keeps failing can hold the
// calling thread for seconds.
constexpr uint8_t kRemovalAttempts = 10;
constexpr std::chrono::milliseconds kRemovalWait{1000};

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    // Compares before adding, because a + b could wrap: with a = max - 5 and b = 10, a is above
    // max - 10 and the result is max.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool fileExists(const vel::fs::Path& path) {
    auto found = vel::fs::exists(path);
    return found.isOk() && found.peekUnchecked();
}

// The free bytes of the path's volume, or the test setting that stands in for them.
uint64_t freeBytesFor(const std::string& path) {
    if constexpr (vel::isConfigurableBuild) {
        const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
        // A setting of 0 counts too, since hasKey decides and not the value.
        if (config != nullptr && config->hasKey("qa.availableDiskSpaceInBytes")) {
            return config->get<uint64_t>("qa.availableDiskSpaceInBytes", 0);
        }
    }
    return foundation::file::getFreeDiskSpace(path, true);
}

// The device of the nearest existing folder, which is where the free space is measured;
// paths with no existing part share one group (their figure is "unknown", which passes).
std::optional<dev_t> volumeOf(const std::string& path) {
    const auto existing = foundation::file::findExistingPath(path);
    if (!existing) return std::nullopt;
    struct stat info {};
    if (::stat(existing->c_str(), &info) != 0) return std::nullopt;
    return info.st_dev;
}

}  // namespace

DownloadRequest::DownloadRequest(std::string url, std::unordered_set<vel::fs::Path> paths, uint64_t size,
                                 std::unordered_map<std::string, std::string> extraHeaders,
                                 std::optional<std::string> md5)
    : sourceUrl(std::move(url)),
      outputFilePaths(std::move(paths)),
      expectedSize(size),
      headers(std::move(extraHeaders)),
      expectedMd5(std::move(md5)) {
    // Checks the members, as the constructor's parameters were moved from above.
    VEL_ASSERT(Fatal, !sourceUrl.empty(), "Source url must be specified");
    VEL_ASSERT(Fatal, !outputFilePaths.empty(), "Must provide at least one output file path");
}

DownloadRequest::DownloadRequest(std::string url, std::unordered_set<vel::fs::Path> paths, uint64_t size)
    : DownloadRequest(std::move(url), std::move(paths), size, {}, std::nullopt) {}

Download::Download(DownloadRequest request, const std::string& tempFileFolder, const std::string& tempNameQualifier)
    : request(std::move(request)) {
    // this->request is needed: the plain name is the constructor's parameter, which was moved from
    // in the initialiser list.
    auto [partial, done] = makeTempFilePaths(tempFileFolder, this->request.sourceUrl, tempNameQualifier);
    partialTempFilePath = std::move(partial);
    doneTempFilePath = std::move(done);
}

bool Download::partialTempFileExists() const { return fileExists(partialTempFilePath); }
bool Download::doneTempFileExists() const { return fileExists(doneTempFilePath); }

std::string toString(DownloadResult result) {
    // Indexed by the enum's value, so the names must keep the enum's order without gaps. 12 gives
    // "BadHash", 404 is past the table and gives "HttpError404", 20 asserts.
    static constexpr const char* kNames[] = {
            "Success",
            "Paused",
            "PausedOnError",
            "EmptyResponse",
            "FileWriteError",
            "FileRenameError",
            "FileCopyError",
            "TempFileDoneRenameError",
            "TempFolderRemovalSkipped",
            "TempFolderRemovalError",
            "OldTempFileRemovalError",
            "TempFileUnzipError",
            "BadHash",
            "ConnectionTimeoutError",
            "SecureConnectionError",
            "InsufficientDiskSpace",
            "UnknownError",
            "UnknownNetworkError",
            "Canceled",
            "SubmissionFailed",
    };
    const auto value = static_cast<int32_t>(result);
    if (value >= 0 && value < static_cast<int32_t>(std::size(kNames))) return kNames[value];
    if (value >= 400 && value <= 599) return fmt::format("HttpError{}", value);
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid or unhandled download result[{}]", value);
    return "Unknown";
}

std::pair<vel::fs::Path, vel::fs::Path> makeTempFilePaths(const std::string& tempFileFolder,
                                                          const std::string& sourceUrl,
                                                          const std::string& tempNameQualifier) {
    // The name depends on nothing but URL and qualifier, so a later batch with the same two finds
    // its partial file and can resume. Another formula would orphan the files on disk, and
    // cleanupOldFiles would delete them.
    const std::string stem = foundation::md5Hex(sourceUrl + tempNameQualifier);
    const vel::fs::Path folder(tempFileFolder);
    return {vel::fs::join(folder, stem + kPartialSuffix + kTempFileExtension),
            vel::fs::join(folder, stem + kTempFileExtension)};
}

void cleanupOldFiles(const std::string& tempFileFolder, const std::vector<Download>& downloads) {
    std::unordered_set<std::string> validTempFileNames;
    for (const Download& download : downloads) {
        validTempFileNames.insert(download.partialTempFilePath.string());
        validTempFileNames.insert(download.doneTempFilePath.string());
    }
    // Two downloads need four distinct names. If they share URL and qualifier, the set holds only
    // two and the assertion fires, since both would write to the same files.
    const size_t expectedFileCount = downloads.size() * 2;
    VEL_ASSERT(Fatal, validTempFileNames.size() == expectedFileCount,
               "Each temp file name must be unique. validTempFileNames.size[{}], downloads.size[{}], "
               "expectedFileCount[{}]",
               validTempFileNames.size(), downloads.size(), expectedFileCount);

    // The recursive listing does not descend through links to folders, so nothing outside
    // the temporary folder is reached.
    std::unordered_set<std::string> files;
    try {
        files = foundation::directory::listFiles({tempFileFolder}, {std::string("*") + kTempFileExtension}, true);
    } catch (const std::exception& error) {
        VEL_LOG(WARN, "Failed to list old downloader temp files. tempFileFolder[{}], error[{}]", tempFileFolder,
                error.what());
        // A listing that throws skips the sweep, and the batch goes on.
        return;
    }
    for (const std::string& file : files) {
        if (validTempFileNames.count(file) != 0) continue;
        auto removed = vel::fs::tryRemoveFile(vel::fs::Path(file), {},
                                              foundation::FixedLengthWait(kRemovalAttempts, kRemovalWait));
        if (removed.isError()) {
            VEL_LOG(WARN, "Failed to delete old downloader temp file. invalidFile[{}]", file);
        } else {
            VEL_LOG(DEBUG, "Deleted old downloader temp file. invalidFile[{}]", file);
        }
    }
}

DownloadResult cleanupTempFolder(const std::string& tempFileFolder) {
    auto empty = vel::fs::isEmpty(vel::fs::Path(tempFileFolder));
    // A failed query takes the same way as a folder with content: the folder stays and the result
    // is TempFolderRemovalSkipped.
    if (empty.isOk() && empty.peekUnchecked()) {
        auto removed = vel::fs::tryRemoveDirectory(vel::fs::Path(tempFileFolder), false, {},
                                                   foundation::FixedLengthWait(kRemovalAttempts, kRemovalWait));
        return removed.isOk() ? DownloadResult::Success : DownloadResult::TempFolderRemovalError;
    }
    VEL_LOG(WARN,
            "Temporary file folder seems to be a pre-existing folder used for something else, leaving it. "
            "tempFileFolder[{}]",
            tempFileFolder);
    return DownloadResult::TempFolderRemovalSkipped;
}

// The whole sum is required on each volume, however the files are spread: two files of 60 bytes
// with 30 additional bytes need 150 on the output volume and 150 on the temporary one, also when
// these differ.
Result<void, DownloadResult> isSufficientFreeSpaceAvailable(const DownloaderConfig& config,
                                                            const std::vector<DownloadRequest>& requests,
                                                            uint64_t additionalRequiredBytes) {
    // Saturating: a wrapped sum would pass any check.
    uint64_t requiredBytes = additionalRequiredBytes;
    std::unordered_set<std::string> paths;
    for (const DownloadRequest& request : requests) {
        requiredBytes = saturatingAdd(requiredBytes, request.expectedSize);
        for (const vel::fs::Path& output : request.outputFilePaths) paths.insert(output.parent_path().string());
    }
    // The temporary folder is checked too, as the downloads land there before anything reaches the
    // output folders.
    paths.insert(config.tempFileFolder);
    if (!hasEnoughFreeSpace(paths, requiredBytes)) {
        VEL_LOG(WARN, "Not enough free disk space: required[{}]", requiredBytes);
        return makeError(DownloadResult::InsufficientDiskSpace);
    }
    return makeOk();
}

bool hasEnoughFreeSpace(const std::unordered_set<std::string>& paths, uint64_t requiredBytes) {
    // Every path shares one root name on this system, so volumes are told apart by device.
    std::unordered_set<uint64_t> checkedVolumes;
    bool checkedUnknown = false;
    // Three times the need, and only for the log line: with 100 bytes required, 250 free bytes are
    // logged as low but pass, while 90 fail. Above a third of the range the product would wrap, so
    // the threshold is the maximum.
    const uint64_t threshold = requiredBytes > std::numeric_limits<uint64_t>::max() / 3
                                       ? std::numeric_limits<uint64_t>::max()
                                       : requiredBytes * 3;
    for (const std::string& path : paths) {
        const auto volume = volumeOf(path);
        if (volume) {
            // insert reports false for a device already seen, so several folders on one volume
            // cost one free-space query.
            if (!checkedVolumes.insert(static_cast<uint64_t>(*volume)).second) continue;
        } else {
            if (checkedUnknown) continue;
            checkedUnknown = true;
        }
        const uint64_t freeBytes = freeBytesFor(path);
        if (freeBytes < threshold) {
            VEL_LOG(INFO,
                    "Low available disk space on drive. downloadPath[{}], freeSpaceRemainingInBytes[{}], "
                    "requiredSpaceInBytes[{}], loggingThresholdInBytes[{}]",
                    path, freeBytes, requiredBytes, threshold);
        }
        if (freeBytes < requiredBytes) return false;
    }
    return true;
}

bool isBinaryContentType(const HttpHeaders& headers) {
    static const std::unordered_set<std::string, foundation::CaseInsensitiveHash, foundation::CaseInsensitiveEqual>
            kBinaryTypes = {"application/octet-stream", "application/zip", "binary/octet-stream"};
    // The whole header value is compared, so one with parameters after the type does not match.
    return kBinaryTypes.count(headers.get("Content-Type")) != 0;
}

}  // namespace vel::services
