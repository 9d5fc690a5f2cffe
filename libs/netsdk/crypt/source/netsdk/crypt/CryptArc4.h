#pragma once
// RC4 (the ARC4 key schedule and output generator) with an optional discard of the first
// key-stream bytes, a one-call form with a fixed discard, and a scrambling of short texts
// into printable strings of a fixed length. RC4 protects nothing that matters here.

#include <cstdint>

struct CryptArc4CtxT {
    uint8_t s[256];  // the permutation
    uint8_t i;
    uint8_t j;
};

static_assert(sizeof(CryptArc4CtxT) == 258);

// The key-stream blocks of 256 bytes that CryptArc4Buffer discards after keying; whatever
// enciphers data for it uses the same value.
inline constexpr int kCryptArc4BufferDiscardBlocks = 12;

// Identity permutation, i = j = 0; with a key of at least one byte, the key schedule and,
// for iterations of 2 or more, a discard of 256 * iterations key-stream bytes.
void CryptArc4Init(CryptArc4CtxT* ctx, const void* key, int key_length, int iterations);

// Discards count key-stream bytes.
void CryptArc4Advance(CryptArc4CtxT* ctx, int count);

// XORs the next length key-stream bytes into buffer; the same call decrypts.
void CryptArc4Crypt(CryptArc4CtxT* ctx, void* buffer, int length);

// One call: keys a local state, discards kCryptArc4BufferDiscardBlocks blocks (neither
// without a key) and XORs the key stream into buffer. The last argument is not used.
// Returns 0.
int CryptArc4Buffer(void* buffer, int length, const void* key, int key_length, int unused);

// Writes output_size - 1 characters in 32..127 and a NUL: text (null: none) up to its
// end, marked by 127, then random filler, all enciphered with the key. Keeps process-wide
// state without a lock: callers on several threads serialise it.
void CryptArc4TextEncode(char* output, int output_size, const char* text, const void* key, int key_length,
                         int iterations);

// The reverse: deciphers up to the end marker, the encoded text's NUL or output_size - 1
// characters, and terminates output there.
void CryptArc4TextDecode(char* output, int output_size, const char* encoded, const void* key, int key_length,
                         int iterations);
