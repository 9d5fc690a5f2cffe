#pragma once
// Ed25519 signatures (RFC 8032, pure Ed25519 with SHA-512), the signature row of
// group 29. Keys and signatures travel as big numbers loaded big-endian from their
// 32-byte strings, so that CryptBnExportBytes with length 32 gives the string
// back. Both operations finish in one call; signing runs in constant time.

#include <netsdk/crypt/CryptBn.h>

#include <cstdint>

constexpr int kCryptEd25519Group = 29;

struct CryptEd25519T {
    uint32_t duration_us;  // of the last operation
};

// 0 for group 29, -1 for any other.
int CryptEd25519Init(CryptEd25519T* ctx, int group);
void CryptEd25519Release(CryptEd25519T* ctx);

// private_key holds the 32-byte seed; signature receives R then S. 0, or -1 for a
// negative message length.
int CryptEd25519Sign(CryptEd25519T* ctx, const CryptBnT* private_key, const void* message, int length,
                     CryptBnT* signature, uint32_t* duration_us);
// 0 when the signature (R, S) is valid for the 32-byte public key, -1 otherwise:
// also for S >= L and for non-canonical encodings of the key or of R.
int CryptEd25519Verify(CryptEd25519T* ctx, const CryptBnT* public_key, const void* message, int length,
                       const CryptBnT* signature, uint32_t* duration_us);

// Loads the 32-byte key. 0, or -1 (number untouched) for another length.
int CryptEd25519ImportPublic(CryptBnT* public_key, const void* bytes, int length);
