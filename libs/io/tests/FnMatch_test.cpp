/*
 * Holds FnMatch to glibc's fnmatch wherever the two share a rule, first on a fixed table and then
 * on random pairs. Options are translated by GlibcFlags, so one option word drives both matchers.
 * Where the rules differ, or glibc has no such option, the expected answers are written out by
 * hand. Match32 sends a case through the 32-bit form as well, which works on code points where the
 * narrow form works on bytes.
 */
#include <quarn/io/FnMatch.h>

#include <quarn/stdc/StringConvert.h>

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <random>
#include <string>

using Quarn::IO::FnMatch;

namespace {

// The prefix-directory and backslash-separator options have no glibc flag and are dropped here
// without notice. Cases that use them must not be compared with Glibc.
int GlibcFlags(uint32_t options) {
    int f = 0;
    if (options & Quarn::IO::kFnMatchPathName) f |= FNM_PATHNAME;
    if (options & Quarn::IO::kFnMatchNoEscape) f |= FNM_NOESCAPE;
    if (options & Quarn::IO::kFnMatchPeriod) f |= FNM_PERIOD;
    if (options & Quarn::IO::kFnMatchLeadingDir) f |= FNM_LEADING_DIR;
    if (options & Quarn::IO::kFnMatchCaseFold) f |= FNM_CASEFOLD;
    return f;
}

// A result other than 0 counts as no match, errors included. glibc reads characters by the current
// locale; in the "C" locale, where a program starts, it goes byte by byte like the narrow FnMatch.
bool Glibc(const std::string& pattern, const std::string& string, uint32_t options) {
    return fnmatch(pattern.c_str(), string.c_str(), GlibcFlags(options)) == 0;
}

std::u32string Wide(const std::string& s) {
    // UTF-8 never holds more code points than bytes, so the byte count plus a terminator is room
    // enough.
    std::u32string out(s.size() + 1, U'\0');
    int n = Quarn::StdC::Strlcpy(out.data(), s.c_str(), out.size());
    // Cuts the terminator and the unused tail: "\xC3\xA9" has two bytes but n is 1. A failed
    // conversion gives an empty string.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

bool Match32(const std::string& pattern, const std::string& string, uint32_t options) {
    return FnMatch(Wide(pattern).c_str(), Wide(string).c_str(), options);
}

// Short names for the tables below. X and B are the two options that GlibcFlags drops.
constexpr uint32_t P = Quarn::IO::kFnMatchPathName, E = Quarn::IO::kFnMatchNoEscape, D = Quarn::IO::kFnMatchPeriod,
                   L = Quarn::IO::kFnMatchLeadingDir, X = Quarn::IO::kFnMatchPrefixDirs,
                   C = Quarn::IO::kFnMatchCaseFold, B = Quarn::IO::kFnMatchBackslashSeparator;

// Carries no expected answer: it comes from glibc, or from the struct that wraps the case.
struct Case {
    const char* pattern;
    const char* string;
    uint32_t options;
};

}  // namespace

// Cases on which the matcher and glibc's fnmatch agree: both must give glibc's answer.
TEST(FnMatch, AgreesWithGlibcOnTable) {
    // Many rows come in groups that change one thing. "*" matches "a/b" without options but not
    // under P, where a star stops at '/'. Under L, "a/b" matches "a/b/c/d" because the rest begins
    // with '/', and fails on "a/bc".
    const Case cases[] = {
            {"*.TXT", "notes.txt", C},
            {"*.TXT", "notes.txt", 0},
            {"a?c", "abc", 0},
            {"a?c", "ac", 0},
            {"[!a]*", "bob", 0},
            {"[!a]*", "alice", 0},
            {"[^a]*", "bob", 0},
            {"[a-c]x", "bx", 0},
            {"[a-c]x", "dx", 0},
            {"[A-C]x", "bx", C},
            {"[a-]", "-", 0},
            {"[a-]", "b", 0},
            {"\\*", "*", 0},
            {"\\*", "x", 0},
            {"\\*", "\\x", E},
            {"a\\b", "a\\b", E},
            {"a\\b", "ab", 0},
            {"*", "a/b", 0},
            {"*", "a/b", P},
            {"a/*", "a/b", P},
            {"a/*", "a/b/c", P},
            {"a*b", "a/b", P},
            {"a?b", "a/b", P},
            {"a[/]b", "a/b", 0},
            {"*/b", "a/b", P},
            {"*/b", "a/c/b", P},
            {"*", ".hidden", D},
            {"?x", ".x", D},
            {".*", ".x", D},
            {"*", ".x", 0},
            {"a/*", "a/.x", P | D},
            {"a/.*", "a/.x", P | D},
            {"a", "a/b", L},
            {"a*", "abc/def", L | P},
            {"a/b", "a/b/c/d", L},
            {"a/b", "a/bc", L},
            {"*", "", 0},
            {"", "", 0},
            {"", "a", 0},
            {"?", "", 0},
            {"[a]", "", 0},
            {"**b", "aab", 0},
            {"a**", "a", 0},
            {"*a*b*", "xxaxxbxx", 0},
            {"*a*b", "xxaxxbxxb", 0},
            {"ABC", "abc", C},
            {"[[]", "[", 0},
            {"[\\]]", "]", 0},
            {"[\\!a]", "!", 0},
            {"[!\\a]", "b", 0},
            {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", 0},
            {"?", "\xC3\xA9", 0},
            {"??", "\xC3\xA9", 0},
            {"\xC3\x89", "\xC3\xA9", C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " | " + c.string + " | " + std::to_string(c.options));
        EXPECT_EQ(FnMatch(c.pattern, c.string, c.options), Glibc(c.pattern, c.string, c.options));
    }
}

// Where this matcher's rules differ from glibc's on purpose: both answers are pinned.
TEST(FnMatch, DocumentedDifferencesFromGlibc) {
    struct Difference {
        Case c;
        bool ours;
    };
    const Difference differences[] = {
            {{"[]a]", "a", 0}, false},            // a ']' first closes the set at once
            {{"[]", "[]", 0}, false},             // the empty set matches nothing
            {{"[!]", "x", 0}, true},              // ... and its negation everything
            {{"[ab", "[ab", 0}, false},           // a set without ']' fails the match
            {{"a\\", "a\\", 0}, true},            // a trailing '\' matches itself
            {{"[.]x", ".x", D}, true},            // only '*' and '?' keep off a leading period
            {{"x*y/?z", "xqy/.z", P | D}, true},  // after '*' the period rule is dropped
            {{"[[:alpha:]]", "a", 0}, false},     // no character classes
    };
    for (const Difference& d : differences) {
        SCOPED_TRACE(std::string(d.c.pattern) + " | " + d.c.string);
        EXPECT_EQ(FnMatch(d.c.pattern, d.c.string, d.c.options), d.ours);
        // Keeps each row a real difference: if glibc ever gave the same answer, this line would
        // fail and the row would belong in the table above.
        EXPECT_NE(Glibc(d.c.pattern, d.c.string, d.c.options), d.ours);
        EXPECT_EQ(Match32(d.c.pattern, d.c.string, d.c.options), d.ours);
    }
}

// Random well-formed patterns against glibc, both widths. Left out: the combination of
// path-name and leading-period rules, and sets under the period rule (pinned above).
TEST(FnMatch, AgreesWithGlibcOnRandomPairs) {
    std::mt19937 rng(20261218);
    // The alphabet must not be empty, or the remainder would divide by zero.
    auto pick = [&](const char* alphabet) { return alphabet[rng() % std::char_traits<char>::length(alphabet)]; };
    // No entry joins P with D, and none holds X or B, which glibc could not be told about.
    const uint32_t optionSets[] = {0, P, E, D, L, C, P | L, P | C, E | C, D | C, P | E | L, L | C | E};
    int compared = 0, matched = 0;
    for (int i = 0; i < 40000; ++i) {
        uint32_t options = optionSets[rng() % std::size(optionSets)];
        std::string pattern;
        // Zero to six tokens; zero leaves an empty pattern, which matches only an empty string
        // unless an option loosens that.
        int tokens = static_cast<int>(rng() % 7);
        for (int t = 0; t < tokens; ++t) {
            switch (rng() % 8) {
            case 0: pattern += '*'; break;
            case 1: pattern += '?'; break;
            case 2:
                if (options & D) {
                    pattern += pick("ab.");
                    break;
                }
                // At least one member always follows and no member alphabet contains ']', so the
                // set is never empty and closes only at the bracket added last. An early ']' is
                // where the two matchers part.
                pattern += '[';
                if (rng() % 3 == 0) pattern += pick("!^");
                for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
                    if (rng() % 3 == 0) pattern += pick("aA") == 'a' ? "a-c" : "A-C";
                    else pattern += pick("abAB.c-");
                }
                pattern += ']';
                break;
            case 3:
                // Without E the backslash is always followed by a character to escape. A lone one
                // at the end would match itself here but not in glibc.
                if (options & E) pattern += '\\';
                else pattern += std::string("\\") + pick("a*?[.");
                break;
            // Covers four of the eight draws, so about half of the tokens are literal characters.
            default: pattern += pick("abAB./c"); break;
            }
        }
        std::string string;
        // Zero to seven characters. The alphabet includes '*', '?', '[' and '\' so that escaped
        // pattern characters have something to match.
        for (int n = static_cast<int>(rng() % 8); n > 0; --n) string += pick("abcAB./-*?[\\");
        bool expected = Glibc(pattern, string, options);
        // ASSERT stops at the first mismatch and prints the pair; going on could flood the log
        // with thousands of them.
        ASSERT_EQ(FnMatch(pattern.c_str(), string.c_str(), options), expected)
                << "pattern " << pattern << " string " << string << " options " << options;
        ASSERT_EQ(Match32(pattern, string, options), expected)
                << "32-bit pattern " << pattern << " string " << string << " options " << options;
        ++compared;
        matched += expected;
    }
    // The generator must produce both outcomes in numbers, or the comparison shows little.
    EXPECT_GT(matched, compared / 20);
    // With 40000 pairs compared, the matches must number more than 2000 and fewer than 38000.
    EXPECT_LT(matched, compared - compared / 20);
}

TEST(FnMatch, OptionsWithoutGlibcCounterpart) {
    // Under X the string may stop only at a directory boundary of the pattern: "a/b" fits "a/b/c",
    // but "ab" does not fit "abc". With B and P together '\' takes over from '/', so "*" matches
    // "a/b" and stops in "a\b".
    const struct {
        Case c;
        bool expected;
    } cases[] = {
            {{"a/b/c", "a/b", X}, true},  // the string ends where the pattern goes on with '/'
            {{"a/b/c", "a/", X}, false},   {{"abc", "ab", X}, false},
            {{"/x", "/", X | P}, true},  // the lone separator matched the pattern's first character
            {{"x", "", X}, false},         {{"a\\*", "a\\b", B | P}, true},  // '\' is the separator and escapes nothing
            {{"*", "a\\b", B | P}, false}, {{"*", "a/b", B | P}, true},
            {{"a\\b", "a\\b", B}, true},   {{"a?b", "a\\b", B | P}, false},
            {{"[\\]", "\\", B}, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.c.pattern) + " | " + t.c.string);
        EXPECT_EQ(FnMatch(t.c.pattern, t.c.string, t.c.options), t.expected);
        EXPECT_EQ(Match32(t.c.pattern, t.c.string, t.c.options), t.expected);
    }
}

TEST(FnMatch, WideFormWorksOnCodePoints) {
    EXPECT_TRUE(Match32("?", "\xC3\xA9", 0));   // one code point
    EXPECT_FALSE(FnMatch("?", "\xC3\xA9", 0));  // two bytes
    // Decoded, the set is one range from U+00E0 to U+00FF, which contains U+00E9. As bytes it
    // would be a different set.
    EXPECT_TRUE(Match32("[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", 0));
    EXPECT_FALSE(Match32("\xC3\x89", "\xC3\xA9", C));  // folding stops at ASCII
    EXPECT_TRUE(Match32("*.TXT", "\xE6\x97\xA5.txt", C));
    const wchar_t* pattern = L"*.Md";
    EXPECT_TRUE(FnMatch(pattern, L"READ.md", C));
    // A null pattern matches nothing. The cast picks the narrow overload, which a bare nullptr
    // could not do.
    EXPECT_FALSE(FnMatch(static_cast<const char*>(nullptr), "a", 0));
}
