#include <netsdk/http/HttpText.h>

#include "HttpPeers.h"

namespace {

using namespace httptest;

std::string url(int port, const std::string& path, const char* host = "127.0.0.1", const char* scheme = "http") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

// A response with a body of the given text and keep-alive, as script text.
std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\\r\\nContent-Length: " + std::to_string(body.size()) + "\\r\\n\\r\\n" + body;
}

class NetHttpPlain : public HttpPeers {};

TEST_F(NetHttpPlain, RequestHeadersInOrder) {
    ScriptServer server(R"([[["req"],["send",")" + ok("a") + R"("],["req"],["send",")" + ok("b") +
                        R"("],["req"],["send",")" + ok("c") + R"("]]])");
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = make();
    control(ref, "keep", 1);
    std::string req, header, body;

    ASSERT_EQ(NetHttpGet(ref, url(server.port(), "/get?x=1").c_str(), 0), 0);
    ASSERT_TRUE(server.request(req, header));
    EXPECT_EQ(header, "GET /get?x=1 HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\nUser-Agent: NetHttp 1.4/TS 18.0.0 (AppleOSX)\nAccept: */*\n");
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(body, "a");

    // An empty POST carries its length; appended text replaces Accept and gets its line end.
    control(ref, "rput", 1);
    control(ref, "apnd", 0, "Authorization: Bearer t");
    ASSERT_EQ(NetHttpPost(ref, url(server.port(), "/post").c_str(), nullptr, 0, 0), 0);
    ASSERT_TRUE(server.request(req, header));
    EXPECT_EQ(header, "POST /post HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\nContent-Length: 0\nUser-Agent: NetHttp 1.4/TS 18.0.0 (AppleOSX)\n"
                              "Authorization: Bearer t\n");
    body.clear();
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);

    // A User-Agent of the caller's suppresses the built-in one.
    control(ref, "apnd", 0, "user-agent: mine\r\n");
    ASSERT_EQ(NetHttpDelete(ref, url(server.port(), "").c_str()), 0);
    ASSERT_TRUE(server.request(req, header));
    EXPECT_EQ(header, "DELETE / HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\nuser-agent: mine\n");
    body.clear();
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    char text[1024];
    status(ref, "rtxt", text, sizeof text);
    EXPECT_EQ(std::string(text).rfind("DELETE / HTTP/1.1\r\n", 0), 0u);
}

TEST_F(NetHttpPlain, UnsafeUrlsAreRefused) {
    NetHttpRefT* ref = make();
    for (const char* bad : {"http://h/a\r\nX-Injected: 1", "http://h/a b", "http://h/\n", "http://h:65536/",
                            "http://h:99999999999/", "http://h/\x7f", "http://h/\t"}) {
        EXPECT_EQ(NetHttpGet(ref, bad, 0), -1) << bad;
        EXPECT_EQ(NetHttpPost(ref, bad, "x", 1, 0), -1) << bad;
        EXPECT_EQ(NetHttpPreconnect(ref, bad), -1) << bad;
    }
    for (const char* bad : {"ftp://h/", "http://user@h/", "http:///path"}) EXPECT_EQ(NetHttpPreconnect(ref, bad), -1);
    EXPECT_EQ(status(ref, "done"), 0);
    // Buffer sizes: 0 and 4096 give 4096, 4097 stays.
    EXPECT_EQ(status(make(0), "imax"), 4096);
    EXPECT_EQ(status(make(4097), "imax"), 4097);
}

// One case of the scripted server table: the connections' steps, what the
// client does, and what it must see.
struct ScriptCase {
    const char* name;
    std::string script;
    std::function<void(NetHttpRefT*, ScriptServer&)> run;
};

std::int32_t getBody(NetHttpRefT* ref, const std::string& address, std::string& body) {
    body.clear();
    if (NetHttpGet(ref, address.c_str(), 0) != 0) return -100;
    return readAll(ref, body);
}

TEST_F(NetHttpPlain, ScriptedServerTable) {
    const std::string bigField(6000, 'f');
    std::vector<ScriptCase> cases = {
            {"chunks with extensions, trailers and split line ends, then a kept-alive response",
             R"([[["req"],["send","HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"],)"
             R"(["sleep",0.05],["send","6\r"],["sleep",0.05],["send","\n world\r"],["sleep",0.05],)"
             R"(["send","\n0\r\nX-Trailer: t\r\n"],["sleep",0.05],["send","\r\n"],)"
             R"(["req"],["send","HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 control(ref, "keep", 1);
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/a"), body), kNetHttpComplete);
                 EXPECT_EQ(body, "hello world");
                 EXPECT_EQ(status(ref, "body"), 11);
                 EXPECT_EQ(getBody(ref, url(server.port(), "/b"), body), kNetHttpComplete);
                 EXPECT_EQ(body, "next");
             }},
            {"100 Continue before 200",
             R"([[["req"],["send","HTTP/1.1 100 Continue\r\n\r\n"],["sleep",0.1],)"
             R"(["send","HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 struct Seen {
                     std::vector<int> codes;
                     std::string body;
                     int final = 0;
                 } seen;
                 auto onHeader = [](NetHttpRefT*, const char* header, std::uint32_t, void* user) -> std::int32_t {
                     static_cast<Seen*>(user)->codes.push_back(HttpTextStatusCode(header));
                     return 0;
                 };
                 auto onBody = [](NetHttpRefT*, const NetHttpWriteCbInfoT* info, const char* data, std::int32_t length,
                                  void* user) -> std::int32_t {
                     auto* s = static_cast<Seen*>(user);
                     if (length > 0) s->body.append(data, static_cast<std::size_t>(length));
                     else s->final = length;
                     EXPECT_EQ(info->type, kNetHttpGet);
                     return 0;
                 };
                 ASSERT_EQ(NetHttpRequestWithCallbacks(ref, url(server.port(), "/").c_str(), nullptr, 0, kNetHttpGet,
                                                       onBody, nullptr, onHeader, &seen),
                           0);
                 ASSERT_TRUE(driveUntil(ref, [&] { return seen.final != 0; }));
                 EXPECT_EQ(seen.codes, (std::vector<int>{100, 200}));
                 EXPECT_EQ(seen.body, "ok");
                 EXPECT_EQ(seen.final, -1);
             }},
            {"close-delimited HTTP/1.0 body",
             R"([[["req"],["send","HTTP/1.0 200 OK\r\n\r\n)" + std::string(3000, 'z') + R"("],["close"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpComplete);
                 EXPECT_EQ(body, std::string(3000, 'z'));
                 EXPECT_EQ(status(ref, "body"), 3000);
             }},
            {"a header larger than the buffer, then grown",
             R"([[["req"],["send","HTTP/1.1 200 OK\r\nX-Big: )" + bigField + R"(\r\nContent-Length: 3\r\n\r\nbig"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 ASSERT_EQ(NetHttpGet(ref, url(server.port(), "/").c_str(), 0), 0);
                 ASSERT_TRUE(
                         driveUntil(ref, [&] { return NetHttpRecv(ref, nullptr, 1, 1) == kNetHttpHeaderTooLarge; }));
                 EXPECT_EQ(status(ref, "iovr"), 4097);
                 ASSERT_EQ(control(ref, "ires", 8192), 0);
                 std::string body;
                 EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
                 EXPECT_EQ(body, "big");
             }},
            {"a header trickled past the deadline",
             R"([[["req"],["send","HTTP/1.1 200 OK\r\n"],["trickle",")" + std::string(400, 'x') + R"(",0.05]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 control(ref, "time", 1000);
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpTimedOut);
                 EXPECT_EQ(status(ref, "time"), 1);
                 EXPECT_EQ(resultCode(ref), kNetHttpTimedOut);
             }},
            {"a kept-alive connection closed by the server: GET retried once",
             R"([[["req"],["send",")" + ok("one") + R"("],["req"],["close"]],[["req"],["send",")" + ok("two") +
                     R"("]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 control(ref, "keep", 1);
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpComplete);
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpComplete);
                 EXPECT_EQ(body, "two");
             }},
            {"a kept-alive connection closed by the server: POST and PATCH not retried",
             R"([[["req"],["send",")" + ok("one") +
                     R"("],["req"],["close"]],)"
                     R"([["req"],["send",")" +
                     ok("two") + R"("],["req"],["close"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 control(ref, "keep", 1);
                 control(ref, "rput", 1);
                 for (bool patch : {false, true}) {
                     std::string body;
                     const std::string address = url(server.port(), "/");
                     if (patch) ASSERT_EQ(NetHttpPatch(ref, address.c_str(), "p", 1), 1);
                     else ASSERT_EQ(NetHttpPost(ref, address.c_str(), "p", 1, 0), 1);
                     EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
                     if (patch) ASSERT_EQ(NetHttpPatch(ref, address.c_str(), "q", 1), 1);
                     else ASSERT_EQ(NetHttpPost(ref, address.c_str(), "q", 1, 0), 1);
                     EXPECT_EQ(readAll(ref, body), kNetHttpError) << (patch ? "PATCH" : "POST");
                     EXPECT_EQ(resultCode(ref), kNetHttpNoResponseLine);
                 }
             }},
            {"Transfer-Encoding with Content-Length fails",
             R"([[["req"],["send","HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpError);
             }},
            {"two different Content-Lengths fail",
             R"([[["req"],["send","HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpError);
             }},
            {"a signed or lettered Content-Length fails",
             R"([[["req"],["send","HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc"]],)"
             R"([["req"],["send","HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpError);
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpError);
             }},
            {"a 17-digit chunk size fails",
             R"([[["req"],["send","HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000003\r\nabc\r\n0\r\n\r\n"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpError);
                 EXPECT_EQ(body, "");
             }},
            {"chunks cut by the peer fail",
             R"([[["req"],["send","HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"],["close"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpError);
             }},
            {"a known length cut by the peer fails",
             R"([[["req"],["send","HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel"],["close"]]])",
             [](NetHttpRefT* ref, ScriptServer& server) {
                 std::string body;
                 EXPECT_EQ(getBody(ref, url(server.port(), "/"), body), kNetHttpError);
             }},
    };
    for (ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        ASSERT_GT(server.port(), 0);
        NetHttpRefT* ref = make(4096);
        c.run(ref, server);
    }
}

TEST_F(NetHttpPlain, RedirectToAnotherHostDropsAppendedText) {
    ScriptServer target(R"([[["req"],["send",")" + ok("moved") + R"("]]])");
    ASSERT_GT(target.port(), 0);
    ScriptServer origin(R"([[["req"],["send","HTTP/1.1 302 Found\r\nLocation: http://localhost:)" +
                        std::to_string(target.port()) + R"(/b\r\nContent-Length: 0\r\n\r\n"]]])");
    ASSERT_GT(origin.port(), 0);
    NetHttpRefT* ref = make();
    control(ref, "apnd", 0, "Cookie: secret=1");
    std::string body, req, header;
    EXPECT_EQ(getBody(ref, url(origin.port(), "/a"), body), kNetHttpComplete);
    EXPECT_EQ(body, "moved");
    ASSERT_TRUE(origin.request(req, header));
    EXPECT_NE(header.find("Cookie: secret=1"), std::string::npos);
    ASSERT_TRUE(target.request(req, header));
    EXPECT_EQ(header.find("Cookie"), std::string::npos) << header;
    EXPECT_NE(header.find("Accept: */*"), std::string::npos);
}

TEST_F(NetHttpPlain, UploadsReachTheServerWhole) {
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 977);
    const std::string digest = tlstest::sha256Hex(data.data(), data.size());
    ScriptServer server(R"([[["req"],["send",")" + ok("a") + R"("]],[["req"],["send",")" + ok("b") + R"("]]])");
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = make();
    std::string req, header, body;

    // Known length: the buffer takes the first part, NetHttpSend the rest.
    const std::int32_t copied =
            NetHttpPost(ref, url(server.port(), "/k").c_str(), data.data(), static_cast<std::int64_t>(data.size()), 1);
    ASSERT_GT(copied, 0);
    std::size_t sent = static_cast<std::size_t>(copied);
    ASSERT_TRUE(driveUntil(ref, [&] {
        if (sent < data.size()) {
            const std::int32_t n = NetHttpSend(ref, data.data() + sent, static_cast<std::int32_t>(data.size() - sent));
            if (n < 0) return true;
            sent += static_cast<std::size_t>(n);
        }
        return sent == data.size();
    }));
    ASSERT_TRUE(server.request(req, header));
    EXPECT_EQ(req, "REQ 0 " + digest + " " + std::to_string(data.size()));
    EXPECT_NE(header.find("PUT /k HTTP/1.1"), std::string::npos);
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);

    // Chunked: pieces framed by NetHttpSend, length 0 ends the body.
    ASSERT_EQ(NetHttpPost(ref, url(server.port(), "/c").c_str(), nullptr, -1, 0), 0);
    sent = 0;
    bool ended = false;
    ASSERT_TRUE(driveUntil(ref, [&] {
        if (sent < data.size()) {
            const std::size_t piece = std::min<std::size_t>(10000, data.size() - sent);
            const std::int32_t n = NetHttpSend(ref, data.data() + sent, static_cast<std::int32_t>(piece));
            if (n < 0) return true;
            sent += static_cast<std::size_t>(n);
        } else if (!ended) {
            ended = NetHttpSend(ref, "", 0) >= 0 && status(ref, "done") >= 0;
        }
        return ended;
    }));
    ASSERT_TRUE(server.request(req, header));
    EXPECT_EQ(req, "REQ 1 " + digest + " " + std::to_string(data.size()));
    EXPECT_NE(header.find("Transfer-Encoding: chunked"), std::string::npos);
    body.clear();
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(body, "b");
}

class NetHttpTls : public HttpPeers {};

TEST_F(NetHttpTls, CloseDelimitedBodyNeedsCloseNotify) {
    const tlstest::Issued& leaf = TestPki::get().rsaLeaf;
    const std::string response = "HTTP/1.0 200 OK\\r\\n\\r\\n" + std::string(5000, 'w');
    ScriptServer server(
            R"([[["req"],["send",")" + response + R"("],["close"]],[["req"],["send",")" + response + R"("],["cut"]]])",
            &leaf);
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = make();
    std::string body;
    EXPECT_EQ(getBody(ref, url(server.port(), "/", "localhost", "https"), body), kNetHttpComplete);
    EXPECT_EQ(body.size(), 5000u);
    EXPECT_EQ(getBody(ref, url(server.port(), "/", "localhost", "https"), body), kNetHttpError);
}

TEST_F(NetHttpTls, RedirectFromHttpsToHttpIsRefused) {
    const tlstest::Issued& leaf = TestPki::get().rsaLeaf;
    ScriptServer plain(R"([[["req"],["send",")" + ok("plain") + R"("]]])");
    ScriptServer server(R"([[["req"],["send","HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:)" +
                                std::to_string(plain.port()) + R"(/\r\nContent-Length: 0\r\n\r\n"]]])",
                        &leaf);
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = make();
    std::string body;
    EXPECT_EQ(getBody(ref, url(server.port(), "/", "localhost", "https"), body), kNetHttpError);
    EXPECT_EQ(resultCode(ref), kNetHttpRedirectBuild);
    EXPECT_FALSE(plain.waitFor("REQ", 500));
}

}  // namespace

namespace {

using namespace httptest;

class NetHttpPipeline : public HttpPeers {};

TEST_F(NetHttpPipeline, QueuedRequestsGoOutTogetherAndAnswersAreReadInTurn) {
    const std::string one = "HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\none";
    const std::string two = "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n3\\r\\ntwo\\r\\n0\\r\\n\\r\\n";
    ScriptServer server(R"([[["req"],["req"],["send",")" + one + two + R"("]]])");
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = make();
    control(ref, "keep", 1);
    control(ref, "pipe", 1);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(NetHttpGet(ref, (base + "/1").c_str(), 0), 0);
    ASSERT_EQ(NetHttpGet(ref, (base + "/2").c_str(), 0), 0);
    EXPECT_EQ(status(ref, "done"), 0) << "queued only";
    ASSERT_EQ(NetHttpGet(ref, nullptr, 0), 0);
    std::string body;
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(body, "one");
    control(ref, "pnxt");
    NetHttpUpdate(ref);  // the update moves on to the next answer
    body.clear();
    EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(body, "two");
    EXPECT_EQ(status(ref, "plst"), 0);
    std::string req, header;
    ASSERT_TRUE(server.request(req, header));
    EXPECT_EQ(header.rfind("GET /1 HTTP/1.1\n", 0), 0u);
    ASSERT_TRUE(server.request(req, header));
    EXPECT_EQ(header.rfind("GET /2 HTTP/1.1\n", 0), 0u);
}

}  // namespace
