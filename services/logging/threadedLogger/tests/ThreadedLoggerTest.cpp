/*
 * Runs real loggers on temporary directories and reads the files back. Writing is asynchronous, so
 * most tests keep the logger in an inner scope and look at the files after its destructor has
 * drained the queue and closed them. A fixed clock makes the timestamps predictable, and
 * checkRun() verifies the shape and numbering of a whole file. Tests that lower a process limit,
 * load the logger from many threads or end in a kill run in a child process, which reports through
 * its exit status and the files it leaves.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ThreadedLogger.h>
#include <vel/foundation/testing/FixedClock.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vel::foundation::testing::FixedClock;

using Quarn::Test::ReadFile;
using Quarn::Test::RunInChild;
using Quarn::Test::TempDir;
using vel::LogSeverity;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using vel::services::logging::LogFileParams;
using vel::services::logging::ThreadedLogger;

// A full signature, as callers pass it; the log shows it shortened to "quarn::Sample::run".
constexpr const char kFunction[] = "void quarn::Sample::run(int)";

// A clock that stands still.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    // A last line without a newline is returned too, and a file that cannot be read gives an empty
    // list.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

LogFileParams paramsIn(const TempDir& dir, uint32_t maxSize = 4'194'304, uint32_t maxVerbose = 12'582'912) {
    // The untidy directory also exercises the normalising: "//logs/./" has to come out as
    // "/logs/".
    return {dir.path() + "//logs/./", "App", maxSize, maxVerbose};
}

// Installs a configuration store for the test's life.
struct ConfigScope {
    ConfigScope() : config(Singleton<vel::config::ConfigSystem>::create()) {}
    ~ConfigScope() { Singleton<vel::config::ConfigSystem>::destroy(); }
    vel::config::ConfigSystem& config;
};

// Groups: 1 the line number, 2 the severity, 3 the function, 4 the message. The function group
// stops at the first ')', so a name with "(anonymous namespace)" does not match, and a test that
// logs one has to compare the text itself.
const std::regex kLineFormat(
        R"(^ *([0-9]+)\t\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z\]\tPID: *[0-9]+\tTID: *[0-9]+\t(FATAL|ERROR|WARN|INFO|DEBUG|VERBOSE|\?\?\?) *\t\(([^)]*)\)\t(.*)$)");

struct FileCheck {
    size_t lines = 0;
    std::map<std::string, size_t> perSeverity;
    std::string text;
};

// Checks the run's shape: an empty first line, "goodbye" last, every other line in the format
// with numbers from firstNumber without a gap.
FileCheck checkRun(const std::string& path, uint32_t firstNumber = 1) {
    FileCheck check;
    const auto lines = readLines(path);
    EXPECT_GE(lines.size(), 2u) << path;
    if (lines.size() < 2) return check;
    EXPECT_EQ(lines.front(), "") << path;
    EXPECT_EQ(lines.back(), "goodbye") << path;
    uint32_t expected = firstNumber;
    // Leaves out the first and last lines, which were checked above.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, kLineFormat)) {
            ADD_FAILURE() << path << ": line " << i << " not in the format: " << lines[i];
            // The expected number does not advance for a malformed line, so the line after it may
            // be reported as well.
            continue;
        }
        EXPECT_EQ(std::stoul(m[1]), expected++) << lines[i];
        ++check.perSeverity[m[2]];
        ++check.lines;
        // The newline is put back so that a search can pin the end of a message: "early 102" must
        // not match "early 1024".
        check.text += lines[i] + "\n";
    }
    return check;
}

TEST(ThreadedLogger, OneLineInTheExactFormat) {
    TempDir dir;
    // 2026-12-19T08:07:06.123456Z
    FixedClock clock(1'797'667'626'123'456);
    std::string logPath;
    {
        ThreadedLogger logger(clock);
        ASSERT_TRUE(logger.openLogFiles(paramsIn(dir)).isOk());
        logPath = logger.getLogFilePath();
        EXPECT_EQ(logPath, dir.path() + "/logs/App.log");
        EXPECT_EQ(logger.getVerboseLogFilePath(), dir.path() + "/logs/AppVerbose.log");
        logger.log(LogSeverity::WARN, "void vel::services::settings::setNormalMode()", "mode set");
        logger.log(LogSeverity::DEBUG, "int (anonymous namespace)::probe(char*)", "verbose only");
    }
    const std::string pid = std::to_string(getpid());
    const std::string tid = std::to_string(vel::foundation::process::getCurrentThreadId());
    // Pads to six columns as the format does. The min matters for ids of more than six digits,
    // where the unsigned subtraction would wrap round.
    const auto pad = [](const std::string& s) { return std::string(6 - std::min<size_t>(6, s.size()), ' ') + s; };
    // The main log holds the WARN line alone, because DEBUG goes to the verbose file. The clock's
    // .123456 is cut to .123.
    EXPECT_EQ(ReadFile(logPath), "\n     1\t[2026-12-19T08:07:06.123Z]\tPID:" + pad(pid) + "\tTID:" + pad(tid) +
                                         "\tWARN    \t(vel::services::settings::setNormalMode)\tmode set\ngoodbye\n");
    const auto verbose = readLines(dir.path() + "/logs/AppVerbose.log");
    // The empty line, the two records and "goodbye".
    ASSERT_EQ(verbose.size(), 4u);
    EXPECT_NE(verbose[2].find("\tDEBUG   \t((anonymous namespace)::probe)\tverbose only"), std::string::npos)
            << verbose[2];
    // Both records went into this file, so the DEBUG line is number 2 here; each file counts for
    // itself.
    EXPECT_EQ(verbose[2].substr(0, 7), "     2\t");
}

// Runs body on a logger with its files in dir, handing it a stream for the echo; answers the main
// log's path and what reached the stream, once the logger is gone.
std::pair<std::string, std::string> runWithEcho(const TempDir& dir,
                                                const std::function<void(ThreadedLogger&, std::FILE*)>& body) {
    FixedClock clock(0);
    const std::string echoPath = dir.path() + "/echo.txt";
    std::FILE* echo = std::fopen(echoPath.c_str(), "w");
    EXPECT_NE(echo, nullptr);
    if (echo == nullptr) return {};
    std::string logPath;
    {
        ThreadedLogger logger(clock);
        EXPECT_TRUE(logger.openLogFiles(paramsIn(dir)).isOk());
        logPath = logger.getLogFilePath();
        body(logger, echo);
    }
    // Closed after the logger is gone: the logger does not own the stream, and a body may leave
    // the echo on.
    std::fclose(echo);
    return {logPath, ReadFile(echoPath)};
}

// A start-up's ERROR and FATAL lines also reach the stream while the echo is on, and only then;
// the files keep every line.
TEST(ThreadedLogger, TheEchoGivesErrorsToTheStreamUntilItStops) {
    TempDir dir;
    std::string first;
    const auto [logPath, echoed] = runWithEcho(dir, [&](ThreadedLogger& logger, std::FILE* echo) {
        logger.log(LogSeverity::ERROR, "void f()", "before");
        logger.echoErrorsTo(echo, "Prog");
        logger.log(LogSeverity::WARN, "void f()", "a warning");
        logger.log(LogSeverity::ERROR, "void f()", "cannot listen");
        logger.log(LogSeverity::FATAL, "void f()", "gave up");
        first = logger.stopEchoingErrors();
        logger.log(LogSeverity::ERROR, "void f()", "after");
        // The first stop handed the text over and emptied it, and "after" came with the echo off,
        // so nothing is left to return.
        EXPECT_EQ(logger.stopEchoingErrors(), "");
    });
    EXPECT_EQ(first, "cannot listen");
    EXPECT_EQ(echoed, "Prog: ERROR: cannot listen\nProg: FATAL: gave up\n");
    const std::string log = ReadFile(logPath);
    for (const char* message : {"before", "a warning", "cannot listen", "gave up", "after"})
        EXPECT_NE(log.find(std::string("\t") + message + "\n"), std::string::npos) << message;
}

// An ERROR line at start-up carrying a token and the identity values: the echo shows the message
// exactly as the log files do, masked while obfuscating, its tokens masked always.
TEST(ThreadedLogger, TheEchoIsMaskedAsTheLogLineIs) {
    const std::string raw =
            "sign-in failed for player@example.com (Nick Name) Authorization: Bearer abc.def-123 "
            "id eyJhbGciOiJIUzI1NiJ9.e30.sig";
    for (const bool disableObfuscator : {false, true}) {
        SCOPED_TRACE(disableObfuscator);
        TempDir dir;
        ConfigScope config;
        // Set before runWithEcho() opens the files; a later change would not reach them.
        config.config.set("logging.disableObfuscator", disableObfuscator, vel::config::ConfigScope::App);
        std::string first;
        const auto [logPath, echoed] = runWithEcho(dir, [&](ThreadedLogger& logger, std::FILE* echo) {
            logger.setRedactionValues({"player@example.com", "Nick Name"});
            logger.echoErrorsTo(echo, "Prog");
            logger.log(LogSeverity::ERROR, "void f()", raw);
            first = logger.stopEchoingErrors();
        });
        const auto lines = readLines(logPath);
        // The empty line, the one record and "goodbye".
        ASSERT_EQ(lines.size(), 3u) << ReadFile(logPath);
        // The message is the last tab-separated field, and the raw text has no tab of its own.
        const std::string logged = lines[1].substr(lines[1].rfind('\t') + 1);
        EXPECT_EQ(echoed, "Prog: ERROR: " + logged + "\n");
        EXPECT_EQ(first, logged);
        for (const char* token : {"abc.def-123", "eyJ"}) EXPECT_EQ(logged.find(token), std::string::npos) << logged;
        EXPECT_EQ(logged.find("player@example.com") == std::string::npos, !disableObfuscator) << logged;
        EXPECT_EQ(logged.find("Nick Name") == std::string::npos, !disableObfuscator) << logged;
    }
}

// Lines below WARN wake no writer that wrote lately, yet reach the file without a flush: the one
// taken while the writer dozes, and the first one after it slept (the idle flush puts them on disk).
TEST(ThreadedLogger, UnflushedLinesReachTheFileWhileTheWriterDozesAndAfterItSlept) {
    using namespace std::chrono_literals;
    TempDir dir;
    FixedClock clock(0);
    // Stays alive to the end of the test, so the destructor cannot be what puts the lines on disk,
    // and the file read below has no "goodbye".
    ThreadedLogger logger(clock);
    ASSERT_TRUE(logger.openLogFiles(paramsIn(dir)).isOk());
    const std::string path = logger.getVerboseLogFilePath();
    // Until the file's last line carries the message; false after 30 s.
    const auto reached = [&](const std::string& message) {
        // 3000 tries of 10 ms give the 30 s. The wait normally ends after about two seconds, when
        // the idle flush empties the stream's buffer.
        for (int i = 0; i < 3000; ++i) {
            const auto lines = readLines(path);
            if (!lines.empty() && lines.back().ends_with("\t" + message)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    logger.log(LogSeverity::INFO, kFunction, "wakes the writer");
    logger.log(LogSeverity::DEBUG, kFunction, "taken while it dozes");
    ASSERT_TRUE(reached("taken while it dozes"));
    // The line before could reach the disk through the idle flush, after which the writer goes
    // into its untimed wait. This record therefore depends on being the one that wakes it.
    logger.log(LogSeverity::VERBOSE, kFunction, "after it slept");
    ASSERT_TRUE(reached("after it slept"));
    const auto lines = readLines(path);
    // The empty line and the three records.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].ends_with("\twakes the writer")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("\ttaken while it dozes")) << lines[2];
}

TEST(ThreadedLogger, SeverityNames) {
    const std::pair<int, const char*> cases[] = {{-5, "FATAL"}, {-1, "FATAL"}, {0, "FATAL"}, {1, "ERROR"},
                                                 {2, "WARN"},   {3, "INFO"},   {4, "DEBUG"}, {5, "VERBOSE"},
                                                 {6, "???"},    {7, "???"},    {1000, "???"}};
    for (const auto& [value, name] : cases) {
        // The enum has a fixed underlying type, so values without an enumerator can be cast and
        // passed on.
        EXPECT_STREQ(vel::logSeverityName(static_cast<LogSeverity>(value)), name) << value;
    }
}

TEST(ThreadedLogger, RecordsBeforeOpeningWaitWithinTheBound) {
    TempDir dir;
    AssertRecorder asserts;
    FixedClock clock(1'797'667'626'000'000);
    std::string verbosePath;
    {
        ThreadedLogger logger(clock);
        // Nothing takes records yet, so "early 0" to "early 1024" fill the 1025 places and the
        // last five are dropped.
        for (int i = 0; i < 1030; ++i) logger.log(LogSeverity::VERBOSE, kFunction, "early " + std::to_string(i));
        // Neither an empty message nor an empty function text is queued.
        logger.log(LogSeverity::INFO, kFunction, "");
        logger.log(LogSeverity::INFO, "", "no function");
        ASSERT_TRUE(logger.openLogFiles(paramsIn(dir)).isOk());
        verbosePath = logger.getVerboseLogFilePath();
    }
    // VERBOSE records go to this file alone, so the main log would show none of them.
    const FileCheck check = checkRun(verbosePath);
    EXPECT_EQ(check.lines, ThreadedLogger::kMaxQueuedRecords);
    EXPECT_NE(check.text.find("\tearly 1024\n"), std::string::npos);
    EXPECT_EQ(check.text.find("\tearly 1025\n"), std::string::npos);
    // The assert text puts the message before the function: an empty message leaves two spaces in
    // the middle, and an empty function leaves one at the end.
    EXPECT_EQ(asserts.count("Attempted to log empty info  void quarn::Sample::run(int)"), 1u);
    EXPECT_EQ(asserts.count("Attempted to log empty info no function "), 1u);
}

TEST(ThreadedLogger, OpeningErrors) {
    TempDir dir;
    FixedClock clock(0);
    Quarn::Test::WriteFile(dir / "file", "x");
    // A directory in the log file's place makes fopen fail with EISDIR, 21 on Linux. The regular
    // file above, used as a parent directory, gives ENOTDIR, 20.
    std::filesystem::create_directories(dir / "busy/App.log");
    struct Case {
        LogFileParams params;
        std::string error;
    };
    const Case cases[] = {
            {{"", "App", 1, 1}, "Invalid log paths dir=[] filename=[App]"},
            {{dir.path(), "", 1, 1}, "Invalid log paths dir=[" + dir.path() + "] filename=[]"},
            {{dir / "file/sub", "App", 1, 1}, "Could not create directory=[" + dir.path() + "/file/sub/] err=[20]"},
            {{dir / "busy", "App", 1, 1},
             "Could not open log file (logging disabled): path=[" + dir.path() + "/busy/App.log] errno[21]"},
    };
    for (const Case& c : cases) {
        ThreadedLogger logger(clock);
        auto result = logger.openLogFiles(c.params);
        ASSERT_TRUE(result.isError()) << c.error;
        EXPECT_EQ(result.peekErrorUnchecked(), c.error);
        // A failed opening turns the logger off, so callers that ask isEnabled() stop building
        // lines.
        EXPECT_FALSE(logger.isEnabled());
    }
}

TEST(ThreadedLogger, AVerboseFileThatCannotOpenLeavesTheMainLog) {
    TempDir dir;
    FixedClock clock(0);
    // Blocks the verbose file alone; the main log in the same directory can still be created.
    std::filesystem::create_directories(dir / "logs/AppVerbose.log");
    std::string path;
    {
        ThreadedLogger logger(clock);
        ASSERT_TRUE(logger.openLogFiles(paramsIn(dir)).isOk());
        path = logger.getLogFilePath();
        logger.log(LogSeverity::ERROR, kFunction, "still here");
    }
    EXPECT_EQ(checkRun(path).lines, 1u);
}

TEST(ThreadedLogger, FullDiskKeepsTheFileAndReportsNothing) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full required";
    TempDir dir;
    RecordingServices services;
    FixedClock clock(0);
    // The directory must be there first to hold the link; the logger then opens the device through
    // it like an ordinary file.
    std::filesystem::create_directories(dir / "logs");
    // Every write to the main log ends in ENOSPC.
    std::filesystem::create_symlink("/dev/full", dir / "logs/App.log");
    std::string verbose;
    {
        ThreadedLogger logger(clock);
        ASSERT_TRUE(logger.openLogFiles(paramsIn(dir)).isOk());
        verbose = logger.getVerboseLogFilePath();
        for (int i = 0; i < 600; ++i) {
            logger.log(LogSeverity::INFO, kFunction, "line " + std::to_string(i) + std::string(80, 'x'));
            if (i % 100 == 99) logger.flush();
        }
    }
    EXPECT_EQ(checkRun(verbose).lines, 600u);
    // A full disk is not reported, so an event recorded here is a failure, printed with its
    // contents.
    for (const auto& event : services.telemetry.events()) {
        ADD_FAILURE() << event.getTaxonomy() << " " << event.getParams().dump();
    }
}

TEST(ThreadedLogger, AnOversizedFileIsReportedAndDisabled) {
    // The file-size limit makes writes fail with EFBIG: not a full disk, so the file goes off.
    const int status = RunInChild([] {
        TempDir dir;
        RecordingServices services;
        FixedClock clock(0);
        // The default action of SIGXFSZ ends the process. With it ignored, the write fails with
        // EFBIG, 27 on Linux, and the logger has to handle that.
        signal(SIGXFSZ, SIG_IGN);
        {
            ThreadedLogger logger(clock);
            if (logger.openLogFiles(paramsIn(dir)).isError()) return 10;
            // Set after the files are open, so that opening succeeds. The limit holds for the
            // whole process, which is why this runs in a child.
            rlimit limit{8192, 8192};
            setrlimit(RLIMIT_FSIZE, &limit);
            // 400 messages of 100 characters are over 40,000 bytes for each file, well past the
            // 8192 allowed, and INFO goes to both.
            for (int i = 0; i < 400; ++i) {
                logger.log(LogSeverity::INFO, kFunction, std::string(100, 'y'));
                if (i % 50 == 49) logger.flush();
            }
        }
        size_t reports = 0;
        for (const auto& event : services.telemetry.events()) {
            const std::string message = event.getParams().value("emsg", "");
            // rfind from position 0 tests for a prefix. The rdState of 1 is the error flag without
            // end of file.
            if (event.getTaxonomy() == "diags.logs.erro" &&
                message.rfind("Failed to get stream offset after write: rdState=[1] errno=[27]", 0) == 0) {
                ++reports;
            }
        }
        // The exit code carries the count: 10 means the files did not open, and a single report
        // would end in 21.
        return reports == 2 ? 0 : 20 + static_cast<int>(reports);  // one per file
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadedLogger, RotationKeepsOneBackupAndTheNumbering) {
    TempDir dir;
    FixedClock clock(0);
    std::string path;
    {
        ThreadedLogger logger(clock);
        ASSERT_TRUE(logger.openLogFiles(paramsIn(dir, 4096, 4096)).isOk());
        path = logger.getLogFilePath();
        // Far more text than 4096 bytes, so both files rotate several times and earlier backups
        // are replaced. INFO sends each line to both.
        for (int i = 0; i < 300; ++i) logger.log(LogSeverity::INFO, kFunction, "rotating " + std::to_string(i));
    }
    for (const std::string& base : {dir.path() + "/logs/App", dir.path() + "/logs/AppVerbose"}) {
        ASSERT_TRUE(std::filesystem::exists(base + ".bak")) << base;
        const auto backup = readLines(base + ".bak");
        const auto current = readLines(base + ".log");
        ASSERT_FALSE(backup.empty());
        ASSERT_GE(current.size(), 2u);
        // Limit plus at most one line.
        EXPECT_LE(std::filesystem::file_size(base + ".bak"), 4096u + backup.back().size() + 1);
        std::smatch last, first;
        ASSERT_TRUE(std::regex_match(backup.back(), last, kLineFormat)) << backup.back();
        // A file begun by a rotation has no empty first line; that belongs to opening. Hence the
        // front line must already be a record, and checkRun() would not fit here.
        ASSERT_TRUE(std::regex_match(current.front(), first, kLineFormat)) << current.front();
        // The first record of the new file follows directly on the last one of the backup, so no
        // line was lost or renumbered between them.
        EXPECT_EQ(std::stoul(first[1]), std::stoul(last[1]) + 1);
        EXPECT_EQ(current.back(), "goodbye");
    }
}

// Runs one child that logs 2,000 lines from 8 threads with the redaction pair set; returns the
// two files' checks.
std::pair<FileCheck, FileCheck> runChild(bool disableObfuscator) {
    // Made in the parent, so the files are still there to be checked when the child has ended.
    TempDir dir;
    const int status = RunInChild([&] {
        ConfigScope config;
        config.config.set("logging.disableObfuscator", disableObfuscator, vel::config::ConfigScope::App);
        FixedClock clock(1'797'667'626'000'000);
        // Declared after the clock and the configuration, so it is destroyed before them when the
        // child's function returns.
        ThreadedLogger logger(clock);
        if (logger.openLogFiles(paramsIn(dir)).isError()) return 10;
        logger.setRedactionValues({"player@example.com", "Nick Name"});
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < 250; ++i) {
                    // The 2000 numbers 0 to 1999 run evenly through nine values: 2000 = 9 * 222 +
                    // 2, so -1 and 0 come up 223 times and the others 222 times.
                    const int severity = (t * 250 + i) % 9 - 1;  // -1 to 7
                    logger.log(static_cast<LogSeverity>(severity), kFunction,
                               "user player@example.com aka Nick Name token eyJhbGciOiJIUzI1NiJ9.e30.sig n=" +
                                       std::to_string(i));
                    // Keeps the queue under its bound: nothing is dropped.
                    if (i % 100 == 99) logger.flush();
                }
            });
        }
        // The threads hold a reference to the logger, so they have to end before it goes out of
        // scope.
        for (auto& thread : threads) thread.join();
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return {checkRun(dir.path() + "/logs/App.log"), checkRun(dir.path() + "/logs/AppVerbose.log")};
}

TEST(ThreadedLoggerChild, TwoThousandLinesFromEightThreads) {
    for (const bool disableObfuscator : {false, true}) {
        SCOPED_TRACE(disableObfuscator);
        const auto [main, verbose] = runChild(disableObfuscator);
        EXPECT_EQ(verbose.lines, 2000u);
        // Severities 0 to 3 only in the main log; -1 prints FATAL but is verbose only.
        const size_t perValue = 2000 / 9;  // 222 or 223 each
        // count() on the map is 0 or 1 for a name, so the sum is 0 exactly when none of the three
        // names occurs.
        EXPECT_EQ(main.perSeverity.count("DEBUG") + main.perSeverity.count("VERBOSE") + main.perSeverity.count("???"),
                  0u);
        // Severities 0 to 3 make 223 + 3 * 222 = 889 lines, against 4 * 222 = 888 here.
        EXPECT_NEAR(static_cast<double>(main.lines), 4.0 * perValue, 4.0);
        EXPECT_NEAR(static_cast<double>(verbose.perSeverity.at("FATAL")), 2.0 * perValue, 2.0);
        EXPECT_NEAR(static_cast<double>(verbose.perSeverity.at("???")), 2.0 * perValue, 2.0);
        EXPECT_EQ(verbose.perSeverity.at("DEBUG") + verbose.perSeverity.at("VERBOSE") + verbose.perSeverity.at("???") +
                          verbose.perSeverity.at("FATAL") - main.perSeverity.at("FATAL"),
                  2000u - main.lines);
        for (const FileCheck* file : {&main, &verbose}) {
            EXPECT_EQ(file->text.find("eyJ"), std::string::npos);
            EXPECT_EQ(file->text.find("player@example.com") == std::string::npos, !disableObfuscator);
            EXPECT_EQ(file->text.find("Nick Name") == std::string::npos, !disableObfuscator);
        }
    }
}

TEST(ThreadedLoggerChild, AFlushedFatalLineSurvivesSigkill) {
    TempDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FixedClock clock(0);
        // Created after the fork, because a thread started before it would not exist in the child.
        // It is never deleted, so the destructor's draining cannot help.
        auto* logger = new ThreadedLogger(clock);
        if (logger->openLogFiles(paramsIn(dir)).isError()) _exit(10);
        // With the FATAL line these are 701 records, below the queue's bound, so none is dropped
        // even if the writer lags.
        for (int i = 0; i < 700; ++i) logger->log(LogSeverity::INFO, kFunction, "before " + std::to_string(i));
        logger->log(LogSeverity::FATAL, kFunction, "the last words");
        logger->flush();
        // SIGKILL cannot be caught and no stream is flushed on the way out, so what the files hold
        // was put there before this line.
        raise(SIGKILL);
        // Reached only if the signal did not end the process; the parent then sees a normal exit
        // and fails.
        _exit(11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    for (const char* name : {"/logs/App.log", "/logs/AppVerbose.log"}) {
        const auto lines = readLines(dir.path() + name);
        // The empty line, 700 records and the FATAL one; no "goodbye", since the files were never
        // closed by the logger.
        ASSERT_EQ(lines.size(), 702u) << name;
        EXPECT_NE(lines.back().find("\tFATAL   \t(quarn::Sample::run)\tthe last words"), std::string::npos)
                << lines.back();
    }
}

}  // namespace
