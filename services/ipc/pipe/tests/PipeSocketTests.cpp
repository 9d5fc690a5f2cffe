/*
 * Exercises listening and receiving against real socket files, each test working in a temporary
 * folder of its own. The listen tests look at the file system before and after a call: which modes
 * the socket and its lock file get, what is refused, and what is left behind. The peer tests let a
 * Python process write raw bytes to the socket, so the reactor faces a sender that shares none of
 * its code. Reactor callbacks report through a recorder, which the test thread waits on before it
 * compares events. Tests that start a reactor stop it as their last step, while the objects its
 * callbacks write to still exist.
 */
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/net/ListenPipe.h>
#include <vel/net/PipeReactorOsx.h>

#include "PipeTestSupport.h"
#include "ReactorTestSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace vel::net {
namespace {

using namespace std::chrono_literals;
using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using test::BackgroundProcess;
using test::errorOf;
using test::Recorder;
using test::startedReactor;
using test::urlOf;

// Uses lstat, so a link is reported as a link and not as its target. If the call fails, the
// expectation is recorded and the zeroed struct yields mode 0, which matches no file type.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

TEST(PipeListen, SocketAndLockFileModes) {
    TempDir dir("qp");
    auto reactor = startedReactor();
    const std::string path = dir / "sub/m.sock";  // the folder is made
    auto listener = reactor->listen(urlOf(path), {});
    ASSERT_TRUE(listener.isOk()) << errorOf(std::move(listener)).message;
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    // The mask drops the file type bits, so a socket's 0140666 compares as 0666. The exact value
    // also shows that the mode is not left to the umask: with 022, a plain bind would give 0755.
    EXPECT_EQ(modeOf(path) & 07777, 0666u);
    EXPECT_TRUE(S_ISREG(modeOf(path + ".lock")));
    EXPECT_EQ(modeOf(path + ".lock") & 07777, 0600u);
    reactor->stop();
}

TEST(PipeListen, WhatIsAlreadyAtThePath) {
    TempDir dir("qp");
    auto reactor = startedReactor();
    const std::string file = dir / "file.sock";
    // The content is there to be compared later: a listen that truncated or replaced the file
    // would lose it.
    WriteFile(file, "keep");
    const std::string folder = dir / "folder.sock";
    std::filesystem::create_directory(folder);
    const std::string target = dir / "target";
    WriteFile(target, "target");
    const std::string link = dir / "link.sock";
    std::filesystem::create_symlink(target, link);
    // The link leads to a regular file, yet it must be refused for what it is itself. All three
    // cases give the same error as they are not sockets; a leftover socket is handled differently,
    // as the stale socket test shows.
    for (const std::string& path : {file, folder, link}) {
        Error e = errorOf(reactor->listen(urlOf(path), {}));
        EXPECT_EQ(e.type, ErrorType::Invalid) << path;
        EXPECT_EQ(e.message, "pipe path exists and is not a socket") << path;
    }
    EXPECT_EQ(ReadFile(file), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(target), "target");

    // A link planted at the lock file's path is not followed: nothing is created or locked
    // through it.
    const std::string lockTarget = dir / "elsewhere";
    // The link dangles on purpose. An open that creates files and follows links would make the
    // target appear, which the exists check below would notice; ELOOP is what open reports when
    // told not to follow a link.
    std::filesystem::create_symlink(lockTarget, dir / "l.sock.lock");
    Error e = errorOf(reactor->listen(urlOf(dir / "l.sock"), {}));
    EXPECT_EQ(e.type, ErrorType::System);
    EXPECT_EQ(e.sysError, ELOOP);
    EXPECT_EQ(e.message, "failed to open socket lock file");
    EXPECT_FALSE(std::filesystem::exists(lockTarget));
    // The lock comes before the socket: when the lock file can't be opened, nothing may have been
    // bound at the path.
    EXPECT_FALSE(std::filesystem::exists(dir / "l.sock"));
    reactor->stop();
}

TEST(PipeListen, MakingTheSocketSharedNeverFollowsALink) {
    TempDir dir("qp");
    const std::string target = dir / "private";
    WriteFile(target, "secret");
    // Set explicitly because the mode of a newly written file depends on the umask, and the last
    // check needs a known starting value.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const std::string link = dir / "s.sock";
    std::filesystem::create_symlink(target, link);
    // Nonzero means failure. The target's mode is checked as well, since a call could change it
    // and still report an error.
    EXPECT_NE(detail::makeSocketFileShared(link), 0);
    EXPECT_EQ(modeOf(target) & 07777, 0600u);
}

TEST(PipeListen, SecondListenerAndStaleSocketOfADeadOne) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    TempDir dir("qp");
    const std::string path = dir / "l.sock";
    // Another process listens and holds the lock, as a listener of this transport would.
    auto other = BackgroundProcess::python(R"(
import fcntl, os, socket, sys, time
lock = os.open(sys.argv[1] + ".lock", os.O_RDONLY | os.O_CREAT, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(1)
print("ready")
time.sleep(600)
)",
                                           {path});
    // The script prints this after it has locked, bound and listened. Without the wait, the listen
    // below could get to the lock first and succeed.
    ASSERT_EQ(other.readLine(), "ready");
    auto reactor = startedReactor();
    Error e = errorOf(reactor->listen(urlOf(path), {}));
    EXPECT_EQ(e.type, ErrorType::System);
    // This is the error of a non-blocking lock attempt, so the listen fails at once instead of
    // waiting for the holder.
    EXPECT_EQ(e.sysError, EWOULDBLOCK);
    EXPECT_EQ(e.message, "failed to acquire socket lock");
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));  // the holder's socket stays

    // SIGKILL leaves the script no chance to clean up. The kernel releases its lock along with its
    // descriptors, but the socket file stays. Waiting for the exit makes sure the lock is free
    // before the next listen.
    other.kill(SIGKILL);
    other.wait();
    ASSERT_TRUE(S_ISSOCK(modeOf(path)));  // left behind by the dead listener
    auto first = reactor->listen(urlOf(path), {});
    ASSERT_TRUE(first.isOk()) << errorOf(std::move(first)).message;

    // A second listener in this process is refused the same way, and the first keeps serving.
    auto second = startedReactor();
    // The lock must also hold between two openings within one process, as flock's does. A POSIX
    // record lock belongs to the process and would let this second listen through.
    EXPECT_EQ(errorOf(second->listen(urlOf(path), {})).message, "failed to acquire socket lock");
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    Recorder connected;
    ConnectOptions o;
    o.onConnect = [&](PipeResult<std::shared_ptr<IPipeConnection>> r) { connected.add(r.isOk() ? "ok" : "failed"); };
    // Being refused as a listener doesn't stop this reactor from connecting as a client. The
    // result arrives later through onConnect, hence the wait.
    ASSERT_TRUE(second->connect(urlOf(path), o).isOk());
    ASSERT_TRUE(connected.waitFor(1));
    EXPECT_EQ(connected.events()[0], "ok");

    // Dropping the last reference removes the socket file, not the lock file; listening
    // again succeeds at once.
    first = makeOk(std::shared_ptr<IPipeListener>());
    // The reactor thread may still hold it for the rest of its current step, not longer.
    const auto until = std::chrono::steady_clock::now() + test::kWaitLimit;
    while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
    // The lock file left on disk is no obstacle: what counts is whether somebody holds a lock on
    // it.
    auto again = second->listen(urlOf(path), {});
    EXPECT_TRUE(again.isOk());
    // Closed first and dropped later, the listener removes nothing a second time.
    ASSERT_TRUE(again.peekUnchecked()->close().isOk());
    EXPECT_FALSE(std::filesystem::exists(path));
    // A plain file takes the place of whatever a later owner might put at this path. If dropping
    // the closed listener unlinked the path again, the read below would not find "new".
    WriteFile(path, "new");
    again = makeOk(std::shared_ptr<IPipeListener>());
    EXPECT_EQ(ReadFile(path), "new");
    second->stop();
    reactor->stop();
}

// The peer makes nine sends of one byte, 20 ms apart: a four-byte little-endian length, 05 00 00
// 00, then the five bytes of "hello". The connection has to gather both the length and the body
// across reads.
TEST(PipePeers, DatagramSentByteByByteArrivesWhole) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    TempDir dir("qp");
    auto reactor = startedReactor();
    Recorder events;
    std::shared_ptr<IPipeConnection> held;
    ListenOptions l;
    l.mode = PipeMode::Datagram;
    l.onAccept = [&](std::shared_ptr<IPipeConnection> c) {
        // Keeps a reference beyond the end of onAccept, so the connection doesn't depend on who
        // else holds one.
        held = c;
        (void)c->setCallbacks({[&](BytesRefMut b) { events.add("data:" + std::string(b.begin(), b.end())); },
                               [&] { events.add("close"); },
                               [&](const Error& e) { events.add("error:" + e.message); }});
        events.add("accepted");
    };
    const std::string path = dir / "d.sock";
    auto listener = reactor->listen(urlOf(path), l);
    ASSERT_TRUE(listener.isOk());
    // The handshake record of a stream-codec peer is empty: it starts with the datagram.
    auto peer = BackgroundProcess::python(R"(
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
for b in b'\x05\0\0\0hello':
    s.send(bytes([b]))
    time.sleep(0.02)
s.close()
print("sent")
)",
                                          {path});
    EXPECT_EQ(peer.readLine(), "sent");
    ASSERT_TRUE(events.waitFor(3));
    // Comparing the whole list checks three things at once: one data event despite nine sends, no
    // length bytes in it, and the close after the data.
    EXPECT_EQ(events.events(), (std::vector<std::string>{"accepted", "data:hello", "close"}));
    reactor->stop();
}

// The byte pattern shifts by one every 512 bytes: byte 0 is 0, and byte 512 is (3584 + 1) & 255 =
// 1. Neighbouring blocks therefore differ, and swapping them would change the digest.
TEST(PipePeers, AMebibyteThenACloseIsDeliveredWhole) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    TempDir dir("qp");
    auto reactor = startedReactor();
    std::mutex mutex;
    std::string received;
    std::shared_ptr<IPipeConnection> held;
    Recorder events;
    ListenOptions l;
    l.onAccept = [&](std::shared_ptr<IPipeConnection> c) {
        (void)c->setCallbacks({[&](BytesRefMut b) {
                                   // The reactor delivers the data while the test thread waits, so
                                   // the string is shared between threads. Data is kept out of the
                                   // recorder because the number of chunks isn't fixed; the first
                                   // event is then the close or an error, which is what waitFor(1)
                                   // waits for.
                                   std::lock_guard lock(mutex);
                                   received.append(b.begin(), b.end());
                               },
                               [&] { events.add("close"); },
                               [&](const Error& e) { events.add("error:" + e.message); }});
        // Locked after setCallbacks has returned. The mutex is not recursive, so a data callback
        // run inside that call would block on it.
        std::lock_guard lock(mutex);
        held = c;  // the owner keeps it
    };
    const std::string path = dir / "m.sock";
    auto listener = reactor->listen(urlOf(path), l);
    ASSERT_TRUE(listener.isOk());
    auto peer = BackgroundProcess::python(R"(
import hashlib, socket, sys
data = bytes((i * 7 + (i >> 9)) & 255 for i in range(1 << 20))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(data)
s.close()
print(hashlib.sha256(data).hexdigest())
)",
                                          {path});
    // Printed once the peer has sent everything and closed. It is empty if the script fails, and
    // the digest comparison then fails too.
    const std::string digest = peer.readLine();
    ASSERT_TRUE(events.waitFor(1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), size_t(1) << 20);
    EXPECT_EQ(Quarn::Test::ToHex(vel::foundation::sha256(received)), digest);
    EXPECT_EQ(events.events(), std::vector<std::string>{"close"});
    reactor->stop();
}

}  // namespace
}  // namespace vel::net
