/*
 * Checks the reading of the kernel's TCP socket tables in two ways: against fixed text with known
 * addresses, ports, states and uids, and against live loopback sockets that the tests open
 * themselves. The live tests bind to port 0, learn the chosen port afterwards and look for it in a
 * table read while the sockets are still open. Ports pick the row, and the row's inode leads to
 * the process that holds the socket. A spawned helper supplies a row whose uid differs from the
 * test's own.
 */
#include <vel/platform/ProcNetTcp.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// Handed to posix_spawn so that the helper runs with this process's environment.
extern char** environ;

namespace {

using vel::platform::TcpSocketEntry;

// Rows as a little-endian kernel prints them.
constexpr const char* kTcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0\n"
        "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1002 1 0\n"
        "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 65534        0 1003 1 0\n"
        "   3: 0A00000A:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 1004 1 0\n"
        "   4: garbage row\n";
// An IPv6 address is printed as four 32-bit words, each in the machine's byte order: the last word
// of ::1 shows as 01000000, and the ffff of a mapped IPv4 address as FFFF0000. Ports are plain
// hexadecimal, so 1F90 is 8080 and 1F91 is 8081.
constexpr const char* kTcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1234        0 2001 1 0\n"
        "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1235        0 2002 1 0\n"
        "   2: 00000000000000000000000000000000:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1236        0 2003 1 0\n";

TEST(ProcNetTcp, RowsOfBothTablesRead) {
    const auto v4 = vel::platform::parseProcNetTcp(kTcp, false);
    // Fatal on a mismatch, because the checks below index into the vector.
    ASSERT_EQ(v4.size(), 4u);  // the garbage row is left out
    EXPECT_EQ(v4[0].localPort, 8080);
    EXPECT_EQ(v4[0].localAddress[0], 127);
    EXPECT_EQ(v4[0].localAddress[3], 1);
    EXPECT_TRUE(v4[0].localIsLoopback());
    EXPECT_TRUE(v4[1].localIsWildcard());
    EXPECT_EQ(v4[1].uid, 1000u);
    // State 01 in the text is an established connection; the listeners carry 0A.
    EXPECT_EQ(v4[2].state, TcpSocketEntry::kEstablished);
    EXPECT_EQ(v4[2].remotePort, 0xD431);
    EXPECT_EQ(v4[2].inode, 1003u);
    EXPECT_FALSE(v4[3].localIsLoopback());
    EXPECT_FALSE(v4[3].localIsWildcard());

    const auto v6 = vel::platform::parseProcNetTcp(kTcp6, true);
    ASSERT_EQ(v6.size(), 3u);
    EXPECT_TRUE(v6[0].localIsLoopback());  // ::1
    EXPECT_EQ(v6[0].localAddress[15], 1);
    EXPECT_TRUE(v6[1].localIsLoopback());  // ::ffff:127.0.0.1
    EXPECT_TRUE(v6[2].localIsWildcard());

    // IPv4 rows go in before IPv6 rows, and the uids expected below follow that order: 0 from the
    // first table, then 1234 and 1235. The two wildcard listeners drop out by port, since they sit
    // on 80 and 8081.
    std::vector<TcpSocketEntry> table = v4;
    table.insert(table.end(), v6.begin(), v6.end());
    const auto listeners = vel::platform::loopbackListenersOnPort(table, 8080);
    std::vector<uint32_t> uids;
    for (const auto& entry : listeners) uids.push_back(entry.uid);
    // The established row and the one on 10.0.0.10 cannot answer a loopback connect.
    EXPECT_EQ(uids, (std::vector<uint32_t>{0, 1234, 1235}));
}

// Our own listener shows with our uid.
TEST(ProcNetTcp, OwnListenerHasOwnUid) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The port stays zero, which lets the kernel choose a free one at bind, so the test cannot
    // clash with a service already running.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    // Replaces the zero port in address with the one the kernel chose, still in network byte
    // order.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);

    // The table is a snapshot and has to be taken before the listener is closed, as its row goes
    // away with it. The checks on the copy can wait until after the close.
    std::vector<TcpSocketEntry> table;
    ASSERT_TRUE(vel::platform::readProcNetTcp(table));
    const auto listeners = vel::platform::loopbackListenersOnPort(table, port);
    ::close(fd);
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].uid, ::geteuid());
    EXPECT_FALSE(listeners[0].ipv6);
}

// Both ends of a loopback connection in this process: the connecting end is
// found by its ports and names this process as its holder.
TEST(ProcNetTcp, ConnectingSocketAndItsProcess) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes the handshake into the listen backlog, so the connect below returns
    // without an accept and one thread can play both ends.
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t serverPort = ntohs(address.sin_port);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The client was not bound, so connect gave it a port; getsockname is how the test learns it.
    sockaddr_in own{};
    length = sizeof own;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
    const uint16_t clientPort = ntohs(own.sin_port);

    std::vector<TcpSocketEntry> table;
    ASSERT_TRUE(vel::platform::readProcNetTcp(table));
    // Both ends of a connection have the same two ports, in swapped places. Passing the client's
    // port first, as the local one, selects the connecting end rather than the server's.
    const TcpSocketEntry* entry = vel::platform::loopbackConnection(table, clientPort, serverPort);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->uid, ::geteuid());
    // The row's inode is the number that /proc/<pid>/fd shows as socket:[inode], which is what
    // ties a row to a process.
    EXPECT_EQ(vel::platform::processHoldingSocket(entry->inode), ::getpid());
    // The kernel asked by port gives the same row.
    TcpSocketEntry asked;
    // Two separate answers: the return value tells whether the kernel could be asked, found
    // whether it knows such a connection. The last lookup of this test succeeds and finds nothing.
    bool found = false;
    ASSERT_TRUE(vel::platform::lookupLoopbackConnection(clientPort, serverPort, asked, found));
    ASSERT_TRUE(found);
    // Equal inodes show that both ways reached the same socket, not just one with the same ports.
    EXPECT_EQ(asked.inode, entry->inode);
    EXPECT_EQ(asked.uid, entry->uid);
    EXPECT_EQ(asked.localAddress, entry->localAddress);
    EXPECT_EQ(asked.remoteAddress, entry->remoteAddress);
    // The listener's side is not a connection from the client port.
    EXPECT_EQ(vel::platform::loopbackConnection(table, serverPort, serverPort), nullptr);
    // found is still true from the lookup above, so the check after this also shows that a miss
    // resets it.
    ASSERT_TRUE(vel::platform::lookupLoopbackConnection(serverPort, serverPort, asked, found));
    EXPECT_FALSE(found);
    // Inode 0 stands for a row without an open socket file behind it; the answer is pid 0, no
    // process.
    EXPECT_EQ(vel::platform::processHoldingSocket(0), 0);
    ::close(client);
    ::close(listener);
}

// The lookup gets two ports and no address family, so it has to come upon the IPv6 connection by
// itself and report the family in ipv6.
TEST(ProcNetTcp, KernelAskedByPortFindsAnIpv6LoopbackConnection) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) GTEST_SKIP() << "no IPv6 here";
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // A kernel can offer IPv6 sockets while ::1 is not configured. That is a property of the
    // machine, so the test is skipped rather than failed.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(listener);
        GTEST_SKIP() << "no ::1 here";
    }
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in6 own{};
    length = sizeof own;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
    TcpSocketEntry asked;
    bool found = false;
    ASSERT_TRUE(vel::platform::lookupLoopbackConnection(ntohs(own.sin6_port), ntohs(address.sin6_port), asked, found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(asked.ipv6);
    EXPECT_TRUE(asked.localIsLoopback());
    EXPECT_EQ(asked.uid, ::geteuid());
    EXPECT_EQ(vel::platform::processHoldingSocket(asked.inode), ::getpid());
    ::close(client);
    ::close(listener);
}

// A listener of the unprivileged user, started by root; it stops when its
// standard input closes.
TEST(ProcNetTcp, ListenerOfAnotherUserShowsItsUid) {
    // Changing to another uid takes privileges that an ordinary user lacks.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as uid 65534";
    QUARN_REQUIRE_TOOL("setpriv");
    // toChild becomes the helper's standard input and keeps it alive as long as its write end is
    // open here; fromChild carries back the line with the port.
    int toChild[2];
    int fromChild[2];
    // The pipe ends close at exec, while the copies made by dup2 on descriptors 0 and 1 stay open.
    // Otherwise the helper would hold the write end of its own input and its read would not end.
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string setpriv = Quarn::Test::FindTool("setpriv");
    std::vector<std::string> args = {setpriv,
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     Quarn::Test::kPython,
                                     "-c",
                                     "import socket, sys\n"
                                     "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
                                     "print(s.getsockname()[1], flush=True)\n"
                                     "sys.stdin.read()\n"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged and alive until the spawn
    // is done.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, setpriv.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ASSERT_EQ(spawned, 0);
    // The helper prints its port after listen, so once the line is here the row is in the kernel's
    // table.
    const std::string line =
            Quarn::Test::ReadLine(fromChild[0], Quarn::Test::kEventWait).value_or("");  // after its start
    ::close(fromChild[0]);

    std::vector<TcpSocketEntry> table;
    // Read while the helper still waits on its input. The result is checked after the helper has
    // been reaped, so a failed check leaves no process behind.
    const bool read = vel::platform::readProcNetTcp(table);
    ::close(toChild[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(read);
    // Empty when no port arrived within the wait; std::stoi would throw on it.
    ASSERT_FALSE(line.empty());
    const auto listeners = vel::platform::loopbackListenersOnPort(table, static_cast<uint16_t>(std::stoi(line)));
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].uid, 65534u);
}

}  // namespace
