// Requests to a running QuarnBackgroundService from quarn-ipc: the version it reports, its end
// when asked to shut down as a plain executable, the saved catalog answered to the asker alone,
// a sign-in whose library reaches the signing-in client alone, a cloud sync of the signed-in
// user's installed game started by quarn-ipc, queued external actions handed only to their
// sender's user, a game of the library installed from nginx and still installed after a restart,
// its update, and a DLC inside its folder whose paused download outlives the game's update. The
// service runs from the build with a machine root and a home of its own, configured through the
// developer override file; where the desktop client takes part, its install folder is the
// stand-in's (DesktopClientStandIn.h).

#include "BackendRecords.h"
#include "DesktopClientStandIn.h"
#include "GraphQLStandInServer.h"
#include "InstallBackends.h"
#include "LockServiceStandIn.h"
#include "ServiceFolders.h"
#include <vel/apps/BuildVersion.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/cloudsync/CloudSyncRequests.h>
#include <vel/domain/messages/content/ContentRequests.h>
#include <vel/domain/messages/content/InstallRequests.h>
#include <vel/domain/messages/gls/ElevatedLaunch.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/application/ExternalActionQueue.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/platform/launchd/Tools.h>
#include <vel/services/cloudsync/Manifest.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <quarn/test/RunningChild.h>
#include <quarn/test/TestKit.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Bounds a hang only.
constexpr auto kDeadline = 60s;

// Saves the install store where the service reads it at start.
void saveInstallStore(const vel::domain::model::content::InstallStore& store) {
    vel::services::localStorage::SerializationConfigBase config;
    config.category = "IS";
    config.userId = vel::services::localStorage::UserId("allUsersGenericId");
    config.bindToMachine = false;
    ASSERT_TRUE(
            vel::services::localStorage::resolveAndSaveUserDataStorage(
                    config, nlohmann::json::parse(vel::domain::serialize::content::serializeInstallStore(store)), true)
                    .isOk());
}

using install_test::gameRecord;
using install_test::kCompleted;
using install_test::kContent;
using install_test::kInstalled;
using install_test::kUpdated;
using install_test::messagesOf;
using install_test::signInUpdate;

class RunningService {
public:
    // extraConfig: more lines of the override file.
    explicit RunningService(const std::string& extraConfig = "") {
        ::chmod(dir.path().c_str(), 0755);
        mFolders.emplace(dir.path(), "");
        Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod((dir / "ipc.key").c_str(), 0600);
        // The developer configuration file: owned by this user, writable by nobody else.
        const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
        EXPECT_FALSE(file.empty());
        std::filesystem::create_directories(file.substr(0, file.rfind('/')));
        Quarn::Test::WriteFile(file, "app.ipc.pipeKeyFile=" + (dir / "ipc.key") + "\n" + extraConfig);
        ::chmod(file.c_str(), 0644);
    }
    ~RunningService() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    // The desktop client's stand-in (DesktopClientStandIn.h), in the install folder each later
    // start() names to the service; empty when it can run here, else why not.
    std::string addDesktopClient() {
        mDesktop.emplace(dir.path(), QUARN_IPC_TOOL, dir / "ipc.key");
        return mDesktop->reason();
    }
    // The stand-in's folder, where the service looks for the suite's programs.
    std::string installFolder() const { return mDesktop ? mDesktop->installFolder() : std::string(); }

    // Started with "--runasexe", up once its port file names it.
    bool start() {
        // The service's alone: quarn-ipc keeps the build's folder.
        std::optional<Quarn::Test::ScopedEnv> install;
        if (mDesktop) install.emplace("QUARN_INSTALL_DIR", mDesktop->installFolder());
        const std::string out = dir / "stdout.txt";
        const std::string err = dir / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string program = QUARN_BACKGROUND_SERVICE;
        std::string option = "--runasexe";
        char* argv[] = {program.data(), option.data(), nullptr};
        if (posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv, environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (mPid <= 0) return false;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            if (Quarn::Test::ReadFile(portFile()).find("BackgroundServicePid=" + std::to_string(mPid) + "\n") !=
                std::string::npos)
                return true;
            if (wait(0s)) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    pid_t pid() const { return mPid; }

    // The wait status once it has ended, or none by the deadline.
    std::optional<int> wait(std::chrono::steady_clock::duration deadline = kDeadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

    // quarn-ipc on the pipe, as "some-tool".
    Quarn::Test::CommandResult ipc(const std::vector<std::string>& more) const {
        std::vector<std::string> argv = {QUARN_IPC_TOOL,  "--name",    "some-tool", "--pipe-key",
                                         dir / "ipc.key", "--timeout", "30000"};
        argv.insert(argv.end(), more.begin(), more.end());
        return Quarn::Test::RunCommand(argv);
    }

    // The desktop client's stand-in, as ipc() runs quarn-ipc.
    Quarn::Test::CommandResult desktopClient(const std::vector<std::string>& more) const {
        std::vector<std::string> args = {"--timeout", "30000"};
        args.insert(args.end(), more.begin(), more.end());
        return Quarn::Test::RunCommand(mDesktop->command(args));
    }

    // quarn-ipc on the pipe as name, running beside the test, its output in the file out.
    pid_t spawnIpc(const std::string& name, const std::vector<std::string>& more, const std::string& out) const {
        std::vector<std::string> args = {QUARN_IPC_TOOL, "--name", name, "--pipe-key", dir / "ipc.key"};
        args.insert(args.end(), more.begin(), more.end());
        return spawn(args, out);
    }
    // The desktop client's stand-in, as spawnIpc runs quarn-ipc.
    pid_t spawnDesktopClient(const std::vector<std::string>& more, const std::string& out) const {
        return spawn(mDesktop->command(more), out);
    }

    static std::string portFile() {
        return vel::PlatformUtils::getCommonAppPath(nullptr, "backgroundservice.ini", false);
    }
    std::string err() const { return Quarn::Test::ReadFile(dir / "stderr.txt"); }
    std::string log() const {
        for (const Quarn::Test::FileBelow& file : Quarn::Test::FilesBelow(dir.path()))
            if (std::filesystem::path(file.path).filename() == "QuarnBackgroundService.log")
                return Quarn::Test::ReadFile(file.path);
        return {};
    }

    Quarn::Test::TempDir dir{"quarn-bgs-requests"};

private:
    // The program of args[0] (a full path) beside the test, its output in the file out.
    static pid_t spawn(std::vector<std::string> args, const std::string& out) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    pid_t mPid = -1;
    std::optional<componenttest::ServiceFolders> mFolders;
    std::optional<componenttest::DesktopClientStandIn> mDesktop;
};

class ServiceRequestsProcess : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the component's handlers "
                        "have their in-process tests";
#endif
        ASSERT_TRUE(service.start()) << service.err();
    }
    RunningService service;
};

TEST_F(ServiceRequestsProcess, CheckVersionAnswersTheBuildTheEnvironmentAndTheInstallFolderEachTime) {
    const std::string info = "vel::domain::messages::application::BgsVersionInfo";
    std::error_code error;
    const std::string exe =
            std::filesystem::canonical("/proc/" + std::to_string(service.pid()) + "/exe", error).parent_path().string();
    ASSERT_FALSE(error);
    const std::string expected = R"({"event":"message","type":")" + info + R"(","message":{"version":")" +
                                 vel::apps::getBuildVersionString() + R"(","environment":"production","location":")" +
                                 exe + R"("}})";
    std::vector<std::string> answers;
    for (int round = 0; round < 2; ++round) {
        const auto run = service.ipc({"--subscribe", info, "--send", "vel::domain::messages::application::CheckVersion",
                                      "{}", "--wait", info});
        EXPECT_EQ(run.status, 0) << run.out << run.err << service.log();
        const auto out = Quarn::Test::Lines(run.out);
        ASSERT_EQ(out.size(), 3u) << run.out << run.err;
        answers.push_back(out[2]);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{expected, expected}));
}

TEST_F(ServiceRequestsProcess, ShutdownAsAnExecutableEndsTheServiceCleanly) {
    const auto run = service.ipc({"--send", "vel::domain::messages::application::ShutdownBgs", "{}"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto status = service.wait();
    ASSERT_TRUE(status) << "the service did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << service.err();
    EXPECT_FALSE(std::filesystem::exists(RunningService::portFile()));
}

// True once no process is left in the group; false after the deadline.
bool groupGone(pid_t pgid) {
    return Quarn::Test::WaitUntil([pgid] { return Quarn::Test::processGroupMembers(pgid).empty(); });
}

// The service with the console user's xdg-mime a script of the test, first on PATH: from root it
// runs as user 65534, the console user of "qa.consoleUserId", and writes only in out/ and home/,
// which are that user's. Each run notes its pid in out/pids (QUARN_TEST_PIDS); none outlives the
// test.
class XdgMimeProcess : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the registration has its "
                        "in-process tests";
#endif
        if (root && !vel::isConfigurableBuild) GTEST_SKIP() << "the console user is a test setting";
        service.emplace(root ? "qa.consoleUserId=65534\n" : "");
        for (const char* folder : {"bin", "out", "home"}) std::filesystem::create_directories(service->dir / folder);
        if (root) {
            for (const char* folder : {"out", "home"})
                ASSERT_EQ(::chown((service->dir / folder).c_str(), 65534, 65534), 0);
        }
        const char* path = std::getenv("PATH");
        env.emplace_back("PATH", service->dir / "bin:" + (path != nullptr ? path : "/usr/bin:/bin"));
        env.emplace_back("QUARN_TEST_PIDS", service->dir / "out/pids");
        env.emplace_back("QUARN_TEST_OUT", service->dir / "out");
        env.emplace_back("QUARN_TEST_HOME", service->dir / "home");
    }
    void TearDown() override {
        for (pid_t pid : runs()) ::kill(pid, SIGKILL);
    }

    // The xdg-mime on PATH: the shell script's lines after the one that notes its pid.
    void writeXdgMime(const std::string& script) {
        Quarn::Test::WriteFile(service->dir / "bin/xdg-mime", "#!/bin/sh\necho $$ >>\"$QUARN_TEST_PIDS\"\n" + script);
        ASSERT_EQ(::chmod((service->dir / "bin/xdg-mime").c_str(), 0755), 0);
    }
    std::vector<pid_t> runs() const {
        std::vector<pid_t> found;
        if (!service) return found;
        std::istringstream lines(Quarn::Test::ReadFile(service->dir / "out/pids"));
        for (pid_t pid = 0; lines >> pid;) found.push_back(pid);
        return found;
    }
    static char stateOf(pid_t pid) {
        const std::string stat = Quarn::Test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
    }
    // The runs not ended yet (a zombie has).
    size_t running() const {
        size_t n = 0;
        for (const pid_t pid : runs()) n += stateOf(pid) != 0 && stateOf(pid) != 'Z';
        return n;
    }
    // Until the nth run has stopped itself.
    pid_t runStopped(size_t n) const {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            const auto found = runs();
            if (found.size() >= n && stateOf(found[n - 1]) == 'T') return found[n - 1];
            std::this_thread::sleep_for(20ms);
        }
        return pid_t{-1};
    }
    size_t logged(const std::string& text) const {
        const std::string log = service->log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    bool loggedAtLeast(const std::string& text, size_t n) const {
        return Quarn::Test::WaitUntil([&] { return logged(text) >= n; }, kDeadline);
    }

    // A RefreshSystemConfig of the URL schemes, answered.
    void refreshAnswered() const {
        const auto run = service->ipc({"--subscribe", kRefreshed, "--send", kRefresh, kSchemes, "--wait", kRefreshed});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(R"("message":{"succeeded":true})"), std::string::npos) << run.out;
    }
    // Clients that each send one at the same moment: every one answered.
    void refreshesAtOnceAnswered(int clients) const {
        std::vector<std::pair<pid_t, std::string>> started;
        for (int i = 0; i < clients; ++i) {
            const std::string out = service->dir / ("refresh-" + std::to_string(i) + ".txt");
            started.emplace_back(service->spawnIpc("client-" + std::to_string(i),
                                                   {"--subscribe", kRefreshed, "--send", kRefresh, kSchemes, "--wait",
                                                    kRefreshed, "--timeout", "30000"},
                                                   out),
                                 out);
        }
        for (const auto& [pid, out] : started) {
            ASSERT_GT(pid, 0);
            int status = -1;
            const bool ended =
                    Quarn::Test::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kDeadline);
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_NE(Quarn::Test::ReadFile(out).find(R"("message":{"succeeded":true})"), std::string::npos)
                    << Quarn::Test::ReadFile(out);
        }
    }
    void versionAnswered() const {
        const std::string info = "vel::domain::messages::application::BgsVersionInfo";
        const auto run = service->ipc({"--subscribe", info, "--send",
                                       "vel::domain::messages::application::CheckVersion", "{}", "--wait", info});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(std::string(R"("version":")") + vel::apps::getBuildVersionString()), std::string::npos)
                << run.out;
    }
    // SIGTERM: the service exits 0, and no run's process group outlives it.
    void stopsCleanly() {
        ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
        const auto status = service->wait();
        ASSERT_TRUE(status) << "no end after SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << service->err();
        for (const pid_t pid : runs()) EXPECT_TRUE(groupGone(pid)) << pid;
    }

    static constexpr const char* kRefresh = "vel::domain::messages::application::RefreshSystemConfig";
    static constexpr const char* kRefreshed = "vel::domain::messages::application::SystemConfigRefreshed";
    static constexpr const char* kSchemes = R"({"configTypesToRefresh":0})";
    static constexpr const char* kKilledAtItsBound =
            "xdg-mime did not end within 5000 ms; its process group was killed";
    const bool root = ::geteuid() == 0;
    std::optional<RunningService> service;
    std::list<Quarn::Test::ScopedEnv> env;
};

// Its xdg-mime stops itself at every run: at start, and for each RefreshSystemConfig.
class HungXdgMimeProcess : public XdgMimeProcess {
protected:
    void SetUp() override {
        XdgMimeProcess::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        writeXdgMime("kill -STOP $$\n");
    }
};

// A refresh is answered at once, and so is a version request after it; a SIGTERM ends the service
// with the run it waited for killed, and none of the runs' process groups outlives it.
TEST_F(HungXdgMimeProcess, TheServiceAnswersAndEndsWhileTheConsoleUsersXdgMimeHangs) {
    ASSERT_TRUE(service->start()) << service->err();
    ASSERT_GT(runStopped(1), 0) << "the start's registration ran no xdg-mime\n" << service->log();
    refreshAnswered();
    // It runs once the start's run was killed at its bound, its group with it.
    ASSERT_GT(runStopped(2), 0) << "the refresh's registration ran no xdg-mime\n" << service->log();
    EXPECT_TRUE(loggedAtLeast(kKilledAtItsBound, 1)) << service->log();
    EXPECT_TRUE(groupGone(runs()[0])) << service->log();
    versionAnswered();

    // A third run waits as the service is asked to end.
    refreshAnswered();
    ASSERT_GT(runStopped(3), 0) << service->log();
    stopsCleanly();
    EXPECT_EQ(logged("xdg-mime still ran as the process stopped; its process group was killed"), 1u) << service->log();
}

// Ten refreshes in a few seconds while every run hangs: never two runs at once, the refreshes
// merged into the runs after the one that hangs, every request answered meanwhile, and every run
// killed at its bound.
TEST_F(HungXdgMimeProcess, TenRefreshesHoldOneRunAtATimeWhileTheServiceAnswers) {
    ASSERT_TRUE(service->start()) << service->err();
    ASSERT_GT(runStopped(1), 0) << "the start's registration ran no xdg-mime\n" << service->log();
    size_t most = running();
    for (int i = 0; i < 10; ++i) {
        refreshAnswered();
        most = std::max(most, running());
        versionAnswered();
        most = std::max(most, running());
    }
    // The asks made while one run hangs share the one run after it, each killed at its bound.
    EXPECT_TRUE(Quarn::Test::WaitUntil(
            [&] {
                most = std::max(most, running());
                return runs().size() >= 2 && running() == 0 && logged(kKilledAtItsBound) == runs().size();
            },
            kDeadline))
            << runs().size() << " runs, " << logged(kKilledAtItsBound) << " killed\n"
            << service->log();
    EXPECT_EQ(most, 1u) << "runs at the same time";
    EXPECT_LT(runs().size(), 11u) << "the refreshes were not merged";
    for (const pid_t pid : runs()) EXPECT_TRUE(groupGone(pid)) << pid;
    versionAnswered();
    stopsCleanly();
}

// An xdg-mime that takes a lock without waiting notes each run that finds it taken: clients that
// refresh at the same moment, round after round, are all answered, and no run met another.
TEST_F(XdgMimeProcess, RefreshesAtTheSameMomentRunOneRegistrationAtATime) {
    QUARN_REQUIRE_TOOL("flock");
    writeXdgMime(
            "exec 9>>\"$QUARN_TEST_OUT/lock\"\n"
            "flock -n 9 || echo \"$$ $*\" >>\"$QUARN_TEST_OUT/busy\"\n"
            "[ \"$1\" = query ] && echo " +
            std::string(vel::apps::suite::kClientDesktopEntryId) +
            "\n"
            "sleep 0.1\n");
    ASSERT_TRUE(service->start()) << service->err();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        refreshesAtOnceAnswered(4);
    }
    versionAnswered();
    EXPECT_TRUE(loggedAtLeast("URL scheme handler registration ended, succeeded[true]", 1)) << service->log();
    stopsCleanly();
    EXPECT_EQ(Quarn::Test::ReadFile(service->dir / "out/busy"), "") << "runs that met another";
}

// The real xdg-mime, in a home whose mimeapps.list holds 300 lines of the user's own: clients that
// refresh at the same moment leave every one of them, the client's three scheme lines beside them,
// in a file still the user's.
TEST_F(XdgMimeProcess, RefreshesAtTheSameMomentKeepEveryLineOfTheUsersMimeappsList) {
    QUARN_REQUIRE_TOOL("xdg-mime");
    const std::string home = service->dir / "home";
    std::string own = "[Default Applications]\n";
    for (int i = 0; i < 149; ++i) own += "x-own/type-" + std::to_string(i) + "=own-" + std::to_string(i) + ".desktop\n";
    own += "[Added Associations]\n";
    for (int i = 0; i < 149; ++i)
        own += "x-own/added-" + std::to_string(i) + "=own-" + std::to_string(i) + ".desktop;\n";
    std::filesystem::create_directories(home + "/.config");
    std::filesystem::create_directories(home + "/.local/share/applications");
    Quarn::Test::WriteFile(home + "/.config/mimeapps.list", own);
    // xdg-mime names only a handler whose entry it finds.
    Quarn::Test::WriteFile(home + "/.local/share/applications/" + vel::apps::suite::kClientDesktopEntryId,
                           "[Desktop Entry]\nType=Application\nName=Quarn\nExec=/bin/true %u\n");
    const uid_t user = root ? 65534 : ::getuid();
    if (root) {
        ASSERT_TRUE(Quarn::Test::RunCommand({"chown", "-R", "65534:65534", home}).ok());
    }
    writeXdgMime(
            "unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CONFIG_DIRS XDG_DATA_DIRS XDG_CURRENT_DESKTOP\n"
            "export HOME=\"$QUARN_TEST_HOME\"\nexec " +
            vel::platform::launchd::shellQuote(Quarn::Test::FindTool("xdg-mime")) + " \"$@\"\n");
    const auto ownLines = Quarn::Test::Lines(own);
    ASSERT_EQ(ownLines.size(), 300u);
    const std::string ended = "URL scheme handler registration ended, succeeded[";

    ASSERT_TRUE(service->start()) << service->err();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const size_t before = logged(ended);
        refreshesAtOnceAnswered(3);
        ASSERT_TRUE(loggedAtLeast(ended, before + 1)) << service->log();
        const std::string file = Quarn::Test::ReadFile(home + "/.config/mimeapps.list");
        const auto lines = Quarn::Test::Lines(file);
        size_t kept = 0;
        for (const std::string& line : ownLines) kept += std::find(lines.begin(), lines.end(), line) != lines.end();
        EXPECT_EQ(kept, ownLines.size()) << file;
        for (const char* scheme : {"ambrel2", "ambrel", "quarndm"}) {
            const std::string line =
                    std::string("x-scheme-handler/") + scheme + "=" + vel::apps::suite::kClientDesktopEntryId;
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << file;
        }
        struct stat info {};
        ASSERT_EQ(::lstat((home + "/.config/mimeapps.list").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, user);
    }
    stopsCleanly();
    EXPECT_EQ(logged(ended + "false]"), 0u) << service->log();
}

// The library's catalog, saved on the machine before the service starts, as the desktop client
// asks for it: the asker gets it, a second client subscribed to the same type gets nothing.
class CatalogRequestProcess : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
#endif
        vel::domain::model::catalog::CatalogEntries saved;
        for (const char* id : {"OF-7", "OF-9"}) {
            vel::domain::model::catalog::CatalogEntry entry;
            entry.catalogIds.offerId = vel::domain::model::OfferId(id);
            entry.catalogIds.slug = vel::domain::model::Slug(std::string("slug-") + id);
            saved.emplace(vel::domain::model::OfferId(id), entry);
        }
        // Where the service's catalog store reads it: the machine root and the home of service's folders.
        vel::services::localStorage::SerializationConfigBase config;
        config.category = "CATS2";
        config.userId = vel::services::localStorage::UserId("allUsersGenericId");
        ASSERT_TRUE(vel::services::localStorage::resolveAndSaveUserDataStorage(
                            config,
                            nlohmann::json::parse(vel::domain::serialize::content::serializeCatalogEntries(saved)),
                            true)
                            .isOk());
        ASSERT_TRUE(service.start()) << service.err();
    }
    RunningService service;
};

TEST_F(CatalogRequestProcess, TheAskerAloneReceivesTheSavedEntries) {
    const std::string request = "vel::domain::messages::content::GetCatalogStoreReq";
    const std::string answer = "vel::domain::messages::content::CatalogUpdated";
    // The bystander: subscribed to the answer's type, waiting for one, registered before the ask.
    const std::string bystanderOut = service.dir / "bystander.txt";
    const pid_t bystander = service.spawnIpc(
            "other-tool", {"--subscribe", answer, "--wait", answer, "--timeout", "5000"}, bystanderOut);
    ASSERT_GT(bystander, 0);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (Quarn::Test::ReadFile(bystanderOut).find(R"("event":"registered")") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(Quarn::Test::ReadFile(bystanderOut).find(R"("event":"registered")"), std::string::npos)
            << Quarn::Test::ReadFile(bystanderOut) << service.log();

    const auto run = service.ipc({"--subscribe", answer, "--send", request, "{}", "--wait", answer});
    EXPECT_EQ(run.status, 0) << run.out << run.err << service.log();
    // python's json reads the tool's line, then the document the message carries.
    const auto read = Quarn::Test::RunPython(
            "import json, sys\n"
            "for line in sys.stdin:\n"
            "    event = json.loads(line)\n"
            "    if event.get('event') == 'message':\n"
            "        document = json.loads(event['message']['serializedContent'])\n"
            "        print(event['type'], sorted(document['data']), document['schema'])\n",
            {}, run.out);
    EXPECT_TRUE(read.ok()) << read.err;
    EXPECT_EQ(read.out, answer + " ['OF-7', 'OF-9'] {'version': 10}\n") << run.out;

    // The bystander's wait runs out with nothing received.
    int status = 0;
    ASSERT_EQ(::waitpid(bystander, &status, 0), bystander);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const auto lines = Quarn::Test::Lines(Quarn::Test::ReadFile(bystanderOut));
    ASSERT_EQ(lines.size(), 2u) << Quarn::Test::ReadFile(bystanderOut);
    EXPECT_EQ(lines[0].rfind(R"({"event":"registered","client":"other-tool")", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], R"({"event":"timeout","type":")" + answer + R"("})");
}

// The backends of a sign-in: the gateway's refresh, the entitlement pages and the catalog, two
// entitlements listed out of order.
class SignInProcess : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the library's handlers "
                        "have their in-process tests";
#endif
        ASSERT_NE(standIn.port(), 0) << "the python3 stand-in did not start";
        standIn.setRoute("proxy", {{200, "{}"}});
        const nlohmann::json items = {library_test::ostrelItem("20", "OF-02"), library_test::ostrelItem("10", "OF-01")};
        const nlohmann::json page = {{"data", {{"me", {{"legacyEntitlements", {{"items", items}, {"next", ""}}}}}}}};
        standIn.setRoute("getLegacyEntitlements", {{200, page.dump()}});
        nlohmann::json catalog = {{"offers", nlohmann::json::object()},
                                  {"products", nlohmann::json::object()},
                                  {"steam", nlohmann::json::object()}};
        for (const std::string id : {"OF-01", "OF-02"}) {
            catalog["offers"][id] = catalog_test::offer(id);
            catalog["products"][id] = catalog_test::product(id, "slug-" + id);
        }
        standIn.setCatalog(catalog);
        contentlibrary_test::StandInReply fromCatalog;
        fromCatalog.fromCatalog = true;
        standIn.setRoute("getLegacyCatalogDefs", {fromCatalog});
        service.emplace("graphql.url=" + standIn.url() + "\napp.gateway.url=" + standIn.origin() + "\n");
        ASSERT_TRUE(service->start()) << service->err();
    }

    contentlibrary_test::GraphQLStandIn standIn;
    std::optional<RunningService> service;
};

TEST_F(SignInProcess, TheLibraryReachesTheSigningInClientAlone) {
    const std::string content = "vel::domain::messages::content::ContentUpdated";
    // Waits for a type that never comes: both stay connected until the test ends them.
    const std::vector<std::string> listen = {"--subscribe", content,
                                             "--timeout",   "120000",
                                             "--wait",      "vel::domain::messages::application::ShutdownClient"};
    const std::string bystanderOut = service->dir / "bystander.txt";
    const pid_t bystander = service->spawnIpc("other-tool", listen, bystanderOut);
    ASSERT_GT(bystander, 0);
    const auto registered = [](const std::string& file) {
        return Quarn::Test::ReadFile(file).find(R"("event":"registered")") != std::string::npos;
    };
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return registered(bystanderOut); }, kDeadline))
            << Quarn::Test::ReadFile(bystanderOut) << service->log();

    auto args = listen;
    args.insert(args.end(), {"--send", "vel::domain::messages::auth::AccountAuthUpdate", signInUpdate()});
    const std::string clientOut = service->dir / "client.txt";
    const pid_t client = service->spawnIpc("desktop-client", args, clientOut);
    ASSERT_GT(client, 0);
    // python's json reads the tool's lines, then each library document; it prints the entitlement
    // ids of the last one.
    const std::string reader =
            "import json, sys\n"
            "ids = None\n"
            "for line in sys.stdin:\n"
            "    event = json.loads(line)\n"
            "    if event.get('event') == 'message':\n"
            "        document = json.loads(event['message']['serializedContent'])\n"
            "        ids = [info['entitlementID'] for info in document['contentInfos']]\n"
            "print(ids)\n";
    std::string lastIds;
    const bool complete = contentlibrary_test::waitUntil(
            [&] {
                const auto read = Quarn::Test::RunPython(reader, {}, Quarn::Test::ReadFile(clientOut));
                lastIds = read.out;
                return read.ok() && read.out == "['10', '20']\n";
            },
            kDeadline);
    ::kill(client, SIGTERM);
    ::kill(bystander, SIGTERM);
    ::waitpid(client, nullptr, 0);
    ::waitpid(bystander, nullptr, 0);
    EXPECT_TRUE(complete) << lastIds << Quarn::Test::ReadFile(clientOut) << service->log();
    // The backends saw the sign-in's requests.
    EXPECT_FALSE(standIn.requests("proxy").empty());
    EXPECT_FALSE(standIn.requests("getLegacyEntitlements").empty());

    // The other client heard nothing of it.
    const auto lines = Quarn::Test::Lines(Quarn::Test::ReadFile(bystanderOut));
    ASSERT_EQ(lines.size(), 1u) << Quarn::Test::ReadFile(bystanderOut);
    EXPECT_EQ(lines[0].rfind(R"({"event":"registered","client":"other-tool")", 0), 0u) << lines[0];
}

// A signed-in user's sync before a game, through the service: the library's game is installed in
// a folder of the test and keeps its saves in its "saves" folder; the cloud (the lock service's
// stand-in, which keeps the storage) holds a newer snapshot whose history holds the local one. The
// sync's state folders lie under the test's folder through "qa.specialDirectory.applicationSupport";
// a root service takes them as the console user's, named by "qa.consoleUserId".
class CloudSyncProcess : public ::testing::Test {
protected:
    static constexpr int64_t kLocalTime = 1700000000;
    static constexpr int64_t kRemoteTime = 1750000000;

    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the cloud sync service "
                        "has its in-process tests";
#endif
        if (!vel::isConfigurableBuild) GTEST_SKIP() << "the folders and the console user are test settings";
        ASSERT_NE(graphql.port(), 0) << "the python3 GraphQL stand-in did not start";
        ASSERT_NE(cloud.port(), 0) << "the python3 lock service stand-in did not start";

        // The library: one entitlement, its offer with the save-file rules.
        graphql.setRoute("proxy", {{200, "{}"}});
        const nlohmann::json items = {library_test::ostrelItem("10", "OF-01")};
        const nlohmann::json page = {{"data", {{"me", {{"legacyEntitlements", {{"items", items}, {"next", ""}}}}}}}};
        graphql.setRoute("getLegacyEntitlements", {{200, page.dump()}});
        nlohmann::json offer = catalog_test::offer("OF-01");
        offer["cloudSaveConfigurationOverride"] =
                "<saveFileCriteria><include>%InstallDir%/saves/</include></saveFileCriteria>";
        graphql.setCatalog({{"offers", {{"OF-01", offer}}},
                            {"products", {{"OF-01", catalog_test::product("OF-01", "slug-OF-01")}}},
                            {"steam", nlohmann::json::object()}});
        contentlibrary_test::StandInReply fromCatalog;
        fromCatalog.fromCatalog = true;
        graphql.setRoute("getLegacyCatalogDefs", {fromCatalog});

        ::chmod(folders.path().c_str(), 0755);
        service.emplace("graphql.url=" + graphql.url() + "\napp.gateway.url=" + graphql.origin() +
                        "\napp.cloudSyncModernizedService.url=" + cloud.origin() + "/svc" +
                        "\nqa.specialDirectory.applicationSupport=" + support() + "\nqa.consoleUserId=65534\n");
        std::filesystem::create_directories(support());
        std::filesystem::create_directories(game() + "/Game.app");
        std::filesystem::create_directories(game() + "/saves");
        Quarn::Test::WriteFile(saveFile(), "local");
        const utimbuf times{kLocalTime, kLocalTime};
        ASSERT_EQ(::utime(saveFile().c_str(), &times), 0);
        ASSERT_NO_FATAL_FAILURE(seedInstall());
        ASSERT_NO_FATAL_FAILURE(seedCloud());
        ASSERT_TRUE(service->start()) << service->err();
    }

    std::string support() const { return folders / "support"; }
    std::string game() const { return folders / "games/Game"; }
    std::string saveFile() const { return game() + "/saves/a.sav"; }
    std::string stateFolder() const { return support() + "/Quarnworks/Quarn app/cloudsync/"; }

    // The game installed in its folder, where the install store loads it from (the machine's
    // folder of the service's folders).
    void seedInstall() const {
        namespace content = vel::domain::model::content;
        content::InstallStore store;
        auto info = std::make_shared<content::ContentInstallInfo>();
        info->offerId = vel::domain::model::OfferId("OF-01");
        info->softwareId = vel::domain::model::SoftwareId("sw-OF-01");
        info->baseInstallPath = game() + "/";  // as an install records it
        info->installCheck = vel::domain::model::RegistryFilePath("com.quarn.test.cloudgame", "Game.app");
        info->detailedState.installStatus = content::ContentInstallStatus::Installed;
        store.updateInfo(info->softwareId, info);
        saveInstallStore(store);
    }

    // The cloud's snapshot: "a.sav" holding "cloud", its history the local snapshot, then its own.
    // python's hashlib gives the ids: the local snapshot (MD5 of the one file's raw MD5), the
    // content's id and its MD5.
    void seedCloud() {
        const auto ids = Quarn::Test::RunPython(
                "import base64, hashlib\n"
                "print(base64.b64encode(hashlib.md5(hashlib.md5(b'local').digest()).digest()).decode())\n"
                "print('%d-%s' % (len(b'cloud'), hashlib.md5(b'cloud').hexdigest()))\n"
                "print(base64.b64encode(hashlib.md5(b'cloud').digest()).decode())\n",
                {});
        ASSERT_TRUE(ids.ok()) << ids.err;
        const auto lines = Quarn::Test::Lines(ids.out);
        ASSERT_EQ(lines.size(), 3u) << ids.out;
        namespace cloudsync = vel::services::cloudsync;
        cloudsync::Manifest manifest;
        manifest.files.push_back(cloudsync::File{
                5, "content/" + lines[1], lines[2], {{"%InstallDir%/saves/a.sav", kRemoteTime, kRemoteTime}}});
        manifest.snapshots = {cloudsync::SnapshotId(lines[0]), cloudsync::SnapshotId("cloud-2")};
        cloud.seed(cloudsync::writeManifestXml(manifest), {{lines[1], "cloud"}});
    }

    // The game's install folder and the user's folders.
    Quarn::Test::TempDir folders{"quarn-bgs-cloudsync", "/tmp"};
    contentlibrary_test::GraphQLStandIn graphql;
    cloudsync_test::LockServiceStandIn cloud;
    std::optional<RunningService> service;
};

TEST_F(CloudSyncProcess, AStartFromQuarnIpcPullsTheNewerCloudAndReportsCompleteWithBothTimes) {
    const std::string update = "vel::domain::messages::cloudsync::CloudSyncStatusUpdate";
    const std::string response = "vel::domain::messages::cloudsync::StartCloudSyncResponse";
    const std::string never = "vel::domain::messages::application::ShutdownClient";
    // The desktop client signs in and stays until the library has reached it.
    const std::string clientOut = service->dir / "client.txt";
    const pid_t client = service->spawnIpc(
            "desktop-client",
            {"--subscribe", "vel::domain::messages::content::ContentUpdated", "--timeout", "120000", "--wait", never,
             "--send", "vel::domain::messages::auth::AccountAuthUpdate", signInUpdate()},
            clientOut);
    ASSERT_GT(client, 0);
    const std::string library =
            "import json, sys\n"
            "ids = None\n"
            "for line in sys.stdin:\n"
            "    event = json.loads(line)\n"
            "    if event.get('event') == 'message':\n"
            "        document = json.loads(event['message']['serializedContent'])\n"
            "        ids = [info['entitlementID'] for info in document['contentInfos']]\n"
            "print(ids)\n";
    const bool signedIn = contentlibrary_test::waitUntil(
            [&] {
                const auto run = Quarn::Test::RunPython(library, {}, Quarn::Test::ReadFile(clientOut));
                return run.ok() && run.out == "['10']\n";
            },
            kDeadline);
    ::kill(client, SIGTERM);
    ::waitpid(client, nullptr, 0);
    ASSERT_TRUE(signedIn) << Quarn::Test::ReadFile(clientOut) << service->log();

    vel::domain::messages::cloudsync::StartCloudSyncRequest request;
    request.offerKey.offerId = vel::domain::model::OfferId("OF-01");
    request.requestOwner = vel::domain::model::ownership::PlatformType::Quarn;
    request.syncType = vel::domain::model::cloudsync::CloudSyncType::PreGameLaunch;
    const std::string start = vel::foundation::messaging::packJson(request).peekUnchecked();

    // python's json reads the tool's lines: the start's answer, then each status report.
    const std::string reader =
            "import json, sys\n"
            "for line in sys.stdin:\n"
            "    event = json.loads(line)\n"
            "    if event.get('event') != 'message': continue\n"
            "    m = event['message']\n"
            "    if event['type'].endswith('StartCloudSyncResponse'):\n"
            "        print('started', m['offerId'], m['success'])\n"
            "    else:\n"
            "        print(m['cloudId'], m['syncStatus'], m['localDataTimestamp'], m['remoteDataTimestamp'])\n";
    const auto read = [&](const std::string& file) {
        const auto run = Quarn::Test::RunPython(reader, {}, Quarn::Test::ReadFile(file));
        return run.ok() ? Quarn::Test::Lines(run.out) : std::vector<std::string>{"unreadable: " + run.err};
    };
    const auto terminal = [](const std::string& line) {
        std::istringstream words(line);
        std::string cloudId;
        int status = 0;
        return words >> cloudId >> status && cloudId != "started" &&
               vel::domain::model::cloudsync::isTerminalCloudSyncStatus(
                       static_cast<vel::domain::model::cloudsync::SyncStatus>(status));
    };

    // The entitlements may reach the cloud-sync front after the library reached the client: a
    // refused start is asked again.
    const std::string toolOut = service->dir / "tool.txt";
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        const pid_t tool =
                service->spawnIpc("some-tool",
                                  {"--subscribe", response, "--subscribe", update, "--timeout", "120000", "--wait",
                                   never, "--send", "vel::domain::messages::cloudsync::StartCloudSyncRequest", start},
                                  toolOut);
        ASSERT_GT(tool, 0);
        bool refused = false;
        const bool ended = contentlibrary_test::waitUntil(
                [&] {
                    lines = read(toolOut);
                    refused = std::find(lines.begin(), lines.end(), "started OF-01 False") != lines.end();
                    return refused || (!lines.empty() && terminal(lines.back()));
                },
                kDeadline);
        ::kill(tool, SIGTERM);
        ::waitpid(tool, nullptr, 0);
        ASSERT_TRUE(ended) << Quarn::Test::ReadFile(toolOut) << service->log();
        if (!refused) break;
        ASSERT_LT(std::chrono::steady_clock::now(), end) << Quarn::Test::ReadFile(toolOut) << service->log();
        std::this_thread::sleep_for(100ms);
    }

    // Accepted, then reports of the one cloud id, the last one Complete with the newest local
    // time (the local file's) and the newest remote one (the manifest's), in seconds.
    ASSERT_GE(lines.size(), 2u) << Quarn::Test::ReadFile(toolOut);
    EXPECT_EQ(lines.front(), "started OF-01 True");
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_FALSE(terminal(lines[i])) << lines[i];
        EXPECT_EQ(lines[i].rfind("mt-1_mp-1 ", 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines.back(), "mt-1_mp-1 1 " + std::to_string(kLocalTime) + " " + std::to_string(kRemoteTime))
            << Quarn::Test::ReadFile(toolOut) << service->log();

    // The cloud's file is on disk, its state in the folders the setting names, a backup of the
    // local one beside it; the cloud was only read.
    EXPECT_EQ(Quarn::Test::ReadFile(saveFile()), "cloud");
    EXPECT_TRUE(std::filesystem::exists(stateFolder() + "mt-1_mp-1.lastsync")) << service->log();
    EXPECT_TRUE(std::filesystem::exists(stateFolder() + "mt-1_mp-1.back")) << service->log();
    for (const auto& sent : cloud.requests()) {
        EXPECT_TRUE(sent.route != "manifestput" && sent.route != "contentput" && sent.route != "contentdelete")
                << sent.route;
    }
}

// An external action carries its user's auth code: what a client of user 65534 queued reaches a pop
// of 65534 alone, never one of 65533. The clients run as those users beside the root service.
class ExternalActionOwnersProcess : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
#endif
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the clients run as users 65534 and 65533";
        QUARN_REQUIRE_ANOTHER_USER(owner);
        QUARN_REQUIRE_ANOTHER_USER(other);
        ASSERT_TRUE(service.start()) << service.err();
    }

    // quarn-ipc on the pipe as the user, with a home and a copy of the pipe key of its own.
    Quarn::Test::CommandResult ipcAs(const Quarn::Test::AnotherUser& user, unsigned uid,
                                     const std::vector<std::string>& more) {
        const std::string home = service.dir / ("home-" + std::to_string(uid));
        const std::string key = home + "/ipc.key";
        if (!std::filesystem::exists(key)) {
            std::filesystem::create_directories(home);
            std::filesystem::copy_file(service.dir / "ipc.key", key);
            EXPECT_EQ(::chmod(key.c_str(), 0600), 0);
            EXPECT_EQ(::chown(key.c_str(), uid, uid), 0);
            EXPECT_EQ(::chown(home.c_str(), uid, uid), 0);
        }
        std::vector<std::string> command = {"env",
                                            "HOME=" + home,
                                            "XDG_CONFIG_HOME=" + home + "/.config",
                                            "XDG_DATA_HOME=" + home + "/.local/share",
                                            "XDG_CACHE_HOME=" + home + "/.cache",
                                            user.program(),
                                            "--name",
                                            "some-tool",
                                            "--pipe-key",
                                            key,
                                            "--timeout",
                                            "30000"};
        command.insert(command.end(), more.begin(), more.end());
        return user.Run(command);
    }

    // The actions of the pop's answer as JSON, or null when none came.
    nlohmann::json popAs(const Quarn::Test::AnotherUser& user, unsigned uid) {
        const std::string answer = "vel::domain::messages::application::PoppedExternalActions";
        const auto run = ipcAs(user, uid,
                               {"--subscribe", answer, "--send",
                                "vel::domain::messages::application::PopExternalActions", "{}", "--wait", answer});
        EXPECT_EQ(run.status, 0) << run.out << run.err << service.log();
        for (const auto& line : Quarn::Test::Lines(run.out)) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == "message" && event.value("type", "") == answer)
                return event["message"]["actions"];
        }
        return nullptr;
    }

    Quarn::Test::AnotherUser owner{QUARN_IPC_TOOL, 65534, 65534};
    Quarn::Test::AnotherUser other{QUARN_IPC_TOOL, 65533, 65533};
    RunningService service;
};

TEST_F(ExternalActionOwnersProcess, AQueuedActionReachesOnlyItsSendersUserOnce) {
    // What the launch helper's command protocol controller makes of
    // "ambrel2://game/launch?id=OFR.42&contextType=OFFER&authCode=AC-SECRET-42".
    namespace application = vel::domain::messages::application;
    namespace ownership = vel::domain::model::ownership;
    application::ExternalAction action;
    action.type = application::ExternalActionType::GameLaunch;
    action.anyCatalogIds = {vel::domain::model::AnyCatalogId(vel::domain::model::OfferId("OFR.42"))};
    action.userInfo.authCode = "AC-SECRET-42";
    action.platformType = ownership::PlatformType::Quarn;
    action.requestData.requestOwner = ownership::PlatformType::Quarn;
    action.requestData.requestSource = ownership::RequestSource::Rtp;
    action.protocolUrl = "ambrel2://game/launch?id=OFR.42&contextType=OFFER&authCode=AC-SECRET-42";
    const std::string packed = vel::foundation::messaging::packJson(action).peekUnchecked();

    const auto sent = ipcAs(owner, 65534, {"--send", "vel::domain::messages::application::ExternalAction", packed});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err << service.log();

    // The other user's pops find nothing, whenever they come; the owner's first pop that is
    // answered with anything gets the action whole, and no later pop sees it again.
    nlohmann::json taken = nlohmann::json::array();
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (taken.empty() && std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(popAs(other, 65533), nlohmann::json::array());
        taken = popAs(owner, 65534);
        if (!taken.is_array()) break;
    }
    ASSERT_EQ(taken, nlohmann::json::array({nlohmann::json::parse(packed)})) << service.log();
    EXPECT_EQ(popAs(owner, 65534), nlohmann::json::array());
    EXPECT_EQ(popAs(other, 65533), nlohmann::json::array());
}

// A signed-in user installs the library's one game through the service (InstallBackends.h).
class InstallProcess : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the install road has its "
                        "in-process tests";
#endif
        ASSERT_NO_FATAL_FAILURE(backends.start());
        service.emplace(backends.settings());
        const std::string why = service->addDesktopClient();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(service->start()) << service->err();
    }
    void TearDown() override { endClient(); }

    // The desktop client signs in and stays, listening; true once the library listing the game
    // reached it and, with recorded, once the install records hold the game. A client that ended
    // (refused, say) fails it at once.
    bool signIn(const std::string& out, bool recorded) {
        mClient = service->spawnDesktopClient(
                {"--subscribe", kCompleted, "--subscribe", kUpdated, "--subscribe", kContent, "--timeout", "240000",
                 "--wait", "vel::domain::messages::application::ShutdownClient", "--send",
                 "vel::domain::messages::auth::AccountAuthUpdate", signInUpdate()},
                out);
        if (mClient <= 0) return false;
        bool ended = false;
        const bool heard = contentlibrary_test::waitUntil(
                [&] {
                    if (::waitpid(mClient, nullptr, WNOHANG) == mClient) {
                        mClient = -1;
                        ended = true;
                        return true;
                    }
                    if (!install_test::listsTheGame(out)) return false;
                    if (!recorded) return true;
                    for (const auto& update : messagesOf(out, kUpdated))
                        if (gameRecord(update)) return true;
                    return false;
                },
                kDeadline);
        return heard && !ended;
    }
    void endClient() {
        if (mClient <= 0) return;
        ::kill(mClient, SIGTERM);
        ::waitpid(mClient, nullptr, 0);
        mClient = -1;
    }
    std::string gameFolder() const { return backends.gameFolder(); }

    install_test::InstallBackends backends;
    Quarn::Test::TempDir& folders = backends.folders;
    contentlibrary_test::GraphQLStandIn& graphql = backends.graphql;
    std::optional<RunningService> service;

private:
    pid_t mClient = -1;
};

TEST_F(InstallProcess, ALibraryGameIsInstalledFromTheCdnAndStaysInstalledAfterARestart) {
    const std::string clientOut = service->dir / "client.txt";
    ASSERT_TRUE(signIn(clientOut, true)) << Quarn::Test::ReadFile(clientOut) << service->log();

    const auto sent = service->ipc({"--send", "vel::domain::messages::content::InstallContentRequestMsg",
                                    install_test::installRequest(backends.gamesFolder())});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;

    // The job completes, then an update shows the game Installed in its folder.
    ASSERT_TRUE(contentlibrary_test::waitUntil(
            [&] {
                const auto completed = messagesOf(clientOut, kCompleted);
                if (completed.empty()) return false;
                const auto updates = messagesOf(clientOut, kUpdated);
                return !updates.empty() && gameRecord(updates.back()) == std::pair{kInstalled, gameFolder()};
            },
            std::chrono::seconds(180)))
            << Quarn::Test::ReadFile(clientOut) << service->log();
    const auto completed = messagesOf(clientOut, kCompleted);
    ASSERT_EQ(completed.size(), 1u) << Quarn::Test::ReadFile(clientOut);
    EXPECT_EQ(completed[0].value("offerId", ""), "OF-01");
    EXPECT_TRUE(completed[0].value("groupFinished", false));
    endClient();

    const std::string ref = folders / "ref";
    const auto unzipped = Quarn::Test::RunCommand({"unzip", "-q", "-d", ref, folders / "served/content.zip"});
    ASSERT_TRUE(unzipped.ok()) << unzipped.err;
    const auto diff = Quarn::Test::RunCommand({"diff", "-r", ref, gameFolder()});
    EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
    const auto jit = graphql.requests("JitUrlRequest");
    ASSERT_EQ(jit.size(), 1u);
    EXPECT_EQ(jit[0].header("Authorization"), "Bearer token-1");

    // Ended by SIGTERM and started again on the same machine: signed in once more, the records
    // reconciled against the folder, the game is still Installed there.
    ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
    const auto status = service->wait();
    ASSERT_TRUE(status) << "the service did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << service->err();
    ASSERT_TRUE(service->start()) << service->err();
    const std::string againOut = service->dir / "client-again.txt";
    ASSERT_TRUE(signIn(againOut, false)) << Quarn::Test::ReadFile(againOut) << service->log();
    const std::string answer = "vel::domain::messages::content::InstallStatus";
    const auto asked = service->ipc({"--subscribe", answer, "--send",
                                     "vel::domain::messages::content::GetInstallStatus", "{}", "--wait", answer});
    ASSERT_EQ(asked.status, 0) << asked.out << asked.err << service->log();
    std::optional<std::pair<int, std::string>> record;
    for (const auto& line : Quarn::Test::Lines(asked.out)) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("type", "") == answer) record = gameRecord(event["message"]);
    }
    EXPECT_EQ(record, (std::pair{kInstalled, gameFolder()})) << asked.out << service->log();
    EXPECT_TRUE(messagesOf(againOut, kCompleted).empty());
    EXPECT_EQ(graphql.requests("JitUrlRequest").size(), 1u);
}

}  // namespace

namespace {

// The application bundle's Info.plist that names the identifier.
std::string infoPlist(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string></dict></plist>\n";
}

// The library's game as a base game without a touch-up, shipped as the bundle its install check
// names: installed through the service, then offered a new version. nginx serves both archives;
// the catalog first knows no version, so the update waits for the catalog's refresh, which finds
// the new one, before its job starts.
class UpdateProcess : public InstallProcess {
protected:
    static constexpr const char* kNewVersion = "3.1.5.9";

    void SetUp() override {
        InstallProcess::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The first version, now a bundle.
        std::filesystem::remove(folders / "served/content.zip");
        std::filesystem::create_directories(folders / "tree/Contents");
        Quarn::Test::WriteFile(folders / "tree/Contents/Info.plist", infoPlist("com.quarn.test.e2e"));
        ASSERT_NO_FATAL_FAILURE(backends.makeArchive());
        answerJit("content.zip");
        // The second: every file changed, one more.
        const std::string tree = folders / "tree-v2";
        const std::vector<std::pair<std::string, std::string>> files = {
                {"installerdata.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<contentManifest>\n"
                                                  "  <gameVersion useGameVersion=\"1\">") +
                                              kNewVersion + "</gameVersion>\n</contentManifest>\n"},
                {"Contents/Info.plist", infoPlist("com.quarn.test.e2e")},
                {"game.bin", std::string(300000, 'v')},
                {"docs/readme.txt", std::string(40000, 's')},
                {"docs/deep/notes.txt", "notes of the new version\n"},
                {"docs/new.txt", "new\n"}};
        for (const auto& [path, content] : files) {
            std::filesystem::create_directories(std::filesystem::path(tree + "/" + path).parent_path());
            Quarn::Test::WriteFile(tree + "/" + path, content);
        }
        const auto zipped = Quarn::Test::RunShell("cd '" + tree + "' && zip -q -r -n .bin '" +
                                                  (folders / "served/content-v2.zip") + "' .");
        ASSERT_TRUE(zipped.ok()) << zipped.err;
    }

    void answerJit(const std::string& name) {
        const nlohmann::json jit = {{"data",
                                     {{"jitUrl",
                                       {{"url", backends.nginx->url("/" + name)},
                                        {"archiveSize", std::filesystem::file_size(folders / ("served/" + name))}}}}}};
        graphql.setRoute("JitUrlRequest", {{200, jit.dump()}});
    }

    // The first version installed through the service, the signed-in client staying.
    void install() {
        ASSERT_TRUE(signIn(clientOut(), true)) << Quarn::Test::ReadFile(clientOut()) << service->log();
        vel::domain::messages::content::InstallContentRequestMsg request;
        request.data.offerIds = {vel::domain::model::OfferId("OF-01")};
        request.data.installPath = folders / "games";
        request.data.preferredLanguage = "en_US";
        request.data.trigger = "user";
        const auto sent = service->ipc({"--send", "vel::domain::messages::content::InstallContentRequestMsg",
                                        vel::foundation::messaging::packJson(request).peekUnchecked()});
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
        ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return installed() == record("3.1.4.1"); },
                                                   std::chrono::seconds(180)))
                << Quarn::Test::ReadFile(clientOut()) << service->log();
    }

    // The catalog now offers the new version from the second archive (or another one served), and
    // the client asks for the update.
    void offerTheNewVersion(const std::string& archive = "content-v2.zip") {
        answerJit(archive);
        nlohmann::json offer = catalog_test::offer("OF-01");
        offer["installCheckOverride"] = "[com.quarn.test.e2e]game.bin";
        offer["downloadStartDate"] = "2026-01-01T00:00:00";
        offer["downloads"] = {catalog_test::build("LIVE", "2026-01-01T00:00:00", kNewVersion)};
        nlohmann::json catalog = {{"offers", {{"OF-01", offer}}},
                                  {"products", {{"OF-01", catalog_test::product("OF-01", "slug-OF-01")}}},
                                  {"steam", nlohmann::json::object()}};
        catalog["offers"].update(moreOffers);
        catalog["products"].update(moreProducts);
        graphql.setCatalog(catalog);
        vel::domain::messages::content::UpdateContentRequestMsg request;
        request.data.offerIds = {vel::domain::model::OfferId("OF-01")};
        request.data.trigger = "user";
        const auto sent = service->ipc({"--send", "vel::domain::messages::content::UpdateContentRequestMsg",
                                        vel::foundation::messaging::packJson(request).peekUnchecked()});
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    }

    static std::pair<int, std::string> record(const std::string& version) { return {kInstalled, version}; }

    // The game's (or another software's) record as the service reports it now: its status and
    // installed version.
    std::optional<std::pair<int, std::string>> installed(const std::string& softwareId = "sw-OF-01") const {
        const std::string answer = "vel::domain::messages::content::InstallStatus";
        const auto asked = service->ipc({"--subscribe", answer, "--send",
                                         "vel::domain::messages::content::GetInstallStatus", "{}", "--wait", answer});
        for (const auto& line : Quarn::Test::Lines(asked.out)) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_object() || event.value("type", "") != answer) continue;
            for (const auto& info : event["message"].value("contentInfo", nlohmann::json::array())) {
                if (info.value("softwareId", "") == softwareId)
                    return std::pair{info["detailedState"].value("installStatus", -1),
                                     info.value("installedVersion", "")};
            }
        }
        return std::nullopt;
    }

    // Beside the names of another content's folder inside the game's.
    void expectTheNewTree(const std::string& besides = {}) {
        const std::string ref = folders / "ref-v2";
        const auto unzipped = Quarn::Test::RunCommand({"unzip", "-q", "-d", ref, folders / "served/content-v2.zip"});
        ASSERT_TRUE(unzipped.ok()) << unzipped.err;
        std::vector<std::string> command = {"diff", "-r", ref, gameFolder()};
        if (!besides.empty()) command.insert(command.begin() + 1, {"-x", besides});
        const auto diff = Quarn::Test::RunCommand(command);
        EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
    }

    size_t logLines(const std::string& start) const {
        size_t n = 0;
        for (const auto& line : Quarn::Test::Lines(service->log())) n += line.find(start) != std::string::npos;
        return n;
    }

    std::string clientOut() const { return service->dir / "client.txt"; }

    // More of the library's offers and products, which the catalog of the new version keeps.
    nlohmann::json moreOffers = nlohmann::json::object();
    nlohmann::json moreProducts = nlohmann::json::object();
};

TEST_F(UpdateProcess, AGameInstalledWithoutATouchUpIsUpdatedToTheNewVersion) {
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_NO_FATAL_FAILURE(offerTheNewVersion());
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return installed() == record(kNewVersion); },
                                               std::chrono::seconds(180)))
            << Quarn::Test::ReadFile(clientOut()) << service->log();
    expectTheNewTree();
    EXPECT_EQ(messagesOf(clientOut(), kCompleted).size(), 2u) << Quarn::Test::ReadFile(clientOut());
    EXPECT_EQ(graphql.requests("JitUrlRequest").size(), 2u);
    // The install check found the game by its registered bundle, every time it was asked.
    EXPECT_EQ(logLines("but registry key based check failed"), 0u) << service->log();
    EXPECT_EQ(logLines("software not installed"), 0u) << service->log();
}

// A game process from the install folder holds the update's job; the check runs on every update
// of the component, the line is written when the process is first seen.
TEST_F(UpdateProcess, ARunningGameHoldsItsUpdateWithAFewLinesThenTheUpdateRuns) {
    ASSERT_NO_FATAL_FAILURE(install());
    const std::string game = gameFolder() + "running-game";
    std::filesystem::copy_file(Quarn::Test::FindTool("sleep"), game);
    const pid_t running = ::fork();
    if (running == 0) {
        ::execl(game.c_str(), "running-game", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(running, 0);
    const auto stopGame = [&] {
        ::kill(running, SIGKILL);
        ::waitpid(running, nullptr, 0);
    };
    ASSERT_NO_FATAL_FAILURE(offerTheNewVersion());
    const std::string line = "Game process still running: [" + game + "]";
    const bool held = contentlibrary_test::waitUntil([&] { return logLines(line) != 0; }, kDeadline);
    if (!held) stopGame();
    ASSERT_TRUE(held) << service->log();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const size_t lines = logLines("Game process still running: [");
    const auto during = installed();
    stopGame();
    EXPECT_LE(lines, 3u) << service->log();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->second, "3.1.4.1");
    std::filesystem::remove(game);
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return installed() == record(kNewVersion); },
                                               std::chrono::seconds(180)))
            << service->log();
    expectTheNewTree();
}

namespace stdfs = std::filesystem;

// A DLC of the library's game ("OF-02"), installed inside the game's folder ("Extra"): its
// download is paused at about half, then the base game's update runs to the new version (also
// paused and resumed on an archive that changed at the CDN meanwhile), fails for its data, or is
// cancelled. nginx sends both archives slowly and counts the bytes it sends.
enum class BaseGameRun { Updated, UpdatedFromAChangedArchive, FailedForItsData, Cancelled };

std::string toString(BaseGameRun run) {
    switch (run) {
    case BaseGameRun::Updated: return "Updated";
    case BaseGameRun::UpdatedFromAChangedArchive: return "UpdatedFromAChangedArchive";
    case BaseGameRun::FailedForItsData: return "FailedForItsData";
    case BaseGameRun::Cancelled: return "Cancelled";
    }
    return "?";
}
void PrintTo(BaseGameRun run, std::ostream* out) { *out << toString(run); }

// Twelve stored entries of 512 KB and the manifest.
constexpr const char* kDlcArchive = R"PY(
import random, sys, zipfile
rnd = random.Random(283)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('installerdata.xml', '<?xml version="1.0" encoding="UTF-8"?>\n<contentManifest>\n'
               '  <gameVersion useGameVersion="1">1.0.2.0</gameVersion>\n</contentManifest>\n')
    for i in range(12):
        z.writestr('data/%02d.bin' % i, rnd.randbytes(512000))
)PY";
constexpr size_t kDlcFiles = 12;

class DlcStagedProcess : public UpdateProcess, public ::testing::WithParamInterface<BaseGameRun> {
protected:
    void SetUp() override {
        UpdateProcess::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto made = Quarn::Test::RunPython(kDlcArchive, {folders / "served/dlc.zip"});
        ASSERT_TRUE(made.ok()) << made.err;

        Quarn::Test::NginxOptions options;
        options.http = "  default_type application/octet-stream;\n";
        options.server =
                "    location = /dlc.zip { limit_rate 160k; }\n"
                "    location = /content-v2.zip { limit_rate 16k; }\n";
        options.logFormat = "$request $status $body_bytes_sent";
        backends.nginx.emplace(folders / "served", options);
        ASSERT_NE(backends.nginx->port(), 0) << "nginx did not start";
        answerJit("content.zip");

        nlohmann::json base = library_test::ostrelItem("10", "OF-01");
        base["entitlementTag"] = "AMBREL_DOWNLOAD";
        nlohmann::json dlc = library_test::ostrelItem("20", "OF-02");
        dlc["entitlementTag"] = "AMBREL_DOWNLOAD";
        const nlohmann::json page = {
                {"data", {{"me", {{"legacyEntitlements", {{"items", {base, dlc}}, {"next", ""}}}}}}}};
        graphql.setRoute("getLegacyEntitlements", {{200, page.dump()}});
        nlohmann::json offer = catalog_test::offer("OF-02", "An Extra");
        offer["displayType"] = "ADDON";
        offer["installationDirectory"] = "Extra";
        offer["installCheckOverride"] = "[com.quarn.test.e2e]Extra/data/00.bin";
        offer["downloadStartDate"] = "2026-01-01T00:00:00";
        nlohmann::json product = catalog_test::product("OF-02", "slug-OF-02");
        product["baseItem"]["baseGameSlug"] = "slug-OF-01";
        product["baseItem"]["gameType"] = "EXPANSION";
        moreOffers = {{"OF-02", offer}};
        moreProducts = {{"OF-02", product}};
        nlohmann::json gameOffer = catalog_test::offer("OF-01");
        gameOffer["installCheckOverride"] = "[com.quarn.test.e2e]game.bin";
        gameOffer["downloadStartDate"] = "2026-01-01T00:00:00";
        graphql.setCatalog({{"offers", {{"OF-01", gameOffer}, {"OF-02", offer}}},
                            {"products", {{"OF-01", catalog_test::product("OF-01", "slug-OF-01")}, {"OF-02", product}}},
                            {"steam", nlohmann::json::object()}});
    }

    void send(const std::string& type, const std::string& message) {
        const auto sent = service->ipc({"--send", type, message});
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    }
    void control(vel::domain::model::content::InstallControlReqType type, const std::string& offerId) {
        vel::domain::messages::content::ContentControlRequest request;
        request.controlType = type;
        request.offerIds = {vel::domain::model::OfferId(offerId)};
        send("vel::domain::messages::content::ContentControlRequest",
             vel::foundation::messaging::packJson(request).peekUnchecked());
    }
    void installTheDlc() {
        vel::domain::messages::content::InstallContentRequestMsg request;
        request.data.offerIds = {vel::domain::model::OfferId("OF-02")};
        request.data.installPath = folders / "games";
        request.data.preferredLanguage = "en_US";
        request.data.trigger = "user";
        send("vel::domain::messages::content::InstallContentRequestMsg",
             vel::foundation::messaging::packJson(request).peekUnchecked());
    }

    // The DLC's cache folder, below the service's machine root; empty until the flow made it.
    std::string dlcCache() const {
        std::error_code error;
        for (stdfs::recursive_directory_iterator it(service->dir.path(), error), end; !error && it != end;
             it.increment(error))
            if (it->path().filename() == "dlc-sw-OF-02" && it->is_directory()) return it->path();
        return {};
    }
    std::string dlcFolder() const { return gameFolder() + "Extra"; }

    // The files its download journal lists as done.
    size_t dlcFilesDone() const {
        const std::string cache = dlcCache();
        if (cache.empty()) return 0;
        const std::string journal = Quarn::Test::ReadFile(cache + "/downloadmap.quarncrc");
        size_t count = 0;
        for (size_t at = journal.find("V3L$01"); at != std::string::npos; at = journal.find("V3L$01", at + 1)) ++count;
        return count;
    }

    // The DLC's staged files and everything in its cache folder, with the hashes of their bytes.
    std::map<std::string, size_t> dlcDownload() const {
        std::map<std::string, size_t> files;
        for (const std::string& folder : {dlcFolder(), dlcCache()}) {
            std::error_code error;
            for (stdfs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                const std::string path = it->path();
                const bool staged = path.size() > 11 && path.compare(path.size() - 11, 11, "_DiP_Staged") == 0;
                if (it->is_regular_file() && (staged || folder != dlcFolder()))
                    files[path] = std::hash<std::string>()(Quarn::Test::ReadFile(path));
            }
        }
        return files;
    }

    // The body bytes nginx sent of the archive.
    int64_t bytesSentOf(const std::string& archive) const {
        int64_t sent = 0;
        for (const std::string& line : Quarn::Test::Lines(backends.nginx->accessLog())) {
            std::istringstream in(line);
            std::string method, path, protocol;
            int status = 0;
            int64_t body = 0;
            if (in >> method >> path >> protocol >> status >> body && path == archive) sent += body;
        }
        return sent;
    }

    bool logged(const std::string& text) const {
        return contentlibrary_test::waitUntil([&] { return logLines(text) != 0; }, std::chrono::seconds(180));
    }

    // The second version's archive published again with another game.bin.
    void changeTheNewVersion() {
        const std::string tree = folders / "tree-v2";
        Quarn::Test::WriteFile(tree + "/game.bin", std::string(320000, 'u'));
        const std::string archive = folders / "served/content-v3.zip";
        const auto zipped = Quarn::Test::RunShell("cd '" + tree + "' && zip -q -r -n .bin '" + archive + "' .");
        ASSERT_TRUE(zipped.ok()) << zipped.err;
        answerJit("content-v3.zip");
    }
    bool theNewVersionDownloads() const {
        return contentlibrary_test::waitUntil([&] { return stdfs::exists(gameFolder() + "game.bin_DiP_Staged"); },
                                              std::chrono::seconds(180));
    }

    // The second version's archive served at full speed as content-v2-broken.zip, one byte of its
    // game.bin changed behind its checksum.
    void breakTheNewVersion() {
        std::string bytes = Quarn::Test::ReadFile(folders / "served/content-v2.zip");
        const size_t at = bytes.find(std::string(1000, 'v'));
        ASSERT_NE(at, std::string::npos);
        bytes[at + 500] = 'w';
        Quarn::Test::WriteFile(folders / "served/content-v2-broken.zip", bytes);
    }
};

TEST_P(DlcStagedProcess, TheDlcKeepsItsStagedFilesAndJournalsAndResumesWithTheRest) {
    using vel::domain::model::content::InstallControlReqType;
    ASSERT_NO_FATAL_FAILURE(install());
    const auto archive = static_cast<int64_t>(stdfs::file_size(folders / "served/dlc.zip"));

    answerJit("dlc.zip");
    ASSERT_NO_FATAL_FAILURE(installTheDlc());
    // A third of its files done, the next ones in flight: the pause lands at about half.
    ASSERT_TRUE(
            contentlibrary_test::waitUntil([&] { return dlcFilesDone() >= kDlcFiles / 3; }, std::chrono::seconds(180)))
            << service->log();
    ASSERT_NO_FATAL_FAILURE(control(InstallControlReqType::Pause, "OF-02"));
    ASSERT_TRUE(logged("Install flow paused: slug=[slug-OF-02], offerId=[OF-02]")) << service->log();
    const int64_t beforePause = bytesSentOf("/dlc.zip");
    std::printf("paused after %lld bytes of the DLC's %lld\n", static_cast<long long>(beforePause),
                static_cast<long long>(archive));
    ASSERT_LT(beforePause * 10, archive * 9) << "the DLC's download did not pause before its end";
    const auto paused = dlcDownload();
    ASSERT_GE(paused.size(), kDlcFiles);

    if (GetParam() == BaseGameRun::FailedForItsData) {
        ASSERT_NO_FATAL_FAILURE(breakTheNewVersion());
        ASSERT_NO_FATAL_FAILURE(offerTheNewVersion("content-v2-broken.zip"));
    } else {
        ASSERT_NO_FATAL_FAILURE(offerTheNewVersion());
    }
    switch (GetParam()) {
    case BaseGameRun::Updated:
        ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return installed() == record(kNewVersion); },
                                                   std::chrono::seconds(180)))
                << service->log();
        expectTheNewTree("Extra");
        break;
    case BaseGameRun::FailedForItsData:
        ASSERT_TRUE(logged("Install flow failed: slug=[slug-OF-01], offerId=[OF-01]")) << service->log();
        break;
    case BaseGameRun::UpdatedFromAChangedArchive:
        ASSERT_TRUE(theNewVersionDownloads()) << service->log();
        ASSERT_NO_FATAL_FAILURE(control(InstallControlReqType::Pause, "OF-01"));
        ASSERT_TRUE(logged("Install flow paused: slug=[slug-OF-01], offerId=[OF-01]")) << service->log();
        ASSERT_NO_FATAL_FAILURE(changeTheNewVersion());
        ASSERT_NO_FATAL_FAILURE(control(InstallControlReqType::Resume, "OF-01"));
        ASSERT_TRUE(logged("changed since its download began")) << service->log();
        ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return installed() == record(kNewVersion); },
                                                   std::chrono::seconds(180)))
                << service->log();
        break;
    case BaseGameRun::Cancelled:
        ASSERT_TRUE(theNewVersionDownloads()) << service->log();
        ASSERT_NO_FATAL_FAILURE(control(InstallControlReqType::Cancel, "OF-01"));
        ASSERT_TRUE(logged("Install flow cancellation completed: slug=[slug-OF-01], offerId=[OF-01]"))
                << service->log();
        break;
    }
    EXPECT_EQ(dlcDownload(), paused) << "the base game's run changed the DLC's download";
    if (GetParam() == BaseGameRun::FailedForItsData) {
        // Its base game's job comes first in their group: served right again, the update is resumed.
        answerJit("content-v2.zip");
        ASSERT_NO_FATAL_FAILURE(control(InstallControlReqType::Resume, "OF-01"));
        ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return installed() == record(kNewVersion); },
                                                   std::chrono::seconds(180)))
                << service->log();
    }

    answerJit("dlc.zip");
    if (GetParam() == BaseGameRun::Cancelled) {
        // The DLC's job went with its base game's group: asked for again, it installs.
        ASSERT_NO_FATAL_FAILURE(installTheDlc());
    } else {
        ASSERT_NO_FATAL_FAILURE(control(InstallControlReqType::Resume, "OF-02"));
    }
    ASSERT_TRUE(contentlibrary_test::waitUntil(
            [&] {
                const auto dlc = installed("sw-OF-02");
                return dlc && dlc->first == kInstalled;
            },
            std::chrono::seconds(180)))
            << service->log();
    const int64_t resumed = bytesSentOf("/dlc.zip") - beforePause;
    std::printf("resumed with %lld bytes, %lld left at the pause\n", static_cast<long long>(resumed),
                static_cast<long long>(archive - beforePause));
    if (GetParam() != BaseGameRun::Cancelled) {
        EXPECT_LE(resumed * 100, (archive - beforePause) * 105 + archive * 2);
        EXPECT_GE(resumed * 100, (archive - beforePause) * 95);
    }
    const std::string ref = folders / "ref-dlc";
    const auto unzipped = Quarn::Test::RunCommand({"unzip", "-q", "-d", ref, folders / "served/dlc.zip"});
    ASSERT_TRUE(unzipped.ok()) << unzipped.err;
    const auto diff = Quarn::Test::RunCommand({"diff", "-r", ref, dlcFolder()});
    EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
}

INSTANTIATE_TEST_SUITE_P(BaseGameRuns, DlcStagedProcess,
                         ::testing::Values(BaseGameRun::Updated, BaseGameRun::UpdatedFromAChangedArchive,
                                           BaseGameRun::FailedForItsData, BaseGameRun::Cancelled),
                         [](const auto& info) { return toString(info.param); });

}  // namespace

namespace {

// Elevated launches asked of the running service by the signed-in desktop client. Each offer is a
// game of the library installed in its own folder of the test, with the execute check its catalog
// entry gives; every master title id is in the override list. The suite's install folder (the
// service's QUARN_INSTALL_DIR) holds a stand-in QuarnGEP that writes its working folder, a line
// a start, beside itself and never asks for its launch information.
class ElevatedLaunchProcess : public ::testing::Test {
protected:
    static constexpr const char* kToken = "vel::domain::messages::gls::ElevatedGameLaunchToken";

    struct Game {
        std::string offer;
        std::string executeCheck;  // the catalog's text
        bool installed;
    };

    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the coordinator has its "
                        "in-process tests";
#endif
        ASSERT_NE(graphql.port(), 0) << "the python3 GraphQL stand-in did not start";
        ::chmod(folders.path().c_str(), 0755);
        games = {{"OF-GOOD", "[com.quarn.test.gep]bin/game", true},
                 {"OF-NONE", "[com.quarn.test.gep]bin/game", false},
                 {"OF-UP", "[com.quarn.test.gep]../../outside/evil.sh", true},
                 {"OF-LINK", "[com.quarn.test.gep]out/evil.sh", true},
                 {"OF-ABS", "[com.quarn.test.gep]" + (folders / "outside/evil.sh"), true},
                 {"OF-MISS", "[com.quarn.test.gep]bin/none", true}};
        std::filesystem::create_directories(folders / "outside");
        Quarn::Test::WriteFile(folders / "outside/evil.sh", "#!/bin/sh\ntouch \"$0.ran\"\n");
        ::chmod((folders / "outside/evil.sh").c_str(), 0755);

        graphql.setRoute("proxy", {{200, "{}"}});
        nlohmann::json items = nlohmann::json::array();
        nlohmann::json offers = nlohmann::json::object();
        nlohmann::json products = nlohmann::json::object();
        std::string titles;
        for (size_t i = 0; i < games.size(); ++i) {
            const std::string& id = games[i].offer;
            items.push_back(library_test::ostrelItem(std::to_string(10 + i), id));
            nlohmann::json offer = catalog_test::offer(id);
            offer["primaryMasterTitleId"] = "mt-" + id;
            offer["mdmTitleIds"] = {"mt-" + id};
            offer["executePathOverride"] = games[i].executeCheck;
            offer["installCheckOverride"] = "[com.quarn.test.gep." + id + "]installed.txt";
            offers[id] = offer;
            products[id] = catalog_test::product(id, "slug-" + id);
            titles += (titles.empty() ? "" : ",") + ("mt-" + id);
        }
        const nlohmann::json page = {{"data", {{"me", {{"legacyEntitlements", {{"items", items}, {"next", ""}}}}}}}};
        graphql.setRoute("getLegacyEntitlements", {{200, page.dump()}});
        graphql.setCatalog({{"offers", offers}, {"products", products}, {"steam", nlohmann::json::object()}});
        contentlibrary_test::StandInReply fromCatalog;
        fromCatalog.fromCatalog = true;
        graphql.setRoute("getLegacyCatalogDefs", {fromCatalog});

        service.emplace("graphql.url=" + graphql.url() + "\napp.gateway.url=" + graphql.origin() +
                        "\ngls.elevatedContentOverrideMasterTitleIds=" + titles + "\n");
        const std::string why = service->addDesktopClient();
        if (!why.empty()) GTEST_SKIP() << why;
        // Beside the desktop client's, as root's own file when the service is root.
        Quarn::Test::WriteFile(install() + "/QuarnGEP", "#!/bin/sh\npwd -P >> \"${0%/*}/gep-starts.txt\"\n");
        ::chmod((install() + "/QuarnGEP").c_str(), 0755);
        ASSERT_NO_FATAL_FAILURE(seedInstalls());
        ASSERT_TRUE(service->start()) << service->err();
        ASSERT_NO_FATAL_FAILURE(signIn());
    }
    void TearDown() override {
        if (mClient > 0) {
            ::kill(mClient, SIGTERM);
            ::waitpid(mClient, nullptr, 0);
        }
    }

    // The suite's install folder, the desktop client's stand-in's.
    std::string install() const { return service->installFolder(); }
    std::string folderOf(const std::string& offer) const { return folders / ("games/" + offer); }

    // Every installed game's folder: its check file, its executable, a link out of it.
    void seedInstalls() const {
        namespace content = vel::domain::model::content;
        content::InstallStore store;
        for (const auto& game : games) {
            if (!game.installed) continue;
            const std::string folder = folderOf(game.offer);
            std::filesystem::create_directories(folder + "/bin");
            Quarn::Test::WriteFile(folder + "/installed.txt", "");
            Quarn::Test::WriteFile(folder + "/bin/game", "#!/bin/sh\n");
            ::chmod((folder + "/bin/game").c_str(), 0755);
            std::filesystem::create_directory_symlink(folders / "outside", folder + "/out");
            auto info = std::make_shared<content::ContentInstallInfo>();
            info->offerId = vel::domain::model::OfferId(game.offer);
            info->softwareId = vel::domain::model::SoftwareId("sw-" + game.offer);
            info->baseInstallPath = folder + "/";
            info->installCheck =
                    vel::domain::model::RegistryFilePath("com.quarn.test.gep." + game.offer, "installed.txt");
            info->detailedState.installStatus = content::ContentInstallStatus::Installed;
            store.updateInfo(info->softwareId, info);
        }
        saveInstallStore(store);
    }

    // The desktop client signs in and stays until the library listing every game reached it.
    void signIn() {
        const std::string out = service->dir / "client.txt";
        mClient = service->spawnDesktopClient(
                {"--subscribe", "vel::domain::messages::content::ContentUpdated", "--timeout", "240000", "--wait",
                 "vel::domain::messages::application::ShutdownClient", "--send",
                 "vel::domain::messages::auth::AccountAuthUpdate", signInUpdate()},
                out);
        ASSERT_GT(mClient, 0);
        const bool listed = contentlibrary_test::waitUntil(
                [&] {
                    for (const auto& content : messagesOf(out, "vel::domain::messages::content::ContentUpdated")) {
                        const auto document =
                                nlohmann::json::parse(content.value("serializedContent", ""), nullptr, false);
                        if (document.is_object() &&
                            document.value("contentInfos", nlohmann::json::array()).size() == games.size())
                            return true;
                    }
                    return false;
                },
                kDeadline);
        ASSERT_TRUE(listed) << Quarn::Test::ReadFile(out) << service->log();
    }

    // The desktop client's request for the offer's game and the answer it alone receives; asked
    // again while the coordinator has yet to hear of the stores (16, 23).
    std::optional<nlohmann::json> ask(const std::string& offer) {
        vel::domain::messages::gls::RequestElevatedGameLaunch request;
        request.masterTitleId = "mt-" + offer;
        request.offerKey.offerId = vel::domain::model::OfferId(offer);
        const std::string packed = vel::foundation::messaging::packJson(request).peekUnchecked();
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            const auto run = service->desktopClient({"--subscribe", kToken, "--send",
                                                     "vel::domain::messages::gls::RequestElevatedGameLaunch", packed,
                                                     "--wait", kToken});
            std::optional<nlohmann::json> answer;
            for (const auto& line : Quarn::Test::Lines(run.out)) {
                const auto event = nlohmann::json::parse(line, nullptr, false);
                if (event.is_object() && event.value("type", "") == kToken) answer = event["message"];
            }
            if (!answer) return answer;
            const int code = answer->value("errorCode", -1);
            if ((code != 16 && code != 23) || std::chrono::steady_clock::now() >= end) return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    std::vector<std::string> starts() const {
        return Quarn::Test::Lines(Quarn::Test::ReadFile(install() + "/gep-starts.txt"));
    }

    Quarn::Test::TempDir folders{"quarn-bgs-elevation", "/tmp"};
    contentlibrary_test::GraphQLStandIn graphql;
    std::vector<Game> games;
    std::optional<RunningService> service;

private:
    pid_t mClient = -1;
};

TEST_F(ElevatedLaunchProcess, NothingToLaunchIsAnsweredWithItsCodeAndNoQuarnGepAGoodOneStartsItInItsFolder) {
    const std::vector<std::pair<std::string, int>> refused = {
            {"OF-NONE", 17}, {"OF-UP", 19}, {"OF-LINK", 19}, {"OF-ABS", 19}, {"OF-MISS", 19}};
    for (const auto& [offer, code] : refused) {
        const auto answer = ask(offer);
        ASSERT_TRUE(answer) << offer << service->log();
        EXPECT_EQ(*answer, (nlohmann::json{{"masterTitleId", "mt-" + offer}, {"token", 0}, {"errorCode", code}}))
                << offer;
    }
    // The good request comes last: the machine's queue runs in order, so any start of the
    // refused ones would be written before its own.
    const auto good = ask("OF-GOOD");
    ASSERT_TRUE(good) << service->log();
    EXPECT_EQ(good->value("errorCode", -1), 0) << *good;
    EXPECT_NE(good->value("token", uint64_t{0}), 0u) << *good;
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return !starts().empty(); }, kDeadline)) << service->log();
    EXPECT_EQ(starts(), (std::vector<std::string>{std::filesystem::canonical(install()).string()})) << service->log();
    EXPECT_FALSE(std::filesystem::exists(folders / "outside/evil.sh.ran"));
}

}  // namespace
