#include <vel/platform/Reachability.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

namespace reach = vel::platform::reachability;
using Clock = std::chrono::steady_clock;

// Exit status of a child that could not enter its namespace. It has to differ from what the probes
// can give: bit sums up to 15 and counts up to 10.
constexpr int kRefused = 77;

// The bytes after the fourth stay zero, as in the addresses that resolveHost builds, so the two
// compare equal.
reach::Address ipv4(const char* text) {
    reach::Address address;
    address.family = AF_INET;
    ::inet_pton(AF_INET, text, address.bytes.data());
    return address;
}

TEST(HostResolver, FailuresAreAskedAgainAtMostOnceAMinute) {
    // The lambdas below hold these locals by reference, so the test can change the answer and the
    // time between calls.
    int calls = 0;
    bool answers = false;
    Clock::time_point now{};
    reach::HostResolver resolver(
            [&](const std::string&) -> std::optional<std::vector<reach::Address>> {
                ++calls;
                if (!answers) return std::nullopt;
                return std::vector<reach::Address>{ipv4("192.0.2.1")};
            },
            [&] { return now; });

    EXPECT_TRUE(resolver.addresses("example.test").empty());
    now += std::chrono::seconds(59);
    // The name would resolve from here on, but 59 seconds after the failure the stored empty
    // answer still holds and calls stays at 1.
    answers = true;
    EXPECT_TRUE(resolver.addresses("example.test").empty());
    EXPECT_EQ(calls, 1);
    // Exactly 60 seconds after the failure: the entry counts as expired at its end time, not after
    // it.
    now += std::chrono::seconds(1);
    EXPECT_EQ(resolver.addresses("example.test"), std::vector<reach::Address>{ipv4("192.0.2.1")});
    EXPECT_EQ(calls, 2);

    // A resolved name stays until it expires; names are cached apart.
    now += reach::HostResolver::kResolvedFor - std::chrono::seconds(1);
    // One second short of ten minutes since the second look-up, so the cache still answers.
    EXPECT_EQ(resolver.addresses("example.test").size(), 1u);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(resolver.addresses("other.test").size(), 1u);
    EXPECT_EQ(calls, 3);
    // Now the full ten minutes have passed for example.test, and this call looks it up for the
    // fourth time in all.
    now += std::chrono::seconds(1);
    resolver.addresses("example.test");
    EXPECT_EQ(calls, 4);
}

TEST(Reachability, LiteralsResolveWithoutALookup) {
    // getaddrinfo parses a numeric address by itself and asks no name server, so this works on a
    // machine without a network.
    const auto v4 = reach::resolveHost("192.0.2.1");
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(*v4, std::vector<reach::Address>{ipv4("192.0.2.1")});
    EXPECT_FALSE(reach::resolveHost("").has_value());
    // A default Address has family 0, which is neither IPv4 nor IPv6.
    EXPECT_FALSE(reach::hasRouteTo(reach::Address{}));
}

// A child with a network namespace of its own, where only a down loopback exists.
TEST(Reachability, NothingIsReachableInAnEmptyNetworkNamespace) {
    const int status = Quarn::Test::RunInChild([] {
        if (::unshare(CLONE_NEWNET) != 0) return kRefused;
        // One bit per probe, so the exit status names the ones that went wrong: 5 would mean the
        // first and the third.
        int failures = 0;
        if (reach::hasDefaultRoute()) failures |= 1;
        if (reach::isReachable("")) failures |= 2;
        if (reach::isReachable("127.0.0.1")) failures |= 4;
        if (reach::isReachable("192.0.2.1")) failures |= 8;
        return failures;
    });
    // The exit status has a meaning only if the child ended normally, so this comes before
    // WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kRefused) GTEST_SKIP() << "the kernel refuses a new network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit set per probe that answered reachable";
}

// A namespace with a veth pair, an address and a default route through it.
class NetworkNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL("ip");
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        // The process id keeps test runs on the same machine from using one another's namespace.
        mName = "quarn-reach-" + std::to_string(::getpid());
        if (!ip({"netns", "add", mName})) GTEST_SKIP() << "the kernel refuses ip netns";
        // googletest calls TearDown even after a skip or failure in SetUp; the flag limits the
        // deletion to a namespace that was made here.
        mCreated = true;
        // No IPv6, so no router solicitation or duplicate-address probe moves the counters.
        ASSERT_TRUE(Quarn::Test::RunCommand({"ip", "netns", "exec", mName, "sh", "-c",
                                             "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; "
                                             "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6"})
                            .ok());
        ASSERT_TRUE(ip({"-n", mName, "link", "add", "q0", "type", "veth", "peer", "name", "q1"}));
        ASSERT_TRUE(ip({"-n", mName, "addr", "add", "10.201.0.1/24", "dev", "q0"}));
        ASSERT_TRUE(ip({"-n", mName, "link", "set", "q1", "up"}));
        ASSERT_TRUE(ip({"-n", mName, "link", "set", "q0", "up"}));
        ASSERT_TRUE(ip({"-n", mName, "route", "add", "default", "via", "10.201.0.2", "dev", "q0"}));
    }
    void TearDown() override {
        if (mCreated) ip({"netns", "del", mName});
    }

    // Records the error text of a failing command as a non-fatal failure and leaves it to the
    // caller whether to stop.
    bool ip(std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        const auto result = Quarn::Test::RunCommand(args);
        if (!result.ok()) ADD_FAILURE() << result.err;
        return result.ok();
    }

    // Both ends report a carrier: the pair is up by then, on the kernel's own time.
    bool linkUp() {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            // Both ends must pass in the same round; one that was up in an earlier round does not
            // count.
            bool up = true;
            for (const char* device : {"q0", "q1"}) {
                const auto shown = Quarn::Test::RunCommand({"ip", "-n", mName, "-o", "link", "show", device});
                // LOWER_UP is the carrier, state UP the kernel's operational state, which can
                // follow a little later.
                up = up && shown.out.find("LOWER_UP") != std::string::npos &&
                     shown.out.find("state UP") != std::string::npos;
            }
            if (up) return true;
            ::usleep(10'000);
        }
        return false;
    }

    // The packet and byte counters of both ends, one "<device> <counter> <value>" line each.
    std::string counters() {
        // ip netns exec gives the command a /sys that belongs to the namespace; the one outside
        // does not list q0 and q1.
        return Quarn::Test::RunCommand({"ip", "netns", "exec", mName, "sh", "-c",
                                        "for d in q0 q1; do for c in rx_packets rx_bytes tx_packets tx_bytes; do "
                                        "echo $d $c $(cat /sys/class/net/$d/statistics/$c); done; done"})
                .out;
    }

    std::string mName;
    bool mCreated = false;
};

TEST_F(NetworkNamespace, ADefaultRouteIsReachableAndProbingSendsNothing) {
    // The link must have settled before the first reading, so that a change in the counters can be
    // put down to the probes.
    ASSERT_TRUE(linkUp()) << Quarn::Test::RunCommand({"ip", "-n", mName, "link", "show"}).out;
    const std::string before = counters();
    // Guards the comparison at the end: if reading failed both times, two empty texts would be
    // equal and prove nothing.
    ASSERT_NE(before.find("q0 tx_packets "), std::string::npos) << before;
    // A failed cat leaves a line such as "q0 rx_bytes " with nothing after the space, which this
    // finds.
    ASSERT_EQ(before.find(" \n"), std::string::npos) << "a counter could not be read: " << before;
    const std::string path = "/run/netns/" + mName;
    const int status = Quarn::Test::RunInChild([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return kRefused;
        int unreachable = 0;
        for (int i = 0; i < 5; ++i) {
            if (!reach::isReachable("")) ++unreachable;
            if (!reach::isReachable("192.0.2.1")) ++unreachable;
        }
        return unreachable;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), kRefused) << "cannot enter " << path;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "probes that answered wrongly";
    // Compares all eight counters at once as text; a single packet sent on either end would change
    // it.
    EXPECT_EQ(counters(), before);
}

TEST_F(NetworkNamespace, ADeviceThatGoesDownTakesTheRouteAway) {
    // A veth end loses its carrier when its peer goes down, so this takes q0 out of operation
    // without touching its own setting.
    ASSERT_TRUE(ip({"-n", mName, "link", "set", "q1", "down"}));
    const std::string path = "/run/netns/" + mName;
    const int status = Quarn::Test::RunInChild([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return kRefused;
        // q0 is up but its peer is down: no carrier, nothing is reachable.
        return (reach::isReachable("") ? 1 : 0) | (reach::isReachable("192.0.2.1") ? 2 : 0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
