// The listening side against hostile local peers: a descriptor table filled by a flood, unproven
// connections past their caps or their deadline, and the memory that 1,000 of them may cost.
// Every flood runs in child processes whose descriptor limits are their own (RLIMIT_NOFILE set
// there), so tests running beside these under ctest -j are never short of descriptors.

#include <vel/net/PipeReactor.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vel::net {
namespace {

using namespace std::chrono_literals;

// The limits the tests state.
constexpr rlim_t kServerDescriptorLimit = 40;  // the flooded listener's own table
constexpr int kFloodConnections = 200;         // well past it
constexpr int kUnprovenFlood = 1000;
// What 1,000 unproven connections may add to the listener's resident size (ASan's quarantine
// included): kMaxUnprovenConnections of them live at once, none of them with a staging buffer.
constexpr long kUnprovenRssBoundKiB = 64 * 1024;

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A connected blocking socket, or -1.
int connectTo(const std::string& path, bool nonBlocking = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    const sockaddr_un address = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer closed the socket within the limit (a read of 0 or a reset).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
}

bool isSocketFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

long selfResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The listener's side of the tests, run by ChildListener as a process of its own: its options
// come from the environment, its answers go to the descriptors named there.
int runListener(const std::string& url, ListenOptions options, rlim_t descriptorLimit, int answers, int commands) {
    if (descriptorLimit != 0) {
        const rlimit limit{descriptorLimit, descriptorLimit};
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    auto reactor = PipeReactor::create(url);
    reactor->start();
    // The owner holds its connections (on the reactor thread) until they end.
    auto held = std::make_shared<std::map<ConnectionId, std::shared_ptr<IPipeConnection>>>();
    options.onAccept = [held](std::shared_ptr<IPipeConnection> pipe) {
        const ConnectionId id = pipe->id();
        (*held)[id] = pipe;
        (void)pipe->setCallbacks({[](vel::BytesRefMut) {}, [held, id] { held->erase(id); },
                                  [held, id](const Error&) { held->erase(id); }});
        (void)pipe->send(reinterpret_cast<const uint8_t*>("hello"), 5);
    };
    auto listener = reactor->listen(url, options);
    (void)!::write(answers, listener.isOk() ? "r\n" : "e\n", 2);
    char c = 0;
    while (::read(commands, &c, 1) == 1 && c != 'q') {
        const std::string answer = std::to_string(selfResidentKiB()) + "\n";
        (void)!::write(answers, answer.data(), answer.size());
    }
    if (listener.isOk()) (void)listener.peekUnchecked()->close();
    reactor->stop();
    return 0;
}

TEST(PipeFrontHelper, Listener) {
    const char* url = std::getenv("QUARN_FRONT_URL");
    if (url == nullptr) GTEST_SKIP() << "the listener of the flood tests";
    ListenOptions options;
    if (std::getenv("QUARN_FRONT_NO_CAPS") != nullptr) {
        options.maxUnprovenPerUid = 0;
        options.maxUnproven = 0;
        options.proofTimeout = 0ms;
    }
    if (std::getenv("QUARN_FRONT_SECURE") != nullptr) {
        options.preSharedKey = std::vector<uint8_t>(32, 7);
        options.mode = PipeMode::Datagram;
    }
    ::_exit(runListener(url, options, std::strtoul(std::getenv("QUARN_FRONT_LIMIT"), nullptr, 10),
                        std::atoi(std::getenv("QUARN_FRONT_ANSWERS")), std::atoi(std::getenv("QUARN_FRONT_COMMANDS"))));
}

// A listener in a process of its own (this binary again, PipeFrontHelper.Listener): the line "r"
// once it listens ("e" when it cannot); then each command byte gets an answer line: 'm' its
// resident size in KiB; 'q' ends it.
class ChildListener {
public:
    ChildListener(const std::string& url, bool noCaps, bool secure, rlim_t descriptorLimit) {
        int ready[2], command[2];
        if (::pipe(ready) != 0 || ::pipe(command) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            ::close(ready[0]);
            ::close(command[1]);
            ::setenv("QUARN_FRONT_URL", url.c_str(), 1);
            ::setenv("QUARN_FRONT_LIMIT", std::to_string(descriptorLimit).c_str(), 1);
            ::setenv("QUARN_FRONT_ANSWERS", std::to_string(ready[1]).c_str(), 1);
            ::setenv("QUARN_FRONT_COMMANDS", std::to_string(command[0]).c_str(), 1);
            if (noCaps) ::setenv("QUARN_FRONT_NO_CAPS", "1", 1);
            if (secure) ::setenv("QUARN_FRONT_SECURE", "1", 1);
            const int quiet = ::open("/dev/null", O_WRONLY);  // the helper's own gtest lines
            if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
            const char* argv[] = {"services_ipc_pipe_tests", "--gtest_filter=PipeFrontHelper.Listener", nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(ready[1]);
        ::close(command[0]);
        mAnswers = ready[0];
        mCommands = command[1];
        mListening = Quarn::Test::ReadLine(mAnswers, Quarn::Test::kEventWait) == "r";  // after its start
    }
    ~ChildListener() {
        if (mPid <= 0) return;
        (void)!::write(mCommands, "q", 1);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        ::close(mAnswers);
        ::close(mCommands);
    }
    bool listening() const { return mListening; }
    long residentKiB() const {
        (void)!::write(mCommands, "m", 1);
        const std::string line = Quarn::Test::ReadLine(mAnswers).value_or("");
        return line.empty() ? -1 : std::stol(line);
    }

private:
    pid_t mPid = -1;
    int mAnswers = -1;
    int mCommands = -1;
    bool mListening = false;
};

// A flood in a child process: as uid 65534 when run as root (another user), with its own
// descriptor limit raised as far as it goes. Each connection sends `record` (may be empty).
// "f <count>" once flooded; it closes everything and ends on the next byte.
class ChildFlood {
public:
    ChildFlood(const std::string& path, int connections, std::string record, bool blocking) {
        int ready[2], command[2];
        if (::pipe(ready) != 0 || ::pipe(command) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            ::close(ready[0]);
            ::close(command[1]);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            std::vector<int> fds;
            int refusedInARow = 0;
            for (int i = 0; i < connections && refusedInARow < 10; ++i) {
                // A full backlog refuses a non-blocking connect: tried again for up to 50 ms.
                int fd = -1;
                for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
                    fd = connectTo(path, !blocking);
                    if (fd < 0) ::usleep(5000);
                }
                if (fd < 0) {
                    ++refusedInARow;
                    continue;
                }
                refusedInARow = 0;
                if (!record.empty()) (void)!::send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                fds.push_back(fd);
            }
            const std::string line = "f " + std::to_string(fds.size()) + "\n";
            (void)!::write(ready[1], line.data(), line.size());
            char c = 0;
            (void)!::read(command[0], &c, 1);
            for (int fd : fds) ::close(fd);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(command[0]);
        mAnswers = ready[0];
        mCommands = command[1];
        // After its start and every connection it makes.
        const std::string line = Quarn::Test::ReadLine(mAnswers, Quarn::Test::kEventWait).value_or("");
        mOpened = line.rfind("f ", 0) == 0 ? std::stoi(line.substr(2)) : -1;
    }
    ~ChildFlood() { end(); }
    // Closes every connection of the flood and waits for the child.
    void end() {
        if (mPid <= 0) return;
        (void)!::write(mCommands, "q", 1);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        ::close(mAnswers);
        ::close(mCommands);
        mPid = -1;
    }
    int opened() const { return mOpened; }

private:
    pid_t mPid = -1;
    int mAnswers = -1;
    int mCommands = -1;
    int mOpened = -1;
};

// A well-behaved peer of the stream codec: connects and reads the listener's "hello".
bool greeted(const std::string& path, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const int fd = connectTo(path);
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            char buffer[8] = {};
            const bool ok = ::poll(&p, 1, 1000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) == 5 &&
                            std::string(buffer, 5) == "hello";
            ::close(fd);
            if (ok) return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

class PipeFront : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755);  // reachable by the flood's user
        ::signal(SIGPIPE, SIG_IGN);         // a child that ended early must fail the test, not kill it
    }

    Quarn::Test::TempDir dir{"qf", "/tmp"};
    std::string path = dir / "s";
    std::string url = "pipe:" + path;
};

// The flood fills the listener's table (kServerDescriptorLimit) with kFloodConnections from
// another uid; no cap on unproven connections stops it first. The listener rests
// (kAcceptBackoff) instead of giving up, its socket file stays, and once the flood is gone a
// well-behaved peer is greeted.
TEST_F(PipeFront, AFullDescriptorTableNeverEndsTheListener) {
#if defined(QUARN_ASAN)
    // UBSan's vptr check probes memory through a pipe of its own: in a process whose descriptor
    // table is full that probe fails and the check reports an error that is not there.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer cannot check a process whose descriptor table is full; "
                    "runs in the release and tsan presets";
#endif
    ChildListener listener(url, true, false, kServerDescriptorLimit);
    ASSERT_TRUE(listener.listening());
    {
        ChildFlood flood(path, kFloodConnections, "", false);
        ASSERT_GE(flood.opened(), static_cast<int>(kServerDescriptorLimit));
        std::this_thread::sleep_for(500ms);  // accepting until EMFILE, then resting
        EXPECT_TRUE(isSocketFile(path));
        flood.end();
    }
    EXPECT_TRUE(isSocketFile(path));
    EXPECT_TRUE(greeted(path, 10s));
    EXPECT_TRUE(isSocketFile(path));
}

// Caps stated: 3 unproven a uid, a proof within 400 ms. The oldest three of six go at once;
// of the other three only the one that sent bytes outlives the deadline.
TEST_F(PipeFront, UnprovenConnectionsPastTheCapOrTheirDeadlineAreClosed) {
    auto reactor = PipeReactor::create(url);
    reactor->start();
    ListenOptions options;
    options.maxUnprovenPerUid = 3;
    options.maxUnproven = 100;
    options.proofTimeout = 400ms;
    std::vector<std::shared_ptr<IPipeConnection>> accepted;
    std::mutex mutex;
    options.onAccept = [&](std::shared_ptr<IPipeConnection> pipe) {
        (void)pipe->setCallbacks({[](vel::BytesRefMut) {}, [] {}, [](const Error&) {}});
        std::lock_guard lock(mutex);
        accepted.push_back(pipe);
    };
    auto listener = reactor->listen(url, options);
    ASSERT_TRUE(listener.isOk());
    std::vector<int> fds;
    for (int i = 0; i < 6; ++i) {
        fds.push_back(connectTo(path));
        ASSERT_GE(fds.back(), 0);
        for (int wait = 0; wait < 200; ++wait) {
            {
                std::lock_guard lock(mutex);
                if (accepted.size() == fds.size()) break;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_EQ(::send(fds[5], "x", 1, MSG_NOSIGNAL), 1);  // proves itself (no key on this listener)
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(closedWithin(fds[i], 300ms)) << i;
    for (int i = 3; i < 6; ++i) EXPECT_FALSE(closedWithin(fds[i], 50ms)) << i;
    EXPECT_TRUE(closedWithin(fds[3], 2s));
    EXPECT_TRUE(closedWithin(fds[4], 2s));
    EXPECT_FALSE(closedWithin(fds[5], 600ms));
    for (int fd : fds) ::close(fd);
    (void)listener.peekUnchecked()->close();
    reactor->stop();
}

// 1,000 connections that finish the handshake of the secure codec and never prove the key:
// the listener keeps at most kMaxUnprovenConnections of them, and its resident size grows by
// less than kUnprovenRssBoundKiB.
TEST_F(PipeFront, AThousandUnprovenConnectionsCostABoundedResidentSize) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < rlim_t(kUnprovenFlood) + 64) GTEST_SKIP() << "the hard descriptor limit is below the flood";
    ChildListener listener(url, false, true, 0);
    ASSERT_TRUE(listener.listening());
    const long before = listener.residentKiB();
    // Version 2, datagram mode, 64 MiB, an X25519 public key of random bytes.
    std::string record(44, '\0');
    const uint32_t head[3] = {2, 1, 1u << 26};
    std::memcpy(record.data(), head, sizeof head);
    std::mt19937 random(5);
    for (size_t i = 12; i < record.size(); ++i) record[i] = static_cast<char>(random() & 0x7f);
    ChildFlood flood(path, kUnprovenFlood, record, true);
    EXPECT_EQ(flood.opened(), kUnprovenFlood);
    std::this_thread::sleep_for(1s);
    const long after = listener.residentKiB();
    EXPECT_LT(after - before, kUnprovenRssBoundKiB) << "before " << before << " KiB, after " << after << " KiB";
    std::printf("resident size before %ld KiB, after 1,000 unproven connections %ld KiB\n", before, after);
    flood.end();
    EXPECT_TRUE(isSocketFile(path));
}

}  // namespace
}  // namespace vel::net
