/*
 * Runs the AES rounds with processor instructions, for single blocks and for CBC in place. Round
 * keys are read straight from the context, so it must hold a schedule built with hw set, in the
 * right byte order and direction. The two CBC functions load iv once, carry the chain in a
 * register and store it back at the end. Nothing here tests the processor or the context; the
 * caller does that first.
 */
#include "CryptAesNi.h"

#include "CryptCpu.h"

#include <emmintrin.h>
#include <wmmintrin.h>

namespace netsdk::crypt::detail {

// Asks for the detected features, not the masked ones, so CryptAesEnableNi(0) does not change this
// answer.
bool CpuHasAesNi() { return (CpuFeaturesDetected() & kCpuAesNi) != 0; }

// Allows the AES intrinsics in the marked functions without enabling them for the whole build. The
// inline helpers need it as well as their callers.
#define NETSDK_AESNI __attribute__((target("aes,sse2")))

namespace {

// Round key r is words 4r to 4r + 3. The aligned load relies on round_keys being aligned to 16
// bytes in CryptAesKeyT.
NETSDK_AESNI inline __m128i RoundKey(const CryptAesKeyT* ctx, int r) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(ctx->round_keys + 4 * r));
}

NETSDK_AESNI inline __m128i Encrypt(const CryptAesKeyT* ctx, __m128i s) {
    const int nr = ctx->rounds;
    s = _mm_xor_si128(s, RoundKey(ctx, 0));
    // Each aesenc does a complete round including the key addition, so a 10-round key takes nine
    // of these and one aesenclast, which omits MixColumns.
    for (int r = 1; r < nr; ++r) s = _mm_aesenc_si128(s, RoundKey(ctx, r));
    return _mm_aesenclast_si128(s, RoundKey(ctx, nr));
}

// aesdec applies InvMixColumns before it adds the key, which is why the schedule transforms the
// inner round keys for decryption.
NETSDK_AESNI inline __m128i Decrypt(const CryptAesKeyT* ctx, __m128i s) {
    const int nr = ctx->rounds;
    s = _mm_xor_si128(s, RoundKey(ctx, nr));
    for (int r = nr - 1; r > 0; --r) s = _mm_aesdec_si128(s, RoundKey(ctx, r));
    return _mm_aesdeclast_si128(s, RoundKey(ctx, 0));
}

}  // namespace

NETSDK_AESNI void AesNiEncryptBlock(const CryptAesKeyT* ctx, const uint8_t* in, uint8_t* out) {
    // Caller buffers need no alignment, hence the unaligned load and store.
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Encrypt(ctx, s));
}

NETSDK_AESNI void AesNiDecryptBlock(const CryptAesKeyT* ctx, const uint8_t* in, uint8_t* out) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Decrypt(ctx, s));
}

NETSDK_AESNI void AesNiCbcEncrypt(CryptAesCtxT* ctx, uint8_t* buf, size_t blocks) {
    __m128i chain = _mm_load_si128(reinterpret_cast<const __m128i*>(ctx->iv));
    for (size_t i = 0; i < blocks; ++i) {
        __m128i* p = reinterpret_cast<__m128i*>(buf + 16 * i);
        // Each block's input depends on the previous ciphertext, so encryption has to go one block
        // at a time.
        chain = Encrypt(ctx, _mm_xor_si128(_mm_loadu_si128(p), chain));
        _mm_storeu_si128(p, chain);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->iv), chain);
}

NETSDK_AESNI void AesNiCbcDecrypt(CryptAesCtxT* ctx, uint8_t* buf, size_t blocks) {
    __m128i chain = _mm_load_si128(reinterpret_cast<const __m128i*>(ctx->iv));
    const int nr = ctx->rounds;
    size_t i = 0;
    // Eight blocks in flight: decryption does not chain through the cipher.
    for (; i + 8 <= blocks; i += 8) {
        __m128i* p = reinterpret_cast<__m128i*>(buf + 16 * i);
        // c keeps the eight ciphertext blocks, because the stores below overwrite them while they
        // are still needed for chaining.
        __m128i c[8], s[8];
        const __m128i k0 = RoundKey(ctx, nr);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            c[j] = _mm_loadu_si128(p + j);
            s[j] = _mm_xor_si128(c[j], k0);
        }
        for (int r = nr - 1; r > 0; --r) {
            const __m128i k = RoundKey(ctx, r);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) s[j] = _mm_aesdec_si128(s[j], k);
        }
        const __m128i kl = RoundKey(ctx, 0);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) s[j] = _mm_aesdeclast_si128(s[j], kl);
        // The first block of the group is XORed with the chain from before it, the other seven
        // with their predecessor's ciphertext in c.
        _mm_storeu_si128(p, _mm_xor_si128(s[0], chain));
#pragma GCC unroll 8
        for (int j = 1; j < 8; ++j) _mm_storeu_si128(p + j, _mm_xor_si128(s[j], c[j - 1]));
        chain = c[7];
    }
    // Takes the blocks left over: 19 blocks make two groups of eight and three single steps.
    for (; i < blocks; ++i) {
        __m128i* p = reinterpret_cast<__m128i*>(buf + 16 * i);
        const __m128i c = _mm_loadu_si128(p);
        _mm_storeu_si128(p, _mm_xor_si128(Decrypt(ctx, c), chain));
        chain = c;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->iv), chain);
}

}  // namespace netsdk::crypt::detail
