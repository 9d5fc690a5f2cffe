/*
 * Drives the NetHttp client against a real nginx over TLS and compares what the client reports
 * with what the server logged. The fixture starts one server per suite and shares it, its files
 * and the digest of the large one through static members, so the access log grows from test to
 * test. The tests make their own client refs, set options by four-letter codes, start a request
 * and run it with readAll or driveUntil before they look at the status. Because the log is
 * cumulative, some checks depend on the order in which the tests run.
 */
#include <netsdk/http/HttpText.h>

#include "HttpPeers.h"

#include <random>
#include <set>

namespace {

using namespace httptest;

// The chain from /r1 to /r4 takes four redirects to reach /small, so it fails under a limit of 3
// and just passes under 4.
constexpr const char* kLocations = R"(
    location = /r1 { return 302 /r2; }
    location = /r2 { return 302 /r3; }
    location = /r3 { return 302 /r4; }
    location = /r4 { return 302 /small; }
    location = /204 { return 204; }
    location = /301 { return 301 /small; }
    location = /303 { return 303 /small; }
)";

// nginx over TLS with a 10 MiB file and a small one, made once.
class NetHttpNginx : public HttpPeers {
protected:
    static void SetUpTestSuite() {
        sRoot = new Quarn::Test::TempDir("quarn-http-root");
        std::vector<std::uint8_t> big(10 << 20);
        // A fixed seed gives the same bytes on each run, so a digest mismatch can be reproduced.
        std::mt19937 random(32);
        for (auto& byte : big) byte = static_cast<std::uint8_t>(random());
        Quarn::Test::WriteFile(*sRoot / "big", big);
        sBigDigest = tlstest::sha256Hex(big.data(), big.size());
        Quarn::Test::WriteFile(*sRoot / "small", std::string("small\n"));
        sNginx = new Nginx(sRoot->path(), kLocations);
    }
    static void TearDownTestSuite() {
        // The server goes before the directory it was started with.
        delete sNginx;
        delete sRoot;
    }
    // Uses the name localhost, which the certificate carries, and the port that nginx got in
    // SetUpTestSuite.
    static std::string at(const std::string& path) {
        return "https://localhost:" + std::to_string(sNginx->port()) + path;
    }
    static inline Quarn::Test::TempDir* sRoot = nullptr;
    static inline Nginx* sNginx = nullptr;
    static inline std::string sBigDigest;
};

TEST_F(NetHttpNginx, TenMegabytesAndKeptAliveRequests) {
    ASSERT_GT(sNginx->port(), 0);
    NetHttpRefT* ref = make();
    control(ref, "keep", 1);
    ASSERT_EQ(NetHttpGet(ref, at("/big").c_str(), 0), 0);
    std::string body;
    ASSERT_EQ(readAll(ref, body), kNetHttpComplete) << status(ref, "essl");
    EXPECT_EQ(body.size(), 10u << 20);
    EXPECT_EQ(tlstest::sha256Hex(body.data(), body.size()), sBigDigest);
    for (int i = 0; i < 10; ++i) {
        body.clear();
        // The query makes each URL distinct while nginx still serves the same file.
        ASSERT_EQ(NetHttpGet(ref, at("/small?n=" + std::to_string(i)).c_str(), 0), 0);
        ASSERT_EQ(readAll(ref, body), kNetHttpComplete);
        EXPECT_EQ(body, "small\n");
    }
    // Every request in nginx's log came over one connection.
    std::set<std::string> connections;
    std::istringstream log(sNginx->accessLog());
    int lines = 0;
    // The text before the first space of a log line identifies the connection; the set drops
    // repeats, so its size is the number of connections.
    for (std::string line; std::getline(log, line); ++lines) connections.insert(line.substr(0, line.find(' ')));
    // One request for /big plus ten for /small. The count covers the whole log, so it holds only
    // while this test is the first of its suite to send requests.
    EXPECT_EQ(lines, 11);
    EXPECT_EQ(connections.size(), 1u) << sNginx->accessLog();
}

TEST_F(NetHttpNginx, HeadNoContentAndRedirects) {
    ASSERT_GT(sNginx->port(), 0);
    NetHttpRefT* ref = make();
    control(ref, "keep", 1);
    std::string body;

    ASSERT_EQ(NetHttpGet(ref, at("/big").c_str(), 1), 0);
    ASSERT_TRUE(driveUntil(ref, [&] { return status(ref, "done") != 0; }));
    EXPECT_EQ(status(ref, "done"), 1);
    EXPECT_EQ(NetHttpRecv(ref, nullptr, 1, 100), kNetHttpHeadOnly);
    // This is the length the response header announces, 10485760, although a HEAD brings no body.
    EXPECT_EQ(status(ref, "body"), 10 << 20);

    ASSERT_EQ(NetHttpGet(ref, at("/204").c_str(), 0), 0);
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(status(ref, "code"), 204);
    EXPECT_EQ(body, "");

    // Four redirects in a row: the limit of 3 stops the fourth.
    ASSERT_EQ(NetHttpGet(ref, at("/r1").c_str(), 0), 0);
    EXPECT_EQ(readAll(ref, body), kNetHttpTooManyRedirects);
    EXPECT_EQ(resultCode(ref), kNetHttpRedirectLimit);
    control(ref, "rmax", 4);
    // The same URL now ends in the file: r1 to r2, r2 to r3, r3 to r4 and r4 to /small use up
    // exactly four redirects.
    ASSERT_EQ(NetHttpGet(ref, at("/r1").c_str(), 0), 0);
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(body, "small\n");
    // Without automatic redirects the 302 is the answer.
    control(ref, "rmax", 0);
    body.clear();
    ASSERT_EQ(NetHttpGet(ref, at("/r1").c_str(), 0), 0);
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(status(ref, "code"), 302);
    char location[256];
    char header[1024];
    status(ref, "htxt", header, sizeof header);
    ASSERT_EQ(NetHttpResolveLocation(ref, header, location, sizeof location, nullptr), 0);
    EXPECT_EQ(std::string(location), at("/r2"));

    // A POST is not sent on after a 301, and becomes a GET after a 303.
    control(ref, "rmax", 3);
    body.clear();
    // The result 4 is the length of the body handed over, "data".
    ASSERT_EQ(NetHttpPost(ref, at("/301").c_str(), "data", 4, 0), 4);
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(status(ref, "code"), 301);
    body.clear();
    ASSERT_EQ(NetHttpPost(ref, at("/303").c_str(), "data", 4, 0), 4);
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(status(ref, "code"), 200);
    EXPECT_EQ(body, "small\n");
    const std::string log = sNginx->accessLog();
    EXPECT_NE(log.find("POST /303 HTTP/1.1 303"), std::string::npos) << log;
    // Searches the whole log and so covers both POSTs above. The pre-connect test does post to
    // /small and therefore has to come later.
    EXPECT_EQ(log.find("POST /small"), std::string::npos) << log;
}

TEST_F(NetHttpNginx, PreconnectIsJoinedAndKeptFresh) {
    ASSERT_GT(sNginx->port(), 0);
    // Remembers how much log the earlier tests left, so that the last check looks only at lines
    // added here.
    const std::string before = sNginx->accessLog();
    NetHttpRefT* ref = make();
    control(ref, "keep", 1);
    control(ref, "pcag", 60000);
    // A request made while the pre-connect is still connecting joins it.
    ASSERT_EQ(NetHttpPreconnect(ref, at("/").c_str()), 0);
    std::string body;
    ASSERT_EQ(NetHttpGet(ref, at("/small?joined").c_str(), 0), 0);
    ASSERT_EQ(readAll(ref, body), kNetHttpComplete) << status(ref, "essl");
    EXPECT_EQ(body, "small\n");
    // A finished pre-connect younger than 'pcag' also carries a POST: the
    // local address stays the pre-connect's.
    NetHttpRefT* fresh = make();
    control(fresh, "keep", 1);
    control(fresh, "pcag", 60000);
    ASSERT_EQ(NetHttpPreconnect(fresh, at("/").c_str()), 0);
    ASSERT_TRUE(driveUntil(fresh, [&] { return status(fresh, "done") != 0; }));
    EXPECT_EQ(status(fresh, "done"), 1);
    sockaddr_in connected{};
    ASSERT_EQ(status(fresh, "ladd", &connected, sizeof connected), 0);
    EXPECT_EQ(NetHttpPost(fresh, at("/small").c_str(), "x", 1, 0), 1);
    body.clear();
    ASSERT_EQ(readAll(fresh, body), kNetHttpComplete);
    // nginx answers a POST to a static file with 405, which still shows that the request arrived.
    EXPECT_EQ(status(fresh, "code"), 405);
    sockaddr_in used{};
    ASSERT_EQ(status(fresh, "ladd", &used, sizeof used), 0);
    // An unchanged local port means that the POST went out on the pre-connected socket and opened
    // no other.
    EXPECT_EQ(used.sin_port, connected.sin_port);
    EXPECT_NE(sNginx->accessLog().substr(before.size()).find("POST /small HTTP/1.1 405"), std::string::npos);
}

using NetHttpProxy = NetHttpNginx;

// gtest names a suite after the first macro argument, so the alias makes this a suite of its own:
// SetUpTestSuite runs again and the log belongs to a new nginx.
TEST_F(NetHttpProxy, ConnectTunnelToTheTlsServer) {
    ASSERT_GT(sNginx->port(), 0);
    Tinyproxy proxy(sNginx->port());
    ASSERT_GT(proxy.port(), 0);
    NetHttpRefT* ref = make();
    control(ref, "keep", 1);
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    control(ref, "prxy", 0, proxyUrl.c_str());
    std::string body;
    // The certificate names localhost, not the proxy's 127.0.0.1: the host check follows the target.
    ASSERT_EQ(NetHttpGet(ref, at("/small").c_str(), 0), 0);
    ASSERT_EQ(readAll(ref, body), kNetHttpComplete) << status(ref, "essl");
    EXPECT_EQ(body, "small\n");
    // The kept tunnel carries the next request.
    body.clear();
    ASSERT_EQ(NetHttpGet(ref, at("/small?again").c_str(), 0), 0);
    ASSERT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(body, "small\n");
    std::set<std::string> connections;
    std::istringstream log(sNginx->accessLog());
    for (std::string line; std::getline(log, line);)
        if (line.find("/small?again") != std::string::npos || line.find("GET /small HTTP") != std::string::npos)
            connections.insert(line.substr(0, line.find(' ')));
    // The loop kept only the lines of the two GETs above; one connection between them shows that
    // the tunnel was reused.
    EXPECT_EQ(connections.size(), 1u) << sNginx->accessLog();

    // A proxy that refuses the CONNECT fails the request.
    Tinyproxy strict(sNginx->port() + 1);
    ASSERT_GT(strict.port(), 0);
    NetHttpRefT* refused = make();
    const std::string strictUrl = "http://127.0.0.1:" + std::to_string(strict.port());
    control(refused, "prxy", 0, strictUrl.c_str());
    // The strict proxy was given a port one above nginx's, so it answers the CONNECT to the real
    // port with 403, and that status is what the client reports.
    ASSERT_EQ(NetHttpGet(refused, at("/small").c_str(), 0), 0);
    body.clear();
    EXPECT_EQ(readAll(refused, body), kNetHttpError);
    EXPECT_EQ(status(refused, "code"), 403);
    EXPECT_LT(status(refused, "hres"), 0);
}

}  // namespace
