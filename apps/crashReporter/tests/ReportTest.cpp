// The report text: the crash text, the log list and each log's end within the budget, the log
// choice, masking in production, the dump, and what reaches the crash-service stand-in.
#include "CrashReporterTestKit.h"

#include <vel/apps/crashReporter/CrashReporterUploader.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/PlatformUtils.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vel::apps::test {
namespace {

using Quarn::Test::CommandResult;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::WriteFile;

// Larger than any share the budget can give one log, so a log of this size has to be cut.
constexpr size_t kMiB = 1024 * 1024;

// Numbered lines of one log, cut to size, so that any tail tells where it starts.
std::string fixtureLog(const std::string& name, size_t size) {
    std::string text;
    // Whole lines are added until the size is reached or passed, and the resize then cuts the last
    // one, so the text mostly ends in the middle of a line. A size of 0 gives an empty text.
    for (size_t i = 0; text.size() < size; ++i) text += name + " line " + std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

// The block that stands between the crash text and the first section. One log "/a.log" gives
// "[Logs]\n - /a.log \n\n\n", with a space before each line end. The expected texts are compared
// byte for byte, so that space and the closing line ends count.
std::string logList(const std::vector<std::string>& logs) {
    std::string text = "[Logs]\n";
    for (const std::string& log : logs) text += " - " + log + " \n";
    return text + "\n\n";
}

class Report : public CrashReporterWorld {};

// Each section against `tail -c N` of its fixture, N by the budget arithmetic: what is left of
// 456728 base64 bytes shared among the logs still to come but the last, and what is left of
// 523288 for the last.
TEST_F(Report, LogsKeepTheirEndsWithinTheBudgetOracle) {
    for (const bool cef : {false, true}) {
        SCOPED_TRACE(cef ? "five logs" : "four logs");
        const size_t posted = reports().size();
        CrashReporterData data = record(std::string(3000, 'c') + "\nend of crash text\n");
        // With this category id a fifth log, cef.log, is expected in the list.
        if (cef) data.categoryIdString = "3F-D8D1";
        const std::string handOverPath = handOver(data, userLogs);
        // This is the order of the [Logs] list, which is not always the order of the sections:
        // with five logs, cef.log is listed last but its section comes before the helper's verbose
        // log.
        std::vector<std::string> listed{
                machineLogs + "/QuarnBackgroundService.log", machineLogs + "/QuarnBackgroundServiceVerbose.log",
                userLogs + "/QuarnDesktopHelper.log", userLogs + "/QuarnDesktopHelperVerbose.log"};
        if (cef) listed.push_back(currentLogs() + "/cef.log");
        for (const std::string& log : listed) WriteFile(log, fixtureLog(log.substr(log.rfind('/') + 1), kMiB));

        vel::CrashReporterUploader uploader(data, handOverPath);
        uploader.prepareReport("");
        ASSERT_TRUE(uploader.send());
        const auto requests = reports();
        ASSERT_EQ(requests.size(), posted + 1);
        const std::string base64 = elementOf(requests.back().body, "contextdata");
        EXPECT_LT(base64.size(), 524288u);
        const std::string context = contextOf(requests.back());

        const std::string head = ReadFile(data.crashReportPath) + "\n" + logList(listed);
        // Every offset below starts from the end of this head, so a mismatch here ends the test
        // instead of failing each section after it.
        ASSERT_EQ(context.substr(0, head.size()), head);
        size_t at = head.size();
        // Sections in append order, with the logs still to append and whether it is the last.
        struct Section {
            std::string path;
            // Counts this section's log too: 4, 3, 2, 1 for four logs and 5, 4, 3, 2, 1 for five.
            int64_t left;
            bool last;
        };
        std::vector<Section> sections{
                {listed[0], cef ? 5 : 4, false}, {listed[1], cef ? 4 : 3, false}, {listed[2], cef ? 3 : 2, false}};
        if (cef) sections.push_back({listed[4], 2, false});
        sections.push_back({listed[3], 1, true});
        for (const Section& section : sections) {
            SCOPED_TRACE(section.path);
            const std::string separator = section.path + "\n***\n";
            ASSERT_EQ(context.substr(at, separator.size()), separator);
            at += separator.size();
            // The base64 length of everything before the log's own text, its separator included:
            // each started group of 3 bytes takes 4 characters, so 3 bytes give 4 and 4 bytes give
            // 8.
            const int64_t encoded = (static_cast<int64_t>(at) + 2) / 3 * 4;
            const int64_t budget = std::max<int64_t>((section.last ? 523288 : 456728) - encoded, 0);
            // The last log is left out of the sharing because it has the larger limit to itself.
            // With four logs the divisors are 3, 2, 1 and then 1. The lower bound of 1 keeps the
            // division below from ever dividing by zero.
            const int64_t share = section.last ? section.left : std::max<int64_t>(section.left - 1, 1);
            // Dividing by 4 before multiplying by 3 rounds down to whole base64 groups, so the
            // order matters. With 3600 bytes already written, encoded is 4800, the budget 451928
            // and a third of it 150642; that holds 37660 groups, which is 112980 bytes of log.
            const auto n = static_cast<size_t>(budget / share / 4 * 3);
            // Were n as large as the file, tail would return all of it and the section would no
            // longer show that a log is cut.
            ASSERT_LT(n, kMiB);
            const CommandResult tail = RunCommand({"tail", "-c", std::to_string(n), section.path});
            ASSERT_TRUE(tail.ok()) << tail.err;
            ASSERT_EQ(tail.out.size(), n);
            // A mismatch reports only a false condition here; comparing with EXPECT_EQ would print
            // both long texts.
            EXPECT_TRUE(context.compare(at, n, tail.out) == 0);
            at += n;
            ASSERT_EQ(context.substr(at, 4), "\n\n\n\n");
            // The four line ends count as used space, so they reduce what the next section may
            // take.
            at += 4;
        }
        // Nothing may follow the last section.
        EXPECT_EQ(at, context.size());
        // Every fixture is longer than its share, so each section logs one skip warning. The log
        // is cleared afterwards because the second round counts from zero again.
        EXPECT_EQ(countContaining(vel::LogSeverity::WARN, "We'll skip first "), sections.size());
        logger->clear();
    }
}

// 600000 bytes of crash text are 800000 in base64, beyond both limits, so the remaining budget is
// held at 0 instead of going negative. The crash text, the list and the separators still appear in
// full; only the logs' contents are dropped.
TEST_F(Report, AReportAlreadyOverBudgetKeepsOnlyEachLogsPath) {
    CrashReporterData data = record(std::string(600000, 'x'));
    const std::string handOverPath = handOver(data, userLogs);
    const auto logs = vel::CrashReporterUploader::logPaths(data, handOverPath);
    for (const std::string& log : logs) WriteFile(log, fixtureLog("log", 4096));
    vel::CrashReporterUploader uploader(data, handOverPath);
    uploader.prepareReport("");
    std::string expected = std::string(600000, 'x') + "\n" + logList(logs);
    // Of the five line ends after the path's own, the first closes the row of stars and the other
    // four end a section with no text. The logs themselves are not empty, so it is the budget that
    // leaves nothing here.
    for (size_t i : {0, 1, 2, 3}) expected += logs[i] + "\n***\n\n\n\n\n";
    EXPECT_EQ(uploader.reportText(), expected);
}

// One unreadable log must not cost the report the others: logs 0, 1 and 3 are there and log 2 is
// not. The retries make eight waits, since seven come to 1400 ms, still short of 1500, and the
// eighth reaches 1600.
TEST_F(Report, AMissingLogGivesItsFailureLineAfterItsRetries) {
    CrashReporterData data = record();
    const std::string handOverPath = handOver(data, userLogs);
    const auto logs = vel::CrashReporterUploader::logPaths(data, handOverPath);
    for (size_t i : {0, 1, 3}) WriteFile(logs[i], "log " + std::to_string(i) + "\n");
    vel::CrashReporterUploader uploader(data, handOverPath);
    uploader.prepareReport("");

    std::string expected = ReadFile(data.crashReportPath) + "\n" + logList(logs);
    // The first line end is the log's own, the other four close the section. A log that fits its
    // share comes through whole.
    expected += logs[0] + "\n***\nlog 0\n\n\n\n\n";
    expected += logs[1] + "\n***\nlog 1\n\n\n\n\n";
    // A failed section ends with two line ends, not the four that follow a log that was read.
    expected += logs[2] + "\n***\n\n*** Failed to read app log: " + logs[2] + "\n\n";
    expected += logs[3] + "\n***\nlog 3\n\n\n\n\n";
    EXPECT_EQ(uploader.reportText(), expected);
    // Tried every 200 ms until 1500 ms had passed.
    EXPECT_EQ(clock.waits, std::vector<int64_t>(8, 200));
    // The error is logged once for the whole series of attempts, not once for each.
    EXPECT_EQ(count(vel::LogSeverity::ERROR, "Failed to open file " + logs[2] + " \n***error code:2 (" +
                                                     vel::PlatformUtils::getErrorAsString(ENOENT) + ")"),
              1u);
}

// A crashing service brings the desktop program's two logs first; another crashing program brings
// the service's two. Bare names resolve to the machine's log folder when the hand-over file lies
// in the shared folder, and to the user's when it lies there. The verbose name is left as the
// record has it in all rows, so the third row shows a full path and a bare name resolved side by
// side.
TEST_F(Report, TheCrashingProgramDecidesTheFirstLogsAndItsHandOverPlaceTheFolderOfBareNames) {
    const std::string shared = vel::platform::sharedFolder();
    struct Case {
        const char* name;
        std::string appPath, log, handOverFolder;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
            {"a crashing service",
             "/opt/q/QuarnBackgroundService",
             "QuarnBackgroundService.log",
             shared,
             {currentLogs() + "/QuarnDesktop.log", currentLogs() + "/QuarnDesktopVerbose.log",
              machineLogs + "/QuarnBackgroundService.log", machineLogs + "/QuarnDesktopHelperVerbose.log"}},
            {"a crashing client",
             "/opt/q/QuarnDesktopHelper",
             "QuarnDesktopHelper.log",
             userLogs,
             {machineLogs + "/QuarnBackgroundService.log", machineLogs + "/QuarnBackgroundServiceVerbose.log",
              userLogs + "/QuarnDesktopHelper.log", userLogs + "/QuarnDesktopHelperVerbose.log"}},
            {"full paths stay",
             "/opt/q/QuarnDesktopHelper",
             userLogs + "/sub/QuarnDesktopHelper.log",
             shared,
             {machineLogs + "/QuarnBackgroundService.log", machineLogs + "/QuarnBackgroundServiceVerbose.log",
              userLogs + "/sub/QuarnDesktopHelper.log", machineLogs + "/QuarnDesktopHelperVerbose.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CrashReporterData data = record();
        data.crashingAppPath = c.appPath;
        data.crashingAppLogFilePath = c.log;
        const std::string handOverPath = handOver(data, c.handOverFolder);
        std::vector<std::string> logs = vel::CrashReporterUploader::logPaths(data, handOverPath);
        // Normalising works on the text alone, so it can run before any of these files exist, and
        // two spellings of one path compare equal.
        for (std::string& log : logs) log = std::filesystem::path(log).lexically_normal().string();
        EXPECT_EQ(logs, c.expected);
        // The bare names are read where the list says.
        for (const std::string& log : c.expected) {
            std::filesystem::create_directories(std::filesystem::path(log).parent_path());
            // Each file holds its own path, so finding that text in the report proves which file
            // was read and not just which was listed.
            WriteFile(log, "from " + log + "\n");
        }
        vel::CrashReporterUploader uploader(data, handOverPath);
        uploader.prepareReport("");
        for (const std::string& log : c.expected)
            EXPECT_NE(uploader.reportText().find("\n***\nfrom " + log + "\n\n\n\n\n"), std::string::npos) << log;
        // The rows share some paths; a log left behind could be read by the next row in place of
        // one it should have written.
        for (const std::string& log : c.expected) std::filesystem::remove(log);
        std::filesystem::remove(handOverPath);
    }
}

// Production masks the profile path and the serial number in what is sent and in the debug
// copy; the cache keeps the report as it was prepared; test mode sends it as it is.
TEST_F(Report, ProductionMasksWhatIsSentButNotWhatIsCachedOracle) {
    const std::string devFolder = vel::platform::sharedFolder() + "/QuarnDesktopDev";
    std::filesystem::create_directories(devFolder);
    config->set("debug.localCrashReport", true, vel::config::ConfigScope::App);
    const std::string secret = "opened " + home + "/Documents/notes.txt on c02testserial\n";
    // Only the last folder of the home path is replaced, so "/t/home/jo" becomes "/t/home/####",
    // while the serial number is replaced whole.
    const std::string masked =
            "opened " + std::filesystem::path(home).parent_path().string() + "/####/Documents/notes.txt on ####";

    CrashReporterData data = record(secret);
    // Mode 1 is logged as PROD and mode 0 as TEST, as the counts at the end check.
    data.mirelockMode = 1;
    const std::string handOverPath = handOver(data, userLogs);
    {
        vel::CrashReporterUploader uploader(data, handOverPath);
        uploader.prepareReport("");
        // The prepared text still holds the secret, so the masking takes place in send().
        ASSERT_NE(uploader.reportText().find(secret), std::string::npos);
        ASSERT_TRUE(uploader.send());
    }
    ASSERT_EQ(reports().size(), 1u);
    const std::string sent = contextOf(reports()[0]);
    EXPECT_EQ(sent.find(home), std::string::npos);
    EXPECT_EQ(sent.find("c02testserial"), std::string::npos);
    EXPECT_NE(sent.find(masked), std::string::npos);
    EXPECT_EQ(ReadFile(devFolder + "/_CrashReport_for_Mirelock.txt"), sent);
    EXPECT_EQ(ReadFile(devFolder + "/_CrashReport_CompressedDumpFile.bin"), "");
    EXPECT_EQ(count(vel::LogSeverity::INFO, "Skipping obfuscation for non-production environment."), 0u);

    // With no connection send() returns false and the report goes to the cache, which is where the
    // unmasked text is looked for.
    connectivity->available = false;
    {
        vel::CrashReporterUploader uploader(data, handOverPath);
        uploader.prepareReport("");
        EXPECT_FALSE(uploader.send());
    }
    EXPECT_NE(ReadFile(cache + "/" + kNowStamp + "_CrashReport.txt").find(secret), std::string::npos);

    connectivity->available = true;
    data.mirelockMode = 0;
    {
        vel::CrashReporterUploader uploader(data, handOverPath);
        uploader.prepareReport("");
        ASSERT_TRUE(uploader.send());
    }
    // The offline attempt posted nothing, and the send after it posts its own report without
    // adding the cached one.
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_NE(contextOf(reports()[1]).find(secret), std::string::npos);
    EXPECT_EQ(count(vel::LogSeverity::INFO, "Skipping obfuscation for non-production environment."), 1u);
    // Two uploaders ran in production mode, and the one that was offline logs its mode as well.
    EXPECT_EQ(count(vel::LogSeverity::INFO, "mirelockConfig.mMode = PROD"), 2u);
    EXPECT_EQ(count(vel::LogSeverity::INFO, "mirelockConfig.mMode = TEST"), 1u);
}

// A home folder name shorter than its mask ("jo", "####"): each masked path grows, and logs that
// name files in the home still fit the post into Mirelock's largest report, each with its end.
class ReportShortHome : public Report {
public:
    // Set in the constructor, which GoogleTest runs before SetUp().
    ReportShortHome() { setHomeName("home/jo"); }
};

// Each masked home path gains two bytes, and every log line holds one, so logs cut to the budget
// before masking could outgrow it afterwards. The limit is checked on the whole request body, not
// only on its context element.
TEST_F(ReportShortHome, MaskedLogsStillFitThePostWithTheirEndsOracle) {
    CrashReporterData data = record("crash in " + home + "/Games/game.bin\n");
    data.mirelockMode = 1;
    const std::string handOverPath = handOver(data, userLogs);
    const auto logs = vel::CrashReporterUploader::logPaths(data, handOverPath);
    ASSERT_EQ(logs.size(), 4u);
    const std::string masked = std::filesystem::path(home).parent_path().string() + "/####";
    std::vector<std::string> lastLines;
    for (const std::string& log : logs) {
        const std::string name = log.substr(log.rfind('/') + 1);
        std::string text;
        for (size_t i = 0; text.size() < 3 * kMiB; ++i)
            text += name + " " + std::to_string(i) + " opened " + home + "/a/" + std::to_string(i % 10) + "\n";
        WriteFile(log, text);
        // The text ends with a line end, so the search starts one byte before it and finds the end
        // of the line above. In "a\nb\n" it starts at index 2, finds index 1 and yields "b\n".
        const std::string lastLine = text.substr(text.rfind('\n', text.size() - 2) + 1);
        lastLines.push_back(lastLine.substr(0, lastLine.find(home)) + masked +
                            lastLine.substr(lastLine.find(home) + home.size()));
    }
    vel::CrashReporterUploader uploader(data, handOverPath);
    uploader.prepareReport("");
    ASSERT_TRUE(uploader.send());
    ASSERT_EQ(reports().size(), 1u);
    const auto request = reports()[0];
    EXPECT_LE(request.body.size(), 524288u);
    const std::string context = contextOf(request);
    EXPECT_EQ(context.find(home + "/"), std::string::npos);
    for (size_t i = 0; i < logs.size(); ++i) {
        SCOPED_TRACE(logs[i]);
        // Looked up by file name alone, because the folder part may have been masked. The row of
        // stars tells the section from the same name in the [Logs] list.
        const size_t section = context.find(logs[i].substr(logs[i].rfind('/')) + "\n***\n");
        ASSERT_NE(section, std::string::npos);
        // Masking goes line by line: the text's very last line end does not come through.
        EXPECT_NE(context.find(lastLines[i] + "\n\n\n", section), std::string::npos) << lastLines[i];
    }
}

// The dump as one zlib stream (python's zlib inflates it), sent as the report's memory dump.
TEST_F(Report, ADumpIsCompressedAndSentOracle) {
    std::string dump;
    // The product stays below 160 million, so it fits an int. 7919 shares no factor with 1000, so
    // the numbers run 0, 919, 838 and on through all thousand values before repeating: varied text
    // that still compresses well.
    for (int i = 0; i < 20000; ++i) dump += "frame " + std::to_string(i * 7919 % 1000) + ";";
    const std::string dumpPath = userLogs + "/QuarnDesktopHelper.dmp";
    WriteFile(dumpPath, dump);
    CrashReporterData data = record();
    const std::string handOverPath = handOver(data, userLogs);
    vel::CrashReporterUploader uploader(data, handOverPath);
    uploader.prepareReport(dumpPath);
    const std::vector<uint8_t>& compressed = uploader.compressedDump();
    ASSERT_FALSE(compressed.empty());
    EXPECT_LT(compressed.size(), dump.size());
    // The compressed bytes go in on stdin and the result comes back on stdout, both through the
    // binary buffers, since text mode would try to decode them.
    const CommandResult inflated = Quarn::Test::RunPython(
            "import sys, zlib\nsys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))", {},
            std::string(compressed.begin(), compressed.end()));
    ASSERT_TRUE(inflated.ok()) << inflated.err;
    EXPECT_EQ(inflated.out, dump);

    ASSERT_TRUE(uploader.send());
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(decodedElement(reports()[0].body, "memdump"), std::string(compressed.begin(), compressed.end()));

    uploader.compressDumpFile({});
    // The one error comes from the call with an empty argument; preparing the report with a real
    // dump logged none.
    EXPECT_EQ(count(vel::LogSeverity::ERROR, "Dump file is empty or it wasn't found"), 1u);
    EXPECT_EQ(uploader.compressedDump(), compressed);
}

// Mirelock writes the sku, build signature and category id into XML elements and a header line
// unescaped: what could break them arrives as '_'.
TEST_F(Report, RecordTextsThatWouldBreakTheReportArriveCleaned) {
    CrashReporterData data = record();
    // Replacement goes byte by byte: the last character is two bytes in UTF-8 and becomes two
    // underscores. With the control byte before it, that makes the three at the end of the
    // expected text.
    data.sku = "sku<b>&\"x\x01\xc3\xa9";
    data.buildSignature = "build\r\nX-Injected: 1";
    // Only the angle brackets are replaced; the slash stays, as do the colon, hyphen and space in
    // the build signature.
    data.categoryIdString = "3F-</categoryid>";
    const std::string handOverPath = handOver(data, userLogs);
    vel::CrashReporterUploader uploader(data, handOverPath);
    uploader.prepareReport("");
    ASSERT_TRUE(uploader.send());
    ASSERT_EQ(reports().size(), 1u);
    // Kept in a local because body below refers into it.
    const auto requests = reports();
    const std::string& body = requests[0].body;
    EXPECT_EQ(elementOf(body, "sku"), "sku_b___x___");
    EXPECT_EQ(elementOf(body, "buildsignature"), "build__X-Injected: 1");
    EXPECT_EQ(elementOf(body, "categoryid"), "3F-_/categoryid_");
    // All three texts were changed, yet they share a single warning.
    EXPECT_EQ(countContaining(vel::LogSeverity::WARN, "sku, build signature or category id"), 1u);
}

}  // namespace
}  // namespace vel::apps::test
