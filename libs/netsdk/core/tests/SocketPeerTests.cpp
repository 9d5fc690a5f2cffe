// The socket layer against python3 peers on the loopback interface.
#include <netsdk/core/SocketInternal.h>

#include "Oracle.h"
#include "PyPeer.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace netsdk::test;

// Brings the socket module up for each test and takes it down afterwards. GoogleTest runs TearDown
// even when SetUp stopped early, so created_ records whether there is a module to destroy.
class SocketPeers : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        created_ = true;
    }
    void TearDown() override {
        if (created_) {
            EXPECT_EQ(SocketModuleDestroy(), 0);
        }
    }

private:
    bool created_ = false;
};

std::vector<std::string> words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> out;
    for (std::string word; stream >> word;) out.push_back(word);
    return out;
}

// Reads the tick that the receive path leaves in the first four padding bytes of the source
// address, high byte first: 00 01 00 02 gives 65538.
std::uint32_t tickOf(const sockaddr_in& source) {
    unsigned char b[4];
    std::memcpy(b, source.sin_zero, 4);
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

// Sends one datagram from an IPv4 and one from an IPv6 socket. Both are bound first, so their
// ports can be printed and compared with the sources the receiver sees; the alarm ends a peer that
// hangs.
const char* kUdpSender = R"(
import socket, sys, signal
signal.alarm(20)
port = int(sys.argv[1])
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
a.bind(('127.0.0.1', 0))
b = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
b.bind(('::1', 0))
print(a.getsockname()[1], b.getsockname()[1], flush=True)
a.sendto(b'from-four', ('127.0.0.1', port))
b.sendto(b'from-six', ('::1', port))
)";

TEST_F(SocketPeers, DatagramsFromIpv4AndIpv6SendersKeepTheirSources) {
    // Bound to the wildcard, one socket hears both families.
    SocketT* s = boundSocket(SOCK_DGRAM, 0);
    ASSERT_NE(s, nullptr);
    const std::uint16_t port = localPort(s);
    ASSERT_NE(port, 0);
    PyPeer peer(kUdpSender, {std::to_string(port)});
    std::string line;
    ASSERT_TRUE(peer.readLine(line));
    const auto ports = words(line);
    ASSERT_EQ(ports.size(), 2u);

    // One bit for each family: 1 for IPv4, 2 for IPv6. Only 3 passes, so one sender heard twice
    // does not hide that the other is missing.
    int seen = 0;
    for (int i = 0; i < 2; ++i) {
        sockaddr_in source{};
        const std::string data = receive(s, &source);
        const std::uint32_t now = TolmGetTickMs();
        EXPECT_EQ(source.sin_family, AF_INET);
        EXPECT_LE(static_cast<std::int32_t>(now - tickOf(source)), 5000);
        const std::uint32_t address = ntohl(source.sin_addr.s_addr);
        if (data == "from-four") {
            seen |= 1;
            EXPECT_EQ(address, 0x7F000001u);
            EXPECT_EQ(ntohs(source.sin_port), std::stoi(ports[0]));
        } else if (data == "from-six") {
            seen |= 2;
            EXPECT_TRUE(SocketAddrIsVirtual(address)) << std::hex << address;
            EXPECT_EQ(ntohs(source.sin_port), std::stoi(ports[1]));
            sockaddr_in6 host{};
            ASSERT_EQ(status(nullptr, "?ip6", static_cast<std::int32_t>(address), &host, sizeof host), 1);
            EXPECT_EQ(ipv6Text(host), "::1");
            // And a reply to the virtual address reaches ::1.
            sockaddr_in back = sdkAddress(address, static_cast<std::uint16_t>(std::stoi(ports[1])));
            EXPECT_EQ(SocketSendto(s, "r", 1, 0, sa(&back), sizeof back), 1);
        } else {
            ADD_FAILURE() << "unexpected datagram '" << data << "'";
        }
    }
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(peer.wait(), 0);
}

// Returns each block as it arrives and hashes it on the way, then reports the byte count and
// digest and closes. The port is printed after listen, so a client that has read it can connect at
// once. Reading stops at `total` bytes, so the client need not close first.
const char* kEchoServer = R"(
import socket, sys, hashlib, signal
signal.alarm(60)
total = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(('127.0.0.1', 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.settimeout(30)
h = hashlib.sha256()
n = 0
while n < total:
    d = c.recv(65536)
    if not d:
        break
    h.update(d)
    n += len(d)
    c.sendall(d)
print(n, h.hexdigest(), flush=True)
c.close()
s.close()
)";

// The data goes through standard input as raw bytes. A failed run returns a text that cannot equal
// a digest, so a comparison with the peer's digest fails rather than passing unnoticed.
std::string sha256(const std::string& data) {
    bool ok = false;
    const auto lines =
            runPython("import sys, hashlib\nprint(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())\n", data, ok);
    return ok && !lines.empty() ? lines[0] : "<python failed>";
}

TEST_F(SocketPeers, StreamEchoesOneMebibyteAndSeesThePeerClose) {
    constexpr std::size_t kTotal = 1 << 20;
    std::string sent(kTotal, '\0');
    std::mt19937 random(12345);
    for (char& c : sent) c = static_cast<char>(random());

    PyPeer server(kEchoServer, {std::to_string(kTotal)});
    std::string line;
    ASSERT_TRUE(server.readLine(line));
    const auto port = static_cast<std::uint16_t>(std::stoi(line));

    SocketT* s = SocketCreate(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(control(s, "arcv", 1), 0);
    EXPECT_EQ(control(s, "pque", 1024), 0);
    const sockaddr_in to = sdkAddress(0x7F000001, port);
    ASSERT_EQ(SocketConnect(s, sa(&to), sizeof to), 0);
    // SocketConnect returns before the connection stands; the poll below waits for the state to
    // leave 0 and the test then requires 1, connected.
    EXPECT_EQ(s->state, 0);  // connecting
    std::vector<std::int32_t> states;
    ASSERT_TRUE(waitFor([&] {
        states.push_back(status(s, "stat"));
        return states.back() != 0;
    }));
    EXPECT_EQ(states.back(), 1) << "connect failed";

    std::string received;
    std::size_t offset = 0;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Sending and receiving take turns in one loop because the server echoes while it reads:
    // sending the whole mebibyte first could fill the buffers in both directions and leave both
    // sides waiting.
    while (received.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
        bool moved = false;
        if (offset < kTotal) {
            // At most 16384 bytes are offered per turn, less at the end. A return of 0 means
            // nothing was taken this time, and a short count moves the offset only by what was
            // accepted.
            const std::int32_t n = SocketSendto(
                    s, sent.data() + offset, static_cast<std::int32_t>(std::min<std::size_t>(16384, kTotal - offset)),
                    0, nullptr, 0);
            ASSERT_GE(n, 0);
            offset += static_cast<std::size_t>(n);
            moved = n > 0;
        }
        const std::int32_t n = SocketRecvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr);
        ASSERT_GE(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
        if (!moved && n == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(received.size(), kTotal);
    EXPECT_TRUE(received == sent);
    ASSERT_TRUE(server.readLine(line));
    const auto summary = words(line);
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0], std::to_string(kTotal));
    // The peer's digest must match both the sent and the received data, which tells an error on
    // the way out from one on the way back.
    EXPECT_EQ(summary[1], sha256(sent));
    EXPECT_EQ(sha256(received), summary[1]);
    EXPECT_EQ(server.wait(), 0);

    // The server has closed: once nothing is queued the state is closed.
    EXPECT_TRUE(waitFor([&] { return status(s, "stat") == -1; }));
    // With asynchronous receive, reading the drained, closed stream returns 0 here; the direct
    // read in DirectStreamReadEndsWithClosed returns kSocketErrClosed.
    EXPECT_EQ(SocketRecvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr), 0);

    // Writing to the closed connection fails with an error, and no SIGPIPE
    // ends the process even at the default disposition.
    struct sigaction previous {};
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    // The default action of SIGPIPE ends the process, so surviving the sends below shows that the
    // signal does not get through. The former handler is restored afterwards.
    sigaction(SIGPIPE, &fallback, &previous);
    std::int32_t result = 0;
    // The first send after the peer's close can still succeed, since the kernel learns that nobody
    // reads any more only from the reset that answers it; hence the repeat until an error comes.
    waitFor([&] {
        result = SocketSendto(s, "late", 4, 0, nullptr, 0);
        return result < 0;
    });
    EXPECT_TRUE(result == kSocketErrPipe || result == kSocketErrReset) << result;
    EXPECT_EQ(status(s, "serr"), result);
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(SocketClose(s), 0);
}

// Sends its greeting before it reads, so "hello" is on its way whatever the client does, then
// waits for 1460 bytes and reports how many came.
const char* kHelloServer = R"(
import socket, sys, signal
signal.alarm(20)
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(('127.0.0.1', 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.sendall(b'hello')
received = b''
while len(received) < 1460:
    d = c.recv(65536)
    if not d:
        break
    received += d
print(len(received), flush=True)
c.close()
)";

// A stream read ahead by the receive thread answers 'stat' 1 while data is
// queued after the peer closed; a send limit cuts a write to one segment.
TEST_F(SocketPeers, QueuedStreamDataOutlivesThePeerClose) {
    PyPeer server(kHelloServer, {});
    std::string line;
    ASSERT_TRUE(server.readLine(line));
    SocketT* s = SocketCreate(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(control(s, "arcv", 1), 0);
    // A limit of 1000 is raised to 1460, as the query below shows, so a write of 4000 bytes is
    // accepted only up to 1460.
    ASSERT_EQ(control(s, "maxs", 1000), 0);
    const sockaddr_in to = sdkAddress(0x7F000001, static_cast<std::uint16_t>(std::stoi(line)));
    ASSERT_EQ(SocketConnect(s, sa(&to), sizeof to), 0);
    ASSERT_TRUE(waitFor([&] { return status(s, "stat") == 1; }));
    const std::string big(4000, 'z');
    EXPECT_EQ(SocketSendto(s, big.data(), 4000, 0, nullptr, 0), 1460);
    EXPECT_EQ(status(s, "maxs"), 1460);
    ASSERT_TRUE(server.readLine(line));
    EXPECT_EQ(line, "1460");
    EXPECT_EQ(server.wait(), 0);

    // The receive thread has read "hello" and then the end of the stream.
    ASSERT_TRUE(waitFor([&] {
        // Reads the field inside the critical section, as the receive thread changes it. 'stat'
        // cannot serve here: it keeps answering 1 while "hello" is queued.
        TolmCritEnter(nullptr);
        const bool ended = s->state == -1;
        TolmCritLeave(nullptr);
        return ended;
    }));
    // One queued packet holds the 5 bytes. Reading it empties the queue, and only then does 'stat'
    // turn from 1 to -1.
    EXPECT_EQ(status(s, "pnum"), 1);
    EXPECT_EQ(status(s, "stat"), 1);
    char buffer[16];
    EXPECT_EQ(SocketRecvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(status(s, "stat"), -1);
}

// Each payload names the port it is sent to, so a datagram delivered to the wrong socket shows up
// in the comparison.
const char* kManySender = R"(
import socket, sys, signal
signal.alarm(20)
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
print('ready', flush=True)
sys.stdout.flush()
for port in sys.argv[1:]:
    a.sendto(('to-' + port).encode(), ('127.0.0.1', int(port)))
print('sent', flush=True)
)";

// Every socket with asynchronous receive is polled, however many there
// are: with a cap of 32 polled sockets the oldest ones would never hear.
TEST_F(SocketPeers, FortyDatagramSocketsEachGetTheirDatagram) {
    constexpr int kSockets = 40;
    std::vector<SocketT*> sockets;
    std::vector<std::string> ports;
    for (int i = 0; i < kSockets; ++i) {
        SocketT* s = boundSocket(SOCK_DGRAM);
        ASSERT_NE(s, nullptr);
        // Room for more than one packet keeps every socket in the poll set
        // after its first read.
        EXPECT_EQ(control(s, "pque", 8), 0);
        sockets.push_back(s);
        ports.push_back(std::to_string(localPort(s)));
    }
    PyPeer peer(kManySender, ports);
    std::string line;
    ASSERT_TRUE(peer.readLine(line));
    // The first line read was 'ready'; this one is 'sent', so the clock starts only after all
    // datagrams have left the peer.
    ASSERT_TRUE(peer.readLine(line));
    ASSERT_EQ(line, "sent");
    const auto start = std::chrono::steady_clock::now();
    std::vector<bool> got(kSockets, false);
    int count = 0;
    waitFor(
            [&] {
                for (int i = 0; i < kSockets; ++i) {
                    if (got[i]) continue;
                    char buffer[64];
                    const std::int32_t n = SocketRecvfrom(sockets[i], buffer, sizeof buffer, 0, nullptr, nullptr);
                    if (n > 0) {
                        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "to-" + ports[i]);
                        got[i] = true;
                        ++count;
                    }
                }
                return count == kSockets;
            },
            1000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count, kSockets);
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    EXPECT_EQ(peer.wait(), 0);
}

// Connects over IPv4 and IPv6 and then blocks in recv, which keeps both connections open until the
// test closes the accepted sockets.
const char* kTwoClients = R"(
import socket, sys, signal
signal.alarm(20)
port = int(sys.argv[1])
a = socket.create_connection(('127.0.0.1', port))
b = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
b.connect(('::1', port))
print(a.getsockname()[1], b.getsockname()[1], flush=True)
a.recv(1)
b.recv(1)
)";

TEST_F(SocketPeers, ListenerAcceptsBothFamiliesWithSdkPeerAddresses) {
    SocketT* listener = boundSocket(SOCK_STREAM, 0);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(SocketListen(listener, 4), 0);
    PyPeer peer(kTwoClients, {std::to_string(localPort(listener))});
    std::string line;
    ASSERT_TRUE(peer.readLine(line));
    const auto ports = words(line);
    ASSERT_EQ(ports.size(), 2u);

    std::vector<SocketT*> accepted;
    std::vector<sockaddr_in> peers;
    ASSERT_TRUE(waitFor([&] {
        sockaddr_in from{};
        std::int32_t length = sizeof from;
        if (SocketT* s = SocketAccept(listener, sa(&from), &length)) {
            // 16 is the size of sockaddr_in, and it holds for the IPv6 client too, as that one is
            // reported by a virtual address.
            EXPECT_EQ(length, 16);
            EXPECT_EQ(status(s, "stat"), 1);
            accepted.push_back(s);
            peers.push_back(from);
        }
        return accepted.size() == 2;
    }));
    std::uint32_t fourSeen = 0, sixSeen = 0;
    for (const sockaddr_in& from : peers) {
        const std::uint32_t address = ntohl(from.sin_addr.s_addr);
        const std::string port = std::to_string(ntohs(from.sin_port));
        if (address == 0x7F000001) {
            EXPECT_EQ(port, ports[0]);
            ++fourSeen;
        } else {
            ASSERT_TRUE(SocketAddrIsVirtual(address));
            EXPECT_EQ(port, ports[1]);
            sockaddr_in6 host{};
            EXPECT_EQ(status(nullptr, "?ip6", static_cast<std::int32_t>(address), &host, sizeof host), 1);
            EXPECT_EQ(ipv6Text(host), "::1");
            ++sixSeen;
        }
    }
    EXPECT_EQ(fourSeen, 1u);
    EXPECT_EQ(sixSeen, 1u);
    // A short address buffer is refused.
    sockaddr_in small{};
    std::int32_t tiny = 8;
    EXPECT_EQ(SocketAccept(listener, sa(&small), &tiny), nullptr);
    // Closing comes before the wait: it ends the recv calls the peer is blocked in, so the script
    // can exit with 0.
    for (SocketT* s : accepted) EXPECT_EQ(SocketClose(s), 0);
    EXPECT_EQ(peer.wait(), 0);
}

// Prints 'closed' after its data is sent and its socket closed, so the finished connection already
// waits in the listener's backlog when the test accepts.
const char* kOneClientThenClose = R"(
import socket, sys, signal
signal.alarm(20)
c = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
c.sendall(b'bye')
c.close()
print('closed', flush=True)
)";

// Without asynchronous receive a stream is read directly: the data, then -1
// once the peer has closed; 'stat' sees the close too.
TEST_F(SocketPeers, DirectStreamReadEndsWithClosed) {
    SocketT* listener = boundSocket(SOCK_STREAM);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(SocketListen(listener, 1), 0);
    PyPeer peer(kOneClientThenClose, {std::to_string(localPort(listener))});
    std::string line;
    ASSERT_TRUE(peer.readLine(line));
    SocketT* s = nullptr;
    ASSERT_TRUE(waitFor([&] { return (s = SocketAccept(listener, nullptr, nullptr)) != nullptr; }));
    char buffer[16];
    std::int32_t n = 0;
    // 0 means that nothing has arrived yet, so polling goes on until a count or an error comes.
    ASSERT_TRUE(waitFor([&] { return (n = SocketRecvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr)) != 0; }));
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "bye");
    // Once the data has been read, the closed end shows in three places: 'stat' gives -1, 'serr'
    // gives kSocketErrClosed, and the next read returns that same error.
    EXPECT_EQ(status(s, "stat"), -1);
    EXPECT_EQ(status(s, "serr"), kSocketErrClosed);
    EXPECT_EQ(SocketRecvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr), kSocketErrClosed);
    EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
