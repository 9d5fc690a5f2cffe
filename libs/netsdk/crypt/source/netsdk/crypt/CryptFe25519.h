#pragma once
// Arithmetic in GF(2^255 - 19): ten signed limbs in radix 2^25.5 (26 bits in even
// limbs, 25 in odd ones). Every operation is branch-free and runs in time
// independent of the values. Elements are held modulo p but not necessarily below
// it; only the 32-byte little-endian encoding is canonical.
//
// Inputs to multiplication and squaring may be one addition or subtraction away
// from a carried element (limbs up to about 1.65 * 2^26).

#include <cstdint>

struct CryptFe25519T {
    int32_t v[10];
};

uint64_t CryptLoad3(const uint8_t* in);  // 24-bit little-endian
uint64_t CryptLoad4(const uint8_t* in);  // 32-bit little-endian

void CryptFe25519SetInt(CryptFe25519T* h, int32_t value);
void CryptFe25519Copy(CryptFe25519T* h, const CryptFe25519T* f);
// f = g when flag is 1, unchanged when 0.
void CryptFe25519CMove(CryptFe25519T* f, const CryptFe25519T* g, uint32_t flag);
// Swaps f and g when flag is 1.
void CryptFe25519CSwap(CryptFe25519T* f, CryptFe25519T* g, uint32_t flag);
void CryptFe25519Neg(CryptFe25519T* h, const CryptFe25519T* f);
void CryptFe25519Add(CryptFe25519T* h, const CryptFe25519T* f, const CryptFe25519T* g);  // no carry
void CryptFe25519Sub(CryptFe25519T* h, const CryptFe25519T* f, const CryptFe25519T* g);  // no carry
void CryptFe25519Mul(CryptFe25519T* h, const CryptFe25519T* f, const CryptFe25519T* g);
void CryptFe25519Sq(CryptFe25519T* h, const CryptFe25519T* f);
void CryptFe25519Sq2(CryptFe25519T* h, const CryptFe25519T* f);         // 2 f^2
void CryptFe25519Invert(CryptFe25519T* out, const CryptFe25519T* z);    // z^(p-2); 0 gives 0
void CryptFe25519Pow22523(CryptFe25519T* out, const CryptFe25519T* z);  // z^(2^252 - 3)
// Ignores bit 255; values from p to 2^255 - 1 are reduced.
void CryptFe25519FromBytes(CryptFe25519T* h, const uint8_t* bytes);
// The unique encoding below p.
void CryptFe25519ToBytes(uint8_t* bytes, const CryptFe25519T* h);
int CryptFe25519IsNegative(const CryptFe25519T* f);  // bit 0 of the encoding
int CryptFe25519IsNonZero(const CryptFe25519T* f);
