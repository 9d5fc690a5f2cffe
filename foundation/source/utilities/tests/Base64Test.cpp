#include <vel/foundation/utilities/Base64.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using namespace vel::foundation;
using Quarn::Test::FromHexString;
using Quarn::Test::RunPython;
using Quarn::Test::ToHex;

std::string decoded(std::string_view text, uint32_t options = 0) {
    auto result = base64Decode(text, options);
    return result.isOk() ? "ok " + ToHex(result.unwrapUnchecked()) : "error " + result.unwrapErrorUnchecked();
}

// Python's encoders decide the text; our decoder takes every form back.
TEST(Base64, MatchesPythonOnRandomInputs) {
    std::mt19937 random(43);
    std::string lines;
    std::vector<std::string> inputs;
    for (size_t size = 0; size <= 300; ++size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        inputs.push_back(bytes);
        lines += ToHex(bytes) + "\n";
    }
    const auto python = RunPython(R"(
import base64, sys
for line in sys.stdin.read().split("\n")[:-1]:
    b = bytes.fromhex(line)
    s, u = base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode()
    print(s, u, s.rstrip("="), u.rstrip("="))
)",
                                  {}, lines);
    ASSERT_TRUE(python.ok()) << python.err;
    std::istringstream expected(python.out);
    for (const std::string& bytes : inputs) {
        std::string line;
        ASSERT_TRUE(std::getline(expected, line));
        std::istringstream forms(line);
        for (uint32_t options = 0; options < 4; ++options) {
            std::string want;
            std::getline(forms, want, ' ');
            const std::string text = base64Encode(bytes, options);
            ASSERT_EQ(text, want) << bytes.size() << " bytes, options " << options;
            // Padded or not, each alphabet reads its own text back.
            EXPECT_EQ(decoded(text, options), "ok " + ToHex(bytes)) << text;
        }
    }
}

// Inputs longer than the SDK encoder takes at once go through it in pieces of whole groups.
TEST(Base64, LongInputEncodesAsOneText) {
    std::string bytes((size_t(3) << 24) + 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
    const std::string text = base64Encode(bytes);
    ASSERT_EQ(text.size(), base64EncodedLength(bytes.size()));
    EXPECT_EQ(text.find('='), text.size() - 1);
    EXPECT_EQ(text.substr(text.size() - 8), base64Encode(bytes.substr(bytes.size() - 5)).substr(0, 8));
    auto back = base64Decode(text);
    ASSERT_TRUE(back.isOk());
    EXPECT_TRUE(back.unwrapUnchecked() == bytes);
}

TEST(Base64, EncodingExamples) {
    EXPECT_EQ(base64Encode(FromHexString("fbff")), "+/8=");
    EXPECT_EQ(base64Encode(FromHexString("fbff"), kBase64UrlSafe), "-_8=");
    const std::vector<uint8_t> key(32, 0xAB);
    const std::string url = base64UrlEncode(key);
    EXPECT_EQ(url.size(), 43u);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(base64UrlEncode(std::string_view("\xfb\xff")), "-_8");
    EXPECT_EQ(base64EncodedLength(0), 0u);
    EXPECT_EQ(base64EncodedLength(4), 8u);
    EXPECT_EQ(base64DecodedLength(6), 3u);
}

TEST(Base64, DecodingRules) {
    struct Case {
        const char* text;
        uint32_t options;
        const char* expected;
    };
    const Case cases[] = {
            {"", 0, "ok "},
            {"Zm9vYg==", 0, "ok 666f6f62"},
            {"Zm9vYg", 0, "ok 666f6f62"},
            {"Zg", 0, "ok 66"},
            {"QUJDRA", 0, "ok 41424344"},
            {"-_8=", kBase64UrlSafe, "ok fbff"},
            {"+/8=", 0, "ok fbff"},
            {"-_8=", 0, "error Invalid base64 character found: [-]"},
            {"+/8=", kBase64UrlSafe, "error Invalid base64 character found: [+]"},
            {"Zm 9v", 0, "error Invalid base64 character found: [ ]"},
            {"Zm9v\n", 0, "error Invalid base64 character found: [\n]"},
            {"Zm*9", 0, "error Invalid base64 character found: [*]"},
            // Positions no character reached stay zero.
            {"QQ==QQ==", 0, "ok 41000000"},
            // After the first '=' nothing is read, valid or not.
            {"QQ==*", 0, "ok 410000"},
            // The length the text's size and its '=' give is never negative and never passed.
            {"=", 0, "ok "},
            {"====", 0, "ok "},
            {"========", 0, "ok "},
            {"QUJD=", 0, "ok 4142"},
            {"QUJD====", 0, "ok 4142"},
            {"Z", 0, "ok "},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded(c.text, c.options), c.expected) << c.text;
    auto url = base64UrlDecode("-_8");
    ASSERT_TRUE(url.isOk());
    EXPECT_EQ(ToHex(url.unwrapUnchecked()), "fbff");
}

TEST(Base64, CharValues) {
    const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const size_t s = standard.find(ch), u = url.find(ch);
        EXPECT_EQ(base64CharValue(ch, false), c != 0 && s != std::string::npos ? int32_t(s) : -1) << c;
        EXPECT_EQ(base64CharValue(ch, true), c != 0 && u != std::string::npos ? int32_t(u) : -1) << c;
    }
}

}  // namespace
