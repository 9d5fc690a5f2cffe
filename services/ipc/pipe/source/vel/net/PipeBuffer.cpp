/*
 * Stores outgoing bytes in fixed-size buffers and recycles those buffers through a locked pool. A
 * write queue fills its last buffer and adds another when needed, either by copying with append or
 * by handing out space with reserve and then commit. Inside a buffer, bytes between the read head
 * and the write head are still pending.
 */
#include <vel/net/PipeBuffer.h>

#include <vel/foundation/assert/Assert.h>

#include <algorithm>
#include <cstring>

namespace vel::net {

// Takes what fits and returns that count: with 10 bytes of room and n = 25 it copies 10, and the
// queue's loop puts the other 15 in the next buffer.
size_t PipeBuffer::append(const uint8_t* bytes, size_t n) {
    const size_t count = std::min(static_cast<size_t>(kPipeBufferSize - mWriteHead), n);
    if (count > 0) std::memcpy(mBuffer.data() + mWriteHead, bytes, count);
    mWriteHead += count;
    return count;
}

void PipeBuffer::commit(size_t size) {
    // Going on would leave the write head past the data.
    if (!VEL_VERIFY(Fatal, mWriteHead + size <= mBuffer.size())) return;
    mWriteHead += size;
}

void PipeBuffer::consume(size_t size) {
    if (!VEL_VERIFY(Fatal, mReadHead + size <= mWriteHead)) return;
    mReadHead += size;
    resetWhenEmpty();
}

// Takes a position, not a length: with heads at 10 and 50, truncate(30) leaves 20 bytes.
void PipeBuffer::truncate(uint64_t writeHead) {
    if (!VEL_VERIFY(Fatal, (mReadHead <= writeHead) && (writeHead <= mWriteHead))) return;
    mWriteHead = writeHead;
    resetWhenEmpty();
}

// Moving both heads to the start gives the whole buffer back for writing.
void PipeBuffer::resetWhenEmpty() {
    if (mReadHead == mWriteHead) {
        mReadHead = 0;
        mWriteHead = 0;
    }
}

std::unique_ptr<PipeBuffer> PipeBufferPool::acquire() {
    {
        auto idle = mIdle.lock();
        if (!idle->empty()) {
            std::unique_ptr<PipeBuffer> buffer = std::move(idle->back());
            idle->pop_back();
            buffer->mReadHead = 0;
            buffer->mWriteHead = 0;
            return buffer;
        }
    }
    return std::make_unique<PipeBuffer>();
}

void PipeBufferPool::release(std::unique_ptr<PipeBuffer>& slot) {
    if (!slot) return;
    auto idle = mIdle.lock();
    // When the pool is full the slot keeps its buffer, which is freed when the queue pops the
    // slot.
    if (idle->size() < kMaxIdleBuffers) idle->push_back(std::move(slot));
}

size_t PipeBufferPool::idleCount() { return mIdle.lock()->size(); }

size_t PipeWriteQueue::freeSpace() const {
    if (mQueue.empty() || mQueue.back()->full()) return kPipeBufferSize;
    return static_cast<size_t>(kPipeBufferSize - mQueue.back()->mWriteHead);
}

std::unique_ptr<PipeBuffer> PipeWriteQueue::acquireBuffer() {
    return mPool ? mPool->acquire() : std::make_unique<PipeBuffer>();
}

PipeResult<void> PipeWriteQueue::append(const uint8_t* bytes, size_t n) {
    while (n > 0) {
        if (mQueue.empty() || mQueue.back()->full()) mQueue.push_back(acquireBuffer());
        const size_t copied = mQueue.back()->append(bytes, n);
        bytes += copied;
        n -= copied;
    }
    return makeOk();
}

PipeResult<BytesRefMut> PipeWriteQueue::reserve(size_t n) {
    if (n > kPipeBufferSize) return pipeError(ErrorType::Invalid, "pipe write reservation is too large");
    // A reservation must be contiguous, so a last buffer with too little room is left partly
    // filled and a new one is added. Commit before any other append, since it counts on the last
    // buffer.
    if (mQueue.empty() || mQueue.back()->full() || kPipeBufferSize - mQueue.back()->mWriteHead < n) {
        mQueue.push_back(acquireBuffer());
    }
    PipeBuffer& back = *mQueue.back();
    return makeOk(BytesRefMut(back.mBuffer.data() + back.mWriteHead, n));
}

void PipeWriteQueue::commit(size_t n) {
    if (!VEL_VERIFY(Fatal, not mQueue.empty())) return;
    mQueue.back()->commit(n);
}

// The argument is how many buffers to keep, not how many to release.
void PipeWriteQueue::releaseBack(size_t count) {
    while (mQueue.size() > count) {
        if (mPool) mPool->release(mQueue.back());
        mQueue.pop_back();
    }
}

void PipeWriteQueue::releaseAll() {
    while (!mQueue.empty()) {
        if (mPool) mPool->release(mQueue.front());
        mQueue.pop_front();
    }
}

}  // namespace vel::net
