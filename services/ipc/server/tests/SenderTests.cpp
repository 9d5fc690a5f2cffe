// The sender a client's message carries, and the answer to that one connection, on both roads:
// two clients subscribed to the same type, one asks, only it is answered; a message made in the
// process carries none; once the asker has gone its sender reaches nothing.

#include "PipeIpcTestPeer.h"
#include "ServerTestSupport.h"

#include <vel/services/ipc/IpcSender.h>

#include <unistd.h>

#include <optional>

namespace vel::services::ipc::test {
namespace {

using namespace std::chrono_literals;

// A type no client subscribes to.
struct Unsubscribed {
    std::string text;
    // Defined inside the class as a friend, it is found by argument-dependent lookup through
    // std::type_identity<Unsubscribed>, without an object of the type.
    friend constexpr auto wireFields(std::type_identity<Unsubscribed>) {
        return vel::serialization::fieldList(vel::serialization::field("text", &Unsubscribed::text));
    }
};

// What one client received, in order.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;

    // The predicate runs before the first wait, so a text that arrived before the call counts too.
    // False means 20 seconds went by without it.
    bool waitFor(const std::string& text) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return std::find(texts.begin(), texts.end(), text) != texts.end(); });
    }
    // Returns a copy taken under the lock, since the client's handler may still be adding texts
    // while the test compares them.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// For conditions that signal no condition variable. The condition is tested before the clock, so
// one that already holds succeeds whatever the limit; otherwise it is polled about every 10 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The parameter picks the road: true runs a test over the pipe endpoint, false over gRPC. The
// tests build both ends with makeRoadServer and makeRoadClient, so one body serves both.
class SenderTest : public ServerTest, public ::testing::WithParamInterface<bool> {
protected:
    bool pipe() const { return GetParam(); }

    // makeServer is told not to bind, because bindHandlers runs below for both roads; binding
    // twice would record gRPC events twice in seen. The sender handler is added after it, so a
    // message can be in seen while its sender is not yet in mSenders.
    std::unique_ptr<IpcServer> makeRoadServer() {
        std::unique_ptr<IpcServer> server =
                pipe() ? std::make_unique<IpcServer>(apps::PipeIpcEndpoint{pipeKey(), url},
                                                     IpcServerOptions{"bgs", 0, 0}, registry)
                       : makeServer(0, {"bgs", 0, 0}, false);
        bindHandlers(*server);
        server->messageReceived.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                    [this](const foundation::messaging::MessagePtr& message) {
                                        std::lock_guard lock(mSendersMutex);
                                        // What is stored is the optional sender and not the
                                        // message, so this record does not keep the message alive.
                                        mSenders.push_back(senderOf(message));
                                    },
                                    {});
        return server;
    }

    // The client subscribes to the note type alone. Its handler keeps a reference to inbox, so the
    // inbox has to outlive the client; the tests declare the inboxes first, which destroys them
    // last.
    std::unique_ptr<IpcClient> makeRoadClient(const IpcServer& server, const std::string& name, Inbox& inbox) {
        std::unique_ptr<IpcClient> client =
                pipe() ? std::make_unique<IpcClient>(apps::PipeIpcEndpoint{pipeKey(), url}, name,
                                                     std::vector<std::string>{noteName()}, registry)
                       : std::make_unique<IpcClient>(fixedIpcPort(IpcPort(server.port())), certificates.clientOptions(),
                                                     name, std::vector<std::string>{noteName()}, registry,
                                                     IpcClient::SubscriptionsCheck::Disabled, 0);
        client->messageReceived.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                    [&inbox](const foundation::messaging::MessagePtr& message) {
                                        const Note* note = message->get<Note>();
                                        std::lock_guard lock(inbox.mutex);
                                        inbox.texts.push_back(note ? note->text : "?");
                                        inbox.changed.notify_all();
                                    },
                                    {});
        return client;
    }

    // Once the handler after the recording one has seen n messages.
    std::vector<std::optional<IpcSender>> senders(std::size_t n = 1) {
        // The result of the wait is not looked at: after a timeout the shorter list is returned,
        // and the caller's check of its size or its at(0) reports the failure.
        waitUntil([&] {
            std::lock_guard lock(mSendersMutex);
            return mSenders.size() >= n;
        });
        std::lock_guard lock(mSendersMutex);
        return mSenders;
    }

    Quarn::Test::TempDir dir{"qs", "/tmp"};
    std::string url = "pipe:" + (dir / "s");

private:
    std::mutex mSendersMutex;
    std::vector<std::optional<IpcSender>> mSenders;
};

// Follows one sender through its life: taken from a's request, used while a is connected, then
// after a has gone, and last after the server has gone.
TEST_P(SenderTest, TheAskerAloneIsAnsweredAndNothingOnceItHasGone) {
    auto server = makeRoadServer();
    Inbox inboxA;
    Inbox inboxB;
    auto a = makeRoadClient(*server, "desk-a", inboxA);
    auto b = makeRoadClient(*server, "desk-b", inboxB);
    ASSERT_TRUE(a->connect(10s).isOk());
    ASSERT_TRUE(b->connect(10s).isOk());
    // The server must have both subscriptions before anything is sent. Otherwise an empty inbox at
    // b could just mean that b had not subscribed yet.
    ASSERT_TRUE(seen.waitCount("subscribed:desk-a:" + noteName(), 1));
    ASSERT_TRUE(seen.waitCount("subscribed:desk-b:" + noteName(), 1));

    ASSERT_FALSE(a->send(makeNote("ask", 1)).peekUnchecked().refused);
    ASSERT_TRUE(seen.waitCount("message:ask:1", 1)) << logText();
    const auto got = senders();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].has_value());
    const IpcSender sender = *got[0];
    EXPECT_EQ(sender.server, server->senderServer());
    EXPECT_NE(sender.connection, 0u);
    EXPECT_EQ(sender.clientName, "desk-a");
    // The OS names the peer: this process, as this user.
    EXPECT_TRUE(sender.peerKnown);
    EXPECT_EQ(sender.uid, static_cast<uint32_t>(::geteuid()));
    EXPECT_EQ(sender.pid, static_cast<int32_t>(::getpid()));
    // The handlers let go of the message: its mark went with it.
    EXPECT_TRUE(waitUntil([] { return senders::markCount() == 0; }));

    // The answer reaches the asker only; a broadcast after it reaches both, so b had its chance.
    EXPECT_TRUE(server->sendToConnection(sender, makeNote("answer", 2)));
    // The free function is given no server and has to get to it from the sender. This second
    // answer also shows that a sender can be used more than once.
    EXPECT_TRUE(sendToConnection(sender, makeNote("answer again", 3)));
    server->broadcastAsAnyMessage(makeNote("to all", 4));
    ASSERT_TRUE(inboxA.waitFor("to all")) << logText();
    ASSERT_TRUE(inboxB.waitFor("to all")) << logText();
    EXPECT_EQ(inboxA.all(), (std::vector<std::string>{"answer", "answer again", "to all"}));
    EXPECT_EQ(inboxB.all(), (std::vector<std::string>{"to all"}));

    // A message made here carries no sender; another server's sender is not this one's.
    EXPECT_EQ(senderOf(makeNote("inside", 5)), std::nullopt);
    // Only the server id differs and the connection number is still a live one, so a server that
    // looked at the connection alone would answer a here.
    IpcSender foreign = sender;
    foreign.server = sender.server + 1000;
    EXPECT_FALSE(server->sendToConnection(foreign, makeNote("foreign", 6)));

    // Once the asker has gone, its sender reaches nobody, on its server or through the registry.
    a.reset();
    // reset ends the client's side, and the server learns of it on its own time. Sending before
    // this event could still find the connection.
    ASSERT_TRUE(seen.waitCount("disconnected:desk-a", 1));
    EXPECT_FALSE(server->sendToConnection(sender, makeNote("late", 7)));
    EXPECT_FALSE(sendToConnection(sender, makeNote("late", 8)));
    // A marker behind the late answers: had one of them gone to b, it would stand before "end" in
    // the inbox.
    server->broadcastAsAnyMessage(makeNote("end", 9));
    ASSERT_TRUE(inboxB.waitFor("end"));
    EXPECT_EQ(inboxB.all(), (std::vector<std::string>{"to all", "end"}));

    b.reset();
    // Read while the server still exists, for use after it is destroyed.
    const uint64_t id = server->senderServer();
    server.reset();
    // The server gone: its senders reach nothing.
    EXPECT_FALSE(sendToConnection(IpcSender{id, sender.connection, true, 0, 0, "desk-a"}, makeNote("after", 10)));
    EXPECT_TRUE(asserts.reports().empty());
}

// The client is connected and known, but its plan holds the note type alone, so an answer of
// another type has to return false.
TEST_P(SenderTest, AConnectionNotSubscribedToTheTypeIsNotWrittenTo) {
    auto server = makeRoadServer();
    Inbox inbox;
    auto a = makeRoadClient(*server, "desk-a", inbox);
    ASSERT_TRUE(a->connect(10s).isOk());
    ASSERT_TRUE(seen.waitCount("subscribed:desk-a:" + noteName(), 1));
    ASSERT_FALSE(a->send(makeNote("ask", 1)).peekUnchecked().refused);
    ASSERT_TRUE(seen.waitCount("message:ask:1", 1));
    // at(0) throws when no sender was recorded in time, which the test framework turns into a
    // failure of this test.
    const auto sender = senders().at(0);
    ASSERT_TRUE(sender.has_value());
    EXPECT_FALSE(server->sendToConnection(
            *sender,
            std::make_shared<const foundation::messaging::detail::ConcreteMessage<Unsubscribed>>(Unsubscribed{"no"})));
    a.reset();
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_P(SenderTest, ABroadcastToOneUserReachesThatUsersSubscribersAlone) {
    auto server = makeRoadServer();
    Inbox inboxA;
    Inbox inboxB;
    auto a = makeRoadClient(*server, "desk-a", inboxA);
    auto b = makeRoadClient(*server, "desk-b", inboxB);
    ASSERT_TRUE(a->connect(10s).isOk());
    ASSERT_TRUE(b->connect(10s).isOk());
    ASSERT_TRUE(seen.waitCount("subscribed:desk-a:" + noteName(), 1));
    ASSERT_TRUE(seen.waitCount("subscribed:desk-b:" + noteName(), 1));
    // Both clients are this process's user; the gRPC road learns a peer's user at its first call.
    ASSERT_FALSE(a->send(makeNote("hello", 1)).peekUnchecked().refused);
    ASSERT_FALSE(b->send(makeNote("hello", 2)).peekUnchecked().refused);
    // Both messages must have arrived before the broadcasts by user, or a client whose user is not
    // yet known could be passed by.
    ASSERT_EQ(senders(2).size(), 2u);

    const auto uid = static_cast<uint32_t>(::geteuid());
    server->broadcastToUser(uid + 1, makeNote("another user", 3));
    server->broadcastToUser(uid, makeNote("this user", 4));
    server->broadcastToUser(uid, std::make_shared<const foundation::messaging::detail::ConcreteMessage<Unsubscribed>>(
                                         Unsubscribed{"no"}));
    // Reaches both clients whatever their user and marks the end: a wrong delivery from the
    // broadcasts above would stand before it in the inbox.
    server->broadcastAsAnyMessage(makeNote("to all", 5));
    for (Inbox* inbox : {&inboxA, &inboxB}) {
        ASSERT_TRUE(inbox->waitFor("to all")) << logText();
        EXPECT_EQ(inbox->all(), (std::vector<std::string>{"this user", "to all"}));
    }
    a.reset();
    b.reset();
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// The parameter false gives the suffix Grpc and true gives Pipe, so a failure names its road.
INSTANTIATE_TEST_SUITE_P(BothRoads, SenderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Pipe") : std::string("Grpc"); });

}  // namespace
}  // namespace vel::services::ipc::test
