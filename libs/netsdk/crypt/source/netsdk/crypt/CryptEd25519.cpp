/*
 * Signs and verifies with Ed25519 on top of the field arithmetic and SHA-512. Signing hashes the
 * seed into a secret scalar and a nonce prefix, multiplies the base point in constant time and
 * combines the scalars modulo L. Verification decodes the negated public key, computes one
 * double-scalar product in variable time, since its inputs are public, and compares encodings.
 * Curve constants and base point tables are built on first use and shared afterwards. Both
 * operations finish in a single call, and the context holds nothing but the last duration.
 */
#include <netsdk/crypt/CryptEd25519.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptFe25519.h>
#include <netsdk/crypt/CryptSha.h>

#include "CryptUtil.h"

#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

using netsdk::crypt::detail::ConstTimeDiff;
using netsdk::crypt::detail::SecureZero;

using Fe = CryptFe25519T;

// Group elements in the forms of the reference implementation.
struct P2 {
    // Projective: x = X / Z and y = Y / Z. Doubling needs no more than this.
    Fe X, Y, Z;
};
struct P3 {
    Fe X, Y, Z, T;  // T = XY / Z
};
struct P1P1 {
    // x = X / Z and y = Y / T: the direct result of an addition or doubling, before the
    // multiplications that bring it to a common denominator.
    Fe X, Y, Z, T;  // completed
};
struct Precomp {
    // y + x, y - x and 2dxy of a point with Z = 1, which saves AddPrecomp one multiplication
    // compared with AddCached.
    Fe yplusx, yminusx, xy2d;
};
struct Cached {
    Fe YplusX, YminusX, Z, T2d;
};

Fe FeInt(int32_t v) {
    Fe f;
    CryptFe25519SetInt(&f, v);
    return f;
}

Fe Add(const Fe& a, const Fe& b) {
    Fe r;
    CryptFe25519Add(&r, &a, &b);
    return r;
}
Fe Sub(const Fe& a, const Fe& b) {
    Fe r;
    CryptFe25519Sub(&r, &a, &b);
    return r;
}
Fe Mul(const Fe& a, const Fe& b) {
    Fe r;
    CryptFe25519Mul(&r, &a, &b);
    return r;
}
Fe Sq(const Fe& a) {
    Fe r;
    CryptFe25519Sq(&r, &a);
    return r;
}
Fe Neg(const Fe& a) {
    Fe r;
    CryptFe25519Neg(&r, &a);
    return r;
}
Fe Invert(const Fe& a) {
    Fe r;
    CryptFe25519Invert(&r, &a);
    return r;
}
// Through the encoding: a fully carried element.
Fe Canonical(const Fe& a) {
    uint8_t s[32];
    CryptFe25519ToBytes(s, &a);
    Fe r;
    CryptFe25519FromBytes(&r, s);
    return r;
}

// d = -121665 / 121666, 2d and sqrt(-1) = 2^((p - 1) / 4), from their definitions.
struct FieldConstants {
    Fe d, d2, sqrtm1;
    FieldConstants() {
        d = Canonical(Mul(Neg(FeInt(121665)), Invert(FeInt(121666))));
        d2 = Canonical(Add(d, d));
        Fe t;
        const Fe two = FeInt(2);
        CryptFe25519Pow22523(&t, &two);  // 2^(2^252 - 3); (p - 1) / 4 = 2 (2^252 - 3) + 1
        // 2 is not a square modulo p, so 2^((p - 1) / 2) is -1 and this value is a root of it.
        sqrtm1 = Canonical(Mul(Sq(t), two));
    }
};

const FieldConstants& F() {
    // Initialised once, on the first call, even when several threads arrive together.
    static const FieldConstants constants;
    return constants;
}

// ---- Group operations.

void P3Zero(P3* h) { *h = {FeInt(0), FeInt(1), FeInt(1), FeInt(0)}; }
void P3ToP2(P2* r, const P3& p) { *r = {p.X, p.Y, p.Z}; }
void P3ToCached(Cached* r, const P3& p) { *r = {Add(p.Y, p.X), Sub(p.Y, p.X), p.Z, Mul(p.T, F().d2)}; }
// One multiplication cheaper than P1ToP3, as T is left out. That suffices when a doubling follows,
// but an addition needs T.
void P1ToP2(P2* r, const P1P1& p) { *r = {Mul(p.X, p.T), Mul(p.Y, p.Z), Mul(p.Z, p.T)}; }
void P1ToP3(P3* r, const P1P1& p) { *r = {Mul(p.X, p.T), Mul(p.Y, p.Z), Mul(p.Z, p.T), Mul(p.X, p.Y)}; }

void P2Dbl(P1P1* r, const P2& p) {
    P1P1 o;
    o.X = Sq(p.X);
    o.Z = Sq(p.Y);
    CryptFe25519Sq2(&o.T, &p.Z);
    // (X + Y)^2 less X^2 + Y^2 gives 2XY without a separate product. o.Y has to be formed from
    // both squares before o.Z and o.X are overwritten.
    const Fe t0 = Sq(Add(p.X, p.Y));
    o.Y = Add(o.Z, o.X);
    o.Z = Sub(o.Z, o.X);
    o.X = Sub(t0, o.Y);
    o.T = Sub(o.T, o.Z);
    *r = o;
}

void P3Dbl(P1P1* r, const P3& p) {
    P2 q;
    P3ToP2(&q, p);
    P2Dbl(r, q);
}

// p + q (minus: p - q), q cached.
void AddCached(P1P1* r, const P3& p, const Cached& q, bool minus) {
    P1P1 o;
    o.X = Add(p.Y, p.X);
    o.Y = Sub(p.Y, p.X);
    // Negating a point flips x alone, so subtraction swaps q's Y + X and Y - X and reverses the
    // sign of the T term below.
    o.Z = Mul(o.X, minus ? q.YminusX : q.YplusX);
    o.Y = Mul(o.Y, minus ? q.YplusX : q.YminusX);
    o.T = Mul(q.T2d, p.T);
    o.X = Mul(p.Z, q.Z);
    const Fe t0 = Add(o.X, o.X);
    o.X = Sub(o.Z, o.Y);
    o.Y = Add(o.Z, o.Y);
    o.Z = minus ? Sub(t0, o.T) : Add(t0, o.T);
    o.T = minus ? Add(t0, o.T) : Sub(t0, o.T);
    *r = o;
}

// p + q (minus: p - q), q precomputed. The sign is public wherever this branches
// on it: the constant-time path always adds.
void AddPrecomp(P1P1* r, const P3& p, const Precomp& q, bool minus) {
    P1P1 o;
    o.X = Add(p.Y, p.X);
    o.Y = Sub(p.Y, p.X);
    o.Z = Mul(o.X, minus ? q.yminusx : q.yplusx);
    o.Y = Mul(o.Y, minus ? q.yplusx : q.yminusx);
    o.T = Mul(q.xy2d, p.T);
    const Fe t0 = Add(p.Z, p.Z);
    o.X = Sub(o.Z, o.Y);
    o.Y = Add(o.Z, o.Y);
    o.Z = minus ? Sub(t0, o.T) : Add(t0, o.T);
    o.T = minus ? Add(t0, o.T) : Sub(t0, o.T);
    *r = o;
}

// y with the sign of x in bit 255.
void Encode(uint8_t* s, const Fe& X, const Fe& Y, const Fe& Z) {
    // Dividing by Z makes the encoding unique: any projective form of the same point yields the
    // same 32 bytes.
    const Fe recip = Invert(Z);
    const Fe x = Mul(X, recip), y = Mul(Y, recip);
    CryptFe25519ToBytes(s, &y);
    // y is below p and so leaves bit 255 clear; the XOR just sets it to the parity of x.
    s[31] ^= uint8_t(CryptFe25519IsNegative(&x) << 7);
}

// The 255-bit y of an encoding is below p.
bool CanonicalY(const uint8_t* s) {
    uint8_t y[32], back[32];
    std::memcpy(y, s, 32);
    y[31] &= 0x7F;
    Fe f;
    // The round trip reduces modulo p, so a y that was not reduced comes back different: the
    // encoding of p itself returns as 0.
    CryptFe25519FromBytes(&f, y);
    CryptFe25519ToBytes(back, &f);
    return std::memcmp(y, back, 32) == 0;
}

// -A from the encoding of A (RFC 8032 5.1.3: y below p, x = 0 only with a clear
// sign bit). Variable time: keys are public.
bool DecodeNegate(P3* h, const uint8_t* s) {
    if (!CanonicalY(s)) return false;
    const FieldConstants& c = F();
    CryptFe25519FromBytes(&h->Y, s);
    h->Z = FeInt(1);
    Fe u = Sq(h->Y);
    Fe v = Mul(u, c.d);
    // The curve equation gives x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1.
    u = Sub(u, h->Z);
    v = Add(v, h->Z);
    Fe v3 = Mul(Sq(v), v);
    Fe x = Mul(Mul(Sq(v3), v), u);  // u v^7
    // The candidate root is u v^3 (u v^7)^((p - 5) / 8), which takes one exponentiation and no
    // inversion.
    CryptFe25519Pow22523(&x, &x);
    x = Mul(Mul(x, v3), u);
    const Fe vxx = Mul(Sq(x), v);
    Fe check = Sub(vxx, u);
    // v x^2 is u for a correct root. If it is -u, the factor sqrt(-1) repairs it; otherwise u / v
    // has no root and y belongs to no point.
    if (CryptFe25519IsNonZero(&check)) {
        check = Add(vxx, u);
        if (CryptFe25519IsNonZero(&check)) return false;
        x = Mul(x, c.sqrtm1);
    }
    const int sign = s[31] >> 7;
    if (!CryptFe25519IsNonZero(&x) && sign) return false;
    // Negating when the parity equals the requested sign is deliberate: it leaves the opposite
    // sign, and so -A.
    if (CryptFe25519IsNegative(&x) == sign) x = Neg(x);
    h->X = x;
    h->T = Mul(h->X, h->Y);
    return true;
}

Precomp ToPrecomp(const P3& p) {
    const Fe recip = Invert(p.Z);
    const Fe x = Mul(p.X, recip), y = Mul(p.Y, recip);
    return {Canonical(Add(y, x)), Canonical(Sub(y, x)), Canonical(Mul(Mul(x, y), F().d2))};
}

// The addition formulas also hold for equal points and for the neutral element, so the table code
// may call this with a == b.
P3 Plus(const P3& a, const P3& b) {
    Cached c;
    P3ToCached(&c, b);
    P1P1 t;
    AddCached(&t, a, c, false);
    P3 r;
    P1ToP3(&r, t);
    return r;
}

// base[i][j] = (j + 1) 256^i B and odd[i] = (2i + 1) B, B the point with
// y = 4/5 and even x.
struct Tables {
    Precomp base[32][8];
    Precomp odd[8];
    Tables() {
        uint8_t s[32];
        const Fe y = Mul(FeInt(4), Invert(FeInt(5)));
        CryptFe25519ToBytes(s, &y);
        P3 b;
        // The encoding has a clear sign bit, so this yields -B; changing the sign of X and T gives
        // B.
        DecodeNegate(&b, s);
        b.X = Neg(b.X);
        b.T = Neg(b.T);
        P3 cur = b;
        for (int i = 0; i < 32; ++i) {
            P3 m = cur;
            for (int j = 0; j < 8; ++j) {
                base[i][j] = ToPrecomp(m);
                m = Plus(m, cur);
            }
            // Eight doublings multiply by 256, the step from one row to the next.
            for (int k = 0; k < 8; ++k) {
                P1P1 t;
                P3Dbl(&t, cur);
                P1ToP3(&cur, t);
            }
        }
        P1P1 t;
        P3Dbl(&t, b);
        P3 twice, m = b;
        P1ToP3(&twice, t);
        for (int i = 0; i < 8; ++i) {
            odd[i] = ToPrecomp(m);
            m = Plus(m, twice);
        }
    }
};

const Tables& T() {
    static const Tables tables;
    return tables;
}

// Equal bytes give 0 - 1, whose top bit is set, so the result is 1. A difference of 1 to 255 less
// one keeps that bit clear and gives 0, without a branch.
uint8_t Equal(uint8_t b, uint8_t c) { return uint8_t((uint32_t(b ^ c) - 1) >> 31); }

void CMovPrecomp(Precomp* t, const Precomp& u, uint8_t flag) {
    CryptFe25519CMove(&t->yplusx, &u.yplusx, flag);
    CryptFe25519CMove(&t->yminusx, &u.yminusx, flag);
    CryptFe25519CMove(&t->xy2d, &u.xy2d, flag);
}

// Entry |b| of row pos, negated when b < 0, read without a secret index.
void Select(Precomp* t, int pos, int8_t b) {
    const uint8_t negative = uint8_t(uint64_t(int64_t(b)) >> 63);
    // For b = -3, negative is 1, the mask is 0xFF, and b - 2b leaves 3. For b >= 0 the mask is
    // zero and b passes through.
    const uint8_t babs = uint8_t(b - ((uint8_t(-negative) & b) << 1));
    *t = {FeInt(1), FeInt(1), FeInt(0)};
    // All eight entries are read whatever the digit, so memory access doesn't depend on it. Digit
    // 0 matches none and keeps the neutral element set above.
    for (int j = 0; j < 8; ++j) CMovPrecomp(t, T().base[pos][j], Equal(babs, uint8_t(j + 1)));
    const Precomp minus{t->yminusx, t->yplusx, Neg(t->xy2d)};
    CMovPrecomp(t, minus, negative);
}

// [a]B for a below 2^255, in constant time: 64 signed radix-16 digits, odd ones
// first, times 16, then the even ones.
void ScalarMultBase(P3* h, const uint8_t* a) {
    int8_t e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = int8_t(a[i] & 15);
        e[2 * i + 1] = int8_t((a[i] >> 4) & 15);
    }
    int8_t carry = 0;
    // Moves digits from 0 ... 15 into -8 ... 7, so that eight table entries are enough. A digit of
    // 11 becomes -5 and carries 1 into the next.
    for (int i = 0; i < 63; ++i) {
        e[i] = int8_t(e[i] + carry);
        carry = int8_t((e[i] + 8) >> 4);
        e[i] = int8_t(e[i] - carry * 16);
    }
    // The last digit keeps its carry. With a below 2^255 it starts at 7 or less and so ends at 8
    // at most, still within the table.
    e[63] = int8_t(e[63] + carry);
    P3Zero(h);
    Precomp t;
    P1P1 r;
    // Digit i weighs 16^i, and row i / 2 holds multiples of 256^(i / 2) B. The odd digits
    // therefore lack a factor of 16, which the four doublings after this loop supply.
    for (int i = 1; i < 64; i += 2) {
        Select(&t, i / 2, e[i]);
        AddPrecomp(&r, *h, t, false);
        P1ToP3(h, r);
    }
    P2 s;
    P3Dbl(&r, *h);
    for (int i = 0; i < 3; ++i) {
        P1ToP2(&s, r);
        P2Dbl(&r, s);
    }
    P1ToP3(h, r);
    for (int i = 0; i < 64; i += 2) {
        Select(&t, i / 2, e[i]);
        AddPrecomp(&r, *h, t, false);
        P1ToP3(h, r);
    }
    // The digits and the last selected entry reveal parts of a secret scalar.
    SecureZero(e, sizeof(e));
    SecureZero(&t, sizeof(t));
}

// Odd digits in -15 ... 15, at most one nonzero in any seven positions.
void Slide(int8_t* r, const uint8_t* a) {
    for (int i = 0; i < 256; ++i) r[i] = int8_t(1 & (a[i >> 3] >> (i & 7)));
    for (int i = 0; i < 256; ++i) {
        if (!r[i]) continue;
        for (int b = 1; b <= 6 && i + b < 256; ++b) {
            if (!r[i + b]) continue;
            // Merges later bits into the digit while it stays within 15. For 31 the digit grows to
            // 15, then takes bit 4 as 15 - 16 = -1 and carries into bit 5, giving 32 - 1.
            if (r[i] + (r[i + b] << b) <= 15) {
                r[i] = int8_t(r[i] + (r[i + b] << b));
                r[i + b] = 0;
            } else if (r[i] - (r[i + b] << b) >= -15) {
                r[i] = int8_t(r[i] - (r[i + b] << b));
                for (int k = i + b; k < 256; ++k) {
                    if (!r[k]) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

// [a]A + [b]B, variable time.
void DoubleScalarMult(P2* r, const uint8_t* a, const P3& A, const uint8_t* b) {
    int8_t as[256], bs[256];
    Slide(as, a);
    Slide(bs, b);
    Cached ai[8];
    P1P1 t;
    P3 u, a2;
    P3ToCached(&ai[0], A);
    P3Dbl(&t, A);
    P1ToP3(&a2, t);
    // ai[i] holds (2i + 1)A, matching the odd digits from Slide: digit 5 uses entry 5 / 2 = 2.
    for (int i = 0; i < 7; ++i) {
        AddCached(&t, a2, ai[i], false);
        P1ToP3(&u, t);
        P3ToCached(&ai[i + 1], u);
    }
    *r = {FeInt(0), FeInt(1), FeInt(1)};
    // Skips the leading positions where both digits are zero. If both scalars are zero, the result
    // stays the neutral element.
    int i = 255;
    while (i >= 0 && !as[i] && !bs[i]) --i;
    for (; i >= 0; --i) {
        P2Dbl(&t, *r);
        if (as[i]) {
            P1ToP3(&u, t);
            AddCached(&t, u, ai[(as[i] > 0 ? as[i] : -as[i]) / 2], as[i] < 0);
        }
        if (bs[i]) {
            P1ToP3(&u, t);
            AddPrecomp(&t, u, T().odd[(bs[i] > 0 ? bs[i] : -bs[i]) / 2], bs[i] < 0);
        }
        P1ToP2(r, t);
    }
}

// ---- Scalars modulo L = 2^252 + 27742317777372353535851937790883648493, on
// 21-bit limbs: limb 12 and above fold back with 2^252 = -(L - 2^252).

constexpr int64_t kFold[6] = {666643, 470296, 654183, -997805, 136657, -683901};

int64_t Limb(const uint8_t* s, int length, int i, bool top) {
    // Limb 1 starts at bit 21, which is byte 2 shifted by 5. The top limb is left unmasked and
    // keeps the remaining bits: 25 of a 32-byte value, 29 of a 64-byte one.
    const int bit = 21 * i;
    uint64_t v = 0;
    for (int k = 0; k < 8 && bit / 8 + k < length; ++k) v |= uint64_t(s[bit / 8 + k]) << (8 * k);
    v >>= bit % 8;
    return int64_t(top ? v : v & 0x1FFFFF);
}

void Fold(int64_t* s, int i) {
    // Limb i weighs 2^252 times limb i - 12, so its multiple of the six constants is added from
    // there upwards.
    for (int j = 0; j < 6; ++j) s[i - 12 + j] += s[i] * kFold[j];
    s[i] = 0;
}

void CarryRound(int64_t* s, int i) {
    // Rounds to nearest and leaves the limb between -2^20 and 2^20 - 1; small magnitudes keep the
    // products of the next fold within 64 bits.
    const int64_t c = (s[i] + (int64_t(1) << 20)) >> 21;
    s[i + 1] += c;
    s[i] -= c * (int64_t(1) << 21);
}

void CarryFloor(int64_t* s, int i) {
    // Rounds down, leaving 0 to 2^21 - 1: the bits can be written out only from limbs that are not
    // negative.
    const int64_t c = s[i] >> 21;
    s[i + 1] += c;
    s[i] -= c * (int64_t(1) << 21);
}

// The reference sequence of folds and carries from 24 limbs down to the 32-byte
// value below L.
void ReduceLimbs(int64_t* s, uint8_t* out) {
    // Folding from the top down lets a limb collect all that lands on it before it is folded
    // itself. The carries in between must stay where they are, or the next folds could overflow.
    for (int i = 23; i >= 18; --i) Fold(s, i);
    for (int i = 6; i <= 16; i += 2) CarryRound(s, i);
    for (int i = 7; i <= 15; i += 2) CarryRound(s, i);
    for (int i = 17; i >= 12; --i) Fold(s, i);
    for (int i = 0; i <= 10; i += 2) CarryRound(s, i);
    for (int i = 1; i <= 11; i += 2) CarryRound(s, i);
    Fold(s, 12);
    for (int i = 0; i <= 11; ++i) CarryFloor(s, i);
    Fold(s, 12);
    for (int i = 0; i <= 10; ++i) CarryFloor(s, i);
    std::memset(out, 0, 32);
    for (int i = 0; i < 12; ++i)
        for (int b = 0; b < 21 && 21 * i + b < 256; ++b) {
            const int pos = 21 * i + b;
            out[pos / 8] = uint8_t(out[pos / 8] | (((uint64_t(s[i]) >> b) & 1) << (pos % 8)));
        }
}

// out = in mod L for a 64-byte little-endian value.
void ScReduce(uint8_t* out, const uint8_t* in) {
    int64_t s[24];
    for (int i = 0; i < 24; ++i) s[i] = Limb(in, 64, i, i == 23);
    ReduceLimbs(s, out);
    SecureZero(s, sizeof(s));
}

// out = (a b + c) mod L.
void ScMulAdd(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    int64_t la[12], lb[12], s[24] = {};
    for (int i = 0; i < 12; ++i) {
        la[i] = Limb(a, 32, i, i == 11);
        lb[i] = Limb(b, 32, i, i == 11);
        s[i] = Limb(c, 32, i, i == 11);
    }
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) s[i + j] += la[i] * lb[j];
    // A column sums up to twelve products of about 42 bits, and a 20-bit fold constant on top
    // would exceed 64 bits, so the limbs are carried first.
    for (int i = 0; i <= 22; i += 2) CarryRound(s, i);
    for (int i = 1; i <= 21; i += 2) CarryRound(s, i);
    ReduceLimbs(s, out);
    SecureZero(la, sizeof(la));
    SecureZero(lb, sizeof(lb));
    SecureZero(s, sizeof(s));
}

// L, little-endian.
constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

bool BelowL(const uint8_t* s) {
    // Compares from the most significant byte down; L itself is rejected. The early exit is
    // acceptable because S is public.
    for (int i = 31; i >= 0; --i)
        if (s[i] != kL[i]) return s[i] < kL[i];
    return false;
}

void Sha512(uint8_t* out, std::initializer_list<std::pair<const void*, int>> pieces) {
    CryptSha2T h;
    CryptSha2Init(&h, 64);
    for (const auto& [data, length] : pieces) CryptSha2Update(&h, data, uint32_t(length));
    CryptSha2Final(&h, out, 64);
    SecureZero(&h, sizeof(h));
}

// The big-number form of a 32-byte string: its bytes in order, big-endian.
void Export32(const CryptBnT* n, uint8_t* out) { CryptBnExportBytes(n, out, 32); }

}  // namespace

int CryptEd25519Init(CryptEd25519T* ctx, int group) {
    ctx->duration_us = 0;
    return group == kCryptEd25519Group ? 0 : -1;
}

void CryptEd25519Release(CryptEd25519T*) {}

int CryptEd25519Sign(CryptEd25519T* ctx, const CryptBnT* private_key, const void* message, int length,
                     CryptBnT* signature, uint32_t* duration_us) {
    if (length < 0) return -1;
    const std::int64_t start = TolmGetTickUs();
    uint8_t seed[32], h[64], a[32], pub[32], nonce[64], r[32], rEnc[32], k[64], kRed[32], s[32];
    Export32(private_key, seed);
    // The first half of the hash becomes the secret scalar, the second half the prefix of the
    // nonce hash.
    Sha512(h, {{seed, 32}});
    std::memcpy(a, h, 32);
    // Makes the scalar a multiple of 8, clears bit 255 and sets bit 254, which also keeps it below
    // the 2^255 that ScalarMultBase requires.
    a[0] &= 248;
    a[31] &= 127;
    a[31] |= 64;
    P3 A, R;
    ScalarMultBase(&A, a);
    Encode(pub, A.X, A.Y, A.Z);
    // The nonce follows from key and message alone, so no random source is needed and signing the
    // same message again gives the same signature.
    Sha512(nonce, {{h + 32, 32}, {message, length}});
    ScReduce(r, nonce);
    ScalarMultBase(&R, r);
    Encode(rEnc, R.X, R.Y, R.Z);
    Sha512(k, {{rEnc, 32}, {pub, 32}, {message, length}});
    ScReduce(kRed, k);
    // S = k a + r modulo L; the verifier checks this equation on the curve.
    ScMulAdd(s, kRed, a, r);
    CryptBnInitFromBytes(&signature[0], -1, rEnc, 32);
    CryptBnInitFromBytes(&signature[1], -1, s, 32);
    ctx->duration_us = uint32_t(TolmGetTickUs() - start);
    if (duration_us) *duration_us = ctx->duration_us;
    // r is as secret as the key: together with the public S and k it gives a.
    SecureZero(seed, sizeof(seed));
    SecureZero(h, sizeof(h));
    SecureZero(a, sizeof(a));
    SecureZero(nonce, sizeof(nonce));
    SecureZero(r, sizeof(r));
    SecureZero(&R, sizeof(R));
    return 0;
}

int CryptEd25519Verify(CryptEd25519T* ctx, const CryptBnT* public_key, const void* message, int length,
                       const CryptBnT* signature, uint32_t* duration_us) {
    if (length < 0) return -1;
    const std::int64_t start = TolmGetTickUs();
    uint8_t pub[32], rEnc[32], s[32], k[64], kRed[32], check[32];
    Export32(public_key, pub);
    Export32(&signature[0], rEnc);
    Export32(&signature[1], s);
    P3 minusA;
    // Returns before the duration is written, so the caller's variable keeps its old value for a
    // key that is no point.
    if (!DecodeNegate(&minusA, pub)) return -1;
    // Wider numbers than 32 bytes are other strings, S must lie below L, and R must
    // be canonical (a second encoding of the same point is a forgery of form).
    const bool wellFormed = CryptBnBitLength(public_key) <= 256 && CryptBnBitLength(&signature[0]) <= 256 &&
                            CryptBnBitLength(&signature[1]) <= 256 && BelowL(s) && CanonicalY(rEnc);
    Sha512(k, {{rEnc, 32}, {pub, 32}, {message, length}});
    ScReduce(kRed, k);
    P2 r;
    // Computes [k](-A) + [S]B, which is R for a valid signature, so R itself never has to be
    // decoded.
    DoubleScalarMult(&r, kRed, minusA, s);
    Encode(check, r.X, r.Y, r.Z);
    ctx->duration_us = uint32_t(TolmGetTickUs() - start);
    if (duration_us) *duration_us = ctx->duration_us;
    // A malformed input has run through the whole computation and is turned down here, whatever
    // the comparison says.
    return wellFormed && ConstTimeDiff(check, rEnc, 32) == 0 ? 0 : -1;
}

int CryptEd25519ImportPublic(CryptBnT* public_key, const void* bytes, int length) {
    // Only the length is checked; whether the bytes encode a point comes out in
    // CryptEd25519Verify.
    if (length != 32) return -1;
    CryptBnInitFromBytes(public_key, -1, bytes, length);
    return 0;
}
