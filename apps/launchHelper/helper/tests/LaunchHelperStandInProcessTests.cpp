// QuarnLaunchHelper as a process against the stand-in service in its install folder, which
// answers the client check with a running client: the helper connects, asks, hands the login
// code to the service and ends without starting a client.

#include "LaunchHelperTestSupport.h"
#include "LaunchHelperProcessSupport.h"

#include <vel/foundation/utilities/TextConversions.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/ui/ErrorModalStringIds.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vel::apps::process_test {
namespace {

#if defined(__SANITIZE_THREAD__)
// GCC defines this macro under -fsanitize=thread. SetUp reads the constant and skips, so the
// programs are not started in such a build.
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

using vel::apps::launch_test::count;

class LaunchHelperWithStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here and the test body does not run, but TearDown still does, with
        // mMachine null; hence its check.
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
            // The configuration store lives in this process just long enough to work out the
            // endpoint and the port file's path. The key file setting goes in before the endpoint
            // is asked for, and the store is destroyed at the end of the block, after the last
            // call that is made with it.
            auto& config = foundation::utils::Singleton<config::ConfigSystem>::create();
            config.set(kPipeIpcKeyFileSetting, mMachine->dir / "ipc.key", config::ConfigScope::App);
            const PipeIpcEndpoint endpoint = getPipeIpcEndpoint("bgs");
            mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_PIPE_URL", endpoint.url));
            // An environment value ends at its first zero byte, so the key travels as hex text.
            mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>(
                    "LH_STANDIN_PIPE_KEY", vel::foundation::toHexString(endpoint.preSharedKey)));
            mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_PORT_FILE", bgsPortFilePath()));
            std::filesystem::create_directories(std::filesystem::path(bgsPortFilePath()).parent_path());
            std::filesystem::create_directories(bgsSocketFolder());
            foundation::utils::Singleton<config::ConfigSystem>::destroy();
        }
        mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_OUT", mMachine->dir / "standin.out"));
        mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_CMD", mMachine->dir / "standin.cmd"));
        // The default answer is that a client runs; the update test overwrites it with "0" before
        // its first service starts.
        mEnv.push_back(std::make_unique<Quarn::Test::ScopedEnv>("LH_STANDIN_CLIENT_RUNNING", "1"));
        // A failed ASSERT in SetUp also keeps the test body from running. Port 0 stands for a sink
        // that did not come up, and the override below is built from the sink.
        ASSERT_NE(mSink->port(), 0) << "the python3 sink did not start";
        mMachine->writeOverride(helperOverride(*mMachine, *mSink));
        // The returned string is the failure's text; empty means the job was installed.
        const std::string job = installServiceJob();
        ASSERT_TRUE(job.empty()) << job;
    }
    void TearDown() override {
        if (mMachine) {
            // Ends what still runs under the service's name. The folder comparison spares
            // processes of the same name from other folders, and the error_code overload yields
            // false instead of throwing when a folder cannot be examined, as when the process has
            // just gone.
            for (const auto& process : foundation::process::getProcessesByName("QuarnBackgroundService")) {
                std::error_code error;
                if (std::filesystem::equivalent(process.directory, mInstall, error)) {
                    ::kill(process.pid, SIGTERM);
                    (void)eventually([&] { return ::kill(process.pid, 0) != 0; });
                }
            }
        }
        // Reverse order of creation: variables, then the sink, then the machine whose folder the
        // others referred to. After a skip these calls meet empty members and do nothing.
        mEnv.clear();
        mSink.reset();
        mMachine.reset();
    }
    std::string standInSaid() const { return Quarn::Test::ReadFile(mMachine->dir / "standin.out"); }
    // One command for the stand-in, written whole; true once it was carried out.
    bool tellStandIn(const std::string& command) const {
        // The command is written under another name and renamed into place, so a reader finds the
        // whole line or no new file. The acknowledgement is sought in the entire output, so a
        // command's text must be new to it: a second "dialog 7" would be satisfied by the first
        // one's line.
        const std::string path = mMachine->dir / "standin.cmd";
        Quarn::Test::WriteFile(path + ".tmp", command + "\n");
        std::filesystem::rename(path + ".tmp", path);
        return eventually([&] { return count(standInSaid(), "sent " + command + "\n") == 1; });
    }
    bool helperLogged(const std::string& line) const {
        // Searches the log from its beginning, so the line must be one that nothing earlier in the
        // same test has written.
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
    // Replaces the override written in SetUp, and has to happen before the helper starts. The
    // third argument adds lines to the usual ones.
    mMachine->writeOverride(helperOverride(*mMachine, *mSink,
                                           "features.rtp_shared_splash=true\nexperimentSystemStatus=loaded\n"
                                           "app.launchHelper.fsmtrace=true\n"));
    Child service({mInstall + "/QuarnBackgroundService"}, mMachine->dir / "standin.log");
    ASSERT_TRUE(eventually([&] { return standInSaid().find("published ") != std::string::npos; })) << standInSaid();
    Child helper({mInstall + "/QuarnLaunchHelper", "-ktcuNoSkip", "ambrel2://game/launch?id=OFR.1&contextType=OFFER"},
                 mMachine->dir / "helper.out");
    // The commands below are meant for a splash that is already up, so the test first waits for
    // the helper to say so.
    ASSERT_TRUE(helperLogged("Shared RTP splash is waiting for launch lifecycle events")) << helperLog(*mMachine);
    const std::string started = helperLog(*mMachine);
    EXPECT_NE(started.find("Splash window started"), std::string::npos) << started;
    EXPECT_EQ(started.find("Unable to load RTP splash fallback artwork"), std::string::npos) << started;
    ASSERT_TRUE(tellStandIn("dialog 7")) << standInSaid();
    ASSERT_TRUE(helperLogged("Showing Quarn Desktop splash error dialog: dialogId=[7]")) << helperLog(*mMachine);
    // The first number is the reason for the close. Reason 6 meets the open dialog 7 and is
    // deferred; the log line is awaited so that the next command arrives while that close is still
    // pending.
    ASSERT_TRUE(tellStandIn("visibility 6 2")) << standInSaid();
    ASSERT_TRUE(helperLogged("RTP splash deferred close for error dialog [7]")) << helperLog(*mMachine);
    // Same command with reason 2. The dialog has not been answered, so the helper's end below
    // can't come from the deferred close being released by the user.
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

// The service's answer to the update check, one per row, after it found no client running: which
// event the machine took, whether the client was started, whether the helper ended, and the
// prompt's telemetry with its string ids.
TEST_F(LaunchHelperWithStandIn, EachUpdateAnswerLeadsTheHelperOnItsWay) {
    struct Row {
        const char* name;
        const char* info;  // "<state> <status>"
        bool userAccepted;
        const char* event;  // nullptr: none
        bool ends;
        bool clientStarted;
        // Also selects the expected title and body string ids; 0 makes the test require that no
        // prompt event was sent.
        int errorCode;  // the prompt's, 0 for none
    };
    // Ending and starting the client are separate outcomes: "required, staged" ends without a
    // start. The two "2 5" rows differ in the -userAccepted argument alone, which turns an end
    // with a client start into a helper that stays.
    const Row rows[] = {
            {"idle", "1 3", false, "UpdateCheckNotAvailable", true, true, 0},
            {"complete", "1 11", false, "UpdateCheckNotAvailable", true, true, 0},
            {"available, not accepted", "2 5", false, "UpdateCheckNotReady", true, true, 0},
            {"available, accepted", "2 5", true, "UpdateCheckAvailable", false, false, 0},
            {"required, staged", "4 8", false, "UpdateCheckStaged", true, false, 0},
            {"error", "1 0", false, "UpdateErrorResult", false, false, 8},
            {"status 13", "1 13", false, "UpdateErrorResult", false, false, 9},
            {"disk space, blocking", "5 12", false, "UpdateErrorResult", false, false, 11},
            {"checking", "1 4", false, nullptr, false, false, 0},
    };
    // Every event the helper sends, routed or not, one line each.
    mMachine->writeOverride(
            helperOverride(*mMachine, *mSink, "app.launchHelper.fsmtrace=true\ntelemetry.logTelemetry=true\n"));
    // Reads the whole file on each call, since the helper appends to it while the test polls.
    const auto telemetryLog = [] {
        return Quarn::Test::ReadFile(vel::PlatformUtils::getDevConfigFilePath("telemetry_QuarnLaunchHelper.txt"));
    };
    // The event's own line in the telemetry log.
    const std::string kPromptEvent = "\"taxonomy\":\"lnch.dlg.erro\"";
    ::setenv("LH_STANDIN_CLIENT_RUNNING", "0", 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::setenv("LH_STANDIN_UPDATE_INFO", row.info, 1);
        // Without this the "published" line of the previous row would satisfy the wait at once,
        // and the counts of exactly 1 would include old lines.
        std::filesystem::remove(mMachine->dir / "standin.out");
        // The helper's log and the telemetry log carry over from row to row, so their lengths are
        // noted here and later reads look at what follows.
        const size_t logFrom = helperLog(*mMachine).size();
        const size_t telemetryFrom = telemetryLog().size();
        const auto since = [](const std::string& text, size_t from) {
            // substr throws when its start lies beyond the end; the clamp turns a text shorter
            // than the noted length into an empty result.
            return text.substr(std::min(from, text.size()));
        };
        {
            // The service is declared before the helper, so when a failed ASSERT leaves the block
            // the helper's object is destroyed first.
            Child service({mInstall + "/QuarnBackgroundService"}, mMachine->dir / "standin.log");
            ASSERT_TRUE(eventually([&] { return standInSaid().find("published ") != std::string::npos; }))
                    << standInSaid();
            std::vector<std::string> argv{mInstall + "/QuarnLaunchHelper", "-ktcuNoSkip"};
            if (row.userAccepted) argv.emplace_back("-userAccepted");
            Child helper(argv, mMachine->dir / "helper.out");
            ASSERT_TRUE(eventually([&] {
                return count(standInSaid(), std::string("answered update ") + row.info + "\n") == 1;
            })) << standInSaid()
                << since(helperLog(*mMachine), logFrom);
            // The answer has been sent by now, but the helper handles it in its own time, so the
            // event is polled for. "checking" expects no event and goes straight on.
            if (row.event != nullptr) {
                ASSERT_TRUE(eventually([&] {
                    return count(since(helperLog(*mMachine), logFrom),
                                 std::string("dispatch event '") + row.event + "'") == 1;
                })) << since(helperLog(*mMachine), logFrom);
            }
            if (row.errorCode != 0) {
                const auto ids = vel::services::ui::getErrorModalStringIds(row.errorCode);
                ASSERT_TRUE(eventually([&] {
                    // One snapshot serves the three conditions, so they are judged on the same
                    // state of the file.
                    const std::string sent = since(telemetryLog(), telemetryFrom);
                    return count(sent, kPromptEvent) == 1 && sent.find(ids.titleStringId) != std::string::npos &&
                           sent.find(ids.bodyStringId) != std::string::npos;
                })) << since(telemetryLog(), telemetryFrom);
            }
            if (row.ends) {
                const auto status = helper.wait();
                ASSERT_TRUE(status);
                EXPECT_EQ(exitCode(*status), 0) << helper.said();
            } else {
                // No status after 300 ms means the helper is still running: with its prompt open
                // in the error rows, with the accepted update or the unfinished check in the
                // others.
                EXPECT_FALSE(helper.wait(std::chrono::milliseconds(300)).has_value());
            }
            // Read after the wait, so that the log of a helper that ended is complete.
            const std::string log = since(helperLog(*mMachine), logFrom);
            // Not placed in the install folder: its start ends at the missing program.
            EXPECT_EQ(count(log, "Missing executable: [" + mInstall + "/QuarnDesktop]"), row.clientStarted ? 1u : 0u)
                    << log;
            if (row.errorCode == 0) {
                EXPECT_EQ(count(since(telemetryLog(), telemetryFrom), kPromptEvent), 0u);
            }
            // A waiting helper goes before the service, so that it never sees the service go.
            if (!row.ends) {
                ::kill(helper.pid(), SIGKILL);
                ASSERT_TRUE(helper.wait());
            }
            ::kill(service.pid(), SIGTERM);
            // The next row's service uses the same port file and sockets, so this one must be gone
            // before it starts.
            ASSERT_TRUE(service.wait());
        }
    }
}

}  // namespace
}  // namespace vel::apps::process_test
