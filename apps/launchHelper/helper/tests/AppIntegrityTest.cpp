// The installation check on a machine of the test's own (machine root, home, install folder):
// the permission findings as another user with a recording broker, the repair as root through the
// real tool, the executables, and the service steps over a recording service control.

#include <vel/apps/launchHelper/AppIntegrity.h>
#include <vel/apps/launchHelper/AppIntegrityInternal.h>
#include <vel/apps/utils/AppDirectories.h>
#include <vel/config/ConfigSystem.h>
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
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace AppIntegrity = vel::apps::AppIntegrity;
namespace detail = vel::apps::AppIntegrity::detail;
namespace privilege = vel::platform::privilege;
using vel::LogSeverity;
using vel::services::platform::ServiceStatus;

constexpr const char kChildVariable[] = "QUARN_APP_INTEGRITY_CHILD";

// Registers a test only in a child run of this binary.
struct ChildTest {
    ChildTest(const char* suite, const char* name, void (*body)()) {
        if (std::getenv(kChildVariable) == nullptr) return;
        class Body : public ::testing::Test {
        public:
            explicit Body(void (*f)()) : mF(f) {}
            void TestBody() override { mF(); }

        private:
            void (*mF)();
        };
        ::testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                                [body]() -> ::testing::Test* { return new Body(body); });
    }
};
#define APP_INTEGRITY_CHILD_TEST(suite, name)                                         \
    static void Child_##suite##_##name();                                             \
    static ChildTest sChild_##suite##_##name(#suite, #name, &Child_##suite##_##name); \
    static void Child_##suite##_##name()

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

void makeFolder(const std::string& path, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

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
        for (size_t end; (end = line.find('\x1f', start)) != std::string::npos; start = end + 1)
            fields.push_back(line.substr(start, end - start));
        lines.push_back(std::move(fields));
    }
    return lines;
}

// The folders of a machine under one folder every user can enter; the machine root's name holds
// a quote and a command, so a path that leaves its quoting shows.
struct Machine {
    Quarn::Test::TempDir dir{"app-integrity"};
    std::string root = dir / "root it's; touch PWNED";
    std::string home = dir / "home";
    std::string install = dir / "install";
    Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", root};
    Quarn::Test::ScopedEnv homeVariable{"HOME", home};
    Quarn::Test::ScopedEnv dataHome{"XDG_DATA_HOME", nullptr};
    Quarn::Test::ScopedEnv configHome{"XDG_CONFIG_HOME", nullptr};
    Machine() {
        ::chmod(dir.path().c_str(), 0755);
        makeFolder(root, 0755);
        makeFolder(home, 0755);
        makeFolder(install, 0755);
    }
    // The program files the check requires, as plain files.
    void installExecutables(const std::vector<std::string>& names) const {
        for (const auto& name : names) makeFile(install + "/" + name, 0755, "#!/bin/sh\n");
    }
    bool pwned() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            if (entry.path().filename() == "PWNED") return true;
        return ::access("PWNED", F_OK) == 0;
    }
};

struct Singletons {
    Singletons() : config(vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create()) {
        vel::foundation::utils::Singleton<vel::services::platform::AuthRaiser>::create();
    }
    ~Singletons() {
        detail::resetSeams();
        vel::foundation::utils::Singleton<vel::services::platform::AuthRaiser>::destroy();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }
    void set(const std::string& key, bool value) { config.set<bool>(key, value, vel::config::ConfigScope::App); }
    std::vector<vel::foundation::TelemetryEvent> events(const std::string& taxonomy) const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : services.telemetry.events())
            if (event.getTaxonomy() == taxonomy) found.push_back(event);
        return found;
    }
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
        calls.push_back(argv);
        if (cancel) return Broker::spawn({"/bin/sh", "-c", "exit 126"}, capture, started);
        return Broker::spawn(std::vector<std::string>(argv.begin() + 1, argv.end()), capture, started);
    }
};

struct BrokerInstalled {
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    BrokerInstalled() { privilege::setBroker(broker); }
    ~BrokerInstalled() { privilege::setBroker(nullptr); }
};

// The child's machine comes from the parent's environment; the walker in its install folder is a
// script that records its arguments in "walker.log" next to that folder.
std::string walkerLog() { return vel::platform::installFolder() + "/../calls/walker.log"; }

APP_INTEGRITY_CHILD_TEST(AppIntegrityAsUser, ARootOwnedFileIsReportedAndTheTreeRepairedInOneRun) {
    ASSERT_NE(::geteuid(), 0u);
    Singletons s;
    BrokerInstalled b;
    const std::string shared = detail::getSharedRoot();
    detail::checkAllUsersPermissions(shared, detail::sharedExclusions(), true);
    const auto infos = s.events("appintegrity.paths.info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].getParams(),
              (nlohmann::json{{"path", shared + "/secret"}, {"readAccess", false}, {"writeAccess", false}}));
    EXPECT_EQ(s.lines(LogSeverity::ERROR),
              std::vector<std::string>{"App integrity, path does not have all users perms: [" + shared +
                                       "/secret][false][false]"});
    ASSERT_EQ(b.broker->calls.size(), 1u);
    const auto runs = fieldLines(Quarn::Test::ReadFile(walkerLog()));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{"--below", vel::platform::machineRoot(), "--exclude", ".temp", "--exclude",
                                        "backgroundservice.ini", "--exclude", "backgroundagent.ini", shared}));
    EXPECT_TRUE(s.events("appintegrity.paths.error").empty());
}

// Only a file under ".temp" and the port files lack rights: nothing while the staging folder is
// restricted; the staged file once it is not.
APP_INTEGRITY_CHILD_TEST(AppIntegrityAsUser, TheStagingFolderAndThePortFilesAreLeftOut) {
    Singletons s;
    const std::string tree = vel::platform::machineRoot() + "/staging-tree";
    EXPECT_FALSE(detail::checkPermissions(tree, detail::sharedExclusions()));
    s.set("app.restrictStagingFolder", false);
    const auto found = detail::checkPermissions(tree, detail::sharedExclusions());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, tree + "/.temp/staged");
    EXPECT_FALSE(found->readAccess);
    EXPECT_FALSE(found->writeAccess);
}

APP_INTEGRITY_CHILD_TEST(AppIntegrityAsUser, ACancelledRepairIsReportedWithTheAuthorizationsStatus) {
    Singletons s;
    BrokerInstalled b;
    b.broker->cancel = true;
    const std::string shared = detail::getSharedRoot();
    EXPECT_FALSE(detail::setAllUsersPerm(shared, detail::sharedExclusions(), true));
    const auto errors = s.events("appintegrity.paths.error");
    ASSERT_EQ(errors.size(), 1u);
    const auto& params = errors[0].getParams();
    EXPECT_EQ(params.at("emsg"), "Set all users perm path failed");
    EXPECT_EQ(params.at("path"), shared);
    EXPECT_EQ(params.at("canceled"), true);
    EXPECT_EQ(params.at("code"), "-60006");
    EXPECT_EQ(params.at("codeType"), "auth");
    EXPECT_NE(params.at("estr").get<std::string>().find("auth-status: [-60006]"), std::string::npos);
    const std::vector<std::string> keys = {"emsg", "path", "estr", "canceled", "code", "codeType"};
    EXPECT_EQ(params.size(), keys.size());
    ASSERT_EQ(s.lines(LogSeverity::ERROR).size(), 1u);
    EXPECT_TRUE(s.lines(LogSeverity::ERROR)[0].starts_with("Verify path failed on chmod error: ["));
}

// The parent: the machine as root made it, the child's findings as user 65534.
TEST(AppIntegrityPermissions, AnotherUsersFindingsGoToOneQuotedRunOfTheWalker) {
    if (::geteuid() != 0) GTEST_SKIP() << "makes files of root's for another user";
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    Machine m;
    Singletons s;
    const std::string shared = detail::getSharedRoot();
    makeFolder(vel::platform::sharedFolder(), 01777);
    makeFolder(shared, 0777);
    makeFile(shared + "/secret", 0600);
    makeFolder(shared + "/.temp", 0777);
    makeFile(shared + "/.temp/staged", 0600);
    makeFile(shared + "/backgroundservice.ini", 0644);
    makeFile(shared + "/backgroundagent.ini", 0644);
    const std::string staging = m.root + "/staging-tree";
    makeFolder(staging + "/.temp", 0777);
    makeFile(staging + "/.temp/staged", 0600);
    makeFile(staging + "/backgroundagent.ini", 0644);
    ::chmod(staging.c_str(), 0777);
    makeFolder(m.dir / "calls", 0777);
    namespace launchd = vel::platform::launchd;
    makeFile(m.install + "/quarn-permission-repair", 0755,
             "#!/bin/sh\nprintf '%s\\037' \"$@\" >> " + launchd::shellQuote(m.dir / "calls/walker.log") +
                     "\nprintf '\\n' >> " + launchd::shellQuote(m.dir / "calls/walker.log") + "\n");
    ASSERT_EQ(::chown(m.home.c_str(), 65534, 65534), 0);

    const auto result = nobody.Run({"/usr/bin/env", std::string(kChildVariable) + "=1", "TMPDIR=/tmp",
                                    "QUARN_MACHINE_ROOT=" + m.root, "HOME=" + m.home, "QUARN_INSTALL_DIR=" + m.install,
                                    nobody.program(), "--gtest_filter=AppIntegrityAsUser.*"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    for (const char* name :
         {"ARootOwnedFileIsReportedAndTheTreeRepairedInOneRun", "TheStagingFolderAndThePortFilesAreLeftOut",
          "ACancelledRepairIsReportedWithTheAuthorizationsStatus"})
        EXPECT_NE(result.out.find(std::string("[       OK ] AppIntegrityAsUser.") + name), std::string::npos)
                << name << "\n"
                << result.out << result.err;
    EXPECT_FALSE(m.pwned());
}

// As root the command runs without a broker, through the real tool in the build's install folder.
TEST(AppIntegrityRepair, TheToolOpensTheSharedTreeAndLeavesWhatItMustAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated road runs the shell itself only as root";
    Machine m;
    Singletons s;
    Quarn::Test::ScopedEnv buildInstall("QUARN_INSTALL_DIR", nullptr);
    const std::string shared = detail::getSharedRoot();
    makeFolder(vel::platform::sharedFolder(), 01777);
    makeFolder(shared, 0700);
    const std::string odd = shared + "/it's; touch PWNED";
    makeFile(odd, 0600);
    makeFile(m.dir / "outside", 0600);
    ASSERT_EQ(::symlink((m.dir / "outside").c_str(), (shared + "/link").c_str()), 0);
    makeFolder(shared + "/.temp", 0700);
    makeFile(shared + "/.temp/staged", 0600);
    makeFile(shared + "/backgroundservice.ini", 0644);
    makeFile(shared + "/backgroundagent.ini", 0644);

    EXPECT_TRUE(detail::setAllUsersPerm(shared, detail::sharedExclusions(), true));
    EXPECT_EQ(modeOf(shared), 0777u);
    EXPECT_EQ(modeOf(odd), 0666u);
    EXPECT_EQ(modeOf(m.dir / "outside"), 0600u);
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
    if (::geteuid() != 0) {
        EXPECT_EQ(s.events("appintegrity.paths.info").size(), 0u) << "the owner has every right already";
    }
    EXPECT_TRUE(detail::setAllUsersPerm(user, {}, false));
    EXPECT_EQ(modeOf(user + "/ImageCache/art"), 0666u);
    EXPECT_TRUE(b.broker->calls.empty());
}

// A recording service control: every call, in order, with its arguments.
struct RecordingServiceControl {
    std::vector<std::string> calls;
    ServiceStatus status = ServiceStatus::Stopped;
    std::string agentError;
    detail::Seams seams() {
        detail::Seams recorded;
        recorded.validateAgentInstalled = [this](const std::string& label, const std::string& program,
                                                 const std::string&, const std::vector<std::string>& services) {
            std::string call = "agent " + label + " " + program;
            for (const auto& name : services) call += " " + name;
            calls.push_back(call);
            return agentError.empty() ? detail::TextResult(vel::makeOk()) : vel::makeError(agentError);
        };
        recorded.validateDaemonInstalled = [this](const std::string& label, const std::string& program,
                                                  const std::string&) {
            calls.push_back("daemon " + label + " " + vel::fs::fileName(program));
            return detail::TextResult(vel::makeOk());
        };
        recorded.getServiceStatus = [this](const std::string& label, ServiceStatus& out) {
            calls.push_back("status " + label);
            out = status;
            return true;
        };
        recorded.startService = [this](const std::string& label, const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds timeout) {
            calls.push_back("start " + label + " " + std::to_string(arguments.size()) + " " +
                            std::to_string(timeout.count()));
            return detail::TextResult(vel::makeOk());
        };
        recorded.startServiceAsExe = [this](const std::string& label) {
            calls.push_back("startAsExe " + label);
            return detail::TextResult(vel::makeOk());
        };
        recorded.freeAuthorization = [this] { calls.push_back("free"); };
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
    m.installExecutables({"QuarnBackgroundService", "QuarnCefSubProcess", "Ambrel"});
    RecordingServiceControl control;
    detail::setSeams(control.seams());
    auto result = AppIntegrity::verify();
    ASSERT_TRUE(result.isError());
    const AppIntegrity::AppIntegrityError error = result.unwrapErrorUnchecked();
    EXPECT_EQ(error.type, AppIntegrity::AppIntegrityErrorType::ExecutablesValidation);
    const std::string start =
            "executables validation, error: [missed file [" + m.install + "/QuarnBackgroundAgent], debug-search: [";
    EXPECT_TRUE(error.message.starts_with(start)) << error.message;
    EXPECT_TRUE(error.message.ends_with("]]")) << error.message;
    const std::string note = error.message.substr(start.size(), error.message.size() - start.size() - 2);
    EXPECT_TRUE(note.starts_with("not found in [") || note.ends_with("QuarnBackgroundAgent") ||
                note.starts_with("main bundle path, error: ["))
            << note;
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
    const std::vector<Row> rows = {
            {ServiceStatus::Running, false, false, "", ""},
            {ServiceStatus::Stopped, false, false, "", "start " + bgs + " 0 15000"},
            {ServiceStatus::Stopped, true, true, "boom", "startAsExe " + bgs},
            {ServiceStatus::NotInstalled, false, false, "", "start " + bgs + " 0 15000"},
    };
    for (const auto& row : rows) {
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
        EXPECT_TRUE(result.isOk()) << (result.isError() ? result.peekErrorUnchecked().message : "");
        const std::string agentFolder = vel::apps::utils::getBackgroundAgentDir();
        std::vector<std::string> expected = {"schemes",
                                             "agent com.quarn.app.backgroundAgent " + agentFolder +
                                                     "/QuarnBackgroundAgent" + (row.zel ? " quarn.ambrel.zel" : ""),
                                             "daemon " + bgs + " QuarnBackgroundService", "status " + bgs};
        if (!row.start.empty()) expected.push_back(row.start);
        expected.push_back("free");
        EXPECT_EQ(control.calls, expected) << static_cast<int>(row.status);
        const auto warnings = s.lines(LogSeverity::WARN);
        const bool warned = std::find(warnings.begin(), warnings.end(),
                                      "BGA install validation failed, error: [boom]") != warnings.end();
        EXPECT_EQ(warned, !row.agentError.empty());
    }
}

}  // namespace
