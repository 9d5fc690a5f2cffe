#pragma once
// ECDH and ECDSA over NIST P-256 and P-384 (named groups 23 and 24). P-256 runs
// every multiplication in one call on the constant-time engine; P-384 runs its
// key and nonce multiplications in constant time too, sixteen scalar bits a call,
// and its verification on affine big-number arithmetic in slices: 1 means call
// again with the same arguments, 0 done, -1 failure. Signing computes s modulo n
// in constant time on both curves.
//
// Key exchange: init (draws the key) -> make public (while 1) -> export -> import
// the peer's point -> make secret (while 1) -> export x only -> release.
// Signing: a fresh DSA init for every signature -> sign (while 1) -> release.

#include <netsdk/crypt/CryptBn.h>
#include <netsdk/crypt/CryptP256.h>

#include <cstdint>

constexpr int kCryptNistGroupP256 = 23;
constexpr int kCryptNistGroupP384 = 24;

struct CryptNistT {
    CryptBnT p, a, b;
    CryptNistPointT g;
    CryptBnT n;
    int32_t mem_group;  // group and user data the table was allocated under
    void* mem_group_user_data;
    CryptNistPointT* table;  // state of a running P-384 multiplication or verification
    int32_t bit_index;       // next scalar bit, -1 when idle
    int32_t coord_size;      // 32 or 48
    uint32_t elapsed_us;
    int32_t group;
    CryptBnT scalar;         // private key (key exchange) or nonce (signing)
    CryptNistPointT result;  // public key or shared secret; u1 and u2 while verifying
    CryptNistPointT second;  // R while signing, u1 G + u2 Q while verifying
};

// Zeroes the context, loads the curve and draws the private key. -1 for a group
// other than 23 or 24.
int CryptNistDhInit(CryptNistT* ctx, int group);
// Zeroes the context and loads the curve. -1 for another group.
int CryptNistDsaInit(CryptNistT* ctx, int group);
// Frees a table left by an interrupted multiplication and wipes the secrets.
void CryptNistRelease(CryptNistT* ctx);

// Q = d G. 0 when done (point and elapsed microseconds copied to the outputs
// that are not null), 1 = call again, -1 on failure.
int CryptNistMakePublic(CryptNistT* ctx, CryptNistPointT* output, uint32_t* elapsed_us);
// d Qpeer; -1 as well for a peer point off the curve.
int CryptNistMakeSecret(CryptNistT* ctx, const CryptNistPointT* peer, CryptNistPointT* output, uint32_t* elapsed_us);

// 0x04 || x || y with (length - 1) / 2 bytes each. -1 (point untouched) for
// another first byte or an even length.
int CryptNistImportPoint(CryptNistPointT* point, const void* bytes, int length);
// x only (the shared secret) or 0x04 || x || y, each coordinate the curve's size
// (the numbers' byte length without a context). The point null means the
// context's result. Returns the bytes written, or -1 when output is too small.
int CryptNistExportPoint(const CryptNistT* ctx, const CryptNistPointT* point, int x_only, void* output,
                         int output_length);

// ECDSA with the deterministic nonce; signature = r then s. 1 = call again,
// 0 = done, -1 for a hash length that names no hash, a failed allocation or a
// private key outside [1, n - 1].
int CryptNistSign(CryptNistT* ctx, const CryptBnT* private_key, const void* hash, int hash_length, CryptBnT* signature,
                  uint32_t* elapsed_us);
// 1 = call again, 0 = valid, -1 = invalid.
int CryptNistVerify(CryptNistT* ctx, const CryptNistPointT* public_key, const void* hash, int hash_length,
                    const CryptBnT* signature, uint32_t* elapsed_us);

// The generic affine arithmetic (also P-256's, for comparison with the engine):
// r = 2 a, r = a + b (either may be infinity; doubling and inverses handled).
void CryptNistPointDouble(const CryptNistT* ctx, CryptNistPointT* r, const CryptNistPointT* a);
void CryptNistPointAdd(const CryptNistT* ctx, CryptNistPointT* r, const CryptNistPointT* a, const CryptNistPointT* b);
// y^2 = x^3 + ax + b with both coordinates below p.
int CryptNistOnCurve(const CryptNistT* ctx, const CryptNistPointT* point);
