// Recursive removal: links are never followed, a folder that cannot be emptied stays
// while the rest goes, and the path limit counts characters entry by entry.
#include <quarn/io/DirectoryOperations.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace Directory = Quarn::IO::Directory;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

// Started again with QUARN_IO_REMOVE_AS_CHILD naming a folder, this binary only removes
// that folder recursively and exits: 0 when the removal reported success, else 1.
[[maybe_unused]] const bool gRemovalChild = [] {
    const char* path = std::getenv("QUARN_IO_REMOVE_AS_CHILD");
    if (!path) return false;
    Quarn::Test::InstallDefaultTestAllocator();
    std::_Exit(Directory::Remove(path, true) ? 0 : 1);
}();

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

std::u32string U32(const std::string& utf8) {
    std::u32string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = utf8[i];
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t v = n == 1 ? c : c & (0x3F >> (n - 1));
        for (int k = 1; k < n; ++k) v = (v << 6) | (utf8[i + k] & 0x3F);
        out += v;
        i += size_t(n);
    }
    return out;
}

// Builds below top folders of 100 'é' (two bytes each) down to a file whose full path has
// exactly `characters` characters, with a short sibling file beside it. Returns the file.
std::string DeepTree(const std::string& top, size_t characters, std::string& sibling) {
    const std::string e = "\xC3\xA9";
    std::string path = top;
    size_t length = top.size();
    while (characters - length - 1 > 120) {
        std::string name;
        for (int i = 0; i < 100; ++i) name += e;
        path += "/" + name;
        length += 101;
        MakeDir(path);
    }
    sibling = path + "/s";
    WriteFile(sibling, "s");
    std::string leaf;
    for (size_t i = length + 1; i < characters; ++i) leaf += e;
    path += "/" + leaf;
    WriteFile(path, "deep");
    EXPECT_EQ(U32(path).size(), characters);
    return path;
}

}  // namespace

// Links to a folder and a file outside are removed as links: their targets keep every byte.
TEST(RemoveRecursive, RemovesTreeWithoutFollowingLinks) {
    QUARN_REQUIRE_TOOL("sha256sum");
    TempDir dir;
    const std::string outside = dir / "outside", tree = dir / "tree";
    MakeDir(outside);
    MakeDir(outside + "/inner");
    WriteFile(outside + "/file", "outside file");
    WriteFile(outside + "/inner/kept", "kept below the linked folder");
    const std::vector<std::string> sums = {"sha256sum", outside + "/file", outside + "/inner/kept"};
    const auto before = RunCommand(sums);
    ASSERT_TRUE(before.ok()) << before.err;

    MakeDir(tree);
    MakeDir(tree + "/a");
    MakeDir(tree + "/a/b");
    MakeDir(tree + "/empty");
    WriteFile(tree + "/top", "1");
    WriteFile(tree + "/a/mid", "2");
    WriteFile(tree + "/a/b/.hidden", "3");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/to-folder").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/inner/").c_str(), (tree + "/a/to-folder-slash").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/file").c_str(), (tree + "/a/b/to-file").c_str()), 0);
    ASSERT_EQ(symlink("missing", (tree + "/dangling").c_str()), 0);

    EXPECT_TRUE(Directory::Remove((tree + "/").c_str(), true));
    EXPECT_FALSE(Exists(tree));
    const auto after = RunCommand(sums);
    EXPECT_TRUE(after.ok()) << after.err;
    EXPECT_EQ(after.out, before.out);

    // An empty folder goes; an empty path touches nothing.
    MakeDir(dir / "bare");
    EXPECT_TRUE(Directory::Remove((dir / "bare").c_str(), true));
    EXPECT_FALSE(Exists(dir / "bare"));
    char32_t empty[1024] = {0};
    EXPECT_FALSE(Directory::RemoveRecursive(empty, 5));
    EXPECT_TRUE(Exists(outside + "/file"));
}

// A deepest path of 1023 characters goes; one of 1024 stays, and only that entry (with the
// folders holding it) stays. Names are counted in characters, not bytes.
TEST(RemoveRecursive, PathLimitFailsOnlyTheLongEntry) {
    TempDir dir;
    for (const bool trailingSeparator : {false, true}) {
        const std::string top = dir / "fits";
        MakeDir(top);
        std::string sibling;
        const std::string deepest = DeepTree(top, 1023, sibling);
        ASSERT_GT(deepest.size(), 1024u);
        EXPECT_TRUE(Directory::Remove((top + (trailingSeparator ? "/" : "")).c_str(), true));
        EXPECT_FALSE(Exists(top));
    }

    const std::string top = dir / "long";
    MakeDir(top);
    WriteFile(top + "/other", "x");
    MakeDir(top + "/folder");
    std::string sibling;
    const std::string deepest = DeepTree(top, 1024, sibling);
    std::u32string buffer = U32(top);
    const size_t length = buffer.size();
    buffer.resize(1024, U'\0');
    EXPECT_FALSE(Directory::RemoveRecursive(buffer.data(), length));
    EXPECT_TRUE(Exists(deepest));
    EXPECT_FALSE(Exists(sibling));
    EXPECT_FALSE(Exists(top + "/other"));
    EXPECT_FALSE(Exists(top + "/folder"));
    EXPECT_EQ(std::u32string(buffer.c_str()), U32(top));
}

// As an unprivileged user, a read-only folder keeps its entries; everything else goes (a
// writable folder inside it too is emptied), the result is false and the top folder stays.
TEST(RemoveRecursive, UnprivilegedUserLeavesReadOnlyFolder) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);

    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string tree = dir / "tree";
    MakeDir(tree);
    MakeDir(tree + "/a");
    MakeDir(tree + "/ro");
    MakeDir(tree + "/ro/sub");
    MakeDir(tree + "/z");
    WriteFile(tree + "/a/f", "1");
    WriteFile(tree + "/ro/kept", "2");
    WriteFile(tree + "/ro/sub/kept", "3");
    WriteFile(tree + "/z/f", "4");
    WriteFile(tree + "/top", "5");
    ASSERT_TRUE(RunCommand({"chown", "-R", "65534:65534", tree}).ok());
    ASSERT_EQ(chmod((tree + "/ro").c_str(), 0555), 0);

    const auto result = nobody.Run({"env", "QUARN_IO_REMOVE_AS_CHILD=" + tree, nobody.program()});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(Exists(tree));
    EXPECT_TRUE(Exists(tree + "/ro/kept"));
    // The writable folder inside is emptied; only its own entry in ro stays.
    EXPECT_TRUE(Exists(tree + "/ro/sub"));
    for (const char* gone : {"/a", "/z", "/top", "/ro/sub/kept"}) EXPECT_FALSE(Exists(tree + gone)) << gone;
}
