#include <vel/apps/BuildVersion.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using vel::foundation::file::VersionInfo;

std::string revisionOf(const std::string& folder) {
    // cmake prints message() text on standard error.
    auto run = Quarn::Test::RunCommand({CMAKE_PROGRAM, "-DQUARN_REVISION_DIR=" + folder, "-P", REVISION_SCRIPT});
    EXPECT_TRUE(run.ok()) << run.err;
    return run.err;
}

TEST(BuildVersion, TextAndNumbersAgree) {
    const std::string text = vel::apps::getBuildVersionString();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+-[0-9]+-[0-9a-f]{9})"))) << text;
    auto parsed = VersionInfo::fromLongVersionName(text);
    ASSERT_TRUE(parsed.isOk()) << text;
    EXPECT_EQ(parsed.unwrapUnchecked(), vel::apps::getBuildVersion()) << text;
}

TEST(BuildVersion, RevisionOfAFolderWithoutGit) {
    QUARN_REQUIRE_TOOL("git");
    Quarn::Test::TempDir dir;
    EXPECT_EQ(revisionOf(dir.path()), "000000000\n");

    auto head = Quarn::Test::RunCommand({"git", "-C", SOURCE_DIR, "rev-parse", "HEAD"});
    if (!head.ok()) GTEST_SKIP() << "the source tree is no git checkout";
    EXPECT_EQ(revisionOf(SOURCE_DIR), head.out.substr(0, 9) + "\n");
}

}  // namespace
