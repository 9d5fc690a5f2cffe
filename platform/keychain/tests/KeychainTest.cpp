#include <vel/platform/Keychain.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

using namespace vel::platform;

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";

class Keychain : public ::testing::Test {
protected:
    void SetUp() override { setKeychainFolder(mStore.path()); }
    void TearDown() override { setKeychainFolder(""); }
    Quarn::Test::TempDir mStore{"keychain-store"};
};

}  // namespace

TEST_F(Keychain, CommonNamesInEachStringFormFromPythonCryptographyAndOpenssl) {
    // Each line: the expected names as hex of their UTF-8, then the certificate's DER as hex.
    const auto made = Quarn::Test::RunPython(R"(
import datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime(2025, 1, 1)
def cert(attrs):
    name = x509.Name([x509.RelativeDistinguishedName([a]) for a in attrs])
    c = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
         .serial_number(7).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
         .sign(key, hashes.SHA256()))
    return c.public_bytes(serialization.Encoding.DER).hex()
def cn(text, kind):
    return x509.NameAttribute(NameOID.COMMON_NAME, text, _type=kind)
rows = [
    (["abc"], [cn("abc", _ASN1Type.UTF8String)]),
    (["Zo\u00eb \u65e5\u672c \U0001f600"], [cn("Zo\u00eb \u65e5\u672c \U0001f600", _ASN1Type.UTF8String)]),
    (["Zo\u00eb \U0001f600"], [cn("Zo\u00eb \U0001f600", _ASN1Type.BMPString)]),
    (["\u65e5\U0001f600"], [cn("\u65e5\U0001f600", _ASN1Type.UniversalString)]),
    (["plain"], [cn("plain", _ASN1Type.PrintableString)]),
    (["first", "second"], [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "O"), cn("first", _ASN1Type.UTF8String),
                           cn("second", _ASN1Type.IA5String)]),
    ([], [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "no name")]),
]
for names, attrs in rows:
    print(",".join(n.encode().hex() for n in names) or "-", cert(attrs))
)");
    ASSERT_TRUE(made.ok()) << made.err;
    std::istringstream lines(made.out);
    std::string namesHex, derHex;
    int rows = 0;
    while (lines >> namesHex >> derHex) {
        ++rows;
        std::vector<std::string> expected;
        std::istringstream list(namesHex == "-" ? "" : namesHex);
        for (std::string item; std::getline(list, item, ',');) expected.push_back(Quarn::Test::FromHexString(item));
        const std::string der = Quarn::Test::FromHexString(derHex);
        CertificateValues values;
        std::string error;
        ASSERT_TRUE(copyCertificateValues(der, values, error)) << error;
        EXPECT_EQ(values.commonNames, expected) << namesHex;
        ASSERT_EQ(values.fingerprints.size(), 2u);
        EXPECT_EQ(values.fingerprints[0].first, "SHA-1");
        EXPECT_EQ(values.fingerprints[0].second.size(), 20u);
        EXPECT_EQ(values.fingerprints[1].first, "SHA-256");
        EXPECT_EQ(values.fingerprints[1].second.size(), 32u);

        // A cut or extended certificate is not one.
        EXPECT_FALSE(copyCertificateValues(der.substr(0, der.size() - 1), values, error));
        EXPECT_FALSE(copyCertificateValues(der + '\0', values, error));
        EXPECT_EQ(error, "not a DER certificate");
        EXPECT_TRUE(values.commonNames.empty());
    }
    EXPECT_EQ(rows, 7);

    // openssl's own certificate, with a UTF-8 name given on the command line.
    const auto pem = Quarn::Test::RunShell(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -utf8 "
            "-subj '/CN=Gr\xc3\xbc\xc3\x9f Gott/O=x' -keyout /dev/null 2>/dev/null");
    ASSERT_TRUE(pem.ok());
    const auto blocks = splitPemCertificates(pem.out);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_TRUE(blocks[0].has_value());
    CertificateValues values;
    std::string error;
    ASSERT_TRUE(copyCertificateValues(*blocks[0], values, error)) << error;
    EXPECT_EQ(values.commonNames, std::vector<std::string>{"Gr\xc3\xbc\xc3\x9f Gott"});
}

TEST_F(Keychain, PemBlocksInFileOrder) {
    const std::string text = "leading text\n" + std::string(kBegin) + "AQID\n" + std::string(kEnd) + "between\n" +
                             std::string(kBegin) + " \n" + std::string(kEnd) + std::string(kBegin) + "#not$\n" +
                             std::string(kEnd) + std::string(kBegin) + "BAUG\n" + std::string(kEnd) +
                             std::string(kBegin) + "BwgJ\n";  // no end line: not a block
    const auto blocks = splitPemCertificates(text);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0], std::optional<std::string>("\x01\x02\x03"));
    EXPECT_EQ(blocks[1], std::optional<std::string>(""));
    EXPECT_EQ(blocks[2], std::nullopt);
    EXPECT_EQ(blocks[3], std::optional<std::string>("\x04\x05\x06"));

    Quarn::Test::WriteFile(mStore / "label", text);
    std::vector<std::string> certificates;
    EXPECT_EQ(copyCertificatesWithLabel("label", certificates), kKeychainOk);
    EXPECT_EQ(certificates, (std::vector<std::string>{"\x01\x02\x03", "", "", "\x04\x05\x06"}));
}

TEST_F(Keychain, LabelsNameOnlyFilesOfTheStore) {
    Quarn::Test::TempDir outside("keychain-outside");
    const std::string block = std::string(kBegin) + "AQID\n" + std::string(kEnd);
    Quarn::Test::WriteFile(outside / "x", block);
    ASSERT_EQ(::mkdir((mStore / "sub").c_str(), 0700), 0);
    Quarn::Test::WriteFile(mStore / "sub/y", block);
    ASSERT_EQ(::mkfifo((mStore / "fifo").c_str(), 0600), 0);
    // Above the size limit: a sparse file, nothing written.
    const int fd = ::open((mStore / "large").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(kKeychainFileLimit + 1)), 0);
    ::close(fd);
    const std::string relative = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/x";
    const struct {
        std::string label;
        int32_t status;
    } cases[] = {
            {relative, kKeychainItemNotFound},
            {"sub/y", kKeychainItemNotFound},
            {"..", kKeychainItemNotFound},
            {".", kKeychainItemNotFound},
            {"", kKeychainItemNotFound},
            {std::string("x\0y", 3), kKeychainItemNotFound},
            {"missing", kKeychainItemNotFound},
            {"fifo", EINVAL},
            {"large", EFBIG},
            {"sub", EISDIR},
    };
    for (const auto& c : cases) {
        std::vector<std::string> certificates{"stale"};
        EXPECT_EQ(copyCertificatesWithLabel(c.label, certificates), c.status) << c.label;
        EXPECT_TRUE(certificates.empty()) << c.label;
    }
    // A store folder that does not exist yet holds nothing.
    setKeychainFolder(mStore / "not-made");
    std::vector<std::string> certificates;
    EXPECT_EQ(copyCertificatesWithLabel("x", certificates), kKeychainItemNotFound);
}

TEST(KeychainFolders, DefaultsAndSettings) {
    const Quarn::Test::ScopedEnv noBundleVariable("SSL_CERT_FILE", nullptr);
    setKeychainFolder("");
    const std::string folder = keychainFolder();
    EXPECT_NE(folder.find(kDefaultKeychainSubfolder), std::string::npos);
    setKeychainFolder("/elsewhere");
    EXPECT_EQ(keychainFolder(), "/elsewhere");
    setKeychainFolder("");
    EXPECT_EQ(keychainFolder(), folder);
    EXPECT_EQ(anchorBundle(), kDefaultAnchorBundle);
}
