#pragma once
// AES-GCM with 12-byte nonces and 16-byte tags, one message per call, in place.

#include <netsdk/crypt/CryptAes.h>

#include <cstdint>

struct alignas(16) CryptGcmCtxT {
    // Portable path: 4-bit multiplication table of the hash subkey H. Carry-less
    // multiplication path: H^1..H^8, byte-reflected, 16 bytes each, from hl[0] on;
    // with VAES, H^16..H^1 over hl and hh.
    uint64_t hl[16];  // low halves
    uint64_t hh[16];  // high halves
    uint64_t length;
    uint64_t aad_length;
    uint8_t tag_mask[16];  // E(K, J0)
    uint8_t counter[16];
    uint8_t ghash[16];
    int crypt_mode;    // 0 encrypting, 1 decrypting
    uint8_t ghash_hw;  // AES instructions and carry-less multiplication on 128 (1), 256 (2) or 512 (3) bits
    uint8_t reserved[11];
    CryptAesKeyT aes;
};

static_assert(sizeof(CryptGcmCtxT) == 832);

// Clears the context and keys it; -1 for a key length other than 16, 24 or 32
// (the context then refuses every message).
int CryptGcmInit(CryptGcmCtxT* ctx, const void* key, int key_length);

// Encrypts the buffer in place and writes the 16-byte tag. Returns the data length,
// or 0 on failure (unkeyed context, nonce length other than 12, tag length other
// than 16, negative length), in which case the buffer is untouched.
int CryptGcmEncrypt(CryptGcmCtxT* ctx, void* buffer, int length, const void* nonce, int nonce_length, const void* aad,
                    int aad_length, void* tag, int tag_length);

// Decrypts in place when the 16-byte tag matches and returns the data length;
// otherwise returns -1, and a buffer that was processed is left all zero.
int CryptGcmDecrypt(CryptGcmCtxT* ctx, void* buffer, int length, const void* nonce, int nonce_length, const void* aad,
                    int aad_length, const void* tag, int tag_length);

// Common routine (mode 0 encrypt, 1 decrypt); output may equal input. 0 or -1.
int CryptGcmCrypt(CryptGcmCtxT* ctx, int mode, void* output, const void* input, int length, const void* nonce,
                  int nonce_length, const void* aad, int aad_length, void* tag, int tag_length);
