// The subscription transport against a standard-library RFC 6455 server on 127.0.0.1: the
// handshake it sends, the sub-protocol report, texts both ways, pings, close codes, the
// receive buffer's growth and the connect/disconnect ordering.

#include "SubsTransportPeers.h"
#include "TolmHttpTestPeers.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/tolmHttp/TolmWebsocketSubsTransport.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using substransport_test::kFrameServerScript;
using substransport_test::LoggingServer;
using vel::LogSeverity;
using vel::domain::model::auth::AccessToken;
using vel::services::graphql::ISubscriptionTransport;
using vel::services::graphql::TolmWebsocketSubsTransport;
using Status = ISubscriptionTransport::ConnectionStatus;
using Config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>;

// Bounds each wait in Reports. It has to stay above the ten seconds the SDK allows for a pong, or
// UnansweredPingEndsTheConnection would give up too early.
constexpr auto kWait = std::chrono::seconds(30);

// What the transport reported, in order, with the reporting thread.
class Reports {
public:
    // The thread id lets a test tell a report made inside connect from one made by a connection
    // thread.
    struct StatusReport {
        Status status;
        std::string protocol;
        std::thread::id thread;
    };

    // The callbacks keep a pointer to this object, so it must outlive the transport. They may run
    // on other threads, which is why each change goes through add.
    void install(ISubscriptionTransport& transport) {
        transport.setCallbacks(
                [this](Status status, const std::string& protocol) {
                    // The lambda given to add runs at once on the calling thread, so get_id names
                    // the thread that reported.
                    add([&] { mStatuses.push_back({status, protocol, std::this_thread::get_id()}); });
                },
                [this](std::string&& text) { add([&] { mMessages.push_back(std::move(text)); }); },
                [this] { add([&] { ++mPongs; }); });
    }

    // Call it when no connection is running; a late report of an old connection would otherwise
    // count towards the next one. The waits below count from the last clear.
    void clear() {
        std::lock_guard lock(mMutex);
        mStatuses.clear();
        mMessages.clear();
        mPongs = 0;
    }

    // Returns as soon as at least n reports are in, so a test that must rule out extra ones checks
    // the exact size afterwards.
    bool waitForStatuses(size_t n) {
        return wait([&] { return mStatuses.size() >= n; });
    }
    bool waitForMessages(size_t n) {
        return wait([&] { return mMessages.size() >= n; });
    }
    bool waitForPongs(int n) {
        return wait([&] { return mPongs >= n; });
    }

    // Hands out a copy made under the lock, so the test can walk through it while the transport
    // goes on reporting.
    std::vector<StatusReport> statuses() {
        std::lock_guard lock(mMutex);
        return mStatuses;
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mMutex);
        return mMessages;
    }
    int pongs() {
        std::lock_guard lock(mMutex);
        return mPongs;
    }
    size_t count(Status status) {
        std::lock_guard lock(mMutex);
        size_t n = 0;
        for (const auto& report : mStatuses) n += report.status == status ? 1 : 0;
        return n;
    }

private:
    // Changes the lists under the mutex and notifies after releasing it, so a woken waiter need
    // not block on a lock still held here.
    template <class F>
    void add(F&& change) {
        {
            std::lock_guard lock(mMutex);
            change();
        }
        mChanged.notify_all();
    }
    // The condition is tested under the mutex before the first sleep, so a report that came before
    // the wait is not missed. Returns false if it still does not hold after kWait.
    template <class P>
    bool wait(P&& done) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kWait, done);
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<StatusReport> mStatuses;
    std::vector<std::string> mMessages;
    int mPongs = 0;
};

// Holds one transport at a time, with the reports and the captured log that the tests compare
// against the server's own log.
class SubsTransport : public tolmhttp_test::Connection {
protected:
    void SetUp() override {
        tolmhttp_test::Connection::SetUp();
        Config::create();
    }
    void TearDown() override {
        // Destroying the transport ends its connection, which still logs and reports, so it goes
        // before the configuration and the base fixture.
        transport.reset();
        Config::destroy();
        tolmhttp_test::Connection::TearDown();
    }

    static void setConfig(const std::string& key, const std::string& value) {
        Config::getMutable().set<std::string>(key, value, vel::config::ConfigScope::App);
    }
    // Installs the callbacks before any connect, so even a report made inside connect is recorded.
    void make() {
        transport = std::make_unique<TolmWebsocketSubsTransport>();
        reports.install(*transport);
    }
    // A transport connected to the url, open once the server has echoed a probe text.
    void connectTo(const std::string& url, const std::string& token = "t") {
        // The endpoint reaches the transport through the configuration and only the token is an
        // argument, so the URL has to be set before connect.
        setConfig("graphql.subscriptionUrl", url);
        // An existing transport is used again; a test that wants a fresh one resets the pointer
        // first.
        if (transport == nullptr) make();
        transport->connect(AccessToken(token));
    }
    // Takes the message count before sending and expects the reply at exactly that index, so no
    // other text may be on its way. It can be called before the handshake is done, since the
    // transport queues texts until the connection opens. A text starting with "close:" gets no
    // echo.
    bool echoed(const std::string& text) {
        const size_t before = reports.messages().size();
        transport->send(std::string(text));
        if (!reports.waitForMessages(before + 1)) return false;
        return reports.messages().at(before) == text;
    }

    size_t logged(LogSeverity severity, const std::string& text) const {
        return linesStartingWith(services, severity, text);
    }
    // Looks for the text anywhere in a line and at every severity, where logged matches only the
    // start of lines of one severity.
    bool logHolds(const std::string& text) const {
        for (const auto& line : services.logger.lines()) {
            if (line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Cuts the log prefix off: "HDR 1 Cookie: a" becomes "Cookie: a". The space after the number
    // keeps connection 1 from also matching connection 10.
    std::vector<std::string> headerLines(const LoggingServer& server, int connection) const {
        std::vector<std::string> found;
        const std::string prefix = "HDR " + std::to_string(connection) + " ";
        for (const auto& line : server.lines(prefix)) found.push_back(line.substr(prefix.size()));
        return found;
    }

    // Declared before the transport and so destroyed after it, because the transport's callbacks
    // point into this object.
    Reports reports;
    std::unique_ptr<TolmWebsocketSubsTransport> transport;
};

TEST_F(SubsTransport, HandshakeOffersBothProtocolsAndReportsTheChosenOne) {
    struct Case {
        const char* options;
        bool connectedReported;
    };
    // The options decide whether the server names a sub-protocol in its answer; with "{}" it sends
    // no such header.
    const Case cases[] = {
            {R"({"protocol": "graphql-transport-ws"})", true},
            {"{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // The log is shared by both cases, so it is emptied to keep the counts of one below exact.
        services.logger.clear();
        LoggingServer server(kFrameServerScript, c.options);
        ASSERT_NE(server.port(), 0) << server.errors();
        reports.clear();
        transport.reset();
        connectTo(server.url());
        ASSERT_TRUE(server.waitFor("CONN 1"));
        // With no answer header nothing is reported, but texts still pass both ways.
        EXPECT_TRUE(echoed("hello"));
        // Read without a wait: the echo above shows the handshake is over, so a Connected report
        // would already be here.
        const auto statuses = reports.statuses();
        if (c.connectedReported) {
            ASSERT_EQ(statuses.size(), 1u);
            EXPECT_EQ(statuses[0].status, Status::Connected);
            EXPECT_EQ(statuses[0].protocol, "graphql-transport-ws");
            EXPECT_EQ(logged(LogSeverity::DEBUG, "Connected to graphql endpoint [" + server.url() +
                                                         "] using subProtocol [graphql-transport-ws]"),
                      1u);
        } else {
            EXPECT_TRUE(statuses.empty());
        }

        // The server logs the request header before it answers the handshake, so after the echo
        // the list is complete.
        const auto headers = headerLines(server, 1);
        auto has = [&](const std::string& line) {
            return std::find(headers.begin(), headers.end(), line) != headers.end();
        };
        EXPECT_TRUE(has("Cookie: authorization=Bearer t"));
        EXPECT_TRUE(has("Sec-WebSocket-Protocol: graphql-ws, graphql-transport-ws"));
        EXPECT_TRUE(has("User-Agent: " + vel::services::getUserAgent()));
        // The SDK adds no second User-Agent when the extra lines carry one.
        EXPECT_EQ(std::count_if(headers.begin(), headers.end(),
                                [](const std::string& line) { return line.rfind("User-Agent:", 0) == 0; }),
                  1);
        // The token's place in the line is masked.
        EXPECT_EQ(logged(LogSeverity::DEBUG,
                         "Connecting to graphql subscription endpoint [" + server.url() + "] with AuthToken [####]"),
                  1u);

        transport.reset();
        // The server is another process, so its log needs a wait. The Disconnected report does
        // not: it has been delivered by the time the reset returns.
        ASSERT_TRUE(server.waitFor("CLOSE 1 1000")) << "destruction closes with 1000";
        ASSERT_EQ(reports.count(Status::Disconnected), 1u);
        EXPECT_EQ(reports.statuses().back().status, Status::Disconnected);
        EXPECT_TRUE(reports.statuses().back().protocol.empty());
    }
}

TEST_F(SubsTransport, HttpsIsDialledAsWss) {
    QUARN_REQUIRE_TOOL("openssl");
    Quarn::Test::TempDir dir("quarn-subs-pki");
    const tolmhttp_test::TestPki pki(dir);
    ASSERT_TRUE(pki.ok);
    const std::string root = Quarn::Test::ReadFile(pki.rootFile);
    // The server's leaf certificate is issued by the test's own root, so the SDK has to know that
    // root before the connect.
    ASSERT_EQ(NetSSLAddCACertsUnverified(root.data(), static_cast<std::int32_t>(root.size())), 1);
    LoggingServer server(kFrameServerScript, R"({"protocol": "graphql-transport-ws", "cert": ")" + pki.leafFile +
                                                     R"(", "key": ")" + pki.leafKey + R"("})");
    ASSERT_NE(server.port(), 0) << server.errors();

    connectTo(server.url("https"));
    ASSERT_TRUE(reports.waitForStatuses(1));
    EXPECT_EQ(reports.statuses()[0].status, Status::Connected);
    EXPECT_TRUE(echoed("over tls"));
    // The server writes TLSERR when a TLS handshake fails, and such an attempt gets no connection
    // number.
    EXPECT_EQ(server.lines("TLSERR").size(), 0u);
    // Only the scheme changes: the logged endpoint is the configured one.
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Connected to graphql endpoint [" + server.url("https") + "]"), 1u);
}

TEST_F(SubsTransport, EmptyUrlReportsOnlyDisconnected) {
    connectTo("");
    ASSERT_TRUE(reports.waitForStatuses(1));
    const auto statuses = reports.statuses();
    // Exactly one report: Connected never came before it.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, Status::Disconnected);
    EXPECT_EQ(logged(LogSeverity::VERBOSE, "New socket state -1"), 1u);
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Disconnected from graphql endpoint []"), 1u);

    // With no connection running, disconnect only logs.
    services.logger.clear();
    transport->disconnect();
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Disconnecting from graphql endpoint []"), 1u);
    transport.reset();
    // The Disconnected of the failed connect stays the only one; neither disconnect nor
    // destruction adds another.
    EXPECT_EQ(reports.statuses().size(), 1u);
}

TEST_F(SubsTransport, InvalidProxyReportsDisconnectedOnTheCallingThread) {
    setConfig("app.environment", "integration");
    // The 300-character host is what makes the proxy invalid; the environment and the allowed
    // hosts are set so that the proxy applies to this endpoint.
    setConfig("app.httpProxy", std::string(300, 'p') + ":8080");
    setConfig("app.proxyAllowedHosts", "127.0.0.1");
    connectTo("ws://127.0.0.1:9/graphql");
    const auto statuses = reports.statuses();
    ASSERT_EQ(statuses.size(), 1u) << "reported before connect returns";
    EXPECT_EQ(statuses[0].status, Status::Disconnected);
    // The callback runs inside connect, so a caller must not hold a non-recursive lock that its
    // callback also takes.
    EXPECT_EQ(statuses[0].thread, std::this_thread::get_id());
    EXPECT_EQ(logged(LogSeverity::ERROR, "Invalid HTTP proxy configured for graphql websocket"), 1u);
    // The attempt ends before the line that announces a connection, so port 9 is never dialled.
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Connecting to graphql subscription endpoint"), 0u);
}

TEST_F(SubsTransport, LargeMessagesPassWholeBothWays) {
    LoggingServer server(kFrameServerScript, R"({"protocol": "graphql-transport-ws"})");
    ASSERT_NE(server.port(), 0) << server.errors();
    connectTo(server.url());
    ASSERT_TRUE(reports.waitForStatuses(1));

    std::string big(40000, '\0');
    // A repeating alphabet instead of one letter, so that lost or misplaced pieces would show in
    // the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(echoed(big));
    std::string line;
    // The server logs the full length but only the first 80 characters, so this line proves the
    // size and the echo proves the content.
    ASSERT_TRUE(server.waitFor("TEXT 1 40000 ", line)) << "the server got the text whole";
    std::vector<std::string> grown;
    for (const auto& logLine : services.logger.lines()) {
        if (logLine.message.rfind("Receive buffer of graphql websocket grown to ", 0) == 0)
            grown.push_back(logLine.message);
    }
    // Each step adds half: 24576, then 36864, then 55296, the first size that holds 40000 bytes.
    EXPECT_EQ(grown, (std::vector<std::string>{"Receive buffer of graphql websocket grown to 24576 bytes",
                                               "Receive buffer of graphql websocket grown to 36864 bytes",
                                               "Receive buffer of graphql websocket grown to 55296 bytes"}));
    // The grown buffer serves the next message of the connection.
    EXPECT_TRUE(echoed(big.substr(0, 30000)));
    EXPECT_TRUE(echoed("small"));
}

TEST_F(SubsTransport, TextsQueuedBeforeOpenLeaveInOrder) {
    LoggingServer server(kFrameServerScript, R"({"protocol": "graphql-transport-ws"})");
    ASSERT_NE(server.port(), 0) << server.errors();
    make();
    // Connect empties the queue, so this text must appear neither among the echoes nor in the
    // server's log.
    transport->send("dropped by connect");
    setConfig("graphql.subscriptionUrl", server.url());
    transport->connect(AccessToken("t"));
    // Sent right after connect returns, when the handshake may still be running; the transport
    // holds them until the connection opens.
    for (const char* text : {"one", "two", "three", "four"}) transport->send(text);
    ASSERT_TRUE(reports.waitForMessages(4));
    EXPECT_EQ(reports.messages(), (std::vector<std::string>{"one", "two", "three", "four"}));
    // No wait is needed, since the server logs a text before echoing it. In "TEXT 1 5 three", 1 is
    // the connection and 5 the length.
    const auto texts = server.lines("TEXT 1 ");
    EXPECT_EQ(texts, (std::vector<std::string>{"TEXT 1 3 one", "TEXT 1 3 two", "TEXT 1 5 three", "TEXT 1 4 four"}));
}

TEST_F(SubsTransport, CloseCodesChooseTheLogLevel) {
    // The code the server is asked to send, the code the log should show in err[...], and the
    // level and start of that line.
    struct Case {
        int sent;
        int reported;
        LogSeverity severity;
        const char* line;
    };
    const Case cases[] = {
            {1000, 1000, LogSeverity::DEBUG, "Socked closed for graphql: "},
            {1001, 1001, LogSeverity::ERROR, "SocketError in connection to graphql endpoint: "},
            {1011, 1011, LogSeverity::ERROR, "SocketError in connection to graphql endpoint: "},
            // The SDK reports codes outside 1000-1015 as 1100.
            {4000, 1100, LogSeverity::DEBUG, "Socked closed for graphql: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        LoggingServer server(kFrameServerScript, R"({"protocol": "graphql-transport-ws"})");
        ASSERT_NE(server.port(), 0) << server.errors();
        reports.clear();
        // Reset before the log is cleared, so that lines from the old transport's end are not
        // counted in this case. The connect below then builds a new transport.
        transport.reset();
        services.logger.clear();
        connectTo(server.url());
        ASSERT_TRUE(reports.waitForStatuses(1));
        // For "close:1001" the server sends a close frame with code 1001 instead of an echo.
        transport->send("close:" + std::to_string(c.sent));
        ASSERT_TRUE(reports.waitForStatuses(2));
        EXPECT_EQ(reports.statuses()[1].status, Status::Disconnected);
        const std::string expected =
                std::string(c.line) + "err[" + std::to_string(c.reported) + "] recv[-2] url[" + server.url() + "]";
        EXPECT_EQ(logged(c.severity, expected), 1u);
        EXPECT_EQ(logged(LogSeverity::ERROR, ""), c.severity == LogSeverity::ERROR ? 1u : 0u);
        // Closed by the server: no close frame of ours follows.
        transport.reset();
        // The server writes CLOSE only for a close frame it receives, not for the one it sends.
        EXPECT_EQ(server.lines("CLOSE 1").size(), 0u);
        EXPECT_EQ(reports.statuses().size(), 2u);
    }
}

TEST_F(SubsTransport, PingsAndPongs) {
    LoggingServer server(kFrameServerScript, R"({"protocol": "graphql-transport-ws"})");
    ASSERT_NE(server.port(), 0) << server.errors();
    connectTo(server.url());
    ASSERT_TRUE(reports.waitForStatuses(1));
    // A ping frame of the WebSocket protocol, not the JSON "ping" message of graphql-transport-ws.
    // The next one waits for this pong, so each pong can be matched to its ping.
    transport->ping();
    ASSERT_TRUE(reports.waitForPongs(1));
    transport->ping();
    ASSERT_TRUE(reports.waitForPongs(2));
    EXPECT_EQ(server.lines("PING 1").size(), 2u);
    EXPECT_EQ(logged(LogSeverity::VERBOSE, "Received websocket pong from [" + server.url() + "]"), 2u);
    // The text stops at "state [" so the test does not depend on the state's value.
    EXPECT_EQ(logged(LogSeverity::VERBOSE, "pinging websocket server [" + server.url() + "]: isValid [true], state ["),
              2u);
}

TEST_F(SubsTransport, UnansweredPingEndsTheConnection) {
    LoggingServer server(kFrameServerScript, R"({"protocol": "graphql-transport-ws", "ignorePing": true})");
    ASSERT_NE(server.port(), 0) << server.errors();
    connectTo(server.url());
    ASSERT_TRUE(reports.waitForStatuses(1));
    transport->ping();
    // Shows that the ping did arrive, so the missing pong is what ends the connection.
    ASSERT_TRUE(server.waitFor("PING 1"));
    // The SDK gives the pong ten seconds.
    ASSERT_TRUE(reports.waitForStatuses(2));
    EXPECT_EQ(reports.statuses()[1].status, Status::Disconnected);
    EXPECT_EQ(reports.pongs(), 0);
    // With no close frame from the server there is no close code to show: the line has err[0] and
    // is logged as an error.
    EXPECT_EQ(logged(LogSeverity::ERROR,
                     "SocketError in connection to graphql endpoint: err[0] recv[-2] url[" + server.url() + "]"),
              1u);
}

TEST_F(SubsTransport, LatestOfOverlappingConnectsWins) {
    LoggingServer server(kFrameServerScript, R"({"protocol": "graphql-transport-ws"})");
    ASSERT_NE(server.port(), 0) << server.errors();
    make();
    setConfig("graphql.subscriptionUrl", server.url());
    for (int round = 0; round < 3; ++round) {
        // Joined within the round and with no ASSERT in between: leaving the test while the thread
        // is joinable would end the process.
        std::thread other([&] { transport->connect(AccessToken("a")); });
        transport->connect(AccessToken("b"));
        other.join();
    }
    // Every thread started reports one Disconnected when it ends; one connection is left.
    const size_t started = logged(LogSeverity::DEBUG, "Connecting to graphql subscription endpoint");
    ASSERT_GE(started, 1u);
    // Three rounds of two connects give at most six; a connect overtaken by a newer one may give
    // up before it logs the line.
    ASSERT_LE(started, 6u);
    EXPECT_TRUE(echoed("still open"));
    // If five connections were started, four must have ended by now, and the reset below brings
    // the fifth report.
    EXPECT_EQ(reports.count(Status::Disconnected), started - 1);
    transport.reset();
    EXPECT_EQ(reports.count(Status::Disconnected), started);

    // A disconnect makes a waiting or joining connect give up.
    reports.clear();
    services.logger.clear();
    make();
    transport->connect(AccessToken("c"));
    ASSERT_TRUE(reports.waitForStatuses(1));
    std::thread reconnect([&] { transport->connect(AccessToken("d")); });
    // Races with the connect of "d", which may have started, may give up or may come later. One or
    // two connections can therefore start, and only the match between starts and Disconnected
    // reports is checked.
    transport->disconnect();
    reconnect.join();
    const size_t startedNow = logged(LogSeverity::DEBUG, "Connecting to graphql subscription endpoint");
    ASSERT_GE(startedNow, 1u);
    transport.reset();
    EXPECT_EQ(reports.count(Status::Disconnected), startedNow);
}

TEST_F(SubsTransport, TheLogNeverHoldsTheToken) {
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2SvdkT0PBB8EgEbwC4vMO0";
    // The part of the token after the dot. Searching for it alone also catches a log line that
    // holds only a piece of the token.
    const std::string secretPart = "c2SvdkT0PBB8EgEbwC4vMO0";
    LoggingServer server(kFrameServerScript, R"({"protocol": "graphql-transport-ws"})");
    ASSERT_NE(server.port(), 0) << server.errors();
    connectTo(server.url(), token);
    ASSERT_TRUE(reports.waitForStatuses(1));
    // The token is sent once inside a connection_init message and once in plain text, so masking
    // tied to the JSON form alone would not pass.
    const std::string init = R"({"payload":{"authorization":"Bearer )" + token + R"("},"type":"connection_init"})";
    ASSERT_TRUE(echoed(init));
    ASSERT_TRUE(echoed("plain " + token));
    // Ends the connection before the log is searched, so the closing lines are covered too.
    transport.reset();
    // The peer did get it: in the Cookie and in the text.
    bool cookieHolds = false;
    for (const auto& header : headerLines(server, 1)) cookieHolds |= header == "Cookie: authorization=Bearer " + token;
    EXPECT_TRUE(cookieHolds);
    EXPECT_FALSE(logHolds(secretPart));
    // Both sends did leave a log line, so the search above is not passing just because nothing was
    // logged.
    EXPECT_GE(logged(LogSeverity::DEBUG, "Sending graphql websocket message to endpoint [" + server.url() + "]: "), 2u);
}

}  // namespace
