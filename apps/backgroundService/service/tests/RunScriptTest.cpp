// The README's run command: scripts/run in one terminal, scripts/run probe in another, over this
// build tree and a run folder of the test's own.

#include <quarn/test/RunFolder.h>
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

const std::string kScript = std::string(QUARN_SOURCE_DIR) + "/scripts/run";

// scripts/run started in the background, its output in a file.
class Terminal {
public:
    explicit Terminal(const std::string& out) : mOut(out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> arguments = {kScript};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, kScript.c_str(), &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Terminal() {
        if (mPid > 0 && !mStatus) {
            ::kill(mPid, SIGKILL);
            reap(kDeadline);
        }
    }
    pid_t pid() const { return mPid; }
    std::string said() const { return Quarn::Test::ReadFile(mOut); }
    const std::optional<int>& status() const { return mStatus; }
    void reap(std::chrono::steady_clock::duration deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!mStatus && mPid > 0) {
            int s = 0;
            if (::waitpid(mPid, &s, WNOHANG) == mPid) {
                mStatus = s;
            } else if (std::chrono::steady_clock::now() >= end) {
                break;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    // The text after marker up to the line's end, once the script has said it (or ended).
    std::string waitFor(const std::string& marker) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = said();
            if (const size_t at = text.find(marker); at != std::string::npos) {
                const size_t to = text.find('\n', at);
                if (to != std::string::npos) return text.substr(at + marker.size(), to - at - marker.size());
            }
            reap(0s);
            if (mStatus) break;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }

private:
    std::string mOut;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

TEST(RunScript, RunsTheServiceOnceAndTheProbeAnswers) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
#endif
    QUARN_REQUIRE_TOOL("openssl");
    QUARN_REQUIRE_TOOL("flock");
    const bool root = ::geteuid() == 0;
    if (root) QUARN_REQUIRE_TOOL("setpriv");
    Quarn::Test::TempDir dir("quarn-run", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    const std::string run = dir / "run";
    const Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    const Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run);

    // The first terminal. Where user 65534 cannot reach this build tree (a clone in a 0700 home),
    // the script says where it runs instead; what it placed there goes at the end.
    Terminal first(dir / "first.out");
    ASSERT_GT(first.pid(), 0);
    const std::string ready = first.waitFor("listens on ");
    ASSERT_FALSE(ready.empty()) << first.said();
    const std::string socket = ready.substr(0, ready.find(';'));
    const std::string runIn = socket.substr(0, socket.size() - std::string("/machine/tmp/com.quarn.bgs.sock").size());
    const Quarn::Test::RemoveMovedRunFolder removeMoved(runIn, run);
    EXPECT_TRUE(runIn == run || first.said().find("; running in " + runIn + "\n") != std::string::npos) << first.said();
    EXPECT_TRUE(std::filesystem::exists(socket)) << first.said();
    EXPECT_NE(ready.find("scripts/run probe; Ctrl-C stops it"), std::string::npos) << ready;
    const std::string servicePid = Quarn::Test::ReadFile(runIn + "/run.pid");
    ASSERT_FALSE(servicePid.empty());

    // A second start while it runs changes nothing of the first's.
    const std::string keyBefore = Quarn::Test::ReadFile(runIn + "/ipc.key");
    Terminal second(dir / "second.out");
    second.reap(kDeadline);
    ASSERT_TRUE(second.status());
    EXPECT_EQ(exitStatus(*second.status()), 1) << second.said();
    EXPECT_NE(second.said().find("a service already runs from " + runIn + " (pid " +
                                 servicePid.substr(0, servicePid.find('\n')) + ")"),
              std::string::npos)
            << second.said();
    EXPECT_EQ(Quarn::Test::ReadFile(runIn + "/ipc.key"), keyBefore);

    // The second terminal.
    const auto probe = Quarn::Test::RunCommand({"timeout", "120", kScript, "probe"});
    EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
    EXPECT_EQ(probe.out, "{\"event\":\"registered\",\"client\":\"quarn-ipc\",\"subscriptions\":[]}\n") << probe.err;

    if (root) {
        const auto user =
                Quarn::Test::RunCommand({"ps", "-o", "user=", "-p", servicePid.substr(0, servicePid.find('\n'))});
        EXPECT_EQ(user.out, "nobody\n");
        const auto others = Quarn::Test::RunCommand(
                {"find", runIn, "-path", runIn + "/bin", "-prune", "-o", "-not", "-uid", "65534", "-print"});
        EXPECT_EQ(others.out, "");
    }

    // Ctrl-C.
    ASSERT_EQ(::kill(first.pid(), SIGINT), 0);
    first.reap(kDeadline);
    ASSERT_TRUE(first.status()) << "no end after SIGINT";
    EXPECT_EQ(exitStatus(*first.status()), 0) << first.said();
    EXPECT_FALSE(std::filesystem::exists(runIn + "/run.pid"));
    if (runIn != run) {
        EXPECT_FALSE(std::filesystem::exists(runIn + "/bin")) << "the placed programs stay";
    }

    // A default start reports nothing as a fault.
    const std::string log =
            Quarn::Test::ReadFile(runIn + "/home/.local/share/Quarnworks/Quarn app/Logs/QuarnBackgroundService.log");
    ASSERT_FALSE(log.empty());
    for (const std::string& line : Quarn::Test::Lines(log)) {
        EXPECT_EQ(line.find("ASSERT FAILED"), std::string::npos) << line;
        EXPECT_EQ(line.find("\tFATAL"), std::string::npos) << line;
        EXPECT_EQ(line.find("\tERROR"), std::string::npos) << line;
    }
}

TEST(RunScript, AWrongBuildFolderIsNamed) {
    Quarn::Test::TempDir dir("quarn-run");
    const Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", dir / "run");
    const struct {
        std::string buildDir;
        std::string said;
    } kCases[] = {
            {dir / "nowhere", "scripts/run: QUARN_RUN_BUILD_DIR=" + dir / "nowhere" + " is not a folder\n"},
            {dir.path(), "scripts/run: " + dir.path() + " holds no bin/QuarnBackgroundService; build them there"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.buildDir);
        const Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", c.buildDir);
        for (const std::string mode : {"", "probe"}) {
            const auto result = Quarn::Test::RunCommand(mode.empty() ? std::vector<std::string>{kScript}
                                                                     : std::vector<std::string>{kScript, mode});
            EXPECT_EQ(result.status, 1);
            std::string expected = c.said;
            if (!mode.empty()) expected.replace(0, std::string("scripts/run").size(), "scripts/run probe");
            EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
            EXPECT_FALSE(std::filesystem::exists(dir / "run/ipc.key"));
        }
    }
}

}  // namespace
