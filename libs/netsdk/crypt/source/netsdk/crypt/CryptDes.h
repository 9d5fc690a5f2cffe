#pragma once
// Three-key Triple-DES (DES-EDE3) decryption in CBC mode, for encrypted PEM private keys.
// There is no encryption direction.

#include <cstdint>

// One DES key schedule: 16 round keys of two words each, in encryption order. Each word
// holds four 6-bit S-box inputs at bits 24, 16, 8 and 0: S1, S3, S5, S7 in the first word,
// S2, S4, S6, S8 in the second.
struct CryptDesScheduleT {
    uint32_t round_keys[32];
};

struct CryptDes3CtxT {
    CryptDesScheduleT schedules[3];  // K1, K2, K3
    uint8_t iv[8];                   // CBC chaining value
};

static_assert(sizeof(CryptDes3CtxT) == 392);

// Clears the context, builds the schedules of K1 = key[0..7], K2 = key[8..15] and
// K3 = key[16..23] and copies the 8-byte IV. Parity bits are ignored. A key length other
// than 24 returns -1 and leaves the context all zero.
int CryptDes3Init(CryptDes3CtxT* ctx, const void* key, int key_length, const void* iv);

// The key schedule of one 8-byte DES key.
void CryptDesKeySchedule(CryptDesScheduleT* schedule, const void* key);

// Decrypts one 8-byte block in place.
void CryptDesDecryptBlock(const CryptDesScheduleT* schedule, void* block);

// CBC decryption in place: P = D_K1(E_K2(D_K3(C))) XOR the chaining value; the last
// ciphertext block ends in iv. A length that is not a multiple of 8 returns -1 with the
// buffer and the context untouched; 0 otherwise.
int CryptDes3DecryptCbc(CryptDes3CtxT* ctx, void* buffer, int length);
