// Built with -mavx2 -mbmi2; reached only when the processor and system have them.
#include "CryptSha512Lanes.h"

namespace netsdk::crypt::detail {

namespace {

// Supplies the schedule's Sigma0 and Sigma1 for the shared SHA-512 code, which uses the 256-bit
// forms while two or more blocks remain and the 128-bit forms for an odd last block.
struct Avx2Ops {
    // AVX2 has no 64-bit vector rotate, so two opposite shifts are joined; the sigmas need three
    // instructions per rotation.
    static __m128i Ror(__m128i v, int n) { return _mm_or_si128(_mm_srli_epi64(v, n), _mm_slli_epi64(v, 64 - n)); }
    static __m256i Ror(__m256i v, int n) {
        return _mm256_or_si256(_mm256_srli_epi64(v, n), _mm256_slli_epi64(v, 64 - n));
    }
    static __m128i Sigma0(__m128i w) {
        return _mm_xor_si128(_mm_xor_si128(Ror(w, 1), Ror(w, 8)), _mm_srli_epi64(w, 7));
    }
    static __m128i Sigma1(__m128i w) {
        return _mm_xor_si128(_mm_xor_si128(Ror(w, 19), Ror(w, 61)), _mm_srli_epi64(w, 6));
    }
    static __m256i Sigma0(__m256i w) {
        return _mm256_xor_si256(_mm256_xor_si256(Ror(w, 1), Ror(w, 8)), _mm256_srli_epi64(w, 7));
    }
    static __m256i Sigma1(__m256i w) {
        return _mm256_xor_si256(_mm256_xor_si256(Ror(w, 19), Ror(w, 61)), _mm256_srli_epi64(w, 6));
    }
};

}  // namespace

void Sha512Avx2Compress(uint64_t* state, const uint8_t* data, size_t blocks) {
    Sha512VecCompress<Avx2Ops>(state, data, blocks);
}

}  // namespace netsdk::crypt::detail
