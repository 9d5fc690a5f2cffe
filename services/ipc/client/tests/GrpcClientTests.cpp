#include "ClientTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vel::services::ipc::test {
namespace {

using nlohmann::json;

// Registered while globals are initialised, before the tests run. The framework takes ownership of
// the object, so nothing here deletes it.
const ::testing::Environment* const kQueues = ::testing::AddGlobalTestEnvironment(new Queues);

// The returned function keeps only the pointer, so the name must outlive it; the callers pass
// string literals.
std::function<bool(const json&)> eventIs(const char* name) {
    return [name](const json& e) { return e["event"] == name; };
}

// The target error carries a detail, here "port 9", that its text leaves out, while the port,
// thread and reentrant errors print theirs.
TEST(ConnectErrorText, EveryKind) {
    const std::pair<ConnectError, const char*> cases[] = {
            {ConnectErrorIpcClientStopping{}, "ConnectErrorIpcClientStopping"},
            {ConnectErrorEmptyHost{}, "ConnectErrorEmptyHost"},
            {ConnectErrorInvalidPort{IpcPort(0)}, "ConnectErrorInvalidPort[port=0]"},
            {ConnectErrorFailedToCreateChannel{}, "ConnectErrorFailedToCreateChannel"},
            {ConnectErrorFailedToCreateStub{}, "ConnectErrorFailedToCreateStub"},
            {ConnectErrorFailedToStartConnectionThread{"no"}, "ConnectErrorFailedToStartConnectionThread[error=no]"},
            {ConnectErrorReentrantCall{"connect"}, "ConnectErrorReentrantCall[method=connect]"},
            {ConnectErrorFailedToConnectToTarget{"port 9"}, "ConnectErrorFailedToConnectToTarget"},
            {ConnectErrorFailedToSubscribe{}, "ConnectErrorFailedToSubscribe"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(toString(error), text);
}

// Without a resolver, or with one that knows no port, connect fails cleanly.
TEST_F(ClientTest, NoPortKnown) {
    {
        // An empty resolver is reported when the client is made, yet the object stays usable:
        // connect then fails just as it does for port 0.
        auto client = makeClient({}, {});
        EXPECT_EQ(asserts.count("IpcClient requires a port resolver (use fixedIpcPort(port) for a known port)"), 1u);
        const auto result = client->connect(std::chrono::milliseconds(100));
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(toString(result.peekErrorUnchecked()), "ConnectErrorInvalidPort[port=0]");
    }
    auto client = makeClient(fixedIpcPort(IpcPort(0)), {});
    const auto result = client->connect(std::chrono::milliseconds(100));
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(toString(result.peekErrorUnchecked()), "ConnectErrorInvalidPort[port=0]");
    EXPECT_FALSE(client->isConnected());
}

// Sends wait for the server's acknowledgement of the plan, then go in id order.
TEST_F(ClientTest, PlanAcknowledgementOrdersSendsAndChunksBothWays) {
    // The delayed acknowledgement leaves time for the sends below to be made before it arrives, so
    // they have to be held back.
    StandIn server({{{"ackDelay", 0.5}, {"workers", 2}}});
    ASSERT_GT(server.port, 0);
    auto client = makeClient(fixedIpcPort(IpcPort(server.port)), {"test.A", "test.B"});
    ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
    EXPECT_TRUE(client->isConnected());
    ASSERT_TRUE(seen.waitConnections(1));
    EXPECT_TRUE(seen.connections()[0].connected);
    // The handler ran on the queue's worker and not on the thread that fired the event.
    EXPECT_EQ(seen.connections()[0].thread, Queues::sWorkerThread.load());

    // Starting from 0 also requires the first accepted id to be above 0, the value a refused send
    // carries.
    uint64_t lastId = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        auto sent = client->send(makeNote("n", i));
        ASSERT_TRUE(sent.isOk());
        EXPECT_FALSE(sent.peekUnchecked().refused);
        EXPECT_GT(sent.peekUnchecked().requestId, lastId);
        lastId = sent.peekUnchecked().requestId;
    }
    const auto subscribe = server.waitFor(eventIs("subscribe"));
    ASSERT_TRUE(subscribe);
    EXPECT_EQ((*subscribe)["types"], json({"test.A", "test.B"}));
    EXPECT_EQ((*subscribe)["client"], "client-name");
    ASSERT_TRUE(server.waitFor([](const json& e) { return e["event"] == "create" && e["count"] == 4; }));
    std::vector<uint32_t> order;
    bool ackedFirst = false;
    {
        size_t index = 0;
        for (size_t i = 0; i < server.size(); ++i) {
            // A predicate that accepts anything, with i as the starting point, makes this a read
            // of event i.
            const auto e = *server.waitFor([](const json&) { return true; }, i);
            // True only if no create has been listed before the acknowledgement, which proves that
            // the sends were deferred.
            if (e["event"] == "acked") ackedFirst = order.empty();
            if (e["event"] == "create") {
                order.push_back(e["count"].get<uint32_t>());
                EXPECT_EQ(e["client"], "client-name");
            }
            ++index;
        }
    }
    EXPECT_TRUE(ackedFirst);
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4}));

    server.command({{"cmd", "push"}, {"type", noteName()}, {"textLen", 5}, {"count", 77}});
    ASSERT_TRUE(seen.waitNotes(1));
    EXPECT_EQ(seen.notes()[0].count, 77u);
    EXPECT_EQ(seen.notes()[0].text, pattern(5));

    // 8 MiB: three PartialMessage calls under nonce 0, then nonce 1.
    const std::string big = pattern(8u << 20);
    // The round doubles as the expected nonce: round 0 sends count 100 under nonce 0, round 1
    // sends count 101 under nonce 1.
    for (uint32_t round = 0; round < 2; ++round) {
        auto sent = client->send(makeNote(big, 100 + round));
        ASSERT_TRUE(sent.isOk());
        EXPECT_FALSE(sent.peekUnchecked().refused);
        const auto whole =
                server.waitFor([&](const json& e) { return e["event"] == "reassembled" && e["nonce"] == round; });
        ASSERT_TRUE(whole) << round;
        EXPECT_TRUE((*whole)["patternOk"].get<bool>());
        EXPECT_EQ((*whole)["textLen"], big.size());
        EXPECT_EQ((*whole)["count"], 100 + round);
    }
    size_t parts = 0;
    for (const auto& e : server.events("create")) {
        if (e["envelope"] == "vel::services::ipc::PartialMessage") {
            ++parts;
            EXPECT_EQ(e["parts"], 3);
        }
    }
    // Two large messages of three parts each; the five short notes went out whole and are not
    // counted.
    EXPECT_EQ(parts, 6u);
    EXPECT_TRUE(asserts.reports().empty());

    server.command({{"cmd", "push"}, {"type", noteName()}, {"textLen", 8u << 20}, {"count", 78}});
    ASSERT_TRUE(seen.waitNotes(2)) << logText();
    EXPECT_EQ(seen.notes()[1].count, 78u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 8 MiB.
    EXPECT_TRUE(seen.notes()[1].text == big);
}

// A missing or different acknowledgement is reported, and deferred sends still go.
TEST_F(ClientTest, AckMissingOrWrongStillReleasesSends) {
    // Null stands for no acknowledgement and "2" for one that does not match; both lead to the
    // same report.
    for (const json& ack : {json(nullptr), json("2")}) {
        // The recorder belongs to the fixture and lives through both rounds, so the first round's
        // report would otherwise add to the second's count.
        asserts.clear();
        StandIn server({{{"ack", ack}, {"ackDelay", 0.2}}});
        auto client = makeClient(fixedIpcPort(IpcPort(server.port)), {"test.A"});
        ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
        ASSERT_TRUE(client->send(makeNote("x", 1)).isOk());
        // The create event is the proof that the held send went out in spite of the bad
        // acknowledgement.
        ASSERT_TRUE(server.waitFor(eventIs("create"))) << ack;
        ASSERT_TRUE(asserts.waitFor(1));
        EXPECT_EQ(asserts.count("Subscription stream initial metadata is missing the subscription plan ack"), 1u);
        EXPECT_EQ(asserts.reports()[0].condition, "!ok || hasExpectedAck");
        EXPECT_EQ(asserts.reports()[0].level, foundation::AssertLevel::Error);
    }
}

// Not connected: refused with its log line and telemetry. An empty plan sends at once.
TEST_F(ClientTest, RefusedWhileDisconnectedThenEmptyPlanSendsAtOnce) {
    StandIn server({});
    auto client = makeClient(fixedIpcPort(IpcPort(server.port)), {});
    auto refused = client->send(makeNote("early", 1));
    ASSERT_TRUE(refused.isOk());
    // A refusal is still an ok result: the caller learns of it from the flag and the id 0, not
    // from an error.
    EXPECT_TRUE(refused.peekUnchecked().refused);
    EXPECT_EQ(refused.peekUnchecked().requestId, 0u);
    EXPECT_EQ(
            countLog(
                    LogSeverity::ERROR,
                    "Can't create unary request, uri: [vel::foundation::messaging::AnyMessage], error: [stub invalid]"),
            1u);
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), "ipc.send.erro");
    EXPECT_EQ(events[0].getParams(),
              json({{"emsg", "stub invalid"}, {"type", "vel::foundation::messaging::AnyMessage"}}));

    ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
    auto sent = client->send(makeNote("now", 2));
    ASSERT_TRUE(sent.isOk());
    EXPECT_FALSE(sent.peekUnchecked().refused);
    const auto create = server.waitFor(eventIs("create"));
    ASSERT_TRUE(create);
    EXPECT_EQ((*create)["count"], 2);
    // With nothing in the plan no stream is opened, so there is no acknowledgement for a send to
    // wait on.
    EXPECT_EQ(server.count("subscribe"), 0u);
    EXPECT_EQ(server.count("create"), 1u);  // the early one was not kept for later
}

// A killed server is reported at once; a new port from the resolver brings a new channel and stream.
TEST_F(ClientTest, LossAndPortChange) {
    auto first = std::make_unique<StandIn>(StandIn::Options{});
    // Atomic because the resolver may read it on the client's thread while the test changes it.
    std::atomic<int> port{first->port};
    auto client = makeClient([&] { return IpcPort(port.load()); }, {"test.A"});
    ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
    ASSERT_TRUE(first->waitFor(eventIs("acked")));
    ASSERT_TRUE(seen.waitConnections(1));

    first->kill9();
    ASSERT_TRUE(seen.waitConnections(2));
    EXPECT_EQ(seen.states(), (std::vector<bool>{true, false}));
    const int oldPort = port;

    StandIn second({});
    // Published only once the second server exists, so the resolver cannot name a port that is not
    // yet served. The test does not call connect again: the third delivery shows that the client
    // reconnects by itself.
    port = second.port;
    ASSERT_TRUE(seen.waitConnections(3));
    EXPECT_EQ(seen.states(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(countLog(LogSeverity::INFO, fmt::format("IPC client [client-name], target port changed [{} -> {}], "
                                                      "rebuilding channel",
                                                      oldPort, second.port)),
              1u);
    const auto subscribe = second.waitFor(eventIs("subscribe"));
    ASSERT_TRUE(subscribe);
    ASSERT_TRUE(client->send(makeNote("after", 3)).isOk());
    ASSERT_TRUE(second.waitFor(eventIs("create")));
}

// The periodic check finds the server lacking part of the plan and reopens the stream.
TEST_F(ClientTest, SubscriptionCheckReopensTheStream) {
    auto& config = foundation::utils::Singleton<config::ConfigSystem>::create();
    // Set before the client is made, so that the check comes round within the test's waits.
    config.set("ipc.client.subscriptionsCheckIntervalSec", 1, config::ConfigScope::App);
    StandIn server({});
    // The server will report only one of the two planned types, which is what the check has to
    // notice.
    server.set("subs", json({"test.A"}));
    auto client = makeClient(fixedIpcPort(IpcPort(server.port)), {"test.A", "test.B"});
    ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
    ASSERT_TRUE(server.waitFor(eventIs("getsubs")));
    ASSERT_TRUE(seen.waitConnections(3));
    // Reopening the stream is seen by handlers as a loss followed by a new connection, and the
    // server sees it as subscribe number 2.
    EXPECT_EQ(seen.states(), (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(server.waitFor([](const json& e) { return e["event"] == "subscribe" && e["id"] == 2; }));
    EXPECT_TRUE(
            waitLog(LogSeverity::WARN, "IPC client [client-name], subscriptions check, error: [broken subscriptions]"));
    // The answer is the server's list, not the client's own plan, which also has test.B.
    EXPECT_EQ(client->querySubscriptions(), (IpcClient::Subscriptions{"test.A"}));
    // The client goes first, so it cannot be running its periodic check when the configuration it
    // works with is destroyed.
    client.reset();
    foundation::utils::Singleton<config::ConfigSystem>::destroy();
}

// A listener of another user is not trusted, unless it is the one expected.
TEST_F(ClientTest, RootOwnerOfTheListenerDecidesTrust) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as uid 65534";
    QUARN_REQUIRE_TOOL("setpriv");
    StandIn nobody({{}, true});
    ASSERT_GT(nobody.port, 0);
    {
        auto client = makeClient(fixedIpcPort(IpcPort(nobody.port)), {"test.A"});
        // Each target waits for its channel up to this budget; the listener is there, so only a
        // loaded machine takes long, and a target given up before it is ready logs nothing.
        EXPECT_TRUE(isNotFound(client->connect(std::chrono::milliseconds(30000))));
        EXPECT_EQ(countLog(LogSeverity::ERROR, fmt::format("IPC client [client-name], listener on port [{}] belongs to "
                                                           "uid [65534]: not trusted",
                                                           nobody.port)),
                  2u);  // both targets
        EXPECT_TRUE(client->send(makeNote("no", 1)).peekUnchecked().refused);
        // The uid is checked before any call is made, so the refused listener has received
        // nothing, neither a subscribe nor the send.
        EXPECT_EQ(nobody.calls(), 0);
    }
    {
        // The same listener is accepted once its uid is passed as the expected one.
        auto client = makeClient(fixedIpcPort(IpcPort(nobody.port)), {"test.A"}, std::nullopt, 65534u);
        ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
        ASSERT_TRUE(nobody.waitFor(eventIs("subscribe")));
    }
    nobody.stop();

    // A root server served, then replaced on its port by another user's.
    services.logger.clear();
    // Seen still holds the deliveries of the clients above, so the checks below count from this
    // point.
    const size_t before = seen.connections().size();
    auto root = std::make_unique<StandIn>(StandIn::Options{});
    const int port = root->port;
    auto client = makeClient(fixedIpcPort(IpcPort(port)), {"test.A"});
    ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
    ASSERT_TRUE(root->waitFor(eventIs("acked")));
    // The port must be free before the impostor can take it, and the client must have been
    // connected to a trusted server first.
    root->kill9();
    ASSERT_TRUE(seen.waitConnections(before + 2));
    StandIn impostor({{{"port", port}}, true});
    // On any other port the client would not meet the impostor, and the checks after this would
    // prove nothing.
    ASSERT_EQ(impostor.port, port);
    EXPECT_TRUE(waitLog(LogSeverity::ERROR, fmt::format("IPC client [client-name], listener on port [{}] belongs to "
                                                        "uid [65534]: not trusted",
                                                        port)));
    EXPECT_EQ(impostor.calls(), 0);
    const auto states = seen.states();
    // Looks only at this client's deliveries: with 2 earlier entries, those from index 2 on. No
    // second true means it did not reconnect to the impostor.
    EXPECT_EQ(std::vector<bool>(states.begin() + static_cast<std::ptrdiff_t>(before), states.end()),
              (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vel::services::ipc::test
