#include <vel/platform/IoKit.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

namespace {

using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

TEST(IoKit, SerialNumberIsTheFirstLineOfTheFile) {
    TempDir dir;
    struct Case {
        const char* content;
        const char* expected;
    };
    const Case cases[] = {
            {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
            {"abc", "abc"},
            {"abc\r\nxyz\n", "abc"},
            {"", ""},
            {"\n", ""},
    };
    const std::string file = dir / "machine-id";
    for (const Case& c : cases) {
        WriteFile(file, c.content);
        EXPECT_EQ(vel::platform::readSerialNumberFile(file.c_str()), c.expected) << c.content;
    }
    // The registry value is at most 255 bytes.
    WriteFile(file, std::string(300, 'a'));
    EXPECT_EQ(vel::platform::readSerialNumberFile(file.c_str()), std::string(255, 'a'));
    EXPECT_EQ(vel::platform::readSerialNumberFile((dir / "missing").c_str()), "");
    EXPECT_EQ(vel::platform::readSerialNumberFile(dir.path().c_str()), "");
}

TEST(IoKit, SerialNumberIsTheMachineId) {
    const std::string expected = Quarn::Test::ReadFile(vel::platform::kMachineIdFile);
    std::string line = expected.substr(0, expected.find('\n'));
    EXPECT_EQ(vel::platform::platformSerialNumber(), line);
}

}  // namespace
