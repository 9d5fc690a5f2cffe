#include <vel/apps/appCore/ShutdownTimeout.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Quarn::Test::CommandResult;
using Quarn::Test::TempDir;
using vel::foundation::utils::Singleton;

TEST(ShutdownTimeout, ModeComesFromBothKeysAndTheDefault) {
    struct Case {
        const char* forceCrash;  // null: unset
        const char* forceTerminate;
        bool terminateByDefault;
        const char* mode;
    } cases[] = {
            {nullptr, nullptr, true, "Quit"},  // the background service with no key set
            {nullptr, nullptr, false, "Log"}, {"true", nullptr, false, "Crash"},  // terminate on as the fallback
            {"true", "false", true, "Crash"}, {"false", "true", false, "Quit"},  {"false", "false", true, "Log"},
    };
    for (const Case& c : cases) {
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        auto& log = Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
        if (c.forceCrash) config.set("app.serviceStopTimeoutForceCrash", c.forceCrash, vel::config::ConfigScope::App);
        if (c.forceTerminate) {
            config.set("app.serviceStopTimeoutForceTerminate", c.forceTerminate, vel::config::ConfigScope::App);
        }
        {
            vel::apps::ShutdownTimeout guard;
            guard.init(c.terminateByDefault);
            EXPECT_STREQ(guard.modeText(), c.mode);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].message, std::string("Shutdown guard running, mode[") + c.mode + "]");
        }
        Singleton<vel::ILogger>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr const char* kSignalOptions = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";

std::string sanitizerOption(const char* name) {
    const char* existing = std::getenv(name);
    const std::string value = existing != nullptr && existing[0] != '\0' ? std::string(existing) + ":" : std::string();
    return std::string(name) + "=" + value + kSignalOptions;
}

// The guard in a child of its own, its crash report in the child's own logs folder.
CommandResult runGuard(const TempDir& folder, std::vector<std::string> args) {
    std::vector<std::string> command = {"env",
                                        sanitizerOption("ASAN_OPTIONS"),
                                        sanitizerOption("TSAN_OPTIONS"),
                                        "HOME=" + folder / "home",
                                        "XDG_DATA_HOME=" + folder / "data",
                                        "QUARN_MACHINE_ROOT=" + folder / "machine",
                                        GUARD_HELPER};
    args.insert(args.begin() + 1, folder.path());
    command.insert(command.end(), args.begin(), args.end());
    return Quarn::Test::RunCommand(command);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The crash report a child with crash handling writes: "<program>.txt" in its logs folder.
std::string reportOf(const TempDir& folder) {
    for (const std::string& logs :
         {folder / "data/Quarnworks/Quarn app/Logs/", folder / "machine/var/lib/Quarnworks/Quarn app/Logs/"}) {
        if (exists(logs + "shutdown_timeout_helper.txt"))
            return Quarn::Test::ReadFile(logs + "shutdown_timeout_helper.txt");
    }
    return {};
}

// The functions of the thread list's frames ("module 0xbase + 0xoffset" lines), by addr2line.
std::vector<std::string> threadListFunctions(const std::string& report) {
    std::vector<std::string> functions;
    std::istringstream in(report);
    bool inList = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') inList = line == "[Thread list]";
        const size_t plus = line.rfind(" + 0x");
        if (!inList || plus == std::string::npos) continue;
        const size_t space = line.rfind(' ', plus - 1);
        std::ostringstream offset;
        offset << "0x" << std::hex << std::stoull(line.substr(plus + 3), nullptr, 16) - 1;
        CommandResult r = Quarn::Test::RunCommand({"addr2line", "-f", "-e", line.substr(0, space), offset.str()});
        functions.push_back(r.out.substr(0, r.out.find('\n')));
    }
    return functions;
}

TEST(ShutdownTimeoutProcess, WhatEachModeDoesAtTheDeadline) {
    QUARN_REQUIRE_TOOL("addr2line");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // scenario, seconds, crash handling, force crash, force terminate
        int status;
        const char* file;      // written by the child when it got that far
        bool report;           // a crash report was written
        const char* function;  // a thread of the report stands in it
    } cases[] = {
            {"log", {"expire", "1", "0", "false", "false"}, 0, "alive", false, nullptr},
            {"quit", {"stuck", "1", "0", "false", "true"}, 134, nullptr, false, nullptr},
            {"quit with crash handling", {"stuck", "1", "1", "false", "true"}, 255, nullptr, true, nullptr},
            {"crash", {"stuck", "1", "1", "true", "true"}, 255, nullptr, true, "stuck_main"},
            {"crash without crash handling", {"stuck", "1", "0", "true", "true"}, 134, nullptr, false, nullptr},
            {"crash without crash handling or terminate",
             {"expire", "1", "0", "true", "false"},
             0,
             "alive",
             false,
             nullptr},
            {"cancelled before the deadline", {"cancel", "300", "1", "true", "true"}, 0, "joined", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder("guard");
        CommandResult r = runGuard(folder, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.file != nullptr) {
            EXPECT_TRUE(exists(folder / c.file));
        }
        // An abort without crash handling ends the process before its log is written out.
        const std::string log = Quarn::Test::ReadFile(folder / "Guard.log");
        if (c.status != 134) {
            EXPECT_EQ(count(log, "Starting shutdown timeout, duration[" + c.args[1] + "]"), 1u) << log;
        }
        const std::string report = reportOf(folder);
        EXPECT_EQ(!report.empty(), c.report);
        // ThreadSanitizer holds the suspend signal back from a thread that makes no call into it,
        // so there the stuck thread is listed without its stack.
        if (c.function != nullptr && !kThreadSanitizer) {
            const auto functions = threadListFunctions(report);
            EXPECT_NE(std::find(functions.begin(), functions.end(), c.function), functions.end()) << report;
        }
    }
}

TEST(ShutdownTimeoutProcess, OneTimerForTwoSignalsAndNoneForADurationOfZero) {
    TempDir twice("guard-twice");
    CommandResult r = runGuard(twice, {"twice", "300", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(twice / "joined"));
    EXPECT_EQ(count(Quarn::Test::ReadFile(twice / "Guard.log"), "Starting shutdown timeout"), 1u);

    TempDir zero("guard-zero");
    r = runGuard(zero, {"none", "0", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string threads = Quarn::Test::ReadFile(zero / "threads");
    EXPECT_EQ(threads.find("ShutdownTimeout"), std::string::npos) << threads;
    EXPECT_EQ(count(Quarn::Test::ReadFile(zero / "Guard.log"), "Starting shutdown timeout"), 0u);
}

}  // namespace
