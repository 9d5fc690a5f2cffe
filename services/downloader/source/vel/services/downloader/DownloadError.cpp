#include <vel/services/downloader/DownloadError.h>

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

}  // namespace vel::services::downloader
