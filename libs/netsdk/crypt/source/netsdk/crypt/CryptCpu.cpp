/*
 * Queries cpuid once, on the first call that needs it, and keeps the result as a kCpu bit set for
 * the rest of the process. Each query then ANDs that fixed set with an atomic mask, so the mask
 * can hide a feature but not add one. Detect sets its bits in order, because later ones test
 * earlier ones.
 */
#include "CryptCpu.h"

#include <atomic>
#include <cpuid.h>

namespace netsdk::crypt::detail {

namespace {

uint32_t Detect() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const bool sse2 = (d >> 26) & 1;
    const bool pclmul = (c >> 1) & 1;
    const bool ssse3 = (c >> 9) & 1;
    const bool sse41 = (c >> 19) & 1;
    const bool aes = (c >> 25) & 1;
    const bool osxsave = (c >> 27) & 1;
    const bool avx = (c >> 28) & 1;
    bool ymm = false, zmm = false;
    // xgetbv raises an invalid-opcode fault unless the system has set OSXSAVE, so this test has to
    // come first.
    if (osxsave && avx) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymm = (lo & 6) == 6;        // XMM and YMM state saved by the system
        zmm = (lo & 0xE6) == 0xE6;  // and the opmask and ZMM state
    }
    unsigned b7 = 0, c7 = 0;
    // A leaf above the processor's maximum may return unrelated data; b7 and c7 then stay zero and
    // the leaf 7 features read as absent.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        unsigned a7 = 0, d7 = 0;
        __cpuid_count(7, 0, a7, b7, c7, d7);
    }
    uint32_t f = 0;
    if (sse2 && aes) f |= kCpuAesNi;
    if (sse2 && ssse3) f |= kCpuSsse3;
    if (sse2 && ssse3 && pclmul) f |= kCpuPclmul;
    if (ymm && ((b7 >> 5) & 1)) f |= kCpuAvx2;
    if ((b7 >> 8) & 1) f |= kCpuBmi2;
    if (sse2 && ssse3 && sse41 && ((b7 >> 29) & 1)) f |= kCpuShaNi;
    if ((f & kCpuAvx2) && zmm && ((b7 >> 16) & 1) && ((b7 >> 31) & 1)) f |= kCpuAvx512Vl;
    const bool bw = (b7 >> 30) & 1, vaes = (c7 >> 9) & 1, vpclmul = (c7 >> 10) & 1;
    if ((f & kCpuAvx2) && (f & kCpuAesNi) && (f & kCpuPclmul) && vaes && vpclmul) f |= kCpuVaes;
    if ((f & kCpuAvx512Vl) && bw) f |= kCpuAvx512Bw;
    if ((f & kCpuAvx512Vl) && ((b7 >> 21) & 1)) f |= kCpuIfma;
    return f;
}

// Relaxed access is enough: the mask publishes no other data.
std::atomic<uint32_t> sMask{kCpuAll};

}  // namespace

uint32_t CpuFeaturesDetected() {
    static const uint32_t detected = Detect();
    return detected;
}

uint32_t CpuFeatures() { return CpuFeaturesDetected() & sMask.load(std::memory_order_relaxed); }

uint32_t SetCpuFeatureMask(uint32_t mask) {
    sMask.store(mask & kCpuAll, std::memory_order_relaxed);
    return CpuFeatures();
}

uint32_t CpuFeatureMask() { return sMask.load(std::memory_order_relaxed); }

}  // namespace netsdk::crypt::detail
