// The formatted-input engine: the conversion spec reader, the run reader of %s and %[, and the
// walk over a format, once per unit type.
#include <quarn/stdc/CharTable.h>
#include <quarn/stdc/Scanf.h>
#include <quarn/stdc/StringConvert.h>

#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace Quarn::StdC {
namespace {

template <typename T>
constexpr bool kUtf8 = std::is_same_v<T, char>;

template <typename T>
constexpr int kUnitSize = kUtf8<T>                      ? 1
                          : std::is_same_v<T, char16_t> ? 2
                                                        : 4;

// A unit's value as the reader delivers it (bytes 0-255, 16-bit units 0-65535).
template <typename T>
uint32_t UnitBits(T unit) {
    return static_cast<std::make_unsigned_t<T>>(unit);
}

// The order of range bounds in a set: signed bytes in the UTF-8 engine, signed 32-bit values in
// the wchar_t engine, unsigned values otherwise.
template <typename T>
int64_t RangeKey(T unit) {
    if constexpr (kUtf8<T>) return static_cast<int8_t>(unit);
    else if constexpr (std::is_same_v<T, wchar_t>) return static_cast<int32_t>(unit);
    else return UnitBits(unit);
}

inline bool IsWhite(int c) { return c >= 0 && (CharClassOf(c) & kCharSpace) != 0; }

template <typename T>
bool IsWhiteUnit(T unit) {
    return (CharClassOf(unit) & kCharSpace) != 0;
}

inline void SetBit(ScanConversionSpec& spec, uint32_t c) { spec.charSet[c >> 5] |= uint32_t(1) << (c & 31); }

inline bool IsMember(const ScanConversionSpec& spec, int c) {
    auto v = static_cast<uint32_t>(c);
    if (v > 255) v = 0;  // bit 0 stands for every unit above 255
    return (spec.charSet[v >> 5] >> (v & 31)) & 1;
}

// A set member given by key (see RangeKey); only units 0-255 can be recorded.
template <typename T>
void AddKey(ScanConversionSpec& spec, int64_t key) {
    if constexpr (kUtf8<T>) SetBit(spec, static_cast<uint8_t>(key));
    else if (key >= 0 && key <= 255) SetBit(spec, static_cast<uint32_t>(key));
}

template <typename T>
void AddRange(ScanConversionSpec& spec, int64_t first, int64_t last) {
    if (last < first) return AddKey<T>(spec, first);
    if constexpr (!kUtf8<T>) {
        if (first < 0) first = 0;
        if (last > 255) last = 255;
    }
    for (int64_t k = first; k <= last; ++k) AddKey<T>(spec, k);
}

// Reads the set after "%[" (or after "%...["); returns the position after its ']', or null when
// the format ends first.
template <typename T>
const T* ReadSet(const T* p, ScanConversionSpec& spec) {
    bool negate = *p == '^';
    if (negate) ++p;
    if (*p == ']') SetBit(spec, ']'), ++p;
    for (; *p != ']'; ++p) {
        if (!*p) return nullptr;
        if (p[1] == '-' && p[2] != ']' && p[2] != 0) {
            AddRange<T>(spec, RangeKey(p[0]), RangeKey(p[2]));
            p += 2;
        } else {
            AddKey<T>(spec, RangeKey(p[0]));
        }
    }
    if (negate)
        for (uint32_t& word : spec.charSet) word = ~word;
    return p + 1;
}

// What the length modifier of %c, %s or %[ becomes: kLenHH (1-byte elements), kLenI16 (2),
// kLenWide or kLenI32 (4); false when the modifier is not taken.
bool TextModifier(LengthModifier given, LengthModifier plain, LengthModifier& out) {
    switch (given) {
    case kLenNone: out = plain; return true;
    case kLenH: out = kLenHH; return true;
    case kLenL: out = kLenWide; return true;
    case kLenI8:
    case kLenI16:
    case kLenI32: out = given; return true;
    default: return false;
    }
}

int ElementSize(LengthModifier modifier) {
    switch (modifier) {
    case kLenI16: return 2;
    case kLenWide:
    case kLenI32: return 4;
    default: return 1;
    }
}

void StoreElement(uint8_t* out, int size, uint32_t value) {
    if (size == 1) {
        *out = static_cast<uint8_t>(value);
    } else if (size == 2) {
        auto v = static_cast<uint16_t>(value);
        std::memcpy(out, &v, 2);
    } else {
        std::memcpy(out, &value, 4);
    }
}

template <typename I>
void Put(void* destination, I value) {
    std::memcpy(destination, &value, sizeof value);
}

// Stores by the modifier, keeping the low bits. Returns false for the modifiers that store nothing.
bool StoreBits(void* destination, LengthModifier modifier, uint64_t bits) {
    switch (modifier) {
    case kLenNone:
    case kLenI32: Put(destination, static_cast<uint32_t>(bits)); return true;
    case kLenHH:
    case kLenI8: Put(destination, static_cast<uint8_t>(bits)); return true;
    case kLenH:
    case kLenI16: Put(destination, static_cast<uint16_t>(bits)); return true;
    case kLenL:
    case kLenLL:
    case kLenJ:
    case kLenZ:
    case kLenT:
    case kLenI64: Put(destination, bits); return true;
    default: return false;
    }
}

void StoreInteger(void* destination, LengthModifier modifier, uint64_t magnitude, bool negative) {
    if (modifier == kLenI128) {
        auto wide = static_cast<unsigned __int128>(magnitude);
        Put(destination, negative ? -wide : wide);
        return;
    }
    StoreBits(destination, modifier, negative ? uint64_t(0) - magnitude : magnitude);
}

void StoreFloat(void* destination, LengthModifier modifier, double value) {
    if (modifier == kLenDouble) Put(destination, value);
    else if (modifier == kLenLongDouble) Put(destination, static_cast<long double>(value));
    else Put(destination, static_cast<float>(value));
}

template <typename T>
const T* ReadSpec(const T* p, ScanConversionSpec& spec) {
    spec = ScanConversionSpec{};
    ++p;
    if (*p == '%') {
        spec.conversion = '%';
        return p + 1;
    }
    if (*p >= '0' && *p <= '9') {
        uint32_t width = 0;  // wraps past 2^32; widths above 2147483647 are not supported
        for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + static_cast<uint32_t>(*p - '0');
        spec.width = static_cast<int32_t>(width);
        spec.widthGiven = 1;
    } else if (*p == '*') {
        spec.suppress = 1;
        ++p;
    }

    LengthModifier mod = kLenNone;
    switch (*p) {
    case 'h': mod = p[1] == 'h' ? kLenHH : kLenH, p += p[1] == 'h' ? 2 : 1; break;
    case 'l': mod = p[1] == 'l' ? kLenLL : kLenL, p += p[1] == 'l' ? 2 : 1; break;
    case 'j': mod = kLenJ, ++p; break;
    case 'z': mod = kLenZ, ++p; break;
    case 't': mod = kLenT, ++p; break;
    case 'L': mod = kLenLongDouble, ++p; break;
    case 'I':
        if (p[1] == '8') mod = kLenI8, p += 2;
        else if (p[1] == '1' && p[2] == '6') mod = kLenI16, p += 3;
        else if (p[1] == '3' && p[2] == '2') mod = kLenI32, p += 3;
        else if (p[1] == '6' && p[2] == '4') mod = kLenI64, p += 3;
        else if (p[1] == '1' && p[2] == '2' && p[3] == '8') mod = kLenI128, p += 4;
        else return p;
        break;
    default: break;
    }
    spec.modifier = mod;

    // Plain %c, %s and %[ store bytes in the UTF-8 engine and 32-bit characters in the others;
    // %C and %S the other way round.
    constexpr LengthModifier kNarrow = kUtf8<T> ? kLenHH : kLenWide;
    constexpr LengthModifier kWide = kUtf8<T> ? kLenWide : kLenHH;
    const T c = *p;
    switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'b':
        if (mod == kLenLongDouble) return p;
        break;
    case 'p':
        spec.conversion = 'x';
        spec.modifier = kLenI64;
        return p + 1;
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        if (mod == kLenL) spec.modifier = kLenDouble;
        else if (mod != kLenNone && mod != kLenLongDouble) return p;
        break;
    case 'c':
    case 's':
    case '[':
        if (!TextModifier(mod, kNarrow, spec.modifier)) return p;
        break;
    case 'C':
    case 'S':
        if (!TextModifier(mod, kWide, spec.modifier)) return p;
        break;
    case 'n': break;
    default: return p;
    }

    if (c == 's' || c == 'S') {
        for (uint32_t& word : spec.charSet) word = ~uint32_t(0);
        for (uint32_t u : {9u, 10u, 11u, 12u, 13u, 32u}) spec.charSet[u >> 5] &= ~(uint32_t(1) << (u & 31));
    } else if (c == '[') {
        const T* after = ReadSet(p + 1, spec);
        if (!after) {
            std::memset(spec.charSet, 0, sizeof spec.charSet);
            return p + 1;
        }
        spec.conversion = '[';
        return after;
    }
    spec.conversion = static_cast<int32_t>(UnitBits(c));
    return p + 1;
}

// Encodes one character to UTF-8 through the converting copy: into out, returns the byte count.
// What the copy refuses becomes U+FFFD.
template <typename S>
int EncodeThroughCopy(const S* units, size_t count, uint8_t* out) {
    char text[7];
    if (units[0] == 0) {
        out[0] = 0;
        return 1;
    }
    int n = Strlcpy(text, units, sizeof text, count);
    if (n <= 0) {
        out[0] = 0xEF, out[1] = 0xBF, out[2] = 0xBD;
        return 3;
    }
    std::memcpy(out, text, static_cast<size_t>(n));
    return n;
}

inline bool IsHighSurrogate(int c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(int c) { return c >= 0xDC00 && c <= 0xDFFF; }

template <typename T>
bool ReadRun(ScanConversionSpec& spec, int* lastUnit, ScanfReader reader, void* context, int size, void** destination,
             int64_t* taken) {
    auto* out = static_cast<uint8_t*>(*destination);
    bool ok = true;
    // 16-bit units into UTF-8: a high surrogate waits for the unit after it, so that a pair
    // becomes its character; one left alone becomes U+FFFD.
    int pending = -1;
    auto flushPending = [&] {
        if (pending < 0) return;
        auto unit = static_cast<char16_t>(pending);
        out += EncodeThroughCopy(&unit, 1, out);
        pending = -1;
    };
    while (spec.width > 0) {
        int c = reader(kReaderRead, 0, context);
        *lastUnit = c;
        if (c == -1 || !IsMember(spec, c)) break;
        ++*taken;
        --spec.width;
        if (size == -1) continue;
        if constexpr (kUtf8<T>) {
            if (size == 1 || c < 0x80) {
                StoreElement(out, size, static_cast<uint32_t>(c));
                out += size;
                continue;
            }
            // Only the lead byte is tested against the set; the width counts characters.
            char sequence[4];
            int length = Utf8LeadLength(static_cast<uint8_t>(c));
            sequence[0] = static_cast<char>(c);
            for (int k = 1; ok && k < length; ++k) {
                int b = reader(kReaderRead, 0, context);
                *lastUnit = b;
                if (b == -1) ok = false;
                else sequence[k] = static_cast<char>(b), ++*taken;
            }
            if (!ok || length == 0) {
                ok = false;
                break;
            }
            if (size == 2) {
                char16_t units[3];
                int n = Strlcpy(units, sequence, 3, static_cast<size_t>(length));
                if (n <= 0) {
                    ok = false;
                    break;
                }
                for (int k = 0; k < n; ++k, out += 2) StoreElement(out, 2, units[k]);
            } else {
                char32_t value[2];
                if (Strlcpy(value, sequence, 2, static_cast<size_t>(length)) != 1) {
                    ok = false;
                    break;
                }
                StoreElement(out, 4, value[0]);
                out += 4;
            }
        } else if constexpr (std::is_same_v<T, char16_t>) {
            if (size != 1) {
                StoreElement(out, size, static_cast<uint32_t>(c));
                out += size;
            } else if (pending >= 0 && IsLowSurrogate(c)) {
                char16_t pair[2] = {static_cast<char16_t>(pending), static_cast<char16_t>(c)};
                out += EncodeThroughCopy(pair, 2, out);
                pending = -1;
            } else {
                flushPending();
                if (IsHighSurrogate(c)) {
                    pending = c;
                } else {
                    auto unit = static_cast<char16_t>(c);
                    out += EncodeThroughCopy(&unit, 1, out);
                }
            }
        } else {
            if (size == 1) {
                auto unit = static_cast<T>(c);
                out += EncodeThroughCopy(&unit, 1, out);
            } else {
                StoreElement(out, size, static_cast<uint32_t>(c));
                out += size;
            }
        }
    }
    if constexpr (std::is_same_v<T, char16_t>) flushPending();
    *destination = out;
    return ok;
}

template <typename T>
int Scan(ScanfReader reader, ScanfRunReader<T> runReader, void* context, const T* format, va_list arguments) {
    va_list ap;
    va_copy(ap, arguments);
    reader(kReaderBegin, kUnitSize<T>, context);
    auto read = [&] { return reader(kReaderRead, 0, context); };
    auto unread = [&](int c) { reader(kReaderUnread, c, context); };
    auto skipWhite = [&](int64_t& consumed) {
        int c;
        while (IsWhite(c = read())) ++consumed;
        return c;
    };

    int64_t consumed = 0;
    int assigned = 0, converted = 0;
    bool runFailed = false;
    for (const T* p = format; *p;) {
        if (IsWhiteUnit(*p)) {
            while (IsWhiteUnit(*p)) ++p;
            unread(skipWhite(consumed));
            continue;
        }
        if (*p != '%') {
            int c = read();
            if (c == -1 || static_cast<uint32_t>(c) != UnitBits(*p)) {
                unread(c);
                break;
            }
            ++consumed;
            ++p;
            continue;
        }

        ScanConversionSpec spec;
        const T* next = ReadSpec(p, spec);
        // Matching stops at an invalid spec, so its argument is never needed; it is not taken.
        if (spec.conversion == 0) break;
        const bool assign = spec.conversion != '%' && !spec.suppress;
        void* destination = assign ? va_arg(ap, void*) : nullptr;
        if (spec.conversion == 'n') {
            if (destination) StoreBits(destination, spec.modifier, static_cast<uint64_t>(consumed));
            p = next;
            continue;
        }
        if (reader(kReaderError, 0, context) || reader(kReaderAtEnd, 0, context)) break;

        bool matched = true;
        switch (spec.conversion) {
        case '%': {
            int c = skipWhite(consumed);
            if (c == '%') {
                ++consumed;
            } else {
                unread(c);
                matched = false;
            }
            break;
        }
        case 'd':
        case 'u':
        case 'i':
        case 'o':
        case 'x':
        case 'X':
        case 'b': {
            int base = spec.conversion == 'i'                               ? 0
                       : spec.conversion == 'o'                             ? 8
                       : spec.conversion == 'b'                             ? 2
                       : (spec.conversion == 'x' || spec.conversion == 'X') ? 16
                                                                            : 10;
            uint64_t magnitude;
            bool negative;
            int64_t n = ScanfReadInteger<T>(reader, context, base, spec.width, &magnitude, &negative);
            if (!n) {
                matched = false;
                break;
            }
            if (assign) {
                if (destination) StoreInteger(destination, spec.modifier, magnitude, negative);
                ++assigned;
            }
            ++converted;
            consumed += n;
            break;
        }
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            double value;
            int64_t n = ScanfReadDouble<T>(reader, context, spec.width, spec.decimalPoint, &value);
            if (!n) {
                matched = false;
                break;
            }
            if (assign) {
                if (destination) StoreFloat(destination, spec.modifier, value);
                ++assigned;
            }
            ++converted;
            consumed += n;
            break;
        }
        case 'c':
        case 'C': {
            const int32_t width = spec.widthGiven ? spec.width : 1;
            const int size = ElementSize(spec.modifier);
            auto* out = static_cast<uint8_t*>(destination);
            int64_t n = 0;
            for (int c; n < width && (c = read()) != -1; ++n)
                if (out) StoreElement(out, size, static_cast<uint32_t>(c)), out += size;
            if (!n) {
                matched = false;
                break;
            }
            if (assign) ++assigned;
            ++converted;
            consumed += n;
            break;
        }
        case 's':
        case 'S':
        case '[': {
            if (spec.conversion != '[') unread(skipWhite(consumed));
            const int size = destination ? ElementSize(spec.modifier) : -1;
            void* out = destination;
            int last = -1;
            int64_t taken = 0;
            if (!runReader(spec, &last, reader, context, size, &out, &taken)) {
                runFailed = true;
                matched = false;
                break;
            }
            // A width used up read nothing past the run; otherwise the unit that ended it goes back.
            if (spec.width > 0) unread(last);
            if (!taken) {
                matched = !assign;  // a suppressed run that matched nothing lets the walk go on
                break;
            }
            if (destination) StoreElement(static_cast<uint8_t*>(out), size, 0);
            if (assign) ++assigned;
            ++converted;
            consumed += taken;
            break;
        }
        default: matched = false; break;
        }
        if (!matched) break;
        p = next;
    }

    int result = assigned;
    if (runFailed || (converted == 0 && reader(kReaderError, 0, context))) result = -1;
    reader(kReaderEnd, 0, context);
    va_end(ap);
    return result;
}

}  // namespace

template <typename T>
bool ScanfReadString(ScanConversionSpec& spec, int* lastUnit, ScanfReader reader, void* context, int elementSize,
                     void** destination, int64_t* taken) {
    return ReadRun<T>(spec, lastUnit, reader, context, elementSize, destination, taken);
}

#define QUARN_STDC_SCANF_ENGINE_DEFS(T)                                                                     \
    template bool ScanfReadString<T>(ScanConversionSpec&, int*, ScanfReader, void*, int, void**, int64_t*); \
    int ScanFromReader(ScanfReader reader, ScanfRunReader<T> runReader, void* context, const T* format,     \
                       va_list arguments) {                                                                 \
        return Scan<T>(reader, runReader, context, format, arguments);                                      \
    }                                                                                                       \
    const T* ReadScanConversionSpec(const T* position, ScanConversionSpec& spec) { return ReadSpec(position, spec); }

QUARN_STDC_SCANF_ENGINE_DEFS(char)
QUARN_STDC_SCANF_ENGINE_DEFS(char16_t)
QUARN_STDC_SCANF_ENGINE_DEFS(char32_t)
QUARN_STDC_SCANF_ENGINE_DEFS(wchar_t)

#undef QUARN_STDC_SCANF_ENGINE_DEFS

}  // namespace Quarn::StdC
