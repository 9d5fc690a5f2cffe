#pragma once

// Keeps the per-user agent's tasks: every message for the agent waits here as a task named by
// its type until the agent's connection takes it. The service component's work queue only.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Message.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace vel::apps {

struct BackgroundAgentTask {
    std::string api;  // the message's type name
    vel::foundation::messaging::MessagePtr message;
};

class BackgroundAgentController {
public:
    explicit BackgroundAgentController(vel::foundation::WorkQueueHandle queue);

    // Queues a task that sends the message to the agent.
    void forwardAsAnyMessage(const vel::foundation::messaging::MessagePtr& message);
    // The periodic step: no agent connection is made yet, so tasks wait.
    void update();
    // Three connection attempts again.
    void resetAttempts();
    bool isAgentConnected() const { return false; }

    std::deque<BackgroundAgentTask> pendingTasks() const;
    uint32_t attemptsLeft() const;

private:
    vel::foundation::WorkQueueHandle mQueue;
    mutable std::mutex mMutex;
    std::deque<BackgroundAgentTask> mTasks;  // guarded by mMutex
    uint32_t mAttemptsLeft = 3;              // guarded by mMutex
};

}  // namespace vel::apps
