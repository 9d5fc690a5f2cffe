/*
 * Turns the end of a modify-content flow into queue changes, install record updates, broadcast
 * messages and telemetry. Control enters at onFlowCompleted, which sends the waiting warnings and
 * a last progress message, collects the result and hands it to one handler for error, pause,
 * cancel or finish. The handlers share the flow's parameters, the install queue and the install
 * store. Each adds the job's metrics to the queue before it pauses, removes or completes that job.
 * Telemetry parameters that cannot be gathered are logged and do not hold up the queue work.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>
#include <vel/components/contentInstall/FlowOutcomeFiles.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/auth/RefreshAuth.h>
#include <vel/domain/messages/content/DownloadWarningOccurred.h>
#include <vel/domain/messages/content/InstallProgressMessages.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/domain/messages/download/DownloadMessages.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace vel::components::contentInstall {

namespace {

namespace content = vel::domain::model::content;
namespace messages = vel::domain::messages::content;
namespace entitlementHelpers = vel::domain::model::content::entitlementHelpers;
using vel::domain::model::PauseReason;
using vel::domain::model::Uuid;
using vel::domain::model::content::ContentInstallStatus;

// M is taken from the argument and becomes the type of the ConcreteMessage, so callers must pass
// the message type itself and not something that merely converts to it. The message is taken by
// value and moved on, which lets callers give up a filled message without a copy.
template <class M>
void broadcast(M message) {
    // The message is wrapped as shared and const: receivers may hold on to the same object, but
    // cannot change it for one another.
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

// The codes that change how a flow error is handled; the rest are handled alike.
constexpr uint8_t kPrepareUnauthenticated = static_cast<uint8_t>(PrepareErrorCode::Unauthenticated);
// Means something only together with the Download category. Each category has its own codes, so
// onFlowError compares category and code as a pair; the same number under Prepare or Finalize is a
// different error.
constexpr uint8_t kDownloadWrongDiskInserted = 14;
constexpr uint8_t kFinalizeInstallerFailed = static_cast<uint8_t>(FinalizeErrorCode::InstallerFailed);
constexpr uint8_t kFinalizeEasyAntiCheatIsRunning = static_cast<uint8_t>(FinalizeErrorCode::EasyAntiCheatIsRunning);

// The two arguments of the FixedLengthWait that onFlowError gives to keepInstallerLog. Ten waits
// of 1000 ms come to 10 seconds.
constexpr uint8_t kInstallerLogAttempts = 10;
constexpr std::chrono::milliseconds kInstallerLogRetryWait{1000};

// State values carried by DownloadStateUpdate. A failed flow is also sent as paused, unless its
// command was CANCEL, because the job then stays in the queue.
constexpr int32_t kDownloadStatePaused = 3;
constexpr int32_t kDownloadStateCanceled = 4;

// False for a missing job too. The order of the tests matters: getAsUpdate is reached only once
// isUpdate has confirmed the kind of request.
bool isAutomatic(const std::optional<vel::domain::model::InstallQueueJob>& job) {
    return job && job->request.isUpdate() && job->request.getAsUpdate().autoUpdate;
}

// Lets an error that pauses the queue be sent through the same telemetry call as a real pause.
// Only the fields copied here come from the error; the others, such as stoppedWithoutPauseCommand,
// keep their defaults.
ModifyContentFlowPaused pauseRecordOf(const ModifyContentFlowError& error) {
    ModifyContentFlowPaused paused;
    paused.metrics = error.metrics;
    paused.step = error.step;
    paused.cdn = error.cdn;
    paused.progress = error.progress;
    paused.isKvp = error.isKvp;
    paused.isInPlaceUpdate = error.isInPlaceUpdate;
    return paused;
}

}  // namespace

// Order matters here: warnings and the last progress go out first, then the result is collected
// and handled, and only then is the queue announced as ready for more work.
void ContentInstallComponent::Impl::onFlowCompleted() {
    handleModifyContentFlowWarnings();
    // Held by value, so the log line does not depend on the flow object keeping its parameters.
    const ModifyContentFlowParams params = mModifyContentFlow.getParams();
    VEL_LOG(INFO, "Completed install flow: slug=[{}], offerId=[{}]", params.slug, params.offerId);
    mModifyContentFlow.updateMethodDecided.remove(mUpdateMethodHandlerId);
    mModifyContentFlow.kvpDecided.remove(mKvpHandlerId);
    // Forced, so that the throttle is told to let the final figures through even if it has just
    // published others. It comes before the outcome, so listeners get the last progress ahead of
    // the paused or canceled state.
    publishModifyContentProgress(true);

    auto result = mModifyContentFlow.collectResult();
    // Validity is tested first because the unchecked peeks below need a result that holds either
    // an error or an outcome.
    if (!result.valid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid install flow result");
    } else if (result.isError()) {
        onFlowError(result.peekErrorUnchecked());
    } else {
        std::visit(
                [this](const auto& outcome) {
                    using T = std::decay_t<decltype(outcome)>;
                    // Paused and canceled are matched by name and whatever remains goes to
                    // onFlowFinished. A new kind of outcome needs its own branch here, or it ends
                    // up in that last call.
                    if constexpr (std::is_same_v<T, ModifyContentFlowPaused>) {
                        onFlowPaused(outcome);
                    } else if constexpr (std::is_same_v<T, ModifyContentFlowCanceled>) {
                        onFlowCanceled(outcome);
                    } else {
                        onFlowFinished(outcome);
                    }
                },
                result.peekUnchecked());
    }
    // Sent after each kind of outcome, the invalid result included. By now the handler has updated
    // the queue, so a listener that reacts at once sees the job already paused, removed or
    // completed.
    broadcast(messages::InstallQueueReadiness{true});
}

void ContentInstallComponent::Impl::sendDownloadState(int32_t state) {
    const auto& params = mModifyContentFlow.getParams();
    vel::domain::messages::download::DownloadStateUpdate update;
    // The message takes a list of updates; one flow contributes a single entry.
    update.downloadStateupdates.push_back({OfferId(params.offerId), vel::domain::model::Slug(params.slug), state, {}});
    broadcast(std::move(update));
}

// Offer and slug are read from the flow and not from the error, so this must run while the flow
// still holds the parameters of the job that failed.
void ContentInstallComponent::Impl::reportFlowError(const ModifyContentFlowError& error) {
    const auto& params = mModifyContentFlow.getParams();
    messages::InstallErrorOccurred occurred;
    occurred.offerId = params.offerId;
    occurred.slug = params.slug;
    occurred.errorCategory = static_cast<int32_t>(error.category);
    // Narrowed to eight bits just as in onFlowError, so the code sent is the same value the
    // handling was chosen by. A reader needs errorCategory beside it to tell equal codes apart.
    occurred.errorCode = static_cast<uint8_t>(error.errorCode);
    occurred.extraContext = error.extraContext;
    occurred.errorDetail = toString(error);
    // The three report flags travel inside the error data.
    occurred.errorData = error.errorData;
    broadcast(std::move(occurred));
}

// Works in three stages. The category and code decide whether the whole queue must pause and for
// what reason; metrics and telemetry are recorded; then the job is removed, paused alone, or left
// in a paused queue. The error itself is broadcast only for a wrong disc or for an ordinary
// failure of a job that is not an automatic update.
void ContentInstallComponent::Impl::onFlowError(const ModifyContentFlowError& error) {
    mModifyContentFlow.updateMethodDecided.remove(mUpdateMethodHandlerId);
    mModifyContentFlow.kvpDecided.remove(mKvpHandlerId);
    const ModifyContentFlowParams params = mModifyContentFlow.getParams();
    const Uuid jobId(params.jobId);
    // Looked up before the removal further down, because the automatic flag is still needed for
    // the log line after it.
    const auto job = mInstallQueue.findJob(jobId);
    VEL_ASSERT(Fatal, job.has_value(), "job not found in queue");
    const bool automatic = isAutomatic(job);
    VEL_LOG(ERROR, "Install flow failed: slug=[{}], offerId=[{}], error=[{}]", params.slug, params.offerId,
            toString(error));
    const bool cancel = error.command == AsyncCommand::CANCEL;
    sendDownloadState(cancel ? kDownloadStateCanceled : kDownloadStatePaused);

    // Starting values for an ordinary failure. Only the two branches that set pauseQueue also
    // change the reason, so a job paused on its own has the reason Error.
    PauseReason reason = PauseReason::Error;
    bool pauseQueue = false;
    const auto code = static_cast<uint8_t>(error.errorCode);
    if (error.category == InstallFlowErrorCategory::Prepare && code == kPrepareUnauthenticated) {
        // An expired sign-in is not the job's own fault and would stop the next job too, so a
        // refresh is asked for and the whole queue is paused.
        broadcast(vel::domain::messages::auth::RefreshAuth{false});
        reason = PauseReason::Unauthenticated;
        pauseQueue = true;
    } else if (error.category == InstallFlowErrorCategory::Download && code == kDownloadWrongDiskInserted) {
        using WrongDisk = vel::domain::messages::content::ModifyContentErrorData::WrongDiskInserted;
        const auto* wrongDisk = std::get_if<WrongDisk>(&error.errorData.value);
        // A wrong-disc error without its disc is a fault of the flow: reported, then handled as
        // any other error rather than read as a disc number it does not hold.
        if (VEL_VERIFY(Fatal, wrongDisk != nullptr, "wrong-disc error without WrongDiskInserted data")) {
            // The disc number is stored on the job because getModifyContentFlowParams copies
            // expectingDiskNo from there into the next flow's parameters. Without it the retry
            // would not know which disc was asked for.
            mInstallQueue.setExpectingDisk(jobId, wrongDisk->expectingDiskNo);
            reportFlowError(error);
            reason = PauseReason::WrongDisk;
            pauseQueue = true;
        }
    } else if (error.category == InstallFlowErrorCategory::Finalize &&
               (code == kFinalizeInstallerFailed || code == kFinalizeEasyAntiCheatIsRunning)) {
        // Only keeps the installer's log. Neither pauseQueue nor the reason changes, so these two
        // errors go on to be handled like any ordinary failure.
        keepInstallerLog(params.baseInstallPath, params.offerId, vel::PlatformUtils::getLogsPath("", false),
                         vel::foundation::FixedLengthWait(kInstallerLogAttempts, kInstallerLogRetryWait));
    }

    // Must come before the cancel branch, which takes the job out of the queue that holds its
    // metrics.
    mInstallQueue.addJobMetrics(jobId, error.metrics);
    const auto telemetry = getTelemetryParams(OfferId(params.offerId));
    if (telemetry.isOk()) {
        // An error that pauses the queue is recorded as a pause with its reason; the rest are
        // recorded as install errors.
        if (pauseQueue) {
            sendTelemetryOnInstallPaused(telemetry.peekUnchecked(), pauseRecordOf(error), reason);
        } else {
            sendTelemetryOnInstallError(telemetry.peekUnchecked(), error);
        }
    } else {
        logTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed, telemetry.peekErrorUnchecked());
        VEL_LOG(ERROR, "Failed to get telemetry parameters, slug=[{}], offerId=[{}], error=[{}]", params.slug,
                params.offerId, telemetry.peekErrorUnchecked());
    }

    // Cancel is tested first and wins over a queue pause. For example, a CANCEL error with the
    // Unauthenticated code still asks for a refresh, but the job and its dependents are removed
    // and the queue is not paused.
    if (cancel) {
        const auto removeResult = mInstallQueue.removeJobAndDependents(jobId);
        // The error text is read only when there is an error, since the peek is unchecked and the
        // argument may be evaluated even when the assert holds.
        VEL_ASSERT(Fatal, removeResult.isOk(), "{}", removeResult.isOk() ? "" : removeResult.peekErrorUnchecked());
        followTheQueue(params.softwareId);
        VEL_LOG(DEBUG, automatic ? "Do not report a flow error for an automatic action"
                                 : "Do not report a flow error for cancel action");
    } else if (!pauseQueue) {
        const auto pauseResult = mInstallQueue.pauseJob(jobId, PauseReason::Error);
        VEL_ASSERT(Fatal, pauseResult.isOk(), "{}", pauseResult.isOk() ? "" : pauseResult.peekErrorUnchecked());
        // Nobody asked for an automatic update, so its failure stays in the log and telemetry and
        // no error message is broadcast.
        if (automatic) {
            VEL_LOG(DEBUG, "Do not report a flow error for an automatic action");
        } else {
            reportFlowError(error);
        }
    } else {
        // Pauses the queue and not the single job, with the reason Unauthenticated or WrongDisk.
        mInstallQueue.pauseQueue(reason);
        VEL_LOG(DEBUG, automatic ? "Do not report a flow error for an automatic action"
                                 : "Do not report a flow error but pause queue");
    }
}

// Handles both a pause that was asked for and a flow that stopped by itself. Only the second kind
// changes the job here; for the first, the job keeps the state and reason the queue already holds.
void ContentInstallComponent::Impl::onFlowPaused(const ModifyContentFlowPaused& paused) {
    const ModifyContentFlowParams params = mModifyContentFlow.getParams();
    const Uuid jobId(params.jobId);
    VEL_LOG(INFO, "Install flow paused: slug=[{}], offerId=[{}]", params.slug, params.offerId);
    sendDownloadState(kDownloadStatePaused);
    mInstallQueue.addJobMetrics(jobId, paused.metrics);

    std::optional<PauseReason> jobReason;
    // An install from disc that stops with no pause command has come to the end of its disc. The
    // number returned by incrementDisk is the one the InsertDisk message asks for, so the queue
    // and the listener agree on it.
    if (params.isItd && paused.stoppedWithoutPauseCommand) {
        const uint32_t disk = mInstallQueue.incrementDisk(jobId);
        broadcast(vel::domain::messages::download::InsertDisk{OfferId(params.offerId), params.slug, disk});
        jobReason = PauseReason::NextDisk;
    } else if (paused.dependencyInstallCanceled) {
        jobReason = PauseReason::Manual;
    }
    if (jobReason) {
        const auto pauseResult = mInstallQueue.pauseJob(jobId, *jobReason);
        VEL_ASSERT(Fatal, pauseResult.isOk(), "{}", pauseResult.isOk() ? "" : pauseResult.peekErrorUnchecked());
    }

    const auto telemetry = getTelemetryParams(OfferId(params.offerId));
    // Returning here skips telemetry only, as the job and its disc number were already updated
    // above.
    if (telemetry.isError()) {
        logTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed, telemetry.peekErrorUnchecked());
        return;
    }
    // The causes are tried from the widest to the narrowest: shutdown, then an expired token, then
    // no token at all, and last the job's own reason. With no token and neither flag set, the
    // starting value Unauthenticated stands.
    PauseReason reason = PauseReason::Unauthenticated;
    if (mIsShuttingDown) {
        reason = PauseReason::Shutdown;
    } else if (mAuthTokenExpired) {
        reason = PauseReason::TokenExpired;
    } else if (mAuthToken) {
        // A job left unchanged reports the reason the queue holds for it.
        if (jobReason) {
            reason = *jobReason;
        } else {
            const auto job = mInstallQueue.findJob(jobId);
            // The job may already have left the queue, in which case the reason is Unknown.
            reason = job ? job->pauseReason : PauseReason::Unknown;
        }
    }
    sendTelemetryOnInstallPaused(telemetry.peekUnchecked(), paused, reason);
}

// Metrics and telemetry are recorded while the job is still queued; the removal comes after them
// and takes the dependents along. The install record is brought into line last, since it has to
// reflect the queue without the job.
void ContentInstallComponent::Impl::onFlowCanceled(const ModifyContentFlowCanceled& canceled) {
    const ModifyContentFlowParams params = mModifyContentFlow.getParams();
    const Uuid jobId(params.jobId);
    VEL_LOG(INFO, "Install flow cancellation completed: slug=[{}], offerId=[{}]", params.slug, params.offerId);
    sendDownloadState(kDownloadStateCanceled);
    mInstallQueue.addJobMetrics(jobId, canceled.metrics);
    const auto telemetry = getTelemetryParams(OfferId(params.offerId));
    if (telemetry.isOk()) {
        sendTelemetryOnInstallCanceled(telemetry.peekUnchecked(), canceled);
    } else {
        logTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed, telemetry.peekErrorUnchecked());
    }
    const auto removeResult = mInstallQueue.removeJobAndDependents(jobId);
    VEL_ASSERT(Fatal, removeResult.isOk(), "{}", removeResult.isOk() ? "" : removeResult.peekErrorUnchecked());
    followTheQueue(params.softwareId);
}

// The record of a job a cancel removed follows the queue at once, not at the next update: a
// request that comes first (a DLC of the game whose update was canceled) finds the game as it is.
void ContentInstallComponent::Impl::followTheQueue(const std::string& softwareId) {
    // With no store, or no record for this software, there is nothing to bring into line and the
    // call does nothing.
    auto record = mInstallStore ? mInstallStore->getMutableInfo(SoftwareId(softwareId)) : nullptr;
    if (record) reconcileContentStoreAndQueueItem(record);
}

// The record is updated before the job is completed, and the completion messages go out last. A
// listener that looks at the store on InstallCompleted therefore finds the new version and path
// there.
void ContentInstallComponent::Impl::onFlowFinished(const ModifyContentFlowFinished& finished) {
    const ModifyContentFlowParams params = mModifyContentFlow.getParams();
    const Uuid jobId(params.jobId);
    VEL_LOG(INFO, "Install flow finished: slug=[{}], offerId=[{}], version=[{}]", params.slug, params.offerId,
            finished.version);
    mInstallQueue.addJobMetrics(jobId, finished.metrics);
    setGameStagingKey();
    // Fetched before completeJob, because the request is read again after completion to fill the
    // InstallCompleted message.
    const auto job = mInstallQueue.findJob(jobId);
    if (job) {
        handleEula(*job, finished.hasPendingEula);
    } else {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "could not find finished job");
    }
    setContentInfoInstalled(params, finished);

    auto telemetry = getTelemetryParams(OfferId(params.offerId));
    if (telemetry.isOk()) {
        auto values = telemetry.unwrapUnchecked();
        // Taken from the parameters because setContentInfoInstalled has just replaced the record's
        // version with the new one. If 1.0 was updated to 1.1, the record now says 1.1 and only
        // the parameters still say 1.0.
        values.previousVersion = params.installedVersion;
        sendTelemetryOnInstallFinished(values, finished);
    } else {
        logTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed, telemetry.peekErrorUnchecked());
    }

    const auto finishResultWrapped = mInstallQueue.completeJob(jobId);
    VEL_ASSERT(Fatal, finishResultWrapped.isOk(), "{}",
               finishResultWrapped.isOk() ? "" : finishResultWrapped.peekErrorUnchecked());
    // A failed completion counts as a group that is not finished.
    const bool groupFinished = finishResultWrapped.isOk() && finishResultWrapped.peekUnchecked();

    bool groupHasBaseGame = false;
    bool shouldLaunchGame = false;
    // Without the job both flags stay false, so a lost job cannot launch a game. Launching is
    // asked for by a repair request with launchWhenDone set, and by no other request.
    if (job) {
        groupHasBaseGame = requestContainsBaseGame(job->request);
        shouldLaunchGame = job->request.isRepair() && job->request.getAsRepair().launchWhenDone;
    }

    messages::DetectBundles detect;
    detect.bundles.push_back({SoftwareId(params.softwareId), params.installCheck, params.baseInstallPath});
    broadcast(std::move(detect));
    messages::InstallCompleted completed;
    completed.offerId = OfferId(params.offerId);
    completed.groupFinished = groupFinished;
    completed.groupHasBaseGame = groupHasBaseGame;
    completed.shouldLaunchGame = shouldLaunchGame;
    completed.modifyType = params.modifyType;
    broadcast(std::move(completed));
    broadcast(messages::CatalogRequestRefresh{{OfferId(params.offerId)}});
}

// Marks the software installed, writes what the flow put on disk, then lets a reconcile check the
// claim. The status read at the end is therefore the checked one and not simply the value set at
// the start.
void ContentInstallComponent::Impl::setContentInfoInstalled(const ModifyContentFlowParams& params,
                                                            const ModifyContentFlowFinished& finished) {
    const SoftwareId softwareId(params.softwareId);
    updateContentInstallInfo(softwareId, ContentInstallStatus::Installed, "");
    if (softwareId.get().empty()) {
        sendTelemetryOnControlError(ControlProblem::EmptySoftwareId, "SoftwareId is empty", softwareId);
        return;
    }
    const auto record = mInstallStore ? mInstallStore->getMutableInfo(softwareId) : nullptr;
    if (!record) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Unable to find install info to update for software [{}]", softwareId.get());
        sendTelemetryOnControlError(
                ControlProblem::MissingInstall,
                fmt::format("Could not find install info for softwareId [{}]. Failed to set ContentInfoInstalled.",
                            softwareId.get()),
                softwareId);
        return;
    }
    // For an add-on the base path is the game's folder and dlcSubPath the add-on's folder inside
    // it; for a base game dlcSubPath is empty. Both come from getModifyContentFlowParams.
    record->baseInstallPath = vel::fs::normalizePath(params.baseInstallPath, true);
    record->dlcSubPath = params.dlcSubPath;
    record->installedLocale = params.locale;
    record->installedVersion = finished.version;
    mModifiedSoftwareIds.insert(softwareId);

    const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, softwareId, false);
    bool refreshed = false;
    if (entitlement) {
        const auto included = entitlementHelpers::collectIncludedEntitlements(*entitlement, mEntitlementStore);
        // Asks whether some included entitlement lists this software among its dependents. If so,
        // its own state may have changed with this install, and all the included ones are
        // refreshed together instead of reconciling this record alone.
        const bool dependsOnThis = std::any_of(included.begin(), included.end(), [&](const auto& each) {
            const auto dependents = entitlementHelpers::getDependentSoftwareIds(*each);
            return std::find(dependents.begin(), dependents.end(), softwareId) != dependents.end();
        });
        if (dependsOnThis) {
            std::vector<SoftwareId> softwareIds;
            for (const auto& each : included) softwareIds.push_back(each->catalogIds.softwareId);
            if (!softwareIds.empty()) refreshIncludedInstallStates(softwareIds);
            refreshed = true;
        }
    }
    if (!refreshed) reconcileContentInstallInfo(record, false);

    // The reconcile can take back the Installed status when the install check does not hold. The
    // flow still counts as finished; the mismatch goes to telemetry.
    if (record->detailedState.installStatus != ContentInstallStatus::Installed) {
        sendTelemetryOnControlError(
                ControlProblem::InstallCheckFailed,
                fmt::format("Install completed but failed install check afterwards for softwareId [{}].",
                            softwareId.get()),
                OfferId(params.offerId));
    }
}

void ContentInstallComponent::Impl::refreshIncludedInstallStates(const std::vector<SoftwareId>& softwareIds) {
    // Calls the message handler directly instead of broadcasting, so the work is started from
    // within this call and setContentInfoInstalled can read the status afterwards.
    handleMessage(vel::domain::messages::content::RefreshInstallStateRequest{softwareIds});
}

void ContentInstallComponent::Impl::handleModifyContentFlowWarnings() {
    // The warnings are taken over in one call, and the same list then feeds both loops: first the
    // broadcasts, which need no telemetry parameters, then telemetry.
    const auto warnings = mModifyContentFlow.takeWarnings();
    if (warnings.empty() || !mModifyContentFlow.isStarted()) return;
    const auto& params = mModifyContentFlow.getParams();
    for (const auto& warning : warnings) {
        broadcast(messages::DownloadWarningOccurred{warning.message, OfferId(params.offerId)});
    }
    const auto telemetry = getTelemetryParams(OfferId(params.offerId));
    if (telemetry.isError()) {
        VEL_LOG(ERROR, "Failed send warning, cannot get telemetry params: [{}]", telemetry.peekErrorUnchecked());
        return;
    }
    for (const auto& warning : warnings) sendTelemetryOnInstallWarning(telemetry.peekUnchecked(), warning);
}

void ContentInstallComponent::Impl::publishModifyContentProgress(bool force) {
    const auto& params = mModifyContentFlow.getParams();
    const auto progress = mModifyContentFlow.getProgress();
    // Negative figures become 0 before the cast, since -1 as uint64_t would read as
    // 18446744073709551615. The throttle may return no message, and then nothing is sent.
    auto message = mProgressThrottle.publish(OfferId(params.offerId), vel::domain::model::Slug(params.slug),
                                             progress.step, static_cast<uint64_t>(std::max<int64_t>(progress.done, 0)),
                                             static_cast<uint64_t>(std::max<int64_t>(progress.total, 0)), force);
    if (message) broadcast(std::move(*message));
}

}  // namespace vel::components::contentInstall
