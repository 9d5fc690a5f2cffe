// The Curve25519 field against python's integers; X25519 and X448 against the
// RFC 7748 vectors, python3-cryptography, openssl pkeyutl -derive and Wycheproof.

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptFe25519.h>
#include <netsdk/crypt/CryptMont.h>

#include "TestMemoryHooks.h"
#include "WycheproofTools.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using Quarn::Test::FromHex;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;
using Quarn::Test::ToHex;
using Bytes = std::vector<uint8_t>;

namespace {

// The allocation hooks count and fail blocks by this tag, so it has to be the one the library uses
// for the X448 inversion table.
constexpr std::int32_t kMemMont = TolmFourCc("mont");

// Length of a scalar, public value or secret; the hex strings are twice as long. A group other
// than X25519 gets the X448 length, so this does not validate the group.
int KeyBytes(int group) { return group == kCryptMontGroupX25519 ? 32 : 56; }

// ---- The field.

CryptFe25519T Fe(const std::string& hex) {
    // The decoder receives a pointer without a length, so the hex must supply a full 32 bytes,
    // lowest byte first.
    const Bytes b = FromHex(hex);
    CryptFe25519T f;
    CryptFe25519FromBytes(&f, b.data());
    return f;
}

// Comparing encodings compares values: one element can be held in several internal forms, and
// encoding reduces it to the range 0 to p - 1.
std::string Enc(const CryptFe25519T& f) {
    uint8_t s[32];
    CryptFe25519ToBytes(s, &f);
    return ToHex(s, 32);
}

TEST(CryptFe25519, EdgeEncodings) {
    // p = 2^255 - 19 with the lowest byte first: 256 - 19 = 237 = 0xed at the front, 0x7f at the
    // end. Decoding accepts it, and encoding must reduce it to zero; the next value is p + 1 and
    // must give 1.
    const std::string p = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
    EXPECT_EQ(Enc(Fe(p)), std::string(64, '0'));
    EXPECT_EQ(Enc(Fe("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")), "01" + std::string(62, '0'));
    // 2^255 - 1 = p + 18.
    EXPECT_EQ(Enc(Fe(std::string(62, 'f') + "7f")), "12" + std::string(62, '0'));
    // Bit 255 is ignored.
    const std::string x = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd3f";
    // The top bytes 3f and bf differ just in their highest bit, which is bit 255 of the number.
    EXPECT_EQ(Enc(Fe(x)), Enc(Fe(x.substr(0, 62) + "bf")));
    EXPECT_EQ(Enc(Fe(x)), x);

    CryptFe25519T two, inv, one, zero, r;
    CryptFe25519SetInt(&two, 2);
    CryptFe25519Invert(&inv, &two);
    CryptFe25519Mul(&one, &inv, &two);
    EXPECT_EQ(Enc(one), "01" + std::string(62, '0'));
    CryptFe25519SetInt(&zero, 0);
    // Zero has no inverse. Raising it to the power p - 2 gives zero, and the code relies on that
    // result instead of an error.
    CryptFe25519Invert(&r, &zero);
    EXPECT_EQ(Enc(r), std::string(64, '0'));
    EXPECT_EQ(CryptFe25519IsNonZero(&r), 0);
    EXPECT_EQ(CryptFe25519IsNonZero(&one), 1);
    const CryptFe25519T pFe = Fe(p);
    EXPECT_EQ(CryptFe25519IsNonZero(&pFe), 0);  // p is zero

    CryptFe25519T minusOne;
    CryptFe25519Neg(&minusOne, &one);
    // "Negative" means that the lowest bit of the reduced value is set, not that the number is
    // below zero, so 1 counts as negative and -1 does not.
    EXPECT_EQ(CryptFe25519IsNegative(&minusOne), 0);  // p - 1 is even
    EXPECT_EQ(CryptFe25519IsNegative(&one), 1);

    // These checks compare raw memory, not encodings: swap and move must carry the internal form
    // over unchanged. g is decoded from p, so it is a value that encodes as zero.
    CryptFe25519T f = Fe(x), g = Fe(p), f0 = f, g0 = g;
    CryptFe25519CSwap(&f, &g, 0);
    EXPECT_EQ(std::memcmp(&f, &f0, sizeof(f)), 0);
    EXPECT_EQ(std::memcmp(&g, &g0, sizeof(g)), 0);
    CryptFe25519CSwap(&f, &g, 1);
    EXPECT_EQ(std::memcmp(&f, &g0, sizeof(f)), 0);
    EXPECT_EQ(std::memcmp(&g, &f0, sizeof(g)), 0);
    // After the swap f holds g0. A move with flag 0 must keep that, and a move with flag 1 must
    // bring f0 back.
    CryptFe25519CMove(&f, &f0, 0);
    EXPECT_EQ(std::memcmp(&f, &g0, sizeof(f)), 0);
    CryptFe25519CMove(&f, &f0, 1);
    EXPECT_EQ(std::memcmp(&f, &f0, sizeof(f)), 0);

    // Both loads take the lowest byte first. The three-byte load must ignore the 0x84, while in
    // the four-byte load it sets bit 31 and the result must still be the unsigned 0x84030201.
    const uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x84};
    EXPECT_EQ(CryptLoad3(bytes), 0x030201u);
    EXPECT_EQ(CryptLoad4(bytes), 0x84030201u);
}

// Random elements (some of them at or above p, some with bit 255 set) through
// every operation, each result against python; sums and differences feed
// products directly, as the ladder does.
TEST(CryptFe25519, MatchesPythonIntegers) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    // The script prints a and b with all 256 bits but calculates with bit 255 masked off, as
    // decoding does. Value i is paired with value (7i + 3) mod 48, so 0 meets p; since 7 and 48
    // share no factor, each value is used once as the second operand.
    const auto run = RunPython(R"PY(
import random
random.seed(25519)
p = 2**255 - 19
def e(x): return (x % p).to_bytes(32, 'little').hex()
vals = [0, 1, p - 1, p, p + 1, 2**255 - 1, 2**255 + 5, 2**256 - 1] + [random.getrandbits(256) for _ in range(40)]
for i, a in enumerate(vals):
    b = vals[(i * 7 + 3) % len(vals)]
    A, B = a & (2**255 - 1), b & (2**255 - 1)
    print(a.to_bytes(32, 'little').hex(), b.to_bytes(32, 'little').hex(), e(A * B), e(A * A), e(2 * A * A),
          e(A + B), e(A - B), e(-A), e(pow(A, p - 2, p)), e(pow(A, 2**252 - 3, p)), e((A + B) * (A - B)),
          e((A - B) * (A - B)))
)PY");
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    std::string a, b, mul, sq, sq2, add, sub, neg, inv, pow, sumDiff, diffSq;
    int n = 0;
    // Reads twelve fields for a case, in the order the script prints them, and stops when the
    // output ends.
    while (lines >> a >> b >> mul >> sq >> sq2 >> add >> sub >> neg >> inv >> pow >> sumDiff >> diffSq) {
        SCOPED_TRACE(a + " " + b);
        const CryptFe25519T fa = Fe(a), fb = Fe(b);
        CryptFe25519T r, s, t;
        CryptFe25519Mul(&r, &fa, &fb);
        EXPECT_EQ(Enc(r), mul);
        CryptFe25519Sq(&r, &fa);
        EXPECT_EQ(Enc(r), sq);
        CryptFe25519Sq2(&r, &fa);
        EXPECT_EQ(Enc(r), sq2);
        CryptFe25519Add(&r, &fa, &fb);
        EXPECT_EQ(Enc(r), add);
        CryptFe25519Sub(&s, &fa, &fb);
        EXPECT_EQ(Enc(s), sub);
        CryptFe25519Neg(&t, &fa);
        EXPECT_EQ(Enc(t), neg);
        CryptFe25519Invert(&t, &fa);
        EXPECT_EQ(Enc(t), inv);
        CryptFe25519Pow22523(&t, &fa);
        EXPECT_EQ(Enc(t), pow);
        // Uses r and s exactly as Add and Sub left them. r is reused for the earlier products, so
        // Add has to remain the last operation that writes it before this point.
        CryptFe25519Mul(&t, &r, &s);
        EXPECT_EQ(Enc(t), sumDiff);
        CryptFe25519Sq(&t, &s);
        EXPECT_EQ(Enc(t), diffSq);
        ++n;
    }
    // 8 chosen values plus 40 random ones; a lower count means that output was missing.
    EXPECT_EQ(n, 48);
}

// ---- X25519 and X448.

struct Outcome {
    // Stays -2 until something has run. Afterwards 0 is a finished run, -1 a refusal, and 1 means
    // the call limit was reached first.
    int rc = -2;
    int calls = 0;
    std::string value;  // hex of the exported result
};

// Runs make public (peer empty) or make secret to the end.
Outcome Multiply(CryptMontT* ctx, const std::string& peerHex) {
    Outcome o;
    CryptBnT peer, result;
    if (!peerHex.empty()) {
        const Bytes u = FromHex(peerHex);
        // A peer value that cannot be imported is reported as -1, just like a refusal by the
        // multiplication, and the context is not touched.
        if (CryptMontImportPublic(&peer, u.data(), int(u.size())) != 0) {
            o.rc = -1;
            return o;
        }
    }
    uint32_t elapsed = 0;
    // A return of 1 means there is more to do, so the same call is repeated with the same
    // arguments while the context holds the progress. The limit of 10000 calls ends a run that
    // would not finish.
    do {
        o.rc = peerHex.empty() ? CryptMontMakePublic(ctx, &result, &elapsed)
                               : CryptMontMakeSecret(ctx, &peer, &result, &elapsed);
        ++o.calls;
    } while (o.rc == 1 && o.calls < 10000);
    if (o.rc == 0) {
        Bytes out(size_t(KeyBytes(ctx->group)));
        // Export returns the number of bytes written, which must be the full key length.
        EXPECT_EQ(CryptMontExportPublic(ctx, &result, 0, out.data(), int(out.size())), int(out.size()));
        Bytes own(out.size());
        // A null result pointer exports the value stored in the context.
        CryptMontExportPublic(ctx, nullptr, 0, own.data(), int(own.size()));
        EXPECT_EQ(own, out);  // the context keeps the result
        o.value = ToHex(out);
    }
    return o;
}

// A context of the group with the given (unclamped) scalar.
std::unique_ptr<CryptMontT> WithScalar(int group, const std::string& scalarHex) {
    // Init has to come before the copy, because it draws a random scalar that would otherwise
    // replace the given one. The bytes go in unclamped, so the multiplication has to clamp them
    // itself.
    auto ctx = std::make_unique<CryptMontT>();
    EXPECT_EQ(CryptMontInit(ctx.get(), group), 0);
    const Bytes k = FromHex(scalarHex);
    EXPECT_EQ(int(k.size()), KeyBytes(group));
    std::memcpy(ctx->scalar, k.data(), k.size());
    return ctx;
}

// One multiplication in a new context. A failure becomes the text "refused", so callers can
// compare the outcome directly with a hex string. u must not be empty, since Multiply would then
// calculate a public value.
std::string Function(int group, const std::string& k, const std::string& u) {
    auto ctx = WithScalar(group, k);
    const Outcome o = Multiply(ctx.get(), u);
    CryptMontRelease(ctx.get());
    return o.rc == 0 ? o.value : "refused";
}

// The RFC scalars are given before clamping: the first begins with a5, whose low three bits are
// not zero, so the expected output also depends on clamping inside the multiplication.
TEST(CryptMont, Rfc7748Vectors) {
    struct Vector {
        int group;
        const char *k, *u, *out;
    };
    const Vector vectors[] = {
            {29, "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
             "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
             "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
            {29, "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
             "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
             "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
            {30,
             "3d262fddf9ec8e88495266fea19a34d28882acef045104d0d1aae121700a779c984c24f8cdd78fbff44943eba368f54b29259a4f1"
             "c"
             "600ad3",
             "06fce640fa3487bfda5f6cf2d5263f8aad88334cbd07437f020f08f9814dc031ddbdc38c19c6da2583fa5429db94ada18aa7a7fb4"
             "e"
             "f8a086",
             "ce3e4ff95a60dc6697da1db1d85e6afbdf79b50a2412d7546d5f239fe14fbaadeb445fc66a01b0779d98223961111e21766282f73"
             "d"
             "d96b6f"},
            {30,
             "203d494428b8399352665ddca42f9de8fef600908e0d461cb021f8c538345dd77c3e4806e25f46d3315c44e0a5b4371282dd2c8d5"
             "b"
             "e3095f",
             "0fbcc2f993cd56d3305b0b7d9e55d4c1a8fb5dbb52f8e9a1e9b6201b165d015894e56c4d3570bee52fe205e28a78b91cdfbde71ce"
             "8"
             "d157db",
             "884a02576239ff7a2f2f63b2db6a9ff37047ac13568e1e30fe63c4a7ad1b3ee3a5700df34321d62077e63633c575c1c954514e99d"
             "a"
             "7c179d"},
    };
    for (const Vector& v : vectors) EXPECT_EQ(Function(v.group, v.k, v.u), v.out) << v.k;

    // Iterated: k, u = X(k, u), k from the base point.
    std::string k = "09" + std::string(62, '0'), u = k;
    for (int i = 1; i <= 1000; ++i) {
        const std::string r = Function(29, k, u);
        // u must take the old scalar before k is overwritten, because the next round uses this
        // round's scalar as its point and this round's result as its scalar.
        u = k;
        k = r;
        if (i == 1) {
            EXPECT_EQ(k, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(k, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
    // The X448 base point is u = 5: the byte 05 followed by 55 zero bytes, 112 hex digits in
    // total. Here it serves as both scalar and point for one round.
    const std::string five = "05" + std::string(110, '0');
    EXPECT_EQ(Function(30, five, five),
              "3f482c8a9f19b01e6c46ee9711d9dc14fd4bf67af30765c2ae2b846a4d23a8cd0db897086239492caf350b51f833868b9bc2b3bc"
              "a9cf4113");
}

TEST(CryptMont, Rfc7748DiffieHellman) {
    struct Example {
        int group;
        const char *alice, *alicePublic, *bob, *bobPublic, *shared;
    };
    const Example examples[] = {
            {29, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
             "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
             "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
             "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
             "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
            {30,
             "9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6f127ab1d9ac2d8c0a"
             "5"
             "98726b",
             "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88120d53177f80e53"
             "2"
             "c41fa0",
             "1c306a7ac2a0e2e0990b294470cba339e6453772b075811d8fad0d1d6927c120bb5ee8972b0d3e21374c9c921b09d1b0366f10b65"
             "1"
             "73992d",
             "3eb7a829b0cd20f5bcfc0b599b6feccf6da4627107bdb0d4f345b43027d8b972fc3e34fb4232a13ca706dcb57aec3dae07bdc1c67"
             "b"
             "f33609",
             "07fff4181ac6cc95ec1c16a94a0f74d12da232ce40a77552281d282bb60c0b56fd2464c335543936521c24403085d59a449a50375"
             "1"
             "4a879d"},
    };
    for (const Example& e : examples) {
        auto alice = WithScalar(e.group, e.alice);
        auto bob = WithScalar(e.group, e.bob);
        // Both public values are calculated first and then fed to the other side. The same
        // contexts run twice, so a finished run must leave the scalar usable for the next one.
        const Outcome a = Multiply(alice.get(), ""), b = Multiply(bob.get(), "");
        EXPECT_EQ(a.value, e.alicePublic);
        EXPECT_EQ(b.value, e.bobPublic);
        EXPECT_EQ(Multiply(alice.get(), b.value).value, e.shared);
        EXPECT_EQ(Multiply(bob.get(), a.value).value, e.shared);
        CryptMontRelease(alice.get());
        CryptMontRelease(bob.get());
    }
}

// Scalars drawn by init, clamped; public values and secrets equal
// python3-cryptography's and openssl pkeyutl -derive's.
TEST(CryptMont, MatchesPythonAndOpenssl) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    QUARN_REQUIRE_TOOL("openssl");
    TempDir dir;
    // Reads one group and private key per line, draws a peer key, and prints our public value, the
    // peer's public value and the shared secret. It also stores our private key and the peer's
    // public key as PEM files named by line index, which the openssl step later picks up.
    const char* oracle = R"PY(
import sys
from cryptography.hazmat.primitives.asymmetric import x25519, x448
from cryptography.hazmat.primitives import serialization as s
out = sys.argv[1]
for i, line in enumerate(sys.stdin):
    group, k = line.split()
    mod = x25519 if group == '29' else x448
    ours = mod.X25519PrivateKey if group == '29' else mod.X448PrivateKey
    me = ours.from_private_bytes(bytes.fromhex(k))
    peer = ours.generate()
    raw = lambda key: key.public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex()
    open('%s/our%d.pem' % (out, i), 'wb').write(me.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()))
    open('%s/peer%d.pem' % (out, i), 'wb').write(peer.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))
    print(raw(me.public_key()), raw(peer.public_key()), me.exchange(peer.public_key()).hex())
)PY";
    struct Party {
        int group;
        std::unique_ptr<CryptMontT> ctx;
    };
    std::vector<Party> parties;
    std::string input;
    for (int group : {29, 29, 29, 30, 30}) {
        auto ctx = std::make_unique<CryptMontT>();
        ASSERT_EQ(CryptMontInit(ctx.get(), group), 0);
        // Hands Python the scalar that init drew, so both sides work with the same private key.
        input += std::to_string(group) + " " + ToHex(ctx->scalar, size_t(KeyBytes(group))) + "\n";
        parties.push_back({group, std::move(ctx)});
    }
    const auto run = RunPython(oracle, {dir.path()}, input);
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    for (size_t i = 0; i < parties.size(); ++i) {
        std::string ourPublic, peerPublic, shared;
        ASSERT_TRUE(lines >> ourPublic >> peerPublic >> shared);
        CryptMontT* ctx = parties[i].ctx.get();
        SCOPED_TRACE(parties[i].group);
        EXPECT_EQ(Multiply(ctx, "").value, ourPublic);
        EXPECT_EQ(Multiply(ctx, peerPublic).value, shared);

        // The index i must match the script's line number, as it selects the PEM files for this
        // party. openssl writes the secret as raw bytes, so it is converted to hex before the
        // comparison.
        const auto derive =
                RunCommand({"openssl", "pkeyutl", "-derive", "-inkey", dir / ("our" + std::to_string(i) + ".pem"),
                            "-peerkey", dir / ("peer" + std::to_string(i) + ".pem")});
        ASSERT_TRUE(derive.ok()) << derive.err;
        EXPECT_EQ(ToHex(derive.out), shared);
        CryptMontRelease(ctx);
    }
    // Two of our contexts exchanging exported values agree.
    for (int group : {29, 30}) {
        CryptMontT a, b;
        ASSERT_EQ(CryptMontInit(&a, group), 0);
        ASSERT_EQ(CryptMontInit(&b, group), 0);
        const std::string pa = Multiply(&a, "").value, pb = Multiply(&b, "").value;
        const std::string sa = Multiply(&a, pb).value;
        // Two failed runs would both give an empty string and compare equal; the length check
        // rules that out.
        EXPECT_EQ(sa.size(), size_t(2 * KeyBytes(group)));
        EXPECT_EQ(sa, Multiply(&b, pa).value);
        CryptMontRelease(&a);
        CryptMontRelease(&b);
    }
}

// The scalar is random, so an unclamped one could pass by luck: one time in 32 for the five X25519
// bits, one in 8 for the three X448 bits. Eight rounds make that very unlikely.
TEST(CryptMont, InitClampsTheDrawnScalar) {
    for (int i = 0; i < 8; ++i) {
        CryptMontT ctx;
        ASSERT_EQ(CryptMontInit(&ctx, 29), 0);
        // X25519 clears the low three bits, clears bit 255 and sets bit 254, so the two top bits
        // read 01. X448 below clears the low two bits and sets the highest bit of byte 55.
        EXPECT_EQ(ctx.scalar[0] & 7, 0);
        EXPECT_EQ(ctx.scalar[31] & 0xC0, 0x40);
        ASSERT_EQ(CryptMontInit(&ctx, 30), 0);
        EXPECT_EQ(ctx.scalar[0] & 3, 0);
        EXPECT_EQ(ctx.scalar[55] & 0x80, 0x80);
    }
    // All 0xFF clamps to F8 ... 7F.
    const std::string ff(64, 'f');
    EXPECT_EQ(Function(29, ff, "09" + std::string(62, '0')),
              Function(29, "f8" + std::string(60, 'f') + "7f", "09" + std::string(62, '0')));
}

// X448 returns 1 on every call until the last, which gives the one-call result;
// its inversion table lives only during the inversion. X25519 is done at once.
TEST(CryptMont, X448RunsInSlices) {
    const std::string k =
            "9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6f127ab1d9ac2d8c0a5"
            "98726b";
    auto ctx = WithScalar(30, k);
    CryptBnT result;
    uint32_t elapsed = 0;
    int calls = 0, rc, maxLive = 0;
    while ((rc = CryptMontMakePublic(ctx.get(), &result, &elapsed)) == 1) {
        ++calls;
        if (cryptest::LiveBlocks(kMemMont) > maxLive) maxLive = cryptest::LiveBlocks(kMemMont);
        // 448 bits at 16 per call make 28 ladder calls. During the first 27 no table may exist;
        // from the 28th on the inversion may hold one.
        if (calls < 448 / 16) {
            EXPECT_EQ(cryptest::LiveBlocks(kMemMont), 0) << "table during the ladder";
        }
        ASSERT_LT(calls, 200);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_GT(calls, 448 / 16);  // the ladder alone takes 28 calls of 16 steps
    // Sampled after each unfinished call: the inversion holds one block at a time, and the
    // finished run has released it.
    EXPECT_EQ(maxLive, 1);
    EXPECT_EQ(cryptest::LiveBlocks(kMemMont), 0);
    // The caller's elapsed value must agree with the one kept in the context once the run is over.
    EXPECT_EQ(elapsed, ctx->elapsed_us);
    uint8_t out[56];
    CryptMontExportPublic(ctx.get(), &result, 0, out, 56);
    EXPECT_EQ(ToHex(out, 56),
              "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88120d53177f80e5"
              "32c41fa0");

    // The count is taken after the X448 run, so a difference below can come just from X25519. That
    // call also shows that the elapsed pointer may be null.
    const int allocations = cryptest::AllocationCount(kMemMont);
    auto x25519 = WithScalar(29, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    EXPECT_EQ(CryptMontMakePublic(x25519.get(), &result, nullptr), 0);
    EXPECT_EQ(cryptest::AllocationCount(kMemMont), allocations);  // X25519 allocates nothing
}

TEST(CryptMont, RefusesBadGroupsPeersAndZeroSecrets) {
    CryptMontT ctx;
    // The context is uninitialised, so a failing init must leave it in a state that both make
    // public and make secret refuse.
    EXPECT_EQ(CryptMontInit(&ctx, 28), -1);
    EXPECT_EQ(CryptMontMakePublic(&ctx, nullptr, nullptr), -1);
    CryptBnT peer;
    CryptBnInitSet(&peer, 9);
    EXPECT_EQ(CryptMontMakeSecret(&ctx, &peer, nullptr, nullptr), -1);

    const Bytes long57(57, 1);
    // Just 32 and 56 bytes are accepted. The source holds 57 bytes, so the longest length tried is
    // still within it, and the preset 7 shows whether a refused import wrote to the peer.
    for (int length : {0, 31, 33, 55, 57}) {
        CryptBnInitSet(&peer, 7);
        EXPECT_EQ(CryptMontImportPublic(&peer, long57.data(), length), -1) << length;
        EXPECT_EQ(peer.words[0], 7u);  // untouched
    }

    // A 56-byte value does not fit X25519.
    ASSERT_EQ(CryptMontImportPublic(&peer, long57.data(), 56), 0);
    // Import takes either length without knowing the group, so the check against the group's size
    // has to happen in make secret. The preset 77 must survive the refusal.
    ASSERT_EQ(CryptMontInit(&ctx, 29), 0);
    CryptBnT result;
    CryptBnInitSet(&result, 77);
    EXPECT_EQ(CryptMontMakeSecret(&ctx, &peer, &result, nullptr), -1);
    EXPECT_EQ(result.words[0], 77u);

    // Low-order points give an all-zero secret, which is refused.
    for (int group : {29, 30}) {
        const int n = KeyBytes(group);
        const std::string k = "a5" + std::string(size_t(2 * n - 2), '3');
        // The points are u = 0 and u = 1. Clamping makes the scalar a multiple of 8 for X25519 and
        // of 4 for X448, which sends both points to the zero output whatever the other scalar bits
        // are.
        for (const std::string& u : {std::string(size_t(2 * n), '0'), "01" + std::string(size_t(2 * n - 2), '0')}) {
            auto c = WithScalar(group, k);
            CryptBnT out;
            CryptBnInitSet(&out, 77);
            const Outcome o = Multiply(c.get(), u);
            EXPECT_EQ(o.rc, -1) << group << " " << u;
        }
    }
}

TEST(CryptMont, X448TableAllocationFailureIsAnError) {
    auto ctx = WithScalar(30, "05" + std::string(110, '0'));
    CryptBnT result;
    CryptBnInitSet(&result, 77);
    int rc;
    {
        // Blocks with this tag fail while the object lives, and the inner scope ends that before
        // the retry. The ladder allocates nothing, so the failure appears when the inversion asks
        // for its table, after several calls that returned 1.
        cryptest::FailingAllocations failing(kMemMont);
        int calls = 0;
        while ((rc = CryptMontMakePublic(ctx.get(), &result, nullptr)) == 1) ASSERT_LT(++calls, 200);
    }
    EXPECT_EQ(rc, -1);
    // A failed run must leave the caller's result alone and drop its progress: bit_index is -1, so
    // the next call does not resume the old ladder.
    EXPECT_EQ(result.words[0], 77u);
    EXPECT_EQ(ctx->bit_index, -1);
    // The next run starts over and succeeds.
    const Outcome o = Multiply(ctx.get(), "");
    EXPECT_EQ(o.rc, 0);
    // The public value is the scalar times the base point u = 5, so the retried run must equal an
    // explicit multiplication by that point.
    EXPECT_EQ(o.value, Function(30, "05" + std::string(110, '0'), "05" + std::string(110, '0')));
}

// Wycheproof: valid and acceptable cases give the listed secret unless it is
// all zero, which must fail; invalid ones fail. X448 is split into shards so that
// each runs in seconds.
struct WycheproofShard {
    const char* file;
    int group;
    // A case belongs to a shard when its running index modulo shards equals shard: shard 3 of 8
    // takes cases 3, 11, 19 and so on. shard must be in the range 0 to shards - 1.
    int shard, shards;
};

class CryptMontWycheproof : public testing::TestWithParam<WycheproofShard> {};

TEST_P(CryptMontWycheproof, Vectors) {
    const WycheproofShard& p = GetParam();
    LOAD_WYCHEPROOF(doc, p.file);
    int index = 0, checked = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            // The index advances for skipped cases too and runs on across groups, so the shards
            // together cover each case exactly once.
            if (index++ % p.shards != p.shard) continue;
            const std::string result = t["result"], shared = t["shared"];
            SCOPED_TRACE(t["tcId"].get<int>());
            const std::string got = Function(p.group, t["private"], t["public"]);
            // Also true for an empty string, so a case without a listed secret is expected to be
            // refused.
            const bool zero = shared.find_first_not_of('0') == std::string::npos;
            if (result == "invalid" || zero) {
                EXPECT_EQ(got, "refused") << t["comment"];
            } else {
                EXPECT_EQ(got, shared) << t["comment"];
            }
            ++checked;
        }
    }
    // Catches a shard that received no cases, for example when the file holds fewer cases than
    // there are shards.
    EXPECT_GT(checked, 0);
}

// Gives nine instances: the X25519 file as a single shard, and the X448 file in eight. The loop
// bound and the shard count must stay equal, or some X448 cases would be left out or run by no
// matching shard.
std::vector<WycheproofShard> Shards() {
    std::vector<WycheproofShard> v{{"x25519_test.json", 29, 0, 1}};
    for (int i = 0; i < 8; ++i) v.push_back({"x448_test.json", 30, i, 8});
    return v;
}

// Test names must be unique and free of punctuation, so the shard number is appended when a file
// is split: x25519, then x448_0 to x448_7.
INSTANTIATE_TEST_SUITE_P(Files, CryptMontWycheproof, testing::ValuesIn(Shards()),
                         [](const testing::TestParamInfo<WycheproofShard>& info) {
                             return std::string(info.param.group == 29 ? "x25519" : "x448_") +
                                    (info.param.shards > 1 ? std::to_string(info.param.shard) : "");
                         });

}  // namespace
