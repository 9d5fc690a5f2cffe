// The idle shutdown of a running service: a copy of this binary as QuarnBackgroundService runs
// the service as a plain executable (IdleShutdownChild.DISABLED_Serve) with the system manager's
// tool replaced by a recording script, background work off and a countdown of 2 s; quarn-ipc
// comes and goes as its client.

#include "ServiceFolders.h"
#include <vel/apps/backgroundService/AppMain.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/platform/launchd/Tools.h>

#include <quarn/test/TestKit.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Checks the service's idle shutdown from outside, using nothing but what a real process leaves
// behind. The fixture fills a temporary folder with a copy of this binary, the replacement tools
// and the settings, then start() runs the copy and visit() runs short-lived clients against it.
// Results come back as wait statuses from waitFor() and as files: the calls the tools recorded,
// the service's log and its port file. The folder, environment and override file must be ready
// before start(), because the child takes them over when it is launched.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace launchd = vel::platform::launchd;

// Bounds a hang only.
constexpr auto kDeadline = 60s;

// The body of the child process, kept out of a normal run by its DISABLED_ prefix and picked by
// the flags start() passes. The environment variable tells it where the replacement tools are. A
// failed expectation here makes RUN_ALL_TESTS return non-zero, and the parent's tests check the
// exit status for 0.
TEST(IdleShutdownChild, DISABLED_Serve) {
    const char* tools = std::getenv("QUARN_TEST_TOOLS");
    ASSERT_NE(tools, nullptr);
    launchd::ToolTable table;
    table.systemctl = std::string(tools) + "/systemctl";
    table.pkexec = std::string(tools) + "/pkexec";
    launchd::setTools(table);
    std::string name = "QuarnBackgroundService";
    std::string option = "--runasexe";
    char* argv[] = {name.data(), option.data(), nullptr};
    EXPECT_EQ(vel::apps::AppMain(2, argv), 0);
    launchd::resetTools();
}

pid_t spawn(const std::vector<std::string>& arguments, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors go to the same file through two separate opens, each with its own offset.
    // O_APPEND keeps them from overwriting each other, and lets two clients share one tool.txt.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // argv needs writable char pointers, so the strings are copied; the copy has to live until
    // posix_spawn returns.
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number and leaves the pid unspecified on failure, so -1 is put
    // back. It does not search PATH: the first argument must be a path.
    if (posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The wait status once the process ended, none past the deadline.
std::optional<int> waitFor(pid_t pid, std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the child still runs. The check comes before the clock is read, so
        // even a limit of 0 ms polls once. A returned status also reaps the child, after which its
        // pid must not be signalled or waited for again.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

class IdleShutdown : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the tracker's own tests "
                        "cover the countdown in process";
#endif
        ::chmod(dir.path().c_str(), 0755);
        for (const char* folder : {"bin", "home", "tools", "agent"}) std::filesystem::create_directories(dir / folder);
        componenttest::linkOrCopy(Quarn::Test::SelfPath(), service);
        ::chmod(service.c_str(), 0755);
        mFolders.emplace(dir.path(), dir / "bin", std::initializer_list<const char*>{"QUARN_TEST_TOOLS"});
        ::setenv("QUARN_TEST_TOOLS", (dir / "tools").c_str(), 1);
        // Each call of the system manager: its arguments on one line.
        writeTool("systemctl", "printf '%s ' \"$@\" >> " + launchd::shellQuote(dir / "calls.log") + "\necho >> " +
                                       launchd::shellQuote(dir / "calls.log") + "\n");
        // Runs its arguments as the command, so a call made through it still reaches the tool
        // named there, without asking anyone for a password.
        writeTool("pkexec", "exec \"$@\"\n");
        // One key file for both ends: the override below names it for the service, and visit()
        // passes it to the client.
        Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod((dir / "ipc.key").c_str(), 0600);

        // The developer configuration: the pipe, no background work, a countdown of 2 s.
        const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
        // A failed assertion here ends SetUp, and gtest then skips the test body. The next line
        // cuts the path at its last slash, so "/a/b/override.cfg" gives the folder "/a/b".
        ASSERT_FALSE(file.empty());
        std::filesystem::create_directories(file.substr(0, file.rfind('/')));
        Quarn::Test::WriteFile(file, "app.ipc.pipeKeyFile=" + (dir / "ipc.key") +
                                             "\nmachine.autoUpdate=0\nuser.continuedContentInstalls=0\n"
                                             "app.idleServiceShutdownTimeoutSec=2\n");
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

        // A per-user agent for the agent's disable to find by name.
        const std::string agent = dir / "agent/QuarnBackgroundAgent";
        std::filesystem::copy_file("/bin/sleep", agent);
        ::chmod(agent.c_str(), 0755);
        mAgent = spawn({agent, "300"}, dir / "agent.txt");
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        // The kernel keeps 15 characters of a process name, so the agent shows up as
        // "QuarnBackground"; the 14 characters compared here match its start.
        while (mAgent > 0 && std::chrono::steady_clock::now() < end &&
               Quarn::Test::ReadFile("/proc/" + std::to_string(mAgent) + "/comm").rfind("QuarnBackgroun", 0) != 0)
            std::this_thread::sleep_for(5ms);
    }
    void TearDown() override {
        // A pid of -1 must never reach kill(), which would then signal every process it may. Tests
        // set mService to -1 once they have its status, since the system may give a reaped pid to
        // another process.
        for (pid_t pid : {mService, mAgent}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        mFolders.reset();
    }

    // The service, once its port file names it.
    bool start() {
        mService =
                spawn({service, "--gtest_also_run_disabled_tests", "--gtest_filter=IdleShutdownChild.DISABLED_Serve"},
                      dir / "service.txt");
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (mService > 0 && std::chrono::steady_clock::now() < end) {
            // The closing newline makes the pid match as a whole: looking for 123 does not accept
            // a file that says 1234. Asking for the child's own pid also ignores a port file
            // written by another run.
            if (Quarn::Test::ReadFile(portFile()).find("BackgroundServicePid=" + std::to_string(mService) + "\n") !=
                std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // A client that stays for the given time, then leaves.
    pid_t visit(std::chrono::milliseconds stay) {
        // The client waits for a message type that nobody sends, so its time-out alone decides how
        // long it stays connected. Callers therefore check that it ended, not its exit status.
        return spawn({QUARN_IPC_TOOL, "--name", "idle-probe", "--wait", "vel::never::Sent", "--timeout",
                      std::to_string(stay.count()), "--pipe-key", dir / "ipc.key"},
                     dir / "tool.txt");
    }
    static std::string portFile() {
        return vel::PlatformUtils::getCommonAppPath(nullptr, "backgroundservice.ini", false);
    }
    std::vector<std::string> disables() const {
        std::vector<std::string> found;
        std::istringstream in(Quarn::Test::ReadFile(dir / "calls.log"));
        for (std::string line; std::getline(in, line);)
            if (line.find("disable -- ") != std::string::npos) found.push_back(line);
        return found;
    }
    std::string log() const {
        // Gives an empty string while there is no log file yet, so callers may poll for a line
        // before the service has written one.
        for (const Quarn::Test::FileBelow& file : Quarn::Test::FilesBelow(dir.path()))
            if (std::filesystem::path(file.path).filename() == "QuarnBackgroundService.log")
                return Quarn::Test::ReadFile(file.path);
        return {};
    }
    size_t countdowns() const {
        size_t n = 0;
        const std::string text = log();
        // The "2s" comes from the time-out in the override file; the two must change together.
        const std::string line = "No active IPC clients and background work is disabled, shutting down in 2s";
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    Quarn::Test::TempDir dir{"quarn-bgs-idle", "/tmp"};
    const std::string service = dir / "bin/QuarnBackgroundService";
    // Above 0 only while there is a child for TearDown to kill.
    pid_t mService = -1;

private:
    void writeTool(const std::string& name, const std::string& body) {
        Quarn::Test::WriteFile(dir / ("tools/" + name), "#!/bin/sh\n" + body);
        ::chmod((dir / ("tools/" + name)).c_str(), 0755);
    }
    pid_t mAgent = -1;
    std::optional<componenttest::ServiceFolders> mFolders;
};

TEST_F(IdleShutdown, TheLastClientLeavingDisablesBothStartsAndEndsTheServiceAfterTheCountdown) {
    ASSERT_TRUE(start()) << Quarn::Test::ReadFile(dir / "service.txt");
    const pid_t client = visit(500ms);
    ASSERT_TRUE(waitFor(client, kDeadline));
    // Taken after the client's process has ended, while the service may have seen the connection
    // close slightly earlier. That is why the lower bound below is 1900 ms and not the full 2000
    // ms.
    const auto left = std::chrono::steady_clock::now();
    const auto status = waitFor(mService, kDeadline);
    const auto took = std::chrono::steady_clock::now() - left;
    ASSERT_TRUE(status) << log();
    mService = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Not before the countdown; the upper bound only leaves room for a loaded machine.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto disabled = disables();
    ASSERT_EQ(disabled.size(), 2u) << Quarn::Test::ReadFile(dir / "calls.log");
    // The recording script prints a space after each argument, hence the space at the end. The
    // service's own start is disabled first, the agent's second.
    EXPECT_EQ(disabled[0], "disable -- com.quarn.app.backgroundservice.service ");
    EXPECT_NE(disabled[1].find("--user"), std::string::npos) << disabled[1];
    EXPECT_NE(disabled[1].find("disable -- com.quarn.app.backgroundAgent"), std::string::npos) << disabled[1];
    EXPECT_EQ(countdowns(), 1u) << log();
    EXPECT_FALSE(std::filesystem::exists(portFile()));
}

TEST_F(IdleShutdown, AClientBackWithinTheCountdownCancelsIt) {
    ASSERT_TRUE(start()) << Quarn::Test::ReadFile(dir / "service.txt");
    ASSERT_TRUE(waitFor(visit(300ms), kDeadline));
    const auto left = std::chrono::steady_clock::now();
    // Back at once, and staying past the first countdown's end.
    const pid_t back = visit(5000ms);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // The log is the only sign of the cancelling that can be seen from outside, so it is polled
    // until the line appears.
    while (log().find("IPC client connected, cancelling shutdown") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(log().find("IPC client connected, cancelling shutdown"), std::string::npos) << log();
    // Had it gone on, the countdown would have ended the service by now.
    std::this_thread::sleep_for(left + 3500ms - std::chrono::steady_clock::now());
    // The first countdown would have ended about 2000 ms after the first client left. At 3500 ms
    // the service must still run, and the second client, staying 5000 ms, is still connected. A
    // limit of 0 ms asks once without waiting.
    EXPECT_FALSE(waitFor(mService, 0ms)) << log();
    EXPECT_TRUE(std::filesystem::exists(portFile()));

    // The second client's leaving starts a countdown of its own.
    ASSERT_TRUE(waitFor(back, kDeadline));
    const auto status = waitFor(mService, kDeadline);
    ASSERT_TRUE(status) << log();
    mService = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Both countdowns count, the cancelled one and the one that ran out, as the line is logged
    // when a countdown starts.
    EXPECT_EQ(countdowns(), 2u) << log();
    EXPECT_FALSE(std::filesystem::exists(portFile()));
}

}  // namespace
