// P-256 and P-384: the constant-time engine against the generic arithmetic; ECDH
// and ECDSA against python3-cryptography, openssl, an RFC 6979 oracle and
// Wycheproof.

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/crypt/CryptNist.h>
#include <netsdk/crypt/CryptP256.h>

#include "TestMemoryHooks.h"
#include "WycheproofTools.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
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

// Tag that the memory hooks match on when they count live blocks or make allocations fail. It has
// to equal the tag the P-384 window table is allocated under, or the check for one live block in
// P384RunsInSlices would fail.
constexpr std::int32_t kMemNist = TolmFourCc("nist");
const char* const kP256N = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const char* const kP256P = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

// Coordinate width in bytes. Anything other than 23 is taken as P-384, so call it only with 23 or
// 24.
int Size(int group) { return group == 23 ? 32 : 48; }

// Reads big-endian hex, the order in which the python oracles print their numbers.
CryptBnT Bn(const std::string& hex) {
    const Bytes b = FromHex(hex);
    CryptBnT n;
    CryptBnInitFromBytes(&n, -1, b.data(), int(b.size()));
    return n;
}

// Fixed-width, zero-padded hex, so points can be compared as text with the output of '%0*x'. The
// export buffer is rounded up to whole 8-byte words and the last size bytes are kept. For 32 and
// 48 the rounding changes nothing, and the slice starts at offset 0.
std::string Hex(const CryptBnT& n, int size) {
    Bytes b(size_t(size + 7) / 8 * 8);
    CryptBnExportBytes(&n, b.data(), int(b.size()));
    return ToHex(b.data() + (b.size() - size_t(size)), size_t(size));
}

// Neither reduces nor checks the coordinates, which lets a test build points such as (x + p, y).
CryptNistPointT Point(const std::string& x, const std::string& y) { return {Bn(x), Bn(y)}; }
std::string Hex(const CryptNistPointT& p, int size) { return Hex(p.x, size) + " " + Hex(p.y, size); }

// Returns a copy cut to digest_size, so the result outlives the hash context and its length shows
// which hash was used.
Bytes Digest(CryptHashType type, const Bytes& message) {
    CryptHashCtxT h;
    // EXPECT rather than ASSERT, because the fatal googletest macros return without a value and do
    // not compile in a function that returns one. The other helpers here do the same.
    EXPECT_EQ(CryptHashInit(&h, type), 0);
    CryptHashUpdate(&h, message.data(), int(message.size()));
    CryptHashFinal(&h);
    return Bytes(h.digest, h.digest + h.digest_size);
}

// Builds a key exchange context. Init draws a random private key, and a non-empty privateHex then
// replaces it, which is how tests force chosen scalars. The replacement happens before the first
// multiplication, so no slice ever runs with the drawn key. Nothing checks the range of the given
// scalar.
std::unique_ptr<CryptNistT> Dh(int group, const std::string& privateHex = "") {
    auto ctx = std::make_unique<CryptNistT>();
    EXPECT_EQ(CryptNistDhInit(ctx.get(), group), 0);
    if (!privateHex.empty()) ctx->scalar = Bn(privateHex);
    return ctx;
}

// Runs make public (peer null) or make secret to the end; counts the calls.
int Multiply(CryptNistT* ctx, const CryptNistPointT* peer, CryptNistPointT* out, int* calls = nullptr) {
    // A return of 1 means there is more work to do, with the progress kept in the context. The
    // count includes the final call, so a one-call multiplication reports 1. If the cap of 10000
    // is reached, the result is still 1, which fails a check for 0 or -1 instead of hanging the
    // test.
    int rc, n = 0;
    do {
        rc = peer ? CryptNistMakeSecret(ctx, peer, out, nullptr) : CryptNistMakePublic(ctx, out, nullptr);
        ++n;
    } while (rc == 1 && n < 10000);
    if (calls) *calls = n;
    return rc;
}

// Signs on a context of its own, so no state carries over from one signature to the next. The hash
// type is not passed: the signer sees only the length of the digest. The result has r in sig[0]
// and s in sig[1].
int Sign(int group, const CryptBnT& d, const Bytes& hash, CryptBnT* sig) {
    CryptNistT ctx;
    EXPECT_EQ(CryptNistDsaInit(&ctx, group), 0);
    int rc, n = 0;
    // Stops on 0 or -1, or with rc still 1 once the cap is reached. The release below runs in
    // every case, so a failed signature goes through the same cleanup as a finished one.
    while ((rc = CryptNistSign(&ctx, &d, hash.data(), int(hash.size()), sig, nullptr)) == 1 && ++n < 10000) {}
    CryptNistRelease(&ctx);
    return rc;
}

// Same slicing loop as Sign, with 0 for a valid signature and -1 for a refusal. Any other value
// means the cap was hit.
int Verify(int group, const CryptNistPointT& q, const Bytes& hash, const CryptBnT* sig) {
    CryptNistT ctx;
    EXPECT_EQ(CryptNistDsaInit(&ctx, group), 0);
    int rc, n = 0;
    while ((rc = CryptNistVerify(&ctx, &q, hash.data(), int(hash.size()), sig, nullptr)) == 1 && ++n < 10000) {}
    CryptNistRelease(&ctx);
    return rc;
}

// k P by the generic affine arithmetic, double and add.
CryptNistPointT GenericMult(const CryptNistT& c, const CryptBnT& k, const CryptNistPointT& p) {
    CryptNistPointT acc{};
    CryptBnInitSet(&acc.x, 0);
    CryptBnInitSet(&acc.y, 0);
    for (int i = CryptBnBitLength(&k) - 1; i >= 0; --i) {
        CryptNistPointDouble(&c, &acc, &acc);
        if (CryptBnBitTest(&k, i)) CryptNistPointAdd(&c, &acc, &acc, &p);
    }
    return acc;
}

// ---- The P-256 engine.

TEST(CryptP256, EdgeScalarsAndPoints) {
    CryptNistT c;
    // This context is never used to sign here. It supplies the curve constants p and g for the
    // expected values.
    ASSERT_EQ(CryptNistDsaInit(&c, 23), 0);
    CryptNistPointT r;
    // A start value that no real run would report, so the check after the call shows that the
    // engine wrote the time.
    uint32_t elapsed = 0xFFFFFFFF;
    CryptBnT k;
    CryptBnInitSet(&k, 1);
    // A null point selects the base point G, so 1 G has to return G itself.
    ASSERT_EQ(CryptP256Mult(&r, &k, nullptr, &elapsed), 0);
    EXPECT_EQ(Hex(r, 32), Hex(c.g, 32));
    EXPECT_NE(elapsed, 0xFFFFFFFFu);

    CryptBnT nMinus1 = Bn(kP256N);
    CryptBnDecrement(&nMinus1);
    ASSERT_EQ(CryptP256Mult(&r, &nMinus1, nullptr, nullptr), 0);
    // -G has the same x as G and the y coordinate p - y. (n - 1) G equals -G because n G is
    // infinity.
    CryptBnT negY;
    CryptBnSubtract(&negY, &c.p, &c.g.y);
    EXPECT_EQ(Hex(r.x, 32), Hex(c.g.x, 32));
    EXPECT_EQ(Hex(r.y, 32), Hex(negY, 32));
    // The same through a variable point: (n - 1) G from G.
    ASSERT_EQ(CryptP256Mult(&r, &nMinus1, &c.g, nullptr), 0);
    EXPECT_EQ(Hex(r.y, 32), Hex(negY, 32));

    // n G and 0 G are at infinity.
    CryptBnT n = Bn(kP256N), zero;
    CryptBnInitSet(&zero, 0);
    // Infinity has no affine coordinates, so the engine reports it as -1 rather than returning a
    // point. A caller must check the result before it uses r.
    EXPECT_EQ(CryptP256Mult(&r, &n, nullptr, nullptr), -1);
    EXPECT_EQ(CryptP256Mult(&r, &n, &c.g, nullptr), -1);
    EXPECT_EQ(CryptP256Mult(&r, &zero, nullptr, nullptr), -1);

    // y changed by one: refused before any work.
    CryptNistPointT bad = c.g;
    CryptBnIncrement(&bad.y);
    // 5 is an ordinary scalar, so only the point can be the cause of the two refusals below.
    CryptBnInitSet(&k, 5);
    EXPECT_EQ(CryptP256Mult(&r, &k, &bad, nullptr), -1);
    EXPECT_EQ(CryptP256MultAdd(&r, &k, &bad, &k, nullptr), -1);

    // u1 G + u2 Q where both halves are the same point: the sum doubles.
    CryptBnT three;
    CryptBnInitSet(&three, 3);
    // The arguments are u1, Q, u2, so this is 3 G + 3 G. The usual addition formula divides by the
    // difference of the x coordinates, which is zero here, so the final addition needs the
    // doubling case.
    ASSERT_EQ(CryptP256MultAdd(&r, &three, &c.g, &three, nullptr), 0);
    CryptBnInitSet(&k, 6);
    CryptNistPointT six;
    ASSERT_EQ(CryptP256Mult(&six, &k, nullptr, nullptr), 0);
    EXPECT_EQ(Hex(r, 32), Hex(six, 32));
    // ... and opposite halves cancel: 3 G + (n - 3) G.
    CryptBnT nMinus3 = Bn(kP256N);
    // n - 3 acts as -3, so the two halves add up to n G, which is infinity and comes back as -1.
    CryptBnSubtract(&nMinus3, &nMinus3, &three);
    EXPECT_EQ(CryptP256MultAdd(&r, &three, &c.g, &nMinus3, nullptr), -1);
}

// A point with a small x, found by python, given with x + p: the engine reduces
// it and accepts it.
TEST(CryptP256, CoordinatesAbovePAreReduced) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    // Since p is 3 modulo 4, raising to (p + 1) / 4 gives a square root whenever one exists, and
    // squaring y again tells whether it did. x stays below 1000 so that x + p still fits in 256
    // bits, or 64 hex digits. That is possible only for small x, as p lies about 2^224 below
    // 2^256.
    const auto run = RunPython(R"PY(
p = 2**256 - 2**224 + 2**192 + 2**96 - 1
b = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b
for x in range(1, 1000):
    rhs = (x**3 - 3*x + b) % p
    y = pow(rhs, (p + 1) // 4, p)
    if y * y % p == rhs:
        print('%064x %064x %064x' % (x, y, x + p))
        break
)PY");
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream in(run.out);
    std::string x, y, xp;
    // Also fails when the loop found no point, since the output is then empty.
    ASSERT_TRUE(in >> x >> y >> xp);
    const CryptNistPointT plain = Point(x, y), lifted = Point(xp, y);
    CryptBnT k;
    CryptBnInitSet(&k, 7);
    CryptNistPointT a, b;
    ASSERT_EQ(CryptP256Mult(&a, &k, &plain, nullptr), 0);
    ASSERT_EQ(CryptP256Mult(&b, &k, &lifted, nullptr), 0);
    EXPECT_EQ(Hex(a, 32), Hex(b, 32));
    // ECDH takes peer coordinates only below p.
    auto ctx = Dh(23);
    CryptNistPointT out;
    // The engine and the key exchange layer have different rules for the same point: the engine
    // reduced it above, while this layer refuses it. The next call, on the same context with the
    // plain point, shows that a refusal leaves the context usable.
    EXPECT_EQ(CryptNistMakeSecret(ctx.get(), &lifted, &out, nullptr), -1);
    EXPECT_EQ(CryptNistMakeSecret(ctx.get(), &plain, &out, nullptr), 0);
}

TEST(CryptP256, AgreesWithGenericArithmetic) {
    CryptNistT c;
    ASSERT_EQ(CryptNistDsaInit(&c, 23), 0);
    // The fixed seed gives the same scalars on every run, so a failure can be repeated.
    std::mt19937_64 rng(256);
    for (int i = 0; i < 6; ++i) {
        Bytes kb(32), qb(32), u1b(32), u2b(32);
        for (Bytes* b : {&kb, &qb, &u1b, &u2b})
            for (auto& x : *b) x = uint8_t(rng());
        CryptBnT k, qk, u1, u2;
        CryptBnInitFromBytes(&k, -1, kb.data(), 32);
        CryptBnInitFromBytes(&qk, -1, qb.data(), 32);
        CryptBnInitFromBytes(&u1, -1, u1b.data(), 32);
        CryptBnInitFromBytes(&u2, -1, u2b.data(), 32);
        // Leaves 56 of the 256 bits, which covers a scalar with many leading zeros. Only k is
        // shortened, and only in the first round.
        if (i == 0) CryptBnRightShift(&k, 200);  // a short scalar
        SCOPED_TRACE(Hex(k, 32));
        // A random multiple of G, so Q is certain to lie on the curve.
        const CryptNistPointT q = GenericMult(c, qk, c.g);
        CryptNistPointT r;
        ASSERT_EQ(CryptP256Mult(&r, &k, nullptr, nullptr), 0);
        EXPECT_EQ(Hex(r, 32), Hex(GenericMult(c, k, c.g), 32));
        ASSERT_EQ(CryptP256Mult(&r, &k, &q, nullptr), 0);
        EXPECT_EQ(Hex(r, 32), Hex(GenericMult(c, k, q), 32));
        ASSERT_EQ(CryptP256MultAdd(&r, &u1, &q, &u2, nullptr), 0);
        // The expected u1 G + u2 Q comes from the generic code alone. The combined engine call
        // shares nothing with it but the inputs.
        CryptNistPointT a = GenericMult(c, u1, c.g), b = GenericMult(c, u2, q), sum;
        CryptNistPointAdd(&c, &sum, &a, &b);
        EXPECT_EQ(Hex(r, 32), Hex(sum, 32));
        // Two separate engine calls and a generic addition give the same.
        CryptNistPointT ea, eb;
        // Cross-check for the combined path. If r differs from this sum while the single
        // multiplications above agreed, the fault lies in how MultAdd joins its two halves.
        ASSERT_EQ(CryptP256Mult(&ea, &u1, nullptr, nullptr), 0);
        ASSERT_EQ(CryptP256Mult(&eb, &u2, &q, nullptr), 0);
        CryptNistPointAdd(&c, &sum, &ea, &eb);
        EXPECT_EQ(Hex(r, 32), Hex(sum, 32));
    }
}

// ---- P-384 in constant time.

// Edge and random scalars on G and on an outside point agree with the generic
// double and add; every multiplication takes the same 24 calls whatever the
// scalar (its length says nothing), and n - 1 gives -G.
TEST(CryptNist, P384AgreesWithGenericArithmeticInFixedCalls) {
    CryptNistT c;
    ASSERT_EQ(CryptNistDsaInit(&c, 24), 0);
    const std::string n =
            "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";
    std::mt19937_64 rng(384);
    // 40 random bytes make a scalar of at most 320 bits, well below the 384-bit order, so Q is a
    // point other than infinity.
    const CryptNistPointT q = GenericMult(c, Bn(ToHex(cryptest::RandomBytes(rng, 40))), c.g);
    // The order n ends in the digit 3, so replacing that digit with 2 or 1 gives n - 1 and n - 2,
    // the two largest scalars tested. The small ones include the values on each side of 16.
    std::vector<std::string> scalars{"01", "02", "0f", "10", "11", n.substr(0, 95) + "2", n.substr(0, 95) + "1"};
    // One scalar of 5 bytes and two of 47 bytes. All are below n without any reduction, and the
    // very different lengths are what give the fixed call count its meaning.
    for (int i = 0; i < 3; ++i) scalars.push_back(ToHex(cryptest::RandomBytes(rng, i == 0 ? 5 : 47)));
    for (const std::string& k : scalars) {
        SCOPED_TRACE(k);
        // Null runs the public key path on G, the other the shared secret path on Q. The cast
        // gives both list elements the same type, without which the list could not be deduced.
        for (const CryptNistPointT* peer : {static_cast<const CryptNistPointT*>(nullptr), &q}) {
            auto ctx = Dh(24, k);
            CryptNistPointT r;
            int calls = 0;
            ASSERT_EQ(Multiply(ctx.get(), peer, &r, &calls), 0);
            // Must not depend on k. A multiplication that skipped leading zeros would finish "01"
            // in fewer calls than n - 1, and the number of calls would reveal the length of the
            // key.
            EXPECT_EQ(calls, 24);
            EXPECT_EQ(Hex(r, 48), Hex(GenericMult(c, Bn(k), peer ? *peer : c.g), 48));
        }
    }
    auto last = Dh(24, n.substr(0, 95) + "2");
    CryptNistPointT minusG, sum;
    ASSERT_EQ(Multiply(last.get(), nullptr, &minusG), 0);
    // Adding G to -G has to give infinity, so this checks (n - 1) G without another generic
    // multiplication.
    CryptNistPointAdd(&c, &sum, &minusG, &c.g);
    EXPECT_EQ(Hex(sum, 48), Hex(CryptNistPointT{Bn("00"), Bn("00")}, 48));  // infinity
}

// ---- Generic arithmetic.

TEST(CryptNist, GenericAdditionHandlesDoublingInversesAndInfinity) {
    for (int group : {23, 24}) {
        CryptNistT c;
        ASSERT_EQ(CryptNistDsaInit(&c, group), 0);
        // Infinity is the pair (0, 0) in the generic arithmetic. negG starts as a copy of G, and
        // only its y is replaced, by p - y.
        CryptNistPointT inf{}, twoG, sum, negG = c.g;
        CryptBnInitSet(&inf.x, 0);
        CryptBnInitSet(&inf.y, 0);
        CryptBnSubtract(&negG.y, &c.p, &c.g.y);
        CryptNistPointDouble(&c, &twoG, &c.g);
        // Equal inputs have to be recognised and doubled, because the slope through two points
        // would divide by zero. The 48-byte width serves both curves: P-256 values just get 16
        // more zero bytes in front, on both sides.
        CryptNistPointAdd(&c, &sum, &c.g, &c.g);
        EXPECT_EQ(Hex(sum, 48), Hex(twoG, 48));
        EXPECT_EQ(CryptNistOnCurve(&c, &twoG), 1);
        // Here the x coordinates are equal but the y coordinates are not, so the result is
        // infinity and not a doubling.
        CryptNistPointAdd(&c, &sum, &c.g, &negG);
        EXPECT_EQ(Hex(sum, 48), Hex(inf, 48));
        CryptNistPointAdd(&c, &sum, &inf, &c.g);
        EXPECT_EQ(Hex(sum, 48), Hex(c.g, 48));
        CryptNistPointAdd(&c, &sum, &c.g, &inf);
        EXPECT_EQ(Hex(sum, 48), Hex(c.g, 48));
        CryptNistPointDouble(&c, &sum, &inf);
        EXPECT_EQ(Hex(sum, 48), Hex(inf, 48));
        // (0, 0) would satisfy the curve equation only if the constant b were zero. That is why
        // the pair can stand for infinity, and why the curve check alone already refuses it as a
        // peer.
        EXPECT_EQ(CryptNistOnCurve(&c, &inf), 0);
        // 2G + G = 3G = 2G + G through the other order.
        CryptNistPointT three, threeAgain;
        CryptNistPointAdd(&c, &three, &twoG, &c.g);
        CryptNistPointAdd(&c, &threeAgain, &c.g, &twoG);
        EXPECT_EQ(Hex(three, 48), Hex(threeAgain, 48));
        EXPECT_EQ(CryptNistOnCurve(&c, &three), 1);
    }
}

// ---- Key exchange.

// Keys drawn by init; public keys and shared secrets equal python3-cryptography's
// and openssl pkeyutl -derive's.
TEST(CryptNist, MatchesPythonAndOpenssl) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    QUARN_REQUIRE_TOOL("openssl");
    TempDir dir;
    // For each "group d" line the script rebuilds our private key, draws a peer key and writes
    // both as PEM files for openssl. It prints our public point, the peer's point and the shared
    // secret. '%0*x' pads with zeros to the full width, as Hex does.
    const char* oracle = R"PY(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization as s
out = sys.argv[1]
for i, line in enumerate(sys.stdin):
    group, d = line.split()
    curve, size = (ec.SECP256R1(), 32) if group == '23' else (ec.SECP384R1(), 48)
    me = ec.derive_private_key(int(d, 16), curve)
    peer = ec.generate_private_key(curve)
    h = lambda v: '%0*x' % (2 * size, v)
    m, p = me.public_key().public_numbers(), peer.public_key().public_numbers()
    open('%s/our%d.pem' % (out, i), 'wb').write(me.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()))
    open('%s/peer%d.pem' % (out, i), 'wb').write(peer.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))
    print(h(m.x), h(m.y), h(p.x), h(p.y), me.exchange(ec.ECDH(), peer.public_key()).hex())
)PY";
    std::vector<std::unique_ptr<CryptNistT>> ctxs;
    std::vector<int> groups{23, 23, 23, 24, 24};
    std::string input;
    // All keys go to python in one run. The line number ties context i to our<i>.pem and
    // peer<i>.pem, so the order of ctxs, groups and the output lines must stay the same.
    for (int group : groups) {
        ctxs.push_back(Dh(group));
        input += std::to_string(group) + " " + Hex(ctxs.back()->scalar, Size(group)) + "\n";
    }
    const auto run = RunPython(oracle, {dir.path()}, input);
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    for (size_t i = 0; i < ctxs.size(); ++i) {
        const int size = Size(groups[i]);
        std::string mx, my, px, py, shared;
        ASSERT_TRUE(lines >> mx >> my >> px >> py >> shared);
        SCOPED_TRACE(groups[i]);
        CryptNistPointT pub, secret;
        // The same context is used for the public key and then for the shared secret, so a
        // finished multiplication must leave it ready for another with the same scalar.
        ASSERT_EQ(Multiply(ctxs[i].get(), nullptr, &pub), 0);
        EXPECT_EQ(Hex(pub, size), mx + " " + my);
        // 04 marks an uncompressed point, followed by x and y at full width.
        const Bytes wire = FromHex("04" + px + py);
        CryptNistPointT peer;
        ASSERT_EQ(CryptNistImportPoint(&peer, wire.data(), int(wire.size())), 0);
        ASSERT_EQ(Multiply(ctxs[i].get(), &peer, &secret), 0);
        Bytes out(static_cast<size_t>(size));
        // A null point exports the result held by the context. The flag 1 asks for x alone, which
        // is the ECDH shared secret, and the return value is the number of bytes written.
        ASSERT_EQ(CryptNistExportPoint(ctxs[i].get(), nullptr, 1, out.data(), size), size);
        EXPECT_EQ(ToHex(out), shared);
        // Without an output file, openssl writes the raw secret to standard output, so it can be
        // compared directly.
        const auto derive =
                RunCommand({"openssl", "pkeyutl", "-derive", "-inkey", dir / ("our" + std::to_string(i) + ".pem"),
                            "-peerkey", dir / ("peer" + std::to_string(i) + ".pem")});
        ASSERT_TRUE(derive.ok()) << derive.err;
        EXPECT_EQ(ToHex(derive.out), shared);
        CryptNistRelease(ctxs[i].get());
    }
}

TEST(CryptNist, TwoContextsAgreeThroughExportAndImport) {
    for (int group : {23, 24}) {
        SCOPED_TRACE(group);
        const int size = Size(group);
        auto a = Dh(group), b = Dh(group);
        CryptNistPointT pa, pb, sa, sb;
        ASSERT_EQ(Multiply(a.get(), nullptr, &pa), 0);
        ASSERT_EQ(Multiply(b.get(), nullptr, &pb), 0);
        Bytes wa(size_t(2 * size + 1)), wb(wa.size());
        // Flag 0 writes the 04 form, 2 * size + 1 bytes: 65 for P-256 and 97 for P-384. One side
        // exports the result stored in its context, the other an explicit point with no context at
        // all.
        ASSERT_EQ(CryptNistExportPoint(a.get(), nullptr, 0, wa.data(), int(wa.size())), int(wa.size()));
        ASSERT_EQ(CryptNistExportPoint(nullptr, &pb, 0, wb.data(), int(wb.size())), int(wb.size()));
        EXPECT_EQ(wa[0], 0x04);
        CryptNistPointT ia, ib;
        ASSERT_EQ(CryptNistImportPoint(&ia, wa.data(), int(wa.size())), 0);
        ASSERT_EQ(CryptNistImportPoint(&ib, wb.data(), int(wb.size())), 0);
        ASSERT_EQ(Multiply(a.get(), &ib, &sa), 0);
        ASSERT_EQ(Multiply(b.get(), &ia, &sb), 0);
        Bytes xa(static_cast<size_t>(size)), xb(static_cast<size_t>(size));
        ASSERT_EQ(CryptNistExportPoint(a.get(), nullptr, 1, xa.data(), size), size);
        ASSERT_EQ(CryptNistExportPoint(b.get(), &sb, 1, xb.data(), size), size);
        EXPECT_EQ(xa, xb);
        // Equal secrets alone would also be met by two buffers that were never filled, so an
        // all-zero result is ruled out too.
        EXPECT_NE(xa, Bytes(size_t(size), 0));

        // One byte short: -1 and nothing written.
        Bytes small(size_t(size - 1), 0xAA);
        EXPECT_EQ(CryptNistExportPoint(a.get(), nullptr, 1, small.data(), size - 1), -1);
        EXPECT_EQ(small, Bytes(size_t(size - 1), 0xAA));
        // The full point needs 2 * size + 1 bytes, so this buffer is again exactly one byte short.
        EXPECT_EQ(CryptNistExportPoint(a.get(), nullptr, 0, wa.data(), 2 * size), -1);
        // A coordinate whose top words are zero keeps the curve's width.
        CryptNistPointT tiny;
        CryptBnInitSet(&tiny.x, 1);
        CryptBnInitSet(&tiny.y, 2);
        EXPECT_EQ(CryptNistExportPoint(a.get(), &tiny, 1, xa.data(), size), size);
        EXPECT_EQ(ToHex(xa), std::string(size_t(2 * size - 2), '0') + "01");

        // Compressed forms and malformed lengths are refused; the point stays.
        for (uint8_t first : {0x02, 0x03, 0x00}) {
            wa[0] = first;
            CryptNistPointT kept = ia;
            EXPECT_EQ(CryptNistImportPoint(&kept, wa.data(), int(wa.size())), -1);
            EXPECT_EQ(Hex(kept, size), Hex(ia, size));
        }
        // Restores the valid first byte, so that only the length is wrong in the two calls below.
        wa[0] = 0x04;
        EXPECT_EQ(CryptNistImportPoint(&ia, wa.data(), int(wa.size()) - 1), -1);
        EXPECT_EQ(CryptNistImportPoint(&ia, wa.data(), 1), -1);

        // A peer point off the curve, and the point at infinity, are refused.
        CryptNistPointT off = ib;
        CryptBnIncrement(&off.y);
        EXPECT_EQ(CryptNistMakeSecret(a.get(), &off, &sa, nullptr), -1);
        CryptNistPointT inf;
        CryptBnInitSet(&inf.x, 0);
        CryptBnInitSet(&inf.y, 0);
        EXPECT_EQ(CryptNistMakeSecret(a.get(), &inf, &sa, nullptr), -1);
        // A key of n puts the result at infinity: a failure, never a zero secret.
        auto nKey = Dh(group);
        // The scalar is set directly, because init draws keys only below n.
        nKey->scalar = nKey->n;
        CryptNistPointT none;
        EXPECT_EQ(Multiply(nKey.get(), nullptr, &none), -1);
        EXPECT_EQ(Multiply(nKey.get(), &ib, &none), -1);
        CryptNistRelease(nKey.get());
        CryptNistRelease(a.get());
        CryptNistRelease(b.get());
    }
    // A refused init has to leave the context in a state where MakePublic returns -1 and release
    // can still be called. The same object goes through all the unsupported groups in turn.
    CryptNistT bad;
    for (int group : {0, 22, 25, 29, 30}) {
        EXPECT_EQ(CryptNistDhInit(&bad, group), -1);
        EXPECT_EQ(CryptNistDsaInit(&bad, group), -1);
        EXPECT_EQ(CryptNistMakePublic(&bad, nullptr, nullptr), -1);
        CryptNistRelease(&bad);
    }
}

TEST(CryptNist, InitDrawsKeysBelowTheOrder) {
    for (int group : {23, 24}) {
        CryptNistT a, b;
        ASSERT_EQ(CryptNistDhInit(&a, group), 0);
        ASSERT_EQ(CryptNistDhInit(&b, group), 0);
        // Two separate draws must differ. A chance collision among keys of this size is not a
        // practical concern.
        EXPECT_NE(Hex(a.scalar, Size(group)), Hex(b.scalar, Size(group)));
        for (const CryptNistT* c : {&a, &b}) {
            // Together with the comparison below, this puts the key in [1, n - 1]. Zero or n would
            // put every public key at infinity.
            EXPECT_GT(CryptBnBitLength(&c->scalar), 0);
            EXPECT_LT(CryptBnCompare(&c->scalar, &c->n), 0);
        }
    }
}

// P-384 runs in slices: 1 on every call but the last, which gives the one-call
// result; the window table lives only during the multiplication, and its failed
// allocation is an error. P-256 is done in one call without allocating.
TEST(CryptNist, P384RunsInSlices) {
    auto ctx = Dh(24);
    // A copy of the drawn key, so the generic check below does not depend on what the
    // multiplication does to its context.
    const CryptBnT d = ctx->scalar;
    CryptNistPointT pub;
    uint32_t elapsed = 0;
    int calls = 0, rc;
    // calls counts only the unfinished slices, not the last one, so it is one less than the count
    // Multiply reports for the same work.
    while ((rc = CryptNistMakePublic(ctx.get(), &pub, &elapsed)) == 1) {
        ++calls;
        // Checked between slices: exactly one block, the window table, may be live while the
        // multiplication is in progress.
        EXPECT_EQ(cryptest::LiveBlocks(kMemNist), 1);
        ASSERT_LT(calls, 100);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_GE(calls, 8);
    EXPECT_EQ(cryptest::LiveBlocks(kMemNist), 0);
    // The time handed to the caller is the one kept in the context, still readable after the last
    // slice.
    EXPECT_EQ(elapsed, ctx->elapsed_us);
    CryptNistT c;
    ASSERT_EQ(CryptNistDsaInit(&c, 24), 0);
    EXPECT_EQ(Hex(pub, 48), Hex(GenericMult(c, d, c.g), 48));

    // Abandoned half-way: release frees the table.
    auto other = Dh(24);
    // A null output pointer is accepted. One slice is enough to have the table allocated and the
    // work unfinished.
    ASSERT_EQ(CryptNistMakePublic(other.get(), nullptr, nullptr), 1);
    EXPECT_EQ(cryptest::LiveBlocks(kMemNist), 1);
    CryptNistRelease(other.get());
    EXPECT_EQ(cryptest::LiveBlocks(kMemNist), 0);

    {
        // Allocations under this tag fail until the closing brace. Creating the context inside the
        // block still has to succeed, so init may not allocate under the tag; the failure appears
        // only once the multiplication starts.
        cryptest::FailingAllocations failing(kMemNist);
        auto f = Dh(24);
        // Filled with a known point beforehand, so that a partial write on failure would show.
        CryptNistPointT out = pub;
        EXPECT_EQ(Multiply(f.get(), nullptr, &out), -1);
        EXPECT_EQ(Hex(out, 48), Hex(pub, 48));  // untouched
        CryptBnT sig[2];
        const Bytes hash(48, 1);
        EXPECT_EQ(Sign(24, d, hash, sig), -1);
        CryptBnT fake[2];
        CryptBnInitSet(&fake[0], 5);
        CryptBnInitSet(&fake[1], 7);
        EXPECT_EQ(Verify(24, pub, hash, fake), -1);
        CryptNistRelease(f.get());
    }

    // The total number of allocations is compared, not the live blocks, so a block allocated and
    // freed within one call would be noticed as well.
    const int allocations = cryptest::AllocationCount(kMemNist);
    auto p256 = Dh(23);
    // Called directly instead of through Multiply, so a result of 1 would fail the test: P-256 has
    // to finish in a single call.
    EXPECT_EQ(CryptNistMakePublic(p256.get(), &pub, nullptr), 0);
    CryptBnT sig[2];
    EXPECT_EQ(Sign(23, p256->scalar, Bytes(32, 3), sig), 0);
    EXPECT_EQ(Verify(23, pub, Bytes(32, 3), sig), 0);
    EXPECT_EQ(cryptest::AllocationCount(kMemNist), allocations);
}

// ---- ECDSA.

// k, r and s by an independent RFC 6979 in python over the keys and messages of
// RFC 6979 A.2.5 and A.2.6, every hash; the SHA-256 results also as printed there.
TEST(CryptNist, Rfc6979Signatures) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    // The script uses python integers, hashlib and hmac, with its own point arithmetic, so it
    // shares no code with the library. bits2int keeps the leftmost bits of a digest longer than
    // the order: for SHA-512 on P-256 it shifts right by 512 - 256 = 256 bits. A shorter digest,
    // such as SHA-1, is used as it is.
    const auto run = RunPython(R"PY(
import hashlib, hmac
curves = {
  23: (2**256 - 2**224 + 2**192 + 2**96 - 1,
       0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551,
       0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
       0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5,
       0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721),
  24: (2**384 - 2**128 - 2**96 + 2**32 - 1,
       0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973,
       0xaa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7,
       0x3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f,
       0x6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5)}
def add(P, Q, p):
    if P is None: return Q
    if Q is None: return P
    if P[0] == Q[0] and (P[1] + Q[1]) % p == 0: return None
    if P == Q: l = (3 * P[0] * P[0] - 3) * pow(2 * P[1], -1, p) % p
    else: l = (Q[1] - P[1]) * pow(Q[0] - P[0], -1, p) % p
    x = (l * l - P[0] - Q[0]) % p
    return (x, (l * (P[0] - x) - P[1]) % p)
def mul(k, P, p):
    R = None
    for bit in bin(k)[2:]:
        R = add(R, R, p)
        if bit == '1': R = add(R, P, p)
    return R
for group, (p, q, gx, gy, x) in curves.items():
    qlen = q.bit_length(); rlen = (qlen + 7) // 8
    def bits2int(b):
        v = int.from_bytes(b, 'big')
        return v >> (len(b) * 8 - qlen) if len(b) * 8 > qlen else v
    for name in ['sha1', 'sha224', 'sha256', 'sha384', 'sha512']:
        for msg in [b'sample', b'test']:
            hf = getattr(hashlib, name)
            h = hf(msg).digest()
            mac = lambda K, data: hmac.new(K, data, hf).digest()
            V = b'\x01' * len(h); K = b'\x00' * len(h)
            xo = x.to_bytes(rlen, 'big'); ho = (bits2int(h) % q).to_bytes(rlen, 'big')
            K = mac(K, V + b'\x00' + xo + ho); V = mac(K, V)
            K = mac(K, V + b'\x01' + xo + ho); V = mac(K, V)
            while True:
                T = b''
                while len(T) < rlen:
                    V = mac(K, V); T += V
                k = bits2int(T)
                if 1 <= k < q: break
                K = mac(K, V + b'\x00'); V = mac(K, V)
            r = mul(k, (gx, gy), p)[0] % q
            s = pow(k, -1, q) * (bits2int(h) + r * x) % q
            print(group, '%x' % x, h.hex(), '%0*x' % (2 * rlen, r), '%0*x' % (2 * rlen, s))
)PY");
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    std::string group, key, hash, r, s;
    int count = 0;
    std::vector<std::string> seen;
    while (lines >> group >> key >> hash >> r >> s) {
        SCOPED_TRACE(group + " " + hash);
        const int g = std::stoi(group);
        CryptBnT sig[2];
        const Bytes h = FromHex(hash);
        // The digest length alone has to lead the signer to the right HMAC hash. With another hash
        // the nonce would differ, and so would r.
        ASSERT_EQ(Sign(g, Bn(key), h, sig), 0);
        EXPECT_EQ(Hex(sig[0], Size(g)), r);
        EXPECT_EQ(Hex(sig[1], Size(g)), s);
        seen.push_back(r + s);
        ++count;
    }
    // 2 curves, 5 hashes and 2 messages make 20 lines. The loop above ends quietly at the first
    // short line, so this is what catches truncated output.
    EXPECT_EQ(count, 20);
    // The round trip through bytes turns the upper-case printed values into the lower case of the
    // python output. These comparisons guard against a mistake in the oracle itself, since the
    // values do not come from it.
    auto has = [&](const std::string& rs) {
        return std::find(seen.begin(), seen.end(), Quarn::Test::ToHex(FromHex(rs))) != seen.end();
    };
    // SHA-256, "sample" and "test", P-256; SHA-256 "sample", P-384.
    EXPECT_TRUE(
            has("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
                "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"));
    EXPECT_TRUE(
            has("F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
                "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"));
    EXPECT_TRUE(
            has("21B13D1E013C7FA1392D03C5F99AF8B30C570C6F98D4EA8E354B63A21D3DAA33BDE1E888E63355D92FA2B3C36D8FB2CD"
                "F3AA443FB107745BF4BD77CB3891674632068A10CA67E3D45DB2266FA7D1FEEBEFDC63ECCD1AC42EC0CB8668A4FA0AB0"));
}

// Ours verify with python3-cryptography and openssl dgst -verify; python's verify
// with ours; one changed bit of the hash, r or s fails.
TEST(CryptNist, SignaturesCrossCheckWithPythonAndOpenssl) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    QUARN_REQUIRE_TOOL("openssl");
    TempDir dir;
    // For each line the script verifies our signature, then writes the public key, the DER
    // signature and the message to files for openssl. It signs the same message with a new key of
    // its own and prints that key and signature for the reverse check.
    const char* oracle = R"PY(
import sys
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives import hashes, serialization as s
from cryptography.exceptions import InvalidSignature
out = sys.argv[1]
for i, line in enumerate(sys.stdin):
    group, x, y, msg, r, sg = line.split()
    curve, h, size = (ec.SECP256R1(), hashes.SHA256(), 32) if group == '23' else (ec.SECP384R1(), hashes.SHA384(), 48)
    pub = ec.EllipticCurvePublicNumbers(int(x, 16), int(y, 16), curve).public_key()
    der = utils.encode_dss_signature(int(r, 16), int(sg, 16))
    m = bytes.fromhex(msg)
    try:
        pub.verify(der, m, ec.ECDSA(h)); ok = 'ok'
    except InvalidSignature:
        ok = 'bad'
    open('%s/pub%d.pem' % (out, i), 'wb').write(pub.public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))
    open('%s/sig%d.der' % (out, i), 'wb').write(der)
    open('%s/msg%d' % (out, i), 'wb').write(m)
    theirs = ec.generate_private_key(curve)
    tr, ts = utils.decode_dss_signature(theirs.sign(m, ec.ECDSA(h)))
    n = theirs.public_key().public_numbers()
    print(ok, ' '.join('%0*x' % (2 * size, v) for v in (n.x, n.y, tr, ts)))
)PY";
    std::mt19937_64 rng(6979);
    const std::vector<int> groups{23, 23, 24};
    std::string input;
    std::vector<Bytes> messages;
    for (int group : groups) {
        auto key = Dh(group);
        CryptNistPointT pub;
        ASSERT_EQ(Multiply(key.get(), nullptr, &pub), 0);
        // Between 1 and 200 bytes. The message must not be empty: its hex is one field of a
        // space-separated line, and an empty field would vanish in python's split and leave five
        // values where six are expected.
        Bytes m(size_t(1 + rng() % 200));
        for (auto& b : m) b = uint8_t(rng());
        // The script uses the same pairs, SHA-256 with P-256 and SHA-384 with P-384. Changing one
        // side alone breaks every check.
        const Bytes hash = Digest(group == 23 ? CRYPT_HASH_SHA256 : CRYPT_HASH_SHA384, m);
        CryptBnT sig[2], again[2];
        // The nonce is derived from the key and the hash, so signing the same input twice must
        // give identical r and s.
        ASSERT_EQ(Sign(group, key->scalar, hash, sig), 0);
        ASSERT_EQ(Sign(group, key->scalar, hash, again), 0);
        EXPECT_EQ(Hex(sig[0], Size(group)) + Hex(sig[1], Size(group)),
                  Hex(again[0], Size(group)) + Hex(again[1], Size(group)));  // deterministic
        EXPECT_EQ(Verify(group, pub, hash, sig), 0);
        input += std::to_string(group) + " " + Hex(pub.x, Size(group)) + " " + Hex(pub.y, Size(group)) + " " +
                 ToHex(m) + " " + Hex(sig[0], Size(group)) + " " + Hex(sig[1], Size(group)) + "\n";
        // Kept because the python signatures checked below are over these same messages.
        messages.push_back(m);
        CryptNistRelease(key.get());
    }
    const auto run = RunPython(oracle, {dir.path()}, input);
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    for (size_t i = 0; i < groups.size(); ++i) {
        const int group = groups[i], size = Size(group);
        SCOPED_TRACE(group);
        std::string ok, x, y, r, s;
        ASSERT_TRUE(lines >> ok >> x >> y >> r >> s);
        EXPECT_EQ(ok, "ok");
        // openssl hashes the message file itself, so this also confirms our digest, not only the
        // signature over it.
        const auto dgst = RunCommand({"openssl", "dgst", group == 23 ? "-sha256" : "-sha384", "-verify",
                                      dir / ("pub" + std::to_string(i) + ".pem"), "-signature",
                                      dir / ("sig" + std::to_string(i) + ".der"), dir / ("msg" + std::to_string(i))});
        EXPECT_TRUE(dgst.ok()) << dgst.out << dgst.err;

        const CryptNistPointT theirs = Point(x, y);
        Bytes hash = Digest(group == 23 ? CRYPT_HASH_SHA256 : CRYPT_HASH_SHA384, messages[i]);
        CryptBnT sig[2] = {Bn(r), Bn(s)};
        EXPECT_EQ(Verify(group, theirs, hash, sig), 0);
        // Part 0 flips a bit of the hash, part 1 one of r and part 2 one of s. Each round starts
        // from fresh copies, so exactly one bit differs from the valid input.
        for (int part = 0; part < 3; ++part) {
            Bytes h = hash;
            CryptBnT changed[2] = {sig[0], sig[1]};
            if (part == 0) h[size_t(rng() % h.size())] ^= uint8_t(1u << (rng() % 8));
            else changed[part - 1].words[rng() % 4] ^= uint64_t(1) << (rng() % 64);
            EXPECT_EQ(Verify(group, theirs, h, changed), -1) << part;
        }
        (void)size;
    }
}

// r and s outside [1, n - 1], keys off the curve, hash lengths that name no hash;
// a context reused for a second signature draws a new nonce.
TEST(CryptNist, RefusesOutOfRangeSignaturesKeysAndHashes) {
    for (int group : {23, 24}) {
        SCOPED_TRACE(group);
        auto key = Dh(group);
        CryptNistPointT pub;
        ASSERT_EQ(Multiply(key.get(), nullptr, &pub), 0);
        const Bytes hash(size_t(Size(group)), 0x5c);
        CryptBnT sig[2];
        ASSERT_EQ(Sign(group, key->scalar, hash, sig), 0);
        // Shows that key, hash and signature are good together, so each refusal below comes from
        // the one thing that was changed.
        ASSERT_EQ(Verify(group, pub, hash, sig), 0);
        CryptNistT c;
        ASSERT_EQ(CryptNistDsaInit(&c, group), 0);
        CryptBnT zero, nPlusR;
        CryptBnInitSet(&zero, 0);
        // Subtracting zero serves as a copy of n, to which r is then added.
        CryptBnSubtract(&nPlusR, &c.n, &zero);
        CryptBnAccumulate(&nPlusR, &sig[0]);  // r + n: same residue, out of range
        // Each pair breaks the range for one value and keeps the other valid. The last one would
        // pass if the verifier reduced r modulo n before checking it, and a second signature would
        // then exist for the same message.
        const std::vector<std::pair<CryptBnT, CryptBnT>> bad{
                {zero, sig[1]}, {sig[0], zero}, {c.n, sig[1]}, {sig[0], c.n}, {nPlusR, sig[1]}};
        for (const auto& [r, s] : bad) {
            CryptBnT b[2] = {r, s};
            EXPECT_EQ(Verify(group, pub, hash, b), -1);
        }
        CryptBnT negative[2] = {sig[0], sig[1]};
        // The magnitude stays in range, so the verifier has to look at the sign as well.
        negative[1].sign = -1;
        EXPECT_EQ(Verify(group, pub, hash, negative), -1);
        CryptNistPointT off = pub;
        CryptBnIncrement(&off.x);
        EXPECT_EQ(Verify(group, off, hash, sig), -1);
        CryptNistPointT big = pub;
        // The reduced y would lie on the curve, so this must be refused for its range and not by
        // the curve equation.
        CryptBnAccumulate(&big.y, &c.p);  // y + p: congruent but not canonical
        EXPECT_EQ(Verify(group, big, hash, sig), -1);

        for (int length : {0, 1, 15, 24, 33, 63, 65}) {
            const Bytes odd(size_t(length) + 1, 0x11);
            CryptBnT out[2];
            // A marker value: the output must still hold 77 after the refusal, so a failed call
            // leaves the caller's signature untouched.
            CryptBnInitSet(&out[0], 77);
            EXPECT_EQ(Sign(group, key->scalar, Bytes(odd.begin(), odd.begin() + length), out), -1) << length;
            EXPECT_EQ(out[0].words[0], 77u);
        }
        // All six lengths work on both curves, including a digest longer than the order, such as
        // 64 bytes on P-256, and one much shorter, such as 16 bytes.
        for (int length : {16, 20, 28, 32, 48, 64}) {
            const Bytes h(size_t(length), 0x33);
            CryptBnT out[2];
            ASSERT_EQ(Sign(group, key->scalar, h, out), 0) << length;
            EXPECT_EQ(Verify(group, pub, h, out), 0) << length;
        }
        // The private key must lie in [1, n - 1], and these are the values just outside each end.
        EXPECT_EQ(Sign(group, zero, hash, sig), -1);
        EXPECT_EQ(Sign(group, c.n, hash, sig), -1);

        // Two signatures on one context without a new init: the second is the one a
        // fresh context gives, not one made with the first nonce.
        const Bytes other(size_t(Size(group)), 0x77);
        CryptBnT first[2], second[2], fresh[2];
        int rc;
        // The first signature leaves its state in c. The second loop starts on the same context
        // with another hash and no init between them.
        while ((rc = CryptNistSign(&c, &key->scalar, hash.data(), int(hash.size()), first, nullptr)) == 1) {}
        ASSERT_EQ(rc, 0);
        while ((rc = CryptNistSign(&c, &key->scalar, other.data(), int(other.size()), second, nullptr)) == 1) {}
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(Sign(group, key->scalar, other, fresh), 0);
        // r depends only on the nonce, being the x coordinate of k G modulo n, so comparing r is
        // enough to compare nonces. Two different hashes signed with one nonce would let anyone
        // solve for the private key.
        EXPECT_EQ(Hex(second[0], Size(group)), Hex(fresh[0], Size(group)));
        EXPECT_NE(Hex(second[0], Size(group)), Hex(first[0], Size(group)));
        CryptNistRelease(&c);
        CryptNistRelease(key.get());
    }
}

// ---- Wycheproof.

struct WycheproofShard {
    const char* file;
    int group;
    // A case runs in this shard when its running index modulo shards equals shard. Taken together,
    // the shards from 0 to shards - 1 cover each case exactly once.
    int shard, shards;
};

// googletest needs names that are unique within a suite and made of letters, digits and
// underscores. A file with one shard gets just "p256", the others "p384_0", "p384_1" and so on.
std::string ShardName(const testing::TestParamInfo<WycheproofShard>& info) {
    return std::string(info.param.group == 23 ? "p256" : "p384") +
           (info.param.shards > 1 ? "_" + std::to_string(info.param.shard) : "");
}

// P-384 runs on the generic big-number arithmetic: its files come in shards that
// each finish in seconds. ECDH takes the cases whose public key is the curve's
// plain SubjectPublicKeyInfo (the point is its last bytes); the other encodings
// test a key reader.
class CryptNistEcdhWycheproof : public testing::TestWithParam<WycheproofShard> {};

TEST_P(CryptNistEcdhWycheproof, Vectors) {
    const WycheproofShard& p = GetParam();
    LOAD_WYCHEPROOF(doc, p.file);
    const std::string prefix = p.group == 23 ? "3059301306072a8648ce3d020106082a8648ce3d030107034200"
                                             : "3076301006072a8648ce3d020106052b81040022036200";
    // Hex digits in an uncompressed point: 2 * 65 = 130 for P-256 and 2 * 97 = 194 for P-384.
    const size_t pointHex = size_t(2 * (2 * Size(p.group) + 1));
    int index = 0, checked = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            const std::string pub = t["public"], result = t["result"];
            // Total length and prefix together fix the encoding, so what follows the prefix is
            // exactly one point. Skipped cases do not advance index.
            if (pub.size() != prefix.size() + pointHex || pub.compare(0, prefix.size(), prefix) != 0) continue;
            // The test on the result comes first, so "acceptable" cases are left out without using
            // up an index. With 24 shards, shard 3 runs the remaining cases 3, 27, 51 and so on.
            // All shards must apply the same filters in the same order, or cases would be lost or
            // run twice.
            if (result == "acceptable" || index++ % p.shards != p.shard) continue;
            SCOPED_TRACE(t["tcId"].get<int>());
            const Bytes point = FromHex(pub.substr(prefix.size()));
            auto ctx = Dh(p.group, t["private"]);
            CryptNistPointT peer, out;
            // A refused import and a failed multiplication both leave this value. An invalid
            // vector may be stopped at either step.
            std::string got = "refused";
            if (CryptNistImportPoint(&peer, point.data(), int(point.size())) == 0 &&
                Multiply(ctx.get(), &peer, &out) == 0) {
                Bytes x(static_cast<size_t>(Size(p.group)));
                CryptNistExportPoint(ctx.get(), nullptr, 1, x.data(), int(x.size()));
                got = ToHex(x);
            }
            EXPECT_EQ(got, result == "valid" ? t["shared"].get<std::string>() : "refused") << t["comment"];
            CryptNistRelease(ctx.get());
            ++checked;
        }
    }
    // A shard that selects nothing would pass without testing anything, for example if the prefix
    // no longer matched the file or there were more shards than cases.
    EXPECT_GT(checked, 0);
}

// The shard numbers must run from 0 to shards - 1 with the same total in each entry. A gap would
// silently drop cases.
std::vector<WycheproofShard> EcdhShards() {
    std::vector<WycheproofShard> v{{"ecdh_secp256r1_test.json", 23, 0, 1}};
    for (int i = 0; i < 24; ++i) v.push_back({"ecdh_secp384r1_test.json", 24, i, 24});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Files, CryptNistEcdhWycheproof, testing::ValuesIn(EcdhShards()), ShardName);

// The P1363 files: r and s are the two halves of the signature.
class CryptNistEcdsaWycheproof : public testing::TestWithParam<WycheproofShard> {};

TEST_P(CryptNistEcdsaWycheproof, Vectors) {
    const WycheproofShard& p = GetParam();
    LOAD_WYCHEPROOF(doc, p.file);
    const int size = Size(p.group);
    int index = 0, checked = 0;
    for (const auto& group : doc["testGroups"]) {
        const Bytes key = FromHex(group["publicKey"]["uncompressed"].get<std::string>());
        CryptNistPointT q;
        // Every group key in these files has to import. A failure ends this shard at once, since
        // no case of the group could be judged without the key.
        ASSERT_EQ(CryptNistImportPoint(&q, key.data(), int(key.size())), 0);
        const CryptHashType type = group["sha"] == "SHA-256" ? CRYPT_HASH_SHA256 : CRYPT_HASH_SHA384;
        for (const auto& t : group["tests"]) {
            const std::string result = t["result"];
            // Same selection as in the ECDH test. index runs on across the groups, so the cases
            // are spread over the whole file.
            if (result == "acceptable" || index++ % p.shards != p.shard) continue;
            SCOPED_TRACE(t["tcId"].get<int>());
            const Bytes sig = FromHex(t["sig"].get<std::string>());
            int rc = -1;
            // A signature of any other length cannot be split into two halves of the curve's
            // width. It keeps the -1 and counts as refused without calling Verify.
            if (int(sig.size()) == 2 * size) {
                CryptBnT rs[2];
                CryptBnInitFromBytes(&rs[0], -1, sig.data(), size);
                CryptBnInitFromBytes(&rs[1], -1, sig.data() + size, size);
                rc = Verify(p.group, q, Digest(type, FromHex(t["msg"].get<std::string>())), rs);
            }
            // Only "valid" expects 0. Every other case left after the filter has to be refused
            // with exactly -1, so a run that stops at the call cap with 1 fails too.
            EXPECT_EQ(rc, result == "valid" ? 0 : -1) << t["comment"];
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// P-384 is split into 12 shards here, against 24 for ECDH. The numbering has to be complete in the
// same way.
std::vector<WycheproofShard> EcdsaShards() {
    std::vector<WycheproofShard> v{{"ecdsa_secp256r1_sha256_p1363_test.json", 23, 0, 1}};
    for (int i = 0; i < 12; ++i) v.push_back({"ecdsa_secp384r1_sha384_p1363_test.json", 24, i, 12});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Files, CryptNistEcdsaWycheproof, testing::ValuesIn(EcdsaShards()), ShardName);

}  // namespace
