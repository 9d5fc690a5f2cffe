/*
 * Runs stream reads and writes as requests that do their whole transfer inside Start, and supplies
 * request memory from a fixed block of slots. A stream request holds a reference on its stream for
 * its lifetime; Start seeks if a position was given, transfers, and reports through result, error
 * and bytes, while Complete passes an outcome to the callback. The pool's Allocate returns raw
 * memory plus a flag naming its source, and Release reads that flag back from the request to
 * decide where the memory goes.
 */
#include <quarn/io/Async.h>

#include <quarn/allocator/ICoreAllocator.h>

#include <cstring>

namespace Quarn::IO {

namespace {
// Ids are the counter's old value plus one, so the first request gets 1. Relaxed order is enough
// because only uniqueness matters, not ordering against other memory.
std::atomic<uint64_t> gRequestIdCounter{0};
}

AsyncQueueableRequest::AsyncQueueableRequest(uint32_t type, int32_t priority, uint16_t flags)
    : AsyncRequest(type, static_cast<uint16_t>(flags | kAsyncRequestFlagQueueable)),
      mnId(gRequestIdCounter.fetch_add(1, std::memory_order_relaxed) + 1),
      mnPriority(priority) {}

// The defaults finish at once with success and zero bytes, so a derived request overrides only the
// steps that do real work.
bool AsyncQueueableRequest::Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) {
    result = kAsyncResultSuccess;
    error = 0;
    bytes = 0;
    return true;
}

bool AsyncQueueableRequest::Poll(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) {
    result = kAsyncResultSuccess;
    error = 0;
    bytes = 0;
    return true;
}

void AsyncQueueableRequest::Complete(AsyncResult, const AsyncErrorCode&, uint64_t) {}

AsyncStreamIoRequest::AsyncStreamIoRequest(uint16_t flags, IStream* stream, const AsyncCompletion& completion,
                                           void* buffer, size_type size, bool hasPosition, size_type position)
    : AsyncIoRequest(kAsyncRequestTypeIo, 0, flags),
      mpStream(stream),
      mCompletion(completion),
      mpBuffer(buffer),
      mnPosition(hasPosition ? position : 0),
      mnSize(size),
      mbHasPosition(hasPosition) {
    if (mpStream) mpStream->AddRef();
}

AsyncStreamIoRequest::~AsyncStreamIoRequest() {
    // The callback is dropped first, so whatever it holds is destroyed while this request still
    // keeps its stream reference.
    mCompletion.reset();
    if (mpStream) mpStream->Release();
}

void AsyncStreamIoRequest::Complete(AsyncResult result, const AsyncErrorCode& error, uint64_t bytes) {
    if (mCompletion) mCompletion(result, error, bytes);
}

namespace Internal {

namespace {
// The positioning step of both generic requests; false (outputs set) when it failed.
bool Position(AsyncStreamIoRequest& r, AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) {
    // Without a position the test stops at its first half, and the transfer starts wherever the
    // stream currently stands.
    if (!r.mbHasPosition || r.mpStream->SetPosition(static_cast<int64_t>(r.mnPosition), kPositionBegin)) return true;
    result = kAsyncResultError;
    error = r.mpStream->GetState();
    bytes = 0;
    return false;
}
}  // namespace

bool AsyncReadStreamIoRequest::Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) {
    // Start returns true here too: a failed seek shows in result and error, not in the return
    // value.
    if (!Position(*this, result, error, bytes)) return true;
    size_type n = mpStream->Read(mpBuffer, mnSize);
    // Only kSizeError is a failure; a short read succeeds and bytes tells how much arrived.
    if (n == kSizeError) {
        result = kAsyncResultError;
        error = mpStream->GetState();
        bytes = 0;
    } else {
        result = kAsyncResultSuccess;
        error = 0;
        bytes = n;
    }
    return true;
}

// A write that the stream did not take whole fails with the stream's state; one that it took
// reports the bytes written.
bool AsyncWriteStreamIoRequest::Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) {
    if (!Position(*this, result, error, bytes)) return true;
    if (mpStream->Write(mpBuffer, mnSize)) {
        result = kAsyncResultSuccess;
        error = 0;
        bytes = mnSize;
    } else {
        result = kAsyncResultError;
        error = mpStream->GetState();
        bytes = 0;
    }
    return true;
}

// Request pool

AsyncRequestPool::AsyncRequestPool(Allocator::ICoreAllocator* allocator) : mpAllocator(allocator) {
    const size_t total = size_t(mnSlotSize) * mnSlotCount;
    mpSlots = static_cast<unsigned char*>(mpAllocator->Alloc(total, "QuarnAsyncRequestAllocator", 0, mnAlignment, 0));
    if (mpSlots) std::memset(mpSlots, 0, total);
    // Without the block every request comes from the allocator.
    for (auto& m : mMarkers) m.store(mpSlots ? 1 : 0, std::memory_order_relaxed);
}

AsyncRequestPool::~AsyncRequestPool() {
    if (mpSlots) mpAllocator->Free(mpSlots, size_t(mnSlotSize) * mnSlotCount);
}

// A marker of 1 means the slot is free, 0 that it is taken. The search is bounded at 16 steps of
// the shared cursor, so a nearly full pool may use the allocator although a slot is still free.
void* AsyncRequestPool::Allocate(size_t size, size_t alignment, uint16_t* flags) {
    if (mpSlots && size <= mnSlotSize && alignment <= mnAlignment) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            uint32_t index = mnCursor.fetch_add(1, std::memory_order_relaxed) & mnIndexMask;
            // Clearing the bit and reading its old value in one atomic step lets just one thread
            // win the slot. The acquire pairs with the release store in Release.
            if (mMarkers[index].fetch_and(static_cast<uint16_t>(~1u), std::memory_order_acquire) & 1) {
                // The caller must carry this flag into the request's mnFlags, since Release relies
                // on it.
                if (flags) *flags = kAsyncRequestFlagPooled;
                return mpSlots + size_t(index) * mnSlotSize;
            }
        }
    }
    if (flags) *flags = 0;
    return mpAllocator->Alloc(size, "QuarnAsyncRequest", 0, static_cast<unsigned>(alignment ? alignment : 8), 0);
}

void AsyncRequestPool::Release(AsyncRequest* request) {
    if (!request) return;
    // Read before the destructor runs, because the object may not be touched afterwards.
    const bool pooled = request->mnFlags & kAsyncRequestFlagPooled;
    request->~AsyncRequest();
    if (pooled) {
        // A request 3 * mnSlotSize bytes past mpSlots gives index 3.
        auto index = static_cast<size_t>(reinterpret_cast<unsigned char*>(request) - mpSlots) / mnSlotSize;
        // The slot is marked free only after destruction; earlier, another thread could build a
        // request over a live one.
        mMarkers[index].store(1, std::memory_order_release);
    } else {
        mpAllocator->Free(request, 0);
    }
}

}  // namespace Internal

}  // namespace Quarn::IO
