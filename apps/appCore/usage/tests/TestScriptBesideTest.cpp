// scripts/test's build beside the tests, run from a clone of scripts/ with a cmake and a ctest of
// the test's own: the first pass's tests last until the test ends them, and the next pass's build
// beside them is a real Ninja whose commands burn CPU, each in a process group of its own (as Ninja
// runs a compile) with a child in another one (timeout's). The memory available is what the test
// writes in the file QUARN_MEMINFO names.

#include <quarn/test/RunningChild.h>
#include <quarn/test/TestKit.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct BuildProcess {
    pid_t parent = 0;
    char state = 0;
    uint64_t cpu = 0;  // utime + stime, in clock ticks
    std::string name;
};

// Every process /proc shows now; one that ends during the walk is none.
std::map<pid_t, BuildProcess> processTable() {
    std::map<pid_t, BuildProcess> table;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        const std::string stat = Quarn::Test::wholeFile(file);
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream fields(stat.substr(close + 1));
        BuildProcess process;
        process.name = stat.substr(open + 1, close - open - 1);
        long skipped = 0;
        uint64_t user = 0, system = 0;
        fields >> process.state >> process.parent;
        for (int i = 0; i < 9; ++i) fields >> skipped;  // pgrp ... cmajflt
        if (!(fields >> user >> system)) continue;
        process.cpu = user + system;
        table[static_cast<pid_t>(std::stol(pid))] = process;
    }
    return table;
}

// Polls the condition once a second until it holds, within the wait for what a test caused: a walk
// of /proc costs, and many copies of this test on a few CPUs would starve the build they watch.
bool slowlyUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + Quarn::Test::kEventWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1s);
    }
    return true;
}

// The processes below root (not root itself), from one walk.
std::map<pid_t, BuildProcess> below(const std::map<pid_t, BuildProcess>& table, pid_t root) {
    std::map<pid_t, BuildProcess> found;
    std::set<pid_t> parents = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, process] : table) {
            if (parents.count(process.parent) != 0 && parents.insert(pid).second) {
                found[pid] = process;
                grew = true;
            }
        }
    }
    return found;
}

class TestScriptBeside : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(clone);
        fs::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts", fs::copy_options::recursive);
        for (const char* step :
             {"install-deps", "check-format", "check-includes", "check-telemetry-routes", "check-links"})
            Quarn::Test::WriteFile(clone + "/scripts/" + step, "#!/bin/sh\nexit 0\n");
        fs::create_directories(dir / "tools");
        fs::create_directories(dir / "home");
        fs::create_directories(work);
        // Records each call; a build runs Ninja in the preset's folder of the work folder, if any.
        Quarn::Test::WriteFile(dir / "tools/cmake",
                               "#!/bin/sh\n"
                               "echo \"cmake $*\" >>\"$WORK/calls\"\n"
                               "build=0 preset= jobs=1\n"
                               "while [ $# -gt 0 ]; do\n"
                               "  case \"$1\" in\n"
                               "    --build) build=1 ;;\n"
                               "    --preset) preset=\"$2\"; shift ;;\n"
                               "    -j) jobs=\"$2\"; shift ;;\n"
                               "  esac\n"
                               "  shift\n"
                               "done\n"
                               "[ \"$build\" = 1 ] && [ -d \"$WORK/ninja-$preset\" ] || exit 0\n"
                               "ninja -C \"$WORK/ninja-$preset\" -j \"$jobs\" >/dev/null\n");
        // The tsan pass's tests last until the file tests-end is there (at most 3 minutes); its
        // options are read from the real ctest's help.
        const std::string ctestHelp = "[ \"$1\" = --help ] && exec '" + Quarn::Test::FindTool("ctest") + "' --help\n";
        Quarn::Test::WriteFile(dir / "tools/ctest",
                               "#!/bin/sh\n" + ctestHelp +
                                       "echo \"ctest $*\" >>\"$WORK/calls\"\n"
                                       "if [ \"$2\" = tsan ]; then\n"
                                       "  i=0\n"
                                       "  while [ ! -e \"$WORK/tests-end\" ] && [ $i -lt 1800 ]; do\n"
                                       "    sleep 0.1\n"
                                       "    i=$((i + 1))\n"
                                       "  done\n"
                                       "fi\n"
                                       "echo \"ctest ended $2\" >>\"$WORK/calls\"\n");
        for (const char* tool : {"cmake", "ctest"}) ::chmod((dir / "tools/" + tool).c_str(), 0755);
        // Three commands that use CPU (about a seventh of one each, a short-lived sleep started
        // every round) until the file done is there, at most 5 minutes.
        fs::create_directories(work + "/ninja-test");
        Quarn::Test::WriteFile(work + "/burn.sh",
                               "timeout 300 sh -c 'while [ ! -e \"$1\" ]; do\n"
                               "  i=0\n"
                               "  while [ $i -lt 40000 ]; do i=$((i + 1)); done\n"
                               "  sleep 0.2\n"
                               "done' burn \"$WORK/done\" && touch \"$1\"\n");
        Quarn::Test::WriteFile(work + "/ninja-test/build.ninja",
                               "rule burn\n  command = /bin/sh " + work +
                                       "/burn.sh $out\n"
                                       "build a: burn\nbuild b: burn\nbuild c: burn\n");
        setAvailable(16384);
    }
    void TearDown() override {
        end();
        if (mPid <= 0) return;
        if (!Quarn::Test::WaitUntil([&] { return ended(); }, 60s)) {
            for (const auto& [pid, process] : below(processTable(), mPid)) ::kill(pid, SIGKILL);
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
    }

    void setAvailable(int mib) {
        Quarn::Test::WriteFile(work + "/meminfo.new",
                               "MemTotal: 33554432 kB\nMemAvailable: " + std::to_string(mib * 1024) + " kB\n");
        fs::rename(work + "/meminfo.new", work + "/meminfo");
    }
    // The tests and the builds' commands end.
    void end() {
        Quarn::Test::WriteFile(work + "/done", "");
        Quarn::Test::WriteFile(work + "/tests-end", "");
    }
    void start(const std::vector<std::string>& arguments) {
        std::vector<std::string> args = {clone + "/scripts/test"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const std::vector<std::string> env = {"PATH=" + (dir / "tools") + ":/usr/local/bin:/usr/bin:/bin",
                                              "HOME=" + (dir / "home"),
                                              "TMPDIR=" + dir.path(),
                                              "WORK=" + work,
                                              "QUARN_JOBS=3",
                                              "QUARN_RELEASE_TESTS=0",
                                              "QUARN_MEMINFO=" + work + "/meminfo",
                                              "CCACHE_MAXSIZE=1G"};
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(::posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    bool ended() {
        if (mPid <= 0) return true;
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) != mPid) return false;
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        mPid = -1;
        return true;
    }
    int waitForEnd() {
        EXPECT_TRUE(Quarn::Test::WaitUntil([&] { return ended(); }, Quarn::Test::kEventWait))
                << "scripts/test never ended:\n"
                << Quarn::Test::ReadFile(output);
        return mStatus;
    }
    bool called(const std::string& start) const {
        for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(work + "/calls")))
            if (line.rfind(start, 0) == 0) return true;
        return false;
    }
    // The build beside the tests: Ninja's parent (the cmake), Ninja and everything below it; none
    // before Ninja runs.
    std::map<pid_t, BuildProcess> build() const {
        const auto table = processTable();
        const auto all = below(table, mPid);
        for (const auto& [pid, process] : all) {
            if (process.name != "ninja") continue;
            auto found = below(table, pid);
            found[pid] = process;
            const auto parent = table.find(process.parent);
            if (parent != table.end()) found[parent->first] = parent->second;
            return found;
        }
        return {};
    }
    // The commands' loops: the children of timeout.
    static std::map<pid_t, BuildProcess> burners(const std::map<pid_t, BuildProcess>& build) {
        std::map<pid_t, BuildProcess> found;
        for (const auto& [pid, process] : build) {
            const auto parent = build.find(process.parent);
            if (parent != build.end() && parent->second.name == "timeout") found[pid] = process;
        }
        return found;
    }
    static bool allStopped(const std::map<pid_t, BuildProcess>& build) {
        for (const auto& [pid, process] : build)
            if (process.state != 'T' && process.state != 'Z') return false;
        return !build.empty();
    }
    // No process of the build gains CPU time over two seconds, the build read twice.
    void expectNoneGains() {
        const auto first = build();
        ASSERT_EQ(burners(first).size(), 3u);
        std::this_thread::sleep_for(2s);
        const auto second = build();
        for (const auto& [pid, process] : first) {
            const auto later = second.find(pid);
            if (later == second.end()) continue;
            EXPECT_EQ(later->second.cpu, process.cpu)
                    << process.name << " " << pid << " (state " << later->second.state << ") ran while paused";
        }
    }

    Quarn::Test::TempDir dir{"quarn-test-beside"};
    const std::string clone = dir / "clone";
    const std::string work = dir / "work";
    const std::string output = dir / "output.txt";
    pid_t mPid = -1;
    int mStatus = -1;
};

// Short of memory, every running command of the build beside the tests stops, not only the
// build's own process group, and goes on once the memory is back; the tests' end, while paused,
// ends the paused build at once and carries it on in the foreground.
TEST_F(TestScriptBeside, APauseForMemoryStopsEveryCommandOfTheBuildAndResumesThem) {
    QUARN_REQUIRE_TOOL("ninja");
    QUARN_REQUIRE_TOOL("timeout");
    start({});
    // The build starts after half a minute of memory readings.
    ASSERT_TRUE(slowlyUntil([&] { return burners(build()).size() == 3; })) << Quarn::Test::ReadFile(output);
    ASSERT_TRUE(called("ctest --preset tsan")) << Quarn::Test::ReadFile(work + "/calls");
    ASSERT_FALSE(called("ctest ended tsan"));

    setAvailable(1000);
    slowlyUntil([&] { return allStopped(build()); });
    expectNoneGains();
    if (HasFailure()) return;
    const auto paused = burners(build());

    setAvailable(16384);
    EXPECT_TRUE(slowlyUntil([&] {
        const auto now = burners(build());
        for (const auto& [pid, process] : paused) {
            const auto later = now.find(pid);
            if (later == now.end() || later->second.cpu <= process.cpu) return false;
        }
        return true;
    })) << "the build's commands were not resumed";

    setAvailable(1000);
    slowlyUntil([&] { return allStopped(build()); });
    expectNoneGains();
    end();
    EXPECT_EQ(waitForEnd(), 0) << Quarn::Test::ReadFile(output);
    const std::string said = Quarn::Test::ReadFile(output);
    EXPECT_NE(said.find("scripts/test: the build beside the tests was paused 2 times for memory, every process of it "
                        "stopped"),
              std::string::npos)
            << said;
    EXPECT_TRUE(called("ctest --preset test"));
    for (const auto& [pid, process] : paused) {
        EXPECT_TRUE(Quarn::Test::WaitUntil([pid = pid] { return ::kill(pid, 0) != 0; }, 60s))
                << "command " << pid << " outlived the run";
    }
}

// With --test-load, ctest starts no test while the load is above it: a build beside the tests
// would hold them all back, so the next pass neither configures nor builds until they end, and
// the run says why.
TEST_F(TestScriptBeside, UnderATestLoadNothingBuildsBesideTheTests) {
    QUARN_REQUIRE_TOOL("ctest");
    start({"--test-load", "4"});
    ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return called("ctest --preset tsan"); }, Quarn::Test::kEventWait))
            << Quarn::Test::ReadFile(output);
    // The build beside would configure at once.
    Quarn::Test::WaitUntil([&] { return called("cmake --preset test"); }, 5s);
    end();
    EXPECT_EQ(waitForEnd(), 0) << Quarn::Test::ReadFile(output);
    const std::vector<std::string> calls = Quarn::Test::Lines(Quarn::Test::ReadFile(work + "/calls"));
    bool testing = false;
    for (const std::string& call : calls) {
        if (call.rfind("ctest --preset tsan", 0) == 0) {
            EXPECT_NE(call.find("--test-load 4"), std::string::npos) << call;
            testing = true;
        }
        if (call == "ctest ended tsan") testing = false;
        if (testing) {
            EXPECT_EQ(call.find("preset test"), std::string::npos) << "beside the tests: " << call;
        }
    }
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cmake --build --preset test -j 3"), calls.end());
    const std::string said = Quarn::Test::ReadFile(output);
    EXPECT_NE(said.find("scripts/test: no test build beside these tests: it would keep the load above what "
                        "--test-load takes, so no test would start; it builds after them\n"),
              std::string::npos)
            << said;
}

// A build folder that was there is one that was configured: what a ctest run of nothing leaves
// (its Testing/ alone) is removed with the folder the pass makes, a configured one is kept.
TEST_F(TestScriptBeside, AFolderACtestRunOfNothingLeftIsNoBuildFolderThatWasThere) {
    fs::create_directories(clone + "/build/tsan/Testing/Temporary");
    Quarn::Test::WriteFile(clone + "/build/tsan/Testing/Temporary/LastTest.log", "");
    fs::create_directories(clone + "/build/test");
    Quarn::Test::WriteFile(clone + "/build/test/CMakeCache.txt", "");
    end();
    start({});
    EXPECT_EQ(waitForEnd(), 0) << Quarn::Test::ReadFile(output);
    EXPECT_FALSE(fs::exists(clone + "/build/tsan")) << Quarn::Test::ReadFile(output);
    EXPECT_TRUE(fs::exists(clone + "/build/test/CMakeCache.txt")) << Quarn::Test::ReadFile(output);
}

// A build folder that is a link (to another disk, say) was there, configured or not: it is kept,
// and so is what it names.
TEST_F(TestScriptBeside, ABuildFolderThatIsALinkWasThere) {
    fs::create_directories(clone + "/build");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", clone + "/build/tsan");
    end();
    start({});
    EXPECT_EQ(waitForEnd(), 0) << Quarn::Test::ReadFile(output);
    EXPECT_TRUE(fs::is_symlink(clone + "/build/tsan")) << Quarn::Test::ReadFile(output);
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere")) << Quarn::Test::ReadFile(output);
}

}  // namespace
