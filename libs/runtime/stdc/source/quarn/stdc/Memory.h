// Byte-range primitives beyond the C library: pattern fills, element fills, checks that memory
// holds a repeated value, searches, comparisons (two of them touch every byte whatever the data)
// and 16.16 fixed-point arithmetic. Wider values are laid out little-endian; counts are bytes
// unless said to be elements. Nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

// Fills. The pattern fills anchor the pattern at dest: the first byte written is the pattern's
// first byte, whatever dest's alignment.
void Memset8(void* dest, int value, size_t count);
uint16_t* Memset16(uint16_t* dest, uint16_t value, size_t count);  // count in elements
uint32_t* Memset32(uint32_t* dest, uint32_t value, size_t count);
uint64_t* Memset64(uint64_t* dest, uint64_t value, size_t count);
void Memfill16(void* dest, uint16_t value, uint32_t count);  // dest[i] = byte i % 2 of value
void Memfill16(void* dest, uint16_t value, size_t count);
void Memfill24(void* dest, uint32_t value, size_t count);    // the three low bytes, most significant first
void Memfill32(void* dest, uint32_t value, uint32_t count);  // dest[i] = byte i % 4 of value
void Memfill32(void* dest, uint32_t value, size_t count);
void Memfill64(void* dest, uint64_t value, size_t count);  // dest[i] = byte i % 8 of value
// dest[i] = pattern[i % patternSize]; a size of 0 writes nothing.
void MemfillSpecific(void* dest, const void* pattern, uint32_t destSize, uint32_t patternSize);
void MemfillSpecific(void* dest, const void* pattern, size_t destSize, size_t patternSize);
void* MemfillAny(void* dest, const void* pattern, size_t patternSize, size_t destSize);

// Checks: the first byte that differs, null when all match (and for a count of 0). The wider
// forms anchor the value at absolute addresses: the byte at address a is compared with byte
// (a % width) of the value.
const void* Memcheck8(const void* p, uint8_t value, size_t count);
const void* Memcheck16(const void* p, uint16_t value, size_t count);
const void* Memcheck32(const void* p, uint32_t value, size_t count);
const void* Memcheck64(const void* p, uint64_t value, size_t count);

// Searches: the first match, or null.
const char* Memchr(const char* p, char value, size_t count);
const uint16_t* Memchr16(const uint16_t* p, uint16_t value, size_t count);  // count in elements
const uint32_t* Memchr32(const uint32_t* p, uint32_t value, size_t count);
const char32_t* Memchr32(const char32_t* p, char32_t value, size_t count);
// Null for an empty haystack or one shorter than the needle; the haystack for an empty needle.
const void* Memmem(const void* haystack, size_t haystackSize, const void* needle, size_t needleSize);

// 0 when equal, else 1 or -1 by the first differing byte taken as signed.
int Memcmp(const void* a, const void* b, size_t count);
// 0 when equal, else a[k] - b[k] (unsigned bytes) for the first differing k; reads every byte
// whatever the data, with no early exit.
int MemcmpConstantTime(const void* a, const void* b, size_t count);
bool MemequalConstantTime(const void* a, const void* b, size_t count);  // true for count 0
bool MemcheckZero(const void* p, size_t count);                         // true for count 0

// 16.16 fixed point. The int32 forms compute in signed 64 bits with truncating division, the
// uint32 forms in unsigned 64 bits. FixedDiv and FixedMod must not get a divisor of 0; the Safe
// forms answer 0x7FFFFFFF (int32) or 0xFFFFFFFF (uint32) for it.
int32_t FixedMul(int32_t a, int32_t b);
uint32_t FixedMul(uint32_t a, uint32_t b);
int32_t FixedDiv(int32_t a, int32_t b);
uint32_t FixedDiv(uint32_t a, uint32_t b);
int32_t FixedDivSafe(int32_t a, int32_t b);
uint32_t FixedDivSafe(uint32_t a, uint32_t b);
int32_t FixedMod(int32_t a, int32_t b);
uint32_t FixedMod(uint32_t a, uint32_t b);
int32_t FixedModSafe(int32_t a, int32_t b);
uint32_t FixedModSafe(uint32_t a, uint32_t b);

}  // namespace Quarn::StdC
