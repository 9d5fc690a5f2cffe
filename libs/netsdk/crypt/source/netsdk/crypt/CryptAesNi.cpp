#include "CryptAesNi.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>

namespace netsdk::crypt::detail {

bool CpuHasAesNi() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse2 = (d >> 26) & 1;
    const bool aes = (c >> 25) & 1;
    return sse2 && aes;
}

#define NETSDK_AESNI __attribute__((target("aes,sse2")))

namespace {

NETSDK_AESNI inline __m128i RoundKey(const CryptAesKeyT* ctx, int r) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(ctx->round_keys + 4 * r));
}

NETSDK_AESNI inline __m128i Encrypt(const CryptAesKeyT* ctx, __m128i s) {
    const int nr = ctx->rounds;
    s = _mm_xor_si128(s, RoundKey(ctx, 0));
    for (int r = 1; r < nr; ++r) s = _mm_aesenc_si128(s, RoundKey(ctx, r));
    return _mm_aesenclast_si128(s, RoundKey(ctx, nr));
}

NETSDK_AESNI inline __m128i Decrypt(const CryptAesKeyT* ctx, __m128i s) {
    const int nr = ctx->rounds;
    s = _mm_xor_si128(s, RoundKey(ctx, nr));
    for (int r = nr - 1; r > 0; --r) s = _mm_aesdec_si128(s, RoundKey(ctx, r));
    return _mm_aesdeclast_si128(s, RoundKey(ctx, 0));
}

}  // namespace

NETSDK_AESNI void AesNiEncryptBlock(const CryptAesKeyT* ctx, const uint8_t* in, uint8_t* out) {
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
        chain = Encrypt(ctx, _mm_xor_si128(_mm_loadu_si128(p), chain));
        _mm_storeu_si128(p, chain);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->iv), chain);
}

NETSDK_AESNI void AesNiCbcDecrypt(CryptAesCtxT* ctx, uint8_t* buf, size_t blocks) {
    __m128i chain = _mm_load_si128(reinterpret_cast<const __m128i*>(ctx->iv));
    for (size_t i = 0; i < blocks; ++i) {
        __m128i* p = reinterpret_cast<__m128i*>(buf + 16 * i);
        const __m128i c = _mm_loadu_si128(p);
        _mm_storeu_si128(p, _mm_xor_si128(Decrypt(ctx, c), chain));
        chain = c;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(ctx->iv), chain);
}

}  // namespace netsdk::crypt::detail
