// How the client reads responses: status lines, header fields, framing,
// connection options and redirects, each row against a scripted raw-socket
// server, and curl on the same server where it reads the row the same way.
#include <netsdk/http/NetHttp.h>

#include "HttpPeers.h"
#include "Rfc3986Examples.h"

#include <quarn/test/TestKit.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace {

using namespace httptest;
using namespace std::string_literals;

// Lies outside the status range of 100 to 599 and makes the client test leave the code unchecked,
// for cut responses where only the failure itself is settled.
constexpr std::int32_t kAnyCode = 1 << 20;
// The request every row starts with; relative locations resolve against it.
constexpr const char* kBase = "http://a/b/c/d;p?q";
constexpr const char* kMoved = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nmoved";

// One scripted exchange and what has to come out of it. The client test and the curl test read the
// same table, so a changed default reaches both. response goes out as written, so its framing and
// blank line have to be right, or wrong on purpose, in the text itself.
struct Row {
    std::string name;
    std::string response;     // connection 0, then the server closes
    std::int32_t result = 0;  // the body reader's last answer
    std::int32_t code = 0;    // 'hres' code: the status, or the failure
    std::string body;
    // When set, the body may be any start of this text: bytes that came before a cut
    // are handed over or not, as the cut shows in the same read or a later one.
    std::string bodyUpTo;
    bool curl = true;  // curl reads it the same way
    bool head = false;
    std::string next;     // connection 1, for a redirect
    std::string nextUrl;  // the URL the redirected request asks for
    // Redirects allowed, given to the client as rmax and to curl as --max-redirs so that both stop
    // at the same count.
    std::int32_t rmax = 3;
    // Seconds since 1970 expected from the date status; when unset, the status is not asked for.
    std::optional<std::int64_t> date;
};

// Base of the makers below. The strings come by value and are moved in, and the fields it does not
// take keep their defaults, so head, redirect and date rows set theirs afterwards.
Row row(std::string name, std::string response, std::int32_t result, std::int32_t code, std::string body) {
    Row made;
    made.name = std::move(name);
    made.response = std::move(response);
    made.result = result;
    made.code = code;
    made.body = std::move(body);
    return made;
}
Row ok(std::string name, std::string response, std::int32_t code, std::string body) {
    return row(std::move(name), std::move(response), kNetHttpComplete, code, std::move(body));
}
// The empty body is an expectation too: a response refused for its header or framing must not have
// handed over a single byte. Rows cut within the body go through upTo() or row() instead.
Row bad(std::string name, std::string response, std::int32_t code) {
    return row(std::move(name), std::move(response), kNetHttpError, code, "");
}
// Changes and returns a copy, so it can wrap another maker. A nonempty text takes the place of the
// exact body comparison, and the body already in the row is then ignored.
Row upTo(Row row, std::string text) {
    row.bodyUpTo = std::move(text);
    return row;
}
Row head(std::string name, std::string response, std::int32_t code) {
    Row made = row(std::move(name), std::move(response), kNetHttpHeadOnly, code, "");
    made.head = true;
    return made;
}
Row noCurl(Row row) {
    row.curl = false;
    return row;
}
// A 302 to the reference, answered on the next connection.
Row redirectTo(const std::string& reference, const std::string& url) {
    // Code 200 and the body belong to the second answer, since a followed 302 is not what the
    // caller gets to see. The reference is written out with any fragment it has, while url is what
    // must be requested.
    Row row = ok("Location: \"" + reference + "\"",
                 "HTTP/1.1 302 Found\r\nLocation: " + reference + "\r\nContent-Length: 0\r\n\r\n", 200, "moved");
    row.next = kMoved;
    row.nextUrl = url;
    return row;
}
// Takes the field without its final line end, so blanks and folds can be placed exactly. When the
// text ends in a line break and one space, the CRLF added here turns that space into a
// continuation line of blanks.
Row redirectField(std::string name, const std::string& field, const std::string& url) {
    Row row = ok(std::move(name), "HTTP/1.1 302 Found\r\n" + field + "\r\nContent-Length: 0\r\n\r\n", 200, "moved");
    row.next = kMoved;
    row.nextUrl = url;
    return row;
}

std::string with(const std::string& status, const std::string& fields, const std::string& body) {
    // fields needs a CRLF behind each of its lines, because only the blank line is added here;
    // with no fields, the status line's CRLF and this one end the header together.
    return status + "\r\n" + fields + "\r\n" + body;
}
// One chunk of 5 bytes, then the zero chunk and the empty line that closes the trailer section.
// Dropping the last CRLF would leave the body unfinished.
const std::string kChunks = "5\r\nhello\r\n0\r\n\r\n";
std::string chunked(const std::string& transferEncoding) {
    // Unlike with(), the argument comes without its final CRLF; two fields are passed as one text
    // with a CRLF between them.
    return "HTTP/1.1 200 OK\r\n" + transferEncoding + "\r\n\r\n" + kChunks;
}

std::vector<Row> rows() {
    // Texts with a NUL carry the s suffix: a plain literal turned into a string would end at the
    // NUL, and the row would test a shorter header. Bodies often hold more or fewer bytes than the
    // framing says, so a wrong choice shows in what is read. The 17-digit chunk size is 2^64 + 3,
    // which would wrap to 3 in 64 bits and fit the abc behind it, so the row tells a range check
    // from plain wrapping.
    std::vector<Row> rows = {
            // Status lines: exactly three digits, 100 to 599.
            ok("status with reason", with("HTTP/1.1 200 OK", "Content-Length: 2\r\n", "ok"), 200, "ok"),
            ok("status without reason or space", with("HTTP/1.1 200", "Content-Length: 2\r\n", "ok"), 200, "ok"),
            ok("status with empty reason", with("HTTP/1.1 200 ", "Content-Length: 2\r\n", "ok"), 200, "ok"),
            ok("status 404 is delivered", with("HTTP/1.1 404 Not Found", "Content-Length: 2\r\n", "no"), 404, "no"),
            ok("status 599", with("HTTP/1.1 599 Odd", "Content-Length: 2\r\n", "ok"), 599, "ok"),
            bad("status abc", with("HTTP/1.1 abc OK", "Content-Length: 2\r\n", "ok"), kNetHttpBadStatusLine),
            bad("status -200", with("HTTP/1.1 -200 OK", "Content-Length: 2\r\n", "ok"), kNetHttpBadStatusLine),
            bad("status 20", with("HTTP/1.1 20 OK", "Content-Length: 2\r\n", "ok"), kNetHttpBadStatusLine),
            bad("status 099", with("HTTP/1.1 099 OK", "Content-Length: 2\r\n", "ok"), kNetHttpBadStatusLine),
            bad("status 2000", with("HTTP/1.1 2000 OK", "Content-Length: 2\r\n", "ok"), kNetHttpBadStatusLine),
            bad("status 99999999999", with("HTTP/1.1 99999999999 OK", "Content-Length: 2\r\n", "ok"),
                kNetHttpBadStatusLine),
            noCurl(bad("status 200abc", with("HTTP/1.1 200abc", "Content-Length: 2\r\n", "ok"), kNetHttpBadStatusLine)),
            noCurl(bad("status 600", with("HTTP/1.1 600 OK", "Content-Length: 2\r\n", "ok"), kNetHttpBadStatusLine)),
            bad("no status", with("HTTP/1.1 OK", "Content-Length: 2\r\n", "ok"), kNetHttpBadStatusLine),
            bad("not HTTP", with("ICY 200 OK", "Content-Length: 2\r\n", "ok"), kNetHttpNotHttp),

            // NUL, CR and LF inside the header.
            bad("NUL in a value before Content-Length",
                with("HTTP/1.1 200 OK", "X-A: a\0b\r\nContent-Length: 5\r\n"s, "helloEXTRA"), kNetHttpBadHeaderField),
            bad("NUL in a value before Transfer-Encoding",
                with("HTTP/1.1 200 OK", "X-A: a\0b\r\nTransfer-Encoding: chunked\r\n"s, kChunks),
                kNetHttpBadHeaderField),
            bad("NUL in a name", with("HTTP/1.1 200 OK", "X-\0A: b\r\nContent-Length: 2\r\n"s, "ok"),
                kNetHttpBadHeaderField),
            bad("NUL in the reason", with("HTTP/1.1 200 O\0K"s, "Content-Length: 2\r\n", "ok"), kNetHttpBadHeaderField),
            noCurl(bad("lone CR in a value", with("HTTP/1.1 200 OK", "X-A: a\rb\r\nContent-Length: 2\r\n", "ok"),
                       kNetHttpBadHeaderField)),
            noCurl(bad("lone CR in the reason", with("HTTP/1.1 200 O\rK", "Content-Length: 2\r\n", "ok"),
                       kNetHttpBadHeaderField)),
            bad("lone LF in a value", with("HTTP/1.1 200 OK", "X-A: a\nb\r\nContent-Length: 2\r\n", "ok"),
                kNetHttpBadHeaderField),
            noCurl(bad("lone LF ending a line", with("HTTP/1.1 200 OK", "X-A: a\nContent-Length: 3\r\n", "abcdef"),
                       kNetHttpBadHeaderField)),
            bad("blank line start after the status line",
                with("HTTP/1.1 200 OK", " X-A: a\r\nContent-Length: 2\r\n", "ok"), kNetHttpBadHeaderField),

            // No body after 204, 304 and HEAD, whatever the fields say.
            ok("204 with a length and bytes", with("HTTP/1.1 204 No Content", "Content-Length: 5\r\n", "hello"), 204,
               ""),
            ok("204 with chunks", with("HTTP/1.1 204 No Content", "Transfer-Encoding: chunked\r\n", kChunks), 204, ""),
            ok("204 with bytes and no framing", with("HTTP/1.1 204 No Content", "", "stray"), 204, ""),
            ok("204 with a bad length", with("HTTP/1.1 204 No Content", "Content-Length: abc\r\n", ""), 204, ""),
            ok("304 with a length and bytes", with("HTTP/1.1 304 Not Modified", "Content-Length: 5\r\n", "hello"), 304,
               ""),
            ok("304 with chunks", with("HTTP/1.1 304 Not Modified", "Transfer-Encoding: chunked\r\n", kChunks), 304,
               ""),
            head("HEAD with a length and bytes", with("HTTP/1.1 200 OK", "Content-Length: 5\r\n", "hello"), 200),
            head("HEAD with chunks", with("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", kChunks), 200),
            head("HEAD with the codings of a GET", with("HTTP/1.1 200 OK", "Transfer-Encoding: gzip, chunked\r\n", ""),
                 200),
            ok("205 is framed as usual", with("HTTP/1.1 205 Reset Content", "Content-Length: 0\r\n", ""), 205, ""),

            // Transfer-Encoding as a list.
            ok("chunked", chunked("Transfer-Encoding: chunked"), 200, "hello"),
            ok("Chunked", chunked("Transfer-Encoding: Chunked"), 200, "hello"),
            ok("CHUNKED", chunked("Transfer-Encoding: CHUNKED"), 200, "hello"),
            ok("chunked with a trailing space", chunked("Transfer-Encoding: chunked "), 200, "hello"),
            ok("chunked with a trailing tab", chunked("Transfer-Encoding: chunked\t"), 200, "hello"),
            ok("chunked after blanks", chunked("Transfer-Encoding:   chunked"), 200, "hello"),
            ok("chunked after an empty element", chunked("Transfer-Encoding: , chunked"), 200, "hello"),
            ok("chunked before an empty element", chunked("Transfer-Encoding: chunked,"), 200, "hello"),
            noCurl(ok("chunked folded onto a new line", chunked("Transfer-Encoding:\r\n chunked"), 200, "hello")),
            bad("gzip, chunked", chunked("Transfer-Encoding: gzip, chunked"), kNetHttpTransferCoding),
            bad("gzip and chunked on two lines", chunked("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked"),
                kNetHttpTransferCoding),
            bad("gzip folded before chunked", chunked("Transfer-Encoding: gzip,\r\n chunked"), kNetHttpTransferCoding),
            bad("chunked, gzip", chunked("Transfer-Encoding: chunked, gzip"), kNetHttpTransferCoding),
            bad("gzip alone", with("HTTP/1.1 200 OK", "Transfer-Encoding: gzip\r\n", "hello"), kNetHttpTransferCoding),
            noCurl(bad("identity", with("HTTP/1.1 200 OK", "Transfer-Encoding: identity\r\n", "hello"),
                       kNetHttpTransferCoding)),
            bad("chunked with a parameter", chunked("Transfer-Encoding: chunked;q=1"), kNetHttpTransferCoding),
            noCurl(bad("chunked on two lines", chunked("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"),
                       kNetHttpBadFraming)),
            noCurl(bad("chunked, chunked", chunked("Transfer-Encoding: chunked, chunked"), kNetHttpBadFraming)),
            noCurl(bad("an empty Transfer-Encoding",
                       with("HTTP/1.1 200 OK", "Transfer-Encoding: \r\nContent-Length: 5\r\n", "hello"),
                       kNetHttpBadFraming)),
            noCurl(bad("chunked in HTTP/1.0", with("HTTP/1.0 200 OK", "Transfer-Encoding: chunked\r\n", kChunks),
                       kNetHttpBadFraming)),
            noCurl(bad("Content-Length beside Transfer-Encoding",
                       with("HTTP/1.1 200 OK", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", kChunks),
                       kNetHttpBadFraming)),

            // Folds and blanks in values.
            noCurl(ok("Content-Length folded", with("HTTP/1.1 200 OK", "Content-Length:\r\n 5\r\n", "hello"), 200,
                      "hello")),
            ok("Content-Length with trailing blanks", with("HTTP/1.1 200 OK", "Content-Length: 5 \t\r\n", "hello"), 200,
               "hello"),
            ok("Content-Length after a tab", with("HTTP/1.1 200 OK", "Content-Length:\t5\r\n", "hello"), 200, "hello"),
            noCurl(bad("Content-Length as a list", with("HTTP/1.1 200 OK", "Content-Length: 5, 5\r\n", "hello"),
                       kNetHttpBadFraming)),
            redirectField("Location with trailing blanks", "Location: /x \t", "http://a/x"),
            noCurl(redirectField("Location folded onto its own line", "Location:\r\n\t/x", "http://a/x")),
            redirectField("Location with a fold after it", "Location: /x\r\n ", "http://a/x"),

            // A 3xx without a location is the final answer.
            ok("302 without Location", with("HTTP/1.1 302 Found", "Content-Length: 4\r\n", "here"), 302, "here"),
            ok("301 without Location", with("HTTP/1.1 301 Moved", "Content-Length: 4\r\n", "here"), 301, "here"),
            ok("307 without Location, chunked",
               with("HTTP/1.1 307 Temporary", "Transfer-Encoding: chunked\r\n", kChunks), 307, "hello"),
            ok("303 with an empty Location",
               with("HTTP/1.1 303 See Other", "Location: \r\nContent-Length: 4\r\n", "here"), 303, "here"),
            noCurl(ok("302 to another scheme",
                      with("HTTP/1.1 302 Found", "Location: ftp://x/\r\nContent-Length: 4\r\n", "here"), 302, "here")),
            noCurl(bad("302 to an http URL without a host",
                       with("HTTP/1.1 302 Found", "Location: http:g\r\nContent-Length: 4\r\n", "here"),
                       kNetHttpBadLocation)),

            // HTTP/1.0 lengths.
            ok("HTTP/1.0 Content-Length 0 and more bytes", with("HTTP/1.0 200 OK", "Content-Length: 0\r\n", "stray"),
               200, ""),
            ok("HTTP/1.0 Content-Length 5 and more bytes",
               with("HTTP/1.0 200 OK", "Content-Length: 5\r\n", "helloEXTRA"), 200, "hello"),
            ok("HTTP/1.0 without a length", with("HTTP/1.0 200 OK", "", "all of it"), 200, "all of it"),
            upTo(bad("HTTP/1.0 cut short", with("HTTP/1.0 200 OK", "Content-Length: 9\r\n", "cut"), kAnyCode), "cut"),

            // What held before.
            ok("HTTP/1.1 length and more bytes", with("HTTP/1.1 200 OK", "Content-Length: 5\r\n", "helloEXTRA"), 200,
               "hello"),
            ok("one length twice", with("HTTP/1.1 200 OK", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 200,
               "hello"),
            bad("two lengths", with("HTTP/1.1 200 OK", "Content-Length: 3\r\nContent-Length: 30\r\n", "abc"),
                kNetHttpBadFraming),
            bad("a signed length", with("HTTP/1.1 200 OK", "Content-Length: -3\r\n", "abc"), kNetHttpBadFraming),
            noCurl(bad("a lettered length", with("HTTP/1.1 200 OK", "Content-Length: 3x\r\n", "abc"),
                       kNetHttpBadFraming)),
            upTo(bad("a length cut short", with("HTTP/1.1 200 OK", "Content-Length: 10\r\n", "hel"), kAnyCode), "hel"),
            // What arrived of a cut chunk was already handed over when the cut shows.
            row("chunks cut short", with("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", "5\r\nhel"),
                kNetHttpError, kAnyCode, "hel"),
            bad("a chunk size of letters", with("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n"),
                kNetHttpBadFraming),
            bad("a 17-digit chunk size",
                with("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", "10000000000000003\r\nabc\r\n0\r\n\r\n"),
                kNetHttpBadFraming),
            ok("chunk extensions and trailers",
               with("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n",
                    "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"),
               200, "abcde"),
            ok("100 Continue first",
               "HTTP/1.1 100 Continue\r\n\r\n" + with("HTTP/1.1 200 OK", "Content-Length: 2\r\n", "ok"), 200, "ok"),
            ok("103 Early Hints and 100 first",
               "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" +
                       with("HTTP/1.1 200 OK", "Content-Length: 2\r\n", "ok"),
               200, "ok"),
            noCurl(row("a header that never ends", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100000, 'f'),
                       kNetHttpHeaderTooLarge, 0, "")),
    };
    // One Row serves twice: push_back stores a copy, so the name and response can be replaced for
    // the second case while code, body and date carry over. The fold falls inside the value, whose
    // two lines have to be joined before it can be read.
    Row dated = ok(
            "Last-Modified folded",
            with("HTTP/1.1 200 OK", "Last-Modified: Sun, 06 Nov 1994\r\n 08:49:37 GMT\r\nContent-Length: 2\r\n", "ok"),
            200, "ok");
    // The field's time as seconds since 1970, in UTC; both spellings must give it.
    dated.date = 784111777;
    rows.push_back(dated);
    dated.name = "Last-Modified with trailing blanks";
    dated.response =
            with("HTTP/1.1 200 OK", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT  \r\nContent-Length: 2\r\n", "ok");
    rows.push_back(dated);
    // With rmax 1 the redirect to /x is followed and the one to /y is not, so the script needs two
    // connections and no third. The result set by bad() is replaced below, because running past
    // the limit has one of its own.
    Row limit = bad("a redirect past the limit", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
                    kNetHttpRedirectLimit);
    limit.result = kNetHttpTooManyRedirects;
    limit.rmax = 1;
    limit.next = "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n";
    limit.nextUrl = "http://a/x";
    rows.push_back(limit);

    // Every example of RFC 3986 5.4 as a Location; the fragment never goes out.
    // Another scheme and a reference to the base itself have rows of their own.
    for (const auto& [reference, resolved] : kRfc3986Examples) {
        const std::string ref = reference;
        // http:g is the row with the bad location above, g:h follows below the loop, and the empty
        // reference is the 303 with an empty Location, which is delivered and not followed.
        if (ref == "g:h" || ref == "http:g" || ref.empty()) continue;
        // A request for an authority alone asks for "/".
        const std::string url = ref == "//g" ? std::string(resolved) + "/" : resolved;
        // curl takes a lone fragment as the base's folder.
        rows.push_back(ref == "#s" ? noCurl(redirectTo(reference, url)) : redirectTo(reference, url));
    }
    rows.push_back(noCurl(ok("Location: \"g:h\" (another scheme)",
                             with("HTTP/1.1 302 Found", "Location: g:h\r\nContent-Length: 0\r\n", ""), 302, "")));
    return rows;
}

// A JSON string of the bytes (each one a code point below 256).
std::string json(const std::string& bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string script(const Row& row) {
    // One list per connection, each holding its steps in order: wait for a request, send the
    // bytes, close. A row without next gives [[["req"],["send","..."],["close"]]]; next adds a
    // second list of the same shape, so the redirected request has to arrive on a new connection.
    std::string text = R"([[["req"],["send",)" + json(row.response) + R"(],["close"]])";
    if (!row.next.empty()) text += R"(,[["req"],["send",)" + json(row.next) + R"(],["close"]])";
    return text + "]";
}

// The URL a request asked for, from its request line and Host field (the
// request line's own URL when it is in absolute form).
std::string askedFor(const std::string& header) {
    const std::size_t space = header.find(' ');
    const std::string target = header.substr(space + 1, header.find(' ', space + 1) - space - 1);
    if (target.rfind("http://", 0) == 0) return target;
    // The leading line feed ties the match to the start of a line, so a field whose name merely
    // ends in Host is not taken.
    const std::size_t host = header.find("\nHost: ");
    // A request without Host gets a result that starts with a question mark, which equals no
    // expected URL and still shows the target in the failure message.
    if (host == std::string::npos) return "?" + target;
    // Skips the 7 characters of the search text, and looks for the end from host + 1 because the
    // match itself begins with a line feed.
    return "http://" + header.substr(host + 7, header.find('\n', host + 1) - host - 7) + target;
}

class NetHttpFraming : public HttpPeers {};

// Each row calls make() and starts a server of its own, so it does not build on the row before. A
// failed EXPECT lets the loop go on with the remaining rows, whereas a failed ASSERT ends the
// whole test.
TEST_F(NetHttpFraming, ResponsesAreReadByTheirRules) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        ScriptServer server(script(row));
        ASSERT_GT(server.port(), 0);
        NetHttpRefT* ref = make(4096);
        // The server stands in as a proxy, so the requests can name any host.
        const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
        control(ref, "prxy", 0, proxy.c_str());
        control(ref, "rmax", row.rmax);
        control(ref, "time", 10000);
        ASSERT_EQ(NetHttpGet(ref, kBase, row.head ? 1 : 0), 0);
        std::string body;
        EXPECT_EQ(readAll(ref, body, 20000), row.result);
        if (row.code != kAnyCode) {
            EXPECT_EQ(resultCode(ref), row.code);
        }
        if (row.bodyUpTo.empty()) {
            EXPECT_EQ(body, row.body);
        } else {
            // Passes when body is a start of the text: for hel, an empty body, h and hel all
            // match. A longer body fails, because compare() stops at the end of the text and finds
            // the lengths unequal.
            EXPECT_EQ(row.bodyUpTo.compare(0, body.size(), body), 0) << body;
        }
        if (row.date) {
            EXPECT_EQ(status(ref, "date"), *row.date);
        }
        std::string req, header;
        ASSERT_TRUE(server.request(req, header));
        // The first request must ask for the base in redirect rows too; only the second one shows
        // how the Location was resolved.
        EXPECT_EQ(askedFor(header), kBase);
        if (!row.nextUrl.empty()) {
            // An ASSERT, because after a failure header could still hold the first request and the
            // comparison would mislead.
            ASSERT_TRUE(server.request(req, header));
            EXPECT_EQ(askedFor(header), row.nextUrl);
            EXPECT_EQ(header.find('#'), std::string::npos) << header;
        }
    }
}

TEST_F(NetHttpFraming, CurlReadsTheAgreedRowsTheSame) {
    QUARN_REQUIRE_TOOL("curl");
    Quarn::Test::TempDir dir("quarn-http-curl");
    const std::string output = dir / "body";
    for (const Row& row : rows()) {
        if (!row.curl) continue;
        SCOPED_TRACE(row.name);
        ScriptServer server(script(row));
        ASSERT_GT(server.port(), 0);
        // The rows share one path, so without this a row with an empty body would be compared with
        // the file left by an earlier row.
        std::remove(output.c_str());
        // -o sends the body to the file, which leaves standard output to the status from -w alone.
        // With -L that is the status of the last answer, so a followed 302 prints 200, as the
        // row's code expects.
        std::vector<std::string> argv{"curl",
                                      "-s",
                                      "--max-time",
                                      "20",
                                      "-o",
                                      output,
                                      "-w",
                                      "%{http_code}",
                                      "-x",
                                      "http://127.0.0.1:" + std::to_string(server.port()),
                                      "-L",
                                      "--max-redirs",
                                      std::to_string(row.rmax)};
        if (row.head) argv.push_back("-I");
        argv.push_back(kBase);
        const Quarn::Test::CommandResult run = Quarn::Test::RunCommand(argv);
        // Complete bodies and HEAD answers count as delivered. For the other results only the fact
        // that curl fails is compared, not its reason.
        const bool delivered = row.result == kNetHttpComplete || row.result == kNetHttpHeadOnly;
        EXPECT_EQ(run.ok(), delivered) << run.out << run.err;
        if (delivered) {
            EXPECT_EQ(run.out, std::to_string(row.code));
            // With -I curl writes the header into the output file, so there is no body to compare.
            if (!row.head) {
                // curl makes no file for an empty body.
                std::ifstream in(output, std::ios::binary);
                // A file that does not exist reads as an empty string, which is what a row without
                // a body expects.
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), row.body);
            }
        }
        if (!row.nextUrl.empty()) {
            std::string req, header;
            ASSERT_TRUE(server.request(req, header));
            ASSERT_TRUE(server.request(req, header));
            EXPECT_EQ(askedFor(header), row.nextUrl);
        }
    }
}

// After a response that ends its connection the next request opens a new
// one (the server's next accept); after one that may stay open it reuses it.
TEST_F(NetHttpFraming, ConnectionsCloseOrStayAsTheResponseSays) {
    // One first response and what it does to the connection. closes picks both the script's shape
    // and the connection number expected of the second request; head applies to the first request
    // only.
    struct Case {
        const char* name;
        std::string response;
        bool closes;
        bool head = false;
    };
    const std::string two = "Content-Length: 2\r\n";
    // close counts as a whole list element in any case, so closed and x-close leave the connection
    // open, and it wins over a keep-alive in the same list. HTTP/1.0 needs an explicit keep-alive
    // to stay open. Bytes beyond the end of a response also force a new connection: on a reused
    // one they would be read as the start of the next answer.
    const std::vector<Case> cases = {
            {"Connection: close", with("HTTP/1.1 200 OK", "Connection: close\r\n" + two, "ok"), true},
            {"Connection: CLOSE", with("HTTP/1.1 200 OK", "Connection: CLOSE\r\n" + two, "ok"), true},
            {"Connection: keep-alive, close", with("HTTP/1.1 200 OK", "Connection: keep-alive, close\r\n" + two, "ok"),
             true},
            {"Connection: close with a trailing space", with("HTTP/1.1 200 OK", "Connection: close \r\n" + two, "ok"),
             true},
            {"close on a second Connection line",
             with("HTTP/1.1 200 OK", "Connection: upgrade\r\nConnection: close\r\n" + two, "ok"), true},
            {"Connection folded", with("HTTP/1.1 200 OK", "Connection:\r\n close\r\n" + two, "ok"), true},
            {"Connection: ,close,", with("HTTP/1.1 200 OK", "Connection: ,close,\r\n" + two, "ok"), true},
            {"HTTP/1.0 without keep-alive", with("HTTP/1.0 200 OK", two, "ok"), true},
            {"HTTP/1.0 keep-alive, close", with("HTTP/1.0 200 OK", "Connection: keep-alive, close\r\n" + two, "ok"),
             true},
            {"bytes after a known length", with("HTTP/1.1 200 OK", two, "okEXTRA"), true},
            {"bytes after the last chunk", with("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", kChunks + "EXTRA"),
             true},
            {"bytes after a 204", with("HTTP/1.1 204 No Content", "", "stray"), true},
            {"bytes after a HEAD answer", with("HTTP/1.1 200 OK", "Content-Length: 5\r\n", "hello"), true, true},
            {"HTTP/1.1 without Connection", with("HTTP/1.1 200 OK", two, "ok"), false},
            {"Connection: keep-alive", with("HTTP/1.1 200 OK", "Connection: keep-alive\r\n" + two, "ok"), false},
            {"Connection: closed", with("HTTP/1.1 200 OK", "Connection: closed\r\n" + two, "ok"), false},
            {"Connection: x-close", with("HTTP/1.1 200 OK", "Connection: x-close\r\n" + two, "ok"), false},
            {"HTTP/1.0 keep-alive", with("HTTP/1.0 200 OK", "Connection: keep-alive\r\n" + two, "ok"), false},
            {"HTTP/1.0 Keep-Alive", with("HTTP/1.0 200 OK", "Connection: Keep-Alive\r\n" + two, "ok"), false},
            {"chunked", with("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", kChunks), false},
            {"204", with("HTTP/1.1 204 No Content", "", ""), false},
            {"304", with("HTTP/1.1 304 Not Modified", "Content-Length: 5\r\n", ""), false},
            {"HEAD answer", with("HTTP/1.1 200 OK", "Content-Length: 5\r\n", ""), false, true},
    };
    // The body differs from those of the first responses, so bytes left over from the first answer
    // cannot pass for the second.
    const std::string second = "[\"send\"," + json(with("HTTP/1.1 200 OK", "Content-Length: 3\r\n", "2nd")) + "]";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves its list open, so the second exchange can be added either inside it or after it.
        // No close step follows the answer, unlike in script().
        const std::string first = R"([["req"],["send",)" + json(c.response) + "]";
        // When the connection must end, the second request is scripted on a connection of its own;
        // otherwise it follows as further steps in the first list. A client that chooses wrongly
        // finds no matching step where it sends its second request.
        ScriptServer server(c.closes ? "[" + first + "],[[\"req\"]," + second + "]]"
                                     : "[" + first + ",[\"req\"]," + second + "]]");
        ASSERT_GT(server.port(), 0);
        NetHttpRefT* ref = make();
        // Asks for the connection to be kept between requests, so that closing it is down to the
        // response. Both requests go through the same ref, which is what makes reuse possible.
        control(ref, "keep", 1);
        control(ref, "time", 5000);
        const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
        std::string body;
        ASSERT_EQ(NetHttpGet(ref, address.c_str(), c.head ? 1 : 0), 0);
        EXPECT_EQ(readAll(ref, body), c.head ? kNetHttpHeadOnly : kNetHttpComplete);
        body.clear();
        ASSERT_EQ(NetHttpGet(ref, address.c_str(), 0), 0);
        EXPECT_EQ(readAll(ref, body), kNetHttpComplete);
        EXPECT_EQ(body, "2nd");
        std::string req, header;
        ASSERT_TRUE(server.request(req, header));
        // req names the connection it came on. The space behind the digit belongs to the match, so
        // 1 is not taken for 10 or above.
        EXPECT_EQ(req.rfind("REQ 0 ", 0), 0u) << req;
        ASSERT_TRUE(server.request(req, header));
        // This number tells reuse from a new connection: a kept one shows 0 again, and one opened
        // after a close shows 1.
        EXPECT_EQ(req.rfind(c.closes ? "REQ 1 " : "REQ 0 ", 0), 0u) << req;
    }
}

}  // namespace
