#pragma once
// Left-to-right sliding-window exponentiation over CryptBnMulMod, one window per
// call, shared by RSA and X448 so that both slice their work the same way (private).

#include <netsdk/crypt/CryptBn.h>

#include <cstdint>

namespace netsdk::crypt::detail {

// table[i] = x^(2i + 1) mod m for i below count (filled by repeated
// multiplication with x^2).
void BnFillOddPowers(CryptBnT* table, int count, const CryptBnT* x, const CryptBnT* m);

// One window step at *bitIndex: a zero bit squares acc; a set bit takes the
// longest window of at most windowBits bits that ends at a set bit, squares acc
// once per bit and multiplies by the table's odd power. While *firstMultiply is
// set acc has no value yet: the squarings are skipped and the multiplication is a
// copy, which clears the flag. *bitIndex moves down past the window (-1: done).
void BnWindowStep(CryptBnT* acc, const CryptBnT* table, int windowBits, const CryptBnT* exponent, int16_t* bitIndex,
                  uint8_t* firstMultiply, const CryptBnT* m);

}  // namespace netsdk::crypt::detail
