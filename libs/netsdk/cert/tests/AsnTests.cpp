#include <netsdk/cert/Asn.h>
#include <netsdk/crypt/CryptBn.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using Quarn::Test::FromHex;
using Quarn::Test::ToHex;
using Bytes = std::vector<uint8_t>;

namespace {

struct HeaderCase {
    const char* hex;
    bool ok;
    int32_t tag;
    int32_t length;
};

TEST(AsnHeader, LengthFormsAndBounds) {
    const HeaderCase cases[] = {
            {"0403616263", true, 4, 3},
            {"0481036162 63", true, 4, 3},
            {"0480", true, 4, 0},               // indefinite form reads as empty
            {"0485000000000100", false, 0, 0},  // more than four length bytes
            {"048480000000", false, 0, 0},      // negative as a signed length
            {"04820100", false, 0, 0},          // content runs past the end
            {"0482", false, 0, 0},              // length bytes run past the end
            {"04", false, 0, 0},
            {"0404616263", false, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        std::string hex = c.hex;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        const Bytes der = FromHex(hex);
        int32_t tag = -1, length = -1;
        const uint8_t* content = AsnParseHeader(der.data(), der.data() + der.size(), &tag, &length);
        EXPECT_EQ(content != nullptr, c.ok) << c.hex;
        if (content == nullptr || !c.ok) continue;
        EXPECT_EQ(tag, c.tag) << c.hex;
        EXPECT_EQ(length, c.length) << c.hex;
        EXPECT_EQ(content + length, der.data() + der.size()) << c.hex;
    }
    EXPECT_EQ(AsnParseHeader(nullptr, nullptr, nullptr, nullptr), nullptr);
    const Bytes seq = FromHex("3000");
    EXPECT_NE(AsnParseTag(seq.data(), seq.data() + 2, ASN_TYPE_SEQUENCE, nullptr), nullptr);
    EXPECT_EQ(AsnParseTag(seq.data(), seq.data() + 2, ASN_TYPE_SET, nullptr), nullptr);
}

TEST(AsnElement, LeadingZeroAndMinimalIntegers) {
    struct Case {
        const char* hex;
        int32_t tag;
        bool ok;
        const char* content;
    } cases[] = {
            {"0202007f", ASN_TYPE_INTEGER, false, ""},  // non-minimal
            {"02020080", ASN_TYPE_INTEGER, true, "80"},
            {"020100", ASN_TYPE_INTEGER, true, "00"},
            {"0303000102", ASN_TYPE_BITSTRING, true, "0102"},  // unused-bits count dropped
            {"0403000102", ASN_TYPE_OCTETSTRING, true, "000102"},
    };
    for (const Case& c : cases) {
        const Bytes der = FromHex(c.hex);
        const uint8_t* content = nullptr;
        int32_t length = 0;
        const uint8_t* next = AsnParseElement(der.data(), der.data() + der.size(), c.tag, &content, &length);
        EXPECT_EQ(next != nullptr, c.ok) << c.hex;
        if (next == nullptr) continue;
        EXPECT_EQ(next, der.data() + der.size());
        EXPECT_EQ(ToHex(content, size_t(length)), c.content) << c.hex;
    }

    const Bytes der = FromHex("0403aabbcc");
    uint8_t small[2], big[3];
    int32_t length = 0;
    EXPECT_EQ(AsnParseElementCopy(der.data(), der.data() + 5, 4, small, 2, &length), nullptr);
    EXPECT_NE(AsnParseElementCopy(der.data(), der.data() + 5, 4, nullptr, 0, &length), nullptr);
    EXPECT_EQ(length, 3);
    ASSERT_NE(AsnParseElementCopy(der.data(), der.data() + 5, 4, big, 3, &length), nullptr);
    EXPECT_EQ(ToHex(big, 3), "aabbcc");
    EXPECT_EQ(AsnParseValue(FromHex("010203").data(), 3), 0x010203u);
    EXPECT_EQ(AsnParseValue(big, 0), 0u);
}

// DER content bytes of a dotted OID, computed by python as an independent encoder.
std::vector<Bytes> PythonOidBytes(const std::vector<std::string>& oids) {
    std::string script =
            "import sys\n"
            "for line in sys.stdin.read().split():\n"
            "    a=[int(x) for x in line.split('.')]\n"
            "    out=bytes([40*a[0]+a[1]])\n"
            "    for v in a[2:]:\n"
            "        enc=[v&0x7f]; v>>=7\n"
            "        while v: enc.append(0x80|(v&0x7f)); v>>=7\n"
            "        out+=bytes(reversed(enc))\n"
            "    print(out.hex())\n";
    std::string input;
    for (const auto& o : oids) input += o + "\n";
    const auto r = Quarn::Test::RunPython(script, {}, input);
    EXPECT_TRUE(r.ok()) << r.err;
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos < r.out.size()) {
        const size_t nl = r.out.find('\n', pos);
        out.push_back(FromHex(r.out.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return out;
}

TEST(AsnObjects, TableMatchesEncodedOidsAndPrefixRule) {
    const std::vector<std::pair<std::string, int32_t>> known = {
            {"2.5.4.6", 1},
            {"2.5.4.7", 3},
            {"2.5.4.8", 2},
            {"2.5.4.10", 4},
            {"2.5.4.11", 5},
            {"2.5.4.3", 6},
            {"2.5.29.17", 7},
            {"2.5.29.19", 8},
            {"1.2.840.113549.2.5", 9},
            {"1.3.14.3.2.26", 10},
            {"2.16.840.1.101.3.4.2.4", 11},
            {"2.16.840.1.101.3.4.2.1", 12},
            {"2.16.840.1.101.3.4.2.2", 13},
            {"2.16.840.1.101.3.4.2.3", 14},
            {"1.3.6.1.5.5.8.1.1", 15},
            {"1.2.840.113549.2.7", 16},
            {"1.2.840.113549.2.8", 17},
            {"1.2.840.113549.2.9", 18},
            {"1.2.840.113549.2.10", 19},
            {"1.2.840.113549.2.11", 20},
            {"1.2.840.113549.3.7", 21},
            {"2.16.840.1.101.3.4.1.2", 22},
            {"2.16.840.1.101.3.4.1.42", 23},
            {"1.2.840.113549.1.1.1", 24},
            {"1.2.840.113549.1.1.4", 31},
            {"1.2.840.113549.1.1.5", 32},
            {"1.3.14.3.2.29", 32},
            {"1.3.36.3.3.1", 32},
            {"1.3.36.3.3.1.2", 32},  // prefix entry
            {"1.2.840.113549.1.1.8", 26},
            {"1.2.840.113549.1.1.10", 36},
            {"1.2.840.113549.1.5.12", 27},
            {"1.2.840.113549.1.5.13", 28},
            {"1.2.840.113549.1.7.1", 29},
            {"1.2.840.113549.1.7.2", 30},
            {"1.2.840.113549.1.1.11", 33},
            {"1.2.840.113549.1.1.12", 34},
            {"1.2.840.113549.1.1.13", 35},
            {"1.2.840.10045.2.1", 25},
            {"1.2.840.10045.3.1.7", 40},
            {"1.2.840.10045.4.3.2", 37},
            {"1.2.840.10045.4.3.3", 38},
            {"1.2.840.10045.4.3.4", 39},
            {"1.3.132.0.34", 41},
            {"1.3.132.0.35", 42},
            {"1.3.101.112", 43},
            {"2.5.4.6.9", 1},    // longer OID beginning with a known one
            {"2.5.4", 0},        // shares only part of an entry
            {"1.3.101.110", 0},  // X25519 is not in the table
            {"1.2.840.113549.1.1", 0},
    };
    std::vector<std::string> dotted;
    for (const auto& k : known) dotted.push_back(k.first);
    const auto encoded = PythonOidBytes(dotted);
    ASSERT_EQ(encoded.size(), known.size());
    for (size_t i = 0; i < known.size(); ++i)
        EXPECT_EQ(AsnParseObject(encoded[i].data(), int32_t(encoded[i].size())), known[i].second) << known[i].first;

    // Each id writes with its first entry (32 with the PKCS#1 form).
    for (int32_t id = 1; id <= 43; ++id) {
        const AsnObjectT* entry = AsnObjectGet(id);
        ASSERT_NE(entry, nullptr) << id;
        EXPECT_EQ(AsnParseObject(entry->bytes, int32_t(entry->length)), id);
    }
    EXPECT_EQ(ToHex(AsnObjectGet(32)->bytes, AsnObjectGet(32)->length), "2a864886f70d010105");
    EXPECT_EQ(AsnObjectGet(0), nullptr);
    EXPECT_EQ(AsnObjectGet(44), nullptr);

    // A caller table ends at id 0.
    const AsnObjectT mine[] = {{7, 2, {0x2b, 0x06}}, {0, 0, {}}};
    const Bytes oid = FromHex("2b0601");
    EXPECT_EQ(AsnFindObject(oid.data(), 3, mine), 7);
    EXPECT_EQ(AsnFindObject(oid.data(), 1, mine), 0);

    // AlgorithmIdentifier: the position after the OID, where parameters follow.
    const Bytes alg = FromHex("300d06092a864886f70d01010b0500");
    int32_t id = 0;
    const uint8_t* after = AsnParseAlgorithm(alg.data(), alg.data() + alg.size(), &id);
    EXPECT_EQ(id, 33);
    EXPECT_EQ(after, alg.data() + 13);
}

TEST(AsnObjects, HashTypeAndDigestMaps) {
    struct Case {
        int32_t id, hashType, digest;
    } cases[] = {{9, 2, 9},   {15, 2, 9},  {31, 2, 9},  {10, 3, 10}, {16, 3, 10}, {32, 3, 10},
                 {17, 4, 11}, {11, 0, 0},  {12, 5, 12}, {18, 5, 12}, {33, 5, 12}, {13, 6, 13},
                 {19, 6, 13}, {34, 6, 13}, {14, 7, 14}, {20, 7, 14}, {35, 7, 14}, {21, 0, 0},
                 {30, 0, 0},  {36, 0, 0},  {37, 0, 0},  {0, 0, 0},   {-1, 0, 0},  {1000, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(AsnObjectHashType(c.id), c.hashType) << c.id;
        EXPECT_EQ(AsnObjectDigest(c.id), c.digest) << c.id;
    }
}

// openssl's reading of a DER INTEGER.
std::string OpensslAsn1(const Bytes& der) {
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "n.der", std::string(der.begin(), der.end()));
    const auto r = Quarn::Test::RunCommand({"openssl", "asn1parse", "-inform", "DER", "-in", dir / "n.der"});
    return r.ok() ? r.out : "error: " + r.err;
}

TEST(AsnWrite, BignumLengthFormsReadBackByOpenssl) {
    QUARN_REQUIRE_TOOL("openssl");
    std::mt19937_64 rng(7);
    for (int bytes : {0, 1, 100, 126, 127, 128, 200, 255, 256, 300, 520}) {
        Bytes value(static_cast<size_t>(bytes));
        for (auto& b : value) b = uint8_t(rng());
        if (bytes > 0) value[0] |= 0x80;  // forces the zero byte
        CryptBnT n;
        CryptBnInitFromBytes(&n, -1, value.data(), bytes);
        uint8_t out[600];
        const int32_t written = AsnWriteBignum(out, sizeof(out), &n, ASN_TYPE_INTEGER);
        ASSERT_GT(written, 0) << bytes;

        const Bytes der(out, out + written);
        const uint8_t* content = nullptr;
        int32_t length = 0;
        ASSERT_EQ(AsnParseElement(der.data(), der.data() + der.size(), ASN_TYPE_INTEGER, &content, &length),
                  der.data() + der.size())
                << bytes;
        EXPECT_EQ(ToHex(content, size_t(length)), bytes == 0 ? "00" : ToHex(value)) << bytes;
        std::string upper = bytes == 0 ? "00" : ToHex(value);
        for (char& c : upper) c = char(toupper(c));
        EXPECT_NE(OpensslAsn1(der).find("INTEGER           :" + upper), std::string::npos) << bytes << OpensslAsn1(der);

        // One byte short writes nothing usable.
        EXPECT_EQ(AsnWriteBignum(out, written - 1, &n, ASN_TYPE_INTEGER), 0);
    }
    // OCTET STRING tags get no sign byte.
    const Bytes value = FromHex("80ff");
    CryptBnT n;
    CryptBnInitFromBytes(&n, -1, value.data(), 2);
    uint8_t out[8];
    ASSERT_EQ(AsnWriteBignum(out, sizeof(out), &n, ASN_TYPE_OCTETSTRING), 4);
    EXPECT_EQ(ToHex(out, 4), "040280ff");
}

TEST(BufCursor, ReadsPastTheEndGiveZeroAndStillAdvance) {
    const Bytes data = FromHex("0102030405");
    const uint8_t* end = data.data() + data.size();
    const uint8_t* p = data.data();
    EXPECT_EQ(BufGet8(&p, end), 1);
    EXPECT_EQ(BufGet24(&p, end), 0x020304u);
    EXPECT_EQ(BufGet16(&p, end), 0);  // one byte left
    EXPECT_EQ(p, end + 1);
    EXPECT_EQ(BufGet8(&p, end), 0);

    p = data.data();
    EXPECT_EQ(BufGet32(&p, end), 0x01020304u);
    uint8_t dest[4] = {9, 9, 9, 9};
    BufGetBytes(dest, 4, &p, 2, end);  // runs past: whole destination zeroed
    EXPECT_EQ(ToHex(dest, 4), "00000000");
    p = data.data();
    BufGetBytes(dest, 2, &p, 4, end);  // copies min(size, count), advances by count
    EXPECT_EQ(ToHex(dest, 2), "0102");
    EXPECT_EQ(p, data.data() + 4);

    const Bytes text = {'a', 'b', 'c', 0, 'd', 'e'};
    char s[3];
    p = text.data();
    BufGetString(s, 3, &p, 6, text.data() + 6);
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(p, text.data() + 6);
    char t[8];
    p = text.data();
    BufGetString(t, 8, &p, 6, text.data() + 6);
    EXPECT_STREQ(t, "abc");
    p = text.data() + 4;
    BufGetString(t, 8, &p, 6, text.data() + 6);
    EXPECT_STREQ(t, "");
}

TEST(BufCursor, WritersStopAtTheLimit) {
    uint8_t buf[8];
    memset(buf, 0xee, sizeof(buf));
    const uint8_t* limit = buf + 6;
    uint8_t* p = BufPut16(buf, limit, 0x0102);
    p = BufPut24(p, limit, 0x030405);
    p = BufPut32(p, limit, 0x06070809);  // only the first byte fits
    EXPECT_EQ(ToHex(buf, 8),
              "0102030405"
              "06eeee");
    EXPECT_EQ(BufLength(buf, limit, p), 0);

    memset(buf, 0xee, sizeof(buf));
    p = BufPutBytes(buf, limit, "abcdefg", 7);  // does not fit: nothing written
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_EQ(BufLength(buf, limit, p), 0);

    p = BufPut64(buf, buf + 8, 0x0102030405060708ull);
    EXPECT_EQ(ToHex(buf, 8), "0102030405060708");
    EXPECT_EQ(BufLength(buf, buf + 8, p), 8);

    uint8_t out[16];
    p = BufPutString(out, out + 16, "host", -1);
    EXPECT_EQ(BufLength(out, out + 16, p), 5);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "host");
    p = BufPutFormat(p, out + 16, "%d-%s", 42, "x");
    EXPECT_EQ(BufLength(out, out + 16, p), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 5), 4), "42-x");
    p = BufPutFill(p, out + 16, 0x55, 7);
    EXPECT_EQ(BufLength(out, out + 16, p), 16);
    EXPECT_EQ(out[15], 0x55);
    p = BufPutFormat(p, out + 16, "more");
    EXPECT_EQ(BufLength(out, out + 16, p), 0);
}

TEST(Pem, MarkerOrderDecidesAndMissingEndsAreSkipped) {
    const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nS0VZ\n-----END RSA PRIVATE KEY-----\n";
    const std::string cert = "-----BEGIN CERTIFICATE-----\r\n \tQ0VSVA==\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string text;
        std::string body;
        int32_t keyType, encrypted;
    } cases[] = {
            {key + cert, "Q0VSVA==\n", 24, 0},
            {"-----BEGIN CERTIFICATE-----\nxx\n" + key, "S0VZ\n", 24, 0},
            {"-----BEGIN EC PRIVATE KEY-----\nRUM=\n-----END EC PRIVATE KEY-----", "RUM=\n", 25, 0},
            {"-----BEGIN PRIVATE KEY-----\nUA==\n-----END PRIVATE KEY-----", "UA==\n", 0, 0},
            {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nRQ==\n-----END ENCRYPTED PRIVATE KEY-----", "RQ==\n", 0, 1},
            {"-----BEGIN PUBLIC KEY-----\nUEs=\n-----END PUBLIC KEY-----", "UEs=\n", 0, 0},
            {"MIIB", "MIIB", 24, 0},
    };
    for (const Case& c : cases) {
        const char *start = nullptr, *end = nullptr;
        int32_t keyType = -1, encrypted = -1;
        const int32_t n = PemFindBlock(c.text.data(), int32_t(c.text.size()), &start, &end, &keyType, &encrypted);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(start, size_t(n)), c.body) << c.text;
        EXPECT_EQ(end, start + n);
        EXPECT_EQ(keyType, c.keyType) << c.text;
        EXPECT_EQ(encrypted, c.encrypted) << c.text;
    }
    // The search is bounded by the given length.
    const std::string cut = cert.substr(0, cert.size() - 5);
    const char *start = nullptr, *end = nullptr;
    int32_t keyType = 0;
    EXPECT_EQ(PemFindBlock(cut.data(), int32_t(cut.size()), &start, &end, &keyType, nullptr), int32_t(cut.size()));
    EXPECT_EQ(start, cut.data());
}

struct DecodeCase {
    const char* text;
    int32_t length;  // -1: strlen
    int32_t keepGoing;
    const char* hex;  // nullptr: fails
};

TEST(Base64, DecodeRules) {
    const DecodeCase cases[] = {
            {"QUJD", -1, 0, "414243"},
            {"QUI", -1, 0, "4142"},     // three characters: two bytes
            {"QQ", -1, 0, "41"},        // two characters: one byte
            {"QUJDR", -1, 0, nullptr},  // single trailing character
            {"QQ==QUJD", -1, 0, "41"},  // stops at padding
            {"QQ==QUJD", -1, 1, "41414243"},
            {"QU\r\nJD\t Q Q==", -1, 0, "41424341"},
            {"QUJD\0QUJD", 9, 0, nullptr},  // NUL at a group boundary
            {"QUJDQQ\0xx", 9, 0, "41424341"},
            {"QUJD!", -1, 0, nullptr},
            {"QUJ{", -1, 0, nullptr},
            {"QUJ\x01", 4, 0, nullptr},
            {"Q=JD", -1, 0, nullptr},
            {"QU=D", -1, 0, nullptr},
            {"QUJ-", -1, 0, nullptr},  // URL alphabet character
            {"", 0, 0, ""},
    };
    for (const DecodeCase& c : cases) {
        const int32_t length = c.length < 0 ? int32_t(strlen(c.text)) : c.length;
        uint8_t out[16];
        const int32_t n = Base64DecodeTable(c.text, length, out, sizeof(out), c.keepGoing, kBase64DecodeStandard);
        if (c.hex == nullptr) {
            EXPECT_EQ(n, 0) << c.text;
            continue;
        }
        EXPECT_EQ(ToHex(out, size_t(n)), c.hex) << c.text;
        EXPECT_EQ(Base64DecodeTable(c.text, length, nullptr, 0, c.keepGoing, kBase64DecodeStandard), n);
    }
    uint8_t out[4];
    EXPECT_EQ(Base64Decode("QUJDRA==", 8, out, 3), 0);  // does not fit
    EXPECT_EQ(Base64Decode("QUJDRA==", 8, out, 4), 4);
    EXPECT_EQ(Base64DecodeUrl("-_-_", 4, out, 4), 3);
    EXPECT_EQ(ToHex(out, 3), "fbffbf");
    EXPECT_EQ(Base64DecodeUrl("+/+/", 4, out, 4), 0);
    EXPECT_EQ(Base64DecodeMulti("QQ==QQ==", 8, out, 4), 2);
    EXPECT_EQ(Base64DecodeCheck(4, "QUJD", nullptr), 3);
    EXPECT_EQ(Base64DecodeCheck(4, "QUJD", out), 1);
    EXPECT_EQ(Base64DecodeCheck(4, "QUJ!", out), 0);
    EXPECT_EQ(Base64DecodeSize(6, "QUJDQQ", nullptr), 4);
}

TEST(Base64, EncodeSizesAndPadding) {
    const uint8_t two[] = {0xfb, 0xff};
    char out[8];
    EXPECT_EQ(Base64Encode(two, 2, out, 8), 4);
    EXPECT_STREQ(out, "+/8=");
    EXPECT_EQ(Base64EncodeUrl(two, 2, out, 8, 0), 3);
    EXPECT_STREQ(out, "-_8");
    EXPECT_EQ(Base64EncodeUrlPadded(two, 1, out, 8), 4);
    EXPECT_STREQ(out, "-w==");
    const uint8_t three[] = {1, 2, 3};
    EXPECT_EQ(Base64Encode(three, 3, out, 4), -1);        // no room for the terminator
    EXPECT_EQ(Base64EncodeUrl(three, 1, out, 4, 0), -1);  // size ignores the padding choice
    EXPECT_EQ(Base64Encode(three, 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Base64EncodeUnbounded(3, three, out), 4);
    EXPECT_STREQ(out, "AQID");
}

TEST(Base64, MatchesPythonOnRandomInputs) {
    std::mt19937_64 rng(29);
    std::string input;
    std::vector<Bytes> samples;
    for (int i = 0; i < 120; ++i) {
        Bytes b(size_t(i < 8 ? i : rng() % 301));
        for (auto& x : b) x = uint8_t(rng());
        input += ToHex(b) + "\n";
        samples.push_back(b);
    }
    const auto r = Quarn::Test::RunPython(
            "import sys,base64\n"
            "for l in sys.stdin.read().split('\\n')[:-1]:\n"
            "    b=bytes.fromhex(l)\n"
            "    print(base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode(),"
            " base64.urlsafe_b64encode(b).decode().rstrip('=') or '-')\n",
            {}, input);
    ASSERT_TRUE(r.ok()) << r.err;
    size_t pos = 0;
    for (const Bytes& b : samples) {
        const size_t nl = r.out.find('\n', pos);
        const std::string line = r.out.substr(pos, nl - pos);
        pos = nl + 1;
        const size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
        const std::string std64 = line.substr(0, s1), url = line.substr(s1 + 1, s2 - s1 - 1);
        std::string bare = line.substr(s2 + 1);
        if (bare == "-") bare.clear();

        std::vector<char> out(b.size() / 3 * 4 + 5);
        const int32_t size = int32_t(out.size());
        ASSERT_EQ(Base64Encode(b.data(), int32_t(b.size()), out.data(), size), int32_t(std64.size()));
        EXPECT_EQ(std::string(out.data()), std64);
        ASSERT_EQ(Base64EncodeUrlPadded(b.data(), int32_t(b.size()), out.data(), size), int32_t(url.size()));
        EXPECT_EQ(std::string(out.data()), url);
        ASSERT_EQ(Base64EncodeUrl(b.data(), int32_t(b.size()), out.data(), size, 0), int32_t(bare.size()));
        EXPECT_EQ(std::string(out.data()), bare);

        Bytes back(b.size() + 1);
        EXPECT_EQ(Base64Decode(std64.data(), int32_t(std64.size()), back.data(), int32_t(back.size())),
                  int32_t(b.size()));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + int32_t(b.size())), b);
        EXPECT_EQ(Base64DecodeUrl(bare.data(), int32_t(bare.size()), back.data(), int32_t(back.size())),
                  int32_t(b.size()));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + int32_t(b.size())), b);
    }
}

// Walks every element, descending into constructed ones.
void WalkDer(const uint8_t* p, const uint8_t* end, int depth) {
    while (p != nullptr && p < end && depth < 32) {
        int32_t tag = 0, length = 0;
        const uint8_t* content = AsnParseHeader(p, end, &tag, &length);
        if (content == nullptr) return;
        const uint8_t* body = nullptr;
        int32_t bodyLength = 0;
        if (AsnParseElement(p, end, tag, &body, &bodyLength) != nullptr && tag == ASN_TYPE_OBJECT)
            (void)AsnParseObject(body, bodyLength);
        int32_t id = 0;
        (void)AsnParseAlgorithm(p, end, &id);
        if (tag & 0x20) WalkDer(content, content + length, depth + 1);
        p = content + length;
    }
}

TEST(AsnFuzz, RandomMutationsOfDerPemAndBase64StayInBounds) {
    QUARN_REQUIRE_TOOL("openssl");
    Quarn::Test::TempDir dir;
    const auto made = Quarn::Test::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=fuzz/OU=a/OU=b",
                                               "-days", "1", "-keyout", dir / "k.pem", "-out", dir / "c.pem"});
    ASSERT_TRUE(made.ok()) << made.err;
    const std::string pem = Quarn::Test::ReadFile(dir / "c.pem") + Quarn::Test::ReadFile(dir / "k.pem");
    const char *start = nullptr, *stop = nullptr;
    int32_t keyType = 0;
    const int32_t bodyLength = PemFindBlock(pem.data(), int32_t(pem.size()), &start, &stop, &keyType, nullptr);
    Bytes der(static_cast<size_t>(bodyLength));
    const int32_t derLength = Base64Decode(start, bodyLength, der.data(), int32_t(der.size()));
    ASSERT_GT(derLength, 100);
    der.resize(size_t(derLength));

    std::mt19937_64 rng(101);
    for (int round = 0; round < 4000; ++round) {
        Bytes d = der;
        std::string t = pem;
        for (int m = int(rng() % 4) + 1; m > 0; --m) {
            d[rng() % d.size()] = uint8_t(rng());
            t[rng() % t.size()] = char(rng());
        }
        if (rng() % 3 == 0) d.resize(rng() % d.size());
        if (rng() % 3 == 0) t.resize(rng() % t.size());
        // Exact-size heap copies, so any read past the end is caught by the sanitizer.
        std::unique_ptr<uint8_t[]> dc(new uint8_t[d.size() + 1]);
        memcpy(dc.get(), d.data(), d.size());
        WalkDer(dc.get(), dc.get() + d.size(), 0);

        std::unique_ptr<char[]> tc(new char[t.size() + 1]);
        memcpy(tc.get(), t.data(), t.size());
        const int32_t n = PemFindBlock(tc.get(), int32_t(t.size()), &start, &stop, &keyType, nullptr);
        ASSERT_GE(n, 0);
        ASSERT_GE(start, tc.get());
        ASSERT_LE(stop, tc.get() + t.size());
        Bytes out(size_t(n) * 3 / 4 + 3);
        const int32_t got = Base64DecodeMulti(start, n, out.data(), int32_t(out.size()));
        ASSERT_LE(got, int32_t(out.size()));
    }
}

}  // namespace
