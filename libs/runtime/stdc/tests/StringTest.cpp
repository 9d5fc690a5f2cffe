/*
 * Checks the string functions in two ways: random texts are run through both these functions and
 * their glibc counterparts, and edge cases are compared with literal results. The random
 * generators have fixed seeds, so a failure comes back on the next run. Wide forms have no direct
 * glibc counterpart here, so the byte text is widened and the offsets or signs are compared with
 * the byte results. The natural comparison is also tested for the ordering rules that std::sort
 * depends on.
 */
#include <quarn/stdc/CharTable.h>
#include <quarn/stdc/String.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

using namespace Quarn::StdC;

namespace {

// The C library promises only the sign of a comparison, not its size, so both sides are reduced to
// -1, 0 or 1 before they are compared.
int Sign(int v) { return (v > 0) - (v < 0); }

// The cast through unsigned char turns byte 0xE9 into 0x00E9 and not 0xFFE9. That keeps the wide
// order equal to that of strcmp, which compares bytes as unsigned.
template <typename T>
std::basic_string<T> Widen(const char* s) {
    std::basic_string<T> r;
    for (; *s; ++s) r.push_back(static_cast<T>(static_cast<unsigned char>(*s)));
    return r;
}

}  // namespace

// The table holds three runs of 256 entries: class bits from 0, the lower-case map from 256 and
// the upper-case map from 512.
TEST(CharTable, ClassesAndMaps) {
    EXPECT_EQ(CharTable[0x41], 0xA0);
    EXPECT_EQ(CharTable[0x30], 0x30);
    EXPECT_EQ(CharTable[0x20], kCharBlank);
    EXPECT_EQ(CharTable[0xA0], kCharBlank);
    EXPECT_EQ(CharTable[0xAD], kCharControl);
    EXPECT_EQ(CharTable[0xF7], kCharPunct);
    EXPECT_EQ(CharTable[0xE9], kCharLower);
    EXPECT_EQ(CharTable[0xC9], kCharUpper);
    for (int c = 0; c < 128; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(bool(CharTable[c] & kCharDigit), bool(std::isdigit(c)));
        EXPECT_EQ(bool(CharTable[c] & kCharHexDigit), bool(std::isxdigit(c)));
        EXPECT_EQ(bool(CharTable[c] & kCharPunct), bool(std::ispunct(c)));
        // Tab, newline and the other white-space controls do not carry the control bit, although
        // iscntrl accepts them.
        EXPECT_EQ(bool(CharTable[c] & kCharControl), std::iscntrl(c) && !std::isspace(c));
        EXPECT_EQ(CharTable[256 + c], std::tolower(c));
        EXPECT_EQ(CharTable[512 + c], std::toupper(c));
    }
    // Above 127 the maps change nothing: 0xE9 has the lower-case class, but its upper-case entry
    // is still 0xE9 and not 0xC9.
    for (int c = 128; c < 256; ++c) {
        EXPECT_EQ(CharTable[256 + c], c);
        EXPECT_EQ(CharTable[512 + c], c);
    }
    // A unit past 255 must not index the table: 256 + 0x141 is 577, which lies in the upper-case
    // map and would give 'A'.
    EXPECT_EQ(CharToLower(U'\u0141'), U'\u0141');
}

// Random texts over a small alphabet so that searches hit and miss.
TEST(StringOps, AgreeWithGlibc) {
    std::mt19937 rng(12345);
    // The two bytes above 0x7F show up any signed comparison. The modulus below leaves out the
    // terminator, so no text gets a zero in its middle.
    const char alphabet[] = "abcAB,; \x80\xe9";
    auto randomText = [&](size_t maxLen) {
        std::string s(rng() % (maxLen + 1), 'a');
        for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
        return s;
    };
    for (int iter = 0; iter < 3000; ++iter) {
        std::string a = randomText(24), b = randomText(4), set = randomText(3);
        char c = alphabet[rng() % (sizeof alphabet - 1)];
        const char* pa = a.c_str();
        EXPECT_EQ(Strlen(pa), std::strlen(pa));
        EXPECT_EQ(Strchr(pa, c), std::strchr(pa, c));
        EXPECT_EQ(Strrchr(pa, c), std::strrchr(pa, c));
        // The terminator counts as part of the text, so this finds the end and not null. The
        // random c is never zero, hence the separate check.
        EXPECT_EQ(Strchr(pa, '\0'), std::strchr(pa, '\0'));
        EXPECT_EQ(Strspn(pa, set.c_str()), std::strspn(pa, set.c_str()));
        EXPECT_EQ(Strcspn(pa, set.c_str()), std::strcspn(pa, set.c_str()));
        EXPECT_EQ(Strpbrk(pa, set.c_str()), std::strpbrk(pa, set.c_str()));
        EXPECT_EQ(Strstr(pa, b.c_str()), std::strstr(pa, b.c_str()));
        EXPECT_EQ(Sign(Strcmp(pa, b.c_str())), Sign(std::strcmp(pa, b.c_str())));
        EXPECT_EQ(Sign(Stricmp(pa, b.c_str())), Sign(::strcasecmp(pa, b.c_str())));
        EXPECT_EQ(Sign(Strnicmp(pa, b.c_str(), 3)), Sign(::strncasecmp(pa, b.c_str(), 3)));

        // The wide forms agree with the byte forms on the same values.
        auto wa = Widen<char16_t>(pa), wb = Widen<char16_t>(b.c_str()), wset = Widen<char16_t>(set.c_str());
        auto ua = Widen<char32_t>(pa), ub = Widen<char32_t>(b.c_str());
        const char* hit = std::strstr(pa, b.c_str());
        char16_t* whit = Strstr(wa.c_str(), wb.c_str());
        // The texts lie in different buffers, so offsets are compared, with -1 for no match.
        EXPECT_EQ(whit ? whit - wa.c_str() : -1, hit ? hit - pa : -1);
        EXPECT_EQ(Strspn(wa.c_str(), wset.c_str()), std::strspn(pa, set.c_str()));
        EXPECT_EQ(Sign(Strcmp(wa.c_str(), wb.c_str())), Sign(std::strcmp(pa, b.c_str())));
        EXPECT_EQ(Sign(Strcmp(ua.c_str(), ub.c_str())), Sign(std::strcmp(pa, b.c_str())));

        // Strtok against strtok_r, on copies.
        std::string d = set.empty() ? "," : set;
        // Both tokenizers write zeros into the text, so each gets its own copy.
        std::vector<char> x(a.begin(), a.end()), y(a.begin(), a.end());
        x.push_back(0);
        y.push_back(0);
        char* px = nullptr;
        char* py = nullptr;
        char* tx = Strtok(x.data(), d.c_str(), &px);
        char* ty = strtok_r(y.data(), d.c_str(), &py);
        for (;;) {
            // Null maps to -1, so both must run out on the same call and one test for the end is
            // enough. A mismatch stops the test, since later tokens would mean nothing.
            ASSERT_EQ(tx ? tx - x.data() : -1, ty ? ty - y.data() : -1);
            if (!tx) break;
            ASSERT_STREQ(tx, ty);
            tx = Strtok(static_cast<char*>(nullptr), d.c_str(), &px);
            ty = strtok_r(nullptr, d.c_str(), &py);
        }
    }
}

TEST(StringOps, Char16ScansAtEveryAlignment) {
    // Word-at-a-time length and comparison at every offset and length.
    alignas(8) char16_t buf[40];
    alignas(8) char16_t other[40];
    // Four offsets of two bytes cover each position in an 8-byte word. Old units from earlier
    // rounds stay behind the terminator and may differ between the buffers, so a word scan must
    // ignore them.
    for (size_t off = 0; off < 4; ++off) {
        for (size_t len = 0; len < 20; ++len) {
            for (size_t i = 0; i < len; ++i) buf[off + i] = other[off + i] = char16_t(0x100 + i);
            buf[off + len] = other[off + len] = 0;
            EXPECT_EQ(Strlen(buf + off), len);
            EXPECT_EQ(Strcmp(buf + off, other + off), 0);
            if (len) {
                // Changes the last unit before the terminator. Read as signed, 0xFFFF would be -1
                // and the order would turn round.
                other[off + len - 1] = 0xFFFF;
                EXPECT_LT(Strcmp(buf + off, other + off), 0);
            }
        }
    }
}

TEST(StringOps, CopiesAndAppends) {
    char d[8];
    std::memset(d, 'x', sizeof d);
    EXPECT_EQ(StrlcpyPadded(d, "abc", 4), 3u);
    EXPECT_EQ(std::string(d, 4), std::string("abc\0", 4));
    // The result is the full source length, so a value not below the capacity (3 against 3) means
    // the text was cut.
    EXPECT_EQ(StrlcpyPadded(d, "abc", 3), 3u);
    EXPECT_STREQ(d, "ab");
    std::memset(d, 'x', sizeof d);
    // The whole capacity is written: three letters, then five zeros.
    StrlcpyPadded(d, "abc", 8);
    EXPECT_EQ(std::string(d, 8), std::string("abc\0\0\0\0\0", 8));

    char e[8] = "ab";
    EXPECT_EQ(Strlcat(e, "xyz", 4), 5u);
    EXPECT_STREQ(e, "abx");
    // The result counts existing text only up to the capacity, then adds the source: min(3, 0) + 3
    // = 3 here, min(2, 4) + 3 = 5 above.
    EXPECT_EQ(Strlcat(e, "xyz", 0), 3u);
    EXPECT_STREQ(e, "abx");
    char full[4] = "abc";
    EXPECT_EQ(Strlcat(full, "de", 3), 5u);  // existing text not less than the capacity
    EXPECT_STREQ(full, "abc");

    char16_t w[4];
    EXPECT_EQ(Strlcpy(w, u"hello", 4), 5u);
    EXPECT_EQ(std::u16string(w), u"hel");
    char32_t u[6] = U"ab";
    EXPECT_EQ(Strlcat(u, L"cd", 6), 4u);
    EXPECT_EQ(std::u32string(u), U"abcd");

    char n[6];
    std::memset(n, 'x', sizeof n);
    // Strncpy fills up to the count with zeros and leaves the sixth byte alone; StrncpyNoPad below
    // writes a single terminator.
    Strncpy(n, "ab", 5);
    EXPECT_EQ(std::string(n, 6), std::string("ab\0\0\0x", 6));
    std::memset(n, 'x', sizeof n);
    StrncpyNoPad(n, "ab", 5);
    EXPECT_EQ(std::string(n, 6), std::string("ab\0xxx", 6));
    char cat[8] = "ab";
    StrnAppend(cat, "cd", 0);
    EXPECT_STREQ(cat, "ab");
    Strncat(cat, "cdef", 2);
    EXPECT_STREQ(cat, "abcd");

    // The copy belongs to the caller and goes back through StrdupFree.
    char16_t* dup = Strdup(u"dup");
    EXPECT_EQ(std::u16string(dup), u"dup");
    StrdupFree(dup);
    EXPECT_EQ(Strdup(static_cast<const char*>(nullptr)), nullptr);
}

TEST(StringOps, SearchEdges) {
    const char* t = "abc";
    EXPECT_EQ(Strchr(t, '\0'), t + 3);
    EXPECT_EQ(Strrchr(t, '\0'), t + 3);
    // A bound of 3 covers only the letters; the terminator is the fourth unit.
    EXPECT_EQ(StrchrBounded(t, '\0', 3), nullptr);
    EXPECT_EQ(StrchrBounded(t, '\0', 4), t + 3);
    EXPECT_EQ(StrchrBounded(t, 'a', 0), nullptr);
    EXPECT_EQ(StrstrLast("", "a"), nullptr);
    const char* empty = "";
    EXPECT_EQ(StrstrLast(empty, ""), empty);
    const char* s = "abcABCabc";
    EXPECT_EQ(StrstrLast(s, "abc"), s + 6);
    EXPECT_EQ(StrstrLastNoCase(s, "ABC"), s + 6);
    // Ignoring case, "cab" first occurs across the change of case: 'c' at 2, then "AB".
    EXPECT_EQ(StrstrNoCase(s, "CAB"), s + 2);
    EXPECT_EQ(Strpbrk("", "a"), nullptr);
    // With an empty set nothing stops Strcspn, so it counts the whole text, while Strspn accepts
    // nothing and gives 0.
    EXPECT_EQ(Strcspn("abc", ""), 3u);
    EXPECT_EQ(Strspn("abc", ""), 0u);
    EXPECT_TRUE(StartsWith(u"abc", u""));
    EXPECT_TRUE(StartsWithNoCase(U"ABc", U"ab"));
    EXPECT_FALSE(StartsWith("ab", "abc"));
    EXPECT_TRUE(EndsWith("file.txt", ".txt"));
    EXPECT_FALSE(EndsWith("txt", ".txt"));
    EXPECT_TRUE(EndsWithNoCase(L"FILE.TXT", L".txt"));
    // Explicit lengths limit the check to the first 8 units, so the "XX" behind them is not seen.
    EXPECT_TRUE(EndsWith("file.txtXX", ".txt", 8, 4));
}

TEST(StringOps, ComparisonResults) {
    const char32_t big[] = {0x80000000u, 0};
    const char32_t one[] = {1, 0};
    // The difference of two 32-bit units need not fit in an int, so this width gives 1 or -1.
    // 16-bit units return the difference itself, as in the next check.
    EXPECT_EQ(Strcmp(big, one), 1);
    EXPECT_EQ(Strcmp(one, big), -1);
    EXPECT_EQ(Strcmp(u"\xFFFF", u"a"), 0xFFFF - 'a');
    EXPECT_EQ(Stricmp(u"ABC", u"abd"), 'c' - 'd');
    EXPECT_EQ(Stricmp(L"ABC", L"abc"), 0);
    EXPECT_EQ(Strncmp(U"abcx", U"abcy", 3), 0);
    EXPECT_EQ(Strnicmp("ABCx", "abcy", 3), 0);
    EXPECT_EQ(Strnicmp("\xe9", "\xc9", 1), 0xe9 - 0xc9);  // Latin-1 letters are not folded
}

TEST(StringOps, TokensTrimCaseAndFill) {
    // Leading, doubled and trailing delimiters give no empty tokens. Calls after the last token
    // keep returning null.
    char text[] = ",a,,b,";
    char* pos = nullptr;
    EXPECT_STREQ(Strtok(text, ",", &pos), "a");
    EXPECT_STREQ(Strtok(static_cast<char*>(nullptr), ",", &pos), "b");
    EXPECT_EQ(Strtok(static_cast<char*>(nullptr), ",", &pos), nullptr);
    EXPECT_EQ(Strtok(static_cast<char*>(nullptr), ",", &pos), nullptr);

    char32_t wide[] = U"x y";
    char32_t* wpos = nullptr;
    // Without delimiters the whole text is one token, and the position is null at once because
    // nothing is left.
    EXPECT_EQ(std::u32string(Strtok(wide, U"", &wpos)), U"x y");
    EXPECT_EQ(wpos, nullptr);
    // A delimiter whose mask bit is shared with other units (0x20 and 0x40 both map to bit 31).
    char16_t shared[] = u"a@b c";
    char16_t* spos = nullptr;
    // A hit in the mask alone would end the token at '@' and give "a"; the unit must also equal a
    // real delimiter.
    EXPECT_EQ(std::u16string(Strtok(shared, u" ", &spos)), u"a@b");

    const char* line = "  ab cd";
    size_t len = 99;
    // FindToken leaves the text unchanged and reports a pointer and a length. True looks from the
    // given position; false first steps over the token standing there, so each result feeds the
    // next call.
    const char* tok = FindToken(line, " ", &len, true);
    EXPECT_EQ(tok, line + 2);
    EXPECT_EQ(len, 2u);
    tok = FindToken(tok, " ", &len, false);
    EXPECT_EQ(tok, line + 5);
    EXPECT_EQ(len, 2u);
    tok = FindToken(tok, " ", &len, false);
    EXPECT_EQ(tok, nullptr);
    EXPECT_EQ(len, 0u);

    char spaces[] = "   ";
    // Text of blanks only gives a pointer to its terminator.
    EXPECT_EQ(StrTrim(spaces), spaces + 3);
    char padded[] = "\t x \n";
    // The front is trimmed by moving the returned pointer and the back by ending the text early in
    // place, so the argument must be writable.
    EXPECT_STREQ(StrTrim(padded), "x");
    char nbsp[] = "\xa0y\xa0";
    EXPECT_STREQ(StrTrim(nbsp), "y");

    char cap[16];
    EXPECT_STREQ(StrCapitalizeWords(cap, "hELLO wORLD", " "), "Hello World");
    // A digit does not use up the capital: the 's' after '1' still gets it.
    EXPECT_STREQ(StrCapitalizeWords(cap, "1st", " "), "1St");
    char16_t wcap[16];
    // U+00E9 has no upper-case mapping here but does use up the capital, so the 't' after it stays
    // small.
    EXPECT_EQ(std::u16string(StrCapitalizeWords(wcap, u"a-b \u00e9t\u00c9", u"- ")), u"A-B \u00e9t\u00c9");

    char mixed[] = "aZ\xe9";
    EXPECT_STREQ(StrToUpper(mixed), "AZ\xe9");
    EXPECT_STREQ(StrToLower(mixed), "az\xe9");
    char fill[] = "abc";
    EXPECT_STREQ(StrFill(fill, 'z'), "zzz");
    char16_t rev[] = u"abcd";
    EXPECT_EQ(std::u16string(StrReverse(rev)), u"dcba");
    char32_t nf[3] = {1, 2, 3};
    // The array has no terminator, so the count alone bounds the fill.
    StrnFill(nf, U'q', 3);
    EXPECT_EQ(nf[2], U'q');
}

TEST(StringOps, NaturalComparison) {
    // Digit runs compare as numbers and the result is their difference, 9 - 12.
    EXPECT_EQ(StrcmpNatural("file9", "file12"), -3);
    // A digit sorts after a letter here, the reverse of their character codes.
    EXPECT_EQ(StrcmpNatural("a1", "ab"), 1);
    EXPECT_EQ(StrcmpNatural("ab", "a1"), -1);
    // Leading zeros do not count, so different texts can compare equal; a sorted set using this
    // order would keep only one of them.
    EXPECT_EQ(StrcmpNatural("a01", "a1"), 0);
    EXPECT_LT(StrcmpNatural("a01b", "a1c"), 0);  // equal numbers go on after both runs
    EXPECT_GT(StrcmpNatural("a1c", "a01b"), 0);
    EXPECT_EQ(StricmpNatural(u"File9", u"file9"), 0);
    EXPECT_LT(StricmpNatural("FILE9", "file10"), 0);
    errno = 0;
    // Both numbers are too large to convert, so they compare equal despite their last digits, and
    // errno reports it. It is cleared first so that an older value cannot pass the check.
    EXPECT_EQ(StrcmpNatural("x99999999999", "x99999999998"), 0);
    EXPECT_EQ(errno, ERANGE);
}

TEST(StringOps, NaturalComparisonIsAStrictWeakOrder) {
    std::mt19937 rng(7);
    const char alphabet[] = "ab0019 ";
    std::vector<std::string> v;
    for (int i = 0; i < 300; ++i) {
        // At most five characters, so no number exceeds 99999 and the overflow case above, where
        // different numbers compare equal, stays out.
        std::string s(rng() % 6, 'a');
        for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
        v.push_back(s);
    }
    auto less = [](const std::string& a, const std::string& b) { return StrcmpNatural(a.c_str(), b.c_str()) < 0; };
    for (const auto& a : v) {
        EXPECT_FALSE(less(a, a));
        for (const auto& b : v) {
            int ab = StrcmpNatural(a.c_str(), b.c_str()), ba = StrcmpNatural(b.c_str(), a.c_str());
            // Swapping the arguments must flip the sign, and a zero must stay zero.
            ASSERT_EQ(Sign(ab), -Sign(ba)) << a << " | " << b;
        }
    }
    // Transitivity of both the order and its equivalence, on triples.
    for (size_t i = 0; i < 60; ++i)
        for (size_t j = 0; j < 60; ++j)
            for (size_t k = 0; k < 60; ++k) {
                const auto &a = v[i], &b = v[j], &c = v[k];
                if (less(a, b) && less(b, c)) {
                    ASSERT_TRUE(less(a, c)) << a << " | " << b << " | " << c;
                }
                // Two texts are equivalent when neither is less, as with "a01" and "a1". If that
                // relation did not carry over from a-b and b-c to a-c, std::sort would have
                // undefined behaviour.
                bool eab = !less(a, b) && !less(b, a), ebc = !less(b, c) && !less(c, b);
                if (eab && ebc) {
                    ASSERT_TRUE(!less(a, c) && !less(c, a)) << a << " | " << b << " | " << c;
                }
            }
    // Reached only when the assertions above hold, so the sort never runs with an order already
    // found inconsistent.
    std::sort(v.begin(), v.end(), less);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), less));
}
