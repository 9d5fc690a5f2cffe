// Small scanners over text: hex decoding, reading to a delimiter and by tokens, the Turbo
// Boyer-Moore byte search, line ends, quoted delimited tokens and bytes as hex text. Each keeps no
// state and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

#define QUARN_STDC_TEXT_SCAN_DECLS(C)                                                                                \
    /* Two characters a byte, the first the high nibble; a non-digit counts 0 and makes the result false. */         \
    bool HexStringToBinary(const C* hex, int64_t count, uint8_t* out);                                               \
    /* Copies up to the delimiter, a 0 or textCount characters (out stays terminated); consumedBytes grows by */     \
    /* the bytes taken, the delimiter included. False for a null or empty text. */                                   \
    bool ReadToDelimiter(const C* text, size_t textCount, C delimiter, C* out, size_t outCapacity,                   \
                         size_t* consumedBytes);                                                                     \
    /* Skips leading delimiters, copies the token and stops at the start of the next one. */                         \
    bool ReadToken(const C* text, size_t textCount, C delimiter, C* out, size_t outCapacity, size_t* consumedBytes); \
    /* The first LF or CR in [start, end), or end; next receives the start of the following line (a CR LF or */      \
    /* LF CR pair is one line end). */                                                                               \
    const C* FindLineEnd(const C* start, const C* end, const C** next);                                              \
    /* The next token of a line split at the delimiter (a space: at spaces and tabs), honouring double quotes. */    \
    bool NextDelimitedToken(const C* start, const C* end, C delimiter, const C** tokenStart, const C** tokenEnd,     \
                            const C** next);                                                                         \
    /* Two upper-case hex digits a byte and a terminator; nothing but the terminator for a count of 0 or less. */    \
    void BytesToHexText(const uint8_t* bytes, int64_t count, C* destination);

QUARN_STDC_TEXT_SCAN_DECLS(char)
QUARN_STDC_TEXT_SCAN_DECLS(char16_t)
QUARN_STDC_TEXT_SCAN_DECLS(char32_t)
QUARN_STDC_TEXT_SCAN_DECLS(wchar_t)

#undef QUARN_STDC_TEXT_SCAN_DECLS

// Tables of the search: goodSuffix and suffix hold m entries, badCharacter badCharacterSize (256
// for every byte value). Nothing happens for m of 0.
void TurboBoyerMoorePrepare(const uint8_t* pattern, uint32_t m, int32_t* goodSuffix, int32_t* suffix,
                            int32_t* badCharacter, uint32_t badCharacterSize);
// The first position of the pattern in the text, or n when it is not there (0 for m <= 0).
int32_t TurboBoyerMooreSearch(const uint8_t* pattern, int32_t m, const uint8_t* text, int32_t n,
                              const int32_t* goodSuffix, const int32_t* unused, const int32_t* badCharacter);
int32_t TurboBoyerMoore(const uint8_t* pattern, int32_t m, const uint8_t* text, int32_t n, int32_t* goodSuffix,
                        int32_t* suffix, int32_t* badCharacter, int32_t badCharacterSize);

}  // namespace Quarn::StdC
