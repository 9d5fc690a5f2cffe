#pragma once
// The code paths of the crypto tests: the portable one and each processor extension
// this machine offers. A test binary run with NETSDK_TEST_CRYPT_PATH=<name> runs every
// test on that path; ForEachPath runs a body on each in one process.

#include "../source/netsdk/crypt/CryptCpu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cryptest {

namespace cpu = netsdk::crypt::detail;

struct CryptPath {
    const char* name;
    uint32_t mask;   // features the path may use
    uint32_t needs;  // features without which it is no separate path
};

constexpr uint32_t kAvx512 = cpu::kCpuAvx512Vl | cpu::kCpuAvx512Bw | cpu::kCpuIfma;

inline const std::vector<CryptPath>& AllPaths() {
    static const std::vector<CryptPath> paths = {
            {"portable", 0, 0},
            {"aesni-table-ghash", cpu::kCpuAesNi, cpu::kCpuAesNi},
            {"ssse3", cpu::kCpuAll & ~uint32_t(cpu::kCpuAvx2 | cpu::kCpuBmi2 | cpu::kCpuVaes | kAvx512),
             cpu::kCpuSsse3},
            // AVX2 and BMI2 without VAES, then with it on 256-bit registers.
            {"avx2", cpu::kCpuAll & ~uint32_t(cpu::kCpuVaes | kAvx512), cpu::kCpuAvx2},
            {"vaes256", cpu::kCpuAll & ~kAvx512, cpu::kCpuVaes},
            // Everything on 512-bit registers (VAES, VPCLMULQDQ and IFMA where present).
            {"avx512", cpu::kCpuAll, cpu::kCpuAvx512Vl},
            {"all", cpu::kCpuAll, 0},
    };
    return paths;
}

inline std::string MissingFeatures(uint32_t needs) {
    static const char* const names[] = {"aes-ni", "pclmulqdq", "ssse3",           "avx2",      "bmi2",
                                        "sha-ni", "avx-512vl", "vaes/vpclmulqdq", "avx-512bw", "avx-512ifma"};
    std::string s;
    const uint32_t missing = needs & ~cpu::CpuFeaturesDetected();
    for (int i = 0; i < 10; ++i)
        if (missing & (1u << i)) s += std::string(s.empty() ? "" : ", ") + names[i];
    return s;
}

// Restores the feature mask at the end of the scope.
class MaskScope {
public:
    MaskScope() : mSaved(cpu::CpuFeatureMask()) {}
    ~MaskScope() { cpu::SetCpuFeatureMask(mSaved); }
    MaskScope(const MaskScope&) = delete;
    MaskScope& operator=(const MaskScope&) = delete;

private:
    uint32_t mSaved;
};

// Runs body(path) with the features limited to each path the processor has; a path it
// lacks is reported and skipped.
template <typename Body>
void ForEachPath(Body body) {
    for (const CryptPath& p : AllPaths()) {
        const std::string missing = MissingFeatures(p.needs);
        if (!missing.empty()) {
            std::printf("[ SKIPPED  ] path %s: the processor lacks %s\n", p.name, missing.c_str());
            continue;
        }
        MaskScope scope;
        cpu::SetCpuFeatureMask(p.mask);
        SCOPED_TRACE(std::string("path ") + p.name);
        body(p);
    }
}

}  // namespace cryptest
