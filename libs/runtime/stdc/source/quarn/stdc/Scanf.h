// scanf-style formatted input for char (UTF-8), char16_t and the 32-bit types.
//
// One engine per unit type walks the format and takes units, one at a time with one unit of
// push-back, from a reader callback. It never allocates and checks no destination: widths are the
// only bound of %s, %[ and %c. Beside the usual conversions it knows b (base 2) and the size
// prefixes I8 ... I128; integers wrap modulo 2^64 instead of clamping. In the 16- and 32-bit
// engines a plain %s, %c or %[ stores 32-bit characters, %I16s fills a char16_t array and %hs a
// UTF-8 one.
//
// Results: the number of assignments; -1 when no conversion completed and the reader reports an
// error, or when %s or %[ of the UTF-8 engine met text that is no UTF-8 while storing 2- or 4-byte
// elements. End of input alone never gives -1.
#pragma once

#include <quarn/stdc/Printf.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace Quarn::StdC {

enum ScanfReaderAction : int {
    kReaderBegin = 0,   // value: the engine's unit size (1, 2 or 4)
    kReaderEnd = 1,     // the last call, on every path
    kReaderRead = 2,    // returns the next unit (not negative), or -1 at end of input
    kReaderUnread = 3,  // value: the unit read last, maybe -1; the next read delivers it again
    kReaderAtEnd = 4,   // nonzero at end of input
    kReaderError = 5,   // nonzero once the source failed
};

using ScanfReader = int (*)(int action, int value, void* context);

constexpr int32_t kScanWidthNone = 2147483647;

struct ScanConversionSpec {
    int32_t width = kScanWidthNone;
    LengthModifier modifier = kLenNone;
    int32_t conversion = 0;  // 0: invalid
    uint8_t widthGiven = 0;
    uint8_t suppress = 0;
    // Bit c % 32 of word c / 32 for units 0-255; bit 0 stands for every unit above 255.
    uint32_t charSet[8] = {};
    int32_t decimalPoint = '.';
};

// Up to 24 significant digits, most significant first, no leading zeros; the value is the digits
// read as an integer times 10^exponent.
struct ScanDecimal {
    static constexpr int kMaxDigits = 24;
    char digits[26] = {};
    int16_t count = 0;
    int16_t exponent = 0;

    // Exponents -6 to 11 by double arithmetic and a table of powers, others through strtod; no
    // range checks, no sign; no digits give 0.
    double ToDouble() const;
};

// The number readers of the engine, one instance per unit type. Each pushes back the one unit
// that ended the number and returns the units consumed, 0 when no number was read.
template <typename T>
int64_t ScanfReadInteger(ScanfReader reader, void* context, int base, int32_t width, uint64_t* magnitude,
                         bool* negative);
template <typename T>
int64_t ScanfReadDouble(ScanfReader reader, void* context, int32_t width, int32_t decimalPoint, double* value);

// Reads the run of a %s or %[ conversion. elementSize is 1, 2 or 4, or -1 to count only;
// *destination moves past what was stored, *taken grows by the units read into the run,
// spec.width is counted down and *lastUnit is the unit read last. False only when the UTF-8
// engine met text that is no UTF-8.
template <typename T>
bool ScanfReadString(ScanConversionSpec& spec, int* lastUnit, ScanfReader reader, void* context, int elementSize,
                     void** destination, int64_t* taken);

template <typename T>
using ScanfRunReader = bool (*)(ScanConversionSpec& spec, int* lastUnit, ScanfReader reader, void* context,
                                int elementSize, void** destination, int64_t* taken);

// Context of StringSource; the text ends at its terminator.
template <typename T>
struct StringSourceContext {
    const T* position = nullptr;
    int32_t endReached = 0;
};

// Reader over a StringSourceContext<T>; it never reports an error.
template <typename T>
int StringSource(int action, int value, void* context);

// Reader over a FILE*, byte by byte in every width.
int StreamSource(int action, int value, void* file);

#define QUARN_STDC_SCANF_DECLS(T)                                                                       \
    int ScanFromReader(ScanfReader reader, ScanfRunReader<T> runReader, void* context, const T* format, \
                       va_list arguments);                                                              \
    /* position is at the '%'; returns the position after the conversion spec. */                       \
    const T* ReadScanConversionSpec(const T* position, ScanConversionSpec& spec);                       \
    int VreaderScanf(ScanfReader reader, void* context, const T* format, va_list arguments);            \
    int ReaderScanf(ScanfReader reader, void* context, const T* format, ...);                           \
    int Vfscanf(FILE* file, const T* format, va_list arguments);                                        \
    int Fscanf(FILE* file, const T* format, ...);                                                       \
    int Vscanf(const T* format, va_list arguments);                                                     \
    int Scanf(const T* format, ...);                                                                    \
    int Vsscanf(const T* text, const T* format, va_list arguments);                                     \
    int Sscanf(const T* text, const T* format, ...);

QUARN_STDC_SCANF_DECLS(char)
QUARN_STDC_SCANF_DECLS(char16_t)
QUARN_STDC_SCANF_DECLS(char32_t)
QUARN_STDC_SCANF_DECLS(wchar_t)

#undef QUARN_STDC_SCANF_DECLS

}  // namespace Quarn::StdC
