/*
 * Turns requests, flow outcomes and control problems of content installs into named telemetry
 * events and hands them to the process-wide ITelemetry. Small builders fill the attribute groups
 * that several events share: those of a request, a refusal, an install record and a flow outcome.
 * A sender names its event, adds the groups it needs, sets what is particular to it and ends in
 * send(). Flow events take half of their name from the record's operation, so a caller fills the
 * InstallTelemetryParams before it calls. Nothing is kept between calls.
 */
#include <vel/components/contentInstall/telemetry/InstallTelemetry.h>

#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::InstallContentRequest;
using vel::foundation::TelemetryEvent;

// The senders all pass through here, so the check for a registered service is needed in this one
// place and callers build their events without asking whether anyone listens.
void send(const TelemetryEvent& event) {
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

// Keeps the order of the ids and leaves no trailing comma: "A" and "B" give "A,B", and no ids give
// "". The comma depends on the text so far being non-empty, so an empty id at the front adds
// neither text nor comma.
std::string joinOfferIds(const std::vector<vel::domain::model::OfferId>& offerIds) {
    std::string joined;
    for (const auto& id : offerIds) {
        if (!joined.empty()) joined += ',';
        joined += id.get();
    }
    return joined;
}

// The empty check comes first because front() on an empty vector is undefined; a request without
// offers reports "" as its offer.
std::string firstOfferId(const std::vector<vel::domain::model::OfferId>& offerIds) {
    return offerIds.empty() ? std::string() : offerIds.front().get();
}

// The attributes every install-request event carries.
TelemetryEvent installRequestEvent(const char* taxonomy, const InstallContentRequest& request) {
    TelemetryEvent event(taxonomy);
    const size_t offers = request.offerIds.size();
    // The first offer is taken as the main one and the rest are counted, so three offers give 2.
    // The test for zero keeps the unsigned subtraction from wrapping, which would report
    // 4294967295 for an empty request.
    event.setParam("dlc_count", static_cast<uint32_t>(offers == 0 ? 0 : offers - 1));
    event.setParam("id_list", joinOfferIds(request.offerIds));
    event.setParam("is_keep_updated", request.keepUpToDate);
    event.setParam("language", request.preferredLanguage);
    event.setParam("offer_id", firstOfferId(request.offerIds));
    event.setParam("slug", request.slug.get());
    event.setParam("trigger", request.trigger);
    return event;
}

// Adds the three fields that tell why a request was turned down or warned about. The code comes in
// as text, so PrepareErrorCode and ControlProblem callers share it, each with its own
// frustrationOf overload.
void setRefusal(TelemetryEvent& event, const std::string& message, const std::string& code, int32_t frustration) {
    event.setParam("emsg", message);
    event.setParam("estr", code);
    event.setParam("frustration", frustration);
}

// Gives the middle word of a flow event's name. Operation 0 has no case of its own: it reads
// "install" through the default, and so does a number outside 0 to 3.
const char* groupOf(int32_t operation) {
    switch (operation) {
    case 1: return "update";
    case 2: return "repair";
    case 3: return "language";
    default: return "install";
    }
}

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// without a case. The return after it serves values cast from integers that match no enumerator.
const char* nameOf(InstallFlowSubgroup subgroup) {
    switch (subgroup) {
    case InstallFlowSubgroup::started: return "started";
    case InstallFlowSubgroup::paused: return "paused";
    case InstallFlowSubgroup::canceled: return "canceled";
    case InstallFlowSubgroup::finished: return "finished";
    case InstallFlowSubgroup::error: return "error";
    case InstallFlowSubgroup::warning: return "warning";
    case InstallFlowSubgroup::downloadStarted: return "downloadStarted";
    }
    return "unknown";
}

// Copies the whole record except operation and metrics. The operation is already in the event's
// name, and the metrics go out through the outcome events, which pick single figures from them.
void addInstallAttributes(TelemetryEvent& event, const InstallTelemetryParams& params) {
    event.setParam("software_id", params.softwareId);
    event.setParam("offer_id", params.offerId);
    event.setParam("slug", params.slug);
    event.setParam("content_id", params.contentId);
    event.setParam("install_id", params.installId);
    event.setParam("content_version", params.contentVersion);
    event.setParam("entitlement_id", params.entitlementId);
    event.setParam("master_title_id", params.mdmMasterTitleId);
    event.setParam("trigger", params.trigger);
    event.setParam("locale", params.locale);
    event.setParam("request_time", params.requestTime);
    event.setParam("is_base_game", params.isBaseGame);
    event.setParam("request_owner", params.requestOwner);
    event.setParam("request_source", params.requestSource);
    event.setParam("previous_version", params.previousVersion);
    event.setParam("kvp", params.isKvp);
    event.setParam("inplace", params.isInPlaceUpdate);
}

// What every outcome event carries of the run beside the install attributes.
void addOutcomeFields(TelemetryEvent& event, const InstallTelemetryParams& params, const FlowOutcomeFields& fields) {
    event.setParam("cdn", toString(fields.cdn));
    // The byte count is read from the record's metrics, not from the flow's outcome, so the caller
    // has to store the final metrics in params before it sends an outcome event.
    event.setParam("download_bytes", params.metrics.counters.bytesDownloaded);
    event.setParam("language", params.locale);
    event.setParam("step", vel::domain::model::download::toString(fields.step));
    // This key and the next are also set by addInstallAttributes from the record; here the values
    // come from the flow's own outcome.
    event.setParam("kvp", fields.isKvp);
    event.setParam("inplace", fields.isInPlaceUpdate);
}

// The smallest control event: problem and message, with no frustration value. The overloads that
// have an install record add its attributes afterwards.
TelemetryEvent controlEvent(const char* taxonomy, ControlProblem problem, const std::string& message) {
    TelemetryEvent event(taxonomy);
    event.setParam("estr", toString(problem));
    event.setParam("emsg", message);
    return event;
}

}  // namespace

// Ranks a refusal by its code; the number goes out as "frustration". Codes without a case fall to
// 6, the highest value, so a newly added code counts as 6 until it is listed here.
// AlreadyInstalled gives 2, AlreadyInQueue 4 and SilentError 0.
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

// Joins the group and subgroup into the name: operation 1 with finished gives
// "title.update.finished", and operation 0 with paused gives "title.install.paused". The senders
// of flow events all start from this event and add their own fields to it.
TelemetryEvent makeInstallFlowEvent(const InstallTelemetryParams& params, InstallFlowSubgroup subgroup) {
    TelemetryEvent event(fmt::format("title.{}.{}", groupOf(params.operation), nameOf(subgroup)));
    addInstallAttributes(event, params);
    return event;
}

// Fills what the entitlement and the request know. The install id, metrics, request time,
// operation, previous version and the two flags isKvp and isInPlaceUpdate keep their defaults and
// are left to the caller. Until operation is set, events made from the record are named as
// installs.
InstallTelemetryParams makeInstallTelemetryParams(
        const std::shared_ptr<const vel::domain::model::content::Entitlement>& entitlement,
        const InstallContentRequest& request) {
    InstallTelemetryParams params;
    // Without an entitlement the catalog fields stay empty and isBaseGame stays true, its default,
    // while the request's fields below are still filled in.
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

// One request sends two events: the detailed one first, then the short "game_download", which the
// update path sends as well with another type.
void sendTelemetryOnInstallRequested(const InstallContentRequest& request) {
    send(installRequestEvent("title.install.requested", request));
    TelemetryEvent download("game_download");
    download.setParam("type", "install");
    download.setParam("offer_id", firstOfferId(request.offerIds));
    download.setParam("slug", request.slug.get());
    download.setParam("trigger", request.trigger);
    // Fixed for installs; the update counterpart passes on the request's autoUpdate instead.
    download.setParam("is_automatic", false);
    send(download);
}

// The overload of frustrationOf is chosen by the type of code, so the PrepareErrorCode table
// applies here and not the ControlProblem rule.
void sendTelemetryOnInstallRejected(const InstallContentRequest& request, PrepareErrorCode code,
                                    const std::string& message) {
    auto event = installRequestEvent("title.install.rejected", request);
    setRefusal(event, message, toString(code), frustrationOf(code));
    send(event);
}

// Carries the same fields as a rejection; the event name alone tells the two apart.
void sendTelemetryOnInstallRequestWarning(const InstallContentRequest& request, PrepareErrorCode code,
                                          const std::string& message) {
    auto event = installRequestEvent("title.install.warning", request);
    setRefusal(event, message, toString(code), frustrationOf(code));
    send(event);
}

// The attributes of the update-request events.
TelemetryEvent updateRequestEvent(const char* taxonomy, const vel::domain::model::UpdateContentRequest& request) {
    TelemetryEvent event(taxonomy);
    const size_t offers = request.offerIds.size();
    // Counted as for installs: the first offer is left out, and an empty list gives 0.
    event.setParam("dlc_count", static_cast<uint32_t>(offers == 0 ? 0 : offers - 1));
    event.setParam("id_list", joinOfferIds(request.offerIds));
    event.setParam("offer_id", firstOfferId(request.offerIds));
    event.setParam("slug", request.slug.get());
    event.setParam("trigger", request.trigger);
    event.setParam("is_automatic", request.autoUpdate);
    return event;
}

// Both events carry the request's autoUpdate as "is_automatic", so they agree on whether the
// update was automatic.
void sendTelemetryOnUpdateRequested(const vel::domain::model::UpdateContentRequest& request) {
    send(updateRequestEvent("title.update.requested", request));
    TelemetryEvent download("game_download");
    download.setParam("type", "update");
    download.setParam("offer_id", firstOfferId(request.offerIds));
    download.setParam("slug", request.slug.get());
    download.setParam("trigger", request.trigger);
    download.setParam("is_automatic", request.autoUpdate);
    send(download);
}

void sendTelemetryOnUpdateRequestWarning(const vel::domain::model::UpdateContentRequest& request, PrepareErrorCode code,
                                         const std::string& message) {
    auto event = updateRequestEvent("title.update.warning", request);
    setRefusal(event, message, toString(code), frustrationOf(code));
    send(event);
}

// Works from a plain info record instead of a request, which lets it report the content and
// previous versions too.
void sendTelemetryOnUpdateRejected(const UpdateRequestTelemetryInfo& info, PrepareErrorCode code,
                                   const std::string& message) {
    TelemetryEvent event("title.update.rejected");
    const size_t offers = info.offerIds.size();
    event.setParam("dlc_count", static_cast<uint32_t>(offers == 0 ? 0 : offers - 1));
    event.setParam("id_list", joinOfferIds(info.offerIds));
    // Taken from the record's own offerId, not from the front of offerIds, so the caller fills in
    // both.
    event.setParam("offer_id", info.offerId);
    event.setParam("slug", info.slug);
    event.setParam("trigger", info.trigger);
    event.setParam("is_automatic", info.isAutomatic);
    event.setParam("content_version", info.contentVersion);
    event.setParam("previous_version", info.previousVersion);
    setRefusal(event, message, toString(code), frustrationOf(code));
    send(event);
}

void sendTelemetryOnRepairRejected(const RepairOrChangeLanguageRequest& request, PrepareErrorCode code,
                                   const std::string& message) {
    TelemetryEvent event("title.repair.rejected");
    // The generic lambda is compiled for each alternative of the variant, so a request type added
    // to it must have offerId, slug and trigger too. A refused language change goes out under the
    // same "title.repair.rejected" name.
    std::visit(
            [&](const auto& r) {
                event.setParam("offer_id", r.offerId.get());
                event.setParam("slug", r.slug.get());
                event.setParam("trigger", r.trigger);
            },
            request);
    setRefusal(event, message, toString(code), frustrationOf(code));
    send(event);
}

void sendTelemetryOnInstallStarted(const InstallTelemetryParams& params, AsyncCommand command) {
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::started);
    event.setParam("start_command", toString(command));
    send(event);
}

void sendTelemetryOnDownloadStarted(const InstallTelemetryParams& params, uint32_t startCount) {
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::downloadStarted);
    event.setParam("start_count", startCount);
    send(event);
}

void sendTelemetryOnRegistryKeyError(const std::string& registryPath, const std::string& message) {
    // The name and "estr" are fixed; what went wrong in a given case is told by the message.
    TelemetryEvent event("regkey.qry.error");
    event.setParam("name", registryPath);
    event.setParam("estr", "KeyNotFound");
    event.setParam("emsg", message);
    send(event);
}

void sendTelemetryOnInstallError(const InstallTelemetryParams& params, const ModifyContentFlowError& error) {
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::error);
    event.setParam("ecat", toString(error.category));
    // Sent as an unsigned 32-bit number, so a negative value would arrive wrapped: -1 as
    // 4294967295. The formatted text of the same error follows in "estr".
    event.setParam("ecode", static_cast<uint32_t>(error.errorCode));
    event.setParam("estr", formatErrorCode(error));
    event.setParam("emsg", error.message);
    send(event);
}

void logTelemetryOnControlError(ControlProblem problem, const std::string& message) {
    // The message is passed as an argument of "{}" and not as the format string, so braces in it
    // are printed as they are.
    VEL_LOG(ERROR, "{}", message);
    send(controlEvent("title.control.error", problem, message));
}

// Does the same as the overload without params, then adds the install attributes, for callers that
// have a job's record at hand.
void logTelemetryOnControlError(ControlProblem problem, const std::string& message,
                                const InstallTelemetryParams& params) {
    VEL_LOG(ERROR, "{}", message);
    auto event = controlEvent("title.control.error", problem, message);
    addInstallAttributes(event, params);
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
    addInstallAttributes(event, params);
    send(event);
}

void logTelemetryOnRequestControlError(ControlProblem problem, const std::string& message,
                                       const InstallContentRequest& request) {
    auto event = installRequestEvent("title.control.error", request);
    // Unlike the other control events this one reports a frustration value: 0 for AddJobFailed, 6
    // for the other problems.
    setRefusal(event, message, toString(problem), frustrationOf(problem));
    send(event);
}

// The words go out in events and are spelled here, apart from the enumerators, so renaming an
// enumerator leaves the reported text unchanged.
std::string pauseReasonText(vel::domain::model::PauseReason reason) {
    using vel::domain::model::PauseReason;
    switch (reason) {
    case PauseReason::Manual: return "manual";
    case PauseReason::Logout: return "logout";
    case PauseReason::Shutdown: return "shutdown";
    case PauseReason::Offline: return "offline";
    case PauseReason::NextDisk: return "nextdisk";
    case PauseReason::Unauthenticated: return "unauthenticated";
    case PauseReason::WrongDisk: return "wrongdisk";
    case PauseReason::TokenExpired: return "tokenexpired";
    default: return "unknown";
    }
}

void sendTelemetryOnInstallPaused(const InstallTelemetryParams& params, const ModifyContentFlowPaused& paused,
                                  vel::domain::model::PauseReason reason) {
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::paused);
    addOutcomeFields(event, params, paused);
    event.setParam("pause_reason", pauseReasonText(reason));
    // Sent as a percentage: a progress of 0.25 goes out as 25.0.
    event.setParam("progress", static_cast<double>(paused.progress) * 100.0);
    send(event);
}

void sendTelemetryOnInstallCanceled(const InstallTelemetryParams& params, const ModifyContentFlowCanceled& canceled) {
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::canceled);
    addOutcomeFields(event, params, canceled);
    event.setParam("progress", static_cast<double>(canceled.progress) * 100.0);
    send(event);
}

void sendTelemetryOnInstallFinished(const InstallTelemetryParams& params, const ModifyContentFlowFinished& finished) {
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::finished);
    addOutcomeFields(event, params, finished);
    const auto& metrics = params.metrics;
    // A run that transferred nothing may have a transfer time of 0; the test avoids dividing by it
    // and reports a rate of 0.
    const float perSecond = metrics.clocks.transferTime > 0
                                    ? static_cast<float>(metrics.counters.bytesDownloaded) / metrics.clocks.transferTime
                                    : 0.0f;
    // The factor is 1/1048576, which turns bytes into MiB. For example, 104857600 bytes with a
    // transferTime of 10 give 10485760 per second and are sent as 10.0.
    event.setParam("MiBps", static_cast<double>(perSecond) * 9.5367431640625e-07);
    send(event);
}

void sendTelemetryOnInstallWarning(const InstallTelemetryParams& params, const ModifyContentFlowError& warning) {
    auto event = makeInstallFlowEvent(params, InstallFlowSubgroup::warning);
    // A warning is an error record and not an outcome, so the fields that addOutcomeFields reads
    // are copied over by hand. A field added to that function must be copied here as well, or
    // warnings report its default.
    FlowOutcomeFields fields;
    fields.step = warning.step;
    fields.cdn = warning.cdn;
    fields.isKvp = warning.isKvp;
    fields.isInPlaceUpdate = warning.isInPlaceUpdate;
    addOutcomeFields(event, params, fields);
    event.setParam("estr", formatErrorCode(warning));
    event.setParam("emsg", warning.message);
    send(event);
}

}  // namespace vel::components::contentInstall
