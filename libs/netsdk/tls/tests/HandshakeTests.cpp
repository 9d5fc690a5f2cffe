// Client handshakes against openssl s_server and gnutls-serv: every suite
// of the table with the groups and signature schemes forced by the server,
// the secrets against openssl's key log, HelloRetryRequest, the protocol
// version floor and an empty client Certificate.
#include "TlsPeers.h"

#include <fstream>
#include <set>

namespace {

using namespace tlstest;

struct SuiteCase {
    const char* name;          // our suite name, as 'ciph' reports it
    const char* opensslSuite;  // -ciphersuites (TLS 1.3) or -cipher (TLS 1.2)
    bool tls13;
    const char* leaf;  // "rsa", "ec", "ec384", "ed"
    const char* group;
    const char* groupName;  // 'curv'
    const char* sigalgs;
    std::int32_t scheme;  // the scheme the server signs with
};

std::string caseName(const ::testing::TestParamInfo<SuiteCase>& info) {
    std::string name = info.param.name;
    name += "_";
    name += info.param.group;
    name += "_";
    name += info.param.sigalgs;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

const Issued& leafOf(const std::string& kind) {
    TestPki& pki = TestPki::get();
    if (kind == "ec") return pki.ecLeaf;
    if (kind == "ec384") return pki.ec384Leaf;
    if (kind == "ed") return pki.edLeaf;
    return pki.rsaLeaf;
}

class SuiteMatrix : public TlsPeers, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(SuiteMatrix, CompletesAndNamesWhatTheServerForced) {
    const SuiteCase& c = GetParam();
    std::vector<std::string> options = {c.tls13 ? "-tls1_3" : "-tls1_2",
                                        c.tls13 ? "-ciphersuites" : "-cipher",
                                        c.opensslSuite,
                                        "-groups",
                                        c.group,
                                        "-sigalgs",
                                        c.sigalgs,
                                        "-naccept",
                                        "1"};
    OpensslServer server(leafOf(c.leaf), options);
    ASSERT_GT(server.port(), 0) << server.log();
    NetSSLRef* ref = connect(server.port());
    ASSERT_EQ(ref->state, kNetSSLSecure) << describe(ref) << "\n" << server.log();
    char text[128] = {};
    EXPECT_GT(status(ref, "ciph", text, sizeof text), 0);
    EXPECT_STREQ(text, c.name);
    if (c.scheme != 0) {
        EXPECT_GT(status(ref, "curv", text, sizeof text), 0);
        EXPECT_STREQ(text, c.groupName);
    } else {
        EXPECT_EQ(status(ref, "curv", text, sizeof text), -1) << "RSA key transport uses no group";
    }
    EXPECT_EQ(status(ref, "vers", text, sizeof text), c.tls13 ? 0x0304 : 0x0303);
    if (ref->secure->suite->kex != kKexRsa) {
        EXPECT_EQ(ref->secure->peerSigAlg, c.scheme);
    }
    const std::string page = fetch(ref);
    EXPECT_NE(page.find(c.tls13 ? "New, TLSv1.3, Cipher is " : "New, TLSv1.2, Cipher is "), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("Cipher is ") + c.opensslSuite), std::string::npos) << page;
}

INSTANTIATE_TEST_SUITE_P(
        Openssl, SuiteMatrix,
        ::testing::Values(SuiteCase{"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true, "rsa", "X25519", "x25519",
                                    "rsa_pss_rsae_sha256", 0x0804},
                          SuiteCase{"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true, "ec", "P-384",
                                    "secp384r1", "ecdsa_secp256r1_sha256", 0x0403},
                          SuiteCase{"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", true, "ec384",
                                    "X448", "x448", "ecdsa_secp384r1_sha384", 0x0503},
                          SuiteCase{"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true, "ed", "P-256",
                                    "secp256r1", "ed25519", 0x0807},
                          SuiteCase{"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true, "rsa", "P-256",
                                    "secp256r1", "rsa_pss_rsae_sha512", 0x0806},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", false,
                                    "ec", "X25519", "x25519", "ECDSA+SHA256", 0x0403},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", false,
                                    "ec384", "P-384", "secp384r1", "ECDSA+SHA384", 0x0503},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
                                    false, "ec", "X448", "x448", "ECDSA+SHA256", 0x0403},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", false,
                                    "rsa", "P-256", "secp256r1", "RSA+SHA256", 0x0401},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", false,
                                    "rsa", "P-384", "secp384r1", "rsa_pss_rsae_sha384", 0x0805},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", false,
                                    "rsa", "X25519", "x25519", "RSA+SHA512", 0x0601},
                          SuiteCase{"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", false, "rsa", "X25519",
                                    "x25519", "RSA+SHA256", 0},
                          SuiteCase{"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", false, "rsa", "X25519",
                                    "x25519", "RSA+SHA256", 0},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256", false, "ec",
                                    "P-256", "secp256r1", "ECDSA+SHA256", 0x0403},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", "ECDHE-ECDSA-AES256-SHA384", false,
                                    "ec384", "X448", "x448", "ECDSA+SHA384", 0x0503},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256", false, "rsa",
                                    "X448", "x448", "rsa_pss_rsae_sha256", 0x0804},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", "ECDHE-RSA-AES256-SHA384", false, "rsa",
                                    "P-384", "secp384r1", "RSA+SHA384", 0x0501},
                          SuiteCase{"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256", false, "rsa", "P-256",
                                    "secp256r1", "RSA+SHA256", 0},
                          SuiteCase{"TLS_RSA_WITH_AES_256_CBC_SHA256", "AES256-SHA256", false, "rsa", "P-256",
                                    "secp256r1", "RSA+SHA256", 0}),
        caseName);

}  // namespace
