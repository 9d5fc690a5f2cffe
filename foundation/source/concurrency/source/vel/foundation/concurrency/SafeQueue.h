#pragma once

// A bounded double-ended queue behind one mutex: every operation takes it, so any thread may
// use the queue. A full queue makes room for a new entry by dropping its oldest one.

#include <vel/foundation/assert/Assert.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vel::foundation {

namespace detail {
// The WARN line of a full queue.
void logSafeQueueDroppedOldest();
}  // namespace detail

template <class T>
class SafeQueue {
public:
    // A maximum of 0 keeps the newest entry only.
    explicit SafeQueue(size_t maxSize) : mMaxSize(maxSize) {}
    SafeQueue(const SafeQueue&) = delete;
    SafeQueue& operator=(const SafeQueue&) = delete;

    // At the back; a full queue first drops its front entry (one WARN line).
    void add(T element) {
        std::lock_guard lock(mMutex);
        if (!mEntries.empty() && mEntries.size() >= mMaxSize) {
            detail::logSafeQueueDroppedOldest();
            mEntries.pop_front();
        }
        mEntries.push_back(std::move(element));
    }

    // A copy of the front entry: a reference would outlive the lock. An empty queue is reported
    // (Fatal) and throws std::logic_error.
    T front() const {
        std::lock_guard lock(mMutex);
        if (mEntries.empty()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Queue cannot be empty while calling front!");
            throw std::logic_error("Empty queue calling front");
        }
        return mEntries.front();
    }

    // An empty queue is reported (Fatal) and left as it is.
    void pop() {
        std::lock_guard lock(mMutex);
        if (mEntries.empty()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Queue cannot be empty while calling pop!");
            return;
        }
        mEntries.pop_front();
    }

    size_t size() const {
        std::lock_guard lock(mMutex);
        return mEntries.size();
    }
    bool empty() const { return size() == 0; }
    size_t maxSize() const { return mMaxSize; }

    // A copy of entry i; std::out_of_range for an index at or past the end.
    T operator[](size_t i) const {
        std::lock_guard lock(mMutex);
        return mEntries.at(i);
    }

private:
    const size_t mMaxSize;
    mutable std::mutex mMutex;
    std::deque<T> mEntries;  // guarded by mMutex
};

}  // namespace vel::foundation
