#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/tolmHttp/TolmHttpConnection.h>
#include <vel/services/tolmHttp/TolmHttpUtils.h>
#include <vel/services/tolmHttp/TolmRequestHandler.h>

#include "TolmHttpTestPeers.h"

#include <quarn/test/TestKit.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cctype>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::services;
using namespace vel::services::tolmHttp;
using vel::makeError;
using vel::makeOk;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using namespace tolmhttp_test;

// A handler whose pumps answer what the test sets.
class ScriptedHandler : public TolmRequestHandler {
public:
    explicit ScriptedHandler(uint32_t id) : TolmRequestHandler(id, HttpRequest(), nullptr) {}
    ~ScriptedHandler() override {
        if (!isTerminalState(mRequestState)) mRequestState = RequestState::Done;
    }
    void start(NetHttpRefT* handle) override {
        startedOn = handle;
        mRequestState = RequestState::WaitingForResponse;
    }
    TransferResult update() override { return next; }
    void cancel() override {
        ++cancels;
        TolmRequestHandler::cancel();
    }
    void closeAfter() { mConnectionClose = true; }

protected:
    HttpHeaders& getResponseHeaders() override { return headers; }
    void onData(const void*, size_t) override {}

public:
    HttpHeaders headers;

    NetHttpRefT* startedOn = nullptr;
    int cancels = 0;
    TransferResult next = makeOk(kTransferPending);
};

using Preconnect = Connection;
using ConnectionStates = Connection;

TEST_F(Preconnect, OneAcceptThenPreconnectedAndReused) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    TolmHttpConnection connection("");
    EXPECT_EQ(connection.update().peekUnchecked(), kTransferIdle);
    connection.preconnect(server.url());
    ASSERT_TRUE(connection.isPreconnecting());
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::INFO, "Preconnecting to [127.0.0.1]"), 1u);

    // Over loopback the connect may finish in the first pump; until then it is pending.
    const std::vector<int32_t> results = pumpPreconnect(connection);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), kTransferFinished);
    for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(results[i], kTransferPending);
    EXPECT_FALSE(connection.isPreconnecting());
    EXPECT_TRUE(connection.isPreconnected());
    EXPECT_EQ(connection.update().peekUnchecked(), kTransferIdle);
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::INFO, "Preconnected in ["), 1u);
    ASSERT_TRUE(server.waitFor("ACCEPT 1"));

    // The first request takes the made connection: its socket is offered while it waits.
    auto first = std::make_shared<ScriptedHandler>(7);
    connection.setRequestHandler(first);
    EXPECT_FALSE(connection.isPreconnected());
    EXPECT_NE(first->startedOn, nullptr);
    EXPECT_EQ(connection.getRequestHandle(), 7u);
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::INFO, "req[7] First request after preconnect completed ["),
              1u);
    const PollHandle socket = connection.getReceiveSocket();
    ASSERT_GE(socket, 0);
    EXPECT_NE(fcntl(socket, F_GETFD), -1);
    EXPECT_EQ(connection.update().peekUnchecked(), kTransferPending);
    first->next = makeOk(kTransferFinished);
    EXPECT_EQ(connection.update().peekUnchecked(), kTransferFinished);
    EXPECT_EQ(connection.getRequestHandle(), kInvalidRequestHandle);
    EXPECT_EQ(connection.getReceiveSocket(), -1);

    // Kept alive: the next request waits on the same socket.
    auto second = std::make_shared<ScriptedHandler>(8);
    second->closeAfter();
    connection.setRequestHandler(second);
    EXPECT_EQ(connection.getReceiveSocket(), socket);
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::INFO, "First request after preconnect"), 1u);
    second->next = makeOk(kTransferFinished);
    EXPECT_EQ(connection.update().peekUnchecked(), kTransferFinished);
    // "Connection: close" closes the socket once the request is done.
    EXPECT_TRUE(server.waitFor("CLOSED"));
    auto third = std::make_shared<ScriptedHandler>(9);
    connection.setRequestHandler(third);
    EXPECT_EQ(connection.getReceiveSocket(), -1);
    EXPECT_EQ(server.count("ACCEPT"), 1u);
}

// The TLS layer writes a handshake flight one record at a time: with Nagle's algorithm each
// later record would wait for the server's delayed ACK.
TEST_F(Preconnect, TheSocketSendsWithoutWaitingForAcks) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    TolmHttpConnection connection("");
    connection.preconnect(server.url());
    ASSERT_FALSE(pumpPreconnect(connection).empty());
    auto handler = std::make_shared<ScriptedHandler>(7);
    connection.setRequestHandler(handler);
    const PollHandle socket = connection.getReceiveSocket();
    ASSERT_GE(socket, 0);
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 1);
    handler->next = makeOk(kTransferFinished);
    EXPECT_EQ(connection.update().peekUnchecked(), kTransferFinished);
}

TEST_F(Preconnect, TlsPreconnectCapturesTheServerCertificate) {
    QUARN_REQUIRE_TOOL("openssl");
    Quarn::Test::TempDir dir("quarn-tolmhttp-tls");
    const TestCertificate certificate(dir);
    ASSERT_TRUE(certificate.ok);
    const std::string pem = Quarn::Test::ReadFile(certificate.certFile);
    ASSERT_EQ(NetSSLAddCACertsUnverified(pem.data(), static_cast<std::int32_t>(pem.size())), 1);
    CountingServer server(certificate.certFile, certificate.keyFile);
    ASSERT_NE(server.port(), 0);

    TolmHttpConnection connection("");
    connection.preconnect("https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(connection.isPreconnecting());
    // A slow pump may find the server's answer already there and finish in one.
    const std::vector<int32_t> results = pumpPreconnect(connection);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), kTransferFinished);
    for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(results[i], kTransferPending);
    ASSERT_TRUE(connection.isPreconnected()) << "no warning expected";
    EXPECT_TRUE(server.waitFor("ACCEPT 1"));

    auto handler = std::make_shared<ScriptedHandler>(1);
    connection.setRequestHandler(handler);
    const auto record = getCertificateInfo(handler->startedOn);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(Quarn::Test::ToHex(record->fingerprint().data(), 20), certificate.sha1Hex);
    const NetSSLCertInfo info = record->info();
    EXPECT_STREQ(info.subject.common, "localhost");
    EXPECT_STREQ(info.subject.organization, "Quarn Tests");
    EXPECT_STREQ(info.issuer.common, "localhost");
}

TEST_F(Preconnect, ClosedPortWarnsOnceAndFreesTheConnection) {
    TolmHttpConnection connection("");
    connection.preconnect("http://127.0.0.1:" + std::to_string(Quarn::Test::FreeLoopbackPort()) + "/");
    ASSERT_TRUE(connection.isPreconnecting());
    const std::vector<int32_t> results = pumpPreconnect(connection);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), kTransferFinished);
    EXPECT_FALSE(connection.isPreconnecting());
    EXPECT_FALSE(connection.isPreconnected());
    EXPECT_EQ(connection.update().peekUnchecked(), kTransferIdle);
    size_t warnings = 0;
    for (const auto& line : services.logger.lines()) {
        if (line.severity != vel::LogSeverity::WARN) continue;
        ++warnings;
        EXPECT_NE(line.message.find("Preconnect failed after ["), std::string::npos) << line.message;
        EXPECT_NE(line.message.find("]: ssl["), std::string::npos) << line.message;
        EXPECT_NE(line.message.find("] hres["), std::string::npos) << line.message;
        EXPECT_NE(line.message.find("] timeout[0]"), std::string::npos) << line.message;
    }
    EXPECT_EQ(warnings, 1u);
}

TEST_F(Preconnect, RequestAdoptsAPendingPreconnect) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    TolmHttpConnection connection("");
    connection.preconnect(server.url());
    ASSERT_TRUE(connection.isPreconnecting());
    auto handler = std::make_shared<ScriptedHandler>(3);
    connection.setRequestHandler(handler);
    EXPECT_FALSE(connection.isPreconnecting());
    EXPECT_FALSE(connection.isPreconnected());
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::INFO, "req[3] Adopting pending preconnect started ["), 1u);
    EXPECT_EQ(connection.getRequestHandle(), 3u);
}

TEST_F(Preconnect, UnusableUrlsDoNotStart) {
    TolmHttpConnection connection("");
    for (const std::string url : {"ftp://127.0.0.1/", "http:///x", "http://a@b/", "http://h:70000/", "http://h/\r\n"}) {
        services.logger.clear();
        connection.preconnect(url);
        EXPECT_FALSE(connection.isPreconnecting()) << url;
        EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::WARN, "could not start: error["), 1u) << url;
    }
}

TEST_F(ConnectionStates, MisuseIsReportedAndChangesNothing) {
    TolmHttpConnection connection("proxy.example:3128");
    auto handler = std::make_shared<ScriptedHandler>(5);
    connection.setRequestHandler(handler);
    EXPECT_EQ(handler->getState(), RequestState::WaitingForResponse);

    AssertRecorder recorder;
    connection.preconnect("http://127.0.0.1:1/");
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, vel::foundation::AssertLevel::Error);
    EXPECT_NE(recorder.reports()[0].message.find("] Preconnect requires an idle connection"), std::string::npos);
    EXPECT_EQ(recorder.reports()[0].message.rfind("conn[", 0), 0u);
    EXPECT_FALSE(connection.isPreconnecting());
    EXPECT_EQ(handler->cancels, 0);
    EXPECT_EQ(connection.getRequestHandle(), 5u);

    recorder.clear();
    connection.setRequestHandler(std::make_shared<ScriptedHandler>(6));
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(recorder.reports()[0].message, "Attempting to set a request handler when one is already set");
    EXPECT_EQ(connection.getRequestHandle(), 5u);

    // A failed pump frees the connection and hands the error on.
    handler->next = makeError(int32_t{-42});
    TransferResult failed = connection.update();
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.peekErrorUnchecked(), -42);
    EXPECT_EQ(connection.getRequestHandle(), kInvalidRequestHandle);

    // reset cancels the bound request.
    auto cancelled = std::make_shared<ScriptedHandler>(11);
    connection.setRequestHandler(cancelled);
    connection.reset();
    EXPECT_EQ(cancelled->cancels, 1);
    EXPECT_EQ(cancelled->getState(), RequestState::Error);
    EXPECT_EQ(connection.getRequestHandle(), kInvalidRequestHandle);
    EXPECT_EQ(connection.update().peekUnchecked(), kTransferIdle);
}

TEST_F(ConnectionStates, MovedFromConnectionHasNoHandle) {
    TolmHttpConnection source("");
    auto handler = std::make_shared<ScriptedHandler>(4);
    source.setRequestHandler(handler);
    TolmHttpConnection target(std::move(source));
    EXPECT_EQ(target.getRequestHandle(), 4u);
    EXPECT_EQ(source.getRequestHandle(), kInvalidRequestHandle);  // NOLINT(bugprone-use-after-move)

    AssertRecorder recorder;
    TransferResult result = source.update();
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked(), -1);
    EXPECT_EQ(recorder.count("Updating a null connection"), 1u);
    source.setRequestHandler(std::make_shared<ScriptedHandler>(1));
    EXPECT_EQ(recorder.count("Attempting to set a request handler with no connection"), 1u);
    source.preconnect("http://127.0.0.1:1/");
    EXPECT_EQ(recorder.countContaining("Preconnect requires an idle connection"), 1u);
    EXPECT_EQ(source.getReceiveSocket(), -1);

    // Assigning over a busy connection cancels its request.
    TolmHttpConnection other("");
    target = std::move(other);
    EXPECT_EQ(handler->cancels, 1);
    EXPECT_EQ(target.getRequestHandle(), kInvalidRequestHandle);
    EXPECT_EQ(target.update().peekUnchecked(), kTransferIdle);
}

}  // namespace
