// The update controller: the updater's configuration and the start-up repair, the launch-helper
// probe over real locks, and the hand-over to a stub destager in a temporary install folder. The
// component's queue and "global-io" are queues whose items the test runs itself.

#include "MessageProbe.h"

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/serviceControllers/UpdateController.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ShutdownMessages.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/localization/LocalizationSystem.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using vel::LogSeverity;
using vel::apps::UpdateController;
using vel::apps::test::MessageProbe;
using vel::foundation::messaging::Mailbox;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::messaging::detail::ConcreteMessage;
using vel::foundation::utils::Singleton;
namespace update = vel::domain::messages::update;
namespace application = vel::domain::messages::application;

constexpr auto kDeadline = std::chrono::seconds(30);

bool waitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Records each message of the three types as "<short name> <payload hex>", on the broadcasting
// thread, in order.
class Probe : public MessageProbe {
public:
    Probe()
        : MessageProbe([](MessageProbe& probe) {
              probe.record<update::UpdateStepCompleted>("UpdateStepCompleted");
              probe.record<application::ShutdownAppSuite>("ShutdownAppSuite");
              probe.record<application::LaunchAppInfo>("LaunchAppInfo");
          }) {}
};

const std::string kRestarting =
        "UpdateStepCompleted 03000000"
        "0a000000";
const std::string kForDestaging = "ShutdownAppSuite 01000000";

class UpdateControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", install, out, machine}).ok());
        ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
        ::setenv("QUARN_MACHINE_ROOT", machine.c_str(), 1);
        ::setenv("QUARN_INSTALL_DIR", install.c_str(), 1);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        Singleton<vel::config::ConfigSystem>::create();
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({queue("kernel0"), queue("global-io")}));
        // The test's thread stands for the component's queue.
        vel::foundation::setCurrentThreadQueue(vel::foundation::WorkQueueHandle("kernel0"));
    }
    void TearDown() override {
        vel::foundation::setCurrentThreadQueue(vel::foundation::WorkQueueHandle());
        {
            std::lock_guard lock(mMutex);
            mItems.clear();
        }
        vel::foundation::termWorkQueueSystem();
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        ::unsetenv("QUARN_INSTALL_DIR");
        ::unsetenv("QUARN_MACHINE_ROOT");
    }

    vel::foundation::WorkQueueParams queue(const std::string& name) {
        return vel::foundation::WorkQueueParams(name, [this, name](vel::foundation::WorkItem&& item) {
            std::lock_guard lock(mMutex);
            mItems[name].push_back(std::move(item));
        });
    }
    // The names of the tasks queued on the queue, which then run, in order.
    std::vector<std::string> run(const std::string& name) {
        std::deque<vel::foundation::WorkItem> now;
        {
            std::lock_guard lock(mMutex);
            now.swap(mItems[name]);
        }
        std::vector<std::string> names;
        for (auto& item : now) {
            names.emplace_back(item.task.location().function);
            item.execute();
        }
        return names;
    }
    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }
    size_t logged(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }
    std::vector<vel::foundation::TelemetryEvent> sent(const std::string& taxonomy) const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : services.telemetry.events())
            if (event.getTaxonomy() == taxonomy) found.push_back(event);
        return found;
    }
    // A controller over a record made here, so nothing is posted to "global-io"; its machine has
    // started and run its first check.
    std::unique_ptr<UpdateController> makeController() {
        auto controller = std::make_unique<UpdateController>(vel::services::updater::bgs::Config("", install + "/"));
        controller->init(
                vel::foundation::WorkQueueHandle("kernel0"), [] { return false; }, [](bool) {});
        for (int round = 0; round < 16 && !run("kernel0").empty(); ++round) {}
        return controller;
    }
    // The stub destager: json.dumps of its arguments, renamed into place whole.
    void writeDestager() {
        const std::string path = install + "/QuarnDestager";
        Quarn::Test::WriteFile(path, std::string("#!") + Quarn::Test::kPython +
                                             "\nimport json, os, sys\n"
                                             "tmp = os.path.join('" +
                                             out +
                                             "', 'run.tmp')\n"
                                             "with open(tmp, 'w') as f:\n"
                                             "    f.write(json.dumps(sys.argv[1:]))\n"
                                             "os.rename(tmp, os.path.join('" +
                                             out + "', 'run'))\n");
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    std::string destagerRecord() const {
        if (!waitUntil([&] { return ::access((out + "/run").c_str(), F_OK) == 0; })) return {};
        std::string text = Quarn::Test::ReadFile(out + "/run");
        ::unlink((out + "/run").c_str());
        return text;
    }
    bool destagerRan() const { return ::access((out + "/run").c_str(), F_OK) == 0; }

    Quarn::Test::TempDir dir{"quarn-update"};
    const std::string install = dir / "install";
    const std::string out = dir / "out";
    const std::string machine = dir / "machine";
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    std::mutex mMutex;
    std::map<std::string, std::deque<vel::foundation::WorkItem>> mItems;  // guarded by mMutex
};

using DestagerHandOver = UpdateControllerTest;
using UpdaterStartUp = UpdateControllerTest;

// The hand-over stops the suite's programs first: as root those in the install folder only, as
// another user every program of their names that user runs (other tests' among them).
#define REQUIRE_ROOT_TO_STOP_THE_SUITE()                                                                           \
    do {                                                                                                           \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the suite's stop then acts on the install folder only"; \
    } while (0)

// The relay broadcasts first; the launch is a task on the controller's queue. The four flag pairs
// give the four argument lists, the launch-helper argument one element with its leading blank.
TEST_F(DestagerHandOver, TheArgumentsFollowTheTwoFlags) {
    REQUIRE_ROOT_TO_STOP_THE_SUITE();
    writeDestager();
    auto controller = makeController();
    Probe probe;
    struct Row {
        bool launchClient;
        bool pendingExternalAction;
        std::string arguments;
    };
    const std::vector<Row> rows = {
            {true, false, "[]"},
            {false, false, "[\"-noclient\"]"},
            {true, true, "[\" --launchHelperArgument=\\\"true\\\"\"]"},
            {false, true, "[\"-noclient\", \" --launchHelperArgument=\\\"true\\\"\"]"},
    };
    size_t messages = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        controller->stateMachine().mCallbacks.launchDestagerCB(vel::fs::Path(install), row.launchClient,
                                                               row.pendingExternalAction);
        EXPECT_FALSE(destagerRan());
        const auto seen = probe.seen();
        ASSERT_EQ(seen.size(), messages + 2);
        EXPECT_EQ(seen[messages], kRestarting);
        EXPECT_EQ(seen[messages + 1], kForDestaging);
        messages += 2;
        EXPECT_EQ(run("kernel0"), std::vector<std::string>{"operator()"});
        EXPECT_EQ(destagerRecord(), row.arguments);
    }
    EXPECT_EQ(probe.seen().size(), messages);
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Starting destager"), rows.size());
    EXPECT_TRUE(sent("erro.repr.mode").empty());
    EXPECT_EQ(controller->pausesRun(), 0u);
}

// A configurable build reads "qa.disableDestager": the suite is stopped and both messages went
// out, but nothing starts. A release build starts the destager whatever the setting says.
TEST_F(DestagerHandOver, DisabledByConfigurationNothingStarts) {
    REQUIRE_ROOT_TO_STOP_THE_SUITE();
    writeDestager();
    config().set("qa.disableDestager", true, vel::config::ConfigScope::App);
    auto controller = makeController();
    Probe probe;
    controller->stateMachine().mCallbacks.launchDestagerCB(vel::fs::Path(install), false, false);
    EXPECT_EQ(run("kernel0"), std::vector<std::string>{"operator()"});
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{kRestarting, kForDestaging}));
    if (vel::isConfigurableBuild) {
        EXPECT_EQ(logged(LogSeverity::INFO, "Skipping destager launch due to config"), 1u);
        EXPECT_FALSE(destagerRan());
    } else {
        EXPECT_EQ(destagerRecord(), "[\"-noclient\"]");
    }
    EXPECT_EQ(controller->pausesRun(), 0u);
}

// Without a destager to start, the update is reported failed, the launch helper is asked for (it
// starts the client) and the machine gets one pause.
TEST_F(DestagerHandOver, ADestagerThatDoesNotStartLeavesTheClientAndAPause) {
    REQUIRE_ROOT_TO_STOP_THE_SUITE();
    auto controller = makeController();
    Probe probe;
    controller->stateMachine().mCallbacks.launchDestagerCB(vel::fs::Path(install), true, true);
    EXPECT_EQ(run("kernel0"), std::vector<std::string>{"operator()"});
    EXPECT_EQ(logged(LogSeverity::ERROR, "Missing executable: [" + install + "/QuarnDestager]"), 1u);
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{kRestarting, kForDestaging,
                                                      "UpdateStepCompleted 03000000"
                                                      "00000000",
                                                      "LaunchAppInfo 00000000"
                                                      "0000000000000000"}));
    EXPECT_EQ(controller->pausesRun(), 0u);
    EXPECT_EQ(run("kernel0"), std::vector<std::string>{"pause"});
    EXPECT_EQ(controller->pausesRun(), 1u);
    // The machine's dispatch of the pause it posted.
    EXPECT_EQ(run("kernel0"), std::vector<std::string>{"operator()"});
    EXPECT_TRUE(run("kernel0").empty());
}

// Through the machine: a destager that cannot start ends the hand-over, the machine leaves
// Destage for Idle with the update paused, and the next check runs.
TEST_F(DestagerHandOver, NoDestagerToStartEndsInIdleAndTheNextCheckRuns) {
    // The staged copy stands in without files: only a configurable build lets its check pass.
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "needs a configurable build";
    config().set("updater.clientStartingPeriodInSeconds", 0, vel::config::ConfigScope::App);
    config().set("indev.enforceStagedUpdateValidation", false, vel::config::ConfigScope::App);
    Probe probe;
    auto controller = std::make_unique<UpdateController>(vel::services::updater::bgs::Config("", install + "/"));
    vel::services::updater::NewUpdateInfo info;
    info.updateType = update::UpdateType::Recommended;
    info.version = vel::foundation::file::VersionInfo(99, 0, 0, 0);
    info.downloadUrl = "https://cdn.example.test/99.zip";
    info.signatureUrl = info.downloadUrl + ".sig";
    info.hash = "c2lnbmF0dXJl";
    info.receivedTime = vel::SystemTimePoint(std::chrono::seconds(1'800'000'000));
    info.activationTime = vel::SystemTimePoint(std::chrono::seconds(4'000'000'000));
    controller->stateMachine().setUpdateInfoForTests(info, true);
    controller->init(
            vel::foundation::WorkQueueHandle("kernel0"), [] { return false; }, [](bool) {});
    const auto settle = [&] {
        for (int round = 0; round < 32 && !run("kernel0").empty(); ++round) {}
    };
    settle();
    using SM = vel::services::updater::UpdaterStateMachine;
    EXPECT_EQ(controller->stateMachine().currentStateId(), SM::kIdle);
    EXPECT_EQ(controller->pausesRun(), 1u);
    const auto seen = probe.seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "UpdateStepCompleted 0300000002000000"), seen.end());
    EXPECT_EQ(
            logged(LogSeverity::ERROR, "The destager did not start: the update is paused and the suite started again"),
            1u);

    controller->stateMachine().wakeFromIdle();
    settle();
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Starting update check"), 2u);
    EXPECT_EQ(controller->pausesRun(), 2u);
    EXPECT_EQ(controller->stateMachine().currentStateId(), SM::kIdle);
}

// A known suite executable that ignores SIGTERM outlives the stop: "erro.repr.mode" names it,
// and the destager starts all the same. The stop's own waits make this slow.
TEST_F(DestagerHandOver, AStopThatFailsIsReportedAndTheDestagerStillStarts) {
    REQUIRE_ROOT_TO_STOP_THE_SUITE();
    writeDestager();
    const std::string survivor = install + "/QuarnCefSubProcess";
    ASSERT_TRUE(Quarn::Test::RunCommand({"cp", "/bin/sleep", survivor}).ok());
    // An ignored signal stays ignored across exec.
    std::vector<std::string> texts{"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 120", survivor};
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(waitUntil([&] {
        char target[4096] = {};
        const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
        return n > 0 && std::string(target, static_cast<size_t>(n)) == survivor;
    }));

    auto controller = makeController();
    controller->stateMachine().mCallbacks.launchDestagerCB(vel::fs::Path(install), true, false);
    run("kernel0");
    EXPECT_EQ(destagerRecord(), "[]");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    const auto reports = sent("erro.repr.mode");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].getParams(), (nlohmann::json{{"src", "updt"},
                                                      {"err.thirdParty", 1},
                                                      {"err.fullStop", 1},
                                                      {"err.knownStop", 0},
                                                      {"err.bgsStopFailed", 0},
                                                      {"err.exes", "QuarnCefSubProcess"}}));
}

TEST_F(UpdaterStartUp, TheRecordAndTheRepairTask) {
    ::setenv("QUARN_INSTALL_DIR", (install + "//").c_str(), 1);
    Singleton<vel::services::localization::LocalizationSystem>::create();
    Singleton<vel::services::localization::LocalizationSystem>::getMutable().configure("en-US", {{"fr-fr", "fr-FR"}});
    config().set("location.language", "fr-fr", vel::config::ConfigScope::App);

    struct Row {
        const char* startAction;  // nullptr: not set
        bool repairs;
    };
    for (const Row& row : std::vector<Row>{{"1", false}, {"0", true}, {nullptr, true}, {"2", true}}) {
        SCOPED_TRACE(row.startAction ? row.startAction : "unset");
        services.logger.clear();
        if (row.startAction) config().set("machine.bgsStartAction", row.startAction, vel::config::ConfigScope::Machine);
        const auto record = vel::apps::setupUpdaterConfig();
        EXPECT_EQ(record.mLanguage, "fr-FR");
        EXPECT_EQ(record.mClientFolderPath, install + "/");
        EXPECT_EQ(record.mStagingParentPath, vel::PlatformUtils::getSharedPath(".temp", nullptr, false));
        EXPECT_EQ(logged(LogSeverity::INFO, "Skipping repairInstallState for clear cache operation."),
                  row.repairs ? 0u : 1u);
        std::lock_guard lock(mMutex);
        EXPECT_EQ(mItems["global-io"].size(), row.repairs ? 1u : 0u);
        mItems["global-io"].clear();
    }
    struct stat info {};
    EXPECT_NE(::lstat(vel::PlatformUtils::getSharedPath(".temp", nullptr, false).c_str(), &info), 0);
    Singleton<vel::services::localization::LocalizationSystem>::destroy();
}

TEST_F(UpdaterStartUp, ARepairThatFailsIsReported) {
    // From root the handlers are registered as the console user: one there.
    if (::geteuid() == 0) {
        vel::apps::setConsoleSessionSource([] {
            vel::platform::ConsoleSession session;
            session.state = vel::platform::ConsoleSession::State::User;
            session.uid = session.gid = 65534;
            session.name = "nobody";
            return session;
        });
    }
    struct ConsoleGuard {
        ~ConsoleGuard() { vel::apps::setConsoleSessionSource({}); }
    } console;
    const std::string tools = dir / "tools";
    ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", tools}).ok());
    Quarn::Test::WriteFile(tools + "/xdg-mime", "#!/bin/sh\nexit 3\n");
    ASSERT_EQ(::chmod((tools + "/xdg-mime").c_str(), 0755), 0);
    const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    ::setenv("PATH", (tools + ":" + path).c_str(), 1);

    (void)vel::apps::setupUpdaterConfig();
    EXPECT_EQ(run("global-io"), std::vector<std::string>{"setupUpdaterConfig"});
    ::setenv("PATH", path.c_str(), 1);

    const auto reports = sent("erro.repr.keys");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].getParams(), (nlohmann::json{{"emsg", "Failed to repair protocol keys"}, {"src", "updt"}}));
}

// Each probe takes the helper's machine-wide lock and gives it back at once, so a helper that
// starts later gets it; while another process holds it the helper counts as running.
TEST_F(UpdaterStartUp, TheLaunchHelperProbeNeverKeepsTheLock) {
    auto controller = makeController();
    const auto probe = controller->stateMachine().mCallbacks.isLaunchHelperRunningCB;
    EXPECT_FALSE(probe());
    const std::string lock = vel::PlatformUtils::getSharedPath("ARD", "GQuarnLaunchHelper", false);
    EXPECT_TRUE(Quarn::Test::RunCommand({"flock", "-n", lock, "true"}).ok());

    const std::string marker = dir / "locked";
    std::vector<std::string> texts{"flock", "-n", lock, "sh", "-c", "touch \"$0\"; exec sleep 120", marker};
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "flock", nullptr, &attributes, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    ASSERT_TRUE(waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }));
    EXPECT_TRUE(probe());
    EXPECT_TRUE(probe());

    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(waitUntil([&] { return !probe(); }));
    EXPECT_TRUE(Quarn::Test::RunCommand({"flock", "-n", lock, "true"}).ok());
}

}  // namespace
