// The gRPC road against hostile local peers: invalid chunks are refused as any invalid message,
// and idle TCP connections that never start TLS are closed after kGrpcHandshakeTimeoutMs, so a
// flood of them cannot hold the front.

#include "ServerTestSupport.h"

#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <csignal>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vel::services::ipc::test {
namespace {

using namespace std::chrono_literals;

constexpr int kIdleFlood = 300;                     // stays inside this process's own descriptor limit
constexpr rlim_t kGrpcServerDescriptorLimit = 256;  // the flooded server's own table
constexpr int kGrpcFlood = 400;                     // well past it

std::string packedPart(uint64_t nonce, uint32_t part, uint32_t parts, std::string data) {
    return Envelope::pack(PartialMessage{nonce, part, parts, std::move(data)}).unwrapUnchecked().data;
}

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (::readdir(fds) != nullptr) ++n;
        ::closedir(fds);
    }
    return n;
}

TEST_F(ServerTest, InvalidChunksAreRefusedWithInvalidArgument) {
    auto server = makeServer();
    RawClient raw(certificates, server->port());
    const std::string parts[] = {packedPart(1, 0, 0, "p"), packedPart(1, 0, 20, "p"), packedPart(1, 2, 2, "p"),
                                 packedPart(1, 0, 2, std::string(kMaxChunkSize + 1, 'p'))};
    for (const auto& part : parts) {
        const auto status = raw.create(part);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "Invalid IPC message part");
    }
    EXPECT_TRUE(raw.create(packedPart(2, 0, 2, "p")).ok());  // a valid part is still taken
    server.reset();
}

// Bound stated: 4 requests in flight (ipc.server.maxRequestsInFlight, lowered). While the
// owner holds every request it got, only 4 of 20 concurrent calls of one connection are
// answered; once they are let go of, the rest are.
TEST_F(ServerTest, RequestsInFlightOfOneConnectionStayWithinTheirBound) {
    IpcServerOptions options{"bgs", 0, 0};
    options.maxRequestsInFlight = 4;
    auto server = makeServer(0, options, false);
    std::mutex mutex;
    std::vector<foundation::messaging::MessagePtr> held;
    server->messageReceived.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                [&](const foundation::messaging::MessagePtr& message) {
                                    std::lock_guard lock(mutex);
                                    held.push_back(message);
                                },
                                {});
    RawClient raw(certificates, server->port());
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (uint32_t i = 0; i < 20; ++i) {
        callers.emplace_back([&, i] {
            if (raw.create(packAnyMessage(makeNote("r", i)).unwrapUnchecked().packedData).ok()) ++answered;
        });
    }
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mutex);
            if (held.size() == 20) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The first four are answered; on a slow run their answers may take a while to arrive.
    for (int i = 0; i < 500 && answered.load() < 4; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answered.load(), 4);
    for (int round = 0; round < 200 && answered.load() < 20; ++round) {
        {
            std::lock_guard lock(mutex);
            held.clear();
        }
        std::this_thread::sleep_for(20ms);
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 20);
    server.reset();
}

// A child holding N idle TCP connections to 127.0.0.1:port until doneRead gets a byte or
// closes. Only system calls in it: the parent runs gRPC's threads.
template <size_t N>
pid_t floodLoopback(int port, int doneRead) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    static int fds[N];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int& fd : fds) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    char c = 0;
    (void)!::read(doneRead, &c, 1);
    ::_exit(0);
}

// kIdleFlood plain TCP connects from a child process that never speak: the server closes them
// after its handshake time-out (kGrpcHandshakeTimeoutMs), and a call goes through all along.
TEST_F(ServerTest, IdleTcpConnectionsAreClosedAfterTheHandshakeTimeout) {
    auto server = makeServer();
    const int port = server->port();
    RawClient raw(certificates, port);
    ASSERT_TRUE(raw.create(packAnyMessage(makeNote("first", 1)).unwrapUnchecked().packedData).ok());
    const size_t before = openDescriptors();
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = floodLoopback<kIdleFlood>(port, done[0]);
    ::close(done[0]);
    // The server took them: however loaded the machine, within the deadline.
    size_t flooded = openDescriptors();
    for (int i = 0; i < 600 && flooded <= before + kIdleFlood / 2; ++i) {
        std::this_thread::sleep_for(50ms);
        flooded = openDescriptors();
    }
    EXPECT_GT(flooded, before + kIdleFlood / 2);
    EXPECT_TRUE(raw.create(packAnyMessage(makeNote("during", 2)).unwrapUnchecked().packedData).ok());
    bool dropped = false;
    for (int i = 0; i < 300 && !dropped; ++i) {
        std::this_thread::sleep_for(100ms);
        dropped = openDescriptors() < before + 20;
    }
    EXPECT_TRUE(dropped) << "before " << before << ", flooded " << flooded << ", now " << openDescriptors();
    EXPECT_TRUE(raw.create(packAnyMessage(makeNote("after", 3)).unwrapUnchecked().packedData).ok());
    (void)!::write(done[1], "q", 1);
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    server.reset();
}

// The gRPC server in a process of its own (this binary again): its certificates from the
// folder named, its descriptor table kGrpcServerDescriptorLimit; it writes its port, then ends
// when its command pipe closes.
TEST(GrpcFrontHelper, Server) {
    const char* certificates = std::getenv("QUARN_GRPC_CERTS");
    if (certificates == nullptr) GTEST_SKIP() << "the server of the gRPC descriptor flood's test";
    const rlim_t max = std::strtoul(std::getenv("QUARN_GRPC_LIMIT"), nullptr, 10);
    const rlimit limit{max, max};
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    foundation::messaging::MessageRegistryBinary registry;
    foundation::messaging::registerBinaryMessage<Note>(registry);
    const std::string dir = certificates;
    grpc::SslServerCredentialsOptions options;
    options.pem_root_certs = Quarn::Test::ReadFile(dir + "/ca.pem");
    options.pem_key_cert_pairs.push_back(
            {Quarn::Test::ReadFile(dir + "/server.key"), Quarn::Test::ReadFile(dir + "/server.pem")});
    IpcServer server(options, 0, {"bgs", 0, 0}, registry);
    const int answers = std::atoi(std::getenv("QUARN_GRPC_ANSWERS"));
    const int commands = std::atoi(std::getenv("QUARN_GRPC_COMMANDS"));
    const std::string port = std::to_string(server.port()) + "\n";
    (void)!::write(answers, port.data(), port.size());
    char c = 0;
    (void)!::read(commands, &c, 1);
    server.stop();
    ::_exit(0);
}

// The gRPC server's table (kGrpcServerDescriptorLimit) filled with idle TCP connects from
// another process: once they are gone, calls go through again.
TEST_F(ServerTest, AFullDescriptorTableNeverEndsTheGrpcListener) {
#if defined(QUARN_ASAN)
    // UBSan's vptr check probes memory through a pipe of its own: in a process whose descriptor
    // table is full that probe fails and the check reports an error that is not there.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer cannot check a process whose descriptor table is full; "
                    "runs in the release and tsan presets";
#endif
    ::signal(SIGPIPE, SIG_IGN);
    int ready[2], command[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(command), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(ready[0]);
        ::close(command[1]);
        ::setenv("QUARN_GRPC_CERTS", certificates.path("").c_str(), 1);
        ::setenv("QUARN_GRPC_LIMIT", std::to_string(kGrpcServerDescriptorLimit).c_str(), 1);
        ::setenv("QUARN_GRPC_ANSWERS", std::to_string(ready[1]).c_str(), 1);
        ::setenv("QUARN_GRPC_COMMANDS", std::to_string(command[0]).c_str(), 1);
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
        const char* argv[] = {"services_ipc_server_tests", "--gtest_filter=GrpcFrontHelper.Server", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(command[0]);
    // Its first line comes after its start.
    const std::string line = Quarn::Test::ReadLine(ready[0], Quarn::Test::kEventWait).value_or("");
    ASSERT_FALSE(line.empty()) << "the server child never named its port";
    const int port = std::stoi(line);
    {
        RawClient raw(certificates, port);
        EXPECT_TRUE(raw.create(packAnyMessage(makeNote("before", 1)).unwrapUnchecked().packedData).ok());
    }
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t flood = floodLoopback<kGrpcFlood>(port, done[0]);
    ::close(done[0]);
    std::this_thread::sleep_for(2s);
    (void)!::write(done[1], "q", 1);
    ::close(done[1]);
    int status = 0;
    ::waitpid(flood, &status, 0);
    bool served = false;
    for (int i = 0; i < 20 && !served; ++i) {
        RawClient raw(certificates, port);
        grpc::ClientContext context;
        raw.prepare(context);
        context.set_deadline(std::chrono::system_clock::now() + 2s);
        BinaryMessage request;
        request.set_messagedata(packAnyMessage(makeNote("after", 2)).unwrapUnchecked().packedData);
        google::protobuf::Empty empty;
        served = raw.stub().CreateRequest(&context, request, &empty).ok();
    }
    EXPECT_TRUE(served);
    ::close(command[1]);
    ::waitpid(server, &status, 0);
    ::close(ready[0]);
}

}  // namespace
}  // namespace vel::services::ipc::test
