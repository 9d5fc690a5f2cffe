/*
 * Reads decimal digits into 64-bit integers and reports overflow as a failure instead of wrapping.
 * The signed reader strips one '-', lets the unsigned reader do the digits, and then checks the
 * magnitude against the signed range.
 */
#include <vel/foundation/utilities/IntegerParsing.h>

#include <fmt/format.h>

#include <limits>

namespace vel::foundation {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Err<std::string> failure(std::string_view text) { return makeError(fmt::format("Failed to parse {}", text)); }

}  // namespace

Result<uint64_t, std::string> parseInteger(const char* data, size_t length, bool requireWhole) {
    const std::string_view text(data != nullptr ? data : "", data != nullptr ? length : 0);
    size_t at = 0;
    while (at < text.size() && text[at] == '0') ++at;
    // Tells "000", which is a valid 0, from an empty text, which is a failure.
    const bool skippedZero = at > 0;
    if (at == text.size()) {
        if (skippedZero) return makeOk(uint64_t{0});
        return failure(text);
    }
    if (!isDigit(text[at])) {
        // The skipped zeros are already a number: "0x1F" reads as 0 here, but fails when the whole
        // text is required.
        if (skippedZero && !requireWhole) return makeOk(uint64_t{0});
        return failure(text);
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    // The check comes before the multiplication. At 1844674407370955161 a next digit 5 gives
    // exactly the maximum and passes, while a 6 fails.
    for (; at < text.size() && isDigit(text[at]); ++at) {
        const auto digit = static_cast<uint64_t>(text[at] - '0');
        // Also stops a run of more than 20 significant digits.
        if (value > (kMax - digit) / 10) return failure(text);
        value = value * 10 + digit;
    }
    if (requireWhole && at != text.size()) return failure(text);
    return makeOk(value);
}

Result<int64_t, std::string> parseSignedInteger(const char* data, size_t length, bool requireWhole) {
    const std::string_view text(data != nullptr ? data : "", data != nullptr ? length : 0);
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    // A second sign or an empty number after '-' fails in the unsigned reader.
    auto magnitude = parseInteger(digits.data(), digits.size(), requireWhole);
    // The error is built again from the full text, because the inner one lacks the '-'.
    if (magnitude.isError()) return failure(text);
    const uint64_t value = magnitude.unwrapUnchecked();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        if (value > kMax + 1) return failure(text);
        // The magnitude 9223372036854775808 has no positive int64_t form to negate, so the minimum
        // is returned directly.
        if (value == kMax + 1) return makeOk(std::numeric_limits<int64_t>::min());
        return makeOk(-static_cast<int64_t>(value));
    }
    if (value > kMax) return failure(text);
    return makeOk(static_cast<int64_t>(value));
}

}  // namespace vel::foundation
