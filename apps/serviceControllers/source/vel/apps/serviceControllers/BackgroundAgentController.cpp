#include <vel/apps/serviceControllers/BackgroundAgentController.h>

#include <vel/services/logging/Log.h>

namespace vel::apps {

BackgroundAgentController::BackgroundAgentController(vel::foundation::WorkQueueHandle queue) : mQueue(queue) {}

void BackgroundAgentController::forwardAsAnyMessage(const vel::foundation::messaging::MessagePtr& message) {
    if (!message) return;
    std::lock_guard lock(mMutex);
    mTasks.push_back({std::string(message->getTypeNameView()), message});
    VEL_LOG(VERBOSE, "Add task, id: [{}], api: [{}]", mTasks.size(), mTasks.back().api);
}

void BackgroundAgentController::update() {}

void BackgroundAgentController::resetAttempts() {
    std::lock_guard lock(mMutex);
    mAttemptsLeft = 3;
}

std::deque<BackgroundAgentTask> BackgroundAgentController::pendingTasks() const {
    std::lock_guard lock(mMutex);
    return mTasks;
}

uint32_t BackgroundAgentController::attemptsLeft() const {
    std::lock_guard lock(mMutex);
    return mAttemptsLeft;
}

}  // namespace vel::apps
