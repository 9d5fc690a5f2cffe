#include <vel/components/contentInstall/telemetry/InstallTelemetry.h>

#include <vel/components/contentInstall/InstallQueueSupport.h>
#include <vel/domain/messages/content/ContentMessageTexts.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::InstallContentRequest;
using vel::domain::model::OfferId;
using vel::domain::model::PauseReason;
using vel::domain::model::UpdateContentRequest;
using vel::foundation::TelemetryEvent;

constexpr const char* kUnknown = "unknown";
constexpr const char* kStatusTaxonomy = "install";

void send(const TelemetryEvent& event) {
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

std::string joinOfferIds(const std::vector<OfferId>& offerIds) {
    std::string joined;
    for (const auto& id : offerIds) {
        if (!joined.empty()) joined += ',';
        joined += id.get();
    }
    return joined;
}

std::string firstOfferId(const std::vector<OfferId>& offerIds) {
    return offerIds.empty() ? std::string() : offerIds.front().get();
}

uint32_t dlcCount(const std::vector<OfferId>& offerIds) {
    return offerIds.empty() ? 0 : static_cast<uint32_t>(offerIds.size() - 1);
}

// The attributes of "title.install.rejected" and of the events that repeat it, with the
// message, code and frustration in their places.
TelemetryEvent installRequestEvent(const char* taxonomy, const InstallContentRequest& request,
                                   const std::string& message, const std::string& code, int32_t frustration) {
    TelemetryEvent event(taxonomy);
    event.setParam("dlc_count", dlcCount(request.offerIds));
    event.setParam("emsg", message);
    event.setParam("estr", code);
    event.setParam("id_list", joinOfferIds(request.offerIds));
    event.setParam("is_keep_updated", request.keepUpToDate);
    event.setParam("language", request.preferredLanguage);
    event.setParam("offer_id", firstOfferId(request.offerIds));
    event.setParam("slug", request.slug.get());
    event.setParam("trigger", request.trigger);
    event.setParam("frustration", frustration);
    return event;
}

TelemetryEvent updateRequestEvent(const char* taxonomy, const UpdateContentRequest& request, PrepareErrorCode code,
                                  const std::string& message) {
    TelemetryEvent event(taxonomy);
    event.setParam("id_list", joinOfferIds(request.offerIds));
    event.setParam("offer_id", firstOfferId(request.offerIds));
    event.setParam("emsg", message);
    event.setParam("estr", toString(code));
    event.setParam("is_automatic", request.autoUpdate);
    event.setParam("slug", request.slug.get());
    event.setParam("trigger", request.trigger);
    event.setParam("frustration", frustrationOf(code));
    return event;
}

TelemetryEvent repairRequestEvent(const char* taxonomy, const RepairOrChangeLanguageRequest& request,
                                  PrepareErrorCode code, const std::string& message) {
    TelemetryEvent event(taxonomy);
    event.setParam("emsg", message);
    event.setParam("estr", toString(code));
    std::visit(
            [&](const auto& r) {
                event.setParam("offer_id", r.offerId.get());
                event.setParam("slug", r.slug.get());
                event.setParam("trigger", r.trigger);
            },
            request);
    event.setParam("frustration", frustrationOf(code));
    return event;
}

TelemetryEvent gameDownloadEvent(const char* type, const std::string& offerId, const std::string& slug,
                                 const std::string& trigger) {
    TelemetryEvent event("game_download");
    event.setParam("type", type);
    event.setParam("offer_id", offerId);
    event.setParam("slug", slug);
    event.setParam("trigger", trigger);
    return event;
}

// The status event of a flow outcome that carries the outcome's two flags.
TelemetryEvent statusEvent(const InstallTelemetryParams& params, const char* status, bool kvp, bool inplace) {
    auto event = makePinInstallEvent(params, kStatusTaxonomy);
    event.setParam("status", status);
    event.setParam("kvp", kvp);
    event.setParam("inplace", inplace);
    return event;
}

std::string stepName(vel::domain::model::download::ModifyContentFlowStep step) {
    return vel::domain::model::download::toString(step);
}

double percent(float progress) { return static_cast<double>(progress) * 100.0; }

// The outcome's position and flags, after its timings and the event's own attributes.
void addOutcomeTail(TelemetryEvent& event, const FlowOutcomeFields& outcome) {
    event.setParam("step", stepName(outcome.step));
    event.setParam("kvp", outcome.isKvp);
    event.setParam("inplace", outcome.isInPlaceUpdate);
}

// Timings, "cdn", "download_bytes" and "language": how every outcome event but a warning begins.
void addOutcomeHead(TelemetryEvent& event, const InstallTelemetryParams& params, DownloadCdn cdn) {
    addInstallTimings(event, params);
    event.setParam("cdn", toString(cdn));
    event.setParam("download_bytes", params.metrics.counters.bytesDownloaded);
    event.setParam("language", params.locale);
}

void addExternalCode(TelemetryEvent& event, const ModifyContentFlowError& error) {
    if (error.externalCode) event.setParam("error_ext_code", std::to_string(*error.externalCode));
}

TelemetryEvent controlEvent(const char* taxonomy, ControlProblem problem, const std::string& message) {
    TelemetryEvent event(taxonomy);
    event.setParam("estr", toString(problem));
    event.setParam("emsg", message);
    return event;
}

void addJobIdentity(TelemetryEvent& event, const InstallTelemetryParams& params) {
    event.setParam("offer_id", params.offerId);
    event.setParam("install_id", params.installId);
    event.setParam("slug", params.slug);
}

}  // namespace

std::string toString(InstallFlowSubgroup subgroup) {
    switch (subgroup) {
    case InstallFlowSubgroup::started: return "started";
    case InstallFlowSubgroup::paused: return "paused";
    case InstallFlowSubgroup::canceled: return "canceled";
    case InstallFlowSubgroup::finished: return "finished";
    case InstallFlowSubgroup::error: return "error";
    case InstallFlowSubgroup::warning: return "warning";
    case InstallFlowSubgroup::downloadStarted: return "downloadStarted";
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid InstallFlowSubgroup");
    return kUnknown;
}

std::string toInstallFlowGroup(int32_t operation) {
    switch (operation) {
    case 0: return "install";
    case 1: return "update";
    case 2: return "repair";
    case 3: return "language";
    default: break;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid type");
    return "install";
}

std::string getPinInstallOperation(int32_t operation) {
    switch (operation) {
    case 0: return "install";
    case 1: return "update";
    case 2: return "repair";
    case 3: return "change language";
    default: break;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "unknown install operation");
    return kUnknown;
}

std::string toString(PauseReason reason) {
    switch (reason) {
    case PauseReason::Manual: return "manual";
    case PauseReason::Logout: return "logout";
    case PauseReason::Shutdown: return "shutdown";
    case PauseReason::Offline: return "offline";
    case PauseReason::NextDisk: return "nextdisk";
    case PauseReason::Unauthenticated: return "unauthenticated";
    case PauseReason::WrongDisk: return "wrongdisk";
    case PauseReason::TokenExpired: return "tokenexpired";
    // Valid reasons (a flow error, a game launch) the collector has no word for: not a fault.
    case PauseReason::Unknown:
    case PauseReason::Error:
    case PauseReason::GameLaunch:
        VEL_LOG(DEBUG, "PauseReason [{}] is reported as [{}]", static_cast<int32_t>(reason), kUnknown);
        return kUnknown;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid PauseReason");
    return kUnknown;
}

int32_t frustrationOf(PrepareErrorCode code) {
    switch (code) {
    case PrepareErrorCode::ExternallyManaged:
    case PrepareErrorCode::WrongDiskInserted:
    case PrepareErrorCode::AlreadyInstalled:
    case PrepareErrorCode::GameIsRunning:
    case PrepareErrorCode::InactiveEntitlement:
    case PrepareErrorCode::SubscriptionExpired:
    case PrepareErrorCode::DownloadStartDateInFuture: return 2;
    case PrepareErrorCode::AlreadyInQueueForSameModifyType:
    case PrepareErrorCode::AlreadyInQueue:
    case PrepareErrorCode::CancelInProgress:
    case PrepareErrorCode::NoUpdateAvailable: return 4;
    case PrepareErrorCode::None:
    case PrepareErrorCode::EntitlementNotFoundAfterRefreshDiffUser:
    case PrepareErrorCode::ExpiredTrialOffer:
    case PrepareErrorCode::SilentError: return 0;
    default: return 6;
    }
}

int32_t frustrationOf(ControlProblem problem) { return problem == ControlProblem::AddJobFailed ? 0 : 6; }

TelemetryEvent makePinInstallEvent(const InstallTelemetryParams& params, const char* taxonomy) {
    TelemetryEvent event(taxonomy);
    event.setParam("install_id", params.installId);
    event.setParam("install_operation", getPinInstallOperation(params.operation));
    event.setParam("install_target", params.isBaseGame ? "base_game" : "dlc");
    event.setParam("install_trigger", params.trigger);
    event.setParam("item_id", params.offerId);
    event.setParam("item_id_type", "offer_id");
    event.setParam("status_code", "");
    event.setParam("content_version", params.contentVersion);
    event.setParam("content_locale", params.locale);
    return event;
}

TelemetryEvent makeInstallFlowEvent(const InstallTelemetryParams& params, InstallFlowSubgroup subgroup) {
    TelemetryEvent event(fmt::format("title.{}.{}", toInstallFlowGroup(params.operation), toString(subgroup)));
    const auto& counters = params.metrics.counters;
    // Beyond the calendar's reach the formatter reports and gives "".
    const auto requestTime = static_cast<int64_t>(
            std::min<uint64_t>(params.requestTime, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    event.setParam("content_id", params.contentId);
    event.setParam("content_version", params.contentVersion);
    event.setParam("content_locale", params.locale);
    event.setParam("entitlement_id", params.entitlementId);
    event.setParam("error_count", counters.errorCount);
    event.setParam("install_id", params.installId);
    event.setParam("is_base_game", params.isBaseGame);
    event.setParam("mdm_mt_id", params.mdmMasterTitleId);
    event.setParam("offer_id", params.offerId);
    event.setParam("pause_count", counters.pauseCount);
    event.setParam("request_time", vel::foundation::getDateTime(requestTime));
    event.setParam("slug", params.slug);
    event.setParam("software_id", params.softwareId);
    event.setParam("start_count", counters.startCount);
    event.setParam("trigger", params.trigger);
    event.setParam("request_owner", params.requestOwner);
    event.setParam("request_source", params.requestSource);
    event.setParam("original_version", params.previousVersion);
    return event;
}

void addInstallTimings(TelemetryEvent& event, const InstallTelemetryParams& params) {
    const auto& clocks = params.metrics.clocks;
    // Whole seconds first: epoch times in single precision are 128 s apart.
    const uint64_t now = detail::nowSecondsUtc();
    const float total = now > params.requestTime ? static_cast<float>(now - params.requestTime) : 0.0f;
    event.setParam("total_time", total);
    event.setParam("active_time", clocks.prepareTime + clocks.downloadPhaseTime + clocks.finalizeTime);
    event.setParam("prepare_time", clocks.prepareTime);
    event.setParam("download_time", clocks.downloadPhaseTime);
    event.setParam("finalize_time", clocks.finalizeTime);
    event.setParam("transfer_time", clocks.transferTime);
    event.setParam("scan_time", clocks.scanTime);
    event.setParam("validate_time", clocks.validateTime);
    event.setParam("patchbuild_time", clocks.patchBuildTime);
    event.setParam("is_download_throttled", params.metrics.isDownloadThrottled);
    event.setParam("patchconvert_time", clocks.patchPlanConversionTime);
    event.setParam("loading_local_diffs_time", clocks.loadingLocalDiffsTime);
    event.setParam("metrics", vel::domain::model::metricsToJson(clocks.metrics));
}

InstallTelemetryParams makeInstallTelemetryParams(
        const std::shared_ptr<const vel::domain::model::content::Entitlement>& entitlement,
        const InstallContentRequest& request) {
    InstallTelemetryParams params;
    if (entitlement) {
        params.softwareId = entitlement->catalogIds.softwareId.get();
        params.offerId = entitlement->catalogIds.offerId.get();
        params.slug = entitlement->catalogIds.slug.get();
        params.contentId = entitlement->catalogIds.contentId;
        const auto version = vel::domain::model::content::getServerVersion(*entitlement);
        params.contentVersion = fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
        params.entitlementId = entitlement->getEntitlementId().get();
        params.mdmMasterTitleId = entitlement->catalogIds.masterTitleId;
        params.isBaseGame = entitlement->catalogDef.isBaseGame;
    }
    params.locale = request.preferredLanguage;
    params.trigger = request.trigger;
    params.requestOwner = vel::domain::model::ownership::toString(request.requestData.requestOwner);
    params.requestSource = vel::domain::model::ownership::toString(request.requestData.requestSource);
    return params;
}

void sendTelemetryOnInstallRequested(const InstallContentRequest& request) {
    TelemetryEvent event("title.install.requested");
    event.setParam("dlc_count", dlcCount(request.offerIds));
    event.setParam("id_list", joinOfferIds(request.offerIds));
    event.setParam("is_keep_updated", request.keepUpToDate);
    event.setParam("language", request.preferredLanguage);
    event.setParam("offer_id", firstOfferId(request.offerIds));
    event.setParam("slug", request.slug.get());
    event.setParam("trigger", request.trigger);
    send(event);
    auto download = gameDownloadEvent("install", firstOfferId(request.offerIds), request.slug.get(), request.trigger);
    download.setParam("is_automatic", false);
    send(download);
}

void sendTelemetryOnInstallRejected(const InstallContentRequest& request, PrepareErrorCode code,
                                    const std::string& message) {
    send(installRequestEvent("title.install.rejected", request, message, toString(code), frustrationOf(code)));
}

void sendTelemetryOnInstallRequestWarning(const InstallContentRequest& request, PrepareErrorCode code,
                                          const std::string& message) {
    send(installRequestEvent("title.install.warning", request, message, toString(code), frustrationOf(code)));
}

void sendTelemetryOnUpdateRequested(const UpdateContentRequest& request) {
    TelemetryEvent event("title.update.requested");
    event.setParam("id_list", joinOfferIds(request.offerIds));
    event.setParam("offer_id", firstOfferId(request.offerIds));
    event.setParam("slug", request.slug.get());
    event.setParam("trigger", request.trigger);
    event.setParam("is_automatic", request.autoUpdate);
    send(event);
    auto download = gameDownloadEvent("update", firstOfferId(request.offerIds), request.slug.get(), request.trigger);
    download.setParam("is_automatic", request.autoUpdate);
    send(download);
}

void sendTelemetryOnUpdateRejected(const UpdateRequestTelemetryInfo& info, PrepareErrorCode code,
                                   const std::string& message) {
    TelemetryEvent event("title.update.rejected");
    event.setParam("emsg", message);
    event.setParam("estr", toString(code));
    event.setParam("is_automatic", info.isAutomatic);
    event.setParam("offer_id", info.offerId);
    event.setParam("slug", info.slug);
    event.setParam("trigger", info.trigger);
    event.setParam("original_version", info.previousVersion);
    event.setParam("content_version", info.contentVersion);
    event.setParam("frustration", frustrationOf(code));
    send(event);
}

void sendTelemetryOnUpdateRejected(const UpdateContentRequest& request, PrepareErrorCode code,
                                   const std::string& message) {
    send(updateRequestEvent("title.update.rejected", request, code, message));
}

void sendTelemetryOnUpdateRequestWarning(const UpdateContentRequest& request, PrepareErrorCode code,
                                         const std::string& message) {
    send(updateRequestEvent("title.update.warning", request, code, message));
}

void sendTelemetryOnRepairRequested(const RepairOrChangeLanguageRequest& request) {
    const bool isRepair = std::holds_alternative<vel::domain::model::RepairContentRequest>(request);
    const char* kind = isRepair ? "repair" : "language";
    std::visit(
            [&](const auto& r) {
                TelemetryEvent event(fmt::format("title.{}.requested", kind));
                event.setParam("offer_id", r.offerId.get());
                event.setParam("slug", r.slug.get());
                event.setParam("trigger", r.trigger);
                send(event);
                send(gameDownloadEvent(kind, r.offerId.get(), r.slug.get(), r.trigger));
            },
            request);
}

void sendTelemetryOnRepairRejected(const RepairOrChangeLanguageRequest& request, PrepareErrorCode code,
                                   const std::string& message) {
    send(repairRequestEvent("title.repair.rejected", request, code, message));
}

void sendTelemetryOnRepairRequestWarning(const RepairOrChangeLanguageRequest& request, PrepareErrorCode code,
                                         const std::string& message) {
    send(repairRequestEvent("title.repair.warning", request, code, message));
}

void sendTelemetryOnControlRequest(const vel::domain::messages::content::ContentControlRequest& request, bool kvp,
                                   bool inplace) {
    TelemetryEvent event("title.control.controlreq");
    event.setParam("control_type", vel::domain::model::content::getString(request.controlType));
    event.setParam("dlc_count", dlcCount(request.offerIds));
    event.setParam("offer_id", firstOfferId(request.offerIds));
    event.setParam("slug", request.slug.get());
    event.setParam("kvp", kvp);
    event.setParam("inplace", inplace);
    send(event);
}

void sendTelemetryOnInstallStarted(const InstallTelemetryParams& params, AsyncCommand command) {
    auto status = makePinInstallEvent(params, kStatusTaxonomy);
    status.setParam("status", "start");
    send(status);
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::started);
    event.setParam("start_command", toString(command));
    send(event);
}

void sendTelemetryOnDownloadStarted(const InstallTelemetryParams& params, uint32_t startCount) {
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::downloadStarted);
    event.setParam("start_count", startCount);
    event.setParam("kvp", params.isKvp);
    event.setParam("inplace", params.isInPlaceUpdate);
    send(event);
}

void sendTelemetryOnInstallPaused(const InstallTelemetryParams& params, const ModifyContentFlowPaused& paused,
                                  PauseReason reason) {
    send(statusEvent(params, "pause", paused.isKvp, paused.isInPlaceUpdate));
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::paused);
    addOutcomeHead(event, params, paused.cdn);
    event.setParam("pause_reason", toString(reason));
    event.setParam("progress", percent(paused.progress));
    addOutcomeTail(event, paused);
    send(event);
}

void sendTelemetryOnInstallCanceled(const InstallTelemetryParams& params, const ModifyContentFlowCanceled& canceled) {
    send(statusEvent(params, "cancel", canceled.isKvp, canceled.isInPlaceUpdate));
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::canceled);
    addOutcomeHead(event, params, canceled.cdn);
    event.setParam("progress", percent(canceled.progress));
    addOutcomeTail(event, canceled);
    send(event);
}

void sendTelemetryOnInstallFinished(const InstallTelemetryParams& params, const ModifyContentFlowFinished& finished) {
    send(statusEvent(params, "finish", finished.isKvp, finished.isInPlaceUpdate));
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::finished);
    addOutcomeHead(event, params, finished.cdn);
    const auto& metrics = params.metrics;
    const float perSecond = metrics.clocks.transferTime > 0
                                    ? static_cast<float>(metrics.counters.bytesDownloaded) / metrics.clocks.transferTime
                                    : 0.0f;
    event.setParam("MiBps", static_cast<double>(perSecond) * 9.5367431640625e-07);
    addOutcomeTail(event, finished);
    send(event);
}

void sendTelemetryOnInstallError(const InstallTelemetryParams& params, const ModifyContentFlowError& error) {
    const std::string code = formatErrorCode(error);
    auto status = makePinInstallEvent(params, kStatusTaxonomy);
    status.setParam("status", "error");
    status.setParam("status_code", code);
    send(status);

    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::error);
    addInstallTimings(event, params);
    const std::string cdn = toString(error.cdn);
    event.setParam("cdn", cdn);
    VEL_LOG(INFO, "set telemetry param.cdn=[{}]", cdn);
    event.setParam("download_bytes", params.metrics.counters.bytesDownloaded);
    event.setParam("emsg", error.message);
    event.setParam("estr", code);
    event.setParam("is_error_external", error.isExternal);
    event.setParam("language", params.locale);
    event.setParam("progress", percent(error.progress));
    event.setParam("step", stepName(error.step));
    event.setParam("command", toString(error.command));
    event.setParam("correlation_id", error.correlationId);
    addExternalCode(event, error);
    event.setParam("error_extra_ctx", error.extraContext);
    event.setParam("error_install_logs", error.installLogs);
    event.setParam("error_zip_file_info", error.errorZipFileInfo);
    if (!error.installLogs.empty()) {
        const auto& touchup = error.touchupError;
        event.setParam("touchup_error_type", toString(touchup.type));
        event.setParam("touchup_error_code", std::to_string(touchup.code));
        event.setParam("touchup_error_dependency", touchup.dependency);
        event.setParam("touchup_error_dependency_path", touchup.dependencyPath);
        event.setParam("touchup_error_dependency_dst_path", touchup.dependencyDstPath);
        event.setParam("touchup_error_extra_info", touchup.extraInfo);
        event.setParam("touchup_error_dependency_logs", touchup.dependencyLogs);
        event.setParam("touchup_error_dependency_ns_run", touchup.dependencyNsRun);
    }
    event.setParam("readAccess", error.errorData.readAccess);
    event.setParam("writeAccess", error.errorData.writeAccess);
    event.setParam("executeAccess", error.errorData.executeAccess);
    event.setParam("error_data", vel::domain::messages::content::toString(error.errorData));
    event.setParam("kvp", error.isKvp);
    event.setParam("inplace", error.isInPlaceUpdate);
    event.setParam("frustration", int32_t{6});
    send(event);
}

void sendTelemetryOnInstallWarning(const InstallTelemetryParams& params, const ModifyContentFlowError& warning) {
    const std::string code = formatErrorCode(warning);
    auto status = statusEvent(params, "warning", warning.isKvp, warning.isInPlaceUpdate);
    status.setParam("status_code", code);
    send(status);

    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::warning);
    addInstallTimings(event, params);
    event.setParam("cdn", toString(warning.cdn));
    event.setParam("emsg", warning.message);
    event.setParam("is_error_external", warning.isExternal);
    event.setParam("estr", code);
    event.setParam("progress", percent(warning.progress));
    event.setParam("step", stepName(warning.step));
    event.setParam("correlation_id", warning.correlationId);
    event.setParam("kvp", warning.isKvp);
    event.setParam("inplace", warning.isInPlaceUpdate);
    addExternalCode(event, warning);
    event.setParam("error_extra_ctx", warning.extraContext);
    event.setParam("error_zip_file_info", warning.errorZipFileInfo);
    event.setParam("error_data", vel::domain::messages::content::toString(warning.errorData));
    send(event);
}

void logTelemetryOnControlError(ControlProblem problem, const std::string& message) {
    VEL_LOG(ERROR, "{}", message);
    auto event = controlEvent("title.control.error", problem, message);
    event.setParam("frustration", frustrationOf(problem));
    send(event);
}

void logTelemetryOnControlError(ControlProblem problem, const std::string& message,
                                const InstallTelemetryParams& params) {
    VEL_LOG(ERROR, "{}", message);
    auto event = controlEvent("title.control.error", problem, message);
    addJobIdentity(event, params);
    event.setParam("frustration", frustrationOf(problem));
    send(event);
}

void logTelemetryOnControlWarning(ControlProblem problem, const std::string& message) {
    VEL_LOG(WARN, "{}", message);
    send(controlEvent("title.control.warning", problem, message));
}

void logTelemetryOnControlWarning(ControlProblem problem, const std::string& message,
                                  const InstallTelemetryParams& params) {
    VEL_LOG(WARN, "{}", message);
    auto event = controlEvent("title.control.warning", problem, message);
    addJobIdentity(event, params);
    send(event);
}

void logTelemetryOnRequestControlError(ControlProblem problem, const std::string& message,
                                       const InstallContentRequest& request) {
    send(installRequestEvent("title.control.error", request, message, toString(problem), frustrationOf(problem)));
}

void sendTelemetryOnRegistryKeyError(const vel::domain::model::content::RegistryKeyQueryError& error) {
    TelemetryEvent event("regkey.qry.error");
    event.setParam("name", error.keyName);
    event.setParam("estr", vel::domain::model::content::getString(error.type));
    event.setParam("emsg", error.message);
    send(event);
}

}  // namespace vel::components::contentInstall
