// Built with -mssse3; reached only when the processor has it. Four blocks at once,
// one per lane.
#include "CryptChaChaVec.h"

#include <immintrin.h>

namespace netsdk::crypt::detail {

namespace {

inline __m128i Rot16(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline __m128i Rot8(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}
template <int N>
inline __m128i Rot(__m128i v) {
    return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

inline void Quarter(__m128i* x, int a, int b, int c, int d) {
    x[a] = _mm_add_epi32(x[a], x[b]);
    x[d] = Rot16(_mm_xor_si128(x[d], x[a]));
    x[c] = _mm_add_epi32(x[c], x[d]);
    x[b] = Rot<12>(_mm_xor_si128(x[b], x[c]));
    x[a] = _mm_add_epi32(x[a], x[b]);
    x[d] = Rot8(_mm_xor_si128(x[d], x[a]));
    x[c] = _mm_add_epi32(x[c], x[d]);
    x[b] = Rot<7>(_mm_xor_si128(x[b], x[c]));
}

inline void XorBlockWords(uint8_t* out, __m128i a, __m128i b, __m128i c, __m128i d) {
    // Lane i of a..d are words of block i: transpose to four rows of one block each.
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    const __m128i r[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                          _mm_unpackhi_epi64(t2, t3)};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        __m128i* p = reinterpret_cast<__m128i*>(out + 64 * i);
        _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), r[i]));
    }
}

}  // namespace

void ChaChaXorSsse3(const uint32_t* state, uint8_t* buf, size_t blocks) {
    uint32_t counter = state[12];
    for (; blocks >= 4; blocks -= 4, buf += 256, counter += 4) {
        __m128i in[16], x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) in[i] = _mm_set1_epi32(int(state[i]));
        in[12] = _mm_add_epi32(_mm_set1_epi32(int(counter)), _mm_set_epi32(3, 2, 1, 0));
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = in[i];
#pragma GCC unroll 2
        for (int r = 0; r < 10; ++r) {
            Quarter(x, 0, 4, 8, 12);
            Quarter(x, 1, 5, 9, 13);
            Quarter(x, 2, 6, 10, 14);
            Quarter(x, 3, 7, 11, 15);
            Quarter(x, 0, 5, 10, 15);
            Quarter(x, 1, 6, 11, 12);
            Quarter(x, 2, 7, 8, 13);
            Quarter(x, 3, 4, 9, 14);
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], in[i]);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) XorBlockWords(buf + 16 * g, x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
    }
}

void ChaChaBlockSsse3(const uint32_t* state, uint8_t* out) {
    // One block with a row of four words per register: the column rounds work on whole
    // rows, and rotating rows b, c and d by one, two and three words lines up the
    // diagonals.
    const __m128i* in = reinterpret_cast<const __m128i*>(state);
    const __m128i s0 = _mm_loadu_si128(in), s1 = _mm_loadu_si128(in + 1), s2 = _mm_loadu_si128(in + 2),
                  s3 = _mm_loadu_si128(in + 3);
    __m128i x[4] = {s0, s1, s2, s3};
    for (int r = 0; r < 10; ++r) {
        Quarter(x, 0, 1, 2, 3);
        x[1] = _mm_shuffle_epi32(x[1], 0x39);
        x[2] = _mm_shuffle_epi32(x[2], 0x4E);
        x[3] = _mm_shuffle_epi32(x[3], 0x93);
        Quarter(x, 0, 1, 2, 3);
        x[1] = _mm_shuffle_epi32(x[1], 0x93);
        x[2] = _mm_shuffle_epi32(x[2], 0x4E);
        x[3] = _mm_shuffle_epi32(x[3], 0x39);
    }
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_add_epi32(x[0], s0));
    _mm_storeu_si128(o + 1, _mm_add_epi32(x[1], s1));
    _mm_storeu_si128(o + 2, _mm_add_epi32(x[2], s2));
    _mm_storeu_si128(o + 3, _mm_add_epi32(x[3], s3));
}

}  // namespace netsdk::crypt::detail
