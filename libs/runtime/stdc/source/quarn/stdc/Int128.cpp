/*
 * Implements 128-bit integers on two 64-bit words, the low one in mPart0 and the high one in
 * mPart1, with arithmetic that wraps modulo 2^128. The base class works on raw bits and unsigned
 * magnitudes: shifts, long division, and conversion from and to floating point and text. The
 * signed type holds two's complement; for division, decimal output and floating point it takes the
 * magnitude, calls the unsigned helper and then puts the sign back. The unsigned type passes its
 * bits straight through.
 */
#include <quarn/stdc/Int128.h>

#include <cctype>
#include <cmath>
#include <cstring>

namespace Quarn::StdC {

// Bit 0 is the lowest bit of the low word; an index outside 0-127 reads as false, and SetBit
// ignores it.
bool Int128Base::GetBit(int index) const {
    if (index < 0 || index > 127) return false;
    return ((index < 64 ? mPart0 >> index : mPart1 >> (index - 64)) & 1) != 0;
}

void Int128Base::SetBit(int index, bool value) {
    if (index < 0 || index > 127) return;
    uint64_t& word = index < 64 ? mPart0 : mPart1;
    uint64_t mask = uint64_t(1) << (index & 63);
    word = value ? word | mask : word & ~mask;
}

namespace {

// Part `index` of `bits` bits, or 0 past the top.
uint64_t GetPart(const uint64_t* words, int bits, int index) {
    // The widths in use divide 64, so a part never straddles the two words. Part 5 of 16 bits
    // starts at bit 80, which is bit 16 of the high word.
    if (index < 0 || index >= 128 / bits) return 0;
    int shift = index * bits;
    // A shift by 64 is undefined in C++, so the full-word mask has its own case.
    uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    return (words[shift / 64] >> (shift % 64)) & mask;
}

void SetPart(uint64_t* words, int bits, int index, uint64_t value) {
    if (index < 0 || index >= 128 / bits) return;
    int shift = index * bits;
    uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    uint64_t& word = words[shift / 64];
    // Clears the old part first, then puts in the value cut to the part's width, so neighbouring
    // parts keep their bits.
    word = (word & ~(mask << (shift % 64))) | ((value & mask) << (shift % 64));
}

}  // namespace

// Both words go through a local array so the helpers can pick one by index; the setter then stores
// both back.
#define QUARN_INT128_PART(N, T)                          \
    T Int128Base::GetPart##N(int index) const {          \
        const uint64_t words[2] = {mPart0, mPart1};      \
        return static_cast<T>(GetPart(words, N, index)); \
    }                                                    \
    void Int128Base::SetPart##N(int index, T value) {    \
        uint64_t words[2] = {mPart0, mPart1};            \
        SetPart(words, N, index, value);                 \
        mPart0 = words[0];                               \
        mPart1 = words[1];                               \
    }
QUARN_INT128_PART(8, uint8_t)
QUARN_INT128_PART(16, uint16_t)
QUARN_INT128_PART(32, uint32_t)
QUARN_INT128_PART(64, uint64_t)
#undef QUARN_INT128_PART

void Int128Base::Negate() {
    // Must be read before the next line changes the low word. The +1 of two's complement carries
    // into the high word only when the low word was 0. Zero and 2^127 both map to themselves.
    bool lowWasZero = mPart0 == 0;
    mPart0 = ~mPart0 + 1;
    mPart1 = lowWasZero ? ~mPart1 + 1 : ~mPart1;
}

Int128Base Int128Base::Add(const Int128Base& a, const Int128Base& b) {
    // An unsigned sum that wrapped is smaller than either operand, which reveals the carry: 2^64 -
    // 1 plus 1 gives low 0 and adds 1 to the high word.
    uint64_t low = a.mPart0 + b.mPart0;
    return Int128Base(low, a.mPart1 + b.mPart1 + (low < a.mPart0 ? 1 : 0));
}

Int128Base Int128Base::Sub(const Int128Base& a, const Int128Base& b) {
    // The borrow is taken from the high word when the low word of b is the larger one.
    return Int128Base(a.mPart0 - b.mPart0, a.mPart1 - b.mPart1 - (a.mPart0 < b.mPart0 ? 1 : 0));
}

Int128Base Int128Base::Mul(const Int128Base& a, const Int128Base& b) {
    // The low words as four 32-bit partial products, the cross products into the high word.
    uint64_t a0 = a.mPart0 & 0xFFFFFFFFu, a1 = a.mPart0 >> 32;
    uint64_t b0 = b.mPart0 & 0xFFFFFFFFu, b1 = b.mPart0 >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Three terms below 2^32 can't overflow 64 bits; whatever passes 32 bits is carried into the
    // high word two lines down.
    uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    uint64_t low = (middle << 32) | (p00 & 0xFFFFFFFFu);
    uint64_t high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
    // Only the low halves of these products still fit below 2^128, and the product of the two high
    // words falls away entirely. The wrapped result is right for two's complement operands too.
    high += a.mPart0 * b.mPart1 + a.mPart1 * b.mPart0;
    return Int128Base(low, high);
}

Int128Base Int128Base::ShiftLeft(const Int128Base& a, int count) {
    // Comes first so that negating the count below is defined even for the smallest int.
    if (count >= 128 || count <= -128) return Int128Base();
    if (count < 0) return ShiftRight(a, -count);
    // Without this, a count of 0 would reach the last line and shift by 64, which is undefined.
    if (count == 0) return a;
    if (count >= 64) return Int128Base(0, a.mPart0 << (count - 64));
    return Int128Base(a.mPart0 << count, (a.mPart1 << count) | (a.mPart0 >> (64 - count)));
}

// Zeros come in at the top, so this is a logical shift: all ones shifted by 1 becomes 2^127 - 1.
Int128Base Int128Base::ShiftRight(const Int128Base& a, int count) {
    if (count >= 128 || count <= -128) return Int128Base();
    if (count < 0) return ShiftLeft(a, -count);
    if (count == 0) return a;
    if (count >= 64) return Int128Base(a.mPart1 >> (count - 64), 0);
    return Int128Base((a.mPart0 >> count) | (a.mPart1 << (64 - count)), a.mPart1 >> count);
}

int Int128Base::CompareUnsigned(const Int128Base& a, const Int128Base& b) {
    if (a.mPart1 != b.mPart1) return a.mPart1 < b.mPart1 ? -1 : 1;
    if (a.mPart0 != b.mPart0) return a.mPart0 < b.mPart0 ? -1 : 1;
    return 0;
}

// Binary long division, one quotient bit per step. For 7 by 2 the partial remainder runs 1, 3 less
// 2, 3 less 2, which leaves quotient 3 and remainder 1. The results are built in locals because
// the inputs are read until the last step.
void Int128Base::DivideUnsigned(const Int128Base& dividend, const Int128Base& divisor, Int128Base& quotient,
                                Int128Base& remainder) {
    // Division by zero leaves both outputs as they were.
    if (divisor.IsZero()) return;
    // Zero needs its own exit, as the count of leading zeros below is undefined for a zero word.
    if (dividend.IsZero()) {
        quotient.SetZero();
        remainder.SetZero();
        return;
    }
    // The comparisons are unsigned, so a divisor of 2^127 (the magnitude of the signed
    // minimum) divides exactly too. Leading zero bits of the dividend leave the partial
    // remainder 0, so the walk starts at the top 1 bit.
    int top = dividend.mPart1 ? 127 - __builtin_clzll(dividend.mPart1) : 63 - __builtin_clzll(dividend.mPart0);
    Int128Base q, r;
    for (int bit = top; bit >= 0; --bit) {
        // A bit shifted out of the top means the partial remainder passed the divisor.
        bool carried = (r.mPart1 >> 63) != 0;
        uint64_t next = (bit < 64 ? dividend.mPart0 >> bit : dividend.mPart1 >> (bit - 64)) & 1;
        r = Int128Base((r.mPart0 << 1) | next, (r.mPart1 << 1) | (r.mPart0 >> 63));
        if (carried || CompareUnsigned(r, divisor) >= 0) {
            // One subtraction is enough: the remainder was below the divisor, so doubled plus one
            // bit it is below twice the divisor. After a carry the wrapped subtraction still gives
            // the true difference.
            r = Sub(r, divisor);
            if (bit < 64) q.mPart0 |= uint64_t(1) << bit;
            else q.mPart1 |= uint64_t(1) << (bit - 64);
        }
    }
    quotient = q;
    remainder = r;
}

Int128Base Int128Base::FromMagnitude(double magnitude) {
    // NaN and the infinities become 0.
    if (!std::isfinite(magnitude)) return Int128Base();
    magnitude = std::trunc(std::fabs(magnitude));
    // The constant is 2^64; the cast to uint64_t is defined only below it.
    if (magnitude < 18446744073709551616.0) return Int128Base(static_cast<uint64_t>(magnitude), 0);
    // From 2^64 up every double is an integer: its 53-bit mantissa moved into place, the
    // bits above 2^128 wrapping away.
    int exponent = 0;
    double fraction = std::frexp(magnitude, &exponent);
    // The fraction lies in [0.5, 1), so scaling by 2^53 gives an exact integer. For 2^64 it is 0.5
    // with exponent 65: mantissa 2^52, shifted left by 12.
    uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    return ShiftLeft(Int128Base(mantissa, 0), exponent - 53);
}

double Int128Base::ToDouble(const Int128Base& magnitude) {
    // Weights the high word by 2^64. Values up to 2^53 convert exactly; larger ones may be
    // rounded.
    return static_cast<double>(magnitude.mPart1) * 18446744073709551616.0 + static_cast<double>(magnitude.mPart0);
}

float Int128Base::ToFloat(const Int128Base& magnitude) {
    return static_cast<float>(magnitude.mPart1) * 18446744073709551616.0f + static_cast<float>(magnitude.mPart0);
}

namespace {

template <typename C>
bool IsTextSpace(C c) {
    if constexpr (sizeof(C) == 1) {
        // isspace accepts only unsigned char values and EOF, so a negative char has to be
        // converted first.
        return std::isspace(static_cast<unsigned char>(c)) != 0;
    } else {
        return c >= 1 && c <= 126 && std::isspace(static_cast<int>(c)) != 0;
    }
}

template <typename C>
int DigitValue(C c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
    return -1;
}

}  // namespace

// Skips white space, takes one sign, settles the base and its prefix, then gathers digits. Only
// bases 2, 10 and 16 are parsed. Overflow isn't reported: the value wraps modulo 2^128.
template <typename C>
Int128Base Int128Base::ParseText(const C* text, const C** end, int base) {
    if (!text) {
        if (end) *end = nullptr;
        return Int128Base();
    }
    const C* p = text;
    while (IsTextSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const C* afterSign = p;

    // These bases set end to the start of the text, while other unsupported ones, such as 8, reach
    // the last branch below and set it to null.
    if (base > 36 || base == 1) {
        if (end) *end = text;
        return Int128Base();
    }
    // The second character is read only after a '0', so an empty text isn't read past its
    // terminator.
    bool hasPrefix = p[0] == '0' && (p[1] == 'b' || p[1] == 'B' || p[1] == 'x' || p[1] == 'X');
    if (base == 0) {
        if (hasPrefix) {
            base = p[1] == 'b' || p[1] == 'B' ? 2 : 16;
        } else if (p[0] == '0') {
            // With base 0 a leading 0 without a prefix, as in "017" or a plain "0", gives zero and
            // a null end, so callers have to check end before using it.
            if (end) *end = nullptr;
            return Int128Base();
        } else {
            base = 10;
        }
    }
    int maxDigits = 0;
    if (base == 2) {
        if (hasPrefix && (p[1] == 'b' || p[1] == 'B')) p += 2;
        maxDigits = 128;
    } else if (base == 16) {
        if (hasPrefix && (p[1] == 'x' || p[1] == 'X')) p += 2;
        maxDigits = 32;
    } else if (base == 10) {
        // 2^128 - 1 has 39 digits. Leading zeros count towards the limit, and parsing stops at the
        // limit even if more digits follow.
        maxDigits = 39;
    } else {
        if (end) *end = nullptr;
        return Int128Base();
    }

    Int128Base value;
    const C* digits = p;
    int count = 0;
    for (; count < maxDigits; ++count, ++p) {
        int d = DigitValue(*p);
        if (d < 0 || d >= base) break;
        // Horner's rule gives the same wrapped sum as adding digit times a wrapping power.
        if (base == 2) value = Add(ShiftLeft(value, 1), Int128Base(uint64_t(d), 0));
        else if (base == 16) value = Add(ShiftLeft(value, 4), Int128Base(uint64_t(d), 0));
        else value = Add(Mul(value, Int128Base(10, 0)), Int128Base(uint64_t(d), 0));
    }
    // With no digit read, end goes back to just after the sign, before any prefix: for "0x" in
    // base 16 it points at the '0'.
    if (end) *end = count ? digits + count : afterSign;
    // Runs for the unsigned type as well, where "-1" becomes 2^128 - 1.
    if (negative) value.Negate();
    return value;
}

// The caller's buffer must hold the longest form: 131 characters for binary with prefix and
// terminator, 35 for hexadecimal, 41 for decimal. A base other than 2, 10 or 16 writes an empty
// text.
char* Int128Base::WriteText(const Int128Base& value, bool negative, char* buffer, char** end, int base,
                            int leadingZeros, int prefix) {
    char* out = buffer;
    if (base == 16 || base == 2) {
        int bitsPerDigit = base == 16 ? 4 : 1;
        int digits = 128 / bitsPerDigit;
        // The two bases read the option differently: hexadecimal has its prefix unless the value
        // is 2, binary only when it is 1. The leading zeros below follow the same pattern.
        if (base == 16 ? prefix != 2 : prefix == 1) {
            *out++ = '0';
            *out++ = base == 16 ? 'x' : 'b';
        }
        bool allDigits = base == 16 ? leadingZeros != 2 : leadingZeros == 1;
        int first = digits - 1;
        // Stops at digit 0, so a zero value still prints one digit; 0x1F starts at digit 1 and
        // prints 1f.
        if (!allDigits)
            while (first > 0 && ((ShiftRight(value, first * bitsPerDigit).mPart0 & (base - 1)) == 0)) --first;
        for (int i = first; i >= 0; --i)
            *out++ = "0123456789abcdef"[ShiftRight(value, i * bitsPerDigit).mPart0 & (base - 1)];
    } else if (base == 10) {
        // Hexadecimal and binary never write a sign; they show the stored bits, so -1 prints as 32
        // times f.
        if (negative) *out++ = '-';
        char reversed[40];
        int n = 0;
        Int128Base rest = value;
        // Digits come out lowest first, 305 as 5, 0, 3, and are then copied backwards. Testing at
        // the end lets zero yield its one digit.
        do {
            Int128Base q, r;
            DivideUnsigned(rest, Int128Base(10, 0), q, r);
            reversed[n++] = static_cast<char>('0' + r.mPart0);
            rest = q;
        } while (!rest.IsZero());
        while (n) *out++ = reversed[--n];
    }
    *out = 0;
    if (end) *end = out;
    return buffer;
}

char32_t* Int128Base::WidenText(char32_t* buffer, char32_t** end, const char* text, size_t length) {
    // The length leaves out the terminator, and the inclusive bound copies it too.
    for (size_t i = 0; i <= length; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
    if (end) *end = buffer + length;
    return buffer;
}

// Signed

Int128::Int128(float value) : Int128(static_cast<double>(value)) {}

// The magnitude is cut towards zero before the sign is applied, so -2.7 becomes -2.
Int128::Int128(double value) : Int128Ops(FromMagnitude(value)) {
    if (value < 0) Negate();
}

Int128& Int128::FromText(const char* text, const char** end, int base) {
    static_cast<Int128Base&>(*this) = ParseText(text, end, base);
    return *this;
}

Int128& Int128::FromText(const char32_t* text, const char32_t** end, int base) {
    static_cast<Int128Base&>(*this) = ParseText(text, end, base);
    return *this;
}

char* Int128::ToText(char* buffer, char** end, int base, int leadingZeros, int prefix) const {
    if (base == 10 && IsNegative()) {
        // The magnitude of the minimum, 2^127, reads right as an unsigned value.
        Int128 magnitude = -*this;
        return WriteText(magnitude, true, buffer, end, base, leadingZeros, prefix);
    }
    return WriteText(*this, false, buffer, end, base, leadingZeros, prefix);
}

char32_t* Int128::ToText(char32_t* buffer, char32_t** end, int base, int leadingZeros, int prefix) const {
    // Room for the longest text, binary with prefix, which takes 131 characters including the
    // terminator.
    char text[132];
    char* textEnd = nullptr;
    ToText(text, &textEnd, base, leadingZeros, prefix);
    return WidenText(buffer, end, text, static_cast<size_t>(textEnd - text));
}

// Divides the magnitudes, so the quotient is cut towards zero and the remainder stays a magnitude:
// -7 by 2 gives -3 and 1. A zero divisor leaves both outputs unchanged.
void Int128::DivideWithRemainder(const Int128& dividend, const Int128& divisor, Int128& quotient, Int128& remainder) {
    Int128 a = dividend.IsNegative() ? -dividend : dividend;
    Int128 b = divisor.IsNegative() ? -divisor : divisor;
    if (b.IsZero()) return;
    DivideUnsigned(a, b, quotient, remainder);
    // The signs are read after the outputs were written, so quotient and remainder must be
    // different objects from the dividend and divisor.
    if (dividend.IsNegative() != divisor.IsNegative()) quotient.Negate();
}

int Int128::Compare(const Int128& other) const {
    if (IsNegative() != other.IsNegative()) return IsNegative() ? -1 : 1;
    // With equal signs two's complement sorts like unsigned values: -2 ends in FE and -1 in FF.
    return CompareUnsigned(*this, other);
}

float Int128::AsFloat() const { return IsNegative() ? -ToFloat(-*this) : ToFloat(*this); }

double Int128::AsDouble() const { return IsNegative() ? -ToDouble(-*this) : ToDouble(*this); }

// Unsigned

Uint128::Uint128(float value) : Uint128(static_cast<double>(value)) {}

// Takes the magnitude and drops the sign: -3.5 becomes 3.
Uint128::Uint128(double value) : Int128Ops(FromMagnitude(value)) {}

Uint128& Uint128::FromText(const char* text, const char** end, int base) {
    static_cast<Int128Base&>(*this) = ParseText(text, end, base);
    return *this;
}

Uint128& Uint128::FromText(const char32_t* text, const char32_t** end, int base) {
    static_cast<Int128Base&>(*this) = ParseText(text, end, base);
    return *this;
}

char* Uint128::ToText(char* buffer, char** end, int base, int leadingZeros, int prefix) const {
    return WriteText(*this, false, buffer, end, base, leadingZeros, prefix);
}

char32_t* Uint128::ToText(char32_t* buffer, char32_t** end, int base, int leadingZeros, int prefix) const {
    char text[132];
    char* textEnd = nullptr;
    ToText(text, &textEnd, base, leadingZeros, prefix);
    return WidenText(buffer, end, text, static_cast<size_t>(textEnd - text));
}

void Uint128::DivideWithRemainder(const Uint128& dividend, const Uint128& divisor, Uint128& quotient,
                                  Uint128& remainder) {
    DivideUnsigned(dividend, divisor, quotient, remainder);
}

int Uint128::Compare(const Uint128& other) const { return CompareUnsigned(*this, other); }

}  // namespace Quarn::StdC
