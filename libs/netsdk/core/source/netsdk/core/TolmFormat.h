#pragma once
// The SDK's own printf-style formatter.
//
// It differs from the C library's on purpose and callers rely on that:
// - flags are read in the fixed order '-' '+' '#' '0' ('#' is ignored);
// - only "ll", "q" and "I64" take 64-bit integer arguments, every other length
//   modifier leaves the argument a 32-bit int (and 'h'/"hh" do not narrow);
// - the precision applies to floating conversions only; all of e/E/f/F/g/G
//   print fixed-point, and magnitudes of 2^64 or more, infinities and NaNs
//   print "(BIG)";
// - %a prints a 32-bit host-order IPv4 address, %A a socket address, %C a
//   four-character code and %p "$" with 16 hex digits.
#include <cstdarg>
#include <cstdint>

// Formats into buffer, writing only below size and terminating at
// min(length, size - 1) when size >= 1. Returns the full length of the text.
int TolmVsnprintf(char* buffer, std::int32_t size, const char* format, va_list args);
int TolmSnprintf(char* buffer, std::int32_t size, const char* format, ...);

// Characters before the first NUL, at most limit (0 for a limit of 0 or less).
std::int32_t TolmStrnlen(const char* text, std::int32_t limit);
