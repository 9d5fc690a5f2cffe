/*
 * Keeps the process-wide registry of asynchronous executors: one executor for each combination of
 * kind, id and device name, created by the first GetAsyncExecutor and handed out again after that.
 * InitializeAsync must come first; without it lookups give null and settings are dropped. The
 * registry pointer and its allocator are atomics, while the map and the default slots are guarded
 * by a spinning reader/writer lock. ShutdownAsync asks the executors to stop, collects the threads
 * that end by the deadline and frees the registry once the map is empty.
 */
#include <quarn/io/Async.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/IOSetup.h>
#include <quarn/io/LibraryAllocator.h>
#include <quarnstl/hashtable.h>

#include <cstring>
#include <new>

namespace Quarn::IO {

namespace Internal {

// The name hash is shifted left by two, which leaves the lowest bits to kind and id: kind 1 with
// id 1 adds 3. An id of 2 or more reaches into the name bits, so different keys may collide and
// KeyEqual decides. A null name is accepted here.
uint64_t HashAsyncRegistryKey(int32_t kind, int32_t id, const char* name) {
    uint32_t h = 2166136261u;
    for (const char* p = name ? name : ""; *p; ++p) h = (h * 16777619u) ^ static_cast<uint8_t>(*p);
    uint64_t v = static_cast<uint64_t>(h) << 2;
    v ^= static_cast<uint64_t>(static_cast<int64_t>(kind));
    v ^= static_cast<uint64_t>(static_cast<int64_t>(id)) * 2;
    return v;
}

namespace {

struct KeyHash {
    size_t operator()(const AsyncRegistryKey& k) const {
        return static_cast<size_t>(HashAsyncRegistryKey(k.mnKind, k.mnId, k.mpName));
    }
};

// strcmp needs real strings, so a stored key must not carry a null name; GetAsyncExecutor puts
// gEmptyName there instead.
struct KeyEqual {
    bool operator()(const AsyncRegistryKey& a, const AsyncRegistryKey& b) const {
        return a.mnKind == b.mnKind && a.mnId == b.mnId && std::strcmp(a.mpName, b.mpName) == 0;
    }
};

using ExecutorMap = quarnstl::hash_map<AsyncRegistryKey, AsyncExecutor*, KeyHash, KeyEqual, LibraryAllocator>;

// Shared name of the unnamed entries. It is told apart by its address and must not go to the
// allocator's Free.
char gEmptyName[1] = {0};

// Value of the lock word with nobody inside. A reader takes 1 and a writer takes all of it, so one
// reader leaves 0xFFFFFF and a writer leaves 0.
constexpr int32_t kLockFree = 0x1000000;

struct AsyncRegistry {
    // The map allocates from the asynchronous allocator and throws std::bad_alloc when it is
    // out of memory.
    explicit AsyncRegistry(Allocator::ICoreAllocator* a) : mMap(LibraryAllocator(a, "QuarnAsyncGlobal")) {}

    std::atomic<int32_t> mnLock{kLockFree};
    ExecutorMap mMap;
    // Set by the first StopAsyncExecutors, so that later passes collect threads without posting
    // the stop command again.
    bool mbStopping = false;
    // Indexed by kind: the executor with id 0 and no name, for the quick path in GetAsyncExecutor.
    AsyncExecutor* mpDefault[2] = {nullptr, nullptr};
    std::atomic<int32_t> mnPollInterval{1};
    AsyncSettings mSettings{1, 16};
};

std::atomic<AsyncRegistry*> gpRegistry{nullptr};
std::atomic<Allocator::ICoreAllocator*> gpAsyncAllocator{nullptr};

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A remainder from 0 to 0xFFFFFF means that no writer is inside. With a writer in, the word goes
// from 0 to -1, so the reader gives its 1 back and spins on plain loads until the word is
// positive. The lock is not recursive: a thread that holds it for writing and asks again spins
// forever.
void ReadLock(std::atomic<int32_t>& w) {
    for (;;) {
        int32_t v = w.fetch_sub(1, std::memory_order_acquire) - 1;
        if (v >= 0 && v <= 0xFFFFFF) return;
        w.fetch_add(1, std::memory_order_relaxed);
        while (w.load(std::memory_order_relaxed) <= 0) Pause();
    }
}

void ReadUnlock(std::atomic<int32_t>& w) { w.fetch_add(1, std::memory_order_release); }

// Succeeds only from the exact free value. With two readers inside the word is 0xFFFFFE and the
// subtraction gives -2, so the amount is put back and the writer waits.
void WriteLock(std::atomic<int32_t>& w) {
    for (;;) {
        if (w.fetch_sub(kLockFree, std::memory_order_acquire) - kLockFree == 0) return;
        w.fetch_add(kLockFree, std::memory_order_relaxed);
        while (w.load(std::memory_order_relaxed) != kLockFree) Pause();
    }
}

void WriteUnlock(std::atomic<int32_t>& w) { w.fetch_add(kLockFree, std::memory_order_release); }

struct WriteGuard {
    explicit WriteGuard(std::atomic<int32_t>& w) : mW(w) { WriteLock(w); }
    ~WriteGuard() { WriteUnlock(mW); }
    std::atomic<int32_t>& mW;
};

AsyncExecutorImpl* Impl(AsyncExecutor* e) { return static_cast<AsyncExecutorImpl*>(e); }

// True when the executor's thread never started or has ended by the deadline. A thread that was
// started but has not begun to run by then counts as running.
bool HasEnded(AsyncExecutor* e, const Thread::ThreadTime& deadline) {
    Thread::Thread& thread = Impl(e)->GetThread();
    if (!thread.GetDynamicData()) return true;
    return thread.WaitForEnd(deadline, nullptr) == Thread::Thread::kStatusEnded;
}

// Counterpart of the placement new in CreateAsyncExecutor, hence the explicit destructor call
// before the memory goes back.
void DestroyExecutor(AsyncExecutor* e, Allocator::ICoreAllocator* allocator) {
    e->~AsyncExecutor();
    allocator->Free(e, 0);
}

}  // namespace

// Registry

AsyncExecutor* CreateAsyncExecutor(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* entry) {
    // The executor keeps using the entry, so the key must stay in the map as long as the executor
    // lives. Null means an unknown kind or no memory.
    switch (entry->mnKind) {
    case kAsyncExecutorKindSequential: {
        void* m = allocator->Alloc(sizeof(UnixSequentialAsyncExecutorImpl), "UnixSequentialAsyncExecutorImpl", 0, 8);
        return m ? ::new (m) UnixSequentialAsyncExecutorImpl(allocator, entry) : nullptr;
    }
    case kAsyncExecutorKindConcurrent: {
        void* m =
                allocator->Alloc(sizeof(UnixConcurrentAsyncFileExecutorImpl), "UnixConcurrentAsyncExecutorImpl", 0, 8);
        return m ? ::new (m) UnixConcurrentAsyncFileExecutorImpl(allocator, entry) : nullptr;
    }
    default: return nullptr;
    }
}

int32_t PostAsyncStopCommand(AsyncExecutor* executor) {
    AsyncCommandRequest* stop = NewAsyncRequest<AsyncCommandRequest>(executor, uint32_t(kAsyncCommandStop));
    return stop ? executor->SubmitRequest(stop) : -1;
}

bool IsAsyncExecutorStopped(AsyncExecutor* executor) { return HasEnded(executor, Thread::kTimeoutImmediate); }

// True when no executor is left, also without a registry. The write lock is held during the waits
// too, so lookups spin until this returns.
bool StopAsyncExecutors(const Thread::ThreadTime& deadline) {
    AsyncRegistry* reg = gpRegistry.load(std::memory_order_acquire);
    if (!reg) return true;
    Allocator::ICoreAllocator* allocator = gpAsyncAllocator.load(std::memory_order_acquire);
    WriteGuard guard(reg->mnLock);
    bool firstPass = !reg->mbStopping;
    reg->mbStopping = true;
    if (firstPass) {
        for (auto it = reg->mMap.begin(); !(it == reg->mMap.end()); ++it)
            if (it->second) PostAsyncStopCommand(it->second);
    }
    // The deadline is one point in time for the whole loop, so the waits for several slow threads
    // do not add up.
    for (auto it = reg->mMap.begin(); !(it == reg->mMap.end());) {
        AsyncExecutor* e = it->second;
        if (e && !HasEnded(e, deadline)) {
            ++it;  // still running: it keeps its entry
            continue;
        }
        // A default slot must not outlive its executor, or the quick path would hand out a
        // destroyed object.
        for (auto*& d : reg->mpDefault)
            if (d == e) d = nullptr;
        if (e) DestroyExecutor(e, allocator);
        // The executor uses the key and the key points at the name, which fixes the order: destroy
        // the executor, save the name pointer, erase the entry, free the name.
        char* name = const_cast<char*>(it->first.mpName);
        it = reg->mMap.erase(it);
        if (name != gEmptyName) allocator->Free(name, 0);
    }
    return reg->mMap.empty();
}

size_t GetAsyncExecutorCount() {
    AsyncRegistry* reg = gpRegistry.load(std::memory_order_acquire);
    if (!reg) return 0;
    ReadLock(reg->mnLock);
    size_t n = reg->mMap.size();
    ReadUnlock(reg->mnLock);
    return n;
}

}  // namespace Internal

using namespace Internal;

void InitializeAsync(Allocator::ICoreAllocator* allocator) {
    if (gpRegistry.load(std::memory_order_acquire)) return;
    if (!allocator) allocator = IO::GetAllocator();
    if (!allocator) return;
    void* m = allocator->Alloc(sizeof(AsyncRegistry), "QuarnAsyncGlobal", 0, 8);
    if (!m) return;
    // Published before the registry, because readers load the registry first and then use the
    // allocator without a null check.
    gpAsyncAllocator.store(allocator, std::memory_order_release);
    gpRegistry.store(::new (m) AsyncRegistry(allocator), std::memory_order_release);
}

AsyncExecutor* GetAsyncExecutor(int32_t kind, int32_t id, const char* deviceName) {
    if (kind != kAsyncExecutorKindSequential && kind != kAsyncExecutorKindConcurrent) return nullptr;
    AsyncRegistry* reg = gpRegistry.load(std::memory_order_acquire);
    if (!reg) return nullptr;
    bool unnamed = !deviceName || !*deviceName;

    // Another thread may create the default executor between this unlock and the write lock below;
    // the insert then finds its entry.
    if (id == 0 && unnamed) {
        ReadLock(reg->mnLock);
        AsyncExecutor* e = reg->mpDefault[kind];
        ReadUnlock(reg->mnLock);
        if (e) return e;
    }

    Allocator::ICoreAllocator* allocator = gpAsyncAllocator.load(std::memory_order_acquire);
    WriteGuard guard(reg->mnLock);
    char* name = gEmptyName;
    if (!unnamed) {
        size_t len = std::strlen(deviceName);
        name = static_cast<char*>(allocator->Alloc(len + 1, "AsyncDeviceName", 0));
        if (!name) return nullptr;
        std::memcpy(name, deviceName, len + 1);
    }
    AsyncRegistryKey key{kind, id, name};
    std::pair<ExecutorMap::iterator, bool> result;
    try {
        result = reg->mMap.insert(key);
    } catch (const std::bad_alloc&) {
        if (name != gEmptyName) allocator->Free(name, 0);
        return nullptr;
    }
    // The key exists already, so the fresh copy of the name goes and the caller gets the executor
    // made earlier.
    if (!result.second) {
        if (name != gEmptyName) allocator->Free(name, 0);
        return result.first->second;
    }
    // The identity is the key inside the map, not the local one, which ends with this call.
    AsyncExecutor* e = CreateAsyncExecutor(allocator, &result.first->first);
    if (!e) {
        reg->mMap.erase(result.first);
        if (name != gEmptyName) allocator->Free(name, 0);
        return nullptr;
    }
    result.first->second = e;
    e->StartThread();
    if (id == 0 && unnamed) reg->mpDefault[kind] = e;
    return e;
}

// Makes at least one pass even when the deadline has gone by.
void ShutdownAsync(const Thread::ThreadTime& deadline) {
    AsyncRegistry* reg = gpRegistry.load(std::memory_order_acquire);
    if (!reg) return;
    bool empty = StopAsyncExecutors(deadline);
    while (!empty && Thread::GetThreadTime() < deadline) {
        Thread::ThreadSleep(Thread::ThreadTime(0, 1000000));
        empty = StopAsyncExecutors(deadline);
    }
    // Executors still running use their entries and the registry: then the registry stays, with
    // its stopping flag set, and a later shutdown finishes the job.
    if (!empty) return;
    Allocator::ICoreAllocator* allocator = gpAsyncAllocator.load(std::memory_order_acquire);
    // The pointer is cleared before the destructor runs, so that new calls turn back at their null
    // check.
    gpRegistry.store(nullptr, std::memory_order_release);
    gpAsyncAllocator.store(nullptr, std::memory_order_release);
    reg->~AsyncRegistry();
    allocator->Free(reg, sizeof(AsyncRegistry));
}

int32_t GetAsyncPollInterval() {
    AsyncRegistry* reg = gpRegistry.load(std::memory_order_acquire);
    return reg ? reg->mnPollInterval.load(std::memory_order_relaxed) : 1;
}

void SetAsyncPollInterval(int32_t milliseconds) {
    if (AsyncRegistry* reg = gpRegistry.load(std::memory_order_acquire))
        reg->mnPollInterval.store(milliseconds, std::memory_order_relaxed);
}

// Points into the registry, so it is valid only until ShutdownAsync frees it.
const AsyncSettings* GetAsyncSettings() {
    AsyncRegistry* reg = gpRegistry.load(std::memory_order_acquire);
    return reg ? &reg->mSettings : nullptr;
}

void SetAsyncSettings(const AsyncSettings& settings) {
    if (AsyncRegistry* reg = gpRegistry.load(std::memory_order_acquire)) reg->mSettings = settings;
}

}  // namespace Quarn::IO
