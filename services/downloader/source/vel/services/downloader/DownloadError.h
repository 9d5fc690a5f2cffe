#pragma once

// The error record of every download engine operation, and the forms it takes on its way out
// of a worker and out of the file utilities.

#include <vel/domain/messages/content/ModifyContentErrorData.h>
#include <vel/domain/model/installJobs/VolumeInfo.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vel::services::downloader {

// The names are the install flow's (its error naming); the values are exact.
enum class DownloadErrorCode : uint8_t {
    None = 0,
    CleanupFailed = 1,
    CreateFolderError = 2,
    DataExpectation = 3,
    Decompression = 4,
    DestageFailure = 5,
    DiskFull = 6,
    FileError = 7,
    JournalRestoreFailure = 8,
    Network = 9,
    OutOfBounds = 10,
    SharingViolation = 11,
    Ssl = 12,
    VerificationFailure = 13,
    WrongDiskInserted = 14,
    DiskReadError = 15,
    PermissionFailure = 16,
    PermissionFailureFile = 17,
    DeviceNotFound = 18,
    IOCorruption = 19,
    JournalError = 20,
    ReadOnlyFileSystem = 21,
};

// What the update controller's retry analysis reads in DownloadError::internalError; the file
// sink's internal kinds share the field.
enum class InternalErrorType : uint32_t {
    None = 0,
    KvpNormalMethodDiskFull = 1,   // a staged file of a normal-method patch-plan update did not fit
    KppDownload = 2,               // downloading the patch plan failed
    KppMismatch = 3,               // the downloaded patch plan does not match
    FileSinkCreation = 4,          // creating a file sink failed
    NormalPassAfterPatchPlan = 5,  // the patch-plan attempt asks normal attempts to complete the update
    KpsDownload = 6,               // downloading the patch stream failed
};

// Fields in the order the client's error carries them.
struct DownloadError {
    std::string extraContext;             // the path or URL concerned, or a diagnostic line
    std::string errorDetails;             // the human-readable message
    std::optional<int32_t> externalCode;  // errno, zlib status or HTTP streaming code
    DownloadErrorCode type = DownloadErrorCode::None;
    // The client's error data (Invalid for every engine error) with its three access flags, all
    // true; nothing in the engine reads the flags.
    domain::messages::content::ModifyContentErrorData errorData;
    std::string zipFileInfo;  // empty in every engine error
    bool isRunningKvp = false;
    bool isInPlaceUpdate = false;
    uint32_t internalError = 0;  // the file sink's internal kinds 0 to 6

    bool operator==(const DownloadError&) const = default;
};

// The engine's usual error: type and message, the rest at the defaults above.
DownloadError makeDownloadError(DownloadErrorCode type, std::string message, std::string extraContext = {},
                                std::optional<int32_t> externalCode = std::nullopt);

// A job failure as it leaves a worker.
struct IndexedError {
    DownloadError error;
    int64_t jobIndex = 0;   // in the download's working job list
    int64_t bytesDone = 0;  // filled in by the controller when it stops on this error

    bool operator==(const IndexedError&) const = default;
};

// Whether a failed job may be skipped (true) or stops the download (false).
using CanContinueOnError = std::function<bool(const IndexedError&)>;

// The file utilities' error when allocating destination files.
struct FileIoError {
    std::string message;
    std::optional<int32_t> errorCode;  // errno of the failed call
    std::string path;
    bool isFolder = false;  // true only when a folder could not be created

    bool operator==(const FileIoError&) const = default;
};

// A file error as it leaves the update controller: the path as context, the message as details,
// the errno as external code, and the type from the errno (FileError without one); device, when
// known, tells a gone device from another error.
DownloadError toDownloadError(const FileIoError& error, const std::optional<domain::model::VolumeInfo>& device);

}  // namespace vel::services::downloader
