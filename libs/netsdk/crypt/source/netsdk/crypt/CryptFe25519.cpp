/*
 * Products are summed in ten 64-bit words and then carried down to limb size, so additions,
 * subtractions and negations can skip the carry when a product comes next. The two exponentiations
 * are fixed chains of squarings and products with a common head. CryptFe25519FromBytes yields
 * carried limbs, and CryptFe25519ToBytes alone brings a value below p, so the sign and zero tests
 * encode first. No state is kept, and a result may overwrite an input.
 */
#include <netsdk/crypt/CryptFe25519.h>

#include <initializer_list>

namespace {

constexpr int64_t kTwo24 = int64_t(1) << 24;
constexpr int64_t kTwo25 = int64_t(1) << 25;
constexpr int64_t kTwo26 = int64_t(1) << 26;

// Carries the limb i into limb i + 1 (i + 1 = 10 folds into limb 0 with 19),
// rounding to the nearest.
inline void CarryRound(int64_t* h, int i) {
    const bool even = (i % 2) == 0;
    // The limb ends in [-2^25, 2^25) when even and in [-2^24, 2^24) when odd: 2^25 in limb 0
    // carries 1 and leaves -2^25. The shift of a negative sum has to be arithmetic.
    const int64_t carry = (h[i] + (even ? kTwo25 : kTwo24)) >> (even ? 26 : 25);
    if (i == 9) h[0] += carry * 19;
    else h[i + 1] += carry;
    h[i] -= carry * (even ? kTwo26 : kTwo25);
}

// Carries the 64-bit sums of a product down to limb size.
void CarryProduct(CryptFe25519T* out, int64_t* h) {
    // Two interleaved chains, 0 to 4 and 4 to 9. Limb 4 goes twice because limb 3 carries into it
    // late, and limb 0 twice because limb 9 folds back 19 times its carry; after that the
    // narrowing to 32 bits loses nothing.
    static constexpr int kOrder[] = {0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 9, 0};
#pragma GCC unroll 12
    for (int i : kOrder) CarryRound(h, i);
    for (int i = 0; i < 10; ++i) out->v[i] = int32_t(h[i]);
}

// Weight of limb i times limb j relative to limb (i + j) mod 10: odd limbs sit at
// half-integer bit positions, so two of them make a factor 2; a product at or
// beyond 2^255 folds back with 19.
constexpr int64_t Factor(int i, int j) { return ((i & j & 1) ? 2 : 1) * (i + j >= 10 ? 19 : 1); }

// Limb 5 times limb 5 weighs 2^128 * 2^128 = 2 * 2^255, so it enters h[0] with factor 38. With
// limbs within 1.65 * 2^26 each sum stays below 2^62, which leaves room for the doubling in
// CryptFe25519Sq2.
void Products(int64_t* h, const CryptFe25519T* f, const CryptFe25519T* g) {
    for (int k = 0; k < 10; ++k) h[k] = 0;
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i)
#pragma GCC unroll 10
        for (int j = 0; j < 10; ++j) h[(i + j) % 10] += int64_t(f->v[i]) * int64_t(g->v[j]) * Factor(i, j);
}

void SquareProducts(int64_t* h, const CryptFe25519T* f) {
    for (int k = 0; k < 10; ++k) h[k] = 0;
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
        h[(2 * i) % 10] += int64_t(f->v[i]) * int64_t(f->v[i]) * Factor(i, i);
#pragma GCC unroll 10
        for (int j = i + 1; j < 10; ++j) h[(i + j) % 10] += 2 * int64_t(f->v[i]) * int64_t(f->v[j]) * Factor(i, j);
    }
}

// times must be at least 1, since the first squaring is unconditional.
void SqTimes(CryptFe25519T* h, const CryptFe25519T* f, int times) {
    CryptFe25519Sq(h, f);
    for (int i = 1; i < times; ++i) CryptFe25519Sq(h, h);
}

// z^(2^250 - 1) and z^11, the common head of both exponentiation chains.
void Chain250(CryptFe25519T* out250, CryptFe25519T* z11, const CryptFe25519T* z) {
    CryptFe25519T t0, t1, t2, t3;
    CryptFe25519Sq(&t0, z);          // z^2
    SqTimes(&t1, &t0, 2);            // z^8
    CryptFe25519Mul(&t1, z, &t1);    // z^9
    CryptFe25519Mul(&t0, &t0, &t1);  // z^11
    *z11 = t0;
    SqTimes(&t2, &t0, 1);            // z^22
    CryptFe25519Mul(&t1, &t1, &t2);  // z^(2^5 - 1)
    // Squaring z^(2^a - 1) b times and multiplying by z^(2^b - 1) gives z^(2^(a+b) - 1); here 31 *
    // 32 + 31 = 1023.
    SqTimes(&t2, &t1, 5);
    CryptFe25519Mul(&t1, &t2, &t1);  // z^(2^10 - 1)
    SqTimes(&t2, &t1, 10);
    CryptFe25519Mul(&t2, &t2, &t1);  // z^(2^20 - 1)
    SqTimes(&t3, &t2, 20);
    CryptFe25519Mul(&t2, &t3, &t2);  // z^(2^40 - 1)
    SqTimes(&t2, &t2, 10);
    CryptFe25519Mul(&t1, &t2, &t1);  // z^(2^50 - 1)
    SqTimes(&t2, &t1, 50);
    CryptFe25519Mul(&t2, &t2, &t1);  // z^(2^100 - 1)
    SqTimes(&t3, &t2, 100);
    CryptFe25519Mul(&t2, &t3, &t2);  // z^(2^200 - 1)
    SqTimes(&t2, &t2, 50);
    CryptFe25519Mul(out250, &t2, &t1);  // z^(2^250 - 1)
}

}  // namespace

uint64_t CryptLoad3(const uint8_t* in) { return uint64_t(in[0]) | (uint64_t(in[1]) << 8) | (uint64_t(in[2]) << 16); }

uint64_t CryptLoad4(const uint8_t* in) { return CryptLoad3(in) | (uint64_t(in[3]) << 24); }

void CryptFe25519SetInt(CryptFe25519T* h, int32_t value) {
    h->v[0] = value;
    for (int i = 1; i < 10; ++i) h->v[i] = 0;
}

void CryptFe25519Copy(CryptFe25519T* h, const CryptFe25519T* f) { *h = *f; }

void CryptFe25519CMove(CryptFe25519T* f, const CryptFe25519T* g, uint32_t flag) {
    // Flag 1 gives all ones and 0 gives zero, so the same instructions run either way; only bit 0
    // of flag counts.
    const int32_t mask = -int32_t(flag & 1);
    for (int i = 0; i < 10; ++i) f->v[i] ^= (f->v[i] ^ g->v[i]) & mask;
}

void CryptFe25519CSwap(CryptFe25519T* f, CryptFe25519T* g, uint32_t flag) {
    const int32_t mask = -int32_t(flag & 1);
    for (int i = 0; i < 10; ++i) {
        const int32_t d = (f->v[i] ^ g->v[i]) & mask;
        f->v[i] ^= d;
        g->v[i] ^= d;
    }
}

void CryptFe25519Neg(CryptFe25519T* h, const CryptFe25519T* f) {
    for (int i = 0; i < 10; ++i) h->v[i] = -f->v[i];
}

// Two carried inputs give even limbs up to about 2^26, which a product accepts; adding two such
// sums reaches 2^27, which is too large for one.
void CryptFe25519Add(CryptFe25519T* h, const CryptFe25519T* f, const CryptFe25519T* g) {
    for (int i = 0; i < 10; ++i) h->v[i] = f->v[i] + g->v[i];
}

void CryptFe25519Sub(CryptFe25519T* h, const CryptFe25519T* f, const CryptFe25519T* g) {
    for (int i = 0; i < 10; ++i) h->v[i] = f->v[i] - g->v[i];
}

void CryptFe25519Mul(CryptFe25519T* h, const CryptFe25519T* f, const CryptFe25519T* g) {
    int64_t s[10];
    Products(s, f, g);
    CarryProduct(h, s);
}

void CryptFe25519Sq(CryptFe25519T* h, const CryptFe25519T* f) {
    int64_t s[10];
    SquareProducts(s, f);
    CarryProduct(h, s);
}

void CryptFe25519Sq2(CryptFe25519T* h, const CryptFe25519T* f) {
    int64_t s[10];
    SquareProducts(s, f);
    for (int64_t& x : s) x *= 2;
    CarryProduct(h, s);
}

// z^(p - 1) is 1 for nonzero z, so the power p - 2 = 2^255 - 21 is the inverse.
void CryptFe25519Invert(CryptFe25519T* out, const CryptFe25519T* z) {
    CryptFe25519T t250, z11;
    Chain250(&t250, &z11, z);
    SqTimes(&t250, &t250, 5);           // z^(2^255 - 32)
    CryptFe25519Mul(out, &t250, &z11);  // z^(2^255 - 21)
}

void CryptFe25519Pow22523(CryptFe25519T* out, const CryptFe25519T* z) {
    CryptFe25519T t250, z11;
    Chain250(&t250, &z11, z);
    SqTimes(&t250, &t250, 2);        // z^(2^252 - 4)
    CryptFe25519Mul(out, &t250, z);  // z^(2^252 - 3)
}

void CryptFe25519FromBytes(CryptFe25519T* h, const uint8_t* s) {
    int64_t v[10];
    v[0] = int64_t(CryptLoad4(s));
    // Byte 4 starts at bit 32 and limb 1 at bit 26, hence the shift by 6; the other shifts follow
    // the same way.
    v[1] = int64_t(CryptLoad3(s + 4) << 6);
    v[2] = int64_t(CryptLoad3(s + 7) << 5);
    v[3] = int64_t(CryptLoad3(s + 10) << 3);
    v[4] = int64_t(CryptLoad3(s + 13) << 2);
    v[5] = int64_t(CryptLoad4(s + 16));
    v[6] = int64_t(CryptLoad3(s + 20) << 7);
    v[7] = int64_t(CryptLoad3(s + 23) << 5);
    v[8] = int64_t(CryptLoad3(s + 26) << 4);
    v[9] = int64_t((CryptLoad3(s + 29) & 0x7fffff) << 2);  // bit 255 is ignored
    for (int i : {9, 1, 3, 5, 7, 0, 2, 4, 6, 8}) CarryRound(v, i);
    for (int i = 0; i < 10; ++i) h->v[i] = int32_t(v[i]);
}

void CryptFe25519ToBytes(uint8_t* s, const CryptFe25519T* f) {
    int64_t h[10];
    for (int i = 0; i < 10; ++i) h[i] = f->v[i];
    // q = 1 when the value is at least p: adding 19 then carries out of bit 255.
    int64_t q = (19 * h[9] + kTwo24) >> 25;
    // q can also be -1: the value -1 gives q = -1, limb 0 becomes -20, and with the top borrow
    // dropped the bytes encode 2^255 - 20 = p - 1.
    for (int i = 0; i < 10; ++i) q = (h[i] + q) >> ((i % 2) ? 25 : 26);
    h[0] += 19 * q;
    for (int i = 0; i < 9; ++i) {
        const int bits = (i % 2) ? 25 : 26;
        // Rounding down here, not to the nearest, makes the limbs nonnegative, as the bit packing
        // needs.
        const int64_t carry = h[i] >> bits;
        h[i + 1] += carry;
        h[i] -= carry * (int64_t(1) << bits);
    }
    h[9] -= (h[9] >> 25) * kTwo25;  // the top carry is dropped (that is the reduction)
    // Pack 255 bits: limb i starts at bit ceil(25.5 i).
    for (int i = 0; i < 32; ++i) s[i] = 0;
    int position = 0;
    for (int i = 0; i < 10; ++i) {
        const uint64_t limb = uint64_t(h[i]);
        for (int b = 0; b < ((i % 2) ? 25 : 26); ++b, ++position)
            s[position / 8] |= uint8_t(((limb >> b) & 1) << (position % 8));
    }
}

int CryptFe25519IsNegative(const CryptFe25519T* f) {
    uint8_t s[32];
    // Limb 0 alone can't tell the parity, since p is odd and the same element may be held as x or
    // x + p.
    CryptFe25519ToBytes(s, f);
    return s[0] & 1;
}

int CryptFe25519IsNonZero(const CryptFe25519T* f) {
    uint8_t s[32];
    CryptFe25519ToBytes(s, f);
    uint32_t acc = 0;
    for (uint8_t b : s) acc |= b;
    // Zero gives 255 >> 8 = 0, and 1 to 255 give 1.
    return int((acc + 0xff) >> 8);
}
