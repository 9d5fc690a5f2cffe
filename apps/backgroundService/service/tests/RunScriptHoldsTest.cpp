// scripts/run holds what it starts: every mode hands SIGTERM and SIGINT, sent to the script alone
// or to its group, to its program at each moment (building, starting, running) and ends with the
// program's status, leaving nothing it started; a program that ended is not mistaken for the
// process that took its pid; and its X server is its own, never another user's on a number it
// could take. The programs are stand-ins (QUARN_RUN_BUILD_DIR) that mark what they get, except
// where the real ones meet the other user's X servers.

#include <quarn/test/RunFolder.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Named: the unity build puts this file beside the other run-script tests.
namespace run_script_holds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

const std::string kScript = std::string(QUARN_SOURCE_DIR) + "/scripts/run";

// A stand-in of every program the modes run, by the name it is started as. Each holds a lock on
// <marks>/alive.<name> while it (or anything it started) runs, writes <marks>/started.<name>, and
// on SIGTERM, SIGINT or SIGHUP writes the signal's number to <marks>/signal.<name> and ends with 7.
// The service listens on the run's socket, holding its lock, when QUARN_TEST_LISTEN=1, and ends by
// itself with 7 once <marks>/go is there; the overlay's host writes its ready file.
constexpr const char kStandIn[] = R"PY(#!/usr/bin/python3
import fcntl, os, signal, socket, sys, time
name = os.path.basename(sys.argv[0])
if "--help" in sys.argv:
    print("Version: 1.0.0")
    sys.exit(0)
marks = os.environ["QUARN_TEST_MARKS"]
alive = os.open(os.path.join(marks, "alive." + name), os.O_WRONLY | os.O_CREAT, 0o666)
fcntl.flock(alive, fcntl.LOCK_EX)
os.set_inheritable(alive, True)

def mark(kind, text):
    with open(os.path.join(marks, kind + "." + name + ".part"), "w") as f:
        f.write(text)
    os.rename(os.path.join(marks, kind + "." + name + ".part"), os.path.join(marks, kind + "." + name))

def stop(number, frame):
    mark("signal", str(number))
    os._exit(7)

for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(number, stop)
if name == "quarn-zel-host":
    ready = sys.argv[sys.argv.index("--ready-file") + 1]
    open(ready, "w").close()
listener = None
if name == "QuarnBackgroundService" and os.environ.get("QUARN_TEST_LISTEN") == "1":
    path = os.environ["QUARN_MACHINE_ROOT"] + "/tmp/com.quarn.bgs.sock"
    lock = os.open(path + ".lock", os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    listener.settimeout(0.05)
mark("started", str(os.getpid()))
end = time.monotonic() + 300
while time.monotonic() < end:
    if listener is not None:
        try:
            listener.accept()[0].close()
        except OSError:
            pass
        if os.path.exists(os.path.join(marks, "go")):
            sys.exit(7)
    else:
        time.sleep(0.05)
)PY";

// A build tree of stand-ins.
void makeStandIns(const std::string& build) {
    fs::create_directories(build + "/bin");
    for (const char* name : {"QuarnBackgroundService", "quarn-ipc", "QuarnBackgroundAgent", "QuarnLaunchHelper",
                             "QuarnCrashReporter", "quarn-zel-host", "quarn-zel-demo"}) {
        Quarn::Test::WriteFile(build + "/bin/" + name, kStandIn);
        ::chmod((build + "/bin/" + name).c_str(), 0755);
    }
    Quarn::Test::WriteFile(build + "/bin/QuarnCrashReporter_res.rcc", "");
    Quarn::Test::WriteFile(build + "/bin/libZel.so", "");
}

// A program the test starts in a process group of its own (so that the group can be signalled),
// its output in a file.
class Started {
public:
    Started(const std::vector<std::string>& command, const std::string& out) : mOut(out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> argv;
        for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&mPid, argv[0], &actions, &attributes, argv.data(), environ) != 0) mPid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started() {
        if (mPid > 0 && !mStatus) {
            ::kill(-mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    pid_t pid() const { return mPid; }
    std::string said() const { return Quarn::Test::ReadFile(mOut); }
    // The status as the shell gives it, once it ended within the bound.
    std::optional<int> wait(std::chrono::steady_clock::duration bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!mStatus && mPid > 0) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (std::chrono::steady_clock::now() >= end) {
                break;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return mStatus;
    }

private:
    std::string mOut;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

bool eventually(const std::function<bool()>& condition, std::chrono::steady_clock::duration bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// The stand-ins whose lock is still held: they, or something they started, still run.
std::vector<std::string> stillAlive(const std::string& marks) {
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator(marks)) {
        const std::string name = entry.path().filename();
        if (name.rfind("alive.", 0) != 0) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) held.push_back(name.substr(6));
        ::close(fd);
    }
    return held;
}

// The processes whose environment holds the word (QUARN_TEST_MARKS=<marks>): what the script
// started, its X server and bus among them.
std::vector<std::string> processesWith(const std::string& word) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environment = Quarn::Test::ReadFile(entry.path() / "environ");
        if (environment.find(word + '\0') == std::string::npos) continue;
        std::string comm = Quarn::Test::ReadFile(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        found.push_back(pid + " " + comm);
    }
    return found;
}

struct Moment {
    const char* name;
    std::vector<std::string> arguments;  // scripts/run's
    const char* awaited;                 // the stand-in whose start marks the moment
    bool listens = false;                // the service listens (its moment begins at "listens on")
    bool building = false;               // no build given: the stand-in cmake builds
    int status = 7;                      // the mode's status after the signal
    bool bySignal = false;               // its own program had not started: the signal's status
};

class RunScriptSignals : public ::testing::Test {
protected:
    void SetUp() override {
        if (kUnderTsan) GTEST_SKIP() << "the stand-ins run under the script alone; once is enough";
        for (const char* tool : {"Xvfb", "xdotool"}) QUARN_REQUIRE_TOOL(tool);
        ::chmod(dir.path().c_str(), 0755);
        makeStandIns(build);
        // A clone whose first step installs nothing, and a cmake that builds until it is stopped.
        fs::create_directories(clone);
        fs::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts", fs::copy_options::recursive);
        Quarn::Test::WriteFile(clone + "/scripts/install-deps", "#!/bin/sh\nexit 0\n");
        ::chmod((clone + "/scripts/install-deps").c_str(), 0755);
        fs::create_directories(dir / "tools");
        const std::string cmake = dir / "tools/cmake";
        fs::copy_file(build + "/bin/QuarnBackgroundService", cmake);
        ::chmod(cmake.c_str(), 0755);
    }

    Quarn::Test::TempDir dir{"quarn-run-signals", "/tmp"};
    const std::string build = dir / "build";
    const std::string clone = dir / "clone";
};

TEST_F(RunScriptSignals, EveryModeEndsOnSigtermOrSigintAtEachMomentWithItsProgramsStatusLeavingNothing) {
    const Moment kMoments[] = {
            {"building", {}, "cmake", false, true},
            {"the service starting", {}, "QuarnBackgroundService"},
            {"the service listening", {}, "QuarnBackgroundService", true},
            {"the agent running", {"agent"}, "QuarnBackgroundAgent"},
            {"the helper's service starting", {"helper", "-noclient"}, "QuarnBackgroundService", false, false, 7, true},
            {"the helper running", {"helper", "-noclient"}, "QuarnLaunchHelper", true},
            {"the crash reporter running", {"crash-reporter"}, "QuarnCrashReporter"},
            // The overlay ends with the game's status (the host's where the game's is 0).
            {"the overlay's game running", {"overlay"}, "quarn-zel-demo"},
    };
    const struct {
        int number;
        bool group;
    } kSignals[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}, {SIGINT, true}};
    int index = 0;
    for (const Moment& moment : kMoments) {
        for (const auto& sent : kSignals) {
            const std::string name = std::string(moment.name) + ", " + (sent.number == SIGTERM ? "SIGTERM" : "SIGINT") +
                                     (sent.group ? " to the script's group" : " to the script alone");
            SCOPED_TRACE(name);
            const std::string marks = dir / ("marks-" + std::to_string(index));
            // Short: the agent's socket lies deep in it.
            const std::string run = dir / ("r" + std::to_string(index));
            ++index;
            fs::create_directories(marks);
            ::chmod(marks.c_str(), 0777);
            std::vector<std::string> command = {"env",
                                                "-u",
                                                "QUARN_RUN_BUILD_DIR",
                                                "-u",
                                                "DISPLAY",
                                                "-u",
                                                "WAYLAND_DISPLAY",
                                                "-u",
                                                "DBUS_SESSION_BUS_ADDRESS",
                                                "-u",
                                                "XDG_RUNTIME_DIR",
                                                "QUARN_TEST_MARKS=" + marks,
                                                "QUARN_TEST_LISTEN=" + std::string(moment.listens ? "1" : "0"),
                                                "QUARN_RUN_DIR=" + run};
            if (moment.building) {
                command.push_back("PATH=" + (dir / "tools") + ":/usr/local/bin:/usr/bin:/bin");
            } else {
                command.push_back("QUARN_RUN_BUILD_DIR=" + build);
            }
            command.push_back(clone + "/scripts/run");
            command.insert(command.end(), moment.arguments.begin(), moment.arguments.end());
            Started script(command, dir / "script.out");
            ASSERT_GT(script.pid(), 0);
            const std::string started = marks + "/started." + moment.awaited;
            const auto reached = [&] {
                return fs::exists(started) &&
                       (!moment.listens || moment.awaited != std::string("QuarnBackgroundService") ||
                        script.said().find("listens on ") != std::string::npos);
            };
            // Or the script's end, which fails at once.
            ASSERT_TRUE(eventually([&] { return reached() || script.wait(0s); }, Quarn::Test::kEventWait) && reached())
                    << "awaited " << started << "\n"
                    << script.said();
            ASSERT_EQ(::kill(sent.group ? -script.pid() : script.pid(), sent.number), 0);
            // Within seconds; a minute is the bound of a loaded machine.
            const auto status = script.wait(60s);
            EXPECT_TRUE(status) << "no end after the signal\n" << script.said();
            if (!status) continue;
            EXPECT_EQ(*status, moment.bySignal ? 128 + sent.number : moment.status) << script.said();
            // One line says how the signal ended it.
            const std::string signalName = sent.number == SIGTERM ? "SIGTERM" : "SIGINT";
            const auto lines = Quarn::Test::Lines(script.said());
            EXPECT_EQ(
                    std::count_if(lines.begin(), lines.end(),
                                  [&](const std::string& line) { return line.find(signalName) != std::string::npos; }),
                    1)
                    << script.said();
            EXPECT_EQ(Quarn::Test::ReadFile(marks + "/signal." + moment.awaited), std::to_string(sent.number))
                    << "the program got the signal\n"
                    << script.said();
            EXPECT_EQ(stillAlive(marks), std::vector<std::string>{}) << script.said();
            EXPECT_EQ(processesWith("QUARN_TEST_MARKS=" + marks), std::vector<std::string>{}) << script.said();
            // The own X server's key goes with it.
            std::vector<std::string> keys;
            for (const auto& entry : fs::recursive_directory_iterator(run))
                if (entry.path().filename() == "Xauthority") keys.push_back(entry.path());
            EXPECT_EQ(keys, std::vector<std::string>{});
        }
    }
}

// A program that answers on the run's socket without the service's lock (a listener of the
// caller's own): scripts/run and scripts/run probe each name it, its pid included, in one line and
// start nothing.
TEST_F(RunScriptSignals, AListenerWithoutAServiceIsNamedAsWhatItIs) {
    const std::string run = dir / "r";
    fs::create_directories(run + "/machine/tmp");
    const std::string marks = dir / "marks";
    fs::create_directories(marks);
    ::chmod(marks.c_str(), 0777);
    Quarn::Test::WriteFile(run + "/ipc.key", std::string(64, '0') + "\n");
    Started listener({Quarn::Test::kPython, "-c",
                      "import os, socket, sys, time\n"
                      "s = socket.socket(socket.AF_UNIX)\n"
                      "s.bind(sys.argv[1])\n"
                      "s.listen(16)\n"
                      "print('ready', flush=True)\n"
                      "time.sleep(120)\n",
                      run + "/machine/tmp/com.quarn.bgs.sock"},
                     dir / "listener.out");
    ASSERT_TRUE(eventually([&] { return listener.said() == "ready\n" || listener.wait(0s); }, 30s) &&
                listener.said() == "ready\n")
            << "awaited the listener\n"
            << listener.said();
    for (const char* mode : {"", "probe"}) {
        SCOPED_TRACE(*mode ? mode : "service");
        std::vector<std::string> command = {"env",
                                            "QUARN_RUN_DIR=" + run,
                                            "QUARN_RUN_BUILD_DIR=" + build,
                                            "QUARN_TEST_MARKS=" + marks,
                                            "timeout",
                                            "60",
                                            kScript};
        if (*mode) command.push_back(mode);
        const auto result = Quarn::Test::RunCommand(command);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(run + "/machine/tmp/com.quarn.bgs.sock answers, but no service holds its lock (pid " +
                                  std::to_string(listener.pid())),
                  std::string::npos)
                << result.err;
    }
    EXPECT_EQ(stillAlive(marks), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(marks + "/started.QuarnBackgroundService"));
}

// Beside a running service whose install folder holds no agent and no helper (its run.bin names
// it): the agent runs from the build given, and the helper is refused as missing there.
TEST_F(RunScriptSignals, AProgramMissingBesideTheRunningServiceIsNamedMissing) {
    const std::string run = dir / "r";
    const std::string marks = dir / "marks";
    fs::create_directories(marks);
    ::chmod(marks.c_str(), 0777);
    const std::string alone = dir / "alone";
    makeStandIns(alone);
    for (const char* name : {"QuarnBackgroundAgent", "QuarnLaunchHelper"}) fs::remove(alone + "/bin/" + name);
    const auto command = [&](const std::string& given, std::vector<std::string> arguments) {
        std::vector<std::string> full = {"env",
                                         "-u",
                                         "DISPLAY",
                                         "QUARN_RUN_DIR=" + run,
                                         "QUARN_RUN_BUILD_DIR=" + given,
                                         "QUARN_TEST_MARKS=" + marks,
                                         "QUARN_TEST_LISTEN=1",
                                         kScript};
        full.insert(full.end(), arguments.begin(), arguments.end());
        return full;
    };
    Started service(command(alone, {}), dir / "service.out");
    ASSERT_TRUE(eventually([&] { return service.said().find("listens on ") != std::string::npos || service.wait(0s); },
                           Quarn::Test::kEventWait) &&
                !service.wait(0s))
            << "awaited the service\n"
            << service.said();
    const std::string bin = Quarn::Test::Lines(Quarn::Test::ReadFile(run + "/run.bin")).at(0);

    Started agent(command(build, {"agent"}), dir / "agent.out");
    EXPECT_TRUE(eventually([&] { return fs::exists(marks + "/started.QuarnBackgroundAgent") || agent.wait(0s); },
                           Quarn::Test::kEventWait) &&
                !agent.wait(0s))
            << "awaited the agent of the build given\n"
            << agent.said();
    ::kill(agent.pid(), SIGINT);
    EXPECT_EQ(agent.wait(60s), std::optional<int>(7)) << agent.said();

    const auto helper = Quarn::Test::RunCommand(command(build, {"helper", "-noclient"}));
    EXPECT_EQ(helper.status, 1) << helper.out << helper.err;
    EXPECT_EQ(std::count(helper.err.begin(), helper.err.end(), '\n'), 1) << helper.err;
    EXPECT_NE(helper.err.find("has no QuarnLaunchHelper beside it in " + bin), std::string::npos) << helper.err;

    ::kill(service.pid(), SIGINT);
    EXPECT_EQ(service.wait(60s), std::optional<int>(7)) << service.said();
}

// In a pid namespace of its own (pid 1 of it): scripts/run's service, a stand-in that listens,
// ends by itself with 7; once the script has reaped it, another process takes its pid (through
// ns_last_pid) and stays. The script reports the service's own status and ends, and sends that
// process nothing. It prints the script's status, then "impostor took <pid>" or why it could not,
// then what the impostor got.
constexpr const char kTakeThePid[] = R"PY(
import os, signal, subprocess, sys, time
script, marks, out = sys.argv[1], sys.argv[2], sys.argv[3]
signal.alarm(280)
with open(out, "w") as said:
    run = subprocess.Popen(["/usr/bin/env", "QUARN_TEST_LISTEN=1", "QUARN_TEST_MARKS=" + marks, script],
                           stdout=said, stderr=said, stdin=subprocess.DEVNULL)
started = os.path.join(marks, "started.QuarnBackgroundService")
end = time.monotonic() + 120
while time.monotonic() < end and ("listens on " not in open(out).read() or not os.path.exists(started)):
    if run.poll() is not None:
        sys.exit("the script ended first")
    time.sleep(0.05)
pid = int(open(started).read())
impostor = [sys.executable, "-c",
            "import signal, sys, time\n"
            "def got(n, f):\n"
            "    open(sys.argv[1], 'a').write('%d\\n' % n)\n"
            "for n in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):\n"
            "    signal.signal(n, got)\n"
            "time.sleep(200)\n", os.path.join(marks, "impostor.got")]
open(os.path.join(marks, "go"), "w").close()
# Once it is reaped its number is free: the next process made here gets it.
end = time.monotonic() + 120
while os.path.exists("/proc/%d" % pid) and time.monotonic() < end:
    time.sleep(0.01)
took = None
for _ in range(2000):
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(pid - 1))
    other = subprocess.Popen(impostor)
    if other.pid == pid:
        took = other
        break
    other.kill()
    other.wait()
try:
    status = run.wait(timeout=120)
except subprocess.TimeoutExpired:
    status = "none"
    run.kill()
    run.wait()
print("status", status)
print("impostor took %d" % pid if took else "no impostor")
if took:
    time.sleep(1)
    took.kill()
    took.wait()
try:
    print("impostor got", open(os.path.join(marks, "impostor.got")).read().split())
except OSError:
    print("impostor got []")
)PY";

TEST(RunScriptPids, AProgramThatEndedIsNotTakenForTheProcessThatGotItsPid) {
    if (kUnderTsan) GTEST_SKIP() << "the stand-ins run under the script alone; once is enough";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a pid namespace and its ns_last_pid";
    QUARN_REQUIRE_TOOL("unshare");
    Quarn::Test::TempDir dir("quarn-run-pids", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    const std::string build = dir / "build";
    makeStandIns(build);
    const std::string marks = dir / "marks";
    fs::create_directories(marks);
    ::chmod(marks.c_str(), 0777);
    const std::string out = dir / "script.out";
    const auto run = Quarn::Test::RunCommand(
            {"timeout", "290", "env", "QUARN_RUN_DIR=" + (dir / "run"), "QUARN_RUN_BUILD_DIR=" + build, "unshare",
             "--pid", "--fork", "--mount-proc", Quarn::Test::kPython, "-c", kTakeThePid, kScript, marks, out});
    ASSERT_EQ(run.status, 0) << run.out << run.err << Quarn::Test::ReadFile(out);
    const auto lines = Quarn::Test::Lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out << run.err;
    EXPECT_EQ(lines[0], "status 7") << Quarn::Test::ReadFile(out);
    ASSERT_EQ(lines[1].rfind("impostor took ", 0), 0u) << "the pid was not taken, the test proves nothing\n" << run.out;
    EXPECT_EQ(lines[2], "impostor got []") << "the script signalled the process that took its service's pid";
}

// Another user's (uid 4343) X servers without access control (-ac) and without lock files
// (-displayfd makes none), on the lowest free display numbers, where the run's own server
// (-displayfd) looks first, and on the number a script of old took (100 + its pid % 30000), and
// the overlay and helper modes without a display, of a plain user (uid 4242) and of root: no
// client of the run connects to them (their -audit 4 logs name every client), and the run names
// a display of its own. Each run has a /dev/shm of its own (a mount namespace), where the
// overlay's game leaves its user's flags block as a real run does.
TEST(RunScriptDisplays, AnotherUsersXServersOnTheNumbersItCouldTakeGetNoClientOfTheRun) {
    if (kUnderTsan) GTEST_SKIP() << "Qt and QtDBus in the helper are not built for ThreadSanitizer";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be two other users";
    for (const char* tool : {"setpriv", "unshare", "Xvfb", "xdotool", "xwd"}) QUARN_REQUIRE_TOOL(tool);
    Quarn::Test::TempDir dir("quarn-run-displays", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    const auto as = [](unsigned uid) {
        if (uid == 0) return std::vector<std::string>{};
        const std::string id = std::to_string(uid);
        return std::vector<std::string>{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    };
    // The overlay mode ends with the game's status, which LeakSanitizer would make 1 for the
    // overlay windows the demo never frees.
    const std::string asan = Quarn::Test::lenientAsanOptions() + ":detect_leaks=0";
    std::vector<unsigned> callers = {0};
    {
        std::vector<std::string> reach = as(4242);
        reach.insert(reach.end(), {"test", "-x", std::string(QUARN_BUILD_TREE) + "/bin/QuarnLaunchHelper"});
        if (Quarn::Test::RunCommand(reach).status == 0) callers.push_back(4242);
    }
    const std::vector<std::vector<std::string>> kModes = {{"overlay"}, {"helper", "-noclient"}};
    int index = 0;
    for (const unsigned caller : callers) {
        for (const auto& mode : kModes) {
            SCOPED_TRACE((caller == 0 ? std::string("root, ") : "uid 4242, ") + mode.front());
            const std::string own = dir / ("caller-" + std::to_string(index++));
            fs::create_directories(own);
            ASSERT_EQ(::chown(own.c_str(), caller, caller), 0);
            // Root's is open to user 65534, who runs the helper's programs.
            ::chmod(own.c_str(), caller == 0 ? 0755 : 0700);
            // The script waits, its pid known, until the other user's servers are up.
            const std::string ownShm = "mount -t tmpfs -o mode=1777,size=16m tmpfs /dev/shm && exec \"$@\"";
            std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private",
                                                "sh",      "-c",      ownShm,          "sh"};
            const std::vector<std::string> user = as(caller);
            command.insert(command.end(), user.begin(), user.end());
            command.insert(command.end(),
                           {"sh",
                            "-c",
                            "echo $$ >\"$1\"; i=0; while [ ! -e \"$2\" ] && [ $i -lt 2400 ]; do sleep 0.05; "
                            "i=$((i + 1)); done; shift 2; exec \"$@\"",
                            "sh",
                            own + "/pid",
                            own + "/go",
                            "env",
                            "-u",
                            "DISPLAY",
                            "-u",
                            "WAYLAND_DISPLAY",
                            "-u",
                            "XAUTHORITY",
                            "-u",
                            "XDG_RUNTIME_DIR",
                            "-u",
                            "QUARN_INSTALL_DIR",
                            "-u",
                            "QT_QPA_PLATFORM",
                            "-u",
                            "DBUS_SESSION_BUS_ADDRESS",
                            asan,
                            "HOME=" + own,
                            std::string("QUARN_RUN_BUILD_DIR=") + QUARN_BUILD_TREE,
                            "QUARN_RUN_DIR=" + own + "/run",
                            kScript});
            command.insert(command.end(), mode.begin(), mode.end());
            Started script(command, dir / "script.out");
            ASSERT_GT(script.pid(), 0);
            ASSERT_TRUE(
                    eventually([&] { return !Quarn::Test::ReadFile(own + "/pid").empty() || script.wait(0s); }, 30s) &&
                    !Quarn::Test::ReadFile(own + "/pid").empty())
                    << "awaited the script's pid\n"
                    << script.said();
            const int pid = std::stoi(Quarn::Test::ReadFile(own + "/pid"));
            // The first three take the lowest numbers free as they start, the last the script's
            // old one; each says its number on its standard output once it listens.
            // Ended by SIGTERM on every way out, so that each removes its sockets.
            struct Servers {
                std::vector<std::unique_ptr<Started>> list;
                bool end() {
                    for (const auto& server : list)
                        if (!server->wait(0s)) ::kill(server->pid(), SIGTERM);
                    bool ended = true;
                    for (const auto& server : list) ended = server->wait(30s).has_value() && ended;
                    return ended;
                }
                ~Servers() { end(); }
            } theirs;
            std::map<int, std::string> taken;  // number: the server's log
            for (int server = 0; server < 4; ++server) {
                const std::string display = server < 3 ? "" : ":" + std::to_string(100 + pid % 30000);
                if (!display.empty() && fs::exists("/tmp/.X" + display.substr(1) + "-lock")) continue;
                const std::string base = dir / ("theirs-" + std::to_string(index) + "-" + std::to_string(server));
                Quarn::Test::WriteFile(base + ".log", "");
                ASSERT_EQ(::chown((base + ".log").c_str(), 4343, 4343), 0);
                std::vector<std::string> command = as(4343);
                command.insert(command.end(),
                               {"sh", "-c",
                                "exec Xvfb $2 -displayfd 1 -ac -audit 4 -nolisten tcp -screen 0 1280x800x24 2>>\"$1\"",
                                "sh", base + ".log", display});
                auto started = std::make_unique<Started>(command, base + ".number");
                std::string number;
                const auto reported = [&] {
                    std::smatch found;
                    const std::string out = started->said();
                    if (!std::regex_search(out, found, std::regex("^([0-9]+)\n"))) return false;
                    number = found[1].str();
                    return true;
                };
                const bool up = eventually([&] { return reported() || started->wait(0s).has_value(); }, 30s);
                if (!up || started->wait(0s) || !reported()) continue;
                taken.emplace(std::stoi(number), base + ".log");
                theirs.list.push_back(std::move(started));
            }
            ASSERT_FALSE(theirs.list.empty()) << "no number was free for the other user's servers";
            Quarn::Test::WriteFile(own + "/go", "");
            if (mode.front() == "overlay") {
                EXPECT_TRUE(eventually(
                        [&] {
                            return script.said().find("overlay: screenshot ") != std::string::npos ||
                                   script.wait(0s).has_value();
                        },
                        Quarn::Test::kEventWait))
                        << script.said();
                ::kill(script.pid(), SIGINT);
            }
            const auto status = script.wait(Quarn::Test::kEventWait);
            ASSERT_TRUE(status) << "no end\n" << script.said();
            EXPECT_EQ(*status, 0) << script.said();
            std::smatch used;
            const std::string said = script.said();
            ASSERT_TRUE(std::regex_search(said, used, std::regex("answers as DISPLAY=:([0-9]+);"))) << said;
            EXPECT_EQ(taken.count(std::stoi(used[1].str())), 0u) << said;
            EXPECT_TRUE(theirs.end()) << "the other user's servers did not end on SIGTERM";
            for (const auto& [number, file] : taken) {
                const std::string log = Quarn::Test::ReadFile(file);
                EXPECT_EQ(log.find(" connected from "), std::string::npos) << ":" << number << "\n" << log << said;
            }
        }
    }
}

}  // namespace
}  // namespace run_script_holds
