// RC4 against RFC 6229 and openssl enc; the one-call form and the text scrambler.
#include <netsdk/crypt/CryptArc4.h>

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

// Encrypting n zero bytes leaves the bare key stream in the buffer, since RC4 XORs its stream into
// the data. The tests below compare against this. iterations goes on to CryptArc4Init, which can
// drop leading stream before the first byte returned here.
Bytes KeyStream(const Bytes& key, int iterations, size_t n) {
    CryptArc4CtxT ctx;
    CryptArc4Init(&ctx, key.data(), int(key.size()), iterations);
    Bytes out(n, 0);
    CryptArc4Crypt(&ctx, out.data(), int(n));
    return out;
}

// size counts the whole output buffer, terminator included, so at most size - 1 characters of text
// fit. The returned string keeps all size bytes, the terminator among them, which is why callers
// measure it through c_str(). The 0x01 fill keeps a terminator that was never written from passing
// as one.
std::string Encode(const char* text, int size, const Bytes& key, int iterations) {
    std::string out(size_t(size), '\x01');
    CryptArc4TextEncode(out.data(), size, text, key.data(), int(key.size()), iterations);
    return out;
}

// The buffer has one byte more than the size passed on, and the final copy through c_str() stops
// at the first zero byte, so the result is the decoded text without any of the 0x01 fill behind
// it.
std::string Decode(const std::string& encoded, int size, const Bytes& key, int iterations) {
    std::string out(size_t(size) + 1, '\x01');
    CryptArc4TextDecode(out.data(), size, encoded.c_str(), key.data(), int(key.size()), iterations);
    return std::string(out.c_str());
}

}  // namespace

TEST(Arc4, Rfc6229Vectors) {
    struct Vector {
        const char* key;
        size_t offset;
        const char* stream;
    };
    const Vector vectors[] = {
            {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
            {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
            {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
            {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
            {"0102030405", 496, "42b7d0cdd918a8a33dd51781c81f4041"},
            {"0102030405", 512, "6459844432a7da923cfb3eb4980661f6"},
            {"0102030405", 752, "ec10327bde2beefd18f9277680457e22"},
            {"0102030405", 768, "eb62638d4f0ba1fe9fca20e05bf8ff2b"},
            {"0102030405", 1008, "45129048e6a0ed0b56b490338f078da5"},
            {"0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
            {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
            {"0102030405", 1536, "d8729db41882259bee4f825325f5a130"},
            {"0102030405", 2032, "1eb14a0c13b3bf47fa2a0ba93ad45b8b"},
            {"0102030405", 2048, "cc582f8ba9f265e2b1be9112e975d2d7"},
            {"0102030405", 3056, "f2e30f9bd102ecbf75aaade9bc35c43c"},
            {"0102030405", 3072, "ec0e11c479dc329dc8da7968fe965681"},
            {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
            {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
            {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
            {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    };
    // Each vector starts from a freshly keyed context, so the offsets count from the start of the
    // stream and the rows do not depend on their order.
    for (const Vector& v : vectors) {
        CryptArc4CtxT ctx;
        const Bytes key = FromHex(v.key);
        CryptArc4Init(&ctx, key.data(), int(key.size()), 0);
        // Moves along the stream without output: for offset 240 the block then encrypted holds
        // stream bytes 240 to 255, the end of the first 256-byte block.
        CryptArc4Advance(&ctx, int(v.offset));
        Bytes block(16, 0);
        CryptArc4Crypt(&ctx, block.data(), 16);
        EXPECT_EQ(ToHex(block), v.stream) << v.key << " at " << v.offset;
    }
}

// openssl's rc4 takes 16-byte keys only.
TEST(Arc4, KeyStreamMatchesOpenssl) {
    QUARN_REQUIRE_TOOL("openssl");
    std::mt19937_64 rng(0xa4c);
    for (int round = 0; round < 3; ++round) {
        Bytes key(16);
        for (auto& b : key) b = uint8_t(rng());
        // The lengths are 1000, 1777 and 2554 bytes, so the stream runs through several turns of
        // the 256-entry permutation and stops in the middle of one.
        const size_t n = 1000 + 777 * size_t(round);
        // Zero bytes as input make openssl return its bare key stream as well. RC4 sits in
        // openssl's legacy provider, and naming one provider keeps the default one from loading by
        // itself, so both are given.
        const auto result = RunCommand(
                {"openssl", "enc", "-rc4", "-provider", "legacy", "-provider", "default", "-K", ToHex(key), "-nosalt"},
                std::string(n, '\0'));
        ASSERT_TRUE(result.ok()) << result.err;
        EXPECT_EQ(ToHex(KeyStream(key, 0, n)), ToHex(result.out));
    }
}

TEST(Arc4, IterationsDiscardWholeBlocks) {
    const Bytes key = FromHex("00112233445566778899");
    // Two iterations drop two blocks of 256 bytes, so the 64 bytes to compare begin at stream byte
    // 512.
    Bytes advanced = KeyStream(key, 0, 512 + 64);
    advanced.erase(advanced.begin(), advanced.begin() + 512);
    EXPECT_EQ(KeyStream(key, 2, 64), advanced);
    // One iteration drops nothing, just as zero does; the discard is not simply 256 times the
    // count.
    EXPECT_EQ(KeyStream(key, 1, 64), KeyStream(key, 0, 64));

    // Without a key the permutation stays the identity and nothing is discarded.
    CryptArc4CtxT ctx;
    CryptArc4Init(&ctx, key.data(), 0, 5);
    for (int n = 0; n < 256; ++n) ASSERT_EQ(ctx.s[n], n);
    EXPECT_EQ(ctx.i, 0);
    EXPECT_EQ(ctx.j, 0);
}

TEST(Arc4, BufferDiscardsTheFixedBlocksAndTwiceRestores) {
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes data(64);
    for (size_t n = 0; n < data.size(); ++n) data[n] = uint8_t(n * 7);
    const Bytes original = data;

    // The last argument is 99 here and 0 in the second call. The second call can restore the data
    // only if both use the same stream, so that argument must not change the discard.
    ASSERT_EQ(CryptArc4Buffer(data.data(), int(data.size()), key.data(), int(key.size()), 99), 0);
    Bytes stream = KeyStream(key, 0, 256 * kCryptArc4BufferDiscardBlocks + data.size());
    for (size_t n = 0; n < data.size(); ++n)
        ASSERT_EQ(data[n], original[n] ^ stream[256 * kCryptArc4BufferDiscardBlocks + n]) << n;

    ASSERT_EQ(CryptArc4Buffer(data.data(), int(data.size()), key.data(), int(key.size()), 0), 0);
    EXPECT_EQ(data, original);

    // No key: the identity permutation's stream, without a discard.
    Bytes zeros(4, 0);
    CryptArc4Buffer(zeros.data(), 4, key.data(), 0, 0);
    EXPECT_EQ(zeros, KeyStream({}, 0, 4));
}

TEST(Arc4, TextEncodingRoundTrips) {
    const Bytes key = FromHex("5eed5eed01");
    for (int iterations : {0, 3}) {
        const std::string a = Encode("abc", 33, key, iterations);
        const std::string b = Encode("abc", 33, key, iterations);
        // The buffer is filled whatever the text length: 3 characters, the end marker, 28
        // characters of filler and the terminator make 33.
        ASSERT_EQ(std::strlen(a.c_str()), 32u);
        for (char c : a.substr(0, 32)) {
            EXPECT_GE(uint8_t(c), 32);
            EXPECT_LE(uint8_t(c), 127);
        }
        EXPECT_EQ(Decode(a, 33, key, iterations), "abc");
        EXPECT_EQ(Decode(b, 33, key, iterations), "abc");
        // The same text and key give the same characters through the end marker; the
        // filler after it comes from the random pool.
        EXPECT_EQ(a.substr(0, 4), b.substr(0, 4));
        // With 28 random characters on each side, a match by chance is too unlikely to matter.
        EXPECT_NE(a.substr(4), b.substr(4));
        EXPECT_NE(Decode(a, 33, FromHex("5eed5eed02"), iterations), "abc");
    }

    EXPECT_EQ(std::strlen(Encode("a much longer text than fits", 9, key, 0).c_str()), 8u);
    // Eight characters use up the buffer of 9 and leave no room for an end marker, so decoding has
    // to end at the size instead.
    EXPECT_EQ(Decode(Encode("a much longer text than fits", 9, key, 0), 9, key, 0), "a much l");
    // Without a text everything is filler, which never decodes to the end marker.
    EXPECT_EQ(Decode(Encode(nullptr, 17, key, 0), 17, key, 0).size(), 16u);
    // An empty text, unlike a null one, still gets its end marker, as the very first character.
    EXPECT_EQ(Decode(Encode("", 17, key, 0), 17, key, 0), "");
    // Unprintable characters come back as the end marker.
    EXPECT_EQ(Decode(Encode("ab\tcd", 17, key, 0), 17, key, 0), "ab");

    std::string one = "x";
    // A size of 1 has room for the terminator alone, so the text is dropped.
    CryptArc4TextEncode(one.data(), 1, "abc", key.data(), int(key.size()), 0);
    EXPECT_EQ(one[0], '\0');
}
