// The query runner against the GraphQL stand-in: the back-off between attempts as the server saw
// it, the WARN lines, the result's fields, and what destruction leaves undelivered.

#include "GraphQLStandIn.h"

#include <vel/components/contentLibrary/query/QueryRunner.h>

#include <future>
#include <memory>
#include <optional>

namespace {

using namespace contentlibrary_test;
using vel::components::contentLibrary::query::getResult;
using vel::components::contentLibrary::query::QueryCallback;
using vel::components::contentLibrary::query::QueryConfig;
using vel::components::contentLibrary::query::QueryResult;
using vel::components::contentLibrary::query::QueryRunner;
using vel::services::graphql::GraphQLResponse;
using vel::services::graphql::Query;

constexpr vel::domain::model::FeatureArea kArea{15};
constexpr const char* kOperation = "getTestEntitlements";

Query testQuery() { return Query("query getTestEntitlements { entitlements { id } }", kArea); }

class QueryRunnerTest : public StandInFixture {
protected:
    // The defaults give three attempts with waits of 500 ms and then 500 * 5 = 2500 ms between
    // them. Tests that measure the back-off use them as they are; the others pass a 50 ms first
    // wait to stay quick.
    QueryConfig makeConfig(uint8_t maxAttempts = 3, std::chrono::milliseconds initial = std::chrono::milliseconds(500),
                           float multiplier = 5.0f) {
        // The name is what the log lines carry in brackets, so the expected strings in the tests
        // repeat it. The queue is where the callback runs and where the tests destroy their
        // runners.
        return QueryConfig{"Test Query", callbackQueue(), maxAttempts, initial, multiplier};
    }

    // Runs one query to its result; the runner is destroyed on the callback queue afterwards.
    std::optional<QueryResult> run(QueryConfig config) {
        // Shared with the callback, so the promise still exists if a result comes after the wait
        // below has given up. A second delivery would make set_value throw, since a promise takes
        // one value.
        auto delivered = std::make_shared<std::promise<QueryResult>>();
        auto runner = std::make_unique<QueryRunner>(
                testQuery(), std::move(config),
                QueryCallback([delivered](QueryResult&& result) { delivered->set_value(std::move(result)); },
                              VEL_SOURCE_LOCATION));
        // Taking the future after the runner was made loses nothing: a value set earlier stays in
        // the promise's shared state.
        auto future = delivered->get_future();
        const bool ready = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Done before the timeout check, so the runner is gone from its queue on both ways out.
        // The lambda borrows the local pointer, which is why it has to run before this function
        // returns.
        EXPECT_TRUE(runOn(callbackQueue(), [&] { runner.reset(); }));
        if (!ready) return std::nullopt;
        return future.get();
    }

    // Seconds between each request of the operation and the one before it.
    std::vector<double> gaps() const {
        // N requests give N - 1 gaps. With none or one seen, the loop starting at 1 does not run
        // and the result is empty, so callers assert the size before they index it.
        const auto seen = standIn.requests(kOperation);
        std::vector<double> result;
        for (size_t i = 1; i < seen.size(); ++i) result.push_back(seen[i].time - seen[i - 1].time);
        return result;
    }
};

// Plenty for a loaded machine; the waits themselves are exact lower bounds.
constexpr double kSlack = 0.4;

TEST_F(QueryRunnerTest, UnavailableThenOkIsTheSecondAttemptAfterHalfASecond) {
    // The answers are served in order, one for each request: the first attempt gets the 503, the
    // retry gets the 200 with its header.
    standIn.setRoute(kOperation, {{503, "busy"}, {200, R"({"data":{}})", {{"x-request-id", "rid-42"}}}});
    const auto result = run(makeConfig());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->responseCode, 200);
    EXPECT_EQ(result->attempt, 2);
    EXPECT_EQ(result->body, R"({"data":{}})");
    EXPECT_EQ(result->requestId, std::optional<std::string>("rid-42"));
    EXPECT_EQ(result->networkError, 0);
    // The total spans the back-off as well as the requests, so one 500 ms wait is its floor.
    EXPECT_GE(result->totalTime.count(), 500);

    const auto between = gaps();
    ASSERT_EQ(between.size(), 1u);
    // The 5 ms below the nominal wait allows for small differences between the clocks and their
    // rounding; the slack above is for scheduling delay.
    EXPECT_GE(between[0], 0.5 - 0.005);
    EXPECT_LT(between[0], 0.5 + kSlack);

    EXPECT_EQ(logLines(vel::LogSeverity::INFO, "Welk query [Test Query] starting attempt=[1/3]").size(), 1u);
    const auto warnings = logLines(vel::LogSeverity::WARN, "Welk query [");
    ASSERT_EQ(warnings.size(), 1u);
    // The line names the attempt about to start, not the one that failed: the first failure is
    // logged as 2 of 3, with the status that caused the retry.
    EXPECT_EQ(warnings[0], "Welk query [Test Query] failed with status=[503] retrying, attempt=[2/3]");
    // Found by its prefix first, because the total time differs from run to run. The full line is
    // then rebuilt from the result, which ties the logged time to the delivered one exactly.
    const auto ends = logLines(vel::LogSeverity::INFO, "Welk query [Test Query] ended, attempt=[2], status=[200], ");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], "Welk query [Test Query] ended, attempt=[2], status=[200], totalTime=[" +
                               std::to_string(result->totalTime.count()) + "] milliseconds");
}

TEST_F(QueryRunnerTest, ThreeFailuresWaitHalfASecondThenTwoAndAHalf) {
    // The fourth answer is there to catch one request too many. With three attempts it stays
    // unused, so the body delivered is that of the last failure.
    standIn.setRoute(kOperation, {{500, "first"}, {500, "second"}, {500, "third"}, {200, "never"}});
    const auto result = run(makeConfig());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->responseCode, 500);
    EXPECT_EQ(result->attempt, 3);
    EXPECT_EQ(result->body, "third");
    EXPECT_EQ(result->requestId, std::nullopt);
    // The sum of both waits, 500 + 2500 ms, before any time spent on the requests themselves.
    EXPECT_GE(result->totalTime.count(), 3000);

    const auto between = gaps();
    ASSERT_EQ(between.size(), 2u);
    EXPECT_GE(between[0], 0.5 - 0.005);
    EXPECT_LT(between[0], 0.5 + kSlack);
    // The second wait is the first times the multiplier, 0.5 * 5 = 2.5 seconds. A back-off that
    // stayed constant would show 0.5 here and fail.
    EXPECT_GE(between[1], 2.5 - 0.005);
    EXPECT_LT(between[1], 2.5 + kSlack);

    const auto warnings = logLines(vel::LogSeverity::WARN, "Welk query [");
    // Three failures make two warnings: the last one has no retry to announce and is reported by
    // the end line at INFO instead.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Welk query [Test Query] failed with status=[500] retrying, attempt=[2/3]");
    EXPECT_EQ(warnings[1], "Welk query [Test Query] failed with status=[500] retrying, attempt=[3/3]");
    EXPECT_EQ(logLines(vel::LogSeverity::INFO, "Welk query [Test Query] ended, attempt=[3], status=[500], ").size(),
              1u);
}

TEST_F(QueryRunnerTest, NoContentIsRetried) {
    // A 204 lies in the 2xx range, yet it counts as a failure here, so a success test that
    // accepted the whole range would deliver the empty body on attempt 1.
    standIn.setRoute(kOperation, {{204, ""}, {200, "ok"}});
    const auto result = run(makeConfig(3, std::chrono::milliseconds(50)));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->attempt, 2);
    EXPECT_EQ(result->body, "ok");
    const auto warnings = logLines(vel::LogSeverity::WARN, "Welk query [");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Welk query [Test Query] failed with status=[204] retrying, attempt=[2/3]");
}

TEST_F(QueryRunnerTest, OneOrNoAttemptsSendOnce) {
    // Zero behaves like one: the first request goes out whatever the limit is, and the limit
    // decides just about retries. The start line then reads 1/0, as checked below.
    for (const uint8_t maxAttempts : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(maxAttempts));
        standIn.setRoute(kOperation, {{503, "down"}, {200, "late"}});
        const size_t before = standIn.requests(kOperation).size();
        services.logger.clear();
        const auto result = run(makeConfig(maxAttempts, std::chrono::milliseconds(50)));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, 503);
        EXPECT_EQ(result->attempt, 1);
        EXPECT_EQ(result->body, "down");
        // Longer than a retry's wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The 300 ms slept are six times the configured 50 ms wait, so a wrongly scheduled second
        // request would have been recorded by now.
        EXPECT_EQ(standIn.requests(kOperation).size(), before + 1);
        EXPECT_TRUE(logLines(vel::LogSeverity::WARN, "Welk query [").empty());
        EXPECT_EQ(logLines(vel::LogSeverity::INFO,
                           "Welk query [Test Query] starting attempt=[1/" + std::to_string(maxAttempts) + "]")
                          .size(),
                  1u);
    }
}

TEST_F(QueryRunnerTest, TheRequestIdIsTheHeaderWhenPresent) {
    // Mixed case here and lower case in the first test: the name must match however the server
    // spells it.
    standIn.setRoute(kOperation, {{200, "{}", {{"X-Request-ID", "abc-123"}}}});
    const auto with = run(makeConfig());
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->requestId, std::optional<std::string>("abc-123"));
    EXPECT_EQ(with->attempt, 1);

    // Replaces the route for a second query. A missing header has to give an empty optional, not
    // an optional holding an empty string.
    standIn.setRoute(kOperation, {{200, "{}"}});
    const auto without = run(makeConfig());
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->requestId, std::nullopt);
}

TEST_F(QueryRunnerTest, TheQueryReachesTheServerAsAGraphQLPost) {
    standIn.setRoute(kOperation, {{200, "{}"}});
    ASSERT_TRUE(run(makeConfig()).has_value());
    const auto seen = standIn.requests(kOperation);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/graphql");
    // The body is parsed instead of compared as text, so key order, spacing and further members of
    // the JSON do not matter, while the query itself must arrive unchanged.
    EXPECT_EQ(nlohmann::json::parse(seen[0].body)["query"], "query getTestEntitlements { entitlements { id } }");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(QueryRunnerTest, TheCallbackRunsOnTheCallbackQueuesThread) {
    // A failure comes first so that the delivery follows a retry; the thread must be the right one
    // on that path too, after the back-off timer.
    standIn.setRoute(kOperation, {{503, ""}, {200, "{}"}});
    auto thread = std::make_shared<std::promise<std::thread::id>>();
    auto runner = std::make_unique<QueryRunner>(
            testQuery(), makeConfig(3, std::chrono::milliseconds(50)),
            QueryCallback([thread](QueryResult&&) { thread->set_value(std::this_thread::get_id()); },
                          VEL_SOURCE_LOCATION));
    auto future = thread->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), callbackThread());
    EXPECT_TRUE(runOn(callbackQueue(), [&] { runner.reset(); }));
}

// Adds nothing to the fixture; it groups the tests in which the runner goes away before or during
// delivery.
class QueryRunnerDestruction : public QueryRunnerTest {};

TEST_F(QueryRunnerDestruction, DestroyedDuringTheBackOffSendsNothingMore) {
    standIn.setRoute(kOperation, {{503, "busy"}, {200, "{}"}});
    // Shared and atomic: the callback would write it on the queue's thread while the test reads it
    // here, and it must exist even if a late callback ran after the test's end.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto runner = std::make_unique<QueryRunner>(
            testQuery(), makeConfig(), QueryCallback([ran](QueryResult&&) { ran->store(true); }, VEL_SOURCE_LOCATION));
    // The warning marks the start of the back-off. The default 500 ms wait leaves time to notice
    // the line and destroy the runner before the retry is due.
    ASSERT_TRUE(waitUntil([&] { return !logLines(vel::LogSeverity::WARN, "attempt=[2/3]").empty(); }));
    // On the callback queue, after the success test that wrote the line: the retry timer is set.
    ASSERT_TRUE(runOn(callbackQueue(), [&] { runner.reset(); }));
    // Far beyond the 500 ms after which the retry would have been sent, and beyond the 3 seconds
    // of both waits together.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(standIn.requests(kOperation).size(), 1u);
    EXPECT_FALSE(ran->load());
    EXPECT_TRUE(logLines(vel::LogSeverity::INFO, "ended").empty());
}

TEST_F(QueryRunnerDestruction, DestroyedWhileTheAnswerIsOutstandingDeliversNothing) {
    standIn.setRoute(kOperation, {{200, "{}", {}, 1000}});
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto runner = std::make_unique<QueryRunner>(
            testQuery(), makeConfig(), QueryCallback([ran](QueryResult&&) { ran->store(true); }, VEL_SOURCE_LOCATION));
    // Destruction has to fall between the request's arrival and its answer. Without this wait the
    // runner might be gone before anything was sent, and the count of 1 below could fail.
    ASSERT_TRUE(standIn.waitForRequests(kOperation, 1));
    ASSERT_TRUE(runOn(callbackQueue(), [&] { runner.reset(); }));
    // Runs past the 1000 set for the answer, so a delivery that destruction did not stop would
    // have shown by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(ran->load());
    EXPECT_EQ(standIn.requests(kOperation).size(), 1u);
}

TEST_F(QueryRunnerDestruction, ACallbackMayDestroyItsRunner) {
    standIn.setRoute(kOperation, {{503, ""}, {200, "done"}});
    // The callback holds this pointer and the pointer holds the runner that was given the
    // callback, so each can keep the other alive. The reset inside the callback breaks that
    // circle.
    auto holder = std::make_shared<std::unique_ptr<QueryRunner>>();
    auto finished = std::make_shared<std::promise<std::string>>();
    // Made on the callback queue, as an owner whose queue it is would: the callback cannot come
    // before the owner holds the runner.
    ASSERT_TRUE(runOn(callbackQueue(), [&] {
        *holder = std::make_unique<QueryRunner>(testQuery(), makeConfig(3, std::chrono::milliseconds(50)),
                                                QueryCallback(
                                                        [holder, finished](QueryResult&& result) {
                                                            // Destroys the runner while its callback is still
                                                            // running. The next line then uses both a capture
                                                            // and the result, so neither may be owned by the
                                                            // runner alone at this point.
                                                            holder->reset();
                                                            finished->set_value(result.body);
                                                        },
                                                        VEL_SOURCE_LOCATION));
    }));
    auto future = finished->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), "done");
    // Whatever the delivery still held is released on the queue by now.
    ASSERT_TRUE(runOn(callbackQueue(), [] {}));
    // Read on the queue because that is where the holder is written.
    ASSERT_TRUE(runOn(callbackQueue(), [&] { EXPECT_EQ(*holder, nullptr); }));
}

// getResult on its own: the raw code in the end line, the header found without case.
TEST(QueryResultTest, GetResultCopiesTheAnswerAndStopsTheStopwatch) {
    // Set up before the call so that the end line getResult writes is recorded and can be searched
    // below.
    vel::foundation::testing::RecordingServices services;
    GraphQLResponse response;
    response.headers["X-REQUEST-ID"] = "upper";
    response.body = "body";
    // The status and the raw code differ on purpose: the enumerator must come out as 1 in status,
    // while the 0 goes to responseCode. The end line must print the 0, so a mix-up of the two
    // would show.
    response.status = vel::services::HttpStatus::ConnectionToServerTimedOut;
    response.statusCode = 0;
    response.errorCode = 110;
    response.elapsed = std::chrono::milliseconds(1234);
    response.certificateHash.fill(0xab);
    // Started at once by the second argument; getResult must stop it.
    Quarn::StdC::Stopwatch stopwatch(Quarn::StdC::Stopwatch::kUnitsMilliseconds, true);
    const QueryResult result = getResult(response, "Named", stopwatch, 7);
    EXPECT_FALSE(stopwatch.IsRunning());
    // Exact equality works because the stopwatch has stopped: a running one could have moved on
    // between getResult's reading and this one.
    EXPECT_EQ(result.totalTime.count(), static_cast<int64_t>(stopwatch.GetElapsedTime()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.responseCode, 0);
    EXPECT_EQ(result.networkError, 110);
    EXPECT_EQ(result.requestTime, std::chrono::milliseconds(1234));
    EXPECT_EQ(result.attempt, 7);
    EXPECT_EQ(result.requestId, std::optional<std::string>("upper"));
    EXPECT_EQ(result.body, "body");
    for (const uint8_t byte : result.certificateFingerprint) EXPECT_EQ(byte, 0xab);

    bool found = false;
    // Looks for one exact match among whatever else was logged, so further lines do not disturb
    // the test.
    for (const auto& line : services.logger.lines()) {
        if (line.severity == vel::LogSeverity::INFO &&
            line.message == "Welk query [Named] ended, attempt=[7], status=[0], totalTime=[" +
                                    std::to_string(result.totalTime.count()) + "] milliseconds") {
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST(QueryResultTest, TheDefaults) {
    // A default result has status 0 but responseCode 200, so the two must not be taken for each
    // other before getResult has filled them.
    const QueryResult result;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.responseCode, 200);
    EXPECT_EQ(result.totalTime.count(), 0);
    EXPECT_EQ(result.requestTime.count(), 0);
    EXPECT_EQ(result.attempt, 0);
    EXPECT_EQ(result.networkError, 0);
    EXPECT_EQ(result.requestId, std::nullopt);
    EXPECT_EQ(result.body, "");
    EXPECT_EQ(result.certificateFingerprint.size(), 20u);
    for (const uint8_t byte : result.certificateFingerprint) EXPECT_EQ(byte, 0);
    // Checked at compile time. Since a runner can be neither copied nor moved, the tests hold it
    // through a unique_ptr and hand over that pointer instead.
    static_assert(!std::is_copy_constructible_v<QueryRunner> && !std::is_move_constructible_v<QueryRunner>);
    static_assert(!std::is_copy_assignable_v<QueryRunner> && !std::is_move_assignable_v<QueryRunner>);
}

}  // namespace
