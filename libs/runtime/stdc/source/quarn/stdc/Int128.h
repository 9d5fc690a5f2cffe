// Signed and unsigned 128-bit integers built from two 64-bit words. All arithmetic wraps modulo
// 2^128; division by zero gives 0; the remainder is that of the magnitudes, so it is never
// negative; right shifts are logical in both types; shift counts of 128 or more give 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Quarn::StdC {

class Int128Base {
public:
    constexpr Int128Base() = default;
    constexpr Int128Base(uint64_t low, uint64_t high) : mPart0(low), mPart1(high) {}
    constexpr Int128Base(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3)
        : mPart0(uint64_t(p1) << 32 | p0), mPart1(uint64_t(p3) << 32 | p2) {}

    // Bits and parts; part 0 is the lowest. Indexes outside the range read 0 and write nothing.
    bool GetBit(int index) const;
    void SetBit(int index, bool value);
    uint8_t GetPart8(int index) const;
    void SetPart8(int index, uint8_t value);
    uint16_t GetPart16(int index) const;
    void SetPart16(int index, uint16_t value);
    uint32_t GetPart32(int index) const;
    void SetPart32(int index, uint32_t value);
    uint64_t GetPart64(int index) const;
    void SetPart64(int index, uint64_t value);

    void SetZero() { mPart0 = mPart1 = 0; }
    // Two's complement in place.
    void Negate();

    bool IsZero() const { return (mPart0 | mPart1) == 0; }
    explicit operator bool() const { return !IsZero(); }

    uint8_t AsUint8() const { return static_cast<uint8_t>(mPart0); }
    uint16_t AsUint16() const { return static_cast<uint16_t>(mPart0); }
    uint64_t AsUint64() const { return mPart0; }

protected:
    template <typename I>
    static constexpr uint64_t SignWord(I value) {
        if constexpr (std::is_signed_v<I>) return value < 0 ? ~uint64_t(0) : 0;
        else return 0;
    }

    // Word helpers shared by both types.
    static Int128Base Add(const Int128Base& a, const Int128Base& b);
    static Int128Base Sub(const Int128Base& a, const Int128Base& b);
    static Int128Base Mul(const Int128Base& a, const Int128Base& b);
    static Int128Base ShiftLeft(const Int128Base& a, int count);
    static Int128Base ShiftRight(const Int128Base& a, int count);
    static int CompareUnsigned(const Int128Base& a, const Int128Base& b);
    // Restoring shift-and-subtract; a zero divisor leaves quotient and remainder alone.
    static void DivideUnsigned(const Int128Base& dividend, const Int128Base& divisor, Int128Base& quotient,
                               Int128Base& remainder);
    static Int128Base FromMagnitude(double magnitude);
    static double ToDouble(const Int128Base& magnitude);
    static float ToFloat(const Int128Base& magnitude);
    // Reads text as FromText describes.
    template <typename C>
    static Int128Base ParseText(const C* text, const C** end, int base);
    // Writes the magnitude (or the bits, in bases 2 and 16) as ToText describes.
    static char* WriteText(const Int128Base& value, bool negative, char* buffer, char** end, int base, int leadingZeros,
                           int prefix);
    static char32_t* WidenText(char32_t* buffer, char32_t** end, const char* text, size_t length);

    uint64_t mPart0 = 0;  // bits 0 to 63
    uint64_t mPart1 = 0;  // bits 64 to 127
};

// The operators both types share, returning the derived type.
template <typename T>
class Int128Ops : public Int128Base {
public:
    using Int128Base::Int128Base;
    constexpr Int128Ops() = default;
    constexpr explicit Int128Ops(const Int128Base& words) : Int128Base(words) {}

    friend T operator+(const T& a, const T& b) { return T(Add(a, b)); }
    friend T operator-(const T& a, const T& b) { return T(Sub(a, b)); }
    friend T operator*(const T& a, const T& b) { return T(Mul(a, b)); }
    friend T operator/(const T& a, const T& b) {
        T q, r;
        T::DivideWithRemainder(a, b, q, r);
        return q;
    }
    friend T operator%(const T& a, const T& b) {
        T q, r;
        T::DivideWithRemainder(a, b, q, r);
        return r;
    }
    friend T operator&(const T& a, const T& b) { return T(Int128Base(a.mPart0 & b.mPart0, a.mPart1 & b.mPart1)); }
    friend T operator|(const T& a, const T& b) { return T(Int128Base(a.mPart0 | b.mPart0, a.mPart1 | b.mPart1)); }
    friend T operator^(const T& a, const T& b) { return T(Int128Base(a.mPart0 ^ b.mPart0, a.mPart1 ^ b.mPart1)); }
    friend T operator<<(const T& a, int count) { return T(ShiftLeft(a, count)); }
    friend T operator>>(const T& a, int count) { return T(ShiftRight(a, count)); }
    friend bool operator==(const T& a, const T& b) { return a.mPart0 == b.mPart0 && a.mPart1 == b.mPart1; }
    friend bool operator!=(const T& a, const T& b) { return !(a == b); }
    friend bool operator<(const T& a, const T& b) { return a.Compare(b) < 0; }
    friend bool operator<=(const T& a, const T& b) { return a.Compare(b) <= 0; }
    friend bool operator>(const T& a, const T& b) { return a.Compare(b) > 0; }
    friend bool operator>=(const T& a, const T& b) { return a.Compare(b) >= 0; }

    T& operator+=(const T& b) { return Self() = Self() + b; }
    T& operator-=(const T& b) { return Self() = Self() - b; }
    T& operator*=(const T& b) { return Self() = Self() * b; }
    T& operator/=(const T& b) { return Self() = Self() / b; }
    T& operator%=(const T& b) { return Self() = Self() % b; }
    T& operator&=(const T& b) { return Self() = Self() & b; }
    T& operator|=(const T& b) { return Self() = Self() | b; }
    T& operator^=(const T& b) { return Self() = Self() ^ b; }
    T& operator<<=(int count) { return Self() = Self() << count; }
    T& operator>>=(int count) { return Self() = Self() >> count; }

    T operator-() const {
        T r = Self();
        r.Negate();
        return r;
    }
    T operator+() const { return Self(); }
    T operator~() const { return T(Int128Base(~mPart0, ~mPart1)); }
    T& operator++() { return Self() += T(Int128Base(1, 0)); }
    T& operator--() { return Self() -= T(Int128Base(1, 0)); }
    T operator++(int) {
        T old = Self();
        ++Self();
        return old;
    }
    T operator--(int) {
        T old = Self();
        --Self();
        return old;
    }

    int8_t AsInt8() const { return static_cast<int8_t>(mPart0); }
    int16_t AsInt16() const { return static_cast<int16_t>(mPart0); }
    int32_t AsInt32() const { return static_cast<int32_t>(mPart0); }

private:
    T& Self() { return static_cast<T&>(*this); }
    const T& Self() const { return static_cast<const T&>(*this); }
};

class Int128 : public Int128Ops<Int128> {
public:
    constexpr Int128() = default;
    constexpr explicit Int128(const Int128Base& words) : Int128Ops(words) {}
    constexpr Int128(uint64_t low, uint64_t high) : Int128Ops(low, high) {}
    constexpr Int128(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3) : Int128Ops(p0, p1, p2, p3) {}
    // Signed integers are sign-extended, unsigned ones zero-extended.
    template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
    constexpr Int128(I value) : Int128Ops(static_cast<uint64_t>(value), SignWord(value)) {}
    // Truncated toward zero; infinities and NaN give 0.
    Int128(float value);
    Int128(double value);
    Int128(const char* text, int base) { FromText(text, nullptr, base); }
    Int128(const char32_t* text, int base) { FromText(text, nullptr, base); }

    // Leading white space, an optional sign, then digits (base 0 chooses by the prefix). *end
    // (when given) is set after the digits used, or to null when the text can't be read in
    // that base.
    Int128& FromText(const char* text, const char** end, int base);
    Int128& FromText(const char32_t* text, const char32_t** end, int base);
    // Writes into a buffer of at least 131 units; leadingZeros and prefix take 0 (the base's
    // default), 1 (on) or 2 (off). Returns the buffer; *end gets the terminator's position.
    char* ToText(char* buffer, char** end, int base, int leadingZeros = 0, int prefix = 0) const;
    char32_t* ToText(char32_t* buffer, char32_t** end, int base, int leadingZeros = 0, int prefix = 0) const;

    static void DivideWithRemainder(const Int128& dividend, const Int128& divisor, Int128& quotient, Int128& remainder);

    int Compare(const Int128& other) const;
    bool IsNegative() const { return (mPart1 >> 63) != 0; }
    bool IsNonNegative() const { return !IsNegative(); }
    float AsFloat() const;
    double AsDouble() const;
};

class Uint128 : public Int128Ops<Uint128> {
public:
    constexpr Uint128() = default;
    constexpr explicit Uint128(const Int128Base& words) : Int128Ops(words) {}
    constexpr Uint128(uint64_t low, uint64_t high) : Int128Ops(low, high) {}
    constexpr Uint128(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3) : Int128Ops(p0, p1, p2, p3) {}
    template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
    constexpr Uint128(I value) : Int128Ops(static_cast<uint64_t>(value), SignWord(value)) {}
    // The magnitude, truncated toward zero (-5.0 gives 5); infinities and NaN give 0.
    Uint128(float value);
    Uint128(double value);
    Uint128(const char* text, int base) { FromText(text, nullptr, base); }
    Uint128(const char32_t* text, int base) { FromText(text, nullptr, base); }

    Uint128& FromText(const char* text, const char** end, int base);
    Uint128& FromText(const char32_t* text, const char32_t** end, int base);
    char* ToText(char* buffer, char** end, int base, int leadingZeros = 0, int prefix = 0) const;
    char32_t* ToText(char32_t* buffer, char32_t** end, int base, int leadingZeros = 0, int prefix = 0) const;

    static void DivideWithRemainder(const Uint128& dividend, const Uint128& divisor, Uint128& quotient,
                                    Uint128& remainder);

    int Compare(const Uint128& other) const;
    bool IsNegative() const { return false; }
    bool IsNonNegative() const { return true; }
    int64_t AsInt64() const { return static_cast<int64_t>(mPart0); }
    float AsFloat() const { return ToFloat(*this); }
    double AsDouble() const { return ToDouble(*this); }
};

static_assert(sizeof(Int128) == 16 && sizeof(Uint128) == 16);

}  // namespace Quarn::StdC
