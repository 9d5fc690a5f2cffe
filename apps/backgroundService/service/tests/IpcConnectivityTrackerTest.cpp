// The connectivity tracker driven directly: its countdown timer caught by the test, the system
// manager's tool replaced by a recording script, and the service's quit recorded.

#include <vel/apps/appCore/ProcessControl.h>
#include <vel/apps/backgroundService/IpcConnectivityTracker.h>
#include <vel/apps/serviceControllers/OsServiceController.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/platform/launchd/Tools.h>
#include <vel/services/platform/AuthRaiser.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Feeds connection changes straight into the tracker and checks each effect they have: listeners
// called, timers made, log lines, tool calls and quits. TrackerRig replaces what the tracker
// reaches outside itself, and these replacements are process-wide, so one rig may exist at a time
// and its destructor puts things back. Timers are held weakly, which lets a test see a countdown
// dropped without waiting for it. Settings, and the agent where a case needs one, must be in place
// before the first change is sent, since the tracker acts on them during that call.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using vel::LogSeverity;
using vel::apps::IpcConnectivityTracker;
using vel::foundation::utils::Singleton;
namespace launchd = vel::platform::launchd;

// Compared for equality with the function recorded with a log line, so renaming that function or
// changing its signature means changing this text too.
constexpr std::string_view kStopFunction = "void (anonymous namespace)::stopBgsAndBgaAutoStart()";

// Takes the place of the running service. run() returns at once, so registering it does not block
// the rig, and quit() only counts.
class RecordedService : public vel::IOsService {
public:
    int run() override { return 0; }
    void quit() override { ++quits; }
    void onSystemShutdown() override {}
    std::atomic<int> quits{0};
};

// A copy of sleep under the agent's name, running while the object lives.
class RunningAgent {
public:
    explicit RunningAgent(const std::string& folder) {
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/QuarnBackgroundAgent";
        // copy_file throws when the target already exists, so each agent needs a folder of its
        // own.
        std::filesystem::copy_file("/bin/sleep", path);
        ::chmod(path.c_str(), 0755);
        std::string arg = "300";
        char* argv[] = {const_cast<char*>(path.c_str()), arg.data(), nullptr};
        if (posix_spawn(&mPid, path.c_str(), nullptr, nullptr, argv, environ) != 0) mPid = -1;
        // Until /proc names it.
        const auto end = std::chrono::steady_clock::now() + 30s;
        // The name in /proc is cut to 15 characters, "QuarnBackground" for this agent, and the 14
        // compared here are its start. A failed start leaves -1 and skips the wait.
        while (mPid > 0 && std::chrono::steady_clock::now() < end &&
               Quarn::Test::ReadFile("/proc/" + std::to_string(mPid) + "/comm").rfind("QuarnBackgroun", 0) != 0)
            std::this_thread::sleep_for(5ms);
    }
    ~RunningAgent() {
        // Without this check a failed start would pass -1 to kill(), which signals every process
        // the test may reach.
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }

private:
    pid_t mPid = -1;
};

// Processes seen by name only below one folder: agents other tests run at the same time on this
// machine are not this test's.
class ProcessesBelow : public vel::foundation::process::ProcessUtilsImpl {
public:
    // Symbolic links are resolved once here so that the comparison uses the real path. canonical()
    // throws if the folder does not exist.
    explicit ProcessesBelow(const std::string& folder) : mFolder(std::filesystem::canonical(folder).string()) {}
    std::vector<vel::foundation::process::ProcessInfo> getProcessesByName(const std::string& name) override {
        std::vector<vel::foundation::process::ProcessInfo> below;
        for (auto& info : ProcessUtilsImpl::getProcessesByName(name)) {
            // rfind with position 0 can only match at the start, so a folder that merely contains
            // the path further on is not taken.
            if (info.directory.rfind(mFolder, 0) == 0) below.push_back(std::move(info));
        }
        return below;
    }

private:
    std::string mFolder;
};

// Everything around one tracker for one test. The constructor sets up the process-wide parts in
// the order they build on each other: the machine root before the configuration, the scripts
// before the tool table that names them, and the recorded service before the first event.
class TrackerRig {
public:
    TrackerRig() {
        vel::foundation::process::setProcessUtilsImpl(processes);
        // An in-process run of the service earlier in this binary leaves none.
        Quarn::Test::InstallDefaultTestAllocator();
        ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
        // Created after QUARN_MACHINE_ROOT is set, so that the configuration finds this rig's
        // folder and not the machine's from the start.
        Singleton<vel::config::ConfigSystem>::create();
        Singleton<vel::services::platform::AuthRaiser>::create();
        std::filesystem::create_directories(dir / "tools");
        // Each call: its arguments on one line.
        writeTool("systemctl", "printf '%s ' \"$@\" >> " + launchd::shellQuote(dir / "calls.log") + "\necho >> " +
                                       launchd::shellQuote(dir / "calls.log") + "\n");
        // Runs its arguments unchanged, so a call made through it ends up in the same calls.log as
        // a direct one.
        writeTool("pkexec", "exec \"$@\"\n");
        launchd::ToolTable table;
        table.systemctl = dir / "tools/systemctl";
        table.pkexec = dir / "tools/pkexec";
        launchd::setTools(table);
        // Makes the recorded service the one that a quit is sent to; the tests then read the
        // number of quits from it.
        vel::OsServiceController::run("recorded", service);
        // The tracker asks this function for its timer and gets the only lasting owner of it. The
        // rig keeps a weak pointer and the interval, so a timer the tracker lets go of shows as
        // expired.
        tracker.mMakeTimer = [this](vel::foundation::WrappedTask<void()>&& task, std::chrono::milliseconds interval) {
            auto timer = std::make_shared<vel::foundation::WorkQueueTimer>(
                    vel::foundation::WorkQueueHandle(), std::move(task),
                    vel::foundation::WorkQueueTimerMode::SingleShot, interval);
            timers.push_back(timer);
            intervals.push_back(interval);
            return timer;
        };
    }
    // Undoes the constructor for the next rig in this binary; the singletons go in the reverse
    // order of their creation.
    ~TrackerRig() {
        vel::foundation::process::setProcessUtilsImpl(nullptr);
        launchd::resetTools();
        Singleton<vel::services::platform::AuthRaiser>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        ::unsetenv("QUARN_MACHINE_ROOT");
    }

    void set(const std::string& key, const std::string& value) {
        Singleton<vel::config::ConfigSystem>::getMutable().set(key, value, vel::config::ConfigScope::App);
    }
    std::vector<std::string> systemctlCalls() const {
        std::vector<std::string> calls;
        std::istringstream in(Quarn::Test::ReadFile(dir / "calls.log"));
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }
    // Looks at the latest timer only, as a new countdown replaces the one before. It is false when
    // no timer was ever made.
    bool countdownPending() const { return !timers.empty() && !timers.back().expired(); }
    size_t logged(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        // Adds 1 for a line whose severity and whole message both match; loggedStarting() below
        // accepts a longer message but also asks for the function.
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }
    size_t loggedStarting(LogSeverity severity, const std::string& text, std::string_view function) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            n += line.severity == severity && line.message.rfind(text, 0) == 0 && line.function == function;
        return n;
    }

    // Must stay ahead of processes, whose initializer needs the folder to exist.
    Quarn::Test::TempDir dir{"quarn-bgs-tracker", "/tmp"};
    std::shared_ptr<ProcessesBelow> processes = std::make_shared<ProcessesBelow>(dir.path());
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    std::shared_ptr<RecordedService> service = std::make_shared<RecordedService>();
    std::vector<std::weak_ptr<vel::foundation::WorkQueueTimer>> timers;
    std::vector<std::chrono::milliseconds> intervals;
    // Declared after the vectors that its timer function writes to, so it is destroyed before
    // them.
    IpcConnectivityTracker tracker;

private:
    void writeTool(const std::string& name, const std::string& body) {
        Quarn::Test::WriteFile(dir / ("tools/" + name), "#!/bin/sh\n" + body);
        ::chmod((dir / ("tools/" + name)).c_str(), 0755);
    }
};

// The space at the end is the one the recording script prints after every argument.
const std::string kDisableDaemon = "disable -- com.quarn.app.backgroundservice.service ";

// One row of the table below. The fields after changes default to "nothing happens", so a row that
// stops there expects no timer, no quit and no disabling. Rows are filled by position, so a new
// field belongs at the end.
struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    // Client name and whether it connected, sent to the tracker in this order. Repeating a name
    // stands for several connections under it.
    std::vector<std::pair<std::string, bool>> changes;
    bool agentRuns = false;
    // Expected:
    size_t countdowns = 0;  // timers made
    bool pending = false;   // the last one still armed
    int quits = 0;
    // Independent of pending: the disabling happens when the countdown starts, and a client that
    // connects later cancels the countdown but does not undo it.
    bool daemonDisabled = false;
    bool agentDisabled = false;
    size_t cancelLines = 0;  // "IPC client connected, cancelling shutdown"
};

// Both are needed. The rows for the defaults and for continued installs show that either kind of
// background work left on keeps the service running.
const std::map<std::string, std::string> kNoBackgroundWork = {{"machine.autoUpdate", "0"},
                                                              {"user.continuedContentInstalls", "0"}};

// Values in more win over those in base, which is a copy, so the shared map stays as it is. With
// user.continuedContentInstalls set to "1", the result has that "1" and still "0" for
// machine.autoUpdate.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
}

TEST(IpcConnectivityTracker, IdleShutdownCases) {
    // After the changes the values are agentRuns, countdowns, pending, quits, daemonDisabled,
    // agentDisabled, cancelLines. So {false, 1, true, 0, true, false} reads: no agent, one timer
    // still armed, no quit, and the service's start disabled but not the agent's. With multiple
    // instances, {false, 0, false, 1} is an immediate quit that makes no timer and disables
    // nothing.
    const Case cases[] = {
            {"defaults: auto update keeps the service", {}, {{"QuarnDesktop", true}, {"QuarnDesktop", false}}},
            {"no background work, agent not running",
             kNoBackgroundWork,
             {{"QuarnDesktop", true}, {"QuarnDesktop", false}},
             false,
             1,
             true,
             0,
             true,
             false},
            {"no background work, agent running",
             kNoBackgroundWork,
             {{"QuarnDesktop", true}, {"QuarnDesktop", false}},
             true,
             1,
             true,
             0,
             true,
             true},
            {"a connect cancels the countdown",
             kNoBackgroundWork,
             {{"QuarnDesktop", false}, {"QuarnLaunchHelper", true}},
             false,
             1,
             false,
             0,
             true,
             false,
             1},
            {"standalone off: background work is not asked",
             {{"machine.bgsStandaloneEnabled", "0"}},
             {{"QuarnDesktop", true}, {"QuarnDesktop", false}},
             false,
             1,
             true,
             0,
             true,
             false},
            {"continued installs keep the service",
             with(kNoBackgroundWork, {{"user.continuedContentInstalls", "1"}}),
             {{"QuarnDesktop", true}, {"QuarnDesktop", false}}},
            {"multiple instances: the last client quits at once",
             {{"app.multipleInstances", "1"}},
             {{"QuarnDesktop", true}, {"QuarnDesktop", false}},
             false,
             0,
             false,
             1},
            {"multiple instances: the helper last takes the normal path",
             with(kNoBackgroundWork, {{"app.multipleInstances", "1"}}),
             {{"QuarnLaunchHelper", true}, {"QuarnLaunchHelper", false}},
             false,
             1,
             true,
             0,
             true,
             false},
            {"an unknown name with the set empty",
             kNoBackgroundWork,
             {{"SomeTool", false}},
             false,
             1,
             true,
             0,
             true,
             false},
            {"another client stays",
             kNoBackgroundWork,
             {{"QuarnDesktop", true}, {"QuarnLaunchHelper", true}, {"QuarnDesktop", false}}},
            {"two connections of one name, one leaving",
             kNoBackgroundWork,
             {{"QuarnDesktop", true}, {"QuarnDesktop", true}, {"QuarnDesktop", false}}},
            {"two connections of one name, both leaving",
             kNoBackgroundWork,
             {{"QuarnDesktop", true}, {"QuarnDesktop", true}, {"QuarnDesktop", false}, {"QuarnDesktop", false}},
             false,
             1,
             true,
             0,
             true,
             false},
            {"shutdown flag off",
             with(kNoBackgroundWork, {{"flags.enableIdleServiceShutdown", "0"}}),
             {{"QuarnDesktop", true}, {"QuarnDesktop", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, so the log, the recorded calls and the settings of one row
        // cannot count in the next.
        TrackerRig rig;
        for (const auto& [key, value] : c.settings) rig.set(key, value);
        std::optional<RunningAgent> agent;
        // Started before the changes, since the agent is looked for when the countdown begins, and
        // below the rig's folder, as ProcessesBelow hides it anywhere else. Being declared after
        // the rig, it is killed before the folder goes away.
        if (c.agentRuns) agent.emplace(rig.dir / "agent");
        std::vector<bool> desktopEvents;
        std::vector<std::string> clientEvents;
        rig.tracker.mDesktopClientConnectivityChanged.addListener(
                {[&](bool connected) { desktopEvents.push_back(connected); },
                 vel::foundation::Event<bool>::nextId(),
                 {}});
        rig.tracker.mClientConnectivityChanged.addListener({[&](std::string_view name, bool connected) {
                                                                clientEvents.push_back(std::string(name) +
                                                                                       (connected ? "+" : "-"));
                                                            },
                                                            vel::foundation::Event<std::string_view, bool>::nextId(),
                                                            {}});

        std::vector<bool> expectedDesktop;
        std::vector<std::string> expectedClients;
        for (const auto& [name, connected] : c.changes) {
            rig.tracker.connectivityChanged(name, connected);
            // Listeners for clients hear every change, those for the desktop client only its own.
            // For "another client stays" that is true, false for the desktop, but "QuarnDesktop+",
            // "QuarnLaunchHelper+", "QuarnDesktop-" for the clients.
            if (name == "QuarnDesktop") expectedDesktop.push_back(connected);
            expectedClients.push_back(name + (connected ? "+" : "-"));
        }
        for (const auto& change : c.changes) {
            EXPECT_EQ(rig.logged(LogSeverity::INFO, "IPC - Connection Changed: " + change.first + " : " +
                                                            (change.second ? "Connected" : "Disconnected")),
                      static_cast<size_t>(std::count(c.changes.begin(), c.changes.end(), change)));
        }
        EXPECT_EQ(desktopEvents, expectedDesktop);
        EXPECT_EQ(clientEvents, expectedClients);
        EXPECT_EQ(rig.timers.size(), c.countdowns);
        EXPECT_EQ(rig.countdownPending(), c.pending);
        EXPECT_EQ(rig.service->quits.load(), c.quits);
        EXPECT_EQ(rig.logged(LogSeverity::INFO, "IPC client connected, cancelling shutdown"), c.cancelLines);
        const auto calls = rig.systemctlCalls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), kDisableDaemon), c.daemonDisabled ? 1 : 0);
        // Matched by its parts, because other arguments may stand around them in a call made for a
        // user.
        const size_t agentCalls = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.find("--user") != std::string::npos &&
                   call.find("disable -- com.quarn.app.backgroundAgent.service") != std::string::npos;
        });
        EXPECT_EQ(agentCalls, c.agentDisabled ? 1u : 0u);
        // The agent's user is worked out from its running process. When none runs, the service's
        // start is still disabled, and the agent's part ends in this one error.
        if (c.daemonDisabled && !c.agentDisabled) {
            EXPECT_EQ(rig.loggedStarting(LogSeverity::ERROR, "Could not determine bga user id. ", kStopFunction), 1u);
        } else {
            EXPECT_EQ(rig.loggedStarting(LogSeverity::ERROR, "Could not determine bga user id. ", kStopFunction), 0u);
        }
        // Also guards intervals.back(), which must not be called on an empty vector.
        if (c.countdowns > 0) {
            // The default length, as no row sets app.idleServiceShutdownTimeoutSec.
            EXPECT_EQ(rig.intervals.back(), 60000ms);
            EXPECT_EQ(rig.logged(LogSeverity::INFO,
                                 "No active IPC clients and background work is disabled, shutting down in 60s"),
                      c.countdowns);
        }
        // Nothing is enabled again.
        for (const auto& call : calls) EXPECT_EQ(call.find("enable -- "), std::string::npos) << call;
    }
}

TEST(IpcConnectivityTracker, ASecondCountdownReplacesTheFirstWithItsFullLength) {
    TrackerRig rig;
    for (const auto& [key, value] : kNoBackgroundWork) rig.set(key, value);
    rig.set("app.idleServiceShutdownTimeoutSec", "5");
    // A disconnect without a connect before it is enough: no client is left, so the countdown
    // starts. The second one finds a countdown already running.
    rig.tracker.connectivityChanged("QuarnDesktop", false);
    rig.tracker.connectivityChanged("QuarnDesktop", false);
    ASSERT_EQ(rig.timers.size(), 2u);
    // The tracker has let go of the first timer, so only the second can still end the service. Its
    // interval is the full 5000 ms again, not what was left of the first.
    EXPECT_TRUE(rig.timers[0].expired());
    EXPECT_FALSE(rig.timers[1].expired());
    EXPECT_EQ(rig.intervals, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
    EXPECT_EQ(
            rig.logged(LogSeverity::INFO, "No active IPC clients and background work is disabled, shutting down in 5s"),
            2u);
    // A time-out that does not read as a number expires at once.
    rig.set("app.idleServiceShutdownTimeoutSec", "soon");
    rig.tracker.connectivityChanged("QuarnDesktop", false);
    EXPECT_EQ(rig.intervals.back(), 0ms);
}

TEST(IpcConnectivityTracker, TheShutdownTaskQuitsAsAnExecutableElseStopsItsOwnUnitWithoutWaiting) {
    TrackerRig rig;
    rig.set("app.runBgsAsExe", "1");
    // A static call that needs no connection changes: it goes straight to what happens when a
    // countdown runs out.
    IpcConnectivityTracker::shutdownTask();
    EXPECT_EQ(rig.service->quits.load(), 1);
    EXPECT_TRUE(rig.systemctlCalls().empty());

    // The unit whose program is this process.
    rig.set("app.runBgsAsExe", "0");
    const std::string unit =
            vel::services::platform::ServiceControlManager::getDaemonPlistPath(vel::apps::kBackgroundServiceLabel);
    std::filesystem::create_directories(std::filesystem::path(unit).parent_path());
    // ExecStart names this test binary, which is how the process can recognise the unit as its
    // own; the folder for the file does not exist yet in the rig's fresh machine root.
    Quarn::Test::WriteFile(unit, "[Unit]\nDescription=com.quarn.app.backgroundservice\n[Service]\nExecStart=" +
                                         launchd::systemdQuote(Quarn::Test::SelfPath()) + "\n");
    const auto started = std::chrono::steady_clock::now();
    IpcConnectivityTracker::shutdownTask();
    // Still 1 from the first half: with a unit of its own the service is stopped through the
    // system manager and does not quit itself.
    EXPECT_EQ(rig.service->quits.load(), 1);
    // A plain stop waits until the unit has ended. Here the unit's own process makes the call, so
    // it would be waiting for itself; --no-block only queues the stop.
    EXPECT_EQ(rig.systemctlCalls(),
              (std::vector<std::string>{"stop --no-block -- com.quarn.app.backgroundservice.service "}));
    EXPECT_EQ(rig.logged(LogSeverity::INFO, "No active IPC clients and background work is disabled, shutting down"),
              1u);
    // Bounds a wait on itself only.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace

namespace {

// Only a developer machine has a stand-in for the desktop client, and never under a name of one of
// the suite's programs.
TEST(IpcConnectivityTracker, TheDesktopClientsStandInCountsOnADeveloperMachineOnly) {
    auto& config = Singleton<vel::config::ConfigSystem>::create();
    const struct {
        bool developer;
        const char* standIn;
        const char* client;
        bool desktop;
    } kCases[] = {
            {false, "", "QuarnDesktop", true},
            {false, "quarn-desktop", "quarn-desktop", false},
            {true, "quarn-desktop", "quarn-desktop", true},
            {true, "quarn-desktop", "quarn-ipc", false},
            {true, "", "", false},
            {true, "QuarnLaunchHelper", "QuarnLaunchHelper", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.client) + (c.developer ? " developer" : ""));
        // Developer mode is global to the process, so the former value is kept and put back at the
        // end of each round. The checks in between are EXPECTs, which do not leave the loop before
        // that.
        const bool was = vel::gDeveloperMode.exchange(c.developer);
        config.set(vel::apps::kDesktopClientStandInSetting, std::string(c.standIn), vel::config::ConfigScope::App);
        EXPECT_EQ(vel::apps::isDesktopClientName(c.client), c.desktop);

        IpcConnectivityTracker tracker;
        std::vector<bool> changes;
        tracker.mDesktopClientConnectivityChanged.addListener(
                {[&](bool connected) { changes.push_back(connected); }, vel::foundation::Event<bool>::nextId(), {}});
        // No rig here, so timers and system tools are the real ones. With the flag off, the
        // disconnect below starts no countdown and disables nothing.
        config.set("flags.enableIdleServiceShutdown", false, vel::config::ConfigScope::App);
        tracker.connectivityChanged(c.client, true);
        tracker.connectivityChanged(c.client, false);
        // The same answer seen through the tracker: a name that counts raises the desktop event
        // for both changes, any other raises it for neither.
        EXPECT_EQ(changes, (c.desktop ? std::vector<bool>{true, false} : std::vector<bool>{}));
        vel::gDeveloperMode.store(was);
    }
    // Removed again so that another test can create its own configuration.
    Singleton<vel::config::ConfigSystem>::destroy();
}

}  // namespace
