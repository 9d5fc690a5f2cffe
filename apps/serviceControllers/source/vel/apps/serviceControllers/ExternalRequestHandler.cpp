#include <vel/apps/serviceControllers/ExternalRequestHandler.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/platform/NetworkState.h>

namespace vel::apps {

namespace {
constexpr vel::domain::model::FeatureArea kNetworkArea{12};
}  // namespace

void ExternalRequestHandler::init(vel::foundation::WorkQueueHandle queue) {
    mWorkQueue = queue;
    mNetworkCallbackId = vel::services::platform::addNetworkAvailabilityChangedCb(
            kNetworkArea, [this](bool available) { handleNetworkAvailabilityChanged(available); });
    handleNetworkAvailabilityChanged(false);
}

void ExternalRequestHandler::term() {
    if (mNetworkCallbackId == 0) return;
    vel::services::platform::removeNetworkAvailabilityChangedCb(kNetworkArea, mNetworkCallbackId);
    mNetworkCallbackId = 0;
}

// The value is not used: every change is one more chance to announce the queue.
void ExternalRequestHandler::handleNetworkAvailabilityChanged(bool) {
    if (!mWorkQueue.isValid()) return;
    mWorkQueue.push(vel::foundation::WrappedTask<void()>([] {}, {"", "handleNetworkAvailabilityChanged", __LINE__}));
}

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
