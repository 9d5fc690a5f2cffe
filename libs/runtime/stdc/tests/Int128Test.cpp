/*
 * Checks Int128 and Uint128 against the compiler's own 128-bit integers and, for text, against
 * Python. Small helpers carry bit patterns between the two worlds, so most results are compared as
 * raw unsigned 128-bit values whatever their sign. One generator of sample values feeds both the
 * pairwise arithmetic test and the Python round trip. The remaining tests pin the rules that
 * samples would not reach, such as outsized shift counts, infinities, part indexes out of range
 * and malformed text.
 */
#include <quarn/stdc/Int128.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::StdC;
using Quarn::Test::RunPython;

namespace {

using S = __int128;
using U = unsigned __int128;

// Part 1 is the high half. It is widened before the shift, because shifting a 64-bit value by 64
// is undefined.
U Bits(const Int128Base& v) { return U(v.GetPart64(1)) << 64 | v.GetPart64(0); }
// The constructor takes the low half first, the reverse of how the number is written.
Int128 ToInt(U v) { return Int128(uint64_t(v), uint64_t(v >> 64)); }
Uint128 ToUint(U v) { return Uint128(uint64_t(v), uint64_t(v >> 64)); }

// Values with every kind of bit pattern: small, near the word boundary, extremes, random.
std::vector<U> Samples(size_t count) {
    // The fixed seed makes a failing value come back on the next run.
    std::mt19937_64 rng(20261219);
    std::vector<U> v = {0,
                        1,
                        2,
                        3,
                        7,
                        10,
                        U(1) << 63,
                        U(1) << 64,
                        (U(1) << 64) - 1,
                        U(1) << 127,
                        (U(1) << 127) - 1,
                        ~U(0),
                        ~U(0) - 1,
                        U(S(-7)),
                        U(S(-2))};
    // The fixed values come first and are never cut: a count below 15 still returns all 15.
    while (v.size() < count) {
        U x = U(rng()) << 64 | rng();
        // Case 0 varies the length of the number, case 1 negates such a number, case 2 stays below
        // 1000 and the rest keep all 128 bits. Shift counts stop at 127, since a built-in shift by
        // 128 is undefined.
        switch (rng() % 4) {
        case 0: x >>= rng() % 128; break;
        case 1: x = U(-S(x >> (rng() % 128))); break;
        case 2: x = rng() % 1000; break;
        default: break;
        }
        v.push_back(x);
    }
    return v;
}

// Used for the unsigned Compare, of which only the sign is checked; the signed Compare must return
// exactly -1, 0 or 1.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

TEST(Int128, ArithmeticBitsAndComparisonsMatchTheCompiler) {
    std::vector<U> values = Samples(120);
    for (U ua : values) {
        for (U ub : values) {
            S a = S(ua), b = S(ub);
            Int128 x = ToInt(ua), y = ToInt(ub);
            Uint128 p = ToUint(ua), q = ToUint(ub);
            SCOPED_TRACE(::testing::Message() << std::hex << uint64_t(ua >> 64) << ":" << uint64_t(ua) << " / "
                                              << uint64_t(ub >> 64) << ":" << uint64_t(ub));
            // Expected sums, differences and products use the unsigned type, which wraps modulo
            // 2^128, where signed overflow would be undefined. The low 128 bits are the same for
            // both signs.
            ASSERT_EQ(Bits(x + y), ua + ub);
            ASSERT_EQ(Bits(x - y), ua - ub);
            ASSERT_EQ(Bits(x * y), ua * ub);
            ASSERT_EQ(Bits(p * q), ua * ub);
            ASSERT_EQ(Bits(x & y), ua & ub);
            ASSERT_EQ(Bits(x | y), ua | ub);
            ASSERT_EQ(Bits(x ^ y), ua ^ ub);
            ASSERT_EQ(x < y, a < b);
            ASSERT_EQ(x >= y, a >= b);
            ASSERT_EQ(x == y, a == b);
            ASSERT_EQ(p < q, ua < ub);
            ASSERT_EQ(p > q, ua > ub);
            ASSERT_EQ(x.Compare(y), a < b ? -1 : (a > b ? 1 : 0));
            ASSERT_EQ(Sign(p.Compare(q)), ua < ub ? -1 : (ua > ub ? 1 : 0));

            // Unsigned division as the compiler's; by zero both are 0.
            ASSERT_EQ(Bits(p / q), ub ? ua / ub : 0);
            ASSERT_EQ(Bits(p % q), ub ? ua % ub : 0);
            // Signed: the quotient truncates, the remainder is that of the magnitudes. The
            // magnitudes as unsigned values also cover -2^127 on either side.
            U ma = a < 0 ? U(0) - ua : ua, mb = b < 0 ? U(0) - ub : ub;
            U quotient = mb ? ma / mb : 0;
            // For -7 / 2 the magnitudes give 3 remainder 1. The signs differ, so the quotient
            // becomes -3, while the remainder stays 1 where the built-in % would give -1.
            if ((a < 0) != (b < 0)) quotient = U(0) - quotient;
            ASSERT_EQ(Bits(x / y), quotient);
            ASSERT_EQ(Bits(x % y), mb ? ma % mb : 0);
        }
        Int128 x = ToInt(ua);
        EXPECT_EQ(Bits(-x), U(0) - ua);
        EXPECT_EQ(Bits(~x), ~ua);
        Int128 step = x;
        // Post-increment returns the old value and pre-decrement the new one. For all ones the
        // step wraps to 0 and back.
        EXPECT_EQ(Bits(step++), ua);
        EXPECT_EQ(Bits(step), ua + 1);
        EXPECT_EQ(Bits(--step), ua);
        EXPECT_EQ(x.IsNegative(), S(ua) < 0);
        EXPECT_EQ(x.IsZero(), ua == 0);
        // Both types shift right logically; a negative count shifts the other way.
        for (int n = -127; n <= 127; ++n) {
            // The built-in shift is undefined for negative counts, so the expected value picks the
            // direction itself: for n = -3, a left shift expects ua >> 3. Working on the unsigned
            // ua also makes the right shift logical.
            U left = n >= 0 ? ua << n : ua >> -n;
            U right = n >= 0 ? ua >> n : ua << -n;
            ASSERT_EQ(Bits(x << n), left) << n;
            ASSERT_EQ(Bits(x >> n), right) << n;
            ASSERT_EQ(Bits(ToUint(ua) >> n), right) << n;
        }
    }
}

TEST(Int128, RuleCasesOfDivisionShiftsAndConstruction) {
    Int128 q, r;
    Int128::DivideWithRemainder(Int128(-7), Int128(2), q, r);
    EXPECT_EQ(q, Int128(-3));
    // With a negative dividend, quotient times divisor plus remainder does not give the dividend
    // back: -3 * 2 + 1 is -5, not -7.
    EXPECT_EQ(r, Int128(1));
    Int128::DivideWithRemainder(Int128(7), Int128(-2), q, r);
    EXPECT_EQ(q, Int128(-3));
    EXPECT_EQ(r, Int128(1));
    // A zero divisor leaves the outputs alone.
    q = Int128(5);
    r = Int128(6);
    // The outputs hold 5 and 6 beforehand, so untouched outputs can be told from the 0 that the
    // operators / and % give for a zero divisor.
    Int128::DivideWithRemainder(Int128(7), Int128(0), q, r);
    EXPECT_EQ(q, Int128(5));
    EXPECT_EQ(r, Int128(6));

    Int128 minimum(uint64_t(0), uint64_t(1) << 63);
    EXPECT_EQ(minimum / minimum, Int128(1));
    EXPECT_EQ(Int128(-5) / minimum, Int128(0));
    // The magnitude 5 is below 2^127, so the quotient is 0 and the whole magnitude remains,
    // without its sign.
    EXPECT_EQ(Int128(-5) % minimum, Int128(5));
    // The quotient of the magnitudes is 2^127 and equal signs leave it as it is; read as signed,
    // that bit pattern is the minimum again.
    EXPECT_EQ(minimum / Int128(-1), minimum);  // wraps

    EXPECT_EQ(Int128(-1) >> 1, Int128(~uint64_t(0), ~uint64_t(0) >> 1));
    EXPECT_EQ(Int128(1) << 64, Int128(uint64_t(0), uint64_t(1)));
    // A count of 128 or more in either direction clears the value, even for all ones. The smallest
    // int is included because its negation does not fit in an int.
    for (int n : {128, 129, 200, -128, -300, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
        EXPECT_TRUE((Int128(-1) << n).IsZero()) << n;
        EXPECT_TRUE((Uint128(-1) >> n).IsZero()) << n;
    }

    // Sign-extension and zero-extension whatever the target type.
    EXPECT_EQ(Bits(Uint128(-1)), ~U(0));
    EXPECT_EQ(Bits(Int128(int8_t(-2))), U(S(-2)));
    // Extension follows the source type: int8_t(-2) fills the upper bits with ones, while an
    // unsigned 32-bit value leaves them 0.
    EXPECT_EQ(Bits(Int128(uint32_t(0xFFFFFFFF))), U(0xFFFFFFFF));
    // The four 32-bit parts run from lowest to highest.
    EXPECT_EQ(Bits(Uint128(0u, 0u, 0u, 0x80000000u)), U(1) << 127);
    EXPECT_EQ(Bits(Uint128(1u, 2u, 3u, 4u)), U(4) << 96 | U(3) << 64 | U(2) << 32 | 1);
    EXPECT_EQ(Bits(Uint128(0u) - Uint128(1u)), ~U(0));

    // Floats: truncation toward zero, also from 2^64 up; infinities and NaN give 0.
    EXPECT_EQ(Int128(-5.9), Int128(-5));
    // The unsigned type keeps the magnitude of a negative float and drops the sign, unlike its
    // conversion from the integer -1, which gives all ones.
    EXPECT_EQ(Uint128(-5.0), Uint128(5));
    EXPECT_EQ(Bits(Int128(std::ldexp(1.0, 100))), U(1) << 100);
    EXPECT_EQ(Bits(Int128(-3 * std::ldexp(1.0, 70))), U(0) - (U(3) << 70));
    EXPECT_EQ(Bits(Uint128(std::ldexp(1.0f, 127))), U(1) << 127);
    EXPECT_TRUE(Int128(std::numeric_limits<double>::infinity()).IsZero());
    EXPECT_TRUE(Uint128(-std::numeric_limits<float>::infinity()).IsZero());
    EXPECT_TRUE(Int128(std::nan("")).IsZero());
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // A 53-bit fraction below 1 is scaled by at most 2^126, so the value fits the signed type
        // and the compiler's cast is defined.
        double d = std::ldexp(double(rng() >> 11) / double(1ull << 53), int(rng() % 127)) * (rng() & 1 ? -1 : 1);
        ASSERT_EQ(Bits(Int128(d)), U(S(d))) << d;
        S value = S(U(rng()) << 64 | rng()) >> (rng() % 127);
        // The tolerance is relative and leaves room for rounding in the last bits; for the value 0
        // it is 0, so the match must be exact.
        ASSERT_NEAR(ToInt(U(value)).AsDouble(), double(value), std::fabs(double(value)) * 1e-15);
    }
    EXPECT_EQ(ToInt(U(1) << 127).AsDouble(), -std::ldexp(1.0, 127));
    EXPECT_EQ(Uint128(~uint64_t(0), ~uint64_t(0)).AsFloat(), std::ldexp(1.0f, 127) * 2);
}

TEST(Int128, BitsAndParts) {
    Uint128 v;
    v.SetBit(127, true);
    v.SetBit(3, true);
    EXPECT_EQ(Bits(v), U(1) << 127 | 8);
    EXPECT_TRUE(v.GetBit(127));
    EXPECT_FALSE(v.GetBit(126));
    v.SetBit(128, true);  // past the top: nothing
    EXPECT_FALSE(v.GetBit(128));
    EXPECT_EQ(v.GetPart8(15), 0x80);
    EXPECT_EQ(v.GetPart8(16), 0);
    // This replaces the whole top 16 bits, so the bit set earlier at 127 is gone, while bit 3
    // survives all the writes below.
    v.SetPart16(7, 0x1234);
    v.SetPart32(1, 0xAABBCCDD);
    // The 64-bit parts have indexes 0 and 1. Writes to index 2 and to index -1 are ignored, so
    // neither 99 nor 5 shows up in the expected value.
    v.SetPart64(2, 99);
    v.SetPart8(-1, 5);
    EXPECT_EQ(Bits(v), U(0x1234) << 112 | U(0xAABBCCDD) << 32 | 8);
    EXPECT_EQ(v.GetPart16(7), 0x1234);
    EXPECT_EQ(v.GetPart32(1), 0xAABBCCDDu);
    EXPECT_EQ(v.GetPart64(3), 0u);
    v.Negate();
    EXPECT_EQ(Bits(v), U(0) - (U(0x1234) << 112 | U(0xAABBCCDD) << 32 | 8));
    v.SetZero();
    EXPECT_FALSE(bool(v));
    EXPECT_EQ(Int128(-2).AsInt8(), -2);
    // Narrowing keeps the low bits only: the 1 in the high half is dropped here, and 0x1FFFF
    // becomes 0xFFFF below.
    EXPECT_EQ(Uint128(uint64_t(0x123456789), uint64_t(1)).AsInt64(), 0x123456789);
    EXPECT_EQ(Int128(0x1FFFF).AsUint16(), 0xFFFF);
}

// Python's own text of random values: str of the signed value, 32 hex digits and bin of the
// 128 bits.
TEST(Int128, TextMatchesPythonAndReadsBack) {
    std::vector<U> values = Samples(300);
    std::ostringstream input;
    // The value travels as two hex words, since the standard streams have no output for the
    // 128-bit type.
    for (U v : values) input << std::hex << uint64_t(v >> 64) << " " << uint64_t(v) << "\n";
    auto result = RunPython(R"PY(
import sys
for line in sys.stdin:
    hi, lo = (int(w, 16) for w in line.split())
    u = hi << 64 | lo
    s = u - (1 << 128) if u >> 127 else u
    print(str(s), str(u), format(u, '032x'), bin(u))
)PY",
                            {}, input.str());
    ASSERT_TRUE(result.ok()) << result.err;
    std::istringstream lines(result.out);
    for (U v : values) {
        std::string dec, udec, hex, bin;
        ASSERT_TRUE(lines >> dec >> udec >> hex >> bin);
        Int128 x = ToInt(v);
        Uint128 u = ToUint(v);
        // Room for the longest text: a two-character prefix, 128 binary digits and the terminator
        // make 131.
        char buffer[132];
        char* end = nullptr;
        EXPECT_EQ(x.ToText(buffer, &end, 10), dec);
        EXPECT_EQ(end, buffer + dec.size());
        EXPECT_EQ(u.ToText(buffer, nullptr, 10), udec);
        // The fourth argument governs leading zeros (1 pads, 2 trims) and the fifth the prefix (1
        // writes it, 2 omits it). 0 means the default of the base: base 16 pads and has a prefix,
        // base 2 does neither.
        EXPECT_EQ(x.ToText(buffer, nullptr, 16, 0, 2), hex);
        EXPECT_EQ(u.ToText(buffer, nullptr, 2, 2, 1), bin);

        const char* readEnd = nullptr;
        EXPECT_EQ(Bits(Int128().FromText(dec.c_str(), &readEnd, 10)), v) << dec;
        EXPECT_EQ(readEnd, dec.c_str() + dec.size());
        EXPECT_EQ(Bits(Uint128(udec.c_str(), 0)), v) << udec;
        EXPECT_EQ(Bits(Uint128(hex.c_str(), 16)), v) << hex;
        // The signed type takes all 128 bits from hex, so 32 digits f read as -1.
        EXPECT_EQ(Bits(Int128(("0X" + hex).c_str(), 0)), v) << hex;
        EXPECT_EQ(Bits(Uint128(bin.c_str(), 0)), v) << bin;
        std::u32string wide(dec.begin(), dec.end());
        EXPECT_EQ(Bits(Int128(wide.c_str(), 10)), v);
        char32_t wideOut[132];
        char32_t* wideEnd = nullptr;
        x.ToText(wideOut, &wideEnd, 10);
        // Building the string from the end pointer checks that pointer as well as the characters.
        EXPECT_EQ(std::u32string(wideOut, wideEnd), wide);
    }
}

TEST(Int128, TextRuleCases) {
    char buffer[132];
    EXPECT_EQ(std::string(Int128(uint64_t(0), uint64_t(1) << 63).ToText(buffer, nullptr, 10)),
              "-170141183460469231731687303715884105728");
    EXPECT_EQ(std::string(Int128(255).ToText(buffer, nullptr, 16)), "0x" + std::string(30, '0') + "ff");
    EXPECT_EQ(std::string(Int128(255).ToText(buffer, nullptr, 16, 2)), "0xff");
    EXPECT_EQ(std::string(Uint128(0).ToText(buffer, nullptr, 16, 2, 2)), "0");
    EXPECT_EQ(std::string(Uint128(-1).ToText(buffer, nullptr, 16, 2, 2)), std::string(32, 'f'));
    EXPECT_EQ(std::string(Int128(5).ToText(buffer, nullptr, 2)), "101");
    EXPECT_EQ(std::string(Int128(5).ToText(buffer, nullptr, 2, 1, 1)), "0b" + std::string(125, '0') + "101");
    EXPECT_EQ(std::string(Int128(0).ToText(buffer, nullptr, 2)), "0");
    char* end = nullptr;
    // An unsupported base yields empty text, with the end at the start of the buffer.
    EXPECT_EQ(std::string(Int128(5).ToText(buffer, &end, 8)), "");
    EXPECT_EQ(end, buffer);

    struct Case {
        const char* text;
        int base;
        S value;
        int endOffset;  // -1: no end position
    };
    // Base 8, and base 0 with a leading 0 that starts no 0x or 0b prefix, give 0 and a null end.
    // Bases 1 and 37 give 0 with the end at the start, before any white space. A lone sign is
    // still consumed, hence offset 1 for "-". A prefix is accepted with its matching base: "0b102"
    // in base 2 reads 10 and stops at the 2.
    const Case cases[] = {
            {"  -0x10", 0, -16, 7}, {"0777", 0, 0, -1},
            {"0", 0, 0, -1},        {"12", 8, 0, -1},
            {"1z", 10, 1, 1},       {"+0b101", 0, 5, 6},
            {"0b102", 2, 2, 4},     {"ff", 16, 255, 2},
            {"0xFFg", 16, 255, 4},  {"\t\n 42", 10, 42, 5},
            {"-", 10, 0, 1},        {"- 5", 10, 0, 1},
            {"x", 10, 0, 0},        {"12", 37, 0, 0},
            {"  12", 1, 0, 0},      {"1234567890123456789012345678901234567890", 10, 0, 39},
    };
    for (const Case& c : cases) {
        // Starts non-null, so a null afterwards must have been written by FromText.
        const char* readEnd = c.text;
        Int128 v;
        v.FromText(c.text, &readEnd, c.base);
        // Offset 39 marks the one row whose value field is unused, as no integer literal can hold
        // 39 digits. The number read, about 1.23 * 10^38, still fits below 2^127.
        if (c.endOffset == 39)  // forty digits: only 39 are read
            EXPECT_EQ(std::string(v.ToText(buffer, nullptr, 10)), std::string(c.text, 39));
        else EXPECT_EQ(Bits(v), U(c.value)) << c.text;
        if (c.endOffset < 0) EXPECT_EQ(readEnd, nullptr) << c.text;
        else EXPECT_EQ(readEnd, c.text + c.endOffset) << c.text;
    }
    // Base 16 takes at most 32 digits; a '-' negates the unsigned type too.
    std::string hex33 = std::string(32, 'f') + "1";
    const char* readEnd = nullptr;
    EXPECT_EQ(Bits(Uint128().FromText(hex33.c_str(), &readEnd, 16)), ~U(0));
    // The 33rd digit is left unread and does not shift the value.
    EXPECT_EQ(readEnd, hex33.c_str() + 32);
    EXPECT_EQ(Bits(Uint128("-1", 10)), ~U(0));
    // The 32-bit form skips only white space among code points 1 to 126.
    const char32_t spaced[] = {U' ', 0x3000, U'5', 0};
    const char32_t* wideEnd = nullptr;
    // Only the plain space is skipped. The ideographic space 0x3000 ends the reading, so the 5
    // behind it is never reached.
    EXPECT_TRUE(Int128().FromText(spaced, &wideEnd, 10).IsZero());
    EXPECT_EQ(wideEnd, spaced + 1);
}

}  // namespace
