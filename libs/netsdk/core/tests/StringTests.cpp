#include <netsdk/core/TolmString.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(TolmString, BoundedCopiesAndAppends) {
    char four[4];
    EXPECT_STREQ(TolmStrCopy(four, "abcdef", sizeof four), "abc");
    EXPECT_STREQ(TolmStrCopy(four, "ab", sizeof four), "ab");

    char guard[4] = {'X', 'X', 'X', 'X'};
    TolmStrCopy(guard, "abc", 0);
    EXPECT_EQ(guard[0], 'X');

    char out[8];
    EXPECT_EQ(TolmStrSubCopy(out, sizeof out, "abcdef", 3), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(TolmStrSubCopy(out, 4, "abcdef", 10), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(TolmStrSubCopy(out, sizeof out, "ab\0cd", 5), 2);

    char cat[8] = "abc";
    EXPECT_STREQ(TolmStrCat(cat, "defghij", sizeof cat), "abcdefg");
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_STREQ(TolmStrCat(unterminated, "x", sizeof unterminated), "abc");

    char sub[8] = "ab";
    EXPECT_EQ(TolmStrSubCat(sub, sizeof sub, "cdefgh", 2), 4);
    EXPECT_STREQ(sub, "abcd");
    EXPECT_EQ(TolmStrSubCat(sub, sizeof sub, "efghij", 10), 7);
    EXPECT_STREQ(sub, "abcdefg");
}

TEST(TolmString, CaseAndBlanks) {
    char text[] = "MiXeD 123 Text";
    EXPECT_STREQ(TolmStrLower(text), "mixed 123 text");
    EXPECT_STREQ(TolmStrUpper(text), "MIXED 123 TEXT");

    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c :
         {Case{"a   b", "a b"}, Case{"  a  b  ", "  a b "}, Case{"a\t\t b", "a b"}, Case{"abc", "abc"}, Case{"", ""}}) {
        std::string copy = c.in;
        EXPECT_STREQ(TolmStrCollapseBlanks(copy.data()), c.out) << "[" << c.in << "]";
    }
}

TEST(TolmString, TokensWalkASeparatedList) {
    const char* list = "alpha,beta,,gamma";
    std::vector<std::string> tokens;
    std::int32_t offset = 0;
    char token[5];
    for (int i = 0; i < 6; ++i) {
        const std::int32_t before = offset;
        const std::int32_t length = TolmStrToken(list + offset, ',', token, sizeof token, &offset);
        if (offset == before) break;
        tokens.push_back(std::string(token) + "/" + std::to_string(length));
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"alph/5", "beta/4", "/0", "gamm/5"}));
    EXPECT_EQ(offset, static_cast<std::int32_t>(std::strlen(list)));

    std::int32_t unchanged = 7;
    EXPECT_EQ(TolmStrToken("", ',', nullptr, 0, &unchanged), 0);
    EXPECT_EQ(TolmStrToken(nullptr, ',', nullptr, 0, &unchanged), 0);
    EXPECT_EQ(unchanged, 7);
}

TEST(TolmString, InsertSortedKeepsOrderAndRefusesOverflow) {
    char list[40] = "";
    for (const char* item : {"delta", "Alpha", "charlie", "bravo", "alpha"})
        EXPECT_EQ(TolmStrInsertSorted(list, sizeof list, item, ';'), 1);
    EXPECT_STREQ(list, "alpha;Alpha;bravo;charlie;delta;");

    // "ab;" + "cd;" + NUL needs 7 bytes; the check leaves room for the
    // separator and the terminator.
    char tight[7] = "ab;";
    char guard[8];
    std::memset(guard, 'X', sizeof guard);
    EXPECT_EQ(TolmStrInsertSorted(tight, 6, "cd", ';'), 0);
    EXPECT_STREQ(tight, "ab;");
    EXPECT_EQ(TolmStrInsertSorted(tight, 7, "cd", ';'), 1);
    EXPECT_STREQ(tight, "ab;cd;");
    EXPECT_EQ(guard[0], 'X');
}

TEST(TolmString, ReplaceTokens) {
    char out[64];
    EXPECT_EQ(TolmStrReplaceTokens(out, sizeof out, "a&b<c>", "&|<|>|", "&amp;|&lt;|&gt;|", '|'), 16);
    EXPECT_STREQ(out, "a&amp;b&lt;c&gt;");
    // The first pair in list order wins; a missing to-token ends the list.
    TolmStrReplaceTokens(out, sizeof out, "abab", "ab;a;b;", "X;Y;", ';');
    EXPECT_STREQ(out, "XX");
    TolmStrReplaceTokens(out, sizeof out, "bb", "a;b;", "1;", ';');
    EXPECT_STREQ(out, "bb");
    EXPECT_EQ(TolmStrReplaceTokens(out, sizeof out, "same", "", "", ';'), 4);
    EXPECT_STREQ(out, "same");
    EXPECT_EQ(TolmStrReplaceTokens(out, 5, "a&b", "&|", "&amp;|", '|'), 4);
    EXPECT_STREQ(out, "a&am");
    out[0] = 'X';
    EXPECT_EQ(TolmStrReplaceTokens(out, 1, "abc", "", "", ';'), 0);
    EXPECT_EQ(out[0], 0);
}

TEST(TolmString, CaseInsensitiveComparisons) {
    EXPECT_EQ(TolmStricmp("Content-Length", "content-length"), 0);
    EXPECT_LT(TolmStricmp("abc", "ABD"), 0);
    EXPECT_GT(TolmStricmp("abcd", "ABC"), 0);
    EXPECT_NE(TolmStricmp("\xC4", "\xE4"), 0);  // only ASCII letters fold
    EXPECT_EQ(TolmStrnicmp("HeaderX", "headerY", 6), 0);
    EXPECT_NE(TolmStrnicmp("HeaderX", "headerY", 7), 0);
    EXPECT_EQ(TolmStrnicmp("a", "b", 0), 0);

    const char* text = "Accept: Text/HTML";
    EXPECT_EQ(TolmStristr(text, "text/html"), text + 8);
    EXPECT_EQ(TolmStristr(text, "xml"), nullptr);
    EXPECT_EQ(TolmStristr(text, ""), nullptr);
    EXPECT_EQ(TolmStristr("", "a"), nullptr);
    EXPECT_EQ(TolmStristr(nullptr, "a"), nullptr);
}

TEST(TolmString, WildcardMatch) {
    struct Case {
        const char* text;
        const char* pattern;
        bool noCase;
        bool matches;
    };
    const Case cases[] = {
            {"Host.Example.COM", "*.example.com", true, true},
            {"Host.Example.COM", "*.example.com", false, false},
            {"a.b.example.com", "*.example.com", true, true},
            {"example.com", "*.example.com", true, false},
            {".example.com", "*.example.com", true, false},
            {"abc", "abc", false, true},
            {"abc", "ab", false, false},
            {"ab", "abc", false, false},
            {"abc", "*", false, true},
            {"", "*", false, false},
            {"abc", "a*", false, true},
            {"a", "a*", false, false},
            {"abcbxd", "a*b*d", false, true},
            {"abcbd", "a*b*d", false, false},
            {"abd", "a*b*d", false, false},
            {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*b", false, false},
    };
    for (const Case& c : cases) {
        const std::int32_t r = c.noCase ? TolmStrMatchNoCase(c.text, c.pattern) : TolmStrMatch(c.text, c.pattern);
        EXPECT_EQ(r == 0, c.matches) << c.text << " ~ " << c.pattern;
    }
}

TEST(TolmString, HexEncode) {
    const unsigned char bytes[] = {0xAB, 0x01, 0xfe};
    char four[4];
    EXPECT_STREQ(TolmHexEncode(four, sizeof four, bytes, 2), "ab");
    char seven[7];
    EXPECT_STREQ(TolmHexEncode(seven, sizeof seven, bytes, 3), "ab01fe");
    EXPECT_STREQ(TolmHexEncodeUpper(seven, sizeof seven, bytes, 3), "AB01FE");
    char one[1] = {'X'};
    EXPECT_STREQ(TolmHexEncode(one, 1, bytes, 3), "");
}

TEST(TolmString, HexDecodeRefusesNonHexDigits) {
    unsigned char out[4] = {};
    EXPECT_EQ(TolmHexDecode(out, sizeof out, "aB01Fe", 6), out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 3), (std::vector<unsigned char>{0xab, 0x01, 0xfe}));
    // An odd count pairs its last digit with the character after it.
    EXPECT_EQ(TolmHexDecode(out, sizeof out, "abc5", 3), out);
    EXPECT_EQ(out[1], 0xc5);
    // The output size bounds the bytes decoded.
    unsigned char two[2];
    EXPECT_EQ(TolmHexDecode(two, 2, "11223344", 8), two);
    EXPECT_EQ(two[1], 0x22);

    unsigned char keep[3] = {1, 2, 3};
    EXPECT_EQ(TolmHexDecode(keep, sizeof keep, "12zz56", 6), nullptr);
    EXPECT_EQ(TolmHexDecode(keep, sizeof keep, "abc", 3), nullptr);  // the character after is the NUL
    EXPECT_EQ(std::vector<unsigned char>(keep, keep + 3), (std::vector<unsigned char>{1, 2, 3}));
}

TEST(TolmString, HexDecodeUuid) {
    unsigned char uuid[16];
    EXPECT_EQ(TolmHexDecodeUuid("123e4567-e89b-12d3-a456-426614174000", uuid, sizeof uuid), 16);
    EXPECT_EQ(uuid[0], 0x12);
    EXPECT_EQ(uuid[4], 0xe8);
    EXPECT_EQ(uuid[15], 0x00);
    unsigned char small[2];
    EXPECT_EQ(TolmHexDecodeUuid("abcdef", small, sizeof small), 2);
    EXPECT_EQ(small[1], 0xcd);
    EXPECT_EQ(TolmHexDecodeUuid("a", uuid, sizeof uuid), 0);
    EXPECT_EQ(TolmHexDecodeUuid("123e4567-e89b-12d3-a456-4266141740xg", uuid, sizeof uuid), -1);
}

TEST(TolmString, MemoryWrappers) {
    unsigned char a[4] = {1, 2, 3, 4};
    unsigned char b[6] = {9, 9, 9, 9, 9, 9};
    TolmMemcpyBounded(b, 6, a, 4);
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(b[4], 9);
    TolmMemcpyBounded(a, 2, b + 4, 2);
    EXPECT_EQ(a[0], 9);
    EXPECT_EQ(a[2], 3);
    TolmMemSet(b, 7, 6);
    EXPECT_EQ(b[5], 7);
    TolmMemClear(b, 3);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 7);
    TolmMemCopy(b, a, 4);
    EXPECT_EQ(b[2], 3);
}

TEST(TolmString, Strtok) {
    char text[] = "a, b,,c";
    char* state = nullptr;
    std::vector<std::string> parts;
    for (char* t = TolmStrtok(text, ", ", &state); t; t = TolmStrtok(nullptr, ", ", &state)) parts.push_back(t);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
