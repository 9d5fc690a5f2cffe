// Certificate verification against openssl s_server: one table of chains the
// client must refuse (with state, failure code and alert) or accept, the
// verified and unverified CA adds, host-name matching and the chain cache.
#include "TlsPeers.h"

#include <netsdk/cert/X509.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

using namespace tlstest;

// Chain checks alone: no CA is fetched from the service.
void withoutCaFetch(NetSSLRef* ref) { control(ref, "tcrt", 0); }

class Verification : public TlsPeers {};

// The SHA-256 of a certificate's SubjectPublicKeyInfo, by openssl.
std::vector<std::uint8_t> spkiHash(const Issued& cert) {
    const auto result = Quarn::Test::RunShell("openssl x509 -in " + cert.certFile +
                                              " -pubkey -noout | openssl pkey -pubin -outform DER | "
                                              "openssl dgst -sha256 -binary | od -An -tx1");
    EXPECT_TRUE(result.ok()) << result.err;
    return Quarn::Test::FromHex(result.out);
}

// A certificate's notAfter, by openssl; 0 when it can't be read.
std::time_t endOf(const Issued& cert) {
    const auto result = Quarn::Test::RunCommand({"openssl", "x509", "-in", cert.certFile, "-noout", "-enddate"});
    const auto equals = result.out.find('=');
    if (!result.ok() || equals == std::string::npos) return 0;
    std::tm when{};
    if (strptime(result.out.c_str() + equals + 1, "%b %d %H:%M:%S %Y GMT", &when) == nullptr) return 0;
    return timegm(&when);
}

TEST_F(Verification, RefusedAndAcceptedChains) {
    QUARN_REQUIRE_TOOL("faketime");
    TestPki& pki = TestPki::get();
    const Issued& root = pki.root;
    const std::string leafExt = TestPki::kLeafExt;
    const Issued otherRoot = pki.issue("v-other-root", "rsa:2048", "/CN=Unknown Test Root", nullptr, TestPki::kCaExt);
    const Issued strangerLeaf = pki.issue("v-stranger", "ec:P-256", "/CN=localhost", &otherRoot, leafExt);
    const Issued expired =
            pki.issue("v-expired", "ec:P-256", "/CN=localhost", &root, leafExt, {"faketime", "400 days ago"}, "30");
    const Issued notCa = pki.issue("v-not-ca", "ec:P-256", "/CN=Not A CA", &root, "basicConstraints=CA:FALSE");
    const Issued underNotCa = pki.issue("v-under-not-ca", "ec:P-256", "/CN=localhost", &notCa, leafExt);
    const Issued inter = pki.issue("v-inter", "ec:P-384", "/CN=Quarn Test Intermediate", &root, TestPki::kCaExt);
    const Issued underInter = pki.issue("v-under-inter", "rsa:2048", "/CN=localhost", &inter, leafExt);
    const Issued wildcard =
            pki.issue("v-wildcard", "ec:P-256", "/CN=a.b.example", &root, "subjectAltName=DNS:*.b.example");
    // "localhost\0.evil.test" as a dNSName.
    const Issued nul =
            pki.issue("v-nul", "ec:P-256", "/CN=localhost", &root,
                      "subjectAltName=DER:30168214" + Quarn::Test::ToHex(std::string("localhost\0.evil.test", 20)));
    const Issued third = pki.issue("v-third", "ec:P-256", "/CN=first.test", &root,
                                   "subjectAltName=DNS:first.test,DNS:second.test,DNS:localhost");
    const Issued p384Root = pki.issue("v-p384-root", "ec:P-384", "/CN=Quarn P-384 Root", nullptr, TestPki::kCaExt);
    const Issued rsaUnderEc = pki.issue("v-rsa-under-ec", "rsa:2048", "/CN=localhost", &p384Root, leafExt);
    const Issued blocked = pki.issue("v-blocked", "ec:P-256", "/CN=localhost", &root, leafExt);
    Quarn::Test::WriteFile(pki.path("v-chain-not-ca.pem"), notCa.certPem);
    Quarn::Test::WriteFile(pki.path("v-chain-inter.pem"), inter.certPem);
    ASSERT_EQ(NetSSLAddCACertsUnverified(p384Root.certPem.data(), static_cast<std::int32_t>(p384Root.certPem.size())),
              1);

    struct Case {
        const char* name;
        const Issued* leaf;
        const char* chain;  // file sent behind the leaf, or null
        const char* host;
        std::int32_t state;
        std::int32_t alert;  // sent by us; -1 when accepted
    };
    const Case cases[] = {
            {"wrong host", &pki.rsaLeaf, nullptr, "other.test", kNetSSLFailHost, kAlertCertificateUnknown},
            {"unknown root", &strangerLeaf, nullptr, "localhost", kNetSSLFailUntrusted, kAlertUnknownCa},
            {"expired leaf", &expired, nullptr, "localhost", kNetSSLFailExpired, kAlertCertificateExpired},
            {"intermediate without CA:TRUE", &underNotCa, "v-chain-not-ca.pem", "localhost", kNetSSLFailUntrusted,
             kAlertUnknownCa},
            {"missing intermediate", &underInter, nullptr, "localhost", kNetSSLFailUntrusted, kAlertUnknownCa},
            {"wildcard spanning two labels", &wildcard, nullptr, "x.a.b.example", kNetSSLFailHost,
             kAlertCertificateUnknown},
            {"NUL in a name", &nul, nullptr, "localhost", kNetSSLFailHost, kAlertCertificateUnknown},
            {"blocklisted key", &blocked, nullptr, "localhost", kNetSSLFailBadCert, kAlertCertificateRevoked},
            {"wildcard for one label", &wildcard, nullptr, "a.b.example", kNetSSLSecure, -1},
            {"third SAN name matches", &third, nullptr, "localhost", kNetSSLSecure, -1},
            {"RSA leaf under a P-384 CA", &rsaUnderEc, nullptr, "localhost", kNetSSLSecure, -1},
            {"chain through an intermediate", &underInter, "v-chain-inter.pem", "localhost", kNetSSLSecure, -1},
    };
    const std::vector<std::uint8_t> blockedKey = spkiHash(blocked);
    ASSERT_EQ(blockedKey.size(), 32u);
    const std::uint8_t(*list)[32] = reinterpret_cast<const std::uint8_t(*)[32]>(blockedKey.data());
    ASSERT_EQ(X509SetSpkiBlocklist(list, 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"-naccept", "1"};
        if (c.chain != nullptr) options.insert(options.end(), {"-cert_chain", pki.path(c.chain)});
        OpensslServer server(*c.leaf, options);
        ASSERT_GT(server.port(), 0) << server.log();
        NetSSLRef* ref = connect(server.port(), c.host, withoutCaFetch);
        EXPECT_EQ(ref->state, c.state) << describe(ref);
        if (c.alert < 0) {
            EXPECT_NE(fetch(ref).find("Cipher is"), std::string::npos);
            continue;
        }
        EXPECT_EQ(alertOf(ref), c.alert);
        EXPECT_EQ(status(ref, "alrt", nullptr, 0), -1);
        char alert[16] = {};
        EXPECT_EQ(status(ref, "alrt", alert, 16), 2) << "the alert is ours";
        EXPECT_EQ(NetSSLRecv(ref, nullptr, 0), -1);
        if (c.state == kNetSSLFailUntrusted && c.leaf == &strangerLeaf) {
            NetSSLCertInfo info{};
            ASSERT_EQ(status(ref, "cert", &info, sizeof info), 1);
            EXPECT_STREQ(info.identity.common, "Unknown Test Root") << "the missing issuer is named";
        }
    }
    X509SetSpkiBlocklist(nullptr, 0);
}

TEST_F(Verification, VerifiedAddNeedsACaThatChainsToTheStore) {
    TestPki& pki = TestPki::get();
    const Issued selfSigned = pki.issue("a-self", "ec:P-256", "/CN=Outsider Root", nullptr, TestPki::kCaExt);
    const Issued inter = pki.issue("a-inter", "ec:P-256", "/CN=Added Intermediate", &pki.root, TestPki::kCaExt);
    const Issued notCa = pki.issue("a-not-ca", "ec:P-256", "/CN=Leaf", &pki.root, "basicConstraints=CA:FALSE");
    auto add = [](const Issued& cert) {
        return NetSSLAddCACerts(cert.certPem.data(), static_cast<std::int32_t>(cert.certPem.size()));
    };
    EXPECT_EQ(add(selfSigned), -1) << "a self-signed certificate does not vouch for itself";
    EXPECT_EQ(add(notCa), -1) << "not a CA";
    EXPECT_EQ(NetSSLAddCACertsUnverified(notCa.certPem.data(), static_cast<std::int32_t>(notCa.certPem.size())), -1)
            << "not a CA, even unverified";
    EXPECT_EQ(add(inter), 1);
    EXPECT_EQ(add(inter), 0) << "once";
    // DER, and a PEM body above 4096 bytes.
    const auto der = Quarn::Test::RunCommand({"openssl", "x509", "-in", inter.certFile, "-outform", "DER"});
    ASSERT_TRUE(der.ok());
    EXPECT_EQ(NetSSLAddCACerts(der.out.data(), static_cast<std::int32_t>(der.out.size())), 0);
    std::string big = "-----BEGIN CERTIFICATE-----\n" + std::string(5600, 'A') + "\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(NetSSLAddCACerts(big.data(), static_cast<std::int32_t>(big.size())), -111);
    EXPECT_EQ(NetSSLCheckAddedCACerts(), 0) << "the test root checks as a self-signed root";
    NetSSLClearAddedCACerts();
    EXPECT_EQ(add(inter), -1) << "its root went with the clear";
}

TEST_F(Verification, SystemBundleWalksPastABadBlock) {
    const std::string bundle = Quarn::Test::ReadFile("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_FALSE(bundle.empty());
    const auto first = bundle.find("-----END CERTIFICATE-----");
    ASSERT_NE(first, std::string::npos);
    // The first block's body broken: the walk goes on behind it.
    std::string broken = bundle;
    broken.replace(bundle.find("-----BEGIN CERTIFICATE-----") + 28, 40, std::string(40, '*'));
    const std::int32_t whole = NetSSLAddCACertsUnverified(bundle.data(), static_cast<std::int32_t>(bundle.size()));
    NetSSLClearAddedCACerts();
    const std::int32_t rest = NetSSLAddCACertsUnverified(broken.data(), static_cast<std::int32_t>(broken.size()));
    EXPECT_GT(whole, 100);
    EXPECT_EQ(rest, whole - 1);
}

TEST(HostNames, Rfc6125Table) {
    struct Case {
        const char* san;  // openssl subjectAltName value, or null for CN only
        const char* common;
        const char* host;
        bool match;
    };
    const Case cases[] = {
            {nullptr, "localhost", "LOCALHOST", true},
            {nullptr, "*.b.example", "a.b.example", true},
            {nullptr, "*.example", "a.example", false},
            {"DNS:other.test", "localhost", "localhost", false},
            {"DNS:*.b.example", "x", "x.a.b.example", false},
            {"DNS:*.b.example", "x", "b.example", false},
            {"DNS:a*.b.example", "x", "ab.b.example", false},
            {"DNS:localhost.", "x", "localhost", false},
            {"IP:127.0.0.1", "127.0.0.1", "127.0.0.1", true},
            {"DNS:127.0.0.1", "127.0.0.1", "127.0.0.1", false},
            {nullptr, "localhost", "", false},
    };
    Quarn::Test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.common) + " " + (c.san != nullptr ? c.san : "") + " for " + c.host);
        std::vector<std::string> argv = {"openssl",
                                         "req",
                                         "-x509",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:P-256",
                                         "-nodes",
                                         "-keyout",
                                         dir / "k.pem",
                                         "-out",
                                         dir / "c.pem",
                                         "-subj",
                                         std::string("/CN=") + c.common,
                                         "-days",
                                         "2"};
        if (c.san != nullptr) argv.insert(argv.end(), {"-addext", std::string("subjectAltName=") + c.san});
        ASSERT_TRUE(Quarn::Test::RunCommand(argv).ok());
        const auto der = Quarn::Test::RunCommand({"openssl", "x509", "-in", dir / "c.pem", "-outform", "DER"});
        X509CertificateT cert;
        ASSERT_EQ(X509ParseCertificate(&cert, reinterpret_cast<const std::uint8_t*>(der.out.data()),
                                       static_cast<std::int32_t>(der.out.size())),
                  0);
        EXPECT_EQ(netssl::hostMatches(&cert, c.host), c.match ? 1 : 0);
    }
}

TEST_F(Verification, KnownChainIsTakenFromTheCacheForTwoHours) {
    OpensslServer server(TestPki::get().ecLeaf, {"-naccept", "3"});
    ASSERT_GT(server.port(), 0);
    auto chains = [] {
        std::vector<NetSslChainT> live;
        for (const NetSslChainT& chain : netssl::global()->chains)
            if (chain.length != 0) live.push_back(chain);
        return live;
    };
    auto once = [&](const char* what) {
        NetSSLRef* ref = connect(server.port(), "localhost", [](NetSSLRef* r) { control(r, "resu", 0); });
        EXPECT_EQ(ref->state, kNetSSLSecure) << what << ": " << describe(ref);
        NetSSLDisconnect(ref);
    };
    once("first");
    ASSERT_EQ(chains().size(), 1u);
    const std::uint32_t added = chains()[0].added;
    once("again");
    ASSERT_EQ(chains().size(), 1u) << "a hit adds nothing";
    EXPECT_EQ(chains()[0].added, added);
    for (NetSslChainT& chain : netssl::global()->chains)
        if (chain.length != 0) chain.added -= 7200001;
    once("two hours later");
    ASSERT_EQ(chains().size(), 1u) << "the aged entry went and the chain was checked again";
    EXPECT_NE(chains()[0].added, added - 7200001);
}

TEST_F(Verification, CachedChainIsRefusedOnceItsLeafHasExpired) {
    QUARN_REQUIRE_TOOL("faketime");
    TestPki& pki = TestPki::get();
    // One day's validity issued a day ago less fifteen seconds: it ends about fifteen seconds from now.
    const Issued shortLived = pki.issue("v-short-lived", "ec:P-256", "/CN=localhost", &pki.root, TestPki::kLeafExt,
                                        {"faketime", "-86385 seconds"}, "1");
    const std::time_t notAfter = endOf(shortLived);
    ASSERT_GT(notAfter, 0);
    if (notAfter > std::time(nullptr) + 60) GTEST_SKIP() << "faketime did not move openssl's clock";
    OpensslServer server(shortLived, {"-naccept", "2"});
    ASSERT_GT(server.port(), 0);
    NetSSLRef* ref = connect(server.port(), "localhost", [](NetSSLRef* r) { control(r, "resu", 0); });
    if (ref->state == kNetSSLFailExpired) GTEST_SKIP() << "the first handshake ended after the certificate did";
    ASSERT_EQ(ref->state, kNetSSLSecure) << describe(ref);
    NetSSLDisconnect(ref);
    std::size_t cached = 0;
    for (const NetSslChainT& chain : netssl::global()->chains) cached += chain.length != 0;
    ASSERT_EQ(cached, 1u);

    // Wait for the real end (a loaded machine may have issued it late), then a little.
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(notAfter) + std::chrono::seconds(2));
    ref = connect(server.port(), "localhost", [](NetSSLRef* r) { control(r, "resu", 0); });
    EXPECT_EQ(ref->state, kNetSSLFailExpired) << "a known chain still has its dates checked: " << describe(ref);
    EXPECT_EQ(alertOf(ref), kAlertCertificateExpired);
    NetSSLDisconnect(ref);
}

TEST_F(Verification, MakerCasSignOnlyTheMakersHosts) {
    TestPki& pki = TestPki::get();
    const Issued makerCa = pki.issue("m-ca", "ec:P-256", "/O=Quarn/CN=Quarn Maker CA", nullptr, TestPki::kCaExt);
    const Issued inPattern =
            pki.issue("m-in", "ec:P-256", "/CN=api.maker.test", &makerCa, "subjectAltName=DNS:api.maker.test");
    const Issued outside = pki.issue("m-out", "ec:P-256", "/CN=localhost", &makerCa, TestPki::kLeafExt);
    const Issued service =
            pki.issue("m-service", "ec:P-256", "/CN=ca.service.test", &pki.root, "subjectAltName=DNS:ca.service.test");
    NetSSLMakerTrustT trust{};
    trust.caCertificates[0] = makerCa.certPem.data();
    trust.caLengths[0] = static_cast<std::int32_t>(makerCa.certPem.size());
    trust.domainPatterns[0] = "*.maker.test";
    trust.serviceHosts[0] = "ca.service.test";
    ASSERT_EQ(NetSSLSetMakerTrust(&trust), 0);
    struct Case {
        const Issued* leaf;
        const char* host;
        std::int32_t state;
    };
    for (const Case c :
         {Case{&inPattern, "api.maker.test", kNetSSLSecure}, Case{&outside, "localhost", kNetSSLFailUntrusted},
          Case{&service, "ca.service.test", kNetSSLFailUntrusted}}) {
        SCOPED_TRACE(c.host);
        OpensslServer server(*c.leaf, {"-naccept", "1"});
        ASSERT_GT(server.port(), 0);
        NetSSLRef* ref = connect(server.port(), c.host, withoutCaFetch);
        EXPECT_EQ(ref->state, c.state) << describe(ref);
        if (c.state != kNetSSLSecure) {
            EXPECT_EQ(alertOf(ref), kAlertUnknownCa);
        }
    }
    NetSSLMakerTrustT notCa{};
    notCa.caCertificates[1] = inPattern.certPem.data();
    notCa.caLengths[1] = static_cast<std::int32_t>(inPattern.certPem.size());
    EXPECT_EQ(NetSSLSetMakerTrust(&notCa), -1);
    EXPECT_EQ(NetSSLSetMakerTrust(nullptr), 0);
}

// Eight threads handshake while another adds the system bundle to the store.
TEST_F(Verification, HandshakesWhileTheStoreGrows) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2;
    OpensslServer server(TestPki::get().ecLeaf, {"-naccept", std::to_string(kThreads * kEach)});
    ASSERT_GT(server.port(), 0);
    const std::string bundle = Quarn::Test::ReadFile("/etc/ssl/certs/ca-certificates.crt");
    std::atomic<int> secure{0};
    std::atomic<bool> adding{true};
    std::thread adder([&] {
        for (int round = 0; round < 3; ++round)
            NetSSLAddCACertsUnverified(bundle.data(), static_cast<std::int32_t>(bundle.size()));
        NetSSLCheckAddedCACerts();
        adding = false;
    });
    std::vector<std::thread> clients;
    const int port = server.port();
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                NetSSLRef* ref = NetSSLCreate();
                control(ref, "resu", (t + i) % 2);
                if (NetSSLConnect(ref, 1, "localhost", 0x7f000001, port) == 0 &&
                    pumpUntil(
                            {ref}, [&] { return ref->state == kNetSSLSecure || ref->state >= kNetSSLFailUnknown; },
                            60000) &&
                    ref->state == kNetSSLSecure && fetch(ref).find("Cipher is") != std::string::npos)
                    ++secure;
                NetSSLDisconnect(ref);
                NetSSLDestroy(ref);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    adder.join();
    EXPECT_FALSE(adding.load());
    EXPECT_EQ(secure.load(), kThreads * kEach);
}

TEST_F(Verification, RsaDigestSignatureOfOpenssl) {
    const Issued& leaf = TestPki::get().rsaLeaf;
    const std::string data = TestPki::get().path("digest-data");
    Quarn::Test::WriteFile(data, std::string("signed by openssl"));
    const auto signed_ = Quarn::Test::RunCommand({"openssl", "dgst", "-sha256", "-sign", leaf.keyFile, data});
    ASSERT_TRUE(signed_.ok()) << signed_.err;
    CryptHashCtxT hash;
    CryptHashInit(&hash, CRYPT_HASH_SHA256);
    CryptHashUpdate(&hash, "signed by openssl", 17);
    CryptHashFinal(&hash);
    X509CertificateT cert;
    ASSERT_GT(X509LoadCertificate(reinterpret_cast<const std::uint8_t*>(leaf.certPem.data()),
                                  static_cast<std::int32_t>(leaf.certPem.size()), nullptr, &cert),
              0);
    const auto* signature = reinterpret_cast<const std::uint8_t*>(signed_.out.data());
    const auto length = static_cast<std::int32_t>(signed_.out.size());
    EXPECT_EQ(NetSSLVerifyRsaDigest(signature, length, hash.digest, 32, CRYPT_HASH_SHA256, cert.key, cert.keyLength,
                                    cert.exponent, cert.exponentLength),
              0);
    hash.digest[0] ^= 1;
    EXPECT_NE(NetSSLVerifyRsaDigest(signature, length, hash.digest, 32, CRYPT_HASH_SHA256, cert.key, cert.keyLength,
                                    cert.exponent, cert.exponentLength),
              0);
}

}  // namespace
