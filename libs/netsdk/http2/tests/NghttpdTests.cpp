/*
 * Runs the HTTP/2 client against a real nghttpd over TLS and checks bodies, stream numbers and the
 * frames the server logged. The fixture makes the served files once and keeps digests of the large
 * ones, so a download can be compared without holding the original. Each test starts its own
 * server, makes requests on one instance, and drives it by repeated updates until the bodies are
 * complete. Tests that look at the log run the server verbose and read the log as they go; the
 * others turn it off, as an unread log would fill the pipe and stall the server.
 */
#include "Http2Peers.h"

#include <random>

namespace {

using namespace http2test;

// Takes the low 8 bits of each generator output; the same seed gives the same bytes on every run.
std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// nghttpd over TLS serving a folder with a 64 MiB file, a 1 MiB one and a
// small one, made once; frames padded so PADDED is read too.
class NetHttp2Nghttpd : public Http2Peers {
protected:
    // Runs once before the first test, as writing and hashing 64 MiB for each test would be slow.
    // The tests only read these files.
    static void SetUpTestSuite() {
        sRoot = new Quarn::Test::TempDir("quarn-h2-root");
        const auto big = randomBytes(64u << 20, 64);
        Quarn::Test::WriteFile(*sRoot / "big", big);
        sBigDigest = tlstest::sha256Hex(big.data(), big.size());
        const auto mid = randomBytes(1u << 20, 1);
        Quarn::Test::WriteFile(*sRoot / "mid", mid);
        sMidDigest = tlstest::sha256Hex(mid.data(), mid.size());
        Quarn::Test::WriteFile(*sRoot / "small", std::string("small\n"));
    }
    static void TearDownTestSuite() { delete sRoot; }
    // The base comes first, since it sets up what the client needs; then the test is left out when
    // nghttpd is not installed.
    void SetUp() override {
        Http2Peers::SetUp();
        QUARN_REQUIRE_TOOL("nghttpd");
    }
    static inline Quarn::Test::TempDir* sRoot = nullptr;
    static inline std::string sBigDigest;
    static inline std::string sMidDigest;
};

// Two requests in a row to the same host have to share a connection. Client streams have odd
// numbers, so the second one being 3 shows it was opened next to stream 1.
TEST_F(NetHttp2Nghttpd, GetsOverOneConnection) {
    Nghttpd server(sRoot->path(), {"-b", "7"});
    ASSERT_GT(server.port(), 0);
    NetHttp2RefT* ref = make2();
    std::int32_t first = -1;
    ASSERT_EQ(NetHttp2RequestPlain(ref, server.url("/mid").c_str(), nullptr, 0, 1, &first), 0);
    EXPECT_EQ(first, 1);
    std::string body;
    // On failure the message shows the instance's own error status.
    ASSERT_EQ(readAll(ref, first, body), kNetHttp2Complete) << status(ref, -1, "ehtp");
    EXPECT_EQ(status(ref, first, "code"), 200);
    EXPECT_EQ(status(ref, first, "body"), 1 << 20);
    EXPECT_EQ(tlstest::sha256Hex(body.data(), body.size()), sMidDigest);
    char header[2048];
    ASSERT_EQ(status(ref, first, "htxt", header, sizeof header), 0);
    // rfind from position 0 can match only at the start, so this tests that the status line comes
    // first.
    EXPECT_EQ(std::string(header).rfind(":status: 200\r\n", 0), 0u) << header;

    std::int32_t second = -1;
    ASSERT_EQ(NetHttp2RequestPlain(ref, server.url("/small").c_str(), nullptr, 0, 1, &second), 0);
    EXPECT_EQ(second, 3);
    body.clear();
    ASSERT_EQ(readAll(ref, second, body), kNetHttp2Complete);
    EXPECT_EQ(body, "small\n");
    char request[2048];
    status(ref, second, "rtxt", request, sizeof request);
    EXPECT_NE(std::string(request).find("user-agent: NetHttp 2.0/TS 18.0.0 (AppleOSX)\r\n"), std::string::npos)
            << request;
    // connectionOf searches only what has been read so far, so the log has to be read up to this
    // line first. The line for stream 1 comes earlier and is then there too.
    ASSERT_TRUE(server.waitFor("recv (stream_id=3) :path: /small"));
    EXPECT_EQ(server.connectionOf("recv (stream_id=3) :path: /small"),
              server.connectionOf("recv (stream_id=1) :path: /mid"));
}

// The lines nghttpd logged for the first frame of this kind it received:
// the frame line without its time, then its detail lines.
std::string receivedFrame(const std::string& log, const std::string& frame) {
    const std::size_t at = log.find("recv " + frame);
    if (at == std::string::npos) return "none";
    std::size_t end = log.find('\n', at);
    std::string out = log.substr(at, end - at) + "\n";
    // Detail lines start with a space and the next frame's line does not, which ends the loop.
    // Should the log stop in the middle of a line, next is npos, the rest is taken and the loop
    // ends.
    while (end != std::string::npos && end + 1 < log.size() && log[end + 1] == ' ') {
        const std::size_t next = log.find('\n', end + 1);
        std::string line = log.substr(end + 1, next - end - 1);
        // Drops the indentation, so the expected text need not depend on it.
        out += line.substr(line.find_first_not_of(' ')) + "\n";
        end = next;
    }
    return out;
}

// A request made through the HTTP/1 interface goes over to HTTP/2 when the TLS handshake settles
// on it. The test then compares the opening frames as the server saw them, and checks that a
// second request stays on the same connection.
TEST_F(NetHttp2Nghttpd, NetHttpHandsOverWhenAlpnPicksH2) {
    Nghttpd server(sRoot->path());
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = make();
    ASSERT_EQ(httptest::control(ref, "hvrs", 2), 0);
    httptest::control(ref, "keep", 1);
    ASSERT_EQ(NetHttpGet(ref, server.url("/mid").c_str(), 0), 0);
    std::string body;
    ASSERT_EQ(httptest::readAll(ref, body), kNetHttp2Complete);
    EXPECT_EQ(httptest::status(ref, "hvrs"), 2);
    EXPECT_EQ(httptest::status(ref, "code"), 200);
    EXPECT_EQ(tlstest::sha256Hex(body.data(), body.size()), sMidDigest);
    ASSERT_TRUE(server.waitFor("recv (stream_id=1) :path: /mid"));
    // Three settings of 6 bytes each make the length of 18.
    EXPECT_EQ(receivedFrame(server.log(), "SETTINGS frame <length=18, flags=0x00"),
              "recv SETTINGS frame <length=18, flags=0x00, stream_id=0>\n(niv=3)\n"
              "[SETTINGS_ENABLE_PUSH(0x02):0]\n[SETTINGS_INITIAL_WINDOW_SIZE(0x04):2147483647]\n"
              "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):2048]\n")
            << server.log();
    const std::size_t settings = server.log().find("recv SETTINGS frame");
    const std::size_t window = server.log().find("recv WINDOW_UPDATE frame");
    EXPECT_LT(settings, window);
    // A connection window starts at 65535, and 65535 + 2147418112 = 2147483647, the largest a
    // window may be.
    EXPECT_EQ(receivedFrame(server.log(), "WINDOW_UPDATE frame"),
              "recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>\n(window_size_increment=2147418112)\n");
    // The GET is one HEADERS frame that ends both the header block and the stream.
    ASSERT_TRUE(server.waitFor("; Open new stream"));
    EXPECT_NE(receivedFrame(server.log(), "HEADERS frame").find("flags=0x05, stream_id=1>\n; END_STREAM | END_HEADERS"),
              std::string::npos)
            << receivedFrame(server.log(), "HEADERS frame");

    // The next request on the instance is the next stream of the same connection.
    body.clear();
    ASSERT_EQ(NetHttpGet(ref, server.url("/small").c_str(), 0), 0);
    ASSERT_EQ(httptest::readAll(ref, body), kNetHttp2Complete);
    EXPECT_EQ(body, "small\n");
    ASSERT_TRUE(server.waitFor("recv (stream_id=3) :path: /small"));
    EXPECT_EQ(server.connectionOf("recv (stream_id=3) :path: /small"),
              server.connectionOf("recv (stream_id=1) :path: /mid"));
}

// Fills the instance to its stream limit and keeps all the streams unread until each has been
// answered. Then it checks that a request too many is refused, and that freeing one record lets
// another in.
TEST_F(NetHttp2Nghttpd, HundredConcurrentStreamsOnOneConnection) {
    Nghttpd server(sRoot->path(), {}, false);
    ASSERT_GT(server.port(), 0);
    NetHttp2RefT* ref = make2();
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kNetHttp2MaxStreams; ++i) {
        std::int32_t id = -1;
        ASSERT_EQ(NetHttp2RequestPlain(ref, server.url("/small?n=" + std::to_string(i)).c_str(), nullptr, 0, 1, &id),
                  0);
        // The numbers run 1, 3, 5 up to 199.
        ASSERT_EQ(id, 2 * i + 1);
        ids.push_back(id);
    }
    std::int32_t refused = 0;
    // The refused request sets the id to -1 and uses up no stream number, as the 201 further down
    // shows.
    EXPECT_EQ(NetHttp2RequestPlain(ref, server.url("/small").c_str(), nullptr, 0, 1, &refused), -1);
    EXPECT_EQ(refused, -1);
    // All open at once: every stream is read only after the last one ended.
    ASSERT_TRUE(driveUntil(ref, [&] {
        for (std::int32_t id : ids)
            if (status(ref, id, "strm") != kNetHttp2StreamHalfClosedRemote &&
                status(ref, id, "strm") != kNetHttp2StreamClosed)
                return false;
        return true;
    }));
    for (std::int32_t id : ids) {
        char body[64];
        // "small" and its line feed are 6 bytes.
        EXPECT_EQ(NetHttp2RecvWhole(ref, id, body, sizeof body), 6) << id;
        EXPECT_STREQ(body, "small\n");
        EXPECT_EQ(status(ref, id, "done"), 1);
    }
    // Reading a stream to its end does not release its record; it counts until it is freed.
    EXPECT_EQ(status(ref, -1, "nstm"), kNetHttp2MaxStreams);
    // A freed record makes room for one more request on the same connection.
    EXPECT_EQ(NetHttp2FreeStream(ref, ids.front()), kNetHttp2MaxStreams - 1);
    std::int32_t more = -1;
    ASSERT_EQ(NetHttp2RequestPlain(ref, server.url("/small").c_str(), nullptr, 0, 1, &more), 0);
    EXPECT_EQ(more, 201);
    std::string body;
    EXPECT_EQ(readAll(ref, more, body), kNetHttp2Complete);
    EXPECT_EQ(body, "small\n");
}

// The SHA-256 of a body fed through the write callback.
struct Digest {
    CryptHashCtxT hash;
    std::int64_t bytes = 0;
    // Stays 0 while data comes in and takes the final code once the stream ends, which is what the
    // waiting loop looks for.
    std::int32_t last = 0;
    Digest() { CryptHashInit(&hash, CRYPT_HASH_SHA256); }
    // Static, so that it can be passed as a plain function pointer; the object comes back through
    // user.
    static std::int32_t write(NetHttp2RefT*, const NetHttp2WriteCbInfoT*, const char* data, std::int32_t length,
                              void* user) {
        auto* self = static_cast<Digest*>(user);
        if (length > 0) {
            CryptHashUpdate(&self->hash, data, length);
            self->bytes += length;
        } else {
            self->last = length;
        }
        return 0;
    }
    // Finishes the hash, so call it once, after the last byte.
    std::string hex() {
        CryptHashFinal(&hash);
        return Quarn::Test::ToHex(hash.digest, 32);
    }
};

// The body of 67108864 bytes is more than 1024 windows of 65535. The test runs it once through the
// callback and once by polling, as both have to return the window space they use.
TEST_F(NetHttp2Nghttpd, SixtyFourMebibytesThroughSmallWindows) {
    Nghttpd server(sRoot->path(), {}, false);
    ASSERT_GT(server.port(), 0);
    // 65535-byte stream windows: the body only arrives whole when each
    // spent window is given back.
    for (const bool callback : {true, false}) {
        NetHttp2RefT* ref = make2();
        ASSERT_EQ(control(ref, "wind", 65535), 0);
        // 65535 is the smallest window accepted; one less is refused.
        EXPECT_EQ(control(ref, "wind", 65534), -1);
        Digest digest;
        std::int32_t id = -1;
        // Without a callback the body waits in the stream until NetHttp2Recv takes it.
        ASSERT_EQ(NetHttp2RequestWithWrite(ref, server.url("/big").c_str(), nullptr, 0, 1, &id,
                                           callback ? Digest::write : nullptr, &digest),
                  0);
        if (callback) {
            ASSERT_TRUE(driveUntil(
                    ref, [&] { return digest.last != 0; }, 240000));
            EXPECT_EQ(digest.last, kNetHttp2Complete);
        } else {
            std::vector<char> piece(100000);
            std::int32_t got = 0;
            ASSERT_TRUE(driveUntil(
                    ref,
                    [&] {
                        // Takes everything that is ready before the next update. A result of 0
                        // leaves the loop to wait for more, a negative one ends it.
                        while ((got = NetHttp2Recv(ref, id, piece.data(), 1, static_cast<std::int32_t>(piece.size()))) >
                               0)
                            Digest::write(ref, nullptr, piece.data(), got, &digest);
                        return got < 0;
                    },
                    240000));
            EXPECT_EQ(got, kNetHttp2Complete);
        }
        EXPECT_EQ(digest.bytes, 64 << 20);
        EXPECT_EQ(digest.hex(), sBigDigest);
        std::int64_t size = 0;
        // The size is given both as the result and, in full 64 bits, through the buffer.
        EXPECT_EQ(status(ref, id, "body", &size, 8), 64 << 20);
        EXPECT_EQ(size, 64 << 20);
    }
}

// Both servers are on localhost and serve the same path, so only the port tells them apart. A
// connection reused by host name alone would bring back the wrong file.
TEST_F(NetHttp2Nghttpd, PortIsPartOfTheConnection) {
    Quarn::Test::TempDir one("quarn-h2-one");
    Quarn::Test::TempDir two("quarn-h2-two");
    Quarn::Test::WriteFile(one / "which", std::string("one"));
    Quarn::Test::WriteFile(two / "which", std::string("two"));
    Nghttpd first(one.path(), {}, false);
    Nghttpd second(two.path(), {}, false);
    ASSERT_GT(first.port(), 0);
    ASSERT_GT(second.port(), 0);
    NetHttp2RefT* ref = make2();
    // Going back to the first server at the end checks that the instance also leaves the second
    // connection again.
    for (Nghttpd* server : {&first, &second, &first}) {
        std::int32_t id = -1;
        ASSERT_EQ(NetHttp2RequestPlain(ref, server->url("/which").c_str(), nullptr, 0, 1, &id), 0);
        std::string body;
        ASSERT_EQ(readAll(ref, id, body), kNetHttp2Complete);
        EXPECT_EQ(body, server == &first ? "one" : "two");
        EXPECT_EQ(status(ref, -1, "port"), server->port());
    }
}

}  // namespace
