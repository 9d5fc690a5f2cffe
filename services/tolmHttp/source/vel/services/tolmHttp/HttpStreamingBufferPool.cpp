/*
 * Lends receive buffers from a locked first-in, first-out list and allocates only when that list
 * is empty.
 */
#include <vel/services/tolmHttp/HttpStreamingBufferPool.h>

#include <new>

namespace vel::services {

HttpStreamingBufferPool::BufferPtr HttpStreamingBufferPool::acquire() {
    {
        auto free = mFree.lock();
        if (!free->empty()) {
            BufferPtr buffer = std::move(free->front());
            free->pop_front();
            // Only the counters are reset on reuse: the data area still holds the bytes of its
            // last use.
            buffer->committed.store(0, std::memory_order_relaxed);
            buffer->consumed.store(0, std::memory_order_relaxed);
            return buffer;
        }
    }
    // Value-initialised: the data area starts zeroed.
    return BufferPtr(new (std::nothrow) HttpStreamingBuffer());
}

void HttpStreamingBufferPool::release(BufferPtr buffer) {
    if (!buffer) return;
    mFree.lock()->push_back(std::move(buffer));
}

size_t HttpStreamingBufferPool::freeCount() { return mFree.lock()->size(); }

}  // namespace vel::services
