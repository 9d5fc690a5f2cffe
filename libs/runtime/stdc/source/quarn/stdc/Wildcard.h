// Whole-string wildcard matching: '*' is any run of characters, '?' any one character, everything
// else itself; no escapes and no sets.
#pragma once

namespace Quarn::StdC {

// Case-insensitive matching lower-cases copies of both texts (ASCII letters only): up to 30
// pattern and 382 string characters in a local area, longer ones in named heap arrays.
bool MatchWildcard(const char* string, const char* pattern, bool caseSensitive);
bool MatchWildcard(const char16_t* string, const char16_t* pattern, bool caseSensitive);
bool MatchWildcard(const char32_t* string, const char32_t* pattern, bool caseSensitive);
bool MatchWildcard(const wchar_t* string, const wchar_t* pattern, bool caseSensitive);

}  // namespace Quarn::StdC
