// Reporters: what each one wants, what it writes, and where.
#include <quarn/io/StreamMemory.h>
#include <quarn/test/TestKit.h>
#include <quarn/trace/LogReporter.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TraceTestSupport.h"

namespace Quarn::Trace {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using Test::AlertProbe;
using Test::At;
using Test::TraceStateTest;

class LogReporters : public TraceStateTest {};

// Gives a reporter a filter that passes everything and a simple formatter.
template <typename R>
R& Equip(R& reporter) {
    // The setters take the reference themselves: a new filter or formatter starts at count 0 and
    // the reporter's AddRef makes it 1, so nothing here has to release it.
    reporter.SetFilter(new LogFilterGroupLevels());
    reporter.SetFormatter(new LogFormatterSimple());
    return reporter;
}

// Adds the first reference to a new reporter, whose count starts at 0. The caller owns that
// reference and must give it back with Release, which then destroys the reporter.
template <typename R, typename... Args>
R* Make(Args... args) {
    auto* reporter = new R(args...);
    reporter->AddRef();
    return reporter;
}

TEST_F(LogReporters, AnswerTheirOwnIdentifiers) {
    TempDir dir;
    // own is the one class id the reporter should answer. For the title bar reporter it is 0, so
    // it is expected to answer none of the ids in the list below.
    struct Case {
        ILogReporter* reporter;
        uint32_t own;
    } cases[] = {
            {Make<LogReporterDebugger>("d"), kCIDLogReporterDebugger},
            {Make<LogReporterStdio>("s", stdout), kCIDLogReporterStdio},
            {Make<LogReporterDialog>("g", 1u), kCIDLogReporterDialog},
            {Make<LogReporterStream>("m", static_cast<IO::IStream*>(nullptr)), kCIDLogReporterStream},
            {Make<LogReporterFile>("f", (dir / "f.log").c_str()), kCIDLogReporterFile},
            {Make<LogReporterTitleBar>("t"), 0},
    };
    // The last two ids belong to other kinds of object. They are here to show that a reporter
    // answers null for an interface it does not have.
    const uint32_t all[] = {kCIDLogReporterDebugger,
                            kCIDLogReporterStdio,
                            kCIDLogReporterDialog,
                            kCIDLogReporterStream,
                            kCIDLogReporterFile,
                            kIIDLogFormatter,
                            kIIDTracer};
    for (const Case& c : cases) {
        EXPECT_EQ(c.reporter->AsInterface(kIIDLogReporter), c.reporter) << c.reporter->GetName();
        EXPECT_EQ(c.reporter->AsInterface(kIIDUnknown32), c.reporter);
        // Compares "got an answer" with "this is my own id", so one line checks both directions:
        // the own id must give a pointer, and the ids of the other reporters must give null.
        for (uint32_t id : all)
            EXPECT_EQ(c.reporter->AsInterface(id) != nullptr, id == c.own) << c.reporter->GetName() << std::hex << id;
        // Release returns the count that is left. A 0 here also shows that the AsInterface calls
        // above took no reference, since Make added the only one.
        EXPECT_EQ(c.reporter->Release(), 0);
    }
    EXPECT_NE(access((dir / "f.log").c_str(), F_OK), 0);  // never opened: no record came
}

TEST_F(LogReporters, FilteredUnlessEnabledEquippedAndOfTheRightOutput) {
    TraceHelper trace(TraceHelper::kTypeTrace, "Net", 25, At("r.cpp", 1, "R"));
    TraceHelper assertion(TraceHelper::kTypeAssert, "Net", 0, At("r.cpp", 2, "R"));
    LogRecord traceRecord(0, &trace, "t"), assertRecord(1, &assertion, "a");

    LogReporterDebugger bare("bare");
    EXPECT_TRUE(bare.IsFiltered(&trace));  // no filter, no formatter
    bare.SetFilter(new LogFilterGroupLevels());
    EXPECT_TRUE(bare.IsFiltered(&trace));  // still no formatter
    bare.SetFormatter(new LogFormatterSimple());
    EXPECT_FALSE(bare.IsFiltered(&trace));
    EXPECT_FALSE(bare.IsRecordFiltered(&traceRecord));
    bare.SetEnabled(false);
    EXPECT_TRUE(bare.IsFiltered(&trace));
    EXPECT_TRUE(bare.IsRecordFiltered(&traceRecord));

    // Bit values the dialog accepts, as the rows show: with 2 the assertion passes and the trace
    // is held back, with 1 both pass, and with 0 neither does, even though the reporter is enabled
    // and fully equipped.
    struct Case {
        uint32_t mask;
        bool traceFiltered, assertFiltered;
    } cases[] = {{2, true, false}, {1, false, false}, {0, true, true}};
    for (const Case& c : cases) {
        LogReporterDialog dialog("dlg", c.mask);
        Equip(dialog);
        EXPECT_EQ(dialog.IsFiltered(&trace), c.traceFiltered) << c.mask;
        EXPECT_EQ(dialog.IsRecordFiltered(&assertRecord), c.assertFiltered) << c.mask;
    }

    LogReporterStdio levels("lv", stdout);
    Equip(levels);
    // The group is given as "net" while the call sites say "Net", so names match whatever their
    // case. The trace has level 25, below the 100 set here, and is held back. The assertion passes
    // although it was built with level 0.
    static_cast<LogFilterGroupLevels*>(levels.GetFilter())->SetGroupLevel("net", 100);
    EXPECT_TRUE(levels.IsFiltered(&trace));  // the filter decides last
    EXPECT_FALSE(levels.IsFiltered(&assertion));
}

// Follows the filter's count: our AddRef makes it 1 and SetFilter 2, and the repeated SetFilter
// leaves it at 2. The later AddRef gives 3, Release 2, SetFilter(nullptr) 1, and our last Release
// 0.
TEST_F(LogReporters, RenamingRenamesFilterAndFormatterAndSettersHoldReferences) {
    LogReporterDebugger reporter("old");
    auto* filter = new LogFilterGroupLevels("x");
    auto* formatter = new LogFormatterSimple("y");
    // Our own reference keeps the filter alive after the reporter lets go of it, so its count can
    // still be read at the end.
    filter->AddRef();
    reporter.SetFilter(filter);
    reporter.SetFilter(filter);  // the same one again changes nothing
    reporter.SetFormatter(formatter);
    reporter.SetName("Renamed");
    EXPECT_STREQ(reporter.GetName(), "Renamed");
    EXPECT_STREQ(filter->GetName(), "Renamed");
    EXPECT_STREQ(formatter->GetName(), "Renamed");
    EXPECT_EQ(filter->AddRef(), 3);  // ours twice, the reporter's once
    filter->Release();
    reporter.SetFilter(nullptr);
    EXPECT_EQ(reporter.GetFilter(), nullptr);
    EXPECT_EQ(filter->Release(), 0);
}

TEST_F(LogReporters, StdioAndStreamWriteTheFormattedText) {
    TraceHelper site(TraceHelper::kTypeTrace, "Net", 150, At("io.cpp", 42, "Open"));
    LogRecord record(0, &site, "disk full");
    // The simple formatter adds the place line here because the site has level 150. For a trace at
    // level 25 it writes the text alone, as the file test below shows.
    const std::string expected = "disk full\nio.cpp(42): Open\n";

    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    LogReporterStdio stdio("s", file);
    Equip(stdio);
    EXPECT_EQ(stdio.Report(&record), 0);
    // Flush and rewind must come between writing and reading: C does not allow a read directly
    // after a write on the same stream, and the read has to start at the first byte.
    std::fflush(file);
    std::rewind(file);
    // Zero-filled and read one byte short of its size, so the text is always terminated when it is
    // turned into a string.
    char buffer[128] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer - 1, file), expected.size());
    EXPECT_EQ(std::string(buffer), expected);
    std::fclose(file);

    auto* stream = new IO::MemoryStream();
    stream->SetOption(IO::MemoryStream::kOptionResizeEnabled, 1);
    // Our reference outlives the reporter in the block below, so the data can be examined after
    // the reporter is gone, and the last Release can show that no other reference is left.
    stream->AddRef();
    {
        LogReporterStream reporter("m", stream);
        Equip(reporter);
        reporter.SetAutoFlush(true);
        reporter.Report(&record);
        reporter.Report(&record);
    }
    EXPECT_EQ(std::string(static_cast<const char*>(stream->GetData()), stream->GetSize()), expected + expected);
    EXPECT_EQ(stream->Release(), 0);  // the reporter gave its reference back
}

// The probe stands in for the alert and gives a fixed answer. Report must hand that answer back
// unchanged, and the probe keeps the title and the formatted message it was shown.
TEST_F(LogReporters, DialogRaisesTheAlertWithTheLevelNameAsTitle) {
    AlertProbe probe;
    probe.mnAnswer = kAlertIgnore;
    probe.Install();
    TraceHelper assertion(TraceHelper::kTypeAssert, "Net", 0, At("d.cpp", 9, "D"));
    LogRecord record(0, &assertion, "boom");
    // Mask 2 lets assertions through, which is what the record below comes from.
    LogReporterDialog dialog("dlg", 2);
    Equip(dialog);
    EXPECT_EQ(dialog.Report(&record), kAlertIgnore);
    EXPECT_EQ(probe.mnCalls, 1);
    EXPECT_EQ(probe.mTitle, "Error");
    EXPECT_EQ(probe.mMessage, "boom\nd.cpp(9): D\n");
}

TEST_F(LogReporters, FileIsCreatedAtTheFirstRecordAndOpenedOnce) {
    TempDir dir;
    const std::string path = dir / "late.log";
    WriteFile(path, "old content");
    TraceHelper site(TraceHelper::kTypeTrace, "Net", 25, At("f.cpp", 1, "F"));
    LogRecord record(0, &site, "line");
    {
        LogReporterFile file("f", path.c_str());
        Equip(file);
        EXPECT_EQ(ReadFile(path), "old content");  // nothing opened yet
        file.Report(&record);
        // Turned on between the two records: the second one then flushes, so both lines can be
        // read through a separate handle while the reporter still has the file open.
        file.SetAutoFlush(true);
        file.Report(&record);
        EXPECT_EQ(ReadFile(path), "line\nline\n");
        // The file is already open, so Open reports success and ignores the create-always request.
        // Had it been obeyed, the two lines written so far would be lost and only the third would
        // remain at the end.
        EXPECT_TRUE(file.Open(IO::FileStream::kAccessFlagWrite, IO::FileStream::kCDCreateAlways, 1));
        file.Report(&record);
    }
    EXPECT_EQ(ReadFile(path), "line\nline\nline\n");  // Open did not truncate it again

    // Widens the path byte by byte, which gives the same name only as long as the temporary path
    // is plain ASCII. The added "2" makes it a different file from the one above.
    const std::u32string wide = U"" + std::u32string(path.begin(), path.end()) + U"2";
    // The third argument asks for the file to be opened in the constructor instead of at the first
    // record.
    LogReporterFile early("e", wide.c_str(), true);
    EXPECT_EQ(ReadFile(path + "2"), "");  // opened at once
}

// A file reporter never writes through a symbolic link, and a file that failed to open is not
// tried again.
TEST_F(LogReporters, FileRefusesALinkAndDoesNotRetry) {
    TempDir dir;
    const std::string target = dir / "target";
    const std::string link = dir / "link.log";
    WriteFile(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    TraceHelper site(TraceHelper::kTypeTrace, "Net", 25, At("f.cpp", 1, "F"));
    LogRecord record(0, &site, "line");
    LogReporterFile file("f", link.c_str());
    Equip(file);
    // The first record triggers the open, which fails because the name is a link. The target keeps
    // its content: it is neither truncated nor appended to.
    file.Report(&record);
    EXPECT_EQ(ReadFile(target), "precious");
    // With the link gone, a second attempt to open the name could succeed and create the file.
    // That the name still does not exist afterwards shows that the failure was remembered.
    ASSERT_EQ(unlink(link.c_str()), 0);
    file.Report(&record);
    EXPECT_NE(access(link.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace Quarn::Trace
