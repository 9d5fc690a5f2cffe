#pragma once

// Base64 (RFC 4648) in the standard and the URL-safe alphabet. No line breaks are written and
// no whitespace is accepted.

#include <vel/foundation/result/Result.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vel::foundation {

// Option bits of base64Encode and base64Decode.
inline constexpr uint32_t kBase64UrlSafe = 1;  // '-' and '_' in place of '+' and '/'
inline constexpr uint32_t kBase64NoPad = 2;    // encoding drops the trailing '='; decoding ignores it

std::string base64Encode(std::span<const uint8_t> bytes, uint32_t options = 0);
std::string base64Encode(std::string_view bytes, uint32_t options = 0);
// URL-safe, without '='.
std::string base64UrlEncode(std::span<const uint8_t> bytes);
std::string base64UrlEncode(std::string_view bytes);

// Reads characters up to the first '=' or the end; any other character outside the alphabet
// fails with "Invalid base64 character found: [c]". The output is as long as the text's length
// and trailing '=' say (never negative); positions no character reached stay zero, and surplus
// characters before a '=' write nothing beyond that length.
Result<std::string, std::string> base64Decode(std::string_view text, uint32_t options = 0);
Result<std::string, std::string> base64UrlDecode(std::string_view text);

constexpr size_t base64EncodedLength(size_t n) { return (n + 2) / 3 * 4; }
constexpr size_t base64DecodedLength(size_t n) { return n / 4 * 3; }
// The 6-bit value of c in the chosen alphabet; -1 for any other character.
int32_t base64CharValue(char c, bool urlSafe);

}  // namespace vel::foundation
