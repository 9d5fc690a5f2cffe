/*
 * Runs tasks one after another on a shared queue through a single drain call. Posting appends to a
 * locked deque and pushes a drain only if none is scheduled or executing; the drain pops until the
 * deque is empty, then clears both flags. Stopping sets a flag that posts check under the same
 * lock.
 */
#include <vel/foundation/concurrency/Strand.h>

#include <vel/foundation/concurrency/Guard.h>

#include <utility>

namespace vel::foundation {

Strand::Strand(WorkQueueHandle queue) : mState(std::make_shared<State>(queue)) {}

void Strand::post(WrappedTask<void()>&& task) { postToSharedState(mState, std::move(task)); }

void Strand::postToSharedState(const std::shared_ptr<State>& state, WrappedTask<void()>&& task) {
    auto data = state->mData.lock();
    if (data->stopped) {
        return;
    }
    data->tasks.push_back(std::move(task));
    // Three posts made before the drain gets a thread push one drain, which runs all three.
    if (!data->drainScheduled && !data->executing) {
        data->drainScheduled = true;
        data->queue.push(WrappedTask<void()>(guard(std::weak_ptr<State>(state), &Strand::drain),
                                             SourceLocation{"", "postToSharedState", __LINE__}));
    }
}

void Strand::drain(State& state) {
    for (;;) {
        WrappedTask<void()> task;
        {
            auto data = state.mData.lock();
            if (data->tasks.empty()) {
                data->executing = false;
                data->drainScheduled = false;
                state.mIdle.notify_all();
                return;
            }
            data->drainThread = std::this_thread::get_id();
            data->executing = true;
            task = std::move(data->tasks.front());
            data->tasks.pop_front();
        }
        // Runs with the lock released, so the task can post to its own strand or stop it.
        task();
    }
}

void Strand::stop() {
    std::deque<WrappedTask<void()>> dropped;
    auto data = mState->mData.lock();
    data->stopped = true;
    dropped.swap(data->tasks);
    // A task that stops its own strand must not wait here, as executing is cleared only after that
    // task returns.
    if (data->executing && data->drainThread != std::this_thread::get_id()) {
        mState->mIdle.wait(data.lockHandle(), [&] { return !data->executing; });
    }
    // The lock is released before the dropped tasks are destroyed.
}

namespace concurrency {

Executor StrandExecutor(Strand& strand) {
    // Holding the state instead of the Strand lets the executor be called after the Strand is
    // gone.
    std::shared_ptr<Strand::State> state = strand.mState;
    return [state](UniqueFunction<void()>&& work) {
        using Task = WrappedTask<void()>;
        Task task(std::make_unique<Task::TaskStorage>(std::move(work)), SourceLocation{"", "operator()", __LINE__});
        Strand::postToSharedState(state, std::move(task));
    };
}

}  // namespace concurrency

}  // namespace vel::foundation
