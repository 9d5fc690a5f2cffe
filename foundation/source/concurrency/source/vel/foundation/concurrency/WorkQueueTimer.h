#pragma once

// Work-queue timers: a task run on a queue once after a delay or again and
// again at an interval. One dispatcher thread watches every timer of the
// process and posts each due timer to its queue; the task itself runs on that
// queue's thread, never on the dispatcher's, and never concurrently with
// itself. A timer lives as long as its owner's shared pointer: dropping it is
// the only way to cancel.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vel::foundation {

class WorkQueueTimer {
public:
    using Clock = std::chrono::steady_clock;
    using Mode = WorkQueueTimerMode;

    // A repeating timer without a positive interval is reported (Fatal);
    // createTimer then never registers it.
    WorkQueueTimer(WorkQueueHandle queue, WrappedTask<void()>&& task, Mode mode, std::chrono::milliseconds interval);
    WorkQueueTimer(const WorkQueueTimer&) = delete;
    WorkQueueTimer& operator=(const WorkQueueTimer&) = delete;

    // Runs the task (guarded); true when the timer repeats. Queue thread only.
    bool fire();
    // The next deadline one interval on, or one interval from now when that
    // lies in the past: a late timer is not caught up. Dispatcher lock held.
    void advance();

    bool canBeScheduled() const { return mode == Mode::SingleShot || interval.count() > 0; }
    Mode getMode() const { return mode; }
    std::chrono::milliseconds getInterval() const { return interval; }
    // Read and written under the dispatcher's lock once registered.
    Clock::time_point getDeadline() const { return deadline; }
    WorkQueueHandle getQueue() const { return queue; }
    const SourceLocation& getLocation() const { return task.location(); }

private:
    WrappedTask<void()> task;
    Mode mode;
    std::chrono::milliseconds interval;
    Clock::time_point deadline;
    WorkQueueHandle queue;
};

class alignas(64) WorkQueueTimerDispatcher : public std::enable_shared_from_this<WorkQueueTimerDispatcher> {
public:
    using Clock = WorkQueueTimer::Clock;

    WorkQueueTimerDispatcher() = default;
    ~WorkQueueTimerDispatcher();
    WorkQueueTimerDispatcher(const WorkQueueTimerDispatcher&) = delete;
    WorkQueueTimerDispatcher& operator=(const WorkQueueTimerDispatcher&) = delete;

    // Starts "WorkQueueTimerDispatch" unless a thread is stored. A thread that
    // cannot start is reported (Error); timers are then accepted, never fired.
    void start();
    // Registers the timer at its current deadline; nothing while work
    // submission is off. Any thread.
    void addTimer(const std::shared_ptr<WorkQueueTimer>& timer);
    // Ends and joins the thread.
    void stop();

private:
    struct HeapEntry {
        Clock::time_point deadline;
        std::weak_ptr<WorkQueueTimer> timer;
    };
    // Earliest deadline at the heap's front.
    struct Later {
        bool operator()(const HeapEntry& a, const HeapEntry& b) const { return a.deadline > b.deadline; }
    };
    struct State {
        std::thread thread;
        bool running = false;
        std::vector<HeapEntry> heap;
        Clock::time_point nextWake = Clock::time_point::max();
    };

    void run();

    // Lock order: this, then a queue's mutex (timers are posted under it).
    LockedValue<State> mState;
    std::condition_variable mWake;
};

}  // namespace vel::foundation
