// QuarnLaunchHelper as a process against the stand-in service in its install folder, which
// answers the client check with a running client: the helper connects, asks, hands the login
// code to the service and ends without starting a client.

#include "LaunchHelperTestSupport.h"
#include "LaunchHelperProcessSupport.h"

#include <vel/foundation/utilities/TextConversions.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

using vel::apps::launch_test::count;

class LaunchHelperWithStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (kUnderTsan) GTEST_SKIP() << "Qt and QtDBus in the launch helper are not built for ThreadSanitizer";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service's job file must be root's own";
        mMachine = std::make_unique<Machine>();
        mSink = std::make_unique<HoldingSink>();
        mInstall = mMachine->dir / "install";
        std::filesystem::create_directories(mInstall);
        ::chmod(mInstall.c_str(), 0755);
        std::filesystem::copy_file(QUARN_LAUNCH_HELPER, mInstall + "/QuarnLaunchHelper");
        std::filesystem::copy_file(LAUNCH_HELPER_TEST_SERVICE, mInstall + "/QuarnBackgroundService");
        ::setenv("QUARN_INSTALL_DIR", mInstall.c_str(), 1);
        // The offscreen platform has no GL: the shown window renders in software.
        mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("QT_QPA_PLATFORM", "offscreen"));
        mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("QT_QUICK_BACKEND", "software"));
        {
            auto& config = foundation::utils::Singleton<config::ConfigSystem>::create();
            config.set(kPipeIpcKeyFileSetting, mMachine->dir / "ipc.key", config::ConfigScope::App);
            const PipeIpcEndpoint endpoint = getPipeIpcEndpoint("bgs");
            mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_PIPE_URL", endpoint.url));
            mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>(
                    "LH_STANDIN_PIPE_KEY", vel::foundation::toHexString(endpoint.preSharedKey)));
            mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_PORT_FILE", bgsPortFilePath()));
            std::filesystem::create_directories(std::filesystem::path(bgsPortFilePath()).parent_path());
            std::filesystem::create_directories(bgsSocketFolder());
            foundation::utils::Singleton<config::ConfigSystem>::destroy();
        }
        mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_OUT", mMachine->dir / "standin.out"));
        mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_CMD", mMachine->dir / "standin.cmd"));
        mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_CLIENT_RUNNING", "1"));
        ASSERT_NE(mSink->port(), 0) << "the python3 sink did not start";
        mMachine->writeOverride(helperOverride(*mMachine, *mSink));
        const std::string job = installServiceJob();
        ASSERT_TRUE(job.empty()) << job;
    }
    void TearDown() override {
        if (mMachine) {
            for (const auto& process : foundation::process::getProcessesByName("QuarnBackgroundService")) {
                std::error_code error;
                if (std::filesystem::equivalent(process.directory, mInstall, error)) {
                    ::kill(process.pid, SIGTERM);
                    (void)eventually([&] { return ::kill(process.pid, 0) != 0; });
                }
            }
        }
        mEnv.clear();
        mSink.reset();
        mMachine.reset();
    }
    std::string standInSaid() const { return Quarn::Test::ReadFile(mMachine->dir / "standin.out"); }
    // One command for the stand-in, written whole; true once it was carried out.
    bool tellStandIn(const std::string& command) const {
        const std::string path = mMachine->dir / "standin.cmd";
        Quarn::Test::WriteFile(path + ".tmp", command + "\n");
        std::filesystem::rename(path + ".tmp", path);
        return eventually([&] { return count(standInSaid(), "sent " + command + "\n") == 1; });
    }
    bool helperLogged(const std::string& line) const {
        return eventually([&] { return helperLog(*mMachine).find(line) != std::string::npos; });
    }

    std::unique_ptr<Machine> mMachine;
    std::unique_ptr<HoldingSink> mSink;
    std::vector<std::unique_ptr<Quarn::Test::ScopedEnv>> mEnv;
    std::string mInstall;
};

TEST_F(LaunchHelperWithStandIn, ARunningClientEndsTheFlowAfterTheLoginIsHandedOver) {
    Child service({mInstall + "/QuarnBackgroundService"}, mMachine->dir / "standin.log");
    ASSERT_TRUE(eventually([&] { return standInSaid().find("published ") != std::string::npos; })) << standInSaid();
    Child helper({mInstall + "/QuarnLaunchHelper", "-ktcuNoSkip", "-authCode=X"}, mMachine->dir / "helper.out");
    const auto status = helper.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0) << helper.said() << helperLog(*mMachine);
    ASSERT_TRUE(eventually([&] { return count(standInSaid(), "pipe action ") == 1; })) << standInSaid();
    const std::string said = standInSaid();
    EXPECT_EQ(count(said, "pipe message vel::domain::messages::application::CheckClientRunning\n"), 1u) << said;
    EXPECT_EQ(count(said, "answered running\n"), 1u) << said;
    EXPECT_EQ(count(said, "pipe action 2 X 1 0 \n"), 1u) << said;
    const std::string log = helperLog(*mMachine);
    EXPECT_NE(log.find("processEndingActions() called"), std::string::npos) << log;
    // A start from root would have named the client in its warning.
    EXPECT_EQ(log.find("QuarnDesktop]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Missing executable"), std::string::npos) << log;
}

// The shared splash of a game launch, driven by the service: a close waits for the open dialog,
// a close of reason 2 does not, and the helper ends with the launch.
TEST_F(LaunchHelperWithStandIn, TheSharedSplashClosesAtOnceForReasonTwoDespiteAnOpenDialog) {
    mMachine->writeOverride(helperOverride(*mMachine, *mSink,
                                           "features.rtp_shared_splash=true\nexperimentSystemStatus=loaded\n"
                                           "app.launchHelper.fsmtrace=true\n"));
    Child service({mInstall + "/QuarnBackgroundService"}, mMachine->dir / "standin.log");
    ASSERT_TRUE(eventually([&] { return standInSaid().find("published ") != std::string::npos; })) << standInSaid();
    Child helper({mInstall + "/QuarnLaunchHelper", "-ktcuNoSkip", "ambrel2://game/launch?id=OFR.1&contextType=OFFER"},
                 mMachine->dir / "helper.out");
    ASSERT_TRUE(helperLogged("Shared RTP splash is waiting for launch lifecycle events")) << helperLog(*mMachine);
    const std::string started = helperLog(*mMachine);
    EXPECT_NE(started.find("Splash window started"), std::string::npos) << started;
    EXPECT_EQ(started.find("Unable to load RTP splash fallback artwork"), std::string::npos) << started;
    ASSERT_TRUE(tellStandIn("dialog 7")) << standInSaid();
    ASSERT_TRUE(helperLogged("Showing Quarn Desktop splash error dialog: dialogId=[7]")) << helperLog(*mMachine);
    ASSERT_TRUE(tellStandIn("visibility 6 2")) << standInSaid();
    ASSERT_TRUE(helperLogged("RTP splash deferred close for error dialog [7]")) << helperLog(*mMachine);
    ASSERT_TRUE(tellStandIn("visibility 2 2")) << standInSaid();
    const auto status = helper.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(exitCode(*status), 0) << helper.said() << helperLog(*mMachine);
    const std::string log = helperLog(*mMachine);
    EXPECT_EQ(count(log, "dispatch event 'RtpLaunchHandled'"), 1u) << log;
    EXPECT_EQ(count(log, "Splash window stopped"), 1u) << log;
    // The launch was handed to the service before the wait.
    EXPECT_EQ(count(standInSaid(), "pipe message vel::domain::messages::application::ExternalAction\n"), 1u)
            << standInSaid();
}

}  // namespace
}  // namespace vel::apps::process_test
