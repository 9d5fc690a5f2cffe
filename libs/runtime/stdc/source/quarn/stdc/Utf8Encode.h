// The one UTF-8 encoder of up to four bytes. Callers decide what becomes of values it refuses
// (a replacement character, the longer original forms, an error).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

inline constexpr size_t kUtf8MaxBytes = 4;
// The first value that needs more than four bytes.
inline constexpr uint32_t kUtf8FourByteLimit = 0x200000;

// Writes c (below kUtf8FourByteLimit) in the shortest form of 1-4 bytes to out and returns the
// count; returns 0 and writes nothing for a larger value. Surrogates and values above 0x10FFFF
// are encoded as they come: checking them is the caller's rule. Unit is any type a byte value
// fits in (char, uint8_t, uint32_t, ...).
template <typename Unit>
constexpr size_t EncodeUTF8(uint32_t c, Unit* out) {
    if (c < 0x80) {
        out[0] = Unit(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = Unit(0xC0 | (c >> 6));
        out[1] = Unit(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = Unit(0xE0 | (c >> 12));
        out[1] = Unit(0x80 | ((c >> 6) & 0x3F));
        out[2] = Unit(0x80 | (c & 0x3F));
        return 3;
    }
    if (c < kUtf8FourByteLimit) {
        out[0] = Unit(0xF0 | (c >> 18));
        out[1] = Unit(0x80 | ((c >> 12) & 0x3F));
        out[2] = Unit(0x80 | ((c >> 6) & 0x3F));
        out[3] = Unit(0x80 | (c & 0x3F));
        return 4;
    }
    return 0;
}

}  // namespace Quarn::StdC
