#pragma once
// The eight-lane ChaCha20 body (private), included by the files built for AVX2 and for
// AVX-512VL; internal linkage keeps each file's copy, built for its own extensions, apart.
// Rotates supplies Rot16, Rot12, Rot8 and Rot7 on 256-bit vectors.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace netsdk::crypt::detail {
namespace {

template <typename Rotates>
inline void Quarter(__m256i* x, int a, int b, int c, int d) {
    x[a] = _mm256_add_epi32(x[a], x[b]);
    x[d] = Rotates::Rot16(_mm256_xor_si256(x[d], x[a]));
    x[c] = _mm256_add_epi32(x[c], x[d]);
    x[b] = Rotates::Rot12(_mm256_xor_si256(x[b], x[c]));
    x[a] = _mm256_add_epi32(x[a], x[b]);
    x[d] = Rotates::Rot8(_mm256_xor_si256(x[d], x[a]));
    x[c] = _mm256_add_epi32(x[c], x[d]);
    x[b] = Rotates::Rot7(_mm256_xor_si256(x[b], x[c]));
}

inline void XorRow(uint8_t* p, __m128i v) {
    __m128i* q = reinterpret_cast<__m128i*>(p);
    _mm_storeu_si128(q, _mm_xor_si128(_mm_loadu_si128(q), v));
}

// Lane i of a..d are words of block i; each 128-bit half transposes to four rows.
inline void XorBlockWords(uint8_t* out, __m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
    const __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
    const __m256i r[4] = {_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1), _mm256_unpacklo_epi64(t2, t3),
                          _mm256_unpackhi_epi64(t2, t3)};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        XorRow(out + 64 * i, _mm256_castsi256_si128(r[i]));
        XorRow(out + 64 * (i + 4), _mm256_extracti128_si256(r[i], 1));
    }
}

// XORs the key stream of `blocks` blocks (a multiple of 8), counter state[12] on, into buf.
template <typename Rotates>
void ChaChaXor8Lanes(const uint32_t* state, uint8_t* buf, size_t blocks) {
    uint32_t counter = state[12];
    for (; blocks >= 8; blocks -= 8, buf += 512, counter += 8) {
        const __m256i lanes =
                _mm256_add_epi32(_mm256_set1_epi32(int(counter)), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
        __m256i x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(int(state[i]));
        x[12] = lanes;
#pragma GCC unroll 2
        for (int r = 0; r < 10; ++r) {
            Quarter<Rotates>(x, 0, 4, 8, 12);
            Quarter<Rotates>(x, 1, 5, 9, 13);
            Quarter<Rotates>(x, 2, 6, 10, 14);
            Quarter<Rotates>(x, 3, 7, 11, 15);
            Quarter<Rotates>(x, 0, 5, 10, 15);
            Quarter<Rotates>(x, 1, 6, 11, 12);
            Quarter<Rotates>(x, 2, 7, 8, 13);
            Quarter<Rotates>(x, 3, 4, 9, 14);
        }
        // The input words are broadcast from memory again rather than kept in registers
        // through the rounds, which have none to spare.
        __asm__ __volatile__("" : : "r"(state) : "memory");
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], i == 12 ? lanes : _mm256_set1_epi32(int(state[i])));
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) XorBlockWords(buf + 16 * g, x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
    }
    _mm256_zeroupper();
}

}  // namespace
}  // namespace netsdk::crypt::detail
