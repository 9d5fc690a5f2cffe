/*
 * Scans and converts text held in char, char16_t, char32_t or wchar_t buffers, and searches byte
 * arrays for a pattern. The text work is written once as templates in the unnamed namespace, and a
 * macro near the end wraps them in public overloads for the four character types. The byte search
 * runs in two stages: the preparation fills shift tables in buffers the caller owns, and the
 * search reads them, so they must come from the same pattern.
 */
#include <quarn/stdc/TextScan.h>

#include <quarn/stdc/HexDigit.h>

#include <algorithm>
#include <type_traits>

namespace Quarn::StdC {
namespace {

// Goes through the unsigned type so that a char of 0x80 or more becomes 128 to 255 instead of a
// negative number.
template <typename C>
int32_t Unit(C c) {
    return static_cast<int32_t>(static_cast<std::make_unsigned_t<C>>(c));
}

// Works in pairs, so an odd last character is not read. A bad digit does not stop the loop: "4G"
// stores 0x40 and makes the result false.
template <typename C>
bool HexToBinary(const C* hex, int64_t count, uint8_t* out) {
    bool ok = true;
    for (int64_t i = 0; i + 1 < count; i += 2) {
        int hi = HexDigitValue(Unit(hex[i]));
        int lo = HexDigitValue(Unit(hex[i + 1]));
        if (hi < 0) ok = false, hi = 0;
        if (lo < 0) ok = false, lo = 0;
        *out++ = static_cast<uint8_t>(hi << 4 | lo);
    }
    return ok;
}

template <typename C>
void Clear(C* out, size_t capacity) {
    if (out && capacity > 0) out[0] = 0;
}

// Appends c while fewer than capacity - 1 characters are in out; out stays terminated.
template <typename C>
void Append(C* out, size_t capacity, size_t& used, C c) {
    // Written as used + 1 because capacity - 1 would wrap for a capacity of 0.
    if (!out || used + 1 >= capacity) return;
    out[used++] = c;
    out[used] = 0;
}

// Characters that no longer fit in out are dropped but still counted in consumed, which is added
// to and never reset here. With ',' the char text "ab,cd" gives "ab" and adds 3; a terminating 0
// is not counted.
template <typename C>
bool ToDelimiter(const C* text, size_t textCount, C delimiter, C* out, size_t outCapacity, size_t* consumed) {
    Clear(out, outCapacity);
    if (!text || textCount == 0 || !text[0]) return false;
    size_t used = 0;
    for (size_t i = 0; i < textCount && text[i]; ++i) {
        if (consumed) *consumed += sizeof(C);
        if (text[i] == delimiter) break;
        Append(out, outCapacity, used, text[i]);
    }
    return true;
}

// Delimiters after the token are consumed too: with ',' the text ",,ab,,cd" gives "ab" and takes
// six characters, leaving "cd". Text of delimiters alone is consumed as well, but returns false.
template <typename C>
bool Token(const C* text, size_t textCount, C delimiter, C* out, size_t outCapacity, size_t* consumed) {
    Clear(out, outCapacity);
    if (!text || textCount == 0) return false;
    size_t used = 0;
    bool found = false, ended = false;
    for (size_t i = 0; i < textCount && text[i]; ++i) {
        const bool isDelimiter = text[i] == delimiter;
        if (ended && !isDelimiter) break;  // the next token starts: not taken
        if (consumed) *consumed += sizeof(C);
        if (isDelimiter) {
            if (found) ended = true;
            continue;
        }
        found = true;
        Append(out, outCapacity, used, text[i]);
    }
    return found;
}

template <typename C>
bool IsLineBreak(C c) {
    return c == C('\n') || c == C('\r');
}

template <typename C>
const C* LineEnd(const C* start, const C* end, const C** next) {
    if (start >= end) {
        if (next) *next = end;
        return start;
    }
    const C* p = start;
    while (p < end && !IsLineBreak(*p)) ++p;
    if (p == end) {
        if (next) *next = end;
        return end;
    }
    const C* after = p + 1;
    // Only two different break characters form a pair, so "\n\n" stays two line ends and an empty
    // line is kept.
    if (after < end && IsLineBreak(*after) && *after != *p) ++after;
    if (next) *next = after;
    return p;
}

template <typename C>
bool IsBlank(C c) {
    return c == C(' ') || c == C('\t');
}

// Leaves next on the delimiter, not past it, so the caller must step over a non-blank one before
// the next call. With ',' the text ' "a,b" ,c' gives a,b and next points at the second comma. A
// delimiter found first gives an empty token and true; false means only blanks were left.
template <typename C>
bool DelimitedToken(const C* start, const C* end, C delimiter, const C** tokenStart, const C** tokenEnd,
                    const C** next) {
    const C* p = start;
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end) {
        *tokenStart = end;
        *tokenEnd = end;
        if (next) *next = end;
        return false;
    }
    const C* first = p;
    const bool spaceSplit = delimiter == C(' ');
    int quotes = 0;
    const C* last = p;  // one past the last character that belongs to the token
    const C* stop = end;
    for (; p < end; ++p) {
        const C c = *p;
        const bool ends = spaceSplit ? IsBlank(c) : c == delimiter;
        if (c == C('"')) ++quotes;
        // An odd quote count means p is inside quotes, where a delimiter is ordinary text.
        if (ends && quotes % 2 == 0) {
            stop = p;
            break;
        }
        if (p + 1 == end) {
            if (!ends) last = end;
            stop = end;
            break;
        }
        last = p + 1;
    }
    const C* tokenLast = last;
    // Only a token ended by a delimiter loses its trailing blanks; one that runs to end keeps
    // them.
    if (!spaceSplit && stop != end)
        while (tokenLast > first && IsBlank(tokenLast[-1])) --tokenLast;
    if (tokenLast - first >= 2 && *first == C('"') && tokenLast[-1] == C('"')) ++first, --tokenLast;
    *tokenStart = first;
    *tokenEnd = tokenLast;
    if (next) *next = stop;
    return true;
}

// The destination needs room for 2 * count + 1 characters.
template <typename C>
void HexText(const uint8_t* bytes, int64_t count, C* destination) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int64_t i = 0; i < count; ++i) {
        *destination++ = static_cast<C>(kDigits[bytes[i] >> 4]);
        *destination++ = static_cast<C>(kDigits[bytes[i] & 15]);
    }
    *destination = 0;
}

}  // namespace

#define QUARN_STDC_TEXT_SCAN_DEFS(C)                                                                                  \
    bool HexStringToBinary(const C* hex, int64_t count, uint8_t* out) { return HexToBinary(hex, count, out); }        \
    bool ReadToDelimiter(const C* text, size_t textCount, C delimiter, C* out, size_t outCapacity,                    \
                         size_t* consumedBytes) {                                                                     \
        return ToDelimiter(text, textCount, delimiter, out, outCapacity, consumedBytes);                              \
    }                                                                                                                 \
    bool ReadToken(const C* text, size_t textCount, C delimiter, C* out, size_t outCapacity, size_t* consumedBytes) { \
        return Token(text, textCount, delimiter, out, outCapacity, consumedBytes);                                    \
    }                                                                                                                 \
    const C* FindLineEnd(const C* start, const C* end, const C** next) { return LineEnd(start, end, next); }          \
    bool NextDelimitedToken(const C* start, const C* end, C delimiter, const C** tokenStart, const C** tokenEnd,      \
                            const C** next) {                                                                         \
        return DelimitedToken(start, end, delimiter, tokenStart, tokenEnd, next);                                     \
    }                                                                                                                 \
    void BytesToHexText(const uint8_t* bytes, int64_t count, C* destination) { HexText(bytes, count, destination); }

QUARN_STDC_TEXT_SCAN_DEFS(char)
QUARN_STDC_TEXT_SCAN_DEFS(char16_t)
QUARN_STDC_TEXT_SCAN_DEFS(char32_t)
QUARN_STDC_TEXT_SCAN_DEFS(wchar_t)

#undef QUARN_STDC_TEXT_SCAN_DEFS

void TurboBoyerMoorePrepare(const uint8_t* x, uint32_t m32, int32_t* goodSuffix, int32_t* suffix, int32_t* badCharacter,
                            uint32_t badCharacterSize) {
    const int32_t m = static_cast<int32_t>(m32);
    if (m <= 0) return;
    // Suffixes.
    suffix[m - 1] = m;
    // suffix[i] is the length of the longest run ending at i that also ends the pattern; "abab"
    // gives 0, 2, 0, 4. The run last compared started at f and stopped matching at g.
    int32_t g = m - 1, f = m - 1;
    for (int32_t i = m - 2; i >= 0; --i) {
        // Inside that run the value at the mirrored position can be reused, provided it does not
        // reach back to g.
        if (i > g && suffix[i + m - 1 - f] < i - g) {
            suffix[i] = suffix[i + m - 1 - f];
        } else {
            if (i < g) g = i;
            f = i;
            while (g >= 0 && x[g] == x[g + m - 1 - f]) --g;
            suffix[i] = f - g;
        }
    }
    // Good suffixes.
    for (int32_t i = 0; i < m; ++i) goodSuffix[i] = m;
    // suffix[i] == i + 1 marks a prefix that is also a suffix. Longer ones come first and j never
    // goes back, so each entry gets the smallest such shift.
    for (int32_t i = m - 1, j = 0; i >= 0; --i) {
        if (suffix[i] == i + 1) {
            for (; j < m - 1 - i; ++j)
                if (goodSuffix[j] == m) goodSuffix[j] = m - 1 - i;
        }
    }
    // Must follow the prefix pass, since these shifts overwrite its values. Rising i lets the
    // rightmost, smallest shift win; "abab" ends with 2, 2, 4, 1.
    for (int32_t i = 0; i <= m - 2; ++i) goodSuffix[m - 1 - suffix[i]] = m - 1 - i;
    // Bad characters.
    for (uint32_t i = 0; i < badCharacterSize; ++i) badCharacter[i] = m;
    // Leaves out the last pattern byte, which keeps every entry at least 1. Bytes index the table
    // unchecked, so it must cover every byte value in pattern and text.
    for (int32_t i = 0; i <= m - 2; ++i) badCharacter[x[i]] = m - 1 - i;
}

int32_t TurboBoyerMooreSearch(const uint8_t* x, int32_t m, const uint8_t* y, int32_t n, const int32_t* goodSuffix,
                              const int32_t*, const int32_t* badCharacter) {
    if (n < m) return n;
    if (m <= 0) return 0;
    // u is how many bytes of the previous match still lie under the pattern after the last shift;
    // 0 means nothing is remembered.
    int32_t j = 0, u = 0, shift = m;
    while (j <= n - m) {
        int32_t i = m - 1;
        while (i >= 0 && x[i] == y[i + j]) {
            --i;
            // Jumps over bytes already known to match. For "abab" in "bbabab" the first window
            // shifts by 2 with u = 2, so the second needs two comparisons before i becomes -1 and
            // 2 is returned.
            if (u != 0 && i == m - 1 - shift) i -= u;
        }
        if (i < 0) return j;
        const int32_t v = m - 1 - i;
        const int32_t turboShift = u - v;
        // Can be zero or negative, but goodSuffix is at least 1, so the window always advances.
        const int32_t bcShift = badCharacter[y[i + j]] - m + 1 + i;
        shift = std::max({turboShift, bcShift, goodSuffix[i]});
        if (shift == goodSuffix[i]) {
            // The cap at m - shift keeps the later jump from taking i below -1.
            u = std::min(m - shift, v);
        } else {
            if (turboShift < bcShift) shift = std::max(shift, u + 1);
            u = 0;
        }
        j += shift;
    }
    return n;
}

int32_t TurboBoyerMoore(const uint8_t* pattern, int32_t m, const uint8_t* text, int32_t n, int32_t* goodSuffix,
                        int32_t* suffix, int32_t* badCharacter, int32_t badCharacterSize) {
    if (m > 0)
        TurboBoyerMoorePrepare(pattern, uint32_t(m), goodSuffix, suffix, badCharacter, uint32_t(badCharacterSize));
    return TurboBoyerMooreSearch(pattern, m, text, n, goodSuffix, suffix, badCharacter);
}

}  // namespace Quarn::StdC
