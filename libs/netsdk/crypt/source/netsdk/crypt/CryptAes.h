#pragma once
// AES for 128-, 192- and 256-bit keys: key schedule, single blocks and CBC in place,
// with a portable path and one on the processor's AES instructions.

#include <cstdint>

// The key part of an AES context: everything but the CBC chaining value.
struct alignas(16) CryptAesKeyT {
    uint16_t rounds;     // 10, 12 or 14; 0 while unkeyed
    uint16_t key_words;  // 4, 6 or 8
    uint8_t hw;          // nonzero: this schedule is for the AES-instruction path
    uint8_t reserved0[11];
    alignas(16) uint32_t round_keys[60];
    uint8_t reserved1[240];
};

struct alignas(16) CryptAesCtxT : CryptAesKeyT {
    alignas(16) uint8_t iv[16];  // CBC chaining value
};

static_assert(sizeof(CryptAesKeyT) == 496);
static_assert(sizeof(CryptAesCtxT) == 512);

enum {
    CRYPT_AES_ENCRYPT = 0,
    CRYPT_AES_DECRYPT = 1,
};

// Switches the AES-instruction path on (when the processor has SSE2 and AES-NI) or
// off for schedules built afterwards; returns the new state (1 or 0). It is on from
// start-up where the processor has the instructions; off forces the portable path.
int CryptAesEnableNi(int enable);

// Builds the schedule (direction 1: decryption, else encryption); leaves iv alone.
// A key length other than 16, 24 or 32 returns -1 and leaves the context unkeyed.
int CryptAesKeySchedule(CryptAesKeyT* ctx, const void* key, int key_length, int direction);
// Clears the context, builds the schedule and copies the 16-byte IV. 0 or -1 (bad key length).
int CryptAesInit(CryptAesCtxT* ctx, const void* key, int key_length, int direction, const void* iv);

// CBC in place over the floor(length / 16) whole blocks; the trailing bytes are left
// alone and the last ciphertext block ends in iv. -1 on an unkeyed context.
int CryptAesEncrypt(CryptAesCtxT* ctx, void* buffer, int length);
int CryptAesDecrypt(CryptAesCtxT* ctx, void* buffer, int length);

// One block; input and output may be the same. -1 on an unkeyed context (output untouched).
int CryptAesEncryptBlock(const CryptAesKeyT* ctx, const void* input, void* output);
int CryptAesDecryptBlock(const CryptAesKeyT* ctx, const void* input, void* output);
