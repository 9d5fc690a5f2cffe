// The gRPC road against hostile local peers: invalid chunks are refused as any invalid message,
// and idle TCP connections that never start TLS are closed after kGrpcHandshakeTimeoutMs, so a
// flood of them cannot hold the front.

#include "ServerTestSupport.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vel::services::ipc::test {
namespace {

using namespace std::chrono_literals;

constexpr int kIdleFlood = 300;  // stays inside this process's own descriptor limit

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
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls here: the parent runs gRPC's threads.
        static int fds[kIdleFlood];
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int& fd : fds) {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        char c = 0;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    ::close(done[0]);
    std::this_thread::sleep_for(1s);
    const size_t flooded = openDescriptors();
    EXPECT_GT(flooded, before + kIdleFlood / 2);  // the server took them
    EXPECT_TRUE(raw.create(packAnyMessage(makeNote("during", 2)).unwrapUnchecked().packedData).ok());
    bool dropped = false;
    for (int i = 0; i < 100 && !dropped; ++i) {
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

}  // namespace
}  // namespace vel::services::ipc::test
