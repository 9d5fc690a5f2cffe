// Character rules shared by the reader, the writer and the transcoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quarn/stdc/Utf8Encode.h>

namespace Quarn::XML::Internal {
// Characters XML 1.0 allows in a document.
inline bool IsXmlChar(int64_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Writes c as UTF-8 (up to 0x1FFFFF in at most four bytes, anything larger as U+FFFD) and
// returns the number of bytes.
inline size_t EncodeUTF8(uint32_t c, char* out) {
    if (const size_t n = StdC::EncodeUTF8(c, out)) return n;
    return StdC::EncodeUTF8(uint32_t(0xFFFD), out);
}
}  // namespace Quarn::XML::Internal
