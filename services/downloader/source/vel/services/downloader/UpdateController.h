#pragma once

// The controller that carries out one content download or update for the install flow, and the
// three entry points through which the flow creates, runs and destroys it.

#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadController.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/Protocol.h>

#include <memory>

namespace vel::services::downloader {

class UpdateController : public DownloadController {
public:
    UpdateController(const protocol::Params& params, protocol::Control& control, protocol::Monitor& monitor);
    ~UpdateController() override;

    // Not yet able to plan a download: an error of type None.
    Result<protocol::DownloadSuccess, DownloadError> run(const protocol::UrlInfo& urlInfo) override;

protected:
    bool mIsRunningKvp = false;     // the current attempt follows the patch plan
    bool mIsInPlaceUpdate = false;  // the update method decided for the patch plan is in place
};

std::unique_ptr<UpdateController> createUpdateController(const protocol::Params& params, protocol::Control& control,
                                                         protocol::Monitor& monitor);
Result<protocol::DownloadSuccess, DownloadError> runUpdateController(UpdateController& controller,
                                                                     const protocol::UrlInfo& urlInfo);
void destroyUpdateController(std::unique_ptr<UpdateController>& controller);

}  // namespace vel::services::downloader
