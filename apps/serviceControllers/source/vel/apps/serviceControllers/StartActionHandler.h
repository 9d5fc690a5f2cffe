#pragma once

// The action the service runs once at start, on the suite helpers it was built with.

#include <vel/foundation/messaging/Message.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace vel::apps {

class BackgroundAgentController;
class SuiteUtils;

// Kept in "machine.bgsStartAction" for the next service start.
enum class StartAction : int32_t { None = 0, ClearAppCache = 1 };

enum class StartActionResult : int32_t { None = 0, RestartPending = 1, Invalid = 2 };

class StartActionHandler {
public:
    // A null pointer is reported (Fatal) and kept.
    explicit StartActionHandler(SuiteUtils* suiteUtils);

    SuiteUtils* suiteUtils() const { return mSuiteUtils; }

    // Stores the action under the machine scope, which the service saves to machine.ini.
    void setStartAction(StartAction action);

    // Not handled yet and the per-user agent connected. The kernel thread only, as is the next.
    bool canHandleStartAction() const;
    // Once per process: consumes the stored action (0 written back before it runs) and runs it.
    StartActionResult handleOnStartAction();
    StartActionResult clearAppCache();

private:
    bool mHandled = false;
    SuiteUtils* mSuiteUtils;
};

// The restart a start action asks for: the service stops only once the agent took the request,
// and keeps running when the request expired unsent. The service component's thread only.
class RestartRequestWatch {
public:
    // Every message for the agent goes through here; a restart request is watched to its end.
    void forward(BackgroundAgentController& controller, const vel::foundation::messaging::MessagePtr& message);
    // After RestartPending.
    void await();
    // After the controller's tick: true once, when the request reached the agent. A dropped one
    // is logged (ERROR) and the watch ends.
    bool stopDue();

private:
    enum class State : int32_t { None = 0, Awaiting = 1, Sent = 2, Dropped = 3, Stopping = 4 };
    // Shared with the controller's outcome, which may outlive a moved watch.
    std::shared_ptr<std::atomic<State>> mState = std::make_shared<std::atomic<State>>(State::None);
};

}  // namespace vel::apps
