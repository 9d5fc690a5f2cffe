#pragma once
// Key-exchange and signature method tables, looked up by TLS named-group number
// (23 P-256, 24 P-384, 29 x25519 and Ed25519, 30 x448), so that callers drive a
// curve through pointers without naming it.
//
// Contract of every row: init once per context (0 ready, -1 not this row's
// group); make_public, make_secret, sign and verify return 1 while work remains
// (call again with the same arguments), 0 when done (verify: valid) and a
// negative value on failure (verify: invalid); release once at the end, also
// after a failed init. Import and export need no context (export reads the
// context's own result when the value is null).

#include <netsdk/crypt/CryptBn.h>
#include <netsdk/crypt/CryptEd25519.h>
#include <netsdk/crypt/CryptMont.h>
#include <netsdk/crypt/CryptNist.h>

#include <cstdint>

// A context for any row.
union CryptCurveCtxT {
    CryptNistT nist;
    CryptMontT mont;
    CryptEd25519T ed25519;
};

// A public value of any row: a point (NIST) or a number (x25519, x448, Ed25519).
union CryptCurveValueT {
    CryptNistPointT point;
    CryptBnT number;
};

struct CryptCurveDhT {
    int (*init)(void* ctx, int group);
    void (*release)(void* ctx);
    int (*make_public)(void* ctx, void* output, uint32_t* duration_us);
    int (*make_secret)(void* ctx, const void* peer, void* output, uint32_t* duration_us);
    int (*import_public)(void* value, const void* bytes, int length);
    int (*export_public)(const void* ctx, const void* value, int flag, void* output, int output_length);
    int group;
};

struct CryptCurveDsaT {
    int (*init)(void* ctx, int group);
    void (*release)(void* ctx);
    // The signature is two numbers, r (or R) then s (or S).
    int (*sign)(void* ctx, const CryptBnT* private_key, const void* data, int length, CryptBnT* signature,
                uint32_t* duration_us);
    int (*verify)(void* ctx, const void* public_key, const void* data, int length, const CryptBnT* signature,
                  uint32_t* duration_us);
    int (*import_public)(void* public_key, const void* bytes, int length);
    int group;
};

// The row of group 23, 24, 29 or 30; null for any other.
const CryptCurveDhT* CryptCurveDhGet(int group);
// The row of group 23, 24 or 29; null for any other (30 included: no Ed448).
const CryptCurveDsaT* CryptCurveDsaGet(int group);
