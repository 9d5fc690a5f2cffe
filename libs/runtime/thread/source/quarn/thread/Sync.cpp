// Mutex, Condition, Semaphore and Futex.
#include <quarn/thread/Condition.h>
#include <quarn/thread/Futex.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/Semaphore.h>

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

}  // namespace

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
    mData.mnLockCount.store(0, std::memory_order_relaxed);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setpshared(&attr, intraProcess ? PTHREAD_PROCESS_PRIVATE : PTHREAD_PROCESS_SHARED);
    int result = pthread_mutex_init(&mData.mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (result != 0) detail::FatalStop("pthread_mutex_init returned %d; out of OS resources?", result);
}

bool Mutex::Init(const MutexParameters* parameters) {
    if (!parameters) return false;
    Create(parameters->mbIntraProcess);
    return true;
}

int Mutex::Lock(const ThreadTime& deadline) {
    if (deadline == kTimeoutNone) {
        if (pthread_mutex_lock(&mData.mMutex) != 0) return kResultError;
    } else if (deadline == kTimeoutImmediate) {
        int result = pthread_mutex_trylock(&mData.mMutex);
        if (result == EBUSY) return kResultTimeout;
        if (result != 0) return kResultError;
    } else {
        for (;;) {
            int result = pthread_mutex_trylock(&mData.mMutex);
            if (result == 0) break;
            if (!(deadline > GetThreadTime())) return result == EBUSY ? kResultTimeout : kResultError;
            ThreadSleep(kMutexPollInterval);
        }
    }
    return mData.mnLockCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int Mutex::Unlock() {
    int count = mData.mnLockCount.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (pthread_mutex_unlock(&mData.mMutex) != 0) return count + 1;
    return count;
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
    mutex->mData.SimulateLock(false);
    int result;
    if (deadline == kTimeoutNone) {
        result = pthread_cond_wait(&mData.mCV, &mutex->mData.mMutex);
    } else {
        timespec ts = deadline.ToTimespec();
        result = pthread_cond_timedwait(&mData.mCV, &mutex->mData.mMutex, &ts);
    }
    mutex->mData.SimulateLock(true);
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

void Futex::Lock() {
    const ThreadId self = GetThreadId();
    bool owned = false;
    if (mSpinCount != 0) {
        uintptr_t expected = 0;
        if (mUseCount.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            owned = true;
        } else if (!pthread_equal(mOwner.load(std::memory_order_relaxed), self)) {
            for (unsigned i = 0; i < mSpinCount; ++i) {
                uintptr_t uses = mUseCount.load(std::memory_order_relaxed);
                if (uses > 1) break;
                if (uses == 0) {
                    expected = 0;
                    if (mUseCount.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
                        owned = true;
                        break;
                    }
                } else {
                    CpuPause();
                }
            }
        }
    }
    if (!owned) {
        if (mUseCount.fetch_add(1, std::memory_order_acquire) != 0) {
            if (pthread_equal(mOwner.load(std::memory_order_relaxed), self)) {
                ++mRecursionCount;
                return;
            }
            WaitFSemaphore();
        }
    }
    mOwner.store(self, std::memory_order_relaxed);
    mRecursionCount = 1;
}

void Futex::Unlock() {
    if (--mRecursionCount > 0) {
        mUseCount.fetch_sub(1, std::memory_order_release);
        return;
    }
    mOwner.store(0, std::memory_order_relaxed);
    if (mUseCount.fetch_sub(1, std::memory_order_acq_rel) != 1) SignalFSemaphore();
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
