// The subscription manager over the real transport and a python3-websockets server speaking
// "graphql-transport-ws": the subscriber's events through a server-side close and the
// reconnect that the manager's timer starts.

#include "../../graphql/tests/SubscriptionTestSupport.h"
#include "SubsTransportPeers.h"
#include "TolmHttpTestPeers.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/graphql/Subscriptions.h>
#include <vel/services/tolmHttp/TolmWebsocketSubsTransport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using substransport_test::kGraphqlServerScript;
using substransport_test::LoggingServer;
using subtest::AccessToken;
using subtest::EventRecorder;
using subtest::ManualTimers;
using subtest::QueueRig;
using vel::services::graphql::GlobalComputeSubscriptionManager;
using vel::services::graphql::SubscriptionEventType;
using vel::services::graphql::TolmWebsocketSubsTransport;
using Config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>;

// Runs the real manager, transport and Python server, but keeps the queues and timers in the
// test's hands, so delivery and the reconnect happen only when the test asks for them.
class SubsOverTransport : public tolmhttp_test::Connection {
protected:
    void SetUp() override {
        tolmhttp_test::Connection::SetUp();
        Config::create();
    }
    void TearDown() override {
        // Also runs after a failed ASSERT has left the test early, when the global manager still
        // exists. The manager goes first, while the queues, the configuration and the base fixture
        // it works with are still up.
        vel::services::graphql::destroySubscriptions();
        QueueRig::drainAll();
        Config::destroy();
        tolmhttp_test::Connection::TearDown();
    }

    // Collects events until the list holds the wanted ones in order, or the time is up.
    std::vector<SubscriptionEventType> collectUntil(const std::vector<SubscriptionEventType>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A wrong sequence of the wanted length ends the loop at once and fails the caller's
        // comparison; only too few events use up the 30 seconds.
        while (seen != wanted && seen.size() < wanted.size() && std::chrono::steady_clock::now() < deadline) {
            // The name has to match the WorkQueueHandle given to subscribe, or the events would
            // stay queued until the deadline.
            QueueRig::drain("subscriber");
            for (auto type : events.takeTypes()) seen.push_back(type);
            if (seen.size() < wanted.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return seen;
    }

    vel::foundation::testing::AssertRecorder asserts;
    // These members are built before SetUp and destroyed after TearDown, so they outlive the
    // manager that calls into them.
    QueueRig rig;
    ManualTimers timers;
    EventRecorder events;
    // Kept between calls, so each call to collectUntil names the whole history, not just the new
    // events.
    std::vector<SubscriptionEventType> seen;
};

TEST_F(SubsOverTransport, EventsThroughACloseAndTheTimedReconnect) {
    LoggingServer server(kGraphqlServerScript);
    ASSERT_NE(server.port(), 0) << server.errors();
    Config::getMutable().set<std::string>("graphql.subscriptionUrl", server.url(), vel::config::ConfigScope::App);
    namespace subs = vel::services::graphql;
    // The transport opens real sockets while the delays come from the manual timer factory, so no
    // reconnect can race the checks below.
    subs::gGlobalSubManager = std::make_unique<GlobalComputeSubscriptionManager>(
            std::make_unique<TolmWebsocketSubsTransport>(), timers.factory());

    const auto handle = subs::subscribe("subscription { owned }", events.callback(),
                                        vel::foundation::WorkQueueHandle("subscriber"), "owned");
    ASSERT_NE(handle, 0u);
    subs::authenticateSubscriptions(AccessToken("t"));

    using Type = SubscriptionEventType;
    // The first connection is acknowledged, gets one "next" and a JSON ping, and is closed once
    // the pong arrives, which gives these three events.
    ASSERT_EQ(collectUntil({Type::Subscribed, Type::Data, Type::Unsubscribed}),
              (std::vector<Type>{Type::Subscribed, Type::Data, Type::Unsubscribed}));
    std::string line;
    ASSERT_TRUE(server.waitFor("RECV 1 {\"type\":\"pong\"}")) << "the JSON ping was answered";
    // Occurrence 1 is the first text of the connection, so this also shows that connection_init
    // goes out before the subscribe.
    ASSERT_TRUE(server.waitFor("RECV 1 ", line, 1));
    EXPECT_EQ(line, R"(RECV 1 {"payload":{"authorization":"Bearer t"},"type":"connection_init"})");
    ASSERT_TRUE(server.waitFor("CLOSED 1"));
    EXPECT_EQ(subs::gGlobalSubManager->getPhase(), GlobalComputeSubscriptionManager::Phase::Reconnecting);

    // Nothing reconnects until the manager's delay fires.
    EXPECT_EQ(server.lines("CONN").size(), 1u);
    const auto live = timers.live();
    ASSERT_FALSE(live.empty());
    // The check above matters because back() on an empty list is undefined.
    ASSERT_TRUE(ManualTimers::fire(live.back()));
    // The script sends "next" only on connection 1, so the second connection adds Subscribed and
    // no Data.
    ASSERT_EQ(collectUntil({Type::Subscribed, Type::Data, Type::Unsubscribed, Type::Subscribed}),
              (std::vector<Type>{Type::Subscribed, Type::Data, Type::Unsubscribed, Type::Subscribed}));
    ASSERT_TRUE(server.waitFor("CONN 2"));
    EXPECT_EQ(subs::gGlobalSubManager->getPhase(), GlobalComputeSubscriptionManager::Phase::Connected);

    // The close frame leaves at once; the socket itself goes with the transport.
    subs::disconnectSubscriptions();
    subs::destroySubscriptions();
    ASSERT_TRUE(server.waitFor("CLOSED 2 ", line));
    EXPECT_EQ(line, "CLOSED 2 1000");
    QueueRig::drainAll();
    // A disconnect that the client asks for brings the subscriber no further Unsubscribed.
    EXPECT_TRUE(events.take().empty());
    EXPECT_TRUE(asserts.reports().empty());
    // The single line belongs to the server's close of connection 1; closing connection 2 from
    // this side adds none.
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::DEBUG,
                                "Socked closed for graphql: err[1000] recv[-2] url[" + server.url() + "]"),
              1u);
}

}  // namespace
