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

}  // namespace vel::foundation::utils
