#pragma once

// Text to values and back: booleans and numbers from configuration text, hexadecimal, percent
// encoding and templates with named placeholders. Hexadecimal output is lower case.

#include <vel/foundation/utilities/KVPs.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vel::foundation {

// "true" or "false" in any case; anything else is false (logged at DEBUG).
bool readBool(const std::string& text);
// strtod; true only when the whole non-empty text was read (value set either way).
bool readDouble(const std::string& text, double& value);
// strtol in base 10 / 16 (an optional 0x); 0 when there are no digits.
int64_t readLong(const char* text);
int64_t readHexLong(const std::string& text);

// At least two digits: 300 gives "12c".
std::string toHex(uint32_t value);
std::string toHexString(const void* data, size_t length);
inline std::string toHexString(std::span<const uint8_t> bytes) { return toHexString(bytes.data(), bytes.size()); }
inline std::string toHexString(std::string_view bytes) { return toHexString(bytes.data(), bytes.size()); }
// Two characters a byte; an odd length asserts and its last digit is a byte of its own. A pair
// that is not hexadecimal gives the value of its leading digits.
std::vector<uint8_t> hexStringToBytes(std::string_view hex);

// Everything but A-Z a-z 0-9 - . _ ~ becomes "%xx" (lower case).
std::string urlEncode(std::string_view text);
// "%xx" in either case becomes its byte; a '%' not followed by two hex digits stays. '+' stays.
std::string urlDecode(std::string_view text);

// The template formatted with every pair as a named argument: "{host}/api" with host -> "h"
// gives "h/api". A placeholder without a pair, or a malformed template, throws fmt::format_error.
std::string formatNamed(std::string_view format, const KVPs& values);

}  // namespace vel::foundation
