/*
 * Checks the AES-CBC and AES-128-ECB calls against the openssl command line, one fixed standard
 * vector and a table of refusals. The helpers build predictable keys, IVs and texts and reduce a
 * result to its error text or "ok". The round-trip tests encrypt, compare the ciphertext with what
 * openssl prints for the same input, then decrypt and compare with the plain text. The last two
 * tests need no tool: they pin the error strings, the order in which bad arguments are noticed,
 * and the padding rules.
 */
#include <vel/foundation/crypto/Aes.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vel::foundation;
using Quarn::Test::FromHex;
using Quarn::Test::RunCommand;
using Quarn::Test::ToHex;

namespace {

// Steps by 7 modulo 256. As 7 shares no factor with 256, the first 256 bytes all differ, so a
// swapped or repeated block shows up in a comparison. With start 0xA0, byte 13 is 160 + 91 = 251
// and byte 14 wraps from 258 to 2.
std::vector<uint8_t> counting(size_t n, uint8_t start) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + 7 * i);
    return bytes;
}

std::string asString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

template <class T>
std::string errorOf(vel::Result<T, std::string> result) {
    return result.isError() ? result.unwrapErrorUnchecked() : "ok";
}

// No -in option is given, so openssl reads the data from its standard input. A failed run is
// recorded but does not stop the caller, which then compares whatever output there was.
std::string openssl(const std::vector<std::string>& args, const std::vector<uint8_t>& input) {
    std::vector<std::string> argv{"openssl", "enc"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = RunCommand(argv, asString(input));
    EXPECT_TRUE(result.ok()) << result.err;
    return result.out;
}

}  // namespace

TEST(Aes, CbcMatchesOpensslForEveryLengthAndKeySize) {
    QUARN_REQUIRE_TOOL("openssl");
    const std::vector<uint8_t> iv = counting(16, 0xA0);
    for (size_t keySize : {16, 24, 32}) {
        const std::vector<uint8_t> key = counting(keySize, static_cast<uint8_t>(keySize));
        const std::string cipher = "-aes-" + std::to_string(keySize * 8) + "-cbc";
        for (size_t length = 0; length <= 48; ++length) {
            SCOPED_TRACE(cipher + " length " + std::to_string(length));
            const std::vector<uint8_t> plain = counting(length, static_cast<uint8_t>(length));
            for (AesPadding padding : {AesPadding::Pkcs7, AesPadding::None}) {
                // Without padding CBC can only take whole blocks, which leaves lengths 0, 16, 32
                // and 48 here.
                if (padding == AesPadding::None && length % 16 != 0) continue;
                std::vector<std::string> args{cipher, "-K", ToHex(key), "-iv", ToHex(iv)};
                // openssl enc adds PKCS#7 padding unless told otherwise, and would then print one
                // block more than the unpadded call.
                if (padding == AesPadding::None) args.push_back("-nopad");
                auto encrypted = aesCbcEncrypt(std::span<const uint8_t>(plain), key, iv, padding);
                ASSERT_TRUE(encrypted.isOk());
                const std::vector<uint8_t> ciphertext = encrypted.unwrapUnchecked();
                EXPECT_EQ(asString(ciphertext), openssl(args, plain));

                // The string forms give the same bytes, and every form decrypts back.
                auto fromString = aesCbcEncrypt(asString(plain), key, iv, padding);
                ASSERT_TRUE(fromString.isOk());
                EXPECT_EQ(fromString.unwrapUnchecked(), asString(ciphertext));
                auto decrypted = aesCbcDecrypt(std::vector<uint8_t>(ciphertext), key, iv, padding);
                ASSERT_TRUE(decrypted.isOk());
                EXPECT_EQ(decrypted.unwrapUnchecked(), plain);
                // The span looks into a temporary string that lives until the end of this
                // statement, long enough for the call but not for a span kept afterwards.
                auto decryptedString = aesCbcDecrypt(std::span<const char>(asString(ciphertext)), key, iv, padding);
                ASSERT_TRUE(decryptedString.isOk());
                EXPECT_EQ(decryptedString.unwrapUnchecked(), asString(plain));
                // Appended last because the same args served for encryption above. The vector is
                // built anew for each padding, so -d does not reach the next round.
                args.push_back("-d");
                EXPECT_EQ(openssl(args, ciphertext), asString(plain));
            }
        }
    }
}

TEST(Aes, EcbMatchesFips197AndOpenssl) {
    const std::vector<uint8_t> key = FromHex("000102030405060708090a0b0c0d0e0f");
    auto vector = aes128EcbEncrypt(FromHex("00112233445566778899aabbccddeeff"), key, AesPadding::None);
    ASSERT_TRUE(vector.isOk());
    EXPECT_EQ(ToHex(vector.unwrapUnchecked()), "69c4e0d86a7b0430d8cdb78070b4c55a");

    QUARN_REQUIRE_TOOL("openssl");
    for (size_t length : {0, 16, 48}) {
        const std::vector<uint8_t> plain = counting(length, 3);
        auto encrypted = aes128EcbEncrypt(plain, key, AesPadding::None);
        ASSERT_TRUE(encrypted.isOk());
        EXPECT_EQ(asString(encrypted.peekUnchecked()), openssl({"-aes-128-ecb", "-nopad", "-K", ToHex(key)}, plain));
        auto decrypted = aes128EcbDecrypt(encrypted.peekUnchecked(), key, AesPadding::None);
        ASSERT_TRUE(decrypted.isOk());
        EXPECT_EQ(decrypted.unwrapUnchecked(), plain);
    }
    // PKCS#7: a whole block of padding after 16 bytes; one block for empty input.
    for (size_t length : {0, 5, 16}) {
        const std::vector<uint8_t> plain = counting(length, 9);
        auto encrypted = aes128EcbEncrypt(plain, key, AesPadding::Pkcs7);
        ASSERT_TRUE(encrypted.isOk());
        // Padding adds 1 to 16 bytes: lengths 0 and 5 give (0 + 1) * 16 = 16, and length 16 gives
        // (1 + 1) * 16 = 32.
        EXPECT_EQ(encrypted.peekUnchecked().size(), (length / 16 + 1) * 16);
        EXPECT_EQ(asString(encrypted.peekUnchecked()), openssl({"-aes-128-ecb", "-K", ToHex(key)}, plain));
        auto decrypted = aes128EcbDecrypt(encrypted.peekUnchecked(), key, AesPadding::Pkcs7);
        ASSERT_TRUE(decrypted.isOk());
        EXPECT_EQ(decrypted.unwrapUnchecked(), plain);
    }
}

// Rows with more than one bad argument fix the order of the checks. ECB encryption with a 15-byte
// input, a 32-byte key and a bad padding type must name the key. With the key put right it must
// name the padding type, and with that put right too, the input size.
TEST(Aes, Refusals) {
    // The 15-byte values are one short of an IV or a block. k32 has a second use in the last row
    // as a 32-byte IV, which is accepted where 15 bytes are refused.
    const std::vector<uint8_t> k16 = counting(16, 1), k24 = counting(24, 1), k32 = counting(32, 1);
    const std::vector<uint8_t> iv = counting(16, 2), shortIv = counting(15, 2), b15 = counting(15, 0),
                               b16 = counting(16, 0);
    const auto bad = static_cast<AesPadding>(2);
    // A block whose decryption ends in 0 (bad padding) under each key.
    const auto zeroEnding = [&](const std::vector<uint8_t>& key) {
        std::vector<uint8_t> plain(16, 0x41);
        plain[15] = 0;
        return aesCbcEncrypt(std::span<const uint8_t>(plain), key, iv, AesPadding::None).unwrapUnchecked();
    };
    std::vector<uint8_t> ecbZero(16, 0x41);
    ecbZero[15] = 0;
    ecbZero = aes128EcbEncrypt(ecbZero, k16, AesPadding::None).unwrapUnchecked();
    const std::vector<uint8_t> empty;
    // Empty input is where the modes part: ECB decryption with Pkcs7 refuses it for its size,
    // while CBC decryption with Pkcs7 accepts it.
    struct Case {
        const char* what;
        std::string error;
        const char* expected;
    } cases[] = {
            {"ecb key first", errorOf(aes128EcbEncrypt(b15, k32, bad)), "Invalid AES-128 key size"},
            {"ecb decrypt key", errorOf(aes128EcbDecrypt(b16, k24, AesPadding::None)), "Invalid AES-128 key size"},
            {"ecb padding type", errorOf(aes128EcbEncrypt(b15, k16, bad)), "Invalid AES padding type"},
            {"ecb decrypt padding type", errorOf(aes128EcbDecrypt(b16, k16, bad)), "Invalid AES padding type"},
            {"ecb partial block", errorOf(aes128EcbEncrypt(b15, k16, AesPadding::None)),
             "Invalid AES-128 ECB input size"},
            {"ecb decrypt partial block", errorOf(aes128EcbDecrypt(b15, k16, AesPadding::Pkcs7)),
             "Invalid AES-128 ECB input size"},
            {"ecb decrypt empty with padding", errorOf(aes128EcbDecrypt(empty, k16, AesPadding::Pkcs7)),
             "Invalid AES-128 ECB input size"},
            {"ecb decrypt empty without padding", errorOf(aes128EcbDecrypt(empty, k16, AesPadding::None)), "ok"},
            {"ecb bad padding", errorOf(aes128EcbDecrypt(ecbZero, k16, AesPadding::Pkcs7)),
             "Invalid AES-128 ECB padding"},
            {"cbc 15 bytes no padding",
             errorOf(aesCbcEncrypt(std::span<const uint8_t>(b15), k16, iv, AesPadding::None)), "Invalid size"},
            {"cbc decrypt 15 bytes no padding",
             errorOf(aesCbcDecrypt(std::span<const uint8_t>(b15), k16, iv, AesPadding::None)), "Invalid size"},
            {"cbc decrypt 15 bytes padded",
             errorOf(aesCbcDecrypt(std::span<const uint8_t>(b15), k16, iv, AesPadding::Pkcs7)), "Invalid size"},
            {"cbc key of 20",
             errorOf(aesCbcEncrypt(std::span<const uint8_t>(b16), counting(20, 0), iv, AesPadding::None)),
             "Invalid key size"},
            {"cbc decrypt empty key",
             errorOf(aesCbcDecrypt(std::span<const uint8_t>(b16), empty, iv, AesPadding::None)), "Invalid key size"},
            {"cbc short iv", errorOf(aesCbcEncrypt(std::span<const uint8_t>(b16), k16, shortIv, AesPadding::None)),
             "Invalid IV size"},
            {"cbc decrypt short iv",
             errorOf(aesCbcDecrypt(std::span<const uint8_t>(b16), k32, shortIv, AesPadding::None)), "Invalid IV size"},
            {"cbc padding type", errorOf(aesCbcEncrypt(std::span<const uint8_t>(b16), k16, iv, bad)),
             "Invalid AES padding type"},
            {"cbc decrypt padding type", errorOf(aesCbcDecrypt(std::span<const uint8_t>(b16), k16, iv, bad)),
             "Invalid AES padding type"},
            {"cbc bad padding 128", errorOf(aesCbcDecrypt(zeroEnding(k16), k16, iv, AesPadding::Pkcs7)),
             "Invalid result"},
            {"cbc bad padding 256", errorOf(aesCbcDecrypt(zeroEnding(k32), k32, iv, AesPadding::Pkcs7)),
             "Invalid result"},
            {"cbc decrypt empty padded",
             errorOf(aesCbcDecrypt(std::span<const uint8_t>(empty), k16, iv, AesPadding::Pkcs7)), "ok"},
            {"cbc 15 bytes padded", errorOf(aesCbcEncrypt(std::span<const uint8_t>(b15), k24, iv, AesPadding::Pkcs7)),
             "ok"},
            {"cbc long iv uses 16 bytes",
             errorOf(aesCbcEncrypt(std::span<const uint8_t>(b16), k16, k32, AesPadding::None)), "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;

    // A moved-in buffer is consumed, also when refused.
    std::string moved(15, 'x');
    // Fifteen bytes without padding fail the size check. The standard leaves the content of a
    // moved-from string open, but this call must leave it empty.
    EXPECT_TRUE(aesCbcEncrypt(std::move(moved), k16, iv, AesPadding::None).isError());
    EXPECT_TRUE(moved.empty());
    // A C string stops at its zero byte.
    EXPECT_EQ(aesCbcEncrypt("abc", k16, iv, AesPadding::Pkcs7).unwrapUnchecked(),
              aesCbcEncrypt(std::string("abc"), k16, iv, AesPadding::Pkcs7).unwrapUnchecked());
}

TEST(Aes, RemovePkcs7Padding) {
    // The last byte is the count to strip, and the text must end in that many bytes of that value.
    // Count 17 exceeds a block, 0 is no count, 4 exceeds a three-byte text, and in 02 03 03 the
    // third byte from the end is wrong. Six bytes ending in 03 03 03 pass, so the length need not
    // be a multiple of 16.
    struct Case {
        std::string text;
        bool ok;
        std::string after;
    } cases[] = {
            {"", true, ""},
            {"abc\x03\x03\x03", true, "abc"},
            {std::string(16, '\x10'), true, ""},
            {"abc\x11", false, "abc\x11"},
            {std::string("abc\0", 4), false, std::string("abc\0", 4)},
            {"ab\x04", false, "ab\x04"},
            {"abc\x02\x03\x03", false, "abc\x02\x03\x03"},
            {"a\x01", true, "a"},
    };
    for (Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(removePkcs7Padding(text), c.ok) << ToHex(c.text);
        // A refusal must leave the text as it was; success cuts the padding off in place.
        EXPECT_EQ(text, c.after) << ToHex(c.text);
    }
}
