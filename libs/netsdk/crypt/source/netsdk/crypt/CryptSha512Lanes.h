#pragma once
// SHA-512 with the message schedule two words at a time in vector registers, run between
// the rounds, and rorx rotations in the rounds (private). Included by the files built for
// AVX2 and for AVX-512VL; internal linkage keeps each file's copy, built for its own
// extensions, apart. Ops supplies the schedule's Sigma0 and Sigma1 on 128- and 256-bit
// vectors.

#include "CryptShaNi.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace netsdk::crypt::detail {
namespace {

inline uint64_t Ror(uint64_t v, int n) { return (v >> n) | (v << (64 - n)); }

// Words t, t + 1 of the schedule from the ring x of the last sixteen (x[k] holds words
// 2k, 2k + 1 modulo 16, of one block per 128-bit lane); j = t / 2 mod 8.
template <typename Ops>
inline __m128i NextPair(const __m128i* x, int j) {
    const __m128i w16 = x[j];
    const __m128i w15 = _mm_alignr_epi8(x[(j + 1) & 7], x[j], 8);
    const __m128i w7 = _mm_alignr_epi8(x[(j + 5) & 7], x[(j + 4) & 7], 8);
    const __m128i w2 = x[(j + 7) & 7];
    return _mm_add_epi64(_mm_add_epi64(w16, Ops::Sigma0(w15)), _mm_add_epi64(w7, Ops::Sigma1(w2)));
}

template <typename Ops>
inline __m256i NextPair(const __m256i* x, int j) {
    const __m256i w16 = x[j];
    const __m256i w15 = _mm256_alignr_epi8(x[(j + 1) & 7], x[j], 8);
    const __m256i w7 = _mm256_alignr_epi8(x[(j + 5) & 7], x[(j + 4) & 7], 8);
    const __m256i w2 = x[(j + 7) & 7];
    return _mm256_add_epi64(_mm256_add_epi64(w16, Ops::Sigma0(w15)), _mm256_add_epi64(w7, Ops::Sigma1(w2)));
}

// The 80 rounds over wk (schedule words plus round constants, wk[stride * (t / 2) +
// t % 2]); before every even round t below 64, schedule(t, t / 2 % 8) may fill the words
// of round t + 16.
template <int kStride, typename Schedule>
inline void Rounds(uint64_t* state, const uint64_t* wk, Schedule schedule) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    // Maj(a, b, c) is (a & (b ^ c)) + (b & c), the two terms having no bit in common: one
    // step of it waits on a, and the sums of a round are ordered by when their terms are
    // ready, so that the paths from e to e and from a to a are Sigma and one add each.
    uint64_t bxc = b ^ c, bnc = b & c;  // carried into the next round's majority
    // Sixteen rounds unrolled, in which the renaming of each round is fixed and the
    // schedule, sixteen words ahead of its use, runs beside the rounds; looped, so that the
    // code stays within the processor's cache of decoded instructions.
    const auto sixteen = [&](const uint64_t* w, auto&& pairs) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if ((i & 1) == 0) pairs(i);
            const uint64_t hk = h + w[kStride * (i / 2) + (i & 1)];
            const uint64_t hdk = hk + d;
            const uint64_t ch = ((f ^ g) & e) ^ g;
            const uint64_t s1 = Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41);
            const uint64_t t1 = (hk + ch) + s1;
            const uint64_t s0 = Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39);
            const uint64_t tb = t1 + bnc;
            bnc = a & b;
            const uint64_t anew = (tb + (a & bxc)) + s0;
            bxc = a ^ b;
            h = g;
            g = f;
            f = e;
            e = (hdk + ch) + s1;
            d = c;
            c = b;
            b = a;
            a = anew;
        }
    };
    for (int t = 0; t < 64; t += 16) sixteen(wk + kStride * t / 2, [&](int i) { schedule(t + i, i / 2); });
    sixteen(wk + kStride * 32, [](int) {});
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// The rounds read the words back from memory rather than moving them out of the
// vector registers one by one; only wk is named, so the schedule's ring stays in registers.
template <size_t kWords>
inline void ToMemory(uint64_t (&wk)[kWords]) {
    __asm__ __volatile__("" : "+m"(wk));
}

template <typename Ops>
void Sha512VecCompress(uint64_t* state, const uint8_t* data, size_t blocks) {
    // Two blocks at once: one per 128-bit lane of the schedule; the second block's
    // rounds then run on the finished words.
    const __m256i bswap4 = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                           14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    for (; blocks >= 2; blocks -= 2, data += 256) {
        __m256i x[8];
        alignas(32) uint64_t wk[160];  // per pair of rounds: two words of each block
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const __m256i m = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(data + 128) + k,
                                                  reinterpret_cast<const __m128i*>(data) + k);
            x[k] = _mm256_shuffle_epi8(m, bswap4);
            const __m256i kk =
                    _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSha512K + 2 * k)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * k), _mm256_add_epi64(x[k], kk));
        }
        ToMemory(wk);
        Rounds<4>(state, wk, [&](int t, int j) {
            x[j] = NextPair<Ops>(x, j);
            const __m256i kk =
                    _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSha512K + t + 16)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 2 * (t + 16)), _mm256_add_epi64(x[j], kk));
            ToMemory(wk);
        });
        Rounds<4>(state, wk + 2, [](int, int) {});
    }
    _mm256_zeroupper();

    const __m128i bswap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    for (; blocks > 0; --blocks, data += 128) {
        __m128i x[8];
        alignas(16) uint64_t wk[80];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            x[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + k), bswap);
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * k),
                            _mm_add_epi64(x[k], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha512K + 2 * k))));
        }
        ToMemory(wk);
        Rounds<2>(state, wk, [&](int t, int j) {
            x[j] = NextPair<Ops>(x, j);
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + t + 16),
                            _mm_add_epi64(x[j], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha512K + t + 16))));
            ToMemory(wk);
        });
    }
}

}  // namespace
}  // namespace netsdk::crypt::detail
