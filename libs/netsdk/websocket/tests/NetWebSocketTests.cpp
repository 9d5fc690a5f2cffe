#include "WebSocketPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

using namespace wstest;

namespace {

std::string pattern(std::size_t size, bool printable) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = printable ? static_cast<char>('a' + i % 26) : static_cast<char>((i * 131 + 7) & 0xff);
    return data;
}

constexpr const char* kOffer = "Sec-WebSocket-Protocol: graphql-transport-ws, graphql-ws\r\n";

// Hex of a server frame (no mask).
std::string frameHex(int b0, const std::string& payloadHex) {
    char head[32];
    const std::size_t length = payloadHex.size() / 2;
    std::snprintf(head, sizeof head, "%02x%02zx", b0, length);
    return head + payloadHex;
}

}  // namespace

class NetWebSocketEcho : public WebSocketPeers {
protected:
    // Every size, text and binary, as one message each; frame limit as made.
    void echoEverySize(NetWebSocketRefT* ws) {
        for (const std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 1u << 20}) {
            for (const bool textMessage : {true, false}) {
                SCOPED_TRACE(std::to_string(size) + (textMessage ? " text" : " binary"));
                const std::string data = pattern(size, textMessage);
                ASSERT_TRUE(sendAll(ws, data, textMessage));
                // An empty message is consumed without a result (0, like
                // nothing); the next message is read past it.
                if (size == 0) continue;
                std::string back;
                ASSERT_TRUE(recvMessage(ws, back, 60000));
                EXPECT_EQ(back.size(), data.size());
                EXPECT_TRUE(back == data);
            }
        }
    }
};

TEST_F(NetWebSocketEcho, PlainAndTlsEchoEverySizeWithTheChosenSubProtocol) {
    const TestPki& pki = TestPki::get();
    EchoServer plain;
    EchoServer secure(&pki.rsaLeaf);
    ASSERT_GT(plain.port(), 0);
    ASSERT_GT(secure.port(), 0);
    for (const bool tls : {false, true}) {
        for (const std::int32_t frameSize : {1 << 21, 16384}) {
            SCOPED_TRACE(std::string(tls ? "wss" : "ws") + " frame " + std::to_string(frameSize));
            NetWebSocketRefT* ws = make(frameSize);
            ASSERT_NE(ws, nullptr);
            ASSERT_EQ(control(ws, "apnd", 0, kOffer), 0);
            ASSERT_EQ(control(ws, "ires", 4096), 0);
            const std::string url = std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") +
                                    std::to_string(tls ? secure.port() : plain.port()) + "/graphql";
            ASSERT_GE(NetWebSocketConnect(ws, url.c_str()), 0);
            ASSERT_TRUE(open(ws)) << text(ws, "hshd");
            const std::string handshake = text(ws, "hshd");
            EXPECT_NE(handshake.find("HTTP/1.1 101"), std::string::npos);
            EXPECT_NE(handshake.find("graphql-transport-ws"), std::string::npos) << handshake;
            echoEverySize(ws);
        }
    }
}

TEST_F(NetWebSocketEcho, ClientCloseReachesTheServerAndTheServerCloseEndsIdle) {
    // A reason longer than a control frame holds is cut to its 123 bytes, or the peer
    // would fail the connection instead of closing it.
    for (const auto& [reason, sent] : {std::pair<std::string, std::int32_t>{"bye", 5}, {std::string(200, 'r'), 125}}) {
        SCOPED_TRACE(reason.size());
        EchoServer server;
        NetWebSocketRefT* ws = make();
        ASSERT_GE(NetWebSocketConnect(ws, ("ws://127.0.0.1:" + std::to_string(server.port()) + "/").c_str()), 0);
        ASSERT_TRUE(open(ws));
        EXPECT_EQ(control(ws, "clse", 1000, reason.c_str()), sent);
        // A second close starts nothing.
        EXPECT_EQ(control(ws, "clse", 1000, reason.c_str()), 0);
        std::vector<char> buffer(256);
        ASSERT_TRUE(driveUntil(ws, [&] {
            NetWebSocketRecv(ws, buffer.data(), static_cast<std::int32_t>(buffer.size()));
            return status(ws, "stat") < 0;
        }));
        std::string line;
        ASSERT_TRUE(server.waitFor("CLOSED", line));
        EXPECT_NE(line.find("CLOSED 1000"), std::string::npos) << line;
        // The server's answering close leaves the socket idle with its code.
        char answer[16] = {};
        EXPECT_EQ(status(ws, "crsn", answer, sizeof answer), 1000);
        EXPECT_EQ(NetWebSocketRecv(ws, buffer.data(), 16), kNetWebSocketIdleOrFailed);
        EXPECT_EQ(status(ws, "time"), 0);
    }
}

class NetWebSocketFrames : public WebSocketPeers {
protected:
    NetWebSocketRefT* connect(FrameServer& server, std::int32_t frameSize = 4096) {
        NetWebSocketRefT* ws = make(frameSize);
        EXPECT_GE(NetWebSocketConnect(ws, ("ws://127.0.0.1:" + std::to_string(server.port()) + "/sub?x=1").c_str()), 0);
        return ws;
    }
    // Drives receives until the state leaves open; the last receive result.
    static std::int32_t drainUntilClosed(NetWebSocketRefT* ws, int timeoutMs = 30000) {
        std::vector<char> buffer(8192);
        std::int32_t last = 0;
        driveUntil(
                ws,
                [&] {
                    last = NetWebSocketRecv(ws, buffer.data(), static_cast<std::int32_t>(buffer.size()));
                    return status(ws, "stat") < 0;
                },
                timeoutMs);
        return last;
    }
};

TEST_F(NetWebSocketFrames, RequestLinesAndMaskedFramesWithTheThreeLengthForms) {
    FrameServer server(R"([[["hs","ok"],["frames",5],["eof"]]])");
    NetWebSocketRefT* ws = connect(server, 70000);
    ASSERT_TRUE(open(ws));
    std::string line, header;
    for (int i = 0; i < 8 && server.waitFor("HDR", line); ++i) header += line.substr(4) + "\n";
    EXPECT_EQ(header.substr(0, header.find('\n')), "GET /sub?x=1 HTTP/1.1");
    const std::size_t upgrade = header.find("Upgrade: websocket\n");
    const std::size_t connection = header.find("Connection: upgrade\n");
    const std::size_t version = header.find("Sec-WebSocket-Version: 13\n");
    const std::size_t host = header.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\n");
    const std::size_t agent = header.find("User-Agent: NetWebSocket 1.1/TS 18.0.0 (AppleOSX)\n");
    const std::size_t accept = header.find("Accept: */*\n");
    ASSERT_NE(accept, std::string::npos) << header;
    EXPECT_TRUE(upgrade < connection && connection < version && version < host && host < agent && agent < accept)
            << header;

    for (const std::size_t size : {125u, 126u, 65535u, 65536u}) {
        const std::string data = pattern(size, false);
        ASSERT_TRUE(sendAll(ws, data, false, false));
    }
    ASSERT_TRUE(sendAll(ws, "", false, false));
    const std::vector<std::size_t> sizes{125, 126, 65535, 65536, 0};
    for (const std::size_t size : sizes) {
        ASSERT_TRUE(server.waitFor("FRAME", line));
        char expected[64];
        std::snprintf(expected, sizeof expected, "FRAME 1 2 1 %zu ", size);
        EXPECT_EQ(line.substr(0, std::strlen(expected)), expected);
        EXPECT_EQ(line.substr(std::strlen(expected)).size(), size * 2);
    }
}

TEST_F(NetWebSocketFrames, ExtraHeadersReplaceHostAgentAndAccept) {
    FrameServer server(R"([[["hs","ok"],["eof"]]])");
    NetWebSocketRefT* ws = make();
    ASSERT_EQ(control(ws, "apnd", 0, "host: example.test\r\nUser-Agent: GraphQL/1"), 0);
    ASSERT_GE(NetWebSocketConnect(ws, ("ws://127.0.0.1:" + std::to_string(server.port())).c_str()), 0);
    ASSERT_TRUE(open(ws));
    std::string line, header;
    for (int i = 0; i < 7 && server.waitFor("HDR", line); ++i) header += line.substr(4) + "\n";
    EXPECT_EQ(header.substr(0, header.find('\n')), "GET / HTTP/1.1");
    EXPECT_NE(header.find("host: example.test\nUser-Agent: GraphQL/1\n"), std::string::npos) << header;
    EXPECT_EQ(header.find("Host: 127"), std::string::npos) << header;
    EXPECT_EQ(header.find("NetWebSocket"), std::string::npos) << header;
    EXPECT_EQ(header.find("Accept:"), std::string::npos) << header;
}

TEST_F(NetWebSocketFrames, MessageModeSendsContinuationsAndOnlyTheLastHasFin) {
    FrameServer server(R"([[["hs","ok"],["frames",3],["eof"]]])");
    NetWebSocketRefT* ws = connect(server);
    ASSERT_TRUE(open(ws));
    const std::string data = pattern(3 * 4096, true);
    std::size_t at = 0;
    std::vector<std::int32_t> taken;
    ASSERT_TRUE(driveUntil(ws, [&] {
        const std::int32_t got = NetWebSocketSendMessageText(ws, data.c_str() + at);
        if (got > 0) {
            taken.push_back(got);
            at += static_cast<std::size_t>(got);
        }
        return at >= data.size();
    }));
    EXPECT_EQ(taken, (std::vector<std::int32_t>{4096, 4096, 4096}));
    std::string line;
    for (const char* expected : {"FRAME 0 1 1 4096 ", "FRAME 0 0 1 4096 ", "FRAME 1 0 1 4096 "}) {
        ASSERT_TRUE(server.waitFor("FRAME", line));
        EXPECT_EQ(line.substr(0, std::strlen(expected)), expected);
    }
}

TEST_F(NetWebSocketFrames, ServerPingIsAnsweredAndCloseCodesAreReported) {
    struct Case {
        const char* closeHex;
        std::int32_t code;
        std::string reason;
    };
    const std::vector<Case> cases{
            {"03e9676f6e65", 1001, "\x03\xe9gone"}, {"0fa0", 1100, "\x0f\xa0"}, {"03", 1005, "\x03"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A ping "abc", an empty text frame, a data frame, then the close.
        const std::string script = std::string(R"([[["hs","ok"],["send",")") + frameHex(0x89, "616263") +
                                   frameHex(0x81, "") + frameHex(0x82, "0102") + R"("],["frames",1],["send",")" +
                                   frameHex(0x88, c.closeHex) + R"("],["eof"]]])";
        FrameServer server(script);
        NetWebSocketRefT* ws = connect(server);
        ASSERT_TRUE(open(ws));
        std::string line;
        std::string data;
        std::vector<char> buffer(64);
        ASSERT_TRUE(driveUntil(ws, [&] {
            const std::int32_t got = NetWebSocketRecv(ws, buffer.data(), static_cast<std::int32_t>(buffer.size()));
            if (got > 0) data.append(buffer.data(), static_cast<std::size_t>(got));
            return status(ws, "stat") < 0;
        }));
        ASSERT_TRUE(server.waitFor("FRAME", line));
        EXPECT_EQ(line, "FRAME 1 10 1 3 616263");
        EXPECT_EQ(data, std::string("\x01\x02"));
        char reason[32] = {};
        EXPECT_EQ(status(ws, "crsn", reason, sizeof reason), c.code);
        EXPECT_EQ(std::string(reason, c.reason.size()), c.reason);
        // Idle, not failed: the connection ended by the server's close.
        EXPECT_EQ(NetWebSocketRecv(ws, buffer.data(), 4), kNetWebSocketIdleOrFailed);
        EXPECT_EQ(status(ws, "time"), 0);
        EXPECT_TRUE(server.waitFor("EOF", line));
    }
}

TEST_F(NetWebSocketFrames, MessagesGrowTheBufferAcrossFramesAndControlFrames) {
    // "hello " in a text frame without FIN, a ping between, then "world".
    const std::string script = std::string(R"([[["hs","ok"],["send",")") + frameHex(0x01, "68656c6c6f20") +
                               frameHex(0x89, "") + frameHex(0x80, "776f726c64") + R"("],["eof"]]])";
    FrameServer server(script);
    NetWebSocketRefT* ws = connect(server);
    ASSERT_TRUE(open(ws));
    std::vector<char> buffer(4);
    std::int32_t got = 0;
    std::vector<std::int32_t> results;
    ASSERT_TRUE(driveUntil(ws, [&] {
        got = NetWebSocketRecvMessage(ws, buffer.data(), static_cast<std::int32_t>(buffer.size()));
        if (got == kNetWebSocketMessageFull) {
            results.push_back(got);
            buffer.resize(buffer.size() * 2);
        }
        return got > 0 || (got < 0 && got != kNetWebSocketMessageFull);
    }));
    ASSERT_EQ(got, 11);
    EXPECT_EQ(std::string(buffer.data(), 11), "hello world");
    EXPECT_FALSE(results.empty());
}

TEST_F(NetWebSocketFrames, UnansweredPingTimesOutAndKeepSendsEmptyPongs) {
    {
        FrameServer server(R"([[["hs","ok"],["frames",1],["eof"]]])");
        NetWebSocketRefT* ws = connect(server);
        ASSERT_TRUE(open(ws));
        EXPECT_EQ(control(ws, "ping", 200, "p"), 1);
        std::string line;
        ASSERT_TRUE(server.waitFor("FRAME", line));
        EXPECT_EQ(line, "FRAME 1 9 1 1 70");
        ASSERT_TRUE(driveUntil(ws, [&] { return status(ws, "stat") < 0; }));
        EXPECT_EQ(status(ws, "time"), 1);
        EXPECT_EQ(status(ws, "essl"), 0);
    }
    {
        FrameServer server(R"([[["hs","ok"],["frames",2],["eof"]]])");
        NetWebSocketRefT* ws = connect(server);
        ASSERT_TRUE(open(ws));
        control(ws, "keep", 1);
        // The server's output is read beside the updates.
        std::vector<std::string> lines(2);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            for (std::string& line : lines) server.waitFor("FRAME", line);
            done = true;
        });
        const bool sent = driveUntil(ws, [&] { return done.load(); });
        reader.join();
        ASSERT_TRUE(sent);
        for (const std::string& line : lines) EXPECT_EQ(line.substr(0, 14), "FRAME 1 10 1 0");
        EXPECT_GT(status(ws, "stat"), 0);
    }
}

TEST_F(NetWebSocketFrames, HostileServersFailTheConnection) {
    struct Case {
        const char* name;
        std::string steps;
        bool opens;      // the handshake is accepted
        bool failsFast;  // fails without the idle time-out
    };
    const std::string eof = R"(,["eof"]]])";
    const std::vector<Case> cases{
            {"masked frame", R"([[["hs","ok"],["send","8183010203046066"])" + eof, true, true},
            {"2^31 length", R"([[["hs","ok"],["send","827f0000000080000000"])" + eof, true, true},
            {"200-byte ping", R"([[["hs","ok"],["send","897e00c8)" + std::string(400, '0') + "\"]" + eof, true, true},
            {"fragmented ping", R"([[["hs","ok"],["send","090161"])" + eof, true, true},
            {"600-byte upgrade answer", R"([[["hs","big"])" + eof, false, true},
            {"Connection: Upgrade, keep-alive", R"([[["hs","keepalive"])" + eof, true, false},
            {"wrong accept", R"([[["hs","badaccept"])" + eof, false, true},
            {"status 200", R"([[["hs","status200"])" + eof, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameServer server(c.steps);
        NetWebSocketRefT* ws = connect(server);
        // The service's long time-out: a failure must not wait for it.
        control(ws, "time", 86400);
        ASSERT_TRUE(driveUntil(ws, [&] { return status(ws, "stat") != 0; }));
        if (!c.opens) {
            EXPECT_LT(status(ws, "stat"), 0);
            EXPECT_EQ(status(ws, "time"), 0);
            continue;
        }
        ASSERT_GT(status(ws, "stat"), 0);
        if (!c.failsFast) continue;
        EXPECT_EQ(drainUntilClosed(ws), kNetWebSocketBadFrame);
        EXPECT_LT(status(ws, "stat"), 0);
        EXPECT_EQ(status(ws, "time"), 0);
    }
}

TEST_F(NetWebSocketFrames, UnsafeUrlsAndProxiesAreRefusedBeforeAnythingIsSent) {
    NetWebSocketRefT* ws = make();
    for (const char* url :
         {"ws://127.0.0.1:1/a\r\nX: y", "ws://127.0.0.1:1/a\nb", "ws://127.0.0.1:70000/", "ws://127.0.0.1:1/a b"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(NetWebSocketConnect(ws, url), kNetWebSocketBadUrl);
        EXPECT_EQ(status(ws, "stat"), -1);
    }
    for (const char* proxy : {"https://127.0.0.1:3128", "ftp://127.0.0.1:21", "http://:8080"}) {
        SCOPED_TRACE(proxy);
        ASSERT_EQ(control(ws, "prxy", 0, proxy), 0);
        EXPECT_EQ(NetWebSocketConnect(ws, "ws://127.0.0.1:1/"), kNetWebSocketBadProxy);
        EXPECT_EQ(status(ws, "stat"), -1);
    }
    EXPECT_EQ(control(ws, "prxy", 0, std::string(256, 'p').c_str()), -1);
}
