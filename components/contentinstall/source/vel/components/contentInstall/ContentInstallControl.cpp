/*
 * Turns content control requests and game run reports into operations on the install queue. A
 * control request is first resolved to one queued job, then paused, resumed or cancelled by its
 * type. A run report keeps the set of running games up to date, and that set decides when a queue
 * paused for a game launch may go on. The same report can also start the deferred reconciliation
 * and an update check.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/settings/TitleConfig.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace vel::components::contentInstall {

namespace {

namespace content = vel::domain::messages::content;
namespace gls = vel::domain::messages::gls;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::JobStatus;
using vel::domain::model::PauseReason;
using vel::domain::model::content::InstallControlReqType;

// The offer's up-to-date override is cleared once the game runs, so that it is checked for updates.
void clearUpToDateOverrideAfterLaunch(const vel::domain::model::OfferId& offerId) {
    if (!vel::isConfigurableBuild) return;
    // The setting defaults to false, so without it an override survives the launch.
    if (!vel::services::config::readQaSetting<bool>(fmt::format("qa.{}.updateAfterLaunch", offerId.get()), false)) {
        return;
    }
    auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (config == nullptr) return;
    config->set(fmt::format("qa.{}.overrideUpToDateStatus", offerId.get()), false, vel::config::ConfigScope::App);
}

}  // namespace

void ContentInstallComponent::Impl::handleMessage(const content::ContentControlRequest& message) {
    std::optional<InstallQueueJob> job;
    // Only the first offer id is looked up, and the slug is tried when that finds no job. With
    // offer ids A and B and slug s, the order is A, then s; B is not looked at.
    if (!message.offerIds.empty()) job = mInstallQueue.findJobByOfferId(message.offerIds.front());
    if (!job && !message.slug.get().empty()) job = mInstallQueue.findJobBySlug(message.slug);
    const std::string offerId = message.offerIds.empty() ? std::string() : message.offerIds.front().get();
    if (!job) {
        // A request that names something not in the queue is just logged; one that names nothing
        // is reported as an invalid request.
        if (!offerId.empty() || !message.slug.get().empty()) {
            VEL_LOG(ERROR, "Job not found for offerId=[{}] or slug=[{}]", offerId, message.slug.get());
        } else {
            logTelemetryOnControlError(ControlProblem::InvalidRequest,
                                       "Content control request must specify an offer id or slug");
        }
        return;
    }

    // Sent once a job is known, because it carries the job's flags, and before the action, so a
    // request that fails below is still counted.
    sendTelemetryOnControlRequest(message, job->isKvp, job->isInPlaceUpdate);
    VEL_LOG(VERBOSE, "handle ContentControlRequest: type=[{}], offerId=[{}], slug=[{}]",
            vel::domain::model::content::getString(message.controlType), offerId, message.slug.get());

    switch (message.controlType) {
    case InstallControlReqType::Pause: {
        const auto paused = mInstallQueue.pauseJob(job->id, PauseReason::Manual);
        if (paused.isError()) {
            logTelemetryOnControlError(ControlProblem::MissingJob,
                                       fmt::format("Unable to pause: {}", paused.peekErrorUnchecked()));
        }
        break;
    }
    case InstallControlReqType::Resume: {
        // Both adjustments come before resumeJob. They go to the queue by id, since job is this
        // function's own copy and keeps the request as it was at lookup.
        if (job->request.isInstall() && job->request.getAsInstall().isITD) mInstallQueue.updateCurrentDisk(job->id);
        if (job->request.isAutoUpdate()) mInstallQueue.convertToUserUpdate(job->id);
        const auto resumed = mInstallQueue.resumeJob(job->id);
        if (resumed.isError()) {
            logTelemetryOnControlError(ControlProblem::MissingJob,
                                       fmt::format("Unable to resume: {}", resumed.peekErrorUnchecked()));
        }
        break;
    }
    case InstallControlReqType::Cancel: cancelInstall(*job); break;
    default: VEL_ASSERT_UNCONDITIONAL(Error, "invalid control type"); break;
    }
}

void ContentInstallComponent::Impl::handleMessage(const gls::GameRunStatus& message) {
    // Runs ahead of the offer id check, so a report with an empty id still reaches the deferred
    // reconciliation.
    if (mDeferredReconciliation.observeGameRunStatus(message)) {
        scheduleDeferredInstallReconciliation(std::chrono::seconds(1));
    }
    const auto& offerId = message.offerKey.offerId;
    if (offerId.get().empty()) {
        VEL_LOG(WARN, "Game run status invalid, ignoring install control, offer=[{}] status=[{}]", offerId.get(),
                message.state);
        return;
    }
    const bool pauseInGame = vel::config::titleConfig::shouldPauseDownloadsWhenInGame();
    if (message.state == gls::GameRunStatus::kStateRunning) {
        mRunningGames.insert(offerId);
        clearUpToDateOverrideAfterLaunch(offerId);
        if (pauseInGame) mInstallQueue.pauseQueue(PauseReason::GameLaunch);
        return;
    }
    // Every state other than running counts as the game having ended.
    mRunningGames.erase(offerId);
    if (!vel::config::titleConfig::isUpToDateStatusOverridden(offerId)) checkAutoUpdate(message.offerKey);
    // With A and B running, the end of A leaves B in the set and the queue stays as it is; the end
    // of B empties the set and lets the queue resume.
    if (pauseInGame && mRunningGames.empty()) mInstallQueue.resumeQueueIfActivePreGameLaunch();
}

void ContentInstallComponent::Impl::removeOrCancelInstall(const InstallQueueJob& job) {
    switch (job.status) {
    case JobStatus::Canceling: break;
    // A job that has not started is removed at once with its dependents; one already canceling is
    // left alone, and other states go through cancelInstall.
    case JobStatus::NotStarted: {
        const auto removeResult = mInstallQueue.removeJobAndDependents(job.id);
        // The error is read only when there is one, as peekErrorUnchecked does no check of its
        // own.
        VEL_ASSERT(Error, removeResult.isOk(), "{}", removeResult.isOk() ? "" : removeResult.peekErrorUnchecked());
        break;
    }
    default: cancelInstall(job); break;
    }
}

}  // namespace vel::components::contentInstall
