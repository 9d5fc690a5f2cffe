// Streaming requests over a connection driven by a worker thread that keeps the worker's turn
// contract with the wake signal, against the python3 server of the test peers and a raw-socket
// stub; the reader runs on the test's thread.

#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/tolmHttp/TolmHttpConnection.h>
#include <vel/services/tolmHttp/TolmHttpWakeSignal.h>
#include <vel/services/tolmHttp/TolmStreamingRequestHandler.h>
#include <vel/services/tolmHttp/TolmStreamingResponse.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "TolmHttpTestPeers.h"

namespace {

using namespace vel::services;
using namespace vel::services::tolmHttp;
using namespace tolmhttp_test;
using Clock = std::chrono::steady_clock;

// The tests state sizes and limits as multiples of this, so that pauses and event ends fall on
// known buffer edges.
constexpr size_t kBuffer = HttpStreamingBuffer::kCapacity;

// One worker thread and one connection: each turn drains the wake pipe and resets its flag,
// updates the connection, and sleeps on the pipe and the receive socket unless woken, ready
// again, or done.
class TestWorker {
public:
    TestWorker() = default;
    // The stop flag is set before the signal, so the loop that the signal wakes already sees it.
    // Without the signal, a worker sleeping after an idle turn would have no deadline to end its
    // wait. The joinable check covers a worker that was never started and one a test has already
    // joined; a thread still joinable at its own destruction would terminate the process.
    ~TestWorker() {
        mStop = true;
        if (const auto& signal = mWake.getSignalFunction()) (*signal)();
        if (mThread.joinable()) mThread.join();
    }

    // Given to the handler, so that what the reader does can end the sleep of this worker's loop.
    TolmStreamingRequestHandler::WakeFunction wakeFunction() const { return mWake.getSignalFunction(); }

    // The lambda is mutable so that run() can be given the captured reference by a move; in a
    // const closure the same std::move would only copy it.
    void start(TolmRequestHandlerRef handler) {
        mThread = std::thread([this, handler = std::move(handler)]() mutable { run(std::move(handler)); });
    }
    // The result with which the connection let the request go; 0 when it never did.
    int32_t join() {
        // Call this once, and only after start(): joining a thread that isn't joinable throws. The
        // join also orders the worker's last write before the read below, which is why the result
        // needs no atomic.
        mThread.join();
        return mReleasedWith;
    }

private:
    void run(TolmRequestHandlerRef handler) {
        mConnection.setRequestHandler(std::move(handler));
        const auto limit = Clock::now() + std::chrono::seconds(90);
        while (!mStop && Clock::now() < limit) {
            // Both steps come before update(), so a signal that arrives while the update runs
            // isn't swept away by this turn and still cuts the coming wait short.
            mWake.drain();
            const bool woken = mWake.resetPending();
            TransferResult result = mConnection.update();
            // Errors and plain results share one integer from here on, which lets a test compare
            // join() with kErrorCancelled as well as with kTransferFinished.
            const int32_t value = result.isError() ? result.peekErrorUnchecked() : result.peekUnchecked();
            // An invalid handle after an update means the connection has let the request go. This
            // is the only place that stores the result, so leaving the loop through the stop flag
            // or the time limit keeps it at 0.
            if (mConnection.getRequestHandle() == kInvalidRequestHandle) {
                mReleasedWith = value;
                return;
            }
            // A wake seen at the start of the turn or a ready transfer leads straight into another
            // update, without a sleep in between.
            if (woken || value == kTransferReady) continue;
            // An idle transfer can only go on after a signal or socket activity, so it sleeps
            // without a deadline. Any other result is looked at again after 30 milliseconds at the
            // latest.
            const auto deadline =
                    value == kTransferIdle ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(30);
            mWake.waitForActivity({mConnection.getReceiveSocket()}, deadline, &TolmHttpWakeSignal::pollForActivity);
        }
    }

    // Members are destroyed in reverse order, so the wake signal, declared first, outlives the
    // connection and the thread object.
    TolmHttpWakeSignal mWake{0};
    TolmHttpConnection mConnection{""};
    // Atomic because the test's thread writes it in the destructor while the worker reads it at
    // the top of each turn.
    std::atomic<bool> mStop{false};
    int32_t mReleasedWith = 0;
    std::thread mThread;
};

// Answers one connection with canned parts: the first once the request arrived, each later one
// when the test opens its gate; then closes.
class CannedServer {
public:
    // The socket is already listening when the constructor returns, so a client may connect before
    // the thread reaches accept. If a socket call in the condition fails, the port stays 0 and no
    // thread starts, which the destructor allows for.
    explicit CannedServer(std::vector<std::string> parts) : mParts(std::move(parts)) {
        mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Value initialisation leaves the port at 0, which asks the kernel for a free one.
        // getsockname then reads back the port that was picked, so tests running side by side
        // don't collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(mListener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(mListener, 1) != 0 ||
            getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    // The flag changes under the mutex so that a thread between checking its predicate and going
    // to sleep can't miss it. The listener is closed after the join because the thread polls and
    // accepts on it. A thread still waiting for a client isn't reached by the flag and ends by its
    // poll timeout.
    ~CannedServer() {
        {
            std::lock_guard lock(mMutex);
            mStopped = true;
        }
        mChanged.notify_all();
        if (mThread.joinable()) mThread.join();
        close(mListener);
    }

    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    // Gates are counted, not toggled, so they can be opened before the server gets to them: two
    // early calls let parts 1 and 2 through without a wait.
    void openGate() {
        {
            std::lock_guard lock(mMutex);
            ++mGates;
        }
        mChanged.notify_all();
    }

private:
    void serve() {
        pollfd ready{mListener, POLLIN, 0};
        // Limits the wait for a client to 20 seconds, so that a test which never connects still
        // gets its thread back.
        if (poll(&ready, 1, 20000) != 1) return;
        const int peer = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        std::string request;
        char chunk[4096];
        // The blank line that ends the request head may be split over two reads, so the search
        // runs over all the text gathered so far and not over the latest chunk.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = recv(peer, chunk, sizeof chunk, 0);
            // A closed or failed connection ends the reading only; the parts are still tried, and
            // a failing send then ends each of them.
            if (got <= 0) break;
            request.append(chunk, static_cast<size_t>(got));
        }
        for (size_t i = 0; i < mParts.size(); ++i) {
            // Part 0 needs no gate. Part i waits until at least i gates are open, so with two
            // parts a single openGate() releases the second.
            if (i > 0) {
                std::unique_lock lock(mMutex);
                // The wait also ends after 20 seconds, and the part is then sent although its gate
                // is still closed.
                mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mStopped || mGates >= i; });
                if (mStopped) break;
            }
            size_t sent = 0;
            // send may accept fewer bytes than offered, which is likely for a large part, so the
            // rest is offered again from where it stopped. MSG_NOSIGNAL turns a write to a closed
            // peer into an error return instead of a SIGPIPE that would end the test process.
            while (sent < mParts[i].size()) {
                const ssize_t n = send(peer, mParts[i].data() + sent, mParts[i].size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        }
        close(peer);
    }

    std::vector<std::string> mParts;
    int mListener = -1;
    int mPort = 0;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    size_t mGates = 0;
    bool mStopped = false;
};

// What a test keeps of one request. The response is declared last and so goes first when the
// struct is destroyed, while the pool and the counter are still there.
struct Stream {
    std::shared_ptr<HttpStreamingBufferPool> pool = std::make_shared<HttpStreamingBufferPool>();
    // Shared with the error callback, which holds its own reference and so can count safely even
    // after this struct has been moved.
    std::shared_ptr<std::atomic<int>> callbacks = std::make_shared<std::atomic<int>>(0);
    // Weak, so that the struct doesn't extend the handler's life and a test can check through
    // expired() that nobody holds it any more.
    std::weak_ptr<TolmStreamingRequestHandler> handler;
    std::unique_ptr<HttpStreamingResponse> response;
};

// What the client's streaming operation does, on the test worker.
Stream startStream(TestWorker& worker, const std::string& url, int64_t bufferSize,
                   std::chrono::seconds progressTimeout = TolmStreamingRequestHandler::kDefaultProgressTimeout,
                   std::shared_ptr<HttpStreamingBufferPool> pool = nullptr) {
    Stream stream;
    // Replaces the pool that the struct made for itself, for tests that need to look at the free
    // count of a pool they filled.
    if (pool) stream.pool = std::move(pool);
    HttpRequest request;
    request.url = url;
    auto handler = std::make_shared<TolmStreamingRequestHandler>(1, std::move(request), bufferSize, stream.pool,
                                                                 worker.wakeFunction());
    // Set before the response and the worker exist, so no wait can start with the default timeout
    // by mistake.
    handler->setProgressTimeout(progressTimeout);
    stream.handler = handler;
    stream.response = std::make_unique<TolmStreamingResponse>(
            handler, [callbacks = stream.callbacks](HttpStreamingError) { ++*callbacks; });
    // Comes last because it gives away the local reference: the weak handle and the response must
    // have been set up from it by then.
    worker.start(std::move(handler));
    return stream;
}

// Data events until one shows at least n bytes received, consuming nothing.
int64_t waitForReceived(HttpStreamingResponse& response, int64_t n) {
    // Take the head before calling this: a head event met here is dropped. The result is -1 when
    // the stream completes first or when 30 seconds pass.
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit) {
        // Asks for one byte and never finishes it, so the same byte comes back each time while
        // bytesReceived goes on growing with what the worker stores.
        const auto event = response.getNextEvent(1);
        if (event.index() == 2) return -1;
        if (event.index() == 1 && std::get<HttpStreamingData>(event).bytesReceived >= n) {
            return std::get<HttpStreamingData>(event).bytesReceived;
        }
        // The unread byte makes the next event available at once, so without this pause the loop
        // would spin while the worker fills its buffers.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

class StreamingExchange : public Connection {};

TEST_F(StreamingExchange, SlowReaderGetsEveryByteAndTheWorkerWaitsForIt) {
    CountingServer server;
    ASSERT_GT(server.port(), 0);
    constexpr int64_t kTotal = 8 << 20;
    constexpr int64_t kLimit = 1 << 20;
    TestWorker worker;
    Stream stream = startStream(worker, server.url("/stream?" + std::to_string(kTotal)), kLimit);
    // A strong reference, so that the visited states can still be asked for after the worker has
    // let the handler go.
    auto keep = stream.handler.lock();

    // The order of event kinds with runs of data folded into one entry: 0 for the head, 1 for
    // data, 2 for the completion.
    std::vector<size_t> kinds;
    HttpStreamingHead head;
    HttpStreamingComplete complete;
    std::string body;
    int64_t mostHeld = 0;
    // Holding off first makes the worker reach the limit.
    auto first = stream.response->getNextEvent(65536);
    kinds.push_back(first.index());
    if (first.index() == 0) head = std::get<HttpStreamingHead>(first);
    EXPECT_GE(waitForReceived(*stream.response, kLimit), kLimit);
    // The cap turns a stream that never completes into a failed expectation. It is far above the
    // need: 8 MiB in events of at most 65536 bytes takes at least 128 of them.
    for (int turns = 0; turns < 100000; ++turns) {
        auto event = stream.response->getNextEvent(65536);
        if (event.index() == 1) {
            const auto& data = std::get<HttpStreamingData>(event);
            // Measured before the append, so the bytes of this event still count as held. With
            // 1048576 bytes received and none taken yet, the value is 1048576.
            mostHeld = std::max<int64_t>(mostHeld, data.bytesReceived - static_cast<int64_t>(body.size()));
            // The copy has to come before finishedBytes(), which may return the buffer to the
            // pool, where the worker can take it and write over it.
            body.append(reinterpret_cast<const char*>(data.bytes.data()), data.bytes.size());
            stream.response->finishedBytes(data.bytes.size());
            if (kinds.back() != 1) kinds.push_back(1);
            continue;
        }
        kinds.push_back(event.index());
        if (event.index() == 2) {
            complete = std::get<HttpStreamingComplete>(event);
            break;
        }
    }
    EXPECT_EQ(kinds, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(head.statusCode, 200);
    EXPECT_EQ(head.contentLength, kTotal);
    EXPECT_EQ(head.remoteAddress, "127.0.0.1");
    EXPECT_FALSE(complete.error.has_value());
    EXPECT_EQ(complete.head.statusCode, 200);
    EXPECT_EQ(complete.head.bytesReceived, kTotal);
    ASSERT_EQ(body.size(), static_cast<size_t>(kTotal));
    // Equal sizes alone would not show swapped or repeated buffers; the hash that the server sends
    // in its head does.
    EXPECT_EQ(vel::foundation::computeHash(body), head.headers.get("X-Body-Sha256"));
    // Leaves room for one buffer beyond the limit, so the check is on bounded memory and not on an
    // exact stop.
    EXPECT_LE(mostHeld, kLimit + static_cast<int64_t>(kBuffer));
    EXPECT_EQ(worker.join(), kTransferFinished);
    // Visited states are a bit set indexed by the state's number. This bit proves that the worker
    // really paused for the slow reader, without which the bound above would say little.
    EXPECT_TRUE(keep->getVisitedStates() & (1u << static_cast<int>(RequestState::ReceiveBufferFull)));
    EXPECT_EQ(stream.response->getBufferSize(), kLimit);
    EXPECT_EQ(*stream.callbacks, 0);
}

TEST_F(StreamingExchange, NoLimitWhilePausedResumesWithoutReading) {
    CountingServer server;
    ASSERT_GT(server.port(), 0);
    constexpr int64_t kTotal = 1 << 20;
    TestWorker worker;
    Stream stream = startStream(worker, server.url("/stream?" + std::to_string(kTotal)), 2 * kBuffer);
    // A maximum of 0 asks for the head and the completion only, so body bytes are never handed out
    // by this call.
    ASSERT_EQ(stream.response->getNextEvent(0).index(), 0u);
    // Equality holds because the limit is a whole number of buffers: the receive stops when the
    // second one is full.
    EXPECT_EQ(waitForReceived(*stream.response, 2 * kBuffer), static_cast<int64_t>(2 * kBuffer));
    // Zero stands for no limit. The worker is paused at this point, so the change must also wake
    // it, or the wait below would end in a timeout.
    stream.response->setBufferSize(0);
    // Nothing read, and still the whole body arrives.
    auto done = stream.response->getNextEvent(0);
    ASSERT_EQ(done.index(), 2u);
    EXPECT_FALSE(std::get<HttpStreamingComplete>(done).error.has_value());
    EXPECT_EQ(std::get<HttpStreamingComplete>(done).head.bytesReceived, kTotal);
    EXPECT_EQ(worker.join(), kTransferFinished);
}

struct HeadCase {
    const char* name;
    // Each entry after the first is held back by the canned server until its gate opens.
    std::vector<std::string> parts;
    int32_t statusCode;
    std::string body;
    // The head is due before the later parts are sent.
    bool headFirst;
};

TEST_F(StreamingExchange, InterimAndRedirectHeadsWaitForABodyOrTheEnd) {
    // An interim 100 must not surface as the head. A redirect is not followed: its head is handed
    // out once a body byte or the end of the answer shows that it is the final one, and the status
    // stays 302 through to the completion.
    const HeadCase cases[] = {
            {"continue, then the answer",
             {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
             200,
             "hello",
             false},
            {"redirect with a body, its first byte first",
             {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nh", "ello"},
             302,
             "hello",
             true},
            {"redirect without a body",
             {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"},
             302,
             "",
             true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server(c.parts);
        TestWorker worker;
        Stream stream = startStream(worker, server.url(), 0);
        // Later parts wait for their gate, so a head read first came before the rest of the answer.
        if (!c.headFirst) {
            // Starts at 1 because the first part has no gate. Here the gates open before the read,
            // as the awaited head is in the second part and the reader would otherwise block.
            for (size_t i = 1; i < c.parts.size(); ++i) server.openGate();
        }
        auto head = stream.response->getNextEvent(65536);
        ASSERT_EQ(head.index(), 0u);
        EXPECT_EQ(std::get<HttpStreamingHead>(head).statusCode, c.statusCode);
        if (c.headFirst) {
            for (size_t i = 1; i < c.parts.size(); ++i) server.openGate();
        }
        std::string body;
        size_t completions = 0;
        for (int turns = 0; turns < 100 && completions == 0; ++turns) {
            auto event = stream.response->getNextEvent(65536);
            // The head was taken above and must not be reported a second time.
            EXPECT_NE(event.index(), 0u);
            if (event.index() == 1) {
                const auto& data = std::get<HttpStreamingData>(event);
                body.append(reinterpret_cast<const char*>(data.bytes.data()), data.bytes.size());
                stream.response->finishedBytes(data.bytes.size());
            } else if (event.index() == 2) {
                ++completions;
                EXPECT_FALSE(std::get<HttpStreamingComplete>(event).error.has_value());
                EXPECT_EQ(std::get<HttpStreamingComplete>(event).head.statusCode, c.statusCode);
            }
        }
        EXPECT_EQ(completions, 1u);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(worker.join(), kTransferFinished);
    }
}

TEST_F(StreamingExchange, DataEventsNeverSpanTwoBuffers) {
    constexpr size_t kTotal = 300000;
    CannedServer server(
            {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n" + std::string(kTotal, 'd')});
    TestWorker worker;
    Stream stream = startStream(worker, server.url(), 2 * kBuffer);
    ASSERT_EQ(stream.response->getNextEvent(65536).index(), 0u);
    // Paused with two full buffers: the front one ends 10 bytes after this event.
    ASSERT_EQ(waitForReceived(*stream.response, 2 * kBuffer), static_cast<int64_t>(2 * kBuffer));
    // Finishing all but 10 bytes leaves the front buffer in place with a short rest, while a full
    // second buffer waits behind it.
    auto event = stream.response->getNextEvent(kBuffer - 10);
    ASSERT_EQ(event.index(), 1u);
    stream.response->finishedBytes(kBuffer - 10);
    // Asks for 1 MiB with kBuffer + 10 bytes stored; an event that ran on into the second buffer
    // would be larger than 10.
    event = stream.response->getNextEvent(1 << 20);
    ASSERT_EQ(event.index(), 1u);
    EXPECT_EQ(std::get<HttpStreamingData>(event).bytes.size(), 10u);
    stream.response->finishedBytes(10);
    // The front buffer is done with, so the paused receive goes on (into that buffer, which the
    // worker may already have taken back from the pool).
    EXPECT_GT(waitForReceived(*stream.response, 2 * kBuffer + 1), static_cast<int64_t>(2 * kBuffer));
    // The first buffer has been consumed in two steps, kBuffer - 10 and then 10 bytes, so the
    // count starts there.
    size_t total = kBuffer;
    for (;;) {
        event = stream.response->getNextEvent(1 << 20);
        if (event.index() != 1) break;
        const size_t size = std::get<HttpStreamingData>(event).bytes.size();
        EXPECT_LE(size, kBuffer);
        total += size;
        // Without this the same bytes would be handed out again and the loop would never reach the
        // completion.
        stream.response->finishedBytes(size);
    }
    EXPECT_EQ(event.index(), 2u);
    EXPECT_EQ(total, kTotal);
    EXPECT_EQ(worker.join(), kTransferFinished);
}

TEST_F(StreamingExchange, SilenceAfterTheHeadTimesOutAndReportsOnce) {
    CountingServer server;
    ASSERT_GT(server.port(), 0);
    TestWorker worker;
    Stream stream = startStream(worker, server.url("/stall"), 0, std::chrono::seconds(1));
    ASSERT_EQ(stream.response->getNextEvent(65536).index(), 0u);
    // The completion can be read again and again with the same error, while the callback count
    // below stays at one.
    for (int i = 0; i < 3; ++i) {
        auto event = stream.response->getNextEvent(65536);
        ASSERT_EQ(event.index(), 2u);
        const auto& complete = std::get<HttpStreamingComplete>(event);
        ASSERT_TRUE(complete.error.has_value());
        EXPECT_EQ(complete.error->message, "The network request went too long without progress");
        EXPECT_EQ(complete.head.statusCode, 200);
    }
    EXPECT_EQ(*stream.callbacks, 1);
    // The timeout is found on the reader's side; the worker only sees a request that was given up,
    // hence the cancelled result.
    EXPECT_EQ(worker.join(), kErrorCancelled);
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::WARN, "showed no forward progress"), 1u);
}

TEST_F(StreamingExchange, CancelFromAnotherThreadEndsTheWaitWithoutAnError) {
    CountingServer server;
    ASSERT_GT(server.port(), 0);
    TestWorker worker;
    Stream stream = startStream(worker, server.url("/stall"), 0);
    // Tells the main thread that the head has been taken, so the cancel falls at or just before
    // the reader's second wait.
    std::atomic<bool> headSeen{false};
    // Written by the reader thread and read only after its join, so it needs no lock.
    HttpStreamingEvent last;
    std::thread reader([&] {
        if (stream.response->getNextEvent(65536).index() == 0) headSeen = true;
        last = stream.response->getNextEvent(65536);
    });
    while (!headSeen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stream.response->cancel();
    reader.join();
    ASSERT_EQ(last.index(), 2u);
    EXPECT_EQ(std::get<HttpStreamingComplete>(last).head.status, HttpStatus::OperationManuallyCancelled);
    EXPECT_FALSE(std::get<HttpStreamingComplete>(last).error.has_value());
    // A cancel asked for by the user is not a failure, so the error callback stays silent.
    EXPECT_EQ(*stream.callbacks, 0);
    EXPECT_EQ(worker.join(), kErrorCancelled);
}

TEST_F(StreamingExchange, DroppingTheResponseMidBodyReturnsEveryBuffer) {
    CountingServer server;
    ASSERT_GT(server.port(), 0);
    // More free buffers than the request can hold: any buffer kept back shows in the count.
    constexpr size_t kPooled = 16;
    auto pool = std::make_shared<HttpStreamingBufferPool>();
    {
        // All the buffers are taken before the first goes back. Releasing each one straight away
        // would let the pool hand out the same buffer again and end up with one instead of 16.
        std::vector<HttpStreamingBufferPool::BufferPtr> taken;
        for (size_t i = 0; i < kPooled; ++i) taken.push_back(pool->acquire());
        for (auto& buffer : taken) pool->release(std::move(buffer));
    }
    TestWorker worker;
    // The limit of four buffers keeps the 8 MiB body from finishing, so the worker still holds
    // buffers when the response is dropped.
    Stream stream = startStream(worker, server.url("/stream?" + std::to_string(8 << 20)), 4 * kBuffer,
                                TolmStreamingRequestHandler::kDefaultProgressTimeout, pool);
    ASSERT_EQ(stream.response->getNextEvent(65536).index(), 0u);
    ASSERT_EQ(stream.response->getNextEvent(65536).index(), 1u);
    // The data event above was never finished; dropping the response has to cancel the request and
    // give up that buffer too.
    stream.response.reset();
    EXPECT_EQ(worker.join(), kErrorCancelled);
    EXPECT_TRUE(stream.handler.expired());
    // A lower count would mean a buffer was kept back, a higher one that a new buffer was made
    // although free ones were there.
    EXPECT_EQ(pool->freeCount(), kPooled);
}

TEST_F(StreamingExchange, ConsumingMoreThanWasReadEndsTheStream) {
    // Declared first, so it is destroyed last and still records while the stream and the worker
    // are being taken down.
    vel::foundation::testing::AssertRecorder asserts;
    CountingServer server;
    ASSERT_GT(server.port(), 0);
    TestWorker worker;
    Stream stream = startStream(worker, server.url("/stream?" + std::to_string(1 << 20)), 0);
    ASSERT_EQ(stream.response->getNextEvent(65536).index(), 0u);
    auto event = stream.response->getNextEvent(65536);
    ASSERT_EQ(event.index(), 1u);
    // More than any one buffer holds.
    stream.response->finishedBytes(kBuffer + 1);
    // Body bytes are still stored, but the failure takes precedence and the next event is already
    // the completion.
    event = stream.response->getNextEvent(65536);
    ASSERT_EQ(event.index(), 2u);
    ASSERT_TRUE(std::get<HttpStreamingComplete>(event).error.has_value());
    EXPECT_EQ(std::get<HttpStreamingComplete>(event).error->message, "Too many bytes consumed from stream buffer");
    EXPECT_EQ(asserts.count("Too many bytes consumed from stream buffer"), 1u);
    EXPECT_EQ(*stream.callbacks, 1);
    // The worker ends the request as cancelled, or as done when the body had all arrived.
    const int32_t released = worker.join();
    EXPECT_TRUE(released == kErrorCancelled || released == kTransferFinished) << std::hex << released;
}

}  // namespace
