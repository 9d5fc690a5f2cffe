#pragma once

// The install and control telemetry of the content install component: the per-job record of an
// install and the senders of the request, flow and control events. Every sender hands its
// events to the process ITelemetry; without one they are dropped. Any thread.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowResult.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/installJobs/InstallMetrics.h>
#include <vel/domain/model/installJobs/InstallQueueJob.h>
#include <vel/domain/model/installJobs/InstallQueueRequest.h>
#include <vel/foundation/utilities/TelemetryEvent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vel::components::contentInstall {

struct InstallTelemetryParams {
    std::string softwareId;
    std::string offerId;
    std::string slug;
    std::string contentId;
    std::string installId;
    std::string contentVersion;  // "{}.{}.{}.{}"
    std::string entitlementId;
    std::string mdmMasterTitleId;
    std::string trigger;
    std::string locale;
    vel::domain::model::InstallMetrics metrics;
    uint64_t requestTime = 0;  // seconds since the epoch
    int32_t operation = 0;     // install 0, update 1, repair 2, change language 3
    bool isBaseGame = true;
    std::string requestOwner;
    std::string requestSource;
    std::string previousVersion;
    bool isKvp = false;
    bool isInPlaceUpdate = false;
};

// The last word of "title.{group}.{subgroup}".
enum class InstallFlowSubgroup : int32_t {
    started = 0,
    paused = 1,
    canceled = 2,
    finished = 3,
    error = 4,
    warning = 5,
    downloadStarted = 6,
};

// What a rejected update reports.
struct UpdateRequestTelemetryInfo {
    std::string offerId;
    std::string slug;
    std::vector<vel::domain::model::OfferId> offerIds;
    std::string trigger;
    std::string contentVersion;
    std::string previousVersion;
    bool isAutomatic = false;
};

using RepairOrChangeLanguageRequest =
        std::variant<vel::domain::model::RepairContentRequest, vel::domain::model::ChangeLanguageContentRequest>;

// 2, 4, 6 or 0: how much a refusal with the code frustrates the user.
int32_t frustrationOf(PrepareErrorCode code);
// 0 for AddJobFailed, else 6.
int32_t frustrationOf(ControlProblem problem);

vel::foundation::TelemetryEvent makeInstallFlowEvent(const InstallTelemetryParams& params,
                                                     InstallFlowSubgroup subgroup);
InstallTelemetryParams makeInstallTelemetryParams(
        const std::shared_ptr<const vel::domain::model::content::Entitlement>& entitlement,
        const vel::domain::model::InstallContentRequest& request);

void sendTelemetryOnInstallRequested(const vel::domain::model::InstallContentRequest& request);
void sendTelemetryOnInstallRejected(const vel::domain::model::InstallContentRequest& request, PrepareErrorCode code,
                                    const std::string& message);
void sendTelemetryOnInstallRequestWarning(const vel::domain::model::InstallContentRequest& request,
                                          PrepareErrorCode code, const std::string& message);
// "title.update.requested", then "game_download" of type "update".
void sendTelemetryOnUpdateRequested(const vel::domain::model::UpdateContentRequest& request);
void sendTelemetryOnUpdateRejected(const UpdateRequestTelemetryInfo& info, PrepareErrorCode code,
                                   const std::string& message);
void sendTelemetryOnUpdateRequestWarning(const vel::domain::model::UpdateContentRequest& request, PrepareErrorCode code,
                                         const std::string& message);
void sendTelemetryOnRepairRejected(const RepairOrChangeLanguageRequest& request, PrepareErrorCode code,
                                   const std::string& message);
// "title.{group}.started" with the start command's text as "start_command".
void sendTelemetryOnInstallStarted(const InstallTelemetryParams& params, AsyncCommand command);
// "title.{group}.downloadStarted" with "start_count" beside the params' attributes.
void sendTelemetryOnDownloadStarted(const InstallTelemetryParams& params, uint32_t startCount);
// "regkey.qry.error": "name" the registry path, "estr" "KeyNotFound", "emsg" the failure.
void sendTelemetryOnRegistryKeyError(const std::string& registryPath, const std::string& message);
void sendTelemetryOnInstallError(const InstallTelemetryParams& params, const ModifyContentFlowError& error);
// The flow's other outcomes: "title.{group}.paused" (with "pause_reason"), ".canceled", ".finished"
// and one ".warning" per recorded warning, each with the outcome's progress fields.
void sendTelemetryOnInstallPaused(const InstallTelemetryParams& params, const ModifyContentFlowPaused& paused,
                                  vel::domain::model::PauseReason reason);
void sendTelemetryOnInstallCanceled(const InstallTelemetryParams& params, const ModifyContentFlowCanceled& canceled);
void sendTelemetryOnInstallFinished(const InstallTelemetryParams& params, const ModifyContentFlowFinished& finished);
void sendTelemetryOnInstallWarning(const InstallTelemetryParams& params, const ModifyContentFlowError& warning);
// "pause_reason" of the paused event; Unknown, Error and GameLaunch read "unknown".
std::string pauseReasonText(vel::domain::model::PauseReason reason);

// Log at ERROR (WARN) first, then send "title.control.error" ("title.control.warning").
void logTelemetryOnControlError(ControlProblem problem, const std::string& message);
void logTelemetryOnControlError(ControlProblem problem, const std::string& message,
                                const InstallTelemetryParams& params);
void logTelemetryOnControlWarning(ControlProblem problem, const std::string& message);
void logTelemetryOnControlWarning(ControlProblem problem, const std::string& message,
                                  const InstallTelemetryParams& params);
void logTelemetryOnRequestControlError(ControlProblem problem, const std::string& message,
                                       const vel::domain::model::InstallContentRequest& request);

}  // namespace vel::components::contentInstall
