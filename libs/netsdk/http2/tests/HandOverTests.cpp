/*
 * Runs NetHttp requests against a scripted python3-h2 server on localhost and checks both ends:
 * what the client reports, and the lines the server printed. The NetHttp tests take an "hvrs" of 2
 * as the sign that a request went over to HTTP/2, and rely on the driving loops to keep the client
 * moving. Stream ids serve as evidence of connection reuse, because a client's ids run 1, 3, 5 and
 * start again at 1 on a new connection. The last test leaves NetHttp out and gives the HTTP/2
 * client a TLS connection that is already up.
 */
#include "H2Server.h"

#include <netsdk/http/NetHttp.h>
#include <netsdk/tls/NetSsl.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

namespace {

using namespace http2test;

// The body pieces and the final value a NetHttp write callback saw.
struct Written {
    std::string body;
    // Stays 0 until a negative length arrives, so a nonzero value doubles as the "finished" flag
    // that the tests poll.
    std::int32_t last = 0;
    static std::int32_t write(NetHttpRefT*, const NetHttpWriteCbInfoT*, const char* data, std::int32_t length,
                              void* user) {
        auto* self = static_cast<Written*>(user);
        if (length < 0) self->last = length;
        else self->body.append(data, static_cast<std::size_t>(length));
        return 0;
    }
};

// NetHttp requests that ALPN hands over to the HTTP/2 client.
class NetHttp2HandOver : public Http2Peers {
protected:
    void SetUp() override {
        Http2Peers::SetUp();
        if (!havePythonH2()) GTEST_SKIP() << "python3-h2 and python3-hyperframe required";
    }
    // The checks are EXPECT rather than ASSERT because a fatal assertion cannot be used in a
    // function that returns a value.
    NetHttpRefT* makeH2() {
        NetHttpRefT* ref = make();
        EXPECT_EQ(httptest::control(ref, "hvrs", 2), 0);
        EXPECT_EQ(httptest::control(ref, "keep", 1), 0);
        return ref;
    }
    // Outlives the instances, whose destroy may still report to it.
    Written& written() { return mWritten.emplace_back(); }
    // A deque because emplace_back leaves references to older elements valid. Their addresses are
    // held as callback user pointers, which a growing vector would leave dangling.
    std::deque<Written> mWritten;
};

TEST_F(NetHttp2HandOver, KeptAliveRequestsFreeTheirStreams) {
    // Far more requests than the 100 stream records, all on one connection.
    H2Server server("");
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = makeH2();
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(NetHttpGet(ref, server.url("/n" + std::to_string(i)).c_str(), 0), 0);
        std::string body;
        ASSERT_EQ(httptest::readAll(ref, body, 30000), kNetHttpComplete);
        EXPECT_EQ(body, "ok");
        // Request i must arrive as stream 2 * i + 1, so i = 149 is stream 299. A second connection
        // would have restarted the count at 1.
        ASSERT_TRUE(server.waitFor("REQUEST " + std::to_string(2 * i + 1) + " GET /n" + std::to_string(i)))
                << server.log();
    }
    EXPECT_EQ(httptest::status(ref, "hvrs"), 2);
    // 150 requests have completed by now, so a value of 1 shows that finished streams do not pile
    // up.
    EXPECT_EQ(httptest::status(ref, "nstm"), 1);
}

TEST_F(NetHttp2HandOver, RequestAfterAnAbandonedOneCompletes) {
    // /big sends more than a stream buffer holds and never ends; /hang is
    // never answered. A request reset before it is answered stays so.
    const char* scenario = R"(
def answer(stream, headers):
    if headers[':path'] == '/big':
        h2c.send_headers(stream, [(':status', '200')])
        for i in range(5):
            h2c.send_data(stream, bytes(16384))
        out()
    elif headers[':path'] != '/hang':
        respond(stream)
def on_request(stream, headers):
    try:
        answer(stream, headers)
    except (h2.exceptions.StreamClosedError, h2.exceptions.StreamIDTooLowError):
        pass
)";
    struct Case {
        const char* name;
        const char* first;
        bool waitForHeader;     // abandoned once its header is in
        const char* firstLine;  // abandoned once the server printed this; neither: right after the hand-over
        bool otherServer;       // the next request goes to another port
        // Printed by the server that gets the second request. In the "/big" case it is the reset
        // of the abandoned stream 1, where 8 is HTTP/2's CANCEL code.
        const char* serverLine;
    };
    // On the same connection the second request is stream 3. With another port it opens a new
    // connection, hence "REQUEST 1" in the last case.
    const Case cases[] = {
            {"right after the hand-over", "/x", false, nullptr, false, "REQUEST 3 GET /next"},
            {"with its body unread", "/big", true, nullptr, false, "RST_STREAM 1 8"},
            {"unanswered, then another port", "/hang", false, "REQUEST 1 GET /hang", true, "REQUEST 1 GET /next"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H2Server first(scenario);
        H2Server second(scenario);
        ASSERT_GT(first.port(), 0);
        ASSERT_GT(second.port(), 0);
        NetHttpRefT* ref = makeH2();
        // Both with write callbacks: the abandoned stream's end must not reach the next one's.
        ASSERT_EQ(NetHttpRequestWithCallbacks(ref, first.url(c.first).c_str(), nullptr, 0, kNetHttpGet, Written::write,
                                              nullptr, nullptr, &written()),
                  0);
        ASSERT_TRUE(httptest::driveUntil(ref, [&] {
            // Checked first in all cases, so the request is never abandoned before the hand-over.
            if (httptest::status(ref, "hvrs") != 2) return false;
            if (c.waitForHeader) return httptest::status(ref, "code") == 200;
            // The wait is kept to 10 ms because the request may still need driving before the
            // server can print its line. A long wait here would hold up the client it depends on.
            return c.firstLine == nullptr || first.waitFor(c.firstLine, 10);
        }));
        H2Server& next = c.otherServer ? second : first;
        Written& seen = written();
        // Starting a second request on the same ref is what abandons the first. It gets its own
        // record, so a late report from the old stream cannot pass for this one's end.
        ASSERT_EQ(NetHttpRequestWithCallbacks(ref, next.url("/next").c_str(), nullptr, 0, kNetHttpGet, Written::write,
                                              nullptr, nullptr, &seen),
                  0);
        ASSERT_TRUE(httptest::driveUntil(
                ref, [&] { return seen.last != 0; }, 20000))
                << next.log();
        EXPECT_EQ(seen.last, kNetHttpComplete);
        EXPECT_EQ(seen.body, "ok");
        EXPECT_EQ(httptest::status(ref, "code"), 200);
        EXPECT_TRUE(next.waitFor(c.serverLine)) << next.log();
    }
}

TEST_F(NetHttp2HandOver, RedirectShowsOnlyTheFinalAnswer) {
    const char* scenario = R"(
def on_request(stream, headers):
    if headers[':path'] == '/moved':
        h2c.send_headers(stream, [(':status', '301'), ('location', '/there'), ('content-length', '5')])
        h2c.send_data(stream, b'moved', end_stream=True)
        out()
    else:
        respond(stream, b'arrived')
)";
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "RecvWhole" : "Recv");
        H2Server server(scenario);
        ASSERT_GT(server.port(), 0);
        NetHttpRefT* ref = makeH2();
        ASSERT_EQ(NetHttpGet(ref, server.url("/moved").c_str(), 0), 0);
        // Collects the codes seen on all polls, not just the last, so a 301 that showed up briefly
        // would still fail the comparison below.
        std::set<std::int32_t> codes;
        std::string body;
        std::int32_t last = 0;
        ASSERT_TRUE(httptest::driveUntil(ref, [&] {
            const std::int32_t code = httptest::status(ref, "code");
            if (code > 0) codes.insert(code);
            // Stored negated to tell "done" states apart: a redirect reported as done would leave
            // -301 in the set, and a done without a code would leave 0.
            if (httptest::status(ref, "done") != 0) codes.insert(-code);
            char piece[64];
            if (whole) {
                // Gives nothing usable until the answer is whole, so the loop goes on while it
                // returns kNetHttpNotYet. The body is then taken as zero-terminated text.
                last = NetHttpRecvWhole(ref, piece, sizeof piece);
                if (last >= 0) body = piece;
                return last != kNetHttpNotYet;
            }
            // Drains what is there now. The value that stops the loop decides what follows: 0 or
            // kNetHttpNotYet means drive on, anything else is the final result.
            while ((last = NetHttpRecv(ref, piece, 1, sizeof piece)) > 0)
                body.append(piece, static_cast<std::size_t>(last));
            return last != 0 && last != kNetHttpNotYet;
        }));
        // Negative: the code seen with 'done' set.
        EXPECT_EQ(codes, (std::set<std::int32_t>{-200, 200}));
        EXPECT_EQ(body, "arrived");
        // The whole-body call returns the length, 7 for "arrived", while the piecewise one ends
        // with the completion code.
        EXPECT_EQ(last, whole ? 7 : kNetHttpComplete);
        EXPECT_TRUE(server.waitFor("REQUEST 3 GET /there")) << server.log();
    }
}

TEST_F(NetHttp2HandOver, BodySentWhileAnotherThreadUpdates) {
    // After the first body the server's stream windows shrink to 1024
    // bytes, so the second body's first part waits for window updates.
    H2Server server(R"(
import hashlib, h2.settings
def on_request(stream, headers):
    pass
def on_body(stream, body):
    if stream == 1:
        h2c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1024})
    respond(stream, hashlib.sha256(body).hexdigest().encode())
)");
    ASSERT_GT(server.port(), 0);
    NetHttpRefT* ref = makeH2();
    // 65536 bytes is one more than HTTP/2's default window of 65535, so even the first body needs
    // a window update to finish.
    std::string data(1 << 16, '\0');
    // i * 13 alone repeats every 256 bytes. The i / 1000 term shifts the pattern, so a piece that
    // is lost, doubled or out of place is far more likely to change the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 1000);
    const std::string digest = tlstest::sha256Hex(data.data(), data.size());
    // Both posts share one connection. The server queues its smaller window ahead of the first
    // answer, so the client has received it by the time the second post starts.
    for (const int stream : {1, 3}) {
        SCOPED_TRACE(stream);
        // Returns how much of the body was taken at once. The sender thread continues from that
        // offset.
        const std::int32_t copied =
                NetHttpPost(ref, server.url("/up").c_str(), data.data(), static_cast<std::int64_t>(data.size()), 0);
        ASSERT_GT(copied, 0);
        // Atomic because both threads use it while running. The plain variables beside it are read
        // here only after the joins.
        std::atomic<bool> answered{false};
        std::string answer;
        std::int32_t last = 0;
        std::thread updater([&] {
            last = httptest::readAll(ref, answer, 60000);
            answered = true;
        });
        std::size_t sent = static_cast<std::size_t>(copied);
        std::int32_t failed = 0;
        std::thread sender([&] {
            // Stopping once the updater is done keeps a failed or timed-out request from leaving
            // this loop spinning on a body nobody takes.
            while (sent < data.size() && !answered) {
                const std::int32_t n =
                        NetHttpSend(ref, data.data() + sent,
                                    static_cast<std::int32_t>(std::min<std::size_t>(data.size() - sent, 65536)));
                if (n < 0) {
                    failed = n;
                    break;
                }
                // Zero means no room at the moment, not an error. The pause gives the updater time
                // to move data out, and adding 0 to the offset is harmless.
                if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                sent += static_cast<std::size_t>(n);
            }
        });
        sender.join();
        updater.join();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(sent, data.size());
        EXPECT_EQ(last, kNetHttpComplete);
        EXPECT_EQ(answer, digest);
        EXPECT_TRUE(server.waitFor("BODY " + std::to_string(stream) + " " + digest + " 65536")) << server.log();
    }
}

TEST_F(NetHttp2HandOver, TwoRequestsRightAfterTakingOverTheConnection) {
    H2Server server("");
    ASSERT_GT(server.port(), 0);
    NetSSLRef* ssl = NetSSLCreate();
    ASSERT_NE(ssl, nullptr);
    char alpn[] = "h2";
    NetSSLControl(ssl, TolmFourCc("alpn"), 0, 0, alpn);
    ASSERT_EQ(NetSSLConnect(ssl, 1, "localhost", 0, server.port()), 0);
    // Ends on any nonzero status, so it is also true for a failed connection. The sign is checked
    // separately before the import.
    const bool up =
            httptest::stepUntil([ssl] { NetSSLUpdate(ssl); },
                                [ssl] { return NetSSLStatus(ssl, TolmFourCc("stat"), nullptr, 0) != 0; }, 30000);
    NetHttp2RefT* ref = make2();
    if (up && NetSSLStatus(ssl, TolmFourCc("stat"), nullptr, 0) > 0) {
        EXPECT_EQ(control(ref, "impt", 0, ssl), 0);
    }
    NetSSLDestroy(ssl);  // the HTTP/2 client keeps its own reference
    ASSERT_TRUE(up);
    // Both before the update that sends the connection preface.
    std::int32_t ids[2] = {-1, -1};
    // Neither request has been driven yet, so both must wait in the client and still go out after
    // the preface, in order, as streams 1 and 3.
    ASSERT_EQ(NetHttp2RequestPlain(ref, server.url("/a").c_str(), nullptr, 0, kNetHttpGet, &ids[0]), 0);
    ASSERT_EQ(NetHttp2RequestPlain(ref, server.url("/b").c_str(), nullptr, 0, kNetHttpGet, &ids[1]), 0);
    // The streams are read one after the other, so the second answer may arrive while the first is
    // being read and must be kept for its own id.
    for (const std::int32_t id : ids) {
        std::string body;
        EXPECT_EQ(readAll(ref, id, body, 20000), kNetHttp2Complete) << server.log();
        EXPECT_EQ(body, "ok");
    }
    EXPECT_TRUE(server.waitFor("REQUEST 3 GET /b")) << server.log();
}

}  // namespace
