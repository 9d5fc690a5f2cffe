// The key schedule against openssl kdf on the same inputs (TLS 1.2 PRF,
// TLS 1.3 HKDF-Expand-Label and HKDF extracts), Wycheproof HKDF vectors,
// key block slices, ECDHE through the group tables, RSA key transport and
// the contents handshake signatures cover.
#include "../../crypt/tests/WycheproofTools.h"
#include "TlsTestSupport.h"

#include <netsdk/cert/CryptKey.h>
#include <netsdk/crypt/CryptRand.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

using namespace tlstest;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

std::string hex(const void* data, std::size_t length) { return ToHex(static_cast<const std::uint8_t*>(data), length); }
std::string hexText(const std::string& text) { return hex(text.data(), text.size()); }

Bytes randomBytes(std::size_t length) {
    Bytes out(length, 0);
    CryptRandGet(out.data(), static_cast<int>(length));
    return out;
}

// One openssl kdf run; its output as lower-case hex without colons.
std::string opensslKdf(const std::string& options, int length, const std::string& kdf) {
    const auto result =
            Quarn::Test::RunShell("openssl kdf -keylen " + std::to_string(length) + " " + options + " " + kdf, "");
    EXPECT_TRUE(result.ok()) << result.err;
    std::string out;
    for (const char c : result.out)
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

const char* digestName(std::int32_t hash) { return hash == CRYPT_HASH_SHA384 ? "SHA384" : "SHA256"; }

std::string opensslPrf(std::int32_t hash, const std::string& secret, const std::string& label, const std::string& seed,
                       int length) {
    return opensslKdf(std::string("-kdfopt digest:") + digestName(hash) + " -kdfopt hexsecret:" + secret +
                              " -kdfopt hexseed:" + hexText(label) + seed,
                      length, "TLS1-PRF");
}

std::string opensslExpandLabel(std::int32_t hash, const std::string& secret, const std::string& label,
                               const std::string& context, int length) {
    return opensslKdf(std::string("-kdfopt digest:") + digestName(hash) + " -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" +
                              secret + " -kdfopt hexprefix:" + hexText("tls13 ") +
                              " -kdfopt hexlabel:" + hexText(label) + " -kdfopt hexdata:" + context,
                      length, "TLS13-KDF");
}

std::string opensslExtract(std::int32_t hash, const std::string& salt, const std::string& input) {
    return opensslKdf(std::string("-kdfopt digest:") + digestName(hash) +
                              " -kdfopt mode:EXTRACT_ONLY -kdfopt hexkey:" + input + " -kdfopt hexsalt:" + salt,
                      CryptHashGetSize(hash), "HKDF");
}

std::string opensslHmac(std::int32_t hash, const std::string& key, const std::string& data) {
    const auto result = Quarn::Test::RunShell(
            std::string("openssl mac -digest ") + digestName(hash) + " -macopt hexkey:" + key + " -in /dev/stdin HMAC",
            FromHexString(data));
    EXPECT_TRUE(result.ok()) << result.err;
    std::string out;
    for (const char c : result.out)
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

std::string digestHex(std::int32_t hash, const std::string& data) {
    CryptHashCtxT context;
    CryptHashInit(&context, hash);
    CryptHashUpdate(&context, data.data(), static_cast<int>(data.size()));
    CryptHashFinal(&context);
    return hex(context.digest, static_cast<std::size_t>(context.digest_size));
}

class Kdf : public TlsModules {
protected:
    NetSslSecureT* secureFor(std::uint16_t suite, bool server = false) {
        NetSSLRef* ref = create();
        ref->serverRole = server ? 1 : 0;
        NetSslSecureT* secure = netssl::allocSecure(ref);
        secure->suite = NetSslSuiteById(suite);
        secure->version = secure->suite->minVersion;
        return secure;
    }
};

TEST_F(Kdf, Tls12MasterSecretKeyBlockAndFinishedMatchOpenssl) {
    for (const std::uint16_t id : {std::uint16_t{0xc02f}, std::uint16_t{0xc030}}) {
        NetSslSecureT* secure = secureFor(id);
        const std::int32_t hash = secure->suite->hash;
        SCOPED_TRACE(digestName(hash));
        const Bytes premaster = randomBytes(48);
        const Bytes clientRandom = randomBytes(32), serverRandom = randomBytes(32);
        std::memcpy(secure->clientRandom, clientRandom.data(), 32);
        std::memcpy(secure->serverRandom, serverRandom.data(), 32);
        Bytes wiped = premaster;
        ASSERT_EQ(netssl::deriveMasterSecret(secure, wiped.data(), 48), 0);
        EXPECT_EQ(wiped, Bytes(48, 0)) << "the premaster was not wiped";
        const std::string master = hex(secure->masterSecret, 48);
        EXPECT_EQ(master, opensslPrf(hash, hex(premaster.data(), 48), "master secret",
                                     hex(clientRandom.data(), 32) + hex(serverRandom.data(), 32), 48));

        ASSERT_EQ(netssl::deriveKeyBlock(secure), 0);
        EXPECT_EQ(hex(secure->keyBlock, 256),
                  opensslPrf(hash, master, "key expansion", hex(serverRandom.data(), 32) + hex(clientRandom.data(), 32),
                             256));

        const std::string messages = "client hello, server hello, certificate, key exchanges";
        netssl::transcriptUpdate(secure, messages.data(), static_cast<std::int32_t>(messages.size()));
        for (const int server : {0, 1}) {
            std::uint8_t verify[12];
            ASSERT_EQ(netssl::finished12(secure, server, verify), 0);
            EXPECT_EQ(hex(verify, 12), opensslPrf(hash, master, server ? "server finished" : "client finished",
                                                  digestHex(hash, messages), 12));
        }
    }
}

TEST_F(Kdf, KeyBlockSlices) {
    struct Case {
        std::uint16_t suite;
        int mac, key, iv;
    };
    for (const Case c :
         {Case{0xc027, 32, 16, 16}, Case{0xc02f, 0, 16, 4}, Case{0xc024, 48, 32, 16}, Case{0xcca8, 0, 32, 12}}) {
        SCOPED_TRACE(c.suite);
        NetSslSecureT* secure = secureFor(c.suite);
        ASSERT_EQ(netssl::deriveKeyBlock(secure), 0);
        const std::uint8_t* base = secure->keyBlock;
        EXPECT_EQ(secure->clientMacKey - base, 0);
        EXPECT_EQ(secure->serverMacKey - base, c.mac);
        EXPECT_EQ(secure->clientWriteKey - base, 2 * c.mac);
        EXPECT_EQ(secure->serverWriteKey - base, 2 * c.mac + c.key);
        EXPECT_EQ(secure->clientIv - base, 2 * c.mac + 2 * c.key);
        EXPECT_EQ(secure->serverIv - base, 2 * c.mac + 2 * c.key + c.iv);
        // A client writes with the client keys, a server with the server keys.
        ASSERT_EQ(netssl::installKeys12(secure, 1), 0);
        EXPECT_EQ(secure->writeIv, secure->clientIv);
        ASSERT_EQ(netssl::installKeys12(secure, 0), 0);
        EXPECT_EQ(secure->readIv, secure->serverIv);
        NetSslSecureT* server = secureFor(c.suite, true);
        std::memcpy(server->masterSecret, secure->masterSecret, 48);
        ASSERT_EQ(netssl::installKeys12(server, 1), 0);
        EXPECT_EQ(server->writeIv - server->keyBlock, secure->serverIv - base);
    }
}

TEST_F(Kdf, Tls13ScheduleMatchesOpensslStepByStep) {
    for (const std::uint16_t id : {std::uint16_t{0x1301}, std::uint16_t{0x1302}}) {
        NetSslSecureT* secure = secureFor(id, true);
        const std::int32_t hash = secure->suite->hash;
        const int size = CryptHashGetSize(hash);
        const int keyLength = secure->suite->keyLength;
        SCOPED_TRACE(digestName(hash));
        const Bytes shared = randomBytes(32);
        std::memcpy(secure->shared, shared.data(), 32);
        secure->sharedLength = 32;
        const std::string hellos = "client hello and server hello";
        netssl::transcriptUpdate(secure, hellos.data(), static_cast<std::int32_t>(hellos.size()));
        ASSERT_EQ(netssl::deriveHandshakeSecrets13(secure), 0);
        EXPECT_EQ(secure->sharedLength, 0);

        const std::string zeros = hex(Bytes(static_cast<std::size_t>(size), 0).data(), static_cast<std::size_t>(size));
        const std::string empty = digestHex(hash, "");
        const std::string early = opensslExtract(hash, zeros, zeros);
        const std::string derived = opensslExpandLabel(hash, early, "derived", empty, size);
        const std::string handshake = opensslExtract(hash, derived, hex(shared.data(), 32));
        const std::string derived2 = opensslExpandLabel(hash, handshake, "derived", empty, size);
        EXPECT_EQ(hex(secure->master13, static_cast<std::size_t>(size)), opensslExtract(hash, derived2, zeros));
        const std::string helloHash = digestHex(hash, hellos);
        const std::string serverHs = opensslExpandLabel(hash, handshake, "s hs traffic", helloHash, size);
        const std::string clientHs = opensslExpandLabel(hash, handshake, "c hs traffic", helloHash, size);
        EXPECT_EQ(hex(secure->serverTraffic, static_cast<std::size_t>(size)), serverHs);
        EXPECT_EQ(hex(secure->clientTraffic, static_cast<std::size_t>(size)), clientHs);
        EXPECT_EQ(hex(secure->serverKey13, static_cast<std::size_t>(keyLength)),
                  opensslExpandLabel(hash, serverHs, "key", "", keyLength));
        EXPECT_EQ(hex(secure->serverIv13, 12), opensslExpandLabel(hash, serverHs, "iv", "", 12));
        EXPECT_EQ(hex(secure->clientKey13, static_cast<std::size_t>(keyLength)),
                  opensslExpandLabel(hash, clientHs, "key", "", keyLength));
        EXPECT_EQ(hex(secure->clientIv13, 12), opensslExpandLabel(hash, clientHs, "iv", "", 12));
        EXPECT_EQ(secure->writeIv, secure->serverIv13) << "a server writes with the server keys";
        EXPECT_EQ(secure->readIv, secure->clientIv13);
        EXPECT_EQ(secure->writeProtect, 1);
        EXPECT_EQ(secure->readProtect, 1);

        // Finished of each side with its own traffic secret.
        const std::string flight = hellos + "encrypted extensions, certificate, certificate verify";
        netssl::transcriptUpdate(secure, flight.data() + hellos.size(),
                                 static_cast<std::int32_t>(flight.size() - hellos.size()));
        for (const int server : {1, 0}) {
            std::uint8_t verify[64];
            ASSERT_EQ(netssl::finished13(secure, server, verify), size);
            const std::string key = opensslExpandLabel(hash, server ? serverHs : clientHs, "finished", "", size);
            EXPECT_EQ(hex(verify, static_cast<std::size_t>(size)), opensslHmac(hash, key, digestHex(hash, flight)));
        }

        const std::string throughServerFinished = flight + "server finished";
        netssl::transcriptUpdate(secure, "server finished", 15);
        netssl::transcriptSnapshot(secure, hash, secure->serverFinishedHash, size);
        netssl::transcriptUpdate(secure, "client finished", 15);
        ASSERT_EQ(netssl::deriveApplicationSecrets13(secure), 0);
        const std::string master = hex(secure->master13, static_cast<std::size_t>(size));
        const std::string savedHash = digestHex(hash, throughServerFinished);
        const std::string serverAp = opensslExpandLabel(hash, master, "s ap traffic", savedHash, size);
        const std::string clientAp = opensslExpandLabel(hash, master, "c ap traffic", savedHash, size);
        EXPECT_EQ(hex(secure->serverTraffic, static_cast<std::size_t>(size)), serverAp);
        EXPECT_EQ(hex(secure->clientTraffic, static_cast<std::size_t>(size)), clientAp);
        EXPECT_EQ(hex(secure->serverKey13, static_cast<std::size_t>(keyLength)),
                  opensslExpandLabel(hash, serverAp, "key", "", keyLength));
        EXPECT_EQ(hex(secure->clientIv13, 12), opensslExpandLabel(hash, clientAp, "iv", "", 12));
        EXPECT_EQ(hex(secure->resumptionMaster, static_cast<std::size_t>(size)),
                  opensslExpandLabel(hash, master, "res master",
                                     digestHex(hash, throughServerFinished + "client finished"), size));
        EXPECT_EQ(secure->writeSeq, 0u);
        EXPECT_EQ(secure->readSeq, 0u);
    }
}

TEST_F(Kdf, WycheproofHkdf) {
    for (const auto& [file, hash] : {std::pair{"hkdf_sha256_test.json", CRYPT_HASH_SHA256},
                                     std::pair{"hkdf_sha384_test.json", CRYPT_HASH_SHA384}}) {
        LOAD_WYCHEPROOF(vectors, file);
        int checked = 0;
        for (const auto& group : vectors["testGroups"]) {
            for (const auto& test : group["tests"]) {
                SCOPED_TRACE(std::string(file) + " " + std::to_string(test["tcId"].get<int>()));
                const Bytes ikm = Quarn::Test::FromHex(test["ikm"].get<std::string>());
                const Bytes salt = Quarn::Test::FromHex(test["salt"].get<std::string>());
                const Bytes info = Quarn::Test::FromHex(test["info"].get<std::string>());
                const int size = test["size"].get<int>();
                std::uint8_t prk[64];
                ASSERT_EQ(netssl::hkdfExtract(hash, salt.data(), static_cast<std::int32_t>(salt.size()), ikm.data(),
                                              static_cast<std::int32_t>(ikm.size()), prk),
                          0);
                Bytes okm(static_cast<std::size_t>(std::max(size, 1)));
                const std::int32_t result =
                        netssl::hkdfExpand(hash, prk, CryptHashGetSize(hash), info.data(),
                                           static_cast<std::int32_t>(info.size()), okm.data(), size);
                if (test["result"] == "valid") {
                    ASSERT_EQ(result, 0);
                    EXPECT_EQ(hex(okm.data(), static_cast<std::size_t>(size)), test["okm"].get<std::string>());
                } else {
                    EXPECT_EQ(result, -1);
                }
                ++checked;
            }
        }
        EXPECT_GT(checked, 0);
    }
}

TEST_F(Kdf, SignedContents) {
    NetSslSecureT* secure = secureFor(0x1302);
    const std::string messages = "the handshake so far";
    netssl::transcriptUpdate(secure, messages.data(), static_cast<std::int32_t>(messages.size()));
    for (const int server : {1, 0}) {
        ASSERT_EQ(netssl::signedContentVerify13(secure, server), 64 + 33 + 1 + 48);
        const std::string expected = std::string(64, ' ') + "TLS 1.3, " + (server ? "server" : "client") +
                                     " CertificateVerify" + std::string(1, '\0');
        EXPECT_EQ(hex(secure->sigData, expected.size()), hexText(expected));
        EXPECT_EQ(hex(secure->sigData + expected.size(), 48), digestHex(CRYPT_HASH_SHA384, messages));
        std::uint8_t digest[64];
        ASSERT_EQ(netssl::signedContentDigest(secure, CRYPT_HASH_SHA256, digest), 32);
        EXPECT_EQ(hex(digest, 32),
                  digestHex(CRYPT_HASH_SHA256, std::string(reinterpret_cast<const char*>(secure->sigData),
                                                           static_cast<std::size_t>(secure->sigDataLength))));
    }
    ASSERT_EQ(netssl::signedContentVerify12(secure, CRYPT_HASH_SHA1), 20);
    EXPECT_EQ(hex(secure->sigData, 20), digestHex(CRYPT_HASH_SHA1, messages));

    std::memset(secure->clientRandom, 0xc1, 32);
    std::memset(secure->serverRandom, 0x5e, 32);
    const Bytes params = {3, 0, 29, 32, 1, 2, 3};
    ASSERT_EQ(netssl::signedContentServerKex(secure, params.data(), 7), 71);
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += "c1";
    for (int i = 0; i < 32; ++i) expected += "5e";
    EXPECT_EQ(hex(secure->sigData, 71), expected + hex(params.data(), 7));
    EXPECT_EQ(netssl::signedContentServerKex(secure, params.data(), 449), -1);
}

// ---- Key exchange.

class KeyExchange : public Kdf {};

TEST_F(KeyExchange, EveryGroupAgreesThroughTheTables) {
    struct Case {
        std::int32_t group;
        std::int32_t publicLength;
        std::int32_t sharedLength;
    };
    for (const Case c : {Case{23, 65, 32}, Case{24, 97, 48}, Case{29, 32, 32}, Case{30, 56, 56}}) {
        SCOPED_TRACE(c.group);
        NetSslSecureT* a = secureFor(0xc02f);
        NetSslSecureT* b = secureFor(0xc02f, true);
        ASSERT_EQ(netssl::kexStart(a, c.group), 0);
        ASSERT_EQ(netssl::kexStart(b, c.group), 0);
        std::int32_t result;
        while ((result = netssl::kexMakeKeyPair(a)) > 0) {}
        ASSERT_EQ(result, 0);
        while ((result = netssl::kexMakeKeyPair(b)) > 0) {}
        ASSERT_EQ(result, 0);
        EXPECT_EQ(a->ownPublicLength, c.publicLength);
        std::memcpy(a->peerPublic, b->ownPublic, static_cast<std::size_t>(b->ownPublicLength));
        a->peerPublicLength = b->ownPublicLength;
        std::memcpy(b->peerPublic, a->ownPublic, static_cast<std::size_t>(a->ownPublicLength));
        b->peerPublicLength = a->ownPublicLength;
        while ((result = netssl::kexMakeShared(a)) > 0) {}
        ASSERT_EQ(result, 0);
        while ((result = netssl::kexMakeShared(b)) > 0) {}
        ASSERT_EQ(result, 0);
        ASSERT_EQ(a->sharedLength, c.sharedLength);
        EXPECT_EQ(hex(a->shared, static_cast<std::size_t>(c.sharedLength)),
                  hex(b->shared, static_cast<std::size_t>(c.sharedLength)));
        netssl::kexRelease(a);
        netssl::kexRelease(b);
        EXPECT_EQ(a->kexActive, 0);
    }
    NetSslSecureT* other = secureFor(0xc02f);
    EXPECT_EQ(netssl::kexStart(other, 25), -1);
}

TEST_F(KeyExchange, AnAllZeroSharedSecretIsRefused) {
    NetSslSecureT* a = secureFor(0x1301);
    ASSERT_EQ(netssl::kexStart(a, 29), 0);
    std::int32_t result;
    while ((result = netssl::kexMakeKeyPair(a)) > 0) {}
    ASSERT_EQ(result, 0);
    a->peerPublicLength = 32;  // the zero point: order 1
    std::memset(a->peerPublic, 0, 32);
    while ((result = netssl::kexMakeShared(a)) > 0) {}
    EXPECT_LT(result, 0);
    EXPECT_EQ(a->sharedLength, 0);
}

// An RSA key of openssl's, its CRT parts loaded into a context.
struct RsaKey {
    Quarn::Test::TempDir dir;
    std::string pem;
    CryptPrivateKeyT parsed{};
    Bytes modulus;
    Bytes exponent;

    bool make() {
        const auto made = Quarn::Test::RunCommand({"openssl", "genrsa", "-out", dir / "key.pem", "2048"}, "");
        if (!made.ok()) return false;
        pem = Quarn::Test::ReadFile(dir / "key.pem");
        if (CryptParsePrivateKey(pem.c_str(), static_cast<std::int32_t>(pem.size()), nullptr, &parsed) <= 0)
            return false;
        modulus = stripped(parsed.parts[0]);
        exponent = stripped(parsed.parts[1]);
        return true;
    }
    static Bytes stripped(const CryptKeyPartT& part) {
        const std::uint8_t* data = part.data;
        std::int32_t length = part.length;
        while (length > 0 && *data == 0) ++data, --length;
        return Bytes(data, data + length);
    }
    bool load(CryptRsaT* rsa) const {
        const auto part = [&](int i) { return stripped(parsed.parts[i]); };
        const Bytes p = part(3), q = part(4), dp = part(5), dq = part(6), qinv = part(7);
        return CryptRsaSetPrivateKey(rsa, static_cast<int>(modulus.size()), p.data(), static_cast<int>(p.size()),
                                     q.data(), static_cast<int>(q.size()), dp.data(), static_cast<int>(dp.size()),
                                     dq.data(), static_cast<int>(dq.size()), qinv.data(),
                                     static_cast<int>(qinv.size())) == 0;
    }
    // openssl's PKCS #1 v1.5 encryption or decryption of data with the key.
    Bytes pkeyutl(const char* operation, const Bytes& data) {
        Quarn::Test::WriteFile(dir / "in", std::string(data.begin(), data.end()));
        const auto result = Quarn::Test::RunCommand({"openssl", "pkeyutl", operation, "-inkey", dir / "key.pem", "-in",
                                                     dir / "in", "-pkeyopt", "rsa_padding_mode:pkcs1"},
                                                    "");
        EXPECT_TRUE(result.ok()) << result.err;
        return Bytes(result.out.begin(), result.out.end());
    }
};

TEST_F(KeyExchange, RsaPremasterBothWaysWithOpensslAndTheRandomCountermeasure) {
    RsaKey key;
    ASSERT_TRUE(key.make());

    // Client: the offered version and 46 random bytes, under the server's key.
    NetSslSecureT* client = secureFor(0x009c);
    std::memcpy(client->peerCert.key, key.modulus.data(), key.modulus.size());
    client->peerCert.keyLength = static_cast<std::int32_t>(key.modulus.size());
    std::memcpy(client->peerCert.exponent, key.exponent.data(), key.exponent.size());
    client->peerCert.exponentLength = static_cast<std::int32_t>(key.exponent.size());
    client->offeredVersion = 0x0303;
    ASSERT_EQ(netssl::rsaClientStart(client), 0);
    const Bytes premaster(client->premaster, client->premaster + 48);
    EXPECT_EQ(premaster[0], 3);
    EXPECT_EQ(premaster[1], 3);
    std::uint8_t encrypted[512];
    std::int32_t length = 0;
    int steps = 0;
    std::int32_t result;
    while ((result = netssl::rsaClientStep(client, encrypted, &length)) > 0) ++steps;
    ASSERT_EQ(result, 0);
    EXPECT_GT(steps, 0) << "the public-key operation ran in one piece";
    ASSERT_EQ(length, 256);
    EXPECT_EQ(key.pkeyutl("-decrypt", Bytes(encrypted, encrypted + length)), premaster);

    // Server: openssl's block opens to its premaster; a wrong version or a
    // broken block gives a random one instead, without a word.
    NetSslSecureT* server = secureFor(0x009c, true);
    server->offeredVersion = 0x0303;
    CryptRsaT rsa;
    ASSERT_TRUE(key.load(&rsa));
    struct Case {
        const char* name;
        Bytes block;
        bool recovered;
    };
    Bytes good = randomBytes(48);
    good[0] = 3;
    good[1] = 3;
    Bytes oldVersion = good;
    oldVersion[1] = 1;
    const Case cases[] = {
            {"good", key.pkeyutl("-encrypt", good), true},
            {"wrong version", key.pkeyutl("-encrypt", oldVersion), false},
            {"not a type 2 block", Bytes(256, 0x11), false},
            {"short", Bytes(100, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t first[48], second[48];
        ASSERT_EQ(netssl::rsaServerPremaster(server, &rsa, c.block.data(), static_cast<std::int32_t>(c.block.size()),
                                             first),
                  0);
        ASSERT_EQ(netssl::rsaServerPremaster(server, &rsa, c.block.data(), static_cast<std::int32_t>(c.block.size()),
                                             second),
                  0);
        const Bytes sent = c.name == std::string("wrong version") ? oldVersion : good;
        if (c.recovered) {
            EXPECT_EQ(Bytes(first, first + 48), sent);
        } else {
            EXPECT_NE(Bytes(first, first + 48), sent);
            EXPECT_NE(Bytes(first, first + 48), Bytes(second, second + 48)) << "the substitute is not fresh";
        }
    }
    CryptRsaRelease(&rsa);

    // The same through the server's configured key: the master secret of
    // openssl's premaster, or of a substitute without an alert.
    NetSSLRef* ref = create();
    ref->serverRole = 1;
    NetSslSecureT* keyed = netssl::allocSecure(ref);
    keyed->suite = NetSslSuiteById(0x009c);
    keyed->offeredVersion = 0x0303;
    const Bytes block = key.pkeyutl("-encrypt", good);
    EXPECT_EQ(netssl::rsaServerKeyExchange(ref, block.data(), 256), kAlertDecodeError) << "no key configured";
    ASSERT_EQ(control(ref, "skey", static_cast<std::int32_t>(key.pem.size()), 0, key.pem.data()), 0);
    ASSERT_EQ(netssl::rsaServerKeyExchange(ref, block.data(), 256), 0);
    NetSslSecureT* expected = secureFor(0x009c);
    Bytes premasterCopy = good;
    ASSERT_EQ(netssl::deriveMasterSecret(expected, premasterCopy.data(), 48), 0);
    EXPECT_EQ(hex(keyed->masterSecret, 48), hex(expected->masterSecret, 48));
    const Bytes wrong = key.pkeyutl("-encrypt", oldVersion);
    ASSERT_EQ(netssl::rsaServerKeyExchange(ref, wrong.data(), 256), 0);
    EXPECT_NE(hex(keyed->masterSecret, 48), hex(expected->masterSecret, 48));
    std::string junk = "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n";
    ASSERT_EQ(control(ref, "skey", static_cast<std::int32_t>(junk.size()), 0, junk.data()), 0);
    EXPECT_EQ(netssl::rsaServerKeyExchange(ref, block.data(), 256), kAlertDecodeError);
}

TEST_F(KeyExchange, Tls13PeersDeriveMatchingKeysThroughThePendingStep) {
    NetSSLRef* refs[2] = {create(), create()};
    refs[1]->serverRole = 1;
    NetSslSecureT* sides[2];
    for (int i = 0; i < 2; ++i) {
        sides[i] = netssl::allocSecure(refs[i]);
        sides[i]->suite = NetSslSuiteById(0x1303);
        sides[i]->version = 0x0304;
        ASSERT_EQ(netssl::kexStart(sides[i], 29), 0);
        while (netssl::kexMakeKeyPair(sides[i]) > 0) {}
        netssl::transcriptUpdate(sides[i], "hellos", 6);
    }
    for (int i = 0; i < 2; ++i) {
        std::memcpy(sides[i]->peerPublic, sides[1 - i]->ownPublic, 32);
        sides[i]->peerPublicLength = 32;
        std::int32_t result;
        while ((result = netssl::handshakeSecretsStep(refs[i])) > 0) {}
        ASSERT_EQ(result, 0);
    }
    EXPECT_EQ(hex(sides[0]->serverTraffic, 32), hex(sides[1]->serverTraffic, 32));
    EXPECT_EQ(hex(sides[0]->clientKey13, 32), hex(sides[1]->clientKey13, 32));
    EXPECT_EQ(sides[0]->writeIv, sides[0]->clientIv13);
    EXPECT_EQ(sides[1]->writeIv, sides[1]->serverIv13);
    EXPECT_EQ(hex(sides[0]->writeIv, 12), hex(sides[1]->readIv, 12));
    // A peer key that does not import fails the step.
    NetSSLRef* broken = create();
    NetSslSecureT* secure = netssl::allocSecure(broken);
    secure->suite = NetSslSuiteById(0x1301);
    ASSERT_EQ(netssl::kexStart(secure, 23), 0);
    while (netssl::kexMakeKeyPair(secure) > 0) {}
    secure->peerPublicLength = 65;
    std::memset(secure->peerPublic, 0x04, 65);
    std::int32_t result;
    while ((result = netssl::handshakeSecretsStep(broken)) > 0) {}
    EXPECT_LT(result, 0);
}

}  // namespace
