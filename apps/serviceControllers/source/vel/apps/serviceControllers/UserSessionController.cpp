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

void UserSessionController::handleAccountAuthUpdate(const vel::domain::messages::auth::AccountAuthUpdate&) {
    VEL_LOG(DEBUG, "User session: account auth update noted");
}

void UserSessionController::handlePersonaeInfo(const vel::domain::messages::personae::PersonaeInfo&) {
    VEL_LOG(DEBUG, "User session: personae info noted");
}

void UserSessionController::onResume() { setTimers(); }

// No session expires here yet: setting the timers is only counted.
void UserSessionController::setTimers() { ++mTimerResets; }

}  // namespace vel::apps
