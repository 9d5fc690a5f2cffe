// NetSSL connection records in plain mode against a python3 echo server,
// the failure states of look-up and connect, and the selector tables.
#include "../../core/tests/PyPeer.h"
#include "../../core/tests/SocketTestSupport.h"
#include "TlsTestSupport.h"

#include <netsdk/core/NetConn.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <cctype>
#include <random>
#include <sstream>

namespace {

using namespace tlstest;

// Echoes every connection on 127.0.0.1 and ::1 (one port) until it closes;
// prints the port; ends by itself.
constexpr const char* kEchoServer = R"(
import signal, socket, sys, threading
signal.alarm(60)
v4 = socket.socket(socket.AF_INET)
v4.bind(('127.0.0.1', 0))
port = v4.getsockname()[1]
listeners = [v4]
try:
    v6 = socket.socket(socket.AF_INET6)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    v6.bind(('::1', port))
    listeners.append(v6)
except OSError:
    pass
def echo(c):
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
def serve(s):
    s.listen(8)
    while True:
        c, _ = s.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()
for s in listeners:
    threading.Thread(target=serve, args=(s,), daemon=True).start()
print(port, flush=True)
threading.Event().wait()
)";

class Plain : public TlsModules {};

// Sends the data through the record and reads the echo back.
std::string echoThrough(NetSSLRef* ref, const Bytes& data) {
    // Sending and receiving take turns in one loop because the server stops reading while its own
    // write is blocked. Sending the whole mebibyte before the first read could fill the buffers of
    // both directions and stall both sides.
    std::string back;
    std::size_t sent = 0;
    char buffer[65536];
    // The deadline turns a stalled connection into a short result, which the caller sees by
    // comparing sizes, and not into a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (back.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        NetSSLUpdate(ref);
        if (sent < data.size()) {
            // One call offers at most 60000 bytes and may take fewer. sent moves on by the
            // returned count, so whatever was not taken is offered again in the next round; 0 is
            // no error, a negative result ends the loop.
            const std::int32_t n =
                    NetSSLSend(ref, data.data() + sent,
                               static_cast<std::int32_t>(std::min<std::size_t>(data.size() - sent, 60000)));
            if (n < 0) break;
            sent += static_cast<std::size_t>(n);
        }
        const std::int32_t got = NetSSLRecv(ref, buffer, sizeof buffer);
        if (got < 0) break;
        back.append(buffer, static_cast<std::size_t>(got));
        // Sleeps only when nothing arrived, so an idle connection does not keep a processor busy
        // and a flowing one is not slowed down.
        if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return back;
}

TEST_F(Plain, EchoesAMebibyteByNameAndByAddressWithItsAddresses) {
    netsdk::test::PyPeer server(kEchoServer, {});
    ASSERT_TRUE(server.started());
    std::string portText;
    // The server binds port 0 and prints the port the system gave it, so the test cannot collide
    // with a port already in use.
    ASSERT_TRUE(server.readLine(portText));
    const int port = std::stoi(portText);

    // 1 << 20 is 1048576 bytes, so with at most 60000 per call the data needs at least 18 sends
    // and has to be put together again from partial reads.
    Bytes data(1 << 20);
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());

    // A way with address 0 has its target in the host text; otherwise the host is empty and the
    // number, in host byte order, is the target.
    struct Way {
        const char* host;
        std::uint32_t address;
    };
    for (const Way way : {Way{"localhost", 0}, Way{"", 0x7f000001}, Way{"127.0.0.1", 0}}) {
        SCOPED_TRACE(way.host);
        NetSSLRef* ref = create();
        ASSERT_EQ(NetSSLConnect(ref, 0, (std::string(way.host) + (way.address == 0 ? ":" + portText : "")).c_str(),
                                way.address, port),
                  0);
        // 'stat' answers 0 while the connection is being made, a positive value once data can flow
        // and -1 after a failure. NetSSLConnect has only started the work here.
        EXPECT_EQ(status(ref, "stat"), 0);
        // The wait also ends on a failure state, so a refused connection is reported at once with
        // its text by the next check. This relies on the failure states being numbered from
        // kNetSSLFailUnknown upwards.
        ASSERT_TRUE(pumpUntil({ref}, [&] { return ref->state == kNetSSLPlain || ref->state >= kNetSSLFailUnknown; }));
        ASSERT_EQ(ref->state, kNetSSLPlain) << failText(ref);
        EXPECT_GT(status(ref, "stat"), 0);
        EXPECT_EQ(status(ref, "serr"), 0);

        sockaddr_in peer{};
        // The IPv4 address comes back as a signed result in host byte order, hence the cast before
        // it is compared; the socket address is filled in on the side.
        const std::uint32_t peerAddress = static_cast<std::uint32_t>(status(ref, "addr", &peer, sizeof peer));
        // "localhost" may resolve to ::1, where the server listens as well, so the IPv4 address is
        // checked for the other two ways only.
        if (std::strcmp(way.host, "localhost") != 0) {
            EXPECT_EQ(peerAddress, 0x7f000001u);
        }
        EXPECT_EQ(ntohs(peer.sin_port), port);
        sockaddr_in local{};
        EXPECT_EQ(status(ref, "ladd", &local, sizeof local), 0);
        EXPECT_NE(local.sin_port, 0);
        // One byte less than the 16 of a sockaddr_in is refused; the address is not cut to fit.
        EXPECT_EQ(status(ref, "ladd", &local, 15), -1);
        // The result of a working connection: the top bit, which is set in the failure results
        // further down, is clear, and the low 16 bits hold no code.
        EXPECT_EQ(static_cast<std::uint32_t>(status(ref, "hres")), 0x20820000u);

        const std::string back = echoThrough(ref, data);
        // The size is checked first, then a digest of each side, so a difference prints two short
        // texts and not a mebibyte of bytes.
        ASSERT_EQ(back.size(), data.size());
        EXPECT_EQ(sha256Hex(back.data(), back.size()), sha256Hex(data.data(), data.size()));
        EXPECT_EQ(NetSSLDisconnect(ref), 0);
        // After the disconnect even an empty read answers -1. A read of 0 would mean that nothing
        // has arrived yet, so a caller can tell a closed record from a quiet one.
        EXPECT_EQ(NetSSLRecv(ref, nullptr, 0), -1);
        EXPECT_EQ(NetSSLSend(ref, "x", 1), -1);
    }
}

TEST_F(Plain, ClosedPortEndsInTheTcpFailure) {
    // bound starts zeroed, so its port is 0 and the system picks a free one. getsockname then
    // writes the chosen port into the same structure, and closing the socket leaves that port
    // without a listener.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(0x7f000001);
    socklen_t length = sizeof bound;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    close(probe);  // nobody listens there now

    NetSSLRef* ref = create();
    // The call itself succeeds although nobody listens: the refusal comes later, through the
    // state, so callers have to keep updating the record and watch for it.
    ASSERT_EQ(NetSSLConnect(ref, 0, "127.0.0.1", 0, ntohs(bound.sin_port)), 0);
    ASSERT_TRUE(pumpUntil({ref}, [&] { return ref->state >= kNetSSLFailUnknown; }));
    EXPECT_EQ(ref->state, kNetSSLFailTcp);
    std::int32_t code = 0;
    EXPECT_EQ(failText(ref, &code), "the tcp connection to the server could not be established");
    // -10 is the code that belongs to kNetSSLFailTcp, and it is also the code from which 'hres' is
    // built when the socket reports no error of its own.
    EXPECT_EQ(code, -10);
    EXPECT_EQ(status(ref, "stat"), -1);
    // Which socket error arrives is left open. Values of 0 and -1 count as none, and the result
    // then carries module 130 with the state's code -10; anything below -1 is packed itself, with
    // module 128. An error of -6, for example, gives 0xA080FFFA, as the table in StatusTable
    // shows.
    const std::int32_t error = status(ref, "serr");
    const std::uint32_t expected = error >= -1 ? TolmErrMake(130, -10, 1) : TolmErrMake(128, error, 1);
    EXPECT_EQ(static_cast<std::uint32_t>(status(ref, "hres")), expected);
    EXPECT_EQ(NetSSLRecv(ref, nullptr, 0), -1);
}

// In a network namespace of the test's own, so the resolver asks nothing
// outside the machine.
class PlainIsolated : public TlsModules {
protected:
    netsdk::test::IsolatedNetwork mNetwork;  // first: it outlives the modules
};

TEST_F(PlainIsolated, UnknownHostEndsInTheDnsFailure) {
    // Without a namespace of its own the look-up could reach a real name server, whose answer and
    // delay the test does not control, so it is skipped.
    if (!mNetwork.isolated()) GTEST_SKIP() << "needs root for a network namespace";
    NetSSLRef* ref = create();
    ASSERT_EQ(NetSSLConnect(ref, 0, "no-such-host.invalid:80", 0, 443), 0);
    // The look-up runs after the call has returned 0, so a bad name is not an error of
    // NetSSLConnect. The record stays in this state until updates bring the result.
    EXPECT_EQ(ref->state, kNetSSLLookup);
    ASSERT_TRUE(pumpUntil(
            {ref}, [&] { return ref->state >= kNetSSLFailUnknown; }, 20000));
    EXPECT_EQ(ref->state, kNetSSLFailDns);
    std::int32_t code = 0;
    EXPECT_EQ(failText(ref, &code), "a dns failure occurred; hostname may be invalid");
    EXPECT_EQ(code, -1);
    // The failure code -1 fills the low 16 bits as 0xFFFF; the upper half 0xA082 is the one that
    // failures of this module share.
    EXPECT_EQ(static_cast<std::uint32_t>(status(ref, "hres")), 0xA082FFFFu);
    EXPECT_EQ(status(ref, "stat"), -1);
}

// ---- Selectors.

class Selectors : public TlsModules {};

TEST_F(Selectors, ControlTable) {
    // One row sets up a record with prepare, sends one selector with a value, and compares the
    // return code and then the record's fields through check. A null prepare means a new record as
    // it is, a null check means that only the return code counts. The lambdas capture nothing,
    // which is what lets them become plain function pointers.
    struct Case {
        const char* name;
        void (*prepare)(NetSSLRef*);
        const char* selector;
        std::int32_t value;
        std::int32_t result;
        bool (*check)(const NetSSLRef*);
    };
    // Versions are clamped, not refused: 0x0305 becomes 0x0304 and 0x0301 becomes 0x0303, both
    // with result 0. Raising the minimum to 0x0304 over a maximum of 0x0303 lifts the maximum too,
    // so the range cannot become empty. Groups are refused when they do not fit: 8 lies outside
    // mask 7, and 3 has two bits set, and both leave the default at 1. The value 0 is accepted and
    // means no default group.
    static const Case kCases[] = {
            {"vers above 1.3", nullptr, "vers", 0x0305, 0, [](const NetSSLRef* r) { return r->maxVersion == 0x0304; }},
            {"vers below the minimum", nullptr, "vers", 0x0301, 0,
             [](const NetSSLRef* r) { return r->maxVersion == 0x0303; }},
            {"vmin below 1.2", nullptr, "vmin", 0x0302, 0, [](const NetSSLRef* r) { return r->minVersion == 0x0303; }},
            {"vmin raises the maximum", [](NetSSLRef* r) { control(r, "vers", 0x0303); }, "vmin", 0x0304, 0,
             [](const NetSSLRef* r) { return r->minVersion == 0x0304 && r->maxVersion == 0x0304; }},
            {"crvd outside the group mask", [](NetSSLRef* r) { control(r, "curv", 7); }, "crvd", 8, -1,
             [](const NetSSLRef* r) { return r->defaultGroup == 1; }},
            {"crvd in the mask", nullptr, "crvd", 4, 0, [](const NetSSLRef* r) { return r->defaultGroup == 4; }},
            {"crvd 0 removes it", nullptr, "crvd", 0, 0, [](const NetSSLRef* r) { return r->defaultGroup == 0; }},
            {"crvd not a group bit", nullptr, "crvd", 3, -1, [](const NetSSLRef* r) { return r->defaultGroup == 1; }},
            {"secu on an idle record", nullptr, "secu", 0, -1, [](const NetSSLRef* r) { return r->secure == nullptr; }},
            {"spas too long", nullptr, "spas", 129, -1, nullptr},
            {"alpn without a list", nullptr, "alpn", 0, -1, [](const NetSSLRef* r) { return r->alpnCount == 0; }},
            {"hreq off the server role falls to the socket", nullptr, "hreq", 0, -1,
             [](const NetSSLRef* r) { return r->state == kNetSSLIdle; }},
            {"unknown without a socket", nullptr, "zzzz", 0, -1, nullptr},
            {"radr", nullptr, "radr", 0, 0, [](const NetSSLRef* r) { return r->reuseAddress == 1; }},
            {"ciph", nullptr, "ciph", 0x3fb4, 0, [](const NetSSLRef* r) { return r->suiteMask == 0x3fb4u; }},
            {"tcrt off", nullptr, "tcrt", 0, 0, [](const NetSSLRef* r) { return r->fetchCa == 0; }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own record, so no row sees settings of an earlier one and rows can be
        // added or moved freely.
        NetSSLRef* ref = create();
        if (c.prepare != nullptr) c.prepare(ref);
        // Five zeroed characters take the four letters and keep a terminator, which gives the same
        // shape as the literals passed to TolmFourCc elsewhere.
        char selector[5] = {};
        std::memcpy(selector, c.selector, 4);
        EXPECT_EQ(NetSSLControl(ref, TolmFourCc(selector), c.value, 0, nullptr), c.result);
        if (c.check != nullptr) {
            EXPECT_TRUE(c.check(ref));
        }
    }

    NetSSLRef* ref = create();
    // The empty entry between the two commas is skipped and the list stops at four names, so h2,
    // http/1.1, c and d stay and e is dropped.
    char names[] = "h2,http/1.1,,c,d,e";
    EXPECT_EQ(control(ref, "alpn", 0, 0, names), 0);
    ASSERT_EQ(ref->alpnCount, 4);
    EXPECT_STREQ(ref->alpnList[1].name, "http/1.1");
    EXPECT_STREQ(ref->alpnList[3].name, "d");
    // Each name counts with one length byte in front, as ALPN sends it: 2 + 1, 8 + 1, 1 + 1 and 1
    // + 1 make 16.
    EXPECT_EQ(ref->alpnLength, 3 + 9 + 2 + 2);

    // A second owner: the first destroy only drops its reference.
    EXPECT_EQ(control(ref, "refc"), 0);
    // Reading ref after this call is valid only because 'refc' has raised the count to 2 before;
    // the destroy brings it back to 1 and the record still answers.
    NetSSLDestroy(ref);
    EXPECT_EQ(ref->refCount, 1);
    EXPECT_EQ(status(ref, "stat"), 0);
}

TEST_F(Selectors, ProcessDefaultsAreClampedAndSeedNewRecords) {
    // A null record addresses the defaults of the process. The value is accepted with 0 although
    // it is too low; the clamping shows in the record created below.
    EXPECT_EQ(control(nullptr, "gvmn", 0x0301), 0);
    EXPECT_EQ(control(nullptr, "gver", 0x0309), 0);
    EXPECT_EQ(control(nullptr, "gcph", 0x3fb4), 0);
    EXPECT_EQ(control(nullptr, "gcrv", 5), 0);
    // A record takes the defaults over when it is created, so they have to be set before this
    // line.
    NetSSLRef* ref = create();
    EXPECT_EQ(ref->minVersion, 0x0303) << "a minimum below TLS 1.2 reached a new connection";
    EXPECT_EQ(ref->maxVersion, 0x0304);
    EXPECT_EQ(ref->suiteMask, 0x3fb4u);
    EXPECT_EQ(ref->groupMask, 5u);
    // The order matters: the maximum goes down to 0x0303 first, so that the minimum of 0x0304 set
    // next conflicts with it and has to pull it up again.
    EXPECT_EQ(control(nullptr, "gver", 0x0303), 0);
    EXPECT_EQ(control(nullptr, "gvmn", 0x0304), 0);
    EXPECT_EQ(create()->maxVersion, 0x0304) << "the maximum follows a raised minimum";

    // After the shutdown the process defaults can no longer be set, but records can still be
    // created. They get the built-in values, a minimum of 0x0303 and the full masks, and not the
    // ones chosen above.
    NetSSLShutdown();
    EXPECT_EQ(control(nullptr, "gver", 0x0304), -1);
    NetSSLRef* early = create();
    EXPECT_EQ(early->minVersion, 0x0303);
    EXPECT_EQ(early->suiteMask, 0x1ffffu);
    EXPECT_EQ(early->groupMask, 0xfu);
    // The modules were running when the test began, so they are started again before it ends.
    ASSERT_EQ(NetSSLStartup(), 0);
}

TEST_F(Selectors, ConnectReadsHostPortAndAddress) {
    NetSSLRef* ref = create();
    // The port in the text wins over the argument, 8443 over 443, and is cut off, so the record
    // keeps the bare host name.
    ASSERT_EQ(NetSSLConnect(ref, 0, "example.test:8443", 0, 443), 0);
    EXPECT_EQ(ntohs(ref->peer.sin_port), 8443);
    EXPECT_STREQ(ref->host, "example.test");
    EXPECT_EQ(ref->state, kNetSSLLookup);

    // The same record is connected again while its look-up is still open and without a reset in
    // between; the new target replaces the old one. With no port in the text, the argument 443
    // applies.
    ASSERT_EQ(NetSSLConnect(ref, 0, "10.1.2.3", 0, 443), 0);
    EXPECT_EQ(ref->state, kNetSSLConnect) << "a dotted address needs no look-up";
    EXPECT_EQ(status(ref, "addr"), 0x0a010203);
    EXPECT_EQ(ntohs(ref->peer.sin_port), 443);

    // A null host is allowed when the address is given as a number, and needs no look-up either.
    ASSERT_EQ(NetSSLConnect(ref, 0, nullptr, 0x7f000002, 99), 0);
    EXPECT_EQ(ref->state, kNetSSLConnect);
    EXPECT_EQ(status(ref, "addr"), 0x7f000002);

    // A name of 300 characters is cut to 255 and the call still succeeds, so an overlong name is
    // not reported at this point.
    const std::string longName(300, 'a');
    ASSERT_EQ(NetSSLConnect(ref, 0, longName.c_str(), 0, 1), 0);
    EXPECT_EQ(std::strlen(ref->host), 255u);
    NetSSLReset(ref);
}

TEST_F(Selectors, StatusTable) {
    NetSSLRef* ref = create();
    // The answer to 'alrt' takes 16 bytes: the description number in the first four and a pointer
    // to its text from byte 8 on. A shorter buffer or a null one is refused and not filled in
    // part.
    char alert[16] = {};
    EXPECT_EQ(status(ref, "alrt", alert, 12), -1);
    EXPECT_EQ(status(ref, "alrt", nullptr, 16), -1);
    EXPECT_EQ(status(ref, "alrt", alert, 16), 0);
    EXPECT_EQ(status(ref, "cert", alert, 16), -1) << "a plain record has no certificate";
    // 'sock' hands out a pointer, so four bytes are too few for it; SecureAcceptCountsAHandshake
    // reads it with eight.
    EXPECT_EQ(status(ref, "sock", alert, 4), -1);
    EXPECT_EQ(status(ref, "stat"), 0);
    // Starts at 5 so that the check below proves that a record without a failure has 0 written
    // over it.
    std::int32_t code = 5;
    EXPECT_EQ(failText(ref, &code), "");
    EXPECT_EQ(code, 0);

    // The packed result: failure code of the state, or the socket's error.
    struct HresCase {
        std::int32_t state;
        std::int32_t socketError;
        std::uint32_t hres;
    };
    // The low 16 bits are the code as a negative number: 0xFFE2 is -30 for the handshake, 0xFFE7
    // is -25 for the CA fetch and 0xFFE0 is -32 for a state nobody knows. A socket error of 0 or
    // -1 leaves the state's code in place. From -2 down the socket error wins, and 0xA080 replaces
    // 0xA082, even on an idle record.
    for (const HresCase c : {HresCase{kNetSSLSecure, 0, 0x20820000u}, HresCase{kNetSSLFailDns, 0, 0xA082FFFFu},
                             HresCase{kNetSSLFailHandshake, -1, 0xA082FFE2u},
                             HresCase{kNetSSLFailCaFetch, 0, 0xA082FFE7u}, HresCase{0x1234, 0, 0xA082FFE0u},
                             HresCase{kNetSSLFailTcp, -6, 0xA080FFFAu}, HresCase{kNetSSLIdle, -13, 0xA080FFF3u}}) {
        // The fields are written straight into the record, since the packed result is worked out
        // from these two at each call and needs no real connection.
        ref->state = c.state;
        ref->lastSocketError = c.socketError;
        EXPECT_EQ(static_cast<std::uint32_t>(status(ref, "hres")), c.hres) << std::hex << c.state;
        // This record has not been connected, so the secure state answers -1 like a failure, while
        // idle answers 0.
        EXPECT_EQ(status(ref, "stat"), c.state >= kNetSSLFailUnknown ? -1 : c.state == kNetSSLSecure ? -1 : 0);
    }
    // The failure text names the host alone, so the scheme, the port and the path of this address
    // have to be taken off.
    TolmCertSetBaseAddress("https://ca.example.test:8443/path");
    ref->state = kNetSSLFailCaFetch;
    EXPECT_EQ(failText(ref, &code), "the request to acquire a trusted signing certificate from ca.example.test failed");
    EXPECT_EQ(code, -25);
    ref->state = 0x1234;
    EXPECT_EQ(failText(ref, &code), "an unknown failure occurred");
    // The address belongs to the process and not to the record, so it is replaced here; otherwise
    // this host name would stay set for tests that run later in the same process.
    TolmCertSetBaseAddress("");

    // Alerts as 'alrt' reports them: description and its text.
    ref->state = kNetSSLIdle;
    ref->alertLevel = 2;
    ref->alertDescription = 20;
    ref->alertSent = 1;
    EXPECT_EQ(status(ref, "alrt", alert, 16), 2);
    std::int32_t description = 0;
    const char* text = nullptr;
    // alert is a plain character array without a promised alignment, so the number and the pointer
    // are copied out and not read through a cast.
    std::memcpy(&description, alert, 4);
    std::memcpy(&text, alert + 8, sizeof text);
    EXPECT_EQ(description, 20);
    EXPECT_STREQ(text, "bad record mac");
    ref->alertDescription = 99;
    EXPECT_EQ(status(ref, "alrt", alert, 16), 0) << "a description without a text";
    ref->alertLevel = 0;

    // The number of running handshakes is kept for the whole process, so it is asked for without a
    // record.
    EXPECT_EQ(status(nullptr, "hshk"), 0);
    EXPECT_EQ(status(ref, "cfip"), 0);
}

TEST_F(Selectors, SecureConnectNeedsTheCaServiceName) {
    NetSSLRef* ref = create();
    // A secure connect is refused in the call itself, before anything is sent, until the CA client
    // exists and 'snam' has given it a name. Both missing steps give the same code, -11.
    EXPECT_EQ(NetSSLConnect(ref, 1, "127.0.0.1", 0, 443), -11) << "no CA-certificate client";
    ASSERT_EQ(TolmCertCreate(), 0);
    EXPECT_EQ(NetSSLConnect(ref, 1, "127.0.0.1", 0, 443), -11) << "a client without a service name";
    char name[] = "client";
    ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, name), 0);
    // Nothing has to listen on port 443, because the test looks only at what the call leaves
    // behind: the secure part allocated and the state at connecting. The reset afterwards gives
    // the secure part up again.
    EXPECT_EQ(NetSSLConnect(ref, 1, "127.0.0.1", 0, 443), 0);
    EXPECT_NE(ref->secure, nullptr);
    EXPECT_EQ(ref->state, kNetSSLConnect);
    NetSSLReset(ref);
    EXPECT_EQ(ref->secure, nullptr);
}

TEST_F(Selectors, CaFetchCallsWithoutAServiceAddress) {
    NetSSLCertInfo info{};
    EXPECT_EQ(TolmCertFetchCA(&info, "host", 443), -1) << "no client";
    ASSERT_EQ(TolmCertCreate(), 0);
    EXPECT_EQ(TolmCertFetchCA(&info, "host", 443), -2) << "no service name";
    char name[] = "client";
    TolmCertControl(TolmFourCc("snam"), 0, 0, name);
    TolmCertControl(TolmFourCc("prld"), 0, 0, nullptr);
    // The request is accepted and gets an id although it cannot succeed; the missing address shows
    // only in its status. The id stays taken after the failure until it is released.
    const std::int32_t id = TolmCertFetchCA(&info, "host", 443);
    ASSERT_EQ(id, 1);
    EXPECT_EQ(TolmCertFetchStatus(id), -4) << "no service address: the request fails";
    EXPECT_EQ(TolmCertFetchRelease(id), 1);
    // Ids run from 1 to 16, so 0, 17 and -1 are out of range and answer -2. An id in range that
    // holds no request answers -3, which the lines below show for the released 1 and the unused
    // 16.
    for (const std::int32_t id : {0, 17, -1}) {
        EXPECT_EQ(TolmCertFetchStatus(id), -2);
        EXPECT_EQ(TolmCertFetchRelease(id), -2);
    }
    EXPECT_EQ(TolmCertFetchStatus(1), -3);
    EXPECT_EQ(TolmCertFetchRelease(16), -3);
}

}  // namespace

namespace {

using namespace tlstest;

// A self-signed certificate of openssl's, and what openssl says of it.
struct OpensslCertificate {
    Quarn::Test::TempDir dir;
    std::string pem;
    std::string modulus;      // upper-case hex
    std::string fingerprint;  // SHA-1, upper-case hex

    bool make() {
        // -nodes leaves the private key without a passphrase, so openssl asks nothing and the key
        // file can be passed on as it is. The subject fields are the texts the tests look for.
        const auto made = Quarn::Test::RunCommand(
                {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "key.pem", "-out",
                 dir / "cert.pem", "-days", "2", "-subj", "/C=DE/O=Quarn Test/CN=server.test", "-sha256"},
                "");
        if (!made.ok()) return false;
        pem = Quarn::Test::ReadFile(dir / "cert.pem");
        // These two values come from openssl and not from the code under test, so they are an
        // independent answer to compare the parsed certificate with.
        const auto info = Quarn::Test::RunCommand(
                {"openssl", "x509", "-in", dir / "cert.pem", "-noout", "-modulus", "-fingerprint", "-sha1"}, "");
        if (!info.ok()) return false;
        std::istringstream lines(info.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Modulus=", 0) == 0) modulus = line.substr(8);
            const auto equals = line.find('=');
            // The words before "Fingerprint" name the digest, so the line is found by a search and
            // not by its beginning, and the value starts after the equals sign. The colons go, so
            // AB:CD becomes ABCD and matches upperHex.
            if (line.find("Fingerprint") != std::string::npos && equals != std::string::npos) {
                for (const char c : line.substr(equals + 1))
                    if (c != ':') fingerprint.push_back(c);
            }
        }
        // Missing output counts as a failure too; otherwise the tests would compare against empty
        // texts.
        return !modulus.empty() && !fingerprint.empty();
    }
};

std::string upperHex(const void* data, std::size_t length) {
    std::string text = Quarn::Test::ToHex(data, length);
    // The cast to unsigned char keeps the argument in the range toupper is defined for, and the
    // upper case matches what openssl prints.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class Certificates : public TlsModules {};

TEST_F(Certificates, ServerCertificateAndPeerCertificateAsOpensslSeesThem) {
    OpensslCertificate cert;
    ASSERT_TRUE(cert.make());
    NetSSLRef* ref = create();
    // A record without a certificate answers -1 before the buffer matters, so a null buffer can be
    // passed.
    EXPECT_EQ(status(ref, "scrt", nullptr, 0), -1);
    ASSERT_EQ(control(ref, "scrt", static_cast<std::int32_t>(cert.pem.size()), 0, cert.pem.data()), 0);

    NetSSLCertInfo info{};
    ASSERT_EQ(status(ref, "scrt", &info, sizeof info), 1);
    EXPECT_STREQ(info.subject.common, "server.test");
    EXPECT_STREQ(info.subject.organization, "Quarn Test");
    EXPECT_STREQ(info.issuer.country, "DE");
    EXPECT_EQ(info.identity.common[0], '\0') << "the identity is not written from a certificate";
    // A signature of a 2048-bit RSA key is 2048 / 8 = 256 bytes long.
    EXPECT_EQ(info.signatureLength, 256u);
    EXPECT_GT(info.validUntil, info.validFrom);

    // The size passed in selects the longer answer, which adds the public key and the fingerprint
    // behind the plain information.
    std::vector<std::uint8_t> extended(kNetSSLCertInfoExtended);
    ASSERT_EQ(status(ref, "scrt", extended.data(), kNetSSLCertInfoExtended), 1);
    // The lengths lie at bytes 904 and 908. The modulus starts at 912 in a field of 512 bytes, 16
    // bytes for the exponent follow, and the 20 bytes of the SHA-1 fingerprint begin at 912 + 512
    // + 16 = 1440. The exponent 65537 takes three bytes. Moving a field in the extended layout
    // means changing these offsets.
    std::uint32_t keyLength = 0, exponentLength = 0;
    std::memcpy(&keyLength, extended.data() + 904, 4);
    std::memcpy(&exponentLength, extended.data() + 908, 4);
    EXPECT_EQ(keyLength, 256u);
    EXPECT_EQ(exponentLength, 3u);
    EXPECT_EQ(upperHex(extended.data() + 912, keyLength), cert.modulus);
    EXPECT_EQ(upperHex(extended.data() + 912 + 512 + 16, 20), cert.fingerprint);
    // 900 bytes end before the key fields at 904; the call fails and does not return a part.
    EXPECT_EQ(status(ref, "scrt", extended.data(), 900), -1);

    // As the peer's certificate of an established connection.
    netssl::allocSecure(ref);
    // Copying the server's certificate over stands in for a handshake, so the answers about the
    // peer can be checked without a connection.
    std::memcpy(&ref->secure->peerCert, ref->serverCert, sizeof(X509CertificateT));
    ref->secure->peerCertValid = 1;
    // The certificate is already marked valid here, yet 'cert' answers 0 until the state says that
    // the handshake is over.
    ref->state = kNetSSLSendHello;
    EXPECT_EQ(status(ref, "cert", &info, sizeof info), 0) << "still handshaking";
    ref->state = kNetSSLSecure;
    // info still holds the same names from the 'scrt' call above. Without clearing it, the next
    // comparison would pass even if 'cert' wrote nothing.
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(status(ref, "cert", &info, sizeof info), 1);
    EXPECT_STREQ(info.subject.common, "server.test");
    char name[64] = {};
    EXPECT_EQ(status(ref, "salg", name, sizeof name), 1);
    EXPECT_STREQ(name, "sha256WithRSAEncryption");
    // Failure information, once filled, is what 'cert' answers.
    std::strcpy(ref->certInfo.identity.common, "Missing CA");
    ref->certInfoFilled = 1;
    ref->state = kNetSSLFailUntrusted;
    EXPECT_EQ(status(ref, "cert", &info, sizeof info), 1);
    EXPECT_STREQ(info.identity.common, "Missing CA");

    // A text that is no certificate leaves none configured.
    const std::string junk = "not a certificate";
    // The call returns 0 for a text it cannot parse, and the certificate set before is gone, so
    // reading it back is the way to learn whether one is configured.
    EXPECT_EQ(control(ref, "scrt", static_cast<std::int32_t>(junk.size()), 0, const_cast<char*>(junk.data())), 0);
    EXPECT_EQ(status(ref, "scrt", &info, sizeof info), -1);

    // The key is kept as the PEM text it came as, with a terminator, and compared whole.
    const std::string key = Quarn::Test::ReadFile(cert.dir / "key.pem");
    EXPECT_EQ(control(ref, "skey", static_cast<std::int32_t>(key.size()), 0, const_cast<char*>(key.data())), 0);
    EXPECT_EQ(std::string(ref->serverKey), key);
    char pass[] = "secret";
    // The length of 6 leaves the terminator out, and the record adds its own. A length of 129 is
    // refused, as the control table shows.
    EXPECT_EQ(control(ref, "spas", 6, 0, pass), 0);
    EXPECT_STREQ(ref->serverPass, "secret");
}

TEST_F(Certificates, SecureAcceptCountsAHandshake) {
    NetSSLRef* listener = create();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000001);
    // local has port 0, so the system picks a free one, and the socket's own 'bind' status then
    // tells which one the client must use.
    ASSERT_EQ(NetSSLBind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(NetSSLListen(listener, 2), 0);
    sockaddr_in bound{};
    ASSERT_EQ(SocketStatus(listener->socket, TolmFourCc("bind"), 0, &bound, sizeof bound), 0);
    // Accepting does not wait: with no client in the queue it returns null, so it can be called
    // again and again from an update loop.
    EXPECT_EQ(NetSSLAccept(listener, 1, nullptr, nullptr), nullptr) << "nobody is waiting";
    NetSSLRef* client = create();
    // The client connects in plain mode and sends no TLS hello, so the accepted record stays at
    // the start of its handshake and its state can be checked without a race.
    ASSERT_EQ(NetSSLConnect(client, 0, "127.0.0.1", 0, ntohs(bound.sin_port)), 0);
    NetSSLRef* accepted = nullptr;
    sockaddr_in peer{};
    std::int32_t peerLength = sizeof peer;
    // The client is updated and the listener asked in turn until the connection comes through. The
    // null check keeps a later round from accepting again and losing the record already held.
    ASSERT_TRUE(pumpUntil({client}, [&] {
        if (accepted == nullptr)
            accepted = track(NetSSLAccept(listener, 1, reinterpret_cast<sockaddr*>(&peer), &peerLength));
        return accepted != nullptr;
    }));
    EXPECT_EQ(accepted->state, kNetSSLWaitPeer);
    EXPECT_EQ(accepted->serverRole, 1);
    ASSERT_NE(accepted->secure, nullptr);
    EXPECT_EQ(accepted->secure->isServer, 1);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7f000001u);
    // Accepting in secure mode counts as a handshake at once, before a byte has arrived from the
    // client.
    EXPECT_EQ(status(nullptr, "hshk"), 1);
    void* handle = nullptr;
    // The eight bytes receive the socket pointer itself, so the handle and the record refer to one
    // and the same socket.
    EXPECT_EQ(status(accepted, "sock", &handle, 8), 0);
    EXPECT_EQ(handle, accepted->socket);
    // Disconnecting in the middle of the handshake has to take it out of the count again;
    // otherwise the number for the process would grow with each peer that gives up.
    NetSSLDisconnect(accepted);
    EXPECT_EQ(status(nullptr, "hshk"), 0);
    EXPECT_NE(accepted->socket, nullptr) << "a server keeps its socket, shut down";
}

}  // namespace
