#pragma once

// The signed-in user's entitlements as the account backend reports them: reloaded page by page
// with "getLegacyEntitlements", kept as the loaded user store, cached per user in local storage's
// "NS" category and restored from there, with the trial times the backend reports.
//
// Threads: every operation, page completion, cache completion and callback runs on the queue given
// to the constructor, which must be served by one thread at a time (the component's queue): a page
// runner is stored after it is made, and its answer must not overtake that. Only the cache
// serializer and deserializer run on "global-io". Destroy the store on its queue; pending reloads
// then end silently and queued cache completions find its lifetime gone and do nothing.

#include <vel/components/contentLibrary/LegacyEntitlementReader.h>
#include <vel/components/contentLibrary/query/QueryRunner.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vel::components::contentLibrary {

using OstrelUserId = std::string;
using ReloadEntitlementCallback = std::function<void(vel::Result<void, std::string>)>;

// A reload ends as failed when the backend repeats a cursor of the same reload or when it still
// names a next page after this many: paging on would never end while memory grows.
inline constexpr size_t kMaxEntitlementPages = 10'000;

class OstrelEntitlementStore {
public:
    struct OstrelUserStore {
        OstrelUserId userId;
        std::vector<vel::domain::model::content::OstrelEntitlement> entitlements;
        // Seconds of the process clock at the last successful reload.
        int64_t lastRefresh = 0;
    };

    explicit OstrelEntitlementStore(vel::foundation::WorkQueueHandle queue);
    ~OstrelEntitlementStore();
    OstrelEntitlementStore(const OstrelEntitlementStore&) = delete;
    OstrelEntitlementStore& operator=(const OstrelEntitlementStore&) = delete;

    // Starts a paged reload for the user of auth; ignored (WARN) while one runs for that user.
    void reloadEntitlements(ReloadEntitlementCallback&& callback, const vel::domain::model::auth::AuthInfo& auth,
                            vel::domain::model::content::EntitlementLoadTrigger trigger);
    // Builds and sends one page query.
    std::unique_ptr<query::QueryRunner> sendRequest(const vel::domain::model::auth::AuthInfo& auth,
                                                    OstrelQueryResult&& accumulated,
                                                    vel::domain::model::content::EntitlementLoadTrigger trigger);

    // Queues the save of the loaded user store, when it belongs to userId.
    void saveCacheForUser(const OstrelUserId& userId);
    // Queues the load of the user's cache; done gets 0 after the loaded store was installed, or
    // local storage's code of the failure (the loaded store then stays as it was).
    void loadCacheForUser(const std::string& userId,
                          std::function<void(vel::services::localStorage::UserDataStorageResult)> done);
    void setTrialTimeRemaining(const OstrelUserId& userId, const vel::domain::model::OfferId& offerId, int64_t seconds);
    // A copy of the loaded entitlements and lastRefresh when they are userId's; else whether a
    // reload for userId is in flight.
    vel::Result<std::pair<std::vector<vel::domain::model::content::OstrelEntitlement>, int64_t>, bool>
    getUserEntitlements(const std::string& userId) const;
    // Drops the loaded user store; no event, no save.
    void unloadUser();

    // Fired after every change of the loaded user store: a finished reload, an installed cache and
    // a trial-time update.
    vel::foundation::Event<> mChanged;

private:
    struct PendingReload {
        std::vector<ReloadEntitlementCallback> callbacks;
        // The runner of the page in flight.
        std::unique_ptr<query::QueryRunner> runner;
        std::chrono::steady_clock::time_point startTime;
        // Cursors this reload was handed so far; a repeat ends it.
        std::unordered_set<std::string> cursors;
    };

    void completePage(const vel::domain::model::auth::AuthInfo& auth, OstrelQueryResult&& accumulated,
                      vel::domain::model::content::EntitlementLoadTrigger trigger, query::QueryResult&& result);
    // Takes the entry's callbacks and calls them with the error; then drops the entry.
    void failReload(const OstrelUserId& userId, const std::string& error);

    vel::foundation::Lifetime mLifetime;
    vel::foundation::WorkQueueHandle mQueue;
    // All below on mQueue only.
    std::unique_ptr<OstrelUserStore> mUserStore;
    std::unordered_map<OstrelUserId, PendingReload> mPendingReloads;
};

}  // namespace vel::components::contentLibrary
