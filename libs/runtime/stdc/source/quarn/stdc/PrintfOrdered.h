// Formatted output whose conversions name their arguments: "%2:s has %1:d items". Each
// specification is a digit, ':' and an ordinary specification without '*'; at most ten of them.
// The digits count from 1, or from 0 once any specification uses 0. Every conversion is produced
// by the ordinary engine, one at a time. Failures return -1 without the final end call.
#pragma once

#include <quarn/stdc/Printf.h>

namespace Quarn::StdC {

#define QUARN_STDC_PRINTF_ORDERED_DECLS(T)                                                                \
    int FormatToWriterOrdered(PrintfWriter<T> writer, void* context, const T* format, va_list arguments); \
    int VwriterPrintfOrdered(PrintfWriter<T> writer, void* context, const T* format, va_list arguments);  \
    int WriterPrintfOrdered(PrintfWriter<T> writer, void* context, const T* format, ...);                 \
    int VfprintfOrdered(FILE* file, const T* format, va_list arguments);                                  \
    int FprintfOrdered(FILE* file, const T* format, ...);                                                 \
    int VprintfOrdered(const T* format, va_list arguments);                                               \
    int PrintfOrdered(const T* format, ...);                                                              \
    int VsprintfOrdered(T* buffer, const T* format, va_list arguments);                                   \
    int SprintfOrdered(T* buffer, const T* format, ...);                                                  \
    int VsnprintfOrdered(T* buffer, size_t size, const T* format, va_list arguments);                     \
    int SnprintfOrdered(T* buffer, size_t size, const T* format, ...);                                    \
    int VprintfCountOrdered(const T* format, va_list arguments);

QUARN_STDC_PRINTF_ORDERED_DECLS(char)
QUARN_STDC_PRINTF_ORDERED_DECLS(char16_t)
QUARN_STDC_PRINTF_ORDERED_DECLS(char32_t)

#undef QUARN_STDC_PRINTF_ORDERED_DECLS

}  // namespace Quarn::StdC
