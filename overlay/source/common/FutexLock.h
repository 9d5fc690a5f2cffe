#pragma once

// Holds a futex of the thread library for one scope. The futexes are recursive, so a holder may
// take the same one again further down.

#include <quarn/thread/Futex.h>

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

}  // namespace Ambrel
