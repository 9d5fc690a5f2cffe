// Recursive lock that spins briefly and then sleeps on a semaphore. A lock given up goes to
// whoever takes it first, as glibc's does, not to a sleeper: a running thread takes it at once
// while a woken one is still getting a processor, and that one sleeps again if it lost. One
// thread at a time spins; an unlock posts the semaphore only when someone sleeps and neither a
// post nor a spinner is already on its way to the lock.
#pragma once

#include <quarn/thread/Mutex.h>
#include <quarn/thread/Semaphore.h>

#include <atomic>
#include <cstdint>

namespace Quarn::Thread {

class Futex {
public:
    Futex();
    ~Futex();
    Futex(const Futex&) = delete;
    Futex& operator=(const Futex&) = delete;

    // The uncontended lock and unlock are inline, as Mutex's are: one atomic operation each.
    void Lock() {
        if (mSpinCount != 0 && TryTake()) [[likely]] {
            mOwner.store(detail::MutexSelfTag(), std::memory_order_relaxed);
            mRecursionCount = 1;
            return;
        }
        LockSlow();
    }
    void Unlock() {
        if (mRecursionCount == 1) [[likely]] {
            mRecursionCount = 0;
            mOwner.store(0, std::memory_order_relaxed);
            if (!DropUse()) WakeSleeper();
            return;
        }
        UnlockSlow();
    }
    // Takes the lock without waiting: true when it was free or is the caller's already (the
    // recursion count then rises as Lock's does, and Unlock gives it back); false when another
    // thread holds it or waits for it.
    bool TryLock();

    void CreateFSemaphore() {}
    void DestroyFSemaphore() {}
    void SignalFSemaphore();
    void WaitFSemaphore();
    bool WaitFSemaphore(const ThreadTime& deadline);

private:
    // The use count: kHeld while held; kWoken while a post of the semaphore is on its way to a
    // sleeper; kSpinner while a thread spins on the held lock; in the rest the threads counted
    // in to sleep on the semaphore. 0 when free and nobody waits.
    static constexpr uintptr_t kHeld = uintptr_t(1) << (sizeof(uintptr_t) * 8 - 1);
    static constexpr uintptr_t kWoken = kHeld >> 1;
    static constexpr uintptr_t kSpinner = kHeld >> 2;
    static constexpr uintptr_t kSleepers = kSpinner - 1;

    // One try at a free lock nobody waits for; without other threads by a plain load and store.
    bool TryTake() {
        if (detail::SingleThreaded()) {
            if (mUseCount.load(std::memory_order_relaxed) != 0) return false;
            mUseCount.store(kHeld, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_acq_rel);
            return true;
        }
        uintptr_t expected = 0;
        return mUseCount.compare_exchange_strong(expected, kHeld, std::memory_order_acquire);
    }
    // Gives the lock up: true when nobody waits for it, so that none needs waking.
    bool DropUse() {
        if (detail::SingleThreaded()) {
            const uintptr_t uses = mUseCount.load(std::memory_order_relaxed);
            mUseCount.store(uses - kHeld, std::memory_order_release);
            return uses == kHeld;
        }
        return mUseCount.fetch_sub(kHeld, std::memory_order_release) == kHeld;
    }
    void LockSlow();
    void UnlockSlow();
    bool Spin(uintptr_t self);
    uintptr_t LeaveSleepers();
    void WakeSleeper();

    std::atomic<uintptr_t> mUseCount{0};
    uint16_t mRecursionCount = 0;      // written by the holder only
    uint16_t mSpinCount = 256;         // pauses a spinner waits at most before it sleeps
    std::atomic<uintptr_t> mOwner{0};  // the holder's tag (detail::MutexSelfTag), 0 for none
    Semaphore mSemaphore;              // posted by unlocks for the sleepers, one post at a time
};

class FutexFactory {
public:
    static Futex* CreateFutex();
    static void DestroyFutex(Futex* futex);
    static size_t GetFutexSize();
    static Futex* ConstructFutex(void* memory);
    static void DestructFutex(Futex* futex);
};

}  // namespace Quarn::Thread
