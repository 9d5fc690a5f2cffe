/*
 * Checks directory searches and listings against small folders built by hand, against a large
 * generated tree and against the find tool. EntryFindFirst, EntryFindNext and EntryFindFinish
 * yield one entry at a time and form a chain in which Finish gets the record that First returned.
 * DirectoryIterator's Read and ReadRecursive fill a list, choosing entries by pattern, filter bits
 * and an optional limit. Names arrive as wide strings, with a slash after folders, and are
 * converted to UTF-8 for comparison; sets are used where the file system decides the order.
 */
#include <quarn/io/DirectoryIterator.h>

#include <quarn/io/IOSetup.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/test/TestAllocator.h>

#include "DirTestSupport.h"

#include <FileOperationsInternal.h>

#include <fcntl.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace Quarn::IO;
using IoDirTest::Quote;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

// A UTF-8 sequence never has fewer bytes than the wide characters it becomes, so s.size() + 1
// leaves room for the terminator. A failed conversion gives a negative count and an empty string.
std::wstring W(const std::string& s) {
    std::wstring out(s.size() + 1, L'\0');
    int n = Quarn::StdC::Strlcpy(out.data(), s.c_str(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// A character takes at most 4 bytes in UTF-8, hence the size. The final resize cuts the unused
// tail.
std::string U8(const wchar_t* s) {
    std::string out(4 * std::wcslen(s) + 1, '\0');
    int n = Quarn::StdC::Strlcpy(out.data(), s, out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Keeps the order of the listing, for tests that check positions.
std::vector<std::string> Names(const DirectoryIterator::EntryList& list) {
    std::vector<std::string> names;
    for (auto& e : list) names.push_back(U8(e.mName.c_str()));
    return names;
}

// Drops order and duplicates, so an entry listed twice goes unnoticed here; where that matters,
// compare the list's size as well.
std::set<std::string> NameSet(const DirectoryIterator::EntryList& list) {
    auto v = Names(list);
    return {v.begin(), v.end()};
}

// A folder with a few files, a subfolder and links.
class DirectorySearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        WriteFile(dir / "notes.txt", "12345");
        WriteFile(dir / "abc", "");
        WriteFile(dir / "ac", "");
        WriteFile(dir / "bob", "");
        WriteFile(dir / "alice", "");
        mkdir((dir / "docs").c_str(), 0755);
        WriteFile(dir / "docs/inner.txt", "x");
        // The link's target is relative, so it resolves inside the temporary folder. It lets the
        // tests tell a folder from a link to one.
        symlink("docs", (dir / "dirlink").c_str());
    }
    TempDir dir;
};

// The loop ends with p null, so the search is finished through d, the record it began with. When
// nothing matches, d is null and Finish accepts that.
std::set<std::string> Find(const std::string& dir, const char* pattern) {
    std::set<std::string> names;
    EntryFindData* d = EntryFindFirst(dir.c_str(), pattern);
    for (EntryFindData* p = d; p; p = EntryFindNext(p)) names.insert(U8(p->mName));
    EntryFindFinish(d);
    return names;
}

}  // namespace

TEST_F(DirectorySearch, PatternsSelectNames) {
    // Matching ignores case, so "*.TXT" finds "notes.txt". In the next pattern "?" stands for
    // exactly one character, which admits "abc" but not "ac".
    EXPECT_EQ(Find(dir.path(), "*.TXT"), std::set<std::string>{"notes.txt"});
    EXPECT_EQ(Find(dir.path(), "a?c"), std::set<std::string>{"abc"});
    auto notA = Find(dir.path(), "[!a]*");
    EXPECT_TRUE(notA.count("bob"));
    EXPECT_FALSE(notA.count("alice"));
    EXPECT_TRUE(Find(dir.path(), "[]").empty());
    EXPECT_EQ(EntryFindFirst(dir.path().c_str(), "[]"), nullptr);
    // No pattern: everything. The first entry is never a dot entry; those that come after it
    // come from EntryFindNext as folders (which ones depends on the file system's order: tmpfs
    // lists them first).
    auto all = Find(dir.path(), nullptr);
    for (const char* n : {"notes.txt", "abc", "ac", "bob", "alice", "docs/", "dirlink"}) EXPECT_TRUE(all.count(n)) << n;
    // This checks the bare names only. Dot entries that come later in a search carry a slash, as
    // "./" and "../", and may be in the set.
    EXPECT_FALSE(all.count(".") || all.count(".."));
    EntryFindData* first = EntryFindFirst(dir.path().c_str(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(U8(first->mName), "./");
    EXPECT_NE(U8(first->mName), "../");
    EntryFindFinish(first);
}

TEST_F(DirectorySearch, KindsAndStats) {
    // With or without a trailing slash, the stored folder path must end in exactly one.
    for (std::string path : {dir.path(), dir.path() + "/"}) {
        EntryFindData record{};
        record.mbReadFileStats = true;
        EntryFindData* d = EntryFindFirst(W(path).c_str(), L"notes.txt", &record);
        // A record supplied by the caller is filled in place and returned. The statistics flag has
        // to be set before the call, as the size is read during it.
        ASSERT_EQ(d, &record);
        EXPECT_EQ(record.mSize, 5u);
        EXPECT_FALSE(record.mbIsDirectory);
        EXPECT_EQ(U8(record.mDirectoryPath), dir.path() + "/");
        EXPECT_EQ(U8(record.mPattern), "notes.txt");
        EntryFindFinish(d);
    }
    EntryFindData* d = EntryFindFirst(dir.path().c_str(), "docs");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->mbIsAllocated);
    EXPECT_TRUE(d->mbIsDirectory);
    // The pattern "docs" matches although the reported name is "docs/": the slash is added after
    // matching.
    EXPECT_EQ(U8(d->mName), "docs/");
    EntryFindFinish(d);
    d = EntryFindFirst(dir.path().c_str(), "dirlink");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->mbIsDirectory);  // a link to a folder is a file here
    EXPECT_EQ(U8(d->mName), "dirlink");
    EntryFindFinish(d);
}

TEST(DirectorySearchFailures, NothingToYield) {
    TempDir dir;
    EXPECT_EQ(EntryFindFirst(dir.path().c_str()), nullptr);  // only "." and ".."
    EXPECT_EQ(EntryFindFirst((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(EntryFindFirst("", ""), nullptr);
    EXPECT_EQ(EntryFindFirst(""), nullptr);
    EXPECT_EQ(EntryFindNext(nullptr), nullptr);
    EntryFindFinish(nullptr);
    WriteFile(dir / "f", "");
    // Paths that do not convert or do not fit are refused, never cut.
    EXPECT_EQ(EntryFindFirst((dir.path() + "/\xC0\xAF").c_str()), nullptr);
    EXPECT_EQ(EntryFindFirst(dir.path().c_str(), "\xFF"), nullptr);
    // Repeated slashes count as one, so this path still names the existing folder. A null result
    // therefore comes from its length and not from a missing folder.
    std::string longPath = dir.path() + std::string(1100, '/');
    EXPECT_EQ(EntryFindFirst(longPath.c_str()), nullptr);
    EntryFindData* control = EntryFindFirst(dir.path().c_str(), "F");
    EXPECT_NE(control, nullptr) << "the folder itself is readable";
    EntryFindFinish(control);
}

TEST_F(DirectorySearch, ReadFiltersAndDotEntries) {
    DirectoryIterator di;
    DirectoryIterator::EntryList one;
    // The filter 3 asks for files and folders, and the last argument stops the listing after one
    // entry.
    EXPECT_EQ(di.Read(W(dir.path()).c_str(), one, nullptr, 3, 1), 1u);
    EXPECT_EQ(one.size(), 1u);

    DirectoryIterator::EntryList both;
    // Bit 2 selects files and 12 adds the dot entries. The six files are the five plain ones and
    // "dirlink"; "docs/" stays out because bit 1 is not set.
    EXPECT_EQ(di.Read(W(dir.path()).c_str(), both, nullptr, 12 | 2), 8u);  // 6 files, "./", "../"
    auto names = Names(both);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "./");
    EXPECT_EQ(names[1], "../");
    EXPECT_EQ(both.front().mType, kEntryKindDirectory);
    EXPECT_FALSE(NameSet(both).count("docs/"));
    EXPECT_TRUE(NameSet(both).count("dirlink"));

    DirectoryIterator::EntryList dirs;
    EXPECT_EQ(di.Read(W(dir.path()).c_str(), dirs, nullptr, 1), 1u);
    EXPECT_EQ(Names(dirs), std::vector<std::string>{"docs/"});
    DirectoryIterator::EntryList none;
    // These folders are made only now, since "only/" would otherwise show up in the folder listing
    // above, which expects "docs/" alone.
    mkdir((dir / "only").c_str(), 0755);
    mkdir((dir / "only/sub").c_str(), 0755);
    EXPECT_EQ(di.Read(W(dir / "only").c_str(), none, nullptr, 2), 0u);
    EXPECT_TRUE(none.empty());
}

TEST(DirectoryListing, RecursivePathsAndFilters) {
    TempDir dir;
    std::string b = dir / "b";
    mkdir(b.c_str(), 0755);
    mkdir((b + "/x").c_str(), 0755);
    mkdir((b + "/x/deep").c_str(), 0755);
    WriteFile(b + "/x/y.txt", "");
    WriteFile(b + "/x/deep/z.TXT", "");
    WriteFile(b + "/top.txt", "");
    WriteFile(b + "/top.dat", "");

    DirectoryIterator di;
    DirectoryIterator::EntryList rel;
    // The two flags ask for the entries directly in the base folder and for full instead of
    // relative paths. The six entries are two files at the top, "x/", "x/y.txt", "x/deep/" and
    // "x/deep/z.TXT".
    EXPECT_EQ(di.ReadRecursive(b.c_str(), rel, nullptr, 3, true, false), 6u);
    // Per folder its files first, then each subfolder followed by what lies below it.
    auto names = Names(rel);
    ASSERT_EQ(names.size(), 6u);
    // The order of files within one folder is up to the file system, so the first two names are
    // compared as a set; the position of "x/" after them is fixed.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 2), (std::set<std::string>{"top.txt", "top.dat"}));
    EXPECT_EQ(names[2], "x/");
    EXPECT_EQ(std::set<std::string>(names.begin() + 3, names.end()),
              (std::set<std::string>{"x/y.txt", "x/deep/", "x/deep/z.TXT"}));

    DirectoryIterator::EntryList full;
    di.ReadRecursive((b + "/").c_str(), full, nullptr, 2, true, true);
    EXPECT_TRUE(NameSet(full).count(b + "/x/y.txt"));

    DirectoryIterator::EntryList belowTop;
    di.ReadRecursive(b.c_str(), belowTop, nullptr, 2, false, false);
    // With the first flag off, "top.txt" and "top.dat" are left out, but the walk still goes down
    // into "x".
    EXPECT_EQ(NameSet(belowTop), (std::set<std::string>{"x/y.txt", "x/deep/z.TXT"}));

    // The pattern selects what is listed, never where the walk goes.
    DirectoryIterator::EntryList matched;
    di.ReadRecursive(b.c_str(), matched, "*.txt", 3, true, false);
    // "x/" does not match "*.txt" and is not listed, yet the files below it are found.
    EXPECT_EQ(NameSet(matched), (std::set<std::string>{"top.txt", "x/y.txt", "x/deep/z.TXT"}));

    DirectoryIterator::EntryList limited;
    EXPECT_EQ(di.ReadRecursive(b.c_str(), limited, nullptr, 3, true, false, 3), 3u);
    EXPECT_EQ(limited.size(), 3u);

    DirectoryIterator::EntryList wide;
    EXPECT_EQ(di.ReadRecursive(U"", wide), 0u);
    // ED A0 80 would encode the surrogate U+D800, which UTF-8 does not allow, so the path is
    // refused before anything is listed.
    EXPECT_EQ(di.ReadRecursive((b + "/\xED\xA0\x80").c_str(), wide), 0u);
    // The path is widened byte by byte, which is correct only for ASCII paths.
    EXPECT_EQ(di.ReadRecursive(std::u16string(b.begin(), b.end()).c_str(), wide, u"*.dat", 2, true, false), 1u);
}

// The whole listing of a large random tree equals what find reports: kind, relative path, size
// and modification time; links to folders are files and are not descended.
TEST(DirectoryListing, RecursiveListingMatchesFind) {
    QUARN_REQUIRE_TOOL("find");
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    TempDir dir;
    std::string root = dir / "tree";
    int status = 0;
    status = Quarn::Test::RunCommand({Quarn::Test::kPython, IO_TESTS_DIR "/make_tree.py", root, "7"}).status;
    ASSERT_EQ(status, 0);

    using Row = std::tuple<char, std::string, uint64_t, int64_t>;
    std::set<Row> expected;
    // Under -L, -xtype l is true for symbolic links themselves: they are printed as files, with
    // the size and time of their target, and pruned so that find does not enter them. Folders get
    // a trailing slash to match the listing, and -mindepth 1 leaves out the root.
    const Quarn::Test::CommandResult byFind =
            RunShell("find -L " + Quote(root) +
                     " -mindepth 1 \\( -xtype l -printf 'F\\t%P\\t%s\\t%T@\\n' -prune \\) -o \\( -type d -printf "
                     "'D\\t%P/\\t%s\\t%T@\\n' \\) -o -printf 'F\\t%P\\t%s\\t%T@\\n'");
    std::istringstream found(byFind.out);
    status = byFind.status;
    ASSERT_EQ(status, 0);
    std::string line;
    size_t links = 0;
    while (std::getline(found, line)) {
        std::istringstream fields(line);
        std::string kind, path, size, time;
        // Fields are split at tabs, so names with spaces stay whole.
        std::getline(fields, kind, '\t');
        std::getline(fields, path, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, time, '\t');
        // find prints the time with a fraction, and the listing holds whole seconds, so 12.75 is
        // cut to 12.
        expected.emplace(kind[0], path, std::stoull(size), std::stoll(time.substr(0, time.find('.'))));
        if (path.find("link") != std::string::npos) ++links;
    }
    // These minimums keep the comparison from passing on a tree that is nearly empty or has hardly
    // any links.
    ASSERT_GT(expected.size(), 3000u);
    ASSERT_GE(links, 50u);

    DirectoryIterator di;
    DirectoryIterator::EntryList list;
    uint64_t n = di.ReadRecursive(root.c_str(), list, nullptr, 3, true, false);
    EXPECT_EQ(n, list.size());
    std::set<Row> listed;
    for (auto& e : list)
        listed.emplace(e.mType == kEntryKindDirectory ? 'D' : 'F', U8(e.mName.c_str()), e.mSize, e.mModificationTime);
    // The set would swallow duplicates, so equal sizes prove that no entry was listed twice.
    EXPECT_EQ(listed.size(), list.size());
    std::vector<Row> missing, extra;
    for (auto& r : expected)
        if (!listed.count(r)) missing.push_back(r);
    for (auto& r : listed)
        if (!expected.count(r)) extra.push_back(r);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << std::get<1>(missing.front());
    EXPECT_TRUE(extra.empty()) << extra.size() << " extra, first " << std::get<1>(extra.front());
}

// Searches, lists and their working strings take their memory from the library allocator and
// give it all back.
TEST(DirectoryListing, MemoryComesFromTheLibraryAllocator) {
    TempDir dir;
    WriteFile(dir / std::string(120, 'n'), "");
    mkdir((dir / "sub").c_str(), 0755);
    WriteFile(dir / "sub/f", "");
    Quarn::Test::TestAllocator mine;
    SetAllocator(&mine);
    {
        // The block around this code destroys the iterator and the list before the final count,
        // which would otherwise include their memory.
        EntryFindData* d = EntryFindFirst(dir.path().c_str(), "n*");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(mine.AllocationsTagged("QuarnIO/QuarnFileDirectory/EntryFindData"), 1);
        EntryFindFinish(d);
        DirectoryIterator di;
        DirectoryIterator::EntryList list;
        EXPECT_EQ(di.ReadRecursive(dir.path().c_str(), list), 3u);
        // The three entries are the long name, "sub/" and "sub/f". More than three blocks are held
        // because the 120-character name needs storage beyond its entry.
        EXPECT_GT(mine.Outstanding(), 3);
    }
    EXPECT_EQ(mine.Outstanding(), 0);
    // The library must let go of the local allocator before it goes out of scope.
    SetAllocator(nullptr);
}

// Where readdir leaves the type open, lstat decides: folders are folders, links never are.
TEST(DirectoryListing, UnknownEntryTypeIsLookedUp) {
    TempDir dir;
    mkdir((dir / "folder").c_str(), 0755);
    WriteFile(dir / "file", "");
    symlink("folder", (dir / "link").c_str());
    // Names passed to the check are relative to this descriptor. The function is called directly
    // because common file systems report the type themselves, and a plain listing might not reach
    // the lookup.
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Quarn::IO::Internal::IsDirectoryEntry(fd, "folder", DT_UNKNOWN));
    EXPECT_FALSE(Quarn::IO::Internal::IsDirectoryEntry(fd, "file", DT_UNKNOWN));
    EXPECT_FALSE(Quarn::IO::Internal::IsDirectoryEntry(fd, "link", DT_UNKNOWN));
    EXPECT_FALSE(Quarn::IO::Internal::IsDirectoryEntry(fd, "missing", DT_UNKNOWN));
    // "file" is no folder, so a true result proves that a type already known is taken without a
    // lookup.
    EXPECT_TRUE(Quarn::IO::Internal::IsDirectoryEntry(fd, "file", DT_DIR));  // a known type is taken
    close(fd);
}
