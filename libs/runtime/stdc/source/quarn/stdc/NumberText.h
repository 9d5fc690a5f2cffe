// Numbers as text: integers in bases 2-36, and doubles as digit strings or finished decimal text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

// The integer writers terminate the text; the destination must hold the longest text of the type
// and base. A base outside 2-36 writes an empty text. Only base 10 writes a '-': other bases show a
// negative value as the unsigned number of the same width.
#define QUARN_STDC_NUMBER_TEXT_DECLS(T)                                                       \
    T* I32ToText(int32_t value, T* dest, int base);                                           \
    T* U32ToText(uint32_t value, T* dest, int base);                                          \
    T* I64ToText(int64_t value, T* dest, int base);                                           \
    T* U64ToText(uint64_t value, T* dest, int base);                                          \
    T* FloatToText(T* dest, int capacity, int precision, bool exponentAllowed, double value); \
    size_t TrimFloatText(T* text, size_t length);

QUARN_STDC_NUMBER_TEXT_DECLS(char)
QUARN_STDC_NUMBER_TEXT_DECLS(char16_t)
QUARN_STDC_NUMBER_TEXT_DECLS(char32_t)
QUARN_STDC_NUMBER_TEXT_DECLS(wchar_t)

#undef QUARN_STDC_NUMBER_TEXT_DECLS

char* U64ToDecimalText(uint64_t value, char* dest);

// Digit strings with a decimal position and a sign (1 when the sign bit is set, also for -0.0).
// Ecvt gives exactly `digits` significant digits, Fcvt every integer digit and `fractionDigits`
// fraction digits (past the sixteenth they are '0'). Infinity and NaN give INF and NAN without
// touching the sign. The char buffer holds at least 350 characters and the digits plus 2; the
// wide forms work in 352 characters and so give at most 349 digits. Negative counts count as 0.
char* Ecvt(int digits, int* decimalPosition, int* sign, char* buffer, double value);
char* Fcvt(int fractionDigits, int* decimalPosition, int* sign, char* buffer, double value);
char16_t* Ecvt(int digits, int* decimalPosition, int* sign, char16_t* buffer, double value);
char16_t* Fcvt(int fractionDigits, int* decimalPosition, int* sign, char16_t* buffer, double value);
char32_t* Ecvt(int digits, int* decimalPosition, int* sign, char32_t* buffer, double value);
char32_t* Fcvt(int fractionDigits, int* decimalPosition, int* sign, char32_t* buffer, double value);
wchar_t* Ecvt(int digits, int* decimalPosition, int* sign, wchar_t* buffer, double value);
wchar_t* Fcvt(int fractionDigits, int* decimalPosition, int* sign, wchar_t* buffer, double value);

}  // namespace Quarn::StdC
