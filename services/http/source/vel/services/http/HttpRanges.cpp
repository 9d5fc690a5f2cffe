#include <netsdk/core/TolmDate.h>
#include <vel/foundation/utilities/IntegerParsing.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/services/http/HttpRanges.h>

#include <fmt/format.h>

#include <limits>
#include <string_view>

namespace vel::services {

namespace {

using foundation::parseInteger;
using foundation::startsWithIgnoreCase;
using foundation::trim;

std::optional<uint64_t> readWhole(std::string_view text) {
    auto result = parseInteger(text.data(), text.size(), true);
    if (result.isError()) return std::nullopt;
    return result.unwrapUnchecked();
}

// A strong entity tag: quoted, and between the quotes only 0x21, 0x23-0x7E and 0x80 up.
bool isWellFormedEntityTag(std::string_view tag) {
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
    for (const char c : tag.substr(1, tag.size() - 2)) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte == 0x21 || (byte >= 0x23 && byte <= 0x7e) || byte >= 0x80)) return false;
    }
    return true;
}

// The whole resource ends where the open range starts: the If-Range condition decides.
RangeValidation checkIfRange(const HttpHeaders& requestHeaders, const HttpHeaders& responseHeaders) {
    const auto ifRange = requestHeaders.find("If-Range");
    if (ifRange == requestHeaders.end()) return RangeValidation::AlreadyComplete;
    const std::string value = trim(ifRange->second);
    if (value.empty()) return RangeValidation::Invalid;
    if (value.front() == '"') {
        const std::string etag = trim(responseHeaders.get("ETag"));
        return isWellFormedEntityTag(value) && isWellFormedEntityTag(etag) && value == etag
                       ? RangeValidation::AlreadyComplete
                       : RangeValidation::Invalid;
    }
    const std::string lastModified = trim(responseHeaders.get("Last-Modified"));
    const int64_t wanted = TolmParseDate(value.c_str());
    const int64_t have = TolmParseDate(lastModified.c_str());
    return wanted != 0 && wanted == have ? RangeValidation::AlreadyComplete : RangeValidation::Invalid;
}

}  // namespace

Result<std::optional<int64_t>, std::string> parseContentLength(const HttpHeaders& headers) {
    const auto it = headers.find("Content-Length");
    if (it == headers.end()) return makeOk(std::optional<int64_t>());
    const std::string_view value = trim(std::string_view(it->second));
    auto length = foundation::parseSignedInteger(value.data(), value.size(), true);
    if (length.isError() || length.peekUnchecked() < 0) {
        return makeError(fmt::format("Invalid Content-Length [{}]", it->second));
    }
    return makeOk(std::optional<int64_t>(length.unwrapUnchecked()));
}

Result<ContentRange, std::string> parseContentRange(const std::string& text) {
    auto invalid = [&] { return makeError(fmt::format("Invalid Content-Range [{}]", text)); };
    const size_t n = text.size();
    if (n <= 6 || !startsWithIgnoreCase(text, "bytes ")) return invalid();
    const size_t dash = text.find('-', 6);
    if (dash == std::string::npos || dash == 6 || dash + 1 >= n) return invalid();
    const size_t slash = text.find('/', dash + 1);
    if (slash == std::string::npos || slash == dash + 1 || slash + 1 >= n) return invalid();
    const std::string_view view(text);
    const auto first = readWhole(view.substr(6, dash - 6));
    const auto last = readWhole(view.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return invalid();
    // Its length would not fit in 64 bits.
    if (*first == 0 && *last == std::numeric_limits<uint64_t>::max()) return invalid();
    ContentRange range;
    range.first = *first;
    range.last = *last;
    const std::string_view complete = view.substr(slash + 1);
    if (complete != "*") {
        const auto length = readWhole(complete);
        if (!length || *last >= *length) return invalid();
        range.completeLength = *length;
    }
    return makeOk(range);
}

Result<uint64_t, std::string> getContentRangeLength(const std::string& text) {
    auto range = parseContentRange(text);
    if (range.isError()) return makeError(range.unwrapErrorUnchecked());
    const ContentRange& r = range.peekUnchecked();
    return makeOk(r.last - r.first + 1);
}

Result<uint64_t, std::string> parseUnsatisfiedContentRange(const std::string& text) {
    constexpr std::string_view kPrefix = "bytes */";
    if (startsWithIgnoreCase(text, kPrefix)) {
        if (const auto length = readWhole(std::string_view(text).substr(kPrefix.size()))) return makeOk(*length);
    }
    return makeError(fmt::format("Invalid unsatisfied Content-Range [{}]", text));
}

RangeValidation validateRangeResponse(HttpRequestMethod method, const HttpHeaders& requestHeaders, int32_t statusCode,
                                      const HttpHeaders& responseHeaders) {
    if (method != HttpRequestMethod::GET || (statusCode != 200 && statusCode != 206)) {
        return RangeValidation::NotApplicable;
    }
    const auto rangeHeader = requestHeaders.find("Range");
    if (rangeHeader == requestHeaders.end()) return RangeValidation::NotApplicable;
    constexpr std::string_view kPrefix = "bytes=";
    const std::string_view range(rangeHeader->second);
    if (range.size() <= kPrefix.size() || !startsWithIgnoreCase(range, kPrefix)) return RangeValidation::Invalid;
    const std::string_view spec = range.substr(kPrefix.size());
    if (spec.find(',') != std::string_view::npos) return RangeValidation::NotApplicable;
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeValidation::Invalid;

    enum class Form { Closed, Open, Suffix } form;
    uint64_t start = 0, end = 0, suffix = 0;
    const std::string_view before = spec.substr(0, dash);
    const std::string_view after = spec.substr(dash + 1);
    if (before.empty()) {
        const auto n = readWhole(after);
        if (!n || *n == 0) return RangeValidation::Invalid;
        form = Form::Suffix;
        suffix = *n;
    } else if (after.empty()) {
        const auto s = readWhole(before);
        if (!s) return RangeValidation::Invalid;
        form = Form::Open;
        start = *s;
    } else {
        const auto s = readWhole(before);
        const auto e = readWhole(after);
        if (!s || !e || *e < *s) return RangeValidation::Invalid;
        form = Form::Closed;
        start = *s;
        end = *e;
    }

    auto contentLength = parseContentLength(responseHeaders);
    if (contentLength.isError()) return RangeValidation::Invalid;
    const std::optional<int64_t> length = contentLength.unwrapUnchecked();

    if (statusCode == 206) {
        auto parsed = parseContentRange(responseHeaders.get("Content-Range"));
        if (parsed.isError()) return RangeValidation::Invalid;
        const ContentRange r = parsed.unwrapUnchecked();
        const uint64_t span = r.last - r.first + 1;
        if (length && static_cast<uint64_t>(*length) != span) return RangeValidation::Invalid;
        const auto& complete = r.completeLength;
        switch (form) {
        case Form::Suffix:
            if (suffix < span) return RangeValidation::Invalid;
            if (complete && (r.first != (*complete < suffix ? 0 : *complete - suffix) || r.last + 1 != *complete)) {
                return RangeValidation::Invalid;
            }
            return RangeValidation::Satisfied;
        case Form::Open:
            if (r.first != start || (complete && r.last + 1 != *complete)) return RangeValidation::Invalid;
            return RangeValidation::Satisfied;
        case Form::Closed:
            return r.first == start && r.last == end ? RangeValidation::Satisfied : RangeValidation::Invalid;
        }
        return RangeValidation::Invalid;
    }

    // 200: the server ignored the range and sent the whole resource.
    switch (form) {
    case Form::Closed:
        // end + 1 >= length, without overflow at the largest end.
        return start == 0 && length && (*length == 0 || end >= static_cast<uint64_t>(*length) - 1)
                       ? RangeValidation::Satisfied
                       : RangeValidation::Invalid;
    case Form::Open:
        if (start == 0) return RangeValidation::Satisfied;
        if (length && static_cast<uint64_t>(*length) == start) return checkIfRange(requestHeaders, responseHeaders);
        return RangeValidation::Invalid;
    case Form::Suffix:
        return length && suffix >= static_cast<uint64_t>(*length) ? RangeValidation::Satisfied
                                                                  : RangeValidation::Invalid;
    }
    return RangeValidation::Invalid;
}

}  // namespace vel::services
