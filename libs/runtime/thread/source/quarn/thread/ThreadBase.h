// Base of the thread library: identities, the calling thread's priority,
// affinity, name and stack bounds, thread-local storage, ending a thread, the
// allocator and assertion hooks, and the library version.
#pragma once

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/thread/ThreadTime.h>

#include <pthread.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

namespace Quarn::Thread {

// The POSIX thread handle; 0 = none.
using ThreadId = pthread_t;
inline constexpr ThreadId kThreadIdInvalid = 0;
// The kernel's thread id (gettid); 0 = none.
using SysThreadId = uint32_t;
inline constexpr SysThreadId kSysThreadIdInvalid = 0;

// Results shared by every wait of the library.
enum : int {
    kResultError = -1,
    kResultTimeout = -2,
};

// Priorities are relative to the middle of the scheduling policy's range.
inline constexpr int kThreadPriorityDefault = 0;
inline constexpr int kThreadPriorityUnknown = INT_MIN;

// Processor values of start parameters.
inline constexpr int kProcessorDefault = -1;
inline constexpr int kProcessorByAffinityMask = -2;

struct QuarnThreadDynamicData;

// Identities.
ThreadId GetThreadId();
SysThreadId GetSysThreadId();
// The kernel id recorded by a thread of this library when it started (or the
// calling thread's own); 0 for an unknown thread.
SysThreadId GetSysThreadId(ThreadId id);
// The handle of the first table record with that kernel id; 0 when none.
ThreadId GetThreadId(SysThreadId id);
QuarnThreadDynamicData* FindThreadDynamicData(SysThreadId id);
QuarnThreadDynamicData* FindThreadDynamicData(ThreadId id);

namespace detail {
// Decimal text of an id in a 32-byte buffer.
struct ThreadIdToStringBuffer {
    explicit ThreadIdToStringBuffer(ThreadId id);
    const char* c_str() const { return mBuffer; }
    char mBuffer[32];
};
struct SysThreadIdToStringBuffer {
    explicit SysThreadIdToStringBuffer(SysThreadId id);
    const char* c_str() const { return mBuffer; }
    char mBuffer[32];
};
}  // namespace detail

// Priority of the calling thread.
int GetThreadPriority();
bool SetThreadPriority(int priority);

// Processors: the processors available to the process when it started
// (sched_getaffinity, else sysconf), at least 1, at most 64. Bit i of an
// affinity mask names the i-th of them.
int GetProcessorCount();
uint64_t GetAvailableCpuAffinityMask();
void SetThreadProcessor(int processor);
int GetThreadProcessor();
// Stores the mask (reduced to the available processors) in the thread's
// record and binds the thread to those processors. Threads without a record
// are left alone.
void SetThreadAffinityMask(const ThreadId& id, uint64_t mask);
void SetThreadAffinityMask(uint64_t mask);
uint64_t GetThreadAffinityMask(const ThreadId& id);
uint64_t GetThreadAffinityMask();

// Names: a record keeps 63 characters, the operating system the first 15 bytes.
inline constexpr size_t kThreadNameCapacity = 64;
inline constexpr size_t kSystemThreadNameLength = 15;
void SetThreadName(const char* name);
void SetThreadName(const ThreadId& id, const char* name);
const char* GetThreadName();
const char* GetThreadName(const ThreadId& id);
// Gives the calling thread's name to the operating system, which keeps the first
// kSystemThreadNameLength bytes; the library's record is left alone. Every name the system
// shows goes through here.
void SetSystemThreadName(std::string_view name);

namespace Internal {
void SetThreadName(QuarnThreadDynamicData* data);
ThreadId GetId(QuarnThreadDynamicData* data);
}  // namespace Internal

// Thread-local storage slot (a POSIX thread-specific key).
class ThreadLocalStorage {
public:
    ThreadLocalStorage();
    ~ThreadLocalStorage();
    ThreadLocalStorage(const ThreadLocalStorage&) = delete;
    ThreadLocalStorage& operator=(const ThreadLocalStorage&) = delete;

    void* GetValue();
    bool SetValue(const void* value);

private:
    pthread_key_t mKey{};
    int mResult = -1;  // 0 when the key was created
};

class ThreadLocalStorageFactory {
public:
    static ThreadLocalStorage* CreateThreadLocalStorage();
    static void DestroyThreadLocalStorage(ThreadLocalStorage* storage);
    static size_t GetThreadLocalStorageSize();
    static ThreadLocalStorage* ConstructThreadLocalStorage(void* memory);
    static void DestructThreadLocalStorage(ThreadLocalStorage* storage);
};

// Stack bounds of the calling thread. The base is the high end of the stack.
void* GetThreadStackBase();
void SetStackBase(void* base);
void* GetStackBase();
void* GetStackLimit();
bool GetPthreadStackInfo(void** base, void** limit);
void GetInstructionPointer(void*& p);

// Ends the calling thread with the given result; never returns.
[[noreturn]] void ThreadEnd(intptr_t result);

// Hooks.
using Allocator = Quarn::Allocator::ICoreAllocator;
void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator);
Quarn::Allocator::ICoreAllocator* GetAllocator();

using AssertionFailureFunction = void (*)(const char* text, void* context);
void SetAssertionFailureFunction(AssertionFailureFunction function, void* context);
void AssertionFailure(const char* text);
void AssertionFailureV(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {
// The allocation rule of the library: the installed allocator, else the
// program's operator new and delete.
void* Allocate(size_t size, const char* tag);
void Free(void* memory);
void* AllocateArray(size_t size, const char* tag);
void FreeArray(void* memory);
// A default-constructed object in memory from the allocation rule; null without memory.
template <typename T>
T* CreateObject(const char* tag) {
    void* memory = Allocate(sizeof(T), tag);
    return memory ? new (memory) T() : nullptr;
}
// Destroys and frees an object of CreateObject; nothing for null.
template <typename T>
void DestroyObject(T* object) {
    if (!object) return;
    object->~T();
    Free(object);
}
// The scheduling priority of the policy for a library priority: the middle of
// the policy's range plus the priority (minus it when the range is reversed),
// clamped to the range.
int MapPriority(int policy, int priority);
// The library priority of a thread: 0 when its parameters cannot be read or
// its policy is SCHED_OTHER.
int GetPriority(ThreadId id);
// Sets a thread's priority mapped for its policy; SCHED_OTHER (or any policy,
// with alwaysFifo) becomes SCHED_FIFO. False when the parameters cannot be read
// or set.
bool SetPriority(ThreadId id, int priority, bool alwaysFifo);
// True when the deadline is not later than now; never for kTimeoutNone, which
// stays "no time-out" also once the clock has passed its seconds.
bool DeadlinePassed(const ThreadTime& deadline);
// Stores the mask (all ones: the available mask; reduced to the available
// processors) in the record and binds the thread to those processors.
void ApplyAffinityMask(QuarnThreadDynamicData* data, ThreadId id, uint64_t mask);
// Reports through AssertionFailureV and stops the process.
[[noreturn]] void FatalStop(const char* format, int error);
}  // namespace detail

// Version.
struct Version {
    int mMajor;
    int mMinor;
    int mPatch;
};
const Version* GetVersion();
bool CheckVersion(int major, int minor, int patch);

}  // namespace Quarn::Thread
