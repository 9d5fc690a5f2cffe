/*
 * Checks the UTF-8 encoder at the values where the encoded length changes, and the hex digit
 * lookup on the digits and on characters that are easily mistaken for them.
 */
#include <quarn/stdc/HexDigit.h>
#include <quarn/stdc/Utf8Encode.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace {

using Quarn::StdC::EncodeUTF8;
using Quarn::StdC::HexDigitValue;

TEST(Utf8Encode, ShortestFormAtEachLengthBoundary) {
    struct Case {
        uint32_t c;
        std::string bytes;
    };
    // The pairs sit on both sides of a length change: 0x7F fits one byte, while 0x80 needs two, C2
    // 80.
    const Case cases[] = {
            {0x00, std::string(1, '\0')},
            {0x7F, "\x7F"},
            {0x80, "\xC2\x80"},
            {0x7FF, "\xDF\xBF"},
            {0x800, "\xE0\xA0\x80"},
            {0xD800, "\xED\xA0\x80"},  // surrogates pass: the caller's rule
            {0xFFFF, "\xEF\xBF\xBF"},
            {0x10000, "\xF0\x90\x80\x80"},
            {0x10FFFF, "\xF4\x8F\xBF\xBF"},
            {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        char out[4] = {};
        const size_t n = EncodeUTF8(c.c, out);
        // Built from the count, because the encoding of 0 is itself a zero byte.
        EXPECT_EQ(std::string(out, n), c.bytes) << std::hex << c.c;
        uint32_t wide[4] = {};
        // A wider output type still gets one byte per unit.
        ASSERT_EQ(EncodeUTF8(c.c, wide), n);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(wide[i], uint8_t(c.bytes[i]));
    }
    // 0x1FFFFF is the largest value four bytes can hold. Anything above returns 0 and leaves the
    // output untouched.
    for (const uint32_t refused : {0x200000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        char out[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(EncodeUTF8(refused, out), 0u);
        EXPECT_EQ(std::string(out, 4), "xxxx");
    }
}

TEST(HexDigit, ValuesOfDigitsAndNeighbours) {
    const std::string digits = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(HexDigitValue(digits[i]), i);
        EXPECT_EQ(HexDigitValue(std::toupper(digits[i])), i);
    }
    // The characters right beside each digit range, a signed char above 127 and wide values
    // whose low byte is a digit.
    for (const int32_t c :
         std::initializer_list<int32_t>{'/', ':', '@', 'G', '`', 'g', -1, int32_t(char(0xE6)), 0x130, 0x141, 0x10030})
        EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
