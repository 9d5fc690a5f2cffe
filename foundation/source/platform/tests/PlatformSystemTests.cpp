#include <vel/foundation/platform/PlatformUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(PlatformSystem, ExecutablePathIsTheResolvedProcessImage) {
    QUARN_REQUIRE_TOOL("readlink");
    const auto r = RunCommand({"readlink", "-f", "/proc/" + std::to_string(getpid()) + "/exe"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(vel::PlatformUtils::getExecutablePath(), trimmed(r.out));
}

TEST(PlatformSystem, EnglishErrorTextsEqualPython) {
    const auto r = RunPython("import os\nfor n in range(1, 134): print(os.strerror(n))\n");
    ASSERT_TRUE(r.ok()) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    for (int n = 1; n <= 133; ++n) {
        ASSERT_TRUE(std::getline(lines, line)) << n;
        EXPECT_EQ(vel::PlatformUtils::getErrorAsStringEnUs(n), line) << n;
    }
}

TEST(PlatformSystem, LastErrorAndItsTexts) {
    vel::PlatformUtils::setLastError(ENOENT);
    EXPECT_EQ(vel::PlatformUtils::getLastError(), ENOENT);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vel::PlatformUtils::getLastErrorAsStringEnUs(), "No such file or directory");
    EXPECT_EQ(vel::PlatformUtils::getLastError(), ENOENT);  // the lookup keeps the code
    EXPECT_FALSE(vel::PlatformUtils::getLastErrorAsString().empty());
}

TEST(PlatformSystem, UserProfileIsThePasswordDatabaseHome) {
    QUARN_REQUIRE_TOOL("getent");
    const auto r = RunCommand({"getent", "passwd", std::to_string(geteuid())});
    ASSERT_TRUE(r.ok()) << r.err;
    // name:password:uid:gid:gecos:home:shell
    std::istringstream fields(trimmed(r.out));
    std::string field;
    for (int i = 0; i < 6; ++i) std::getline(fields, field, ':');
    EXPECT_EQ(vel::PlatformUtils::getUserProfilePath(), field);
}

}  // namespace
