#pragma once

// UTF-8 checks, wide-string conversions and random identifiers.

#include <vel/foundation/concurrency/SourceLocation.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vel::foundation {

// Means "up to the terminating zero" as the length of isValidUtf8.
inline constexpr size_t kZeroTerminated = 0xFFFFFFFFu;

// Strict UTF-8 (RFC 3629: no overlong forms, surrogates or values above U+10FFFF). A null s is
// reported as fatal and gives false; a length of 0 is valid.
bool isValidUtf8(const char* s, size_t length);
bool isValidUtf8(std::string_view s);

// The UTF-8 form of a zero-terminated wide string. An empty result (also of an empty text) is
// reported as fatal when assertOnFailure is set, naming the caller's location.
std::string wideCharToUtf8(const wchar_t* text, bool assertOnFailure, const SourceLocation& location);

// count / 4 wide units copied from bytes in memory order; the rest of the count is ignored. A null
// buffer, a count of 0 or one that is not a multiple of 4 is reported as an error.
std::wstring readUtf16Bytes(const uint8_t* bytes, size_t count);

// A random version 4 UUID (RFC 9562) from getrandom(2): 36 characters, lower case.
std::string generateUuid();

}  // namespace vel::foundation
