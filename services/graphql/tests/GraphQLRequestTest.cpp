/*
 * Checks which texts verifyQuery accepts and which fields a newly built Query or GetQuery holds,
 * without sending anything. While an AssertRecorder lives, a Fatal assertion becomes a report that
 * can be counted and the code runs on, which lets the tests look at a request built from a bad
 * text.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/graphql/GraphQLRequest.h>
#include <vel/services/http/HttpRequest.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace {

using namespace vel::services;
using namespace vel::services::graphql;
using vel::domain::model::FeatureArea;
using vel::foundation::testing::AssertRecorder;

const std::string kServerTimeQuery =
        "\n        query getServerTimestamp {\n            unixTimestampSeconds\n         }\n        ";

TEST(VerifyQuery, SearchesForTheQueryWord) {
    // Pins the text with its surrounding blanks, so a change to the literal's spacing shows up
    // here before the pattern is tried on it.
    ASSERT_EQ(kServerTimeQuery.size(), 88u);
    // The passing rows have white space and then a name after the word `query`. An anonymous
    // query, a longer word such as `queryX` and the other operations fail.
    const std::pair<std::string, bool> cases[] = {
            {kServerTimeQuery, true},
            {"query q { a }", true},
            {"query\tq { a }", true},
            // Anywhere in the text, not the whole text.
            {"# note\nfragment f on T { a } query q { ...f }", true},
            {"query {", false},
            {"query { a }", false},
            {"queryX { a }", false},
            {"query", false},
            {"subscription onEvent { event }", false},
            {"mutation m { a }", false},
            {"", false},
    };
    for (const auto& [text, passes] : cases) {
        // A new recorder for each row, so every count starts from zero.
        AssertRecorder recorder;
        verifyQuery(text);
        if (passes) {
            EXPECT_TRUE(recorder.reports().empty()) << text;
            continue;
        }
        const auto reports = recorder.reports();
        ASSERT_EQ(reports.size(), 1u) << text;
        const auto& report = reports[0];
        EXPECT_EQ(report.level, vel::foundation::AssertLevel::Fatal);
        EXPECT_EQ(report.message, "The query is invalid: " + text);
        EXPECT_EQ(report.function, "verifyQuery");
        // The condition is recorded as source text, so renaming the pattern or the parameter
        // inside verifyQuery fails this line.
        EXPECT_EQ(report.condition, "std::regex_search(query, kQueryPattern)");
    }
}

TEST(GraphQLRequests, NewQueryAndGetQuery) {
    AssertRecorder recorder;
    const Query query("query q { a }", FeatureArea{8});
    EXPECT_EQ(query.method, HttpRequestMethod::POST);
    EXPECT_EQ(query.timeout, std::chrono::seconds(30));
    EXPECT_TRUE(query.variables.is_null());
    EXPECT_EQ(query.operation, "query");
    EXPECT_EQ(query.query, "query q { a }");
    EXPECT_EQ(query.featureArea, FeatureArea{8});
    ASSERT_EQ(query.headers.size(), 1u);
    EXPECT_EQ(query.headers.get("user-agent"), getUserAgent());

    const GetQuery getQuery("query q { a }", FeatureArea{8});
    EXPECT_EQ(getQuery.method, HttpRequestMethod::GET);
    // Copied into the base type and given the other method; the comparisons below then show that
    // the two kinds differ in nothing else checked here.
    GraphQLRequest same = getQuery;
    same.method = HttpRequestMethod::POST;
    EXPECT_EQ(same.variables, query.variables);
    EXPECT_EQ(same.operation, query.operation);
    EXPECT_EQ(same.query, query.query);
    EXPECT_EQ(same.timeout, query.timeout);
    EXPECT_EQ(same.featureArea, query.featureArea);
    ASSERT_EQ(same.headers.size(), query.headers.size());
    EXPECT_EQ(same.headers.get("User-Agent"), query.headers.get("User-Agent"));
    EXPECT_TRUE(recorder.reports().empty());

    // A failing text is reported and the request is built anyway.
    const Query anonymous("query { a }", FeatureArea{3});
    // The recorder was still empty just above, so this one report belongs to the anonymous query.
    EXPECT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(anonymous.query, "query { a }");

    // Movable, for the query runner that keeps a request for its retries.
    static_assert(std::is_nothrow_move_constructible_v<nlohmann::json>);
    Query moved = Query("query r { b }", FeatureArea{1});
    // Variables start as null; assigning through a key turns the JSON value into an object.
    moved.variables["id"] = "x";
    GraphQLRequest kept = std::move(moved);
    EXPECT_EQ(kept.variables["id"], "x");
    EXPECT_EQ(kept.query, "query r { b }");
}

}  // namespace
