/*
 * Exercises the map that lets 32-bit socket addresses stand for IPv6 hosts. Adding an IPv6 host
 * hands out a virtual address, lookup and translate convert in either direction, remap points an
 * existing virtual address at another host, and release drops one reference. IPv4, IPv4-mapped and
 * wildcard addresses have a direct 32-bit form and take no entry. Output structures also work as
 * requests: their family must be set before the call, since it selects the form of the answer. A
 * fresh map is set up for each test, so entries and the counter do not carry over.
 */
#include <netsdk/core/SocketIpv6Map.h>
#include <netsdk/core/Tolm.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <set>
#include <string>

namespace {

sockaddr_in four(std::uint32_t address, std::uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// A bad literal is recorded as a test failure, but the caller still gets an address back and goes
// on.
sockaddr_in6 six(const char* text, std::uint16_t port = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return a;
}

std::string text(const sockaddr_in6& a) {
    char buffer[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a.sin6_addr, buffer, sizeof buffer);
}

// The overload follows the constness of the argument: const addresses become inputs, the others
// can be passed as outputs.
const sockaddr* sa(const void* p) { return static_cast<const sockaddr*>(p); }
sockaddr* sa(void* p) { return static_cast<sockaddr*>(p); }

class AddrMap : public ::testing::Test {
protected:
    void SetUp() override { SocketAddrMapInit(&map, kTolmMemGroupDefault, nullptr); }
    void TearDown() override { SocketAddrMapFree(&map); }

    // A length other than the full structure size lets a test present a cut-off address.
    std::uint32_t add(const sockaddr_in6& a, std::int32_t length = sizeof(sockaddr_in6)) {
        return SocketAddrMapAdd(&map, sa(&a), length);
    }

    SocketAddrMapT map{};
};

TEST_F(AddrMap, AddGivesTheAddressThatStandsForTheHost) {
    const sockaddr_in v4 = four(0xC0000201, 80);
    EXPECT_EQ(SocketAddrMapAdd(&map, sa(&v4), sizeof v4), 0xC0000201u);
    EXPECT_EQ(add(six("::ffff:10.1.2.3")), 0x0A010203u);
    EXPECT_EQ(add(six("::")), 0u);
    EXPECT_EQ(add(six("2001:db8::1"), 27), kSocketAddrMapFail);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_EQ(SocketAddrMapAdd(&map, sa(&local), sizeof local), kSocketAddrMapFail);
    EXPECT_EQ(map.count, 0);  // none of these needs an entry

    const std::uint32_t virt = add(six("2001:db8::1", 443));
    EXPECT_TRUE(SocketAddrIsVirtual(virt));
    EXPECT_EQ(add(six("2001:db8::1", 8080)), virt);  // same host, other port
    EXPECT_NE(add(six("2001:db8::2")), virt);
}

TEST_F(AddrMap, ReferencesAreCountedAndReleased) {
    const sockaddr_in6 host = six("2001:db8::77");
    const std::uint32_t virt = add(host);
    // The second add takes a second reference on the same entry, so two releases are needed before
    // lookup stops finding it.
    EXPECT_EQ(add(host), virt);
    EXPECT_EQ(SocketAddrMapRelease(&map, sa(&host), sizeof host), 0);
    sockaddr_in6 back{};
    back.sin6_family = AF_INET6;
    const sockaddr_in known = four(virt);
    EXPECT_NE(SocketAddrMapLookup(&map, sa(&back), sa(&known)), nullptr);
    EXPECT_EQ(SocketAddrMapRelease(&map, sa(&host), sizeof host), 0);
    EXPECT_EQ(SocketAddrMapLookup(&map, sa(&back), sa(&known)), nullptr);
    // -2 means that no entry matches, while -1 below marks an argument that cannot have one: too
    // short or not IPv6.
    EXPECT_EQ(SocketAddrMapRelease(&map, sa(&host), sizeof host), -2);
    EXPECT_EQ(SocketAddrMapRelease(&map, sa(&host), 20), -1);
    const sockaddr_in v4 = four(1);
    EXPECT_EQ(SocketAddrMapRelease(&map, sa(&v4), sizeof v4), -1);
}

TEST_F(AddrMap, TableGrowsAndKeepsEveryEntry) {
    std::set<std::uint32_t> seen;
    for (int i = 1; i <= 20; ++i) {
        // The decimal counter is read as hexadecimal digits, so 20 gives the host ::20 (0x20); the
        // addresses are still distinct and print back unchanged.
        const std::uint32_t virt = add(six(("2001:db8::" + std::to_string(i)).c_str()));
        ASSERT_TRUE(SocketAddrIsVirtual(virt));
        seen.insert(virt);
    }
    EXPECT_EQ(seen.size(), 20u);
    // `count` is the number of table slots and not of used entries: 20 hosts leave it at 24.
    EXPECT_EQ(map.count, 24);
    for (int i = 1; i <= 20; ++i) {
        sockaddr_in6 back{};
        back.sin6_family = AF_INET6;
        const sockaddr_in6 host = six(("2001:db8::" + std::to_string(i)).c_str());
        sockaddr_in virt{};
        virt.sin_family = AF_INET;
        ASSERT_NE(SocketAddrMapLookup(&map, sa(&virt), sa(&host)), nullptr);
        ASSERT_NE(SocketAddrMapLookup(&map, sa(&back), sa(&virt)), nullptr);
        EXPECT_EQ(text(back), "2001:db8::" + std::to_string(i));
    }
}

TEST_F(AddrMap, CounterWrapsWithin24BitsAndSkipsZero) {
    // Setting the counter by hand reaches the wrap in two adds. The step after 0xFFFFFF would
    // leave 24 bits and become 0, which already stands for the wildcard, so 1 is handed out.
    map.next = 0xFFFFFF;
    EXPECT_EQ(add(six("2001:db8::a")), 0xFFFFFFu);
    EXPECT_EQ(add(six("2001:db8::b")), 1u);
}

TEST_F(AddrMap, LookupFormIsChosenByTheOutputFamily) {
    const sockaddr_in6 host = six("fe80::1", 99);
    const std::uint32_t virt = add(host);
    const sockaddr_in known = four(virt);
    sockaddr_in out4{};
    out4.sin_family = AF_INET;
    ASSERT_EQ(SocketAddrMapLookup(&map, sa(&out4), sa(&host)), sa(&out4));
    EXPECT_EQ(ntohl(out4.sin_addr.s_addr), virt);
    sockaddr_in6 out6{};
    out6.sin6_family = AF_INET6;
    ASSERT_NE(SocketAddrMapLookup(&map, sa(&out6), sa(&known)), nullptr);
    EXPECT_EQ(text(out6), "fe80::1");
    // `known` has port 0, so the 99 comes from the address stored by add; translate below takes
    // the port of its input instead.
    EXPECT_EQ(ntohs(out6.sin6_port), 99);
    sockaddr_un other{};
    other.sun_family = AF_UNIX;
    EXPECT_EQ(SocketAddrMapLookup(&map, sa(&other), sa(&known)), nullptr);
    const sockaddr_in unknown = four(virt + 1);
    EXPECT_EQ(SocketAddrMapLookup(&map, sa(&out6), sa(&unknown)), nullptr);
}

TEST_F(AddrMap, RemapRepointsAKnownAddress) {
    const sockaddr_in6 first = six("2001:db8::10");
    const std::uint32_t virt = add(first);
    const sockaddr_in known = four(virt);
    const sockaddr_in6 moved = six("2001:db8::20");
    // The virtual address keeps its value and only the host behind it changes, so holders of
    // `virt` now reach ::20.
    EXPECT_EQ(SocketAddrMapRemap(&map, sa(&known), sa(&moved), sizeof moved), virt);
    sockaddr_in6 back{};
    back.sin6_family = AF_INET6;
    ASSERT_NE(SocketAddrMapLookup(&map, sa(&back), sa(&known)), nullptr);
    EXPECT_EQ(text(back), "2001:db8::20");
    // By IPv6 bytes.
    const sockaddr_in6 again = six("2001:db8::30");
    EXPECT_EQ(SocketAddrMapRemap(&map, sa(&moved), sa(&again), sizeof again), virt);
    // Nothing matches: the new address is added.
    const sockaddr_in nobody = four(0x00ABCDEF == virt ? 0x00ABCDEE : 0x00ABCDEF);
    const sockaddr_in6 fresh = six("2001:db8::40");
    const std::uint32_t added = SocketAddrMapRemap(&map, sa(&nobody), sa(&fresh), sizeof fresh);
    EXPECT_TRUE(SocketAddrIsVirtual(added));
    EXPECT_NE(added, virt);
    const sockaddr_in v4 = four(0x01020304);
    EXPECT_EQ(SocketAddrMapRemap(&map, sa(&known), sa(&v4), sizeof v4), 0x01020304u);
    EXPECT_EQ(SocketAddrMapRemap(&map, sa(&known), sa(&fresh), 10), kSocketAddrMapFail);
}

TEST_F(AddrMap, TranslateTable) {
    const sockaddr_in6 host = six("2001:db8::5", 1);
    const std::uint32_t virt = add(host);
    struct Case {
        const char* what;
        bool inSix;
        sockaddr_in in4;
        sockaddr_in6 in6;
        // Sets the family of the output and so the direction of the conversion.
        bool outSix;
        // When false, the call returns the input pointer itself.
        bool translated;
        std::int32_t length;
        std::string address;  // expected output text (IPv6) or dotted (IPv4)
        std::uint16_t port;
    } cases[] = {
            {"IPv4 becomes mapped", false, four(0x0A010203, 5000), {}, true, true, 28, "::ffff:10.1.2.3", 5000},
            {"wildcard becomes ::", false, four(0, 7), {}, true, true, 28, "::", 7},
            {"virtual becomes its host", false, four(virt, 6000), {}, true, true, 28, "2001:db8::5", 6000},
            {"unknown virtual stays", false, four(virt ^ 0x10, 6000), {}, true, false, 16, "", 0},
            {"mapped becomes IPv4", true, {}, six("::ffff:127.0.0.1", 53), false, true, 16, "127.0.0.1", 53},
            {"known IPv6 becomes virtual", true, {}, six("2001:db8::5", 80), false, true, 16, "virt", 80},
            {":: becomes the wildcard", true, {}, six("::", 9), false, true, 16, "0.0.0.0", 9},
            {"unknown IPv6 stays", true, {}, six("2001:db8::99", 80), false, false, 16, "", 0},
            {"IPv4 copy", false, four(0x01020304, 1), {}, false, true, 16, "1.2.3.4", 1},
            {"IPv6 copy", true, {}, six("2001:db8::99", 2), true, true, 28, "2001:db8::99", 2},
    };
    for (const Case& c : cases) {
        sockaddr_storage out{};
        out.ss_family = c.outSix ? AF_INET6 : AF_INET;
        // Starts at 0 so the check shows that the length is written, also in the cases that are
        // not translated.
        std::int32_t length = 0;
        const sockaddr* in = c.inSix ? sa(&c.in6) : sa(&c.in4);
        const sockaddr* result = SocketAddrMapTranslate(&map, sa(&out), in, &length);
        EXPECT_EQ(length, c.length) << c.what;
        if (!c.translated) {
            EXPECT_EQ(result, in) << c.what;
            continue;
        }
        ASSERT_EQ(result, sa(&out)) << c.what;
        if (c.outSix) {
            const auto& o = reinterpret_cast<const sockaddr_in6&>(out);
            EXPECT_EQ(o.sin6_family, AF_INET6) << c.what;
            EXPECT_EQ(text(o), c.address) << c.what;
            EXPECT_EQ(ntohs(o.sin6_port), c.port) << c.what;
        } else {
            const auto& o = reinterpret_cast<const sockaddr_in&>(out);
            EXPECT_EQ(o.sin_family, AF_INET) << c.what;
            // The virtual address is known only at run time, so the table uses the word "virt" as
            // a marker for it.
            if (c.address == "virt") {
                EXPECT_EQ(ntohl(o.sin_addr.s_addr), virt) << c.what;
            } else {
                char buffer[INET_ADDRSTRLEN];
                EXPECT_EQ(std::string(inet_ntop(AF_INET, &o.sin_addr, buffer, sizeof buffer)), c.address) << c.what;
            }
            EXPECT_EQ(ntohs(o.sin_port), c.port) << c.what;
        }
    }
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    sockaddr_in6 out{};
    out.sin6_family = AF_INET6;
    std::int32_t length = 0;
    // An unsupported input family gives null, unlike an unknown address, which is handed back as
    // it came.
    EXPECT_EQ(SocketAddrMapTranslate(&map, sa(&out), sa(&local), &length), nullptr);
}

}  // namespace
