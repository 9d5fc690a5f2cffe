// Recursive lock that spins briefly and then sleeps on a semaphore.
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

    // The uncontended lock and unlock are inline, as Mutex's are.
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
            if (!DropUse()) SignalFSemaphore();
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
    // One try at the first use; without other threads by a plain load and store.
    bool TryTake() {
        if (detail::SingleThreaded()) {
            if (mUseCount.load(std::memory_order_relaxed) != 0) return false;
            mUseCount.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_acq_rel);
            return true;
        }
        uintptr_t expected = 0;
        return mUseCount.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    // Gives back the holder's use: true when no other thread had one, so none waits.
    bool DropUse() {
        if (detail::SingleThreaded()) {
            const uintptr_t uses = mUseCount.load(std::memory_order_relaxed);
            mUseCount.store(uses - 1, std::memory_order_release);
            return uses == 1;
        }
        return mUseCount.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    void LockSlow();
    void UnlockSlow();

    std::atomic<uintptr_t> mUseCount{0};  // holders plus waiters
    uint16_t mRecursionCount = 0;         // written by the holder only
    uint16_t mSpinCount = 256;
    std::atomic<uintptr_t> mOwner{0};  // the holder's tag (detail::MutexSelfTag), 0 for none
    Semaphore mSemaphore;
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
