/*
 * Drives process control, service stopping and URL scheme registration against real processes, and
 * judges them by /proc, by the lines a RecordingServices logger collected and by what scripted
 * tools wrote to files. SuiteMachine supplies the process tests with a temporary folder tree, a
 * recording systemctl and copies of sleep under the suite's names. The scheme tests put a scripted
 * xdg-mime first on PATH and compare the runs it noted with the expected order. Environment
 * variables, tool table, special paths and console source are state of the whole process, so tests
 * set them before the call under test, undo them at the end and cannot overlap in one process.
 */
#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/ProcessControl.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/LaunchServices.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/platform/launchd/Tools.h>
#include <vel/services/platform/AuthRaiser.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <quarn/test/RunningChild.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace vel::apps;
using namespace vel::apps::suite;
using std::chrono::milliseconds;
using vel::foundation::SpecialDirectory;
using vel::foundation::testing::RecordingServices;
namespace launchd = vel::platform::launchd;

// The process's state letter; 0 when it is gone.
char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces or
    // parentheses. Searching from the end finds the one that closes it: in "42 (a) b) S 1" the
    // last ')' is followed by a space and then S.
    const size_t paren = text.rfind(')');
    // An unreadable or vanished stat file leaves the text empty, which gives 0. npos is tested
    // first because npos + 2 would wrap round to 1.
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// A zombie counts as ended: it has exited and merely waits for its parent to collect it.
bool runs(pid_t pid) {
    const char state = stateOf(pid);
    return state != 0 && state != 'Z';
}

// Polls about every 20 ms and gives up after 20 seconds. The condition is tested before the clock,
// so one that already holds returns true without sleeping.
bool waitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// The executables of the running processes, as /proc/<pid>/exe names them.
std::multiset<std::string> runningUnder(const std::string& folder) {
    // A multiset, so that two processes running the same executable count as two.
    std::multiset<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        // The error_code overload keeps this from throwing on entries with no readable exe link,
        // such as /proc/meminfo, or on a process that ended since the folder was listed.
        const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", error).string();
        const std::string pid = entry.path().filename().string();
        // The order of the tests matters: stoi throws on a name such as "meminfo", and the failed
        // link rules that out first. "self" does have an exe link, so the folder must not hold the
        // test program. The added slash keeps /a/Apps from matching /a/Apps2/x.
        if (!error && exe.rfind(folder + "/", 0) == 0 && runs(std::stoi(pid))) found.insert(exe);
    }
    return found;
}

// Counts exact matches of severity and whole message; each comparison adds 0 or 1. Tests compare
// the count with 1u or 2u to catch repeated lines too.
size_t loggedIn(const RecordingServices& services, vel::LogSeverity severity, const std::string& message) {
    size_t n = 0;
    for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == message;
    return n;
}

void openForEveryone(const std::string& folder) {
    // Climbs from the folder towards the root, cutting one name at a time: /tmp/x/elsewhere, then
    // /tmp/x, then /tmp. Another user needs search permission on each of these to execute a
    // program in the folder.
    for (std::string path = folder; path.size() > 1; path.resize(path.find_last_of('/'))) {
        struct stat info {};
        // Adds read and search for everybody but takes no permission away, and leaves folders of
        // other owners as they are.
        if (::stat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid()) ::chmod(path.c_str(), info.st_mode | 0555);
        if (path.find_last_of('/') == 0) break;
    }
}

// A temporary machine: its Applications folder (the install folder too), the machine's service-manager folder with the
// service's job, systemctl recording its calls, and copies of sleep under the suite's names.
class SuiteMachine {
public:
    // Redirects state shared by the whole process, so only one SuiteMachine may be alive at a
    // time.
    SuiteMachine() {
        // Parents come before their children in the list, since mkdir creates a single level.
        for (const std::string& folder :
             {apps, outside, root / "local", root / "local/systemd", root / "local/systemd/system", root / "tools"})
            EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
        // A copy started as user 65534 has to be reachable in this folder.
        openForEveryone(outside);
        ::setenv("QUARN_INSTALL_DIR", apps.c_str(), 1);
        vel::PlatformUtils::setSpecialPathOverrides(
                {{SpecialDirectory::Applications, apps}, {SpecialDirectory::LocalLibrary, root / "local"}});
        // The script appends its arguments, joined by spaces, as one line per call and does
        // nothing else. A stop asked of it therefore reports success while the program goes on
        // running.
        Quarn::Test::WriteFile(root / "tools/systemctl",
                               "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + launchd::shellQuote(root / "calls.log") + "\n");
        EXPECT_EQ(::chmod((root / "tools/systemctl").c_str(), 0755), 0);
        // Created empty, so that a test which expects no call reads an empty log rather than a
        // file that does not exist.
        Quarn::Test::WriteFile(root / "calls.log", "");
        // Only the systemctl entry is replaced; the other entries stay as a default table has
        // them.
        launchd::ToolTable table;
        table.systemctl = root / "tools/systemctl";
        launchd::setTools(table);
        vel::foundation::utils::Singleton<vel::services::platform::AuthRaiser>::create();
    }
    ~SuiteMachine() {
        // SIGKILL, because the stubborn copies ignore SIGTERM and no process can ignore this one.
        for (pid_t pid : mStarted) ::kill(pid, SIGKILL);
        // The copies are not our children, so waitpid cannot be used and /proc is polled instead.
        // Waiting here keeps them from still running when the folders below them are removed.
        for (pid_t pid : mStarted) waitUntil([&] { return !runs(pid); });
        vel::foundation::utils::Singleton<vel::services::platform::AuthRaiser>::destroy();
        launchd::resetTools();
        vel::PlatformUtils::setSpecialPathOverrides({});
        ::unsetenv("QUARN_INSTALL_DIR");
    }

    // The service's job, its program one that never runs.
    void installServiceJob() {
        vel::platform::plist::Dictionary values;
        values["Label"] = std::string(kBackgroundServiceLabel);
        // This path is what ties the job to a process: nothing exists there until
        // StopServiceStopsOnlyARunningJob puts a copy of sleep in that folder, and until then the
        // job counts as stopped.
        values["Program"] = root / "service/QuarnBackgroundService";
        std::string error;
        // A failed assertion returns from this method only; the calling test carries on with its
        // failure recorded.
        ASSERT_TRUE(launchd::writeJobFile(
                vel::services::platform::ServiceControlManager::getDaemonPlistPath(kBackgroundServiceLabel), values,
                launchd::JobDomain::System, error))
                << error;
    }

    // Starts a copy of sleep named so in the folder (the Applications folder by default), not
    // as our child; stubborn: it ignores SIGTERM.
    pid_t start(const std::string& name, bool stubborn = false, const std::string& folder = {}, bool asNobody = false) {
        const std::string path = (folder.empty() ? apps : folder) + "/" + name;
        // A second start of the same name in the same folder reuses the copy. It has to be a real
        // copy: /proc/<pid>/exe resolves symbolic links, so a link would show up as sleep's own
        // path.
        if (::access(path.c_str(), X_OK) != 0) {
            Quarn::Test::WriteFile(path, Quarn::Test::ReadFile("/bin/sleep"));
            EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        }
        // An ignored signal stays ignored across exec; the shell that leaves it behind lets
        // init reap it once it ends.
        std::vector<std::string> argv = {
                "/bin/sh", "-c",
                std::string(stubborn ? "trap '' TERM; " : "") + "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 & echo $!"};
        // The first argument after the script becomes $0 and the rest $@. With setpriv in front,
        // $0 is setpriv, which changes the user and then execs the copy, so the pid that the shell
        // printed stays valid.
        if (asNobody)
            argv.insert(argv.end(),
                        {Quarn::Test::FindTool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
        // The copy sleeps 300 seconds, longer than the waits here, so its end within a test comes
        // from a signal.
        argv.insert(argv.end(), {path, "300"});
        // The shell prints the pid and ends at once. The copy's own output goes to /dev/null, as
        // it would otherwise hold the captured output open for as long as it sleeps.
        const auto result = Quarn::Test::RunCommand(argv);
        EXPECT_TRUE(result.ok()) << result.err;
        const pid_t pid = result.ok() ? static_cast<pid_t>(std::stol(result.out)) : -1;
        // Recorded before the check below, so the destructor ends the process even when that check
        // fails.
        mStarted.push_back(pid);
        // Up once its executable is the copy (the shell forks before it execs).
        EXPECT_TRUE(waitUntil([&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() == path;
        })) << name;
        return pid;
    }

    // One entry per call, its arguments joined by spaces, as in "stop -- unit". An untouched log
    // gives an empty list.
    std::vector<std::string> systemctlCalls() const {
        std::vector<std::string> calls;
        std::istringstream log(Quarn::Test::ReadFile(root / "calls.log"));
        for (std::string line; std::getline(log, line);) calls.push_back(line);
        return calls;
    }

    size_t logged(vel::LogSeverity severity, const std::string& message) const {
        return loggedIn(services, severity, message);
    }

    // Declared first because apps and outside are built from it. Members are destroyed in reverse
    // order, so the folder outlives the logger and the paths.
    Quarn::Test::TempDir root;
    const std::string apps = root / "Applications";
    const std::string outside = root / "elsewhere";
    RecordingServices services;

private:
    std::vector<pid_t> mStarted;
};

// A macro rather than a function, because GTEST_SKIP returns from the function it is written in;
// inside a helper it would leave just the helper and the test would run on.
#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: process control then acts on one folder only"

TEST(SuiteProcesses, OnlyTheStubbornCopyInsideTheFolderSurvives) {
    REQUIRE_ROOT();
    QUARN_REQUIRE_TOOL("setpriv");
    SuiteMachine m;
    m.start("QuarnDesktop");
    m.start("ErrorReporter");
    // The kernel keeps 15 characters of a name, here "QuarnLaunchHelp", so a match against comm
    // would miss this process.
    const pid_t stubborn = m.start("QuarnLaunchHelper", true);  // 17 bytes: more than the kernel's comm
    m.start("QuarnCefSubProcess");
    // Same name as the first copy, but another user's and outside the install folder: stopping by
    // bare name would end it as well.
    const pid_t theirs = m.start("QuarnDesktop", false, m.outside, true);

    RepairStateStatus status;
    // The wait is zero, yet the three ordinary copies have to be gone by the time this returns;
    // the one that ignores SIGTERM turns the result to false.
    EXPECT_FALSE(stopSuiteProcesses(RepairStateApp::BackgroundService, milliseconds(0), status));
    EXPECT_EQ(runningUnder(m.apps), (std::multiset<std::string>{m.apps + "/QuarnLaunchHelper"}));
    EXPECT_TRUE(runs(stubborn));
    EXPECT_TRUE(runs(theirs));
    // Holds bare names, not paths, and just those of the executables that stayed.
    EXPECT_EQ(status.exes, (std::unordered_set<std::string>{"QuarnLaunchHelper"}));
    // A suite executable that stays clears knownStop. The other three flags keep the values that a
    // run with nothing to stop also ends with.
    EXPECT_FALSE(status.knownStop);
    EXPECT_FALSE(status.bgsStopFailed);
    EXPECT_TRUE(status.fullStop);
    EXPECT_TRUE(status.thirdParty);
    EXPECT_EQ(m.logged(vel::LogSeverity::WARN, "Failed to shut down exes to enter repair state, remainingExeCount[1]"),
              1u);
    // Attempts 1 to 4 have a line each, and the last one is reported by the closing line alone. A
    // persistent survivor therefore costs five attempts and leaves five lines.
    for (int attempt = 1; attempt <= 4; ++attempt)
        EXPECT_EQ(m.logged(vel::LogSeverity::WARN,
                           "Attempt #" + std::to_string(attempt) + " didn't successfully shut down all exes"),
                  1u);
    EXPECT_EQ(m.logged(vel::LogSeverity::WARN, "Attempt #5 didn't successfully shut down all exes"), 0u);
    EXPECT_EQ(m.logged(vel::LogSeverity::WARN, "Failed to successfully shut down all exes"), 1u);
    EXPECT_EQ(m.logged(vel::LogSeverity::DEBUG, "Changing third party availability, new value[not available]"), 1u);
    // The service stops only for the other callers.
    EXPECT_TRUE(m.systemctlCalls().empty());
}

TEST(SuiteProcesses, OtherCallersStopTheServiceBeforeAndAfter) {
    REQUIRE_ROOT();
    struct Case {
        RepairStateApp app;
        std::multiset<std::string> survivors;
    };
    // The updater treats the destager as one more program to stop. The destager leaves its own
    // executable out, so QuarnDestager survives there and the call still succeeds.
    for (const Case& c : {Case{RepairStateApp::Updater, {}}, Case{RepairStateApp::Destager, {"QuarnDestager"}}}) {
        SCOPED_TRACE(static_cast<int>(c.app));
        // A new machine for each case gives empty logs and no processes from the case before; the
        // counts below rely on that.
        SuiteMachine m;
        m.installServiceJob();
        m.start("QuarnDestager");
        m.start("QuarnDesktop");
        RepairStateStatus status;
        // A wait they do not need: both go at the first SIGTERM.
        EXPECT_TRUE(stopSuiteProcesses(c.app, milliseconds(100), status));
        std::multiset<std::string> survivors;
        // Cuts the folder and its slash, so ".../Applications/QuarnDestager" becomes
        // "QuarnDestager".
        for (const std::string& path : runningUnder(m.apps)) survivors.insert(path.substr(m.apps.size() + 1));
        EXPECT_EQ(survivors, c.survivors);
        EXPECT_TRUE(status.knownStop);
        EXPECT_FALSE(status.bgsStopFailed);
        // Empty in the destager's case too: its surviving copy is not among the executables to
        // stop, so it is not reported as left over.
        EXPECT_TRUE(status.exes.empty());
        // The service's stop goes by the job's status: its program does not run, so nothing is
        // asked of the service manager.
        EXPECT_TRUE(m.systemctlCalls().empty());
        // Two lines, one for the stop before the executables are dealt with and one for the stop
        // after.
        EXPECT_EQ(m.logged(vel::LogSeverity::INFO,
                           "ProcessLauncher: [" + std::string(kBackgroundServiceLabel) + "] was already stopped"),
                  2u);
        EXPECT_EQ(m.logged(vel::LogSeverity::INFO, "Stopping service: " + std::string(kBackgroundServiceLabel)), 0u);
        // The list is what decides the survivors above: count 0 for the destager itself, 1 for the
        // updater.
        EXPECT_EQ(knownExecutables(c.app).count("QuarnDestager"), c.app == RepairStateApp::Destager ? 0u : 1u);
    }
}

TEST(SuiteProcesses, AServiceThatDoesNotStopFailsTheRepairState) {
    REQUIRE_ROOT();
    SuiteMachine m;  // no job installed: the service manager cannot stop it
    RepairStateStatus status;
    // No executable is running, so the false result comes from the service alone.
    EXPECT_FALSE(stopSuiteProcesses(RepairStateApp::Updater, milliseconds(0), status));
    EXPECT_TRUE(status.bgsStopFailed);
    EXPECT_FALSE(status.knownStop);
    EXPECT_TRUE(status.exes.empty());
    EXPECT_EQ(m.logged(vel::LogSeverity::ERROR,
                       "Background service failed to stop normally, will terminate remaining service processes"),
              1u);
    EXPECT_EQ(m.logged(vel::LogSeverity::WARN, "Failed to stop background service"), 1u);

    // Nothing of the suite running and nothing to stop for the service itself: all defaults.
    RepairStateStatus clean;
    // The same machine without a job succeeds for this caller, because the service does not stop
    // itself and so the missing job is not looked at.
    EXPECT_TRUE(stopSuiteProcesses(RepairStateApp::BackgroundService, milliseconds(0), clean));
    EXPECT_TRUE(clean.thirdParty && clean.fullStop && clean.knownStop);
    EXPECT_FALSE(clean.bgsStopFailed);
    EXPECT_TRUE(clean.exes.empty());
    // The status argument may be left out.
    EXPECT_TRUE(stopSuiteProcesses(RepairStateApp::BackgroundService, milliseconds(0)));
}

TEST(ProcessControl, TheServiceAsAnExecutableStopsByName) {
    REQUIRE_ROOT();
    SuiteMachine m;
    // The configuration is a singleton of the process: created for this test and destroyed at its
    // end, so the settings do not reach later tests.
    auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
    // Selects stopping by executable name. No job is installed on this machine, so the success
    // below cannot come from the service manager.
    config.set<bool>("app.runBgsAsExe", true, vel::config::ConfigScope::App);
    config.set<bool>("app.multipleInstances", true, vel::config::ConfigScope::App);
    const pid_t service = m.start(kBackgroundServiceExecutable);
    // Several instances may run side by side: none is stopped.
    EXPECT_TRUE(stopBgService(milliseconds(0)));
    // The call above returned true although the service runs on: with several instances allowed,
    // leaving it alone counts as success.
    EXPECT_TRUE(runs(service));

    config.set<bool>("app.multipleInstances", false, vel::config::ConfigScope::App);
    EXPECT_TRUE(stopBgService(milliseconds(10000)));
    EXPECT_FALSE(runs(service));
    // One line for two calls, so the first call returned before it came to the stop.
    EXPECT_EQ(m.logged(vel::LogSeverity::DEBUG, "ProcessLauncher: stopping background service as executable"), 1u);
    EXPECT_TRUE(m.systemctlCalls().empty());
    vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
}

TEST(ProcessControl, WaitsAndStopsReportWhatIsLeft) {
    REQUIRE_ROOT();
    SuiteMachine m;
    ExecutableNames none;
    // With no names there is nothing to wait for, and the result is true.
    EXPECT_TRUE(tryStopExecutables(none, milliseconds(1000), 5));
    // A program that is not running counts as exited, even with no time to wait.
    EXPECT_TRUE(waitForProcessesToExit({"QuarnDesktop"}, milliseconds(0)));

    const pid_t desktop = m.start("QuarnDesktop");
    m.start("QuarnDestager", true);
    // Neither ends by itself.
    EXPECT_FALSE(waitForProcessesToExit({"QuarnDesktop", "QuarnDestager", "ErrorReporter"}, milliseconds(100)));
    EXPECT_EQ(m.logged(vel::LogSeverity::DEBUG, "2 executables failed to exit: QuarnDesktop, QuarnDestager"), 1u);

    ExecutableNames names{"QuarnDesktop", "QuarnDestager", "ErrorReporter"};
    // The set is changed in place: names that stopped or were not running are removed, and the
    // survivors remain for the caller. With two attempts there is one attempt line and then the
    // closing line.
    EXPECT_FALSE(tryStopExecutables(names, milliseconds(1000), 2));
    EXPECT_EQ(names, (ExecutableNames{"QuarnDestager"}));
    EXPECT_FALSE(runs(desktop));
    EXPECT_EQ(m.logged(vel::LogSeverity::WARN, "Attempt #1 didn't successfully shut down all exes"), 1u);
    EXPECT_EQ(m.logged(vel::LogSeverity::WARN, "Failed to successfully shut down all exes"), 1u);
}

TEST(SuiteUtilities, TheClientBecomesTheHandlerOfTheSchemes) {
    QUARN_REQUIRE_TOOL("xdg-mime");
    // Root registers them for the console user: the next test.
    if (::geteuid() == 0) GTEST_SKIP() << "a plain user's own registration; as root see FromRootTheHandlers...";
    Quarn::Test::TempDir home;
    RecordingServices services;
    ASSERT_EQ(::mkdir((home / "config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home / "data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home / "data/applications").c_str(), 0755), 0);
    // xdg-mime answers only with an entry it can find.
    Quarn::Test::WriteFile(home / "data/applications" + "/" + kClientDesktopEntryId,
                           "[Desktop Entry]\nType=Application\nName=Quarn\nExec=/bin/true %u\n");
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    EXPECT_TRUE(registerUrlSchemeHandlers());
    for (const char* scheme : {"ambrel2", "ambrel", "quarndm"}) {
        const auto answer =
                Quarn::Test::RunCommand({"xdg-mime", "query", "default", std::string("x-scheme-handler/") + scheme});
        EXPECT_EQ(answer.out, std::string(kClientDesktopEntryId) + "\n") << scheme << answer.err;
    }

    // A tool that fails: every scheme reports, and so does the result.
    ASSERT_EQ(::mkdir((home / "bin").c_str(), 0755), 0);
    Quarn::Test::WriteFile(home / "bin/xdg-mime", "#!/bin/sh\nexit 4\n");
    ASSERT_EQ(::chmod((home / "bin/xdg-mime").c_str(), 0755), 0);
    // Copied into a string at once, because the pointer that getenv returns may no longer be valid
    // after the setenv that follows.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (home / "bin:" + path).c_str(), 1);
    EXPECT_FALSE(registerUrlSchemeHandlers());
    ::setenv("PATH", path.c_str(), 1);
    size_t errors = 0;
    for (const auto& line : services.logger.lines())
        errors += line.severity == vel::LogSeverity::ERROR &&
                  line.message.find("error[xdg-mime exited with status 4]") != std::string::npos;
    // One error per scheme: a run that fails does not keep the next schemes from being tried,
    // unlike a run that hangs.
    EXPECT_EQ(errors, 3u);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");

    EXPECT_TRUE(setThirdPartyAvailability(true));
    EXPECT_EQ(services.logger.lines().back().message, "Changing third party availability, new value[available]");
}

// From root xdg-mime runs as the console user, in that user's home and environment (root's XDG
// folders stay behind), and fails as that user's run fails; with no console user nothing runs.
TEST(SuiteUtilities, FromRootTheHandlersAreTheConsoleUsersNeverRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "registers from root";
    const struct passwd* nobody = ::getpwuid(65534);
    if (nobody == nullptr) GTEST_SKIP() << "no user 65534";
    RecordingServices services;
    Quarn::Test::TempDir dir("quarn-schemes", "/tmp");
    // User 65534 has to enter this folder to run the script in it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "out");
    // The script runs as user 65534 and creates its record here, so that user must own the folder.
    ASSERT_EQ(::chown((dir / "out").c_str(), 65534, 65534), 0);
    const std::string record = dir / "out/record";
    // Records who it runs as and where it would write, and fails when asked to.
    Quarn::Test::WriteFile(
            dir / "bin/xdg-mime",
            "#!/bin/sh\n"
            "echo \"$(id -u) $(id -g) $HOME ${XDG_CONFIG_HOME:-none} $(pwd) $*\" >>\"$QUARN_TEST_RECORD\"\n"
            "[ \"$1\" = query ] && echo " +
                    std::string(kClientDesktopEntryId) +
                    "\n"
                    "exit \"${QUARN_TEST_STATUS:-0}\"\n");
    ASSERT_EQ(::chmod((dir / "bin/xdg-mime").c_str(), 0755), 0);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir / "bin:" + path).c_str(), 1);
    ::setenv("QUARN_TEST_RECORD", record.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "root-config").c_str(), 1);
    vel::platform::ConsoleSession session;
    // Captures the session by reference, so the assignments further down change what the next
    // registration sees. The source is reset before the session goes out of scope.
    setConsoleSessionSource([&session] { return session; });

    session.state = vel::platform::ConsoleSession::State::User;
    session.uid = 65534;
    session.gid = 65534;
    session.name = nobody->pw_name;
    EXPECT_TRUE(registerUrlSchemeHandlers());
    // Each handler is read back the same way.
    const std::string user = "65534 65534 " + std::string(nobody->pw_dir) + " none / ";
    // Six lines: a "default" run for each of the three schemes, then a "query default" run for
    // each in the same order. Each line starts with the ids, home, "none" and "/", which shows
    // that root's XDG_CONFIG_HOME was dropped and that the run starts in the root folder.
    std::string expected;
    for (const std::string& run :
         {"default " + std::string(kClientDesktopEntryId) + " ", std::string("query default ")})
        for (const char* scheme : {"ambrel2", "ambrel", "quarndm"})
            expected += user + run + "x-scheme-handler/" + scheme + "\n";
    EXPECT_EQ(Quarn::Test::ReadFile(record), expected);
    ::setenv("QUARN_TEST_STATUS", "4", 1);
    EXPECT_FALSE(registerUrlSchemeHandlers());
    ::unsetenv("QUARN_TEST_STATUS");

    // No one at the console, or root there: nothing runs.
    std::filesystem::remove(record);
    for (const auto state : {vel::platform::ConsoleSession::State::None, vel::platform::ConsoleSession::State::User}) {
        session = {};
        session.state = state;
        // Having nobody to register for is a success, not an error.
        EXPECT_TRUE(registerUrlSchemeHandlers());
    }
    // The script creates this file whenever it runs, so its absence proves that no run took place.
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(dir / "root-config"));
    size_t infos = 0;
    for (const auto& line : services.logger.lines())
        infos += line.severity == vel::LogSeverity::INFO &&
                 line.message == "No console user to register the URL scheme handlers for; none registered";
    // One line for each of the two sessions in the loop.
    EXPECT_EQ(infos, 2u);
    setConsoleSessionSource({});
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("QUARN_TEST_RECORD");
    ::unsetenv("XDG_CONFIG_HOME");
}

// The console user's xdg-mime never ends: it stops itself, or its mimeapps.list is a FIFO, which
// the real xdg-mime then waits on. The registration ends within its bound all the same, with one
// WARN line; the run's whole process group is gone, and the schemes after it are not tried. From
// root xdg-mime runs as user 65534, whose home is a folder of the test.
TEST(SuiteUtilities, AnXdgMimeThatNeverEndsIsKilledWithItsGroupWithinItsBound) {
    QUARN_REQUIRE_TOOL("xdg-mime");
    // Looked up before PATH changes. The second script execs the real tool by this absolute path;
    // a lookup by name would find the script itself.
    const std::string xdgMime = Quarn::Test::FindTool("xdg-mime");
    const bool root = ::geteuid() == 0;
    const struct passwd* nobody = ::getpwuid(65534);
    if (root && nobody == nullptr) GTEST_SKIP() << "no user 65534";
    RecordingServices services;
    Quarn::Test::TempDir dir("quarn-hung-xdg", "/tmp");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "home/.config");
    const std::string fifo = dir / "home/.config/mimeapps.list";
    // Opening a FIFO for reading blocks until some process opens it for writing, and here none
    // does.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (root) {
        for (const std::string& path : {dir / "out", dir / "home", dir / "home/.config", fifo})
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    }
    const std::string pids = dir / "out/pids";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir / "bin:" + path).c_str(), 1);
    ::setenv("QUARN_TEST_PIDS", pids.c_str(), 1);
    ::setenv("QUARN_TEST_HOME", (dir / "home").c_str(), 1);
    vel::platform::ConsoleSession session;
    session.state = vel::platform::ConsoleSession::State::User;
    // Set without root as well, though the name is filled in from the password database just for
    // root.
    session.uid = session.gid = 65534;
    if (root) session.name = nobody->pw_name;
    setConsoleSessionSource([&session] { return session; });

    const struct {
        const char* name;
        std::string script;  // after the line that notes its pid
    } cases[] = {
            {"stops itself", "kill -STOP $$\n"},
            {"mimeapps.list is a FIFO",
             "unset XDG_CONFIG_HOME XDG_CURRENT_DESKTOP\nexport HOME=\"$QUARN_TEST_HOME\"\nexec " +
                     launchd::shellQuote(xdgMime) + " \"$@\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.logger.clear();
        // The script appends to this file, so it is removed for each case to count that case's
        // runs alone.
        std::filesystem::remove(pids);
        // The pid is noted before the script hangs. In the FIFO case exec keeps that pid, so it
        // names the real xdg-mime as well.
        Quarn::Test::WriteFile(dir / "bin/xdg-mime", "#!/bin/sh\necho $$ >>\"$QUARN_TEST_PIDS\"\n" + c.script);
        ASSERT_EQ(::chmod((dir / "bin/xdg-mime").c_str(), 0755), 0);

        std::atomic<bool> done{false};
        // Starts as true so that the false expected below must come from the call. A plain bool
        // will do, since it is read after the join.
        bool registered = true;
        const auto start = std::chrono::steady_clock::now();
        // Runs on its own thread, so that a registration which does not end can be reported and
        // freed instead of hanging the test.
        std::thread registration([&] {
            registered = registerUrlSchemeHandlers();
            done = true;
        });
        const bool ended = Quarn::Test::WaitUntil([&] { return done.load(); });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(ended) << "the registration still waits";
        // A wait that never ends is freed: every noted run killed, the FIFO's reader let go.
        while (!done) {
            std::istringstream noted(Quarn::Test::ReadFile(pids));
            for (pid_t pid = 0; noted >> pid;) ::kill(pid, SIGKILL);
            // A non-blocking open for writing succeeds only while some process has the FIFO open
            // or is opening it for reading. Closing it again gives that reader an end of file.
            if (const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
            std::this_thread::sleep_for(milliseconds(50));
        }
        registration.join();
        EXPECT_FALSE(registered);
        // The run must be given its full bound before it is killed, not cut short.
        EXPECT_GE(took, kXdgMimeLimit);
        std::istringstream noted(Quarn::Test::ReadFile(pids));
        std::vector<pid_t> runs;
        for (pid_t pid = 0; noted >> pid;) runs.push_back(pid);
        // An assertion rather than an expectation, because runs[0] is used below.
        ASSERT_EQ(runs.size(), 1u) << "the schemes after a hung run are left";
        // 0 means the pid is gone from /proc; a zombie would show as Z, killed but not collected.
        EXPECT_EQ(stateOf(runs[0]), 0) << "not reaped";
        // A killed grandchild (the FIFO's reader) may take a moment to go.
        EXPECT_TRUE(Quarn::Test::WaitUntil([&] { return Quarn::Test::processGroupMembers(runs[0]).empty(); }));
        const std::string bound = std::to_string(kXdgMimeLimit.count()) + " ms";
        EXPECT_EQ(loggedIn(services, vel::LogSeverity::WARN,
                           "xdg-mime did not end within " + bound + "; its process group was killed"),
                  1u);
        // ambrel2 is the first scheme in the order of registration, so the hang is met there.
        EXPECT_EQ(loggedIn(services, vel::LogSeverity::ERROR,
                           "Failed to register the URL scheme handler, scheme[ambrel2] error[xdg-mime did not end "
                           "within " +
                                   bound + "]"),
                  1u);
    }
    setConsoleSessionSource({});
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("QUARN_TEST_PIDS");
    ::unsetenv("QUARN_TEST_HOME");
}

// A stand-in xdg-mime first on PATH, the shell script's lines given; from root it runs as user
// 65534 at the console, which owns out/ (QUARN_TEST_OUT). The environment and the console source
// come back as they were.
class StandInXdgMime {
public:
    explicit StandInXdgMime(const std::string& script) {
        ::chmod(dir.path().c_str(), 0755);
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "out");
        // Without root the script runs as the test's own user, and the console source is left
        // alone.
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown((dir / "out").c_str(), 65534, 65534), 0);
            const struct passwd* nobody = ::getpwuid(65534);
            vel::platform::ConsoleSession session;
            session.state = vel::platform::ConsoleSession::State::User;
            session.uid = session.gid = 65534;
            session.name = nobody != nullptr ? nobody->pw_name : "nobody";
            // Captures a copy, since the source is called long after this local session is gone.
            setConsoleSessionSource([session] { return session; });
        }
        Quarn::Test::WriteFile(dir / "bin/xdg-mime", "#!/bin/sh\n" + script);
        EXPECT_EQ(::chmod((dir / "bin/xdg-mime").c_str(), 0755), 0);
    }
    ~StandInXdgMime() { setConsoleSessionSource({}); }
    StandInXdgMime(const StandInXdgMime&) = delete;
    StandInXdgMime& operator=(const StandInXdgMime&) = delete;

    std::string out(const std::string& name) const { return dir / ("out/" + name); }
    // Gives an empty list while the script has not run yet, which lets a test poll for the first
    // run.
    std::vector<std::string> recorded() const {
        return std::filesystem::exists(out("record")) ? Quarn::Test::Lines(Quarn::Test::ReadFile(out("record")))
                                                      : std::vector<std::string>{};
    }

    Quarn::Test::TempDir dir{"quarn-xdg-stand-in", "/tmp"};

private:
    // Declared after dir, whose path it uses, and destroyed before it, so PATH does not point into
    // a removed folder. The script itself is written later, in the constructor's body.
    Quarn::Test::ScopedEnv mPath{"PATH", dir / "bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    Quarn::Test::ScopedEnv mOut{"QUARN_TEST_OUT", dir / "out"};
};

// The handlers read back after the runs decide the result: only the client named for every scheme
// is success; else one WARN line names the schemes without it. A query is bounded like the runs.
TEST(SuiteUtilities, ARegistrationSucceedsOnlyWhereTheQueryNamesTheClientForEveryScheme) {
    if (::geteuid() == 0 && ::getpwuid(65534) == nullptr) GTEST_SKIP() << "no user 65534";
    RecordingServices services;
    // The query of QUARN_TEST_SCHEME runs QUARN_TEST_ANSWER; the others name the client.
    const StandInXdgMime xdgMime(
            "echo \"$*\" >>\"$QUARN_TEST_OUT/record\"\n"
            "[ \"$1\" = query ] || exit 0\n"
            "[ \"$3\" = \"x-scheme-handler/$QUARN_TEST_SCHEME\" ] && eval \"$QUARN_TEST_ANSWER\"\n"
            "echo " +
            std::string(kClientDesktopEntryId) + "\n");
    const std::string client = kClientDesktopEntryId;
    const struct {
        const char* name;
        const char* scheme;
        // Shell text run in place of the usual answer. It ends in exit, as the script would
        // otherwise go on to print the client. The cases show that the first line decides and that
        // a failing exit status outweighs a right name. The long answer is about a megabyte, more
        // than a pipe's usual 64 KiB, so its reader must keep draining.
        std::string answer;
        bool registered;
        const char* missing;  // "" when none
        // The number of queries made. When the query for ambrel, the second scheme, hangs, quarndm
        // is not asked: 2 queries, and both names are reported missing.
        size_t queries;
    } cases[] = {
            {"every scheme names the client", "none", "", true, "", 3},
            {"one names no handler", "quarndm", "exit 0", false, "quarndm", 3},
            {"one names another", "ambrel", "echo other.desktop; exit 0", false, "ambrel", 3},
            {"the client after another line", "ambrel", "echo other.desktop; echo " + client + "; exit 0", false,
             "ambrel", 3},
            {"the query fails", "ambrel2", "echo " + client + "; exit 3", false, "ambrel2", 3},
            {"an answer longer than a pipe holds", "ambrel2", "echo " + client + "; yes | head -c 1000000; exit 0",
             true, "", 3},
            {"the query stops itself", "ambrel", "kill -STOP $$", false, "ambrel,quarndm", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.logger.clear();
        std::filesystem::remove(xdgMime.out("record"));
        const Quarn::Test::ScopedEnv scheme("QUARN_TEST_SCHEME", c.scheme);
        const Quarn::Test::ScopedEnv answer("QUARN_TEST_ANSWER", c.answer);
        EXPECT_EQ(registerUrlSchemeHandlers(), c.registered);
        const auto runs = xdgMime.recorded();
        // Three "default" runs come first, so a full registration records six runs and the one
        // with the hung query five.
        EXPECT_EQ(runs.size(), 3 + c.queries);
        // Also bounded by the real size, because the failed expectation above does not stop the
        // test. A result of 0 from rfind at position 0 means that the line starts with the text.
        for (size_t i = 0; i < c.queries && 3 + i < runs.size(); ++i)
            EXPECT_EQ(runs[3 + i].rfind("query default x-scheme-handler/", 0), 0u) << runs[3 + i];
        EXPECT_EQ(loggedIn(services, vel::LogSeverity::WARN,
                           "The client is not the handler of every URL scheme after the registration, handler[" +
                                   client + "] missing[" + c.missing + "]"),
                  *c.missing != 0 ? 1u : 0u);
        size_t warnings = 0;
        for (const auto& line : services.logger.lines()) warnings += line.severity == vel::LogSeverity::WARN;
        // A stopped query has its own line, naming the bound.
        EXPECT_EQ(warnings, (*c.missing != 0 ? 1u : 0u) + (c.queries < 3 ? 1u : 0u));
    }
}

// An xdg-mime that takes a lock without waiting notes each run that finds it taken: registrations
// asked from several threads at once, round after round, never meet.
TEST(SuiteUtilities, RegistrationsRunOneAtATimeInTheProcess) {
    QUARN_REQUIRE_TOOL("flock");
    if (::geteuid() == 0 && ::getpwuid(65534) == nullptr) GTEST_SKIP() << "no user 65534";
    RecordingServices services;
    // The lock belongs to descriptor 9 and is freed when the script ends. The short sleep
    // stretches each run, so that two registrations which did overlap would meet.
    const StandInXdgMime xdgMime(
            "exec 9>>\"$QUARN_TEST_OUT/lock\"\n"
            "flock -n 9 || echo \"$$ $*\" >>\"$QUARN_TEST_OUT/busy\"\n"
            "[ \"$1\" = query ] && echo " +
            std::string(kClientDesktopEntryId) +
            "\n"
            "sleep 0.05\n");
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> callers;
        std::atomic<int> registered{0};
        // A successful registration adds 1, so four threads must bring the counter to 4.
        for (int i = 0; i < 4; ++i) callers.emplace_back([&] { registered += registerUrlSchemeHandlers(); });
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(registered.load(), 4) << round;
    }
    EXPECT_FALSE(std::filesystem::exists(xdgMime.out("busy"))) << Quarn::Test::ReadFile(xdgMime.out("busy"));
}

// Asks made before the posted task runs share its run; asks made while it runs are merged into one
// run that the same task makes after it, so any number of asks post one task. Once it ended, the
// next ask posts again, and so does the one after a task dropped unrun.
TEST(SuiteUtilities, AsksWhileARegistrationRunsAreMergedIntoOneRunAfterIt) {
    if (::geteuid() == 0 && ::getpwuid(65534) == nullptr) GTEST_SKIP() << "no user 65534";
    RecordingServices services;
    // Every default run waits for out/gate, which the test makes.
    const StandInXdgMime xdgMime(
            "echo \"$*\" >>\"$QUARN_TEST_OUT/record\"\n"
            "[ \"$1\" = query ] && exec echo " +
            std::string(kClientDesktopEntryId) +
            "\n"
            "while [ ! -e \"$QUARN_TEST_OUT/gate\" ]; do sleep 0.02; done\n");
    std::mutex mutex;
    std::vector<vel::foundation::WrappedTask<void()>> posted;
    size_t posts = 0;
    const auto post = [&](vel::foundation::WrappedTask<void()>&& task) {
        std::lock_guard lock(mutex);
        ++posts;
        posted.push_back(std::move(task));
    };
    // Hands over the newest task and empties the queue. Something must have been posted before,
    // since back() on an empty vector is undefined.
    const auto take = [&] {
        std::lock_guard lock(mutex);
        auto task = std::move(posted.back());
        posted.clear();
        return task;
    };
    const std::string ended = "URL scheme handler registration ended, succeeded[true]";

    for (int i = 0; i < 3; ++i) requestUrlSchemeRegistration(post);
    ASSERT_EQ(posts, 1u);
    std::atomic<bool> done{false};
    // The task is moved into the thread's lambda, which is mutable so that the task can be called
    // there.
    std::thread worker([task = take(), &done]() mutable {
        task();
        done = true;
    });
    // Three more while its run waits at the gate: none posts, and they run once more after it.
    const bool waits = Quarn::Test::WaitUntil([&] { return xdgMime.recorded().size() == 1; });
    EXPECT_TRUE(waits) << "the posted registration ran no xdg-mime";
    for (int i = 0; i < 3; ++i) requestUrlSchemeRegistration(post);
    // Made only after the three asks; any earlier and the run could have ended before they came.
    // The file stays, so later runs pass straight through.
    Quarn::Test::WriteFile(xdgMime.out("gate"), "");
    const bool ran = Quarn::Test::WaitUntil([&] { return done.load(); });
    EXPECT_TRUE(ran) << "the posted task still runs";
    worker.join();
    EXPECT_EQ(posts, 1u);
    // Two endings from a single posted task: the run that was posted and the one merged run for
    // the three later asks.
    EXPECT_EQ(loggedIn(services, vel::LogSeverity::INFO, ended), 2u);
    // Two registrations of three "default" runs and three queries each.
    EXPECT_EQ(xdgMime.recorded().size(), 12u);

    requestUrlSchemeRegistration(post);
    EXPECT_EQ(posts, 2u);
    (void)take();  // dropped unrun, as by a queue that stopped
    requestUrlSchemeRegistration(post);
    EXPECT_EQ(posts, 3u);
    // Runs on this thread without blocking, because the gate file is already there.
    take()();
    EXPECT_EQ(loggedIn(services, vel::LogSeverity::INFO, ended), 3u);
}

TEST(SuiteUtilities, BundleRegistration) {
    Quarn::Test::TempDir machine;
    RecordingServices services;
    ::setenv("QUARN_MACHINE_ROOT", machine.path().c_str(), 1);
    const std::string home = machine / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ::setenv("XDG_DATA_HOME", (machine / "home").c_str(), 1);
    const std::string bundle = machine / "Quarn.app";
    ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((bundle + "/Contents").c_str(), 0755), 0);
    // The smallest property list that names an identifier; the registry entry checked below takes
    // its key from here.
    Quarn::Test::WriteFile(bundle + "/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>com.quarn.mac.quarnapp</string></dict></plist>\n");
    EXPECT_TRUE(registerBundleWithLaunchServices(bundle));
    const auto entries = vel::platform::readBundleRegistry(vel::platform::bundleRegistryPath());
    // The whole registry is compared, so a second entry or another path for the bundle would fail
    // as well.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"com.quarn.mac.quarnapp", bundle}}));
    EXPECT_FALSE(registerBundleWithLaunchServices(machine / "Missing.app"));
    EXPECT_EQ(services.logger.lines().back().severity, vel::LogSeverity::ERROR);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("QUARN_MACHINE_ROOT");
}

TEST(ProcessControl, TerminateEndsTheHelperInTheInstallFolderOnly) {
    QUARN_REQUIRE_NO_OWN_PROGRAM_NAMED(kSteamLauncherExecutable);
    SuiteMachine m;
    const pid_t ours = m.start(kSteamLauncherExecutable);
    const pid_t other = m.start("QuarnEgsLauncher");
    // Stays 0 when the other user's copy cannot be started, which the end of the test uses to tell
    // the cases apart.
    pid_t theirs = 0;
    if (::geteuid() == 0 && !Quarn::Test::FindTool("setpriv").empty())
        theirs = m.start(kSteamLauncherExecutable, false, m.outside, true);

    EXPECT_TRUE(terminateExecutable(kSteamLauncherExecutable));
    EXPECT_FALSE(runs(ours));
    EXPECT_TRUE(runs(other));
    // Nothing of that name is left to signal.
    EXPECT_TRUE(terminateExecutable(kSteamLauncherExecutable));

    // The elevated start has no form here: nothing comes up again.
    EXPECT_FALSE(startSteamLauncherElevated("steam://run/1234567"));
    EXPECT_FALSE(startEgsLauncherElevated("-epicapp=x"));
    // Both launchers are refused, and the copy ended above has not come back.
    EXPECT_EQ(runningUnder(m.apps).count(m.apps + "/" + kSteamLauncherExecutable), 0u);

    // Skipping this late lets the checks above run for a plain user too; only the other user's
    // copy is left unchecked.
    if (theirs == 0) GTEST_SKIP() << "another user's copy outside the install folder needs root and setpriv";
    // As root a bare name would reach every user's program of that name.
    EXPECT_TRUE(runs(theirs));
}

TEST(ProcessControl, TerminateWaitsForAStubbornHelperOnlySoLong) {
    QUARN_REQUIRE_NO_OWN_PROGRAM_NAMED(kEgsLauncherExecutable);
    SuiteMachine m;
    const pid_t stubborn = m.start(kEgsLauncherExecutable, true);
    // The signal was sent, so true; the wait runs out and says who stayed.
    EXPECT_TRUE(terminateExecutable(kEgsLauncherExecutable));
    // A true result therefore does not prove that the program has ended; a caller who needs that
    // has to check for itself.
    EXPECT_TRUE(runs(stubborn));
    EXPECT_EQ(m.logged(vel::LogSeverity::DEBUG, "1 executables failed to exit: QuarnEgsLauncher"), 1u);
}

TEST(ProcessControl, StopServiceStopsOnlyARunningJob) {
    REQUIRE_ROOT();
    SuiteMachine m;
    const std::string label = kBackgroundServiceLabel;
    const std::string stop = "stop -- " + launchd::unitName(label);
    // Keeps just the lines of the stop logic, in order, so that lines from other sources do not
    // disturb the comparisons.
    const auto processLauncherLines = [&] {
        std::vector<std::string> lines;
        for (const auto& line : m.services.logger.lines())
            if (line.message.rfind("ProcessLauncher: ", 0) == 0) lines.push_back(line.message);
        return lines;
    };

    // Not installed: nothing to say, nothing run.
    EXPECT_FALSE(stopService(label, milliseconds(0)));
    EXPECT_TRUE(processLauncherLines().empty());

    m.installServiceJob();
    EXPECT_TRUE(stopService(label, milliseconds(0)));
    EXPECT_EQ(processLauncherLines(),
              (std::vector<std::string>{"ProcessLauncher: [" + label + "] was already stopped"}));
    EXPECT_EQ(m.logged(vel::LogSeverity::INFO, "ProcessLauncher: [" + label + "] was already stopped"), 1u);
    EXPECT_TRUE(m.systemctlCalls().empty());

    // Running: the service manager's stop, whose answer is ours; this systemctl leaves it running.
    ASSERT_EQ(::mkdir((m.root / "service").c_str(), 0755), 0);
    // The copy lies at the path that the job names as its program, which is what makes the job
    // count as running.
    const pid_t service = m.start(kBackgroundServiceExecutable, false, m.root / "service");
    // The script behind systemctl succeeds without stopping anything, so the wait of 300 ms runs
    // out. The answer follows the program's real state and not the tool's exit status.
    EXPECT_FALSE(stopService(label, milliseconds(300)));
    EXPECT_EQ(m.systemctlCalls(), (std::vector<std::string>{stop}));
    EXPECT_EQ(processLauncherLines().back(), "ProcessLauncher: [" + label + "] is running, trying to stop it");
    EXPECT_TRUE(runs(service));

    // One that ends the program, as the service manager does.
    Quarn::Test::WriteFile(m.root / "tools/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " +
                                                               launchd::shellQuote(m.root / "calls.log") + "\nkill " +
                                                               std::to_string(service) + "\n");
    EXPECT_TRUE(stopService(label, milliseconds(10000)));
    EXPECT_FALSE(runs(service));
    EXPECT_EQ(m.systemctlCalls(), (std::vector<std::string>{stop, stop}));
}

TEST(ProcessControl, StopServiceWaitsOutAJobBetweenStates) {
    using vel::services::platform::ServiceStatus;
    RecordingServices services;
    // Besides the result, each case fixes the one log line expected; an empty line means that
    // nothing may be logged.
    struct Case {
        std::vector<ServiceStatus> answers;  // the last one repeats
        bool stopped;
        std::string line;  // after "ProcessLauncher: [job] "
    };
    const Case cases[] = {
            {{ServiceStatus::InBetweenStates, ServiceStatus::InBetweenStates, ServiceStatus::Stopped},
             true,
             "was already stopped"},
            {{ServiceStatus::InBetweenStates}, false, "never completed state transition"},
            {{ServiceStatus::InBetweenStates, ServiceStatus::Paused}, false, "is paused"},
            {{ServiceStatus::NotInstalled}, false, ""},
            {{ServiceStatus::Undefined}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        services.logger.clear();
        size_t asked = 0;
        // Stands in for the status query: the return value says whether the query worked, the
        // reference carries the state.
        const auto query = [&](ServiceStatus& status) {
            // Goes through the answers and then stays on the last: with three answers, calls 1 to
            // 3 read entries 0, 1 and 2, and a fourth reads entry 2 again.
            status = c.answers[std::min(asked++, c.answers.size() - 1)];
            return true;
        };
        // The time limit covers the wait for a settled state. The job that stays between states
        // uses it up, while the others end as soon as a settled answer arrives.
        EXPECT_EQ(detail::stopServiceWith("job", milliseconds(2000), query), c.stopped);
        std::vector<std::string> lines;
        for (const auto& line : services.logger.lines()) lines.push_back(line.message);
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{"ProcessLauncher: [job] " + c.line});
        // At least as many queries as answers shows that a state in between was asked about again
        // and not taken as final.
        EXPECT_GE(asked, c.answers.size());
    }
    // A query that fails ends it at once.
    EXPECT_FALSE(detail::stopServiceWith("job", milliseconds(2000), [](ServiceStatus&) { return false; }));
}

}  // namespace
