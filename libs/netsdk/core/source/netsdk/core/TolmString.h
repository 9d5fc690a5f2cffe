#pragma once
// Bounded strings, case-insensitive comparison, wildcard matching, token
// lists, hex conversion and memory wrappers of the networking SDK. Sizes are
// byte counts including the terminating NUL; a size of 0 or less writes
// nothing. Nothing here keeps state or allocates.
#include <netsdk/core/TolmFormat.h>  // TolmStrnlen

#include <cstdint>

// Copies at most size - 1 characters and always terminates; returns destination.
char* TolmStrCopy(char* destination, const char* source, std::int32_t size);
// Copies at most min(size - 1, count) characters, stopping at a NUL, and
// terminates; returns the number copied.
std::int32_t TolmStrSubCopy(char* destination, std::int32_t size, const char* source, std::int32_t count);
// Appends within size and always terminates (a destination without a NUL in
// its first size - 1 bytes is terminated at size - 1); returns destination.
char* TolmStrCat(char* destination, const char* source, std::int32_t size);
// Appends at most count characters within size; returns the new length.
std::int32_t TolmStrSubCat(char* destination, std::int32_t size, const char* source, std::int32_t count);

char* TolmStrLower(char* text);
char* TolmStrUpper(char* text);
// In place: from the first non-blank character on, each run of blanks
// (space, tab) becomes one space; leading blanks stay.
char* TolmStrCollapseBlanks(char* text);

// One token of a separated list. When text begins with the separator it is
// skipped (offset + 1); the token runs to the next separator or the end, is
// copied (cut to size - 1) when a buffer is given, and its length is added
// to *offset and returned. Walk a list with text + offset.
std::int32_t TolmStrToken(const char* text, char separator, char* buffer, std::int32_t size, std::int32_t* offset);

// Inserts item + separator into a list of separator-terminated items before
// the first item position whose remaining text compares >= item ignoring
// case. Returns 1, or 0 (list unchanged) when the result would not fit.
std::int32_t TolmStrInsertSorted(char* list, std::int32_t size, const char* item, char separator);

// Copies text into out, replacing each place that begins with a from-token
// by the to-token of the same pair (first pair wins; up to 16 pairs; each
// token followed by the separator). Returns the output length.
std::int32_t TolmStrReplaceTokens(char* out, std::int32_t size, const char* text, const char* fromList,
                                  const char* toList, char separator);

char* TolmStrtok(char* text, const char* delimiters, char** state);

// ASCII case-insensitive comparisons (only 'A'-'Z' fold).
std::int32_t TolmStricmp(const char* a, const char* b);
std::int32_t TolmStrnicmp(const char* a, const char* b, std::int32_t count);
const char* TolmStristr(const char* text, const char* pattern);

// Wildcard match: '*' stands for one or more characters (dots included).
// 0 when the text matches, otherwise non-zero.
std::int32_t TolmStrMatch(const char* text, const char* pattern);
std::int32_t TolmStrMatchNoCase(const char* text, const char* pattern);

// Two hex digits per byte while two digits and the NUL fit; always
// terminates when size >= 1. Return the buffer.
char* TolmHexEncode(char* buffer, std::int32_t size, const void* data, std::int32_t count);
char* TolmHexEncodeUpper(char* buffer, std::int32_t size, const void* data, std::int32_t count);
// Decodes min(size, (digits + 1) / 2) bytes from pairs of hex digits (an odd
// count pairs its last digit with the character after it). Returns out, or
// null without writing anything when a character is not a hex digit.
unsigned char* TolmHexDecode(unsigned char* out, std::int32_t size, const char* text, std::int32_t digits);
// Decodes the first 32 characters of text that are not '-' into at most size
// bytes. Returns the number of bytes written, or -1 (nothing written) when a
// collected character is not a hex digit.
std::int32_t TolmHexDecodeUuid(const char* text, unsigned char* out, std::int32_t size);

// Copies min(destinationSize, sourceSize) bytes; returns destination.
void* TolmMemcpyBounded(void* destination, std::int32_t destinationSize, const void* source, std::int32_t sourceSize);
void* TolmMemCopy(void* destination, const void* source, std::int32_t count);
void* TolmMemClear(void* buffer, std::int32_t count);
void* TolmMemSet(void* buffer, std::int32_t byte, std::int32_t count);
