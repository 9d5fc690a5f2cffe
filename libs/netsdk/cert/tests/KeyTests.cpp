#include <netsdk/cert/Asn.h>
#include <netsdk/cert/CryptKey.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::ToHex;

namespace {

// Components python's cryptography reads from a key file, as "name hex" lines.
const char* kComponents = R"(
import sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import rsa, ec, ed25519
data = open(sys.argv[1], 'rb').read()
pw = sys.argv[2].encode() if len(sys.argv) > 2 else None
def h(n):
    t = '%x' % n
    return ('0' * (len(t) % 2)) + t
if sys.argv[3] == 'pub':
    k = s.load_pem_public_key(data)
    if isinstance(k, rsa.RSAPublicKey):
        n = k.public_numbers(); print('n', h(n.n)); print('e', h(n.e))
    elif isinstance(k, ec.EllipticCurvePublicKey):
        print('point', k.public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
    else:
        print('point', k.public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())
    sys.exit(0)
try:
    k = s.load_pem_private_key(data, pw)
except TypeError:
    k = s.load_pem_private_key(data, None)
if isinstance(k, rsa.RSAPrivateKey):
    p = k.private_numbers()
    for v in [p.public_numbers.n, p.public_numbers.e, p.d, p.p, p.q, p.dmp1, p.dmq1, p.iqmp]: print('c', h(v))
elif isinstance(k, ec.EllipticCurvePrivateKey):
    print('c', k.private_numbers().private_value.to_bytes((k.curve.key_size + 7) // 8, 'big').hex())
    print('point', k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
else:
    print('c', k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption()).hex())
)";

std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        const std::string line = out.substr(pos, nl - pos);
        if (line.compare(0, prefix.size() + 1, prefix + " ") == 0) v.push_back(line.substr(prefix.size() + 1));
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return v;
}

struct KeyFile {
    std::string name;
    std::string make;  // shell command writing the file from base keys
    int32_t keyType;
    int32_t algorithm;
    bool encrypted;
};

class Keys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Quarn::Test::FindTool("openssl").empty()) return;
        sDir = new TempDir;
        const auto r = RunShell("cd '" + sDir->path() +
                                "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"
                                " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pem"
                                " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem"
                                " && openssl genpkey -algorithm ED25519 -out ed.pem"
                                " && openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out pss.pem");
        ASSERT_TRUE(r.ok()) << r.err;
    }
    static void TearDownTestSuite() {
        delete sDir;
        sDir = nullptr;
    }
    void SetUp() override {
        if (sDir == nullptr) GTEST_SKIP() << "openssl not found";
    }
    static std::string Make(const std::string& cmd) {
        const auto r = RunShell("cd '" + sDir->path() + "' && " + cmd);
        EXPECT_TRUE(r.ok()) << cmd << r.err;
        return r.out;
    }
    static TempDir* sDir;
};
TempDir* Keys::sDir = nullptr;

TEST_F(Keys, PrivateKeysInEveryFormMatchPython) {
    const KeyFile files[] = {
            {"rsa.pem", "true", 24, 0, false},
            {"trad.pem", "openssl rsa -in rsa.pem -traditional -out trad.pem", 24, 0, false},
            {"trad-aes.pem", "openssl rsa -in rsa.pem -traditional -aes256 -passout pass:s3cret -out trad-aes.pem", 24,
             0, true},
            {"trad-des.pem", "openssl rsa -in rsa.pem -traditional -des3 -passout pass:s3cret -out trad-des.pem", 24, 0,
             true},
            {"p8-aes.pem",
             "openssl pkcs8 -topk8 -in rsa.pem -v2 aes-256-cbc -v2prf hmacWithSHA256 -passout pass:s3cret -out "
             "p8-aes.pem",
             0, 0, true},
            {"p8-des.pem", "openssl pkcs8 -topk8 -in p256.pem -v2 des3 -passout pass:s3cret -out p8-des.pem", 25, 40,
             true},
            {"p8-aes128.pem",
             "openssl pkcs8 -topk8 -in p384.pem -v2 aes-128-cbc -v2prf hmacWithSHA512 -passout pass:s3cret -out "
             "p8-aes128.pem",
             25, 41, true},
            {"ec.pem", "openssl ec -in p256.pem -out ec.pem 2>/dev/null", 25, 40, false},
            {"ec-aes.pem", "openssl ec -in p384.pem -aes-128-cbc -passout pass:s3cret -out ec-aes.pem 2>/dev/null", 25,
             41, true},
            {"p256.pem", "true", 25, 40, false},
            {"ed.pem", "true", 43, 43, false},
            {"pss.pem", "true", 36, 0, false},
    };
    for (const KeyFile& f : files) {
        Make(f.make);
        const std::string text = ReadFile(sDir->path() + "/" + f.name);
        const auto py = Quarn::Test::RunPython(kComponents, {sDir->path() + "/" + f.name, "s3cret", "priv"});
        ASSERT_TRUE(py.ok()) << f.name << py.err;
        const auto expected = Lines(py.out, "c");

        CryptPrivateKeyT key;
        const int32_t n = CryptParsePrivateKey(text.data(), int32_t(text.size()), "s3cret", &key);
        ASSERT_GT(n, 0) << f.name;
        const int32_t type = f.keyType == 0 ? 24 : f.keyType;
        EXPECT_EQ(key.keyType, type) << f.name;
        EXPECT_EQ(key.algorithm, f.algorithm) << f.name;
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(ToHex(key.parts[i].data, size_t(key.parts[i].length)), expected[i]) << f.name << " part " << i;
        EXPECT_TRUE(key.parts[0].data >= key.der && key.parts[0].data < key.der + n);

        if (f.encrypted) {
            EXPECT_LT(CryptParsePrivateKey(text.data(), int32_t(text.size()), "wrong", &key), 0) << f.name;
            EXPECT_EQ(CryptParsePrivateKey(text.data(), int32_t(text.size()), nullptr, &key), CRYPT_KEY_ERR_ENCRYPTION)
                    << f.name;
        }
    }
}

TEST_F(Keys, EncryptionThatDoesNotReadFailsExplicitly) {
    // Too many iterations; an unknown DEK-Info cipher; an IV of the wrong length.
    Make("openssl pkcs8 -topk8 -in p256.pem -v2 aes-256-cbc -iter 65537 -passout pass:pw -out iter.pem");
    std::string text = ReadFile(sDir->path() + "/iter.pem");
    CryptPrivateKeyT key;
    EXPECT_EQ(CryptParsePrivateKey(text.data(), int32_t(text.size()), "pw", &key), CRYPT_KEY_ERR_ENCRYPTION);

    Make("openssl ec -in p256.pem -aes-128-cbc -passout pass:pw -out dek.pem 2>/dev/null");
    text = ReadFile(sDir->path() + "/dek.pem");
    ASSERT_GT(CryptParsePrivateKey(text.data(), int32_t(text.size()), "pw", &key), 0);
    std::string other = text;
    other.replace(other.find("AES-128-CBC"), 11, "AES-192-CBC");
    EXPECT_EQ(CryptParsePrivateKey(other.data(), int32_t(other.size()), "pw", &key), CRYPT_KEY_ERR_ENCRYPTION);
    other = text;
    other.erase(other.find("AES-128-CBC,") + 12, 2);
    EXPECT_EQ(CryptParsePrivateKey(other.data(), int32_t(other.size()), "pw", &key), CRYPT_KEY_ERR_ENCRYPTION);
}

TEST_F(Keys, PublicKeysMatchPython) {
    struct Case {
        const char* name;
        int32_t keyType, curve, keyLength;
    } cases[] = {{"rsa", 24, 0, 256}, {"p256", 25, 40, 65}, {"p384", 25, 41, 97}, {"ed", 43, 0, 32}};
    for (const Case& c : cases) {
        const std::string file = std::string(c.name) + ".pub";
        Make(std::string("openssl pkey -in ") + c.name + ".pem -pubout -out " + file);
        const std::string text = ReadFile(sDir->path() + "/" + file);
        const auto py = Quarn::Test::RunPython(kComponents, {sDir->path() + "/" + file, "", "pub"});
        ASSERT_TRUE(py.ok()) << py.err;
        CryptPublicKeyT key;
        ASSERT_EQ(CryptParsePublicKey(text.data(), int32_t(text.size()), &key), 0) << c.name;
        EXPECT_EQ(key.keyType, c.keyType);
        EXPECT_EQ(key.curve, c.curve);
        EXPECT_EQ(key.keyLength, c.keyLength);
        if (c.keyType == 24) {
            EXPECT_EQ(ToHex(key.key, size_t(key.keyLength)), Lines(py.out, "n").at(0));
            EXPECT_EQ(ToHex(key.exponent, size_t(key.exponentLength)), Lines(py.out, "e").at(0));
        } else {
            EXPECT_EQ(ToHex(key.key, size_t(key.keyLength)), Lines(py.out, "point").at(0));
        }
    }
    CryptPublicKeyT key;
    EXPECT_EQ(CryptParsePublicKey("-----BEGIN PUBLIC KEY-----\n!!\n-----END PUBLIC KEY-----", 52, &key), -1);
    EXPECT_EQ(CryptParsePublicKey("MAA=", 4, &key), -3);
}

TEST_F(Keys, EcWritersReadBackByOpenssl) {
    for (const char* name : {"p256.pem", "p384.pem"}) {
        const std::string text = ReadFile(sDir->path() + "/" + name);
        const auto py = Quarn::Test::RunPython(kComponents, {sDir->path() + "/" + name, "", "priv"});
        ASSERT_TRUE(py.ok()) << py.err;
        const auto point = Quarn::Test::FromHex(Lines(py.out, "point").at(0));
        CryptPrivateKeyT key;
        ASSERT_GT(CryptParsePrivateKey(text.data(), int32_t(text.size()), nullptr, &key), 0);

        char der[256];
        const int32_t pubLength = CryptWriteEcPublicKey(point.data(), int32_t(point.size()), der, sizeof(der), 0);
        ASSERT_GT(pubLength, 0);
        if (point.size() == 65) {
            EXPECT_EQ(pubLength, 91);
        }
        Quarn::Test::WriteFile(sDir->path() + "/pub.der", std::string(der, size_t(pubLength)));
        const std::string pubText = Make("openssl pkey -pubin -inform DER -in pub.der -noout -text");
        const std::string theirs = Make(std::string("openssl pkey -in ") + name + " -pubout -noout -text");
        EXPECT_NE(pubText.find(theirs.substr(theirs.find("pub:"), 60)), std::string::npos) << pubText;

        const int32_t privLength = CryptWriteEcPrivateKey(point.data(), int32_t(point.size()), key.parts[0].data,
                                                          key.parts[0].length, der, sizeof(der), 0);
        ASSERT_GT(privLength, 0);
        Quarn::Test::WriteFile(sDir->path() + "/priv.der", std::string(der, size_t(privLength)));
        const std::string a = Make("openssl ec -inform DER -in priv.der -check -noout -text 2>&1");
        EXPECT_NE(a.find("EC Key valid"), std::string::npos) << a;

        char pem[512];
        const int32_t pemLength = CryptWriteEcPrivateKey(point.data(), int32_t(point.size()), key.parts[0].data,
                                                         key.parts[0].length, pem, sizeof(pem), 1);
        ASSERT_GT(pemLength, 0);
        CryptPrivateKeyT back;
        ASSERT_GT(CryptParsePrivateKey(pem, pemLength, nullptr, &back), 0);
        EXPECT_EQ(back.algorithm, point.size() == 65 ? 40 : 41);
        EXPECT_EQ(ToHex(back.parts[0].data, size_t(back.parts[0].length)),
                  ToHex(key.parts[0].data, size_t(key.parts[0].length)));
    }
    const uint8_t point[65] = {4};
    char out[256];
    EXPECT_EQ(CryptWriteEcPublicKey(point, 64, out, sizeof(out), 0), -1);
    // 124 Base64 characters on two lines between the markers.
    ASSERT_EQ(CryptWriteEcPublicKey(point, 65, out, sizeof(out), 1), 27 + 124 + 2 + 25);
    EXPECT_EQ(std::string(out).find("-----BEGIN PUBLIC KEY-----\n"), 0u);
    EXPECT_EQ(std::string(out).substr(27 + 64, 1), "\n");         // 64 characters a line
    EXPECT_EQ(CryptWriteEcPublicKey(point, 65, out, 100, 1), 0);  // does not fit
}

TEST(KeyPadding, ZeroPadLengthIsRefused) {
    // A traditional AES key whose plaintext ends in a zero byte, encrypted by python.
    const auto py = Quarn::Test::RunPython(
            "import hashlib, base64\n"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
            "iv = bytes(range(16)); key = hashlib.md5(b'pw' + iv[:8]).digest()\n"
            "for last in (0, 1):\n"
            "    plain = bytes([0x30, 0x0d]) + bytes(13) + bytes([last])\n"
            "    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()\n"
            "    print(base64.b64encode(e.update(plain) + e.finalize()).decode())\n");
    ASSERT_TRUE(py.ok()) << py.err;
    const std::string head =
            "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
            "000102030405060708090A0B0C0D0E0F\n\n";
    const std::string tail = "\n-----END EC PRIVATE KEY-----\n";
    const size_t nl = py.out.find('\n');
    const std::string zero = head + py.out.substr(0, nl) + tail;
    const std::string one = head + py.out.substr(nl + 1, py.out.size() - nl - 2) + tail;
    CryptPrivateKeyT key;
    EXPECT_EQ(CryptParsePrivateKey(zero.data(), int32_t(zero.size()), "pw", &key), -3);
    // A pad of one byte passes the padding and ends at the structure.
    EXPECT_LT(CryptParsePrivateKey(one.data(), int32_t(one.size()), "pw", &key), -3);
}

}  // namespace
