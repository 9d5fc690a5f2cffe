/*
 * Holds the integer and floating-point text parsers to glibc's answers where they agree, and to
 * tables of fixed cases where they have rules of their own. The 64-bit integer tests go through
 * Read, which gathers value, end position and range flag into one IntegerRead, so a single
 * comparison covers all three outputs for any character type. errno is shared state: it is cleared
 * before a call and read straight after it. The floating-point tests keep apart StrtodInvariant,
 * which has its own small grammar, and Strtod for wide text, which accepts what the C library
 * accepts.
 */
#include <quarn/stdc/NumberParse.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

using namespace Quarn::StdC;

namespace {

// Turns each byte into one unit; it does not decode UTF-8. Going through unsigned char matters for
// bytes above 127: 0xA0 becomes the unit 0x00A0, where a signed char would give 0xFFA0.
template <typename T>
std::basic_string<T> Widen(const std::string& s) {
    std::basic_string<T> out;
    for (unsigned char c : s) out.push_back(static_cast<T>(c));
    return out;
}

// Everything one parse reports. A signed result is kept as its 64-bit pattern, so -31 is stored as
// uint64_t(-31), and end counts units from the start of the text, which makes results of different
// character widths comparable.
struct IntegerRead {
    uint64_t value;
    ptrdiff_t end;
    bool range;
    bool operator==(const IntegerRead&) const = default;
};

template <typename T>
IntegerRead Read(const std::string& text, int base, bool isUnsigned) {
    auto wide = Widen<T>(text);
    T* end = nullptr;
    // The parsers leave errno alone when nothing overflows, so an ERANGE left by an earlier call
    // would otherwise be taken for this one's.
    errno = 0;
    uint64_t v =
            isUnsigned ? StrtoU64(wide.c_str(), &end, base) : static_cast<uint64_t>(StrtoI64(wide.c_str(), &end, base));
    return {v, end - wide.c_str(), errno == ERANGE};
}

// A "0x" in base 0 or 16 that no hexadecimal digit follows: the one place we differ from glibc.
bool PrefixWithoutDigit(const std::string& text, int base) {
    if (base != 0 && base != 16) return false;
    // Only blanks and tabs are skipped, which are the only spaces the random generator puts in
    // front.
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) return false;
    if (text[i] == '+' || text[i] == '-') ++i;
    // compare returns nonzero when i is at the end of the text, so a lone sign is not a match. In
    // "+0xg" i moves to 1, '0' and 'x' follow, and 'g' is no hexadecimal digit, so the result is
    // true. A text that ends after the x tests 0, which is no digit either.
    return text.compare(i, 1, "0") == 0 && i + 1 < text.size() && (text[i + 1] | 0x20) == 'x' &&
           !std::isxdigit(static_cast<unsigned char>(i + 2 < text.size() ? text[i + 2] : 0));
}

}  // namespace

// Builds a text from optional blanks, sign, prefix, digits and tail, lets glibc and our parser
// read it, and compares value, end and range flag. The wide forms are then compared with our
// narrow result.
TEST(NumberParse, IntegersMatchGlibcOnRandomTexts) {
    std::mt19937 rng(1801);
    const int bases[] = {0, 2, 8, 10, 16, 36};
    const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFXYZ";
    int differing = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int n = rng() % 3; n; --n) text += " \t"[rng() % 2];
        if (rng() % 2) text += "+-"[rng() % 2];
        switch (rng() % 4) {
        case 0: text += "0x"; break;
        case 1: text += "0X"; break;
        case 2: text += "0"; break;
        default: break;
        }
        // Mostly short runs, now and then one far past 64 bits.
        int length = rng() % 8 == 0 ? 20 + rng() % 60 : rng() % 12;
        // Two draws out of three are limited to decimal digits. Drawing from the whole set each
        // time would end most numbers of the smaller bases after a character or so.
        for (int n = 0; n < length; ++n) text += digits[rng() % (rng() % 3 ? 10 : digits.size())];
        // The tail starts with a blank because letters are digits in base 36; the blank ends the
        // number in every base.
        if (rng() % 2) text += " tail";
        int base = bases[rng() % 6];
        bool isUnsigned = rng() % 2;

        char* glibcEnd = nullptr;
        errno = 0;
        uint64_t value = isUnsigned ? std::strtoull(text.c_str(), &glibcEnd, base)
                                    : static_cast<uint64_t>(std::strtoll(text.c_str(), &glibcEnd, base));
        IntegerRead glibc{value, glibcEnd - text.c_str(), errno == ERANGE};
        IntegerRead ours = Read<char>(text, base, isUnsigned);
        if (PrefixWithoutDigit(text, base)) {
            ++differing;
            // Here our parser reports no conversion at all: value 0, end at the start of the text
            // even after blanks or a sign, and no range error.
            EXPECT_EQ(ours, (IntegerRead{0, 0, false})) << '"' << text << "\" base " << base;
        } else {
            EXPECT_EQ(ours, glibc) << '"' << text << "\" base " << base << (isUnsigned ? " unsigned" : " signed");
        }
        // Positions are counted in units and the text is one unit per byte, so the results must be
        // identical, including in the prefix case.
        EXPECT_EQ(Read<char16_t>(text, base, isUnsigned), ours) << text;
        EXPECT_EQ(Read<char32_t>(text, base, isUnsigned), ours) << text;
        EXPECT_EQ(Read<wchar_t>(text, base, isUnsigned), ours) << text;
    }
    EXPECT_GT(differing, 0);  // the generator does reach the prefix case
}

TEST(NumberParse, IntegerEdgeCases) {
    struct Case {
        const char* text;
        int base;
        bool isUnsigned;
        IntegerRead expected;
    };
    constexpr uint64_t kMax = UINT64_MAX;
    // Expected values are value, end and range flag. "  -0x1F" in base 10 reads two blanks, the
    // sign and the 0, so it ends at 4. An overflowing number is still read to its last digit, a
    // bad base converts nothing, and unsigned "-1" wraps to the maximum without a range error.
    const Case cases[] = {
            {"  -0x1F", 0, false, {uint64_t(-31), 7, false}},
            {"  -0x1F", 16, false, {uint64_t(-31), 7, false}},
            {"  -0x1F", 10, false, {0, 4, false}},
            {"0x", 16, false, {0, 0, false}},
            {"  +0xg", 0, true, {0, 0, false}},
            {"077", 0, false, {63, 3, false}},
            {"09", 0, false, {0, 1, false}},
            {"z", 36, false, {35, 1, false}},
            {"Z1", 35, false, {0, 0, false}},
            {"18446744073709551616", 10, true, {kMax, 20, true}},
            {"-18446744073709551616", 10, true, {kMax, 21, true}},
            {"-1", 10, true, {kMax, 2, false}},
            {"9223372036854775808", 10, false, {uint64_t(INT64_MAX), 19, true}},
            {"-9223372036854775808", 10, false, {uint64_t(INT64_MIN), 20, false}},
            {"-9223372036854775809", 10, false, {uint64_t(INT64_MIN), 20, true}},
            {"99999999999999999999999x", 10, true, {kMax, 23, true}},
            {"\xA0"
             "12",
             10,
             false,
             {12, 3, false}},  // 0xA0 is a space of the character table
            {"12", 1, false, {0, 0, false}},
            {" 12", 37, false, {0, 0, false}},
            {" 12", -2, false, {0, 0, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Read<char>(c.text, c.base, c.isUnsigned), c.expected) << '"' << c.text << "\" base " << c.base;
        // Widening keeps 0xA0 as one unit of that value, so the space case holds here too.
        EXPECT_EQ(Read<char32_t>(c.text, c.base, c.isUnsigned), c.expected) << c.text;
    }
    // Units above 255 are never spaces or digits.
    char16_t fullWidthOne[] = {0xFF11, 0};
    char16_t* end = nullptr;
    // Without a digit the value is 0 and the end pointer goes back to the start of the text.
    EXPECT_EQ(StrtoU64(fullWidthOne, &end, 10), 0u);
    EXPECT_EQ(end, fullWidthOne);
}

TEST(NumberParse, ThirtyTwoBitFormsClampAndSetErange) {
    // The expected value is 64 bits wide so that one field can hold both INT32_MIN and UINT32_MAX.
    struct Case {
        const char* text;
        int64_t expected;
        bool range;
    };
    // Each limit stands next to the first value beyond it, and the last text overflows even 64
    // bits.
    const Case signedCases[] = {{"2147483647", INT32_MAX, false},
                                {"2147483648", INT32_MAX, true},
                                {"-2147483648", INT32_MIN, false},
                                {"-2147483649", INT32_MIN, true},
                                {"99999999999999999999", INT32_MAX, true}};
    for (const Case& c : signedCases) {
        errno = 0;
        EXPECT_EQ(StrtoI32(c.text, nullptr, 10), c.expected) << c.text;
        EXPECT_EQ(errno == ERANGE, c.range) << c.text;
    }
    // "-1" is out of range here, unlike in the 64-bit unsigned form, where it wraps silently.
    const Case unsignedCases[] = {{"4294967295", UINT32_MAX, false},
                                  {"4294967296", UINT32_MAX, true},
                                  {"-1", UINT32_MAX, true},
                                  {"0x10", 16, false}};
    for (const Case& c : unsignedCases) {
        errno = 0;
        // Base 0 lets the prefix choose the base, so "0x10" is 16. The null end pointer must be
        // accepted.
        EXPECT_EQ(StrtoU32(Widen<char16_t>(c.text).c_str(), nullptr, 0), c.expected) << c.text;
        EXPECT_EQ(errno == ERANGE, c.range) << c.text;
    }
    // errno is left alone when nothing overflows.
    errno = EINVAL;
    EXPECT_EQ(StrtoI32("12", nullptr, 10), 12);
    EXPECT_EQ(errno, EINVAL);
}

TEST(NumberParse, InvariantStrtod) {
    struct Case {
        const char* text;
        double expected;
        ptrdiff_t end;
    };
    // An exponent letter and its sign are consumed even when no digit follows: "1e+" ends at 3.
    // With no digits at all, blanks and a sign still count as read, so " +abc" ends at 2. "inf"
    // and hexadecimal are not recognised. The exponent 4294967297 is 2^32 + 1; held in 32 bits it
    // would wrap to 1 and give 10 instead of infinity.
    const Case cases[] = {
            {"1.5e3x", 1500, 5},
            {"-.5", -0.5, 3},
            {"1e", 1, 2},
            {"1e+", 1, 3},
            {"abc", 0, 0},
            {" +abc", 0, 2},
            {"2.", 2, 2},
            {"  7.25E-2;", 0.0725, 9},
            {"1,5", 1, 1},
            {"inf", 0, 0},
            {"0x10", 0, 1},
            {"\xA0"
             "3",
             3, 2},
            {"1e400", HUGE_VAL, 5},
            {"1e-400", 0, 6},
            {"0e999", 0, 5},
            {"1e4294967297", HUGE_VAL, 12},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        double v = StrtodInvariant(c.text, &end);
        EXPECT_DOUBLE_EQ(v, c.expected) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
        auto wide = Widen<wchar_t>(c.text);
        wchar_t* wideEnd = nullptr;
        // The wide form must give exactly the narrow result, while the comparison with the table
        // above allows the few units in the last place of EXPECT_DOUBLE_EQ.
        EXPECT_EQ(StrtodInvariant(wide.c_str(), &wideEnd), v) << c.text;
        EXPECT_EQ(wideEnd - wide.c_str(), c.end) << c.text;
    }
    // -0.0 == 0.0 is true, so only the sign bit can show that the minus was kept.
    EXPECT_TRUE(std::signbit(StrtodInvariant("-0", nullptr)));
}

TEST(NumberParse, WideStrtodGoesThroughTheCLibrary) {
    struct Case {
        const char* text;
        double expected;
        ptrdiff_t end;
    };
    // Hexadecimal floats and "inf" are accepted here, unlike in StrtodInvariant. A leading blank
    // is not skipped: " 2.5" converts nothing and ends at 0.
    const Case cases[] = {
            {"2.5 and more", 2.5, 3}, {" 2.5", 0, 0}, {"1e3", 1000, 3}, {"0x1p3", 8, 5}, {"-inf", -HUGE_VAL, 4}};
    for (const Case& c : cases) {
        auto text16 = Widen<char16_t>(c.text);
        char16_t* end16 = nullptr;
        EXPECT_EQ(Strtod(text16.c_str(), &end16), c.expected) << c.text;
        EXPECT_EQ(end16 - text16.c_str(), c.end) << c.text;
        auto text32 = Widen<char32_t>(c.text);
        char32_t* end32 = nullptr;
        EXPECT_EQ(Strtod(text32.c_str(), &end32), c.expected) << c.text;
        EXPECT_EQ(end32 - text32.c_str(), c.end) << c.text;
    }
    // Only the first 63 characters reach strtod.
    std::u32string longText = U"1" + std::u32string(70, U'0');
    char32_t* end = nullptr;
    // A 1 and 62 zeros make 63 characters, hence 1e62; all 71 characters would be 1e70. The end
    // pointer stops at the cut, so the caller can tell that text remains.
    EXPECT_EQ(Strtod(longText.c_str(), &end), 1e62);
    EXPECT_EQ(end - longText.c_str(), 63);
}
