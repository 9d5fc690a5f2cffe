#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utilities/Encodings.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

namespace {

using namespace vel::foundation;
using Quarn::Test::FromHexString;
using Quarn::Test::RunPython;
using Quarn::Test::ToHex;
using vel::foundation::testing::AssertRecorder;

// Python's strict decoder decides; inputs are near-UTF-8 so that both answers occur often.
TEST(Utf8, AgreesWithPythonStrictDecode) {
    std::vector<std::string> inputs = {
            "",         "00",       "41",       "c3a9",     "c3",       "ff",         "fe",           "c080",
            "c1bf",     "c2",       "e082a0",   "e0a080",   "eda080",   "edbfbf",     "ee8080",       "efbfbf",
            "f0908080", "f08f8080", "f48fbfbf", "f4908080", "f5808080", "f880808080", "fc8080808080", "80",
            "bf",       "e2828",    "e282",     "e282ac",   "f09f9880", "f09f98",     "41004200",
    };
    std::mt19937 random(105);
    const uint8_t pieces[] = {0x00, 0x41, 0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int i = 0; i < 2000; ++i) {
        std::string bytes;
        const int length = static_cast<int>(random() % 8);
        for (int j = 0; j < length; ++j) {
            bytes += static_cast<char>(random() % 3 == 0 ? pieces[random() % sizeof pieces] : 0x80 + random() % 0x40);
        }
        inputs.push_back(ToHex(bytes));
    }
    std::string input;
    for (const auto& hex : inputs) input += (hex.size() % 2 ? hex.substr(0, hex.size() - 1) : hex) + "\n";
    const auto python = RunPython(R"(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        bytes.fromhex(line).decode("utf-8", "strict")
        print(1)
    except UnicodeDecodeError:
        print(0)
)",
                                  {}, input);
    ASSERT_TRUE(python.ok()) << python.err;
    std::istringstream expected(python.out);
    std::istringstream hexes(input);
    for (std::string hex; std::getline(hexes, hex);) {
        int want = -1;
        expected >> want;
        const std::string bytes = FromHexString(hex);
        EXPECT_EQ(isValidUtf8(bytes), want == 1) << hex;
        EXPECT_EQ(isValidUtf8(bytes.data(), bytes.size()), want == 1) << hex;
    }
}

TEST(Utf8, NullAndZeroTerminatedLength) {
    AssertRecorder asserts;
    EXPECT_FALSE(isValidUtf8(nullptr, 3));
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, AssertLevel::Fatal);
    EXPECT_EQ(asserts.reports()[0].condition, "(s) != nullptr");
    // The 32-bit all-ones length reads up to the terminator: the bad byte after it is not seen.
    const char text[] = "caf\xc3\xa9\0\xff";
    EXPECT_TRUE(isValidUtf8(text, kZeroTerminated));
    EXPECT_FALSE(isValidUtf8(text, sizeof text - 1));
    EXPECT_TRUE(isValidUtf8(text + 6, 0));
}

TEST(WideText, ToUtf8) {
    AssertRecorder asserts;
    const wchar_t text[] = {0xE9, 0x20AC, 0x1F600, 'x', 0};
    EXPECT_EQ(ToHex(wideCharToUtf8(text, true, VEL_SOURCE_LOCATION)), "c3a9e282acf09f988078");
    EXPECT_TRUE(asserts.reports().empty());
    const vel::foundation::SourceLocation here{"/src/Caller.cpp", "caller", 12};
    EXPECT_EQ(wideCharToUtf8(L"", false, here), "");
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_EQ(wideCharToUtf8(L"", true, here), "");
    EXPECT_EQ(asserts.count("Wide char to utf8 conversion failed on mac. [Caller.cpp:caller:12]"), 1u);
}

TEST(WideText, FromRawBytes) {
    AssertRecorder asserts;
    const std::string bytes = FromHexString("41000000ac2000000102");
    const std::wstring two = readUtf16Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(two, std::wstring(L"A\u20ac"));
    EXPECT_EQ(asserts.count("Bytes qty must be a multiple of wide char size, bytes-qty: [10]"), 1u);
    EXPECT_EQ(readUtf16Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), 0), L"");
    EXPECT_EQ(asserts.count("Zero bytes qty"), 1u);
    EXPECT_EQ(readUtf16Bytes(nullptr, 8), L"");
    EXPECT_EQ(asserts.count("Null bytes buffer"), 1u);
    EXPECT_EQ(readUtf16Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), 3), L"");
    EXPECT_EQ(asserts.reports().size(), 4u);
}

TEST(Uuid, IsVersion4ForPython) {
    std::set<std::string> seen;
    std::string input;
    for (int i = 0; i < 50; ++i) {
        const std::string id = generateUuid();
        EXPECT_EQ(id.size(), 36u);
        seen.insert(id);
        input += id + "\n";
    }
    EXPECT_EQ(seen.size(), 50u);
    const auto python = RunPython(R"(
import sys, uuid
for line in sys.stdin.read().split():
    u = uuid.UUID(line)
    assert u.version == 4 and u.variant == uuid.RFC_4122 and str(u) == line, line
print("ok")
)",
                                  {}, input);
    EXPECT_TRUE(python.ok()) << python.err;
    EXPECT_EQ(python.out, "ok\n");
}

}  // namespace
