// Character rules shared by the reader, the writer and the transcoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::XML::Internal {
// Characters XML 1.0 allows in a document.
inline bool IsXmlChar(int64_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Writes c as UTF-8 (up to 0x1FFFFF in at most four bytes, anything larger as U+FFFD) and
// returns the number of bytes.
inline size_t EncodeUTF8(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    if (c < 0x200000) {
        out[0] = char(0xF0 | (c >> 18));
        out[1] = char(0x80 | ((c >> 12) & 0x3F));
        out[2] = char(0x80 | ((c >> 6) & 0x3F));
        out[3] = char(0x80 | (c & 0x3F));
        return 4;
    }
    out[0] = char(0xEF);
    out[1] = char(0xBF);
    out[2] = char(0xBD);
    return 3;
}
}  // namespace Quarn::XML::Internal
