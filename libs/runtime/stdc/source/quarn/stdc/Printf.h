// printf-style formatted output for char (UTF-8), char16_t (UTF-16), char32_t and wchar_t.
//
// One engine per unit type reads the format and hands the text, piece by piece, to a writer
// callback. It never allocates: the conversion buffer and the conversion spec live on the stack.
// Beside the usual conversions it knows b (base 2), the size prefixes I8, I16, I32, I64 and I128,
// and ' (digit groups, always ','). Its output differs from glibc on purpose: digits come from
// Ecvt and Fcvt (halves round up, past sixteen fraction digits come zeros), %a is made like %G,
// zero fill also applies to inf and nan, '#' puts 0x before a zero, %#.0f has no point, and a
// bad conversion spec is printed as it stands.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Quarn::StdC {

enum PrintfWriterState : int {
    kWriterBegin = 0,  // once, first, with no units
    kWriterWrite = 1,  // every piece of output
    kWriterEnd = 2,    // once, last, with no units; also after a failed write
};

// Returns -1 for failure; any other value is success.
template <typename T>
using PrintfWriter = ptrdiff_t (*)(const T* units, size_t count, void* context, PrintfWriterState state);

enum Justify : int32_t { kJustifyLeft = 0, kJustifyRight = 1, kJustifyZeroFill = 2 };
enum SignStyle : int32_t { kSignNegativeOnly = 1, kSignAlways = 2, kSignSpace = 3 };

// Shared with the formatted-input engine and the positional output: keep the numbers.
enum LengthModifier : int32_t {
    kLenNone = 0,
    kLenHH = 1,
    kLenH = 2,
    kLenInt32 = 3,
    kLenL = 4,
    kLenLL = 5,
    kLenJ = 6,
    kLenZ = 7,
    kLenT = 8,
    kLenDouble = 9,
    kLenLongDouble = 10,
    kLenWide = 11,
    kLenI8 = 12,
    kLenI16 = 13,
    kLenI32 = 14,
    kLenI64 = 15,
    kLenI128 = 16,
};

constexpr int32_t kPrecisionNone = 2147483647;
constexpr int32_t kMaxFieldWidth = 4096;
constexpr int32_t kMaxPrecision = 4096;  // except for s and S
constexpr size_t kConversionBufferUnits = 4104;

struct ConversionSpec {
    Justify justify = kJustifyRight;
    SignStyle signStyle = kSignNegativeOnly;
    bool altForm = false;
    int32_t fieldWidth = 0;
    int32_t precision = kPrecisionNone;
    LengthModifier lengthModifier = kLenNone;
    int32_t conversion = 0;  // 0: invalid conversion spec
    int32_t pointChar = '.';
    bool groupDigits = false;
    int32_t groupChar = ',';
};

// Context of BufferSink. A null buffer only counts. Once a piece did not fit, nothing more is
// stored (for char, a later short piece could otherwise land after a cut character).
template <typename T>
struct BufferSinkContext {
    T* buffer = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    bool overflowed = false;
};

// The engine's text for a null string argument, "(null)".
template <typename T>
const T* PrintfNullText();

// A process-wide flag with no effect on the output.
void SetPrintfFlag(bool value);
bool GetPrintfFlag();

#define QUARN_STDC_PRINTF_DECLS(T)                                                                              \
    /* Engine and its parts. */                                                                                 \
    int FormatToWriter(PrintfWriter<T> writer, void* context, const T* format, va_list arguments);              \
    const T* ReadConversionSpec(const T* position, ConversionSpec& spec, va_list* arguments);                   \
    /* Write backwards before end[-1] (set to 0); return the first unit, or null for a refused float. */        \
    T* FormatIntegerText(const ConversionSpec& spec, int64_t value, T* end);                                    \
    T* FormatIntegerText(const ConversionSpec& spec, __int128 value, T* end);                                   \
    T* FormatFloatText(const ConversionSpec& spec, T* end, double value);                                       \
    /* Write a string with its padding; return the units written or -1 when the writer failed. */               \
    int64_t EmitString(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, const T* string);     \
    int64_t EmitConvertedString(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, T* buffer,   \
                                const char* string);                                                            \
    int64_t EmitConvertedString(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, T* buffer,   \
                                const char16_t* string);                                                        \
    int64_t EmitConvertedString(const ConversionSpec& spec, PrintfWriter<T> writer, void* context, T* buffer,   \
                                const char32_t* string);                                                        \
    /* Writers. */                                                                                              \
    ptrdiff_t StreamSink(const T* units, size_t count, void* file, PrintfWriterState state);                    \
    ptrdiff_t BufferSink(const T* units, size_t count, void* context, PrintfWriterState state);                 \
    /* Front ends: each returns the units of the whole output (not those stored), or -1 when a write failed. */ \
    int VwriterPrintf(PrintfWriter<T> writer, void* context, const T* format, va_list arguments);               \
    int WriterPrintf(PrintfWriter<T> writer, void* context, const T* format, ...);                              \
    int Vfprintf(FILE* file, const T* format, va_list arguments);                                               \
    int Fprintf(FILE* file, const T* format, ...);                                                              \
    int Vprintf(const T* format, va_list arguments);                                                            \
    int Printf(const T* format, ...);                                                                           \
    /* Unbounded buffer; Sprintf keeps at most 2147483646 units (the wchar_t one has no limit). */              \
    int Vsprintf(T* buffer, const T* format, va_list arguments);                                                \
    int Sprintf(T* buffer, const T* format, ...);                                                               \
    /* Keeps at most size - 1 units (char: whole UTF-8 characters) and terminates; nothing for size 0. */       \
    int Vsnprintf(T* buffer, size_t size, const T* format, va_list arguments);                                  \
    int Snprintf(T* buffer, size_t size, const T* format, ...);                                                 \
    int VprintfCount(const T* format, va_list arguments);

QUARN_STDC_PRINTF_DECLS(char)
QUARN_STDC_PRINTF_DECLS(char16_t)
QUARN_STDC_PRINTF_DECLS(char32_t)
QUARN_STDC_PRINTF_DECLS(wchar_t)

#undef QUARN_STDC_PRINTF_DECLS

namespace detail {
constexpr size_t kPrintfUnlimited = SIZE_MAX / 8;
constexpr size_t kSprintfLimit = 2147483646;

// Runs an engine (writer, context, format, arguments) into a buffer through BufferSink, keeping
// at most capacity units and terminating them when asked; a null buffer only counts.
template <typename T, typename Engine>
int PrintToBuffer(Engine engine, T* buffer, size_t capacity, bool terminate, const T* format, va_list args) {
    BufferSinkContext<T> c;
    c.buffer = buffer;
    c.capacity = buffer ? capacity : 0;
    const int r = engine(&BufferSink, &c, format, args);
    if (buffer && r != -1 && terminate) buffer[c.used] = 0;
    return r;
}
}  // namespace detail

// Standard output through fputs (char only).
ptrdiff_t PutsSink(const char* units, size_t count, void* context, PrintfWriterState state);
int VprintfPuts(const char* format, va_list arguments);
int PrintfPuts(const char* format, ...);

}  // namespace Quarn::StdC
