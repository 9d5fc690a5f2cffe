#pragma once
// A small read-only JSON reader. One pass over the text makes a compact
// array of 16-bit cells holding each token's offset and length; lookups walk
// it by a dotted path and answer pointers into the text, which must stay
// alive and unchanged while its array is used.
//
// Array layout: a 12-byte header (text pointer, buffer size in bytes), then
// per token its offset and length, each one cell below 0x8000 or else two
// (low 15 bits | 0x8000, value >> 15); an opening '{' or '[' stores in place
// of its length two cells giving the distance, in cells, to its closer's
// length cell. Two zero cells end the array.
//
// Paths: "name", ".name" (enter the object at the cursor), "name[" (the
// array element given by the index; '[' ends a path).
#include <cstdint>

constexpr std::int32_t kTolmJsonHeaderSize = 12;
constexpr std::int32_t kTolmJsonMaxDepth = 16;  // per kind: objects and arrays

// With a null buffer: the bytes needed (no validation). Otherwise the bytes
// used; 0 when the buffer is under 12 bytes or too small (the array is cut
// short and terminated); -1 for malformed text. A negative length reads a
// NUL-terminated text. The buffer must be 2-byte aligned.
std::int32_t TolmJsonTokenize(void* buffer, std::int32_t size, const char* text, std::int32_t length);
// Measures, allocates through the SDK memory hooks and tokenises; null when
// any step fails. Free with sdkMemFree and the same tag and group.
void* TolmJsonTokenizeAlloc(const char* text, std::int32_t length, std::int32_t memTag, std::int32_t groupId,
                            void* groupData);

const char* TolmJsonFind(const void* tokens, const char* path);
// From the first token at or after start (null: the beginning), the value
// the path names: a pointer to its first character, or null.
const char* TolmJsonFindIn(const void* tokens, const char* start, const char* path, std::int32_t index);
// The first ',' or ']' outside strings and nested containers, or null.
const char* TolmJsonValueEnd(const char* text);
// After the next ':' and any blanks or tabs; null when a NUL or a newline
// comes first.
const char* TolmJsonSkipToValue(const char* text);

// Accessors take a found value (or null). The Ex forms set *error to 1
// whenever they answer the default.
//
// Strings: escapes decoded, \u escapes (with surrogate pairs) as UTF-8.
// Null value: the default copied (its length), or -1 without default. A
// value that is no string: 0, output untouched. Null output: the decoded
// length. Otherwise writes at most size - 1 bytes and a NUL, never a split
// character (raw or from an escape); returns the bytes written.
std::int32_t TolmJsonReadString(const char* value, char* out, std::int32_t size, const char* defaultText);
std::int32_t TolmJsonReadStringEx(const char* value, char* out, std::int32_t size, const char* defaultText,
                                  std::uint8_t* error);
std::int64_t TolmJsonReadInt(const char* value, std::int64_t defaultValue);
// When minimum or maximum is non-zero the magnitude is clamped to them
// before the sign is applied.
std::int64_t TolmJsonReadIntRange(const char* value, std::int64_t defaultValue, std::int64_t minimum,
                                  std::int64_t maximum, std::uint8_t* error);
float TolmJsonReadFloat(const char* value, float* out, float defaultValue);
std::uint8_t TolmJsonReadBool(const char* value, std::uint8_t defaultValue);
std::uint8_t TolmJsonReadBoolEx(const char* value, std::uint8_t defaultValue, std::uint8_t* error);
// A string holding an ISO 8601 or HTTP date, as seconds since 1970.
std::uint32_t TolmJsonReadDate(const char* value, std::uint32_t defaultValue);
std::uint32_t TolmJsonReadDateEx(const char* value, std::uint32_t defaultValue, std::uint8_t* error);
// Index of the name (null-terminated list) equal to the string value.
std::int32_t TolmJsonReadEnum(const char* value, const char* const* names, std::int32_t defaultValue);
std::int32_t TolmJsonReadEnumEx(const char* value, const char* const* names, std::int32_t defaultValue,
                                std::uint8_t* error);
