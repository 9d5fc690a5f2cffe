// The value of a hexadecimal digit, for every parser that reads hex text.
#pragma once

#include <cstdint>

namespace Quarn::StdC {

// 0-15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other value (also above 255).
constexpr int HexDigitValue(int32_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace Quarn::StdC
