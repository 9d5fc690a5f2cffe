#pragma once
// ChaCha20-Poly1305 (RFC 8439) with 32- or 16-byte keys; also a bare ChaCha20 key stream.

#include <cstdint>

struct CryptChaChaCtxT {
    uint32_t state[16];      // constant, key, block counter, nonce (little-endian words)
    uint32_t first_counter;  // 1 once keyed, 0 while unkeyed
    uint32_t reserved[3];
};

static_assert(sizeof(CryptChaChaCtxT) == 80);

// Clears and keys the context. 0, or -1 for a key length other than 16 or 32
// (the context then stays unkeyed and refuses every call).
int CryptChaChaInit(CryptChaChaCtxT* ctx, const void* key, int key_length);

// With a tag output: seals the buffer in place and writes the 16-byte tag (tag_length
// must be 16). With a null tag: XORs the key stream (counter from 1) into the buffer.
// Returns the data length, or -1 before touching anything when the context is
// unkeyed, the nonce is not 12 bytes, or a length is out of range.
int CryptChaChaEncrypt(CryptChaChaCtxT* ctx, void* buffer, int length, const void* nonce, int nonce_length,
                       const void* aad, int aad_length, void* tag, int tag_length);

// With an expected tag (tag_length must be 16): checks it in constant time over the
// ciphertext, then decrypts in place and returns the data length; on a mismatch the
// buffer is set to zero and -1 returned. With a null tag: applies the key stream.
// Same argument checks as encryption.
int CryptChaChaDecrypt(CryptChaChaCtxT* ctx, void* buffer, int length, const void* nonce, int nonce_length,
                       const void* aad, int aad_length, const void* tag, int tag_length);
