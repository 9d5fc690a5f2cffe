// Handshake signatures checked against signatures openssl made over the
// same signed contents, and a changed byte refused.
#include "TlsTestSupport.h"

#include <netsdk/cert/X509.h>

#include <cstring>

namespace {

using namespace tlstest;

// Tests signature code in both directions: openssl signs content that netssl built and netssl
// checks it, or netssl signs and openssl verifies. For each key, peerWith creates a record holding
// the matching certificate, a signedContent call fills the record's sigData, and check or the
// signing steps work on that data. The content must therefore be built before a check starts. The
// files in dir carry keys, content and signatures between the two sides, and each case overwrites
// them.
struct KeyCase {
    const char* name;
    std::vector<std::string> generate;  // openssl arguments after "genpkey", writing key.pem
    std::int32_t scheme;
    std::vector<std::string> sign;  // openssl arguments that sign "content" into "sig"
};

class Signatures : public TlsModules {
protected:
    Quarn::Test::TempDir dir;

    // Takes the arguments without the program name. A failed command is recorded with openssl's
    // error text but does not end the test, so callers must stop on false themselves.
    bool run(std::vector<std::string> argv) {
        argv.insert(argv.begin(), "openssl");
        const auto result = Quarn::Test::RunCommand(argv, "");
        EXPECT_TRUE(result.ok()) << result.err;
        return result.ok();
    }

    // A record whose secure state's peer certificate carries the key's
    // public half.
    NetSSLRef* peerWith(const KeyCase& c) {
        std::vector<std::string> generate = {"genpkey", "-out", dir / "key.pem"};
        generate.insert(generate.end(), c.generate.begin(), c.generate.end());
        if (!run(generate)) return nullptr;
        if (!run({"req", "-x509", "-key", dir / "key.pem", "-subj", "/CN=peer.test", "-days", "1", "-out",
                  dir / "cert.pem"}))
            return nullptr;
        const std::string pem = Quarn::Test::ReadFile(dir / "cert.pem");
        // The fixture owns the record from here on, so the early return below needs no cleanup.
        NetSSLRef* ref = create();
        NetSslSecureT* secure = netssl::allocSecure(ref);
        // Suite and version start as TLS 1.3 values; the TLS 1.2 test replaces both before it
        // feeds the transcript.
        secure->suite = NetSslSuiteById(0x1302);
        secure->version = 0x0304;
        if (X509LoadCertificate(reinterpret_cast<const std::uint8_t*>(pem.data()),
                                static_cast<std::int32_t>(pem.size()), nullptr, &secure->peerCert) <= 0)
            return nullptr;
        secure->peerCertValid = 1;
        return ref;
    }

    // Returns 0 when the signature is accepted, -100 when the start already refuses it, and
    // otherwise the negative result of a step. The separate -100 lets tests tell which stage
    // refused. A positive step result means more work remains, so the loop calls again.
    std::int32_t check(NetSSLRef* ref, std::int32_t scheme, const std::string& signature) {
        if (netssl::signatureCheckStart(ref, scheme, reinterpret_cast<const std::uint8_t*>(signature.data()),
                                        static_cast<std::int32_t>(signature.size())) != 0)
            return -100;
        std::int32_t result;
        int steps = 0;
        while ((result = netssl::signatureCheckStep(ref)) > 0) ++steps;
        return result;
    }
};

TEST_F(Signatures, CertificateVerifyOfOpensslChecksAndAChangedByteDoesNot) {
    // Scheme and openssl arguments must agree on hash and padding: 0x0503 goes with P-384 and
    // -sha384, for example. For PSS the salt must be as long as the digest, 32 bytes with SHA-256.
    // Ed25519 takes the raw message, hence -rawin and no digest option.
    const KeyCase cases[] = {
            {"rsa-pss",
             {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
             0x0804,
             {"dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"}},
            {"ecdsa p-256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, 0x0403, {"dgst", "-sha256"}},
            {"ecdsa p-384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, 0x0503, {"dgst", "-sha384"}},
            {"ed25519", {"-algorithm", "ED25519"}, 0x0807, {"pkeyutl", "-rawin"}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        NetSSLRef* ref = peerWith(c);
        ASSERT_NE(ref, nullptr);
        NetSslSecureT* secure = ref->secure;
        netssl::transcriptUpdate(secure, "the flight so far", 17);
        // The second argument picks whose content is built: 1 for the server, 0 for the client.
        ASSERT_GT(netssl::signedContentVerify13(secure, 1), 0);
        // The content is binary and holds a zero byte, so the string is built with an explicit
        // length.
        Quarn::Test::WriteFile(dir / "content", std::string(reinterpret_cast<const char*>(secure->sigData),
                                                            static_cast<std::size_t>(secure->sigDataLength)));
        std::vector<std::string> sign = c.sign;
        // dgst takes the content file as its last bare argument, while pkeyutl wants the key and
        // input behind options.
        if (sign[0] == "dgst")
            sign.insert(sign.end(), {"-sign", dir / "key.pem", "-out", dir / "sig", dir / "content"});
        else sign.insert(sign.end(), {"-sign", "-inkey", dir / "key.pem", "-in", dir / "content", "-out", dir / "sig"});
        ASSERT_TRUE(run(sign));
        std::string signature = Quarn::Test::ReadFile(dir / "sig");
        EXPECT_EQ(check(ref, c.scheme, signature), 0);
        // XOR with the same bit undoes itself, so repeating this line restores the good signature.
        signature[signature.size() / 2] ^= 0x04;
        const std::int32_t changed = check(ref, c.scheme, signature);
        // Either stage may refuse: in a DER signature a changed byte can hit the structure as well
        // as a number.
        EXPECT_TRUE(changed == -1 || changed == -100) << changed;
        // The client's content does not check against the server's signature.
        signature[signature.size() / 2] ^= 0x04;
        netssl::signedContentVerify13(secure, 0);
        EXPECT_NE(check(ref, c.scheme, signature), 0);
        // Through the pending operation: decrypt_error and the handshake failure.
        netssl::signedContentVerify13(secure, 1);
        // The third flip makes the signature bad again while sigData is back to the server's
        // content, so only the signature can cause the failure.
        signature[signature.size() / 2] ^= 0x04;
        if (netssl::signatureCheckStart(ref, c.scheme, reinterpret_cast<const std::uint8_t*>(signature.data()),
                                        static_cast<std::int32_t>(signature.size())) == 0) {
            ref->state = kNetSSLWaitPeer;
            netssl::startPending(ref, netssl::signatureCheckStep, kNetSSLSendFinished, kAlertDecryptError);
            // Drives the pending operation by hand: 0 moves to the stored success state, a
            // negative result fails with the stored alert, and a positive one leaves the state
            // pending for another round.
            while (ref->state == kNetSSLPending) {
                const std::int32_t r = ref->pendingStep(ref);
                if (r == 0) ref->state = ref->pendingSuccess;
                if (r < 0) netssl::fail(ref, ref->pendingAlert);
            }
            EXPECT_EQ(ref->state, kNetSSLFailHandshake);
        }
    }
}

TEST_F(Signatures, Tls12CertificateVerifyAndServerKeyExchangeOfOpenssl) {
    // CertificateVerify: PKCS #1 v1.5 over the transcript digest itself.
    const KeyCase rsa = {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, 0x0401, {}};
    NetSSLRef* ref = peerWith(rsa);
    ASSERT_NE(ref, nullptr);
    NetSslSecureT* secure = ref->secure;
    secure->suite = NetSslSuiteById(0xc02f);
    secure->version = 0x0303;
    netssl::transcriptUpdate(secure, "hellos and certificates", 23);
    ASSERT_EQ(netssl::signedContentVerify12(secure, CRYPT_HASH_SHA256), 32);
    Quarn::Test::WriteFile(dir / "digest", std::string(reinterpret_cast<const char*>(secure->sigData), 32));
    // pkeyutl signs the 32-byte digest as given; dgst would hash it a second time.
    ASSERT_TRUE(run({"pkeyutl", "-sign", "-inkey", dir / "key.pem", "-pkeyopt", "digest:sha256", "-in", dir / "digest",
                     "-out", dir / "sig"}));
    std::string signature = Quarn::Test::ReadFile(dir / "sig");
    EXPECT_EQ(check(ref, 0x0401, signature), 0);
    // Scheme 0x0501 means SHA-384 with its 48-byte digest, but sigData holds 32 bytes, so the
    // start refuses before any step.
    EXPECT_EQ(check(ref, 0x0501, signature), -100) << "the digest is of another hash";
    signature[7] ^= 1;
    EXPECT_EQ(check(ref, 0x0401, signature), -1);

    // ServerKeyExchange: both randoms and the parameters, ECDSA in DER.
    const KeyCase ec = {"ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, 0x0403, {}};
    // Replaces key.pem and cert.pem with the EC pair; the RSA record stays with the fixture until
    // teardown.
    ref = peerWith(ec);
    ASSERT_NE(ref, nullptr);
    secure = ref->secure;
    std::memset(secure->clientRandom, 0x11, 32);
    std::memset(secure->serverRandom, 0x22, 32);
    const std::uint8_t params[] = {3, 0, 23, 65, 4, 9, 9, 9};
    // 32 bytes of client random, 32 of server random and 8 of parameters make 72.
    ASSERT_EQ(netssl::signedContentServerKex(secure, params, sizeof params), 72);
    Quarn::Test::WriteFile(dir / "content", std::string(reinterpret_cast<const char*>(secure->sigData), 72));
    ASSERT_TRUE(run({"dgst", "-sha256", "-sign", dir / "key.pem", "-out", dir / "sig", dir / "content"}));
    signature = Quarn::Test::ReadFile(dir / "sig");
    EXPECT_EQ(check(ref, 0x0403, signature), 0);
    secure->serverRandom[0] ^= 1;
    // Changing the random alone has no effect on the check; sigData must be rebuilt to contain it.
    netssl::signedContentServerKex(secure, params, sizeof params);
    EXPECT_EQ(check(ref, 0x0403, signature), -1) << "another server random";
    EXPECT_EQ(check(ref, 0x0804, signature), -100) << "an RSA scheme on an EC key";
}

TEST_F(Signatures, OwnCertificateVerifyVerifiesWithOpenssl) {
    struct Case {
        const char* name;
        std::vector<std::string> generate;
        std::int32_t scheme;
        std::vector<std::string> verify;  // openssl arguments that check "sig" over "content" with pub.pem
    };
    const Case cases[] = {
            {"rsa-pss",
             {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
             0x0804,
             {"dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"}},
            {"ecdsa p-384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, 0x0503, {"dgst", "-sha384"}},
            {"ed25519", {"-algorithm", "ED25519"}, 0x0807, {"pkeyutl", "-rawin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer certificate comes from the same key that is loaded for signing below, which
        // lets the record check its own signature at the end.
        NetSSLRef* ref = peerWith({c.name, c.generate, c.scheme, {}});
        ASSERT_NE(ref, nullptr);
        ASSERT_TRUE(run({"pkey", "-in", dir / "key.pem", "-pubout", "-out", dir / "pub.pem"}));
        const std::string key = Quarn::Test::ReadFile(dir / "key.pem");
        // The key goes in as PEM text with its length; the cast is there because control takes a
        // plain void pointer.
        ASSERT_EQ(control(ref, "skey", static_cast<std::int32_t>(key.size()), 0, const_cast<char*>(key.data())), 0);
        NetSslSecureT* secure = ref->secure;
        netssl::transcriptUpdate(secure, "the flight so far", 17);
        ASSERT_GT(netssl::signedContentVerify13(secure, 0), 0);
        ASSERT_EQ(netssl::signatureSignStart(ref, c.scheme), 0);
        std::int32_t result;
        int steps = 0;
        while ((result = netssl::signatureSignStep(ref)) > 0) ++steps;
        // The signature is read only after the steps end with 0; a positive result would mean it
        // is unfinished.
        ASSERT_EQ(result, 0);
        ASSERT_GT(secure->signatureLength, 0);
        Quarn::Test::WriteFile(dir / "content", std::string(reinterpret_cast<const char*>(secure->sigData),
                                                            static_cast<std::size_t>(secure->sigDataLength)));
        Quarn::Test::WriteFile(dir / "sig", std::string(reinterpret_cast<const char*>(secure->signature),
                                                        static_cast<std::size_t>(secure->signatureLength)));
        std::vector<std::string> verify = c.verify;
        if (verify[0] == "dgst")
            verify.insert(verify.end(), {"-verify", dir / "pub.pem", "-signature", dir / "sig", dir / "content"});
        else
            verify.insert(verify.end(), {"-verify", "-pubin", "-inkey", dir / "pub.pem", "-in", dir / "content",
                                         "-sigfile", dir / "sig"});
        // openssl reports a mismatch through its exit status, which run turns into a test failure.
        EXPECT_TRUE(run(verify));
        // And our own check takes it.
        const std::string signature(reinterpret_cast<const char*>(secure->signature),
                                    static_cast<std::size_t>(secure->signatureLength));
        // sigData still holds the content that was signed, so it need not be built again.
        EXPECT_EQ(check(ref, c.scheme, signature), 0);
    }
    // A fresh record has a secure state and suite but never received a key, so signing must fail
    // at the start.
    NetSSLRef* ref = create();
    netssl::allocSecure(ref)->suite = NetSslSuiteById(0x1301);
    EXPECT_EQ(netssl::signatureSignStart(ref, 0x0804), -1) << "no key";
}

}  // namespace
