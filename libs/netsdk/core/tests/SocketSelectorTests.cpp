// The socket layer's selectors, virtual ports, callbacks and descriptor
// handling, on the loopback interface.
#include <netsdk/core/SocketInternal.h>

#include "Oracle.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace netsdk::test;

// Each test gets a freshly created module with its threads running, and the teardown requires that
// destroying it succeeds. Most tests leave their sockets open and rely on that step to end them.
class SocketSelectors : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs without a
    // module.
    void SetUp() override { ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0); }
    void TearDown() override { EXPECT_EQ(SocketModuleDestroy(), 0); }
};

// A plain datagram socket of the test on 127.0.0.1.
struct PlainUdp {
    PlainUdp() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free port, which getsockname then reads back. Tests can
        // therefore run side by side without agreeing on port numbers.
        sockaddr_in local = sdkAddress(0x7F000001, 0);
        ::bind(fd, sa(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd, sa(&local), &length);
        port = ntohs(local.sin_port);
        // A datagram that never arrives ends the wait after five seconds with an empty string
        // instead of hanging the test run.
        timeval wait{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~PlainUdp() { close(fd); }
    void sendTo(std::uint16_t to, const std::string& data) const {
        const sockaddr_in target = sdkAddress(0x7F000001, to);
        ::sendto(fd, data.data(), data.size(), 0, sa(&target), sizeof target);
    }
    // An empty string means a timeout, an error or an empty datagram. On a timeout the reported
    // port is 0, because the source address starts zeroed.
    std::string receive(std::uint16_t* from = nullptr) const {
        char buffer[2048];
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, sa(&source), &length);
        if (from) *from = ntohs(source.sin_port);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    int fd;
    std::uint16_t port;
};

// A plain stream listener of the test on 127.0.0.1.
struct PlainListener {
    PlainListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address = sdkAddress(0x7F000001, 0);
        ::bind(fd, sa(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, sa(&address), &length);
        // The backlog lets the kernel finish handshakes before the test calls accept, so a test
        // can connect and accept on one thread.
        listen(fd, 8);
    }
    ~PlainListener() { close(fd); }
    int fd;
    sockaddr_in address;
};

// A new descriptor is non-blocking and close-on-exec from its creation: no later flag change
// that could drop status flags. A child refuses every F_SETFL and checks what it gets.
TEST(SocketModule, DescriptorsAreBornNonBlockingAndCloseOnExec) {
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type);
        // A seccomp filter cannot be removed once installed, so it goes into a child that ends
        // with the check. The child reports through its exit code, since failures recorded there
        // would not reach the parent's results.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The filter first compares the system call number; anything but fcntl jumps three
            // instructions ahead to the allow rule. For fcntl it loads the second argument, the
            // command: F_SETFL falls through to the EPERM answer, and other commands jump one
            // ahead to the allow rule. F_GETFL and F_GETFD must keep working for the checks below.
            sock_filter filter[] = {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETFL, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
            // Without privileges the kernel accepts a filter only after no-new-privileges is set,
            // so the order of the two calls matters.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                _exit(3);
            const int fd = SocketOsOpen(AF_INET, type, 0);
            if (fd < 0) _exit(4);
            const bool nonBlocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
            const bool closeOnExec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
            // Exit code 0 means both flags are set, 1 that one is missing, 3 that the filter could
            // not be installed and 4 that no descriptor was opened. _exit skips the exit handlers
            // and buffered output copied from the parent.
            _exit(nonBlocking && closeOnExec ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(SocketModule, CreateOnceAndDestroyOnce) {
    // Without a module, destroying answers -1, and so does a second create while one exists. After
    // the last destroy, module-wide status calls answer -1 too.
    EXPECT_EQ(SocketModuleDestroy(), -1);
    ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
    EXPECT_EQ(SocketModuleCreate(10, 0, -1), -1);
    EXPECT_EQ(status(nullptr, "maxp"), kSocketPacketMax);
    EXPECT_EQ(status(nullptr, "spam"), 1);
    // The value 1 goes with a module that has its receive thread; the single-threaded test below
    // sees 0.
    EXPECT_EQ(socketdetail::module()->recvState.load(), 1);
    EXPECT_EQ(SocketModuleDestroy(), 0);
    EXPECT_EQ(SocketModuleDestroy(), -1);
    EXPECT_EQ(status(nullptr, "maxp"), -1);
}

TEST(SocketModule, ThreadsAreNamed) {
    ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
    std::set<std::string> names;
    bool ok = false;
    // Linux lists each thread of a process under /proc/<pid>/task, with its name in comm. The pid
    // is written out because the command runs in another process, where "self" would mean
    // something else.
    for (const std::string& line : runOracle("cat /proc/" + std::to_string(getpid()) + "/task/*/comm", "", ok))
        names.insert(line);
    EXPECT_TRUE(names.count("RovEvu")) << "threads seen: " << names.size();
    EXPECT_TRUE(names.count("SocketRecv"));
    EXPECT_EQ(SocketModuleDestroy(), 0);
}

TEST(SocketModule, SingleThreadedReadsDirectlyAndIdlesOnRequest) {
    // Creating with -1 starts no receive thread, so sockets are not marked for asynchronous
    // receive and a receive call reads the descriptor itself. No idle thread frees records either,
    // which lets the test look at a killed socket for as long as it needs.
    ASSERT_EQ(SocketModuleCreate(-1, 0, -1), 0);
    EXPECT_EQ(socketdetail::module()->recvState.load(), 0);
    SocketT* s = boundSocket(SOCK_DGRAM);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->asyncRecv);
    PlainUdp peer;
    peer.sendTo(localPort(s), "direct");
    sockaddr_in from{};
    EXPECT_EQ(receive(s, &from), "direct");
    EXPECT_EQ(ntohs(from.sin_port), peer.port);

    // A killed socket: the second group of selectors answers -11 until the
    // idle pass frees the record.
    ASSERT_EQ(SocketKill(s), 0);
    EXPECT_EQ(status(s, "sock"), kSocketErrNoSocket);
    EXPECT_EQ(status(s, "stat"), kSocketErrNoSocket);
    EXPECT_EQ(status(s, "serr"), kSocketErrNoSocket);
    EXPECT_EQ(control(s, "radr", 1), kSocketErrNoSocket);
    EXPECT_EQ(control(s, "pque", 4), kSocketErrNoSocket);
    // Some selectors read only the record and still answer after the kill. The family is AF_INET6
    // because the layer opens dual-stack sockets, even for callers that ask for AF_INET.
    EXPECT_EQ(status(s, "fami"), AF_INET6);
    EXPECT_EQ(status(s, "virt"), 0);
    char buffer[8];
    EXPECT_EQ(SocketRecvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr), kSocketErrNoSocket);
    // A second kill is refused, so the record cannot enter the killed list twice.
    EXPECT_EQ(SocketKill(s), -1);
    ASSERT_NE(socketdetail::module()->killed, nullptr);
    // This runs the idle pass by hand, and that pass frees the killed record. The pointer s must
    // not be used from here on.
    EXPECT_EQ(control(nullptr, "idle", 0), 0);
    EXPECT_EQ(socketdetail::module()->killed, nullptr);
    EXPECT_EQ(SocketModuleDestroy(), 0);
    // Puts the library-wide single-threaded setting back to 0, so later tests in the same process
    // do not start with it on.
    TolmLibControl(kTolmLibSingleThreaded, 0);
}

TEST_F(SocketSelectors, ModuleSelectorTable) {
    // The rows run in order, and the status checks after the loop read back what they set. The two
    // virtual port rows show refusals: 4000 was never added, and 0 is not accepted as a port.
    struct Case {
        const char* selector;
        std::int32_t value;
        std::int32_t result;
    } controls[] = {
            {"conn", 0, 0},
            {"maxp", 1000, 0},
            {"spam", 3, 0},
            {"ipvp", 0, 0},
            {"keep", 1, kSocketErrSelector},
            {"nbio", 1, kSocketErrSelector},
            {"vdel", 4000, kSocketErrSelector},
            {"vadd", 0, kSocketErrSelector},
    };
    for (const Case& c : controls)
        EXPECT_EQ(SocketControl(nullptr, fourCc(c.selector), c.value, nullptr, nullptr), c.result) << c.selector;
    EXPECT_EQ(status(nullptr, "conn"), TolmFourCc("+onl"));
    // 'conn' and 'disc' switch the state reported by status 'conn' between "+onl" and "-off"; the
    // table's first row has already brought it online.
    EXPECT_EQ(control(nullptr, "disc", 0), 0);
    EXPECT_EQ(status(nullptr, "conn"), TolmFourCc("-off"));
    EXPECT_EQ(status(nullptr, "maxp"), 1000);
    EXPECT_EQ(status(nullptr, "spam"), 3);
    EXPECT_EQ(socketdetail::module()->ipv6Preference.load(), 0);
    EXPECT_EQ(status(nullptr, "addr"), -1);
    EXPECT_EQ(status(nullptr, "what"), kSocketErrSelector);
    unsigned char mac[6];
    // The buffer size is checked: six address bytes do not fit into 4, and a socket pointer on a
    // 64-bit platform does not either. Both calls answer -1 instead of writing a part.
    EXPECT_EQ(status(nullptr, "ethr", 0, mac, 4), -1);
    SocketT* found = nullptr;
    EXPECT_EQ(status(nullptr, "bind", 1, &found, 4), -1);
    // 'idle' does nothing while the idle thread runs.
    EXPECT_EQ(control(nullptr, "idle", 0), 0);

    // 32 virtual ports, no more.
    for (int i = 0; i < kSocketVirtualPorts; ++i) EXPECT_EQ(control(nullptr, "vadd", 50000 + i), 0) << i;
    // With every place taken another port is refused. Deleting 50007 frees one place, a second
    // delete of it finds nothing, and the port refused before then fits.
    EXPECT_EQ(control(nullptr, "vadd", 49999), kSocketErrSelector);
    EXPECT_EQ(control(nullptr, "vdel", 50007), 0);
    EXPECT_EQ(control(nullptr, "vdel", 50007), kSocketErrSelector);
    EXPECT_EQ(control(nullptr, "vadd", 49999), 0);
}

TEST_F(SocketSelectors, SignalBlockingAddsAndClears) {
    sigset_t mask;
    // The signal is blocked for the calling thread, which is why the test can read the result from
    // its own mask with pthread_sigmask.
    EXPECT_EQ(control(nullptr, "siga", SIGUSR1), 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGUSR1));
    EXPECT_FALSE(sigismember(&mask, SIGUSR2));
    sigset_t before = mask;
    EXPECT_EQ(control(nullptr, "siga", 40), 0);  // beyond 32: nothing new
    // Comparing the whole mask catches a number folded into the low range, for instance 40 taken
    // modulo 32, which would block signal 8 instead.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int signal = 1; signal < 64; ++signal)
        EXPECT_EQ(sigismember(&mask, signal), sigismember(&before, signal)) << signal;
    EXPECT_EQ(control(nullptr, "siga", SIGUSR2), 0);
    // 'sigc' lifts both blocks made by the earlier 'siga' calls, although its value names no
    // signal.
    EXPECT_EQ(control(nullptr, "sigc", 0), 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGUSR1));
    EXPECT_FALSE(sigismember(&mask, SIGUSR2));
}

TEST_F(SocketSelectors, AddressMapThroughSelectors) {
    sockaddr_in6 host{};
    host.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::42", &host.sin6_addr);
    // The map hands out a virtual IPv4 address that stands for the IPv6 host, so code that knows
    // only sockaddr_in can carry it. Status '?ip6' translates back and answers 0 for an ordinary
    // address such as 127.0.0.1.
    const auto virt = static_cast<std::uint32_t>(control(nullptr, "+ip6", sizeof host, &host));
    ASSERT_TRUE(SocketAddrIsVirtual(virt));
    sockaddr_in6 back{};
    EXPECT_EQ(status(nullptr, "?ip6", static_cast<std::int32_t>(virt), &back, sizeof back), 1);
    EXPECT_EQ(ipv6Text(back), "2001:db8::42");
    EXPECT_EQ(status(nullptr, "?ip6", 0x7F000001), 0);

    sockaddr_in known = sdkAddress(virt, 0);
    sockaddr_in6 moved = host;
    inet_pton(AF_INET6, "2001:db8::43", &moved.sin6_addr);
    // '~ip6' finds the entry by its virtual address and replaces the host behind it. The virtual
    // address stays the same, so copies of it held by callers now lead to the new host.
    EXPECT_EQ(static_cast<std::uint32_t>(control(nullptr, "~ip6", sizeof moved, &known, &moved)), virt);
    EXPECT_EQ(status(nullptr, "?ip6", static_cast<std::int32_t>(virt), &back, sizeof back), 1);
    EXPECT_EQ(ipv6Text(back), "2001:db8::43");
    EXPECT_EQ(control(nullptr, "-ip6", sizeof moved, &moved), 0);
    EXPECT_EQ(control(nullptr, "-ip6", sizeof moved, &moved), -2);
    // The size is checked ahead of the lookup: this answers -1, not the -2 that the missing entry
    // gives when the size is right.
    EXPECT_EQ(control(nullptr, "-ip6", 8, &moved), -1);
    EXPECT_EQ(status(nullptr, "?ip6", static_cast<std::int32_t>(virt)), 0);
}

TEST_F(SocketSelectors, SocketSelectorTable) {
    SocketT* udp = boundSocket(SOCK_DGRAM);
    SocketT* tcp = SocketCreate(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    // The rows run in order and the checks below depend on them. For example, 'pque' with 5000 is
    // accepted but the queue is clamped, so 'psiz' later reads 1024, and 'nbio' 0 leaves the
    // stream blocking until it is turned on again.
    struct Case {
        SocketT* socket;
        const char* selector;
        std::int32_t value;
        std::int32_t result;
    } controls[] = {
            {udp, "nbio", 1, kSocketErrSelector},
            {udp, "ndly", 1, kSocketErrSelector},
            {udp, "keep", 1, kSocketErrSelector},
            {tcp, "keep", 1, kSocketErrSelector},
            {tcp, "ndly", 1, 0},
            {tcp, "nbio", 0, 0},
            {udp, "radr", 1, 0},
            {udp, "rbuf", 65536, 0},
            {udp, "sbuf", 65536, 0},
            {tcp, "soli", 2, 0},
            {udp, "pque", 30, 0},
            {tcp, "pque", 5000, 0},
            {udp, "maxr", 5000, 0},
            {udp, "maxs", 6000, 0},
            {udp, "spam", 2, 0},
            {udp, "plat", 0, 0},
            {udp, "what", 0, kSocketErrSelector},
    };
    for (const Case& c : controls)
        EXPECT_EQ(SocketControl(c.socket, fourCc(c.selector), c.value, nullptr, nullptr), c.result) << c.selector;

    // The option values are read from the kernel through the socket's own descriptor, so a
    // selector that merely records its value would not pass.
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(status(tcp, "sock"), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(fcntl(status(tcp, "sock"), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(control(tcp, "nbio", 1), 0);
    EXPECT_NE(fcntl(status(tcp, "sock"), F_GETFL) & O_NONBLOCK, 0);
    getsockopt(status(udp, "sock"), SOL_SOCKET, SO_REUSEADDR, &value, &length);
    EXPECT_EQ(value, 1);
    linger lingering{};
    length = sizeof lingering;
    getsockopt(status(tcp, "sock"), SOL_SOCKET, SO_LINGER, &lingering, &length);
    EXPECT_EQ(lingering.l_onoff, 1);
    EXPECT_EQ(lingering.l_linger, 2);
    // The socket remembers the buffer size it was given, and 0 means none was set. The recreation
    // test further down shows the size being applied to a fresh descriptor.
    EXPECT_EQ(udp->recvBufferSize, 65536);
    EXPECT_EQ(tcp->recvBufferSize, 0);

    // 'stat' tells the types apart: the bound datagram socket reads 1, while a stream that was
    // never connected reads -1. The values for 'psiz', 'maxr' and 'maxs' come from the controls
    // above.
    struct Status {
        SocketT* socket;
        const char* selector;
        std::int32_t result;
    } statuses[] = {
            {udp, "psiz", 30},   {tcp, "psiz", 1024},     {udp, "pnum", 0},
            {udp, "pdrp", 0},    {udp, "pmax", 0},        {udp, "maxr", 5000},
            {udp, "maxs", 6000}, {udp, "fami", AF_INET6}, {tcp, "fami", AF_INET6},
            {udp, "virt", 0},    {udp, "stat", 1},        {tcp, "stat", -1} /* never connected: hung up */,
            {udp, "read", 0},    {udp, "ratr", 0},        {udp, "what", kSocketErrSelector},
    };
    for (const Status& c : statuses)
        EXPECT_EQ(SocketStatus(c.socket, fourCc(c.selector), 0, nullptr, 0), c.result) << c.selector;
    EXPECT_GE(status(udp, "sock"), 0);

    // A fresh descriptor: non-blocking, dual-stack.
    const int fd = status(udp, "sock");
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Starts at 1, so a getsockopt call that fails and leaves it alone makes the check fail too.
    int v6only = 1;
    length = sizeof v6only;
    getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length);
    EXPECT_EQ(v6only, 0);
    sockaddr_in6 peer{};
    EXPECT_EQ(status(udp, "peer", 0, &peer, sizeof peer), 0);
}

TEST_F(SocketSelectors, TranslateErrorTable) {
    // EAGAIN and EINPROGRESS become 0 because "nothing yet" is an ordinary result for a
    // non-blocking socket. Several errors share a code, such as EBADF and EPIPE with -14.
    struct Case {
        int error;
        std::int32_t code;
    } cases[] = {
            {EBADF, -14},   {EPIPE, -14},       {EAGAIN, 0},        {EINPROGRESS, 0}, {ECONNRESET, -13},
            {ENOTCONN, -2}, {ECONNREFUSED, -6}, {EHOSTUNREACH, -5}, {EACCES, -7},     {EINVAL, -7},
    };
    for (const Case& c : cases) EXPECT_EQ(SocketTranslateError(-1, c.error), c.code) << c.error;
    // Only a result of -1 is translated. Other results pass through, so an old errno cannot turn
    // 12 sent bytes into an error.
    EXPECT_EQ(SocketTranslateError(12, EPIPE), 12);
    EXPECT_EQ(SocketTranslateError(0, EPIPE), 0);
}

TEST_F(SocketSelectors, SocketWithoutDescriptorAnswersNoSocket) {
    // socket() refuses the protocol; the record stays, without a descriptor.
    SocketT* s = SocketCreate(AF_INET, SOCK_STREAM, IPPROTO_UDP);
    // Creation succeeds even though no descriptor could be opened. A caller must therefore not
    // take a non-null socket as proof of a usable one.
    ASSERT_NE(s, nullptr);
    ASSERT_LT(status(s, "sock"), 0);
    ASSERT_FALSE(s->asyncRecv);
    char buffer[8];
    // Whatever errno an earlier call left behind does not change the answer.
    for (const int stale : {EAGAIN, EPIPE, 0}) {
        // By the table above, a leftover EAGAIN would translate to 0 and look like "no data yet",
        // and EPIPE would give -14. The missing descriptor has to be noticed before errno is
        // consulted.
        errno = stale;
        EXPECT_EQ(SocketRecvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr), kSocketErrNoSocket) << stale;
        EXPECT_EQ(status(s, "serr"), kSocketErrNoSocket) << stale;
    }
    EXPECT_EQ(SocketSendto(s, "x", 1, 0, nullptr, 0), kSocketErrNoSocket);
}

TEST_F(SocketSelectors, VirtualPortReceivesOnlyWhatIsPushed) {
    constexpr std::uint16_t kPort = 47123;
    // The port must be registered before the bind, because the bind is what makes the socket
    // virtual. From then on it has no descriptor, and its packets come from 'push' into a queue of
    // 4.
    ASSERT_EQ(control(nullptr, "vadd", kPort), 0);
    SocketT* s = boundSocket(SOCK_DGRAM, 0, kPort);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status(s, "virt"), 1);
    EXPECT_EQ(status(s, "sock"), -1);
    EXPECT_EQ(status(s, "psiz"), 4);
    EXPECT_EQ(localPort(s), kPort);
    SocketT* found = nullptr;
    // 'bndu' finds the socket by its bound port and writes the pointer into the caller's buffer,
    // whose size must hold a pointer.
    EXPECT_EQ(status(nullptr, "bndu", kPort, &found, sizeof found), 0);
    EXPECT_EQ(found, s);

    const sockaddr_in from = sdkAddress(0x0A000001, 999);
    // One byte larger than the limit, so the refused push below still names readable memory.
    char packet[kSocketPacketMax + 1] = "pushed";
    // The value is the length, followed by the data and the source address. The accepted push
    // returns the length and raises the 'read' indicator, which the receive further down clears
    // again.
    EXPECT_EQ(control(s, "push", 6, packet, const_cast<sockaddr_in*>(&from)), 6);
    EXPECT_EQ(status(s, "read"), 1);
    EXPECT_EQ(control(s, "push", kSocketPacketMax + 1, packet, nullptr), -1);
    sockaddr_in source{};
    EXPECT_EQ(receive(s, &source, 100), "pushed");
    EXPECT_EQ(ntohl(source.sin_addr.s_addr), 0x0A000001u);
    EXPECT_EQ(ntohs(source.sin_port), 999);
    EXPECT_EQ(status(s, "read"), 0);
    EXPECT_EQ(status(s, "pnum"), 0);

    // A push hook may take the packet instead.
    static std::atomic<int> hooked{0};
    // The hook returns 1 to say it took the packet, so 'push' answers 0 and nothing reaches the
    // queue. The counter is static because a lambda passed as a plain function pointer cannot
    // capture.
    SocketPushHook(s, nullptr, [](SocketT*, const void*, std::int32_t length, const sockaddr*, void*) -> std::int32_t {
        hooked += length;
        return 1;
    });
    EXPECT_EQ(control(s, "push", 5, packet, nullptr), 0);
    EXPECT_EQ(hooked.load(), 5);
    EXPECT_EQ(status(s, "pnum"), 0);
    const sockaddr_in again = sdkAddress(0, kPort);
    // Without a descriptor there is nothing to bind again, even to the port the socket already
    // has.
    EXPECT_EQ(SocketBind(s, sa(&again), sizeof again), kSocketErrNoSocket);
}

TEST_F(SocketSelectors, DatagramSocketIsRecreatedWhenItsDescriptorGoesBad) {
    SocketT* s = boundSocket(SOCK_DGRAM);
    ASSERT_NE(s, nullptr);
    // Takes the socket away from the receive thread, so the send is what meets the closed
    // descriptor.
    ASSERT_EQ(control(s, "arcv", 0), 0);
    ASSERT_EQ(control(s, "rbuf", 32768), 0);
    const std::uint16_t port = localPort(s);
    PlainUdp peer;
    close(status(s, "sock"));  // the descriptor goes bad behind the socket's back
    const sockaddr_in to = sdkAddress(0x7F000001, peer.port);
    // One call finds the bad descriptor, opens a new one and still sends all 5 bytes. The caller
    // sees an ordinary success, and the checks below confirm that port and buffer size were
    // carried over.
    EXPECT_EQ(SocketSendto(s, "again", 5, 0, sa(&to), sizeof to), 5);
    std::uint16_t from = 0;
    EXPECT_EQ(peer.receive(&from), "again");
    EXPECT_EQ(from, port);
    EXPECT_EQ(localPort(s), port);
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(status(s, "sock"), SOL_SOCKET, SO_RCVBUF, &size, &length);
    // Linux doubles the requested size for its own bookkeeping, so the check is for at least the
    // amount set before.
    EXPECT_GE(size, 32768);
    // And it still receives on its port.
    peer.sendTo(port, "back");
    EXPECT_EQ(receive(s), "back");
}

TEST_F(SocketSelectors, SendCallbacksMayTakeOverSends) {
    static std::atomic<int> calls{0};
    static std::atomic<std::int32_t> answer{0};
    const SocketSendCallbackT callback = [](SocketT*, std::int32_t type, const void*, std::int32_t length,
                                            const sockaddr*, void*) -> std::int32_t {
        ++calls;
        EXPECT_EQ(type, SOCK_DGRAM);
        // A positive answer claims the send, and returning the length makes it look complete to
        // the caller. Zero leaves the packet to the normal path and a negative value fails the
        // send.
        return answer.load() > 0 ? length : answer.load();
    };
    int tag = 0;
    // The value 1 adds and 0 removes; an entry is identified by function and user data together.
    // The removal at the end works once and then answers -1.
    ASSERT_EQ(control(nullptr, "sdcb", 1, reinterpret_cast<void*>(callback), &tag), 0);
    SocketSendCallbackT function = nullptr;
    void* data = nullptr;
    EXPECT_EQ(status(nullptr, "sdcf", 0, &function, 8), 0);
    EXPECT_EQ(function, callback);
    EXPECT_EQ(status(nullptr, "sdcu", 0, &data, 8), 0);
    EXPECT_EQ(data, &tag);
    // The buffer must hold a whole pointer, so 4 bytes are refused on a 64-bit platform. The value
    // is the entry's index, and 8 lies past the table's eight places.
    EXPECT_EQ(status(nullptr, "sdcf", 0, &function, 4), -1);
    EXPECT_EQ(status(nullptr, "sdcf", 8, &function, 8), -1);

    SocketT* s = boundSocket(SOCK_DGRAM);
    PlainUdp peer;
    const sockaddr_in to = sdkAddress(0x7F000001, peer.port);
    answer = 1;
    EXPECT_EQ(SocketSendto(s, "taken", 5, 0, sa(&to), sizeof to), 5);
    answer = -4;
    // The callback's own -4 does not reach the caller; a negative answer is reported as
    // kSocketErrOther.
    EXPECT_EQ(SocketSendto(s, "failed", 6, 0, sa(&to), sizeof to), kSocketErrOther);
    answer = 0;
    EXPECT_EQ(SocketSendto(s, "passed", 6, 0, sa(&to), sizeof to), 6);
    EXPECT_EQ(peer.receive(), "passed");
    EXPECT_EQ(calls.load(), 3);
    answer = 1;
    // 'scbk' 0 turns the callbacks off for this socket alone. The answer is 1 again and would
    // claim the send, so the datagram arriving and the count staying at 3 prove that the callback
    // was not asked.
    EXPECT_EQ(control(s, "scbk", 0), 0);
    EXPECT_EQ(SocketSendto(s, "direct", 6, 0, sa(&to), sizeof to), 6);
    EXPECT_EQ(peer.receive(), "direct");
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(control(nullptr, "sdcb", 0, reinterpret_cast<void*>(callback), &tag), 0);
    EXPECT_EQ(control(nullptr, "sdcb", 0, reinterpret_cast<void*>(callback), &tag), -1);
}

TEST_F(SocketSelectors, CallbacksRunFromTheIdlePassAndOnData) {
    static std::atomic<int> idleCalls{0};
    static std::atomic<int> dataCalls{0};
    SocketT* idle = boundSocket(SOCK_DGRAM);
    SocketT* data = boundSocket(SOCK_DGRAM);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(data, nullptr);
    // Without event flags the callback is driven by time alone, here every 10 ms from the idle
    // pass. Three calls show that it repeats.
    SocketCallback(idle, 0, 10, nullptr, [](SocketT*, std::int32_t, void*) -> std::int32_t {
        ++idleCalls;
        return 0;
    });
    SocketCallback(data, kSocketCallbackOnData, 0, nullptr, [](SocketT*, std::int32_t, void*) -> std::int32_t {
        ++dataCalls;
        return 0;
    });
    EXPECT_TRUE(waitFor([] { return idleCalls.load() >= 3; }));
    // The data socket was open during all those idle passes without being called, since nothing
    // had arrived for it.
    EXPECT_EQ(dataCalls.load(), 0);

    // 'nidl' brings a far-off idle call forward.
    static std::atomic<int> lateCalls{0};
    SocketT* late = boundSocket(SOCK_DGRAM);
    // After the first call the next is ten minutes away, so a second call within the wait can only
    // come from 'nidl'.
    SocketCallback(late, 0, 600000, nullptr, [](SocketT*, std::int32_t, void*) -> std::int32_t {
        ++lateCalls;
        return 0;
    });
    EXPECT_TRUE(waitFor([] { return lateCalls.load() == 1; }));  // the first call is due at once
    EXPECT_EQ(control(late, "nidl", 0), 0);
    EXPECT_TRUE(waitFor([] { return lateCalls.load() == 2; }));
    PlainUdp peer;
    peer.sendTo(localPort(data), "ping");
    EXPECT_TRUE(waitFor([] { return dataCalls.load() == 1; }));
    // The callback only announces the data. It read nothing, so the datagram is still there for a
    // normal receive.
    EXPECT_EQ(receive(data), "ping");
}

// A data callback runs on the receive thread with "lib-global" held; when it
// closes its socket, the close waits for the idle section. The idle pass
// must not wait for "lib-global" meanwhile, or the two threads deadlock.
TEST_F(SocketSelectors, CallbackMayCloseItsOwnSocket) {
    static std::atomic<bool> closed{false};
    SocketT* s = boundSocket(SOCK_DGRAM);
    ASSERT_NE(s, nullptr);
    SocketCallback(s, kSocketCallbackOnData, 0, nullptr, [](SocketT* socket, std::int32_t, void*) -> std::int32_t {
        // Long enough for the idle thread to start a pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        // The socket must not be touched after this, even by its own callback. The flag is set
        // only once the close has returned, so it doubles as the sign that no deadlock happened.
        SocketClose(socket);
        closed = true;
        return 0;
    });
    PlainUdp peer;
    peer.sendTo(localPort(s), "close me");
    // With both threads stuck, the teardown would wait for them forever, so the process ends here.
    // The flush comes first because _exit would throw away the buffered failure message.
    if (!waitFor([] { return closed.load(); }, 5000)) {
        ADD_FAILURE() << "the receive and idle threads deadlocked";
        std::fflush(nullptr);
        _exit(1);
    }
    // The close unlinks the socket and the idle pass frees its record a little later, so the test
    // polls until both lists are empty. They are read under the lock because other threads change
    // them.
    EXPECT_TRUE(waitFor([] {
        TolmCritEnter(nullptr);
        const bool freed = socketdetail::module()->killed == nullptr && socketdetail::module()->sockets == nullptr;
        TolmCritLeave(nullptr);
        return freed;
    }));
}

TEST_F(SocketSelectors, PollRaisesTheReadIndicator) {
    static std::atomic<int> dataCalls{0};
    SocketT* s = boundSocket(SOCK_DGRAM);
    ASSERT_NE(s, nullptr);
    // With asynchronous receive on, the receive thread could take the datagram before the poll
    // looks at the descriptor.
    ASSERT_EQ(control(s, "arcv", 0), 0);
    SocketCallback(s, kSocketCallbackOnData, 0, nullptr, [](SocketT*, std::int32_t, void*) -> std::int32_t {
        ++dataCalls;
        return 0;
    });
    EXPECT_EQ(control(s, "poll", 1000), 0);  // 1 ms, nothing there
    EXPECT_EQ(status(s, "read"), 0);
    PlainUdp peer;
    peer.sendTo(localPort(s), "ready");
    // The value is a time limit in microseconds, so this waits up to two seconds and returns as
    // soon as the datagram is there. The result is the number of ready sockets.
    EXPECT_EQ(control(s, "poll", 2000000), 1);
    EXPECT_EQ(status(s, "read"), 1);
    EXPECT_EQ(dataCalls.load(), 1);
    // The module-wide form polls every socket.
    EXPECT_GE(control(nullptr, "poll", 100), 1);
    // Each poll that finds data adds one, and the datagram is still unread, so the second poll
    // brings the indicator to 2. Receiving it sets the indicator back to 0.
    EXPECT_EQ(status(s, "read"), 2);
    EXPECT_EQ(receive(s), "ready");
    EXPECT_EQ(status(s, "read"), 0);
}

TEST_F(SocketSelectors, AsyncReceiveSwitchesWhileTheReceiveThreadRuns) {
    SocketT* s = boundSocket(SOCK_DGRAM);
    ASSERT_NE(s, nullptr);
    // 64 places are more than the 41 datagrams sent in this test, so a full queue cannot drop the
    // last one.
    ASSERT_EQ(control(s, "pque", 64), 0);
    PlainUdp peer;
    // Traffic keeps the receive thread walking the list while the flag flips.
    for (int i = 0; i < 40; ++i) {
        // The flag alternates between off and on, so datagrams arrive both through the queue and
        // straight from the descriptor.
        EXPECT_EQ(control(s, "arcv", i % 2), 0);
        peer.sendTo(localPort(s), "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(control(s, "arcv", 1), 0);
    peer.sendTo(localPort(s), "last");
    std::string got;
    // At most 40 datagrams stand ahead of "last", so 41 reads are enough. A read that times out
    // uses up one of them.
    for (int i = 0; i < 41 && got != "last"; ++i) got = receive(s);
    EXPECT_EQ(got, "last");
}

TEST_F(SocketSelectors, DescriptorsChangeWhileTheReceiveThreadRuns) {
    // A stream of datagrams keeps the receive thread cycling.
    SocketT* busy = boundSocket(SOCK_DGRAM);
    ASSERT_NE(busy, nullptr);
    // Room for all 300 datagrams, which nobody reads here; they only give the receive thread work.
    ASSERT_EQ(control(busy, "pque", 1024), 0);
    PlainUdp peer;
    for (int i = 0; i < 300; ++i) peer.sendTo(localPort(busy), "x");

    // Sockets the thread serves lose their descriptor to a virtual port, or
    // get a fresh one when a send finds it bad.
    constexpr std::uint16_t kFirstPort = 47200;
    for (std::uint16_t i = 0; i < 8; ++i) {
        ASSERT_EQ(control(nullptr, "vadd", kFirstPort + i), 0);
        SocketT* s = SocketCreate(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(s, nullptr);
        // The pause gives the receive thread time to start using the new descriptor. Without it
        // the bind could finish before the thread had ever seen the socket, and the overlap would
        // go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const sockaddr_in local = sdkAddress(0, kFirstPort + i);
        // Binding to a registered virtual port takes the descriptor away while the receive thread
        // may be waiting on it.
        EXPECT_EQ(SocketBind(s, sa(&local), sizeof local), 0);
        EXPECT_EQ(status(s, "virt"), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    SocketT* renewed = boundSocket(SOCK_DGRAM);
    ASSERT_NE(renewed, nullptr);
    const sockaddr_in to = sdkAddress(0x7F000001, peer.port);
    for (int i = 0; i < 8; ++i) {
        // Closing the descriptor directly leaves the socket with a stale number. The pauses on
        // both sides let the receive thread meet first the bad descriptor and then the renewed
        // one.
        close(status(renewed, "sock"));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(SocketSendto(renewed, "again", 5, 0, sa(&to), sizeof to), 5);
        EXPECT_EQ(peer.receive(), "again");
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

TEST_F(SocketSelectors, StreamServedByTheReceiveThreadConnects) {
    PlainListener listener;
    const sockaddr_in local = listener.address;
    for (int i = 0; i < 3; ++i) {
        SocketT* s = SocketCreate(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(control(s, "arcv", 1), 0);
        // The receive thread looks at the socket at least every 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // A stream that was never connected reports -1 for 'stat', as the selector table shows.
        // The receive thread has already seen the socket in that state, and this must not stop it
        // from connecting now.
        EXPECT_EQ(SocketConnect(s, sa(&local), sizeof local), 0);
        const int peer = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        // The connect call may return before the handshake is finished, so the connected state has
        // to be waited for.
        EXPECT_TRUE(waitFor([&] { return status(s, "stat") == 1; }));
        ASSERT_EQ(::send(peer, "hi", 2, MSG_NOSIGNAL), 2);
        char buffer[8];
        std::int32_t n = 0;
        // Waiting for anything but 0 also ends on an error, which the check for 2 bytes then
        // reports at once instead of after the full wait.
        EXPECT_TRUE(waitFor([&] { return (n = SocketRecvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr)) != 0; }));
        EXPECT_EQ(n, 2);
        close(peer);
    }
}

TEST_F(SocketSelectors, ImportedDescriptorIsReleasedOpen) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = sdkAddress(0x7F000001, 0);
    ASSERT_EQ(::bind(fd, sa(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(fd, sa(&local), &length);
    // The socket takes its type and local address from the descriptor it is given. Release, unlike
    // a close, hands that descriptor back open.
    SocketT* s = SocketImport(fd);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status(s, "sock"), fd);
    EXPECT_EQ(s->type, SOCK_DGRAM);
    EXPECT_EQ(localPort(s), ntohs(local.sin_port));
    EXPECT_EQ(SocketImport(-1), nullptr);
    EXPECT_EQ(SocketRelease(s), 0);
    // The record is freed later, on the idle pass. Checking the descriptor earlier could miss a
    // close that happens only when the record goes.
    EXPECT_TRUE(waitFor([] {
        TolmCritEnter(nullptr);
        const bool freed = socketdetail::module()->killed == nullptr;
        TolmCritLeave(nullptr);
        return freed;
    }));
    // On a closed descriptor fcntl would answer -1. The flag being unchanged also shows that
    // import and release left it alone.
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open
    close(fd);
}

TEST_F(SocketSelectors, RefusedConnectionEndsInClosedState) {
    PlainUdp unused;  // a port with no stream listener
    SocketT* s = SocketCreate(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = sdkAddress(0x7F000001, unused.port);
    const std::int32_t result = SocketConnect(s, sa(&to), sizeof to);
    // On loopback the refusal may arrive during the call or just after it, so both results are
    // accepted. The closed state that follows is the part that must hold.
    EXPECT_TRUE(result == 0 || result == kSocketErrRefused) << result;
    EXPECT_TRUE(waitFor([&] { return status(s, "stat") == -1; }));
}

TEST_F(SocketSelectors, NegativeSendLengthSendsNothing) {
    PlainListener listener;
    const sockaddr_in local = listener.address;
    SocketT* s = SocketCreate(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(SocketConnect(s, sa(&local), sizeof local), 0);
    const int peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(waitFor([&] { return status(s, "stat") == 1; }));

    // Readable memory well past the data, as a heap has it: a length below 0
    // taken as a huge unsigned count would send all of it to the peer.
    constexpr std::size_t kMapped = 4 << 20;
    // 4 MiB of mapped memory lets an overlong send go through instead of failing with EFAULT, so
    // the peer would really receive the extra bytes.
    void* region = mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    char* data = static_cast<char*>(region);
    std::memset(data, 'k', kMapped);
    for (const std::int32_t bad : {-1, -4096})
        EXPECT_EQ(SocketSendto(s, data, bad, 0, nullptr, 0), kSocketErrOther) << bad;
    EXPECT_EQ(status(s, "serr"), kSocketErrOther);
    // The refused sends leave the connection usable. Had they sent anything, it would stand ahead
    // of these two bytes in the stream.
    EXPECT_EQ(SocketSendto(s, data, 2, 0, nullptr, 0), 2);
    munmap(region, kMapped);
    char received[64];
    // Peeking leaves the data in place, so the read after it still sees everything that arrived.
    // Exactly 2 bytes there means that the negative lengths sent nothing.
    ASSERT_TRUE(waitFor([&] { return ::recv(peer, received, sizeof received, MSG_DONTWAIT | MSG_PEEK) >= 2; }));
    EXPECT_EQ(::recv(peer, received, sizeof received, MSG_DONTWAIT), 2);
    close(peer);
}

// 'ethr' reports the link-level address that `ip link` shows for the first
// up, non-loopback interface.
TEST_F(SocketSelectors, LinkAddressMatchesIpLink) {
    bool ok = false;
    const auto lines = runOracle("ip -o link show up", "", ok);
    // Without the tool there is nothing to compare with, so the test is skipped and not failed.
    if (!ok) GTEST_SKIP() << "ip (iproute2) is not available";
    std::string expected;
    std::string name;
    for (const std::string& line : lines) {
        if (line.find("LOOPBACK") != std::string::npos) continue;
        const auto at = line.find("link/ether ");
        if (at == std::string::npos) continue;
        // 11 is the length of "link/ether " and 17 that of six hex pairs with five colons.
        expected = line.substr(at + 11, 17);
        const auto colon = line.find(": ");
        // The name stands between the first ": " and the next colon. From "2: eth0@if5: <" this
        // takes "eth0@if5", and the next step cuts it at the '@' to "eth0".
        name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
        name = name.substr(0, name.find('@'));
        break;
    }
    unsigned char mac[6] = {};
    const std::int32_t result = status(nullptr, "ethr", 0, mac, sizeof mac);
    if (expected.empty()) {
        // A machine whose only active interface is loopback, or one without an Ethernet address,
        // has nothing to report.
        EXPECT_EQ(result, -1);
    } else {
        ASSERT_EQ(result, 0);
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                      mac[5]);
        EXPECT_EQ(text, expected) << name;
        // Naming the interface that was found must lead to the same address. 'macx' is given 8
        // bytes here, and the first six have to match what 'ethr' returned.
        SocketLinkInterface(name.c_str());
        unsigned char again[8] = {};
        EXPECT_EQ(status(nullptr, "macx", 0, again, sizeof again), 0);
        EXPECT_EQ(std::memcmp(again, mac, 6), 0);
    }
    // A name that does not exist gives -1 and no fallback to another interface. The null
    // afterwards removes the choice, so later tests are not tied to this name.
    SocketLinkInterface("no-such-if0");
    EXPECT_EQ(status(nullptr, "ethr", 0, mac, sizeof mac), -1);
    SocketLinkInterface(nullptr);
}

}  // namespace
