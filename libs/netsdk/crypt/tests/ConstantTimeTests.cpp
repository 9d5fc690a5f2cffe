// The private-key operations under valgrind's memcheck with their secrets marked
// undefined: an RSA-CRT signature, P-384 and P-256 key exchanges and ECDSA
// signatures on both curves must steer no branch and index no memory by a secret. The test runs
// this binary's child test under valgrind and checks the results with python.

#include <netsdk/crypt/CryptNist.h>
#include <netsdk/crypt/CryptRsa.h>

#include "TestTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define CT_HAVE_MEMCHECK 1
#endif

using cryptest::Bytes;
using cryptest::FromHex;
using cryptest::ToHex;

namespace {

constexpr const char* kKeysVariable = "NETSDK_CT_KEYS";
constexpr const char* kResultVariable = "NETSDK_CT_RESULT";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// An RSA-2048 key in CRT form with a DigestInfo to sign, a P-384 key with a
// SHA-384 digest and a P-256 key with a SHA-256 digest, one hex value a line.
const char* kKeyScript = R"PY(
import hashlib
from cryptography.hazmat.primitives.asymmetric import rsa, ec
def h(x, n): return x.to_bytes(n, 'big').hex()
k = rsa.generate_private_key(public_exponent=65537, key_size=2048).private_numbers()
for v in (k.p, k.q, k.dmp1, k.dmq1, k.iqmp): print(h(v, 128))
print(h(k.public_numbers.n, 256))
print('3031300d060960864801650304020105000420' + hashlib.sha256(b'constant time').hexdigest())
e = ec.generate_private_key(ec.SECP384R1()).private_numbers()
print(h(e.private_value, 48))
print(hashlib.sha384(b'constant time').hexdigest())
print(h(e.public_numbers.x, 48) + h(e.public_numbers.y, 48))
e = ec.generate_private_key(ec.SECP256R1()).private_numbers()
print(h(e.private_value, 32))
print(hashlib.sha256(b'constant time').hexdigest())
print(h(e.public_numbers.x, 32) + h(e.public_numbers.y, 32))
)PY";

// Checks the child's results: the RSA signature and the ECDSA signature verify.
const char* kCheckScript = R"PY(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
keys = open(sys.argv[1]).read().split()
res = dict(l.split() for l in open(sys.argv[2]).read().splitlines())
n = int(keys[5], 16); info = bytes.fromhex(keys[6])
em = b'\x00\x01' + b'\xff' * (256 - 3 - len(info)) + b'\x00' + info
assert pow(int(res['rsa'], 16), 65537, n) == int.from_bytes(em, 'big'), 'rsa'
for at, curve, digest, name in ((7, ec.SECP384R1(), hashes.SHA384(), '384'), (10, ec.SECP256R1(), hashes.SHA256(), '256')):
    point = keys[at + 2]; half = len(point) // 2
    pub = ec.EllipticCurvePublicNumbers(int(point[:half], 16), int(point[half:], 16), curve).public_key()
    r, s = res['ecdsa' + name].split(':')
    pub.verify(utils.encode_dss_signature(int(r, 16), int(s, 16)), bytes.fromhex(keys[at + 1]),
               ec.ECDSA(utils.Prehashed(digest)))
print('ok')
)PY";

// gtest prints the padding bytes of parameter records when it names the
// parameterised tests of this binary; that is no concern of the crypto code.
const char* kSuppressions = R"(
{
   gtest-parameter-names-cond
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-parameter-names-value
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
)";

void Undefined(void* p, size_t n) {
#ifdef CT_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void Defined(void* p, size_t n) {
#ifdef CT_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void SecretMont(CryptBnMontT* m) {
    Undefined(m->m, sizeof(m->m));
    Undefined(m->rr, sizeof(m->rr));
    Undefined(m->one, sizeof(m->one));
    Undefined(&m->m0inv, sizeof(m->m0inv));
}

int Drive(CryptNistT* ctx, const CryptNistPointT* peer) {
    int rc;
    do rc = peer ? CryptNistMakeSecret(ctx, peer, nullptr, nullptr) : CryptNistMakePublic(ctx, nullptr, nullptr);
    while (rc == 1);
    return rc;
}

std::string Exchange(int group) {
    CryptNistT alice, bob;
    if (CryptNistDhInit(&alice, group) != 0 || CryptNistDhInit(&bob, group) != 0) return "init";
    Undefined(alice.scalar.words, sizeof(alice.scalar.words));
    if (Drive(&alice, nullptr) != 0 || Drive(&bob, nullptr) != 0) return "public";
    CryptNistPointT alicePublic = alice.result, bobPublic = bob.result;
    Defined(&alicePublic, sizeof(alicePublic));  // sent to the peer
    if (Drive(&alice, &bobPublic) != 0 || Drive(&bob, &alicePublic) != 0) return "secret";
    uint8_t a[48], b[48];
    const int size = alice.coord_size;
    CryptNistExportPoint(&alice, nullptr, 1, a, size);
    CryptNistExportPoint(&bob, nullptr, 1, b, size);
    Defined(a, sizeof(a));  // compared here only
    CryptNistRelease(&alice);
    CryptNistRelease(&bob);
    return std::memcmp(a, b, size_t(size)) == 0 ? "agree" : "differ";
}

// "r:s" in hex.
std::string Sign(int group, const std::string& keyHex, const std::string& digestHex) {
    CryptNistT dsa;
    if (CryptNistDsaInit(&dsa, group) != 0) return "init";
    const int size = dsa.coord_size;
    const Bytes keyBytes = FromHex(keyHex), digest = FromHex(digestHex);
    CryptBnT key;
    CryptBnInitFromBytes(&key, -1, keyBytes.data(), int(keyBytes.size()));
    Undefined(key.words, sizeof(key.words));
    CryptBnT sig[2];
    int rc;
    do rc = CryptNistSign(&dsa, &key, digest.data(), int(digest.size()), sig, nullptr);
    while (rc == 1);
    CryptNistRelease(&dsa);
    if (rc != 0) return "failed";
    uint8_t r[48], s[48];
    CryptBnExportBytes(&sig[0], r, size);
    CryptBnExportBytes(&sig[1], s, size);
    return ToHex(r, size_t(size)) + ":" + ToHex(s, size_t(size));
}

}  // namespace

// Runs only as the child of the test below, under valgrind.
TEST(CryptConstantTimeChild, SignAndAgreeWithSecretsUndefined) {
    const char* keysPath = std::getenv(kKeysVariable);
    const char* resultPath = std::getenv(kResultVariable);
    if (!keysPath || !resultPath) GTEST_SKIP() << "runs as the child of CryptConstantTime.*";
    std::ifstream in(keysPath);
    std::string line[13];
    for (auto& l : line) in >> l;
    std::ofstream out(resultPath);

    // RSA-2048 CRT signature, sliced as the TLS client drives it.
    Bytes part[5];
    for (int i = 0; i < 5; ++i) part[i] = FromHex(line[i]);
    auto rsa = std::make_unique<CryptRsaT>();
    ASSERT_EQ(CryptRsaSetPrivateKey(rsa.get(), 256, part[0].data(), 128, part[1].data(), 128, part[2].data(), 128,
                                    part[3].data(), 128, part[4].data(), 128),
              0);
    for (CryptBnT* secret : {&rsa->p, &rsa->q, &rsa->dp, &rsa->dq, &rsa->qinv})
        Undefined(secret->words, sizeof(secret->words));
    SecretMont(&rsa->mont_p);
    SecretMont(&rsa->mont_q);
    const Bytes info = FromHex(line[6]);
    ASSERT_EQ(CryptRsaPadSign(rsa.get(), info.data(), int(info.size())), 0);
    int rc;
    do rc = CryptRsaCompute(rsa.get(), 16);
    while (rc == 1);
    ASSERT_EQ(rc, 0);
    Defined(rsa->block, 256);  // the signature is published
    out << "rsa " << ToHex(rsa->block, 256) << "\n";
    CryptRsaRelease(rsa.get());

    // P-384 and P-256 key exchanges: both sides reach the same secret.
    for (int group : {kCryptNistGroupP384, kCryptNistGroupP256}) ASSERT_EQ(Exchange(group), "agree") << group;

    // ECDSA: the key is secret, and so the nonce drawn from it.
    out << "ecdsa384 " << Sign(kCryptNistGroupP384, line[7], line[8]) << "\n";
    out << "ecdsa256 " << Sign(kCryptNistGroupP256, line[10], line[11]) << "\n";
}

TEST(CryptConstantTime, SecretsSteerNoBranchOrMemoryIndex) {
    if (kSanitized) GTEST_SKIP() << "valgrind cannot run a sanitizer build; the release build runs this";
#ifndef CT_HAVE_MEMCHECK
    GTEST_SKIP() << "valgrind/memcheck.h is missing";
#endif
    const std::string valgrind = Quarn::Test::FindTool("valgrind");
    if (valgrind.empty()) GTEST_SKIP() << "tool required: valgrind";
    if (Quarn::Test::FindTool(Quarn::Test::kPython).empty()) GTEST_SKIP() << "tool required: /usr/bin/python3";
    cryptest::TempDir dir("ct");
    const std::string keys = dir / "keys", result = dir / "result", suppressions = dir / "gtest.supp";
    cryptest::WriteFile(suppressions, std::string(kSuppressions));
    const auto made = Quarn::Test::RunPython(kKeyScript);
    ASSERT_TRUE(made.ok()) << made.err;
    cryptest::WriteFile(keys, made.out);

    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    setenv(kKeysVariable, keys.c_str(), 1);
    setenv(kResultVariable, result.c_str(), 1);
    const auto run = cryptest::RunCommand({valgrind, "--tool=memcheck", "--error-exitcode=99", "--leak-check=no",
                                           "--track-origins=yes", "--suppressions=" + suppressions, self,
                                           "--gtest_filter=CryptConstantTimeChild.*"});
    unsetenv(kKeysVariable);
    unsetenv(kResultVariable);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << run.err;

    const auto checked = Quarn::Test::RunPython(kCheckScript, {keys, result});
    EXPECT_TRUE(checked.ok()) << checked.err << cryptest::ReadFile(result);
}
