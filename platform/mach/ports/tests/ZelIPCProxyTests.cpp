#include <ambrel/mac/ZelIPCProxy.h>

#include "PortTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using PortTest::OpenFdCount;
using PortTest::Peer;
using PortTest::ServiceEnvironment;

namespace {

constexpr const char kService[] = "quarn.test.a";

using Pids = std::vector<pid_t>;
// A client check: the pid of the greeting's sender and the list it was checked against.
using Check = std::pair<pid_t, Pids>;

bool Lists(const Pids& list, pid_t pid) { return std::find(list.begin(), list.end(), pid) != list.end(); }

// What the proxy asked and said, for the test thread to wait on.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Check> clientChecks;
    std::vector<std::string> warnings;

    // False when it was not ready in time.
    template <typename Ready>
    bool waitFor(Ready ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Quarn::Test::kEventWait, [&] { return ready(); });
    }
};

struct ProxyFixture {
    ServiceEnvironment env;
    Observed observed;
    std::atomic<pid_t> hostPid{-1};
    ZelIPCProxy proxy{ZelIPCProxyConfig{kService, [this](pid_t pid) { return pid == hostPid.load(); },
                                        [this](pid_t pid, const Pids& allowed) {
                                            std::lock_guard lock(observed.mutex);
                                            observed.clientChecks.emplace_back(pid, allowed);
                                            observed.changed.notify_all();
                                            return Lists(allowed, pid);
                                        },
                                        [this](const std::string& line) {
                                            std::lock_guard lock(observed.mutex);
                                            observed.warnings.push_back(line);
                                            observed.changed.notify_all();
                                        }}};

    size_t checks() {
        std::lock_guard lock(observed.mutex);
        return observed.clientChecks.size();
    }
    // Waits for the n-th client check and gives it; nullopt when it did not come in time.
    std::optional<Check> check(size_t n) {
        if (!observed.waitFor([&] { return observed.clientChecks.size() >= n; })) return std::nullopt;
        std::lock_guard lock(observed.mutex);
        return observed.clientChecks[n - 1];
    }

    // Greets from the game until the proxy checks it against `list`. The host's control messages
    // and a greeting reach the proxy on different connections, in no order, so a greeting sent
    // after the host's list may still meet one of the `older` lists: then the game greets again,
    // as a refused game does. Each greeting a list admits introduces the game to the host, whose
    // line is read here.
    void greet(Peer& game, Peer& host, const Pids& list, const std::vector<Pids>& older) {
        const std::string pid = std::to_string(game.pid());
        const auto end = std::chrono::steady_clock::now() + Quarn::Test::kEventWait;
        for (size_t n = checks() + 1;; ++n) {
            game.send("hello");
            ASSERT_EQ(game.readLine(), "sent") << "game " << pid;
            const std::optional<Check> seen = check(n);
            ASSERT_TRUE(seen) << "no check of the greeting of " << pid;
            ASSERT_EQ(seen->first, game.pid());
            if (Lists(seen->second, game.pid())) {
                ASSERT_EQ(host.readLine(), "client " + pid) << "the host was not introduced to " << pid;
            }
            if (seen->second == list) return;
            ASSERT_NE(std::find(older.begin(), older.end(), seen->second), older.end())
                    << "the greeting of " << pid << " met a list the host never sent";
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the proxy never took the host's last list";
        }
    }
};

// A registered host; null (the test failed) when the proxy did not register it in time.
std::unique_ptr<Peer> Host(ProxyFixture& f) {
    auto host = std::make_unique<Peer>(std::vector<std::string>{ZEL_TEST_PEER, "host", kService});
    f.hostPid = host->pid();
    host->send("hello");
    const std::string line = host->readLine();
    if (line == "registered") return host;
    ADD_FAILURE() << "the host was not registered: " << line;
    return nullptr;
}

std::unique_ptr<Peer> Game() {
    return std::make_unique<Peer>(std::vector<std::string>{ZEL_TEST_PEER, "game", kService});
}

std::string Pid(const std::unique_ptr<Peer>& peer) { return std::to_string(peer->pid()); }

}  // namespace

// One host, clients it lists, a client claiming another's pid, a client listed late, deaths of
// a client and of the host, and a host replacing another.
TEST(ZelProxy, BrokersHostAndClients) {
    ProxyFixture f;
    ASSERT_TRUE(f.proxy.start());
    auto host = Host(f);
    ASSERT_TRUE(host);
    auto a = Game(), b = Game(), c = Game();
    host->send("allow " + Pid(a) + " " + Pid(c));
    ASSERT_EQ(host->readLine(), "sent");

    ASSERT_NO_FATAL_FAILURE(f.greet(*a, *host, {a->pid(), c->pid()}, {{}}));
    a->send("wait");
    ASSERT_EQ(a->readLine(), "answered 0 conn right");
    a->send("talk");
    ASSERT_EQ(a->readLine(), "talked 100");

    // Listed, but its greeting names A: warned, not introduced.
    c->send("hello " + Pid(a));
    ASSERT_EQ(c->readLine(), "sent");
    ASSERT_TRUE(f.observed.waitFor([&] { return !f.observed.warnings.empty(); })) << "no warning for C";
    EXPECT_EQ(f.observed.warnings[0], "Greeting does not name its sender, pid [" + Pid(c) + "]");

    // Not listed: refused; listed later, an attempt after the proxy has the list gets in.
    const size_t before = f.checks();
    b->send("hello");
    ASSERT_EQ(b->readLine(), "sent");
    EXPECT_EQ(f.check(before + 1), (Check{b->pid(), {a->pid(), c->pid()}}));
    host->send("allow " + Pid(a) + " " + Pid(c) + " " + Pid(b));
    ASSERT_EQ(host->readLine(), "sent");
    // The host's introductions come in order: nothing of B's or C's first attempts before B's.
    ASSERT_NO_FATAL_FAILURE(f.greet(*b, *host, {a->pid(), c->pid(), b->pid()}, {{a->pid(), c->pid()}}));
    b->send("wait");
    ASSERT_EQ(b->readLine(), "answered 0 conn right");

    a->kill();
    b->send("talk");
    ASSERT_EQ(b->readLine(), "talked 100");

    // A second host: the first one's clients and its list go.
    auto second = Host(f);
    ASSERT_TRUE(second);
    b->send("watch");
    ASSERT_EQ(b->readLine(), "dead");
    const size_t refusedAt = f.checks() + 1;
    b->send("hello");
    ASSERT_EQ(b->readLine(), "sent");
    EXPECT_EQ(f.check(refusedAt), (Check{b->pid(), {}}));
    second->send("allow " + Pid(b));
    ASSERT_EQ(second->readLine(), "sent");
    ASSERT_NO_FATAL_FAILURE(f.greet(*b, *second, {b->pid()}, {{}}));
    b->send("wait");
    ASSERT_EQ(b->readLine(), "answered 0 conn right");

    second->kill();
    b->send("watch");
    ASSERT_EQ(b->readLine(), "dead");
    f.proxy.stop();
}

// Control messages: only type 1 of at least 8 bytes replaces the list; 8 bytes empty it.
TEST(ZelProxy, ControlMessages) {
    ProxyFixture f;
    ASSERT_TRUE(f.proxy.start());
    auto host = Host(f);
    ASSERT_TRUE(host);
    auto b = Game();
    host->send("allow 11 22 " + Pid(b));
    ASSERT_EQ(host->readLine(), "sent");
    const Pids listed{11, 22, b->pid()};
    struct Case {
        const char* hex;
        Pids after;
    };
    const std::vector<Case> cases = {
            {"010000000000", listed},              // 6 bytes
            {"020000000400000005000000", listed},  // type 2
            {"01000000ffffffff0700000008", {7}},   // the length field is not read
            {"0100000000000000", {}},              // 8 bytes
    };
    ASSERT_NO_FATAL_FAILURE(f.greet(*b, *host, listed, {{}}));
    Pids current = listed;
    for (const Case& c : cases) {
        // The lists the proxy may still hold when B greets.
        std::vector<Pids> older{current};
        if (c.after != listed) {  // from a list that admits B
            host->send("allow " + Pid(b));
            ASSERT_EQ(host->readLine(), "sent");
            older.push_back({b->pid()});
        }
        host->send(std::string("raw ") + c.hex);
        ASSERT_EQ(host->readLine(), "sent");
        ASSERT_NO_FATAL_FAILURE(f.greet(*b, *host, c.after, older)) << c.hex;
        current = c.after;
    }
}

// start claims the service once; stop ends the thread and gives everything back.
TEST(ZelProxy, StartAndStop) {
    ServiceEnvironment env;
    const int before = OpenFdCount();
    {
        ZelIPCProxy undeclared(ZelIPCProxyConfig{"quarn.not.declared", {}, {}, {}});
        EXPECT_FALSE(undeclared.start());
        EXPECT_FALSE(undeclared.isRunning());
    }
    EXPECT_EQ(OpenFdCount(), before);

    ZelIPCProxy proxy(ZelIPCProxyConfig{kService, {}, {}, {}});
    ASSERT_TRUE(proxy.start());
    EXPECT_TRUE(proxy.start());
    {
        ZelIPCProxy rival(ZelIPCProxyConfig{kService, {}, {}, {}});
        EXPECT_FALSE(rival.start());
    }
    proxy.stop();
    EXPECT_FALSE(proxy.isRunning());
    EXPECT_EQ(OpenFdCount(), before);  // the thread has ended and every port is released
    proxy.stop();

    // Another process holds the service until it is killed.
    Peer other({ZEL_TEST_PEER, "proxy", kService});
    ASSERT_EQ(other.readLine(), "started");
    EXPECT_FALSE(proxy.start());
    other.kill();
    EXPECT_TRUE(proxy.start());
    proxy.stop();
}
