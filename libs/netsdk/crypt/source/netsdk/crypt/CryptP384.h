#pragma once
// NIST P-384 scalar multiplication in constant time, in slices (private): Jacobian
// points over Montgomery limbs, four-bit digits from the top, each digit four
// doublings and one addition of an entry read by masks from all sixteen.

#include <netsdk/crypt/CryptBn.h>
#include <netsdk/crypt/CryptP256.h>

#include <cstdint>

namespace netsdk::crypt::detail {

constexpr int kP384Words = 6;
constexpr int kP384Digits = 96;

struct P384JacobianT {
    uint64_t x[kP384Words], y[kP384Words], z[kP384Words];  // Montgomery form; z = 0 at infinity
};

// A running multiplication: the multiples 0 P ... 15 P and the accumulator.
struct P384StateT {
    P384JacobianT table[16];
    P384JacobianT acc;
};

// Builds the table of the point (G when null; an outside point must be on the
// curve, coordinates below p) and clears the accumulator.
void P384Begin(P384StateT* state, const CryptNistPointT* point);
// The digits first ... first - count + 1 (digit i: bits 4i to 4i + 3 of the
// scalar, which must be below n).
void P384Steps(P384StateT* state, const CryptBnT* scalar, int first, int count);
// The affine result: 0, or -1 (nothing written) at infinity or off the curve.
int P384Finish(const P384StateT* state, CryptNistPointT* result);

}  // namespace netsdk::crypt::detail
