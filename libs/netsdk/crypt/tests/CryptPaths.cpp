/*
 * Pins the whole test run to one crypto path by setting that path's CPU feature mask before the
 * first test, if an environment variable names it; an unset or empty variable changes nothing, and
 * an unknown name fails.
 */
#include "CryptPaths.h"

#include <cstdlib>
#include <cstring>

namespace {

// Limits the whole run to the path named in NETSDK_TEST_CRYPT_PATH.
class PathEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* name = std::getenv("NETSDK_TEST_CRYPT_PATH");
        if (!name || !*name) return;
        for (const cryptest::CryptPath& p : cryptest::AllPaths()) {
            if (std::strcmp(p.name, name) != 0) continue;
            const std::string missing = cryptest::MissingFeatures(p.needs);
            // GTEST_SKIP returns from SetUp, so the mask is not set when the processor lacks a
            // needed feature.
            if (!missing.empty()) GTEST_SKIP() << "path " << name << ": the processor lacks " << missing;
            cryptest::cpu::SetCpuFeatureMask(p.mask);
            std::printf("crypto path %s\n", name);
            return;
        }
        FAIL() << "unknown crypto path " << name;
    }
};

// Registered during static initialisation, before the tests run; gtest takes ownership of the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new PathEnvironment);

}  // namespace
