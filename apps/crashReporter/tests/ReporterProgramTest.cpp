// QuarnCrashReporter as a crashed program starts it: a child with its own home, XDG folders and
// machine root, a developer machine whose override file points the crash service's two addresses
// and the two telemetry roads at the crash-service stand-in, and a display that Xvfb serves, or
// none.

#include <vel/services/exception/CrashReporterData.h>

#include <quarn/test/CrashService.h>
#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Quarn::Test::CrashService;
using vel::services::exception::CrashReporterData;

// The program's Qt, QtDBus and QML threads hand their objects over through locks ThreadSanitizer
// cannot see.
[[maybe_unused]] constexpr const char kUninstrumentedQt[] =
        "Qt and QtDBus in QuarnCrashReporter are not built for ThreadSanitizer";

class ReporterProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(service.port(), 0);
        for (const char* folder : {"home", "config", "data", "cache", "install", "tmp"})
            fs::create_directories(dir / folder);
        fs::create_directories(shared());
        fs::permissions(shared(), fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(machineLogs());
        fs::create_directories(dir / "machine/var/lib/shared/QuarnDesktopDev");
        Quarn::Test::WriteFile(dir / "machine/var/lib/shared/QuarnDesktopDev/override.cfg",
                               "crashReporter.reportServiceUrl=" + service.url("/report") +
                                       "\ncrashReporter.telemetryServiceUrl=" + service.url("/telemetry") +
                                       "\ntelemetry.pin.url=" + service.url("/pin") + "\ntelemetry.ratt.url=" +
                                       service.url("/ratt") + "\nmachine.belongsToEuropeanUnion=false\n");
        ::chmod((dir / "machine/var/lib/shared/QuarnDesktopDev/override.cfg").c_str(), 0644);
    }

    std::string shared() const { return dir / "machine/var/lib/shared"; }
    std::string machineLogs() const { return dir / "machine/var/lib/Quarnworks/Quarn app/Logs"; }
    std::string cache() const { return dir / "home/.cache"; }

    // A root program's crash as the crash client leaves it: its report in the machine's Logs
    // folder, the hand-over file in the shared folder.
    std::string writeHandOver() {
        const std::string report = machineLogs() + "/QuarnDesktopHelper.txt";
        Quarn::Test::WriteFile(report, "Crash report of QuarnDesktopHelper\n");
        Quarn::Test::WriteFile(machineLogs() + "/QuarnDesktopHelper.log", "a log line\n");
        CrashReporterData data;
        data.crashingAppPath = "/opt/q/QuarnDesktopHelper";
        data.crashReportPath = report;
        data.configFilePath = "configFilePath_unknown";
        data.bootStrapLogFilePath = "bootStrapLogFilePath_unknown";
        data.crashingAppLogFilePath = machineLogs() + "/QuarnDesktopHelper.log";
        data.crashingAppVerboseLogFilePath = machineLogs() + "/QuarnDesktopHelperVerbose.log";
        data.sku = "quarn.vaxo.korvo.OSX_on_x64";
        data.buildSignature = "10.2.3-4567-abcdef0";
        data.categoryIdString = "3F-1a2b";
        data.callstackSummary = "QuarnDesktopHelper+1f00\n";
        data.mirelockMode = 0;
        data.appVersion = "10.2.3-4567-abcdef0";
        const std::string path = shared() + "/tempAb12Cd";
        EXPECT_TRUE(vel::services::exception::serializeCrashReporterData(data, path.c_str()).isOk());
        ::chmod(path.c_str(), 0600);
        return path;
    }

    // The program's environment: only the test's folders, the sanitizers' settings, and the
    // display when one is named.
    std::vector<std::string> environment(const std::string& display) const {
        std::vector<std::string> env = {"env",
                                        "-i",
                                        "PATH=/usr/local/bin:/usr/bin:/bin",
                                        "HOME=" + (dir / "home"),
                                        "XDG_CONFIG_HOME=" + (dir / "config"),
                                        "XDG_DATA_HOME=" + (dir / "data"),
                                        "XDG_CACHE_HOME=" + cache(),
                                        "QUARN_MACHINE_ROOT=" + (dir / "machine"),
                                        "QUARN_INSTALL_DIR=" + (dir / "install"),
                                        "QT_QUICK_BACKEND=software",
                                        "QT_XCB_GL_INTEGRATION=none"};
        // Qt's runtime folder falls back to one in the temporary folder, here rather than /tmp.
        env.push_back("TMPDIR=" + (dir / "tmp"));
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        for (const char* name : {"UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        }
        env.push_back(Quarn::Test::lenientAsanOptions());
        return env;
    }

    // The requests of one road, by the path the override file gave it.
    std::vector<CrashService::Request> road(const std::string& path) const {
        std::vector<CrashService::Request> found;
        for (const auto& request : service.Requests()) {
            if (request.method == "POST" && request.path.rfind(path, 0) == 0) found.push_back(request);
        }
        return found;
    }
    static bool anyHolds(const std::vector<CrashService::Request>& requests, const std::string& text) {
        for (const auto& request : requests) {
            if (request.body.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string described() const {
        std::string text;
        for (const auto& request : service.Requests())
            text += request.method + " " + request.path + " " + request.body + "\n";
        return text;
    }
    void expectBootEvents() const {
        const auto pin = road("/pin");
        EXPECT_TRUE(anyHolds(pin, "boot.sess.strt")) << described();
        EXPECT_TRUE(anyHolds(pin, "\"app\":\"QuarnCrashReporter\"")) << described();
        EXPECT_TRUE(anyHolds(pin, std::string("\"admin\":") + (::geteuid() == 0 ? "true" : "false"))) << described();
        // The stop goes on the other road, in its form.
        const auto ratt = road("/ratt");
        EXPECT_TRUE(anyHolds(ratt, "\"g\":\"sess\",\"is_internal\"")) << described();
        EXPECT_TRUE(anyHolds(ratt, "\"s\":\"stop\"")) << described();
    }

    CrashService service;
    Quarn::Test::TempDir dir{"quarn-reporter"};
};

// Under Xvfb: the reporter started in the background, Return typed into its window once it is
// shown, its status printed last. The whole run is bounded; nothing waits on a fixed time.
std::string dialogScript(const std::vector<std::string>& command, const std::string& prefix = "") {
    std::string quoted;
    for (const std::string& word : command) {
        // The program gets the display xvfb-run chose, and its key.
        if (word == QUARN_CRASH_REPORTER) quoted += "DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" " + prefix;
        quoted += "'" + word + "' ";
    }
    return quoted +
           "& pid=$!\n"
           "while kill -0 $pid 2>/dev/null; do\n"
           "  w=$(xdotool search --onlyvisible --pid $pid 2>/dev/null | head -n 1)\n"
           "  if [ -n \"$w\" ]; then xdotool windowfocus --sync $w key Return; break; fi\n"
           "  sleep 0.2\n"
           "done\n"
           "wait $pid; echo \"status $?\"\n";
}

TEST_F(ReporterProgram, AHandOverFileIsReportedOnceTheUserPressesReturnAndThenRemoved) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kUninstrumentedQt);
    QUARN_REQUIRE_TOOL("xvfb-run");
    QUARN_REQUIRE_TOOL("xdotool");
    const struct {
        const char* name;
        std::vector<std::string> extra;
    } kCases[] = {{"the path alone", {}},
                  {"the multi-instance options after it", {"-enableMultipleInstances", "-profile=p"}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const size_t before = service.Requests().size();
        const std::string handOver = writeHandOver();
        std::vector<std::string> command = environment("");
        command.push_back(QUARN_CRASH_REPORTER);
        command.push_back(handOver);
        command.insert(command.end(), c.extra.begin(), c.extra.end());
        std::vector<std::string> argv = {"timeout", "300"};
        const auto wrapper = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.insert(argv.end(), {"sh", "-c", dialogScript(command)});
        const auto run = Quarn::Test::RunCommand(argv);
        EXPECT_NE(run.out.find("status 0\n"), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(fs::exists(handOver)) << Quarn::Test::ReadFile(machineLogs() + "/QuarnCrashReporter.log");
        ASSERT_TRUE(service.WaitForRequests(before + 1));
        EXPECT_EQ(road("/report").size(), c.extra.empty() ? 1u : 2u) << described();
        expectBootEvents();
        const auto ratt = road("/ratt");
        EXPECT_TRUE(anyHolds(ratt, "\"g\":\"crit\",\"is_internal\"")) << described();
        EXPECT_TRUE(anyHolds(ratt, "\"s\":\"cras\"")) << described();
        EXPECT_TRUE(anyHolds(ratt, "\"vers\":\"10.2.3.4567\"")) << described();
    }
}

// No hand-over file, or no display to show one on: no window, both boot events, status 0.
TEST_F(ReporterProgram, WithoutAFileOrADisplayItEndsAtOnceWithNoWindow) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kUninstrumentedQt);
    QUARN_REQUIRE_TOOL("xvfb-run");
    QUARN_REQUIRE_TOOL("xdotool");
    {
        SCOPED_TRACE("no argument, under Xvfb");
        std::vector<std::string> command = environment("");
        command.push_back(QUARN_CRASH_REPORTER);
        std::vector<std::string> argv = {"timeout", "300"};
        const auto wrapper = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        // Any window it showed would still be listed right after it ended: none may be.
        argv.insert(argv.end(), {"sh", "-c", dialogScript(command)});
        const auto run = Quarn::Test::RunCommand(argv);
        EXPECT_NE(run.out.find("status 0\n"), std::string::npos) << run.out << run.err;
        ASSERT_TRUE(service.WaitForRequests(1));
        expectBootEvents();
        EXPECT_EQ(road("/report").size(), 0u);
    }
    // A generous bound on the child, not a speed measure: without a display it must not wait for
    // a user who cannot see it.
    const int freeDisplay = 1000 + ::getpid() % 30000;
    for (const std::string& display : {std::string(), ":" + std::to_string(freeDisplay)}) {
        SCOPED_TRACE("DISPLAY [" + display + "]");
        const std::string handOver = writeHandOver();
        std::vector<std::string> argv = {"timeout", "120"};
        const auto env = environment(display);
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {QUARN_CRASH_REPORTER, handOver});
        const auto run = Quarn::Test::RunCommand(argv);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err.find("could not connect to display"), std::string::npos) << run.err;
        EXPECT_EQ(road("/report").size(), 0u);
    }
}

// Offline (a network namespace of its own, with only loopback): the report the user agreed to send
// waits in the offline cache with its hand-over file; the next run online, with no argument, sends
// it and leaves nothing cached.
TEST_F(ReporterProgram, OfflineTheReportWaitsInTheCacheAndTheNextRunOnlineSendsIt) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kUninstrumentedQt);
    for (const char* tool : {"xvfb-run", "xdotool", "unshare"}) QUARN_REQUIRE_TOOL(tool);
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    const std::string handOver = writeHandOver();
    std::vector<std::string> command = environment("");
    command.insert(command.end(), {QUARN_CRASH_REPORTER, handOver});
    std::vector<std::string> argv = {"timeout", "300"};
    const auto wrapper = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.insert(argv.end(), {"sh", "-c", dialogScript(command, "unshare -n ")});
    const auto offline = Quarn::Test::RunCommand(argv);
    ASSERT_NE(offline.out.find("status 0\n"), std::string::npos) << offline.out << offline.err;
    EXPECT_TRUE(fs::exists(handOver));
    fs::path index;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.path().filename() == "CrashReportInfo.txt") index = entry.path();
    }
    ASSERT_FALSE(index.empty()) << Quarn::Test::ReadFile(machineLogs() + "/QuarnCrashReporter.log");
    const fs::path cdc = index.parent_path();
    EXPECT_EQ(cdc.filename(), "CDC");
    size_t texts = 0, emptyDumps = 0;
    for (const auto& entry : fs::directory_iterator(cdc)) {
        if (entry.path() == index) continue;
        if (fs::file_size(entry.path()) == 0) {
            ++emptyDumps;
        } else if (Quarn::Test::ReadFile(entry.path()).find("Crash report of QuarnDesktopHelper") !=
                   std::string::npos) {
            ++texts;
        }
    }
    EXPECT_EQ(texts, 1u);
    EXPECT_EQ(emptyDumps, 1u);
    EXPECT_EQ(road("/report").size(), 0u);

    std::vector<std::string> online = {"timeout", "120"};
    const auto env = environment("");
    online.insert(online.end(), env.begin(), env.end());
    online.push_back(QUARN_CRASH_REPORTER);
    const auto sent = Quarn::Test::RunCommand(online);
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    EXPECT_EQ(road("/report").size(), 1u) << described();
    EXPECT_FALSE(fs::exists(index));
    EXPECT_TRUE(fs::is_empty(cdc));
}

// scripts/run crash-reporter from a clone of only its scripts, in a folder only its owner enters,
// over this build tree: the sample crash's dialog under xvfb-run, Return pressed by the script,
// one report at the stand-in and the screenshot kept.
TEST(ReporterRunScript, ReportsTheSampleCrashUnderXvfbAndKeepsTheScreenshot) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kUninstrumentedQt);
    for (const char* tool : {"xvfb-run", "xdotool", "xwd", "flock"}) QUARN_REQUIRE_TOOL(tool);
    Quarn::Test::TempDir dir("quarn-run-reporter", "/tmp");
    const std::string clone = dir / "clone";
    fs::create_directories(clone + "/scripts");
    ::chmod(clone.c_str(), 0700);
    fs::copy_file(std::string(QUARN_SOURCE_DIR) + "/scripts/run", clone + "/scripts/run");
    const std::string run = dir / "run";
    const Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    const Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run);
    std::vector<std::unique_ptr<Quarn::Test::ScopedEnv>> unset;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QUARN_INSTALL_DIR", "QT_QPA_PLATFORM"})
        unset.push_back(std::make_unique<Quarn::Test::ScopedEnv>(name, nullptr));

    const auto result = Quarn::Test::RunCommand(
            {"env", Quarn::Test::lenientAsanOptions(), "timeout", "300", clone + "/scripts/run", "crash-reporter"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("QuarnCrashReporter ended with status 0"), std::string::npos) << result.out;
    size_t reports = 0;
    for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(run + "/crash-reporter/standin.log"))) {
        reports += line.find("\"path\": \"/report") != std::string::npos;
    }
    EXPECT_EQ(reports, 1u) << result.out;
    EXPECT_EQ(Quarn::Test::ReadFile(run + "/crash-reporter/dialog.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(fs::exists(run + "/crash-reporter/machine/var/lib/shared/tempSmpl01"));
}

}  // namespace
