#include "WebSocketPeers.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace wstest;
using httptest::Tinyproxy;

class NetWebSocketProxy : public WebSocketPeers {};

TEST_F(NetWebSocketProxy, WssThroughTinyproxyChecksTheTargetName) {
    EchoServer server(&TestPki::get().rsaLeaf);
    Tinyproxy proxy(server.port());
    ASSERT_GT(proxy.port(), 0);
    NetWebSocketRefT* ws = make();
    ASSERT_EQ(control(ws, "prxy", 0, ("127.0.0.1:" + std::to_string(proxy.port())).c_str()), 0);
    // The certificate names localhost, the proxy is 127.0.0.1: the name
    // checked (and sent in SNI) must be the target's.
    ASSERT_GE(NetWebSocketConnect(ws, ("wss://localhost:" + std::to_string(server.port()) + "/").c_str()), 0);
    ASSERT_TRUE(open(ws)) << status(ws, "essl");
    EXPECT_EQ(text(ws, "host"), "localhost");
    EXPECT_EQ(text(ws, "prxy"), "127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(sendAll(ws, "through the tunnel", true));
    std::string back;
    ASSERT_TRUE(recvMessage(ws, back));
    EXPECT_EQ(back, "through the tunnel");
}

TEST_F(NetWebSocketProxy, RefusingProxyFailsTheConnection) {
    httptest::ScriptServer proxy(R"([[["req"],["send","HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"]]])");
    ASSERT_GT(proxy.port(), 0);
    NetWebSocketRefT* ws = make();
    ASSERT_EQ(control(ws, "prxy", 0, ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str()), 0);
    control(ws, "time", 86400);
    ASSERT_GE(NetWebSocketConnect(ws, "wss://localhost:9/"), 0);
    ASSERT_TRUE(driveUntil(ws, [&] { return status(ws, "stat") != 0; }));
    EXPECT_LT(status(ws, "stat"), 0);
    EXPECT_EQ(status(ws, "time"), 0);
    std::string req, header;
    ASSERT_TRUE(proxy.request(req, header));
    EXPECT_NE(header.find("CONNECT localhost:9 HTTP/1.1"), std::string::npos) << header;
    EXPECT_NE(header.find("Host: localhost:9"), std::string::npos) << header;
}
