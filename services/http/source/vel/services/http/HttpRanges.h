#pragma once

// Readers of the Content-Length and Content-Range headers and the verdict on the answer to a
// ranged request. Failures are error values; nothing here logs.

#include <vel/foundation/result/Result.h>
#include <vel/services/http/HttpHeaders.h>
#include <vel/services/http/HttpRequest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::services {

struct ContentRange {
    // 1: bytes, the only unit read.
    int32_t unit = 1;
    uint64_t first = 0;
    // Inclusive.
    uint64_t last = 0;
    // Empty for "*".
    std::optional<uint64_t> completeLength;
};

enum class RangeValidation : int32_t {
    Satisfied = 0,
    // The whole unchanged resource ends where the requested open range begins.
    AlreadyComplete = 1,
    Invalid = 2,
    NotApplicable = 3,
};

// Empty when there is no Content-Length; "Invalid Content-Length [<value>]" for a value that
// is not a whole non-negative number.
Result<std::optional<int64_t>, std::string> parseContentLength(const HttpHeaders& headers);
// "bytes <first>-<last>/<length or *>"; "Invalid Content-Range [<text>]" otherwise.
Result<ContentRange, std::string> parseContentRange(const std::string& text);
// last - first + 1 of the range.
Result<uint64_t, std::string> getContentRangeLength(const std::string& text);
// The length of "bytes */<length>"; "Invalid unsatisfied Content-Range [<text>]" otherwise.
Result<uint64_t, std::string> parseUnsatisfiedContentRange(const std::string& text);

RangeValidation validateRangeResponse(HttpRequestMethod method, const HttpHeaders& requestHeaders, int32_t statusCode,
                                      const HttpHeaders& responseHeaders);

}  // namespace vel::services
