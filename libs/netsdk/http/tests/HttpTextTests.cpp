/*
 * Feeds in-memory strings to the HTTP text helpers and checks their results, output buffers and
 * resume pointers, with no network involved. Most tests loop over literal rows and print the input
 * when a row fails; single checks beside them probe short buffers and null outputs. Three of the
 * field tests read the same constant kHeader, so a change to it shifts expected values in all
 * three. Walks over fields and query pairs hand the position written by one call to the next, so
 * the order of those calls matters.
 */
#include <netsdk/http/HttpText.h>

#include "Rfc3986Examples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <iterator>
#include <utility>
#include <vector>

namespace {

struct UrlCase {
    const char* url;
    const char* scheme;
    const char* host;
    std::int32_t port;
    std::int32_t secure;
    std::int32_t portGiven;
    const char* rest;
};

TEST(HttpTextUrl, SplitTable) {
    // A missing port and a port of 0 both fall back to the scheme's default with portGiven 0, so
    // example.com:0 yields 80. Digits too large for 32 bits stop at 0x7fffffff and still count as
    // given. Blanks before the URL are dropped, while those after it stay in the rest.
    const UrlCase cases[] = {
            {"https://example.com/a/b?c=d", "https", "example.com", 443, 1, 0, "/a/b?c=d"},
            {"http://example.com:8080", "http", "example.com", 8080, 0, 1, ""},
            {"http://example.com:0/x", "http", "example.com", 80, 0, 0, "/x"},
            {"HTTPS://h:444?q", "HTTPS", "h", 444, 1, 1, "?q"},
            {"  http://h/p  ", "http", "h", 80, 0, 0, "/p  "},
            // Without a scheme the host reads as the scheme.
            {"host:8080/p", "host", "8080", 80, 0, 0, "/p"},
            {"/only/path", "", "", 80, 0, 0, "/only/path"},
            {"http://h:99999999999/", "http", "h", 0x7fffffff, 0, 1, "/"},
    };
    for (const UrlCase& c : cases) {
        char scheme[32];
        char host[256];
        std::int32_t port = -1, secure = -1, given = -1;
        const char* rest = HttpTextSplitUrl(c.url, scheme, sizeof scheme, host, sizeof host, &port, &secure, &given);
        EXPECT_STREQ(scheme, c.scheme) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(secure, c.secure) << c.url;
        EXPECT_EQ(given, c.portGiven) << c.url;
        EXPECT_STREQ(rest, c.rest) << c.url;
    }
    char host[4];
    std::int32_t port = 0, secure = 0;
    // A null scheme buffer of size 0 is accepted. Four bytes of host keep three letters and the
    // NUL, yet the returned rest still starts after the whole host.
    EXPECT_STREQ(HttpTextSplitUrlShort("http://abcdef/x", nullptr, 0, host, sizeof host, &port, &secure), "/x");
    EXPECT_STREQ(host, "abc");
}

// Ends after its last field without a blank line, so lookups and walks have to stop at the NUL.
// One field is folded twice, and another holds a lone CR that must survive as part of the value.
constexpr const char* kHeader =
        "HTTP/1.1 204 No Content\r\n"
        "Content-Type: text/plain\r\n"
        "X-Folded: one\r\n   two\r\n\tthree\r\n"
        "X-Cr: a\rb\r\n"
        "Empty:\r\n"
        "Content-Length:   42\r\n";

TEST(HttpTextFields, ValuesAndFolding) {
    char value[64];
    const char* end = nullptr;
    // The name matches whatever its case. end is left on the CRLF that closes the field, not
    // behind it; Content-Length comes last, so exactly those two characters remain.
    EXPECT_EQ(HttpTextFieldValue(nullptr, kHeader, "content-LENGTH", value, sizeof value, &end), 0);
    EXPECT_STREQ(value, "42");
    EXPECT_EQ(std::strcmp(end, "\r\n"), 0);
    EXPECT_EQ(HttpTextFieldValue(nullptr, kHeader, "x-folded", value, sizeof value, nullptr), 0);
    EXPECT_STREQ(value, "one two three");
    EXPECT_EQ(HttpTextFieldValue(nullptr, kHeader, "X-Cr", value, sizeof value, nullptr), 0);
    EXPECT_STREQ(value, "a\rb");
    EXPECT_EQ(HttpTextFieldValue(nullptr, kHeader, "Empty", value, sizeof value, nullptr), 0);
    EXPECT_STREQ(value, "");
    // No buffer: the length a caller must allocate.
    EXPECT_EQ(HttpTextFieldValue(nullptr, kHeader, "x-folded", nullptr, 0, nullptr), 14);
    // Missing: buffer untouched; too long: buffer emptied.
    std::strcpy(value, "keep");
    EXPECT_EQ(HttpTextFieldValue(nullptr, kHeader, "Missing", value, sizeof value, nullptr), -1);
    EXPECT_STREQ(value, "keep");
    // text/plain has 10 characters, so 10 bytes lack room for the NUL and the call fails, while
    // the 11 bytes given further down are just enough.
    EXPECT_EQ(HttpTextFieldValue(nullptr, kHeader, "Content-Type", value, 10, nullptr), -1);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(HttpTextFieldValue(nullptr, kHeader, "Content-Type", value, 11, nullptr), 0);
    // The first line is never a field.
    EXPECT_EQ(HttpTextFindField("Host: x\r\n", "Host"), nullptr);
}

TEST(HttpTextFields, StatusCodeIsThreeDigits) {
    // 0 stands for no usable status. The three digits must lie in 100 to 599 and be followed by a
    // space, a line end or the end of the string, so 2000 and 200abc yield 0 instead of 200.
    const std::pair<const char*, std::int32_t> cases[] = {
            {kHeader, 204},
            {"HTTP/1.1 200 OK\r\n", 200},
            {"HTTP/1.1 200\r\n", 200},
            {"HTTP/1.1 200", 200},
            {"HTTP/1.1 599 Odd\r\n", 599},
            {"HTTP/1.1 100 Continue\r\n", 100},
            {":status: 404\r\n", 404},
            {"HTTP/1.1 \r\n", 0},
            {"garbage", 0},
            {"HTTP/1.1 abc OK\r\n", 0},
            {"HTTP/1.1 -200 OK\r\n", 0},
            {"HTTP/1.1 20 OK\r\n", 0},
            {"HTTP/1.1 099 OK\r\n", 0},
            {"HTTP/1.1 2000 OK\r\n", 0},
            {"HTTP/1.1 99999999999 OK\r\n", 0},
            {"HTTP/1.1 200abc\r\n", 0},
            {"HTTP/1.1 600 OK\r\n", 0},
            {"HTTP/1.1 2 00 OK\r\n", 0},
    };
    for (const auto& [line, code] : cases) EXPECT_EQ(HttpTextStatusCode(line), code) << line;
}

TEST(HttpTextFields, FoldsBecomeOneSpaceAndValuesAreTrimmed) {
    // Blanks on both sides of a line break shrink with it to one space, but blanks within a line
    // stay, as in "a  b". A continuation line of blanks alone adds nothing, so "last" gets no
    // trailing space.
    const std::pair<const char*, const char*> cases[] = {
            {"X: foo\r\n\tbar\r\n", "foo bar"},
            {"X: foo \t\r\n  bar\r\n", "foo bar"},
            {"X: a  b\t\r\n", "a  b"},
            {"X: trailing \t \r\n", "trailing"},
            {"X:\r\n  leading fold\r\n", "leading fold"},
            {"X: last\r\n \r\nY: y\r\n", "last"},
            {"X:   \r\n", ""},
    };
    for (const auto& [field, expected] : cases) {
        const std::string header = std::string("HTTP/1.1 200 OK\r\n") + field;
        char value[64];
        ASSERT_EQ(HttpTextFieldValue(nullptr, header.c_str(), "x", value, sizeof value, nullptr), 0) << field;
        EXPECT_STREQ(value, expected) << field;
        // The size reported without a buffer is that of the trimmed and unfolded value: "foo bar"
        // needs 8 bytes, and an empty value needs 1 for the NUL.
        EXPECT_EQ(HttpTextFieldValue(nullptr, header.c_str(), "x", nullptr, 0, nullptr),
                  static_cast<std::int32_t>(std::strlen(expected)) + 1)
                << field;
    }
}

// Every example of RFC 3986 5.4 (normal and abnormal), with the fragment
// left out of the result.
TEST(HttpTextLocation, ResolvesReferencesAgainstABase) {
    const char* base = kRfc3986Base;
    std::vector<std::pair<const char*, const char*>> cases(std::begin(kRfc3986Examples), std::end(kRfc3986Examples));
    cases.insert(cases.end(), {
                                      // Beyond the examples: an authority with a port, an absolute URL's
                                      // own dot segments, a base with an empty path.
                                      {"//h:8080/p/../q?z", "http://h:8080/q?z"},
                                      {"https://x/a/./b/../c", "https://x/a/c"},
                              });
    for (const auto& [reference, expected] : cases) {
        char out[128];
        char* end = nullptr;
        ASSERT_EQ(HttpTextResolveReference(base, reference, static_cast<std::int32_t>(std::strlen(reference)), out,
                                           sizeof out, &end),
                  0)
                << reference;
        EXPECT_STREQ(out, expected) << reference;
        EXPECT_EQ(end, out + std::strlen(out));
        // The sizing call promises enough room, not the exact length, hence the lower bound: the
        // 17 characters expected in the h:8080 row accept 18 or more.
        const std::int32_t enough = HttpTextResolveReference(
                base, reference, static_cast<std::int32_t>(std::strlen(reference)), nullptr, 0, nullptr);
        EXPECT_GE(enough, static_cast<std::int32_t>(std::strlen(expected)) + 1) << reference;
    }
    char out[64];
    EXPECT_EQ(HttpTextResolveReference("http://h", "x", 1, out, sizeof out, nullptr), 0);
    EXPECT_STREQ(out, "http://h/x");
    // No room, or a base without a scheme.
    EXPECT_EQ(HttpTextResolveReference(base, "g", 1, out, 10, nullptr), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(HttpTextResolveReference("/relative", "g", 1, out, sizeof out, nullptr), -1);
}

TEST(HttpTextLocation, TakesTheFieldWithoutBlanksAndFolds) {
    const char* base = "https://h:444/a/b?q";
    char out[128];
    for (const char* header : {"HTTP/1.1 302 Found\r\nLocation: c\r\n", "HTTP/1.1 302 Found\r\nlocation:   c \t\r\n",
                               "HTTP/1.1 302 Found\r\nLocation:\r\n\tc\r\n \r\nX: y\r\n"}) {
        ASSERT_EQ(HttpTextResolveLocation(header, base, out, sizeof out, nullptr), 0) << header;
        EXPECT_STREQ(out, "https://h:444/a/c") << header;
    }
    // A fold inside the value counts as a space, so "a" continued by "b" on the next line is
    // refused just like the Location written as "a b".
    for (const char* header : {"HTTP/1.1 302 Found\r\nX: y\r\n", "HTTP/1.1 302 Found\r\nLocation: a b\r\n",
                               "HTTP/1.1 302 Found\r\nLocation: a\r\n b\r\n"}) {
        EXPECT_EQ(HttpTextResolveLocation(header, base, out, sizeof out, nullptr), -1) << header;
    }
}

TEST(HttpTextFields, WalkEveryField) {
    std::string seen;
    char name[32];
    char value[64];
    const char* position = kHeader;
    // position is both the start of the search and the place where the next start is written, so
    // each call goes on behind the field just read. The status line yields no field, and the first
    // nonzero result ends the loop.
    while (HttpTextNextField(nullptr, position, name, sizeof name, value, sizeof value, &position) == 0) {
        seen += std::string(name) + "=" + value + ";";
    }
    EXPECT_EQ(seen, "Content-Type=text/plain;X-Folded=one two three;X-Cr=a\rb;Empty=;Content-Length=42;");
    // HTTP/2 pseudo-headers keep their colon; a name without a colon has an empty value.
    position = ":status: 200\r\nbare\r\n";
    // This text has no status line, and its first line is read as a field. The leading colon
    // belongs to the name, so the split falls on the second colon.
    ASSERT_EQ(HttpTextNextField(nullptr, position, name, sizeof name, value, sizeof value, &position), 0);
    EXPECT_STREQ(name, ":status");
    EXPECT_STREQ(value, "200");
    ASSERT_EQ(HttpTextNextField(nullptr, position, name, sizeof name, value, sizeof value, &position), 0);
    EXPECT_STREQ(name, "bare");
    EXPECT_STREQ(value, "");
    EXPECT_EQ(HttpTextNextField(nullptr, position, name, sizeof name, value, sizeof value, &position), -1);
    // A name that does not fit ends the walk.
    EXPECT_EQ(HttpTextNextField(nullptr, "A-Long-Name: v\r\n", name, 4, value, sizeof value, nullptr), -1);
    // A start on a line break moves on to the field behind it. Without a value buffer the result
    // is the size to allocate: four characters and a NUL make 5.
    EXPECT_EQ(HttpTextNextField(nullptr, "\r\nK: four\r\n", name, sizeof name, nullptr, 0, nullptr), 5);
}

TEST(HttpTextEncoding, ParamsAndDecoding) {
    char buffer[64] = "https://x/find?";
    HttpTextAppendStrParam(buffer, sizeof buffer, "a=", "b c-d");
    HttpTextAppendIntParam(buffer, sizeof buffer, "&n=", -5);
    EXPECT_STREQ(buffer, "https://x/find?a=b%20c%2Dd&n=%2D5");
    // A nonzero entry lets its byte through unescaped: b and the hyphen stay, while 0xFF becomes
    // %FF. The casts keep the index non-negative where char is signed.
    char table[256] = {};
    table[static_cast<unsigned char>('-')] = 1;
    table[static_cast<unsigned char>('b')] = 1;
    char other[16] = "";
    HttpTextAppendStrParamWith(other, sizeof other, "", "b-\xff", table);
    EXPECT_STREQ(other, "b-%FF");
    // Writing stops at the end but the position counts on.
    char small[8] = "";
    // p= and two escapes make 8 characters, but 8 bytes hold only 7 and the NUL. A result not
    // below the buffer size therefore tells of a cut, which can fall inside an escape, as the
    // final %2 shows.
    EXPECT_EQ(HttpTextAppendStrParam(small, sizeof small, "p=", "  "), 8);
    EXPECT_STREQ(small, "p=%20%2");

    char decoded[32];
    EXPECT_EQ(HttpTextUrlDecode("a%20b%2d%", decoded, sizeof decoded), 0);
    EXPECT_STREQ(decoded, "a b-%");
    HttpTextUrlDecode("x%4", decoded, sizeof decoded);
    EXPECT_STREQ(decoded, "x%4");
    HttpTextUrlDecode("abcdef", decoded, 4);
    EXPECT_STREQ(decoded, "abc");
}

TEST(HttpTextQuery, PairsAndRequestLines) {
    char name[16], value[16];
    const char* next = nullptr;
    ASSERT_EQ(HttpTextQueryParam("/p?a=1&bb=two", name, sizeof name, value, sizeof value, &next), 0);
    EXPECT_STREQ(name, "a");
    EXPECT_STREQ(value, "1");
    ASSERT_EQ(HttpTextQueryParam(next, name, sizeof name, value, sizeof value, &next), 0);
    EXPECT_STREQ(name, "bb");
    EXPECT_STREQ(value, "two");
    EXPECT_EQ(HttpTextQueryParam(next, name, sizeof name, value, sizeof value, &next), -1);
    EXPECT_EQ(HttpTextQueryParam("/p?novalue", name, sizeof name, value, sizeof value, &next), -1);

    char method[16], path[32], query[32];
    std::int32_t index = -1, http10 = -1;
    const char* request = "post /a/b?x=1 HTTP/1.0\r\nHost: h\r\n\r\n";
    const char* end = HttpTextParseRequestLine(request, method, sizeof method, path, sizeof path, query, sizeof query,
                                               &index, &http10);
    ASSERT_NE(end, nullptr);
    // 22 counts the method, two spaces, the 8-character target and HTTP/1.0, so end rests on the
    // CR that closes the request line.
    EXPECT_EQ(end - request, 22);
    EXPECT_STREQ(method, "POST");
    EXPECT_EQ(index, 2);
    EXPECT_STREQ(path, "/a/b");
    EXPECT_STREQ(query, "?x=1");
    EXPECT_EQ(http10, 1);
    ASSERT_NE(HttpTextParseRequestLine("CONNECT /x HTTP/1.1\r\n", method, sizeof method, path, sizeof path, query,
                                       sizeof query, &index, &http10),
              nullptr);
    EXPECT_EQ(index, 7);
    // query and http10 still held ?x=1 and 1 from the call before, so these checks show that both
    // are written afresh.
    EXPECT_STREQ(query, "");
    EXPECT_EQ(http10, 0);
    for (const char* bad :
         {"BREW /pot HTTP/1.1\r\n", "GET /no-line-end HTTP/1.1", "GETX / HTTP/1.1\r\n", "GET noslash HTTP/1.1\r\n"}) {
        EXPECT_EQ(HttpTextParseRequestLine(bad, method, sizeof method, path, sizeof path, query, sizeof query, &index,
                                           &http10),
                  nullptr)
                << bad;
    }
}

TEST(HttpTextAgentText, FormatsVersionAndPlatform) {
    char agent[48];
    // 0x104 is printed as 1.4: the low byte gives the 4 and the bits above it give the 1.
    EXPECT_STREQ(HttpTextAgent(agent, sizeof agent, 0x104), "NetHttp 1.4/TS 18.0.0 (AppleOSX)");
    EXPECT_STREQ(kHttpTextMethods[6], "PATCH");
}

}  // namespace
