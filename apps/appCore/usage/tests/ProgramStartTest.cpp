// Every program of the install folder and every script as a newcomer first meets them: --help
// (-help, -h) prints the usage and ends with 0, an option they do not know or a stray word prints
// it and ends with 2, and neither writes a file (fresh home, XDG and machine folders stay empty,
// and strace sees no file made, opened for writing, removed or renamed anywhere) nor starts a
// process or connects (strace sees no program started but the one itself). The scripts run from
// a clone of only scripts/, which must hold nothing else afterwards.

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What the programs see: the folders under the folder given (the test's), and the sanitizers'
// settings of the run.
std::vector<std::string> freshEnvironment(const std::string& dir) {
    std::vector<std::string> env = {"env",
                                    "-i",
                                    "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "HOME=" + dir + "/home",
                                    "XDG_CONFIG_HOME=" + dir + "/config",
                                    "XDG_DATA_HOME=" + dir + "/data",
                                    "XDG_CACHE_HOME=" + dir + "/cache",
                                    "XDG_STATE_HOME=" + dir + "/state",
                                    "XDG_RUNTIME_DIR=" + dir + "/runtime",
                                    "QUARN_MACHINE_ROOT=" + dir + "/machine",
                                    "TMPDIR=" + dir + "/tmp"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

const std::vector<std::string> kFolders = {"home", "config", "data", "cache", "state", "runtime", "machine", "tmp"};

void makeFolders(const std::string& dir) {
    for (const std::string& folder : kFolders) fs::create_directories(dir + "/" + folder);
}

// The entries below the folders, which must be none.
std::vector<std::string> written(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& folder : kFolders) {
        for (const auto& entry : fs::recursive_directory_iterator(dir + "/" + folder)) found.push_back(entry.path());
    }
    return found;
}

// Every program the build puts in the install folder, by the name its usage line gives.
const std::set<std::string> kPrograms = {
        "QuarnBackgroundAgent",    "QuarnBackgroundService", "QuarnCefSubProcess", "QuarnCrashReporter",
        "QuarnDestager",           "QuarnLaunchHelper",      "QuarnUpdater",       "quarn-ipc",
        "quarn-permission-repair", "quarn-zel-demo",         "quarn-zel-host"};

struct Outcome {
    Quarn::Test::CommandResult result;
    std::vector<std::string> started;  // the programs strace saw started, the first one the command
    std::vector<std::string> changes;  // the calls strace saw write, make, remove or connect anything
};

// A traced call that changes something outside the process: a file opened for writing or made, a
// name made, removed or renamed, a connection. Failed calls change nothing; the standard streams'
// /dev files are no change.
bool changesSomething(const std::string& line) {
    static const std::vector<std::string> kNaming = {
            "mkdir",    "mkdirat",   "unlink",   "unlinkat", "rename",  "renameat", "renameat2",
            "symlink",  "symlinkat", "link",     "linkat",   "rmdir",   "truncate", "chmod",
            "fchmodat", "chown",     "fchownat", "mknod",    "mknodat", "bind",     "connect"};
    const size_t open = line.find('(');
    const size_t space = line.find(' ');
    if (open == std::string::npos || space == std::string::npos || space > open) return false;
    const std::string call = line.substr(space + 1, open - space - 1);
    // "... = -1 ENOENT (...)": it failed.
    const size_t result = line.rfind(" = ");
    if (result != std::string::npos && line.compare(result + 3, 2, "-1") == 0) return false;
    if (line.find("/dev/null") != std::string::npos || line.find("\"/dev/tty") != std::string::npos) return false;
    if (call == "open" || call == "openat" || call == "creat")
        return call == "creat" || line.find("O_WRONLY") != std::string::npos ||
               line.find("O_RDWR") != std::string::npos || line.find("O_CREAT") != std::string::npos;
    return std::find(kNaming.begin(), kNaming.end(), call) != kNaming.end();
}

// The command under the fresh environment, then once more under strace (LeakSanitizer cannot run
// traced), which names every program started.
Outcome runFresh(const Quarn::Test::TempDir& dir, const std::vector<std::string>& command) {
    Outcome run;
    std::vector<std::string> argv = {"timeout", "120"};
    const auto env = freshEnvironment(dir.path());
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), command.begin(), command.end());
    run.result = Quarn::Test::RunCommand(argv);

    const std::string trace = dir / "trace.txt";
    argv = {"timeout", "120"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("ASAN_OPTIONS=detect_leaks=0");
    argv.insert(argv.end(), {"strace", "-f", "-qq", "-e",
                             "trace=execve,execveat,open,openat,creat,mkdir,mkdirat,unlink,unlinkat,rename,renameat,"
                             "renameat2,symlink,symlinkat,link,linkat,rmdir,truncate,chmod,fchmodat,chown,fchownat,"
                             "mknod,mknodat,bind,connect",
                             "-e", "signal=none", "-o", trace});
    argv.insert(argv.end(), command.begin(), command.end());
    (void)Quarn::Test::RunCommand(argv);
    for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(trace))) {
        if (changesSomething(line)) run.changes.push_back(line);
        // '<pid> execve("<path>", [...]) = 0'; a failed look-up on PATH ends in "= -1 ENOENT".
        const size_t open = line.find("(\"");
        if (open == std::string::npos || line.find(") = 0") == std::string::npos) continue;
        const size_t close = line.find('"', open + 2);
        run.started.push_back(fs::path(line.substr(open + 2, close - open - 2)).filename());
    }
    fs::remove(trace);
    return run;
}

TEST(ProgramStart, EveryProgramInBinAnswersHelpAnUnknownOptionAndAStrayWordWithNothingDone) {
    QUARN_REQUIRE_TOOL("strace");
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(QUARN_BIN_DIR)) {
        // A shared library the build places there (libZel.so) is executable but no program.
        if (entry.path().extension() == ".so") continue;
        if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0)
            present.insert(entry.path().filename());
    }
    EXPECT_EQ(present, kPrograms) << "a program of bin/ is missing from the table, or the table names one no more";

    // The stray word comes after the parameters a program takes: the crash reporter's hand-over
    // file; the launch helper takes a request URL only.
    const std::map<std::string, std::vector<std::string>> kTaken = {{"QuarnCrashReporter", {"/nonexistent/handover"}}};
    for (const std::string& program : present) {
        const std::string path = std::string(QUARN_BIN_DIR) + "/" + program;
        std::vector<std::string> stray;
        if (const auto taken = kTaken.find(program); taken != kTaken.end()) stray = taken->second;
        stray.push_back("bogusword");
        const struct {
            std::vector<std::string> arguments;
            int status;
            const char* named;  // what the error line names
        } kCases[] = {{{"--help"}, 0, ""},
                      {{"-help"}, 0, ""},
                      {{"-h"}, 0, ""},
                      {{"--no-such-option"}, 2, "--no-such-option"},
                      {stray, 2, "bogusword"}};
        for (const auto& c : kCases) {
            std::vector<std::string> command = {path};
            command.insert(command.end(), c.arguments.begin(), c.arguments.end());
            SCOPED_TRACE(program + " " + c.arguments.back());
            Quarn::Test::TempDir dir("quarn-start");
            makeFolders(dir.path());
            const Outcome run = runFresh(dir, command);
            EXPECT_EQ(run.result.status, c.status) << run.result.out << run.result.err;
            if (c.status == 0) {
                EXPECT_EQ(run.result.out.rfind("usage: " + program + " ", 0), 0u) << run.result.out;
            } else {
                EXPECT_NE(run.result.err.find("usage: " + program + " "), std::string::npos) << run.result.err;
                EXPECT_EQ(run.result.out, "");
                EXPECT_NE(run.result.err.find(std::string("[") + c.named + "]"), std::string::npos) << run.result.err;
            }
            EXPECT_EQ(written(dir.path()), std::vector<std::string>{});
            EXPECT_EQ(run.started, std::vector<std::string>{program});
            EXPECT_EQ(run.changes, std::vector<std::string>{});
        }
    }
}

// The same programs from folders over 200 characters deep, a copy of them included, with their
// working folder, home, XDG folders, machine root and temporary folder there: each answers --help
// as it does from short ones, and writes nothing.
TEST(ProgramStart, FromDeepFoldersEveryProgramAnswersHelpAsFromShortOnes) {
    Quarn::Test::TempDir dir("quarn-start-deep");
    const std::string shallow = dir / "short";
    const std::string deep = dir / (std::string(120, 'd') + "/" + std::string(100, 'e'));
    const std::string copies = deep + "/bin";
    makeFolders(shallow);
    makeFolders(deep);
    fs::create_directories(copies);
    for (const std::string& program : kPrograms) {
        SCOPED_TRACE(program);
        const std::string path = std::string(QUARN_BIN_DIR) + "/" + program;
        const auto run = [&](const std::string& folder, const std::string& binary) {
            std::vector<std::string> argv = {"timeout", "120"};
            const auto env = freshEnvironment(folder);
            argv.insert(argv.end(), env.begin(), env.end());
            argv.insert(argv.begin() + 3, {"-C", folder});
            argv.insert(argv.end(), {binary, "--help"});
            return Quarn::Test::RunCommand(argv);
        };
        const auto expected = run(shallow, path);
        ASSERT_EQ(expected.status, 0) << expected.out << expected.err;
        std::error_code linked;
        fs::create_hard_link(path, copies + "/" + program, linked);
        if (linked) fs::copy_file(path, copies + "/" + program);
        for (const std::string& binary : {path, copies + "/" + program}) {
            SCOPED_TRACE(binary);
            const auto got = run(deep, binary);
            EXPECT_EQ(got.status, expected.status) << got.out << got.err;
            EXPECT_EQ(got.out, expected.out);
            EXPECT_EQ(got.err, expected.err);
        }
        fs::remove(copies + "/" + program);
    }
    EXPECT_EQ(written(deep), std::vector<std::string>{});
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

// What a script that goes on to work starts first; none of them may run before it is clear the
// arguments are right.
const std::set<std::string> kWork = {"cmake",      "ninja", "ccache",       "c++", "g++",     "cc1plus", "apt-get",
                                     "dpkg-query", "sudo",  "clang-format", "git", "openssl", "setpriv"};

TEST_F(ScriptStart, EveryScriptAnswersHelpAndAnUnknownOptionBeforeItDoesAnything) {
    QUARN_REQUIRE_TOOL("strace");
    std::vector<std::string> scripts;
    // Its files: a folder beside them (scripts/runner) holds a script's program.
    for (const auto& entry : fs::directory_iterator(clone + "/scripts"))
        if (entry.is_regular_file()) scripts.push_back(entry.path().filename());
    std::sort(scripts.begin(), scripts.end());
    ASSERT_GE(scripts.size(), 10u);
    for (const std::string& script : scripts) {
        for (const auto& [argument, status] : {std::pair{"--help", 0}, std::pair{"--no-such-option", 2}}) {
            SCOPED_TRACE("scripts/" + script + " " + argument);
            makeFolders(dir.path());
            const Outcome run = runFresh(dir, {clone + "/scripts/" + script, argument});
            EXPECT_EQ(run.result.status, status) << run.result.out << run.result.err;
            const std::string& usage = status == 0 ? run.result.out : run.result.err;
            EXPECT_NE(usage.find("usage: scripts/" + script), std::string::npos) << usage;
            if (status != 0) {
                EXPECT_EQ(run.result.out, "");
            }
            for (const std::string& started : run.started) EXPECT_EQ(kWork.count(started), 0u) << started;
            EXPECT_EQ(beside(), std::vector<std::string>{});
            EXPECT_EQ(written(dir.path()), std::vector<std::string>{});
        }
    }
}

// scripts/test hands ctest only its options and their values: a stray word, or an option whose
// value is missing, would otherwise run the whole suite.
TEST_F(ScriptStart, TheTestScriptRefusesWhatCtestDoesNotTakeBeforeItDoesAnything) {
    QUARN_REQUIRE_TOOL("strace");
    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } kCases[] = {
            {{"bogus"}, "scripts/test: unexpected argument [bogus]"},
            {{"-j", "3", "-LE", "slow", "bogus"}, "scripts/test: unexpected argument [bogus]"},
            {{"-R"}, "scripts/test: [-R] takes a value"},
            {{"--bogus"}, "scripts/test: unknown option [--bogus]"},
            {{"-I", "1,3", "--test-load"}, "scripts/test: [--test-load] takes a value"},
            {{"--repeat", "until-fail:2", "stray"}, "scripts/test: unexpected argument [stray]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.arguments.back());
        makeFolders(dir.path());
        std::vector<std::string> command = {clone + "/scripts/test"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        const Outcome run = runFresh(dir, command);
        EXPECT_EQ(run.result.status, 2) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err.rfind(c.said, 0), 0u) << run.result.err;
        EXPECT_NE(run.result.err.find("usage: scripts/test"), std::string::npos) << run.result.err;
        for (const std::string& started : run.started) EXPECT_EQ(kWork.count(started), 0u) << started;
        EXPECT_EQ(beside(), std::vector<std::string>{});
        EXPECT_EQ(written(dir.path()), std::vector<std::string>{});
    }
}

// Every option ctest takes goes on with its values, those ctest's help shows and those it lists
// without them (--test-load, --tests-information's values after -I's): scripts/test goes on to
// its first step, here a scripts/install-deps that only says it ran (-N and --show-only list
// instead, building nothing).
TEST_F(ScriptStart, TheTestScriptTakesEveryOptionCtestTakesWithItsValues) {
    QUARN_REQUIRE_TOOL("ctest");
    Quarn::Test::WriteFile(clone + "/scripts/install-deps", "#!/bin/sh\necho first step\nexit 3\n");
    ASSERT_EQ(::chmod((clone + "/scripts/install-deps").c_str(), 0755), 0);
    const std::vector<std::vector<std::string>> kTaken = {
            {"--test-load", "4"},
            {"--test-load", "12", "-I", "1,3"},
            {"--tests-information", "1,5"},
            {"--repeat", "until-fail:2"},
            {"--http1.0", "--schedule-random", "--stop-on-failure"},
            {"-j3", "-Rfoo", "-LEslow", "-E", "bar", "--timeout", "60", "--output-junit", "out.xml"},
            {"--no-tests=error", "-U", "--repeat-until-fail", "2"},
            {"--build-and-test", "a", "b", "--build-options", "-DX=1", "-DY=2", "--test-command", "anything", "-x"},
    };
    for (const auto& arguments : kTaken) {
        SCOPED_TRACE(arguments.front() + " ... " + arguments.back());
        makeFolders(dir.path());
        std::vector<std::string> command = {"timeout", "120"};
        const auto env = freshEnvironment(dir.path());
        command.insert(command.end(), env.begin(), env.end());
        command.push_back(clone + "/scripts/test");
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto run = Quarn::Test::RunCommand(command);
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        EXPECT_EQ(run.out, "first step\n");
        EXPECT_EQ(run.err, "");
    }
}

// Listing the tests builds nothing: scripts/test -N names, for each pass, the build folder it has
// not made yet, and starts no install, configure or build (its first step here only says it ran).
TEST_F(ScriptStart, TheTestScriptListsWithoutBuilding) {
    QUARN_REQUIRE_TOOL("strace");
    Quarn::Test::WriteFile(clone + "/scripts/install-deps", "#!/bin/sh\necho first step\nexit 3\n");
    ASSERT_EQ(::chmod((clone + "/scripts/install-deps").c_str(), 0755), 0);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-N"}, std::vector<std::string>{"-R", "Run", "--show-only=json-v1"}}) {
        SCOPED_TRACE(arguments.back());
        makeFolders(dir.path());
        std::vector<std::string> command = {clone + "/scripts/test"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const Outcome run = runFresh(dir, command);
        EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.out, "");
        for (const char* pass : {"tsan", "test", "release"}) {
            EXPECT_NE(run.result.err.find("scripts/test: the " + std::string(pass) +
                                          " pass has no build folder yet (build/" + pass + ")"),
                      std::string::npos)
                    << run.result.err;
        }
        for (const std::string& started : run.started) EXPECT_EQ(kWork.count(started), 0u) << started;
        EXPECT_EQ(beside(), std::vector<std::string>{});
        EXPECT_EQ(written(dir.path()), std::vector<std::string>{});
    }
}

// scripts/compile-peak run by hand, without the log its caller names, says so in one line.
TEST_F(ScriptStart, CompilePeakWithoutItsLogSaysSoInOneLine) {
    const auto run = Quarn::Test::RunCommand({"env", "-u", "QUARN_PEAK_LOG", clone + "/scripts/compile-peak", "bogus"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "scripts/compile-peak: QUARN_PEAK_LOG names no log: scripts/compile-peaks sets it when it runs this as "
              "its compiler launcher\n");
}

// Each mode of scripts/run checks its words as its program would before it builds or starts
// anything (the helper's one parameter is a request URL): its first step, a scripts/install-deps
// that only says it ran, is never reached.
TEST_F(ScriptStart, TheRunScriptRefusesAWordItsModeDoesNotTakeBeforeItDoesAnything) {
    QUARN_REQUIRE_TOOL("strace");
    Quarn::Test::WriteFile(clone + "/scripts/install-deps", "#!/bin/sh\necho first step\nexit 3\n");
    ASSERT_EQ(::chmod((clone + "/scripts/install-deps").c_str(), 0755), 0);
    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } kCases[] = {
            {{"helper", "bogus"}, "scripts/run helper: unexpected argument [bogus]"},
            {{"helper", "-noclient", "quarn2://a", "quarn2://b"},
             "scripts/run helper: unexpected argument [quarn2://b]"},
            {{"crash-reporter", "bogus"}, "scripts/run crash-reporter: unexpected argument [bogus]"},
            {{"overlay", "--hook", "bogus"}, "scripts/run overlay: unknown option [bogus]"},
            {{"agent", "bogus"}, "scripts/run agent: unexpected argument [bogus]"},
            {{"bogus"}, "scripts/run: unexpected argument [bogus]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        makeFolders(dir.path());
        std::vector<std::string> command = {clone + "/scripts/run"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        const Outcome run = runFresh(dir, command);
        EXPECT_EQ(run.result.status, 2) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err.rfind(c.said, 0), 0u) << run.result.err;
        for (const std::string& started : run.started) EXPECT_EQ(kWork.count(started), 0u) << started;
        EXPECT_EQ(beside(), std::vector<std::string>{});
        EXPECT_EQ(written(dir.path()), std::vector<std::string>{});
    }
}

// scripts/check-includes once wrote its matches to /tmp/check-includes.<its pid>: a link planted
// there (by the pid it then has: the shell that plants it becomes the script) was followed and
// the file it names emptied, and the link removed. Its temporary file is its own now.
TEST_F(ScriptStart, CheckIncludesLeavesALinkPlantedAtItsOldFixedNameAsItWas) {
    QUARN_REQUIRE_TOOL("git");
    ASSERT_EQ(Quarn::Test::RunCommand({"git", "-C", clone, "init", "-q"}).status, 0);
    Quarn::Test::WriteFile(clone + "/unit.cpp", "#include <vector>\n");
    const std::string target = dir / "target";
    Quarn::Test::WriteFile(target, "kept\n");
    makeFolders(dir.path());
    std::vector<std::string> command = {"timeout", "120"};
    const auto env = freshEnvironment(dir.path());
    command.insert(command.end(), env.begin(), env.end());
    const std::string planted = dir / "planted";
    command.insert(command.end(), {"sh", "-c",
                                   "link=/tmp/check-includes.$$; ln -s \"$1\" \"$link\" && echo \"$link\" >\"$2\" && "
                                   "exec \"$3\"",
                                   "sh", target, planted, clone + "/scripts/check-includes"});
    const auto run = Quarn::Test::RunCommand(command);
    const std::string link = Quarn::Test::Lines(Quarn::Test::ReadFile(planted)).at(0);
    std::error_code error;
    const bool linkLeft = fs::is_symlink(fs::symlink_status(link, error));
    fs::remove(link, error);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Quarn::Test::ReadFile(target), "kept\n");
    EXPECT_TRUE(linkLeft) << link;
    EXPECT_EQ(written(dir.path()), std::vector<std::string>{});
}

TEST_F(ScriptStart, CheckLinksWithoutABuildSaysWhatItNeedsAndLeavesNothing) {
    const auto run = Quarn::Test::RunCommand({clone + "/scripts/check-links"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err,
              "scripts/check-links: build/test is no configured build folder (no CMakeCache.txt); configure one "
              "first, e.g. cmake --preset test, then run scripts/check-links build/test\n");
    EXPECT_EQ(beside(), std::vector<std::string>{});
}

// scripts/run builds as its caller, with the caller's home and cache folders (so the caller's
// compiler cache), configures only a build folder not configured yet, without build.ninja, whose
// last configure failed or was interrupted, or whose job count QUARN_JOBS changes, and passes a
// job count only when QUARN_JOBS names one. A cmake of the test's own records each call and
// configures nothing (CMake too writes its cache before it fails); the build then holds no
// programs.
TEST(RunScriptBuild, ItBuildsAsTheCallerAndConfiguresOnlyWhatIsNotConfigured) {
    Quarn::Test::TempDir dir("quarn-run-build", "/tmp");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string clone = dir / "clone";
    fs::create_directories(clone);
    fs::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts", fs::copy_options::recursive);
    Quarn::Test::WriteFile(clone + "/scripts/install-deps", "#!/bin/sh\nexit 0\n");
    fs::create_directories(dir / "tools");
    fs::create_directories(dir / "home/.cache");
    const std::string record = dir / "cmake.calls";
    // A configure fails while the file "fails" is there; while "interrupted" is there it is
    // interrupted as Ctrl-C interrupts it, the script with it.
    Quarn::Test::WriteFile(
            dir / "tools/cmake",
            "#!/bin/sh\n"
            "echo \"$* | HOME=$HOME XDG_CACHE_HOME=$XDG_CACHE_HOME\" >>'" +
                    record +
                    "'\n"
                    "if [ \"$1\" = --preset ]; then\n"
                    "  mkdir -p build/release\n"
                    "  echo \"QUARN_JOB_POOL_SIZE:INTERNAL=${QUARN_JOBS:-5}\" >build/release/CMakeCache.txt\n"
                    "  [ -e '" +
                    dir / "fails" + "' ] && exit 1\n" + "  if [ -e '" + dir / "interrupted" +
                    "' ]; then kill -INT $PPID; kill -INT $$; fi\n"
                    "  : >build/release/build.ninja\n"
                    "fi\n");
    ASSERT_EQ(::chmod((dir / "tools/cmake").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((clone + "/scripts/install-deps").c_str(), 0755), 0);
    const std::string caller = " | HOME=" + (dir / "home") + " XDG_CACHE_HOME=" + (dir / "home/.cache") + "\n";
    const std::string configure = "--preset release" + caller;
    const std::string build = "--target quarn_background_service quarn_ipc quarn_background_agent quarn_launch_helper";
    enum class Configure { Ends, Fails, Interrupted };
    const struct {
        const char* jobs;  // QUARN_JOBS; none: unset
        bool fresh;        // the build folder removed first
        Configure configure;
        std::string calls;
    } kStarts[] = {
            {nullptr, false, Configure::Ends, configure + "--build --preset release " + build + caller},
            {nullptr, false, Configure::Ends, "--build --preset release " + build + caller},
            {"5", false, Configure::Ends, "--build --preset release -j 5 " + build + caller},
            {"2", false, Configure::Ends, configure + "--build --preset release -j 2 " + build + caller},
            {"2", false, Configure::Ends, "--build --preset release -j 2 " + build + caller},
            // A first configure that fails leaves a cache and no build.ninja: configured again
            // once its cause is gone.
            {nullptr, true, Configure::Fails, configure},
            {nullptr, false, Configure::Ends, configure + "--build --preset release " + build + caller},
            // One that fails or is interrupted where an earlier one left build.ninja, its cache
            // already naming the new job count.
            {"7", false, Configure::Fails, configure},
            {"7", false, Configure::Ends, configure + "--build --preset release -j 7 " + build + caller},
            {"3", false, Configure::Interrupted, configure},
            {"3", false, Configure::Ends, configure + "--build --preset release -j 3 " + build + caller},
            {"3", false, Configure::Ends, "--build --preset release -j 3 " + build + caller},
    };
    int index = 0;
    for (const auto& start : kStarts) {
        SCOPED_TRACE("start " + std::to_string(index++) + ", " +
                     (start.jobs != nullptr ? start.jobs : "no QUARN_JOBS"));
        fs::remove(record);
        if (start.fresh) fs::remove_all(clone + "/build/release");
        fs::remove(dir / "fails");
        fs::remove(dir / "interrupted");
        if (start.configure == Configure::Fails) Quarn::Test::WriteFile(dir / "fails", "");
        if (start.configure == Configure::Interrupted) Quarn::Test::WriteFile(dir / "interrupted", "");
        std::vector<std::string> command = {"env",
                                            "-u",
                                            "QUARN_RUN_BUILD_DIR",
                                            "-u",
                                            "QUARN_JOBS",
                                            "PATH=" + (dir / "tools") + ":/usr/local/bin:/usr/bin:/bin",
                                            "HOME=" + (dir / "home"),
                                            "XDG_CACHE_HOME=" + (dir / "home/.cache"),
                                            "QUARN_RUN_DIR=" + (dir / "run")};
        if (start.jobs != nullptr) command.push_back(std::string("QUARN_JOBS=") + start.jobs);
        command.push_back(clone + "/scripts/run");
        const auto run = Quarn::Test::RunCommand(command);
        const bool built =
                run.err.find("holds no bin/QuarnBackgroundService; the build did not make them") != std::string::npos;
        switch (start.configure) {
        case Configure::Ends:
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_TRUE(built) << run.err;
            break;
        case Configure::Fails:
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_FALSE(built) << run.err;
            EXPECT_NE(run.err.find("scripts/run: configuring " + clone +
                                   "/build/release failed or was interrupted; the next start configures it again\n"),
                      std::string::npos)
                    << run.err;
            break;
        case Configure::Interrupted:
            EXPECT_NE(run.status, 0) << run.out << run.err;
            EXPECT_FALSE(built) << run.err;
            break;
        }
        EXPECT_EQ(Quarn::Test::ReadFile(record), start.calls);
    }
    // Nothing of the run went into the caller's home.
    EXPECT_EQ(std::vector<fs::path>(fs::recursive_directory_iterator(dir / "home"), {}),
              std::vector<fs::path>{dir / "home/.cache"});
}

// cmake/QuarnOptions.cmake's -Werror as each configure of one build folder sets it: CI=true turns
// it on for that configure alone, whatever QUARN_WERROR says; without CI it is what the caller
// gives, else the option's own OFF, and nothing an earlier configure under CI did stays.
TEST(BuildOptions, WarningsAreErrorsAsEachConfigureSetsThem) {
    QUARN_REQUIRE_TOOL("cmake");
    QUARN_REQUIRE_TOOL("ninja");
    Quarn::Test::TempDir dir("quarn-werror");
    fs::create_directories(dir / "home");
    Quarn::Test::WriteFile(dir / "CMakeLists.txt",
                           "cmake_minimum_required(VERSION 3.25)\n"
                           "project(werror CXX)\n"
                           "include(\"" +
                                   std::string(QUARN_SOURCE_DIR) +
                                   "/cmake/QuarnOptions.cmake\")\n"
                                   "get_directory_property(options COMPILE_OPTIONS)\n"
                                   "if(\"-Werror\" IN_LIST options)\n"
                                   "  file(WRITE \"${CMAKE_BINARY_DIR}/werror\" on)\n"
                                   "else()\n"
                                   "  file(WRITE \"${CMAKE_BINARY_DIR}/werror\" off)\n"
                                   "endif()\n");
    const struct {
        bool ci;
        const char* given;  // -DQUARN_WERROR=<given>; none: not given
        const char* werror;
    } kConfigures[] = {
            {true, nullptr, "on"}, {false, nullptr, "off"}, {false, "ON", "on"},
            {true, "OFF", "on"},   {false, "OFF", "off"},   {false, nullptr, "off"},
    };
    int index = 0;
    for (const auto& c : kConfigures) {
        SCOPED_TRACE("configure " + std::to_string(index++));
        std::vector<std::string> command = {"env", "-u", "CI", "HOME=" + (dir / "home")};
        if (c.ci) command.push_back("CI=true");
        command.insert(command.end(), {"cmake", "-G", "Ninja", "-S", dir.path(), "-B", dir / "build"});
        if (c.given != nullptr) command.push_back(std::string("-DQUARN_WERROR=") + c.given);
        const auto configured = Quarn::Test::RunCommand(command);
        ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
        EXPECT_EQ(Quarn::Test::ReadFile(dir / "build/werror"), c.werror) << configured.out;
    }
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
