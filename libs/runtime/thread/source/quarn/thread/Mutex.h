// Recursive mutex with a lock count and timed locking.
#pragma once

#include <quarn/thread/ThreadBase.h>

#include <pthread.h>

#include <atomic>

namespace Quarn::Thread {

struct MutexParameters {
    bool mbIntraProcess = true;  // false: process-shared
    explicit MutexParameters(bool intraProcess = true, const char* name = nullptr);
};

struct QuarnMutexData {
    // The process-private form locks on its own word so that an uncontended lock and unlock
    // cost one atomic operation each; the POSIX mutex then only hands a condition wait over.
    // The process-shared form locks the POSIX mutex, which is recursive there, since
    // per-thread tags are not unique across processes.
    std::atomic<int> mnState{0};       // 0 free, 1 held, 2 held and a locker may sleep
    std::atomic<uintptr_t> mOwner{0};  // the holder's tag, 0 for none; written by the holder
    // The lock count (times the mutex is held, recursion included) is the process-private
    // holder's depth (1 + mnExtraDepth while mOwner is set) + mnCountRest. mnExtraDepth, the
    // holder's recursion beyond its first lock, is written by the holder only and is 0
    // whenever the mutex is free, so that an uncontended lock and unlock store nothing but
    // the owner; mnCountRest holds the rest: the depth that condition waiters keep counted,
    // refused unlocks and the process-shared form's whole count.
    std::atomic<int> mnExtraDepth{0};
    std::atomic<int> mnCountRest{0};
    int mnConditionWaiters = 0;  // threads inside Condition::Wait; changed under the lock
    bool mbPosixRecursive = false;
    // Behind the fields above, which then share one cache line with the lock word.
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;

    int LockCount() const {
        const int depth = mOwner.load(std::memory_order_relaxed) ? 1 + mnExtraDepth.load(std::memory_order_relaxed) : 0;
        return depth + mnCountRest.load(std::memory_order_relaxed);
    }
    void SimulateLock(bool lock) { mnCountRest.fetch_add(lock ? 1 : -1, std::memory_order_relaxed); }
};

class Mutex {
public:
    // With parameters: recursive, process-private or shared as asked. Without
    // parameters: recursive and process-private when defaultParameters is
    // true, otherwise nothing is created until Init.
    explicit Mutex(const MutexParameters* parameters = nullptr, bool defaultParameters = true,
                   const char* name = nullptr);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool Init(const MutexParameters* parameters);

    // The new lock count (>= 1), kResultError or kResultTimeout. A deadline
    // other than kTimeoutNone and kTimeoutImmediate polls every millisecond.
    int Lock(const ThreadTime& deadline = kTimeoutNone);
    int InternalLock(const ThreadTime& deadline = kTimeoutNone) { return Lock(deadline); }
    // The decreased lock count; the count before the call when unlocking failed.
    int Unlock();

    int GetLockCount() const { return mData.LockCount(); }
    bool HasLock() const { return GetLockCount() > 0; }

private:
    friend class Condition;

    void Create(bool intraProcess);
    // Process-private form: takes and gives back the lock word itself, without the owner and
    // the counts.
    int TakeWord(const ThreadTime& deadline);
    void GiveWord();
    // The process-private lock after a first try found the word held.
    int LockHeld(int state, const ThreadTime& deadline);

    QuarnMutexData mData;
};

class MutexFactory {
public:
    static Mutex* CreateMutex();
    static void DestroyMutex(Mutex* mutex);
    static size_t GetMutexSize();
    static Mutex* ConstructMutex(void* memory);
    static void DestructMutex(Mutex* mutex);
};

}  // namespace Quarn::Thread
