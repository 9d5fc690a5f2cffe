// Recursive mutex with a lock count and timed locking.
#pragma once

#include <quarn/thread/ThreadBase.h>

#include <pthread.h>
#include <sys/single_threaded.h>

#include <atomic>
#include <cstdint>

namespace Quarn::Thread {

namespace detail {
// Its address tags the thread that holds a mutex: unique among the live threads of the
// process. (__thread: read without the initialisation check of a thread_local.)
extern __thread char tMutexOwnerTag;
inline uintptr_t MutexSelfTag() { return reinterpret_cast<uintptr_t>(&tMutexOwnerTag); }

// While the process has one thread, nothing else can reach a process-private lock word, so a
// plain load and store take and give it without the bus lock (glibc's own mutexes do the same:
// without it an uncontended pair costs several times as much). The first pthread_create clears
// the flag for good and orders every earlier access before the new thread.
inline bool SingleThreaded() { return __libc_single_threaded != 0; }
}  // namespace detail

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
    // The uncontended process-private lock and unlock are inline: out of line, the frame each
    // call sets up is a store that the atomic operation after it waits for.
    int Lock(const ThreadTime& deadline = kTimeoutNone) {
        int state = 0;
        if (!mData.mbPosixRecursive && TryTakeWord(&state) && !mData.mnConditionWaiters) [[likely]] {
            mData.mOwner.store(detail::MutexSelfTag(), std::memory_order_relaxed);
            return 1 + mData.mnCountRest.load(std::memory_order_relaxed);
        }
        return LockSlow(state, deadline);
    }
    int InternalLock(const ThreadTime& deadline = kTimeoutNone) { return Lock(deadline); }
    // The decreased lock count; the count before the call when unlocking failed.
    int Unlock() {
        if (!mData.mbPosixRecursive && mData.mOwner.load(std::memory_order_relaxed) == detail::MutexSelfTag() &&
            mData.mnExtraDepth.load(std::memory_order_relaxed) == 0) [[likely]] {
            const int count = mData.mnCountRest.load(std::memory_order_relaxed);
            mData.mOwner.store(0, std::memory_order_relaxed);
            if (GiveWord() == 2) [[unlikely]]
                WakeLocker();
            return count;
        }
        return UnlockSlow();
    }

    int GetLockCount() const { return mData.LockCount(); }
    bool HasLock() const { return GetLockCount() > 0; }

private:
    friend class Condition;

    void Create(bool intraProcess);
    // Process-private form: takes and gives back the lock word itself, without the owner and
    // the counts. TryTakeWord tries once (seen: the value found); GiveWord returns the value
    // it replaced, 2 when a locker may sleep.
    bool TryTakeWord(int* seen) {
        if (detail::SingleThreaded()) {
            *seen = mData.mnState.load(std::memory_order_relaxed);
            if (*seen != 0) return false;
            mData.mnState.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_acq_rel);
            return true;
        }
        *seen = 0;
        return mData.mnState.compare_exchange_strong(*seen, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    int GiveWord() {
        if (detail::SingleThreaded()) {
            const int state = mData.mnState.load(std::memory_order_relaxed);
            mData.mnState.store(0, std::memory_order_release);
            return state;
        }
        return mData.mnState.exchange(0, std::memory_order_release);
    }
    int TakeWord(const ThreadTime& deadline);
    void WakeLocker();
    // Everything but the uncontended process-private lock and unlock: state is what the
    // first try found (0 when it took the word, or when it did not try).
    int LockSlow(int state, const ThreadTime& deadline);
    int UnlockSlow();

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
