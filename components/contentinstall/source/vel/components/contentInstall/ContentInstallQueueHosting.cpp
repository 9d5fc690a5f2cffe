#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/GeneralErrorMessage.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/file/PathUtils.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <utility>

namespace vel::components::contentInstall {

namespace {

namespace localStorage = vel::services::localStorage;
namespace content = vel::domain::messages::content;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallInfoRef;
using VolumeResult = vel::Result<vel::domain::model::VolumeInfo, std::string>;

constexpr const char kOfflineCacheFailed[] = "OfflineCacheFailed";

template <class M>
void broadcastMessage(M message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

// An unreadable stored queue is about to be replaced by the empty one: keep its bytes beside it.
void keepUnreadableDocument(const std::string& filePath) {
    if (filePath.empty()) return;
    auto bytes = vel::foundation::file::readFile(filePath, localStorage::kMaxStorageFileSize);
    if (bytes.isError()) return;
    const auto& data = bytes.peekUnchecked();
    const std::string keptPath = filePath + ".bad";
    auto written = vel::foundation::file::writeFile(keptPath, std::string(data.begin(), data.end()));
    if (written.isError()) {
        VEL_LOG(WARN, "Could not keep the unreadable install queue as [{}]: {}", keptPath,
                vel::foundation::file::toString(written.peekErrorUnchecked()));
    }
}

}  // namespace

bool ContentInstallComponent::Impl::SerializationGate::tryOpen() {
    if (mInUse) {
        mPending = true;
        return false;
    }
    mInUse = true;
    return true;
}

bool ContentInstallComponent::Impl::SerializationGate::close() {
    if (!mInUse) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "mInUse", "", __LINE__, "close", 0,
                                              "Trying to close an already closed serialization gate");
    }
    const bool pending = mPending;
    mInUse = false;
    mPending = false;
    return pending;
}

void ContentInstallComponent::Impl::initInstallQueue() {
    mInstallQueueStorageConfig.category = "IQ";
    // With the storage's default machine binding, unlike the install store: changing it would
    // make the stored queue unreadable.
    mInstallQueueStorageConfig.userId = localStorage::UserId(localStorage::kAllUsersGenericId);

    InstallQueue queue;
    auto loaded = localStorage::resolveAndLoadUserDataStorage(mInstallQueueStorageConfig);
    if (loaded.isOk()) {
        auto read = fromJson(loaded.peekUnchecked());
        if (read.isOk()) {
            queue = std::move(read.unwrapUnchecked());
            queue.removePendingJobs();
        } else {
            VEL_LOG(ERROR, "{}", read.peekErrorUnchecked());
            keepUnreadableDocument(mInstallQueueStorageConfig.filePath);
        }
    } else if (loaded.peekErrorUnchecked() != localStorage::UserDataStorageResult::StorageDoesNotExist) {
        VEL_LOG(ERROR, "install queue deserialization failed with error [{}]",
                static_cast<int32_t>(loaded.peekErrorUnchecked()));
        keepUnreadableDocument(mInstallQueueStorageConfig.filePath);
    }
    // Modified from the start: the first tick saves and announces it.
    queue.mModified = true;
    mInstallQueue = std::move(queue);
    mInstallQueue.mRunningGames = &mRunningGames;
}

void ContentInstallComponent::Impl::serializeInstallQueue() {
    const nlohmann::json document = toJson(mInstallQueue);
    auto saved = localStorage::resolveAndSaveUserDataStorage(mInstallQueueStorageConfig, document, false);
    if (saved.isOk()) {
        mInstallQueueSaveRetry.failing = false;
        return;
    }
    // Still to be stored: marked again, tried after the pause.
    mInstallQueue.mModified = true;
    mInstallQueueSaveRetry.retryAt = mClock.steadyNow() + kSaveRetryPause;
    if (!mInstallQueueSaveRetry.failing) {
        VEL_LOG(ERROR, "install queue serialization failed with error [{}]",
                static_cast<int32_t>(saved.peekErrorUnchecked()));
    }
    mInstallQueueSaveRetry.failing = true;
}

void ContentInstallComponent::Impl::publishInstallQueue(bool force) {
    if (!force) {
        if (!mInstallQueue.mModified) return;
        if (mInstallQueueSaveRetry.failing && mClock.steadyNow() < mInstallQueueSaveRetry.retryAt) return;
    }
    mInstallQueue.mModified = false;
    reconcileContentStoreAndQueue();
    serializeInstallQueue();
    broadcastInstallQueueSnapshot();
}

void ContentInstallComponent::Impl::broadcastInstallQueueSnapshot() {
    content::InstallQueueUpdated snapshot;
    snapshot.queue = mInstallQueue.mGroups;
    snapshot.complete = mInstallQueue.mCompleteJobs;
    broadcastMessage(std::move(snapshot));
}

void ContentInstallComponent::Impl::reconcileContentStoreAndQueue() {
    if (!mInstallStore) return;
    mInstallStore->forEachInfo(std::function<void(ContentInstallInfoRef&)>(
            [this](ContentInstallInfoRef& info) { reconcileContentStoreAndQueueItem(info); }));
}

void ContentInstallComponent::Impl::saveModifiedContentInfo() {
    if (mModifiedSoftwareIds.empty()) return;
    if (mInstallStoreSaveRetry.failing && mClock.steadyNow() < mInstallStoreSaveRetry.retryAt) return;
    if (!mInstallStoreSaveGate.tryOpen()) return;

    std::vector<SoftwareId> softwareIds(mModifiedSoftwareIds.begin(), mModifiedSoftwareIds.end());
    mModifiedSoftwareIds.clear();

    mInstallStoreSaveConfig.userId = localStorage::UserId(localStorage::kAllUsersGenericId);
    // Guarded: a save that ends after the component is gone touches nothing.
    mInstallStoreSaveConfig.completeFn =
            mLifetime.guardedCall([this, softwareIds](localStorage::UserDataStorageResult result) {
                onInstallStoreSaved(result, softwareIds);
            });
    // Records change in place on this queue, so the document is taken here and the file queue
    // only writes it.
    mInstallStoreSaveConfig.serializeFn = [document = makeInstallStoreSaveStep()()] { return document; };
    // Resolves the path first; without one the completion runs at once, on this queue.
    localStorage::saveUserDataStorage(mInstallStoreSaveConfig);

    content::ContentInstallStateChanged changed;
    changed.installStoreCacheId = mInstallStoreCacheId;
    changed.softwareIds = softwareIds;
    if (mEntitlementStore) {
        for (const auto& entitlement : vel::domain::model::content::entitlementHelpers::findAllByIndexedIdsMatching(
                     mEntitlementStore, softwareIds, true)) {
            if (entitlement) changed.offerKeys.push_back(entitlement->getOfferKey());
        }
    }
    VEL_LOG(INFO, "[Message] Sending [ContentInstallStateChanged] message.");
    broadcastMessage(changed);
    sendBaseGameInstallStateChanged(changed);
}

void ContentInstallComponent::Impl::onInstallStoreSaved(localStorage::UserDataStorageResult result,
                                                        std::vector<SoftwareId> softwareIds) {
    if (result == localStorage::UserDataStorageResult::Success) {
        mInstallStoreSaveRetry.failing = false;
    } else {
        // The records are still to be stored: their ids go back, tried after the pause.
        mModifiedSoftwareIds.insert(softwareIds.begin(), softwareIds.end());
        mInstallStoreSaveRetry.retryAt = mClock.steadyNow() + kSaveRetryPause;
        if (!mInstallStoreSaveRetry.failing) {
            broadcastMessage(vel::domain::messages::application::GeneralErrorMessage{kOfflineCacheFailed});
        }
        mInstallStoreSaveRetry.failing = true;
    }
    mInstallStoreSaveGate.close();
}

std::optional<vel::domain::model::InstallQueueJob> ContentInstallComponent::Impl::findJobBySoftwareId(
        const SoftwareId& softwareId) {
    if (auto job = mInstallQueue.findJobBySoftwareId(softwareId)) return job;
    if (!mCatalogStore) return std::nullopt;
    std::vector<OfferId> offerIds;
    mCatalogStore->forEachEntry([&](const vel::domain::model::catalog::CatalogEntry& entry) {
        if (entry.catalogIds.softwareId == softwareId) offerIds.push_back(entry.catalogIds.offerId);
    });
    for (const auto& offerId : offerIds) {
        if (auto job = mInstallQueue.findJobByOfferId(offerId)) return job;
    }
    return std::nullopt;
}

VolumeResult ContentInstallComponent::Impl::getInstallFolderVolumeInfo(const SoftwareId& softwareId) {
    if (!mInstallStore) return vel::makeError(std::string("Install store is not available"));
    if (softwareId.get().empty()) return vel::makeError(std::string("SoftwareId is empty"));
    const auto info = mInstallStore->getInfo(softwareId);
    if (!info) return vel::makeError(fmt::format("Could not find install info for softwareId=[{}]", softwareId.get()));
    auto location = info->getInstallLocation();
    if (location.isError()) {
        return vel::makeError(fmt::format("Could not get install folder for softwareId=[{}]. Error: [{}]",
                                          softwareId.get(), location.peekErrorUnchecked()));
    }
    return getVolumeInfoForPath(location.peekUnchecked(), true);
}

VolumeResult ContentInstallComponent::Impl::getVolumeInfoForPath(const std::string& path, bool mustExist) {
    if (mustExist && !vel::foundation::directory::exists(path)) {
        return vel::makeError(fmt::format("Path does not exist: [{}]", path));
    }
    // An empty path names no folder, not the root volume.
    const auto folder = path.empty() ? std::nullopt : vel::foundation::file::findExistingPath(path);
    if (!folder) return vel::makeError(fmt::format("Could not get parent path for: [{}]", path));
    auto volume = vel::foundation::file::getVolumeInfo(*folder);
    if (volume.isError()) {
        return vel::makeError(fmt::format("Could not retrieve volume info for [{}]. Error: [{}]", *folder,
                                          volume.peekErrorUnchecked()));
    }
    return vel::makeOk(vel::domain::model::VolumeInfo(volume.peekUnchecked()));
}

bool ContentInstallComponent::Impl::isInstallCheckPresent(const ContentInstallInfo& info) const {
    const auto& check = info.installCheck;
    if (check.empty() || !check.valid()) return false;
    auto folder = check.resolveKey();
    if (folder.isOk()) {
        auto found = check.existsInBase(folder.peekUnchecked());
        if (found.isOk() && found.peekUnchecked()) return true;
    }
    if (info.baseInstallPath.empty()) return false;
    auto found = check.existsInBase(info.baseInstallPath);
    return found.isOk() && found.peekUnchecked();
}

void ContentInstallComponent::Impl::sendBaseGameInstallStateChanged(
        const content::ContentInstallStateChanged& changed) {
    content::BaseGameInstallStateChanged notice;
    notice.installStoreCacheId = changed.installStoreCacheId;
    for (const auto& key : changed.offerKeys) {
        if (!mEntitlementStore) break;
        const auto entitlement =
                vel::domain::model::content::entitlementHelpers::findByOfferKey(mEntitlementStore, key);
        if (entitlement && entitlement->catalogDef.isBaseGame && entitlement->isActive()) {
            notice.softwareIds.push_back(entitlement->catalogIds.softwareId);
        }
    }
    broadcastMessage(std::move(notice));
}

void ContentInstallComponent::Impl::reconcileContentInstallInfoForAllEntitlements() {
    if (!mEntitlementStore) return;
    VEL_LOG(INFO, "Reconciling content for all entitlements");
    // Collected first, so that no record is reconciled under the entitlement store's lock: the
    // alignment with the queue takes that lock inside the install store's.
    std::vector<vel::domain::model::content::EntitlementRef> active;
    mEntitlementStore->forEachEntitlement([&active](const vel::domain::model::content::EntitlementRef& entitlement) {
        if (entitlement && entitlement->isActive()) active.push_back(entitlement);
    });
    for (const auto& entitlement : active) reconcileContentInstallInfo(entitlement);
}

}  // namespace vel::components::contentInstall
