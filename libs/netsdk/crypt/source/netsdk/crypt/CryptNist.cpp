#include <netsdk/crypt/CryptNist.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/crypt/CryptRand.h>

#include "CryptUtil.h"

#include <cstring>
#include <initializer_list>

namespace {

using netsdk::crypt::detail::SecureZero;

constexpr std::int32_t kMemNist = TolmFourCc("nist");
constexpr int kSliceSteps = 16;  // window steps (or Shamir bits) per call
constexpr int kWindowBits = 5;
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

constexpr uint8_t Nibble(char c) { return uint8_t(c <= '9' ? c - '0' : c - 'a' + 10); }

template <size_t N>
constexpr void PutHex(uint8_t* out, const char (&hex)[N]) {
    for (size_t i = 0; i + 1 < N; i += 2) out[i / 2] = uint8_t(Nibble(hex[i]) << 4 | Nibble(hex[i + 1]));
}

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
bool IsInfinity(const CryptNistPointT* p) { return IsZero(&p->x) && IsZero(&p->y); }
void SetInfinity(CryptNistPointT* p) {
    CryptBnInitSet(&p->x, 0);
    CryptBnInitSet(&p->y, 0);
}
bool Equal(const CryptBnT* a, const CryptBnT* b) { return CryptBnCompare(a, b) == 0; }

// Arithmetic modulo m with every result in [0, m).
struct Mod {
    const CryptBnT* m;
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
        if (r->sign) CryptBnAccumulate(r, m);
        Norm(r);
    }
    void Mul(CryptBnT* r, const CryptBnT* a, const CryptBnT* b) const {
        CryptBnMulMod(r, a, b, m);
        Norm(r);
    }
    void Inv(CryptBnT* r, const CryptBnT* a) const {
        *r = *a;
        Norm(r);
        CryptBnInverseMod(r, m);
    }
};

// x3 = l^2 - x1 - x2, y3 = l (x1 - x3) - y1.
void Finish(const Mod& f, CryptNistPointT* r, const CryptBnT* l, const CryptNistPointT* a, const CryptBnT* x2) {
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
    if (!table) return false;
    ctx->mem_group = group;
    ctx->mem_group_user_data = userData;
    ctx->table = table;
    return true;
}

// acc = k P by windows of up to five bits over the odd multiples of P, at most 16
// windows a call. 1 = call again, 0 = done, -1 = no table or a zero scalar.
int WindowedMult(CryptNistT* ctx, CryptNistPointT* acc, const CryptBnT* k, const CryptNistPointT* p) {
    const std::int64_t start = TolmGetTickUs();
    if (ctx->bit_index < 0) {
        ctx->elapsed_us = 0;
        if (IsZero(k) || !AllocTable(ctx, kTableEntries)) return -1;
        CryptNistPointT twice;
        CryptNistPointDouble(ctx, &twice, p);
        ctx->table[0] = *p;
        for (int i = 1; i < kTableEntries; ++i) CryptNistPointAdd(ctx, &ctx->table[i], &ctx->table[i - 1], &twice);
        SetInfinity(acc);
        ctx->bit_index = CryptBnBitLength(k) - 1;
    }
    for (int step = 0; step < kSliceSteps && ctx->bit_index >= 0; ++step) {
        const int index = ctx->bit_index;
        if (!CryptBnBitTest(k, index)) {
            CryptNistPointDouble(ctx, acc, acc);
            ctx->bit_index = index - 1;
            continue;
        }
        int low = index - kWindowBits + 1;
        if (low < 0) low = 0;
        while (!CryptBnBitTest(k, low)) ++low;
        uint32_t value = 0;
        for (int i = index; i >= low; --i) {
            value = (value << 1) | uint32_t(CryptBnBitTest(k, i));
            CryptNistPointDouble(ctx, acc, acc);
        }
        CryptNistPointAdd(ctx, acc, acc, &ctx->table[(value - 1) / 2]);
        ctx->bit_index = low - 1;
    }
    ctx->elapsed_us += uint32_t(TolmGetTickUs() - start);
    if (ctx->bit_index >= 0) return 1;
    FreeTable(ctx);
    return 0;
}

// acc = u1 G + u2 Q, one bit of both a step, over the one-point table G + Q.
int ShamirMult(CryptNistT* ctx, CryptNistPointT* acc, const CryptBnT* u1, const CryptBnT* u2,
               const CryptNistPointT* q) {
    const std::int64_t start = TolmGetTickUs();
    if (ctx->bit_index < 0) {
        if (!AllocTable(ctx, 1)) return -1;
        CryptNistPointAdd(ctx, &ctx->table[0], &ctx->g, q);
        SetInfinity(acc);
        const int b1 = CryptBnBitLength(u1), b2 = CryptBnBitLength(u2);
        ctx->bit_index = (b1 > b2 ? b1 : b2) - 1;
    }
    for (int step = 0; step < kSliceSteps && ctx->bit_index >= 0; ++step) {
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
    CryptBnInitSet(&ctx->scalar, 0);
    return rc;
}

// e: the hash cut to the byte length of n.
void HashNumber(const CryptNistT* ctx, CryptBnT* e, const void* hash, int hashLength) {
    const int nBytes = CryptBnSignificantBytes(&ctx->n);
    CryptBnInitFromBytes(e, -1, hash, hashLength < nBytes ? hashLength : nBytes);
}

bool InScalarRange(const CryptNistT* ctx, const CryptBnT* v) {
    return v->sign == 0 && !IsZero(v) && CryptBnCompare(v, &ctx->n) < 0;
}

// The nonce from HMAC-DRBG over the key and the hash (RFC 6979 without the
// reduction of h1). false for a hash length that names no hash.
bool DrawNonce(CryptNistT* ctx, const CryptBnT* d, const uint8_t* hash, int hlen) {
    const CryptHashType type = CryptHashGetBySize(hlen);
    if (type == CRYPT_HASH_NONE || type == CRYPT_HASH_MURMUR3 || CryptHashGetSize(type) != hlen) return false;
    const int size = ctx->coord_size;
    uint8_t h1[kField] = {}, x[kField], v[64], k[64], t[kField + 64];
    if (hlen < size) std::memcpy(h1 + (size - hlen), hash, size_t(hlen));
    else std::memcpy(h1, hash, size_t(size));
    CryptBnExportBytes(d, x, size);
    std::memset(v, 0x01, sizeof(v));
    std::memset(k, 0x00, sizeof(k));
    const uint8_t zero = 0x00, one = 0x01;
    auto hmac = [&](uint8_t* out, std::initializer_list<CryptHmacBufT> pieces) {
        CryptHmacCalcMulti(out, hlen, pieces.begin(), int(pieces.size()), k, hlen, type);
    };
    hmac(k, {{v, hlen}, {&zero, 1}, {x, size}, {h1, size}});
    hmac(v, {{v, hlen}});
    hmac(k, {{v, hlen}, {&one, 1}, {x, size}, {h1, size}});
    hmac(v, {{v, hlen}});
    bool found = false;
    for (int attempt = 0; attempt < 64 && !found; ++attempt) {
        for (int filled = 0; filled < size; filled += hlen) {
            hmac(v, {{v, hlen}});
            std::memcpy(t + filled, v, size_t(hlen));
        }
        CryptBnInitFromBytes(&ctx->scalar, -1, t, size);
        found = InScalarRange(ctx, &ctx->scalar);
        if (!found) {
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
    if (IsInfinity(a) || IsZero(&a->y)) {
        if (IsInfinity(a)) *r = *a;
        else SetInfinity(r);  // a point of order two
        return;
    }
    const Mod f{&ctx->p};
    CryptBnT num, den, three;
    CryptBnInitSet(&three, 3);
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
    if (x->sign || y->sign || CryptBnCompare(x, &ctx->p) >= 0 || CryptBnCompare(y, &ctx->p) >= 0) return 0;
    const Mod f{&ctx->p};
    CryptBnT lhs, rhs, t;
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
    CryptRandGet(random, sizeof(random));
    CryptBnInitFromBytes(&ctx->scalar, -1, random, ctx->coord_size);
    SecureZero(random, sizeof(random));
    CryptBnT nMinus1, one;
    CryptBnInitSet(&one, 1);
    CryptBnSubtract(&nMinus1, &ctx->n, &one);
    CryptBnDivide(&ctx->scalar, &nMinus1, &ctx->scalar, nullptr);
    CryptBnIncrement(&ctx->scalar);
    return 0;
}

int CryptNistDsaInit(CryptNistT* ctx, int group) { return LoadCurve(ctx, group); }

void CryptNistRelease(CryptNistT* ctx) {
    FreeTable(ctx);
    ctx->bit_index = -1;
    SecureZero(&ctx->scalar, sizeof(ctx->scalar));
    CryptBnInitSet(&ctx->scalar, 0);
}

namespace {

int Multiply(CryptNistT* ctx, const CryptNistPointT* peer, CryptNistPointT* output, uint32_t* elapsed_us) {
    if (ctx->coord_size == 32) {
        if (CryptP256Mult(&ctx->result, &ctx->scalar, peer, &ctx->elapsed_us) != 0) return -1;
    } else if (ctx->coord_size == 48) {
        const int rc = WindowedMult(ctx, &ctx->result, &ctx->scalar, peer ? peer : &ctx->g);
        if (rc != 0) return rc < 0 ? Abort(ctx, -1) : 1;
        if (IsInfinity(&ctx->result)) return -1;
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
    if (ctx->bit_index < 0 && (ctx->coord_size == 0 || !CryptNistOnCurve(ctx, peer))) return -1;
    return Multiply(ctx, peer, output, elapsed_us);
}

int CryptNistImportPoint(CryptNistPointT* point, const void* bytes, int length) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    if (length < 3 || length % 2 == 0 || b[0] != 0x04) return -1;
    const int size = (length - 1) / 2;
    CryptBnInitFromBytes(&point->x, -1, b + 1, size);
    CryptBnInitFromBytes(&point->y, -1, b + 1 + size, size);
    return 0;
}

int CryptNistExportPoint(const CryptNistT* ctx, const CryptNistPointT* point, int x_only, void* output,
                         int output_length) {
    const CryptNistPointT* p = point ? point : &ctx->result;
    // The curve's size, not the numbers' word counts: a coordinate whose top
    // words are zero still takes its full width (TLS wants the whole secret).
    int size = ctx ? ctx->coord_size : 0;
    if (size <= 0) {
        size = CryptBnByteLength(&p->x);
        if (CryptBnByteLength(&p->y) > size) size = CryptBnByteLength(&p->y);
    }
    const int needed = x_only ? size : 1 + 2 * size;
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
    if (ctx->coord_size != 32 && ctx->coord_size != 48) return -1;
    if (ctx->bit_index < 0) {
        // First call: the nonce, then R = k G.
        if (!InScalarRange(ctx, private_key) || hash_length <= 0 ||
            !DrawNonce(ctx, private_key, static_cast<const uint8_t*>(hash), hash_length))
            return Abort(ctx, -1);
        if (ctx->coord_size == 32) {
            if (CryptP256Mult(&ctx->second, &ctx->scalar, nullptr, &ctx->elapsed_us) != 0) return Abort(ctx, -1);
        }
    }
    if (ctx->coord_size == 48) {
        const int rc = WindowedMult(ctx, &ctx->second, &ctx->scalar, &ctx->g);
        if (rc < 0) return Abort(ctx, -1);
        if (rc == 1) return 1;
    }
    const std::int64_t start = TolmGetTickUs();
    const Mod f{&ctx->n};
    CryptBnT r, s, e, kInv, blind;
    r = ctx->second.x;
    f.Norm(&r);
    HashNumber(ctx, &e, hash, hash_length);
    f.Norm(&e);
    f.Mul(&s, &r, private_key);
    f.Add(&s, &s, &e);
    // k^-1 as b (k b)^-1 with a random b: the inversion's running time then
    // says nothing about k.
    uint8_t random[kField + 16] = {};
    CryptRandGet(random, ctx->coord_size + 16);
    CryptBnInitFromBytes(&blind, -1, random, ctx->coord_size + 16);
    f.Norm(&blind);
    if (IsZero(&blind)) CryptBnInitSet(&blind, 1);
    f.Mul(&kInv, &ctx->scalar, &blind);
    f.Inv(&kInv, &kInv);
    f.Mul(&kInv, &kInv, &blind);
    f.Mul(&s, &s, &kInv);
    SecureZero(&kInv, sizeof(kInv));
    SecureZero(&blind, sizeof(blind));
    SecureZero(random, sizeof(random));
    ctx->elapsed_us += uint32_t(TolmGetTickUs() - start);
    if (IsZero(&r) || IsZero(&s)) return Abort(ctx, -1);
    signature[0] = r;
    signature[1] = s;
    if (elapsed_us) *elapsed_us = ctx->elapsed_us;
    return Abort(ctx, 0);
}

int CryptNistVerify(CryptNistT* ctx, const CryptNistPointT* public_key, const void* hash, int hash_length,
                    const CryptBnT* signature, uint32_t* elapsed_us) {
    if (ctx->coord_size != 32 && ctx->coord_size != 48) return -1;
    const CryptBnT* r = &signature[0];
    const CryptBnT* s = &signature[1];
    const Mod f{&ctx->n};
    if (ctx->bit_index < 0) {
        if (!InScalarRange(ctx, r) || !InScalarRange(ctx, s) || hash_length < 0 || !CryptNistOnCurve(ctx, public_key))
            return -1;
        const std::int64_t start = TolmGetTickUs();
        CryptBnT w, e;
        f.Inv(&w, s);
        HashNumber(ctx, &e, hash, hash_length);
        f.Mul(&ctx->result.x, &e, &w);  // u1
        f.Mul(&ctx->result.y, r, &w);   // u2
        ctx->elapsed_us = uint32_t(TolmGetTickUs() - start);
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
    if (IsInfinity(&ctx->second)) return -1;
    CryptBnT x = ctx->second.x;
    f.Norm(&x);
    return Equal(&x, r) ? 0 : -1;
}
