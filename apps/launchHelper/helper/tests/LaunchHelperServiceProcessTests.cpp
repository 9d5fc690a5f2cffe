// QuarnLaunchHelper -noclient -runbgsasexe with the real background service, both from one
// install folder of the test's own on a developer machine (pipe road): it connects to a running
// service without starting a second one, and starts one (--runasexe) when none runs. Then the
// README's command, scripts/run helper, from a copy of the scripts in a folder only its owner can
// enter, beside the service scripts/run serves.

#include "LaunchHelperProcessSupport.h"

#include <vel/foundation/process/ProcessUtils.h>
#include <vel/services/platform/AppRunDetector.h>

#include <quarn/test/RunFolder.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

constexpr const char* kConnected = "IPC - Connection Changed: QuarnLaunchHelper : Connected";

// The service processes running from the folder.
std::vector<int32_t> servicesIn(const std::string& folder) {
    std::vector<int32_t> pids;
    std::error_code error;
    for (const auto& process : vel::foundation::process::getProcessesByName("QuarnBackgroundService"))
        if (std::filesystem::equivalent(process.directory, folder, error)) pids.push_back(process.pid);
    return pids;
}

void place(const std::string& program, const std::string& folder) {
    const std::string to = folder + "/" + std::filesystem::path(program).filename().string();
    std::error_code error;
    std::filesystem::create_hard_link(program, to, error);
    if (error) std::filesystem::copy_file(program, to);
}

class LaunchHelperWithService : public ::testing::Test {
protected:
    void SetUp() override {
        if (kUnderTsan)
            GTEST_SKIP() << "Qt and QtDBus in the launch helper and the service are not built for ThreadSanitizer";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service's job file must be root's own";
        mMachine = std::make_unique<Machine>();
        mSink = std::make_unique<HoldingSink>();
        mOffscreen = std::make_unique<Quarn::Test::ScopedEnv>("QT_QPA_PLATFORM", "offscreen");
        mInstall = mMachine->dir / "install";
        std::filesystem::create_directories(mInstall);
        ::chmod(mInstall.c_str(), 0755);
        place(QUARN_LAUNCH_HELPER, mInstall);
        place(QUARN_BACKGROUND_SERVICE, mInstall);
        ::setenv("QUARN_INSTALL_DIR", mInstall.c_str(), 1);
        ASSERT_NE(mSink->port(), 0) << "the python3 sink did not start";
        mMachine->writeOverride(helperOverride(*mMachine, *mSink));
        const std::string job = installServiceJob();
        ASSERT_TRUE(job.empty()) << job;
    }
    void TearDown() override {
        if (mMachine) {
            for (const int32_t pid : servicesIn(mInstall)) {
                ::kill(pid, SIGTERM);
                (void)eventually([&] { return ::kill(pid, 0) != 0; });
            }
        }
        mOffscreen.reset();
        mSink.reset();
        mMachine.reset();
    }

    // The helper's run to its end; its exit code.
    int runHelper() {
        Child helper({mInstall + "/QuarnLaunchHelper", "-noclient", "-runbgsasexe"}, mMachine->dir / "helper.out");
        const auto status = helper.wait();
        EXPECT_TRUE(status.has_value()) << helper.said();
        return status ? exitCode(*status) : -1;
    }
    std::string serviceLog() const { return mMachine->log("QuarnBackgroundService.log"); }
    // The helper's telemetry reached the sink up to its session's end.
    void expectNoErrorEvent() const {
        EXPECT_TRUE(eventually([&] { return mSink->has("boot.sess.stop QuarnLaunchHelper -"); }))
                << ::testing::PrintToString(mSink->events());
        EXPECT_EQ(mSink->bodies().find("lnch.sess.erro"), std::string::npos) << mSink->bodies();
    }

    std::unique_ptr<Machine> mMachine;
    std::unique_ptr<HoldingSink> mSink;
    std::unique_ptr<Quarn::Test::ScopedEnv> mOffscreen;
    std::string mInstall;
};

TEST_F(LaunchHelperWithService, ConnectsToTheRunningServiceAndStartsNoOther) {
    Child service({mInstall + "/QuarnBackgroundService", "--runasexe"}, mMachine->dir / "service.out");
    ASSERT_GT(service.pid(), 0);
    ASSERT_TRUE(eventually([&] {
        return Quarn::Test::ReadFile(bgsPortFilePath()).find("BackgroundServicePid=" + std::to_string(service.pid())) !=
               std::string::npos;
    })) << service.said()
        << serviceLog();

    EXPECT_EQ(runHelper(), 0) << helperLog(*mMachine);
    EXPECT_TRUE(eventually([&] { return serviceLog().find(kConnected) != std::string::npos; })) << serviceLog();
    expectNoErrorEvent();
    EXPECT_EQ(servicesIn(mInstall), std::vector<int32_t>{service.pid()});
}

TEST_F(LaunchHelperWithService, StartsTheServiceAsAnExecutableWhenNoneRuns) {
    ASSERT_TRUE(servicesIn(mInstall).empty());
    EXPECT_EQ(runHelper(), 0) << helperLog(*mMachine);
    const auto started = servicesIn(mInstall);
    ASSERT_EQ(started.size(), 1u) << helperLog(*mMachine);
    const std::string cmdline = Quarn::Test::ReadFile("/proc/" + std::to_string(started[0]) + "/cmdline");
    const std::string tail = std::string("--runasexe") + '\0';
    EXPECT_TRUE(cmdline.size() >= tail.size() && cmdline.compare(cmdline.size() - tail.size(), tail.size(), tail) == 0)
            << cmdline;
    EXPECT_TRUE(eventually([&] { return serviceLog().find(kConnected) != std::string::npos; })) << serviceLog();
    expectNoErrorEvent();
}

// The windowless road needs no display: with neither a display nor a Qt platform named, -noclient
// runs on the offscreen platform, and the service it starts does not inherit that choice.
TEST_F(LaunchHelperWithService, TheWindowlessRoadNeedsNoDisplay) {
    mOffscreen.reset();
    const Quarn::Test::ScopedEnv noPlatform("QT_QPA_PLATFORM", nullptr);
    const Quarn::Test::ScopedEnv noDisplay("DISPLAY", nullptr);
    const Quarn::Test::ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(runHelper(), 0) << helperLog(*mMachine);
    const auto started = servicesIn(mInstall);
    ASSERT_EQ(started.size(), 1u) << helperLog(*mMachine);
    const std::string environment = Quarn::Test::ReadFile("/proc/" + std::to_string(started[0]) + "/environ");
    EXPECT_EQ(environment.find("QT_QPA_PLATFORM="), std::string::npos);
    EXPECT_TRUE(eventually([&] { return serviceLog().find(kConnected) != std::string::npos; })) << serviceLog();
    expectNoErrorEvent();
}

// The desktop client holds its machine-wide lock: the helper connects to the real service, whose
// answer to the client check is that the client runs, and ends with 0 having started nothing.
TEST_F(LaunchHelperWithService, ARunningClientIsSeenThroughTheServiceAndNothingIsStarted) {
    mMachine->writeOverride(helperOverride(*mMachine, *mSink, "app.DesktopAppExecutableName=QuarnDesktop\n"));
    vel::services::platform::AppRunDetector client("QuarnDesktop");
    ASSERT_FALSE(client.isAnotherInstanceRunningGlobal());
    // The window is shown: the offscreen platform renders it in software.
    const Quarn::Test::ScopedEnv software("QT_QUICK_BACKEND", "software");
    Child service({mInstall + "/QuarnBackgroundService", "--runasexe"}, mMachine->dir / "service.out");
    ASSERT_GT(service.pid(), 0);
    ASSERT_TRUE(eventually([&] {
        return Quarn::Test::ReadFile(bgsPortFilePath()).find("BackgroundServicePid=" + std::to_string(service.pid())) !=
               std::string::npos;
    })) << service.said()
        << serviceLog();
    Child helper({mInstall + "/QuarnLaunchHelper", "-ktcuNoSkip", "-runbgsasexe"}, mMachine->dir / "helper.out");
    const auto status = helper.wait();
    ASSERT_TRUE(status.has_value()) << helper.said();
    EXPECT_EQ(exitCode(*status), 0) << helperLog(*mMachine);
    EXPECT_TRUE(eventually([&] { return serviceLog().find(kConnected) != std::string::npos; })) << serviceLog();
    const std::string log = helperLog(*mMachine);
    EXPECT_NE(log.find("processEndingActions() called"), std::string::npos) << log;
    EXPECT_EQ(log.find("QuarnDesktop]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Missing executable"), std::string::npos) << log;
    EXPECT_EQ(servicesIn(mInstall), std::vector<int32_t>{service.pid()});
}

TEST(LaunchHelperRunScript, ReachesTheServiceScriptsRunServesAndEnds) {
    if (kUnderTsan) GTEST_SKIP() << "Qt and QtDBus in the launch helper are not built for ThreadSanitizer";
    QUARN_REQUIRE_TOOL("openssl");
    QUARN_REQUIRE_TOOL("flock");
    QUARN_REQUIRE_TOOL("xvfb-run");
    if (::geteuid() == 0) QUARN_REQUIRE_TOOL("setpriv");
    Quarn::Test::TempDir dir("quarn-run-helper", "/tmp");
    // The scripts as a fresh clone has them, in a folder only its owner enters (root's home is so).
    const std::string clone = dir / "clone";
    std::filesystem::create_directories(clone + "/scripts");
    ::chmod(clone.c_str(), 0700);
    std::filesystem::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts",
                          std::filesystem::copy_options::recursive);
    const std::string run = dir / "run";
    const Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    const Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run);
    std::vector<std::unique_ptr<Quarn::Test::ScopedEnv>> display;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QUARN_INSTALL_DIR", "QT_QPA_PLATFORM"})
        display.push_back(std::make_unique<Quarn::Test::ScopedEnv>(name, nullptr));

    Child service({"timeout", "300", clone + "/scripts/run"}, dir / "service.out");
    ASSERT_GT(service.pid(), 0);
    const std::string marker = "listens on ";
    std::string socket;
    ASSERT_TRUE(eventually([&] {
        const std::string said = service.said();
        const size_t at = said.find(marker);
        const size_t end = said.find("; in another terminal", at);
        if (at == std::string::npos || end == std::string::npos) return false;
        socket = said.substr(at + marker.size(), end - at - marker.size());
        return true;
    })) << service.said();
    // Where 65534 cannot reach the build, the run folder moved; it goes at the end.
    const std::string runIn = socket.substr(0, socket.find("/machine/"));
    const Quarn::Test::RemoveMovedRunFolder removeMoved(runIn, run);

    // Under Xvfb the X keyboard library hands strndup a buffer without a terminator, within its
    // bounds; the strict check of string arguments would stop the helper there.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const Quarn::Test::ScopedEnv lenient("ASAN_OPTIONS",
                                         std::string(asan != nullptr ? asan : "") + ":strict_string_checks=0");
    Child helper({"timeout", "200", clone + "/scripts/run", "helper", "-noclient"}, dir / "helper.out");
    const auto status = helper.wait();
    ASSERT_TRUE(status) << helper.said();
    EXPECT_EQ(exitCode(*status), 0) << helper.said();
    EXPECT_NE(helper.said().find("no display reachable (DISPLAY=); running under Xvfb"), std::string::npos)
            << helper.said();
    const std::string logs = runIn + "/home/.local/share/Quarnworks/Quarn app/Logs";
    EXPECT_NE(helper.said().find("logs in " + logs + " (QuarnLaunchHelper.log)"), std::string::npos) << helper.said();
    const std::string helperLogText = Quarn::Test::ReadFile(logs + "/QuarnLaunchHelper.log");
    EXPECT_NE(helperLogText.find("\tClosing app, starting teardown\n"), std::string::npos) << helperLogText;
    EXPECT_TRUE(eventually([&] {
        return Quarn::Test::ReadFile(logs + "/QuarnBackgroundService.log").find(kConnected) != std::string::npos;
    })) << Quarn::Test::ReadFile(logs + "/QuarnBackgroundService.log");
    if (::geteuid() == 0) {
        // The run folder, the script's own files (the Xvfb's log among them) and the machine
        // root's own folders with the service's job file (as an install leaves it) are root's
        // alone; the rest is the programs' user's.
        // Where user 65534 cannot reach the build its programs were placed for the run, and
        // bin.placed says where.
        std::vector<std::string> roots{".",
                                       "helpers.lock",
                                       "machine",
                                       "machine/etc",
                                       "machine/etc/systemd",
                                       "machine/etc/systemd/system",
                                       "machine/etc/systemd/system/com.quarn.app.backgroundservice.service",
                                       "machine/var",
                                       "machine/var/lib",
                                       "machine/var/lib/shared",
                                       "machine/var/lib/shared/QuarnDesktopDev",
                                       "machine/var/lib/shared/QuarnDesktopDev/override.cfg",
                                       "run.bin",
                                       "run.lock",
                                       "run.pid"};
        if (Quarn::Test::ProgramsWerePlaced(service.said())) roots.push_back("bin.placed");
        std::sort(roots.begin(), roots.end());
        EXPECT_EQ(Quarn::Test::EntriesNotOfTheProgramsUser(runIn), roots) << service.said();
    }

    ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
    const auto ended = service.wait();
    ASSERT_TRUE(ended) << "no end after SIGINT";
}

}  // namespace
}  // namespace vel::apps::process_test
