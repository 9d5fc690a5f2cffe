// The internal-user check against the system's CA bundle, with the fingerprint as openssl gives it.

#include <vel/apps/InternalUser.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The first certificate of the bundle: openssl reads the first PEM block of the file.
std::string firstBundleFingerprint() {
    const auto run = Quarn::Test::RunCommand(
            {"openssl", "x509", "-in", vel::apps::kSystemCaBundle, "-noout", "-fingerprint", "-sha256"});
    EXPECT_TRUE(run.ok()) << run.err;
    const size_t at = run.out.find('=');
    return at == std::string::npos ? std::string() : Quarn::Test::Lines(run.out.substr(at + 1)).at(0);
}

class InternalUser : public ::testing::Test {
protected:
    void TearDown() override {
        vel::apps::setInternalRootFingerprints({});
        vel::apps::setInternalUser(false);
    }
    Quarn::Test::TempDir dir;
};

TEST_F(InternalUser, OnlyAKnownRootInTheBundleWithoutOverrideOff) {
    EXPECT_FALSE(vel::apps::isInternalUser());
    const std::string overrideOff = dir / "override.off";
    EXPECT_FALSE(vel::apps::evaluateInternalUser(vel::apps::kSystemCaBundle, overrideOff));

    const std::string fingerprint = firstBundleFingerprint();
    ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;  // 32 bytes as "AA:BB:..."
    vel::apps::setInternalRootFingerprints({std::string(64, '0')});
    EXPECT_FALSE(vel::apps::evaluateInternalUser(vel::apps::kSystemCaBundle, overrideOff));
    vel::apps::setInternalRootFingerprints({std::string(64, '0'), fingerprint});
    EXPECT_TRUE(vel::apps::evaluateInternalUser(vel::apps::kSystemCaBundle, overrideOff));
    // A bundle that is missing, or not PEM, names nobody.
    EXPECT_FALSE(vel::apps::evaluateInternalUser(dir / "missing.crt", overrideOff));
    Quarn::Test::WriteFile(dir / "junk.crt", "-----BEGIN CERTIFICATE-----\n!!!\n");
    EXPECT_FALSE(vel::apps::evaluateInternalUser(dir / "junk.crt", overrideOff));

    Quarn::Test::WriteFile(overrideOff, "");
    EXPECT_FALSE(vel::apps::evaluateInternalUser(vel::apps::kSystemCaBundle, overrideOff));
}

}  // namespace
