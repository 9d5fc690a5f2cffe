/*
 * Tests the file system functions against real temporary folders: the values and error codes of
 * single calls, opening files, walking trees, symbolic links, copying, removal and swapping. Many
 * checks pin down which situations count as a plain "no" and which as an error, since callers
 * depend on that difference. Tree walks are compared with the output of the find tool. One test
 * installs its own file system object to show that the free functions and the whole-file helpers
 * go through it.
 */
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vel::fs;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// "ok <value>" or "error <code>".
template <class T>
std::string describe(vel::Result<T, int32_t> result) {
    if (result.isError()) return "error " + std::to_string(result.unwrapErrorUnchecked());
    // A void result has no value to unwrap and a FileStatus cannot go through std::to_string, so
    // both have their own branch. A bool is printed as a number, 1 or 0.
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else if constexpr (std::is_same_v<T, FileStatus>) {
        return "ok type " + std::to_string(static_cast<int>(result.unwrapUnchecked().type));
    } else {
        return "ok " + std::to_string(result.unwrapUnchecked());
    }
}

TEST(Filesystem, Outcomes) {
    TempDir dir;
    WriteFile(dir / "file", "content");
    ASSERT_EQ(mkdir((dir / "full").c_str(), 0755), 0);
    WriteFile(dir / "full/inner", "x");
    ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);

    // The calls run from top to bottom while the array is built, before any comparison, and later
    // rows rely on earlier ones. The first copyFile creates file2, which the next two then find in
    // place: skipped with "ok 0", refused with "error 17". The folder "full" must survive two
    // refused removals before the last one takes it away.
    const struct {
        std::string got;
        const char* expected;
    } cases[] = {
            {describe(exists(dir / "missing")), "ok 0"},
            {describe(exists(dir / "file/below")), "ok 0"},
            {describe(exists(dir / "file")), "ok 1"},
            {describe(status(dir / "missing")), "ok type -1"},
            {describe(status(dir / "full")), "ok type 2"},
            {describe(symlinkStatus(dir / "file")), "ok type 1"},
            {describe(isDirectory(dir / "missing")), "ok 0"},
            {describe(isRegularFile(dir / "file")), "ok 1"},
            {describe(remove(dir / "missing")), "ok 0"},
            {describe(remove(dir / "full")), "error 39"},
            {describe(removeAll(dir / "full", false)), "error 39"},
            {describe(createDirectories(dir / "empty")), "ok 0"},
            {describe(createDirectories(dir / "a/b")), "ok 1"},
            {describe(isEmpty(dir / "empty")), "ok 1"},
            {describe(fileSize(dir / "file")), "ok 7"},
            {describe(fileSize(dir / "missing")), "error 2"},
            {describe(copyDirectory(dir / "file", dir / "copy", CopyOptions::Recursive)), "error 20"},
            {describe(copyDirectory(dir / "missing", dir / "copy", CopyOptions::Recursive)), "error 2"},
            {describe(copyFile(dir / "file", dir / "file2", CopyOptions::None)), "ok 1"},
            {describe(copyFile(dir / "file", dir / "file2", CopyOptions::SkipExisting)), "ok 0"},
            {describe(copyFile(dir / "file", dir / "file2", CopyOptions::None)), "error 17"},
            {describe(rename(dir / "missing", dir / "other")), "error 2"},
            {describe(removeAll(dir / "full", true)), "ok 1"},
            {describe(exists(dir / "full")), "ok 0"},
    };
    // Results are yes or no, not counts: createDirectories makes both a and a/b and still gives
    // "ok 1". The pointer difference is the index of the failing row.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << "case " << (&c - cases);
    // Asking for the permissions of a missing file is a success with this value, the same as
    // std::filesystem::perms::unknown, so callers have to compare with it and not only look for an
    // error.
    EXPECT_EQ(permissions(dir / "missing").unwrapUnchecked(), 0xFFFFu);
    EXPECT_EQ(executablePath().unwrapUnchecked(), Path(vel::fs::getExecutablePath()));
}

TEST(Filesystem, OpenOutcomes) {
    TempDir dir;
    WriteFile(dir / "file", "content");
    auto missing = openFile(dir / "missing", Access::Read, CreateDisposition::OpenExisting, Sharing::Read);
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.unwrapErrorUnchecked(), ENOENT);

    // The returned stream is a temporary and is gone at the end of this statement, so the file is
    // closed again before it is read below.
    ASSERT_TRUE(openFile(dir / "file", Access::Write, CreateDisposition::CreateAlways, Sharing::None).isOk());
    EXPECT_EQ(ReadFile(dir / "file"), "");  // truncated

    // CreateNew insists on making the file itself, so the one that already exists is an error.
    auto exclusive = openFile(dir / "file", Access::Write, CreateDisposition::CreateNew, Sharing::None);
    ASSERT_TRUE(exclusive.isError());
    EXPECT_EQ(exclusive.unwrapErrorUnchecked(), EEXIST);

    // Refused by the stream without a system error.
    for (const std::string& path : {dir.path(), dir / "file/", std::string()}) {
        // A folder, a file name with a separator behind it and an empty path are errors with code
        // 0. Callers therefore have to test isError() and must not take code 0 for success.
        auto refused = openFile(path, Access::Read, CreateDisposition::OpenExisting, Sharing::Read);
        ASSERT_TRUE(refused.isError()) << path;
        EXPECT_EQ(refused.unwrapErrorUnchecked(), 0) << path;
    }
    auto none = openFile(dir / "file", Access::None, CreateDisposition::OpenExisting, Sharing::Read);
    ASSERT_TRUE(none.isError());
    EXPECT_EQ(none.unwrapErrorUnchecked(), 0);

    vel::foundation::testing::AssertRecorder asserts;
    // Values outside the enums are reported, one report each, and replaced by defaults instead of
    // failing the call. The write and the read further down show that the access became
    // read-write.
    auto odd = openFile(dir / "file", static_cast<Access>(7), static_cast<CreateDisposition>(9), Sharing::Read);
    ASSERT_TRUE(odd.isOk());
    EXPECT_EQ(asserts.count("FS to QuarnIO access map not found for 7"), 1u);
    EXPECT_EQ(asserts.count("FS to QuarnIO cd map not found for 9"), 1u);
    auto stream = odd.unwrapUnchecked();
    const uint8_t byte = 'z';
    EXPECT_TRUE(stream->write(std::span(&byte, 1)).isOk());  // read-write
    // The write moved the position to 1; without going back, readAll would find nothing left.
    ASSERT_TRUE(stream->setPosition(0, SeekFrom::Begin).isOk());
    EXPECT_EQ(stream->readAll().unwrapUnchecked(), std::vector<uint8_t>{'z'});
}

TEST(Filesystem, OverlongPathIsRefusedAndNothingIsCreated) {
    TempDir dir;
    // A real place once cut anywhere: "./" steps leading to <dir>/file.
    std::string path = dir.path() + "/";
    while (path.size() < 1096) path += "./";
    path += "file";
    ASSERT_GE(path.size(), 1100u);
    // CreateAlways would leave a file behind if any shortened form of the path reached the system,
    // and the find call below would then list it.
    auto opened = openFile(path, Access::Write, CreateDisposition::CreateAlways, Sharing::None);
    ASSERT_TRUE(opened.isError());
    EXPECT_EQ(opened.unwrapErrorUnchecked(), ENAMETOOLONG);
    EXPECT_EQ(RunCommand({"find", dir.path(), "-mindepth", "1"}).out, "");
}

// Neither find nor a folder walk promises an order, so both listings are sorted before they are
// compared.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(Filesystem, WalksEqualFind) {
    QUARN_REQUIRE_TOOL("find");
    TempDir dir;
    // Builds five folders, five files and three links: one to a folder, one to a file and one to
    // nothing. find does not follow links by default, so the walk has to list "dirlink" without
    // entering it and must not stumble over "dangling".
    const auto made = Quarn::Test::RunPython(R"(
import os, sys
root = sys.argv[1]
for d in ["a", "a/b", "a/b/c", "e", "e/f"]:
    os.makedirs(os.path.join(root, d))
for f in ["top.txt", "a/one", "a/b/two", "a/b/c/three", "e/f/four"]:
    open(os.path.join(root, f), "w").write(f)
os.symlink("a/b", os.path.join(root, "dirlink"))
os.symlink("../top.txt", os.path.join(root, "e", "filelink"))
os.symlink("nowhere", os.path.join(root, "a", "dangling"))
)",
                                             {dir.path()});
    ASSERT_TRUE(made.ok()) << made.err;

    for (const bool recursive : {false, true}) {
        // "-mindepth 1" leaves out the start folder, which the walk does not report either. The
        // flat listing has 4 entries (a, e, top.txt, dirlink), the recursive one 13.
        std::vector<std::string> args = {"find", dir.path(), "-mindepth", "1"};
        if (!recursive) args.insert(args.end(), {"-maxdepth", "1"});
        const auto found = RunCommand(args);
        ASSERT_TRUE(found.ok());
        std::string walked;
        auto record = [&](const DirectoryEntryView& entry) -> vel::Result<vel::ItrCtrl, std::string> {
            walked += entry.path() + "\n";
            return vel::makeOk(vel::ItrCtrl::Continue);
        };
        // The walk starts from the normal form of the folder's path.
        const std::string start = dir.path() + "/./";
        auto result = recursive ? forEachDirectoryEntryRecursive(start, record) : forEachDirectoryEntry(start, record);
        ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked();
        EXPECT_EQ(sortedLines(walked), sortedLines(found.out)) << "recursive " << recursive;
    }

    int calls = 0;
    // Stopping early is a success, and the callback is not called again although 12 more entries
    // exist.
    auto stop = forEachDirectoryEntryRecursive(dir.path(), [&](const DirectoryEntryView& entry) {
        ++calls;
        const std::string& first = entry.path();
        EXPECT_EQ(&first, &entry.path());  // built once
        return vel::Result<vel::ItrCtrl, std::string>(vel::makeOk(vel::ItrCtrl::Stop));
    });
    EXPECT_TRUE(stop.isOk());
    EXPECT_EQ(calls, 1);

    // An error from the callback ends the walk and reaches the caller with its text unchanged.
    auto failed = forEachDirectoryEntry(dir.path(), [](const DirectoryEntryView&) {
        return vel::Result<vel::ItrCtrl, std::string>(vel::makeError(std::string("callback said no")));
    });
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.unwrapErrorUnchecked(), "callback said no");

    // When the folder itself cannot be opened, the error is the system's message and not a code.
    auto missing = forEachDirectoryEntry(dir / "missing", [](const DirectoryEntryView&) {
        return vel::Result<vel::ItrCtrl, std::string>(vel::makeOk(vel::ItrCtrl::Continue));
    });
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.unwrapErrorUnchecked(), "No such file or directory");

    // An empty callback is not turned into an error result: the exception of the empty
    // std::function passes through to the caller.
    EXPECT_THROW((void)forEachDirectoryEntry(dir.path(), DirectoryCallback()), std::bad_function_call);
}

TEST(Filesystem, SymlinkTargets) {
    TempDir dir;
    ASSERT_TRUE(createDirectories(dir / "a/b").isOk());
    // The target is taken from the folder of the link, a/b: "../c/./d" leads to a/c/d. Nothing
    // exists there, so the resolving works on the text alone, while target keeps the link's text
    // as it was written.
    ASSERT_TRUE(createSymlink("../c/./d", dir / "a/b/l").isOk());
    auto relative = resolveSymlinkTarget(dir / "a/b/l");
    ASSERT_TRUE(relative.isOk());
    EXPECT_EQ(relative.peekUnchecked().target.native(), "../c/./d");
    EXPECT_EQ(relative.peekUnchecked().resolved.native(), dir.path() + "/a/c/d");

    // An absolute target does not depend on where the link lies and is the resolved path itself.
    ASSERT_TRUE(createSymlink("/x/y", dir / "abs").isOk());
    EXPECT_EQ(resolveSymlinkTarget(dir / "abs").unwrapUnchecked().resolved.native(), "/x/y");
    EXPECT_TRUE(isSymlink(dir / "abs").unwrapUnchecked());
    EXPECT_EQ(fileType(dir / "abs").unwrapUnchecked(), FileType::NotFound);  // status follows the link

    // An existing folder that is no link gives EINVAL, which differs from the code for a missing
    // path.
    auto notALink = resolveSymlinkTarget(dir / "a");
    ASSERT_TRUE(notALink.isError());
    EXPECT_EQ(notALink.unwrapErrorUnchecked(), EINVAL);
}

TEST(Filesystem, CopiedTreesKeepLinksAsLinks) {
    TempDir dir;
    // Lies outside the copied tree and is reached only through the link "out", so any change in it
    // shows that a link was followed.
    TempDir outside;
    WriteFile(outside / "secret", "outside");
    ASSERT_TRUE(createDirectories(dir / "tree/sub").isOk());
    WriteFile(dir / "tree/sub/file", "inside");
    ASSERT_TRUE(createDirectorySymlink(outside.path(), dir / "tree/out").isOk());
    // The copy must hold "out" as a link. If the folder behind it were copied instead, isSymlink
    // below would be false.
    ASSERT_TRUE(copyDirectory(dir / "tree", dir / "copy", CopyOptions::Recursive).isOk());
    EXPECT_EQ(ReadFile(dir / "copy/sub/file"), "inside");
    EXPECT_TRUE(isSymlink(dir / "copy/out").unwrapUnchecked());
    ASSERT_TRUE(removeAll(dir / "copy", true).unwrapUnchecked());
    EXPECT_EQ(ReadFile(outside / "secret"), "outside");  // removal did not follow the link
}

// Records the calls it receives and answers them as the built-in one does.
class RecordingFilesystem : public Filesystem {
public:
    // One "name path" text for each call, in the order of arrival. Only the overridden functions
    // add to it; the others run in the base class unrecorded.
    std::vector<std::string> calls;

    vel::Result<std::unique_ptr<IFileStream>, int32_t> openFile(const Path& path, Access access,
                                                                CreateDisposition disposition,
                                                                Sharing sharing) override {
        calls.push_back("openFile " + path.native());
        // The qualified name calls the base version directly; a plain openFile would call this
        // override again without end.
        return Filesystem::openFile(path, access, disposition, sharing);
    }
    vel::Result<bool, int32_t> exists(const Path& path) override {
        calls.push_back("exists " + path.native());
        return Filesystem::exists(path);
    }
    vel::Result<FileStatus, int32_t> status(const Path& path) override {
        calls.push_back("status " + path.native());
        return Filesystem::status(path);
    }
    vel::Result<bool, int32_t> remove(const Path& path) override {
        calls.push_back("remove " + path.native());
        return Filesystem::remove(path);
    }
};

TEST(Filesystem, InstalledInstanceReceivesTheCalls) {
    TempDir dir;
    WriteFile(dir / "file", "data");
    RecordingFilesystem recording;
    // Only the address is handed over, so the object has to live until another file system is
    // installed.
    setFilesystem(&recording);
    const auto read = vel::foundation::file::readFile(dir / "file", 100);
    const auto removed = vel::foundation::file::removeFile(dir / "file");
    const bool there = exists(dir / "file").unwrapUnchecked();
    // isDirectory is not overridden. It shows up in the record as a status call, because the base
    // class asks status for the answer.
    const bool folder = isDirectory(dir.path()).unwrapUnchecked();
    // Null brings the built-in file system back. This has to happen before recording goes out of
    // scope, and the exists call that follows must leave no trace in the record.
    setFilesystem(nullptr);
    (void)exists(dir / "after");

    EXPECT_TRUE(read.isOk());
    EXPECT_EQ(removed, io::IoResult::Success);
    EXPECT_FALSE(there);
    EXPECT_TRUE(folder);
    // '/' binds tighter than '+', so each path is built before the name is put in front. Reading
    // and removing the file take one recorded call each, without an exists or status check
    // beforehand.
    const std::vector<std::string> expected = {"openFile " + dir / "file", "remove " + dir / "file",
                                               "exists " + dir / "file", "status " + dir.path()};
    EXPECT_EQ(recording.calls, expected);
}

TEST(Filesystem, ExchangeSwapsTwoTreesInOneStep) {
    TempDir dir;
    // The two trees have different shapes, so the checks below can tell a real swap from a merge
    // or a one-way move.
    ASSERT_TRUE(RunCommand({"mkdir", "-p", dir / "a/inner", dir / "b"}).ok());
    WriteFile(dir / "a/inner/file", "a");
    WriteFile(dir / "b/file", "b");
    ASSERT_TRUE(exchange(dir / "a", dir / "b").isOk());
    EXPECT_EQ(ReadFile(dir / "b/inner/file"), "a");
    EXPECT_EQ(ReadFile(dir / "a/file"), "b");
    // Both must exist: nothing is moved when one is missing.
    const auto missing = exchange(dir / "a", dir / "none");
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked(), ENOENT);
    EXPECT_EQ(ReadFile(dir / "a/file"), "b");
}

}  // namespace
