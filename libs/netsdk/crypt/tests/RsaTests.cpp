// RSA on keys from openssl genpkey: the raw operations against python's pow, our
// blocks opened and verified by openssl, the budgeted steps, and the refusals.

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/crypt/CryptRsa.h>

#include "TestMemoryHooks.h"
#include "WycheproofTools.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <map>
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

constexpr std::int32_t kMemRsa = TolmFourCc("crsa");

// Prints the key's parts, then lines "x x^e x^d" (modulus-length hex) for x in
// n - 1, 0, 1, random values and the e-th power of the smaller prime.
const char* kKeyOracle = R"PY(
import sys, random
from cryptography.hazmat.primitives import serialization
key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)
pn = key.private_numbers(); pub = pn.public_numbers; n = pub.n
L = (n.bit_length() + 7) // 8
def b(x, l=None): return x.to_bytes(l or max(1, (x.bit_length() + 7) // 8), 'big').hex()
print(b(n), b(pub.e), b(pn.p), b(pn.q), b(pn.dmp1), b(pn.dmq1), b(pn.iqmp))
random.seed(int(sys.argv[2]))
for x in [n - 1, 0, 1] + [random.randrange(n) for _ in range(int(sys.argv[3]))]:
    print(b(x, L), b(pow(x, pub.e, n), L), b(pow(x, pn.d, n), L))
# A result between the primes: m1 - m2 is a negative multiple of p.
s = min(pn.p, pn.q)
print(b(pow(s, pub.e, n), L), b(pow(pow(s, pub.e, n), pub.e, n), L), b(s, L))
)PY";

struct Sample {
    Bytes x, public_result, private_result;
};

struct Key {
    std::string pem, pub;
    Bytes n, e, p, q, dp, dq, qinv;
    std::vector<Sample> samples;
    int k() const { return int(n.size()); }
};

// One key per size for the whole process (each test runs in a process of its own,
// so a size is generated only where it is used).
const Key& GetKey(int bits) {
    static TempDir dir("rsa-keys");
    static std::map<int, std::unique_ptr<Key>> keys;
    auto& slot = keys[bits];
    if (slot) return *slot;
    slot = std::make_unique<Key>();
    Key& key = *slot;
    key.pem = dir / ("key" + std::to_string(bits) + ".pem");
    key.pub = dir / ("pub" + std::to_string(bits) + ".pem");
    const auto gen = RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                 "rsa_keygen_bits:" + std::to_string(bits), "-out", key.pem});
    EXPECT_TRUE(gen.ok()) << gen.err;
    const auto pub = RunCommand({"openssl", "pkey", "-in", key.pem, "-pubout", "-out", key.pub});
    EXPECT_TRUE(pub.ok()) << pub.err;
    const auto oracle = RunPython(kKeyOracle, {key.pem, std::to_string(bits), bits >= 4096 ? "1" : "3"});
    EXPECT_TRUE(oracle.ok()) << oracle.err;
    std::istringstream in(oracle.out);
    std::string n, e, p, q, dp, dq, qinv;
    in >> n >> e >> p >> q >> dp >> dq >> qinv;
    key.n = FromHex(n);
    key.e = FromHex(e);
    key.p = FromHex(p);
    key.q = FromHex(q);
    key.dp = FromHex(dp);
    key.dq = FromHex(dq);
    key.qinv = FromHex(qinv);
    std::string x, xe, xd;
    while (in >> x >> xe >> xd) key.samples.push_back({FromHex(x), FromHex(xe), FromHex(xd)});
    return key;
}

void SetPublic(CryptRsaT* ctx, const Key& key) {
    ASSERT_EQ(CryptRsaSetPublicKey(ctx, key.n.data(), key.k(), key.e.data(), int(key.e.size())), 0);
}

void SetPrivate(CryptRsaT* ctx, const Key& key) {
    ASSERT_EQ(CryptRsaSetPrivateKey(ctx, key.k(), key.p.data(), int(key.p.size()), key.q.data(), int(key.q.size()),
                                    key.dp.data(), int(key.dp.size()), key.dq.data(), int(key.dq.size()),
                                    key.qinv.data(), int(key.qinv.size())),
              0);
}

Bytes Result(const CryptRsaT& ctx) { return Bytes(ctx.block, ctx.block + ctx.modulus_length); }

Bytes Operate(CryptRsaT* ctx, const Bytes& input) {
    EXPECT_EQ(CryptRsaSetRawBlock(ctx, input.data(), int(input.size())), 0);
    EXPECT_EQ(CryptRsaCompute(ctx, 0), 0);
    return Result(*ctx);
}

bool Ready() {
    return !Quarn::Test::FindTool("openssl").empty() && !Quarn::Test::FindTool(Quarn::Test::kPython).empty();
}

#define REQUIRE_ORACLES()                                                             \
    do {                                                                              \
        if (!Ready()) GTEST_SKIP() << "tools required: openssl and /usr/bin/python3"; \
    } while (0)

class CryptRsaKeySizes : public testing::TestWithParam<int> {};

TEST_P(CryptRsaKeySizes, RawOperationsMatchPythonPow) {
    REQUIRE_ORACLES();
    const Key& key = GetKey(GetParam());
    ASSERT_FALSE(key.samples.empty());
    auto ctx = std::make_unique<CryptRsaT>();
    for (const Sample& s : key.samples) {
        SCOPED_TRACE(ToHex(s.x).substr(0, 16));
        SetPublic(ctx.get(), key);
        EXPECT_EQ(ToHex(Operate(ctx.get(), s.x)), ToHex(s.public_result));
        SetPrivate(ctx.get(), key);
        EXPECT_EQ(ToHex(Operate(ctx.get(), s.x)), ToHex(s.private_result));
    }
    EXPECT_EQ(cryptest::LiveBlocks(kMemRsa), 0);  // every table freed as its exponentiation ended
}

INSTANTIATE_TEST_SUITE_P(Bits, CryptRsaKeySizes, testing::Values(1024, 2048, 4096));

// Our type 2 block opens with openssl; the private operation on the cipher text
// gives back the very block we built.
TEST(CryptRsa, EncryptionBlockOpensWithOpenssl) {
    REQUIRE_ORACLES();
    const Key& key = GetKey(1024);
    TempDir dir;
    auto pub = std::make_unique<CryptRsaT>();
    auto priv = std::make_unique<CryptRsaT>();
    for (int length : {0, 1, 48, key.k() - 11}) {
        SCOPED_TRACE(length);
        const Bytes message(size_t(length), uint8_t(0x41 + length % 26));
        SetPublic(pub.get(), key);
        ASSERT_EQ(CryptRsaPadEncrypt(pub.get(), message.data(), length), 0);
        const Bytes block = Result(*pub);
        ASSERT_EQ(CryptRsaCompute(pub.get(), 0), 0);
        const Bytes cipher = Result(*pub);

        Quarn::Test::WriteFile(dir / "ct", std::string(cipher.begin(), cipher.end()));
        const auto opened = RunCommand({"openssl", "pkeyutl", "-decrypt", "-inkey", key.pem, "-in", dir / "ct"});
        ASSERT_TRUE(opened.ok()) << opened.err;
        EXPECT_EQ(opened.out, std::string(message.begin(), message.end()));

        SetPrivate(priv.get(), key);
        EXPECT_EQ(ToHex(Operate(priv.get(), cipher)), ToHex(block));
    }
}

// Zero bytes of the random fill are replaced, so the padding never ends early.
TEST(CryptRsa, EncryptionPaddingHasNoZeroByte) {
    REQUIRE_ORACLES();
    const Key& key = GetKey(1024);
    auto ctx = std::make_unique<CryptRsaT>();
    SetPublic(ctx.get(), key);
    const int k = key.k(), m = 16;
    const Bytes message(m, 0);
    // About one byte in 256 of the fill comes out zero: 200 blocks meet many of them.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(CryptRsaPadEncrypt(ctx.get(), message.data(), m), 0);
        ASSERT_EQ(ctx->block[0], 0x00);
        ASSERT_EQ(ctx->block[1], 0x02);
        for (int j = 2; j < k - m - 1; ++j) ASSERT_NE(ctx->block[j], 0) << "byte " << j;
        ASSERT_EQ(ctx->block[k - m - 1], 0x00);
    }
}

// A type 1 block over a SHA-256 DigestInfo, through the private operation,
// verifies with openssl; the public operation gives the block back.
TEST(CryptRsa, SignatureVerifiesWithOpenssl) {
    REQUIRE_ORACLES();
    const Key& key = GetKey(2048);
    TempDir dir;
    const std::string message = "signed by the crypto tests";
    CryptHashCtxT hash;
    ASSERT_EQ(CryptHashInit(&hash, CRYPT_HASH_SHA256), 0);
    CryptHashUpdate(&hash, message.data(), int(message.size()));
    CryptHashFinal(&hash);
    Bytes info = FromHex("3031300d060960864801650304020105000420");
    info.insert(info.end(), hash.digest, hash.digest + 32);

    auto ctx = std::make_unique<CryptRsaT>();
    SetPrivate(ctx.get(), key);
    ASSERT_EQ(CryptRsaPadSign(ctx.get(), info.data(), int(info.size())), 0);
    const Bytes block = Result(*ctx);
    ASSERT_EQ(CryptRsaCompute(ctx.get(), 16 * 1000), 0);
    const Bytes signature = Result(*ctx);

    Quarn::Test::WriteFile(dir / "msg", message);
    Quarn::Test::WriteFile(dir / "sig", std::string(signature.begin(), signature.end()));
    const auto verify =
            RunCommand({"openssl", "dgst", "-sha256", "-verify", key.pub, "-signature", dir / "sig", dir / "msg"});
    EXPECT_TRUE(verify.ok()) << verify.out << verify.err;

    SetPublic(ctx.get(), key);
    EXPECT_EQ(ToHex(Operate(ctx.get(), signature)), ToHex(block));
}

// Budget 1 takes one call per window step and gives the budget-0 result; a
// budget that runs out where m1 ends goes on with m2 in the next call.
TEST(CryptRsa, BudgetedStepsGiveTheWholeResult) {
    REQUIRE_ORACLES();
    const Key& key = GetKey(1024);
    const Sample& s = key.samples[3];  // a random one
    auto ctx = std::make_unique<CryptRsaT>();

    SetPublic(ctx.get(), key);
    CryptRsaSetRawBlock(ctx.get(), s.x.data(), int(s.x.size()));
    EXPECT_EQ(CryptRsaCompute(ctx.get(), -1), 1);
    EXPECT_EQ(ctx->step_count, 0u);
    int calls = 1;
    while (CryptRsaCompute(ctx.get(), 1) == 1) ++calls;
    EXPECT_EQ(uint32_t(calls), ctx->step_count);
    EXPECT_GT(calls, 1);
    EXPECT_EQ(ToHex(Result(*ctx)), ToHex(s.public_result));
    EXPECT_EQ(CryptRsaCompute(ctx.get(), 1), 0);  // finished stays finished
    EXPECT_EQ(ToHex(Result(*ctx)), ToHex(s.public_result));

    // Private: find how many steps m1 takes, then give exactly that budget.
    SetPrivate(ctx.get(), key);
    CryptRsaSetRawBlock(ctx.get(), s.x.data(), int(s.x.size()));
    int m1Steps = 0;
    while (ctx->crt_phase == 0) {
        ASSERT_EQ(CryptRsaCompute(ctx.get(), 1), 1);
        ++m1Steps;
    }
    int rest = 0;
    while (CryptRsaCompute(ctx.get(), 1) == 1) ++rest;
    EXPECT_EQ(ToHex(Result(*ctx)), ToHex(s.private_result));
    EXPECT_EQ(uint32_t(m1Steps + rest + 1), ctx->step_count);

    CryptRsaSetRawBlock(ctx.get(), s.x.data(), int(s.x.size()));
    EXPECT_EQ(CryptRsaCompute(ctx.get(), m1Steps), 1);
    EXPECT_EQ(ctx->crt_phase, 1u);
    EXPECT_EQ(ctx->bit_index, -1);  // m2 not begun
    EXPECT_EQ(CryptRsaCompute(ctx.get(), 0), 0);
    EXPECT_EQ(ToHex(Result(*ctx)), ToHex(s.private_result));
    EXPECT_EQ(ctx->elapsed_ms, (ctx->total_us + 500) / 1000);
}

// A failed table allocation is an error, never "finished", and loses nothing: the
// next call computes the right result. Short exponents use no table.
TEST(CryptRsa, TableAllocationFailureIsAnError) {
    REQUIRE_ORACLES();
    const Key& key = GetKey(2048);     // CRT exponents above 512 bits take the table
    const Sample& s = key.samples[3];  // a random one
    auto ctx = std::make_unique<CryptRsaT>();

    const int before = cryptest::AllocationCount(kMemRsa);
    SetPublic(ctx.get(), key);
    EXPECT_EQ(ToHex(Operate(ctx.get(), s.x)), ToHex(s.public_result));
    EXPECT_EQ(cryptest::AllocationCount(kMemRsa), before);

    SetPrivate(ctx.get(), key);
    CryptRsaSetRawBlock(ctx.get(), s.x.data(), int(s.x.size()));
    {
        cryptest::FailingAllocations failing(kMemRsa);
        EXPECT_EQ(CryptRsaCompute(ctx.get(), 0), -1);
        EXPECT_EQ(CryptRsaCompute(ctx.get(), 5), -1);
    }
    EXPECT_EQ(CryptRsaCompute(ctx.get(), 3), 1);
    EXPECT_EQ(cryptest::LiveBlocks(kMemRsa), 1);
    CryptRsaRelease(ctx.get());  // abandoned midway: the table goes
    EXPECT_EQ(cryptest::LiveBlocks(kMemRsa), 0);

    CryptRsaSetRawBlock(ctx.get(), s.x.data(), int(s.x.size()));
    EXPECT_EQ(CryptRsaCompute(ctx.get(), 0), 0);
    EXPECT_EQ(ToHex(Result(*ctx)), ToHex(s.private_result));
    EXPECT_EQ(cryptest::LiveBlocks(kMemRsa), 0);
}

TEST(CryptRsa, RefusesWhatDoesNotFit) {
    const Bytes big(600, 0xC5), one{1}, three{3};
    auto ctx = std::make_unique<CryptRsaT>();
    struct PublicCase {
        int modulus, exponent, expected;
    };
    for (const PublicCase& c : std::vector<PublicCase>{{63, 3, -1},
                                                       {64, 3, 0},
                                                       {512, 3, 0},
                                                       {513, 3, -1},
                                                       {520, 3, -1},
                                                       {64, 0, -2},
                                                       {64, 520, 0},
                                                       {64, 521, -2}})
        EXPECT_EQ(CryptRsaSetPublicKey(ctx.get(), big.data(), c.modulus, big.data(), c.exponent), c.expected)
                << c.modulus << " " << c.exponent;

    // Private parts: p, q 32 bytes each for a 64-byte modulus.
    const Bytes p(32, 0xF1), q(32, 0xE3), wide(33, 0xF1);
    auto priv = [&](int k, const Bytes& pp, const Bytes& qq, const Bytes& dp, const Bytes& dq, const Bytes& qinv) {
        return CryptRsaSetPrivateKey(ctx.get(), k, pp.data(), int(pp.size()), qq.data(), int(qq.size()), dp.data(),
                                     int(dp.size()), dq.data(), int(dq.size()), qinv.data(), int(qinv.size()));
    };
    EXPECT_EQ(priv(64, p, q, p, q, p), 0);
    Bytes padded = p;
    padded.insert(padded.begin(), 0);  // a DER integer's leading zero is not width
    EXPECT_EQ(priv(64, padded, q, p, q, p), 0);
    EXPECT_EQ(priv(63, p, q, p, q, p), -1);
    EXPECT_EQ(priv(513, p, q, p, q, p), -1);
    EXPECT_EQ(priv(64, Bytes(), q, p, q, p), -2);
    EXPECT_EQ(priv(64, Bytes(32, 0), q, p, q, p), -2);
    EXPECT_EQ(priv(64, wide, Bytes(33, 0xE3), p, q, p), -2);
    EXPECT_EQ(priv(64, p, q, wide, q, p), -2);
    EXPECT_EQ(priv(64, p, q, p, Bytes(33, 1), p), -2);
    EXPECT_EQ(priv(64, p, q, p, q, wide), -2);
    EXPECT_EQ(priv(64, p, q, p, q, big), -2);

    // A padded message longer than k - 11 would start before the block.
    ASSERT_EQ(CryptRsaSetPublicKey(ctx.get(), big.data(), 64, three.data(), 1), 0);
    const Bytes message(64, 0x5A);
    for (auto pad : {CryptRsaPadEncrypt, CryptRsaPadSign}) {
        std::memset(ctx->block, 0x77, sizeof(ctx->block));
        EXPECT_EQ(pad(ctx.get(), message.data(), 54), -1);
        EXPECT_EQ(pad(ctx.get(), message.data(), 64), -1);
        EXPECT_EQ(pad(ctx.get(), message.data(), -1), -1);
        EXPECT_EQ(ctx->block[0], 0x77);  // untouched
        EXPECT_EQ(pad(ctx.get(), message.data(), 53), 0);
    }
    // Type 1: 00 01, eight or more FF, 00, data.
    EXPECT_EQ(ToHex(ctx->block, 11), "0001ffffffffffffffff00");
}

// Keys whose public exponent is not 65537 (3, and one wider than the primes):
// the blinding needs e modulo p - 1 and q - 1, found from dP and dQ. Each load
// blinds afresh (another r, so another blinded input), and the result is x^d,
// in the same number of steps whatever the exponents' lengths.
TEST(CryptRsa, BlindedPrivateOperationForAnyPublicExponent) {
    REQUIRE_ORACLES();
    const char* oracle = R"PY(
import sys, random
from cryptography.hazmat.primitives import serialization
pn = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None).private_numbers()
n = pn.public_numbers.n; L = (n.bit_length() + 7) // 8
def b(x, l=None): return x.to_bytes(l or max(1, (x.bit_length() + 7) // 8), 'big').hex()
print(b(pn.p), b(pn.q), b(pn.dmp1), b(pn.dmq1), b(pn.iqmp), pn.public_numbers.e.bit_length() > pn.p.bit_length())
x = random.randrange(n)
print(b(x, L), b(pow(x, pn.d, n), L))
)PY";
    TempDir dir("rsa-exponents");
    const std::string wide = "0x1" + std::string(300, '0') + "1";
    for (const std::string& e : {std::string("3"), wide}) {
        SCOPED_TRACE(e.substr(0, 8));
        const std::string pem = dir / "key.pem";
        const auto gen = RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                                     "-pkeyopt", "rsa_keygen_pubexp:" + e, "-out", pem});
        ASSERT_TRUE(gen.ok()) << gen.err;
        const auto out = RunPython(oracle, {pem});
        ASSERT_TRUE(out.ok()) << out.err;
        std::istringstream in(out.out);
        std::string part[5], wider, x, xd;
        for (auto& v : part) in >> v;
        in >> wider >> x >> xd;
        EXPECT_EQ(wider, e == wide ? "True" : "False");
        Bytes b[5];
        for (int i = 0; i < 5; ++i) b[i] = FromHex(part[i]);
        auto ctx = std::make_unique<CryptRsaT>();
        ASSERT_EQ(CryptRsaSetPrivateKey(ctx.get(), 128, b[0].data(), int(b[0].size()), b[1].data(), int(b[1].size()),
                                        b[2].data(), int(b[2].size()), b[3].data(), int(b[3].size()), b[4].data(),
                                        int(b[4].size())),
                  0);
        const Bytes input = FromHex(x);
        ASSERT_EQ(CryptRsaSetRawBlock(ctx.get(), input.data(), int(input.size())), 0);
        const CryptBnT firstBlinded = ctx->base_p;
        EXPECT_EQ(CryptRsaCompute(ctx.get(), 0), 0);
        EXPECT_EQ(ToHex(Result(*ctx)), xd);
        EXPECT_EQ(ctx->step_count, 2u * ((512 + 4) / 5));  // five-bit windows over each prime's width
        ASSERT_EQ(CryptRsaSetRawBlock(ctx.get(), input.data(), int(input.size())), 0);
        EXPECT_NE(CryptBnCompare(&firstBlinded, &ctx->base_p), 0);
        EXPECT_EQ(CryptRsaCompute(ctx.get(), 0), 0);
        EXPECT_EQ(ToHex(Result(*ctx)), xd);
    }
}

// A raw input at or above the modulus is refused, for either key, and nothing of
// the loaded block is lost.
TEST(CryptRsa, RefusesRawInputOutsideTheModulus) {
    REQUIRE_ORACLES();
    const Key& key = GetKey(1024);
    auto ctx = std::make_unique<CryptRsaT>();
    const Bytes above(key.n.size(), 0xFF);
    const Sample& s = key.samples.front();  // n - 1
    for (bool priv : {false, true}) {
        SCOPED_TRACE(priv);
        if (priv) SetPrivate(ctx.get(), key);
        else SetPublic(ctx.get(), key);
        ASSERT_EQ(CryptRsaSetRawBlock(ctx.get(), s.x.data(), int(s.x.size())), 0);
        EXPECT_EQ(CryptRsaSetRawBlock(ctx.get(), key.n.data(), key.k()), -1);
        EXPECT_EQ(CryptRsaSetRawBlock(ctx.get(), above.data(), key.k()), -1);
        EXPECT_EQ(CryptRsaCompute(ctx.get(), 0), 0);
        EXPECT_EQ(ToHex(Result(*ctx)), ToHex(priv ? s.private_result : s.public_result));
    }
}

// The raw public operation on Wycheproof's signatures yields the type 1 block of
// the message's SHA-256 DigestInfo exactly for the valid ones.
TEST(CryptRsa, WycheproofSignaturesDecodeOnlyWhenValid) {
    LOAD_WYCHEPROOF(doc, "rsa_signature_2048_sha256_test.json");
    auto ctx = std::make_unique<CryptRsaT>();
    int valid = 0;
    for (const auto& group : doc["testGroups"]) {
        Bytes n = FromHex(group["publicKey"]["modulus"].get<std::string>());
        while (n.size() > 1 && n[0] == 0) n.erase(n.begin());
        const Bytes e = FromHex(group["publicKey"]["publicExponent"].get<std::string>());
        for (const auto& t : group["tests"]) {
            const std::string result = t["result"];
            if (result == "acceptable") continue;
            SCOPED_TRACE(t["tcId"].get<int>());
            ASSERT_EQ(CryptRsaSetPublicKey(ctx.get(), n.data(), int(n.size()), e.data(), int(e.size())), 0);
            const Bytes msg = FromHex(t["msg"].get<std::string>());
            const Bytes sig = FromHex(t["sig"].get<std::string>());
            CryptHashCtxT hash;
            CryptHashInit(&hash, CRYPT_HASH_SHA256);
            CryptHashUpdate(&hash, msg.data(), int(msg.size()));
            CryptHashFinal(&hash);
            Bytes info = FromHex("3031300d060960864801650304020105000420");
            info.insert(info.end(), hash.digest, hash.digest + 32);
            CryptRsaPadSign(ctx.get(), info.data(), int(info.size()));
            const Bytes expected = Result(*ctx);
            // Signatures are checked for modulus length before the raw operation.
            bool decodes = false;
            if (sig.size() == n.size() && CryptRsaSetRawBlock(ctx.get(), sig.data(), int(sig.size())) == 0) {
                EXPECT_EQ(CryptRsaCompute(ctx.get(), 0), 0);
                decodes = Result(*ctx) == expected;
            }
            EXPECT_EQ(decodes, result == "valid");
            valid += result == "valid";
        }
    }
    EXPECT_GT(valid, 0);
}

}  // namespace
