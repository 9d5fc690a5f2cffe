/*
 * Runs the requests of one executor on a thread of its own. SubmitRequest pushes onto a lock-free
 * inbox; the executor's thread drains it in submission order and gives each request to the family
 * registered for its type, which handles it at once or sends it to a priority heap.
 * ProcessRequests starts requests from the heap up to mnMaxActive, follows the polled ones and
 * waits for the others. The heap, the polled list, the family table and the flags belong to that
 * thread alone while it runs, so they need no lock. After a stop, requests still held are
 * completed as cancelled.
 */
#include <quarn/io/Async.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/stdc/Printf.h>
#include <quarn/thread/ThreadBase.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Quarn::IO::Internal {

namespace {

// "a comes after b": lower priority, or equal priority and a younger (larger) id.
bool RunsAfter(const AsyncQueueableRequest* a, const AsyncQueueableRequest* b) {
    // The standard heap functions keep the greatest element on top, so with this order the top is
    // the request to run next. Of (priority 5, id 9), (5, 4) and (1, 2), the ids leave the heap as
    // 4, 9, 2.
    return a->mnPriority < b->mnPriority || (a->mnPriority == b->mnPriority && a->mnId > b->mnId);
}

// Grows an array of pointers through the allocator; false (array unchanged) without memory.
template <typename T>
bool Reserve(Allocator::ICoreAllocator* allocator, T**& array, size_t size, size_t& capacity, size_t needed,
             const char* name) {
    if (needed <= capacity) return true;
    // Capacity starts at 16 and doubles, so needing a 17th slot gives 32.
    size_t fresh = capacity ? capacity * 2 : 16;
    while (fresh < needed) fresh *= 2;
    auto* grown = static_cast<T**>(allocator->Alloc(fresh * sizeof(T*), name, 0, alignof(T*), 0));
    if (!grown) return false;
    if (size) std::memcpy(grown, array, size * sizeof(T*));
    if (array) allocator->Free(array, capacity * sizeof(T*));
    array = grown;
    capacity = fresh;
    return true;
}

void SleepMilliseconds(int32_t ms) {
    // A negative time means no sleep at all; 1500 becomes 1 s and 500000000 ns.
    if (ms >= 0) Thread::ThreadSleep(Thread::ThreadTime(ms / 1000, int64_t(ms % 1000) * 1000000));
}

}  // namespace

// Families

void CommandAsyncRequestFamily::Attach(AsyncExecutor* executor) {
    mpExecutor = static_cast<AsyncExecutorImpl*>(executor);
}

// Commands act while the inbox is being drained, so they take effect ahead of requests that
// already wait in the heap. The 0 tells the caller to release the request.
uint8_t CommandAsyncRequestFamily::Queue(AsyncRequest* request, bool) {
    mpExecutor->HandleCommand(static_cast<AsyncCommandRequest*>(request));
    return 0;
}

void IoAsyncRequestFamily::Attach(AsyncExecutor* executor) { mpExecutor = static_cast<AsyncExecutorImpl*>(executor); }

// Returns 0 when the request has been completed, 1 when it is in flight and 3 when it must be
// tried again later. After a 1 the caller must not touch the request: AppendPolled may already
// have finished and released it for lack of memory.
uint8_t IoAsyncRequestFamily::Dispatch(AsyncQueueableRequest* request, bool sequential) {
    AsyncResult result = kAsyncResultSuccess;
    AsyncErrorCode error = 0;
    uint64_t bytes = 0;
    if (sequential) {
        // One request at a time: the executor's thread follows it to its end.
        if (!request->Start(result, error, bytes)) {
            while (!request->Poll(result, error, bytes)) SleepMilliseconds(GetAsyncPollInterval());
        }
        request->Complete(result, error, bytes);
        return 0;
    }
    if (request->Start(result, error, bytes)) {
        if (result == kAsyncResultRetryLater) return 3;
        request->Complete(result, error, bytes);
        return 0;
    }
    if (request->GetExecutionMode() == kExecutionModePolled) mpExecutor->AppendPolled(request);
    return 1;
}

// Core

AsyncExecutorImpl::AsyncExecutorImpl(Allocator::ICoreAllocator* allocator, const AsyncRegistryKey* identity,
                                     uint32_t maxActive)
    : mpAllocator(allocator), mpIdentity(identity), mPool(allocator), mnMaxActive(maxActive) {}

// The requests are cancelled before the families are detached, because FinishRequest still looks
// up the family of each one.
AsyncExecutorImpl::~AsyncExecutorImpl() {
    // Normally empty by now (the thread cleared up when it stopped); requests submitted after
    // that, or to an executor whose thread never ran, are completed here.
    CancelHeld();
    for (size_t i = 0; i < mnFamilies; ++i) mFamilies[i].family->Detach();
    mnFamilies = 0;
    if (mpQueue) mpAllocator->Free(mpQueue, mnQueueCapacity * sizeof(*mpQueue));
    if (mpPolled) mpAllocator->Free(mpPolled, mnPolledCapacity * sizeof(*mpPolled));
}

// Null gives -1, which is how Pause, Resume and the other command methods report that no request
// could be allocated. The push is a compare-exchange on the list head; its release order makes the
// request's fields visible to the thread that takes it. From then on the request belongs to the
// executor.
int32_t AsyncExecutorImpl::SubmitRequest(AsyncRequest* request) {
    if (!request) return -1;
    AsyncRequest* head = mpInbox.load(std::memory_order_relaxed);
    do {
        request->mpNext = head;
    } while (!mpInbox.compare_exchange_weak(head, request, std::memory_order_release, std::memory_order_relaxed));
    // Only the step from no pending submission to some wakes the thread.
    if (mnSubmissions.fetch_add(1, std::memory_order_acq_rel) == 0) mWake.Post(1);
    return 0;
}

int32_t AsyncExecutorImpl::Pause() {
    return SubmitRequest(NewAsyncRequest<AsyncCommandRequest>(this, uint32_t(kAsyncCommandPause)));
}
int32_t AsyncExecutorImpl::Resume() {
    return SubmitRequest(NewAsyncRequest<AsyncCommandRequest>(this, uint32_t(kAsyncCommandResume)));
}
int32_t AsyncExecutorImpl::CancelRequest(uint64_t id) {
    return SubmitRequest(NewAsyncRequest<AsyncCommandCancelRequest>(this, id));
}
int32_t AsyncExecutorImpl::AddRequestFamily(AsyncRequestFamily* f) {
    return SubmitRequest(NewAsyncRequest<AsyncCommandRequestFamilyRequest>(this, uint32_t(kAsyncCommandAddFamily), f));
}
int32_t AsyncExecutorImpl::RemoveRequestFamily(AsyncRequestFamily* f) {
    return SubmitRequest(
            NewAsyncRequest<AsyncCommandRequestFamilyRequest>(this, uint32_t(kAsyncCommandRemoveFamily), f));
}

void* AsyncExecutorImpl::AllocateRequest(size_t size, size_t alignment, uint16_t* flags) {
    return mPool.Allocate(size, alignment, flags);
}

bool AsyncExecutorImpl::StartThread() {
    return mThread.Begin(static_cast<Thread::IRunnable*>(this), nullptr, nullptr,
                         Thread::Thread::GetGlobalRunnableClassUserWrapper()) != 0;
}

intptr_t AsyncExecutorImpl::Run(void*) {
    ExecutorMain();
    return 0;
}

AsyncRequestFamily* AsyncExecutorImpl::FindFamily(uint32_t type) const {
    for (size_t i = 0; i < mnFamilies; ++i)
        if (mFamilies[i].type == type) return mFamilies[i].family;
    return nullptr;
}

void AsyncExecutorImpl::HandleCommand(AsyncCommandRequest* command) {
    switch (command->mnCommand) {
    case kAsyncCommandStop: mbStop = true; break;
    case kAsyncCommandPause: mbPaused = true; break;
    case kAsyncCommandResume: mbPaused = false; break;
    case kAsyncCommandCancel: {
        uint64_t id = static_cast<AsyncCommandCancelRequest*>(command)->mnRequestId;
        // Id 0 is ignored.
        if (id != 0) CancelQueuedRequest(id);
        break;
    }
    case kAsyncCommandAddFamily: {
        AsyncRequestFamily* f = static_cast<AsyncCommandRequestFamilyRequest*>(command)->mpFamily;
        if (!f) break;
        // The first family of a type stays; a full table takes no more.
        if (!FindFamily(f->GetType())) {
            if (mnFamilies == kMaxFamilies) break;
            mFamilies[mnFamilies++] = {f->GetType(), f};
        }
        f->Attach(this);
        break;
    }
    case kAsyncCommandRemoveFamily: {
        AsyncRequestFamily* f = static_cast<AsyncCommandRequestFamilyRequest*>(command)->mpFamily;
        if (!f) break;
        for (size_t i = 0; i < mnFamilies; ++i) {
            if (mFamilies[i].type == f->GetType() && mFamilies[i].family == f) {
                // The last entry fills the gap, so the order of the table is not kept.
                mFamilies[i] = mFamilies[--mnFamilies];
                f->Detach();
                break;
            }
        }
        break;
    }
    default: break;
    }
}

// Searches the heap only; a deferred or started request is not found here. Moving the last element
// into the gap breaks the heap order, so the heap is rebuilt.
void AsyncExecutorImpl::CancelQueuedRequest(uint64_t requestId) {
    for (size_t i = 0; i < mnQueueSize; ++i) {
        AsyncQueueableRequest* r = mpQueue[i];
        if (r->mnId != requestId) continue;
        mpQueue[i] = mpQueue[--mnQueueSize];
        std::make_heap(mpQueue, mpQueue + mnQueueSize, RunsAfter);
        r->OnCancel();
        DropRequest(r);
        return;
    }
}

// The active flag marks the requests counted in mnActive, so one that was never dispatched leaves
// the count alone.
void AsyncExecutorImpl::DropRequest(AsyncRequest* request) {
    if ((request->mnFlags & kAsyncRequestFlagActive) && mnActive) --mnActive;
    ReleaseRequest(request);
}

// The family completes its own request; if it has been removed or was never registered, the
// request completes itself. The release comes last because completion still uses the request.
void AsyncExecutorImpl::FinishRequest(AsyncQueueableRequest* request, AsyncResult result, const AsyncErrorCode& error,
                                      uint64_t bytes) {
    if (AsyncRequestFamily* f = FindFamily(request->mnType)) f->Complete(request, result, error, bytes);
    else request->Complete(result, error, bytes);
    DropRequest(request);
}

void AsyncExecutorImpl::AppendPolled(AsyncQueueableRequest* request) {
    if (!Reserve(mpAllocator, mpPolled, mnPolledSize, mnPolledCapacity, mnPolledSize + 1, "QuarnAsyncPollList")) {
        // Nothing can follow it without room: it ends here, cancelled.
        FinishRequest(request, kAsyncResultCancelled, 0, 0);
        return;
    }
    mpPolled[mnPolledSize++] = request;
}

// Without room the request does not vanish: it is completed at once with ENOMEM.
void AsyncExecutorImpl::PushQueue(AsyncQueueableRequest* request) {
    if (!Reserve(mpAllocator, mpQueue, mnQueueSize, mnQueueCapacity, mnQueueSize + 1, "QuarnAsyncQueue")) {
        const AsyncErrorCode error = ENOMEM;
        FinishRequest(request, kAsyncResultError, error, 0);
        return;
    }
    mpQueue[mnQueueSize++] = request;
    std::push_heap(mpQueue, mpQueue + mnQueueSize, RunsAfter);
}

AsyncQueueableRequest* AsyncExecutorImpl::TakeNext() {
    // A deferred request goes first, even ahead of one with a higher priority that arrived in the
    // meantime.
    if (AsyncQueueableRequest* r = mpDeferred) {
        mpDeferred = nullptr;
        return r;
    }
    if (!mnQueueSize) return nullptr;
    std::pop_heap(mpQueue, mpQueue + mnQueueSize, RunsAfter);
    return mpQueue[--mnQueueSize];
}

void AsyncExecutorImpl::Queue(AsyncRequest* request) {
    AsyncRequestFamily* f = FindFamily(request->mnType);
    if (!f) {
        DropRequest(request);
        return;
    }
    // 0 and 2 mean that the request is done, 1 that it should wait in the heap. The cast to a
    // queueable request is valid only with the flag set, so others are dropped.
    switch (f->Queue(request, mbSequential)) {
    case 0:
    case 2: DropRequest(request); break;
    case 1:
        if (request->mnFlags & kAsyncRequestFlagQueueable) PushQueue(static_cast<AsyncQueueableRequest*>(request));
        else DropRequest(request);
        break;
    default: break;  // the family keeps it
    }
}

void AsyncExecutorImpl::DrainInbox(bool mayBlock) {
    // Takes off what the last call saw, which leaves the submissions made since. With a counter of
    // 3 and nothing accounted, 3 stays in the counter and no wait follows; the next call subtracts
    // it and finds 0, or 2 if two more came. The counter reaches 0 only here, so the next
    // submission after that is the one that posts the wake-up.
    const int32_t before = mnSubmissions.fetch_sub(mnAccounted, std::memory_order_acq_rel);
    mnAccounted = before - mnAccounted;
    if (mnAccounted == 0 && mayBlock) mWake.Wait();
    // Takes the whole list in one step. It is a stack, newest first, so C, B, A is turned round to
    // A, B, C. The outer loop picks up what is submitted meanwhile.
    while (AsyncRequest* taken = mpInbox.exchange(nullptr, std::memory_order_acquire)) {
        AsyncRequest* ordered = nullptr;  // back into submission order
        while (taken) {
            AsyncRequest* next = taken->mpNext;
            taken->mpNext = ordered;
            ordered = taken;
            taken = next;
        }
        while (ordered) {
            // Read before Queue, which may release the request.
            AsyncRequest* next = ordered->mpNext;
            ordered->mpNext = nullptr;
            Queue(ordered);
            ordered = next;
        }
    }
}

void AsyncExecutorImpl::SleepPollInterval() { SleepMilliseconds(GetAsyncPollInterval()); }

void AsyncExecutorImpl::ProcessRequests() {
    while (!mbStop) {
        // Blocking is allowed only when there is nothing to follow, nothing to retry and nothing
        // that may be started. A paused executor with requests in flight keeps polling them.
        DrainInbox(mnActive == 0 && !mpDeferred && (mnQueueSize == 0 || mbPaused));
        if (mbStop) return;

        if (!mbPaused) {
            bool taken = false;
            bool deferred = false;
            while (mnActive < mnMaxActive) {
                AsyncQueueableRequest* r = TakeNext();
                if (!r) break;
                taken = true;
                r->mnFlags |= kAsyncRequestFlagActive;
                ++mnActive;
                AsyncRequestFamily* f = FindFamily(r->mnType);
                // The family may have been removed while the request waited in the heap.
                if (!f) {
                    --mnActive;
                    ReleaseRequest(r);
                    continue;
                }
                uint8_t state = f->Dispatch(r, mbSequential);
                if (state == 3) {
                    // No longer counted, so the flag goes too; otherwise a later drop would lower
                    // mnActive a second time. TakeNext has just emptied the deferred slot, so one
                    // pointer is enough, and the break keeps other requests from overtaking this
                    // one.
                    r->mnFlags &= static_cast<uint16_t>(~kAsyncRequestFlagActive);
                    --mnActive;
                    mpDeferred = r;
                    deferred = true;
                    break;
                }
                if (state == 0 || state == 2) DropRequest(r);
            }
            // Back to the inbox before any polling. With a limit of 4 and 10 requests that stay in
            // flight, one round starts 4 and the next takes none and goes on to poll.
            if (taken && !deferred) continue;
        }

        if (mnActive == 0) {
            // Only a deferred request (or a paused queue) is left: retry after a pause, not at once.
            if (mpDeferred) SleepPollInterval();
            continue;
        }

        bool progress = false;
        // Ends at most one request per pass: the removal shifts the list, and the freed place can
        // be filled from the heap before the next poll. With 4 entries and a hit at index 1, two
        // pointers move down, which keeps the order.
        for (size_t i = 0; i < mnPolledSize; ++i) {
            AsyncResult result = kAsyncResultSuccess;
            AsyncErrorCode error = 0;
            uint64_t bytes = 0;
            AsyncQueueableRequest* r = mpPolled[i];
            if (!r->Poll(result, error, bytes)) continue;
            std::memmove(mpPolled + i, mpPolled + i + 1, (mnPolledSize - i - 1) * sizeof(*mpPolled));
            --mnPolledSize;
            FinishRequest(r, result, error, bytes);
            progress = true;
            break;
        }

        // More active than polled means that some requests end by another route, which
        // WaitForCompletion handles. Its first argument is 1 only when the polled list is empty; a
        // return of 0 counts as progress.
        if (mnPolledSize < mnActive || mpDeferred) {
            const bool canStart = !mbPaused && mnQueueSize != 0 && mnActive < mnMaxActive;
            if (WaitForCompletion(mnPolledSize == 0 ? 1 : 0, canStart) == 0) progress = true;
        }
        // The sleep is only for polled requests that have not moved.
        if (progress || mnPolledSize == 0) continue;
        SleepPollInterval();
    }
}

void AsyncExecutorImpl::ExecutorMain() {
    char name[Thread::kThreadNameCapacity];
    const int32_t kind = mpIdentity ? mpIdentity->mnKind : -1;
    // Gives names such as ConcurrentExecutor_global_0 for an unnamed executor of kind 1 with id 0.
    const char* kindName = kind == 0 ? "Sequential" : kind == 1 ? "Concurrent" : "?";
    const char* device = mpIdentity && mpIdentity->mpName && *mpIdentity->mpName ? mpIdentity->mpName : "global";
    StdC::Snprintf(name, sizeof name, "%sExecutor_%s_%d", kindName, device, mpIdentity ? mpIdentity->mnId : 0);
    Thread::SetThreadName(name);

    mbSequential = !IsConcurrent();
    // The built-in families enter the table before the first drain, so requests submitted before
    // the thread ran find them. Being first, they also cannot be replaced by an added family of
    // the same type.
    for (AsyncRequestFamily* f :
         {static_cast<AsyncRequestFamily*>(&mCommandFamily), static_cast<AsyncRequestFamily*>(&mIoFamily)}) {
        mFamilies[mnFamilies++] = {f->GetType(), f};
        f->Attach(this);
    }
    ProcessRequests();
    CancelOutstanding();
}

void AsyncExecutorImpl::CancelOutstanding() { CancelHeld(); }

// Used by the thread after its loop and again by the destructor. Each request leaves its container
// before its completion runs, so it cannot be completed twice.
void AsyncExecutorImpl::CancelHeld() {
    const AsyncErrorCode none = 0;
    auto cancel = [&](AsyncQueueableRequest* r) { FinishRequest(r, kAsyncResultCancelled, none, 0); };
    // Completions may submit more; the loop ends when nothing is held any more.
    for (;;) {
        bool any = false;
        if (AsyncQueueableRequest* r = mpDeferred) {
            mpDeferred = nullptr;
            cancel(r);
            any = true;
        }
        while (mnPolledSize) {
            cancel(mpPolled[--mnPolledSize]);
            any = true;
        }
        while (mnQueueSize) {
            std::pop_heap(mpQueue, mpQueue + mnQueueSize, RunsAfter);
            cancel(mpQueue[--mnQueueSize]);
            any = true;
        }
        AsyncRequest* taken = mpInbox.exchange(nullptr, std::memory_order_acquire);
        AsyncRequest* ordered = nullptr;
        while (taken) {
            AsyncRequest* next = taken->mpNext;
            taken->mpNext = ordered;
            ordered = taken;
            taken = next;
        }
        while (ordered) {
            AsyncRequest* next = ordered->mpNext;
            ordered->mpNext = nullptr;
            // Commands still in the inbox are released without being carried out; only queueable
            // requests get a cancelled completion.
            if (ordered->mnFlags & kAsyncRequestFlagQueueable) cancel(static_cast<AsyncQueueableRequest*>(ordered));
            else ReleaseRequest(ordered);
            ordered = next;
            any = true;
        }
        if (!any) break;
    }
}

}  // namespace Quarn::IO::Internal
