#include <netsdk/cert/Asn.h>
#include <netsdk/cert/CryptKey.h>
#include <netsdk/cert/CryptSig.h>
#include <netsdk/cert/X509.h>

#include "../../crypt/tests/WycheproofTools.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Quarn::Test::FromHex;
using Quarn::Test::ReadFile;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::ToHex;
using Quarn::Test::WriteFile;
using Bytes = std::vector<uint8_t>;

namespace {

CryptHashCtxT Digest(int32_t type, const Bytes& message) {
    CryptHashCtxT ctx;
    CryptHashInit(&ctx, type);
    CryptHashUpdate(&ctx, message.data(), int32_t(message.size()));
    CryptHashFinal(&ctx);
    return ctx;
}

Bytes Bin(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A record holding a PEM public key, the way the callers of CryptSigVerify fill one.
std::unique_ptr<X509CertificateT> KeyRecord(const std::string& pem, int32_t index) {
    CryptPublicKeyT key;
    EXPECT_EQ(CryptParsePublicKey(pem.data(), int32_t(pem.size()), &key), 0) << pem;
    auto record = std::make_unique<X509CertificateT>();
    memset(record.get(), 0, sizeof(*record));
    EXPECT_EQ(CryptSigVerifyInit(record.get(), index, key.key, key.keyLength, key.exponent, key.exponentLength), 0);
    // Ed25519 keys carry no curve of their own: the caller names it.
    record->curve = index == 3 ? ASN_OBJ_ED25519 : key.curve;
    return record;
}

std::string Shell(const std::string& dir, const std::string& command) {
    const auto r = RunShell("cd '" + dir + "' && " + command + " 2>&1");
    EXPECT_TRUE(r.ok()) << command << "\n" << r.out << r.err;
    return r.out;
}

// ---- Encodings.

TEST(SigEncoding, DigestInfoAndPkcs1Blocks) {
    uint8_t out[128];
    // RFC 8017's DigestInfo prefixes.
    const std::map<int32_t, const char*> prefixes = {
            {CRYPT_HASH_MD5, "3020300c06082a864886f70d020505000410"},
            {CRYPT_HASH_SHA1, "3021300906052b0e03021a05000414"},
            {CRYPT_HASH_SHA256, "3031300d060960864801650304020105000420"},
            {CRYPT_HASH_SHA384, "3041300d060960864801650304020205000430"},
            {CRYPT_HASH_SHA512, "3051300d060960864801650304020305000440"},
    };
    for (const auto& [type, hex] : prefixes) {
        const int32_t n = CryptHashGetSize(type);
        ASSERT_EQ(AsnWriteDigestInfo(out, sizeof(out), nullptr, n, type), int32_t(strlen(hex) / 2));
        EXPECT_EQ(ToHex(out, strlen(hex) / 2), hex);
        const Bytes digest(size_t(n), 0xab);
        ASSERT_EQ(AsnWriteDigestInfo(out, sizeof(out), digest.data(), n, type), int32_t(strlen(hex) / 2) + n);
        EXPECT_EQ(out[strlen(hex) / 2 + size_t(n) - 1], 0xab);
        EXPECT_EQ(AsnWriteDigestInfo(out, int32_t(strlen(hex) / 2) + n - 1, digest.data(), n, type), 0);
    }
    for (int32_t type : {0, int(CRYPT_HASH_MURMUR3), int(CRYPT_HASH_SHA224), 8})
        EXPECT_EQ(AsnWriteDigestInfo(out, sizeof(out), nullptr, 32, type), 0) << type;

    // A 64-byte block around a SHA-256 DigestInfo.
    const Bytes info = FromHex(std::string(prefixes.at(CRYPT_HASH_SHA256)) + std::string(64, '7'));
    auto block = [&](size_t ffCount, const Bytes& tail) {
        Bytes b = {0x00, 0x01};
        b.insert(b.end(), ffCount, 0xff);
        b.push_back(0x00);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Bytes good = block(64 - 3 - info.size(), info);
    ASSERT_EQ(good.size(), 64u);
    EXPECT_EQ(CryptPkcs1Unpad(good.data(), 64, 32, CRYPT_HASH_SHA256), good.data() + 32);
    EXPECT_EQ(CryptPkcs1Unpad(good.data(), 64, 32, CRYPT_HASH_SHA384), nullptr);  // prefix of another hash
    // No FF byte at all is accepted: the length leaves no room for any.
    const Bytes bare = block(0, info);
    EXPECT_EQ(CryptPkcs1Unpad(bare.data(), int32_t(bare.size()), 32, CRYPT_HASH_SHA256), bare.data() + 22);
    // Hash type 0: the digest follows the zero byte.
    EXPECT_EQ(CryptPkcs1Unpad(good.data(), 64, 51, 0), good.data() + 13);
    struct Bad {
        const char* what;
        Bytes b;
    } bad[] = {
            {"type 2",
             [&] {
                 Bytes b = good;
                 b[1] = 2;
                 return b;
             }()},
            {"leading byte",
             [&] {
                 Bytes b = good;
                 b[0] = 1;
                 return b;
             }()},
            {"no zero after the FF run",
             [&] {
                 Bytes b = good;
                 b[good.size() - info.size() - 1] = 0xfe;
                 return b;
             }()},
            {"digest ends early",
             [&] {
                 Bytes b = block(64 - 4 - info.size(), info);
                 b.push_back(0);
                 return b;
             }()},
    };
    for (const Bad& c : bad)
        EXPECT_EQ(CryptPkcs1Unpad(c.b.data(), int32_t(c.b.size()), 32, CRYPT_HASH_SHA256), nullptr) << c.what;

    // Encryption blocks: 00 02, non-zero padding, 00, payload.
    Bytes type2 = {0x00, 0x02, 0x11, 0x22, 0x33, 0x00, 0xaa, 0xbb};
    EXPECT_EQ(CryptPkcs1CheckType2(type2.data(), 8, 2), 1);
    EXPECT_EQ(CryptPkcs1CheckType2(type2.data(), 8, 3), 0);  // the zero is elsewhere
    type2[3] = 0;
    EXPECT_EQ(CryptPkcs1CheckType2(type2.data(), 8, 2), 0);  // zero inside the padding
    EXPECT_EQ(CryptPkcs1CheckType2(type2.data(), 8, 7), 0);
}

TEST(SigEncoding, PssEncodeAndVerify) {
    const Bytes digest(32, 0x5a);
    uint8_t block[256];
    EXPECT_EQ(CryptPssEncode(block, 65, digest.data(), 32, CRYPT_HASH_SHA256), 0);  // below 2 hLen + 2
    ASSERT_EQ(CryptPssEncode(block, 256, digest.data(), 32, CRYPT_HASH_SHA256), 256);
    EXPECT_EQ(block[255], 0xbc);
    EXPECT_EQ(block[0] & 0x80, 0);
    EXPECT_EQ(CryptPssVerify(block, 256, CRYPT_HASH_SHA256, 32, digest.data(), 32), 1);
    EXPECT_EQ(CryptPssVerify(block, 256, CRYPT_HASH_SHA256, 31, digest.data(), 32), 0);
    EXPECT_EQ(CryptPssVerifyMgf1(block, 256, CRYPT_HASH_SHA256, CRYPT_HASH_SHA1, 32, digest.data(), 32), 0);
    Bytes other = digest;
    other[0] ^= 1;
    EXPECT_EQ(CryptPssVerify(block, 256, CRYPT_HASH_SHA256, 32, other.data(), 32), 0);
    uint8_t changed[256];
    for (size_t at : {size_t(0), size_t(200), size_t(223), size_t(255)}) {  // padding, salt, H, trailer
        memcpy(changed, block, 256);
        changed[at] ^= 0x01;
        EXPECT_EQ(CryptPssVerify(changed, 256, CRYPT_HASH_SHA256, 32, digest.data(), 32), 0) << at;
    }
    uint8_t again[256];
    ASSERT_EQ(CryptPssEncode(again, 256, digest.data(), 32, CRYPT_HASH_SHA256), 256);
    EXPECT_NE(ToHex(again, 256), ToHex(block, 256));  // a fresh salt each time
}

TEST(SigEncoding, EcdsaDerIsStrict) {
    // r has its top bit set, so its INTEGER carries one zero byte in front.
    const std::string r = std::string(64, 'c'), s = "1234";
    const Bytes ok =
            FromHex("3027"
                    "0221"
                    "00" +
                    r + "0202" + s);
    CryptBnT rs[2];
    ASSERT_EQ(AsnParseEcdsaSignature(ok.data(), int32_t(ok.size()), rs), 0);
    EXPECT_EQ(CryptBnSignificantBytes(&rs[0]), 32);
    uint8_t out[80];
    ASSERT_EQ(AsnWriteEcdsaSignature(out, sizeof(out), rs), int32_t(ok.size()));
    EXPECT_EQ(ToHex(out, ok.size()), ToHex(ok));
    EXPECT_EQ(AsnWriteEcdsaSignature(out, int32_t(ok.size()) - 1, rs), 0);
    const std::string bad[] = {
            "3026"
            "0220" + r +
                    "0202" + s,  // r negative
            "3027"
            "0221"
            "00" + r +
                    "0202" + s + "00",  // a byte after the SEQUENCE
            "3028"
            "0221"
            "00" + r +
                    "0202" + s + "00",  // a byte after s inside it
            "3007"
            "020200"
            "01"
            "0201"
            "05",  // superfluous leading zero
            "3006"
            "0200"
            "0202"
            "1234",  // empty INTEGER
            "308106"
            "020101"
            "020105",  // long length form for a short SEQUENCE
            "3007"
            "020101"
            "02810105",  // and for a short INTEGER
            "3003"
            "020101",  // s missing
            "3106"
            "020101"
            "020105",  // a SET
            "3000",
            "30",
    };
    for (const std::string& hex : bad) {
        const Bytes b = FromHex(hex);
        EXPECT_EQ(AsnParseEcdsaSignature(b.data(), int32_t(b.size()), rs), -1) << hex;
    }
}

// Mutations and cuts of a signature, each in a buffer of its exact size, so that a
// read past the end shows under AddressSanitizer; whatever parses writes back the same.
TEST(SigEncoding, EcdsaDerMutationsStayInBounds) {
    const Bytes seed = FromHex("3046022100" + std::string(64, 'e') + "022100" + std::string(64, '9'));
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20000; ++round) {
        Bytes b = seed;
        for (int edits = 1 + int(rng() % 3); edits > 0; --edits) b[rng() % b.size()] = uint8_t(rng());
        b.resize(rng() % (b.size() + 1));
        auto exact = std::make_unique<uint8_t[]>(b.size());
        memcpy(exact.get(), b.data(), b.size());
        CryptBnT rs[2];
        if (AsnParseEcdsaSignature(exact.get(), int32_t(b.size()), rs) != 0) continue;
        uint8_t out[160];
        const int32_t n = AsnWriteEcdsaSignature(out, sizeof(out), rs);
        ASSERT_EQ(ToHex(out, size_t(n)), ToHex(b));
    }
}

// ---- Wycheproof.

struct VectorFile {
    const char* name;
    int32_t index;  // CryptSigVerifyInit kind
    int32_t shard = 0, shards = 1;
};

// P-384 runs on the generic big-number arithmetic: its DER file comes in shards that
// each finish in seconds (its P1363 file runs through the curve in the crypto tests).
std::vector<VectorFile> VectorFiles() {
    std::vector<VectorFile> v = {
            {"rsa_signature_2048_sha256_test.json", 0},    {"rsa_signature_2048_sha384_test.json", 0},
            {"rsa_signature_2048_sha512_test.json", 0},    {"rsa_signature_3072_sha256_test.json", 0},
            {"rsa_signature_4096_sha256_test.json", 0},    {"rsa_pss_2048_sha256_mgf1_32_test.json", 1},
            {"rsa_pss_2048_sha384_mgf1_48_test.json", 1},  {"rsa_pss_3072_sha256_mgf1_32_test.json", 1},
            {"rsa_pss_4096_sha512_mgf1_64_test.json", 1},  {"ecdsa_secp256r1_sha256_test.json", 2},
            {"ecdsa_secp256r1_sha256_p1363_test.json", 2},
    };
    for (int32_t i = 0; i < 24; ++i) v.push_back({"ecdsa_secp384r1_sha384_test.json", 2, i, 24});
    return v;
}

void PrintTo(const VectorFile& file, std::ostream* os) { *os << file.name << " shard " << file.shard; }

class SigWycheproof : public ::testing::TestWithParam<VectorFile> {};

TEST_P(SigWycheproof, ValidAcceptedInvalidRejected) {
    const VectorFile file = GetParam();
    const std::map<std::string, int32_t> hashes = {
            {"SHA-256", CRYPT_HASH_SHA256}, {"SHA-384", CRYPT_HASH_SHA384}, {"SHA-512", CRYPT_HASH_SHA512}};
    LOAD_WYCHEPROOF(doc, file.name);
    const bool der = file.index == 2 && std::string(file.name).find("p1363") == std::string::npos;
    int valid = 0, invalid = 0, index = 0;
    for (const auto& group : doc["testGroups"]) {
        const int32_t hashType = hashes.at(group["sha"].get<std::string>());
        // CryptSigVerify's PSS has a salt as long as the digest and MGF1 over the same hash.
        if (group.contains("sLen") && (group["sLen"].get<int>() != CryptHashGetSize(hashType) ||
                                       group["mgfSha"].get<std::string>() != group["sha"].get<std::string>()))
            continue;
        const auto record = KeyRecord(group["publicKeyPem"].get<std::string>(), file.index);
        const int32_t size = record->curve == ASN_OBJ_SECP384R1 ? 48 : 32;
        for (const auto& t : group["tests"]) {
            const std::string result = t["result"];
            if (result == "acceptable" || index++ % file.shards != file.shard) continue;
            SCOPED_TRACE(t["tcId"].get<int>());
            const CryptHashCtxT hash = Digest(hashType, FromHex(t["msg"].get<std::string>()));
            Bytes sig = FromHex(t["sig"].get<std::string>());
            if (der) {
                CryptBnT rs[2];
                const bool parsed = AsnParseEcdsaSignature(sig.data(), int32_t(sig.size()), rs) == 0 &&
                                    CryptBnSignificantBytes(&rs[0]) <= size && CryptBnSignificantBytes(&rs[1]) <= size;
                if (!parsed) {
                    EXPECT_EQ(result, "invalid") << "refused by the DER reader";
                }
                // A DER signature as long as r and s together would be read as them: it
                // goes on as r then s.
                if (parsed && int32_t(sig.size()) == 2 * hash.digest_size) {
                    sig.assign(size_t(2 * size), 0);
                    CryptBnExportBytes(&rs[0], sig.data(), size);
                    CryptBnExportBytes(&rs[1], sig.data() + size, size);
                }
            }
            const int32_t verdict = CryptSigVerify(record.get(), &hash, sig.data(), int32_t(sig.size()));
            EXPECT_EQ(verdict == 0, result == "valid");
            ++(result == "valid" ? valid : invalid);
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, SigWycheproof, ::testing::ValuesIn(VectorFiles()),
                         [](const ::testing::TestParamInfo<VectorFile>& info) {
                             std::string name = info.param.name;
                             name = name.substr(0, name.find("_test.json"));
                             if (info.param.shards > 1) name += "_" + std::to_string(info.param.shard);
                             return name;
                         });

// ---- Signing and checking against openssl.

class SigOpenssl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Quarn::Test::FindTool("openssl").empty()) return;
        sDir = new TempDir;
        Shell(sDir->path(),
              "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"
              " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pem"
              " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem"
              " && openssl genpkey -algorithm ED25519 -out ed.pem"
              " && for k in rsa p256 p384 ed; do openssl pkey -in $k.pem -pubout -out $k.pub; done"
              " && head -c 1000 /dev/urandom > msg");
    }
    static void TearDownTestSuite() {
        delete sDir;
        sDir = nullptr;
    }
    void SetUp() override {
        if (sDir == nullptr) GTEST_SKIP() << "openssl not found";
    }
    static std::string Path(const std::string& name) { return sDir->path() + "/" + name; }
    static TempDir* sDir;
};

TempDir* SigOpenssl::sDir = nullptr;

struct SchemeCase {
    const char* name;
    const char* key;
    int32_t index;
    int32_t hashType;
    const char* dgst;     // openssl's digest option
    const char* options;  // openssl's signature options
};

const SchemeCase kSchemes[] = {
        {"pkcs1-sha256", "rsa", 0, CRYPT_HASH_SHA256, "-sha256", ""},
        {"pkcs1-sha512", "rsa", 0, CRYPT_HASH_SHA512, "-sha512", ""},
        {"pss-sha256", "rsa", 1, CRYPT_HASH_SHA256, "-sha256",
         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest"},
        {"pss-sha384", "rsa", 1, CRYPT_HASH_SHA384, "-sha384",
         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest"},
        {"ecdsa-p256", "p256", 2, CRYPT_HASH_SHA256, "-sha256", ""},
        {"ecdsa-p384", "p384", 2, CRYPT_HASH_SHA384, "-sha384", ""},
};

// Our signing key for a scheme: PSS signs with an RSA key read as restricted to PSS.
// The record's parts point into its own DER, so it stays where it was parsed.
std::unique_ptr<CryptPrivateKeyT> LoadPrivate(const std::string& path, int32_t index) {
    const std::string text = ReadFile(path);
    auto key = std::make_unique<CryptPrivateKeyT>();
    EXPECT_GT(CryptParsePrivateKey(text.data(), int32_t(text.size()), nullptr, key.get()), 0);
    if (index == 1) key->keyType = ASN_OBJ_RSASSA_PSS;
    return key;
}

Bytes SignAll(CryptSigSignT* state, int32_t steps) {
    Bytes out(600);
    int32_t n = 0;
    for (int rounds = 0; (n = CryptSigSign(state, steps, out.data(), int32_t(out.size()))) == 0; ++rounds)
        if (rounds > 100000) break;
    EXPECT_GT(n, 0);
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

TEST_F(SigOpenssl, BothWaysForEveryScheme) {
    const Bytes msg = Bin(ReadFile(Path("msg")));
    for (const SchemeCase& c : kSchemes) {
        SCOPED_TRACE(c.name);
        const CryptHashCtxT hash = Digest(c.hashType, msg);
        const auto record = KeyRecord(ReadFile(Path(std::string(c.key) + ".pub")), c.index);

        // openssl signs, we check; a changed digest fails.
        const std::string sigFile = std::string("their-") + c.name;
        Shell(sDir->path(), std::string("openssl dgst ") + c.dgst + " -sign " + c.key + ".pem " + c.options + " -out " +
                                    sigFile + " msg");
        const Bytes theirs = Bin(ReadFile(Path(sigFile)));
        EXPECT_EQ(CryptSigVerify(record.get(), &hash, theirs.data(), int32_t(theirs.size())), 0);
        CryptHashCtxT wrong = hash;
        wrong.digest[3] ^= 0x10;
        EXPECT_EQ(CryptSigVerify(record.get(), &wrong, theirs.data(), int32_t(theirs.size())), -1);

        // We sign, openssl checks.
        const auto key = LoadPrivate(Path(std::string(c.key) + ".pem"), c.index);
        CryptSigSignT state;
        ASSERT_EQ(CryptSigSignInit(&state, key.get(), &hash, 0), 0);
        const Bytes ours = SignAll(&state, 0);
        EXPECT_EQ(CryptSigVerify(record.get(), &hash, ours.data(), int32_t(ours.size())), 0);
        WriteFile(Path("ours"), std::string(ours.begin(), ours.end()));
        const std::string verdict = Shell(sDir->path(), std::string("openssl dgst ") + c.dgst + " -verify " + c.key +
                                                                ".pub " + c.options + " -signature ours msg");
        EXPECT_NE(verdict.find("Verified OK"), std::string::npos) << verdict;
    }
}

TEST_F(SigOpenssl, Ed25519SignsTheDigestBytes) {
    const CryptHashCtxT hash = Digest(CRYPT_HASH_SHA256, Bin(ReadFile(Path("msg"))));
    WriteFile(Path("digest"), std::string(hash.digest, hash.digest + 32));
    const auto record = KeyRecord(ReadFile(Path("ed.pub")), 3);
    ASSERT_EQ(record->curve, ASN_OBJ_ED25519);
    Shell(sDir->path(), "openssl pkeyutl -sign -inkey ed.pem -rawin -in digest -out ed-theirs");
    const Bytes theirs = Bin(ReadFile(Path("ed-theirs")));
    EXPECT_EQ(CryptSigVerify(record.get(), &hash, theirs.data(), int32_t(theirs.size())), 0);

    const auto key = LoadPrivate(Path("ed.pem"), 3);
    CryptSigSignT state;
    ASSERT_EQ(CryptSigSignInit(&state, key.get(), &hash, 0), 0);
    const Bytes ours = SignAll(&state, 0);
    ASSERT_EQ(ours.size(), 64u);  // R then S, whatever the flags
    WriteFile(Path("ed-ours"), std::string(ours.begin(), ours.end()));
    const std::string verdict =
            Shell(sDir->path(), "openssl pkeyutl -verify -pubin -inkey ed.pub -rawin -in digest -sigfile ed-ours");
    EXPECT_NE(verdict.find("Signature Verified Successfully"), std::string::npos) << verdict;
}

TEST_F(SigOpenssl, StepsOutputFormsAndRefusals) {
    const CryptHashCtxT hash = Digest(CRYPT_HASH_SHA256, Bin("steps"));
    // One step at a time: 0 until the exponentiation ends, then the modulus length.
    const auto rsa = LoadPrivate(Path("rsa.pem"), 0);
    CryptSigSignT state;
    ASSERT_EQ(CryptSigSignInit(&state, rsa.get(), &hash, 0), 0);
    uint8_t out[512];
    int zeros = 0;
    int32_t n = 0;
    while ((n = CryptSigSign(&state, 1, out, sizeof(out))) == 0) ++zeros;
    EXPECT_EQ(n, 256);
    EXPECT_GT(zeros, 10);
    const auto rsaRecord = KeyRecord(ReadFile(Path("rsa.pub")), 0);
    EXPECT_EQ(CryptSigVerify(rsaRecord.get(), &hash, out, 256), 0);
    EXPECT_EQ(CryptSigVerify(rsaRecord.get(), &hash, out + 1, 255), -1);  // one byte short
    // An output too small for the signature is a failure, not a cut signature.
    ASSERT_EQ(CryptSigSignInit(&state, rsa.get(), &hash, 0), 0);
    EXPECT_EQ(CryptSigSign(&state, 0, out, 255), -1);

    // Raw r then s, read back as halves; DER by default.
    const auto p256key = LoadPrivate(Path("p256.pem"), 2);
    const CryptPrivateKeyT& p256 = *p256key;
    const auto ecRecord = KeyRecord(ReadFile(Path("p256.pub")), 2);
    ASSERT_EQ(CryptSigSignInit(&state, &p256, &hash, kCryptSigRawEcdsa), 0);
    EXPECT_EQ(CryptSigSign(&state, 0, out, 63), -1);
    ASSERT_EQ(CryptSigSignInit(&state, &p256, &hash, kCryptSigRawEcdsa), 0);
    ASSERT_EQ(CryptSigSign(&state, 0, out, sizeof(out)), 64);
    EXPECT_EQ(CryptSigVerify(ecRecord.get(), &hash, out, 64), 0);
    CryptBnT rs[2];
    CryptBnInitFromBytes(&rs[0], -1, out, 32);
    CryptBnInitFromBytes(&rs[1], -1, out + 32, 32);
    uint8_t der[80];
    const int32_t derLength = AsnWriteEcdsaSignature(der, sizeof(der), rs);
    ASSERT_GT(derLength, 0);
    EXPECT_EQ(CryptSigVerify(ecRecord.get(), &hash, der, derLength), 0);
    der[derLength] = 0;
    EXPECT_EQ(CryptSigVerify(ecRecord.get(), &hash, der, derLength + 1), -1);  // a byte after the SEQUENCE
    // The same key read as P-384, or without a curve, checks nothing.
    ecRecord->curve = ASN_OBJ_SECP384R1;
    EXPECT_EQ(CryptSigVerify(ecRecord.get(), &hash, out, 64), -1);
    ecRecord->curve = 0;
    EXPECT_EQ(CryptSigVerify(ecRecord.get(), &hash, out, 64), -1);

    // Keys that name no usable curve or kind.
    CryptPrivateKeyT noCurve = p256;
    noCurve.algorithm = ASN_OBJ_SECP521R1;
    EXPECT_EQ(CryptSigSignInit(&state, &noCurve, &hash, 0), -1);
    CryptPrivateKeyT unknown = p256;
    unknown.keyType = ASN_OBJ_SHA256;
    EXPECT_EQ(CryptSigSignInit(&state, &unknown, &hash, 0), -1);
    X509CertificateT record;
    memset(&record, 0, sizeof(record));
    const uint8_t key[4] = {};
    EXPECT_EQ(CryptSigVerifyInit(&record, 4, key, 4, key, 1), -1);
    EXPECT_EQ(CryptSigVerify(&record, &hash, out, 64), -1);
    static uint8_t big[513];
    EXPECT_EQ(CryptSigVerifyInit(&record, 2, big, 513, nullptr, 0), -1);
    EXPECT_EQ(CryptSigVerifyInit(&record, 0, big, 256, big, 17), -1);
    EXPECT_EQ(record.keyType, 0);
}

// Each sign state carries its own encoding: signatures made at once on several
// threads (different digests, one key) are each the signature of their own digest.
TEST_F(SigOpenssl, SigningOnSeveralThreadsAtOnce) {
    const auto key = LoadPrivate(Path("rsa.pem"), 0);
    const auto record = KeyRecord(ReadFile(Path("rsa.pub")), 0);
    constexpr int kThreads = 4;
    std::vector<Bytes> signatures(kThreads);
    std::vector<CryptHashCtxT> hashes;
    for (int i = 0; i < kThreads; ++i) hashes.push_back(Digest(CRYPT_HASH_SHA256, Bin("message " + std::to_string(i))));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto state = std::make_unique<CryptSigSignT>();
            if (CryptSigSignInit(state.get(), key.get(), &hashes[size_t(i)], 0) != 0) return;
            signatures[size_t(i)].resize(256);
            int32_t n = 0;
            while ((n = CryptSigSign(state.get(), 4, signatures[size_t(i)].data(), 256)) == 0) {}
            signatures[size_t(i)].resize(size_t(n > 0 ? n : 0));
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(signatures[size_t(i)].size(), 256u) << i;
        EXPECT_EQ(CryptSigVerify(record.get(), &hashes[size_t(i)], signatures[size_t(i)].data(), 256), 0) << i;
    }
}

// ---- Certificate signatures.

class X509Signature : public SigOpenssl {
protected:
    static std::unique_ptr<X509CertificateT> Load(const std::string& name) {
        auto record = std::make_unique<X509CertificateT>();
        const Bytes der = Bin(ReadFile(Path(name)));
        EXPECT_EQ(X509ParseCertificate(record.get(), der.data(), int32_t(der.size())), 0) << name;
        return record;
    }
};

TEST_F(X509Signature, ChainsFromOpensslVerifyWithTheIssuersKey) {
    // Certificate authorities of each kind, a CSR of each leaf key, leaves signed by
    // openssl x509 -req; every certificate as DER.
    Shell(sDir->path(),
          "mk() { openssl req -x509 -nodes -subj /CN=$1 -days 30 -keyout $1.key -out $1.pem $2; }"
          " && mk ca-rsa '-newkey rsa:2048 -sha256'"
          " && mk ca-pss '-newkey rsa-pss -pkeyopt rsa_keygen_bits:2048 -sha256'"
          " && mk ca-p256 '-newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256'"
          " && mk ca-p384 '-newkey ec -pkeyopt ec_paramgen_curve:P-384 -sha384'"
          " && mk ca-ed '-newkey ed25519'"
          " && mk root-sha1 '-newkey rsa:2048 -sha1'"
          " && openssl req -new -nodes -subj /CN=leaf -newkey ec -pkeyopt ec_paramgen_curve:P-256"
          "      -keyout leaf.key -out leaf.csr"
          " && openssl req -new -nodes -subj /CN=rsa-leaf -newkey rsa:2048 -keyout rsa-leaf.key -out rsa-leaf.csr"
          " && sign() { openssl x509 -req -in $2.csr -CA $3.pem -CAkey $3.key -set_serial 7 -days 30"
          "      -out $1.pem $4 && openssl x509 -in $1.pem -outform DER -out $1.der; }"
          " && sign by-rsa leaf ca-rsa -sha256"
          " && sign by-rsa-sha512 leaf ca-rsa -sha512"
          " && sign by-pss leaf ca-rsa"
          "      '-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20'"
          " && sign by-pss-mgf leaf ca-rsa"
          "      '-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48 -sigopt rsa_mgf1_md:sha384'"
          " && sign by-pss-key leaf ca-pss '-sha256 -sigopt rsa_pss_saltlen:20'"
          " && sign by-p256 leaf ca-p256 -sha256"
          " && sign by-p384 rsa-leaf ca-p384 -sha384"
          " && sign by-ed leaf ca-ed ''"
          " && sign by-md5 leaf ca-rsa -md5"
          " && sign by-sha1 leaf ca-rsa -sha1"
          " && sign by-sha1-root leaf root-sha1 -sha256"
          " && for c in ca-rsa ca-pss ca-p256 ca-p384 ca-ed root-sha1; do"
          "      openssl x509 -in $c.pem -outform DER -out $c.der; done");
    struct Chain {
        const char* leaf;
        const char* ca;
        int32_t expected;
    } chains[] = {
            {"by-rsa", "ca-rsa", 0},
            {"by-rsa-sha512", "ca-rsa", 0},
            {"by-pss", "ca-rsa", 0},      // salt 20 with SHA-256
            {"by-pss-mgf", "ca-rsa", 0},  // MGF1 over SHA-384, salt 48
            {"by-pss-key", "ca-pss", 0},
            {"by-p256", "ca-p256", 0},
            {"by-p384", "ca-p384", 0},  // an RSA leaf under an EC authority
            {"by-ed", "ca-ed", 0},
            {"by-md5", "ca-rsa", X509_SIG_ERR_WEAK_DIGEST},
            {"by-sha1", "ca-rsa", X509_SIG_ERR_WEAK_DIGEST},
            // The root's own SHA-1 signature is never checked; what it signs with
            // SHA-256 passes.
            {"by-sha1-root", "root-sha1", 0},
            // Another authority's key.
            {"by-rsa", "root-sha1", -1},
            {"by-p256", "ca-p384", -1},
            {"by-ed", "ca-p256", -1},
            {"by-p384", "ca-rsa", -1},
    };
    for (const Chain& c : chains) {
        SCOPED_TRACE(std::string(c.leaf) + " under " + c.ca);
        const auto leaf = Load(std::string(c.leaf) + ".der");
        const auto ca = Load(std::string(c.ca) + ".der");
        EXPECT_EQ(X509VerifyIssuerSignature(leaf.get(), ca.get()), c.expected);
        if (c.expected == 0) {
            // The same with the key as bare fields, and openssl agrees.
            EXPECT_EQ(X509VerifySignature(leaf.get(), ca->keyType, ca->curve, ca->key, ca->keyLength, ca->exponent,
                                          ca->exponentLength),
                      0);
            const std::string v = Shell(sDir->path(), std::string("openssl verify -partial_chain -CAfile ") + c.ca +
                                                              ".pem " + c.leaf + ".pem");
            EXPECT_NE(v.find(": OK"), std::string::npos) << v;
        }
    }
    // No P-521: the curve is refused whatever the key.
    const auto p256 = Load("ca-p256.der");
    EXPECT_EQ(X509VerifySignature(Load("by-p256.der").get(), ASN_OBJ_ECDSA_KEY, ASN_OBJ_SECP521R1, p256->key,
                                  p256->keyLength, nullptr, 0),
              -1);
    // The PSS parameters the check used came from the certificates.
    EXPECT_EQ(Load("by-pss.der")->pssSaltLength, 20);
    EXPECT_EQ(Load("by-pss-mgf.der")->pssMaskDigest, ASN_OBJ_SHA384);

    // One changed byte of the signed part (the serial, so that it still parses).
    for (const char* name : {"by-rsa", "by-pss-mgf", "by-p256", "by-p384", "by-ed"}) {
        SCOPED_TRACE(name);
        Bytes der = Bin(ReadFile(Path(std::string(name) + ".der")));
        const auto good = Load(std::string(name) + ".der");
        const Bytes serial = {0x02, 0x01, 0x07};
        auto at = std::search(der.begin(), der.begin() + 20, serial.begin(), serial.end());
        ASSERT_NE(at, der.begin() + 20);
        at[2] = 0x08;
        X509CertificateT changed;
        ASSERT_EQ(X509ParseCertificate(&changed, der.data(), int32_t(der.size())), 0);
        const char* ca = strstr(name, "p384")   ? "ca-p384"
                         : strstr(name, "p256") ? "ca-p256"
                         : strstr(name, "ed")   ? "ca-ed"
                                                : "ca-rsa";
        EXPECT_EQ(X509VerifyIssuerSignature(&changed, Load(std::string(ca) + ".der").get()), -1);
        // A changed signature byte fails as well.
        X509CertificateT sig = *good;
        sig.signature[sig.signatureLength - 1] ^= 1;
        EXPECT_EQ(X509VerifyIssuerSignature(&sig, Load(std::string(ca) + ".der").get()), -1);
    }
}

}  // namespace
