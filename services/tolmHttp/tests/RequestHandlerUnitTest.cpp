// The request handler without a network: states and their dispatch, error codes, URL rules,
// the result classification, the buffer pool and the switches of the debug logs.

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/tolmHttp/HttpDebugLog.h>
#include <vel/services/tolmHttp/HttpStreamingBufferPool.h>
#include <vel/services/tolmHttp/TolmDownloadRequestHandler.h>
#include <vel/services/tolmHttp/TolmRequestHandler.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vel::services;
using namespace vel::services::tolmHttp;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

// A handler whose state can be set from the test; it counts its terminal calls.
class Probe : public TolmRequestHandler {
public:
    explicit Probe(HttpRequest request = HttpRequest())
        : TolmRequestHandler(1, std::move(request), std::make_shared<HttpStreamingBufferPool>()) {}
    ~Probe() override {
        if (!isTerminalState(mRequestState)) cancel();
    }

    using TolmRequestHandler::makeHandlerError;
    using TolmRequestHandler::resolveLastError;
    using TolmRequestHandler::setLastError;
    using TolmRequestHandler::setRequestState;
    void setLengths(int64_t contentLength, int64_t received) {
        mContentLength = contentLength;
        mBytesReceived = received;
    }

    int errors = 0;
    int completions = 0;
    HttpStreamingError lastError;

protected:
    HttpHeaders& getResponseHeaders() override { return mHeaders; }
    void onData(const void*, size_t) override {}
    void onError(const HttpStreamingError& error) override {
        ++errors;
        lastError = error;
        TolmRequestHandler::onError(error);
    }
    void onResponseComplete() override {
        ++completions;
        TolmRequestHandler::onResponseComplete();
    }

private:
    HttpHeaders mHeaders;
};

size_t linesWith(const RecordingServices& services, vel::LogSeverity severity, const std::string& text) {
    size_t n = 0;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == severity && line.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

TEST(RequestStates, UpdateAnswersByStateWithoutTheSdk) {
    Probe queued;
    EXPECT_EQ(queued.update().peekUnchecked(), kTransferQueued);

    Probe done;
    done.setRequestState(RequestState::WaitingForResponse);
    done.setRequestState(RequestState::Done);
    EXPECT_EQ(done.update().peekUnchecked(), kTransferFinished);
    EXPECT_EQ(done.completions, 1);
    EXPECT_EQ(done.errors, 0);
    EXPECT_EQ(done.getVisitedStates(), (1u << 0) | (1u << 3) | (1u << 6));

    Probe failed;
    EXPECT_EQ(failed.setLastError(kErrorNoBuffer), kErrorNoBuffer);
    TransferResult result = failed.update();
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked(), kErrorNoBuffer);
    EXPECT_EQ(failed.errors, 1);
    EXPECT_EQ(failed.completions, 1);
}

TEST(RequestStates, TerminalStatesHoldAndAreReported) {
    RecordingServices services;
    Probe probe;
    probe.setRequestState(RequestState::WaitingForResponse);
    probe.setRequestState(RequestState::Done);
    AssertRecorder recorder;
    probe.setRequestState(RequestState::Done);
    EXPECT_TRUE(recorder.reports().empty());
    probe.setRequestState(RequestState::ReceivingResponse);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, vel::foundation::AssertLevel::Error);
    EXPECT_NE(recorder.reports()[0].message.find("] req[1] Trying to set request state to ReceivingResponse while in "
                                                 "Done state"),
              std::string::npos);
    EXPECT_EQ(probe.getState(), RequestState::Done);
    // A cancel after the end changes nothing.
    probe.cancel();
    EXPECT_EQ(probe.getLastError(), 0);
    EXPECT_EQ(probe.completions, 1);
    EXPECT_STREQ(toString(static_cast<RequestState>(9)), "<Unknown>");
}

TEST(RequestStates, CancelCompletesWithoutAnError) {
    RecordingServices services;
    for (RequestState from : {RequestState::Queued, RequestState::WaitingToSend, RequestState::WaitingForResponse,
                              RequestState::ReceivingResponse}) {
        Probe probe;
        probe.setRequestState(from);
        probe.cancel();
        EXPECT_EQ(probe.getState(), RequestState::Error);
        EXPECT_EQ(probe.getLastError(), kErrorCancelled);
        EXPECT_EQ(probe.errors, 0);
        EXPECT_EQ(probe.completions, 1);
    }
    EXPECT_EQ(linesWith(services, vel::LogSeverity::ERROR, ""), 0u);
    EXPECT_EQ(linesWith(services, vel::LogSeverity::DEBUG, "status[0/2] error[a0c8ff97]"), 4u);
}

TEST(RequestStates, ErrorKindsAndResolvedCodes) {
    RecordingServices services;
    struct Case {
        int32_t code;
        int32_t type;
    };
    for (const Case& c : {Case{kErrorTransportFailed, 2}, Case{kErrorInvalidRange, 3},
                          Case{makeErrorCode(kFacilityTls, 5), 1}, Case{kErrorTimeout, 0}}) {
        Probe probe;
        probe.setLastError(c.code);
        ASSERT_EQ(probe.errors, 1);
        ASSERT_EQ(probe.lastError.codes.size(), 1u);
        EXPECT_EQ(probe.lastError.codes[0], static_cast<int64_t>(c.code));
        EXPECT_LT(probe.lastError.codes[0], 0);
        EXPECT_EQ(probe.lastError.type, c.type);
        EXPECT_TRUE(probe.lastError.message.empty());
    }
    // Without a connection nor a code, the visited states make one.
    Probe probe;
    probe.setRequestState(RequestState::WaitingForResponse);
    EXPECT_EQ(static_cast<uint32_t>(probe.resolveLastError()), 0xA0C80009u);
    EXPECT_EQ(static_cast<uint32_t>(probe.makeHandlerError(kHandlerDecodeFailed)), 0xA0CB0068u);
    probe.setLastError(0);
    EXPECT_EQ(static_cast<uint32_t>(probe.getLastError()), 0xA0C80009u);
    EXPECT_EQ(linesWith(services, vel::LogSeverity::ERROR,
                        "setLastError(0) called: state[3] last[00000000] error[a0c80009]"),
              1u);
}

TEST(RequestStates, ShortBodyIsAnErrorNotDone) {
    RecordingServices services;
    Probe shortBody;
    shortBody.setRequestState(RequestState::ReceivingResponse);
    shortBody.setLengths(1000, 500);
    shortBody.setRequestState(RequestState::Done);
    EXPECT_EQ(shortBody.getState(), RequestState::Error);
    EXPECT_EQ(shortBody.getLastError(), kErrorTransportFailed);
    EXPECT_EQ(shortBody.errors, 1);
    EXPECT_EQ(shortBody.lastError.type, 2);
    EXPECT_EQ(shortBody.completions, 1);
    EXPECT_EQ(linesWith(services, vel::LogSeverity::ERROR, "req[1] Done after only receiving 500/1000 bytes"), 1u);

    // An unknown length, or the synthetic answer's 0, is no short body.
    for (int64_t length : {int64_t{-1}, int64_t{0}}) {
        Probe probe;
        probe.setRequestState(RequestState::ReceivingResponse);
        probe.setLengths(length, 0);
        probe.setRequestState(RequestState::Done);
        EXPECT_EQ(probe.getState(), RequestState::Done);
    }
}

TEST(RequestStates, UnusableBodyFileFailsAtStart) {
    RecordingServices services;
    HttpRequest request;
    request.url = "http://127.0.0.1:1/upload";
    request.method = HttpRequestMethod::POST;
    request.bodyFilePath = "/nonexistent/quarn-body.bin";
    Probe probe(std::move(request));
    // Fails before the handle is used.
    probe.start(nullptr);
    EXPECT_EQ(probe.getState(), RequestState::Error);
    EXPECT_EQ(static_cast<uint32_t>(probe.getLastError()), 0xA0C80066u);
    EXPECT_EQ(probe.errors, 1);
    EXPECT_EQ(probe.completions, 1);
    // A second start on the failed handler does nothing.
    probe.start(nullptr);
    EXPECT_EQ(probe.completions, 1);
}

TEST(ResultCodes, ClassifyErrorAndStatus) {
    struct Case {
        int32_t error;
        int32_t status;
        int32_t expected;
    };
    const Case cases[] = {
            {0, 0, 0},
            {0, 418, 418},
            {0, 200, 200},
            {kErrorCancelled, 200, 2},
            {kErrorNoNetwork, 0, 98},
            {kErrorTimeout, 0, 1},
            {makeErrorCode(kFacilityTls, 0x1234), 0, 3},
            {kErrorTransportFailed, 404, 404},
            {kErrorTransportFailed, 503, 503},
            {kErrorTransportFailed, 418, 99},
            {kErrorTransportFailed, 0, 99},
            {makeErrorCode(kFacilitySocket, 111), 402, 99},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int32_t>(toHttpResultCode(c.error, c.status)), c.expected)
                << std::hex << c.error << " " << std::dec << c.status;
    }
    EXPECT_EQ(static_cast<uint32_t>(makeErrorCode(kFacilityNetHttp, -17)), 0xA081FFEFu);
    EXPECT_EQ(static_cast<uint32_t>(makeErrorCode(kFacilityNetHttp, -16)), 0xA081FFF0u);
}

TEST(UrlRules, CredentialsBecomeBasicAndLeaveTheUrl) {
    struct Case {
        std::string url;
        std::string authorization;  // empty: none added
        std::string sent;
    };
    const Case cases[] = {
            {"https://user:p%40ss%3Aw@example.com:8443/path/x?q=1&r=2#frag",
             "Basic dXNlcjpwQHNzOnc=", "https://example.com:8443/path/x?q=1&r=2"},
            {"http://a@b@host/p", "Basic YUBiOg==", "http://host/p"},
            {"http://host/p#only-fragment", "", "http://host/p"},
            {"http://@host/p", "", "http://host/p"},
            {"http://host/a b", "", "http://host/a b"},
            // Not split: left as given for NetHttp to refuse.
            {"no-colon-here", "", "no-colon-here"},
            {"http://user:pw@/p", "", "http://user:pw@/p"},
            {"", "", ""},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.url = c.url;
        Probe probe(std::move(request));
        EXPECT_EQ(probe.getRequest().url, c.sent) << c.url;
        EXPECT_EQ(probe.getUrl(), c.sent) << c.url;
        EXPECT_EQ(probe.getRequest().headers.get("Authorization"), c.authorization) << c.url;
        EXPECT_EQ(probe.getConnectionKey(), hostKeyFromUrl(c.sent)) << c.url;
    }

    HttpRequest keeps;
    keeps.url = "http://u:p@host/";
    keeps.headers.set("Authorization", "Bearer mine");
    Probe probe(std::move(keeps));
    EXPECT_EQ(probe.getRequest().headers.get("Authorization"), "Bearer mine");
    EXPECT_EQ(probe.getRequest().headers.count("Authorization"), 1u);
    EXPECT_EQ(probe.getRequest().url, "http://host/");
}

TEST(BufferPool, ReusesFirstInFirstOutWithCountersReset) {
    HttpStreamingBufferPool pool;
    auto first = pool.acquire();
    ASSERT_TRUE(first);
    for (uint8_t byte : first->data) ASSERT_EQ(byte, 0);
    EXPECT_EQ(first->committed.load(), 0u);
    auto second = pool.acquire();
    first->committed = 10;
    first->consumed = 4;
    first->data[0] = 7;
    HttpStreamingBuffer* const firstBlock = first.get();
    HttpStreamingBuffer* const secondBlock = second.get();
    pool.release(std::move(first));
    pool.release(std::move(second));
    pool.release(nullptr);
    EXPECT_EQ(pool.freeCount(), 2u);
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), firstBlock);
    EXPECT_EQ(again->committed.load(), 0u);
    EXPECT_EQ(again->consumed.load(), 0u);
    EXPECT_EQ(pool.acquire().get(), secondBlock);
    EXPECT_EQ(pool.freeCount(), 0u);
}

TEST(BufferedHandler, AbortWithoutNetworkCompletesOnce) {
    RecordingServices services;
    int posts = 0;
    std::vector<vel::foundation::UniqueFunction<void()>> posted;
    std::optional<HttpResultPair> result;
    HttpRequest request;
    request.url = "http://127.0.0.1:1/x";
    auto handler = std::make_shared<TolmDownloadRequestHandler>(
            7, std::move(request),
            TolmDownloadRequestHandler::Completion([&](HttpResultPair&& pair) { result = std::move(pair); },
                                                   VEL_SOURCE_LOCATION),
            [&](vel::foundation::UniqueFunction<void()>&& task) {
                ++posts;
                posted.push_back(std::move(task));
            },
            std::make_shared<HttpStreamingBufferPool>());
    EXPECT_EQ(handler->abortWithError(kErrorNoNetwork), kErrorNoNetwork);
    ASSERT_EQ(posts, 1);
    // Nothing runs inside the call; the poster decides.
    EXPECT_FALSE(result.has_value());
    posted[0]();
    ASSERT_TRUE(result.has_value());
    const HttpResponse& response = result->response;
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_EQ(response.status, HttpStatus::NetworkDisabledError);
    EXPECT_EQ(response.errorCode, 0xA0C8FF92u);
    EXPECT_EQ(response.body, "No internet, abort sending HttpRequest");
    EXPECT_TRUE(response.remoteAddress.empty());
    EXPECT_LT(response.elapsed.count(), 1000);
    EXPECT_EQ(response.url, "http://127.0.0.1:1/x");
    EXPECT_EQ(result->request.url, "http://127.0.0.1:1/x");
    EXPECT_EQ(linesWith(services, vel::LogSeverity::ERROR, "req[7] url[http://127.0.0.1:1/x] error[a0c8ff92]"), 1u);
    EXPECT_EQ(linesWith(services, vel::LogSeverity::ERROR,
                        "req[7] HttpRequest send failed: url[http://127.0.0.1:1/x] status[0/98] error[a0c8ff92] "
                        "size[-1] body[No internet, abort sending HttpRequest]"),
              1u);
    // A later cancel finds it finished.
    handler->cancel();
    EXPECT_EQ(posts, 1);
}

TEST(DebugSwitches, ReadOnlyWhenConfigurable) {
    vel::config::ConfigSystem config;
    for (const char* key : {"qa.http.logRequestHeaders", "qa.http.logResponseHeaders", "qa.http.logRequestBody"}) {
        config.set(key, true, vel::config::ConfigScope::App);
    }
    const HttpDebugSwitches on = readHttpDebugSwitches(&config, true);
    EXPECT_TRUE(on.logRequestHeaders && on.logResponseHeaders && on.logRequestBody);
    const HttpDebugSwitches off = readHttpDebugSwitches(&config, false);
    EXPECT_FALSE(off.logRequestHeaders || off.logResponseHeaders || off.logRequestBody);
    const HttpDebugSwitches none = readHttpDebugSwitches(nullptr, true);
    EXPECT_FALSE(none.logRequestHeaders || none.logResponseHeaders || none.logRequestBody);
}

TEST(DebugSwitches, SecretsAreMasked) {
    const std::string block =
            "HTTP/1.1 200 OK\r\nauthorization: Bearer abc\r\nCookie:a=b\r\nSet-Cookie: sid=1; Path=/\r\n"
            "STATSIG-API-KEY: client-key\r\nX-Plain: Cookie: no\r\n";
    EXPECT_EQ(maskHeaderSecrets(block),
              "HTTP/1.1 200 OK\r\nauthorization: ####\r\nCookie: ####\r\nSet-Cookie: ####\r\n"
              "STATSIG-API-KEY: ####\r\nX-Plain: Cookie: no\r\n");
    EXPECT_EQ(toPrintable(std::string("a\r\n\x01\x7f\xff b", 8)), "a..... b");
    const std::string masked = printableMasked("{\"t\":\"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln\"}\n");
    EXPECT_EQ(masked.find("eyJhbGci"), std::string::npos) << masked;
    EXPECT_NE(masked.find("####"), std::string::npos) << masked;
}

}  // namespace
