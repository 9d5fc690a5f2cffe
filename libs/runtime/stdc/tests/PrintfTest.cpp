// The engine's own rules: where the output is ours by design, not glibc's.
#include <quarn/stdc/Printf.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <limits>
#include <string>
#include <vector>

using namespace Quarn::StdC;

namespace {

struct Out {
    int result;
    std::string text;
};

// The buffer is static and every call overwrites it, so the text is copied into the returned
// string. That lets one initializer list hold several calls. Text beyond 32767 bytes would be cut
// while the result still counted it.
Out F(const char* format, ...) {
    static char buf[32768];
    va_list a;
    va_start(a, format);
    int r = Vsnprintf(buf, sizeof buf, format, a);
    va_end(a);
    return {r, std::string(buf)};
}

template <typename T>
std::basic_string<T> FW(const T* format, ...) {
    // Each unit type gets its own buffer. The capacity passed below counts units, not bytes, so
    // sizeof would be wrong for the wide types.
    static T buf[8192];
    va_list a;
    va_start(a, format);
    int r = Vsnprintf(buf, 8192, format, a);
    va_end(a);
    EXPECT_GE(r, 0);
    return std::basic_string<T>(buf);
}

// Records every writer call.
struct Recorder {
    // Holds a copy of the units, so a call can still be compared after the engine has reused its
    // buffer.
    struct Call {
        PrintfWriterState state;
        std::string units;
    };
    std::vector<Call> calls;
    // The default -1 matches no index, because the counter starts at 0 and only grows.
    int failAtWrite = -1;  // index of the write call that fails
    int writes = 0;

    // Begin and end calls are recorded but not counted, so failAtWrite indexes write calls alone.
    // The failing call is counted too: with failAtWrite 1, the second write returns -1 and leaves
    // writes at 2.
    static ptrdiff_t Write(const char* units, size_t count, void* context, PrintfWriterState state) {
        auto* r = static_cast<Recorder*>(context);
        r->calls.push_back({state, units ? std::string(units, count) : std::string()});
        if (state != kWriterWrite) return 0;
        if (r->writes++ == r->failAtWrite) return -1;
        return static_cast<ptrdiff_t>(count);
    }
    std::vector<size_t> PieceSizes() const {
        std::vector<size_t> sizes;
        for (const Call& c : calls)
            if (c.state == kWriterWrite) sizes.push_back(c.units.size());
        return sizes;
    }
};

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(PrintfEngine, ConversionSpecsAndPadding) {
    const void* p = reinterpret_cast<const void*>(uintptr_t{0x7F3A});
    // The expected texts fix several choices. A '*' width of -4 means left-aligned in 4 units. A
    // '*' precision of -1 leaves the value 0 without digits, where the C standard would print 0.
    // Rejected specs are copied to the output as written. Size prefixes cut the argument first:
    // 0x1ff as I8 is 0xff, hence -1, and 0x1ffff as I16u is 65535.
    struct Case {
        Out got;
        const char* text;
    } cases[] = {
            {F("100%%"), "100%"},
            {F("%5%"), "    %"},
            {F("%-05d|%0-5d", 42, 42), "42   |42   "},
            {F("%*d|", -4, 7), "7   |"},
            {F("[%.*d]", -1, 0), "[]"},
            {F("%4097d", 1), "%4097d"},
            {F("%4097x|%d", 5), "%4097x|5"},  // an invalid spec takes no argument
            {F("%.5000f", 1.0), "%.5000f"},
            {F("%q|%I5d|%lls", "x"), "%q|%I5d|%lls"},
            {F("%p|%p|%#p", p, nullptr, p), "7f3a|00|0x7f3a"},
            {F("%08.2f", -1.5), "-0001.50"},
            {F("%-8.1f|% f", 1.5, 1.5), "1.5     | 1.500000"},
            {F("%c|%3c|%-3c|", 'A', 'b', 'c'), "A|  b|c  |"},
            {F("%016I64x|%I64d|%I32u", uint64_t{0xdeadbeef}, int64_t{-5}, 7u), "00000000deadbeef|-5|7"},
            {F("%I128d", static_cast<__int128>(-1) << 100), "-1267650600228229401496703205376"},
            {F("%I128x|%I8d|%I16u", ~static_cast<unsigned __int128>(0), 0x1ff, 0x1ffff),
             "ffffffffffffffffffffffffffffffff|-1|65535"},
            {F("%Lf", 2.5L), "2.500000"},
            {F("%hs|%ls|%S", "a", U"b", U"c"), "a|b|c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.text, c.text);
        // The result is the length without the terminator. The row's text is added to the message
        // because two bare numbers would not tell which row failed.
        EXPECT_EQ(c.got.result, static_cast<int>(std::strlen(c.text))) << c.text;
    }
}

TEST(PrintfEngine, FormatsCutShortStopAtTheTerminator) {
    // No arguments are passed here, so the parser must neither fetch one nor read past the
    // terminator. It prints the unfinished spec as it stands.
    for (const char* f : {"ab%", "ab%-", "ab%5", "ab%l", "ab%.", "ab%I1", "ab%4097"}) EXPECT_EQ(F(f).text, f);
}

TEST(PrintfEngine, NumberRulesOfOurOwn) {
    // Width includes prefix and sign: %#07b of 5 has 7 - 2 = 5 places left for digits, giving
    // 0b00101. Grouping applies to decimal digits but not to hex. The rounding rows use values
    // that binary holds exactly, such as 2.5 and 0.25, so they are true ties. Rounding may also
    // carry into the exponent: 9.96 with one digit becomes 10.0 and prints as 1.0e+01. A '+' flag
    // puts no sign on a positive nan.
    struct Case {
        Out got;
        const char* text;
    } cases[] = {
            // '#' puts its prefix before a zero too, also with precision 0.
            {F("%#x|%#.0x|%#X|%#b|%#o|%#.0o|%#o", 0, 0, 0, 0, 0, 0, 8), "0x0|0x0|0X0|0b0|0|0|010"},
            {F("%#07b|%#08x|%+05d|%05d", 5, 255, 42, -42), "0b00101|0x0000ff|+0042|-0042"},
            {F("%'d|%'.8d|%'x|%'u", 1000000, 1000000, 65535, 1234u), "1,000,000|1,000,000|ffff|1,234"},
            {F("%hhd|%hhu|%lld", 200, 300, INT64_MIN), "-56|44|-9223372036854775808"},
            // Halves round up in the digit generators; glibc rounds ties to even.
            {F("%.0f|%.0f|%.1f|%.0e|%#.0e", 2.5, 0.5, 0.25, 1.5, 2.5), "3|1|0.3|2e+00|3.e+00"},
            {F("%e|%.1e|%e", 0.0, 9.96, 1e-300), "0.000000e+00|1.0e+01|1.000000e-300"},
            // No point after %#.0f, and '#' keeps no lone point in %g.
            {F("%#.0f|%#g|%#.1g|%#g", 2.0, 100000.0, 1e6, 0.0), "2|100000|1e+06|0.000000"},
            {F("%#g|%g|%g|%g|%g|%G", 1.5, 100000.0, 1e6, 0.0001, 0.00001, 1e-10),
             "1.50000|100000|1e+06|0.0001|1e-05|1E-10"},
            {F("%.2f|%'.1f", 9.999, 1000000.5), "10.00|1,000,000.5"},
            // Past sixteen fraction digits only zeros.
            {F("%.20f", 0.1), "0.10000000000000000000"},
            // %a and %A are made like %G.
            {F("%a|%A|%a", 1.5, 1e20, 0.0), "1.5|1E+20|0"},
            {F("%f|%F|%+f|%+f|%e", kInf, kInf, -std::nan(""), std::nan(""), -kInf), "inf|INF|-nan|nan|-inf"},
            // Zero fill applies to inf and nan.
            {F("%08f|%06f", -kInf, std::nan("")), "-0000inf|000nan"},
            {F("%.3f|%g", -0.0, -0.0), "-0.000|-0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.text, c.text);
        EXPECT_EQ(c.got.result, static_cast<int>(std::strlen(c.text))) << c.text;
    }
}

TEST(PrintfEngine, DigitsThatWouldNotFitAreRefused) {
    // 1e300 has 301 digits before the point, and 400 more are asked for after it. The conversion
    // is refused as a whole and its spec printed instead, while the literal '|' after it still
    // comes out.
    EXPECT_EQ(F("%.400f|", 1e300).text, "%.400f|");
    EXPECT_EQ(F("%.4096f|", 1e308).text, "%.4096f|");
    EXPECT_EQ(F("%.4096e|%.4096g", 1.0, 1.0).text, "%.4096e|%.4096g");
    // 342 is one digit, the point and 340 fraction digits.
    EXPECT_EQ(F("%.340f", 0.5).text.size(), 342u);  // still inside the digit area
    // Precision 4097 makes the spec invalid; the number producer's own limit is 4104.
    EXPECT_EQ(F("%.4097f|%.4097d", 1.0, 1).text, "%.4097f|%.4097d");
    ConversionSpec spec;
    spec.conversion = 'f';
    spec.precision = 4105;
    char buf[kConversionBufferUnits];
    // The producers take a pointer to the end of the buffer and return the start of the text,
    // which lies below it. Here the precision is one above the producer's limit, so null comes
    // back instead of text.
    EXPECT_EQ(FormatFloatText(spec, buf + kConversionBufferUnits, 1.0), nullptr);
    // Called directly with the unchecked "no precision" value, the integer text stays in the buffer.
    spec.conversion = 'd';
    spec.precision = kPrecisionNone;
    char* text = FormatIntegerText(spec, int64_t{-7}, buf + kConversionBufferUnits);
    // Too many leading zeros would push the start of the text below the buffer, which this
    // comparison would show.
    EXPECT_GE(text, buf);
    EXPECT_EQ(text[0], '-');
}

TEST(PrintfEngine, CountStoredByN) {
    // The targets are filled with 0x55 bytes so that a store narrower than the variable leaves a
    // pattern behind and cannot compare equal to 3.
    signed char c = 0x55;
    int32_t i = 0x55555555;
    int64_t z = 0x5555555555555555;
    int64_t before[2] = {-1, -1};
    // %n adds no output itself, so all three targets receive the same count, 3.
    EXPECT_EQ(F("abc%hhn%n%zn", &c, &i, &z).text, "abc");
    EXPECT_EQ(c, 3);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(z, 3);
    // A null target stores nothing.
    EXPECT_EQ(F("ab%nc", static_cast<int*>(nullptr)).text, "abc");
    // hh stores one byte only.
    F("abcd%hhn", reinterpret_cast<signed char*>(before));
    EXPECT_EQ(before[0] & 0xFF, 4);
    // The value is now 0xFFFFFFFFFFFFFF04. Shifting out the stored byte must leave only the
    // untouched ones, which is -1; a four-byte store would have cleared bits 8 to 31.
    EXPECT_EQ(before[0] >> 8, -1 >> 8);
}

TEST(PrintfEngine, StringConversions) {
    // Precision and width count UTF-8 bytes of output, not characters. U+00E9 takes two bytes, so
    // precision 2 keeps it and drops the b. In "abcd" plus U+00E9, precision 5 falls inside the
    // last character and the whole string is dropped, while 4 ends between characters and prints
    // abcd. The four-byte U+1F600 in width 5 gets one space, and the three-byte U+20AC gets two.
    // The 0 flag pads strings with spaces.
    struct Case {
        Out got;
        std::string bytes;
    } cases[] = {
            {F("%.3s|%.3s", "abcdef", static_cast<const char*>(nullptr)), "abc|(nu"},
            {F("%-6s|%6s|%06s", "ab", "ab", "ab"), "ab    |    ab|    ab"},
            {F("%ls", U"\u00e9b"),
             "\xc3\xa9"
             "b"},
            {F("%.2ls|", U"\u00e9b"), "\xc3\xa9|"},
            {F("[%.1ls]", U"\u00e9b"), "[]"},  // a precision inside a character prints nothing
            {F("[%.5ls|%.4ls]", U"abcd\u00e9", U"abcd\u00e9"), "[|abcd]"},
            {F("[%I16s|%5I16s]", u"a\xd800", u"a\xd800"), "[|]"},  // invalid text prints nothing, not even padding
            {F("[%3ls]", U""), "[   ]"},
            {F("[%5ls|%-5I16s]", U"\U0001F600", u"\u20ac"), "[ \xf0\x9f\x98\x80|\xe2\x82\xac  ]"},
            {F("%ls", static_cast<const char32_t*>(nullptr)), "(null)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.text, c.bytes);
        EXPECT_EQ(c.got.result, static_cast<int>(c.bytes.size())) << c.bytes;
    }
}

TEST(PrintfEngine, LongConvertedStringsGoInPieces) {
    std::u32string ascii(10000, U'x');
    Recorder r;
    // Wider than a format may ask for: straight to the producer.
    ConversionSpec spec;
    spec.conversion = 's';
    spec.fieldWidth = 10005;
    static char buffer[kConversionBufferUnits];
    // 10005 units are five padding spaces, written one at a time, and 10000 letters in pieces of
    // 4103, 4103 and 1794.
    EXPECT_EQ(EmitConvertedString(spec, &Recorder::Write, &r, buffer, ascii.c_str()), 10005);
    std::vector<size_t> expect(5, 1);
    expect.insert(expect.end(), {4103, 4103, 1794});
    EXPECT_EQ(r.PieceSizes(), expect);

    r = Recorder();
    // A string may have precision 5000, although the same precision makes %f invalid. 4103 + 897 =
    // 5000.
    EXPECT_EQ(WriterPrintf(&Recorder::Write, &r, "%.5000ls", ascii.c_str()), 5000);
    EXPECT_EQ(r.PieceSizes(), (std::vector<size_t>{4103, 897}));

    // Characters cut by a piece's end go into the next piece: nothing is lost.
    std::u32string wide(3000, U'\u00e9');
    std::string utf8;
    for (int i = 0; i < 3000; ++i) utf8 += "\xc3\xa9";
    // 4103 is odd and each character takes two bytes, so a full piece would end inside a
    // character. Precision 6001 exceeds the 6000 bytes there are and cuts nothing. Precision 5999
    // falls inside the last character and loses just that one, unlike the short strings in
    // StringConversions, which vanish entirely.
    Out o = F("%ls|%.6001ls|%.5999ls", wide.c_str(), wide.c_str(), wide.c_str());
    // EXPECT_TRUE keeps a failure short; EXPECT_EQ would print two strings of about 18000 bytes.
    EXPECT_TRUE(o.text == utf8 + "|" + utf8 + "|" + utf8.substr(0, 5998));
    EXPECT_EQ(o.result, 6000 + 1 + 6000 + 1 + 5998);
}

TEST(PrintfEngine, WriterSeesOneBeginAndOneEnd) {
    // The writes are numbered 0 for "ab", 1 to 3 for the padding, 4 for "42" and 5 for "xyz". The
    // value -1 lets every write succeed.
    for (int fail : {-1, 0, 1, 3, 5}) {  // 5: the string's own write
        Recorder r;
        r.failAtWrite = fail;
        int result = WriterPrintf(&Recorder::Write, &r, "ab%5d%s", 42, "xyz");
        // This must stop the test on failure, since front() and back() on an empty vector are
        // undefined.
        ASSERT_GE(r.calls.size(), 2u);
        EXPECT_EQ(r.calls.front().state, kWriterBegin);
        // The end call is due after a failed write as well, so a writer can rely on it for its
        // cleanup.
        EXPECT_EQ(r.calls.back().state, kWriterEnd);
        int begins = 0, ends = 0;
        for (const auto& c : r.calls) begins += c.state == kWriterBegin, ends += c.state == kWriterEnd;
        EXPECT_EQ(begins, 1);
        EXPECT_EQ(ends, 1);
        if (fail < 0) {
            EXPECT_EQ(result, 10);
            // Literal runs in one call, padding unit by unit.
            EXPECT_EQ(r.PieceSizes(), (std::vector<size_t>{2, 1, 1, 1, 2, 3}));
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(r.writes, fail + 1);  // nothing after the failed call
        }
    }
    Recorder r;
    EXPECT_EQ(WriterPrintf(&Recorder::Write, &r, ""), 0);
    // An empty format still produces the begin and end calls, with no write between them. A null
    // format behaves the same below.
    EXPECT_EQ(r.calls.size(), 2u);
    r = Recorder();
    EXPECT_EQ(WriterPrintf(&Recorder::Write, &r, static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(r.calls.size(), 2u);
}

TEST(PrintfEngine, WideEngines) {
    // The 16-bit engine: s takes a 32-bit string, S and hs a UTF-8 one; both give UTF-16.
    EXPECT_EQ(FW(u"%s|%S|%hs|%I16s", U"\U0001F600\u00e9", "\xf0\x9f\x98\x80\xc3\xa9", "a", u"\u20ac"),
              u"\U0001F600\u00e9|\U0001F600\u00e9|a|\u20ac");
    // %C narrows its argument to a signed char in the wide engines: 0xE9 becomes -23, which is
    // 0xFFE9 in 16 bits and 0xFFFFFFE9 in 32.
    EXPECT_EQ(FW(u"%c|%C", 0x263A, 0xE9), std::u16string(u"\u263a|") + char16_t(0xFFE9));
    // The byte engine stores one byte even for %lc, so 0x263A leaves its low byte, 0x3A.
    EXPECT_EQ(F("%lc", 0x263A).text, "\x3a");
    // %c keeps the full 32-bit value here, while I16 cuts 0x1F600 to 0xF600.
    EXPECT_EQ(FW(U"%C|%c|%I16c", 0xE9, 0x1F600, 0x1F600), std::u32string(U"\xFFFFFFE9|\U0001F600|\uF600"));
    EXPECT_EQ(FW(U"%s|%S|%I16s|%5.2s", U"ab", "\xc3\xa9", u"\U0001F600", U"xyz"), U"ab|\u00e9|\U0001F600|   xy");
    EXPECT_EQ(FW(L"%s|%hs|%I16s|%s|%-4d|%'.2f", L"w\U0001F600", "\xc3\xa9", u"\U0001F600",
                 static_cast<wchar_t*>(nullptr), 7, 1234.5),
              L"w\U0001F600|\u00e9|\U0001F600|(null)|7   |1,234.50");
    // 12.5 is 1.25e+01, a tie at one fraction digit, and it rounds up to 1.3.
    EXPECT_EQ(FW(u"%.3s|%x|%.1e", static_cast<char32_t*>(nullptr), 255, 12.5), u"(nu|ff|1.3e+01");
}

TEST(PrintfFrontEnds, BufferCuts) {
    char b[16];
    // The return value is the length the whole text would need. Capacity 4 holds three bytes and
    // the terminator.
    EXPECT_EQ(Snprintf(b, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(b, "abc");
    // Four bytes are usable, which would split the two-byte character, so the cut moves back to
    // its start.
    EXPECT_EQ(Snprintf(b, 5, "abc\xc3\xa9"), 5);
    EXPECT_STREQ(b, "abc");
    EXPECT_EQ(Snprintf(b, 6, "%s", "abcd\xe2\x82\xac"), 7);
    EXPECT_STREQ(b, "abcd");
    // A piece that does not fit stops before its first four-byte character, even with room left.
    EXPECT_EQ(Snprintf(b, 8, "%s", "ab\xf0\x9f\x98\x80xyz"), 9);
    EXPECT_STREQ(b, "ab");
    // Once cut, later pieces are not stored either.
    EXPECT_EQ(Snprintf(b, 5, "%s%s", "abc\xc3\xa9", "d"), 6);
    EXPECT_STREQ(b, "abc");
    // A piece that fits is copied whole.
    EXPECT_EQ(Snprintf(b, 8, "%s", "ab\xf0\x9f\x98\x80"), 6);
    EXPECT_STREQ(b, "ab\xf0\x9f\x98\x80");

    std::memset(b, 'z', sizeof b);
    // With capacity 0 not even a terminator is written, so a null buffer can be used to measure a
    // text.
    EXPECT_EQ(Snprintf(b, 0, "abc"), 3);
    EXPECT_EQ(b[0], 'z');
    EXPECT_EQ(Snprintf(static_cast<char*>(nullptr), 0, "%d", 12345), 5);

    char16_t w[8];
    // The full text is five units: a, a surrogate pair, b and c. Capacity 3 keeps the a and the
    // first half of the pair.
    EXPECT_EQ(Snprintf(w, 3, u"a%s", U"\U0001F600bc"), 5);
    EXPECT_EQ(w[0], u'a');
    EXPECT_EQ(w[1], 0xD83D);  // the wider forms keep as many units as fit, half a pair included
    EXPECT_EQ(w[2], 0);

    char s[32];
    // Sprintf takes no capacity, so the caller must provide a buffer large enough for the text and
    // its terminator.
    EXPECT_EQ(Sprintf(s, "%s-%d", "abc", 12), 6);
    EXPECT_STREQ(s, "abc-12");
    wchar_t ws[32];
    EXPECT_EQ(Sprintf(ws, L"%d%s", 1, L"x"), 2);
    EXPECT_STREQ(ws, L"1x");
}

TEST(PrintfFrontEnds, Streams) {
    Quarn::Test::TempDir dir;
    std::string path = dir / "out.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Fprintf(f, "%s=%d;", "a", 1), 4);
    // The result counts units: these two take four bytes in the file.
    EXPECT_EQ(Fprintf(f, u"\u00e9%c", 'x'), 2);
    EXPECT_EQ(Fprintf(f, U"%d", 7), 1);
    // Closing flushes the stream, so the file is complete before it is read back.
    std::fclose(f);
    std::string expect = "a=1;";
    // Wide units reach the file as they lie in memory, with no byte order mark, so the expected
    // bytes are taken from arrays of the same type.
    char16_t u16[] = {0xE9, 'x'};
    char32_t u32[] = {'7'};
    expect.append(reinterpret_cast<const char*>(u16), sizeof u16);
    expect.append(reinterpret_cast<const char*>(u32), sizeof u32);
    EXPECT_EQ(Quarn::Test::ReadFile(path), expect);

    // A stream opened for reading refuses writes, which must come back as -1 rather than as a
    // count.
    f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Fprintf(f, "%s", "no"), -1);
    EXPECT_EQ(Fprintf(f, L"%d", 5), -1);
    std::fclose(f);
}

TEST(PrintfFrontEnds, StandardOutput) {
    Quarn::Test::TempDir dir;
    std::string path = dir / "stdout.txt";
    // Text already buffered must go to the old destination before stdout is redirected.
    std::fflush(stdout);
    int saved = dup(fileno(stdout));
    FILE* f = std::freopen(path.c_str(), "w", stdout);
    ASSERT_NE(f, nullptr);
    std::string big(1200, 'q');
    int a = Printf("%d|", 12);
    int b = PrintfPuts("%s|%3d|", big.c_str(), 5);
    // The flush must come before dup2, or the buffered text would go to the restored output
    // instead of the file.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    // The checks wait until stdout is restored, so that failure messages do not end up in the
    // file.
    EXPECT_EQ(a, 3);
    // 1200 letters, a bar, three units for the number and a bar make 1205. PrintfPuts adds no
    // newline.
    EXPECT_EQ(b, 1205);
    EXPECT_EQ(Quarn::Test::ReadFile(path), "12|" + big + "|  5|");
}
