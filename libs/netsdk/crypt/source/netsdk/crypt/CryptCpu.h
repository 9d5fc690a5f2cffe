#pragma once
// Processor features of the crypto code's fast paths (private): read once with cpuid,
// then limited by a mask so the portable path can be forced.

#include <cstdint>

namespace netsdk::crypt::detail {

enum CpuFeature : uint32_t {
    kCpuAesNi = 1u << 0,   // AES-NI (with SSE2)
    kCpuPclmul = 1u << 1,  // PCLMULQDQ (with SSSE3)
    kCpuSsse3 = 1u << 2,
    kCpuAvx2 = 1u << 3,  // also enabled by the operating system
    kCpuBmi2 = 1u << 4,
    kCpuShaNi = 1u << 5,     // SHA extensions (with SSE4.1)
    kCpuAvx512Vl = 1u << 6,  // AVX-512 F and VL (with AVX2), the ZMM state saved by the system
    kCpuVaes = 1u << 7,      // VAES and VPCLMULQDQ (with AVX2, AES-NI and PCLMULQDQ)
    kCpuAvx512Bw = 1u << 8,  // AVX-512 BW (with VL)
    kCpuIfma = 1u << 9,      // AVX-512 IFMA (with VL)
    kCpuAll = (1u << 10) - 1,
};

// What the processor offers.
uint32_t CpuFeaturesDetected();
// The features the fast paths may use now: detected and allowed.
uint32_t CpuFeatures();
// Allows only the features in the mask (kCpuAll restores everything detected);
// returns the features in use afterwards. AES keys and GCM contexts pick their
// path when they are keyed.
uint32_t SetCpuFeatureMask(uint32_t mask);
// The allowed mask as last set.
uint32_t CpuFeatureMask();

}  // namespace netsdk::crypt::detail
