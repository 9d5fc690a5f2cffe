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

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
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
        writeOverride("false");
    }

    void writeOverride(const char* europeanUnion);
    std::string cacheIndex() const;
    static std::string contextData(const std::string& body) {
        const size_t start = body.find("<contextdata>");
        const size_t end = body.find("</contextdata>");
        return start == std::string::npos || end == std::string::npos || end < start ? std::string()
                                                                                     : body.substr(start, end - start);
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
std::string dialogScript(const std::vector<std::string>& command, const std::string& prefix = "",
                         const std::string& pidFile = "") {
    std::string quoted;
    for (const std::string& word : command) {
        // The program gets the display xvfb-run chose, and its key.
        if (word == QUARN_CRASH_REPORTER) quoted += "DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" " + prefix;
        quoted += "'" + word + "' ";
    }
    return quoted + "& pid=$!\n" + (pidFile.empty() ? std::string() : "echo $pid > '" + pidFile + "'\n") +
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

// No hand-over file, or no display to show one on: no window, both boot events, status 0; without
// a display the report goes as the dialog's "send data" box would have started (checked here).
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
        const size_t before = road("/report").size();
        const auto run = Quarn::Test::RunCommand(argv);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err.find("could not connect to display"), std::string::npos) << run.err;
        EXPECT_EQ(road("/report").size(), before + 1) << described();
        EXPECT_FALSE(fs::exists(handOver));
    }
}

// Every entry below the folders: its path, type, size and modification time (a folder's time
// only says that an entry came or went, and ThreadSanitizer's runtime makes and removes one of its
// own in TMPDIR: what is there is listed anyway).
std::set<std::string> entriesBelow(const std::vector<std::string>& folders) {
    std::set<std::string> entries;
    for (const std::string& folder : folders) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            entries.insert(it->path().string() + " " + std::to_string(st.st_mode) + " " +
                           (S_ISDIR(st.st_mode) ? std::string("0 0")
                                                : std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                                                          "." + std::to_string(st.st_mtim.tv_nsec)));
        }
    }
    return entries;
}

std::set<std::string> newEntries(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::set<std::string> added;
    for (const std::string& entry : after) {
        if (before.count(entry) == 0) added.insert(entry);
    }
    return added;
}

// What lies directly in /tmp that the reporter could have made there: Qt's runtime folder
// ("runtime-<user>") and whatever user 65534 owns. Other programs on the machine make their own
// files there meanwhile.
std::set<std::string> tmpEntriesOfTheReporter() {
    std::set<std::string> entries;
    std::error_code error;
    for (auto it = fs::directory_iterator("/tmp", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (it->path().filename().string().rfind("runtime-", 0) == 0 || st.st_uid == 65534)
            entries.insert(it->path().string());
    }
    return entries;
}

// A hand-over file it cannot read, or a word that names no file: one line on stderr naming the
// path and the cause, a non-zero status, and nothing made in its home, XDG, runtime, temporary
// and machine folders, nor in /tmp.
TEST_F(ReporterProgram, AHandOverFileItCannotReadEndsTheRunAtOnceWritingNothing) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::string folder = shared() + "/tempDir001";
    fs::create_directories(folder);
    const std::string unreadable = shared() + "/tempNoRead";
    Quarn::Test::WriteFile(unreadable, "a record\n");
    ::chmod(unreadable.c_str(), 0);
    struct Row {
        const char* name;
        std::string path;
        const char* cause;
    };
    std::vector<Row> rows = {{"missing", shared() + "/tempNoFile", "No such file or directory"},
                             {"a word that names no file", "tempWord01", "No such file or directory"},
                             {"a folder", folder, "not a regular file"}};
    // Root reads any file: its unreadable one is read below by another user.
    if (::geteuid() != 0) rows.push_back({"unreadable", unreadable, "Permission denied"});

    const auto expectNothingWritten = [](const Quarn::Test::CommandResult& run, const Row& row,
                                         const std::vector<std::string>& folders, const std::set<std::string>& before,
                                         const std::set<std::string>& tmpBefore) {
        EXPECT_NE(run.status, 0) << run.out << run.err;
        const auto lines = Quarn::Test::Lines(run.err);
        EXPECT_EQ(lines.size(), 1u) << run.err;
        const std::string line = lines.empty() ? std::string() : lines[0];
        EXPECT_NE(line.find("[" + row.path + "]"), std::string::npos) << line;
        EXPECT_NE(line.find(row.cause), std::string::npos) << line;
        std::string written;
        for (const std::string& entry : newEntries(before, entriesBelow(folders))) written += entry + "\n";
        EXPECT_EQ(written, "");
        const std::set<std::string> tmpMade = newEntries(tmpBefore, tmpEntriesOfTheReporter());
        for (const std::string& made : tmpMade) {
            ADD_FAILURE() << "made " << made;
            std::error_code error;
            fs::remove_all(made, error);
        }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::set<std::string> tmpBefore = tmpEntriesOfTheReporter();
        const std::set<std::string> before = entriesBelow({dir.path()});
        std::vector<std::string> argv = {"timeout", "120"};
        const auto env = environment("");
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {"XDG_RUNTIME_DIR=" + (dir / "run"), QUARN_CRASH_REPORTER, row.path});
        expectNothingWritten(Quarn::Test::RunCommand(argv), row, {dir.path()}, before, tmpBefore);
    }

    // Root's own hand-over file (0600), given to the reporter of user 65534 in folders of its own;
    // another user's ran above.
    if (::geteuid() != 0) return;
    Quarn::Test::AnotherUser user(QUARN_CRASH_REPORTER);
    QUARN_REQUIRE_ANOTHER_USER(user);
    Quarn::Test::TempDir place("quarn-reporter-user");
    ::chmod(place.path().c_str(), 0755);
    const std::vector<std::string> folders = {"home", "config", "data", "cache", "install", "tmp", "run", "machine"};
    for (const std::string& name : folders) {
        fs::create_directories(place / name);
        ASSERT_EQ(::chown((place / name).c_str(), 65534, 65534), 0);
    }
    ::chmod((place / "run").c_str(), 0700);
    const Row row{"unreadable", place / "tempRoot01", "Permission denied"};
    Quarn::Test::WriteFile(row.path, "a record\n");
    ::chmod(row.path.c_str(), 0600);
    const std::set<std::string> tmpBefore = tmpEntriesOfTheReporter();
    const std::set<std::string> before = entriesBelow({place.path()});
    const auto run = user.Run({"timeout", "120", "env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                               "HOME=" + (place / "home"), "XDG_CONFIG_HOME=" + (place / "config"),
                               "XDG_DATA_HOME=" + (place / "data"), "XDG_CACHE_HOME=" + (place / "cache"),
                               "XDG_RUNTIME_DIR=" + (place / "run"), "TMPDIR=" + (place / "tmp"),
                               "QUARN_MACHINE_ROOT=" + (place / "machine"), "QUARN_INSTALL_DIR=" + (place / "install"),
                               Quarn::Test::lenientAsanOptions(), user.program(), row.path});
    SCOPED_TRACE("unreadable, as user 65534");
    expectNothingWritten(run, row, {place.path()}, before, tmpBefore);
}

// The override file with the machine's European Union setting as given (none: unset).
void ReporterProgram::writeOverride(const char* europeanUnion) {
    std::string text = "crashReporter.reportServiceUrl=" + service.url("/report") +
                       "\ncrashReporter.telemetryServiceUrl=" + service.url("/telemetry") +
                       "\ntelemetry.pin.url=" + service.url("/pin") + "\ntelemetry.ratt.url=" + service.url("/ratt") +
                       "\n";
    if (europeanUnion != nullptr) text += std::string("machine.belongsToEuropeanUnion=") + europeanUnion + "\n";
    const std::string path = dir / "machine/var/lib/shared/QuarnDesktopDev/override.cfg";
    Quarn::Test::WriteFile(path, text);
    ::chmod(path.c_str(), 0644);
}

// Where the offline cache's index is, or "" when there is none.
std::string ReporterProgram::cacheIndex() const {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.path().filename() == "CrashReportInfo.txt") return entry.path();
    }
    return {};
}

// A reporter killed (as at a logout) while the service holds its upload: the next run sends the
// report, once, and the hand-over file goes.
TEST_F(ReporterProgram, AReporterKilledDuringTheUploadLeavesTheReportToTheNextRun) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kUninstrumentedQt);
    for (const char* tool : {"xvfb-run", "xdotool"}) QUARN_REQUIRE_TOOL(tool);
    for (const bool dialog : {true, false}) {
        SCOPED_TRACE(dialog ? "Return in the dialog" : "no display");
        const size_t before = road("/report").size();
        const std::string handOver = writeHandOver();
        const std::string pidFile = dir / "reporter.pid";
        fs::remove(pidFile);
        ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kDelay, 300));
        std::vector<std::string> command = environment("");
        command.insert(command.end(), {QUARN_CRASH_REPORTER, handOver});
        std::vector<std::string> argv = {"timeout", "300"};
        if (dialog) {
            const auto wrapper = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
            argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        }
        argv.insert(argv.end(), {"sh", "-c", dialogScript(command, "", pidFile)});
        Quarn::Test::CommandResult killed;
        std::thread run([&] { killed = Quarn::Test::RunCommand(argv); });
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (road("/report").size() == before && std::chrono::steady_clock::now() < end)
            (void)service.WaitForRequests(service.Requests().size() + 1, 1000);
        const std::string pid = Quarn::Test::ReadFile(pidFile);
        EXPECT_EQ(road("/report").size(), before + 1) << described();
        // The service holds the upload: the reporter is killed as at a logout.
        const int reporter = std::atoi(pid.c_str());
        EXPECT_GT(reporter, 0);
        if (reporter > 0) {
            EXPECT_EQ(::kill(reporter, SIGKILL), 0);
        }
        run.join();
        EXPECT_NE(killed.out.find("status 137\n"), std::string::npos) << killed.out << killed.err;
        if (HasFailure()) return;
        EXPECT_TRUE(fs::exists(handOver));
        ASSERT_FALSE(cacheIndex().empty());

        ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kOk));
        for (int next = 0; next < 2; ++next) {
            SCOPED_TRACE(next == 0 ? "the next run" : "the run after it");
            std::vector<std::string> again = {"timeout", "120"};
            const auto env = environment("");
            again.insert(again.end(), env.begin(), env.end());
            again.push_back(QUARN_CRASH_REPORTER);
            const auto sent = Quarn::Test::RunCommand(again);
            EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
            const auto reports = road("/report");
            ASSERT_EQ(reports.size(), before + 2) << described();
            EXPECT_EQ(contextData(reports[before + 1].body), contextData(reports[before].body));
            EXPECT_FALSE(contextData(reports[before].body).empty());
            EXPECT_FALSE(fs::exists(handOver));
            EXPECT_TRUE(cacheIndex().empty());
        }
    }
}

// Without a display the stored consent decides: on, a report the service refuses is cached and
// the next run, with a display or without one, sends it; off, nothing is sent or kept.
TEST_F(ReporterProgram, WithoutADisplayTheStoredConsentDecidesAndACachedReportIsSentLater) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kUninstrumentedQt);
    QUARN_REQUIRE_TOOL("xvfb-run");
    for (const bool displayNext : {false, true}) {
        SCOPED_TRACE(displayNext ? "the next run under Xvfb" : "the next run without a display");
        ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kServerError));
        const size_t before = road("/report").size();
        const std::string handOver = writeHandOver();
        std::vector<std::string> first = {"timeout", "120"};
        const auto env = environment("");
        first.insert(first.end(), env.begin(), env.end());
        first.insert(first.end(), {QUARN_CRASH_REPORTER, handOver});
        const auto refused = Quarn::Test::RunCommand(first);
        EXPECT_EQ(refused.status, 0) << refused.out << refused.err;
        // Three attempts, and none again in the same run.
        EXPECT_EQ(road("/report").size(), before + 3) << described();
        EXPECT_TRUE(fs::exists(handOver));
        const std::string index = cacheIndex();
        ASSERT_FALSE(index.empty());
        EXPECT_EQ(Quarn::Test::Lines(Quarn::Test::ReadFile(index)).size(), 1u);

        ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kOk));
        std::vector<std::string> command = environment("");
        command.push_back(QUARN_CRASH_REPORTER);
        if (displayNext) {
            std::vector<std::string> argv = {"timeout", "300"};
            const auto wrapper = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
            argv.insert(argv.end(), wrapper.begin(), wrapper.end());
            argv.insert(argv.end(), {"sh", "-c", dialogScript(command)});
            const auto sent = Quarn::Test::RunCommand(argv);
            EXPECT_NE(sent.out.find("status 0\n"), std::string::npos) << sent.out << sent.err;
        } else {
            command.insert(command.begin(), {"timeout", "120"});
            const auto sent = Quarn::Test::RunCommand(command);
            EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
        }
        EXPECT_EQ(road("/report").size(), before + 4) << described();
        EXPECT_FALSE(fs::exists(handOver));
        EXPECT_TRUE(cacheIndex().empty());
    }

    SCOPED_TRACE("consent off");
    writeOverride(nullptr);
    const size_t before = road("/report").size();
    const std::string handOver = writeHandOver();
    std::vector<std::string> run = {"timeout", "120"};
    const auto env = environment("");
    run.insert(run.end(), env.begin(), env.end());
    run.insert(run.end(), {QUARN_CRASH_REPORTER, handOver});
    const auto dropped = Quarn::Test::RunCommand(run);
    EXPECT_EQ(dropped.status, 0) << dropped.out << dropped.err;
    EXPECT_EQ(road("/report").size(), before);
    EXPECT_FALSE(fs::exists(handOver));
    EXPECT_TRUE(cacheIndex().empty());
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

// An X server that takes the reporter's trial connection and refuses the next, Qt's own: a
// proxy on 127.0.0.1 in front of Xvfb that forwards its first connection and closes every later
// one at once. Qt falls back to no window instead of aborting, and the report goes as the
// consent says.
constexpr const char kAcceptOnceProxy[] = R"PY(
import os, signal, socket, sys, threading
signal.alarm(300)
display, ready, record = sys.argv[1], sys.argv[2], sys.argv[3]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
with open(ready + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1] - 6000))
os.rename(ready + ".tmp", ready)

def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

accepted = 0
while True:
    client, _ = listener.accept()
    accepted += 1
    with open(record, "w") as f:
        f.write(str(accepted))
    if accepted > 1:
        client.close()
        continue
    server = socket.socket(socket.AF_UNIX)
    server.connect("/tmp/.X11-unix/X" + display.lstrip(":").split(".")[0])
    threading.Thread(target=pump, args=(client, server), daemon=True).start()
    threading.Thread(target=pump, args=(server, client), daemon=True).start()
)PY";

TEST_F(ReporterProgram, ADisplayThatRefusesQtAfterTheTrialTakesTheNoWindowRoad) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kUninstrumentedQt);
    QUARN_REQUIRE_TOOL("xvfb-run");
    const std::string handOver = writeHandOver();
    const std::string proxy = dir / "proxy.py";
    const std::string ready = dir / "proxy.display";
    const std::string accepted = dir / "proxy.accepted";
    Quarn::Test::WriteFile(proxy, kAcceptOnceProxy);
    std::vector<std::string> command = environment("");
    command.insert(command.end(), {QUARN_CRASH_REPORTER, handOver});
    std::string quoted;
    for (const std::string& word : command) {
        if (word == QUARN_CRASH_REPORTER) quoted += "\"DISPLAY=127.0.0.1:$display\" ";
        quoted += "'" + word + "' ";
    }
    // Xvfb without access control: the proxied connection carries no key.
    std::vector<std::string> argv = {"timeout", "300"};
    const auto wrapper = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off, "-ac -screen 0 1280x800x24");
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.insert(argv.end(), {"sh", "-c",
                             std::string("/usr/bin/python3 '") + proxy + "' \"$DISPLAY\" '" + ready + "' '" + accepted +
                                     "' & proxy=$!\n"
                                     "while [ ! -s '" +
                                     ready +
                                     "' ] && kill -0 $proxy 2>/dev/null; do sleep 0.1; done\n"
                                     "display=$(cat '" +
                                     ready + "')\n" + quoted + "\necho \"status $?\"\nkill $proxy\n"});
    const auto run = Quarn::Test::RunCommand(argv);
    EXPECT_NE(run.out.find("status 0\n"), std::string::npos) << run.out << run.err;
    // The trial went through, Qt's own connection was refused.
    EXPECT_GE(std::atoi(Quarn::Test::ReadFile(accepted).c_str()), 2) << run.err;
    EXPECT_NE(run.err.find("could not connect to display"), std::string::npos) << run.err;
    EXPECT_EQ(road("/report").size(), 1u) << described();
    EXPECT_FALSE(fs::exists(handOver));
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
    fs::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts", fs::copy_options::recursive);
    // The run folder reachable by user 65534, whom a root run gives it.
    ::chmod(dir.path().c_str(), 0755);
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
    // What the run's own bus says (as root, that it cannot raise its descriptor limit) is its log's.
    EXPECT_EQ(result.err.find("dbus-daemon"), std::string::npos) << result.err;
    size_t reports = 0;
    for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(run + "/crash-reporter/standin.log"))) {
        reports += line.find("\"path\": \"/report") != std::string::npos;
    }
    EXPECT_EQ(reports, 1u) << result.out;
    EXPECT_EQ(Quarn::Test::ReadFile(run + "/crash-reporter/dialog.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(fs::exists(run + "/crash-reporter/machine/var/lib/shared/tempSmpl01"));
}

// On a display of the caller's that has no session bus, the reporter gets a bus of its own that
// ends with the mode: no dbus-launch or dbus-daemon of that display stays (D-Bus would start one
// for the display, living as long as it with its socket in /tmp), and nothing new is in /tmp.
TEST(ReporterRunScript, OnADisplayWithoutABusItsOwnBusEndsWithTheMode) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kUninstrumentedQt);
    for (const char* tool : {"xvfb-run", "xdotool", "flock", "dbus-daemon"}) QUARN_REQUIRE_TOOL(tool);
    Quarn::Test::TempDir dir("quarn-run-reporter-bus", "/tmp");
    const std::string clone = dir / "clone";
    fs::create_directories(clone + "/scripts");
    fs::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts", fs::copy_options::recursive);
    const std::string run = dir / "run";
    const Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    const Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run);
    std::vector<std::unique_ptr<Quarn::Test::ScopedEnv>> unset;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QUARN_INSTALL_DIR", "QT_QPA_PLATFORM",
                             "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
        unset.push_back(std::make_unique<Quarn::Test::ScopedEnv>(name, nullptr));
    const auto inTmp = [] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator("/tmp")) {
            const std::string name = entry.path().filename();
            if (name.rfind("dbus-", 0) == 0) names.insert(name);
        }
        return names;
    };
    const std::set<std::string> before = inTmp();
    // The caller's display (an Xvfb of the test's own), where Return answers the dialog; once the
    // mode has ended, and while the display lives, what runs on it is listed. The caller's Qt makes
    // no GL contexts, as in the other copies under Xvfb, also where ctest's QT_QUICK_BACKEND does
    // not reach it: the mode hands the reporter the caller's environment, and Mesa's software
    // renderer, unloaded before LeakSanitizer looks, leaves blocks no suppression can name.
    std::vector<std::string> argv = {"timeout", "300"};
    const auto wrapper = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off);
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.insert(argv.end(),
                {"sh", "-c",
                 "(i=0; while [ $i -lt 600 ]; do w=$(xdotool search --onlyvisible --name . 2>/dev/null | head -n 1);"
                 " if [ -n \"$w\" ]; then sleep 1; xdotool windowfocus \"$w\" 2>/dev/null; xdotool key Return; fi;"
                 " sleep 0.2; i=$((i + 1)); done) & presser=$!\n"
                 "\"$1\" crash-reporter; status=$?\n"
                 "kill $presser; sleep 1\n"
                 "for p in /proc/[0-9]*; do\n"
                 "  case \"$(cat $p/comm 2>/dev/null)\" in dbus-daemon | dbus-launch) ;; *) continue ;; esac\n"
                 "  tr '\\0' '\\n' <$p/environ 2>/dev/null | grep -qx \"DISPLAY=$DISPLAY\" && echo \"left: $(cat "
                 "$p/comm)\"\n"
                 "done\n"
                 "exit $status",
                 "sh", clone + "/scripts/run"});
    const auto result = Quarn::Test::RunCommand(argv);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("the crash dialog opens on your display"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("QuarnCrashReporter ended with status 0"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("left: "), std::string::npos) << result.out;
    // Other tests running beside this one may hold a bus of their own in /tmp while they run: a
    // folder the mode left stays after theirs have gone.
    std::vector<std::string> added;
    const auto end = std::chrono::steady_clock::now() + Quarn::Test::kEventWait;
    do {
        added.clear();
        for (const std::string& name : inTmp())
            if (before.count(name) == 0) added.push_back("/tmp/" + name);
        if (added.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_EQ(added, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(run + "/crash-reporter/home/runtime/bus"));
}

// On the caller's display with its key in ~/.Xauthority alone and XAUTHORITY unset, as under ssh
// -X: the reporter, whose home is the run folder's, is handed that key and shows its dialog there,
// where Return answers it (without the key it could not open the display, would follow the stored
// consent and show nothing).
TEST(ReporterRunScript, OnTheCallersDisplayWithItsKeyInTheHomeAloneTheDialogShowsThere) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kUninstrumentedQt);
    for (const char* tool : {"xvfb-run", "xdotool"}) QUARN_REQUIRE_TOOL(tool);
    Quarn::Test::TempDir dir("quarn-run-reporter-key", "/tmp");
    const std::string run = dir / "run";
    const Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    const Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run);
    const Quarn::Test::ScopedEnv home("HOME", dir.path());
    std::vector<std::unique_ptr<Quarn::Test::ScopedEnv>> unset;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QUARN_INSTALL_DIR", "QT_QPA_PLATFORM", "XAUTHORITY"})
        unset.push_back(std::make_unique<Quarn::Test::ScopedEnv>(name, nullptr));
    std::vector<std::string> argv = {"timeout", "300"};
    const auto wrapper = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off);
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    // xvfb-run's key moved into the home; whoever presses Return finds it there too.
    argv.insert(argv.end(),
                {"sh", "-c",
                 "cp \"$XAUTHORITY\" \"$HOME/.Xauthority\" && unset XAUTHORITY || exit 1\n"
                 "(i=0; while [ $i -lt 600 ]; do w=$(xdotool search --onlyvisible --name . 2>/dev/null | head -n 1);"
                 " if [ -n \"$w\" ]; then echo 'a window showed'; sleep 1; xdotool windowfocus \"$w\" 2>/dev/null;"
                 " xdotool key Return; exit 0; fi; sleep 0.2; i=$((i + 1)); done) & presser=$!\n"
                 "\"$1\" crash-reporter; status=$?\n"
                 "kill $presser 2>/dev/null; wait\n"
                 "exit $status",
                 "sh", std::string(QUARN_SOURCE_DIR) + "/scripts/run"});
    const auto result = Quarn::Test::RunCommand(argv);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("the crash dialog opens on your display"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("a window showed"), std::string::npos) << result.out << result.err;
    EXPECT_EQ(result.err.find("showed no dialog"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("QuarnCrashReporter ended with status 0"), std::string::npos) << result.out;
}

}  // namespace
