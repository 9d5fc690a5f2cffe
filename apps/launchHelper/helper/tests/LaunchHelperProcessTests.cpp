// QuarnLaunchHelper as a process: a machine and a home of its own, offscreen, configured through
// the developer override file, its telemetry posted to a python3 sink. Its boot session, the one
// instance per user, the flow its options choose and the installation check's error line.

#include "LaunchHelperProcessSupport.h"

#include <vel/platform/Folders.h>
#include <vel/services/platform/AppRunDetector.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vel::apps::process_test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

size_t at(const std::string& text, const std::string& part) { return text.find(part); }

// Whether the child has ended, leaving it to be reaped.
bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

class LaunchHelperProcess : public ::testing::Test {
protected:
    // Skips before the machine, the sink or any thread exists. Where the helper's check of the
    // service's job file could stop or reinstall the service as root, the job file is made root's
    // own first; without root the check would ask for rights.
    void SetUp() override {
        if (kUnderTsan)
            GTEST_SKIP() << "Qt and QtDBus in the launch helper are not built for ThreadSanitizer; the option "
                            "and cache tests run in process";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service's job file must be root's own";
        mMachine = std::make_unique<Machine>();
        mSink = std::make_unique<HoldingSink>();
        mOffscreen = std::make_unique<Quarn::Test::ScopedEnv>("QT_QPA_PLATFORM", "offscreen");
    }
    void TearDown() override {
        mOffscreen.reset();
        mSink.reset();
        mMachine.reset();
    }
    void start(const std::string& extraSettings = {}) {
        ASSERT_NE(sink().port(), 0) << "the python3 sink did not start";
        machine().writeOverride(helperOverride(machine(), sink(), extraSettings));
        const std::string job = installServiceJob();
        ASSERT_TRUE(job.empty()) << job;
    }
    // The service's job names a program of this test's own install folder, where no other test's
    // service runs: the helper would take that one for its own and wait for its target.
    void installFolderOfItsOwn() const {
        const std::string folder = machine().dir / "install";
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        ::setenv("QUARN_INSTALL_DIR", folder.c_str(), 1);
    }
    Machine& machine() const { return *mMachine; }
    HoldingSink& sink() const { return *mSink; }
    std::string cefFolder() const { return machine().dir / "home/.local/share/Quarnworks/Quarn app/CEF"; }

private:
    std::unique_ptr<Machine> mMachine;
    std::unique_ptr<HoldingSink> mSink;
    std::unique_ptr<Quarn::Test::ScopedEnv> mOffscreen;
};

TEST_F(LaunchHelperProcess, ReportsItsSessionWithoutCredentialsFromTheInstallFolder) {
    // Without the game-launch UI the login code is not taken, so no service is waited for.
    start("flags.enableRTPGameLaunchUI=false\n");
    sink().hold();
    Child helper({QUARN_LAUNCH_HELPER, "-authCode=S3CRET",
                  "-launchHelperArgument=ambrel2://game/launch?authCode=S3CRET&platformToken=T0K"},
                 machine().dir / "helper.out");
    ASSERT_GT(helper.pid(), 0);
    sink().watch(helper.pid());
    // The sink reads the helper's folder while the helper waits in its teardown for the answer
    // to the session's end.
    ASSERT_TRUE(eventually([&] { return !sink().heldFolder().empty() || ended(helper.pid()); }))
            << ::testing::PrintToString(sink().events()) << helper.said();
    const std::string cwd = sink().heldFolder();
    sink().release();
    EXPECT_EQ(cwd, vel::platform::installFolder()) << ::testing::PrintToString(sink().events());
    const auto status = helper.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0) << helper.said();

    const auto events = sink().events();
    const auto strt = std::find(events.begin(), events.end(), "boot.sess.strt QuarnLaunchHelper true");
    const auto stop = std::find(events.begin(), events.end(), "boot.sess.stop QuarnLaunchHelper -");
    EXPECT_TRUE(strt < stop && stop != events.end()) << ::testing::PrintToString(events);
    const std::string bodies = sink().bodies();
    EXPECT_NE(at(bodies, "-authCode=<redacted>"), std::string::npos) << bodies;
    EXPECT_NE(at(bodies, "platformToken=<redacted>"), std::string::npos) << bodies;
    const std::string log = helperLog(machine());
    EXPECT_NE(at(log, "\tClosing app, starting teardown\n"), std::string::npos) << log;
    for (const std::string secret : {"S3CRET", "T0K"}) {
        EXPECT_TRUE(Quarn::Test::RunCommand({"grep", "-rqF", secret, machine().dir.path()}).status == 1) << secret;
        EXPECT_EQ(at(bodies, secret), std::string::npos) << secret;
    }
}

TEST_F(LaunchHelperProcess, AsAnUnprivilegedUserItIsNoAdmin) {
    start();
    Quarn::Test::AnotherUser nobody(QUARN_LAUNCH_HELPER);
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    ASSERT_TRUE(Quarn::Test::RunCommand({"chown", "-R", "65534:65534", machine().dir / "home"}).ok());
    Child helper(nobody.Command({nobody.program()}), machine().dir / "helper.out");
    const auto status = helper.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0) << helper.said();
    EXPECT_TRUE(sink().has("boot.sess.strt QuarnLaunchHelper false")) << ::testing::PrintToString(sink().events());
}

TEST_F(LaunchHelperProcess, ASecondOfTheSameUserEndsAtOnceAnotherUsersRuns) {
    start();
    vel::services::platform::AppRunDetector first("QuarnLaunchHelper");
    ASSERT_FALSE(first.isAnotherInstanceRunningLocal());
    {
        Child helper({QUARN_LAUNCH_HELPER}, machine().dir / "second.out");
        const auto status = helper.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 0) << helper.said();
        EXPECT_TRUE(sink().events().empty()) << ::testing::PrintToString(sink().events());
        EXPECT_EQ(at(helperLog(machine()), "boot.sess.strt"), std::string::npos);
    }
    // Another user has a home and a lock of its own.
    Quarn::Test::AnotherUser nobody(QUARN_LAUNCH_HELPER);
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const std::string home = machine().dir / "nobody";
    std::filesystem::create_directories(home);
    ASSERT_TRUE(Quarn::Test::RunCommand({"chown", "-R", "65534:65534", home}).ok());
    Child other(nobody.Command({"env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
                                "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                                nobody.program()}),
                machine().dir / "other.out");
    const auto status = other.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0) << other.said();
    EXPECT_TRUE(sink().has("boot.sess.strt QuarnLaunchHelper false")) << ::testing::PrintToString(sink().events());
}

TEST_F(LaunchHelperProcess, NoClientOnlyStartsTheServiceAndEndsAtOnce) {
    start();
    Child helper({QUARN_LAUNCH_HELPER, "-noclient"}, machine().dir / "helper.out");
    const auto status = helper.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0) << helper.said();
    const std::string log = helperLog(machine());
    const size_t skipping = at(log, "Launcher skipping main flow, only starting background service");
    const size_t closing = at(log, "\tClosing app, starting teardown\n");
    ASSERT_NE(closing, std::string::npos) << log;
    EXPECT_TRUE(skipping < closing) << log;
    EXPECT_TRUE(sink().has("boot.sess.strt QuarnLaunchHelper true")) << ::testing::PrintToString(sink().events());
    EXPECT_EQ(at(log, "Error on termination"), std::string::npos) << log;
}

// "recovery" and "clearUserCache" act only with "flags.enableAppCacheClearing"; with it the cache
// is cleared and the recovery flow runs.
TEST_F(LaunchHelperProcess, RecoveryAndCacheClearingNeedTheFlag) {
    installFolderOfItsOwn();
    for (const bool flag : {false, true}) {
        SCOPED_TRACE(flag ? "flag on" : "flag off");
        const std::string cached = cefFolder() + "/GPUCache/index";
        std::filesystem::create_directories(std::filesystem::path(cached).parent_path());
        Quarn::Test::WriteFile(cached, "cache");
        start(flag ? "flags.enableAppCacheClearing=true\n" : "");
        Child helper({QUARN_LAUNCH_HELPER, "-recovery", "-clearUserCache"}, machine().dir / "helper.out");
        const auto status = helper.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(exitCode(*status), 0) << helper.said();
        const std::string log = helperLog(machine());
        EXPECT_EQ(at(log, "LaunchHelper running recovery flow") != std::string::npos, flag) << log;
        EXPECT_EQ(at(log, "Clearing per-user cache") != std::string::npos, flag) << log;
        EXPECT_EQ(std::filesystem::exists(cached), !flag);
        EXPECT_NE(at(log, "\tClosing app, starting teardown\n"), std::string::npos) << log;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(machine().dir.path()))
            if (entry.path().filename() == "QuarnLaunchHelper.log") std::filesystem::remove(entry.path());
    }
}

// A helper run from a staged copy reports the check's error and starts all the same.
TEST_F(LaunchHelperProcess, AFailedInstallationCheckIsLoggedAndTheFlowStillRuns) {
    start();
    const std::string folder = machine().dir / "StagedQuarnDesktop";
    std::filesystem::create_directories(folder);
    const std::string copy = folder + "/QuarnLaunchHelper";
    std::filesystem::copy_file(QUARN_LAUNCH_HELPER, copy);
    Child helper({copy}, machine().dir / "helper.out");
    const auto status = helper.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0) << helper.said();
    const std::string log = helperLog(machine());
    EXPECT_NE(at(log, "Verify intergrity, error: [Running from Staged folder, path: [" + folder + "/]]"),
              std::string::npos)
            << log;
    EXPECT_NE(at(log, "Telemetry Event [boot.sess.strt]"), std::string::npos) << log;
    EXPECT_NE(at(log, "\tClosing app, starting teardown\n"), std::string::npos) << log;
}

// A plain start without a service: the new start-up flow starts the desktop client of the install
// folder once, with exactly its arguments, and ends with 0 no sooner than a second after it began.
// Run as 65534, so that the client is started directly rather than as the console's user.
TEST_F(LaunchHelperProcess, APlainStartStartsTheDesktopClientOnceWithItsArguments) {
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
            {"plain", "", {"-updater_call", "-ls=LaunchHelper"}},
            {"QuarnLT", "cmd.launchSource=QuarnLT\n", {"-updater_call", "-ls=QuarnLT_LH"}},
            {"game SDK port", "app.gameSdkPort=4000\n", {"-updater_call", "-ls=LaunchHelper", "-gameSdkPort=4000"}},
    };
    Quarn::Test::AnotherUser nobody(QUARN_LAUNCH_HELPER);
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const std::string install = machine().dir / "install";
    const std::string records = machine().dir / "records";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(records);
    ::chmod(install.c_str(), 0755);
    ::chmod(records.c_str(), 0777);
    const std::string stub = install + "/QuarnDesktop";
    Quarn::Test::WriteFile(stub, "#!/bin/sh\n{ id -u; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " + records +
                                         "/desktop.$$\n");
    ::chmod(stub.c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.settings);
        for (const auto& entry : std::filesystem::directory_iterator(records)) std::filesystem::remove(entry.path());
        ASSERT_TRUE(Quarn::Test::RunCommand({"chown", "-R", "65534:65534", machine().dir / "home"}).ok());
        const auto began = std::chrono::steady_clock::now();
        Child helper(nobody.Command({"env", "QUARN_INSTALL_DIR=" + install, nobody.program()}),
                     machine().dir / "helper.out");
        const auto status = helper.wait();
        ASSERT_TRUE(status);
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
        EXPECT_EQ(exitCode(*status), 0) << helper.said();
        const std::string log = helperLog(machine());
        EXPECT_NE(at(log, "New startup flow enabled. Skipping LaunchHelper handling and proceeding to the Desktop app"),
                  std::string::npos)
                << log;
        // The stub runs on its own; its record is whole once it is there.
        std::vector<std::string> seen;
        ASSERT_TRUE(eventually([&] {
            seen.clear();
            for (const auto& entry : std::filesystem::directory_iterator(records))
                seen.push_back(Quarn::Test::ReadFile(entry.path()));
            return !seen.empty() && seen[0].size() > 0 && seen[0].back() == '\n' &&
                   seen[0].find(c.arguments.back() + "\n") != std::string::npos;
        })) << log;
        std::string expected = "65534\n";
        for (const std::string& argument : c.arguments) expected += argument + "\n";
        EXPECT_EQ(seen, std::vector<std::string>{expected});
        for (const auto& entry : std::filesystem::recursive_directory_iterator(machine().dir / "home"))
            if (entry.path().filename() == "QuarnLaunchHelper.log") std::filesystem::remove(entry.path());
    }
}

// The recovery flow without a service: three warnings, each followed by its 2 s pause, the error
// line, and the application ends.
TEST_F(LaunchHelperProcess, RecoveryWithoutAServiceTriesThreeTimesThenEnds) {
    installFolderOfItsOwn();
    start("flags.enableAppCacheClearing=true\n");
    const auto began = std::chrono::steady_clock::now();
    Child helper({QUARN_LAUNCH_HELPER, "-recovery"}, machine().dir / "helper.out");
    const auto status = helper.wait();
    ASSERT_TRUE(status);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
    EXPECT_EQ(exitCode(*status), 0) << helper.said();
    const std::string log = helperLog(machine());
    size_t from = 0;
    for (const char* attempt : {"[1]", "[2]", "[3]"}) {
        const size_t found =
                at(log.substr(from), std::string("Attempt ") + attempt + " to start and connect to background service");
        ASSERT_NE(found, std::string::npos) << attempt << log;
        from += found + 1;
    }
    EXPECT_NE(
            at(log.substr(from), "Failed to start or connect to background service for recovery flow, can't continue."),
            std::string::npos)
            << log;
    EXPECT_EQ(at(log, "Prompting user for confirmation"), std::string::npos) << log;
}

}  // namespace
}  // namespace vel::apps::process_test
