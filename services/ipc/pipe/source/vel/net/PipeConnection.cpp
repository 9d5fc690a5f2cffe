#include <vel/net/PipeConnection.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/net/PipeReactorInternal.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vel::net {

// The write state and the callback state each start a cache line of their own.
static_assert(alignof(PipeConnection) == 64);

namespace {

constexpr size_t kDatagramHeaderSize = 4;
constexpr uint64_t kDatagramWireLimit = uint64_t(1) << 32;

uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

Err<Error> payloadTooLarge(uint64_t n, uint32_t max) {
    return pipeError(ErrorType::Invalid, fmt::format("datagram payload too large [{} > {}]", n, max));
}

}  // namespace

PipeConnection::PipeConnection(std::weak_ptr<PipeReactorInternal> reactor, std::string path, PipeBufferPool* pool,
                               std::unique_ptr<IPipeCodec> codec, PipeHandlers handlers, PipeMode mode,
                               uint32_t maxMessageSize)
    : BasePipe(PipeKind::Connection, std::move(path), std::move(reactor), std::move(handlers)),
      mPool(pool),
      codec(std::move(codec)),
      mMode(mode),
      mMaxMessageSize(maxMessageSize),
      mWrite(pool) {
    // Every path of the connection runs through its codec.
    if (!VEL_VERIFY(Fatal, this->codec != nullptr)) throw std::invalid_argument("pipe connection without a codec");
}

PipeConnection::~PipeConnection() {
    // Closed here, while the whole connection still exists for the reactor's cleanup.
    (void)BasePipe::close();
}

std::shared_ptr<PipeConnection> PipeConnection::sharedConnection() {
    return std::static_pointer_cast<PipeConnection>(weak_from_this().lock());
}

PipeResult<void> PipeConnection::write(const uint8_t* bytes, size_t n, bool raw) {
    if (n == 0 && (raw || mMode != PipeMode::Datagram)) return makeOk();
    if (isClosing()) return pipeError(ErrorType::Closed, "pipe is closed");
    const std::shared_ptr<PipeReactorInternal> reactor = this->reactor().lock();
    if (!reactor) return pipeError(ErrorType::Invalid, "reactor no longer exists");

    std::lock_guard lock(mWrite.mutex);
    PipeWriteQueue& queue = mWrite.queue;
    const size_t buffersBefore = queue.mQueue.size();
    // Counted in whole buffers: a peer that stops reading holds at most the cap.
    if (!raw && mMaxWriteQueueBytes != 0 && buffersBefore > 0 &&
        buffersBefore * kPipeBufferSize + n > mMaxWriteQueueBytes) {
        return pipeError(ErrorType::Full, fmt::format("write queue over its cap [{} bytes]", mMaxWriteQueueBytes));
    }
    const uint64_t writeHeadBefore = buffersBefore > 0 ? queue.mQueue.back()->mWriteHead : 0;

    PipeResult<void> result = raw                           ? queue.append(bytes, n)
                              : mMode == PipeMode::Datagram ? writeDatagram(bytes, n)
                                                            : codec->encode(queue, bytes, n);
    if (result.isError()) {
        // Nothing of a failed send may reach the socket.
        queue.releaseBack(buffersBefore);
        if (!queue.mQueue.empty()) queue.mQueue.back()->truncate(writeHeadBefore);
        return result;
    }
    // With buffers queued before, a write is in flight and the reactor continues it.
    if (buffersBefore > 0 || queue.mQueue.empty()) return makeOk();
    PipeResult<void> started = reactor->startWrite(*this, *queue.mQueue.front());
    if (started.isError()) queue.releaseAll();
    return started;
}

PipeResult<void> PipeConnection::writeDatagram(const uint8_t* bytes, size_t n) {
    const uint32_t max = maxMessageSize();
    if (n > max) return payloadTooLarge(n, max);
    if (uint64_t(n) >= kDatagramWireLimit) {
        return pipeError(ErrorType::Invalid, fmt::format("datagram payload exceeds wire limit [{}]", n));
    }
    const uint32_t length = static_cast<uint32_t>(n);
    const uint8_t header[kDatagramHeaderSize] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                                                 uint8_t(length >> 24)};
    // Two encodes: the secure codec seals length and payload as frames of their own.
    PipeResult<void> result = codec->encode(mWrite.queue, header, sizeof header);
    if (result.isError()) return result;
    return codec->encode(mWrite.queue, bytes, n);
}

PipeResult<void> PipeConnection::receiveDecoded(uint8_t* bytes, size_t n) {
    if (!mProven.load(std::memory_order_relaxed)) {
        mProven.store(true, std::memory_order_release);
        proofDeadline = {};
    }
    if (mMode == PipeMode::Datagram) {
        mReadBuffer.insert(mReadBuffer.end(), bytes, bytes + n);
        return reassembleDatagrams();
    }
    if (n > 0) deliverData(bytes, n);
    return makeOk();
}

PipeResult<void> PipeConnection::reassembleDatagrams() {
    const uint32_t max = maxMessageSize();
    PipeResult<void> result = makeOk();
    size_t offset = 0;
    while (!readPaused() && mReadBuffer.size() - offset >= kDatagramHeaderSize) {
        const uint32_t length = readLe32(mReadBuffer.data() + offset);
        // Refused before the payload arrives: a peer cannot make us hold more than max.
        if (length > max) {
            result = payloadTooLarge(length, max);
            break;
        }
        if (mReadBuffer.size() - offset - kDatagramHeaderSize < length) break;
        deliverData(mReadBuffer.data() + offset + kDatagramHeaderSize, length);
        offset += kDatagramHeaderSize + length;
    }
    mReadBuffer.erase(mReadBuffer.begin(), mReadBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return result;
}

void PipeConnection::resumeReading() {
    if (!mReadPaused.exchange(false, std::memory_order_acq_rel)) return;
    if (const std::shared_ptr<PipeReactorInternal> reactor = this->reactor().lock()) reactor->resumeRead(*this);
}

PipeResult<void> PipeConnection::deliverHeld() {
    if (mMode != PipeMode::Datagram || mReadBuffer.empty()) return makeOk();
    return reassembleDatagrams();
}

void PipeConnection::deliverData(uint8_t* bytes, size_t n) {
    std::shared_ptr<const PipeCallbacks> callbacks;
    {
        auto state = mCallbackState.lock();
        if (!state->callbacksSet || state->replaying) {
            state->pendingData.emplace_back(bytes, bytes + n);
            return;
        }
        callbacks = state->callbacks;
    }
    if (callbacks->onData) callbacks->onData(vel::BytesRefMut(bytes, n));
}

void PipeConnection::notifyClosed() { notifyEnd(std::nullopt); }

void PipeConnection::notifyError(const Error& error) { notifyEnd(error); }

void PipeConnection::notifyEnd(std::optional<Error> error) {
    std::shared_ptr<const PipeCallbacks> callbacks;
    {
        auto state = mCallbackState.lock();
        // The first ending wins.
        if (state->ended) return;
        state->ended = true;
        if (!state->callbacksSet || state->replaying) {
            if (error) {
                state->pendingError = std::move(error);
            } else {
                state->pendingClose = true;
            }
            return;
        }
        callbacks = state->callbacks;
    }
    if (error) {
        if (callbacks->onError) callbacks->onError(*error);
    } else if (callbacks->onClose) {
        callbacks->onClose();
    }
}

PipeResult<void> PipeConnection::setCallbacks(PipeCallbacks callbacks) {
    auto shared = std::make_shared<const PipeCallbacks>(std::move(callbacks));
    {
        auto state = mCallbackState.lock();
        if (state->callbacksSet) return pipeError(ErrorType::Invalid, "pipe callbacks already set");
        state->callbacks = shared;
        state->callbacksSet = true;
        state->replaying = true;
    }
    replayPending(*shared);
    return makeOk();
}

void PipeConnection::replayPending(const PipeCallbacks& callbacks) {
    // While this runs, the reactor thread queues new data and the ending behind the replay, so
    // bytes keep their order and onData never runs on two threads at once. The connection goes
    // live once a round finds nothing left.
    for (;;) {
        std::deque<std::vector<uint8_t>> data;
        std::optional<Error> error;
        bool closed = false;
        {
            auto state = mCallbackState.lock();
            if (state->pendingData.empty() && !state->pendingError && !state->pendingClose) {
                state->replaying = false;
                return;
            }
            data.swap(state->pendingData);
            error = std::exchange(state->pendingError, std::nullopt);
            closed = std::exchange(state->pendingClose, false);
        }
        for (std::vector<uint8_t>& chunk : data) {
            if (callbacks.onData) callbacks.onData(vel::BytesRefMut(chunk.data(), chunk.size()));
        }
        if (error) {
            if (callbacks.onError) callbacks.onError(*error);
        } else if (closed && callbacks.onClose) {
            callbacks.onClose();
        }
    }
}

PipeResult<void> PipeConnection::validatePeer(uint32_t peerMode, uint32_t peerMaxMessageSize) {
    const uint32_t localMode = static_cast<uint32_t>(mMode);
    if (peerMode > static_cast<uint32_t>(PipeMode::Datagram)) {
        return pipeError(ErrorType::Invalid, fmt::format("invalid peer pipe mode [{}]", peerMode));
    }
    if (peerMode != localMode) {
        return pipeError(ErrorType::Invalid, fmt::format("pipe mode mismatch local[{}] peer[{}]", localMode, peerMode));
    }
    if (peerMaxMessageSize == 0) {
        return pipeError(ErrorType::Invalid, "peer max message size must be greater than zero");
    }
    if (mMode == PipeMode::Datagram) {
        mMaxMessageSize.store(std::min(maxMessageSize(), peerMaxMessageSize), std::memory_order_relaxed);
    }
    return makeOk();
}

PipeResult<void> PipeConnection::completeHandshake() {
    const std::shared_ptr<PipeReactorInternal> reactor = this->reactor().lock();
    if (!reactor) return pipeError(ErrorType::Invalid, "reactor no longer exists");
    return reactor->onHandshakeComplete(*this);
}

PipeResult<void> PipeConnection::startHandshake(uint32_t role) { return codec->startHandshake(*this, role); }

PipeResult<void> PipeConnection::receiveBytes(uint8_t* bytes, size_t n) { return codec->decode(*this, bytes, n); }

PipeResult<void> PipeConnection::onWriteCompleted(PipeReactorInternal& reactor, size_t n) {
    std::lock_guard lock(mWrite.mutex);
    std::deque<std::unique_ptr<PipeBuffer>>& buffers = mWrite.queue.mQueue;
    if (buffers.empty()) return pipeError(ErrorType::Invalid, "write completed with empty write queue");
    buffers.front()->consume(n);
    if (buffers.front()->pending() == 0) {
        if (mPool) mPool->release(buffers.front());
        buffers.pop_front();
    }
    if (!buffers.empty()) return reactor.startWrite(*this, *buffers.front());
    return makeOk();
}

void PipeConnection::drainWriteQueue() {
    std::lock_guard lock(mWrite.mutex);
    mWrite.queue.releaseAll();
}

}  // namespace vel::net
