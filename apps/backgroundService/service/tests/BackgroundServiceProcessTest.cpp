// QuarnBackgroundService as a child process with folders of its own: its threads, its end on a
// termination signal and the start-up crash switch.

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>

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
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Bounds a hang only.
constexpr auto kDeadline = 60s;

class ServiceProcess {
public:
    ServiceProcess(const Quarn::Test::TempDir& dir, std::vector<std::string> arguments) : mDir(dir) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("HOME=", 0) == 0 || text.rfind("QUARN_MACHINE_ROOT=", 0) == 0) continue;
            env.push_back(text);
        }
        env.push_back("HOME=" + (dir / "home"));
        env.push_back("QUARN_MACHINE_ROOT=" + (dir / "machine"));
        arguments.insert(arguments.begin(), QUARN_BACKGROUND_SERVICE);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = dir / "stdout.txt";
        const std::string err = dir / "stderr.txt";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) mPid = -1;
    }
    ~ServiceProcess() {
        if (mPid > 0 && !mStatus) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    pid_t pid() const { return mPid; }

    // The wait status, or none when the deadline passed.
    std::optional<int> wait(std::chrono::steady_clock::duration deadline = kDeadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!mStatus && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mStatus = status;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return mStatus;
    }

    // Thread names by count.
    std::map<std::string, int> threadNames() const {
        std::map<std::string, int> names;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(mPid) + "/task", error)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name)) ++names[name];
        }
        return names;
    }

    // The service's main log, wherever the logs folder is under the two roots.
    std::string log() const {
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mDir.path(), error)) {
            if (entry.path().filename() == "QuarnBackgroundService.log") {
                return Quarn::Test::ReadFile(entry.path().string());
            }
        }
        return {};
    }
    std::string err() const { return Quarn::Test::ReadFile(mDir / "stderr.txt"); }

private:
    const Quarn::Test::TempDir& mDir;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

int countPrefix(const std::map<std::string, int>& names, const std::string& prefix) {
    int n = 0;
    for (const auto& [name, count] : names) {
        if (name.rfind(prefix, 0) == 0) n += count;
    }
    return n;
}

// The developer configuration file of a child whose machine root is the folder's "machine".
void writeOverrideFile(const Quarn::Test::TempDir& dir, const std::string& text) {
    const char* previous = std::getenv("QUARN_MACHINE_ROOT");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
    const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
    if (previous != nullptr) {
        ::setenv("QUARN_MACHINE_ROOT", saved.c_str(), 1);
    } else {
        ::unsetenv("QUARN_MACHINE_ROOT");
    }
    ASSERT_FALSE(file.empty());
    std::filesystem::create_directories(file.substr(0, file.rfind('/')));
    Quarn::Test::WriteFile(file, text);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
}

TEST(BackgroundServiceProcess, RunsItsQueuesAndEndsInOrderOnTerminationSignals) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the in-process run tests "
                    "cover the same road with their frames suppressed";
#endif
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Quarn::Test::TempDir dir("quarn-bgs");
        ServiceProcess service(dir, {"--runasexe"});
        ASSERT_GT(service.pid(), 0);

        // Running once the kernel thread and every worker exist.
        std::map<std::string, int> names;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            names = service.threadNames();
            if (names.count("kernel0") == 1 && countPrefix(names, "global-compute") == 6 &&
                countPrefix(names, "global-io") == 6) {
                break;
            }
            ASSERT_FALSE(service.wait(0s)) << service.err();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(names["kernel0"], 1);
        EXPECT_EQ(countPrefix(names, "global-compute"), 6);
        EXPECT_EQ(countPrefix(names, "global-io"), 6);

        ASSERT_EQ(::kill(service.pid(), signal), 0);
        const auto status = service.wait();
        ASSERT_TRUE(status) << "no end after the signal";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << service.err();

        // The teardown comes once, and only the teardown's own lines (telemetry's last events
        // and flush) follow it before the logger's own end.
        const std::string log = service.log();
        const size_t teardown = log.find("Closing app, starting teardown");
        ASSERT_NE(teardown, std::string::npos) << log;
        EXPECT_EQ(log.rfind("Closing app, starting teardown"), teardown);
        const std::string tail = log.substr(teardown);
        EXPECT_TRUE(tail.size() >= 8 && tail.compare(tail.size() - 8, 8, "goodbye\n") == 0) << tail;
    }
}

TEST(BackgroundServiceProcess, TheStartUpCrashSwitchTrapsBeforeTheServiceRuns) {
    Quarn::Test::TempDir dir("quarn-bgs");
    writeOverrideFile(dir, "qa.crashOnStartBGS=1\n");
    ServiceProcess service(dir, {"--runasexe"});
    ASSERT_GT(service.pid(), 0);
    if (!vel::isConfigurableBuild) {
        // A release build never reads the switch: the service runs until it is asked to end.
        EXPECT_FALSE(service.wait(2s));
        ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
        const auto status = service.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(service.err().find("Do Test CRASH now."), std::string::npos);
        return;
    }
    const auto status = service.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status << "\n" << service.err();
    EXPECT_EQ(WTERMSIG(*status), SIGILL);
    // The switch acts before the log files open: the line goes to standard error.
    const std::string err = service.err();
    EXPECT_NE(err.find("Do Test CRASH now."), std::string::npos) << err;
    EXPECT_EQ(service.log().find("Closing app"), std::string::npos);
}

}  // namespace
