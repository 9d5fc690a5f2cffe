// Built with -mavx512f -mavx512vl -mavx512ifma; reached only when the processor and
// system have them. Poly1305 on 44/44/42-bit limbs with 52-bit multiply-adds, sixteen
// blocks a step in two sets of eight lanes: lane k of the first set takes blocks k,
// k + 16, ..., of the second blocks k + 8, k + 24, ...; every step multiplies by r^16
// and the last one by the power that leaves each block where the serial form puts it.
#include "CryptPoly1305W64.h"

#include <immintrin.h>

namespace netsdk::crypt::detail {

namespace {

constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t(1) << 42) - 1;
typedef unsigned __int128 U128;

// out = a * b mod 2^130 - 5 on 44-bit limbs, carried (2^132 folds back as 20).
void MulLimbs(const uint64_t* a, const uint64_t* b, uint64_t* out) {
    const uint64_t s1 = b[1] * 20, s2 = b[2] * 20;
    const U128 d0 = U128(a[0]) * b[0] + U128(a[1]) * s2 + U128(a[2]) * s1;
    U128 d1 = U128(a[0]) * b[1] + U128(a[1]) * b[0] + U128(a[2]) * s2;
    U128 d2 = U128(a[0]) * b[2] + U128(a[1]) * b[1] + U128(a[2]) * b[0];
    uint64_t c = uint64_t(d0 >> 44);
    uint64_t h0 = uint64_t(d0) & kMask44;
    d1 += c;
    c = uint64_t(d1 >> 44);
    uint64_t h1 = uint64_t(d1) & kMask44;
    d2 += c;
    c = uint64_t(d2 >> 42);
    const uint64_t h2 = uint64_t(d2) & kMask42;
    h0 += c * 5;
    h1 += h0 >> 44;
    h0 &= kMask44;
    out[0] = h0;
    out[1] = h1;
    out[2] = h2;
}

struct Lanes {
    __m512i h0, h1, h2;
};

// h = h * r per lane, partly carried; s1, s2 = 20 r1, 20 r2. The high halves of the
// products sit 52 bits up, 8 bits into the next limb.
inline void MulCarry(Lanes& h, __m512i r0, __m512i r1, __m512i r2, __m512i s1, __m512i s2) {
    const __m512i z = _mm512_setzero_si512();
    __m512i lo0 = _mm512_madd52lo_epu64(z, h.h0, r0);
    __m512i hi0 = _mm512_madd52hi_epu64(z, h.h0, r0);
    __m512i lo1 = _mm512_madd52lo_epu64(z, h.h0, r1);
    __m512i hi1 = _mm512_madd52hi_epu64(z, h.h0, r1);
    __m512i lo2 = _mm512_madd52lo_epu64(z, h.h0, r2);
    __m512i hi2 = _mm512_madd52hi_epu64(z, h.h0, r2);
    lo0 = _mm512_madd52lo_epu64(lo0, h.h1, s2);
    hi0 = _mm512_madd52hi_epu64(hi0, h.h1, s2);
    lo1 = _mm512_madd52lo_epu64(lo1, h.h1, r0);
    hi1 = _mm512_madd52hi_epu64(hi1, h.h1, r0);
    lo2 = _mm512_madd52lo_epu64(lo2, h.h1, r1);
    hi2 = _mm512_madd52hi_epu64(hi2, h.h1, r1);
    lo0 = _mm512_madd52lo_epu64(lo0, h.h2, s1);
    hi0 = _mm512_madd52hi_epu64(hi0, h.h2, s1);
    lo1 = _mm512_madd52lo_epu64(lo1, h.h2, s2);
    hi1 = _mm512_madd52hi_epu64(hi1, h.h2, s2);
    lo2 = _mm512_madd52lo_epu64(lo2, h.h2, r0);
    hi2 = _mm512_madd52hi_epu64(hi2, h.h2, r0);

    // hi2 lands at 2^140 = 2^8 * 2^132, which folds back times 20.
    const __m512i top = _mm512_slli_epi64(hi2, 8);
    __m512i t0 = _mm512_add_epi64(lo0, _mm512_add_epi64(_mm512_slli_epi64(top, 4), _mm512_slli_epi64(top, 2)));
    __m512i t1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
    __m512i t2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
    const __m512i m44 = _mm512_set1_epi64(int64_t(kMask44));
    t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
    t0 = _mm512_and_si512(t0, m44);
    t2 = _mm512_add_epi64(t2, _mm512_srli_epi64(t1, 44));
    t1 = _mm512_and_si512(t1, m44);
    const __m512i c = _mm512_srli_epi64(t2, 42);
    h.h2 = _mm512_and_si512(t2, _mm512_set1_epi64(int64_t(kMask42)));
    h.h0 = _mm512_add_epi64(t0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    h.h1 = t1;
}

// Adds eight 16-byte blocks, each with 2^128, one per lane in order.
inline void AddBlocks(Lanes& h, const uint8_t* p) {
    const __m512i a = _mm512_loadu_si512(p);
    const __m512i b = _mm512_loadu_si512(p + 64);
    const __m512i lo = _mm512_permutex2var_epi64(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
    const __m512i hi = _mm512_permutex2var_epi64(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
    const __m512i m44 = _mm512_set1_epi64(int64_t(kMask44));
    h.h0 = _mm512_add_epi64(h.h0, _mm512_and_si512(lo, m44));
    h.h1 = _mm512_add_epi64(
            h.h1, _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44));
    h.h2 = _mm512_add_epi64(h.h2,
                            _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(int64_t(uint64_t(1) << 40))));
}

inline __m512i Times20(__m512i v) { return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2)); }

inline void MulBy(Lanes& h, const __m512i* r) { MulCarry(h, r[0], r[1], r[2], Times20(r[1]), Times20(r[2])); }

}  // namespace

void Poly1305IfmaPowersInit(const Poly1305W64State* st, Poly1305Powers44* pw) {
    uint64_t r[3] = {st->r0 & kMask44, ((st->r0 >> 44) | (st->r1 << 20)) & kMask44, st->r1 >> 24};
    uint64_t p[3] = {r[0], r[1], r[2]};
    for (int e = 1; e <= 16; ++e) {
        if (e > 1) MulLimbs(p, r, p);
        for (int i = 0; i < 3; ++i) pw->limb[i][16 - e] = p[i];
    }
}

void Poly1305IfmaBlocks(Poly1305W64State* st, const Poly1305Powers44* pw, const uint8_t* m, size_t len) {
    size_t groups = len / 256;
    if (groups == 0) return;
    Lanes a, b;
    const __m512i lane0 = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, -1);
    a.h0 = _mm512_and_si512(lane0, _mm512_set1_epi64(int64_t(st->h0 & kMask44)));
    a.h1 = _mm512_and_si512(lane0, _mm512_set1_epi64(int64_t(((st->h0 >> 44) | (st->h1 << 20)) & kMask44)));
    a.h2 = _mm512_and_si512(lane0, _mm512_set1_epi64(int64_t((st->h1 >> 24) | (st->h2 << 40))));
    b.h0 = b.h1 = b.h2 = _mm512_setzero_si512();

    __m512i r16[3];
    for (int i = 0; i < 3; ++i) r16[i] = _mm512_set1_epi64(int64_t(pw->limb[i][0]));
    for (; groups > 1; --groups, m += 256) {
        AddBlocks(a, m);
        AddBlocks(b, m + 128);
        MulBy(a, r16);
        MulBy(b, r16);
    }
    AddBlocks(a, m);
    AddBlocks(b, m + 128);
    __m512i ra[3], rb[3];
    for (int i = 0; i < 3; ++i) {
        ra[i] = _mm512_load_si512(pw->limb[i]);
        rb[i] = _mm512_load_si512(pw->limb[i] + 8);
    }
    MulBy(a, ra);
    MulBy(b, rb);

    // The lanes summed and carried back into the 64-bit form.
    uint64_t s0 = uint64_t(_mm512_reduce_add_epi64(_mm512_add_epi64(a.h0, b.h0)));
    uint64_t s1 = uint64_t(_mm512_reduce_add_epi64(_mm512_add_epi64(a.h1, b.h1)));
    uint64_t s2 = uint64_t(_mm512_reduce_add_epi64(_mm512_add_epi64(a.h2, b.h2)));
    s1 += s0 >> 44;
    s0 &= kMask44;
    s2 += s1 >> 44;
    s1 &= kMask44;
    s0 += (s2 >> 42) * 5;
    s2 &= kMask42;
    U128 t = U128(s0) + (U128(s1) << 44);
    st->h0 = uint64_t(t);
    t = (t >> 64) + (U128(s2) << 24);
    st->h1 = uint64_t(t);
    st->h2 = uint64_t(t >> 64);
    _mm256_zeroupper();
}

}  // namespace netsdk::crypt::detail
