/*
 * Writes integers and doubles as text. The integer functions reduce a value to a magnitude and a
 * minus flag for WriteMagnitude. Doubles pass through Convert, which yields bare digits, a decimal
 * position and a sign; FloatToText builds on it through FixedText, adding the minus, the point
 * and, where chosen, an exponent. The wide forms of the double functions run the char code in a
 * local buffer and widen the result unit by unit.
 */
#include <quarn/stdc/NumberText.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace Quarn::StdC {
namespace {

// The two digits of v start at offset 2 * v: 42 is at 84.
constexpr char kDigitPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
constexpr char kDigits36[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Takes twelve digits off at a time to save divisions: 10^12 becomes 1 with n = 13. Zero counts as
// one digit, which WriteMagnitude relies on to place the terminator.
int CountDecimalDigits(uint64_t v) {
    int n = 1;
    while (v >= 1000000000000ULL) {
        v /= 1000000000000ULL;
        n += 12;
    }
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

template <typename T>
T* WriteMagnitude(T* dest, uint64_t v, int base, bool negative) {
    if (base < 2 || base > 36) {
        dest[0] = 0;
        return dest;
    }
    T* p = dest;
    if (negative) *p++ = '-';
    // Knowing the length first lets the char decimal path write straight into place from the end,
    // two digits per division. For 12345, n is 5: "45" goes to p[3] and p[4], "23" to p[1] and
    // p[2], and the 1 left over to p[0].
    if constexpr (std::is_same_v<T, char>) {
        if (base == 10) {
            int n = CountDecimalDigits(v);
            p[n] = 0;
            while (v >= 100) {
                unsigned i = static_cast<unsigned>(v % 100) * 2;
                v /= 100;
                p[--n] = kDigitPairs[i + 1];
                p[--n] = kDigitPairs[i];
            }
            // Here v is below 100 and exactly its one or two digits are still open at the front.
            if (v >= 10) {
                p[1] = kDigitPairs[v * 2 + 1];
                p[0] = kDigitPairs[v * 2];
            } else {
                p[0] = static_cast<char>('0' + v);
            }
            return dest;
        }
    }
    T* start = p;
    // Runs at least once, so 0 gives "0". The digits come out lowest first and are reversed
    // afterwards; start lies after the minus, which stays in front.
    do {
        *p++ = static_cast<T>(kDigits36[v % static_cast<unsigned>(base)]);
        v /= static_cast<unsigned>(base);
    } while (v);
    *p = 0;
    std::reverse(start, p);
    return dest;
}

// 0.01 as a float, widened: the bias that keeps (int)(f * 10) from falling one digit short.
const double kDigitBias = static_cast<double>(0.01f);

// Rounds the digits buf[0, count) up by one in the last place; true on a carry out of the first.
bool RoundUp(char* buf, int count) {
    for (int i = count - 1; i >= 0; --i) {
        if (buf[i] != '9') {
            ++buf[i];
            return false;
        }
        buf[i] = '0';
    }
    // Every digit was 9 and is now 0, so the caller has to supply the leading 1. A count of 0 also
    // ends here, which Convert uses to round an empty digit string up to "1".
    return true;
}

// The digits stand for 0.DIGITS times 10^decpt. For 0.0625, three significant digits give "625"
// with decpt -1, while fixed mode with four fraction digits keeps the leading zero: "0625" with
// decpt 0.
char* Convert(int count, int* decpt, int* sign, char* buf, double value, bool fixed) {
    *decpt = 0;
    if (std::isinf(value)) {
        std::memcpy(buf, "INF", 4);
        return buf;
    }
    if (std::isnan(value)) {
        std::memcpy(buf, "NAN", 4);
        return buf;
    }
    if (count < 0) count = 0;
    *sign = std::signbit(value) ? 1 : 0;
    double v = std::fabs(value);
    double ip;
    double fr = std::modf(v, &ip);

    // Integer digits, least significant first, ending at offset 349.
    int n = 0;
    // The largest double has 309 integer digits, so writing down from offset 349 stays inside the
    // buffer. The digits are then moved to the front, where the fraction digits are appended.
    if (ip != 0) {
        char* p = buf + 349;
        do {
            double f = std::modf(ip / 10, &ip);
            // For 123, ip / 10 leaves a fraction near 0.3; with the bias it becomes about 3.1 and
            // truncates to 3 even if the fraction came out slightly low. The min below guards the
            // other side, as a fraction of 0.995 would give 10.
            int d = static_cast<int>((f + kDigitBias) * 10);
            *p-- = static_cast<char>('0' + std::min(d, 9));
            ++n;
        } while (ip != 0);
        std::memmove(buf, p + 1, static_cast<size_t>(n));
    }
    *decpt = n;
    int produced = n;
    // More integer digits than asked for: the first dropped digit alone decides the rounding. With
    // count 3, 12345 gives "123" and decpt 5; 9996 turns "999" into "000", then "100", and decpt
    // goes from 4 to 5. With count 0, a value of 7 rounds to the single digit "1" with decpt 2.
    if (!fixed && n > count) {
        if (buf[count] >= '5' && RoundUp(buf, count)) {
            if (count) buf[0] = '1';
            else buf[count++] = '1';
            ++*decpt;
        }
        buf[count] = 0;
        return buf;
    }

    int limit = fixed ? n + std::min(count, 16) : count;
    bool significant = n > 0;
    while (produced < limit && fr != 0) {
        double d;
        fr = std::modf(fr * 10, &d);
        // Zeros before the first significant digit are not stored; each one moves the decimal
        // position down instead. Fixed mode skips this, since its digits are counted from the
        // point.
        if (!fixed && !significant) {
            if (d == 0) {
                --*decpt;
                continue;
            }
            significant = true;
        }
        buf[produced++] = static_cast<char>('0' + static_cast<int>(d));
    }
    // What is left of fr decides the last digit, and an exact half goes up.
    if (fr != 0 && fr * 10 >= 5) {
        if (RoundUp(buf, produced)) {
            // A carry lengthens the text in fixed mode: 9.96 with one fraction digit goes from
            // "99" to "100" with decpt 2, read as 10.0. With significant digits the length stays:
            // two digits give "10" with decpt 2.
            if (fixed || produced == 0) {
                std::memmove(buf + 1, buf, static_cast<size_t>(produced));
                ++produced;
            }
            buf[0] = '1';
            ++*decpt;
        }
    }
    // Uses decpt after a possible carry, so the added integer digit does not cost a fraction
    // digit. The fill also supplies the zeros when the fraction ended early or passed its
    // sixteenth digit.
    int total = fixed ? *decpt + count : count;
    while (produced < total) buf[produced++] = '0';
    buf[produced] = 0;
    return buf;
}

template <typename T>
T* WideConvert(int count, int* decpt, int* sign, T* buffer, double value, bool fixed) {
    char local[352];
    if (count > 349) count = 349;
    if (fixed && std::isfinite(value) && std::fabs(value) >= 1) {
        // Integer digits plus the fraction digits, a carry digit and the terminator must fit.
        int intDigits = static_cast<int>(std::floor(std::log10(std::fabs(value)))) + 2;
        // For 5e300, intDigits is 300 + 2 = 302, one more than the 301 real digits to allow for a
        // carry, which leaves room for 48 fraction digits.
        count = std::min(count, std::max(0, 350 - intDigits));
    }
    Convert(count, decpt, sign, local, value, fixed);
    size_t i = 0;
    for (; local[i]; ++i) buffer[i] = static_cast<T>(local[i]);
    buffer[i] = 0;
    return buffer;
}

// Appends to a buffer of fixed size, holding the last place back for the terminator. A refused Put
// terminates the text, so what was written until then is a valid string; a successful one does
// not, so whoever finishes the text writes the 0. The capacity must be at least 1.
struct TextOut {
    char* dest;
    int capacity;
    int pos = 0;
    bool Put(char c) {
        if (pos + 1 >= capacity) {
            dest[capacity - 1] = 0;
            return false;
        }
        dest[pos++] = c;
        return true;
    }
};

// Writes plain decimal text without trailing fraction zeros: 2.5 at precision 4 gives digits
// "25000", of which only "2.5" is written, and 3.0 becomes "3". The value must be finite, since
// Convert would give letters instead of digits. The sign follows the sign bit, so -0.0 becomes
// "-0".
bool FixedText(char* dest, int capacity, int precision, double value) {
    if (capacity < 1) return false;
    char digits[400];
    int decpt = 0, sign = 0;
    // Past sixteen fraction digits Fcvt only adds zeros, which are never written.
    Fcvt(std::min(precision, 16), &decpt, &sign, digits, value);
    TextOut out{dest, capacity};
    if (sign && !out.Put('-')) return false;
    if (decpt <= 0) {
        if (!out.Put('0')) return false;
    } else {
        for (int i = 0; i < decpt; ++i)
            if (!out.Put(digits[i])) return false;
    }
    int last = -1;
    int fraction = std::min(precision, 16);
    // Fcvt always delivers these fraction digits, zeros included, so digits[decpt + i] is within
    // the string. If last stays -1 there is no fraction and no point is written.
    for (int i = 0; i < fraction; ++i)
        if (digits[decpt + i] != '0') last = i;
    if (last >= 0 && precision > 0) {
        if (!out.Put('.')) return false;
        int point = out.pos - 1;
        for (int i = 0; i <= last; ++i) {
            if (!out.Put(digits[decpt + i])) {
                // The cut may fall after zeros that only mattered for a later digit: 1.2003 in a
                // capacity of 5 stops at "1.20" and is shortened to "1.2". The loop never removes
                // the point itself.
                int end = out.pos;
                while (end - 1 > point && dest[end - 1] == '0') --end;
                dest[end] = 0;
                return false;
            }
        }
    }
    dest[out.pos] = 0;
    return true;
}

bool SpecialText(char* dest, int capacity, double value) {
    TextOut out{dest, capacity};
    if (std::signbit(value) && !out.Put('-')) return false;
    for (const char* s = std::isnan(value) ? "nan" : "inf"; *s; ++s)
        if (!out.Put(*s)) return false;
    dest[out.pos] = 0;
    return true;
}

template <typename T>
T* WideFloatToText(T* dest, int capacity, int precision, bool exponentAllowed, double value) {
    if (capacity < 1) return nullptr;
    // Every text fits in 420 characters, so a larger capacity behaves like this one.
    char local[420];
    char* r = FloatToText(local, std::min(capacity, 420), precision, exponentAllowed, value);
    size_t i = 0;
    for (; local[i]; ++i) dest[i] = static_cast<T>(static_cast<unsigned char>(local[i]));
    dest[i] = 0;
    return r ? dest : nullptr;
}

template <typename T>
size_t WideTrimFloatText(T* text, size_t length) {
    // A length of -1 means the text is terminated and has to be measured. That happens here
    // because the char version measures with strlen, which cannot count wider units.
    if (length == (size_t)-1) {
        length = 0;
        while (text[length]) ++length;
    }
    if (length == 0) return 0;
    char local[64];
    size_t n = std::min<size_t>(length, 63);
    for (size_t i = 0; i < n; ++i) local[i] = static_cast<char>(text[i]);
    local[n] = 0;
    size_t r = TrimFloatText(local, n);
    for (size_t i = 0; i < r; ++i) text[i] = static_cast<T>(static_cast<unsigned char>(local[i]));
    text[r] = 0;
    return r;
}

}  // namespace

char* U64ToDecimalText(uint64_t value, char* dest) { return WriteMagnitude(dest, value, 10, false); }

// The magnitude is negated as unsigned: INT32_MIN has bits 0x80000000, and 0 - bits gives
// 2147483648, which a signed negation could not hold.
#define QUARN_STDC_INT_TEXT_DEFS(T)                                                              \
    T* I32ToText(int32_t v, T* dest, int base) {                                                 \
        bool neg = base == 10 && v < 0;                                                          \
        uint32_t bits = static_cast<uint32_t>(v);                                                \
        return WriteMagnitude(dest, neg ? 0u - bits : bits, base, neg);                          \
    }                                                                                            \
    T* U32ToText(uint32_t v, T* dest, int base) { return WriteMagnitude(dest, v, base, false); } \
    T* I64ToText(int64_t v, T* dest, int base) {                                                 \
        bool neg = base == 10 && v < 0;                                                          \
        uint64_t bits = static_cast<uint64_t>(v);                                                \
        return WriteMagnitude(dest, neg ? 0ull - bits : bits, base, neg);                        \
    }                                                                                            \
    T* U64ToText(uint64_t v, T* dest, int base) { return WriteMagnitude(dest, v, base, false); }

QUARN_STDC_INT_TEXT_DEFS(char)
QUARN_STDC_INT_TEXT_DEFS(char16_t)
QUARN_STDC_INT_TEXT_DEFS(char32_t)
QUARN_STDC_INT_TEXT_DEFS(wchar_t)

#undef QUARN_STDC_INT_TEXT_DEFS

char* Ecvt(int digits, int* decpt, int* sign, char* buffer, double value) {
    return Convert(digits, decpt, sign, buffer, value, false);
}

char* Fcvt(int fractionDigits, int* decpt, int* sign, char* buffer, double value) {
    return Convert(fractionDigits, decpt, sign, buffer, value, true);
}

#define QUARN_STDC_CVT_DEFS(T)                                                 \
    T* Ecvt(int digits, int* decpt, int* sign, T* buffer, double value) {      \
        return WideConvert(digits, decpt, sign, buffer, value, false);         \
    }                                                                          \
    T* Fcvt(int digits, int* decpt, int* sign, T* buffer, double value) {      \
        return WideConvert(digits, decpt, sign, buffer, value, true);          \
    }                                                                          \
    T* FloatToText(T* dest, int capacity, int precision, bool exp, double v) { \
        return WideFloatToText(dest, capacity, precision, exp, v);             \
    }                                                                          \
    size_t TrimFloatText(T* text, size_t length) { return WideTrimFloatText(text, length); }

QUARN_STDC_CVT_DEFS(char16_t)
QUARN_STDC_CVT_DEFS(char32_t)
QUARN_STDC_CVT_DEFS(wchar_t)

#undef QUARN_STDC_CVT_DEFS

char* FloatToText(char* dest, int capacity, int precision, bool exponentAllowed, double value) {
    // The capacity includes the terminator. Null means that the text did not fit.
    if (capacity < 1) return nullptr;
    if (precision < 0) precision = 0;
    if (!std::isfinite(value)) return SpecialText(dest, capacity, value) ? dest : nullptr;
    if (exponentAllowed) {
        int e = 0;
        bool useExponent = false;
        // Zero is kept apart because log10(0) is minus infinity and has no int value. At precision
        // 0 with exponents allowed it becomes "0e+0", otherwise "0".
        if (value != 0) {
            e = static_cast<int>(std::floor(std::log10(std::fabs(value))));
            // At precision 6, 1234567 has e = 6 and becomes "1.234567e+6"; 0.0005 has e = -4 and
            // stays plain, while 0.00005 has e = -5 and becomes "5e-5".
            useExponent = e >= precision || e < -4;
        } else {
            useExponent = precision < 1;
        }
        if (useExponent) {
            // 10^-e overflows for the smallest values; scale in two steps there.
            double mantissa = e < -300 ? value * 1e300 * std::pow(10.0, -e - 300) : value * std::pow(10.0, -e);
            int magnitude = e < 0 ? -e : e;
            char expDigits[8];
            I32ToText(magnitude, expDigits, 10);
            int expLength = static_cast<int>(std::strlen(expDigits));
            // Holds back room for 'e', the sign and the exponent digits; the terminator is already
            // in FixedText's share. "1.5e+7" in a capacity of 7 leaves 7 - 2 - 1 = 4, just enough
            // for "1.5" and its 0. A share below 1 is refused by FixedText.
            if (!FixedText(dest, capacity - 2 - expLength, precision, mantissa)) return nullptr;
            size_t pos = std::strlen(dest);
            dest[pos++] = 'e';
            dest[pos++] = e < 0 ? '-' : '+';
            std::memcpy(dest + pos, expDigits, static_cast<size_t>(expLength) + 1);
            return dest;
        }
    }
    return FixedText(dest, capacity, precision, value) ? dest : nullptr;
}

// Shortens the text in place and returns the new length. text[length] must be the terminator,
// because the moves below carry it along.
size_t TrimFloatText(char* text, size_t length) {
    if (length == (size_t)-1) length = std::strlen(text);
    if (length == 0) return 0;
    size_t dot = (size_t)-1, exp = (size_t)-1;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '.') dot = i;
        else if (text[i] == 'e' || text[i] == 'E') exp = i;
    }
    if (dot != (size_t)-1) {
        // Only zeros before the exponent may go: "1.500e+10" has its mantissa end at 5 and cut at
        // 3, and moving the tail down gives "1.5e+10". Without a point nothing is cut, so "100"
        // keeps its zeros.
        size_t mantissaEnd = exp != (size_t)-1 && exp > dot ? exp : length;
        size_t cut = mantissaEnd;
        while (cut > dot + 1 && text[cut - 1] == '0') --cut;
        if (cut != mantissaEnd) {
            std::memmove(text + cut, text + mantissaEnd, length - mantissaEnd + 1);
            length -= mantissaEnd - cut;
        }
        // "2.000" has become "2." by now and loses the point as well.
        if (dot == length - 1) text[--length] = 0;
    }
    bool allZero = true;
    for (size_t i = 0; i < length; ++i)
        if (text[i] != '0' && text[i] != '.') allZero = false;
    // Handled before the leading zero is dropped, so that zero in any spelling, such as "000",
    // ends as "0".
    if (allZero) {
        text[0] = '0';
        text[1] = 0;
        return 1;
    }
    // "0.25" becomes ".25"; moving length units takes the terminator too. With a minus in front
    // the test fails, so "-0.25" keeps its zero.
    if (length >= 3 && text[0] == '0' && text[1] == '.') {
        std::memmove(text, text + 1, length);
        --length;
    }
    return length;
}

}  // namespace Quarn::StdC
