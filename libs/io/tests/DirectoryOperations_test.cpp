#include <quarn/io/DirectoryIterator.h>
#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/FileOperations.h>

#include "DirTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn::IO;
using IoDirTest::ModeOf;
using IoDirTest::PathExists;
using IoDirTest::Quote;
using IoDirTest::U16;
using IoDirTest::U32;
using Quarn::Test::ReadFile;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

std::string Listing(const std::string& root) {
    return RunShell("cd " + Quote(root) + " && find . | LC_ALL=C sort").out;
}

// Outside the tree under test: a folder with a file, which links in the tree point at.
struct Outside {
    TempDir dir;
    std::string folder = dir / "folder";
    std::string file = dir / "folder/file";
    Outside() {
        mkdir(folder.c_str(), 0750);
        WriteFile(file, "outside");
        chmod(file.c_str(), 0640);
    }
    void ExpectUntouched() const {
        EXPECT_EQ(ReadFile(file), "outside");
        EXPECT_EQ(ModeOf(folder), 0750u);
        EXPECT_EQ(ModeOf(file), 0640u);
    }
};

}  // namespace

TEST(DirectoryOperations, CreateMakesEveryMissingLevel) {
    TempDir dir;
    std::string deep = dir / "a/b/c/d/e";
    EXPECT_TRUE(Directory::Create(deep.c_str()));
    EXPECT_TRUE(Directory::Exists(deep.c_str()));
    EXPECT_TRUE(Directory::Create((deep + "/").c_str()));  // existing: true
    EXPECT_TRUE(Directory::Create(U16(dir / "w/x/y/z/v/").c_str()));
    EXPECT_TRUE(Directory::Exists(U16(dir / "w/x/y/z/v").c_str()));
    EXPECT_TRUE(Directory::Create(U32(dir / "p/q").c_str()));
    EXPECT_TRUE(Directory::Exists(reinterpret_cast<const wchar_t*>(U32(dir / "p/q").c_str())));
    EXPECT_FALSE(Directory::Create(""));
    EXPECT_FALSE(Directory::Exists((dir / "missing").c_str()));

    // A relative path never creates its first component on its own.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_FALSE(Directory::Create("r/s"));
    EXPECT_FALSE(PathExists(dir / "r"));
    mkdir("r", 0755);
    EXPECT_TRUE(Directory::Create("r/s/t"));
    EXPECT_TRUE(PathExists(dir / "r/s/t"));
    // A path of one component is that component.
    EXPECT_TRUE(Directory::Create("one"));
    EXPECT_TRUE(Directory::Exists((dir / "one").c_str()));
    EXPECT_TRUE(Directory::Create(u"two/"));
    EXPECT_TRUE(Directory::Exists((dir / "two").c_str()));
    ASSERT_EQ(chdir("/"), 0);
}

TEST(DirectoryOperations, FailedCreateLeavesNothingBehind) {
    TempDir dir;
    mkdir((dir / "have").c_str(), 0755);
    WriteFile(dir / "have/keep", "k");
    const std::string before = Listing(dir.path());

    // A regular file in the middle, or at the end, of the path is a failure.
    WriteFile(dir / "have/file", "f");
    std::string withFile = Listing(dir.path());
    EXPECT_FALSE(Directory::Create((dir / "have/file/x/y").c_str()));
    EXPECT_FALSE(Directory::Create((dir / "have/file").c_str()));
    EXPECT_FALSE(Directory::Create(U16(dir / "have/file/").c_str()));
    EXPECT_EQ(Listing(dir.path()), withFile);
    EXPECT_EQ(ReadFile(dir / "have/file"), "f");
    unlink((dir / "have/file").c_str());

    // A level that cannot be made: the three levels made before it go again, nothing else does.
    std::string tooLong = dir / ("have/n1/n2/n3/" + std::string(300, 'x') + "/z");
    EXPECT_FALSE(Directory::Create(tooLong.c_str()));
    EXPECT_EQ(Listing(dir.path()), before);
}

TEST(DirectoryOperations, RemoveAloneAndRecursive) {
    TempDir dir;
    std::string d = dir / "d";
    mkdir(d.c_str(), 0755);
    WriteFile(d + "/f", "");
    EXPECT_FALSE(Directory::Remove(d.c_str(), false));
    EXPECT_TRUE(PathExists(d + "/f"));
    unlink((d + "/f").c_str());
    EXPECT_TRUE(Directory::Remove((d + "/").c_str(), false));
    EXPECT_FALSE(PathExists(d));

    ASSERT_TRUE(Directory::Create((dir / "t/a/b/c").c_str()));
    for (const char* f : {"t/x", "t/a/y", "t/a/b/c/z", "t/a/b/.hidden"}) WriteFile(dir / f, "data");
    chmod((dir / "t/a/b/c/z").c_str(), 0);
    EXPECT_TRUE(Directory::Remove(U16(dir / "t").c_str(), true));
    EXPECT_FALSE(PathExists(dir / "t"));
    EXPECT_FALSE(Directory::Remove((dir / "t").c_str(), true));
    EXPECT_FALSE(Directory::Remove("", true));
    char32_t empty[1] = {0};
    EXPECT_FALSE(Directory::RemoveRecursive(empty, 0));
}

// Links in the tree are removed as links; the folder and file they point at stay.
TEST(DirectoryOperations, RecursiveRemovalNeverFollowsLinks) {
    Outside outside;
    TempDir dir;
    std::string t = dir / "tree";
    ASSERT_TRUE(Directory::Create((t + "/sub").c_str()));
    symlink(outside.folder.c_str(), (t + "/to-folder").c_str());
    symlink(outside.file.c_str(), (t + "/sub/to-file").c_str());
    symlink((outside.folder + "/").c_str(), (t + "/sub/to-folder-slash").c_str());
    EXPECT_TRUE(Directory::Remove(t.c_str(), true));
    EXPECT_FALSE(PathExists(t));
    outside.ExpectUntouched();

    // Named directly, a link is removed itself, never what it points at.
    std::string link = dir / "link";
    symlink(outside.folder.c_str(), link.c_str());
    EXPECT_TRUE(Directory::Remove((link + "/").c_str(), true));
    EXPECT_FALSE(PathExists(link));
    outside.ExpectUntouched();
}

// A path that fails to convert is refused whole, not cut at the failure.
TEST(DirectoryOperations, RemovalOfPathThatDoesNotConvertRemovesNothing) {
    TempDir dir;
    std::string keep = dir / "keep";
    mkdir(keep.c_str(), 0755);
    WriteFile(keep + "/f", "data");
    EXPECT_FALSE(Directory::Remove((keep + "/\xC0\x80").c_str(), true));  // overlong UTF-8
    std::u16string bad = U16(keep + "/");
    bad.push_back(char16_t(0xDBFF));
    EXPECT_FALSE(Directory::Remove(bad.c_str(), true));
    EXPECT_FALSE(Directory::Remove(bad.c_str(), false));
    std::u32string tooLong = U32(keep + "/") + std::u32string(1100, U'/');
    EXPECT_FALSE(Directory::Remove(tooLong.c_str(), true));
    EXPECT_EQ(ReadFile(keep + "/f"), "data");
}

// A copy of a large random tree equals its source by diff -r, links included as links.
TEST(DirectoryOperations, RecursiveCopyEqualsSource) {
    QUARN_REQUIRE_TOOL("diff");
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    TempDir dir;
    std::string source = dir / "source", copy = dir / "copy/deeper";
    int status = 0;
    status = Quarn::Test::RunCommand({Quarn::Test::kPython, IO_TESTS_DIR "/make_tree.py", source, "11"}).status;
    ASSERT_EQ(status, 0);
    chmod((source).c_str(), 0755);
    status = RunShell("find " + Quote(source) + " -type f | head -50 | xargs -d '\\n' chmod 0705").status;
    EXPECT_TRUE(Directory::Copy(source.c_str(), copy.c_str(), true, false));
    status = RunShell("diff -r --no-dereference " + Quote(source) + " " + Quote(copy) + " >/dev/null").status;
    EXPECT_EQ(status, 0);
    auto kinds = [](const std::string& root) {
        return RunShell("cd " + Quote(root) + " && find . -mindepth 1 -printf '%P|%y|%m|%l\\n' | LC_ALL=C sort").out;
    };
    const std::string sourceKinds = kinds(source);
    EXPECT_GT(sourceKinds.size(), 3000u * 10);
    EXPECT_EQ(kinds(copy), sourceKinds);  // kinds, modes and link targets
    // Copying again without overwrite fails for the files, with overwrite it succeeds.
    EXPECT_FALSE(Directory::Copy(source.c_str(), copy.c_str(), true, false));
    EXPECT_TRUE(Directory::Copy(U16(source).c_str(), U16(copy).c_str(), true, true));
    status = RunShell("diff -r --no-dereference " + Quote(source) + " " + Quote(copy) + " >/dev/null").status;
    EXPECT_EQ(status, 0);
}

TEST(DirectoryOperations, CopyRules) {
    Outside outside;
    TempDir dir;
    std::string s = dir / "s", d = dir / "d";
    ASSERT_TRUE(Directory::Create((s + "/sub").c_str()));
    WriteFile(s + "/a", "A");
    WriteFile(s + "/b", "B");
    WriteFile(s + "/sub/c", "C");
    symlink(outside.file.c_str(), (s + "/link").c_str());
    mkdir(d.c_str(), 0755);
    WriteFile(d + "/a", "old");
    // Not recursive, no overwrite: top files only, the existing one fails, the others go on.
    EXPECT_FALSE(Directory::Copy(s.c_str(), d.c_str(), false, false));
    EXPECT_EQ(ReadFile(d + "/a"), "old");
    EXPECT_EQ(ReadFile(d + "/b"), "B");
    EXPECT_FALSE(PathExists(d + "/sub"));
    // The link is copied as a link, and the outside file is not touched through it.
    struct stat st;
    ASSERT_EQ(lstat((d + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A link waiting at the destination is replaced, not written through.
    ASSERT_EQ(unlink((d + "/b").c_str()), 0);
    symlink(outside.file.c_str(), (d + "/b").c_str());
    EXPECT_FALSE(Directory::Copy(s.c_str(), d.c_str(), false, false));
    // So is a link to a folder where a subfolder goes.
    symlink(outside.folder.c_str(), (d + "/sub").c_str());
    EXPECT_FALSE(Directory::Copy(s.c_str(), d.c_str(), true, false));
    EXPECT_FALSE(PathExists(outside.folder + "/c"));
    EXPECT_TRUE(Directory::Copy(s.c_str(), d.c_str(), true, true));
    EXPECT_EQ(ReadFile(d + "/a"), "A");
    EXPECT_EQ(ReadFile(d + "/b"), "B");
    ASSERT_EQ(lstat((d + "/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat((d + "/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ReadFile(d + "/sub/c"), "C");
    EXPECT_FALSE(PathExists(outside.folder + "/c"));
    outside.ExpectUntouched();

    std::string e = dir / "empty";
    mkdir(e.c_str(), 0755);
    EXPECT_TRUE(Directory::Copy(U32(e).c_str(), U32(dir / "empty-copy/x").c_str(), true));
    EXPECT_TRUE(Directory::Exists((dir / "empty-copy/x").c_str()));
    EXPECT_FALSE(Directory::Copy((dir / "missing").c_str(), (dir / "m2").c_str(), true));
    EXPECT_FALSE(Directory::Copy(s.c_str(), "", true));
}

// A destination inside the source would copy the copy into itself: refused, nothing made.
TEST(DirectoryOperations, CopyRefusesDestinationInsideSource) {
    TempDir dir;
    std::string s = dir / "s";
    ASSERT_TRUE(Directory::Create((s + "/sub").c_str()));
    WriteFile(s + "/f", "x");
    const std::string before = Listing(dir.path());
    EXPECT_FALSE(Directory::Copy(s.c_str(), (s + "/sub/copy").c_str(), true));
    EXPECT_FALSE(Directory::Copy(s.c_str(), s.c_str(), true, true));
    EXPECT_FALSE(Directory::Copy((s + "/").c_str(), (s + "/./sub/../new").c_str(), true));
    symlink(s.c_str(), (dir / "alias").c_str());
    EXPECT_FALSE(Directory::Copy(s.c_str(), (dir / "alias/inside").c_str(), true));
    ASSERT_EQ(unlink((dir / "alias").c_str()), 0);
    EXPECT_EQ(Listing(dir.path()), before);
    // A sibling whose name starts like the source is fine.
    EXPECT_TRUE(Directory::Copy(s.c_str(), (dir / "s2").c_str(), true));
    EXPECT_EQ(ReadFile(dir / "s2/f"), "x");
}

TEST(DirectoryOperations, SetAttributes) {
    Outside outside;
    TempDir dir;
    std::string t = dir / "t";
    ASSERT_TRUE(Directory::Create((t + "/sub").c_str()));
    WriteFile(t + "/f", "");
    WriteFile(t + "/sub/g", "");
    chmod((t + "/f").c_str(), 0644);
    chmod((t + "/sub/g").c_str(), 0644);
    symlink(outside.file.c_str(), (t + "/sub/link").c_str());
    symlink(outside.folder.c_str(), (t + "/folder-link").c_str());
    EXPECT_TRUE(Directory::SetAttributes(t.c_str(), kAttributeExecutable, true, true, false));
    EXPECT_EQ(ModeOf(t + "/f"), 0744u);
    EXPECT_EQ(ModeOf(t + "/sub/g"), 0744u);
    EXPECT_TRUE(Directory::SetAttributes(U16(t).c_str(), kAttributeWritable, false, false, true));
    EXPECT_EQ(ModeOf(t + "/f"), 0544u);
    EXPECT_EQ(ModeOf(t + "/sub/g"), 0744u);  // not recursive
    EXPECT_EQ(ModeOf(t) & 0200, 0u);
    outside.ExpectUntouched();

    // An empty folder that can be read is a success; an empty path or a missing folder is not.
    std::string e = dir / "empty";
    mkdir(e.c_str(), 0700);
    EXPECT_TRUE(Directory::SetAttributes(e.c_str(), kAttributeExecutable, true, true, true));
    EXPECT_TRUE(Directory::SetAttributes(U32(e).c_str(), kAttributeExecutable, true, true, false));
    EXPECT_FALSE(Directory::SetAttributes("", kAttributeExecutable, true));
    EXPECT_FALSE(Directory::SetAttributes((dir / "missing").c_str(), kAttributeExecutable, true, true, false));
}

TEST(DirectoryOperations, IsEmpty) {
    TempDir dir;
    std::string t = dir / "t";
    ASSERT_TRUE(Directory::Create((t + "/a/b").c_str()));
    EXPECT_TRUE(Directory::IsEmpty((dir / "missing").c_str()));
    EXPECT_FALSE(Directory::IsEmpty(t.c_str()));
    EXPECT_TRUE(Directory::IsEmpty(t.c_str(), kEntryKindFile, false));
    EXPECT_TRUE(Directory::IsEmpty(U16(t).c_str(), kEntryKindFile, true));
    WriteFile(t + "/a/b/deep", "");
    EXPECT_TRUE(Directory::IsEmpty(t.c_str(), kEntryKindFile, false));
    EXPECT_FALSE(Directory::IsEmpty(U32(t).c_str(), kEntryKindFile, true));
    EXPECT_TRUE(Directory::IsEmpty((t + "/a/b/").c_str(), kEntryKindDirectory, true));
    // A link to a folder is a file entry, and is not looked into.
    std::string l = dir / "l";
    mkdir(l.c_str(), 0755);
    symlink(t.c_str(), (l + "/link").c_str());
    EXPECT_FALSE(Directory::IsEmpty(l.c_str(), kEntryKindFile, true));
    EXPECT_TRUE(Directory::IsEmpty(l.c_str(), kEntryKindDirectory, true));
    // A path that does not convert names no folder known to be empty.
    std::u16string bad16 = U16(t + "/");
    bad16.push_back(char16_t(0xDBFF));
    EXPECT_FALSE(Directory::IsEmpty(bad16.c_str(), kEntryKindFile, true));
    std::u32string bad32 = U32(t + "/");
    bad32.push_back(char32_t(0x110000));
    EXPECT_FALSE(Directory::IsEmpty(bad32.c_str(), kEntryKindFile, true));
    EXPECT_TRUE(Directory::IsEmpty(""));
}

// A folder the caller cannot read may hold anything: it is never reported empty.
TEST(DirectoryOperations, UnreadableFolderIsNotEmpty) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string t = dir / "t", closed = dir / "t/closed";
    ASSERT_TRUE(Directory::Create(closed.c_str()));
    chmod(t.c_str(), 0755);
    WriteFile(closed + "/file", "");
    chmod(closed.c_str(), 0700);
    std::string e = dir / "e";
    mkdir(e.c_str(), 0755);
    int r = IoDirTest::RunUnprivileged([&] {
        return Directory::IsEmpty(e.c_str(), kEntryKindFile, true)  // control: readable and empty
               && !Directory::IsEmpty(closed.c_str(), kEntryKindFile, false) &&
               !Directory::IsEmpty(t.c_str(), kEntryKindFile, true) &&
               !Directory::SetAttributes(closed.c_str(), kAttributeReadable, true, true, false);
    });
    if (r < 0) GTEST_SKIP() << "needs root to run the subject unprivileged";
    EXPECT_EQ(r, 1);
}

TEST(DirectoryOperations, RenameMoveAndTimes) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    ASSERT_TRUE(Directory::Create((a + "/in").c_str()));
    EXPECT_TRUE(Directory::Rename(a.c_str(), b.c_str()));
    EXPECT_TRUE(Directory::Exists((b + "/in").c_str()));
    WriteFile(dir / "file", "");
    EXPECT_FALSE(Directory::Rename((dir / "file").c_str(), (dir / "other").c_str()));  // not a folder
    EXPECT_FALSE(Directory::Rename(b.c_str(), (dir / "file").c_str(), false));
    EXPECT_TRUE(Directory::Exists(b.c_str()));
    EXPECT_TRUE(Directory::Move(b.c_str(), a.c_str()));
    EXPECT_TRUE(Directory::Move(U16(a).c_str(), U16(b).c_str()));
    EXPECT_TRUE(Directory::Move(U32(b).c_str(), U32(a).c_str()));
    EXPECT_FALSE(Directory::Move((dir / "missing").c_str(), b.c_str()));

    EXPECT_TRUE(Directory::SetTime(a.c_str(), kFileTimeLastModification, 1500000000));
    EXPECT_EQ(RunShell("stat -c %Y " + Quote(a)).out, "1500000000\n");
    EXPECT_EQ(Directory::GetTime(U16(a).c_str(), kFileTimeLastModification), 1500000000);
    EXPECT_EQ(Directory::GetTime(a.c_str(), 3), 0);
    EXPECT_EQ(Directory::GetTime((dir / "missing").c_str(), kFileTimeLastModification), 0);
}

// Names that are not UTF-8 are entries like any other: copied, counted and removed.
TEST(DirectoryOperations, NamesThatAreNotUtf8AreNeverPassedOver) {
    TempDir dir;
    std::string s = dir / "s";
    ASSERT_TRUE(Directory::Create((s + "/sub\xFF").c_str()));
    WriteFile(s + "/sub\xFF/f\xFE", "odd");
    chmod((s + "/sub\xFF/f\xFE").c_str(), 0600);
    EXPECT_FALSE(Directory::IsEmpty(s.c_str(), kEntryKindFile, true));
    EXPECT_TRUE(Directory::Copy(s.c_str(), (dir / "c").c_str(), true));
    EXPECT_EQ(ReadFile(dir / "c/sub\xFF/f\xFE"), "odd");
    EXPECT_TRUE(Directory::SetAttributes(s.c_str(), kAttributeExecutable, true, true, false));
    EXPECT_EQ(ModeOf(s + "/sub\xFF/f\xFE"), 0700u);
    EXPECT_TRUE(Directory::Remove(s.c_str(), true));
    EXPECT_FALSE(PathExists(s));
}

// A roll-back removes only what the call made, also where an existing folder's path is too long
// for a fixed buffer.
TEST(DirectoryOperations, RollBackNeverRemovesExistingFolders) {
    TempDir dir;
    std::string existing = dir.path();
    const std::string part = [] {
        std::string p;
        for (int i = 0; i < 80; ++i) p += "\xE6\x97\xA5";  // 240 bytes, 80 UTF-16 units
        return p;
    }();
    while (existing.size() < 1100) existing += "/" + part;
    ASSERT_TRUE(Directory::Create(existing.c_str()));
    WriteFile(existing + "/keep", "k");
    std::string failing = existing + "/new1/new2/" + std::string(300, 'x') + "/z";
    EXPECT_FALSE(Directory::Create(failing.c_str()));
    EXPECT_FALSE(Directory::Create(U16(failing).c_str()));
    EXPECT_EQ(ReadFile(existing + "/keep"), "k");
    EXPECT_FALSE(PathExists(existing + "/new1"));
}
