// Recursive lock that spins briefly and then sleeps on a semaphore.
#pragma once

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

    void Lock();
    void Unlock();

    void CreateFSemaphore() {}
    void DestroyFSemaphore() {}
    void SignalFSemaphore();
    void WaitFSemaphore();
    bool WaitFSemaphore(const ThreadTime& deadline);

private:
    std::atomic<uintptr_t> mUseCount{0};  // holders plus waiters
    uint16_t mRecursionCount = 0;         // written by the holder only
    uint16_t mSpinCount = 256;
    std::atomic<ThreadId> mOwner{0};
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
