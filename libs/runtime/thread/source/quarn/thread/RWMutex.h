// Read-write mutex: readers share, one writer excludes everybody. Waiting writers do not hold
// back new readers. Not recursive for writers: a thread holding either lock must not ask for
// the write lock.
#pragma once

#include <quarn/thread/Condition.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/ThreadBase.h>

#include <cstdint>

namespace Quarn::Thread {

struct RWMutexParameters {
    bool mbIntraProcess = true;  // false: process-shared internal mutex
    explicit RWMutexParameters(bool intraProcess = true, const char* name = nullptr);
};

// Counters and writer guarded by mMutex.
struct QuarnRWMutexData {
    int32_t mnReadWaiters = 0;
    int32_t mnWriteWaiters = 0;
    int32_t mnReaders = 0;                        // threads holding a read lock
    ThreadId mThreadIdWriter = kThreadIdInvalid;  // the thread holding the write lock
    Mutex mMutex{nullptr, false};
    Condition mReadCondition{nullptr, false};
    Condition mWriteCondition{nullptr, false};
};

class RWMutex {
public:
    enum LockType : int { kLockTypeNone = 0, kLockTypeRead = 1, kLockTypeWrite = 2 };

    explicit RWMutex(const RWMutexParameters* parameters = nullptr, bool defaultParameters = true);
    ~RWMutex() = default;
    RWMutex(const RWMutex&) = delete;
    RWMutex& operator=(const RWMutex&) = delete;

    bool Init(const RWMutexParameters* parameters);

    // Read: the readers now holding it, the caller included. Write: 1. Other types: 0, nothing
    // locked. kResultTimeout when the deadline passed first.
    int Lock(LockType type, const ThreadTime& deadline = kTimeoutNone);
    // The readers left after releasing a read lock while others still hold it, else 0.
    int Unlock();
    // Read: the readers; write: 1 while a writer holds it, else 0; other types 0.
    int GetLockCount(LockType type);

private:
    // Called with mMutex held once the lock became free.
    void WakeWaiters();

    QuarnRWMutexData mData;
};

class RWMutexFactory {
public:
    static RWMutex* CreateRWMutex();
    static void DestroyRWMutex(RWMutex* mutex);
    static size_t GetRWMutexSize();
    static RWMutex* ConstructRWMutex(void* memory);
    static void DestructRWMutex(RWMutex* mutex);
};

// The inter-process form: not available on this platform; every operation does nothing.
struct RWMutexIPParameters {
    explicit RWMutexIPParameters(bool intraProcess = true, const char* name = nullptr);
};

class RWMutexIP {
public:
    enum LockType : int { kLockTypeNone = 0, kLockTypeRead = 1, kLockTypeWrite = 2 };

    explicit RWMutexIP(const RWMutexIPParameters* parameters = nullptr, bool defaultParameters = true);
    ~RWMutexIP() = default;

    bool Init(const RWMutexIPParameters*) { return false; }
    int Lock(LockType, const ThreadTime& = kTimeoutNone) { return 0; }
    int Unlock() { return 0; }
    int GetLockCount(LockType) { return 0; }
};

class RWMutexIPFactory {
public:
    static RWMutexIP* CreateRWMutexIP();
    static void DestroyRWMutexIP(RWMutexIP* mutex);
    static size_t GetRWMutexIPSize();
    static RWMutexIP* ConstructRWMutexIP(void* memory);
    static void DestructRWMutexIP(RWMutexIP* mutex);
};

}  // namespace Quarn::Thread
