/*
 * Checks the conversions between socket addresses and text, the comparison of addresses and the
 * byte-order helpers. Expected IPv4 values are written as host-order integers and pass through
 * htonl or ntohl wherever they meet a sockaddr. IPv6 texts run through fixed tables first, then
 * through a random comparison in which python3 prints the addresses. The parser is given python's
 * text, not the formatter's, so a mistake shared by both functions cannot cancel out. Failure
 * cases start from nonzero memory to show what the parsers clear.
 */
#include <netsdk/core/SocketAddrText.h>

#include "Oracle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using netsdk::test::runPython;

// Uses the C library's parser, so the formatter is tested without relying on SocketAddrParse.
// EXPECT and not ASSERT, because ASSERT macros cannot be used in a function that returns a value.
sockaddr_in6 six(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return a;
}

// Turns a null result into a visible text, since a std::string must not be built from a null
// pointer. 64 bytes leave room for the longest IPv6 text, 45 characters and the NUL.
std::string textOf(const sockaddr_in6& a) {
    char buffer[64];
    const char* r = SocketAddrText(reinterpret_cast<const sockaddr*>(&a), buffer, sizeof buffer);
    return r ? r : "<null>";
}

std::string hexOf(const unsigned char* bytes) { return Quarn::Test::ToHex(bytes, 16); }

TEST(SocketAddrText, Ipv4Text) {
    char buffer[16];
    // The argument is in host order: 0xC0, 0x00, 0x02, 0x01 print as 192, 0, 2, 1. Sixteen bytes
    // just hold the longest text, 15 characters and the NUL.
    EXPECT_STREQ(SocketInetText(0xC0000201, buffer), "192.0.2.1");
    EXPECT_STREQ(SocketInetText(0, buffer), "0.0.0.0");
    EXPECT_STREQ(SocketInetText(0xFFFFFFFF, buffer), "255.255.255.255");

    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = htonl(0x0A000001);
    char text[16];
    EXPECT_STREQ(SocketAddrText(reinterpret_cast<sockaddr*>(&four), text, sizeof text), "10.0.0.1");
    // A short buffer gives cut text, not null: five bytes keep "10.0" and the terminator.
    char cut[5];
    EXPECT_STREQ(SocketAddrText(reinterpret_cast<sockaddr*>(&four), cut, sizeof cut), "10.0");

    // A family other than IPv4 and IPv6 has no text form and gives null.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(SocketAddrText(&other, text, sizeof text), nullptr);
}

// Addresses the text form prints with a dotted tail where python3 (glibc's
// inet_ntop) prints hex, or the other way round.
TEST(SocketAddrText, Ipv6TextTable) {
    struct Case {
        const char* address;
        const char* text;
    };
    // The longest run of zero groups becomes "::", the first one if two are equally long, and a
    // single zero group stays "0". Every row under 64:ff9b gets a dotted tail, even with nonzero
    // groups between: c000:201 prints as 192.0.2.1.
    const Case cases[] = {
            {"::", "::"},
            {"::1", "::1"},
            {"1::", "1::"},
            {"2001:db8::1", "2001:db8::1"},
            {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
            {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
            {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
            {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
            {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
            {"64:ff9b::192.0.2.1", "64:ff9b::192.0.2.1"},
            {"64:ff9b:1:2:3:4:c000:201", "64:ff9b:1:2:3:4:192.0.2.1"},
            {"64:ff9b::", "64:ff9b::0.0.0.0"},
            {"::192.0.2.1", "::c000:201"},  // no tail for the old IPv4-compatible form
            {"fe80::abcd:ef01:2345:6789", "fe80::abcd:ef01:2345:6789"},
    };
    for (const Case& c : cases) EXPECT_EQ(textOf(six(c.address)), c.text) << c.address;
}

TEST(SocketAddrText, Ipv6TextAndParseAgreeWithPython) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    // A fixed seed makes each run draw the same addresses, so a failure can be repeated.
    std::mt19937_64 random(4291);
    std::vector<std::string> hex;
    std::vector<sockaddr_in6> addresses;
    // Counts the addresses kept, not the draws, because some draws are dropped below.
    for (int i = 0; addresses.size() < 10000; ++i) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        // Many zero groups, so that runs of every length and place occur.
        const int zeroChance = static_cast<int>(random() % 4);
        for (int g = 0; g < 8; ++g) {
            std::uint16_t v = static_cast<std::uint16_t>(random());
            // With zeroChance 0 no group is forced to zero; with 3 about three groups in four are.
            if (static_cast<int>(random() % 4) < zeroChance) v = 0;
            // Leaves a single hex digit in about one group of eight, to exercise the dropping of
            // leading zeros.
            if (random() % 8 == 0) v &= 0xf;
            // Groups are stored high byte first, as in network order, whatever the host's order
            // is.
            a.sin6_addr.s6_addr[2 * g] = static_cast<unsigned char>(v >> 8);
            a.sin6_addr.s6_addr[2 * g + 1] = static_cast<unsigned char>(v);
        }
        // Random bytes would practically never form the ::ffff: prefix, so every fiftieth draw
        // gets it; the last four bytes stay random.
        if (i % 50 == 0) {  // IPv4-mapped
            std::memset(a.sin6_addr.s6_addr, 0, 10);
            a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
        }
        const unsigned char* b = a.sin6_addr.s6_addr;
        // Tests only the first two groups, since the dotted tail appears for the whole 64:ff9b
        // prefix, as the table shows.
        const bool nat64 = b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
        bool firstSixZero = true;
        for (int k = 0; k < 12; ++k) firstSixZero = firstSixZero && b[k] == 0;
        // Drops ::c000:201 but keeps ::1 and ::5: with the seventh group zero, both sides print
        // hex.
        const bool compatible = firstSixZero && (b[12] | b[13]) != 0;
        if (nat64 || compatible) continue;  // their own table above
        addresses.push_back(a);
        // Pushed together with the address, so that hex[i], addresses[i] and line i of python's
        // output belong together.
        hex.push_back(hexOf(b));
    }
    std::ostringstream input;
    for (const auto& h : hex) input << h << "\n";
    bool ok = false;
    const auto lines = runPython(
            "import sys, socket\n"
            "for line in sys.stdin: print(socket.inet_ntop(socket.AF_INET6, bytes.fromhex(line.strip())))\n",
            input.str(), ok);
    ASSERT_TRUE(ok);
    // The loop indexes both lists by i, so a missing line has to stop the test here.
    ASSERT_EQ(lines.size(), addresses.size());
    // ASSERT ends the test at the first mismatch instead of reporting up to 10000 of them.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        ASSERT_EQ(textOf(addresses[i]), lines[i]) << hex[i];
        sockaddr_in6 back{};
        // The family must be set before the call: SocketAddrParse reads it to choose the kind of
        // text it accepts.
        back.sin6_family = AF_INET6;
        ASSERT_EQ(SocketAddrParse(reinterpret_cast<sockaddr*>(&back), lines[i].c_str()), 0) << lines[i];
        ASSERT_EQ(hexOf(back.sin6_addr.s6_addr), hex[i]) << lines[i];
    }
}

TEST(SocketAddrText, Ipv6ParseRefusesMalformedText) {
    const char* good[] = {"::",
                          "::1",
                          "1::",
                          "1:2:3:4:5:6:7:8",
                          "1::8",
                          "1:2:3:4:5:6:7::",
                          "::2:3:4:5:6:7:8",
                          "::ffff:1.2.3.4",
                          "1:2:3:4:5:6:1.2.3.4",
                          "ABCD::ef"};
    for (const char* text : good) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        in6_addr expected{};
        // inet_pton confirms that the sample itself is valid and supplies the expected bytes.
        ASSERT_EQ(inet_pton(AF_INET6, text, &expected), 1) << text;
        EXPECT_EQ(SocketAddrParse(reinterpret_cast<sockaddr*>(&a), text), 0) << text;
        EXPECT_EQ(std::memcmp(&a.sin6_addr, &expected, 16), 0) << text;
    }
    const char* bad[] = {"",
                         ":",
                         ":::",
                         "1:2:3:4:5:6:7:8:9",
                         "1:2:3:4:5:6:7",
                         "1::2::3",
                         "12345::",
                         "g::1",
                         "1:",
                         ":1",
                         "::1:",
                         "1:2:3:4:5:6:7:8::",
                         "::1.2.3",
                         "::1.2.3.256",
                         "1:2:3:4:5:6:7:1.2.3.4",
                         "::1.2.3.4:5",
                         "::1 ",
                         "[::1]",
                         "fe80::1%eth0"};
    for (const char* text : bad) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        // The filler shows that a refused text leaves the address all zero, not untouched or half
        // written.
        std::memset(&a.sin6_addr, 0x55, 16);
        EXPECT_EQ(SocketAddrParse(reinterpret_cast<sockaddr*>(&a), text), -1) << text;
        const unsigned char zero[16] = {};
        EXPECT_EQ(std::memcmp(&a.sin6_addr, zero, 16), 0) << text;
        in6_addr check;
        // inet_pton returns 0 for malformed text, so this also holds the parser to being no
        // stricter than the C library on these samples.
        EXPECT_EQ(inet_pton(AF_INET6, text, &check), 0) << "glibc takes " << text;
    }
}

TEST(SocketAddrText, Ipv4Parse) {
    struct Case {
        const char* text;
        std::int32_t result;
        std::uint32_t address;
    };
    const Case cases[] = {
            {"192.0.2.1", 0, 0xC0000201},
            {"10.0.0.1:80", 0, 0x0A000001},
            {"0.0.0.0", 0, 0},
            {"255.255.255.255", 0, 0xFFFFFFFF},
            {"1.2.3", -1, 0},
            {"1.2.3.256", -1, 0},
            {"300.1.1.1", -1, 0},
            {"a.b.c.d", -1, 0},
            {"", -1, 0},
    };
    for (const Case& c : cases) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // A nonzero start value, so that the expected 0 in the refused rows has to be written by
        // the parser.
        a.sin_addr.s_addr = 0x12345678;
        EXPECT_EQ(SocketAddrParse(reinterpret_cast<sockaddr*>(&a), c.text), c.result) << c.text;
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.address) << c.text;
    }
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(SocketAddrParse(&other, "1.2.3.4"), -1);

    // Returns the address itself in host order, with 0 for refused text, including a host name
    // that merely begins with an address.
    EXPECT_EQ(SocketInetParse("192.0.2.1"), 0xC0000201u);
    EXPECT_EQ(SocketInetParse("192.0.2.256"), 0u);
    EXPECT_EQ(SocketInetParse("192.0.2"), 0u);
    EXPECT_EQ(SocketInetParse("192.0.2.1.example.com"), 0u);
    EXPECT_EQ(SocketInetParse("example.com"), 0u);
}

TEST(SocketAddrText, AddressAndPortText) {
    struct Case {
        const char* text;
        std::int32_t result;
        std::uint32_t address;
        std::uint16_t port;
    };
    const Case cases[] = {
            {"10.0.0.1:80", 3, 0x0A000001, 80},
            {":443", 2, 0, 443},
            {" \t\r10.0.0.1", 1, 0x0A000001, 0},
            {"10.1", 1, 0x00000A01, 0},  // a short address fills the low bytes
            {"1.2.3.4 port:8080", 3, 0x01020304, 8080},
            {"", 0, 0, 0},
            {"10.0.0.256:80", -1, 0, 0},
            {"1.2.3.4.5", -1, 0, 0},
            {"10.0.0.1:65536", -1, 0, 0},
    };
    for (const Case& c : cases) {
        sockaddr_in a;
        // Family, address and port must be written on every path; a field left alone would still
        // read 0x55.
        std::memset(&a, 0x55, sizeof a);
        EXPECT_EQ(SocketInetParsePort(reinterpret_cast<sockaddr*>(&a), c.text), c.result) << c.text;
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.address) << c.text;
        EXPECT_EQ(ntohs(a.sin_port), c.port) << c.text;
    }

    std::uint32_t address = 1;
    std::uint16_t port = 1, second = 1;
    // The second port adds bit 4, so all three parts give 1 + 2 + 4 = 7.
    EXPECT_EQ(SocketInetParse2(&address, &port, &second, "10.0.0.1:80:81"), 7);
    EXPECT_EQ(address, 0x0A000001u);
    EXPECT_EQ(port, 80);
    EXPECT_EQ(second, 81);
    // With a null second pointer the third part is not reported, and the result stays 3.
    EXPECT_EQ(SocketInetParse2(&address, &port, nullptr, "10.0.0.1:80:81"), 3);
    EXPECT_EQ(SocketInetParse2(&address, &port, &second, "10.0.0.1:80"), 3);
    // 99999 does not fit in 16 bits. The whole text is refused, and the address and first port are
    // cleared as well.
    EXPECT_EQ(SocketInetParse2(&address, &port, &second, "10.0.0.1:80:99999"), -1);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(port, 0);
}

TEST(SocketAddrText, Compare) {
    sockaddr_in a{}, b{};
    a.sin_family = b.sin_family = AF_INET;
    a.sin_addr.s_addr = b.sin_addr.s_addr = htonl(0x0A000001);
    a.sin_port = b.sin_port = htons(80);
    // Takes void pointers so that sockaddr_in and sockaddr_in6 can be passed without a cast at
    // each call.
    auto cmp = [](const void* x, const void* y) {
        return SocketAddrCompare(static_cast<const sockaddr*>(x), static_cast<const sockaddr*>(y));
    };
    EXPECT_EQ(cmp(&a, &b), 0);
    b.sin_port = htons(81);
    EXPECT_LT(cmp(&a, &b), 0);
    b.sin_port = a.sin_port;
    b.sin_addr.s_addr = htonl(0x0A000002);
    EXPECT_LT(cmp(&a, &b), 0);
    EXPECT_GT(cmp(&b, &a), 0);

    sockaddr_in6 x = six("2001:db8::1"), y = six("2001:db8::1");
    EXPECT_EQ(cmp(&x, &y), 0);
    y = six("2001:db8::2");  // differs only in the last 64 bits
    EXPECT_NE(cmp(&x, &y), 0);
    EXPECT_NE(cmp(&a, &x), 0);
    // Different families compare by the difference of their family numbers, before any address is
    // looked at.
    EXPECT_EQ(cmp(&a, &x), AF_INET - AF_INET6);

    // Two addresses of an unsupported family do not compare equal, even when their bytes are the
    // same.
    sockaddr u{}, v{};
    u.sa_family = v.sa_family = AF_UNIX;
    EXPECT_EQ(cmp(&u, &v), -1);
}

TEST(SocketAddrText, ByteOrder) {
    // Compared with the system's own functions, so the test holds on little-endian and big-endian
    // hosts.
    EXPECT_EQ(SocketHtons(0x1234), htons(0x1234));
    EXPECT_EQ(SocketNtohs(htons(0x1234)), 0x1234);
    EXPECT_EQ(SocketHtonl(0x12345678u), htonl(0x12345678u));
    EXPECT_EQ(SocketNtohl(htonl(0x12345678u)), 0x12345678u);
}

}  // namespace
