#pragma once

// The signed-in user's session: its authentication record, placed in the object cache for the
// other parts of the service, and the user's identifiers for telemetry.

#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/foundation/concurrency/WorkQueue.h>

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

class UserSessionController {
public:
    explicit UserSessionController(vel::foundation::WorkQueueHandle queue);
    ~UserSessionController();
    UserSessionController(const UserSessionController&) = delete;
    UserSessionController& operator=(const UserSessionController&) = delete;

    void handleAccountAuthUpdate(const vel::domain::messages::auth::AccountAuthUpdate& update);
    void handlePersonaeInfo(const vel::domain::messages::personae::PersonaeInfo& info);

    uint64_t authInfoCacheId() const { return mAuthInfoCacheId; }

    // The owner's resume hook: the session's timers are set again after the machine wakes.
    void onResume();
    uint32_t timerResets() const { return mTimerResets; }

private:
    void setTimers();

    vel::foundation::WorkQueueHandle mQueue;
    std::shared_ptr<vel::domain::model::auth::AuthInfo> mAuthInfo;
    uint64_t mAuthInfoCacheId = 0;
    uint64_t mAuthInfoDeletionKey = 0;
    uint32_t mTimerResets = 0;  // the owner's queue only
};

}  // namespace vel::apps
