#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/platform/AppRunDetector.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using vel::services::platform::AppRunDetector;

constexpr const char* kChildVariable = "QUARN_ARD_CHILD";
constexpr const char* kApp = "TestApp";

// Sets a variable for the life of the object (tests run one to a process, before any thread).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : mName(name) {
        if (const char* old = std::getenv(name)) mOld = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (mOld) {
            ::setenv(mName, mOld->c_str(), 1);
        } else {
            ::unsetenv(mName);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* mName;
    std::optional<std::string> mOld;
};

std::string modeOf(const std::string& path) {
    const auto result = Quarn::Test::RunCommand({"stat", "-c", "%a", path});
    EXPECT_TRUE(result.ok()) << result.err;
    std::string mode = result.out;
    while (!mode.empty() && mode.back() == '\n') mode.pop_back();
    return mode;
}

int flockProbe(const std::string& path) { return Quarn::Test::RunCommand({"flock", "-n", path, "true"}).status; }

// A machine root and a user data folder of the test's own; readable by every user, so that a
// child of another user reaches the shared folder.
class AppRunDetectorTest : public ::testing::Test {
protected:
    AppRunDetectorTest()
        : root(Quarn::Test::TempDir("ard-root")),
          home(Quarn::Test::TempDir("ard-home")),
          machineRoot("QUARN_MACHINE_ROOT", root.path()),
          dataHome("XDG_DATA_HOME", home.path()) {
        ::chmod(root.path().c_str(), 0755);
    }

    std::string globalFile() const {
        return vel::PlatformUtils::getSharedPath("ARD", (std::string("G") + kApp).c_str(), false);
    }
    std::string globalFolder() const { return vel::PlatformUtils::getSharedPath("ARD", nullptr, false); }
    std::string localFolder() const {
        return vel::PlatformUtils::getUsersKorvoSubdirPath("ARD", nullptr, false, nullptr, true);
    }

    // Starts this test binary as a detector child, as the user when one is named; its standard
    // output comes through the pipe.
    pid_t spawnChild(const std::string& mode, const Quarn::Test::AnotherUser* user, int& output) {
        const std::vector<std::string> command{
                "/usr/bin/env", std::string(kChildVariable) + "=" + mode, "QUARN_MACHINE_ROOT=" + root.path(),
                user != nullptr ? user->program() : Quarn::Test::SelfPath(), "--gtest_filter=AppRunDetectorChild.*"};
        std::vector<std::string> args = user != nullptr ? user->Command(command) : command;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output = fds[0];
        return pid;
    }

    // Reads the child's output lines until one holds the word; false when the output ends or
    // the wait passes first.
    static bool readUntil(int fd, const std::string& word, std::string& seen) {
        const auto end = std::chrono::steady_clock::now() + Quarn::Test::kEventWait;
        while (const auto line = Quarn::Test::ReadLine(fd, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   end - std::chrono::steady_clock::now()))) {
            seen += *line + "\n";
            if (line->find(word) != std::string::npos) return true;
        }
        return false;
    }

    Quarn::Test::TempDir root;
    Quarn::Test::TempDir home;
    ScopedEnv machineRoot;
    ScopedEnv dataHome;
};

TEST_F(AppRunDetectorTest, FirstChecksMakeTheFoldersAndLockFiles) {
    AppRunDetector detector(kApp);
    EXPECT_FALSE(detector.isAnotherInstanceRunningGlobal());
    EXPECT_FALSE(detector.isAnotherInstanceRunningLocal());
    EXPECT_FALSE(detector.wasRunningGlobal());
    EXPECT_FALSE(detector.wasRunningLocal());
    EXPECT_EQ(modeOf(globalFolder()), "1777");
    EXPECT_EQ(modeOf(localFolder()), "700");
    EXPECT_EQ(modeOf(globalFile()), "644");
    EXPECT_EQ(modeOf(localFolder() + "/L" + kApp), "644");
    // The second check of a scope sees its own lock.
    EXPECT_FALSE(detector.isAnotherInstanceRunningGlobal());
    EXPECT_FALSE(detector.isAnotherInstanceRunningLocal());
}

TEST_F(AppRunDetectorTest, AHeldLockIsSeenByFlockAndByASecondDetectorUntilRelease) {
    vel::foundation::testing::RecordingServices services;
    AppRunDetector first(kApp);
    ASSERT_FALSE(first.isAnotherInstanceRunningGlobal());
    EXPECT_EQ(flockProbe(globalFile()), 1);
    {
        AppRunDetector second(kApp);
        EXPECT_TRUE(second.isAnotherInstanceRunningGlobal());
        EXPECT_TRUE(second.wasRunningGlobal());
        bool logged = false;
        for (const auto& line : services.logger.lines())
            logged = logged || line.message == std::string("Failed to create global lock for ") + kApp + ". " +
                                                       vel::PlatformUtils::getErrorAsString(EWOULDBLOCK);
        EXPECT_TRUE(logged);
    }
    first.release();
    EXPECT_EQ(flockProbe(globalFile()), 0);
    AppRunDetector third(kApp);
    EXPECT_FALSE(third.isAnotherInstanceRunningGlobal());
    EXPECT_TRUE(first.isAnotherInstanceRunningGlobal()) << "after release the next check locks again";
}

TEST_F(AppRunDetectorTest, AHolderKilledBySigkillFreesTheLock) {
    int output = -1;
    const pid_t child = spawnChild("hold", nullptr, output);
    std::string seen;
    ASSERT_TRUE(readUntil(output, "held", seen)) << seen;
    AppRunDetector detector(kApp);
    EXPECT_TRUE(detector.isAnotherInstanceRunningGlobal());
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(output);
    EXPECT_FALSE(detector.isAnotherInstanceRunningGlobal());
}

TEST_F(AppRunDetectorTest, APlantedLinkIsNotFollowedAndItsTargetKeepsItsMode) {
    AppRunDetector maker("Other");
    ASSERT_FALSE(maker.isAnotherInstanceRunningGlobal());  // makes the ARD folder
    const std::string target = root / "target";
    Quarn::Test::WriteFile(target, "secret");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), globalFile().c_str()), 0);
    AppRunDetector detector(kApp);
    EXPECT_TRUE(detector.isAnotherInstanceRunningGlobal());
    EXPECT_EQ(modeOf(target), "600");
    EXPECT_EQ(Quarn::Test::ReadFile(target), "secret");
}

TEST_F(AppRunDetectorTest, AnUnprivilegedDetectorLocksTheFileRootMade) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    {
        AppRunDetector maker(kApp);
        ASSERT_FALSE(maker.isAnotherInstanceRunningGlobal());
    }
    int output = -1;
    const pid_t child = spawnChild("hold", &nobody, output);
    std::string seen;
    ASSERT_TRUE(readUntil(output, "held", seen)) << seen;
    EXPECT_EQ(flockProbe(globalFile()), 1);
    struct stat st {};
    ASSERT_EQ(::stat(globalFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the file stays root's";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(output);
}

// The body of the children above: takes the global lock, says so and waits to be killed.
class AppRunDetectorChild : public ::testing::Test {
public:
    void TestBody() override {
        AppRunDetector detector(kApp);
        const bool busy = detector.isAnotherInstanceRunningGlobal();
        std::printf("%s\n", busy ? "busy" : "held");
        std::fflush(stdout);
        if (busy) std::exit(2);
        for (;;) ::pause();
    }
};

const bool kChildRegistered = [] {
    if (std::getenv(kChildVariable) == nullptr) return false;
    ::testing::RegisterTest("AppRunDetectorChild", "Run", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new AppRunDetectorChild; });
    return true;
}();

}  // namespace
