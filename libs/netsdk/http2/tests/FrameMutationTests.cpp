// A bounded mutation run over server frame streams fed to the
// frame reader: under ASan a read or write outside any buffer fails it.
#include <netsdk/http2/Hpack.h>
#include <netsdk/http2/NetHttp2.h>

#include <netsdk/core/Tolm.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends one frame: a 24-bit length, type, flags and 32-bit stream id, big-endian, then the
// payload. The length is taken from the payload, so a seed frame's length always fits it; only a
// mutation makes the two disagree. A 5-byte payload starts with 00 00 05.
void frame(Bytes& out, std::uint8_t type, std::uint8_t flags, std::uint32_t id, const Bytes& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length), type, flags, static_cast<std::uint8_t>(id >> 24),
                           static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
                           static_cast<std::uint8_t>(id)});
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// One six-byte SETTINGS entry, a 16-bit id and a 32-bit value; joined with cat, four of them make
// one 24-byte payload.
Bytes setting(std::uint16_t id, std::uint32_t value) {
    Bytes out{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    const Bytes v = be32(value);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// The encoder keeps its dynamic table from call to call, so blocks must be sent in the order they
// were encoded. A failed encode yields an empty block instead of stopping the test here.
Bytes encode(HpackRefT* encoder, const std::string& text) {
    Bytes block(text.size() * 4 + 64);
    const std::int32_t length =
            HpackEncode(encoder, text.c_str(), block.data(), static_cast<std::int32_t>(block.size()), 1);
    block.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return block;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

// Server streams of the shapes a real server sends, with one encoder so
// the header blocks use the dynamic table as a server's would.
std::vector<Bytes> seedStreams() {
    HpackRefT* encoder = HpackCreate(4096, 0);
    std::vector<Bytes> streams;
    Bytes a;
    frame(a, 4, 0, 0, cat({setting(1, 4096), setting(3, 100), setting(4, 65535), setting(5, 16384)}));
    frame(a, 4, 1, 0, {});
    frame(a, 6, 0, 0, text("abcdefgh"));
    frame(a, 8, 0, 0, be32(1000));
    frame(a, 8, 0, 1, be32(5));
    const std::string first = ":status: 200\r\ncontent-length: 5\r\nlast-modified: Sat, 19 Dec 2026 14:00:00 GMT\r\n";
    // Flag 4 is END_HEADERS without END_STREAM, so stream 1 stays open for the DATA below.
    frame(a, 1, 4, 1, encode(encoder, first));
    // PADDED DATA: the leading 3 is the pad length and the three zeros are the padding. Of the 7
    // payload bytes only "hel" is body, and with "lo" that makes the announced content-length of
    // 5.
    frame(a, 0, 8, 1, cat({{3}, text("hel"), {0, 0, 0}}));
    frame(a, 0, 1, 1, text("lo"));
    // 0x24 is PRIORITY with END_HEADERS, so five priority bytes (a dependency on stream 1 and a
    // weight) come before the block and have to be skipped by the decoder.
    frame(a, 1, 0x24, 3, cat({{0, 0, 0, 1, 16}, encode(encoder, first + "x-more: yes\r\n")}));
    const Bytes block =
            encode(encoder, ":status: 404\r\nserver: recorded\r\nx-long: " + std::string(300, 'l') + "\r\n");
    // One header block cut at bytes 10 and 40 without regard to field boundaries. Only the last
    // piece carries END_HEADERS, and no other frame may come between the three.
    frame(a, 1, 0, 5, Bytes(block.begin(), block.begin() + 10));
    frame(a, 9, 0, 5, Bytes(block.begin() + 10, block.begin() + 40));
    frame(a, 9, 4, 5, Bytes(block.begin() + 40, block.end()));
    frame(a, 3, 0, 3, be32(8));
    frame(a, 2, 0, 5, {0, 0, 0, 3, 200});
    frame(a, 0x20, 0xff, 0, text("unknown"));
    // DATA of exactly 16384 bytes, the largest payload allowed, with END_STREAM.
    frame(a, 0, 1, 5, Bytes(16384, 'd'));
    streams.push_back(a);

    Bytes b;
    frame(b, 4, 0, 0, cat({setting(1, 256), setting(6, 8192)}));
    frame(b, 1, 5, 1, encode(encoder, ":status: 204\r\n"));
    frame(b, 0, 0, 3, Bytes(100, 'x'));
    frame(b, 7, 0, 0, cat({be32(3), be32(0), text("draining")}));
    streams.push_back(b);
    HpackDestroy(encoder);
    return streams;
}

// Reads the first seed stream unchanged. If it were refused early, the mutation run would hardly
// get past the first frames.
TEST(NetHttp2FrameMutation, SeedStreamsRead) {
    const std::vector<Bytes> streams = seedStreams();
    NetHttp2RefT* ref = NetHttp2Create(16384);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(NetHttp2TestFeed(ref, streams[0].data(), static_cast<std::int32_t>(streams[0].size())), 0);
    EXPECT_EQ(NetHttp2Status(ref, 1, TolmFourCc("code"), nullptr, 0), 200);
    EXPECT_EQ(NetHttp2Status(ref, 1, TolmFourCc("body"), nullptr, 0), 5);
    EXPECT_EQ(NetHttp2Status(ref, 3, TolmFourCc("done"), nullptr, 0), -1);
    EXPECT_EQ(NetHttp2Status(ref, 5, TolmFourCc("code"), nullptr, 0), 404);
    char header[1024];
    ASSERT_EQ(NetHttp2Status(ref, 5, TolmFourCc("htxt"), header, sizeof header), 0);
    EXPECT_NE(std::string(header).find("x-long: lll"), std::string::npos) << header;
    // The server has ended its side, but stream 5 is the one with a body still to send, so it is
    // half-closed and not closed.
    EXPECT_EQ(NetHttp2Status(ref, 5, TolmFourCc("strm"), nullptr, 0), kNetHttp2StreamHalfClosedRemote);
    NetHttp2Destroy(ref);
}

TEST(NetHttp2FrameMutation, OversizedFrameOnAStreamIsDroppedAsItArrives) {
    HpackRefT* encoder = HpackCreate(4096, 0);
    Bytes input;
    frame(input, 0, 0, 1, Bytes(40000, 'o'));  // beyond our 16384 and beyond the input buffer
    frame(input, 1, 5, 3, encode(encoder, ":status: 200\r\n"));
    HpackDestroy(encoder);
    NetHttp2RefT* ref = NetHttp2Create(16384);
    ASSERT_NE(ref, nullptr);
    // The sixth piece starts at byte 35000 and holds the last 5009 bytes of the big frame followed
    // by the HEADERS frame. Stream 3 can only be read if exactly 40000 payload bytes were dropped.
    for (std::size_t at = 0; at < input.size(); at += 7000) {
        const std::size_t piece = std::min<std::size_t>(7000, input.size() - at);
        ASSERT_EQ(NetHttp2TestFeed(ref, input.data() + at, static_cast<std::int32_t>(piece)), 0);
    }
    EXPECT_EQ(NetHttp2Status(ref, 1, TolmFourCc("done"), nullptr, 0), -1);
    EXPECT_EQ(NetHttp2Status(ref, 3, TolmFourCc("code"), nullptr, 0), 200);
    EXPECT_EQ(NetHttp2Status(ref, 3, TolmFourCc("done"), nullptr, 0), 1);
    NetHttp2Destroy(ref);
}

TEST(NetHttp2FrameMutation, MutatedStreamsStayInBounds) {
    const std::vector<Bytes> streams = seedStreams();
    // The fixed seed gives the same inputs on each run, so a failing round can be repeated.
    std::mt19937 random(37);
    for (int round = 0; round < 5000; ++round) {
        Bytes input = streams[random() % streams.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        // An earlier truncation or erase may have left nothing, and the modulo by the size below
        // would then divide by zero.
        for (int e = 0; e < edits && !input.empty(); ++e) {
            const std::size_t at = random() % input.size();
            switch (random() % 5) {
            case 0: input[at] = static_cast<std::uint8_t>(random()); break;
            case 1: input[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
            case 2: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), random() % 16, 0xff); break;
            case 3:
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                            input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + random() % 32)));
                break;
            default: input.resize(at); break;
            }
        }
        // A new instance for each round, so no header table or stream state carries over from the
        // previous input.
        NetHttp2RefT* ref = NetHttp2Create(16384);
        ASSERT_NE(ref, nullptr);
        // Fed in pieces, so frames also arrive split.
        std::size_t fed = 0;
        std::int32_t result = 0;
        while (fed < input.size() && result == 0) {
            // At least one byte, so the loop always moves on.
            const std::size_t piece = std::min(input.size() - fed, 1 + static_cast<std::size_t>(random() % 20000));
            result = NetHttp2TestFeed(ref, input.data() + fed, static_cast<std::int32_t>(piece));
            fed += piece;
        }
        // Being refused is a fine outcome for a mutated stream; the result only has to be 0, -1 or
        // a known error code.
        EXPECT_GE(result, -1);
        EXPECT_LE(result, kNetHttp2CompressionError);
        NetHttp2Destroy(ref);
    }
}

}  // namespace
