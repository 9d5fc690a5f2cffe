#include <vel/components/contentInstall/InstallQueue.h>
#include <vel/components/contentInstall/InstallQueueSupport.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>

namespace vel::components::contentInstall {

namespace detail {

uint64_t nowSecondsUtc() {
    int64_t seconds = 0;
    if (const auto* clock = vel::foundation::utils::Singleton<vel::IClock>::getMutableUnchecked()) {
        seconds = clock->nowSeconds();
    } else {
        seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                          .count();
    }
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace detail

namespace {

using namespace vel::domain::model;
using detail::isActive;
using detail::isBaseGame;

InstallQueueJob makeJob(const OfferId& offerId, InstallQueueRequest request, ModifyType modifyType, JobStatus status,
                        uint64_t requestedTimeUtc, const std::optional<VolumeInfo>& volumeInfo) {
    InstallQueueJob job;
    job.id = Uuid(vel::foundation::generateUuid());
    job.offerId = offerId;
    job.request = std::move(request);
    job.modifyType = modifyType;
    job.status = status;
    job.requestedTimeUtc = requestedTimeUtc;
    job.volumeInfo = volumeInfo;
    return job;
}

InstallQueueCatalogData catalogDataOf(const catalog::CatalogEntry& entry) {
    InstallQueueCatalogData data;
    data.softwareId = entry.catalogIds.softwareId;
    data.slug = entry.catalogIds.slug;
    for (const auto& id : entry.catalogIds.masterTitleIds) data.masterTitleIds.emplace(id);
    data.baseGameSlug = entry.catalogIds.baseGameSlug;
    data.isBaseGame = entry.catalogDef.isBaseGame;
    return data;
}

}  // namespace

void InstallQueue::fillCatalogData(std::vector<Job*>& jobs, const catalog::CatalogStore& store, bool requestRefresh) {
    std::vector<OfferId> missing;
    for (Job* job : jobs) {
        auto entry = store.getEntry(job->offerId);
        if (entry.hasValue()) {
            job->catalogData = catalogDataOf(entry.value());
        } else {
            missing.push_back(job->offerId);
        }
    }
    if (!requestRefresh || missing.empty()) return;
    using Refresh = vel::domain::messages::content::CatalogRequestRefresh;
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<Refresh>>(
                    Refresh{std::move(missing)}));
}

std::vector<InstallQueue::Job> InstallQueue::createInstallQueueJobs(const InstallContentRequest& request,
                                                                    const std::optional<VolumeInfo>& volumeInfo) {
    const uint64_t now = detail::nowSecondsUtc();
    std::vector<Job> jobs;
    for (const auto& offerId : request.offerIds) {
        jobs.push_back(makeJob(offerId, request, ModifyType::Install, JobStatus::NotStarted, now, volumeInfo));
        VEL_LOG(INFO, "[IQ] Adding install job [{}] for offerId=[{}]", jobs.back().id.get(), offerId.get());
    }
    return jobs;
}

std::optional<InstallQueue::Uuid> InstallQueue::selectJobToStart(const std::vector<Uuid>& baseGames,
                                                                 const std::vector<Uuid>& others,
                                                                 const std::vector<Uuid>& withoutCatalog) const {
    if (mGroups.empty() || isTopActive()) return std::nullopt;
    if (!baseGames.empty()) return baseGames.front();
    if (others.empty() || isBaseGame(*topJob())) {
        if (withoutCatalog.empty()) return std::nullopt;
        return withoutCatalog.front();
    }
    const auto at = locate(others.front());
    if (!at || isBaseGame(mGroups[at->group].jobs.front())) return std::nullopt;
    return others.front();
}

std::vector<InstallQueue::AddResult> InstallQueue::queueInstall(const InstallContentRequest& request,
                                                                const catalog::CatalogStoreConstRef& store,
                                                                const std::optional<VolumeInfo>& volumeInfo) {
    VEL_LOG(INFO, "InstallQueue::queueInstall() called");
    std::vector<Job> jobs = createInstallQueueJobs(request, volumeInfo);
    if (store) {
        std::vector<Job*> pointers;
        for (auto& job : jobs) pointers.push_back(&job);
        fillCatalogData(pointers, *store, true);
    }
    std::vector<AddResult> results;
    std::vector<Uuid> baseGames;
    std::vector<Uuid> others;
    std::vector<Uuid> withoutCatalog;
    for (auto& job : jobs) {
        const Uuid id = job.id;
        auto& list = isBaseGame(job) ? baseGames : job.catalogData ? others : withoutCatalog;
        results.push_back(addJob(std::move(job)));
        if (results.back().isOk()) list.push_back(id);
    }
    if (const auto chosen = selectJobToStart(baseGames, others, withoutCatalog)) {
        auto result = setStatus(*chosen, JobStatus::Started);
        VEL_ASSERT(Fatal, result.isOk(), "{}", result.peekErrorUnchecked());
    }
    return results;
}

std::vector<InstallQueue::AddResult> InstallQueue::addAndStartFirst(std::vector<Job> jobs,
                                                                    const catalog::CatalogStoreConstRef& store,
                                                                    bool allowStart) {
    if (store) {
        std::vector<Job*> pointers;
        for (auto& job : jobs) pointers.push_back(&job);
        fillCatalogData(pointers, *store, true);
    }
    std::vector<AddResult> results;
    std::optional<Uuid> firstAdded;
    for (auto& job : jobs) {
        const Uuid id = job.id;
        results.push_back(addJob(std::move(job)));
        if (results.back().isOk() && !firstAdded) firstAdded = id;
    }
    if (allowStart && firstAdded && !mGroups.empty() && !isTopActive()) {
        auto result = setStatus(*firstAdded, JobStatus::Started);
        VEL_ASSERT(Fatal, result.isOk(), "{}", result.peekErrorUnchecked());
    }
    return results;
}

std::vector<InstallQueue::AddResult> InstallQueue::queueUpdate(const UpdateContentRequest& request,
                                                               const std::vector<OfferId>& offerIds,
                                                               const catalog::CatalogStoreConstRef& store,
                                                               const std::optional<VolumeInfo>& volumeInfo,
                                                               bool activate) {
    VEL_LOG(INFO, "InstallQueue::queueUpdate() called");
    const uint64_t now = detail::nowSecondsUtc();
    const JobStatus status = activate ? JobStatus::NotStarted : JobStatus::Pending;
    std::vector<Job> jobs;
    for (const auto& offerId : offerIds) {
        jobs.push_back(makeJob(offerId, request, ModifyType::Update, status, now, volumeInfo));
    }
    return addAndStartFirst(std::move(jobs), store, activate);
}

std::vector<InstallQueue::AddResult> InstallQueue::queueRepair(
        const std::variant<RepairContentRequest, ChangeLanguageContentRequest>& request,
        const std::vector<OfferId>& offerIds, const catalog::CatalogStoreConstRef& store,
        const std::optional<VolumeInfo>& volumeInfo) {
    VEL_LOG(INFO, "InstallQueue::queueRepair() called");
    const uint64_t now = detail::nowSecondsUtc();
    const bool repair = std::holds_alternative<RepairContentRequest>(request);
    const InstallQueueRequest stored = repair ? InstallQueueRequest(std::get<RepairContentRequest>(request))
                                              : InstallQueueRequest(std::get<ChangeLanguageContentRequest>(request));
    const ModifyType modifyType = repair ? ModifyType::Repair : ModifyType::ChangeLanguage;
    std::vector<Job> jobs;
    for (const auto& offerId : offerIds) {
        jobs.push_back(makeJob(offerId, stored, modifyType, JobStatus::NotStarted, now, volumeInfo));
    }
    return addAndStartFirst(std::move(jobs), store, true);
}

void InstallQueue::reconcileCatalogData(const catalog::CatalogStoreConstRef& store) {
    if (!store) return;
    bool wasActive = false;
    if (!mGroups.empty()) {
        for (const auto& job : mGroups.front().jobs) wasActive |= isActive(job.status);
    }
    std::vector<Job*> all;
    for (auto& group : mGroups) {
        for (auto& job : group.jobs) all.push_back(&job);
    }
    fillCatalogData(all, *store, false);

    // The first job of each family, in queue order, stays; every later one is regrouped.
    std::set<MasterTitleId> seenTitles;
    std::set<Slug> seenSlugs;
    std::vector<Uuid> regroup;
    for (const Job* job : all) {
        if (!job->catalogData) continue;
        const auto& data = *job->catalogData;
        bool seen = seenSlugs.count(data.baseGameSlug) != 0;
        for (const auto& id : data.masterTitleIds) seen |= seenTitles.count(id) != 0;
        if (seen) {
            regroup.push_back(job->id);
            continue;
        }
        seenTitles.insert(data.masterTitleIds.begin(), data.masterTitleIds.end());
        if (!data.baseGameSlug.get().empty()) seenSlugs.insert(data.baseGameSlug);
    }

    std::vector<Job> removed;
    for (const auto& id : regroup) {
        auto removeResult = removeJob(id, false);
        if (!VEL_VERIFY(Error, removeResult.isOk(), "id was found but could not be removed?")) continue;
        removed.push_back(removeResult.unwrapUnchecked().job);
    }
    for (auto& job : removed) {
        auto addResult = addJob(std::move(job));
        VEL_ASSERT(Error, addResult.isOk(), "{}", addResult.peekErrorUnchecked().message);
    }

    if (wasActive) {
        tryStartTopJob();
    } else if (const Job* top = topJob(); top != nullptr && top->status == JobStatus::NotStarted) {
        tryStartTopJob();
    }
}

}  // namespace vel::components::contentInstall
