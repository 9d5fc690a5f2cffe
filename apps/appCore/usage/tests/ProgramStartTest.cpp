// Every program of the install folder and every script as a newcomer first meets them: --help
// prints the usage and ends with 0, an option they do not know prints it and ends with 2, and
// neither writes a file (fresh home, XDG and machine folders stay empty) nor starts a process
// (strace sees no program started but the one itself). The scripts run from a clone of only
// scripts/, which must hold nothing else afterwards.

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What the programs see: the folders of the test, and the sanitizers' settings of the run.
std::vector<std::string> freshEnvironment(const Quarn::Test::TempDir& dir) {
    std::vector<std::string> env = {"env",
                                    "-i",
                                    "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "HOME=" + (dir / "home"),
                                    "XDG_CONFIG_HOME=" + (dir / "config"),
                                    "XDG_DATA_HOME=" + (dir / "data"),
                                    "XDG_CACHE_HOME=" + (dir / "cache"),
                                    "XDG_STATE_HOME=" + (dir / "state"),
                                    "XDG_RUNTIME_DIR=" + (dir / "runtime"),
                                    "QUARN_MACHINE_ROOT=" + (dir / "machine"),
                                    "TMPDIR=" + (dir / "tmp")};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

const std::vector<std::string> kFolders = {"home", "config", "data", "cache", "state", "runtime", "machine", "tmp"};

void makeFolders(const Quarn::Test::TempDir& dir) {
    for (const std::string& folder : kFolders) fs::create_directories(dir / folder);
}

// The entries below the folders, which must be none.
std::vector<std::string> written(const Quarn::Test::TempDir& dir) {
    std::vector<std::string> found;
    for (const std::string& folder : kFolders) {
        for (const auto& entry : fs::recursive_directory_iterator(dir / folder)) found.push_back(entry.path());
    }
    return found;
}

struct Outcome {
    Quarn::Test::CommandResult result;
    std::vector<std::string> started;  // the programs strace saw started, the first one the command
};

// The command under the fresh environment, then once more under strace (LeakSanitizer cannot run
// traced), which names every program started.
Outcome runFresh(const Quarn::Test::TempDir& dir, const std::vector<std::string>& command) {
    Outcome run;
    std::vector<std::string> argv = {"timeout", "120"};
    const auto env = freshEnvironment(dir);
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), command.begin(), command.end());
    run.result = Quarn::Test::RunCommand(argv);

    const std::string trace = dir / "trace.txt";
    argv = {"timeout", "120"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("ASAN_OPTIONS=detect_leaks=0");
    argv.insert(argv.end(), {"strace", "-f", "-qq", "-e", "trace=execve,execveat", "-e", "signal=none", "-o", trace});
    argv.insert(argv.end(), command.begin(), command.end());
    (void)Quarn::Test::RunCommand(argv);
    for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(trace))) {
        // '<pid> execve("<path>", [...]) = 0'; a failed look-up on PATH ends in "= -1 ENOENT".
        const size_t open = line.find("(\"");
        if (open == std::string::npos || line.find(") = 0") == std::string::npos) continue;
        const size_t close = line.find('"', open + 2);
        run.started.push_back(fs::path(line.substr(open + 2, close - open - 2)).filename());
    }
    fs::remove(trace);
    return run;
}

TEST(ProgramStart, EveryProgramInBinAnswersHelpAndAnUnknownOptionWithNothingDone) {
    QUARN_REQUIRE_TOOL("strace");
    // Every program the build puts in the install folder, by the name its usage line gives.
    const std::set<std::string> kPrograms = {
            "QuarnBackgroundAgent",    "QuarnBackgroundService", "QuarnCefSubProcess", "QuarnCrashReporter",
            "QuarnDestager",           "QuarnLaunchHelper",      "QuarnUpdater",       "quarn-ipc",
            "quarn-permission-repair", "quarn-zel-demo",         "quarn-zel-host"};
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(QUARN_BIN_DIR)) {
        // A shared library the build places there (libZel.so) is executable but no program.
        if (entry.path().extension() == ".so") continue;
        if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0)
            present.insert(entry.path().filename());
    }
    EXPECT_EQ(present, kPrograms) << "a program of bin/ is missing from the table, or the table names one no more";

    for (const std::string& program : present) {
        const std::string path = std::string(QUARN_BIN_DIR) + "/" + program;
        const struct {
            const char* argument;
            int status;
        } kCases[] = {{"--help", 0}, {"--no-such-option", 2}};
        for (const auto& c : kCases) {
            SCOPED_TRACE(program + " " + c.argument);
            Quarn::Test::TempDir dir("quarn-start");
            makeFolders(dir);
            const Outcome run = runFresh(dir, {path, c.argument});
            EXPECT_EQ(run.result.status, c.status) << run.result.out << run.result.err;
            if (c.status == 0) {
                EXPECT_EQ(run.result.out.rfind("usage: " + program + " ", 0), 0u) << run.result.out;
            } else {
                EXPECT_NE(run.result.err.find("usage: " + program + " "), std::string::npos) << run.result.err;
                EXPECT_EQ(run.result.out, "");
                EXPECT_NE(run.result.err.find("--no-such-option"), std::string::npos) << run.result.err;
            }
            EXPECT_EQ(written(dir), std::vector<std::string>{});
            EXPECT_EQ(run.started, std::vector<std::string>{program});
        }
    }
}

// The scripts as a fresh clone has them: scripts/ alone.
class ScriptStart : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(clone);
        fs::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts", fs::copy_options::recursive);
    }
    // Everything in the clone but scripts/.
    std::vector<std::string> beside() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(clone))
            if (entry.path().filename() != "scripts") found.push_back(entry.path());
        return found;
    }

    Quarn::Test::TempDir dir{"quarn-scripts"};
    const std::string clone = dir / "clone";
};

TEST_F(ScriptStart, EveryScriptAnswersHelpAndAnUnknownOptionBeforeItDoesAnything) {
    QUARN_REQUIRE_TOOL("strace");
    // What a script that goes on to work starts first; none of them may run.
    const std::set<std::string> kWork = {"cmake",      "ninja", "ccache",       "c++", "g++",     "cc1plus", "apt-get",
                                         "dpkg-query", "sudo",  "clang-format", "git", "openssl", "setpriv"};
    std::vector<std::string> scripts;
    for (const auto& entry : fs::directory_iterator(clone + "/scripts")) scripts.push_back(entry.path().filename());
    std::sort(scripts.begin(), scripts.end());
    ASSERT_GE(scripts.size(), 10u);
    for (const std::string& script : scripts) {
        for (const auto& [argument, status] : {std::pair{"--help", 0}, std::pair{"--no-such-option", 2}}) {
            SCOPED_TRACE("scripts/" + script + " " + argument);
            makeFolders(dir);
            const Outcome run = runFresh(dir, {clone + "/scripts/" + script, argument});
            EXPECT_EQ(run.result.status, status) << run.result.out << run.result.err;
            const std::string& usage = status == 0 ? run.result.out : run.result.err;
            EXPECT_NE(usage.find("usage: scripts/" + script), std::string::npos) << usage;
            if (status != 0) {
                EXPECT_EQ(run.result.out, "");
            }
            for (const std::string& started : run.started) EXPECT_EQ(kWork.count(started), 0u) << started;
            EXPECT_EQ(beside(), std::vector<std::string>{});
            EXPECT_EQ(written(dir), std::vector<std::string>{});
        }
    }
}

TEST_F(ScriptStart, CheckLinksWithoutABuildSaysWhatItNeedsAndLeavesNothing) {
    const auto run = Quarn::Test::RunCommand({clone + "/scripts/check-links"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err,
              "scripts/check-links: build/test is no configured build folder (no CMakeCache.txt); configure one "
              "first, e.g. cmake --preset test, then run scripts/check-links build/test\n");
    EXPECT_EQ(beside(), std::vector<std::string>{});
}

// The options scripts/run checks for each program are the ones the program's usage lists.
TEST(RunScriptOptions, EachModeTakesWhatItsProgramTakes) {
    const auto script = Quarn::Test::RunCommand({std::string(QUARN_SOURCE_DIR) + "/scripts/run", "--help"});
    ASSERT_EQ(script.status, 0) << script.err;
    const auto listed = [&](const std::string& mode) {
        std::set<std::string> names;
        for (const std::string& line : Quarn::Test::Lines(script.out)) {
            if (line.rfind("  " + mode + ":", 0) != 0) continue;
            std::string word;
            for (std::istringstream words(line.substr(mode.size() + 3)); words >> word;) {
                if (word.back() == '=') word.pop_back();
                names.insert(word);
            }
        }
        return names;
    };
    const auto usageOf = [](const std::string& program) {
        const auto help = Quarn::Test::RunCommand({std::string(QUARN_BIN_DIR) + "/" + program, "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        std::set<std::string> names;
        for (const std::string& line : Quarn::Test::Lines(help.out)) {
            if (line.rfind("  --", 0) != 0) continue;
            const std::string name = line.substr(4, line.find(' ', 4) - 4);
            if (name != "help") names.insert(name);
        }
        return names;
    };
    EXPECT_EQ(listed("service"), usageOf("QuarnBackgroundService"));
    EXPECT_EQ(listed("agent"), usageOf("QuarnBackgroundAgent"));
    EXPECT_EQ(listed("helper"), usageOf("QuarnLaunchHelper"));
}

}  // namespace
