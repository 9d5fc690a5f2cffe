// The program QuarnUpdater as a person runs it: an up-to-date client with the exit countdown, a
// missing client, the relaunch through sudo of a start without root, and runs killed while they
// download and while they stage.

#include "UpdaterRunTestSupport.h"

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

namespace updater_run_test {
namespace {

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class UpdaterProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Without root it runs itself again through sudo, which asks for a password.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: QuarnUpdater runs as root";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        stdfs::create_directories(dir / "machine");
        stdfs::create_directories(dir / "home");
        stdfs::create_directories(dir / "install/Contents");
        Quarn::Test::WriteFile(dir / "install/Contents/Info.plist", plist("10.1.0.0"));
        Quarn::Test::WriteFile(dir / "install/QuarnDesktop", "#!/bin/sh\nexit 0\n");
        ::chmod((dir / "install/QuarnDesktop").c_str(), 0755);
    }
    void TearDown() override {
        if (pid > 0) kill(pid, SIGTERM);
    }

    void startServer() {
        const auto started =
                Quarn::Test::RunCommand({"sh", "-c", "\"$0\" -c \"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                                         Quarn::Test::kPython, kServerScript, dir.path()});
        pid = std::atoi(started.out.c_str());
        ASSERT_TRUE(waitUntil([&] { return stdfs::exists(dir / "port"); }));
        port = std::atoi(Quarn::Test::ReadFile(dir / "port").c_str());
        const nlohmann::json upgrade{{"recommended", {{"version", "10.1.0.0"}}},
                                     {"minimum", {{"version", "1.0.0.0"}, {"activationDate", "2030-01-02T03:04:05"}}}};
        const nlohmann::json control{{"upgrade", {{"status", 200}, {"body", upgrade.dump()}}},
                                     {"versions", {{"status", 500}, {"body", "{}"}}}};
        Quarn::Test::WriteFile(dir / "control.json", control.dump());
        overrides = "updater.url=http://127.0.0.1:" + std::to_string(port) + "\nqa.updateBucket=37\n";
        writeOverride(overrides);
    }
    // The developer configuration of a child whose machine root is the folder's "machine".
    void writeOverride(const std::string& text) {
        ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
        const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
        ::unsetenv("QUARN_MACHINE_ROOT");
        ASSERT_FALSE(file.empty());
        stdfs::create_directories(stdfs::path(file).parent_path());
        Quarn::Test::WriteFile(file, text);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
    std::vector<std::string> command(const std::vector<std::string>& arguments) const {
        // A hang ends in a failure, not in the test's time-out.
        std::vector<std::string> out{"timeout",
                                     "120",
                                     "env",
                                     "QUARN_MACHINE_ROOT=" + (dir / "machine"),
                                     "QUARN_INSTALL_DIR=" + (dir / "install"),
                                     "HOME=" + (dir / "home"),
                                     "ASAN_OPTIONS=detect_leaks=0",
                                     QUARN_UPDATER};
        out.insert(out.end(), arguments.begin(), arguments.end());
        return out;
    }

    // The child's machine settings, wherever they lie under its machine root.
    std::string machineIni() const {
        std::error_code error;
        for (const auto& entry : stdfs::recursive_directory_iterator(dir / "machine", error)) {
            if (entry.path().filename() == "machine.ini") return Quarn::Test::ReadFile(entry.path().string());
        }
        return {};
    }

    // A program's main log, wherever the logs folder lies under the two roots.
    std::string log(const std::string& name = "QuarnUpdater.log") const {
        std::error_code error;
        for (const auto& entry : stdfs::recursive_directory_iterator(dir.path(), error)) {
            if (entry.path().filename() == name) return Quarn::Test::ReadFile(entry.path().string());
        }
        return {};
    }

    Quarn::Test::TempDir dir{"quarn-updater-program"};
    std::string overrides;
    int pid = 0;
    int port = 0;
};

TEST_F(UpdaterProgram, AnUpToDateClientEndsWithTheCountdownAndExitCodeZero) {
    startServer();
    struct Row {
        const char* name;
        std::string settings;
        bool warned;
    };
    // One "global-io" worker would wait for an answer queued behind its own wait.
    const std::vector<Row> rows{{"default workers", "", false},
                                {"one io worker", "app.workQueue.global-io.threadCount=1\n", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeOverride(overrides + row.settings);
        const auto start = std::chrono::steady_clock::now();
        const auto result = Quarn::Test::RunCommand(command({}));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string countdown =
                "\r[Exit in 4 seconds]\r[Exit in 3 seconds]\r[Exit in 2 seconds]\r[Exit in 1 second ]";
        ASSERT_GE(result.out.size(), countdown.size());
        EXPECT_EQ(result.out.substr(result.out.size() - countdown.size()), countdown);
        EXPECT_NE(result.out.find("Quarn Desktop is already up to date.\n"), std::string::npos) << result.out;
        // Four seconds of countdown and one more.
        EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
        EXPECT_EQ(machineIni().find("updateAttemptCount"), std::string::npos) << machineIni();
        EXPECT_EQ(log().find("app.workQueue.global-io.threadCount of 1 raised to 2") != std::string::npos, row.warned)
                << log();
    }
}

TEST_F(UpdaterProgram, AMissingClientExitsWithOne) {
    stdfs::remove_all(dir / "install");
    const auto result = Quarn::Test::RunCommand(command({"--REPAIR"}));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("The Quarn Desktop application is missing. Please run the installer.\n"),
              std::string::npos)
            << result.out;
}

// As user 65534 in a mount namespace of the test's own, with a stub in sudo's place (or none).
TEST_F(UpdaterProgram, WithoutRootItRunsItselfAgainThroughSudoWithItsFlags) {
    QUARN_REQUIRE_TOOL("unshare");
    QUARN_REQUIRE_TOOL("setpriv");
    if (!stdfs::exists("/usr/bin/sudo")) GTEST_SKIP() << "no /usr/bin/sudo to bind the stub over";
    // The stub runs as the user: it writes where that user may.
    stdfs::create_directories(dir / "record");
    ASSERT_EQ(::chmod((dir / "record").c_str(), 0777), 0);
    Quarn::Test::WriteFile(dir / "sudo-stub",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quote(dir / "record/sudo.args") + "\nexit 7\n");
    ASSERT_EQ(::chmod((dir / "sudo-stub").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "home").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "machine").c_str(), 0777), 0);
    const std::string setpriv = Quarn::Test::FindTool("setpriv");
    ASSERT_TRUE(Quarn::Test::RunCommand({"cp", setpriv, dir / "setpriv"}).ok());
    // Nothing from /usr/bin after the mount: the environment comes from the shell.
    std::string run = "export QUARN_MACHINE_ROOT=" + quote(dir / "machine") +
                      " QUARN_INSTALL_DIR=" + quote(dir / "install") + " HOME=" + quote(dir / "home") +
                      " ASAN_OPTIONS=detect_leaks=0; " + quote(dir / "setpriv") +
                      " --reuid=65534 --regid=65534 --clear-groups " + quote(QUARN_UPDATER) + " --REPAIR";

    struct Row {
        const char* name;
        std::string mount;
        int status;
        std::string args;
    };
    const std::vector<Row> rows{
            {"stub", "mount --bind " + quote(dir / "sudo-stub") + " /usr/bin/sudo", 7,
             "-k\n" + std::string(QUARN_UPDATER) + "\n--repair\n"},
            {"no sudo", "mount -t tmpfs tmpfs /usr/bin", 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stdfs::remove(dir / "record/sudo.args");
        const std::string script =
                row.mount + " && " + run + " > " + quote(dir / "out") + "; echo $? > " + quote(dir / "status");
        const auto result = Quarn::Test::RunCommand({"unshare", "-m", "/bin/sh", "-c", script});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(std::atoi(Quarn::Test::ReadFile(dir / "status").c_str()), row.status);
        EXPECT_NE(Quarn::Test::ReadFile(dir / "out").find("Administrator rights are needed to update Quarn Desktop."),
                  std::string::npos)
                << Quarn::Test::ReadFile(dir / "out");
        if (row.args.empty()) {
            EXPECT_FALSE(stdfs::exists(dir / "record/sudo.args"));
        } else {
            EXPECT_EQ(Quarn::Test::ReadFile(dir / "record/sudo.args"), row.args);
        }
    }
}

// The program with this build's test key compiled in, as root, and the package holding this
// build's destager: the update goes from QuarnUpdater's staging to the install through the real
// layout. A run SIGKILLed while it downloads and one SIGKILLed while it stages leave the installed
// client as it was; the next run updates without fetching the package again.
class KilledUpdaterProgram : public UpdaterProgram {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the run needs root";
        for (const char* tool : {"zip", "openssl", "truncate", "sha256sum"}) {
            if (Quarn::Test::FindTool(tool).empty()) GTEST_SKIP() << tool << " not found";
        }
        UpdaterProgram::SetUp();
        startServer();
        // No systemd unit of ours: the service is the install folder's executable, and there is none.
        writeOverride(overrides + "app.runBgsAsExe=1\n");
        url = "http://127.0.0.1:" + std::to_string(port) + "/files/client.zip";
    }
    void TearDown() override {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        UpdaterProgram::TearDown();
    }

    // The background service's unit, through which the destager finds the install folder.
    void writeUnit() const {
        ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
        const std::string unit =
                vel::services::platform::ServiceControlManager::getDaemonPlistPath(vel::apps::kBgServiceLabel);
        ::unsetenv("QUARN_MACHINE_ROOT");
        stdfs::create_directories(stdfs::path(unit).parent_path());
        vel::platform::plist::Dictionary values;
        values["Label"] = std::string(vel::apps::kBgServiceLabel);
        values["Program"] = dir / "install/QuarnBackgroundService";
        std::string error;
        ASSERT_TRUE(
                vel::platform::launchd::writeJobFile(unit, values, vel::platform::launchd::JobDomain::System, error))
                << error;
    }

    // A flat client of 10.2.0.0 with this build's destager and a random part that takes a
    // throttled download some seconds; large adds a gibibyte of zeros that takes the staging as
    // long. packageList: what the install holds once it is applied.
    void writePackage(bool large) {
        Quarn::Test::TempDir tree{"quarn-updater-killed"};
        stdfs::create_directories(tree / "Contents");
        Quarn::Test::WriteFile(tree / "Contents/Info.plist", plist("10.2.0.0"));
        Quarn::Test::WriteFile(tree / "QuarnDesktop", "#!/bin/sh\nexit 0\n");
        ::chmod((tree / "QuarnDesktop").c_str(), 0755);
        ASSERT_TRUE(Quarn::Test::RunCommand({"cp", QUARN_DESTAGER, tree / "QuarnDestager"}).ok());
        stdfs::create_directories(dir / "files");
        const std::string zip = dir / "files/client.zip";
        stdfs::remove(zip);
        const auto made =
                Quarn::Test::RunShell("cd " + quote(tree.path()) + " && head -c 1048576 /dev/urandom > random.bin" +
                                      (large ? " && truncate -s 1G zeros.bin" : "") + " && zip -q -r -y " + quote(zip) +
                                      " QuarnDestager QuarnDesktop Contents random.bin" + (large ? " zeros.bin" : ""));
        ASSERT_TRUE(made.ok()) << made.err;
        packageList = listing(tree.path());
        ASSERT_TRUE(Quarn::Test::RunCommand(
                            {"openssl", "dgst", "-sha256", "-sign", QUARN_UPDATER_TEST_KEY, "-out", zip + ".sig", zip})
                            .ok());
    }
    // The discovery offers 10.2.0.0 at the package's URL, signed; "rate" bytes a second, 0 unthrottled.
    void offer(int rate) {
        Quarn::Test::WriteFile(dir / "url", url);
        const auto signature = Quarn::Test::RunShell("openssl dgst -sha256 -sign " + quote(QUARN_UPDATER_TEST_KEY) +
                                                     " " + quote(dir / "url") + " | openssl base64 -A");
        ASSERT_TRUE(signature.ok()) << signature.err;
        const nlohmann::json upgrade{{"recommended", {{"version", "10.2.0.0"}}},
                                     {"minimum", {{"version", "1.0.0.0"}, {"activationDate", "2030-01-02T03:04:05"}}}};
        const nlohmann::json versions{{"downloadURL", url}, {"hash", signature.out}};
        const nlohmann::json control{{"upgrade", {{"status", 200}, {"body", upgrade.dump()}}},
                                     {"versions", {{"status", 200}, {"body", versions.dump()}}},
                                     {"rate", rate}};
        Quarn::Test::WriteFile(dir / "control.json.tmp", control.dump());
        stdfs::rename(dir / "control.json.tmp", dir / "control.json");
    }

    // The program started with its output in "out", our own child.
    void start() {
        stdfs::remove(dir / "out");
        std::vector<std::string> arguments = command({});
        arguments.erase(arguments.begin(), arguments.begin() + 2);  // no time-out: the test ends it
        arguments.back() = QUARN_UPDATER_WITH_TEST_KEY;
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = dir / "out";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ASSERT_EQ(posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    std::string out() const { return stdfs::exists(dir / "out") ? Quarn::Test::ReadFile(dir / "out") : ""; }
    void killWhenOutputHas(const std::string& text) {
        ASSERT_TRUE(waitUntil([&] { return out().find(text) != std::string::npos; })) << out() << log();
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        child = 0;
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    int waitForExit() {
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        child = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string listing(const std::string& folder) {
        return Quarn::Test::RunShell("cd " + quote(folder) + " && find . -type f | sort | xargs sha256sum").out;
    }
    std::string installedList() const { return listing(dir / "install"); }
    // The staged folder of the standalone updater, under the machine root's shared folder.
    std::string stagedFolder() const {
        std::error_code error;
        for (const auto& entry : stdfs::recursive_directory_iterator(dir / "machine", error)) {
            if (entry.path().filename() == "StagedQuarnDesktop") return entry.path().string();
        }
        return {};
    }
    std::string stagedVersion() const {
        const std::string staged = stagedFolder();
        return staged.empty() ? std::string() : Quarn::Test::ReadFile(staged + "/Contents/Info.plist");
    }
    // The requests for one path the update service's stand-in logged.
    size_t requests(const std::string& path) const {
        size_t n = 0;
        if (!stdfs::exists(dir / "requests.log")) return 0;
        for (const auto& line : Quarn::Test::Lines(Quarn::Test::ReadFile(dir / "requests.log"))) {
            if (!line.empty() && nlohmann::json::parse(line)["path"] == path) ++n;
        }
        return n;
    }
    // Whether some process runs the program: the destager the updater starts is not our child.
    static bool running(const std::string& program) {
        std::error_code error;
        for (const auto& entry : stdfs::directory_iterator("/proc", error)) {
            std::error_code unreadable;
            const std::string exe = stdfs::read_symlink(entry.path() / "exe", unreadable).string();
            if (!unreadable && (exe == program || exe == program + " (deleted)")) return true;
        }
        return false;
    }
    // The destager the updater started has written its result (none: it wrote nothing) and ended.
    bool destagerEnded(const std::string& result) const {
        const std::string line = "machine.destageResult = [" + result + "].";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while ((!result.empty() && log("QuarnDestager.log").find(line) == std::string::npos) ||
               running(stagedFolder() + "/QuarnDestager")) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // The staged copy's destager run as the updater starts it, without a client afterwards; the
    // result it wrote to machine.ini.
    std::string destage(const std::string& staged) const {
        const auto run = Quarn::Test::RunCommand({"timeout", "240", "env", "QUARN_MACHINE_ROOT=" + (dir / "machine"),
                                                  "QUARN_INSTALL_DIR=" + (dir / "install"), "HOME=" + (dir / "home"),
                                                  "ASAN_OPTIONS=detect_leaks=0", staged + "/QuarnDestager", "-noclient",
                                                  " --launchHelperArgument=\"\""});
        EXPECT_EQ(run.status, 0) << run.err;
        for (const std::string& line : Quarn::Test::Lines(machineIni())) {
            if (line.rfind("machine.destageresult=", 0) == 0) return line.substr(line.find('=') + 1);
        }
        return {};
    }

    std::string url;
    std::string packageList;
    pid_t child = 0;
};

// The destager finds the package beside the folder it was started from, where QuarnUpdater staged
// it: a staged copy changed by one byte, or one whose package is gone, is refused and the
// install stays as it was; the unchanged copy with its package is installed.
TEST_F(KilledUpdaterProgram, TheDestagerChecksTheStagedCopyAgainstThePackageBesideIt) {
    writePackage(false);
    const std::string installed = installedList();
    offer(0);
    // Without the service's unit the destager the run starts finds no install folder and ends
    // before it writes anything, so the staged copy can be changed before the next destager runs.
    start();
    EXPECT_EQ(waitForExit(), 0) << out() << log();
    ASSERT_TRUE(destagerEnded("")) << log("QuarnDestager.log");
    EXPECT_EQ(log("QuarnDestager.log"), "");
    const std::string staged = stagedFolder();
    ASSERT_FALSE(staged.empty());
    const std::string package = staged + ".zip";
    ASSERT_TRUE(stdfs::is_regular_file(package));
    EXPECT_EQ(listing(staged), packageList);
    EXPECT_EQ(installedList(), installed);
    writeUnit();

    const std::string file = staged + "/random.bin";
    const std::string original = Quarn::Test::ReadFile(file);
    std::string changed = original;
    changed[1000] = static_cast<char>(changed[1000] ^ 1);
    Quarn::Test::WriteFile(file, changed);
    EXPECT_EQ(destage(staged), "4");
    EXPECT_EQ(installedList(), installed);
    EXPECT_NE(log("QuarnDestager.log").find("UPEC-2216: Staged file corrupt, file[random.bin]"), std::string::npos)
            << log("QuarnDestager.log");

    Quarn::Test::WriteFile(file, original);
    stdfs::rename(package, package + ".aside");
    EXPECT_EQ(destage(staged), "4");
    EXPECT_EQ(installedList(), installed);
    EXPECT_NE(log("QuarnDestager.log")
                      .find("UPEC-2212: Staged client cannot be validated against zip[" + package +
                            "], error[zip file does not exist]"),
              std::string::npos)
            << log("QuarnDestager.log");

    stdfs::rename(package + ".aside", package);
    EXPECT_EQ(destage(staged), "0");
    EXPECT_EQ(installedList(), packageList);
}

TEST_F(KilledUpdaterProgram, AKilledDownloadOrStagingChangesNothingAndTheNextRunUpdates) {
    writeUnit();
    writePackage(true);
    const std::string installed = installedList();

    // While it downloads: a quarter mebibyte a second.
    offer(262144);
    start();
    killWhenOutputHas("%) ");
    EXPECT_EQ(out().find("(100%) "), std::string::npos) << out();
    EXPECT_EQ(installedList(), installed);
    EXPECT_EQ(log("QuarnDestager.log"), "");

    // While it stages, the download complete.
    offer(0);
    start();
    killWhenOutputHas("Preparing the update...\n");
    EXPECT_EQ(out().find("The update is ready."), std::string::npos) << out();
    EXPECT_EQ(installedList(), installed);
    EXPECT_EQ(log("QuarnDestager.log"), "");
    const size_t packageRequests = requests("/files/client.zip");
    const size_t signatureRequests = requests("/files/client.zip.sig");
    EXPECT_GE(packageRequests, 1u);

    // The next run stages the package it finds whole, asks for none of its bytes, and hands over
    // to the staged copy's destager, which installs it.
    start();
    EXPECT_EQ(waitForExit(), 0) << out() << log();
    EXPECT_NE(out().find("Installing the update. Quarn Desktop will restart when it is done.\n"), std::string::npos)
            << out();
    EXPECT_EQ(requests("/files/client.zip"), packageRequests);
    EXPECT_EQ(requests("/files/client.zip.sig"), signatureRequests);
    EXPECT_NE(log().find("Staging the update package downloaded before"), std::string::npos) << log();
    EXPECT_NE(stagedVersion().find("<string>10.2.0.0</string>"), std::string::npos);
    ASSERT_TRUE(destagerEnded("0")) << log("QuarnDestager.log");
    EXPECT_EQ(installedList(), packageList);
}

}  // namespace
}  // namespace updater_run_test
