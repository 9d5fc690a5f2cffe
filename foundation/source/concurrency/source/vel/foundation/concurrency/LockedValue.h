#pragma once

#include <vel/foundation/assert/Assert.h>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace vel::foundation {

// A value with the mutex that guards it; the value is reached only through
// an accessor that holds the lock.
template <class T, class Mutex = std::mutex>
class alignas(64) LockedValue {
public:
    template <class Lock, class V>
    class BasicAccess {
    public:
        BasicAccess(Mutex& mutex, V* value) : mLock(mutex), mValue(value) {}
        BasicAccess(BasicAccess&& other) noexcept
            : mLock(std::move(other.mLock)), mValue(std::exchange(other.mValue, nullptr)) {}
        BasicAccess& operator=(BasicAccess&& other) noexcept {
            mLock = std::move(other.mLock);
            mValue = std::exchange(other.mValue, nullptr);
            return *this;
        }

        // A moved-from accessor is reported and throws std::logic_error.
        V* checkedValue() const {
            if (mValue == nullptr) {
                VEL_ASSERT_UNCONDITIONAL(Fatal, "you must not access a moved LockedValue");
                throw std::logic_error("Attempting to access a moved LockedValue");
            }
            return mValue;
        }
        V* operator->() const { return checkedValue(); }
        V& operator*() const { return *checkedValue(); }

        // For waiting on a condition variable with this accessor's lock.
        Lock& lockHandle() { return mLock; }

    private:
        Lock mLock;
        V* mValue;
    };

    using Access = BasicAccess<std::unique_lock<Mutex>, T>;
    using SharedAccess = BasicAccess<std::shared_lock<Mutex>, const T>;

    template <class... A>
    explicit LockedValue(A&&... args) : mValue(std::forward<A>(args)...) {}

    LockedValue(const LockedValue&) = delete;
    LockedValue& operator=(const LockedValue&) = delete;

    Access lock() { return Access(mMutex, &mValue); }

    SharedAccess lockShared() const requires requires(Mutex& m) { m.lock_shared(); }
    { return SharedAccess(mMutex, &mValue); }

private:
    mutable Mutex mMutex;
    T mValue;
};

}  // namespace vel::foundation
