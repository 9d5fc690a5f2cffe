#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel::platform::plist {

// count big-endian UTF-16 units; false on a lone surrogate.
bool utf16BeToUtf8(const uint8_t* units, uint64_t count, std::string& out);
// The text must be valid UTF-8 (isValidUtf8).
void utf8ToUtf16(std::string_view text, std::vector<uint16_t>& out);

}  // namespace vel::platform::plist
