#pragma once

// The download step: the downloader's update controller run with the attempt's parameter block
// and URLs, the flow's pause, cancel and throttle passed into it, and its progress, warnings,
// phase times and decisions passed back to the flow's monitor. Runs on the flow's thread and
// blocks it for the whole download.

#include <vel/components/contentInstall/flow/ModifyContentControl.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/components/contentInstall/steps/JitUrlQuery.h>
#include <vel/domain/model/installJobs/InstallMetrics.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadController.h>
#include <vel/services/downloader/Protocol.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace vel::components::contentInstall {

// A downloader error as the flow's, with the step and fraction of progress; used for the final
// error and for every warning.
ModifyContentFlowError toFlowError(const vel::services::downloader::DownloadError& error,
                                   const ModifyContentMonitor::Progress& progress);

namespace Download {

struct Params {
    vel::services::downloader::protocol::Params downloaderParams;
    DownloadUrlInfo urlInfo;
};

enum class DownloadOutcome : int32_t { Completed = 0, Paused = 1, Canceled = 2 };

struct Success {
    DownloadOutcome outcome = DownloadOutcome::Completed;
    vel::domain::model::InstallMetrics metrics;
    bool isRunningKvp = false;
    bool isInPlaceUpdate = false;
};

using Results = vel::Result<Success, ModifyContentFlowError>;

// Makes the controller of one run from the three objects, which outlive it.
using ControllerFactory = std::function<std::unique_ptr<vel::services::downloader::DownloadController>(
        const vel::services::downloader::protocol::Params&, vel::services::downloader::protocol::Control&,
        vel::services::downloader::protocol::Monitor&)>;

// "user.throttle.bandwidthKbps" in bytes per second, unclamped.
int64_t getThrottleBandwidthBps();

// The five URLs, each without one leading "file:".
vel::services::downloader::protocol::UrlInfo toUrlInfo(const DownloadUrlInfo& info);

// With the downloader's update controller.
Results Run(const Params& params, ModifyContentControl& control, ModifyContentMonitor& monitor);
// With the controller the factory makes.
Results Run(const Params& params, ModifyContentControl& control, ModifyContentMonitor& monitor,
            const ControllerFactory& makeController);

}  // namespace Download

}  // namespace vel::components::contentInstall
