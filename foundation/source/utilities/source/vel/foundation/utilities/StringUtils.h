#pragma once

// Byte-string helpers; "case" means ASCII case. Each names its folding: the C library's
// tolower/toupper, or the runtime's Stricmp/Strnicmp.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vel::foundation {

// The hasher and key equality of every case-insensitive string map and set.
struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const;
};
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
struct CaseInsensitiveHash {
    size_t operator()(const std::string& key) const;
};

using CaseInsensitiveStringSet = std::unordered_set<std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

// A copy with every byte through tolower / toupper.
std::string toLower(const char* data, size_t length);
inline std::string toLower(std::string_view text) { return toLower(text.data(), text.size()); }
std::string toUpper(const char* data, size_t length);
inline std::string toUpper(std::string_view text) { return toUpper(text.data(), text.size()); }

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Only code units below 256 fold.
bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b);
bool startsWith(std::string_view text, std::string_view prefix);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
// An empty suffix matches.
bool endsWith(std::string_view text, std::string_view suffix);
bool endsWithIgnoreCase(std::string_view text, std::string_view suffix);
// The first differing index; npos for equal texts, the shorter length when one is a prefix.
size_t firstDifference(std::string_view a, std::string_view b);

// An empty part is contained everywhere (index 0).
bool contains(std::string_view text, std::string_view part);
bool containsIgnoreCase(std::string_view text, std::string_view part);
size_t indexOfIgnoreCase(std::string_view text, std::string_view part);
// The text after the first open up to the first close after it; empty when either is missing.
// An empty open starts at 0; an empty close gives the empty text.
std::string_view between(std::string_view text, std::string_view open, std::string_view close);
std::string_view betweenIgnoreCase(std::string_view text, std::string_view open, std::string_view close);
// betweenIgnoreCase as an owned copy, the text's case unchanged: "launchgame/" and "?" in
// "x://LaunchGame/Abc?q" give "Abc".
std::string extractBetween(std::string_view text, std::string_view start, std::string_view end);

// Without leading and trailing space, tab, CR and LF (vertical tab and form feed stay).
std::string_view trim(std::string_view text);
std::string trim(const std::string& text);
inline std::string trim(const char* text) { return std::string(trim(std::string_view(text))); }

inline bool isQuote(char c) { return c == '"' || c == '\''; }
// One leading and one trailing quote character go, each end on its own.
std::string unquote(std::string_view text);
// The text, or its first maxLength - 3 bytes and "..." when longer.
std::string truncate(std::string_view text, uint32_t maxLength);
// The first "[...]" after name, an optional '=' and blanks; the empty text when there is none.
// name is pattern text.
std::string extractBracketedValue(std::string_view text, std::string_view name);

// Parts between delimiters (empty ones kept); after maxSplits cuts (0: no limit) the rest is
// one part. An empty text has no parts.
std::vector<std::string> split(std::string_view text, char delimiter, size_t maxSplits = 0);
// Every isspace byte is a delimiter.
std::vector<std::string> splitOnWhitespace(std::string_view text, size_t maxSplits = 0);
std::string collapseWhitespace(std::string_view text);
// Comma-separated parts, trimmed.
std::set<std::string> splitToSet(std::string_view text);
std::string join(const char* const* items, size_t count, std::string_view separator);

// Every occurrence, left to right; inserted text is not searched again. from must not be empty
// (an empty from changes nothing).
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string replaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to);

// The qualified name in a compiler's function signature: 'void a::B::f(int)' gives 'a::B::f'.
std::string_view shortFunctionName(std::string_view signature);

}  // namespace vel::foundation
