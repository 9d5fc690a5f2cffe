#pragma once

// Byte-string helpers; "case" means ASCII case.

#include <cstddef>
#include <string>
#include <string_view>

namespace vel::foundation {

// An empty prefix matches.
bool startsWith(std::string_view text, std::string_view prefix);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
// An empty suffix matches.
bool endsWith(std::string_view text, std::string_view suffix);

// A copy with every byte passed through the C library's tolower.
std::string toLower(const char* data, size_t length);
inline std::string toLower(std::string_view text) { return toLower(text.data(), text.size()); }

// Without leading and trailing spaces, tabs, CR and LF.
std::string trim(const std::string& text);

}  // namespace vel::foundation
