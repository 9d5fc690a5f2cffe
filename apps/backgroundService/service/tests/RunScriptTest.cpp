// The README's run commands over this build tree and a run folder of the test's own: scripts/run
// in one terminal and scripts/run probe in another; the helper first, then the service; a
// service the script did not start, found by its socket and left as it is; and a game installed
// by hand, with scripts/run client standing in for the desktop client.

#include "InstallBackends.h"
#include <vel/apps/backgroundService/ServiceStartChecks.h>

#include <quarn/test/RunFolder.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/UnservedDisplay.h>
#include <quarn/test/Xvfb.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Bounds a hang only.
constexpr auto kDeadline = 120s;
// The probe's wait for the service's answers, in place of the tool's 10 s that a loaded machine
// passes; scripts/run's own run of it is bounded the same way from outside.
const std::string kProbeWait = std::to_string(std::chrono::milliseconds(Quarn::Test::kEventWait).count());
const std::string kProbeBound = std::to_string(std::chrono::seconds(Quarn::Test::kEventWait + kDeadline).count());

const std::string kScript = std::string(QUARN_SOURCE_DIR) + "/scripts/run";
constexpr const char kSocketInRun[] = "/machine/tmp/com.quarn.bgs.sock";

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

// A program started in the background, its output (both streams) in a file.
class Terminal {
public:
    // input, where given, is the program's standard input (a file of the test's own, 0600).
    Terminal(const std::string& out, std::vector<std::string> arguments, const std::string& input = {}) : mOut(out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!input.empty()) {
            Quarn::Test::WriteFile(out + ".in", input);
            ::chmod((out + ".in").c_str(), 0600);
            posix_spawn_file_actions_addopen(&actions, 0, (out + ".in").c_str(), O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // scripts/run with the arguments.
    static std::vector<std::string> script(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), kScript);
        return arguments;
    }
    ~Terminal() {
        if (mPid > 0 && !mStatus) {
            ::kill(mPid, SIGKILL);
            reap(kDeadline);
        }
    }
    pid_t pid() const { return mPid; }
    std::string said() const { return Quarn::Test::ReadFile(mOut); }
    const std::string& out() const { return mOut; }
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
    // The text after marker up to the line's end, once the program has said it (or ended).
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
    // SIGINT, as Ctrl-C gives it; the exit status.
    std::optional<int> interrupt() {
        if (mPid > 0 && !mStatus) ::kill(mPid, SIGINT);
        reap(kDeadline);
        return mStatus;
    }

private:
    std::string mOut;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

bool eventually(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// Whether a connect to the socket is answered. Ended as a peer ends, as scripts/run does: what
// the service sent is read up to its close first, or closing with it unread resets the
// connection and the service logs that as an error.
bool socketAnswers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (answered && ::shutdown(fd, SHUT_WR) == 0) {
        const auto end = std::chrono::steady_clock::now() + Quarn::Test::kEventWait;
        char buffer[4096];
        for (;;) {
            const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR)) break;
        }
    }
    ::close(fd);
    return answered;
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::vector<std::string> faultLines(const std::string& log) {
    std::vector<std::string> found;
    for (const std::string& line : Quarn::Test::Lines(log)) {
        if (line.find("ASSERT FAILED") != std::string::npos || line.find("\tFATAL") != std::string::npos ||
            line.find("\tERROR") != std::string::npos)
            found.push_back(line);
    }
    return found;
}

// What scripts/run started as root keeps root's alone in its run folder, with the files given.
std::vector<std::string> rootsEntries(std::vector<std::string> files) {
    files.insert(files.end(), {".", "machine", "machine/etc", "machine/etc/systemd", "machine/etc/systemd/system",
                               "machine/etc/systemd/system/com.quarn.app.backgroundservice.service", "machine/var",
                               "machine/var/lib", "machine/var/lib/shared", "machine/var/lib/shared/QuarnDesktopDev",
                               "machine/var/lib/shared/QuarnDesktopDev/override.cfg", "helpers.lock", "run.lock"});
    std::sort(files.begin(), files.end());
    return files;
}

std::string logOf(const std::string& run, const std::string& program) {
    return Quarn::Test::ReadFile(run + "/home/.local/share/Quarnworks/Quarn app/Logs/" + program + ".log");
}

// A clone of the scripts in dir, at a path of 200 characters.
void cloneAt200(const Quarn::Test::TempDir& dir, std::string& clone) {
    clone = dir / std::string(100, 'd');
    clone += "/" + std::string(200 - clone.size() - 1, 'c');
    ASSERT_EQ(clone.size(), 200u);
    std::filesystem::create_directories(clone);
    std::filesystem::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts",
                          std::filesystem::copy_options::recursive);
}

// A run folder of the test's own, reachable by every user, the build given as it is.
class RunScript : public ::testing::Test {
protected:
    void SetUp() override {
        if (kUnderTsan) GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
        QUARN_REQUIRE_TOOL("openssl");
        QUARN_REQUIRE_TOOL("flock");
        if (root) QUARN_REQUIRE_TOOL("setpriv");
        ::chmod(dir.path().c_str(), 0755);
    }
    // The first terminal, once its service listens; the run folder it works in (one under
    // /var/tmp where user 65534 cannot reach the one given), removed at the end.
    std::unique_ptr<Terminal> startService(const std::string& name) {
        auto terminal = std::make_unique<Terminal>(dir / name, Terminal::script());
        const std::string ready = terminal->waitFor("listens on ");
        EXPECT_FALSE(ready.empty()) << terminal->said();
        if (ready.empty()) return terminal;
        const std::string socket = ready.substr(0, ready.find(';'));
        runIn = socket.substr(0, socket.size() - std::string(kSocketInRun).size());
        if (!removeMoved) removeMoved = std::make_unique<Quarn::Test::RemoveMovedRunFolder>(runIn, run);
        return terminal;
    }
    std::string socket() const { return runIn + kSocketInRun; }
    // No service holds the run's socket, and none answers there.
    bool noService() const { return vel::apps::flockHolder(socket() + ".lock") == 0 && !socketAnswers(socket()); }

    const bool root = ::geteuid() == 0;
    Quarn::Test::TempDir dir{"quarn-run", "/tmp"};
    const std::string run = dir / "run";
    std::string runIn = run;
    const Quarn::Test::ScopedEnv build{"QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE};
    const Quarn::Test::ScopedEnv folder{"QUARN_RUN_DIR", run};
    std::unique_ptr<Quarn::Test::RemoveMovedRunFolder> removeMoved;
};

TEST_F(RunScript, RunsTheServiceOnceAndTheProbeAnswersWithoutTheBuildFolder) {
    auto first = startService("first.out");
    ASSERT_TRUE(first->status() == std::nullopt) << first->said();
    EXPECT_TRUE(runIn == run || first->said().find("; running in " + runIn + "\n") != std::string::npos)
            << first->said();
    EXPECT_TRUE(socketAnswers(socket())) << first->said();
    // The hint names the run folder, which is not the default.
    EXPECT_NE(first->said().find("; in another terminal: QUARN_RUN_DIR=" + run + " scripts/run probe; Ctrl-C stops it"),
              std::string::npos)
            << first->said();
    const std::string servicePid = Quarn::Test::Lines(Quarn::Test::ReadFile(runIn + "/run.pid")).at(0);
    EXPECT_EQ(std::to_string(vel::apps::flockHolder(socket() + ".lock")), servicePid);
    // Every folder of a machine root the programs expect.
    for (const auto& expected : vel::apps::machineRootFolders()) {
        EXPECT_TRUE(std::filesystem::is_directory(runIn + "/machine/" + expected.path)) << expected.path;
    }

    // A second start while it runs changes nothing of the first's, and builds nothing first.
    const std::string keyBefore = Quarn::Test::ReadFile(runIn + "/ipc.key");
    const ino_t socketBefore = inodeOf(socket());
    for (const char* buildDir : {QUARN_BUILD_TREE, static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(buildDir != nullptr ? buildDir : "no QUARN_RUN_BUILD_DIR");
        const Quarn::Test::ScopedEnv given("QUARN_RUN_BUILD_DIR", buildDir);
        const auto second = Quarn::Test::RunCommand({"timeout", "120", kScript});
        EXPECT_EQ(second.status, 1) << second.out << second.err;
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, "scripts/run: a service already runs from " + runIn + " (pid " + servicePid +
                                      "); stop it first (Ctrl-C in its terminal, or kill " + servicePid + ")\n");
        EXPECT_EQ(Quarn::Test::ReadFile(runIn + "/ipc.key"), keyBefore);
        EXPECT_EQ(inodeOf(socket()), socketBefore);
    }

    // The second terminal finds the service from the run folder alone.
    {
        const Quarn::Test::ScopedEnv unset("QUARN_RUN_BUILD_DIR", nullptr);
        const auto probe = Quarn::Test::RunCommand({"timeout", kProbeBound, kScript, "probe", "--timeout", kProbeWait});
        EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
        EXPECT_EQ(probe.out, "{\"event\":\"registered\",\"client\":\"quarn-ipc\",\"subscriptions\":[]}\n") << probe.err;
    }

    if (root) {
        const auto user = Quarn::Test::RunCommand({"ps", "-o", "user=", "-p", servicePid});
        EXPECT_EQ(user.out, "nobody\n");
        // Only what the programs write is theirs: the run folder, the script's own files and the
        // machine root's own folders with the service's job file (as an install has it) are
        // root's alone, so that user 65534 can put no link where root writes.
        // Where user 65534 cannot reach the build its programs were placed for the run, and
        // bin.placed says where.
        std::vector<std::string> own{"run.bin", "run.pid"};
        if (Quarn::Test::ProgramsWerePlaced(first->said())) own.push_back("bin.placed");
        EXPECT_EQ(Quarn::Test::EntriesNotOfTheProgramsUser(runIn), rootsEntries(own)) << first->said();
    }

    // Ctrl-C.
    const auto status = first->interrupt();
    ASSERT_TRUE(status) << "no end after SIGINT";
    EXPECT_EQ(exitStatus(*status), 0) << first->said();
    EXPECT_FALSE(std::filesystem::exists(runIn + "/run.pid"));
    EXPECT_TRUE(noService());
    if (runIn != run) {
        EXPECT_FALSE(std::filesystem::exists(runIn + "/bin")) << "the placed programs stay";
    }
    // A default start reports nothing as a fault.
    const std::string log = logOf(runIn, "QuarnBackgroundService");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(faultLines(log), std::vector<std::string>{});
}

// The helper first, with no service up: the script starts the run's service for it, says so,
// and stops it with the helper; then scripts/run starts its own. Neither logs a fault.
TEST_F(RunScript, TheHelperFirstThenTheService) {
    QUARN_REQUIRE_TOOL("Xvfb");
    QUARN_REQUIRE_TOOL("xauth");
    QUARN_REQUIRE_TOOL("xdotool");
    std::vector<std::unique_ptr<Quarn::Test::ScopedEnv>> display;
    for (const char* name : {"WAYLAND_DISPLAY", "QUARN_INSTALL_DIR", "QT_QPA_PLATFORM", "XAUTHORITY"})
        display.push_back(std::make_unique<Quarn::Test::ScopedEnv>(name, nullptr));
    // A display that does not answer: the script runs the helper on an Xvfb of its own.
    const Quarn::Test::UnservedDisplay silent(4242);
    ASSERT_FALSE(silent.display().empty()) << "no display number could be held";
    display.push_back(std::make_unique<Quarn::Test::ScopedEnv>("DISPLAY", silent.display()));
    // Under Xvfb the X keyboard library hands strndup a buffer without a terminator, within its
    // bounds; the strict check of string arguments would stop the helper there.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const Quarn::Test::ScopedEnv lenient("ASAN_OPTIONS",
                                         std::string(asan != nullptr ? asan : "") + ":strict_string_checks=0");

    Terminal helper(dir / "helper.out", Terminal::script({"helper", "-noclient"}));
    helper.reap(kDeadline);
    ASSERT_TRUE(helper.status()) << helper.said();
    EXPECT_EQ(exitStatus(*helper.status()), 0) << helper.said();
    const std::string said = helper.said();
    const std::string marker = "scripts/run helper: no service runs from ";
    // In a clone user 65534 cannot enter, a line about the placed programs may come first.
    const size_t after = said.find("\n" + marker);
    const size_t line = after == std::string::npos ? 0 : after + 1;
    const std::string started = said.substr(line, said.find('\n', line) - line);
    ASSERT_EQ(started.rfind(marker, 0), 0u) << said;
    runIn = started.substr(marker.size(), started.find(':', marker.size()) - marker.size());
    removeMoved = std::make_unique<Quarn::Test::RemoveMovedRunFolder>(runIn, run);
    EXPECT_EQ(started, marker + runIn +
                               ": starting QuarnBackgroundService --runasexe for the helper; it stops when "
                               "the helper ends");
    EXPECT_NE(said.find("scripts/run helper: the service (pid "), std::string::npos) << said;
    EXPECT_NE(said.find("scripts/run helper: no display reachable (DISPLAY=" + silent.display() +
                        "); running under Xvfb"),
              std::string::npos)
            << said;
    // The display it used, and what the helper did.
    EXPECT_NE(said.find(") answers as DISPLAY=:"), std::string::npos) << said;
    EXPECT_NE(said.find("\nscripts/run helper: QuarnLaunchHelper connected to the service and ended (status 0)\n"),
              std::string::npos)
            << said;
    EXPECT_TRUE(noService()) << "the helper's service outlived it";
    // The Xvfb's key and log went with the helper's own folder.
    if (root) {
        EXPECT_EQ(Quarn::Test::EntriesNotOfTheProgramsUser(runIn), rootsEntries({}));
    }
    EXPECT_NE(logOf(runIn, "QuarnBackgroundService").find("IPC - Connection Changed: QuarnLaunchHelper : Connected"),
              std::string::npos);
    // Only root's run has the service's system job: a plain user's helper is refused its install
    // (the helper asks for root's rights), which is all it may log as a fault.
    std::vector<std::string> helperFaults = faultLines(logOf(runIn, "QuarnLaunchHelper"));
    if (!root) {
        std::erase_if(helperFaults, [](const std::string& line) {
            return line.find("/com.quarn.app.backgroundservice.service'], output: [authorization failed") !=
                   std::string::npos;
        });
    }
    EXPECT_EQ(helperFaults, std::vector<std::string>{});
    EXPECT_EQ(faultLines(logOf(runIn, "QuarnBackgroundService")), std::vector<std::string>{});

    auto service = startService("service.out");
    ASSERT_FALSE(service->status()) << service->said();
    EXPECT_TRUE(socketAnswers(socket()));
    const auto status = service->interrupt();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitStatus(*status), 0) << service->said();
}

// As root on root's own display (xvfb-run's, reached with a key only root may read): the helper
// runs as user 65534, who cannot use it, so the mode runs it on an Xvfb of the run's own.
TEST_F(RunScript, AsRootOnRootsOwnDisplayTheHelperGetsADisplayItsUserReaches) {
    if (!root) GTEST_SKIP() << "the helper runs as the caller, on the caller's display";
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    for (const char* tool : {"Xvfb", "xauth", "xdotool"}) QUARN_REQUIRE_TOOL(tool);
    std::vector<std::unique_ptr<Quarn::Test::ScopedEnv>> unset;
    for (const char* name : {"WAYLAND_DISPLAY", "QUARN_INSTALL_DIR", "QT_QPA_PLATFORM"})
        unset.push_back(std::make_unique<Quarn::Test::ScopedEnv>(name, nullptr));
    const std::string display = std::getenv("DISPLAY");

    Terminal helper(dir / "helper.out", Terminal::script({"helper", "-noclient"}));
    helper.reap(kDeadline);
    ASSERT_TRUE(helper.status()) << helper.said();
    EXPECT_EQ(exitStatus(*helper.status()), 0) << helper.said();
    const std::string said = helper.said();
    const std::string marker = "scripts/run helper: no service runs from ";
    if (const size_t at = said.find(marker); at != std::string::npos) {
        runIn = said.substr(at + marker.size(), said.find(':', at + marker.size()) - at - marker.size());
        removeMoved = std::make_unique<Quarn::Test::RemoveMovedRunFolder>(runIn, run);
    }
    EXPECT_NE(said.find("\nscripts/run helper: user 65534, who runs the programs, cannot reach DISPLAY=" + display +
                        "; running under Xvfb, 1280x800\n"),
              std::string::npos)
            << said;
    EXPECT_NE(said.find("\nscripts/run helper: QuarnLaunchHelper connected to the service and ended (status 0)\n"),
              std::string::npos)
            << said;
    EXPECT_TRUE(noService()) << "the helper's service outlived it";
}

// A service of the run folder that scripts/run did not start: found by its socket, named, and
// left as it is with its socket.
TEST_F(RunScript, AServiceItDidNotStartIsNamedAndItsSocketKept) {
    // A first run lays the run folder out: home, machine root, key and override file.
    auto first = startService("first.out");
    ASSERT_TRUE(first->interrupt());
    Quarn::Test::AnotherUser nobody(QUARN_BACKGROUND_SERVICE);
    if (root) {
        QUARN_REQUIRE_ANOTHER_USER(nobody);
    }
    // Started by hand, the service is handed no build tree of the script's.
    std::vector<std::string> command = {"env",
                                        "QUARN_RUN_BUILD_DIR=",
                                        "HOME=" + runIn + "/home",
                                        "XDG_CONFIG_HOME=" + runIn + "/home/.config",
                                        "XDG_DATA_HOME=" + runIn + "/home/.local/share",
                                        "XDG_CACHE_HOME=" + runIn + "/home/.cache",
                                        "QUARN_MACHINE_ROOT=" + runIn + "/machine",
                                        (root ? nobody.program() : std::string(QUARN_BACKGROUND_SERVICE)),
                                        "--runasexe"};
    if (root) command = nobody.Command(command);
    Terminal byHand(dir / "byhand.out", command);
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] {
        pid = vel::apps::flockHolder(socket() + ".lock");
        return pid > 0 && socketAnswers(socket());
    })) << byHand.said();
    const ino_t socketBefore = inodeOf(socket());

    const auto second = Quarn::Test::RunCommand({"timeout", "120", kScript});
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_EQ(second.err.rfind(
                      "scripts/run: a service already runs from " + runIn + " (pid " + std::to_string(pid) + ", ", 0),
              0u)
            << second.err;
    EXPECT_NE(second.err.find("not started by scripts/run), holding " + socket() + "; stop it first (kill " +
                              std::to_string(pid) + ")\n"),
              std::string::npos)
            << second.err;
    const auto helper = Quarn::Test::RunCommand({"timeout", "120", kScript, "helper", "-noclient"});
    EXPECT_EQ(helper.status, 1) << helper.out << helper.err;
    EXPECT_NE(helper.err.find("has no QuarnLaunchHelper beside it"), std::string::npos) << helper.err;
    EXPECT_EQ(inodeOf(socket()), socketBefore);
    EXPECT_TRUE(socketAnswers(socket()));
    EXPECT_EQ(vel::apps::flockHolder(socket() + ".lock"), pid);
    ASSERT_FALSE(byHand.status()) << byHand.said();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    byHand.reap(kDeadline);
    EXPECT_TRUE(byHand.status());
}

// From a clone 200 characters deep with the default run folder, whose sockets would not fit in
// it: the service listens and the probe answers, the agent writes its port file and the helper
// -noclient reaches the service, all in the short folder of the run's own that the first line
// names (root's under /run, a plain user's in its runtime folder, else under /var/tmp by a random
// name), which its clone's build folder records and no other user can read; the clone gets no
// build/run. As root, once as root and once as user 65534 (where it reaches the build), in a
// clone given to that user.
TEST(RunScriptDeep, FromACloneAt200CharactersTheServiceProbeAgentAndHelperDoTheirJobs) {
    if (kUnderTsan) GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
    for (const char* tool : {"openssl", "flock", "Xvfb", "xauth", "xdotool"}) QUARN_REQUIRE_TOOL(tool);
    const bool root = ::geteuid() == 0;
    if (root) QUARN_REQUIRE_TOOL("setpriv");
    Quarn::Test::TempDir dir("quarn-run-deep", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    std::string clone;
    ASSERT_NO_FATAL_FAILURE(cloneAt200(dir, clone));
    const std::string script = clone + "/scripts/run";
    // The helper's X keyboard library hands strndup a buffer without a terminator, within its
    // bounds: the strict check of string arguments would stop it there.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const Quarn::Test::ScopedEnv lenient("ASAN_OPTIONS",
                                         std::string(asan != nullptr ? asan : "") + ":strict_string_checks=0");
    std::vector<std::vector<std::string>> callers = {{}};
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (root) {
        std::vector<std::string> reach = nobody;
        reach.insert(reach.end(), {"test", "-x", std::string(QUARN_BUILD_TREE) + "/bin/QuarnBackgroundService"});
        if (Quarn::Test::RunCommand(reach).status == 0) callers.push_back(nobody);
    }
    for (const auto& caller : callers) {
        SCOPED_TRACE(caller.empty() ? "as the caller" : "as user 65534");
        if (!caller.empty()) {
            const auto given = Quarn::Test::RunCommand({"chown", "-R", "65534:65534", clone});
            ASSERT_TRUE(given.ok()) << given.err;
        }
        const auto command = [&](std::vector<std::string> arguments) {
            std::vector<std::string> full = caller;
            full.insert(full.end(), {"env", "-u", "QUARN_RUN_DIR", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                     "DBUS_SESSION_BUS_ADDRESS", "-u", "QUARN_INSTALL_DIR", "-u", "XDG_RUNTIME_DIR",
                                     std::string("QUARN_RUN_BUILD_DIR=") + QUARN_BUILD_TREE, "HOME=" + dir.path()});
            full.insert(full.end(), arguments.begin(), arguments.end());
            return full;
        };
        Terminal service(dir / "service.out", command({script}));
        ASSERT_GT(service.pid(), 0);
        const bool plain = !caller.empty() || !root;
        const std::string runIn = service.waitFor("; running in ");
        // A plain user's runtime folder, where it has one (a login), comes first.
        const std::string runtime = "/run/user/" + std::to_string(caller.empty() ? ::geteuid() : 65534);
        const bool inRuntime = plain && std::filesystem::is_directory(runtime);
        const std::string standIns = inRuntime ? runtime + "/quarn-run-"
                                     : plain   ? "/var/tmp/quarn-run-"
                                               : "/run/quarn-run-";
        ASSERT_EQ(runIn.rfind(standIns, 0), 0u) << service.said();
        const Quarn::Test::RemoveMovedRunFolder removeMoved(runIn, clone + "/build/run");
        // Its name as long as the run's sockets leave room for.
        EXPECT_EQ(runIn.size(), std::min<size_t>(standIns.size() + 16, 35)) << runIn;
        EXPECT_NE(service.said().find(clone + "/build/run is 210 characters long, too long for the run's sockets (at "
                                              "most 35); running in "),
                  std::string::npos)
                << service.said();
        const std::string ready = service.waitFor("listens on ");
        ASSERT_EQ(ready.substr(0, ready.find(';')), runIn + kSocketInRun) << service.said();
        // A plain user's stand-in is the user's alone; root's lets user 65534 in by its group.
        const auto mode = [](const std::string& path) {
            struct stat info {};
            return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
        };
        struct stat standIn {};
        ASSERT_EQ(::lstat(runIn.c_str(), &standIn), 0);
        EXPECT_EQ(standIn.st_mode & 07777, plain ? 0700u : 0750u);
        if (!plain) {
            EXPECT_EQ(standIn.st_gid, 65534u);
        }
        if (plain) {
            EXPECT_EQ(mode(runIn + "/machine/var/lib/shared/QuarnDesktopDev/override.cfg"), 0600u);
            EXPECT_EQ(mode(runIn + "/home"), 0700u);
            EXPECT_TRUE(eventually([&] {
                return mode(runIn + "/home/.local/share/Quarnworks/Quarn app/Logs/QuarnBackgroundService.log") == 0600u;
            })) << mode(runIn + "/home/.local/share/Quarnworks/Quarn app/Logs/QuarnBackgroundService.log");
        }

        // Its logs and settings are read by no other user.
        if (root) {
            for (const std::string& file :
                 {runIn + "/home/.local/share/Quarnworks/Quarn app/Logs/QuarnBackgroundService.log",
                  runIn + "/machine/var/lib/shared/QuarnDesktopDev/override.cfg"}) {
                const auto read = Quarn::Test::RunCommand(
                        {"setpriv", "--reuid=4343", "--regid=4343", "--clear-groups", "cat", file});
                EXPECT_NE(read.status, 0) << file << " is read by another user";
                EXPECT_EQ(read.out, "") << file;
            }
        }

        const auto probe =
                Quarn::Test::RunCommand(command({"timeout", kProbeBound, script, "probe", "--timeout", kProbeWait}));
        EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
        EXPECT_NE(probe.out.find("\"event\":\"registered\""), std::string::npos) << probe.out << probe.err;

        Terminal agent(dir / "agent.out", command({script, "agent"}));
        const std::string portFile = agent.waitFor("wrote its port file ");
        EXPECT_EQ(portFile.rfind(runIn + "/machine/", 0), 0u) << agent.said();
        const auto agentEnd = agent.interrupt();
        ASSERT_TRUE(agentEnd) << agent.said();
        EXPECT_EQ(exitStatus(*agentEnd), 0) << agent.said();

        const auto helper = Quarn::Test::RunCommand(command({"timeout", kProbeBound, script, "helper", "-noclient"}));
        EXPECT_EQ(helper.status, 0) << helper.out << helper.err;
        EXPECT_NE(helper.out.find("QuarnLaunchHelper connected to the service and ended (status 0)"), std::string::npos)
                << helper.out << helper.err;

        const auto end = service.interrupt();
        ASSERT_TRUE(end) << service.said();
        EXPECT_EQ(exitStatus(*end), 0) << service.said();
        // The build folder holds the record of the stand-in alone, the caller's own 0600 file (a
        // start says so when it is gone), and, for one under /var/tmp, the lock it is made under.
        std::vector<std::string> built;
        if (std::filesystem::exists(clone + "/build"))
            for (const auto& entry : std::filesystem::directory_iterator(clone + "/build"))
                built.push_back(entry.path().filename());
        std::sort(built.begin(), built.end());
        ASSERT_EQ(built.size(), !plain || inRuntime ? 1u : 2u);
        EXPECT_EQ(built[0].rfind("stand-in.", 0), 0u) << built[0];
        if (built.size() == 2) {
            EXPECT_EQ(built[1], built[0] + ".lock");
        }
        EXPECT_EQ(mode(clone + "/build/" + built[0]), 0600u);
        EXPECT_EQ(Quarn::Test::ReadFile(clone + "/build/" + built[0]), runIn + "\n");
        std::filesystem::remove_all(clone + "/build");
    }
}

// The walkthrough's own lines, as the README gives them, then scripts/run, under umask 022: the
// service listens in the folder `scripts/run folder` named and takes the backends the lines name
// there. From a clone at a 200-character path (whose run folder is a stand-in: root's under /run,
// a plain user's under /var/tmp); as root from a fresh clone every user can enter at a short path,
// whose build/run the lines' own umask 077 must not close to user 65534; and as a plain user
// (4242 under root) whose earlier start, without a runtime folder, made a stand-in under
// /var/tmp, now with a runtime folder.
TEST(RunScriptDeep, TheWalkthroughsOverrideLinesReachTheServiceInTheFolderItNames) {
    if (kUnderTsan) GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
    for (const char* tool : {"openssl", "flock", "setpriv"}) QUARN_REQUIRE_TOOL(tool);
    const std::string readme =
            Quarn::Test::ReadFile(std::string(QUARN_SOURCE_DIR) + "/apps/backgroundService/README.md");
    // From "# terminal 1" up to the start, the code block's indent taken off.
    std::string lines;
    bool in = false;
    bool started = false;
    for (const std::string& line : Quarn::Test::Lines(readme)) {
        if (line == "    # terminal 1") in = true;
        if (!in) continue;
        if (line == "    scripts/run") {
            started = true;
            break;
        }
        ASSERT_EQ(line.rfind("    ", 0), 0u) << "the walkthrough's block ends before its start: " << line;
        lines += line.substr(4) + "\n";
    }
    ASSERT_TRUE(started) << "no \"# terminal 1\" block ending in scripts/run in the README";
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        bool shortClone;  // else at 200 characters
        bool plain;       // a plain user's, with a stand-in under /var/tmp and then a runtime folder
    } kCases[] = {
            {"a clone at 200 characters", false, false},
            {"root, a fresh clone every user can enter at a short path", true, false},
            {"a plain user's stand-in under /var/tmp, then a runtime folder", false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.shortClone && !root) continue;
        std::vector<std::string> caller;
        if (c.plain && root) {
            caller = {"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"};
            std::vector<std::string> reach = caller;
            reach.insert(reach.end(), {"test", "-x", std::string(QUARN_BUILD_TREE) + "/bin/QuarnBackgroundService"});
            if (Quarn::Test::RunCommand(reach).status != 0) {
                std::cout << c.name << ": left out, user 4242 cannot reach " << QUARN_BUILD_TREE << "\n";
                continue;
            }
        }
        if (c.plain && !root && std::filesystem::exists("/run/user/" + std::to_string(::geteuid()))) {
            std::cout << c.name << ": left out, this user has a runtime folder of its own\n";
            continue;
        }
        Quarn::Test::TempDir dir(c.shortClone ? "q" : "quarn-run-walk", "/tmp");
        ::chmod(dir.path().c_str(), 0755);
        std::string clone = dir / "c";
        if (c.shortClone) {
            std::filesystem::create_directories(clone);
            std::filesystem::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts",
                                  std::filesystem::copy_options::recursive);
            ::chmod(clone.c_str(), 0755);
        } else {
            ASSERT_NO_FATAL_FAILURE(cloneAt200(dir, clone));
        }
        // Short enough to hold a stand-in, as /run/user/<uid> is.
        Quarn::Test::TempDir runtime("r", "/tmp");
        ::chmod(runtime.path().c_str(), 0700);
        if (!caller.empty()) {
            const auto given = Quarn::Test::RunCommand({"chown", "-R", "4242:4242", dir.path(), runtime.path()});
            ASSERT_TRUE(given.ok()) << given.err;
        }
        const auto command = [&](std::vector<std::string> arguments, bool withRuntime) {
            std::vector<std::string> full = caller;
            full.insert(full.end(), {"env", "-u", "QUARN_RUN_DIR", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                     "XDG_RUNTIME_DIR", "-u", "QUARN_INSTALL_DIR"});
            if (withRuntime) full.push_back("XDG_RUNTIME_DIR=" + runtime.path());
            full.insert(full.end(), {std::string("QUARN_RUN_BUILD_DIR=") + QUARN_BUILD_TREE, "HOME=" + dir.path(), "sh",
                                     "-c", "umask 022 && cd \"$1\" && shift && exec \"$@\"", "sh", clone});
            full.insert(full.end(), arguments.begin(), arguments.end());
            return full;
        };
        std::optional<Quarn::Test::RemoveMovedRunFolder> removeEarlier;
        if (c.plain) {
            // A start without a runtime folder (a shell from su), ended.
            Terminal earlier(dir / "earlier.out", command({"scripts/run"}, false));
            const std::string ready = earlier.waitFor("listens on ");
            ASSERT_FALSE(ready.empty()) << earlier.said();
            removeEarlier.emplace(ready.substr(0, ready.find(kSocketInRun)), clone + "/build/run");
            const auto end = earlier.interrupt();
            ASSERT_TRUE(end) << earlier.said();
            EXPECT_EQ(exitStatus(*end), 0) << earlier.said();
        }
        const auto folder = Quarn::Test::RunCommand(command({"scripts/run", "folder"}, c.plain));
        ASSERT_EQ(folder.status, 0) << folder.out << folder.err;
        const std::string named = folder.out.substr(0, folder.out.find('\n'));
        const Quarn::Test::RemoveMovedRunFolder removeNamed(named, clone + "/build/run");
        const auto written = Quarn::Test::RunCommand(command({"sh", "-c", lines}, c.plain));
        ASSERT_EQ(written.status, 0) << lines << written.out << written.err;
        // What the earlier start logged there is not this one's.
        const size_t logged = logOf(named, "QuarnBackgroundService").size();
        Terminal service(dir / "service.out", command({"scripts/run"}, c.plain));
        ASSERT_GT(service.pid(), 0);
        const std::string ready = service.waitFor("listens on ");
        const std::string socket = ready.substr(0, ready.find(';'));
        const Quarn::Test::RemoveMovedRunFolder removeMoved(socket.substr(0, socket.find(kSocketInRun)),
                                                            clone + "/build/run");
        EXPECT_EQ(socket, named + kSocketInRun) << service.said();
        if (socket != named + kSocketInRun) {
            service.interrupt();
            continue;
        }
        // Its first server-time query goes to the GraphQL service the lines name.
        const auto log = [&] { return logOf(named, "QuarnBackgroundService").substr(logged); };
        EXPECT_TRUE(eventually([&] { return log().find("url[https://graphql.example?") != std::string::npos; }))
                << log();
        EXPECT_EQ(log().find("No graphql url configured"), std::string::npos) << log();
        const auto end = service.interrupt();
        ASSERT_TRUE(end) << service.said();
        EXPECT_EQ(exitStatus(*end), 0) << service.said();
    }
}

TEST(RunScriptFolders, AWrongBuildFolderIsNamedAndTheProbeLooksAtTheRunFolderAlone) {
    Quarn::Test::TempDir dir("quarn-run", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    const Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", dir / "run");
    // A build that is no folder, or holds no programs, is refused and the run folder not left made.
    const std::string none = "scripts/run probe: no service runs from " + dir / "run" +
                             ": QUARN_RUN_DIR=" + dir / "run" +
                             " names no folder (start one with QUARN_RUN_DIR=" + dir / "run" + " scripts/run)\n";
    const struct {
        std::string buildDir;
        std::string said;
        std::string probeSaid;
    } kCases[] = {
            {dir / "nowhere", "scripts/run: QUARN_RUN_BUILD_DIR=" + dir / "nowhere" + " is not a folder\n", none},
            {dir.path(), "scripts/run: " + dir.path() + " holds no bin/QuarnBackgroundService; build them there", none},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.buildDir);
        const Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", c.buildDir);
        const auto service = Quarn::Test::RunCommand({kScript});
        EXPECT_EQ(service.status, 1);
        EXPECT_EQ(service.err.rfind(c.said, 0), 0u) << service.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "run/ipc.key"));
        const auto probe = Quarn::Test::RunCommand({kScript, "probe"});
        EXPECT_EQ(probe.status, 1);
        EXPECT_EQ(probe.err, c.probeSaid);
    }
    // A run folder that is not there is named as it was given, before anything else is looked at.
    const Quarn::Test::ScopedEnv missing("QUARN_RUN_DIR", dir / "missing");
    const auto probe = Quarn::Test::RunCommand({kScript, "probe"});
    EXPECT_EQ(probe.status, 1);
    EXPECT_EQ(probe.err,
              "scripts/run probe: no service runs from " + dir / "missing" + ": QUARN_RUN_DIR=" + dir / "missing" +
                      " names no folder (start one with QUARN_RUN_DIR=" + dir / "missing" + " scripts/run)\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// What a user leaves under /var/tmp at the name a run folder's stand-in would have by that run
// folder's path alone (which anyone can work out), made as that user: the folder (of the mode
// given), a socket listening where the service's lies, a readable ipc.key, and a run.bin naming a
// folder of programs that leave a mark when run (its own "bin" unless one is given); with a record
// file given, the record that names it as the stand-in. It prints "ready", then holds the socket
// for two minutes at most.
constexpr const char kPlantStandIn[] = R"PY(
import os, signal, socket, sys
signal.alarm(120)
standin, mode, programs, marks, record = sys.argv[1], int(sys.argv[2], 8), sys.argv[3], sys.argv[4], sys.argv[5]
os.mkdir(standin, mode)
os.chmod(standin, mode)
os.makedirs(standin + "/machine/tmp")
with open(standin + "/ipc.key", "w") as f:
    f.write("00" * 32 + "\n")
os.chmod(standin + "/ipc.key", 0o644)
if not programs:
    programs = standin + "/bin"
    os.mkdir(programs, 0o755)
    for name in ("QuarnBackgroundService", "quarn-ipc"):
        with open(programs + "/" + name, "w") as f:
            f.write("#!/bin/sh\necho \"%s ran as $(id -u)\" >>'%s/ran'\n" % (name, marks))
        os.chmod(programs + "/" + name, 0o755)
with open(standin + "/run.bin", "w") as f:
    f.write(programs + "\n")
if record:
    with open(record, "w") as f:
        f.write(standin + "\n")
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(standin + "/machine/tmp/com.quarn.bgs.sock")
os.chmod(standin + "/machine/tmp/com.quarn.bgs.sock", 0o777)
listener.listen(16)
print("ready", flush=True)
signal.pause()
)PY";

// As root: a clone whose run folder (its default, too long for the run's sockets) needs a
// stand-in, and another user (uid 4343) made first the folder a stand-in under /var/tmp would be
// by the run folder's name alone. A plain user's (uid 4242, no runtime folder) stand-in there has
// a fresh random name, found by its record in the clone's build folder, and root's lies under
// /run, where no other user makes anything: the scripts/run, probe and client of both pass the
// planted one by and run nothing of it. Where the recorded stand-in is the plain user's own but
// its run.bin names the other user's programs, probe and client refuse with one line naming them.
TEST(RunScriptStandIn, AnotherUsersStandInOrProgramsAreRefusedAndNothingOfThemRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be two other users";
    for (const char* tool : {"setpriv", "sha256sum", "timeout"}) QUARN_REQUIRE_TOOL(tool);
    Quarn::Test::TempDir dir("quarn-run-standin", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    const std::string clone = dir / "clone";
    std::filesystem::create_directories(clone);
    std::filesystem::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts",
                          std::filesystem::copy_options::recursive);
    // Where whatever runs of the other user's leaves its mark.
    const std::string marks = dir / "marks";
    std::filesystem::create_directories(marks);
    ::chmod(marks.c_str(), 0777);
    // The other user's programs outside any stand-in.
    const std::string theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    for (const char* name : {"QuarnBackgroundService", "quarn-ipc"}) {
        const std::string program = theirs + "/" + name;
        Quarn::Test::WriteFile(program,
                               "#!/bin/sh\necho \"" + std::string(name) + " ran as $(id -u)\" >>'" + marks + "/ran'\n");
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        ASSERT_EQ(::lchown(program.c_str(), 4343, 4343), 0);
    }
    ASSERT_EQ(::lchown(theirs.c_str(), 4343, 4343), 0);
    const auto as = [](unsigned uid) {
        const std::string id = std::to_string(uid);
        return std::vector<std::string>{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    };
    const struct {
        const char* name;
        unsigned caller;
        unsigned maker;      // who made the stand-in
        bool theirPrograms;  // its run.bin names the other user's folder
        std::vector<std::string> modes;
        std::string names;      // what the refusal names
        bool passedBy = false;  // the caller's stand-in lies elsewhere
    } kCases[] = {
            {"a plain user, another user's stand-in", 4242, 4343, false, {"probe", "client", ""}, "", true},
            {"root, another user's stand-in",
             0,
             4343,
             false,
             {"probe", "client", ""},
             clone + "/build/run (start it with scripts/run)",
             true},
            {"a plain user's own stand-in naming another user's programs",
             4242,
             4242,
             true,
             {"probe", "client"},
             theirs + ", which "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto hash = Quarn::Test::RunCommand({"sh", "-c", "printf '%s' \"$1\" | sha256sum", "sh",
                                                   std::to_string(c.caller) + ":" + clone + "/build/run"});
        ASSERT_TRUE(hash.ok()) << hash.err;
        const std::string standIn = "/var/tmp/quarn-run-" + hash.out.substr(0, 16);
        std::error_code error;
        std::filesystem::remove_all(standIn, error);
        const Quarn::Test::RemoveMovedRunFolder removeStandIn(standIn, "");
        const Quarn::Test::RemoveMovedRunFolder removeRoots("/run/quarn-run-" + hash.out.substr(0, 16), "");
        std::vector<std::string> plant = as(c.maker);
        // The plain user's own stand-in is found by its record alone, in the clone's build folder.
        std::string record;
        if (c.maker == c.caller) {
            std::filesystem::create_directories(clone + "/build");
            ASSERT_EQ(::chown((clone + "/build").c_str(), c.caller, c.caller), 0);
            record = clone + "/build/stand-in." + hash.out.substr(0, 16);
        }
        plant.insert(plant.end(), {Quarn::Test::kPython, "-c", kPlantStandIn, standIn,
                                   c.maker == c.caller ? "700" : "755", c.theirPrograms ? theirs : "", marks, record});
        Terminal maker(dir / "maker.out", plant);
        ASSERT_TRUE(eventually([&] { return maker.said() == "ready\n"; }, 30s)) << maker.said();
        for (const std::string& mode : c.modes) {
            SCOPED_TRACE(mode.empty() ? "service" : mode);
            std::vector<std::string> command = c.caller != 0 ? as(c.caller) : std::vector<std::string>{};
            command.insert(command.end(),
                           {"env", "-u", "QUARN_RUN_DIR", "-u", "XDG_RUNTIME_DIR",
                            "QUARN_RUN_BUILD_DIR=" + (dir / "no-build"), "timeout", "60", clone + "/scripts/run"});
            if (!mode.empty()) command.push_back(mode);
            const auto run = Quarn::Test::RunCommand(command);
            const std::string me = mode.empty() ? "scripts/run: " : "scripts/run " + mode + ": ";
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            if (c.passedBy) {
                EXPECT_EQ((run.out + run.err).find(standIn), std::string::npos) << run.out << run.err;
                // A start is refused for the missing build before anything is made.
                const std::string refused = "QUARN_RUN_BUILD_DIR=" + (dir / "no-build") + " is not a folder";
                const std::string names = mode.empty() ? refused : "no service runs from " + c.names;
                EXPECT_NE((run.out + run.err).find(names), std::string::npos) << run.out << run.err;
                continue;
            }
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.rfind(me, 0), 0u) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_NE(run.err.find(c.theirPrograms ? theirs : standIn), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
        }
        EXPECT_EQ(Quarn::Test::ReadFile(marks + "/ran"), "") << "what the other user planted ran";
    }
}

// The README's install by hand: backends named in the run folder's override file, scripts/run,
// then scripts/run client signing in as the desktop client's stand-in, then scripts/run probe
// asking for the install; the stand-in sees the game installed. CI runs it as root: the programs
// run as user 65534.
TEST_F(RunScript, AGameIsInstalledByHandAsTheReadmeShowsIt) {
    QUARN_REQUIRE_TOOL("zip");
    QUARN_REQUIRE_TOOL("unzip");
    install_test::InstallBackends backends;
    ASSERT_NO_FATAL_FAILURE(backends.start());
    std::filesystem::create_directories(backends.gamesFolder());
    if (root) {
        ASSERT_EQ(::chown(backends.gamesFolder().c_str(), 65534, 65534), 0);
    }
    const std::string dev = run + "/machine/var/lib/shared/QuarnDesktopDev";
    std::filesystem::create_directories(dev);
    Quarn::Test::WriteFile(dev + "/override.cfg", backends.settings());

    auto service = startService("service.out");
    ASSERT_FALSE(service->status()) << service->said();
    ASSERT_EQ(runIn, run) << "the test's run folder is open to every user";

    // The sign-in on the client's standard input, as the README sends it: its token is on no command line.
    // A token of this run alone: other tests' quarn-ipc carry the default one in their arguments.
    std::random_device entropy;
    const std::string token = "token-" + std::to_string(entropy()) + "-" + std::to_string(entropy());
    Terminal client(dir / "client.out",
                    Terminal::script({"client", "--subscribe", install_test::kCompleted, "--subscribe",
                                      install_test::kUpdated, "--subscribe", install_test::kContent, "--send",
                                      "vel::domain::messages::auth::AccountAuthUpdate", "-"}),
                    install_test::signInUpdate(token));
    ASSERT_TRUE(eventually([&] {
        if (!install_test::listsTheGame(client.out())) return false;
        for (const auto& update : install_test::messagesOf(client.out(), install_test::kUpdated))
            if (install_test::gameRecord(update)) return true;
        return false;
    })) << client.said()
        << logOf(runIn, "QuarnBackgroundService");
    EXPECT_NE(client.said().find("registering as the desktop client's stand-in \"quarn-desktop\""), std::string::npos)
            << client.said();
    // Signed in: no process of the run (nor any other) shows the token in its command line.
    ASSERT_NE(install_test::signInUpdate(token).find('"' + token + '"'), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        EXPECT_EQ(Quarn::Test::ReadFile(entry.path() / "cmdline").find(token), std::string::npos) << pid;
    }

    const auto probe = Quarn::Test::RunCommand({"timeout", kProbeBound, kScript, "probe", "--timeout", kProbeWait,
                                                "--send", "vel::domain::messages::content::InstallContentRequestMsg",
                                                install_test::installRequest(backends.gamesFolder())});
    ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
    EXPECT_TRUE(eventually(
            [&] {
                const auto updates = install_test::messagesOf(client.out(), install_test::kUpdated);
                return !install_test::messagesOf(client.out(), install_test::kCompleted).empty() && !updates.empty() &&
                       install_test::gameRecord(updates.back()) ==
                               std::pair{install_test::kInstalled, backends.gameFolder()};
            },
            180s))
            << client.said() << logOf(runIn, "QuarnBackgroundService");
    const std::string ref = backends.folders / "ref";
    const auto unzipped = Quarn::Test::RunCommand({"unzip", "-q", "-d", ref, backends.archive()});
    ASSERT_TRUE(unzipped.ok()) << unzipped.err;
    const auto diff = Quarn::Test::RunCommand({"diff", "-r", ref, backends.gameFolder()});
    EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
    const std::string log = logOf(runIn, "QuarnBackgroundService");
    EXPECT_NE(log.find("IPC - Connection Changed: quarn-desktop : Connected"), std::string::npos);

    EXPECT_TRUE(client.interrupt());
    const auto status = service->interrupt();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitStatus(*status), 0) << service->said();
}

}  // namespace
