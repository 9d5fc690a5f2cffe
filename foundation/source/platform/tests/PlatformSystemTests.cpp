#include <vel/foundation/platform/PlatformUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using Quarn::Test::RunPython;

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

}  // namespace
