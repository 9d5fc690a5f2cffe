/*
 * Checks the certificate lookups against what the openssl command says about the same
 * certificates. The fixture points the keychain at a store folder inside a temporary root and
 * installs a logger that records its lines. A test writes PEM files into the store, where the file
 * name is the label, or reads an anchor bundle, then compares the records or DER bytes and the
 * logged errors. The keychain folder, the bundle setting and the logger are process-wide, so SetUp
 * has to come first and TearDown puts them back.
 */
#include <vel/foundation/crypto/Certificates.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Keychain.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using vel::CertInfo;
using vel::foundation::testing::RecordingLogger;
using vel::foundation::utils::Singleton;

namespace {

// Returns standard output even after a failure, which is recorded with the command. Commands are
// pasted together with paths in single quotes, so names and subjects must not contain one.
std::string run(const std::string& command) {
    const auto result = Quarn::Test::RunShell(command);
    EXPECT_TRUE(result.ok()) << command << "\n" << result.err;
    return result.out;
}

// "SHA1 Fingerprint=AB:CD:..." as bytes.
std::vector<uint8_t> fingerprint(const std::string& pem, const char* digest) {
    std::string line = run(std::string("openssl x509 -noout -fingerprint -") + digest + " -in '" + pem + "'");
    std::string hex;
    // Starts after the equals sign, because a prefix such as SHA1 contains hex digits itself (A
    // and 1) that would end up in the fingerprint.
    for (char c : line.substr(line.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    }
    return Quarn::Test::FromHex(hex);
}

template <size_t N>
std::vector<uint8_t> bytes(const std::array<uint8_t, N>& a) {
    return std::vector<uint8_t>(a.begin(), a.end());
}

class Certificates : public ::testing::Test {
protected:
    void SetUp() override {
        mStore = mRoot / "store";
        ASSERT_EQ(::mkdir(mStore.c_str(), 0700), 0);
        vel::platform::setKeychainFolder(mStore);
        Singleton<vel::ILogger>::createDerived<RecordingLogger>();
    }
    void TearDown() override {
        Singleton<vel::ILogger>::destroy();
        vel::platform::setKeychainFolder("");
        vel::platform::setAnchorBundle("");
    }

    // A self-signed certificate with the subject, as PEM in the root folder.
    std::string makeCertificate(const std::string& name, const std::string& subject) {
        const std::string pem = mRoot / (name + ".pem");
        // Makes a new key on each call, so two certificates with the same common name still have
        // different fingerprints.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '" + subject +
            "' -keyout '" + (mRoot / (name + ".key")) + "' -out '" + pem + "' 2>/dev/null");
        return pem;
    }

    // Leaves the recorder's lines in place, so a test that checks several lookups has to clear it
    // in between. The cast relies on SetUp having created a RecordingLogger. A line of any
    // severity other than ERROR fails here.
    std::vector<std::string> logged() const {
        std::vector<std::string> messages;
        for (const auto& line : static_cast<RecordingLogger&>(Singleton<vel::ILogger>::getMutable()).lines()) {
            EXPECT_EQ(line.severity, vel::LogSeverity::ERROR);
            messages.push_back(line.message);
        }
        return messages;
    }

    Quarn::Test::TempDir mRoot{"keychain"};
    std::string mStore;
};

}  // namespace

TEST_F(Certificates, RecordsOfALabelMatchOpenssl) {
    const std::string first = makeCertificate("a", "/CN=abc");
    const std::string second = makeCertificate("b", "/O=Other/CN=abc");
    Quarn::Test::WriteFile(mStore + "/X", Quarn::Test::ReadFile(first) + Quarn::Test::ReadFile(second));

    const std::vector<CertInfo> records = vel::getCertificates("X");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(logged().empty());
    const std::string pems[] = {first, second};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(bytes(records[i].thumbprint), fingerprint(pems[i], "sha1"));
        EXPECT_EQ(bytes(records[i].sha256Hash), fingerprint(pems[i], "sha256"));
        // SHA-1 of the three bytes "abc": the hash covers the common name alone, so it is the same
        // for both although the second subject also has an organisation.
        EXPECT_EQ(Quarn::Test::ToHex(bytes(records[i].nameHash)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    }
    EXPECT_NE(records[0], records[1]);
    EXPECT_EQ(vel::getCertificates("X"), records);
    CertInfo renamed = records[0];
    renamed.nameHash[0] ^= 1;
    EXPECT_NE(renamed, records[0]);
}

TEST_F(Certificates, CertificateWithoutCommonNameIsSkipped) {
    const std::string named = makeCertificate("a", "/CN=abc");
    const std::string unnamed = makeCertificate("n", "/O=No Name");
    // The certificate without a common name goes first: giving up there instead of skipping would
    // lose the second one.
    Quarn::Test::WriteFile(mStore + "/X", Quarn::Test::ReadFile(unnamed) + Quarn::Test::ReadFile(named));
    const auto records = vel::getCertificates("X");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(bytes(records[0].thumbprint), fingerprint(named, "sha1"));
    EXPECT_EQ(logged(), std::vector<std::string>{"No common names"});
}

TEST_F(Certificates, LabelsWithoutCertificates) {
    const std::string pem = makeCertificate("a", "/CN=abc");
    // "../x" would name a file beside the store.
    Quarn::Test::WriteFile(mRoot / "x", Quarn::Test::ReadFile(pem));
    // The link leads to a real certificate, so the empty answer comes from refusing the link and
    // not from its content.
    ASSERT_EQ(::symlink((mRoot / "x").c_str(), (mStore + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((mStore + "/folder").c_str(), 0700), 0);
    Quarn::Test::WriteFile(mStore + "/garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    Quarn::Test::WriteFile(mStore + "/text", "no certificates here\n");
    const std::string notFound = "Failed to get certificates, error: [-25300]";
    // A lookup must return nothing and log exactly one line. Names that leave the store, such as
    // "../x", get the same answer as an unknown label, and so does a file without a PEM block.
    const struct {
        std::string label;
        std::string line;
    } cases[] = {
            {"unknown", notFound},
            {"../x", notFound},
            {"..", notFound},
            {"", notFound},
            {"text", notFound},
            {"link", "Failed to get certificates, error: [40]"},    // ELOOP: links are not followed
            {"folder", "Failed to get certificates, error: [21]"},  // EISDIR
            {"garbage", "Failed to copy cert values, errors: [not a DER certificate]"},
            {std::string("\xff\xfe", 2), "name is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        static_cast<RecordingLogger&>(Singleton<vel::ILogger>::getMutable()).clear();
        EXPECT_TRUE(vel::getCertificates(c.label).empty());
        EXPECT_EQ(logged(), std::vector<std::string>{c.line});
    }
}

TEST_F(Certificates, RootsAreTheBundlesCertificatesAsDer) {
    // The variable would take the place of the default bundle, which is the one compared here.
    const Quarn::Test::ScopedEnv noBundleVariable("SSL_CERT_FILE", nullptr);
    const std::string bundle = vel::platform::kDefaultAnchorBundle;
    const int count = std::stoi(run("grep -c 'BEGIN CERTIFICATE' " + bundle));
    const std::vector<std::string> roots = vel::getRootCertificates();
    ASSERT_EQ(roots.size(), size_t(count));
    EXPECT_TRUE(logged().empty());
    for (size_t i = 0; i < roots.size(); ++i) {
        Quarn::Test::WriteFile(mRoot / ("root" + std::to_string(1000 + i) + ".der"), roots[i]);
    }
    // The loop prints just the names of files openssl cannot parse and still ends successfully, so
    // the empty output is what proves the whole set.
    EXPECT_EQ(run("cd '" + mRoot.path() +
                  "' && for f in root*.der; do openssl x509 -inform DER -noout -in $f 2>/dev/null || echo $f; done"),
              "");
    // The first one is the bundle's first, byte for byte.
    EXPECT_EQ(roots.front(), run("openssl x509 -outform DER -in " + bundle));
}

// As OpenSSL and curl: SSL_CERT_FILE names the bundle unless the store was given one.
TEST_F(Certificates, SslCertFileNamesTheBundle) {
    const std::string a = makeCertificate("a", "/CN=from variable");
    const std::string b = makeCertificate("b", "/CN=from setting");
    Quarn::Test::WriteFile(mRoot / "variable.crt", Quarn::Test::ReadFile(a));
    Quarn::Test::WriteFile(mRoot / "setting.crt", Quarn::Test::ReadFile(b));
    const Quarn::Test::ScopedEnv variable("SSL_CERT_FILE", mRoot / "variable.crt");
    EXPECT_EQ(vel::getRootCertificates(), std::vector<std::string>{run("openssl x509 -outform DER -in '" + a + "'")});
    // The setting wins while the variable is still in place. With the setting cleared and the
    // variable empty, the default path remains.
    vel::platform::setAnchorBundle(mRoot / "setting.crt");
    EXPECT_EQ(vel::getRootCertificates(), std::vector<std::string>{run("openssl x509 -outform DER -in '" + b + "'")});
    vel::platform::setAnchorBundle("");
    const Quarn::Test::ScopedEnv empty("SSL_CERT_FILE", "");
    EXPECT_EQ(vel::platform::anchorBundle(), vel::platform::kDefaultAnchorBundle);
    EXPECT_TRUE(logged().empty());
}

TEST_F(Certificates, AnchorBlocksWithoutDataAreSkipped) {
    const std::string pem = makeCertificate("a", "/CN=abc");
    // The good certificate sits between a block with an empty body and one whose body is not
    // base64, so reading has to go on after a skip, and two skips must leave two log lines.
    Quarn::Test::WriteFile(mRoot / "bundle.crt",
                           "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n" + Quarn::Test::ReadFile(pem) +
                                   "-----BEGIN CERTIFICATE-----\n#!\n-----END CERTIFICATE-----\n");
    vel::platform::setAnchorBundle(mRoot / "bundle.crt");
    const auto roots = vel::getRootCertificates();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0], run("openssl x509 -outform DER -in '" + pem + "'"));
    EXPECT_EQ(logged(), (std::vector<std::string>{"Failed to convert data to string", "Failed to get cert data"}));

    static_cast<RecordingLogger&>(Singleton<vel::ILogger>::getMutable()).clear();
    // A bundle that does not exist gives an empty list and one error line, with the errno value 2
    // (ENOENT) in brackets.
    vel::platform::setAnchorBundle(mRoot / "missing.crt");
    EXPECT_TRUE(vel::getRootCertificates().empty());
    EXPECT_EQ(logged(), std::vector<std::string>{"Failed to get certificates, error: [2]"});
}
