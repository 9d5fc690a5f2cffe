// Built with -mavx2; reached only when the processor and system have it.
// Poly1305 four blocks at a time on 26-bit limbs: lane k takes blocks k, k + 4, ...; every
// step multiplies the lanes by r^4 and the last one lane k by r^(4-k), so that the sum of
// the lanes is the serial result.
#include "CryptPoly1305W64.h"

#include <immintrin.h>

namespace netsdk::crypt::detail {

namespace {

constexpr uint64_t kMask26 = (uint64_t(1) << 26) - 1;

// Limbs below 2^26 (the second may be a little above) from the 64-bit form.
void ToLimbs(uint64_t lo, uint64_t hi, uint64_t top, uint64_t* l) {
    l[0] = lo & kMask26;
    l[1] = (lo >> 26) & kMask26;
    l[2] = ((lo >> 52) | (hi << 12)) & kMask26;
    l[3] = (hi >> 14) & kMask26;
    l[4] = (hi >> 40) | (top << 24);
}

void CarryLimbs(uint64_t* d) {
    uint64_t c;
    for (int i = 0; i < 4; ++i) {
        c = d[i] >> 26;
        d[i] &= kMask26;
        d[i + 1] += c;
    }
    c = d[4] >> 26;
    d[4] &= kMask26;
    d[0] += c * 5;
    c = d[0] >> 26;
    d[0] &= kMask26;
    d[1] += c;
}

// out = a * b mod 2^130 - 5, carried.
void MulLimbs(const uint64_t* a, const uint64_t* b, uint64_t* out) {
    uint64_t s[5], d[5];
    for (int i = 0; i < 5; ++i) s[i] = b[i] * 5;
    d[0] = a[0] * b[0] + a[1] * s[4] + a[2] * s[3] + a[3] * s[2] + a[4] * s[1];
    d[1] = a[0] * b[1] + a[1] * b[0] + a[2] * s[4] + a[3] * s[3] + a[4] * s[2];
    d[2] = a[0] * b[2] + a[1] * b[1] + a[2] * b[0] + a[3] * s[4] + a[4] * s[3];
    d[3] = a[0] * b[3] + a[1] * b[2] + a[2] * b[1] + a[3] * b[0] + a[4] * s[4];
    d[4] = a[0] * b[4] + a[1] * b[3] + a[2] * b[2] + a[3] * b[1] + a[4] * b[0];
    CarryLimbs(d);
    for (int i = 0; i < 5; ++i) out[i] = d[i];
}

inline __m256i Mul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }

// h = h * r per lane, carried; s = 5r. Inlined into the loop, so the lanes stay in
// registers rather than going through memory at every step.
__attribute__((always_inline)) inline void MulCarry(__m256i* h, const __m256i* r, const __m256i* s) {
    __m256i d[5];
    d[0] = _mm256_add_epi64(_mm256_add_epi64(Mul(h[0], r[0]), Mul(h[1], s[4])),
                            _mm256_add_epi64(_mm256_add_epi64(Mul(h[2], s[3]), Mul(h[3], s[2])), Mul(h[4], s[1])));
    d[1] = _mm256_add_epi64(_mm256_add_epi64(Mul(h[0], r[1]), Mul(h[1], r[0])),
                            _mm256_add_epi64(_mm256_add_epi64(Mul(h[2], s[4]), Mul(h[3], s[3])), Mul(h[4], s[2])));
    d[2] = _mm256_add_epi64(_mm256_add_epi64(Mul(h[0], r[2]), Mul(h[1], r[1])),
                            _mm256_add_epi64(_mm256_add_epi64(Mul(h[2], r[0]), Mul(h[3], s[4])), Mul(h[4], s[3])));
    d[3] = _mm256_add_epi64(_mm256_add_epi64(Mul(h[0], r[3]), Mul(h[1], r[2])),
                            _mm256_add_epi64(_mm256_add_epi64(Mul(h[2], r[1]), Mul(h[3], r[0])), Mul(h[4], s[4])));
    d[4] = _mm256_add_epi64(_mm256_add_epi64(Mul(h[0], r[4]), Mul(h[1], r[3])),
                            _mm256_add_epi64(_mm256_add_epi64(Mul(h[2], r[2]), Mul(h[3], r[1])), Mul(h[4], r[0])));
    // Two carry chains side by side: 0 to 1 to 2 to 3 and 3 to 4 to 0 to 1.
    const __m256i mask = _mm256_set1_epi64x(int64_t(kMask26));
    const auto carry = [&](int from, int to, bool fold) {
        const __m256i c = _mm256_srli_epi64(d[from], 26);
        d[from] = _mm256_and_si256(d[from], mask);
        d[to] = _mm256_add_epi64(d[to], fold ? _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)) : c);
    };
    carry(0, 1, false);
    carry(3, 4, false);
    carry(1, 2, false);
    carry(4, 0, true);
    carry(2, 3, false);
    carry(0, 1, false);
    carry(3, 4, false);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) h[i] = d[i];
}

// Adds the four 16-byte blocks at p, each with 2^128, in the lane order 0, 2, 1, 3.
__attribute__((always_inline)) inline void AddBlocks(__m256i* h, const uint8_t* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i lo = _mm256_unpacklo_epi64(a, b), hi = _mm256_unpackhi_epi64(a, b);
    const __m256i mask = _mm256_set1_epi64x(int64_t(kMask26));
    h[0] = _mm256_add_epi64(h[0], _mm256_and_si256(lo, mask));
    h[1] = _mm256_add_epi64(h[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
    h[2] = _mm256_add_epi64(
            h[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask));
    h[3] = _mm256_add_epi64(h[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
    h[4] = _mm256_add_epi64(h[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24)));
}

}  // namespace

void Poly1305PowersInit(const Poly1305W64State* st, Poly1305Powers* pw) {
    ToLimbs(st->r0, st->r1, 0, pw->p[0]);
    for (int k = 1; k < 8; ++k) MulLimbs(pw->p[k - 1], pw->p[0], pw->p[k]);
}

namespace {

// r^e for every lane, and 5 r^e.
inline void Broadcast(const Poly1305Powers* pw, int e, __m256i* r, __m256i* s) {
    for (int i = 0; i < 5; ++i) {
        r[i] = _mm256_set1_epi64x(int64_t(pw->p[e - 1][i]));
        s[i] = _mm256_add_epi64(r[i], _mm256_slli_epi64(r[i], 2));
    }
}

// The last step's powers of lanes holding blocks 0, 2, 1, 3 of a group of four that is
// followed by `after` more blocks.
inline void LastPowers(const Poly1305Powers* pw, int after, __m256i* r, __m256i* s) {
    for (int i = 0; i < 5; ++i) {
        r[i] = _mm256_set_epi64x(int64_t(pw->p[after][i]), int64_t(pw->p[after + 2][i]), int64_t(pw->p[after + 1][i]),
                                 int64_t(pw->p[after + 3][i]));
        s[i] = _mm256_add_epi64(r[i], _mm256_slli_epi64(r[i], 2));
    }
}

// The lanes summed and carried back into the 64-bit form.
void Collapse(const __m256i* a, const __m256i* b, Poly1305W64State* st) {
    uint64_t sum[5];
    for (int i = 0; i < 5; ++i) {
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), b ? _mm256_add_epi64(a[i], b[i]) : a[i]);
        sum[i] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    CarryLimbs(sum);
    // Limbs 0-3 below 2^26, so the 64-bit form is their bits side by side.
    for (int i = 1; i < 4; ++i) {
        sum[i + 1] += sum[i] >> 26;
        sum[i] &= kMask26;
    }
    st->h0 = sum[0] | (sum[1] << 26) | (sum[2] << 52);
    st->h1 = (sum[2] >> 12) | (sum[3] << 14) | (sum[4] << 40);
    st->h2 = sum[4] >> 24;
}

void StartLanes(const Poly1305W64State* st, __m256i* h) {
    uint64_t start[5];
    ToLimbs(st->h0, st->h1, st->h2, start);
    for (int i = 0; i < 5; ++i) h[i] = _mm256_set_epi64x(0, 0, 0, int64_t(start[i]));
}

}  // namespace

void Poly1305Avx2Blocks(Poly1305W64State* st, const Poly1305Powers* pw, const uint8_t* m, size_t len) {
    __m256i r[5], s[5];
    // Groups of eight blocks in two sets of lanes, so that two products are in flight.
    if (size_t octets = len / 128) {
        __m256i a[5], b[5];
        StartLanes(st, a);
        for (int i = 0; i < 5; ++i) b[i] = _mm256_setzero_si256();
        Broadcast(pw, 8, r, s);
        for (; octets > 1; --octets, m += 128) {
            AddBlocks(a, m);
            AddBlocks(b, m + 64);
            MulCarry(a, r, s);
            MulCarry(b, r, s);
        }
        AddBlocks(a, m);
        AddBlocks(b, m + 64);
        LastPowers(pw, 4, r, s);
        MulCarry(a, r, s);
        LastPowers(pw, 0, r, s);
        MulCarry(b, r, s);
        Collapse(a, b, st);
        m += 128;
    }
    _mm256_zeroupper();
}

}  // namespace netsdk::crypt::detail
