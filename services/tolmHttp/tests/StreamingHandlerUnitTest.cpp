// The streaming handler without a network: the worker's side is played by the test on its own
// thread, so buffer boundaries, pauses and the reader's failures fall where the test puts them.

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/tolmHttp/TolmStreamingRequestHandler.h>
#include <vel/services/tolmHttp/TolmStreamingResponse.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

namespace {

using namespace vel::services;
using namespace vel::services::tolmHttp;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

constexpr size_t kBuffer = HttpStreamingBuffer::kCapacity;
// Nothing connects to this address; it is only there to be compared with the URL that heads and
// completions report.
constexpr const char* kUrl = "http://127.0.0.1:9/file";

// The byte expected at a position in the body. The division keeps the pattern from repeating every
// 256 bytes: offset 0 gives 0, offset 1 gives 131, and offset 256 gives 1 where the product alone
// would give 0 again. Data taken from the wrong place therefore shows up.
uint8_t patternAt(size_t offset) { return static_cast<uint8_t>((offset * 131u + offset / 251u) & 0xFFu); }

// Builds the request in one expression, as the base class initialiser of the probe needs it.
HttpRequest requestFor(const char* url) {
    HttpRequest request;
    request.url = url;
    return request;
}

// Plays the worker: headers, then network reads straight into the reserved regions.
class WorkerProbe : public TolmStreamingRequestHandler {
public:
    WorkerProbe(int64_t bufferSize, std::shared_ptr<HttpStreamingBufferPool> pool, WakeFunction wake)
        : TolmStreamingRequestHandler(7, requestFor(kUrl), bufferSize, std::move(pool), std::move(wake)) {}

    using TolmStreamingRequestHandler::checkCancel;
    using TolmStreamingRequestHandler::commitReceiveBuffer;
    using TolmStreamingRequestHandler::getReceiveBuffer;
    using TolmStreamingRequestHandler::setLastError;
    using TolmStreamingRequestHandler::setRequestState;

    // Walks the states in the order of a real answer, with the headers read in between. The length
    // is only announced; a test may deliver fewer bytes.
    void respond(size_t contentLength) {
        setRequestState(RequestState::WaitingForResponse);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
        readResponseHeaders(head.c_str());
        setRequestState(RequestState::ReceivingResponse);
    }
    // What one read of at most n bytes into the reservation would do.
    size_t receive(size_t n) {
        auto region = getReceiveBuffer();
        // A refused reservation, such as after a cancel, becomes the request's last error, and the
        // 0 returned tells receiveAll() to stop.
        if (region.isError()) {
            setLastError(region.peekErrorUnchecked());
            return 0;
        }
        const Span span = region.peekUnchecked();
        // The region may be shorter than the read, so one call can store less than n; receiveAll()
        // then asks for the next region.
        const size_t got = std::min(n, span.size());
        // Continues the pattern from the bytes sent so far, so a byte's value depends on its place
        // in the body and not on how the reads were cut.
        for (size_t i = 0; i < got; ++i) span[i] = patternAt(mSent + i);
        mSent += got;
        // No socket read does the counting here, so the probe raises the total itself; it is what
        // events report as bytesReceived.
        mBytesReceived += static_cast<int64_t>(got);
        commitReceiveBuffer(span.data(), got);
        return got;
    }
    void receiveAll(size_t n) {
        // A commit that reaches the limit changes the state, which ends the loop with bytes still
        // to go. With a limit of kBuffer, asking for 3 * kBuffer stores one buffer and returns.
        while (n > 0 && getState() == RequestState::ReceivingResponse) {
            const size_t got = receive(n);
            if (got == 0) return;
            n -= got;
        }
    }

private:
    // Kept across pauses, so that a resumed receive goes on with the right pattern byte.
    size_t mSent = 0;
};

// Stands in for the worker's wake signal and only counts. The function holds its own reference to
// the counter, so it stays valid however long the handler keeps it.
struct WakeCounter {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    TolmStreamingRequestHandler::WakeFunction function() const {
        return std::make_shared<const std::function<void()>>([count = count] { ++*count; });
    }
};

HttpStreamingData expectData(HttpStreamingEvent event) {
    EXPECT_EQ(event.index(), 1u);
    // Returning empty data for a wrong kind lets the test go on to its next check, where std::get
    // alone would throw.
    return event.index() == 1 ? std::get<HttpStreamingData>(event) : HttpStreamingData{};
}

// The offset is the position in the body of the first byte of this event. Empty data matches too,
// so the size needs a check of its own.
bool matchesPattern(const HttpStreamingData& data, size_t offset) {
    for (size_t i = 0; i < data.bytes.size(); ++i) {
        if (data.bytes[i] != patternAt(offset + i)) return false;
    }
    return true;
}

TEST(StreamingHandler, EventsStayInOneBufferAndFinishedBuffersGoBackToThePool) {
    RecordingServices services;
    auto pool = std::make_shared<HttpStreamingBufferPool>();
    WakeCounter wakes;
    constexpr size_t kTotal = 300000;
    {
        // The inner scope destroys the handler before the last count, which is to include the
        // buffers it still held.
        auto handler = std::make_shared<WorkerProbe>(2 * kBuffer, pool, wakes.function());
        handler->respond(kTotal);
        handler->receiveAll(kTotal);
        // Two full buffers reach the limit: the worker parks the request.
        EXPECT_EQ(handler->getState(), RequestState::ReceiveBufferFull);
        EXPECT_TRUE(handler->getVisitedStates() & (1u << 5));

        // The head comes first although two full buffers of data are already waiting.
        auto head = handler->getNextEvent(1 << 20);
        ASSERT_EQ(head.index(), 0u);
        EXPECT_EQ(std::get<HttpStreamingHead>(head).contentLength, static_cast<int64_t>(kTotal));
        EXPECT_EQ(std::get<HttpStreamingHead>(head).url, kUrl);

        // The request for 1 MiB is cut at the end of the front buffer, while bytesReceived covers
        // both stored ones.
        const HttpStreamingData first = expectData(handler->getNextEvent(1 << 20));
        EXPECT_EQ(first.bytes.size(), kBuffer);
        EXPECT_EQ(first.bytesReceived, static_cast<int64_t>(2 * kBuffer));
        EXPECT_EQ(first.contentLength, static_cast<int64_t>(kTotal));
        // Unfinished bytes come again, capped by maxBytes.
        const HttpStreamingData again = expectData(handler->getNextEvent(100));
        EXPECT_EQ(again.bytes.data(), first.bytes.data());
        EXPECT_EQ(again.bytes.size(), 100u);

        // Ten bytes short of the whole buffer: nothing returns to the pool and no room is made, so
        // the worker must not be woken.
        handler->finishedBytes(kBuffer - 10);
        EXPECT_EQ(*wakes.count, 0);
        const HttpStreamingData tail = expectData(handler->getNextEvent(1 << 20));
        EXPECT_EQ(tail.bytes.size(), 10u);
        // The same buffer, further in: finished bytes only move the read position, and the rest is
        // not copied.
        EXPECT_EQ(tail.bytes.data(), first.bytes.data() + kBuffer - 10);
        EXPECT_TRUE(matchesPattern(tail, kBuffer - 10));
        EXPECT_EQ(pool->freeCount(), 0u);

        // The whole front buffer read: back to the pool, and room for the worker again.
        handler->finishedBytes(10);
        EXPECT_EQ(pool->freeCount(), 1u);
        EXPECT_EQ(*wakes.count, 1);
        // The wake function only counts here, so the test takes the worker's turn itself. It is
        // this call that puts the parked request back into receiving.
        EXPECT_TRUE(handler->checkCancel().isOk());
        EXPECT_EQ(handler->getState(), RequestState::ReceivingResponse);

        // The remaining bytes, 300000 minus two buffers, go into the buffer that has just been
        // returned, which empties the pool again.
        handler->receiveAll(kTotal - 2 * kBuffer);
        EXPECT_EQ(pool->freeCount(), 0u);
        handler->setRequestState(RequestState::Done);

        // The first buffer has been consumed above, so the next expected byte is the first of the
        // second buffer.
        size_t offset = kBuffer;
        // Four turns of at most 50000 bytes have to cover what is left, and an event cut short at
        // a buffer's end uses up a turn as well.
        for (int i = 0; i < 4; ++i) {
            auto event = handler->getNextEvent(50000);
            if (event.index() != 1) break;
            const HttpStreamingData data = std::get<HttpStreamingData>(event);
            EXPECT_TRUE(matchesPattern(data, offset));
            offset += data.bytes.size();
            handler->finishedBytes(data.bytes.size());
        }
        EXPECT_EQ(offset, kTotal);
        for (int i = 0; i < 2; ++i) {
            auto done = handler->getNextEvent(1 << 20);
            ASSERT_EQ(done.index(), 2u);
            EXPECT_FALSE(std::get<HttpStreamingComplete>(done).error.has_value());
            EXPECT_EQ(std::get<HttpStreamingComplete>(done).head.bytesReceived, static_cast<int64_t>(kTotal));
        }
    }
    // Two buffers were ever taken, and both are back.
    EXPECT_EQ(pool->freeCount(), 2u);
}

TEST(StreamingHandler, RaisingTheLimitResumesAPausedWorker) {
    // The worker is parked holding exactly kBuffer bytes. Zero and negative limits mean no limit.
    // A limit equal to what is held leaves no room, so it stays parked; one byte more is enough to
    // resume.
    const struct {
        int64_t limit;
        bool resumes;
    } cases[] = {
            {0, true}, {-1, true}, {static_cast<int64_t>(kBuffer), false}, {static_cast<int64_t>(kBuffer) + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        RecordingServices services;
        WakeCounter wakes;
        auto handler =
                std::make_shared<WorkerProbe>(kBuffer, std::make_shared<HttpStreamingBufferPool>(), wakes.function());
        handler->respond(3 * kBuffer);
        handler->receiveAll(3 * kBuffer);
        ASSERT_EQ(handler->getState(), RequestState::ReceiveBufferFull);
        handler->setBufferSize(c.limit);
        EXPECT_EQ(handler->getBufferSize(), c.limit);
        EXPECT_EQ(*wakes.count, c.resumes ? 1 : 0);
        // Also called where no wake is expected, to show that a turn of the worker alone doesn't
        // lift the pause.
        handler->checkCancel();
        EXPECT_EQ(handler->getState(), c.resumes ? RequestState::ReceivingResponse : RequestState::ReceiveBufferFull);
    }
}

TEST(StreamingHandler, CancelBeforeTheEndCompletesAsCancelledAndStopsTheWorker) {
    RecordingServices services;
    auto pool = std::make_shared<HttpStreamingBufferPool>();
    // A null wake function is allowed; these steps must work with nobody to wake.
    auto handler = std::make_shared<WorkerProbe>(0, pool, nullptr);
    int callbacks = 0;
    TolmStreamingResponse response(handler, [&](HttpStreamingError) { ++callbacks; });
    handler->respond(1000);
    handler->receive(100);
    EXPECT_EQ(response.getNextEvent(10).index(), 0u);
    response.cancel();
    // The 100 stored bytes are no longer handed out after the cancel; each read gives the same
    // completion.
    for (int i = 0; i < 3; ++i) {
        auto event = response.getNextEvent(1 << 20);
        ASSERT_EQ(event.index(), 2u);
        const auto& complete = std::get<HttpStreamingComplete>(event);
        EXPECT_EQ(complete.head.status, HttpStatus::OperationManuallyCancelled);
        EXPECT_EQ(complete.head.url, kUrl);
        EXPECT_FALSE(complete.error.has_value());
    }
    EXPECT_EQ(callbacks, 0);
    // The worker's next write is refused; the request ends as cancelled, the completion stays.
    EXPECT_EQ(handler->receive(100), 0u);
    EXPECT_EQ(handler->getState(), RequestState::Error);
    EXPECT_EQ(handler->getLastError(), kErrorCancelled);
    EXPECT_EQ(std::get<HttpStreamingComplete>(response.getNextEvent(0)).head.status,
              HttpStatus::OperationManuallyCancelled);
}

TEST(StreamingHandler, ReaderFailuresEndTheStreamWithTheirTexts) {
    RecordingServices services;
    AssertRecorder asserts;
    {
        // Consuming more than was read: nothing consumed, the stream ends.
        auto handler = std::make_shared<WorkerProbe>(0, std::make_shared<HttpStreamingBufferPool>(), nullptr);
        int callbacks = 0;
        TolmStreamingResponse response(handler, [&](HttpStreamingError) { ++callbacks; });
        handler->respond(1000);
        handler->receive(100);
        response.getNextEvent(10);
        // Finishing nothing is valid. The single assertion counted below belongs to the next call
        // alone.
        response.finishedBytes(0);
        // One byte more than the 100 that were stored.
        response.finishedBytes(101);
        EXPECT_EQ(asserts.count("Too many bytes consumed from stream buffer"), 1u);
        for (int i = 0; i < 3; ++i) {
            auto event = response.getNextEvent(1 << 20);
            ASSERT_EQ(event.index(), 2u);
            const auto& error = std::get<HttpStreamingComplete>(event).error;
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->message, "Too many bytes consumed from stream buffer");
            EXPECT_EQ(error->codes, std::vector<int64_t>{0});
            EXPECT_EQ(error->type, 0);
            EXPECT_EQ(std::get<HttpStreamingComplete>(event).head.url, kUrl);
        }
        EXPECT_EQ(callbacks, 1);
    }
    {
        // No event in the time allowed, before any head: status 1 and the request's URL.
        auto handler = std::make_shared<WorkerProbe>(0, std::make_shared<HttpStreamingBufferPool>(), nullptr);
        // With no time allowed, the reader gives up at once if no event is ready. The worker's
        // side was never played here, so there is none.
        handler->setProgressTimeout(std::chrono::seconds(0));
        auto event = handler->getNextEvent(1 << 20);
        ASSERT_EQ(event.index(), 2u);
        const auto& complete = std::get<HttpStreamingComplete>(event);
        EXPECT_EQ(complete.head.status, HttpStatus::ConnectionToServerTimedOut);
        EXPECT_EQ(complete.head.url, kUrl);
        ASSERT_TRUE(complete.error.has_value());
        EXPECT_EQ(complete.error->message, "The network request went too long without progress");
    }
    {
        // Head and completion only: buffered bytes do not count as an event.
        auto handler = std::make_shared<WorkerProbe>(0, std::make_shared<HttpStreamingBufferPool>(), nullptr);
        handler->respond(1000);
        handler->receive(100);
        EXPECT_EQ(handler->getNextEvent(0).index(), 0u);
        // Changed only after the head has been taken, so that the next call has nothing left to
        // report but a completion.
        handler->setProgressTimeout(std::chrono::seconds(0));
        auto event = handler->getNextEvent(0);
        ASSERT_EQ(event.index(), 2u);
        EXPECT_EQ(std::get<HttpStreamingComplete>(event).head.statusCode, 0);
        EXPECT_EQ(std::get<HttpStreamingComplete>(event).error->message,
                  "The network request went too long without progress");
    }
}

TEST(StreamingHandler, CommitOutsideTheReservationFailsTheRequest) {
    RecordingServices services;
    AssertRecorder asserts;
    auto handler = std::make_shared<WorkerProbe>(0, std::make_shared<HttpStreamingBufferPool>(), nullptr);
    handler->respond(1000);
    auto region = handler->getReceiveBuffer();
    ASSERT_TRUE(region.isOk());
    // The length would fit, but the start is one byte past the reserved one, so the bytes can't be
    // matched to the reservation.
    handler->commitReceiveBuffer(region.peekUnchecked().data() + 1, 10);
    EXPECT_EQ(asserts.count("Committed bytes do not match a streaming receive reservation"), 1u);
    // 0x006B in the handler facility of the receiving state (200 + 4).
    EXPECT_EQ(static_cast<uint32_t>(handler->getLastError()), 0xA0CC006Bu);
    EXPECT_EQ(handler->getState(), RequestState::Error);
    // Takes the head, which is still due before the completion even though the request has failed.
    handler->getNextEvent(0);
    auto event = handler->getNextEvent(0);
    ASSERT_EQ(event.index(), 2u);
    const auto& error = std::get<HttpStreamingComplete>(event).error;
    ASSERT_TRUE(error.has_value());
    // The code passes through a signed 32-bit value before it is widened, so the entry is the
    // negative number -1597243285 and not 0xA0CC006B as a positive one.
    EXPECT_EQ(error->codes, std::vector<int64_t>{static_cast<int32_t>(0xA0CC006Bu)});
}

TEST(StreamingHandler, DroppedBeforeItRanEndsCancelledAndReturnsItsBuffers) {
    RecordingServices services;
    auto pool = std::make_shared<HttpStreamingBufferPool>();
    {
        auto handler = std::make_shared<WorkerProbe>(0, pool, nullptr);
        // Four buffers are announced and three received. Without a limit there is no pause, so the
        // handler holds three full buffers when its scope ends, and its destruction must hand them
        // back.
        handler->respond(4 * kBuffer);
        handler->receiveAll(3 * kBuffer);
    }
    EXPECT_EQ(pool->freeCount(), 3u);
}

}  // namespace
