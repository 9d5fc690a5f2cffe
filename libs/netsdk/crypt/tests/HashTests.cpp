/*
 * Checks the hash functions against digests from openssl, md5sum and sha256sum, against fixed
 * known values, and against themselves when the same data is fed in different pieces. Two helpers
 * take a context through init, update and final and return the digest as hex, and the comparisons
 * with openssl rest on them. The tests of output lengths and rejected arguments first fill a
 * buffer with a marker byte, then check which bytes still hold it. Random inputs come from fixed
 * seeds, so a failure repeats on the next run.
 */
#include <netsdk/crypt/CryptHash.h>

#include "TestTools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>

using namespace cryptest;

namespace {

// opensslName doubles as the option given to openssl dgst and as the label in failure traces, so
// it must be spelled as openssl expects.
struct Algo {
    const char* opensslName;
    CryptHashType type;
};

// A row added here enters the openssl comparison and, unless it is MD5, the test that writes a
// digest over its own context.
const Algo kAlgos[] = {
        {"sha1", CRYPT_HASH_SHA1},     {"sha224", CRYPT_HASH_SHA224}, {"sha256", CRYPT_HASH_SHA256},
        {"sha384", CRYPT_HASH_SHA384}, {"sha512", CRYPT_HASH_SHA512}, {"md5", CRYPT_HASH_MD5},
};

// Hashes everything in a single update, whose int length limits data to less than 2 GiB. The init
// check is an EXPECT because a fatal gtest assertion can only be used in a function returning
// void.
std::string DigestWhole(CryptHashType type, const Bytes& data) {
    CryptHashCtxT ctx;
    EXPECT_EQ(CryptHashInit(&ctx, type), 0);
    CryptHashUpdate(&ctx, data.data(), int(data.size()));
    CryptHashFinal(&ctx);
    return ToHex(ctx.digest, size_t(ctx.digest_size));
}

// Feeds the data in random pieces, zero-length ones included.
std::string DigestSplit(CryptHashType type, const Bytes& data, std::mt19937_64& rng) {
    CryptHashCtxT ctx;
    EXPECT_EQ(CryptHashInit(&ctx, type), 0);
    size_t off = 0;
    while (off < data.size()) {
        // One draw in four allows up to 999 bytes, enough to span several blocks. The others stop
        // at 139, just past the 128-byte block of SHA-512, so pieces end before, on and after
        // block edges.
        size_t n = rng() % 4 == 0 ? rng() % 1000 : rng() % 140;
        // Keeps the last piece inside the data. A draw of zero makes no progress, and the loop
        // simply draws again.
        if (n > data.size() - off) n = data.size() - off;
        CryptHashUpdate(&ctx, data.data() + off, int(n));
        off += n;
    }
    // An empty update after the last byte must not change the digest. For empty input it is the
    // only update, and data.data() may then be null.
    CryptHashUpdate(&ctx, data.data(), 0);
    CryptHashFinal(&ctx);
    return ToHex(ctx.digest, size_t(ctx.digest_size));
}

}  // namespace

// Runs openssl once per algorithm over all the files. With -r it prints one line per file, digest
// first and in argument order, so line i belongs to inputs[i].
TEST(CryptHash, DigestsMatchOpensslWholeAndSplit) {
    QUARN_REQUIRE_TOOL("/usr/bin/openssl");
    TempDir dir("netsdk-crypt");
    ASSERT_FALSE(dir.path().empty());
    std::mt19937_64 rng(20261218);
    // The sizes sit around the padding edges. With 64-byte blocks, 55 bytes plus the 0x80 byte and
    // an 8-byte length fill one block exactly, and 56 need a second. With 128-byte blocks and a
    // 16-byte length the same edge lies between 111 and 112.
    const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1 << 20};
    std::vector<Bytes> inputs;
    std::string files;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        inputs.push_back(RandomBytes(rng, sizes[i]));
        const std::string f = dir / ("in" + std::to_string(i));
        WriteFile(f, inputs.back());
        files += " " + f;
    }
    for (const Algo& a : kAlgos) {
        const Quarn::Test::CommandResult dgst =
                Quarn::Test::RunShell(std::string("/usr/bin/openssl dgst -") + a.opensslName + " -r" + files);
        ASSERT_TRUE(dgst.ok()) << a.opensslName << dgst.err;
        std::istringstream lines(dgst.out);
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::string line;
            ASSERT_TRUE(std::getline(lines, line));
            const std::string expected = Lower(FirstWord(line));
            SCOPED_TRACE(std::string(a.opensslName) + " size " + std::to_string(sizes[i]));
            EXPECT_EQ(DigestWhole(a.type, inputs[i]), expected);
            // The generator runs on between rounds, so the three rounds cut the same input at
            // different places.
            for (int round = 0; round < 3; ++round) EXPECT_EQ(DigestSplit(a.type, inputs[i], rng), expected);
        }
    }
}

// Each pair holds the digest of the empty input, then that of "abc". These values are fixed in the
// test, so it needs no outside tool.
TEST(CryptHash, EmptyAndAbcStandardDigests) {
    const std::map<CryptHashType, std::pair<std::string, std::string>> expected = {
            {CRYPT_HASH_MD5, {"d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"}},
            {CRYPT_HASH_SHA1, {"da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d"}},
            {CRYPT_HASH_SHA224,
             {"d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
              "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"}},
            {CRYPT_HASH_SHA256,
             {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
            {CRYPT_HASH_SHA384,
             {"38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"}},
            {CRYPT_HASH_SHA512,
             {"cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd"
              "47417a81a538327af927da3e",
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
              "643ce80e2a9ac94fa54ca49f"}},
    };
    const Bytes abc = {'a', 'b', 'c'};
    for (const auto& [type, digests] : expected) {
        SCOPED_TRACE(type);
        EXPECT_EQ(DigestWhole(type, {}), digests.first);
        EXPECT_EQ(DigestWhole(type, abc), digests.second);
    }
}

// The last argument of final is the room in the output: a shorter request cuts the digest, a
// longer one is capped at the digest size.
TEST(CryptHash, ShaFinalWritesRequestedPrefix) {
    const Bytes abc = {'a', 'b', 'c'};
    uint8_t out[64];

    CryptSha2T s2;
    CryptSha2Init(&s2, 32);
    CryptSha2Update(&s2, abc.data(), 3);
    std::memset(out, 0xee, sizeof(out));
    CryptSha2Final(&s2, out, 10);
    // Ten digest bytes followed by one marker byte show that the write stopped at the requested
    // length.
    EXPECT_EQ(ToHex(out, 11), "ba7816bf8f01cfea4141ee");

    CryptSha1T s1;
    CryptSha1Init(&s1);
    std::memset(out, 0xee, sizeof(out));
    CryptSha1Final(&s1, out, 0);
    EXPECT_EQ(out[0], 0xee);
    CryptSha1Init(&s1);
    CryptSha1Final(&s1, out, 64);
    // Of the 64 bytes requested only the 20 of a SHA-1 digest are written, so the 21st still holds
    // the marker.
    EXPECT_EQ(ToHex(out, 21), "da39a3ee5e6b4b0d3255bfef95601890afd80709ee");

    // An unsupported size writes nothing.
    CryptSha2Init(&s2, 20);
    CryptSha2Update(&s2, abc.data(), 3);
    std::memset(out, 0xee, sizeof(out));
    // Asking for 64 bytes rules out a short request as the reason that nothing is written.
    CryptSha2Final(&s2, out, 64);
    EXPECT_EQ(out[0], 0xee);
}

// A digest written over its own context (its counters, state or block buffer) is still
// whole: the state is read out before any byte of it is overwritten.
TEST(CryptHash, ShaFinalIntoItsOwnContext) {
    std::mt19937_64 rng(77);
    // 300 bytes leave 44 in the block buffer for both 64- and 128-byte blocks, so final has to pad
    // a partly filled buffer.
    const Bytes data = RandomBytes(rng, 300);
    for (const Algo& a : kAlgos) {
        // MD5 is left out, so this test promises nothing about its final writing over its own
        // context.
        if (a.type == CRYPT_HASH_MD5) continue;
        SCOPED_TRACE(a.opensslName);
        const std::string expected = DigestWhole(a.type, data);
        const int size = CryptHashGetSize(a.type);
        // The registry entry is called directly because CryptHashFinal takes no output address.
        const CryptHashEntryT* e = CryptHashGet(a.type);
        // Output at the state, in the block buffer and straddling the end of the context.
        for (size_t at : {size_t(8), size_t(40), sizeof(CryptHashStateT) - 16}) {
            // The second element takes the overhang: a 64-byte digest that starts 16 bytes before
            // the end of the first runs 48 bytes into it.
            CryptHashStateT state[2];
            e->init(&state[0], size);
            e->update(&state[0], data.data(), int(data.size()));
            uint8_t* out = reinterpret_cast<uint8_t*>(&state[0]) + at;
            e->final(&state[0], out, size);
            EXPECT_EQ(ToHex(out, size_t(size)), expected) << "at " << at;
        }
    }
}

// The length given to final selects the form: 33 yields 32 hex digits and a terminating zero,
// while the other lengths tried here yield raw bytes, at most 16.
TEST(CryptHash, Md5HexFormAndTextLength) {
    CryptMd5T ctx;
    char hex[40];
    std::memset(hex, 'x', sizeof(hex));
    CryptMd5Init(&ctx);
    // A length of -1 makes update measure the text up to its terminating zero, here three bytes.
    CryptMd5Update(&ctx, "abc", -1);
    CryptMd5Final(&ctx, hex, 33);
    EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
    // The digits fill indexes 0 to 31 and the terminator index 32, so index 33 must be untouched.
    EXPECT_EQ(hex[33], 'x');

    uint8_t raw[32];
    std::memset(raw, 0xee, sizeof(raw));
    CryptMd5Init(&ctx);
    CryptMd5Final(&ctx, raw, 32);
    EXPECT_EQ(ToHex(raw, 17), "d41d8cd98f00b204e9800998ecf8427eee");

    std::memset(raw, 0xee, sizeof(raw));
    CryptMd5Init(&ctx);
    CryptMd5Final(&ctx, raw, 3);
    EXPECT_EQ(ToHex(raw, 4), "d41d8cee");

    std::memset(raw, 0xee, sizeof(raw));
    CryptMd5Init(&ctx);
    CryptMd5Final(&ctx, raw, 0);
    EXPECT_EQ(raw[0], 0xee);
}

TEST(CryptHash, Murmur3MatchesPublishedVerificationValue) {
    // The published check of the x64-128 form: hash keys {0..i-1} with seed 256-i,
    // hash the concatenated results with seed 0, read the first 4 bytes.
    uint8_t key[256];
    uint8_t hashes[256 * 16];
    for (int i = 0; i < 256; ++i) {
        key[i] = uint8_t(i);
        const uint64_t seed = uint64_t(256 - i);
        // Key i is the first i bytes, so the first round hashes nothing and the last one 255
        // bytes. Both halves of the seed get the same value, which falls from 256 to 1.
        CryptMurmur3Calc(hashes + 16 * i, 16, key, i, seed, seed);
    }
    uint8_t final[16];
    CryptMurmur3Calc(final, 16, hashes, int(sizeof(hashes)), 0, 0);
    const uint32_t verification =
            uint32_t(final[0]) | (uint32_t(final[1]) << 8) | (uint32_t(final[2]) << 16) | (uint32_t(final[3]) << 24);
    EXPECT_EQ(verification, 0x6384BA69u);

    uint8_t empty[16];
    CryptMurmur3Calc(empty, 16, nullptr, 0, 0, 0);
    // With no input and zero seeds the state stays zero through the final mixing. The null pointer
    // is accepted because the length is zero.
    EXPECT_EQ(ToHex(empty, 16), std::string(32, '0'));
}

TEST(CryptHash, Murmur3IncrementalEqualsOneShotExceptByte7) {
    std::mt19937_64 rng(7);
    const Bytes data = RandomBytes(rng, 1000);
    for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(100), size_t(1000)}) {
        SCOPED_TRACE(len);
        uint8_t oneShot[16];
        // The incremental init takes no seed, so the one-shot call must be given the two values
        // that init starts from, or the results could not agree.
        CryptMurmur3Calc(oneShot, 16, data.data(), int(len), 0x67452301efcdab89ULL, 0x98badcfe10325476ULL);

        // The first piece feeds the whole input at once; the others lie on and around the 16-byte
        // block. For a length of 0 the update loop does not run, and final follows init directly.
        for (int piece : {int(len ? len : 1), 1, 15, 16, 17}) {
            CryptMurmur3T ctx;
            CryptMurmur3Init(&ctx);
            for (size_t off = 0; off < len; off += size_t(piece))
                CryptMurmur3Update(&ctx, data.data() + off, int(std::min(size_t(piece), len - off)));
            uint8_t inc[16];
            CryptMurmur3Final(&ctx, inc, 16);
            EXPECT_EQ(inc[7], inc[15]);
            Bytes expected(oneShot, oneShot + 16);
            // The incremental result repeats byte 15 in byte 7, so the expected value is the
            // one-shot digest with that single byte replaced.
            expected[7] = oneShot[15];
            EXPECT_EQ(ToHex(inc, 16), ToHex(expected)) << "piece " << piece;
        }
    }
}

TEST(CryptHash, Murmur3OutputLengths) {
    uint8_t full[16];
    CryptMurmur3Calc(full, 16, "abcdef", 6, 1, 2);
    uint8_t out[20];
    // Lengths outside 1 to 16 write nothing. Thus 17 is not capped to 16, unlike the SHA finals,
    // which cap a request that is too long.
    for (int n : {0, 4, 16, 17, -1}) {
        std::memset(out, 0xee, sizeof(out));
        CryptMurmur3Calc(out, n, "abcdef", 6, 1, 2);
        const int written = (n >= 1 && n <= 16) ? n : 0;
        for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], i < written ? full[i] : 0xee) << "length " << n << " byte " << i;
    }
}

// The table is indexed by type, and its first and last entries are the values just outside the
// valid range of 1 to 7.
TEST(CryptHash, RegistryLookups) {
    const int sizes[] = {-1, 16, 16, 20, 28, 32, 48, 64, -1};
    for (int t = 0; t <= 8; ++t) {
        EXPECT_EQ(CryptHashGetSize(t), sizes[t]) << t;
        EXPECT_EQ(CryptHashGet(t) != nullptr, t >= 1 && t <= 7) << t;
        if (CryptHashGet(t)) {
            EXPECT_EQ(CryptHashGet(t)->type, t);
            EXPECT_EQ(CryptHashGet(t)->digest_size, sizes[t]);
        }
    }
    EXPECT_EQ(CryptHashGet(-3), nullptr);
    EXPECT_EQ(CryptHashGetSize(-3), -1);
    // Types 4 and 7 share one init, so the size passed to it is what tells their digests apart.
    EXPECT_EQ(CryptHashGet(4)->init, CryptHashGet(7)->init);
    EXPECT_EQ(CryptHashGet(4)->update, CryptHashGet(5)->update);

    // Types 1 and 2 both have 16-byte digests, and the lookup by size must return 2. Sizes without
    // a match, negative ones included, give 0.
    const std::map<int, int> bySize = {{16, 2}, {20, 3}, {28, 4}, {32, 5}, {48, 6}, {64, 7},
                                       {0, 0},  {24, 0}, {36, 0}, {40, 0}, {17, 0}, {-16, 0}};
    for (const auto& [size, type] : bySize) EXPECT_EQ(CryptHashGetBySize(size), type) << size;
}

TEST(CryptHash, InitWithInvalidTypeLeavesContextUntouched) {
    for (int t : {0, 8, -1}) {
        CryptHashCtxT ctx;
        std::memset(&ctx, 0xa5, sizeof(ctx));
        EXPECT_EQ(CryptHashInit(&ctx, t), -1);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&ctx);
        // Checks the whole context byte by byte. The ASSERT stops at the first changed byte, so a
        // failure reports one position and not hundreds.
        for (size_t i = 0; i < sizeof(ctx); ++i) ASSERT_EQ(p[i], 0xa5) << "type " << t << " byte " << i;
    }
}

TEST(CryptHash, RegistryMd5TakesTextLengthAndShaIgnoresNegativeLength) {
    CryptHashCtxT ctx;
    ASSERT_EQ(CryptHashInit(&ctx, CRYPT_HASH_MD5), 0);
    CryptHashUpdate(&ctx, "abc", -1);
    CryptHashFinal(&ctx);
    EXPECT_EQ(ToHex(ctx.digest, 16), "900150983cd24fb0d6963f7d28e17f72");

    ASSERT_EQ(CryptHashInit(&ctx, CRYPT_HASH_SHA256), 0);
    // A negative length adds nothing for SHA-256, so the expected digest is that of the empty
    // input.
    CryptHashUpdate(&ctx, "abc", -1);
    CryptHashFinal(&ctx);
    EXPECT_EQ(ToHex(ctx.digest, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Inputs of 4 GiB and more count their full length: a sparse file just over 4 GiB
// gives the digests of md5sum and sha256sum, computed here from a repeated buffer.
TEST(CryptHash, DigestsOfInputsBeyondFourGiB) {
    QUARN_REQUIRE_TOOL("/usr/bin/md5sum");
    QUARN_REQUIRE_TOOL("/usr/bin/sha256sum");
    TempDir dir("netsdk-crypt");
    ASSERT_FALSE(dir.path().empty());
    // A 32-bit byte count would wrap to 1000003 here. The extra bytes also leave 3 over after the
    // last full 64-byte block, so the end is padded from a partial block.
    const uint64_t size = (uint64_t(1) << 32) + 1000003;  // about 4.3 GB
    const std::string path = dir / "sparse.bin";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file leaves a hole that reads as zeros, which matches the zero buffer hashed
    // below without writing gigabytes to disk.
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);

    // The tasks use path by reference. That holds even on an early exit, because a future from
    // std::async waits for its task when destroyed, and path is declared before the futures.
    auto md5sum = std::async(std::launch::async, [&] { return FirstWord(RunCommand({"/usr/bin/md5sum", path}).out); });
    auto sha256sum = std::async(std::launch::async, [&] {
        return FirstWord(RunCommand({"/usr/bin/sha256sum", path}).out);
    });

    // Builds its own buffer and context on each call, so the two threads that run it share no
    // state.
    auto ours = [size](CryptHashType type) {
        const Bytes zeros(1 << 20, 0);
        CryptHashCtxT ctx;
        CryptHashInit(&ctx, type);
        uint64_t left = size;
        while (left > 0) {
            // Pieces of 1 MiB keep the length within the int that update takes: 4096 full ones,
            // then a last one of 1000003 bytes.
            const uint64_t n = left < zeros.size() ? left : zeros.size();
            CryptHashUpdate(&ctx, zeros.data(), int(n));
            left -= n;
        }
        CryptHashFinal(&ctx);
        return ToHex(ctx.digest, size_t(ctx.digest_size));
    };
    auto ourMd5 = std::async(std::launch::async, ours, CRYPT_HASH_MD5);
    auto ourSha = std::async(std::launch::async, ours, CRYPT_HASH_SHA256);

    EXPECT_EQ(ourMd5.get(), md5sum.get());
    EXPECT_EQ(ourSha.get(), sha256sum.get());
}
