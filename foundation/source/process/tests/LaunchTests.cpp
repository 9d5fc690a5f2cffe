#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace process = vel::foundation::process;
using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;

// Points fd 1 at a file while a child is started, so the child writes there.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path) {
        std::fflush(stdout);
        mSaved = ::dup(1);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(mSaved, 1);
        ::close(mSaved);
    }

private:
    int mSaved = -1;
};

std::vector<std::string> statFields(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;  // [0] state, [1] ppid, [2] pgrp
}

std::string fdTarget(int32_t pid, int fd) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error).string();
}

void reap(int32_t pid) {
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
    EXPECT_EQ(process::waitForExitCode(pid).unwrapErrorUnchecked(), "abnormal process exit");
}

TEST(LaunchProcess, EnvironmentIsPassedExactly) {
    TempDir dir;
    const std::string out = dir / "out";
    const std::string env = Quarn::Test::FindTool("env");
    ASSERT_FALSE(env.empty());
    for (bool held : {false, true}) {
        for (const auto& [list, expected] :
             std::vector<std::pair<std::vector<std::string>, vel::foundation::EnvironmentMap>>{
                     {{"b=1", "a=x=y"}, {{"a", "x=y"}, {"b", "1"}}}, {{}, {}}}) {
            int32_t pid = 0;
            {
                StdoutToFile redirect(out);
                auto launched = process::launchProcess(env, {"-0"}, list, held, false);
                ASSERT_TRUE(launched.isOk()) << launched.unwrapErrorUnchecked().message;
                pid = launched.unwrapUnchecked();
            }
            if (held) ::kill(pid, SIGCONT);
            EXPECT_EQ(process::waitForExitCode(pid).unwrapUnchecked(), 0);
            std::string block = ReadFile(out);
            block.push_back('\0');
            vel::foundation::EnvironmentMap parsed{{"stale", "x"}};
            ASSERT_TRUE(vel::foundation::parseEnvironment(block.c_str(), parsed)) << held;
            EXPECT_EQ(parsed, expected) << held;
        }
    }
}

TEST(LaunchProcess, HeldChildStopsBeforeTheProgramRuns) {
    TempDir dir;
    const std::string marker = dir / "F";
    auto launched =
            process::launchProcess("/bin/sh", {"-c", "echo run > " + marker + "; exec sleep 30"}, {}, true, false);
    ASSERT_TRUE(launched.isOk()) << launched.unwrapErrorUnchecked().message;
    const int32_t pid = launched.unwrapUnchecked();
    EXPECT_EQ(statFields(pid)[0], "T");
    EXPECT_TRUE(process::isChildProcess(pid));
    EXPECT_FALSE(std::filesystem::exists(marker));
    ::kill(pid, SIGCONT);
    for (int i = 0; i < 500 && ReadFile(marker) != "run\n"; ++i) ::usleep(10000);
    EXPECT_EQ(ReadFile(marker), "run\n");
    EXPECT_EQ(process::pollExitCode(pid).unwrapUnchecked(), 0);  // still running: nothing reaped
    reap(pid);
}

// Held or not, the program runs in the folder given (ours when none); a folder that is not one
// fails the launch before any child exists.
TEST(LaunchProcess, TheWorkingFolderIsTheOneGiven) {
    TempDir dir;
    std::filesystem::create_directories(dir / "in here");
    Quarn::Test::WriteFile(dir / "file", "");
    const std::string ours = std::filesystem::current_path().string();
    const std::string sleep = Quarn::Test::FindTool("sleep");
    for (bool held : {false, true}) {
        for (const auto& [folder, expected] : std::vector<std::pair<std::string, std::string>>{
                     {dir / "in here", std::filesystem::canonical(dir / "in here").string()}, {"", ours}}) {
            auto launched = process::launchProcess(sleep, {"30"}, {}, held, false, folder);
            ASSERT_TRUE(launched.isOk()) << launched.unwrapErrorUnchecked().message;
            const int32_t pid = launched.unwrapUnchecked();
            if (held) ::kill(pid, SIGCONT);
            std::error_code error;
            std::string cwd;
            for (int i = 0; i < 500; ++i) {
                // The held child changes folder before it stops; the spawned one before its exec.
                cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string();
                if (cwd == expected) break;
                ::usleep(10000);
            }
            EXPECT_EQ(cwd, expected) << held << " [" << folder << "]";
            reap(pid);
        }
        for (const std::string& bad : {dir / "missing", dir / "file"}) {
            auto launched = process::launchProcess(sleep, {"30"}, {}, held, false, bad);
            ASSERT_TRUE(launched.isError()) << bad;
            EXPECT_NE(launched.peekErrorUnchecked().message.find(bad), std::string::npos)
                    << launched.peekErrorUnchecked().message;
        }
    }
}

TEST(LaunchProcess, StandardStreamsDescriptorsAndGroups) {
    const std::string sleep = Quarn::Test::FindTool("sleep");
    for (bool held : {false, true}) {
        for (bool group : {false, true}) {
            // fd 9 open without close-on-exec, fd 0 closed, while the child starts.
            // Whatever the runner keeps on 9 is put back afterwards.
            const int previousNine = ::fcntl(9, F_DUPFD_CLOEXEC, 10);
            const int nine = ::dup2(2, 9);
            ASSERT_EQ(nine, 9);
            const int savedIn = ::dup(0);
            ::close(0);
            auto launched = process::launchProcess(sleep, {"30"}, {}, held, group);
            ::dup2(savedIn, 0);
            ::close(savedIn);
            ::close(9);
            if (previousNine >= 0) {
                ::dup2(previousNine, 9);
                ::close(previousNine);
            }
            ASSERT_TRUE(launched.isOk()) << launched.unwrapErrorUnchecked().message;
            const int32_t pid = launched.unwrapUnchecked();
            if (!held) {
                // Wait for the exec so the descriptors are the program's.
                for (int i = 0; i < 500 && process::getProcessName(pid).unwrapUnchecked() != "sleep"; ++i)
                    ::usleep(10000);
            }
            EXPECT_EQ(fdTarget(pid, 0), "/dev/null") << held << group;
            EXPECT_EQ(fdTarget(pid, 9), "") << held << group;
            const auto fields = statFields(pid);
            if (group) {
                EXPECT_EQ(fields[2], std::to_string(pid)) << held;
            } else {
                EXPECT_EQ(fields[2], std::to_string(::getpgrp())) << held;
            }
            reap(pid);
        }
    }
}

TEST(LaunchProcess, MissingOrUnrunnableProgramIsASpawnError) {
    TempDir dir;
    const std::string plain = dir / "plain";
    Quarn::Test::WriteFile(plain, "#!/bin/sh\n");
    struct Case {
        std::string path;
        int code;
    };
    for (bool held : {false, true}) {
        for (const Case& c : {Case{dir / "missing", ENOENT}, Case{plain, EACCES}}) {
            auto launched = process::launchProcess(c.path, {}, {}, held, false);
            ASSERT_TRUE(launched.isError()) << c.path;
            const process::LaunchError error = launched.unwrapErrorUnchecked();
            EXPECT_EQ(error.code, c.code) << c.path;
            EXPECT_EQ(error.message, "posix_spawn failed for [" + c.path + "], error [" + std::to_string(c.code) +
                                             "]: " + std::strerror(c.code));
        }
    }
}

TEST(LaunchShell, OutputsStatusesAndErrors) {
    struct Case {
        std::string command;
        bool ok;
        std::string text;  // output, or the error message
        std::optional<int32_t> code;
    };
    const std::string thousand = std::string(999, '0') + "7";
    const Case cases[] = {
            {"printf '  hello\\n\\n'", true, "hello", std::nullopt},
            {"ls -d / /nonexistent-48", false,
             "status: [2], command: [ls -d / /nonexistent-48], output: [ls: cannot access '/nonexistent-48': No such "
             "file or directory\n/]",
             2},
            {"printf '%01000d' 7", true, thousand.substr(1000 - 256), std::nullopt},
            {"printf '%01000d' 7; exit 3", false,
             "status: [3], command: [printf '%01000d' 7; exit 3], output: [" + thousand.substr(1000 - 256) + "]", 3},
            {"kill -9 $$", false, "status: [NA], command: [kill -9 $$], output: [Abnormal process exit]", std::nullopt},
    };
    for (const Case& c : cases) {
        auto result = process::launchShell(c.command);
        ASSERT_EQ(result.isOk(), c.ok) << c.command;
        if (c.ok) {
            EXPECT_EQ(result.unwrapUnchecked(), c.text);
        } else {
            const process::LaunchError error = result.unwrapErrorUnchecked();
            EXPECT_EQ(error.message, c.text);
            EXPECT_EQ(error.code, c.code) << c.command;
        }
    }
    vel::foundation::testing::AssertRecorder asserts;
    auto empty = process::launchShell("");
    ASSERT_TRUE(empty.isError());
    EXPECT_EQ(empty.unwrapErrorUnchecked().message, "status: [NA], command: [], output: [Empty command]");
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "!command.empty()");
    EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Error);
}

TEST(WaitForExitCode, ExitCodesSignalsAndStrangers) {
    struct Case {
        std::string script;
        bool ok;
        int32_t code;
    };
    for (const Case& c : {Case{"exit 3", true, 3}, Case{"exit 0", true, 0}, Case{"kill -9 $$", false, 0}}) {
        auto launched = process::launchProcess("/bin/sh", {"-c", c.script}, {}, false, false);
        ASSERT_TRUE(launched.isOk());
        auto code = process::waitForExitCode(launched.unwrapUnchecked());
        ASSERT_EQ(code.isOk(), c.ok) << c.script;
        if (c.ok) {
            EXPECT_EQ(code.unwrapUnchecked(), c.code);
        } else {
            EXPECT_EQ(code.unwrapErrorUnchecked(), "abnormal process exit");
        }
    }
    EXPECT_EQ(process::waitForExitCode(1).unwrapErrorUnchecked(),
              "failed to wait PID, error-code: [10], error: [No child processes]");
}

TEST(ProcessTable, RecordsOfSingleProcesses) {
    EXPECT_EQ(process::getProcessInfo(0x3ffffff).unwrapErrorUnchecked(), "invalid process info");
    EXPECT_FALSE(process::processExists(0x3ffffff));
    EXPECT_FALSE(process::processExists(-1));
    EXPECT_FALSE(process::isProcessZombie(-1));
    EXPECT_FALSE(process::isChildProcess(-1));
    EXPECT_TRUE(process::processExists(::getpid()));
    EXPECT_EQ(process::getUserNameForProcess(0x3ffffff).unwrapErrorUnchecked(), "pid_error");

    auto launched = process::launchProcess("/bin/sh", {"-c", "exit 5"}, {}, false, false);
    ASSERT_TRUE(launched.isOk());
    const int32_t pid = launched.unwrapUnchecked();
    for (int i = 0; i < 500 && !process::isProcessZombie(pid); ++i) ::usleep(10000);
    EXPECT_TRUE(process::isProcessZombie(pid));
    EXPECT_TRUE(process::isChildProcess(pid));
    EXPECT_EQ(process::pollExitCode(pid).unwrapUnchecked(), 5);
    EXPECT_FALSE(process::processExists(pid));
}

}  // namespace

namespace {

TEST(LaunchApplication, BundleExecutableRunsAsNoChildWithTheMergedEnvironment) {
    TempDir dir;
    const std::string bundle = dir / "Tool.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    Quarn::Test::WriteFile(bundle + "/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleExecutable</key><string>run</string></dict></plist>\n");
    const std::string out = dir / "out";
    const std::string script = bundle + "/Contents/MacOS/run";
    Quarn::Test::WriteFile(
            script, "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$1\" \"$2\" \"$QUARN_APP_KEPT\" \"$QUARN_APP_SET\" > " + out +
                            ".tmp\nmv " + out + ".tmp " + out + "\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("QUARN_APP_KEPT", "parent", 1);
    ::setenv("QUARN_APP_SET", "parent", 1);
    auto launched = process::launchApplication(bundle, {"a b", "c"}, {{"QUARN_APP_SET", "mine"}});
    ::unsetenv("QUARN_APP_KEPT");
    ::unsetenv("QUARN_APP_SET");
    ASSERT_TRUE(launched.isOk()) << launched.unwrapErrorUnchecked().message;
    const int32_t pid = launched.unwrapUnchecked();
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(process::isChildProcess(pid));
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) ::usleep(10000);
    EXPECT_EQ(ReadFile(out), "a b|c|parent|mine");

    auto missing = process::launchApplication(dir / "None.app", {}, {});
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.unwrapErrorUnchecked().message,
              "No bundle executable in [" + (dir / "None.app") + "/Contents/Info.plist]");
}

}  // namespace
