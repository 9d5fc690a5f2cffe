// The routines on 256- and 512-bit registers leave the upper halves clean: legacy SSE code
// that runs after them (the SHA extensions, AES-NI) otherwise pays for the dirty state on
// every instruction. The processor reports the state with xgetbv ECX=1 (XINUSE).
#include <netsdk/crypt/CryptChaCha.h>
#include <netsdk/crypt/CryptGcm.h>
#include <netsdk/crypt/CryptHash.h>

#include "CryptPaths.h"

#include <cpuid.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace cryptest;

namespace {

// XINUSE bits of the upper halves of ymm0-15 and of zmm0-15's upper 256 bits.
constexpr uint64_t kYmmUpper = 1u << 2, kZmmHi256 = 1u << 6;

bool HasXinuse() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(0xd, 1, &a, &b, &c, &d)) return false;
    return (a >> 2) & 1;  // xgetbv with ECX=1
}

inline uint64_t Xinuse() {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    return lo | uint64_t(hi) << 32;
}

// The upper-state bits right after fn returns, from a clean start.
uint64_t UpperStateAfter(const std::function<void()>& fn) {
    __asm__ volatile("vzeroupper" ::: "memory");
    fn();
    return Xinuse() & (kYmmUpper | kZmmHi256);
}

struct Routine {
    const char* name;
    std::function<void()> run;
};

std::vector<Routine> Routines() {
    static uint8_t key[32] = {1, 2, 3}, nonce[12] = {4}, aad[13] = {5}, data[4096];
    return {
            {"sha-512",
             [] {
                 uint8_t out[64];
                 CryptHashCtxT ctx;
                 CryptHashInit(&ctx, CRYPT_HASH_SHA512);
                 CryptHashUpdate(&ctx, data, 1024);
                 CryptHashFinal(&ctx);
                 std::memcpy(out, ctx.digest, sizeof(out));
             }},
            {"chacha20",
             [] {
                 CryptChaChaCtxT ctx;
                 CryptChaChaInit(&ctx, key, 32);
                 CryptChaChaEncrypt(&ctx, data, sizeof(data), nonce, 12, nullptr, 0, nullptr, 0);
             }},
            {"chacha20 with its last blocks in rows",
             [] {
                 CryptChaChaCtxT ctx;
                 CryptChaChaInit(&ctx, key, 32);
                 CryptChaChaEncrypt(&ctx, data, 1000, nonce, 12, nullptr, 0, nullptr, 0);
             }},
            {"chacha20-poly1305 seal and open",
             [] {
                 uint8_t tag[16];
                 CryptChaChaCtxT ctx;
                 CryptChaChaInit(&ctx, key, 32);
                 CryptChaChaEncrypt(&ctx, data, sizeof(data), nonce, 12, aad, 13, tag, 16);
                 CryptChaChaDecrypt(&ctx, data, sizeof(data), nonce, 12, aad, 13, tag, 16);
             }},
            {"aes-gcm seal and open",
             [] {
                 uint8_t tag[16];
                 auto ctx = std::make_unique<CryptGcmCtxT>();
                 CryptGcmInit(ctx.get(), key, 32);
                 CryptGcmEncrypt(ctx.get(), data, sizeof(data), nonce, 12, aad, 13, tag, 16);
                 CryptGcmDecrypt(ctx.get(), data, sizeof(data), nonce, 12, aad, 13, tag, 16);
             }},
    };
}

TEST(CryptVectorState, RoutinesOnWideRegistersLeaveTheUpperStateClean) {
    if (!(cpu::CpuFeaturesDetected() & cpu::kCpuAvx2)) GTEST_SKIP() << "the processor lacks avx2";
    if (!HasXinuse()) GTEST_SKIP() << "the processor lacks xgetbv with ECX=1 (XINUSE)";
    // The reading itself: a 256-bit write left as it is shows as dirty.
    __asm__ volatile("vpcmpeqd %%ymm0, %%ymm0, %%ymm0" ::: "xmm0");
    const bool tracked = (Xinuse() & kYmmUpper) != 0;
    __asm__ volatile("vzeroupper" ::: "memory");
    if (!tracked) GTEST_SKIP() << "the processor (or its hypervisor) does not report the upper state";

    bool ranAvx512 = false;
    ForEachPath([&](const CryptPath& path) {
        if (!(path.needs & (cpu::kCpuAvx2 | cpu::kCpuVaes | cpu::kCpuAvx512Vl))) return;
        ranAvx512 |= (path.needs & cpu::kCpuAvx512Vl) != 0;
        for (const Routine& r : Routines()) EXPECT_EQ(UpperStateAfter(r.run), 0u) << r.name << " on path " << path.name;
    });
    if (!ranAvx512) GTEST_SKIP() << "the processor lacks avx-512vl: only the 256-bit routines were checked";
}

}  // namespace
