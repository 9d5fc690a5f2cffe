/*
 * Checks the digest, HMAC and CRC-32 functions against known values, and MD5 and HMAC against
 * system tools for an input longer than 2 GiB. The piecewise hasher and the running CRC take their
 * input in parts and must agree with the result for the whole. The tests share no fixture or data,
 * so none depends on another having run.
 */
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/crypto/PiecewiseHasher.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

namespace {

using namespace vel::foundation;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::ToHex;
using vel::foundation::testing::AssertRecorder;

std::string hex(const std::vector<uint8_t>& bytes) { return ToHex(bytes); }

TEST(Digests, KnownValues) {
    const std::string abc = "abc";
    struct Case {
        const char* what;
        std::string actual;
        const char* expected;
    };
    // computeHash and md5Hex return hex text, while the others return bytes and go through hex().
    // A null pointer with length 0 stands for empty input. The HMAC lengths 28 and 4 leave out the
    // terminators of the literals.
    const Case cases[] = {
            {"computeHash empty", computeHash(nullptr, 0),
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"computeHash abc", computeHash(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {"sha256 abc", hex(sha256(abc.data(), abc.size())),
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {"md5Hex empty", md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e"},
            {"md5 abc", hex(md5(abc)), "900150983cd24fb0d6963f7d28e17f72"},
            {"sha1 abc", hex(hashBytes(HashType::SHA1, abc.data(), 3)), "a9993e364706816aba3e25717850c26c9cd0d89d"},
            {"sha3-128 abc", hex(hashBytes(HashType::SHA3_128, abc.data(), 3)), "fcc203c61def7b0e9be84d2eecc0b610"},
            {"sha3-128 empty", hex(hashBytes(HashType::SHA3_128, nullptr, 0)), "b38fcdb382ebdd1d57afaf02bcc9fb19"},
            {"sha3-256 abc", hex(hashBytes(HashType::SHA3_256, abc.data(), 3)),
             "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
            // RFC 4231 test case 2.
            {"hmac-sha256", hex(hmacSha256("what do ya want for nothing?", 28, "Jefe", 4)),
             "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(Digests, Sha3HasherFinalisesAndGoesOn) {
    const std::string text = "The quick brown fox";
    const auto hasher = createPiecewiseHasher(HashType::SHA3_512);
    hasher->update(text.data(), 9);
    const auto first = hasher->finalize();
    // Finalising must not disturb the running state: the second call gives the same digest, and
    // the ten bytes added below continue after the first nine as if no digest had been taken.
    EXPECT_EQ(hasher->finalize(), first);
    EXPECT_EQ(first, hashBytes(HashType::SHA3_512, text.data(), 9));
    hasher->update(text.data() + 9, text.size() - 9);
    EXPECT_EQ(hasher->finalize(), hashBytes(HashType::SHA3_512, text.data(), text.size()));
}

TEST(Digests, DigestSizesByType) {
    // Indexed by the numeric value of HashType, so reordering the enumerators breaks the table.
    // SHA256, for one, is 3 and gives 32 bytes.
    const size_t sizes[] = {16, 20, 28, 32, 48, 64, 16, 32, 64};
    for (int32_t type = 0; type <= 8; ++type) {
        EXPECT_EQ(hashBytes(static_cast<HashType>(type), "x", 1).size(), sizes[type]) << type;
    }
}

TEST(Digests, Sha3HasherRefusesOtherTypes) {
    AssertRecorder recorder;
    // The recorder must exist before this line, as the constructor makes the report; update and
    // finalize add none. The [3] in the message is the value of SHA256.
    Sha3Hasher hasher(HashType::SHA256);
    hasher.update("abc", 3);
    EXPECT_TRUE(hasher.finalize().empty());
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].message, "SHA3 Unsupported hash function=[3]");
    EXPECT_EQ(recorder.reports()[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(recorder.reports()[0].function, "Sha3Hasher");
}

TEST(Digests, Crc32ContinuesAcrossPieces) {
    const std::string text = "123456789";
    EXPECT_EQ(crc32(0, text.data(), text.size()), 0xCBF43926u);
    // The result of one piece is the start value of the next: four bytes, then five, give the CRC
    // of all nine.
    const uint32_t head = crc32(0, text.data(), 4);
    EXPECT_EQ(crc32(head, text.data() + 4, 5), 0xCBF43926u);
    // An empty piece, as an empty vector hands it over, keeps the running value.
    EXPECT_EQ(crc32(head, nullptr, 0), head);
}

// The SDK's update takes an int length; a longer input must still be hashed whole, and MD5
// must never fall back to hashing up to a NUL.
TEST(Digests, InputsBeyondTwoGiBHashWhole) {
    QUARN_REQUIRE_TOOL("md5sum");
    QUARN_REQUIRE_TOOL("openssl");
    // 2147483748 bytes, 101 more than the largest 32-bit int, so a length cast to int would turn
    // negative.
    constexpr size_t kSize = (size_t{1} << 31) + 100;
    TempDir dir;
    const std::string file = dir / "zeros";
    // Extends a new file to full size with zeros, the same content as the mapping below, without
    // writing gigabytes of data.
    ASSERT_TRUE(RunCommand({"truncate", "-s", std::to_string(kSize), file}).ok());

    // Untouched anonymous pages read as zeros without taking memory.
    void* zeros = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);

    const auto md5sum = RunCommand({"md5sum", file});
    ASSERT_TRUE(md5sum.ok()) << md5sum.err;
    EXPECT_EQ(md5Hex(zeros, kSize), md5sum.out.substr(0, 32));

    const std::string key = "key";
    const auto mac = RunCommand({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "key:" + key, "-r", file});
    ASSERT_TRUE(mac.ok()) << mac.err;
    EXPECT_EQ(hex(hmacSha256(zeros, kSize, key.data(), key.size())), mac.out.substr(0, 64));
    munmap(zeros, kSize);
}

}  // namespace
