// NetUpnp against miniupnpd (nftables back end, secure_mode on) in network
// namespaces the test makes: a router with a LAN and a WAN side, and a
// client on the LAN where this thread and the SDK run. upnpc (miniupnpc)
// checks what the router holds. Needs root.
#include <netsdk/core/NetConn.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/upnp/NetUpnp.h>

#include "../../tls/tests/TlsPeers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <quarn/test/TestKit.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

namespace {

constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

constexpr const char* kDaemon = "/usr/sbin/miniupnpd";

// The router's nftables tables with the chains the daemon fills.
constexpr const char* kRules = R"(table inet filter {
  chain miniupnpd {
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    jump miniupnpd
  }
}
table inet nat {
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
}
)";

// Two named namespaces joined by a veth pair: the router (LAN 192.168.77.1,
// WAN 11.0.0.2 on a veth pair of its own, so no address is reachable from
// outside) and the client (192.168.77.2, default route to the router).
class Namespaces {
public:
    Namespaces() {
        const std::string id = std::to_string(getpid());
        router = "quarn-upnp-r-" + id;
        client = "quarn-upnp-c-" + id;
        const std::string r = "ip -n " + router + " ";
        const std::string c = "ip -n " + client + " ";
        const Quarn::Test::CommandResult made = Quarn::Test::RunShell(
                "set -e; ip netns add " + router + "; ip netns add " + client + "; " + r +
                "link add lan0 type veth peer name cl0 netns " + client + "; " + r +
                "link add wan0 type veth peer name wan1; " + r + "addr add 192.168.77.1/24 dev lan0; " + r +
                "addr add 11.0.0.2/24 dev wan0; for l in lo lan0 wan0 wan1; do " + r + "link set $l up; done; " + c +
                "addr add 192.168.77.2/24 dev cl0; " + c + "link set lo up; " + c + "link set cl0 up; " + c +
                "route add default via 192.168.77.1");
        if (!made.ok()) {
            error = "network namespaces cannot be set up: " + made.err;
            return;
        }
        const Quarn::Test::CommandResult rules =
                Quarn::Test::RunCommand({"ip", "netns", "exec", router, "nft", "-f", "-"}, kRules);
        if (!rules.ok()) error = "nftables cannot be set up in a namespace: " + rules.err;
    }
    ~Namespaces() {
        Quarn::Test::RunShell("ip netns del " + router + " 2>/dev/null; ip netns del " + client + " 2>/dev/null");
    }
    std::string router, client, error;
};

// This thread inside a named namespace for the object's life.
class Inside {
public:
    explicit Inside(const std::string& name) : mSaved(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        mInside = mSaved >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~Inside() {
        if (mInside) setns(mSaved, CLONE_NEWNET);
        if (mSaved >= 0) close(mSaved);
    }
    bool inside() const { return mInside; }

private:
    int mSaved;
    bool mInside = false;
};

bool drive(NetUpnpRefT* m, const std::function<bool()>& done, int timeoutMs = 120000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        NetUpnpUpdate(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::int32_t status(NetUpnpRefT* m, const char (&selector)[5]) { return NetUpnpStatus(m, sel(selector), nullptr, 0); }

TEST(NetUpnpRouter, MiniupnpdMapsListsAndDeletesThePort) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    QUARN_REQUIRE_TOOL("ip");
    QUARN_REQUIRE_TOOL("nft");
    QUARN_REQUIRE_TOOL("upnpc");
    QUARN_REQUIRE_TOOL(kDaemon);
    Namespaces net;
    if (!net.error.empty()) GTEST_SKIP() << net.error;

    Quarn::Test::TempDir dir("quarn-upnp");
    Quarn::Test::WriteFile(dir / "miniupnpd.conf",
                           "ext_ifname=wan0\nlistening_ip=lan0\nhttp_port=5000\nenable_natpmp=no\nenable_upnp=yes\n"
                           "secure_mode=yes\nsystem_uptime=no\nupnp_table_name=filter\nupnp_nat_table_name=nat\n"
                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                           "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    // In the foreground with its log in a file (a pipe nobody reads could fill).
    const std::string log = dir / "miniupnpd.log";
    tlstest::PeerProcess daemon({"sh", "-c",
                                 "exec ip netns exec " + net.router + " " + kDaemon + " -d -f " +
                                         (dir / "miniupnpd.conf") + " -P " + (dir / "miniupnpd.pid") + " >" + log +
                                         " 2>&1"});
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
        started = Quarn::Test::ReadFile(log).find("HTTP listening on port") != std::string::npos;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(started) << "miniupnpd did not start: " << Quarn::Test::ReadFile(log);

    auto listed = [&] {
        return Quarn::Test::RunCommand({"ip", "netns", "exec", net.client, "upnpc", "-u",
                                        "http://192.168.77.1:5000/rootDesc.xml", "-l"})
                .out;
    };

    Inside inside(net.client);
    ASSERT_TRUE(inside.inside());
    // NetConn makes the module and, once online, runs 'upnp' for its peer
    // port; its 'upnp' status then answers the mapped port.
    ASSERT_EQ(NetConnStartup(""), 0);
    NetUpnpRefT* m = NetUpnpCreate();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(NetConnConnect(nullptr, "peerport=3658"), 0);
    NetConnIdle();
    EXPECT_EQ(status(m, "macr"), sel("disc")) << "NetConn went online and started the macro";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (status(m, "done") != 1 && std::chrono::steady_clock::now() < deadline) {
        NetConnIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(NetConnStatus(sel("upnp"), 0, nullptr, 0), 3658);
    EXPECT_EQ(status(m, "stat"), kNetUpnpHeard | kNetUpnpServices | kNetUpnpExternal | kNetUpnpMapped)
            << "UPnP error " << status(m, "lerr");
    EXPECT_EQ(static_cast<std::uint32_t>(status(m, "extn")), 0x0B000002u);  // 11.0.0.2

    // upnpc lists the lease left, which starts at 14400.
    const std::string list = listed();
    std::smatch found;
    ASSERT_TRUE(
            std::regex_search(list, found, std::regex(R"(UDP +3658->192\.168\.77\.2:3658 +'Quarn Tunnel' '' (\d+))")))
            << list;
    const int lease = std::stoi(found[1]);
    EXPECT_LE(lease, 14400);
    EXPECT_GT(lease, 14400 - 600);

    ASSERT_EQ(NetUpnpControl(m, sel("dprt"), 0, 0, nullptr), 0);
    ASSERT_TRUE(drive(m, [&] { return status(m, "idle") == 1; }));
    EXPECT_NE(status(m, "stat") & kNetUpnpDeleted, 0);
    EXPECT_EQ(listed().find("Quarn Tunnel"), std::string::npos);

    // The test macro adds and deletes with each remote host and port it sets.
    ASSERT_EQ(NetUpnpControl(m, sel("macr"), sel("test"), 0, nullptr), 0);
    ASSERT_TRUE(drive(m, [&] { return status(m, "done") == 1; }));
    EXPECT_EQ(status(m, "macr"), 0);
    EXPECT_NE(status(m, "stat") & kNetUpnpMapped, 0);
    EXPECT_NE(status(m, "stat") & kNetUpnpDeleted, 0);
    EXPECT_EQ(status(m, "extp"), 3000);
    EXPECT_EQ(listed().find("Quarn Tunnel"), std::string::npos);

    NetUpnpDestroy(m);
    EXPECT_EQ(NetConnShutdown(0), 0);
}

}  // namespace
