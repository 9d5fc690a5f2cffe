// Scoped hold of a library mutex.
#pragma once

#include <quarn/thread/Mutex.h>

namespace Quarn::Trace::Internal {

class MutexGuard {
public:
    explicit MutexGuard(Thread::Mutex& mutex) : mMutex(mutex) { mMutex.Lock(); }
    ~MutexGuard() { mMutex.Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Thread::Mutex& mMutex;
};

}  // namespace Quarn::Trace::Internal
