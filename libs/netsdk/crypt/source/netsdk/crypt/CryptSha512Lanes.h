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

// The last sixteen words of the schedule, two to a register (one block per 128-bit lane
// of V), oldest first. Fill(wk, t) puts the words of rounds t + 16 and t + 17 in place of
// the oldest and stores them with their constants into wk (kStride words per pair).
template <int kStride, typename Ops>
struct Ring {
    static auto Zero() {
        if constexpr (kStride == 2) return _mm_setzero_si128();
        else return _mm256_setzero_si256();
    }
    using V = decltype(Zero());
    V x0, x1, x2, x3, x4, x5, x6, x7;

    __attribute__((always_inline)) void Fill(uint64_t* wk, int t) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha512K + t + 16));
        V n;
        if constexpr (kStride == 2) {
            n = _mm_add_epi64(_mm_add_epi64(x0, Ops::Sigma0(_mm_alignr_epi8(x1, x0, 8))),
                              _mm_add_epi64(_mm_alignr_epi8(x5, x4, 8), Ops::Sigma1(x7)));
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + t + 16), _mm_add_epi64(n, k));
        } else {
            n = _mm256_add_epi64(_mm256_add_epi64(x0, Ops::Sigma0(_mm256_alignr_epi8(x1, x0, 8))),
                                 _mm256_add_epi64(_mm256_alignr_epi8(x5, x4, 8), Ops::Sigma1(x7)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 2 * (t + 16)),
                               _mm256_add_epi64(n, _mm256_broadcastsi128_si256(k)));
        }
        x0 = x1;
        x1 = x2;
        x2 = x3;
        x3 = x4;
        x4 = x5;
        x5 = x6;
        x6 = x7;
        x7 = n;
    }
};

// For rounds on words already in place.
struct NoSchedule {
    void Fill(uint64_t*, int) {}
};

// One round in assembly, every step one instruction in this order (the compiler regroups
// the sums and copies registers about): Ch as ((f ^ g) & e) ^ g, Maj as
// ((a ^ b) & (b ^ c)) ^ b with b ^ c carried in x from the last round and a ^ b left in y
// for the next. d becomes the new e and h the new a; d takes h + w early and Ch and Sigma1
// as each is ready, so that e reaches the new e in four steps.
// clang-format off
#define NETSDK_SHA512_ROUND(a, b, d, e, f, g, h, x, y, w) \
    "addq " #w "(%[w]), %[" #h "]\n\t"    \
    "movq %[" #f "], %[" #y "]\n\t"       \
    "rorxq $14, %[" #e "], %[s]\n\t"      \
    "xorq %[" #g "], %[" #y "]\n\t"       \
    "rorxq $18, %[" #e "], %[r]\n\t"      \
    "andq %[" #e "], %[" #y "]\n\t"       \
    "addq %[" #h "], %[" #d "]\n\t"       \
    "xorq %[r], %[s]\n\t"                 \
    "xorq %[" #g "], %[" #y "]\n\t"       \
    "rorxq $41, %[" #e "], %[r]\n\t"      \
    "addq %[" #y "], %[" #h "]\n\t"       \
    "addq %[" #y "], %[" #d "]\n\t"       \
    "xorq %[r], %[s]\n\t"                 \
    "movq %[" #a "], %[" #y "]\n\t"       \
    "addq %[s], %[" #h "]\n\t"            \
    "addq %[s], %[" #d "]\n\t"            \
    "xorq %[" #b "], %[" #y "]\n\t"       \
    "rorxq $28, %[" #a "], %[s]\n\t"      \
    "andq %[" #y "], %[" #x "]\n\t"       \
    "rorxq $34, %[" #a "], %[r]\n\t"      \
    "xorq %[" #b "], %[" #x "]\n\t"       \
    "xorq %[r], %[s]\n\t"                 \
    "rorxq $39, %[" #a "], %[r]\n\t"      \
    "addq %[" #x "], %[" #h "]\n\t"       \
    "xorq %[r], %[s]\n\t"                 \
    "addq %[s], %[" #h "]\n\t"

// Eight rounds, after which every value is back in its register; w[k * kStride + j] holds
// the words (plus constants) of rounds 2k + j.
#define NETSDK_SHA512_EIGHT(w0, w1, w2, w3, w4, w5, w6, w7)                                      \
    __asm__(NETSDK_SHA512_ROUND(a, b, d, e, f, g, h, x, y, w0)                                \
            NETSDK_SHA512_ROUND(h, a, c, d, e, f, g, y, x, w1)                                \
            NETSDK_SHA512_ROUND(g, h, b, c, d, e, f, x, y, w2)                                \
            NETSDK_SHA512_ROUND(f, g, a, b, c, d, e, y, x, w3)                                \
            NETSDK_SHA512_ROUND(e, f, h, a, b, c, d, x, y, w4)                                \
            NETSDK_SHA512_ROUND(d, e, g, h, a, b, c, y, x, w5)                                \
            NETSDK_SHA512_ROUND(c, d, f, g, h, a, b, x, y, w6)                                \
            NETSDK_SHA512_ROUND(b, c, e, f, g, h, a, y, x, w7)                                \
            : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [d] "+r"(d), [e] "+r"(e), [f] "+r"(f),   \
              [g] "+r"(g), [h] "+r"(h), [x] "+r"(bxc), [y] "=&r"(axb), [s] "=&r"(s),          \
              [r] "=&r"(r)                                                                    \
            : [w] "r"(w), "m"(*reinterpret_cast<const uint64_t(*)[3 * kStride + 2]>(w))       \
            : "cc")
// clang-format on

template <int kStride>
__attribute__((always_inline)) inline void EightRounds(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t& e,
                                                       uint64_t& f, uint64_t& g, uint64_t& h, uint64_t& bxc,
                                                       const uint64_t* w) {
    static_assert(kStride == 2 || kStride == 4);
    uint64_t axb, s, r;
    if constexpr (kStride == 2) NETSDK_SHA512_EIGHT(0, 8, 16, 24, 32, 40, 48, 56);
    else NETSDK_SHA512_EIGHT(0, 8, 32, 40, 64, 72, 96, 104);
}

#undef NETSDK_SHA512_EIGHT
#undef NETSDK_SHA512_ROUND

// The 80 rounds over wk (schedule words plus round constants, wk[stride * (t / 2) +
// t % 2]); the ring, if it schedules, fills the words sixteen rounds ahead of their use.
// The ring is a local copy, so that it stays in registers.
template <int kStride, typename R>
__attribute__((always_inline)) inline void Rounds(uint64_t* state, uint64_t* wk, R ring) {
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    uint64_t bxc = b ^ c;
    // Looped sixteen rounds at a time, so that the code stays within the processor's cache
    // of decoded instructions; the schedule runs sixteen words ahead of its use.
    for (int t = 0; t < 64; t += 16) {
#pragma GCC unroll 2
        for (int half = 0; half < 16; half += 8) {
#pragma GCC unroll 4
            for (int i = half; i < half + 8; i += 2) ring.Fill(wk, t + i);
            EightRounds<kStride>(a, b, c, d, e, f, g, h, bxc, wk + kStride * (t + half) / 2);
        }
    }
    EightRounds<kStride>(a, b, c, d, e, f, g, h, bxc, wk + kStride * 32);
    EightRounds<kStride>(a, b, c, d, e, f, g, h, bxc, wk + kStride * 36);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

template <typename Ops>
void Sha512VecCompress(uint64_t* state, const uint8_t* data, size_t blocks) {
    // Two blocks at once: one per 128-bit lane of the schedule; the second block's
    // rounds then run on the finished words.
    const __m256i bswap4 = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                           14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    for (; blocks >= 2; blocks -= 2, data += 256) {
        alignas(32) uint64_t wk[160];  // per pair of rounds: two words of each block
        __m256i m[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            m[k] = _mm256_shuffle_epi8(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(data + 128) + k,
                                                           reinterpret_cast<const __m128i*>(data) + k),
                                       bswap4);
            const __m256i kk =
                    _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSha512K + 2 * k)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * k), _mm256_add_epi64(m[k], kk));
        }
        Rounds<4>(state, wk, Ring<4, Ops>{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]});
        Rounds<4>(state, wk + 2, NoSchedule());
    }
    _mm256_zeroupper();

    const __m128i bswap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    for (; blocks > 0; --blocks, data += 128) {
        alignas(16) uint64_t wk[80];
        __m128i m[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            m[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + k), bswap);
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * k),
                            _mm_add_epi64(m[k], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha512K + 2 * k))));
        }
        Rounds<2>(state, wk, Ring<2, Ops>{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]});
    }
}

}  // namespace
}  // namespace netsdk::crypt::detail
