#include <vel/apps/serviceControllers/UpdateController.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

namespace vel::apps {

namespace update = vel::domain::messages::update;

UpdaterConfig setupUpdaterConfig() { return {}; }

void UpdateController::init(vel::foundation::WorkQueueHandle queue, std::function<bool()> hasPendingExternalAction,
                            std::function<void(bool)> onUpdateCheckCompleted) {
    VEL_ASSERT(Fatal, hasPendingExternalAction, "");
    mQueue = queue;
    mHasPendingExternalAction = std::move(hasPendingExternalAction);
    mOnUpdateCheckCompleted = std::move(onUpdateCheckCompleted);
}

update::UpdateInfo UpdateController::getUpdateInfo() const {
    update::UpdateInfo info;
    info.type = update::UpdateType::None;
    info.activationTime = {};
    info.status = update::Status::UpdateIdle;
    info.state = update::State::None;
    info.source = update::UpdateInfoSource::Offline;
    return info;
}

// The machine does not run here: the tasks only count that they ran.
void UpdateController::pause() {
    if (!mQueue.isValid()) return;
    mQueue.push(vel::foundation::WrappedTask<void()>([runs = mPausesRun] { ++*runs; }, {"", "pause", __LINE__}));
}

void UpdateController::handleClientConnected() {
    if (!mQueue.isValid()) return;
    mQueue.push(vel::foundation::WrappedTask<void()>([runs = mClientConnectionsRun] { ++*runs; },
                                                     {"", "handleClientConnected", __LINE__}));
}

void UpdateController::onPreTerm() { VEL_LOG(INFO, "Application stopping; pausing client updates"); }
void UpdateController::onTerm() { VEL_LOG(INFO, "Service stopped event received."); }

}  // namespace vel::apps
