// The schedule, the clock rules and the answer parsing, with the queries, timers and clocks in
// the test's hands.

#include "ServerTimeTestSupport.h"

#include <vel/services/graphql/GraphQLRequest.h>

namespace {

using namespace servertime_test;
using vel::services::graphql::GraphQLResponse;
using vel::services::servertime::handleQueryTimeResponse;
using vel::services::servertime::ServerTime;

constexpr int64_t S = 1'800'000'000;

class ServerTimeSchedule : public ServerTimeFixture {
protected:
    std::unique_ptr<ServerTime> make() {
        auto h = hooks();
        h.sendQuery = [this](std::function<void(long long)>&& done) { pending.push_back(std::move(done)); };
        auto object = std::make_unique<ServerTime>(
                vel::foundation::WorkQueueHandle(kQueue), [this](system_clock::time_point t) { updates.push_back(t); },
                h);
        return object;
    }
    // Answers the oldest query on the queue, as the request's completion does.
    void answer(long long seconds) {
        ASSERT_FALSE(pending.empty());
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        vel::foundation::WorkQueueHandle(kQueue).push(vel::foundation::WrappedTask<void()>(
                [done = std::move(done), seconds] { done(seconds); }, VEL_SOURCE_LOCATION));
        pump();
    }

    std::vector<std::function<void(long long)>> pending;
    std::vector<system_clock::time_point> updates;
};

TEST_F(ServerTimeSchedule, FailuresBackOffThenASuccessResyncsHourly) {
    auto object = make();
    EXPECT_TRUE(pending.empty());
    pump();
    ASSERT_EQ(pending.size(), 1u);
    const std::vector<milliseconds> expected = {seconds(15),  seconds(30),  seconds(60),
                                                seconds(120), seconds(300), seconds(300)};
    for (size_t i = 0; i < expected.size(); ++i) {
        answer(0);
        auto live = liveTimers();
        ASSERT_EQ(live.size(), 1u) << i;
        EXPECT_EQ(live[0]->delay, expected[i]) << i;
        EXPECT_EQ(count(vel::LogSeverity::WARN,
                        "[clock] attempt to sync server time failed: attempts[" + std::to_string(i) + "]"),
                  1u);
        live[0]->task();
        ASSERT_EQ(pending.size(), 1u);
    }
    EXPECT_EQ(connectivity->asked, std::vector<int>(6, 8));
    systemNow = vel::SystemTimePoint(seconds(S + 5));
    answer(S);
    EXPECT_EQ(count(vel::LogSeverity::INFO, "[clock] sync to server time restablished: lastsync["), 1u);
    ASSERT_EQ(liveTimers().size(), 1u);
    EXPECT_EQ(liveTimers()[0]->delay, milliseconds(3'600'000));
    EXPECT_EQ(updates.size(), 1u);
    liveTimers()[0]->task();
    answer(S);
    EXPECT_EQ(count(vel::LogSeverity::INFO, "[clock] sync to server time restablished"), 1u);
    EXPECT_EQ(updates.size(), 2u);
}

TEST_F(ServerTimeSchedule, TwoQueriesSendOneRequest) {
    auto object = make();
    pump();
    object->query();
    object->query();
    EXPECT_EQ(pending.size(), 1u);
    answer(S);
    object->query();
    EXPECT_EQ(pending.size(), 1u);
}

TEST_F(ServerTimeSchedule, TheNetworkCancelsAndRestarts) {
    auto object = make();
    pump();
    ASSERT_EQ(connectivity->callbacks.size(), 1u);
    EXPECT_EQ(connectivity->callbacks.begin()->second.first, 8);
    answer(S);
    ASSERT_EQ(liveTimers().size(), 1u);
    connectivity->change(false);
    pump();
    EXPECT_TRUE(liveTimers().empty());
    // Offline, a failure sets no timer.
    object->query();
    answer(0);
    EXPECT_TRUE(liveTimers().empty());
    connectivity->change(true);
    EXPECT_TRUE(pending.empty());
    pump();
    EXPECT_EQ(pending.size(), 1u);
    object.reset();
    EXPECT_TRUE(connectivity->callbacks.empty());
}

TEST_F(ServerTimeSchedule, TheLocalTimeIsKeptWithinThirtySecondsAhead) {
    struct Case {
        int64_t localOffset;
        int64_t expected;
    };
    for (const Case& c : {Case{10, S + 10}, Case{30, S + 30}, Case{31, S}, Case{40, S}, Case{-1, S}, Case{0, S}}) {
        auto object = make();
        pump();
        systemNow = vel::SystemTimePoint(seconds(S + c.localOffset));
        answer(S);
        EXPECT_EQ(Singleton<vel::IClock>::getMutable().nowSeconds(), c.expected) << c.localOffset;
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(duration_cast<seconds>(updates.back().time_since_epoch()).count(), c.expected);
        EXPECT_TRUE(Singleton<vel::IClock>::getMutable().trustedNow().has_value());
    }
}

TEST_F(ServerTimeSchedule, OnlyALargeDriftIsReported) {
    struct Case {
        int64_t driftMs;
        std::string text;
    };
    for (const Case& c : {Case{400, ""}, Case{-400, ""}, Case{600, "600.000ms"}, Case{-600, "-600.000ms"}}) {
        logger->clear();
        // The trusted clock reads the server time minus the drift before the sync.
        Singleton<vel::IClock>::getMutable().setTrustedTime(vel::SystemTimePoint(seconds(S)) - milliseconds(c.driftMs),
                                                            source.steady);
        auto object = make();
        pump();
        systemNow = vel::SystemTimePoint(seconds(S));
        answer(S);
        const std::string prefix = "[clock] discontinuous time adjustment for clock drift: now[";
        if (c.text.empty()) {
            EXPECT_EQ(count(vel::LogSeverity::INFO, prefix), 0u) << c.driftMs;
        } else {
            EXPECT_EQ(count(vel::LogSeverity::INFO, prefix + std::to_string(S) + "] drift[" + c.text + "]"), 1u)
                    << c.driftMs;
        }
    }
}

TEST_F(ServerTimeSchedule, AFailureLeavesTheClock) {
    auto object = make();
    pump();
    const auto before = Singleton<vel::IClock>::getMutable().now();
    answer(0);
    object->query();
    answer(-5);
    EXPECT_EQ(Singleton<vel::IClock>::getMutable().now(), before);
    EXPECT_FALSE(Singleton<vel::IClock>::getMutable().trustedNow().has_value());
    EXPECT_TRUE(updates.empty());
}

TEST_F(ServerTimeSchedule, NothingRunsOnceTheObjectIsGone) {
    auto object = make();
    pump();
    ASSERT_EQ(pending.size(), 1u);
    object.reset();
    answer(S);
    EXPECT_TRUE(updates.empty());
    EXPECT_FALSE(Singleton<vel::IClock>::getMutable().trustedNow().has_value());
    // A network report after destruction posts nothing that touches it.
    auto again = make();
    again.reset();
    connectivity->change(true);
    pump();
}

GraphQLResponse reply(int32_t status, std::string body, std::string date = {}) {
    GraphQLResponse response;
    response.statusCode = status;
    response.body = std::move(body);
    if (!date.empty()) response.headers.set("Date", date);
    return response;
}

std::string httpDate(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

TEST(ServerTimeAnswer, SecondsComeOnlyFromAnIntegerThatFits) {
    vel::foundation::testing::RecordingLogger logger;
    struct Case {
        GraphQLResponse response;
        int64_t expected;
    };
    const std::string ok = R"({"data":{"unixTimestampSeconds":1800000000}})";
    const std::vector<Case> cases = {
            {reply(200, ok), S},
            {reply(200, ok, httpDate(S + 20)), S + 20},
            {reply(200, ok, httpDate(S + 30)), S + 30},
            {reply(200, ok, httpDate(S + 40)), S},
            {reply(200, ok, httpDate(S - 5)), S},
            {reply(200, ok, "not a date"), S},
            {reply(200, R"({"data":{"unixTimestampSeconds":0}})", httpDate(S)), 0},
            {reply(200, R"({"data":{}})"), 0},
            {reply(200, R"([1,2])"), 0},
            {reply(200, R"({"data":{"unixTimestampSeconds":"1800000000"}})"), 0},
            {reply(200, R"({"data":{"unixTimestampSeconds":1e300}})"), 0},
            {reply(200, R"({"data":{"unixTimestampSeconds":1.5}})"), 0},
            {reply(200, R"({"data":{"unixTimestampSeconds":18446744073709551615}})"), 0},
            {reply(200, R"({"data":{"unixTimestampSeconds":9223372036854775807}})", httpDate(S)), 0},
            {reply(500, ok), 0},
            {reply(200, "{oops"), 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(handleQueryTimeResponse(cases[i].response), cases[i].expected) << i;
    }
}

TEST(ServerTimeAnswer, ErrorsAreLogged) {
    Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    auto* logger =
            static_cast<vel::foundation::testing::RecordingLogger*>(Singleton<vel::ILogger>::getMutableUnchecked());
    handleQueryTimeResponse(reply(503, "busy"));
    handleQueryTimeResponse(reply(200, "{oops"));
    handleQueryTimeResponse(reply(200, R"({"data":{}})"));
    const auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
    EXPECT_EQ(lines[0].message, "unixTimestampSeconds query failed with 503. Response = busy");
    EXPECT_EQ(lines[1].message, "server time request received unexpected graphQL json: '{oops'");
    Singleton<vel::ILogger>::destroy();
}

TEST(ServerTimeAnswer, TheQueryText) {
    const std::string text = vel::services::servertime::kServerTimeQuery;
    EXPECT_EQ(text.size(), 88u);
    vel::services::graphql::GetQuery query(text, vel::domain::model::FeatureArea{8});
    EXPECT_EQ(query.createGraphQLUrlParams().rfind(
                      "query=query%20getServerTimestamp%20%7b%20unixTimestampSeconds%20%7d", 0),
              0u);
}

}  // namespace
