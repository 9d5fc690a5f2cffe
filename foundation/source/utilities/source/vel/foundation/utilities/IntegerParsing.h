#pragma once

// Decimal integer readers with no sign (parseInteger) or an optional leading '-'
// (parseSignedInteger); no white space, no '+'. Leading zeros are skipped. With
// requireWhole every character must belong to the number; otherwise the digits before the
// first other character count. Every failure is "Failed to parse <whole input>".

#include <vel/foundation/result/Result.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vel::foundation {

Result<uint64_t, std::string> parseInteger(const char* data, size_t length, bool requireWhole);
inline Result<uint64_t, std::string> parseInteger(std::string_view text, bool requireWhole) {
    return parseInteger(text.data(), text.size(), requireWhole);
}

Result<int64_t, std::string> parseSignedInteger(const char* data, size_t length, bool requireWhole);
inline Result<int64_t, std::string> parseSignedInteger(std::string_view text, bool requireWhole) {
    return parseSignedInteger(text.data(), text.size(), requireWhole);
}

}  // namespace vel::foundation
