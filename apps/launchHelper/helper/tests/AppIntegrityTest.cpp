// The installation check on a machine of the test's own (machine root, home, install folder):
// the permission findings as another user with a recording broker, the repair as root through the
// real tool, the executables, and the service steps over a recording service control.

#include <vel/apps/launchHelper/AppIntegrity.h>
#include <vel/apps/launchHelper/AppIntegrityInternal.h>
#include <vel/apps/utils/AppDirectories.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/platform/launchd/Tools.h>
#include <vel/platform/privilege/Broker.h>
#include <vel/services/platform/AuthRaiser.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace AppIntegrity = vel::apps::AppIntegrity;
namespace detail = vel::apps::AppIntegrity::detail;
namespace privilege = vel::platform::privilege;
using vel::LogSeverity;
using vel::services::platform::ServiceStatus;

// lstat describes a link itself and not its target. The mask keeps the sticky and set-id bits
// beside the nine permission bits, so a 01777 folder reads as 01777.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The mode is set with chmod because the one given at creation is cut by the umask. Parent folders
// made on the way keep their default mode. A failed ASSERT leaves this helper only, not the
// calling test.
void makeFolder(const std::string& path, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The text is written before the mode is set, so a mode without write permission does not get in
// the way of the writing.
void makeFile(const std::string& path, mode_t mode, const std::string& text = "x") {
    Quarn::Test::WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Fields end with 0x1f, lines with a line break.
std::vector<std::vector<std::string>> fieldLines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : Quarn::Test::Lines(text)) {
        std::vector<std::string> fields;
        size_t start = 0;
        // What follows the last separator is dropped, so "a\x1fb\x1f" gives {"a", "b"}. An
        // argument with spaces stays one field, and an empty one is kept as an empty field.
        for (size_t end; (end = line.find('\x1f', start)) != std::string::npos; start = end + 1)
            fields.push_back(line.substr(start, end - start));
        lines.push_back(std::move(fields));
    }
    return lines;
}

// The folders of a machine under one folder every user can enter; the machine root's name holds
// a quote and a command, so a path that leaves its quoting shows.
struct Machine {
    // Member order matters: the paths are built from dir, and the environment objects from the
    // paths. Destruction runs in reverse, so the variables are released while the folder object
    // still exists.
    Quarn::Test::TempDir dir{"app-integrity"};
    std::string root = dir / "root it's; touch PWNED";
    std::string home = dir / "home";
    std::string install = dir / "install";
    Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", root};
    Quarn::Test::ScopedEnv homeVariable{"HOME", home};
    // Named, not unset: without them the user's folders are the account's home (root's own), not HOME.
    Quarn::Test::ScopedEnv dataHome{"XDG_DATA_HOME", home + "/.local/share"};
    Quarn::Test::ScopedEnv configHome{"XDG_CONFIG_HOME", home + "/.config"};
    Machine() {
        ::chmod(dir.path().c_str(), 0755);
        makeFolder(root, 0755);
        makeFolder(home, 0755);
        makeFolder(install, 0755);
        // Root's user folders are the console user's (root's own without one), whatever HOME says.
        vel::PlatformUtils::setSpecialPathOverrides(
                {{vel::foundation::SpecialDirectory::UserApplicationSupport, home + "/.local/share"}});
    }
    // The overrides are process-wide and would otherwise carry this machine's paths into the next
    // test.
    ~Machine() { vel::PlatformUtils::setSpecialPathOverrides({}); }
    // The program files the check requires, as plain files.
    void installExecutables(const std::vector<std::string>& names) const {
        // A name left out of the list is how a test presents an incomplete installation.
        for (const auto& name : names) makeFile(install + "/" + name, 0755, "#!/bin/sh\n");
    }
    // The command hidden in the root's name would create "PWNED" in the working directory of
    // whichever shell ran it, so both the test's tree and this process's own directory are
    // searched. Just the exact file name counts; the folder "root it's; touch PWNED" does not
    // match.
    bool pwned() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            if (entry.path().filename() == "PWNED") return true;
        return ::access("PWNED", F_OK) == 0;
    }
};

struct Singletons {
    // asserts and services are declared before config, so the recorders are in place before the
    // ConfigSystem is created. The destructor body destroys the singletons before the members go,
    // so the recorders also outlive them.
    Singletons() : config(vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create()) {
        vel::foundation::utils::Singleton<vel::services::platform::AuthRaiser>::create();
    }
    ~Singletons() {
        // The seams a test installs point into its local recorder, so they must not stay in place
        // for the next test.
        detail::resetSeams();
        vel::foundation::utils::Singleton<vel::services::platform::AuthRaiser>::destroy();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }
    void set(const std::string& key, bool value) { config.set<bool>(key, value, vel::config::ConfigScope::App); }
    // Copies the matching events in the order they were recorded, which lets a test compare
    // sequences as well as counts.
    std::vector<vel::foundation::TelemetryEvent> events(const std::string& taxonomy) const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : services.telemetry.events())
            if (event.getTaxonomy() == taxonomy) found.push_back(event);
        return found;
    }
    // Matches one severity exactly: asking for WARN does not bring in ERROR lines.
    std::vector<std::string> lines(LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines())
            if (line.severity == severity) found.push_back(line.message);
        return found;
    }

    vel::foundation::testing::AssertRecorder asserts;
    vel::foundation::testing::RecordingServices services;
    vel::config::ConfigSystem& config;
};

// Records each privileged start; runs the inner shell as this user (no pkexec), or answers as
// pkexec does when the prompt is dismissed.
class RecordingBroker : public privilege::Broker {
public:
    std::vector<std::vector<std::string>> calls;
    bool cancel = false;
    int spawn(const std::vector<std::string>& argv, bool capture, privilege::StartedCommand& started) override {
        // Recorded before the cancel case, so a dismissed prompt still counts as a privileged
        // start.
        calls.push_back(argv);
        // The exit status 126 is what the cancelled-repair test sees again as code -60006 with
        // canceled set.
        if (cancel) return Broker::spawn({"/bin/sh", "-c", "exit 126"}, capture, started);
        // Drops the first word, the elevating program, and runs the rest: {"pkexec", "/bin/sh",
        // "-c", ...} becomes {"/bin/sh", "-c", ...}. argv must not be empty.
        return Broker::spawn(std::vector<std::string>(argv.begin() + 1, argv.end()), capture, started);
    }
};

// The broker is process-wide. The shared pointer lets the test read the recorded calls while the
// broker is installed, and the destructor takes it out again even when an ASSERT ends the test
// early.
struct BrokerInstalled {
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    BrokerInstalled() { privilege::setBroker(broker); }
    ~BrokerInstalled() { privilege::setBroker(nullptr); }
};

// The child's machine comes from the parent's environment; the walker in its install folder is a
// script that records its arguments in "walker.log" next to that folder.
std::string walkerLog() { return vel::platform::installFolder() + "/../calls/walker.log"; }

// Runs in a child process over the tree that AnotherUsersFindingsGoToOneQuotedRunOfTheWalker
// prepares. Root passes access checks whatever the mode, so as root there would be no finding;
// hence the first assertion.
QUARN_CHILD_RUN_TEST(AppIntegrityAsUser, ARootOwnedFileIsReportedAndTheTreeRepairedInOneRun) {
    ASSERT_NE(::geteuid(), 0u);
    Singletons s;
    BrokerInstalled b;
    const std::string shared = detail::getSharedRoot();
    // With true as the last argument the repair goes through the broker; the test of the user's
    // own tree passes false and expects no broker call.
    detail::checkAllUsersPermissions(shared, detail::sharedExclusions(), true);
    const auto infos = s.events("appintegrity.paths.info");
    // Several entries of the tree lack rights for this user, but the staged file and the two port
    // files are excluded, which leaves "secret" as the one finding.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].getParams(),
              (nlohmann::json{{"path", shared + "/secret"}, {"readAccess", false}, {"writeAccess", false}}));
    EXPECT_EQ(s.lines(LogSeverity::ERROR),
              std::vector<std::string>{"App integrity, path does not have all users perms: [" + shared +
                                       "/secret][false][false]"});
    // One prompt for the user and one walker run cover the whole tree, not one per finding.
    ASSERT_EQ(b.broker->calls.size(), 1u);
    const auto runs = fieldLines(Quarn::Test::ReadFile(walkerLog()));
    ASSERT_EQ(runs.size(), 1u);
    // The machine root's name holds a quote, spaces and a semicolon. It has to arrive as a single
    // argument, both after "--below" and inside the last path, which shows that the quoting held.
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{"--below", vel::platform::machineRoot(), "--exclude", ".temp", "--exclude",
                                        "backgroundservice.ini", "--exclude", "backgroundagent.ini", shared}));
    // The scripted walker just logs its arguments and exits with 0, and that is enough for the
    // repair to count as done.
    EXPECT_TRUE(s.events("appintegrity.paths.error").empty());
}

// Only a file under ".temp" and the port files lack rights: nothing while the staging folder is
// restricted; the staged file once it is not.
QUARN_CHILD_RUN_TEST(AppIntegrityAsUser, TheStagingFolderAndThePortFilesAreLeftOut) {
    Singletons s;
    const std::string tree = vel::platform::machineRoot() + "/staging-tree";
    // The tree holds a root-owned 0600 file in ".temp" and a 0644 port file that this user cannot
    // write. No finding means that both were passed over.
    EXPECT_FALSE(detail::checkPermissions(tree, detail::sharedExclusions()));
    s.set("app.restrictStagingFolder", false);
    const auto found = detail::checkPermissions(tree, detail::sharedExclusions());
    // Stops here when nothing was found, since the lines below dereference the result.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, tree + "/.temp/staged");
    EXPECT_FALSE(found->readAccess);
    EXPECT_FALSE(found->writeAccess);
}

QUARN_CHILD_RUN_TEST(AppIntegrityAsUser, ACancelledRepairIsReportedWithTheAuthorizationsStatus) {
    Singletons s;
    BrokerInstalled b;
    b.broker->cancel = true;
    const std::string shared = detail::getSharedRoot();
    // The broker answers with exit status 126, so the walker never runs and the repair has to
    // return false.
    EXPECT_FALSE(detail::setAllUsersPerm(shared, detail::sharedExclusions(), true));
    const auto errors = s.events("appintegrity.paths.error");
    ASSERT_EQ(errors.size(), 1u);
    const auto& params = errors[0].getParams();
    EXPECT_EQ(params.at("emsg"), "Set all users perm path failed");
    EXPECT_EQ(params.at("path"), shared);
    EXPECT_EQ(params.at("canceled"), true);
    // A dismissed prompt is reported as an authorization status of type "auth"; a failure of the
    // tool itself carries its exit code and type "exit", as the repair test with the linked path
    // shows.
    EXPECT_EQ(params.at("code"), "-60006");
    EXPECT_EQ(params.at("codeType"), "auth");
    EXPECT_NE(params.at("estr").get<std::string>().find("auth-status: [-60006]"), std::string::npos);
    // at() throws for a missing key, and comparing the sizes catches an additional one, so
    // together they fix the exact set of parameters.
    const std::vector<std::string> keys = {"emsg", "path", "estr", "canceled", "code", "codeType"};
    EXPECT_EQ(params.size(), keys.size());
    ASSERT_EQ(s.lines(LogSeverity::ERROR).size(), 1u);
    EXPECT_TRUE(s.lines(LogSeverity::ERROR)[0].starts_with("Verify path failed on chmod error: ["));
}

// The parent: the machine as root made it, the child's findings as user 65534.
TEST(AppIntegrityPermissions, AnotherUsersFindingsGoToOneQuotedRunOfTheWalker) {
    // Root is needed to leave files that another user cannot open and to hand the home folder to
    // that user.
    if (::geteuid() != 0) GTEST_SKIP() << "makes files of root's for another user";
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    Machine m;
    Singletons s;
    const std::string shared = detail::getSharedRoot();
    // Everyone may create entries here, and the sticky bit keeps them from removing those of
    // others. The product folder below is fully open, so the folder itself is no finding.
    makeFolder(vel::platform::sharedFolder(), 01777);
    makeFolder(shared, 0777);
    // Root's file with 0600 gives user 65534 neither read nor write, the two false values that the
    // child expects.
    makeFile(shared + "/secret", 0600);
    makeFolder(shared + "/.temp", 0777);
    makeFile(shared + "/.temp/staged", 0600);
    // With 0644 the child can read but not write the port files, so they would be findings if the
    // exclusions did not name them.
    makeFile(shared + "/backgroundservice.ini", 0644);
    makeFile(shared + "/backgroundagent.ini", 0644);
    // A second tree without a "secret" file: whatever is found in it comes from the staging folder
    // or the port file.
    const std::string staging = m.root + "/staging-tree";
    makeFolder(staging + "/.temp", 0777);
    makeFile(staging + "/.temp/staged", 0600);
    makeFile(staging + "/backgroundagent.ini", 0644);
    ::chmod(staging.c_str(), 0777);
    // The child writes the log as user 65534, so the folder has to be open to it.
    makeFolder(m.dir / "calls", 0777);
    namespace launchd = vel::platform::launchd;
    // The shell's printf repeats its format for each argument, so the arguments come out as fields
    // ending in 0x1f (octal 037). The second printf closes the line, which gives one line per run
    // in the form that fieldLines reads.
    makeFile(m.install + "/quarn-permission-repair", 0755,
             "#!/bin/sh\nprintf '%s\\037' \"$@\" >> " + launchd::shellQuote(m.dir / "calls/walker.log") +
                     "\nprintf '\\n' >> " + launchd::shellQuote(m.dir / "calls/walker.log") + "\n");
    // The child has to be able to write below its own home.
    ASSERT_EQ(::chown(m.home.c_str(), 65534, 65534), 0);

    // The child is a separate process, so its recorders are out of reach here; the outcome comes
    // back as exit status and printed output. The machine is passed on through the three
    // variables.
    const auto result = Quarn::Test::RunChildSuite(
            nobody, "AppIntegrityAsUser",
            {"QUARN_MACHINE_ROOT=" + m.root, "HOME=" + m.home, "QUARN_INSTALL_DIR=" + m.install});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // An exit status of 0 would also result if a test had been skipped or not found, so the OK
    // line of each one is looked for by name.
    for (const char* name :
         {"ARootOwnedFileIsReportedAndTheTreeRepairedInOneRun", "TheStagingFolderAndThePortFilesAreLeftOut",
          "ACancelledRepairIsReportedWithTheAuthorizationsStatus"})
        EXPECT_NE(result.out.find(std::string("[       OK ] AppIntegrityAsUser.") + name), std::string::npos)
                << name << "\n"
                << result.out << result.err;
    // Checked after the child is done, so it covers the commands built there from the quoted root.
    EXPECT_FALSE(m.pwned());
}

// As root the command runs without a broker, through the real tool in the build's install folder.
TEST(AppIntegrityRepair, TheToolOpensTheSharedTreeAndLeavesWhatItMustAlone) {
    // Any other user would be sent through a broker, and this test installs none.
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated road runs the shell itself only as root";
    Machine m;
    Singletons s;
    Quarn::Test::ScopedEnv buildInstall("QUARN_INSTALL_DIR", nullptr);
    const std::string shared = detail::getSharedRoot();
    makeFolder(vel::platform::sharedFolder(), 01777);
    makeFolder(shared, 0700);
    // A file whose own name holds a quote and a command, to be handled by the walk itself. Its
    // full name differs from "PWNED", so pwned() does not take it for a result of the command.
    const std::string odd = shared + "/it's; touch PWNED";
    makeFile(odd, 0600);
    makeFile(m.dir / "outside", 0600);
    // The target lies outside the tree. Following the link would turn its 0600 into 0666, which
    // the mode check below would show.
    ASSERT_EQ(::symlink((m.dir / "outside").c_str(), (shared + "/link").c_str()), 0);
    makeFolder(shared + "/.temp", 0700);
    makeFile(shared + "/.temp/staged", 0600);
    makeFile(shared + "/backgroundservice.ini", 0644);
    makeFile(shared + "/backgroundagent.ini", 0644);

    EXPECT_TRUE(detail::setAllUsersPerm(shared, detail::sharedExclusions(), true));
    // Folders end as 0777 and plain files as 0666: the execute bit, needed to enter a folder, is
    // not given to files.
    EXPECT_EQ(modeOf(shared), 0777u);
    EXPECT_EQ(modeOf(odd), 0666u);
    EXPECT_EQ(modeOf(m.dir / "outside"), 0600u);
    // An excluded folder is left out with its content: neither ".temp" nor the staged file below
    // it changes.
    EXPECT_EQ(modeOf(shared + "/.temp"), 0700u);
    EXPECT_EQ(modeOf(shared + "/.temp/staged"), 0600u);
    EXPECT_EQ(modeOf(shared + "/backgroundservice.ini"), 0644u);
    EXPECT_EQ(modeOf(shared + "/backgroundagent.ini"), 0644u);
    EXPECT_FALSE(m.pwned());
    EXPECT_TRUE(s.events("appintegrity.paths.error").empty());

    // A link in the tree's own path below the machine root: refused, nothing changed.
    makeFolder(m.dir / "elsewhere", 0700);
    makeFile(m.dir / "elsewhere/f", 0600);
    ASSERT_EQ(::symlink((m.dir / "elsewhere").c_str(), (m.root + "/var/lib/linked").c_str()), 0);
    EXPECT_FALSE(detail::setAllUsersPerm(m.root + "/var/lib/linked", {}, true));
    EXPECT_EQ(modeOf(m.dir / "elsewhere"), 0700u);
    EXPECT_EQ(modeOf(m.dir / "elsewhere/f"), 0600u);
    const auto errors = s.events("appintegrity.paths.error");
    ASSERT_EQ(errors.size(), 1u);
    // The tool ran and refused, so its exit code 1 is reported with type "exit" and canceled
    // false, unlike a dismissed prompt. The list holds one event, as the successful repair above
    // added none.
    EXPECT_EQ(errors[0].getParams().at("code"), "1");
    EXPECT_EQ(errors[0].getParams().at("codeType"), "exit");
    EXPECT_EQ(errors[0].getParams().at("canceled"), false);
    EXPECT_NE(errors[0].getParams().at("estr").get<std::string>().find("a link in the path at ["), std::string::npos);
}

// The user's own tree is repaired in this process, with its own rights.
TEST(AppIntegrityRepair, TheUsersTreeIsRepairedWithTheProcesssRights) {
    Machine m;
    Singletons s;
    BrokerInstalled b;
    const std::string user = detail::getUserRoot();
    makeFolder(user + "/ImageCache", 0700);
    makeFile(user + "/ImageCache/art", 0600);
    detail::checkAllUsersPermissions(user, {}, false);
    // An owner can read and write its own 0700 folder and 0600 file, so the check has nothing to
    // report. As root the number of findings is left open.
    if (::geteuid() != 0) {
        EXPECT_EQ(s.events("appintegrity.paths.info").size(), 0u) << "the owner has every right already";
    }
    // The repair is called directly, because the check above need not have started one. It opens
    // the file from 0600 to 0666 without any broker call.
    EXPECT_TRUE(detail::setAllUsersPerm(user, {}, false));
    EXPECT_EQ(modeOf(user + "/ImageCache/art"), 0666u);
    EXPECT_TRUE(b.broker->calls.empty());
}

// A recording service control: every call, in order, with its arguments.
struct RecordingServiceControl {
    std::vector<std::string> calls;
    ServiceStatus status = ServiceStatus::Stopped;
    std::string agentError;
    // The lambdas hold this, so the control has to stay alive and in place for as long as the
    // check may call them.
    detail::Seams seams() {
        detail::Seams recorded;
        recorded.validateAgentInstalled = [this](const std::string& label, const std::string& program,
                                                 const std::string&, const std::vector<std::string>& services) {
            // The service names are appended to the text, so an agent with one service reads
            // "agent <label> <program> <service>". The call is recorded before the result is
            // chosen, so a failing validation leaves its entry too.
            std::string call = "agent " + label + " " + program;
            for (const auto& name : services) call += " " + name;
            calls.push_back(call);
            return agentError.empty() ? detail::TextResult(vel::makeOk()) : vel::makeError(agentError);
        };
        recorded.validateDaemonInstalled = [this](const std::string& label, const std::string& program,
                                                  const std::string&) {
            // Records the file name of the program alone, so the expected text does not depend on
            // the install folder.
            calls.push_back("daemon " + label + " " + vel::fs::fileName(program));
            return detail::TextResult(vel::makeOk());
        };
        // The return value says that the query worked; the status itself goes out through the
        // reference.
        recorded.getServiceStatus = [this](const std::string& label, ServiceStatus& out) {
            calls.push_back("status " + label);
            out = status;
            return true;
        };
        recorded.startService = [this](const std::string& label, const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds timeout) {
            // Keeps the number of arguments and the timeout in milliseconds: no arguments and 15 s
            // end in " 0 15000".
            calls.push_back("start " + label + " " + std::to_string(arguments.size()) + " " +
                            std::to_string(timeout.count()));
            return detail::TextResult(vel::makeOk());
        };
        recorded.startServiceAsExe = [this](const std::string& label) {
            calls.push_back("startAsExe " + label);
            return detail::TextResult(vel::makeOk());
        };
        recorded.freeAuthorization = [this] { calls.push_back("free"); };
        // Answers false each time while the service-step test still expects a good result, so
        // failed handler registration must not fail the check.
        recorded.registerUrlSchemeHandlers = [this] {
            calls.push_back("schemes");
            return false;
        };
        return recorded;
    }
};

const std::vector<std::string> kAllExecutables = {"QuarnBackgroundService", "QuarnBackgroundAgent",
                                                  "QuarnCefSubProcess", "Ambrel"};

TEST(AppIntegrityVerify, AMissingAgentStopsTheCheckWithItsExpectedPath) {
    Machine m;
    Quarn::Test::ScopedEnv install("QUARN_INSTALL_DIR", m.install);
    Singletons s;
    // The background agent is left out; the other three are present, so it is the file the check
    // has to name.
    m.installExecutables({"QuarnBackgroundService", "QuarnCefSubProcess", "Ambrel"});
    RecordingServiceControl control;
    detail::setSeams(control.seams());
    auto result = AppIntegrity::verify();
    // unwrapErrorUnchecked needs a result that holds an error, so the test stops here otherwise.
    ASSERT_TRUE(result.isError());
    const AppIntegrity::AppIntegrityError error = result.unwrapErrorUnchecked();
    EXPECT_EQ(error.type, AppIntegrity::AppIntegrityErrorType::ExecutablesValidation);
    // The middle of the message depends on the machine the test runs on, so the fixed beginning
    // and the closing "]]" are compared separately.
    const std::string start =
            "executables validation, error: [missed file [" + m.install + "/QuarnBackgroundAgent], debug-search: [";
    EXPECT_TRUE(error.message.starts_with(start)) << error.message;
    EXPECT_TRUE(error.message.ends_with("]]")) << error.message;
    // Cuts out the text between the two fixed parts: with 100 characters at the start and 130 in
    // all, the 28 before "]]" remain.
    const std::string note = error.message.substr(start.size(), error.message.size() - start.size() - 2);
    // The search may list where it looked, end in a path it found, or fail to get the bundle path;
    // each outcome is accepted.
    EXPECT_TRUE(note.starts_with("not found in [") || note.ends_with("QuarnBackgroundAgent") ||
                note.starts_with("main bundle path, error: ["))
            << note;
    // Not even "schemes" was recorded, so the executables are checked before the first of the
    // recorded service steps.
    EXPECT_TRUE(control.calls.empty());
    // The known folders were made on the way.
    EXPECT_TRUE(std::filesystem::is_directory(detail::getSharedRoot() + "/ARD"));
    for (const char* name : {"Installer Data", "AvatarsCache", "ImageCache"})
        EXPECT_TRUE(std::filesystem::is_directory(detail::getUserRoot() + "/" + name)) << name;
}

// The service steps: a running service is left as it is; a stopped one started through the
// service manager (15 s) or as an executable; the authorization goes last; a failed agent job
// is a warning only.
TEST(AppIntegrityVerify, TheServiceStepsOverARecordingServiceControl) {
    struct Row {
        ServiceStatus status;
        bool asExe;
        bool zel;
        std::string agentError;
        std::string start;  // empty: none
    };
    const std::string bgs = "com.quarn.app.backgroundservice";
    // The third row combines three variations: start as an executable, the additional agent
    // service and a failing agent job. A service that is not installed takes the same start as a
    // stopped one.
    const std::vector<Row> rows = {
            {ServiceStatus::Running, false, false, "", ""},
            {ServiceStatus::Stopped, false, false, "", "start " + bgs + " 0 15000"},
            {ServiceStatus::Stopped, true, true, "boom", "startAsExe " + bgs},
            {ServiceStatus::NotInstalled, false, false, "", "start " + bgs + " 0 15000"},
    };
    for (const auto& row : rows) {
        // Everything is built anew for each row, so settings, log lines and folders of one row
        // cannot affect the next.
        Machine m;
        Quarn::Test::ScopedEnv install("QUARN_INSTALL_DIR", m.install);
        Singletons s;
        m.installExecutables(kAllExecutables);
        s.set("app.runBgsAsExe", row.asExe);
        s.set("features.zel_on_mac", row.zel);
        RecordingServiceControl control;
        control.status = row.status;
        control.agentError = row.agentError;
        detail::setSeams(control.seams());
        auto result = AppIntegrity::verify();
        // Has to hold for the row whose agent validation fails with "boom" as well.
        EXPECT_TRUE(result.isOk()) << (result.isError() ? result.peekErrorUnchecked().message : "");
        // The entries stand in the order the check must call them. The additional service name
        // appears in the agent's entry only when the feature is on.
        std::vector<std::string> expected = {"schemes",
                                             "agent com.quarn.app.backgroundAgent " + vel::platform::installFolder() +
                                                     "/QuarnBackgroundAgent" + (row.zel ? " quarn.ambrel.zel" : ""),
                                             "daemon " + bgs + " QuarnBackgroundService", "status " + bgs};
        if (!row.start.empty()) expected.push_back(row.start);
        expected.push_back("free");
        // Compares the whole sequence, so a surplus start for a running service fails just as a
        // missing one does.
        EXPECT_EQ(control.calls, expected) << static_cast<int>(row.status);
        const auto warnings = s.lines(LogSeverity::WARN);
        const bool warned = std::find(warnings.begin(), warnings.end(),
                                      "BGA install validation failed, error: [boom]") != warnings.end();
        // Works both ways: the warning must be there when the agent job failed and must be absent
        // when it did not.
        EXPECT_EQ(warned, !row.agentError.empty());
    }
}

// The earlier client's removal.

void makeBundle(const std::string& path, const std::string& identifier) {
    // The bundle gets its folders and an Info.plist with an identifier, but no executable;
    // startCopyOfSleep adds that where a test needs a running one.
    std::filesystem::create_directories(path + "/Contents/MacOS");
    Quarn::Test::WriteFile(path + "/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>" +
                                   identifier + "</string></dict></plist>\n");
}

// A copy of sleep as the bundle's executable, started (as no child of ours) for 300 s.
pid_t startCopyOfSleep(const std::string& executable) {
    // A copy and not a link, so that the path of the process's executable lies inside the bundle.
    Quarn::Test::WriteFile(executable, Quarn::Test::ReadFile("/bin/sleep"));
    EXPECT_EQ(::chmod(executable.c_str(), 0755), 0);
    // The path is passed as $0, so the space in a bundle's name needs no escaping. The
    // redirections keep the background process from holding the command's output open, and once
    // the shell exits the process is no longer under this test. "echo $!" prints its process id.
    const auto started =
            Quarn::Test::RunCommand({"/bin/sh", "-c", "\"$0\" 300 </dev/null >/dev/null 2>&1 & echo $!", executable});
    EXPECT_TRUE(started.ok()) << started.err;
    // stol stops at the line break after the number. A failed start gives -1.
    return started.ok() ? static_cast<pid_t>(std::stol(started.out)) : -1;
}

bool isGone(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (::access(stat.c_str(), F_OK) != 0) return true;
    const std::string text = Quarn::Test::ReadFile(stat);
    // The state letter follows the closing parenthesis and a space. The name inside the
    // parentheses may itself contain ')', so the last one is sought: in "123 (sleep) Z" it is at
    // index 10 and the state at 12. A zombie counts as gone, because it has ended and waits only
    // for its parent. Text cut short gives false, and eventually asks again.
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the clock, so one that already holds returns without a pause.
    // Otherwise it is polled every 20 ms for up to 60 s, on a clock that changes of the system
    // time do not move.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// rm and systemctl as recording scripts (rm then does the real work), for the object's life.
struct RecordingTools {
    std::string folder;
    explicit RecordingTools(const std::string& parent) : folder(parent + "/tools") {
        namespace launchd = vel::platform::launchd;
        makeFolder(folder, 0755);
        const std::string log = launchd::shellQuote(folder + "/calls.log");
        // Writes the tool's name and its arguments as fields ending in 0x1f and then a line break,
        // the form fieldLines reads. The log's path is quoted before it goes into the script.
        const auto recorder = [&](const char* tool) {
            return std::string("#!/bin/sh\nprintf '%s\\037' ") + tool + " \"$@\" >> " + log + "\nprintf '\\n' >> " +
                   log + "\n";
        };
        // rm passes its arguments on unchanged, so files really disappear, while systemctl just
        // answers with success and leaves the real services alone.
        makeFile(folder + "/rm", 0755, recorder("rm") + "exec /usr/bin/rm \"$@\"\n");
        makeFile(folder + "/systemctl", 0755, recorder("systemctl") + "exit 0\n");
        // The log exists from the start, so calls() gives an empty list when no tool has run.
        Quarn::Test::WriteFile(folder + "/calls.log", "");
        // Only rm and systemctl are replaced; the other entries keep their defaults. The table is
        // process-wide until the destructor resets it.
        launchd::ToolTable table;
        table.rm = folder + "/rm";
        table.systemctl = folder + "/systemctl";
        launchd::setTools(table);
    }
    ~RecordingTools() { vel::platform::launchd::resetTools(); }
    std::vector<std::vector<std::string>> calls() const {
        return fieldLines(Quarn::Test::ReadFile(folder + "/calls.log"));
    }
};

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The registry lists seven copies; only the stand-alone one and another user's in the applications
// folder may go. Copies whose executables run are stopped, kept or not.
TEST(AmbrelRemoval, WhatTheRegistryListsIsCheckedBeforeAnythingIsDeleted) {
    if (::geteuid() != 0) GTEST_SKIP() << "the registry read is the machine's, and a copy belongs to another user";
    Machine m;
    Singletons s;
    RecordingTools tools(m.dir.path());
    const std::string apps = vel::platform::applicationsFolder();
    // The plain case: the right identifier, directly in the applications folder and no link, so it
    // has to be deleted.
    const std::string standalone = apps + "/Ambrel.app";
    makeBundle(standalone, "com.quarn.Ambrel");
    const pid_t standaloneRun = startCopyOfSleep(standalone + "/Contents/MacOS/Ambrel");
    // The identifier of this outer bundle is what protects the copy nested in it.
    const std::string client = apps + "/Quarn Client.app";
    makeBundle(client, "com.quarn.mac.quarnapp");
    const std::string nested = client + "/Contents/Helpers/Ambrel.app";
    makeBundle(nested, "com.quarn.Ambrel");
    // Runs under another executable name than the stand-alone copy. It has to be stopped even
    // though its bundle stays.
    const pid_t nestedRun = startCopyOfSleep(nested + "/Contents/MacOS/AmbrelClient");
    // Never created on disk: the path's prefix alone has to rule it out.
    const std::string privateVar = "/private/var/folders/q/Ambrel.app";
    const std::string fake = apps + "/Fake.app";
    makeBundle(fake, "com.example.other");
    // Has no Info.plist and so no identifier to compare; it must be kept.
    const std::string bare = apps + "/Bare.app";
    std::filesystem::create_directories(bare + "/Contents/MacOS");
    const std::string real = m.dir / "real/Ambrel.app";
    makeBundle(real, "com.quarn.Ambrel");
    // The link's target has the right identifier, so the link in the path has to be what rules it
    // out. Both the link and the target must survive.
    const std::string linked = apps + "/Linked.app";
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    const std::string theirs = apps + "/Theirs.app";
    makeBundle(theirs, "com.quarn.Ambrel");
    // The iterator yields what is below the folder but not the folder itself, which is why that
    // gets its own lchown afterwards.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(theirs))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    // Each line is an identifier, a tab and a path. The last line lists a genuine copy under
    // another identifier, so that line must not make it a candidate.
    std::string registry;
    for (const auto& path : {standalone, nested, privateVar, fake, bare, linked, theirs})
        registry += "com.quarn.Ambrel\t" + path + "\n";
    registry += "com.example.other\t" + real + "\n";
    makeFolder(m.root + "/LaunchServices", 0755);
    Quarn::Test::WriteFile(m.root + "/LaunchServices/registry", registry);

    detail::removeAmbrelInstall();

    // Waits, because a process may take a moment to end after it was told to.
    EXPECT_TRUE(eventually([&] { return isGone(standaloneRun); }));
    EXPECT_TRUE(eventually([&] { return isGone(nestedRun); }));
    EXPECT_FALSE(std::filesystem::exists(standalone));
    EXPECT_FALSE(std::filesystem::exists(theirs));
    // symlink_status looks at the entry itself, so for the link this proves that the link is still
    // there and not just its target.
    for (const auto& kept : {nested, fake, bare, real, linked, client + "/Contents/Info.plist"})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;

    std::vector<std::string> removed;
    for (const auto& event : s.events("appintegrity.ambrel.removed")) removed.push_back(event.getParams().at("path"));
    // The events have to come in the order of the registry's lines.
    EXPECT_EQ(removed, (std::vector<std::string>{standalone, theirs}));
    EXPECT_TRUE(s.events("appintegrity.ambrel.error").empty());
    const auto info = s.lines(LogSeverity::INFO);
    // Logged once for the whole removal, although two copies are deleted.
    EXPECT_EQ(std::count(info.begin(), info.end(), "Removing Ambrel install"), 1);
    EXPECT_TRUE(
            hasLine(info, "Skip Ambrel app removal [" + nested + "], reason: [Ambrel app parent is the main bundle]"));
    EXPECT_TRUE(hasLine(info, "Skip Ambrel app removal [" + privateVar + "], reason: [Ambrel app from DMG]"));
    EXPECT_TRUE(hasLine(info, "Skip Ambrel app removal [" + fake +
                                      "], reason: [bundle identifier [com.example.other] is not com.quarn.Ambrel]"));
    EXPECT_TRUE(hasLine(info,
                        "Skip Ambrel app removal [" + linked + "], reason: [a link in the path at [" + linked + "]]"));
    // Root's own copy with its own rights, the other user's with administrator rights: both the
    // tool table's rm, the path one word; no helper item names, so nothing else ran.
    EXPECT_EQ(tools.calls(),
              (std::vector<std::vector<std::string>>{{"rm", "-rf", "--one-file-system", "--", standalone},
                                                     {"rm", "-rf", "--one-file-system", "--", theirs}}));
}

// The earlier client's checks as its own function: the prefixes are case-sensitive and the
// parent's Info.plist decides.
TEST(AmbrelRemoval, TheParentCheck) {
    Machine m;
    Singletons s;
    const std::string other = m.dir / "Other.app";
    makeBundle(other, "com.example.other");
    const std::string client = m.dir / "Client.app";
    makeBundle(client, "com.quarn.mac.quarnapp");
    struct Row {
        std::string path;
        bool removable;
    };
    // The paths under "/opt", "/Volumes" and "/private" need not exist, since the answer rests on
    // the path's text and the parent's Info.plist. A parent with a foreign identifier or without
    // an Info.plist does not prevent removal; the client's identifier does.
    const std::vector<Row> rows = {
            {"/Volumes/Ambrel/Ambrel.app", false},
            {"/private/var/x/Ambrel.app", false},
            {"/PRIVATE/VAR/x/Ambrel.app", true},
            {"/opt/Ambrel.app", true},
            {"/opt/Ambrel", true},
            {other + "/Contents/Ambrel.app", true},
            {client + "/Contents/Ambrel.app", false},
            {m.dir / "NoPlist.app/Ambrel.app", true},
    };
    for (const auto& row : rows) EXPECT_EQ(detail::canRemoveAmbrel(row.path).isOk(), row.removable) << row.path;
}

// The helper items go, each with administrator rights, once their names are set; a link in
// place of one is left; none set, nothing is looked for.
TEST(AmbrelRemoval, TheHelperItemsGoOnlyByTheirSetNames) {
    Machine m;
    Singletons s;
    RecordingTools tools(m.dir.path());
    BrokerInstalled b;  // as another user the commands run through it, without pkexec
    // The folders are taken from the plist paths of two known services, so the test follows the
    // platform's own layout and does not repeat it.
    const std::string daemons = vel::fs::parentPath(
            vel::services::platform::ServiceControlManager::getDaemonPlistPath("com.quarn.app.backgroundservice"));
    const std::string agents = vel::fs::parentPath(
            vel::services::platform::ServiceControlManager::getAgentPlistPath("com.quarn.app.backgroundAgent"));
    const std::string helperTools = vel::platform::localLibraryFolder() + "/PrivilegedHelperTools";
    for (const auto& folder : {daemons, agents, helperTools}) makeFolder(folder, 0755);
    const std::string daemon = vel::fs::joinPath(daemons, "com.ambrel.helper.service");
    const std::string tool = vel::fs::joinPath(helperTools, "com.ambrel.helper");
    const std::string agent = vel::fs::joinPath(agents, "com.ambrel.agent.service");
    makeFile(daemon, 0644);
    makeFile(m.dir / "target", 0644);
    // A link stands where the helper tool should be. Deleting through it would hit the target, so
    // both are checked at the end.
    ASSERT_EQ(::symlink((m.dir / "target").c_str(), tool.c_str()), 0);
    makeFile(agent, 0644);

    // All three items are on disk but no name is configured, so neither a tool nor the broker may
    // be called.
    detail::removeAmbrelInstall();
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_TRUE(b.broker->calls.empty());

    s.config.set<std::string>(detail::kAmbrelHelperDaemonKey, "com.ambrel.helper.service",
                              vel::config::ConfigScope::App);
    s.config.set<std::string>(detail::kAmbrelHelperToolKey, "com.ambrel.helper", vel::config::ConfigScope::App);
    s.config.set<std::string>(detail::kAmbrelHelperAgentKey, "com.ambrel.agent.service", vel::config::ConfigScope::App);
    detail::removeAmbrelInstall();
    // The daemon is stopped before its file goes. The agent's file is removed without a systemctl
    // call, and the linked tool leads to no command.
    EXPECT_EQ(tools.calls(),
              (std::vector<std::vector<std::string>>{{"systemctl", "stop", "--", "com.ambrel.helper.service"},
                                                     {"rm", "-f", "--", daemon},
                                                     {"rm", "-f", "--", agent}}));
    EXPECT_FALSE(std::filesystem::exists(daemon));
    EXPECT_FALSE(std::filesystem::exists(agent));
    EXPECT_TRUE(std::filesystem::is_symlink(tool));
    EXPECT_TRUE(std::filesystem::exists(m.dir / "target"));
    // One privileged start for each of the three commands above. Root runs them without the
    // broker, so the count is checked for other users only.
    if (::geteuid() != 0) {
        EXPECT_EQ(b.broker->calls.size(), 3u);
    }

    // A name that is a path is no name.
    s.config.set<std::string>(detail::kAmbrelHelperToolKey, "../target", vel::config::ConfigScope::App);
    detail::removeAmbrelInstall();
    EXPECT_TRUE(std::filesystem::exists(m.dir / "target"));
}

}  // namespace
