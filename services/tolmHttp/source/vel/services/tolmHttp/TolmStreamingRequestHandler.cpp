/*
 * Moves a response body from the HTTP worker to one reader through a queue of pooled buffers. On
 * the worker, getReceiveBuffer reserves room at the end of the last buffer and commitReceiveBuffer
 * makes the received bytes visible; decoded bodies come in through onData instead. The reader
 * calls getNextEvent for a view of the front buffer, then finishedBytes to give the bytes back.
 * When too much is buffered, commit pauses the worker, and the reader's progress leaves a state
 * change that checkCancel applies later. The stream ends with one completion, made by finish or by
 * the reader's own failure or cancel.
 */
#include <netsdk/core/Tolm.h>
#include <netsdk/http/NetHttp.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>
#include <vel/services/tolmHttp/TolmStreamingRequestHandler.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vel::services::tolmHttp {

namespace {

using Clock = std::chrono::steady_clock;

// makeHandlerError's code for a write that does not match its reservation.
constexpr uint16_t kHandlerBadReservation = kHandlerUnhandledState;

constexpr const char* kTooManyBytes = "Too many bytes consumed from stream buffer";

HttpStreamingError streamError(const char* message) { return HttpStreamingError{{0}, 0, message}; }

// Both counters are unsigned, so the difference means something only while consumed has not passed
// committed. getNextEvent tests for that before it subtracts.
uint64_t unread(const HttpStreamingBuffer& buffer) {
    return buffer.committed.load(std::memory_order_acquire) - buffer.consumed.load(std::memory_order_acquire);
}

// Such a head may not be the last one of the request, so readResponseHeaders holds it back: 100
// and 302 are held, 200 and 404 go out at once.
bool isInformationalOrRedirect(int32_t code) { return (code >= 100 && code <= 199) || (code >= 300 && code <= 399); }

}  // namespace

TolmStreamingRequestHandler::TolmStreamingRequestHandler(uint32_t requestId, HttpRequest&& request, int64_t bufferSize,
                                                         std::shared_ptr<HttpStreamingBufferPool> pool,
                                                         WakeFunction wakeWorker)
    : TolmRequestHandler(requestId, std::move(request), std::move(pool)) {
    auto state = mState.lock();
    state->bufferSize = bufferSize;
    state->wakeWorker = std::move(wakeWorker);
}

TolmStreamingRequestHandler::~TolmStreamingRequestHandler() {
    // Done here and not left to the base class: once this destructor has finished, virtual calls
    // no longer reach the overrides of this class. It also comes before the lock below, because
    // finish takes the same lock.
    if (!isTerminalState(mRequestState)) {
        mLastError = kErrorCancelled;
        setRequestState(RequestState::Error);
    }
    mStateChanged.notify_one();
    auto state = mState.lock();
    while (!state->buffers.empty()) {
        if (mBufferPool) mBufferPool->release(std::move(state->buffers.front()));
        state->buffers.pop_front();
    }
}

HttpStreamingHead TolmStreamingRequestHandler::buildHead() const {
    HttpStreamingHead head;
    head.url = mUrl;
    head.headers = mResponseHeaders;
    head.bytesReceived = mBytesReceived;
    head.contentLength = mContentLength;
    head.statusCode = mStatusCode;
    head.status = toHttpResultCode(mLastError, mStatusCode);
    int32_t error = mLastError;
    if (error == 0 && mStatusCode == 0) error = resolveLastError();
    head.errorCode = static_cast<uint32_t>(error);
    head.remoteAddress = peerAddressText();
    head.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(mRequestTimer.elapsed());
    if (mCertificateInfo.valid) {
        head.certificateInfo = certificateSummary();
        head.certificateHash = mCertificateInfo.record.fingerprint();
    }
    return head;
}

// Called with the state locked. The first published head stays: later calls return at once, and so
// does a call with nothing pending.
void TolmStreamingRequestHandler::publishHead(State& state) {
    if (state.publishedHead || !state.pendingHead) return;
    state.publishedHead = std::move(state.pendingHead);
    // A moved-from optional still holds a value, so it is emptied by hand.
    state.pendingHead.reset();
}

void TolmStreamingRequestHandler::readResponseHeaders(const char* headerText) {
    TolmRequestHandler::readResponseHeaders(headerText);
    HttpStreamingHead head = buildHead();
    {
        auto state = mState.lock();
        // A head after the published one (or after the end) is dropped.
        if (!state->completion && !state->publishedHead) {
            const int32_t code = head.statusCode;
            // A newer head replaces one still waiting. For a 302 followed by a 200, the 302 is
            // stored and held, then the 200 overwrites it and is published, so the reader sees a
            // single head.
            state->pendingHead = std::move(head);
            if (!isInformationalOrRedirect(code)) publishHead(*state);
        }
    }
    mStateChanged.notify_all();
}

vel::Result<TolmStreamingRequestHandler::Reservation, int32_t> TolmStreamingRequestHandler::findWritableRegion(
        State& state, BufferPtr* spare) {
    if (state.readerBailed) return makeError(kErrorCancelled);
    // Rewinding needs a sole buffer with nothing unread: bytes lent to the reader stay in place
    // until finishedBytes accounts for them, so its view is not overwritten. With two or more
    // buffers, finishedBytes removes the drained front instead.
    if (state.buffers.size() == 1) {
        HttpStreamingBuffer& only = *state.buffers.front();
        if (unread(only) == 0) {
            // Everything read: written again from the start.
            only.committed.store(0, std::memory_order_release);
            only.consumed.store(0, std::memory_order_release);
        }
    }
    // A new buffer is added just when the last one is full, so the buffers ahead of the back are
    // full too. The caller's spare is used before the pool is asked; if neither yields one, the
    // result is kErrorNoBuffer.
    if (state.buffers.empty() || state.buffers.back()->isFull()) {
        BufferPtr next;
        if (spare != nullptr && *spare) {
            next = std::move(*spare);
            next->committed.store(0, std::memory_order_release);
            next->consumed.store(0, std::memory_order_release);
        } else if (mBufferPool) {
            next = mBufferPool->acquire();
        }
        if (!next) return makeError(kErrorNoBuffer);
        state.buffers.push_back(std::move(next));
    }
    HttpStreamingBuffer& back = *state.buffers.back();
    const uint64_t committed = back.committed.load(std::memory_order_acquire);
    return makeOk(Reservation{&back, committed, back.data.data() + committed,
                              static_cast<size_t>(HttpStreamingBuffer::kCapacity - committed)});
}

int32_t TolmStreamingRequestHandler::commit(State& state, const Reservation& reservation, size_t n) {
    if (state.readerBailed) return kErrorCancelled;
    // The reservation must still describe the end of the buffer. Reserved at offset 100 with size
    // 50, a commit of 60 is refused, and so is any commit once the committed count is no longer
    // 100.
    if (reservation.buffer == nullptr ||
        reservation.buffer->committed.load(std::memory_order_acquire) != reservation.offset || n > reservation.size) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid streaming write reservation");
        return makeHandlerError(kHandlerBadReservation);
    }
    // Body bytes show that a held-back head was final, so it is published along with them;
    // getNextEvent then delivers it ahead of the data.
    publishHead(state);
    reservation.buffer->committed.fetch_add(n, std::memory_order_acq_rel);
    state.bufferedBytes += static_cast<int64_t>(n);
    // Tested only when a buffer fills, so the limit works in whole buffers. With a capacity of
    // 100, a limit of 150 and an idle reader, the first full buffer gives 100 and receiving goes
    // on; the second gives 200 and pauses it.
    if (reservation.buffer->isFull() && state.bufferSize > 0 && state.bufferedBytes >= state.bufferSize) {
        // The worker stops receiving until the reader makes room.
        state.receivePaused = true;
        setRequestState(RequestState::ReceiveBufferFull);
    }
    if (state.publishedHead) state.publishedHead->bytesReceived = mBytesReceived;
    mStateChanged.notify_one();
    return 0;
}

vel::Result<TolmRequestHandler::Span, int32_t> TolmStreamingRequestHandler::getReceiveBuffer() {
    mReservationActive = false;
    // Encoded bodies land in the transfer buffer; the decoder's output comes through onData.
    if (mContentDecoder) return TolmRequestHandler::getReceiveBuffer();
    vel::Result<Reservation, int32_t> found = [&] {
        auto state = mState.lock();
        return findWritableRegion(*state, &mTransferBuffer);
    }();
    if (found.isError()) return makeError(found.peekErrorUnchecked());
    mReceiveReservation = found.peekUnchecked();
    mReservationActive = true;
    return makeOk(Span(mReceiveReservation.data, mReceiveReservation.size));
}

void TolmStreamingRequestHandler::commitReceiveBuffer(const void* data, size_t size) {
    const Reservation reservation = mReceiveReservation;
    const bool active = std::exchange(mReservationActive, false);
    if (active && data == reservation.data) {
        int32_t error = 0;
        {
            auto state = mState.lock();
            error = commit(*state, reservation, size);
        }
        if (error != 0) setLastError(error);
        return;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Committed bytes do not match a streaming receive reservation");
    setLastError(makeHandlerError(kHandlerBadReservation));
}

void TolmStreamingRequestHandler::onData(const void* data, size_t size) {
    int32_t error = 0;
    bool bailed = false;
    {
        auto state = mState.lock();
        if (state->readerBailed) {
            bailed = true;
        } else if (size == 0) {
            publishHead(*state);
            mStateChanged.notify_one();
        } else {
            const auto* from = static_cast<const uint8_t*>(data);
            size_t left = size;
            while (left > 0 && error == 0) {
                // No spare here: the transfer buffer may hold the encoded input of this very data.
                // A pause set by commit does not end the loop, so the whole chunk is stored even
                // if that goes past bufferSize.
                auto found = findWritableRegion(*state, nullptr);
                if (found.isError()) {
                    error = found.peekErrorUnchecked();
                    break;
                }
                const Reservation region = found.peekUnchecked();
                const size_t piece = std::min(left, region.size);
                std::memcpy(region.data, from, piece);
                error = commit(*state, region, piece);
                from += piece;
                left -= piece;
            }
        }
    }
    if (bailed) {
        VEL_LOG(WARN, "conn[{:08x}] req[{}] Streaming reader bailed before response was complete", getConnectionId(),
                mRequestId);
        mLastError = kErrorCancelled;
        setRequestState(RequestState::Error);
    } else if (error != 0) {
        setLastError(error);
    }
}

TransferResult TolmStreamingRequestHandler::checkCancel() {
    if (mRequestState == RequestState::Error) return makeError(mLastError);
    bool bailed = false;
    bool changePending = false;
    RequestState requested = RequestState::Queued;
    {
        auto state = mState.lock();
        bailed = state->readerBailed;
        // The reader does not change the request state itself; it leaves a wish in State, and the
        // exchange takes each wish once. A request that has already ended ignores it.
        changePending = std::exchange(state->stateChangePending, false);
        requested = state->requestedState;
    }
    if (changePending && !isTerminalState(mRequestState)) setRequestState(requested);
    if (!bailed) return makeOk(kTransferPending);
    int32_t data = -1;
    int32_t done = 0;
    if (mNetHttp != nullptr) {
        NetHttpUpdate(mNetHttp);
        data = NetHttpStatus(mNetHttp, TolmFourCc("data"), nullptr, 0);
        done = NetHttpStatus(mNetHttp, TolmFourCc("done"), nullptr, 0);
    }
    // The reader has left. If "data" is 0 and "done" is positive, the transfer was complete anyway
    // and the request ends as Done; otherwise, or without a connection object, it ends as
    // cancelled.
    if (data != 0 || done <= 0) {
        VEL_LOG(WARN, "conn[{:08x}] req[{}] Streaming reader bailed before response was complete", getConnectionId(),
                mRequestId);
        mLastError = kErrorCancelled;
        setRequestState(RequestState::Error);
        return makeError(kErrorCancelled);
    }
    setRequestState(RequestState::Done);
    if (mRequestState == RequestState::Error) return makeError(mLastError);
    return makeOk(kTransferFinished);
}

TransferResult TolmStreamingRequestHandler::receiveSomeResponseBody() {
    TransferResult cancelled = checkCancel();
    if (cancelled.isError() || cancelled.peekUnchecked() == kTransferFinished) return cancelled;
    return TolmRequestHandler::receiveSomeResponseBody();
}

void TolmStreamingRequestHandler::onResponseComplete() {
    TolmRequestHandler::onResponseComplete();
    finish(std::nullopt);
}

void TolmStreamingRequestHandler::onError(const HttpStreamingError& error) {
    TolmRequestHandler::onError(error);
    finish(error);
}

void TolmStreamingRequestHandler::finish(std::optional<HttpStreamingError> error) {
    {
        auto state = mState.lock();
        state->wakeWorker.reset();
        // A completion made by the reader (cancel, its error, a time-out) stays.
        if (!state->completion) {
            // Without an error, a held-back 3xx head is final and goes out first. With an error it
            // stays unpublished, and the reader learns of it through the completion's head.
            if (!error) publishHead(*state);
            state->completion = HttpStreamingComplete{buildHead(), std::move(error)};
        }
    }
    mStateChanged.notify_all();
}

// Called with the state locked. The new state is recorded before the wake-up, so the worker finds
// it when it runs checkCancel.
void TolmStreamingRequestHandler::resumeWorker(State& state) {
    state.receivePaused = false;
    state.requestedState = RequestState::ReceivingResponse;
    state.stateChangePending = true;
    if (state.wakeWorker && *state.wakeWorker) (*state.wakeWorker)();
}

// Replaces a completion that is already there. Setting readerBailed as well makes getNextEvent
// skip the buffered bytes, and a worker still receiving ends the request at its next checkCancel.
void TolmStreamingRequestHandler::failStream(State& state, HttpStreamingError error, bool timedOut) {
    HttpStreamingHead head = state.publishedHead ? *state.publishedHead : HttpStreamingHead{};
    if (timedOut && !state.publishedHead) {
        head.url = mUrl;
        head.status = HttpStatus::ConnectionToServerTimedOut;
    }
    state.completion = HttpStreamingComplete{std::move(head), std::move(error)};
    state.readerBailed = true;
}

HttpStreamingEvent TolmStreamingRequestHandler::getNextEvent(size_t maxBytes) {
    auto state = mState.lock();
    // One deadline for the whole call: any event returned is progress.
    const auto deadline = Clock::now() + state->progressTimeout;
    // The order of the tests is the order the reader sees: the head once, then data, then the
    // completion. The clock is looked at last, so an event that arrives right at the deadline is
    // still delivered.
    for (;;) {
        if (state->publishedHead && !state->headDelivered) {
            state->headDelivered = true;
            return *state->publishedHead;
        }
        // Buffered data is skipped once the stream is over for the reader.
        if (state->readerBailed && state->completion) return *state->completion;
        if (!state->buffers.empty()) {
            HttpStreamingBuffer& front = *state->buffers.front();
            const uint64_t committed = front.committed.load(std::memory_order_acquire);
            const uint64_t consumed = front.consumed.load(std::memory_order_acquire);
            if (consumed > committed) {
                VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid network buffer");
                failStream(*state, streamError("Buffer is invalid"), false);
                continue;
            }
            // The bytes are lent, not taken: consumed moves in finishedBytes, so another call
            // before that starts at the same byte again. A maxBytes of 0 gets no data, just the
            // head and the completion.
            if (consumed < committed && maxBytes > 0) {
                // Never past the front buffer: the next one is another allocation.
                const size_t length = static_cast<size_t>(std::min<uint64_t>(committed - consumed, maxBytes));
                HttpStreamingData data;
                data.bytes = vel::BytesRef(front.data.data() + consumed, length);
                if (state->publishedHead) {
                    data.bytesReceived = state->publishedHead->bytesReceived;
                    data.contentLength = state->publishedHead->contentLength;
                }
                return data;
            }
        }
        if (state->completion) return *state->completion;
        if (Clock::now() >= deadline) {
            VEL_LOG(WARN, "conn[{:08x}] req[{}] Streaming reader showed no forward progress in the stream till timeout",
                    getConnectionId(), mRequestId);
            failStream(*state, streamError("The network request went too long without progress"), true);
            continue;
        }
        // True for whatever the loop above can return. readerBailed needs no test of its own,
        // because each place that sets it leaves a completion too.
        mStateChanged.wait_until(state.lockHandle(), deadline, [&] {
            if (state->completion) return true;
            if (state->publishedHead && !state->headDelivered) return true;
            if (state->buffers.empty()) return false;
            const HttpStreamingBuffer& front = *state->buffers.front();
            const uint64_t committed = front.committed.load(std::memory_order_acquire);
            const uint64_t consumed = front.consumed.load(std::memory_order_acquire);
            return consumed > committed || (maxBytes > 0 && consumed < committed);
        });
    }
}

void TolmStreamingRequestHandler::finishedBytes(size_t n) {
    if (n == 0) return;
    bool failed = false;
    {
        auto state = mState.lock();
        // A view covers the front buffer alone, so n may not exceed what is unread there. With 300
        // unread, finishing 100 leaves 200; finishing 301 fails the stream.
        if (state->buffers.empty() || unread(*state->buffers.front()) < n) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, kTooManyBytes);
            if (!state->readerBailed) {
                state->readerBailed = true;
                if (state->completion) {
                    state->completion->error = streamError(kTooManyBytes);
                } else {
                    HttpStreamingHead head = state->publishedHead ? *state->publishedHead : HttpStreamingHead{};
                    head.url = mUrl;
                    state->completion = HttpStreamingComplete{std::move(head), streamError(kTooManyBytes)};
                }
                failed = true;
            }
        } else {
            HttpStreamingBuffer& front = *state->buffers.front();
            front.consumed.fetch_add(n, std::memory_order_acq_rel);
            state->bufferedBytes -= static_cast<int64_t>(n);
            if (unread(front) == 0) {
                // The last buffer stays: the next reservation writes it again from the start.
                if (state->buffers.size() > 1) {
                    if (mBufferPool) mBufferPool->release(std::move(state->buffers.front()));
                    state->buffers.pop_front();
                }
                // Looked at only when the front buffer is drained. In the example at commit,
                // draining one of the two buffers leaves 100, which is below 150, so the worker
                // resumes.
                if (state->receivePaused && (state->bufferSize <= 0 || state->bufferedBytes < state->bufferSize)) {
                    resumeWorker(*state);
                }
            }
        }
    }
    if (failed) mStateChanged.notify_all();
}

void TolmStreamingRequestHandler::setBufferSize(int64_t bytes) {
    auto state = mState.lock();
    state->bufferSize = bytes;
    // A higher limit, or none, can free a paused worker right away. A lower one pauses nothing
    // here; it counts when the next buffer fills.
    if (state->receivePaused && (bytes <= 0 || state->bufferedBytes < bytes)) resumeWorker(*state);
}

int64_t TolmStreamingRequestHandler::getBufferSize() { return mState.lock()->bufferSize; }

void TolmStreamingRequestHandler::cancelByReader() {
    {
        auto state = mState.lock();
        // Set even when a completion exists: that completion is kept, but getNextEvent then skips
        // the data still buffered.
        state->readerBailed = true;
        if (!state->completion) {
            HttpStreamingHead head = state->publishedHead ? *state->publishedHead : HttpStreamingHead{};
            head.url = mUrl;
            head.status = HttpStatus::OperationManuallyCancelled;
            state->completion = HttpStreamingComplete{std::move(head), std::nullopt};
        }
    }
    mStateChanged.notify_all();
}

void TolmStreamingRequestHandler::setProgressTimeout(std::chrono::seconds timeout) {
    mState.lock()->progressTimeout = timeout;
}

}  // namespace vel::services::tolmHttp
