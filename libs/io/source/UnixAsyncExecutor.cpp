/*
 * Runs file reads and writes through POSIX AIO and turns their outcomes into request results. A
 * request's Start leads to StartOperation, which takes an operation record from the free list or
 * makes one, submits its control block and calls OnStarted. The concurrent executor tracks running
 * operations in two parallel arrays; its wait and cancel paths collect each outcome, drop the
 * entry and pass the result to FinishRequest. A record stays with its request until the request's
 * destructor returns it, so requests must be gone before the executor frees its list.
 */
#include <quarn/io/Async.h>

#include <quarn/allocator/ICoreAllocator.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace Quarn::IO::Internal {

// Returns false while the operation is running and leaves the outputs untouched. Once it returns
// true the result has been collected by aio_return, which POSIX allows only once per operation, so
// the same control block must not be asked again until it is resubmitted.
bool GetOperationOutcome(struct aiocb* control, AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) {
    int e = aio_error(control);
    if (e == EINPROGRESS) return false;
    bytes = 0;
    if (e == 0) {
        ssize_t n = aio_return(control);
        result = kAsyncResultSuccess;
        error = 0;
        bytes = n > 0 ? static_cast<uint64_t>(n) : 0;
    } else if (e == ECANCELED) {
        aio_return(control);
        result = kAsyncResultCancelled;
        error = 0;
    } else {
        // A negative value means aio_error itself failed and the reason is in errno. Otherwise e
        // is the operation's own error, and aio_return is still called to release the system's
        // record of it.
        if (e < 0) e = errno;
        else aio_return(control);
        result = kAsyncResultError;
        error = e;
    }
    return true;
}

// File requests

AsyncUnixFileStreamIoRequest::AsyncUnixFileStreamIoRequest(uint16_t flags, UnixAsyncExecutorImpl* executor,
                                                           IStream* stream, int fd, size_type position, void* buffer,
                                                           size_type size, const AsyncCompletion& completion)
    : AsyncStreamIoRequest(flags, stream, completion, buffer, size, true, position), mpExecutor(executor), mnFd(fd) {}

AsyncUnixFileStreamIoRequest::~AsyncUnixFileStreamIoRequest() {
    // The record is null if the request never got as far as obtaining one.
    if (mpOperation) mpExecutor->ReturnOperation(mpOperation);
}

bool AsyncUnixFileStreamIoRequest::Poll(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) {
    // A request without a record has nothing to wait for, so it is reported as finished with
    // EINVAL rather than as pending.
    if (!mpOperation) {
        result = kAsyncResultError;
        error = EINVAL;
        bytes = 0;
        return true;
    }
    return GetOperationOutcome(&mpOperation->mControl, result, error, bytes);
}

// mpOperation is passed by reference: StartOperation stores the record there, and a repeated Start
// finds it and uses it again.
bool AsyncReadUnixFileStreamIoRequest::Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) {
    return mpExecutor->StartRead(result, error, bytes, this, mnFd, mnPosition, mpBuffer, mnSize, mpOperation);
}

bool AsyncWriteUnixFileStreamIoRequest::Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) {
    return mpExecutor->StartWrite(result, error, bytes, this, mnFd, mnPosition, mpBuffer, mnSize, mpOperation);
}

// Both POSIX executors

UnixAsyncExecutorImpl::UnixAsyncExecutorImpl(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* identity,
                                             uint32_t maxActive)
    : AsyncExecutorImpl(allocator, identity, maxActive) {}

UnixAsyncExecutorImpl::~UnixAsyncExecutorImpl() {
    // Requests still held keep operation records; they go back to the list before it is freed.
    CancelHeld();
    // Only records on the list are freed here, which is why the held requests have to give theirs
    // back first.
    for (size_t i = 0; i < mnFree; ++i) mpAllocator->Free(mpFreeList[i], sizeof(AsyncOperation));
    if (mpFreeList) mpAllocator->Free(mpFreeList, mnFreeCapacity * sizeof(*mpFreeList));
}

void UnixAsyncExecutorImpl::ReturnOperation(AsyncOperation* operation) {
    operation->mpRequest = nullptr;
    // The list has room for every record ever made (reserved when the record was made).
    mpFreeList[mnFree++] = operation;
}

bool UnixAsyncExecutorImpl::StartRead(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes,
                                      AsyncUnixFileStreamIoRequest* request, int fd, size_type position, void* buffer,
                                      size_type size, AsyncOperation*& operation) {
    return StartOperation(false, result, error, bytes, request, fd, position, buffer, size, operation);
}

bool UnixAsyncExecutorImpl::StartWrite(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes,
                                       AsyncUnixFileStreamIoRequest* request, int fd, size_type position,
                                       const void* buffer, size_type size, AsyncOperation*& operation) {
    return StartOperation(true, result, error, bytes, request, fd, position, const_cast<void*>(buffer), size,
                          operation);
}

// Returns true if the request is already over, with the outcome filled in, and false if the
// operation is now in flight and its outcome will come later.
bool UnixAsyncExecutorImpl::StartOperation(bool write, AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes,
                                           AsyncUnixFileStreamIoRequest* request, int fd, size_type position,
                                           void* buffer, size_type size, AsyncOperation*& operation) {
    auto refuse = [&](AsyncResult r, int e) {
        result = r;
        error = e;
        bytes = 0;
        return true;
    };
    // The position must fit a signed file offset and the size a ssize_t, the type in which
    // aio_return gives the byte count.
    if (position > static_cast<size_type>(INT64_MAX) || size > static_cast<size_type>(SSIZE_MAX))
        return refuse(kAsyncResultError, EINVAL);

    AsyncOperation* op = operation;
    if (!op) {
        if (mnFree) {
            op = mpFreeList[--mnFree];
        } else {
            // The list is enlarged before the record is made, so its capacity is never below the
            // number of records and ReturnOperation needs no allocation. The capacity goes 0, 16,
            // 32, 64, so the 17th record triggers the second allocation.
            if (mnRecords + 1 > mnFreeCapacity) {
                size_t fresh = mnFreeCapacity ? mnFreeCapacity * 2 : 16;
                auto* grown = static_cast<AsyncOperation**>(
                        mpAllocator->Alloc(fresh * sizeof(AsyncOperation*), "AsyncExecutorAsyncOps", 0, 8, 0));
                if (!grown) return refuse(kAsyncResultError, ENOMEM);
                if (mnFree) std::memcpy(grown, mpFreeList, mnFree * sizeof(*grown));
                if (mpFreeList) mpAllocator->Free(mpFreeList, mnFreeCapacity * sizeof(*mpFreeList));
                mpFreeList = grown;
                mnFreeCapacity = fresh;
            }
            op = static_cast<AsyncOperation*>(
                    mpAllocator->Alloc(sizeof(AsyncOperation), "AsyncExecutorAsyncOps", 0, 8, 0));
            // The larger list is kept on this path; mnRecords has not changed, so the next attempt
            // finds the room already there.
            if (!op) return refuse(kAsyncResultError, ENOMEM);
            std::memset(static_cast<void*>(op), 0, sizeof *op);
            ++mnRecords;
        }
        op->mpRequest = request;
        // Handed to the request before submission, so the record is not lost if submission fails:
        // the request's destructor returns it.
        operation = op;
    }

    // Records are reused, so the control block is cleared of what the previous operation left in
    // it.
    std::memset(&op->mControl, 0, sizeof op->mControl);
    op->mControl.aio_fildes = fd;
    op->mControl.aio_offset = static_cast<off_t>(position);
    op->mControl.aio_buf = buffer;
    op->mControl.aio_nbytes = static_cast<size_t>(size);
    op->mControl.aio_reqprio = 0;
    // No signal or callback announces completion; the executor finds out through aio_suspend and
    // aio_error.
    op->mControl.aio_sigevent.sigev_notify = SIGEV_NONE;
    op->mControl.aio_lio_opcode = 0;

    if ((write ? aio_write(&op->mControl) : aio_read(&op->mControl)) != 0) {
        // A read refused with EAGAIN, meaning the system lacks resources for now, becomes
        // kAsyncResultRetryLater. errno is saved at once, before another call can change it.
        const int e = errno;
        return refuse(!write && e == EAGAIN ? kAsyncResultRetryLater : kAsyncResultError, e);
    }
    // Reached only after a successful submission, so the arrays never list an operation the system
    // did not accept.
    OnStarted(op);
    return false;
}

// Concurrent executor

UnixConcurrentAsyncFileExecutorImpl::UnixConcurrentAsyncFileExecutorImpl(Allocator::ICoreAllocator* allocator,
                                                                         const AsyncRegistryKey* identity)
    : UnixAsyncExecutorImpl(allocator, identity, kMaxOperations),
      mpOperations(static_cast<AsyncOperation**>(
              allocator->Alloc(kMaxOperations * sizeof(AsyncOperation*), "UnixAioOps", 0, 8, 0))),
      mpControls(static_cast<struct aiocb**>(
              allocator->Alloc(kMaxOperations * sizeof(struct aiocb*), "UnixAioCbs", 0, 8, 0))) {
    // Without the arrays nothing may be put in flight.
    if (!mpOperations || !mpControls) mnMaxActive = 0;
}

UnixConcurrentAsyncFileExecutorImpl::~UnixConcurrentAsyncFileExecutorImpl() {
    // The system must be done with every control block and buffer before anything is freed.
    CancelAndAwaitOperations();
    if (mpControls) mpAllocator->Free(mpControls, kMaxOperations * sizeof(*mpControls));
    if (mpOperations) mpAllocator->Free(mpOperations, kMaxOperations * sizeof(*mpOperations));
}

// Appends at the same index in both arrays, which must stay in step. mnCount has to be below
// kMaxOperations on entry, the length of each array.
void UnixConcurrentAsyncFileExecutorImpl::OnStarted(AsyncOperation* operation) {
    mpOperations[mnCount] = operation;
    mpControls[mnCount] = &operation->mControl;
    if (++mnCount > mnHighWater.load(std::memory_order_relaxed)) mnHighWater.store(mnCount, std::memory_order_relaxed);
}

// The last entry moves into the gap, so removal takes constant time but changes the order. With
// entries A, B, C, removing index 0 leaves C, B. A loop that goes on afterwards must look at the
// same index again.
void UnixConcurrentAsyncFileExecutorImpl::RemoveOperation(uint32_t index) {
    --mnCount;
    mpOperations[index] = mpOperations[mnCount];
    mpControls[index] = mpControls[mnCount];
}

// Returns 0 after a wake-up, having finished at most one request, 1 if nothing is in flight or the
// time ran out, and 2 if the wait failed. Further finished operations stay listed, and the next
// call picks them up without waiting.
int32_t UnixConcurrentAsyncFileExecutorImpl::WaitForCompletion(int32_t milliseconds, bool doNotBlock) {
    if (mnCount == 0) return 1;
    struct timespec timeout {};
    // The timeout otherwise stays zero, so a zero or negative time polls instead of waiting
    // forever. 1500 ms becomes 1 s and 500000000 ns.
    if (!doNotBlock && milliseconds > 0) {
        timeout.tv_sec = milliseconds / 1000;
        timeout.tv_nsec = long(milliseconds % 1000) * 1000000L;
    }
    int rc;
    do {
        // A signal restarts the wait with the full timeout, so interruptions can stretch the total
        // beyond the requested time.
        rc = aio_suspend(mpControls, static_cast<int>(mnCount), &timeout);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EAGAIN ? 1 : 2;

    for (uint32_t i = 0; i < mnCount; ++i) {
        AsyncResult result;
        AsyncErrorCode error;
        uint64_t bytes;
        if (!GetOperationOutcome(mpControls[i], result, error, bytes)) continue;
        // Read before RemoveOperation overwrites this slot. The entry is removed before
        // FinishRequest so that the arrays no longer refer to a request that has been handed on.
        AsyncUnixFileStreamIoRequest* request = mpOperations[i]->mpRequest;
        RemoveOperation(i);
        FinishRequest(request, result, error, bytes);
        return 0;
    }
    return 0;
}

void UnixConcurrentAsyncFileExecutorImpl::CancelQueuedRequest(uint64_t requestId) {
    for (uint32_t i = 0; i < mnCount; ++i) {
        if (mpOperations[i]->mpRequest->mnId == requestId) {
            // This only asks for cancellation. The entry stays listed until a later wait collects
            // its outcome, which may still be a success if the operation could not be stopped.
            aio_cancel(mpControls[i]->aio_fildes, mpControls[i]);
            return;
        }
    }
    // The request is not in flight, so the base class looks for it.
    AsyncExecutorImpl::CancelQueuedRequest(requestId);
}

// Cancels everything first and only then collects, so the operations wind down together. It
// returns when mnCount is 0, and an operation that cannot be cancelled is waited for, because the
// system may still be using its buffer.
void UnixConcurrentAsyncFileExecutorImpl::CancelAndAwaitOperations() {
    for (uint32_t i = 0; i < mnCount; ++i) aio_cancel(mpControls[i]->aio_fildes, mpControls[i]);
    while (mnCount) {
        bool finished = false;
        for (uint32_t i = 0; i < mnCount;) {
            AsyncResult result;
            AsyncErrorCode error;
            uint64_t bytes;
            if (!GetOperationOutcome(mpControls[i], result, error, bytes)) {
                ++i;
                continue;
            }
            AsyncUnixFileStreamIoRequest* request = mpOperations[i]->mpRequest;
            // The index is not advanced here, as the former last entry now sits in this slot and
            // has to be checked as well.
            RemoveOperation(i);
            FinishRequest(request, result, error, bytes);
            finished = true;
        }
        // Waits only when a whole pass found nothing finished. The 10 ms limit and the ignored
        // result are harmless, since the next pass asks every operation again.
        if (!finished && mnCount) {
            struct timespec timeout {
                0, 10000000L
            };
            aio_suspend(mpControls, static_cast<int>(mnCount), &timeout);
        }
    }
}

// Operations in flight are finished before the held requests are cancelled.
void UnixConcurrentAsyncFileExecutorImpl::CancelOutstanding() {
    CancelAndAwaitOperations();
    CancelHeld();
}

}  // namespace Quarn::IO::Internal
