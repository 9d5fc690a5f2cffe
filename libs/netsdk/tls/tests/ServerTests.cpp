// The server role as an in-process peer of our client, and against openssl
// s_client: both versions, suites by key type, ALPN, retry requests and
// resumption on both sides.
#include "TlsPeers.h"

#include <arpa/inet.h>

namespace {

using namespace tlstest;

// Client and server refs run in the same process and advance only when they are pumped, so a wait
// has to drive both ends. Each test gets a fresh listener on the loopback address.
class ServerRole : public TlsPeers {
protected:
    void SetUp() override {
        TlsPeers::SetUp();
        mListener = create();
        // The port stays zero, so the system picks a free one and parallel runs don't collide. The
        // number is read back from the socket below.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000001);
        ASSERT_EQ(NetSSLBind(mListener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(NetSSLListen(mListener, 8), 0);
        sockaddr_in bound{};
        ASSERT_EQ(SocketStatus(mListener->socket, TolmFourCc("bind"), 0, &bound, sizeof bound), 0);
        mPort = ntohs(bound.sin_port);
    }

    // Accepts one connection with the leaf as its certificate.
    NetSSLRef* accept(const Issued& leaf, void (*configure)(NetSSLRef*) = nullptr) {
        // There may be no connection waiting yet. Null is then passed on, and the callers simply
        // try again on their next round.
        NetSSLRef* server = track(NetSSLAccept(mListener, 1, nullptr, nullptr));
        if (server == nullptr) return nullptr;
        // The certificate and key go in before the first update of the new ref, because the
        // handshake can't be answered without them.
        control(server, "scrt", static_cast<std::int32_t>(leaf.certPem.size()), 0,
                const_cast<char*>(leaf.certPem.data()));
        const std::string key = Quarn::Test::ReadFile(leaf.keyFile);
        control(server, "skey", static_cast<std::int32_t>(key.size()), 0, const_cast<char*>(key.data()));
        control(server, "host", 0, 0, const_cast<char*>("server.test"));
        // This runs last, so a test can override what was set above, and still before the
        // handshake starts.
        if (configure != nullptr) configure(server);
        return server;
    }

    // A client of ours against a server of ours: both driven to their end.
    std::pair<NetSSLRef*, NetSSLRef*> pair(const Issued& leaf, void (*client)(NetSSLRef*) = nullptr,
                                           void (*server)(NetSSLRef*) = nullptr) {
        // The client's options are set before the connect, since they shape its first message.
        NetSSLRef* ours = create();
        if (client != nullptr) client(ours);
        EXPECT_EQ(NetSSLConnect(ours, 1, "localhost", 0x7f000001, mPort), 0);
        NetSSLRef* theirs = nullptr;
        // Failure states are numbered from kNetSSLFailUnknown upwards, so a failed handshake ends
        // the wait at once instead of using up the 30 seconds.
        auto done = [](NetSSLRef* r) { return r->state == kNetSSLSecure || r->state >= kNetSSLFailUnknown; };
        pumpUntil(
                {ours},
                [&] {
                    // The server ref doesn't exist when the pumping starts and so can't be in its
                    // list. It is accepted and updated inside the condition instead.
                    if (theirs == nullptr) theirs = accept(leaf, server);
                    if (theirs != nullptr) NetSSLUpdate(theirs);
                    return theirs != nullptr && done(ours) && done(theirs);
                },
                30000);
        // The result of the wait isn't checked here. After a timeout the server may be null or
        // either side unfinished, so callers have to look at the states themselves.
        return {ours, theirs};
    }

    // One message each way.
    static void exchange(NetSSLRef* client, NetSSLRef* server) {
        // A failed ASSERT leaves only this function; the calling test records the failure and
        // carries on.
        ASSERT_EQ(NetSSLSend(client, "ping", 4), 4);
        // The buffer is zeroed and larger than the message, so the four bytes received stay
        // terminated for the string comparison. "pong" has the same length and overwrites "ping"
        // completely.
        char buffer[16] = {};
        ASSERT_TRUE(pumpUntil({client, server}, [&] { return NetSSLRecv(server, buffer, sizeof buffer) == 4; }));
        EXPECT_STREQ(buffer, "ping");
        ASSERT_EQ(NetSSLSend(server, "pong", 4), 4);
        ASSERT_TRUE(pumpUntil({client, server}, [&] { return NetSSLRecv(client, buffer, sizeof buffer) == 4; }));
        EXPECT_STREQ(buffer, "pong");
    }

    NetSSLRef* mListener = nullptr;
    int mPort = 0;
};

TEST_F(ServerRole, OurClientAndServerAgreeOnEverySuite) {
    TestPki& pki = TestPki::get();
    for (const NetSslSuiteT& suite : kNetSslSuites) {
        SCOPED_TRACE(suite.name);
        // An ECDSA suite needs a server key of that type; the remaining suites run with the RSA
        // leaf.
        const Issued& leaf = suite.auth == kAuthEcdsa ? pki.ecLeaf : pki.rsaLeaf;
        // The options are passed as plain function pointers, which a lambda can only become if it
        // captures nothing. Static variables can be used without a capture, and they are set anew
        // before each pair.
        static std::uint32_t bit;
        static std::uint16_t version;
        bit = suite.bit;
        version = suite.minVersion;
        auto [client, server] = pair(leaf, [](NetSSLRef* r) {
            control(r, "ciph", static_cast<std::int32_t>(bit));
            control(r, "vers", version);
        });
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(client->state, kNetSSLSecure) << describe(client) << " / " << describe(server);
        ASSERT_EQ(server->state, kNetSSLSecure) << describe(server);
        char name[128] = {};
        status(server, "ciph", name, sizeof name);
        // The client offered only this suite, so the name read from the server shows that the
        // choice reached the other side.
        EXPECT_STREQ(name, suite.name);
        exchange(client, server);
        NetSSLDisconnect(client);
        // A session left over from this suite could be offered in the next round, which is meant
        // to test a full handshake.
        netssl::sessionClearAll();
    }
}

TEST_F(ServerRole, AlpnRetryRequestAndResumption) {
    TestPki& pki = TestPki::get();
    // ALPN: this side's order wins.
    auto [client, server] = pair(
            pki.ecLeaf, [](NetSSLRef* r) { control(r, "alpn", 0, 0, const_cast<char*>("h2,http/1.1")); },
            [](NetSSLRef* r) { control(r, "alpn", 0, 0, const_cast<char*>("http/1.1,h2")); });
    ASSERT_EQ(client->state, kNetSSLSecure) << describe(client) << " / " << describe(server);
    char name[64] = {};
    status(client, "alpn", name, sizeof name);
    // The client lists h2 first and the server http/1.1, so this result can only come from the
    // server's order.
    EXPECT_STREQ(name, "http/1.1");
    exchange(client, server);
    NetSSLDisconnect(client);
    // Without this the next client could offer a ticket from the connection above, and the retry
    // is meant to happen in a full handshake.
    netssl::sessionClearAll();

    // Shares only for a group the server lacks: one retry request.
    auto [retried, retryServer] = pair(
            pki.ecLeaf, [](NetSSLRef* r) { control(r, "crvd", 4); }, [](NetSSLRef* r) { control(r, "curv", 3); });
    ASSERT_EQ(retried->state, kNetSSLSecure) << describe(retried) << " / " << describe(retryServer);
    EXPECT_EQ(retried->secure->retryDone, 1);
    EXPECT_EQ(retried->secure->group, 23) << "the server's default group";
    exchange(retried, retryServer);
    // The cache is deliberately not cleared here: the next connection needs the ticket this one
    // stored.
    NetSSLDisconnect(retried);

    // The ticket of that connection resumes the next.
    auto [resumed, resumeServer] = pair(pki.ecLeaf, nullptr, [](NetSSLRef* r) { control(r, "curv", 3); });
    ASSERT_EQ(resumed->state, kNetSSLSecure) << describe(resumed) << " / " << describe(resumeServer);
    EXPECT_EQ(status(resumed, "resu"), 1);
    EXPECT_EQ(status(resumeServer, "resu"), 1);
    // The client sets no groups this time, while the server keeps its restriction. Sending a share
    // for the remembered group straight away is what spares the second round trip.
    EXPECT_EQ(resumed->secure->retryDone, 0) << "the group remembered with the ticket";
    exchange(resumed, resumeServer);
    NetSSLDisconnect(resumed);

    // TLS 1.2 by session id.
    netssl::sessionClearAll();
    // The round number is also the expected "resu" value: round 0 finds an empty cache and gives
    // 0, round 1 offers the session of round 0 and gives 1. Clearing the cache inside the loop
    // would break that.
    for (int round = 0; round < 2; ++round) {
        auto [tls12, tls12Server] = pair(pki.rsaLeaf, [](NetSSLRef* r) { control(r, "vers", 0x0303); });
        ASSERT_EQ(tls12->state, kNetSSLSecure) << describe(tls12) << " / " << describe(tls12Server);
        EXPECT_EQ(status(tls12, "resu"), round);
        EXPECT_EQ(status(tls12Server, "resu"), round);
        exchange(tls12, tls12Server);
        NetSSLDisconnect(tls12);
    }
}

TEST_F(ServerRole, OpensslClientConnects) {
    TestPki& pki = TestPki::get();
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        // With -verify_return_error a bad chain ends the handshake instead of only being printed,
        // and -ign_eof keeps the client running when its input ends.
        PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(mPort), version, "-CAfile",
                            pki.root.certFile, "-verify_return_error", "-servername", "localhost", "-ign_eof"});
        NetSSLRef* server = nullptr;
        // The list is empty because the client is a process of its own; the one ref on this side
        // is updated in the condition.
        ASSERT_TRUE(pumpUntil(
                {},
                [&] {
                    if (server == nullptr) server = accept(pki.rsaLeaf);
                    if (server != nullptr) NetSSLUpdate(server);
                    return server != nullptr && (server->state == kNetSSLSecure || server->state >= kNetSSLFailUnknown);
                },
                30000));
        ASSERT_EQ(server->state, kNetSSLSecure) << describe(server);
        std::string line;
        EXPECT_TRUE(client.waitFor("Verify return code: 0 (ok)", line)) << client.log();
        // Index 6 is the last character of the option: '3' in "-tls1_3" and '2' in "-tls1_2".
        EXPECT_EQ(status(server, "vers"), version[6] == '3' ? 0x0304 : 0x0303);
        NetSSLDisconnect(server);
    }
}

TEST_F(ServerRole, ClientCertificateRequestedOrRequired) {
    struct Case {
        std::uint16_t version;
        std::int32_t clientCert;
        std::int32_t serverState;
        std::int32_t alert;
    };
    // The client never gets a certificate. A "ccrt" of 1 only asks for one and lets the handshake
    // succeed, while 2 makes the server fail. The alert differs by version because
    // certificate_required exists only since TLS 1.3; an alert of -1 marks the cases that succeed.
    for (const Case c : {Case{0x0304, 1, kNetSSLSecure, -1}, Case{0x0303, 1, kNetSSLSecure, -1},
                         Case{0x0304, 2, kNetSSLFailNoCert, kAlertCertificateRequired},
                         Case{0x0303, 2, kNetSSLFailNoCert, kAlertHandshakeFailure}}) {
        SCOPED_TRACE(std::to_string(c.version) + " ccrt " + std::to_string(c.clientCert));
        static Case current;
        current = c;
        auto [client, server] = pair(
                TestPki::get().rsaLeaf, [](NetSSLRef* r) { control(r, "vers", current.version); },
                [](NetSSLRef* r) { control(r, "ccrt", current.clientCert); });
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->state, c.serverState) << describe(server);
        EXPECT_EQ(client->clientCert, 1) << "the client saw the request";
        if (c.alert < 0) {
            EXPECT_EQ(client->state, kNetSSLSecure) << describe(client);
            exchange(client, server);
        } else {
            // The client's state isn't checked here. In TLS 1.3 it can finish its own handshake
            // before the server turns down the empty certificate, so its state depends on timing.
            EXPECT_EQ(alertOf(server), c.alert);
        }
        NetSSLDisconnect(client);
        // A resumed handshake doesn't ask for a certificate, so a leftover session would defeat
        // the next case.
        netssl::sessionClearAll();
    }
}

}  // namespace
