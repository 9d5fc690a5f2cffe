#include <quarn/stdc/Scanf.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Quarn::StdC;

namespace {

template <typename T>
std::basic_string<T> Widen(const std::string& s) {
    std::basic_string<T> out;
    for (unsigned char c : s) out.push_back(static_cast<T>(c));
    return out;
}

constexpr unsigned char kUntouched = 0xAA;
constexpr size_t kSlotBytes = 256;

// One call of an engine on a table row: what it returned, where the source stands and what each
// destination holds, rendered as text.
struct Outcome {
    int result;
    ptrdiff_t offset;
    std::string values;
};

bool Untouched(const unsigned char* slot) {
    for (int i = 0; i < 4; ++i)
        if (slot[i] != kUntouched) return false;
    return true;
}

std::string Element(uint32_t v) {
    if (v >= 0x20 && v < 0x7F) return std::string(1, static_cast<char>(v));
    char text[16];
    std::snprintf(text, sizeof text, "<%x>", v);
    return text;
}

std::string ToHexText(const char* text) { return Quarn::Test::ToHex(std::string_view(text)); }

uint32_t ElementAt(const unsigned char* slot, int size, size_t i) {
    uint32_t v = 0;
    std::memcpy(&v, slot + i * size, size);
    return v;
}

// Types: i int32, u uint32, b uint8, l int64, f float, d double, s text of the engine's plain
// element (1 byte in the UTF-8 engine, 4 in the others), cN N such elements with no terminator.
std::string Render(const std::string& types, unsigned char (*slots)[kSlotBytes], int plainSize) {
    std::string out;
    size_t slot = 0;
    for (size_t t = 0; t < types.size(); ++t, ++slot) {
        if (!out.empty()) out += '|';
        const unsigned char* s = slots[slot];
        char kind = types[t];
        size_t count = 0;
        if (kind == 'c')
            while (t + 1 < types.size() && std::isdigit(static_cast<unsigned char>(types[t + 1])))
                count = count * 10 + (types[++t] - '0');
        if (Untouched(s)) {
            out += '-';
            continue;
        }
        char text[64];
        switch (kind) {
        case 'i': std::snprintf(text, sizeof text, "%d", *reinterpret_cast<const int32_t*>(s)); break;
        case 'u': std::snprintf(text, sizeof text, "%u", *reinterpret_cast<const uint32_t*>(s)); break;
        case 'b': std::snprintf(text, sizeof text, "%u", s[0]); break;
        case 'l': std::snprintf(text, sizeof text, "%lld", *reinterpret_cast<const long long*>(s)); break;
        case 'f': std::snprintf(text, sizeof text, "%.9g", *reinterpret_cast<const float*>(s)); break;
        case 'd': std::snprintf(text, sizeof text, "%.15g", *reinterpret_cast<const double*>(s)); break;
        case 's':
            text[0] = 0;
            for (size_t i = 0; ElementAt(s, plainSize, i); ++i) out += Element(ElementAt(s, plainSize, i));
            break;
        case 'c':
            text[0] = 0;
            for (size_t i = 0; i < count; ++i) out += Element(ElementAt(s, plainSize, i));
            for (int k = 0; k < plainSize; ++k)
                if (s[count * plainSize + k] != kUntouched) out += "+";  // written past the width
            break;
        default: ADD_FAILURE() << "type " << kind;
        }
        out += text;
    }
    return out;
}

template <typename T>
Outcome Run(const std::string& format, const std::string& input, const std::string& types) {
    auto f = Widen<T>(format);
    auto in = Widen<T>(input);
    static unsigned char slots[8][kSlotBytes];
    std::memset(slots, kUntouched, sizeof slots);
    StringSourceContext<T> source{in.c_str(), 0};
    int r = ReaderScanf(&StringSource<T>, &source, f.c_str(), slots[0], slots[1], slots[2], slots[3], slots[4],
                        slots[5], slots[6], slots[7]);
    return {r, source.position - in.c_str(), Render(types, slots, sizeof(T) == 1 ? 1 : 4)};
}

struct Case {
    const char* format;
    const char* input;
    int result;
    ptrdiff_t offset;  // where the source stands afterwards
    const char* types;
    const char* values;
};

// Cases that read the same in every engine: the text is ASCII or Latin-1, one unit per byte.
const Case kCommonCases[] = {
        // Integer reader
        {"%d%n", "  -42x", 1, 5, "ii", "-42|5"},
        {"%d", "- 5", 0, 1, "i", "-"},
        {"%x%n", "0x1F", 1, 4, "ii", "31|4"},
        {"%X", "1F", 1, 2, "i", "31"},
        {"%o", "0x1", 1, 1, "i", "0"},
        {"%i", "010", 1, 3, "i", "8"},
        {"%i", "0x10", 1, 4, "i", "16"},
        {"%i", "0", 1, 1, "i", "0"},
        {"%i", "08", 1, 1, "i", "0"},
        {"%i", "0xg", 0, 2, "i", "-"},
        {"%2x", "0x5", 0, 2, "i", "-"},
        {"%1i", "0x5", 1, 1, "i", "0"},
        {"%d", "18446744073709551617", 1, 20, "i", "1"},
        {"%lld", "-9223372036854775809", 1, 20, "l", "9223372036854775807"},
        {"%hhd", "300", 1, 3, "b", "44"},
        {"%u", "-1", 1, 2, "u", "4294967295"},
        {"%b", "1012", 1, 3, "i", "5"},
        {"%2d%d", "12345", 2, 5, "ii", "12|345"},
        {"%0d", "5", 0, 0, "i", "-"},
        {"%d", "\xA0\t 7", 1, 4, "i", "7"},
        {"%p", "ffffffffff", 1, 10, "l", "1099511627775"},
        // Float reader
        {"%lf%n", "1e5", 1, 3, "di", "100000|3"},
        {"%lf", "1e", 0, 2, "d", "-"},
        {"%lf", "1e+", 0, 3, "d", "-"},
        {"%2lf", "1e5", 0, 2, "d", "-"},
        {"%lf", "-0", 1, 2, "d", "-0"},
        {"%lf", "+-5", 1, 3, "d", "-5"},
        {"%lf", "- 5", 1, 3, "d", "-5"},
        {"%lf%n", "0x1p3", 1, 1, "di", "0|1"},
        {"%lf%n", "inf,", 1, 3, "di", "inf|3"},
        {"%lf%n", "-INFINITY", 1, 9, "di", "-inf|9"},
        {"%lf", "infix", 0, 4, "d", "-"},
        {"%lf%n", "nan(abc)", 1, 8, "di", "nan|8"},
        {"%lf", "nan(a-)", 0, 5, "d", "-"},
        {"%lf", "1e-400", 1, 6, "d", "0"},
        {"%lf", "-1e-400", 1, 7, "d", "0"},
        {"%lf", "1e400", 1, 5, "d", "inf"},
        {"%lf", "-1e400", 1, 6, "d", "-inf"},
        {"%3lf%n", "   1.25", 1, 6, "di", "1.2|6"},
        {"%lf", ".5", 1, 2, "d", "0.5"},
        {"%lf", ".", 0, 1, "d", "-"},
        {"%lf", "2.", 1, 2, "d", "2"},
        {"%lf", "0.000000", 1, 8, "d", "0"},
        {"%lf", "12e-308", 1, 7, "d", "1.2e-307"},
        {"%f", "1.5", 1, 3, "f", "1.5"},
        {"%e%g%a", "1 2 3", 3, 5, "fff", "1|2|3"},
        // The engine
        {"%d%n", "  42 x", 1, 4, "ii", "42|4"},
        {"%d", "", 0, 0, "i", "-"},
        {"abc", "abc", 0, 3, "", ""},
        {"abc", "abd", 0, 2, "", ""},
        {"%*[^(] ( %511[^+] + %llx", "(abc + 1f)", 2, 9, "sl", "abc |31"},
        {"%d%n.%d%n.%d%n.%d%n", "1.22.3", 3, 6, "iiiiiiii", "1|1|22|4|3|6|-|-"},
        {"%5c", "abcdefg", 1, 5, "c5", "abcde"},
        {"%5c", "ab", 1, 2, "c2", "ab"},
        {"%c%c", " x", 2, 2, "c1c1", " |x"},
        {"%[]a]", "]a]b", 1, 3, "s", "]a]"},
        {"%[^]]", "ab]c", 1, 2, "s", "ab"},
        {"%[a-]", "a-b", 1, 2, "s", "a-"},
        {"%[z-a]", "zab", 1, 1, "s", "z"},
        {"%[a-c", "abc", 0, 0, "s", "-"},
        {"%[^a-c]b",
         "dd\xA0\x65"
         "b",
         1, 5, "s", "dd<a0>e"},
        {" %%", "   %5", 0, 4, "", ""},
        {"%*%", "%", 0, 0, "", ""},
        {"%5%", "%", 0, 0, "", ""},
        {"%d", "x", 0, 0, "i", "-"},
        {"%3[a-z]%c", "abcdef", 2, 4, "sc1", "abc|d"},
        {"%s%n",
         " \xA0"
         "ab\xA0"
         "cd x",
         1, 7, "si", "ab<a0>cd|7"},
        {"%2s%s", "abc", 2, 3, "ss", "ab|c"},
        {"%0s", "abc", 0, 0, "s", "-"},
        {"%*s%n", "abc", 0, 3, "i", "3"},
        {"%*d%d", "1 2", 1, 3, "i", "2"},
        {"abc%", "abcdef", 0, 3, "", ""},
        {"%hhs", "abc", 0, 0, "s", "-"},
        {"%Ld", "1", 0, 0, "i", "-"},
        {"%*5d", "5", 0, 0, "i", "-"},
        {"%I7d", "5", 0, 0, "i", "-"},
        {"%y", "5", 0, 0, "i", "-"},
        {"%d %d", "12 34", 2, 5, "ii", "12|34"},
        {"%d %d", "12", 1, 2, "ii", "12|-"},
        {"%d%s", "12", 1, 2, "is", "12|-"},
};

class ScanfTable : public testing::Test {};

template <typename T>
void RunTable() {
    for (const Case& c : kCommonCases) {
        Outcome o = Run<T>(c.format, c.input, c.types);
        SCOPED_TRACE(testing::Message() << "unit size " << sizeof(T) << ": \"" << c.format << "\" on \"" << c.input
                                        << '"');
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.offset, c.offset);
        EXPECT_EQ(o.values, c.values);
    }
}

}  // namespace

TEST(Scanf, EdgeCasesAgreeInEveryEngine) {
    RunTable<char>();
    RunTable<char16_t>();
    RunTable<char32_t>();
    RunTable<wchar_t>();
}

TEST(Scanf, Utf8FormatBytesMatchByValueAndA0IsWhiteSpace) {
    int v = 0;
    EXPECT_EQ(Sscanf("\xC3\xA9"
                     "5",
                     "\xC3\xA9%d", &v),
              1);
    EXPECT_EQ(v, 5);
    // The second byte of U+00E0 is white space in the format, so it skips the run in the input.
    v = 0;
    EXPECT_EQ(Sscanf("\xC3   7", "\xC3\xA0%d", &v), 1);
    EXPECT_EQ(v, 7);
}

TEST(Scanf, Utf8EngineDecodesIntoWideElements) {
    const char* text =
            "a\xC3\xA9\xE4\xB8\x80\xF0\x9F\x98\x80"
            "b";
    char32_t wide[8];
    char16_t utf16[8];
    int n = 0;
    ASSERT_EQ(Sscanf(text, "%ls%n", wide, &n), 1);
    EXPECT_EQ(std::u32string(wide), U"a\u00E9\u4E00\U0001F600b");
    EXPECT_EQ(n, 11);  // bytes
    ASSERT_EQ(Sscanf(text, "%S", wide), 1);
    EXPECT_EQ(std::u32string(wide), U"a\u00E9\u4E00\U0001F600b");
    // Above U+FFFF a surrogate pair, which the width counts once.
    ASSERT_EQ(Sscanf(text, "%I16s", utf16), 1);
    EXPECT_EQ(std::u16string(utf16), u"a\u00E9\u4E00\U0001F600b");
    std::memset(utf16, 0x55, sizeof utf16);
    char rest = 0;
    ASSERT_EQ(Sscanf("\xF0\x9F\x98\x80"
                     "bc",
                     "%2I16s%c", utf16, &rest),
              2);
    EXPECT_EQ(std::u16string(utf16), u"\U0001F600b");
    EXPECT_EQ(rest, 'c');
    // Only a lead byte meets the set.
    ASSERT_EQ(Sscanf("a\xC3\xA9x",
                     "%l[\xC3"
                     "a]",
                     wide),
              1);
    EXPECT_EQ(std::u32string(wide), U"a\u00E9");
    // One-byte elements take the bytes as they are, valid or not.
    char bytes[8];
    ASSERT_EQ(Sscanf("\x80\xFF\xC3 x", "%s", bytes), 1);
    EXPECT_STREQ(bytes, "\x80\xFF\xC3");
}

TEST(Scanf, BrokenUtf8FailsAWideConversion) {
    const char* texts[] = {
            "a\x80",             // continuation byte where a character starts
            "\xC1\x81",          // lead byte of no valid sequence
            "\xC0\xAF",          // overlong
            "\xE0\x80\xAF",      // overlong
            "\xF5\x80\x80\x80",  // no lead byte
            "\xF4\x90\x80\x80",  // above U+10FFFF
            "\xE4\xB8",          // text ends inside the sequence
            "\xE4\x41\x80",      // not a continuation byte
    };
    for (const char* text : texts) {
        char32_t wide[8];
        char16_t utf16[8];
        int before = 0;
        std::memset(wide, 0x55, sizeof wide);
        EXPECT_EQ(Sscanf(text, "%ls", wide), -1) << ToHexText(text);
        EXPECT_EQ(Sscanf(text, "%I16[^z]", utf16), -1) << ToHexText(text);
        // Also after a conversion that did complete.
        std::string prefixed = std::string("5 ") + text;
        EXPECT_EQ(Sscanf(prefixed.c_str(), "%d %ls", &before, wide), -1) << ToHexText(text);
        EXPECT_EQ(before, 5);
    }
}

TEST(Scanf, Utf8SetRangesCompareAsSignedBytes) {
    char out[8];
    // 0xE9 lies below 'a' as a signed byte: the range is only its first character.
    EXPECT_EQ(Sscanf("ab", "%[a-\xE9]", out), 1);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(Sscanf("\x80\xFF"
                     "a",
                     "%[\x80-\xFF]", out),
              1);
    EXPECT_STREQ(out, "\x80\xFF");
}

TEST(Scanf, SixteenBitEngine) {
    const char16_t text[] = u"\u00A0ab\u00A0cd x";
    char32_t wide[8];
    char16_t units[8];
    ASSERT_EQ(Sscanf(text, u"%s", wide), 1);
    EXPECT_EQ(std::u32string(wide), U"ab\u00A0cd");
    ASSERT_EQ(Sscanf(text, u"%I16s", units), 1);
    EXPECT_EQ(std::u16string(units), u"ab\u00A0cd");

    // Units above 255 belong to every negated set and to no plain one.
    EXPECT_EQ(Sscanf(u"\u4E00x", u"%[^x]", wide), 1);
    EXPECT_EQ(std::u32string(wide), U"\u4E00");
    EXPECT_EQ(Sscanf(u"\u4E00x", u"%[a-z]", wide), 0);
    EXPECT_EQ(Sscanf(u"\u4E00x", u"%[a-\u4E00]", wide), 0);

    char32_t c32[2] = {};
    char c8[2] = {};
    ASSERT_EQ(Sscanf(u"\u4E01\u4E02", u"%lc%C", c32, c8), 2);
    EXPECT_EQ(c32[0], U'\u4E01');
    EXPECT_EQ(static_cast<unsigned char>(c8[0]), 0x02);  // truncated, no conversion
    EXPECT_EQ(Sscanf(u"abc", u"%hhs", c8), 0);
    int v = 0;
    EXPECT_EQ(Sscanf(u"1", u"%Ld", &v), 0);
}

TEST(Scanf, SixteenBitUnitsIntoUtf8) {
    struct Case {
        std::u16string text;
        const char16_t* format;
        std::string expected;
    };
    const Case cases[] = {
            {u"a\u00E9\u4E00", u"%hs", "a\xC3\xA9\xE4\xB8\x80"},
            {u"a\U0001F600b", u"%hs",
             "a\xF0\x9F\x98\x80"
             "b"},
            {u"a\U0001F600b", u"%3hs", "a\xF0\x9F\x98\x80"},  // the width counts units
            {u"\U0001F600", u"%1hs", "\xEF\xBF\xBD"},         // the pair is cut by the width
            {std::u16string(u"a") + char16_t(0xD800) + u"b", u"%hs",
             "a\xEF\xBF\xBD"
             "b"},
            {std::u16string(u"a") + char16_t(0xDC00) + u"b", u"%hs",
             "a\xEF\xBF\xBD"
             "b"},
            {std::u16string(u"a") + char16_t(0xD800), u"%hs", "a\xEF\xBF\xBD"},
            {std::u16string(1, char16_t(0xD800)) + char16_t(0xD800) + char16_t(0xDC00), u"%hs",
             "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    };
    for (const Case& c : cases) {
        char out[32];
        std::memset(out, 0x55, sizeof out);
        ASSERT_EQ(Sscanf(c.text.c_str(), c.format, out), 1);
        EXPECT_EQ(std::string(out), c.expected) << ToHexText(c.expected.c_str());
    }
}

TEST(Scanf, ThirtyTwoBitEngines) {
    char out[16];
    ASSERT_EQ(Sscanf(U"\U0001F600\u00E9", U"%hs", out), 1);
    EXPECT_STREQ(out, "\xF0\x9F\x98\x80\xC3\xA9");
    const char32_t beyond[] = {0x200000, 'a', 0};
    ASSERT_EQ(Sscanf(beyond, U"%hs", out), 1);
    EXPECT_STREQ(out,
                 "\xEF\xBF\xBD"
                 "a");
    char16_t low[4];
    ASSERT_EQ(Sscanf(U"\U0001F600", U"%I16s", low), 1);
    EXPECT_EQ(low[0], 0xF600);
    EXPECT_EQ(low[1], 0);

    // Range bounds: unsigned in the char32_t engine, signed in the wchar_t one.
    char32_t set32[] = {'%', '[', 'a', '-', 0x80000000u, ']', 0};
    wchar_t setWide[] = {L'%', L'[', L'a', L'-', static_cast<wchar_t>(0x80000000u), L']', 0};
    char32_t got32[4];
    wchar_t gotWide[4];
    EXPECT_EQ(Sscanf(U"ba", set32, got32), 1);
    EXPECT_EQ(std::u32string(got32), U"ba");
    EXPECT_EQ(Sscanf(L"ba", setWide, gotWide), 0);
    EXPECT_EQ(Sscanf(L"ab", setWide, gotWide), 1);
    EXPECT_EQ(std::wstring(gotWide), L"a");
}

TEST(Scanf, IntegerAndCountStoresBySize) {
    __int128 wide = 0;
    ASSERT_EQ(Sscanf("-5", "%I128d", &wide), 1);
    EXPECT_TRUE(wide == -5);
    ASSERT_EQ(Sscanf("ffffffffffffffff", "%I128x", &wide), 1);
    EXPECT_TRUE(wide == static_cast<__int128>(UINT64_MAX));

    unsigned char n8[2] = {0xAA, 0xAA};
    uint16_t n16[2] = {0xAAAA, 0xAAAA};
    long long n64 = -1;
    __int128 n128 = 77;
    std::string text(300, ' ');
    text += "1";
    int v = 0;
    ASSERT_EQ(Sscanf(text.c_str(), "%d%hhn%hn%lln%I128n", &v, n8, n16, &n64, &n128), 1);
    EXPECT_EQ(n8[0], 301 & 0xFF);
    EXPECT_EQ(n8[1], 0xAA);
    EXPECT_EQ(n16[0], 301);
    EXPECT_EQ(n16[1], 0xAAAA);
    EXPECT_EQ(n64, 301);
    EXPECT_TRUE(n128 == 77);  // %I128n stores nothing

    float f = 0;
    double d = 0;
    long double ld = 0;
    ASSERT_EQ(Sscanf("0.1 0.1 0.1", "%f %lf %Lf", &f, &d, &ld), 3);
    EXPECT_EQ(f, 0.1f);
    EXPECT_EQ(d, 0.1);
    EXPECT_EQ(ld, static_cast<long double>(0.1));

    // A null destination is counted and not written.
    EXPECT_EQ(Sscanf("5 ab", "%d %s", static_cast<int*>(nullptr), static_cast<char*>(nullptr)), 2);
}

TEST(Scanf, ReaderActionsAndEndOfInput) {
    struct Log {
        int begins = 0, ends = 0, lastAction = -1;
        int error = 0;
    };
    auto reader = [](int action, int, void* context) {
        auto* log = static_cast<Log*>(context);
        log->lastAction = action;
        if (action == kReaderBegin) ++log->begins;
        if (action == kReaderEnd) ++log->ends;
        if (action == kReaderRead) return -1;
        if (action == kReaderAtEnd) return 1;
        if (action == kReaderError) return log->error;
        return 0;
    };
    Log log;
    int v = 0;
    EXPECT_EQ(ReaderScanf(reader, &log, "%d", &v), 0);
    EXPECT_EQ(log.begins, 1);
    EXPECT_EQ(log.ends, 1);
    EXPECT_EQ(log.lastAction, kReaderEnd);
    // A failed source before any conversion gives -1, also for the 32-bit engines.
    Log failed;
    failed.error = 1;
    EXPECT_EQ(ReaderScanf(reader, &failed, U"%d", &v), -1);
    EXPECT_EQ(failed.ends, 1);

    // The string reader stays on the terminator when -1 is read and pushed back.
    const char16_t text[] = u"7";
    StringSourceContext<char16_t> source{text, 0};
    EXPECT_EQ(StringSource<char16_t>(kReaderRead, 0, &source), '7');
    EXPECT_EQ(StringSource<char16_t>(kReaderRead, 0, &source), -1);
    EXPECT_EQ(StringSource<char16_t>(kReaderAtEnd, 0, &source), 1);
    StringSource<char16_t>(kReaderUnread, -1, &source);
    EXPECT_EQ(StringSource<char16_t>(kReaderAtEnd, 0, &source), 0);
    EXPECT_EQ(StringSource<char16_t>(kReaderRead, 0, &source), -1);
    EXPECT_EQ(source.position, text + 1);
    EXPECT_EQ(StringSource<char16_t>(kReaderError, 0, &source), 0);
}

namespace {

template <typename T>
int CallVsscanf(const T* text, const T* format, ...) {
    va_list a;
    va_start(a, format);
    int r = Vsscanf(text, format, a);
    va_end(a);
    return r;
}

}  // namespace

TEST(Scanf, VsscanfInEveryWidth) {
    int a = 0, b = 0;
    EXPECT_EQ(CallVsscanf(u"12 34", u"%d %d", &a, &b), 2);
    EXPECT_EQ(a + b, 46);
    EXPECT_EQ(CallVsscanf(L"5 6", L"%d %d", &a, &b), 2);
    EXPECT_EQ(a + b, 11);
    EXPECT_EQ(CallVsscanf("key=9", "key=%d", &a), 1);
    EXPECT_EQ(a, 9);
}

TEST(ScanfStream, FilesAreReadByteByByteInEveryWidth) {
    Quarn::Test::TempDir dir;
    std::string path = dir / "numbers.txt";
    Quarn::Test::WriteFile(path, "12");

    FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    int v = 0;
    EXPECT_EQ(Fscanf(file, u"%d", &v), 1);
    EXPECT_EQ(v, 12);
    // At end of file: 0 and the destination untouched.
    v = -7;
    EXPECT_EQ(Fscanf(file, u"%d", &v), 0);
    EXPECT_EQ(v, -7);
    std::fclose(file);

    Quarn::Test::WriteFile(path, "7 seven 8");
    file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char word[8];
    int w = 0;
    EXPECT_EQ(Fscanf(file, "%d %7s %d", &v, word, &w), 3);
    EXPECT_EQ(v, 7);
    EXPECT_STREQ(word, "seven");
    EXPECT_EQ(w, 8);
    std::fclose(file);

    Quarn::Test::WriteFile(path,
                           "\xC3\xA9"
                           "9 ");
    file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char32_t bytes[4] = {};
    EXPECT_EQ(Fscanf(file, U"%2c%d", bytes, &v), 2);  // one unit per byte, no decoding
    EXPECT_EQ(bytes[0], 0xC3u);
    EXPECT_EQ(bytes[1], 0xA9u);
    EXPECT_EQ(v, 9);
    // The space left behind is pushed back, not lost.
    EXPECT_EQ(std::fgetc(file), ' ');
    std::fclose(file);
}

TEST(ScanfStream, ReadErrorBeforeAnyConversionGivesMinusOne) {
    Quarn::Test::TempDir dir;
    std::string path = dir / "out.txt";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    int v = -7;
    EXPECT_EQ(Fscanf(file, u"%d", &v), -1);
    EXPECT_EQ(v, -7);
    clearerr(file);
    EXPECT_EQ(Fscanf(file, "%d", &v), -1);
    std::fclose(file);
}

TEST(ScanfStream, ScanfReadsStandardInput) {
    Quarn::Test::TempDir dir;
    std::string path = dir / "stdin.txt";
    Quarn::Test::WriteFile(path, "41 x");
    std::fflush(stdin);
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    int v = 0;
    char c = 0;
    EXPECT_EQ(Scanf("%d %c", &v, &c), 2);
    EXPECT_EQ(v, 41);
    EXPECT_EQ(c, 'x');
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

// A run conversion must never store past its width, however long the input: each destination is
// a heap block of exactly the size the width allows, so ASan sees any unit beyond it.
template <typename T>
void ExpectWidthsBound() {
    const size_t kLength = 1 << 20;
    std::basic_string<T> letters(kLength, static_cast<T>('q'));
    const size_t element = sizeof(T) == 1 ? 1 : 4;
    {
        auto* s = new unsigned char[11 * element];
        EXPECT_EQ(Sscanf(letters.c_str(), Widen<T>("%10s").c_str(), s), 1);
        EXPECT_EQ(ElementAt(s, static_cast<int>(element), 9), 'q');
        EXPECT_EQ(ElementAt(s, static_cast<int>(element), 10), 0u);
        delete[] s;
    }
    {
        auto* s = new unsigned char[11 * element];
        EXPECT_EQ(Sscanf(letters.c_str(), Widen<T>("%10[a-z]").c_str(), s), 1);
        EXPECT_EQ(ElementAt(s, static_cast<int>(element), 10), 0u);
        delete[] s;
    }
    {
        auto* s = new unsigned char[5 * element];
        int n = 0;
        EXPECT_EQ(Sscanf(letters.c_str(), Widen<T>("%5c%n").c_str(), s, &n), 1);
        EXPECT_EQ(n, 5);
        delete[] s;
    }
    {
        // Two-byte elements of UTF-8 input that is all four-byte characters: two units each.
        if constexpr (sizeof(T) == 1) {
            std::string emoji;
            for (size_t i = 0; i < kLength / 4; ++i) emoji += "\xF0\x9F\x98\x80";
            auto* s = new char16_t[2 * 10 + 1];
            EXPECT_EQ(Sscanf(emoji.c_str(), "%10I16s", s), 1);
            EXPECT_EQ(s[20], 0);
            delete[] s;
        }
    }
}

TEST(Scanf, WidthsBoundWhatRunsStore) {
    ExpectWidthsBound<char>();
    ExpectWidthsBound<char16_t>();
    ExpectWidthsBound<char32_t>();
    ExpectWidthsBound<wchar_t>();
}

TEST(Scanf, LongDigitRunsKeepTwentyFourDigits) {
    // 27 digits: the first 24 are kept and the exponent raised by 3.
    double value = 0;
    int n = 0;
    ASSERT_EQ(Sscanf("123456789012345678901234567", "%lf%n", &value, &n), 1);
    EXPECT_EQ(n, 27);
    EXPECT_NEAR(value, 1.23456789012345678901234e26, 1.23456789012345678901234e26 * 3e-16);
    ScanDecimal kept;
    std::memcpy(kept.digits, "123456789012345678901234", 24);
    kept.count = 24;
    kept.exponent = 3;
    EXPECT_EQ(value, kept.ToDouble());

    // A fraction far below the range is zero, not infinity, and a value just inside stays.
    std::string tiny = "0." + std::string(400, '0') + "1";
    value = -1;
    ASSERT_EQ(Sscanf(tiny.c_str(), "%lf%n", &value, &n), 1);
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(n, static_cast<int>(tiny.size()));
    std::string small = "0." + std::string(306, '0') + "12";  // 1.2e-307
    ASSERT_EQ(Sscanf(small.c_str(), "%lf", &value), 1);
    EXPECT_EQ(value, 1.2e-307);
    // Beyond 24 digits the fraction no longer counts.
    ASSERT_EQ(Sscanf("1.00000000000000000000000999", "%lf", &value), 1);
    EXPECT_EQ(value, 1.0);
}
