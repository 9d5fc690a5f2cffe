#pragma once

// Outgoing bytes travel in fixed-size buffers: a connection fills the back of its write queue,
// the reactor thread writes the front one to the socket, and emptied buffers go back to the
// reactor's pool, shared by all its connections.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/resources/ByteReader.h>
#include <vel/net/PipeError.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace vel::net {

inline constexpr size_t kPipeBufferSize = 131072;

// Bytes still to send are [mReadHead, mWriteHead). When the heads meet both go back to 0, so an
// emptied buffer fills from its start again. Carries no lock: the owning write queue's guards it.
struct PipeBuffer {
    std::array<uint8_t, kPipeBufferSize> mBuffer{};
    uint64_t mWriteHead = 0;
    uint64_t mReadHead = 0;

    // Copies as much of the bytes as fits and returns that count.
    size_t append(const uint8_t* bytes, size_t n);
    // After bytes were written straight into a reserved span. A size past the end is reported
    // (Fatal) and refused.
    void commit(size_t size);
    // Marks sent bytes; more than are pending is reported (Fatal) and refused.
    void consume(size_t size);
    // Rolls the write head back; a head outside [mReadHead, mWriteHead] is reported (Fatal) and refused.
    void truncate(uint64_t writeHead);

    bool full() const { return mWriteHead == kPipeBufferSize; }
    size_t pending() const { return static_cast<size_t>(mWriteHead - mReadHead); }
    BytesRef unsent() const { return BytesRef(mBuffer.data() + mReadHead, pending()); }

private:
    void resetWhenEmpty();
};

// Idle buffers of one reactor, most recently released first. Any thread may acquire and release.
class PipeBufferPool {
public:
    static constexpr size_t kMaxIdleBuffers = 80;

    // A pooled buffer with both heads at 0, or a new zero-filled one.
    std::unique_ptr<PipeBuffer> acquire();
    // Takes the buffer while fewer than kMaxIdleBuffers are pooled; otherwise it stays in the
    // slot and the caller frees it.
    void release(std::unique_ptr<PipeBuffer>& slot);

    size_t idleCount();

private:
    vel::foundation::LockedValue<std::deque<std::unique_ptr<PipeBuffer>>> mIdle;
};

// A connection's outgoing buffers, front being written, back being filled. Used only under the
// connection's write mutex. Buffers left at destruction are freed, not pooled: the pool may be gone.
class PipeWriteQueue {
public:
    explicit PipeWriteQueue(PipeBufferPool* pool) : mPool(pool) {}
    PipeWriteQueue(const PipeWriteQueue&) = delete;
    PipeWriteQueue& operator=(const PipeWriteQueue&) = delete;

    // Room left in the back buffer; a whole buffer when there is none or it is full.
    size_t freeSpace() const;
    // Copies the bytes in, spilling into new buffers as needed. Always succeeds.
    PipeResult<void> append(const uint8_t* bytes, size_t n);
    // n contiguous bytes in the back buffer, or at the start of a new one when it lacks the room.
    // The write head does not move until commit.
    PipeResult<BytesRefMut> reserve(size_t n);
    // Commits n bytes of the back buffer; an empty queue is reported (Fatal) and refused.
    void commit(size_t n);

    // Back buffers go back to the pool until count remain.
    void releaseBack(size_t count);
    // Every buffer back to the pool, front first.
    void releaseAll();

    PipeBufferPool* pool() const { return mPool; }

    std::deque<std::unique_ptr<PipeBuffer>> mQueue;

private:
    std::unique_ptr<PipeBuffer> acquireBuffer();

    PipeBufferPool* mPool;
};

}  // namespace vel::net
