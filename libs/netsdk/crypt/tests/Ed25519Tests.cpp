// Ed25519 against RFC 8032, openssl pkeyutl -rawin both ways and Wycheproof.

#include <netsdk/crypt/CryptEd25519.h>

#include "WycheproofTools.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using Quarn::Test::FromHex;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;
using Quarn::Test::ToHex;
using Bytes = std::vector<uint8_t>;

namespace {

// Signs and verifies Ed25519 messages given as byte strings and checks the results against RFC
// 8032 vectors, openssl and Wycheproof. SignHex and VerifyHex convert between those strings and
// the library's numbers: a 64-byte signature becomes two numbers, R from the first 32 bytes and S
// from the last 32. Each helper call sets up its own context, so nothing carries over between
// checks. Verification gives 0 for a good signature and -1 for a refused one, and the tests that
// alter a signature expect the -1.
CryptBnT Bn32(const Bytes& b) {
    CryptBnT n;
    CryptBnInitFromBytes(&n, -1, b.data(), int(b.size()));
    return n;
}

// Gives exactly 64 digits, because SignHex joins two results without a separator and each half
// must keep its full width.
std::string Hex32(const CryptBnT& n) {
    uint8_t b[32];
    CryptBnExportBytes(&n, b, 32);
    return ToHex(b, 32);
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string SignHex(const Bytes& seed, const Bytes& message) {
    CryptEd25519T ctx;
    EXPECT_EQ(CryptEd25519Init(&ctx, 29), 0);
    const CryptBnT key = Bn32(seed);
    CryptBnT sig[2];
    EXPECT_EQ(CryptEd25519Sign(&ctx, &key, message.data(), int(message.size()), sig, nullptr), 0);
    return Hex32(sig[0]) + Hex32(sig[1]);
}

int VerifyHex(const Bytes& pub, const Bytes& message, const Bytes& sig) {
    CryptEd25519T ctx;
    EXPECT_EQ(CryptEd25519Init(&ctx, 29), 0);
    CryptBnT key;
    // The length must be checked before the slicing below, which would otherwise read past a short
    // signature. A bad key or length gives the same -1 as a failed verification, so callers need
    // no separate case.
    if (CryptEd25519ImportPublic(&key, pub.data(), int(pub.size())) != 0 || sig.size() != 64) return -1;
    CryptBnT rs[2] = {Bn32(Bytes(sig.begin(), sig.begin() + 32)), Bn32(Bytes(sig.begin() + 32, sig.end()))};
    return CryptEd25519Verify(&ctx, &key, message.data(), int(message.size()), rs, nullptr);
}

// All fields are hex. sig is also compared as text with SignHex's result, so it has to be lower
// case like ToHex's output.
struct Vector {
    const char *seed, *pub, *message, *sig;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kRfc[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e2"
         "4655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
         "ae"
         "eb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
         "28"
         "dc027beceea1ec40a"},
};

TEST(CryptEd25519, Rfc8032Vectors) {
    for (const Vector& v : kRfc) {
        SCOPED_TRACE(v.seed);
        const Bytes msg = FromHex(v.message), pub = FromHex(v.pub), sig = FromHex(v.sig);
        EXPECT_EQ(SignHex(FromHex(v.seed), msg), v.sig);
        EXPECT_EQ(VerifyHex(pub, msg, sig), 0);
        // Any one bit of the message, R or S changed fails.
        for (size_t bit : {size_t(0), size_t(7), size_t(255), size_t(256), size_t(300), size_t(511)}) {
            Bytes s = sig;
            // Bits 0, 7 and 255 fall in R, the others in S. Bit 300, for example, is byte 37 with
            // mask 0x10; bit 255 is the top bit of R's last byte.
            s[bit / 8] ^= uint8_t(1u << (bit % 8));
            EXPECT_EQ(VerifyHex(pub, msg, s), -1) << bit;
        }
        Bytes longer = msg;
        // A trailing zero byte changes no existing byte, so this shows that the message length
        // counts.
        longer.push_back(0);
        EXPECT_EQ(VerifyHex(pub, longer, sig), -1);
        // An empty message has no byte to change.
        if (!msg.empty()) {
            Bytes m = msg;
            m[0] ^= 0x10;
            EXPECT_EQ(VerifyHex(pub, m, sig), -1);
        }
    }
}

// S + L, R with y + p and a key with y + p name the same values in other
// encodings: all refused. So is a key whose y has no x, without a duration.
TEST(CryptEd25519, RefusesNonCanonicalEncodingsAndNonPoints) {
    const Vector& v = kRfc[1];
    const Bytes msg = FromHex(v.message), pub = FromHex(v.pub), sig = FromHex(v.sig);
    // Establishes that the unchanged signature verifies, so the refusal of S + L can be put down
    // to the encoding.
    ASSERT_EQ(VerifyHex(pub, msg, sig), 0);
    // S + L (S is small enough that the sum fits in 256 bits).
    Bytes big = sig;
    const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    int carry = 0;
    // S is stored little-endian in bytes 32 to 63, so the addition runs upwards and passes the
    // carry to the next byte.
    for (int i = 0; i < 32; ++i) {
        const int t = big[32 + size_t(i)] + L[i] + carry;
        big[32 + size_t(i)] = uint8_t(t);
        carry = t >> 8;
    }
    // A carry out of the last byte would mean big holds a truncated sum, and a refusal would then
    // prove nothing about S + L.
    ASSERT_EQ(carry, 0);
    // L times the base point is the neutral element, so S + L satisfies the same equation as S.
    // Only a range check on S can refuse it.
    EXPECT_EQ(VerifyHex(pub, msg, big), -1);

    // y = 1 (the neutral element) written as 1 + p, and x = 0 with the sign bit set.
    Bytes onePlusP(32, 0xff);
    // p is 2^255 - 19, in little-endian bytes ed, ff and so on, 7f; adding 1 turns the first byte
    // into ee.
    onePlusP[0] = 0xee;
    onePlusP[31] = 0x7f;
    Bytes one(32, 0);
    one[0] = 1;
    Bytes oneNeg = one;
    // The top bit of the last byte is the sign of x. Zero has no negative, so this encoding names
    // no separate point.
    oneNeg[31] = 0x80;
    const Bytes m{1, 2, 3};
    // With A = 0 and R = 0, [S]B = R holds for S = 0: the canonical form verifies.
    const Bytes zeroS(32, 0);
    Bytes sigNeutral = one;
    sigNeutral.insert(sigNeutral.end(), zeroS.begin(), zeroS.end());
    EXPECT_EQ(VerifyHex(one, m, sigNeutral), 0);
    // The equation would hold here as well, for any message, because the key still stands for the
    // neutral element. The refusal must therefore come from the encoding.
    EXPECT_EQ(VerifyHex(onePlusP, m, sigNeutral), -1);
    EXPECT_EQ(VerifyHex(oneNeg, m, sigNeutral), -1);
    Bytes sigRPlusP = onePlusP;
    sigRPlusP.insert(sigRPlusP.end(), zeroS.begin(), zeroS.end());
    EXPECT_EQ(VerifyHex(one, m, sigRPlusP), -1);

    // y = 2 gives no x: -1 at once and the duration stays.
    Bytes two(32, 0);
    two[0] = 2;
    CryptEd25519T ctx;
    ASSERT_EQ(CryptEd25519Init(&ctx, 29), 0);
    // 4242 here and 99 in out are markers that reveal whether a refused verification writes either
    // duration.
    ctx.duration_us = 4242;
    CryptBnT key, rs[2] = {Bn32(Bytes(sig.begin(), sig.begin() + 32)), Bn32(Bytes(sig.begin() + 32, sig.end()))};
    // Import accepts these 32 bytes although no point has this y; it is the verification that
    // refuses the key.
    ASSERT_EQ(CryptEd25519ImportPublic(&key, two.data(), 32), 0);
    uint32_t out = 99;
    EXPECT_EQ(CryptEd25519Verify(&ctx, &key, msg.data(), int(msg.size()), rs, &out), -1);
    EXPECT_EQ(ctx.duration_us, 4242u);
    EXPECT_EQ(out, 99u);

    // The duration output matches the context's.
    ASSERT_EQ(CryptEd25519ImportPublic(&key, pub.data(), 32), 0);
    EXPECT_EQ(CryptEd25519Verify(&ctx, &key, msg.data(), int(msg.size()), rs, &out), 0);
    EXPECT_EQ(out, ctx.duration_us);
    // The public value merely serves as some key number here. The signature that overwrites rs is
    // not looked at, only the duration.
    EXPECT_EQ(CryptEd25519Sign(&ctx, &key, msg.data(), int(msg.size()), rs, &out), 0);
    EXPECT_EQ(out, ctx.duration_us);

    EXPECT_EQ(CryptEd25519Init(&ctx, 23), -1);
    EXPECT_EQ(CryptEd25519Init(&ctx, 24), -1);
    EXPECT_EQ(CryptEd25519Init(&ctx, 30), -1);
    // The 7 is a marker: an import refused for its length must leave the number as it was.
    CryptBnInitSet(&key, 7);
    EXPECT_EQ(CryptEd25519ImportPublic(&key, pub.data(), 31), -1);
    EXPECT_EQ(key.words[0], 7u);
}

// Our signatures verify with openssl pkeyutl -verify -rawin; openssl's verify
// with ours. The keys come from python3-cryptography.
TEST(CryptEd25519, BothWaysWithOpenssl) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    QUARN_REQUIRE_TOOL("openssl");
    TempDir dir;
    std::mt19937_64 rng(8032);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Bytes seed(32), msg(size_t(rng() % 300));
        for (auto& b : seed) b = uint8_t(rng());
        for (auto& b : msg) b = uint8_t(rng());
        // The script has to start at column zero inside the raw string, since Python would reject
        // indented top-level lines. It writes both PEM files for openssl and prints the raw public
        // key.
        const auto keys = RunPython(R"PY(
import sys
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives import serialization as s
k = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
open(sys.argv[2] + '/key.pem', 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()))
open(sys.argv[2] + '/pub.pem', 'wb').write(k.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))
print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())
)PY",
                                    {ToHex(seed), dir.path()});
        ASSERT_TRUE(keys.ok()) << keys.err;
        // The first 64 characters are the 32-byte key in hex; the newline that print adds is left
        // off.
        const Bytes pub = FromHex(keys.out.substr(0, 64));
        Quarn::Test::WriteFile(dir / "msg", std::string(msg.begin(), msg.end()));

        const Bytes ours = FromHex(SignHex(seed, msg));
        Quarn::Test::WriteFile(dir / "ours.sig", std::string(ours.begin(), ours.end()));
        // -rawin tells pkeyutl that the input is the message itself and not a digest.
        const auto verify = RunCommand({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", dir / "pub.pem",
                                        "-in", dir / "msg", "-sigfile", dir / "ours.sig"});
        EXPECT_TRUE(verify.ok()) << verify.out << verify.err;

        const auto sign =
                RunCommand({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", dir / "key.pem", "-in", dir / "msg"});
        ASSERT_TRUE(sign.ok()) << sign.err;
        const Bytes theirs(sign.out.begin(), sign.out.end());
        EXPECT_EQ(theirs, ours);  // deterministic: the same signature
        EXPECT_EQ(VerifyHex(pub, msg, theirs), 0);
        Bytes changed = theirs;
        // Flips one random bit anywhere in the 64 bytes, so R and S are both hit over time.
        changed[size_t(rng() % 64)] ^= uint8_t(1u << (rng() % 8));
        EXPECT_EQ(VerifyHex(pub, msg, changed), -1);
    }
}

TEST(CryptEd25519, Wycheproof) {
    LOAD_WYCHEPROOF(doc, "ed25519_test.json");
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        const Bytes pub = FromHex(group["publicKey"]["pk"].get<std::string>());
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(t["tcId"].get<int>());
            const std::string result = t["result"];
            const int rc = VerifyHex(pub, FromHex(t["msg"].get<std::string>()), FromHex(t["sig"].get<std::string>()));
            // "acceptable" leaves the outcome to the implementation, so nothing is asserted for
            // it. "valid" must give 0 and every other result -1.
            if (result != "acceptable") {
                EXPECT_EQ(rc, result == "valid" ? 0 : -1) << t["comment"];
            }
            ++checked;
        }
    }
    // Without this, a file that yields no test cases would pass unnoticed.
    EXPECT_GT(checked, 0);
}

}  // namespace
