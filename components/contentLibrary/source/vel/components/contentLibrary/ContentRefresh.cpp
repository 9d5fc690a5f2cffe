// When the library refreshes: ownership events, requested and periodic content refreshes, the
// gateway refresh of other stores' entitlements, and staged catalog releases. All of it runs on
// the component's work queue, as do the callbacks it hands out (each guarded by mLifetime).

#include <vel/components/contentLibrary/ContentLibraryImpl.h>
#include <vel/components/contentLibrary/ContentRefresh.h>
#include <vel/components/contentLibrary/EntitlementTelemetry.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/model/auth/UserSession.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/memory/ThreadRandomEngine.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <utility>

namespace vel::components::contentLibrary {

namespace {

namespace mc = vel::domain::model::content;
namespace auth = vel::domain::model::auth;
using vel::services::graphql::SubscriptionEventType;

// Atomic because the setter may run on another thread than the draw; null means that the random
// engine is used.
std::atomic<detail::JitterDraw> gJitterDraw{nullptr};

int64_t refreshPeriodSeconds() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (config == nullptr) return kDefaultEntitlementRefreshPeriodSeconds;
    // Also before the cloud configuration is in: the first timer is set at sign-in.
    return config->get<int64_t>(kEntitlementRefreshPeriodKey, kDefaultEntitlementRefreshPeriodSeconds, false);
}

}  // namespace

int64_t drawAutoRefreshJitterSeconds() {
    // The pointer is loaded once into a local, so a replacement between the test and the call
    // cannot turn it into null.
    if (const detail::JitterDraw draw = gJitterDraw.load()) return draw();
    std::uniform_int_distribution<int64_t> jitter(-kAutoRefreshJitterSeconds, kAutoRefreshJitterSeconds);
    return jitter(vel::foundation::getThreadRandomEngine());
}

void detail::setAutoRefreshJitterForTesting(JitterDraw draw) { gJitterDraw.store(draw); }

// Turns ownership events into reloads. A data event is taken only as a sign that something
// changed: its payload is logged, not parsed, and the whole list is reloaded from the account
// backend without asking the gateway.
void ContentLibraryComponent::Impl::onEntitlementSubscriptionEvent(const SubscriptionEventType& type,
                                                                   const std::string& payload) {
    switch (type) {
    case SubscriptionEventType::Error:
        // The subscription stays as it is: only its completion ends it.
        reportEntitlementProcessingError(EntitlementProcessingError::SubscriptionError, payload,
                                         EntitlementLoadTrigger::SubscriptionEvent);
        return;
    case SubscriptionEventType::Completed:
        // The manager has dropped it already.
        mEntitlementSubscriptionId = 0;
        // The old id is cleared before this call, not after it, so that an id stored for the new
        // subscription is not wiped.
        subscribeToEntitlementEvents();
        return;
    case SubscriptionEventType::Data:
        reportEntitlementNotification(EntitlementLoadTrigger::SubscriptionEvent);
        VEL_LOG(DEBUG, "Entitlement changed: [{}]", payload);
        requestContentRefresh(EntitlementLoadTrigger::SubscriptionEvent);
        return;
    default: VEL_LOG(DEBUG, "Ownership subscription state changed type=[{}]", static_cast<int32_t>(type)); return;
    }
}

// Starts a reload of the user's entitlements from the account backend; the result arrives later in
// handleOstrelStoreRefresh with the same trigger. A request that cannot run still ends in
// handleLoadEntitlementFailure, so it does not vanish silently. Offline is tested before the
// session, so an outage is reported as Offline and not as an invalid session.
void ContentLibraryComponent::Impl::requestContentRefresh(EntitlementLoadTrigger trigger) {
    VEL_LOG(INFO, "requestContentRefresh() called with trigger=[{}]", mc::getString(trigger));
    if (isOffline()) {
        handleLoadEntitlementFailure(ErrorType::Offline, trigger);
        return;
    }
    auto session = auth::getOnlineUserSession(mAuthInfo);
    if (session.isError()) {
        const auto state = static_cast<uint32_t>(session.peekErrorUnchecked());
        handleLoadEntitlementFailure(ErrorType::InvalidUserSession, trigger);
        reportEntitlementProcessingError(EntitlementProcessingError::InvalidUserSession,
                                         fmt::format("requestContentRefresh: {}", state), trigger);
        VEL_LOG(WARN, "Attempted to reload ostrel store without an online capable user session: [{}]", state);
        return;
    }
    // The next auto-refresh is measured from this request, even when the store drops it as a
    // repeat of a reload still running.
    resetContentAutoRefresher();
    // Holds the session data for the length of the call, as it is passed on by reference while
    // mAuthInfo only points to it weakly.
    const std::shared_ptr<const auth::AuthInfo> info = session.unwrapUnchecked();
    mOstrelEntitlementStore->reloadEntitlements(
            mLifetime.guardedCall([this, userId = info->userId, trigger](vel::Result<void, std::string> result) {
                handleOstrelStoreRefresh(std::move(result), userId, trigger);
            }),
            *info, trigger);
}

// Sets the single timer for the next automatic refresh, replacing the one before. A negative
// period turns automatic refreshes off, and so does being offline; handleTransitionToOnlineState
// calls this again afterwards. A period of zero does not turn them off, it only leads to short
// delays.
void ContentLibraryComponent::Impl::resetContentAutoRefresher() {
    const int64_t period = refreshPeriodSeconds();
    if (period < 0 || isOffline()) {
        mAutoRefreshTimer.reset();
        return;
    }
    // With the default period the delay lies between 3300 and 3900 seconds. The lower bound
    // matters for short periods: 100 with a jitter of -300 gives -200, which becomes 30.
    const int64_t seconds = std::max(period + drawAutoRefreshJitterSeconds(), kMinAutoRefreshSeconds);
    VEL_LOG(INFO, "Scheduling auto-refresh of Entitlements and CatalogDefs in [{}] seconds", seconds);
    // Replacing the pointer releases the previous timer, which then never fires.
    mAutoRefreshTimer = mWorkQueue.createTimer(
            vel::foundation::WrappedTask<void()>(mLifetime.guardedCall([this] { onAutoRefreshTimer(); }),
                                                 VEL_SOURCE_LOCATION),
            vel::foundation::WorkQueueTimerMode::SingleShot, std::chrono::seconds(seconds));
}

// Goes through the gateway first, so other stores' entitlements are renewed before the account
// backend is read. The timer is single shot: when the chain stops before its content refresh, for
// instance on a Forbidden answer, no new timer is set by it.
void ContentLibraryComponent::Impl::onAutoRefreshTimer() {
    VEL_LOG(INFO, "Request refresh Entitlements and CatalogDefs due to auto-refresh");
    // Not set again here: the content refresh that ends this chain sets it.
    refreshEntitlements(EntitlementLoadTrigger::AutoRefresh, true, vel::domain::model::ContentId());
}

// Entry point for a refresh with or without the gateway. Without it, the request goes directly to
// requestContentRefresh. With it, the gateway is asked first and handleExternalRefreshComplete
// then calls requestContentRefresh with the same trigger. The content id only narrows the gateway
// step.
void ContentLibraryComponent::Impl::refreshEntitlements(EntitlementLoadTrigger trigger, bool external,
                                                        const vel::domain::model::ContentId& contentId) {
    if (!external) {
        requestContentRefresh(trigger);
        return;
    }
    // The gateway path repeats the offline and session tests of requestContentRefresh because that
    // method is reached only once the gateway refresh has ended.
    if (isOffline()) {
        handleLoadEntitlementFailure(ErrorType::Offline, trigger);
        return;
    }
    auto session = auth::getOnlineUserSession(mAuthInfo);
    if (session.isError()) {
        VEL_LOG(ERROR, "Asked to refresh entitlements but userState=[{}] would not allow it",
                static_cast<uint32_t>(session.peekErrorUnchecked()));
        handleLoadEntitlementFailure(ErrorType::InvalidUserSession, trigger);
        return;
    }
    // A non-null pointer is the mark of a running refresh. It is cleared when the refresh
    // completes, when the component goes offline and on every session event; a new path that
    // abandons a refresh must clear it too, or later gateway requests are turned away here.
    if (mExternalRefresh != nullptr) {
        // The running refresh goes on; this one is only noted.
        reportEntitlementProcessingError(EntitlementProcessingError::ParallelRefreshRequests,
                                         "multiple refreshes at once", trigger);
        VEL_LOG(WARN,
                "Attempted to reload external entitlements while another external entitlement call is taking "
                "place");
        return;
    }
    VEL_LOG(INFO, "Requesting external entitlement refresh with trigger=[{}]", mc::getString(trigger));
    // Two callbacks link the context to the component. The first is given a gateway answer and
    // returns the status the refresh goes on with; the second is told the final status and starts
    // the content refresh. Both carry the trigger, so telemetry and failures name the cause of the
    // whole chain.
    mExternalRefresh = ExternalRefreshContext::start(
            *session.peekUnchecked(), mWorkQueue,
            mLifetime.guardedCall([this, trigger](const vel::services::HttpResponse& response) {
                return handleExternalEntitlementStatus(trigger, response);
            }),
            mLifetime.guardedCall([this, trigger](const vel::services::HttpStatus& status) {
                handleExternalRefreshComplete(trigger, status);
            }),
            contentId);
}

// Fetches nothing by itself: the stores are matched again for the signed-in user, under a trigger
// of its own. Without a valid session there is no user to match them for, and the event is
// dropped.
void ContentLibraryComponent::Impl::onStagedBuildReleased() {
    if (const auto session = validSession()) reconcileStores(session->userId, EntitlementLoadTrigger::SoftwareDestage);
}

}  // namespace vel::components::contentLibrary
