/*
 * Checks what a client does when it is used from inside its own handlers, destroyed with work
 * outstanding, flooded with sends during a slow query, or fired from within another client's
 * delivery. Handlers that must run on the firing thread are added on the inline queue, while the
 * fixture's own handlers record the same events for later checks. A StandIn server reports what
 * reached it as JSON events, and each test waits for the event that proves a state before it takes
 * the next step. Promises carry results out of the handlers, and the waits on them are bounded so
 * that a hang becomes a failure.
 */
#include "ClientTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vel::services::ipc::test {
namespace {

using nlohmann::json;

// Handlers on the inline queue run on the connection thread itself.
TEST_F(ClientTest, ConnectAndDisconnectFromTheConnectionThread) {
    StandIn server({});
    std::unique_ptr<IpcClient> client = makeClient(fixedIpcPort(IpcPort(server.port)), {});
    std::promise<std::string> reentrant;
    std::promise<void> disconnected;
    std::atomic<bool> once{false};
    client->connectionChanged.add(
            foundation::WorkQueueHandle(kInlineQueue), lifetime,
            [&](bool connected) {
                // Only the first true delivery goes on: a second set_value on either promise would
                // throw. The test for connected comes first, so a false delivery leaves the flag
                // alone.
                if (!connected || once.exchange(true)) return;
                const auto again = client->connect(std::chrono::milliseconds(100));
                reentrant.set_value(again.isError() ? toString(again.peekErrorUnchecked()) : "ok");
                client->disconnect();  // returns at once: the step it asks for runs after this one
                disconnected.set_value();
            },
            {});
    // This outer connect is made from the test thread and succeeds; the one inside the handler is
    // refused because it runs within a delivery.
    ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
    auto text = reentrant.get_future();
    ASSERT_EQ(text.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(text.get(), "ConnectErrorReentrantCall[method=connect]");
    EXPECT_EQ(disconnected.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The disconnect it asked for is served by the next step.
    ASSERT_TRUE(seen.waitConnections(2));
    EXPECT_EQ(seen.states(), (std::vector<bool>{true, false}));
}

// Destroying the client inside its own delivery is reported, and still completes.
TEST_F(ClientTest, DestroyedFromItsOwnDelivery) {
    auto server = std::make_unique<StandIn>(StandIn::Options{});
    std::unique_ptr<IpcClient> client = makeClient(fixedIpcPort(IpcPort(server->port)), {"test.A"});
    std::promise<void> destroyed;
    client->connectionChanged.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                  [&](bool connected) {
                                      // The true delivery from connect is passed over. The false
                                      // one that follows the kill destroys the client while its
                                      // own event is still being delivered.
                                      if (connected) return;
                                      client.reset();
                                      destroyed.set_value();
                                  },
                                  {});
    ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
    // The kill waits for the plan's acknowledgement, so the loss strikes a stream that is fully
    // set up.
    ASSERT_TRUE(server->waitFor([](const json& e) { return e["event"] == "acked"; }));
    server->kill9();
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The recorder keeps the report and lets the run go on, which is why destroyed can still be
    // set after the reset and the count can be read here.
    EXPECT_EQ(asserts.count("IpcClient cannot be destroyed synchronously from one of its callbacks; schedule "
                            "destruction after the callback returns"),
              1u);
    EXPECT_EQ(asserts.reports()[0].condition, "not invokedFromCallback");
    EXPECT_EQ(asserts.reports()[0].level, foundation::AssertLevel::Fatal);
}

// A request the server holds and a delivery a handler holds use up the
// 3 seconds; destruction says so, then stops.
TEST_F(ClientTest, DestructionWaitsAtMostItsBudget) {
    StandIn server({});
    // Holds the request far beyond the destruction budget, so it is still pending when the drain
    // gives up.
    server.set("createDelay", 15);
    std::unique_ptr<IpcClient> client = makeClient(fixedIpcPort(IpcPort(server.port)), {"test.A"});
    std::promise<void> holding;
    std::promise<void> release;
    auto released = release.get_future().share();
    client->messageReceived.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                [&](const foundation::messaging::MessagePtr&) {
                                    // Pushing a count of 1 matters: a second note would set this
                                    // promise again and throw.
                                    holding.set_value();
                                    released.wait();
                                },
                                {});
    ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
    ASSERT_TRUE(server.waitFor([](const json& e) { return e["event"] == "acked"; }));
    ASSERT_TRUE(client->send(makeNote("stall", 1)).isOk());
    // The request must have reached the server before destruction starts, or there might be
    // nothing pending to time out on.
    ASSERT_TRUE(server.waitFor([](const json& e) { return e["event"] == "create"; }));
    server.command({{"cmd", "push"}, {"type", noteName()}, {"textLen", 1}, {"count", 1}});
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    const std::string callbacks = "Timed out draining IPC user callbacks during destruction";
    // Frees the blocked handler only once the callback timeout has been logged, so the warning
    // must come first and the handler can still finish. The flag is set before the promise, so
    // later log lines cannot release it twice.
    services.logger.onLog = [&, done = false]() mutable {
        if (!done && countLog(LogSeverity::WARN, callbacks) == 1) {
            done = true;
            release.set_value();
        }
    };
    client.reset();
    // The hook refers to locals of this test, while the logger belongs to the fixture and outlives
    // them.
    services.logger.onLog = nullptr;
    EXPECT_EQ(countLog(LogSeverity::WARN,
                       "Failed to drain pending IPC requests during destruction: [Timed out "
                       "draining IPC client [client-name] pending requests]"),
              1u);
    EXPECT_EQ(countLog(LogSeverity::WARN, callbacks), 1u);
}

// Calls start under the client's lock: no reaction may run inline. Sends,
// some refused by the server at once, all finish while a subscriptions query
// takes its time.
TEST_F(ClientTest, ManySendsWhileAQueryHoldsTheLock) {
    StandIn server({});
    server.set("failEvery", 3);
    server.set("getsubsDelay", 2.5);
    std::unique_ptr<IpcClient> client = makeClient(fixedIpcPort(IpcPort(server.port)), {});
    ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());

    std::promise<void> finished;
    auto done = finished.get_future();
    // A deadlocked send would never return to the test, so no assertion could report it; aborting
    // from another thread ends the run instead.
    std::thread watchdog([&] {
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "watchdog: sends did not finish\n");
            std::abort();
        }
    });
    auto query = std::async(std::launch::async, [&] { return client->querySubscriptions(); });
    // Sends begin only once the server has the query, so they overlap with its delay.
    ASSERT_TRUE(server.waitFor([](const json& e) { return e["event"] == "getsubs"; }));
    size_t refused = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
        auto sent = client->send(makeNote("m", i));
        ASSERT_TRUE(sent.isOk());
        refused += sent.peekUnchecked().refused;
    }
    // Collected before the watchdog is told to stop, so a query that hangs is caught as well.
    EXPECT_TRUE(query.get().empty());
    finished.set_value();
    watchdog.join();
    EXPECT_EQ(refused, 0u);  // the server's refusals come back later, as failed calls
    // The loop counts from 0 to 999, so this event belongs to the last of the 1000 sends.
    ASSERT_TRUE(server.waitFor([](const json& e) { return e["event"] == "create" && e["count"] == 999; }));
}

// A delivery of one client that synchronously triggers another's on the same thread is refused.
TEST_F(ClientTest, NestedDeliveriesOfTwoClientsAreRefused) {
    // Port 0 is enough here: connect is not called, and the events are fired by hand through
    // invokeRequired.
    auto a = makeClient(fixedIpcPort(IpcPort(0)), {}, std::nullopt, std::nullopt, kInlineQueue);
    auto b = makeClient(fixedIpcPort(IpcPort(0)), {}, std::nullopt, std::nullopt, kInlineQueue);
    std::atomic<int> bFired{0};
    b->connectionChanged.add(foundation::WorkQueueHandle(kInlineQueue), lifetime, [&](bool) { ++bFired; }, {});
    a->connectionChanged.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                             [&](bool) { b->invokeRequired(true); }, {});
    a->invokeRequired(true);
    EXPECT_EQ(asserts.count("Nested callbacks from different IpcClient instances are prohibited"), 1u);
    // The refused delivery is dropped, not put off: B's handler has not run at all, and the later
    // direct call brings the count to exactly 1.
    EXPECT_EQ(bFired, 0);
    // Outside A's delivery, B delivers as usual.
    b->invokeRequired(false);
    EXPECT_EQ(bFired, 1);
}

}  // namespace
}  // namespace vel::services::ipc::test
