// Table-driven CRCs and the multiply-by-33 and FNV-1 hashes. Every function takes the running
// value, so a long input can be fed in pieces: pass one unfinished result as the next start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

// Case folding of the string hashes; other values hash nothing and return the start.
enum CaseMode : int32_t {
    kCaseModeNone = 0,
    kCaseModeLower = 1,  // ASCII A-Z to a-z
    kCaseModeUpper = 2,  // ASCII a-z to A-Z
};

// finish selects the final complement.
uint16_t CRC16(const void* data, size_t length, uint16_t initialValue, bool finish);  // reflected 0x8005
uint32_t CRC24(const void* data, size_t length, uint32_t initialValue, bool finish);  // reflected 0xBBA1B5
uint32_t CRC32(const void* data, size_t length, uint32_t initialValue, bool finish);  // reflected 0x04C11DB7
uint32_t CRC32MsbFirst(const void* data, size_t length, uint32_t initialValue, bool finish);
// The complement of the MSB-first register run over the data with the first four bytes as the
// start: 0xFFFFFFFF for a buffer that ends with its own CRC-32/MPEG-2 stored big-endian.
// Shorter data is taken as if padded with zero bytes in front.
uint32_t CRC32MsbFirstAugmented(const void* data, size_t length);
uint64_t CRC64(const void* data, size_t length, uint64_t initialValue, bool finish);  // ECMA-182

uint32_t DJB2Hash(const void* data, size_t length, uint32_t initialValue);
uint32_t DJB2HashString(const char* text, uint32_t initialValue, CaseMode mode = kCaseModeNone);
uint32_t DJB2HashString(const char16_t* text, uint32_t initialValue, CaseMode mode = kCaseModeNone);

uint32_t FNV1Hash(const void* data, size_t length, uint32_t initialValue);
uint32_t FNV1HashString(const char* text, uint32_t initialValue, CaseMode mode = kCaseModeNone);
uint32_t FNV1HashString(const char16_t* text, uint32_t initialValue, CaseMode mode = kCaseModeNone);
uint32_t FNV1HashString(const char32_t* text, uint32_t initialValue, CaseMode mode = kCaseModeNone);

uint64_t FNV64Hash(const void* data, size_t length, uint64_t initialValue);
uint64_t FNV64HashString(const char* text, uint64_t initialValue, CaseMode mode = kCaseModeNone);
uint64_t FNV64HashString(const char16_t* text, uint64_t initialValue, CaseMode mode = kCaseModeNone);
uint64_t FNV64HashString(const char32_t* text, uint64_t initialValue, CaseMode mode = kCaseModeNone);

}  // namespace Quarn::StdC
