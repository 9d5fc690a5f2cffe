#pragma once
// GHASH and AES helpers on 128-bit registers (private), included by the files built for
// AES-NI and PCLMULQDQ; internal linkage keeps each file's copy apart. Field elements are
// kept byte-reflected, as the carry-less products want them.

#include <netsdk/crypt/CryptAes.h>

#include <immintrin.h>

namespace netsdk::crypt::detail {
namespace {

inline __m128i Reflect(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

inline __m128i RoundKey(const CryptAesKeyT* k, int r) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(k->round_keys + 4 * r));
}

// Unreduced 256-bit carry-less product of two reflected elements, added into lo:hi.
inline void MulAdd(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

// Reduces lo:mid:hi modulo the field polynomial (in the reflected order, which
// needs the product shifted left one bit first).
inline __m128i Reduce(__m128i lo, __m128i mid, __m128i hi) {
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));

    __m128i t7 = _mm_srli_epi32(lo, 31);
    __m128i t8 = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    const __m128i t9 = _mm_srli_si128(t7, 12);
    t8 = _mm_slli_si128(t8, 4);
    t7 = _mm_slli_si128(t7, 4);
    lo = _mm_or_si128(lo, t7);
    hi = _mm_or_si128(hi, t8);
    hi = _mm_or_si128(hi, t9);

    t7 = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    t8 = _mm_srli_si128(t7, 4);
    t7 = _mm_slli_si128(t7, 12);
    lo = _mm_xor_si128(lo, t7);
    __m128i t2 = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    t2 = _mm_xor_si128(t2, t8);
    lo = _mm_xor_si128(lo, t2);
    return _mm_xor_si128(hi, lo);
}

inline __m128i Mul(__m128i a, __m128i b) {
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    MulAdd(a, b, lo, mid, hi);
    return Reduce(lo, mid, hi);
}

inline __m128i Encrypt(const CryptAesKeyT* k, __m128i s) {
    s = _mm_xor_si128(s, RoundKey(k, 0));
    for (int r = 1; r < k->rounds; ++r) s = _mm_aesenc_si128(s, RoundKey(k, r));
    return _mm_aesenclast_si128(s, RoundKey(k, k->rounds));
}

}  // namespace
}  // namespace netsdk::crypt::detail
