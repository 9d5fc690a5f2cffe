/*
 * Builds the engine's error records and converts file utility failures into them. The conversion
 * tests the error code against one kind after another, and the first match decides the type.
 * Message, path and code are then carried over unchanged.
 */
#include <vel/services/downloader/DownloadError.h>

#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/process/ProcessUtils.h>

#include <utility>

namespace vel::services::downloader {

DownloadError makeDownloadError(DownloadErrorCode type, std::string message, std::string extraContext,
                                std::optional<int32_t> externalCode) {
    DownloadError error;
    error.type = type;
    error.errorDetails = std::move(message);
    error.extraContext = std::move(extraContext);
    error.externalCode = externalCode;
    return error;
}

namespace {

// The file utilities' code for a folder they could not create.
constexpr int32_t kCreateFolderKind = -7;

DownloadErrorCode typeOf(const FileIoError& error, const std::optional<domain::model::VolumeInfo>& device) {
    using PlatformUtils::isErrorOfKind;
    using PlatformUtils::SystemErrorKind;
    if (!error.errorCode) {
        return DownloadErrorCode::FileError;
    }
    const int32_t code = *error.errorCode;
    if (isErrorOfKind(code, SystemErrorKind::DiskFull)) {
        return DownloadErrorCode::DiskFull;
    }
    // This code is the file utilities' own negative value rather than an errno, yet it arrives in
    // the same field.
    if (isErrorOfKind(code, kCreateFolderKind)) {
        return DownloadErrorCode::CreateFolderError;
    }
    if (isErrorOfKind(code, SystemErrorKind::AccessDenied)) {
        return error.isFolder ? DownloadErrorCode::PermissionFailure : DownloadErrorCode::PermissionFailureFile;
    }
    // Without a known device this test is skipped, so the code of a vanished device falls through
    // to the read-only test and otherwise ends as FileError.
    if (device && foundation::file::isDeviceMissingError(code, device->toFileVolumeInfo())) {
        return DownloadErrorCode::DeviceNotFound;
    }
    if (foundation::file::isReadOnlyFileSystemError(code)) {
        return DownloadErrorCode::ReadOnlyFileSystem;
    }
    return DownloadErrorCode::FileError;
}

}  // namespace

DownloadError toDownloadError(const FileIoError& error, const std::optional<domain::model::VolumeInfo>& device) {
    // The code is passed on even when the type is only FileError, so externalCode still tells such
    // failures apart.
    return makeDownloadError(typeOf(error, device), error.message, error.path, error.errorCode);
}

}  // namespace vel::services::downloader
