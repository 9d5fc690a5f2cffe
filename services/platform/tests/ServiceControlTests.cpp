#include "ServiceJobFixture.h"

#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/platform/launchd/Tools.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

using namespace vel::services::platform;
using namespace quarn_platform_test;
using SCM = ServiceControlManager;
using std::chrono::milliseconds;

namespace {

const std::string kDaemon = "com.quarn.app.backgroundservice";

std::string error(const TextResult& result) { return result.isError() ? result.peekErrorUnchecked() : "ok"; }

ServiceStatus status(const std::string& label) {
    ServiceStatus value = ServiceStatus::Undefined;
    EXPECT_TRUE(SCM::getServiceStatus(label, value));
    return value;
}

bool running(const std::string& path) { return vel::foundation::process::isProcessRunning(path); }

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

// With the temporary folder inside two of the caller's alone (a home and its tmp), the copy every
// user may run lies in a folder of its own elsewhere: both stay the caller's alone, and the copy's
// folder goes with it.
TEST(SleepCopy, ChangesNoFolderAboveItsOwn) {
    const Quarn::Test::TempDir home("quarn-home");
    ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
    const std::string tmp = home / "tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), 0700), 0);
    std::string folder;
    {
        const Quarn::Test::ScopedEnv inHome("TMPDIR", tmp.c_str());
        const SleepCopy copy = makeSleepCopy(tmp);
        folder = copy.folder;
        EXPECT_EQ(modeOf(home.path()), 0700u);
        EXPECT_EQ(modeOf(tmp), 0700u);
        EXPECT_EQ(copy.path.rfind(home.path(), 0), std::string::npos) << copy.path;
        if (::geteuid() == 0 && !Quarn::Test::FindTool("setpriv").empty()) {
            ASSERT_TRUE(copy.othersReach);
            EXPECT_TRUE(Quarn::Test::RunCommand({Quarn::Test::FindTool("setpriv"), "--reuid=65534", "--regid=65534",
                                                 "--clear-groups", "/usr/bin/test", "-x", copy.path})
                                .ok())
                    << copy.path;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

// A temporary folder others may write in without the sticky bit is not taken for the copy's folder:
// another user could move it and put one of theirs in its place.
TEST(SleepCopy, TakesNoFolderOthersMayWriteWithoutTheStickyBit) {
    const Quarn::Test::TempDir open("quarn-open");
    ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
    const Quarn::Test::ScopedEnv inOpen("TMPDIR", open.path().c_str());
    const SleepCopy copy = makeSleepCopy(open.path());
    EXPECT_EQ(copy.path.rfind(open.path() + "/quarn-sleep", 0), std::string::npos) << copy.path;
    EXPECT_TRUE(copy.othersReach) << copy.path;
}

TEST(ServiceControl, StartStopAndStatusOfTheJob) {
    QUARN_REQUIRE_ROOT_FOR_THE_SYSTEM_JOB();
    JobFixture f;
    EXPECT_EQ(status(kDaemon), ServiceStatus::NotInstalled);
    const std::string missing = error(SCM::startService(kDaemon, {}, milliseconds(2000)));
    EXPECT_EQ(missing, "start, error: [Plist not found: " + SCM::getDaemonPlistPath(kDaemon) + "]");
    const auto event = f.services.telemetry.events().back();
    EXPECT_EQ(event.getTaxonomy(), "service.start.error");
    EXPECT_EQ(event.getParams().value("code", ""), "-1");
    EXPECT_EQ(event.getParams().value("codeType", ""), "unknown");
    EXPECT_EQ(event.getParams().value("canceled", true), false);

    ASSERT_EQ(error(SCM::validateDaemonInstalled(kDaemon, f.program.path, "1")), "ok");
    EXPECT_EQ(status(kDaemon), ServiceStatus::Stopped);
    ASSERT_EQ(error(SCM::startService(kDaemon, {}, milliseconds(10000))), "ok");
    EXPECT_TRUE(running(f.program.path));
    EXPECT_EQ(status(kDaemon), ServiceStatus::Running);
    EXPECT_TRUE(SCM::stopService(kDaemon, milliseconds(10000)));
    EXPECT_FALSE(running(f.program.path));
    EXPECT_EQ(status(kDaemon), ServiceStatus::Stopped);
    EXPECT_EQ(SCM::getServiceStartType(kDaemon), ServiceStartType::Unknown);

    // A program that never comes up: the start times out and says which.
    f.stubs.setProgram(f.root / "nothing");
    EXPECT_EQ(error(SCM::startService(kDaemon, {}, milliseconds(300))),
              "start, error: [Program did not run: " + f.program.path + "]");

    ASSERT_EQ(::unlink(SCM::getDaemonPlistPath(kDaemon).c_str()), 0);
    EXPECT_EQ(status(kDaemon), ServiceStatus::NotInstalled);
    EXPECT_FALSE(SCM::stopService(kDaemon, milliseconds(1000)));
    EXPECT_EQ(f.services.telemetry.events().back().getTaxonomy(), "service.stop.error");

    vel::foundation::testing::AssertRecorder asserts;
    EXPECT_EQ(toString(static_cast<ServiceStatus>(6)), "Invalid");
    EXPECT_EQ(asserts.count("Invalid ServiceStatus value[6]"), 1u);
    EXPECT_EQ(toString(ServiceStartType::OnDemand), "OnDemand");
    EXPECT_EQ(vel::apps::toString(vel::apps::ServiceStartStatus::StateTransitionFailed), "StateTransitionFailed");
}

TEST(ServiceControl, AsExeStartsOnlyAProgramThatIsNotRunning) {
    QUARN_REQUIRE_ROOT_FOR_THE_SYSTEM_JOB();
    JobFixture f;
    ASSERT_EQ(error(SCM::validateDaemonInstalled(kDaemon, f.program.path, "1")), "ok");
    const pid_t already = startProgram(f.program.path, {"300"});
    ASSERT_TRUE(waitUntil([&] { return running(f.program.path); }));
    f.stubs.clearCalls();
    EXPECT_EQ(error(SCM::startServiceAsExe(kDaemon)), "ok");
    EXPECT_TRUE(f.stubs.calls().empty());
    endProgram(already);
    ASSERT_TRUE(waitUntil([&] { return !running(f.program.path); }));

    // Not running: started in the background through the broker, the program one quoted word.
    EXPECT_EQ(error(SCM::startServiceAsExe(kDaemon)), "ok");
    const auto calls = f.stubs.calls("pkexec");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].back().ends_with(vel::platform::launchd::shellQuote(f.program.path) + " &"))
            << calls[0].back();
    // (sleep without an argument ends at once: the command line is what this checks.)
    EXPECT_EQ(error(SCM::startServiceAsExe("com.quarn.missing")).rfind("get program, error: [unable to read plist]", 0),
              0u);
}

// By name, root's copies only: the daemon may run from a folder an update renamed aside, or have
// been started through a link; another user's copy of the name is never the daemon.
TEST(ServiceControl, KillStopsRootsCopiesWhereverTheyRunAndSkipsAnotherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other copy runs as user 65534";
    JobFixture f;
    QUARN_REQUIRE_TOOL("setpriv");
    if (!f.program.othersReach) GTEST_SKIP() << "user 65534 reaches no folder of this test's for the copy of sleep";
    // The old install, renamed aside while its daemon runs, and a new one in its place.
    const std::string aside = f.program.folder + ".old";
    const pid_t old = startProgram(f.program.path, {"300"});
    ASSERT_TRUE(waitUntil([&] { return vel::foundation::process::getProcessesByName(f.program.name).size() == 1; }));
    ASSERT_EQ(::rename(f.program.folder.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(f.program.folder.c_str(), 0755), 0);
    ASSERT_TRUE(Quarn::Test::RunCommand({"cp", aside + "/" + f.program.name, f.program.path}).ok());
    // The new install's program started through a link to its folder.
    const std::string linked = f.root / "linked";
    ASSERT_EQ(::symlink(f.program.folder.c_str(), linked.c_str()), 0);
    const pid_t theirs = startProgram(f.program.path, {"300"}, true);
    const pid_t ours = startProgram(linked + "/" + f.program.name, {"300"});
    ASSERT_TRUE(waitUntil([&] { return vel::foundation::process::getProcessesByName(f.program.name).size() == 3; }));
    // The wait is for the path, which their copy keeps running: it runs out.
    killProcesses(f.program.path, milliseconds(1000));
    auto kills = f.stubs.calls("kill");
    std::sort(kills.begin(), kills.end());
    auto expected =
            std::vector<std::vector<std::string>>{{"kill", std::to_string(ours)}, {"kill", std::to_string(old)}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kills, expected);
    EXPECT_TRUE(waitUntil([&] { return isGone(ours) && isGone(old); }));
    EXPECT_FALSE(isGone(theirs));
    EXPECT_EQ(vel::foundation::process::getProcessesByName(f.program.name).size(), 1u);
    endProgram(theirs);
    endProgram(ours);
    endProgram(old);
}

TEST(ServiceControl, StartingTheBackgroundServiceAndWaitingForIt) {
    QUARN_REQUIRE_ROOT_FOR_THE_SYSTEM_JOB();
    JobFixture f;
    using vel::apps::ServiceStartStatus;
    const vel::apps::BgServiceStart how{kDaemon, false, milliseconds(10000)};
    EXPECT_EQ(vel::apps::startBgService(how), ServiceStartStatus::ServiceNotInstalled);
    ASSERT_EQ(error(SCM::validateDaemonInstalled(kDaemon, f.program.path, "1")), "ok");
    EXPECT_EQ(vel::apps::startBgService(how), ServiceStartStatus::Success);
    EXPECT_EQ(status(kDaemon), ServiceStatus::Running);
    // Running already: nothing to do.
    EXPECT_EQ(vel::apps::startBgService(how), ServiceStartStatus::Success);
    EXPECT_TRUE(SCM::stopService(kDaemon, milliseconds(10000)));

    // A program that never comes up.
    f.stubs.setProgram(f.root / "nothing");
    EXPECT_EQ(vel::apps::startBgService({kDaemon, false, milliseconds(300)}), ServiceStartStatus::StartServiceFailed);
}
