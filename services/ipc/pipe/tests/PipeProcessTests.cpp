/*
 * Runs the pipe transport between real processes and checks what each side observes. The two
 * PipeHelper tests are client programs in disguise: they skip unless QUARN_PIPE_HELPER names them,
 * and the tests further down start this same test binary with that variable set. Paths and the key
 * travel to the client in environment variables, and its results come back as lines on stdout,
 * which the parent parses. The other peers are small Python scripts that bind, listen or stay
 * silent at chosen moments. Timing is judged from /proc counters, an strace log and the peer's own
 * clock.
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

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace vel::net {
namespace {

using namespace std::chrono_literals;
using Quarn::Test::TempDir;
using Quarn::Test::ToHex;
using test::BackgroundProcess;
using test::errorOf;
using test::Recorder;
using test::startedReactor;
using test::urlOf;

// An unset variable reads as an empty string, so in an ordinary test run the helper name never
// matches and the helper programs skip.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Payloads reach 4 MiB, so the tests compare their 64-digit SHA-256 strings; a mismatch then
// prints two short lines instead of megabytes.
std::string hexDigest(const uint8_t* data, size_t n) { return ToHex(vel::foundation::sha256(data, n)); }

// The names of a process's threads.
std::vector<std::string> taskNames(const std::string& proc) {
    std::vector<std::string> names;
    DIR* dir = opendir((proc + "/task").c_str());
    // If the directory cannot be opened, the condition yields null at once and the result is an
    // empty list, which the callers see as a missing thread name.
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        // Skips the entries . and .., which are not threads.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(proc + "/task/" + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        // A thread that ends between readdir and the open leaves line empty, so an empty name may
        // appear in the list.
        names.push_back(line);
    }
    if (dir) closedir(dir);
    return names;
}

// utime + stime in clock ticks, from a /proc/.../stat file.
long cpuTicks(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the fields are counted from the last one.
    const size_t close = text.rfind(')');
    // Reached when the file could not be read, for example because the process has gone.
    if (close == std::string::npos) return -1;
    // Steps over the parenthesis and the space after it, so the first word read is field 3, the
    // process state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Counts as the stat file does, from 1: with field 3 read first, utime is field 14 and stime
    // is field 15. For a text ending in 7 and 2 at those places the result is 9.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// ---- the programs the tests below run in other processes -------------------------------------

// Echoes every datagram of a secure Datagram connection until the peer closes it.
TEST(PipeHelper, EchoClient) {
    if (env("QUARN_PIPE_HELPER") != "echo") GTEST_SKIP() << "the client program of PipeProcesses tests";
    auto reactor = startedReactor();
    // The test thread sleeps on this promise while the reactor's callbacks do the work; a failed
    // connect, a close and an error each end the wait.
    std::promise<void> done;
    std::shared_ptr<IPipeConnection> connection;
    ConnectOptions o;
    o.mode = PipeMode::Datagram;
    o.preSharedKey = Quarn::Test::FromHex(env("QUARN_PIPE_KEY"));
    o.timeout = 20000;
    o.onConnect = [&](PipeResult<std::shared_ptr<IPipeConnection>> r) {
        if (r.isError()) {
            std::printf("connect failed %s\n", errorOf(std::move(r)).message.c_str());
            done.set_value();
            return;
        }
        connection = r.unwrapUnchecked();
        // Missing credentials print as uid 9999 and pid -1, which cannot equal the line the parent
        // expects, so their absence fails the parent's comparison.
        const auto peer = connection->peerCredentials().value_or(PeerCredentials{9999, 9999, -1, {}});
        std::printf("peer %u %d self %d\n", peer.uid, peer.pid, int(getpid()));
        // Output that does not go to a terminal is held back until the buffer fills or the program
        // ends. The parent reads this line before it sends anything, so without the flush both
        // processes would wait for each other.
        std::fflush(stdout);
        (void)connection->setCallbacks({[&](BytesRefMut b) { (void)connection->send(b.data(), b.size()); },
                                        [&] { done.set_value(); },
                                        [&](const Error& e) {
                                            std::printf("error %s\n", e.message.c_str());
                                            done.set_value();
                                        }});
    };
    // This result tells whether the request was taken; the outcome of the connect itself arrives
    // in onConnect.
    ASSERT_TRUE(reactor->connect(urlOf(env("QUARN_PIPE_PATH")), o).isOk());
    // The callbacks refer to done and connection on this stack, so the function stays here until
    // the exchange is over and then stops the reactor before the locals go.
    done.get_future().wait();
    reactor->stop();
}

// Connects where nobody listens (time-outs 0 and 300 ms), then where a peer binds and listens
// late; run under strace.
TEST(PipeHelper, RetryingClient) {
    if (env("QUARN_PIPE_HELPER") != "retry") GTEST_SKIP() << "the client program of PipeStrace tests";
    auto reactor = startedReactor();
    // Makes one connect, waits for its outcome and prints it with the elapsed milliseconds. The
    // optional after runs once the connect has been requested and before the wait.
    auto connectOnce = [&](const std::string& path, int64_t timeout, const std::function<void()>& after = {}) {
        // Shared with the callback, which therefore owns the promise for as long as the reactor
        // keeps the callback.
        auto result = std::make_shared<std::promise<std::string>>();
        ConnectOptions o;
        o.timeout = timeout;
        o.onConnect = [result](PipeResult<std::shared_ptr<IPipeConnection>> r) {
            if (r.isOk()) {
                result->set_value("connected");
                return;
            }
            const Error e = errorOf(std::move(r));
            // Gives type, sysError and message joined by colons. With the time printed behind it,
            // a time-out after 304 ms reads 3:0:connect timeout 304.
            result->set_value(std::to_string(int(e.type)) + ":" + std::to_string(e.sysError) + ":" + e.message);
        };
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(reactor->connect(urlOf(path), o).isOk());
        if (after) after();
        const std::string outcome = result->get_future().get();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("%s %lld\n", outcome.c_str(), static_cast<long long>(ms.count()));
        std::fflush(stdout);
    };
    connectOnce(env("QUARN_PIPE_NOBODY0"), 0);
    connectOnce(env("QUARN_PIPE_NOBODY"), 300);
    // The marker is what sets the server in motion, and it is written after the connect has been
    // requested, so the early attempts find no socket file.
    connectOnce(env("QUARN_PIPE_PATH"), 20000, [] { Quarn::Test::WriteFile(env("QUARN_PIPE_MARKER"), "x"); });
    reactor->stop();
}

// ---- the tests ---------------------------------------------------------------------------------

TEST(PipeProcesses, SecureDatagramsWithAnUnprivilegedClient) {
    // Changing to another uid takes root, and the expected line below names uid 0 as the
    // listener's.
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the client as uid 65534";
    QUARN_REQUIRE_TOOL("setpriv");
    const std::string self = Quarn::Test::SelfPath();
    ASSERT_FALSE(self.empty());
    // mkdtemp gives 0700, which uid 65534 cannot pass; the socket and the program live here.
    char templ[] = "/tmp/qp2-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    // A destructor also runs when a failed ASSERT leaves the test early. It is declared before the
    // reactor, so the directory is removed after the reactor reference has been dropped.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string program = dir + "/client";
    // The client runs a copy because the directory the test binary was built in may be closed to
    // uid 65534.
    std::filesystem::copy_file(self, program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string path = dir + "/s.sock";

    auto reactor = startedReactor();
    const std::vector<uint8_t> key = test::patternBytes(32, 9);
    Recorder echoes;
    // Kept apart from echoes, so that the list of echoes can be compared with the list of sent
    // digests as a whole.
    Recorder acceptances;
    std::mutex mutex;
    std::shared_ptr<IPipeConnection> accepted;
    ListenOptions l;
    l.mode = PipeMode::Datagram;
    l.preSharedKey = key;
    l.onAccept = [&](std::shared_ptr<IPipeConnection> c) {
        (void)c->setCallbacks({[&](BytesRefMut b) { echoes.add(hexDigest(b.data(), b.size())); },
                               [&] { echoes.add("close"); },
                               [&](const Error& e) { echoes.add("error " + e.message); }});
        {
            // The callback runs on the reactor's thread while the test thread reads accepted,
            // hence the lock.
            std::lock_guard lock(mutex);
            accepted = std::move(c);
        }
        // Recorded after the pointer is stored: once waitFor(1) returns, accepted is set.
        acceptances.add("accepted");
    };
    auto listener = reactor->listen(urlOf(path), l);
    ASSERT_TRUE(listener.isOk()) << errorOf(std::move(listener)).message;
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Connecting to a Unix socket needs write permission on its file, so a client under another
    // uid depends on these bits. The lock file beside it stays with the owner.
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    ASSERT_EQ(lstat((path + ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // setpriv and env each replace themselves with the next program instead of starting a child,
    // so the client keeps the pid that BackgroundProcess knows, and the pid comparisons below
    // hold.
    BackgroundProcess client({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                              "QUARN_PIPE_HELPER=echo", "QUARN_PIPE_PATH=" + path, "QUARN_PIPE_KEY=" + ToHex(key),
                              program, "--gtest_filter=PipeHelper.EchoClient"});
    std::string hello = client.readLine();
    // Stops at the client's greeting, at its failure message or at an empty line; in the last two
    // cases the assertion below fails and shows what was read.
    while (!hello.empty() && !hello.starts_with("peer ") && !hello.starts_with("connect failed")) {
        hello = client.readLine();  // the test runner's own lines
    }
    // With the parent as pid 100 and the client as pid 101 the line is: peer 0 100 self 101. It
    // proves that the client sees the listener's real uid and pid.
    ASSERT_EQ(hello, "peer 0 " + std::to_string(getpid()) + " self " + std::to_string(client.pid()));
    // Each end finishes its handshake on its own: the client may be first.
    ASSERT_TRUE(acceptances.waitFor(1));
    std::shared_ptr<IPipeConnection> connection;
    {
        std::lock_guard lock(mutex);
        connection = accepted;
    }
    ASSERT_TRUE(connection);
    const auto peer = connection->peerCredentials();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->uid, 65534u);
    EXPECT_EQ(peer->gid, 65534u);
    EXPECT_EQ(peer->pid, client.pid());

    // The constant seed repeats the same sequence from run to run, so a failure can be reproduced.
    std::mt19937 random(104);
    // The edges come first: an empty datagram, one of 4194304 bytes and one of a single byte. Nine
    // random sizes follow, which makes twelve in all.
    std::vector<size_t> sizes = {0, 4u << 20, 1};
    for (int i = 0; i < 9; ++i) sizes.push_back(std::uniform_int_distribution<size_t>(0, 4u << 20)(random));
    std::vector<std::string> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> payload(sizes[i]);
        for (auto& b : payload) b = static_cast<uint8_t>(random());
        sent.push_back(hexDigest(payload.data(), payload.size()));
        // All datagrams are sent without waiting for an echo, so large ones pile up in both
        // directions at once.
        ASSERT_TRUE(connection->send(payload.data(), payload.size()).isOk());
    }
    ASSERT_TRUE(echoes.waitFor(sent.size()));
    // Equality covers content, order and datagram boundaries in one step. A close or an error
    // arriving in between would also show up here as a foreign entry.
    EXPECT_EQ(echoes.events(), sent);

    const auto ours = taskNames("/proc/self");
    EXPECT_NE(std::find(ours.begin(), ours.end(), "PipeReactor"), ours.end());
    const std::string theirs = "/proc/" + std::to_string(client.pid());
    const auto names = taskNames(theirs);
    EXPECT_NE(std::find(names.begin(), names.end(), "PipeReactor"), names.end());

    // An idle pair sleeps: neither the client nor our reactor thread uses the processor.
    pid_t reactorTid = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // The thread is found by the name it gave itself; its directory name is the thread id
        // needed for the stat path.
        if (std::getline(comm, name) && name == "PipeReactor") reactorTid = std::atoi(entry->d_name);
    }
    if (tasks) closedir(tasks);
    ASSERT_NE(reactorTid, 0);
    const std::string ourStat = "/proc/self/task/" + std::to_string(reactorTid) + "/stat";
    // The client is measured as a whole process, but here just the reactor thread counts, since
    // the test thread does work of its own.
    const long clientBefore = cpuTicks(theirs + "/stat");
    const long ourBefore = cpuTicks(ourStat);
    std::this_thread::sleep_for(5s);
    // At the usual 100 ticks a second, two ticks are 20 ms out of 5 s. A loop that polled without
    // sleeping would use about 500.
    EXPECT_LE(cpuTicks(theirs + "/stat") - clientBefore, 2);
    EXPECT_LE(cpuTicks(ourStat) - ourBefore, 2);

    // The close reaches the client as its close callback, which fulfils its promise and lets it
    // exit with 0.
    ASSERT_TRUE(connection->close().isOk());
    EXPECT_EQ(client.wait(), 0);
    reactor->stop();
}

TEST(PipeStrace, ConnectRetriesUntilThePeerListens) {
    QUARN_REQUIRE_TOOL("strace");
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    TempDir dir("qp");
    const std::string path = dir / "late.sock";
    const std::string marker = dir / "marker";
    // Binds a while after the client's first attempt, and listens a while after that.
    auto server = BackgroundProcess::python(R"(
import os, socket, sys, time
while not os.path.exists(sys.argv[2]):
    time.sleep(0.01)
time.sleep(0.3)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
time.sleep(0.3)
s.listen(1)
c, _ = s.accept()
c.recv(1)
print("done")
)",
                                            {path, marker});
    const std::string trace = dir / "trace";
    // The leak checker cannot run under a tracer.
    const auto run = Quarn::Test::RunCommand(
            {"env", "ASAN_OPTIONS=detect_leaks=0", "QUARN_PIPE_HELPER=retry", "QUARN_PIPE_PATH=" + path,
             "QUARN_PIPE_MARKER=" + marker, "QUARN_PIPE_NOBODY0=" + (dir / "nobody0.sock"),
             "QUARN_PIPE_NOBODY=" + (dir / "nobody.sock"), "strace", "-f", "-ttt", "-e", "trace=connect", "-o", trace,
             Quarn::Test::SelfPath(), "--gtest_filter=PipeHelper.RetryingClient"});
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    // The server prints this after its recv returns, which also happens when the client closes
    // without sending.
    EXPECT_EQ(server.readLine(), "done");

    std::istringstream out(run.out);
    std::string line;
    std::vector<std::string> outcomes;
    while (std::getline(out, line)) {
        // Failed outcomes begin with the digit of the error type, which sets them apart from the
        // test runner's own lines.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) outcomes.push_back(line);
        if (line.starts_with("connected")) outcomes.push_back(line);
    }
    ASSERT_EQ(outcomes.size(), 3u) << run.out;
    // Time-outs end as System errors, without sysError; 0 before any attempt.
    EXPECT_TRUE(outcomes[0].starts_with("3:0:connect timeout ")) << outcomes[0];
    EXPECT_TRUE(outcomes[1].starts_with("3:0:connect timeout ")) << outcomes[1];
    // The text after the last space is the elapsed time, so the client must not give up before its
    // 300 ms are over.
    EXPECT_GE(std::stoll(outcomes[1].substr(outcomes[1].rfind(' ') + 1)), 300);
    EXPECT_TRUE(outcomes[2].starts_with("connected")) << outcomes[2];

    // Each attempt: time, path, result.
    struct Attempt {
        double time;
        std::string path;
        std::string result;
    };
    std::vector<Attempt> attempts;
    // Captures the time stamp, the socket path and everything after the equals sign, such as 0 or
    // -1 ENOENT with its explanation. Lines of another shape, such as calls strace splits into
    // unfinished and resumed halves, are passed over.
    const std::regex pattern(
            R"re(^\d+\s+(\d+\.\d+) connect\(\d+, \{sa_family=AF_UNIX, sun_path="([^"]*)"\}, 106\) = (.*)$)re");
    std::istringstream traced(Quarn::Test::ReadFile(trace));
    while (std::getline(traced, line)) {
        std::smatch m;
        if (std::regex_match(line, m, pattern)) attempts.push_back({std::stod(m[1]), m[2], m[3]});
    }
    auto at = [&](const std::string& p) {
        std::vector<Attempt> selected;
        for (const Attempt& a : attempts) {
            if (a.path == p) selected.push_back(a);
        }
        return selected;
    };
    // A time-out of 0 ends the connect before the first system call, so the trace holds no attempt
    // for this path.
    EXPECT_TRUE(at(dir / "nobody0.sock").empty());
    EXPECT_GE(at(dir / "nobody.sock").size(), 2u);
    const auto late = at(path);
    // Three is the least that can show all phases: one ENOENT, one ECONNREFUSED and the success.
    ASSERT_GE(late.size(), 3u);
    size_t refused = 0;
    // The last attempt is left out, since it is the one that succeeds; the size check above keeps
    // i + 1 in range.
    for (size_t i = 0; i + 1 < late.size(); ++i) {
        const bool isRefused = late[i].result.starts_with("-1 ECONNREFUSED");
        EXPECT_TRUE(isRefused || late[i].result.starts_with("-1 ENOENT")) << late[i].result;
        // Never back to ENOENT once the socket file exists.
        if (!isRefused) {
            EXPECT_EQ(refused, 0u) << late[i].result;
        }
        refused += isRefused;
        // Attempts lie at least 29 ms apart, so a client that retried in a tight loop would fail
        // here.
        EXPECT_GE(late[i + 1].time - late[i].time, 0.029);
    }
    EXPECT_TRUE(late.front().result.starts_with("-1 ENOENT"));
    EXPECT_GE(refused, 1u);
    EXPECT_EQ(late.back().result, "0");
}

TEST(PipeDeadlines, SilentPeersAreDroppedAfterFiveSeconds) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    // Installed before the reactor starts, so that nothing the reactor logs is missed.
    auto& logger =
            vel::foundation::utils::Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    TempDir dir("qp");
    auto reactor = startedReactor();
    const std::vector<uint8_t> key(32, 3);
    Recorder events;
    ListenOptions l;
    // The key is what makes the handshake wait for a record from the peer; without one it would
    // complete at once and no time-out could occur.
    l.preSharedKey = key;
    l.onAccept = [&](std::shared_ptr<IPipeConnection>) { events.add("accepted"); };
    const std::string ours = dir / "ours.sock";
    auto listener = reactor->listen(urlOf(ours), l);
    ASSERT_TRUE(listener.isOk());
    const std::string theirs = dir / "theirs.sock";
    // Connects to us and says nothing; listens for us and says nothing. Each waits for the end.
    auto peer = BackgroundProcess::python(R"(
import socket, sys, time
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[2])
server.listen(1)
client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
client.connect(sys.argv[1])
start = time.monotonic()
print("ready", flush=True)
accepted, _ = server.accept()
while client.recv(65536):
    pass
print("dropped %.3f" % (time.monotonic() - start), flush=True)
while accepted.recv(65536):
    pass
print("closed", flush=True)
)",
                                          {ours, theirs});
    // The peer prints this after its own listen call, so the connect below finds a listening
    // socket.
    ASSERT_EQ(peer.readLine(), "ready");
    ConnectOptions o;
    o.preSharedKey = key;
    o.onConnect = [&](PipeResult<std::shared_ptr<IPipeConnection>> r) {
        if (r.isOk()) {
            events.add("connected");
            return;
        }
        const Error e = errorOf(std::move(r));
        events.add("connect " + std::to_string(int(e.type)) + " " + e.message);
    };
    ASSERT_TRUE(reactor->connect(urlOf(theirs), o).isOk());
    const std::string dropped = peer.readLine();
    ASSERT_TRUE(dropped.starts_with("dropped ")) << dropped;
    // The peer starts its clock after connecting, so it may measure slightly less than the full
    // five seconds. From the line dropped 5.003, substr(8) leaves 5.003.
    EXPECT_GE(std::stod(dropped.substr(8)), 4.9);
    EXPECT_EQ(peer.readLine(), "closed");
    ASSERT_TRUE(events.waitFor(1));
    // A single entry means that the callback ran once and that the silent incoming connection was
    // never handed to onAccept.
    EXPECT_EQ(events.events(), std::vector<std::string>{"connect 1 handshake timeout"});

    int timeouts = 0;
    // The connection number is left open, because the two ends carry different ones.
    const std::regex line(R"(Connection\[\d+\] closed: type\[1\] sysError\[0\] message\[handshake timeout\])");
    for (const auto& l : logger.lines()) {
        if (l.severity == LogSeverity::DEBUG && std::regex_match(l.message, line)) ++timeouts;
    }
    EXPECT_EQ(timeouts, 2);  // the accepted and the connecting end
    // The reactor's thread must have ended before the logger is destroyed.
    reactor->stop();
    vel::foundation::utils::Singleton<vel::ILogger>::destroy();
}

}  // namespace
}  // namespace vel::net
