#pragma once

// Named work queues: a fixed array built once from the executable's queue
// definitions, a switch that turns work submission off during shut-down, and
// the per-thread record of the queue a thread serves. Queues own no threads.

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vel::foundation {

class WorkQueueTimer;
class WorkQueueTimerDispatcher;
// WorkQueueTimer::Mode.
enum class WorkQueueTimerMode : int32_t { Repeating = 0, SingleShot = 1 };

inline constexpr size_t INVALID_WORKQUEUE_INDEX = std::numeric_limits<size_t>::max();

// One queued unit of work. Moving transfers the task and copies the rest.
struct WorkItem {
    WrappedTask<void()> task;
    size_t queueIndex = 0;
    std::thread::id postingThread;
    uint32_t sequence = 0;

    WorkItem() = default;
    WorkItem(WrappedTask<void()>&& t, std::thread::id poster) : task(std::move(t)), postingThread(poster) {}
    WorkItem(WorkItem&&) noexcept = default;
    WorkItem& operator=(WorkItem&&) noexcept = default;

    // Runs the task once on the calling thread and leaves the item empty.
    void execute();
};

struct WorkQueueParams {
    WorkQueueParams(std::string name = {}, std::function<void(WorkItem&&)> dispatchFn = {},
                    std::function<void(std::shared_ptr<WorkQueueTimer>)> timerFn = {})
        : name(std::move(name)), dispatchFn(std::move(dispatchFn)), timerFn(std::move(timerFn)) {}

    std::string name;
    // Set when the queue's items go to an outside loop at push time.
    std::function<void(WorkItem&&)> dispatchFn;
    // Set when the queue takes its timers itself instead of the dispatcher.
    std::function<void(std::shared_ptr<WorkQueueTimer>)> timerFn;
    // The time the backlog check reads; steady_clock's when empty (tests give their own).
    std::function<std::chrono::steady_clock::time_point()> clock = {};
};

class WorkQueue {
public:
    using Clock = std::chrono::steady_clock;

    WorkQueue(size_t index, std::string name, std::function<void(WorkItem&&)> dispatchFn,
              std::function<void(std::shared_ptr<WorkQueueTimer>)> timerFn,
              std::shared_ptr<WorkQueueTimerDispatcher> timerDispatcher, std::function<Clock::time_point()> clock = {});
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void push(WorkItem&& item);

    bool tryPop(WorkItem& out);
    // Waits at most once: a wake-up, a stop or the deadline ends the wait.
    bool pop(WorkItem& out, std::optional<Clock::time_point> deadline);
    size_t tryPopAll(std::vector<WorkItem>& out, size_t maxCount);
    size_t popAll(std::vector<WorkItem>& out, size_t maxCount, std::optional<Clock::time_point> deadline);

    // Final: pops no longer wait, and every waiter wakes.
    void stop();
    // Destroys the queued items unrun.
    void clear();

    // To the queue's own timer function if set, else to the dispatcher;
    // nothing while work submission is off.
    void addTimer(std::shared_ptr<WorkQueueTimer> timer);

    const std::string& getName() const { return mName; }
    size_t getIndex() const { return mIndex; }

private:
    // Append times in nanoseconds, one per queued item.
    struct BacklogMonitor {
        std::deque<int64_t> times;
        bool warned = false;

        std::optional<int64_t> onAppend(int64_t now);
        void onRemove(size_t count);
    };

    void waitOnce(std::unique_lock<std::mutex>& lock, const std::optional<Clock::time_point>& deadline);
    int64_t nowNs() const;

    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<WorkItem> mItems;
    BacklogMonitor mBacklog;
    bool mAccepting = true;
    std::string mName;
    size_t mIndex;
    uint32_t mNextSequence = 0;
    std::function<void(WorkItem&&)> mDispatchFn;
    std::function<void(std::shared_ptr<WorkQueueTimer>)> mTimerFn;
    std::shared_ptr<WorkQueueTimerDispatcher> mTimerDispatcher;
    std::function<Clock::time_point()> mClock;
};

bool initWorkQueueSystem(const std::vector<WorkQueueParams>& wqParams);
void termWorkQueueSystem();
void stopAllWorkQueueThreads();
void disableWorkSubmission();
bool isWorkQueueSystemInitialized();
bool isWorkSubmissionEnabled();
size_t getWorkQueueIndexByName(const std::string& name);
bool hasWorkQueue(const std::string& name);
bool isValidWorkQueueIndex(size_t index);
// Null, after a report, for an index that names no queue.
WorkQueue* getWorkQueue(size_t index);
size_t getWorkQueueCount();
const char* getWorkQueueName(size_t index);

class WorkQueueHandle {
public:
    WorkQueueHandle() = default;
    explicit WorkQueueHandle(size_t index);
    explicit WorkQueueHandle(const std::string& name);
    explicit WorkQueueHandle(const char* name) : WorkQueueHandle(std::string(name != nullptr ? name : "")) {}

    // The index names a queue and work submission is on.
    bool isValid() const;
    size_t getIndex() const { return mIndex; }
    std::string getName() const;

    // Hands the task to the queue; a dropped task is destroyed on this thread.
    void push(WrappedTask<void()>&& task) const;

    // A timer whose task runs on this queue; see WorkQueueTimer.h. The timer
    // lives while the returned pointer (or a copy) does.
    std::shared_ptr<WorkQueueTimer> createTimer(WrappedTask<void()>&& task, WorkQueueTimerMode mode,
                                                std::chrono::milliseconds interval) const;

    // Runs work on this queue and hands its result to completion on
    // completionQueue, which must be valid now.
    template <class Work, class Completion>
    void push(Work&& work, WorkQueueHandle completionQueue, Completion&& completion,
              const SourceLocation& location) const;

    bool tryPop(WorkItem& out) const;
    size_t tryPopAll(std::vector<WorkItem>& out, size_t maxCount) const;
    bool pop(WorkItem& out) const;
    bool pop(WorkItem& out, std::chrono::microseconds timeout) const;
    size_t popAll(std::vector<WorkItem>& out, size_t maxCount) const;
    size_t popAll(std::vector<WorkItem>& out, std::chrono::microseconds timeout) const;

    bool operator==(const WorkQueueHandle& other) const { return mIndex == other.mIndex; }

private:
    size_t mIndex = INVALID_WORKQUEUE_INDEX;
};

void setCurrentThreadQueue(WorkQueueHandle handle);
WorkQueueHandle getCurrentThreadQueue();
bool isCurrentThreadQueue(WorkQueueHandle handle);
WorkQueueHandle getMainQueue();
WorkQueueHandle getGlobalComputeQueue();
WorkQueueHandle getGlobalIoQueue();

template <class Work, class Completion>
void WorkQueueHandle::push(Work&& work, WorkQueueHandle completionQueue, Completion&& completion,
                           const SourceLocation& location) const {
    if (!completionQueue.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid target queue");
        return;
    }
    push(WrappedTask<void()>(
            [work = std::forward<Work>(work), completionQueue, completion = std::forward<Completion>(completion),
             location]() mutable {
                using WorkResult = std::invoke_result_t<std::decay_t<Work>&>;
                if constexpr (std::is_void_v<WorkResult>) {
                    work();
                    if (isWorkSubmissionEnabled()) {
                        completionQueue.push(WrappedTask<void()>(
                                [completion = std::move(completion)]() mutable { completion(); }, location));
                    }
                } else {
                    WorkResult result = work();
                    if (isWorkSubmissionEnabled()) {
                        completionQueue.push(WrappedTask<void()>(
                                [completion = std::move(completion), result = std::move(result)]() mutable {
                                    completion(std::move(result));
                                },
                                location));
                    }
                }
            },
            location));
}

}  // namespace vel::foundation
