// The file utilities on local folders: destinations kept inside their root, preallocated files,
// renames with their copy fallback, free space, leftovers and the invalid-files text.

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/downloader/FileIoUtil.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using FileIoUtil::CleanupParentPaths;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// Uses lstat, so a symbolic link is reported as S_IFLNK and not as the type of what it points to.
// When lstat fails the result is 0, which equals no file type, so a comparison with 0u in the
// tests means that nothing exists at the path.
mode_t typeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Every entry below the folder with its type, size and inode, to prove nothing moved.
std::string snapshot(const std::string& folder) {
    // The doubled backslash hands find the two characters \n, which find itself turns into a line
    // break after each entry.
    auto r = RunCommand({"find", folder, "-printf", "%p %y %s %i\\n"});
    EXPECT_TRUE(r.ok()) << r.err;
    auto lines = Quarn::Test::Lines(r.out);
    // find lists entries in whatever order the folder returns them. Sorting makes two snapshots of
    // an unchanged tree equal as strings.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(FileIoDestinations, ARegularFileOnTheWayIsRemovedOrRelocated) {
    for (auto policy : {CleanupParentPaths::Remove, CleanupParentPaths::Relocate}) {
        SCOPED_TRACE(static_cast<int>(policy));
        TempDir root("quarn-dest");
        WriteFile(root / "a", "old file");
        // The regular file "a" stands where a folder is needed. The call has to clear it and
        // create a and a/b, but not c.dat itself, which is why that path must still be empty
        // afterwards.
        auto r = FileIoUtil::prepareDestinationForFile(root.path(), "a/b/c.dat", policy, std::nullopt);
        ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().message;
        EXPECT_EQ(typeOf(root / "a/b"), S_IFDIR);
        EXPECT_EQ(typeOf(root / "a/b/c.dat"), 0u);
        // Relocate keeps the old file next to its former place, with the suffix added to its name:
        // "a" becomes "a_KvP_ConflictSrc". Remove must leave no such copy.
        if (policy == CleanupParentPaths::Relocate) {
            EXPECT_EQ(ReadFile(root / "a_KvP_ConflictSrc"), "old file");
        } else {
            EXPECT_EQ(typeOf(root / "a_KvP_ConflictSrc"), 0u);
        }
    }
}

TEST(FileIoDestinations, AFolderTreeAtTheFilesPathIsRemoved) {
    TempDir root("quarn-dest");
    ASSERT_EQ(::mkdir((root / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "a/c.dat").c_str(), 0755), 0);
    WriteFile(root / "a/c.dat/inner", "x");
    // The file's own path is held by a folder that is not empty, so a plain rmdir would not do:
    // the folder has to go with its contents before the file can be created.
    auto r = FileIoUtil::allocateFile(root.path(), "a/c.dat", 10, CleanupParentPaths::Remove, std::nullopt);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().message;
    EXPECT_EQ(typeOf(root / "a/c.dat"), S_IFREG);
    EXPECT_EQ(ReadFile(root / "a/c.dat"), std::string(10, '\0'));
}

TEST(FileIoDestinations, PathsLeavingTheRootAreRefusedBeforeAnythingChanges) {
    TempDir top("quarn-dest");
    const std::string root = top / "R";
    const std::string outside = top / "outside";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    WriteFile(top / "evil", "outside file");
    WriteFile(outside + "/b", "a file the link reaches");
    WriteFile(root + "/a", "conflicting file inside");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
    // Taken after the whole setup, so a difference found at the end can only come from the calls
    // in the loop.
    const std::string before = snapshot(top.path());

    // The cases climb out at once, start at the file system root, climb out after a first
    // component (R/a, R, then the folder above R), hold a NUL byte, or pass through the link to a
    // target that exists or to a new one. The explicit length 5 keeps the NUL and the "y"; built
    // from the literal alone, the string would end at "a/x".
    const std::string paths[] = {"../evil",      "/abs/x",        "a/../../b", std::string("a/x\0y", 5),
                                 "link/b/c.dat", "link/new/c.dat"};
    for (const std::string& path : paths) {
        for (auto policy : {CleanupParentPaths::Remove, CleanupParentPaths::Relocate}) {
            SCOPED_TRACE(path);
            auto prepared = FileIoUtil::prepareDestinationForFile(root, path, policy, std::nullopt);
            ASSERT_TRUE(prepared.isError());
            EXPECT_TRUE(prepared.peekErrorUnchecked().message.starts_with("Refused the path=["))
                    << prepared.peekErrorUnchecked().message;
            auto allocated = FileIoUtil::allocateFile(root, path, 100, policy, std::nullopt);
            ASSERT_TRUE(allocated.isError());
            // allocateFile hands on the refusal with EACCES, the same number a denied system call
            // gives, so a caller can treat both as a permission failure.
            EXPECT_EQ(allocated.peekErrorUnchecked().errorCode, EACCES);
        }
    }
    // One comparison covers all twelve pairs of path and policy. It includes R/a, a regular file
    // in the way of "a/../../b", which either policy would have removed or relocated if conflicts
    // were cleared before the path was checked.
    EXPECT_EQ(snapshot(top.path()), before);
}

TEST(FileIoAllocate, NewFilesGetTheirBlocksAndReadAsZeros) {
    TempDir root("quarn-alloc");
    constexpr int64_t kSize = 64ll << 20;
    auto r = FileIoUtil::allocateFile(root.path(), "d/big.bin", kSize, CleanupParentPaths::Remove, std::nullopt);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().message;
    const std::string path = root / "d/big.bin";
    // Prints the number of blocks held, the bytes in each such block, and the file's length. Count
    // times unit is the space really reserved: with 512-byte units, 64 MiB needs at least 131072
    // of them. A sparse file would have the right length but too few blocks.
    auto blocks = RunCommand({"stat", "-c", "%b %B %s", path});
    ASSERT_TRUE(blocks.ok());
    unsigned long long count = 0, unit = 0, size = 0;
    ASSERT_EQ(std::sscanf(blocks.out.c_str(), "%llu %llu %llu", &count, &unit, &size), 3);
    EXPECT_EQ(size, static_cast<unsigned long long>(kSize));
    EXPECT_GE(count * unit, static_cast<unsigned long long>(kSize));
    // /dev/zero never ends, so without the -n limit cmp would reach the end of the file first and
    // report a difference.
    auto zeros = RunCommand({"cmp", "-n", std::to_string(kSize), path, "/dev/zero"});
    EXPECT_TRUE(zeros.ok()) << zeros.out << zeros.err;

    // A size of zero is a valid request and still has to create the file.
    auto empty = FileIoUtil::allocateFile(root.path(), "d/empty", 0, CleanupParentPaths::Remove, std::nullopt);
    ASSERT_TRUE(empty.isOk());
    EXPECT_EQ(typeOf(root / "d/empty"), S_IFREG);
    EXPECT_EQ(ReadFile(root / "d/empty"), "");
}

TEST(FileIoAllocate, ExistingFilesAreKeptOrResized) {
    TempDir root("quarn-alloc");
    const std::string same = root / "same";
    WriteFile(same, "0123456789");
    // Sets access and modification time to a moment long past, so that any later write to the file
    // would show as a newer modification time.
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, same.c_str(), old, 0), 0);
    // The size already matches, so the file must not be touched at all: the contents stay and the
    // old modification time survives.
    ASSERT_TRUE(FileIoUtil::allocateFile(root.path(), "same", 10, CleanupParentPaths::Remove, std::nullopt).isOk());
    EXPECT_EQ(ReadFile(same), "0123456789");
    struct stat st {};
    ASSERT_EQ(::stat(same.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);

    // Shrinking from 10 to 4 bytes keeps the first four. Growing from 2 to 6 keeps "01" and adds
    // four zero bytes; the expected string needs its explicit length because it contains NULs.
    WriteFile(root / "long", "0123456789");
    ASSERT_TRUE(FileIoUtil::allocateFile(root.path(), "long", 4, CleanupParentPaths::Remove, std::nullopt).isOk());
    EXPECT_EQ(ReadFile(root / "long"), "0123");
    WriteFile(root / "short", "01");
    ASSERT_TRUE(FileIoUtil::allocateFile(root.path(), "short", 6, CleanupParentPaths::Remove, std::nullopt).isOk());
    EXPECT_EQ(ReadFile(root / "short"), std::string("01\0\0\0\0", 6));

    // A negative size is an error, and it must be found before a file is created.
    auto negative = FileIoUtil::allocateFile(root.path(), "neg", -1, CleanupParentPaths::Remove, std::nullopt);
    ASSERT_TRUE(negative.isError());
    EXPECT_EQ(typeOf(root / "neg"), 0u);
}

TEST(FileIoAllocate, FullTmpfsFailsWithDiskFullAndLeavesNoFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs in its own mount namespace";
    TempDir dir("quarn-alloc");
    const std::string small = dir / "small";
    const std::string report = dir / "report";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    // unshare changes the process that calls it, so the mount work runs in a child and the test
    // process keeps its own mounts. The returned number becomes the exit status and tells which
    // step failed: 10 to 12 for the setup, 13 when the allocation succeeded although it could not
    // fit.
    const int status = Quarn::Test::RunInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        // A new mount namespace can still share mount events with the old one. Making the whole
        // tree private first keeps the tmpfs below from appearing outside the child.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount("quarn-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) return 12;
        // Asks for 2097152 bytes on a volume limited to 1 MiB, so the space must run out.
        auto r = FileIoUtil::allocateFile(small, "x/big", 2 << 20, CleanupParentPaths::Remove, std::nullopt);
        if (r.isOk()) return 13;
        // The tmpfs is visible only inside the child's namespace, so the check for a leftover file
        // has to be made here. The report lies beside the mount point, not in it, where the parent
        // can read it.
        std::FILE* out = std::fopen(report.c_str(), "w");
        std::fprintf(out, "%d\n%s\n%d\n", r.peekErrorUnchecked().errorCode.value_or(0),
                     r.peekErrorUnchecked().path.c_str(), typeOf(small + "/x/big") == 0 ? 1 : 0);
        std::fclose(out);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto lines = Quarn::Test::Lines(ReadFile(report));
    ASSERT_EQ(lines.size(), 3u);
    // 28 is ENOSPC on Linux.
    EXPECT_EQ(lines[0], "28");
    EXPECT_EQ(lines[1], small + "/x/big");
    EXPECT_EQ(lines[2], "1") << "the file is left behind";
}

TEST(FileIoAllocate, FailFilePreallocationOnlyInConfigurableBuilds) {
    auto& config = foundation::utils::Singleton<vel::config::ConfigSystem>::create();
    config.set("qa.failFilePreallocation", true, vel::config::ConfigScope::App);
    TempDir root("quarn-alloc");
    auto r = FileIoUtil::allocateFile(root.path(), "p/q/f.bin", 100, CleanupParentPaths::Remove, std::nullopt);
    // Destroyed before the checks: a failing ASSERT returns from the test at once, and the setting
    // would then stay active for the tests that follow.
    foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    // In a configurable build the forced failure comes after the parent folders are made, so p/q
    // exists and f.bin does not. In other builds the setting has no effect and the file gets its
    // 100 bytes.
    if constexpr (isConfigurableBuild) {
        ASSERT_TRUE(r.isError());
        EXPECT_EQ(r.peekErrorUnchecked().errorCode, 13);
        EXPECT_EQ(r.peekErrorUnchecked().message,
                  "Could not preallocate file=[" + root / "p/q/f.bin" + "] errorCode=[13]");
        EXPECT_EQ(typeOf(root / "p/q"), S_IFDIR);
        EXPECT_EQ(typeOf(root / "p/q/f.bin"), 0u);
    } else {
        ASSERT_TRUE(r.isOk());
        EXPECT_EQ(ReadFile(root / "p/q/f.bin").size(), 100u);
    }
}

TEST(FileIoRename, TheTargetGoesFirst) {
    TempDir dir("quarn-rename");
    WriteFile(dir / "from", "new contents");
    ASSERT_EQ(::mkdir((dir / "to").c_str(), 0755), 0);
    WriteFile(dir / "to/inner", "in the way");
    // The system's rename cannot put a file in place of a folder, so the target and its contents
    // have to be removed before the rename.
    auto r = FileIoUtil::renameFile(dir / "from", dir / "to", "failed to backup file");
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(ReadFile(dir / "to"), "new contents");
    EXPECT_EQ(typeOf(dir / "from"), 0u);
}

TEST(FileIoRename, AMissingSourceIsAFileErrorWithItsErrno) {
    TempDir dir("quarn-rename");
    // The third argument becomes the start of errorDetails. The errno is given twice, as
    // externalCode and at the end of the text, and extraContext holds the source path.
    auto r = FileIoUtil::renameFile(dir / "none", dir / "to", "failed to destage file");
    ASSERT_TRUE(r.isError());
    const DownloadError& e = r.peekErrorUnchecked();
    EXPECT_EQ(e.type, DownloadErrorCode::FileError);
    EXPECT_EQ(e.externalCode, ENOENT);
    EXPECT_EQ(e.extraContext, dir / "none");
    EXPECT_EQ(e.errorDetails, "failed to destage file: failed to rename file=[" + dir / "none" + "] to new file=[" +
                                      dir / "to" + "] with errorCode=[2]");
}

// Run by the test below as uid 65534: the source folder can be read, not written.
TEST(FileIoRenameChild, DISABLED_RenameOutOfAReadOnlyFolder) {
    // The paths arrive through the environment, set by the test that launches this one. If either
    // is missing, the assertions stop the test before any rename.
    const char* from = std::getenv("QUARN_TEST_FROM");
    const char* to = std::getenv("QUARN_TEST_TO");
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    foundation::testing::RecordingServices services;
    auto r = FileIoUtil::renameFile(from, to, "failed to rename source file to staged file during in-place update");
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    // The recorded log exists only in this process. Printing it lets the launching test search it
    // in the captured output.
    for (const auto& line : services.logger.lines())
        std::printf("log %d: %s\n", static_cast<int>(line.severity), line.message.c_str());
}

TEST(FileIoRename, DeniedRenameFallsBackToACopyAsAnotherUser) {
    Quarn::Test::AnotherUser user;
    QUARN_REQUIRE_ANOTHER_USER(user);
    TempDir dir("quarn-rename");
    // Others may enter the folders but not write to src, and a rename must remove an entry from
    // src, so it is denied. Only dst is given to uid 65534, which leaves room for a copy.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dst.c_str(), 65534, 65534), 0);
    WriteFile(src + "/f", "payload");
    ASSERT_EQ(::chmod((src + "/f").c_str(), 0644), 0);
    // The filter selects the child test alone. Without the flag for disabled tests, gtest would
    // match it and still not run it.
    auto r = user.Run({"env", "QUARN_TEST_FROM=" + src + "/f", "QUARN_TEST_TO=" + dst + "/f", user.program(),
                       "--gtest_also_run_disabled_tests",
                       "--gtest_filter=FileIoRenameChild.DISABLED_RenameOutOfAReadOnlyFolder"});
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    // 13 is EACCES, logged for the rename that was denied before the copy was tried.
    EXPECT_NE(r.out.find("with errorCode=[13]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Though file renaming failed we did it by copying it. (though failed to delete source file)"),
              std::string::npos)
            << r.out;
    EXPECT_EQ(ReadFile(dst + "/f"), "payload");
    // The source stays because deleting it needs the same write permission on src that the rename
    // lacked. The call still counts as a success.
    EXPECT_EQ(ReadFile(src + "/f"), "payload");
}

TEST(FileIoFreeSpace, AgreesWithDfAndReportsWhatCannotBeAsked) {
    TempDir dir("quarn-space");
    // None of these folders exists, yet the query has to succeed by answering for the volume of
    // the nearest folder that does, here the one df is asked about below.
    auto space = FileIoUtil::checkFreeSpace(dir / "not/yet/there");
    ASSERT_TRUE(space.isOk());
    const uint64_t ours = space.peekUnchecked().availableBlocks * space.peekUnchecked().blockSize;
    auto df = RunCommand({"df", "-B1", "--output=avail", dir.path()});
    ASSERT_TRUE(df.ok()) << df.err;
    const auto lines = Quarn::Test::Lines(df.out);
    // df prints a header line and then the value, which -B1 gives in bytes.
    ASSERT_EQ(lines.size(), 2u);
    const uint64_t theirs = std::stoull(lines[1]);
    // The disk is shared: others write while we ask.
    const uint64_t slack = (256ull << 20) + space.peekUnchecked().blockSize;
    // Both checks add the slack to one side instead of subtracting the two values, because an
    // unsigned difference would wrap to a huge number whenever it fell below zero.
    EXPECT_LE(ours, theirs + slack);
    EXPECT_GE(ours + slack, theirs);

    // Relative, so nothing of it exists.
    auto invalid = FileIoUtil::checkFreeSpace("quarn-no-such-folder/x");
    ASSERT_TRUE(invalid.isError());
    EXPECT_EQ(invalid.peekErrorUnchecked().errorDetails, "invalid target directory [quarn-no-such-folder/x]");
    EXPECT_EQ(invalid.peekErrorUnchecked().type, DownloadErrorCode::FileError);
    EXPECT_TRUE(invalid.peekErrorUnchecked().isRunningKvp);

    // Replaces the real query, so the failure can be produced on a healthy disk. The folder passed
    // with it exists, so the error can only come from the query and not from the path check.
    const FileIoUtil::DiskSpaceQuery failing = [](const std::string&) {
        return Result<foundation::file::DiskSpace, foundation::file::GetSpaceError>(
                makeError(foundation::file::GetSpaceError::QueryFailed));
    };
    auto failed = FileIoUtil::checkFreeSpace(dir.path(), failing);
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.peekErrorUnchecked().errorDetails, "free space query failed for [" + dir.path() + "]");
    EXPECT_TRUE(failed.peekErrorUnchecked().isRunningKvp);
}

TEST(FileIoLeftovers, SuffixRemovalStaysOnRegularFilesAndOffLinks) {
    TempDir top("quarn-leftovers");
    const std::string root = top / "R";
    const std::string outside = top / "outside";
    // Parents come before their children in the list, since mkdir creates one level at a time.
    for (const std::string& d : {root, root + "/sub", root + "/sub/deeper", outside}) {
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    }
    WriteFile(root + "/sub/x_KvP_ConflictSrc", "1");
    WriteFile(root + "/sub/deeper/y_KvP_ConflictSrc", "2");
    WriteFile(root + "/keep.txt", "3");
    WriteFile(outside + "/z_KvP_ConflictSrc", "4");
    // Three things must survive: a folder whose name has the suffix, a link to a folder through
    // which a matching file could be reached, and a link which itself has a matching name.
    ASSERT_EQ(::mkdir((root + "/sub/folder_KvP_ConflictSrc").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/z_KvP_ConflictSrc").c_str(), (root + "/l_KvP_ConflictSrc").c_str()), 0);

    FileIoUtil::removeFilesWithSuffixRecursively(root, FileIoUtil::kConflictSrcSuffix);
    EXPECT_EQ(typeOf(root + "/sub/x_KvP_ConflictSrc"), 0u);
    EXPECT_EQ(typeOf(root + "/sub/deeper/y_KvP_ConflictSrc"), 0u);
    EXPECT_EQ(typeOf(root + "/keep.txt"), S_IFREG);
    EXPECT_EQ(typeOf(root + "/sub/folder_KvP_ConflictSrc"), S_IFDIR);
    // typeOf does not follow links, so this shows that the link itself is still there, while the
    // next check covers the file it points to.
    EXPECT_EQ(typeOf(root + "/l_KvP_ConflictSrc"), S_IFLNK);
    EXPECT_EQ(ReadFile(outside + "/z_KvP_ConflictSrc"), "4");

    // A missing folder is only logged.
    FileIoUtil::removeFilesWithSuffixRecursively(top / "none", FileIoUtil::kConflictSrcSuffix);
}

TEST(FileIoInvalidFiles, EncodesSharesOfTheLimit) {
    // An empty limit leaves the setting unset, and an empty expected value means that encode gives
    // no text at all.
    struct Row {
        std::optional<uint64_t> limit;
        std::vector<uint64_t> missing, corrupted;
        std::optional<std::string> expected;
    };
    // A cut falls between numbers, and "...n" tells how many were left out. With limit 3 and only
    // corrupted files, "100" fills the three characters, "200" is still written and 300 becomes
    // "...1", so the text may run past the limit. With limit 1 shared by two lists, "9,10" fits
    // whole while the other list stops after 1000.
    const Row rows[] = {
            {std::nullopt, {}, {}, std::nullopt},
            {std::nullopt, {3, 7}, {12}, R"(ver=1;missing="3,7";corrupted="12")"},
            {6, {100, 200, 300}, {1, 2, 3}, R"(ver=1;missing="100,200...1";corrupted="1,2,3")"},
            {3, {}, {100, 200, 300}, R"(ver=1;missing="";corrupted="100,200...1")"},
            {std::nullopt, {}, {5, 6}, R"(ver=1;missing="";corrupted="5,6")"},
            {1, {9, 10}, {1000, 2000}, R"(ver=1;missing="9,10";corrupted="1000...1")"},
    };
    for (const Row& row : rows) {
        // Each row gets a new config, so the limit of one row cannot reach the next. The check in
        // between is an EXPECT, which carries on after a failure and so always reaches destroy.
        auto& config = foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        if (row.limit) config.set("app.maxEncodedCrcStringLength", *row.limit, vel::config::ConfigScope::App);
        const FileIoUtil::InvalidFilesTracker tracker{row.missing, row.corrupted};
        EXPECT_EQ(tracker.encode(), row.expected) << row.expected.value_or("(none)");
        foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }
}

}  // namespace
}  // namespace vel::services::downloader
