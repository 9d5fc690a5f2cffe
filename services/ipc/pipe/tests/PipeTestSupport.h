/*
 * Lets a test drive a PipeConnection by hand, with no socket and no reactor thread. A write
 * request parks a pointer to the front buffer in the double; pump takes it out, copies the bytes
 * and reports them written, which may make the connection park the next one. In the other
 * direction, feed pushes bytes into the connection, and Received keeps what its callbacks deliver.
 * PipeHarness owns the double, the buffer pool and the connections, and so fixes the order in
 * which they go away.
 */
#pragma once

// A reactor double that records write requests and answers handshake completions, and helpers
// that drain a connection's write queue the way the reactor thread would.

#include <vel/net/PipeConnection.h>
#include <vel/net/PipeReactorInternal.h>
#include <vel/net/SecurePipeCodec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vel::net::test {

// The mutex covers the map and the public counters while the double is being called. Tests read
// the counters directly, without it, so they should do so when no other thread is calling in.
class RecordingReactor : public PipeReactorInternal {
public:
    PipeResult<void> closePipe(BasePipe& pipe) override {
        {
            // The lock ends with this block, before the connection is called. It is not recursive,
            // so anything the close sets off that comes back into the double would otherwise
            // block.
            std::lock_guard lock(mMutex);
            ++closeCalls;
            // The parked pointer refers to a buffer in the connection's queue. It has to go before
            // the queue is drained, or a later takePending could return a buffer already given up.
            mPending.erase(pipe.id());
        }
        // Other kinds of pipe have no write queue to drain; for them the cast gives null and just
        // the state changes follow.
        if (auto* connection = dynamic_cast<PipeConnection*>(&pipe)) connection->drainWriteQueue();
        pipe.setClosing();
        pipe.setClosed();
        return makeOk();
    }

    PipeResult<void> startWrite(PipeConnection& connection, PipeBuffer& front) override {
        std::lock_guard lock(mMutex);
        ++startWrites;
        // A refused request is counted but not parked, so pump finds nothing to write. The error
        // stays in force until the test resets it.
        if (startWriteError) return makeError(*startWriteError);
        // One entry per connection: a second request before the first is taken replaces the
        // pointer. The double does not own the buffer.
        mPending[connection.id()] = &front;
        return makeOk();
    }

    void resumeRead(PipeConnection&) override {
        std::lock_guard lock(mMutex);
        ++resumeReads;
    }

    PipeResult<void> onHandshakeComplete(PipeConnection& connection) override {
        // A connection already on its way out must not become connected again. It is not listed as
        // handshaken either, though the call succeeds.
        if (connection.isClosing()) return makeOk();
        connection.setConnected();
        std::lock_guard lock(mMutex);
        handshaken.push_back(connection.id());
        return makeOk();
    }

    // The buffer the connection asked to have written, taken out of the record.
    PipeBuffer* takePending(ConnectionId id) {
        std::lock_guard lock(mMutex);
        auto it = mPending.find(id);
        if (it == mPending.end()) return nullptr;
        PipeBuffer* buffer = it->second;
        // Removed before the write is reported complete, so the entry is free for the request that
        // the completion may make.
        mPending.erase(it);
        return buffer;
    }

    bool hasPending(ConnectionId id) {
        std::lock_guard lock(mMutex);
        return mPending.count(id) != 0;
    }

    bool isHandshaken(ConnectionId id) {
        std::lock_guard lock(mMutex);
        return std::find(handshaken.begin(), handshaken.end(), id) != handshaken.end();
    }

    std::optional<Error> startWriteError;
    int closeCalls = 0;
    int startWrites = 0;
    int resumeReads = 0;
    std::vector<ConnectionId> handshaken;

private:
    std::mutex mMutex;
    std::map<ConnectionId, PipeBuffer*> mPending;
};

// Writes out everything the connection has queued, one buffer per write request; the size of
// each buffer written goes to `buffers`.
inline std::vector<uint8_t> pump(RecordingReactor& reactor, PipeConnection& connection,
                                 std::vector<size_t>* buffers = nullptr) {
    std::vector<uint8_t> out;
    // Ends when a completion parks no further request. Each buffer is reported as written in full,
    // so partial writes are not covered here. Two requests of 10 and 4 bytes give 14 bytes in the
    // result and {10, 4} in `buffers`.
    while (PipeBuffer* buffer = reactor.takePending(connection.id())) {
        const BytesRef unsent = buffer->unsent();
        // Copied before the completion is reported, because the connection may release the buffer
        // during that call.
        out.insert(out.end(), unsent.begin(), unsent.end());
        if (buffers) buffers->push_back(unsent.size());
        EXPECT_TRUE(connection.onWriteCompleted(reactor, unsent.size()).isOk());
    }
    return out;
}

// Feeds the bytes in slices that end at the given offsets (the last slice runs to the end).
inline PipeResult<void> feed(PipeConnection& c, std::vector<uint8_t> bytes, std::vector<size_t> cuts = {}) {
    // Five bytes with cuts {2} go in as [0, 2) and [2, 5). Cuts must ascend and stay within the
    // size, since the subtraction is unsigned and would wrap. Equal offsets, or empty input, make
    // a call with length 0. The first error ends the feeding, and the remaining slices are not
    // delivered.
    size_t begin = 0;
    cuts.push_back(bytes.size());
    for (size_t end : cuts) {
        PipeResult<void> r = c.receiveBytes(bytes.data() + begin, end - begin);
        if (r.isError()) return r;
        begin = end;
    }
    return makeOk();
}

// A success becomes an ordinary error with a telltale message, so a test that expected a failure
// shows a readable mismatch instead of reading an error that isn't there.
inline Error errorOf(PipeResult<void> result) {
    if (result.isOk()) return Error{ErrorType::Unknown, 0, "<success>"};
    return result.unwrapErrorUnchecked();
}

template <class T>
Error errorOf(PipeResult<T> result) {
    if (result.isOk()) return Error{ErrorType::Unknown, 0, "<success>"};
    return result.unwrapErrorUnchecked();
}

inline std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// A xorshift generator: the same seed gives the same bytes on every run. Zero would map to zero
// for ever, so the + 1 makes seed 0 usable: x starts at 1, becomes 270369, and the first byte is
// 33.
inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x);
    }
    return bytes;
}

// The reactor double, the pool and the connections made for one test, dropped in that order's
// reverse (connections hand their buffers back to the pool when they close).
struct PipeHarness {
    std::shared_ptr<RecordingReactor> reactor = std::make_shared<RecordingReactor>();
    // Connections get a plain pointer to this pool, so one that a test keeps must not outlive the
    // harness.
    PipeBufferPool pool;
    std::vector<std::shared_ptr<PipeConnection>> connections;

    std::shared_ptr<PipeConnection> make(std::unique_ptr<IPipeCodec> codec, PipeMode mode = PipeMode::Stream,
                                         uint32_t maxMessageSize = 67108864) {
        auto connection = std::make_shared<PipeConnection>(reactor, "/tmp/test.sock", &pool, std::move(codec),
                                                           PipeHandlers{}, mode, maxMessageSize);
        // The harness keeps its own reference, so a connection lives on even if the test drops the
        // returned one.
        connections.push_back(connection);
        return connection;
    }

    std::shared_ptr<PipeConnection> makeStream(PipeMode mode = PipeMode::Stream, uint32_t maxMessageSize = 67108864) {
        return make(makeStreamPipeCodec(), mode, maxMessageSize);
    }

    std::shared_ptr<PipeConnection> makeSecure(std::vector<uint8_t> key, PipeMode mode = PipeMode::Stream,
                                               uint32_t maxMessageSize = 67108864) {
        return make(makeSecurePipeCodec(std::move(key)), mode, maxMessageSize);
    }

    ~PipeHarness() { connections.clear(); }
};

// Collects what onData delivers.
struct Received {
    std::vector<std::vector<uint8_t>> chunks;
    int closes = 0;
    std::vector<Error> errors;
    std::vector<std::string> events;  // "data:<n>", "close", "error:<message>" in order

    // The callbacks capture `this`, so the object must stay where it is and outlive their use.
    // Bytes are copied because the view is valid for the connection's buffer, not for later
    // checks. Five bytes and a close leave "data:5", "close" in `events`.
    PipeCallbacks callbacks() {
        return PipeCallbacks{[this](BytesRefMut bytes) {
                                 chunks.emplace_back(bytes.begin(), bytes.end());
                                 events.push_back("data:" + std::to_string(bytes.size()));
                             },
                             [this] {
                                 ++closes;
                                 events.push_back("close");
                             },
                             [this](const Error& error) {
                                 errors.push_back(error);
                                 events.push_back("error:" + error.message);
                             }};
    }

    // For checks where the content matters but not how it was split into chunks.
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> all;
        for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
        return all;
    }
};

}  // namespace vel::net::test
