#pragma once

// The receive buffers a client lends to its request handlers. Buffers are reused first in,
// first out and freed only with the pool. Any thread; the free list is under the pool's lock.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/services/http/HttpStreaming.h>

#include <deque>
#include <memory>

namespace vel::services {

class alignas(64) HttpStreamingBufferPool {
public:
    using BufferPtr = std::unique_ptr<HttpStreamingBuffer>;

    HttpStreamingBufferPool() = default;
    HttpStreamingBufferPool(const HttpStreamingBufferPool&) = delete;
    HttpStreamingBufferPool& operator=(const HttpStreamingBufferPool&) = delete;

    // The oldest free buffer with both counters at 0, else a new zero-filled one; empty when
    // the allocation fails.
    BufferPtr acquire();
    // Back to the end of the free list; an empty pointer is ignored.
    void release(BufferPtr buffer);
    // Free buffers held now.
    size_t freeCount();

private:
    vel::foundation::LockedValue<std::deque<BufferPtr>> mFree;
};

}  // namespace vel::services
