#include "Http2Peers.h"

#include <random>

namespace {

using namespace http2test;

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
    static inline Quarn::Test::TempDir* sRoot = nullptr;
    static inline std::string sBigDigest;
    static inline std::string sMidDigest;
};

TEST_F(NetHttp2Nghttpd, GetsOverOneConnection) {
    Nghttpd server(sRoot->path(), {"-b", "7"});
    ASSERT_GT(server.port(), 0);
    NetHttp2RefT* ref = make2();
    std::int32_t first = -1;
    ASSERT_EQ(NetHttp2RequestPlain(ref, server.url("/mid").c_str(), nullptr, 0, 1, &first), 0);
    EXPECT_EQ(first, 1);
    std::string body;
    ASSERT_EQ(readAll(ref, first, body), kNetHttp2Complete) << status(ref, -1, "ehtp");
    EXPECT_EQ(status(ref, first, "code"), 200);
    EXPECT_EQ(status(ref, first, "body"), 1 << 20);
    EXPECT_EQ(tlstest::sha256Hex(body.data(), body.size()), sMidDigest);
    char header[2048];
    ASSERT_EQ(status(ref, first, "htxt", header, sizeof header), 0);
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
    while (end != std::string::npos && end + 1 < log.size() && log[end + 1] == ' ') {
        const std::size_t next = log.find('\n', end + 1);
        std::string line = log.substr(end + 1, next - end - 1);
        out += line.substr(line.find_first_not_of(' ')) + "\n";
        end = next;
    }
    return out;
}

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
    EXPECT_EQ(receivedFrame(server.log(), "SETTINGS frame <length=18, flags=0x00"),
              "recv SETTINGS frame <length=18, flags=0x00, stream_id=0>\n(niv=3)\n"
              "[SETTINGS_ENABLE_PUSH(0x02):0]\n[SETTINGS_INITIAL_WINDOW_SIZE(0x04):2147483647]\n"
              "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):2048]\n")
            << server.log();
    const std::size_t settings = server.log().find("recv SETTINGS frame");
    const std::size_t window = server.log().find("recv WINDOW_UPDATE frame");
    EXPECT_LT(settings, window);
    EXPECT_EQ(receivedFrame(server.log(), "WINDOW_UPDATE frame"),
              "recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>\n(window_size_increment=2147418112)\n");

    // The next request on the instance is the next stream of the same connection.
    body.clear();
    ASSERT_EQ(NetHttpGet(ref, server.url("/small").c_str(), 0), 0);
    ASSERT_EQ(httptest::readAll(ref, body), kNetHttp2Complete);
    EXPECT_EQ(body, "small\n");
    ASSERT_TRUE(server.waitFor("recv (stream_id=3) :path: /small"));
    EXPECT_EQ(server.connectionOf("recv (stream_id=3) :path: /small"),
              server.connectionOf("recv (stream_id=1) :path: /mid"));
}

}  // namespace
