/*
 * Turns account messages into session state and tells the rest of the process about it.
 * handleAccountAuthUpdate maps a reason to an operation and posts it to the work queue, where
 * onSessionChanged, onExpired and onSessionEnded change the one AuthInfo held, bring the timer,
 * the GraphQL token and the other services into line, and broadcast the change. setTimers works
 * out the expiry from the token's own times and either arms the timer or posts the expiry at once;
 * onResume has it run again. Persona data takes a separate path that leaves the session alone.
 */
#include <vel/apps/serviceControllers/UserSessionController.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/UserSessionChanged.h>
#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/personae/PersonaeInfo.h>
#include <vel/domain/model/auth/UserSession.h>
#include <vel/domain/model/installJobs/Subscription.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/experimentation/StatsigExperimentationSystem.h>
#include <vel/services/graphql/Subscriptions.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <algorithm>
#include <future>
#include <limits>
#include <optional>
#include <string>

namespace vel::apps {

namespace {

using vel::domain::messages::application::UserSessionChanged;
using vel::domain::model::auth::AuthInfo;
using vel::foundation::ObjectCache;
using vel::foundation::utils::Singleton;

constexpr const char* kAuthInfoName = "vel::domain::model::auth::AuthInfo";

// cacheId is 0 when a session has ended, else the id of the published AuthInfo.
void announce(int32_t eventType, uint64_t cacheId) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<UserSessionChanged>>(
                    UserSessionChanged{eventType, cacheId}),
            "UserSessionController.cpp", __LINE__);
}

vel::foundation::ITelemetry* telemetry() { return Singleton<vel::foundation::ITelemetry>::getMutableUnchecked(); }

// a + b * 1000 - c in saturating 64-bit arithmetic: a lifetime near the 64-bit limit gives the
// largest value, never a wrapped one.
int64_t remainingMicros(int64_t start, int64_t lifetimeMs, int64_t now) {
    int64_t lifetime = 0;
    int64_t end = 0;
    int64_t remaining = 0;
    const bool positive = lifetimeMs >= 0;
    // Example: start 1'000'000, lifetime 5 ms and now 1'002'000 give 1'000'000 + 5'000 - 1'002'000
    // = 3'000. Product and sum can overflow only towards the sign of the lifetime, so that sign
    // picks the limit.
    if (__builtin_mul_overflow(lifetimeMs, int64_t{1000}, &lifetime)) {
        return positive ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    if (__builtin_add_overflow(start, lifetime, &end)) {
        return positive ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    // A difference overflows upwards only for a negative now and downwards only for a positive
    // one.
    if (__builtin_sub_overflow(end, now, &remaining)) {
        return now < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return remaining;
}

// The token's remaining lifetime: by the trusted clock when the token and the process have a
// trusted time, else by the system clock; within +-kLongestExpiry.
int64_t remainingLifetime(const AuthInfo& auth) {
    const auto* clock = Singleton<vel::IClock>::getMutableUnchecked();
    const vel::SystemTimePoint systemNow =
            clock != nullptr
                    ? clock->now()
                    : std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const std::optional<vel::SystemTimePoint> trustedNow =
            clock != nullptr ? clock->trustedNow() : std::optional<vel::SystemTimePoint>();
    int64_t remaining = 0;
    // A count of 0 marks a token without a trusted time. In each branch start and now come from
    // the same clock; mixing them would add the offset between the clocks to the lifetime.
    if (auth.trustedClock.time_since_epoch().count() != 0 && trustedNow) {
        remaining = remainingMicros(auth.trustedClock.time_since_epoch().count(), auth.expiresIn.count(),
                                    trustedNow->time_since_epoch().count());
    } else {
        remaining = remainingMicros(auth.systemClock.time_since_epoch().count(), auth.expiresIn.count(),
                                    systemNow.time_since_epoch().count());
    }
    const int64_t longest = UserSessionController::kLongestExpiry.count();
    // Keeps the later unit change in range: 100 years are about 3.15e18 ns, below the 64-bit limit
    // of about 9.22e18, while the largest 64-bit count of microseconds would overflow when
    // setTimers adds it to a nanosecond time.
    return std::clamp(remaining, -longest, longest);
}

}  // namespace

void updateUserExperiments(const std::string& userId) {
    using vel::services::experimentation::StatsigExperimentationSystem;
    auto* experiments = Singleton<StatsigExperimentationSystem>::getMutableUnchecked();
    if (experiments != nullptr) {
        if (userId.empty()) {
            experiments->clearUserId();
        } else {
            experiments->setUserId(userId);
        }
    }
    auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    // The user is already set or cleared when this returns. An unset flag counts as on in
    // configurable builds only.
    if (config == nullptr || !config->get<bool>("flags.statsigUserEnabled", vel::isConfigurableBuild)) return;
    config->set("experimentSystemStatus", "refreshing", vel::config::ConfigScope::App);
    if (experiments != nullptr) {
        std::future<void> refreshed = experiments->refreshExperiments();
        // Waiting on a future without shared state is undefined, hence the test.
        if (refreshed.valid()) {
            VEL_LOG(WARN, "Waiting for experiment refresh to finish");
            // A slower refresh goes on unwaited for.
            (void)refreshed.wait_for(kExperimentRefreshWait);
        }
    }
    // Also written when the wait ran out, so "loaded" says that the waiting is over, not that the
    // refresh has finished.
    config->set("experimentSystemStatus", "loaded", vel::config::ConfigScope::App);
}

UserSessionController::UserSessionController(vel::foundation::WorkQueueHandle queue) : mWorkQueue(queue) {
    replaceCacheEntry();
}

UserSessionController::~UserSessionController() {
    // Key 0 means that nothing is published, as when there was no cache.
    if (mAuthInfoCacheKey == 0) return;
    if (auto* cache = Singleton<ObjectCache>::getMutableUnchecked()) cache->removeObject(mAuthInfoCacheKey);
}

// Withdraws the old entry and publishes the current mAuthInfo, null included. The add is what
// supplies the id and key members, so callers read the id only after this returns.
void UserSessionController::replaceCacheEntry() {
    auto* cache = Singleton<ObjectCache>::getMutableUnchecked();
    if (cache == nullptr) return;
    if (mAuthInfoCacheKey != 0) cache->removeObject(mAuthInfoCacheKey);
    // Cleared right after the removal, so the old key cannot be removed a second time, here or in
    // the destructor.
    mAuthInfoCacheKey = 0;
    cache->addObject(mAuthInfo, kAuthInfoName, mAuthInfoCacheId, mAuthInfoCacheKey);
}

void UserSessionController::post(void (UserSessionController::*operation)(), const char* function) {
    mWorkQueue.push(vel::foundation::WrappedTask<void()>(
            [this, operation, weak = mLifetime.weak()] {
                // The object is touched only once the lifetime could be locked, and alive keeps
                // that hold until the operation returns.
                if (const auto alive = weak.lock()) (this->*operation)();
            },
            vel::foundation::SourceLocation{"", function, __LINE__}));
}

void UserSessionController::handleAccountAuthUpdate(const vel::domain::messages::auth::AccountAuthUpdate& update) {
    switch (update.reason) {
    case 0:
    case 2:
    case 5:
    case 6:
        // With one of these reasons but no authentication the update is dropped: it neither starts
        // nor ends a session.
        if (update.authInfo.authenticated) {
            // The AuthInfo is copied while the message is still there, since the task runs later.
            // The copy belongs to the session, which matters because setTimers and onExpired write
            // to it.
            mWorkQueue.push(vel::foundation::WrappedTask<void()>(
                    [this, weak = mLifetime.weak(), auth = std::make_shared<AuthInfo>(update.authInfo)] {
                        if (const auto alive = weak.lock()) onSessionChanged(auth);
                    },
                    vel::foundation::SourceLocation{"", "handleAccountAuthUpdate", __LINE__}));
        }
        break;
    case 1: post(&UserSessionController::onSessionEnded, "handleAccountAuthUpdate"); break;
    case 3: post(&UserSessionController::onExpired, "handleAccountAuthUpdate"); break;
    case 4: VEL_ASSERT_UNCONDITIONAL(Warning, "BGS Auth recieved link request"); break;
    default: VEL_ASSERT_UNCONDITIONAL(Warning, "session update unexpected reason in bgs=[{}]", update.reason); break;
    }
}

void UserSessionController::onSessionChanged(const std::shared_ptr<AuthInfo>& auth) {
    VEL_LOG(INFO, "Handling user session event");
    // Checked before anything changes, so a rejected update leaves the current session, its cache
    // entry and its timer as they were.
    const auto valid = vel::domain::model::auth::getUserSession(std::weak_ptr<const AuthInfo>(auth));
    if (valid.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "lost or invalid auth context cause=[{}]",
                                 static_cast<int32_t>(valid.peekErrorUnchecked()));
        return;
    }
    // Another user id is handled as an end and a new start: listeners get kEnded, and the null
    // mAuthInfo makes started true below. An update for the same user is announced as kModified.
    if (mAuthInfo && mAuthInfo->userId != auth->userId) {
        VEL_LOG(WARN, "Switching users");
        announce(UserSessionChanged::kEnded, 0);
        mAuthInfo.reset();
    }
    const bool started = mAuthInfo == nullptr;
    mAuthInfo = auth;
    // Only for a new session: a renewed token for the same user would otherwise hold this queue
    // for the experiment refresh, up to 2 s.
    if (started) {
        if (auto* sender = telemetry()) sender->setSessionId(auth->sessionId);
        updateUserExperiments(auth->userId);
    }
    // Must come before the broadcast, because the announced id belongs to the new entry.
    replaceCacheEntry();
    announce(started ? UserSessionChanged::kStarted : UserSessionChanged::kModified, mAuthInfoCacheId);
    setTimers();
    // An expiry found by setTimers is only posted, so the access token is still the received one
    // here; onExpired clears it from GraphQL afterwards.
    if (vel::domain::model::auth::getOnlineUserSession(std::weak_ptr<const AuthInfo>(mAuthInfo)).isOk()) {
        vel::services::graphql::authenticateSubscriptions(mAuthInfo->accessToken);
    }
}

void UserSessionController::setTimers() {
    // Without a session or with the offline token nothing can expire, so a timer left from an
    // earlier token is dropped. A resume after onExpired ends here too.
    if (!mAuthInfo || mAuthInfo->accessToken == vel::domain::model::auth::kOfflineAccessToken) {
        mExpiryTimer.reset();
        return;
    }
    const int64_t remaining = remainingLifetime(*mAuthInfo);
    // Cut to whole milliseconds: 1'500'900 gives 1'500 ms. expiresAt lies on the steady clock, so
    // later changes of the wall clock do not move it; a negative rest puts it in the past.
    const std::chrono::milliseconds left(remaining / 1000);
    mAuthInfo->expiresAt =
            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()) + left;
    // A timer needs a full second: 1'000'000 arms one of 1'000 ms, while 999'999 or less, negative
    // values included, posts the expiry. Posting lets the rest of onSessionChanged run before
    // onExpired.
    if (remaining > 999'999) {
        mExpiryTimer = mWorkQueue.createTimer(vel::foundation::WrappedTask<void()>(
                                                      [this, weak = mLifetime.weak()] {
                                                          if (const auto alive = weak.lock()) onExpired();
                                                      },
                                                      vel::foundation::SourceLocation{"", "setTimers", __LINE__}),
                                              vel::foundation::WorkQueueTimerMode::SingleShot, left);
    } else {
        post(&UserSessionController::onExpired, "setTimers");
    }
}

void UserSessionController::onExpired() {
    if (!mAuthInfo) {
        VEL_LOG(WARN, "User session expired without active user session");
        return;
    }
    // Both values are logged in seconds: the start is held in microseconds, the lifetime in
    // milliseconds.
    VEL_LOG(INFO, "Expiring the user token start[{}] duration=[{}]",
            mAuthInfo->systemClock.time_since_epoch().count() / 1'000'000, mAuthInfo->expiresIn.count() / 1000);
    // Only the token is replaced. User and cache id remain, so kExpired carries that id and the
    // experiment user is not cleared.
    mAuthInfo->accessToken = vel::domain::model::auth::AccessToken(vel::domain::model::auth::kOfflineAccessToken);
    mExpiryTimer.reset();
    vel::services::graphql::clearAuthToken();
    announce(UserSessionChanged::kExpired, mAuthInfoCacheId);
}

void UserSessionController::onSessionEnded() {
    if (!mAuthInfo) {
        VEL_LOG(WARN, "User session end called without active user session");
        return;
    }
    VEL_LOG(INFO, "UserSession ended");
    vel::services::graphql::clearAuthToken();
    updateUserExperiments("");
    mExpiryTimer.reset();
    mAuthInfo.reset();
    // Publishes the empty session before the end is announced, so a listener that reacts to kEnded
    // does not find the old entry.
    replaceCacheEntry();
    announce(UserSessionChanged::kEnded, 0);
}

void UserSessionController::onResume() {
    // A timer may not count the time the machine slept, so the rest is worked out again from the
    // token's times and the timer replaced.
    mWorkQueue.push(vel::foundation::WrappedTask<void()>(
            [this, weak = mLifetime.weak()] {
                if (const auto alive = weak.lock()) setTimers();
            },
            vel::foundation::SourceLocation{"", "onResume", __LINE__}));
}

void UserSessionController::handlePersonaeInfo(const vel::domain::messages::personae::PersonaeInfo& info) {
    using vel::domain::model::SubscriptionLevel;
    using vel::domain::model::SubscriptionStatus;
    vel::foundation::ITelemetry::PersonaeInfo record{
            info.userId, info.quarnPersonaId,
            vel::domain::model::convertLevel(static_cast<SubscriptionLevel>(info.subscriptionInfo.level)),
            vel::domain::model::convertStatus(static_cast<SubscriptionStatus>(info.subscriptionInfo.status)),
            std::to_string(info.subscriptionInfo.end.time_since_epoch().count())};
    if (auto* sender = telemetry()) {
        sender->setCorrelationId(info.correlationId);
        sender->setPersonaeInfo(record);
    }
    // Set whether or not there is telemetry.
    vel::domain::model::setLogUserIdentity(info.userId, info.quarnPersonaId);
}

}  // namespace vel::apps
