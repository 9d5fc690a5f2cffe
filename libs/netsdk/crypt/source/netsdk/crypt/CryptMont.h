#pragma once
// X25519 and X448 Diffie-Hellman (RFC 7748) for the named groups 29 and 30.
// X25519 runs its Montgomery ladder in one call on the Curve25519 field; X448 runs
// on big numbers in slices: 1 means call again with the same arguments.
//
// Init -> make public (while 1) -> export -> import the peer's value -> make
// secret (while 1) -> export the shared secret -> release. Make public and make
// secret share the ladder state: one must finish before the other starts.

#include <netsdk/crypt/CryptBn.h>

#include <cstdint>

constexpr int kCryptMontGroupX25519 = 29;
constexpr int kCryptMontGroupX448 = 30;

struct CryptMontT {
    CryptBnT prime;           // 2^255 - 19 or 2^448 - 2^224 - 1
    CryptBnT prime_minus_2;   // set when X448 starts its inversion
    CryptBnT base;            // u = 9 or 5
    CryptBnT a24;             // (A - 2) / 4: 121665 or 39081
    uint8_t scalar[56];       // little-endian, clamped
    CryptBnT x1;              // the input u-coordinate, reduced
    CryptBnT x2, x3, z2, z3;  // the ladder; the result u-coordinate ends in z2
    CryptBnT inverse;         // accumulator of the X448 inversion
    int32_t mem_group;        // group and user data the table was allocated under
    void* mem_group_user_data;
    CryptBnT* table;    // odd powers of z2 during the X448 inversion
    int32_t phase;      // 0 ladder, 1 inversion (X448)
    int16_t bit_index;  // next scalar or exponent bit, -1 when idle
    uint8_t first_multiply;
    uint8_t swap;
    uint32_t elapsed_us;
    int32_t group;
};

// Zeroes the context, loads the curve and draws a clamped private scalar from
// the SDK generator. -1 for a group other than 29 or 30, else 0.
int CryptMontInit(CryptMontT* ctx, int group);
// Frees the X448 inversion table if one is held and wipes the private state.
void CryptMontRelease(CryptMontT* ctx);

// scalar x base point. 0 when done (result and elapsed microseconds copied to the
// outputs that are not null), 1 = call again (X448), -1 for an unsupported group,
// a failed allocation or an all-zero result.
int CryptMontMakePublic(CryptMontT* ctx, CryptBnT* result, uint32_t* elapsed_us);
// scalar x the peer's point; same results, and -1 for a peer value wider than the
// group's 32 or 56 bytes. An all-zero shared secret (a low-order peer point) is -1.
int CryptMontMakeSecret(CryptMontT* ctx, const CryptBnT* peer, CryptBnT* result, uint32_t* elapsed_us);

// Loads the peer's u-coordinate from little-endian bytes. 0, or -1 (number
// untouched) for a length other than 32 or 56.
int CryptMontImportPublic(CryptBnT* peer, const void* bytes, int length);
// Writes the first length bytes of the u-coordinate (number null: the context's
// result), little-endian, zero-padded. Returns the group's length, 32 or 56.
int CryptMontExportPublic(const CryptMontT* ctx, const CryptBnT* number, int unused, void* output, int length);
