/*
 * Turns the number at the start of a text into an integer or a double and reports through end
 * where reading stopped. ReadInteger serves all the integer functions: it gathers a sign and a
 * 64-bit magnitude, then applies the 64-bit range, and the 32-bit wrappers narrow its result.
 * ReadInvariant does its own arithmetic, so the locale plays no part, while LibraryStrtod passes a
 * narrow copy to std::strtod. The integer readers set errno on a range failure but never clear it,
 * so a caller that tests errno has to zero it before the call.
 */
#include <quarn/stdc/NumberParse.h>

#include <quarn/stdc/CharTable.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <type_traits>

namespace Quarn::StdC {
namespace {

template <typename T>
bool IsSpace(T c) {
    return (CharClassOf(c) & kCharSpace) != 0;
}

template <typename T>
int DigitOf(T c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    // Letters follow on from 9: 'A' is 65 - 55 = 10 and 'z', raised to 'Z', is 90 - 55 = 35. The
    // unsigned cast matters for char: a byte such as 0xC0 could otherwise be negative, fall below
    // the base and pass as a digit.
    if (CharClassOf(c) & kCharAlpha) return static_cast<int>(static_cast<std::make_unsigned_t<T>>(CharToUpper(c))) - 55;
    // Above the largest base, 36, so the digit loop in ReadInteger stops here, also at the
    // terminator.
    return 99;
}

template <typename T>
bool IsX(T c) {
    return c == 'x' || c == 'X';
}

template <typename T>
uint64_t ReadInteger(const T* text, T** end, int base, bool isUnsigned) {
    const T* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // A refused base reads nothing and leaves errno alone; end pointing at the start of the text
    // is the only sign of it.
    if (base < 0 || base == 1 || base > 36) {
        if (end) *end = const_cast<T*>(text);
        return 0;
    }
    if (base == 0) {
        // For "017" the 0 is not skipped but read as the first octal digit, so a lone "0" still
        // counts as a number. p[1] is looked at only after a '0', never past the terminator.
        if (p[0] == '0' && IsX(p[1])) base = 16, p += 2;
        else base = p[0] == '0' ? 8 : 10;
    } else if (base == 16 && p[0] == '0' && IsX(p[1])) {
        p += 2;
    }

    // The largest value that can take another digit, and the largest digit it can take. For base
    // 10 these are 1844674407370955161 and 5, so a following 5 still gives UINT64_MAX and a 6
    // overflows. Testing beforehand is needed because the multiplication would wrap silently.
    const uint64_t limit = UINT64_MAX / static_cast<unsigned>(base);
    const unsigned lastDigit = static_cast<unsigned>(UINT64_MAX % static_cast<unsigned>(base));
    uint64_t value = 0;
    bool overflow = false, any = false;
    for (int d; (d = DigitOf(*p)) < base; ++p) {
        any = true;
        if (overflow) continue;  // the rest of the digits is still the number's
        if (value > limit || (value == limit && static_cast<unsigned>(d) > lastDigit)) overflow = true;
        else value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    // A sign or a prefix alone is no number: for " -" or "0x" end goes back before the spaces and
    // the sign.
    if (!any) {
        if (end) *end = const_cast<T*>(text);
        return 0;
    }
    // Set before the range checks, so an overflowing number is still consumed whole.
    if (end) *end = const_cast<T*>(p);

    constexpr uint64_t kSignBit = uint64_t(1) << 63;
    // Unsigned reading accepts a minus and wraps: "-1" gives UINT64_MAX with errno untouched. Only
    // a magnitude beyond 64 bits is an error, whatever the sign.
    if (isUnsigned) {
        if (overflow) {
            errno = ERANGE;
            return UINT64_MAX;
        }
    } else if (overflow || (negative ? value > kSignBit : value >= kSignBit)) {
        errno = ERANGE;
        return negative ? kSignBit : kSignBit - 1;
    }
    // Negating in unsigned arithmetic gives the two's complement bits, so magnitude 2^63 becomes
    // INT64_MIN without signed overflow.
    return negative ? uint64_t(0) - value : value;
}

template <typename T>
bool IsDecimal(T c) {
    return c >= '0' && c <= '9';
}

template <typename T>
double ReadInvariant(const T* text, T** end) {
    const T* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Where end goes when no digit follows: after the spaces and the sign, unlike ReadInteger,
    // which goes back to the start.
    const T* number = p;

    double value = 0;
    // Set by digits on either side of the point, so "5." and ".5" are numbers and "." is not.
    bool any = false;
    for (; IsDecimal(*p); ++p, any = true) value = value * 10 + static_cast<int>(*p - '0');
    if (*p == '.') {
        double scale = 1;
        for (++p; IsDecimal(*p); ++p, any = true) {
            scale *= 0.1;
            value += static_cast<int>(*p - '0') * scale;
        }
    }
    if (!any) {
        if (end) *end = const_cast<T*>(number);
        return 0;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool negativeExponent = false;
        if (*p == '+' || *p == '-') negativeExponent = *p++ == '-';
        // Held far past any finite power; a plain 32-bit sum would wrap 1e4294967297 into 1e1.
        int32_t exponent = 0;
        // Digits past the cap are still consumed, so end lands after the whole exponent.
        // 4294967297 stops growing at 429496, whose power is infinite: the result is infinity, or
        // 0 for a negative exponent.
        for (; IsDecimal(*p); ++p)
            if (exponent < 100000) exponent = exponent * 10 + static_cast<int>(*p - '0');
        // Zero stays zero: 0 times an infinite power would be NaN.
        if (exponent && value != 0) {
            double power = exp10(static_cast<double>(exponent));
            value = negativeExponent ? value / power : value * power;
        }
    }
    if (end) *end = const_cast<T*>(p);
    return negative ? -value : value;
}

// Each unit is copied to exactly one char, so the offset at which strtod stops in the buffer is
// also the offset in text. A leading space ends the copy at once; strtod then sees an empty
// string, and the result is 0 with end at text.
template <typename T>
double LibraryStrtod(const T* text, T** end) {
    char buffer[64];
    int n = 0;
    for (; n < 63; ++n) {
        auto c = static_cast<std::make_unsigned_t<T>>(text[n]);
        // The range holds digits, signs, ',' and '.' as decimal points, and the letters of
        // exponents, hexadecimal floats, inf and nan. The terminator lies below it and so ends the
        // copy.
        if (c < 0x2B || c > 0x7A) break;
        buffer[n] = static_cast<char>(c);
    }
    buffer[n] = 0;
    char* stop = buffer;
    double value = std::strtod(buffer, &stop);
    if (end) *end = const_cast<T*>(text + (stop - buffer));
    return value;
}

}  // namespace

// The 32-bit readers clamp a 64-bit result, so their range is checked in two steps. StrtoU32 on
// "-1" first gets 2^64 - 1, which is above UINT32_MAX, and so returns UINT32_MAX with ERANGE,
// whereas StrtoU64 accepts the same text.
#define QUARN_STDC_NUMBER_PARSE_DEFS(T)                                                                \
    uint64_t StrtoInteger64(const T* text, T** end, int base, bool isUnsigned) {                       \
        return ReadInteger(text, end, base, isUnsigned);                                               \
    }                                                                                                  \
    int32_t StrtoI32(const T* text, T** end, int base) {                                               \
        auto value = static_cast<int64_t>(ReadInteger(text, end, base, false));                        \
        if (value > INT32_MAX || value < INT32_MIN) {                                                  \
            errno = ERANGE;                                                                            \
            return value > 0 ? INT32_MAX : INT32_MIN;                                                  \
        }                                                                                              \
        return static_cast<int32_t>(value);                                                            \
    }                                                                                                  \
    uint32_t StrtoU32(const T* text, T** end, int base) {                                              \
        uint64_t value = ReadInteger(text, end, base, true);                                           \
        if (value > UINT32_MAX) {                                                                      \
            errno = ERANGE;                                                                            \
            return UINT32_MAX;                                                                         \
        }                                                                                              \
        return static_cast<uint32_t>(value);                                                           \
    }                                                                                                  \
    int64_t StrtoI64(const T* text, T** end, int base) {                                               \
        return static_cast<int64_t>(ReadInteger(text, end, base, false));                              \
    }                                                                                                  \
    uint64_t StrtoU64(const T* text, T** end, int base) { return ReadInteger(text, end, base, true); } \
    double StrtodInvariant(const T* text, T** end) { return ReadInvariant(text, end); }

// The templates above have internal linkage; these overloads are what other sources link to, so
// each unit type declared in the header needs its line here.
QUARN_STDC_NUMBER_PARSE_DEFS(char)
QUARN_STDC_NUMBER_PARSE_DEFS(char16_t)
QUARN_STDC_NUMBER_PARSE_DEFS(char32_t)
QUARN_STDC_NUMBER_PARSE_DEFS(wchar_t)

#undef QUARN_STDC_NUMBER_PARSE_DEFS

double Strtod(const char16_t* text, char16_t** end) { return LibraryStrtod(text, end); }
double Strtod(const char32_t* text, char32_t** end) { return LibraryStrtod(text, end); }
double Strtod(const wchar_t* text, wchar_t** end) { return LibraryStrtod(text, end); }

}  // namespace Quarn::StdC
