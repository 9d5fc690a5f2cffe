/*
 * Exercises ZelLogger through its public calls and judges it by the text file it leaves behind:
 * path, modes, header and lines. The fixture points HOME, XDG_DATA_HOME and USER at values of its
 * own, and install() makes a logger the current one. A typical test starts the worker with
 * startAsyncMode, queues messages, calls stopAsyncMode and then reads the file, because the lines
 * are sure to be there once the worker has ended. body() cuts the header off and parseLine()
 * splits one line into a Line to compare. Messages that are not forced need enableLogging(true)
 * first, or they leave no line.
 */
#include <logger/Logger.h>
#include <logger/ZelLogger.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Ends the file's header, blank line included, so the first message starts right behind it. body()
// searches for this exact text, tabs and all.
constexpr char kColumnHeader[] = "TYPE\tTIME\t\tTID\tFILE\t\t\t\tMESSAGE\n\n";
// Stands on a line of its own without type, time or thread, so parseLine() refuses it and a test
// that may meet it has to compare for it first.
constexpr char kOverflowNote[] = "AsyncMsgQueue Overflow: dropping oldest messages";

// The part after the last slash: "/build/tests" has it at index 6 and gives "tests". Without a
// slash, rfind returns npos, npos + 1 wraps to 0 and the whole path is returned.
std::string executableName() {
    const std::string self = Quarn::Test::SelfPath();
    return self.substr(self.rfind('/') + 1);
}

// A logger of the test's own, installed; its files under a home of the test's own.
class ZelLoggerTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the logger and its worker end while the
    // folder and the environment are still in place.
    void TearDown() override { ZelLogger::setInstance(nullptr); }

    // Ownership goes to ZelLogger with setInstance. The returned pointer is borrowed and must not
    // be used once another logger, or null, has been installed.
    ZelLogger* install(const char* app = "Zel") {
        auto* logger = new ZelLogger(app);
        ZelLogger::setInstance(logger);
        return logger;
    }
    std::string logsFolder() const { return mDir / "data/Ambrel/Logs"; }
    // With app "Game", an executable "tests" and process 42 the name is Game_Log.tests_42.txt. The
    // process id is the caller's, so this has to be asked in the process that logged.
    std::string logPath(const std::string& app = "Zel") const {
        return logsFolder() + "/" + app + "_Log." + executableName() + "_" + std::to_string(::getpid()) + ".txt";
    }
    std::string log(const std::string& app = "Zel") const { return Quarn::Test::ReadFile(logPath(app)); }
    // The lines after the header.
    std::vector<std::string> body(const std::string& app = "Zel") const {
        const std::string text = log(app);
        const size_t start = text.find(kColumnHeader);
        // An ASSERT cannot be used in a function that returns a value. The failure is recorded
        // here and an empty list returned, which the callers' own checks on the lines then meet.
        EXPECT_NE(start, std::string::npos) << text;
        // sizeof counts the terminating null of the array, hence the - 1; without it the first
        // character of the first message would be lost.
        return start == std::string::npos ? std::vector<std::string>()
                                          : Quarn::Test::Lines(text.substr(start + sizeof kColumnHeader - 1));
    }

    // Must stay the first member: the ones below are built from its path, and being destroyed in
    // reverse order they go before the folder does.
    Quarn::Test::TempDir mDir{"zel-logger"};
    Quarn::Test::ScopedEnv mHome{"HOME", mDir.path()};
    // The folder is named but not made. Tests that expect no file rely on this: if it exists at
    // the end, a logger made it.
    Quarn::Test::ScopedEnv mData{"XDG_DATA_HOME", mDir / "data"};
    // Any "jo" in a logged text or file name comes out masked, so keep those two letters out of
    // test messages that are compared literally.
    Quarn::Test::ScopedEnv mUser{"USER", "jo"};
};

struct Line {
    std::string type, time, file, text;
    unsigned thread = 0;
    int line = 0;
};

// Succeeds only when the whole text fits the format, and leaves out untouched otherwise.
// "WARN\t10:20:30\t42\tc.src:-3\t\thi" gives type WARN, file c.src, line -3, thread 42 and text
// hi.
bool parseLine(const std::string& text, Line& out) {
    static const std::regex format(R"(^(INFO|WARN)\t(\d\d:\d\d:\d\d)\t(\d+)\t([^\t]*):(-?\d+)\t\t(.*)$)");
    std::smatch m;
    if (!std::regex_match(text, m, format)) return false;
    // The order is that of Line's declaration, not of the groups: the four strings come first,
    // then thread from group 3 and line from group 5. Reordering Line's fields breaks this.
    out = {m[1], m[2], m[4], m[6], unsigned(std::stoul(m[3])), std::stoi(m[5])};
    return true;
}

TEST_F(ZelLoggerTest, OverflowNoteOnceThenTheNewest1024) {
    ZelLogger* logger = install();
    // The messages below are not forced, so with logging off they would be dropped before reaching
    // the ring.
    logger->enableLogging(true);
    // All before the worker runs: the ring of 1024 loses the oldest one.
    for (int i = 1; i <= 1025; ++i)
        logger->info("src/Overflow.cpp", i, false, ("message " + std::to_string(i)).c_str());
    logger->startAsyncMode();
    logger->stopAsyncMode();
    const std::vector<std::string> lines = body();
    // 1025 messages less the one lost leave 1024, plus the line of the note.
    ASSERT_EQ(lines.size(), 1u + 1024u);
    EXPECT_EQ(lines[0], kOverflowNote);
    for (int i = 0; i < 1024; ++i) {
        Line line;
        ASSERT_TRUE(parseLine(lines[1 + i], line)) << lines[1 + i];
        // Message 1 is the one lost: index 0 holds message 2 and index 1023 holds message 1025.
        EXPECT_EQ(line.text, "message " + std::to_string(i + 2));
        EXPECT_EQ(line.line, i + 2);
    }
    // The first and the last occurrence are the same one, so the note is in the file once.
    EXPECT_EQ(log().find(kOverflowNote), log().rfind(kOverflowNote));
    // Stopped: later messages are dropped.
    logger->info("x", 1, true, "after the stop");
    EXPECT_EQ(log().find("after the stop"), std::string::npos);
}

TEST_F(ZelLoggerTest, HeaderAndLinesFollowTheFormat) {
    const time_t before = ::time(nullptr);
    ZelLogger* logger = install("Game");
    const time_t constructed = ::time(nullptr);
    logger->startAsyncMode();
    logger->warn("a/b/c.src", 12, true, "slashes");
    logger->warn("a\\b\\c.src", -3, true, "backslashes");
    logger->warn(nullptr, 7, true, "no file");
    unsigned otherThread = 0;
    // Joined before the stop, so this message is queued fourth, after the three of the main
    // thread, and otherThread can be read without a race.
    std::thread([&] {
        otherThread = static_cast<unsigned>(::gettid());
        logger->info("Other.cpp", 1, true, "from another thread");
    }).join();
    logger->stopAsyncMode();
    // The lines' clock, not time()'s coarse one, which may still show the second before.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const time_t after = now.tv_sec;

    const std::string text = log("Game");
    const std::string exe = Quarn::Test::SelfPath();
    const std::string head =
            "Process Information\nPID: " + std::to_string(::getpid()) + "\nEXE: " + exe + "\nSTARTED: ";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const size_t columns = text.find(kColumnHeader);
    ASSERT_NE(columns, std::string::npos);
    // All that stands between the head and the column header is compared, so even one extra
    // character there would fail the test.
    const std::string started = text.substr(head.size(), columns - head.size());
    bool startedMatches = false;
    // The clock may tick between the two readings, so every second from before to the end of
    // construction is an accepted start time.
    for (time_t t = before; t <= constructed; ++t) {
        struct tm local;
        char expected[128];
        ::localtime_r(&t, &local);
        ::strftime(expected, sizeof expected, "%c", &local);
        startedMatches = startedMatches || started == expected;
    }
    EXPECT_TRUE(startedMatches) << started;

    const std::vector<std::string> lines = body("Game");
    ASSERT_EQ(lines.size(), 4u);
    // Both kinds of slash end the folder part, a negative line number is kept, and a null file
    // name is written as NULL.
    const struct {
        const char* type;
        const char* file;
        int line;
        const char* text;
    } expected[] = {{"WARN", "c.src", 12, "slashes"},
                    {"WARN", "c.src", -3, "backslashes"},
                    {"WARN", "NULL", 7, "no file"},
                    {"INFO", "Other.cpp", 1, "from another thread"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        Line line;
        ASSERT_TRUE(parseLine(lines[i], line)) << lines[i];
        EXPECT_EQ(line.type, expected[i].type);
        EXPECT_EQ(line.file, expected[i].file);
        EXPECT_EQ(line.line, expected[i].line);
        EXPECT_EQ(line.text, expected[i].text);
        EXPECT_EQ(line.thread, i < 3 ? static_cast<unsigned>(::gettid()) : otherThread);
        // The local time of the message, between the test's start and end.
        bool inRange = false;
        // Only the time of day is in the line, so each second the test lasted is formatted and
        // compared; this also holds across midnight.
        for (time_t t = before; t <= after; ++t) {
            struct tm local;
            char clock[16];
            ::localtime_r(&t, &local);
            ::strftime(clock, sizeof clock, "%H:%M:%S", &local);
            inRange = inRange || line.time == clock;
        }
        EXPECT_TRUE(inRange) << line.time;
    }
}

TEST_F(ZelLoggerTest, EveryOccurrenceOfTheUserIsMasked) {
    ZelLogger* logger = install();
    logger->startAsyncMode();
    // The folder part is cut off and the rest masked, so jo/jo.cpp becomes XX.cpp.
    logger->warn("jo/jo.cpp", 1, true, "jo and jo");
    logger->warn("x.cpp", 2, true, "jojo, Jo");
    logger->stopAsyncMode();
    const std::vector<std::string> lines = body();
    ASSERT_EQ(lines.size(), 2u);
    Line first, second;
    ASSERT_TRUE(parseLine(lines[0], first));
    ASSERT_TRUE(parseLine(lines[1], second));
    EXPECT_EQ(first.text, "XX and XX");
    EXPECT_EQ(first.file, "XX.cpp");
    // Two occurrences side by side are both replaced, and the match respects case: Jo stays.
    EXPECT_EQ(second.text, "XXXX, Jo");
}

TEST_F(ZelLoggerTest, LongMessagesAreCutAt511) {
    ZelLogger* logger = install();
    logger->startAsyncMode();
    logger->warn("Long.cpp", 1, true, std::string(600, 'm').c_str());
    logger->warn("Next.cpp", 2, true, "next");
    logger->stopAsyncMode();
    // The whole text is searched instead of body()'s lines, because the cut line runs straight
    // into the next one.
    const std::string text = log();
    const size_t first = text.find("WARN\t");
    const size_t second = text.find("WARN\t", first + 1);
    ASSERT_NE(second, std::string::npos);
    // The whole line is 511 characters and has lost its line break.
    const std::string line = text.substr(first, second - first);
    EXPECT_EQ(line.size(), 511u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The end of the line is still message text, so the cut took its tail and left the type, time
    // and file in front.
    EXPECT_EQ(line.substr(line.size() - 10), std::string(10, 'm'));
    Line next;
    EXPECT_TRUE(parseLine(Quarn::Test::Lines(text.substr(second))[0], next));
    EXPECT_EQ(next.text, "next");
}

TEST_F(ZelLoggerTest, TheFileIsPrivateAndNeverALink) {
    ZelLogger* logger = install("Game");
    logger->startAsyncMode();
    logger->warn("Private.cpp", 1, true, "private");
    logger->stopAsyncMode();
    EXPECT_EQ(logger->logFilePath(), logPath("Game"));
    for (const auto& [path, mode] : {std::pair{logPath("Game"), "600\n"}, std::pair{logsFolder(), "700\n"},
                                     std::pair{mDir / "data/Ambrel", "700\n"}, std::pair{mDir / "data", "700\n"}}) {
        // stat ends its output with a line break, which is why the expected modes carry one.
        const auto stat = Quarn::Test::RunCommand({"stat", "-c", "%a", path});
        ASSERT_TRUE(stat.ok()) << path;
        EXPECT_EQ(stat.out, mode) << path;
    }
    ZelLogger::setInstance(nullptr);

    // A link planted where the file goes is not followed.
    const std::string victim = mDir / "victim";
    Quarn::Test::WriteFile(victim, "untouched");
    // The folder exists already, made by the first logger, so the link can be planted before the
    // second one opens its file.
    ASSERT_EQ(::symlink(victim.c_str(), logPath("Linked").c_str()), 0);
    logger = install("Linked");
    logger->startAsyncMode();
    logger->warn("Private.cpp", 1, true, "through the link");
    logger->stopAsyncMode();
    EXPECT_EQ(Quarn::Test::ReadFile(victim), "untouched");
    // An empty path tells that no file was opened.
    EXPECT_STREQ(logger->logFilePath(), "");
}

TEST_F(ZelLoggerTest, WithoutAHomeNoFileAndNoRetry) {
    ZelLogger* logger = install();
    {
        // A single name of 5000 characters is beyond what Linux accepts in a path, so nothing can
        // be made there. XDG_DATA_HOME stays usable, so the unusable HOME alone has to keep the
        // logger from writing.
        Quarn::Test::ScopedEnv home("HOME", "/" + std::string(5000, 'h'));
        logger->startAsyncMode();
        logger->warn("Home.cpp", 1, true, "first");
        logger->stopAsyncMode();
    }
    // The home is back, but the logger does not try again.
    logger->startAsyncMode();
    logger->warn("Home.cpp", 2, true, "second");
    logger->stopAsyncMode();
    struct stat info;
    EXPECT_NE(::stat((mDir / "data").c_str(), &info), 0) << "nothing made under the data home";
    EXPECT_STREQ(logger->logFilePath(), "");
}

TEST_F(ZelLoggerTest, TheDefaultLoggerWritesNothing) {
    ZelLogger::setInstance(nullptr);
    ZelLogger* fallback = ZelLogger::instance();
    ASSERT_NE(fallback, nullptr);
    // Asking twice gives the same object, so what is set on it lasts beyond one call.
    EXPECT_EQ(ZelLogger::instance(), fallback);
    fallback->enableLogging(true);
    fallback->startAsyncMode();
    fallback->warn("Default.cpp", 1, true, "forced");
    fallback->info("Default.cpp", 2, false, "not forced");
    fallback->writeFormattedLog("WARN", "Default.cpp", 3, true, "%s", "formatted");
    fallback->stopAsyncMode();
    // This logger outlives the test, so its switch is turned off again for whoever gets it next.
    fallback->enableLogging(false);
    struct stat info;
    EXPECT_NE(::stat((mDir / "data").c_str(), &info), 0);
}

TEST_F(ZelLoggerTest, OnlyForcedMessagesWhileLoggingIsOff) {
    ZelLogger* logger = install();
    logger->startAsyncMode();
    logger->info("Switch.cpp", 1, false, "dropped");
    logger->warn("Switch.cpp", 2, false, "dropped too");
    logger->info("Switch.cpp", 3, true, "forced");
    logger->enableLogging(true);
    logger->warn("Switch.cpp", 4, false, "logging on");
    // A null message leaves no line, even with logging on.
    logger->info("Switch.cpp", 5, false, nullptr);
    logger->debug("Switch.cpp", 6, "debug is never written");
    logger->stopAsyncMode();
    std::vector<std::string> texts;
    for (const std::string& text : body()) {
        Line line;
        ASSERT_TRUE(parseLine(text, line)) << text;
        texts.push_back(line.type + " " + line.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"INFO forced", "WARN logging on"}));
}

// Turns variable arguments into the va_list that the two methods take. Just one of them is called
// for each va_start, since a list that has been read cannot be passed on again.
void logWithArgs(ZelLogger* logger, bool warn, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (warn) {
        logger->warnWithArgs("Args.cpp", 1, true, format, arguments);
    } else {
        logger->infoWithArgs("Args.cpp", 2, true, format, arguments);
    }
    va_end(arguments);
}

TEST_F(ZelLoggerTest, FormattedMessages) {
    ZelLogger* logger = install();
    logger->startAsyncMode();
    logger->writeFormattedLog("WARN", "Format.cpp", 1, true, "%d windows, %s", 3, "open");
    // Width 5 padded with zeros and one decimal: 2.5 becomes 002.5.
    logWithArgs(logger, true, "%05.1f", 2.5);
    logWithArgs(logger, false, "%s=%u", "count", 7u);
    // Kept last: the cut takes its line break, so a message after it would end up on the same
    // line.
    logger->writeFormattedLog("INFO", "Format.cpp", 2, true, "%s", std::string(700, 'f').c_str());
    logger->stopAsyncMode();
    const std::vector<std::string> lines = body();
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> texts;
    for (size_t i = 0; i < 3; ++i) {
        Line line;
        ASSERT_TRUE(parseLine(lines[i], line)) << lines[i];
        texts.push_back(line.type + " " + line.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"WARN 3 windows, open", "WARN 002.5", "INFO count=7"}));
    EXPECT_EQ(lines[3].size(), 511u) << "a formatted text is cut too";
}

TEST_F(ZelLoggerTest, TheILoggerMapsItsTypes) {
    ZelLogger* logger = install();
    logger->startAsyncMode();
    const Ambrel::Logger ambrel;
    // Called through the interface, as a user of ILogger would reach it.
    const Ambrel::ILogger& sink = ambrel;
    sink.logError({"bin", "not", "valid"}, "ipc/Client.cpp", "start", 10);
    // The parts are joined with a space, and an empty one still counts: "" and "slow" give "
    // slow", hence the two spaces in the expected line.
    sink.logWarning({"", "slow"}, "ipc/Client.cpp", "start", 11);
    sink.logDebug({"never"}, "ipc/Client.cpp", "start", 12);
    // Dropped because logging is off here, while the error and the warning above are written all
    // the same.
    sink.logInfo({"only", "while", "logging"}, "ipc/Client.cpp", "start", 13);
    logger->enableLogging(true);
    sink.logEvent({"event"}, "ipc/Client.cpp", "start", 14);
    sink.logAction({"action"}, "ipc/Client.cpp", "start", 15);
    sink.logInfo({"info"}, "ipc/Client.cpp", "start", 16);
    sink.logDebug({"still never"}, "ipc/Client.cpp", "start", 17);
    logger->stopAsyncMode();
    std::vector<std::string> texts;
    for (const std::string& text : body()) {
        Line line;
        ASSERT_TRUE(parseLine(text, line)) << text;
        texts.push_back(line.type + " " + line.file + ":" + std::to_string(line.line) + " " + line.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"WARN Client.cpp:10 bin not valid", "WARN Client.cpp:11  slow",
                                               "INFO Client.cpp:14 event", "INFO Client.cpp:15 action",
                                               "INFO Client.cpp:16 info"}));
}

TEST_F(ZelLoggerTest, DestroyingAStartedLoggerWritesWhatWasQueued) {
    ZelLogger* logger = install();
    // Installing the installed logger again keeps it.
    ZelLogger::setInstance(logger);
    EXPECT_EQ(ZelLogger::instance(), logger);
    logger->startAsyncMode();
    for (int i = 0; i < 10; ++i) logger->warn("Exit.cpp", i, true, "queued");
    // No stop: the destructor ends the worker before the logger goes.
    ZelLogger::setInstance(nullptr);
    EXPECT_EQ(body().size(), 10u);
}

// A forked child has none of the parent's workers: every logger that had one, however many,
// stops there at once (a worker of the parent's waited for would never end). The child frees
// nothing: the sanitizer's allocator may have been held by one of the parent's threads.
TEST_F(ZelLoggerTest, AForkedChildForgetsTheWorkerOfEveryLogger) {
    // Held here and not installed: several loggers have to be alive with a worker each at the
    // moment of the fork.
    std::vector<std::unique_ptr<ZelLogger>> loggers;
    for (int i = 0; i < 12; ++i) {
        loggers.push_back(std::make_unique<ZelLogger>(("Zel" + std::to_string(i)).c_str()));
        loggers.back()->startAsyncMode();
    }
    const int status = Quarn::Test::RunInChild([&] {
        ::alarm(unsigned(std::chrono::seconds(Quarn::Test::kEventWait).count()));
        // Each call has to return although no worker runs in this process; if one blocks, the
        // alarm ends the child and the status tells.
        for (const auto& logger : loggers) logger->stopAsyncMode();
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "the child waited for a worker of the parent's"
                                                                   : "the child's status " + std::to_string(status));
    // The parent's workers were not touched by the child's stops, so they end here, after the
    // child has been judged.
    loggers.clear();
}

TEST_F(ZelLoggerTest, ManyThreadsLogAtOnce) {
    ZelLogger* logger = install();
    logger->enableLogging(true);
    logger->startAsyncMode();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([logger, t] {
            // Four threads with 500 messages each make 2000, more than the ring's 1024, so whether
            // any are lost depends on how fast the worker empties it. Both outcomes are accepted
            // below.
            for (int i = 0; i < 500; ++i) logger->info("Threads.cpp", t, false, "busy");
        });
    }
    for (auto& thread : threads) thread.join();
    logger->stopAsyncMode();
    size_t messages = 0;
    bool note = false;
    for (const std::string& text : body()) {
        Line line;
        // Compared before parsing, since the note does not have the format of a message and would
        // fail the assertion.
        if (text == kOverflowNote) {
            EXPECT_FALSE(note) << "the note comes once";
            note = true;
            continue;
        }
        ASSERT_TRUE(parseLine(text, line)) << text;
        EXPECT_EQ(line.text, "busy");
        ++messages;
    }
    // Each message is either written or lost to a full ring, which the note then tells.
    EXPECT_LE(messages, 2000u);
    if (messages < 2000u) {
        EXPECT_TRUE(note);
    }
}

}  // namespace
