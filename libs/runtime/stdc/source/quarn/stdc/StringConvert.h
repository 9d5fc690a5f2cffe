// Converting copies and appends between UTF-8 (char), UTF-16 (char16_t) and 32-bit text
// (char32_t, wchar_t).
//
// Strlcpy returns the destination units the whole conversion needs (terminator excluded), or -1
// for invalid input; the destination (unless null or of capacity 0) always ends up holding the
// longest prefix of whole characters that fits, terminated. Where source and destination have the
// same type the length argument has no default, so that three-argument calls stay the plain copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

// Length of the UTF-8 sequence a byte starts; 0 when it cannot start one (0x80-0xC1, 0xF5-0xFF).
constexpr uint8_t Utf8LeadLength(uint8_t b) {
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF5) return 4;
    return 0;
}

#define QUARN_STDC_CONVERT_COPY(D, S, DEFAULT)                                                              \
    int Strlcpy(D* dest, const S* source, size_t capacity, size_t sourceLength DEFAULT);                    \
    bool StrlcpyWithCounts(D* dest, const S* source, size_t capacity, size_t sourceLength, size_t* written, \
                           size_t* read);

#define QUARN_STDC_NO_DEFAULT
#define QUARN_STDC_DEFAULT = (size_t)-1

QUARN_STDC_CONVERT_COPY(char, char, QUARN_STDC_NO_DEFAULT)
QUARN_STDC_CONVERT_COPY(char, char16_t, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(char, char32_t, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(char, wchar_t, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(char16_t, char, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(char16_t, char16_t, QUARN_STDC_NO_DEFAULT)
QUARN_STDC_CONVERT_COPY(char16_t, char32_t, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(char16_t, wchar_t, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(char32_t, char, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(char32_t, char16_t, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(char32_t, char32_t, QUARN_STDC_NO_DEFAULT)
QUARN_STDC_CONVERT_COPY(char32_t, wchar_t, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(wchar_t, char, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(wchar_t, char16_t, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(wchar_t, char32_t, QUARN_STDC_DEFAULT)
QUARN_STDC_CONVERT_COPY(wchar_t, wchar_t, QUARN_STDC_NO_DEFAULT)

#undef QUARN_STDC_CONVERT_COPY
#undef QUARN_STDC_NO_DEFAULT
#undef QUARN_STDC_DEFAULT

// Converting append: converts the source into the free room after the destination's text and
// returns the destination units the whole result needs (existing text plus the converted source).
size_t Strlcat(char16_t* dest, const char* source, size_t capacity);
size_t Strlcat(char32_t* dest, const char* source, size_t capacity);
size_t Strlcat(wchar_t* dest, const char* source, size_t capacity);
size_t Strlcat(char* dest, const char16_t* source, size_t capacity);
size_t Strlcat(char32_t* dest, const char16_t* source, size_t capacity);
size_t Strlcat(wchar_t* dest, const char16_t* source, size_t capacity);
size_t Strlcat(char* dest, const char32_t* source, size_t capacity);
size_t Strlcat(char* dest, const wchar_t* source, size_t capacity);
size_t Strlcat(char16_t* dest, const char32_t* source, size_t capacity);
size_t Strlcat(char16_t* dest, const wchar_t* source, size_t capacity);

// Block width in bytes of the UTF-8 readers of the converting copies and appends: 32 where the
// processor has AVX2, BMI1 and LZCNT (UTF-8 to UTF-16 and 32-bit text checked and decoded 32
// bytes at a time), else 16 (ASCII runs 16 bytes at a time, SSE2); 0 converts character by
// character. The 16-bit to UTF-8 ASCII runs follow any width but 0. Set it only while no other
// thread converts; a width the processor lacks is refused.
int GetUtf8BlockWidth();
bool SetUtf8BlockWidth(int width);

}  // namespace Quarn::StdC
