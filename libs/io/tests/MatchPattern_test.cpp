// The 16-bit and 32-bit pattern matcher against glibc's fnmatch(3), called from python
// through ctypes, and the rules glibc has no counterpart for.
#include <quarn/io/FnMatch.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

using Quarn::IO::FnMatch;
using Quarn::IO::Path::MatchPattern;
using namespace Quarn::IO::Path;

namespace {

std::u16string To16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::u32string To32(const std::string& s) { return std::u32string(s.begin(), s.end()); }

bool Match16(const std::string& pattern, const std::string& text, uint32_t options) {
    return MatchPattern(To16(pattern).c_str(), To16(text).c_str(), options);
}
bool Match32(const std::string& pattern, const std::string& text, uint32_t options) {
    return MatchPattern(To32(pattern).c_str(), To32(text).c_str(), options);
}

int GlibcFlags(uint32_t options) {
    int flags = 0;
    if (options & kMatchPathname) flags |= 1;    // FNM_PATHNAME
    if (options & kMatchNoEscape) flags |= 2;    // FNM_NOESCAPE
    if (options & kMatchPeriod) flags |= 4;      // FNM_PERIOD
    if (options & kMatchLeadingDir) flags |= 8;  // FNM_LEADING_DIR
    if (options & kMatchCaseFold) flags |= 16;   // FNM_CASEFOLD
    return flags;
}

// Reads "flags pattern text" lines (fields split by a tab) and answers 1 or 0 per line.
const char kGlibc[] = R"PY(
import ctypes, locale, sys
locale.setlocale(locale.LC_ALL, 'C')
libc = ctypes.CDLL(None)
libc.fnmatch.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
out = []
for line in sys.stdin.buffer.read().split(b'\n'):
    if not line:
        continue
    flags, pattern, text = line.split(b'\t')
    out.append('1' if libc.fnmatch(pattern, text, int(flags)) == 0 else '0')
sys.stdout.write(''.join(out))
)PY";

struct Case {
    std::string pattern, text;
    uint32_t options;
};

// Patterns over the units glibc and this matcher read alike. Left out, because the rules
// differ on purpose (pinned in the tables below and beside FnMatch): sets that start with
// ']' or have no end, a trailing escape, "[." inside a set (a collating symbol to glibc),
// under the period rule a set where a leading period can stand, and under path-name and
// period rules together any separator after a '*' that tries later positions.
std::string RandomPattern(std::mt19937& rng, uint32_t options) {
    auto pick = [&](const char* units) { return units[rng() % std::char_traits<char>::length(units)]; };
    const bool escapes = !(options & kMatchNoEscape);
    const bool period = options & kMatchPeriod;
    const bool pathname = options & kMatchPathname;
    std::string p;
    bool atLeading = true;  // the text position may hold a leading period
    bool retryingStar = false;
    const int tokens = int(rng() % 8);
    for (int t = 0; t < tokens; ++t) {
        const int kind = int(rng() % 10);
        if (kind == 0) {
            p += '*';
            if (rng() % 2 && (!period || !pathname || !retryingStar)) {
                p += '/';
                atLeading = pathname;
            } else {
                retryingStar = true;
                atLeading = false;
            }
            continue;
        }
        if (kind == 1) {
            p += '?';
            atLeading = false;
            continue;
        }
        if (kind == 2 && !(period && atLeading)) {
            p += '[';
            if (rng() % 3 == 0) p += '!';
            const int members = 1 + int(rng() % 3);
            for (int m = 0; m < members; ++m) {
                if (rng() % 4 == 0) {
                    p += pick("ab.-");
                    p += '-';
                    p += pick("ab./B");
                } else if (escapes && rng() % 5 == 0) {
                    p += '\\';
                    p += pick("]a-\\!");
                } else {
                    // A '!' first would negate the set instead.
                    p += m == 0 ? pick("abAB./*?-") : pick(escapes ? "abAB./*?!-" : "abAB./*?!-\\");
                }
            }
            if (rng() % 4 == 0) p += '[';
            p += ']';
            atLeading = false;
            continue;
        }
        const bool afterStar = !p.empty() && p.back() == '*';
        char unit = pick("abAB./-!]");
        if (escapes && kind == 3) {
            unit = pick("ab*?[]\\./");
            if (unit == '/' && pathname && period) unit = '.';
            p += '\\';
        } else if (!escapes && kind == 3) {
            unit = '\\';
        }
        if (unit == '/' && period && pathname && retryingStar) unit = 'a';
        if (unit == '/' && pathname && afterStar) unit = 'a';
        p += unit;
        atLeading = unit == '/' && pathname;
    }
    return p;
}

std::string RandomText(std::mt19937& rng) {
    static const char kUnits[] = "ab./*?[]!-\\AB";
    std::string s;
    for (int n = int(rng() % 9); n > 0; --n) s += kUnits[rng() % (sizeof kUnits - 1)];
    return s;
}

}  // namespace

TEST(MatchPattern, AgreesWithGlibcFnmatch) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    std::mt19937 rng(0x212);
    const uint32_t P = kMatchPathname, E = kMatchNoEscape, D = kMatchPeriod, L = kMatchLeadingDir, C = kMatchCaseFold;
    std::vector<Case> cases;
    std::string input;
    for (int i = 0; i < 30000; ++i) {
        const uint32_t options = (rng() % 2 ? P : 0) | (rng() % 3 == 0 ? E : 0) | (rng() % 2 ? D : 0) |
                                 (rng() % 3 == 0 ? L : 0) | (rng() % 3 == 0 ? C : 0);
        Case c{RandomPattern(rng, options), RandomText(rng), options};
        // Texts that the pattern could match by construction make both outcomes common.
        if (rng() % 2) {
            std::string guess;
            for (char u : c.pattern)
                if (u != '*' && u != '?' && u != '[' && u != ']' && u != '\\' && u != '!') guess += u;
            c.text = guess;
        }
        input += std::to_string(GlibcFlags(options)) + "\t" + c.pattern + "\t" + c.text + "\n";
        cases.push_back(std::move(c));
    }
    const auto glibc = Quarn::Test::RunPython(kGlibc, {}, input);
    ASSERT_TRUE(glibc.ok()) << glibc.err;
    ASSERT_EQ(glibc.out.size(), cases.size());
    size_t matched = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const bool expected = glibc.out[i] == '1';
        matched += expected;
        ASSERT_EQ(Match16(c.pattern, c.text, c.options), expected)
                << "pattern " << c.pattern << " text " << c.text << " options " << c.options;
        ASSERT_EQ(Match32(c.pattern, c.text, c.options), expected)
                << "pattern " << c.pattern << " text " << c.text << " options " << c.options;
        ASSERT_EQ(FnMatch(c.pattern.c_str(), c.text.c_str(), c.options), expected) << c.pattern << " " << c.text;
    }
    EXPECT_GT(matched, cases.size() / 10);
    EXPECT_LT(matched, cases.size() - cases.size() / 10);
}

TEST(MatchPattern, OwnRules) {
    const uint32_t P = kMatchPathname, E = kMatchNoEscape, D = kMatchPeriod, L = kMatchLeadingDir, X = kMatchPrefixDir,
                   C = kMatchCaseFold, B = kMatchBackslashSeparator;
    const struct {
        const char* pattern;
        const char* text;
        uint32_t options;
        bool expected;
    } cases[] = {
            {"*.txt", "a.txt", 0, true},
            {"*.txt", "dir/a.txt", 0, true},
            {"*.txt", "a.txt", P, true},
            {"*.txt", "dir/a.txt", P, false},
            {"*", ".profile", D, false},
            {".*", ".profile", D, true},
            {"a*", "abc", P, true},
            {"a*", "ab/c", P, false},
            {"a*", "ab/c", P | L, true},
            {"dir", "dir/file", L, true},
            {"dir", "dir/file", 0, false},
            {"dir", "dir/", L, true},
            // The text may end where the pattern goes on with a separator.
            {"dir/sub/*.txt", "dir/sub", X, true},
            {"dir/sub/*.txt", "dir", X, true},
            {"dir/sub/*.txt", "dir/s", X, false},
            {"dir/sub/*.txt", "", X, false},
            {"/x/*", "/", X, true},
            {"/?", "/", X, false},  // only a literal may stand where the text ends
            {"/[x]", "/", X, false},
            {"a*/x", "a/", X, true},  // the try at "/" sees a single separator
            {"a*/x", "a", X, false},
            {"a*\\/b", "a/b", P, true},
            {"a*\\/b", "ax/b", P, true},
            {"a*\\/b", "a/x/b", P, false},
            {".\\/*", "./.", P | D, false},
            {"[a-c]x", "bx", 0, true},
            {"[!a-c]x", "bx", 0, false},
            {"[a-c]x", "BX", C, true},
            {"[A-C]X", "bx", C, true},
            // A ']' right after '[' or '!' closes an empty set.
            {"[]", "]", 0, false},
            {"[]", "", 0, false},
            {"[]a]", "a", 0, false},
            {"[]a]", "]a]", 0, false},
            {"[!]", "x", 0, true},
            {"[!]", "/", 0, true},
            {"[!]", "/", P, false},
            {"[!]a]", "xa]", 0, true},
            {"[a", "a", 0, false},
            {"[a\\", "a", 0, false},
            {"a\\*b", "a*b", 0, true},
            {"a\\*b", "axb", 0, false},
            {"a\\*b", "a\\xb", E, true},
            {"a\\*b", "a*b", E, false},
            {"a\\", "a\\", 0, true},  // a trailing backslash is itself
            // Backslash as the separator: it never escapes.
            {"a\\*", "a\\b", B | P, true},
            {"*", "a\\b", B | P, false},
            {"*", "a/b", B | P, true},
            {"a?b", "a\\b", B | P, false},
            {"a\\b", "a\\b", B, true},
            {"[\\]", "\\", B, true},
            {"[\\]]", "\\]", B, true},
            {"a*", "ab\\c", B | P | L, true},
            {"dir\\sub\\x", "dir\\sub", B | X, true},
            {"*", "", 0, true},
            {"*x", "", 0, false},
            {"", "", 0, true},
            {"[.]x", ".x", D, true},            // sets do not keep off a leading period
            {"x*y/?z", "xqy/.z", P | D, true},  // nor does a try after '*'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " | " + c.text + " | " + std::to_string(c.options));
        EXPECT_EQ(Match16(c.pattern, c.text, c.options), c.expected);
        EXPECT_EQ(Match32(c.pattern, c.text, c.options), c.expected);
        EXPECT_EQ(FnMatch(c.pattern, c.text, c.options), c.expected);
    }
}

// Units beyond ASCII: compared as unsigned values, folded only through the ASCII table.
TEST(MatchPattern, WideUnits) {
    EXPECT_TRUE(MatchPattern(u"?", u"\u00e9", 0));
    EXPECT_FALSE(MatchPattern(u"\u00c9", u"\u00e9", kMatchCaseFold));
    EXPECT_TRUE(MatchPattern(u"[\u00e0-\u00ff]", u"\u00e9", 0));
    EXPECT_TRUE(MatchPattern(u"[\u4e00-\u9fff]*", u"\u4e2d\u6587", 0));
    EXPECT_FALSE(MatchPattern(u"[a-z]", u"\u8000", kMatchCaseFold));
    EXPECT_TRUE(MatchPattern(u"\xffff", u"\xffff", 0));
    EXPECT_TRUE(MatchPattern(U"[\U0001F600-\U0001F64F]", U"\U0001F642", 0));
    EXPECT_FALSE(MatchPattern(U"?", U"\U0001F642\U0001F642", 0));
    EXPECT_TRUE(MatchPattern(U"*.TXT", U"\u65e5.txt", kMatchCaseFold));
    EXPECT_FALSE(MatchPattern(static_cast<const char16_t*>(nullptr), u"a", 0));
    EXPECT_FALSE(MatchPattern(U"a", static_cast<const char32_t*>(nullptr), 0));
}
