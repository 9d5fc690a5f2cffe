#pragma once

#include <vel/foundation/concurrency/WorkQueue.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace vel::foundation::testing {

// Starts the work-queue system for a test binary and returns once its timer thread
// runs its loop. That thread writes its start line to the process logger as it
// starts; waiting here keeps it from writing into a logger a test installs and
// removes later. `probeQueue` names a queue whose tasks run without a worker of
// the test's own (an inline queue): a timer on it fires from the timer thread.
inline void initWorkQueueSystemForTests(const std::vector<WorkQueueParams>& params, const std::string& probeQueue) {
    initWorkQueueSystem(params);
    auto fired = std::make_shared<std::promise<void>>();
    auto timer = WorkQueueHandle(probeQueue)
                         .createTimer(WrappedTask<void()>([fired] { fired->set_value(); }, VEL_SOURCE_LOCATION),
                                      WorkQueueTimerMode::SingleShot, std::chrono::milliseconds(0));
    fired->get_future().wait_for(std::chrono::seconds(30));
}

}  // namespace vel::foundation::testing
