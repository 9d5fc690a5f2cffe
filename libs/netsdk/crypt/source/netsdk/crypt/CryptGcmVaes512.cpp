// Built with -mavx512f -mavx512vl -mavx512bw -mvaes -mvpclmulqdq (and AES-NI,
// PCLMULQDQ, SSSE3); reached only when the processor and system have them. Four blocks
// per instruction.
#include "CryptGcmNi.h"
#include "CryptGcmWide.h"

namespace netsdk::crypt::detail {

namespace {

// The 512-bit counterpart of V256. Four blocks to a register make four registers per sixteen-block
// step.
struct V512 {
    using T = __m512i;
    static constexpr int kBlocks = 4;
    static T Load(const void* p) { return _mm512_loadu_si512(p); }
    static void Store(void* p, T v) { _mm512_storeu_si512(p, v); }
    static T Zero() { return _mm512_setzero_si512(); }
    static T Xor(T a, T b) { return _mm512_xor_si512(a, b); }
    // 0x96 is the truth table of a three-way XOR: bits 1, 2, 4 and 7 are set, the indexes with an
    // odd number of ones (2 + 4 + 16 + 128 = 150).
    static T Xor3(T a, T b, T c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
    static T Broadcast(__m128i v) { return _mm512_broadcast_i32x4(v); }
    static T Zext(__m128i v) { return _mm512_zextsi128_si512(v); }
    static T Reflect(T v) {
        // The one reversal mask is repeated in all four lanes, since the shuffle cannot move bytes
        // across lanes.
        return _mm512_shuffle_epi8(v, Broadcast(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
    }
    template <int kImm>
    static T Clmul(T a, T b) {
        return _mm512_clmulepi64_epi128(a, b, kImm);
    }
    static T AesEnc(T a, T k) { return _mm512_aesenc_epi128(a, k); }
    static T AesEncLast(T a, T k) { return _mm512_aesenclast_epi128(a, k); }
    static T Add32(T a, T b) { return _mm512_add_epi32(a, b); }
    static __m128i Fold(T v) {
        // Halves are added twice, 512 to 256 to 128 bits, leaving the sum of the four lanes.
        const __m256i t = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
        return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
    }
    static T CounterStart(__m128i ctr0) {
        // From the low lane up the counters are 2, 3, 4, 5; one CounterStep makes them 6, 7, 8, 9.
        return _mm512_add_epi32(Broadcast(ctr0), _mm512_set_epi32(0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2));
    }
    static T CounterStep() { return _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4); }
};

}  // namespace

// Fills the same descending table as GcmVaes256Init, which GcmNiCrypt's ascending lookups do not
// match.
void GcmVaes512Init(CryptGcmCtxT* ctx) { GcmWide<V512>::Init(ctx); }

void GcmVaes512Crypt(CryptGcmCtxT* ctx, int mode, uint8_t* out, const uint8_t* in, size_t length, const uint8_t* nonce,
                     const uint8_t* aad, size_t aadLength, uint8_t* tag) {
    GcmWide<V512>::Crypt(ctx, mode, out, in, length, nonce, aad, aadLength, tag);
}

}  // namespace netsdk::crypt::detail
