/*
 * Implements Diffie-Hellman and ECDSA on the P-256 and P-384 curves. P-256 operations end within
 * one call, while P-384 multiplications run in slices: 1 means that the caller repeats the call
 * with the same arguments, and a bit_index of zero or more marks a multiplication under way. P-384
 * products with a secret scalar use the constant-time routines, whereas P-384 verification handles
 * public numbers with the plain affine arithmetic defined here. The table, scalar, result and
 * second fields carry the state between slices, so one operation has to end before another starts
 * on the same context.
 */
#include <netsdk/crypt/CryptNist.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/crypt/CryptRand.h>

#include "CryptBnCt.h"
#include "CryptP384.h"
#include "CryptUtil.h"

#include <cstring>
#include <initializer_list>

namespace {

using netsdk::crypt::detail::SecureZero;
namespace ct = netsdk::crypt::detail;

constexpr std::int32_t kMemNist = TolmFourCc("nist");
constexpr int kSliceSteps = 16;    // window steps (or Shamir bits) per call
constexpr int kTableEntries = 16;  // P, 3P, ..., 31P
constexpr int kField = 48;

// One curve: group, coordinate size, p, a, b, G as 0x04 || x || y, n; values
// shorter than 48 bytes fill the first bytes of their field.
struct CurveRecord {
    int32_t group;
    int32_t size;
    uint8_t p[kField], a[kField], b[kField];
    uint8_t g[1 + 2 * kField];
    uint8_t n[kField];
};

// Takes lowercase digits only: 'c' gives 99 - 97 + 10 = 12, while an uppercase letter would give a
// wrong value.
constexpr uint8_t Nibble(char c) { return uint8_t(c <= '9' ? c - '0' : c - 'a' + 10); }

template <size_t N>
constexpr void PutHex(uint8_t* out, const char (&hex)[N]) {
    // N counts the closing NUL, so 64 digits have N = 65 and the last pair starts at i = 62.
    for (size_t i = 0; i + 1 < N; i += 2) out[i / 2] = uint8_t(Nibble(hex[i]) << 4 | Nibble(hex[i + 1]));
}

// A single N for the six strings makes the build fail when one of them differs in length from the
// others.
template <size_t N>
constexpr CurveRecord MakeRecord(int group, int size, const char (&p)[N], const char (&a)[N], const char (&b)[N],
                                 const char (&gx)[N], const char (&gy)[N], const char (&n)[N]) {
    CurveRecord r{};
    r.group = group;
    r.size = size;
    PutHex(r.p, p);
    PutHex(r.a, a);
    PutHex(r.b, b);
    r.g[0] = 0x04;
    PutHex(r.g + 1, gx);
    // y starts at byte 49 for both curves. With 32-byte coordinates, bytes 33 to 48 stay zero, and
    // LoadCurve reads y from the same offset.
    PutHex(r.g + 1 + kField, gy);
    PutHex(r.n, n);
    return r;
}

// FIPS 186-4, D.1.2.3 and D.1.2.4.
constexpr CurveRecord kP256 = MakeRecord(23, 32, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
                                         "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
                                         "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
                                         "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
                                         "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
                                         "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
constexpr CurveRecord kP384 = MakeRecord(
        24, 48, "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
        "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
        "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
        "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
        "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
        "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973");

const CurveRecord* RecordOf(int group) {
    if (group == kCryptNistGroupP256) return &kP256;
    if (group == kCryptNistGroupP384) return &kP384;
    return nullptr;
}

int LoadCurve(CryptNistT* ctx, int group) {
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    // -1 means idle. It is set before the group is checked, so an unknown group leaves an idle
    // context with coord_size 0, which the key exchange and signature calls refuse.
    ctx->bit_index = -1;
    const CurveRecord* r = RecordOf(group);
    if (!r || r->group != group || (r->size != 32 && r->size != 48) || r->g[0] != 0x04) return -1;
    ctx->group = group;
    ctx->coord_size = r->size;
    CryptBnInitFromBytes(&ctx->p, -1, r->p, r->size);
    CryptBnInitFromBytes(&ctx->a, -1, r->a, r->size);
    CryptBnInitFromBytes(&ctx->b, -1, r->b, r->size);
    CryptBnInitFromBytes(&ctx->g.x, -1, r->g + 1, r->size);
    CryptBnInitFromBytes(&ctx->g.y, -1, r->g + 1 + kField, r->size);
    CryptBnInitFromBytes(&ctx->n, -1, r->n, r->size);
    return 0;
}

bool IsZero(const CryptBnT* n) { return CryptBnBitLength(n) == 0; }
// The pair (0, 0) stands for the point at infinity. It cannot clash with a real point: x = 0 would
// need y^2 = b, and b is not zero on either curve.
bool IsInfinity(const CryptNistPointT* p) { return IsZero(&p->x) && IsZero(&p->y); }
void SetInfinity(CryptNistPointT* p) {
    CryptBnInitSet(&p->x, 0);
    CryptBnInitSet(&p->y, 0);
}
bool Equal(const CryptBnT* a, const CryptBnT* b) { return CryptBnCompare(a, b) == 0; }

// Arithmetic modulo m with every result in [0, m).
struct Mod {
    const CryptBnT* m;
    // Drops the sign before comparing, so a negative value has to be lifted by m first, as Sub
    // does.
    void Norm(CryptBnT* r) const {
        r->sign = 0;
        if (CryptBnCompare(r, m) >= 0) CryptBnDivide(r, m, r, nullptr);
    }
    void Add(CryptBnT* r, const CryptBnT* a, const CryptBnT* b) const {
        CryptBnAddMod(r, a, b, m);
        Norm(r);
    }
    void Sub(CryptBnT* r, const CryptBnT* a, const CryptBnT* b) const {
        CryptBnSubtract(r, a, b);
        // With m = 7, 2 - 5 = -3 becomes 4. One addition is enough because both operands are below
        // m.
        if (r->sign) CryptBnAccumulate(r, m);
        Norm(r);
    }
    void Mul(CryptBnT* r, const CryptBnT* a, const CryptBnT* b) const {
        CryptBnMulMod(r, a, b, m);
        Norm(r);
    }
    // Copies a into r before inverting, so both may be the same number. Callers rule out a value
    // that is zero modulo m, which has no inverse.
    void Inv(CryptBnT* r, const CryptBnT* a) const {
        *r = *a;
        Norm(r);
        CryptBnInverseMod(r, m);
    }
};

// x3 = l^2 - x1 - x2, y3 = l (x1 - x3) - y1.
void Finish(const Mod& f, CryptNistPointT* r, const CryptBnT* l, const CryptNistPointT* a, const CryptBnT* x2) {
    // Works in locals and stores at the end, because r may be the same point as a: ShamirMult
    // passes acc for both. x2 is a separate argument so that a doubling can give a's own x for it.
    CryptBnT x3, y3;
    f.Mul(&x3, l, l);
    f.Sub(&x3, &x3, &a->x);
    f.Sub(&x3, &x3, x2);
    f.Sub(&y3, &a->x, &x3);
    f.Mul(&y3, l, &y3);
    f.Sub(&y3, &y3, &a->y);
    r->x = x3;
    r->y = y3;
}

// ---- Generic sliced multiplications.

void FreeTable(CryptNistT* ctx) {
    // The block may hold the state of a multiplication by a secret scalar, not just points, and it
    // is wiped in either case.
    if (ctx->table) {
        SecureZero(ctx->table, sizeof(CryptNistPointT) * kTableEntries);
        vel::foundation::sdkMemFree(ctx->table, kMemNist, ctx->mem_group, ctx->mem_group_user_data);
    }
    ctx->table = nullptr;
}

bool AllocTable(CryptNistT* ctx, int entries) {
    std::int32_t group = 0;
    void* userData = nullptr;
    TolmMemGroupGet(&group, &userData);
    // Always the full size, so that FreeTable can wipe it whatever filled it.
    (void)entries;
    auto* table = static_cast<CryptNistPointT*>(vel::foundation::sdkMemAlloc(
            std::int32_t(sizeof(CryptNistPointT) * kTableEntries), kMemNist, group, userData));
    // A failure leaves the context as it was, with bit_index still negative.
    if (!table) return false;
    // FreeTable has to give the block back under the group it came from, and the current group may
    // have changed by the time a later slice ends.
    ctx->mem_group = group;
    ctx->mem_group_user_data = userData;
    ctx->table = table;
    return true;
}

// The state of a running constant-time P-384 multiplication lives in the table's
// block.
ct::P384StateT* State(CryptNistT* ctx) { return reinterpret_cast<ct::P384StateT*>(ctx->table); }
// The state is written into a block whose size is counted in points; this stops the build if the
// state outgrows it.
static_assert(sizeof(ct::P384StateT) <= sizeof(CryptNistPointT) * kTableEntries);

constexpr int kDigitsPerCall = kSliceSteps / 4;  // sixteen scalar bits

// out = k P (P null: G) on P-384 in constant time, sixteen bits a call. 1 = call
// again, 0 = done, -1 = no table, -2 = the result is the point at infinity.
int CtMult(CryptNistT* ctx, CryptNistPointT* out, const CryptBnT* k, const CryptNistPointT* p) {
    // p is handed over only on the call that starts the multiplication. k is read in each slice,
    // so it has to stay the same until the result is there.
    const std::int64_t start = TolmGetTickUs();
    if (ctx->bit_index < 0) {
        ctx->elapsed_us = 0;
        if (!AllocTable(ctx, kTableEntries)) return -1;
        ct::P384Begin(State(ctx), p);
        ctx->bit_index = 4 * ct::kP384Digits - 1;
    }
    // bit_index / 4 is the digit to go on from. At bit_index 15 the slice starts with digit 3,
    // takes four digits and leaves -1, which ends the multiplication.
    ct::P384Steps(State(ctx), k, ctx->bit_index / 4, kDigitsPerCall);
    ctx->bit_index -= 4 * kDigitsPerCall;
    int rc = 1;
    if (ctx->bit_index < 0) {
        rc = ct::P384Finish(State(ctx), out) == 0 ? 0 : -2;
        // The block is freed in the same call that delivers the point, also when that point is
        // infinity.
        FreeTable(ctx);
        ctx->bit_index = -1;
    }
    ctx->elapsed_us += uint32_t(TolmGetTickUs() - start);
    return rc;
}

// acc = u1 G + u2 Q, one bit of both a step, over the one-point table G + Q.
int ShamirMult(CryptNistT* ctx, CryptNistPointT* acc, const CryptBnT* u1, const CryptBnT* u2,
               const CryptNistPointT* q) {
    // Scans both scalars together from the top bit, so they share the doublings. For u1 = 5 and u2
    // = 3, acc becomes G, then 2G + Q, then 4G + 2Q + (G + Q) = 5G + 3Q. The additions depend on
    // the bits, which suits the public values of a signature but not a secret scalar.
    const std::int64_t start = TolmGetTickUs();
    if (ctx->bit_index < 0) {
        if (!AllocTable(ctx, 1)) return -1;
        CryptNistPointAdd(ctx, &ctx->table[0], &ctx->g, q);
        SetInfinity(acc);
        const int b1 = CryptBnBitLength(u1), b2 = CryptBnBitLength(u2);
        // Starts at the higher top bit of the two; the shorter scalar reads as zero bits until its
        // own begin. elapsed_us is not cleared here, because CryptNistVerify has already put its
        // first share into it.
        ctx->bit_index = (b1 > b2 ? b1 : b2) - 1;
    }
    for (int step = 0; step < kSliceSteps && ctx->bit_index >= 0; ++step) {
        // Lowered as it is read, so the context already points at the next bit when a slice ends.
        const int i = ctx->bit_index--;
        CryptNistPointDouble(ctx, acc, acc);
        const int bits = CryptBnBitTest(u1, i) | (CryptBnBitTest(u2, i) << 1);
        if (bits == 1) CryptNistPointAdd(ctx, acc, acc, &ctx->g);
        if (bits == 2) CryptNistPointAdd(ctx, acc, acc, q);
        if (bits == 3) CryptNistPointAdd(ctx, acc, acc, &ctx->table[0]);
    }
    ctx->elapsed_us += uint32_t(TolmGetTickUs() - start);
    if (ctx->bit_index >= 0) return 1;
    FreeTable(ctx);
    return 0;
}

// Back to idle after a failure or the end of a signature: nothing of the nonce
// may serve a second signature.
int Abort(CryptNistT* ctx, int rc) {
    FreeTable(ctx);
    ctx->bit_index = -1;
    SecureZero(&ctx->scalar, sizeof(ctx->scalar));
    // The wipe leaves raw zero bytes; this makes the scalar a proper number with the value 0
    // again.
    CryptBnInitSet(&ctx->scalar, 0);
    return rc;
}

// e: the hash cut to the byte length of n.
void HashNumber(const CryptNistT* ctx, CryptBnT* e, const void* hash, int hashLength) {
    // Both orders fill their top byte, so cutting whole bytes equals taking the leftmost bits. On
    // P-256 a 48-byte hash gives its first 32 bytes, and a 20-byte hash is taken whole.
    const int nBytes = CryptBnSignificantBytes(&ctx->n);
    CryptBnInitFromBytes(e, -1, hash, hashLength < nBytes ? hashLength : nBytes);
}

// Accepts 1 to n - 1. It stops at the first test that fails, so it is used for the public r and s,
// while secrets go through SecretInScalarRange.
bool InScalarRange(const CryptNistT* ctx, const CryptBnT* v) {
    return v->sign == 0 && !IsZero(v) && CryptBnCompare(v, &ctx->n) < 0;
}

// The same for a secret: only the verdict is looked at.
bool SecretInScalarRange(const CryptNistT* ctx, const CryptBnT* v) {
    const int words = ctx->coord_size / 8;
    if (v->sign != 0 || v->count > kCryptBnWords) return false;
    uint64_t limbs[ct::kCtWords], n[ct::kCtWords], d[ct::kCtWords], above = 0;
    ct::CtFromBn(limbs, v, words);
    ct::CtFromBn(n, &ctx->n, words);
    // Words above the curve's width are gathered into one value, so a number that is too wide is
    // refused instead of being cut.
    for (int i = words; i < v->count; ++i) above |= v->words[i];
    // The borrow is 1 when v is below n, and 0 - 1 turns it into a mask of all ones.
    const uint64_t below = 0 - ct::CtSub(d, limbs, n, words);
    // Joins three masks without a branch: below n, not zero, and nothing above the curve's width.
    uint64_t ok = below & ~ct::CtIsZero(limbs, words) & ct::CtIsZero(&above, 1);
    ct::CtDeclassify(&ok, sizeof(ok));
    SecureZero(limbs, sizeof(limbs));
    SecureZero(d, sizeof(d));
    return ok != 0;
}

// The order's Montgomery constants, built once a curve.
const ct::CtModulus& OrderOf(const CryptNistT* ctx) {
    // The function-local statics below are built on first use, once even when threads arrive
    // together. They depend on n alone, so the first context of a size can build them for later
    // ones.
    auto build = [](const CryptNistT* c) {
        ct::CtModulus m;
        uint64_t n[ct::kCtWords];
        ct::CtFromBn(n, &c->n, c->coord_size / 8);
        ct::CtModInit(&m, n, c->coord_size / 8);
        return m;
    };
    if (ctx->coord_size == 32) {
        static const ct::CtModulus p256 = build(ctx);
        return p256;
    }
    static const ct::CtModulus p384 = build(ctx);
    return p384;
}

// s = (r d + e) / k mod n in constant time (k^-1 = k^(n - 2)); r and e are
// public and below 2n, d and k secret and below n.
void SignatureS(const CryptNistT* ctx, CryptBnT* sOut, const CryptBnT* r, const CryptBnT* e, const CryptBnT* d) {
    const ct::CtModulus& n = OrderOf(ctx);
    const int w = n.words;
    uint64_t rm[ct::kCtWords], em[ct::kCtWords], dm[ct::kCtWords], km[ct::kCtWords], t[ct::kCtWords];
    uint64_t nMinus2[ct::kCtWords];
    ct::CtFromBn(rm, r, w);
    ct::CtFromBn(em, e, w);
    ct::CtFromBn(dm, d, w);
    ct::CtFromBn(km, &ctx->scalar, w);
    for (int i = 0; i < w; ++i) nMinus2[i] = n.m[i];
    nMinus2[0] -= 2;  // the order's low limb is far above 2
    // In Montgomery form each value carries one extra factor. CtMontMul removes one of the two
    // that meet in a product, so r d can be added to e directly, and CtFromMont takes the last one
    // away.
    ct::CtToMont(rm, rm, n);
    ct::CtToMont(em, em, n);
    ct::CtToMont(dm, dm, n);
    ct::CtToMont(km, km, n);
    ct::CtMontMul(t, rm, dm, n);
    ct::CtModAdd(t, t, em, n);
    // The exponent n - 2 is public, so the steps may follow its bits; only the base km is secret.
    ct::CtMontPowPublic(km, km, nMinus2, w, n);
    ct::CtMontMul(t, t, km, n);
    ct::CtFromMont(t, t, n);
    ct::CtToBn(sOut, t, w);
    for (uint64_t* v : {dm, km, t}) SecureZero(v, sizeof(uint64_t) * ct::kCtWords);
}

// A public value below 2n reduced below n.
void ReduceOnce(const CryptNistT* ctx, CryptBnT* v) {
    // One subtraction is enough: a 32-byte hash is below 2^256 and the P-256 order is above 2^255,
    // so the value is below 2n. The same holds for 48 bytes and the P-384 order.
    if (CryptBnCompare(v, &ctx->n) >= 0) CryptBnSubtract(v, v, &ctx->n);
}

// The nonce from HMAC-DRBG over the key and the hash (RFC 6979 without the
// reduction of h1). false for a hash length that names no hash.
bool DrawNonce(CryptNistT* ctx, const CryptBnT* d, const uint8_t* hash, int hlen) {
    // The hash length picks the hash that drives the HMAC. A Murmur digest has a length too, but
    // it is no cryptographic hash and must not produce nonces.
    const CryptHashType type = CryptHashGetBySize(hlen);
    if (type == CRYPT_HASH_NONE || type == CRYPT_HASH_MURMUR3 || CryptHashGetSize(type) != hlen) return false;
    const int size = ctx->coord_size;
    uint8_t h1[kField] = {}, x[kField], v[64], k[64], t[kField + 64];
    // A short hash gets zeros in front and a long one loses its end, which gives the same number
    // as HashNumber. On P-256 a 20-byte hash is preceded by 12 zero bytes.
    if (hlen < size) std::memcpy(h1 + (size - hlen), hash, size_t(hlen));
    else std::memcpy(h1, hash, size_t(size));
    CryptBnExportBytes(d, x, size);
    std::memset(v, 0x01, sizeof(v));
    std::memset(k, 0x00, sizeof(k));
    const uint8_t zero = 0x00, one = 0x01;
    // out is k or v, which are inputs of the same call, so CryptHmacCalcMulti must have finished
    // with its inputs before it writes the result.
    auto hmac = [&](uint8_t* out, std::initializer_list<CryptHmacBufT> pieces) {
        CryptHmacCalcMulti(out, hlen, pieces.begin(), int(pieces.size()), k, hlen, type);
    };
    // Two rounds, marked 0 and 1, work the key and the hash into k and v. Nothing random enters,
    // so the same key and hash give the same nonce.
    hmac(k, {{v, hlen}, {&zero, 1}, {x, size}, {h1, size}});
    hmac(v, {{v, hlen}});
    hmac(k, {{v, hlen}, {&one, 1}, {x, size}, {h1, size}});
    hmac(v, {{v, hlen}});
    bool found = false;
    for (int attempt = 0; attempt < 64 && !found; ++attempt) {
        // Whole hash outputs are appended until size bytes are there. With size 48 and a 32-byte
        // hash, 64 bytes are written; the spare 64 bytes of t take the overshoot.
        for (int filled = 0; filled < size; filled += hlen) {
            hmac(v, {{v, hlen}});
            std::memcpy(t + filled, v, size_t(hlen));
        }
        CryptBnInitFromBytes(&ctx->scalar, -1, t, size);
        found = SecretInScalarRange(ctx, &ctx->scalar);
        if (!found) {
            // A candidate of 0, or of n and above, is dropped instead of reduced, since reducing
            // would favour some nonces. k and v move on so that the next candidate differs; after
            // 64 misses the signature fails.
            hmac(k, {{v, hlen}, {&zero, 1}});
            hmac(v, {{v, hlen}});
        }
    }
    SecureZero(x, sizeof(x));
    SecureZero(v, sizeof(v));
    SecureZero(k, sizeof(k));
    SecureZero(t, sizeof(t));
    return found;
}

}  // namespace

// ---- Generic affine arithmetic.

void CryptNistPointDouble(const CryptNistT* ctx, CryptNistPointT* r, const CryptNistPointT* a) {
    // These cases have no tangent slope: infinity doubles to itself, and y = 0 would make the
    // denominator 2y zero.
    if (IsInfinity(a) || IsZero(&a->y)) {
        if (IsInfinity(a)) *r = *a;
        else SetInfinity(r);  // a point of order two
        return;
    }
    const Mod f{&ctx->p};
    CryptBnT num, den, three;
    CryptBnInitSet(&three, 3);
    // The slope of the tangent is (3 x^2 + a) / (2 y).
    f.Mul(&num, &a->x, &a->x);
    f.Mul(&num, &num, &three);
    f.Add(&num, &num, &ctx->a);
    f.Add(&den, &a->y, &a->y);
    f.Inv(&den, &den);
    f.Mul(&num, &num, &den);
    const CryptBnT x = a->x;
    Finish(f, r, &num, a, &x);
}

void CryptNistPointAdd(const CryptNistT* ctx, CryptNistPointT* r, const CryptNistPointT* a, const CryptNistPointT* b) {
    if (IsInfinity(a)) {
        *r = *b;
        return;
    }
    if (IsInfinity(b)) {
        *r = *a;
        return;
    }
    // Points with equal x are either the same point, which needs the tangent of a doubling, or
    // negatives of each other, whose sum is infinity. Below this the denominator x1 - x2 cannot be
    // zero.
    if (Equal(&a->x, &b->x)) {
        if (Equal(&a->y, &b->y)) CryptNistPointDouble(ctx, r, a);
        else SetInfinity(r);  // b = -a
        return;
    }
    const Mod f{&ctx->p};
    CryptBnT num, den;
    f.Sub(&num, &a->y, &b->y);
    f.Sub(&den, &a->x, &b->x);
    f.Inv(&den, &den);
    f.Mul(&num, &num, &den);
    const CryptBnT x2 = b->x;
    Finish(f, r, &num, a, &x2);
}

int CryptNistOnCurve(const CryptNistT* ctx, const CryptNistPointT* point) {
    const CryptBnT *x = &point->x, *y = &point->y;
    // The coordinates have to be reduced already: x + p would satisfy the equation as well and
    // give one point a second form.
    if (x->sign || y->sign || CryptBnCompare(x, &ctx->p) >= 0 || CryptBnCompare(y, &ctx->p) >= 0) return 0;
    const Mod f{&ctx->p};
    CryptBnT lhs, rhs, t;
    // Compares y^2 with x^3 + a x + b. (0, 0) fails as b is not zero, so infinity is refused too.
    // Both curves have cofactor 1, so a point that passes has order n.
    f.Mul(&lhs, y, y);
    f.Mul(&rhs, x, x);
    f.Mul(&rhs, &rhs, x);
    f.Mul(&t, &ctx->a, x);
    f.Add(&rhs, &rhs, &t);
    f.Add(&rhs, &rhs, &ctx->b);
    return Equal(&lhs, &rhs) ? 1 : 0;
}

// ---- Key exchange.

int CryptNistDhInit(CryptNistT* ctx, int group) {
    if (LoadCurve(ctx, group) != 0) return -1;
    uint8_t random[48] = {};
    // Draws 48 bytes for either curve; P-256 uses the first 32.
    CryptRandGet(random, sizeof(random));
    CryptBnInitFromBytes(&ctx->scalar, -1, random, ctx->coord_size);
    SecureZero(random, sizeof(random));
    // d mod (n - 1) + 1: d is below 2^bits < 2 (n - 1), so one masked subtraction
    // reduces it.
    const int words = ctx->coord_size / 8;
    uint64_t d[ct::kCtWords], m[ct::kCtWords], t[ct::kCtWords], one[ct::kCtWords] = {1};
    ct::CtFromBn(d, &ctx->scalar, words);
    ct::CtFromBn(m, &ctx->n, words);
    ct::CtSub(m, m, one, words);
    // The mask is all ones when d is below n - 1, and then d is kept; otherwise t = d - (n - 1) is
    // taken. With n = 7, d = 5 ends as 6 and d = 6 goes to 0 and ends as 1, so the scalar lies
    // between 1 and n - 1.
    const uint64_t below = 0 - ct::CtSub(t, d, m, words);
    ct::CtSelect(d, d, t, below, words);
    ct::CtAdd(d, d, one, words);
    ct::CtToBn(&ctx->scalar, d, words);
    SecureZero(d, sizeof(d));
    SecureZero(t, sizeof(t));
    return 0;
}

// No scalar is drawn here. In a signing context the scalar field holds the nonce, which
// CryptNistSign draws and clears, so a context with a key exchange under way must not be used for
// signing.
int CryptNistDsaInit(CryptNistT* ctx, int group) { return LoadCurve(ctx, group); }

// Can be called between two slices, whose table it frees. The curve stays loaded but the scalar
// becomes 0, so a new key exchange has to begin with CryptNistDhInit.
void CryptNistRelease(CryptNistT* ctx) {
    FreeTable(ctx);
    ctx->bit_index = -1;
    SecureZero(&ctx->scalar, sizeof(ctx->scalar));
    CryptBnInitSet(&ctx->scalar, 0);
}

namespace {

// A null peer selects the base point. P-256 never touches bit_index here, so a P-256 context stays
// idle throughout.
int Multiply(CryptNistT* ctx, const CryptNistPointT* peer, CryptNistPointT* output, uint32_t* elapsed_us) {
    if (ctx->coord_size == 32) {
        if (CryptP256Mult(&ctx->result, &ctx->scalar, peer, &ctx->elapsed_us) != 0) return -1;
    } else if (ctx->coord_size == 48) {
        const int rc = CtMult(ctx, &ctx->result, &ctx->scalar, peer);
        // Abort clears the private scalar too, so after a failed allocation the key exchange has
        // to start over from CryptNistDhInit.
        if (rc == -1) return Abort(ctx, -1);
        if (rc != 0) return rc < 0 ? -1 : 1;
    } else {
        return -1;
    }
    if (output) *output = ctx->result;
    if (elapsed_us) *elapsed_us = ctx->elapsed_us;
    return 0;
}

}  // namespace

int CryptNistMakePublic(CryptNistT* ctx, CryptNistPointT* output, uint32_t* elapsed_us) {
    return Multiply(ctx, nullptr, output, elapsed_us);
}

int CryptNistMakeSecret(CryptNistT* ctx, const CryptNistPointT* peer, CryptNistPointT* output, uint32_t* elapsed_us) {
    // The point is checked before a multiplication begins, which keeps infinity and points off the
    // curve away from the private scalar. While a P-384 multiplication is under way the check is
    // skipped, as the point has already passed.
    if (ctx->bit_index < 0 && (ctx->coord_size == 0 || !CryptNistOnCurve(ctx, peer))) return -1;
    return Multiply(ctx, peer, output, elapsed_us);
}

int CryptNistImportPoint(CryptNistPointT* point, const void* bytes, int length) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // Reads the uncompressed form only: 0x04, then x and y of equal length, so the total is odd.
    // 65 bytes give 32 a coordinate and 97 give 48. Whether the point lies on a curve is tested
    // later, by CryptNistMakeSecret and CryptNistVerify.
    if (length < 3 || length % 2 == 0 || b[0] != 0x04) return -1;
    const int size = (length - 1) / 2;
    CryptBnInitFromBytes(&point->x, -1, b + 1, size);
    CryptBnInitFromBytes(&point->y, -1, b + 1 + size, size);
    return 0;
}

int CryptNistExportPoint(const CryptNistT* ctx, const CryptNistPointT* point, int x_only, void* output,
                         int output_length) {
    // A null point selects the context's result. ctx may be null when a point is given; the width
    // then comes from the longer coordinate. Both must not be null.
    const CryptNistPointT* p = point ? point : &ctx->result;
    // The curve's size, not the numbers' word counts: a coordinate whose top
    // words are zero still takes its full width (TLS wants the whole secret).
    int size = ctx ? ctx->coord_size : 0;
    if (size <= 0) {
        size = CryptBnByteLength(&p->x);
        if (CryptBnByteLength(&p->y) > size) size = CryptBnByteLength(&p->y);
    }
    const int needed = x_only ? size : 1 + 2 * size;
    // A buffer that is too small is refused before anything is written. P-256 needs 65 bytes, or
    // 32 for x alone.
    if (output_length < needed) return -1;
    uint8_t* out = static_cast<uint8_t*>(output);
    if (x_only) {
        CryptBnExportBytes(&p->x, out, size);
        return size;
    }
    out[0] = 0x04;
    CryptBnExportBytes(&p->x, out + 1, size);
    CryptBnExportBytes(&p->y, out + 1 + size, size);
    return needed;
}

// ---- ECDSA.

int CryptNistSign(CryptNistT* ctx, const CryptBnT* private_key, const void* hash, int hash_length, CryptBnT* signature,
                  uint32_t* elapsed_us) {
    // On P-384 the last call reads the private key and the hash again to compute s, so both have
    // to stay unchanged while 1 is returned.
    if (ctx->coord_size != 32 && ctx->coord_size != 48) return -1;
    if (ctx->bit_index < 0) {
        // First call: the nonce, then R = k G.
        if (!SecretInScalarRange(ctx, private_key) || hash_length <= 0 ||
            !DrawNonce(ctx, private_key, static_cast<const uint8_t*>(hash), hash_length))
            return Abort(ctx, -1);
        // P-256 has R after this single call and goes straight on to r and s. P-384 skips this
        // whole block on later calls, as a second draw would touch the scalar of a multiplication
        // under way.
        if (ctx->coord_size == 32) {
            if (CryptP256Mult(&ctx->second, &ctx->scalar, nullptr, &ctx->elapsed_us) != 0) return Abort(ctx, -1);
        }
    }
    if (ctx->coord_size == 48) {
        const int rc = CtMult(ctx, &ctx->second, &ctx->scalar, nullptr);
        if (rc < 0) return Abort(ctx, -1);
        if (rc == 1) return 1;
    }
    const std::int64_t start = TolmGetTickUs();
    CryptBnT r, s, e;
    ct::CtDeclassify(&ctx->second, sizeof(ctx->second));  // R: its x is published as r
    CryptBnInitSet(&r, 0);
    CryptBnAccumulate(&r, &ctx->second.x);  // normalised count
    ReduceOnce(ctx, &r);                    // x < p < 2n
    HashNumber(ctx, &e, hash, hash_length);
    ReduceOnce(ctx, &e);  // the hash is cut to the length of n
    SignatureS(ctx, &s, &r, &e, private_key);
    ct::CtDeclassify(&s, sizeof(s));  // published
    CryptBnT sNorm;
    CryptBnInitSet(&sNorm, 0);
    CryptBnAccumulate(&sNorm, &s);  // normalised count
    ctx->elapsed_us += uint32_t(TolmGetTickUs() - start);
    // Zero is outside the range that CryptNistVerify accepts for r and s. The caller's outputs are
    // written only after this test.
    if (IsZero(&r) || IsZero(&sNorm)) return Abort(ctx, -1);
    signature[0] = r;
    signature[1] = sNorm;
    if (elapsed_us) *elapsed_us = ctx->elapsed_us;
    // Success also ends in Abort, which wipes the nonce: two signatures over different hashes with
    // one nonce would reveal the private key.
    return Abort(ctx, 0);
}

int CryptNistVerify(CryptNistT* ctx, const CryptNistPointT* public_key, const void* hash, int hash_length,
                    const CryptBnT* signature, uint32_t* elapsed_us) {
    if (ctx->coord_size != 32 && ctx->coord_size != 48) return -1;
    const CryptBnT* r = &signature[0];
    const CryptBnT* s = &signature[1];
    const Mod f{&ctx->n};
    if (ctx->bit_index < 0) {
        // Range and curve checks run on the first call only, so a P-384 caller has to pass the
        // same key and signature until the result is there.
        if (!InScalarRange(ctx, r) || !InScalarRange(ctx, s) || hash_length < 0 || !CryptNistOnCurve(ctx, public_key))
            return -1;
        const std::int64_t start = TolmGetTickUs();
        CryptBnT w, e;
        f.Inv(&w, s);
        HashNumber(ctx, &e, hash, hash_length);
        // result.x and result.y are borrowed as plain storage for u1 and u2, which have to outlast
        // the slices. A point left in result by an earlier operation is lost.
        f.Mul(&ctx->result.x, &e, &w);  // u1
        f.Mul(&ctx->result.y, r, &w);   // u2
        ctx->elapsed_us = uint32_t(TolmGetTickUs() - start);
        // P-256 computes the whole sum here, so bit_index stays -1 and the verdict below follows
        // in the same call.
        if (ctx->coord_size == 32) {
            uint32_t spent = 0;
            const int rc = CryptP256MultAdd(&ctx->second, &ctx->result.x, public_key, &ctx->result.y, &spent);
            ctx->elapsed_us += spent;
            if (rc != 0) return -1;
        }
    }
    if (ctx->coord_size == 48) {
        const int rc = ShamirMult(ctx, &ctx->second, &ctx->result.x, &ctx->result.y, public_key);
        if (rc < 0) return Abort(ctx, -1);
        if (rc == 1) return 1;
    }
    if (elapsed_us) *elapsed_us = ctx->elapsed_us;
    // Infinity has no x to compare with r, so the signature is refused.
    if (IsInfinity(&ctx->second)) return -1;
    CryptBnT x = ctx->second.x;
    // x is below p, which is larger than n on both curves, while r was reduced modulo n. Without
    // the same reduction a valid signature with x between n and p would be refused.
    f.Norm(&x);
    return Equal(&x, r) ? 0 : -1;
}
