// UTF helpers of the container library's string types.
#pragma once

#include <cstdint>

namespace quarnstl {

// Decodes one UTF-8 sequence. On failure p advances by one byte, c = 0xFFFF and the result is
// false; overlong forms, surrogates and values above U+10FFFF fail.
bool UTF8ToUCS4(const char*& p, const char* end, uint32_t& c);

// Writes the shortest UTF-8 form of c (up to six bytes); 0x80000000 or more writes 0x01 and fails.
bool UCS4ToUTF8(uint32_t c, char*& p);

// Converts as much of [source, sourceEnd) as fits in [dest, destEnd), advancing both pointers.
#define QUARNSTL_DECODE_PART(S, D) bool DecodePart(const S*& source, const S* sourceEnd, D*& dest, D* destEnd);
#define QUARNSTL_DECODE_ROW(S) \
    QUARNSTL_DECODE_PART(S, char) QUARNSTL_DECODE_PART(S, char16_t) QUARNSTL_DECODE_PART(S, char32_t)
QUARNSTL_DECODE_ROW(char)
QUARNSTL_DECODE_ROW(char16_t)
QUARNSTL_DECODE_ROW(char32_t)
QUARNSTL_DECODE_ROW(int)
#undef QUARNSTL_DECODE_ROW
#undef QUARNSTL_DECODE_PART

}  // namespace quarnstl
