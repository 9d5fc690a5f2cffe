// The runtime's character table: class bits, lower-case map, upper-case map.
#pragma once

#include <cstdint>
#include <type_traits>

namespace Quarn::StdC {

// 768 bytes: [0, 256) class bits, [256, 512) lower-case map, [512, 768) upper-case map.
extern const uint8_t CharTable[768];

enum CharClass : uint8_t {
    kCharControl = 0x01,
    kCharWhiteSpace = 0x02,
    kCharBlank = 0x04,
    kCharPunct = 0x08,
    kCharDigit = 0x10,
    kCharHexDigit = 0x20,
    kCharLower = 0x40,
    kCharUpper = 0x80,
    kCharSpace = kCharWhiteSpace | kCharBlank,
    kCharAlpha = kCharLower | kCharUpper,
};

// Class bits of a character; values above 255 have none.
template <typename T>
inline uint8_t CharClassOf(T c) {
    auto v = static_cast<std::make_unsigned_t<T>>(c);
    return v < 256 ? CharTable[v] : 0;
}

// ASCII-only case maps; values above 255 are returned unchanged.
template <typename T>
inline T CharToLower(T c) {
    auto v = static_cast<std::make_unsigned_t<T>>(c);
    return v < 256 ? static_cast<T>(CharTable[256 + v]) : c;
}

template <typename T>
inline T CharToUpper(T c) {
    auto v = static_cast<std::make_unsigned_t<T>>(c);
    return v < 256 ? static_cast<T>(CharTable[512 + v]) : c;
}

}  // namespace Quarn::StdC
