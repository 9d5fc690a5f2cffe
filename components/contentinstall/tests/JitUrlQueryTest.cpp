// The download URL query without a server: the request it builds, the reading of answers, the
// CDN recognised from a host, and the flow errors of failed queries.

#include <vel/components/contentInstall/steps/GetDownloadUrl.h>
#include <vel/components/contentInstall/steps/JitUrlQuery.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace vel::components::contentInstall;
using vel::services::HttpStatus;
using vel::services::graphql::GraphQLResponse;

GraphQLResponse response(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    GraphQLResponse made;
    made.status = static_cast<HttpStatus>(status);
    made.statusCode = status >= 100 ? status : 0;
    made.body = std::move(body);
    for (auto& header : headers) made.headers.insert(std::move(header));
    return made;
}

size_t warnings(const vel::foundation::testing::RecordingServices& services, const std::string& text) {
    size_t found = 0;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == vel::LogSeverity::WARN && line.message.find(text) != std::string::npos) ++found;
    }
    return found;
}

TEST(JitUrlQuery, AnEmptyTokenIsReportedAndStillSentAndTheOptionalVariablesComeOnlyWhenAsked) {
    vel::foundation::testing::AssertRecorder asserts;
    DownloadUrlRequestParams params{"O", "", "", "", "", DownloadCdn::Unspecified, false, false};
    const auto bare = createJitQuery(params);
    EXPECT_EQ(asserts.count("Auth token is missing for fetch JitUrl request"), 1u);
    EXPECT_EQ(bare.headers.get("Authorization"), "Bearer ");
    EXPECT_EQ(bare.variables, nlohmann::json::parse(R"({"offerId":"O","fetchSyncPackage":false,
        "enableVersionUpdate":false,"preferredLanguage":"","patchFromVersion":""})"));
    EXPECT_EQ(static_cast<int>(bare.featureArea), 4);

    params.authToken = "T";
    params.cdnOverride = DownloadCdn::Akamai;
    params.buildId = "b";
    const auto full = createJitQuery(params);
    EXPECT_EQ(asserts.count("Auth token is missing for fetch JitUrl request"), 1u);
    EXPECT_EQ(full.variables["cdnOverride"], "akamai");
    EXPECT_EQ(full.variables["buildId"], "b");
}

TEST(JitUrlQuery, CdnParameterNames) {
    vel::foundation::testing::AssertRecorder asserts;
    EXPECT_EQ(toVazParam(DownloadCdn::Akamai), "akamai");
    EXPECT_EQ(toVazParam(DownloadCdn::CloudFlare), "cloudFlare");
    EXPECT_EQ(toVazParam(DownloadCdn::Unspecified), "");
    EXPECT_EQ(toVazParam(DownloadCdn::EndValue), "");
    EXPECT_EQ(asserts.count("invalid name lookup cdn: 0"), 1u);
    EXPECT_EQ(asserts.count("invalid name lookup cdn: 3"), 1u);
}

TEST(JitUrlQuery, CdnFromTheDecodedHostCaseBlindAkamaiFirst) {
    struct Row {
        const char* url;
        DownloadCdn cdn;
    };
    const Row rows[] = {
            {"https://cdn.AKAMAI.net/a.zip", DownloadCdn::Akamai},
            {"https://x.cloudflare.com/a.zip", DownloadCdn::CloudFlare},
            {"https://cloudflare.myakamaized.net/a.zip", DownloadCdn::Akamai},
            {"https://x.CloudFlare-edge.org/a.zip", DownloadCdn::CloudFlare},
            // The path is not the host.
            {"https://example.org/akamai/a.zip", DownloadCdn::Unspecified},
            {"http://127.0.0.1/a.zip", DownloadCdn::Unspecified},
            {"", DownloadCdn::Unspecified},
    };
    for (const Row& row : rows) {
        vel::foundation::testing::RecordingServices services;
        EXPECT_EQ(scrapeCdnFromUrl(row.url), row.cdn) << row.url;
        EXPECT_EQ(warnings(services, "unable to parse CDN from URL host ["),
                  row.cdn == DownloadCdn::Unspecified ? 1u : 0u)
                << row.url;
    }
    vel::foundation::testing::RecordingServices services;
    scrapeCdnFromUrl("http://127.0.0.1/a.zip");
    EXPECT_EQ(warnings(services, "unable to parse CDN from URL host [127.0.0.1]"), 1u);
}

TEST(JitUrlQuery, FailedAnswers) {
    struct Row {
        int status;
        const char* body;
        DownloadUrlErrType type;
        const char* message;
        size_t cdnWarnings;
    };
    const Row rows[] = {
            {500, "oops", DownloadUrlErrType::HttpStatusError, "status[500] originalStatus=[500] originalErr=[0]", 0},
            {200, R"({"data":{"jitUrl":{"url":"https://x.example/a","archiveSize":0}}})",
             DownloadUrlErrType::ZeroByteArchive,
             R"(zero byte archive, body=[{"data":{"jitUrl":{"url":"https://x.example/a","archiveSize":0}}}])", 1},
            {200, R"({"data":{"jitUrl":{"url":"https://a.akamai.net/a","archiveSize":null}}})",
             DownloadUrlErrType::ZeroByteArchive, nullptr, 0},
            {200, R"({"data":{"jitUrl":{"url":""}}})", DownloadUrlErrType::ZeroByteArchive, nullptr, 1},
            {200, "<html><body>Bad gateway</body></html>", DownloadUrlErrType::ResponseError,
             "body=[<html><body>Bad gateway</body></html>]", 0},
            {200, R"({"errors":[{"message":"no"}]})", DownloadUrlErrType::ResponseError, nullptr, 0},
            {200, R"({"errors":[{"extensions":{"code":"Unauthenticated"}}]})", DownloadUrlErrType::ResponseError,
             nullptr, 0},
            {200, R"({"errors":[{"extensions":{"code":"unauthenticated"}}]})", DownloadUrlErrType::Unauthenticated,
             nullptr, 0},
            {200, R"({"errors":[{"extensions":{"code":"forbidden"}}],"data":null})", DownloadUrlErrType::Forbidden,
             nullptr, 0},
            {200, R"({"errors":[{"extensions":{"code":"bad_user_input"}}]})", DownloadUrlErrType::BadUserInput, nullptr,
             0},
    };
    for (const Row& row : rows) {
        vel::foundation::testing::RecordingServices services;
        const auto result = parseJitUrlResponse(response(row.status, row.body, {{"x-request-id", "R"}}));
        ASSERT_TRUE(std::holds_alternative<DownloadUrlErr>(result)) << row.body;
        const auto& error = std::get<DownloadUrlErr>(result);
        EXPECT_EQ(error.type, row.type) << row.body;
        EXPECT_EQ(error.requestId, "R");
        if (row.message != nullptr) {
            EXPECT_EQ(error.message, row.message);
        }
        EXPECT_EQ(warnings(services, "unable to parse CDN"), row.cdnWarnings) << row.body;
    }
}

TEST(JitUrlQuery, AFullAnswerFillsEveryField) {
    vel::foundation::testing::RecordingServices services;
    const auto result = parseJitUrlResponse(response(200, R"({"data":{"jitUrl":{
        "url":"https://dl.cloudflare.example/a.zip","archiveSize":1234.0,"syncUrl":"https://s/sync","syncArchiveSize":56,
        "knownVersionUpdateInfo":{"planUrl":"p","planArchiveSize":1,"baseStreamUrl":"b","baseStreamArchiveSize":2,
        "languageStreamUrl":"l","languageStreamArchiveSize":3}}}})",
                                                     {{"X-Request-Id", "R"}}));
    ASSERT_TRUE(std::holds_alternative<DownloadUrlInfo>(result));
    const DownloadUrlInfo expected{"https://dl.cloudflare.example/a.zip",
                                   "https://s/sync",
                                   56,
                                   1234,
                                   DownloadCdn::CloudFlare,
                                   "R",
                                   "p",
                                   1,
                                   "b",
                                   2,
                                   "l",
                                   3};
    EXPECT_EQ(std::get<DownloadUrlInfo>(result), expected);

    // Without the sync package or the known-version part: empty and 0.
    const auto plain = parseJitUrlResponse(response(200, R"({"data":{"jitUrl":{"url":"u","archiveSize":9,
        "knownVersionUpdateInfo":"none"}}})"));
    ASSERT_TRUE(std::holds_alternative<DownloadUrlInfo>(plain));
    DownloadUrlInfo bare;
    bare.url = "u";
    bare.archiveSize = 9;
    EXPECT_EQ(std::get<DownloadUrlInfo>(plain), bare);
}

TEST(JitUrlQuery, FlowErrorsOfFailedQueries) {
    struct Row {
        DownloadUrlErrType type;
        int32_t transportStatus;
        PrepareErrorCode code;
        bool isExternal;
        bool retryable;
    };
    const Row rows[] = {
            {DownloadUrlErrType::HttpStatusError, 0, PrepareErrorCode::NetworkError, true, true},
            {DownloadUrlErrType::HttpStatusError, 3, PrepareErrorCode::NetworkError, true, true},
            {DownloadUrlErrType::HttpStatusError, 99, PrepareErrorCode::NetworkError, true, true},
            {DownloadUrlErrType::HttpStatusError, 98, PrepareErrorCode::ServerError, false, true},
            {DownloadUrlErrType::HttpStatusError, -1, PrepareErrorCode::ServerError, false, true},
            {DownloadUrlErrType::HttpStatusError, 500, PrepareErrorCode::ServerError, false, true},
            {DownloadUrlErrType::Unauthenticated, 0, PrepareErrorCode::Unauthenticated, false, true},
            {DownloadUrlErrType::Forbidden, 0, PrepareErrorCode::UnauthorizedError, false, false},
            {DownloadUrlErrType::BadUserInput, 0, PrepareErrorCode::JitUrlRequestFailed, false, false},
            {DownloadUrlErrType::ResponseError, 0, PrepareErrorCode::JitParseFailure, false, true},
            {DownloadUrlErrType::ZeroByteArchive, 0, PrepareErrorCode::ServerError, false, false},
            {DownloadUrlErrType::Canceled, 0, PrepareErrorCode::None, false, false},
            {DownloadUrlErrType::None, 0, PrepareErrorCode::InternalError, false, false},
    };
    for (const Row& row : rows) {
        vel::foundation::testing::AssertRecorder asserts;
        const auto error = handleUrlRequestError(DownloadUrlErr{row.type, row.transportStatus, 7, "m", "R"});
        EXPECT_EQ(error.category, InstallFlowErrorCategory::Prepare);
        EXPECT_EQ(error.errorCode, static_cast<uint32_t>(row.code)) << static_cast<int>(row.type);
        EXPECT_EQ(error.isExternal, row.isExternal) << static_cast<int>(row.type);
        EXPECT_EQ(error.retryable, row.retryable) << static_cast<int>(row.type);
        EXPECT_EQ(error.externalCode, std::optional<int64_t>(7));
        EXPECT_EQ(error.correlationId, "R");
        EXPECT_EQ(error.message, "m");
        EXPECT_EQ(asserts.count("GetDownloadUrl unhandled status type=[0]"),
                  row.type == DownloadUrlErrType::None ? 1u : 0u);
    }
}

}  // namespace
