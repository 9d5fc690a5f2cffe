/*
 * Checks the HMAC calls in three layers. One-shot tags, taken through the Hmac helper, are
 * compared with the openssl tool, a Python HMAC, Wycheproof files and RFC vectors. The
 * multi-buffer and pre-keyed calls are then compared with the one-shot tag for the same key and
 * message, so their correctness rests on the first layer. The remaining tests cover output that
 * overlaps an input, and the -1 return that must leave the output alone. Random keys and messages
 * come from fixed seeds, so a failure repeats on the next run.
 */
#include <netsdk/crypt/CryptHash.h>

#include "TestTools.h"
#include "WycheproofTools.h"

#include <cstring>

using namespace cryptest;

namespace {

// Returns just the meaningful part of the tag: the buffer has outLen bytes, and the result is cut
// to the smaller of outLen and the digest size. SHA-1 with the default 64 gives 20 bytes, SHA-256
// with outLen 16 gives 16. A non-zero return is recorded as a failure, but the buffer is still
// handed back.
Bytes Hmac(CryptHashType type, const Bytes& key, const Bytes& msg, int outLen = 64) {
    Bytes out(size_t(outLen), 0);
    EXPECT_EQ(CryptHmacCalc(out.data(), outLen, msg.data(), int(msg.size()), key.data(), int(key.size()), type), 0);
    const int n = std::min(outLen, CryptHashGetSize(type));
    out.resize(size_t(n));
    return out;
}

// The result is null for a type outside the switch, MurmurHash3 included. Callers build a
// std::string from it, which must not be done with null, so they have to keep to MD5 through
// SHA-512.
const char* OpensslDigest(CryptHashType type) {
    switch (type) {
    case CRYPT_HASH_MD5: return "MD5";
    case CRYPT_HASH_SHA1: return "SHA1";
    case CRYPT_HASH_SHA224: return "SHA224";
    case CRYPT_HASH_SHA256: return "SHA256";
    case CRYPT_HASH_SHA384: return "SHA384";
    case CRYPT_HASH_SHA512: return "SHA512";
    default: return nullptr;
    }
}

// HMAC over the registry's MurmurHash3 (fixed initial halves, byte 7 repeating
// byte 15), written out independently in Python and run through Python's hmac.
const char* kMurmurHmacScript = R"PY(
import hmac, sys
M = (1 << 64) - 1
C1 = 0x87c37b91114253d5
C2 = 0x4cf5ad432745937f
def rotl(x, r): return ((x << r) | (x >> (64 - r))) & M
def fmix(k):
    k ^= k >> 33; k = (k * 0xff51afd7ed558ccd) & M
    k ^= k >> 33; k = (k * 0xc4ceb9fe1a85ec53) & M
    return k ^ (k >> 33)
class Murmur3:
    digest_size = 16
    block_size = 64
    def __init__(self, data=b''): self.buf = bytes(data)
    def update(self, d): self.buf += bytes(d)
    def copy(self): return Murmur3(self.buf)
    def digest(self):
        d = self.buf; n = len(d); nb = n // 16
        h1, h2 = 0x67452301efcdab89, 0x98badcfe10325476
        for i in range(nb):
            k1 = int.from_bytes(d[16*i:16*i+8], 'little'); k2 = int.from_bytes(d[16*i+8:16*i+16], 'little')
            k1 = rotl((k1 * C1) & M, 31); k1 = (k1 * C2) & M; h1 ^= k1
            h1 = (rotl(h1, 27) + h2) & M; h1 = (h1 * 5 + 0x52dce729) & M
            k2 = rotl((k2 * C2) & M, 33); k2 = (k2 * C1) & M; h2 ^= k2
            h2 = (rotl(h2, 31) + h1) & M; h2 = (h2 * 5 + 0x38495ab5) & M
        t = d[16*nb:]
        k1 = int.from_bytes(t[:8], 'little'); k2 = int.from_bytes(t[8:], 'little')
        if len(t) > 8: k2 = rotl((k2 * C2) & M, 33); h2 ^= (k2 * C1) & M
        if len(t) > 0: k1 = rotl((k1 * C1) & M, 31); h1 ^= (k1 * C2) & M
        h1 ^= n; h2 ^= n
        h1 = (h1 + h2) & M; h2 = (h2 + h1) & M
        h1 = fmix(h1); h2 = fmix(h2)
        h1 = (h1 + h2) & M; h2 = (h2 + h1) & M
        out = bytearray(h1.to_bytes(8, 'little') + h2.to_bytes(8, 'little'))
        out[7] = out[15]
        return bytes(out)
for line in sys.stdin:
    key, msg = (bytes.fromhex(x) if x != '-' else b'' for x in line.split())
    print(hmac.new(key, msg, Murmur3).digest().hex())
)PY";

// HMAC zero-pads a key of up to one block and hashes a longer one first. The block is 64 bytes up
// to SHA-256 and 128 for SHA-384 and SHA-512, so 64/65 and 128/129 sit on either side of both
// limits, and 0 covers the empty key.
const int kKeyLengths[] = {0, 20, 64, 65, 128, 129, 131};

}  // namespace

TEST(CryptHmac, MatchesOpensslForEveryShaAndMd5) {
    QUARN_REQUIRE_TOOL("/usr/bin/openssl");
    TempDir dir("netsdk-crypt");
    ASSERT_FALSE(dir.path().empty());
    std::mt19937_64 rng(4142);
    const Bytes msg = RandomBytes(rng, 300);
    const std::string msgFile = dir / "msg";
    const std::string emptyFile = dir / "empty";
    WriteFile(msgFile, msg);
    WriteFile(emptyFile, Bytes{});

    // Stepping through the types needs the constants from MD5 to SHA512 to be consecutive and
    // known to OpensslDigest.
    for (CryptHashType type = CRYPT_HASH_MD5; type <= CRYPT_HASH_SHA512; ++type)
        for (int keyLen : kKeyLengths) {
            const Bytes key = RandomBytes(rng, size_t(keyLen));
            // An empty key has no hex digits to pass, so it goes through the plain key option with
            // nothing after the colon.
            const std::string keyOpt = keyLen ? "hexkey:" + ToHex(key) : "key:";
            for (bool empty : {false, true}) {
                SCOPED_TRACE(std::string(OpensslDigest(type)) + " key " + std::to_string(keyLen) +
                             (empty ? " empty" : ""));
                const Quarn::Test::CommandResult mac =
                        Quarn::Test::RunShell(std::string("/usr/bin/openssl mac -digest ") + OpensslDigest(type) +
                                              " -macopt " + keyOpt + " -in " + (empty ? emptyFile : msgFile) + " HMAC");
                ASSERT_TRUE(mac.ok()) << mac.err;
                // openssl prints the tag as upper-case hex with a line end, hence Trim and Lower
                // before the comparison.
                EXPECT_EQ(ToHex(Hmac(type, key, empty ? Bytes{} : msg)), Lower(Trim(mac.out)));
            }
        }
}

// Runs Python once for the whole table: our tags are collected first, together with one input line
// for each key and message, and then compared with the output by position. Seven key lengths times
// six message lengths give 42 lines. Message lengths 15, 16 and 17 surround MurmurHash3's 16-byte
// block.
TEST(CryptHmac, MurmurHashMatchesIndependentPythonHmac) {
    QUARN_REQUIRE_TOOL(kPython);
    std::mt19937_64 rng(1);
    std::string input;
    std::vector<std::string> expected;
    for (int keyLen : kKeyLengths)
        for (size_t msgLen : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(200)}) {
            const Bytes key = RandomBytes(rng, size_t(keyLen));
            const Bytes msg = RandomBytes(rng, msgLen);
            // The script splits a line on white space, which would lose an empty field, so "-"
            // stands for an empty key or message.
            input += (key.empty() ? "-" : ToHex(key)) + " " + (msg.empty() ? "-" : ToHex(msg)) + "\n";
            expected.push_back(ToHex(Hmac(CRYPT_HASH_MURMUR3, key, msg)));
        }
    const Quarn::Test::CommandResult oracle = Quarn::Test::RunPython(std::string(kMurmurHmacScript), {}, input);
    ASSERT_TRUE(oracle.ok()) << oracle.err;
    std::istringstream lines(oracle.out);
    for (const std::string& e : expected) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(e, line);
    }
}

TEST(CryptHmac, WycheproofVectors) {
    const std::pair<const char*, CryptHashType> files[] = {
            {"hmac_sha1_test.json", CRYPT_HASH_SHA1},     {"hmac_sha224_test.json", CRYPT_HASH_SHA224},
            {"hmac_sha256_test.json", CRYPT_HASH_SHA256}, {"hmac_sha384_test.json", CRYPT_HASH_SHA384},
            {"hmac_sha512_test.json", CRYPT_HASH_SHA512},
    };
    for (const auto& [name, type] : files) {
        LOAD_WYCHEPROOF(doc, name);
        int count = 0;
        for (const auto& group : doc["testGroups"]) {
            // tagSize is in bits. A group with 128 asks Hmac for 16 bytes, so truncated tags are
            // compared at their own length.
            const int tagBytes = group["tagSize"].get<int>() / 8;
            for (const auto& t : group["tests"]) {
                const Bytes key = FromHex(t["key"].get<std::string>());
                const Bytes msg = FromHex(t["msg"].get<std::string>());
                const std::string tag = t["tag"];
                const bool valid = t["result"] == "valid";
                const std::string ours = ToHex(Hmac(type, key, msg, tagBytes));
                // Works in both directions: a valid case must reproduce the listed tag, and an
                // invalid one must differ from it.
                EXPECT_EQ(ours == tag, valid) << name << " tcId " << t["tcId"];
                ++count;
            }
        }
        // A file that parsed to no cases would otherwise pass without checking anything.
        EXPECT_GT(count, 0) << name;
    }
}

TEST(CryptHmac, RfcVectorsWithTruncationAndLongKeys) {
    // RFC 2202 case 6 (MD5, SHA-1: 80-byte key) and RFC 4231 cases 5 and 6.
    const Bytes key80(80, 0xaa);
    const std::string longMsg = "Test Using Larger Than Block-Size Key - Hash Key First";
    const Bytes m6(longMsg.begin(), longMsg.end());
    EXPECT_EQ(ToHex(Hmac(CRYPT_HASH_MD5, key80, m6)), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
    EXPECT_EQ(ToHex(Hmac(CRYPT_HASH_SHA1, key80, m6)), "aa4ae5e15272d00e95705637ce8a3b55ed402112");

    // Asking for 16 bytes must give the first 16 bytes of the full 32-byte or 64-byte tag.
    const Bytes key20(20, 0x0c);
    const std::string tr = "Test With Truncation";
    const Bytes m5(tr.begin(), tr.end());
    EXPECT_EQ(ToHex(Hmac(CRYPT_HASH_SHA256, key20, m5, 16)), "a3b6167473100ee06e0c796c2955552b");
    EXPECT_EQ(ToHex(Hmac(CRYPT_HASH_SHA512, key20, m5, 16)), "415fad6271580a531d4179bc891d87a6");

    // 131 bytes exceed both the 64-byte block of SHA-224 and the 128-byte block of SHA-384, so the
    // key is hashed first in both cases. The 80-byte key above does that just for 64-byte blocks.
    const Bytes key131(131, 0xaa);
    EXPECT_EQ(ToHex(Hmac(CRYPT_HASH_SHA224, key131, m6)), "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e");
    EXPECT_EQ(ToHex(Hmac(CRYPT_HASH_SHA384, key131, m6)),
              "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952");
}

TEST(CryptHmac, SeveralBuffersEqualOne) {
    std::mt19937_64 rng(99);
    const Bytes key = RandomBytes(rng, 33);
    const Bytes msg = RandomBytes(rng, 257);
    for (CryptHashType type = 1; type <= 7; ++type) {
        SCOPED_TRACE(type);
        const Bytes whole = Hmac(type, key, msg);

        // The non-empty pieces cover the message in order, 13 + 64 + 180 = 257 bytes. The 13 bytes
        // leave a partly filled block, so the next 64 cross a block boundary. Zero-length entries,
        // one of them with a null pointer, must add nothing.
        const CryptHmacBufT pieces[] = {
                {msg.data(), 0},       {msg.data(), 13},     {nullptr, 0},
                {msg.data() + 13, 64}, {msg.data() + 77, 0}, {msg.data() + 77, 180},
        };
        uint8_t out[64];
        ASSERT_EQ(CryptHmacCalcMulti(out, 64, pieces, int(std::size(pieces)), key.data(), 33, type), 0);
        EXPECT_EQ(ToHex(out, whole.size()), ToHex(whole));

        // No buffers and only empty buffers both authenticate the empty message.
        const Bytes empty = Hmac(type, key, {});
        ASSERT_EQ(CryptHmacCalcMulti(out, 64, nullptr, 0, key.data(), 33, type), 0);
        EXPECT_EQ(ToHex(out, empty.size()), ToHex(empty));
        // A count of 1 passes just the first piece, which has a valid pointer and length 0.
        ASSERT_EQ(CryptHmacCalcMulti(out, 64, pieces, 1, key.data(), 33, type), 0);
        EXPECT_EQ(ToHex(out, empty.size()), ToHex(empty));
    }
}

// The tag is written over the front of the key or of the message, so both inputs must be fully
// consumed before the first output byte is stored. The buffers hold 140 and 90 bytes, enough for
// the 64-byte output, and the 140-byte key also takes the path that hashes the key first.
TEST(CryptHmac, OutputMayOverlapKeyOrData) {
    std::mt19937_64 rng(5);
    for (CryptHashType type : {CRYPT_HASH_SHA256, CRYPT_HASH_SHA512}) {
        const Bytes key = RandomBytes(rng, 140);
        const Bytes msg = RandomBytes(rng, 90);
        const Bytes expected = Hmac(type, key, msg);

        Bytes keyBuf = key;
        ASSERT_EQ(
                CryptHmacCalc(keyBuf.data(), 64, msg.data(), int(msg.size()), keyBuf.data(), int(keyBuf.size()), type),
                0);
        EXPECT_EQ(ToHex(keyBuf.data(), expected.size()), ToHex(expected));

        Bytes msgBuf = msg;
        ASSERT_EQ(
                CryptHmacCalc(msgBuf.data(), 64, msgBuf.data(), int(msgBuf.size()), key.data(), int(key.size()), type),
                0);
        EXPECT_EQ(ToHex(msgBuf.data(), expected.size()), ToHex(expected));
    }
}

TEST(CryptHmac, InvalidArgumentsWriteNothing) {
    uint8_t out[64];
    const uint8_t key[4] = {1, 2, 3, 4};
    const CryptHmacBufT bad = {key, -1};
    // Each row breaks one argument and keeps the others valid: type 0 and 8 on either side of the
    // range 1 to 7, a negative output length, key length or buffer count, and a buffer of negative
    // size.
    struct Case {
        int type, outLen, keyLen, count;
        const CryptHmacBufT* list;
    } cases[] = {
            {0, 64, 4, 0, nullptr},  {8, 64, 4, 0, nullptr},  {5, -1, 4, 0, nullptr},
            {5, 64, -4, 0, nullptr}, {5, 64, 4, -1, nullptr}, {5, 64, 4, 1, &bad},
    };
    for (const Case& c : cases) {
        std::memset(out, 0xee, sizeof(out));
        EXPECT_EQ(CryptHmacCalcMulti(out, c.outLen, c.list, c.count, key, c.keyLen, c.type), -1);
        // The 0xee fill shows a write: the first byte would change if a tag had been stored before
        // the arguments were checked.
        EXPECT_EQ(out[0], 0xee);
    }
    std::memset(out, 0xee, sizeof(out));
    EXPECT_EQ(CryptHmacCalc(out, 64, "x", 1, key, 4, 0), -1);
    EXPECT_EQ(out[0], 0xee);
}

// A context keyed once serves many messages, each equal to the one-shot HMAC, for
// keys up to, at and past the block length.
TEST(CryptHmac, KeySetOnceMatchesOneShot) {
    std::mt19937_64 rng(121);
    for (CryptHashType type = 1; type <= 7; ++type) {
        // Derives the block length from the digest size: SHA-384 (48) and SHA-512 (64) use
        // 128-byte blocks, the shorter digests 64.
        const int block = CryptHashGetSize(type) < 48 ? 64 : 128;
        for (int keyLen : {0, 20, block, block + 1, 200}) {
            SCOPED_TRACE(std::to_string(type) + " key " + std::to_string(keyLen));
            const Bytes key = RandomBytes(rng, size_t(keyLen));
            CryptHmacKeyT keyed;
            ASSERT_EQ(CryptHmacKeyInit(&keyed, key.data(), keyLen, type), 0);
            // 55 and 111 are the longest tails that still leave room for the padding in a 64-byte
            // block (1 + 8 bytes) and a 128-byte block (1 + 16 bytes).
            for (size_t len : {size_t(0), size_t(1), size_t(55), size_t(64), size_t(111), size_t(1024), size_t(3000)}) {
                const Bytes msg = RandomBytes(rng, len);
                const Bytes expected = Hmac(type, key, msg);
                uint8_t out[64];
                // The same context serves all seven lengths and both calls, so a calculation must
                // leave the stored key state as it found it.
                ASSERT_EQ(CryptHmacKeyCalc(&keyed, out, 64, msg.data(), int(len)), 0);
                EXPECT_EQ(ToHex(out, expected.size()), ToHex(expected));
                // In pieces, truncated.
                const size_t cut = len / 3;
                // For lengths 0 and 1 the cut is 0 and the first piece is empty; 3000 splits into
                // 1000 and 2000. Ten bytes are fewer than the smallest digest, 16, so the tag is
                // truncated for all seven types.
                const CryptHmacBufT pieces[] = {{msg.data(), int(cut)}, {msg.data() + cut, int(len - cut)}};
                ASSERT_EQ(CryptHmacKeyCalcMulti(&keyed, out, 10, pieces, 2), 0);
                EXPECT_EQ(ToHex(out, 10), ToHex(expected.data(), 10));
            }
            CryptHmacKeyClear(&keyed);
        }
    }
}

TEST(CryptHmac, UnkeyedOrClearedContextRefuses) {
    uint8_t out[64];
    const uint8_t key[4] = {1, 2, 3, 4};
    CryptHmacKeyT keyed;
    // The context is uninitialised here, so a failing init must itself put it into a state that
    // later calls refuse.
    EXPECT_EQ(CryptHmacKeyInit(&keyed, key, 4, 8), -1);
    std::memset(out, 0xee, sizeof(out));
    EXPECT_EQ(CryptHmacKeyCalc(&keyed, out, 64, "x", 1), -1);
    EXPECT_EQ(CryptHmacKeyInit(&keyed, key, -1, CRYPT_HASH_SHA256), -1);
    EXPECT_EQ(CryptHmacKeyCalc(&keyed, out, 64, "x", 1), -1);

    ASSERT_EQ(CryptHmacKeyInit(&keyed, key, 4, CRYPT_HASH_SHA256), 0);
    const CryptHmacBufT bad = {key, -1};
    // The context is properly keyed now, so these refusals come from the arguments alone. No call
    // has succeeded in writing to out since the fill, which is why its first byte must still be
    // 0xee.
    EXPECT_EQ(CryptHmacKeyCalcMulti(&keyed, out, 64, &bad, 1), -1);
    EXPECT_EQ(CryptHmacKeyCalcMulti(&keyed, out, 64, nullptr, -1), -1);
    EXPECT_EQ(CryptHmacKeyCalc(&keyed, out, -1, "x", 1), -1);
    EXPECT_EQ(out[0], 0xee);
    CryptHmacKeyClear(&keyed);
    EXPECT_EQ(CryptHmacKeyCalc(&keyed, out, 64, "x", 1), -1);
    EXPECT_EQ(out[0], 0xee);
}
