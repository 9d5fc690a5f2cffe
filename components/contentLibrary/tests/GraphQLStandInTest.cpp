// The stand-in itself, as the stores' tests will lean on it: routing on the operation name,
// scripted replies with the last repeating, fixtures replaced while it runs, delays, body files,
// GET queries and the 404 of an operation without a fixture.

#include "GraphQLStandIn.h"

#include <vel/services/graphql/GraphQLRequest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace contentlibrary_test;
using vel::services::graphql::GetQuery;
using vel::services::graphql::GraphQLResponse;
using vel::services::graphql::Query;

constexpr vel::domain::model::FeatureArea kArea{15};

class GraphQLStandInTest : public StandInFixture {};

TEST_F(GraphQLStandInTest, RoutesOnTheOperationName) {
    standIn.setRoute("getA", {{200, "a1", {{"x-request-id", "r1"}}}, {503, "a2"}});
    standIn.setRoute("getB", {{200, "b"}});
    EXPECT_EQ(Query("query getA { a }", kArea).sendAndWait().body, "a1");
    EXPECT_EQ(Query("query getB($id: String) { b(id: $id) }", kArea).sendAndWait().body, "b");
    const GraphQLResponse second = Query("query getA { a }", kArea).sendAndWait();
    EXPECT_EQ(second.statusCode, 503);
    EXPECT_EQ(second.body, "a2");
    // The last reply repeats.
    EXPECT_EQ(Query("query getA { a }", kArea).sendAndWait().body, "a2");

    const auto a = standIn.requests("getA");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].reply, 0);
    EXPECT_EQ(a[0].status, 200);
    EXPECT_EQ(a[2].reply, 2);
    EXPECT_EQ(a[2].status, 503);
    EXPECT_FALSE(a[0].header("User-Agent").empty());
    EXPECT_EQ(standIn.requests().size(), 4u);
}

TEST_F(GraphQLStandInTest, AReplacedFixtureCountsAgain) {
    standIn.setRoute("getA", {{200, "old"}});
    EXPECT_EQ(Query("query getA { a }", kArea).sendAndWait().body, "old");
    standIn.setRoute("getA", {{200, "new1"}, {200, "new2"}});
    EXPECT_EQ(Query("query getA { a }", kArea).sendAndWait().body, "new1");
    EXPECT_EQ(Query("query getA { a }", kArea).sendAndWait().body, "new2");
}

TEST_F(GraphQLStandInTest, HeadersDelaysAndBodyFiles) {
    const std::string file = standIn.folder() + "/page.json";
    Quarn::Test::WriteFile(file, R"({"data":{"page":1}})");
    standIn.setRoute("getA", {{200, "", {{"x-request-id", "rid"}}, 300, file}});
    const auto started = std::chrono::steady_clock::now();
    const GraphQLResponse response = Query("query getA { a }", kArea).sendAndWait();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(response.body, R"({"data":{"page":1}})");
    EXPECT_EQ(response.headers.get("X-Request-Id"), "rid");
}

TEST_F(GraphQLStandInTest, AGetQueryIsRoutedToo) {
    standIn.setRoute("getA", {{200, "by get"}});
    EXPECT_EQ(GetQuery("query getA { a }", kArea).sendAndWait().body, "by get");
    const auto seen = standIn.requests("getA");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
}

TEST_F(GraphQLStandInTest, AnOperationWithoutAFixtureIsNotFound) {
    const GraphQLResponse response = Query("query getNothing { x }", kArea).sendAndWait();
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(nlohmann::json::parse(response.body)["errors"][0]["message"], "no fixture for operation getNothing");
    const auto seen = standIn.requests("getNothing");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reply, -1);
}

}  // namespace

namespace {

// A test killed by ctest's time-out runs no destructor: its stand-in ends all the same.
TEST(GraphQLStandInLife, TheStandInEndsWhenTheProcessThatStartedItIsKilled) {
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        ::close(pids[0]);
        contentlibrary_test::GraphQLStandIn standIn;
        const std::string line = std::to_string(standIn.port() > 0 ? standIn.pid() : 0) + "\n";
        if (::write(pids[1], line.data(), line.size()) < 0) ::_exit(1);
        ::raise(SIGKILL);
    }
    ::close(pids[1]);
    const std::string line = Quarn::Test::ReadLine(pids[0], Quarn::Test::kEventWait).value_or("0");
    ::close(pids[0]);
    ::waitpid(test, nullptr, 0);
    const pid_t standIn = std::atoi(line.c_str());
    ASSERT_GT(standIn, 0) << "the stand-in did not start";
    EXPECT_TRUE(contentlibrary_test::waitUntil([&] { return ::kill(standIn, 0) != 0; }))
            << "the stand-in " << standIn << " outlived its test";
    if (::kill(standIn, 0) == 0) ::kill(standIn, SIGKILL);
}

}  // namespace
