#pragma once
// RSA: the raw public operation and the CRT private one, with the two PKCS #1 v1.5
// block types, computed in window steps so that a caller can spread one operation
// over many passes of its state machine.
//
// Set-up (public or private key) -> load a block (pad or raw) -> CryptRsaCompute
// while it returns 1 -> the result is in the block -> load another block or
// CryptRsaRelease.

#include <netsdk/crypt/CryptBn.h>

#include <cstdint>

constexpr int kCryptRsaMinModulusBytes = 64;
constexpr int kCryptRsaMaxModulusBytes = 512;
constexpr int kCryptRsaBlockBytes = 1024;

struct CryptRsaT {
    // Public key (the modulus is p * q for a private key), message representative
    // and accumulator.
    CryptBnT modulus;
    CryptBnT exponent;
    CryptBnT base;
    CryptBnT accum;
    // Private key in CRT form.
    CryptBnT p;
    CryptBnT q;
    CryptBnT dp;
    CryptBnT dq;
    CryptBnT qinv;
    CryptBnT base_p;     // base mod p
    CryptBnT base_q;     // base mod q
    CryptBnT accum_p;    // m1
    CryptBnT accum_q;    // m2
    uint32_t crt_phase;  // 0 while m1 is computed, 1 while m2 is
    // Odd powers x, x^3, ..., x^63 of the running exponentiation; the inline entry
    // when the exponent is short enough for a one-bit window. Null between
    // exponentiations.
    CryptBnT* table;
    CryptBnT table_inline;
    int32_t mem_group;  // group and user data the table was allocated under
    void* mem_group_user_data;
    int32_t modulus_length;  // bytes
    uint8_t block[kCryptRsaBlockBytes];
    int16_t bit_index;       // next exponent bit, -1 when used up
    uint8_t first_multiply;  // the accumulator has no value yet
    uint8_t is_private;      // set by the private-key set-up
    uint8_t window_bits;     // 1 or 6 during an exponentiation
    uint8_t finished;        // the result of the loaded block is in the block
    uint32_t elapsed_ms;     // duration of the finished operation
    uint32_t total_us;       // accumulated over the steps
    uint32_t step_count;
    // The private operation runs in constant time on Montgomery forms: the
    // constants of p and q, the public exponent modulo p - 1 and q - 1 (for the
    // blinding) and r^-1 modulo p and q of the loaded block.
    CryptBnMontT mont_p;
    CryptBnMontT mont_q;
    CryptBnT e_p;
    CryptBnT e_q;
    CryptBnT unblind_p;
    CryptBnT unblind_q;
};

// Zeroes the context and loads n and e (big-endian). -1 for a modulus of fewer
// than 64 or more than 512 bytes, -2 for an exponent of no byte or of more than
// the 520 a big number holds; 0 otherwise.
int CryptRsaSetPublicKey(CryptRsaT* ctx, const void* modulus, int modulus_length, const void* exponent,
                         int exponent_length);

// Zeroes the context and loads p, q, dP, dQ and qInv (big-endian); the result of
// the private operation is modulus_length bytes. Every private operation is
// blinded with a fresh random r (the input times r^e, the result times r^-1) and
// its exponentiations read every table entry whatever the exponent's bits. -1 for a modulus length outside
// 64 to 512 bytes; -2 when a part is empty, longer than a big number holds, or
// does not fit the key (p and q together wider than the modulus, dP or qInv wider
// than p, dQ wider than q, an even prime, or a dP or dQ with no inverse modulo
// p - 1 or q - 1); 0 otherwise.
int CryptRsaSetPrivateKey(CryptRsaT* ctx, int modulus_length, const void* p, int p_length, const void* q, int q_length,
                          const void* dp, int dp_length, const void* dq, int dq_length, const void* qinv,
                          int qinv_length);

// Type 2 block (encryption) of modulus length around the message, loaded. -1,
// with the context unchanged, when the message is longer than modulus length - 11
// or the key is not set.
int CryptRsaPadEncrypt(CryptRsaT* ctx, const void* message, int message_length);

// Type 1 block (signature) around the caller's DigestInfo or digest, loaded. Same
// failures as CryptRsaPadEncrypt.
int CryptRsaPadSign(CryptRsaT* ctx, const void* data, int data_length);

// Copies up to 1024 bytes to the start of the block and loads modulus-length bytes
// of it (a signature to verify or a cipher text to decrypt). 0, or -1 with the
// context unchanged when that value is not below the modulus (n, or p * q).
int CryptRsaSetRawBlock(CryptRsaT* ctx, const void* data, int length);

// Performs at most budget window steps (0: no limit). 1 while work remains, 0 when
// the result (modulus-length bytes, big-endian) is in the block, -1 when the
// window table cannot be allocated (nothing is lost: a later call tries again).
// A negative budget does nothing and returns 1.
int CryptRsaCompute(CryptRsaT* ctx, int budget);

// Frees an allocated window table and forgets it.
void CryptRsaRelease(CryptRsaT* ctx);
