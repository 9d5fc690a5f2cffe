#pragma once

// A streaming request: the worker thread receives the body straight into pooled receive buffers
// and one reader thread pulls the head, the bytes and the completion out of the same memory.
// The two sides meet in State, under one mutex; the worker writes only beyond a buffer's
// committed count and the reader reads only between consumed and committed, so neither copies
// nor holds the lock while bytes move. Worker operations run on the HTTP worker thread that
// drives the handler; the reader operations (getNextEvent ... cancelByReader) on the reader's.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/services/http/HttpStreamingResponse.h>
#include <vel/services/tolmHttp/TolmRequestHandler.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vel::services::tolmHttp {

class alignas(64) TolmStreamingRequestHandler : public TolmRequestHandler {
public:
    // Wakes the worker that drives this handler; it only signals the worker's wake pipe.
    using WakeFunction = std::shared_ptr<const std::function<void()>>;

    static constexpr std::chrono::seconds kDefaultProgressTimeout{60};

    // bufferSize: how far the worker may read ahead of the reader; 0 or less: no limit.
    TolmStreamingRequestHandler(uint32_t requestId, HttpRequest&& request, int64_t bufferSize,
                                std::shared_ptr<HttpStreamingBufferPool> pool, WakeFunction wakeWorker);
    // An unfinished request ends as cancelled; every queued buffer goes back to the pool.
    ~TolmStreamingRequestHandler() override;

    void readResponseHeaders(const char* headerText) override;

    // Reader side.
    HttpStreamingEvent getNextEvent(size_t maxBytes);
    void finishedBytes(size_t n);
    void setBufferSize(int64_t bytes);
    int64_t getBufferSize();
    // Unless a completion exists, the stream completes with status 2 and no error; the worker
    // ends the request at its next step.
    void cancelByReader();
    // How long one getNextEvent may go without producing an event.
    void setProgressTimeout(std::chrono::seconds timeout);

protected:
    HttpHeaders& getResponseHeaders() override { return mResponseHeaders; }
    TransferResult checkCancel() override;
    TransferResult receiveSomeResponseBody() override;
    vel::Result<Span, int32_t> getReceiveBuffer() override;
    void commitReceiveBuffer(const void* data, size_t size) override;
    void onData(const void* data, size_t size) override;
    void onResponseComplete() override;
    void onError(const HttpStreamingError& error) override;

private:
    using BufferPtr = HttpStreamingBufferPool::BufferPtr;

    struct State {
        // Applied by the worker in checkCancel: how the reader resumes a paused worker.
        RequestState requestedState = RequestState::Queued;
        bool stateChangePending = false;
        // 1xx and 3xx heads wait here for body bytes or an error-free completion.
        std::optional<HttpStreamingHead> pendingHead;
        std::optional<HttpStreamingHead> publishedHead;
        // Once set, never empty again.
        std::optional<HttpStreamingComplete> completion;
        bool headDelivered = false;
        bool receivePaused = false;
        // The stream is over for the reader: its completion comes at once, data no more.
        bool readerBailed = false;
        // Front: oldest data, read side; back: being written.
        std::deque<BufferPtr> buffers;
        int64_t bufferedBytes = 0;
        int64_t bufferSize = 0;
        std::chrono::seconds progressTimeout = kDefaultProgressTimeout;
        // Emptied when the request finishes.
        WakeFunction wakeWorker;
    };
    using StateAccess = vel::foundation::LockedValue<State>::Access;

    // The region last handed to the network read.
    struct Reservation {
        HttpStreamingBuffer* buffer = nullptr;
        // The buffer's committed count when reserved.
        uint64_t offset = 0;
        uint8_t* data = nullptr;
        size_t size = 0;
    };

    // Worker thread: the head as the reader will see it.
    HttpStreamingHead buildHead() const;
    static void publishHead(State& state);
    vel::Result<Reservation, int32_t> findWritableRegion(State& state, BufferPtr* spare);
    // 0, or the request's error.
    int32_t commit(State& state, const Reservation& reservation, size_t n);
    static void resumeWorker(State& state);
    void finish(std::optional<HttpStreamingError> error);
    // The reader's own failures: the completion carries it and the stream is over.
    void failStream(State& state, HttpStreamingError error, bool timedOut);

    vel::foundation::LockedValue<State> mState;
    std::condition_variable mStateChanged;
    // Worker thread only, as are the two below.
    HttpHeaders mResponseHeaders;
    Reservation mReceiveReservation;
    bool mReservationActive = false;
};

}  // namespace vel::services::tolmHttp
