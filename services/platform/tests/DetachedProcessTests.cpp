#include "ServiceStubs.h"
#include "TestSupport.h"

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/platform/DetachedProcess.h>
#include <vel/services/process/Process.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using vel::services::platform::isDesktopAppRunning;
using vel::services::platform::runDetachedProcess;
using vel::services::process::Process;

char procState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A program that writes its pid to the file named by its one argument, then sleeps. It runs
// with an empty environment, so it names every tool by its path.
void writeProgram(const std::string& path) {
    Quarn::Test::WriteFile(path, "#!/bin/sh\necho $$ > \"$1.tmp\"\n/bin/mv \"$1.tmp\" \"$1\"\nexec /bin/sleep 30\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The pid the program wrote, 0 when it did not within the wait.
pid_t startedPid(const std::string& file) {
    if (!quarn_platform_test::waitUntil([&] { return exists(file); })) return 0;
    return static_cast<pid_t>(std::stol(Quarn::Test::ReadFile(file)));
}

void endChild(pid_t pid) {
    quarn_platform_test::endProgram(pid);
    ::waitpid(pid, nullptr, WNOHANG);
}

TEST(DetachedProcess, HeldUntilRunOnTheSameProcess) {
    platformtest::Environment env;
    Quarn::Test::TempDir dir;
    writeProgram(dir / "child");
    const std::string started = dir / "started";

    auto process = std::make_unique<Process>();
    runDetachedProcess(process, dir.path(), "child", started, true);
    const pid_t pid = process->getPid();
    ASSERT_GT(pid, 1);
    EXPECT_EQ(process->getState(), Process::State::Suspended);
    EXPECT_EQ(procState(pid), 'T');
    EXPECT_FALSE(exists(started));

    ASSERT_EQ(process->run(), Process::Error::None);
    EXPECT_EQ(startedPid(started), pid);
    EXPECT_EQ(::getpgid(pid), pid);
    endChild(pid);
}

TEST(DetachedProcess, TheShortFormsChildOutlivesItsProcessAndLeadsItsGroup) {
    QUARN_REQUIRE_TOOL("ps");
    platformtest::Environment env;
    Quarn::Test::TempDir dir;
    writeProgram(dir / "child");
    const std::string started = dir / "started";

    runDetachedProcess(dir.path(), "child", started);
    const pid_t pid = startedPid(started);
    ASSERT_GT(pid, 1);
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_NE(procState(pid), 'T');
    const auto group = Quarn::Test::RunCommand({"ps", "-o", "pgid=", "-p", std::to_string(pid)});
    ASSERT_TRUE(group.ok()) << group.err;
    EXPECT_EQ(std::stol(group.out), pid);
    EXPECT_EQ(env.logCount("Failed to create process [" + (dir / "child") + "]."), 0u);
    endChild(pid);
}

TEST(DetachedProcess, AFailedStartIsOnlyLogged) {
    platformtest::Environment env;
    Quarn::Test::TempDir dir;
    writeProgram(dir / "child");
    struct Case {
        std::string folder;
        std::string name;
        std::string logged;
    };
    const std::vector<Case> cases = {
            {dir.path() + "/", "missing", dir / "missing"},
            {dir / "gone", "child", dir / "gone/child"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        std::unique_ptr<Process> process;  // made for the caller
        runDetachedProcess(process, c.folder, c.name, "", false);
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(process->getState(), Process::State::Error);
        EXPECT_EQ(env.logCount("Failed to create process [" + c.logged + "]."), 1u);
    }
    runDetachedProcess(dir / "gone", "child", "");
    EXPECT_EQ(env.logCount("Failed to create process [" + (dir / "gone/child") + "]."), 2u);
}

TEST(DetachedProcess, AnApplicationBundleStartsThroughTheBundleLaunch) {
    platformtest::Environment env;
    Quarn::Test::TempDir dir;
    const std::string bundle = dir / "Client.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    Quarn::Test::WriteFile(bundle + "/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleExecutable</key><string>Client</string></dict></plist>\n");
    writeProgram(bundle + "/Contents/MacOS/Client");
    const std::string started = dir / "started";

    auto process = std::make_unique<Process>();
    runDetachedProcess(process, dir.path(), "Client.app", started, false);
    ASSERT_EQ(process->getState(), Process::State::Running);
    const pid_t pid = startedPid(started);
    EXPECT_EQ(pid, process->getPid());
    process.reset();
    EXPECT_EQ(::kill(pid, 0), 0) << "released, not ended";
    quarn_platform_test::endProgram(pid);
}

// A holder of the lock file: flock keeps the lock itself (-o: its child gets no descriptor), so
// the lock is free once flock is reaped.
class LockHolder {
public:
    explicit LockHolder(const std::string& file) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<std::string> args = {"flock", "-o", file, "/bin/sh", "-c", "echo held; exec /bin/sleep 30"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&mPid, "flock", &actions, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char buffer[16];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) < 0 && errno == EINTR) {}
        mHeld = n > 0 && std::string(buffer, static_cast<size_t>(n)).starts_with("held");
        ::close(fds[0]);
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return mHeld; }
    void release() {
        if (mPid <= 0) return;
        ::kill(-mPid, SIGKILL);
        while (::waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {}
        mPid = 0;
    }

private:
    pid_t mPid = 0;
    bool mHeld = false;
};

int flockProbe(const std::string& path) { return Quarn::Test::RunCommand({"flock", "-n", path, "true"}).status; }

TEST(DesktopAppRunning, TrueWhileTheConfiguredNamesGlobalLockIsHeld) {
    QUARN_REQUIRE_TOOL("flock");
    Quarn::Test::TempDir root("desktop-root");
    ::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1);  // one test to a process, before any thread
    platformtest::Environment env;
    const std::string name = "QuarnDesktopClient";
    env.config.set<std::string>("app.DesktopAppExecutableName", name, vel::config::ConfigScope::App);
    const std::string file = vel::PlatformUtils::getSharedPath("ARD", ("G" + name).c_str(), false);

    EXPECT_FALSE(isDesktopAppRunning());
    ASSERT_TRUE(exists(file)) << "made by the check";
    EXPECT_EQ(flockProbe(file), 0) << "the check's own lock is given up";

    LockHolder holder(file);
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(isDesktopAppRunning());
    env.config.set<std::string>("app.DesktopAppExecutableName", "Other", vel::config::ConfigScope::App);
    EXPECT_FALSE(isDesktopAppRunning());
    env.config.set<std::string>("app.DesktopAppExecutableName", name, vel::config::ConfigScope::App);
    EXPECT_TRUE(isDesktopAppRunning());

    holder.release();
    EXPECT_FALSE(isDesktopAppRunning());
    EXPECT_EQ(flockProbe(file), 0);
    ::unsetenv("QUARN_MACHINE_ROOT");
}

}  // namespace
