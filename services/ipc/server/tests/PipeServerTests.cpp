#include "PipeIpcTestPeer.h"
#include "ServerTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vel::services::ipc::test {
namespace {

using namespace std::chrono_literals;

// A second message type, which nobody subscribes to.
struct Memo {
    std::string text;
    friend constexpr auto wireFields(std::type_identity<Memo>) {
        return vel::serialization::fieldList(vel::serialization::field("text", &Memo::text));
    }
};

std::string packedNote(const std::string& text, uint32_t count) {
    return packAnyMessage(makeNote(text, count)).unwrapUnchecked().packedData;
}

PipeEnvelopeType typeOf(const RawPipePeer::Received& in) { return static_cast<PipeEnvelopeType>(in.envelope.type); }

// The code of a refusing answer; 0 for anything else (an accepted request's answer is empty).
uint32_t errorAnswerCode(const PipeEnvelope& envelope) {
    if (envelope.type != static_cast<uint8_t>(PipeEnvelopeType::Response) || envelope.payload.empty()) return 0;
    Envelope packed;
    packed.parse(std::string(envelope.payload));
    auto answer = packed.unpack<PipeErrorAnswer>();
    return answer.isOk() ? answer.peekUnchecked().code : 0;
}

class PipeServerTest : public ::testing::Test {
protected:
    PipeServerTest() {
        foundation::messaging::registerBinaryMessage<Note>(registry);
        foundation::messaging::registerBinaryMessage<Memo>(registry);
    }

    std::unique_ptr<IpcServer> makeServer(bool bind = true, IpcServerOptions options = {"bgs", 0, 0}) {
        auto server = std::make_unique<IpcServer>(apps::PipeIpcEndpoint{pipeKey(), url}, std::move(options), registry);
        if (bind) bindHandlers(*server);
        return server;
    }
    void bindHandlers(IpcServer& server) {
        const foundation::WorkQueueHandle queue(kInlineQueue);
        server.clientConnectionChanged.add(
                queue, lifetime,
                [this](const std::string& name, bool on) { seen.add((on ? "connected:" : "disconnected:") + name); },
                {});
        server.clientSubscribed.add(queue, lifetime,
                                    [this](const std::string& name, const std::string& type) {
                                        seen.add("subscribed:" + name + ":" + type);
                                    },
                                    {});
        server.messageReceived.add(queue, lifetime,
                                   [this](const foundation::messaging::MessagePtr& message) {
                                       const Note* note = message->get<Note>();
                                       seen.add(fmt::format("message:{}:{}", note ? note->text.substr(0, 16) : "?",
                                                            note ? note->count : 0));
                                   },
                                   {});
    }
    size_t countLog(LogSeverity severity, const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            n += line.severity == severity && line.message.rfind(prefix, 0) == 0;
        }
        return n;
    }
    // A raw client, connected.
    std::unique_ptr<RawPipePeer> rawClient() {
        auto peer = std::make_unique<RawPipePeer>(url);
        EXPECT_TRUE(peer->connect());
        return peer;
    }

    foundation::testing::RecordingServices services;
    foundation::testing::AssertRecorder asserts;
    foundation::messaging::MessageRegistryBinary registry;
    Quarn::Test::TempDir dir{"qp", "/tmp"};
    std::string url = "pipe:" + (dir / "s");
    Seen seen;
    foundation::Lifetime lifetime;
};

TEST_F(PipeServerTest, RegistersDeliversAcknowledgesAndBroadcastsBySubscription) {
    auto server = makeServer();
    EXPECT_EQ(server->port(), 0);
    EXPECT_TRUE(server->hasNoClients());
    auto client = rawClient();
    ASSERT_TRUE(client->send(PipeEnvelopeType::RegisterClient, 1, registration("desk", {noteName(), "B", noteName()})));
    ASSERT_TRUE(client->waitCount(1));
    const auto answer = client->received()[0];
    EXPECT_EQ(typeOf(answer), PipeEnvelopeType::Response);
    EXPECT_EQ(answer.envelope.requestId, 1u);
    Envelope packed;
    packed.parse(std::string(answer.envelope.payload));
    EXPECT_EQ(packed.unpack<PipeRegisterClientResponse>().unwrapUnchecked().subscriptions,
              (std::vector<std::string>{noteName(), "B"}));
    ASSERT_TRUE(seen.waitCount("subscribed:desk:B", 1));
    EXPECT_EQ(seen.events(),
              (std::vector<std::string>{"connected:desk", "subscribed:desk:" + noteName(), "subscribed:desk:B"}));
    EXPECT_FALSE(server->hasNoClients());

    // A request: the message to the owner, then the empty answer.
    ASSERT_TRUE(client->send(PipeEnvelopeType::Request, 2, packedNote("hello", 4)));
    ASSERT_TRUE(client->waitCount(2));
    EXPECT_EQ(client->received()[1].envelope, (PipeEnvelope{3, 2, ""}));
    EXPECT_EQ(seen.count("message:hello:4"), 1u);

    // A broadcast reaches the subscriber only for its types.
    server->broadcastAsAnyMessage(
            std::make_shared<const foundation::messaging::detail::ConcreteMessage<Memo>>(Memo{"nobody"}));
    server->broadcastAsAnyMessage(makeNote("to all", 5));
    ASSERT_TRUE(client->waitCount(3));
    const auto notification = client->received()[2].envelope;
    EXPECT_EQ(notification.type, static_cast<uint8_t>(PipeEnvelopeType::Notification));
    EXPECT_EQ(notification.requestId, 0u);
    EXPECT_EQ(notification.payload, packedNote("to all", 5));

    // A request that does not decode and an unsupported outer type are refused with an error
    // answer carrying their ids; one ERROR line for both (rate-limited per peer).
    ASSERT_TRUE(client->send(PipeEnvelopeType::Request, 3, "garbage"));
    ASSERT_TRUE(client->send(PipeEnvelopeType::Request, 4, registration("x", {})));
    ASSERT_TRUE(client->waitCount(5));
    EXPECT_EQ(client->received()[3].envelope.requestId, 3u);
    EXPECT_EQ(errorAnswerCode(client->received()[3].envelope), kPipeInvalidArgument);
    EXPECT_EQ(client->received()[4].envelope.requestId, 4u);
    EXPECT_EQ(errorAnswerCode(client->received()[4].envelope), kPipeInvalidArgument);
    EXPECT_EQ(countLog(LogSeverity::ERROR, "Pipe IPC server refused input peer:[pipe-"), 1u);

    client->closeAll();
    ASSERT_TRUE(seen.waitCount("disconnected:desk", 1));
    EXPECT_TRUE(server->hasNoClients());
    server->stop();
    server->stop();
    EXPECT_EQ(seen.count("disconnected:desk"), 1u);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(PipeServerTest, ProtocolViolationsAndBadDatagrams) {
    auto server = makeServer();
    // Each row: what the raw client sends, in order; whether the connection ends; the events seen.
    const struct Row {
        std::string what;
        std::vector<std::string> datagrams;
        bool closes;
        std::vector<std::string> events;
        std::string log;
    } rows[] = {
            {"request first",
             {packedEnvelope(PipeEnvelopeType::Request, 1, packedNote("x", 1))},
             true,
             {},
             "Pipe client sent request before registration peer:[pipe-"},
            {"second registration",
             {packedEnvelope(PipeEnvelopeType::RegisterClient, 1, registration("first", {})),
              packedEnvelope(PipeEnvelopeType::RegisterClient, 2, registration("second", {}))},
             true,
             {"connected:first", "disconnected:first"},
             "Pipe client sent duplicate registration peer:[second], connectionId:["},
            {"bad envelopes with ids, then a registration",
             {packedEnvelope(static_cast<PipeEnvelopeType>(5), 1, ""),
              packedEnvelope(PipeEnvelopeType::Response, 1, ""),
              packedEnvelope(PipeEnvelopeType::RegisterClient, 2, "not a registration"),
              packedEnvelope(PipeEnvelopeType::RegisterClient, 3, registration("late", {}))},
             false,
             {"connected:late"},
             "Pipe IPC server refused input peer:[pipe-"},
            {"not an envelope: no id to answer",
             {"not an envelope"},
             true,
             {},
             "Pipe IPC server refused input peer:[pipe-"},
            {"registration without an id",
             {packedEnvelope(PipeEnvelopeType::RegisterClient, 0, registration("quiet", {"T"}))},
             false,
             {"connected:quiet", "subscribed:quiet:T"},
             ""},
    };
    size_t before = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto client = rawClient();
        for (const auto& datagram : row.datagrams) ASSERT_TRUE(client->send(datagram));
        if (row.closes) {
            EXPECT_TRUE(client->waitClosed());
        }
        if (!row.events.empty()) {
            ASSERT_TRUE(seen.waitFor([&](const auto& events) { return events.size() >= before + row.events.size(); }));
        }
        if (!row.closes) {
            // Still open: a request is answered (or, unregistered, closes it now).
            ASSERT_TRUE(client->send(PipeEnvelopeType::Request, 9, packedNote("after", 2)));
            ASSERT_TRUE(client->waitFor(
                    [](const auto& received) { return !received.empty() && received.back().envelope.requestId == 9; }));
        }
        const auto events = seen.events();
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before),
                                           events.begin() + static_cast<long>(before + row.events.size())),
                  row.events);
        if (!row.log.empty()) {
            EXPECT_GE(countLog(LogSeverity::ERROR, row.log), 1u);
        }
        // The bad envelopes were each refused with an error answer carrying their ids.
        if (row.what == "bad envelopes with ids, then a registration") {
            const auto received = client->received();
            ASSERT_GE(received.size(), 5u);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(errorAnswerCode(received[i].envelope), kPipeInvalidArgument) << i;
                EXPECT_EQ(received[i].envelope.requestId, i < 2 ? 1u : 2u) << i;
            }
            EXPECT_EQ(received[3].envelope.requestId, 3u);
            EXPECT_EQ(errorAnswerCode(received[3].envelope), 0u);
        }
        // A registration without an id gets no answer: only the request's.
        if (row.what == "registration without an id") {
            EXPECT_EQ(client->received().size(), 1u);
        }
        client.reset();
        if (!row.closes && !row.events.empty()) {
            const std::string name = row.events[0].substr(std::string("connected:").size());
            ASSERT_TRUE(seen.waitCount("disconnected:" + name, 1));
        }
        before = seen.events().size();
    }
    // One line per peer: each row's client is a peer of its own.
    EXPECT_EQ(countLog(LogSeverity::ERROR, "Pipe IPC server refused input peer:[pipe-"), 2u);
    EXPECT_EQ(seen.count("message:after:2"), 2u);
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(PipeServerTest, LargeBroadcastsGoAsPartsOfOneNonceEach) {
    auto server = makeServer();
    auto a = rawClient();
    auto b = rawClient();
    for (auto* client : {a.get(), b.get()}) {
        ASSERT_TRUE(client->send(PipeEnvelopeType::RegisterClient, 1, registration("c", {noteName()})));
        ASSERT_TRUE(client->waitCount(1));
    }
    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize, 1));
    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize + 1, 2));
    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize + 1, 3));
    for (auto* client : {a.get(), b.get()}) {
        ASSERT_TRUE(client->waitCount(6));
        const auto received = client->received();
        Envelope whole;
        whole.parse(std::string(received[1].envelope.payload));
        EXPECT_EQ(whole.typeName, "vel::foundation::messaging::AnyMessage");
        for (size_t i = 2; i < 6; ++i) {
            Envelope part;
            part.parse(std::string(received[i].envelope.payload));
            const auto chunk = part.unpack<PartialMessage>();
            ASSERT_TRUE(chunk.isOk()) << chunk.peekErrorUnchecked();
            EXPECT_EQ(chunk.peekUnchecked().nonce, (i - 2) / 2);
            EXPECT_EQ(chunk.peekUnchecked().part, (i - 2) % 2);
            EXPECT_EQ(chunk.peekUnchecked().parts, 2u);
            EXPECT_EQ(received[i].envelope.requestId, 0u);
        }
    }
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(PipeServerTest, EachPartOfARequestIsAnsweredAndTheMessageComesAfterTheLast) {
    auto server = makeServer();
    auto client = rawClient();
    ASSERT_TRUE(client->send(PipeEnvelopeType::RegisterClient, 1, registration("big", {})));
    ASSERT_TRUE(client->waitCount(1));
    const std::string packed = packAnyMessage(noteOfPackedSize(kMaxChunkSize + 1, 6)).unwrapUnchecked().packedData;
    const auto parts = PartialMessageHandler::splitMessage(packed, 1);
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_TRUE(client->send(PipeEnvelopeType::Request, 2, Envelope::pack(parts[0]).unwrapUnchecked().data));
    ASSERT_TRUE(client->waitCount(2));
    EXPECT_EQ(client->received()[1].envelope, (PipeEnvelope{3, 2, ""}));
    EXPECT_EQ(seen.count("message:gggggggggggggggg:6"), 0u);
    ASSERT_TRUE(client->send(PipeEnvelopeType::Request, 3, Envelope::pack(parts[1]).unwrapUnchecked().data));
    ASSERT_TRUE(client->waitCount(3));
    EXPECT_EQ(client->received()[2].envelope, (PipeEnvelope{3, 3, ""}));
    // Handed over before the answer went out.
    EXPECT_EQ(seen.count("message:gggggggggggggggg:6"), 1u);

    // Parts are kept per connection: another one's first part with the same nonce does not
    // complete this one's message.
    auto other = rawClient();
    ASSERT_TRUE(other->send(PipeEnvelopeType::RegisterClient, 1, registration("big", {})));
    ASSERT_TRUE(other->waitCount(1));
    ASSERT_TRUE(client->send(PipeEnvelopeType::Request, 4, Envelope::pack(parts[0]).unwrapUnchecked().data));
    ASSERT_TRUE(client->waitCount(4));
    ASSERT_TRUE(other->send(PipeEnvelopeType::Request, 2, Envelope::pack(parts[1]).unwrapUnchecked().data));
    ASSERT_TRUE(other->waitCount(2));
    EXPECT_EQ(seen.count("message:gggggggggggggggg:6"), 1u);
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(PipeServerTest, WhatARegistrationFiresBeforeTheOwnerBindsIsHandedOverOnce) {
    auto server = makeServer(false);
    auto client = rawClient();
    ASSERT_TRUE(client->send(PipeEnvelopeType::RegisterClient, 1, registration("early", {"A", "B", "A"})));
    ASSERT_TRUE(client->send(PipeEnvelopeType::Request, 2, packedNote("first", 1)));
    ASSERT_TRUE(client->waitCount(2));
    EXPECT_TRUE(seen.events().empty());
    bindHandlers(*server);
    EXPECT_EQ(seen.events(), (std::vector<std::string>{"connected:early", "subscribed:early:A", "subscribed:early:B",
                                                       "message:first:1"}));
    server.reset();
    EXPECT_EQ(seen.count("disconnected:early"), 0u);  // stop fires no event
    EXPECT_TRUE(asserts.reports().empty());
}

// Connects to the socket named by QUARN_PIPE_URL and registers as QUARN_PIPE_NAME; prints how
// that ended: "answered" or "closed".
TEST(PipeServerHelper, RegisteringClient) {
    const char* url = std::getenv("QUARN_PIPE_URL");
    if (url == nullptr) GTEST_SKIP() << "the client program of the peer check's test";
    RawPipePeer client(url);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send(PipeEnvelopeType::RegisterClient, 1, registration(std::getenv("QUARN_PIPE_NAME"), {})));
    const bool answered = client.waitFor([](const auto& received) { return !received.empty(); }, 5s);
    std::printf("%s\n", answered ? "answered" : (client.waitClosed() ? "closed" : "neither"));
}

TEST_F(PipeServerTest, ASuiteNameIsTakenOnlyFromItsInstalledProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs its client as another user";
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    ::chmod(dir.path().c_str(), 0755);
    auto server = makeServer();
    ::chmod((dir / "s").c_str(), 0777);  // the socket's own rights: the key is what guards it
    const auto run = [&](const std::string& name) {
        auto result = nobody.Run({"env", "QUARN_PIPE_URL=" + url, "QUARN_PIPE_NAME=" + name, nobody.program(),
                                  "--gtest_filter=PipeServerHelper.RegisteringClient"});
        const auto at = result.out.find("answered");
        return at != std::string::npos ? std::string("answered")
                                       : (result.out.find("\nclosed") != std::string::npos ? "closed" : result.out);
    };
    EXPECT_EQ(run("QuarnDesktop"), "closed");
    EXPECT_EQ(countLog(LogSeverity::ERROR, "Pipe client identity check failed peer:[QuarnDesktop], uid:[65534], pid:["),
              1u);
    EXPECT_EQ(seen.count("connected:QuarnDesktop"), 0u);
    EXPECT_EQ(run("some-tool"), "answered");  // another user may use a root server under its own names
    EXPECT_TRUE(seen.waitCount("connected:some-tool", 1));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// With admitted names, a registration under another name closes the connection before any answer,
// as a failed peer check does; no event fires and a request after it is never delivered.
TEST_F(PipeServerTest, OnlyAdmittedClientNamesRegister) {
    IpcServerOptions options{"agent", 0, 0};
    options.admittedClientNames = {"admitted"};
    auto server = makeServer(true, options);
    for (const std::string& name : {std::string("other"), std::string("admitted2"), std::string("")}) {
        auto client = rawClient();
        ASSERT_TRUE(client->send(PipeEnvelopeType::RegisterClient, 1, registration(name, {noteName()})));
        (void)client->send(PipeEnvelopeType::Request, 2, packedNote("refused", 1));
        EXPECT_TRUE(client->waitClosed()) << name;
        EXPECT_TRUE(client->received().empty()) << name;
        EXPECT_EQ(countLog(LogSeverity::ERROR, "Server[agent] : Client [" + name + "] is not admitted"), 1u) << name;
    }
    auto client = rawClient();
    ASSERT_TRUE(client->send(PipeEnvelopeType::RegisterClient, 1, registration("admitted", {})));
    ASSERT_TRUE(client->send(PipeEnvelopeType::Request, 2, packedNote("served", 2)));
    ASSERT_TRUE(client->waitCount(2));
    ASSERT_TRUE(seen.waitCount("message:served:2", 1));
    EXPECT_EQ(seen.events(), (std::vector<std::string>{"connected:admitted", "message:served:2"}));
    client.reset();
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

}  // namespace
}  // namespace vel::services::ipc::test
