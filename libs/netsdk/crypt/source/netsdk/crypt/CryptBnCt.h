#pragma once
// Constant-time arithmetic on fixed-length little-endian 64-bit limbs for the
// private-key code (private). The sequence of instructions and memory accesses
// depends only on the limb counts, never on the values; selections are masks.

#include <netsdk/crypt/CryptBn.h>

#include <cstddef>
#include <cstdint>

namespace netsdk::crypt::detail {

constexpr int kCtWords = kCryptBnWords;

// Tells a memory checker that a value derived from secrets may be looked at: a
// result to publish, or a verdict whose only outcome is public. Nothing happens
// outside such a checker.
void CtDeclassify(const void* p, size_t n);

// All ones when the limb string is zero, else zero.
uint64_t CtIsZero(const uint64_t* a, int words);
// r = a where mask is all ones, b where it is zero.
void CtSelect(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t mask, int words);
// r = table[index] (entries of `stride` limbs, `words` of them copied), every
// entry read.
void CtLookup(uint64_t* r, const uint64_t* table, int entries, int stride, int words, uint32_t index);
// r = a - b; returns the borrow (0 or 1).
uint64_t CtSub(uint64_t* r, const uint64_t* a, const uint64_t* b, int words);
// r = a + b; returns the carry.
uint64_t CtAdd(uint64_t* r, const uint64_t* a, const uint64_t* b, int words);
// r = x mod m, x of xWords limbs, m of words limbs with a nonzero top limb, by
// shift and conditional subtraction over every bit of x. r may alias nothing.
void CtReduce(uint64_t* r, const uint64_t* x, int xWords, const uint64_t* m, int words);
// r = a * b, r of aWords + bWords limbs (not aliasing a or b).
void CtMul(uint64_t* r, const uint64_t* a, int aWords, const uint64_t* b, int bWords);

using CtModulus = CryptBnMontT;

// m odd, words limbs (its top limb nonzero).
void CtModInit(CtModulus* mod, const uint64_t* m, int words);
// r = a b / R mod m for a, b below m; r may alias either.
void CtMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& mod);
// Into and out of the Montgomery form (a below m).
void CtToMont(uint64_t* r, const uint64_t* a, const CtModulus& mod);
void CtFromMont(uint64_t* r, const uint64_t* a, const CtModulus& mod);
// r = a + b, a - b mod m for a, b below m.
void CtModAdd(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& mod);
void CtModSub(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& mod);
// The Montgomery form of x (xWords limbs, any size) modulo m: x R mod m.
void CtToMontWide(uint64_t* r, const uint64_t* x, int xWords, const CtModulus& mod);
// r = a^-1 mod m (normal forms, a below m) by a binary extended Euclid of a
// fixed 128 * words rounds; zero when a and m share a factor.
void CtModInverse(uint64_t* r, const uint64_t* a, const CtModulus& mod);
// r = a^e (Montgomery form in and out) for an exponent whose bits may be
// looked at: e of eWords limbs, square and multiply from the top bit.
void CtMontPowPublic(uint64_t* r, const uint64_t* a, const uint64_t* e, int eWords, const CtModulus& mod);

// Limbs of a big number, zero-padded or cut to `words`.
void CtFromBn(uint64_t* r, const CryptBnT* n, int words);
// A big number holding the limbs (count = words; not normalised).
void CtToBn(CryptBnT* n, const uint64_t* a, int words);

}  // namespace netsdk::crypt::detail
