#pragma once
// Hash registry: every digest of the SDK reached by a small integer type, and HMAC.

#include <netsdk/crypt/CryptMd5.h>
#include <netsdk/crypt/CryptSha.h>

#include <cstdint>

// 1 MurmurHash3-128, 2 MD5, 3 SHA-1, 4 SHA-224, 5 SHA-256, 6 SHA-384, 7 SHA-512;
// anything else is invalid.
typedef int CryptHashType;

enum {
    CRYPT_HASH_NONE = 0,
    CRYPT_HASH_MURMUR3 = 1,
    CRYPT_HASH_MD5 = 2,
    CRYPT_HASH_SHA1 = 3,
    CRYPT_HASH_SHA224 = 4,
    CRYPT_HASH_SHA256 = 5,
    CRYPT_HASH_SHA384 = 6,
    CRYPT_HASH_SHA512 = 7,
};

struct CryptHashEntryT {
    void (*init)(void* state, int digest_size);
    void (*update)(void* state, const void* data, int length);
    void (*final)(void* state, void* output, int output_length);
    int type;
    int digest_size;
};

union CryptHashStateT {
    CryptMurmur3T murmur3;
    CryptMd5T md5;
    CryptSha1T sha1;
    CryptSha2T sha2;
};

struct CryptHashCtxT {
    const CryptHashEntryT* entry;
    CryptHashType type;
    CryptHashStateT state;
    int digest_size;
    uint8_t digest[64];  // the first digest_size bytes hold the result after CryptHashFinal
};

// The registry row of a type, or null for an invalid type.
const CryptHashEntryT* CryptHashGet(CryptHashType type);
// Digest size in bytes, or -1 for an invalid type.
int CryptHashGetSize(CryptHashType type);
// The type with a digest of size bytes (16 gives MD5), or 0.
CryptHashType CryptHashGetBySize(int size);

// 0, or -1 for an invalid type (the context is then left untouched).
int CryptHashInit(CryptHashCtxT* ctx, CryptHashType type);
// A negative length absorbs nothing, except for MD5, which hashes the NUL-terminated text.
void CryptHashUpdate(CryptHashCtxT* ctx, const void* data, int length);
void CryptHashFinal(CryptHashCtxT* ctx);

// One piece of a message for the multi-buffer HMAC.
struct CryptHmacBufT {
    const void* data;
    int32_t length;
};

// HMAC of the pieces in order; the output receives min(output_length, digest size)
// bytes and may overlap the key or any piece. 0, or -1 for an invalid type or a
// negative length or count (nothing is written then).
int CryptHmacCalcMulti(void* output, int output_length, const CryptHmacBufT* buffers, int buffer_count, const void* key,
                       int key_length, CryptHashType type);
// HMAC of one buffer.
int CryptHmacCalc(void* output, int output_length, const void* data, int data_length, const void* key, int key_length,
                  CryptHashType type);

// HMAC with the key set once: the hash states after the inner and after the outer padded
// key block, so that each message costs its own blocks and two compressions more.
struct CryptHmacKeyT {
    const CryptHashEntryT* entry;  // null while unkeyed
    CryptHashStateT inner;
    CryptHashStateT outer;
};

// Keys the context with the key and hash type. 0, or -1 for an invalid type or a
// negative key length (the context is then unkeyed).
int CryptHmacKeyInit(CryptHmacKeyT* ctx, const void* key, int key_length, CryptHashType type);
// HMAC of the pieces in order under the context's key, with the output rules of
// CryptHmacCalcMulti; the context is left as keyed. -1 for an unkeyed context or a
// negative length or count (nothing is written then).
int CryptHmacKeyCalcMulti(const CryptHmacKeyT* ctx, void* output, int output_length, const CryptHmacBufT* buffers,
                          int buffer_count);
int CryptHmacKeyCalc(const CryptHmacKeyT* ctx, void* output, int output_length, const void* data, int data_length);
// Wipes the keyed states; the context is unkeyed afterwards.
void CryptHmacKeyClear(CryptHmacKeyT* ctx);
