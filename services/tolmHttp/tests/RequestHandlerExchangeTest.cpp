// Buffered requests pumped over a connection against the python3 server of the test peers:
// request preparation as the server saw it, decoding, ranges, limits, failures and TLS.

#include <netsdk/tls/NetSsl.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/tolmHttp/HttpDebugLog.h>
#include <vel/services/tolmHttp/TolmDownloadRequestHandler.h>
#include <vel/services/tolmHttp/TolmHttpConnection.h>

#include <nlohmann/json.hpp>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TolmHttpTestPeers.h"

namespace {

using namespace vel::services;
using namespace vel::services::tolmHttp;
using namespace tolmhttp_test;
using vel::LogSeverity;

// Counts what reaches the poster and the completion; keeps the posted tasks until run.
struct Outcome {
    int posts = 0;
    int runs = 0;
    std::vector<vel::foundation::UniqueFunction<void()>> posted;
    std::optional<HttpResultPair> result;

    void runPosted() {
        for (auto& task : posted) task();
        posted.clear();
    }
};

class RecordingHandler : public TolmDownloadRequestHandler {
public:
    RecordingHandler(uint32_t id, HttpRequest&& request, const std::shared_ptr<Outcome>& outcome)
        : TolmDownloadRequestHandler(
                  id, std::move(request),
                  Completion(
                          [outcome](HttpResultPair&& pair) {
                              ++outcome->runs;
                              outcome->result = std::move(pair);
                          },
                          VEL_SOURCE_LOCATION),
                  [outcome](vel::foundation::UniqueFunction<void()>&& task) {
                      ++outcome->posts;
                      outcome->posted.push_back(std::move(task));
                  },
                  std::make_shared<HttpStreamingBufferPool>()) {}

    std::vector<size_t> chunks;
    int errors = 0;
    int completions = 0;
    int32_t errorType = -1;

protected:
    void onData(const void* data, size_t size) override {
        chunks.push_back(size);
        TolmDownloadRequestHandler::onData(data, size);
    }
    void onError(const HttpStreamingError& error) override {
        ++errors;
        errorType = error.type;
        TolmDownloadRequestHandler::onError(error);
    }
    void onResponseComplete() override {
        ++completions;
        TolmDownloadRequestHandler::onResponseComplete();
    }
};

struct Exchanged {
    std::shared_ptr<RecordingHandler> handler;
    std::shared_ptr<Outcome> outcome;
    bool released = false;

    const HttpResponse& response() const { return outcome->result->response; }
};

// Starts a request on the connection and pumps it until the connection lets it go; the worker's
// turn is imitated: at once after progress, after a short pause otherwise.
class Exchange : public Connection {
protected:
    Exchanged send(HttpRequest request, TolmHttpConnection* on = nullptr) {
        auto outcome = std::make_shared<Outcome>();
        Exchanged run{std::make_shared<RecordingHandler>(++mNextId, std::move(request), outcome), outcome};
        TolmHttpConnection& connection = on != nullptr ? *on : mConnection;
        connection.setRequestHandler(run.handler);
        run.released = pump(connection);
        run.outcome->runPosted();
        return run;
    }

    static bool pump(TolmHttpConnection& connection, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (connection.getRequestHandle() != kInvalidRequestHandle && std::chrono::steady_clock::now() < deadline) {
            TransferResult result = connection.update();
            if (result.isOk() && result.peekUnchecked() == kTransferReady) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return connection.getRequestHandle() == kInvalidRequestHandle;
    }

    static HttpRequest get(const std::string& url) {
        HttpRequest request;
        request.url = url;
        return request;
    }

    size_t lines(LogSeverity severity, const std::string& text) const {
        return linesStartingWith(services, severity, text);
    }

    // Every run completed once through one post.
    static void expectCompletedOnce(const Exchanged& run) {
        EXPECT_TRUE(run.released);
        EXPECT_EQ(run.outcome->posts, 1);
        EXPECT_EQ(run.outcome->runs, 1);
        EXPECT_EQ(run.handler->completions, 1);
        ASSERT_TRUE(run.outcome->result.has_value());
    }

    void TearDown() override {
        // A kept connection closes while the socket module still exists.
        mConnectionStore.reset();
        Connection::TearDown();
    }

    CountingServer server;
    std::optional<TolmHttpConnection> mConnectionStore{std::in_place, ""};
    TolmHttpConnection& mConnection = *mConnectionStore;
    uint32_t mNextId = 0;
};

using Decoding = Exchange;
using Ranges = Exchange;
using Failures = Exchange;
using Tls = Exchange;
using DebugSwitchesExchange = Exchange;

std::string sha256Of(const std::string& path) {
    const auto sum = Quarn::Test::RunCommand({"sha256sum", path});
    return sum.out.substr(0, 64);
}

TEST_F(Exchange, FileBodyPostWithCredentialsInTheUrl) {
    ASSERT_NE(server.port(), 0);
    Quarn::Test::TempDir dir("quarn-tolmhttp-body");
    std::string body(300000, '\0');
    std::mt19937 random(84);
    for (char& c : body) c = static_cast<char>(random());
    const std::string file = dir / "body.bin";
    Quarn::Test::WriteFile(file, body);

    HttpRequest request;
    request.url = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(server.port()) + "/p?q=1#frag";
    request.method = HttpRequestMethod::POST;
    request.bodyFilePath = file;
    std::pair<int64_t, int64_t> lastSent{0, 0};
    request.progressCallback = [&](int64_t done, int64_t total) {
        if (total == 300000) lastSent = {done, total};
    };
    const Exchanged run = send(std::move(request));
    expectCompletedOnce(run);
    const HttpResponse& response = run.response();
    ASSERT_EQ(response.statusCode, 200) << response.body;
    EXPECT_EQ(response.status, HttpStatus::Ok);
    EXPECT_EQ(response.errorCode, 0u);
    EXPECT_EQ(response.url, "http://127.0.0.1:" + std::to_string(server.port()) + "/p?q=1");
    EXPECT_EQ(response.remoteAddress, "127.0.0.1");
    EXPECT_EQ(lastSent, (std::pair<int64_t, int64_t>{300000, 300000}));

    const auto echo = nlohmann::json::parse(response.body);
    EXPECT_EQ(echo["path"], "/p?q=1");
    EXPECT_EQ(echo["basic"], "us@er:p:ss");
    EXPECT_EQ(echo["length"], 300000);
    EXPECT_EQ(echo["sha256"], sha256Of(file));
    std::map<std::string, std::vector<std::string>> seen;
    for (const auto& pair : echo["headers"]) {
        std::string name = pair[0];
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen[name].push_back(pair[1]);
    }
    const std::map<std::string, std::string> once = {
            {"user-agent", getUserAgent()},
            {"accept", "*/*"},
            {"connection", "close"},
            {"accept-encoding", "gzip, deflate, identity"},
            {"content-length", "300000"},
            {"content-type", "application/x-www-form-urlencoded"},
            {"host", "127.0.0.1:" + std::to_string(server.port())},
    };
    for (const auto& [name, value] : once) {
        ASSERT_EQ(seen[name].size(), 1u) << name;
        EXPECT_EQ(seen[name][0], value) << name;
    }
    EXPECT_EQ(lines(LogSeverity::WARN,
                    "req[1] content-type missing in HTTP POST, defaulting to "
                    "application/x-www-form-urlencoded"),
              1u);
    // Sent from a file through the send states, then the answer.
    EXPECT_EQ(run.handler->getVisitedStates() & 0x5Bu, 0x5Bu);
}

TEST_F(Exchange, BodylessRequestsSkipTheSendStates) {
    ASSERT_NE(server.port(), 0);
    struct Case {
        HttpRequestMethod method;
        std::string body;
        uint32_t visited;
    };
    // Bits of Queued, WaitingToSend, WaitingForResponse, ReceivingResponse, Done: one slice sends a byte.
    const Case cases[] = {
            {HttpRequestMethod::GET, "", 0x59u},
            {HttpRequestMethod::POST, "", 0x59u},
            {HttpRequestMethod::POST, "x", 0x5Bu},
            // NetHttp frames no body for a GET: its bytes are not sent.
            {HttpRequestMethod::GET, "ignored", 0x59u},
    };
    for (const Case& c : cases) {
        HttpRequest request = get(server.url("/echo/a b"));
        request.method = c.method;
        request.body = c.body;
        request.headers.set("Content-Type", "text/plain");
        request.headers.set("Content-Length", "999");
        const Exchanged run = send(std::move(request));
        expectCompletedOnce(run);
        ASSERT_EQ(run.response().statusCode, 200);
        const auto echo = nlohmann::json::parse(run.response().body);
        EXPECT_EQ(echo["path"], "/echo/a%20b");
        EXPECT_EQ(echo["length"], c.method == HttpRequestMethod::POST ? c.body.size() : 0u);
        EXPECT_EQ(run.handler->getVisitedStates(), c.visited) << static_cast<int>(c.method) << c.body;
        // The log lines and the response keep the caller's spaces.
        EXPECT_EQ(run.response().url, server.url("/echo/a b"));
        size_t lengths = 0;
        for (const auto& pair : echo["headers"]) lengths += pair[0] == "Content-Length" ? 1 : 0;
        EXPECT_EQ(lengths, c.method == HttpRequestMethod::POST ? 1u : 0u);
    }
}

TEST_F(Exchange, HeadAndErrorStatusesComplete) {
    ASSERT_NE(server.port(), 0);
    HttpRequest head = get(server.url("/len?1000"));
    head.method = HttpRequestMethod::HEAD;
    const Exchanged headRun = send(std::move(head));
    expectCompletedOnce(headRun);
    EXPECT_EQ(headRun.response().statusCode, 200);
    EXPECT_TRUE(headRun.response().body.empty());
    EXPECT_EQ(headRun.response().body.capacity() < 1000, true);
    EXPECT_EQ(headRun.handler->getContentLength(), -1);
    EXPECT_EQ(headRun.response().getHeader("Content-Length"), "1000");

    for (int status : {404, 418}) {
        const Exchanged run = send(get(server.url("/status?" + std::to_string(status))));
        expectCompletedOnce(run);
        EXPECT_EQ(run.response().statusCode, status);
        EXPECT_EQ(static_cast<int>(run.response().status), status);
        EXPECT_EQ(run.response().errorCode, 0u);
    }
    EXPECT_EQ(lines(LogSeverity::ERROR, "send failed"), 0u);
}

TEST_F(Decoding, GzipAndDeflateBodiesInflateInBlocks) {
    ASSERT_NE(server.port(), 0);
    const std::string data = server.data();
    ASSERT_EQ(data.size(), 100000u);
    for (const std::string path : {"/gz", "/df"}) {
        const Exchanged run = send(get(server.url(path)));
        expectCompletedOnce(run);
        EXPECT_EQ(run.response().errorCode, 0u) << path;
        EXPECT_TRUE(run.response().body == data) << path;
        EXPECT_EQ(run.handler->chunks, (std::vector<size_t>{65536, 34464})) << path;
    }
    const Exchanged empty = send(get(server.url("/gzempty")));
    expectCompletedOnce(empty);
    EXPECT_EQ(empty.response().errorCode, 0u);
    EXPECT_TRUE(empty.response().body.empty());
}

TEST_F(Decoding, OnlyTheEncodingsTheHandlerOfferedAreDecoded) {
    ASSERT_NE(server.port(), 0);
    const std::string data = server.data();
    const Exchanged upper = send(get(server.url("/GZ")));
    expectCompletedOnce(upper);
    EXPECT_EQ(upper.response().errorCode, 0u);
    EXPECT_EQ(upper.response().body.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(lines(LogSeverity::ERROR, "req[1] Invalid encoding GZIP"), 1u);

    HttpRequest own = get(server.url("/gz"));
    own.headers.set("Accept-Encoding", "gzip");
    const Exchanged raw = send(std::move(own));
    expectCompletedOnce(raw);
    const std::string packed = raw.response().body;
    ASSERT_EQ(packed.substr(0, 2), "\x1f\x8b");
    EXPECT_FALSE(raw.handler->acceptEncodingAdded());

    // The raw bytes inflate alike in one block and in many.
    for (size_t block : {packed.size(), size_t{1000}, size_t{7}}) {
        ZlibDecoder decoder(vel::archive::CompressionFormat::Gzip);
        std::string out;
        decoder.output = [&](const char* bytes, size_t size) { out.append(bytes, size); };
        for (size_t at = 0; at < packed.size(); at += block) {
            ASSERT_TRUE(decoder.decode(packed.data() + at, std::min(block, packed.size() - at)).isOk());
        }
        EXPECT_EQ(out.size(), 65536u) << block;
        ASSERT_TRUE(decoder.finish().isOk());
        EXPECT_TRUE(out == data) << block;
    }
    // A changed byte inside the deflate data fails.
    std::string corrupt = packed;
    corrupt[20] = static_cast<char>(corrupt[20] ^ 0x55);
    ZlibDecoder decoder(vel::archive::CompressionFormat::Gzip);
    const bool decoded = decoder.decode(corrupt.data(), corrupt.size()).isOk();
    EXPECT_FALSE(decoded && decoder.finish().isOk());
}

TEST_F(Decoding, TruncatedGzipFails) {
    ASSERT_NE(server.port(), 0);
    const Exchanged run = send(get(server.url("/gzcut")));
    expectCompletedOnce(run);
    EXPECT_EQ(run.response().statusCode, 200);
    // Handler code 0x0068 in ReceivingResponse.
    EXPECT_EQ(run.response().errorCode, 0xA0CC0068u);
    EXPECT_EQ(run.response().status, HttpStatus::UnknownNetworkError);
    EXPECT_EQ(run.handler->errors, 1);
    EXPECT_EQ(lines(LogSeverity::ERROR, "HttpRequest send failed"), 1u);
}

TEST_F(Decoding, LargeHeaderBlockGrowsTheInputBuffer) {
    ASSERT_NE(server.port(), 0);
    const Exchanged run = send(get(server.url("/bighead")));
    expectCompletedOnce(run);
    EXPECT_EQ(run.response().errorCode, 0u);
    EXPECT_EQ(run.response().statusCode, 200);
    EXPECT_EQ(run.response().body, "ok");
    EXPECT_EQ(run.response().getHeader("X-Big"), std::string(40000, 'b'));
    size_t resized = 0;
    for (const auto& line : services.logger.lines()) {
        const size_t at = line.message.find("] Resizing input buffer to ");
        if (at == std::string::npos) continue;
        ++resized;
        EXPECT_EQ(line.severity, LogSeverity::INFO);
        const long size = std::atol(line.message.c_str() + at + 27);
        EXPECT_GT(size, 40000);
        EXPECT_EQ(size % 32768, 0) << line.message;
    }
    EXPECT_GE(resized, 1u);
}

TEST_F(Ranges, OpenRangeAtTheEndCompletesAs416) {
    ASSERT_NE(server.port(), 0);
    HttpRequest request = get(server.url("/range?200len"));
    request.headers.set("Range", "bytes=1000-");
    request.headers.set("Accept-Encoding", "gzip");
    const Exchanged run = send(std::move(request));
    expectCompletedOnce(run);
    const HttpResponse& response = run.response();
    EXPECT_EQ(response.statusCode, 416);
    EXPECT_EQ(response.status, HttpStatus::RangeNotSatisfiable);
    EXPECT_EQ(response.errorCode, 0u);
    EXPECT_EQ(response.getHeader("Content-Range"), "bytes */1000");
    EXPECT_FALSE(response.headers.contains("Content-Length"));
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(run.outcome->result->request.headers.get("Accept-Encoding"), "identity");
    EXPECT_TRUE(run.handler->shouldCloseConnection());
    EXPECT_TRUE(server.waitFor("CLOSED"));
    EXPECT_EQ(lines(LogSeverity::ERROR, ""), 0u);
}

TEST_F(Ranges, AnswersThatDoNotFitTheRangeFail) {
    ASSERT_NE(server.port(), 0);
    const std::pair<std::string, std::string> cases[] = {
            {"200nolen", "Invalid range response status [200] content range [] for requested range [bytes=1000-]"},
            {"206",
             "Invalid range response status [206] content range [bytes 0-99/1000] for requested range "
             "[bytes=1000-]"},
    };
    for (const auto& [query, line] : cases) {
        services.logger.clear();
        TolmHttpConnection connection("");
        HttpRequest request = get(server.url("/range?" + query));
        request.headers.set("Range", "bytes=1000-");
        const Exchanged run = send(std::move(request), &connection);
        expectCompletedOnce(run);
        EXPECT_EQ(run.response().errorCode, 0xA0C8FF8Eu) << query;
        EXPECT_EQ(run.handler->errorType, 3) << query;
        EXPECT_EQ(lines(LogSeverity::ERROR, line), 1u) << query;
        EXPECT_TRUE(run.response().body.empty()) << query;
    }
}

TEST_F(Ranges, ResponseSizeLimits) {
    ASSERT_NE(server.port(), 0);
    HttpRequest exact = get(server.url("/len?1000"));
    exact.maxResponseSize = 1000;
    const Exchanged fits = send(std::move(exact));
    expectCompletedOnce(fits);
    EXPECT_EQ(fits.response().errorCode, 0u);
    EXPECT_EQ(fits.response().body, std::string(1000, 'x'));

    // A body as long as the receive buffer.
    const Exchanged full = send(get(server.url("/len?131072")));
    expectCompletedOnce(full);
    EXPECT_EQ(full.response().errorCode, 0u);
    EXPECT_EQ(full.response().body.size(), 131072u);
    EXPECT_EQ(std::accumulate(full.handler->chunks.begin(), full.handler->chunks.end(), size_t{0}), 131072u);

    TolmHttpConnection second("");
    HttpRequest over = get(server.url("/len?1000"));
    over.maxResponseSize = 999;
    const Exchanged tooLarge = send(std::move(over), &second);
    expectCompletedOnce(tooLarge);
    EXPECT_EQ(tooLarge.response().errorCode, 0xA0C8FF90u);
    EXPECT_TRUE(tooLarge.response().body.empty());
    EXPECT_TRUE(tooLarge.handler->chunks.empty());

    // Without a length the limit falls at the block that crosses it.
    TolmHttpConnection third("");
    HttpRequest chunked = get(server.url("/chunked?300000"));
    chunked.maxResponseSize = 200000;
    const Exchanged cut = send(std::move(chunked), &third);
    expectCompletedOnce(cut);
    EXPECT_EQ(cut.response().errorCode, 0xA0C8FF90u);
    const auto& chunks = cut.handler->chunks;
    ASSERT_GE(chunks.size(), 2u);
    const size_t kept = std::accumulate(chunks.begin(), chunks.end() - 1, size_t{0});
    EXPECT_EQ(cut.response().body.size(), kept);
    EXPECT_GT(kept + chunks.back(), 200000u);
    EXPECT_EQ(cut.response().body, std::string(kept, 'y'));
}

TEST_F(Failures, BodyCutShortFailsWithWhatArrived) {
    ASSERT_NE(server.port(), 0);
    const Exchanged run = send(get(server.url("/cut")));
    expectCompletedOnce(run);
    EXPECT_NE(run.response().errorCode, 0u);
    EXPECT_EQ(run.response().status, HttpStatus::UnknownNetworkError);
    // What NetHttp handed on before the connection ended; it keeps none of a failed body.
    const std::string sent = std::string(480, 'c') + "ab\r\ncd\x01\tef" + std::string(10, 'g');
    const std::string& body = run.response().body;
    EXPECT_EQ(sent.substr(0, body.size()), body);
    EXPECT_EQ(run.handler->errors, 1);
    EXPECT_EQ(lines(LogSeverity::ERROR,
                    "] HttpRequest send failed: url[" + server.url("/cut") + "] status[200/99] error["),
              1u);
    const std::string excerpt = toPrintable(std::string_view(body).substr(body.size() > 128 ? body.size() - 128 : 0));
    EXPECT_EQ(lines(LogSeverity::ERROR, "size[1000] body[" + excerpt + "]"), 1u);
}

TEST_F(Failures, ClosedPortTimeoutAndFailureLines) {
    const Exchanged refused = send(get("http://127.0.0.1:" + std::to_string(Quarn::Test::FreeLoopbackPort()) + "/"));
    expectCompletedOnce(refused);
    EXPECT_EQ(refused.response().status, HttpStatus::UnknownNetworkError);
    EXPECT_EQ(refused.response().statusCode, 0);
    EXPECT_NE(refused.response().errorCode, 0u);
    EXPECT_EQ(refused.handler->errors, 1);
    EXPECT_EQ(lines(LogSeverity::ERROR, "HttpRequest send failed"), 1u);

    ASSERT_NE(server.port(), 0);
    TolmHttpConnection connection("");
    HttpRequest silent = get(server.url("/silent"));
    silent.timeout = std::chrono::milliseconds(500);
    const Exchanged timedOut = send(std::move(silent), &connection);
    expectCompletedOnce(timedOut);
    EXPECT_EQ(timedOut.response().errorCode, 0xA081FFEFu);
    EXPECT_EQ(timedOut.response().status, HttpStatus::ConnectionToServerTimedOut);
    // The SDK counts its time-out on a millisecond tick of its own.
    EXPECT_GE(timedOut.response().elapsed.count(), 450);
}

TEST_F(Failures, CancelDeliversWithoutFailureLines) {
    ASSERT_NE(server.port(), 0);
    auto outcome = std::make_shared<Outcome>();
    auto handler = std::make_shared<RecordingHandler>(5, get(server.url("/silent")), outcome);
    mConnection.setRequestHandler(handler);
    // Pumped until the request is out and the server holds it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((server.count("ACCEPT") == 0 || handler->getState() != RequestState::WaitingForResponse) &&
           std::chrono::steady_clock::now() < deadline) {
        mConnection.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(handler->getState(), RequestState::WaitingForResponse);
    ASSERT_FALSE(isTerminalState(handler->getState()));
    handler->cancel();
    EXPECT_TRUE(pump(mConnection));
    outcome->runPosted();
    EXPECT_EQ(outcome->posts, 1);
    ASSERT_TRUE(outcome->result.has_value());
    EXPECT_EQ(outcome->result->response.status, HttpStatus::OperationManuallyCancelled);
    EXPECT_EQ(outcome->result->response.errorCode, 0xA0C8FF97u);
    EXPECT_EQ(handler->errors, 0);
    EXPECT_EQ(handler->completions, 1);
    EXPECT_EQ(lines(LogSeverity::ERROR, ""), 0u);
    EXPECT_EQ(lines(LogSeverity::DEBUG,
                    "req[5] HttpRequest completed: url[" + server.url("/silent") + "] status[0/2] error[a0c8ff97]"),
              1u);
}

TEST_F(Tls, CertificateOfTheServerAndOfAKeptConnection) {
    QUARN_REQUIRE_TOOL("openssl");
    Quarn::Test::TempDir dir("quarn-tolmhttp-pki");
    const TestPki pki(dir);
    ASSERT_TRUE(pki.ok);
    const std::string root = Quarn::Test::ReadFile(pki.rootFile);
    ASSERT_EQ(NetSSLAddCACertsUnverified(root.data(), static_cast<std::int32_t>(root.size())), 1);
    CountingServer secure(pki.leafFile, pki.leafKey);
    ASSERT_NE(secure.port(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(secure.port()) + "/echo";
    const std::string expected = "issuer[SE///Quarn Tests//Quarn Test Root] subject[SE/S/L/O/U/127.0.0.1]";
    for (int i = 0; i < 2; ++i) {
        HttpRequest request = get(url);
        request.headers.set("Connection", "keep-alive");
        const Exchanged run = send(std::move(request));
        expectCompletedOnce(run);
        ASSERT_EQ(run.response().statusCode, 200) << run.response().errorCode;
        EXPECT_EQ(run.response().certificateInfo, expected);
        EXPECT_EQ(Quarn::Test::ToHex(run.response().certificateHash.data(), 20), pki.leafSha1Hex);
        EXPECT_FALSE(run.handler->shouldCloseConnection());
    }
    EXPECT_EQ(secure.count("ACCEPT"), 1u);
}

TEST_F(DebugSwitchesExchange, HeaderAndBodyLogsMaskSecrets) {
    ASSERT_NE(server.port(), 0);
    auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
    for (const char* key : {"qa.http.logRequestHeaders", "qa.http.logResponseHeaders", "qa.http.logRequestBody"}) {
        config.set(key, true, vel::config::ConfigScope::App);
    }
    detail::resetHttpDebugSwitchesForTesting();
    HttpRequest request = get(server.url("/secret"));
    request.method = HttpRequestMethod::POST;
    request.body = "{\"token\":\"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl\"}";
    request.headers.set("Authorization", "Bearer request-secret");
    request.headers.set("Cookie", "c=cookie-secret");
    const Exchanged run = send(std::move(request));
    vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    detail::resetHttpDebugSwitchesForTesting();
    expectCompletedOnce(run);
    EXPECT_EQ(run.response().getHeader("Set-Cookie"), "sid=topsecret");

    const size_t expected = vel::isConfigurableBuild ? 1 : 0;
    EXPECT_EQ(lines(LogSeverity::DEBUG, "req[1] Headers received\nHTTP/1.1 200"), expected);
    EXPECT_EQ(lines(LogSeverity::DEBUG, "Set-Cookie: ####"), expected);
    EXPECT_EQ(lines(LogSeverity::DEBUG, "X-Plain: visible"), expected);
    EXPECT_EQ(lines(LogSeverity::DEBUG, "Authorization: ####"), expected);
    EXPECT_EQ(lines(LogSeverity::DEBUG, "Cookie: ####"), 2 * expected);
    EXPECT_EQ(lines(LogSeverity::DEBUG, "] Sent request: url: [" + server.url("/secret") + "], body: [{\"token\":"),
              expected);
    for (const char* secret : {"topsecret", "request-secret", "cookie-secret", "eyJhbGci"}) {
        EXPECT_EQ(lines(LogSeverity::DEBUG, secret), 0u) << secret;
    }
}

}  // namespace
