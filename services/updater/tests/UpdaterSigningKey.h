#pragma once

// An RSA-2048 key made by openssl for the update-signature checks: the public key is added to
// the process's resources under the update key's name, and texts are signed by openssl itself.

#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/updater/UpdaterUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater_test {

class SigningKey {
public:
    SigningKey() {
        const auto made = Quarn::Test::RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                   "rsa_keygen_bits:2048", "-out", dir / "key.pem"});
        EXPECT_TRUE(made.ok()) << made.err;
        const auto pub = Quarn::Test::RunCommand({"openssl", "pkey", "-in", dir / "key.pem", "-pubout"});
        EXPECT_TRUE(pub.ok()) << pub.err;
        publicPem = pub.out;
    }
    // Puts the public key where the update check looks for it.
    void install() const {
        auto& resources = vel::foundation::utils::Singleton<vel::foundation::ResourceManager>::getMutable();
        resources.addResource(vel::services::updater::kUpdateSignatureKeyResource,
                              std::vector<uint8_t>(publicPem.begin(), publicPem.end()));
    }
    // openssl's SHA-256 signature of the text, in base64.
    std::string sign(const std::string& text, bool urlSafe = false) const {
        Quarn::Test::WriteFile(dir / "message", text);
        const auto signedText = Quarn::Test::RunCommand(
                {"openssl", "dgst", "-sha256", "-sign", dir / "key.pem", "-out", dir / "message.sig", dir / "message"});
        EXPECT_TRUE(signedText.ok()) << signedText.err;
        return vel::foundation::base64Encode(Quarn::Test::ReadFile(dir / "message.sig"),
                                             urlSafe ? vel::foundation::kBase64UrlSafe : 0);
    }

    Quarn::Test::TempDir dir{"quarn-updater-key"};
    std::string publicPem;
};

}  // namespace updater_test
