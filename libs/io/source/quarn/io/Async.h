// Asynchronous I/O executors: the requests they take, the executor interface, and the process-wide
// registry that creates, finds and stops them.
#pragma once

#include <quarn/io/AsyncRegistry.h>
#include <quarn/io/StreamAsyncTypes.h>
#include <quarn/thread/Runnable.h>
#include <quarn/thread/Thread.h>
#include <quarn/thread/ThreadTime.h>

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
    kAsyncRequestFlagAllocated = 0x0001,  // memory came from the executor's allocator
    kAsyncRequestFlagQueueable = 0x0008,
};

enum AsyncCommand : uint32_t {
    kAsyncCommandStop = 1,
    kAsyncCommandPause = 2,
    kAsyncCommandResume = 3,
    kAsyncCommandCancel = 4,
    kAsyncCommandAddFamily = 5,
    kAsyncCommandRemoveFamily = 6,
};

class AsyncRequestFamily;

class AsyncRequest {
public:
    virtual ~AsyncRequest() = default;
};

class AsyncQueueableRequest : public AsyncRequest {
public:
    // The request gets the flags or-ed with kAsyncRequestFlagQueueable and a fresh id (the first is 1).
    AsyncQueueableRequest(uint32_t type, uint32_t callerValue, uint16_t flags);

    AsyncQueueableRequest* mpNext = nullptr;
    uint32_t mnType;
    uint16_t mnFlags;
    uint16_t mnState = 0;
    uint64_t mnId;
    uint32_t mnCallerValue;
};

namespace Internal {
class AsyncCommandRequest : public AsyncQueueableRequest {
public:
    AsyncCommandRequest(uint16_t flags, uint32_t command, uint64_t requestId = 0, AsyncRequestFamily* family = nullptr)
        : AsyncQueueableRequest(kAsyncRequestTypeCommand, 0, flags),
          mnCommand(command),
          mnRequestId(requestId),
          mpFamily(family) {}

    uint32_t mnCommand;
    uint64_t mnRequestId;
    AsyncRequestFamily* mpFamily;
};

struct AsyncRegistryKey {
    int32_t mnKind;
    int32_t mnId;
    const char* mpName;  // never null; the static empty name when there is none
};
}  // namespace Internal

class AsyncExecutor {
public:
    virtual int32_t SubmitRequest(AsyncQueueableRequest* request) = 0;
    virtual int32_t Pause() = 0;
    virtual int32_t Resume() = 0;
    virtual int32_t CancelRequest(uint64_t requestId) = 0;
    virtual int32_t AddRequestFamily(AsyncRequestFamily* family) = 0;
    virtual int32_t RemoveRequestFamily(AsyncRequestFamily* family) = 0;
    virtual void ProcessRequests() = 0;
    virtual bool IsConcurrent() const = 0;
    virtual Allocator::ICoreAllocator* GetAllocator() const = 0;
    // Request memory of (size, alignment); flags receives how it must be released.
    virtual void* AllocateRequest(size_t size, size_t alignment, uint16_t* flags) = 0;
    virtual ~AsyncExecutor() = default;
    virtual bool StartThread() = 0;
};

namespace Internal {

// The executor core: one thread that takes submitted requests and acts on commands.
class AsyncExecutorImpl : public AsyncExecutor, public Thread::IRunnable {
public:
    AsyncExecutorImpl(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* identity, uint32_t maxActive);
    ~AsyncExecutorImpl() override;

    int32_t SubmitRequest(AsyncQueueableRequest* request) override;
    int32_t Pause() override;
    int32_t Resume() override;
    int32_t CancelRequest(uint64_t requestId) override;
    int32_t AddRequestFamily(AsyncRequestFamily* family) override;
    int32_t RemoveRequestFamily(AsyncRequestFamily* family) override;
    void ProcessRequests() override;
    bool IsConcurrent() const override { return false; }
    Allocator::ICoreAllocator* GetAllocator() const override { return mpAllocator; }
    void* AllocateRequest(size_t size, size_t alignment, uint16_t* flags) override;
    bool StartThread() override;

    intptr_t Run(void* context) override;

    Thread::Thread& GetThread() { return mThread; }
    const AsyncRegistryKey* GetIdentity() const { return mpIdentity; }
    uint32_t GetMaxActive() const { return mnMaxActive; }

protected:
    void HandleCommand(AsyncCommandRequest* command);
    void ReleaseRequest(AsyncQueueableRequest* request);
    bool DrainInbox();
    int32_t SubmitCommand(uint32_t command, uint64_t requestId, AsyncRequestFamily* family);

    Thread::Thread mThread;
    Allocator::ICoreAllocator* mpAllocator;
    const AsyncRegistryKey* mpIdentity;
    std::atomic<AsyncQueueableRequest*> mpInbox{nullptr};
    uint32_t mnMaxActive;
    bool mbStop = false;
    bool mbPaused = false;
};

class UnixAsyncExecutorImpl : public AsyncExecutorImpl {
public:
    using AsyncExecutorImpl::AsyncExecutorImpl;
};

class UnixSequentialAsyncExecutorImpl : public UnixAsyncExecutorImpl {
public:
    UnixSequentialAsyncExecutorImpl(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* identity)
        : UnixAsyncExecutorImpl(allocator, identity, 1024) {}
};

class UnixConcurrentAsyncFileExecutorImpl : public UnixAsyncExecutorImpl {
public:
    UnixConcurrentAsyncFileExecutorImpl(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* identity);
    ~UnixConcurrentAsyncFileExecutorImpl() override;
    bool IsConcurrent() const override { return true; }

private:
    void* mpOperations;  // 512-byte operation tables
    void* mpCallbacks;
};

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
