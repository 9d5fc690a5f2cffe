/*
 * Turns a printf format string and its arguments into text units of type T and hands them to a
 * writer callback piece by piece. Engine::Run alternates between plain runs and conversion specs:
 * ReadSpec parses a spec into a ConversionSpec, then Convert fetches the argument and produces the
 * text. Numbers are built in one scratch buffer and padded by Pad, while strings go out through
 * EmitCopied or EmitConverted, which do their own padding. Parsing and conversion take arguments
 * from the same va_list, so they must run in format order. A spec that cannot be converted is
 * printed as written.
 */
#include <quarn/stdc/NumberText.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/StringConvert.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <type_traits>

namespace Quarn::StdC {
namespace {

// Relaxed order is enough for a lone flag: setting it publishes no other data to the reading
// thread.
std::atomic<bool> gPrintfFlag{false};

template <typename T>
constexpr bool kNarrow = std::is_same_v<T, char>;

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// ---- integer text ------------------------------------------------------------------------------

template <typename T>
T* IntegerText(const ConversionSpec& spec, unsigned __int128 magnitude, bool negative, T* end) {
    // The text grows down from end, so digits can be stored in the order division yields them,
    // lowest first. The caller must leave enough room below end; the terminator takes the last
    // slot.
    T* p = end - 1;
    *p = 0;
    T* textEnd = p;
    const int conv = spec.conversion;
    const bool isSigned = conv == 'd' || conv == 'i';
    // Zero with precision 0 gives no digits, so %.0d of 0 leaves an empty text, though a sign
    // asked for by the flags is still added below. With # the digits are written anyway.
    if (magnitude != 0 || spec.precision != 0 || spec.altForm) {
        const unsigned base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : conv == 'b' ? 2 : 10;
        const char* digits = conv == 'X' ? kUpperHex : kLowerHex;
        const bool group = spec.groupDigits && base == 10;
        int n = 0;
        // Stores one digit, with a separator first whenever a full group of three is already
        // stored. For 1234567 the separators go in after 765 and after 432, which gives 1,234,567.
        auto put = [&](unsigned d) {
            if (group && n && n % 3 == 0) *--p = static_cast<T>(spec.groupChar);
            *--p = static_cast<T>(digits[d]);
            ++n;
        };
        // 128-bit division runs only while the value needs more than 64 bits. What is left is
        // still above zero, because at least 2^64 divided by at most 16 is at least 2^60, so the
        // loops below add no stray leading zero.
        while (magnitude > UINT64_MAX) {
            put(static_cast<unsigned>(magnitude % base));
            magnitude /= base;
        }
        uint64_t v = static_cast<uint64_t>(magnitude);
        switch (base) {
        case 16:
            // Tested at the end, so that a zero value still yields one digit.
            do put(v & 15), v >>= 4;
            while (v);
            break;
        case 8:
            do put(v & 7), v >>= 3;
            while (v);
            break;
        case 2:
            do put(v & 1), v >>= 1;
            while (v);
            break;
        default:
            do put(static_cast<unsigned>(v % 10)), v /= 10;
            while (v);
        }
        // The octal prefix is itself a digit: 8 becomes 10 and then 010, while 0 gets no second 0.
        // Coming before the padding, it counts toward the precision.
        if (conv == 'o' && spec.altForm && *p != '0') *--p = '0';
    }
    int minCount = spec.precision;
    // Zero fill is turned into a minimum digit count, less the room for a sign or prefix, so the
    // zeros fall after it. For %05d the count is 4: -42 becomes -0042, while 42 becomes 0042 and
    // Pad adds the fifth digit. For %#06x, 255 becomes 00ff and then 0x00ff.
    if (spec.justify == kJustifyZeroFill) {
        int room = isSigned ? 1 : (spec.altForm && (conv == 'x' || conv == 'X' || conv == 'b')) ? 2 : 0;
        minCount = spec.fieldWidth - room;
    }
    // Room stays for a sign or prefix even when called with an unchecked precision.
    minCount = std::min<int>(minCount, static_cast<int>(kConversionBufferUnits) - 4);
    while (textEnd - p < minCount) *--p = '0';
    // The sign goes in after the zeros because the text is built backwards. Unsigned conversions
    // ignore the space and + flags.
    if (isSigned) {
        if (negative) *--p = '-';
        else if (spec.signStyle == kSignSpace) *--p = ' ';
        else if (spec.signStyle == kSignAlways) *--p = '+';
    }
    // The letter is stored before the 0 since p moves down. It is the conversion's own, giving 0x,
    // 0X or 0b.
    if (spec.altForm && (conv == 'x' || conv == 'X' || conv == 'b')) {
        *--p = static_cast<T>(conv);
        *--p = '0';
    }
    return p;
}

template <typename T>
T* IntegerText64(const ConversionSpec& spec, int64_t value, T* end) {
    // Only d and i read the value as signed. For the others the same bits are an unsigned number,
    // so -1 under u prints as 18446744073709551615.
    bool neg = (spec.conversion == 'd' || spec.conversion == 'i') && value < 0;
    uint64_t bits = static_cast<uint64_t>(value);
    // Negating in unsigned arithmetic keeps the lowest value exact: INT64_MIN becomes 2^63, where
    // negating it as int64_t would overflow.
    return IntegerText(spec, neg ? 0ull - bits : bits, neg, end);
}

// Follows the same steps as IntegerText64; here the lowest value becomes 2^127.
template <typename T>
T* IntegerText128(const ConversionSpec& spec, __int128 value, T* end) {
    bool neg = (spec.conversion == 'd' || spec.conversion == 'i') && value < 0;
    auto bits = static_cast<unsigned __int128>(value);
    return IntegerText(spec, neg ? 0 - bits : bits, neg, end);
}

// ---- floating-point text -----------------------------------------------------------------------

constexpr int kDigitArea = 352;

// Whether Fcvt's digits of value with `count` fraction digits fit the digit area (integer digits,
// fraction digits, a carry digit and the terminator).
bool FcvtFits(double v, int count) {
    // The value must be finite. floor(log10) + 2 is one more than the number of integer digits, a
    // margin for a carry and for small errors of log10. For 1e308 it is 310, so at most 40
    // fraction digits pass: 310 + 40 + 2 = 352.
    v = std::fabs(v);
    int intDigits = v >= 1 ? static_cast<int>(std::floor(std::log10(v))) + 2 : 0;
    return static_cast<int64_t>(intDigits) + count + 2 <= kDigitArea;
}

bool EcvtFits(int count) { return static_cast<int64_t>(count) + 2 <= kDigitArea; }

// Collects the text in plain char before it is copied to units of T. Put relies on its callers for
// the bound: the two Fits tests keep the digits to about 350, and with separators, sign, point and
// exponent that stays well below 1024.
struct FloatTextOut {
    char text[1024];
    int len = 0;
    void Put(char c) { text[len++] = c; }
};

// Integer digits (or one '0') with optional groups.
void PutIntegerDigits(FloatTextOut& out, const ConversionSpec& spec, const char* digits, int count, int* groupAt,
                      int& groups) {
    // A value below 1 may have no integer digits, and a 0 then stands before the point.
    if (count <= 0) {
        out.Put('0');
        return;
    }
    for (int i = 0; i < count; ++i) {
        // A separator goes in where the digits still to write are a multiple of three: with 7
        // digits, before indexes 1 and 4. The comma only holds the place; its index is kept so
        // that FloatText can put in the spec's own unit.
        if (spec.groupDigits && i > 0 && (count - i) % 3 == 0) {
            groupAt[groups++] = out.len;
            out.Put(',');
        }
        out.Put(digits[i]);
    }
}

void PutExponent(FloatTextOut& out, char letter, int x) {
    out.Put(letter);
    out.Put(x < 0 ? '-' : '+');
    int m = x < 0 ? -x : x;
    char digits[8];
    I32ToText(m, digits, 10);
    // The exponent has at least two digits: 5 gives e+05, -7 gives e-07 and 123 gives e+123.
    if (m < 10) out.Put('0');
    for (char* d = digits; *d; ++d) out.Put(*d);
}

// Builds the text in char first and copies it to the end of the buffer. Returns nullptr when the
// digits would not fit the work area, and Convert then has the spec itself printed.
template <typename T>
T* FloatText(const ConversionSpec& spec, T* end, double value) {
    FloatTextOut out;
    // Positions of the point and the group separators, which are the spec's own units.
    int pointAt = -1;
    // A double has at most 309 integer digits, which need 102 separators, so 128 entries are
    // enough.
    int groupAt[128];
    int groups = 0;
    const int conv = spec.conversion;
    const bool upper = conv < 'a';
    const bool negative = std::signbit(value);
    // Settled first, since the digit estimates below need finite values. Only a minus is shown
    // here; the space and + flags have no effect.
    if (std::isnan(value) || std::isinf(value)) {
        if (negative) out.Put('-');
        const char* word = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        for (; *word; ++word) out.Put(*word);
    } else {
        // Checked before prec + 1 is formed below, so that sum cannot overflow.
        if (spec.precision > static_cast<int32_t>(kConversionBufferUnits)) return nullptr;
        const int prec = spec.precision < 0 ? 0 : spec.precision;
        if (negative) out.Put('-');
        else if (spec.signStyle == kSignSpace) out.Put(' ');
        else if (spec.signStyle == kSignAlways) out.Put('+');
        char area[kDigitArea];
        int decpt = 0, sign = 0;
        if (conv == 'e' || conv == 'E') {
            // One digit stands before the point, hence prec + 1 significant digits. For 12345.678
            // with %.2e they are 123 with the point at position 5, so the exponent is 5 - 1 = 4
            // and the text 1.23e+04.
            if (!EcvtFits(prec + 1)) return nullptr;
            Ecvt(prec + 1, &decpt, &sign, area, value);
            out.Put(area[0]);
            if (prec > 0 || spec.altForm) {
                pointAt = out.len;
                out.Put('.');
                for (int i = 1; i <= prec; ++i) out.Put(area[i]);
            }
            // Zero has no leading digit to place, so its exponent is set to 0 rather than taken
            // from decpt.
            PutExponent(out, static_cast<char>(conv), value == 0 ? 0 : decpt - 1);
        } else if (conv == 'f' || conv == 'F') {
            if (!FcvtFits(value, prec)) return nullptr;
            Fcvt(prec, &decpt, &sign, area, value);
            // Integer and fraction digits lie end to end in area, and decpt marks where the
            // fraction begins.
            PutIntegerDigits(out, spec, area, decpt, groupAt, groups);
            if (prec > 0) {
                pointAt = out.len;
                out.Put('.');
                for (int i = 0; i < prec; ++i) out.Put(area[decpt + i]);
            }
        } else {  // g, G, a, A
            const int p = prec == 0 ? 1 : prec;
            if (!EcvtFits(p)) return nullptr;
            Ecvt(p, &decpt, &sign, area, value);
            const int k = decpt;
            // The decimal exponent is k - 1, so this picks exponent form below -4 or from the
            // precision up. At precision 6, 1234567 has k = 7 and prints as 1.23457e+06, while
            // 123456 with k = 6 and 0.0001 with k = -3 stay in fixed form.
            if (k < -3 || k > p) {
                int last = p - 1;
                // Trailing zeros are dropped unless # keeps them, and the point goes too when no
                // fraction digit is left.
                if (!spec.altForm)
                    while (last > 0 && area[last] == '0') --last;
                out.Put(area[0]);
                if (last > 0) {
                    pointAt = out.len;
                    out.Put('.');
                    for (int i = 1; i <= last; ++i) out.Put(area[i]);
                }
                PutExponent(out, conv == 'g' ? 'e' : 'E', value == 0 ? 0 : k - 1);
            } else {
                // p counts significant digits but Fcvt wants fraction digits: 123.456 with p = 6
                // and k = 3 needs 3. A negative k raises the count, so zeros right after the point
                // use up none of the p digits.
                const int count = p - k;
                if (!FcvtFits(value, count)) return nullptr;
                Fcvt(count, &decpt, &sign, area, value);
                PutIntegerDigits(out, spec, area, decpt, groupAt, groups);
                int last = count;
                if (!spec.altForm)
                    while (last > 0 && area[decpt + last - 1] == '0') --last;
                if (last > 0) {
                    pointAt = out.len;
                    out.Put('.');
                    for (int i = 0; i < last; ++i) out.Put(area[decpt + i]);
                }
            }
        }
    }
    T* p = end - 1;
    *p = 0;
    // The length is known only now, so the text is placed to end just before the terminator, as
    // the integer texts do.
    p -= out.len;
    for (int i = 0; i < out.len; ++i) p[i] = static_cast<T>(out.text[i]);
    // Replaces the ASCII point and commas with the spec's own units, which are put in after the
    // copy because they may not fit in a char.
    if (pointAt >= 0) p[pointAt] = static_cast<T>(spec.pointChar);
    for (int i = 0; i < groups; ++i) p[groupAt[i]] = static_cast<T>(spec.groupChar);
    return p;
}

// ---- strings -----------------------------------------------------------------------------------

template <typename T>
constexpr T kNullText[] = {'(', 'n', 'u', 'l', 'l', ')', 0};

// Looks at no unit from limit on, so a string printed with a precision needs no terminator if it
// is at least that long.
template <typename T>
size_t BoundedLength(const T* s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n]) ++n;
    return n;
}

// Returns false as soon as the writer fails. A zero or negative count writes nothing and succeeds.
template <typename T>
bool WriteSpaces(PrintfWriter<T> writer, void* context, int64_t count) {
    // The unit is followed by a terminator: a writer may look one unit past a piece.
    static constexpr T kSpace[2] = {' ', 0};
    for (int64_t i = 0; i < count; ++i)
        if (writer(kSpace, 1, context, kWriterWrite) == -1) return false;
    return true;
}

// Handles text already in units of T. Returns the units written, padding included, or -1 when the
// writer fails.
template <typename T>
int64_t EmitCopied(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, const T* s) {
    // The precision applies to the null text as well: %.3s prints (nu.
    if (!s) s = kNullText<T>;
    size_t len = spec.precision == kPrecisionNone ? BoundedLength(s, SIZE_MAX)
                                                  : BoundedLength(s, static_cast<size_t>(std::max(spec.precision, 0)));
    int64_t pad = spec.fieldWidth > static_cast<int64_t>(len) ? spec.fieldWidth - static_cast<int64_t>(len) : 0;
    const bool left = spec.justify == kJustifyLeft;
    if (!left && !WriteSpaces(writer, context, pad)) return -1;
    if (len && writer(s, len, context, kWriterWrite) == -1) return -1;
    if (left && !WriteSpaces(writer, context, pad)) return -1;
    return static_cast<int64_t>(len) + pad;
}

// Source units of the last whole character in s[0, n).
template <typename S>
size_t LastCharUnits(const S* s, size_t n) {
    if constexpr (std::is_same_v<S, char>) {
        // Steps back over at most three continuation bytes to the lead byte: for a text ending in
        // the bytes C3 A9 the result is 2.
        size_t k = 1;
        while (k < n && k < 4 && (static_cast<unsigned char>(s[n - k]) & 0xC0) == 0x80) ++k;
        return k;
    } else if constexpr (std::is_same_v<S, char16_t>) {
        // A low surrogate at the end takes its high half with it.
        return n >= 2 && s[n - 1] >= 0xDC00 && s[n - 1] <= 0xDFFF ? 2 : 1;
    } else {
        return 1;
    }
}

// One unit is held back for the terminator, since StrlcpyWithCounts is given room + 1 as its
// capacity.
constexpr size_t kPieceRoom = kConversionBufferUnits - 1;

// Converts through the buffer in pieces, so a string may be far longer than the buffer. The first
// piece is converted before anything is written, because a failure there prints nothing, not even
// padding. Returns the units written, 0 when the text fails before output starts, and -1 when the
// writer fails.
template <typename T, typename S>
int64_t EmitConverted(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, T* buffer, const S* s) {
    if (!s) return EmitCopied<T>(spec, writer, context, nullptr);
    const size_t length = BoundedLength(s, SIZE_MAX);
    const bool hasPrecision = spec.precision != kPrecisionNone;
    if (length == 0 || spec.precision <= 0) {
        return WriteSpaces(writer, context, spec.fieldWidth) ? spec.fieldWidth : -1;
    }
    size_t precisionLeft = hasPrecision ? static_cast<size_t>(spec.precision) : SIZE_MAX;
    size_t consumed = 0;

    // One piece into the buffer. A character that does not fit only because the buffer is full
    // ends the piece and starts the next one. One cut by the precision ends the text: the first
    // piece then prints nothing, a later one what came before the cut.
    enum class Piece { Ok, CutByPrecision, Failed };
    // Each call converts from consumed onward and overwrites buffer, so the caller must write out
    // one piece before asking for the next.
    auto piece = [&](size_t& written) {
        const size_t room = std::min(kPieceRoom, precisionLeft);
        size_t read = 0;
        if (StrlcpyWithCounts(buffer, s + consumed, room + 1, length - consumed, &written, &read)) {
            consumed = read >= length - consumed ? length : consumed + read;
            precisionLeft -= hasPrecision ? written : 0;
            return Piece::Ok;
        }
        // A character that did not fit is counted in `read`; an invalid one is not (except a
        // 32-bit all-ones value, which the measuring copy into UTF-8 would accept).
        if (read == 0) return Piece::Failed;
        if constexpr (sizeof(S) == 4)
            if (static_cast<uint32_t>(s[consumed + read - 1]) == 0xFFFFFFFFu) return Piece::Failed;
        // Measures what the source units read so far need in full. More than was written means
        // that a valid character was too big for the space left; otherwise bad input caused the
        // stop.
        int measured = Strlcpy(static_cast<T*>(nullptr), s + consumed, 0, read);
        if (measured < 0 || static_cast<size_t>(measured) <= written) return Piece::Failed;
        // The precision was the limit, not the buffer. With precision 4 and UTF-8 output, ab
        // followed by a three-byte character writes 2 bytes but needs 5, so it ends here.
        if (room == precisionLeft) return Piece::CutByPrecision;
        // The character that did not fit is taken off the count again, so the next piece starts
        // with it.
        consumed += read - LastCharUnits(s + consumed, read);
        precisionLeft -= hasPrecision ? written : 0;
        // A piece without output would make no progress, so it counts as failed and the loop below
        // cannot run for ever.
        return written > 0 ? Piece::Ok : Piece::Failed;
    };

    size_t first = 0;
    if (piece(first) != Piece::Ok) return 0;
    int64_t total = static_cast<int64_t>(first);
    // Padding on the left must be written before the text, so the rest is measured without being
    // stored.
    if (precisionLeft > 0 && consumed < length) {
        int rest = Strlcpy(static_cast<T*>(nullptr), s + consumed, 0, length - consumed);
        if (rest < 0) return 0;
        total += rest;
        if (hasPrecision) total = std::min<int64_t>(total, spec.precision);
    }
    const bool left = spec.justify == kJustifyLeft;
    int64_t written = 0;
    if (!left && spec.fieldWidth > total) {
        if (!WriteSpaces(writer, context, spec.fieldWidth - total)) return -1;
        written += spec.fieldWidth - total;
    }
    size_t text = 0;
    for (size_t n = first;;) {
        if (n && writer(buffer, n, context, kWriterWrite) == -1) return -1;
        text += n;
        if (precisionLeft == 0 || consumed >= length) break;
        Piece next = piece(n);
        // Earlier pieces have already gone to the writer, so a failure now just ends the text.
        if (next == Piece::Failed) break;
        if (next == Piece::CutByPrecision) {
            if (n && writer(buffer, n, context, kWriterWrite) == -1) return -1;
            text += n;
            break;
        }
    }
    written += static_cast<int64_t>(text);
    // Padding on the right uses the units really written, which can be fewer than total when the
    // text was cut.
    if (left && spec.fieldWidth > static_cast<int64_t>(text)) {
        if (!WriteSpaces(writer, context, spec.fieldWidth - static_cast<int64_t>(text))) return -1;
        written += spec.fieldWidth - static_cast<int64_t>(text);
    }
    return written;
}

// ---- conversion spec reader --------------------------------------------------------------------

template <typename T>
bool IsDigit(T c) {
    return c >= '0' && c <= '9';
}

// pos must point at the % sign. Returns the position after the spec and sets spec.conversion to 0
// when the spec is not valid, which makes Run print the units between the two positions unchanged.
// Arguments are taken here for * alone; the value itself is left to Convert.
template <typename T>
const T* ReadSpec(const T* pos, ConversionSpec& spec, va_list* ap) {
    spec = ConversionSpec{};
    const T* p = pos + 1;
    if (*p == '%') {
        spec.conversion = '%';
        return p + 1;
    }
    bool plus = false;
    // Flags may come in any order and may repeat. A - beats 0 and a + beats a space whichever
    // comes first, so %-05d and %0-5d both align left.
    for (;; ++p) {
        const T c = *p;
        if (c == '-') spec.justify = kJustifyLeft;
        else if (c == '0') {
            if (spec.justify != kJustifyLeft) spec.justify = kJustifyZeroFill;
        } else if (c == '+') {
            spec.signStyle = kSignAlways;
            plus = true;
        } else if (c == ' ') {
            if (!plus) spec.signStyle = kSignSpace;
        } else if (c == '#') spec.altForm = true;
        else if (c == '\'') spec.groupDigits = true;
        else break;
    }

    int64_t width = 0;
    if (*p == '*') {
        int w = va_arg(*ap, int);
        ++p;
        // A negative width argument means left alignment at its absolute value. It is widened
        // before the sign change because -INT_MIN does not fit in an int.
        if (w < 0) {
            spec.justify = kJustifyLeft;
            width = -static_cast<int64_t>(w);
        } else {
            width = w;
        }
    } else if (*p >= '1' && *p <= '9') {
        // Digits past the limit are still skipped but no longer added, so a long run of them
        // cannot overflow width.
        for (; IsDigit(*p); ++p)
            if (width <= kMaxFieldWidth) width = width * 10 + (*p - '0');
    }
    // One more unit is taken along unless it is the terminator, which Run still has to find.
    if (width > kMaxFieldWidth) {
        spec.conversion = 0;
        return *p ? p + 1 : p;
    }
    spec.fieldWidth = static_cast<int32_t>(width);

    bool hasPrecision = false;
    if (*p == static_cast<T>(spec.pointChar)) {
        ++p;
        hasPrecision = true;
        if (*p == '*') {
            int v = va_arg(*ap, int);
            ++p;
            spec.precision = v < 0 ? 0 : v;
        } else {
            int64_t v = 0;
            // Clamped to one below kPrecisionNone, so that a written number cannot be mistaken for
            // no precision. A point with no digits after it gives 0.
            for (; IsDigit(*p); ++p) v = std::min<int64_t>(v * 10 + (*p - '0'), kPrecisionNone - 1);
            spec.precision = static_cast<int32_t>(v);
        }
        hasPrecision = spec.precision != kPrecisionNone;
    }

    LengthModifier mod = kLenNone;
    switch (*p) {
    case 'h':
        // The doubled letter is looked for first, or the second h would be read as the conversion.
        if (p[1] == 'h') mod = kLenHH, p += 2;
        else mod = kLenH, ++p;
        break;
    case 'l':
        if (p[1] == 'l') mod = kLenLL, p += 2;
        else mod = kLenL, ++p;
        break;
    case 'q': mod = kLenLL, ++p; break;
    case 'j': mod = kLenJ, ++p; break;
    case 'z': mod = kLenZ, ++p; break;
    case 't': mod = kLenT, ++p; break;
    case 'L': mod = kLenLongDouble, ++p; break;
    case 'I':
        // Each test stops at its first mismatch, so the lookahead does not read past the
        // terminator.
        if (p[1] == '8') mod = kLenI8, p += 2;
        else if (p[1] == '1' && p[2] == '6') mod = kLenI16, p += 3;
        else if (p[1] == '3' && p[2] == '2') mod = kLenI32, p += 3;
        else if (p[1] == '6' && p[2] == '4') mod = kLenI64, p += 3;
        else if (p[1] == '1' && p[2] == '2' && p[3] == '8') mod = kLenI128, p += 4;
        else {
            spec.conversion = 0;
            return p + 1;
        }
        break;
    default: break;
    }
    spec.lengthModifier = mod;

    const T c = *p;
    if (c == 0) {  // cut short: the text runs to the terminator
        spec.conversion = 0;
        return p;
    }
    ++p;
    spec.conversion = static_cast<int32_t>(c);
    bool valid = true;
    switch (c) {
    case 'c':
    case 'C':
    case 's':
    case 'S': {
        if (spec.justify == kJustifyZeroFill) spec.justify = kJustifyRight;
        const bool plain = c == 'c' || c == 's';
        // For text, h means narrow and l means wide. Without a modifier, s and c take narrow text
        // in the char engine and wide text in the others, while S and C do the opposite.
        if (mod == kLenH) mod = kLenHH;
        else if (mod == kLenL) mod = kLenWide;
        else if (mod == kLenNone) mod = (plain == kNarrow<T>) ? kLenHH : kLenWide;
        valid = mod == kLenHH || mod == kLenWide || mod == kLenI8 || mod == kLenI16 || mod == kLenI32;
        spec.lengthModifier = mod;
        // Strings leave before the precision limit further down, since their precision only cuts
        // the text.
        if (c == 's' || c == 'S') return valid ? p : (spec.conversion = 0, p);
        break;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'b':
        // The default of 1 makes zero print as 0. An explicit precision turns the 0 flag off, so
        // %08.3d of 5 gives five spaces and 005.
        if (!hasPrecision) spec.precision = 1;
        else if (spec.justify == kJustifyZeroFill) spec.justify = kJustifyRight;
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'a':
    case 'A':
    case 'g':
    case 'G':
        // Unlike for integers, a precision leaves the 0 flag in force: %07.2f of 1.5 gives
        // 0001.50.
        if (!hasPrecision) spec.precision = 6;
        else if (spec.precision == 0 && (c == 'g' || c == 'G')) spec.precision = 1;
        valid = mod == kLenNone || mod == kLenL || mod == kLenLongDouble;
        break;
    case 'p':
        // A pointer is printed as a 64-bit hexadecimal number of at least two digits: null gives
        // 00, and 0x appears only with #. A length or precision given in the spec is overwritten.
        spec.conversion = 'x';
        spec.lengthModifier = kLenI64;
        spec.precision = 2;
        break;
    case 'n':
    case '%': break;
    default: return p;  // stored; the driver prints it as it stands
    }
    // kPrecisionNone is let through because it means that no precision was given.
    if (spec.precision > kMaxPrecision && spec.precision < kPrecisionNone) valid = false;
    if (!valid) spec.conversion = 0;
    return p;
}

// ---- driver ------------------------------------------------------------------------------------

template <typename T>
class Engine {
public:
    // Keeps a pointer to the list, not a copy, so ReadSpec and Convert advance the same one.
    Engine(PrintfWriter<T> writer, void* context, va_list* ap) : mWriter(writer), mContext(context), mAp(ap) {}

    int Run(const T* format) {
        // The writer gets one begin and one end call without units, and the end call comes even
        // after a failure.
        mWriter(nullptr, 0, mContext, kWriterBegin);
        // Points at the terminator of the null text, so a null format prints nothing.
        const T* p = format ? format : kNullText<T> + 6;
        while (*p && !mFailed) {
            const T* run = p;
            while (*p && *p != '%') ++p;
            if (p != run && !Write(run, static_cast<size_t>(p - run))) break;
            if (!*p) break;
            const T* start = p;
            ConversionSpec spec;
            // The returned position is always past start, so the loop moves on even for a bad
            // spec.
            p = ReadSpec(start, spec, mAp);
            if (!Convert(spec)) Write(start, static_cast<size_t>(p - start));
        }
        mWriter(nullptr, 0, mContext, kWriterEnd);
        if (mFailed) return -1;
        // A total too large for int is reported as INT_MAX; -1 is kept for writer failures.
        return mTotal > INT_MAX ? INT_MAX : static_cast<int>(mTotal);
    }

private:
    // Adds the requested count, not the writer's result, so a sink that drops units still lets Run
    // return the full length.
    bool Write(const T* units, size_t count) {
        if (mWriter(units, count, mContext, kWriterWrite) == -1) {
            mFailed = true;
            return false;
        }
        mTotal += static_cast<int64_t>(count);
        return true;
    }

    // Writes a finished text, padded to the field width one unit at a time.
    void Pad(const ConversionSpec& spec, const T* text) {
        size_t len = 0;
        while (text[len]) ++len;
        int64_t pad = spec.fieldWidth > static_cast<int64_t>(len) ? spec.fieldWidth - static_cast<int64_t>(len) : 0;
        T unit[2] = {' ', 0};
        if (spec.justify == kJustifyLeft) {
            if (len && !Write(text, len)) return;
            for (int64_t i = 0; i < pad; ++i)
                if (!Write(unit, 1)) return;
            return;
        }
        if (spec.justify == kJustifyZeroFill) {
            // The sign must go ahead of the zeros: +1.5 in a width of 7 becomes +0001.5.
            if (pad && (text[0] == ' ' || text[0] == '+' || text[0] == '-')) {
                if (!Write(text, 1)) return;
                ++text;
                --len;
            }
            unit[0] = '0';
        }
        for (int64_t i = 0; i < pad; ++i)
            if (!Write(unit, 1)) return;
        if (len) Write(text, len);
    }

    // Takes the result of the string emitters, which call the writer directly and so bypass the
    // count kept by Write.
    void Add(int64_t produced) {
        if (produced == -1) mFailed = true;
        else mTotal += produced;
    }

    T CharUnit(int v, LengthModifier mod) {
        if constexpr (kNarrow<T>) {
            return static_cast<T>(v);
        } else if constexpr (std::is_same_v<T, char16_t>) {
            // Going through int8_t sign-extends the value: 0xE9 becomes the unit 0xFFE9.
            if (mod == kLenHH || mod == kLenI8) return static_cast<T>(static_cast<int16_t>(static_cast<int8_t>(v)));
            return static_cast<T>(static_cast<uint16_t>(v));
        } else {
            if (mod == kLenHH || mod == kLenI8) return static_cast<T>(static_cast<int32_t>(static_cast<int8_t>(v)));
            if (mod == kLenI16) return static_cast<T>(static_cast<uint16_t>(v));
            return static_cast<T>(static_cast<uint32_t>(v));
        }
    }

    // The length modifier names the source type. Text already in units of T is copied straight and
    // other text is converted through mBuffer. wchar_t matches none of the copy cases, so its text
    // is converted even where the unit sizes agree.
    int64_t EmitStringArg(const ConversionSpec& spec, const void* arg) {
        if (!arg) return EmitCopied<T>(spec, mWriter, mContext, nullptr);
        switch (spec.lengthModifier) {
        case kLenHH:
        case kLenI8:
            if constexpr (kNarrow<T>) return EmitCopied<T>(spec, mWriter, mContext, static_cast<const T*>(arg));
            else return EmitConverted(spec, mWriter, mContext, mBuffer, static_cast<const char*>(arg));
        case kLenI16:
            if constexpr (std::is_same_v<T, char16_t>)
                return EmitCopied<T>(spec, mWriter, mContext, static_cast<const T*>(arg));
            else return EmitConverted(spec, mWriter, mContext, mBuffer, static_cast<const char16_t*>(arg));
        default:
            if constexpr (std::is_same_v<T, char32_t>)
                return EmitCopied<T>(spec, mWriter, mContext, static_cast<const T*>(arg));
            else return EmitConverted(spec, mWriter, mContext, mBuffer, static_cast<const char32_t*>(arg));
        }
    }

    // false: the conversion spec is printed as it stands.
    bool Convert(const ConversionSpec& spec) {
        // One past the buffer; the number texts are built to end here.
        T* end = mBuffer + kConversionBufferUnits;
        const LengthModifier mod = spec.lengthModifier;
        switch (spec.conversion) {
        case '%': {
            const T text[2] = {'%', 0};
            Pad(spec, text);
            return true;
        }
        case 'd':
        case 'i': {
            if (mod == kLenI128) {
                Pad(spec, IntegerText128(spec, va_arg(*mAp, __int128), end));
                return true;
            }
            int64_t v;
            // Types narrower than int arrive promoted, so they are read as int and cut down
            // afterwards: 300 with hh prints as 44.
            switch (mod) {
            case kLenNone:
            case kLenI32: v = va_arg(*mAp, int); break;
            case kLenHH:
            case kLenI8: v = static_cast<int8_t>(va_arg(*mAp, int)); break;
            case kLenH:
            case kLenI16: v = static_cast<int16_t>(va_arg(*mAp, int)); break;
            default: v = va_arg(*mAp, long long); break;
            }
            Pad(spec, IntegerText64(spec, v, end));
            return true;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b': {
            if (mod == kLenI128) {
                Pad(spec, IntegerText128(spec, static_cast<__int128>(va_arg(*mAp, unsigned __int128)), end));
                return true;
            }
            uint64_t v;
            switch (mod) {
            case kLenNone:
            case kLenI32:
            case kLenLongDouble: v = va_arg(*mAp, unsigned); break;
            case kLenHH:
            case kLenI8: v = static_cast<uint8_t>(va_arg(*mAp, unsigned)); break;
            case kLenH:
            case kLenI16: v = static_cast<uint16_t>(va_arg(*mAp, unsigned)); break;
            default: v = va_arg(*mAp, unsigned long long); break;
            }
            // The cast keeps all 64 bits, and IntegerText64 ignores the sign for these
            // conversions.
            Pad(spec, IntegerText64(spec, static_cast<int64_t>(v), end));
            return true;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // A long double must be read as one to keep the list in step, but it is formatted with
            // the precision of double.
            double v = mod == kLenLongDouble ? static_cast<double>(va_arg(*mAp, long double)) : va_arg(*mAp, double);
            const T* text = FloatText(spec, end, v);
            // The argument has been taken by now, so the specs that follow still meet their own
            // arguments.
            if (!text) return false;
            Pad(spec, text);
            return true;
        }
        case 'c':
        case 'C': {
            const T text[2] = {CharUnit(va_arg(*mAp, int), mod), 0};
            // Padded by hand: the unit may be 0.
            ConversionSpec s = spec;
            int64_t pad = s.fieldWidth > 1 ? s.fieldWidth - 1 : 0;
            const T space[2] = {' ', 0};
            // The result is true even when a write fails: mFailed already stops Run, and false
            // would ask for the spec to be printed.
            if (s.justify != kJustifyLeft)
                for (int64_t i = 0; i < pad; ++i)
                    if (!Write(space, 1)) return true;
            if (!Write(text, 1)) return true;
            if (s.justify == kJustifyLeft)
                for (int64_t i = 0; i < pad; ++i)
                    if (!Write(space, 1)) return true;
            return true;
        }
        case 's':
        case 'S': Add(EmitStringArg(spec, va_arg(*mAp, const void*))); return true;
        case 'n': {
            void* target = va_arg(*mAp, void*);
            // The argument is taken even when it is null, which keeps the list in step. Otherwise
            // the units counted so far are stored in an integer of the size the modifier names.
            if (!target) return true;
            switch (mod) {
            case kLenHH:
            case kLenI8: *static_cast<int8_t*>(target) = static_cast<int8_t>(mTotal); break;
            case kLenH:
            case kLenI16: *static_cast<int16_t*>(target) = static_cast<int16_t>(mTotal); break;
            case kLenL:
            case kLenLL:
            case kLenJ:
            case kLenZ:
            case kLenT:
            case kLenI64: *static_cast<int64_t*>(target) = mTotal; break;
            default: *static_cast<int32_t*>(target) = static_cast<int32_t>(mTotal); break;
            }
            return true;
        }
        default: return false;
        }
    }

    PrintfWriter<T> mWriter;
    void* mContext;
    va_list* mAp;
    // 64 bits wide, so the count can pass INT_MAX before Run caps it.
    int64_t mTotal = 0;
    // Stays set once a write has failed, and ends the loop in Run.
    bool mFailed = false;
    // Shared by number texts and converted string pieces, so its content must be written before
    // the next conversion begins.
    T mBuffer[kConversionBufferUnits];
};

template <typename T>
int Format(PrintfWriter<T> writer, void* context, const T* format, va_list args) {
    va_list ap;
    // The copy leaves the caller's list where it was. It also gives a real va_list object to point
    // at: where va_list is an array type, a parameter declared so is a pointer, and its address
    // has another type.
    va_copy(ap, args);
    Engine<T> engine(writer, context, &ap);
    int r = engine.Run(format);
    va_end(ap);
    return r;
}

}  // namespace

template <>
const char* PrintfNullText<char>() {
    return kNullText<char>;
}
template <>
const char16_t* PrintfNullText<char16_t>() {
    return kNullText<char16_t>;
}
template <>
const char32_t* PrintfNullText<char32_t>() {
    return kNullText<char32_t>;
}
template <>
const wchar_t* PrintfNullText<wchar_t>() {
    return kNullText<wchar_t>;
}

void SetPrintfFlag(bool value) { gPrintfFlag.store(value, std::memory_order_relaxed); }
bool GetPrintfFlag() { return gPrintfFlag.load(std::memory_order_relaxed); }

// The templates above are local to this source, so plain overloads make them callable from
// outside, one set per unit type. The type of value chooses between 64-bit and 128-bit integer
// text.
#define QUARN_STDC_ENGINE_DEFS(T)                                                                                \
    int FormatToWriter(PrintfWriter<T> writer, void* context, const T* format, va_list arguments) {              \
        return Format<T>(writer, context, format, arguments);                                                    \
    }                                                                                                            \
    const T* ReadConversionSpec(const T* position, ConversionSpec& spec, va_list* arguments) {                   \
        return ReadSpec(position, spec, arguments);                                                              \
    }                                                                                                            \
    T* FormatIntegerText(const ConversionSpec& spec, int64_t value, T* end) {                                    \
        return IntegerText64(spec, value, end);                                                                  \
    }                                                                                                            \
    T* FormatIntegerText(const ConversionSpec& spec, __int128 value, T* end) {                                   \
        return IntegerText128(spec, value, end);                                                                 \
    }                                                                                                            \
    T* FormatFloatText(const ConversionSpec& spec, T* end, double value) { return FloatText(spec, end, value); } \
    int64_t EmitString(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, const T* string) {     \
        return EmitCopied<T>(spec, writer, context, string);                                                     \
    }                                                                                                            \
    int64_t EmitConvertedString(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, T* buffer,    \
                                const char* string) {                                                            \
        return EmitConverted(spec, writer, context, buffer, string);                                             \
    }                                                                                                            \
    int64_t EmitConvertedString(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, T* buffer,    \
                                const char16_t* string) {                                                        \
        return EmitConverted(spec, writer, context, buffer, string);                                             \
    }                                                                                                            \
    int64_t EmitConvertedString(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, T* buffer,    \
                                const char32_t* string) {                                                        \
        return EmitConverted(spec, writer, context, buffer, string);                                             \
    }

// wchar_t is a distinct type in C++, so its overloads do not clash with those for char16_t and
// char32_t.
QUARN_STDC_ENGINE_DEFS(char)
QUARN_STDC_ENGINE_DEFS(char16_t)
QUARN_STDC_ENGINE_DEFS(char32_t)
QUARN_STDC_ENGINE_DEFS(wchar_t)

#undef QUARN_STDC_ENGINE_DEFS

}  // namespace Quarn::StdC
