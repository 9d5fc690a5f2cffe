#pragma once

// The signed-in user's session: its authentication record, placed in the object cache for the
// other parts of the service, and the user's identifiers for telemetry.

#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/foundation/concurrency/WorkQueue.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    // One handled update or persona notice, as far as the session reads it.
    struct Call {
        enum class Kind { AccountAuthUpdate, PersonaeInfo };
        Kind kind = Kind::AccountAuthUpdate;
        uint32_t reason = 0;
        std::string userId;
        std::string personaId;  // persona notices only
        std::string correlationId;
    };
    // Every call so far, in order.
    std::vector<Call> calls() const;
    // The identifiers of the last persona notice, for later events.
    std::string userId() const;
    std::string personaId() const;

private:
    vel::foundation::WorkQueueHandle mQueue;
    std::shared_ptr<vel::domain::model::auth::AuthInfo> mAuthInfo;
    uint64_t mAuthInfoCacheId = 0;
    uint64_t mAuthInfoDeletionKey = 0;
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;  // guarded by mMutex
    std::string mUserId;       // guarded by mMutex
    std::string mPersonaId;    // guarded by mMutex
};

}  // namespace vel::apps
