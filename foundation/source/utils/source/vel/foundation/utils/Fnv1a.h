#pragma once

#include <cstdint>
#include <string_view>

namespace vel::foundation::utils {

// 64-bit FNV-1a of the text's bytes (no terminator).
constexpr uint64_t fnv1a64(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The same hash with each byte taken as a signed 8-bit value and sign-extended before the XOR, as
// the machine signature's "mid" is computed; equal to fnv1a64 for text of bytes below 0x80.
constexpr uint64_t fnv1a64SignExtended(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace vel::foundation::utils
