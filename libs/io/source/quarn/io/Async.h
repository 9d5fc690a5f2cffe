// Asynchronous I/O executors: the requests they take, the request families that run them, the
// executor core and the POSIX asynchronous-I/O executors, and the process-wide registry that
// creates, finds and stops them.
//
// Threads: a request is built on any thread and handed over whole with SubmitRequest; from then on
// only the executor's thread touches it. Start, Poll, Complete (and so every completion callback)
// and the request's destruction run on the executor's thread, with one exception: requests still
// in the inbox when an executor is destroyed complete (cancelled) on the destroying thread.
#pragma once

#include <quarn/io/AsyncRegistry.h>
#include <quarn/io/Stream.h>
#include <quarn/io/StreamAsyncTypes.h>
#include <quarn/thread/Runnable.h>
#include <quarn/thread/Semaphore.h>
#include <quarn/thread/Thread.h>
#include <quarn/thread/ThreadTime.h>
#include <quarnstl/fixed_function.h>

#include <aio.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::IO {

// Request families (four-character codes).
constexpr uint32_t kAsyncRequestTypeCommand = 0x41434D44;  // 'ACMD'
constexpr uint32_t kAsyncRequestTypeIo = 0x41494F20;       // 'AIO '

enum AsyncRequestFlags : uint16_t {
    kAsyncRequestFlagActive = 1,     // counted in the executor's active count
    kAsyncRequestFlagPooled = 2,     // the memory is a slot of the executor's request pool
    kAsyncRequestFlagQueueable = 8,  // may wait in the priority queue; has an id
};

enum AsyncCommand : uint32_t {
    kAsyncCommandStop = 1,
    kAsyncCommandPause = 2,
    kAsyncCommandResume = 3,
    kAsyncCommandCancel = 4,
    kAsyncCommandAddFamily = 5,
    kAsyncCommandRemoveFamily = 6,
};

enum AsyncExecutionMode : uint8_t {
    kExecutionModeImmediate = 1,  // every Start finishes the work
    kExecutionModePolled = 2,     // the executor calls Poll until it reports done
    kExecutionModeNotified = 3,   // the executor's own wait reports completion
};

class AsyncExecutor;
class AsyncRequestFamily;

class AsyncRequest {
public:
    AsyncRequest(uint32_t type, uint16_t flags) : mnType(type), mnFlags(flags) {}
    AsyncRequest(const AsyncRequest&) = delete;
    AsyncRequest& operator=(const AsyncRequest&) = delete;
    virtual ~AsyncRequest() = default;

    AsyncRequest* mpNext = nullptr;  // the inbox's link; null when not submitted
    uint32_t mnType;
    uint16_t mnFlags;
};

class AsyncQueueableRequest : public AsyncRequest {
public:
    // flags are the allocation flags; the request adds kAsyncRequestFlagQueueable and takes the next
    // id of the process (the first is 1).
    AsyncQueueableRequest(uint32_t type, int32_t priority, uint16_t flags);

    // Called when a queued request is cancelled, just before it is destroyed.
    virtual void OnCancel() {}
    virtual uint8_t GetExecutionMode() { return kExecutionModeImmediate; }
    // True when the work has finished (outputs set); false while it is under way.
    virtual bool Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes);
    virtual bool Poll(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes);
    virtual void Complete(AsyncResult result, const AsyncErrorCode& error, uint64_t bytes);

    uint64_t mnId;
    int32_t mnPriority;
};

class AsyncIoRequest : public AsyncQueueableRequest {
public:
    using AsyncQueueableRequest::AsyncQueueableRequest;
};

// I/O on a stream, told through a completion (which may be empty: then nobody is told). The request
// holds a reference to the stream and its own copy of the completion.
class AsyncStreamIoRequest : public AsyncIoRequest {
public:
    AsyncStreamIoRequest(uint16_t flags, IStream* stream, const AsyncCompletion& completion, void* buffer,
                         size_type size, bool hasPosition, size_type position);
    ~AsyncStreamIoRequest() override;

    void Complete(AsyncResult result, const AsyncErrorCode& error, uint64_t bytes) override;

    IStream* mpStream;
    AsyncCompletion mCompletion;
    void* mpBuffer;
    size_type mnPosition;
    size_type mnSize;
    bool mbHasPosition;
};

// A kind of request an executor runs, chosen by the request's type code.
class AsyncRequestFamily {
public:
    virtual ~AsyncRequestFamily() = default;
    virtual uint32_t GetType() const = 0;
    virtual void Attach(AsyncExecutor* executor) = 0;
    virtual void Detach() = 0;
    // 0: done with, release it; 1: put it in the priority queue; 2: refused, release it; other: kept.
    virtual uint8_t Queue(AsyncRequest* request, bool sequential) = 0;
    // 0 or 2: finished, release it; 1: under way; 3: refused for now, hold it back and retry.
    virtual uint8_t Dispatch(AsyncQueueableRequest* request, bool sequential) = 0;
    virtual void Complete(AsyncQueueableRequest* request, AsyncResult result, const AsyncErrorCode& error,
                          uint64_t bytes) = 0;
};

template <uint32_t kType>
class AsyncRequestFamilyTmpl : public AsyncRequestFamily {
public:
    uint32_t GetType() const override { return kType; }
};

class AsyncExecutor {
public:
    virtual int32_t SubmitRequest(AsyncRequest* request) = 0;
    virtual int32_t Pause() = 0;
    virtual int32_t Resume() = 0;
    virtual int32_t CancelRequest(uint64_t requestId) = 0;
    virtual int32_t AddRequestFamily(AsyncRequestFamily* family) = 0;
    virtual int32_t RemoveRequestFamily(AsyncRequestFamily* family) = 0;
    virtual void ProcessRequests() = 0;
    virtual bool IsConcurrent() const = 0;
    virtual Allocator::ICoreAllocator* GetAllocator() const = 0;
    // Request memory of (size, alignment); flags receives the allocation flags to construct with.
    virtual void* AllocateRequest(size_t size, size_t alignment, uint16_t* flags) = 0;
    virtual ~AsyncExecutor() = default;
    virtual bool StartThread() = 0;
};

// Builds a request of type T in memory from the executor (T's constructor takes the allocation
// flags first); null when there is no memory.
template <typename T, typename... A>
T* NewAsyncRequest(AsyncExecutor* executor, A&&... args) {
    uint16_t flags = 0;
    void* memory = executor->AllocateRequest(sizeof(T), alignof(T) < 8 ? 8 : alignof(T), &flags);
    return memory ? ::new (memory) T(flags, static_cast<A&&>(args)...) : nullptr;
}

namespace Internal {

class AsyncReadStreamIoRequest : public AsyncStreamIoRequest {
public:
    using AsyncStreamIoRequest::AsyncStreamIoRequest;
    bool Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) override;
};

class AsyncWriteStreamIoRequest : public AsyncStreamIoRequest {
public:
    using AsyncStreamIoRequest::AsyncStreamIoRequest;
    bool Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) override;
};

class AsyncCommandRequest : public AsyncRequest {
public:
    AsyncCommandRequest(uint16_t flags, uint32_t command)
        : AsyncRequest(kAsyncRequestTypeCommand, flags), mnCommand(command) {}
    uint32_t mnCommand;
};

class AsyncCommandCancelRequest : public AsyncCommandRequest {
public:
    AsyncCommandCancelRequest(uint16_t flags, uint64_t requestId)
        : AsyncCommandRequest(flags, kAsyncCommandCancel), mnRequestId(requestId) {}
    uint64_t mnRequestId;
};

class AsyncCommandRequestFamilyRequest : public AsyncCommandRequest {
public:
    AsyncCommandRequestFamilyRequest(uint16_t flags, uint32_t command, AsyncRequestFamily* family)
        : AsyncCommandRequest(flags, command), mpFamily(family) {}
    AsyncRequestFamily* mpFamily;
};

struct AsyncRegistryKey {
    int32_t mnKind;
    int32_t mnId;
    const char* mpName;  // never null; the static empty name when there is none
};

// The registry's hash of an executor identity. Names compare byte for byte, as they hash.
uint64_t HashAsyncRegistryKey(int32_t kind, int32_t id, const char* name);

// Request memory of one executor: 128 slots of 512 bytes, claimed without a lock from any thread
// and freed by the executor's thread; anything larger, more strictly aligned, or asked for while 16
// slots in a row are busy comes from the allocator.
class AsyncRequestPool {
public:
    static constexpr uint32_t kSlotSize = 512;
    static constexpr uint32_t kSlotCount = 128;
    static constexpr uint32_t kAlignment = 16;

    explicit AsyncRequestPool(Allocator::ICoreAllocator* allocator);
    ~AsyncRequestPool();
    AsyncRequestPool(const AsyncRequestPool&) = delete;
    AsyncRequestPool& operator=(const AsyncRequestPool&) = delete;

    void* Allocate(size_t size, size_t alignment, uint16_t* flags);
    // Destroys the request and gives its memory back where it came from.
    void Release(AsyncRequest* request);

private:
    Allocator::ICoreAllocator* mpAllocator;
    uint32_t mnSlotSize = kSlotSize;
    uint32_t mnSlotCount = kSlotCount;
    uint32_t mnIndexMask = kSlotCount - 1;
    uint32_t mnAlignment = kAlignment;
    unsigned char* mpSlots;
    std::atomic<uint32_t> mnCursor{0};
    // One marker a slot: bit 0 set = free. Kept beside the slots rather than in the request, so a
    // slot's marker is never part of an object's lifetime.
    std::atomic<uint16_t> mMarkers[kSlotCount];
};

class AsyncExecutorImpl;

class CommandAsyncRequestFamily : public AsyncRequestFamilyTmpl<kAsyncRequestTypeCommand> {
public:
    void Attach(AsyncExecutor* executor) override;
    void Detach() override {}
    uint8_t Queue(AsyncRequest* request, bool sequential) override;
    uint8_t Dispatch(AsyncQueueableRequest*, bool) override { return 2; }
    void Complete(AsyncQueueableRequest*, AsyncResult, const AsyncErrorCode&, uint64_t) override {}

private:
    AsyncExecutorImpl* mpExecutor = nullptr;
};

class IoAsyncRequestFamily : public AsyncRequestFamilyTmpl<kAsyncRequestTypeIo> {
public:
    void Attach(AsyncExecutor* executor) override;
    void Detach() override {}
    uint8_t Queue(AsyncRequest*, bool) override { return 1; }
    uint8_t Dispatch(AsyncQueueableRequest* request, bool sequential) override;
    void Complete(AsyncQueueableRequest* request, AsyncResult result, const AsyncErrorCode& error,
                  uint64_t bytes) override {
        request->Complete(result, error, bytes);
    }

private:
    AsyncExecutorImpl* mpExecutor = nullptr;
};

// The executor core: one thread that drains the inbox, orders requests by priority, starts them
// through their families and follows them until they finish.
//
// At stop and at destruction nothing is dropped silently: every request still queued, deferred,
// under way or in the inbox completes (kAsyncResultCancelled unless its operation had already
// finished), and operations the system still works on are cancelled and awaited first.
class AsyncExecutorImpl : public AsyncExecutor, public Thread::IRunnable {
public:
    AsyncExecutorImpl(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* identity, uint32_t maxActive);
    ~AsyncExecutorImpl() override;

    int32_t SubmitRequest(AsyncRequest* request) override;
    int32_t Pause() override;
    int32_t Resume() override;
    int32_t CancelRequest(uint64_t requestId) override;
    int32_t AddRequestFamily(AsyncRequestFamily* family) override;
    int32_t RemoveRequestFamily(AsyncRequestFamily* family) override;
    void ProcessRequests() override;
    Allocator::ICoreAllocator* GetAllocator() const override { return mpAllocator; }
    void* AllocateRequest(size_t size, size_t alignment, uint16_t* flags) override;
    bool StartThread() override;

    intptr_t Run(void* context) override;

    Thread::Thread& GetThread() { return mThread; }
    const AsyncRegistryKey* GetIdentity() const { return mpIdentity; }
    uint32_t GetMaxActive() const { return mnMaxActive; }

    // Executor thread only.
    virtual void HandleCommand(AsyncCommandRequest* command);
    virtual void CancelQueuedRequest(uint64_t requestId);
    // 0: something finished (or may have); 1: nothing to wait for, or nothing finished in time;
    // 2: the wait failed.
    virtual int32_t WaitForCompletion(int32_t milliseconds, bool doNotBlock) = 0;
    virtual void ExecutorMain();

    AsyncRequestFamily* FindFamily(uint32_t type) const;
    // Destroys the request and frees its memory.
    void ReleaseRequest(AsyncRequest* request) { mPool.Release(request); }
    // The family's Complete (or, without one, the request's), then the release; the active count
    // drops for a request that carries the active flag.
    void FinishRequest(AsyncQueueableRequest* request, AsyncResult result, const AsyncErrorCode& error, uint64_t bytes);
    void AppendPolled(AsyncQueueableRequest* request);

protected:
    // Completes everything still held with kAsyncResultCancelled. Subclasses cancel and await
    // their own operations first.
    virtual void CancelOutstanding();
    void CancelHeld();

private:
    void DrainInbox(bool mayBlock);
    void Queue(AsyncRequest* request);
    AsyncQueueableRequest* TakeNext();
    void PushQueue(AsyncQueueableRequest* request);
    void SleepPollInterval();
    void DropRequest(AsyncRequest* request);

    // Submitting threads: the inbox, the submission count and the semaphore; all else is for the
    // executor's thread.
    Thread::Thread mThread;
    Thread::Semaphore mWake;
    std::atomic<int32_t> mnSubmissions{0};
    int32_t mnAccounted = 0;

protected:
    Allocator::ICoreAllocator* mpAllocator;
    const AsyncRegistryKey* mpIdentity;

private:
    std::atomic<AsyncRequest*> mpInbox{nullptr};
    AsyncRequestPool mPool;
    AsyncQueueableRequest** mpQueue = nullptr;  // binary heap, highest first
    size_t mnQueueSize = 0;
    size_t mnQueueCapacity = 0;
    AsyncQueueableRequest* mpDeferred = nullptr;
    AsyncQueueableRequest** mpPolled = nullptr;
    size_t mnPolledSize = 0;
    size_t mnPolledCapacity = 0;

protected:
    bool mbStop = false;
    bool mbPaused = false;
    bool mbSequential = false;
    uint32_t mnActive = 0;
    uint32_t mnMaxActive;

private:
    CommandAsyncRequestFamily mCommandFamily;
    IoAsyncRequestFamily mIoFamily;
    static constexpr size_t kMaxFamilies = 64;
    struct FamilyEntry {
        uint32_t type;
        AsyncRequestFamily* family;
    };
    FamilyEntry mFamilies[kMaxFamilies] = {};
    size_t mnFamilies = 0;
};

class AsyncUnixFileStreamIoRequest;

// One POSIX operation.
struct AsyncOperation {
    AsyncUnixFileStreamIoRequest* mpRequest;
    struct aiocb mControl;
};

class UnixAsyncExecutorImpl : public AsyncExecutorImpl {
public:
    UnixAsyncExecutorImpl(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* identity, uint32_t maxActive);
    ~UnixAsyncExecutorImpl() override;

    // True when the operation finished at once (refused); outputs set then.
    virtual bool StartRead(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes,
                           AsyncUnixFileStreamIoRequest* request, int fd, size_type position, void* buffer,
                           size_type size, AsyncOperation*& operation);
    virtual bool StartWrite(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes,
                            AsyncUnixFileStreamIoRequest* request, int fd, size_type position, const void* buffer,
                            size_type size, AsyncOperation*& operation);

    void ReturnOperation(AsyncOperation* operation);
    size_t GetOperationRecordCount() const { return mnRecords; }

protected:
    // Called when the system accepted the operation.
    virtual void OnStarted(AsyncOperation*) {}

private:
    bool StartOperation(bool write, AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes,
                        AsyncUnixFileStreamIoRequest* request, int fd, size_type position, void* buffer, size_type size,
                        AsyncOperation*& operation);

    AsyncOperation** mpFreeList = nullptr;
    size_t mnFree = 0;
    size_t mnFreeCapacity = 0;
    size_t mnRecords = 0;
};

class UnixSequentialAsyncExecutorImpl : public UnixAsyncExecutorImpl {
public:
    UnixSequentialAsyncExecutorImpl(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* identity)
        : UnixAsyncExecutorImpl(allocator, identity, 1024) {}
    bool IsConcurrent() const override { return false; }
    int32_t WaitForCompletion(int32_t, bool) override { return 1; }
};

class UnixConcurrentAsyncFileExecutorImpl : public UnixAsyncExecutorImpl {
public:
    static constexpr uint32_t kMaxOperations = 64;

    UnixConcurrentAsyncFileExecutorImpl(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* identity);
    ~UnixConcurrentAsyncFileExecutorImpl() override;
    bool IsConcurrent() const override { return true; }
    int32_t WaitForCompletion(int32_t milliseconds, bool doNotBlock) override;
    void CancelQueuedRequest(uint64_t requestId) override;

    // Most operations in flight at once so far.
    uint32_t GetInFlightHighWater() const { return mnHighWater.load(std::memory_order_relaxed); }

protected:
    void OnStarted(AsyncOperation* operation) override;
    void CancelOutstanding() override;

private:
    void CancelAndAwaitOperations();
    void RemoveOperation(uint32_t index);

    AsyncOperation** mpOperations;
    struct aiocb** mpControls;
    uint32_t mnCount = 0;
    std::atomic<uint32_t> mnHighWater{0};  // written by the executor's thread only
};

// POSIX asynchronous file I/O on a file stream's descriptor, at a position.
class AsyncUnixFileStreamIoRequest : public AsyncStreamIoRequest {
public:
    AsyncUnixFileStreamIoRequest(uint16_t flags, UnixAsyncExecutorImpl* executor, IStream* stream, int fd,
                                 size_type position, void* buffer, size_type size, const AsyncCompletion& completion);
    ~AsyncUnixFileStreamIoRequest() override;

    uint8_t GetExecutionMode() override { return kExecutionModeNotified; }
    bool Poll(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) override;

    UnixAsyncExecutorImpl* mpExecutor;
    AsyncOperation* mpOperation = nullptr;
    int32_t mnFd;
};

class AsyncReadUnixFileStreamIoRequest : public AsyncUnixFileStreamIoRequest {
public:
    using AsyncUnixFileStreamIoRequest::AsyncUnixFileStreamIoRequest;
    bool Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) override;
};

class AsyncWriteUnixFileStreamIoRequest : public AsyncUnixFileStreamIoRequest {
public:
    using AsyncUnixFileStreamIoRequest::AsyncUnixFileStreamIoRequest;
    bool Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) override;
};

// The outcome of a finished (or cancelled) operation, from aio_error and aio_return; false while it
// is still in progress.
bool GetOperationOutcome(struct aiocb* control, AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes);

AsyncExecutor* CreateAsyncExecutor(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* entry);

// One shutdown pass: posts stop commands (first pass only) and destroys every executor whose
// thread has ended by the deadline. True when no executor is left.
bool StopAsyncExecutors(const Thread::ThreadTime& deadline = Thread::kTimeoutNone);
int32_t PostAsyncStopCommand(AsyncExecutor* executor);
// True when the executor's thread has ended or never ran; does not wait.
bool IsAsyncExecutorStopped(AsyncExecutor* executor);
// Number of executors in the registry (0 without one).
size_t GetAsyncExecutorCount();

}  // namespace Internal

}  // namespace Quarn::IO
