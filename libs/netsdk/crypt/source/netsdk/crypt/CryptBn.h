#pragma once
// Fixed-capacity big numbers of the public-key code: 65 64-bit words (4160 bits),
// plain shift-and-add arithmetic, nothing allocated and nothing constant-time.
//
// Words at and above `count` are zero. Results are normalised (leading zero words
// dropped down to one; zero is count 1). Most operations read magnitudes only;
// subtraction, accumulation, multiplication, modular multiplication, division and
// inversion read or set the sign. Results that would need more than 65 words lose
// the excess words. Every result may alias an operand.

#include <cstdint>

constexpr int kCryptBnWords = 65;
constexpr int kCryptBnBits = 64 * kCryptBnWords;  // 4160
constexpr int kCryptBnBytes = 8 * kCryptBnWords;  // 520

struct CryptBnT {
    uint64_t words[kCryptBnWords];  // least significant first
    int32_t count;                  // words in use, 1 to 65 (0 only in a zeroed record)
    int32_t sign;                   // 0 non-negative, all bits set negative
};

static_assert(sizeof(CryptBnT) == 528);

// An odd modulus of the constant-time private-key code with its Montgomery
// constants (R = 2^(64 words)).
struct CryptBnMontT {
    uint64_t m[kCryptBnWords];
    uint64_t rr[kCryptBnWords];   // R^2 mod m
    uint64_t one[kCryptBnWords];  // R mod m
    uint64_t m0inv;               // -m^-1 mod 2^64
    int32_t words;
};

// ---- Construction and import.
// Zeroes the record and sets count to words (65 when words is above 64).
void CryptBnInit(CryptBnT* n, int words);
void CryptBnInitSet(CryptBnT* n, uint32_t value);
// Big-endian bytes; at most the first 520 are read. Returns the word count. The
// second argument is unused (callers pass -1).
int CryptBnInitFromBytes(CryptBnT* n, int unused, const void* bytes, int length);
// Little-endian bytes; at most 520 are read. Returns the word count.
int CryptBnInitFromLeBytes(CryptBnT* n, const void* bytes, int length);
void CryptBnCopy(CryptBnT* destination, const CryptBnT* source);

// ---- Export.
// Writes floor(length / 8) words big-endian; the final length mod 8 bytes are left
// unwritten. An n-byte key with n a multiple of 8 comes out whole, leading zeros
// included. length is at most 520.
void CryptBnExportBytes(const CryptBnT* n, void* output, int length);
// Big-endian without leading zero bytes; byteCount is what CryptBnSignificantBytes gives.
void CryptBnExportMinBytes(const CryptBnT* n, void* output, int byteCount);
// Copies min(length, 8 * count) bytes, little-endian.
void CryptBnExportLeBytes(const CryptBnT* n, void* output, int length);

// ---- Measures and bits.
int CryptBnByteLength(const CryptBnT* n);  // 8 * count
int CryptBnSignificantBytes(const CryptBnT* n);
int CryptBnBitLength(const CryptBnT* n);
int CryptBnBitTest(const CryptBnT* n, int bit);  // 0 for a bit outside the record
// Raises count to cover the bit and sets it; a bit of 4160 or more changes nothing.
void CryptBnBitSet(CryptBnT* n, int bit);
void CryptBnBitAnd(CryptBnT* result, const CryptBnT* a, const CryptBnT* b);
void CryptBnBitXor(CryptBnT* result, const CryptBnT* a, const CryptBnT* b);

// ---- Shifts (magnitudes; the sign stays).
// A bit carried out of the top word adds a word while count is below 65.
void CryptBnLeftShift1(CryptBnT* n);
// Leaves the number unchanged when the bit length plus the shift exceeds 4160.
void CryptBnLeftShift(CryptBnT* n, int bits);
void CryptBnRightShift(CryptBnT* n, int bits);

// ---- Arithmetic.
// 1 when |a| > |b|, -1 when |a| < |b|, 0 when equal.
int CryptBnCompare(const CryptBnT* a, const CryptBnT* b);
// Signed a - b.
void CryptBnSubtract(CryptBnT* result, const CryptBnT* a, const CryptBnT* b);
// a = a + |b| (signed a).
void CryptBnAccumulate(CryptBnT* a, const CryptBnT* b);
void CryptBnIncrement(CryptBnT* n);
// Never shrinks count; zero is left unchanged.
void CryptBnDecrement(CryptBnT* n);
// |a| + |b|, less the modulus once when the sum is strictly greater than it (a sum
// equal to the modulus stays: it is congruent to zero).
void CryptBnAddMod(CryptBnT* result, const CryptBnT* a, const CryptBnT* b, const CryptBnT* modulus);
// Product (it must fit in 4160 bits); sign = exclusive or of the signs.
void CryptBnMultiply(CryptBnT* result, const CryptBnT* a, const CryptBnT* b);
// (a * b) mod modulus by interleaved doubling over the bits of a, each partial
// result kept at or below the modulus; modulus minus that when the signs differ.
// The result is in [0, modulus]. b should be below the modulus (a larger b is
// reduced first); a may be any size.
void CryptBnMulMod(CryptBnT* result, const CryptBnT* a, const CryptBnT* b, const CryptBnT* modulus);
// Remainder in [0, modulus) (for a negative a: modulus minus a nonzero remainder of
// |a|) and the quotient of |a|. Either output may be null; the remainder may be a.
void CryptBnDivide(const CryptBnT* a, const CryptBnT* modulus, CryptBnT* remainder, CryptBnT* quotient);
// a = a^-1 mod modulus (binary extended Euclid). a and the modulus must be
// coprime; otherwise the result is meaningless. Zero gives zero. The modulus must
// stay below 2^4159: the coefficients reach twice its size.
void CryptBnInverseMod(CryptBnT* a, const CryptBnT* modulus);
