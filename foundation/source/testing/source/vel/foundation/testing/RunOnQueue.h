#pragma once

#include <vel/foundation/concurrency/WorkQueue.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vel::foundation::testing {

// Runs f on the queue and waits until it has run. Never from the queue's own thread.
inline void runOnQueueAndWait(WorkQueueHandle queue, const std::function<void()>& f) {
    std::mutex mutex;
    std::condition_variable changed;
    bool ran = false;
    queue.push(WrappedTask<void()>(
            [&] {
                f();
                std::lock_guard lock(mutex);
                ran = true;
                changed.notify_all();
            },
            VEL_SOURCE_LOCATION));
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ran; });
}

}  // namespace vel::foundation::testing
