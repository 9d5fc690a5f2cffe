/*
 * Checks the X.509 parser in two ways. Certificates made on the spot by the openssl tool are
 * parsed and their fields compared with what openssl prints, and the same certificates are taken
 * apart, given replaced DER elements and joined again to pin exact result codes. The generated
 * corpus is built once for the suite and shared through one global pointer; the tests are skipped
 * when openssl is absent. Altered certificates go through Split, an edit of the element list,
 * Build and Parse. Their signatures no longer match their content, so a result of 0 speaks for the
 * structure only.
 */
#include <netsdk/cert/Asn.h>
#include <netsdk/cert/X509.h>
#include <netsdk/crypt/CryptHash.h>
#include <vel/foundation/memory/SdkMemoryHooks.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

using Quarn::Test::FromHex;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::ToHex;
using Bytes = std::vector<uint8_t>;

namespace {

// openssl prints serials and fingerprints in capital hex, so text from ToHex passes through here
// before it is searched for in that output.
std::string Upper(std::string s) {
    for (char& c : s) c = char(toupper(c));
    return s;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A DER element with a minimal length.
Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const size_t n = content.size();
    // Shortest length form first: 5 content bytes give 05, 200 give 81 c8, 300 give 82 01 2c. Two
    // length bytes are the longest form here, so content must stay below 65536 bytes.
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, uint8_t(n)});
    } else {
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins bytes without adding a header. Tests use it to put a BIT STRING's leading count byte
// before an element, or stray bytes after one.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The elements inside a constructed element, each whole.
std::vector<Bytes> Children(const Bytes& element) {
    // Steps over the outer header, then walks from element to element up to the outer length. The
    // walk ends at the first header that does not parse, and callers index the result without
    // looking at its size, so pass well formed input.
    int32_t length = 0, tag = 0;
    const uint8_t* p = AsnParseHeader(element.data(), element.data() + element.size(), &tag, &length);
    EXPECT_NE(p, nullptr);
    std::vector<Bytes> out;
    const uint8_t* end = p + length;
    while (p != nullptr && p < end) {
        const uint8_t* content = AsnParseHeader(p, end, &tag, &length);
        if (content == nullptr) break;
        // Copies from the start of the header, not from the content, so that the piece can go back
        // into Seq unchanged or be hashed as it was signed.
        out.emplace_back(p, content + length);
        p = content + length;
    }
    return out;
}

Bytes Seq(const std::vector<Bytes>& items) {
    Bytes c;
    for (const Bytes& i : items) c.insert(c.end(), i.begin(), i.end());
    return Tlv(0x30, c);
}

Bytes Oid(const char* hex) { return Tlv(0x06, FromHex(hex)); }

const char* kCnOid = "550403";
const char* kOuOid = "55040b";

// The directory lives as long as the parsed bytes because tests run openssl on the files again, by
// the same names that key the maps.
struct Corpus {
    TempDir dir;
    std::map<std::string, Bytes> der;
    std::map<std::string, std::string> pem;
};

// Null means that openssl was not found, which is what SetUp tests. Set and deleted once for the
// suite, so tests must leave the content as they found it.
Corpus* gCorpus = nullptr;

class X509Corpus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Quarn::Test::FindTool("openssl").empty()) return;
        gCorpus = new Corpus;
        const std::string subj = "/C=US/ST=Some State/L=Town/O=Org/OU=First/OU=Second/CN=name.example";
        // The name is both the file stem and the key of the corpus maps. The 12000 days of "late"
        // are almost 33 years, which carries its end date past 2049, where certificates change
        // from UTCTime to GeneralizedTime.
        struct Kind {
            std::string name;
            std::vector<std::string> key;
            std::vector<std::string> extra;
        } kinds[] = {
                {"rsa2048", {"-newkey", "rsa:2048"}, {"-sha256"}},
                {"rsa4096", {"-newkey", "rsa:4096"}, {"-sha384"}},
                {"p256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, {"-sha256"}},
                {"p384", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"}, {"-sha384"}},
                {"ed25519", {"-newkey", "ed25519"}, {}},
                {"pss",
                 {"-newkey", "rsa-pss", "-pkeyopt", "rsa_keygen_bits:2048"},
                 {"-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"}},
                {"late", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, {"-sha256", "-days", "12000"}},
        };
        for (const Kind& k : kinds) {
            std::vector<std::string> argv = {"openssl", "req", "-x509", "-nodes", "-subj", subj};
            argv.insert(argv.end(), k.key.begin(), k.key.end());
            argv.insert(argv.end(), k.extra.begin(), k.extra.end());
            for (const std::string& a : {std::string("-keyout"), gCorpus->dir / (k.name + ".key"), std::string("-out"),
                                         gCorpus->dir / (k.name + ".pem")})
                argv.push_back(a);
            const auto r = RunCommand(argv);
            ASSERT_TRUE(r.ok()) << k.name << r.err;
            // The request command wrote PEM, so a second command makes the DER form the parser
            // tests work on.
            const auto d = RunCommand({"openssl", "x509", "-in", gCorpus->dir / (k.name + ".pem"), "-outform", "DER",
                                       "-out", gCorpus->dir / (k.name + ".der")});
            ASSERT_TRUE(d.ok()) << d.err;
            gCorpus->der[k.name] = ToBytes(ReadFile(gCorpus->dir / (k.name + ".der")));
            gCorpus->pem[k.name] = ReadFile(gCorpus->dir / (k.name + ".pem"));
        }
        // A P-521 key under a P-256 issuer (our table has no P-521 signature).
        const auto r = RunShell(
                "cd '" + gCorpus->dir.path() +
                "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-521 -nodes -subj /CN=p521 -keyout "
                "p521.key"
                " -out p521.csr 2>/dev/null && openssl x509 -req -in p521.csr -CA p256.pem -CAkey p256.key -sha256 "
                "-days 30 -set_serial 0x00ff00112233 -outform DER -out p521.der 2>/dev/null && "
                "openssl x509 -inform DER -in p521.der -out p521.pem");
        ASSERT_TRUE(r.ok()) << r.err;
        // This leaf is signed with p256.pem and p256.key, so it has to come after the loop. Its
        // serial, ff00112233 in value, has the top bit set and so needs a leading zero byte in
        // DER. It gets no entry in the pem map.
        gCorpus->der["p521"] = ToBytes(ReadFile(gCorpus->dir / "p521.der"));
    }
    static void TearDownTestSuite() {
        delete gCorpus;
        gCorpus = nullptr;
    }
    static Quarn::Test::CommandResult RunShell(const std::string& cmd) { return Quarn::Test::RunShell(cmd); }

    void SetUp() override {
        if (gCorpus == nullptr) GTEST_SKIP() << "openssl not found";
    }
};

// "C=US" lines of openssl's multi-line name form, in our field order.
std::map<std::string, std::string> OpensslName(const std::string& out, const std::string& which) {
    // Finds the "subject=" or "issuer=" heading and reads the lines indented by four spaces below
    // it; the first line without the indent ends the name. A missing heading gives an empty map.
    std::map<std::string, std::string> fields;
    size_t pos = out.find(which + "=\n");
    if (pos == std::string::npos) return fields;
    pos += which.size() + 2;
    while (pos < out.size() && out.compare(pos, 4, "    ") == 0) {
        const size_t nl = out.find('\n', pos);
        const std::string line = out.substr(pos + 4, nl - pos - 4);
        // Splits at the first equals sign, so a value may contain others.
        const size_t eq = line.find('=');
        std::string& f = fields[line.substr(0, eq)];
        // Repeated attributes are joined as the parser joins them: the lines OU=First and
        // OU=Second become "First, Second".
        f += (f.empty() ? "" : ", ") + line.substr(eq + 1);
        pos = nl + 1;
    }
    return fields;
}

// The map is taken by value because operator[] adds missing keys. An attribute openssl did not
// print therefore compares as empty, as for the p521 leaf, which has only a common name.
void ExpectName(const X509NameT& n, std::map<std::string, std::string> f, const std::string& what) {
    EXPECT_EQ(n.country, f["C"]) << what;
    EXPECT_EQ(n.state, f["ST"]) << what;
    EXPECT_EQ(n.city, f["L"]) << what;
    EXPECT_EQ(n.organization, f["O"]) << what;
    EXPECT_EQ(n.unit, f["OU"]) << what;
    EXPECT_EQ(n.common, f["CN"]) << what;
}

// Gives UTC in the layout openssl prints for iso_8601, so 0 becomes "1970-01-01 00:00:00Z".
std::string IsoText(int64_t seconds) {
    const time_t t = time_t(seconds);
    tm parts;
    gmtime_r(&t, &parts);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%SZ", &parts);
    return buf;
}

TEST_F(X509Corpus, FieldsEqualOpensslsReading) {
    for (const auto& [name, der] : gCorpus->der) {
        X509CertificateT cert;
        ASSERT_EQ(X509ParseCertificate(&cert, der.data(), int32_t(der.size())), 0) << name;
        // The -sha1 option matters: the record's fingerprint is compared as 20 bytes of SHA-1 over
        // the whole certificate.
        const auto r = RunCommand({"openssl", "x509", "-inform", "DER", "-in", gCorpus->dir / (name + ".der"), "-noout",
                                   "-subject", "-issuer", "-serial", "-dates", "-fingerprint", "-sha1", "-nameopt",
                                   "sep_multiline,sname,utf8", "-dateopt", "iso_8601"});
        ASSERT_TRUE(r.ok()) << r.err;
        ExpectName(cert.subject, OpensslName(r.out, "subject"), name + " subject");
        ExpectName(cert.issuer, OpensslName(r.out, "issuer"), name + " issuer");

        std::string serial = Upper(ToHex(cert.serial, size_t(cert.serialLength)));
        while (serial.size() > 2 && serial.compare(0, 2, "00") == 0) serial.erase(0, 2);
        // The serial is compared as a number, without DER's leading zero bytes: 00ff00112233 is
        // looked for as FF00112233. The closing newline makes the match cover the whole value.
        EXPECT_NE(r.out.find("serial=" + serial + "\n"), std::string::npos) << name << " " << serial;
        EXPECT_NE(r.out.find("notBefore=" + IsoText(cert.validFrom)), std::string::npos) << name;
        EXPECT_NE(r.out.find("notAfter=" + IsoText(cert.validUntil)), std::string::npos) << name;
        std::string fp;
        // Puts a colon before each byte but the first, giving 59 characters: 40 hex digits and 19
        // colons.
        for (int i = 0; i < 20; ++i) fp += (i ? ":" : "") + Upper(ToHex(cert.fingerprint + i, 1));
        EXPECT_NE(r.out.find("Fingerprint=" + fp), std::string::npos) << name;
    }
    // The bound below is the first second of 2050. It is above 2147483647, so a time cut to 32
    // signed bits would fail here as well.
    X509CertificateT late;
    const Bytes& d = gCorpus->der["late"];
    ASSERT_EQ(X509ParseCertificate(&late, d.data(), int32_t(d.size())), 0);
    EXPECT_GT(late.validUntil, int64_t(2524608000));  // past 2050 (GeneralizedTime)
}

TEST_F(X509Corpus, KeysSignaturesAndDigests) {
    // Key lengths are in bytes. RSA counts the modulus without its DER sign byte, 2048 / 8 = 256;
    // an EC point is one form byte and two coordinates, 1 + 2 * 32 = 65 for P-256 and 1 + 2 * 66 =
    // 133 for P-521. Signature and digest codes follow the issuer's key, so p521 shares those of
    // p256.
    struct Expect {
        const char* name;
        int32_t keyType, curve, keyLength, sigAlg, digestAlg, hashType;
    } cases[] = {
            {"rsa2048", 24, 0, 256, 33, 12, 5}, {"rsa4096", 24, 0, 512, 34, 13, 6}, {"p256", 25, 40, 65, 37, 12, 5},
            {"p384", 25, 41, 97, 38, 13, 6},    {"p521", 25, 42, 133, 37, 12, 5},   {"ed25519", 43, 43, 32, 43, 0, 0},
            {"pss", 36, 0, 256, 36, 12, 5},
    };
    for (const Expect& e : cases) {
        const Bytes& der = gCorpus->der[e.name];
        X509CertificateT c;
        ASSERT_EQ(X509ParseCertificate(&c, der.data(), int32_t(der.size())), 0) << e.name;
        EXPECT_EQ(c.keyType, e.keyType) << e.name;
        EXPECT_EQ(c.curve, e.curve) << e.name;
        EXPECT_EQ(c.keyLength, e.keyLength) << e.name;
        EXPECT_EQ(c.signatureAlgorithm, e.sigAlg) << e.name;
        EXPECT_EQ(c.digestAlgorithm, e.digestAlg) << e.name;
        EXPECT_EQ(c.hashType, e.hashType) << e.name;
        if (e.keyType == 24 || e.keyType == 36) {
            EXPECT_EQ(ToHex(c.exponent, size_t(c.exponentLength)), "010001");
        }
        // The signed part is the TBS element.
        const Bytes tbs = Children(der)[0];
        // Hashes the TBS element with its header, since that is what the issuer signed, and
        // expects the parser to have stored the same digest.
        if (e.hashType != 0) {
            CryptHashCtxT h;
            CryptHashInit(&h, e.hashType);
            CryptHashUpdate(&h, tbs.data(), int(tbs.size()));
            CryptHashFinal(&h);
            EXPECT_EQ(ToHex(c.digest, size_t(c.digestLength)), ToHex(h.digest, size_t(h.digest_size))) << e.name;
        } else {
            // Ed25519 signs the message itself, not a digest made beforehand, so the digest field
            // holds the signed part whole. That makes the field's size a limit on such
            // certificates.
            EXPECT_EQ(c.signatureLength, 64);
            EXPECT_EQ(Bytes(c.digest, c.digest + c.digestLength), tbs);
        }
    }
    // openssl writes NULL parameters after each PSS hash OID; the MGF1 hash and salt behind them still count.
    X509CertificateT pss;
    const Bytes& der = gCorpus->der["pss"];
    ASSERT_EQ(X509ParseCertificate(&pss, der.data(), int32_t(der.size())), 0);
    EXPECT_EQ(pss.pssSaltLength, 32);
    EXPECT_EQ(pss.pssMaskDigest, 12);

    // A certificate from req -x509 is self-signed, so its issuer and subject must agree. The p521
    // leaf below then has to name this subject as its issuer.
    X509CertificateT self;
    ASSERT_EQ(X509ParseCertificate(&self, gCorpus->der["p256"].data(), int32_t(gCorpus->der["p256"].size())), 0);
    EXPECT_EQ(X509NameCompare(&self.issuer, &self.subject, 1), 0);
    char text[256];
    EXPECT_STREQ(X509NameToText(&self.subject, text, sizeof(text)),
                 "C=US, ST=Some State, L=Town, O=Org, OU=First, Second, CN=name.example");
    X509CertificateT leaf;
    ASSERT_EQ(X509ParseCertificate(&leaf, gCorpus->der["p521"].data(), int32_t(gCorpus->der["p521"].size())), 0);
    EXPECT_EQ(X509NameCompare(&leaf.issuer, &self.subject, 1), 0);
    EXPECT_EQ(X509NameCompare(&leaf.subject, &self.subject, 0), 5);  // only CN set on the leaf
}

// Rebuilds a certificate from its parts with some replaced.
struct Parts {
    // Whole elements in certificate order. Build works out the outer lengths again, so a
    // replacement may have another size, but it does not sign again.
    std::vector<Bytes> tbs;
    Bytes alg, sig;
    Bytes Build() const { return Seq({Seq(tbs), alg, sig}); }
};

// Expects a well formed certificate: three top elements, the first of them the TBS sequence.
Parts Split(const Bytes& der) {
    const auto top = Children(der);
    return Parts{Children(top[0]), top[1], top[2]};
}

// The record can point into the DER, as nameConstraints does, so keep the bytes in a variable when
// such a pointer is followed. A temporary from Build() serves where just the result or copied
// values are read.
int32_t Parse(const Bytes& der, X509CertificateT* c) {
    return X509ParseCertificate(c, der.data(), int32_t(der.size()));
}

TEST_F(X509Corpus, MalformedAndUnusualCertificates) {
    X509CertificateT c;
    const Parts ec = Split(gCorpus->der["p256"]);
    const Parts rsa = Split(gCorpus->der["rsa2048"]);
    ASSERT_EQ(ec.tbs.size(), 8u);  // version, serial, alg, issuer, validity, subject, spki, extensions

    Parts p = ec;
    // Removing the element moves the rest down by one, which is why p is set from ec again before
    // an index is used. An absent version stands for version 1, the default.
    p.tbs.erase(p.tbs.begin());
    EXPECT_EQ(Parse(p.Build(), &c), 0) << "without a version";

    p = ec;
    // Both sides of the limit: 33 serial bytes are refused, 32 pass. The byte 0x11 keeps the
    // number positive without a leading zero.
    p.tbs[1] = Tlv(0x02, Bytes(33, 0x11));
    EXPECT_EQ(Parse(p.Build(), &c), -4);
    p.tbs[1] = Tlv(0x02, Bytes(32, 0x11));
    EXPECT_EQ(Parse(p.Build(), &c), 0);

    // Names: a NUL inside a value refuses the certificate; OUs join; BMPString gives low bytes.
    auto name = [](const char* oid, uint8_t tag, const Bytes& value) {
        // One relative name: a SET holding a single pair of OID and value.
        return Tlv(0x31, Seq({Oid(oid), Tlv(tag, value)}));
    };
    // The length is given because the constructor would otherwise stop at the NUL: 12 characters,
    // the NUL and 5 more make 18. A reader of C strings would see just "good.example".
    const std::string nul("good.example\0.evil", 18);
    p = ec;
    p.tbs[5] = Seq({name(kCnOid, 0x0c, ToBytes(nul))});
    EXPECT_EQ(Parse(p.Build(), &c), X509_ERR_NAME_NUL);
    p.tbs[3] = p.tbs[5];
    // Puts the good subject back, so that the next refusal can come from the issuer alone.
    p.tbs[5] = ec.tbs[5];
    EXPECT_EQ(Parse(p.Build(), &c), X509_ERR_NAME_NUL) << "issuer";
    p = ec;
    p.tbs[5] = Seq({name(kOuOid, 0x13, ToBytes("first")), name(kOuOid, 0x1e, FromHex("00780079")),
                    name(kOuOid, 0x0c, ToBytes("second")), name(kCnOid, 0x1e, FromHex("0054006500730074"))});
    ASSERT_EQ(Parse(p.Build(), &c), 0);
    // The expected text has no trace of the BMPString "xy" that stands between the two joined
    // values. A BMPString common name is read: 0054 0065 0073 0074 gives "Test".
    EXPECT_STREQ(c.subject.unit, "first, second");
    EXPECT_STREQ(c.subject.common, "Test");
    p.tbs[5] = Seq({name(kCnOid, 0x0c, Bytes(100, 'a'))});
    ASSERT_EQ(Parse(p.Build(), &c), 0);
    // The display field keeps 64 of the 100 characters and the parse still succeeds; a long name
    // is cut, not refused.
    EXPECT_EQ(strlen(c.subject.common), 64u);

    // basicConstraints: critical TRUE, cA TRUE, pathLen 0; an encoded critical FALSE fails.
    auto extensions = [](const Bytes& critical) {
        const Bytes value = Seq({Tlv(0x01, {0xff}), Tlv(0x02, {0x00})});
        return Tlv(0xa3, Seq({Seq({Oid("551d13"), critical, Tlv(0x04, value)})}));
    };
    p = ec;
    p.tbs[7] = extensions(Tlv(0x01, {0xff}));
    ASSERT_EQ(Parse(p.Build(), &c), 0);
    EXPECT_EQ(c.isCA, 1);
    // The encoded path length is 0 and the record says 1, one more than the certificate holds.
    // Code that reads the field has to allow for this.
    EXPECT_EQ(c.pathLength, 1);
    p.tbs[7] = extensions(Tlv(0x01, {0x00}));
    // DER leaves out a value equal to its default, and critical defaults to FALSE, so writing it
    // out is an encoding error.
    EXPECT_EQ(Parse(p.Build(), &c), -17);
    p.tbs.pop_back();
    ASSERT_EQ(Parse(p.Build(), &c), 0) << "no extensions";
    EXPECT_EQ(c.isCA, 0);
    EXPECT_EQ(c.subjectAlt, nullptr);

    // Outer algorithm must repeat the inner one.
    p = ec;
    // This OID is ecdsa-with-SHA384 while the inner element still says SHA-256.
    p.alg = Seq({Oid("2a8648ce3d040303")});
    EXPECT_EQ(Parse(p.Build(), &c), X509_ERR_ALGORITHM_MISMATCH);
    // Both places change together, so the comparison of the two passes and the unsupported
    // algorithm itself is what gets refused.
    p.tbs[2] = p.alg = Seq({Oid("2a8648ce3d040304")});  // ecdsa-with-SHA512
    EXPECT_EQ(Parse(p.Build(), &c), -19);

    // PSS with empty parameters: SHA-1, MGF1 with SHA-1, salt 20.
    p = rsa;
    p.tbs[2] = p.alg = Seq({Oid("2a864886f70d01010a"), Seq({})});
    ASSERT_EQ(Parse(p.Build(), &c), 0);
    EXPECT_EQ(c.digestAlgorithm, 10);
    EXPECT_EQ(c.pssMaskDigest, 10);
    EXPECT_EQ(c.pssSaltLength, 20);
    EXPECT_EQ(c.hashType, 3);
    // Tag a2 is the salt length parameter, and an INTEGER of the single byte ff is -1.
    p.tbs[2] = p.alg = Seq({Oid("2a864886f70d01010a"), Seq({Tlv(0xa2, Tlv(0x02, {0xff}))})});
    EXPECT_EQ(Parse(p.Build(), &c), -19) << "negative salt";

    // EC signature shapes.
    p = ec;
    // Content is the count of unused bits (00), a good SEQUENCE of two integers, then one stray
    // byte after it.
    p.sig = Tlv(0x03, Cat({{0x00}, Seq({Tlv(0x02, {1}), Tlv(0x02, {2})}), {0x00}}));
    EXPECT_EQ(Parse(p.Build(), &c), -22);
    // Here an INTEGER stands where the SEQUENCE of two integers belongs, which has its own code.
    p.sig = Tlv(0x03, {0x00, 0x02, 0x01, 0x01});
    EXPECT_EQ(Parse(p.Build(), &c), -21);

    // Trailing byte; an over-long RSA signature.
    Bytes trailing = gCorpus->der["p256"];
    trailing.push_back(0);
    EXPECT_EQ(Parse(trailing, &c), -24);
    p = rsa;
    // One count byte and 513 signature bytes, one more than the 512 of a 4096-bit RSA signature.
    p.sig = Tlv(0x03, Bytes(514, 0x01));
    EXPECT_EQ(Parse(p.Build(), &c), -23);

    // An EC key bigger than the record's field fails instead of overrunning it.
    p = ec;
    const auto spki = Children(p.tbs[6]);
    // The algorithm element is kept, so the key is still announced as P-256. The BIT STRING holds
    // the count byte, the 04 of an uncompressed point and 600 further bytes.
    p.tbs[6] = Seq({spki[0], Tlv(0x03, Cat({{0x00, 0x04}, Bytes(600, 0x22)}))});
    EXPECT_EQ(Parse(p.Build(), &c), X509_ERR_TOO_LONG);
    // Ed25519 signed parts beyond the digest field likewise.
    p = Split(gCorpus->der["ed25519"]);
    // 950 characters still fit the compared form of the name, so the size of the whole signed part
    // is what fails.
    p.tbs[5] = Seq({name(kOuOid, 0x0c, Bytes(950, 'u'))});
    EXPECT_EQ(Parse(p.Build(), &c), X509_ERR_TOO_LONG);
    // A name beyond the room of its compared form.
    p.tbs[5] = Seq({name(kOuOid, 0x0c, Bytes(1100, 'u'))});
    // The signed part is even larger than in the case before, so this result also shows that the
    // name is refused ahead of the digest field.
    EXPECT_EQ(Parse(p.Build(), &c), X509_ERR_NAME_TOO_LONG);
}

TEST_F(X509Corpus, BlocklistRefusesListedKeysBeforeReadingThem) {
    const Bytes& der = gCorpus->der["rsa2048"];
    // List entries are SHA-256 values over the whole public key element, header included, so the
    // element is hashed as Split returns it.
    const Bytes spki = Split(der).tbs[6];
    CryptHashCtxT h;
    CryptHashInit(&h, CRYPT_HASH_SHA256);
    CryptHashUpdate(&h, spki.data(), int(spki.size()));
    CryptHashFinal(&h);
    uint8_t list[4][32];
    // Makes a list that is out of order and holds the wanted hash twice: 7f..., hash, 01 7f...,
    // hash. Lookups must still find the entries around the duplicate.
    memset(list, 0x7f, sizeof(list));
    memcpy(list[1], h.digest, 32);
    memcpy(list[3], h.digest, 32);  // duplicate
    list[2][0] = 0x01;
    ASSERT_EQ(X509SetSpkiBlocklist(list, 4), 0);
    X509CertificateT c;
    EXPECT_EQ(Parse(der, &c), -100);
    // The refusal comes before the key is stored, so its length stays 0.
    EXPECT_EQ(c.keyLength, 0);
    EXPECT_EQ(X509CheckSpkiBlocklist(list[0]), -1);
    EXPECT_EQ(X509CheckSpkiBlocklist(list[2]), -1);
    EXPECT_EQ(Parse(gCorpus->der["p256"], &c), 0);
    // A null list is accepted only with a count of 0; a null list with entries and a negative
    // count are both refused.
    EXPECT_EQ(X509SetSpkiBlocklist(nullptr, 3), -2);
    EXPECT_EQ(X509SetSpkiBlocklist(list, -1), -2);
    EXPECT_EQ(Parse(der, &c), -100) << "a refused install keeps the old list";
    // The list is kept outside the record and outlasts a parse. Without this reset, later tests
    // that parse the rsa2048 certificate would get -100.
    ASSERT_EQ(X509SetSpkiBlocklist(nullptr, 0), 0);
    EXPECT_EQ(Parse(der, &c), 0);
    EXPECT_EQ(X509CheckSpkiBlocklist(list[0]), 0);
}

TEST_F(X509Corpus, LoadAcceptsPemAndDerAndFindsExtensions) {
    const std::string& pem = gCorpus->pem["p256"];
    const Bytes& der = gCorpus->der["p256"];
    X509CertificateT c;
    uint8_t* out = nullptr;
    // Returns the DER length for PEM input too, and hands over a buffer that the caller must
    // release with sdkMemFree.
    ASSERT_EQ(X509LoadCertificate(reinterpret_cast<const uint8_t*>(pem.data()), int32_t(pem.size()), &out, &c),
              int32_t(der.size()));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out, out + der.size()), der);
    vel::foundation::sdkMemFree(out, 0, 0, nullptr);
    // A caller that wants no copy may pass null for the buffer pointer.
    EXPECT_EQ(X509LoadCertificate(der.data(), int32_t(der.size()), nullptr, &c), int32_t(der.size()));
    EXPECT_EQ(c.isCA, 1);
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    // Starts from a non-null value to prove that a failed load sets the pointer to null, so a
    // caller never frees a leftover. The input is a SEQUENCE holding just the INTEGER 1.
    out = reinterpret_cast<uint8_t*>(1);
    EXPECT_LT(X509LoadCertificate(junk.data(), int32_t(junk.size()), &out, &c), 0);
    EXPECT_EQ(out, nullptr);
    // With no buffer and a size of 0 the call reports the room needed,
    EXPECT_EQ(PemDecodeCertificate(pem.data(), int32_t(pem.size()), nullptr, 0), int32_t(der.size()));

    int32_t length = 0;
    const uint8_t* bc = X509FindExtension(der.data(), int32_t(der.size()), nullptr, ASN_OBJ_BASIC_CONSTRAINTS, &length);
    ASSERT_NE(bc, nullptr);  // openssl req -x509 marks its certificates as CA
    // The result points at the extension's OID element, here 06 03 55 1d 13, so bc[1] is the OID's
    // length and its content starts at bc + 2.
    EXPECT_EQ(AsnParseObject(bc + 2, bc[1]), ASN_OBJ_BASIC_CONSTRAINTS);
    EXPECT_EQ(X509FindExtension(der.data(), int32_t(der.size()), nullptr, ASN_OBJ_SUBJECT_ALT, &length), nullptr);
}

}  // namespace

namespace {

Bytes Extension(const char* oid, const Bytes& value, bool critical = false) {
    std::vector<Bytes> items = {Oid(oid)};
    // Written only when TRUE, because DER omits the default; the parser refuses an encoded FALSE.
    if (critical) items.push_back(Tlv(0x01, {0xff}));
    items.push_back(Tlv(0x04, value));
    return Seq(items);
}

// Tag a3 is the explicit context tag [3] that marks the extensions at the end of the TBS.
Bytes Extensions(const std::vector<Bytes>& list) { return Tlv(0xa3, Seq(list)); }

Bytes Rdn(const char* oid, uint8_t tag, const std::string& value) {
    return Tlv(0x31, Seq({Oid(oid), Tlv(tag, ToBytes(value))}));
}

}  // namespace

// Extensions read whole: each once, an unknown one only when not critical, the
// usages and name constraints kept for the chain check.
TEST_F(X509Corpus, ExtensionsAreReadWhole) {
    X509CertificateT c;
    const Parts ec = Split(gCorpus->der["p256"]);
    Parts p = ec;
    const Bytes ca = Extension("551d13", Seq({Tlv(0x01, {0xff})}), true);
    const Bytes san = Extension("551d11", Seq({Tlv(0x82, ToBytes("a.test"))}));
    // The first byte counts unused bits: 05 leaves three bits of a0, 101, so bits 0 and 2 are set,
    // counted from the top.
    const Bytes ku = Extension("551d0f", Tlv(0x03, {0x05, 0xa0}), true);  // digitalSignature, keyEncipherment
    const Bytes eku = Extension("551d25", Seq({Oid("2b06010505070302"), Oid("2b06010505070301")}));
    const Bytes nc = Extension("551d1e",
                               Seq({Tlv(0xa0, Seq({Tlv(0x82, ToBytes("test"))})),
                                    Tlv(0xa1, Seq({Tlv(0x87, FromHex("0a000000ff000000"))}))}),
                               true);
    p.tbs[7] = Extensions({ca, san, ku, eku, nc, Extension("2a0304", {0x05, 0x00})});
    const Bytes der = p.Build();  // the record points into it
    ASSERT_EQ(Parse(der, &c), 0);
    EXPECT_EQ(c.isCA, 1);
    // The unknown extension 2a0304 is accepted because it is not critical, and it sets no bit of
    // its own.
    EXPECT_EQ(c.extensions, uint32_t(X509_EXT_BASIC_CONSTRAINTS | X509_EXT_SUBJECT_ALT | X509_EXT_KEY_USAGE |
                                     X509_EXT_EXT_KEY_USAGE | X509_EXT_NAME_CONSTRAINTS));
    EXPECT_EQ(c.keyUsage, uint32_t(X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(c.extKeyUsage, uint32_t(X509_EKU_SERVER_AUTH | X509_EKU_CLIENT_AUTH));
    ASSERT_NE(c.nameConstraints, nullptr);
    std::vector<std::string> seen;
    // Captures nothing and gets its vector through the user pointer. Each entry becomes
    // "excluded:tag:length": "0:130:4" is the permitted 0x82 with the four letters of "test",
    // "1:135:8" the excluded 0x87 with address and mask.
    auto visit = [](void* user, int32_t excluded, int32_t tag, const uint8_t*, int32_t length) -> int32_t {
        static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(excluded) + ":" + std::to_string(tag) +
                                                                ":" + std::to_string(length));
        return 0;
    };
    EXPECT_EQ(X509WalkNameConstraints(c.nameConstraints, c.nameConstraintsLength, visit, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"0:130:4", "1:135:8"}));
    // keyCertSign alone is bit 5; anyExtendedKeyUsage is its own purpose.
    p.tbs[7] = Extensions({Extension("551d0f", Tlv(0x03, {0x02, 0x04})), Extension("551d25", Seq({Oid("551d2500")}))});
    ASSERT_EQ(Parse(p.Build(), &c), 0);
    EXPECT_EQ(c.keyUsage, uint32_t(X509_KU_KEY_CERT_SIGN));
    EXPECT_EQ(c.extKeyUsage, uint32_t(X509_EKU_ANY));

    struct Case {
        const char* what;
        std::vector<Bytes> list;
        int32_t result;
    };
    // Repeats are refused by OID, whatever their content: the second basicConstraints differs from
    // the first, and the two keyUsage entries are not neighbours.
    const Case cases[] = {
            {"basicConstraints twice", {ca, san, Extension("551d13", Seq({}))}, X509_ERR_EXTENSION_DUPLICATE},
            {"subjectAltName twice", {san, san}, X509_ERR_EXTENSION_DUPLICATE},
            {"keyUsage twice", {ku, eku, ku}, X509_ERR_EXTENSION_DUPLICATE},
            {"an unknown extension twice",
             {Extension("2a0304", {}), Extension("2a0304", {})},
             X509_ERR_EXTENSION_DUPLICATE},
            {"an unknown critical extension",
             {san, Extension("2a0304", {0x05, 0x00}, true)},
             X509_ERR_EXTENSION_CRITICAL},
            {"an empty extension list", {}, X509_ERR_EXTENSION_FORM},
            {"keyUsage not a BIT STRING", {Extension("551d0f", Tlv(0x04, {0x80}))}, X509_ERR_EXTENSION_FORM},
            {"an empty extKeyUsage", {Extension("551d25", Seq({}))}, X509_ERR_EXTENSION_FORM},
            {"nameConstraints with a stray tag",
             {Extension("551d1e", Seq({Tlv(0xa2, Seq({}))}))},
             X509_ERR_EXTENSION_FORM},
            {"subjectAltName not a SEQUENCE",
             {Extension("551d11", Tlv(0x82, ToBytes("a.test")))},
             X509_ERR_EXTENSION_FORM},
            {"bytes after basicConstraints", {Extension("551d13", Cat({Seq({Tlv(0x01, {0xff})}), {0x00}}))}, -17},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        p.tbs[7] = k.list.empty() ? Tlv(0xa3, Seq({})) : Extensions(k.list);
        EXPECT_EQ(Parse(p.Build(), &c), k.result);
    }
}

// Names compared whole: case and white space folded in string values, every
// attribute counted, nothing cut.
TEST_F(X509Corpus, NamesCompareWhole) {
    const Parts ec = Split(gCorpus->der["p256"]);
    // Puts the given names into the p256 certificate. The DER built here is gone on return, so
    // later comparisons must work from what the record itself holds.
    auto withNames = [&](const Bytes& issuer, const Bytes& subject, X509CertificateT* c) {
        Parts p = ec;
        p.tbs[3] = issuer;
        p.tbs[5] = subject;
        return Parse(p.Build(), c);
    };
    // With one letter added, two such names first differ at character 71, beyond the 64 that are
    // kept for display.
    const std::string longName(70, 'n');
    const Bytes base = Seq({Rdn("550406", 0x13, "US"), Rdn("55040a", 0x0c, "Quarn Test"), Rdn(kCnOid, 0x0c, "Root")});
    struct Case {
        const char* what;
        Bytes other;
        bool same;
    };
    // Folding works inside values only: "  QUARN   test " equals "Quarn Test" because outer spaces
    // go, runs shrink to one and case is ignored. The string type does not count, but the number
    // and order of attributes do.
    const Case cases[] = {
            {"identical", base, true},
            {"case and spaces of a UTF8String",
             Seq({Rdn("550406", 0x13, "us"), Rdn("55040a", 0x0c, "  QUARN   test "), Rdn(kCnOid, 0x0c, "root")}), true},
            {"PrintableString beside UTF8String",
             Seq({Rdn("550406", 0x13, "US"), Rdn("55040a", 0x13, "Quarn Test"), Rdn(kCnOid, 0x0c, "Root")}), true},
            {"an extra domainComponent",
             Seq({Rdn("0992268993f22c640119", 0x16, "test"), Rdn("550406", 0x13, "US"),
                  Rdn("55040a", 0x0c, "Quarn Test"), Rdn(kCnOid, 0x0c, "Root")}),
             false},
            {"an extra serialNumber",
             Seq({Rdn("550406", 0x13, "US"), Rdn("55040a", 0x0c, "Quarn Test"), Rdn(kCnOid, 0x0c, "Root"),
                  Rdn("550405", 0x13, "1")}),
             false},
            {"another order",
             Seq({Rdn("55040a", 0x0c, "Quarn Test"), Rdn("550406", 0x13, "US"), Rdn(kCnOid, 0x0c, "Root")}), false},
            {"a letter inside a word",
             Seq({Rdn("550406", 0x13, "US"), Rdn("55040a", 0x0c, "Quarn Tost"), Rdn(kCnOid, 0x0c, "Root")}), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        X509CertificateT a, b;
        ASSERT_EQ(withNames(base, base, &a), 0);
        ASSERT_EQ(withNames(k.other, k.other, &b), 0);
        // Each certificate carries one name as both issuer and subject, so the comparison can be
        // checked in both directions.
        EXPECT_EQ(X509IssuedBy(&b, &a), k.same ? 1 : 0);
        EXPECT_EQ(X509IssuedBy(&a, &b), k.same ? 1 : 0);
    }
    // Common names that differ only after the 64 characters the display field keeps.
    X509CertificateT a, b;
    ASSERT_EQ(withNames(Seq({Rdn(kCnOid, 0x0c, longName + "a")}), Seq({Rdn(kCnOid, 0x0c, longName + "a")}), &a), 0);
    ASSERT_EQ(withNames(Seq({Rdn(kCnOid, 0x0c, longName + "b")}), Seq({Rdn(kCnOid, 0x0c, longName + "b")}), &b), 0);
    EXPECT_EQ(X509NameCompare(&a.subject, &b.subject, 1), 0) << "the display fields are cut";
    EXPECT_EQ(a.subjectCommonCut, 1);
    EXPECT_EQ(X509IssuedBy(&b, &a), 0);
    // BMPString and T61String (Latin-1) values fold to the same UTF-8.
    const Bytes bmp = Seq({Tlv(0x31, Seq({Oid(kCnOid), Tlv(0x1e, FromHex("00c400620063"))}))});
    const Bytes t61 = Seq({Tlv(0x31, Seq({Oid(kCnOid), Tlv(0x14, FromHex("c44243"))}))});
    ASSERT_EQ(withNames(bmp, bmp, &a), 0);
    ASSERT_EQ(withNames(t61, t61, &b), 0);
    EXPECT_EQ(X509IssuedBy(&b, &a), 1);
}

// Validity times in their exact DER forms only; the parse refuses the rest.
TEST_F(X509Corpus, ValidityTimesAreStrict) {
    const Parts ec = Split(gCorpus->der["p256"]);
    // The start is fixed at the beginning of 2025 and only the end varies, so a -11 below always
    // concerns the end time.
    auto validity = [](uint8_t tag, const char* until) {
        return Seq({Tlv(0x17, ToBytes("250101000000Z")), Tlv(tag, ToBytes(until))});
    };
    struct Case {
        uint8_t tag;
        const char* until;
        int32_t result;
    };
    // Tag 17 takes YYMMDDHHMMSSZ and tag 18 the same with a four-digit year. The refused forms
    // lack seconds, carry an offset or a fraction, name month 13, hold letters, or put a two-digit
    // year under tag 18.
    const Case cases[] = {
            {0x17, "351231235959Z", 0},       {0x18, "99991231235959Z", 0},       {0x17, "3512312359Z", -11},
            {0x17, "351231235959+0000", -11}, {0x18, "20351231235959.123Z", -11}, {0x17, "351331235959Z", -11},
            {0x17, "ABCDEFGHIJKLZ", -11},     {0x18, "351231235959Z", -11},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.until);
        Parts p = ec;
        p.tbs[4] = validity(k.tag, k.until);
        X509CertificateT c;
        EXPECT_EQ(Parse(p.Build(), &c), k.result);
        if (k.result == 0) {
            EXPECT_GT(c.validUntil, c.validFrom);
        }
    }
    Parts p = ec;
    // The start time is one digit short, 12 characters in place of 13, and a bad start has its own
    // code, -10.
    p.tbs[4] = Seq({Tlv(0x17, ToBytes("25010100000Z")), Tlv(0x17, ToBytes("351231235959Z"))});
    X509CertificateT c;
    EXPECT_EQ(Parse(p.Build(), &c), -10);
}
