// Numbers read from the start of a text, for char, char16_t and the 32-bit types.
//
// The integer readers follow strtoull: leading space, one sign, base 2-36 or 0 (the prefix
// decides), errno ERANGE on overflow. They differ in one place: a "0x" that no hexadecimal digit
// follows is no number, so *end is the start of the text (strtoull ends after the 0). Spaces are
// the character table's white space and blanks, so for char text byte 0xA0 is one too. A null end
// is allowed everywhere.
#pragma once

#include <cstdint>

namespace Quarn::StdC {

#define QUARN_STDC_NUMBER_PARSE_DECLS(T)                                                           \
    /* The shared reader; the value's bits, to be read as int64_t when isUnsigned is false. */     \
    uint64_t StrtoInteger64(const T* text, T** end, int base, bool isUnsigned);                    \
    int32_t StrtoI32(const T* text, T** end, int base);                                            \
    uint32_t StrtoU32(const T* text, T** end, int base);                                           \
    int64_t StrtoI64(const T* text, T** end, int base);                                            \
    uint64_t StrtoU64(const T* text, T** end, int base);                                           \
    /* Locale-free: digits, '.', digits, 'e' and exponent, by double arithmetic; no inf or nan. */ \
    double StrtodInvariant(const T* text, T** end);

QUARN_STDC_NUMBER_PARSE_DECLS(char)
QUARN_STDC_NUMBER_PARSE_DECLS(char16_t)
QUARN_STDC_NUMBER_PARSE_DECLS(char32_t)
QUARN_STDC_NUMBER_PARSE_DECLS(wchar_t)

#undef QUARN_STDC_NUMBER_PARSE_DECLS

// The C library's strtod (and so the process locale) on the leading '+'..'z' characters, at most
// 63 of them. Leading spaces are not skipped.
double Strtod(const char16_t* text, char16_t** end);
double Strtod(const char32_t* text, char32_t** end);
double Strtod(const wchar_t* text, wchar_t** end);

}  // namespace Quarn::StdC
