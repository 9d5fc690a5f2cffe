#include "SubscriptionFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace subtest;
using testing::ElementsAre;
using testing::IsEmpty;
using Type = SubscriptionEventType;
using vel::LogSeverity;

struct Telemetry {
    std::string taxonomy;
    std::string type;
    std::string emsg;
    bool operator==(const Telemetry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Telemetry& t) {
    return out << t.taxonomy << " type=" << t.type << " emsg=" << t.emsg;
}

struct ExpectedEvent {
    Type type;
    std::string payload;
    bool operator==(const ExpectedEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ExpectedEvent& e) {
    return out << vel::services::graphql::toString(e.type) << "(" << e.payload << ")";
}

// One received text while Connected with subscription 1, and all that it leads to.
struct MessageCase {
    const char* name;
    std::string text;
    std::optional<std::pair<LogSeverity, std::string>> line;
    std::vector<Telemetry> telemetry;
    std::vector<ExpectedEvent> events;
    std::vector<std::string> sent;
};

void PrintTo(const MessageCase& row, std::ostream* out) { *out << row.name; }

std::string notFound(const std::string& text) { return "could not find handle for msg=[" + text + "]"; }

Telemetry unmatched(const std::string& type, const std::string& text) {
    return {"erro.gql.subs", type, notFound(text)};
}

MessageCase badId(const char* name, const std::string& id) {
    const std::string text = R"({"type":"next","id":)" + id + R"(,"payload":{"data":{}}})";
    return {name, text, {{LogSeverity::ERROR, notFound(text)}}, {unmatched("next", text)}, {}, {}};
}

const std::string kErrors = R"({"type":"next","id":1,"payload":{"errors":[{"message":"no"}]}})";
const std::string kNeither = R"({"type":"next","id":1,"payload":{}})";
const std::string kWeird = R"({"type":"weird","id":1})";

const MessageCase kMessageCases[] = {
        {"Empty", "", {{LogSeverity::ERROR, "Got an empty message out of GQL sub"}}, {}, {}, {}},
        {"Array",
         "[1]",
         {{LogSeverity::ERROR, "Unexpected message received on GraphQL subscription socket:[[1]]"}},
         {{"erro.gql.subs", "unknown", "[1]"}},
         {},
         {}},
        {"NotJson",
         "{nope",
         {{LogSeverity::ERROR, "Unexpected message received on GraphQL subscription socket:[{nope]"}},
         {{"erro.gql.subs", "unknown", "{nope"}},
         {},
         {}},
        {"NoTypeNoId",
         "{}",
         {{LogSeverity::ERROR, "unexpected message without handle:[{}]"}},
         {{"erro.gql.subs", "unknown", "{}"}},
         {},
         {}},
        {"IdAsString",
         R"({"type":"next","id":"1"})",
         {{LogSeverity::ERROR, R"(unexpected message without handle:[{"type":"next","id":"1"}])"}},
         {{"erro.gql.subs", "next", R"({"type":"next","id":"1"})"}},
         {},
         {}},
        {"IdZero",
         R"({"type":"next","id":0.0})",
         {{LogSeverity::ERROR, R"(unexpected message without handle:[{"type":"next","id":0.0}])"}},
         {{"erro.gql.subs", "next", R"({"type":"next","id":0.0})"}},
         {},
         {}},
        badId("IdFraction", "1.5"),
        badId("IdPastTwoToThe32", "4294967297"),
        badId("IdTwoToThe32", "4294967296"),
        badId("IdHuge", "1e300"),
        badId("IdNegative", "-1"),
        badId("IdNegativeWrapping", "-4294967295"),
        badId("UnknownHandle", "9"),
        {"WholeFloatId",
         R"({"type":"next","id":1.0,"payload":{"data":{"n":1}}})",
         std::nullopt,
         {},
         {{Type::Data, R"({"n":1})"}},
         {}},
        {"PingAnswered",
         R"({"type":"ping"})",
         {{LogSeverity::DEBUG, "GraphQL ping received"}},
         {},
         {},
         {R"({"type":"pong"})"}},
        {"KeepAlive", R"({"type":"ka"})", {{LogSeverity::DEBUG, "GraphQL keepalive received"}}, {}, {}, {}},
        {"NextWithData",
         R"({"type":"next","id":1,"payload":{"data":{"b": 2, "a": ["é"]},"errors":[1]}})",
         std::nullopt,
         {},
         {{Type::Data, R"({"a":["é"],"b":2})"}},
         {}},
        {"DataWithNullData",
         R"({"type":"data","id":1,"payload":{"data":null}})",
         std::nullopt,
         {},
         {{Type::Data, "null"}},
         {}},
        {"NextWithOnlyErrors",
         kErrors,
         {{LogSeverity::ERROR, R"(subscription [owned] received an error [[{"message":"no"}]])"}},
         {},
         {{Type::Error, R"([{"message":"no"}])"}},
         {}},
        {"NextWithNeither",
         kNeither,
         {{LogSeverity::ERROR, "subscription [owned] received an error [null]"}},
         {},
         {{Type::Error, "null"}},
         {}},
        {"ServerError",
         R"({"type":"error","id":1,"payload":{"message":"bad"}})",
         std::nullopt,
         {},
         {{Type::Error, R"({"message":"bad"})"}},
         {}},
        {"OtherTypeWithHandle", kWeird, std::nullopt, {}, {{Type::Error, kWeird}}, {}},
        {"SecondAck",
         R"({"type":"connection_ack"})",
         std::nullopt,
         {},
         {{Type::Subscribed, ""}},
         {R"({"id":1,"payload":{"extensions":null,"operationName":null,"query":"subscription { owned }",)"
          R"("variables":null},"type":"subscribe"})"}},
};

class MessageTable : public SubscriptionFixture, public testing::WithParamInterface<MessageCase> {
protected:
    void SetUp() override {
        SubscriptionFixture::SetUp();
        ASSERT_EQ(add(), 1u);
        connectFully();
        events.take();
        services.logger.clear();
    }
};

TEST_P(MessageTable, Handles) {
    const MessageCase& row = GetParam();
    log->message(row.text);
    QueueRig::drainAll();

    if (row.line) {
        EXPECT_TRUE(logged(row.line->first, row.line->second)) << row.line->second;
    }
    std::vector<Telemetry> telemetry;
    for (const auto& event : services.telemetry.events()) {
        telemetry.push_back(
                {event.getTaxonomy(), event.getParams().value("type", "?"), event.getParams().value("emsg", "?")});
    }
    EXPECT_EQ(telemetry, row.telemetry);
    std::vector<ExpectedEvent> seen;
    for (auto& event : events.take()) {
        EXPECT_EQ(event.thread, rig.threadOf("subscriber"));
        seen.push_back({event.type, event.payload});
    }
    EXPECT_EQ(seen, row.events);
    EXPECT_EQ(log->takeSent(), row.sent);
    // Nothing here changes the connection.
    EXPECT_EQ(manager->getPhase(), Phase::Connected);
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, MessageTable, testing::ValuesIn(kMessageCases),
                         [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

using Messages = SubscriptionFixture;

TEST_F(Messages, CompleteRemovesTheRecordOnce) {
    add();
    connectFully();
    events.take();
    log->message(R"({"type":"complete","id":1})");
    log->message(R"({"type":"complete","id":1})");
    QueueRig::drainAll();
    EXPECT_THAT(events.takeTypes(), ElementsAre(Type::Completed));
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "could not find handle for completed subscription"));
    EXPECT_THAT(services.telemetry.events(), IsEmpty());
    // Gone from the map: the next ack subscribes nothing, and data for it is unmatched.
    log->message(R"({"type":"connection_ack"})");
    const std::string data = R"({"type":"next","id":1,"payload":{"data":1}})";
    log->message(data);
    QueueRig::drainAll();
    EXPECT_THAT(log->takeSent(), IsEmpty());
    EXPECT_THAT(events.take(), IsEmpty());
    EXPECT_TRUE(logged(LogSeverity::ERROR, notFound(data)));
}

TEST_F(Messages, NotAuthenticatedReauthenticatesOnceInTheHoldOff) {
    add();
    connectFully();
    events.take();
    const std::string text = R"({"type":"error","id":1,"payload":"Not authenticated."})";
    log->message(text);
    EXPECT_THAT(log->takeSent(), ElementsAre(R"({"type":"connection_terminate"})",
                                             R"({"payload":{"authorization":"Bearer tok"},"type":"connection_init"})"));
    // Data between the re-authentication and its ack is still delivered.
    log->message(R"({"type":"data","id":1,"payload":{"data":7}})");
    log->message(R"({"type":"connection_ack"})");
    log->takeSent();
    log->message(text);
    QueueRig::drainAll();
    EXPECT_THAT(log->takeSent(), IsEmpty());
    EXPECT_EQ(manager->getPhase(), Phase::Connected);
    EXPECT_THAT(events.takeTypes(), ElementsAre(Type::Data, Type::Subscribed));

    const auto sent = services.telemetry.events();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& event : sent) {
        EXPECT_EQ(event.getTaxonomy(), "subs.gql.warn");
        EXPECT_EQ(event.getParams().value("type", ""), "error");
        EXPECT_EQ(event.getParams().value("emsg", ""), "\"Not authenticated.\"");
    }

    // Once the hold-off has run out, the next one re-authenticates again.
    const auto holdOff = timers.entries();
    auto held =
            std::find_if(holdOff.begin(), holdOff.end(), [](const auto& e) { return e.interval.count() == 600000; });
    ASSERT_NE(held, holdOff.end());
    ASSERT_TRUE(ManualTimers::fire(*held));
    log->message(text);
    EXPECT_EQ(log->takeSent().size(), 2u);
}

TEST_F(Messages, OutsideConnectingOrConnectedOnlyPingIsAnswered) {
    add();
    log->message(R"({"type":"next","id":1,"payload":{"data":1}})");
    EXPECT_TRUE(logged(LogSeverity::ERROR, "Got a message in unexpected phase=[0]"));
    log->message(R"({"type":"connection_ack"})");
    EXPECT_EQ(manager->getPhase(), Phase::Disconnected);

    manager->shutdown();
    log->takeCalls();
    log->message(R"({"type":"ping"})");
    log->message(R"({"type":"complete","id":1})");
    EXPECT_THAT(log->takeSent(), ElementsAre(R"({"type":"pong"})"));
    EXPECT_TRUE(logged(LogSeverity::ERROR, "Got a message in unexpected phase=[4]"));
    QueueRig::drainAll();
    EXPECT_THAT(events.take(), IsEmpty());
    EXPECT_THAT(services.telemetry.events(), IsEmpty());
}

}  // namespace
