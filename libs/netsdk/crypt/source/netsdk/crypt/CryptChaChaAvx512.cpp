// Built with -mavx2 -mavx512f -mavx512vl; reached only when the processor and system
// have them. The eight-lane body with one-instruction rotations.
#include "CryptChaCha8Lanes.h"
#include "CryptChaChaVec.h"

namespace netsdk::crypt::detail {

namespace {

struct Avx512Rotates {
    static __m256i Rot16(__m256i v) { return _mm256_rol_epi32(v, 16); }
    static __m256i Rot12(__m256i v) { return _mm256_rol_epi32(v, 12); }
    static __m256i Rot8(__m256i v) { return _mm256_rol_epi32(v, 8); }
    static __m256i Rot7(__m256i v) { return _mm256_rol_epi32(v, 7); }
};

}  // namespace

void ChaChaXorAvx512(const uint32_t* state, uint8_t* buf, size_t blocks) {
    ChaChaXor8Lanes<Avx512Rotates>(state, buf, blocks);
}

}  // namespace netsdk::crypt::detail
