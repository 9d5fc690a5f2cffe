/*
 * Computes multiples of P-256 points: scalar times the generator or a caller's point, and the sum
 * of one of each. A caller's point is first reduced and tested against the curve equation, and the
 * scalar is cut into 64 four-bit digits. The generator takes a precomputed comb table, other
 * points a sixteen-entry table built for the call. Sums run in coordinates with a separate
 * denominator, so one inversion at the end yields x and y, which are checked again before they
 * reach the caller. Secret digits steer masks rather than branches or table indices. The only
 * state kept between calls is the comb table.
 */
#include <netsdk/crypt/CryptP256.h>

#include <netsdk/core/Tolm.h>

#include "CryptBnCt.h"
#include "CryptUtil.h"

#include <cstring>

namespace {

using netsdk::crypt::detail::LoadBe32;
using netsdk::crypt::detail::SecureZero;
using netsdk::crypt::detail::StoreBe32;

using Fe = CryptP256FeT;
using Point = CryptP256PointT;

// A finite point with an implied Z of 1. Infinity has no form here, so code that may meet it must
// test Z before converting.
struct Affine {
    Fe x, y;
};

// p = 2^256 - 2^224 + 2^192 + 2^96 - 1 and the curve's b, G and n (FIPS 186-4),
// least significant limb first.
constexpr Fe kP = {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 1, 0xFFFFFFFF}};
constexpr Fe kB = {{0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0, 0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8}};
constexpr Fe kGx = {{0xD898C296, 0xF4A13945, 0x2DEB33A0, 0x77037D81, 0x63A440F2, 0xF8BCE6E5, 0xE12C4247, 0x6B17D1F2}};
constexpr Fe kGy = {{0x37BF51F5, 0xCBB64068, 0x6B315ECE, 0x2BCE3357, 0x7C0F9E16, 0x8EE7EB4A, 0xFE1A7F9B, 0x4FE342E2}};
// Plain words instead of an Fe, because scalars are reduced modulo n and the field routines work
// modulo p.
constexpr uint32_t kN[8] = {0xFC632551, 0xF3B9CAC2, 0xA7179E84, 0xBCE6FAAD,
                            0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0xFFFFFFFF};

// ---- Words.

uint32_t SubWords(uint32_t* r, const uint32_t* a, const uint32_t* b) {
    uint64_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t d = uint64_t(a[i]) - b[i] - borrow;
        r[i] = uint32_t(d);
        // A negative difference wraps in 64 bits and sets bit 32: 5 - 7 leaves the word 0xFFFFFFFE
        // and a borrow of 1.
        borrow = (d >> 32) & 1;
    }
    return uint32_t(borrow);
}

// Returns the ninth word, 0 or 1. Each limb is read before it is written, so r may be a or b.
uint32_t AddWords(uint32_t* r, const uint32_t* a, const uint32_t* b) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t s = uint64_t(a[i]) + b[i] + carry;
        r[i] = uint32_t(s);
        carry = s >> 32;
    }
    return uint32_t(carry);
}

// r = a where mask is all ones, b where it is zero.
void SelectWords(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t mask) {
    // Both inputs are read in full whatever the mask. A mask other than all ones or zero would mix
    // the bits of the two values.
    for (int i = 0; i < 8; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// r = carry * 2^256 + w reduced by one subtraction of p; the value is below 2p.
void CondSubP(Fe* r, const uint32_t* w, uint32_t carry) {
    uint32_t t[8];
    const uint32_t borrow = SubWords(t, w, kP.v);
    // w is kept only when there is no carry and the subtraction borrowed, meaning the value is
    // below p already. With a carry the value exceeds p, and the borrow merely cancels that carry,
    // so t is right.
    const uint32_t keep = 0 - ((carry ^ 1) & borrow);
    SelectWords(r->v, w, t, keep);
}

// ---- Field, every value below p.

void FeAdd(Fe* r, const Fe& a, const Fe& b) {
    uint32_t s[8];
    const uint32_t carry = AddWords(s, a.v, b.v);
    // The sum of two values below p can reach 2p - 2, which needs a 257th bit, so the carry has to
    // go along.
    CondSubP(r, s, carry);
}

// When a < b, d holds a - b + 2^256 and adding p brings it back into range. For 0 - 1, d is 2^256
// - 1, and adding p and dropping the carry leaves p - 1.
void FeSub(Fe* r, const Fe& a, const Fe& b) {
    uint32_t d[8], pMasked[8];
    const uint32_t mask = 0 - SubWords(d, a.v, b.v);
    for (int i = 0; i < 8; ++i) pMasked[i] = kP.v[i] & mask;
    AddWords(r->v, d, pMasked);  // the carry cancels the borrow
}

// Folds the sixteen words of a product back below p: the fixed sums and
// differences of the words that 2^256 and above are congruent to.
void Reduce(Fe* r, const uint32_t* c) {
    const int64_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4], c5 = c[5], c6 = c[6], c7 = c[7];
    const int64_t c8 = c[8], c9 = c[9], c10 = c[10], c11 = c[11], c12 = c[12], c13 = c[13], c14 = c[14], c15 = c[15];
    int64_t t[8];
    // Each high word is spread by the congruence for its power. For c8, 2^256 = 2^224 - 2^192 -
    // 2^96 + 1, so it is added in t[0] and t[7] and subtracted in t[3] and t[6]. The sums can be
    // negative, hence the signed type.
    t[0] = c0 + c8 + c9 - c11 - c12 - c13 - c14;
    t[1] = c1 + c9 + c10 - c12 - c13 - c14 - c15;
    t[2] = c2 + c10 + c11 - c13 - c14 - c15;
    t[3] = c3 + 2 * c11 + 2 * c12 + c13 - c15 - c8 - c9;
    t[4] = c4 + 2 * c12 + 2 * c13 + c14 - c9 - c10;
    t[5] = c5 + 2 * c13 + 2 * c14 + c15 - c10 - c11;
    t[6] = c6 + 3 * c14 + 2 * c15 + c13 - c8 - c9;
    t[7] = c7 + 3 * c15 + c8 - c10 - c11 - c12 - c13;
    uint32_t w[8];
    int64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        const int64_t acc = t[i] + carry;
        w[i] = uint32_t(acc);
        // The signed shift rounds down, so word and carry together still equal acc: -1 gives the
        // word 0xFFFFFFFF and a carry of -1.
        carry = acc >> 32;
    }
    // The carry lies in [-5, 6]; 2^256 = 2^224 - 2^192 - 2^96 + 1 (mod p). The
    // first fold leaves a carry of -1, 0 or 1, the second none.
    for (int round = 0; round < 2; ++round) {
        int64_t u[8];
        for (int i = 0; i < 8; ++i) u[i] = w[i];
        u[0] += carry;
        u[3] -= carry;
        u[6] -= carry;
        u[7] += carry;
        carry = 0;
        for (int i = 0; i < 8; ++i) {
            const int64_t acc = u[i] + carry;
            w[i] = uint32_t(acc);
            carry = acc >> 32;
        }
    }
    // No carry is left, and any value below 2^256 is below 2p, so one conditional subtraction is
    // enough.
    CondSubP(r, w, 0);
}

void FeMul(Fe* r, const Fe& a, const Fe& b) {
    uint32_t c[16] = {};
    for (int i = 0; i < 8; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 8; ++j) {
            // This cannot overflow: (2^32 - 1)^2 + 2(2^32 - 1) is exactly 2^64 - 1.
            const uint64_t t = uint64_t(a.v[i]) * b.v[j] + c[i + j] + carry;
            c[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        c[i + 8] = uint32_t(carry);
    }
    // The product is complete in c before r is written, so r may be a or b.
    Reduce(r, c);
}

// Cross products once, doubled, then the squares of the limbs.
void FeSqr(Fe* r, const Fe& a) {
    uint32_t c[16] = {};
    for (int i = 0; i < 8; ++i) {
        uint64_t carry = 0;
        for (int j = i + 1; j < 8; ++j) {
            const uint64_t t = uint64_t(a.v[i]) * a.v[j] + c[i + j] + carry;
            c[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        c[i + 8] = uint32_t(carry);
    }
    // The cross products sum to less than 2^511, so the doubling shifts no set bit out of the top
    // word.
    uint32_t top = 0;
    for (int i = 0; i < 16; ++i) {
        const uint32_t next = c[i] >> 31;
        c[i] = (c[i] << 1) | top;
        top = next;
    }
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t sq = uint64_t(a.v[i]) * a.v[i];
        // The square of limb i has weight 2^(64i), so its halves go to words 2i and 2i + 1. The
        // carry passes through both before the next limb.
        uint64_t t = uint64_t(c[2 * i]) + uint32_t(sq) + carry;
        c[2 * i] = uint32_t(t);
        t = uint64_t(c[2 * i + 1]) + (sq >> 32) + (t >> 32);
        c[2 * i + 1] = uint32_t(t);
        carry = t >> 32;
    }
    Reduce(r, c);
}

void FeSqrTimes(Fe* r, const Fe& a, int times) {
    *r = a;
    for (int i = 0; i < times; ++i) FeSqr(r, *r);
}

// z^(p - 2): runs of 2, 4, 8, 16 and 32 ones, then the exponent's pattern of
// 32 ones, 31 zeros, a one, 96 zeros, 94 ones, a zero and a one.
void FeInv(Fe* r, const Fe& z) {
    // xN stands for z raised to 2^N - 1. Squaring N times shifts the exponent left by N bits, and
    // multiplying by xN fills the gap with ones: x2 is z^3, x4 is (z^3)^4 * z^3 = z^15. An input
    // of zero gives zero.
    Fe x2, x4, x8, x16, x32, t;
    FeSqr(&t, z);
    FeMul(&x2, t, z);
    FeSqrTimes(&t, x2, 2);
    FeMul(&x4, t, x2);
    FeSqrTimes(&t, x4, 4);
    FeMul(&x8, t, x4);
    FeSqrTimes(&t, x8, 8);
    FeMul(&x16, t, x8);
    FeSqrTimes(&t, x16, 16);
    FeMul(&x32, t, x16);
    FeSqrTimes(&t, x32, 32);
    FeMul(&t, t, z);
    // Appends the 96 zeros. The multiplications from here to the x2 step append 32 + 32 + 16 + 8 +
    // 4 + 2 = 94 ones.
    FeSqrTimes(&t, t, 96);
    FeSqrTimes(&t, t, 32);
    FeMul(&t, t, x32);
    FeSqrTimes(&t, t, 32);
    FeMul(&t, t, x32);
    FeSqrTimes(&t, t, 16);
    FeMul(&t, t, x16);
    FeSqrTimes(&t, t, 8);
    FeMul(&t, t, x8);
    FeSqrTimes(&t, t, 4);
    FeMul(&t, t, x4);
    FeSqrTimes(&t, t, 2);
    FeMul(&t, t, x2);
    // Two squarings and one factor z append the bits 01, the end of p - 2.
    FeSqrTimes(&t, t, 2);
    FeMul(r, t, z);
}

// All ones when f is zero.
uint32_t FeIsZero(const Fe& f) {
    uint8_t bytes[32];
    for (int i = 0; i < 8; ++i) StoreBe32(bytes + 4 * (7 - i), f.v[i]);
    uint32_t acc = 0;
    for (uint8_t b : bytes) acc |= b;
    // Only acc = 0 wraps below zero and fills the upper half with ones. The test needs f fully
    // reduced, since p itself would read as nonzero.
    return uint32_t((uint64_t(acc) - 1) >> 32);
}

void FeSelect(Fe* r, const Fe& a, const Fe& b, uint32_t mask) { SelectWords(r->v, a.v, b.v, mask); }

// Takes 32 big-endian bytes, the last four becoming limb 0. A value from p up is reduced, so p + 1
// loads as 1.
void FeFromBytes(Fe* r, const uint8_t* bytes) {
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = LoadBe32(bytes + 4 * (7 - i));
    CondSubP(r, w, 0);
}

void FeToBytes(uint8_t* bytes, const Fe& f) {
    for (int i = 0; i < 8; ++i) StoreBe32(bytes + 4 * (7 - i), f.v[i]);
}

// y^2 = x^3 - 3x + b.
// All ones when it holds.
uint32_t OnCurveMask(const Fe& x, const Fe& y) {
    Fe lhs, rhs, t;
    FeSqr(&lhs, y);
    FeSqr(&rhs, x);
    FeMul(&rhs, rhs, x);
    FeAdd(&t, x, x);
    FeAdd(&t, t, x);
    FeSub(&rhs, rhs, t);
    FeAdd(&rhs, rhs, kB);
    FeSub(&t, lhs, rhs);
    return FeIsZero(t);
}

bool OnCurve(const Fe& x, const Fe& y) { return OnCurveMask(x, y) != 0; }

// ---- Points (a = -3).

void PointSelect(Point* r, const Point& a, const Point& b, uint32_t mask) {
    FeSelect(&r->x, a.x, b.x, mask);
    FeSelect(&r->y, a.y, b.y, mask);
    FeSelect(&r->z, a.z, b.z, mask);
}

// Here x = X / Z^2 and y = Y / Z^3, with Z = 0 for infinity, which defers the inversion to
// ToAffine. The result is built in out because callers pass the same point as input and output.
void Double(Point* r, const Point& p) {
    Fe delta, gamma, beta, alpha, t, u;
    FeSqr(&delta, p.z);
    FeSqr(&gamma, p.y);
    FeMul(&beta, p.x, gamma);
    FeSub(&t, p.x, delta);
    FeAdd(&u, p.x, delta);
    FeMul(&alpha, t, u);
    FeAdd(&t, alpha, alpha);
    FeAdd(&alpha, t, alpha);  // 3 (x - delta)(x + delta)
    Fe beta4, beta8;
    FeAdd(&beta4, beta, beta);
    FeAdd(&beta4, beta4, beta4);
    FeAdd(&beta8, beta4, beta4);
    Point out;
    FeSqr(&out.x, alpha);
    FeSub(&out.x, out.x, beta8);
    FeAdd(&t, p.y, p.z);
    FeSqr(&t, t);
    // (y + z)^2 - y^2 - z^2 = 2yz, the new Z, at the price of a squaring instead of a
    // multiplication.
    FeSub(&t, t, gamma);
    FeSub(&out.z, t, delta);
    FeSub(&t, beta4, out.x);
    FeMul(&t, alpha, t);
    FeSqr(&u, gamma);
    FeAdd(&u, u, u);
    FeAdd(&u, u, u);
    FeAdd(&u, u, u);
    FeSub(&out.y, t, u);
    *r = out;  // Z = 0 stays 0: infinity doubles to itself
}

// a + b for distinct points that are not each other's negatives; either may be
// at infinity. With the scalar below n the multiplications never add a point to
// itself: every partial sum stays a different multiple of the base.
void Add(Point* r, const Point& a, const Point& b, uint32_t* sameOut = nullptr) {
    Fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    FeSqr(&z1z1, a.z);
    FeSqr(&z2z2, b.z);
    FeMul(&u1, a.x, z2z2);
    FeMul(&u2, b.x, z1z1);
    FeMul(&s1, a.y, b.z);
    FeMul(&s1, s1, z2z2);
    FeMul(&s2, b.y, a.z);
    FeMul(&s2, s2, z1z1);
    // h compares the two x values over a common denominator and rr the y values, so neither needs
    // an inversion.
    FeSub(&h, u2, u1);
    FeAdd(&i, h, h);
    FeSqr(&i, i);
    FeMul(&j, h, i);
    FeSub(&rr, s2, s1);
    FeAdd(&rr, rr, rr);
    FeMul(&v, u1, i);
    Point out;
    FeSqr(&out.x, rr);
    FeSub(&out.x, out.x, j);
    FeSub(&out.x, out.x, v);
    FeSub(&out.x, out.x, v);
    FeSub(&t, v, out.x);
    FeMul(&t, rr, t);
    FeMul(&out.y, s1, j);
    FeAdd(&out.y, out.y, out.y);
    FeSub(&out.y, t, out.y);
    FeAdd(&t, a.z, b.z);
    FeSqr(&t, t);
    FeSub(&t, t, z1z1);
    FeSub(&t, t, z2z2);
    // Z becomes 2 z1 z2 h. For opposite points h is zero and the result is infinity as it should
    // be; for equal points it is zero too, which is why sameOut exists.
    FeMul(&out.z, t, h);
    const uint32_t aInf = FeIsZero(a.z), bInf = FeIsZero(b.z);
    if (sameOut) *sameOut = FeIsZero(h) & FeIsZero(rr) & ~aInf & ~bInf;
    // With an input at infinity the formulas give nothing usable, so the other input replaces
    // their result.
    PointSelect(&out, b, out, aInf);
    PointSelect(&out, a, out, bInf);
    *r = out;
}

// Also right when a = b: the final sum of a double multiplication, whose two
// halves an outside point decides.
void AddAny(Point* r, const Point& a, const Point& b) {
    Point sum, twice;
    uint32_t same = 0;
    Add(&sum, a, b, &same);
    // The doubling is computed every time and a mask picks the result, so the work does not depend
    // on whether the points match.
    Double(&twice, a);
    PointSelect(r, twice, sum, same);
}

// a + (x, y, 1); a unchanged when use is zero.
void AddMixed(Point* r, const Point& a, const Affine& b, uint32_t use) {
    Fe z1z1, u2, s2, h, hh, i, j, rr, v, t;
    FeSqr(&z1z1, a.z);
    FeMul(&u2, b.x, z1z1);
    FeMul(&s2, b.y, a.z);
    FeMul(&s2, s2, z1z1);
    FeSub(&h, u2, a.x);
    FeSqr(&hh, h);
    FeAdd(&i, hh, hh);
    FeAdd(&i, i, i);
    FeMul(&j, h, i);
    FeSub(&rr, s2, a.y);
    FeAdd(&rr, rr, rr);
    FeMul(&v, a.x, i);
    Point out;
    FeSqr(&out.x, rr);
    FeSub(&out.x, out.x, j);
    FeSub(&out.x, out.x, v);
    FeSub(&out.x, out.x, v);
    FeSub(&t, v, out.x);
    FeMul(&t, rr, t);
    FeMul(&out.y, a.y, j);
    FeAdd(&out.y, out.y, out.y);
    FeSub(&out.y, t, out.y);
    FeAdd(&t, a.z, h);
    FeSqr(&t, t);
    FeSub(&t, t, z1z1);
    FeSub(&out.z, t, hh);
    Point lifted{b.x, b.y, {{1, 0, 0, 0, 0, 0, 0, 0}}};
    // An accumulator still at infinity takes the table point with Z = 1.
    PointSelect(&out, lifted, out, FeIsZero(a.z));
    // This selection must come last: for digit 0 the entry is (0, 0), and an accumulator at
    // infinity would otherwise turn into that false point.
    PointSelect(r, out, a, 0 - (use & 1));
}

// Z = 0 inverts to 0 and yields (0, 0), so Store tests Z separately.
void ToAffine(Affine* r, const Point& p) {
    Fe zi, zi2;
    FeInv(&zi, p.z);
    FeSqr(&zi2, zi);
    FeMul(&r->x, p.x, zi2);
    FeMul(&zi2, zi2, zi);
    FeMul(&r->y, p.y, zi2);
}

// ---- The comb table: row k holds v * 2^(8k) * G for v = 1 ... 15.

struct CombTable {
    Affine rows[32][15];
    CombTable() {
        Point base{kGx, kGy, {{1, 0, 0, 0, 0, 0, 0, 0}}};
        for (int k = 0; k < 32; ++k) {
            Point m = base;
            for (int v = 1; v <= 15; ++v) {
                ToAffine(&rows[k][v - 1], m);
                // 2 * base needs Double, because Add does not handle equal points. From v = 2 on,
                // m and base differ.
                if (v == 1) Double(&m, base);
                else Add(&m, m, base);
            }
            // Eight doublings multiply the base by 256, the step from one row to the next.
            for (int i = 0; i < 8; ++i) Double(&base, base);
        }
    }
};

// The table is built on the first call, which therefore takes longer; C++ runs the initialization
// once even with concurrent callers.
const CombTable& Comb() {
    static const CombTable table;
    return table;
}

// Scalar modulo n as 64 four-bit digits, digit i being bits 4i to 4i + 3.
void Digits(uint8_t* digits, const CryptBnT* scalar) {
    uint8_t bytes[32];
    CryptBnExportBytes(scalar, bytes, 32);
    uint32_t k[8], t[8];
    for (int i = 0; i < 8; ++i) k[i] = LoadBe32(bytes + 4 * (7 - i));
    const uint32_t borrow = SubWords(t, k, kN);
    SelectWords(k, k, t, 0 - borrow);  // k < 2^256 < 2n: one subtraction
    // Digit 9, for example, is bits 4 to 7 of word 1, which are scalar bits 36 to 39.
    for (int i = 0; i < 64; ++i) digits[i] = uint8_t((k[i / 8] >> (4 * (i % 8))) & 15);
    SecureZero(bytes, sizeof(bytes));
    SecureZero(k, sizeof(k));
    SecureZero(t, sizeof(t));
}

uint32_t EqualMask(uint32_t a, uint32_t b) { return uint32_t((uint64_t(a ^ b) - 1) >> 32); }

// Odd digits are summed first, then multiplied by 16, then the even ones are added, so digits 2k
// and 2k + 1 share row k. For scalar 18 (0x12), pass 0 adds G, the doublings make 16G and pass 1
// adds 2G.
void MultBase(Point* acc, const CryptBnT* scalar) {
    const CombTable& comb = Comb();
    uint8_t digits[64];
    Digits(digits, scalar);
    std::memset(acc, 0, sizeof(*acc));
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1)
            for (int i = 0; i < 4; ++i) Double(acc, *acc);
        for (int i = 1 - pass; i < 64; i += 2) {
            const uint32_t d = digits[i];
            Affine entry;
            std::memset(&entry, 0, sizeof(entry));
            // All 15 entries are read and a mask keeps the matching one, so the memory accesses do
            // not reveal the digit. Digit 0 matches none and leaves zeros.
            for (uint32_t v = 1; v <= 15; ++v) {
                const uint32_t m = EqualMask(d, v);
                FeSelect(&entry.x, comb.rows[i / 2][v - 1].x, entry.x, m);
                FeSelect(&entry.y, comb.rows[i / 2][v - 1].y, entry.y, m);
            }
            AddMixed(acc, *acc, entry, d != 0);
        }
    }
    SecureZero(digits, sizeof(digits));
}

void MultPoint(Point* acc, const CryptBnT* scalar, const Point& p) {
    Point table[16];
    // Entry 0 is all zeros, thus Z = 0 and infinity, so digit 0 goes through the same Add as the
    // others.
    std::memset(&table[0], 0, sizeof(table[0]));
    table[1] = p;
    for (int i = 1; i <= 7; ++i) {
        // Even entries are doublings and odd ones add p to the entry before: 2p, 3p, then 4p, 5p,
        // up to 15p. Add thus never gets two equal points here.
        Double(&table[2 * i], table[i]);
        Add(&table[2 * i + 1], table[2 * i], p);
    }
    uint8_t digits[64];
    Digits(digits, scalar);
    std::memset(acc, 0, sizeof(*acc));
    // Runs from the top digit down, multiplying by 16 before each addition. For scalar 18 the sum
    // is p after digit 1, 16p after the doublings and 18p after digit 0.
    for (int i = 63; i >= 0; --i) {
        for (int j = 0; j < 4; ++j) Double(acc, *acc);
        Point entry;
        std::memset(&entry, 0, sizeof(entry));
        for (uint32_t v = 0; v < 16; ++v) PointSelect(&entry, table[v], entry, EqualMask(digits[i], v));
        Add(acc, *acc, entry);
    }
    SecureZero(digits, sizeof(digits));
    SecureZero(table, sizeof(table));
}

// Loads an outside point: coordinates of at most 256 bits, reduced below p once,
// on the curve.
bool LoadPoint(Point* r, const CryptNistPointT* p) {
    // The lengths are checked first because just 32 bytes of each coordinate are exported.
    if (CryptBnBitLength(&p->x) > 256 || CryptBnBitLength(&p->y) > 256) return false;
    uint8_t bytes[32];
    CryptBnExportBytes(&p->x, bytes, 32);
    FeFromBytes(&r->x, bytes);
    CryptBnExportBytes(&p->y, bytes, 32);
    FeFromBytes(&r->y, bytes);
    r->z = Fe{{1, 0, 0, 0, 0, 0, 0, 0}};
    return OnCurve(r->x, r->y);
}

// Rejects infinity and repeats the curve test on the finished coordinates. On -1 the result is
// left untouched.
int Store(CryptNistPointT* result, const Point& p) {
    Affine a;
    ToAffine(&a, p);
    // Only the verdict is looked at: the point may be a shared secret.
    uint32_t ok = ~FeIsZero(p.z) & OnCurveMask(a.x, a.y);
    netsdk::crypt::detail::CtDeclassify(&ok, sizeof(ok));
    if (!ok) return -1;
    uint8_t bytes[32];
    FeToBytes(bytes, a.x);
    CryptBnInitFromBytes(&result->x, -1, bytes, 32);
    FeToBytes(bytes, a.y);
    CryptBnInitFromBytes(&result->y, -1, bytes, 32);
    return 0;
}

}  // namespace

// A null point selects the generator. A scalar that is zero modulo n gives infinity and so -1. The
// time is written even if Store fails, but not when the point is refused.
int CryptP256Mult(CryptNistPointT* result, const CryptBnT* scalar, const CryptNistPointT* point, uint32_t* elapsed_us) {
    const std::int64_t start = TolmGetTickUs();
    Point acc;
    if (point) {
        Point p;
        if (!LoadPoint(&p, point)) return -1;
        MultPoint(&acc, scalar, p);
    } else {
        MultBase(&acc, scalar);
    }
    const int rc = Store(result, acc);
    SecureZero(&acc, sizeof(acc));
    if (elapsed_us) *elapsed_us = uint32_t(TolmGetTickUs() - start);
    return rc;
}

int CryptP256MultAdd(CryptNistPointT* result, const CryptBnT* u1, const CryptNistPointT* q, const CryptBnT* u2,
                     uint32_t* elapsed_us) {
    const std::int64_t start = TolmGetTickUs();
    Point p;
    if (!LoadPoint(&p, q)) return -1;
    Point a, b, sum;
    MultBase(&a, u1);
    MultPoint(&b, u2, p);
    // The caller picks q, so both halves can be the same point, which Add alone would turn into
    // infinity. Opposite halves do sum to infinity, and Store returns -1.
    AddAny(&sum, a, b);
    const int rc = Store(result, sum);
    if (elapsed_us) *elapsed_us = uint32_t(TolmGetTickUs() - start);
    return rc;
}
