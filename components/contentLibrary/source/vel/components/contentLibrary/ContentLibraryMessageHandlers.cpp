// The component's answers to the user's session, trial-time warnings, connectivity and reload
// requests. All run on the component's work queue, delivered by the mailbox subscriptions, which
// hold mLifetime: a message delivered after the component went reaches no handler.

#include <vel/components/contentLibrary/ContentLibraryImpl.h>
#include <vel/components/contentLibrary/ContentRefresh.h>
#include <vel/components/contentLibrary/LibraryBroadcast.h>
#include <vel/components/contentLibrary/TrialTimeQuery.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/domain/messages/application/UserSessionChanged.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/gls/TrialTimeRemainingWarning.h>
#include <vel/domain/model/NetworkAvailability.h>
#include <vel/domain/model/auth/UserSession.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace vel::components::contentLibrary {

namespace {

namespace messages = vel::domain::messages;
namespace mc = vel::domain::model::content;
namespace auth = vel::domain::model::auth;

// The entitlements' feature area: its availability decides online and offline.
constexpr vel::domain::model::FeatureArea kEntitlementsArea{7};

vel::foundation::ObjectCache* objectCache() {
    return vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutableUnchecked();
}

vel::config::ConfigSystem* configSystem() {
    return vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
}

}  // namespace

// The session cache id is turned into a weak pointer before the event is looked at, so the
// handlers below read the new session through mAuthInfo. With no object cache, or an id it does
// not hold, they find no session and say so themselves. Dropping mExternalRefresh here also
// matters for what follows: refreshEntitlements turns a request away while that pointer is set, so
// a refresh for the new session would otherwise be discarded as a parallel one.
void ContentLibraryComponent::Impl::handleMessage(const messages::application::UserSessionChanged& changed) {
    std::weak_ptr<auth::AuthInfo> session;
    if (auto* cache = objectCache()) session = cache->getObject<auth::AuthInfo>(changed.userSessionCacheId);
    mAuthInfo = std::move(session);
    // Whatever the event, a refresh started for the former session has no say any more.
    mExternalRefresh.reset();
    switch (changed.eventType) {
    case messages::application::UserSessionChanged::kStarted: handleUserSessionStarted(); return;
    case messages::application::UserSessionChanged::kEnded: handleUserSessionEnded(); return;
    case messages::application::UserSessionChanged::kModified: handleUserSessionModified(); return;
    // An expired session only stops the periodic refresh. The entitlement store and its cache
    // entry stay until kEnded, so the library already built remains in place.
    case messages::application::UserSessionChanged::kExpired: mAutoRefreshTimer.reset(); return;
    default: VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected user session event {}", changed.eventType); return;
    }
}

// Sets up the library for a new session. The empty entitlement store is made first, since
// everything after it completes later and fills that store. Then one of two paths runs: with a
// Luna content id configured, the gateway refresh starts for that single game and the local cache
// is not read; otherwise the user's cached entitlements are loaded and handleOstrelCacheLoaded
// decides what to fetch.
void ContentLibraryComponent::Impl::handleUserSessionStarted() {
    auto session = auth::getUserSession(mAuthInfo);
    if (session.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Warning, "Got a user session start with a potentiall invalid auth [{}]",
                                 static_cast<int32_t>(session.peekErrorUnchecked()));
        return;
    }
    // mAuthInfo is weak, so this shared pointer keeps the session data alive while its fields are
    // read below.
    const std::shared_ptr<const auth::AuthInfo> info = session.unwrapUnchecked();
    createEntitlementStore(info->sessionId);

    const auto* config = configSystem();
    const std::string lunaContentId =
            config != nullptr ? config->get<std::string>("lunaContentId", std::string(), false) : std::string();
    if (!lunaContentId.empty()) {
        // A Luna cloud session runs one game: its entitlement comes from the gateway first.
        refreshEntitlements(EntitlementLoadTrigger::UserLogin, true, vel::domain::model::ContentId(lunaContentId));
        return;
    }
    // The user id is copied into the callback because the load ends later, when mAuthInfo may
    // already point to another session; the result is then still looked up under the user it was
    // loaded for.
    mOstrelEntitlementStore->loadCacheForUser(
            info->userId, mLifetime.guardedCall([this, userId = info->userId](
                                                        vel::services::localStorage::UserDataStorageResult result) {
                handleOstrelCacheLoaded(userId, result);
            }));
}

// The component and the object cache share one store: the member keeps a reference and the local
// pointer is moved into the cache under the session id. Both cache numbers are zeroed first, and a
// key of zero stands for no cache entry, which is how it stays when there is no object cache.
// handleUserSessionEnded relies on that to decide whether there is an entry to remove.
void ContentLibraryComponent::Impl::createEntitlementStore(const std::string& sessionId) {
    auto store = std::make_shared<mc::EntitlementStore>();
    store->setLoadState(1);
    mEntitlementStore = store;
    mEntitlementStoreCacheId = 0;
    mEntitlementStoreCacheKey = 0;
    if (auto* cache = objectCache()) {
        cache->addObject<mc::EntitlementStore>(std::move(store), sessionId, mEntitlementStoreCacheId,
                                               mEntitlementStoreCacheKey);
    }
}

// Takes down what the session start built. The member pointer is released before
// EntitlementDataUnloaded goes out, so a receiver that turns back to the component finds no store
// of the former user. The cache entry is removed by its key, which is why the key is zeroed only
// after that step. Without the timer reset, an automatic refresh could still fire with nobody
// signed in.
void ContentLibraryComponent::Impl::handleUserSessionEnded() {
    mOstrelEntitlementStore->unloadUser();
    mEntitlementStore.reset();
    broadcastMessage(messages::content::EntitlementDataUnloaded{});
    if (mEntitlementStoreCacheKey != 0) {
        if (auto* cache = objectCache()) cache->removeObject(mEntitlementStoreCacheKey);
    }
    mEntitlementStoreCacheId = 0;
    mEntitlementStoreCacheKey = 0;
    mAutoRefreshTimer.reset();
    mSessionConnection.reset();
}

// The store is kept, as a modified session does not start a new library. The gateway refresh is
// only begun here and ends later, so the update sent right after it covers the offers the store
// holds at this moment.
void ContentLibraryComponent::Impl::handleUserSessionModified() {
    auto session = auth::getUserSession(mAuthInfo);
    if (session.isError()) {
        VEL_LOG(ERROR, "Got a user session start with a potentiall invalid auth [{}]",
                static_cast<int32_t>(session.peekErrorUnchecked()));
        return;
    }
    refreshEntitlements(EntitlementLoadTrigger::SessionChangeRefresh, true, vel::domain::model::ContentId());
    sendCacheUpdated(mc::entitlementHelpers::getAllOfferKeys(mEntitlementStore));
}

// Asks the backend how many trial seconds are left and stores the answer with the user's
// entitlement. The user and offer ids are copied into the callback, since neither the message nor
// the session can be counted on when the answer arrives.
void ContentLibraryComponent::Impl::handleMessage(const messages::gls::TrialTimeRemainingWarning& warning) {
    auto session = auth::getUserSession(mAuthInfo);
    if (session.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to get trial time remaining without a valid user session: [{}]",
                                 static_cast<int32_t>(session.peekErrorUnchecked()));
        return;
    }
    const std::shared_ptr<const auth::AuthInfo> info = session.unwrapUnchecked();
    fetchEntitlementTrialTime(mWorkQueue, info->accessToken, warning.contentId,
                              mLifetime.guardedCall([this, userId = info->userId, offerId = warning.offerKey.offerId](
                                                            vel::Result<long long, std::string>&& seconds) {
                                  // A failed query is stored as -1, which keeps it apart from a
                                  // trial that has run out: an answer of 900 is stored as 900, an
                                  // answer of 0 as 0, an error as -1.
                                  const int64_t remaining =
                                          seconds.isOk() ? static_cast<int64_t>(seconds.peekUnchecked()) : -1;
                                  mOstrelEntitlementStore->setTrialTimeRemaining(userId, offerId, remaining);
                              }));
}

// Application state and network state can both report the same change. Each handler acts only when
// the report differs from isOffline(), so the second report does nothing. For going offline this
// is essential: a repeated goOffline would move mOfflineSince forward and make the outage look
// shorter than it was.
void ContentLibraryComponent::Impl::handleMessage(const messages::application::ApplicationStateChanged& changed) {
    switch (changed.state) {
    case messages::application::ApplicationStateChanged::kOffline:
        if (!isOffline()) goOffline();
        return;
    case messages::application::ApplicationStateChanged::kOnline:
        if (isOffline()) handleTransitionToOnlineState();
        return;
    default: VEL_LOG(ERROR, "Unknown Application State: [{}]", changed.state); return;
    }
}

void ContentLibraryComponent::Impl::handleMessage(const messages::application::NetworkStateChanged& changed) {
    // Availability is judged for the entitlements area alone, so a network change that leaves this
    // area as it was has no effect here.
    const bool available = vel::domain::model::isNetworkAvailable(changed.mUnderlyingState, kEntitlementsArea);
    if (available && isOffline()) {
        handleTransitionToOnlineState();
    } else if (!available && !isOffline()) {
        goOffline();
    }
}

// Notes when the outage began and stops the work that needs the gateway. A reload from the account
// backend already under way is not stopped here; handleOstrelStoreRefresh tests isOffline() again
// when it ends.
void ContentLibraryComponent::Impl::goOffline() {
    mOfflineSince = std::chrono::steady_clock::now();
    mExternalRefresh.reset();
    mAutoRefreshTimer.reset();
}

// Decides whether the outage was long enough to call for a refresh at once. The start of the
// outage is copied and the member set back to its online value, time_point::max(), before anything
// else, because refreshEntitlements and resetContentAutoRefresher both test isOffline(). It is
// also set back when no online user is present, so the component still counts as online for the
// next sign-in.
void ContentLibraryComponent::Impl::handleTransitionToOnlineState() {
    const auto now = std::chrono::steady_clock::now();
    const auto offlineSince = mOfflineSince;
    mOfflineSince = std::chrono::steady_clock::time_point::max();
    const auto* config = configSystem();
    const int64_t period = config != nullptr ? config->get<int64_t>(kEntitlementRefreshPeriodKey,
                                                                    kDefaultEntitlementRefreshPeriodSeconds, false)
                                             : kDefaultEntitlementRefreshPeriodSeconds;
    if (auth::getOnlineUserSession(mAuthInfo).isError()) {
        VEL_LOG(INFO, "Application online, but do not have an online user");
        return;
    }
    // Whole seconds, rounded down, against the period without jitter. With the default of 3600, an
    // outage of 3599.9 seconds counts as 3599 and only sets the timer, while one of 3600 refreshes
    // at once.
    const int64_t secondsOffline = std::chrono::duration_cast<std::chrono::seconds>(now - offlineSince).count();
    if (secondsOffline >= period) {
        refreshEntitlements(EntitlementLoadTrigger::AutoRefreshAfterOffline, true, vel::domain::model::ContentId());
    }
    // goOffline dropped the timer, so it has to be set anew even after a short outage. When a
    // refresh was started above, the content refresh at its end replaces this timer with a later
    // one.
    resetContentAutoRefresher();
}

// The sender chooses the path: with the force flag the gateway is asked first, without it the
// reload goes straight to the account backend and the content id is not used.
void ContentLibraryComponent::Impl::handleMessage(const messages::content::ReloadEntitlements& reload) {
    VEL_LOG(INFO, "Request refresh Entitlements due to [ReloadEntitlements] message");
    refreshEntitlements(reload.trigger, reload.forceRefreshExternalEntitlements, reload.contentId);
}

}  // namespace vel::components::contentLibrary
