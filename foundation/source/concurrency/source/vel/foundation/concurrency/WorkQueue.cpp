/*
 * Keeps the process-wide array of work queues and the locked item deque inside each. A push
 * through a handle checks the submission flag, finds the queue by index and appends the item, or
 * passes it to the queue's dispatch function; worker threads pop items and execute them.
 * Initialization publishes the queues before it turns submission on, and termination turns
 * submission off before it empties and destroys them. Lookups read the array without a lock, so it
 * must not change while other threads use it.
 */
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>

#include <vel/services/logging/Log.h>

#include <atomic>
#include <memory>
#include <unordered_map>

namespace vel::foundation {

namespace {

constexpr size_t kBacklogItems = 20;
constexpr int64_t kBacklogAgeNs = 1'000'000'000;

std::vector<std::unique_ptr<WorkQueue>> sQueues;
std::atomic<size_t> sQueueCount{0};
std::unordered_map<std::string, size_t> sWorkQueueIdByName;
std::atomic<bool> sInitialized{false};
// Separate from sInitialized, so that new work can be refused while the queues still exist and can
// be popped.
std::atomic<bool> sSubmissionEnabled{false};
// Also held by every queue; kept here so that termination stops it before
// the queues it posts to go away.
std::shared_ptr<WorkQueueTimerDispatcher> sTimerDispatcher;

thread_local WorkQueueHandle tlsWorkQueue;
thread_local bool tls_working = false;

}  // namespace

void WorkItem::execute() {
    VEL_ASSERT(Fatal, not tls_working, "work item execution may not be nested {}", task.location().toString());
    // A nested run puts back the outer run's flag when it ends.
    const bool outerWorking = tls_working;
    tls_working = true;
    task();
    // The captures are destroyed while the flag is still set, so a destructor that executes
    // another item counts as nested too.
    task.reset();
    tls_working = outerWorking;
}

// Gives the oldest item's age when a warning is due. If the 20th item arrives 1.5 s after the
// oldest one still queued, it returns 1'500'000'000; 20 items within 10 ms return nothing. After a
// warning it stays quiet until the count has dropped below 20.
std::optional<int64_t> WorkQueue::BacklogMonitor::onAppend(int64_t now) {
    times.push_back(now);
    if (!warned && times.size() >= kBacklogItems && now - times.front() >= kBacklogAgeNs) {
        warned = true;
        return now - times.front();
    }
    return std::nullopt;
}

void WorkQueue::BacklogMonitor::onRemove(size_t count) {
    // Items leave from the front, so the first n times belong to the removed items. Taking 6 from
    // 25 leaves 19, which arms the warning again.
    const size_t n = std::min(count, times.size());
    times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
    if (times.size() < kBacklogItems) {
        warned = false;
    }
}

WorkQueue::WorkQueue(size_t index, std::string name, std::function<void(WorkItem&&)> dispatchFn,
                     std::function<void(std::shared_ptr<WorkQueueTimer>)> timerFn,
                     std::shared_ptr<WorkQueueTimerDispatcher> timerDispatcher,
                     std::function<Clock::time_point()> clock)
    : mName(std::move(name)),
      mIndex(index),
      mDispatchFn(std::move(dispatchFn)),
      mTimerFn(std::move(timerFn)),
      mTimerDispatcher(std::move(timerDispatcher)),
      mClock(std::move(clock)) {}

WorkQueue::~WorkQueue() = default;

void WorkQueue::addTimer(std::shared_ptr<WorkQueueTimer> timer) {
    if (!isWorkSubmissionEnabled()) {
        return;
    }
    if (mTimerFn) {
        mTimerFn(std::move(timer));
    } else if (mTimerDispatcher != nullptr) {
        mTimerDispatcher->addTimer(timer);
    }
}

// Feeds the backlog check only; the waits in waitOnce read Clock directly, so a clock given in the
// parameters does not affect them.
int64_t WorkQueue::nowNs() const {
    const Clock::time_point now = mClock ? mClock() : Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

void WorkQueue::push(WorkItem&& item) {
    if (!isWorkSubmissionEnabled()) {
        return;
    }
    // Such a queue never fills mItems: the item gets no queue index or sequence number here, takes
    // no part in the backlog check, and pops find nothing.
    if (mDispatchFn) {
        mDispatchFn(std::move(item));
        return;
    }
    std::optional<int64_t> backlogAge;
    size_t size = 0;
    {
        // Number, position and append time are all set under one lock, so sequence numbers follow
        // the queue order, wrapping at 32 bits, and the backlog times stay matched to the items.
        std::lock_guard lock(mMutex);
        item.queueIndex = mIndex;
        item.sequence = mNextSequence++;
        mItems.push_back(std::move(item));
        backlogAge = mBacklog.onAppend(nowNs());
        size = mItems.size();
    }
    // Reported after the lock is released, so that logging does not hold up other pushes and pops;
    // size was copied for this reason.
    if (backlogAge) {
        VEL_LOG(WARN, "WorkQueue [{}] backlog details: {} items queued, oldest waiting {}ms", mName, size,
                *backlogAge / 1'000'000);
        VEL_ASSERT_UNCONDITIONAL(Warning, "WorkQueue backup detected in [{}]", mName);
    }
    mCondition.notify_one();
}

// The caller holds the lock. Queued items are still handed out after stop(), since only an empty
// queue would wait. No deadline means no time limit, and a deadline already past means no wait at
// all.
void WorkQueue::waitOnce(std::unique_lock<std::mutex>& lock, const std::optional<Clock::time_point>& deadline) {
    if (!mItems.empty() || !mAccepting) {
        return;
    }
    if (!deadline) {
        mCondition.wait(lock);
    } else if (Clock::now() < *deadline) {
        mCondition.wait_until(lock, *deadline);
    }
}

// The earliest possible time point is always past, so waitOnce returns without waiting.
bool WorkQueue::tryPop(WorkItem& out) { return pop(out, Clock::time_point::min()); }

bool WorkQueue::pop(WorkItem& out, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mMutex);
    waitOnce(lock, deadline);
    // Still empty after a timeout, a stop, a spurious wake-up or another thread taking the item
    // first, so false alone does not tell the caller that the queue has stopped.
    if (mItems.empty()) {
        return false;
    }
    out = std::move(mItems.front());
    mItems.pop_front();
    mBacklog.onRemove(1);
    return true;
}

size_t WorkQueue::tryPopAll(std::vector<WorkItem>& out, size_t maxCount) {
    return popAll(out, maxCount, Clock::time_point::min());
}

size_t WorkQueue::popAll(std::vector<WorkItem>& out, size_t maxCount, std::optional<Clock::time_point> deadline) {
    // Checked before the wait, as a caller that wants no items would otherwise block for one.
    if (maxCount == 0) {
        return 0;
    }
    std::unique_lock lock(mMutex);
    waitOnce(lock, deadline);
    // Appends to out without clearing it: with 5 items queued and a maxCount of 3, the first three
    // move over and two stay.
    const size_t n = std::min(maxCount, mItems.size());
    if (n == 0) {
        return 0;
    }
    // Allocating first means that a failure throws while every item is still in the queue.
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(std::move(mItems[i]));
    }
    mItems.erase(mItems.begin(), mItems.begin() + static_cast<std::ptrdiff_t>(n));
    mBacklog.onRemove(n);
    return n;
}

void WorkQueue::clear() {
    // Declared outside the block because a task's destructor may push to this queue, which would
    // deadlock if mMutex were still held.
    std::deque<WorkItem> items;
    {
        std::lock_guard lock(mMutex);
        items.swap(mItems);
        mBacklog.onRemove(items.size());
    }
    // The tasks are destroyed here, outside the lock.
}

void WorkQueue::stop() {
    {
        // Changed under the lock so that a thread between its check in waitOnce and its wait
        // cannot miss the wake-up.
        std::lock_guard lock(mMutex);
        mAccepting = false;
    }
    mCondition.notify_all();
}

bool isWorkQueueSystemInitialized() { return sInitialized.load(std::memory_order_acquire); }

bool isWorkSubmissionEnabled() { return sSubmissionEnabled.load(std::memory_order_acquire); }

bool initWorkQueueSystem(const std::vector<WorkQueueParams>& wqParams) {
    if (!VEL_VERIFY(Fatal, isWorkQueueSystemInitialized() == false, "already initialized")) {
        return false;
    }
    sQueues.clear();
    sQueues.reserve(wqParams.size());
    sTimerDispatcher = std::make_shared<WorkQueueTimerDispatcher>();
    sWorkQueueIdByName.max_load_factor(1.0f);
    for (size_t i = 0; i < wqParams.size(); ++i) {
        const WorkQueueParams& params = wqParams[i];
        // An unnamed queue is named after its position, so the third entry becomes "q2". A given
        // name must not clash with one of these.
        std::string name = params.name.empty() ? fmt::format("q{}", i) : params.name;
        VEL_ASSERT(Fatal, sWorkQueueIdByName.find(name) == sWorkQueueIdByName.end(), "queue names must be unique (%s)",
                   name.c_str());
        // Comes before the next statement, which moves name away. The stored index equals the
        // queue's position in sQueues.
        sWorkQueueIdByName[name] = i;
        sQueues.push_back(std::make_unique<WorkQueue>(i, std::move(name), params.dispatchFn, params.timerFn,
                                                      sTimerDispatcher, params.clock));
    }
    // Stored once the array is complete, with submission last: a thread that reads submission as
    // enabled also sees the finished queues.
    sQueueCount.store(sQueues.size(), std::memory_order_release);
    sInitialized.store(true, std::memory_order_release);
    sSubmissionEnabled.store(true, std::memory_order_release);
    // A dispatcher that cannot start is reported there; the system still runs.
    sTimerDispatcher->start();
    return true;
}

void termWorkQueueSystem() {
    if (!VEL_VERIFY(Fatal, isWorkQueueSystemInitialized(), "not initialized")) {
        return;
    }
    // Wakes the waiting threads but does not join them; they must have left their pops before the
    // queues are destroyed below.
    stopAllWorkQueueThreads();
    // Off before the queues go, so that a queued task whose destruction posts
    // more work has it dropped instead of appended to a dying queue.
    sSubmissionEnabled.store(false, std::memory_order_release);
    // Joined while the queues it posts to still exist.
    sTimerDispatcher->stop();
    // Every queue is emptied before the first is destroyed, so a task destructor that reaches
    // another queue through a handle still finds it.
    for (size_t i = sQueues.size(); i > 0; --i) {
        sQueues[i - 1]->clear();
    }
    // Zeroed before the array is cleared, so index checks fail instead of leading to a destroyed
    // queue.
    sQueueCount.store(0, std::memory_order_release);
    sQueues.clear();
    sTimerDispatcher.reset();
    // Clears the calling thread's record only. Other threads keep their handles, which are invalid
    // while the count is zero.
    tlsWorkQueue = WorkQueueHandle();
    sWorkQueueIdByName.clear();
    sInitialized.store(false, std::memory_order_release);
}

void stopAllWorkQueueThreads() {
    if (!VEL_VERIFY(Fatal, isWorkQueueSystemInitialized(), "not initialized")) {
        return;
    }
    for (auto& queue : sQueues) {
        queue->stop();
    }
}

// Items already queued stay and can still be popped. Only a new initialization turns submission on
// again.
void disableWorkSubmission() {
    if (!VEL_VERIFY(Fatal, isWorkQueueSystemInitialized(), "not initialized")) {
        return;
    }
    sSubmissionEnabled.store(false, std::memory_order_release);
}

size_t getWorkQueueIndexByName(const std::string& name) {
    if (!VEL_VERIFY(Fatal, isWorkQueueSystemInitialized(), "not initialized")) {
        return INVALID_WORKQUEUE_INDEX;
    }
    const auto it = sWorkQueueIdByName.find(name);
    return it == sWorkQueueIdByName.end() ? INVALID_WORKQUEUE_INDEX : it->second;
}

bool hasWorkQueue(const std::string& name) { return isValidWorkQueueIndex(getWorkQueueIndexByName(name)); }

// False for every index before initialization, when the count is 0, and for
// INVALID_WORKQUEUE_INDEX, the largest size_t.
bool isValidWorkQueueIndex(size_t index) { return index < sQueueCount.load(std::memory_order_acquire); }

WorkQueue* getWorkQueue(size_t index) {
    if (!VEL_VERIFY(Fatal, isWorkQueueSystemInitialized(), "not initialized")) {
        return nullptr;
    }
    if (!VEL_VERIFY(Fatal, index != INVALID_WORKQUEUE_INDEX, "use of uninitialized WorkQueueHandle handle")) {
        return nullptr;
    }
    if (!VEL_VERIFY(Fatal, isValidWorkQueueIndex(index), "illegal work queue handle (%zu)", index)) {
        return nullptr;
    }
    // The array keeps ownership; the pointer is good until termination.
    return sQueues[index].get();
}

size_t getWorkQueueCount() {
    VEL_ASSERT(Fatal, isWorkQueueSystemInitialized(), "not initialized");
    return sQueueCount.load(std::memory_order_acquire);
}

// Unlike getWorkQueue, answers a bad index without a report. The text belongs to the queue and
// goes away with it.
const char* getWorkQueueName(size_t index) {
    if (!isValidWorkQueueIndex(index)) {
        return "(invalid)";
    }
    return sQueues[index]->getName().c_str();
}

// An index out of range leaves the handle at INVALID_WORKQUEUE_INDEX. This includes any index used
// before initialization, so handles must be made after it.
WorkQueueHandle::WorkQueueHandle(size_t index) {
    VEL_ASSERT(Fatal, isValidWorkQueueIndex(index) || index == INVALID_WORKQUEUE_INDEX, "index out of range");
    if (isValidWorkQueueIndex(index)) {
        mIndex = index;
    }
}

WorkQueueHandle::WorkQueueHandle(const std::string& name) {
    const size_t index = getWorkQueueIndexByName(name);
    VEL_ASSERT(Fatal, isValidWorkQueueIndex(index), "unable to locate queue with matching name (%s)", name.c_str());
    if (isValidWorkQueueIndex(index)) {
        mIndex = index;
    }
}

// Turns false for every handle once submission is disabled, even though its queue can still be
// popped.
bool WorkQueueHandle::isValid() const { return isValidWorkQueueIndex(mIndex) && isWorkSubmissionEnabled(); }

std::string WorkQueueHandle::getName() const {
    const WorkQueue* queue = getWorkQueue(mIndex);
    return queue != nullptr ? queue->getName() : std::string("(invalid)");
}

void WorkQueueHandle::push(WrappedTask<void()>&& task) const {
    // Takes the task first, so the caller's task is moved from even when the work is then dropped.
    WorkItem item(std::move(task), std::this_thread::get_id());
    if (!isWorkSubmissionEnabled()) {
        return;
    }
    if (WorkQueue* queue = getWorkQueue(mIndex)) {
        queue->push(std::move(item));
    }
    // A dropped item's task is destroyed here, on the pushing thread.
}

bool WorkQueueHandle::tryPop(WorkItem& out) const {
    WorkQueue* queue = getWorkQueue(mIndex);
    return queue != nullptr && queue->tryPop(out);
}

size_t WorkQueueHandle::tryPopAll(std::vector<WorkItem>& out, size_t maxCount) const {
    WorkQueue* queue = getWorkQueue(mIndex);
    return queue != nullptr ? queue->tryPopAll(out, maxCount) : 0;
}

bool WorkQueueHandle::pop(WorkItem& out) const {
    WorkQueue* queue = getWorkQueue(mIndex);
    // No deadline: blocks until an item, a stop or a wake-up.
    return queue != nullptr && queue->pop(out, std::nullopt);
}

bool WorkQueueHandle::pop(WorkItem& out, std::chrono::microseconds timeout) const {
    WorkQueue* queue = getWorkQueue(mIndex);
    // Made absolute before the queue's lock is taken, so time spent waiting for the lock counts
    // towards the timeout.
    return queue != nullptr && queue->pop(out, WorkQueue::Clock::now() + timeout);
}

size_t WorkQueueHandle::popAll(std::vector<WorkItem>& out, size_t maxCount) const {
    WorkQueue* queue = getWorkQueue(mIndex);
    return queue != nullptr ? queue->popAll(out, maxCount, std::nullopt) : 0;
}

// The second argument's type picks the overload: a count waits without a time limit, while a
// duration limits the wait and takes everything queued.
size_t WorkQueueHandle::popAll(std::vector<WorkItem>& out, std::chrono::microseconds timeout) const {
    WorkQueue* queue = getWorkQueue(mIndex);
    return queue != nullptr ? queue->popAll(out, std::numeric_limits<size_t>::max(), WorkQueue::Clock::now() + timeout)
                            : 0;
}

void setCurrentThreadQueue(WorkQueueHandle handle) { tlsWorkQueue = handle; }

WorkQueueHandle getCurrentThreadQueue() {
    VEL_ASSERT(Fatal, tlsWorkQueue.isValid(), "Current thread is not registered to a work queue");
    return tlsWorkQueue;
}

// The validity test matters for a thread with no queue: its default handle would otherwise compare
// equal to another default handle.
bool isCurrentThreadQueue(WorkQueueHandle handle) { return tlsWorkQueue.isValid() && tlsWorkQueue == handle; }

// Looks the name up on each call, so the initialization parameters must include a queue called
// "main"; the two getters below depend on their names likewise.
WorkQueueHandle getMainQueue() { return WorkQueueHandle(std::string("main")); }

WorkQueueHandle getGlobalComputeQueue() { return WorkQueueHandle(std::string("global-compute")); }

WorkQueueHandle getGlobalIoQueue() { return WorkQueueHandle(std::string("global-io")); }

}  // namespace vel::foundation
