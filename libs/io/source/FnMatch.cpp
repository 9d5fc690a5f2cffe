/*
 * Matches a string against a wildcard pattern of '*', '?', bracket sets, backslash escapes and
 * literals. The public overloads go through MatchAll, which turns null arguments into no match and
 * runs a Matcher for the character type. Match walks pattern and string side by side and calls
 * itself just for a '*' with more pattern behind it. The options are fixed in the Matcher, while
 * flags travel as an argument because a '*' lifts the period rule for the rest of its attempt.
 */
#include <quarn/io/FnMatch.h>

#include <quarn/stdc/CharTable.h>

#include <type_traits>

namespace Quarn::IO {
namespace {

template <typename C>
class Matcher {
public:
    using U = std::make_unsigned_t<C>;

    // With a backslash as separator the same character cannot also escape, so escapes are off then
    // as well as under kFnMatchNoEscape.
    explicit Matcher(uint32_t options)
        : mOptions(options),
          mSeparator(options & kFnMatchBackslashSeparator ? C('\\') : C('/')),
          mEscapes(!(options & (kFnMatchNoEscape | kFnMatchBackslashSeparator))) {}

    // start is where this call began: the text's start, or the position a '*' tries.
    bool Match(const C* p, const C* s, uint32_t flags) const {
        const C* const start = s;
        for (;;) {
            C c = *p++;
            switch (c) {
            case C(0):
                if (*s == 0) return true;
                return (flags & kFnMatchLeadingDir) && *s == mSeparator;
            case C('?'):
                if (*s == 0) return false;
                if (PathName() && *s == mSeparator) return false;
                if (LeadingPeriod(s, start, flags)) return false;
                ++s;
                break;
            case C('*'):
                while (*p == C('*')) ++p;
                if (LeadingPeriod(s, start, flags)) return false;
                if (*p == 0) {
                    if (PathName() && !(flags & kFnMatchLeadingDir)) return !FindSeparator(s);
                    return true;
                }
                // The star cannot cross a separator, so it must end at the next one; no other
                // position needs a try, and the loop then matches the separator itself.
                if (PathName() && *p == mSeparator) {
                    s = FindSeparator(s);
                    if (!s) return false;
                    break;
                }
                if (*s == 0) return false;
                for (; *s; ++s) {
                    // The tried positions lie behind the star, so a '.' there is not a leading
                    // one: "*?c" matches "a.c" because '?' may take the dot.
                    if (Match(p, s, flags & ~uint32_t(kFnMatchPeriod))) return true;
                    if (PathName() && *s == mSeparator) break;
                }
                return false;
            case C('['): {
                if (*s == 0) return false;
                if (PathName() && *s == mSeparator) return false;
                if (MatchSet(p, *s) <= 0) return false;
                ++s;
                break;
            }
            case C('\\'):
                if (mEscapes) {
                    c = *p++;
                    // A backslash that ends the pattern stands for itself; stepping back lets the
                    // loop read the terminator next.
                    if (c == 0) {
                        c = C('\\');
                        --p;
                    }
                }
                [[fallthrough]];
            default:
                if (Fold(c) != Fold(*s)) return PrefixOfPattern(c, s, start);
                ++s;
                break;
            }
        }
    }

private:
    bool PathName() const { return mOptions & kFnMatchPathName; }

    // Unsigned, so that set ranges order characters above 127 after ASCII where char is signed.
    U Fold(C c) const { return static_cast<U>(mOptions & kFnMatchCaseFold ? Quarn::StdC::CharToLower(c) : c); }

    bool LeadingPeriod(const C* s, const C* start, uint32_t flags) const {
        if (*s != C('.') || !(flags & kFnMatchPeriod)) return false;
        return s == start || (PathName() && s[-1] == mSeparator);
    }

    const C* FindSeparator(const C* s) const {
        for (; *s; ++s)
            if (*s == mSeparator) return s;
        return nullptr;
    }

    // After a literal that did not match: the string may end where the pattern goes on
    // with a separator, once this call has matched something, or when all this call saw
    // is one separator.
    bool PrefixOfPattern(C c, const C* s, const C* start) const {
        // Pattern "a/b" accepts "a" and pattern "/a" accepts "/", but "abc" refuses "ab".
        return (mOptions & kFnMatchPrefixDirs) && *s == 0 &&
               ((c == mSeparator && s != start) || (s == start + 1 && *start == mSeparator));
    }

    // p follows the '['; on a match or mismatch it is moved past the closing ']'.
    // Returns 1 for a member, 0 for none, -1 for a set without its ']'.
    int MatchSet(const C*& p, C test) const {
        bool negate = *p == C('!') || *p == C('^');
        if (negate) ++p;
        U t = Fold(test);
        bool ok = false;
        C c;
        // A ']' right at the front closes the set, so "[]" matches nothing and "[!]" any one
        // character that Match lets through to here.
        while ((c = *p++) != C(']')) {
            if (c == C('\\') && mEscapes) c = *p++;
            if (c == 0) return -1;
            U lo = Fold(c);
            C c2;
            // A '-' just before the ']' makes no range; the next turn reads it as a plain member.
            if (*p == C('-') && (c2 = p[1]) != 0 && c2 != C(']')) {
                p += 2;
                if (c2 == C('\\') && mEscapes) c2 = *p++;
                if (c2 == 0) return -1;
                U hi = Fold(c2);
                if (lo <= t && t <= hi) ok = true;
            } else if (lo == t) {
                ok = true;
            }
        }
        return ok != negate ? 1 : 0;
    }

    uint32_t mOptions;
    C mSeparator;
    bool mEscapes;
};

template <typename C>
bool MatchAll(const C* pattern, const C* string, uint32_t options) {
    if (!pattern || !string) return false;
    return Matcher<C>(options).Match(pattern, string, options);
}

}  // namespace

bool FnMatch(const char* pattern, const char* string, uint32_t options) { return MatchAll(pattern, string, options); }

bool FnMatch(const char32_t* pattern, const char32_t* string, uint32_t options) {
    return MatchAll(pattern, string, options);
}

bool Path::MatchPattern(const char16_t* pattern, const char16_t* text, uint32_t options) {
    return MatchAll(pattern, text, options);
}

bool Path::MatchPattern(const char32_t* pattern, const char32_t* text, uint32_t options) {
    return MatchAll(pattern, text, options);
}

bool FnMatch(const wchar_t* pattern, const wchar_t* string, uint32_t options) {
    // The cast relies on wchar_t being 32 bits wide.
    return MatchAll(reinterpret_cast<const char32_t*>(pattern), reinterpret_cast<const char32_t*>(string), options);
}

}  // namespace Quarn::IO
