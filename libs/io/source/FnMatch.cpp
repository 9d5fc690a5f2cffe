#include <quarn/io/FnMatch.h>

#include <quarn/stdc/CharTable.h>

#include <type_traits>

namespace Quarn::IO {
namespace {

template <typename C>
class Matcher {
public:
    using U = std::make_unsigned_t<C>;

    Matcher(const C* start, uint32_t options)
        : mStart(start),
          mOptions(options),
          mSeparator(options & kFnMatchBackslashSeparator ? C('\\') : C('/')),
          mEscapes(!(options & (kFnMatchNoEscape | kFnMatchBackslashSeparator))) {}

    bool Match(const C* p, const C* s, uint32_t flags) const {
        for (;;) {
            C c = *p++;
            switch (c) {
            case C(0):
                if (*s == 0) return true;
                return (flags & kFnMatchLeadingDir) && *s == mSeparator;
            case C('?'):
                if (*s == 0) return Mismatch(c, s);
                if (PathName() && *s == mSeparator) return Mismatch(c, s);
                if (LeadingPeriod(s, flags)) return Mismatch(c, s);
                ++s;
                break;
            case C('*'):
                while (*p == C('*')) ++p;
                if (LeadingPeriod(s, flags)) return false;
                if (*p == 0) {
                    if (PathName() && !(flags & kFnMatchLeadingDir)) return !FindSeparator(s);
                    return true;
                }
                if (PathName() && *p == mSeparator) {
                    s = FindSeparator(s);
                    if (!s) return false;
                    break;
                }
                if (*s == 0) return false;
                for (; *s; ++s) {
                    if (Match(p, s, flags & ~uint32_t(kFnMatchPeriod))) return true;
                    if (PathName() && *s == mSeparator) break;
                }
                return false;
            case C('['): {
                if (*s == 0) return Mismatch(c, s);
                if (PathName() && *s == mSeparator) return Mismatch(c, s);
                int r = MatchSet(p, *s);
                if (r < 0) return false;
                if (r == 0) return Mismatch(c, s);
                ++s;
                break;
            }
            case C('\\'):
                if (mEscapes) {
                    c = *p++;
                    if (c == 0) {
                        c = C('\\');
                        --p;
                    }
                }
                [[fallthrough]];
            default:
                if (Fold(c) != Fold(*s)) return Mismatch(c, s);
                ++s;
                break;
            }
        }
    }

private:
    bool PathName() const { return mOptions & kFnMatchPathName; }

    U Fold(C c) const { return static_cast<U>(mOptions & kFnMatchCaseFold ? Quarn::StdC::CharToLower(c) : c); }

    bool LeadingPeriod(const C* s, uint32_t flags) const {
        if (*s != C('.') || !(flags & kFnMatchPeriod)) return false;
        return s == mStart || (PathName() && s[-1] == mSeparator);
    }

    const C* FindSeparator(const C* s) const {
        for (; *s; ++s)
            if (*s == mSeparator) return s;
        return nullptr;
    }

    // The string may end where the pattern goes on with a separator.
    bool Mismatch(C c, const C* s) const {
        if ((mOptions & kFnMatchPrefixDirs) && *s == 0 &&
            ((c == mSeparator && s != mStart) || (s == mStart + 1 && *mStart == mSeparator)))
            return true;
        return false;
    }

    // p follows the '['; on a match or mismatch it is moved past the closing ']'.
    // Returns 1 for a member, 0 for none, -1 for a set without its ']'.
    int MatchSet(const C*& p, C test) const {
        bool negate = *p == C('!') || *p == C('^');
        if (negate) ++p;
        U t = Fold(test);
        bool ok = false;
        C c;
        while ((c = *p++) != C(']')) {
            if (c == C('\\') && mEscapes) c = *p++;
            if (c == 0) return -1;
            U lo = Fold(c);
            C c2;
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

    const C* mStart;
    uint32_t mOptions;
    C mSeparator;
    bool mEscapes;
};

template <typename C>
bool MatchAll(const C* pattern, const C* string, uint32_t options) {
    if (!pattern || !string) return false;
    return Matcher<C>(string, options).Match(pattern, string, options);
}

}  // namespace

bool FnMatch(const char* pattern, const char* string, uint32_t options) { return MatchAll(pattern, string, options); }

bool FnMatch(const char32_t* pattern, const char32_t* string, uint32_t options) {
    return MatchAll(pattern, string, options);
}

bool FnMatch(const wchar_t* pattern, const wchar_t* string, uint32_t options) {
    return MatchAll(reinterpret_cast<const char32_t*>(pattern), reinterpret_cast<const char32_t*>(string), options);
}

}  // namespace Quarn::IO
