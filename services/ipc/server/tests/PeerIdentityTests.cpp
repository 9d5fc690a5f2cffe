#include <vel/services/ipc/PeerIdentity.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>
#include <string>

namespace vel::services::ipc {
namespace {

TEST(PeerRule, Table) {
    struct Case {
        uint32_t peerUid;
        const char* executable;
        const char* name;
        uint32_t serverUid;
        bool allowed;
    };
    const char* folder = "/opt/quarn/bin";
    const Case cases[] = {
            {0, "", "QuarnDesktop", 1000, true},                                 // root peers pass
            {1000, "/usr/bin/python3", "some-tool", 1000, true},                 // not a suite name
            {1000, "/usr/bin/python3", "QuarnDesktop", 1000, false},             // claims a suite program
            {1000, "/opt/quarn/bin/QuarnDesktop", "QuarnDesktop", 1000, true},   // is that program
            {1000, "/opt/quarn/bin/QuarnUpdater", "QuarnDesktop", 1000, false},  // another one
            {1000, "/opt/quarn/bin/sub/QuarnDesktop", "QuarnDesktop", 1000, false},
            {1000, "/opt/quarn/bin/../bin/QuarnDesktop", "QuarnDesktop", 1000, true},
            {1001, "/opt/quarn/bin/QuarnDesktop", "QuarnDesktop", 1000, false},  // another user
            {65534, "/opt/quarn/bin/QuarnDesktop", "QuarnDesktop", 0, true},     // any user for a root server
            {65534, "/tmp/QuarnDesktop", "QuarnDesktop", 0, false},
            {65534, "", "QuarnDesktop", 0, false},  // executable unseen
            {65534, "", "", 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peerRuleHolds(c.peerUid, c.executable, c.name, c.serverUid, folder), c.allowed)
                << c.peerUid << " " << c.executable << " " << c.name;
    }
    EXPECT_TRUE(peerRuleHolds(1000, "/opt/quarn/bin/QuarnDesktop", "QuarnDesktop", 1000, "/opt/quarn/bin/"));
}

TEST(PeerRule, InstallFolder) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string own(self);
    // This test binary may claim its own name from its own folder, and no suite name.
    EXPECT_TRUE(peerMayClaim(1000, ::getpid(), own.substr(own.rfind('/') + 1), 1000, own.substr(0, own.rfind('/'))));
    EXPECT_FALSE(peerMayClaim(1000, ::getpid(), "QuarnDesktop", 1000, own.substr(0, own.rfind('/'))));
}

TEST(PeerLookup, OwnConnectionNamesThisProcess) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in own{};
    length = sizeof own;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length);
    const uint16_t serverPort = ntohs(address.sin_port);
    const PeerProcess peer = findLoopbackPeer("ipv4:127.0.0.1:" + std::to_string(ntohs(own.sin_port)), serverPort);
    EXPECT_TRUE(peer.found);
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.pid, ::getpid());
    for (const char* bad : {"", "unix:/tmp/x", "ipv4:127.0.0.1:", "ipv4:127.0.0.1:99999", "ipv4:127.0.0.1:1x"}) {
        EXPECT_FALSE(findLoopbackPeer(bad, serverPort).found) << bad;
    }
    ::close(client);
    ::close(listener);
}

// The gRPC road's exec swap: this process connects and its child, holding the same socket,
// execs the install folder's QuarnBackgroundService (a copy of sleep here). While this process
// (another program) holds the socket too, the name is refused; once only the real program
// holds it, it passes.
TEST(PeerLookup, EveryHolderOfTheSocketMustBeTheClaimedProgram) {
    Quarn::Test::TempDir install{"qh", "/tmp"};
    const std::string program = install / "QuarnBackgroundService";
    std::filesystem::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited across the child's exec
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in own{};
    length = sizeof own;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length);
    const std::string grpcPeer = "ipv4:127.0.0.1:" + std::to_string(ntohs(own.sin_port));
    const uint16_t serverPort = ntohs(address.sin_port);
    const pid_t child = ::fork();
    if (child == 0) {
        const char* argv[] = {program.c_str(), "30", nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    // A user of the server's own, not root (root passes any name).
    constexpr uint32_t kUser = 4321;
    for (int i = 0; i < 200; ++i) {
        if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").string() == program) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PeerProcess peer = findLoopbackPeer(grpcPeer, serverPort);
    ASSERT_TRUE(peer.found);
    EXPECT_EQ(peer.holders.size(), 2u);
    EXPECT_FALSE(holdersMayClaim(kUser, peer.holders, "QuarnBackgroundService", kUser, install.path()));
    EXPECT_TRUE(holdersMayClaim(kUser, peer.holders, "some-tool", kUser, install.path()));
    ::close(client);
    peer = findLoopbackPeer(grpcPeer, serverPort);
    ASSERT_TRUE(peer.found);
    EXPECT_EQ(peer.holders, std::vector<int32_t>{static_cast<int32_t>(child)});
    EXPECT_TRUE(holdersMayClaim(kUser, peer.holders, "QuarnBackgroundService", kUser, install.path()));
    EXPECT_TRUE(holdersMayClaim(kUser, {}, "some-tool", kUser, install.path()));
    EXPECT_FALSE(holdersMayClaim(kUser, {}, "QuarnBackgroundService", kUser, install.path()));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(listener);
}

// What a reported pid must be; a process of another user as the sender is in the content
// component's tests.
TEST(PeerPid, RefusedUnlessTheConnectionsUserRunsIt) {
    IpcSender sender;
    sender.peerKnown = true;
    sender.uid = ::getuid();
    const int32_t self = ::getpid();
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);

    EXPECT_EQ(isPidOfPeer(sender, self, ""), sender.uid != 0);  // never root
    EXPECT_FALSE(isPidOfPeer(sender, self, "QuarnDesktop"));    // not that program
    EXPECT_FALSE(isPidOfPeer(sender, dead, ""));
    EXPECT_FALSE(isPidOfPeer(sender, 0, ""));
    EXPECT_FALSE(isPidOfPeer(sender, -1, ""));
    IpcSender other = sender;
    other.uid = sender.uid + 1;
    EXPECT_FALSE(isPidOfPeer(other, self, ""));
    IpcSender unknown = sender;
    unknown.peerKnown = false;
    EXPECT_FALSE(isPidOfPeer(unknown, self, ""));
}

}  // namespace
}  // namespace vel::services::ipc
