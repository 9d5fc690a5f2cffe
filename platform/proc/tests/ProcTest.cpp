#include <vel/platform/Proc.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A program whose name holds ") " and spaces, as /proc/<pid>/stat shows it inside the parentheses.
TEST(Proc, RecordsOfAnAwkwardlyNamedChild) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "a) R 1 (b";
    std::filesystem::copy_file(Quarn::Test::FindTool("sleep"), path);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    vel::platform::ProcRecord record;
    for (int i = 0; i < 500 && vel::platform::procExecutablePath(record) != path; ++i) {
        ASSERT_EQ(vel::platform::readProcRecord(pid, record), 0);
        ::usleep(10000);
    }
    EXPECT_EQ(record.pid, pid);
    EXPECT_EQ(record.ppid, ::getpid());
    EXPECT_EQ(record.uid, ::geteuid());
    EXPECT_NE(record.state, 'Z');
    std::vector<vel::platform::ProcRecord> table;
    ASSERT_TRUE(vel::platform::readProcTable(table));
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const auto& r) { return r.pid == pid; }));

    std::filesystem::remove(path);
    EXPECT_EQ(vel::platform::procExecutablePath(record), path);  // without " (deleted)"
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && record.state != 'Z'; ++i) {
        vel::platform::readProcRecord(pid, record);
        ::usleep(10000);
    }
    EXPECT_EQ(record.state, 'Z');
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(vel::platform::readProcRecord(pid, record), ENOENT);
    EXPECT_EQ(vel::platform::readProcRecord(-1, record), ENOENT);
}

}  // namespace

// A read that fails after the open is a failure, not an exception (as a stream buffer would throw
// for a process that ends after its file was opened).
TEST(Proc, FileReadFailingAfterTheOpenIsAFailure) {
    Quarn::Test::TempDir dir;
    std::string text = "old";
    int error = 0;
    EXPECT_FALSE(vel::platform::readProcFile(dir.path(), text, &error));
    EXPECT_EQ(error, EISDIR);
    EXPECT_FALSE(vel::platform::readProcFile(dir / "missing", text, &error));
    EXPECT_EQ(error, ENOENT);
    ASSERT_TRUE(vel::platform::readProcFile("/proc/self/stat", text, &error));
    EXPECT_EQ(text.rfind(std::to_string(::getpid()) + " (", 0), 0u);
}
