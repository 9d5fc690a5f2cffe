#include <vel/apps/BuildVersion.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/http/HttpHeaders.h>
#include <vel/services/http/HttpRequest.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using namespace vel::services;

std::vector<std::string> valuesOf(const HttpHeaders& headers, const std::string& name) {
    std::vector<std::string> values;
    auto [it, end] = headers.equal_range(name);
    for (; it != end; ++it) values.push_back(it->second);
    return values;
}

TEST(HttpHeaders, EntriesOfOneNameKeepInsertionOrder) {
    HttpHeaders headers;
    EXPECT_FLOAT_EQ(headers.max_load_factor(), 1.0f);
    headers.add("Set-Cookie", "a=1");
    headers.add("set-cookie", "b=2");
    headers.add(HttpHeaders::value_type("SET-COOKIE", "c=3"));
    EXPECT_EQ(valuesOf(headers, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    // Growing the table must not reorder them.
    for (int i = 0; i < 200; ++i) headers.add(fmt::format("X-Filler-{}", i), "v");
    headers.add(HttpHeaderList{{"Set-Cookie", "d=4"}, {"set-COOKIE", "e=5"}});
    EXPECT_EQ(valuesOf(headers, "set-cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3", "d=4", "e=5"}));
    EXPECT_EQ(headers.get("Set-Cookie"), "a=1");
    EXPECT_EQ(headers["SET-cookie"], "a=1");
    EXPECT_EQ(headers.find("set-cookie")->second, "a=1");
    // Names and values are stored as given.
    EXPECT_EQ(headers.find("set-cookie")->first, "Set-Cookie");

    headers.set("set-cookie", "only");
    EXPECT_EQ(valuesOf(headers, "Set-Cookie"), (std::vector<std::string>{"only"}));
    EXPECT_EQ(headers.erase("SET-COOKIE"), 1u);
    EXPECT_EQ(headers.get("Set-Cookie"), "");
}

TEST(HttpHeaders, CaseInsensitiveOperations) {
    HttpHeaders headers;
    headers["content-type"] = "text/plain";
    headers["Content-Type"] = "application/json";
    EXPECT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.get("CONTENT-TYPE"), "application/json");

    // operator[] of a missing name inserts an empty value; get does not.
    EXPECT_EQ(headers.get("Accept"), "");
    EXPECT_FALSE(headers.contains("Accept"));
    EXPECT_EQ(headers["Accept"], "");
    EXPECT_TRUE(headers.contains("accept"));

    auto [first, inserted] = headers.addIfMissing("content-TYPE", "x");
    EXPECT_FALSE(inserted);
    EXPECT_EQ(first->second, "application/json");
    auto [added, insertedNew] = headers.addIfMissing("X-New", "1");
    EXPECT_TRUE(insertedNew);
    EXPECT_EQ(added->second, "1");

    headers.set({{"A", "1"}, {"a", "2"}, {"B", " padded "}});
    EXPECT_EQ(valuesOf(headers, "a"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(headers.get("b"), " padded ");

    HttpHeaders copy = headers;
    HttpHeaders moved = std::move(headers);
    EXPECT_TRUE(headers.empty());  // NOLINT(bugprone-use-after-move): moving leaves the source empty
    EXPECT_EQ(moved.size(), copy.size());
    HttpHeaders target;
    target = std::move(moved);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.get("x-new"), "1");
}

TEST(HttpRequest, DefaultsAndUserAgent) {
    const HttpRequest request;
    const auto version = vel::apps::getBuildVersion();
    const std::string expected =
            fmt::format("QuarnApp/{}.{}.{}.{}/Mac", version.major, version.minor, version.build, version.rev);
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers.begin()->first, "User-Agent");
    EXPECT_EQ(request.headers.begin()->second, expected);
    EXPECT_EQ(request.headers.get("user-agent"), expected);
    EXPECT_EQ(getUserAgent(), expected);
    EXPECT_EQ(&getUserAgent(), &getUserAgent());
    EXPECT_EQ(request.method, HttpRequestMethod::GET);
    EXPECT_EQ(request.timeout.count(), 0);
    EXPECT_EQ(request.maxResponseSize, 0u);
    EXPECT_EQ(static_cast<int32_t>(request.featureArea), -1);
    EXPECT_TRUE(request.url.empty() && request.body.empty() && request.bodyFilePath.empty());
    EXPECT_FALSE(request.progressCallback);

    // A list of pairs adds what is missing and keeps the present user agent.
    HttpRequest withExtras;
    withExtras.headers.addMissing({{"Content-Type", "application/json"}, {"User-Agent", "x"}});
    EXPECT_EQ(withExtras.headers.size(), 2u);
    EXPECT_EQ(withExtras.headers.get("User-Agent"), expected);
    EXPECT_EQ(withExtras.headers.get("content-type"), "application/json");

    const HttpResponse response;
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_EQ(response.status, HttpStatus::Unknown);
    EXPECT_EQ(response.errorCode, 0u);
    EXPECT_EQ(response.elapsed.count(), 0);
    for (uint8_t byte : response.certificateHash) EXPECT_EQ(byte, 0);
    HttpResponse withHeader;
    withHeader.headers.add("ETag", "\"a\"");
    EXPECT_EQ(withHeader.getHeader("etag", "none"), "\"a\"");
    EXPECT_EQ(withHeader.getHeader("Last-Modified", "none"), "none");

    HttpResultPair pair{HttpRequest(), HttpResponse()};
    pair.request.url = "https://a/";
    HttpResultPair taken = std::move(pair);
    EXPECT_EQ(taken.request.url, "https://a/");
}

TEST(HttpRequest, MethodTexts) {
    EXPECT_EQ(getString(HttpRequestMethod::GET), "GET");
    EXPECT_EQ(getString(HttpRequestMethod::HEAD), "HEAD");
    EXPECT_EQ(getString(HttpRequestMethod::POST), "POST");
    EXPECT_EQ(getString(HttpRequestMethod::PUT), "PUT");
    EXPECT_EQ(getString(HttpRequestMethod::DELETE), "DELETE");
    vel::foundation::testing::AssertRecorder recorder;
    EXPECT_EQ(getString(static_cast<HttpRequestMethod>(5)), "UNKNOWN");
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(recorder.reports()[0].message, "Unknown HTTP request method 5");
    EXPECT_EQ(recorder.reports()[0].function, "getString");
}

TEST(HttpStatus, NameTable) {
    int named = 0;
    for (int32_t value = -10; value < 1000; ++value) {
        if (toString(static_cast<HttpStatus>(value)) != "Unmapped HTTP Error") ++named;
    }
    EXPECT_EQ(named, 68);
    const std::pair<int32_t, const char*> rows[] = {
            {0, "Unknown"},
            {2, "OperationManuallyCancelled(Timeout)"},
            {3, "SecureConnectionError"},
            {98, "NetworkDisabledError"},
            {99, "UnknownNetworkError"},
            {101, "Switchingprotocols"},
            {103, "Earlyhints"},
            {226, "ImUsed"},
            {416, "RangeNotSatisfiable"},
            {418, "ImaTeaPot"},
            {511, "NetworkAuthenticationRequired"},
            {306, "Unmapped HTTP Error"},
            {4, "Unmapped HTTP Error"},
    };
    for (const auto& [value, name] : rows) EXPECT_EQ(toString(static_cast<HttpStatus>(value)), name) << value;
}

TEST(HttpRequest, ImageServiceUrls) {
    EXPECT_TRUE(isImageServiceUrl("https://images.korvo.com/a.png"));
    EXPECT_TRUE(isImageServiceUrl("HTTPS://IMAGES.Korvo.COM/a.png"));
    EXPECT_FALSE(isImageServiceUrl("https://api.korvo.com/a.png"));
    EXPECT_FALSE(isImageServiceUrl(""));
    EXPECT_STREQ(kImageResolutionHeader, "x-korvo-max-img-res");
    EXPECT_STREQ(kImageResolutionValue, "1080");
}

}  // namespace
