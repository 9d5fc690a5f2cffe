#include <vel/services/http/HttpRanges.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace vel::services;

const char* name(RangeValidation verdict) {
    switch (verdict) {
    case RangeValidation::Satisfied: return "Satisfied";
    case RangeValidation::AlreadyComplete: return "AlreadyComplete";
    case RangeValidation::Invalid: return "Invalid";
    case RangeValidation::NotApplicable: return "NotApplicable";
    }
    return "?";
}

TEST(ContentLength, Readings) {
    struct Case {
        std::optional<std::string> value;  // empty: no header
        bool ok;
        std::optional<int64_t> length;
    };
    const Case cases[] = {
            {std::nullopt, true, std::nullopt},
            {"007", true, 7},
            {"-0", true, 0},
            {" \t42\r\n", true, 42},
            {"9223372036854775807", true, INT64_MAX},
            {"-5", false, std::nullopt},
            {"5a", false, std::nullopt},
            {"", false, std::nullopt},
            {"9223372036854775808", false, std::nullopt},
            {"18446744073709551616", false, std::nullopt},
    };
    for (const Case& c : cases) {
        HttpHeaders headers;
        if (c.value) headers.add("content-length", *c.value);
        auto result = parseContentLength(headers);
        ASSERT_EQ(result.isOk(), c.ok) << c.value.value_or("<none>");
        if (c.ok) {
            EXPECT_EQ(result.peekUnchecked(), c.length);
        } else {
            // The untrimmed value.
            EXPECT_EQ(result.peekErrorUnchecked(), "Invalid Content-Length [" + *c.value + "]");
        }
    }
}

TEST(ContentRange, Readings) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t first, last;
        std::optional<uint64_t> complete;
    };
    const Case cases[] = {
            {"bytes 0-0/1", true, 0, 0, 1},
            {"BYTES 0-9/*", true, 0, 9, std::nullopt},
            {"bytes 10-19/100", true, 10, 19, 100},
            {"bytes 1-18446744073709551615/*", true, 1, UINT64_MAX, std::nullopt},
            {"bytes 5-4/10", false, 0, 0, {}},
            {"bytes 0-9/10 ", false, 0, 0, {}},
            {"bytes 0-10/10", false, 0, 0, {}},
            {"bytes -5/10", false, 0, 0, {}},
            {"bytes 0-/10", false, 0, 0, {}},
            {"bytes 0-18446744073709551615/*", false, 0, 0, {}},
            {"bytes 0-9/", false, 0, 0, {}},
            {"bytes 0-9", false, 0, 0, {}},
            {"bytes ", false, 0, 0, {}},
            {"items 0-9/10", false, 0, 0, {}},
            {"bytes 0-9/1x", false, 0, 0, {}},
            {"", false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        auto result = parseContentRange(c.text);
        ASSERT_EQ(result.isOk(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(result.peekErrorUnchecked(), "Invalid Content-Range [" + c.text + "]");
            continue;
        }
        const ContentRange& range = result.peekUnchecked();
        EXPECT_EQ(range.unit, 1);
        EXPECT_EQ(range.first, c.first) << c.text;
        EXPECT_EQ(range.last, c.last) << c.text;
        EXPECT_EQ(range.completeLength, c.complete) << c.text;
    }
    auto length = getContentRangeLength("bytes 10-19/100");
    ASSERT_TRUE(length.isOk());
    EXPECT_EQ(length.peekUnchecked(), 10u);
    auto bad = getContentRangeLength("bytes 5-4/10");
    ASSERT_TRUE(bad.isError());
    EXPECT_EQ(bad.peekErrorUnchecked(), "Invalid Content-Range [bytes 5-4/10]");
}

TEST(ContentRange, UnsatisfiedReadings) {
    auto whole = parseUnsatisfiedContentRange("bytes */1000");
    ASSERT_TRUE(whole.isOk());
    EXPECT_EQ(whole.peekUnchecked(), 1000u);
    auto upper = parseUnsatisfiedContentRange("Bytes */7");
    ASSERT_TRUE(upper.isOk());
    EXPECT_EQ(upper.peekUnchecked(), 7u);
    for (const std::string text : {"bytes */", "bytes 0-9/10", "bytes */10 ", "bytes */-1", ""}) {
        auto result = parseUnsatisfiedContentRange(text);
        ASSERT_TRUE(result.isError()) << text;
        EXPECT_EQ(result.peekErrorUnchecked(), "Invalid unsatisfied Content-Range [" + text + "]");
    }
}

struct RangeCase {
    HttpRequestMethod method;
    std::string range;  // empty: no Range header
    std::string ifRange;
    int32_t status;
    std::string contentLength;  // empty: none
    std::string contentRange;
    std::string etag;
    std::string lastModified;
    RangeValidation expected;
};

RangeValidation verdict(const RangeCase& c) {
    HttpHeaders request;
    if (!c.range.empty()) request.add("Range", c.range);
    if (!c.ifRange.empty()) request.add("If-Range", c.ifRange);
    HttpHeaders response;
    if (!c.contentLength.empty()) response.add("Content-Length", c.contentLength);
    if (!c.contentRange.empty()) response.add("Content-Range", c.contentRange);
    if (!c.etag.empty()) response.add("ETag", c.etag);
    if (!c.lastModified.empty()) response.add("Last-Modified", c.lastModified);
    return validateRangeResponse(c.method, request, c.status, response);
}

TEST(RangeValidation, Verdicts) {
    using enum RangeValidation;
    const auto GET = HttpRequestMethod::GET;
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const RangeCase cases[] = {
            // Where no check applies.
            {HttpRequestMethod::HEAD, "bytes=0-1", "", 206, "2", "bytes 0-1/10", "", "", NotApplicable},
            {GET, "bytes=0-1", "", 416, "", "", "", "", NotApplicable},
            {GET, "", "", 206, "2", "bytes 0-1/10", "", "", NotApplicable},
            {GET, "bytes=0-1,5-6", "", 206, "", "", "", "", NotApplicable},
            // Malformed requests.
            {GET, "items=0-1", "", 206, "2", "bytes 0-1/10", "", "", Invalid},
            {GET, "bytes=", "", 206, "2", "bytes 0-1/10", "", "", Invalid},
            {GET, "bytes=5", "", 206, "2", "bytes 0-1/10", "", "", Invalid},
            {GET, "bytes=-0", "", 200, "10", "", "", "", Invalid},
            {GET, "bytes=9-5", "", 206, "5", "bytes 5-9/10", "", "", Invalid},
            {GET, "bytes=-", "", 200, "10", "", "", "", Invalid},
            {GET, "BYTES=0-1", "", 206, "2", "bytes 0-1/10", "", "", Satisfied},
            // Bad response headers.
            {GET, "bytes=0-1", "", 206, "x", "bytes 0-1/10", "", "", Invalid},
            {GET, "bytes=0-1", "", 206, "2", "", "", "", Invalid},
            {GET, "bytes=0-1", "", 206, "3", "bytes 0-1/10", "", "", Invalid},
            // 206 answers.
            {GET, "bytes=-500", "", 206, "500", "bytes 500-999/1000", "", "", Satisfied},
            {GET, "bytes=-500", "", 206, "600", "bytes 400-999/1000", "", "", Invalid},
            {GET, "bytes=-500", "", 206, "", "bytes 0-299/300", "", "", Satisfied},
            {GET, "bytes=-500", "", 206, "", "bytes 500-998/1000", "", "", Invalid},
            {GET, "bytes=-500", "", 206, "", "bytes 500-999/*", "", "", Satisfied},
            {GET, "bytes=100-", "", 206, "", "bytes 100-999/1000", "", "", Satisfied},
            {GET, "bytes=100-", "", 206, "", "bytes 101-999/1000", "", "", Invalid},
            {GET, "bytes=100-", "", 206, "", "bytes 100-998/1000", "", "", Invalid},
            {GET, "bytes=100-", "", 206, "", "bytes 100-499/*", "", "", Satisfied},
            {GET, "bytes=0-9", "", 206, "10", "bytes 0-9/1000", "", "", Satisfied},
            {GET, "bytes=0-9", "", 206, "", "bytes 0-8/1000", "", "", Invalid},
            // 200 answers: the whole resource.
            {GET, "bytes=0-", "", 200, "", "", "", "", Satisfied},
            {GET, "bytes=0-", "", 200, "12345", "", "", "", Satisfied},
            {GET, "bytes=0-99", "", 200, "100", "", "", "", Satisfied},
            {GET, "bytes=0-99", "", 200, "101", "", "", "", Invalid},
            {GET, "bytes=0-99", "", 200, "", "", "", "", Invalid},
            {GET, "bytes=0-18446744073709551615", "", 200, "0", "", "", "", Satisfied},
            {GET, "bytes=1-99", "", 200, "100", "", "", "", Invalid},
            {GET, "bytes=100-", "", 200, "100", "", "", "", AlreadyComplete},
            {GET, "bytes=100-", "", 200, "150", "", "", "", Invalid},
            {GET, "bytes=100-", "", 200, "", "", "", "", Invalid},
            {GET, "bytes=-500", "", 200, "500", "", "", "", Satisfied},
            {GET, "bytes=-500", "", 200, "501", "", "", "", Invalid},
            // If-Range.
            {GET, "bytes=100-", " \"v1\" ", 200, "100", "", "\"v1\"", "", AlreadyComplete},
            {GET, "bytes=100-", "\"v1\"", 200, "100", "", "\"v2\"", "", Invalid},
            {GET, "bytes=100-", "\"v1\"", 200, "100", "", "", "", Invalid},
            {GET, "bytes=100-", "\"a\"b\"", 200, "100", "", "\"a\"b\"", "", Invalid},
            {GET, "bytes=100-", "\"\xc3\xa9\"", 200, "100", "", "\"\xc3\xa9\"", "", AlreadyComplete},
            {GET, "bytes=100-", "\"", 200, "100", "", "\"", "", Invalid},
            {GET, "bytes=100-", "W/\"v1\"", 200, "100", "", "W/\"v1\"", "", Invalid},
            {GET, "bytes=100-", date, 200, "100", "", "", date, AlreadyComplete},
            {GET, "bytes=100-", date, 200, "100", "", "", "Sunday, 06-Nov-94 08:49:37 GMT", AlreadyComplete},
            {GET, "bytes=100-", date, 200, "100", "", "", "Sun, 06 Nov 1994 08:49:38 GMT", Invalid},
            {GET, "bytes=100-", "yesterday", 200, "100", "", "", "yesterday", Invalid},
            {GET, "bytes=100-", " ", 200, "100", "", "", "", Invalid},
    };
    for (const RangeCase& c : cases) {
        EXPECT_STREQ(name(verdict(c)), name(c.expected))
                << c.range << " if-range[" << c.ifRange << "] " << c.status << " cl[" << c.contentLength << "] cr["
                << c.contentRange << "]";
    }
}

}  // namespace
