#include <vel/services/downloader/UpdateController.h>

namespace vel::services::downloader {

UpdateController::UpdateController(const protocol::Params& params, protocol::Control& control,
                                   protocol::Monitor& monitor)
    : DownloadController(params, control, monitor) {}

UpdateController::~UpdateController() = default;

Result<protocol::DownloadSuccess, DownloadError> UpdateController::run(const protocol::UrlInfo&) {
    return makeError(makeDownloadError(DownloadErrorCode::None, "The update controller cannot run a download yet"));
}

std::unique_ptr<UpdateController> createUpdateController(const protocol::Params& params, protocol::Control& control,
                                                         protocol::Monitor& monitor) {
    return std::make_unique<UpdateController>(params, control, monitor);
}

Result<protocol::DownloadSuccess, DownloadError> runUpdateController(UpdateController& controller,
                                                                     const protocol::UrlInfo& urlInfo) {
    return controller.run(urlInfo);
}

void destroyUpdateController(std::unique_ptr<UpdateController>& controller) { controller.reset(); }

}  // namespace vel::services::downloader
