#include <quarn/thread/ThreadDynamicData.h>

#include <quarn/thread/NoDestructor.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Quarn::Thread {

namespace {

struct QuarnThreadGlobalVars {
    QuarnThreadDynamicData mRecords[kThreadTableSize];
    std::atomic<int32_t> mInUse[kThreadTableSize] = {};
    Mutex mTableMutex;  // recursive, process-private
};

// Built on first use and never destroyed: detached threads may still start
// or end while the process exits.
QuarnThreadGlobalVars& GlobalVars() {
    static NoDestructor<QuarnThreadGlobalVars> vars;
    return *vars;
}
[[maybe_unused]] QuarnThreadGlobalVars& gQuarnThreadGlobalVars = GlobalVars();

thread_local QuarnThreadDynamicData* tpCurrentData = nullptr;

bool IsTableRecord(const QuarnThreadDynamicData* data) {
    const QuarnThreadDynamicData* first = GlobalVars().mRecords;
    return data >= first && data < first + kThreadTableSize;
}

}  // namespace

// ---------------------------------------------------------------------------
// The record

QuarnThreadDynamicData::QuarnThreadDynamicData() {
    std::memset(mRunMutexStorage, 0, sizeof(mRunMutexStorage));
    std::memset(mStartSemaphoreStorage, 0, sizeof(mStartSemaphoreStorage));
    std::memset(mBeginSemaphoreStorage, 0, sizeof(mBeginSemaphoreStorage));
}

void QuarnThreadDynamicData::Construct() {
    mThreadId.store(0);
    mSysThreadId.store(0);
    mnProcessId.store(0);
    mnStatus.store(kThreadStatusNone);
    mnReturnValue = 0;
    mpStartFunction = nullptr;
    mpStartRunnable = nullptr;
    mpContext = nullptr;
    mpFunctionWrapper = nullptr;
    mpClassWrapper = nullptr;
    mpStackBase = nullptr;
    mpStackLimit = nullptr;
    mnRefCount.store(0);
    mName[0] = 0;
    mnProcessor = kProcessorDefault;
    mnPriority = kThreadPriorityDefault;
    mnAffinityMask.store(~uint64_t(0));
    mbExternal = false;
    new (mRunMutexStorage) Mutex();
    SemaphoreParameters start(0, true);
    new (mStartSemaphoreStorage) Semaphore(&start);
    new (mBeginSemaphoreStorage) Semaphore(&start);
}

void QuarnThreadDynamicData::Destruct() {
    ThreadId id = mThreadId.exchange(0);
    if (id != 0 && !mbExternal) pthread_detach(id);
    mSysThreadId.store(0);
    mnProcessId.store(0);
    BeginSemaphore().~Semaphore();
    StartSemaphore().~Semaphore();
    RunMutex().~Mutex();
}

void QuarnThreadDynamicData::Release() {
    if (mnRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeThreadDynamicData(this);
}

// ---------------------------------------------------------------------------
// The table

QuarnThreadDynamicData* AllocateThreadDynamicData() {
    QuarnThreadGlobalVars& vars = GlobalVars();
    {
        vars.mTableMutex.Lock(kTimeoutNone);
        QuarnThreadDynamicData* data = nullptr;
        for (int i = 0; i < kThreadTableSize && !data; ++i) {
            int32_t expected = 0;
            if (vars.mInUse[i].compare_exchange_strong(expected, 1)) data = &vars.mRecords[i];
        }
        // Constructed under the table mutex, so that an enumeration never sees
        // a record between allocation and construction.
        if (data) data->Construct();
        vars.mTableMutex.Unlock();
        if (data) return data;
    }
    // An overflowed record is never enumerated: it is made without the table
    // mutex, which is thus held across no allocator (one may be the game's).
    void* memory = detail::AllocateArray(sizeof(QuarnThreadDynamicData), "QuarnThread/OverflowedThreadDynamicData");
    if (!memory) return nullptr;
    auto* data = new (memory) QuarnThreadDynamicData();
    data->Construct();
    return data;
}

void FreeThreadDynamicData(QuarnThreadDynamicData* data) {
    if (!data) return;
    QuarnThreadGlobalVars& vars = GlobalVars();
    if (!IsTableRecord(data)) {
        data->Destruct();
        data->~QuarnThreadDynamicData();
        detail::FreeArray(data);
        return;
    }
    vars.mTableMutex.Lock(kTimeoutNone);
    data->Destruct();
    vars.mInUse[data - vars.mRecords].store(0);
    vars.mTableMutex.Unlock();
}

void LockThreadTableForFork() { GlobalVars().mTableMutex.Lock(kTimeoutNone); }

void UnlockThreadTableAfterFork() { GlobalVars().mTableMutex.Unlock(); }

// Id 0 is "none": it names no thread, also not the free and joined records
// that hold it.
QuarnThreadDynamicData* FindThreadDynamicData(SysThreadId id) {
    if (id == kSysThreadIdInvalid) return nullptr;
    QuarnThreadGlobalVars& vars = GlobalVars();
    for (QuarnThreadDynamicData& data : vars.mRecords)
        if (data.mSysThreadId.load(std::memory_order_relaxed) == id) return &data;
    return nullptr;
}

QuarnThreadDynamicData* FindThreadDynamicData(ThreadId id) {
    if (id == kThreadIdInvalid) return nullptr;
    QuarnThreadGlobalVars& vars = GlobalVars();
    for (QuarnThreadDynamicData& data : vars.mRecords)
        if (pthread_equal(data.mThreadId.load(std::memory_order_relaxed), id)) return &data;
    return nullptr;
}

QuarnThreadDynamicData* GetCurrentThreadDynamicData() { return tpCurrentData; }

void ThreadEnumData::Release() {
    if (mpThreadDynamicData) mpThreadDynamicData->Release();
    mpThreadDynamicData = nullptr;
}

size_t EnumerateThreads(ThreadEnumData* out, size_t capacity) {
    QuarnThreadGlobalVars& vars = GlobalVars();
    size_t limit = std::min<size_t>(capacity, kThreadTableSize);
    size_t count = 0;
    vars.mTableMutex.Lock(kTimeoutNone);
    for (int i = 0; i < kThreadTableSize; ++i) {
        if (vars.mInUse[i].load() == 0) continue;
        if (count < limit && out) {
            // A record whose last reference is gone is being freed: it is
            // counted but not handed out.
            QuarnThreadDynamicData& data = vars.mRecords[i];
            int32_t references = data.mnRefCount.load();
            while (references > 0 && !data.mnRefCount.compare_exchange_weak(references, references + 1)) {}
            if (references > 0) {
                out[count].Release();
                out[count].mpThreadDynamicData = &data;
            } else {
                continue;
            }
        }
        ++count;
    }
    vars.mTableMutex.Unlock();
    return count;
}

namespace detail {

void SetCurrentThreadDynamicData(QuarnThreadDynamicData* data) { tpCurrentData = data; }

void FinishThread(QuarnThreadDynamicData* data, intptr_t result) {
    data->mnReturnValue = result;
    data->mnStatus.exchange(kThreadStatusEnded);
    data->RunMutex().Unlock();
    SetCurrentThreadDynamicData(nullptr);
    data->Release();
}

void CopyThreadName(char* destination, const char* source) {
    size_t length = strnlen(source, kThreadNameCapacity - 1);
    std::memmove(destination, source, length);
    destination[length] = 0;
}

}  // namespace detail

}  // namespace Quarn::Thread
