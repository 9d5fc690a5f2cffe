#include <vel/apps/serviceControllers/UserSessionController.h>

#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/personae/PersonaeInfo.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

namespace vel::apps {

using vel::foundation::ObjectCache;
using vel::foundation::utils::Singleton;

UserSessionController::UserSessionController(vel::foundation::WorkQueueHandle queue)
    : mQueue(queue), mAuthInfo(std::make_shared<vel::domain::model::auth::AuthInfo>()) {
    if (auto* cache = Singleton<ObjectCache>::getMutableUnchecked()) {
        cache->addObject(mAuthInfo, "authInfo", mAuthInfoCacheId, mAuthInfoDeletionKey);
    }
}

UserSessionController::~UserSessionController() {
    if (mAuthInfoDeletionKey == 0) return;
    if (auto* cache = Singleton<ObjectCache>::getMutableUnchecked()) cache->removeObject(mAuthInfoDeletionKey);
}

void UserSessionController::handleAccountAuthUpdate(const vel::domain::messages::auth::AccountAuthUpdate& update) {
    VEL_LOG(DEBUG, "User session: account auth update noted, reason[{}]", update.reason);
    std::lock_guard lock(mMutex);
    mCalls.push_back({Call::Kind::AccountAuthUpdate, update.reason, update.authInfo.userId, {}, {}});
}

void UserSessionController::handlePersonaeInfo(const vel::domain::messages::personae::PersonaeInfo& info) {
    VEL_LOG(DEBUG, "User session: personae info noted");
    std::lock_guard lock(mMutex);
    mCalls.push_back({Call::Kind::PersonaeInfo, static_cast<uint32_t>(info.reason), info.userId, info.quarnPersonaId,
                      info.correlationId});
    mUserId = info.userId;
    mPersonaId = info.quarnPersonaId;
}

std::vector<UserSessionController::Call> UserSessionController::calls() const {
    std::lock_guard lock(mMutex);
    return mCalls;
}

std::string UserSessionController::userId() const {
    std::lock_guard lock(mMutex);
    return mUserId;
}

std::string UserSessionController::personaId() const {
    std::lock_guard lock(mMutex);
    return mPersonaId;
}

}  // namespace vel::apps
