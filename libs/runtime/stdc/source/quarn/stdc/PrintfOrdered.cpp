#include <quarn/stdc/PrintfOrdered.h>

#include <cstdint>
#include <cstring>

namespace Quarn::StdC {
namespace {

constexpr int kMaxSpecifications = 10;
constexpr int kMaxSegments = 2 * kMaxSpecifications + 1;
constexpr int kSpecUnits = 15;

template <typename T>
bool IsConversion(T c) {
    return c > 0 && c < 128 && std::strchr("ACEFGSXabcdefginopsux", static_cast<char>(c)) != nullptr;
}

union Value {
    int64_t integer;
    double real;
    long double longReal;
    void* pointer;
};

template <typename T>
struct Segment {
    const T* start = nullptr;
    const T* end = nullptr;
    int argument = -1;  // -1: literal text
    T spec[kSpecUnits + 1] = {};
    T conversion = 0;
    LengthModifier modifier = kLenNone;
    Value value{};
    bool hasPercentPair = false;
};

// Takes one argument for the specification by its conversion and the modifier the reader gives.
template <typename T>
bool TakeArgument(Segment<T>& s, va_list& args) {
    ConversionSpec spec;
    const T* endOfSpec = ReadConversionSpec(s.spec, spec, nullptr);
    const T* textEnd = s.spec;
    while (*textEnd) ++textEnd;
    if (endOfSpec != textEnd) return false;
    const T c = s.conversion;
    if (c == 's' || c == 'S' || c == 'n' || c == 'p') {
        s.value.pointer = va_arg(args, void*);
        s.modifier = kLenZ;
        return true;
    }
    const bool floating = c == 'a' || c == 'A' || c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G';
    LengthModifier m = spec.lengthModifier;
    // A floating conversion takes a double also with 'l', as in C.
    if (floating && (m == kLenNone || m == kLenL)) {
        s.value.real = va_arg(args, double);
        s.modifier = kLenDouble;
        return true;
    }
    switch (m) {
    case kLenNone:
        s.value.integer = va_arg(args, int);
        s.modifier = kLenInt32;
        return true;
    case kLenHH:
    case kLenI8: s.value.integer = static_cast<int8_t>(va_arg(args, int)); break;
    case kLenH:
    case kLenI16: s.value.integer = static_cast<int16_t>(va_arg(args, int)); break;
    case kLenL:
    case kLenLL:
    case kLenJ:
    case kLenZ:
    case kLenT:
    case kLenI64: s.value.integer = va_arg(args, long long); break;
    case kLenLongDouble: s.value.longReal = va_arg(args, long double); break;
    case kLenI128: s.value.integer = 0; break;
    default: s.value.integer = va_arg(args, int); break;  // 32 bits
    }
    s.modifier = m;
    return true;
}

template <typename T>
int WriteSpecification(PrintfWriter<T> writer, void* context, const Segment<T>& s) {
    switch (s.modifier) {
    case kLenNone:
    case kLenI128: return -1;
    case kLenZ:
        if (s.conversion == 's' || s.conversion == 'S' || s.conversion == 'n' || s.conversion == 'p')
            return WriterPrintf(writer, context, s.spec, s.value.pointer);
        return WriterPrintf(writer, context, s.spec, static_cast<long long>(s.value.integer));
    case kLenDouble: return WriterPrintf(writer, context, s.spec, s.value.real);
    case kLenLongDouble: return WriterPrintf(writer, context, s.spec, s.value.longReal);
    case kLenL:
    case kLenLL:
    case kLenJ:
    case kLenT:
    case kLenI64: return WriterPrintf(writer, context, s.spec, static_cast<long long>(s.value.integer));
    default: return WriterPrintf(writer, context, s.spec, static_cast<int>(s.value.integer));
    }
}

template <typename T>
int Ordered(PrintfWriter<T> writer, void* context, const T* format, va_list arguments) {
    if (writer(nullptr, 0, context, kWriterBegin) < 0) return -1;
    Segment<T> segments[kMaxSegments];
    int count = 0;
    int specifications = 0;
    bool fromZero = false;
    Segment<T>* byArgument[kMaxSpecifications + 1] = {};

    // Split into literal and specification segments.
    static const T kEmpty[1] = {};
    const T* p = format ? format : kEmpty;
    segments[0].start = p;
    count = 1;
    while (*p) {
        if (*p != '%') {
            ++p;
            continue;
        }
        if (p[1] == '%') {
            segments[count - 1].hasPercentPair = true;
            p += 2;
            continue;
        }
        segments[count - 1].end = p;
        if (specifications == kMaxSpecifications || count + 1 >= kMaxSegments) return -1;
        if (!(p[1] >= '0' && p[1] <= '9') || p[2] != ':') return -1;
        Segment<T>& s = segments[count++];
        s.start = p;
        s.argument = int(p[1] - '0');
        s.spec[0] = '%';
        int units = 1;
        const T* q = p + 3;
        for (;; ++q) {
            if (!*q || *q == '*') return -1;
            if (units == kSpecUnits) return -1;
            s.spec[units++] = *q;
            if (IsConversion(*q)) break;
        }
        s.spec[units] = 0;
        s.conversion = *q;
        s.end = q + 1;
        // Digit 0 renumbers everything from 0.
        if (s.argument == 0 && !fromZero) {
            fromZero = true;
            for (int k = kMaxSpecifications; k > 0; --k) byArgument[k] = byArgument[k - 1];
            byArgument[0] = nullptr;
        }
        const int slot = fromZero ? s.argument : s.argument - 1;
        if (slot < 0 || slot >= kMaxSpecifications || byArgument[slot]) return -1;
        byArgument[slot] = &s;
        ++specifications;
        segments[count++].start = s.end;
        p = s.end;
    }
    segments[count - 1].end = p;

    // Arguments in the order of their numbers; every specification must have received one.
    va_list args;
    va_copy(args, arguments);
    int taken = 0;
    for (int k = 0; k < specifications; ++k) {
        if (!byArgument[k] || !TakeArgument(*byArgument[k], args)) {
            va_end(args);
            return -1;
        }
        ++taken;
    }
    va_end(args);
    if (taken != specifications) return -1;

    // Write the segments in format order.
    int64_t total = 0;
    for (int k = 0; k < count; ++k) {
        const Segment<T>& s = segments[k];
        if (s.argument >= 0) {
            const int r = WriteSpecification(writer, context, s);
            if (r < 0) return -1;
            total += r;
            continue;
        }
        const size_t n = size_t(s.end - s.start);
        if (n == 0) continue;
        if (!s.hasPercentPair) {
            if (writer(s.start, n, context, kWriterWrite) < 0) return -1;
            total += int64_t(n);
            continue;
        }
        for (const T* u = s.start; u < s.end; ++u) {
            if (*u == '%' && u + 1 < s.end && u[1] == '%') ++u;
            if (writer(u, 1, context, kWriterWrite) < 0) return -1;
            ++total;
        }
    }
    writer(nullptr, 0, context, kWriterEnd);
    return total > INT32_MAX ? INT32_MAX : int(total);
}

template <typename T>
ptrdiff_t OrderedStream(const T* units, size_t count, void* file, PrintfWriterState state) {
    return StreamSink(units, count, file, state);
}

template <typename T>
int ToBuffer(T* buffer, size_t capacity, bool terminate, const T* format, va_list args) {
    return detail::PrintToBuffer(
            [](PrintfWriter<T> w, void* c, const T* f, va_list a) { return Ordered<T>(w, c, f, a); }, buffer, capacity,
            terminate, format, args);
}

constexpr size_t kUnlimited = detail::kPrintfUnlimited;
constexpr size_t kSprintfLimit = detail::kSprintfLimit;

}  // namespace

#define QUARN_STDC_PRINTF_ORDERED_DEFS(T)                                                                  \
    int FormatToWriterOrdered(PrintfWriter<T> writer, void* context, const T* format, va_list arguments) { \
        return Ordered(writer, context, format, arguments);                                                \
    }                                                                                                      \
    int VwriterPrintfOrdered(PrintfWriter<T> writer, void* context, const T* format, va_list arguments) {  \
        return Ordered(writer, context, format, arguments);                                                \
    }                                                                                                      \
    int WriterPrintfOrdered(PrintfWriter<T> writer, void* context, const T* format, ...) {                 \
        va_list a;                                                                                         \
        va_start(a, format);                                                                               \
        int r = Ordered(writer, context, format, a);                                                       \
        va_end(a);                                                                                         \
        return r;                                                                                          \
    }                                                                                                      \
    int VfprintfOrdered(FILE* file, const T* format, va_list arguments) {                                  \
        return Ordered<T>(&OrderedStream<T>, file, format, arguments);                                     \
    }                                                                                                      \
    int FprintfOrdered(FILE* file, const T* format, ...) {                                                 \
        va_list a;                                                                                         \
        va_start(a, format);                                                                               \
        int r = Ordered<T>(&OrderedStream<T>, file, format, a);                                            \
        va_end(a);                                                                                         \
        return r;                                                                                          \
    }                                                                                                      \
    int VprintfOrdered(const T* format, va_list arguments) {                                               \
        return Ordered<T>(&OrderedStream<T>, stdout, format, arguments);                                   \
    }                                                                                                      \
    int PrintfOrdered(const T* format, ...) {                                                              \
        va_list a;                                                                                         \
        va_start(a, format);                                                                               \
        int r = Ordered<T>(&OrderedStream<T>, stdout, format, a);                                          \
        va_end(a);                                                                                         \
        return r;                                                                                          \
    }                                                                                                      \
    int VsprintfOrdered(T* buffer, const T* format, va_list arguments) {                                   \
        return ToBuffer(buffer, kUnlimited, true, format, arguments);                                      \
    }                                                                                                      \
    int SprintfOrdered(T* buffer, const T* format, ...) {                                                  \
        va_list a;                                                                                         \
        va_start(a, format);                                                                               \
        int r = ToBuffer(buffer, kSprintfLimit, true, format, a);                                          \
        va_end(a);                                                                                         \
        return r;                                                                                          \
    }                                                                                                      \
    int VsnprintfOrdered(T* buffer, size_t size, const T* format, va_list arguments) {                     \
        return ToBuffer(buffer, size ? size - 1 : 0, size != 0, format, arguments);                        \
    }                                                                                                      \
    int SnprintfOrdered(T* buffer, size_t size, const T* format, ...) {                                    \
        va_list a;                                                                                         \
        va_start(a, format);                                                                               \
        int r = ToBuffer(buffer, size ? size - 1 : 0, size != 0, format, a);                               \
        va_end(a);                                                                                         \
        return r;                                                                                          \
    }                                                                                                      \
    int VprintfCountOrdered(const T* format, va_list arguments) {                                          \
        return ToBuffer(static_cast<T*>(nullptr), 0, false, format, arguments);                            \
    }

QUARN_STDC_PRINTF_ORDERED_DEFS(char)
QUARN_STDC_PRINTF_ORDERED_DEFS(char16_t)
QUARN_STDC_PRINTF_ORDERED_DEFS(char32_t)

#undef QUARN_STDC_PRINTF_ORDERED_DEFS

}  // namespace Quarn::StdC
