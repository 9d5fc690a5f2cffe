/*
 * Tests resolveInside, which joins a relative path to a root and refuses it if the path, or a link
 * on the way, leads out of that root. The fixture builds a fresh tree of folders and links for
 * each test, and the tables then give the path expected for an input or demand an error. Accepted
 * paths come back normalized by their text, with links left in place.
 */
#include <vel/fs/ResolveInside.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using Quarn::Test::TempDir;
using vel::fs::resolveInside;

// A root with a folder, a file and links of every kind: inside, outside, dangling outside, and a
// relative one that climbs out.
class ResolveInsideTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir / "root";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("sub", (root + "/in").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/inAbs").c_str()), 0);
        ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/out").c_str()), 0);
        // Read from root/sub, the two ".." lead to root and then to the temporary folder, so the
        // target lies in "outside". "new" does not exist there, so the link has to be judged by
        // where it points.
        ASSERT_EQ(::symlink("../../outside/new", (root + "/sub/dangling").c_str()), 0);
        ASSERT_EQ(::symlink("../../outside", (root + "/sub/climb").c_str()), 0);
        // Points to itself, so following it never arrives anywhere.
        ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
    }

    TempDir dir{"quarn-resolve"};
    std::string root;
};

TEST_F(ResolveInsideTest, PathsThatStayGiveTheJoinedPath) {
    // "." and ".." and doubled slashes are settled even where the folders are missing, as with "x"
    // and "deeper". A path that cancels itself out gives the root without a trailing slash.
    const std::pair<std::string, std::string> cases[] = {
            {"a.txt", "/a.txt"},
            {"sub/./x/../y", "/sub/y"},
            {"sub//y", "/sub/y"},
            {"in/new/file", "/in/new/file"},  // a link inside is checked, not replaced
            {"inAbs/file", "/inAbs/file"},
            {"sub/..", ""},
            {"", ""},
            {"missing/deeper/../file", "/missing/file"},
    };
    for (const auto& [path, expected] : cases) {
        auto resolved = resolveInside(root, path);
        ASSERT_TRUE(resolved.isOk()) << path << ": " << resolved.peekErrorUnchecked();
        EXPECT_EQ(resolved.peekUnchecked(), root + expected) << path;
    }
}

TEST_F(ResolveInsideTest, PathsThatLeaveAreRefused) {
    // "a/../../b" goes down one level and up two, so it leaves despite its harmless start. The
    // string with a NUL needs its length of 3: built from the bare literal it would end at the NUL
    // and become the valid path "a".
    const std::string cases[] = {
            "../evil",      "a/../../b",   "/abs/x", std::string("a\0b", 3), "out", "out/file",
            "sub/dangling", "sub/climb/x", "loop/x",
    };
    for (const std::string& path : cases) {
        EXPECT_TRUE(resolveInside(root, path).isError()) << path;
    }
    // The message spells the NUL as a backslash and a zero, so the text does not break off there.
    EXPECT_NE(resolveInside(root, std::string("a\0b", 3)).peekErrorUnchecked().find("a\\0b"), std::string::npos);
}

TEST_F(ResolveInsideTest, MissingRootHasNothingToFollow) {
    auto resolved = resolveInside(dir / "none", "a/b");
    ASSERT_TRUE(resolved.isOk());
    EXPECT_EQ(resolved.peekUnchecked(), dir / "none/a/b");
    // With no root on disk there are no links to check, but the text of the path is still held to
    // the rule.
    EXPECT_TRUE(resolveInside(dir / "none", "../b").isError());
}

}  // namespace
