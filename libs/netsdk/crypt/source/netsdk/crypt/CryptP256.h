#pragma once
// NIST P-256 scalar multiplication in one call, in constant time, on its own
// field arithmetic (eight 32-bit limbs and the fast reduction of the prime).
// Every input point and every result is checked against the curve equation.

#include <netsdk/crypt/CryptBn.h>

#include <cstdint>

// An affine point of the NIST curve code, x then y; the point at infinity is
// x = 0, y = 0.
struct CryptNistPointT {
    CryptBnT x;
    CryptBnT y;
};

// Field element: least significant limb first, always below p.
struct CryptP256FeT {
    uint32_t v[8];
};

// Jacobian point; Z = 0 is the point at infinity.
struct CryptP256PointT {
    CryptP256FeT x, y, z;
};

// result = scalar * point, or scalar * G when point is null. The scalar is taken
// modulo the group order. 0, or -1 when the point is not on the curve (its
// coordinates may exceed p by less than p) or the result is the point at
// infinity; elapsed_us (when not null) receives the microseconds spent.
int CryptP256Mult(CryptNistPointT* result, const CryptBnT* scalar, const CryptNistPointT* point, uint32_t* elapsed_us);

// result = u1 * G + u2 * q; -1 when q is not on the curve or the sum is the
// point at infinity.
int CryptP256MultAdd(CryptNistPointT* result, const CryptBnT* u1, const CryptNistPointT* q, const CryptBnT* u2,
                     uint32_t* elapsed_us);
