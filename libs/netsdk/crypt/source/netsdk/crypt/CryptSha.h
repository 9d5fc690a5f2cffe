#pragma once
// SHA-1 and SHA-2 (SHA-224, SHA-256, SHA-384, SHA-512), fed in pieces.

#include <cstdint>

struct CryptSha1T {
    uint64_t byte_count;  // bytes compressed in whole blocks
    uint32_t buffered;    // bytes waiting in block (0..63)
    uint32_t state[5];
    uint8_t block[64];
};

struct CryptSha2T {
    uint64_t byte_count;    // bytes compressed in whole blocks
    uint8_t digest_length;  // 28, 32, 48 or 64
    uint8_t block_length;   // 64 or 128
    uint8_t buffered;
    union {
        uint64_t w64[8];
        uint32_t w32[8];  // SHA-224/256
    } state;
    uint8_t block[128];
};

void CryptSha1Init(CryptSha1T* ctx);
void CryptSha1Update(CryptSha1T* ctx, const void* data, uint32_t length);
// Writes the first min(output_length, 20) digest bytes; the context is spent.
void CryptSha1Final(CryptSha1T* ctx, void* output, int output_length);

// digest_length is 28, 32, 48 or 64; any other value leaves a context that
// absorbs data but writes no digest.
void CryptSha2Init(CryptSha2T* ctx, int digest_length);
void CryptSha2Update(CryptSha2T* ctx, const void* data, uint32_t length);
// Writes the first min(output_length, digest length) digest bytes.
void CryptSha2Final(CryptSha2T* ctx, void* output, int output_length);
