// The integer and float readers of the formatted-input engine.
#include <quarn/stdc/CharTable.h>
#include <quarn/stdc/Scanf.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Quarn::StdC {
namespace {

// Units 9-13, 32 and 160; units above 255 never.
inline bool IsWhite(int c) { return c >= 0 && (CharClassOf(c) & kCharSpace) != 0; }
inline bool IsDecimal(int c) { return c >= '0' && c <= '9'; }
// The end marker -1 passes through unchanged, so it can never match a letter of a word.
inline int Lower(int c) { return c >= 0 ? CharToLower(c) : c; }

// '0'-'9' and the ASCII letters; 99 for anything else.
inline int DigitValue(int c) {
    if (IsDecimal(c)) return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 is above the largest base, 36, so one comparison with the base ends a digit run on
    // punctuation, white space and the end marker alike.
    return 99;
}

constexpr double kPowersOfTen[18] = {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1,  1e2,
                                     1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9, 1e10, 1e11};

// The NaN the float reader gives: every bit but the sign set.
double ScanNaN(bool negative) {
    uint64_t bits = negative ? ~uint64_t(0) : ~uint64_t(0) >> 1;
    double value;
    // Copying the bytes moves the bit pattern into the double without breaking the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// One reader walk: counts every read, and the reads that count against the width.
struct Walk {
    ScanfReader reader;
    void* context;
    int32_t width;
    int64_t reads = 0;
    int64_t taken = 0;  // units of the number, the current one included
    // The unit read last, which is also the one Unread hands back, so at most one Unread may
    // follow a Read.
    int c = -1;

    int Read() {
        ++reads;
        return c = reader(kReaderRead, 0, context);
    }
    // A read on behalf of the number; true when the walk must end here.
    bool Take() {
        // Counted before the read, so a true result can leave in c a unit beyond the width, which
        // the caller must push back. With width 3 on "1234", taken starts at 1 for '1', and the
        // third call reads '4', makes taken 4 and ends the walk.
        ++taken;
        Read();
        return c == -1 || taken > width;
    }
    void Unread() { reader(kReaderUnread, c, context); }
};

}  // namespace

double ScanDecimal::ToDouble() const {
    if (count <= 0) return 0;
    // Small exponents avoid the text conversion: digits "125" with exponent -2 give 125 times
    // entry 4, which is 1.25.
    if (exponent >= -6 && exponent <= 11) {
        double value = 0;
        for (int i = 0; i < count; ++i) value = value * 10 + (digits[i] - '0');
        return value * kPowersOfTen[exponent + 6];
    }
    // No decimal point in the text, so the locale cannot change the result.
    char text[kMaxDigits + 8];
    // The clamp keeps the copy inside the buffer. Its eight spare chars hold the 'e', a minus
    // sign, up to five exponent digits and the terminator.
    int n = count > kMaxDigits ? kMaxDigits : count;
    std::memcpy(text, digits, static_cast<size_t>(n));
    text[n++] = 'e';
    int e = exponent;
    if (e < 0) text[n++] = '-', e = -e;
    char reversed[8];
    int k = 0;
    // Digits come out lowest first and are then copied backwards. The do loop writes at least one
    // digit, even for zero.
    do reversed[k++] = static_cast<char>('0' + e % 10);
    while (e /= 10);
    while (k) text[n++] = reversed[--k];
    text[n] = 0;
    return std::strtod(text, nullptr);
}

// Returns the units consumed, white space included, or 0 when there is no number. Sign and
// magnitude are given separately, and a magnitude past 64 bits wraps. For "  -42", skipped is 2
// and taken ends at 4, as it includes the unit after the number, so the result is 2 + 4 - 1 = 5.
template <typename T>
int64_t ScanfReadInteger(ScanfReader reader, void* context, int base, int32_t width, uint64_t* magnitude,
                         bool* negative) {
    *magnitude = 0;
    *negative = false;
    // Bad arguments are refused before the first read, so the source is left untouched.
    if (base < 0 || base == 1 || base > 36 || width <= 0) return 0;
    Walk w{reader, context, width};
    w.taken = 1;
    int64_t skipped = 0;
    uint64_t value = 0;
    bool sign = false, digit = false;
    w.Read();
    // Runs once; the loop form gives every early break the same exit, where the last unit is
    // pushed back.
    do {
        while (IsWhite(w.c)) {
            ++skipped;
            w.Read();
        }
        if (w.c == -1) break;
        if (w.c == '+' || w.c == '-') {
            sign = w.c == '-';
            if (w.Take()) break;
        }
        // A lone "0" is a complete number, but "0x" needs a digit after it, so digit is cleared
        // again at the x. With base 0, "017" switches to base 8 and gives 15, while "0x1F"
        // switches to 16 and gives 31.
        if ((base == 0 || base == 16) && w.c == '0') {
            digit = true;  // unless an x follows
            if (w.Take()) break;
            if (w.c == 'x' || w.c == 'X') {
                digit = false;
                base = 16;
                if (w.Take()) break;
            } else if (base == 0) {
                base = 8;
            }
        } else if (base == 0) {
            base = 10;
        }
        for (int d; (d = DigitValue(w.c)) < base;) {
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            digit = true;
            if (w.Take()) break;
        }
    } while (false);
    // Also needed after the end was met, because for a string this clears the end flag.
    w.Unread();
    if (!digit) return 0;
    *magnitude = value;
    *negative = sign;
    return skipped + w.taken - 1;
}

// Collects the digits as a whole number in decimal and tracks the power of ten separately in
// exponent. The state reached when the walk stops decides whether the text was a number. Returns
// the units consumed, white space included, or 0 on failure.
template <typename T>
int64_t ScanfReadDouble(ScanfReader reader, void* context, int32_t width, int32_t decimalPoint, double* value) {
    *value = 0;
    // Where the text may end: the states after which the number is complete.
    enum State { kSigns, kLeadingZero, kInteger, kPoint, kFraction, kExponentMark, kExponentSign, kExponentDigit };
    Walk w{reader, context, width};
    w.taken = 1;
    State state = kSigns;
    bool negative = false;
    ScanDecimal decimal;
    int64_t exponent = 0;  // held wide: a long digit run would overflow the record's field
    int32_t written = 0;
    bool writtenNegative = false;

    w.Read();
    do {
        // A width of zero or less stops here after one read; that unit is pushed back and the
        // result is 0.
        if (w.c == -1 || w.taken > width) break;
        for (;;) {
            if (IsWhite(w.c)) {
                w.Read();
                if (w.c == -1) break;
            } else if (w.c == '+' || w.c == '-') {
                negative |= w.c == '-';
                if (w.Take()) break;
            } else {
                break;
            }
        }
        if (w.c == -1 || w.taken > width) break;

        int first = Lower(w.c);
        if (first == 'i' || first == 'n') {
            // The words are read whatever the width says.
            const char* word = first == 'i' ? "inf" : "nan";
            // Only the unit that fails to match can go back; the letters before it stay consumed.
            for (int i = 1; i < 3; ++i)
                if (Lower(w.Read()) != word[i]) {
                    w.Unread();
                    return 0;
                }
            w.Read();
            if (first == 'i') {
                // An 'i' after "inf" commits to "infinity", so "infix" fails at the 'x' instead of
                // giving infinity.
                if (Lower(w.c) == 'i') {
                    for (const char* rest = "nity"; *rest; ++rest)
                        if (Lower(w.Read()) != *rest) {
                            w.Unread();
                            return 0;
                        }
                    *value = negative ? -HUGE_VAL : HUGE_VAL;
                    return w.reads;
                }
                w.Unread();
                *value = negative ? -HUGE_VAL : HUGE_VAL;
                // The fourth read only looked ahead and was pushed back, so "inf," reports 3. The
                // full word "infinity" needs no look-ahead and reports all 8 reads.
                return w.reads - 1;
            }
            if (w.c != '(') {
                w.Unread();
                *value = ScanNaN(negative);
                return w.reads - 1;
            }
            // Accepts up to 32 letters or digits before the closing parenthesis, as in
            // "nan(12ab)", and drops them; "nan()" is accepted too.
            for (int letters = 0;; ++letters) {
                w.Read();
                if (w.c == ')') break;
                if (letters == 32 || !(CharClassOf(w.c) & (kCharDigit | kCharAlpha)) || w.c < 0) {
                    w.Unread();
                    return 0;
                }
            }
            *value = ScanNaN(negative);
            return w.reads;
        }

        // Leading zeros use up width but are not stored, which leaves the digit buffer for
        // significant digits.
        if (w.c == '0') {
            state = kLeadingZero;
            bool ended = false;
            while (w.c == '0' && !(ended = w.Take())) {}
            if (ended) break;
        }
        if (IsDecimal(w.c)) {
            bool ended = false;
            while (IsDecimal(w.c)) {
                // Once the buffer is full, further integer digits are dropped, and each adds one
                // to the exponent to keep the magnitude.
                if (decimal.count < ScanDecimal::kMaxDigits) decimal.digits[decimal.count++] = static_cast<char>(w.c);
                else ++exponent;
                state = kInteger;
                if ((ended = w.Take())) break;
            }
            if (ended) break;
        }
        if (w.c == decimalPoint) {
            // A point with no digit before it is not yet a number, so "." alone fails, while "5."
            // is complete.
            state = state == kSigns ? kPoint : kFraction;
            if (w.Take()) break;
            bool ended = false;
            while (IsDecimal(w.c)) {
                // Each fraction digit lowers the exponent, but zeros ahead of the first
                // significant digit are not stored. "0.05" ends with digits "5" and exponent -2.
                // Digits past a full buffer change neither.
                if (decimal.count < ScanDecimal::kMaxDigits) {
                    --exponent;
                    if (decimal.count || w.c != '0') decimal.digits[decimal.count++] = static_cast<char>(w.c);
                }
                state = kFraction;
                if ((ended = w.Take())) break;
            }
            if (ended) break;
        }
        if (state == kSigns || state == kPoint) break;
        if (w.c == 'e' || w.c == 'E') {
            state = kExponentMark;
            if (w.Take()) break;
            if (w.c == '+' || w.c == '-') {
                writtenNegative = w.c == '-';
                state = kExponentSign;
                if (w.Take()) break;
            }
            while (IsDecimal(w.c)) {
                // Growth stops once the value reaches 309, so it never exceeds 3089 however many
                // digits follow.
                if (written < 309) written = written * 10 + (w.c - '0');
                state = kExponentDigit;
                if (w.Take()) break;
            }
        }
    } while (false);

    w.Unread();
    // "1e" and "1e+" fail as a whole, because the mark has already been consumed and cannot be
    // given back.
    if (state == kSigns || state == kPoint || state == kExponentMark || state == kExponentSign) return 0;
    int64_t consumed = w.reads - 1;

    // No stored digit means the text was all zeros, whatever its exponent; "-0.0" keeps its sign.
    if (decimal.count == 0) {
        *value = negative ? -0.0 : 0.0;
        return consumed;
    }
    // Moving trailing zeros into the exponent shortens the digits: "1500" becomes "15" with
    // exponent 2.
    while (decimal.count > 1 && decimal.digits[decimal.count - 1] == '0') {
        --decimal.count;
        ++exponent;
    }
    int64_t e = exponent + (writtenNegative ? -int64_t(written) : int64_t(written));
    // Judged by the leading digit's power, so that 12e-308 or a long run of fraction zeros is not
    // taken for a number out of range in the wrong direction.
    int64_t lead = e + decimal.count - 1;
    // For 12e-308, e is -308 and there are two digits, so lead is -307 and the number stays in
    // range.
    bool tooLarge, tooSmall;
    if (written >= 309) tooSmall = writtenNegative, tooLarge = !writtenNegative;
    else tooSmall = lead<-307, tooLarge = lead> 308;
    double v;
    if (tooSmall) {
        *value = 0.0;
        return consumed;
    }
    if (tooLarge) {
        v = HUGE_VAL;
    } else {
        decimal.exponent = static_cast<int16_t>(e);
        v = decimal.ToDouble();
        // The range test sees only the leading power, so 9e308 passes it with lead 308 and is
        // caught here.
        if (v > DBL_MAX) v = HUGE_VAL;
    }
    *value = negative ? -v : v;
    return consumed;
}

// T appears in no parameter, so callers must name it explicitly. The readers deliver units as int,
// which is why the bodies are the same for every width.
#define QUARN_STDC_SCANF_NUMBER_INSTANCES(T)                                                  \
    template int64_t ScanfReadInteger<T>(ScanfReader, void*, int, int32_t, uint64_t*, bool*); \
    template int64_t ScanfReadDouble<T>(ScanfReader, void*, int32_t, int32_t, double*);

QUARN_STDC_SCANF_NUMBER_INSTANCES(char)
QUARN_STDC_SCANF_NUMBER_INSTANCES(char16_t)
QUARN_STDC_SCANF_NUMBER_INSTANCES(char32_t)
QUARN_STDC_SCANF_NUMBER_INSTANCES(wchar_t)

#undef QUARN_STDC_SCANF_NUMBER_INSTANCES

}  // namespace Quarn::StdC
