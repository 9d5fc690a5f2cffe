#include <vel/apps/serviceControllers/ExternalRequestHandler.h>

#include <vel/foundation/assert/Assert.h>

namespace vel::apps {

bool ExternalRequestHandler::hasPendingExternalAction() const {
    std::lock_guard lock(mMutex);
    return !mActions.empty();
}

vel::domain::messages::update::UpdateInfo ExternalRequestHandler::getUpdateInfo() const {
    VEL_ASSERT(Fatal, doGetUpdateInfo, "");
    return doGetUpdateInfo();
}

bool ExternalRequestHandler::hasAnUpdateCheckCompleted() const {
    VEL_ASSERT(Fatal, doHasAnUpdateCheckCompleted, "");
    return doHasAnUpdateCheckCompleted();
}

}  // namespace vel::apps
