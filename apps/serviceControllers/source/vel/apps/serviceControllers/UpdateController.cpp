#include <vel/apps/serviceControllers/UpdateController.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/AppRunDetector.h>

namespace vel::apps {

UpdaterConfig setupUpdaterConfig() { return {}; }

void UpdateController::init(vel::foundation::WorkQueueHandle queue, std::function<bool()> hasPendingExternalAction,
                            std::function<void(bool)> onUpdateCheckCompleted) {
    VEL_ASSERT(Fatal, hasPendingExternalAction, "");
    mQueue = queue;
    auto& callbacks = mStateMachine.mCallbacks;
    callbacks.hasPendingExternalActionCB = std::move(hasPendingExternalAction);
    callbacks.updateCheckCompleteCB = std::move(onUpdateCheckCompleted);
    // No staged update reaches the machine yet, so no destager is started.
    callbacks.launchDestagerCB = [](const std::string&, bool, bool) {};
    callbacks.isLaunchHelperRunningCB = [] {
        return vel::services::platform::AppRunDetector("QuarnLaunchHelper").isAnotherInstanceRunningGlobal();
    };
    mStateMachine.onInit(queue);
}

void UpdateController::onPreTerm() { VEL_LOG(INFO, "Application stopping; pausing client updates"); }
void UpdateController::onTerm() { VEL_LOG(INFO, "Service stopped event received."); }

}  // namespace vel::apps
