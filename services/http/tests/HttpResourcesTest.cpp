#include <vel/services/http/HttpResources.h>

#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vel::services {
namespace {

using foundation::testing::AssertRecorder;
using vel::domain::model::FeatureArea;

std::multimap<std::string, std::string> sorted(const HttpHeaders& headers) { return {headers.begin(), headers.end()}; }

class HttpResources : public ::testing::Test {
protected:
    void SetUp() override {
        addHttpResource(map, "https://update.example", "/rovan/versions/{version}?locale={locale}", "versions",
                        FeatureArea{2});
    }
    HttpResourceMap map;
};

TEST_F(HttpResources, ValuesGoInVerbatimAndTheRestStaysDefault) {
    HttpResourceParams params;
    params.urlParams.set("version", "13.5/beta");
    params.urlParams.set("locale", "en_US&x=1");
    params.urlParams.set("unused", "zzz");
    params.body = "{\"q\":1}";
    const HttpHeaders headers{{"Accept", "application/json"}, {"X-Trace", "a"}};

    const HttpRequest request = createRequest(map, HttpRequestMethod::POST, "versions", headers, params);
    EXPECT_EQ(request.url, "https://update.example/rovan/versions/13.5/beta?locale=en_US&x=1");
    EXPECT_EQ(request.method, HttpRequestMethod::POST);
    EXPECT_EQ(sorted(request.headers), sorted(headers));
    EXPECT_EQ(request.body, "{\"q\":1}");
    EXPECT_EQ(request.featureArea, FeatureArea{2});
    EXPECT_TRUE(request.bodyFilePath.empty());
    EXPECT_FALSE(request.progressCallback);
    EXPECT_EQ(request.timeout.count(), 0);
    EXPECT_EQ(request.maxResponseSize, 0u);
}

TEST_F(HttpResources, HeadersAreExactlyTheGivenSetEvenWhenEmpty) {
    const HttpResourceParams params{{{"version", "1"}, {"locale", "de"}}, ""};
    const HttpRequest request = createRequest(map, HttpRequestMethod::GET, "versions", HttpHeaders(), params);
    EXPECT_TRUE(request.headers.empty());
    EXPECT_FALSE(HttpRequest().headers.empty());  // a new request would have carried a User-Agent
}

TEST_F(HttpResources, ASecondRegistrationReplacesTheFirst) {
    addHttpResource(map, "http://other", "/v2/{version}", "versions", FeatureArea{15});
    ASSERT_EQ(map.size(), 1u);
    const HttpResourceParams params{{{"version", "7"}}, ""};
    const HttpRequest request = createRequest(map, HttpRequestMethod::GET, "versions", {}, params);
    EXPECT_EQ(request.url, "http://other/v2/7");
    EXPECT_EQ(request.featureArea, FeatureArea{15});
}

TEST_F(HttpResources, BracesOfTheBaseUrlAreLiteral) {
    addHttpResource(map, "http://h/{odd}}", "/p/{version}", "braces", FeatureArea{1});
    const HttpResourceParams params{{{"version", "3"}}, ""};
    HttpRequest request;
    EXPECT_NO_THROW(request = createRequest(map, HttpRequestMethod::GET, "braces", {}, params));
    EXPECT_EQ(request.url, "http://h/{odd}}/p/3");
}

TEST_F(HttpResources, AMissingValueThrowsTheFormatterError) {
    const HttpResourceParams params{{{"version", "3"}}, ""};
    EXPECT_ANY_THROW(createRequest(map, HttpRequestMethod::GET, "versions", {}, params));
}

TEST_F(HttpResources, AnUnknownAliasIsReportedOncePerCallAndGivesADefaultRequest) {
    AssertRecorder asserts;
    for (int i = 0; i < 2; ++i) {
        const HttpRequest request =
                createRequest(map, HttpRequestMethod::PUT, "Versions", HttpHeaders{{"A", "b"}}, {{}, "body"});
        EXPECT_TRUE(request.url.empty());
        EXPECT_EQ(request.method, HttpRequestMethod::GET);
        EXPECT_EQ(sorted(request.headers), sorted(HttpRequest().headers));
        EXPECT_TRUE(request.body.empty());
        EXPECT_EQ(request.featureArea, FeatureArea{-1});
        EXPECT_EQ(asserts.count("Cannot find resource with alias[Versions]!"), static_cast<size_t>(i + 1));
    }
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].level, foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(reports[0].function, "createRequest");
}

}  // namespace
}  // namespace vel::services
