// The README's run command: scripts/run in one terminal, scripts/run probe in another, over this
// build tree and a run folder of the test's own.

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
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Bounds a hang only.
constexpr auto kDeadline = 120s;

TEST(RunScript, RunsTheServiceAndTheProbeAnswers) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
#endif
    QUARN_REQUIRE_TOOL("openssl");
    const bool root = ::geteuid() == 0;
    if (root) QUARN_REQUIRE_TOOL("setpriv");
    Quarn::Test::TempDir dir("quarn-run", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    const std::string run = dir / "run";
    const std::string script = std::string(QUARN_SOURCE_DIR) + "/scripts/run";
    ::setenv("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE, 1);
    ::setenv("QUARN_RUN_DIR", run.c_str(), 1);

    // The first terminal.
    const std::string out = dir / "service.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> arguments = {script};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, script.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::optional<int> status;
    const auto reap = [&](std::chrono::steady_clock::duration deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!status && std::chrono::steady_clock::now() < end) {
            int s = 0;
            if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
            else std::this_thread::sleep_for(20ms);
        }
    };

    // Serving once the socket is there. Where user 65534 cannot reach this build tree (a clone in
    // a 0700 home), the script says where it runs instead; that folder goes at the end.
    std::string runIn = run;
    std::string socket = runIn + "/machine/tmp/com.quarn.bgs.sock";
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!std::filesystem::exists(socket) && !status && std::chrono::steady_clock::now() < end) {
        const std::string said = Quarn::Test::ReadFile(out);
        const std::string marker = "; running in ";
        if (const size_t at = said.find(marker); at != std::string::npos && runIn == run) {
            const size_t from = at + marker.size();
            const size_t to = said.find('\n', from);
            if (to != std::string::npos) {
                runIn = said.substr(from, to - from);
                socket = runIn + "/machine/tmp/com.quarn.bgs.sock";
            }
        }
        reap(0s);
        std::this_thread::sleep_for(50ms);
    }
    struct RemoveMoved {
        const std::string& moved;
        const std::string& run;
        ~RemoveMoved() {
            std::error_code error;
            if (moved != run) std::filesystem::remove_all(moved, error);
        }
    } removeMoved{runIn, run};
    ASSERT_TRUE(std::filesystem::exists(socket)) << Quarn::Test::ReadFile(out);
    EXPECT_NE(Quarn::Test::ReadFile(out).find("IPC socket " + socket), std::string::npos) << Quarn::Test::ReadFile(out);

    // The second terminal.
    const auto probe = Quarn::Test::RunCommand({"timeout", "120", script, "probe"});
    EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
    EXPECT_EQ(probe.out, "{\"event\":\"registered\",\"client\":\"quarn-ipc\",\"subscriptions\":[]}\n") << probe.err;

    if (root) {
        const auto user = Quarn::Test::RunCommand({"ps", "-o", "user=", "-p", std::to_string(pid)});
        EXPECT_EQ(user.out, "nobody\n");
        const auto others = Quarn::Test::RunCommand({"find", runIn, "-not", "-uid", "65534"});
        EXPECT_EQ(others.out, "");
    }

    // Ctrl-C.
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    reap(kDeadline);
    if (!status) ::kill(pid, SIGKILL);
    ASSERT_TRUE(status) << "no end after SIGINT";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << Quarn::Test::ReadFile(out);
    ::unsetenv("QUARN_RUN_BUILD_DIR");
    ::unsetenv("QUARN_RUN_DIR");
}

}  // namespace
