// The record of one thread, shared by the running thread and every Thread
// object that refers to it, and the process-wide table of records.
#pragma once

#include <quarn/thread/Mutex.h>
#include <quarn/thread/Runnable.h>
#include <quarn/thread/Semaphore.h>
#include <quarn/thread/ThreadBase.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quarn::Thread {

// Thread status values.
enum : int {
    kThreadStatusNone = 0,  // no thread, or not yet running
    kThreadStatusRunning = 1,
    kThreadStatusEnded = 2,
};

inline constexpr int kThreadTableSize = 128;

struct QuarnThreadDynamicData {
    QuarnThreadDynamicData();  // a free record; Construct makes it usable
    ~QuarnThreadDynamicData() = default;
    QuarnThreadDynamicData(const QuarnThreadDynamicData&) = delete;
    QuarnThreadDynamicData& operator=(const QuarnThreadDynamicData&) = delete;

    // Sets the fields to their start values and creates the run mutex and the
    // start semaphore. Destruct detaches a thread that was never joined and
    // destroys both objects.
    void Construct();
    void Destruct();

    void AddRef() { mnRefCount.fetch_add(1, std::memory_order_relaxed); }
    // Frees the record when the last reference goes.
    void Release();

    Mutex& RunMutex() { return *reinterpret_cast<Mutex*>(mRunMutexStorage); }
    Semaphore& StartSemaphore() { return *reinterpret_cast<Semaphore*>(mStartSemaphoreStorage); }
    // Posted by Begin once its bookkeeping is done; the new thread waits for it
    // (holding the run mutex) before it runs its routine.
    Semaphore& BeginSemaphore() { return *reinterpret_cast<Semaphore*>(mBeginSemaphoreStorage); }

    std::atomic<ThreadId> mThreadId{0};        // 0 before the thread exists and once joined
    std::atomic<SysThreadId> mSysThreadId{0};  // recorded by the thread at its start
    std::atomic<int32_t> mnProcessId{0};
    std::atomic<int32_t> mnStatus{kThreadStatusNone};
    intptr_t mnReturnValue = 0;  // written before the status becomes ended
    RunnableFunction mpStartFunction = nullptr;
    IRunnable* mpStartRunnable = nullptr;
    void* mpContext = nullptr;
    RunnableFunctionUserWrapper mpFunctionWrapper = nullptr;
    RunnableClassUserWrapper mpClassWrapper = nullptr;
    void* mpStackBase = nullptr;
    void* mpStackLimit = nullptr;
    std::atomic<int32_t> mnRefCount{0};
    char mName[kThreadNameCapacity] = {};
    int mnProcessor = kProcessorDefault;
    int mnPriority = kThreadPriorityDefault;
    std::atomic<uint64_t> mnAffinityMask{~uint64_t(0)};
    bool mbExternal = false;  // a thread this library did not start

private:
    alignas(Mutex) unsigned char mRunMutexStorage[sizeof(Mutex)];
    alignas(Semaphore) unsigned char mStartSemaphoreStorage[sizeof(Semaphore)];
    alignas(Semaphore) unsigned char mBeginSemaphoreStorage[sizeof(Semaphore)];
};

// A record from the table (or, when all are in use, from the allocator),
// constructed, with no references; null when the allocator has no memory.
QuarnThreadDynamicData* AllocateThreadDynamicData();
void FreeThreadDynamicData(QuarnThreadDynamicData* data);

// Around a fork: the table's lock, held for no call outside the library (the allocator's calls
// come before or after it), taken before and given back after, in the parent and the child.
void LockThreadTableForFork();
void UnlockThreadTableAfterFork();

// The calling thread's record, null when it has none.
QuarnThreadDynamicData* GetCurrentThreadDynamicData();

// An enumeration entry; holds one reference.
struct ThreadEnumData {
    QuarnThreadDynamicData* mpThreadDynamicData = nullptr;

    ThreadEnumData() = default;
    ~ThreadEnumData() { Release(); }
    ThreadEnumData(const ThreadEnumData&) = delete;
    ThreadEnumData& operator=(const ThreadEnumData&) = delete;

    void Release();
};

// Fills up to capacity entries with the table records in use; returns the
// number in use, which may exceed the capacity.
size_t EnumerateThreads(ThreadEnumData* out, size_t capacity);

namespace detail {
// Sets or clears the calling thread's record (thread-local).
void SetCurrentThreadDynamicData(QuarnThreadDynamicData* data);
// Copies at most 63 characters and the terminator.
void CopyThreadName(char* destination, const char* source);
// Ends the calling thread's run: stores the result, marks the record ended,
// releases the run mutex and the thread's reference.
void FinishThread(QuarnThreadDynamicData* data, intptr_t result);
}  // namespace detail

}  // namespace Quarn::Thread
