/*
 * Runs the whole-file helpers (read, read a range, write, append, remove) on real files in a
 * temporary directory and compares the outcome with tools such as dd, stat, cmp and find. The
 * write tests hold the helper to replacing a file through a temporary one, so that a failed or
 * killed write leaves the old content whole. Steps that drop privileges, lower a resource limit or
 * get killed run in a child process, which keeps the test process itself unchanged. Tests that
 * count log lines create the recording services just before the calls they watch.
 */
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>

#include <quarn/io/FileStream.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vel::foundation::file;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// 64 MiB (64 * 1024 * 1024). It is the read limit in most tests and also the size of the write
// that gets killed.
constexpr uint64_t kLimit = 67108864;

// Built from the byte range, so zero bytes are kept and do not end the string.
std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Flattens success and failure into one string, so both kinds fit the same table. It only peeks
// and shows just the size of the data, which keeps a failing 64 MiB row readable.
std::string describe(const vel::Result<std::vector<uint8_t>, ReadFileError>& result) {
    if (result.isOk()) return "ok " + std::to_string(result.peekUnchecked().size());
    return toString(result.peekErrorUnchecked());
}

// The limit is inclusive: a file of exactly that size is read and one byte more is refused. An
// empty file is an error of its own, not an empty result.
TEST(WholeFiles, ReadFileOutcomes) {
    QUARN_REQUIRE_TOOL("truncate");
    TempDir dir;
    // truncate sets the size without writing data, so the large files cost little time.
    ASSERT_TRUE(RunCommand({"truncate", "-s", "0", dir / "empty"}).ok());
    ASSERT_TRUE(RunCommand({"truncate", "-s", std::to_string(kLimit), dir / "limit"}).ok());
    ASSERT_TRUE(RunCommand({"truncate", "-s", std::to_string(kLimit + 1), dir / "over"}).ok());
    WriteFile(dir / "small", "abc");
    // The attributes in the messages are the permission bits in decimal. Fixing the mode at 0755
    // gives the directory row its 493 (7 * 64 + 5 * 8 + 5).
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const struct {
        std::string got;
        const char* expected;
    } cases[] = {
            {describe(readFile(dir / "missing", kLimit)), "File does not exist. errorCode[2], fileAttributes[0]"},
            {describe(readFile(dir / "empty", kLimit)), "File is empty"},
            {describe(readFile(dir / "limit", kLimit)), "ok 67108864"},
            {describe(readFile(dir / "over", kLimit)), "File is too large"},
            {describe(readFile(dir / "small", 3)), "ok 3"},
            {describe(readFile(dir / "small", 2)), "File is too large"},
            {describe(readFile(dir.path(), kLimit)), "Could not open file. errorCode[0], fileAttributes[493]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << "case " << (&c - cases);
    EXPECT_EQ(text(readFile(dir / "small", 3).unwrapUnchecked()), "abc");
    EXPECT_EQ(toString(ReadFileError{}), "No error");
    EXPECT_EQ(toString(ReadFileError{5, 5, 420}), "Incomplete read. errorCode[5], fileAttributes[420]");
    // A type outside the known ones still yields a text.
    EXPECT_EQ(toString(ReadFileError{9, 0, 0}), "Unknown error");
    EXPECT_EQ(toString(WriteFileError{2, 27, 420}), "File failed to write, type=[2] errorCode=[27] attr=[420]");
}

// Opens streams whose size was taken before the file lost its tail.
class ShrinkingFilesystem : public vel::fs::Filesystem {
public:
    // Reports 100 bytes on the first question and the real size afterwards, as if the file had
    // been cut between sizing and reading.
    class Stream : public vel::fs::DefaultFileStream {
    public:
        using DefaultFileStream::DefaultFileStream;
        uint64_t size() const override { return mAsked++ == 0 ? 100 : DefaultFileStream::size(); }
        // Mutable because size() is const yet has to tell its first call from the later ones.
        mutable int mAsked = 0;
    };
    // Ignores the requested access, disposition and sharing and opens an existing file for
    // reading, which is enough for the one read that goes through it.
    vel::Result<std::unique_ptr<vel::fs::IFileStream>, int32_t> openFile(const vel::fs::Path& path, vel::fs::Access,
                                                                         vel::fs::CreateDisposition,
                                                                         vel::fs::Sharing) override {
        auto stream = std::make_unique<Quarn::IO::FileStream>(path.c_str());
        stream->Open(Quarn::IO::FileStream::kAccessFlagRead, Quarn::IO::FileStream::kCDOpenExisting);
        return vel::makeOk(std::unique_ptr<vel::fs::IFileStream>(std::make_unique<Stream>(std::move(stream))));
    }
};

// The reader is told 100 bytes but finds 40, so it has to report a short read and not return the
// 40 as a whole file. No system call failed, hence error code 0; 416 is mode 0640 in decimal.
TEST(WholeFiles, ShrunkFileIsAnIncompleteRead) {
    TempDir dir;
    WriteFile(dir / "f", std::string(40, 'x'));
    ASSERT_EQ(chmod((dir / "f").c_str(), 0640), 0);
    ShrinkingFilesystem shrinking;
    vel::fs::setFilesystem(&shrinking);
    const auto result = readFile(dir / "f", kLimit);
    // Detached right after the read, before the local object goes out of scope.
    vel::fs::setFilesystem(nullptr);
    EXPECT_EQ(describe(result), "Incomplete read. errorCode[0], fileAttributes[416]");
}

// Run as user 65534 by UnreadableFileForAnotherUser; prints what readFile answered.
TEST(WholeFilesChild, ReadUnreadable) {
    // Unset in an ordinary run of the suite, where this test skips itself; the parent test sets it
    // for the child.
    const char* path = std::getenv("QUARN_FS_UNREADABLE");
    if (path == nullptr) GTEST_SKIP() << "run by WholeFiles.UnreadableFileForAnotherUser";
    auto result = readFile(path, kLimit);
    ASSERT_TRUE(result.isError());
    // The parent searches the child's output for this line, so the wording has to match on both
    // sides.
    std::printf("answer: %s\n", toString(result.peekErrorUnchecked()).c_str());
}

// Root may read a file whatever its mode, so the refusal is provoked from a second process under
// another user.
TEST(WholeFiles, UnreadableFileForAnotherUser) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    TempDir dir;
    // The other user has to be able to pass through the directory, so that the file's own mode is
    // what refuses.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    WriteFile(dir / "locked", "secret");
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    // Starts the test program again with a filter that leaves just the child test.
    const auto child = nobody.Run({"env", "QUARN_FS_UNREADABLE=" + dir / "locked", nobody.program(),
                                   "--gtest_filter=WholeFilesChild.ReadUnreadable"});
    EXPECT_TRUE(child.ok()) << child.out << child.err;
    // The exit status alone is not enough, since a skipped child test also counts as passed. Error
    // 13 is EACCES, and the attributes are 0 because the file's mode is 0.
    EXPECT_NE(child.out.find("answer: Could not open file. errorCode[13], fileAttributes[0]"), std::string::npos)
            << child.out;
}

TEST(WholeFiles, RangesEqualDd) {
    QUARN_REQUIRE_TOOL("dd");
    TempDir dir;
    // A fixed seed gives the same bytes and ranges on each run, so a failure can be repeated.
    std::mt19937 random(39);
    std::string bytes(5000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string path = dir / "data";
    WriteFile(path, bytes);
    for (int i = 0; i < 12; ++i) {
        const uint64_t first = random() % bytes.size();
        // Both ends are inclusive and last stays below the file size: with first at 4999 the
        // remainder is taken modulo 1, so last is 4999 too.
        const uint64_t last = first + random() % (bytes.size() - first);
        auto range = readFileRange(path, first, last);
        ASSERT_TRUE(range.isOk()) << range.peekErrorUnchecked().message;
        // With a block size of 1, skip and count are in bytes. An inclusive range holds last -
        // first + 1 of them.
        const auto dd = RunCommand({"dd", "if=" + path, "bs=1", "skip=" + std::to_string(first),
                                    "count=" + std::to_string(last - first + 1), "status=none"});
        ASSERT_TRUE(dd.ok());
        EXPECT_EQ(text(range.unwrapUnchecked()), dd.out) << first << "-" << last;
    }
    EXPECT_EQ(text(readFileRange(path, 4999, 4999).unwrapUnchecked()), bytes.substr(4999));

    // The rows also fix the order of the checks: the reversed range 5-4 is refused as such
    // although its file is missing. Just the failed open carries an error code. In a file of 5000
    // bytes the last valid offset is 4999, so a range that touches 5000 is refused and not
    // shortened.
    const struct {
        vel::Result<std::vector<uint8_t>, ReadRangeError> result;
        std::string message;
        std::optional<int32_t> code;
    } errors[] = {
            {readFileRange(dir / "missing", 5, 4), "invalid byte range [5-4] for file [" + dir / "missing" + "]", {}},
            {readFileRange(path, uint64_t{1} << 63, uint64_t{1} << 63),
             "range start [9223372036854775808] cannot be represented as a file offset for [" + path + "]",
             {}},
            {readFileRange(dir / "missing", 0, 1), "failed to open file [" + dir / "missing" + "], errorCode=[2]", 2},
            {readFileRange(path, 10, 5000), "byte range [10-5000] exceeds file [" + path + "] size [5000]", {}},
            {readFileRange(path, 5000, 5000), "byte range [5000-5000] exceeds file [" + path + "] size [5000]", {}},
    };
    for (const auto& e : errors) {
        ASSERT_TRUE(e.result.isError()) << e.message;
        EXPECT_EQ(e.result.peekErrorUnchecked().message, e.message);
        EXPECT_EQ(e.result.peekErrorUnchecked().errorCode, e.code) << e.message;
    }
}

TEST(WholeFiles, SizesModesAndTimesAgreeWithStat) {
    QUARN_REQUIRE_TOOL("stat");
    TempDir dir;
    const std::string path = dir / "f";
    WriteFile(path, std::string(1234, 'q'));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const auto st = RunCommand({"stat", "-c", "%s %a %Y", path});
    ASSERT_TRUE(st.ok());
    const auto time = vel::fs::lastWriteTime(path).unwrapUnchecked();
    // The file clock need not share the system clock's epoch, so the time is converted first and
    // then cut to whole seconds, which is what stat's %Y prints.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(vel::fs::fromFileTime(time)).time_since_epoch());
    char mode[8];
    // Octal, to match stat's %a: mode 0640 prints as "640".
    std::snprintf(mode, sizeof mode, "%o", vel::fs::permissions(path).unwrapUnchecked());
    EXPECT_EQ(std::to_string(vel::fs::fileSize(path).unwrapUnchecked()) + " " + mode + " " +
                      std::to_string(seconds.count()) + "\n",
              st.out);

    // The output keeps its newline, so it can be appended directly to the expected text below.
    const auto before = RunCommand({"stat", "-c", "%X", path}).out;
    // The modification time comes from the last argument; the access time stays as it was and the
    // 5 shows up in neither.
    ASSERT_TRUE(setFileTimes(path, 5, 1000000000).isOk());
    EXPECT_EQ(RunCommand({"stat", "-c", "%Y %X", path}).out, "1000000000 " + before);

    // Through the file clock and back.
    ASSERT_TRUE(vel::fs::setLastWriteTime(path, time).isOk());
    // Compares the full value, so a round trip that lost the fraction of a second would fail here.
    EXPECT_EQ(vel::fs::lastWriteTime(path).unwrapUnchecked(), time);

    auto missing = setFileTimes(dir / "missing", 5, 6);
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.unwrapErrorUnchecked(), ENOENT);
}

TEST(WholeFiles, WriteReplacesAndKeepsPermissions) {
    TempDir dir;
    const std::string path = dir / "settings.ini";
    ASSERT_TRUE(writeFile(path, "first").isOk());
    EXPECT_EQ(ReadFile(path), "first");
    // umask can only be read by setting it, so it is set to 0 and put back at once. A new file
    // gets 0644 less the masked bits; a mask of 077 would leave 0600.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(vel::fs::permissions(path).unwrapUnchecked(), 0644u & ~mask);

    // Differs from the default mode, so the check after the second write shows that the old file's
    // permissions were carried over.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(writeFile(path, "second, longer").isOk());
    EXPECT_EQ(ReadFile(path), "second, longer");
    EXPECT_EQ(vel::fs::permissions(path).unwrapUnchecked(), 0600u);
    EXPECT_EQ(RunCommand({"find", dir.path(), "-mindepth", "1"}).out, path + "\n");  // no temporary left

    // A link at the path is replaced, never written through.
    WriteFile(dir / "target", "kept");
    ASSERT_TRUE(vel::fs::createSymlink(dir / "target", dir / "link").isOk());
    ASSERT_TRUE(writeFile(dir / "link", "new").isOk());
    EXPECT_EQ(ReadFile(dir / "target"), "kept");
    EXPECT_FALSE(vel::fs::isSymlink(dir / "link").unwrapUnchecked());
    EXPECT_EQ(ReadFile(dir / "link"), "new");

    // A rename that fails (a folder stands there) leaves the folder and no temporary file.
    ASSERT_TRUE(vel::fs::createDirectories(dir / "folder/inner").isOk());
    auto onFolder = writeFile(dir / "folder", "x");
    ASSERT_TRUE(onFolder.isError());
    EXPECT_EQ(onFolder.peekErrorUnchecked().type, WriteFileError::WriteFailed);
    // The code from the rename reaches the caller, although the content itself could be written.
    EXPECT_EQ(onFolder.peekErrorUnchecked().errorCode, EISDIR);
    EXPECT_TRUE(vel::fs::isDirectory(dir / "folder/inner").unwrapUnchecked());
    EXPECT_EQ(RunCommand({"find", dir.path(), "-name", ".*tmp*"}).out, "");

    // Created only now, so the single line expected below belongs to the next write.
    vel::foundation::testing::RecordingServices services;
    auto missing = writeFile(dir / "no/such/file", "x");
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(toString(missing.peekErrorUnchecked()), "File failed to write, type=[1] errorCode=[2] attr=[65535]");
    const auto lines = services.logger.lines();
    // Asserted because the next lines index into the list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
    EXPECT_EQ(lines[0].message, "Couldn't open file for writing fileName[" + dir / "no/such/file" + "], error[2]");
}

// The replacement is a new file and would belong to the writer, so owner, group and mode have to
// be carried over from the old one.
TEST(WholeFiles, RewriteKeepsOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    TempDir dir;
    const std::string path = dir / "theirs";
    WriteFile(path, "old");
    ASSERT_EQ(chown(path.c_str(), 65534, 4242), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(writeFile(path, "new").isOk());
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(path), "new");

    // Run as that user, a replacement it cannot give back to root is still written, as its own.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string rootsFile = dir / "roots";
    WriteFile(rootsFile, "old");
    ASSERT_EQ(chmod(rootsFile.c_str(), 0666), 0);
    // The exit code tells the steps apart: 2 means the privileges could not be dropped, 1 that the
    // write failed, 0 that it worked.
    const int status = Quarn::Test::RunInChild([&] {
        // Groups go first and the user last, because once user 0 is given up the process may no
        // longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 2;
        return writeFile(rootsFile, "by nobody").isOk() ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(lstat(rootsFile.c_str(), &st), 0);
    // The new owner shows that the file was replaced and not overwritten in place; its mode still
    // carried over.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(ReadFile(rootsFile), "by nobody");
}

// The name is 251 + 4 = 255 bytes, the longest that common Linux filesystems accept, so a
// temporary name made by adding to it could not be created.
TEST(WholeFiles, LongestNamesAreReplaced) {
    TempDir dir;
    const std::string path = dir / (std::string(251, 'n') + ".ini");
    ASSERT_TRUE(writeFile(path, "first").isOk());
    ASSERT_TRUE(writeFile(path, "second").isOk());
    EXPECT_EQ(ReadFile(path), "second");
    EXPECT_EQ(RunCommand({"find", dir.path(), "-mindepth", "1"}).out, path + "\n");
}

TEST(WholeFiles, FailedWriteLeavesTheOldFileWhole) {
    QUARN_REQUIRE_TOOL("cmp");
    TempDir dir;
    const std::string path = dir / "store";
    const std::string old(10000, 'o');
    WriteFile(path, old);
    WriteFile(dir / "expected", old);
    const int status = Quarn::Test::RunInChild([&] {
        // By default this signal ends the process; ignored, it lets the write return EFBIG for
        // writeFile to report.
        signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes is far below the 1 MiB to be written, so the write breaks off partway. The
        // limit applies to the child alone.
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto result = writeFile(path, std::string(1 << 20, 'n'));
        if (result.isOk()) return 1;
        const auto error = result.unwrapErrorUnchecked();
        // 0 is the expected failure, 2 any other one; the 1 above means the write wrongly
        // succeeded.
        return error.type == WriteFileError::WriteFailed && error.errorCode == EFBIG ? 0 : 2;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(RunCommand({"cmp", path, dir / "expected"}).ok());
    EXPECT_EQ(RunCommand({"find", dir.path(), "-name", ".*tmp*"}).out, "");  // the temporary file went
}

TEST(WholeFiles, KilledWriteLeavesTheOldFileWhole) {
    QUARN_REQUIRE_TOOL("cmp");
    TempDir dir;
    const std::string path = dir / "store";
    WriteFile(path, "the old content");
    WriteFile(dir / "expected", "the old content");
    // Large enough to leave time for the kill to land while the data is being written.
    const std::string content(kLimit, 'n');
    bool killedMidWrite = false;
    // The writer could finish before the kill lands on a busy machine; then try again.
    for (int attempt = 0; attempt < 5 && !killedMidWrite; ++attempt) {
        // An attempt that ran to its end has replaced the file, so the old content is put back
        // before each try.
        WriteFile(path, "the old content");
        const pid_t pid = fork();
        if (pid == 0) {
            (void)writeFile(path, content);
            // Leaves at once, so the child neither goes on with the loop nor runs the exit
            // handlers copied from the parent.
            _exit(0);
        }
        // Kill as soon as the temporary file appears.
        for (bool seen = false; !seen && waitpid(pid, nullptr, WNOHANG) == 0;) {
            for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                seen = seen || entry.path().filename().native().starts_with(".tmp-");
        }
        kill(pid, SIGKILL);
        // If the polling has already collected the writer, the next waitpid fails and leaves this
        // 0, which does not count as signalled, so another attempt follows.
        int status = 0;
        waitpid(pid, &status, 0);
        killedMidWrite = WIFSIGNALED(status);
        if (killedMidWrite) {
            EXPECT_TRUE(RunCommand({"cmp", path, dir / "expected"}).ok());
        }
    }
    // Without one real kill the comparison above never ran, and the test must not pass on that.
    EXPECT_TRUE(killedMidWrite);
}

TEST(WholeFiles, AppendCreatesAndExtends) {
    TempDir dir;
    const std::string path = dir / "log";
    appendFile(path, "one ");
    appendFile(path, "two");
    EXPECT_EQ(ReadFile(path), "one two");

    vel::foundation::testing::RecordingServices services;
    // A failed append is observed through the log; its message carries no error code, unlike the
    // one from writeFile.
    appendFile(dir / "no/such/log", "x");
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Couldn't open file for writing fileName[" + dir / "no/such/log" + "]");
}

TEST(WholeFiles, RemoveOutcomes) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    ASSERT_TRUE(vel::fs::createDirectories(dir / "full/inner").isOk());
    vel::foundation::testing::RecordingServices services;
    // Records the assertion that the empty path raises below, so that the test can inspect it.
    vel::foundation::testing::AssertRecorder asserts;

    EXPECT_EQ(removeFile(dir / "file"), io::IoResult::Success);
    EXPECT_EQ(removeFile(dir / "file"), io::IoResult::NotFound);
    // A directory that still has content is refused and stays; 39 in the message below is
    // ENOTEMPTY on Linux.
    EXPECT_EQ(removeFile(dir / "full"), io::IoResult::Failure);
    // An empty path raises an assertion and is still answered as not found.
    EXPECT_EQ(removeFile(""), io::IoResult::NotFound);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "!filePath.empty()");
    EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Error);

    const auto lines = services.logger.lines();
    // Four calls but three lines, because the successful removal logs nothing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::DEBUG);
    EXPECT_EQ(lines[0].message, "File to remove doesn't exist. file[" + dir / "file" + "]");
    EXPECT_EQ(lines[1].severity, vel::LogSeverity::WARN);
    EXPECT_EQ(lines[1].message,
              "File couldn't be removed. file[" + dir / "full" + "], errCode=[39] error[Directory not empty]");
    EXPECT_EQ(lines[2].message, "File to remove doesn't exist. file[]");

    WriteFile(dir / "a", "x");
    WriteFile(dir / "b", "x");
    removeFiles({dir / "a", dir / "b", dir / "missing"});
    EXPECT_FALSE(vel::fs::exists(dir / "a").unwrapUnchecked());
    EXPECT_FALSE(vel::fs::exists(dir / "b").unwrapUnchecked());
}

}  // namespace
