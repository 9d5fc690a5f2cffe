// Session resumption against openssl s_server: TLS 1.2 by session id and
// TLS 1.3 by ticket ("Reused" on the server's page), one use per ticket,
// removal after a fatal alert, and the cache's own rules.
#include "TlsPeers.h"

namespace {

using namespace tlstest;

// The visits in a test are linked only by the session cache they share: what one connection
// stores, a later one to the same host may offer. The tests therefore depend on the order of their
// visits.
class Resumption : public TlsPeers {
protected:
    // A connection to the server, its page, and the connection closed.
    std::string visit(int port, NetSSLRef** out = nullptr, void (*configure)(NetSSLRef*) = nullptr) {
        NetSSLRef* ref = connect(port, "localhost", configure);
        EXPECT_EQ(ref->state, kNetSSLSecure) << describe(ref);
        // If the handshake fails, the page is an empty string. The callers' searches for "New" or
        // "Reused" then fail as well, so a broken connection can't pass for either kind of
        // handshake.
        const std::string page = ref->state == kNetSSLSecure ? fetch(ref) : std::string();
        NetSSLDisconnect(ref);
        // The ref is handed out after the disconnect. Callers use it to read its status and to
        // name the host whose sessions they count, not to send more data.
        if (out != nullptr) *out = ref;
        return page;
    }
};

TEST_F(Resumption, Tls12SessionIdIsReusedAndDroppedAfterAFatalAlert) {
    // The server takes a single suite, which lets the fourth connection provoke a refusal by
    // offering another one. The five accepts match the connections below: full, resumed, not
    // offered, refused and full again.
    OpensslServer server(TestPki::get().rsaLeaf,
                         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-naccept", "5"});
    ASSERT_GT(server.port(), 0) << server.log();
    NetSSLRef* ref = nullptr;
    EXPECT_NE(visit(server.port(), &ref).find("New, TLSv1.2"), std::string::npos);
    EXPECT_EQ(netssl::sessionCount(ref, netssl::kSessionTls12), 1);
    EXPECT_NE(visit(server.port(), &ref).find("Reused, TLSv1.2"), std::string::npos);
    EXPECT_EQ(status(ref, "resu"), 1);

    // 'resu' 0 offers nothing.
    EXPECT_NE(visit(server.port(), &ref, [](NetSSLRef* r) { control(r, "resu", 0); }).find("New, TLSv1.2"),
              std::string::npos);

    // A suite the server does not take: its fatal alert removes the session.
    NetSSLRef* refused = connect(server.port(), "localhost", [](NetSSLRef* r) { control(r, "ciph", 0x2); });
    EXPECT_EQ(refused->state, kNetSSLFailHandshake) << describe(refused);
    EXPECT_EQ(alertOf(refused), kAlertHandshakeFailure);
    // The count goes by the host of the ref passed in, so the refused connection itself can be
    // used to show that nothing is left for this server.
    EXPECT_EQ(netssl::sessionCount(refused, netssl::kSessionAny), 0);
    EXPECT_NE(visit(server.port(), &ref).find("New, TLSv1.2"), std::string::npos) << "a full handshake again";
}

TEST_F(Resumption, Tls13TicketIsUsedOnce) {
    // One ticket per handshake makes the counts below exact. By default s_server sends two after a
    // full handshake, and the cache would then hold a spare one.
    OpensslServer server(TestPki::get().ecLeaf, {"-tls1_3", "-num_tickets", "1", "-naccept", "3"});
    ASSERT_GT(server.port(), 0) << server.log();
    NetSSLRef* ref = nullptr;
    EXPECT_NE(visit(server.port(), &ref).find("New, TLSv1.3"), std::string::npos);
    NetSslSessionT first{};
    // A last argument of 0 copies the ticket out and leaves it in the cache, as the count on the
    // next line confirms. Passing 1, as further down, takes it out.
    ASSERT_EQ(netssl::sessionFind(ref, netssl::kSessionTicket, &first, 0), 1);
    EXPECT_EQ(netssl::sessionCount(ref, netssl::kSessionTicket), 1);

    EXPECT_NE(visit(server.port(), &ref).find("Reused, TLSv1.3"), std::string::npos);
    EXPECT_EQ(status(ref, "resu"), 1);
    NetSslSessionT second{};
    ASSERT_EQ(netssl::sessionFind(ref, netssl::kSessionTicket, &second, 0), 1) << "the resumed connection's ticket";
    EXPECT_EQ(netssl::sessionCount(ref, netssl::kSessionTicket), 1) << "the offered ticket is gone";
    // A count of one can't tell a new ticket from the old one left in place, so the bytes of the
    // two are compared too.
    EXPECT_NE(std::memcmp(first.ticket.ticket, second.ticket.ticket, first.ticket.ticketLength), 0);

    // Without a ticket left the next one is full.
    netssl::sessionFind(ref, netssl::kSessionTicket, nullptr, 1);
    EXPECT_NE(visit(server.port(), &ref).find("New, TLSv1.3"), std::string::npos);
}

TEST_F(Resumption, UnverifiedConnectionsStoreNothing) {
    OpensslServer server(TestPki::get().ecLeaf, {"-naccept", "2"});
    ASSERT_GT(server.port(), 0);
    NetSSLRef* ref = nullptr;
    // The visit still has to end in the secure state, so an empty cache can't be explained by a
    // failed handshake. Fetching the page also gives a TLS 1.3 ticket, which is sent after the
    // handshake, time to arrive.
    visit(server.port(), &ref, [](NetSSLRef* r) { control(r, "ncrt", 1); });
    EXPECT_EQ(netssl::sessionCount(ref, netssl::kSessionAny), 0) << "no ticket from a connection left unchecked";
    visit(server.port(), &ref, [](NetSSLRef* r) {
        control(r, "ncrt", 1);
        control(r, "vers", 0x0303);
    });
    EXPECT_EQ(netssl::sessionCount(ref, netssl::kSessionAny), 0) << "no TLS 1.2 session either";
}

// The cache's replacement rules, on entries of its own.
TEST_F(Resumption, CacheKeepsThreeTicketsPerHostAndReplacesTheLeastRecentlyUsed) {
    // This ref never connects. Its host, address and port are filled in by hand so that entries
    // can be stored under it without a server.
    NetSSLRef* ref = create();
    control(ref, "host", 0, 0, const_cast<char*>("cache.test"));
    ref->peer.sin_addr.s_addr = htonl(0x7f000001);
    ref->peer.sin_port = htons(443);
    // The entry with 50 is stored second, so neither "replace the oldest" nor "replace the newest"
    // would give the expected result. Dividing by 50 tags the tickets 2, 1, 6 and 4; storing the
    // fourth drops tag 1 and leaves 2, 4 and 6.
    for (std::uint32_t lifetime : {100u, 50u, 300u, 200u}) {
        NetSslSessionT ticket{};
        ticket.isTicket = 1;
        ticket.ticket.lifetime = lifetime;
        ticket.ticket.ticketLength = 1;
        ticket.ticket.ticket[0] = static_cast<std::uint8_t>(lifetime / 50);
        netssl::sessionStore(ref, &ticket);
    }
    // The fourth replaced the one expiring soonest (50 s).
    EXPECT_EQ(netssl::sessionCount(ref, netssl::kSessionTicket), 3);
    std::set<int> left;
    // An empty host marks an unused slot, which has to be skipped or its zero tag would end up in
    // the set.
    for (const NetSslSessionT& entry : netssl::global()->sessions)
        if (entry.host[0] != '\0') left.insert(entry.ticket.ticket[0]);
    EXPECT_EQ(left, (std::set<int>{2, 4, 6}));

    // A full cache of other hosts: the least recently used entry goes.
    netssl::sessionClearAll();
    // Each entry has a host of its own, so the limit per host never applies and the loop fills
    // every slot.
    for (int i = 0; i < kNetSslSessionCount; ++i) {
        const std::string host = "host" + std::to_string(i) + ".test";
        control(ref, "host", 0, 0, const_cast<char*>(host.c_str()));
        NetSslSessionT session{};
        session.id[0] = static_cast<std::uint8_t>(i);
        netssl::sessionStore(ref, &session);
    }
    for (NetSslSessionT& entry : netssl::global()->sessions) entry.lastUsed += 1000;
    // Slot 7 ends up 5000 behind all the others, which makes it the only candidate for
    // replacement. Using the index relies on the cleared cache filling its slots in order, so that
    // slot 7 holds "host7.test".
    netssl::global()->sessions[7].lastUsed -= 5000;
    control(ref, "host", 0, 0, const_cast<char*>("newcomer.test"));
    NetSslSessionT session{};
    netssl::sessionStore(ref, &session);
    EXPECT_STREQ(netssl::global()->sessions[7].host, "newcomer.test");
    // The ref is pointed at the replaced host, since the count looks only at entries of the ref's
    // current host.
    control(ref, "host", 0, 0, const_cast<char*>("host7.test"));
    EXPECT_EQ(netssl::sessionCount(ref, netssl::kSessionAny), 0);
}

}  // namespace
