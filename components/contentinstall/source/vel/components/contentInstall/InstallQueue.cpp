/*
 * Keeps the install jobs in order and decides which one runs. Jobs sit in groups, one per game
 * family, and the first job of the first group is the top job, the one that gets started. Status
 * requests go through setStatus, which first tries to bring the job to the top with moveToTop.
 * When the top job leaves through removeJob or completeJob, its successor is chosen and started,
 * paused or left alone. Finished jobs move to a separate list, newest first. The code relies on no
 * group ever being empty, and changes raise mModified.
 */
#include <vel/components/contentInstall/InstallQueue.h>
#include <vel/components/contentInstall/InstallQueueSupport.h>

#include <vel/domain/settings/TitleConfig.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace vel::components::contentInstall {

using detail::isActive;
using detail::isBaseGame;
using detail::isFromGameSdk;

namespace {

using vel::domain::model::JobStatus;
using vel::domain::model::PauseReason;

constexpr const char* kJobNotFound = "job not found";

// A job that another one displaces from the top: its old status is kept for a later resume.
void pauseDisplaced(InstallQueue::Job& job) {
    // The pause reason is left as it was. removeJob later reads a previousStatus of Canceling to
    // take up an interrupted cancellation again.
    job.previousStatus = job.status;
    job.status = JobStatus::Paused;
}

// One common id is enough: {1, 2} and {2, 3} match through 2. A job without ids matches nothing.
bool sharesMasterTitleId(const vel::domain::model::InstallQueueCatalogData& a,
                         const vel::domain::model::InstallQueueCatalogData& b) {
    return std::any_of(a.masterTitleIds.begin(), a.masterTitleIds.end(),
                       [&](const auto& id) { return b.masterTitleIds.count(id) != 0; });
}

}  // namespace

// The position is a pair of indexes, good only until a job or group is inserted, erased or moved.
std::optional<InstallQueue::Position> InstallQueue::locate(const Uuid& id) const {
    for (size_t g = 0; g < mGroups.size(); ++g) {
        const auto& jobs = mGroups[g].jobs;
        for (size_t j = 0; j < jobs.size(); ++j) {
            if (jobs[j].id == id) return Position{g, j};
        }
    }
    return std::nullopt;
}

// The pointer goes into the vectors, so look it up again after anything that adds, removes or
// reorders jobs.
InstallQueue::Job* InstallQueue::jobAt(const Uuid& id) {
    const auto at = locate(id);
    return at ? &mGroups[at->group].jobs[at->job] : nullptr;
}

InstallQueue::Job* InstallQueue::topJob() {
    if (mGroups.empty() || mGroups.front().jobs.empty()) return nullptr;
    return &mGroups.front().jobs.front();
}

const InstallQueue::Job* InstallQueue::topJob() const {
    if (mGroups.empty() || mGroups.front().jobs.empty()) return nullptr;
    return &mGroups.front().jobs.front();
}

bool InstallQueue::isTopActive() const {
    const Job* top = topJob();
    return top != nullptr && isActive(top->status);
}

// The job must have catalog data, since it is dereferenced unchecked. One matching member takes it
// into the group; members without catalog data are passed over.
bool InstallQueue::belongsToFamily(const Job& job, const Group& group, bool slugRule) const {
    const auto& data = *job.catalogData;
    return std::any_of(group.jobs.begin(), group.jobs.end(), [&](const Job& other) {
        if (!other.catalogData) return false;
        if (slugRule) return other.catalogData->baseGameSlug == data.baseGameSlug;
        return sharesMasterTitleId(*other.catalogData, data);
    });
}

// Rejects an offer id or software id that is already queued; finished jobs do not count as
// duplicates. The job then joins the first group of its family or gets a group of its own. Nothing
// is started here, even when the new job lands on top.
InstallQueue::AddResult InstallQueue::addJob(Job job) {
    if (findJobByOfferId(job.offerId)) {
        return vel::makeError(
                QueueErrorInfo{fmt::format("job already exists, offerId=[{}]", job.offerId.get()), job.offerId});
    }
    if (job.catalogData && findJobBySoftwareId(job.catalogData->softwareId)) {
        return vel::makeError(QueueErrorInfo{
                fmt::format("job already exists, softwareId=[{}]", job.catalogData->softwareId.get()), job.offerId});
    }

    // The ids are copied because the job is moved into a group before they are logged and
    // returned.
    const Uuid id = job.id;
    const OfferId offerId = job.offerId;
    const SoftwareId softwareId = job.getSoftwareId();
    bool placed = false;
    if (job.catalogData) {
        const auto& data = *job.catalogData;
        std::unordered_set<std::string> masterTitleIds;
        for (const auto& masterTitleId : data.masterTitleIds) masterTitleIds.insert(masterTitleId.get());
        // An empty slug must not select the slug rule, or jobs without a slug would all compare
        // equal and end up in one group.
        const bool slugRule =
                !data.baseGameSlug.get().empty() && vel::config::titleConfig::isSlugBasedParent(masterTitleIds);
        for (auto& group : mGroups) {
            if (!belongsToFamily(job, group, slugRule)) continue;
            if (data.isBaseGame) {
                // A base game goes ahead of its add-ons because it has to be installed first. Only
                // an active front job is paused, so one already paused keeps its previousStatus.
                if (isActive(group.jobs.front().status)) pauseDisplaced(group.jobs.front());
                group.jobs.insert(group.jobs.begin(), std::move(job));
                VEL_LOG(INFO, "Added job [{}] for offer [{}] (base game) to the front of the existing group.", id.get(),
                        offerId.get());
            } else {
                group.jobs.push_back(std::move(job));
                VEL_LOG(INFO, "Added job [{}] for offer [{}] to the back of the existing group.", id.get(),
                        offerId.get());
            }
            placed = true;
            // The loop has to end here: the job has been moved from and can't be compared with
            // further groups.
            break;
        }
    }
    if (!placed) {
        Group group;
        // Read before the move below empties the job.
        const bool fromGameSdk = isFromGameSdk(job);
        group.jobs.push_back(std::move(job));
        if (fromGameSdk) {
            // A job from the game SDK jumps the queue, so an active top job gives way to it. Other
            // new groups wait at the back.
            if (Job* top = topJob(); top != nullptr && isActive(top->status)) pauseDisplaced(*top);
            mGroups.insert(mGroups.begin(), std::move(group));
            VEL_LOG(INFO, "Created and inserted new group to the queue with job [{}] for offer [{}]", id.get(),
                    offerId.get());
        } else {
            mGroups.push_back(std::move(group));
            VEL_LOG(INFO, "Created and added new group to the queue with job [{}] for offer [{}]", id.get(),
                    offerId.get());
        }
    }
    // Software that is queued again should not also be listed as finished.
    removeCompletedJob(softwareId);
    mModified = true;
    return vel::makeOk(id);
}

// Works for a job anywhere in the queue by moving it to the top first, also when it is to be
// paused or set to NotStarted. Only a cancellation splits an add-on from its group, so that the
// rest of the group stays where it is.
InstallQueue::VoidResult InstallQueue::setStatus(const Uuid& id, JobStatus status) {
    // completeJob is the only way to finish a job.
    if (!VEL_VERIFY(Fatal, status != JobStatus::Finished, "finished is not supported by this method")) {
        return vel::makeError(std::string("finished is not supported by this method"));
    }
    if (mGroups.empty()) return vel::makeError(std::string("queue is empty"));
    if (!isTopJob(id)) {
        auto moved = moveToTop(id, status == JobStatus::Canceling);
        if (moved.isError()) return moved;
    }
    // Looked up only now, because moveToTop may have shifted or reallocated the vectors.
    Job* job = jobAt(id);
    if (job == nullptr) return vel::makeError(std::string(kJobNotFound));
    // moveToTop reports success without moving an add-on that sits behind its base game. With
    // [base, add-on], starting the add-on therefore ends here with its status unchanged, and the
    // caller still gets ok.
    if (status == JobStatus::Started && job->catalogData && !isBaseGame(*job) && !isTopJob(id)) {
        VEL_LOG(INFO,
                "Cannot start job [{}] for offer [{}] because it is not a base game and the base game needs to be "
                "installed first",
                id.get(), job->offerId.get());
        return vel::makeOk();
    }
    VEL_LOG(INFO, "Set status=[{}] of the job [{}] for offer [{}] ", vel::domain::model::getString(status), id.get(),
            job->offerId.get());
    job->previousStatus = job->status;
    job->status = status;
    mModified = true;
    return vel::makeOk();
}

// Pauses the current top job and puts this one in its place. Without split the whole group comes
// along; with split an add-on leaves its group and travels alone. An add-on behind a base game
// stays put unless split is set, and that counts as success.
InstallQueue::VoidResult InstallQueue::moveToTop(const Uuid& id, bool split) {
    if (isTopJob(id)) return vel::makeOk();
    VEL_LOG(INFO, "InstallQueue::moveToTop([{}]) called", id.get());
    const auto at = locate(id);
    if (!at) return vel::makeError(std::string(kJobNotFound));

    // The group must keep at least one other job, or an empty group would remain; both callers see
    // to that. The erase comes before the insert, which may invalidate the jobs reference.
    auto splitOff = [this](Position position) {
        auto& jobs = mGroups[position.group].jobs;
        Group alone;
        alone.jobs.push_back(std::move(jobs[position.job]));
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(position.job));
        mGroups.insert(mGroups.begin(), std::move(alone));
    };
    // The other groups keep their order: moving index 2 of [A, B, C] gives [C, A, B].
    auto groupToFront = [this](size_t group) {
        if (group == 0) return;
        Group moved = std::move(mGroups[group]);
        mGroups.erase(mGroups.begin() + static_cast<std::ptrdiff_t>(group));
        mGroups.insert(mGroups.begin(), std::move(moved));
    };

    // Both references point into mGroups and must not be used once splitOff or groupToFront has
    // run.
    Group& group = mGroups[at->group];
    const Job& job = group.jobs[at->job];
    if (at->job == 0) {
        // Has to happen before the move, while topJob still returns the job being displaced.
        pauseDisplaced(*topJob());
        // A job that is alone in its group needs no split, since moving the group has the same
        // effect and leaves no empty group behind.
        if (split && job.catalogData && !isBaseGame(job) && group.jobs.size() >= 2) {
            splitOff(*at);
        } else {
            groupToFront(at->group);
        }
    } else {
        if (isBaseGame(group.jobs.front())) {
            VEL_LOG(INFO, "DLC job [{}] for offer [{}] cannot be moved ahead of base game", id.get(),
                    job.offerId.get());
            if (!split) return vel::makeOk();
        }
        pauseDisplaced(*topJob());
        if (split) {
            splitOff(*at);
        } else {
            auto& jobs = group.jobs;
            // Brings the one job to the front and shifts those before it back by one: index 2 of
            // [A, B, C] gives [C, A, B]. In the first group this alone makes it the top job.
            std::rotate(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(at->job),
                        jobs.begin() + static_cast<std::ptrdiff_t>(at->job) + 1);
            groupToFront(at->group);
        }
    }
    mModified = true;
    return vel::makeOk();
}

bool InstallQueue::isTopJob(const Uuid& id) const {
    if (mGroups.empty()) return false;
    const auto& jobs = mGroups.front().jobs;
    if (!VEL_VERIFY(Fatal, !jobs.empty(), "should not have empty groups")) return false;
    return jobs.front().id == id;
}

// Starts the top job unless it is already active, whatever the reason it was paused for. Callers
// that must respect a manual pause check for it beforehand, as removeJob does.
void InstallQueue::tryStartTopJob() {
    if (mGroups.empty()) return;
    const Job* top = topJob();
    if (top != nullptr && top->catalogData && !isBaseGame(*top) && mGroups.front().jobs.size() >= 2) {
        // The ids are collected first because moveToTop reorders the very vector being walked.
        std::vector<Uuid> baseGames;
        const auto& jobs = mGroups.front().jobs;
        for (auto it = std::next(jobs.begin()); it != jobs.end(); ++it) {
            if (isBaseGame(*it)) baseGames.push_back(it->id);
        }
        for (const auto& baseGame : baseGames) {
            // The first base game found wins. [add-on, base1, base2] becomes [base1, add-on,
            // base2]; the call for base2 then changes nothing, as a base game already leads the
            // group.
            auto result = moveToTop(baseGame, false);
            VEL_ASSERT(Fatal, result.isOk(), "{}", result.peekErrorUnchecked());
        }
    }
    Job* job = topJob();
    if (job == nullptr || isActive(job->status)) return;
    VEL_LOG(INFO, "Starting top job [{}] for offer [{}]", job->id.get(), job->offerId.get());
    job->previousStatus = job->status;
    job->status = JobStatus::Started;
    mModified = true;
}

void InstallQueue::pauseQueue(PauseReason reason) {
    VEL_LOG(INFO, "InstallQueue::pauseQueue() called, reason=[{}]", vel::domain::model::getString(reason));
    Job* top = topJob();
    // A job that is already paused keeps its reason, so a manual pause is not turned into a
    // GameLaunch pause that resumeQueueIfActivePreGameLaunch would lift. A cancellation is not
    // interrupted.
    if (top == nullptr || top->status == JobStatus::Paused || top->status == JobStatus::Finished ||
        top->status == JobStatus::Canceling) {
        return;
    }
    top->previousStatus = top->status;
    top->status = JobStatus::Paused;
    top->pauseReason = reason;
    mModified = true;
}

void InstallQueue::resumeQueue() {
    VEL_LOG(INFO, "InstallQueue::resumeQueue() called");
    tryStartTopJob();
}

// Lifts only a pause made for a game launch. The status is not checked here, because
// tryStartTopJob leaves an active job alone.
void InstallQueue::resumeQueueIfActivePreGameLaunch() {
    VEL_LOG(INFO, "InstallQueue::resumeQueueIfActivePreGameLaunch() called");
    const Job* top = topJob();
    if (top == nullptr || top->pauseReason != PauseReason::GameLaunch) return;
    resumeQueue();
}

InstallQueue::VoidResult InstallQueue::pauseJob(const Uuid& id, PauseReason reason) {
    VEL_LOG(INFO, "InstallQueue::pauseJob called for job [{}]", id.get());
    // Recording the reason first also reports an unknown id before any job is moved or paused.
    auto recorded = setPauseReason(id, reason);
    if (recorded.isError()) return recorded;
    return setStatus(id, JobStatus::Paused);
}

InstallQueue::VoidResult InstallQueue::resumeJob(const Uuid& id) {
    VEL_LOG(INFO, "InstallQueue::resumeJob called for job [{}]", id.get());
    // Clearing the reason matters: a leftover Manual would make removeJob leave the job paused
    // when it next reaches the top.
    auto recorded = setPauseReason(id, PauseReason::Unknown);
    if (recorded.isError()) return recorded;
    return setStatus(id, JobStatus::Started);
}

InstallQueue::VoidResult InstallQueue::setPauseReason(const Uuid& id, PauseReason reason) {
    Job* job = jobAt(id);
    if (job == nullptr) return vel::makeError(std::string(kJobNotFound));
    job->pauseReason = reason;
    mModified = true;
    return vel::makeOk();
}

InstallQueue::VoidResult InstallQueue::cancelJob(const Uuid& id) { return setStatus(id, JobStatus::Canceling); }

InstallQueue::VoidResult InstallQueue::setJobNotStarted(const Uuid& id) { return setStatus(id, JobStatus::NotStarted); }

// Takes the job out and hands it back to the caller. With removeDependents, removing a base game
// discards the rest of its group too, and those jobs are not returned. If the top job was removed,
// the new top job is dealt with before returning.
vel::Result<InstallQueue::RemoveResult, std::string> InstallQueue::removeJob(const Uuid& id, bool removeDependents) {
    // Must be asked before the erase, after which the id is no longer in the queue.
    const bool wasTop = isTopJob(id);
    const auto at = locate(id);
    if (!at) return vel::makeError(std::string(kJobNotFound));

    auto& jobs = mGroups[at->group].jobs;
    RemoveResult result;
    result.job = std::move(jobs[at->job]);
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(at->job));
    VEL_LOG(INFO, "Removed job [{}] for offer [{}] {}", id.get(), result.job.offerId.get(),
            isBaseGame(result.job) ? "(base game)" : "");
    // A group that has lost its last job goes as well, which keeps groups from being empty. The
    // jobs reference is invalid from here on.
    if ((removeDependents && isBaseGame(result.job)) || jobs.empty()) {
        mGroups.erase(mGroups.begin() + static_cast<std::ptrdiff_t>(at->group));
        result.groupRemoved = true;
    }

    // The order of the checks matters: an interrupted cancellation comes before a manual pause,
    // and both come before the rule for running games. Removing a job further down leaves the top
    // job untouched.
    if (wasTop && !mGroups.empty()) {
        const Job& next = *topJob();
        const Uuid nextId = next.id;
        // Without a set of running games, none counts as running.
        const bool gameRunning = mRunningGames != nullptr && !mRunningGames->empty();
        if (next.status == JobStatus::Paused && next.previousStatus == JobStatus::Canceling) {
            // Its cancellation was interrupted by a displacement: it resumes.
            auto cancelResult = setStatus(nextId, JobStatus::Canceling);
            VEL_ASSERT(Error, cancelResult.isOk(), "{}", cancelResult.peekErrorUnchecked());
        } else if (next.status == JobStatus::Paused && next.pauseReason == PauseReason::Manual) {
            // Paused by hand: only the user resumes it.
        } else if (gameRunning && vel::config::titleConfig::shouldPauseDownloadsWhenInGame() && !isFromGameSdk(next)) {
            if (next.status != JobStatus::Paused) {
                // The GameLaunch reason is what lets resumeQueueIfActivePreGameLaunch start this
                // job later. Jobs from the game SDK are exempt and may run during a game.
                auto pauseResult = pauseJob(nextId, PauseReason::GameLaunch);
                VEL_ASSERT(Error, pauseResult.isOk(), "{}", pauseResult.peekErrorUnchecked());
            }
        } else {
            tryStartTopJob();
        }
    }
    mModified = true;
    return vel::makeOk(std::move(result));
}

vel::Result<InstallQueue::RemoveResult, std::string> InstallQueue::removeJobAndDependents(const Uuid& id) {
    return removeJob(id, true);
}

// Add-ons of a finished base game stay queued, and removeJob has already dealt with the next top
// job by the time this one is recorded as finished. The result tells whether the job's group is
// gone.
vel::Result<bool, std::string> InstallQueue::completeJob(const Uuid& id) {
    auto removed = removeJob(id, false);
    if (removed.isError()) return vel::makeError(removed.unwrapErrorUnchecked());
    RemoveResult result = removed.unwrapUnchecked();
    Job& job = result.job;
    // An offer appears once among the finished jobs, with its latest run.
    std::erase_if(mCompleteJobs, [&](const Job& done) { return done.offerId == job.offerId; });
    job.previousStatus = job.status;
    job.status = JobStatus::Finished;
    job.finishedTimeUtc = detail::nowSecondsUtc();
    mCompleteJobs.insert(mCompleteJobs.begin(), std::move(job));
    return vel::makeOk(result.groupRemoved);
}

// Each group is judged by its first job and removed whole. The job is taken by value, so it
// outlives the removal of its own group. Unlike removeJob, this does not start the new top job.
void InstallQueue::removeAllJobsOfRequest(Job job) {
    // The time alone would also take the groups of another request made in the same second, so
    // the request itself must match too.
    const size_t before = mGroups.size();
    std::erase_if(mGroups, [&](const Group& group) {
        const Job& first = group.jobs.front();
        return first.requestedTimeUtc == job.requestedTimeUtc && first.request == job.request;
    });
    if (mGroups.size() == before) return;
    VEL_LOG(INFO, "Deleted all jobs in the group including job [{}] for offer [{}]", job.id.get(), job.offerId.get());
    mModified = true;
}

void InstallQueue::removePendingJobs() {
    bool removed = false;
    for (auto& group : mGroups) {
        removed |= std::erase_if(group.jobs, [](const Job& job) { return job.status == JobStatus::Pending; }) != 0;
    }
    // Groups emptied by the loop must go, since other methods call front() on a group's jobs
    // without checking.
    std::erase_if(mGroups, [](const Group& group) { return group.jobs.empty(); });
    if (removed) mModified = true;
}

void InstallQueue::removeCompletedJob(const SoftwareId& softwareId) {
    const size_t removed = std::erase_if(mCompleteJobs, [&](const Job& done) {
        if (!done.catalogData) {
            VEL_LOG(WARN, "A completed job does not have catalog data");
            // Without catalog data there is no software id to compare, so the entry is kept.
            return false;
        }
        return done.catalogData->softwareId == softwareId;
    });
    if (removed != 0) mModified = true;
}

void InstallQueue::removeCompletedJobsOfOffer(const OfferId& offerId) {
    if (std::erase_if(mCompleteJobs, [&](const Job& done) { return done.offerId == offerId; }) != 0) {
        mModified = true;
    }
}

void InstallQueue::clearCompletedJobs() {
    mCompleteJobs.clear();
    mModified = true;
}

// Adds to the totals the job already has; an unknown id is ignored.
void InstallQueue::addJobMetrics(const Uuid& id, const vel::domain::model::InstallMetrics& metrics) {
    if (Job* job = jobAt(id)) {
        job->metrics += metrics;
        mModified = true;
    }
}

void InstallQueue::setJobOfferId(const Uuid& id, const OfferId& offerId) {
    if (Job* job = jobAt(id)) {
        job->offerId = offerId;
        mModified = true;
    }
}

void InstallQueue::convertToUserUpdate(const Uuid& id) {
    Job* job = jobAt(id);
    if (job == nullptr || !job->request.isAutoUpdate()) return;
    auto update = job->request.getAsUpdate();
    update.autoUpdate = false;
    // The request is edited as a copy and put back, and modifyType is changed with it so that the
    // two agree. Requests other than automatic updates are left alone.
    job->request = vel::domain::model::InstallQueueRequest(std::move(update));
    job->modifyType = vel::domain::model::ModifyType::Update;
    mModified = true;
}

// With disk 1 current this expects disk 2. The current disk changes only in updateCurrentDisk, so
// a repeated call gives 2 again. Returns 0 for an unknown job.
uint32_t InstallQueue::incrementDisk(const Uuid& id) {
    Job* job = jobAt(id);
    if (job == nullptr) return 0;
    job->expectingDiskNo = job->currentDiskNo + 1;
    VEL_LOG(INFO, "Incremented job->expectingDiskNo=[{}]", job->expectingDiskNo);
    mModified = true;
    return job->expectingDiskNo;
}

void InstallQueue::updateCurrentDisk(const Uuid& id) {
    Job* job = jobAt(id);
    // An expected disk of 0 means that none is awaited. With current 1 and expected 2 the first
    // call gives current 2 and expected 0, and a second call does nothing.
    if (job == nullptr || job->expectingDiskNo == 0) return;
    job->currentDiskNo = job->expectingDiskNo;
    job->expectingDiskNo = 0;
    VEL_LOG(INFO, "Set job->currentDiskNo=[{}], reset expectingDiskNo to 'none'.", job->currentDiskNo);
    mModified = true;
}

void InstallQueue::setExpectingDisk(const Uuid& id, uint32_t diskNo) {
    Job* job = jobAt(id);
    // An unchanged number does not mark the queue as modified. Passing 0 withdraws the
    // expectation.
    if (job == nullptr || job->expectingDiskNo == diskNo) return;
    job->expectingDiskNo = diskNo;
    VEL_LOG(INFO, "Set job->expectingDiskNo=[{}]", diskNo);
    mModified = true;
}

InstallQueue::VoidResult InstallQueue::setIsInPlaceUpdate(const Uuid& id, bool isInPlaceUpdate) {
    Job* job = jobAt(id);
    if (job == nullptr) return vel::makeError(std::string(kJobNotFound));
    job->isInPlaceUpdate = isInPlaceUpdate;
    mModified = true;
    return vel::makeOk();
}

InstallQueue::VoidResult InstallQueue::setIsKvp(const Uuid& id, bool isKvp) {
    Job* job = jobAt(id);
    if (job == nullptr) return vel::makeError(std::string(kJobNotFound));
    job->isKvp = isKvp;
    mModified = true;
    return vel::makeOk();
}

namespace {

// Searches in queue order, so the job nearest the top wins, and leaves out finished jobs. The
// result is a copy: changing it does not change the queue.
template <class Pred>
std::optional<InstallQueue::Job> firstMatch(const std::vector<InstallQueue::Group>& groups, Pred pred) {
    for (const auto& group : groups) {
        for (const auto& job : group.jobs) {
            if (pred(job)) return job;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<InstallQueue::Job> InstallQueue::findJob(const Uuid& id) const {
    return firstMatch(mGroups, [&](const Job& job) { return job.id == id; });
}

std::optional<InstallQueue::Job> InstallQueue::findJobByOfferId(const OfferId& offerId) const {
    return firstMatch(mGroups, [&](const Job& job) { return job.offerId == offerId; });
}

std::optional<InstallQueue::Job> InstallQueue::findJobBySoftwareId(const SoftwareId& softwareId) const {
    return firstMatch(mGroups,
                      [&](const Job& job) { return job.catalogData && job.catalogData->softwareId == softwareId; });
}

std::optional<InstallQueue::Job> InstallQueue::findJobBySlug(const Slug& slug) const {
    return firstMatch(mGroups, [&](const Job& job) { return job.catalogData && job.catalogData->slug == slug; });
}

// Looks at the first group only, but at all of its jobs, so an active job behind the group's front
// is found too.
std::optional<InstallQueue::Job> InstallQueue::getActiveJob() const {
    if (mGroups.empty()) return std::nullopt;
    for (const auto& job : mGroups.front().jobs) {
        if (isActive(job.status)) return job;
    }
    return std::nullopt;
}

std::optional<InstallQueue::Job> InstallQueue::getTopJob() const {
    const Job* top = topJob();
    return top != nullptr ? std::optional<Job>(*top) : std::nullopt;
}

}  // namespace vel::components::contentInstall
