// UTF-8 text one character at a time. IsValidUtf8, Utf8Advance and Utf8SequenceLength follow the
// early six-byte form (leads 0xF8-0xFD start five- and six-byte sequences); Utf8TruncateWhole and
// Utf8ReplaceInvalid the lead-byte table of the converting copies (1-4 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

// Well-formed six-byte-scheme UTF-8: no overlong forms; surrogates and values above 0x10FFFF pass.
bool IsValidUtf8(const char* text, int64_t length);

// The position after n characters, each step from its lead byte; a step never passes a 0 byte,
// and the walk stops at one.
const char* Utf8Advance(const char* position, size_t n);
// The position n characters earlier, counting the bytes that are not continuation bytes.
const char* Utf8Retreat(const char* position, size_t n);
// The step Utf8Advance takes for the byte there (1-6).
int Utf8SequenceLength(const char* position);

// Bytes before the terminator that are not continuation bytes.
size_t Utf8CharCount(const char* text);

// UTF-8 bytes the text needs: a 16-bit unit in the surrogate range counts 2 (a pair 4).
size_t Utf8LengthOf(const char16_t* text);
size_t Utf8LengthOf(const char32_t* text);
size_t Utf8LengthOf(const wchar_t* text);
// The same unit by unit: every 16-bit unit from 0x800 on counts 3, surrogates included; 32-bit
// values by Utf8EncodedSize.
size_t Utf8LengthOfUnits(const char16_t* text);
size_t Utf8LengthOfUnits(const char32_t* text);
int Utf8EncodedSize(char16_t unit);
int Utf8EncodedSize(char32_t value);

// One character read without checks (three bytes keep 16 bits, four keep the low 16 bits); a 0 byte
// ends a sequence early, so a text cut by its terminator is never read past. next may be null.
char16_t Utf8DecodeChar(const char* position, const char** next);
// Writes 1-3 bytes (surrogate units too) and returns the position after them.
char* Utf8EncodeChar(char* output, char16_t unit);
// Writes 1-3 bytes up to 0xFFFF and 4 for every larger value (the lead is the low byte of
// 0xF0 | value >> 18).
char* Utf8EncodeChar(char* output, char32_t value);

// Cuts the text at the last whole sequence within length, terminates it there and returns the new
// length; the text needs room for a terminator at length.
size_t Utf8TruncateWhole(char* text, size_t length);
// Copies length bytes, each byte that starts no sequence (or one that would pass the length)
// replaced; terminates the destination at length and returns that position.
char* Utf8ReplaceInvalid(const char* source, size_t length, char* destination, char replacement);

}  // namespace Quarn::StdC
