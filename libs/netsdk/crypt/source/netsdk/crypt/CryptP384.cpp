/*
 * Multiplies a P-384 point by a scalar in slices, with all progress held in the caller's
 * P384StateT. P384Begin fills the table and sets the accumulator to infinity, P384Steps takes the
 * digits downwards to 0 without gap or repeat, and P384Finish makes the affine result. Coordinates
 * stay in Montgomery form until P384Finish has tested the curve equation.
 */
#include "CryptP384.h"

#include "CryptBnCt.h"
#include "CryptUtil.h"

#include <cstring>

namespace netsdk::crypt::detail {

namespace {

constexpr int kW = kP384Words;
using Point = P384JacobianT;

struct Fe {
    uint64_t v[kW];
};

// p = 2^384 - 2^128 - 2^96 + 2^32 - 1 and the curve's b and G (FIPS 186-4),
// least significant limb first.
constexpr uint64_t kP[kW] = {0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe,
                             0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff};
constexpr uint64_t kB[kW] = {0x2a85c8edd3ec2aef, 0xc656398d8a2ed19d, 0x0314088f5013875a,
                             0x181d9c6efe814112, 0x988e056be3f82d19, 0xb3312fa7e23ee7e4};
constexpr uint64_t kGx[kW] = {0x3a545e3872760ab7, 0x5502f25dbf55296c, 0x59f741e082542a38,
                              0x6e1d3b628ba79b98, 0x8eb1c71ef320ad74, 0xaa87ca22be8b0537};
constexpr uint64_t kGy[kW] = {0x7a431d7c90ea0e5f, 0x0a60b1ce1d7e819d, 0xe9da3113b5f0b8c0,
                              0xf8f41dbd289a147c, 0x5d9e98bf9292dc29, 0x3617de4a96262c6f};

struct Field {
    CtModulus mod;
    Fe b;  // Montgomery form
    Fe gx, gy;
    uint64_t pMinus2[kW];
    Field() {
        CtModInit(&mod, kP, kW);
        CtToMont(b.v, kB, mod);
        CtToMont(gx.v, kGx, mod);
        CtToMont(gy.v, kGy, mod);
        std::memcpy(pMinus2, kP, sizeof(pMinus2));
        // The exponent p - 2 gives inverses by Fermat. Only the lowest limb changes, 0xffffffff to
        // 0xfffffffd, so there is no borrow.
        pMinus2[0] -= 2;
    }
};

const Field& F() {
    static const Field field;
    return field;
}

void FeMul(Fe* r, const Fe& a, const Fe& b) { CtMontMul(r->v, a.v, b.v, F().mod); }
void FeSqr(Fe* r, const Fe& a) { CtMontMul(r->v, a.v, a.v, F().mod); }
void FeAdd(Fe* r, const Fe& a, const Fe& b) { CtModAdd(r->v, a.v, b.v, F().mod); }
void FeSub(Fe* r, const Fe& a, const Fe& b) { CtModSub(r->v, a.v, b.v, F().mod); }
uint64_t FeIsZero(const Fe& a) { return CtIsZero(a.v, kW); }

Fe& X(Point& p) { return *reinterpret_cast<Fe*>(p.x); }
Fe& Y(Point& p) { return *reinterpret_cast<Fe*>(p.y); }
Fe& Z(Point& p) { return *reinterpret_cast<Fe*>(p.z); }
const Fe& X(const Point& p) { return *reinterpret_cast<const Fe*>(p.x); }
const Fe& Y(const Point& p) { return *reinterpret_cast<const Fe*>(p.y); }
const Fe& Z(const Point& p) { return *reinterpret_cast<const Fe*>(p.z); }

// Takes a where mask is all ones, b where it is zero. r may be the same object as b, as both calls
// in Add need.
void PointSelect(Point* r, const Point& a, const Point& b, uint64_t mask) {
    CtSelect(r->x, a.x, b.x, mask, kW);
    CtSelect(r->y, a.y, b.y, mask, kW);
    CtSelect(r->z, a.z, b.z, mask, kW);
}

// 2 p for a = -3; infinity doubles to itself.
void Double(Point* r, const Point& p) {
    Fe delta, gamma, beta, alpha, t, u, beta4, beta8;
    FeSqr(&delta, Z(p));
    FeSqr(&gamma, Y(p));
    FeMul(&beta, X(p), gamma);
    FeSub(&t, X(p), delta);
    FeAdd(&u, X(p), delta);
    FeMul(&alpha, t, u);
    FeAdd(&t, alpha, alpha);
    FeAdd(&alpha, t, alpha);  // 3 (x - delta)(x + delta)
    FeAdd(&beta4, beta, beta);
    FeAdd(&beta4, beta4, beta4);
    FeAdd(&beta8, beta4, beta4);
    // Built aside because r may be p itself, as in P384Steps, and Y(p) and Z(p) are still read
    // after X(out) is set.
    Point out;
    FeSqr(&X(out), alpha);
    FeSub(&X(out), X(out), beta8);
    // (y + z)^2 - gamma - delta = 2yz; with z = 0 this is 0, which keeps infinity at infinity.
    FeAdd(&t, Y(p), Z(p));
    FeSqr(&t, t);
    FeSub(&t, t, gamma);
    FeSub(&Z(out), t, delta);
    FeSub(&t, beta4, X(out));
    FeMul(&t, alpha, t);
    FeSqr(&u, gamma);
    FeAdd(&u, u, u);
    FeAdd(&u, u, u);
    FeAdd(&u, u, u);
    FeSub(&Y(out), t, u);
    *r = out;
}

// a + b for points that are neither equal nor each other's negatives; either may
// be at infinity (chosen by masks). With the scalar below n the multiplication
// never meets the excluded cases: every partial sum is a different multiple.
void Add(Point* r, const Point& a, const Point& b) {
    Fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    FeSqr(&z1z1, Z(a));
    FeSqr(&z2z2, Z(b));
    FeMul(&u1, X(a), z2z2);
    FeMul(&u2, X(b), z1z1);
    FeMul(&s1, Y(a), Z(b));
    FeMul(&s1, s1, z2z2);
    FeMul(&s2, Y(b), Z(a));
    FeMul(&s2, s2, z1z1);
    // h is zero when both points share an x. Equal points would then get Z = 0 instead of their
    // double, which is why P384Begin makes the even entries with Double.
    FeSub(&h, u2, u1);
    FeAdd(&i, h, h);
    FeSqr(&i, i);
    FeMul(&j, h, i);
    FeSub(&rr, s2, s1);
    FeAdd(&rr, rr, rr);
    FeMul(&v, u1, i);
    Point out;
    FeSqr(&X(out), rr);
    FeSub(&X(out), X(out), j);
    FeSub(&X(out), X(out), v);
    FeSub(&X(out), X(out), v);
    FeSub(&t, v, X(out));
    FeMul(&t, rr, t);
    FeMul(&Y(out), s1, j);
    FeAdd(&Y(out), Y(out), Y(out));
    FeSub(&Y(out), t, Y(out));
    FeAdd(&t, Z(a), Z(b));
    FeSqr(&t, t);
    FeSub(&t, t, z1z1);
    FeSub(&t, t, z2z2);
    FeMul(&Z(out), t, h);
    // With either z at 0 the formulas yield Z = 0, so the other point is put in by mask, without a
    // branch. A zero digit thus leaves the accumulator as it was.
    PointSelect(&out, b, out, FeIsZero(Z(a)));
    PointSelect(&out, a, out, FeIsZero(Z(b)));
    *r = out;
}

// y^2 = x^3 - 3x + b, Montgomery forms: all ones when it holds.
uint64_t OnCurve(const Fe& x, const Fe& y) {
    Fe lhs, rhs, t;
    FeSqr(&lhs, y);
    FeSqr(&rhs, x);
    FeMul(&rhs, rhs, x);
    FeAdd(&t, x, x);
    FeAdd(&t, t, x);
    FeSub(&rhs, rhs, t);
    FeAdd(&rhs, rhs, F().b);
    // Both sides are reduced, so equality means a zero difference. The pair 0, 0 fails, since b is
    // not zero.
    FeSub(&t, lhs, rhs);
    return FeIsZero(t);
}

}  // namespace

void P384Begin(P384StateT* state, const CryptNistPointT* point) {
    const Field& f = F();
    Point p;
    if (point) {
        CtFromBn(p.x, &point->x, kW);
        CtFromBn(p.y, &point->y, kW);
        CtToMont(p.x, p.x, f.mod);
        CtToMont(p.y, p.y, f.mod);
    } else {
        X(p) = f.gx;
        Y(p) = f.gy;
    }
    std::memcpy(p.z, f.mod.one, sizeof(p.z));
    std::memset(&state->table[0], 0, sizeof(state->table[0]));
    state->table[1] = p;
    // Each entry is ready before it is used: i = 3 doubles entry 3 into 6, then adds the point for
    // 7.
    for (int i = 1; i <= 7; ++i) {
        Double(&state->table[2 * i], state->table[i]);
        Add(&state->table[2 * i + 1], state->table[2 * i], p);
    }
    std::memset(&state->acc, 0, sizeof(state->acc));
}

void P384Steps(P384StateT* state, const CryptBnT* scalar, int first, int count) {
    constexpr int kStride = int(sizeof(Point) / sizeof(uint64_t));
    static_assert(sizeof(Point) == 3 * kW * sizeof(uint64_t));
    // first = 95 with count = 32 handles digits 95 to 64, and the next slice starts at 63. The
    // test i >= 0 ends a slice that asks for more digits than remain.
    for (int i = first; i > first - count && i >= 0; --i) {
        for (int j = 0; j < 4; ++j) Double(&state->acc, state->acc);
        // Sixteen digits to a word: digit 95 is word 5 shifted by 60, bits 380 to 383.
        const uint32_t digit = uint32_t((scalar->words[i / 16] >> (4 * (i % 16))) & 15);
        Point entry;
        // Fills y and z as well as x: the stride of 18 words is one whole point, hence the
        // assertion that Point has no padding.
        CtLookup(entry.x, state->table[0].x, 16, kStride, kStride, digit);
        Add(&state->acc, state->acc, entry);
        SecureZero(&entry, sizeof(entry));
    }
}

int P384Finish(const P384StateT* state, CryptNistPointT* result) {
    const Field& f = F();
    const Point& p = state->acc;
    Fe zi, zi2, x, y;
    // z^(p-2) is 1/z, or 0 at infinity, so that case needs no branch here and is caught by the
    // verdict below.
    CtMontPowPublic(zi.v, p.z, f.pMinus2, kW, f.mod);
    FeSqr(&zi2, zi);
    FeMul(&x, X(p), zi2);
    FeMul(&zi2, zi2, zi);
    FeMul(&y, Y(p), zi2);
    uint64_t ok = ~FeIsZero(Z(p)) & OnCurve(x, y);
    CtDeclassify(&ok, sizeof(ok));  // the verdict only
    if (!ok) return -1;
    CtFromMont(x.v, x.v, f.mod);
    CtFromMont(y.v, y.v, f.mod);
    CtToBn(&result->x, x.v, kW);
    CtToBn(&result->y, y.v, kW);
    SecureZero(&x, sizeof(x));
    SecureZero(&y, sizeof(y));
    SecureZero(&zi, sizeof(zi));
    SecureZero(&zi2, sizeof(zi2));
    return 0;
}

}  // namespace netsdk::crypt::detail
