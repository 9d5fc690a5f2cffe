/*
 * Checks the path helpers against tables of literal inputs and expected results. The string
 * functions come first, then the Path values, the parent and child comparison, and the names taken
 * from the running executable. Some tables hold results already computed while the table is built,
 * so their loop only compares; others hold the inputs and call the function in the loop. The rows
 * differ mostly in separators, empty parts, dot components and the root, which is where the
 * functions differ from each other.
 */
#include <vel/foundation/file/Executable.h>
#include <vel/platform/Folders.h>
#include <vel/fs/Path.h>
#include <vel/fs/PathStrings.h>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace vel::fs;

// In these rows an absolute second part replaces what came before it, and an empty part adds
// nothing. Backslashes become separators only at the very start of a path, so "\a\b" gives "/a\b".
// A ".." is folded by normalizePath only when a separator follows it: "x/../" becomes empty, while
// "a/.." stays as it is.
TEST(Paths, StringFunctions) {
    const struct {
        std::string got;
        // Compared with a std::string, so the check is on the characters and not on the pointer.
        const char* expected;
    } cases[] = {
            {joinPath("a", "b"), "a/b"},
            {joinPath("a/", "b"), "a/b"},
            {joinPath("a//", "b"), "a/b"},
            {joinPath("", "b"), "b"},
            {joinPath("a", ""), "a"},
            {joinPath("", ""), ""},
            {joinPath("a", "/b"), "/b"},
            {joinPath("/Users/", "####"), "/Users/####"},
            {joinPath("/a/b", "../c"), "/a/c"},
            {joinPath("a/b", "../../.."), ".."},
            {joinPath("a", ".."), "a/.."},
            {joinPath("a", "\\b"), "a/\\b"},
            {joinPath("\\\\srv", "x"), "//srv/x"},
            {joinPathRaw("x/", "./y"), "x/y"},
            {joinPaths({}), ""},
            {joinPaths({"/a", "", "b"}), "/a/b"},
            {joinPaths({"a", "/b", "c"}), "/b/c"},
            {normalizePath("", false), ""},
            {normalizePath("", true), "/"},
            {normalizePath("a", true), "a/"},
            {normalizePath("a/", true), "a/"},
            {normalizePath("a/b/.", true), "a/b/./"},
            {normalizePath("\\a\\b", false), "/a\\b"},
            {normalizePath("\\\\srv\\x", false), "//srv\\x"},
            {normalizePath("\\/a", false), "//a"},
            {normalizePath("\\\\srv/../x", false), "//srv/../x"},
            {normalizePath("\\\\srv/share/../x", false), "//srv/x"},
            // '..' against the root stays at the root, as the system resolves it.
            {normalizePath("/../a", false), "/a"},
            {normalizePath("/../../a", false), "/a"},
            {normalizePath("a/../../b", false), "../b"},
            {normalizePath("/a/b/c/../../d", false), "/a/d"},
            {normalizePath("/a/../", false), "/"},
            {normalizePath("x/../", false), ""},
            {normalizePath("a/..", false), "a/.."},
            {normalizePath("//a//b//", false), "/a/b/"},
            {normalizePathNoTrailingSeparator("/"), ""},
            {normalizePathNoTrailingSeparator("a//b//"), "a/b"},
            {normalizeRelativePath("//a//b//"), "a/b/"},
            {normalizeRelativePath("/"), ""},
            {fileName("a/b/"), ""},
            {fileName("file"), "file"},
            {fileName("/"), ""},
            {fileExtension("a/b.c/", false), ""},
            {fileExtension("a/b.txt", false), ".txt"},
            {fileExtension("a/b.txt", true), "txt"},
            {fileExtension(".bashrc", false), ".bashrc"},
            {fileExtension(".bashrc", true), "bashrc"},
            {fileExtension("x.", false), "."},
            {fileExtension("x.", true), ""},
            {removeFileExtension("/a/b/c.txt"), "/a/b/c"},
            {removeFileExtension("a/b.tar.gz"), "a/b.tar"},
            {removeFileExtension(".bashrc"), ""},
            {removeFileExtension("dir/.hidden"), "dir/"},
            {parentPath("/a/b/c"), "/a/b/"},
            {parentPath("a/b/c/"), "a/b/"},
            {parentPath("/Users/alice"), "/Users/"},
            {parentPath("a"), ""},
            {parentPath("/"), ""},
            {replacePathSeparators("a\\b/c", '|'), "a|b|c"},
            {mapDirectoryComponents("/Users/Alice/Documents/f.txt", {{"alice", "####"}, {"documents", "/x"}}), "/x/"},
            {mapDirectoryComponents("/Users/Alice/f.txt", {{"ALICE", "####"}}), "/Users/####/"},
            {mapDirectoryComponents("f.txt", {}), "/"},
            {mapDirectoryComponents("a/b/", {{"b", "c"}}), "a/c/"},
    };
    // The pointer difference is the row's index from zero, so inserting a row shifts the numbers
    // of those after it.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << "case " << (&c - cases);
}

// Indexes from zero up count from the front and negative ones from the back, with a leading "/" as
// a component of its own. In "/a/b/c" index 1 and index -3 both give "a". Past the end
// pathComponent gives an empty string, but before the start it stays on the first component: -4 on
// "a/b/c" still gives "a".
TEST(Paths, ComponentAndTruncateGrids) {
    // The nine expected columns of both tables follow this order, so a change here has to be made
    // in each row too.
    const int indexes[] = {-4, -3, -2, -1, 0, 1, 2, 3, 4};
    const struct {
        const char* path;
        const char* expected[9];
    } components[] = {
            {"/a/b/c", {"/", "a", "b", "c", "/", "a", "b", "c", ""}},
            {"a/b/c", {"a", "a", "b", "c", "a", "b", "c", "", ""}},
            {"a/b/c/", {"a", "a", "b", "c", "a", "b", "c", "", ""}},
            {"/", {"/", "/", "/", "/", "/", "", "", "", ""}},
            {"", {"", "", "", "", "", "", "", "", ""}},
    };
    for (const auto& row : components) {
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(pathComponent(row.path, indexes[i]), row.expected[i]) << row.path << " " << indexes[i];
    }
    // A positive count keeps that many components, a negative one drops that many from the end.
    // The cut keeps its separator: "/a/b/c" with 2 gives "/a/", and with -1 gives "/a/b/".
    const struct {
        const char* path;
        const char* expected[9];
    } cuts[] = {
            {"/a/b/c", {"", "/", "/a/", "/a/b/", "", "/", "/a/", "/a/b/", "/a/b/c"}},
            {"a/b/c", {"", "", "a/", "a/b/", "", "a/", "a/b/", "a/b/c", "a/b/c"}},
            {"a/b/c/", {"", "", "a/", "a/b/", "", "a/", "a/b/", "a/b/c/", "a/b/c/"}},
            {"/", {"", "", "", "", "", "/", "/", "/", "/"}},
    };
    for (const auto& row : cuts) {
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(truncatePath(row.path, indexes[i]), row.expected[i]) << row.path << " " << indexes[i];
    }
}

// The Path versions treat the trailing separator differently from the string versions: join("a",
// "") gives "a/" where joinPath gives "a", and truncateComponents("/a/b/c", 2) gives "/a" where
// truncatePath gives "/a/".
TEST(Paths, PathValues) {
    const struct {
        Path got;
        const char* expected;
    } joins[] = {
            {join("a", "b"), "a/b"},
            {join("a/", "b"), "a/b"},
            {join("", "b"), "b"},
            {join("a", "/b"), "/b"},
            {join("a", ""), "a/"},
            {truncateComponents("/a/b/c", 2), "/a"},
            {truncateComponents("/a/b/c", 1), "/"},
            {truncateComponents("/a/b/c", -1), "/a/b"},
            {truncateComponents("a/b/c/", -1), "a/b"},
            {truncateComponents("/a", -2), ""},
            {truncateComponents("a", 5), "a"},
            {truncateComponents("/", -1), ""},
            {truncateComponents("a/b", 0), ""},
    };
    for (const auto& c : joins) EXPECT_EQ(c.got.native(), c.expected) << "case " << (&c - joins);

    // The root counts as one component and a trailing separator adds none, so "/a/b" has three and
    // "a/b/" two.
    EXPECT_EQ(componentCount(""), 0);
    EXPECT_EQ(componentCount("/"), 1);
    EXPECT_EQ(componentCount("/a/b"), 3);
    EXPECT_EQ(componentCount("a/b/"), 2);
    EXPECT_EQ(componentCount("a"), 1);

    EXPECT_EQ(Path("a//b"), Path("a/b"));
    std::unordered_set<Path> set{Path("a/b")};
    EXPECT_EQ(set.count(Path("a/b")), 1u);
    EXPECT_EQ(std::hash<Path>{}(Path("a//b")), std::hash<std::string>{}("a//b"));  // the raw text

    EXPECT_EQ(compareCaseInsensitive("/A/b", "/a/B"), 0);
    EXPECT_LT(compareCaseInsensitive("z", "/a"), 0);  // relative before absolute
    EXPECT_LT(compareCaseInsensitive("/a", "/a/b"), 0);
    // Holds only with case folded: as raw characters 'B' sorts before 'a' and the sign would turn.
    EXPECT_GT(compareCaseInsensitive("/B", "/a"), 0);
}

// Paths are compared by component after dots are resolved, not as text prefixes: "/a/x/../b"
// contains "/a/b/c", while "/ab" is no parent of "/a/b". An empty parent contains the absolute
// "/x".
TEST(Paths, Hierarchy) {
    const struct {
        const char* parent;
        const char* child;
        bool caseInsensitive;
        // True only for a strict descendant; the next column also accepts the same path, with or
        // without a trailing separator.
        bool sub;
        bool sameOrSub;
    } cases[] = {
            {"/a", "/a/b/", false, true, true},   {"/a", "/a", false, false, true},
            {"/a/", "/a", false, false, true},    {"/A", "/a/b", true, true, true},
            {"/A", "/a/b", false, false, false},  {"/a/b", "/a", false, false, false},
            {"/ab", "/a/b", false, false, false}, {"/a/x/../b", "/a/b/c", false, true, true},
            {"", "/x", false, true, true},        {"a/..", "b", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSubPath(c.parent, c.child, c.caseInsensitive), c.sub) << c.parent << " " << c.child;
        EXPECT_EQ(isSameOrSubPath(c.parent, c.child, c.caseInsensitive), c.sameOrSub) << c.parent << " " << c.child;
    }
    EXPECT_EQ(comparePathHierarchy("/a/b", "/a/b/", false), PathRelation::Same);
}

TEST(Paths, ExecutableNameAndFolder) {
    const std::string path = vel::platform::executablePath();
    // Stops here, because with an empty path the comparisons below would prove nothing.
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(getExecutablePath(), path);
    EXPECT_EQ(vel::foundation::file::getExecutablePath().unwrapUnchecked(), path);
    const std::string folder = vel::foundation::executableDir();
    EXPECT_EQ(folder, parentPath(path));
    // The folder keeps its trailing separator and the executable name lacks its extension, so the
    // three pieces join into the full path with nothing added.
    EXPECT_EQ(folder + vel::foundation::getExecutableName() + fileExtension(path, false), path);

    // Only the last extension is cut, and a name that starts with its only dot counts as all
    // extension, which leaves an empty stem.
    EXPECT_EQ(vel::foundation::fileStem("archive.tar.gz"), "archive.tar");
    EXPECT_EQ(vel::foundation::fileStem("/usr/bin/tool"), "tool");
    EXPECT_EQ(vel::foundation::fileStem("/usr/bin/"), "");
    EXPECT_EQ(vel::foundation::fileStem(".bashrc"), "");
}

}  // namespace

// Unlike joinPath, a second part that starts with "/" still lands below the base. The unqualified
// call compiles out here because the using-directive inside the unnamed namespace also reaches the
// enclosing scope.
TEST(Paths, JoinRelativePath) {
    struct Case {
        const char* base;
        const char* relative;
        // True makes the result end in a separator; false does not strip one that the inputs
        // already bring, as the "Data/" row shows.
        bool trailing;
        const char* joined;
    } cases[] = {
            {"/Applications/Game.app/", "Contents/Data", false, "/Applications/Game.app/Contents/Data"},
            {"/Applications/Game.app/", "/Contents", false, "/Applications/Game.app/Contents"},
            {"/Applications/Game.app", "//Contents//Data/", false, "/Applications/Game.app/Contents/Data/"},
            {"/Applications/Game.app", "Contents", true, "/Applications/Game.app/Contents/"},
            {"/Applications//Game.app/", "", false, "/Applications/Game.app/"},
            {"/Applications//Game.app", "", true, "/Applications/Game.app/"},
            {"", "", false, ""},
            {"", "a", false, "a"},
            {"/a/b", "./c/../d", false, "/a/b/d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(joinRelativePath(c.base, c.relative, c.trailing), c.joined) << c.base << " + " << c.relative;
}
