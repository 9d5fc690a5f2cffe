#pragma once
// MD5 and MurmurHash3 (x64, 128-bit) digests.

#include <cstdint>

struct CryptMd5T {
    uint8_t block[64];
    uint64_t total;  // all bytes fed so far
    uint32_t state[4];
};

struct CryptMurmur3T {
    uint64_t h1;
    uint64_t h2;
    uint64_t total;  // all bytes fed so far
    uint8_t tail[16];
    uint8_t compat;  // set by CryptMurmur3Init: byte 7 of the digest repeats byte 15
};

void CryptMd5Init(CryptMd5T* ctx);
// A negative length hashes the NUL-terminated text at data.
void CryptMd5Update(CryptMd5T* ctx, const void* data, int length);
// output_length >= 33: 32 lowercase hex digits and a NUL; 1..32: the first
// min(output_length, 16) raw bytes; 0 or less: nothing.
void CryptMd5Final(CryptMd5T* ctx, void* output, int output_length);

// Starts from fixed initial halves (the MD5 initial words) instead of a seed.
void CryptMurmur3Init(CryptMurmur3T* ctx);
// A negative length absorbs nothing.
void CryptMurmur3Update(CryptMurmur3T* ctx, const void* data, int length);
// Writes the first output_length digest bytes for 1..16; other lengths write nothing.
void CryptMurmur3Final(CryptMurmur3T* ctx, void* output, int output_length);
// One-shot digest from caller-given initial halves, without the byte-7 change.
void CryptMurmur3Calc(void* output, int output_length, const void* data, int length, uint64_t h1, uint64_t h2);
