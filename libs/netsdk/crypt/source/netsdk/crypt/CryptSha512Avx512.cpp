// Built with -mavx2 -mbmi2 -mavx512f -mavx512vl; reached only when the processor and
// system have them. The schedule's rotations are one instruction each and its three-way
// xors one ternary-logic instruction, which leaves more of the vector ports to the rounds.
#include "CryptSha512Lanes.h"

namespace netsdk::crypt::detail {

namespace {

constexpr int kXor3 = 0x96;  // a ^ b ^ c as a ternary-logic table

struct Avx512Ops {
    static __m128i Sigma0(__m128i w) {
        return _mm_ternarylogic_epi64(_mm_ror_epi64(w, 1), _mm_ror_epi64(w, 8), _mm_srli_epi64(w, 7), kXor3);
    }
    static __m128i Sigma1(__m128i w) {
        return _mm_ternarylogic_epi64(_mm_ror_epi64(w, 19), _mm_ror_epi64(w, 61), _mm_srli_epi64(w, 6), kXor3);
    }
    static __m256i Sigma0(__m256i w) {
        return _mm256_ternarylogic_epi64(_mm256_ror_epi64(w, 1), _mm256_ror_epi64(w, 8), _mm256_srli_epi64(w, 7),
                                         kXor3);
    }
    static __m256i Sigma1(__m256i w) {
        return _mm256_ternarylogic_epi64(_mm256_ror_epi64(w, 19), _mm256_ror_epi64(w, 61), _mm256_srli_epi64(w, 6),
                                         kXor3);
    }
};

}  // namespace

void Sha512Avx512Compress(uint64_t* state, const uint8_t* data, size_t blocks) {
    Sha512VecCompress<Avx512Ops>(state, data, blocks);
}

}  // namespace netsdk::crypt::detail
