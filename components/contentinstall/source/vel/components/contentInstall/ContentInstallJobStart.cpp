/*
 * Turns the job at the head of the install queue into a running content flow, or decides why it
 * cannot run. handleTopJob is the entry: it first deals with a flow that is already started, then
 * has prepareJob match the job to an entitlement, and passes a freshly read copy of the job to
 * startFlow. When no entitlement matches, a delayed reload is requested and counted in
 * mPendingEntitlementUpdateGate; once the limit is reached, the job and its queued dependents are
 * cancelled. The flow object, the queue and that gate are shared by all these steps, so the order
 * of calls matters.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>
#include <vel/components/contentInstall/EntitlementFilter.h>

#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>

namespace vel::components::contentInstall {

namespace {

namespace content = vel::domain::model::content;
namespace messages = vel::domain::messages::content;
namespace entitlementHelpers = vel::domain::model::content::entitlementHelpers;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::JobStatus;
using vel::domain::model::PauseReason;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::download::DecidedUpdateMethod;
using vel::foundation::SourceLocation;

constexpr SourceLocation kStartFlowLocation{"", "startFlow", 0};

// Takes the message by value and moves it into one shared const object, so a caller can pass a
// temporary or move a filled struct in, and receivers cannot alter what others see.
template <class M>
void broadcast(M message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

// Yields the fallback both when the config system does not exist and, through get, when it is
// asked for a key with that default, so callers need no null check.
int32_t readConfigInt(const std::string& key, int32_t fallback) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<int32_t>(key, fallback) : fallback;
}

// The first internally installable one among those the filter accepts.
template <class Key>
EntitlementRef findInstallableBy(const content::EntitlementStoreConstRef& store, const Key& key, bool& anyFound) {
    // The filter holds a pointer to the key, not a copy, so the key has to outlive this search. It
    // does, as the caller's reference lasts for the whole call.
    const auto found = entitlementHelpers::findAll(store, EntitlementFilter<Key>{&key});
    // Reported separately from the result: with two matches of which neither is internally
    // installable, anyFound is true while the returned entitlement is null.
    anyFound = !found.empty();
    for (const auto& entitlement : found) {
        if (entitlementHelpers::isInternallyInstallable(*entitlement)) return entitlement;
    }
    return nullptr;
}

}  // namespace

// At most one flow is handled at a time. With a flow already started, this call can stop it but
// never starts the new job; that takes a later call made once the flow is no longer started.
void ContentInstallComponent::Impl::handleTopJob(const InstallQueueJob& job) {
    if (mModifyContentFlow.isStarted()) {
        // The flow already belongs to this job's offer, so the one thing left to pass on is a
        // cancel. Other status changes leave the flow alone.
        if (job.offerId.get() == mModifyContentFlow.getParams().offerId) {
            if (job.status == JobStatus::Canceling && mModifyContentFlow.isRunning()) mModifyContentFlow.stop(false);
            return;
        }
        // A different offer is now on top. stopFlow chooses between pause and cancel from the
        // status of the job that owns the flow, not from the new top job. A flow that is started
        // but not running is left to finish.
        if (mModifyContentFlow.isRunning()) stopFlow();
        return;
    }
    if (!prepareJob(job)) return;
    // The preparation may have moved the job to another offer or filled its catalog data.
    if (const auto fresh = mInstallQueue.findJob(job.id)) startFlow(*fresh);
}

// Returns true when the job has an entitlement that is active and internally installable. On the
// way it may change the queue: move the job to another offer, fill in catalog data, or remove the
// job. Callers should therefore look the job up again by id instead of relying on the reference
// they passed.
bool ContentInstallComponent::Impl::prepareJob(const InstallQueueJob& job) {
    bool anyByOffer = false;
    EntitlementRef entitlement = findInstallableBy(mEntitlementStore, job.offerId, anyByOffer);
    VEL_LOG(VERBOSE, "prepareJob() called for offer=[{}] {}", job.offerId.get(),
            anyByOffer ? "" : "but failed to find any entitlements");
    // A pending job is not ready to be worked on, so it leaves before the queue is touched or a
    // refresh is requested.
    if (job.status == JobStatus::Pending) return false;

    // Second chance by software id. If the job names offer A, which has no usable entitlement, but
    // offer B delivers the same software, the job is moved to B and carries on.
    if (!entitlement && job.catalogData) {
        const SoftwareId softwareId = job.catalogData->softwareId;
        bool anyBySoftware = false;
        entitlement = findInstallableBy(mEntitlementStore, softwareId, anyBySoftware);
        if (entitlement) {
            VEL_LOG(VERBOSE, "updating job [{}] from offer id [{}] to [{}] because of matching software id [{}]",
                    job.id.get(), job.offerId.get(), entitlement->catalogIds.offerId.get(), softwareId.get());
            mInstallQueue.setJobOfferId(job.id, entitlement->catalogIds.offerId);
        } else {
            VEL_LOG(VERBOSE, "Failed to find internally installable entitlement by softwareId=[{}]", softwareId.get());
        }
    }

    const bool prepared = entitlement != nullptr;
    // Needs a found entitlement and a loaded catalog, and is skipped for jobs that already carry
    // catalog data.
    if (prepared && mCatalogStore && !job.catalogData) {
        VEL_LOG(INFO,
                "Calling mInstallQueue.reconcileCatalogData() as we found an entitlement with known catalog data.");
        mInstallQueue.reconcileCatalogData(mCatalogStore);
    }

    // Installed content whose folder appears in the running game log is not touched while it is in
    // use. This check comes before the cancel and refresh handling below, so a job in that state
    // stays queued and uses up no reload attempt.
    if (job.catalogData && mInstallStore) {
        const auto record = mInstallStore->getInfo(job.catalogData->softwareId);
        if (record && content::isInstalled(*record)) {
            const auto location = record->getInstallLocation();
            if (location.isOk() && !mRunningGameLog.find(location.peekUnchecked()).empty()) return false;
        }
    }

    // Covers two cases: no entitlement at all, or a usable one. An entitlement that exists but is
    // not active skips this block and is reported as an error at the end.
    if (!prepared || entitlement->isActive()) {
        if (job.status == JobStatus::Canceling || job.status == JobStatus::Started) {
            // A cancelled job without an entitlement has no flow parameters to cancel with, so
            // dropping it from the queue is enough.
            if (!prepared && job.status == JobStatus::Canceling) {
                const auto removeResult = mInstallQueue.removeJob(job.id, false);
                VEL_ASSERT(Error, removeResult.isOk(), "removeResult.isOk()");
            } else if (!prepared) {
                const int32_t limit = readConfigInt("app.maxRetryLoadEntitlementAttempts", 6);
                // With the default limit of 6, calls made at counter values 0 to 5 request a
                // reload, and the next one at 6 gives up and cancels the job.
                if (mPendingEntitlementUpdateGate.reloadCounter < limit) {
                    requestEntitlementRefresh();
                } else {
                    cancelActiveJob(job);
                }
            } else {
                // The entitlement is there, so the retry state is cleared; otherwise a later job
                // with a missing entitlement would inherit attempts already used up.
                mPendingEntitlementUpdateGate.reset();
                VEL_LOG(VERBOSE, "entitlement found after refresh for job [{}] offer id [{}]", job.id.get(),
                        job.offerId.get());
            }
        } else {
            VEL_ASSERT_UNCONDITIONAL(Error, "status [{}] is not support", static_cast<int32_t>(job.status));
        }
        VEL_LOG(VERBOSE, "Is install job for offer [{}] prepared? [{}]", job.offerId.get(),
                prepared ? "yes" : "NO - missing entitlement (internally managed one).");
        // Uses the entitlement's offer id instead of the job's, since the job may just have been
        // moved to that offer.
        if (prepared) reconcileDependencies(entitlement->catalogIds.offerId, RepairDependencies::InstallOrUpdate);
        return prepared;
    }

    const auto status = entitlement->ostrelEntitlement.status;
    // Text for the error detail only. A number without a name here is printed as digits, so status
    // 7 reads "7".
    const std::string statusText = [&] {
        switch (status) {
        case 0: return std::string("Unknown");
        case 2: return std::string("Deleted");
        case 3: return std::string("Disabled");
        case 4: return std::string("Banned");
        case 5: return std::string("Pending");
        default: return std::to_string(status);
        }
    }();
    const std::string detail =
            fmt::format("Cannot get install parameters for offerId [{}] due to bad entitlement status [{}]",
                        job.offerId.get(), statusText);
    // Both conditions must hold for the expired code: status 3 with another reason, or status 4
    // with any reason, gives InactiveEntitlement.
    const PrepareErrorCode code =
            status == 3 && entitlement->ostrelEntitlement.statusReasonCode == "SUBSCRIPTION_EXPIRED"
                    ? PrepareErrorCode::SubscriptionExpired
                    : PrepareErrorCode::InactiveEntitlement;
    sendTelemetryOnRequestError(job.request, code, detail);
    onPrepareFlowError(PrepareFlowError{job.offerId.get(), entitlement->catalogIds.slug.get(), "", code, detail});
    return false;
}

// Builds the flow parameters, then either settles the job according to the error or starts the
// flow. Both ways end by broadcasting queue readiness. The caller must make sure that no flow is
// started, as handleTopJob does.
void ContentInstallComponent::Impl::startFlow(const InstallQueueJob& job) {
    VEL_LOG(INFO, "startFlow() called for job [{}] offer [{}]", job.id.get(), job.offerId.get());
    const SoftwareId softwareId = job.getSoftwareId();

    auto built = getModifyContentFlowParams(job);
    if (built.isError()) {
        const PrepareFlowError error = built.unwrapErrorUnchecked();
        bool report = false;
        // Tested before the error codes, so a job being cancelled is removed whatever went wrong
        // and is never paused or reported as a failure.
        if (job.status == JobStatus::Canceling) {
            const auto removeResult = mInstallQueue.removeJob(job.id, false);
            VEL_ASSERT(Error, removeResult.isOk(), "{}", removeResult.isOk() ? "" : removeResult.peekErrorUnchecked());
        } else if (error.errorCode == PrepareErrorCode::ExternallyManaged) {
            // Removed without an error report: report stays false, so neither telemetry nor
            // onPrepareFlowError is triggered.
            VEL_LOG(WARN, "Skip the flow because of error:[{}]", error.errorDetail);
            const auto removeResult = mInstallQueue.removeJob(job.id, false);
            VEL_ASSERT(Error, removeResult.isOk(), "{}", removeResult.isOk() ? "" : removeResult.peekErrorUnchecked());
        } else if (error.errorCode == PrepareErrorCode::MissingInstalledBase) {
            VEL_LOG(WARN, "Skip the flow and remove all queued jobs of the install request because of error:[{}]",
                    error.errorDetail);
            // Without the installed base the other jobs of the same request cannot go on either,
            // so the whole request is dropped instead of this one job.
            mInstallQueue.removeAllJobsOfRequest(job);
            report = true;
        } else if (error.errorCode == PrepareErrorCode::AlreadyInstalled) {
            VEL_LOG(WARN, "Skip the flow because of error:[{}]", error.errorDetail);
            // Nothing is left to install, so the job is finished as a success and listeners get
            // the same kind of completion message as a real install would call for.
            auto finishResult = mInstallQueue.completeJob(job.id);
            VEL_ASSERT(Error, finishResult.isOk(), "{}", finishResult.isOk() ? "" : finishResult.peekErrorUnchecked());
            messages::InstallCompleted completed;
            completed.offerId = job.offerId;
            // The isOk test has to come first, because the value may be unwrapped only on success.
            // A failed completion is reported as a group that is not finished.
            completed.groupFinished = finishResult.isOk() && finishResult.unwrapUnchecked();
            completed.groupHasBaseGame = requestContainsBaseGame(job.request);
            completed.shouldLaunchGame = false;
            completed.modifyType = job.modifyType;
            broadcast(std::move(completed));
        } else {
            // Errors without a branch of their own keep the job in the queue, paused with an error
            // reason, so it is not lost.
            const auto pauseResult = mInstallQueue.pauseJob(job.id, PauseReason::Error);
            VEL_ASSERT(Error, pauseResult.isOk(), "{}", pauseResult.isOk() ? "" : pauseResult.peekErrorUnchecked());
            report = true;
        }
        if (report) {
            sendTelemetryOnRequestError(job.request, error.errorCode, error.errorDetail);
            onPrepareFlowError(error);
        }
        broadcast(messages::InstallQueueReadiness{true});
        return;
    }

    const ModifyContentFlowParams params = built.unwrapUnchecked();
    const bool canceling = job.status == JobStatus::Canceling;
    VEL_LOG(INFO, "{} install flow: offerId=[{}] locale=[{}]", canceling ? "Canceling paused" : "Starting",
            job.offerId.get(), params.locale);
    // Done before the flow starts, so the install record already shows Active or Canceling when
    // the flow begins its work.
    updateContentInstallInfo(softwareId, canceling ? ContentInstallStatus::Canceling : ContentInstallStatus::Active,
                             params.locale);

    vel::domain::model::InstallMetrics started;
    started.counters.startCount = 1;
    mInstallQueue.addJobMetrics(job.id, started);

    // A cancel also runs through the flow, under a different command, instead of just deleting the
    // job.
    const AsyncCommand command = canceling ? AsyncCommand::CANCEL : AsyncCommand::RUN;
    auto telemetry = getTelemetryParams(job.offerId);
    // Telemetry is best effort: failing to gather its data sends a warning, and the flow still
    // starts.
    if (telemetry.isError()) {
        sendTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed, telemetry.unwrapErrorUnchecked(),
                                      job.offerId);
    } else {
        auto values = telemetry.unwrapUnchecked();
        values.previousVersion = params.installedVersion;
        sendTelemetryOnInstallStarted(values, command);
    }

    // Replaced on every start; the earlier run's handlers went with its outcome.
    mModifyContentFlow.updateMethodDecided.remove(mUpdateMethodHandlerId);
    mModifyContentFlow.kvpDecided.remove(mKvpHandlerId);
    // The old handler ids must be removed before they are overwritten here, or the earlier handler
    // would stay attached and act for a previous job. Job and params are captured by copy because
    // the handler runs after this function has returned.
    mUpdateMethodHandlerId = mModifyContentFlow.updateMethodDecided.add(
            mWorkQueue, mLifetime,
            [this, job, offerId = job.offerId, params](DecidedUpdateMethod method, int32_t count) {
                const bool inPlace = method == DecidedUpdateMethod::InPlace;
                const auto setIsInPlaceUpdateResult = mInstallQueue.setIsInPlaceUpdate(job.id, inPlace);
                VEL_ASSERT(Fatal, setIsInPlaceUpdateResult.isOk(), "{}",
                           setIsInPlaceUpdateResult.isOk() ? "" : setIsInPlaceUpdateResult.peekErrorUnchecked());
                // Published before the telemetry lookup, so listeners learn of the new update
                // method even when the lookup fails and the handler returns early.
                publishInstallQueue(true);
                auto values = getTelemetryParams(offerId);
                if (values.isError()) return;
                auto filled = values.unwrapUnchecked();
                filled.previousVersion = params.installedVersion;
                filled.isKvp = true;
                filled.isInPlaceUpdate = inPlace;
                sendTelemetryOnDownloadStarted(filled, static_cast<uint32_t>(count));
            },
            kStartFlowLocation);
    mKvpHandlerId = mModifyContentFlow.kvpDecided.add(
            mWorkQueue, mLifetime,
            [this, job](bool isKvp) {
                const auto setIsKvpResult = mInstallQueue.setIsKvp(job.id, isKvp);
                VEL_ASSERT(Fatal, setIsKvpResult.isOk(), "{}",
                           setIsKvpResult.isOk() ? "" : setIsKvpResult.peekErrorUnchecked());
            },
            kStartFlowLocation);

    // Comes after both handlers are attached; a decision made early in the run would otherwise
    // find no listener.
    mModifyContentFlow.start(params, command, mWorkQueue);
    broadcast(messages::InstallQueueReadiness{true});
}

void ContentInstallComponent::Impl::updateContentInstallInfo(const SoftwareId& softwareId, ContentInstallStatus status,
                                                             const std::string& locale) {
    // A missing store and a missing record are treated alike: an assertion is raised and nothing
    // changes.
    const auto record = mInstallStore ? mInstallStore->getMutableInfo(softwareId) : nullptr;
    if (!record) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Unable to find install info to update for software [{}]", softwareId.get());
        return;
    }
    // The locale is stored before the status comparison, so a changed locale is kept even when the
    // status stays the same. An empty locale leaves the stored one as it is.
    if (!locale.empty()) record->installedLocale = locale;
    if (status == record->detailedState.installStatus) return;
    const auto previous = record->setInstallStatus(status);
    VEL_LOG(DEBUG, "Install state updated for software[{}] (offer[{}]) from previous[{}] to current[{}]",
            softwareId.get(), record->offerId.get(), content::getString(previous), content::getString(status));
    // Reached only on a real status change; the set collects the ids whose install state differs
    // from before.
    mModifiedSoftwareIds.insert(softwareId);
}

// Reduces each request type to a list of offer ids, one for repair and language change and
// possibly several for install and update, then checks whether one of the matching entitlements is
// a base game. An unknown type raises an assertion and continues with an empty list.
bool ContentInstallComponent::Impl::requestContainsBaseGame(
        const vel::domain::model::InstallQueueRequest& request) const {
    std::vector<OfferId> offerIds;
    if (request.isInstall()) {
        offerIds = request.getAsInstall().offerIds;
    } else if (request.isUpdate()) {
        offerIds = request.getAsUpdate().offerIds;
    } else if (request.isRepair()) {
        offerIds.push_back(request.getAsRepair().offerId);
    } else if (request.isChangeLanguage()) {
        offerIds.push_back(request.getAsChangeLanguage().offerId);
    } else {
        VEL_ASSERT_UNCONDITIONAL(Error, "unhandled request type");
    }
    const auto found = entitlementHelpers::findAllByIndexedIdsMatching(mEntitlementStore, offerIds, false);
    return std::any_of(found.begin(), found.end(), [](const auto& e) { return e->catalogDef.isBaseGame; });
}

// Stops the current flow in the way its own job asks for: stop(true) pauses and stop(false)
// cancels. Reads the flow's parameters, so it is meant to be called while a flow exists.
void ContentInstallComponent::Impl::stopFlow() {
    const auto& params = mModifyContentFlow.getParams();
    VEL_LOG(INFO, "stopFlow() called for offerId=[{}] slug=[{}]", params.offerId, params.slug);
    // Without entitlements the flow is paused, not cancelled, so the work can be resumed once they
    // are loaded again.
    if (!mEntitlementStore) {
        VEL_LOG(INFO, "Requesting pause on install flow: slug=[{}], offerId=[{}] due to entitlements unloaded",
                params.slug, params.offerId);
        mModifyContentFlow.stop(true);
        return;
    }
    // The flow keeps the offer id but not the job id, so the owning job is looked up by offer.
    const auto job = mInstallQueue.findJobByOfferId(OfferId(params.offerId));
    if (!job) {
        sendTelemetryOnControlError(
                ControlProblem::MissingJob,
                fmt::format("Pausing flow for missing job: slug=[{}], offerId=[{}]", params.slug, params.offerId),
                OfferId(params.offerId));
        // With no job to tell what was wanted, the milder choice is taken: pause, after reporting
        // the missing job.
        mModifyContentFlow.stop(true);
        return;
    }
    switch (job->status) {
    case JobStatus::Started:
    case JobStatus::Paused:
        VEL_LOG(INFO, "Requesting pause on install flow: slug=[{}], offerId=[{}]", params.slug, params.offerId);
        mModifyContentFlow.stop(true);
        return;
    case JobStatus::Canceling:
        VEL_LOG(INFO, "Requesting cancel on install flow: slug=[{}], offerId=[{}]", params.slug, params.offerId);
        mModifyContentFlow.stop(false);
        return;
    // Statuses such as Pending do not belong to a job with a running flow, so they are reported
    // and the flow is cancelled.
    default:
        sendTelemetryOnControlError(
                ControlProblem::InvalidState,
                fmt::format("Unexpected request state. Canceling jobStatus=[{}]", static_cast<int32_t>(job->status)),
                OfferId(params.offerId));
        mModifyContentFlow.stop(false);
        return;
    }
}

void ContentInstallComponent::Impl::cancelInstall(const InstallQueueJob& job) {
    const auto cancelResult = mInstallQueue.cancelJob(job.id);
    // The gate is reset whether or not the cancel succeeded, so the next job that lacks an
    // entitlement starts its own series of attempts.
    mPendingEntitlementUpdateGate.reset();
    VEL_ASSERT(Error, cancelResult.isOk(), "{}", cancelResult.isOk() ? "" : cancelResult.peekErrorUnchecked());
}

// Gives up on a job whose entitlement did not appear after the allowed reloads. The job is still
// read after it has been removed from the queue, so the reference passed in must not depend on the
// queue's own storage.
void ContentInstallComponent::Impl::cancelActiveJob(const InstallQueueJob& job) {
    mPendingEntitlementUpdateGate.reloadCounter = 0;
    const std::string requestUser = job.getRequestData().userId;
    // An empty user id in the request counts as the current user, so the different-user code needs
    // a known id that does not match.
    const bool otherUser = !requestUser.empty() && requestUser != mUserId;
    const PrepareErrorCode code = otherUser ? PrepareErrorCode::EntitlementNotFoundAfterRefreshDiffUser
                                            : PrepareErrorCode::EntitlementNotFoundAfterRefresh;
    const std::string detail = otherUser ? "Entitlement not found after reload retries (different user)"
                                         : "Entitlement not found after reload retries.";
    VEL_LOG(ERROR, "{}, we will cancel this job and report error.", detail);
    sendTelemetryOnRequestError(job.request, code, detail);
    onPrepareFlowError(
            PrepareFlowError{job.offerId.get(), job.catalogData ? job.catalogData->slug.get() : "", "", code, detail});
    cancelInstall(job);
    const auto removeResult = mInstallQueue.removeJob(job.id, false);
    VEL_ASSERT(Error, removeResult.isOk(), "{}", removeResult.isOk() ? "" : removeResult.peekErrorUnchecked());
    // Dependents go after the job itself and before the snapshot, so listeners receive one queue
    // state with all removals in it.
    cancelDependedJobs(job);
    broadcastInstallQueueSnapshot();
}

// Cancels and removes queued jobs for content that depends on this job's software. If a base item
// is dropped while two add-ons for it are queued, both add-on jobs go too. It does not call itself
// for the dependents it removes.
void ContentInstallComponent::Impl::cancelDependedJobs(const InstallQueueJob& job) {
    if (!job.catalogData) return;
    const auto owner = entitlementHelpers::findInstallable(mEntitlementStore, job.catalogData->softwareId, false);
    if (!owner) return;
    for (const auto& dependent : entitlementHelpers::getDependentSoftwareIds(*owner)) {
        const auto installable = entitlementHelpers::findInstallable(mEntitlementStore, dependent, false);
        // Dependents that are not installed internally are passed over, and so are those without a
        // queued job.
        if (!installable || !entitlementHelpers::isInternallyInstallable(*installable)) continue;
        const auto queued = findJobBySoftwareId(dependent);
        if (!queued) continue;
        cancelInstall(*queued);
        const auto removeDepResult = mInstallQueue.removeJob(queued->id, false);
        VEL_ASSERT(Error, removeDepResult.isOk(), "{}",
                   removeDepResult.isOk() ? "" : removeDepResult.peekErrorUnchecked());
    }
}

void ContentInstallComponent::Impl::requestEntitlementRefresh() {
    auto& gate = mPendingEntitlementUpdateGate;
    // One reload at a time: while the flag is set, further calls return before the counter is
    // raised, so handling the same top job repeatedly does not burn through the attempts.
    if (gate.running) return;
    gate.running = true;
    // The counter is bounded only by a setting: past the cap the shift would be undefined and the
    // deadline would overflow.
    const int32_t exponent = std::clamp<int32_t>(gate.reloadCounter, 0, kMaxReloadDelayExponent);
    // The wait doubles with each attempt: counter 0 gives 1 second, 1 gives 2 and 3 gives 8, until
    // the exponent cap holds it level.
    const std::chrono::milliseconds delay = std::chrono::seconds(int64_t{1} << exponent);
    VEL_LOG(DEBUG, "PendingEntitlement queued, reloadCounter=[{}]", gate.reloadCounter);
    // Raised after the delay is computed, so the first attempt waits the shortest time. The check
    // keeps the signed counter from overflowing.
    if (gate.reloadCounter < std::numeric_limits<int32_t>::max()) ++gate.reloadCounter;
    // The gate keeps the timer object, and the callback goes through mLifetime because it uses
    // this after a delay. It only broadcasts the reload request; the job is looked at again in a
    // later pass through prepareJob.
    gate.timer = mWorkQueue.createTimer(
            vel::foundation::WrappedTask<void()>(mLifetime.guardedCall([this] {
                VEL_LOG(INFO,
                        "Requesting to reload entitlements for pending install "
                        "(mPendingEntitlementUpdateGate.reloadCounter=[{}])",
                        mPendingEntitlementUpdateGate.reloadCounter);
                messages::ReloadEntitlements reload;
                reload.trigger = content::EntitlementLoadTrigger::PendingInstall;
                reload.forceRefreshExternalEntitlements = true;
                broadcast(std::move(reload));
            }),
                                                 SourceLocation{"", "requestEntitlementRefresh", 0}),
            vel::foundation::WorkQueueTimerMode::SingleShot, delay);
}

}  // namespace vel::components::contentInstall
