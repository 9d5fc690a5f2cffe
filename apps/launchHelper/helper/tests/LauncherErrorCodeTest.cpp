// The launcher error codes: their texts and translations, the error event with the version
// comparison, and the service start with its failures, in a machine of the test's own; the
// launcher's connect without a published target.

#include "AgentProcessSupport.h"

#include <vel/apps/launchHelper/IpcClientLauncher.h>
#include <vel/apps/launchHelper/LauncherUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/SystemConfigMessages.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vel::utils {
namespace {

using vel::LogSeverity;
using vel::foundation::file::VersionInfo;
using vel::foundation::utils::Singleton;
namespace ipc = vel::services::ipc;
using Code = vel::LauncherErrorCode;

// The values are cast from plain numbers, so the table also reaches numbers without a text of
// their own: 1007, just past the last connect code, 4242 and -1 read "Unknown error". That differs
// from 1000 and 3000, whose texts name the connect and the service start.
TEST(LauncherErrorCode, TextsOfTheTable) {
    const std::map<int32_t, std::string> texts = {
            {0, "Successful connection to background service"},
            {1000, "Unknown error while trying to connect to background service"},
            {1001, "Client was shutting down while connection attempt to background service was made"},
            {1002, "Empty hostname"},
            {1003, "Invalid port"},
            {1004, "Failed to create channel while trying to connect to background service"},
            {1005, "Failed to create stub while trying to connect to background service"},
            {1006, "Failed to connect to target while trying to connect to background service"},
            {3000, "Unknown background service startup failure"},
            {3001, "Failed to start client application"},
            {3002, "Failed to start background service executable"},
            {3003, "Background service not installed"},
            {3004, "Background service failed to start"},
            {3005, "Background service never completed state transition"},
            {3006, "LaunchHelper main flow : unable to create window"},
            {3007, "Background service disabled"},
            {3008, "Failed to start standalone Updater"},
            {4242, "Unknown error"},
            {1007, "Unknown error"},
            {-1, "Unknown error"},
    };
    for (const auto& [value, text] : texts) EXPECT_EQ(toString(static_cast<Code>(value)), text) << value;
}

// Pins the numbers that end up in telemetry as "LNEC-<code>", for both sources of a failure: the
// errors of a connect and the statuses of a service start.
TEST(LauncherErrorCode, TranslationsOfConnectErrorsAndStartStatuses) {
    // Several errors share a code: a connection thread that did not start counts as a failed
    // channel (1004), a reentrant call as a client shutting down (1001), and a failed subscription
    // falls to the general 1000.
    const std::vector<std::pair<ipc::ConnectError, int32_t>> connects = {
            {ipc::ConnectErrorIpcClientStopping{}, 1001},
            {ipc::ConnectErrorEmptyHost{}, 1002},
            {ipc::ConnectErrorInvalidPort{ipc::IpcPort()}, 1003},
            {ipc::ConnectErrorFailedToCreateChannel{}, 1004},
            {ipc::ConnectErrorFailedToCreateStub{}, 1005},
            {ipc::ConnectErrorFailedToStartConnectionThread{"no thread"}, 1004},
            {ipc::ConnectErrorReentrantCall{"connect"}, 1001},
            {ipc::ConnectErrorFailedToConnectToTarget{"port 1"}, 1006},
            {ipc::ConnectErrorFailedToSubscribe{}, 1000},
    };
    for (const auto& [error, code] : connects)
        EXPECT_EQ(static_cast<int32_t>(toLauncherErrorCode(error)), code) << ipc::toString(error);

    // The codes don't follow the order of the statuses: 3 gives 3007, while 4 gives 3004. Status 6
    // and the undeclared-looking 77 both end at the general 3000.
    const std::vector<std::pair<int32_t, int32_t>> statuses = {{0, 0},    {1, 3002}, {2, 3003}, {3, 3007},
                                                               {4, 3004}, {5, 3005}, {6, 3000}, {77, 3000}};
    for (const auto& [status, code] : statuses)
        EXPECT_EQ(static_cast<int32_t>(toLauncherErrorCode(static_cast<apps::ServiceStartStatus>(status))), code)
                << status;
}

// Versions by path; paths it does not know read as unversioned.
class Versions : public VersionInfo::Impl {
public:
    VersionInfo fromFile(const std::string& path) override {
        const auto found = versions.find(path);
        return found != versions.end() ? found->second : VersionInfo();
    }
    // Keyed by the exact text of the path. A file named by another spelling of the same path reads
    // as unversioned.
    std::map<std::string, VersionInfo> versions;
};

// Has to give the same text as the path the telemetry code asks for, since Versions compares paths
// as strings.
std::string servicePath() { return vel::platform::installFolder() + "/QuarnBackgroundService"; }

// The parts of a telemetry event that these tests compare: its taxonomy and two of its parameters.
struct Event {
    std::string name;
    std::string ecod;
    std::string emsg;
};

// Flattens the recorded events in their order. A parameter that is absent becomes "-", which keeps
// it apart from one that was sent empty.
std::vector<Event> events(const vel::foundation::testing::RecordingTelemetry& telemetry) {
    std::vector<Event> out;
    for (const auto& event : telemetry.events()) {
        const auto& params = event.getParams();
        out.push_back(
                {event.getTaxonomy(), params.value("ecod", std::string("-")), params.value("emsg", std::string("-"))});
    }
    return out;
}

TEST(LauncherErrorTelemetry, TheMessageCarriesTheVersionComparison) {
    // The code under test runs inside this process, so the helper whose version it reads is the
    // test program itself.
    const std::string helper = vel::fs::getExecutablePath();
    ASSERT_FALSE(helper.empty());
    struct Case {
        const char* what;
        Code code;
        // An unset version gets no entry in the fake, which then answers with a default
        // VersionInfo, as for a file without version data.
        std::optional<VersionInfo> helper, service;
        std::string emsg;
    } cases[] = {
            {"differing", Code::ServiceDisabled, VersionInfo(1, 2, 3, 4), VersionInfo(1, 2, 30, 4),
             "Background service disabled. Version mismatch: LH=1.2.3.4 BGS=1.2.30.4"},
            {"equal", Code::ServiceDisabled, VersionInfo(1, 2, 3, 4), VersionInfo(1, 2, 3, 4),
             "Background service disabled"},
            {"service unset", Code::InvalidPort, VersionInfo(1, 2, 3, 4), std::nullopt,
             "Invalid port. Failed to get version info"},
            {"both unset", Code::WindowCreationFailed, std::nullopt, std::nullopt,
             "LaunchHelper main flow : unable to create window. Failed to get version info"},
            {"success compares nothing", Code::Success, VersionInfo(1, 0, 0, 0), VersionInfo(2, 0, 0, 0),
             "Successful connection to background service"},
    };
    for (const Case& c : cases) {
        // Created anew for each case, so the count of one event below isn't raised by the case
        // before.
        vel::foundation::testing::RecordingServices services;
        auto versions = std::make_shared<Versions>();
        if (c.helper) versions->versions[helper] = *c.helper;
        if (c.service) versions->versions[servicePath()] = *c.service;
        VersionInfo::setImpl(versions);
        sendErrorTelemetry(c.code);
        // The fake is taken out before the first check: a failed ASSERT returns from the test, and
        // the fake would otherwise stay in place for the tests that follow.
        VersionInfo::setImpl(nullptr);
        const auto sent = events(services.telemetry);
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].name, "lnch.sess.erro") << c.what;
        // For ServiceDisabled this is "LNEC-3007".
        EXPECT_EQ(sent[0].ecod, "LNEC-" + std::to_string(static_cast<int32_t>(c.code))) << c.what;
        EXPECT_EQ(sent[0].emsg, c.emsg) << c.what;
    }
    // No telemetry service: nothing to send to, and no failure.
    sendErrorTelemetry(Code::ServiceDisabled);
}

// The service processes of one install folder; other tests run theirs elsewhere.
size_t servicesIn(const std::string& folder) {
    size_t n = 0;
    // With an error_code, equivalent returns false for a folder it cannot examine, so a process
    // that ends during the loop adds 0 rather than throwing. The bool result is added as 0 or 1.
    std::error_code error;
    for (const auto& process : vel::foundation::process::getProcessesByName("QuarnBackgroundService"))
        n += std::filesystem::equivalent(process.directory, folder, error);
    return n;
}

size_t countLines(const vel::foundation::testing::RecordingLogger& logger, LogSeverity severity,
                  const std::string& start) {
    size_t n = 0;
    for (const auto& line : logger.lines())
        if (line.severity == severity && line.message.rfind(start, 0) == 0) ++n;
    return n;
}

// A machine of the test's own with an empty install folder and the configuration store.
class ServiceStart : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(mInstall);
        ::setenv("QUARN_INSTALL_DIR", mInstall.c_str(), 1);
        // The store exists from here to TearDown. The launchers are locals of the test bodies, so
        // they are destroyed before it.
        mConfig = &Singleton<vel::config::ConfigSystem>::create();
        mConfig->set(vel::apps::kPipeIpcKeyFileSetting, mMachine.dir / "ipc.key", vel::config::ConfigScope::App);
    }
    void TearDown() override { Singleton<vel::config::ConfigSystem>::destroy(); }

    vel::apps::process_test::Machine mMachine;
    // Initialised from mMachine, which therefore has to be declared above it.
    std::string mInstall = mMachine.dir / "install";
    vel::config::ConfigSystem* mConfig = nullptr;
};

// Both cases fail because the install folder is empty; the setting decides which thing is missed.
// Started as an executable, the service has no program file (3002); started as a job, it has no
// job file (3003).
TEST_F(ServiceStart, FailuresAreCodedLoggedAndReportedOnce) {
    struct Case {
        const char* what;
        bool asExecutable;
        int32_t code;
    } cases[] = {
            {"the executable missing", true, 3002},
            {"no job file", false, 3003},
    };
    for (const Case& c : cases) {
        vel::foundation::testing::RecordingServices services;
        // Set on the shared store before the start, overwriting the value of the previous case.
        mConfig->set("app.runBgsAsExe", c.asExecutable, vel::config::ConfigScope::App);
        vel::apps::IpcClientLauncher launcher(vel::foundation::WorkQueueHandle("kernel0"));
        EXPECT_EQ(static_cast<int32_t>(startBackgroundService(launcher)), c.code) << c.what;
        EXPECT_EQ(countLines(services.logger, LogSeverity::ERROR, "Failed to connect to IPC background server."), 1u)
                << c.what;
        const auto sent = events(services.telemetry);
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].ecod, "LNEC-" + std::to_string(c.code)) << c.what;
        // Compares the text up to ". " and leaves the rest open: what follows is the version part,
        // covered by the telemetry test above.
        EXPECT_EQ(sent[0].emsg.rfind(toString(static_cast<Code>(c.code)) + ". ", 0), 0u) << sent[0].emsg;
        EXPECT_FALSE(launcher.isConnected());
    }
}

// The service counts as running (a program of its name runs from the install folder), but the
// port file names a live process of another name: no target within the 30 s wait.
TEST_F(ServiceStart, APortFileOfAnotherProcessIsAnInvalidPort) {
    const std::string stand = mInstall + "/QuarnBackgroundService";
    // A copy of sleep under the service's name gives a live process that looks like the service by
    // name and folder but publishes nothing. Its 300 seconds outlast the launcher's wait.
    std::filesystem::copy_file("/bin/sleep", stand);
    vel::apps::process_test::Child running({stand, "300"}, mMachine.dir / "sleep.out");
    ASSERT_GT(running.pid(), 0);
    // Starting a program takes a moment. If it were not yet visible, startBackgroundService could
    // find no running service and take the path that starts one.
    ASSERT_TRUE(vel::apps::process_test::eventually(
            [&] { return vel::foundation::process::isProcessRunning(vel::fs::Path(stand)); }));
    // The pid written is this test's own: certainly alive, but not a process called
    // QuarnBackgroundService. That mismatch is what the launcher has to notice.
    const std::string portFile = vel::apps::bgsPortFilePath();
    std::filesystem::create_directories(std::filesystem::path(portFile).parent_path());
    Quarn::Test::WriteFile(
            portFile, "BackgroundServicePort=2147483648\nBackgroundServicePid=" + std::to_string(::getpid()) + "\n");
    ::chmod(portFile.c_str(), 0644);

    vel::foundation::testing::RecordingServices services;
    // Starting as an executable would be possible here, since the file exists, so the count of one
    // process at the end shows that the launcher did not try.
    mConfig->set("app.runBgsAsExe", true, vel::config::ConfigScope::App);
    vel::apps::IpcClientLauncher launcher(vel::foundation::WorkQueueHandle("kernel0"));
    EXPECT_EQ(startBackgroundService(launcher), Code::InvalidPort);
    EXPECT_EQ(countLines(services.logger, LogSeverity::ERROR, "Failed to prepare BGS IPC connection, error: ["), 1u);
    const auto sent = events(services.telemetry);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ecod, "LNEC-1003");
    // Nothing was started beside the one running.
    EXPECT_EQ(servicesIn(mInstall), 1u);
}

// Nothing has published a port here, and startBackgroundService is not called, so the launcher's
// own handling of a missing client and target is seen directly.
TEST_F(ServiceStart, TheLauncherWithoutATarget) {
    vel::foundation::testing::RecordingServices services;
    vel::apps::IpcClientLauncher launcher(vel::foundation::WorkQueueHandle("kernel0"));
    EXPECT_FALSE(launcher.isConnected());
    // Without a client these send nothing and say nothing; a forward says why it cannot.
    launcher.sendClearAppCache();
    launcher.sendSplashVisibility({});
    // Checked before the forward, which does write an error line.
    EXPECT_TRUE(services.logger.lines().empty());
    launcher.forwardAsAnyMessage(std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<
                                         vel::domain::messages::application::ClearAppCache>>(
            vel::domain::messages::application::ClearAppCache{}));
    EXPECT_EQ(countLines(services.logger, LogSeverity::ERROR,
                         "Cannot forward message to BGS: IPC client is not initialized"),
              1u);

    const auto start = std::chrono::steady_clock::now();
    auto connected = launcher.connect(std::chrono::milliseconds(250));
    // A lower bound alone: connect has to use up its 250 ms looking for a target, while a busy
    // machine may take longer. steady_clock is not moved by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    ASSERT_TRUE(connected.isError());
    // peekErrorUnchecked relies on the isError check before it. get_if gives null when the variant
    // holds another kind of error, so the pointer is checked before the port is read.
    const auto* invalid = std::get_if<ipc::ConnectErrorInvalidPort>(&connected.peekErrorUnchecked());
    ASSERT_NE(invalid, nullptr) << ipc::toString(connected.peekErrorUnchecked());
    // Port 0 in the error means that no port was found.
    EXPECT_EQ(invalid->port.value(), 0);
    // The forward's error line above has another beginning and is not counted here.
    EXPECT_EQ(countLines(services.logger, LogSeverity::ERROR, "Failed to prepare BGS IPC connection, error: ["), 1u);
    EXPECT_FALSE(launcher.isConnected());
}

}  // namespace
}  // namespace vel::utils
