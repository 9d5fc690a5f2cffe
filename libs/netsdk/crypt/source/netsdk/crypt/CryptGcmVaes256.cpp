// Built with -mavx2 -mvaes -mvpclmulqdq (and AES-NI, PCLMULQDQ, SSSE3); reached only
// when the processor and system have them. Two blocks per instruction.
#include "CryptGcmNi.h"
#include "CryptGcmWide.h"

namespace netsdk::crypt::detail {

namespace {

// The 256-bit operations GcmWide is built on. With two blocks to a register, its sixteen-block
// step takes eight registers.
struct V256 {
    using T = __m256i;
    static constexpr int kBlocks = 2;
    static T Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void Store(void* p, T v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    static T Zero() { return _mm256_setzero_si256(); }
    static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
    static T Xor3(T a, T b, T c) { return _mm256_xor_si256(a, _mm256_xor_si256(b, c)); }
    static T Broadcast(__m128i v) { return _mm256_broadcastsi128_si256(v); }
    // The upper lane is zeroed, so the running hash is added to the first block and leaves the
    // second unchanged.
    static T Zext(__m128i v) { return _mm256_zextsi128_si256(v); }
    static T Reflect(T v) {
        // The shuffle works within each 128-bit lane: bytes are reversed inside a block while the
        // two blocks keep their places.
        return _mm256_shuffle_epi8(v, _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3,
                                                      4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    }
    template <int kImm>
    static T Clmul(T a, T b) {
        return _mm256_clmulepi64_epi128(a, b, kImm);
    }
    static T AesEnc(T a, T k) { return _mm256_aesenc_epi128(a, k); }
    static T AesEncLast(T a, T k) { return _mm256_aesenclast_epi128(a, k); }
    static T Add32(T a, T b) { return _mm256_add_epi32(a, b); }
    // Adds the products of both lanes; reduction is linear, so one Reduce on the sum serves them
    // all.
    static __m128i Fold(T v) { return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }
    static T CounterStart(__m128i ctr0) {
        // Arguments run from the highest word down, so the low lane starts at counter 2 and the
        // high lane at 3.
        return _mm256_add_epi32(Broadcast(ctr0), _mm256_set_epi32(0, 0, 0, 3, 0, 0, 0, 2));
    }
    // Each lane skips the block held by the other: 2, 3 becomes 4, 5.
    static T CounterStep() { return _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2); }
};

}  // namespace

void GcmVaes256Init(CryptGcmCtxT* ctx) { GcmWide<V256>::Init(ctx); }

void GcmVaes256Crypt(CryptGcmCtxT* ctx, int mode, uint8_t* out, const uint8_t* in, size_t length, const uint8_t* nonce,
                     const uint8_t* aad, size_t aadLength, uint8_t* tag) {
    GcmWide<V256>::Crypt(ctx, mode, out, in, length, nonce, aad, aadLength, tag);
}

}  // namespace netsdk::crypt::detail
