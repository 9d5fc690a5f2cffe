// The built QuarnDestager run from a staged tree as the update controller starts it: the client
// swapped, machine.ini written, and the suite's programs (python stubs that record their user
// and arguments) started as the console user.

#include "DestagerFixture.h"

#include <vel/apps/destager/DestagerApp.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using destager_test::Trees;
using Quarn::Test::RunCommand;

constexpr const char* kStubs[] = {"QuarnLaunchHelper", "QuarnDesktop", "QuarnBackgroundService"};

class DestagerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the destager gives the client to root";
        QUARN_REQUIRE_TOOL("python3");
        QUARN_REQUIRE_TOOL("zip");
        ASSERT_TRUE(RunCommand({"mkdir", "-p", out, home}).ok());
        ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
        for (const char* name : kStubs) {
            writeStub(trees.install + "/" + name, name);
            writeStub(trees.staged + "/" + name, name);
        }
        ASSERT_TRUE(RunCommand({"cp", QUARN_DESTAGER, trees.staged + "/QuarnDestager"}).ok());
        trees.zipStaged();
        Quarn::Test::ScopedEnv root("QUARN_MACHINE_ROOT", machine);
        iniPath = vel::PlatformUtils::getMachineIniPath();
        unitPath = vel::services::platform::ServiceControlManager::getDaemonPlistPath(vel::apps::kBgServiceLabel);
        ASSERT_TRUE(RunCommand({"mkdir", "-p", vel::fs::parentPath(iniPath)}).ok());
        Quarn::Test::WriteFile(iniPath,
                               "machine.updateAttemptCount=2\nmachine.telemetry.updateCorrelationId=abc\n"
                               "machine.updatePending=true\n");
    }

    void writeUnit() {
        vel::platform::plist::Dictionary values;
        values["Label"] = std::string(vel::apps::kBgServiceLabel);
        values["Program"] = trees.install + "/QuarnBackgroundService";
        values["ProgramVersion"] = std::string("1.0.0.0");
        std::string error;
        ASSERT_TRUE(RunCommand({"mkdir", "-p", vel::fs::parentPath(unitPath)}).ok());
        ASSERT_TRUE(vel::platform::launchd::writeJobFile(unitPath, values, vel::platform::launchd::JobDomain::System,
                                                         error))
                << error;
    }

    // Records its user id and its arguments as JSON, renamed into place whole.
    void writeStub(const std::string& path, const std::string& name) const {
        Quarn::Test::WriteFile(path, std::string("#!") + Quarn::Test::kPython +
                                             "\nimport json, os, sys\n"
                                             "tmp = os.path.join('" +
                                             out + "', '" + name +
                                             ".tmp')\n"
                                             "with open(tmp, 'w') as f:\n"
                                             "    json.dump([os.getuid(), sys.argv[1:]], f)\n"
                                             "os.rename(tmp, os.path.join('" +
                                             out + "', '" + name + "'))\n");
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }

    // The destager from the staged tree, with the console session of user 65534.
    Quarn::Test::CommandResult destage(const std::vector<std::string>& arguments) const {
        return RunCommand(destageCommand(arguments));
    }
    std::vector<std::string> destageCommand(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command{"env",
                                         "QUARN_MACHINE_ROOT=" + machine,
                                         "QUARN_INSTALL_DIR=" + trees.install,
                                         "HOME=" + home,
                                         "QUARN_TEST_SEAT_UID=65534",
                                         std::string("LD_PRELOAD=") + FAKE_SEAT,
                                         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                         trees.staged + "/QuarnDestager"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    }

    // What a stub recorded, once it is there; null when it never ran.
    nlohmann::json record(const std::string& name, std::chrono::seconds wait = std::chrono::seconds(30)) const {
        const std::string path = out + "/" + name;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            if (::access(path.c_str(), F_OK) == 0) return nlohmann::json::parse(Quarn::Test::ReadFile(path));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }
    void clearRecords() const { (void)RunShell("rm -f '" + out + "'/*"); }
    static Quarn::Test::CommandResult RunShell(const std::string& command) { return Quarn::Test::RunShell(command); }

    std::string log() const {
        return Quarn::Test::ReadFile(machine + "/var/lib/Quarnworks/Quarn app/Logs/QuarnDestager.log");
    }

    std::map<std::string, std::string> machineIni() const {
        std::map<std::string, std::string> values;
        for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(iniPath))) {
            const size_t equals = line.find('=');
            // The store keeps its keys lower-cased and its flags as 0 and 1.
            if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return values;
    }

    Trees trees;
    std::string machine = trees.dir / "machine";
    std::string out = trees.dir / "out";
    std::string home = trees.dir / "home";
    std::string iniPath;
    std::string unitPath;
};

TEST_F(DestagerProgram, ARealUpdateSwapsTheClientWritesTheResultAndStartsTheLaunchHelper) {
    writeUnit();
    const auto run = destage({" --launchHelperArgument=\"\""});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(RunCommand({"diff", "-r", "--no-dereference", trees.staged, trees.install}).out, "");
    EXPECT_EQ(RunCommand({"find", trees.install, "!", "-type", "l", "!", "-perm", "755"}).out, "");
    EXPECT_EQ(RunCommand({"stat", "-c", "%u:%g", trees.install}).out, "0:0\n");
    EXPECT_EQ(RunCommand({"readlink", trees.install + "/outside-link"}).out, trees.outside + "\n");
    EXPECT_EQ(RunCommand({"stat", "-c", "%a %u", trees.outside}).out, "600 65534\n");

    const auto ini = machineIni();
    EXPECT_EQ(ini.at("machine.destageresult"), "0");
    EXPECT_EQ(ini.at("machine.updateattemptcount"), "0");
    EXPECT_EQ(ini.count("machine.telemetry.updatecorrelationid") ? ini.at("machine.telemetry.updatecorrelationid") : "",
              "");
    EXPECT_EQ(ini.at("machine.updatepending"), "0");
    EXPECT_EQ(ini.at("machine.destageattended"), "1");
    EXPECT_TRUE(ini.count("machine.destageduration"));

    const auto helper = record("QuarnLaunchHelper");
    ASSERT_FALSE(helper.is_null());
    EXPECT_EQ(helper[0], 65534);
    EXPECT_EQ(helper[1], nlohmann::json::array({"--launchHelperArgument=\"\"\"\"", "-ktcuNoSkip"}));
    EXPECT_TRUE(record("QuarnDesktop", std::chrono::seconds(0)).is_null());
    EXPECT_TRUE(record("QuarnBackgroundService", std::chrono::seconds(0)).is_null());
}

// A command line it cannot take, and a machine without an installed client, end the destager
// before anything is written or started: no machine.ini change, no scheme handler, no log.
TEST_F(DestagerProgram, AWrongStartChangesNothing) {
    const std::string iniBefore = Quarn::Test::ReadFile(iniPath);
    const struct Row {
        std::vector<std::string> arguments;
        bool unit;
        int status;
        std::string said;  // the start of the first line on standard error
    } rows[] = {
            {{"--noclient"}, true, 2, "QuarnDestager: unknown option [--noclient]"},
            {{"-bogus"}, true, 2, "QuarnDestager: unknown option [-bogus]"},
            {{"bogusword"}, true, 2, "QuarnDestager: unexpected argument [bogusword]"},
            {{"-noclient", "bogusword"}, true, 2, "QuarnDestager: unexpected argument [bogusword]"},
            {{"--action=Repair"}, true, 2, "QuarnDestager: unknown action [Repair]"},
            {{"--mode=fast"}, true, 2, "QuarnDestager: unknown mode [fast]"},
            {{"--launchHelperArgument"}, true, 2, "QuarnDestager: [--launchHelperArgument] takes its value after '='"},
            {{}, false, 24, "QuarnDestager: the install location is unknown: the background service's unit ["},
            {{"--action=install"}, false, 24, "QuarnDestager: the install location is unknown"},
    };
    for (const Row& row : rows) {
        const std::string label = row.arguments.empty() ? "none" : row.arguments[0];
        clearRecords();
        ::unlink(unitPath.c_str());
        if (row.unit) writeUnit();
        const auto run = destage(row.arguments);
        EXPECT_EQ(run.status, row.status) << label << run.err;
        EXPECT_EQ(run.err.rfind(row.said, 0), 0u) << label << run.err;
        EXPECT_EQ(run.out, "") << label;
        EXPECT_EQ(Quarn::Test::ReadFile(iniPath), iniBefore) << label;
        EXPECT_EQ(log(), "") << label;
        EXPECT_FALSE(std::filesystem::exists(home + "/.config/mimeapps.list")) << label;
        for (const char* name : kStubs) EXPECT_TRUE(record(name, std::chrono::seconds(0)).is_null()) << label << name;
    }
}

TEST_F(DestagerProgram, TheLaunchHelperGetsItsArgumentsByTheCommandLine) {
    writeUnit();
    const struct Row {
        std::vector<std::string> arguments;
        std::vector<std::string> helper;
    } rows[] = {
            {{}, {"-ktcuNoSkip"}},
            {{" --launchHelperArgument=\"true\""}, {"--launchHelperArgument=\"\"true\"\"", "-ktcuNoSkip"}},
            {{"-noclient"}, {"-noclient", "-ktcuNoSkip"}},
            {{"/noclient"}, {"-noclient", "-ktcuNoSkip"}},
            {{"--launchHelperArgument=", "--mode=luna"}, {"-ktcuNoSkip"}},
    };
    for (const Row& row : rows) {
        const std::string label = row.arguments.empty() ? "none" : row.arguments[0];
        clearRecords();
        const auto run = destage(row.arguments);
        EXPECT_EQ(run.status, 0) << label << run.err;
        const auto helper = record("QuarnLaunchHelper");
        ASSERT_FALSE(helper.is_null()) << label;
        EXPECT_EQ(helper[0], 65534) << label;
        EXPECT_EQ(helper[1], nlohmann::json(row.helper)) << label;
        EXPECT_EQ(machineIni().at("machine.destageresult"), "0") << label;
    }
}

TEST_F(DestagerProgram, AFailedAttendedUpdateOpensTheDesktopClientWithTheError) {
    writeUnit();
    // A file the copy cannot take: it fails part of the way.
    ASSERT_TRUE(RunCommand({"mkfifo", trees.staged + "/Resources/pipe"}).ok());
    const std::string before = Trees::digests(trees.install);
    const auto run = destage({});
    EXPECT_EQ(run.status, 0);
    const std::string result = machineIni().at("machine.destageresult");
    EXPECT_EQ(result, "6");
    EXPECT_EQ(Trees::digests(trees.install), before);
    const auto desktop = record("QuarnDesktop");
    ASSERT_FALSE(desktop.is_null());
    EXPECT_EQ(desktop[0], 65534);
    EXPECT_EQ(desktop[1], nlohmann::json::array({"-updateDestagerError=\"6\""}));
    EXPECT_EQ(machineIni().at("machine.updateattemptcount"), "2");
    EXPECT_EQ(machineIni().at("machine.telemetry.updatecorrelationid"), "abc");
    const auto attended = destager_test::decodeRecords(machineIni().at("machine.destageerrors"));
    ASSERT_FALSE(attended.empty());
    EXPECT_EQ(attended.back()["ecod"], "UPEC-2203");
    EXPECT_EQ(attended.back()["ctx"], "attended");
    EXPECT_EQ(attended.back()["uuid"], "abc");
    EXPECT_EQ(attended.back()["attempt"], "2");

    // Unattended, the same failure starts nothing: the suite stays stopped.
    clearRecords();
    EXPECT_EQ(destage({"-noclient"}).status, 0);
    EXPECT_EQ(machineIni().at("machine.destageresult"), "6");
    const auto background = destager_test::decodeRecords(machineIni().at("machine.destageerrors"));
    ASSERT_GT(background.size(), attended.size());
    EXPECT_EQ(background.back()["ecod"], "UPEC-2203");
    EXPECT_EQ(background.back()["ctx"], "background");
    for (const char* name : kStubs) EXPECT_TRUE(record(name, std::chrono::seconds(1)).is_null()) << name;
    EXPECT_NE(log().find("Background update attempt failed, not relaunching"), std::string::npos);
    EXPECT_EQ(Trees::digests(trees.install), before);
}

TEST_F(DestagerProgram, AsRootWithoutAConsoleUserTheLaunchHelperIsNotStarted) {
    writeUnit();
    auto command = destageCommand({});
    command.erase(std::remove(command.begin(), command.end(), std::string("QUARN_TEST_SEAT_UID=65534")), command.end());
    EXPECT_EQ(RunCommand(command).status, 0);
    EXPECT_EQ(machineIni().at("machine.destageresult"), "0");
    EXPECT_EQ(Trees::digests(trees.install), Trees::digests(trees.staged));
    EXPECT_TRUE(record("QuarnLaunchHelper", std::chrono::seconds(1)).is_null());
    EXPECT_NE(log().find("INFO    \t(vel::apps::{anonymous}::relaunch)\tNo console user to start the launch helper as"),
              std::string::npos)
            << log();
}

// The install location's file system fills up during the copy: a real ENOSPC, in a 2 MB tmpfs of
// a mount namespace of the test's own.
TEST_F(DestagerProgram, ACopyThatRunsOutOfSpaceLeavesTheInstalledClient) {
    QUARN_REQUIRE_TOOL("unshare");
    writeUnit();
    const std::string opt = trees.dir / "opt";
    const std::string seed = trees.dir / "opt-seed";
    ASSERT_EQ(::rename(opt.c_str(), seed.c_str()), 0);
    ASSERT_EQ(::mkdir(opt.c_str(), 0755), 0);
    Quarn::Test::WriteFile(trees.staged + "/big.dat", std::string(3 << 20, 'b'));
    const std::string before = Trees::digests(seed + "/Quarn app");
    const auto quote = [](const std::string& text) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    };
    std::string run;
    for (const std::string& word : destageCommand({})) run += quote(word) + " ";
    const std::string script = "mount -t tmpfs -o size=2m tmpfs " + quote(opt) + " && cp -a " + quote(seed + "/.") +
                               " " + quote(opt) + " && " + run + "; cd " + quote(trees.install) +
                               " && find . -type f -print0 | sort -z | xargs -0 sha256sum > " +
                               quote(out + "/digests") + "; ls -A " + quote(opt) + " > " + quote(out + "/listing");
    const auto result = RunCommand({"unshare", "-m", "/bin/sh", "-c", script});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Quarn::Test::ReadFile(out + "/digests"), before);
    EXPECT_EQ(Quarn::Test::ReadFile(out + "/listing"), "Quarn app\n");
    EXPECT_EQ(machineIni().at("machine.destageresult"), "6");
    const std::string log = this->log();
    EXPECT_NE(log.find("Old client version restored"), std::string::npos);
    const size_t at = log.find("UPEC-2203: Failed to copy staged");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // The standard library's file copy reports the full file system as an I/O error.
    EXPECT_NE(line.find("code[3]"), std::string::npos) << line;
    const auto desktop = record("QuarnDesktop");
    ASSERT_FALSE(desktop.is_null());
    EXPECT_EQ(desktop[0], 65534);
    EXPECT_EQ(desktop[1], nlohmann::json::array({"-updateDestagerError=\"6\""}));
}

// Without the service's unit the install location is unknown: the destager says so and ends with
// 24 before it writes anything (the machine settings keep what they held).
TEST_F(DestagerProgram, WithoutTheServiceUnitNothingIsDestagedOrStarted) {
    const std::string before = Trees::digests(trees.install);
    const std::string iniBefore = Quarn::Test::ReadFile(iniPath);
    const auto run = destage({"-noclient"});
    EXPECT_EQ(run.status, 24);
    EXPECT_EQ(Quarn::Test::ReadFile(iniPath), iniBefore);
    EXPECT_EQ(Trees::digests(trees.install), before);
    for (const char* name : kStubs) EXPECT_TRUE(record(name, std::chrono::seconds(1)).is_null()) << name;
}

// An install or repair starts the service afterwards: its failures are the result and the exit.
TEST(DestagerRepair, TheServiceStartStatusIsTheResult) {
    if (::geteuid() != 0) GTEST_SKIP() << "the swap gives the client to root";
    QUARN_REQUIRE_TOOL("zip");
    for (int status = 0; status <= 6; ++status) {
        Trees trees;
        trees.zipStaged();
        Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", trees.dir / "machine"};
        Quarn::Test::ScopedEnv installDir{"QUARN_INSTALL_DIR", trees.install};
        vel::foundation::testing::RecordingServices services;
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        int asked = 0;
        vel::apps::setBgServiceStarter([&] {
            ++asked;
            return static_cast<vel::apps::ServiceStartStatus>(status);
        });
        vel::apps::DestagerArgs args;
        args.action = vel::apps::DestageAction::Repair;
        const auto result =
                vel::apps::runDestage(args, {trees.install, vel::fs::Path(trees.staged + "/QuarnDestager")});
        vel::apps::setBgServiceStarter({});
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
        EXPECT_EQ(static_cast<int>(result), status == 0 ? 0 : 35 + status) << status;
        EXPECT_EQ(vel::apps::exitCodeFor(args, result), status == 0 ? 0 : 35 + status) << status;
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(Trees::digests(trees.install), Trees::digests(trees.staged));
    }
    vel::apps::DestagerArgs update;
    EXPECT_EQ(vel::apps::exitCodeFor(update, vel::apps::DestagingResult::ServiceNotInstalled), 0);
}

TEST(DestagerArguments, ValuesKeepTheirQuotesAndUnknownOnesAreIgnored) {
    const struct Row {
        std::vector<const char*> argv;
        vel::apps::DestageAction action;
        bool attended;
        std::string value;
    } rows[] = {
            {{}, vel::apps::DestageAction::Update, true, ""},
            {{" --launchHelperArgument=\"true\"\t"}, vel::apps::DestageAction::Update, true, "\"true\""},
            {{"--launchHelperArgument=\"\""}, vel::apps::DestageAction::Update, true, "\"\""},
            {{"--launchHelperArgument=a=b"}, vel::apps::DestageAction::Update, true, "a=b"},
            {{"--action=install", "", "  "}, vel::apps::DestageAction::Install, true, ""},
            {{"--action=repair", "-noclient"}, vel::apps::DestageAction::Repair, false, ""},
            {{"--action=Repair", "--noclient", "-unknown"}, vel::apps::DestageAction::Update, true, ""},
            {{"/noclient", "--mode=luna", "-no-desktop-shortcut"}, vel::apps::DestageAction::Update, false, ""},
    };
    for (const Row& row : rows) {
        std::vector<char*> argv{const_cast<char*>("QuarnDestager")};
        for (const char* argument : row.argv) argv.push_back(const_cast<char*>(argument));
        const auto args = vel::apps::parseDestagerArgs(static_cast<int>(argv.size()), argv.data());
        const std::string label = row.argv.empty() ? "none" : row.argv[0];
        EXPECT_EQ(args.action, row.action) << label;
        EXPECT_EQ(args.attended, row.attended) << label;
        EXPECT_EQ(args.launchHelperArgument, row.value) << label;
    }
}

}  // namespace
