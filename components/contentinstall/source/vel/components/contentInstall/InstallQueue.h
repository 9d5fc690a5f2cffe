#pragma once

// The install queue: every install, update, repair and language-change job of the content
// install component, in groups that run one after the other, and the finished jobs. Jobs of one
// game family share a group, the base game first; the first job of the first group is the top
// job. The queue only marks jobs; its owner runs, stops and cancels flows for the active job and
// saves the queue whenever mModified is set. One plain object, used only on the owner's work
// queue: nothing here locks, waits or posts.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/installJobs/InstallMetrics.h>
#include <vel/domain/model/installJobs/InstallQueueJob.h>
#include <vel/domain/model/installJobs/InstallQueueRequest.h>
#include <vel/domain/model/installJobs/VolumeInfo.h>
#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace vel::components::contentInstall {

class InstallQueue {
public:
    using Job = vel::domain::model::InstallQueueJob;
    using Group = vel::domain::model::InstallQueueGroup;
    using Uuid = vel::domain::model::Uuid;
    using OfferId = vel::domain::model::OfferId;
    using SoftwareId = vel::domain::model::SoftwareId;
    using Slug = vel::domain::model::Slug;
    using JobStatus = vel::domain::model::JobStatus;
    using PauseReason = vel::domain::model::PauseReason;
    using RunningGames = std::unordered_set<OfferId>;
    using VoidResult = vel::Result<void, std::string>;

    struct QueueErrorInfo {
        std::string message;
        OfferId offerId;  // of the refused job
    };
    using AddResult = vel::Result<Uuid, QueueErrorInfo>;

    struct RemoveResult {
        Job job;  // as it was when removed
        bool groupRemoved = false;
    };

    InstallQueue() = default;

    // Adding and ordering.
    AddResult addJob(Job job);
    // Moves the job to the top first when it is not the top job; Finished is refused.
    VoidResult setStatus(const Uuid& id, JobStatus status);
    VoidResult moveToTop(const Uuid& id, bool split);
    bool isTopJob(const Uuid& id) const;
    void tryStartTopJob();

    // Pausing and resuming.
    void pauseQueue(PauseReason reason);
    void resumeQueue();
    void resumeQueueIfActivePreGameLaunch();
    VoidResult pauseJob(const Uuid& id, PauseReason reason);
    VoidResult resumeJob(const Uuid& id);
    VoidResult setPauseReason(const Uuid& id, PauseReason reason);
    VoidResult cancelJob(const Uuid& id);
    VoidResult setJobNotStarted(const Uuid& id);

    // Removing and completing; a removed top job settles the next one.
    vel::Result<RemoveResult, std::string> removeJob(const Uuid& id, bool removeDependents);
    vel::Result<RemoveResult, std::string> removeJobAndDependents(const Uuid& id);
    // The value tells whether the job's group went with it.
    vel::Result<bool, std::string> completeJob(const Uuid& id);
    // Every group headed by a job of the given job's request.
    void removeAllJobsOfRequest(Job job);
    void removePendingJobs();
    void removeCompletedJob(const SoftwareId& softwareId);
    void removeCompletedJobsOfOffer(const OfferId& offerId);
    void clearCompletedJobs();

    // Per-job updates; an absent job changes nothing.
    void addJobMetrics(const Uuid& id, const vel::domain::model::InstallMetrics& metrics);
    void setJobOfferId(const Uuid& id, const OfferId& offerId);
    void convertToUserUpdate(const Uuid& id);
    // The new expected disc; 0 for an absent job.
    uint32_t incrementDisk(const Uuid& id);
    void updateCurrentDisk(const Uuid& id);
    void setExpectingDisk(const Uuid& id, uint32_t diskNo);
    VoidResult setIsInPlaceUpdate(const Uuid& id, bool isInPlaceUpdate);
    VoidResult setIsKvp(const Uuid& id, bool isKvp);

    // Copies of the first match in queue order.
    std::optional<Job> findJob(const Uuid& id) const;
    std::optional<Job> findJobByOfferId(const OfferId& offerId) const;
    std::optional<Job> findJobBySoftwareId(const SoftwareId& softwareId) const;
    std::optional<Job> findJobBySlug(const Slug& slug) const;
    // The first job of the first group whose status is Started or Canceling.
    std::optional<Job> getActiveJob() const;
    std::optional<Job> getTopJob() const;

    // Jobs from requests. Each call reads the clock once, so its jobs share requestedTimeUtc;
    // offers the catalog lacks are asked for in one CatalogRequestRefresh.
    std::vector<Job> createInstallQueueJobs(const vel::domain::model::InstallContentRequest& request,
                                            const std::optional<vel::domain::model::VolumeInfo>& volumeInfo);
    std::vector<AddResult> queueInstall(const vel::domain::model::InstallContentRequest& request,
                                        const vel::domain::model::catalog::CatalogStoreConstRef& store,
                                        const std::optional<vel::domain::model::VolumeInfo>& volumeInfo);
    // activate false queues Pending jobs and starts nothing.
    std::vector<AddResult> queueUpdate(const vel::domain::model::UpdateContentRequest& request,
                                       const std::vector<OfferId>& offerIds,
                                       const vel::domain::model::catalog::CatalogStoreConstRef& store,
                                       const std::optional<vel::domain::model::VolumeInfo>& volumeInfo, bool activate);
    std::vector<AddResult> queueRepair(const std::variant<vel::domain::model::RepairContentRequest,
                                                          vel::domain::model::ChangeLanguageContentRequest>& request,
                                       const std::vector<OfferId>& offerIds,
                                       const vel::domain::model::catalog::CatalogStoreConstRef& store,
                                       const std::optional<vel::domain::model::VolumeInfo>& volumeInfo);
    // Fills in catalog data that arrived and moves later members of a family into its group.
    void reconcileCatalogData(const vel::domain::model::catalog::CatalogStoreConstRef& store);

    // The owner's running games (offer ids); only the count is read. Null until the owner sets it.
    const RunningGames* mRunningGames = nullptr;
    // Set by every change; the owner clears it when it saves and announces the queue.
    bool mModified = true;
    std::vector<Group> mGroups;      // queue order, none empty
    std::vector<Job> mCompleteJobs;  // the most recently finished first

private:
    struct Position {
        size_t group = 0;
        size_t job = 0;
    };

    std::optional<Position> locate(const Uuid& id) const;
    Job* jobAt(const Uuid& id);
    Job* topJob();
    const Job* topJob() const;
    bool isTopActive() const;
    bool belongsToFamily(const Job& job, const Group& group, bool slugRule) const;

    // The job's catalog data from the store; the offers it lacks asked for when requestRefresh.
    static void fillCatalogData(std::vector<Job*>& jobs, const vel::domain::model::catalog::CatalogStore& store,
                                bool requestRefresh);
    std::optional<Uuid> selectJobToStart(const std::vector<Uuid>& baseGames, const std::vector<Uuid>& others,
                                         const std::vector<Uuid>& withoutCatalog) const;
    // Adds the jobs and starts the first added one when nothing is active (and allowed).
    std::vector<AddResult> addAndStartFirst(std::vector<Job> jobs,
                                            const vel::domain::model::catalog::CatalogStoreConstRef& store,
                                            bool allowStart);
};

// The persisted form: {"schema":{"version":"8"},"queue":[{"jobs":[...]}...],"complete":[...]}.
nlohmann::json toJson(const InstallQueue& queue);
// The first failure ends the read and is the error; empty groups are dropped; mModified is true.
vel::Result<InstallQueue, std::string> fromJson(const nlohmann::json& json);

}  // namespace vel::components::contentInstall
