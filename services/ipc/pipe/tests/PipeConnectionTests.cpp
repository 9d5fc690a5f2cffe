#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/net/PipeConnection.h>

#include "PipeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vel::net {
namespace {

using test::bytesOf;
using test::errorOf;
using test::patternBytes;
using test::PipeHarness;
using test::pump;
using test::Received;
using vel::foundation::testing::AssertRecorder;

std::vector<uint8_t> datagram(const std::vector<uint8_t>& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> out = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(PipeConnectionWrite, EmptySendsAndTheDatagramLimit) {
    PipeHarness h;
    auto stream = h.makeStream();
    EXPECT_TRUE(stream->send(nullptr, 0).isOk());
    EXPECT_EQ(h.reactor->startWrites, 0);

    auto a = h.makeStream(PipeMode::Datagram, 1000);
    EXPECT_TRUE(a->send(nullptr, 0).isOk());
    EXPECT_EQ(pump(*h.reactor, *a), (std::vector<uint8_t>{0, 0, 0, 0}));

    // With a write in flight the failed send must leave the queued bytes as they were.
    const auto first = patternBytes(1000, 1);
    ASSERT_TRUE(a->send(first.data(), first.size()).isOk());
    const auto tooBig = patternBytes(1001, 2);
    Error e = errorOf(a->send(tooBig.data(), tooBig.size()));
    EXPECT_EQ(e.type, ErrorType::Invalid);
    EXPECT_EQ(e.message, "datagram payload too large [1001 > 1000]");
    EXPECT_EQ(pump(*h.reactor, *a), datagram(first));
}

// Appends what it is given, then fails when told to: a codec that breaks halfway.
class FailingCodec : public IPipeCodec {
public:
    explicit FailingCodec(bool* fail) : mFail(fail) {}
    PipeResult<void> startHandshake(PipeConnection& c, uint32_t) override { return c.completeHandshake(); }
    PipeResult<void> encode(PipeWriteQueue& queue, const uint8_t* bytes, size_t n) override {
        PipeResult<void> r = queue.append(bytes, n);
        if (*mFail) return pipeError(ErrorType::System, "Encryption error", -1);
        return r;
    }
    PipeResult<void> decode(PipeConnection& c, uint8_t* bytes, size_t n) override { return c.receiveDecoded(bytes, n); }

private:
    bool* mFail;
};

TEST(PipeConnectionWrite, FailedEncodeRollsTheQueueBack) {
    PipeHarness h;
    bool fail = false;
    auto c = h.make(std::make_unique<FailingCodec>(&fail));
    const auto first = patternBytes(100000, 3);
    ASSERT_TRUE(c->send(first.data(), first.size()).isOk());
    fail = true;
    const auto spill = patternBytes(300000, 4);  // runs over three more buffers
    Error e = errorOf(c->send(spill.data(), spill.size()));
    EXPECT_EQ(e.type, ErrorType::System);
    EXPECT_EQ(e.message, "Encryption error");
    EXPECT_EQ(h.pool.idleCount(), 3u);  // the extra buffers went back to the pool
    fail = false;
    const auto after = patternBytes(50000, 5);
    ASSERT_TRUE(c->send(after.data(), after.size()).isOk());

    std::vector<size_t> buffers;
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(pump(*h.reactor, *c, &buffers), expected);
    EXPECT_EQ(buffers, (std::vector<size_t>{kPipeBufferSize, 150000 - kPipeBufferSize}));
}

TEST(PipeConnectionWrite, RefusedWriteStartEmptiesTheQueue) {
    PipeHarness h;
    auto c = h.makeStream();
    h.reactor->startWriteError = Error{ErrorType::Closed, 0, "pipe reactor is stopped"};
    const auto data = patternBytes(10);
    Error e = errorOf(c->send(data.data(), data.size()));
    EXPECT_EQ(e.type, ErrorType::Closed);
    EXPECT_EQ(e.message, "pipe reactor is stopped");
    EXPECT_EQ(h.pool.idleCount(), 1u);
    h.reactor->startWriteError.reset();
    ASSERT_TRUE(c->send(data.data(), 3).isOk());
    EXPECT_EQ(pump(*h.reactor, *c), std::vector<uint8_t>(data.begin(), data.begin() + 3));
}

TEST(PipeConnectionWrite, StreamBytesFillWholeBuffers) {
    PipeHarness h;
    auto c = h.makeStream();
    const auto data = patternBytes(200000, 6);
    ASSERT_TRUE(c->send(data.data(), data.size()).isOk());
    std::vector<size_t> buffers;
    EXPECT_EQ(pump(*h.reactor, *c, &buffers), data);
    EXPECT_EQ(buffers, (std::vector<size_t>{131072, 68928}));
}

TEST(PipeConnectionWrite, ClosedOrOrphanedConnectionRefuses) {
    PipeHarness h;
    auto c = h.makeStream();
    ASSERT_TRUE(c->close().isOk());
    const uint8_t byte = 1;
    Error closed = errorOf(c->send(&byte, 1));
    EXPECT_EQ(closed.type, ErrorType::Closed);
    EXPECT_EQ(closed.message, "pipe is closed");

    auto orphan = h.makeStream();
    h.reactor.reset();
    Error gone = errorOf(orphan->send(&byte, 1));
    EXPECT_EQ(gone.type, ErrorType::Invalid);
    EXPECT_EQ(gone.message, "reactor no longer exists");
    EXPECT_EQ(errorOf(orphan->completeHandshake()).message, "reactor no longer exists");
}

TEST(PipeConnectionRead, DatagramReassemblyOverSlices) {
    const auto one = patternBytes(1000, 7);
    const auto two = patternBytes(10, 8);
    const std::vector<uint8_t> none;
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<size_t> cuts;
    };
    const std::vector<Case> cases = {
            {"two in one slice", {one, two}, {}},
            {"one over three slices", {one}, {2, 500}},
            {"cut inside the second header", {one, two}, {1005}},
            {"header byte by byte", {two}, {1, 2, 3}},
            {"empty datagrams", {none, two, none}, {4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        std::vector<size_t> ends;  // where each datagram's last byte lies
        for (const auto& p : c.payloads) {
            const auto d = datagram(p);
            bytes.insert(bytes.end(), d.begin(), d.end());
            ends.push_back(bytes.size());
        }
        PipeHarness h;
        auto b = h.makeStream(PipeMode::Datagram, 1000);
        Received got;
        ASSERT_TRUE(b->setCallbacks(got.callbacks()).isOk());
        std::vector<size_t> cuts = c.cuts;
        cuts.push_back(bytes.size());
        size_t begin = 0;
        for (size_t end : cuts) {
            ASSERT_TRUE(b->receiveBytes(bytes.data() + begin, end - begin).isOk());
            // Every datagram whose last byte has arrived, and no other.
            const auto whole = size_t(std::count_if(ends.begin(), ends.end(), [&](size_t e) { return e <= end; }));
            EXPECT_EQ(got.chunks.size(), whole) << "after " << end << " bytes";
            begin = end;
        }
        EXPECT_EQ(got.chunks, c.payloads);
    }
}

TEST(PipeConnectionRead, OversizeLengthFailsBeforeItsPayload) {
    PipeHarness h;
    auto b = h.makeStream(PipeMode::Datagram, 1000);
    Received got;
    ASSERT_TRUE(b->setCallbacks(got.callbacks()).isOk());
    std::vector<uint8_t> bytes = datagram(patternBytes(20));
    const auto big = datagram(patternBytes(1001));
    bytes.insert(bytes.end(), big.begin(), big.begin() + 4);  // only the header of the big one
    Error e = errorOf(b->receiveBytes(bytes.data(), bytes.size()));
    EXPECT_EQ(e.type, ErrorType::Invalid);
    EXPECT_EQ(e.message, "datagram payload too large [1001 > 1000]");
    EXPECT_EQ(got.events, (std::vector<std::string>{"data:20"}));
}

TEST(PipeConnectionCallbacks, EarlyDataAndEndingReplayInOrder) {
    struct Case {
        const char* name;
        void (*end)(PipeConnection&);
        std::vector<std::string> events;
    };
    const Case cases[] = {
            {"close then error",
             [](PipeConnection& c) {
                 c.notifyClosed();
                 c.notifyError(Error{ErrorType::System, 32, "broken pipe"});
             },
             {"data:3", "data:0", "data:5", "close"}},
            {"error then close",
             [](PipeConnection& c) {
                 c.notifyError(Error{ErrorType::System, 32, "broken pipe"});
                 c.notifyClosed();
             },
             {"data:3", "data:0", "data:5", "error:broken pipe"}},
            {"no ending", [](PipeConnection&) {}, {"data:3", "data:0", "data:5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeHarness h;
        auto b = h.makeStream(PipeMode::Datagram, 1000);
        std::vector<uint8_t> bytes = datagram(bytesOf("abc"));
        for (const auto& d : {datagram({}), datagram(bytesOf("defgh"))}) bytes.insert(bytes.end(), d.begin(), d.end());
        ASSERT_TRUE(b->receiveBytes(bytes.data(), bytes.size()).isOk());
        c.end(*b);
        Received got;
        ASSERT_TRUE(b->setCallbacks(got.callbacks()).isOk());
        EXPECT_EQ(got.events, c.events);
        EXPECT_EQ(got.joined(), bytesOf("abcdefgh"));
        // Live from here on; a later ending is dropped when one was delivered.
        std::vector<uint8_t> more = datagram(bytesOf("x"));
        ASSERT_TRUE(b->receiveBytes(more.data(), more.size()).isOk());
        b->notifyClosed();
        std::vector<std::string> expected = c.events;
        expected.push_back("data:1");
        if (c.events.size() == 3) expected.push_back("close");
        EXPECT_EQ(got.events, expected);

        Error again = errorOf(b->setCallbacks(PipeCallbacks{}));
        EXPECT_EQ(again.type, ErrorType::Invalid);
        EXPECT_EQ(again.message, "pipe callbacks already set");
        EXPECT_EQ(got.events, expected);
    }
}

TEST(PipeConnectionPeer, ValidatePeer) {
    struct Case {
        PipeMode local;
        uint32_t localMax;
        uint32_t peerMode;
        uint32_t peerMax;
        const char* error;  // or null
        uint32_t resultMax;
    };
    const Case cases[] = {
            {PipeMode::Stream, 1000, 2, 500, "invalid peer pipe mode [2]", 1000},
            {PipeMode::Stream, 1000, 1, 500, "pipe mode mismatch local[0] peer[1]", 1000},
            {PipeMode::Datagram, 1000, 0, 500, "pipe mode mismatch local[1] peer[0]", 1000},
            {PipeMode::Datagram, 1000, 1, 0, "peer max message size must be greater than zero", 1000},
            {PipeMode::Datagram, 1000, 1, 500, nullptr, 500},
            {PipeMode::Datagram, 500, 1, 1000, nullptr, 500},
            {PipeMode::Stream, 1000, 0, 500, nullptr, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "accepted");
        PipeHarness h;
        auto conn = h.makeStream(c.local, c.localMax);
        PipeResult<void> r = conn->validatePeer(c.peerMode, c.peerMax);
        if (c.error) {
            Error e = errorOf(std::move(r));
            EXPECT_EQ(e.type, ErrorType::Invalid);
            EXPECT_EQ(e.message, c.error);
        } else {
            EXPECT_TRUE(r.isOk());
        }
        EXPECT_EQ(conn->maxMessageSize(), c.resultMax);
        if (c.local != PipeMode::Datagram || c.error) continue;

        // The lowered limit holds both ways.
        const auto ok = patternBytes(500);
        const auto over = patternBytes(501);
        EXPECT_TRUE(conn->send(ok.data(), ok.size()).isOk());
        EXPECT_EQ(errorOf(conn->send(over.data(), over.size())).message, "datagram payload too large [501 > 500]");
        Received got;
        ASSERT_TRUE(conn->setCallbacks(got.callbacks()).isOk());
        std::vector<uint8_t> in = datagram(ok);
        ASSERT_TRUE(conn->receiveBytes(in.data(), in.size()).isOk());
        std::vector<uint8_t> bad = datagram(over);
        EXPECT_EQ(errorOf(conn->receiveBytes(bad.data(), bad.size())).message,
                  "datagram payload too large [501 > 500]");
        EXPECT_EQ(got.events, (std::vector<std::string>{"data:500"}));
    }
}

TEST(PipeConnectionStreamCodec, ConnectedWithoutAByte) {
    PipeHarness h;
    auto c = h.makeStream();
    c->setHandshaking();
    ASSERT_TRUE(c->startHandshake(kAcceptingRole).isOk());
    EXPECT_EQ(c->state(), PipeState::Connected);
    EXPECT_EQ(h.reactor->startWrites, 0);
}

TEST(PipeConnectionConstruction, NullCodecIsFatal) {
    AssertRecorder recorder;
    PipeBufferPool pool;
    EXPECT_THROW(PipeConnection({}, "/p", &pool, nullptr, PipeHandlers{}, PipeMode::Stream, 1), std::invalid_argument);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "this->codec != nullptr");
}

TEST(PipeConnectionCallbacks, ReplayRacingTheReaderKeepsOrderAndOneCallAtATime) {
    PipeHarness h;
    auto c = h.makeStream();
    constexpr uint32_t kChunks = 4000;
    std::atomic<uint32_t> fed{0};
    std::thread reader([&] {
        for (uint32_t i = 0; i < kChunks; ++i) {
            uint8_t chunk[4] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)};
            ASSERT_TRUE(c->receiveBytes(chunk, sizeof chunk).isOk());
            fed.store(i + 1);
        }
    });
    std::vector<uint8_t> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    PipeCallbacks callbacks{[&](BytesRefMut bytes) {
                                if (inside.fetch_add(1) != 0) overlapped = true;
                                seen.insert(seen.end(), bytes.begin(), bytes.end());
                                inside.fetch_sub(1);
                            },
                            {},
                            {}};
    // Some chunks wait for the callbacks; the rest arrive while they are replayed.
    while (fed.load() < 100) std::this_thread::yield();
    ASSERT_TRUE(c->setCallbacks(std::move(callbacks)).isOk());
    reader.join();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), size_t(kChunks) * 4);
    for (uint32_t i = 0; i < kChunks; ++i) {
        const uint32_t v = uint32_t(seen[4 * i]) | (uint32_t(seen[4 * i + 1]) << 8) |
                           (uint32_t(seen[4 * i + 2]) << 16) | (uint32_t(seen[4 * i + 3]) << 24);
        ASSERT_EQ(v, i);
    }
}

}  // namespace
}  // namespace vel::net
