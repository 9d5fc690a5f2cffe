/*
 * Matches a whole string against a pattern where '*' stands for any run, even an empty one, and
 * '?' for exactly one unit. The public overloads forward to MatchT, which runs Match on the texts
 * themselves or, when case is ignored, on two LowerCopy objects. Comparison is by unit, so in char
 * text '?' takes one byte, not one UTF-8 character.
 */
#include <quarn/stdc/Wildcard.h>

#include <quarn/stdc/CharTable.h>
#include <quarn/stdc/String.h>

#include <cstring>

namespace Quarn::StdC {
namespace {

constexpr size_t kLocalPattern = 32;
constexpr size_t kLocalString = 384;

// Labels that LowerCopy passes to operator new[]. The general template has no body, so a new
// character type needs its own entry to compile.
template <typename T>
struct Names;
template <>
struct Names<char> {
    static constexpr const char* kString = "QuarnTextUtil/StringAllocated/char[]";
    static constexpr const char* kPattern = "QuarnTextUtil/PatternAllocated/char[]";
};
template <>
struct Names<char16_t> {
    static constexpr const char* kString = "QuarnTextUtil/StringAllocated/char16[]";
    static constexpr const char* kPattern = "QuarnTextUtil/PatternAllocated/char16[]";
};
template <>
struct Names<char32_t> {
    static constexpr const char* kString = "QuarnTextUtil/StringAllocated/char32[]";
    static constexpr const char* kPattern = "QuarnTextUtil/PatternAllocated/char32[]";
};
template <>
struct Names<wchar_t> {
    static constexpr const char* kString = "QuarnTextUtil/StringAllocated/wchar[]";
    static constexpr const char* kPattern = "QuarnTextUtil/PatternAllocated/wchar[]";
};

// Backtracking over the last '*' only: a later star can take every split an earlier one could,
// so the answer is that of trying them all, in time proportional to pattern times string.
template <typename T>
bool Match(const T* s, const T* p) {
    const T* starP = nullptr;
    const T* starS = nullptr;
    for (;;) {
        // Tested before the string, so '*' in a pattern is never literal. The star starts out
        // taking nothing.
        if (*p == '*') {
            while (*p == '*') ++p;
            if (!*p) return true;
            starP = p;
            starS = s;
            continue;
        }
        if (*s) {
            if (*p && (*p == '?' || *p == *s)) {
                ++s, ++p;
                continue;
            }
        } else if (!*p) {
            return true;
        }
        // On a mismatch the star takes one more unit. For "*ab" and "aab", 'b' fails against the
        // second 'a', starS moves to 1, and "ab" then matches.
        if (!starP || !*starS) return false;
        p = starP;
        s = ++starS;
    }
}

// A lower-cased copy in the local area, or in a named heap array when it does not fit.
template <typename T>
class LowerCopy {
public:
    LowerCopy(const T* text, T* local, size_t localUnits, const char* name) {
        const size_t n = Strlen(text);
        // localUnits is one less than the array size, so up to 30 pattern units or 382 string
        // units stay local.
        mText = n < localUnits ? local : static_cast<T*>(::operator new[]((n + 1) * sizeof(T), name, 0, 0, nullptr, 0));
        mHeap = mText != local;
        for (size_t i = 0; i < n; ++i) mText[i] = CharToLower(text[i]);
        mText[n] = 0;
    }
    ~LowerCopy() {
        if (mHeap) ::operator delete[](mText);
    }
    // A copied object would free the same heap array twice.
    LowerCopy(const LowerCopy&) = delete;
    LowerCopy& operator=(const LowerCopy&) = delete;
    const T* get() const { return mText; }

private:
    T* mText;
    bool mHeap;
};

template <typename T>
bool MatchT(const T* string, const T* pattern, bool caseSensitive) {
    if (caseSensitive) return Match(string, pattern);
    T localPattern[kLocalPattern];
    T localString[kLocalString];
    LowerCopy<T> s(string, localString, kLocalString - 1, Names<T>::kString);
    LowerCopy<T> p(pattern, localPattern, kLocalPattern - 1, Names<T>::kPattern);
    return Match(s.get(), p.get());
}

}  // namespace

bool MatchWildcard(const char* string, const char* pattern, bool caseSensitive) {
    return MatchT(string, pattern, caseSensitive);
}
bool MatchWildcard(const char16_t* string, const char16_t* pattern, bool caseSensitive) {
    return MatchT(string, pattern, caseSensitive);
}
bool MatchWildcard(const char32_t* string, const char32_t* pattern, bool caseSensitive) {
    return MatchT(string, pattern, caseSensitive);
}
bool MatchWildcard(const wchar_t* string, const wchar_t* pattern, bool caseSensitive) {
    return MatchT(string, pattern, caseSensitive);
}

}  // namespace Quarn::StdC
