#include <ambrel/mac/ZelIPCProxy.h>

#include "PortTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using PortTest::OpenFdCount;
using PortTest::Peer;
using PortTest::ServiceEnvironment;

namespace {

constexpr const char kService[] = "quarn.test.a";

// What the proxy asked and said, for the test thread to wait on.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<pid_t, std::vector<pid_t>>> clientChecks;
    std::vector<std::string> warnings;

    template <typename Ready>
    void waitFor(Ready ready) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready(); });
    }
};

struct ProxyFixture {
    ServiceEnvironment env;
    Observed observed;
    std::atomic<pid_t> hostPid{-1};
    ZelIPCProxy proxy{ZelIPCProxyConfig{kService, [this](pid_t pid) { return pid == hostPid.load(); },
                                        [this](pid_t pid, const std::vector<pid_t>& allowed) {
                                            std::lock_guard lock(observed.mutex);
                                            observed.clientChecks.emplace_back(pid, allowed);
                                            observed.changed.notify_all();
                                            return std::find(allowed.begin(), allowed.end(), pid) != allowed.end();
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
    // Waits for the n-th client check and gives it.
    std::pair<pid_t, std::vector<pid_t>> check(size_t n) {
        observed.waitFor([&] { return observed.clientChecks.size() >= n; });
        std::lock_guard lock(observed.mutex);
        return observed.clientChecks[n - 1];
    }
};

std::unique_ptr<Peer> Host(ProxyFixture& f) {
    auto host = std::make_unique<Peer>(std::vector<std::string>{ZEL_TEST_PEER, "host", kService});
    f.hostPid = host->pid();
    host->send("hello");
    EXPECT_EQ(host->readLine(), "registered");
    return host;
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
    auto a = Game(), b = Game(), c = Game();
    host->send("allow " + Pid(a) + " " + Pid(c));
    EXPECT_EQ(host->readLine(), "sent");

    a->send("hello");
    EXPECT_EQ(a->readLine(), "sent");
    EXPECT_EQ(host->readLine(), "client " + Pid(a));
    a->send("wait");
    EXPECT_EQ(a->readLine(), "answered 0 conn right");
    a->send("talk");
    EXPECT_EQ(a->readLine(), "talked 100");

    // Listed, but its greeting names A: warned, not introduced.
    c->send("hello " + Pid(a));
    EXPECT_EQ(c->readLine(), "sent");
    f.observed.waitFor([&] { return !f.observed.warnings.empty(); });
    EXPECT_EQ(f.observed.warnings[0], "Greeting does not name its sender, pid [" + Pid(c) + "]");

    // Not listed: refused; listed later, its next attempt gets in.
    const size_t before = f.checks();
    b->send("hello");
    EXPECT_EQ(b->readLine(), "sent");
    EXPECT_EQ(f.check(before + 1).first, b->pid());
    host->send("allow " + Pid(a) + " " + Pid(c) + " " + Pid(b));
    EXPECT_EQ(host->readLine(), "sent");
    b->send("hello");
    EXPECT_EQ(b->readLine(), "sent");
    // The host's introductions come in order: nothing of B's or C's first attempts before this.
    EXPECT_EQ(host->readLine(), "client " + Pid(b));
    b->send("wait");
    EXPECT_EQ(b->readLine(), "answered 0 conn right");

    a->kill();
    b->send("talk");
    EXPECT_EQ(b->readLine(), "talked 100");

    // A second host: the first one's clients and its list go.
    auto second = Host(f);
    b->send("watch");
    EXPECT_EQ(b->readLine(), "dead");
    const size_t refusedAt = f.checks() + 1;
    b->send("hello");
    EXPECT_EQ(b->readLine(), "sent");
    EXPECT_EQ(f.check(refusedAt), (std::pair<pid_t, std::vector<pid_t>>{b->pid(), {}}));
    second->send("allow " + Pid(b));
    EXPECT_EQ(second->readLine(), "sent");
    b->send("hello");
    EXPECT_EQ(b->readLine(), "sent");
    EXPECT_EQ(second->readLine(), "client " + Pid(b));
    b->send("wait");
    EXPECT_EQ(b->readLine(), "answered 0 conn right");

    second->kill();
    b->send("watch");
    EXPECT_EQ(b->readLine(), "dead");
    f.proxy.stop();
}

// Control messages: only type 1 of at least 8 bytes replaces the list; 8 bytes empty it.
TEST(ZelProxy, ControlMessages) {
    ProxyFixture f;
    ASSERT_TRUE(f.proxy.start());
    auto host = Host(f);
    auto b = Game();
    host->send("allow 11 22 " + Pid(b));
    EXPECT_EQ(host->readLine(), "sent");
    const std::vector<pid_t> listed{11, 22, b->pid()};
    struct Case {
        const char* hex;
        std::vector<pid_t> after;
    };
    const std::vector<Case> cases = {
            {"010000000000", listed},              // 6 bytes
            {"020000000400000005000000", listed},  // type 2
            {"01000000ffffffff0700000008", {7}},   // the length field is not read
            {"0100000000000000", {}},              // 8 bytes
    };
    size_t n = f.checks();
    b->send("hello");
    EXPECT_EQ(b->readLine(), "sent");
    EXPECT_EQ(f.check(++n).second, listed);
    EXPECT_EQ(host->readLine(), "client " + Pid(b));
    for (const Case& c : cases) {
        if (c.after != listed) {  // from a list that admits B
            host->send("allow " + Pid(b));
            EXPECT_EQ(host->readLine(), "sent");
        }
        host->send(std::string("raw ") + c.hex);
        EXPECT_EQ(host->readLine(), "sent");
        b->send("hello");
        EXPECT_EQ(b->readLine(), "sent");
        const std::vector<pid_t> seen = f.check(++n).second;
        EXPECT_EQ(seen, c.after) << c.hex;
        if (std::find(seen.begin(), seen.end(), b->pid()) != seen.end()) {
            EXPECT_EQ(host->readLine(), "client " + Pid(b));
        }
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
