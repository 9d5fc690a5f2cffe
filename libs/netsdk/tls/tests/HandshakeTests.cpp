// Client handshakes against openssl s_server and gnutls-serv: every suite
// of the table with the groups and signature schemes forced by the server,
// the secrets against openssl's key log, HelloRetryRequest, the protocol
// version floor and an empty client Certificate.
#include "../../core/tests/SocketTestSupport.h"
#include "TlsPeers.h"

#include <fstream>
#include <set>

namespace {

using namespace tlstest;

// One row of the matrix: what the server is forced to use, and what the client must then report.
// The suite is named twice because 'ciph' uses our spelling, while openssl's options and its
// status page use its own.
struct SuiteCase {
    const char* name;          // our suite name, as 'ciph' reports it
    const char* opensslSuite;  // -ciphersuites (TLS 1.3) or -cipher (TLS 1.2)
    bool tls13;
    const char* leaf;  // "rsa", "ec", "ec384", "ed"
    const char* group;
    const char* groupName;  // 'curv'
    const char* sigalgs;
    // Zero marks RSA key transport, where the server signs nothing and no group is used. The test
    // then expects 'curv' to fail instead of comparing groupName.
    std::int32_t scheme;  // the scheme the server signs with
};

// googletest wants test names that are unique and made of letters, digits and underscores. Group
// and sigalgs are added because a suite can occur in more than one row, as TLS_AES_128_GCM_SHA256
// does. "P-256" with "RSA+SHA256" becomes "P_256_RSA_SHA256".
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

// "rsa" has no branch of its own: a kind not listed here also gets the RSA leaf, so a misspelt one
// shows up as a failed handshake or a wrong scheme, not as an error here.
const Issued& leafOf(const std::string& kind) {
    TestPki& pki = TestPki::get();
    if (kind == "ec") return pki.ecLeaf;
    if (kind == "ec384") return pki.ec384Leaf;
    if (kind == "ed") return pki.edLeaf;
    return pki.rsaLeaf;
}

class SuiteMatrix : public TlsPeers, public ::testing::WithParamInterface<SuiteCase> {};

// The server is left a single suite, group and signature scheme, so a completed handshake proves
// that the client supports exactly that combination. The client's own report is checked first,
// then openssl's view of the same connection.
TEST_P(SuiteMatrix, CompletesAndNamesWhatTheServerForced) {
    const SuiteCase& c = GetParam();
    // TLS 1.3 suites and older ones are set through different openssl options, so the flag picks
    // both the version and the option name. With -naccept 1 the server ends after this one
    // connection.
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
    // For 'vers' the return value is the protocol number itself, whereas 'ciph' and 'curv' are
    // judged by the text they fill in.
    EXPECT_EQ(status(ref, "vers", text, sizeof text), c.tls13 ? 0x0304 : 0x0303);
    // With RSA key transport the server proves its key by decrypting the premaster secret, so
    // there is no signature scheme to compare.
    if (ref->secure->suite->kex != kKexRsa) {
        EXPECT_EQ(ref->secure->peerSigAlg, c.scheme);
    }
    // The page holds the server's account of the connection. "New" rather than "Reused" also shows
    // that this was a full handshake, not a resumed session.
    const std::string page = fetch(ref);
    EXPECT_NE(page.find(c.tls13 ? "New, TLSv1.3, Cipher is " : "New, TLSv1.2, Cipher is "), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("Cipher is ") + c.opensslSuite), std::string::npos) << page;
}

// In the TLS 1.2 rows the leaf must fit the suite: an EC key for ECDHE_ECDSA, an RSA key for the
// rest. TLS 1.3 suites name no key type, so leaf and group vary freely there, but the scheme must
// still fit the leaf's key. For pairs such as ECDSA+SHA256 the high byte of the scheme is the hash
// and the low byte the signature, 4 and 3, giving 0x0403.
INSTANTIATE_TEST_SUITE_P(
        Openssl, SuiteMatrix,
        ::testing::Values(SuiteCase{"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true, "rsa", "X25519", "X25519",
                                    "rsa_pss_rsae_sha256", 0x0804},
                          SuiteCase{"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true, "ec", "P-384",
                                    "SECP384R1", "ecdsa_secp256r1_sha256", 0x0403},
                          SuiteCase{"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", true, "ec384",
                                    "X448", "X448", "ecdsa_secp384r1_sha384", 0x0503},
                          SuiteCase{"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true, "ed", "P-256",
                                    "SECP256R1", "ed25519", 0x0807},
                          SuiteCase{"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true, "rsa", "P-256",
                                    "SECP256R1", "rsa_pss_rsae_sha512", 0x0806},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", false,
                                    "ec", "X25519", "X25519", "ECDSA+SHA256", 0x0403},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", false,
                                    "ec384", "P-384", "SECP384R1", "ECDSA+SHA384", 0x0503},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
                                    false, "ec", "X448", "X448", "ECDSA+SHA256", 0x0403},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", false,
                                    "rsa", "P-256", "SECP256R1", "RSA+SHA256", 0x0401},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", false,
                                    "rsa", "P-384", "SECP384R1", "rsa_pss_rsae_sha384", 0x0805},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", false,
                                    "rsa", "X25519", "X25519", "RSA+SHA512", 0x0601},
                          SuiteCase{"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", false, "rsa", "X25519",
                                    "X25519", "RSA+SHA256", 0},
                          SuiteCase{"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", false, "rsa", "X25519",
                                    "X25519", "RSA+SHA256", 0},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256", false, "ec",
                                    "P-256", "SECP256R1", "ECDSA+SHA256", 0x0403},
                          SuiteCase{"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", "ECDHE-ECDSA-AES256-SHA384", false,
                                    "ec384", "X448", "X448", "ECDSA+SHA384", 0x0503},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256", false, "rsa",
                                    "X448", "X448", "rsa_pss_rsae_sha256", 0x0804},
                          SuiteCase{"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", "ECDHE-RSA-AES256-SHA384", false, "rsa",
                                    "P-384", "SECP384R1", "RSA+SHA384", 0x0501},
                          SuiteCase{"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256", false, "rsa", "P-256",
                                    "SECP256R1", "RSA+SHA256", 0},
                          SuiteCase{"TLS_RSA_WITH_AES_256_CBC_SHA256", "AES256-SHA256", false, "rsa", "P-256",
                                    "SECP256R1", "RSA+SHA256", 0}),
        caseName);

}  // namespace

namespace {

using namespace tlstest;

class Handshakes : public TlsPeers {};

// The secrets our client exports, as key-log lines.
std::mutex gKeyLogLock;
// The callback appends under gKeyLogLock. The test takes no lock, so it must clear the list before
// installing the callback and read it after removing the callback.
std::vector<std::string> gKeyLines;

// Builds a line in the key-log layout that openssl writes too: label, client random, secret,
// separated by spaces. The client random is 32 bytes in each TLS version, while the secret's
// length depends on the suite and is passed in.
void collectKeyLog(const char* label, const std::uint8_t* clientRandom, const std::uint8_t* secret,
                   std::int32_t length) {
    const std::lock_guard hold(gKeyLogLock);
    gKeyLines.push_back(std::string(label) + " " + Quarn::Test::ToHex(clientRandom, 32) + " " +
                        Quarn::Test::ToHex(secret, static_cast<std::size_t>(length)));
}

// Runs the same handshake with key logging on at both ends. The comparison goes one way: each of
// our lines must occur in openssl's file, which may hold further lines. TLS 1.2 logs one master
// secret, TLS 1.3 several traffic secrets, hence the different counts.
TEST_F(Handshakes, SecretsEqualOpensslKeyLog) {
    struct Case {
        const char* version;
        const char* suites;
        std::size_t lines;
    };
    for (const Case c : {Case{"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", 1}, Case{"-tls1_2", "AES256-SHA256", 1},
                         Case{"-tls1_3", "TLS_AES_256_GCM_SHA384", 4}}) {
        SCOPED_TRACE(c.suites);
        const std::string keyFile = TestPki::get().path(std::string("keylog") + c.suites);
        // Index 6 is the minor version: in "-tls1_3" the characters before it are '-', 't', 'l',
        // 's', '1' and '_'. It selects the option that fits the suite list.
        OpensslServer server(TestPki::get().rsaLeaf, {c.version, c.version[6] == '3' ? "-ciphersuites" : "-cipher",
                                                      c.suites, "-keylogfile", keyFile, "-naccept", "1"});
        ASSERT_GT(server.port(), 0) << server.log();
        gKeyLines.clear();
        // The callback must be in place before connecting because the secrets are derived during
        // the handshake. It is removed straight afterwards, before the first assertion that could
        // leave the test.
        netssl::setKeyLog(collectKeyLog);
        NetSSLRef* ref = connect(server.port());
        netssl::setKeyLog(nullptr);
        ASSERT_EQ(ref->state, kNetSSLSecure) << describe(ref);
        // A reply means that the server has finished its side of the handshake and derived the
        // same secrets before its key log is read.
        EXPECT_FALSE(fetch(ref).empty());
        const std::string theirs = Quarn::Test::ReadFile(keyFile);
        // Both sides are lowered, labels included, so that the case of the hex digits does not
        // matter.
        std::string lower;
        for (const char ch : theirs) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        // The count comes first because the loop below would pass without checking anything if the
        // list were empty.
        ASSERT_EQ(gKeyLines.size(), c.lines);
        for (const std::string& line : gKeyLines) {
            std::string ours;
            for (const char ch : line) ours.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            EXPECT_NE(lower.find(ours), std::string::npos) << line << "\nnot in\n" << theirs;
        }
    }
}

// One server takes both connections. It accepts P-384 alone, so the first ClientHello, with a
// P-256 share, costs a HelloRetryRequest. The second connection must send the P-384 share at once
// and also resume with a ticket from the first.
TEST_F(Handshakes, RetryRequestOnceThenTheRememberedGroupAtOnce) {
    OpensslServer server(TestPki::get().ecLeaf, {"-tls1_3", "-groups", "P-384", "-naccept", "2"});
    ASSERT_GT(server.port(), 0) << server.log();
    NetSSLRef* first = connect(server.port());
    ASSERT_EQ(first->state, kNetSSLSecure) << describe(first);
    EXPECT_EQ(first->secure->retryDone, 1) << "the default share is P-256: the server asks again";
    // 24 is the TLS number of secp384r1, the P-384 that the server insists on.
    EXPECT_EQ(first->secure->group, 24);
    EXPECT_NE(fetch(first).find("New, TLSv1.3"), std::string::npos);
    // TLS 1.3 tickets arrive after the handshake, among the application data, so they are looked
    // for once the page has been read.
    EXPECT_GT(netssl::sessionCount(first, netssl::kSessionTicket), 0) << "the server's tickets are kept";
    // s_server handles one connection at a time, so the first is closed before the second is
    // opened.
    NetSSLDisconnect(first);

    NetSSLRef* second = connect(server.port());
    ASSERT_EQ(second->state, kNetSSLSecure)
            << describe(second) << " last " << int(second->secure->lastType) << " resumed "
            << int(second->secure->resumed) << " offered " << int(second->secure->pskOffered) << server.log();
    // The server would have to ask again for any other share, so no retry together with group 24
    // shows that P-384 was in the first ClientHello.
    EXPECT_EQ(second->secure->retryDone, 0) << "the remembered group goes first";
    EXPECT_EQ(second->secure->group, 24);
    EXPECT_NE(fetch(second).find("Reused, TLSv1.3"), std::string::npos);
}

TEST_F(Handshakes, OlderProtocolIsRefusedWithProtocolVersion) {
    // TLS 1.1 needs security level 0 in current openssl; at the default level the server could not
    // use that version at all, and the test would not be about the client's floor.
    OpensslServer server(TestPki::get().rsaLeaf, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-naccept", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    NetSSLRef* ref = connect(server.port());
    // Failure states start at kNetSSLFailUnknown, so this accepts whichever one is reported. What
    // the test pins down is the alert.
    EXPECT_GE(ref->state, kNetSSLFailUnknown);
    EXPECT_EQ(alertOf(ref), kAlertProtocolVersion) << describe(ref);
    // After a failed handshake a read reports an error, even when it asks for zero bytes.
    EXPECT_EQ(NetSSLRecv(ref, nullptr, 0), -1);
}

// Lower-case -verify makes openssl request a client certificate without insisting on one, so an
// empty Certificate message lets the handshake go on. Both versions are run because the request is
// sent at a different point and in a different format in each.
TEST_F(Handshakes, CertificateRequestIsAnsweredWithAnEmptyCertificate) {
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        OpensslServer server(TestPki::get().rsaLeaf, {version, "-verify", "1", "-naccept", "1"});
        ASSERT_GT(server.port(), 0) << server.log();
        NetSSLRef* ref = connect(server.port());
        ASSERT_EQ(ref->state, kNetSSLSecure) << describe(ref) << server.log();
        EXPECT_EQ(ref->clientCert, 1) << "'ccrt' shows the request";
        // The request was seen, yet no certificate of our own went out; the page fetched next
        // shows that the server carried on regardless.
        EXPECT_EQ(ref->secure->ownCertSent, 0);
        EXPECT_NE(fetch(ref).find("Cipher is"), std::string::npos);
    }
}

// gnutls-serv binds every address: it runs in a network namespace of the
// test's own, where a fixed port is free.
class GnutlsPeers : public TlsPeers {
protected:
    // A new network namespace starts with its loopback interface down, so "lo" is brought up
    // before the base fixture is set up. Without isolation the skip returns from here and the base
    // SetUp does not run.
    void SetUp() override {
        if (!mNetwork.isolated()) GTEST_SKIP() << "needs root for a network namespace";
        ASSERT_TRUE(Quarn::Test::RunCommand({"ip", "link", "set", "lo", "up"}).ok());
        TlsPeers::SetUp();
    }
    // As a member it is constructed before SetUp asks whether isolation worked, and it lasts until
    // after TearDown.
    netsdk::test::IsolatedNetwork mNetwork;
};

// Repeats part of the matrix against a second TLS implementation, so that a misreading shared by
// our client and openssl would not go unnoticed.
TEST_F(GnutlsPeers, SubsetOfTheSuites) {
    QUARN_REQUIRE_TOOL("gnutls-serv");
    struct Case {
        const char* priority;
        const Issued* leaf;
        const char* name;
        std::int32_t version;
    };
    TestPki& pki = TestPki::get();
    // Each priority string starts from NORMAL, empties a category with "-...-ALL" and adds back
    // one entry, which narrows the server to the expected suite. The TLS 1.3 rows leave key
    // exchange alone because their suites do not name one. AES-256-CBC also needs its MAC fixed,
    // since the cipher alone leaves more than one suite. The leaf must match the key exchange: EC
    // for ECDHE-ECDSA, RSA for the others.
    const Case cases[] = {
            {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519", &pki.ecLeaf,
             "TLS_CHACHA20_POLY1305_SHA256", 0x0304},
            {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:-GROUP-ALL:+GROUP-SECP384R1", &pki.rsaLeaf,
             "TLS_AES_256_GCM_SHA384", 0x0304},
            {"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:-KX-ALL:+ECDHE-RSA", &pki.rsaLeaf,
             "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0x0303},
            {"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-CBC:-MAC-ALL:+SHA384:-KX-ALL:+ECDHE-ECDSA",
             &pki.ec384Leaf, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", 0x0303},
            {"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:-KX-ALL:+RSA", &pki.rsaLeaf,
             "TLS_RSA_WITH_AES_128_GCM_SHA256", 0x0303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        // The server is local to the round because every round uses port 5556 again.
        PeerProcess server({"gnutls-serv", "--http", "--port", "5556", "--x509certfile", c.leaf->certFile,
                            "--x509keyfile", c.leaf->keyFile, "--priority", c.priority});
        std::string line;
        // The port is fixed rather than reported, so this log line is the sign that the server can
        // be reached.
        ASSERT_TRUE(server.waitFor("listening on IPv4", line)) << server.log();
        NetSSLRef* ref = connect(5556);
        ASSERT_EQ(ref->state, kNetSSLSecure) << describe(ref) << server.log();
        char text[128] = {};
        status(ref, "ciph", text, sizeof text);
        // The buffer starts empty in each round, so a name left from the previous server cannot
        // satisfy the comparison.
        EXPECT_STREQ(text, c.name);
        EXPECT_EQ(status(ref, "vers"), c.version);
        const std::string page = fetch(ref);
        // With --http gnutls-serv answers a request with a page, so this shows application data
        // passing in both directions under the negotiated keys.
        EXPECT_NE(page.find("HTTP/1.0 200 OK"), std::string::npos) << page;
    }
}

}  // namespace
