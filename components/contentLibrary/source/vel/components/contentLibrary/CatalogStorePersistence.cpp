// The catalog store across runs and over time: the load from local storage, the refresh held back
// for it, coalesced saves, and the release of staged builds when their date has come.

#include <vel/components/contentLibrary/CatalogStoreImpl.h>
#include <vel/components/contentLibrary/EntitlementTelemetry.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/localStorage/LocalStorage.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

namespace vel::components::contentLibrary {

namespace {

namespace storage = vel::services::localStorage;
using vel::foundation::SourceLocation;
using vel::foundation::WrappedTask;

constexpr const char kCategory[] = "CATS2";
// Three days less one second: a release further ahead gets no timer yet.
constexpr int64_t kMaxReleaseDelaySeconds = 259199;

// Load and save both build their request here, so they name the same category and the same
// all-users id; if the two differed, a load would not find what a save had written. File work goes
// to the global IO queue, while the callback queue is the one the caller passes in.
template <class Config>
Config storageRequest(vel::foundation::WorkQueueHandle callbackQueue) {
    Config config;
    config.category = kCategory;
    config.userId = storage::UserId(storage::kAllUsersGenericId);
    config.fileSystemQueue = vel::foundation::getGlobalIoQueue();
    config.callbackQueue = callbackQueue;
    return config;
}

// The release stays on when no ConfigSystem is registered, so the flag can only switch it off
// where a configuration exists.
bool stagedAutoReleaseEnabled() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config == nullptr || config->get<bool>("flags.enableStagedAutoRelease", true, false);
}

}  // namespace

void CatalogStoreImpl::loadFromFile() {
    // No save may start before the file has been read.
    mSaveInProgress.store(true);
    auto config = storageRequest<storage::LoadSerializationConfig>(mWorkQueue);
    config.deserializeFn = [weak = weak_from_this()](const nlohmann::json& document) {
        const auto self = weak.lock();
        if (!self) return true;
        // The document is read into a local map first: one that fails to deserialize leaves
        // mEntries untouched, and the lock is held for the merge alone.
        CatalogEntries read;
        if (!vel::domain::serialize::content::deserializeCatalogEntries(document, read)) return false;
        // An entry a query merged while the file was read is newer than the file's.
        std::unique_lock lock(self->mEntriesMutex);
        for (auto& [offerId, entry] : read) self->mEntries.try_emplace(offerId, std::move(entry));
        return true;
    };
    // Local storage completes on this thread when the path does not resolve; the load's end
    // always runs as a task on the store's queue.
    config.completeFn = [self = shared_from_this()](storage::UserDataStorageResult) {
        // The result is not looked at. A load that failed still ends in handleLoadFromFile, so the
        // store counts as loaded with whatever entries it has, and saves can start again.
        self->mWorkQueue.push(WrappedTask<void()>([self] { self->handleLoadFromFile(); },
                                                  SourceLocation{"", "loadFromFile", __LINE__}));
    };
    storage::loadUserDataStorage(config);
}

void CatalogStoreImpl::handleLoadFromFile() {
    mSaveInProgress.store(false);
    mLoaded.store(true);
    // A save asked for during the load: what a query merged meanwhile must reach the file.
    const bool saveWanted = mSaveRequested.exchange(false);
    // Runs before the wanted save, so builds released now are in the entries that save writes.
    setStagedBuildInfo();
    if (saveWanted) saveToFile();

    if (!mDeferredRefreshHeld) {
        catalogReadyEvent.notify();
        return;
    }
    // The held refresh is taken out and its flag cleared before the refresh starts, so it is run
    // once.
    std::vector<OfferId> offerIds = std::move(mDeferredRefreshOfferIds);
    mDeferredRefreshOfferIds.clear();
    mDeferredRefreshHeld = false;
    refreshMissingOffers(offerIds, CatalogBulkCallback(
                                           [self = shared_from_this(), held = std::move(mDeferredRefreshCallback)](
                                                   vel::Result<void, std::string>&& result) mutable {
                                               // With a held refresh, readiness is announced only
                                               // when that refresh has ended, and on failure as
                                               // well as success. The caller that was held back
                                               // hears the result after the listeners.
                                               self->catalogReadyEvent.notify();
                                               if (held) held(std::move(result));
                                           },
                                           SourceLocation{"", "handleLoadFromFile", __LINE__}));
}

// One save runs at a time and further calls fold into one. If two calls arrive after the running
// save took its snapshot, both set mSaveRequested and completeFn starts a single further save; had
// they come before the snapshot, it would already hold their changes and clear the flag.
void CatalogStoreImpl::saveToFile() {
    if (mSaveInProgress.exchange(true)) {
        mSaveRequested.store(true);
        return;
    }
    auto config = storageRequest<storage::SaveSerializationConfig>(mWorkQueue);
    config.serializeFn = [self = shared_from_this()] {
        std::string text;
        {
            std::shared_lock lock(self->mEntriesMutex);
            // Whatever changes after this snapshot is the next save's.
            self->mSaveRequested.store(false);
            text = vel::domain::serialize::content::serializeCatalogEntries(self->mEntries);
        }
        // Parsing needs the text alone, so it is done after the lock is released and does not hold
        // up writers.
        return nlohmann::json::parse(text);
    };
    config.completeFn = [self = shared_from_this()](storage::UserDataStorageResult result) {
        // Must be cleared before the flag is tested: otherwise the nested saveToFile would see a
        // save in progress, set mSaveRequested again and leave nobody to act on it.
        self->mSaveInProgress.store(false);
        if (result != storage::UserDataStorageResult::Success) VEL_LOG(WARN, "Catalog Store failed to save");
        if (self->mSaveRequested.exchange(false)) self->saveToFile();
    };
    storage::saveUserDataStorage(config);
}

// Releases each staged build whose date has come and keeps one timer for the nearest later one.
// Without a trusted time nothing is released and no timer is set.
void CatalogStoreImpl::setStagedBuildInfo() {
    if (!stagedAutoReleaseEnabled()) return;
    const auto* clock = vel::foundation::utils::Singleton<vel::IClock>::getMutableUnchecked();
    if (clock == nullptr) return;
    const auto trusted = clock->trustedNow();
    if (!trusted.has_value()) return;

    // Ordered by date, then offer id, so the due builds come first and offers sharing a date each
    // keep their place. They are gathered before any release because a release changes the entries
    // being walked.
    std::set<std::pair<int64_t, std::string>> pending;
    forEachEntry([&](const CatalogEntry& entry) {
        const auto& staged = entry.catalogDef.stagedMetadata;
        if (staged.valid) pending.emplace(static_cast<int64_t>(staged.releaseDate), entry.catalogIds.offerId.get());
    });
    if (pending.empty()) return;

    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(trusted->time_since_epoch()).count();
    auto next = pending.begin();
    // A date equal to now is due. With dates 100, 200 and 300 and now at 200, the first two are
    // released and next stops at 300.
    for (; next != pending.end() && next->first <= now; ++next) {
        const auto& [date, offerId] = *next;
        // Fails only when the entry has left the store since it was gathered; the error is
        // reported and the loop goes on with the rest.
        if (!releaseStagedBuild(OfferId(offerId))) {
            reportEntitlementProcessingError(
                    EntitlementProcessingError::FailedSoftwareDestage,
                    fmt::format("destage failed, offerId=[{}] epoch=[{}] now=[{}]", offerId, date, now),
                    EntitlementLoadTrigger::SoftwareDestage);
        }
        if (mScheduledReleaseOfferId == offerId) {
            mReleaseTimer.reset();
            mScheduledReleaseOfferId.clear();
        }
    }
    if (next != pending.begin()) {
        stagedBuildReleasedEvent.notify();
        saveToFile();
    }
    if (next == pending.end()) return;

    const auto& [date, offerId] = *next;
    // The timer for this very release is already running, so repeated calls do not restart it.
    if (mReleaseTimer && mScheduledReleaseOfferId == offerId && mScheduledReleaseDate == date) return;
    // date > now here, so the difference cannot overflow.
    if (date - now > kMaxReleaseDelaySeconds - 1) return;
    // The added second makes the timer fire past the date, when the due test above holds. A date
    // 259198 seconds ahead still passes the limit and gives the longest delay, 259199.
    const int64_t delay = date - now + 1;
    mScheduledReleaseDate = date;
    mScheduledReleaseOfferId = offerId;
    mReleaseTimer = mWorkQueue.createTimer(WrappedTask<void()>(
                                                   [weak = weak_from_this()] {
                                                       if (const auto self = weak.lock()) {
                                                           // Dropped first: if the trusted clock still reads
                                                           // earlier than the date, a timer left in place would
                                                           // pass for a running one and no new one would be
                                                           // set.
                                                           self->mReleaseTimer.reset();
                                                           self->setStagedBuildInfo();
                                                       }
                                                   },
                                                   SourceLocation{"", "setStagedBuildInfo", __LINE__}),
                                           vel::foundation::WorkQueueTimerMode::SingleShot,
                                           std::chrono::milliseconds(delay * 1000));
}

bool CatalogStoreImpl::releaseStagedBuild(const OfferId& offerId) {
    std::unique_lock lock(mEntriesMutex);
    const auto found = mEntries.find(offerId);
    if (found == mEntries.end()) return false;
    auto& definition = found->second.catalogDef;
    // The copy comes before the flag is cleared, so the live metadata keeps the valid mark the
    // staged one had. Clearing it afterwards keeps the next setStagedBuildInfo from gathering this
    // offer again.
    definition.noOverrideLiveMetadata = definition.stagedMetadata;
    definition.stagedMetadata.valid = false;
    return true;
}

}  // namespace vel::components::contentLibrary
