#pragma once

// The content library component's state and operations. Everything here runs on the component's
// work queue, except the two catalog listeners, which run where the catalog store fires them and
// touch no state of the Impl.

#include <vel/components/contentLibrary/CatalogStoreImpl.h>
#include <vel/components/contentLibrary/ContentLibraryComponent.h>
#include <vel/components/contentLibrary/ExternalRefreshContext.h>
#include <vel/components/contentLibrary/OstrelEntitlementStore.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/graphql/Subscription.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::domain::messages::application {
struct ApplicationStateChanged;
struct NetworkStateChanged;
struct UserSessionChanged;
}  // namespace vel::domain::messages::application
namespace vel::domain::messages::content {
struct ReloadEntitlements;
}  // namespace vel::domain::messages::content
namespace vel::domain::messages::gls {
struct TrialTimeRemainingWarning;
}  // namespace vel::domain::messages::gls

namespace vel::components::contentLibrary {

// The configuration key of the one offer id that every library suppresses (deployment data);
// empty suppresses nothing.
inline constexpr const char* kAlwaysSuppressedOfferIdKey = "contentLibrary.alwaysSuppressedOfferId";

class ContentLibraryComponent::Impl {
public:
    using EntitlementPredicate = std::function<bool(const vel::domain::model::content::Entitlement&)>;
    using ErrorType = vel::domain::messages::content::LoadEntitlementsFailed::ErrorType;
    using EntitlementLoadTrigger = vel::domain::model::content::EntitlementLoadTrigger;

    Impl(vel::foundation::messaging::Mailbox& mailbox, vel::foundation::WorkQueueHandle workQueue,
         bool subscribeToEntitlementEvents);
    // Ends the ownership subscription first; then the members go in reverse order.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void subscribeToEntitlementEvents();
    void reconcileStores(const std::string& userId, EntitlementLoadTrigger trigger);
    void handleLoadEntitlementFailure(ErrorType error, EntitlementLoadTrigger trigger);
    void sendCacheUpdated(const std::vector<vel::domain::model::content::OfferKey>& offerKeys);

    void applyEntitlementFilters();
    EntitlementPredicate applySuppressedEntitlementFilters(
            const std::vector<vel::domain::model::EntitlementId>& entitlementIds,
            const std::set<vel::domain::model::OfferId>& offerIds, const std::vector<vel::domain::model::Slug>& slugs);

    // When the library refreshes (ContentRefresh.cpp).
    void onEntitlementSubscriptionEvent(const vel::services::graphql::SubscriptionEventType& type,
                                        const std::string& payload);
    // Reloads the user's entitlements from the account backend, then the catalog and the library.
    void requestContentRefresh(EntitlementLoadTrigger trigger);
    // Sets the single auto-refresh timer anew, or releases it (offline, negative period).
    void resetContentAutoRefresher();
    // external: ask the gateway for the other stores' entitlements first.
    void refreshEntitlements(EntitlementLoadTrigger trigger, bool external,
                             const vel::domain::model::ContentId& contentId);
    void onStagedBuildReleased();

    // What follows a refresh (EntitlementRefreshHandling.cpp).
    vel::services::HttpStatus handleExternalEntitlementStatus(EntitlementLoadTrigger trigger,
                                                              const vel::services::HttpResponse& response);
    void handleExternalRefreshComplete(EntitlementLoadTrigger trigger, const vel::services::HttpStatus& status);
    void handleOstrelStoreRefresh(vel::Result<void, std::string> result, const std::string& userId,
                                  EntitlementLoadTrigger trigger);
    // The component's messages (ContentLibraryMessageHandlers.cpp).
    void handleMessage(const vel::domain::messages::application::UserSessionChanged& changed);
    void handleMessage(const vel::domain::messages::gls::TrialTimeRemainingWarning& warning);
    void handleMessage(const vel::domain::messages::application::ApplicationStateChanged& changed);
    void handleMessage(const vel::domain::messages::application::NetworkStateChanged& changed);
    void handleMessage(const vel::domain::messages::content::ReloadEntitlements& reload);
    void handleUserSessionStarted();
    void handleUserSessionEnded();
    void handleUserSessionModified();
    // A new, empty store of the session's library, published under its session id.
    void createEntitlementStore(const std::string& sessionId);
    void goOffline();
    void handleTransitionToOnlineState();

    // The end of loading the user's cached entitlements at sign-in.
    void handleOstrelCacheLoaded(const std::string& userId, vel::services::localStorage::UserDataStorageResult result);

    // Members in declaration order; the destructor relies on it.
    vel::foundation::messaging::Mailbox& mMailbox;
    vel::foundation::WorkQueueHandle mWorkQueue;
    vel::foundation::Lifetime mLifetime;
    vel::services::graphql::SubscriptionHandle mEntitlementSubscriptionId = 0;
    vel::domain::model::content::EntitlementStoreRef mEntitlementStore;
    std::shared_ptr<CatalogStoreImpl> mCatalogStore;
    std::unique_ptr<OstrelEntitlementStore> mOstrelEntitlementStore;
    std::shared_ptr<ExternalRefreshContext> mExternalRefresh;
    uint64_t mEntitlementStoreCacheId = 0;
    uint64_t mEntitlementStoreCacheKey = 0;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mAutoRefreshTimer;
    std::chrono::steady_clock::time_point mOfflineSince = std::chrono::steady_clock::time_point::max();
    std::weak_ptr<vel::domain::model::auth::AuthInfo> mAuthInfo;
    // The client connection the session's account update came on: the library document goes
    // there alone, until the session ends.
    std::optional<vel::services::ipc::IpcSender> mSessionConnection;

private:
    // The session's record when it names a user and a session; else null.
    std::shared_ptr<vel::domain::model::auth::AuthInfo> validSession() const;
    void onCatalogReady();
    bool isOffline() const { return mOfflineSince != std::chrono::steady_clock::time_point::max(); }
    void onAutoRefreshTimer();
    // Handler on the work queue, run only while the Impl lives.
    template <class M>
    void subscribeTo(std::function<void(const M&)> handler);
    void makeMailboxSubscriptions();

    uint32_t mCatalogListenerIds[4] = {};
};

}  // namespace vel::components::contentLibrary
