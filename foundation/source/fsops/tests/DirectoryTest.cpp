/*
 * Tests the directory functions on real temporary folders: emptying, removing, listing, walking,
 * searching and creating. Helpers build small trees and read them back sorted, so results can be
 * compared whole. Recorders capture log lines and assertion reports, and one test swaps in a file
 * system whose walk fails. Access errors need a second user, so one test starts this same program
 * again under another account with a filter that selects the child test.
 */
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/fs/PathStrings.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace vel::foundation::directory;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;

// Writes the file, making its folders first.
void WriteFile(const std::string& path, std::string_view data) {
    // The write on the next line needs the parent folder, and creating one that already exists is
    // no error, so calls can share folders.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Quarn::Test::WriteFile(path, data);
}

// Every entry below the folder, relative and sorted; links shown with their target.
std::vector<std::string> tree(const std::string& folder) {
    std::vector<std::string> out;
    // The value-initialised iterator is the end marker. The walk does not enter linked folders by
    // default.
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != decltype(it)(); ++it) {
        std::string name = std::filesystem::relative(it->path(), folder).native();
        if (it->is_symlink()) name += " -> " + std::filesystem::read_symlink(it->path()).native();
        out.push_back(name);
    }
    // Directory iteration has no promised order, so sorting is what makes comparison with a
    // literal list stable.
    std::sort(out.begin(), out.end());
    return out;
}

// Sorted the same way as the listing it is compared with, since `find` prints entries in directory
// order.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out = Quarn::Test::Lines(text);
    std::sort(out.begin(), out.end());
    return out;
}

// A kept entry protects its parents and its contents but not its siblings: keeping "sub/keep.txt"
// leaves "sub" in place while "sub/b.txt" and "sub/other.txt" go.
TEST(Directories, EmptyFolderKeepsListedEntriesAndWhatLeadsToThem) {
    TempDir dir;
    const std::string cache = dir / "cache";
    const std::string outside = dir / "outside";
    WriteFile(outside + "/precious", "p");
    const struct {
        const char* name;
        std::vector<std::string> keep;  // below the cache folder
        std::vector<std::string> left;
    } cases[] = {
            {"keep a folder", {"Installer Data"}, {"Installer Data", "Installer Data/x"}},
            {"keep a deep file", {"sub/keep.txt"}, {"sub", "sub/keep.txt"}},
            {"keep a folder given with a trailing '/' and '.'",
             {"./sub/"},
             {"sub", "sub/b.txt", "sub/keep.txt", "sub/other.txt"}},
            {"keep nothing", {}, {}},
    };
    for (const auto& c : cases) {
        // The tree is built anew for each case because the end of the loop removes it, so no case
        // sees leftovers of the one before.
        WriteFile(cache + "/a.txt", "a");
        WriteFile(cache + "/sub/b.txt", "b");
        WriteFile(cache + "/sub/keep.txt", "k");
        WriteFile(cache + "/sub/other.txt", "o");
        WriteFile(cache + "/Installer Data/x", "x");
        std::filesystem::create_directory_symlink(outside, cache + "/link");
        std::vector<Entry> keep;
        // The paths are joined as plain text, so "./sub/" arrives as cache + "/./sub/" and
        // emptyFolder has to match it with the folder's plain spelling.
        for (const auto& k : c.keep) keep.push_back({0, cache + "/" + k});
        emptyFolder(cache, keep);
        EXPECT_EQ(tree(cache), c.left) << c.name;
        // The link went as a link; what it pointed to is whole.
        EXPECT_EQ(tree(outside), std::vector<std::string>{"precious"}) << c.name;
        // Removes the link itself, not its target, so `outside` stays usable for the next case.
        std::filesystem::remove_all(cache);
    }
}

// Walks every entry, then reports that the walk broke.
class BreakingWalks : public vel::fs::Filesystem {
public:
    // Installs itself as the process file system for its lifetime; the destructor passes nullptr
    // to end that. Keep it in a narrow scope, since other calls in the process go through it
    // meanwhile.
    BreakingWalks() { vel::fs::setFilesystem(this); }
    ~BreakingWalks() override { vel::fs::setFilesystem(nullptr); }
    vel::Result<void, std::string> forEachDirectoryEntryRecursive(const vel::fs::Path& path,
                                                                  const vel::fs::DirectoryCallback& callback,
                                                                  vel::fs::DirectoryOptions options) override {
        // The qualified name calls the base version; an unqualified call would come back to this
        // override without end. The real walk must succeed, so that the error below is the only
        // failure.
        auto walked = Filesystem::forEachDirectoryEntryRecursive(path, callback, options);
        EXPECT_TRUE(walked.isOk());
        return vel::makeError(std::string("walk broke"));
    }
};

// A missing folder is an ordinary case logged as INFO, while a broken walk is logged as ERROR with
// the walk's own text. Neither is returned to the caller, so the log is the place to check.
TEST(Directories, EmptyFolderLogsMissingAndFailedWalks) {
    vel::foundation::testing::RecordingServices services;
    TempDir dir;
    emptyFolder(dir / "missing", {});
    WriteFile(dir / "full/a", "a");
    WriteFile(dir / "full/sub/b", "b");
    {
        // Nothing is removed, not even what the walk saw before it broke.
        BreakingWalks breaking;
        emptyFolder(dir / "full", {});
    }
    // All three entries remain although the callback had already been given them, which shows that
    // removal waits until the walk has ended well.
    EXPECT_EQ(tree(dir / "full"), (std::vector<std::string>{"a", "sub", "sub/b"}));
    const auto logged = services.logger.lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].severity, vel::LogSeverity::INFO);
    // The logged path ends in '/' although the argument did not.
    EXPECT_EQ(logged[0].message, "Directory to empty doesn't exist. directory[" + dir / "missing/" + "]");
    EXPECT_EQ(logged[1].severity, vel::LogSeverity::ERROR);
    EXPECT_EQ(logged[1].message, "walk broke");
}

// Covers a link to a folder inside a subfolder and a link to a file at the top. Both must be
// removed as links, without entering or deleting what they point to.
TEST(Directories, RemovingATreeWithALinkLeavesTheOutsideFolderWhole) {
    vel::foundation::testing::RecordingServices services;
    TempDir dir;
    WriteFile(dir / "outside/precious", "p");
    WriteFile(dir / "tree/sub/file", "f");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "tree/sub/link");
    std::filesystem::create_symlink(dir / "outside/precious", dir / "tree/file-link");
    EXPECT_EQ(removeDirectory(dir / "tree"), io::IoResult::Success);
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
    EXPECT_EQ(tree(dir / "outside"), std::vector<std::string>{"precious"});
    // The second removal finds nothing and answers NotFound. It accounts for the single log line
    // expected below, so the successful removal logs nothing.
    EXPECT_EQ(removeDirectory(dir / "tree"), io::IoResult::NotFound);
    const auto logged = services.logger.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].severity, vel::LogSeverity::INFO);
    EXPECT_EQ(logged[0].message, "Directory to remove doesn't exist. directory[" + dir / "tree/" + "]");
}

// Each of the four calls must report one fatal assertion and still return. The recorder keeps the
// reports in call order, so the index tells which function made each one.
TEST(Directories, EmptyPathsAreReportedAndTouchNothing) {
    vel::foundation::testing::AssertRecorder asserts;
    emptyFolder("", {});
    EXPECT_FALSE(exists(""));
    EXPECT_EQ(removeDirectory(""), io::IoResult::NotFound);
    EXPECT_EQ(tryRemoveFolder("", {}, vel::foundation::FixedLengthWait(3, std::chrono::milliseconds(1))),
              io::IoResult::NotFound);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].condition, "!folderPath.empty()");
    EXPECT_EQ(reports[0].message, "folderPath string must not be empty");
    EXPECT_EQ(reports[0].function, "emptyFolder");
    EXPECT_EQ(reports[1].function, "exists");
    EXPECT_EQ(reports[2].condition, "not dirPath.empty()");
    EXPECT_EQ(reports[2].function, "removeDirectory");
    EXPECT_EQ(reports[3].function, "tryRemoveFolder");
    for (const auto& r : reports) EXPECT_EQ(r.level, vel::foundation::AssertLevel::Fatal);
}

// Compares listFiles with the `find` tool on the same tree. The names mix upper and lower case, a
// hidden file, and a folder called "sub.txt" that must not be listed as a file.
TEST(Directories, ListFilesEqualsFind) {
    QUARN_REQUIRE_TOOL("find");
    TempDir dir;
    for (const char* name : {"A/one.txt", "A/TWO.TXT", "A/three.log", "A/deep/four.Txt", "A/deep/er/five.txt",
                             "A/.hidden.txt", "B/six.txt", "B/sub.txt/seven.bin", "B/x/eight.TXT"})
        WriteFile(dir / name, "x");
    // Relative roots need a known working directory; both sides then give paths such as
    // "A/one.txt" that compare as text.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (bool recursive : {false, true}) {
        // Either pattern also has to match "four.Txt", so case is ignored. A file that fits both
        // patterns must appear once, or the sorted lists would differ in length.
        const auto found = listFiles({"A", "B"}, {"*.txt", "*.TXT"}, recursive);
        std::vector<std::string> ours(found.begin(), found.end());
        std::sort(ours.begin(), ours.end());
        std::vector<std::string> command = {"find", "A", "B"};
        // Depth 1 takes in the entries directly in A and B, which leaves A/one.txt, A/TWO.TXT,
        // A/.hidden.txt and B/six.txt.
        if (!recursive) command.insert(command.end(), {"-maxdepth", "1"});
        command.insert(command.end(), {"-type", "f", "-iname", "*.txt"});
        const auto expected = RunCommand(command);
        ASSERT_TRUE(expected.ok()) << expected.err;
        EXPECT_EQ(ours, lines(expected.out)) << "recursive " << recursive;
    }
    // Leaves the temporary folder before it goes out of scope, so later code does not run in a
    // deleted working directory.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_THROW(listFiles({dir / "missing"}, {"*"}, false), std::filesystem::filesystem_error);
}

// The two visitor kinds stop differently: an error from a ResultVisitor ends the walk and becomes
// its result, while true from a BoolVisitor ends it as a success.
TEST(Directories, WalksStopWhereTheVisitorSays) {
    TempDir dir;
    for (const char* name : {"a", "b", "c", "d", "sub/e"}) WriteFile(dir / name, "x");
    std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
    int visits = 0;
    auto third = iterateRecursive(
            dir.path(), ResultVisitor([&](const vel::fs::DirectoryEntryView&) {
                // Visits 1 and 2 return ok and the walk goes on; visit 3 returns the error, so the
                // count stays at 3 though seven entries exist.
                return ++visits == 3 ? vel::Result<void, std::string>(vel::makeError(std::string("third")))
                                     : vel::Result<void, std::string>(vel::makeOk());
            }));
    ASSERT_TRUE(third.isError());
    EXPECT_EQ(third.peekErrorUnchecked(), "third");
    EXPECT_EQ(visits, 3);
    // Recursive walks do not enter the link: a, b, c, d, link, sub, sub/e.
    std::set<std::string> seen;
    // Returning false throughout lets the walk run to its end. The names go into a set because the
    // order of visits is not fixed.
    EXPECT_TRUE(iterateRecursive(dir.path(), BoolVisitor([&](const vel::fs::DirectoryEntryView& e) {
                                     seen.insert(
                                             std::filesystem::path(e.path()).lexically_relative(dir.path()).native());
                                     return false;
                                 }))
                        .isOk());
    EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c", "d", "link", "sub", "sub/e"}));
    // The counter is shared with the first walk and has to start again from zero.
    visits = 0;
    EXPECT_TRUE(
            iterate(dir.path(), BoolVisitor([&](const vel::fs::DirectoryEntryView&) { return ++visits == 2; })).isOk());
    EXPECT_EQ(visits, 2);
    auto missing = iterate(dir / "missing", BoolVisitor([](const vel::fs::DirectoryEntryView&) { return false; }));
    ASSERT_TRUE(missing.isError());
    // The error is the system's text for ENOENT, not a number.
    EXPECT_EQ(missing.peekErrorUnchecked(), std::generic_category().message(ENOENT));
}

// The pattern is matched as a case-sensitive part of the folder's name: "Data" finds "Game Data"
// and "data" finds nothing. A link to a folder counts as a folder, a regular file does not.
TEST(Directories, FindFirstSubDirWithPattern) {
    TempDir dir;
    WriteFile(dir / "only-in-a-file.txt", "x");
    WriteFile(dir / "Game Data/x", "x");
    std::filesystem::create_directory_symlink(dir / "Game Data", dir / "linked-saves");
    const struct {
        const char* pattern;
        const char* expected;
    } cases[] = {{"Data", "Game Data"}, {"saves", "linked-saves"}, {"data", ""}, {"only-in", ""}};
    for (const auto& c : cases) {
        auto found = findFirstSubDirWithPattern(dir.path(), c.pattern);
        ASSERT_TRUE(found.isOk()) << c.pattern;
        // No match is a success holding an empty string, which is what an empty `expected` stands
        // for.
        EXPECT_EQ(found.peekUnchecked(), *c.expected ? dir / c.expected : "") << c.pattern;
    }
    // An empty pattern fits every folder, so either one may come first. The trailing '/' on the
    // root must not show up as a double separator in the answer.
    auto any = findFirstSubDirWithPattern(dir.path() + "/", "");
    ASSERT_TRUE(any.isOk());
    EXPECT_TRUE(any.peekUnchecked() == dir / "Game Data" || any.peekUnchecked() == dir / "linked-saves");
    EXPECT_TRUE(findFirstSubDirWithPattern(dir / "missing", "").isError());
}

// The bool in a successful createDirectory tells whether something was created: true for the new
// nested folders, false when they already exist, even if spelt with a trailing '/'.
TEST(Directories, CreateDirectoryAndFile) {
    TempDir dir;
    WriteFile(dir / "file", "content");
    auto created = createDirectory(dir / "new/deeper");
    ASSERT_TRUE(created.isOk());
    EXPECT_TRUE(created.peekUnchecked());
    auto again = createDirectory(dir / "new/deeper/");
    ASSERT_TRUE(again.isOk());
    EXPECT_FALSE(again.peekUnchecked());
    auto underFile = createDirectory(dir / "file/sub");
    ASSERT_TRUE(underFile.isError());
    const CreateError error = underFile.unwrapErrorUnchecked();
    EXPECT_EQ(error.path, dir / "file/sub");
    EXPECT_EQ(error.type, CreateErrorType::Other);
    EXPECT_EQ(error.code, EEXIST);  // the creation of the level "file" fails first
    EXPECT_EQ(error.message, "");
    // Creating a file that exists succeeds and must leave its content alone, so it may not
    // truncate.
    EXPECT_TRUE(createFile(dir / "file").isOk());
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "file"), "content");
    EXPECT_TRUE(createFile(dir / "empty").isOk());
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "empty"), "");
    // Unlike createDirectory, createFile does not make missing parents, hence ENOENT.
    auto missingFolder = createFile(dir / "no/file");
    ASSERT_TRUE(missingFolder.isError());
    EXPECT_EQ(missingFolder.peekErrorUnchecked().code, ENOENT);
}

// Run as user 65534 by Directories.CreateErrorsOfAnotherUser in a folder that user may not write.
TEST(DirectoriesChild, CreateInAClosedFolder) {
    const char* closed = std::getenv("QUARN_CLOSED_DIR");
    // A normal run of the whole program has no such variable and skips here; the parent test sets
    // it.
    if (closed == nullptr) GTEST_SKIP() << "run by Directories.CreateErrorsOfAnotherUser";
    auto folder = createDirectory(std::string(closed) + "/new");
    // Both creations must fail with EACCES and be classed as AccessDenied, unlike the EEXIST case,
    // which is classed as Other.
    ASSERT_TRUE(folder.isError());
    EXPECT_EQ(folder.peekErrorUnchecked().type, CreateErrorType::AccessDenied);
    EXPECT_EQ(folder.peekErrorUnchecked().code, EACCES);
    auto file = createFile(std::string(closed) + "/file");
    ASSERT_TRUE(file.isError());
    EXPECT_EQ(file.peekErrorUnchecked().type, CreateErrorType::AccessDenied);
    EXPECT_EQ(file.peekErrorUnchecked().code, EACCES);
}

TEST(Directories, CreateErrorsOfAnotherUser) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    TempDir dir;
    // Mode 0755 lets the other user enter and read the folder but not write to it, so the child
    // fails at creating and not at reaching the path.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const auto child = nobody.Run({"env", "QUARN_CLOSED_DIR=" + dir.path(), nobody.program(),
                                   "--gtest_filter=DirectoriesChild.CreateInAClosedFolder"});
    EXPECT_TRUE(child.ok()) << child.out << child.err;
    // A skipped test still exits with success, so the exit status alone would hide a child that
    // never received the variable.
    EXPECT_EQ(child.out.find("SKIPPED"), std::string::npos) << child.out;
    // The refused calls must leave no partial folder or file behind.
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{});
}

}  // namespace
