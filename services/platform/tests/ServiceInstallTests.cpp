#include "ServiceJobFixture.h"

#include <vel/foundation/process/ProcessUtils.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/platform/launchd/Tools.h>

#include <dirent.h>
#include <unistd.h>

using namespace vel::services::platform;
using namespace quarn_platform_test;
namespace plist = vel::platform::plist;
namespace launchd = vel::platform::launchd;
using SCM = ServiceControlManager;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const std::string kAgent = "com.quarn.app.backgroundAgent";
const std::string kDaemon = "com.quarn.app.backgroundservice";

struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

std::string error(const TextResult& result) { return result.isError() ? result.peekErrorUnchecked() : "ok"; }

}  // namespace

TEST(ServiceInstall, AgentUnitVerifiesAndIsRewrittenOnlyWhenStale) {
    JobFixture f;
    const std::vector<std::string> services = {"com.quarn.one", "com.quarn.two"};
    ASSERT_EQ(error(SCM::validateAgentInstalled(kAgent, f.program.path, "1.0", services)), "ok");
    const std::string unit = SCM::getAgentPlistPath(kAgent);
    EXPECT_EQ(unit, f.root / "lib/systemd/user/" + kAgent + ".service");
    if (!Quarn::Test::FindTool("systemd-analyze").empty()) {
        ASSERT_EQ(::mkdir((f.root / "run").c_str(), 0700), 0);
        const auto verify = Quarn::Test::RunShell("XDG_RUNTIME_DIR=" + launchd::shellQuote(f.root / "run") +
                                                  " systemd-analyze --user verify " + launchd::shellQuote(unit));
        EXPECT_TRUE(verify.ok()) << verify.err;
        EXPECT_EQ(verify.out + verify.err, "");
    }
    EXPECT_TRUE(entries(f.root / "tmp").empty());

    const struct stat first = statOf(unit);
    ASSERT_EQ(error(SCM::validateAgentInstalled(kAgent, f.program.path, "1.0", services)), "ok");
    const struct stat second = statOf(unit);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
    EXPECT_TRUE(f.stubs.calls().empty());

    // Someone else's version in the file: written again with ours.
    std::string text = Quarn::Test::ReadFile(unit);
    text.replace(text.find("X-ProgramVersion=1.0"), 20, "X-ProgramVersion=0.9");
    Quarn::Test::WriteFile(unit, text);
    ASSERT_EQ(error(SCM::validateAgentInstalled(kAgent, f.program.path, "1.0", services)), "ok");
    EXPECT_NE(Quarn::Test::ReadFile(unit).find("X-ProgramVersion=1.0\n"), std::string::npos);
    EXPECT_TRUE(entries(f.root / "tmp").empty());
    EXPECT_EQ(f.events(), (std::vector<std::string>{"agent.install.run", "agent.install.run", "agent.install.run"}));
}

TEST(ServiceInstall, VerificationTexts) {
    const std::string program = "/opt/quarn/bin/agent";
    const plist::Dictionary base = {{"Program", program}, {"ProgramVersion", std::string("7")}};
    auto with = [&](std::initializer_list<std::pair<const std::string, plist::Object>> extra) {
        plist::Dictionary values = base;
        for (const auto& [key, value] : extra) values[key] = value;
        return values;
    };
    const plist::Dictionary yesYes = {{"a", true}, {"b", true}};
    struct Case {
        plist::Dictionary values;
        std::vector<std::string> names;
        std::string expected;
    };
    const std::vector<Case> cases = {
            {base, {}, "ok"},
            {with({{"KeepAlive", true}, {"Label", std::string("other")}}), {}, "ok"},
            {with({{"Program", std::string("/opt/quarn/./x/../bin/agent")}}), {}, "ok"},
            {with({{"Program", std::string("/opt/Quarn/bin/agent")}}),
             {},
             "current program path does not match expected: [/opt/Quarn/bin/agent] [/opt/quarn/bin/agent]"},
            {with({{"ProgramVersion", std::string("8")}}),
             {},
             "current program version does not match expected: [8] [7]"},
            {{{"Program", program}}, {}, "no key in plist [ProgramVersion]"},
            {with({{"Program", std::string()}}), {}, "empty value for key [Program]"},
            {base, {"a"}, "no MachServices key in plist"},
            {with({{"MachServices", std::string("a")}}), {"a"}, "MachServices is not a dictionary"},
            {with({{"MachServices", plist::Dictionary{}}}), {}, "plist has unexpected MachServices key"},
            {with({{"MachServices", yesYes}}), {"a"}, "MachServices count mismatch: plist has 2, expected 1"},
            {with({{"MachServices", yesYes}}), {"b", "a"}, "ok"},
            {with({{"MachServices", yesYes}}), {"a", "c"}, "service name not found in MachServices: [c]"},
            {with({{"MachServices", plist::Dictionary{{"a", std::string("true")}}}}),
             {"a"},
             "MachServices entry is not true: [a]"},
            {with({{"MachServices", plist::Dictionary{{"a", false}}}}), {"a"}, "MachServices entry is not true: [a]"},
    };
    for (const Case& c : cases) EXPECT_EQ(error(verifyLaunchdValues(c.values, program, "7", c.names)), c.expected);
    const auto mismatch = getPlistString({{"ProgramVersion", true}}, "ProgramVersion");
    ASSERT_TRUE(mismatch.isError());
    EXPECT_TRUE(mismatch.peekErrorUnchecked().starts_with("value type mismatch for key [ProgramVersion], ["));

    // The same through files: an empty service list in the unit, a unit that is missing or unreadable.
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "a.service",
                           "[Unit]\nX-ProgramVersion=7\nX-MachServices=\n[Service]\nExecStart=" + program + " -x\n");
    EXPECT_EQ(error(verifyLaunchdProgram(dir / "a.service", program, "7", {})),
              "plist has unexpected MachServices key");
    EXPECT_EQ(error(verifyLaunchdProgram(dir / "b.service", program, "7", {})),
              "plist not found: " + dir / "b.service");
    Quarn::Test::WriteFile(dir / "c.service", "garbage\n");
    EXPECT_EQ(error(verifyLaunchdProgram(dir / "c.service", program, "7", {})), "unable to read plist");
}

// The daemon's program runs as root, so its unit must be root's alone before anything starts it.
TEST(ServiceInstall, DaemonUnitOfAnotherUserIsRefusedThenReplaced) {
    QUARN_REQUIRE_ROOT_FOR_THE_SYSTEM_JOB();
    JobFixture f;
    ASSERT_EQ(error(SCM::validateDaemonInstalled(kDaemon, f.program.path, "1.0")), "ok");
    const std::string unit = SCM::getDaemonPlistPath(kDaemon);
    EXPECT_EQ(unit, f.root / "local/systemd/system/" + kDaemon + ".service");
    const Calls installs = f.stubs.calls("install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(installs[0].begin(), installs[0].begin() + 7),
              (std::vector<std::string>{"install", "-T", "-m", "0644", "-o", "root", "--"}));
    EXPECT_EQ(installs[0].back(), unit);
    EXPECT_EQ(statOf(unit).st_uid, 0u);
    EXPECT_EQ(statOf(unit).st_mode & 07777, 0644u);

    for (const auto& [uid, mode] : std::vector<std::pair<uid_t, mode_t>>{{65534, 0644}, {0, 0664}, {0, 0646}}) {
        ASSERT_EQ(::chown(unit.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(unit.c_str(), mode), 0);
        f.stubs.clearCalls();
        EXPECT_EQ(error(SCM::startService(kDaemon, {}, std::chrono::milliseconds(2000))),
                  "start, error: [invalid plist owner]");
        EXPECT_EQ(error(SCM::startServiceAsExe(kDaemon)), "start, error: [invalid plist owner]");
        EXPECT_TRUE(f.stubs.calls().empty());

        // Once with a copy already running as root outside the job: the reinstall stops the job
        // (waiting out its time-out for that copy), kills the copy, then installs.
        const pid_t running = uid == 65534 ? startProgram(f.program.path, {"300"}) : 0;
        if (running != 0) {
            ASSERT_TRUE(waitUntil([&] { return vel::foundation::process::isProcessRunning(f.program.path); }));
        }
        ASSERT_EQ(error(SCM::validateDaemonInstalled(kDaemon, f.program.path, "1.0")), "ok");
        Calls expected = {{"systemctl", "stop", "--", kDaemon + ".service"}};
        if (running != 0) expected.push_back({"kill", std::to_string(running)});
        const Calls calls = f.stubs.calls();
        ASSERT_EQ(calls.size(), expected.size() + 1);
        EXPECT_EQ(Calls(calls.begin(), calls.end() - 1), expected);
        EXPECT_EQ(calls.back()[0], "install");
        if (running != 0) {
            EXPECT_TRUE(isGone(running));
        }
        EXPECT_EQ(statOf(unit).st_uid, 0u);
        EXPECT_EQ(statOf(unit).st_mode & 07777, 0644u);
    }
}

TEST(ServiceInstall, LinksRedirectNothing) {
    QUARN_REQUIRE_ROOT_FOR_THE_SYSTEM_JOB();
    JobFixture f;
    Quarn::Test::WriteFile(f.root / "victim", "keep");
    // The old fixed temporary name, planted.
    ASSERT_EQ(::symlink((f.root / "victim").c_str(), (f.root / "tmp/" + kAgent + ".plist").c_str()), 0);
    ASSERT_EQ(error(SCM::validateAgentInstalled(kAgent, f.program.path, "1", {})), "ok");
    EXPECT_EQ(Quarn::Test::ReadFile(f.root / "victim"), "keep");

    // A link at the daemon's unit is replaced, never written through.
    const std::string daemonUnit = SCM::getDaemonPlistPath(kDaemon);
    ASSERT_EQ(::symlink((f.root / "victim").c_str(), daemonUnit.c_str()), 0);
    ASSERT_EQ(error(SCM::validateDaemonInstalled(kDaemon, f.program.path, "1")), "ok");
    EXPECT_TRUE(S_ISREG(statOf(daemonUnit).st_mode));
    EXPECT_EQ(Quarn::Test::ReadFile(f.root / "victim"), "keep");

    // A job folder that is a link: refused, and nothing lands or goes where it points.
    ASSERT_EQ(::mkdir((f.root / "elsewhere").c_str(), 0755), 0);
    Quarn::Test::WriteFile(f.root / "elsewhere/" + kAgent + ".service", "theirs");
    ASSERT_EQ(::rename((f.root / "lib/systemd/user").c_str(), (f.root / "old-user").c_str()), 0);
    ASSERT_EQ(::symlink((f.root / "elsewhere").c_str(), (f.root / "lib/systemd/user").c_str()), 0);
    f.stubs.clearCalls();
    const std::string refused = error(SCM::validateAgentInstalled(kAgent, f.program.path, "2", {}));
    EXPECT_TRUE(refused.starts_with("Agent install error: destination folder is reached through a link")) << refused;
    EXPECT_EQ(entries(f.root / "elsewhere"), std::vector<std::string>{kAgent + ".service"});
    EXPECT_EQ(Quarn::Test::ReadFile(f.root / "elsewhere/" + kAgent + ".service"), "theirs");
    EXPECT_TRUE(f.stubs.calls().empty());
    EXPECT_TRUE(entries(f.root / "tmp").size() == 1u);  // only the planted link
    EXPECT_EQ(f.events().back(), "agent.install.error");
}

// Every value reaches its tool as one argument through the real shell: nothing is run from a label.
TEST(ServiceInstall, QuotedValuesReachEveryToolAsOneArgument) {
    QUARN_REQUIRE_ROOT_FOR_THE_SYSTEM_JOB();
    JobFixture f;
    const std::string label = "it's; touch PWNED #";
    const std::string unit = label + ".service";
    ASSERT_NE(f.program.path.find(' '), std::string::npos);
    ASSERT_EQ(error(SCM::validateDaemonInstalled(label, f.program.path, "1")), "ok");
    ASSERT_EQ(error(SCM::startService(label, {"ignored"}, std::chrono::milliseconds(10000))), "ok");
    EXPECT_TRUE(SCM::stopService(label, std::chrono::milliseconds(10000)));
    ASSERT_EQ(error(SCM::disableDaemon(label)), "ok");
    ASSERT_EQ(error(SCM::disableAgent(label, "0")), "ok");
    EXPECT_TRUE(
            error(SCM::disableAgent(label, "0; touch PWNED")).starts_with("Unable to disable agent: 'invalid user id"));
    const Calls calls = f.stubs.calls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0][0], "install");
    EXPECT_EQ(calls[0].size(), 9u);
    EXPECT_TRUE(calls[0][7].ends_with("/" + unit)) << calls[0][7];
    EXPECT_EQ(calls[0][8], SCM::getDaemonPlistPath(label));
    const Calls expected = {{"systemctl", "enable", "--", unit},
                            {"systemctl", "stop", "--", unit},
                            {"systemctl", "daemon-reload"},
                            {"systemctl", "start", "--", unit},
                            {"systemctl", "stop", "--", unit},
                            {"systemctl", "disable", "--", unit},
                            {"systemctl", "--user", "--machine=root@", "disable", "--", unit}};
    EXPECT_EQ(Calls(calls.begin() + 1, calls.end()), expected);
    EXPECT_FALSE(vel::foundation::process::isProcessRunning(f.program.path));
    EXPECT_NE(::access("PWNED", F_OK), 0);
    EXPECT_NE(::access((f.root / "PWNED").c_str(), F_OK), 0);
}

TEST(ServiceInstall, ErrorReportsNameTheKindOfStatus) {
    vel::foundation::testing::RecordingServices services;
    struct Case {
        AuthRaiserError error;
        std::string code, codeType;
        bool canceled;
        vel::LogSeverity severity;
    };
    const std::vector<Case> cases = {
            {{"declined", -60006, std::nullopt}, "-60006", "auth", true, vel::LogSeverity::WARN},
            {{"denied", -60005, 1}, "-60005", "auth", false, vel::LogSeverity::ERROR},
            {{"exit", std::nullopt, 2}, "2", "exit", false, vel::LogSeverity::ERROR},
            {{"plain", std::nullopt, std::nullopt}, "-1", "unknown", false, vel::LogSeverity::ERROR},
    };
    for (const Case& c : cases) {
        services.logger.clear();
        reportServiceError("agent.install.error", "Agent install error", c.error);
        const auto event = services.telemetry.events().back();
        EXPECT_EQ(event.getTaxonomy(), "agent.install.error");
        EXPECT_EQ(event.getParams(), (nlohmann::json{{"emsg", "Agent install error"},
                                                     {"estr", c.error.message},
                                                     {"canceled", c.canceled},
                                                     {"code", c.code},
                                                     {"codeType", c.codeType}}));
        const auto lines = services.logger.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, c.severity);
        EXPECT_EQ(lines[0].message, c.error.message);
    }
}
