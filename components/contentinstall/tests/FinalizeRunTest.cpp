#include "FinalizeTestSupport.h"
#include "InstallStateTestSupport.h"

#include <vel/components/contentInstall/steps/Finalize.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/process/ProcessUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vel::components::contentInstall {
namespace {

namespace process = vel::foundation::process;
using vel::domain::model::content::ModifyType;
using vel::domain::model::download::ModifyContentFlowStep;
using Words = std::vector<std::string>;

// Used as uid and gid alike. The desktop test expects the name "nobody" to be found from a process
// running under it, so the account database has to map the number to that name.
constexpr uid_t kNobody = 65534;

// Records what would be run and answers with the scripted outcome.
class RecordingLauncher : public process::ProcessUtilsOsxImpl {
public:
    struct Call {
        std::string path;
        Words arguments;
    };
    // Records first and answers afterwards, so a call that is told to fail still counts as made.
    Result<std::string, process::LaunchError> launchCommand(const std::string& path, const Words& arguments) override {
        calls.push_back({path, arguments});
        if (failure) return makeError(*failure);
        return makeOk(std::string());
    }
    std::vector<Call> calls;
    // Empty means success. Once set it holds for later calls too, until a test overwrites it.
    std::optional<process::LaunchError> failure;
};

// Puts the data folder, and with it the place of the installer's log, inside the test's temporary
// folder.
class DataFolder : public vel::foundation::KorvoUtilsImpl {
public:
    explicit DataFolder(std::string path) : mPath(std::move(path)) {}
    std::string getAmbrelDataPath() override { return mPath; }

private:
    std::string mPath;
};

// Notes the path and then fails on purpose: runs that still come back ok show that a failed
// registration is logged and does not fail the step.
class BundleRecorder : public vel::MacUtilsImpl {
public:
    Result<void, std::string> registerBundlePath(const std::string& path) override {
        registered.push_back(path);
        return makeError(std::string("no bundle here"));
    }
    Words registered;
};

// The recording launcher is not in place by default. A test that wants no real process calls
// useRecordingLauncher first; the root tests leave it out, so that sudo really runs.
class FinalizeStep : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(game.path().c_str(), 0755);
        ::chmod(data.path().c_str(), 0755);
        // The mode is set after the folder is made because create_directories is subject to the
        // umask and chmod is not. Another user has to be able to pass through all of these folders
        // to reach the installer.
        std::filesystem::create_directories(installerFolder);
        ::chmod(installerFolder.c_str(), 0755);
        // The installer writes its log here as nobody, so this folder is open for writing, unlike
        // the game folder.
        std::filesystem::create_directories(data / "Logs");
        ::chmod((data / "Logs").c_str(), 0777);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((data / "Logs").c_str(), kNobody, kNobody), 0);
        }
        PlatformUtils::setKorvoUtilsImpl(korvo);
        PlatformUtils::setMacUtilsImpl(bundles);
    }
    void TearDown() override {
        process::setProcessUtilsOsxImpl(nullptr);
        PlatformUtils::setKorvoUtilsImpl(nullptr);
        PlatformUtils::setMacUtilsImpl(nullptr);
    }

    void useRecordingLauncher() { process::setProcessUtilsOsxImpl(launcher); }

    // The step expands {locale}, so "-a {locale}" becomes the two words -a and en_US. The .exe
    // name is expected to lead to the file without extension that installer("Touchup") writes.
    finalize::Params params() const {
        finalize::Params p;
        p.installFolder = game.path();
        p.locale = "en_US";
        p.touchupExecutable.filePath = "__Installer/Touchup.exe";
        p.touchupExecutable.parameters = "-a {locale}";
        p.userName = "nobody";
        return p;
    }

    std::string installer(const std::string& name, const std::string& text = "#!/bin/sh\nexit 0\n") {
        const std::string path = installerFolder + "/" + name;
        Quarn::Test::WriteFile(path, text);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::string logPath() const { return data / "Logs/InstallLog.txt"; }

    Quarn::Test::TempDir game{"game"};
    Quarn::Test::TempDir data{"data"};
    // Initialised from game, so it has to be declared after it; korvo depends on data in the same
    // way.
    std::string installerFolder = game / "__Installer";
    test::ProcessConfig config;
    test::RecordedLog log;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::shared_ptr<DataFolder> korvo = std::make_shared<DataFolder>(data.path());
    std::shared_ptr<BundleRecorder> bundles = std::make_shared<BundleRecorder>();
    ModifyContentMonitor monitor;
};

// Checks what the touch-up failures have in common, the category and the step, beside what the
// caller expects. ASSERT_TRUE keeps it from peeking at an error that is not there, but returns
// from this helper alone, not from the test.
void expectTouchupError(const finalize::Results& result, const std::string& message, FinalizeErrorCode code,
                        const std::string& context) {
    ASSERT_TRUE(result.isError()) << message;
    const auto& error = result.peekErrorUnchecked();
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.category, InstallFlowErrorCategory::Finalize);
    // The error holds its code as a plain number, which has a meaning only together with the
    // category.
    EXPECT_EQ(error.errorCode, static_cast<uint32_t>(code));
    EXPECT_EQ(error.step, ModifyContentFlowStep::RunTouchup);
    EXPECT_EQ(error.extraContext, context) << message;
}

TEST_F(FinalizeStep, PathsAndWords) {
    useRecordingLauncher();
    installer("Touchup");
    installer("setup");
    struct Case {
        std::string filePath;
        std::string installerPath;
        ModifyType type;
        std::string parameters;
        // An Update takes these words if there are any and parameters otherwise: "p" with "u"
        // gives u, "p" with nothing gives p. The ChangeLanguage row keeps p although "u" is set.
        std::string updateParameters;
        std::string repairParameters;
        // Added behind the split parameters as the last word; when empty it adds no word at all.
        std::string touchupArgument;
        std::string executable;
        // Quotes and backslashes group words as in a shell, so "a b" is one word, but $HOME,
        // backquotes and * stay as written.
        Words words;
    };
    const std::string g = game.path();
    // A leading slash, a backslash as separator and the .exe ending make no difference: the first
    // three rows all lead to __Installer/Touchup.
    const std::vector<Case> cases = {
            {"__Installer/Touchup.exe",
             "",
             ModifyType::Install,
             "-a {locale}",
             "",
             "",
             "-x",
             "__Installer/Touchup",
             {"-a", "en_US", "-x"}},
            {"/__Installer/Touchup.exe",
             "",
             ModifyType::Install,
             "-a {locale}",
             "",
             "",
             "-x",
             "__Installer/Touchup",
             {"-a", "en_US", "-x"}},
            {"__Installer\\Touchup.exe",
             "",
             ModifyType::Install,
             "-a {locale}",
             "",
             "",
             "",
             "__Installer/Touchup",
             {"-a", "en_US"}},
            {"setup", "/__Installer", ModifyType::Install, "", "", "", "", "__Installer/setup", {}},
            {"setup", "/__Installer", ModifyType::Update, "p", "", "r", "", "__Installer/setup", {"p"}},
            {"setup", "/__Installer", ModifyType::Update, "p", "u", "r", "", "__Installer/setup", {"u"}},
            {"setup", "/__Installer", ModifyType::Repair, "p", "u", "r", "", "__Installer/setup", {"r"}},
            {"setup", "/__Installer", ModifyType::ChangeLanguage, "p", "u", "", "", "__Installer/setup", {"p"}},
            {"setup",
             "/__Installer",
             ModifyType::Install,
             R"("a b" 'c d' e\ f)",
             "",
             "",
             "",
             "__Installer/setup",
             {"a b", "c d", "e f"}},
            {"setup",
             "/__Installer",
             ModifyType::Install,
             "$HOME `id` * {installLocation}/x",
             "",
             "",
             "",
             "__Installer/setup",
             {"$HOME", "`id`", "*", g + "/x"}},
    };
    for (const auto& c : cases) {
        auto p = params();
        p.touchupExecutable = {c.filePath, c.parameters, c.updateParameters, c.repairParameters};
        p.installerPath = c.installerPath;
        p.modifyType = c.type;
        p.touchupArgument = c.touchupArgument;
        // Leaves only this case's command in the record, so the size of 1 below also shows that
        // nothing else was launched.
        launcher->calls.clear();
        ASSERT_TRUE(finalize::run(p, monitor).isOk()) << c.filePath << " " << c.parameters;
        ASSERT_EQ(launcher->calls.size(), 1u);
        EXPECT_EQ(launcher->calls[0].path, "/usr/bin/sudo");
        // With -n sudo fails where it would otherwise ask for a password. The words follow the
        // executable as separate arguments, never joined into one string.
        Words expected = {"-n", "-u", "nobody", g + "/" + c.executable};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(launcher->calls[0].arguments, expected) << c.filePath << " " << c.parameters;
    }
    // Still 0 of 100 after successful runs: the step announces itself and does not count up.
    EXPECT_EQ(monitor.getProgress(), (ModifyContentMonitor::Progress{ModifyContentFlowStep::RunTouchup, 0, 100}));
    EXPECT_EQ(bundles->registered, Words(cases.size(), g));
    EXPECT_EQ(log.count(LogSeverity::ERROR, "Bundle register error. no bundle here"), cases.size());

    // A downloadable-content install is not registered.
    auto p = params();
    // Spelled with a dash here and without one in the root test; neither adds a registration.
    p.touchupArgument = "-pdlcinstall";
    ASSERT_TRUE(finalize::run(p, monitor).isOk());
    EXPECT_EQ(bundles->registered.size(), cases.size());

    // Arguments that do not format or split: nothing runs.
    launcher->calls.clear();
    // The first fails in splitting, the second in formatting. Both give the same message, so only
    // the context tells them apart.
    for (const auto& [parameters, reason] : std::vector<std::pair<std::string, std::string>>{
                 {"'open", "unterminated single quote"}, {"{bogus}", "argument not found"}}) {
        p.touchupExecutable.parameters = parameters;
        expectTouchupError(finalize::run(p, monitor), "Invalid installer arguments",
                           FinalizeErrorCode::InstallerExecutionError, reason);
    }
    EXPECT_TRUE(launcher->calls.empty());
}

TEST_F(FinalizeStep, RefusedExecutablesAndUsers) {
    useRecordingLauncher();
    // The link's target is itself an executable file in the right folder, so the refusal of
    // InsideLink can come only from its being a link.
    const std::string inside = installer("real");
    struct Case {
        std::string name;
        std::string filePath;
        std::string installerPath;
    };
    // The links lack the .exe that the cases ask for, because the step drops it before it looks;
    // with it, these rows would only repeat the one for a missing file.
    std::filesystem::create_symlink("/bin/true", installerFolder + "/TrueLink");
    std::filesystem::create_symlink(inside, installerFolder + "/InsideLink");
    std::filesystem::create_directories(installerFolder + "/dir");
    // Every row gives the same message with no context, so the trace below has to name the row
    // that failed.
    const std::vector<Case> cases = {
            {"leaves the folder", "../../../bin/true", ""},
            {"installer path leaves it", "true", "/../../../../../../../bin"},
            {"link out", "__Installer/TrueLink.exe", ""},
            {"link inside", "__Installer/InsideLink.exe", ""},
            {"missing", "__Installer/missing.exe", ""},
            {"folder", "__Installer/dir", ""},
            {"the folder itself", "", ""},
    };
    for (const auto& c : cases) {
        auto p = params();
        p.touchupExecutable.filePath = c.filePath;
        p.installerPath = c.installerPath;
        SCOPED_TRACE(c.name);
        expectTouchupError(finalize::run(p, monitor), "touch-up executable outside install folder",
                           FinalizeErrorCode::InstallerExecutionError, "");
    }

    // From here on the executable is a valid one, so the refusals below can come only from the
    // user.
    installer("Touchup");
    // With an empty userName the step looks for the desktop application's process to learn the
    // user. The pid makes this a name that no running process should have.
    config.set("app.DesktopAppExecutableName", "NoSuchDesktopApp" + std::to_string(::getpid()));
    for (const std::string user : {"root", ""}) {
        auto p = params();
        p.userName = user;
        const auto result = finalize::run(p, monitor);
        expectTouchupError(result, "Could not retrieve user name", FinalizeErrorCode::InvalidInstallerHandle, "");
        EXPECT_EQ(result.peekErrorUnchecked().touchupError.type, TouchupErrorType::none);
        // externalCode is an optional that holds 0 here; an empty one would not compare equal to
        // 0.
        EXPECT_EQ(result.peekErrorUnchecked().externalCode, 0);
        EXPECT_TRUE(result.peekErrorUnchecked().installLogs.empty());
    }
    EXPECT_TRUE(launcher->calls.empty());
    EXPECT_TRUE(bundles->registered.empty());
}

// Goes from a failure with an exit code to one without, then to an unknown user with the qa
// overrides set. The overrides come last, as the checks before them expect a touchupError without
// one.
TEST_F(FinalizeStep, FailedRunsAndTheTestOverrides) {
    useRecordingLauncher();
    const std::string executable = installer("Touchup");
    launcher->failure = process::LaunchError{"installer said no", 3};
    auto result = finalize::run(params(), monitor);
    expectTouchupError(result, "Failed to launch installer process", FinalizeErrorCode::InstallerExecutionError,
                       "installer said no");
    EXPECT_EQ(result.peekErrorUnchecked().externalCode, 3);
    // No log there: the path alone.
    EXPECT_EQ(result.peekErrorUnchecked().installLogs, "\n" + logPath() + "\n");
    EXPECT_EQ(log.count(LogSeverity::ERROR,
                        "Unable to start [" + executable + "] as user=[nobody], error: [installer said no]"),
              1u);

    // No exit code, as after a signal: externalCode comes out as 0 and, unlike with code 3 above,
    // not even the log's path is attached.
    launcher->failure = process::LaunchError{"Abnormal process exit", std::nullopt};
    result = finalize::run(params(), monitor);
    expectTouchupError(result, "Failed to launch installer process", FinalizeErrorCode::InstallerExecutionError,
                       "Abnormal process exit");
    EXPECT_EQ(result.peekErrorUnchecked().externalCode, 0);
    EXPECT_TRUE(result.peekErrorUnchecked().installLogs.empty());
    EXPECT_EQ(result.peekErrorUnchecked().touchupError.type, TouchupErrorType::none);
    EXPECT_TRUE(monitor.takeWarnings().empty());

    // An unknown user: the environment look-up warns, the run goes on.
    config.set("qa.fakeDependencyErrorCode", "42");
    config.set("qa.fakeDependencyPath", "/p");
    auto p = params();
    p.userName = "no-such-user-here";
    launcher->failure = process::LaunchError{"unknown user", 1};
    const auto failed = finalize::run(p, monitor);
    const auto warnings = monitor.takeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "get user environment");
    EXPECT_EQ(warnings[0].extraContext, "create environment block, error: [no such user]");
    EXPECT_EQ(warnings[0].errorCode, static_cast<uint32_t>(FinalizeErrorCode::InstallerExecutionError));
    EXPECT_EQ(log.count(LogSeverity::WARN, "Install warning, error: ["), 1u);
    p.userName = "root";
    const auto refused = finalize::run(p, monitor);
    // A warning, a failed launch and a refused user come from different places in the step, and
    // each has to carry the override; in a build that is not configurable each has to ignore it.
    for (const auto* error : {&warnings[0], &failed.peekErrorUnchecked(), &refused.peekErrorUnchecked()}) {
        if (vel::isConfigurableBuild) {
            EXPECT_EQ(error->touchupError.type, TouchupErrorType::dependency_install_error) << error->message;
            EXPECT_EQ(error->touchupError.code, 42) << error->message;
            EXPECT_EQ(error->touchupError.dependencyPath, "/p") << error->message;
        } else {
            EXPECT_EQ(error->touchupError.code, 0) << error->message;
        }
    }
}

// Real runs through sudo, as root: a POSIX sh installer that records who ran it and with what.
class FinalizeAsRoot : public FinalizeStep {
protected:
    // The skips come before the base SetUp. GTEST_SKIP returns from here and keeps the test body
    // from running.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the installer as another user";
        if (Quarn::Test::FindTool("/usr/bin/sudo").empty()) GTEST_SKIP() << "needs /usr/bin/sudo";
        FinalizeStep::SetUp();
        std::filesystem::create_directories(data / "rec");
        ::chmod((data / "rec").c_str(), 0755);
        ASSERT_EQ(::chown((data / "rec").c_str(), kNobody, kNobody), 0);
        // Owned by root with mode 0600, so nobody can make a link to it but not read it.
        Quarn::Test::WriteFile(secret, "root only\n");
        ::chmod(secret.c_str(), 0600);
    }

    // The installer: the record first, then body.
    void script(const std::string& body) {
        // The user name starts the file afresh and each argument is appended on a line of its own;
        // as $@ is quoted, "a b" stays on one line. The body comes last, so one that exits or
        // kills the shell still leaves a full record.
        installer("Touchup", "#!/bin/sh\nid -un > '" + record + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                     record + "'; done\n" + body + "\n");
    }

    std::string record = data / "rec/record";
    std::string secret = data / "secret";
};

TEST_F(FinalizeAsRoot, RunsAsTheUserWithTheWordsAndRegisters) {
    script("exit 0");
    auto p = params();
    p.touchupExecutable.parameters = R"(-a {locale} "a b" 'c d' e\ f $HOME)";
    p.touchupArgument = "-x";
    const auto result = finalize::run(p, monitor);
    ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().extraContext;
    // $HOME arrives unexpanded even through the real sudo, so no shell has handled the words on
    // their way.
    EXPECT_EQ(Quarn::Test::ReadFile(record), "nobody\n-a\nen_US\na b\nc d\ne f\n$HOME\n-x\n");
    EXPECT_EQ(bundles->registered, Words{game.path()});
    EXPECT_EQ(log.count(LogSeverity::ERROR, "Bundle register error. no bundle here"), 1u);

    p.touchupArgument = "pdlcinstall";
    ASSERT_TRUE(finalize::run(p, monitor).isOk());
    EXPECT_EQ(bundles->registered.size(), 1u);
}

TEST_F(FinalizeAsRoot, FailuresAndTheirLogs) {
    // The log and the output are two sources: the log feeds installLogs and touchupError, the
    // echoed text becomes the error's context.
    script("printf '** header\\nCommand: \"/a/b\"\\nCommand: \"/c/d\"\\nError installing DirectX runtime\\n"
           "Process exited with exit code 1603.\\n' > '" +
           logPath() + "'\necho 'it failed'\nexit 3");
    auto result = finalize::run(params(), monitor);
    expectTouchupError(result, "Failed to launch installer process", FinalizeErrorCode::InstallerExecutionError,
                       "it failed");
    // Refers into result, which is assigned again below, so it serves the first run only.
    const auto& error = result.peekErrorUnchecked();
    EXPECT_EQ(error.externalCode, 3);
    EXPECT_EQ(error.installLogs, "\n" + logPath() +
                                         "\nCommand: \"/a/b\"\nCommand: \"/c/d\"\nError installing DirectX runtime\n"
                                         "Process exited with exit code 1603.\n");
    EXPECT_EQ(error.touchupError.type, TouchupErrorType::dependency_install_error);
    // Read from the log's line about exit code 1603, while externalCode is the script's own 3. Of
    // the two commands in the log, the later one, /c/d, is given as the dependency.
    EXPECT_EQ(error.touchupError.code, 1603);
    EXPECT_EQ(error.touchupError.dependencyPath, "/c/d");
    EXPECT_EQ(log.count(LogSeverity::ERROR,
                        "Unable to start [" + game / "__Installer/Touchup" + "] as user=[nobody], error: [it failed]"),
              1u);

    // Killed by a signal, the shell has no exit code. The first run's log is still in its place
    // and must not be attached.
    script("kill -KILL $$");
    result = finalize::run(params(), monitor);
    expectTouchupError(result, "Failed to launch installer process", FinalizeErrorCode::InstallerExecutionError,
                       "Abnormal process exit");
    EXPECT_EQ(result.peekErrorUnchecked().externalCode, 0);
    EXPECT_TRUE(result.peekErrorUnchecked().installLogs.empty());

    // A link planted in the log's place is not followed.
    std::filesystem::remove(logPath());
    // ln -s does not replace a file, hence the removal before. The link is made as nobody, but the
    // step that reads the log runs as root and could open the secret.
    script("ln -s '" + secret + "' '" + logPath() + "'\nexit 3");
    result = finalize::run(params(), monitor);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked().installLogs, "\n" + logPath() + "\n");
    EXPECT_EQ(log.count(LogSeverity::WARN, logPath()), 1u);
}

// A copy of sleep under a name of its own, started through setpriv as the given user.
struct DesktopApp {
    explicit DesktopApp(uid_t uid) {
        ::chmod(dir.path().c_str(), 0755);
        // The process takes its name from the file, so a copy is needed to tell it from any other
        // sleep on the machine.
        std::filesystem::copy_file(Quarn::Test::FindTool("sleep"), path);
        ::chmod(path.c_str(), 0755);
        const std::string id = std::to_string(uid);
        auto launched = process::launchProcess(Quarn::Test::FindTool("setpriv"),
                                               {"--reuid=" + id, "--regid=" + id, "--clear-groups", path, "300"}, {},
                                               false, false);
        EXPECT_TRUE(launched.isOk());
        if (launched.isOk()) pid = launched.unwrapUnchecked();
        const auto deadline = std::chrono::steady_clock::now() + Quarn::Test::kEventWait;
        // At first the pid is still setpriv, which then replaces itself with the copy. Without the
        // wait the step could look before the process has its name.
        while (pid != 0 && std::chrono::steady_clock::now() < deadline) {
            auto found = process::getProcessName(pid);
            if (found.isOk() && found.unwrapUnchecked() == name) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The name is the same for every DesktopApp of this process. The one running as nobody has to
    // be gone before the one running as root starts, or the look-up could find the wrong one.
    ~DesktopApp() {
        if (pid == 0) return;
        process::terminateApplication(pid, true);
        process::waitForExitCode(pid);
    }
    Quarn::Test::TempDir dir{"desktop"};
    std::string name = "QuarnDesktop" + std::to_string(::getpid());
    std::string path = dir / name;
    int32_t pid = 0;
};

TEST_F(FinalizeAsRoot, DesktopUserFromItsProcessButNeverRoot) {
    QUARN_REQUIRE_TOOL("setpriv");
    script("exit 0");
    auto p = params();
    p.userName.clear();
    {
        DesktopApp app(kNobody);
        config.set("app.DesktopAppExecutableName", app.name);
        ASSERT_TRUE(finalize::run(p, monitor).isOk());
        EXPECT_EQ(Quarn::Test::ReadFile(record), "nobody\n-a\nen_US\n");
    }
    // Removed so that the last check shows whether the refused run started the installer.
    std::filesystem::remove(record);
    {
        DesktopApp app(0);
        config.set("app.DesktopAppExecutableName", app.name);
        expectTouchupError(finalize::run(p, monitor), "Could not retrieve user name",
                           FinalizeErrorCode::InvalidInstallerHandle, "");
    }
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(FinalizeAsRoot, AsAnotherUserSudoRefusesAtOnce) {
    script("exit 0");
    const auto p = params();
    // In a child that has dropped to nobody: sudo must not wait for a password.
    const int status = Quarn::Test::RunInChild([&] {
        // Groups first, then gid, then uid: once the uid is given up, the other two can no longer
        // be changed. Codes 10 to 13 tell the parent which check failed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
        const auto result = finalize::run(p, monitor);
        if (result.isOk()) return 11;
        const auto& error = result.peekErrorUnchecked();
        if (error.message != "Failed to launch installer process") return 12;
        if (error.externalCode.value_or(0) == 0) return 13;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace vel::components::contentInstall
