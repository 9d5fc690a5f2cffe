/*
 * Supplies the services the thread code rests on: memory and assertion hooks, time and sleep,
 * thread ids, priorities, affinity, names, thread-local slots and stack bounds. Functions that act
 * on a given thread work through its handle or look up its QuarnThreadDynamicData record, the
 * calling thread's own directly and another's by id. Processor numbers are the library's own and
 * are translated to the system's through a list made once at start-up.
 */
#include <quarn/thread/ThreadBase.h>

#include <quarn/thread/NoDestructor.h>
#include <quarn/thread/ThreadDynamicData.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Quarn::Thread {

// ---------------------------------------------------------------------------
// Hooks and the allocation rule

namespace {
std::atomic<Quarn::Allocator::ICoreAllocator*> gpAllocator{nullptr};
std::atomic<AssertionFailureFunction> gpAssertionFailureFunction{nullptr};
std::atomic<void*> gpAssertionFailureContext{nullptr};
constexpr Version gVersion{1, 35, 4};
}  // namespace

// Allocate and Free each ask for the allocator at the moment of the call, so one set or changed
// while blocks are live would be given blocks it did not allocate. Set it before the first
// allocation.
void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) { gpAllocator.store(allocator); }
Quarn::Allocator::ICoreAllocator* GetAllocator() { return gpAllocator.load(); }

void SetAssertionFailureFunction(AssertionFailureFunction function, void* context) {
    // The context goes first, so that a thread which sees the first function set also finds its
    // context.
    gpAssertionFailureContext.store(context);
    gpAssertionFailureFunction.store(function);
}

void AssertionFailure(const char* text) {
    if (AssertionFailureFunction function = gpAssertionFailureFunction.load())
        function(text, gpAssertionFailureContext.load());
}

void AssertionFailureV(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length > 0) {
        buffer[sizeof(buffer) - 1] = 0;
        AssertionFailure(buffer);
    }
}

namespace detail {

void* Allocate(size_t size, const char* tag) {
    if (Quarn::Allocator::ICoreAllocator* allocator = gpAllocator.load()) return allocator->Alloc(size, tag, 0);
    return ::operator new(size);
}

void Free(void* memory) {
    if (!memory) return;
    if (Quarn::Allocator::ICoreAllocator* allocator = gpAllocator.load()) allocator->Free(memory, 0);
    else ::operator delete(memory);
}

void* AllocateArray(size_t size, const char* tag) {
    if (Quarn::Allocator::ICoreAllocator* allocator = gpAllocator.load()) return allocator->Alloc(size, tag, 0);
    return ::operator new[](size);
}

void FreeArray(void* memory) {
    if (!memory) return;
    if (Quarn::Allocator::ICoreAllocator* allocator = gpAllocator.load()) allocator->Free(memory, 0);
    else ::operator delete[](memory);
}

void FatalStop(const char* format, int error) {
    AssertionFailureV(format, error);
    std::abort();
}

// A deadline equal to the present counts as passed; kTimeoutNone never passes.
bool DeadlinePassed(const ThreadTime& deadline) { return deadline != kTimeoutNone && !(deadline > GetThreadTime()); }

int MapPriority(int policy, int priority) {
    int min = sched_get_priority_min(policy);
    int max = sched_get_priority_max(policy);
    int lo = std::min(min, max);
    int hi = std::max(min, max);
    // Priority 0 is the middle of the policy's range: for SCHED_FIFO on Linux, 1 to 99, 0 gives
    // 50, 1 gives 51 and 100 is clamped to 99. The sum is taken in long long so that an extreme
    // int cannot overflow before the clamp.
    long long value = (lo + hi) / 2 + (min > max ? -(long long)priority : (long long)priority);
    return (int)std::clamp<long long>(value, lo, hi);
}

}  // namespace detail

const Version* GetVersion() { return &gVersion; }

bool CheckVersion(int major, int minor, int patch) {
    return major == gVersion.mMajor && minor == gVersion.mMinor && patch == gVersion.mPatch;
}

// ---------------------------------------------------------------------------
// Time

ThreadTime GetThreadTime() {
    timespec ts{};
    // Deadlines are compared with this wall clock, so setting the system time brings them nearer
    // or further off.
    clock_gettime(CLOCK_REALTIME, &ts);
    return ThreadTime(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec));
}

void ThreadSleep(const ThreadTime& interval) {
    if (interval == kTimeoutImmediate) {
        sched_yield();
        return;
    }
    timespec ts = interval.ToTimespec();
    // A signal may end the sleep early and the rest is not made up, so a caller that waits for a
    // condition checks it again, as WaitForEnd does in its loop.
    nanosleep(&ts, nullptr);
}

// ---------------------------------------------------------------------------
// Identities

namespace {
thread_local SysThreadId tSysThreadId = 0;

// The child of a fork runs on a new kernel thread: the id kept from the parent
// is dropped, and the forking thread's record gets the new one.
void RenewSysThreadIdInChild() {
    // Must come first: GetSysThreadId would otherwise return the parent's cached id for the record
    // below.
    tSysThreadId = 0;
    if (QuarnThreadDynamicData* data = GetCurrentThreadDynamicData()) data->mSysThreadId.store(GetSysThreadId());
}
[[maybe_unused]] const int sAtForkResult = pthread_atfork(nullptr, nullptr, RenewSysThreadIdInChild);
}  // namespace

ThreadId GetThreadId() { return pthread_self(); }

SysThreadId GetSysThreadId() {
    // 0 marks an id not yet asked for, so the system call is made once per thread, and again in
    // the child of a fork.
    if (tSysThreadId == 0) tSysThreadId = static_cast<SysThreadId>(syscall(SYS_gettid));
    return tSysThreadId;
}

SysThreadId GetSysThreadId(ThreadId id) {
    if (id == kThreadIdInvalid) return kSysThreadIdInvalid;
    if (pthread_equal(id, pthread_self())) return GetSysThreadId();
    QuarnThreadDynamicData* data = FindThreadDynamicData(id);
    return data ? data->mSysThreadId.load() : kSysThreadIdInvalid;
}

ThreadId GetThreadId(SysThreadId id) {
    QuarnThreadDynamicData* data = FindThreadDynamicData(id);
    return data ? data->mThreadId.load() : kThreadIdInvalid;
}

namespace detail {

ThreadIdToStringBuffer::ThreadIdToStringBuffer(ThreadId id) {
    // Only the low 32 bits are printed, as a signed number: a handle ending in ffffffff gives -1,
    // and handles that differ only above those bits give the same text.
    std::snprintf(mBuffer, sizeof(mBuffer), "%d", static_cast<int>(static_cast<uint32_t>(id)));
}

SysThreadIdToStringBuffer::SysThreadIdToStringBuffer(SysThreadId id) {
    std::snprintf(mBuffer, sizeof(mBuffer), "%d", static_cast<int>(id));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Priority

namespace detail {

// The reverse of MapPriority: SCHED_FIFO 51 gives 51 - 50 = 1. Clamped values do not come back:
// 100 was set as 99 and reads as 49. A failed query gives 0, the same as normal scheduling.
int GetPriority(ThreadId id) {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(id, &policy, &param) != 0 || policy == SCHED_OTHER) return 0;
    int min = sched_get_priority_min(policy);
    int max = sched_get_priority_max(policy);
    int value = param.sched_priority - (min + max) / 2;
    return min < max ? value : -value;
}

bool SetPriority(ThreadId id, int priority, bool alwaysFifo) {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(id, &policy, &param) != 0) return false;
    // A thread with normal scheduling is moved to real time, as its own range on Linux leaves no
    // room for priorities; SCHED_RR survives unless alwaysFifo is set.
    if (alwaysFifo || policy == SCHED_OTHER) policy = SCHED_FIFO;
    param.sched_priority = MapPriority(policy, priority);
    return pthread_setschedparam(id, policy, &param) == 0;
}

}  // namespace detail

int GetThreadPriority() { return detail::GetPriority(pthread_self()); }

bool SetThreadPriority(int priority) { return detail::SetPriority(pthread_self(), priority, false); }

// ---------------------------------------------------------------------------
// Processors and affinity

namespace {

// The processors the process may use: processor i of the library is the
// system's processor mCpus[i].
struct ProcessorSet {
    int mCount = 0;
    int mCpus[64] = {};
};

ProcessorSet FindProcessors() {
    ProcessorSet processors;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        // With system processors 2, 3 and 6 allowed, mCount is 3 and library processor 1 is system
        // processor 3. The cap of 64 matches the bits of an affinity mask.
        for (int cpu = 0; cpu < CPU_SETSIZE && processors.mCount < 64; ++cpu)
            if (CPU_ISSET(cpu, &set)) processors.mCpus[processors.mCount++] = cpu;
    }
    // Without a usable answer the processors are taken to be 0 to n-1; the clamp turns a failed
    // sysconf, -1, into one processor.
    if (processors.mCount <= 0) {
        int count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        if (count <= 0) count = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
        processors.mCount = std::clamp(count, 1, 64);
        for (int i = 0; i < processors.mCount; ++i) processors.mCpus[i] = i;
    }
    return processors;
}

// Found once; static initialisers of other units may ask before this unit's ran.
const ProcessorSet& Processors() {
    static const ProcessorSet processors = FindProcessors();
    return processors;
}
// Found at start-up, before any thread of the program is bound.
[[maybe_unused]] const ProcessorSet& sProcessors = Processors();

}  // namespace

int GetProcessorCount() { return Processors().mCount; }

uint64_t GetAvailableCpuAffinityMask() {
    int n = GetProcessorCount();
    // For 3 processors this is (1 << 3) - 1 = 7. 64 needs its own case because shifting a 64-bit
    // value by 64 is undefined.
    return n >= 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1);
}

namespace {
// The record of a thread: the calling thread's own, or the table's.
QuarnThreadDynamicData* RecordOf(const ThreadId& id) {
    return pthread_equal(id, pthread_self()) ? GetCurrentThreadDynamicData() : FindThreadDynamicData(id);
}
}  // namespace

void SetThreadProcessor(int) {}
int GetThreadProcessor() { return 0; }

namespace detail {

void ApplyAffinityMask(QuarnThreadDynamicData* data, ThreadId id, uint64_t mask) {
    uint64_t available = GetAvailableCpuAffinityMask();
    if (mask == ~uint64_t(0)) mask = available;
    mask &= available;
    if (!data) return;
    // Recorded whether or not the system accepts the binding below, so readers get the mask asked
    // for, cut to the available processors.
    data->mnAffinityMask.store(mask);
    const ProcessorSet& processors = Processors();
    cpu_set_t set;
    CPU_ZERO(&set);
    // Mask bits are library numbers: with mCpus 2, 3, 6 a mask of 5 (bits 0 and 2) selects system
    // processors 2 and 6.
    for (int i = 0; i < processors.mCount; ++i)
        if (mask & (uint64_t(1) << i)) CPU_SET(processors.mCpus[i], &set);
    // An empty set, or one the process may not use, leaves the binding alone.
    if (CPU_COUNT(&set) > 0 && id != kThreadIdInvalid) pthread_setaffinity_np(id, sizeof(set), &set);
}

}  // namespace detail

void SetThreadAffinityMask(const ThreadId& id, uint64_t mask) {
    QuarnThreadDynamicData* data = RecordOf(id);
    detail::ApplyAffinityMask(data, id, mask);
}

void SetThreadAffinityMask(uint64_t mask) { SetThreadAffinityMask(pthread_self(), mask); }

uint64_t GetThreadAffinityMask(const ThreadId& id) {
    QuarnThreadDynamicData* data = RecordOf(id);
    return data ? data->mnAffinityMask.load() : ~uint64_t(0);
}

uint64_t GetThreadAffinityMask() { return GetThreadAffinityMask(pthread_self()); }

// ---------------------------------------------------------------------------
// Names

void SetThreadName(const char* name) { SetThreadName(pthread_self(), name); }

void SetThreadName(const ThreadId& id, const char* name) {
    bool self = pthread_equal(id, pthread_self());
    QuarnThreadDynamicData* data = RecordOf(id);
    if (!data || !name) return;
    if (name != data->mName) detail::CopyThreadName(data->mName, name);
    if (self) SetSystemThreadName(data->mName);
}

const char* GetThreadName() {
    QuarnThreadDynamicData* data = GetCurrentThreadDynamicData();
    return data ? data->mName : "";
}

const char* GetThreadName(const ThreadId& id) {
    QuarnThreadDynamicData* data = RecordOf(id);
    return data ? data->mName : "";
}

void SetSystemThreadName(std::string_view name) {
    // Zero-filled with one spare byte, so that a cut name still ends in a null; the view itself
    // need not have one.
    char buffer[kSystemThreadNameLength + 1] = {};
    std::memcpy(buffer, name.data(), std::min(name.size(), kSystemThreadNameLength));
    pthread_setname_np(pthread_self(), buffer);
}

namespace Internal {

void SetThreadName(QuarnThreadDynamicData* data) {
    if (data && data == GetCurrentThreadDynamicData()) SetSystemThreadName(data->mName);
}

ThreadId GetId(QuarnThreadDynamicData* data) { return data ? data->mThreadId.load() : kThreadIdInvalid; }

}  // namespace Internal

// ---------------------------------------------------------------------------
// Thread-local storage

ThreadLocalStorage::ThreadLocalStorage() { mResult = pthread_key_create(&mKey, nullptr); }

ThreadLocalStorage::~ThreadLocalStorage() {
    // Deletes the key only if it was created. Stored values are not freed, here or at a thread's
    // end, since the key has no destructor.
    if (mResult == 0) pthread_key_delete(mKey);
}

void* ThreadLocalStorage::GetValue() { return mResult == 0 ? pthread_getspecific(mKey) : nullptr; }

bool ThreadLocalStorage::SetValue(const void* value) { return mResult == 0 && pthread_setspecific(mKey, value) == 0; }

namespace {
constexpr const char* kThreadLocalStorageTag = "QuarnThread/ThreadLocalStorage";
}

ThreadLocalStorage* ThreadLocalStorageFactory::CreateThreadLocalStorage() {
    return detail::CreateObject<ThreadLocalStorage>(kThreadLocalStorageTag);
}

void ThreadLocalStorageFactory::DestroyThreadLocalStorage(ThreadLocalStorage* storage) {
    detail::DestroyObject(storage);
}

size_t ThreadLocalStorageFactory::GetThreadLocalStorageSize() { return sizeof(ThreadLocalStorage); }

ThreadLocalStorage* ThreadLocalStorageFactory::ConstructThreadLocalStorage(void* memory) {
    return new (memory) ThreadLocalStorage();
}

void ThreadLocalStorageFactory::DestructThreadLocalStorage(ThreadLocalStorage* storage) {
    if (storage) storage->~ThreadLocalStorage();
}

// ---------------------------------------------------------------------------
// Stack bounds

namespace {

// The slot of SetStackBase. Never destroyed: threads may outlive static destruction.
ThreadLocalStorage& StackBaseSlot() {
    static NoDestructor<ThreadLocalStorage> slot;
    return *slot;
}
[[maybe_unused]] ThreadLocalStorage& sStackBase = StackBaseSlot();

// Lowest address and size of the calling thread's stack.
bool QueryStack(char** low, size_t* size) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* address = nullptr;
    size_t length = 0;
    int result = pthread_attr_getstack(&attr, &address, &length);
    pthread_attr_destroy(&attr);
    if (result != 0 || !address) return false;
    *low = static_cast<char*>(address);
    *size = length;
    return true;
}

}  // namespace

void* GetThreadStackBase() {
    char* low = nullptr;
    size_t size = 0;
    return QueryStack(&low, &size) ? low + size : nullptr;
}

void SetStackBase(void* base) {
    // Null stands for the current frame. The value is kept per thread, and GetStackBase uses it
    // only when the system query fails.
    if (!base) base = __builtin_frame_address(0);
    StackBaseSlot().SetValue(base);
}

void* GetStackBase() {
    void* base = GetThreadStackBase();
    return base ? base : StackBaseSlot().GetValue();
}

void* GetStackLimit() {
    char* low = nullptr;
    size_t size = 0;
    if (QueryStack(&low, &size)) return low;
    // Without the query, the start of the 4096-byte page holding the current frame serves as the
    // limit: frame 0x12345 gives 0x12000.
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~uintptr_t(4095));
}

bool GetPthreadStackInfo(void** base, void** limit) {
    char* low = nullptr;
    size_t size = 0;
    bool found = QueryStack(&low, &size);
    // Either pointer may be null. On failure both results become null, which RecordStack then
    // replaces with its fallbacks.
    if (base) *base = found ? low + size : nullptr;
    if (limit) *limit = found ? low : nullptr;
    return found;
}

// Must stay out of line: inlined, it would report the return address of its caller's frame, not
// the point of the call.
__attribute__((noinline)) void GetInstructionPointer(void*& p) { p = __builtin_return_address(0); }

// ---------------------------------------------------------------------------
// Ending

void ThreadEnd(intptr_t result) {
    QuarnThreadDynamicData* data = GetCurrentThreadDynamicData();
    // Does for an early exit what RunThread does after a normal return, which is not reached once
    // pthread_exit is called. A record marked external is left out, as no RunThread stands behind
    // it; the thread-local destructor in Thread.cpp gives it up.
    if (data && !data->mbExternal) detail::FinishThread(data, result);
    pthread_exit(reinterpret_cast<void*>(result));
}

}  // namespace Quarn::Thread
