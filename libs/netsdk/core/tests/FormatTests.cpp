/*
 * Checks TolmSnprintf in two groups: conversions that must give the same text as the C library's
 * snprintf, and those that deliberately differ, with the expected text spelled out. Random
 * floating-point values extend the first group. The tests on cut output, measuring and huge widths
 * call TolmSnprintf directly, because the helper used elsewhere requires the output to fit. They
 * also check that the return value counts the characters produced, not those stored.
 */
#include <netsdk/core/TolmFormat.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// Also checks on each call that the returned length equals the stored text's length. That holds
// only for output that fits in 2048 bytes and contains no NUL.
template <typename... Args>
std::string tolm(const char* format, Args... args) {
    char buffer[2048];
    const int length = TolmSnprintf(buffer, sizeof buffer, format, args...);
    EXPECT_EQ(static_cast<std::size_t>(length), std::strlen(buffer)) << format;
    return buffer;
}

template <typename... Args>
std::string libc(const char* format, Args... args) {
    char buffer[2048];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// Expands its arguments twice, once for each formatter, so they must have no side effects.
#define EXPECT_SAME_AS_LIBC(format, ...) \
    EXPECT_EQ(tolm(format, __VA_ARGS__), libc(format, __VA_ARGS__)) << "format " << format

TEST(TolmFormat, ConversionsThatMatchTheCLibrary) {
    EXPECT_SAME_AS_LIBC("%d|%d|%d|%d|%d", 0, 42, -42, INT_MIN, INT_MAX);
    EXPECT_SAME_AS_LIBC("%i|%i", 7, -7);
    EXPECT_SAME_AS_LIBC("%u|%u|%u", 0u, 42u, 4294967295u);
    EXPECT_SAME_AS_LIBC("%o|%o|%o", 0u, 8u, 0777u);
    EXPECT_SAME_AS_LIBC("%x|%x|%X|%X", 255u, 0xdeadbeefu, 255u, 0xdeadbeefu);
    EXPECT_SAME_AS_LIBC("[%c][%3c][%-3c]", 'A', 'b', 'c');
    EXPECT_SAME_AS_LIBC("[%s][%s][%8s][%-8s]", "hello", "", "right", "left");
    EXPECT_SAME_AS_LIBC("[%5d][%-5d][%05d][%05d][%+d][%+d][%+5d][%+05d]", 42, 42, 42, -42, 7, -7, 7, 42);
    EXPECT_SAME_AS_LIBC("[%10x][%08X][%-8o]", 0xbeefu, 0xbeefu, 8u);
    EXPECT_SAME_AS_LIBC("[%*d][%*s]", 6, 42, 4, "ab");
    EXPECT_SAME_AS_LIBC("[%lld][%lld][%llu][%llx][%llX][%llo]", LLONG_MIN, LLONG_MAX, ULLONG_MAX, 0x123456789abcdefULL,
                        0xfedcba9876543210ULL, 01234567012345670ULL);
    EXPECT_SAME_AS_LIBC("[%20lld][%-20lld][%020lld]", -5000000000LL, 5000000000LL, 5000000000LL);
    EXPECT_SAME_AS_LIBC("100%% [%%] %d%%", 5);
    EXPECT_SAME_AS_LIBC("[%.2f][%5.2f][%f][%f][%.0f][%.0f]", 3.14159, 3.14159, 0.1, -0.0, 0.4, 0.6);
    EXPECT_SAME_AS_LIBC("[%10.3f][%-10.3f][%010.3f][%+.1f][%+.3f]", 2.71828, 2.71828, -3.5, 2.26, 0.0);
    EXPECT_SAME_AS_LIBC("[%.10f][%.3f][%f][%.20f]", 1.0 / 3.0, 1e-7, 1e18, 0.1);
    // The first value is 2^64 - 2048, the largest double below 2^64, where fixed-point output
    // ends. The last, 5e-324, is the smallest positive double and prints as zeros.
    EXPECT_SAME_AS_LIBC("[%f][%.1f][%.17f]", 18446744073709549568.0, 123456789.98, 5e-324);
    EXPECT_SAME_AS_LIBC("[%.*f][%*.*f]", 3, 1.23456, 9, 2, -9.876);
    EXPECT_SAME_AS_LIBC("%s=%d; %s=%x", "a", 1, "b", 0xffu);
}

TEST(TolmFormat, FloatsMatchTheCLibraryOutsideExactTies) {
    std::mt19937_64 random(20261218);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        const int exponent = static_cast<int>(random() % 140) - 76;  // 2^-76 .. 2^63
        // The shift keeps 53 bits and the divisor is 2^53, so the fraction is exact and below 1.
        // The value therefore stays under 2^63, inside the printable range.
        double value = std::ldexp(static_cast<double>(random() >> 11) / 9007199254740992.0, exponent);
        if (random() & 1) value = -value;
        const int precision = static_cast<int>(random() % 22);
        // An exact tie (the digits after the last place are 5000...) rounds up
        // here and to even in the C library: leave those out.
        const std::string exact = libc("%.1100f", value);
        const std::size_t point = exact.find('.');
        const std::string rest = exact.substr(point + 1 + static_cast<std::size_t>(precision));
        // For 0.125 at precision 2 the rest is "5000...", a tie, and the value is skipped. A rest
        // such as "5001" is compared.
        if (!rest.empty() && rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string::npos) continue;
        ASSERT_EQ(tolm("%.*f", precision, value), libc("%.*f", precision, value)) << "value " << exact;
        ++compared;
    }
    // Makes sure that leaving out ties does not quietly drop a large part of the samples.
    EXPECT_GT(compared, 19000);
}

TEST(TolmFormat, DeviationsFromTheCLibrary) {
    // Only ll, q and I64 take 64-bit arguments; l, z, h and hh read a 32-bit int.
    EXPECT_EQ(tolm("%qd", 5000000000LL), "5000000000");
    EXPECT_EQ(tolm("%I64d", 5000000000LL), "5000000000");
    EXPECT_EQ(tolm("%I64x", 0x123456789aLL), "123456789a");
    // Only the low 32 bits are read: 5000000000 - 4294967296 = 705032704.
    EXPECT_EQ(tolm("%ld", 5000000000L), "705032704");
    EXPECT_EQ(tolm("%zu", static_cast<std::size_t>(5000000000ULL)), "705032704");
    EXPECT_EQ(tolm("%hhd|%hd", 300, 70000), "300|70000");
    EXPECT_EQ(tolm("%I32d", 12), "12");
    // Fixed point for every floating conversion, rounding half up.
    EXPECT_EQ(tolm("[%5.2f]", 3.14159), "[ 3.14]");
    // The C library would round these ties to even and print 2, 0 and 0.12.
    EXPECT_EQ(tolm("%.0f|%.0f|%.2f", 2.5, 0.5, 0.125), "3|1|0.13");
    // The carry runs through the nines and can add a digit before the point.
    EXPECT_EQ(tolm("%.1f|%.0f", 9.96, 99.5), "10.0|100");
    EXPECT_EQ(tolm("%e|%E|%g|%G", 1.5, 1.5, 0.5, 100000000.0), "1.500000|1.500000|0.500000|100000000.000000");
    // From 2^64 upwards, and for infinity and NaN, a fixed marker replaces the digits.
    EXPECT_EQ(tolm("%f|%f|%f|%f", 1e30, 18446744073709551616.0, HUGE_VAL, std::nan("")), "(BIG)|(BIG)|(BIG)|(BIG)");
    EXPECT_EQ(tolm("%f", -1e30), "(BIG)");
    // Flags, widths and precision.
    EXPECT_EQ(tolm("%-05d", 42), "42000");
    EXPECT_EQ(tolm("%05d", -42), "-0042");
    EXPECT_EQ(tolm("%+d", 7), "+7");
    EXPECT_EQ(tolm("%.3s", "abcdef"), "abcdef");
    EXPECT_EQ(tolm("%.5d|%#x|%#o", 42, 255u, 8u), "42|ff|10");
    EXPECT_EQ(tolm("[%0-5d]", 42), "[5d]");  // '-' after '0' is no flag: conversion '-' prints nothing
    // A negative width argument is ignored, where the C library would left-align in five columns.
    EXPECT_EQ(tolm("[%*d]", -5, 42), "[42]");
    EXPECT_EQ(tolm("[%-05s][%05s]", "ab", "ab"), "[ab000][000ab]");
    // SDK conversions.
    EXPECT_EQ(tolm("%C", 0x64736F63), "dsoc");
    EXPECT_EQ(tolm("%C", 0x0A414243), "*ABC");
    EXPECT_EQ(tolm("%a|%a", 0xC0000201u, 0u), "192.0.2.1|0.0.0.0");
    EXPECT_EQ(tolm("%p", static_cast<void*>(nullptr)), "(null)");
    EXPECT_EQ(tolm("%p", reinterpret_cast<void*>(0x1234)), "$0000000000001234");
    // The digits come first and the padding zeros after them, up to 16 places.
    EXPECT_EQ(tolm("%-p", reinterpret_cast<void*>(0x1234)), "$1234000000000000");
    EXPECT_EQ(tolm("%s", static_cast<const char*>(nullptr)), "(null)");
    // Only the low byte of a wide character is kept: U+0141 becomes 0x41, 'A'.
    EXPECT_EQ(tolm("%ls|%S", U"wide", U"\u0141x"), "wide|Ax");
    // Unknown conversions print nothing and take no argument.
    EXPECT_EQ(tolm("[%y][%d]", 5), "[][5]");
    EXPECT_EQ(tolm("abc%"), "abc");
    EXPECT_EQ(tolm("abc%5"), "abc");
    EXPECT_EQ(tolm("x%I"), "x");
}

TEST(TolmFormat, SocketAddressConversion) {
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &six.sin6_addr), 1);
    six.sin6_port = htons(443);
    EXPECT_EQ(tolm("%A", &six), "[2001:db8::1]:443");
    // Port 0 leaves out the colon and the number, but the brackets stay.
    six.sin6_port = 0;
    EXPECT_EQ(tolm("%A", &six), "[2001:db8::1]");

    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = htonl(0x0A000001);
    four.sin_port = htons(80);
    EXPECT_EQ(tolm("%A", &four), "[10.0.0.1]:80");
    EXPECT_EQ(tolm("%A", static_cast<void*>(nullptr)), "(null)");
}

TEST(TolmFormat, CutOutputAndMeasuring) {
    char small[4];
    // As with snprintf, the result is the full length 6, although only three characters and the
    // NUL fit.
    EXPECT_EQ(TolmSnprintf(small, sizeof small, "%s", "abcdef"), 6);
    EXPECT_STREQ(small, "abc");

    char guard[8];
    std::memset(guard, 'X', sizeof guard);
    // Size 1 has room for the NUL alone; the X behind it must survive.
    EXPECT_EQ(TolmSnprintf(guard, 1, "%d", 12345), 5);
    EXPECT_EQ(guard[0], 0);
    EXPECT_EQ(guard[1], 'X');

    EXPECT_EQ(TolmSnprintf(nullptr, 0, "%d-%s", 12, "abc"), 6);
    std::memset(guard, 'X', sizeof guard);
    // With size 0 not even a terminator is written, so the first X stays.
    EXPECT_EQ(TolmSnprintf(guard, 0, "abc"), 3);
    EXPECT_EQ(guard[0], 'X');

    int written = -1;
    char buffer[16];
    TolmSnprintf(buffer, 2, "abcdef%n", &written);
    EXPECT_EQ(written, 6);  // characters produced, not the ones kept
}

TEST(TolmFormat, Strnlen) {
    EXPECT_EQ(TolmStrnlen("abcdef", 3), 3);
    EXPECT_EQ(TolmStrnlen("ab", 10), 2);
    EXPECT_EQ(TolmStrnlen("ab", 0), 0);
    // A negative limit counts as 0.
    EXPECT_EQ(TolmStrnlen("ab", -1), 0);
}

}  // namespace

// Widths and precisions count exactly up to INT_MAX, without writing past the
// buffer; beyond that the result is over-long.
TEST(TolmFormat, HugeWidthsAndPrecisionsCountExactly) {
    // The length includes digits and point: "%.1073741824f" of 1.5 gives "1." and 1073741824
    // decimals, 1073741826 in all. "%.2147483645f" lands exactly on INT_MAX, and anything longer
    // reports INT_MAX.
    struct Case {
        const char* format;
        double value;  // for f conversions
        long long length;
    } cases[] = {
            {"%1073741824d", 0, 1073741824},           {"%1500000000d", 0, 1500000000},
            {"%2147483647d", 0, 2147483647},           {"%-2147483647d", 0, 2147483647},
            {"%2147483646s", 0, 2147483646},           {"%.1073741824f", 1.5, 1073741826},
            {"%.2147483645f", 1.5, 2147483647},        {"%2147483648d", 0, 2147483647},
            {"%99999999999999999999d", 0, 2147483647}, {"%.2147483646f", 1.5, 2147483647},
    };
    for (const Case& c : cases) {
        char buffer[8];
        std::memset(buffer, 'X', sizeof buffer);
        const bool isFloat = std::strchr(c.format, 'f') != nullptr;
        const bool isString = std::strchr(c.format, 's') != nullptr;
        // Each conversion needs an argument of its own type, so the letter in the format picks the
        // call.
        const int n = isFloat    ? TolmSnprintf(buffer, 6, c.format, c.value)
                      : isString ? TolmSnprintf(buffer, 6, c.format, "ab")
                                 : TolmSnprintf(buffer, 6, c.format, 1);
        EXPECT_EQ(n, c.length) << c.format;
        // The size passed is 6 of 8 bytes, so the terminator belongs at index 5 and the X at index
        // 6 must stay.
        EXPECT_EQ(buffer[5], 0) << c.format;
        EXPECT_EQ(buffer[6], 'X') << c.format;
    }
    char left[8];
    // The number comes first, then as much padding as fits: two digits, five blanks and the NUL
    // fill the 8 bytes.
    TolmSnprintf(left, sizeof left, "%-2000000000d", 42);
    EXPECT_STREQ(left, "42     ");
}
