/*
 * Exercises AES-GCM and ChaCha20-Poly1305 through their C-style calls, against a Python oracle,
 * the Wycheproof vectors and published examples. A small wrapper keys one context of either
 * cipher, so most tests run the same steps for both and differ only in the expected return codes.
 * Data is sealed and opened in place, which is why tests copy the input before a call and compare
 * the buffer afterwards. The AES path is chosen when a context is keyed, so the process-wide
 * switch has to be set before the wrapper is built.
 */
#include <netsdk/crypt/CryptAes.h>
#include <netsdk/crypt/CryptChaCha.h>
#include <netsdk/crypt/CryptGcm.h>
#include "../source/netsdk/crypt/CryptAesNi.h"

#include "CryptPaths.h"
#include "TestTools.h"
#include "WycheproofTools.h"

#include <cstring>
#include <memory>

using namespace cryptest;

namespace {

// Picks the cipher in the wrapper and the oracle; the tests branch on it wherever the two answer
// differently.
enum class Aead { Gcm, ChaCha };

// The result doubles as the first field of an oracle line, so it must stay in step with the
// script's test for 'gcm'; any other text selects ChaCha20-Poly1305 there.
const char* Name(Aead a) { return a == Aead::Gcm ? "gcm" : "chacha"; }

// One keyed context of either cipher; GCM contexts follow the AES-NI switch.
class Sealer {
public:
    // Keying happens once, here. A refused key length does not throw; it only leaves Ok() false,
    // so a test can still call the raw functions on the unkeyed context and check that they
    // refuse.
    Sealer(Aead a, const Bytes& key) : mAead(a) {
        if (a == Aead::Gcm) mOk = CryptGcmInit(&mGcm, key.data(), int(key.size())) == 0;
        else mOk = CryptChaChaInit(&mChaCha, key.data(), int(key.size())) == 0;
    }
    bool Ok() const { return mOk; }

    // The cipher's own results: sealing gives the length, or on refusal 0 (GCM, as for an
    // empty message) or -1 (ChaCha20-Poly1305); opening gives the length or -1.
    int SealRaw(uint8_t* data, int length, const uint8_t* nonce, int nonceLen, const uint8_t* aad, int aadLen,
                uint8_t* tag, int tagLen) {
        if (mAead == Aead::Gcm) return CryptGcmEncrypt(&mGcm, data, length, nonce, nonceLen, aad, aadLen, tag, tagLen);
        return CryptChaChaEncrypt(&mChaCha, data, length, nonce, nonceLen, aad, aadLen, tag, tagLen);
    }
    int OpenRaw(uint8_t* data, int length, const uint8_t* nonce, int nonceLen, const uint8_t* aad, int aadLen,
                const uint8_t* tag, int tagLen) {
        if (mAead == Aead::Gcm) return CryptGcmDecrypt(&mGcm, data, length, nonce, nonceLen, aad, aadLen, tag, tagLen);
        return CryptChaChaDecrypt(&mChaCha, data, length, nonce, nonceLen, aad, aadLen, tag, tagLen);
    }

    // Seals data in place and writes the tag; false when refused. A GCM refusal and an empty
    // GCM message both return 0, so an empty one counts as sealed only with the lengths GCM
    // accepts (callers that must tell them apart watch the tag buffer).
    bool Seal(const Bytes& nonce, const Bytes& aad, Bytes& data, uint8_t* tag, int tagLen = 16) {
        // The raw result is judged against the message size: a refused 40-byte GCM seal returns 0,
        // which is not 40, so it counts as refused.
        const int rc = SealRaw(data.data(), int(data.size()), nonce.data(), int(nonce.size()), aad.data(),
                               int(aad.size()), tag, tagLen);
        // For an empty message, 0 means both success and refusal, so the lengths decide. With a
        // 13-byte nonce and no data, rc is 0 and equals the size, but the nonce check still makes
        // this false.
        if (mAead == Aead::Gcm)
            return rc == int(data.size()) && (data.size() > 0 || nonce.size() == 12) && tagLen == 16;
        // A refusal is -1 here, which no size can equal, so an empty message needs no extra check.
        return rc == int(data.size());
    }

    // Returns the cipher's own result rather than a bool, because opening an empty message
    // succeeds with 0 and only -1 means failure.
    int Open(const Bytes& nonce, const Bytes& aad, Bytes& data, const uint8_t* tag, int tagLen = 16) {
        return OpenRaw(data.data(), int(data.size()), nonce.data(), int(nonce.size()), aad.data(), int(aad.size()), tag,
                       tagLen);
    }

private:
    Aead mAead;
    bool mOk = false;
    // The AES-based context is kept on a 16-byte boundary, as it is wherever these tests declare
    // one on the stack. Only the context matching mAead is ever keyed or used.
    alignas(16) CryptGcmCtxT mGcm;
    CryptChaChaCtxT mChaCha;
};

// True for an empty buffer as well, so with zero-length data the return code next to it is the
// check that counts.
bool AllZero(const Bytes& b) {
    for (uint8_t x : b)
        if (x) return false;
    return true;
}

// Answers one line for each request line, in order, and the caller pairs them by position. A
// rejected tag prints FAIL instead of ending the script, so one bad case shows up as a mismatch
// and does not shift the answers after it.
const char* kAeadOracle = R"PY(
import sys
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
def h(x): return b'' if x == '-' else bytes.fromhex(x)
for line in sys.stdin:
    alg, op, key, nonce, aad, data = line.split()
    c = AESGCM(h(key)) if alg == 'gcm' else ChaCha20Poly1305(h(key))
    try:
        if op == 'seal':
            print(c.encrypt(h(nonce), h(data), h(aad)).hex() or '-')
        else:
            print(c.decrypt(h(nonce), h(data), h(aad)).hex() or '-')
    except InvalidTag:
        print('FAIL')
)PY";

// An empty field would vanish in the script's split(), leaving five fields where six are unpacked.
// The dash keeps the place, and h() turns it back into no bytes.
std::string Hx(const Bytes& b) { return b.empty() ? "-" : ToHex(b); }

// One random input, kept so that the second loop can compare the oracle's answers with what was
// sent.
struct Case {
    Aead aead;
    Bytes key, nonce, aad, plain;
};

// Seals every case and queues two oracle requests for it, runs Python once for the whole batch,
// then walks the answers. It returns void because the ASSERT and skip macros leave by a plain
// return; that ends only this helper, which is enough since the calling tests do nothing else.
void RunPythonCrossCheck(bool aesNi) {
    QUARN_REQUIRE_TOOL(kPython);
    // The switch is shared by the whole process, so it must be put back on every way out,
    // including the skip and a failed ASSERT.
    MaskScope restore;
    // The call returns the state now in force, so asking for 1 and getting 0 means the
    // instructions cannot be used. It has to come before any Sealer is built.
    const bool niOn = CryptAesEnableNi(aesNi ? 1 : 0) == 1;
    if (aesNi && !niOn) GTEST_SKIP() << "the processor has no AES instructions";

    // Fixed seeds make a failure repeatable, and the two runs get different inputs.
    std::mt19937_64 rng(aesNi ? 8439 : 3880);
    std::vector<Case> cases;
    // Chosen around the 16-byte AES block and the 64-byte ChaCha20 block: one below, exact and one
    // above each, plus empty and a longer message that ends in a partial block.
    const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 1000};
    for (Aead a : {Aead::Gcm, Aead::ChaCha})
        for (size_t len : lengths) {
            // Only GCM draws a key length, since the oracle's ChaCha20Poly1305 class takes 32
            // bytes and nothing else.
            const size_t keyLen = a == Aead::ChaCha ? 32 : std::vector<size_t>{16, 24, 32}[rng() % 3];
            const size_t aadLen = std::vector<size_t>{0, 1, 13, 16, 17, 40}[rng() % 6];
            // The elements of a braced list are evaluated left to right, so the random draws keep
            // one order and the seed gives the same cases with every compiler.
            cases.push_back({a, RandomBytes(rng, keyLen), RandomBytes(rng, 12), RandomBytes(rng, aadLen),
                             RandomBytes(rng, len)});
        }

    // We seal, Python opens; Python seals, we open.
    std::string input;
    // Ciphertext with its tag appended, the layout the Python classes use for both input and
    // output.
    std::vector<Bytes> ourSealed;
    for (const Case& c : cases) {
        Sealer s(c.aead, c.key);
        ASSERT_TRUE(s.Ok());
        Bytes data = c.plain;
        uint8_t tag[16];
        ASSERT_TRUE(s.Seal(c.nonce, c.aad, data, tag));
        data.insert(data.end(), tag, tag + 16);
        ourSealed.push_back(data);
        input += std::string(Name(c.aead)) + " open " + Hx(c.key) + " " + Hx(c.nonce) + " " + Hx(c.aad) + " " +
                 Hx(data) + "\n";
        input += std::string(Name(c.aead)) + " seal " + Hx(c.key) + " " + Hx(c.nonce) + " " + Hx(c.aad) + " " +
                 Hx(c.plain) + "\n";
    }
    const Quarn::Test::CommandResult oracle = Quarn::Test::RunPython(std::string(kAeadOracle), {}, input);
    ASSERT_TRUE(oracle.ok()) << oracle.err;
    std::istringstream lines(oracle.out);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(Name(c.aead)) + " length " + std::to_string(c.plain.size()) + " key " +
                     std::to_string(c.key.size()) + " aad " + std::to_string(c.aad.size()));
        std::string opened, sealed;
        ASSERT_TRUE(std::getline(lines, opened));
        ASSERT_TRUE(std::getline(lines, sealed));
        // A tag the oracle rejects arrives here as FAIL and so cannot match the plaintext's hex.
        EXPECT_EQ(opened, Hx(c.plain));

        const Bytes theirs = FromHex(sealed == "-" ? "" : sealed);
        // Must stop the test on a mismatch, because the iterators and the tag pointer below count
        // on 16 bytes following the ciphertext.
        ASSERT_EQ(theirs.size(), c.plain.size() + 16);
        // Both ciphers are deterministic for a given key, nonce, AAD and plaintext, so the two
        // sides must agree byte for byte and not merely open each other's output.
        EXPECT_EQ(theirs, ourSealed[i]);
        Bytes data(theirs.begin(), theirs.end() - 16);
        Sealer s(c.aead, c.key);
        EXPECT_EQ(s.Open(c.nonce, c.aad, data, theirs.data() + c.plain.size()), int(c.plain.size()));
        EXPECT_EQ(data, c.plain);

        // A flipped bit anywhere (ciphertext or tag) fails and leaves a zeroed buffer.
        const size_t bit = rng() % (8 * theirs.size());
        Bytes bad = theirs;
        // Bit 130, for example, is bit 2 of byte 16, so the mask is 4. For an empty message all
        // 128 candidate bits lie in the tag.
        bad[bit / 8] ^= uint8_t(1u << (bit % 8));
        Bytes badData(bad.begin(), bad.end() - 16);
        EXPECT_EQ(s.Open(c.nonce, c.aad, badData, bad.data() + c.plain.size()), -1);
        EXPECT_TRUE(AllZero(badData));
    }
}

}  // namespace

// Keys its GCM contexts with the switch off, so they run the portable AES code.
TEST(CryptAead, BothWaysAgainstPythonCryptography) { RunPythonCrossCheck(false); }

// Repeats the check with the instructions on, and is skipped where the processor lacks them. The
// ChaCha20 cases run again too, with other random inputs.
TEST(CryptAead, BothWaysAgainstPythonCryptographyWithAesNi) { RunPythonCrossCheck(true); }

TEST(CryptAead, WycheproofVectors) {
    for (Aead a : {Aead::Gcm, Aead::ChaCha}) {
        LOAD_WYCHEPROOF(doc, a == Aead::Gcm ? "aes_gcm_test.json" : "chacha20_poly1305_test.json");
        // Counted separately for each cipher, so that a file which parses but drives only one of
        // the two branches fails at the end instead of passing quietly.
        int checked = 0, refused = 0;
        for (const auto& group : doc["testGroups"])
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(std::string(Name(a)) + " tcId " + std::to_string(t["tcId"].get<int>()));
                const Bytes key = FromHex(t["key"].get<std::string>()), iv = FromHex(t["iv"].get<std::string>()),
                            aad = FromHex(t["aad"].get<std::string>());
                const Bytes msg = FromHex(t["msg"].get<std::string>()), ct = FromHex(t["ct"].get<std::string>()),
                            tag = FromHex(t["tag"].get<std::string>());
                const bool valid = t["result"] == "valid";
                Sealer s(a, key);
                ASSERT_TRUE(s.Ok());

                // Taken whatever result the vector states: a case listed as valid is still
                // expected to be refused if its nonce or tag has another length.
                if (iv.size() != 12 || tag.size() != 16) {
                    // Only 12-byte nonces and full tags are accepted; nothing is touched.
                    Bytes data = ct;
                    EXPECT_EQ(s.Open(iv, aad, data, tag.data(), int(tag.size())), -1);
                    EXPECT_EQ(data, ct);
                    // Sealing is refused too, also for an empty message: no tag is written.
                    Bytes plain = msg;
                    // The return value cannot reveal a GCM refusal of an empty message, so the
                    // buffer is filled with a pattern and any written tag byte would show. It is
                    // twice the length of a full tag.
                    Bytes out(32, 0xA5);
                    EXPECT_FALSE(s.Seal(iv, aad, plain, out.data(), int(tag.size())));
                    EXPECT_EQ(plain, msg);
                    EXPECT_EQ(out, Bytes(32, 0xA5));
                    ++refused;
                    continue;
                }

                Bytes data = ct;
                // Opening decrypts in place: data goes in as ciphertext and comes out as
                // plaintext, or as zeros when the tag does not match.
                const int rc = s.Open(iv, aad, data, tag.data());
                if (valid) {
                    EXPECT_EQ(rc, int(ct.size()));
                    EXPECT_EQ(data, msg);
                    Bytes sealed = msg;
                    uint8_t out[16];
                    // Valid vectors are also run forwards, and must give exactly the listed
                    // ciphertext and tag.
                    ASSERT_TRUE(s.Seal(iv, aad, sealed, out));
                    EXPECT_EQ(sealed, ct);
                    EXPECT_EQ(ToHex(out, 16), ToHex(tag));
                } else {
                    EXPECT_EQ(rc, -1);
                    // Unlike the length refusals above, a failed tag check does change the buffer:
                    // it is wiped, so no unauthenticated plaintext is left for the caller.
                    EXPECT_TRUE(AllZero(data));
                }
                ++checked;
            }
        EXPECT_GT(checked, 100);
        EXPECT_GT(refused, 0);
    }
}

// Seals each vector and opens it again with the same context, which shows that a context can be
// reused without keying it anew.
TEST(CryptGcm, SpecificationVectors) {
    const std::string p64 =
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
            "0de657ba637b391aafd255";
    // 120 hex digits are 60 bytes: three full blocks and one of 12 bytes, so these vectors cover a
    // partial last block together with AAD.
    const std::string p60 = p64.substr(0, 120);
    const std::string aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    const std::string k128 = "feffe9928665731c6d6a8f9467308308";
    const std::string iv = "cafebabefacedbaddecaf888";
    // All fields are hex text, two digits to a byte, so the key strings of 32 and 64 digits select
    // 16-byte and 32-byte keys.
    struct V {
        std::string key, iv, plain, aad, cipher, tag;
    } vectors[] = {
            {std::string(32, '0'), std::string(24, '0'), "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
            {std::string(32, '0'), std::string(24, '0'), std::string(32, '0'), "", "0388dace60b6a392f328c2b971b2fe78",
             "ab6e47d42cec13bdf53a67b21257bddf"},
            {k128, iv, p64, "",
             "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396"
             "a0aac973d58e091473f5985",
             "4d5c2af327cd64a62cf35abd2ba6fab4"},
            {k128, iv, p60, aad,
             "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396"
             "a0aac973d58e091",
             "5bc94fbc3221a5db94fae95ae7121a47"},
            {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
            {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
             "d0d1c8a799996bf0265b98b5d48ab919"},
            {k128 + k128, iv, p64, "",
             "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e639"
             "3ba7a0abcc9f662898015ad",
             "b094dac5d93471bdec1a502270e3cc6c"},
            {k128 + k128, iv, p60, aad,
             std::string("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828"
                         "838c5f61e6393ba7a0abcc9f662898015ad")
                     .substr(0, 120),
             "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const V& v : vectors) {
        SCOPED_TRACE("key " + v.key + " tag " + v.tag);
        Sealer s(Aead::Gcm, FromHex(v.key));
        ASSERT_TRUE(s.Ok());
        Bytes data = FromHex(v.plain);
        uint8_t tag[16];
        ASSERT_TRUE(s.Seal(FromHex(v.iv), FromHex(v.aad), data, tag));
        EXPECT_EQ(ToHex(data), v.cipher);
        EXPECT_EQ(ToHex(tag, 16), v.tag);
        EXPECT_EQ(s.Open(FromHex(v.iv), FromHex(v.aad), data, tag), int(data.size()));
        EXPECT_EQ(ToHex(data), v.plain);
    }
}

// With neither AAD nor data the GHASH value is zero, so the tag is just the encrypted first
// counter block. The test builds that block by hand, encrypts it with the plain AES call and
// compares.
TEST(CryptGcm, EmptyMessageTagIsEncryptedCounterBlock) {
    std::mt19937_64 rng(11);
    const Bytes key = RandomBytes(rng, 16);
    const Bytes nonce = RandomBytes(rng, 12);
    alignas(16) CryptGcmCtxT ctx;
    ASSERT_EQ(CryptGcmInit(&ctx, key.data(), 16), 0);
    uint8_t tag[16];
    Bytes empty;
    EXPECT_EQ(CryptGcmEncrypt(&ctx, empty.data(), 0, nonce.data(), 12, nullptr, 0, tag, 16), 0);

    alignas(16) CryptAesCtxT aes;
    // CryptAesInit takes an IV, but the single-block call below does not chain, so its value has
    // no effect on the result.
    const uint8_t iv[16] = {};
    ASSERT_EQ(CryptAesInit(&aes, key.data(), 16, CRYPT_AES_ENCRYPT, iv), 0);
    uint8_t j0[16] = {};
    std::memcpy(j0, nonce.data(), 12);
    // For a 12-byte nonce the first counter block is the nonce followed by a big-endian 32-bit 1,
    // which puts the 1 in the last byte.
    j0[15] = 1;
    uint8_t expected[16];
    CryptAesEncryptBlock(&aes, j0, expected);
    EXPECT_EQ(ToHex(tag, 16), ToHex(expected, 16));
    EXPECT_EQ(ToHex(ctx.counter, 12), ToHex(nonce));

    // 1000 bytes take 63 counter blocks after J0; only the last four bytes count.
    Bytes data(1000, 1);
    EXPECT_EQ(CryptGcmEncrypt(&ctx, data.data(), 1000, nonce.data(), 12, nullptr, 0, tag, 16), 1000);
    // The counter starts at 1 and goes up by 63, giving 64, or 0x40, in the last four bytes, while
    // the nonce part stays as it was.
    EXPECT_EQ(ToHex(ctx.counter, 16), ToHex(nonce) + "00000040");
}

// Both ciphers refuse bad lengths and unkeyed contexts before they touch the buffer or the tag.
TEST(CryptAead, RefusesBadArgumentsBeforeTouchingTheBuffer) {
    // The defaults describe an acceptable call with 40 bytes and no AAD, so each entry below has a
    // single wrong argument: {12, 16, -1} spoils only the data length and {12, 16, 40, -1} only
    // the AAD length.
    struct Args {
        int nonceLen, tagLen, length = 40, aadLen = 0;
    };
    // The expected answers differ by cipher, and so do the key lengths: 24 is refused by ChaCha20
    // but is a proper AES key size, and 16 is missing from the ChaCha20 list because that cipher
    // accepts it.
    struct Cipher {
        Aead aead;
        int keyLen;
        int refusedSeal;  // GCM answers a refused seal like an empty one
        std::vector<Args> bad;
        std::vector<int> badKeyLengths;
    } ciphers[] = {
            {Aead::Gcm,
             16,
             0,
             {{11, 16}, {13, 16}, {0, 16}, {12, 15}, {12, 17}, {12, 0}, {12, -1}, {12, 4}, {12, 16, -1}},
             {0, 15, 20, 33}},
            {Aead::ChaCha,
             32,
             -1,
             {{8, 16},
              {11, 16},
              {13, 16},
              {16, 16},
              {12, 15},
              {12, 17},
              {12, 0},
              {12, 1},
              {12, 16, -5},
              {12, 16, 40, -1}},
             {0, 15, 17, 24, 31, 33}},
    };
    std::mt19937_64 rng(12);
    // Sized for the largest lengths used below: keys are cut from it up to 33 bytes, and nonce
    // lengths go up to 16.
    const Bytes key = RandomBytes(rng, 40), nonce = RandomBytes(rng, 16), plain = RandomBytes(rng, 40);
    const Bytes aad = RandomBytes(rng, 8);
    // One byte longer than a full tag, so that the tag length of 17 still describes real memory.
    const Bytes untouchedTag(17, 0x5A);
    for (const Cipher& c : ciphers) {
        Sealer s(c.aead, Bytes(key.begin(), key.begin() + c.keyLen));
        ASSERT_TRUE(s.Ok());
        for (const Args& a : c.bad) {
            SCOPED_TRACE(std::string(Name(c.aead)) + " nonce " + std::to_string(a.nonceLen) + " tag " +
                         std::to_string(a.tagLen) + " length " + std::to_string(a.length) + " aad " +
                         std::to_string(a.aadLen));
            const uint8_t* aadData = a.aadLen > 0 ? aad.data() : nullptr;
            Bytes data = plain, tag = untouchedTag;
            EXPECT_EQ(
                    s.SealRaw(data.data(), a.length, nonce.data(), a.nonceLen, aadData, a.aadLen, tag.data(), a.tagLen),
                    c.refusedSeal);
            EXPECT_EQ(data, plain);
            EXPECT_EQ(tag, untouchedTag);
            EXPECT_EQ(
                    s.OpenRaw(data.data(), a.length, nonce.data(), a.nonceLen, aadData, a.aadLen, tag.data(), a.tagLen),
                    -1);
            // The pattern is not a matching tag, so -1 alone would not show why the call failed. A
            // tag mismatch would have zeroed the data; finding it intact proves that the arguments
            // were refused first.
            EXPECT_EQ(data, plain);
        }
        for (int keyLen : c.badKeyLengths) {
            SCOPED_TRACE(std::string(Name(c.aead)) + " key " + std::to_string(keyLen));
            Sealer unkeyed(c.aead, Bytes(key.begin(), key.begin() + keyLen));
            EXPECT_FALSE(unkeyed.Ok());
            Bytes data = plain, tag = untouchedTag;
            EXPECT_EQ(unkeyed.SealRaw(data.data(), 40, nonce.data(), 12, nullptr, 0, tag.data(), 16), c.refusedSeal);
            // A null tag of length 0 is the form in which a keyed ChaCha20 context encrypts
            // without authentication. An unkeyed context must refuse that form too.
            EXPECT_EQ(unkeyed.SealRaw(data.data(), 40, nonce.data(), 12, nullptr, 0, nullptr, 0), c.refusedSeal);
            EXPECT_EQ(unkeyed.OpenRaw(data.data(), 40, nonce.data(), 12, nullptr, 0, tag.data(), 16), -1);
            EXPECT_EQ(data, plain);
            EXPECT_EQ(tag, untouchedTag);
        }
    }
}

// The comparison has to reach byte 15 of the tag, and the wipe has to cover the 17th data byte,
// which lies past the first full block.
TEST(CryptGcm, TagDifferingInLastByteZeroesBuffer) {
    std::mt19937_64 rng(13);
    const Bytes key = RandomBytes(rng, 32), nonce = RandomBytes(rng, 12), aad = RandomBytes(rng, 13);
    const Bytes plain = RandomBytes(rng, 17);
    Sealer s(Aead::Gcm, key);
    Bytes data = plain;
    uint8_t tag[16];
    ASSERT_TRUE(s.Seal(nonce, aad, data, tag));
    tag[15] ^= 1;
    EXPECT_EQ(s.Open(nonce, aad, data, tag), -1);
    EXPECT_TRUE(AllZero(data));
}

// Checks the sealed form and the bare key stream separately, so a failure in only the first part
// points to the authentication and not to the cipher.
TEST(CryptChaCha, Rfc8439Vectors) {
    const std::string text =
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
            "would be it.";
    const Bytes plain(text.begin(), text.end());

    // Section 2.8.2: the AEAD.
    Bytes key = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = FromHex("070000004041424344454647");
    const Bytes aad = FromHex("50515253c0c1c2c3c4c5c6c7");
    Sealer s(Aead::ChaCha, key);
    Bytes data = plain;
    uint8_t tag[16];
    ASSERT_TRUE(s.Seal(nonce, aad, data, tag));
    EXPECT_EQ(ToHex(data),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
              "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116");
    EXPECT_EQ(ToHex(tag, 16), "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(s.Open(nonce, aad, data, tag), int(plain.size()));
    EXPECT_EQ(data, plain);

    // Section 2.4.2: the bare key stream from block counter 1.
    key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes nonce2 = FromHex("000000000000004a00000000");
    CryptChaChaCtxT ctx;
    ASSERT_EQ(CryptChaChaInit(&ctx, key.data(), 32), 0);
    data = plain;
    // With a null tag and tag length 0 the call only applies the key stream. Data starts at block
    // 1 because block 0 is kept for the Poly1305 key, and that is why the result matches a vector
    // with counter 1.
    EXPECT_EQ(CryptChaChaEncrypt(&ctx, data.data(), int(data.size()), nonce2.data(), 12, nullptr, 0, nullptr, 0),
              int(data.size()));
    EXPECT_EQ(ToHex(data),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
              "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d");
    EXPECT_EQ(CryptChaChaDecrypt(&ctx, data.data(), int(data.size()), nonce2.data(), 12, nullptr, 0, nullptr, 0),
              int(data.size()));
    EXPECT_EQ(data, plain);
}

// Looks inside the context to pin the state layout for the short key: four constant words, then
// the key words twice.
TEST(CryptChaCha, SixteenByteKeyLayout) {
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
    CryptChaChaCtxT ctx;
    ASSERT_EQ(CryptChaChaInit(&ctx, key.data(), 16), 0);
    EXPECT_EQ(ctx.first_counter, 1u);
    const uint32_t constant[4] = {0x61707865, 0x3120646e, 0x79622d36, 0x6b206574};  // "expand 16-byte k"
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ctx.state[i], constant[i]);
        EXPECT_EQ(ctx.state[4 + i], ctx.state[8 + i]);
    }
    // Key bytes 00 01 02 03 are loaded little-endian, so the first byte ends up lowest in the
    // word.
    EXPECT_EQ(ctx.state[4], 0x03020100u);

    // Sealing and opening work with it, and differ from the 32-byte key form.
    Bytes data(70, 0x42);
    const Bytes nonce(12, 9);
    uint8_t tag[16];
    ASSERT_EQ(CryptChaChaEncrypt(&ctx, data.data(), 70, nonce.data(), 12, nullptr, 0, tag, 16), 70);
    CryptChaChaCtxT ctx32;
    // Repeating the key gives the 32-byte form the same eight key words, so the constants are what
    // makes the two outputs differ.
    Bytes doubled = key;
    doubled.insert(doubled.end(), key.begin(), key.end());
    ASSERT_EQ(CryptChaChaInit(&ctx32, doubled.data(), 32), 0);
    Bytes other(70, 0x42);
    uint8_t tag32[16];
    ASSERT_EQ(CryptChaChaEncrypt(&ctx32, other.data(), 70, nonce.data(), 12, nullptr, 0, tag32, 16), 70);
    EXPECT_NE(data, other);
    EXPECT_EQ(CryptChaChaDecrypt(&ctx, data.data(), 70, nonce.data(), 12, nullptr, 0, tag, 16), 70);
    EXPECT_EQ(data, Bytes(70, 0x42));
}

TEST(CryptChaCha, TagCoversPaddedAadAndCiphertextOnly) {
    // Appending bytes to the AAD or the data, or moving a byte between them, changes the tag.
    std::mt19937_64 rng(15);
    const Bytes key = RandomBytes(rng, 32), nonce = RandomBytes(rng, 12);
    Sealer s(Aead::ChaCha, key);
    // Takes the data by value because sealing overwrites it. Key and nonce stay the same for every
    // call, so a different tag can only come from the AAD or the data. A failed seal is reported
    // with EXPECT, since ASSERT cannot leave a lambda that returns a value.
    auto tagOf = [&](const Bytes& aad, Bytes data) {
        uint8_t tag[16];
        EXPECT_TRUE(s.Seal(nonce, aad, data, tag));
        return ToHex(tag, 16);
    };
    const Bytes aad13 = RandomBytes(rng, 13);
    const Bytes aad16(aad13.begin(), aad13.end());
    // Poly1305 input pads the AAD with zeros to 16 bytes, so 13 bytes and their zero-filled form
    // look alike there. Only the length field at the end, 13 against 16, tells them apart.
    Bytes aadPadded = aad13;
    aadPadded.resize(16, 0);
    const Bytes d = RandomBytes(rng, 65);
    EXPECT_NE(tagOf(aad13, d), tagOf(aadPadded, d));
    Bytes dPadded = d;
    dPadded.resize(80, 0);
    EXPECT_NE(tagOf(aad13, d), tagOf(aad13, dPadded));
    // The same 65 bytes once as data and once as AAD: they are not interchangeable.
    EXPECT_NE(tagOf({}, d), tagOf(d, {}));
}
