/*
 * Checks the conversions between text encodings at three levels: TranscodeText on raw buffers, the
 * Convert functions on terminated strings, and WriteText and WriteText32 into a stream. The buffer
 * level reports the source units used as its result and the units produced through count, which
 * goes in as the room available. The string level returns a length or 0xFFFFFFFF, and the stream
 * level just success or failure.
 */
#include <quarn/io/StreamCpp.h>
#include <quarn/xml/XmlTranscode.h>

#include <gtest/gtest.h>

#include "XmlTestSupport.h"

#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::XML;
using XmlTest::Bytes;

TEST(TranscodeText, ConversionTable) {
    // UTF-8 to UTF-8 copies whatever fits, valid or not.
    {
        // 0xFF never occurs in valid UTF-8 and 0xC3 lacks its second byte, yet both are copied.
        // Room for three of the four bytes leaves out the b.
        const std::string src = Bytes({0xFF, 0xC3, 'a', 'b'});
        char out[3];
        size_t count = 3;
        EXPECT_EQ(TranscodeText(src.data(), src.size(), kTextUTF8, out, count, kTextUTF8), 3u);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(std::string(out, 3), src.substr(0, 3));
    }
    // One source is converted to both widths, and both must stop at the same byte. A 16-bit unit
    // keeps the low half of a large character, so U+1F600 becomes 0xF600, not a surrogate pair.
    // Conversion ends before an overlong, cut off or invalid sequence: in the fourth row a and the
    // two bytes of U+00E9 make 3 consumed, and the unfinished F0 90 is left.
    struct Utf8ToWide {
        std::string src;
        size_t consumed;
        std::vector<uint32_t> ucs2, ucs4;
    } utf8[] = {
            {Bytes({0xC3, 0xA9}), 2, {0xE9}, {0xE9}},
            {Bytes({0xF0, 0x9F, 0x98, 0x80}), 4, {0xF600}, {0x1F600}},
            {Bytes({0xE0, 0x80, 0x80}), 0, {}, {}},
            {Bytes({'a', 0xC3, 0xA9, 0xF0, 0x90}), 3, {'a', 0xE9}, {'a', 0xE9}},
            {Bytes({'a', 0xF8, 'b'}), 1, {'a'}, {'a'}},
            {"plain", 5, {'p', 'l', 'a', 'i', 'n'}, {'p', 'l', 'a', 'i', 'n'}},
    };
    for (const auto& row : utf8) {
        char16_t u2[8] = {};
        char32_t u4[8] = {};
        size_t n2 = 8, n4 = 8;
        EXPECT_EQ(TranscodeText(row.src.data(), row.src.size(), kTextUTF8, u2, n2, kTextUCS2), row.consumed);
        EXPECT_EQ(TranscodeText(row.src.data(), row.src.size(), kTextUTF8, u4, n4, kTextUCS4), row.consumed);
        EXPECT_EQ(std::vector<uint32_t>(u2, u2 + n2), row.ucs2);
        EXPECT_EQ(std::vector<uint32_t>(u4, u4 + n4), row.ucs4);
    }
    // UCS-4 to UTF-8, and a character that does not fit is left whole.
    {
        const char32_t src[] = {0x1F600};
        char out[8];
        size_t count = 8;
        EXPECT_EQ(TranscodeText(src, 1, kTextUCS4, out, count, kTextUTF8), 1u);
        EXPECT_EQ(std::string(out, count), Bytes({0xF0, 0x9F, 0x98, 0x80}));
        // The character needs four bytes and has room for three, so nothing is consumed and count
        // falls to 0.
        count = 3;
        EXPECT_EQ(TranscodeText(src, 1, kTextUCS4, out, count, kTextUTF8), 0u);
        EXPECT_EQ(count, 0u);
        // Values up to 0x7FFFFFFF take the old six-byte form, so 1 + 6 gives the 7 below. The next
        // value has no form at all and stops the conversion after two units. With a null output
        // only the count is produced.
        const char32_t large[] = {'a', 0x7FFFFFFF, 0x80000000u};
        count = 8;
        EXPECT_EQ(TranscodeText(large, 3, kTextUCS4, nullptr, count, kTextUTF8), 2u) << "measures only";
        EXPECT_EQ(count, 7u);
    }
    // Narrowing, widening and the pairs that convert nothing.
    {
        // Narrowing keeps the low byte: 0x141 becomes 0x41, the letter A.
        const char16_t wide[] = {0x141, 'b'};
        char out[4];
        size_t count = 4;
        EXPECT_EQ(TranscodeText(wide, 2, kTextUCS2, out, count, kTextASCII), 2u);
        EXPECT_EQ(std::string(out, 2), "Ab");
        char32_t widened[4];
        count = 4;
        EXPECT_EQ(TranscodeText("\xE9z", 2, kTextLatin1, widened, count, kTextUCS4), 2u);
        EXPECT_EQ(widened[0], 0xE9u) << "Latin-1 counts as 7-bit text and is widened byte by byte";
        count = 4;
        EXPECT_EQ(TranscodeText(wide, 2, kTextUCS2, widened, count, kTextUCS4), 0u);
        EXPECT_EQ(count, 0u);
        count = 4;
        EXPECT_EQ(TranscodeText("", 0, kTextUTF8, out, count, kTextUCS2), 0u);
        EXPECT_EQ(count, 0u);
    }
}

TEST(TranscodeText, StringConversions) {
    char out[8];
    const char16_t u2[] = {0x41, 0xE9, 0};
    // The result is the full length, 1 + 2 bytes, even when the buffer is too small. Three bytes
    // hold A and the terminator, but not the two-byte character as well, which is left out whole.
    EXPECT_EQ(ConvertUCS2ToUTF8(out, u2, 3, 2), 3u);
    EXPECT_EQ(std::string(out), "A");
    EXPECT_EQ(ConvertUCS2ToUTF8(out, u2, 8, size_t(-1)), 3u);
    EXPECT_EQ(std::string(out), "A\xC3\xA9");
    // 0x200000 lies beyond Unicode and is replaced by U+FFFD, so 4 + 3 bytes and the terminator
    // just fill the eight.
    const char32_t u4[] = {0x1F600, 0x200000, 0};
    EXPECT_EQ(ConvertUCS4ToUTF8(out, u4, 8, 2), 7u);
    EXPECT_EQ(std::string(out), "\xF0\x9F\x98\x80\xEF\xBF\xBD");

    char16_t w2[8];
    // The literal is split because B is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(ConvertUTF8ToUCS2(w2,
                                "A\xC3\xA9"
                                "B",
                                8, 4),
              3u);
    EXPECT_EQ(std::u16string(w2), u"A\u00E9B");
    EXPECT_EQ(ConvertUTF8ToUCS2(w2, "ABC", 2, 3), 3u) << "counts all characters";
    EXPECT_EQ(std::u16string(w2), u"A");
    // A stray continuation byte and a sequence cut off by the given length both give the error
    // value, not a shorter count.
    EXPECT_EQ(ConvertUTF8ToUCS2(w2, "A\x80", 8, 2), 0xFFFFFFFFu);
    EXPECT_EQ(ConvertUTF8ToUCS2(w2, "A\xC3", 8, 2), 0xFFFFFFFFu);
    char32_t w4[8];
    EXPECT_EQ(ConvertUTF8ToUCS4(w4, "x\xF0\x9F\x98\x80\xE0\x80\x80y", 8, size_t(-1)), 2u)
            << "an overlong sequence ends the text";
    EXPECT_EQ(w4[1], char32_t(0x1F600));
    EXPECT_EQ(w4[2], char32_t(0));
}

TEST(TranscodeText, StreamLoopsWriteInSteps) {
    std::ostringstream sink;
    Quarn::IO::StreamCpp stream(nullptr, &sink);
    std::u32string text;
    // The three characters in turn all take four bytes, so 300 of them make the 1200 expected
    // below.
    for (int i = 0; i < 300; ++i) text += char32_t(0x1F600 + i % 3);
    EXPECT_TRUE(WriteText32(&stream, text.data(), text.size(), kTextUTF8));
    EXPECT_EQ(sink.str().size(), 1200u);
    EXPECT_EQ(sink.str().substr(0, 4), "\xF0\x9F\x98\x80");

    std::ostringstream wide;
    Quarn::IO::StreamCpp wideStream(nullptr, &wide);
    EXPECT_TRUE(WriteText(&wideStream, "ab", 2, kTextUTF8, kTextUCS2));
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    EXPECT_EQ(wide.str(), std::string("a\0b\0", 4));
    const char32_t stop[] = {'a', 0x80000000u};
    EXPECT_FALSE(WriteText32(&wideStream, stop, 2, kTextUTF8)) << "a step that converts nothing fails";
    // With no output stream behind it the write fails, and WriteText passes that on.
    Quarn::IO::StreamCpp none;
    EXPECT_FALSE(WriteText(&none, "a", 1, kTextUTF8, kTextUTF8));
}
