// Built with -mavx2; reached only when the processor and system have it.
// Eight blocks at once, one per lane.
#include "CryptChaCha8Lanes.h"
#include "CryptChaChaVec.h"

namespace netsdk::crypt::detail {

namespace {

// Byte shuffles for the whole-byte rotations, shifts for the others.
struct Avx2Rotates {
    static __m256i Rot16(__m256i v) {
        return _mm256_shuffle_epi8(v, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                      14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
    }
    static __m256i Rot8(__m256i v) {
        return _mm256_shuffle_epi8(v, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12,
                                                      15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
    }
    static __m256i Rot12(__m256i v) { return _mm256_or_si256(_mm256_slli_epi32(v, 12), _mm256_srli_epi32(v, 20)); }
    static __m256i Rot7(__m256i v) { return _mm256_or_si256(_mm256_slli_epi32(v, 7), _mm256_srli_epi32(v, 25)); }
};

}  // namespace

void ChaChaXorAvx2(const uint32_t* state, uint8_t* buf, size_t blocks) {
    ChaChaXor8Lanes<Avx2Rotates>(state, buf, blocks);
}

}  // namespace netsdk::crypt::detail
