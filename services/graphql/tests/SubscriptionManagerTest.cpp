/*
 * Drives the subscription manager through its protocol texts, life cycle, reconnect delays and
 * process-wide functions, with a fake transport in place of a socket. A test calls the manager or
 * plays a transport report through the log, drains the queues and then takes the calls, texts or
 * events. Taking empties the list, so a later check sees only what came since. Manual timers are
 * inspected by queue and interval and fired by hand, so delays of minutes or an hour cost no time.
 */
#include "SubscriptionFixture.h"

#include <vel/services/graphql/Subscriptions.h>

#include <quarn/test/TestKit.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

namespace {

using namespace subtest;
using testing::ElementsAre;
using testing::IsEmpty;
using vel::foundation::AssertLevel;
using namespace std::chrono_literals;
using Type = SubscriptionEventType;

// The texts sent on one road through the connection, both sub-protocols, against Python's
// compact, key-sorted json.dumps of the same objects.
TEST(SubscriptionOutgoing, MatchesPythonJsonDumps) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    // Sorting the keys gives id, payload, type, and None becomes null. The sub-protocol changes
    // only two words: subscribe or start, and complete or stop.
    const std::string script = R"(
import json, sys
query, token1, token2, protocol = sys.argv[1:5]
dump = lambda o: json.dumps(o, sort_keys=True, separators=(",", ":"))
ws = protocol == "graphql-transport-ws"
print(dump({"type": "connection_init", "payload": {"authorization": "Bearer " + token1}}))
print(dump({"id": 1, "type": "subscribe" if ws else "start",
            "payload": {"query": query, "variables": None, "operationName": None, "extensions": None}}))
print(dump({"type": "pong"}))
print(dump({"id": 1, "type": "complete" if ws else "stop"}))
print(dump({"type": "connection_terminate"}))
print(dump({"type": "connection_init", "payload": {"authorization": "Bearer " + token2}}))
)";
    // Holds a newline, a tab, quotes, a backslash and a control character, which JSON must escape,
    // and a slash, which json.dumps leaves alone. The space after \x01 is needed in C++ to end the
    // hex escape.
    const std::string query = "subscription {\n\towned(\"id\": \\1) \x01 /x }";
    // The token has a quote and a backslash as well, so the authorization text is checked for
    // escaping too.
    const std::string token1 = "ey.J\"ab\\c";
    const std::string token2 = "second";
    for (const std::string protocol : {"graphql-transport-ws", "graphql-ws"}) {
        SCOPED_TRACE(protocol);
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        {
            QueueRig rig;
            ManualTimers timers;
            EventRecorder events;
            auto log = std::make_shared<TransportLog>();
            GlobalComputeSubscriptionManager manager(std::make_unique<FakeTransport>(log), timers.factory());
            manager.addSubscription(query, events.callback(), vel::foundation::WorkQueueHandle("subscriber"), "q");
            manager.authenticate(AccessToken(token1));
            QueueRig::drainAll();
            // From here each step yields lines of the script in order: Connected gives the init,
            // the ack sends the waiting subscription, the ping gets a pong, removing handle 1
            // gives complete or stop, and the second token gives a terminate and a new init. These
            // are all six expected texts, so shutdown must add none.
            log->status(Status::Connected, protocol);
            log->message(R"({"type":"connection_ack"})");
            log->message(R"({"type":"ping"})");
            manager.removeSubscription(1);
            manager.authenticate(AccessToken(token2));
            manager.shutdown();
            QueueRig::drainAll();
            const auto sent = log->takeSent();

            const auto expected = Quarn::Test::RunPython(script, {query, token1, token2, protocol});
            ASSERT_TRUE(expected.ok()) << expected.err;
            EXPECT_EQ(sent, Quarn::Test::Lines(expected.out));
        }
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }
}

TEST(AccessTokenText, FormatsAsTheMaskAndComparesByText) {
    const AccessToken token("secret-token");
    EXPECT_EQ(fmt::format("{}", token), "####");
    // The width applies to the mask: four characters set right in six give two spaces, whatever
    // the token's length. The real text comes out through get().
    EXPECT_EQ(fmt::format("[{:>6}]", token), "[  ####]");
    std::ostringstream streamed;
    streamed << token;
    EXPECT_EQ(streamed.str(), "####");
    EXPECT_EQ(token.get(), "secret-token");
    EXPECT_TRUE(token == "secret-token");
    EXPECT_TRUE("secret-token" == token);
    // The whole text is compared, so a mere beginning of the token is not equal.
    EXPECT_FALSE(token == "secret");
    EXPECT_EQ(AccessToken(), "");
    const AccessToken copy = token;
    EXPECT_EQ(copy, token);
}

using Lifecycle = SubscriptionFixture;

// The life-cycle edges, one row each: what the row does, then what the transport saw.
struct LifecycleCase {
    // Also serves as the last part of the gtest name, so it must be unique and made of letters,
    // digits and underscores.
    const char* name;
    std::function<void(Lifecycle&)> run;
};

// gtest finds this function through the argument's type and prints a failing row by its name;
// otherwise it would print the object's raw bytes.
void PrintTo(const LifecycleCase& row, std::ostream* out) { *out << row.name; }

// Each row runs as its own test with a new fixture, so no state passes from one row to the next.
class LifecycleTable : public Lifecycle, public testing::WithParamInterface<LifecycleCase> {};

// The row gets the fixture itself. Its lambdas are not members, so they depend on the fixture's
// members being public.
TEST_P(LifecycleTable, Behaves) { GetParam().run(*this); }

const LifecycleCase kLifecycleCases[] = {
        {"UnusableTokenConnectsNothing",
         [](Lifecycle& t) {
             // The word "offline" is treated like an empty token: no connect, no timer and no
             // change of phase.
             for (const char* token : {"offline", ""}) {
                 t.manager->authenticate(AccessToken(token));
                 QueueRig::drainAll();
                 EXPECT_THAT(t.log->takeCalls(), IsEmpty()) << token;
                 EXPECT_EQ(t.manager->getPhase(), Phase::Disconnected);
                 EXPECT_THAT(t.timers.live(), IsEmpty());
             }
         }},
        {"SubscriptionBeforeTokenWaitsForAck",
         [](Lifecycle& t) {
             // A handle is given out at once although nothing is connected; the subscription is
             // held until the ack.
             EXPECT_EQ(t.add("subscription { a }"), 1u);
             t.manager->authenticate(AccessToken("tok"));
             QueueRig::drainAll();
             EXPECT_THAT(t.log->takeCalls(), ElementsAre("connect:tok"));
             // The entries hold weak references, so this copy keeps no timer alive, and expired()
             // can show later that the manager has dropped it.
             const auto timeout = t.timers.live();
             ASSERT_EQ(timeout.size(), 1u);
             EXPECT_EQ(timeout[0].queue, "global-io");
             EXPECT_EQ(timeout[0].interval, 10000ms);

             // This sub-protocol is the reason for "start" in the subscription text below; the
             // other one uses "subscribe".
             t.log->status(Status::Connected, "graphql-ws");
             QueueRig::drainAll();
             EXPECT_THAT(t.log->takeSent(),
                         ElementsAre(R"({"payload":{"authorization":"Bearer tok"},"type":"connection_init"})"));
             // Being connected is not enough for a Subscribed event; the server's ack is still to
             // come.
             EXPECT_THAT(t.events.take(), IsEmpty());
             // The Connected report swapped the time-out for the ping clock.
             EXPECT_TRUE(timeout[0].timer.expired());

             t.log->message(R"({"type":"connection_ack"})");
             QueueRig::drainAll();
             EXPECT_THAT(t.log->takeSent(),
                         ElementsAre(R"({"id":1,"payload":{"extensions":null,"operationName":null,)"
                                     R"("query":"subscription { a }","variables":null},"type":"start"})"));
             const auto events = t.events.take();
             ASSERT_EQ(events.size(), 1u);
             EXPECT_EQ(events[0].type, Type::Subscribed);
             EXPECT_EQ(events[0].queue, "subscriber");
             EXPECT_EQ(events[0].thread, t.rig.threadOf("subscriber"));
         }},
        {"AuthenticateWhileConnectedSendsTerminateThenInit",
         [](Lifecycle& t) {
             t.connectFully();
             for (const char* token : {"tok2", "tok3"}) {
                 t.manager->authenticate(AccessToken(token));
                 EXPECT_THAT(t.log->takeSent(),
                             ElementsAre(R"({"type":"connection_terminate"})",
                                         fmt::format(R"({{"payload":{{"authorization":"Bearer {}"}},)"
                                                     R"("type":"connection_init"}})",
                                                     token)));
                 EXPECT_EQ(t.manager->getPhase(), Phase::Connecting);
                 // The ack brings the phase back to Connected, so the second token starts from the
                 // same state as the first.
                 t.log->message(R"({"type":"connection_ack"})");
             }
             // The timer armed last is a hold-off of 600000 ms, which is ten minutes.
             const auto holdOff = t.timers.entries().back();
             EXPECT_EQ(holdOff.queue, "global-compute");
             EXPECT_EQ(holdOff.interval, 600000ms);
         }},
        {"ClearAuthTokenUnsubscribesWithoutReconnect",
         [](Lifecycle& t) {
             t.add();
             t.connectFully();
             t.events.take();
             t.manager->clearAuthToken();
             EXPECT_THAT(t.log->takeCalls(), ElementsAre("disconnect"));
             // The fake transport does not answer a disconnect by itself, so the loss is reported
             // by hand.
             t.log->status(Status::Disconnected);
             QueueRig::drainAll();
             EXPECT_THAT(t.events.takeTypes(), ElementsAre(Type::Unsubscribed));
             EXPECT_EQ(t.manager->getPhase(), Phase::Disconnected);
             // A loss arms a reconnect timer while a token is held; with the token cleared there
             // must be none.
             EXPECT_THAT(t.timers.live(), IsEmpty());
             EXPECT_THAT(t.log->takeCalls(), IsEmpty());
         }},
        {"SuspendThenResumeConnectsAtOnce",
         [](Lifecycle& t) {
             t.connectFully();
             t.manager->suspend();
             t.log->status(Status::Disconnected);
             // The loss comes while suspended, so no reconnect delay may be armed.
             EXPECT_THAT(t.timers.live(), IsEmpty());
             t.manager->resume();
             QueueRig::drainAll();
             // The token was kept through the suspension, and the connect comes without any timer
             // being fired.
             EXPECT_THAT(t.log->takeCalls(), ElementsAre("disconnect", "connect:tok"));
             EXPECT_EQ(t.manager->getPhase(), Phase::Connecting);
         }},
        {"ConnectWhileConnectedAsserts",
         [](Lifecycle& t) {
             t.manager->authenticate(AccessToken("tok"));
             QueueRig::drainAll();
             t.log->status(Status::Disconnected);
             // Taken by the dispatcher before the Connected report emptied its slot.
             auto reconnect = t.timers.live().at(0).timer.lock();
             ASSERT_NE(reconnect, nullptr);
             t.log->status(Status::Connected, "graphql-transport-ws");
             t.log->message(R"({"type":"connection_ack"})");
             t.log->takeCalls();
             // The timer goes off late, when the connection is already up. The reference taken
             // above kept it alive after the manager dropped it, so connect runs in the wrong
             // phase and has to refuse.
             ManualTimers::fire(reconnect);
             const auto reports = t.asserts.reports();
             ASSERT_EQ(reports.size(), 1u);
             EXPECT_EQ(reports[0].level, AssertLevel::Error);
             // The 2 is the numeric value of Phase::Connected, the phase checked at the end of
             // this row.
             EXPECT_EQ(reports[0].message, "Connecting subscription in unexpected phase=[2]");
             EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
             EXPECT_EQ(reports[0].function, "connect");
             EXPECT_THAT(t.log->takeCalls(), IsEmpty());
             EXPECT_EQ(t.manager->getPhase(), Phase::Connected);
         }},
        {"ShutdownThenDestroyIsSilent",
         [](Lifecycle& t) {
             t.add();
             t.connectFully();
             t.events.take();
             t.manager->shutdown();
             EXPECT_THAT(t.log->takeCalls(), ElementsAre("disconnect"));
             // Calls after shutdown must have no effect. The disconnect was taken above, so the
             // empty list at the end shows that neither of these reached the transport.
             t.manager->authenticate(AccessToken("again"));
             t.manager->resume();
             t.manager.reset();
             QueueRig::drainAll();
             EXPECT_THAT(t.events.take(), IsEmpty());
             EXPECT_THAT(t.asserts.reports(), IsEmpty());
             EXPECT_THAT(t.log->takeCalls(), IsEmpty());
         }},
        {"DestroyWithoutShutdownAsserts",
         [](Lifecycle& t) {
             t.connectFully();
             // The destructor finds the phase still Connected, printed as 2. The pointer is null
             // afterwards, so TearDown does not touch the manager again.
             t.manager.reset();
             const auto reports = t.asserts.reports();
             ASSERT_EQ(reports.size(), 1u);
             EXPECT_EQ(reports[0].level, AssertLevel::Error);
             EXPECT_EQ(reports[0].message, "Unexpected shutdown phase=[2]");
             EXPECT_EQ(reports[0].condition, "stateLock->phase == Phase::Shutdown");
             EXPECT_EQ(reports[0].function, "~GlobalComputeSubscriptionManager");
         }},
        {"ConnectTimeoutDisconnectsAndPingClockPings",
         [](Lifecycle& t) {
             t.manager->authenticate(AccessToken("tok"));
             QueueRig::drainAll();
             t.log->takeCalls();
             // Fires the connect time-out by hand; the manager gives up the attempt by
             // disconnecting.
             ASSERT_TRUE(ManualTimers::fire(t.timers.live().at(0)));
             EXPECT_THAT(t.log->takeCalls(), ElementsAre("disconnect"));

             // A Connected report is accepted even after that time-out, and it arms the ping
             // clock: 300000 ms, or five minutes.
             t.log->status(Status::Connected, "graphql-transport-ws");
             t.log->takeCalls();
             auto ping = t.timers.live();
             ASSERT_EQ(ping.size(), 1u);
             EXPECT_EQ(ping[0].queue, "global-compute");
             EXPECT_EQ(ping[0].interval, 300000ms);
             ASSERT_TRUE(ManualTimers::fire(ping[0]));
             EXPECT_THAT(t.log->takeCalls(), ElementsAre("ping"));
             // Re-armed by the pong.
             t.log->pong();
             // The pong drops the old timer and arms another, so there is still exactly one.
             EXPECT_TRUE(ping[0].timer.expired());
             EXPECT_EQ(t.timers.live().size(), 1u);
         }},
        {"HandlesCountUpAndRemovalSendsOnlyWhileConnected",
         [](Lifecycle& t) {
             EXPECT_EQ(t.add(), 1u);
             EXPECT_EQ(t.add(), 2u);
             // Nothing is connected yet, so the removal is only noted locally and no text is sent.
             t.manager->removeSubscription(2);
             // Handles start at 1, so 0 is not valid; it is logged as an error and not asserted.
             t.manager->removeSubscription(0);
             EXPECT_TRUE(t.logged(vel::LogSeverity::ERROR, "Attempting to unsubscribe from an invalid handle"));
             EXPECT_THAT(t.log->takeCalls(), IsEmpty());
             // Also takes the calls made so far, so the "start" text for handle 1 does not show up
             // in the check below.
             t.connectFully("graphql-ws");
             // Handle 2 was removed, yet the next one is 3: handles are not reused.
             EXPECT_EQ(t.add(), 3u);
             t.manager->removeSubscription(3);
             // Removing a handle twice, or one never given out, sends nothing, so only a single
             // "stop" appears.
             t.manager->removeSubscription(3);
             t.manager->removeSubscription(77);
             EXPECT_THAT(t.log->takeSent(),
                         ElementsAre(R"({"id":3,"payload":{"extensions":null,"operationName":null,)"
                                     R"("query":"subscription { owned }","variables":null},"type":"start"})",
                                     R"({"id":3,"type":"stop"})"));
         }},
};

// The row's name replaces the index, which gives names such as
// Subscriptions/LifecycleTable.Behaves/ShutdownThenDestroyIsSilent.
INSTANTIATE_TEST_SUITE_P(Subscriptions, LifecycleTable, testing::ValuesIn(kLifecycleCases),
                         [](const testing::TestParamInfo<LifecycleCase>& info) { return info.param.name; });

// The reconnect delays a run of failed attempts gets, read from the armed timers.
class Backoff : public SubscriptionFixture {
protected:
    // Reports a loss and gives the delay armed for it, in seconds.
    int64_t lose() {
        log->status(Status::Disconnected);
        const auto armed = timers.live();
        EXPECT_EQ(armed.size(), 1u);
        // ASSERT macros cannot be used in a function that returns a value, so an empty list is
        // handled here; -1 is no possible delay and fails the caller's check.
        if (armed.empty()) {
            return -1;
        }
        EXPECT_EQ(armed[0].queue, "global-compute");
        return armed[0].interval.count() / 1000;
    }
};

TEST_F(Backoff, DoublesUpToTheMaximumAndDropsToZeroAfterAPong) {
    // Without jitter the delays are exact and can be compared as numbers.
    setConfig("graphql.reconnectDelayJitterFactor", "0");
    manager->authenticate(AccessToken("tok"));
    QueueRig::drainAll();
    std::vector<int64_t> delays;
    for (int i = 0; i < 9; ++i) {
        delays.push_back(lose());
    }
    // Starts at 60 and doubles with each loss: the sixth is 1920, and the seventh would be 3840
    // but is cut to 3600.
    EXPECT_THAT(delays, ElementsAre(60, 120, 240, 480, 960, 1920, 3600, 3600, 3600));

    // The reconnect delay runs connect again.
    ASSERT_TRUE(ManualTimers::fire(timers.live().at(0)));
    EXPECT_THAT(log->takeCalls(), testing::Contains("connect:tok"));
    EXPECT_EQ(manager->getPhase(), Phase::Connecting);

    log->status(Status::Connected, "graphql-ws");
    log->pong();
    // A pong proves the connection worked, so the next loss reconnects without delay; the losses
    // after that start again from 60.
    EXPECT_EQ(lose(), 0);
    EXPECT_EQ(lose(), 60);
    EXPECT_EQ(lose(), 120);

    // A configured maximum of 0 makes the base alternate.
    setConfig("graphql.maxReconnectDelaySec", "0");
    delays.clear();
    for (int i = 0; i < 4; ++i) {
        delays.push_back(lose());
    }
    // The 240 is twice the 120 of the last loss and was not cut by the new maximum. The results
    // fit a limit applied to each doubled value: 480 falls to 0, a delay of 0 is followed by 60
    // without a limit, and its double falls to 0 again.
    EXPECT_THAT(delays, ElementsAre(240, 0, 60, 0));
}

TEST_F(Backoff, OffsetsStayWithinHalfTheBase) {
    manager->authenticate(AccessToken("tok"));
    QueueRig::drainAll();
    // The test's own copy of the doubling, to split each delay into base and offset.
    int64_t base = 60;
    std::set<int64_t> offsets;
    for (int i = 0; i < 200; ++i) {
        // Cleared every round, so the message looked for below comes from this loss and not from
        // an earlier one with the same numbers.
        services.logger.clear();
        const int64_t delay = lose();
        const int64_t offset = delay - base;
        ASSERT_GE(offset, 0) << i;
        // The offset is added to the base: 60 gives 60 to 90 seconds, and at the maximum of 3600
        // the delay may reach 5400.
        ASSERT_LE(offset, base / 2) << i;
        offsets.insert(offset);
        EXPECT_TRUE(logged(vel::LogSeverity::VERBOSE,
                           fmt::format("Disconnected, will attempt to reconnect after {} (offset {})", delay, offset)));
        base = std::min<int64_t>(3600, 2 * base);
    }
    // Drawn, not fixed.
    EXPECT_GT(offsets.size(), 10u);
}

TEST_F(Backoff, OddFactorsStayDefined) {
    // A negative factor, one whose product with the base is far beyond int64_t, and a text that is
    // no number. The delay must be zero or more with each, and lose() also requires exactly one
    // armed timer.
    for (const char* factor : {"-3", "1e300", "junk"}) {
        setConfig("graphql.reconnectDelayJitterFactor", factor);
        manager->authenticate(AccessToken("tok"));
        QueueRig::drainAll();
        const int64_t delay = lose();
        EXPECT_GE(delay, 0) << factor;
    }
}

using FreeFunctions = SubscriptionFixture;

TEST_F(FreeFunctions, WithoutAManagerReportAndDoNothing) {
    using namespace vel::services::graphql;
    // The fixture's manager is a separate object; the process-wide pointer stays null unless
    // initSubscriptions is called.
    ASSERT_EQ(gGlobalSubManager, nullptr);
    // Pairs the function name expected in the report with the call that should cause it.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
            {"authenticateSubscriptions", [] { authenticateSubscriptions(AccessToken("tok")); }},
            {"clearAuthToken", [] { clearAuthToken(); }},
            {"suspendSubscriptions", [] { suspendSubscriptions(); }},
            {"resumeSubscriptions", [] { resumeSubscriptions(); }},
            {"disconnectSubscriptions", [] { disconnectSubscriptions(); }},
            {"subscribe",
             [] {
                 // Real handles start at 1, so 0 cannot be mistaken for a subscription.
                 EXPECT_EQ(subscribe(
                                   "q", [](SubscriptionEventType, std::string) {}, {}, "n"),
                           0u);
             }},
            {"unsubscribe", [] { unsubscribe(1); }},
    };
    for (const auto& [function, call] : calls) {
        // Leaves only this call's report to be counted.
        asserts.clear();
        call();
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u) << function;
        EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
        EXPECT_EQ(reports[0].condition, "gGlobalSubManager");
        EXPECT_EQ(reports[0].function, function);
        EXPECT_EQ(reports[0].message, "");
    }
}

TEST_F(FreeFunctions, ReachTheProcessManager) {
    using namespace vel::services::graphql;
    // This manager needs a log of its own, because the fixture's `log` belongs to the fixture's
    // manager.
    auto processLog = std::make_shared<TransportLog>();
    initSubscriptions(std::make_unique<FakeTransport>(processLog));
    EXPECT_EQ(subscribe("q", events.callback(), vel::foundation::WorkQueueHandle("subscriber"), "n"), 1u);
    authenticateSubscriptions(AccessToken("tok"));
    // Waits for the queued connect to arrive instead of draining; the Connected report must not
    // come before it.
    ASSERT_TRUE(processLog->waitForCall("connect:tok"));
    processLog->status(Status::Connected, "graphql-transport-ws");
    processLog->message(R"({"type":"connection_ack"})");
    unsubscribe(1);
    disconnectSubscriptions();
    destroySubscriptions();
    EXPECT_EQ(gGlobalSubManager, nullptr);
    QueueRig::drainAll();
    // Only Subscribed is delivered: a subscription its owner removes gets no Unsubscribed event,
    // unlike one that loses its token.
    EXPECT_THAT(events.takeTypes(), ElementsAre(Type::Subscribed));
    // The destructor would have reported an Error in any phase but Shutdown, so the manager had
    // reached that phase before it was destroyed.
    EXPECT_THAT(asserts.reports(), IsEmpty());
    EXPECT_THAT(processLog->takeSent(),
                ElementsAre(R"({"payload":{"authorization":"Bearer tok"},"type":"connection_init"})",
                            R"({"id":1,"payload":{"extensions":null,"operationName":null,"query":"q",)"
                            R"("variables":null},"type":"subscribe"})",
                            R"({"id":1,"type":"complete"})"));
}

}  // namespace
