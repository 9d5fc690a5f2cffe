// What follows a refresh: each answer of the gateway refresh and its end, the end of a reload
// from the account backend and that of the cache load at sign-in, with the catalog fetches they
// start. Everything runs on the
// component's work queue; the completions handed out are guarded by mLifetime, so one still
// queued when the component goes does nothing.

#include <vel/components/contentLibrary/ContentLibraryImpl.h>
#include <vel/components/contentLibrary/EntitlementFilters.h>
#include <vel/components/contentLibrary/EntitlementTelemetry.h>
#include <vel/components/contentLibrary/LibraryBroadcast.h>
#include <vel/components/contentLibrary/QueryUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messages/auth/RefreshAuth.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/model/auth/UserSession.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vel::components::contentLibrary {

namespace {

namespace messages = vel::domain::messages;
namespace mc = vel::domain::model::content;
using vel::services::HttpStatus;

// Of an answer's body, this much goes into the status message and the telemetry.
constexpr size_t kReportedBodyBytes = 200;
// Thirty days.
constexpr int32_t kDefaultCacheMaxLifetimeSeconds = 2592000;

// Read at each cache load, so a configured value replaces the default without a restart of the
// component.
int32_t cacheMaxLifetimeSeconds() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (config == nullptr) return kDefaultCacheMaxLifetimeSeconds;
    return config->get<int32_t>("app.contentStoreCacheMaxLifetimeSeconds", kDefaultCacheMaxLifetimeSeconds, false);
}

}  // namespace

// Reports one gateway answer to the listeners and, when it failed, to the telemetry, then hands
// the status back to the refresh, which goes on with it.
HttpStatus ContentLibraryComponent::Impl::handleExternalEntitlementStatus(EntitlementLoadTrigger trigger,
                                                                          const vel::services::HttpResponse& response) {
    // The QA roll changes what is told, never what the refresh goes on with.
    const bool failPurposefully = shouldIntentionallyFail("qa.extEntQueryFailureRate");
    // Two statuses are in play from here on. If the QA roll hits while the gateway answered Ok,
    // listeners are told NotFound, yet no error goes to the telemetry and Ok is returned, so the
    // refresh carries on as usual.
    const HttpStatus reported = failPurposefully ? HttpStatus::NotFound : response.status;
    VEL_LOG(INFO, "External entitlement refresh completed with statusCode=[{}], fail purposefully: [{}]",
            static_cast<int32_t>(reported), failPurposefully);
    // A body shorter than the limit is taken whole, and an empty one gives an empty text.
    const std::string body = response.body.substr(0, kReportedBodyBytes);
    broadcastMessage(
            messages::content::RefreshExternalEntitlementsStatus{body, static_cast<uint32_t>(reported), trigger});
    if (response.status != HttpStatus::Ok) {
        reportExternalRefreshError(response.errorCode, body, trigger, response.elapsed.count(), 0,
                                   response.getHeader("x-merrow-sequence"),
                                   vel::foundation::toHexString(response.certificateHash));
    }
    return response.status;
}

// Ends the gateway step and passes on to the account backend. The pointer is cleared first, since
// refreshEntitlements takes a set pointer for a running refresh and would turn away whatever comes
// next. Any final status except Forbidden continues with the content refresh: a gateway failure
// such as a server error does not keep the user's own entitlements from being reloaded.
void ContentLibraryComponent::Impl::handleExternalRefreshComplete(EntitlementLoadTrigger trigger,
                                                                  const HttpStatus& status) {
    // The context is held by its caller for the rest of this call.
    mExternalRefresh.reset();
    // No content refresh follows on this path. If the renewal arrives as a modified session,
    // handleUserSessionModified starts the whole chain again.
    if (status == HttpStatus::Forbidden) {
        // The entitlements wait for the renewed authentication.
        broadcastMessage(messages::auth::RefreshAuth{false});
        return;
    }
    requestContentRefresh(trigger);
}

// Second step of a refresh: the account backend's list is in, and the catalog is now asked for the
// offers on it. The library itself is rebuilt by reconcileStores, in the completion of a catalog
// fetch. Each early return reports its own error type, so a failure can be told apart by the step
// it happened in.
void ContentLibraryComponent::Impl::handleOstrelStoreRefresh(vel::Result<void, std::string> result,
                                                             const std::string& userId,
                                                             EntitlementLoadTrigger trigger) {
    if (result.isError()) {
        handleLoadEntitlementFailure(ErrorType::OstrelStoreRefreshFailed, trigger);
        return;
    }
    // Looked up by the user the reload was started for, not by the current session, which may have
    // changed since.
    auto loaded = mOstrelEntitlementStore->getUserEntitlements(userId);
    if (loaded.isError()) {
        reportEntitlementProcessingError(EntitlementProcessingError::OstrelStoreNotFound, "handleOstrelStoreRefresh",
                                         trigger);
        handleLoadEntitlementFailure(ErrorType::OstrelStoreNotFound, trigger);
        return;
    }
    // The connection can go while the reload runs, and goOffline does not stop that reload.
    // Testing again here avoids starting catalog fetches that need the network.
    if (isOffline()) {
        handleLoadEntitlementFailure(ErrorType::Offline, trigger);
        return;
    }
    std::vector<vel::domain::model::OfferId> offerIds;
    // An entitlement without an offer id has nothing to look up in the catalog. Those that
    // shouldIgnoreEntitlement rejects are left out here, before any request is made for them.
    for (const auto& entitlement : loaded.peekUnchecked().first) {
        if (!entitlement.offerId.get().empty() && !shouldIgnoreEntitlement(entitlement))
            offerIds.push_back(entitlement.offerId);
    }

    const vel::foundation::SourceLocation location{__FILE__, "handleOstrelStoreRefresh", __LINE__};
    // InvalidCacheLoad is the trigger both fallbacks of handleOstrelCacheLoaded use, when no
    // cached list could be taken over.
    if ((trigger == EntitlementLoadTrigger::UserLogin && vel::services::settings::isLunaMode()) ||
        trigger == EntitlementLoadTrigger::InvalidCacheLoad) {
        mCatalogStore->refreshMissingOffers(
                offerIds, CatalogBulkCallback(
                                  mLifetime.guardedCall([this, userId, trigger](vel::Result<void, std::string>&& done) {
                                      // An error may come with an empty text, in which case there
                                      // is nothing worth logging. The stores are reconciled either
                                      // way, with whatever catalog entries are there.
                                      if (done.isError() && !done.peekErrorUnchecked().empty())
                                          VEL_LOG(ERROR, "{}", done.peekErrorUnchecked());
                                      reconcileStores(userId, trigger);
                                  }),
                                  location));
    }
    mCatalogStore->refreshOffers(
            offerIds, mWorkQueue,
            CatalogBulkCallback(mLifetime.guardedCall([this, userId, trigger](vel::Result<void, std::string>&& done) {
                if (done.isError()) {
                    VEL_LOG(WARN, "{}", done.peekErrorUnchecked());
                    handleLoadEntitlementFailure(ErrorType::CatalogStoreRefreshFailed, trigger);
                }
                reconcileStores(userId, trigger);
            }),
                                location));
}

// Chooses how to go on after the cache load at sign-in. No usable cache means a full refresh with
// the gateway first; a cache that is too old means a reload from the account backend alone; a
// fresh one is shown while that reload runs. In each of these cases the content refresh also sets
// the first automatic refresh timer, provided the user is online.
void ContentLibraryComponent::Impl::handleOstrelCacheLoaded(const std::string& userId,
                                                            vel::services::localStorage::UserDataStorageResult result) {
    // Both fallbacks start with the gateway: the cache gave nothing to go on.
    if (result != vel::services::localStorage::UserDataStorageResult::Success) {
        VEL_LOG(WARN, "Ostrel Entitlement Cache load failed, moving to full reload");
        refreshEntitlements(EntitlementLoadTrigger::InvalidCacheLoad, true, vel::domain::model::ContentId());
        return;
    }
    // The user can sign out while the cache is being read. Any session will do here, online or
    // not, because the cached list can be shown without a connection.
    if (vel::domain::model::auth::getUserSession(mAuthInfo).isError()) {
        VEL_LOG(WARN, "Cache loaded and user was already logged out");
        return;
    }
    auto loaded = mOstrelEntitlementStore->getUserEntitlements(userId);
    if (loaded.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "The cache said it loaded yet no store was made.");
        VEL_LOG(ERROR, "The cache said it loaded yet no store was made, moving to full reload");
        refreshEntitlements(EntitlementLoadTrigger::InvalidCacheLoad, true, vel::domain::model::ContentId());
        return;
    }
    // These names refer into loaded, which therefore has to stay alive until the loop over the
    // entitlements is done.
    const auto& [entitlements, lastRefresh] = loaded.peekUnchecked();
    // When the age check fails, the cached list is not shown at all: the library waits for
    // handleOstrelStoreRefresh to bring the new one.
    if (!vel::PlatformUtils::verifyCacheAge(static_cast<uint64_t>(lastRefresh), cacheMaxLifetimeSeconds(),
                                            "Ostrel store")) {
        requestContentRefresh(EntitlementLoadTrigger::CacheTooOld);
        return;
    }
    // The reload runs while the cached list, with the catalog entries it lacks, makes the library.
    requestContentRefresh(EntitlementLoadTrigger::UserLogin);
    std::vector<vel::domain::model::OfferId> offerIds;
    for (const auto& entitlement : entitlements) {
        if (!entitlement.offerId.get().empty()) offerIds.push_back(entitlement.offerId);
    }
    // Runs alongside the reload started above, and either can finish first. When only some catalog
    // entries can be fetched, or none, the cached list is still reconciled with those already
    // held.
    mCatalogStore->refreshMissingOffers(
            offerIds,
            CatalogBulkCallback(mLifetime.guardedCall([this, userId](vel::Result<void, std::string>&& done) {
                if (done.isError() && !done.peekErrorUnchecked().empty())
                    VEL_LOG(ERROR, "{}", done.peekErrorUnchecked());
                reconcileStores(userId, EntitlementLoadTrigger::UserLogin);
            }),
                                vel::foundation::SourceLocation{__FILE__, "handleOstrelCacheLoaded", __LINE__}));
}

}  // namespace vel::components::contentLibrary
