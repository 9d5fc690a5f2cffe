/*
 * Tests FileLock, which guards a file by taking its write permission away for as long as the lock
 * object lives, and tryCopyFile, which must replace its destination whole or not at all.
 * Permission bits do not hold back the superuser, so the lock checks run in a second process:
 * FileLocks.HeldAgainstAnotherProcessOfTheOwner prepares a folder owned by user 65534 and starts
 * FileLocksChild.AsTheOwner in it, passing the folder in an environment variable. The copy tests
 * run directly and use a forked child only where a process limit has to be set.
 */
#include <vel/foundation/file/FileLock.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/fs/PathStrings.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace vel::foundation::file;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using vel::foundation::FixedLengthWait;
using namespace std::chrono_literals;

// Gives the octal permission bits as stat prints them, newline included, hence the "644\n" in the
// comparisons.
std::string mode(const std::string& path) {
    const auto result = RunCommand({"stat", "-c", "%a", path});
    EXPECT_TRUE(result.ok()) << result.err;
    return result.out;
}

// There is no O_CREAT, so asking about a missing file gives false and does not create it.
bool canOpenForWriting(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // close runs only after a successful open, so after a failure errno still holds the reason,
    // which the lock test reads.
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Run as user 65534 in a folder that user owns (by FileLocks.HeldAgainstAnotherProcessOfTheOwner):
// the superuser would ignore the modes.
TEST(FileLocksChild, AsTheOwner) {
    const char* base = std::getenv("QUARN_FILELOCK_DIR");
    if (base == nullptr) GTEST_SKIP() << "run by FileLocks.HeldAgainstAnotherProcessOfTheOwner";
    ASSERT_NE(getuid(), 0u);
    // Fixes the modes expected below whatever umask was inherited: a file created with 0666 comes
    // out as 0644.
    umask(022);
    const std::string dir = base;
    const std::string file = dir + "/data";
    WriteFile(file, "data");
    ASSERT_EQ(mode(file), "644\n");
    {
        // Locking turns 644 into 400, so even the owner is refused a new open for writing until
        // the lock goes out of scope.
        auto lock = FileLock::lockReadOnly(file);
        ASSERT_TRUE(lock.isLocked());
        EXPECT_EQ(mode(file), "400\n");
        EXPECT_FALSE(canOpenForWriting(file));
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(FileLock::lockReadOnly(file).isLocked());
        // A second process of the same user is kept out alike.
        EXPECT_FALSE(RunCommand({"sh", "-c", "echo more >> \"$1\"", "sh", file}).ok());
        EXPECT_EQ(mode(file), "400\n");  // the failed second lock gave nothing back early
    }
    EXPECT_EQ(mode(file), "644\n");
    EXPECT_TRUE(canOpenForWriting(file));
    // The shell's append must have failed before it wrote anything, not merely have reported an
    // error.
    EXPECT_EQ(ReadFile(file), "data");

    // A missing file is created and keeps the mode it was made with.
    const std::string fresh = dir + "/fresh";
    {
        // An empty callback is allowed, and a wait of one attempt means a single try.
        auto lock = FileLock::tryLockReadOnly(fresh, {}, FixedLengthWait(1, 1ms));
        ASSERT_TRUE(lock.isOk());
        EXPECT_TRUE(lock.peekUnchecked().isLocked());
        EXPECT_EQ(mode(fresh), "400\n");
        // Moved, the lock is still held once and released once.
        FileLock moved = lock.unwrapUnchecked();
        EXPECT_TRUE(moved.isLocked());
        EXPECT_EQ(mode(fresh), "400\n");
    }
    // Both the moved-from and the new lock are gone by now; the mode was given back by the one
    // that held it.
    EXPECT_EQ(mode(fresh), "644\n");

    // Deleted while held: the release is quiet.
    {
        auto lock = FileLock::lockReadOnly(fresh);
        ASSERT_TRUE(lock.isLocked());
        // Deleting needs write permission on the folder, not on the file, so mode 400 does not
        // prevent it. The lock then has no path left whose mode it could restore.
        ASSERT_EQ(unlink(fresh.c_str()), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // A folder that is missing: every attempt fails and nothing is created.
    std::vector<int> retries;
    const std::string inMissing = dir + "/missing/file";
    auto failed = FileLock::tryLockReadOnly(
            inMissing, [&](uint8_t n) { retries.push_back(n); }, FixedLengthWait(3, 1ms));
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.peekErrorUnchecked(), "Failed to lock file[" + inMissing + "]");
    // Each of the three failures is reported, and the error returned at the end names the path.
    EXPECT_EQ(retries, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));

    // A link at the path is not followed: its target keeps its mode.
    ASSERT_EQ(symlink(file.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_FALSE(FileLock::lockReadOnly(dir + "/link").isLocked());
    EXPECT_EQ(mode(file), "644\n");
}

TEST(FileLocks, HeldAgainstAnotherProcessOfTheOwner) {
    QUARN_REQUIRE_TOOL("stat");
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    TempDir dir;
    // The other user must be able to pass through this folder to reach "owned" inside it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string owned = dir / "owned";
    ASSERT_EQ(mkdir(owned.c_str(), 0755), 0);
    // The child creates files here and changes their modes, and an ordinary user can do the latter
    // only with files of its own.
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
    const auto child = nobody.Run(
            {"env", "QUARN_FILELOCK_DIR=" + owned, nobody.program(), "--gtest_filter=FileLocksChild.AsTheOwner"});
    EXPECT_TRUE(child.ok()) << child.out << child.err;
    // The child skips itself and exits with 0 when the variable does not reach it, so its output
    // is checked as well as its status.
    EXPECT_EQ(child.out.find("SKIPPED"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ]"), std::string::npos) << child.out;
}

TEST(RetriedFiles, CopyReplacesTheDestinationAndKeepsTheMode) {
    QUARN_REQUIRE_TOOL("cmp");
    TempDir dir;
    WriteFile(dir / "source", "new content");
    // 0640 differs from the usual 0644 of a new file, so the check below can tell a copied mode
    // from a default one.
    ASSERT_EQ(chmod((dir / "source").c_str(), 0640), 0);
    // Longer than the source, 26 bytes against 11: writing over it without cutting it off would
    // leave a tail for cmp to find.
    WriteFile(dir / "destination", "the old and longer content");
    EXPECT_TRUE(tryCopyFile(dir / "source", dir / "destination", {}, FixedLengthWait(1, 1ms)));
    EXPECT_TRUE(RunCommand({"cmp", dir / "source", dir / "destination"}).ok());
    EXPECT_EQ(mode(dir / "destination"), "640\n");
    EXPECT_TRUE(tryCopyFile(dir / "source", dir / "fresh", {}, FixedLengthWait(1, 1ms)));
    EXPECT_EQ(ReadFile(dir / "fresh"), "new content");
    // The copy must leave no temporary file beside the destination, hidden ones included.
    EXPECT_EQ(RunCommand({"find", dir.path(), "-name", ".*tmp*"}).out, "");
}

TEST(RetriedFiles, FailedCopyLeavesTheOldDestinationWhole) {
    QUARN_REQUIRE_TOOL("cmp");
    TempDir dir;
    WriteFile(dir / "source", std::string(1 << 20, 'n'));
    const std::string old(10000, 'o');
    WriteFile(dir / "destination", old);
    WriteFile(dir / "expected", old);
    // The ignored signal and the size limit last as long as the process, so they are set in a
    // child to spare the tests that follow.
    const int status = Quarn::Test::RunInChild([&] {
        // By default SIGXFSZ kills the process that exceeds the limit. Ignored, it lets the write
        // fail with EFBIG, which the copy can report.
        signal(SIGXFSZ, SIG_IGN);
        // No file may grow past 4096 bytes, while the source has 1048576, so both attempts fail
        // partway. The old destination of 10000 bytes is over the limit too and could not be
        // written back once damaged.
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        int attempts = 0;
        const bool copied = tryCopyFile(
                dir / "source", dir / "destination", [&](uint8_t) { ++attempts; }, FixedLengthWait(2, 1ms));
        return !copied && attempts == 2 ? 0 : 1;
    });
    // A child killed by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(RunCommand({"cmp", dir / "destination", dir / "expected"}).ok());
    EXPECT_EQ(RunCommand({"find", dir.path(), "-name", ".*tmp*"}).out, "");
}

}  // namespace
