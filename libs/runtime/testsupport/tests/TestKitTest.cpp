#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Quarn::Test;

TEST(TestKit, TempDirIsRemovedWithFoldersWhoseRightsWereTaken) {
    std::string path;
    {
        TempDir dir("kit");
        path = dir.path();
        ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
        WriteFile(dir / "locked/file", "x");
        ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(TestKit, CommandsReportStatusOutputAndTakeInput) {
    const auto r = RunShell("cat; echo oops >&2; exit 3", "hello");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(RunShell("kill -9 $$").status, 128 + 9);
    EXPECT_EQ(RunCommand({"no-such-program-here"}).status, -1);
    const auto big = RunPython("import sys; sys.stdout.write(sys.stdin.read() * 2)", {}, std::string(1 << 20, 'a'));
    EXPECT_EQ(big.out.size(), size_t(2) << 20);
    // A child that answers while it reads, with more than a pipe holds either way.
    EXPECT_EQ(RunCommand({"cat"}, std::string(1 << 20, 'b')).out.size(), size_t(1) << 20);
}

// A program in a folder only root may enter, of a mode only root may run, still runs as the user.
TEST(TestKit, AnotherUserRunsAProgramFromAClosedFolder) {
    TempDir closed("kit-closed");
    ASSERT_EQ(chmod(closed.path().c_str(), 0700), 0);
    const std::string id = closed / "id";
    ASSERT_FALSE(FindTool("id").empty());
    ASSERT_EQ(RunCommand({"cp", FindTool("id"), id}).status, 0);
    ASSERT_EQ(chmod(id.c_str(), 0700), 0);
    AnotherUser user(id);
    if (geteuid() != 0) {
        EXPECT_EQ(user.reason(), "needs root to run as user 65534");
        GTEST_SKIP() << user.reason();
    }
    QUARN_REQUIRE_ANOTHER_USER(user);
    EXPECT_EQ(user.program().rfind(closed.path(), 0), std::string::npos);
    EXPECT_EQ(user.program().substr(user.program().rfind('/')), "/id");
    const auto r = user.Run({user.program(), "-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "65534\n");
    EXPECT_EQ(user.Run({"id", "-G"}).out, "65534\n");

    AnotherUser unknown(id, 54321, 54321);
    QUARN_REQUIRE_ANOTHER_USER(unknown);
    EXPECT_EQ(unknown.Run({unknown.program(), "-u"}).out, "54321\n");
    EXPECT_FALSE(AnotherUser(closed / "missing").reason().empty());
}

TEST(TestKit, ToolsAndHex) {
    EXPECT_FALSE(FindTool("sh").empty());
    EXPECT_TRUE(FindTool("no-such-program-here").empty());
    EXPECT_EQ(ToHex(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(FromHexString("00 FF 10"), std::string("\x00\xff\x10", 3));
}

}  // namespace
