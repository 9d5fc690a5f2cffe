/*
 * Tests the text and random helpers of the stdc library against answers worked out elsewhere.
 * Where Python has the same operation, a generator with a fixed seed builds the inputs, RunPython
 * receives them on standard input, and the printed lines are compared with the library's results
 * in the same order. Small tables cover rules that Python doesn't share, and positional output is
 * compared with snprintf. Widen and the templated cases carry the same ASCII text through the
 * wider character types. Each test builds its own generators and buffers, so the tests don't
 * depend on the order they run in.
 */
#include <quarn/stdc/PrintfOrdered.h>
#include <quarn/stdc/Random.h>
#include <quarn/stdc/TextScan.h>
#include <quarn/stdc/Utf8.h>
#include <quarn/stdc/Wildcard.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::StdC;
using Quarn::Test::RunPython;

namespace {

// Turns each char into one C unit without decoding. Only ASCII text keeps its meaning: a byte of
// 0x80 or more would be widened as a lone unit, and as a negative value where char is signed.
template <typename C>
std::basic_string<C> Widen(const std::string& s) {
    return std::basic_string<C>(s.begin(), s.end());
}

// getline drops the newline and gives no extra entry after the last one, so "1\n0\n" becomes two
// entries. The callers rely on this when they compare the number of lines with the number of
// cases.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// --- Random numbers -------------------------------------------------------

TEST(Random, MersenneTwisterMatchesPythonFromAGivenState) {
    std::mt19937 words(99);
    std::vector<uint32_t> state(625);
    // Word 0 counts the words still to be drawn, and the 624 state words follow it. Python keeps
    // the index of the next word instead, and keeps it last, so 624 words left here is the index 0
    // in the script.
    state[0] = 624;
    std::string wordText;
    for (int i = 1; i <= 624; ++i) {
        state[size_t(i)] = uint32_t(words());
        wordText += std::to_string(state[size_t(i)]) + " ";
    }
    RandomMersenneTwister mt(state.data(), 625);
    // The first 624 draws come straight from the given words. 1500 draws also pass 624 and 1248,
    // so the step that makes a new block of words is compared twice.
    const auto r = RunPython(R"(
import random, sys
words = [int(w) for w in sys.stdin.read().split()]
random.setstate((3, tuple(words) + (0,), None))
print(' '.join(str(random.getrandbits(32)) for _ in range(1500)))
)",
                             {}, wordText);
    ASSERT_TRUE(r.ok()) << r.err;
    std::istringstream expected(r.out);
    for (int i = 0; i < 1500; ++i) {
        uint32_t want = 0;
        expected >> want;
        // One wrong draw usually means that the rest are wrong too, so the test stops at the
        // first.
        ASSERT_EQ(mt.RandomUint32(), want) << "draw " << i;
    }
    // A saved state of 625 words restores another generator; a remaining above 624 is 624.
    uint32_t saved[700];
    // The buffer is larger than the state and isn't initialised. The return value counts the 625
    // words that matter, and the zero at index 650 has to come from GetState clearing the rest.
    EXPECT_EQ(mt.GetState(saved, 700), 625u);
    EXPECT_EQ(saved[650], 0u);
    RandomMersenneTwister copy(1);
    copy.SetState(saved, 625);
    // Copied after 1500 draws, which is 252 words into a block. The 2000 draws below therefore
    // check both the position within the block and later refills.
    RandomMersenneTwister assigned = mt;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t v = mt.RandomUint32();
        EXPECT_EQ(copy.RandomUint32(), v);
        EXPECT_EQ(assigned.RandomUint32(), v);
    }
    state[0] = 1000;
    RandomMersenneTwister capped(state.data(), 625);
    // A buffer of one word receives just the count, which is enough to see the cap.
    uint32_t back[1];
    capped.GetState(back, 1);
    EXPECT_EQ(back[0], 624u);
}

TEST(Random, GeneratorRulesAndDraws) {
    RandomLinearCongruential lcg(1);
    // 1 * 1103515245 + 12345 = 1103527590, and that shifted right by 16 bits is 16838.
    EXPECT_EQ(lcg.RandomUint32(), 16838u);  // state 1,103,527,590 after it
    // Seeding with the state reached after one step continues the sequence, so the second draw
    // from seed 1 must equal the first draw here.
    RandomLinearCongruential next(1103527590u);
    RandomLinearCongruential again(1);
    again.RandomUint32();
    EXPECT_EQ(again.RandomUint32(), next.RandomUint32());
    // A zero seed must give the same first draw as 0xAAAAAAAA.
    RandomLinearCongruential zero(0), a(0xAAAAAAAAu);
    EXPECT_EQ(zero.RandomUint32(), a.RandomUint32());
    RandomLinearCongruential draws(7), raw(7);
    // For a power of two the result is the top bits of one draw: 8 needs three bits, hence the
    // shift by 32 - 3 = 29. The two generators share a seed and must have made the same number of
    // draws for this to hold.
    EXPECT_EQ(draws.RandomUint32Uniform(8), raw.RandomUint32() >> 29);
    EXPECT_EQ(draws.RandomUint32Uniform(0), 0u);
    EXPECT_EQ(draws.RandomUint32Uniform(1), 0u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_LT(draws.RandomUint32Uniform(10), 10u);
        const double d = draws.RandomDouble();
        EXPECT_GE(d, 0.0);
        // The bound is 1 - 2^-20, so a result can't reach 1.0.
        EXPECT_LE(d, 0.9999990463256836);
    }
    RandomTaus taus(0xDDB2D6D2u);
    EXPECT_EQ(taus.GetSeed(), 0u);
    // The copy is made before either generator draws, so both continue from the same state.
    RandomTaus copy(taus);
    EXPECT_EQ(copy.RandomUint32(), taus.RandomUint32());
    EXPECT_LE(taus.RandomDouble(), 0.9999990463256836);
    EXPECT_LE(taus.RandomDoubleScaled(1.0), 0.9999990463256836);

    uint8_t bytes[12];
    const uint64_t reading = GetTimeSeedBytes(bytes, sizeof bytes);
    // The reading has eight bytes and the buffer twelve, so bytes 8 to 11 repeat bytes 0 to 3.
    // Shifting takes the lowest byte first whatever the byte order of the machine.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(bytes[i], uint8_t(reading >> (8 * (i % 8))));
    // Folds a value byte by byte, lowest first, multiplying by 257 at each step. For 9 the first
    // step gives 9 and the three zero bytes multiply it on: 9 * 257^3 = 152771337.
    auto fold = [](uint32_t v) {
        uint32_t h = 0;
        for (int i = 0; i < 4; ++i) h = h * 257 + ((v >> (8 * i)) & 0xFF);
        return h;
    };
    // Equal arguments still give different seeds, because a call counter takes part. XOR with the
    // fold of the last argument uncovers the counted part, so no other MixSeed call may come
    // between these two.
    const uint32_t first = MixSeed(nullptr, 5, 9);
    const uint32_t second = MixSeed(nullptr, 5, 9);
    EXPECT_EQ(first ^ fold(9), (second ^ fold(9)) - 1) << "the call counter grows by one";
}

// --- Wildcards -------------------------------------------------------------

TEST(Wildcard, MatchesPythonFnmatchcase) {
    std::mt19937 rng(5);
    std::vector<std::pair<std::string, std::string>> cases;
    // Lengths run from 0 to maxLength inclusive, so empty strings and empty patterns are among the
    // cases.
    auto make = [&](size_t maxLength, const char* alphabet) {
        std::string s;
        for (size_t n = rng() % (maxLength + 1); n > 0; --n) s += alphabet[rng() % std::strlen(alphabet)];
        return s;
    };
    // A braced list is evaluated from left to right, so the string is drawn before its pattern and
    // the cases repeat from run to run. Two letters keep matches frequent. The alphabets leave out
    // '[', which fnmatch would read as a character set.
    for (int i = 0; i < 3000; ++i) cases.push_back({make(12, "ab"), make(8, "ab*?")});
    for (int i = 0; i < 60; ++i) {
        // Long patterns and strings take the heap copies in the case-insensitive form.
        std::string s = make(500, "aAbB") + "B";
        // The string ends in 'B' and the pattern in 'b', so these cases can't match when case
        // counts. Ignoring case, the last letter fits and the result depends on the random part
        // before it.
        std::string p = make(40, "ab*?") + "*b";
        cases.push_back({s, p});
    }
    // A match that has to fail: the pattern needs a final 'b' and the text has none. A matcher
    // that tried each way of sharing 40 letters among nine stars would take far too long here.
    cases.push_back({std::string(40, 'a'), "a*a*a*a*a*a*a*a*a*b"});
    std::string input;
    // Tab and newline aren't in the alphabets, so they can separate the fields. A pair of empty
    // strings still leaves a line with its tab.
    for (const auto& [s, p] : cases) input += s + "\t" + p + "\n";
    const auto r = RunPython(R"(
import sys, fnmatch
for line in sys.stdin.read().split('\n')[:-1]:
    s, p = line.split('\t')
    print(int(fnmatch.fnmatchcase(s, p)), int(fnmatch.fnmatchcase(s.lower(), p.lower())))
)",
                             {}, input);
    ASSERT_TRUE(r.ok()) << r.err;
    const auto expected = Lines(r.out);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [s, p] = cases[i];
        // Each line reads like "1 0": column 0 is the answer with case, column 2 the one without.
        const bool sensitive = expected[i][0] == '1', insensitive = expected[i][2] == '1';
        EXPECT_EQ(MatchWildcard(s.c_str(), p.c_str(), true), sensitive) << s << " " << p;
        EXPECT_EQ(MatchWildcard(s.c_str(), p.c_str(), false), insensitive) << s << " " << p;
        // Narrow text is tried both ways. Of the wide forms, char16_t and wchar_t ignore case and
        // char32_t respects it.
        EXPECT_EQ(MatchWildcard(Widen<char16_t>(s).c_str(), Widen<char16_t>(p).c_str(), false), insensitive);
        EXPECT_EQ(MatchWildcard(Widen<char32_t>(s).c_str(), Widen<char32_t>(p).c_str(), true), sensitive);
        EXPECT_EQ(MatchWildcard(Widen<wchar_t>(s).c_str(), Widen<wchar_t>(p).c_str(), false), insensitive);
    }
}

TEST(Wildcard, RuleCases) {
    struct Case {
        const char* s;
        const char* p;
        bool match;
    } cases[] = {
            {"", "*", true},       {"abc", "*", true},   {"", "", true},        {"a", "", false},   {"ab", "a*b", true},
            {"axxb", "a*b", true}, {"abb", "a*b", true}, {"abx", "a*b", false}, {"xy", "??", true}, {"x", "??", false},
            {"", "*?", false},     {"a", "a**", true},   {"", "**", true},
    };
    // A '*' may take nothing, so "a**" matches "a", while each '?' needs a character of its own,
    // so "*?" fails on the empty string.
    for (const Case& c : cases) EXPECT_EQ(MatchWildcard(c.s, c.p, true), c.match) << c.s << " " << c.p;
    EXPECT_TRUE(MatchWildcard("FILE.TXT", "*.txt", false));
    EXPECT_FALSE(MatchWildcard("FILE.TXT", "*.txt", true));
    // The two letters differ only in bit 0x20, as ASCII letter pairs do, and so do the last bytes
    // of their UTF-8 forms below. Folding by that bit without checking for a letter would wrongly
    // match them.
    EXPECT_FALSE(MatchWildcard(u"\u00C9", u"\u00E9", false)) << "no folding beyond ASCII";
    EXPECT_FALSE(MatchWildcard("\xC3\x89", "\xC3\xA9", false));
}

// --- UTF-8 -----------------------------------------------------------------

TEST(Utf8, ValidationAgreesWithPython) {
    // Pieces up to U+10FFFF, valid and not; leads 0xF5-0xFD, which the six-byte scheme takes and
    // python does not, are in the rule table instead.
    const std::vector<std::string> pieces = {
            "a",    "\x7f",     "\xc3\xa9",     "\xe2\x82\xac", "\xed\xa0\x80", "\xf0\x9f\x98\x80",  "\xf4\x8f\xbf\xbf",
            "\x80", "\xbf",     "\xc0\x80",     "\xc1\xbf",     "\xe0\x80\x80", "\xe0\x9f\xbf",      "\xf0\x8f\xbf\xbf",
            "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xfe",         "\xff",         std::string(1, '\0')};
    std::mt19937 rng(11);
    std::vector<std::string> texts;
    for (int i = 0; i < 4000; ++i) {
        std::string t;
        // Zero to five pieces are joined, and neighbours can complete each other: a lone C3
        // followed by 80 is a valid character. Validity therefore belongs to the joined text and
        // not to the pieces.
        for (int n = rng() % 6; n > 0; --n) t += pieces[rng() % pieces.size()];
        texts.push_back(t);
    }
    std::string input;
    // Hex carries zero bytes and broken sequences through line-based text unchanged. An empty text
    // becomes an empty line, which Python reads as no bytes.
    for (const auto& t : texts) input += Quarn::Test::ToHex(t) + "\n";
    // With surrogatepass Python accepts encoded surrogates such as ED A0 80, as IsValidUtf8 does.
    const auto r = RunPython(R"(
import sys
for line in sys.stdin.read().split('\n')[:-1]:
    try:
        bytes.fromhex(line).decode('utf-8', 'surrogatepass'); print(1)
    except UnicodeDecodeError:
        print(0)
)",
                             {}, input);
    ASSERT_TRUE(r.ok()) << r.err;
    const auto expected = Lines(r.out);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(IsValidUtf8(texts[i].data(), int64_t(texts[i].size())), expected[i] == "1")
                << Quarn::Test::ToHex(texts[i]);
}

TEST(Utf8, RuleCases) {
    // The five- and six-byte rows sit on the overlong limit: F8 88 80 80 80 is 0x200000, the
    // smallest value that needs five bytes, and F8 87 BF BF BF is 0x1FFFFF, which fits in four. F4
    // 90 80 80 is 0x110000, above the Unicode range, and is still accepted.
    struct Case {
        const char* bytes;
        bool valid;
    } cases[] = {
            {"\xe0\x9f\xbf", false},
            {"\xed\xa0\x80", true},
            {"\xf8\x88\x80\x80\x80", true},
            {"\xfc\x84\x80\x80\x80\x80", true},
            {"\xf8\x87\xbf\xbf\xbf", false},
            {"\xc1\xbf", false},
            {"\x80", false},
            {"\xe2\x82", false},
            {"\xf4\x90\x80\x80", true},
            {"\xf5\x80\x80\x80", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes, int64_t(std::strlen(c.bytes))), c.valid) << c.bytes;
    EXPECT_TRUE(IsValidUtf8("", 0));
    EXPECT_FALSE(IsValidUtf8("a", -1));

    char cut[] = "a\xe2\x82\xac";
    // Three bytes would cut the euro sign, which fills bytes 1 to 3, so the text is cut back to
    // the "a" and terminated there.
    EXPECT_EQ(Utf8TruncateWhole(cut, 3), 1u);
    EXPECT_EQ(cut[1], 0);
    char replaced[8];
    // The literal is split because "\xffb" would be read as one hex escape. The result points at
    // the end of the output, just past the three characters written.
    EXPECT_EQ(Utf8ReplaceInvalid("a\xff"
                                 "b",
                                 3, replaced, '?'),
              replaced + 3);
    EXPECT_STREQ(replaced, "a?b");
    const char euro[] = "a\xe2\x82\xac";
    EXPECT_EQ(Utf8Retreat(euro + 4, 1), euro + 1);
    EXPECT_EQ(Utf8Advance(euro, 2), euro + 4);
    EXPECT_EQ(Utf8CharCount(euro), 2u);
    EXPECT_EQ(Utf8SequenceLength("\xfc"), 6);
    // A surrogate pair counts as one character of four bytes here. The form that counts units
    // takes each surrogate alone, 3 + 3 = 6.
    EXPECT_EQ(Utf8LengthOf(u"\U0001F600"), 4u);
    EXPECT_EQ(Utf8LengthOfUnits(u"\U0001F600"), 6u);
    // 1 + 2 + 3 + 4 bytes, one character of each length.
    EXPECT_EQ(Utf8LengthOf(U"a\u00e9\u20ac\U0001F600"), 10u);
    EXPECT_EQ(Utf8LengthOf(L"a\u00e9"), 3u);
    // 0x7FFFFFFF is the largest value six bytes can hold. One more has no encoding, and its size
    // is given as 1.
    EXPECT_EQ(Utf8LengthOfUnits(U"\x7fffffff"), 6u);
    EXPECT_EQ(Utf8EncodedSize(U'\x80000000'), 1);
    const char* next = nullptr;
    // The result keeps only the low 16 bits of U+1F600, but next still moves past all four bytes.
    EXPECT_EQ(Utf8DecodeChar("\xf0\x9f\x98\x80", &next), 0xF600);
    EXPECT_STREQ(next, "");
    char out[8] = {};
    // A lone surrogate is encoded as an ordinary three-byte character. The next call overwrites it
    // from the start, and the zeroed array guarantees a terminator after the four bytes.
    EXPECT_EQ(Utf8EncodeChar(out, char16_t(0xD800)) - out, 3);
    EXPECT_EQ(Utf8EncodeChar(out, U'\U0001F600') - out, 4);
    EXPECT_STREQ(out, "\xf0\x9f\x98\x80");
}

// A sequence cut by the terminator is never read past it.
TEST(Utf8, StepsStopAtTheTerminator) {
    const char text[] = "\xe2\x82";  // a three-byte lead and one continuation, then the terminator
    const char* next = nullptr;
    Utf8DecodeChar(text, &next);
    // The lead promises three bytes, but only the two present are stepped over. Below, a lone
    // four-byte lead moves by one.
    EXPECT_EQ(next, text + 2);
    EXPECT_EQ(Utf8Advance(text, 5), text + 2);
    const char four[] = "\xf0";
    Utf8DecodeChar(four, &next);
    EXPECT_EQ(next, four + 1);
}

// --- Hex, tokens and search -------------------------------------------------

TEST(TextScan, HexAndDelimitersInEveryWidth) {
    uint8_t out[4] = {};
    // The length counts digits, so four digits fill two bytes.
    EXPECT_TRUE(HexStringToBinary("4A0f", 4, out));
    EXPECT_EQ(out[0], 0x4A);
    EXPECT_EQ(out[1], 0x0F);
    // The 4 is stored as the high half of the byte before the 'G' is rejected. After a false
    // result the output may already be changed.
    EXPECT_FALSE(HexStringToBinary(u"4G", 2, out));
    EXPECT_EQ(out[0], 0x40);
    EXPECT_TRUE(HexStringToBinary(U"", 0, out));

    // The argument is used only for its type, so one body serves all four character types.
    auto delimited = [](auto tag) {
        using C = decltype(tag);
        const auto text = Widen<C>("ab,cd");
        C buffer[8];
        size_t consumed = 0;
        EXPECT_TRUE(ReadToDelimiter(text.c_str(), text.size(), C(','), buffer, 8, &consumed));
        EXPECT_EQ(std::basic_string<C>(buffer), Widen<C>("ab"));
        // The count is in bytes and includes the delimiter: "ab," is 3 units, or 12 bytes in
        // char32_t.
        EXPECT_EQ(consumed, 3 * sizeof(C));
        // Room for two units holds one character and the terminator. The token is cut short, yet
        // the call still succeeds.
        EXPECT_TRUE(ReadToDelimiter(text.c_str(), text.size(), C(','), buffer, 2, nullptr));
        EXPECT_EQ(std::basic_string<C>(buffer), Widen<C>("a"));
        const auto line = Widen<C>("  abc  def");
        consumed = 0;
        EXPECT_TRUE(ReadToken(line.c_str(), line.size(), C(' '), buffer, 8, &consumed));
        EXPECT_EQ(std::basic_string<C>(buffer), Widen<C>("abc"));
        // Two blanks before the token, three letters and two blanks after it are consumed, so the
        // next read would begin at "def".
        EXPECT_EQ(consumed, 7 * sizeof(C));
        const auto blanks = Widen<C>("   ");
        EXPECT_FALSE(ReadToken(blanks.c_str(), blanks.size(), C(' '), buffer, 8, nullptr));
        EXPECT_FALSE(ReadToDelimiter(static_cast<const C*>(nullptr), 3, C(','), buffer, 8, nullptr));
    };
    delimited(char());
    delimited(char16_t());
    delimited(char32_t());
    delimited(wchar_t());
}

TEST(TextScan, HexTextMatchesPython) {
    std::mt19937 rng(3);
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += char(rng());
    const auto r = RunPython("import sys; sys.stdout.write(sys.stdin.buffer.read().hex().upper())", {}, bytes);
    ASSERT_TRUE(r.ok());
    // Two digits for each byte, and one place for the terminator.
    std::vector<char> out(bytes.size() * 2 + 1);
    BytesToHexText(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()), out.data());
    EXPECT_EQ(std::string(out.data()), r.out);
    char16_t wide[8];
    const uint8_t three[] = {0x00, 0xAB, 0x5F};
    BytesToHexText(three, 3, wide);
    EXPECT_EQ(std::u16string(wide), u"00AB5F");
    // A negative length writes only the terminator.
    BytesToHexText(three, -1, wide);
    EXPECT_EQ(wide[0], 0);
    // Valid hex reads as python's bytes.fromhex.
    std::vector<uint8_t> decoded(bytes.size());
    EXPECT_TRUE(HexStringToBinary(r.out.data(), int64_t(r.out.size()), decoded.data()));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes);
}

TEST(TextScan, TurboBoyerMooreFindsWhatFindFinds) {
    std::mt19937 rng(17);
    // Work tables belong to the caller and are reused without clearing, so a search can't rely on
    // what an earlier one left there. The bad table has an entry for each byte value, and the
    // other two are well above the longest pattern of 8.
    std::vector<int32_t> good(64), suffix(64), bad(256);
    auto word = [&](size_t n) {
        std::string s;
        while (s.size() < n) s += "ab"[rng() % 2];
        return s;
    };
    for (int i = 0; i < 5000; ++i) {
        const std::string text = word(rng() % 60), pattern = word(1 + rng() % 8);
        const auto found = text.find(pattern);
        // A search without a match returns the length of the text, so "abd" in the seven letters
        // "xxabcxx" gives 7.
        const int32_t want = found == std::string::npos ? int32_t(text.size()) : int32_t(found);
        EXPECT_EQ(TurboBoyerMoore(reinterpret_cast<const uint8_t*>(pattern.data()), int32_t(pattern.size()),
                                  reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()), good.data(),
                                  suffix.data(), bad.data(), 256),
                  want)
                << pattern << " in " << text;
    }
    auto search = [&](const char* p, const char* t) {
        return TurboBoyerMoore(reinterpret_cast<const uint8_t*>(p), int32_t(std::strlen(p)),
                               reinterpret_cast<const uint8_t*>(t), int32_t(std::strlen(t)), good.data(), suffix.data(),
                               bad.data(), 256);
    };
    EXPECT_EQ(search("abc", "xxabcxx"), 2);
    EXPECT_EQ(search("abd", "xxabcxx"), 7);
    EXPECT_EQ(search("abcdefgh", "abc"), 3);
}

// --- Line ends and delimited tokens -----------------------------------------

template <typename C>
void LineAndTokenCases() {
    // CR LF at 1 and 2 is a single line end, so the next line starts at 3. The CRs at 4 and 5 are
    // two ends with an empty line between them, and the last line runs to the end of the range.
    const auto lines = Widen<C>("a\r\nb\r\rc");
    const C* next = nullptr;
    const C* end = lines.data() + lines.size();
    EXPECT_EQ(FindLineEnd(lines.data(), end, &next), lines.data() + 1);
    EXPECT_EQ(next, lines.data() + 3);
    EXPECT_EQ(FindLineEnd(next, end, &next), lines.data() + 4);
    EXPECT_EQ(next, lines.data() + 5) << "CR CR is two line ends";
    EXPECT_EQ(FindLineEnd(next, end, &next), lines.data() + 5);
    EXPECT_EQ(FindLineEnd(next, end, &next), end);
    EXPECT_EQ(next, end);
    EXPECT_EQ(FindLineEnd(end, end, &next), end);

    // nextAt is the place of the delimiter itself, so a caller has to step over it before asking
    // again. Quotes are removed and protect a delimiter inside them. Blanks before a delimiter are
    // dropped, but those at the end of the range stay in the token.
    struct Case {
        const char* range;
        char delimiter;
        bool found;
        const char* token;
        int nextAt;  // -1: the range end
    } cases[] = {
            {"  ab ,c", ',', true, "ab", 5},
            {"\"a b\" c", ' ', true, "a b", 5},
            {"\"a,b\",c", ',', true, "a,b", 5},
            {"x, y  ", ',', true, "x", 1},
            {"last  \t", ',', true, "last  \t", -1},
            {" \t  ", ',', false, "", -1},
            {"  ,x", ',', true, "", 2},
            {"one two", ' ', true, "one", 3},
            {"tail", ' ', true, "tail", -1},
    };
    for (const Case& c : cases) {
        const auto range = Widen<C>(c.range);
        const C* start = range.data();
        const C* stop = start + range.size();
        const C* tokenStart = nullptr;
        const C* tokenEnd = nullptr;
        const C* after = nullptr;
        EXPECT_EQ(NextDelimitedToken(start, stop, C(c.delimiter), &tokenStart, &tokenEnd, &after), c.found) << c.range;
        // The token pointers are read even when nothing was found, so they must form an empty
        // range then as well.
        EXPECT_EQ(std::basic_string<C>(tokenStart, tokenEnd), Widen<C>(c.token)) << c.range;
        EXPECT_EQ(after, c.nextAt < 0 ? stop : start + c.nextAt) << c.range;
    }
}

TEST(TextScan, LineEndsAndDelimitedTokensInEveryWidth) {
    LineAndTokenCases<char>();
    LineAndTokenCases<char16_t>();
    LineAndTokenCases<char32_t>();
    LineAndTokenCases<wchar_t>();
}

// --- Positional output --------------------------------------------------------

TEST(PrintfOrdered, ArgumentsByNumberAsGlibcPlacesThem) {
    char ours[64], theirs[64];
    EXPECT_EQ(SnprintfOrdered(ours, sizeof ours, "%2:s has %1:d items", 3, "apples"),
              std::snprintf(theirs, sizeof theirs, "%2$s has %1$d items", 3, "apples"));
    EXPECT_STREQ(ours, theirs);
    // Numbers may also start at 0: with a "%0" in the format, 0 is the first argument and 1 the
    // second.
    SnprintfOrdered(ours, sizeof ours, "%1:s has %0:d items", 3, "apples");
    EXPECT_STREQ(ours, "apples has 3 items");
    EXPECT_EQ(SnprintfOrdered(ours, sizeof ours, "100%% done"), 9);
    EXPECT_STREQ(ours, "100% done");
    // The hh modifier must narrow 300 to 300 - 256 = 44, as snprintf does.
    SnprintfOrdered(ours, sizeof ours, "%1:5.2f|%2:lld|%3:c|%4:hhd", 3.14159, -5ll, 'x', 300);
    std::snprintf(theirs, sizeof theirs, "%1$5.2f|%2$lld|%3$c|%4$hhd", 3.14159, -5ll, 'x', 300);
    EXPECT_STREQ(ours, theirs);
    int stored = -1;
    SnprintfOrdered(ours, sizeof ours, "ab%1:n", &stored);
    EXPECT_EQ(stored, 0) << "each conversion counts its own call";
    char16_t wide[32];
    // The capacity of a wide buffer is given in characters, not bytes.
    EXPECT_EQ(SnprintfOrdered(wide, 32, u"%2:d-%1:d", 1, 2), 3);
    EXPECT_EQ(std::u16string(wide), u"2-1");
    char32_t wider[32];
    SprintfOrdered(wider, U"%1:x", 255);
    EXPECT_EQ(std::u32string(wider), U"ff");
    char small[4];
    // The result is the full length of 6 even though only three characters and the terminator fit.
    EXPECT_EQ(SnprintfOrdered(small, sizeof small, "%1:s", "abcdef"), 6);
    EXPECT_STREQ(small, "abc");
}

TEST(PrintfOrdered, MalformedFormatsFail) {
    char out[64];
    const char* const refused[] = {
            "%1:d %2:d %3:d %4:d %5:d %6:d %7:d %8:d %9:d %0:d %1:d",  // eleven
            "%1d",                                                     // no ':'
            "value %1:5",                                              // ends inside
            "%1:d %1:d",                                               // repeated
            "%3:d",                                                    // beyond the count
            "%1:*d",                                                   // '*'
            "%x",                                                      // no digit
            "%1:0123456789012345d",                                    // too long
            "%1:I128d",                                                // no usable modifier
    };
    // Three integers are passed for each format, so "%3:d" isn't refused for want of an argument:
    // its number exceeds the one conversion in the format.
    for (const char* format : refused) EXPECT_EQ(SnprintfOrdered(out, sizeof out, format, 1, 2, 3), -1) << format;
}
