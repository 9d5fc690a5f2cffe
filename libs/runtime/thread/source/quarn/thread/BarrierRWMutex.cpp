// Barrier, RWMutex and the inter-process RWMutexIP.
#include <quarn/thread/Barrier.h>
#include <quarn/thread/RWMutex.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace Quarn::Thread {

using detail::CreateObject;
using detail::DestroyObject;

// ---------------------------------------------------------------------------
// Barrier

BarrierParameters::BarrierParameters(int height, bool intraProcess, const char* name)
    : mHeight(height), mbIntraProcess(intraProcess) {
    // At most 15 characters are copied into the zeroed array, so the last byte stays 0 and a
    // 20-character name is cut to 15 and still terminated.
    if (name) std::strncpy(mName, name, sizeof mName - 1);
}

Barrier::Barrier(const BarrierParameters* parameters, bool defaultParameters) {
    if (parameters) mData.mnHeight = mData.mnCurrent = parameters->mHeight;
    if (parameters || defaultParameters) Create();
}

Barrier::Barrier(int height) {
    mData.mnHeight = mData.mnCurrent = height;
    Create();
}

// No thread may still be inside Wait here: POSIX leaves destroying a mutex in use or a condition
// with waiters undefined.
Barrier::~Barrier() {
    if (mData.mbValid) {
        pthread_mutex_destroy(&mData.mMutex);
        pthread_cond_destroy(&mData.mCV);
    }
}

void Barrier::Create() {
    int result = pthread_mutex_init(&mData.mMutex, nullptr);
    if (result == 0) {
        result = pthread_cond_init(&mData.mCV, nullptr);
        // Undoes the first half, so a failure leaves neither object behind; mbValid, set last,
        // tells the destructor that there are two objects to destroy.
        if (result != 0) pthread_mutex_destroy(&mData.mMutex);
    }
    if (result != 0)
        detail::FatalStop("pthread_mutex_init or pthread_cond_init returned %d; out of OS resources?", result);
    mData.mbValid = true;
}

bool Barrier::Init(const BarrierParameters* parameters) {
    if (!parameters || mData.mbValid) return false;
    mData.mnHeight = mData.mnCurrent = parameters->mHeight;
    mData.mnCycle = 0;
    Create();
    return true;
}

int Barrier::Wait(const ThreadTime& deadline) {
    // Read before the mutex is taken, since the mutex exists only once mbValid is set. Init
    // therefore has to finish before other threads call Wait.
    if (!mData.mbValid) return kResultError;
    if (pthread_mutex_lock(&mData.mMutex) != 0) return kResultError;

    const int64_t cycle = mData.mnCycle;
    // With height 3 the arrivals take the count to 2, 1 and 0. The third thread opens the next
    // cycle by setting the count back to 3 before it wakes the others, so a thread that comes
    // round again at once is counted in the new cycle.
    if (--mData.mnCurrent == 0) {
        ++mData.mnCycle;
        mData.mnCurrent = mData.mnHeight;
        int result = pthread_cond_broadcast(&mData.mCV);
        pthread_mutex_unlock(&mData.mMutex);
        return result == 0 ? 0 : kResultError;
    }

    // Both condition waits are cancellation points. A thread cancelled there would end with the
    // mutex held and its arrival still counted, so cancellation is held off until the wait is
    // over.
    int oldState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    int result = 0;
    const timespec ts = deadline.ToTimespec();
    // Waits for the cycle number to change, not for the count: the count is already back at the
    // height when the sleepers run, and a spurious wake-up leaves the number as it was.
    while (mData.mnCycle == cycle) {
        result = deadline == kTimeoutNone ? pthread_cond_wait(&mData.mCV, &mData.mMutex)
                                          : pthread_cond_timedwait(&mData.mCV, &mData.mMutex, &ts);
        if (result != 0) break;
    }
    pthread_setcancelstate(oldState, nullptr);

    // The cycle number decides, not the wait's result. A thread whose deadline passes while the
    // last arrival is completing the cycle finds the number changed, returns 1 and must not give
    // its arrival back, as the count now belongs to the next cycle.
    const bool completed = mData.mnCycle != cycle;
    // Leaving an unfinished cycle: the arrival is given back so the cycle still needs height
    // threads, not one fewer.
    if (!completed) ++mData.mnCurrent;
    pthread_mutex_unlock(&mData.mMutex);
    if (completed) return 1;
    return result == ETIMEDOUT ? kResultTimeout : kResultError;
}

Barrier* BarrierFactory::CreateBarrier() { return CreateObject<Barrier>(nullptr); }
void BarrierFactory::DestroyBarrier(Barrier* barrier) { DestroyObject(barrier); }

// ---------------------------------------------------------------------------
// RWMutex

RWMutexParameters::RWMutexParameters(bool intraProcess, const char*) : mbIntraProcess(intraProcess) {}

RWMutex::RWMutex(const RWMutexParameters* parameters, bool defaultParameters) {
    if (parameters) {
        Init(parameters);
    } else if (defaultParameters) {
        RWMutexParameters defaults(true);
        Init(&defaults);
    }
}

bool RWMutex::Init(const RWMutexParameters* parameters) {
    if (!parameters) return false;
    MutexParameters mutexParameters(parameters->mbIntraProcess);
    ConditionParameters conditionParameters(parameters->mbIntraProcess);
    mData.mMutex.Init(&mutexParameters);
    mData.mReadCondition.Init(&conditionParameters);
    mData.mWriteCondition.Init(&conditionParameters);
    return true;
}

// A reader gets the number of readers including itself, a writer gets 1, and an unknown type gets
// 0 with nothing taken. mMutex guards the fields only during the call; the lock itself is
// mnReaders or mThreadIdWriter, which stay set after the return.
int RWMutex::Lock(LockType type, const ThreadTime& deadline) {
    if (type != kLockTypeRead && type != kLockTypeWrite) return 0;
    mData.mMutex.Lock();
    int result;
    if (type == kLockTypeRead) {
        result = 0;
        // Only an active writer stops a reader. Waiting writers do not, so overlapping readers can
        // keep a writer waiting.
        while (mData.mThreadIdWriter != kThreadIdInvalid) {
            // The waiter count is raised around the wait so that WakeWaiters, running under the
            // same mutex, can tell which condition has sleepers.
            ++mData.mnReadWaiters;
            int wait = mData.mReadCondition.Wait(&mData.mMutex, deadline);
            --mData.mnReadWaiters;
            if (wait == kResultTimeout) {
                result = kResultTimeout;
                break;
            }
        }
        if (result == 0) result = ++mData.mnReaders;
    } else {
        result = 1;
        // The caller's own holds count too: a thread that already has the read or write lock waits
        // here for itself.
        while (mData.mnReaders > 0 || mData.mThreadIdWriter != kThreadIdInvalid) {
            ++mData.mnWriteWaiters;
            int wait = mData.mWriteCondition.Wait(&mData.mMutex, deadline);
            --mData.mnWriteWaiters;
            if (wait == kResultTimeout) {
                result = kResultTimeout;
                // A wake-up meant for this writer may have been taken by the time-out: pass it
                // on when the lock is free, or the next waiter would sleep on.
                if (mData.mnReaders == 0 && mData.mThreadIdWriter == kThreadIdInvalid) WakeWaiters();
                break;
            }
        }
        if (result == 1) mData.mThreadIdWriter = GetThreadId();
    }
    mData.mMutex.Unlock();
    return result;
}

// Call with mMutex held, as the waiter counts are read here. Writers go first, and readers are
// signalled only when no writer waits. The woken thread is handed nothing: it tests the lock state
// again in Lock.
void RWMutex::WakeWaiters() {
    if (mData.mnWriteWaiters > 0) mData.mWriteCondition.Signal(false);
    else if (mData.mnReadWaiters > 0) mData.mReadCondition.Signal(true);
}

int RWMutex::Unlock() {
    mData.mMutex.Lock();
    int result = 0;
    // A writer and readers never hold the lock together, so the fields alone show which kind is
    // being released; the calling thread is not compared with the stored writer.
    if (mData.mThreadIdWriter != kThreadIdInvalid) {
        mData.mThreadIdWriter = kThreadIdInvalid;
    } else if (mData.mnReaders > 0) {
        result = --mData.mnReaders;
    }
    // With three readers the calls return 2, 1 and 0, and only the last one wakes anybody, since a
    // writer could not enter before that.
    if (result == 0) WakeWaiters();
    mData.mMutex.Unlock();
    return result;
}

// The count is a snapshot: it may have changed by the time the caller looks at it.
int RWMutex::GetLockCount(LockType type) {
    mData.mMutex.Lock();
    int result = 0;
    if (type == kLockTypeRead) result = mData.mnReaders;
    else if (type == kLockTypeWrite) result = mData.mThreadIdWriter != kThreadIdInvalid ? 1 : 0;
    mData.mMutex.Unlock();
    return result;
}

RWMutex* RWMutexFactory::CreateRWMutex() { return CreateObject<RWMutex>("QuarnThread/RWMutex"); }
void RWMutexFactory::DestroyRWMutex(RWMutex* mutex) { DestroyObject(mutex); }
size_t RWMutexFactory::GetRWMutexSize() { return sizeof(RWMutex); }
// The memory stays the caller's: it needs GetRWMutexSize() bytes and the alignment of RWMutex, and
// is paired with DestructRWMutex, which ends the object but frees nothing.
RWMutex* RWMutexFactory::ConstructRWMutex(void* memory) { return new (memory) RWMutex(); }
void RWMutexFactory::DestructRWMutex(RWMutex* mutex) {
    if (mutex) mutex->~RWMutex();
}

// ---------------------------------------------------------------------------
// RWMutexIP

RWMutexIPParameters::RWMutexIPParameters(bool, const char*) {}
RWMutexIP::RWMutexIP(const RWMutexIPParameters*, bool) {}

RWMutexIP* RWMutexIPFactory::CreateRWMutexIP() { return CreateObject<RWMutexIP>("QuarnThread/RWMutexIP"); }
void RWMutexIPFactory::DestroyRWMutexIP(RWMutexIP* mutex) { DestroyObject(mutex); }
size_t RWMutexIPFactory::GetRWMutexIPSize() { return 1; }
// Runs no constructor and returns the caller's pointer as it came, so DestructRWMutexIP has
// nothing to undo.
RWMutexIP* RWMutexIPFactory::ConstructRWMutexIP(void* memory) { return static_cast<RWMutexIP*>(memory); }
void RWMutexIPFactory::DestructRWMutexIP(RWMutexIP*) {}

}  // namespace Quarn::Thread
