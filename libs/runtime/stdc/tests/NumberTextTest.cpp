/*
 * Checks the conversions from numbers to text: integers in any base, raw digit strings with a
 * separate point position, and finished floating-point text with its trimming. Tables state the
 * exact expected text, and most cases run once with char and again with a wide type, whose result
 * is narrowed for the comparison. Return values and outputs are checked together with the text,
 * because a conversion that runs out of room both reports failure and leaves a shortened text
 * behind.
 */
#include <quarn/stdc/NumberText.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

using namespace Quarn::StdC;

namespace {

// Reads up to the terminator and keeps the low byte of each unit, which is enough for the ASCII
// text the converters write.
template <typename T>
std::string Narrow(const T* s) {
    std::string r;
    for (; *s; ++s) r += static_cast<char>(*s);
    return r;
}

}  // namespace

TEST(IntegerText, BasesSignsAndWidths) {
    // The longest text here is 64 binary digits and a terminator.
    char b[80];
    // Only base 10 writes a minus. Other bases show the bit pattern at the width of the type, so
    // -255 in 32 bits is ffffff01.
    EXPECT_STREQ(I32ToText(-255, b, 16), "ffffff01");
    EXPECT_STREQ(I32ToText(-255, b, 10), "-255");
    // The minimum has no positive counterpart in its own type, so its digits cannot come from a
    // plain negation.
    EXPECT_STREQ(I32ToText(INT32_MIN, b, 10), "-2147483648");
    EXPECT_STREQ(U64ToText(UINT64_MAX, b, 10), "18446744073709551615");
    EXPECT_STREQ(U64ToText(0, b, 10), "0");
    EXPECT_STREQ(I64ToText(INT64_MIN, b, 10), "-9223372036854775808");
    EXPECT_STREQ(I64ToText(-1, b, 2), std::string(64, '1').c_str());
    EXPECT_STREQ(U32ToText(35, b, 36), "z");
    EXPECT_STREQ(U64ToDecimalText(1000000000000ULL, b), "1000000000000");
    // Out-of-range bases write an empty text.
    EXPECT_STREQ(I32ToText(5, b, 1), "");
    EXPECT_STREQ(U64ToText(5, b, 37), "");

    // The char base-10 path (digit pairs) agrees with the division path of the wide forms.
    for (unsigned long long v : {0ull, 9ull, 10ull, 99ull, 100ull, 999999999999ull, 1000000000000ull,
                                 12345678901234567ull, static_cast<unsigned long long>(UINT64_MAX)}) {
        char16_t w[32];
        wchar_t x[32];
        std::string expect = std::to_string(v);
        EXPECT_EQ(U64ToText(v, b, 10), expect);
        EXPECT_EQ(Narrow(U64ToText(v, w, 10)), expect);
        EXPECT_EQ(Narrow(U64ToText(v, x, 10)), expect);
    }
}

TEST(DigitGenerators, EcvtAndFcvt) {
    // The digits carry no point; decpt says where it belongs. "87654" with decpt 3 is 876.54, and
    // "12" with decpt -3 is 0.00012. For Ecvt count is the number of significant digits, for Fcvt
    // the places after the point. A carry can move the point: 999 to two digits is "10" with decpt
    // 4, which is 1000.
    struct Case {
        bool fixed;
        int count;
        double value;
        const char* digits;
        int decpt;
        int sign;
    } cases[] = {
            {false, 5, 876.543, "87654", 3, 0}, {false, 5, 876.546, "87655", 3, 0},
            {false, 2, 0.000123, "12", -3, 0},  {false, 2, 999, "10", 4, 0},
            {false, 3, -0.0, "000", 0, 1},      {false, 3, -2.5, "250", 1, 1},
            {false, -4, 3.0, "", 1, 0},  // a negative count counts as 0
            {true, 0, 2.5, "3", 1, 0},          {true, 0, 0.7, "1", 1, 0},
            {true, 1, 0.96, "10", 1, 0},        {true, 20, 1.5, "150000000000000000000", 1, 0},
            {true, 2, 0.004, "00", 0, 0},       {true, 2, -0.004, "00", 0, 1},  // rounds to zero, keeps its sign
            {true, 2, 9.996, "1000", 2, 0},
    };
    for (const Case& c : cases) {
        char buf[400];
        // Values no case expects, so an output that is never written is noticed.
        int decpt = -99, sign = -99;
        const char* r =
                c.fixed ? Fcvt(c.count, &decpt, &sign, buf, c.value) : Ecvt(c.count, &decpt, &sign, buf, c.value);
        SCOPED_TRACE(std::to_string(c.value) + (c.fixed ? " fcvt " : " ecvt ") + std::to_string(c.count));
        EXPECT_STREQ(r, c.digits);
        EXPECT_EQ(decpt, c.decpt);
        EXPECT_EQ(sign, c.sign);
        char16_t w[352];
        decpt = sign = -99;
        c.fixed ? Fcvt(c.count, &decpt, &sign, w, c.value) : Ecvt(c.count, &decpt, &sign, w, c.value);
        EXPECT_EQ(Narrow(w), c.digits);
        EXPECT_EQ(decpt, c.decpt);
    }
    char buf[400];
    int decpt = 5, sign = 7;
    // Infinity comes back without a minus, and since sign is left alone these outputs do not tell
    // the caller which infinity it was.
    EXPECT_STREQ(Ecvt(4, &decpt, &sign, buf, -std::numeric_limits<double>::infinity()), "INF");
    EXPECT_EQ(decpt, 0);
    EXPECT_EQ(sign, 7);  // not written for inf and nan
    EXPECT_STREQ(Fcvt(4, &decpt, &sign, buf, std::nan("")), "NAN");

    // The wide forms keep inside their 352-unit area whatever the count.
    char32_t w[352];
    // 1e300 alone has 301 digits before the point, so the requested places would run far beyond
    // the area. A length below 352 leaves room for the terminator.
    Fcvt(5000, &decpt, &sign, w, 1e300);
    EXPECT_LT(std::char_traits<char32_t>::length(w), 352u);
    Ecvt(5000, &decpt, &sign, w, 1.0 / 3);
    EXPECT_LT(std::char_traits<char32_t>::length(w), 352u);
}

TEST(FloatText, FixedAndExponentForms) {
    // capacity counts the terminator, precision is an upper limit because trailing zeros are
    // dropped, and exponent permits the exponent form without forcing it: 123.25 stays as it is.
    // When ok is false the call returns null but still leaves a text. Capacity 6 holds "1.500",
    // trimmed to "1.5"; capacity 5 leaves four characters, three kept for "e+4", so "9" remains.
    struct Case {
        int capacity;
        int precision;
        bool exponent;
        double value;
        const char* text;
        bool ok;
    } cases[] = {
            {32, 3, false, 2.5, "2.5", true},
            {32, 3, false, 2.0, "2", true},
            {32, 1, false, 0.96, "1", true},
            {32, 3, false, -0.0, "-0", true},
            {32, 2, true, 98765.0, "9.88e+4", true},
            {32, 2, true, 0.00001, "1e-5", true},
            {32, 0, true, 0.0, "0e+0", true},
            {32, 6, true, 123.25, "123.25", true},
            {3, 0, false, 123.0, "12", false},
            {6, 4, false, 1.5001, "1.5", false},  // a cut fraction loses its trailing zeros
            {5, 2, true, 98765.0, "9", false},    // room for the exponent is kept free
            {32, 2, true, -std::numeric_limits<double>::infinity(), "-inf", true},
            {32, 2, false, std::nan(""), "nan", true},
            {32, 2, false, -std::nan(""), "-nan", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The old content shows whether the text was really written, also in the cases that return
        // null.
        char b[64] = "untouched";
        char* r = FloatToText(b, c.capacity, c.precision, c.exponent, c.value);
        EXPECT_EQ(r != nullptr, c.ok);
        EXPECT_STREQ(b, c.text);
        wchar_t w[64];
        EXPECT_EQ(FloatToText(w, c.capacity, c.precision, c.exponent, c.value) != nullptr, c.ok);
        EXPECT_EQ(Narrow(w), c.text);
    }
    char b[4] = "abc";
    // Capacity 0 has no room even for a terminator, so the buffer must stay as it was.
    EXPECT_EQ(FloatToText(b, 0, 2, false, 1.0), nullptr);
    EXPECT_STREQ(b, "abc");
}

TEST(FloatText, Trim) {
    // Zeros are removed at the end of the fraction, and the point goes with them unless an
    // exponent follows: "1.000e10" becomes "1.e10". A leading zero goes only when the text starts
    // with it and a fraction remains, so "0.5" is shortened but "-0.5" is not.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
            {"1.500", "1.5"}, {"1.000", "1"}, {"1.000e10", "1.e10"}, {"0.000", "0"}, {"-0.5", "-0.5"}, {"0.5", ".5"},
            {"100", "100"},   {"", ""},       {"2.50E-3", "2.5E-3"},
    };
    for (const Case& c : cases) {
        char b[32];
        // The trimming works in place, so each literal is copied into a writable buffer first.
        std::strcpy(b, c.in);
        // The largest size_t as length means up to the terminator; the wide call below passes the
        // real length. The return value is the new length.
        EXPECT_EQ(TrimFloatText(b, (size_t)-1), std::strlen(c.out)) << c.in;
        EXPECT_STREQ(b, c.out);
        char16_t w[32];
        size_t i = 0;
        for (; c.in[i]; ++i) w[i] = static_cast<char16_t>(c.in[i]);
        w[i] = 0;
        EXPECT_EQ(TrimFloatText(w, i), std::strlen(c.out));
        EXPECT_EQ(Narrow(w), c.out);
    }
}
