/*
 * Tests the AES block, CBC and key schedule calls against published vectors and the openssl tool,
 * on the portable code and, where the processor allows it, on the AES instructions. A scope object
 * sets the process-wide switch, and contexts keyed while it lives take that path and record it in
 * hw. Helpers run a whole CBC message on a chosen path and return the result, so the same input
 * can be compared across paths. The remaining tests pin the rules for partial blocks, IV chaining,
 * refused keys and the switch itself.
 */
#include <netsdk/crypt/CryptAes.h>
#include "../source/netsdk/crypt/CryptAesNi.h"

#include "CryptPaths.h"
#include "TestTools.h"

#include <cstring>

using namespace cryptest;

namespace {

bool HaveAesNi() { return netsdk::crypt::detail::CpuHasAesNi(); }

// Sets the process-wide switch for the scope and restores it after.
class NiScope {
public:
    // The members are constructed before this body runs, so the restoring member is already in
    // place when the switch changes.
    explicit NiScope(bool on) { mOn = CryptAesEnableNi(on ? 1 : 0) == 1; }
    bool On() const { return mOn; }

private:
    MaskScope mRestore;
    bool mOn;
};

// The portable path always comes first; the instruction path is added only where it can run, so
// loops over this list need no skip.
std::vector<bool> Paths() {
    std::vector<bool> p = {false};
    if (HaveAesNi()) p.push_back(true);
    return p;
}

const char* PathName(bool hw) { return hw ? "AES-NI" : "portable"; }

// Works on its own copy of the data and returns it. A length that is not a multiple of 16 keeps
// its tail bytes unencrypted.
Bytes CbcEncrypt(bool hw, const Bytes& key, const Bytes& iv, Bytes data) {
    // Must come before CryptAesInit, which fixes the path for the context.
    NiScope ni(hw);
    alignas(16) CryptAesCtxT ctx;
    EXPECT_EQ(CryptAesInit(&ctx, key.data(), int(key.size()), CRYPT_AES_ENCRYPT, iv.data()), 0);
    // Without this check a context that fell back to the portable code would still give the right
    // bytes, and the comparison of paths would prove nothing.
    EXPECT_EQ(ctx.hw != 0, hw);
    EXPECT_EQ(CryptAesEncrypt(&ctx, data.data(), int(data.size())), 0);
    return data;
}

// Needs a context keyed for decryption; the direction is set at keying time, not by the call.
Bytes CbcDecrypt(bool hw, const Bytes& key, const Bytes& iv, Bytes data) {
    NiScope ni(hw);
    alignas(16) CryptAesCtxT ctx;
    EXPECT_EQ(CryptAesInit(&ctx, key.data(), int(key.size()), CRYPT_AES_DECRYPT, iv.data()), 0);
    EXPECT_EQ(ctx.hw != 0, hw);
    EXPECT_EQ(CryptAesDecrypt(&ctx, data.data(), int(data.size())), 0);
    return data;
}

}  // namespace

TEST(CryptAes, Fips197AppendixVectorsOnBothPaths) {
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
            {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
             "3925841d02dc09fbdc118597196a0b32"},
            {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
             "69c4e0d86a7b0430d8cdb78070b4c55a"},
            {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
             "dda97ca4864cdfe06eaf70a0ec0d7191"},
            {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
             "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (bool hw : Paths())
        for (const Vector& v : vectors) {
            SCOPED_TRACE(std::string(PathName(hw)) + " key " + v.key);
            NiScope ni(hw);
            const Bytes key = FromHex(v.key);
            const Bytes plain = FromHex(v.plain);
            alignas(16) CryptAesCtxT enc;
            alignas(16) CryptAesCtxT dec;
            const uint8_t zeroIv[16] = {};
            ASSERT_EQ(CryptAesInit(&enc, key.data(), int(key.size()), CRYPT_AES_ENCRYPT, zeroIv), 0);
            ASSERT_EQ(CryptAesInit(&dec, key.data(), int(key.size()), CRYPT_AES_DECRYPT, zeroIv), 0);
            // 16, 24 and 32 key bytes give 4, 6 and 8 words, and so 10, 12 and 14 rounds.
            EXPECT_EQ(enc.rounds, key.size() / 4 + 6);
            EXPECT_EQ(enc.key_words, key.size() / 4);

            uint8_t block[16];
            ASSERT_EQ(CryptAesEncryptBlock(&enc, plain.data(), block), 0);
            EXPECT_EQ(ToHex(block, 16), v.cipher);
            ASSERT_EQ(CryptAesDecryptBlock(&dec, block, block), 0);  // in place
            EXPECT_EQ(ToHex(block, 16), v.plain);

            // One CBC block under a zero IV is the plain block cipher.
            std::memcpy(block, plain.data(), 16);
            // Relies on the block call above having left the zero IV alone; had it chained, this
            // ciphertext would differ.
            ASSERT_EQ(CryptAesEncrypt(&enc, block, 16), 0);
            EXPECT_EQ(ToHex(block, 16), v.cipher);
            // After a CBC call the context holds the last ciphertext block, ready for the next
            // call.
            EXPECT_EQ(ToHex(enc.iv, 16), v.cipher);
            ASSERT_EQ(CryptAesDecrypt(&dec, block, 16), 0);
            EXPECT_EQ(ToHex(block, 16), v.plain);
        }
}

TEST(CryptAes, CbcMatchesOpensslOnBothPaths) {
    QUARN_REQUIRE_TOOL("/usr/bin/openssl");
    TempDir dir("netsdk-crypt");
    ASSERT_FALSE(dir.path().empty());
    std::mt19937_64 rng(121);
    for (int keyLen : {16, 24, 32}) {
        const Bytes key = RandomBytes(rng, size_t(keyLen));
        const Bytes iv = RandomBytes(rng, 16);
        const Bytes plain = RandomBytes(rng, 16 * 257);
        WriteFile(dir / "plain", plain);
        const std::string cipherName = " -aes-" + std::to_string(keyLen * 8) + "-cbc";
        // Without -nopad openssl would append a full padding block to this block-aligned input,
        // and the sizes would no longer match.
        const std::string keys = " -nopad -K " + ToHex(key) + " -iv " + ToHex(iv);
        const Quarn::Test::CommandResult enc = Quarn::Test::RunShell(
                "/usr/bin/openssl enc" + cipherName + keys + " -in " + (dir / "plain") + " -out " + (dir / "cipher"));
        ASSERT_TRUE(enc.ok()) << enc.err;
        const std::string cipher = ReadFile(dir / "cipher");
        const Bytes expected(cipher.begin(), cipher.end());
        ASSERT_EQ(expected.size(), plain.size());

        for (bool hw : Paths()) {
            SCOPED_TRACE(std::string(PathName(hw)) + " " + cipherName);
            // Each direction is checked against the tool's output separately, so an error that
            // cancels out in a round trip is still found.
            EXPECT_EQ(CbcEncrypt(hw, key, iv, plain), expected);
            EXPECT_EQ(CbcDecrypt(hw, key, iv, expected), plain);
        }
    }
}

TEST(CryptAes, InstructionPathGivesTablePathOutput) {
    // The helpers expect hw to follow the request, so on such a processor they would fail rather
    // than fall back.
    if (!HaveAesNi()) GTEST_SKIP() << "the processor has no AES instructions";
    std::mt19937_64 rng(2);
    for (int round = 0; round < 50; ++round)
        for (int keyLen : {16, 24, 32}) {
            const Bytes key = RandomBytes(rng, size_t(keyLen));
            const Bytes iv = RandomBytes(rng, 16);
            // Between 16 and 335 bytes: 1 to 20 whole blocks and a tail of up to 15 bytes, which
            // both paths must leave alone.
            const Bytes data = RandomBytes(rng, 16 * (1 + rng() % 20) + rng() % 16);
            const Bytes c0 = CbcEncrypt(false, key, iv, data);
            EXPECT_EQ(CbcEncrypt(true, key, iv, data), c0);
            // Crossing the paths shows that what one encrypts the other can decrypt, tail
            // included.
            EXPECT_EQ(CbcDecrypt(true, key, iv, c0), data);
            EXPECT_EQ(CbcDecrypt(false, key, iv, c0), data);
        }
}

TEST(CryptAes, CbcBlockRulesAndChaining) {
    std::mt19937_64 rng(3);
    const Bytes key = RandomBytes(rng, 16);
    const Bytes iv = RandomBytes(rng, 16);
    const Bytes data = RandomBytes(rng, 48);
    for (bool hw : Paths()) {
        SCOPED_TRACE(PathName(hw));
        NiScope ni(hw);
        alignas(16) CryptAesCtxT ctx;

        // 40 bytes: two blocks change, the last 8 stay, iv holds the second block.
        Bytes buf(data.begin(), data.begin() + 40);
        // Keying again also puts the starting IV back, which each part of this test needs because
        // the calls before it moved the IV on.
        ASSERT_EQ(CryptAesInit(&ctx, key.data(), 16, CRYPT_AES_ENCRYPT, iv.data()), 0);
        ASSERT_EQ(CryptAesEncrypt(&ctx, buf.data(), 40), 0);
        EXPECT_NE(ToHex(buf.data(), 16), ToHex(data.data(), 16));
        EXPECT_NE(ToHex(buf.data() + 16, 16), ToHex(data.data() + 16, 16));
        EXPECT_EQ(ToHex(buf.data() + 32, 8), ToHex(data.data() + 32, 8));
        EXPECT_EQ(ToHex(ctx.iv, 16), ToHex(buf.data() + 16, 16));

        // 16 then 32 bytes continue one stream: the same as 48 at once.
        Bytes whole = data;
        ASSERT_EQ(CryptAesInit(&ctx, key.data(), 16, CRYPT_AES_ENCRYPT, iv.data()), 0);
        ASSERT_EQ(CryptAesEncrypt(&ctx, whole.data(), 48), 0);
        Bytes parts = data;
        ASSERT_EQ(CryptAesInit(&ctx, key.data(), 16, CRYPT_AES_ENCRYPT, iv.data()), 0);
        ASSERT_EQ(CryptAesEncrypt(&ctx, parts.data(), 16), 0);
        ASSERT_EQ(CryptAesEncrypt(&ctx, parts.data() + 16, 32), 0);
        // Holds because the first call leaves its last ciphertext block in the IV, where the
        // second call picks it up.
        EXPECT_EQ(parts, whole);

        // Decryption in two calls as well.
        ASSERT_EQ(CryptAesInit(&ctx, key.data(), 16, CRYPT_AES_DECRYPT, iv.data()), 0);
        ASSERT_EQ(CryptAesDecrypt(&ctx, parts.data(), 32), 0);
        ASSERT_EQ(CryptAesDecrypt(&ctx, parts.data() + 32, 16), 0);
        EXPECT_EQ(parts, data);
        // Decryption chains on ciphertext too. The buffer has been overwritten with plaintext by
        // now, so the last ciphertext block must have been saved before that.
        EXPECT_EQ(ToHex(ctx.iv, 16), ToHex(whole.data() + 32, 16));

        // Fewer than 16 bytes: nothing changes.
        Bytes small(data.begin(), data.begin() + 15);
        ASSERT_EQ(CryptAesInit(&ctx, key.data(), 16, CRYPT_AES_ENCRYPT, iv.data()), 0);
        // Too little data for a block is not an error: the call returns 0 and does nothing.
        ASSERT_EQ(CryptAesEncrypt(&ctx, small.data(), 15), 0);
        EXPECT_EQ(ToHex(small), ToHex(data.data(), 15));
        EXPECT_EQ(ToHex(ctx.iv, 16), ToHex(iv));
    }
}

// Keys a context without CryptAesInit and without an IV, the way a caller needing only single
// blocks would. The pattern in iv shows that neither the key schedule nor the block call writes
// there.
TEST(CryptAes, KeyScheduleKeepsIvAndIsUsableAlone) {
    std::mt19937_64 rng(4);
    const Bytes key = RandomBytes(rng, 32);
    alignas(16) CryptAesCtxT ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    std::memset(ctx.iv, 0x5a, 16);
    ASSERT_EQ(CryptAesKeySchedule(&ctx, key.data(), 32, CRYPT_AES_ENCRYPT), 0);
    EXPECT_EQ(ToHex(ctx.iv, 16), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
    EXPECT_EQ(ctx.rounds, 14);
    uint8_t block[16] = {};
    EXPECT_EQ(CryptAesEncryptBlock(&ctx, block, block), 0);
    EXPECT_EQ(ToHex(ctx.iv, 16), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
}

TEST(CryptAes, BadKeyLengthIsAnErrorAndUnkeyedContextRefuses) {
    std::mt19937_64 rng(5);
    // 33 bytes, so that the longest length tried below stays inside the buffer.
    const Bytes key = RandomBytes(rng, 33);
    const Bytes iv = RandomBytes(rng, 16);
    for (bool hw : Paths()) {
        SCOPED_TRACE(PathName(hw));
        NiScope ni(hw);
        for (int len : {0, 8, 15, 17, 20, 31, 33, -16}) {
            alignas(16) CryptAesCtxT ctx;
            EXPECT_EQ(CryptAesInit(&ctx, key.data(), len, CRYPT_AES_ENCRYPT, iv.data()), -1) << len;
            // Zero rounds and a cleared hw are how a refused key is left in the context. They must
            // be written even though the context was uninitialized, and the calls below are
            // expected to refuse it.
            EXPECT_EQ(ctx.rounds, 0);
            EXPECT_EQ(ctx.hw, 0);
            Bytes buf = RandomBytes(rng, 32);
            const Bytes before = buf;
            EXPECT_EQ(CryptAesEncrypt(&ctx, buf.data(), 32), -1);
            EXPECT_EQ(CryptAesDecrypt(&ctx, buf.data(), 32), -1);
            EXPECT_EQ(CryptAesEncryptBlock(&ctx, buf.data(), buf.data()), -1);
            EXPECT_EQ(CryptAesDecryptBlock(&ctx, buf.data(), buf.data()), -1);
            EXPECT_EQ(buf, before);
        }

        // A keyed context given a bad key afterwards no longer encrypts with the old key.
        alignas(16) CryptAesCtxT ctx;
        ASSERT_EQ(CryptAesInit(&ctx, key.data(), 16, CRYPT_AES_ENCRYPT, iv.data()), 0);
        // The context still holds a working 16-byte key at this point, so ignoring the bad one
        // would silently encrypt under the old key.
        EXPECT_EQ(CryptAesKeySchedule(&ctx, key.data(), 12, CRYPT_AES_ENCRYPT), -1);
        uint8_t block[16] = {};
        EXPECT_EQ(CryptAesEncryptBlock(&ctx, block, block), -1);
    }
}

// The switch affects contexts keyed later, not existing ones. Its return value is the state in
// force, so asking for 1 gives 0 on a processor without the instructions.
TEST(CryptAes, EnableNiSwitch) {
    // Keeps the last setting made here from carrying over into the tests that run afterwards.
    MaskScope restore;
    EXPECT_EQ(CryptAesEnableNi(0), 0);
    const Bytes key(16, 7);
    alignas(16) CryptAesCtxT ctx;
    const uint8_t iv[16] = {};
    ASSERT_EQ(CryptAesInit(&ctx, key.data(), 16, CRYPT_AES_ENCRYPT, iv), 0);
    EXPECT_EQ(ctx.hw, 0);

    const int on = CryptAesEnableNi(1);
    EXPECT_EQ(on, HaveAesNi() ? 1 : 0);
    alignas(16) CryptAesCtxT ctx2;
    ASSERT_EQ(CryptAesInit(&ctx2, key.data(), 16, CRYPT_AES_ENCRYPT, iv), 0);
    EXPECT_EQ(ctx2.hw, on);
    EXPECT_EQ(ctx.hw, 0);  // built earlier, keeps its path
    EXPECT_EQ(CryptAesEnableNi(0), 0);
}
