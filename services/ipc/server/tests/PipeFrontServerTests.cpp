// The pipe road's server against hostile registered peers: a subscriber that never reads, a
// peer that sends faster than its requests are let go of, parts spread over six connections,
// refused input of every kind, and a suite-name claim made by an exec-swapped peer.

#include "PipeIpcTestPeer.h"
#include "ServerTestSupport.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vel::services::ipc::test {
namespace {

using namespace std::chrono_literals;

// The limits the tests state.
constexpr std::size_t kTestWriteQueueCap = 1024 * 1024;  // ipc.server.maxWriteQueueBytes, lowered
constexpr std::size_t kTestInFlight = 8;                 // ipc.server.maxRequestsInFlight, lowered
constexpr std::size_t kRequests = 200;
constexpr std::size_t kRefusedBurst = 5000;

std::string packedNote(const std::string& text, uint32_t count) {
    return packAnyMessage(makeNote(text, count)).unwrapUnchecked().packedData;
}

uint32_t errorAnswerCode(const PipeEnvelope& envelope) {
    if (envelope.type != static_cast<uint8_t>(PipeEnvelopeType::Response) || envelope.payload.empty()) return 0;
    Envelope packed;
    packed.parse(std::string(envelope.payload));
    auto answer = packed.unpack<PipeErrorAnswer>();
    return answer.isOk() ? answer.peekUnchecked().code : 0;
}

std::string packedPart(uint64_t nonce, uint32_t part, uint32_t parts, std::string data) {
    return Envelope::pack(PartialMessage{nonce, part, parts, std::move(data)}).unwrapUnchecked().data;
}

class PipeFrontServer : public ::testing::Test {
protected:
    PipeFrontServer() { foundation::messaging::registerBinaryMessage<Note>(registry); }

    std::unique_ptr<IpcServer> makeServer(IpcServerOptions options = {"bgs", 0, 0}) {
        return std::make_unique<IpcServer>(apps::PipeIpcEndpoint{pipeKey(), url}, std::move(options), registry);
    }
    void countMessages(IpcServer& server) {
        server.messageReceived.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                   [this](const foundation::messaging::MessagePtr&) { seen.add("message"); }, {});
    }
    std::unique_ptr<RawPipePeer> registered(const std::string& name, std::vector<std::string> subscriptions = {}) {
        auto peer = std::make_unique<RawPipePeer>(url);
        EXPECT_TRUE(peer->connect());
        EXPECT_TRUE(peer->send(PipeEnvelopeType::RegisterClient, 1, registration(name, subscriptions)));
        EXPECT_TRUE(peer->waitCount(1));
        return peer;
    }
    size_t countLog(LogSeverity severity, const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            n += line.severity == severity && line.message.rfind(prefix, 0) == 0;
        }
        return n;
    }
    size_t countLogContaining(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.message.find(text) != std::string::npos;
        return n;
    }

    foundation::testing::RecordingServices services;
    foundation::testing::AssertRecorder asserts;
    foundation::messaging::MessageRegistryBinary registry;
    Quarn::Test::TempDir dir{"qs", "/tmp"};
    std::string url = "pipe:" + (dir / "s");
    Seen seen;
    foundation::Lifetime lifetime;
};

// Cap stated: kTestWriteQueueCap. A subscriber that stops reading is closed once its queue
// passes it, with a line naming it; the other subscriber receives every broadcast.
TEST_F(PipeFrontServer, ASubscriberThatNeverReadsIsClosedPastItsWriteQueueCap) {
    auto server = makeServer({"bgs", 0, kTestWriteQueueCap});
    auto stalled = registered("stalled", {noteName()});
    auto reader = registered("reader", {noteName()});
    stalled->pipeOf()->pauseReading();
    constexpr uint32_t kBroadcasts = 2000;  // 4 KiB each: 8 MiB in all, far past the cap
    // In rounds of 100 (400 KiB, under the cap) that the reader takes before the next: its own
    // queue never nears the cap, the stalled one's grows past it.
    for (uint32_t i = 0; i < kBroadcasts; ++i) {
        server->broadcastAsAnyMessage(makeNote(std::string(4096, 'n'), i));
        if ((i + 1) % 100 == 0) {
            ASSERT_TRUE(reader->waitCount(2 + i));
        }
    }
    EXPECT_TRUE(reader->waitCount(1 + kBroadcasts));
    EXPECT_EQ(countLog(LogSeverity::WARN, "Closing pipe IPC client peer:[stalled], connectionId:["), 1u);
    EXPECT_LT(stalled->received().size(), 1 + kBroadcasts);
    server.reset();
}

// Bound stated: kTestInFlight. While the owner holds every request it got, a peer that sent
// kRequests has only kTestInFlight of them taken and answered; once they are let go of, the
// rest follow.
TEST_F(PipeFrontServer, RequestsInFlightStayWithinTheirBound) {
    IpcServerOptions options{"bgs", 0, 0};
    options.maxRequestsInFlight = kTestInFlight;
    auto server = makeServer(options);
    std::mutex mutex;
    std::vector<foundation::messaging::MessagePtr> held;
    server->messageReceived.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                [&](const foundation::messaging::MessagePtr& message) {
                                    std::lock_guard lock(mutex);
                                    held.push_back(message);
                                },
                                {});
    auto peer = registered("fast");
    for (uint64_t i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(peer->send(PipeEnvelopeType::Request, 10 + i, packedNote("r", static_cast<uint32_t>(i))));
    }
    EXPECT_TRUE(peer->waitCount(1 + kTestInFlight));
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(held.size(), kTestInFlight);
    }
    EXPECT_EQ(peer->received().size(), 1 + kTestInFlight);
    // Let go, round after round, until all came.
    for (int round = 0; round < 400; ++round) {
        {
            std::lock_guard lock(mutex);
            held.clear();
        }
        if (peer->received().size() == 1 + kRequests) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(peer->received().size(), 1 + kRequests);
    server.reset();
}

// Cap stated: kMaxPendingMessagesPerPeer (4) pending messages a uid, over all its connections.
// Six connections of one uid each start a message: two of them are dropped.
TEST_F(PipeFrontServer, PartialMessagesOverSixConnectionsOfOneUidAreCappedInAll) {
    auto server = makeServer();
    countMessages(*server);
    std::vector<std::unique_ptr<RawPipePeer>> peers;
    for (int i = 0; i < 6; ++i) {
        peers.push_back(registered(fmt::format("parts-{}", i)));
        ASSERT_TRUE(peers.back()->send(PipeEnvelopeType::Request, 2, packedPart(1, 0, 2, std::string(1000, 'p'))));
        ASSERT_TRUE(peers.back()->waitCount(2));
        EXPECT_EQ(errorAnswerCode(peers.back()->received()[1].envelope), 0u);
    }
    EXPECT_EQ(countLog(LogSeverity::WARN, "Dropping oldest partial message peer:[pipe-"),
              6u - kMaxPendingMessagesPerPeer);
    server.reset();
}

// A part whose message never completes goes at its expiry (kPartialMessageTimeout) by the
// server's sweeper (kPartialMessageSweepInterval), with no further chunk sent.
TEST_F(PipeFrontServer, APartialMessageIsDroppedAtItsExpiryWithNoFurtherChunk) {
    auto server = makeServer();
    auto peer = registered("slow");
    ASSERT_TRUE(peer->send(PipeEnvelopeType::Request, 2, packedPart(1, 0, 2, "p")));
    ASSERT_TRUE(peer->waitCount(2));
    std::this_thread::sleep_for(kPartialMessageTimeout + 3s);
    EXPECT_EQ(countLog(LogSeverity::WARN, "Removing expired partial message peer:[pipe-"), 1u);
    server.reset();
}

// Every refused input gets an error answer with its id, or a close where no id can be read;
// never the empty answer of an accepted request. A burst of kRefusedBurst refusals writes one
// ERROR line a peer (kRefusalLogInterval).
TEST_F(PipeFrontServer, RefusedInputIsAnsweredOrClosedAndItsLogIsBounded) {
    auto server = makeServer();
    countMessages(*server);
    // The head is readable, the payload's length runs far past the datagram (2^63).
    std::string hugePayload = packedEnvelope(PipeEnvelopeType::Request, 5, "abc");
    {
        const size_t at = hugePayload.size() - 3 - 8;
        const uint64_t length = uint64_t(1) << 63;
        std::memcpy(hugePayload.data() + at, &length, sizeof length);
    }
    const std::string anyMessageName(foundation::utils::qualifiedTypeName<foundation::messaging::AnyMessage>());
    const struct Row {
        std::string what;
        std::string datagram;
        uint64_t id;  // 0: a close is expected
    } rows[] = {
            {"unknown envelope type", packedEnvelope(static_cast<PipeEnvelopeType>(9), 3, ""), 3},
            {"response from a client", packedEnvelope(PipeEnvelopeType::Response, 4, ""), 4},
            {"huge payload length", hugePayload, 5},
            {"undecodable payload", packedEnvelope(PipeEnvelopeType::Request, 6, "garbage"), 6},
            {"non-message envelope", packedEnvelope(PipeEnvelopeType::Request, 7, subscriptionRequest({"x"})), 7},
            {"message of an unknown type",
             packedEnvelope(PipeEnvelopeType::Request, 8,
                            Envelope::pack(foundation::messaging::AnyMessage{"no::Such", "x"}).unwrapUnchecked().data),
             8},
            {"parts 0", packedEnvelope(PipeEnvelopeType::Request, 9, packedPart(1, 0, 0, "p")), 9},
            {"parts 20", packedEnvelope(PipeEnvelopeType::Request, 10, packedPart(1, 0, 20, "p")), 10},
            {"part past the count", packedEnvelope(PipeEnvelopeType::Request, 11, packedPart(1, 2, 2, "p")), 11},
            {"part over 3.5 MiB",
             packedEnvelope(PipeEnvelopeType::Request, 12, packedPart(1, 0, 2, std::string(kMaxChunkSize + 1, 'p'))),
             12},
            {"not an envelope", "not an envelope", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto peer = registered("refused");
        ASSERT_TRUE(peer->send(row.datagram));
        if (row.id == 0) {
            EXPECT_TRUE(peer->waitClosed());
            continue;
        }
        ASSERT_TRUE(peer->waitCount(2));
        const auto answer = peer->received()[1].envelope;
        EXPECT_EQ(answer.type, static_cast<uint8_t>(PipeEnvelopeType::Response));
        EXPECT_EQ(answer.requestId, row.id);
        EXPECT_EQ(errorAnswerCode(answer), kPipeInvalidArgument);
    }
    EXPECT_EQ(seen.count("message"), 0u);

    const size_t before = countLog(LogSeverity::ERROR, "Pipe IPC server refused input peer:[");
    auto peer = registered("burst");
    for (uint64_t i = 0; i < kRefusedBurst; ++i) ASSERT_TRUE(peer->send(PipeEnvelopeType::Request, 100 + i, "garbage"));
    ASSERT_TRUE(peer->waitCount(1 + kRefusedBurst));
    EXPECT_EQ(countLog(LogSeverity::ERROR, "Pipe IPC server refused input peer:[") - before, 1u);
    EXPECT_EQ(countLog(LogSeverity::ERROR, "Failed to parse serialized IPC message"), 0u);
    server.reset();
}

// A peer that connects as python3, keeps the socket in a child and execs the install folder's
// QuarnBackgroundService (here a copy of sleep) is refused that name: the program read at
// accept was not it.
TEST_F(PipeFrontServer, AnExecSwappedSuiteNameClaimIsRefused) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-cryptography is not installed";
    }
    const bool asAnotherUser = ::geteuid() == 0;
    if (asAnotherUser && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    Quarn::Test::TempDir install{"qi", "/tmp"};
    ::chmod(install.path().c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::copy_file("/bin/sleep", install / "QuarnBackgroundService");
    ::chmod((install / "QuarnBackgroundService").c_str(), 0755);
    ::setenv("QUARN_INSTALL_DIR", install.path().c_str(), 1);
    auto server = makeServer();
    seen.add("start");
    server->clientConnectionChanged.add(
            foundation::WorkQueueHandle(kInlineQueue), lifetime,
            [this](const std::string& name, bool on) { seen.add((on ? "connected:" : "disconnected:") + name); }, {});
    const std::string script = install / "swap.py";
    {
        std::ofstream out(script);
        out << R"PY(
import os, socket, struct, sys, time
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
path, psk, datagram, program = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(path)
def recv_exact(n):
    buf = b''
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk: return None
        buf += chunk
    return buf
private = X25519PrivateKey.generate()
sock.sendall(struct.pack('<III', 2, 1, 1 << 26) + private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
record = recv_exact(44)
shared = private.exchange(X25519PublicKey.from_public_bytes(record[12:]))
k1, k2 = (HKDF(hashes.SHA256(), 32, psk, l).derive(shared) for l in (b'quarn-pipe-key-1', b'quarn-pipe-key-2'))
parent = os.getpid()
if os.fork() != 0:
    os.execv(program, [program, '30'])
while not os.readlink('/proc/%d/exe' % parent).endswith('QuarnBackgroundService'):
    time.sleep(0.01)
send, recv = ChaCha20Poly1305(k1), ChaCha20Poly1305(k2)
counter = 0
out = b''
for piece in (struct.pack('<I', len(datagram)), datagram):
    sealed = send.encrypt(struct.pack('<Q', counter) + bytes(4), piece, b'\0' + struct.pack('<QI', counter, len(piece)))
    out += struct.pack('<I', len(piece)) + sealed[-16:] + sealed[:-16]
    counter += 1
sock.sendall(out)
sock.settimeout(10)
try:
    head = recv_exact(4)
except OSError:
    head = None
print('answered' if head else 'closed', flush=True)
os.kill(parent, 9)
)PY";
    }
    std::vector<std::string> command;
    if (asAnotherUser) {
        command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const std::string datagram =
            packedEnvelope(PipeEnvelopeType::RegisterClient, 1, registration("QuarnBackgroundService", {}));
    command.insert(command.end(), {Quarn::Test::kPython, script, dir / "s", Quarn::Test::ToHex(pipeKey()),
                                   Quarn::Test::ToHex(std::string_view(datagram)), install / "QuarnBackgroundService"});
    const auto result = Quarn::Test::RunCommand(command);
    EXPECT_NE(result.out.find("closed"), std::string::npos) << result.out << result.err;
    EXPECT_EQ(seen.count("connected:QuarnBackgroundService"), 0u);
    EXPECT_EQ(countLog(LogSeverity::ERROR, "Pipe client identity check failed peer:[QuarnBackgroundService]"), 1u);
    ::unsetenv("QUARN_INSTALL_DIR");
    server.reset();
}

// The pipe server in a process of its own (this binary again): descriptor table
// kServerDescriptorLimit; "r" once it listens, then it ends when its command pipe closes.
TEST(PipeFrontServerHelper, Server) {
    const char* url = std::getenv("QUARN_FRONT_URL");
    if (url == nullptr) GTEST_SKIP() << "the server of the pipe flood's test";
    const rlim_t max = std::strtoul(std::getenv("QUARN_FRONT_LIMIT"), nullptr, 10);
    const rlimit limit{max, max};
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    foundation::messaging::MessageRegistryBinary registry;
    IpcServer server(apps::PipeIpcEndpoint{pipeKey(), url}, {"bgs", 0, 0}, registry);
    ::chmod(std::string(url).substr(5).c_str(), 0777);
    const int answers = std::atoi(std::getenv("QUARN_FRONT_ANSWERS"));
    const int commands = std::atoi(std::getenv("QUARN_FRONT_COMMANDS"));
    (void)!::write(answers, "r", 1);
    char c = 0;
    (void)!::read(commands, &c, 1);
    server.stop();
    ::_exit(0);
}

// kFloodConnections plain connects from another uid (65534 when run as root) at a server whose
// table holds kServerDescriptorLimit: the caps on unproven connections keep room, the socket
// file stays, and a well-behaved client registers and is answered during the flood and after.
TEST_F(PipeFrontServer, AFloodFromAnotherUidLeavesTheFrontReachable) {
    constexpr rlim_t kServerDescriptorLimit = 96;
    constexpr int kFloodConnections = 400;
    ::signal(SIGPIPE, SIG_IGN);
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir / "s";
    int ready[2], command[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(command), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(ready[0]);
        ::close(command[1]);
        ::setenv("QUARN_FRONT_URL", url.c_str(), 1);
        ::setenv("QUARN_FRONT_LIMIT", std::to_string(kServerDescriptorLimit).c_str(), 1);
        ::setenv("QUARN_FRONT_ANSWERS", std::to_string(ready[1]).c_str(), 1);
        ::setenv("QUARN_FRONT_COMMANDS", std::to_string(command[0]).c_str(), 1);
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
        const char* argv[] = {"services_ipc_server_tests", "--gtest_filter=PipeFrontServerHelper.Server", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(command[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto isSocket = [&] {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    };
    auto registersAndIsAnswered = [&] {
        RawPipePeer peer(url);
        if (!peer.connect()) return false;
        if (!peer.send(PipeEnvelopeType::RegisterClient, 1, registration("well-behaved", {}))) return false;
        return peer.waitFor([](const auto& received) { return !received.empty(); }, 10s);
    };
    int done[2], flooded[2];
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(flooded), 0);
    const pid_t flood = ::fork();
    if (flood == 0) {
        // Only system calls here: the parent runs threads.
        static int fds[kFloodConnections];
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        own.rlim_cur = own.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &own);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        for (int& fd : fds) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            for (int attempt = 0; fd >= 0 && attempt < 10; ++attempt) {
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
                ::usleep(2000);
            }
        }
        (void)!::write(flooded[1], "f", 1);
        char c = 0;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    ::close(done[0]);
    ::close(flooded[1]);
    ASSERT_EQ(::read(flooded[0], &c, 1), 1);
    EXPECT_TRUE(isSocket());
    EXPECT_TRUE(registersAndIsAnswered());  // during the flood
    (void)!::write(done[1], "q", 1);
    int status = 0;
    ::waitpid(flood, &status, 0);
    EXPECT_TRUE(isSocket());
    EXPECT_TRUE(registersAndIsAnswered());  // after it
    EXPECT_TRUE(isSocket());
    ::close(command[1]);
    ::waitpid(server, &status, 0);
    ::close(ready[0]);
    ::close(done[1]);
    ::close(flooded[0]);
}

}  // namespace
}  // namespace vel::services::ipc::test
