// Triple-DES CBC decryption against openssl enc and published known answers.
#include <netsdk/crypt/CryptDes.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using Quarn::Test::FromHex;
using Quarn::Test::RunCommand;
using Quarn::Test::ToHex;

namespace {

using Bytes = std::vector<uint8_t>;

// Decrypts Triple-DES CBC data and compares the result in hex with openssl's output or with
// published answers. Decrypt works on its own copy of the data and can hand back the finished
// context, which lets a test inspect the chaining value. The random inputs come from generators
// with fixed seeds, so a failing case repeats on the next run. The last test covers refused
// lengths, for which decryption must change nothing and init must clear the context.
Bytes Random(std::mt19937_64& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// openssl's decryption of data; extra holds the provider arguments of legacy ciphers.
std::string OpensslDecrypt(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                           const std::vector<std::string>& extra = {}) {
    // Without -nopad openssl would check and strip padding, which random plaintext does not have.
    std::vector<std::string> argv = {"openssl",  "enc", "-d",      "-" + cipher, "-K",
                                     ToHex(key), "-iv", ToHex(iv), "-nopad"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The view carries an explicit size, so zero bytes in the data do not end the input early.
    const auto result = RunCommand(argv, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    EXPECT_TRUE(result.ok()) << result.err;
    return ToHex(result.out);
}

// data is taken by value because decryption overwrites it in place; callers still need the
// ciphertext afterwards.
std::string Decrypt(const Bytes& key, const Bytes& iv, Bytes data, CryptDes3CtxT* after = nullptr) {
    CryptDes3CtxT ctx;
    EXPECT_EQ(CryptDes3Init(&ctx, key.data(), int(key.size()), iv.data()), 0);
    EXPECT_EQ(CryptDes3DecryptCbc(&ctx, data.data(), int(data.size())), 0);
    if (after) *after = ctx;
    return ToHex(data.data(), data.size());
}

bool AllZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

}  // namespace

TEST(Des3, MatchesOpensslOnRandomKeysAndData) {
    QUARN_REQUIRE_TOOL("openssl");
    std::mt19937_64 rng(0x3de5);
    for (size_t blocks : {1, 2, 7, 64}) {
        const Bytes key = Random(rng, 24), iv = Random(rng, 8), data = Random(rng, 8 * blocks);
        CryptDes3CtxT ctx;
        EXPECT_EQ(Decrypt(key, iv, data, &ctx), OpensslDecrypt("des-ede3-cbc", key, iv, data)) << blocks;
        // CBC chains on ciphertext, so the context must end up holding the last input block: for
        // two blocks, bytes 8 to 15 of data.
        EXPECT_EQ(ToHex(ctx.iv, 8), ToHex(data.data() + data.size() - 8, 8));
    }
}

TEST(Des3, EqualKeysGiveSingleDes) {
    QUARN_REQUIRE_TOOL("openssl");
    std::mt19937_64 rng(0xde5);
    for (int round = 0; round < 4; ++round) {
        const Bytes k = Random(rng, 8), iv = Random(rng, 8), data = Random(rng, 40);
        Bytes key = k;
        // With three equal keys the middle step of encrypt-decrypt-encrypt cancels one of the
        // outer ones, which leaves plain DES under k.
        key.insert(key.end(), k.begin(), k.end());
        key.insert(key.end(), k.begin(), k.end());
        // OpenSSL 3 keeps single DES in the legacy provider, and naming one provider stops the
        // default from loading by itself, so both are named.
        EXPECT_EQ(Decrypt(key, iv, data),
                  OpensslDecrypt("des-cbc", k, iv, data, {"-provider", "legacy", "-provider", "default"}));
    }
}

// FIPS 81 CBC example (key 0123456789abcdef) and the SP 800-67 Triple-DES example.
TEST(Des3, KnownAnswers) {
    const Bytes k = FromHex("0123456789abcdef");
    Bytes single = k;
    single.insert(single.end(), k.begin(), k.end());
    single.insert(single.end(), k.begin(), k.end());
    EXPECT_EQ(
            Decrypt(single, FromHex("1234567890abcdef"), FromHex("e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6")),
            ToHex(std::string("Now is the time for all ")));

    CryptDesScheduleT schedule;
    // Exercises the single-DES schedule and block function directly, below the chaining.
    CryptDesKeySchedule(&schedule, FromHex("133457799bbcdff1").data());
    Bytes block = FromHex("85e813540f0ab405");
    CryptDesDecryptBlock(&schedule, block.data());
    EXPECT_EQ(ToHex(block), "0123456789abcdef");

    // The three keys differ, so a wrong key order, invisible with equal keys, shows up here.
    const Bytes key = FromHex("0123456789abcdef 23456789abcdef01 456789abcdef0123");
    Bytes data = FromHex("a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900");
    CryptDes3CtxT ctx;
    ASSERT_EQ(CryptDes3Init(&ctx, key.data(), 24, FromHex("0000000000000000").data()), 0);
    // ECB example: decrypt each block on its own by resetting the chaining value.
    for (size_t off = 0; off < data.size(); off += 8) {
        // Each call leaves its ciphertext block in ctx.iv; without the reset the second block
        // would be XORed with the first one's ciphertext.
        std::memset(ctx.iv, 0, 8);
        ASSERT_EQ(CryptDes3DecryptCbc(&ctx, data.data() + off, 8), 0);
    }
    // "qufck" belongs to the published plaintext; correcting the spelling would break the test.
    EXPECT_EQ(std::string(data.begin(), data.end()), "The qufck brown fox jump");
}

TEST(Des3, BadLengthsTouchNothing) {
    const Bytes key(24, 0x5a), iv(8, 0xa5);
    CryptDes3CtxT ctx;
    ASSERT_EQ(CryptDes3Init(&ctx, key.data(), 24, iv.data()), 0);
    const CryptDes3CtxT before = ctx;
    Bytes data(20, 0x11);
    const Bytes original = data;
    // 20 bytes are two whole blocks and 4 bytes over. The length must be refused before the first
    // block is decrypted.
    EXPECT_EQ(CryptDes3DecryptCbc(&ctx, data.data(), 20), -1);
    EXPECT_EQ(data, original);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    // -8 is a multiple of 8, so a test for whole blocks alone would let it through.
    EXPECT_EQ(CryptDes3DecryptCbc(&ctx, data.data(), -8), -1);
    EXPECT_EQ(CryptDes3DecryptCbc(&ctx, data.data(), 0), 0);

    for (int length : {16, 0, 23, 25, 32}) {
        // The fill with 0x77 shows that the zeros found afterwards were written by the refused
        // init.
        std::memset(&ctx, 0x77, sizeof ctx);
        EXPECT_EQ(CryptDes3Init(&ctx, Bytes(32, 1).data(), length, iv.data()), -1) << length;
        EXPECT_TRUE(AllZero(&ctx, sizeof ctx)) << length;
    }
}
