// Wildcard matching of names and paths.
#pragma once

#include <cstdint>

namespace Quarn::IO {

// Option bits of FnMatch.
enum FnMatchFlags : uint32_t {
    kFnMatchPathName = 1,            // '*', '?' and sets never match the separator
    kFnMatchNoEscape = 2,            // '\' is an ordinary character
    kFnMatchPeriod = 4,              // a leading '.' is matched only by a literal '.'
    kFnMatchLeadingDir = 8,          // the pattern may end where the string goes on with a separator
    kFnMatchPrefixDirs = 16,         // the string may end where the pattern goes on with a separator
    kFnMatchCaseFold = 32,           // ASCII letters compare without case
    kFnMatchBackslashSeparator = 64  // the separator is '\', and '\' escapes nothing
};

// Matches a zero-terminated string against a wildcard pattern ('*', '?', "[...]", '\' escapes).
// The char form works byte by byte, the others unit by unit, case folding applying to
// values up to 255. A '*' tries the rest of the pattern from each later position; such a
// try no longer keeps '?' and '*' off leading periods.
bool FnMatch(const char* pattern, const char* string, uint32_t options);
bool FnMatch(const char32_t* pattern, const char32_t* string, uint32_t options);
bool FnMatch(const wchar_t* pattern, const wchar_t* string, uint32_t options);

namespace Path {

// The same matcher for 16-bit and 32-bit units, under its path-library names.
enum MatchOptions : uint32_t {
    kMatchPathname = kFnMatchPathName,
    kMatchNoEscape = kFnMatchNoEscape,
    kMatchPeriod = kFnMatchPeriod,
    kMatchLeadingDir = kFnMatchLeadingDir,
    kMatchPrefixDir = kFnMatchPrefixDirs,
    kMatchCaseFold = kFnMatchCaseFold,
    kMatchBackslashSeparator = kFnMatchBackslashSeparator
};

bool MatchPattern(const char16_t* pattern, const char16_t* text, uint32_t options);
bool MatchPattern(const char32_t* pattern, const char32_t* text, uint32_t options);

}  // namespace Path

}  // namespace Quarn::IO
