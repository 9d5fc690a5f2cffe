// Mutex, Condition, Semaphore and Futex.
#include <quarn/thread/Condition.h>
#include <quarn/thread/Futex.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/Semaphore.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace Quarn::Thread {

namespace {

constexpr ThreadTime kMutexPollInterval{0, 1000000};

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

using detail::SingleThreaded;

}  // namespace

__thread char detail::tMutexOwnerTag;

using detail::CreateObject;
using detail::DestroyObject;

// ---------------------------------------------------------------------------
// Mutex

MutexParameters::MutexParameters(bool intraProcess, const char*) : mbIntraProcess(intraProcess) {}

Mutex::Mutex(const MutexParameters* parameters, bool defaultParameters, const char*) {
    if (parameters) Create(parameters->mbIntraProcess);
    else if (defaultParameters) Create(true);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mData.mMutex); }

void Mutex::Create(bool intraProcess) {
    mData.mnState.store(0, std::memory_order_relaxed);
    mData.mOwner.store(0, std::memory_order_relaxed);
    mData.mnExtraDepth.store(0, std::memory_order_relaxed);
    mData.mnCountRest.store(0, std::memory_order_relaxed);
    mData.mnConditionWaiters = 0;
    mData.mbPosixRecursive = !intraProcess;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (!intraProcess) {
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    }
    int result = pthread_mutex_init(&mData.mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (result != 0) detail::FatalStop("pthread_mutex_init returned %d; out of OS resources?", result);
}

bool Mutex::Init(const MutexParameters* parameters) {
    if (!parameters) return false;
    Create(parameters->mbIntraProcess);
    return true;
}

namespace {

inline uintptr_t SelfTag() { return detail::MutexSelfTag(); }

void WaitWhileEqual(std::atomic<int>* word, int value) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeOne(std::atomic<int>* word) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// 0 when the POSIX mutex was taken; kResultError or kResultTimeout otherwise.
int LockPosix(pthread_mutex_t* mutex, const ThreadTime& deadline) {
    if (deadline == kTimeoutNone) return pthread_mutex_lock(mutex) == 0 ? 0 : kResultError;
    if (deadline == kTimeoutImmediate) {
        int result = pthread_mutex_trylock(mutex);
        if (result == EBUSY) return kResultTimeout;
        return result == 0 ? 0 : kResultError;
    }
    for (;;) {
        int result = pthread_mutex_trylock(mutex);
        if (result == 0) return 0;
        if (!(deadline > GetThreadTime())) return result == EBUSY ? kResultTimeout : kResultError;
        ThreadSleep(kMutexPollInterval);
    }
}

}  // namespace

namespace {

// Takes the lock word after a first try found it held (state: the value seen).
__attribute__((noinline)) int TakeHeldWord(std::atomic<int>& word, int state, const ThreadTime& deadline) {
    if (deadline == kTimeoutImmediate) return kResultTimeout;
    if (deadline == kTimeoutNone) {
        // Sleep in the kernel until the holder wakes us; 2 tells it that someone may sleep.
        if (state != 2) state = word.exchange(2, std::memory_order_acquire);
        while (state != 0) {
            WaitWhileEqual(&word, 2);
            state = word.exchange(2, std::memory_order_acquire);
        }
        return 0;
    }
    // A timed lock polls.
    for (;;) {
        if (!(deadline > GetThreadTime())) return kResultTimeout;
        ThreadSleep(kMutexPollInterval);
        state = 0;
        if (word.compare_exchange_strong(state, 1, std::memory_order_acquire, std::memory_order_relaxed)) return 0;
    }
}

// A thread inside a condition wait gives up the word while it holds the POSIX mutex and keeps
// holding that until it waits; passing through it after taking the word means that a signal
// sent under this lock reaches that thread.
__attribute__((noinline)) void PassConditionWaiters(pthread_mutex_t* mutex) {
    pthread_mutex_lock(mutex);
    pthread_mutex_unlock(mutex);
}

__attribute__((noinline)) int LockShared(QuarnMutexData& data, const ThreadTime& deadline) {
    if (int result = LockPosix(&data.mMutex, deadline)) return result;
    return data.mnCountRest.fetch_add(1, std::memory_order_relaxed) + 1;
}

__attribute__((noinline)) int UnlockShared(QuarnMutexData& data) {
    int count = data.mnCountRest.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (pthread_mutex_unlock(&data.mMutex) != 0) return count + 1;
    return count;
}

}  // namespace

int Mutex::TakeWord(const ThreadTime& deadline) {
    int state;
    if (!TryTakeWord(&state)) [[unlikely]] {
        if (int result = TakeHeldWord(mData.mnState, state, deadline)) return result;
    }
    if (mData.mnConditionWaiters) [[unlikely]]
        PassConditionWaiters(&mData.mMutex);
    return 0;
}

void Mutex::WakeLocker() { WakeOne(&mData.mnState); }

int Mutex::LockSlow(int state, const ThreadTime& deadline) {
    if (mData.mbPosixRecursive) return LockShared(mData, deadline);
    if (state == 0) {
        // Taken by the first try, with condition waiters to pass.
        PassConditionWaiters(&mData.mMutex);
    } else {
        // Only this thread stores its own tag here, so reading it means holding the mutex.
        if (mData.mOwner.load(std::memory_order_relaxed) == SelfTag()) {
            const int extra = mData.mnExtraDepth.load(std::memory_order_relaxed) + 1;
            mData.mnExtraDepth.store(extra, std::memory_order_relaxed);
            return 1 + extra + mData.mnCountRest.load(std::memory_order_relaxed);
        }
        if (int result = TakeHeldWord(mData.mnState, state, deadline)) return result;
        if (mData.mnConditionWaiters) PassConditionWaiters(&mData.mMutex);
    }
    mData.mOwner.store(SelfTag(), std::memory_order_relaxed);
    return 1 + mData.mnCountRest.load(std::memory_order_relaxed);
}

int Mutex::UnlockSlow() {
    if (mData.mbPosixRecursive) return UnlockShared(mData);
    if (mData.mOwner.load(std::memory_order_relaxed) != SelfTag()) {
        // Not held by this thread: refused, as a recursive POSIX mutex refuses it; the count
        // still drops by one.
        const int before = mData.LockCount();
        mData.mnCountRest.fetch_sub(1, std::memory_order_relaxed);
        return before;
    }
    // Held more than once here.
    const int extra = mData.mnExtraDepth.load(std::memory_order_relaxed) - 1;
    mData.mnExtraDepth.store(extra, std::memory_order_relaxed);
    return 1 + extra + mData.mnCountRest.load(std::memory_order_relaxed);
}

Mutex* MutexFactory::CreateMutex() { return CreateObject<Mutex>("QuarnThread/Mutex"); }
void MutexFactory::DestroyMutex(Mutex* mutex) { DestroyObject(mutex); }
size_t MutexFactory::GetMutexSize() { return sizeof(Mutex); }
Mutex* MutexFactory::ConstructMutex(void* memory) { return new (memory) Mutex(); }
void MutexFactory::DestructMutex(Mutex* mutex) {
    if (mutex) mutex->~Mutex();
}

// ---------------------------------------------------------------------------
// Condition

ConditionParameters::ConditionParameters(bool intraProcess, const char*) : mbIntraProcess(intraProcess) {}

Condition::Condition(const ConditionParameters* parameters, bool defaultParameters) {
    if (parameters || defaultParameters) Create();
}

Condition::~Condition() { pthread_cond_destroy(&mData.mCV); }

void Condition::Create() {
    int result = pthread_cond_init(&mData.mCV, nullptr);
    if (result != 0) detail::FatalStop("pthread_cond_init returned %d; out of OS resources?", result);
}

bool Condition::Init(const ConditionParameters* parameters) {
    if (!parameters) return false;
    Create();
    return true;
}

int Condition::Wait(Mutex* mutex, const ThreadTime& deadline) {
    if (!mutex) return kResultError;
    QuarnMutexData& data = mutex->mData;
    int result;
    if (data.mbPosixRecursive) {
        data.SimulateLock(false);
        if (deadline == kTimeoutNone) {
            result = pthread_cond_wait(&mData.mCV, &data.mMutex);
        } else {
            timespec ts = deadline.ToTimespec();
            result = pthread_cond_timedwait(&mData.mCV, &data.mMutex, &ts);
        }
        data.SimulateLock(true);
    } else {
        // Waiting on a mutex this thread does not hold is refused, as the POSIX mutex refuses it.
        if (data.mOwner.load(std::memory_order_relaxed) != SelfTag()) return kResultError;
        data.SimulateLock(false);
        // The lock is given up whatever its depth and taken back with it.
        const int depth = 1 + data.mnExtraDepth.load(std::memory_order_relaxed);
        ++data.mnConditionWaiters;
        pthread_mutex_lock(&data.mMutex);
        // The depth stays counted while the thread waits, and the next holder starts from 0.
        data.mnCountRest.fetch_add(depth, std::memory_order_relaxed);
        data.mnExtraDepth.store(0, std::memory_order_relaxed);
        data.mOwner.store(0, std::memory_order_relaxed);
        if (mutex->GiveWord() == 2) mutex->WakeLocker();
        if (deadline == kTimeoutNone) {
            result = pthread_cond_wait(&mData.mCV, &data.mMutex);
        } else {
            timespec ts = deadline.ToTimespec();
            result = pthread_cond_timedwait(&mData.mCV, &data.mMutex, &ts);
        }
        pthread_mutex_unlock(&data.mMutex);
        mutex->TakeWord(kTimeoutNone);
        --data.mnConditionWaiters;
        data.mOwner.store(SelfTag(), std::memory_order_relaxed);
        data.mnExtraDepth.store(depth - 1, std::memory_order_relaxed);
        data.mnCountRest.fetch_sub(depth, std::memory_order_relaxed);
        data.SimulateLock(true);
    }
    if (result == 0) return 0;
    return result == ETIMEDOUT ? kResultTimeout : kResultError;
}

bool Condition::Signal(bool broadcast) {
    return (broadcast ? pthread_cond_broadcast(&mData.mCV) : pthread_cond_signal(&mData.mCV)) == 0;
}

Condition* ConditionFactory::CreateCondition() { return CreateObject<Condition>(nullptr); }
void ConditionFactory::DestroyCondition(Condition* condition) { DestroyObject(condition); }
size_t ConditionFactory::GetConditionSize() { return sizeof(Condition); }
Condition* ConditionFactory::ConstructCondition(void* memory) { return new (memory) Condition(); }
void ConditionFactory::DestructCondition(Condition* condition) {
    if (condition) condition->~Condition();
}

// ---------------------------------------------------------------------------
// Semaphore

SemaphoreParameters::SemaphoreParameters(int initialCount, bool intraProcess, const char*)
    : mInitialCount(initialCount), mMaxCount(INT_MAX), mbIntraProcess(intraProcess) {}

Semaphore::Semaphore(const SemaphoreParameters* parameters, bool defaultParameters) {
    if (parameters) Create(parameters->mInitialCount, parameters->mMaxCount, parameters->mbIntraProcess);
    else if (defaultParameters) Create(0, INT_MAX, true);
}

Semaphore::Semaphore(int initialCount) { Create(initialCount, INT_MAX, true); }

Semaphore::~Semaphore() {
    if (mData.mbCreated) sem_destroy(&mData.mSemaphore);
}

void Semaphore::Create(int initialCount, int maxCount, bool intraProcess) {
    int count = initialCount < 0 ? 0 : initialCount;
    mData.mnCount.store(count);
    mData.mnMaxCount = maxCount;
    mData.mbIntraProcess = intraProcess;
    mData.mbCreated = sem_init(&mData.mSemaphore, intraProcess ? 0 : 1, static_cast<unsigned>(count)) == 0;
}

bool Semaphore::Init(const SemaphoreParameters* parameters) {
    if (!parameters) return false;
    if (mData.mbCreated) sem_destroy(&mData.mSemaphore);
    Create(parameters->mInitialCount, parameters->mMaxCount, parameters->mbIntraProcess);
    return true;
}

int Semaphore::Wait(const ThreadTime& deadline) {
    if (!mData.mbCreated) return kResultError;
    if (deadline == kTimeoutNone) {
        while (sem_wait(&mData.mSemaphore) != 0)
            if (errno != EINTR) return kResultError;
    } else {
        for (;;) {
            int result;
            if (deadline == kTimeoutImmediate || !(deadline > GetThreadTime())) {
                result = sem_trywait(&mData.mSemaphore);
                if (result != 0 && errno == EAGAIN) return kResultTimeout;
            } else {
                timespec ts = deadline.ToTimespec();
                result = sem_timedwait(&mData.mSemaphore, &ts);
                if (result != 0 && errno == ETIMEDOUT) return kResultTimeout;
            }
            if (result == 0) break;
            if (errno != EINTR) return kResultError;
        }
    }
    return mData.mnCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

int Semaphore::Post(int count) {
    int current = mData.mnCount.load(std::memory_order_acquire);
    if (count <= 0) return static_cast<int>(static_cast<int64_t>(current) + count);
    if (!mData.mbCreated) return kResultError;
    // Reserve the whole post first, so that concurrent posters cannot pass
    // the maximum between the check and the increase.
    do {
        if (static_cast<int64_t>(mData.mnMaxCount) - count < current) return kResultError;
    } while (!mData.mnCount.compare_exchange_weak(current, current + count, std::memory_order_acq_rel));
    for (int i = 0; i < count; ++i) {
        if (sem_post(&mData.mSemaphore) != 0) {
            mData.mnCount.fetch_sub(count - i, std::memory_order_acq_rel);
            return kResultError;
        }
    }
    return current + count;
}

Semaphore* SemaphoreFactory::CreateSemaphore() { return CreateObject<Semaphore>("QuarnThread/Semaphore"); }
void SemaphoreFactory::DestroySemaphore(Semaphore* semaphore) { DestroyObject(semaphore); }
size_t SemaphoreFactory::GetSemaphoreSize() { return sizeof(Semaphore); }
Semaphore* SemaphoreFactory::ConstructSemaphore(void* memory) { return new (memory) Semaphore(); }
void SemaphoreFactory::DestructSemaphore(Semaphore* semaphore) {
    if (semaphore) semaphore->~Semaphore();
}

// ---------------------------------------------------------------------------
// Futex

Futex::Futex() : mSemaphore(0) {}

Futex::~Futex() = default;

void Futex::LockSlow() {
    const uintptr_t self = SelfTag();
    // Only this thread stores its own tag here, so reading it means holding the lock.
    if (mOwner.load(std::memory_order_relaxed) == self) {
        ++mRecursionCount;
        return;
    }
    if (SingleThreaded()) {
        const uintptr_t uses = mUseCount.load(std::memory_order_relaxed);
        if (!(uses & kHeld)) {
            mUseCount.store(uses | kHeld, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_acq_rel);
            mOwner.store(self, std::memory_order_relaxed);
            mRecursionCount = 1;
            return;
        }
    }
    // A free lock goes to whoever takes it first, sleepers or not. On a held one one thread at a
    // time spins; the others count themselves in and sleep until an unlock posts the semaphore.
    // A woken sleeper leaves the count and starts over.
    uintptr_t uses = mUseCount.load(std::memory_order_relaxed);
    for (;;) {
        if (!(uses & kHeld)) {
            if (mUseCount.compare_exchange_weak(uses, uses | kHeld, std::memory_order_acquire,
                                                std::memory_order_relaxed))
                break;
        } else if (mSpinCount != 0 && !(uses & kSpinner)) {
            if (mUseCount.compare_exchange_weak(uses, uses | kSpinner, std::memory_order_relaxed)) {
                if (Spin(self)) return;
                uses = mUseCount.load(std::memory_order_relaxed);
            }
        } else if (mUseCount.compare_exchange_weak(uses, uses + 1, std::memory_order_relaxed)) {
            WaitFSemaphore();
            uses = LeaveSleepers();
        }
    }
    mOwner.store(self, std::memory_order_relaxed);
    mRecursionCount = 1;
}

// Takes the lock when it is free or already ours, never waits; a free lock is taken even with
// sleepers counted in, as a running locker barges.
bool Futex::TryLock() {
    const uintptr_t self = SelfTag();
    if (mOwner.load(std::memory_order_relaxed) == self) {
        ++mRecursionCount;
        return true;
    }
    uintptr_t uses = mUseCount.load(std::memory_order_relaxed);
    while (!(uses & kHeld)) {
        if (mUseCount.compare_exchange_weak(uses, uses | kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            mOwner.store(self, std::memory_order_relaxed);
            mRecursionCount = 1;
            return true;
        }
    }
    return false;
}

// The spinner's turn: at most the spin count of pauses, with a look at the lock after 32 of
// them, then after twice as many each time. Each look takes the holder's line from it, so few
// looks keep a short section as fast as when nobody waits, while a lock let go within the
// spin is still taken without a system call. True when the lock was taken; otherwise the
// thread counted itself in, slept and was woken, and the caller starts over.
bool Futex::Spin(uintptr_t self) {
    unsigned pauses = 32;
    uintptr_t uses = mUseCount.load(std::memory_order_relaxed);
    for (unsigned budget = mSpinCount;;) {
        if (!(uses & kHeld)) {
            if (mUseCount.compare_exchange_weak(uses, (uses & ~kSpinner) | kHeld, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
                mOwner.store(self, std::memory_order_relaxed);
                mRecursionCount = 1;
                return true;
            }
            continue;
        }
        if (budget == 0) {
            if (mUseCount.compare_exchange_weak(uses, (uses & ~kSpinner) + 1, std::memory_order_relaxed)) break;
            continue;
        }
        const unsigned n = pauses < budget ? pauses : budget;
        for (unsigned i = 0; i < n; ++i) CpuPause();
        budget -= n;
        pauses *= 2;
        uses = mUseCount.load(std::memory_order_relaxed);
    }
    WaitFSemaphore();
    LeaveSleepers();
    return false;
}

// A woken sleeper: out of the count, and the post that woke it no longer on its way.
uintptr_t Futex::LeaveSleepers() {
    uintptr_t uses = mUseCount.load(std::memory_order_relaxed);
    while (!mUseCount.compare_exchange_weak(uses, (uses & ~kWoken) - 1, std::memory_order_relaxed)) {}
    return (uses & ~kWoken) - 1;
}

void Futex::UnlockSlow() {
    if (--mRecursionCount > 0) return;
    mOwner.store(0, std::memory_order_relaxed);
    if (!DropUse()) WakeSleeper();
}

// After an unlock that found others: posts the semaphore when someone sleeps, no post is on its
// way to one already and no spinner is there to take the lock (whose own unlock wakes).
void Futex::WakeSleeper() {
    uintptr_t uses = mUseCount.load(std::memory_order_relaxed);
    do {
        if (!(uses & kSleepers) || (uses & (kWoken | kSpinner))) return;
    } while (!mUseCount.compare_exchange_weak(uses, uses | kWoken, std::memory_order_relaxed));
    SignalFSemaphore();
}

void Futex::SignalFSemaphore() { mSemaphore.Post(1); }

void Futex::WaitFSemaphore() { mSemaphore.Wait(kTimeoutNone); }

bool Futex::WaitFSemaphore(const ThreadTime& deadline) { return mSemaphore.Wait(deadline) >= 0; }

Futex* FutexFactory::CreateFutex() { return CreateObject<Futex>("QuarnThread/Futex"); }
void FutexFactory::DestroyFutex(Futex* futex) { DestroyObject(futex); }
size_t FutexFactory::GetFutexSize() { return sizeof(Futex); }
Futex* FutexFactory::ConstructFutex(void* memory) { return new (memory) Futex(); }
void FutexFactory::DestructFutex(Futex* futex) {
    if (futex) futex->~Futex();
}

}  // namespace Quarn::Thread
