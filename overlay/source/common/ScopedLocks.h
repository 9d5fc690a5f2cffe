#pragma once

// Locks held for one scope: a futex or a mutex of the thread library (both recursive, so a holder
// may take the same one again further down), or a spin flag for a few stores.

#include <quarn/thread/Futex.h>
#include <quarn/thread/Mutex.h>

#include <sched.h>

#include <atomic>

namespace Ambrel {

class FutexLock {
public:
    explicit FutexLock(Quarn::Thread::Futex& futex) : mFutex(futex) { mFutex.Lock(); }
    ~FutexLock() { mFutex.Unlock(); }
    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;

private:
    Quarn::Thread::Futex& mFutex;
};

class MutexLock {
public:
    explicit MutexLock(Quarn::Thread::Mutex& mutex) : mMutex(mutex) { mMutex.Lock(); }
    ~MutexLock() { mMutex.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Quarn::Thread::Mutex& mMutex;
};

class SpinGuard {
public:
    explicit SpinGuard(std::atomic_flag& flag) : mFlag(flag) {
        while (mFlag.test_and_set(std::memory_order_acquire)) sched_yield();
    }
    ~SpinGuard() { mFlag.clear(std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic_flag& mFlag;
};

}  // namespace Ambrel
