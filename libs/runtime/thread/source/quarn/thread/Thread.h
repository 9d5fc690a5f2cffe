// Thread objects: start a thread on a function or an IRunnable, wait for its
// end, read its status and result, and adjust its name, priority and affinity.
#pragma once

#include <quarn/thread/Runnable.h>
#include <quarn/thread/ThreadBase.h>
#include <quarn/thread/ThreadDynamicData.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Quarn::Thread {

struct ThreadParameters {
    void* mpStack = nullptr;  // lowest address of a caller-provided stack of mnStackSize bytes
    size_t mnStackSize = 0;   // 0: the system default
    int mnPriority = kThreadPriorityDefault;
    int mnProcessor = kProcessorDefault;  // kProcessorByAffinityMask: bind to mnAffinityMask
    const char* mpName = "";              // copied when the thread starts
    uint64_t mnAffinityMask = ~uint64_t(0);
    bool mbDisablePriorityBoost = false;  // not used on this platform

    ThreadParameters() = default;
};

class Thread {
public:
    enum Status {
        kStatusNone = kThreadStatusNone,
        kStatusRunning = kThreadStatusRunning,
        kStatusEnded = kThreadStatusEnded,
    };

    Thread();
    Thread(const Thread& other);
    Thread& operator=(const Thread& other);
    ~Thread();

    // The new thread's handle, 0 when it could not be started. A non-zero
    // priority asks for real-time scheduling; where the system refuses it the
    // thread starts with the scheduling it inherits.
    ThreadId Begin(RunnableFunction function, void* context = nullptr, const ThreadParameters* parameters = nullptr,
                   RunnableFunctionUserWrapper wrapper = GetGlobalRunnableFunctionUserWrapper());
    ThreadId Begin(IRunnable* runnable, void* context = nullptr, const ThreadParameters* parameters = nullptr,
                   RunnableClassUserWrapper wrapper = GetGlobalRunnableClassUserWrapper());

    // kStatusEnded (the thread is joined; its result stored in returnValue),
    // kStatusRunning when the deadline passed first, kStatusNone when there is
    // no thread or it did not begin to run before the deadline. Safe to call
    // from several threads at once: the thread is joined exactly once.
    Status WaitForEnd(const ThreadTime& deadline = kTimeoutNone, intptr_t* returnValue = nullptr);
    Status GetStatus(intptr_t* returnValue = nullptr) const;

    ThreadId GetId() const;
    int GetPriority() const;
    bool SetPriority(int priority);
    void SetProcessor(int) {}
    void Wake() {}
    void SetAffinityMask(uint64_t mask);
    uint64_t GetAffinityMask() const;
    const char* GetName() const;
    void SetName(const char* name);

    static RunnableFunctionUserWrapper GetGlobalRunnableFunctionUserWrapper();
    static RunnableClassUserWrapper GetGlobalRunnableClassUserWrapper();
    // Set once: later calls have no effect.
    static void SetGlobalRunnableFunctionUserWrapper(RunnableFunctionUserWrapper wrapper);
    static void SetGlobalRunnableClassUserWrapper(RunnableClassUserWrapper wrapper);

    static std::atomic<int> sDefaultProcessor;
    static std::atomic<uint64_t> sDefaultProcessorMask;

    QuarnThreadDynamicData* GetDynamicData() const { return mpData.load(std::memory_order_acquire); }

private:
    ThreadId BeginThreadInternal(RunnableFunction function, IRunnable* runnable, void* context,
                                 const ThreadParameters* parameters, RunnableFunctionUserWrapper functionWrapper,
                                 RunnableClassUserWrapper classWrapper);

    std::atomic<QuarnThreadDynamicData*> mpData{nullptr};
};

// The code every dedicated thread runs first, on itself (the named-thread factories call
// RunThreadStartHook before the thread's body). Null: none. The crash handler sets one that
// gives the thread an alternate signal stack.
using ThreadStartHook = void (*)();
void SetThreadStartHook(ThreadStartHook hook);
ThreadStartHook GetThreadStartHook();
void RunThreadStartHook();

// Starts a thread that runs the callable (after the start hook) with the parameters, whose
// name names it. The thread object is returned; it has no thread (GetId() 0) when none could be
// started, and then the callable is dropped without running.
Thread MakeThread(std::function<void()> function, const ThreadParameters& parameters = ThreadParameters());

class ThreadFactory {
public:
    static Thread* CreateThread();
    static void DestroyThread(Thread* thread);
    static size_t GetThreadSize();
    static Thread* ConstructThread(void* memory);
    static void DestructThread(Thread* thread);
};

}  // namespace Quarn::Thread
