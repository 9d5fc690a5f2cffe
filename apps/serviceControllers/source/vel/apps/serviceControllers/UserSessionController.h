#pragma once

// The signed-in user's session as the service sees it: the current AuthInfo, published in the
// object cache under "vel::domain::model::auth::AuthInfo", every change announced with
// UserSessionChanged, the access token expired on time, the GraphQL subscriptions authenticated,
// and the experimentation user and the telemetry's session and persona data kept in step.
//
// Threads: the account messages arrive on the owner's message queue and only post; every session
// operation runs on the queue given to the constructor, as does the expiry timer. Tasks still
// queued when the controller goes do nothing.

#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Lifetime.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vel::domain::messages::auth {
struct AccountAuthUpdate;
}  // namespace vel::domain::messages::auth
namespace vel::domain::messages::personae {
struct PersonaeInfo;
}  // namespace vel::domain::messages::personae

namespace vel::apps {

// Sets the experimentation user (or clears it for an empty id) and, with
// "flags.statsigUserEnabled", refreshes the experiments, waiting at most kExperimentRefreshWait;
// "experimentSystemStatus" reads "refreshing" meanwhile and "loaded" after. Blocks the caller.
void updateUserExperiments(const std::string& userId);
inline constexpr std::chrono::seconds kExperimentRefreshWait{2};

class UserSessionController {
public:
    // The longest token lifetime a timer is set for: a longer one (up to the 64-bit limit) gets
    // this, never a wrapped interval.
    static constexpr std::chrono::microseconds kLongestExpiry = std::chrono::hours(24 * 365 * 100);

    // Publishes the empty session in the object cache.
    explicit UserSessionController(vel::foundation::WorkQueueHandle queue);
    ~UserSessionController();
    UserSessionController(const UserSessionController&) = delete;
    UserSessionController& operator=(const UserSessionController&) = delete;

    // Owner's message queue; posts by the update's reason.
    void handleAccountAuthUpdate(const vel::domain::messages::auth::AccountAuthUpdate& update);
    // Persona data to the telemetry and the logger; the session is unchanged.
    void handlePersonaeInfo(const vel::domain::messages::personae::PersonaeInfo& info);
    // The owner's resume hook: the expiry is recomputed after the machine wakes.
    void onResume();

    // The session operations, on the controller's queue.
    void onSessionChanged(const std::shared_ptr<vel::domain::model::auth::AuthInfo>& auth);
    void onSessionEnded();
    void onExpired();
    void setTimers();

    // The id under which other components find the session's AuthInfo; the controller's queue.
    uint64_t authInfoCacheId() const { return mAuthInfoCacheId; }

private:
    void post(void (UserSessionController::*operation)(), const char* function);
    void replaceCacheEntry();

    // All but mWorkQueue are used on mWorkQueue only.
    vel::foundation::WorkQueueHandle mWorkQueue;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mExpiryTimer;
    std::shared_ptr<vel::domain::model::auth::AuthInfo> mAuthInfo;
    uint64_t mAuthInfoCacheKey = 0;
    uint64_t mAuthInfoCacheId = 0;
    // Last: posted tasks and the timer do nothing once it goes.
    vel::foundation::Lifetime mLifetime;
};

}  // namespace vel::apps
