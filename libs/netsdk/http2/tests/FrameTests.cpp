/*
 * Runs the HTTP/2 client against small scripted Python servers and compares what both sides saw. A
 * typical test starts a server from a script, makes a request, drives updates until the stream
 * ends, then checks the client's results and selectors and waits for the matching line in the
 * server's log. The request comes before the updates because updating is what moves the connection
 * forward. Some tests go through NetHttp with 'hvrs' 2 to cover the hand-over, and time-outs are
 * reached by moving the instance's tick clock instead of waiting.
 */
#include "H2Server.h"

#include <netsdk/http/NetHttp.h>

namespace {

using namespace http2test;

// The fixture adds one condition to its base: without the Python HTTP/2 modules the test body is
// skipped, also for the tests here that start no HTTP/2 server.
class NetHttp2Frames : public Http2Peers {
protected:
    void SetUp() override {
        Http2Peers::SetUp();
        if (!havePythonH2()) GTEST_SKIP() << "python3-h2 and python3-hyperframe required";
    }
};

// What the server does after the request, and the frame our client must
// answer with (a GOAWAY code, or RST_STREAM on stream 1), or a normal 200.
struct Case {
    const char* name;
    // Python source for the server. Its on_request runs per request and writes raw frames with
    // frame(type, flags, stream, payload), which lets it send what a well-behaved library would
    // refuse to, or answers normally with respond.
    const char* scenario;
    const char* answer;  // the server's line; null: the response arrives
    // What 'ehtp' must read after a failure; 0 when only the stream was reset and the connection
    // stands. Negative marks a row whose response completes normally although a server line is
    // expected too, as with PING.
    std::int32_t connectionError;
    // Used by the CONTINUATION row. Its block is cut at bytes 3 and 100, first just before the
    // field's name and then inside its value, so the text is only found if the pieces were joined
    // before decoding.
    const char* header = nullptr;  // text the response header must hold
    // Needed where the send window matters. In the SETTINGS row a WINDOW_UPDATE first lifts the
    // stream's window from 65535 to exactly 2^31-1; raising the initial size from 65535 to 65536
    // then adds one to it, which overflows.
    bool post = false;             // a POST whose body is still to come: the stream stays open
    // Makes the window small enough to overrun: of five DATA frames of 16384 bytes the fourth
    // brings the total to 65536, one byte more than 65535.
    bool smallWindow = false;      // stream windows of 65535 bytes
};

// The scope of an error follows the frame's target. A WINDOW_UPDATE of 0 on stream 1 draws
// RST_STREAM 1 1 and leaves the connection error at 0, while the same frame on stream 0 draws a
// GOAWAY with code 1. Bad header blocks end the connection with code 9 even though one stream
// carried them, because all streams share one header table. The last number of an expected line is
// the error code.
const Case kCases[] = {
        {"push promise", R"(
def on_request(stream, headers):
    block = bytes([0x82, 0x84, 0x87, 0x41, 0x09]) + b'localhost'
    frame(5, 4, stream, (2).to_bytes(4, 'big') + block)
)",
         "GOAWAY 1 1", 1},
        {"MAX_FRAME_SIZE 16383",
         "def on_request(stream, headers):\n    frame(4, 0, 0, (5).to_bytes(2, 'big') + (16383).to_bytes(4, 'big'))\n",
         "GOAWAY 1 1", 1},
        {"INITIAL_WINDOW_SIZE 2^31",
         "def on_request(stream, headers):\n    frame(4, 0, 0, (4).to_bytes(2, 'big') + (2**31).to_bytes(4, 'big'))\n",
         "GOAWAY 1 3", 3},
        {"unknown setting ignored",
         "def on_request(stream, headers):\n    frame(4, 0, 0, (0x99).to_bytes(2, 'big') + (5).to_bytes(4, 'big'))\n"
         "    respond(stream)\n",
         nullptr, 0},
        {"WINDOW_UPDATE 0 on a stream",
         "def on_request(stream, headers):\n    frame(8, 0, stream, (0).to_bytes(4, 'big'))\n", "RST_STREAM 1 1", 0},
        {"WINDOW_UPDATE 0 on the connection",
         "def on_request(stream, headers):\n    frame(8, 0, 0, (0).to_bytes(4, 'big'))\n", "GOAWAY 1 1", 1},
        {"stream window past 2^31-1",
         "def on_request(stream, headers):\n    frame(8, 0, stream, (2**31-1).to_bytes(4, 'big'))\n", "RST_STREAM 1 3",
         0},
        {"connection window past 2^31-1",
         "def on_request(stream, headers):\n    frame(8, 0, 0, (2**31-1).to_bytes(4, 'big'))\n", "GOAWAY 1 3", 3},
        {"PADDED DATA without its pad length",
         "def on_request(stream, headers):\n    h2c.send_headers(stream, [(':status', '200')])\n    frame(0, 8, "
         "stream, "
         "b'')\n    frame(0, 0, stream, bytes(8))\n",
         "GOAWAY 1 6", 6},
        {"pad length past the frame",
         "def on_request(stream, headers):\n    h2c.send_headers(stream, [(':status', '200')])\n    frame(0, 8, "
         "stream, "
         "b'\\x05abc')\n",
         "GOAWAY 1 1", 1},
        {"HEADERS too short for its priority",
         "def on_request(stream, headers):\n    frame(1, 0x24, stream, b'\\x00\\x00\\x88')\n", "GOAWAY 1 6", 6},
        {"PRIORITY of four bytes", "def on_request(stream, headers):\n    frame(2, 0, stream, bytes(4))\n",
         "RST_STREAM 1 6", 0},
        {"header value with CR LF",
         "def on_request(stream, headers):\n    frame(1, 5, stream, b'\\x88\\x00\\x01x\\x04a\\r\\nb')\n", "GOAWAY 1 9",
         9},
        {"header block past the decoded-text limit",
         "def on_request(stream, headers):\n    frame(1, 5, stream, b'\\x88' + (b'\\x00\\x01x\\x7f\\x81\\x01' + "
         "bytes([0x61]) * 256) * 9)\n",
         "GOAWAY 1 9", 9},
        {"header block past its accumulation buffer",
         "def on_request(stream, headers):\n    frame(1, 0, stream, b'\\x88')\n    for i in range(3):\n        "
         "frame(9, 0, stream, b'\\x00' * 1000)\n",
         "GOAWAY 1 9", 9},
        {"SETTINGS pushing a send window past 2^31-1",
         "def on_request(stream, headers):\n    frame(8, 0, stream, (2**31-1-65535).to_bytes(4, 'big'))\n    "
         "frame(4, 0, 0, (4).to_bytes(2, 'big') + (65536).to_bytes(4, 'big'))\n",
         "GOAWAY 1 3", 3, nullptr, true},
        {"DATA past the stream's receive window",
         "def on_request(stream, headers):\n    h2c.send_headers(stream, [(':status', '200')])\n    for i in "
         "range(5):\n        frame(0, 0, stream, bytes(16384))\n",
         "RST_STREAM 1 3", 0, nullptr, false, true},
        {"DATA on a stream never opened", "def on_request(stream, headers):\n    frame(0, 0, 9, b'x')\n", "GOAWAY 1 1",
         1},
        {"PING answered with its bytes",
         "def on_request(stream, headers):\n    frame(6, 0, 0, b'abcdefgh')\n    respond(stream)\n",
         "PING_ACK 6162636465666768", -1},
        {"response header block in CONTINUATION frames", R"(
def on_request(stream, headers):
    block = bytes([0x88]) + b'\x00\x06x-long\x7f\x89\x01' + b'v' * 264
    frame(1, 0, stream, block[:3])
    frame(9, 0, stream, block[3:100])
    frame(9, 4, stream, block[100:])
    frame(0, 1, stream, b'ok')
)",
         nullptr, 0, "\r\nx-long: vvvvvvvv"},
};

// A new server and client for each row, so an error that ends one connection can't affect the next
// row. A failed ASSERT leaves the whole test, and the rows after it don't run.
TEST_F(NetHttp2Frames, EachFrameRuleAgainstAScriptedServer) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        H2Server server(c.scenario);
        ASSERT_GT(server.port(), 0);
        NetHttp2RefT* ref = make2();
        // The window is set before the request, as the request is what starts the connection.
        if (c.smallWindow) {
            ASSERT_EQ(control(ref, "wind", 65535), 0);
        }
        std::int32_t id = -1;
        // The result is 0 for both kinds: a GET has no body, and a POST of length -1 has not been
        // given any bytes yet.
        ASSERT_EQ(NetHttp2RequestPlain(ref, server.url().c_str(), nullptr, c.post ? -1 : 0, c.post ? 2 : 1, &id), 0);
        std::string body;
        const std::int32_t last = readAll(ref, id, body, 30000);
        // Rows that end in a normal 200: those with no expected line, and the PING row, which
        // checks the response and the server's line.
        if (c.answer == nullptr || c.connectionError < 0) {
            EXPECT_EQ(last, kNetHttp2Complete) << server.log();
            EXPECT_EQ(body, "ok");
            EXPECT_EQ(status(ref, id, "code"), 200);
            if (c.header != nullptr) {
                char header[2048];
                ASSERT_EQ(status(ref, id, "htxt", header, sizeof header), 0);
                EXPECT_NE(std::string(header).find(c.header), std::string::npos) << header;
            }
            if (c.answer != nullptr) {
                EXPECT_TRUE(server.waitFor(c.answer)) << server.log();
            }
            continue;
        }
        EXPECT_EQ(last, kNetHttp2Failed);
        // The stream fails whether it was reset alone or went down with the connection; only
        // 'ehtp' below tells the two apart.
        EXPECT_EQ(status(ref, id, "done"), -1);
        EXPECT_TRUE(server.waitFor(c.answer)) << server.log();
        EXPECT_EQ(status(ref, -1, "ehtp"), c.connectionError);
    }
}

// The three requests get the ids 1, 3 and 5. The GOAWAY names 3 as the last stream, so 5 has to
// fail at once while 1 and 3 still get their answers.
TEST_F(NetHttp2Frames, GracefulGoawayLetsOlderStreamsFinish) {
    // GOAWAY NO_ERROR with last stream 3 once three requests are in; then
    // streams 1 and 3 are answered.
    H2Server server(R"(
seen = []
def on_request(stream, headers):
    seen.append(stream)
    if len(seen) == 3:
        frame(7, 0, 0, (3).to_bytes(4, 'big') + (0).to_bytes(4, 'big'))
        respond(1, b'one')
        respond(3, b'three')
)");
    ASSERT_GT(server.port(), 0);
    NetHttp2RefT* ref = make2();
    // Turns on the graceful handling of GOAWAY; it must be set before the GOAWAY arrives, and the
    // second half of the test shows the behaviour without it.
    ASSERT_EQ(control(ref, "gcls", 1), 0);
    std::int32_t ids[3];
    for (std::int32_t& id : ids) ASSERT_EQ(NetHttp2RequestPlain(ref, server.url().c_str(), nullptr, 0, 1, &id), 0);
    // 'done' is 0 while a stream runs, 1 when it completed and -1 when it failed, so this waits
    // for either end.
    ASSERT_TRUE(driveUntil(ref, [&] { return status(ref, ids[2], "done") != 0; }));
    EXPECT_EQ(status(ref, ids[2], "done"), -1);
    EXPECT_EQ(status(ref, -1, "lstm"), 3);
    // A GOAWAY with NO_ERROR is not recorded as a connection error, even though stream 5 failed
    // because of it.
    EXPECT_EQ(status(ref, -1, "ehtp"), 0);
    std::int32_t refused = 0;
    // Bodies not yet read keep the connection draining: no new requests.
    EXPECT_EQ(status(ref, -1, "pcls"), 1);
    EXPECT_EQ(NetHttp2RequestPlain(ref, server.url().c_str(), nullptr, 0, 1, &refused), kNetHttp2Draining);
    std::string one, three;
    EXPECT_EQ(readAll(ref, ids[0], one), kNetHttp2Complete);
    EXPECT_EQ(readAll(ref, ids[1], three), kNetHttp2Complete);
    EXPECT_EQ(one, "one");
    EXPECT_EQ(three, "three");
    // Once both are read the connection closes by itself.
    ASSERT_TRUE(driveUntil(ref, [&] { return status(ref, -1, "pcls") == 0; }));
    EXPECT_TRUE(server.waitFor("GOAWAY")) << server.log();

    // Without 'gcls' the same GOAWAY ends every stream still open.
    H2Server plain(R"(
seen = []
def on_request(stream, headers):
    seen.append(stream)
    if len(seen) == 2:
        frame(7, 0, 0, (3).to_bytes(4, 'big') + (0).to_bytes(4, 'big'))
)");
    ASSERT_GT(plain.port(), 0);
    NetHttp2RefT* other = make2();
    for (std::int32_t i = 0; i < 2; ++i)
        ASSERT_EQ(NetHttp2RequestPlain(other, plain.url().c_str(), nullptr, 0, 1, &ids[i]), 0);
    std::string body;
    // Streams 1 and 3 are both within the last stream id 3, and yet both fail, since without
    // graceful closing that id protects no stream.
    EXPECT_EQ(readAll(other, ids[0], body), kNetHttp2Failed);
    EXPECT_EQ(status(other, ids[1], "done"), -1);
}

TEST_F(NetHttp2Frames, MebibytePostThroughTheHandOver) {
    // h2 gives the windows back as the body arrives; the answer names the
    // body's digest.
    H2Server server(R"(
import hashlib
def on_request(stream, headers):
    pass
def on_body(stream, body):
    respond(stream, hashlib.sha256(body).hexdigest().encode())
)");
    ASSERT_GT(server.port(), 0);
    std::string data(1 << 20, '\0');
    // The first term repeats every 256 bytes and the second adds one per 4096-byte block. Block k
    // therefore starts with byte k, and all 256 blocks of the mebibyte differ, so a lost, doubled
    // or swapped block changes the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string digest = tlstest::sha256Hex(data.data(), data.size());
    NetHttpRefT* ref = make();
    ASSERT_EQ(httptest::control(ref, "hvrs", 2), 0);
    // Takes only as much of the body as fits now and returns that count; the rest is sent from
    // that offset.
    const std::int32_t copied = NetHttpPost(ref, server.url("/upload").c_str(), data.data(), 1 << 20, 0);
    ASSERT_GT(copied, 0);
    std::size_t sent = static_cast<std::size_t>(copied);
    ASSERT_TRUE(httptest::driveUntil(ref, [&] {
        while (sent < data.size()) {
            const std::int32_t n =
                    NetHttpSend(ref, data.data() + sent,
                                static_cast<std::int32_t>(std::min<std::size_t>(data.size() - sent, 65536)));
            // 0 means no room or window at the moment, so the predicate returns false and another
            // update runs. A negative result returns true to stop the driving, and the check of
            // 'sent' below then reports the failure.
            if (n <= 0) return n < 0;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }));
    EXPECT_EQ(sent, data.size());
    std::string body;
    EXPECT_EQ(httptest::readAll(ref, body), kNetHttp2Complete);
    EXPECT_EQ(body, digest);
    // The server's own count and digest of the body on stream 1: 1048576 is 1 << 20, all of it and
    // nothing twice.
    EXPECT_TRUE(server.waitFor("BODY 1 " + digest + " 1048576")) << server.log();
    // Reads 2 only when the request really went over HTTP/2; otherwise the test could pass over
    // HTTP/1.1.
    EXPECT_EQ(httptest::status(ref, "hvrs"), 2);
}

// The server is told not to acknowledge the client's SETTINGS. Requests still go out meanwhile, so
// the stream is alive until the deadline passes and then fails with the connection.
TEST_F(NetHttp2Frames, UnacknowledgedSettingsTimeOut) {
    H2Server server("noack = True\ndef on_request(stream, headers):\n    pass\n");
    ASSERT_GT(server.port(), 0);
    NetHttp2RefT* ref = make2();
    std::int32_t id = -1;
    ASSERT_EQ(NetHttp2RequestPlain(ref, server.url().c_str(), nullptr, 0, 1, &id), 0);
    // Driven until the server has the request.
    for (int i = 0; i < 3000 && !server.waitFor("REQUEST 1", 10); ++i) NetHttp2Update(ref);
    NetHttp2Update(ref);
    EXPECT_EQ(status(ref, id, "done"), 0);
    // One tick short of the 60 s deadline nothing happens; at it, GOAWAY.
    NetHttp2TestAdvanceTicks(ref, 59000);
    NetHttp2Update(ref);
    EXPECT_EQ(status(ref, id, "done"), 0);
    // 59000 and 1000 together reach the 60000 ms deadline, and the update after this step is the
    // one that acts on it.
    NetHttp2TestAdvanceTicks(ref, 1000);
    NetHttp2Update(ref);
    EXPECT_EQ(status(ref, id, "done"), -1);
    EXPECT_EQ(status(ref, -1, "ehtp"), kNetHttp2SettingsTimeout);
    EXPECT_TRUE(server.waitFor("GOAWAY 1 4")) << server.log();
}

// The value alone is 40000 bytes, more than two frames of 16384 (32768), so the block needs a
// HEADERS frame and at least two CONTINUATION frames.
TEST_F(NetHttp2Frames, LongRequestHeaderContinuesInContinuationFrames) {
    H2Server server("");
    ASSERT_GT(server.port(), 0);
    // The larger size leaves room for the whole header, which has to be framed in one request
    // call.
    NetHttp2RefT* ref = make2(200000);
    const std::string value(40000, 'h');
    const std::string extra = "x-big: " + value + "\r\n";
    ASSERT_EQ(control(ref, "apnd", 0, const_cast<char*>(extra.c_str())), 0);
    // Huffman coding would shorten the value and with it the number of frames; off, the 40000
    // bytes go out as they are.
    ASSERT_EQ(control(ref, "huff", 0), 0);
    std::int32_t id = -1;
    ASSERT_EQ(NetHttp2RequestPlain(ref, server.url().c_str(), nullptr, 0, 1, &id), 0);
    std::string body;
    EXPECT_EQ(readAll(ref, id, body), kNetHttp2Complete) << server.log();
    EXPECT_EQ(body, "ok");
    // The server must have joined the pieces to the exact value. The log is cut in the message
    // because it holds the value too.
    EXPECT_TRUE(server.waitFor("HDR x-big " + value)) << server.log().substr(0, 2000);
}

// First half of the idle time-out, then the whole. The server never answers the request, so the
// stream stays open and only the clock can end it.
TEST_F(NetHttp2Frames, KeepAlivePingThenIdleTimeOut) {
    H2Server server("def on_request(stream, headers):\n    pass\n");
    ASSERT_GT(server.port(), 0);
    NetHttp2RefT* ref = make2();
    std::int32_t id = -1;
    ASSERT_EQ(NetHttp2RequestPlain(ref, server.url().c_str(), nullptr, 0, 1, &id), 0);
    // Waits for the end of the opening exchange, so that the client has nothing left to send when
    // the clock moves.
    for (int i = 0; i < 3000 && !server.waitFor("SETTINGS_ACK", 10); ++i) NetHttp2Update(ref);
    // Half the time-out without anything sent: a PING of eight zero bytes.
    NetHttp2TestAdvanceTicks(ref, 30000);
    bool pinged = false;
    // The result is kept inside the condition so that the loop stops at the first match and the
    // check after it still knows whether it was found.
    for (int i = 0; i < 3000 && !(pinged = server.waitFor("PING_RECEIVED 0000000000000000", 10)); ++i)
        NetHttp2Update(ref);
    EXPECT_TRUE(pinged) << server.log();
    EXPECT_EQ(status(ref, id, "done"), 0);
    // The whole time-out without data closes the connection as timed out
    // (once more when the PING's answer was the data that just came).
    ASSERT_EQ(control(ref, "ping", 0), 0);
    for (int i = 0; i < 3 && status(ref, -1, "time") == 0; ++i) {
        NetHttp2TestAdvanceTicks(ref, 60000);
        NetHttp2Update(ref);
    }
    EXPECT_EQ(status(ref, -1, "time"), 1);
    EXPECT_EQ(status(ref, id, "done"), -1);
    char body[16];
    // 'done' gives -1 for any failure; the reader's -7 is what tells a time-out from the plain -2.
    EXPECT_EQ(NetHttp2Recv(ref, id, body, 1, sizeof body), kNetHttp2TimedOut);
}

// The body pieces and the final value a NetHttp write callback saw.
struct Collected {
    std::string body;
    // Stays 0 until the final call, so a test can wait for it to change.
    std::int32_t last = 0;
    std::int32_t code = 0;
    static std::int32_t write(NetHttpRefT*, const NetHttpWriteCbInfoT* info, const char* data, std::int32_t length,
                              void* user) {
        auto* self = static_cast<Collected*>(user);
        // A HEAD ends with 1.
        if (length < 0 || (length == 1 && info->type == kNetHttpHead)) self->last = length;
        else self->body.append(data, static_cast<std::size_t>(length));
        self->code = info->code;
        return 0;
    }
};

// The client follows the 302 by itself, and the new request becomes stream 3 on the connection
// that carried stream 1. The caller sees one request with one end.
TEST_F(NetHttp2Frames, RedirectOnTheHandedOverConnection) {
    H2Server server(R"(
def on_request(stream, headers):
    if headers[':path'] == '/moved':
        h2c.send_headers(stream, [(':status', '302'), ('location', '/there'), ('content-length', '5')])
        h2c.send_data(stream, b'moved', end_stream=True)
        out()
    elif headers[':method'] == 'HEAD':
        h2c.send_headers(stream, [(':status', '200'), ('content-length', '7')], end_stream=True)
        out()
    else:
        respond(stream, b'arrived')
)");
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = make();
    ASSERT_EQ(httptest::control(ref, "hvrs", 2), 0);
    Collected seen;
    ASSERT_EQ(NetHttpRequestWithCallbacks(ref, server.url("/moved").c_str(), nullptr, 0, kNetHttpGet, Collected::write,
                                          nullptr, nullptr, &seen),
              0);
    ASSERT_TRUE(httptest::driveUntil(ref, [&] { return seen.last != 0; }));
    // The 302's own body never reaches the callback; the new stream's does.
    EXPECT_EQ(seen.last, kNetHttpComplete);
    EXPECT_EQ(seen.body, "arrived");
    EXPECT_EQ(seen.code, 200);
    // The status belongs to the last response, not to the redirect.
    EXPECT_EQ(httptest::status(ref, "code"), 200);
    // Stream 3 shows that the connection was reused, as a new one would start at 1 again; /there
    // is the location resolved against the old URL.
    EXPECT_TRUE(server.waitFor("REQUEST 3 GET /there")) << server.log();

    // HEAD ends with 1 through the callback and -4 from the reader.
    Collected head;
    // The server announces a content-length of 7 but sends no body, which is right for HEAD, so
    // the client must not wait for those bytes.
    ASSERT_EQ(NetHttpRequestWithCallbacks(ref, server.url("/x").c_str(), nullptr, 0, kNetHttpHead, Collected::write,
                                          nullptr, nullptr, &head),
              0);
    ASSERT_TRUE(httptest::driveUntil(ref, [&] { return head.last != 0; }));
    EXPECT_EQ(head.last, 1);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(NetHttpRecv(ref, nullptr, 1, 10), kNetHttp2HeadOnly);
}

// No update is run here, so nothing is sent or received and the checks see only what the calls
// themselves do: refusals, the framed request and the selectors before a response.
TEST_F(NetHttp2Frames, RefusalsAndSelectorsBeforeAnswers) {
    NetHttp2RefT* ref = make2(1000);
    // 1000 is below the minimum, so the size becomes 16384, and the reserve of 84 is added: 16468.
    EXPECT_EQ(status(ref, -1, "imax"), 16384 + kNetHttp2Reserve);
    std::int32_t id = 0;
    // Everything else about this request is valid; it is the null stream id place that gives -2.
    EXPECT_EQ(
            NetHttp2Request(ref, "http://127.0.0.1:1/", nullptr, 0, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr),
            -2);
    // CR LF in the URL would let its text start a header line of its own, so it counts as a bad
    // URL and the id is set to -1.
    EXPECT_EQ(NetHttp2RequestPlain(ref, "http://127.0.0.1:1/a\r\nx: y", nullptr, 0, 1, &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(NetHttp2RequestPlain(ref, "http://127.0.0.1:1/", nullptr, 0, 7, &id), -1);
    // A whole initial body above the frame size is refused.
    const std::string big(16385, 'b');
    // One byte above the frame size of 16384. A whole initial body is not split, so it is refused.
    EXPECT_EQ(NetHttp2RequestPlain(ref, "http://127.0.0.1:1/", big.data(), 16385, 2, &id), -3);

    // The three body bytes are framed at once and counted in the result. The id is 1, so the
    // refused requests above used up no ids.
    ASSERT_EQ(NetHttp2RequestPlain(ref, "http://127.0.0.1:1/dir/page", "abc", 3, 2, &id), 3);
    EXPECT_EQ(id, 1);
    char text[2048];
    // rfind from position 0 compared with 0 is a prefix test: these fields must come first and in
    // this order, and others may follow.
    ASSERT_EQ(status(ref, id, "rtxt", text, sizeof text), 0);
    EXPECT_EQ(std::string(text).rfind(":method: POST\r\n:path: /dir/page\r\n:scheme: http\r\n"
                                      ":authority: 127.0.0.1:1\r\ncontent-length: 3\r\n",
                                      0),
              0u)
            << text;
    // The state follows what was framed and not what was sent: the body is complete, so the
    // client's side is closed already.
    EXPECT_EQ(status(ref, id, "strm"), kNetHttp2StreamHalfClosedLocal);
    EXPECT_EQ(status(ref, id, "htxt"), -2);
    char location[256];
    EXPECT_EQ(
            NetHttp2ResolveLocation(ref, ":status: 302\r\nlocation: next?q=1\r\n", location, sizeof location, nullptr),
            0);
    EXPECT_STREQ(location, "http://127.0.0.1:1/next?q=1");
    EXPECT_EQ(NetHttp2ResolveLocation(ref, ":status: 302\r\nlocation: https://other/x\r\n", location, sizeof location,
                                      nullptr),
              0);
    EXPECT_STREQ(location, "https://other/x");
    // Resolved as references against the connection's root.
    for (const auto& [reference, expected] :
         std::vector<std::pair<std::string, std::string>>{{"../up/./x", "http://127.0.0.1:1/up/x"},
                                                          {"?q", "http://127.0.0.1:1/?q"},
                                                          {"//other:8/p#f", "http://other:8/p"}}) {
        // In the first, '..' can't climb above the root and '.' drops out. The second keeps the
        // root path and adds the query. The third takes only the scheme from the connection and
        // loses its fragment.
        const std::string header = ":status: 302\r\nlocation: " + reference + "\r\n";
        ASSERT_EQ(NetHttp2ResolveLocation(ref, header.c_str(), location, sizeof location, nullptr), 0) << reference;
        EXPECT_EQ(location, expected);
    }

    EXPECT_EQ(NetHttp2Send(ref, 99, "x", 1), -1);
    EXPECT_EQ(NetHttp2Send(ref, id, "x", 1), -1);  // its body is complete
    char body[8];
    EXPECT_EQ(NetHttp2Recv(ref, 99, body, 1, 8), kNetHttp2Failed);
    // The stream is known and nothing has arrived, so this is 0, to be tried again, and not the
    // failure of the unknown stream above.
    EXPECT_EQ(NetHttp2Recv(ref, id, body, 1, 8), 0);
    EXPECT_EQ(control(ref, "obuf", 50000), 0);
    EXPECT_EQ(control(ref, "obuf", -5), -1);
    EXPECT_EQ(control(ref, "ibuf", 40000), 0);
    // The reserve is added to a changed size as well: 40084.
    EXPECT_EQ(status(ref, -1, "imax"), 40000 + kNetHttp2Reserve);
    EXPECT_EQ(NetHttp2FreeStream(ref, id), 0);
    EXPECT_EQ(status(ref, -1, "nstm"), 0);
}

// Setting 'hvrs' to 2 is an offer only; the version read back is the one used, here 1, and the
// request text confirms it.
TEST_F(NetHttp2Frames, HttpOneWhenAlpnPicksNoH2) {
    // A TLS server without ALPN: 'hvrs' 2 offers h2 but the request stays on HTTP/1.1.
    httptest::ScriptServer server(R"([[["req"], ["send", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"]]])",
                                  &TestPki::get().rsaLeaf);
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = make();
    ASSERT_EQ(httptest::control(ref, "hvrs", 2), 0);
    ASSERT_EQ(NetHttpGet(ref, ("https://localhost:" + std::to_string(server.port()) + "/one").c_str(), 0), 0);
    std::string body;
    EXPECT_EQ(httptest::readAll(ref, body), kNetHttpComplete);
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(httptest::status(ref, "hvrs"), 1);
    std::string request, header;
    ASSERT_TRUE(server.request(request, header));
    EXPECT_NE(header.find("GET /one HTTP/1.1"), std::string::npos) << header;
}

// The final length a write callback saw.
std::int32_t recordLast(NetHttp2RefT*, const NetHttp2WriteCbInfoT*, const char*, std::int32_t length, void* user) {
    // Body pieces are passed over, so the value stays 0 until the stream's end.
    if (length < 0) *static_cast<std::int32_t*>(user) = length;
    return 0;
}

// The time-out has to cover the TLS handshake as well as the TCP connect, since the server accepts
// and then stays silent.
TEST_F(NetHttp2Frames, ConnectTimeOutOnTheMovedClock) {
    // TCP is accepted, TLS never answered.
    httptest::ScriptServer server(R"([[["sleep", 60]]])");
    ASSERT_GT(server.port(), 0);
    NetHttp2RefT* ref = make2();
    ASSERT_EQ(control(ref, "time", 5000), 0);
    std::int32_t last = 0;
    std::int32_t id = -1;
    ASSERT_EQ(NetHttp2RequestWithWrite(ref, ("https://localhost:" + std::to_string(server.port()) + "/").c_str(),
                                       nullptr, 0, 1, &id, recordLast, &last),
              0);
    // Lets the connect get as far as it can; the stream must still be waiting, which shows that it
    // is the clock step that ends it.
    for (int i = 0; i < 50; ++i) NetHttp2Update(ref);
    EXPECT_EQ(status(ref, id, "done"), 0);
    NetHttp2TestAdvanceTicks(ref, 5000);
    NetHttp2Update(ref);
    EXPECT_EQ(status(ref, -1, "time"), 1);
    EXPECT_EQ(status(ref, id, "done"), -1);
    // The callback and the reader report the same -7, so callers of both kinds can tell a time-out
    // from another failure.
    EXPECT_EQ(last, kNetHttp2TimedOut);
    char body[8];
    EXPECT_EQ(NetHttp2Recv(ref, id, body, 1, sizeof body), kNetHttp2TimedOut);
}

// A write callback's body and final calls.
struct Written {
    std::string body;
    // A list and not just the last value, so that an end reported twice shows up as a second
    // entry.
    std::vector<std::int32_t> ends;
    static std::int32_t write(NetHttp2RefT*, const NetHttp2WriteCbInfoT*, const char* data, std::int32_t length,
                              void* user) {
        auto* self = static_cast<Written*>(user);
        if (length < 0) self->ends.push_back(length);
        else self->body.append(data, static_cast<std::size_t>(length));
        return 0;
    }
};

// A reset after END_STREAM only ends the client's side. The response was already whole, so it must
// neither fail nor lose the body still waiting to be read.
TEST_F(NetHttp2Frames, ResetAfterACompleteResponseKeepsIt) {
    // The whole response, then RST_STREAM NO_ERROR, in one TLS record: the
    // reset is read before the body is.
    H2Server server(R"(
def on_request(stream, headers):
    body = b'body of %d' % stream
    h2c.send_headers(stream, [(':status', '200'), ('content-length', str(len(body)))])
    h2c.send_data(stream, body, end_stream=True)
    conn.sendall(h2c.data_to_send() + bytes([0, 0, 4, 3, 0]) + stream.to_bytes(4, 'big') + bytes(4))
)");
    ASSERT_GT(server.port(), 0);
    NetHttp2RefT* ref = make2();
    struct Way {
        const char* name;
        bool callback;
        bool post;  // a body of unknown length still to send
    };
    const Way ways[] = {{"read GET", false, false}, {"write callback GET", true, false}, {"read POST", false, true}};
    Written written;
    std::int32_t ids[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const Way& way = ways[i];
        // The three requests share one connection and 'written', but only the second has the
        // callback, so no other stream's body gets into it.
        ASSERT_EQ(NetHttp2RequestWithWrite(ref, server.url().c_str(), nullptr, way.post ? -1 : 0, way.post ? 2 : 1,
                                           &ids[i], way.callback ? Written::write : nullptr, &written),
                  0);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(ways[i].name);
        const std::int32_t id = ids[i];
        std::string body;
        if (ways[i].callback) {
            ASSERT_TRUE(driveUntil(ref, [&] { return status(ref, id, "done") != 0; }));
            body = written.body;
            EXPECT_EQ(written.ends, std::vector<std::int32_t>{kNetHttp2Complete});
        } else {
            // Waits for the closed state without reading, so the reset has been handled while the
            // body is still in the buffer; only then does the read prove that the body was kept.
            ASSERT_TRUE(driveUntil(ref, [&] { return status(ref, id, "strm") == kNetHttp2StreamClosed; }));
            EXPECT_EQ(readAll(ref, id, body), kNetHttp2Complete);
        }
        EXPECT_EQ(body, "body of " + std::to_string(id));
        EXPECT_EQ(status(ref, id, "code"), 200);
        EXPECT_EQ(status(ref, id, "done"), 1);
        EXPECT_EQ(status(ref, id, "body"), static_cast<std::int32_t>(body.size()));
        if (ways[i].post) {
            // The POST's own body was never ended, but the reset closed the stream, so nothing
            // more can be sent on it.
            EXPECT_EQ(NetHttp2Send(ref, id, "x", 1), -1);
        }
    }
}

// The first stream's callback asks another server for the next request,
// at its first body piece or at its end.
struct Chain {
    std::string next;
    bool atPiece = false;
    Written first, second;
    // 0 until the next request was tried, then its id, or -1 if it was refused. The callback asks
    // only while it is 0, so one chain makes one request.
    std::int32_t nextId = 0;
    static std::int32_t write(NetHttp2RefT* ref, const NetHttp2WriteCbInfoT* info, const char* data,
                              std::int32_t length, void* user) {
        auto* self = static_cast<Chain*>(user);
        // Recorded before the new request, because that request may end the stream this call is
        // about.
        Written::write(ref, info, data, length, &self->first);
        // 8 is the length of "from one", which arrives as one piece. A call with -2, as when the
        // first stream fails through the move, matches neither value and starts nothing.
        if (self->nextId == 0 && length == (self->atPiece ? 8 : kNetHttp2Complete)) {
            std::int32_t id = -1;
            if (NetHttp2RequestWithWrite(ref, self->next.c_str(), nullptr, 0, 1, &id, Written::write, &self->second) !=
                0)
                id = -1;
            self->nextId = id;
        }
        return 0;
    }
};

// A callback may send the instance to another server while the update that called it is still
// running. The update must then go on with the new connection and leave the old one's data alone.
TEST_F(NetHttp2Frames, WriteCallbackMayMoveTheConnection) {
    for (const bool atPiece : {false, true}) {
        SCOPED_TRACE(atPiece ? "at the body piece" : "at the end");
        H2Server one("def on_request(stream, headers):\n    respond(stream, b'from one')\n");
        H2Server two("def on_request(stream, headers):\n    respond(stream, b'from two')\n");
        ASSERT_GT(one.port(), 0);
        ASSERT_GT(two.port(), 0);
        NetHttp2RefT* ref = make2();
        Chain chain;
        chain.next = two.url("/next");
        chain.atPiece = atPiece;
        std::int32_t id = -1;
        ASSERT_EQ(NetHttp2RequestWithWrite(ref, one.url().c_str(), nullptr, 0, 1, &id, Chain::write, &chain), 0);
        // Also stops when the request made in the callback was refused, as the second stream would
        // then never end.
        ASSERT_TRUE(driveUntil(ref, [&] { return !chain.second.ends.empty() || chain.nextId < 0; }));
        EXPECT_EQ(chain.first.body, "from one");
        // Moved before its end, the first stream fails with its connection.
        EXPECT_EQ(chain.first.ends, std::vector<std::int32_t>{atPiece ? kNetHttp2Failed : kNetHttp2Complete});
        // Ids start over at 1 with the new connection, though the first server's stream had the id
        // 1 as well.
        EXPECT_EQ(chain.nextId, 1);
        EXPECT_EQ(chain.second.body, "from two");
        EXPECT_EQ(chain.second.ends, std::vector<std::int32_t>{kNetHttp2Complete});
        EXPECT_EQ(status(ref, -1, "port"), two.port());
        EXPECT_TRUE(one.waitFor("GOAWAY")) << one.log();
        EXPECT_TRUE(two.waitFor("REQUEST 1 GET /next")) << two.log();
    }
}

TEST_F(NetHttp2Frames, PeerLimitOnConcurrentStreams) {
    H2Server server(R"(
import h2.settings
settings = {h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 2}
def on_request(stream, headers):
    pass
)");
    ASSERT_GT(server.port(), 0);
    NetHttp2RefT* ref = make2();
    std::int32_t ids[2];
    for (std::int32_t& id : ids) ASSERT_EQ(NetHttp2RequestPlain(ref, server.url().c_str(), nullptr, 0, 1, &id), 0);
    // Both SETTINGS frames acknowledged: the limit of 2 is in force.
    for (int acks = 0; acks < 2; ++acks) {
        bool acked = false;
        for (int i = 0; i < 3000 && !(acked = server.waitFor("SETTINGS_ACK", 10)); ++i) NetHttp2Update(ref);
        ASSERT_TRUE(acked) << server.log();
    }
    std::int32_t third = 0;
    // Two open streams meet the limit of 2, so the call itself refuses and nothing goes to the
    // server.
    EXPECT_EQ(NetHttp2RequestPlain(ref, server.url().c_str(), nullptr, 0, 1, &third), -1);
    EXPECT_EQ(third, -1);
    // A closed stream no longer counts, though its record stays.
    ASSERT_EQ(NetHttp2ResetStream(ref, ids[0]), 0);
    EXPECT_EQ(NetHttp2RequestPlain(ref, server.url().c_str(), nullptr, 0, 1, &third), 0);
    // The ids used so far are 1 and 3. The refused request took none, and the id of the reset
    // stream is not used again.
    EXPECT_EQ(third, 5);
    // Counts the records in the array, the reset stream's included, while the peer's limit counts
    // only the two that are not closed.
    EXPECT_EQ(status(ref, -1, "nstm"), 3);
    bool asked = false;
    for (int i = 0; i < 3000 && !(asked = server.waitFor("REQUEST 5", 10)); ++i) NetHttp2Update(ref);
    EXPECT_TRUE(asked) << server.log();
}

}  // namespace
