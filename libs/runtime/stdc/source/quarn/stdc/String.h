// C-string operations for char (UTF-8 bytes), char16_t and the 32-bit types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The named array allocation that the executable provides.
void* operator new[](std::size_t size, const char* name, int flags, unsigned debugFlags, const char* file, int line);

namespace Quarn::StdC {

// Plain overloads, not templates: each name added to this list needs one definition for every type
// the macro is expanded with, or its callers fail to link. A // comment inside the list would
// swallow the declarations after it, because the backslashes join the lines before comments are
// removed. The searches take const T* and return T*, as in the C library, so a caller that passed
// constant text must not write through the result.
#define QUARN_STDC_STRING_DECLS(T)                                                                                   \
    T* FindEnd(const T* text);                                                                                       \
    T* Strcpy(T* dest, const T* source);                                                                             \
    T* Strncpy(T* dest, const T* source, size_t n);                                                                  \
    T* StrncpyNoPad(T* dest, const T* source, size_t n);                                                             \
    size_t Strlcpy(T* dest, const T* source, size_t capacity);                                                       \
    size_t StrlcpyPadded(T* dest, const T* source, size_t capacity);                                                 \
    T* Strcat(T* dest, const T* source);                                                                             \
    T* Strncat(T* dest, const T* source, size_t n);                                                                  \
    T* StrnAppend(T* dest, const T* source, size_t n);                                                               \
    size_t Strlcat(T* dest, const T* source, size_t capacity);                                                       \
    T* Strdup(const T* text);                                                                                        \
    void StrdupFree(T* text);                                                                                        \
    T* StrToUpper(T* text);                                                                                          \
    T* StrToLower(T* text);                                                                                          \
    T* StrCapitalizeWords(T* dest, const T* source, const T* separators);                                            \
    T* Strchr(const T* text, T c);                                                                                   \
    T* StrchrBounded(const T* text, T c, size_t n);                                                                  \
    T* Strrchr(const T* text, T c);                                                                                  \
    size_t Strcspn(const T* text, const T* set);                                                                     \
    size_t Strspn(const T* text, const T* set);                                                                      \
    T* Strpbrk(const T* text, const T* set);                                                                         \
    T* Strstr(const T* text, const T* pattern);                                                                      \
    T* StrstrNoCase(const T* text, const T* pattern);                                                                \
    T* StrstrLast(const T* text, const T* pattern);                                                                  \
    T* StrstrLastNoCase(const T* text, const T* pattern);                                                            \
    bool StartsWith(const T* text, const T* prefix);                                                                 \
    bool StartsWithNoCase(const T* text, const T* prefix);                                                           \
    bool EndsWith(const T* text, const T* suffix, size_t textLength = (size_t)-1, size_t suffixLength = (size_t)-1); \
    bool EndsWithNoCase(const T* text, const T* suffix, size_t textLength = (size_t)-1,                              \
                        size_t suffixLength = (size_t)-1);                                                           \
    int Strncmp(const T* a, const T* b, size_t n);                                                                   \
    int Stricmp(const T* a, const T* b);                                                                             \
    int Strnicmp(const T* a, const T* b, size_t n);                                                                  \
    int Strcoll(const T* a, const T* b);                                                                             \
    int Strncoll(const T* a, const T* b, size_t n);                                                                  \
    int StrcollNoCase(const T* a, const T* b);                                                                       \
    int StrncollNoCase(const T* a, const T* b, size_t n);                                                            \
    T* Strtok(T* text, const T* delimiters, T** position);                                                           \
    const T* FindToken(const T* text, const T* delimiters, size_t* length, bool first);                              \
    T* StrFill(T* text, T c);                                                                                        \
    T* StrnFill(T* text, T c, size_t n);                                                                             \
    T* StrReverse(T* text);                                                                                          \
    T* StrTrim(T* text);

// char32_t and wchar_t are distinct types even at equal width, so each needs its own set. The
// conversions in StringConvert.cpp treat both as 32-bit units, which rules out a platform whose
// wchar_t has 16 bits. The macro body ends in a semicolon, so none follows here.
QUARN_STDC_STRING_DECLS(char)
QUARN_STDC_STRING_DECLS(char16_t)
QUARN_STDC_STRING_DECLS(char32_t)
QUARN_STDC_STRING_DECLS(wchar_t)

#undef QUARN_STDC_STRING_DECLS

// The char forms are the C library's, inline so that short strings pay no extra call.
inline size_t Strlen(const char* text) { return std::strlen(text); }
// Bytes compare as unsigned char, so UTF-8 text sorts in code point order: 0xC3 comes after 'z'
// (0x7A). Only the sign of the result has a meaning, and neither pointer may be null.
inline int Strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
// Lengths must be in units, not characters or bytes, because Lcat in StringConvert.cpp adds the
// result to the destination pointer and subtracts it from the capacity. With 5 units present and a
// capacity of 8, the conversion gets 3 units of room: two for text and one for the terminator.
// With a capacity of 5 it only counts and writes nothing.
size_t Strlen(const char16_t* text);
size_t Strlen(const char32_t* text);
size_t Strlen(const wchar_t* text);
// In UTF-16 the order of units is not that of code points: U+10000 starts with the unit 0xD800,
// which is below U+FF5E. UTF-8 and 32-bit text have no such difference.
int Strcmp(const char16_t* a, const char16_t* b);
int Strcmp(const char32_t* a, const char32_t* b);
int Strcmp(const wchar_t* a, const wchar_t* b);

// The 32-bit appends also mix the two 32-bit types; values are copied unchanged.
size_t Strlcat(char32_t* dest, const wchar_t* source, size_t capacity);
// Without these two overloads a mixed 32-bit append would not compile, since the pointer types do
// not convert to each other. Appends that change the encoding differ for values that are no
// character: 0x110000 becomes U+FFFD in UTF-8 and stops the copy in UTF-16.
size_t Strlcat(wchar_t* dest, const char32_t* source, size_t capacity);

// Vector width in bytes of the 16- and 32-bit length and comparison scans: 64 (AVX-512 BW) or
// 32 (AVX2) where the processor has it, else 16 (SSE2); 0 runs the unit loops. Set it only while no other thread scans; a width the processor lacks is
// refused.
int GetStringScanWidth();
// UTF-8 conversion keeps a separate width, set by SetUtf8BlockWidth, which refuses 64. Appending
// UTF-8 to wider text involves both settings, as Strlen finds the end before Convert runs.
bool SetStringScanWidth(int width);

// Comparison in which runs of decimal digits compare by value.
int StrcmpNatural(const char* a, const char* b);
// By value "file9" sorts before "file10", since 9 < 10; Strcmp puts "file10" first because '1' is
// below '9'.
int StrcmpNatural(const char16_t* a, const char16_t* b);
// There are no natural comparisons for 32-bit text here: a char32_t or wchar_t pointer matches
// none of these overloads.
int StricmpNatural(const char* a, const char* b);
int StricmpNatural(const char16_t* a, const char16_t* b);

}  // namespace Quarn::StdC
