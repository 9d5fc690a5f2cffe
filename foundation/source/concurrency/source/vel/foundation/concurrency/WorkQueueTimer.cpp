#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>

#include <algorithm>

namespace vel::foundation {

namespace {

constexpr std::chrono::nanoseconds kHorizon{2'000'000};

// Posted for a due timer; holds neither the timer nor the dispatcher alive
// while it waits in the queue.
struct FireTask {
    std::weak_ptr<WorkQueueTimer> timer;
    std::weak_ptr<WorkQueueTimerDispatcher> dispatcher;

    void operator()() const {
        const std::shared_ptr<WorkQueueTimer> strong = timer.lock();
        if (strong == nullptr) {
            return;
        }
        // Registered again only now that the task has run, so two runs of one
        // timer never overlap and a long run is not followed by a burst.
        if (strong->fire() && isWorkSubmissionEnabled()) {
            if (const auto owner = dispatcher.lock()) {
                owner->addTimer(strong);
            }
        }
    }
};

}  // namespace

WorkQueueTimer::WorkQueueTimer(WorkQueueHandle queue, WrappedTask<void()>&& task, Mode mode,
                               std::chrono::milliseconds interval)
    : task(std::move(task)), mode(mode), interval(interval), deadline(Clock::now() + interval), queue(queue) {
    VEL_ASSERT(Fatal, (mode == Mode::SingleShot) || (interval.count() > 0),
               "Repeating timers must have a positive timeout");
}

bool WorkQueueTimer::fire() {
    task();
    return mode != Mode::SingleShot;
}

void WorkQueueTimer::advance() {
    deadline += interval;
    const Clock::time_point now = Clock::now();
    if (deadline < now) {
        deadline = now + interval;
    }
}

std::shared_ptr<WorkQueueTimer> WorkQueueHandle::createTimer(WrappedTask<void()>&& task, WorkQueueTimerMode mode,
                                                             std::chrono::milliseconds interval) const {
    auto timer = std::make_shared<WorkQueueTimer>(*this, std::move(task), mode, interval);
    // A repeating timer without a positive interval would be due at every
    // pass and hold a worker for ever.
    if (timer->canBeScheduled()) {
        if (WorkQueue* queue = getWorkQueue(mIndex)) {
            queue->addTimer(timer);
        }
    }
    return timer;
}

WorkQueueTimerDispatcher::~WorkQueueTimerDispatcher() { stop(); }

void WorkQueueTimerDispatcher::start() {
    auto state = mState.lock();
    if (state->thread.joinable()) {
        return;
    }
    auto thread = makeNamedThread("WorkQueueTimerDispatch", [this] { run(); });
    if (thread.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "{}", thread.peekErrorUnchecked());
        return;
    }
    // Set before the lock is released: run() waits for it and sees it.
    state->running = true;
    state->thread = thread.unwrapUnchecked();
}

void WorkQueueTimerDispatcher::addTimer(const std::shared_ptr<WorkQueueTimer>& timer) {
    if (!isWorkSubmissionEnabled() || timer == nullptr || !timer->canBeScheduled()) {
        return;
    }
    auto state = mState.lock();
    state->heap.push_back({timer->getDeadline(), timer});
    std::push_heap(state->heap.begin(), state->heap.end(), Later{});
    // A timer that does not become the earliest wakes nobody.
    if (state->nextWake != state->heap.front().deadline) {
        state->nextWake = state->heap.front().deadline;
        mWake.notify_one();
    }
}

void WorkQueueTimerDispatcher::run() {
    auto state = mState.lock();
    while (state->running) {
        const Clock::time_point horizon = Clock::now() + kHorizon;
        while (!state->heap.empty() && state->nextWake <= horizon) {
            std::pop_heap(state->heap.begin(), state->heap.end(), Later{});
            const std::shared_ptr<WorkQueueTimer> timer = state->heap.back().timer.lock();
            state->heap.pop_back();
            state->nextWake = state->heap.empty() ? Clock::time_point::max() : state->heap.front().deadline;
            if (timer == nullptr) {
                continue;
            }
            timer->advance();
            WorkItem item(WrappedTask<void()>(FireTask{timer, weak_from_this()}, timer->getLocation()),
                          std::this_thread::get_id());
            const size_t index = timer->getQueue().getIndex();
            if (isWorkSubmissionEnabled() && isValidWorkQueueIndex(index)) {
                getWorkQueue(index)->push(std::move(item));
            }
            // A dropped item's task goes here, still under the lock; it holds
            // no strong reference, so no timer is destroyed by it.
        }
        if (state->heap.empty()) {
            mWake.wait(state.lockHandle());
        } else {
            mWake.wait_until(state.lockHandle(), state->nextWake);
        }
    }
}

void WorkQueueTimerDispatcher::stop() {
    std::thread thread;
    {
        auto state = mState.lock();
        if (!state->thread.joinable()) {
            return;
        }
        state->running = false;
        mWake.notify_one();
        thread = std::move(state->thread);
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace vel::foundation
