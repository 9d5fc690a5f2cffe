// Certificate verification against openssl s_server: one table of chains the
// client must refuse (with state, failure code and alert) or accept, the
// verified and unverified CA adds, host-name matching and the chain cache.
#include "ChainTableScript.h"
#include "TlsPeers.h"

#include <netsdk/cert/X509.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

using namespace tlstest;

// Chain checks alone: no CA is fetched from the service.
void withoutCaFetch(NetSSLRef* ref) { control(ref, "tcrt", 0); }

// Adds nothing to TlsPeers but a suite name, so these tests can be picked out together.
class Verification : public TlsPeers {};

// The SHA-256 of a certificate's SubjectPublicKeyInfo, by openssl.
std::vector<std::uint8_t> spkiHash(const Issued& cert) {
    // The PEM public key is turned into DER before hashing, because the blocklist works on the
    // hash of the encoded key and not of its text. od prints the binary digest as hex, which
    // FromHex turns back into bytes.
    const auto result = Quarn::Test::RunShell("openssl x509 -in " + cert.certFile +
                                              " -pubkey -noout | openssl pkey -pubin -outform DER | "
                                              "openssl dgst -sha256 -binary | od -An -tx1");
    EXPECT_TRUE(result.ok()) << result.err;
    return Quarn::Test::FromHex(result.out);
}

// A certificate's notAfter, by openssl; 0 when it can't be read.
std::time_t endOf(const Issued& cert) {
    // openssl prints one line such as "notAfter=Jan  1 00:00:00 2031 GMT"; what stands behind the
    // equals sign is parsed.
    const auto result = Quarn::Test::RunCommand({"openssl", "x509", "-in", cert.certFile, "-noout", "-enddate"});
    const auto equals = result.out.find('=');
    if (!result.ok() || equals == std::string::npos) return 0;
    // Zeroed first, because strptime fills in only the fields its format names.
    std::tm when{};
    if (strptime(result.out.c_str() + equals + 1, "%b %d %H:%M:%S %Y GMT", &when) == nullptr) return 0;
    // The printed time is GMT, so timegm is needed; mktime would shift it by the machine's time
    // zone.
    return timegm(&when);
}

// Issues every certificate first, then runs one handshake per table row against a fresh server.
// Each refused leaf has a single flaw, so the expected state points at one check.
TEST_F(Verification, RefusedAndAcceptedChains) {
    QUARN_REQUIRE_TOOL("faketime");
    TestPki& pki = TestPki::get();
    const Issued& root = pki.root;
    const std::string leafExt = TestPki::kLeafExt;
    // This root is never added to the store, so a leaf under it has a good signature but no known
    // issuer.
    const Issued otherRoot = pki.issue("v-other-root", "rsa:2048", "/CN=Unknown Test Root", nullptr, TestPki::kCaExt);
    const Issued strangerLeaf = pki.issue("v-stranger", "ec:P-256", "/CN=localhost", &otherRoot, leafExt);
    // Issued 400 days ago for 30 days, so it ended about 370 days ago.
    const Issued expired =
            pki.issue("v-expired", "ec:P-256", "/CN=localhost", &root, leafExt, {"faketime", "400 days ago"}, "30");
    // Signs the next leaf although it says CA:FALSE. The signature holds, so only the
    // basicConstraints check can refuse that chain.
    const Issued notCa = pki.issue("v-not-ca", "ec:P-256", "/CN=Not A CA", &root, "basicConstraints=CA:FALSE");
    const Issued underNotCa = pki.issue("v-under-not-ca", "ec:P-256", "/CN=localhost", &notCa, leafExt);
    const Issued inter = pki.issue("v-inter", "ec:P-384", "/CN=Quarn Test Intermediate", &root, TestPki::kCaExt);
    // Serves two rows: refused when the server leaves out the intermediate, accepted when it sends
    // it.
    const Issued underInter = pki.issue("v-under-inter", "rsa:2048", "/CN=localhost", &inter, leafExt);
    const Issued wildcard =
            pki.issue("v-wildcard", "ec:P-256", "/CN=a.b.example", &root, "subjectAltName=DNS:*.b.example");
    // "localhost\0.evil.test" as a dNSName.
    const Issued nul =
            pki.issue("v-nul", "ec:P-256", "/CN=localhost", &root,
                      "subjectAltName=DER:30168214" + Quarn::Test::ToHex(std::string("localhost\0.evil.test", 20)));
    // The wanted name comes last and the common name is another host, so a match shows that the
    // search goes past the first SAN entries.
    const Issued third = pki.issue("v-third", "ec:P-256", "/CN=first.test", &root,
                                   "subjectAltName=DNS:first.test,DNS:second.test,DNS:localhost");
    // A second root with a P-384 key above an RSA leaf: the signature must be checked by the
    // issuer's kind of key, not by the leaf's.
    const Issued p384Root = pki.issue("v-p384-root", "ec:P-384", "/CN=Quarn P-384 Root", nullptr, TestPki::kCaExt);
    const Issued rsaUnderEc = pki.issue("v-rsa-under-ec", "rsa:2048", "/CN=localhost", &p384Root, leafExt);
    const Issued blocked = pki.issue("v-blocked", "ec:P-256", "/CN=localhost", &root, leafExt);
    // A newline separates extension lines; the leaf is fit for localhost in all but its key usage
    // for clients.
    const Issued clientOnly = pki.issue("v-client-only", "ec:P-256", "/CN=localhost", &root,
                                        std::string(leafExt) + "\nextendedKeyUsage=clientAuth");
    const Issued upper = pki.issue("v-upper", "ec:P-256", "/CN=Quarn Upper Intermediate", &root, TestPki::kCaExt);
    const Issued lower = pki.issue("v-lower", "rsa:2048", "/CN=Quarn Lower Intermediate", &upper, TestPki::kCaExt);
    const Issued underLower = pki.issue("v-under-lower", "ec:P-256", "/CN=localhost", &lower, leafExt);
    // The leaf's issuer is "lower", so the usual order would be lower, then upper. Written the
    // other way round, the chain can be built only by matching issuers and not by position.
    Quarn::Test::WriteFile(pki.path("v-chain-reversed.pem"), upper.certPem + lower.certPem);
    Quarn::Test::WriteFile(pki.path("v-chain-not-ca.pem"), notCa.certPem);
    Quarn::Test::WriteFile(pki.path("v-chain-inter.pem"), inter.certPem);
    // Added without a check because it is self-signed, which the verified add refuses. The result
    // is the number of certificates added.
    ASSERT_EQ(NetSSLAddCACertsUnverified(p384Root.certPem.data(), static_cast<std::int32_t>(p384Root.certPem.size())),
              1);

    // The leaf pointers refer to certificates held by this test or by the shared PKI, both of
    // which outlive the table.
    struct Case {
        const char* name;
        const Issued* leaf;
        const char* chain;  // file sent behind the leaf, or null
        const char* host;
        std::int32_t state;
        std::int32_t alert;  // sent by us; -1 when accepted
    };
    // Refused rows come with the alert the client must send, accepted ones with -1. The wildcard
    // leaf appears in both groups: "*.b.example" covers a.b.example, but not x.a.b.example, where
    // the star would have to stand for two labels.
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
            {"leaf for clients only", &clientOnly, nullptr, "localhost", kNetSSLFailPurpose,
             kAlertUnsupportedCertificate},
            {"intermediates in reverse order", &underLower, "v-chain-reversed.pem", "localhost", kNetSSLSecure, -1},
            {"wildcard for one label", &wildcard, nullptr, "a.b.example", kNetSSLSecure, -1},
            {"third SAN name matches", &third, nullptr, "localhost", kNetSSLSecure, -1},
            {"RSA leaf under a P-384 CA", &rsaUnderEc, nullptr, "localhost", kNetSSLSecure, -1},
            {"chain through an intermediate", &underInter, "v-chain-inter.pem", "localhost", kNetSSLSecure, -1},
    };
    const std::vector<std::uint8_t> blockedKey = spkiHash(blocked);
    // The cast below treats the bytes as one row of 32, so the length must be certain before it.
    ASSERT_EQ(blockedKey.size(), 32u);
    const std::uint8_t(*list)[32] = reinterpret_cast<const std::uint8_t(*)[32]>(blockedKey.data());
    // The blocklist belongs to no single connection. It stays set for all rows, which shows that
    // one listed key does not disturb the others, and the vector behind it lives until it is
    // cleared.
    ASSERT_EQ(X509SetSpkiBlocklist(list, 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With "-naccept 1" the server takes a single connection, so each row gets its own process
        // with its own leaf and chain.
        std::vector<std::string> options = {"-naccept", "1"};
        if (c.chain != nullptr) options.insert(options.end(), {"-cert_chain", pki.path(c.chain)});
        OpensslServer server(*c.leaf, options);
        ASSERT_GT(server.port(), 0) << server.log();
        // The CA fetch is turned off before connecting, so a missing issuer stays missing and the
        // row tests the chain as it was sent.
        NetSSLRef* ref = connect(server.port(), c.host, withoutCaFetch);
        EXPECT_EQ(ref->state, c.state) << describe(ref);
        if (c.alert < 0) {
            // A secure state shows only that the handshake ended; the fetched text shows that data
            // also passes both ways.
            EXPECT_NE(fetch(ref).find("Cipher is"), std::string::npos);
            continue;
        }
        EXPECT_EQ(alertOf(ref), c.alert);
        // Asked without a buffer, the alert query answers -1 even though an alert is on record;
        // with room for it, the answer is 2.
        EXPECT_EQ(status(ref, "alrt", nullptr, 0), -1);
        char alert[16] = {};
        EXPECT_EQ(status(ref, "alrt", alert, 16), 2) << "the alert is ours";
        // A refused connection must report failure even for a read of zero bytes.
        EXPECT_EQ(NetSSLRecv(ref, nullptr, 0), -1);
        // The missing-intermediate row ends in the same state, so the leaf's address picks out the
        // unknown-root row. The name reported there is the issuer to look for, not the leaf's own
        // "localhost".
        if (c.state == kNetSSLFailUntrusted && c.leaf == &strangerLeaf) {
            NetSSLCertInfo info{};
            ASSERT_EQ(status(ref, "cert", &info, sizeof info), 1);
            EXPECT_STREQ(info.identity.common, "Unknown Test Root") << "the missing issuer is named";
        }
    }
    // Cleared so that the tests that follow run without a blocklist.
    X509SetSpkiBlocklist(nullptr, 0);
}

// One chain of the table, as python wrote it.
struct TableCase {
    // The rule is "-" when both sides must agree, or else a key of the rules map. Roots and chain
    // hold file names in the test's directory; chain[0] is the leaf and must be there, while roots
    // may be empty.
    std::string label, host, rule;
    std::int64_t time = 0;
    std::vector<std::string> roots, chain;
};

// Empty text gives no parts, and an empty part at the very end is dropped: "a,b," gives two parts,
// while "a,,b" gives three.
std::vector<std::string> splitOn(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);) parts.push_back(part);
    return parts;
}

Bytes derOf(const std::string& pem) {
    // Room for 8192 bytes of DER, cut down to what was decoded. A result of zero or less leaves it
    // empty, which the caller checks.
    Bytes der(8192);
    const std::int32_t n = PemDecodeCertificate(pem.data(), static_cast<std::int32_t>(pem.size()), der.data(), 8192);
    der.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return der;
}

// openssl verify's answer: true when it accepts.
bool opensslAccepts(const Quarn::Test::TempDir& dir, const TableCase& c, std::string& said) {
    // Sorts the files by the part they play for openssl: all roots go into one trusted file,
    // everything behind the leaf into an untrusted one, and the leaf itself is the certificate to
    // verify.
    std::string roots, untrusted;
    for (const std::string& f : c.roots) roots += Quarn::Test::ReadFile(dir / f);
    for (std::size_t i = 1; i < c.chain.size(); ++i) untrusted += Quarn::Test::ReadFile(dir / c.chain[i]);
    Quarn::Test::WriteFile(dir / "ca.pem", roots);
    // The purpose, moment and host given here are the ones our own check gets, so a different
    // answer comes from the rules and not from the question.
    std::vector<std::string> argv = {"openssl",   "verify",  "-x509_strict",         "-purpose",
                                     "sslserver", "-attime", std::to_string(c.time), "-verify_hostname",
                                     c.host,      "-CAfile", dir / "ca.pem"};
    // Left out for a lone leaf, so a file written for an earlier case in the same directory is not
    // picked up.
    if (!untrusted.empty()) {
        Quarn::Test::WriteFile(dir / "untrusted.pem", untrusted);
        argv.insert(argv.end(), {"-untrusted", dir / "untrusted.pem"});
    }
    argv.push_back(dir / c.chain[0]);
    const auto result = Quarn::Test::RunCommand(argv);
    // Kept only to explain a failed expectation; the exit status alone decides.
    said = result.out + result.err;
    return result.ok();
}

// Chains for each way a path can break, judged by our chain check and by
// openssl verify at the same moment for the same host. They agree except
// where a rule of this project decides otherwise; each such rule is listed
// with where it is stated.
TEST_F(Verification, ChainTableAgreesWithOpensslVerify) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    Quarn::Test::TempDir dir("quarn-chain-table");
    // The script writes the certificates, the case list and the blocklist entry into the
    // directory; everything below reads them from there.
    const auto made = Quarn::Test::RunPython(kChainTableScript, {dir.path()});
    ASSERT_TRUE(made.ok()) << made.err;

    // weAccept is the answer our check must give, and "where" is printed when it doesn't.
    struct Rule {
        bool weAccept;
        const char* where;
    };
    // A row that names one of these rules must get the stated answer from us and the opposite one
    // from openssl. An entry that no longer marks a difference therefore fails the test.
    const std::map<std::string, Rule> rules = {
            {"weak-digest", {false, "CryptSig.h, X509VerifySignature: MD5 and SHA-1 signatures are refused"}},
            {"nul-in-name", {false, "X509.h, X509_ERR_NAME_NUL: a name holding a NUL refuses the certificate"}},
            {"partial-wildcard", {false, "NetSslVerify.cpp, dnsNameMatches: a wildcard only as a whole label"}},
            {"anchor-ca", {false, "NetSsl.h, NetSSLAddCACerts: each must be a CA"}},
            {"record-size", {false, "X509.h, kX509NameCanonMax and the record's fixed fields"}},
            {"blocklist", {false, "X509.h, X509SetSpkiBlocklist: listed keys refuse the certificate"}},
            {"any-eku",
             {true, "NetSsl.h, kNetSSLFailPurpose: anyExtendedKeyUsage allows a server (RFC 5280 4.2.1.12)"}},
    };
    // The state of some refusals: each kind has its own.
    const std::map<std::string, std::int32_t> states = {
            {"root-ku-without-keycertsign", kNetSSLFailCaUsage},
            {"inter-ku-without-keycertsign", kNetSSLFailCaUsage},
            {"leaf-eku-client-only", kNetSSLFailPurpose},
            {"inter-eku-codesigning", kNetSSLFailPurpose},
            {"leaf-ku-keycertsign-only", kNetSSLFailPurpose},
            {"leaf-unknown-critical", kNetSSLFailBadCert},
            {"root-nc-host-outside", kNetSSLFailNameConstraint},
            {"inter-nc-excluded", kNetSSLFailNameConstraint},
            {"inter-nc-ip-outside", kNetSSLFailNameConstraint},
            {"root-nc-common-name", kNetSSLFailNameConstraint},
            {"leaf-duplicate-san", kNetSSLFailBadCert},
            {"leaf-notafter-letters", kNetSSLFailBadCert},
            {"root-expired", kNetSSLFailExpired},
            {"issuer-extra-dc", kNetSSLFailUntrusted},
            {"long-cn-differs-after-64", kNetSSLFailUntrusted},
            {"root-pathlen-0", kNetSSLFailPathLength},
            {"inter-pathlen-0-above-another", kNetSSLFailPathLength},
            {"wrong-host", kNetSSLFailHost},
    };
    const std::string blocked = Quarn::Test::ReadFile(dir / "blocklist.spki");
    ASSERT_EQ(blocked.size(), 32u);

    // Working space for the parsed chain, allocated once and used again by every call of judge,
    // one after another.
    std::vector<X509CertificateT> scratch(netssl::kChainListMax);
    // Calls the chain check directly, with host and time as arguments. No handshake is needed, and
    // the same chain can be judged at any moment.
    auto judge = [&](const Bytes& list, const TableCase& c, std::int64_t when) {
        netssl::ChainVerdictT verdict{};
        netssl::judgeCertificateList(nullptr, list.data(), static_cast<std::int32_t>(list.size()), false,
                                     c.host.c_str(), when, scratch.data(), &verdict);
        return verdict;
    };
    // 2031: after the root that ends first, before the others.
    constexpr std::int64_t kLater = 1924992000;
    // Counted so that an empty or one-sided table can't pass unnoticed.
    std::size_t count = 0, accepted = 0;
    std::ifstream lines(dir / "cases.txt");
    for (std::string line; std::getline(lines, line);) {
        const auto f = splitOn(line, '|');
        // A row is label|host|time|rule|roots|chain. An empty chain at the end would leave five
        // parts and stop here, before anything reads chain[0].
        ASSERT_EQ(f.size(), 6u) << line;
        // The rule comes before the time in the struct but behind it in the row, hence f[3] ahead
        // of f[2].
        TableCase c{f[0], f[1], f[3], std::stoll(f[2]), splitOn(f[4], ','), splitOn(f[5], ',')};
        SCOPED_TRACE(c.label);
        ++count;
        // Each case starts from its own roots only; one left from the row before could vouch for a
        // chain that must fail.
        NetSSLClearAddedCACerts();
        for (const std::string& root : c.roots) {
            const std::string pem = Quarn::Test::ReadFile(dir / root);
            // A root that is no CA is already refused at the add, so its chain later finds no
            // anchor. Any other root must count as exactly one new certificate.
            EXPECT_EQ(NetSSLAddCACertsUnverified(pem.data(), static_cast<std::int32_t>(pem.size())),
                      c.rule == "anchor-ca" ? -1 : 1);
        }
        // Builds the list as a TLS 1.2 Certificate message carries it, without the outer length:
        // before each certificate its size in three bytes, high byte first. 700 bytes of DER get
        // the prefix 00 02 BC.
        Bytes list;
        for (const std::string& file : c.chain) {
            const Bytes der = derOf(Quarn::Test::ReadFile(dir / file));
            ASSERT_FALSE(der.empty());
            list.insert(list.end(),
                        {static_cast<std::uint8_t>(der.size() >> 16), static_cast<std::uint8_t>(der.size() >> 8),
                         static_cast<std::uint8_t>(der.size())});
            list.insert(list.end(), der.begin(), der.end());
        }
        // Set before the first judgement and removed at the end of the same pass, so it touches
        // this row alone.
        if (c.rule == "blocklist") {
            ASSERT_EQ(X509SetSpkiBlocklist(reinterpret_cast<const std::uint8_t(*)[32]>(blocked.data()), 1), 0);
        }
        const netssl::ChainVerdictT first = judge(list, c, c.time);
        const netssl::ChainVerdictT again = judge(list, c, c.time);
        std::string said;
        const bool theirs = opensslAccepts(dir, c, said);
        // Passing the chain check is not yet a secure connection: the verdict is to go on waiting
        // for the peer, and any other state is a refusal.
        const bool ours = first.state == kNetSSLWaitPeer;
        accepted += ours;
        if (c.rule == "-") {
            EXPECT_EQ(ours, theirs) << "state " << first.state << "; openssl: " << said;
        } else {
            // Stops the test on a rule missing from the map, where at() would throw.
            ASSERT_TRUE(rules.count(c.rule)) << c.rule;
            const Rule& rule = rules.at(c.rule);
            EXPECT_EQ(ours, rule.weAccept) << rule.where;
            EXPECT_NE(ours, theirs) << "openssl agrees, so " << c.rule << " is no difference: " << said;
        }
        // Only some labels have a fixed state; for the other rows, accept or refuse is all that is
        // compared.
        if (const auto it = states.find(c.label); it != states.end()) {
            EXPECT_EQ(first.state, it->second);
        }
        // A second look, from the cache when the first passed, says the same;
        // so does one after the root that ends first has ended.
        EXPECT_EQ(again.state, first.state);
        EXPECT_EQ(again.alert, first.alert);
        // Only accepted chains are kept, so a refused one is worked out afresh each time.
        EXPECT_EQ(again.cached, ours ? 1 : 0);
        if (ours) {
            // Asked once while the entry is still in the cache and once after the clear. The same
            // state from both shows that a cached chain can't outlive a root that has ended.
            const netssl::ChainVerdictT cachedLater = judge(list, c, kLater);
            netssl::chainCacheClear();
            const netssl::ChainVerdictT freshLater = judge(list, c, kLater);
            EXPECT_EQ(cachedLater.state, freshLater.state);
            EXPECT_EQ(freshLater.cached, 0);
            if (c.label == "root-ends-first") {
                EXPECT_EQ(freshLater.state, kNetSSLFailExpired);
            }
        }
        // The intermediate added to the store with a check carries its root's
        // limits: the leaf alone is judged as the whole chain was.
        if (c.label == "root-nc-host-outside" || c.label == "root-nc-host-inside" || c.label == "root-pathlen-1" ||
            c.label == "inter-nc-excluded") {
            const std::string inter = Quarn::Test::ReadFile(dir / c.chain[1]);
            // The intermediate is accepted even where the whole chain was refused, because it
            // keeps its root's limits itself and only the leaf breaks them.
            EXPECT_EQ(NetSSLAddCACerts(inter.data(), static_cast<std::int32_t>(inter.size())), 1);
            // Without the clear, a remembered verdict could answer in place of the store.
            netssl::chainCacheClear();
            // Cuts the first entry out of the list: three bytes of length plus that many of DER.
            // The prefix 00 02 BC gives 3 + 700 = 703 bytes.
            const Bytes leafOnly(list.begin(), list.begin() + 3 + (list[0] << 16 | list[1] << 8 | list[2]));
            EXPECT_EQ(judge(leafOnly, c, c.time).state, first.state);
        }
        // A path length of 0 lets the root sign leaves but no further CA, so the verified add must
        // turn the intermediate away.
        if (c.label == "root-pathlen-0") {
            const std::string inter = Quarn::Test::ReadFile(dir / c.chain[1]);
            EXPECT_EQ(NetSSLAddCACerts(inter.data(), static_cast<std::int32_t>(inter.size())), -1);
        }
        // Judged as a server judges a client's chain: clientAuth in place of serverAuth.
        if (c.label == "leaf-eku-client-only" || c.label == "kinds-p256-p256-p256") {
            // The same list may have just passed as a server's chain; cleared, so that verdict
            // can't answer for a client's.
            netssl::chainCacheClear();
            netssl::ChainVerdictT verdict{};
            netssl::judgeCertificateList(nullptr, list.data(), static_cast<std::int32_t>(list.size()), false, nullptr,
                                         c.time, scratch.data(), &verdict);
            // The two rows swap places: the client-only leaf, refused as a server, passes here,
            // and the ordinary one fails on its purpose.
            EXPECT_EQ(verdict.state, c.label == "leaf-eku-client-only" ? kNetSSLWaitPeer : kNetSSLFailPurpose);
        }
        if (c.rule == "blocklist") X509SetSpkiBlocklist(nullptr, 0);
    }
    // Guards against a script that writes too few cases, or a check that refuses nearly everything
    // while openssl does too.
    EXPECT_GT(count, 60u);
    EXPECT_GT(accepted, 20u);
    NetSSLClearAddedCACerts();
}

// The path refusals each have their own code and text in the 'fail' status.
TEST_F(Verification, PathRefusalsHaveTheirOwnFailureTexts) {
    // Never connected: the states are set by hand, because the text and code follow from the
    // state.
    NetSSLRef* ref = create();
    std::map<std::int32_t, std::string> seen;
    for (const std::int32_t state : {kNetSSLFailBadCert, kNetSSLFailUntrusted, kNetSSLFailCaUsage, kNetSSLFailPurpose,
                                     kNetSSLFailNameConstraint, kNetSSLFailPathLength}) {
        ref->state = state;
        std::int32_t code = 0;
        const std::string text = failText(ref, &code);
        EXPECT_FALSE(text.empty()) << state;
        EXPECT_NE(text, "an unknown failure occurred") << state;
        // Compared before the new text is stored, or it would be found equal to itself.
        for (const auto& [other, otherText] : seen) EXPECT_NE(otherText, text) << state << " and " << other;
        EXPECT_EQ(seen.count(code), 0u) << state;
        seen[code] = text;
    }
    // Takes the invented failure back, as no connection was ever opened.
    ref->state = kNetSSLIdle;
}

// The order matters: the intermediate goes in while the test root is in the store, and the clear
// at the end takes that root away to show that the same add then fails.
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
    // A certificate already held is not an error but counts as nothing added.
    EXPECT_EQ(add(inter), 0) << "once";
    // DER, and a PEM body above 4096 bytes.
    const auto der = Quarn::Test::RunCommand({"openssl", "x509", "-in", inter.certFile, "-outform", "DER"});
    ASSERT_TRUE(der.ok());
    // The answer 0 means that the DER form was read and recognised as the certificate added from
    // PEM.
    EXPECT_EQ(NetSSLAddCACerts(der.out.data(), static_cast<std::int32_t>(der.out.size())), 0);
    // 5600 base64 letters decode to 5600 / 4 * 3 = 4200 bytes. The add answers -111, which sets a
    // block too big to read apart from the -1 of a refused certificate.
    std::string big = "-----BEGIN CERTIFICATE-----\n" + std::string(5600, 'A') + "\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(NetSSLAddCACerts(big.data(), static_cast<std::int32_t>(big.size())), -111);
    EXPECT_EQ(NetSSLCheckAddedCACerts(), 0) << "the test root checks as a self-signed root";
    NetSSLClearAddedCACerts();
    EXPECT_EQ(add(inter), -1) << "its root went with the clear";
}

TEST_F(Verification, SystemBundleWalksPastABadBlock) {
    // The system's CA bundle at the path used by Debian and its relatives; the test needs it to be
    // there.
    const std::string bundle = Quarn::Test::ReadFile("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_FALSE(bundle.empty());
    const auto first = bundle.find("-----END CERTIFICATE-----");
    ASSERT_NE(first, std::string::npos);
    // The first block's body broken: the walk goes on behind it.
    std::string broken = bundle;
    // The BEGIN line has 27 characters and a newline, so offset 28 is the first letter of the
    // body. Forty stars, which base64 doesn't know, replace as many letters, and all later blocks
    // stay where they were.
    broken.replace(bundle.find("-----BEGIN CERTIFICATE-----") + 28, 40, std::string(40, '*'));
    const std::int32_t whole = NetSSLAddCACertsUnverified(bundle.data(), static_cast<std::int32_t>(bundle.size()));
    // Without this clear, the second add would find its certificates already held and count none
    // of them.
    NetSSLClearAddedCACerts();
    const std::int32_t rest = NetSSLAddCACertsUnverified(broken.data(), static_cast<std::int32_t>(broken.size()));
    EXPECT_GT(whole, 100);
    // Exactly one less: the broken block is lost and every block behind it is still read.
    EXPECT_EQ(rest, whole - 1);
}

TEST(HostNames, Rfc6125Table) {
    struct Case {
        const char* san;  // openssl subjectAltName value, or null for CN only
        const char* common;
        const char* host;
        bool match;
    };
    // The common name counts only without a SAN, and letter case is ignored. A wildcard needs a
    // whole label of its own and more than one label behind it, so "*.b.example" can match but
    // "*.example" can't. A numeric address matches an IP entry, never a DNS entry with the same
    // digits, and an empty host matches nothing.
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
        // Makes a self-signed certificate for each row over the files of the last one; "-nodes"
        // leaves the key unencrypted, so openssl asks for no passphrase.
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
        // Without this option the certificate has no SAN at all, which is what lets the common
        // name count.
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
    // Three connections are allowed, one for each call of once below.
    OpensslServer server(TestPki::get().ecLeaf, {"-naccept", "3"});
    ASSERT_GT(server.port(), 0);
    // Copies the used slots of the cache; a length of 0 marks a free one. As these are copies,
    // ageing an entry has to go through the global array itself.
    auto chains = [] {
        std::vector<NetSslChainT> live;
        for (const NetSslChainT& chain : netssl::global()->chains)
            if (chain.length != 0) live.push_back(chain);
        return live;
    };
    auto once = [&](const char* what) {
        // "resu" is set to 0 because a resumed TLS session sends no certificate, and the chain
        // cache would then not be asked.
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
    // Moves the entry back instead of waiting: two hours are 7200000 milliseconds, and one more
    // puts it past the limit. The field is unsigned, so the subtraction may wrap, and the
    // comparison at the end wraps in the same way.
    for (NetSslChainT& chain : netssl::global()->chains)
        if (chain.length != 0) chain.added -= 7200001;
    once("two hours later");
    ASSERT_EQ(chains().size(), 1u) << "the aged entry went and the chain was checked again";
    // An entry that was merely used again would still carry the time set back above.
    EXPECT_NE(chains()[0].added, added - 7200001);
}

TEST_F(Verification, CachedChainIsRefusedOnceItsLeafHasExpired) {
    QUARN_REQUIRE_TOOL("faketime");
    TestPki& pki = TestPki::get();
    // One day's validity issued a day ago less fifteen seconds: it ends about fifteen seconds from now.
    const Issued shortLived = pki.issue("v-short-lived", "ec:P-256", "/CN=localhost", &pki.root, TestPki::kLeafExt,
                                        {"faketime", "-86385 seconds"}, "1");
    // Read from the certificate itself, because a slow machine may have issued it later than
    // planned.
    const std::time_t notAfter = endOf(shortLived);
    ASSERT_GT(notAfter, 0);
    // With the clock moved, the end is some fifteen seconds away; an end more than a minute off
    // means the shift had no effect, and the wait below would take about a day.
    if (notAfter > std::time(nullptr) + 60) GTEST_SKIP() << "faketime did not move openssl's clock";
    OpensslServer server(shortLived, {"-naccept", "2"});
    ASSERT_GT(server.port(), 0);
    NetSSLRef* ref = connect(server.port(), "localhost", [](NetSSLRef* r) { control(r, "resu", 0); });
    if (ref->state == kNetSSLFailExpired) GTEST_SKIP() << "the first handshake ended after the certificate did";
    ASSERT_EQ(ref->state, kNetSSLSecure) << describe(ref);
    NetSSLDisconnect(ref);
    std::size_t cached = 0;
    for (const NetSslChainT& chain : netssl::global()->chains) cached += chain.length != 0;
    // The chain must be in the cache now, or the second connection would test an ordinary first
    // look.
    ASSERT_EQ(cached, 1u);

    // Wait for the real end (a loaded machine may have issued it late), then a little.
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(notAfter) + std::chrono::seconds(2));
    // Only seconds have passed, far less than the two hours an entry lasts, so it is the
    // certificate's date that must refuse it.
    ref = connect(server.port(), "localhost", [](NetSSLRef* r) { control(r, "resu", 0); });
    EXPECT_EQ(ref->state, kNetSSLFailExpired) << "a known chain still has its dates checked: " << describe(ref);
    EXPECT_EQ(alertOf(ref), kAlertCertificateExpired);
    NetSSLDisconnect(ref);
}

// The maker's CA counts only for hosts that fit its pattern, and a service host needs more than a
// chain to the ordinary store.
TEST_F(Verification, MakerCasSignOnlyTheMakersHosts) {
    TestPki& pki = TestPki::get();
    const Issued makerCa = pki.issue("m-ca", "ec:P-256", "/O=Quarn/CN=Quarn Maker CA", nullptr, TestPki::kCaExt);
    const Issued inPattern =
            pki.issue("m-in", "ec:P-256", "/CN=api.maker.test", &makerCa, "subjectAltName=DNS:api.maker.test");
    const Issued outside = pki.issue("m-out", "ec:P-256", "/CN=localhost", &makerCa, TestPki::kLeafExt);
    const Issued service =
            pki.issue("m-service", "ec:P-256", "/CN=ca.service.test", &pki.root, "subjectAltName=DNS:ca.service.test");
    // Zeroed, so the slots not filled in below are null with length 0.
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
    // First the maker's CA on its own host, then the same CA on a host outside the pattern. The
    // last leaf chains to the test root, which is good for other hosts but not for this service
    // host.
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
    // Uses the second slot and leaves the first empty, so a bad certificate must be noticed there
    // as well.
    notCa.caCertificates[1] = inPattern.certPem.data();
    notCa.caLengths[1] = static_cast<std::int32_t>(inPattern.certPem.size());
    EXPECT_EQ(NetSSLSetMakerTrust(&notCa), -1);
    EXPECT_EQ(NetSSLSetMakerTrust(nullptr), 0);
}

// Eight threads handshake while another adds the system bundle to the store.
TEST_F(Verification, HandshakesWhileTheStoreGrows) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2;
    // Eight threads with two connections each, so the server ends after sixteen.
    OpensslServer server(TestPki::get().ecLeaf, {"-naccept", std::to_string(kThreads * kEach)});
    ASSERT_GT(server.port(), 0);
    const std::string bundle = Quarn::Test::ReadFile("/etc/ssl/certs/ca-certificates.crt");
    std::atomic<int> secure{0};
    std::atomic<bool> adding{true};
    // The first round fills the store while the clients are reading it; later rounds meet
    // certificates already held, and the check then walks the whole store.
    std::thread adder([&] {
        for (int round = 0; round < 3; ++round)
            NetSSLAddCACertsUnverified(bundle.data(), static_cast<std::int32_t>(bundle.size()));
        NetSSLCheckAddedCACerts();
        adding = false;
    });
    std::vector<std::thread> clients;
    const int port = server.port();
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs; everything else
        // is shared by reference and outlives the joins.
        clients.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                NetSSLRef* ref = NetSSLCreate();
                // Alternates so that each thread connects once with "resu" at 0 and once at 1, and
                // half of the threads start with either.
                control(ref, "resu", (t + i) % 2);
                // 0x7f000001 is 127.0.0.1. The wait ends on success, on a failure state or after a
                // minute, so the state is looked at again before the page is fetched.
                if (NetSSLConnect(ref, 1, "localhost", 0x7f000001, port) == 0 &&
                    pumpUntil(
                            {ref}, [&] { return ref->state == kNetSSLSecure || ref->state >= kNetSSLFailUnknown; },
                            60000) &&
                    ref->state == kNetSSLSecure && fetch(ref).find("Cipher is") != std::string::npos)
                    ++secure;
                // Made with NetSSLCreate inside this thread, so the thread itself must close and
                // free it, whether or not the handshake worked.
                NetSSLDisconnect(ref);
                NetSSLDestroy(ref);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    adder.join();
    EXPECT_FALSE(adding.load());
    // The threads only count their successes; the one check is made here, after all of them have
    // ended.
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
    // The same 17 bytes that went into the file, with no newline or closing NUL, or the two
    // digests would differ.
    CryptHashUpdate(&hash, "signed by openssl", 17);
    CryptHashFinal(&hash);
    X509CertificateT cert;
    ASSERT_GT(X509LoadCertificate(reinterpret_cast<const std::uint8_t*>(leaf.certPem.data()),
                                  static_cast<std::int32_t>(leaf.certPem.size()), nullptr, &cert),
              0);
    const auto* signature = reinterpret_cast<const std::uint8_t*>(signed_.out.data());
    const auto length = static_cast<std::int32_t>(signed_.out.size());
    // The signature comes from openssl and the key from the leaf's certificate, so this shows that
    // both sides mean the same padding and digest form. 0 is a match.
    EXPECT_EQ(NetSSLVerifyRsaDigest(signature, length, hash.digest, 32, CRYPT_HASH_SHA256, cert.key, cert.keyLength,
                                    cert.exponent, cert.exponentLength),
              0);
    // One flipped bit in the digest, with signature and key unchanged, must make the check fail.
    hash.digest[0] ^= 1;
    EXPECT_NE(NetSSLVerifyRsaDigest(signature, length, hash.digest, 32, CRYPT_HASH_SHA256, cert.key, cert.keyLength,
                                    cert.exponent, cert.exponentLength),
              0);
}

}  // namespace
