/*
 * Exercises MachPort and MachPortSet over real Unix sequenced-packet sockets, both between ports
 * of one process and against peers that write the record bytes themselves. Raw peers connect to
 * the socket path of a checked-in service and pass descriptors as ancillary data; the port under
 * test then hands out the payload, a carried right and the sender's token. Several tests take
 * OpenFdCount once their fixture stands and compare it at the end, so whatever was opened in
 * between must be released first. A connection is let go once a receive sees it closed, which is
 * why a Recv with time-out 0 comes before some of those comparisons.
 */
#include <ambrel/mac/MachPort.h>

#include "PortTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Ambrel::Mac;
using PortTest::OpenFdCount;
using PortTest::ServiceEnvironment;

namespace {

// Copies in the machine's byte order, which equals the '<' packing of the python scripts on a
// little-endian host. Nothing checks the bounds: at + 4 must not pass the record's end.
void put32(std::vector<uint8_t>& record, size_t at, uint32_t value) { std::memcpy(&record[at], &value, 4); }

// Fills the same offsets as the python scripts: the kind at byte 20, n at byte 40, the payload
// from byte 44. The payload stays zero, so PortRecord(4) announces four zero bytes.
std::vector<uint8_t> PortRecord(uint32_t n) {
    std::vector<uint8_t> record(kMsgSizePortRight, 0);
    put32(record, 0, 0x80000013u);
    put32(record, 4, kMsgSizePortRight);
    put32(record, 20, kMsgIdPortRight);
    put32(record, 24, 1);
    record[38] = 19;
    put32(record, 40, n);
    return record;
}

// A raw peer of the service socket: sends one record with the given descriptors.
int ConnectRaw(const std::string& path) {
    // SOCK_SEQPACKET keeps record boundaries: one sendmsg is one record for the receiver, even
    // when it is cut short.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. The descriptor is
    // returned even when connect fails, and the caller closes it.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
    return fd;
}

// size is separate from the record so that a case can send only its first bytes. The kernel
// duplicates the descriptors into the message, so the caller still owns its own and may close them
// as soon as this returns.
void SendRaw(int fd, const std::vector<uint8_t>& record, size_t size, const std::vector<int>& fds) {
    iovec io{const_cast<uint8_t*>(record.data()), size};
    // Room for four descriptors, which is the most fds may hold. The alignment is needed because
    // the buffer is read through a cmsghdr pointer.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // Without descriptors the control pointer stays null, so the record goes out with no ancillary
    // message at all rather than an empty one.
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: for one descriptor on
        // 64-bit Linux that is 20 against 24 bytes.
        header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
    // test program. A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(::sendmsg(fd, &message, MSG_NOSIGNAL), ssize_t(size));
}

// The member order matters: env sets the runtime folder and the declared services before the port
// checks in, and it is destroyed after the port.
struct Service {
    ServiceEnvironment env;
    MachPort port{8};
    Service() { EXPECT_TRUE(port.CheckInService("quarn.test.a")); }
};

}  // namespace

// A python peer speaks the layout: its introduction arrives with its send right, its data and
// its kernel pid; our replies reach it as whole kind 0 records; its malformed records are
// dropped with every descriptor they carried.
TEST(MachPortPython, IntroductionRepliesAndMalformedRecords) {
    Service service;
    const int before = OpenFdCount();
    Quarn::Test::CommandResult python;
    // The script waits for replies sent further down, so it needs a thread of its own. The result
    // in python may be read only after the join.
    std::thread peer([&] {
        python = Quarn::Test::RunPython(R"(
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.connect(sys.argv[1])
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
rec = bytearray(1068)
struct.pack_into('<IIIIII', rec, 0, 0x80000013, 1068, 0, 0, 0, 1)
struct.pack_into('<I', rec, 24, 1)
rec[38] = 19
struct.pack_into('<I', rec, 40, 4)
rec[44:48] = b'ping'
socket.send_fds(s, [bytes(rec)], [b.fileno()])
b.close()
a.settimeout(30)
for i in range(2):
    msg, fds, flags, addr = socket.recv_fds(a, 4096, 4)
    print(len(msg), struct.unpack_from('<I', msg, 20)[0], struct.unpack_from('<I', msg, 24)[0], len(fds))
short = bytearray(1052)
struct.pack_into('<IIIIII', short, 0, 19, 1052, 0, 0, 0, 0)
struct.pack_into('<I', short, 24, 1024)
s.send(bytes(short[:100]))
with open('/proc/self/exe', 'rb') as f:
    socket.send_fds(s, [bytes(rec)], [f.fileno()])
print('pid', os.getpid())
a.recv(10)
)",
                                        {service.env.socketPath("quarn.test.a")});
    });
    char data[kMaxInlineData];
    unsigned long length = 0;
    MachPort right(0u, false, false);
    audit_token_t token{};
    ASSERT_EQ(service.port.Recv(data, sizeof(data), 30000, &length, &right, nullptr, nullptr, &token), kMPSuccess);
    EXPECT_TRUE(right.IsValid());
    EXPECT_TRUE(right.IsSendOnly());
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::string(data, 4), "ping");
    const std::vector<char> full(1024, 'x');
    EXPECT_EQ(right.Send(nullptr, 0, 1000), kMPSuccess);
    EXPECT_EQ(right.Send(full.data(), 1024, 1000), kMPSuccess);
    // One byte over the inline limit: 1024 bytes pass, 1025 are refused.
    EXPECT_EQ(right.Send(full.data(), 1025, 1000), kMPFailure);
    // The script's last two records: one cut to 100 bytes, and a full one whose descriptor is a
    // regular file. Each takes up one Recv, which clears length and leaves the right invalid.
    for (int i = 0; i < 2; ++i) {
        MachPort none(0u, false, false);
        EXPECT_EQ(service.port.Recv(data, sizeof(data), 30000, &length, &none), kMPFailure) << i;
        EXPECT_FALSE(none.IsValid());
        EXPECT_EQ(length, 0u);
    }
    // The script's last recv returns when this right closes. Were the right kept, that recv would
    // run into its 30 second limit and raise, and python.ok() would fail.
    right = MachPort::_nullPort;  // the peer ends when its end closes
    peer.join();
    ASSERT_TRUE(python.ok()) << python.err;
    const auto lines = Quarn::Test::Lines(python.out);
    ASSERT_EQ(lines.size(), 3u) << python.out;
    // The columns are record size, kind, n and descriptor count. The empty send and the 1024-byte
    // send both arrive as 1052 bytes, so only n tells them apart.
    EXPECT_EQ(lines[0], "1052 0 0 0");
    EXPECT_EQ(lines[1], "1052 0 1024 0");
    EXPECT_EQ(lines[2], "pid " + std::to_string(token.pid));
    EXPECT_EQ(token.uid, ::geteuid());
    // Its connection is gone once seen closed.
    EXPECT_EQ(service.port.Recv(data, sizeof(data), 0, &length, nullptr), kMPFailure);
    EXPECT_EQ(OpenFdCount(), before);
}

// Records that do not have their kind's form give 2, deliver nothing and keep no descriptor.
TEST(MachPort, MalformedRecordsAreDroppedWhole) {
    Service service;
    const int before = OpenFdCount();
    const int raw = ConnectRaw(service.env.socketPath("quarn.test.a"));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    int stream[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    const int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        size_t size;
        std::vector<int> fds;
    };
    // Kind 0 keeps n at byte 24, not at 40 as the port-right kind does; 1025 is one more than the
    // limit.
    std::vector<uint8_t> data0(kMsgSizeData, 0);
    put32(data0, 0, 19);
    put32(data0, 4, kMsgSizeData);
    put32(data0, 24, 1025);
    std::vector<uint8_t> unknown = data0;
    put32(unknown, 20, 5);
    const std::vector<Case> cases = {
            {"n past the limit", data0, kMsgSizeData, {}},
            {"shorter than its kind", PortRecord(4), 100, {pair[1]}},
            {"a regular file", PortRecord(4), kMsgSizePortRight, {file}},
            {"a stream socket", PortRecord(4), kMsgSizePortRight, {stream[1]}},
            {"two descriptors", PortRecord(4), kMsgSizePortRight, {pair[1], pair[1]}},
            {"no descriptor", PortRecord(4), kMsgSizePortRight, {}},
            {"kind 0 with a descriptor", std::vector<uint8_t>(kMsgSizeData, 0), kMsgSizeData, {pair[1]}},
            {"an unknown kind", unknown, kMsgSizeData, {}},
    };
    // Everything is queued before the first receive. One connection keeps its order, so the n-th
    // Recv below meets the n-th case and c.what names the right one. The descriptors in flight
    // stay open in the kernel after the local copies are closed.
    for (const Case& c : cases) SendRaw(raw, c.record, c.size, c.fds);
    ::close(pair[1]);
    ::close(stream[1]);
    ::close(file);
    for (const Case& c : cases) {
        char data[kMaxInlineData];
        // A value that is not 0, to show that a refused record still writes the length.
        unsigned long length = 7;
        MachPort right(0u, false, false);
        EXPECT_EQ(service.port.Recv(data, sizeof(data), 10000, &length, &right), kMPFailure) << c.what;
        EXPECT_FALSE(right.IsValid()) << c.what;
        EXPECT_EQ(length, 0u) << c.what;
    }
    // A caller's buffer shorter than n refuses the record too.
    std::vector<uint8_t> good = PortRecord(8);
    // This record is well formed and carries a proper socket; only the 4-byte buffer, against n =
    // 8, makes Recv refuse it. Its descriptor must be closed all the same.
    SendRaw(raw, good, kMsgSizePortRight, {pair[0]});
    ::close(pair[0]);
    char small[4];
    MachPort right(0u, false, false);
    EXPECT_EQ(service.port.Recv(small, sizeof(small), 10000, nullptr, &right), kMPFailure);
    EXPECT_FALSE(right.IsValid());
    ::close(stream[0]);
    ::close(raw);
    char data[kMaxInlineData];
    // Lets the port notice that raw has closed and drop its side of the connection before the
    // descriptors are counted.
    EXPECT_EQ(service.port.Recv(data, sizeof(data), 0, nullptr, nullptr), kMPFailure);
    EXPECT_EQ(OpenFdCount(), before);
}

// Every kind goes through whole between two ports of the process, with the time-outs' meaning.
TEST(MachPort, KindsRoundTripAndTimeouts) {
    ServiceEnvironment env;
    MachPort receiver(4), other(4);
    ASSERT_TRUE(receiver.IsValid());
    char data[kMaxInlineData];
    unsigned long length = 99;
    MachPort right(0u, false, false);
    EXPECT_EQ(receiver.Recv(data, sizeof(data), 0, &length, &right), kMPFailure);  // nothing waiting
    MachPort send = receiver.AddSendRights();
    ASSERT_TRUE(send.IsSendOnly());
    // An empty message is still a message: the Recv below succeeds with length 0, unlike the
    // earlier one that found nothing waiting.
    EXPECT_EQ(send.Send("", 0, 0), kMPSuccess);
    EXPECT_EQ(receiver.Recv(data, sizeof(data), -1, &length, &right), kMPSuccess);
    EXPECT_EQ(length, 0u);
    // Sends "hi" to receiver together with a send right to other. The right that comes out
    // therefore leads to other, which is where "back" arrives.
    EXPECT_EQ(other.ForwardSendRights(send, const_cast<char*>("hi"), 2, 1000), kMPSuccess);
    EXPECT_EQ(receiver.Recv(data, sizeof(data), 1000, &length, &right), kMPSuccess);
    ASSERT_TRUE(right.IsValid());
    EXPECT_EQ(std::string(data, length), "hi");
    EXPECT_EQ(right.Send("back", 4, 0), kMPSuccess);
    EXPECT_EQ(other.Recv(data, sizeof(data), 1000, &length, nullptr), kMPSuccess);
    EXPECT_EQ(std::string(data, length), "back");

    const std::string block(100000, 'b');
    EXPECT_EQ(send.Send("inline", 6, 0, const_cast<char*>(block.data()), block.size()), kMPSuccess);
    void* received = nullptr;
    unsigned long blockSize = 0;
    // The block arrives as a memory mapping that now belongs to the caller, who unmaps it with the
    // size given here.
    EXPECT_EQ(receiver.Recv(data, sizeof(data), 1000, &length, nullptr, &received, &blockSize), kMPSuccess);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(std::string(data, length), "inline");
    EXPECT_EQ(std::string(static_cast<char*>(received), blockSize), block);
    ::munmap(received, blockSize);

    MachPortSet set;
    ASSERT_TRUE(set.Add(&receiver));
    EXPECT_EQ(send.Send("x", 1, 0), kMPSuccess);
    audit_token_t token{};
    // Listen takes the message itself and returns a port that only names the member it came from.
    // It owns nothing, hence the matching Name with IsValid false. With nothing waiting, the name
    // is 0.
    const MachPort member = set.Listen(data, sizeof(data), -1, &length, nullptr, &token);
    EXPECT_EQ(member.Name(), receiver.Name());
    EXPECT_FALSE(member.IsValid());
    EXPECT_EQ(token.pid, ::getpid());
    EXPECT_EQ(set.Listen(data, sizeof(data), 0, &length, nullptr, &token).Name(), 0u);
    EXPECT_TRUE(set.Remove(&receiver));
    EXPECT_FALSE(set.Remove(&receiver));
}

// Ownership moves on copy; the right goes exactly once. A dead peer is reported once, then
// sends to it give 1. Many introductions leave nothing behind.
TEST(MachPort, CopiesOwnOnceAndDeathIsReportedOnce) {
    Service service;
    const int before = OpenFdCount();
    {
        MachPort a(4);
        // The copy takes the descriptors out of its source, so a is invalid afterwards. Two such
        // moves still leave three descriptors open, not six or nine.
        MachPort b = a;
        EXPECT_FALSE(a.IsValid());
        EXPECT_TRUE(b.IsValid());
        MachPort c(0u, false, false);
        c = b;
        EXPECT_TRUE(c.IsValid());
        EXPECT_FALSE(b.IsValid());
        EXPECT_EQ(OpenFdCount(), before + 3);  // the epoll and one socketpair
    }
    EXPECT_EQ(OpenFdCount(), before);

    auto set = std::make_unique<MachPortSet>();
    MachPort watcher(-1);
    MachPort send(0u, false, false);
    {
        MachPort peer(4);
        send = peer.AddSendRights();
        // The watch is set while the peer lives. The peer then dies at the end of this block,
        // before watcher joins the set, and the notice must still be waiting there.
        ASSERT_TRUE(watcher.Watch(send));
        EXPECT_FALSE(send.IsDead());
    }
    EXPECT_TRUE(send.IsDead());
    ASSERT_TRUE(set->Add(&watcher));
    char data[kMaxInlineData];
    unsigned long length = 0;
    const MachPort notice = set->Listen(data, sizeof(data), -1, &length, nullptr, nullptr);
    EXPECT_EQ(notice.Name(), watcher.Name());
    EXPECT_TRUE(notice.IsDeadNotification());
    EXPECT_EQ(set->Listen(data, sizeof(data), 0, &length, nullptr, nullptr).Name(), 0u);  // once
    EXPECT_EQ(send.Send("x", 1, 0), kMPPeerGone);
    // Assigning _nullPort releases what a port holds. All three objects must let go before the
    // count can return to its start.
    send = MachPort::_nullPort;
    watcher = MachPort::_nullPort;
    set.reset();
    EXPECT_EQ(OpenFdCount(), before);

    // A descriptor leaked per round would pile up to thousands. The peer closes everything before
    // the receive, so each round also shows that a queued introduction outlives its sender.
    for (int i = 0; i < 10000; ++i) {
        const int raw = ConnectRaw(service.env.socketPath("quarn.test.a"));
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        SendRaw(raw, PortRecord(0), kMsgSizePortRight, {pair[1]});
        ::close(pair[0]);
        ::close(pair[1]);
        ::close(raw);
        MachPort dropped(0u, false, false);
        ASSERT_EQ(service.port.Recv(data, sizeof(data), 10000, &length, &dropped), kMPSuccess);
    }
    service.port.Recv(data, sizeof(data), 0, &length, nullptr);
    EXPECT_EQ(OpenFdCount(), before);
}

// Every receive with a carried-right output, and every "no port" result, copies _nullPort: two
// threads doing so at once write nothing they share (ThreadSanitizer's view).
TEST(MachPort, ThreadsReceiveAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([] {
            MachPortSet set;
            MachPort port(4);
            set.Add(&port);
            MachPort nothing(0u, false, false);
            char data[kMaxInlineData];
            unsigned long length = 0;
            for (int i = 0; i < 200; ++i) {
                MachPort carried(0u, false, false);
                // The port holds both rights and sends to itself, so the Listen that waits without
                // limit has a message to find.
                EXPECT_EQ(port.Send("x", 1, 0), kMPSuccess);
                EXPECT_EQ(set.Listen(data, sizeof(data), -1, &length, &carried, nullptr).Name(), port.Name());
                EXPECT_FALSE(carried.IsValid());
                // Listen has already taken the only message, so this Recv finds none and still
                // goes through the carried-right output.
                EXPECT_NE(port.Recv(data, sizeof(data), 0, &length, &carried), kMPSuccess);
                EXPECT_FALSE(nothing.AddSendRights().IsValid());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Copying normally empties the source; the shared null port must come through all those copies
    // unchanged.
    EXPECT_FALSE(MachPort::_nullPort.IsValid());
}

// The service name: declared names only, at most 127 characters, one live owner; a stale socket
// is replaced; a look-up of a missing service is not valid.
TEST(MachPort, ServiceCheckIn) {
    ServiceEnvironment env;
    const int before = OpenFdCount();
    {
        MachPort undeclared(4);
        EXPECT_FALSE(undeclared.CheckInService("quarn.not.declared"));
        // 128 characters, one over the limit.
        EXPECT_FALSE(undeclared.CheckInService(std::string(128, 'a').c_str()));
        // Joined to the folder, this name would lead out of it: run/quarn/../quarn.test.a is
        // run/quarn.test.a.
        EXPECT_FALSE(undeclared.CheckInService("../quarn.test.a"));
    }
    EXPECT_FALSE(MachPort("quarn.test.a").IsValid());
    EXPECT_FALSE(MachPort(std::string(128, 'a').c_str()).IsValid());
    {
        MachPort first(4), second(4);
        ASSERT_TRUE(first.CheckInService("quarn.test.a"));
        EXPECT_FALSE(second.CheckInService("quarn.test.a"));
        EXPECT_TRUE(MachPort("quarn.test.a").IsValid());
        char text[200];
        first.ToString(text, sizeof(text));
        EXPECT_EQ(std::string(text), "id=" + std::to_string(first.Name()) +
                                             ", send/receive - refs send:1, recv:1, sendOnce:0, portset:0, dead:0");
    }
    // The owner went with the block above, so a look-up no longer finds the service.
    EXPECT_FALSE(MachPort("quarn.test.a").IsValid());
    // A socket left by a process that died is taken over.
    const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, env.socketPath("quarn.test.b").c_str(), sizeof(address.sun_path) - 1);
    // bind creates the socket file and close does not remove it, which leaves a name with nobody
    // behind it. The quarn folder must already exist for this; ServiceEnvironment makes only run,
    // so the check-in above has to come first.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    {
        MachPort port(4);
        EXPECT_TRUE(port.CheckInService("quarn.test.b"));
        MachPort lookedUp("quarn.test.b");
        ASSERT_TRUE(lookedUp.IsValid());
        char text[200];
        lookedUp.ToString(text, sizeof(text));
        EXPECT_EQ(std::string(text), "id=" + std::to_string(lookedUp.Name()) +
                                             ", send only - refs send:1, recv:0, sendOnce:0, portset:0, dead:0");
    }
    char text[50];
    MachPort::_nullPort.ToString(text, sizeof(text));
    EXPECT_STREQ(text, "invalid");
    EXPECT_EQ(OpenFdCount(), before);
}

// Another user cannot reach the private socket folder.
TEST(ServiceFolder, AnotherUserCannotReachIt) {
    ServiceEnvironment env;
    MachPort port(4);
    ASSERT_TRUE(port.CheckInService("quarn.test.a"));
    struct stat info {};
    ASSERT_EQ(::stat((env.runtime() + "/quarn").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The folder mode is checked before this, so that part of the test also counts for ordinary
    // users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    QUARN_REQUIRE_TOOL("setpriv");
    ::chmod(env.dir().path().c_str(), 0755);
    // The temporary folder was just opened to 0755, so it is not what stops the peer. The script
    // prints the error number, or "reached" if the connection succeeds.
    const auto result = Quarn::Test::RunCommand(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
             "import socket,sys\ns=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\ntry:\n "
             "s.connect(sys.argv[1])\n "
             "print('reached')\nexcept OSError as e:\n print(e.errno)",
             env.socketPath("quarn.test.a")});
    EXPECT_EQ(result.out, "13\n") << result.err;  // EACCES
}

// A peer process killed with SIGKILL: its right is reported dead once, and sends to it give 1.
TEST(MachPortPython, AKilledPeerIsReportedDeadOnce) {
    Service service;
    QUARN_REQUIRE_TOOL("/usr/bin/python3");
    // Packed as ten words, the last one, 0x00130000 at byte 36, puts 0x13 = 19 into byte 38 as
    // PortRecord does. n stays 0. The script then blocks on its input, which Peer holds open, so
    // it lives until it is killed.
    PortTest::Peer peer({"/usr/bin/python3", "-c", R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
rec = bytearray(1068)
struct.pack_into('<IIIIIIIIII', rec, 0, 0x80000013, 1068, 0, 0, 0, 1, 1, 0, 0, 0x00130000)
socket.send_fds(s, [bytes(rec)], [b.fileno()])
b.close()
print('sent', flush=True)
sys.stdin.read()
)",
                         service.env.socketPath("quarn.test.a")});
    ASSERT_EQ(peer.readLine(), "sent");
    char data[kMaxInlineData];
    unsigned long length = 0;
    MachPort right(0u, false, false);
    ASSERT_EQ(service.port.Recv(data, sizeof(data), -1, &length, &right), kMPSuccess);
    MachPort watcher(-1);
    ASSERT_TRUE(watcher.Watch(right));
    EXPECT_FALSE(right.IsDead());
    // The script never reads this message; the send succeeds because its end of the pair is still
    // open.
    EXPECT_EQ(right.Send("x", 1, 0), kMPSuccess);
    // kill also waits for the process to be reaped. By then the kernel has closed the peer's end,
    // so the checks below do not race with its death.
    peer.kill();
    EXPECT_EQ(watcher.Recv(data, sizeof(data), -1, &length, nullptr), kMPDeadName);
    EXPECT_EQ(watcher.Recv(data, sizeof(data), 0, &length, nullptr), kMPFailure);  // once
    EXPECT_TRUE(right.IsDead());
    EXPECT_EQ(right.Send("x", 1, 0), kMPPeerGone);
}
