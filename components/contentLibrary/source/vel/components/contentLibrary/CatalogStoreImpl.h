#pragma once

// The machine's catalog: the entry of every offer the library has needed, fetched by paged
// GraphQL queries (a bounded number in flight), kept in local storage ("CATS2" of
// "allUsersGenericId") and saved after changes, with staged builds made live when their date has
// come. Owned by shared_ptr only: every query, save and queued task holds the store.
//
// Threads: the refresh operations, saveToFile and the store's own tasks run on the work queue
// given to the constructor (one thread at a time); query answers are merged on "global-compute";
// loadFromFile runs on the thread that builds the owner; the read operations of the base run on
// any thread.

#include <vel/components/contentLibrary/query/QueryRunner.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/result/Result.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::components::contentLibrary {

// The end of a refresh: success, or the first error text of its offers.
using CatalogBulkCallback = vel::foundation::WrappedTask<void(vel::Result<void, std::string>&&)>;

class CatalogStoreImpl : public vel::domain::model::catalog::CatalogStore,
                         public std::enable_shared_from_this<CatalogStoreImpl> {
public:
    using OfferId = vel::domain::model::OfferId;
    using CatalogEntry = vel::domain::model::catalog::CatalogEntry;
    using CatalogEntries = std::unordered_map<OfferId, CatalogEntry>;

    // Empty, not loaded; the store's tasks run on workQueue.
    explicit CatalogStoreImpl(vel::foundation::WorkQueueHandle workQueue);
    // Drops a held-back completion uncalled and cancels the release timer.
    ~CatalogStoreImpl() override;
    CatalogStoreImpl(const CatalogStoreImpl&) = delete;
    CatalogStoreImpl& operator=(const CatalogStoreImpl&) = delete;

    // Once, on the work queue with no lock of the store held, after the first load (and the
    // refresh held back for it) is done.
    vel::foundation::Event<> catalogReadyEvent;
    // The entries one query brought (empty when it failed). Fired on a "global-compute" thread
    // with mEntriesMutex held exclusively: a listener must not call the read operations.
    vel::foundation::Event<const CatalogEntries&> entriesUpdatedEvent;
    // The offers of one answered page, in page order. Fired on a "global-compute" thread with
    // mQueueMutex held: a listener must not ask for a refresh.
    vel::foundation::Event<const std::vector<OfferId>&> offersRefreshedEvent;
    // On the work queue with no lock of the store held, when staged builds went live.
    vel::foundation::Event<> stagedBuildReleasedEvent;

    // Fetches the listed offers; the completion is posted to queue once every one was answered,
    // or at the first error. An offer already queued or in flight is not asked for again.
    void refreshOffers(const std::vector<OfferId>& offerIds, vel::foundation::WorkQueueHandle queue,
                       CatalogBulkCallback&& completion);
    // The same, telling nobody.
    void refreshOffers(const std::vector<OfferId>& offerIds);
    // Those listed that the table lacks, completing on the work queue. Before the load completes
    // only the last such request is kept, and carried out after it.
    void refreshMissingOffers(const std::vector<OfferId>& offerIds, CatalogBulkCallback&& completion);
    // Every offer the backend links to the Steam App ID; completes on queue.
    void refreshOffersBySteamAppId(const std::string& steamAppId, vel::foundation::WorkQueueHandle queue,
                                   CatalogBulkCallback&& completion);

    // The table as the compact catalog document.
    std::string toJsonString() const;
    bool isLoaded() const { return mLoaded.load(); }

    // Once, right after the owner made the store and added its listeners.
    void loadFromFile();
    // A save of the whole table, or, while one runs, one more after it.
    void saveToFile();

private:
    using OfferCallback = std::function<void(const std::optional<std::string>&)>;
    using RunnerMap = std::unordered_map<size_t, std::unique_ptr<query::QueryRunner>>;

    // The error (none on success) and the parsed entries of one answer.
    struct Outcome {
        std::optional<std::string> error;
        CatalogEntries entries;
    };

    // The next query key, unique among those in flight. Work queue only.
    size_t newQueryKey() const;
    // mQueueMutex held for both.
    void queueOffers(const std::vector<std::string>& offerIds, const OfferCallback& callback);
    void sendFromQueue();
    // "global-compute".
    void onQueryComplete(query::QueryResult& result, const std::vector<std::string>& page, const size_t& key);
    void onSteamQueryComplete(query::QueryResult& result, const std::string& steamAppId,
                              vel::foundation::WorkQueueHandle queue, CatalogBulkCallback&& completion, size_t key);
    static Outcome evaluate(query::QueryResult& result, const char* injectedFailureLog);
    void merge(const CatalogEntries& entries);
    // Work queue: drops a finished query and gives the queue its turn.
    void removeQuery(size_t key);

    // Work queue only.
    void handleLoadFromFile();
    void setStagedBuildInfo();
    bool releaseStagedBuild(const OfferId& offerId);

    // Guarded by mQueueMutex: an offer is in mPendingCallbacks exactly while it is queued or in
    // flight.
    std::unordered_map<OfferId, std::vector<OfferCallback>> mPendingCallbacks;
    std::vector<std::string> mQueuedOfferIds;
    // Work queue only.
    RunnerMap mQueriesInFlight;
    std::mutex mQueueMutex;
    const vel::foundation::WorkQueueHandle mWorkQueue;

    // The next staged release and its timer; work queue only.
    std::string mScheduledReleaseOfferId;
    int64_t mScheduledReleaseDate = 0;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mReleaseTimer;

    // The load counts as a save in progress.
    std::atomic<bool> mSaveInProgress{false};
    std::atomic<bool> mSaveRequested{false};

    // The refresh asked for before the load completed; work queue only.
    std::vector<OfferId> mDeferredRefreshOfferIds;
    CatalogBulkCallback mDeferredRefreshCallback;
    bool mDeferredRefreshHeld = false;

    std::atomic<bool> mLoaded{false};
};

}  // namespace vel::components::contentLibrary
