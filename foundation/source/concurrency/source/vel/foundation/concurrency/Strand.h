#pragma once

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

namespace vel::foundation {

class Strand;

namespace concurrency {
// Runs the work on the strand; keeps the strand's state alive.
Executor StrandExecutor(Strand& strand);
}  // namespace concurrency

// Runs its tasks one at a time, in posting order, on a queue that may have
// several threads. It owns no thread: a single drain task on the queue runs
// the tasks until none is left.
class Strand {
public:
    struct Data {
        WorkQueueHandle queue;
        std::deque<WrappedTask<void()>> tasks;
        bool drainScheduled = false;
        std::thread::id drainThread;
        bool executing = false;
        bool stopped = false;
    };

    struct alignas(64) State {
        explicit State(WorkQueueHandle queue) : mData(Data{queue, {}, false, {}, false, false}) {}
        LockedValue<Data> mData;
        std::condition_variable mIdle;
    };

    explicit Strand(WorkQueueHandle queue);

    void post(WrappedTask<void()>&& task);

    // Drops the pending tasks and later posts; waits for a task running on
    // another thread to return.
    void stop();

    static void postToSharedState(const std::shared_ptr<State>& state, WrappedTask<void()>&& task);
    static void drain(State& state);

private:
    friend concurrency::Executor concurrency::StrandExecutor(Strand& strand);

    std::shared_ptr<State> mState;
};

}  // namespace vel::foundation
