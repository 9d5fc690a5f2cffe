#pragma once

// The install and control telemetry of the content install component: the per-job record of an
// install and the senders of the request, flow and control events. Every sender hands its
// events to the process ITelemetry; without one they are dropped. Any thread.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowResult.h>
#include <vel/domain/messages/content/InstallRequests.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/ContentEnums.h>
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

// What the telemetry of one job reads. A fresh record: empty texts, zero metrics and time,
// operation install, a base game, both flags false.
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

    bool operator==(const InstallTelemetryParams&) const = default;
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

// The texts of "title.{group}.{subgroup}" and of "install_operation", each with its fallback
// after a report: "unknown", "install" and "unknown".
std::string toString(InstallFlowSubgroup subgroup);
std::string toInstallFlowGroup(int32_t operation);
std::string getPinInstallOperation(int32_t operation);
// "pause_reason". Unknown, Error and GameLaunch name no reason the collector knows and read
// "unknown" with a DEBUG line; only a value outside the enumeration is reported.
std::string toString(vel::domain::model::PauseReason reason);

// 0, 2, 4 or 6: how much a refusal with the code frustrates the user.
int32_t frustrationOf(PrepareErrorCode code);
// 0 for AddJobFailed, else 6.
int32_t frustrationOf(ControlProblem problem);

// The status event ("install") with the install's base attributes.
vel::foundation::TelemetryEvent makePinInstallEvent(const InstallTelemetryParams& params, const char* taxonomy);
// "title.{group}.{subgroup}" with the title's identity and counters.
vel::foundation::TelemetryEvent makeInstallFlowEvent(const InstallTelemetryParams& params,
                                                     InstallFlowSubgroup subgroup);
// The job's clocks in seconds; "total_time" runs from the request to the process clock's now.
void addInstallTimings(vel::foundation::TelemetryEvent& event, const InstallTelemetryParams& params);

// A fresh record filled from the entitlement (its server version with the test override) and
// the request; operation install.
InstallTelemetryParams makeInstallTelemetryParams(
        const std::shared_ptr<const vel::domain::model::content::Entitlement>& entitlement,
        const vel::domain::model::InstallContentRequest& request);

// Request events. Only the low 8 bits of a code are looked up.
// "title.install.requested", then "game_download".
void sendTelemetryOnInstallRequested(const vel::domain::model::InstallContentRequest& request);
void sendTelemetryOnInstallRejected(const vel::domain::model::InstallContentRequest& request, PrepareErrorCode code,
                                    const std::string& message);
void sendTelemetryOnInstallRequestWarning(const vel::domain::model::InstallContentRequest& request,
                                          PrepareErrorCode code, const std::string& message);
// "title.update.requested", then "game_download".
void sendTelemetryOnUpdateRequested(const vel::domain::model::UpdateContentRequest& request);
void sendTelemetryOnUpdateRejected(const UpdateRequestTelemetryInfo& info, PrepareErrorCode code,
                                   const std::string& message);
void sendTelemetryOnUpdateRejected(const vel::domain::model::UpdateContentRequest& request, PrepareErrorCode code,
                                   const std::string& message);
void sendTelemetryOnUpdateRequestWarning(const vel::domain::model::UpdateContentRequest& request, PrepareErrorCode code,
                                         const std::string& message);
// "title.repair.requested" or "title.language.requested", then "game_download".
void sendTelemetryOnRepairRequested(const RepairOrChangeLanguageRequest& request);
// "title.repair.rejected" and "title.repair.warning" for either kind of request.
void sendTelemetryOnRepairRejected(const RepairOrChangeLanguageRequest& request, PrepareErrorCode code,
                                   const std::string& message);
void sendTelemetryOnRepairRequestWarning(const RepairOrChangeLanguageRequest& request, PrepareErrorCode code,
                                         const std::string& message);
void sendTelemetryOnControlRequest(const vel::domain::messages::content::ContentControlRequest& request, bool kvp,
                                   bool inplace);

// Flow events: each sends the status event "install" first, then "title.{group}.{subgroup}";
// the download start sends only its title event.
void sendTelemetryOnInstallStarted(const InstallTelemetryParams& params, AsyncCommand command);
// "start_count" is the argument, not the params' counter.
void sendTelemetryOnDownloadStarted(const InstallTelemetryParams& params, uint32_t startCount);
void sendTelemetryOnInstallPaused(const InstallTelemetryParams& params, const ModifyContentFlowPaused& paused,
                                  vel::domain::model::PauseReason reason);
void sendTelemetryOnInstallCanceled(const InstallTelemetryParams& params, const ModifyContentFlowCanceled& canceled);
void sendTelemetryOnInstallFinished(const InstallTelemetryParams& params, const ModifyContentFlowFinished& finished);
void sendTelemetryOnInstallError(const InstallTelemetryParams& params, const ModifyContentFlowError& error);
// One call per warning the flow recorded.
void sendTelemetryOnInstallWarning(const InstallTelemetryParams& params, const ModifyContentFlowError& warning);

// Log the message at ERROR (WARN) first, then send "title.control.error" ("title.control.warning").
void logTelemetryOnControlError(ControlProblem problem, const std::string& message);
void logTelemetryOnControlError(ControlProblem problem, const std::string& message,
                                const InstallTelemetryParams& params);
void logTelemetryOnControlWarning(ControlProblem problem, const std::string& message);
void logTelemetryOnControlWarning(ControlProblem problem, const std::string& message,
                                  const InstallTelemetryParams& params);
// "title.control.error" with the install request's attributes; no log line.
void logTelemetryOnRequestControlError(ControlProblem problem, const std::string& message,
                                       const vel::domain::model::InstallContentRequest& request);
// "regkey.qry.error".
void sendTelemetryOnRegistryKeyError(const vel::domain::model::content::RegistryKeyQueryError& error);

}  // namespace vel::components::contentInstall
