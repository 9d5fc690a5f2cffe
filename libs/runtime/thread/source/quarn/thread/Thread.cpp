/*
 * Starts POSIX threads and lets several Thread objects share one reference-counted record of a
 * thread's handle, status, name and result. Begin fills a record in BeginThreadInternal and hands
 * it to RunThread on the new thread, which runs the target and passes its value to
 * detail::FinishThread. Two semaphores and the run mutex order the steps: Begin posts the begin
 * semaphore, the new thread then posts the start semaphore, and WaitForEnd waits for that and then
 * for the run mutex before it joins.
 */
#include <quarn/thread/Thread.h>

#include <unistd.h>

#include <memory>
#include <new>

namespace Quarn::Thread {

std::atomic<int> Thread::sDefaultProcessor{kProcessorByAffinityMask};
std::atomic<uint64_t> Thread::sDefaultProcessorMask{~uint64_t(0)};

namespace {

std::atomic<RunnableFunctionUserWrapper> sGlobalRunnableFunctionUserWrapper{nullptr};
std::atomic<ThreadStartHook> sThreadStartHook{nullptr};
std::atomic<RunnableClassUserWrapper> sGlobalRunnableClassUserWrapper{nullptr};

// Must run on the thread whose record is filled, because the stack queries look at the calling
// thread. The base is the high end of the stack, the limit the low end.
void RecordStack(QuarnThreadDynamicData* data) {
    void* base = nullptr;
    void* limit = nullptr;
    if (!GetPthreadStackInfo(&base, &limit)) {
        base = GetStackBase();
        limit = GetStackLimit();
    }
    data->mpStackBase = base;
    data->mpStackLimit = limit;
}

// The record of a thread this library did not start (made when such a thread
// starts one). It is given up when that thread ends, so that a later thread
// with the same handle is not mistaken for it.
struct ExternalRecord {
    QuarnThreadDynamicData* mpData = nullptr;
    // Runs at the end of a thread for which EnsureCurrentThreadRecord made a record. The ids are
    // zeroed before the two releases, which balance the two AddRef calls made there, since the
    // record may be gone after the last one.
    ~ExternalRecord() {
        if (!mpData) return;
        if (GetCurrentThreadDynamicData() == mpData) detail::SetCurrentThreadDynamicData(nullptr);
        mpData->mThreadId.store(0);
        mpData->mSysThreadId.store(0);
        QuarnThreadDynamicData* data = mpData;
        mpData = nullptr;
        data->Release();
        data->Release();
    }
};
thread_local ExternalRecord tExternalRecord;

void EnsureCurrentThreadRecord() {
    if (GetCurrentThreadDynamicData()) return;
    QuarnThreadDynamicData* data = AllocateThreadDynamicData();
    if (!data) return;
    data->mbExternal = true;
    data->mThreadId.store(pthread_self());
    data->mSysThreadId.store(GetSysThreadId());
    detail::CopyThreadName(data->mName, "external");
    RecordStack(data);
    data->AddRef();
    data->AddRef();
    detail::SetCurrentThreadDynamicData(data);
    tExternalRecord.mpData = data;
}

void* RunThread(void* argument) {
    auto* data = static_cast<QuarnThreadDynamicData*>(argument);
    data->mSysThreadId.store(GetSysThreadId());
    detail::SetCurrentThreadDynamicData(data);
    // Taken before the start semaphore is posted: WaitForEnd locks this mutex as soon as it gets
    // past that semaphore, and would otherwise find it free while the thread still runs.
    data->RunMutex().Lock(kTimeoutNone);
    // Begin has finished its bookkeeping once this is posted. (Begin does not
    // hold the run mutex itself, so that callers may start threads while
    // holding locks that the new thread takes.)
    data->BeginSemaphore().Wait(kTimeoutNone);
    data->mnProcessId.store(getpid());
    data->StartSemaphore().Post(1);
    data->mnStatus.store(kThreadStatusRunning);
    RecordStack(data);
    if (data->mName[0]) SetSystemThreadName(data->mName);

    intptr_t value;
    // Begin sets either a runnable or a function. A wrapper is called in place of the target, with
    // the target and the context as arguments, and what it returns becomes the thread's result.
    if (data->mpStartRunnable) {
        value = data->mpClassWrapper ? data->mpClassWrapper(data->mpStartRunnable, data->mpContext)
                                     : data->mpStartRunnable->Run(data->mpContext);
    } else {
        value = data->mpFunctionWrapper ? data->mpFunctionWrapper(data->mpStartFunction, data->mpContext)
                                        : data->mpStartFunction(data->mpContext);
    }
    detail::FinishThread(data, value);
    return reinterpret_cast<void*>(value);
}

// Joins the record's thread unless another waiter already has.
void JoinOnce(QuarnThreadDynamicData* data) {
    // The exchange hands the handle to one caller, as a pthread may be joined only once; later
    // callers get 0 and skip the join. It also means GetId returns 0 after a join.
    ThreadId id = data->mThreadId.exchange(0);
    if (id != kThreadIdInvalid) pthread_join(id, nullptr);
}

}  // namespace

Thread::Thread() = default;

Thread::Thread(const Thread& other) {
    QuarnThreadDynamicData* data = other.GetDynamicData();
    if (data) data->AddRef();
    mpData.store(data);
}

Thread& Thread::operator=(const Thread& other) {
    QuarnThreadDynamicData* data = other.GetDynamicData();
    // The new record gains its reference before the old one loses one, so assigning an object to
    // itself cannot drop the count to zero on the way.
    if (data) data->AddRef();
    QuarnThreadDynamicData* old = mpData.exchange(data);
    if (old) old->Release();
    return *this;
}

Thread::~Thread() {
    // Gives up this object's reference but neither waits for the thread nor stops it; a running
    // thread holds a reference of its own.
    if (QuarnThreadDynamicData* data = mpData.exchange(nullptr)) data->Release();
}

ThreadId Thread::Begin(RunnableFunction function, void* context, const ThreadParameters* parameters,
                       RunnableFunctionUserWrapper wrapper) {
    if (!function) return kThreadIdInvalid;
    ThreadId id = BeginThreadInternal(function, nullptr, context, parameters, wrapper, nullptr);
    if (id != kThreadIdInvalid && parameters && parameters->mnProcessor == kProcessorByAffinityMask)
        detail::ApplyAffinityMask(GetDynamicData(), id, parameters->mnAffinityMask);
    return id;
}

ThreadId Thread::Begin(IRunnable* runnable, void* context, const ThreadParameters* parameters,
                       RunnableClassUserWrapper wrapper) {
    if (!runnable) return kThreadIdInvalid;
    ThreadId id = BeginThreadInternal(nullptr, runnable, context, parameters, nullptr, wrapper);
    if (id != kThreadIdInvalid && parameters && parameters->mnProcessor == kProcessorByAffinityMask)
        detail::ApplyAffinityMask(GetDynamicData(), id, parameters->mnAffinityMask);
    return id;
}

ThreadId Thread::BeginThreadInternal(RunnableFunction function, IRunnable* runnable, void* context,
                                     const ThreadParameters* parameters, RunnableFunctionUserWrapper functionWrapper,
                                     RunnableClassUserWrapper classWrapper) {
    EnsureCurrentThreadRecord();
    // The object lets go of its previous thread first, which carries on without it. From here a
    // failed Begin leaves the object empty.
    if (QuarnThreadDynamicData* old = mpData.exchange(nullptr)) old->Release();

    QuarnThreadDynamicData* data = AllocateThreadDynamicData();
    if (!data) return kThreadIdInvalid;
    data->AddRef();  // this object's
    data->AddRef();  // the new thread's
    data->AddRef();  // this call's
    data->mpStartFunction = function;
    data->mpStartRunnable = runnable;
    data->mpContext = context;
    data->mpFunctionWrapper = functionWrapper;
    data->mpClassWrapper = classWrapper;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    bool explicitScheduling = false;
    if (parameters) {
        // The remainder wraps a processor number past the end: with 8 processors, 10 becomes 2.
        // GetProcessorCount is at least 1, so the division is defined.
        data->mnProcessor = parameters->mnProcessor % GetProcessorCount();
        data->mnAffinityMask.store(parameters->mnAffinityMask);
        data->mnPriority = parameters->mnPriority;
        if (parameters->mpName) detail::CopyThreadName(data->mName, parameters->mpName);
        if (parameters->mpStack && parameters->mnStackSize)
            pthread_attr_setstack(&attr, parameters->mpStack, parameters->mnStackSize);
        else if (parameters->mnStackSize) pthread_attr_setstacksize(&attr, parameters->mnStackSize);
        // Priority 0 and below keep the inherited scheduling; a raised one asks for real time.
        // A lowered priority must never outrank the normal threads of the machine.
        if (parameters->mnPriority > kThreadPriorityDefault) {
            sched_param param{};
            param.sched_priority = detail::MapPriority(SCHED_FIFO, parameters->mnPriority);
            // Without PTHREAD_EXPLICIT_SCHED the policy and priority in the attributes would be
            // ignored in favour of the creator's.
            explicitScheduling = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
                                 pthread_attr_setschedpolicy(&attr, SCHED_FIFO) == 0 &&
                                 pthread_attr_setschedparam(&attr, &param) == 0;
            if (!explicitScheduling) pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        }
    }
    // Published before the thread exists, so code on the new thread can already find its record
    // through this object. The release pairs with the acquire in GetDynamicData.
    mpData.store(data, std::memory_order_release);

    pthread_t handle{};
    int result = pthread_create(&handle, &attr, RunThread, data);
    if (result != 0 && explicitScheduling) {
        // Real-time scheduling refused (an unprivileged user): start with the
        // inherited scheduling instead.
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        result = pthread_create(&handle, &attr, RunThread, data);
    }
    pthread_attr_destroy(&attr);

    if (result != 0) {
        // Emptied before the releases, so the object does not keep a pointer to a record that the
        // last of them gives up. The three releases match the three AddRef calls above.
        mpData.store(nullptr);
        data->Release();
        data->Release();
        data->Release();
        return kThreadIdInvalid;
    }
    // Stored before the begin semaphore is posted, so that the thread's own code never runs with a
    // missing handle in its record.
    data->mThreadId.store(handle);
    if (data->mnProcessor == kProcessorByAffinityMask)
        detail::ApplyAffinityMask(data, handle, data->mnAffinityMask.load());
    // From here the new thread may run to its end and drop its reference; the one this call holds
    // keeps the record alive until Post has returned.
    data->BeginSemaphore().Post(1);
    data->Release();
    return handle;
}

Thread::Status Thread::WaitForEnd(const ThreadTime& deadline, intptr_t* returnValue) {
    QuarnThreadDynamicData* data = GetDynamicData();
    // An empty object: wait for another thread to begin one on it.
    while (!data || (data->mThreadId.load() == kThreadIdInvalid && data->mnStatus.load() == kStatusNone)) {
        if (deadline == kTimeoutImmediate || detail::DeadlinePassed(deadline)) return kStatusNone;
        ThreadSleep(ThreadTime(0, 1000000));
        data = GetDynamicData();
    }
    // A thread cannot wait for its own end.
    if (data == GetCurrentThreadDynamicData()) return kStatusRunning;

    // Keeps the record alive while this call blocks, should another thread assign to this object
    // or begin a new thread on it.
    data->AddRef();
    Status status;
    int current = data->mnStatus.load();
    if (current == kStatusEnded) {
        JoinOnce(data);
        status = kStatusEnded;
    } else {
        if (current == kStatusNone) {
            // Waits until RunThread holds the run mutex; before that, locking it would prove
            // nothing about the thread's end.
            if (data->StartSemaphore().Wait(deadline) < 0) {
                data->Release();
                return kStatusNone;
            }
            data->StartSemaphore().Post(1);  // let other waiters pass too
        }
        // The thread holds this mutex while it runs, so getting it means the end has come; a
        // negative result is reported as still running.
        if (data->RunMutex().Lock(deadline) < 0) {
            data->Release();
            return kStatusRunning;
        }
        JoinOnce(data);
        data->RunMutex().Unlock();
        status = static_cast<Status>(data->mnStatus.load());
    }
    if (status == kStatusEnded && returnValue) *returnValue = data->mnReturnValue;
    data->Release();
    return status;
}

Thread::Status Thread::GetStatus(intptr_t* returnValue) const {
    QuarnThreadDynamicData* data = GetDynamicData();
    if (!data) return kStatusNone;
    auto status = static_cast<Status>(data->mnStatus.load());
    if (status == kStatusEnded && returnValue) *returnValue = data->mnReturnValue;
    return status;
}

ThreadId Thread::GetId() const {
    QuarnThreadDynamicData* data = GetDynamicData();
    return data ? data->mThreadId.load() : kThreadIdInvalid;
}

int Thread::GetPriority() const {
    QuarnThreadDynamicData* data = GetDynamicData();
    if (!data) return kThreadPriorityUnknown;
    ThreadId id = data->mThreadId.load();
    return id == kThreadIdInvalid ? 0 : detail::GetPriority(id);
}

bool Thread::SetPriority(int priority) {
    QuarnThreadDynamicData* data = GetDynamicData();
    if (!data) return false;
    ThreadId id = data->mThreadId.load();
    // The true makes SCHED_FIFO the policy whatever it was, so even priority 0 puts the thread in
    // the middle of the real-time range.
    return id != kThreadIdInvalid && detail::SetPriority(id, priority, true);
}

void Thread::SetAffinityMask(uint64_t mask) {
    QuarnThreadDynamicData* data = GetDynamicData();
    if (!data) return;
    ThreadId id = data->mThreadId.load();
    if (id != kThreadIdInvalid) detail::ApplyAffinityMask(data, id, mask);
}

uint64_t Thread::GetAffinityMask() const {
    QuarnThreadDynamicData* data = GetDynamicData();
    if (!data || data->mThreadId.load() == kThreadIdInvalid) return ~uint64_t(0);
    return data->mnAffinityMask.load();
}

// The pointer leads into the shared record, so a later SetName changes the text it shows, and it
// must not be used once the record is gone.
const char* Thread::GetName() const {
    QuarnThreadDynamicData* data = GetDynamicData();
    return data ? data->mName : "";
}

void Thread::SetName(const char* name) {
    QuarnThreadDynamicData* data = GetDynamicData();
    if (!data || !name) return;
    if (name != data->mName) detail::CopyThreadName(data->mName, name);
    // The operating system learns the name on the thread itself (now, or when it starts).
    if (data == GetCurrentThreadDynamicData()) SetSystemThreadName(data->mName);
}

RunnableFunctionUserWrapper Thread::GetGlobalRunnableFunctionUserWrapper() {
    return sGlobalRunnableFunctionUserWrapper.load();
}

RunnableClassUserWrapper Thread::GetGlobalRunnableClassUserWrapper() { return sGlobalRunnableClassUserWrapper.load(); }

void Thread::SetGlobalRunnableFunctionUserWrapper(RunnableFunctionUserWrapper wrapper) {
    RunnableFunctionUserWrapper expected = nullptr;
    // Succeeds only while the slot is null. Begin reads the slot as a default argument at the
    // call, so threads begun earlier are unaffected.
    sGlobalRunnableFunctionUserWrapper.compare_exchange_strong(expected, wrapper);
}

void Thread::SetGlobalRunnableClassUserWrapper(RunnableClassUserWrapper wrapper) {
    RunnableClassUserWrapper expected = nullptr;
    sGlobalRunnableClassUserWrapper.compare_exchange_strong(expected, wrapper);
}

// ---------------------------------------------------------------------------

Thread* ThreadFactory::CreateThread() { return detail::CreateObject<Thread>("QuarnThread/Thread"); }

void ThreadFactory::DestroyThread(Thread* thread) { detail::DestroyObject(thread); }

size_t ThreadFactory::GetThreadSize() { return sizeof(Thread); }

Thread* ThreadFactory::ConstructThread(void* memory) { return new (memory) Thread(); }

void ThreadFactory::DestructThread(Thread* thread) {
    if (thread) thread->~Thread();
}

void SetThreadStartHook(ThreadStartHook hook) { sThreadStartHook.store(hook); }

ThreadStartHook GetThreadStartHook() { return sThreadStartHook.load(); }

void RunThreadStartHook() {
    if (ThreadStartHook hook = sThreadStartHook.load()) hook();
}

namespace {

intptr_t RunMadeThread(void* context) {
    std::unique_ptr<std::function<void()>> function(static_cast<std::function<void()>*>(context));
    RunThreadStartHook();
    (*function)();
    return 0;
}

}  // namespace

Thread MakeThread(std::function<void()> function, const ThreadParameters& parameters) {
    Thread thread;
    auto owned = std::make_unique<std::function<void()>>(std::move(function));
    // On failure owned still holds the callable and deletes it. On success the new thread may have
    // deleted it already; release only forgets the pointer without touching the object.
    if (thread.Begin(RunMadeThread, owned.get(), &parameters) != 0) owned.release();  // the thread owns it now
    return thread;
}

}  // namespace Quarn::Thread
