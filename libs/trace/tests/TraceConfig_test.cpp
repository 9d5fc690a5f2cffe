// Reporters described by INI files.
#include <quarn/io/IniFile.h>
#include <quarn/test/TestKit.h>
#include <quarn/trace/TraceConfig.h>

#include <gtest/gtest.h>
#include <unistd.h>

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
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Runs in a folder of its own: file reporters write to the current folder.
class TraceConfig : public TraceStateTest {
protected:
    void SetUp() override {
        // The current folder belongs to the whole process, so it is saved before the change. The
        // asserts stop at the first failure, so no test goes on to write into the wrong folder.
        ASSERT_NE(getcwd(mOldDirectory, sizeof mOldDirectory), nullptr);
        ASSERT_EQ(mkdir(mWork.c_str(), 0755), 0);
        ASSERT_EQ(chdir(mWork.c_str()), 0);
    }
    void TearDown() override {
        TraceStateTest::TearDown();
        // Back to the old folder before mDir is destroyed together with the fixture, so the
        // process does not stay inside a temporary folder.
        ASSERT_EQ(chdir(mOldDirectory), 0);
    }
    Server* Install() {
        auto* server = new Server(nullptr, true);
        SetServer(server);
        return server;
    }
    std::string Ini(const std::string& text) {
        // The running number gives each text a file of its own. The files lie in mDir, beside the
        // work folder and not in it, so they do not mix with the logs.
        const std::string path = mDir / ("trace" + std::to_string(mnIni++) + ".ini");
        WriteFile(path, text);
        return path;
    }
    static ILogReporter* Find(IServer& server, const char* name) {
        ILogReporter* reporter = nullptr;
        if (server.GetReporter(name, &reporter, 0)) reporter->Release();
        return reporter;
    }
    static int Count(IServer& server) {
        ILogReporter* all[16];
        int n = server.GetReporters(all, 16);
        // GetReporters added a reference to each reporter it returned; without this loop they
        // would outlive the server. The array limits the count to 16.
        for (int i = 0; i < n; ++i) all[i]->Release();
        return n;
    }

    TempDir mDir;
    // Built from mDir, so it must stay declared after it: members are initialized in the order of
    // their declaration.
    const std::string mWork = mDir / "work";
    char mOldDirectory[4096] = {};
    int mnIni = 0;
};

// Level is the limit for groups that Filter does not name. Log thus passes Net from 25 up, Disk
// only at 150, and the rest from 100 up; Console passes nothing from Other. The empty entry and
// the doubled colon are deliberate and must be tolerated.
const char* const kThreeSections = R"([Log]
Type=file
Filename=out.log
Level=warn
Filter=Net:debug,,Disk::error,Audio
Formatter=fancy

[Console]
Type=stdio
Level=warn
Filter=Other:none
Formatter=prefixed

[Popup]
Type=dialog
Level=error
)";

// Nine messages: groups Net, Disk and Other at levels 25, 100 and 150.
void SendAll(int round) {
    for (const char* group : {"Net", "Disk", "Other"})
        for (int32_t level : {25, 100, 150}) {
            // The level also serves as the line number, so a place such as cfg.cpp(100) shows in
            // the output which message it belongs to.
            TraceHelper site(TraceHelper::kTypeTrace, group, level, At("cfg.cpp", level, "Send"));
            site.TraceFormatted("r%d %s %d", round, group, level);
        }
}

TEST_F(TraceConfig, SectionsMakeFileStdioAndDialogReporters) {
    Server* server = Install();
    AlertProbe probe;
    probe.Install();
    IO::IniFile ini(Ini(kThreeSections).c_str());
    ASSERT_TRUE(ConfigureFromIni(ini));
    EXPECT_EQ(Count(*server), 3);
    ASSERT_NE(Find(*server, "Log"), nullptr);
    ASSERT_NE(Find(*server, "LogReporterStdio"), nullptr);  // whatever the section is called
    ASSERT_NE(Find(*server, "Popup"), nullptr);
    EXPECT_STREQ(Find(*server, "Log")->GetFormatter()->GetName(), "fancy");

    CaptureStdout();
    SendAll(1);
    // The prefixed formatter puts the group in brackets and adds no place line, even at level 150.
    // Net 25 is below warn, and Other is shut out by its own entry.
    EXPECT_EQ(GetCapturedStdout(),
              "[Net] r1 Net 100\n"
              "[Net] r1 Net 150\n"
              "[Disk] r1 Disk 100\n"
              "[Disk] r1 Disk 150\n");
    EXPECT_EQ(probe.mnCalls, 3);  // the level-150 messages of every group
    EXPECT_EQ(probe.mTitle, "Error");
    // The probe holds the last alert, which is Other at 150. Popup names no formatter and gets the
    // fancy layout: group, level name, text, then the place.
    EXPECT_EQ(probe.mMessage, "Other Error r1 Other 150\ncfg.cpp(150): Send\n");

    // Configuring again finds each reporter by name: out.log is not emptied.
    IO::IniFile again(ini.GetPath());
    ASSERT_TRUE(ConfigureFromIni(again));
    EXPECT_EQ(Count(*server), 3);
    // Captured only to keep the second round out of the test's own output; the text is not looked
    // at.
    CaptureStdout();
    SendAll(2);
    GetCapturedStdout();
    SetTracer(nullptr);  // closes the file

    std::string expected;
    // The lines follow the order in SendAll. Both rounds must be present: had the second
    // configuration made a new file reporter, the lines of round 1 would be gone. The place line
    // comes with levels 100 and 150 but not with 25.
    for (int round : {1, 2}) {
        std::string r = "r" + std::to_string(round);
        expected += "Net Debug " + r + " Net 25\n";
        expected += "Net Warn " + r + " Net 100\ncfg.cpp(100): Send\n";
        expected += "Net Error " + r + " Net 150\ncfg.cpp(150): Send\n";
        expected += "Disk Error " + r + " Disk 150\ncfg.cpp(150): Send\n";
        expected += "Other Warn " + r + " Other 100\ncfg.cpp(100): Send\n";
        expected += "Other Error " + r + " Other 150\ncfg.cpp(150): Send\n";
    }
    EXPECT_EQ(ReadFile(mWork + "/out.log"), expected);
}

// A configuration value must not choose which file is removed or truncated.
TEST_F(TraceConfig, FileNamesOtherThanPlainNamesMakeNoReporter) {
    Server* server = Install();
    // "../x" leads here from the work folder, so the file would be hit if the name were followed.
    const std::string outside = mDir / "x";
    const std::string absolute = mDir / "absolute.log";
    WriteFile(outside, "keep");
    WriteFile(absolute, "keep");
    ASSERT_EQ(symlink(absolute.c_str(), "linked.log"), 0);
    // Covers a parent path, an absolute path, an empty name, both dot names and a subfolder. An
    // empty Filename is refused, whereas a missing one falls back to the section's name, as the
    // next test shows.
    for (const std::string& name : {std::string("../x"), absolute, std::string(""), std::string("."), std::string(".."),
                                    std::string("sub/y.log")}) {
        IO::IniFile ini(Ini("[Bad]\nType=file\nFilename=" + name + "\nLevel=all\n").c_str());
        // A section that makes no reporter is not an error for the whole configuration, so the
        // call still succeeds.
        EXPECT_TRUE(ConfigureFromIni(ini)) << name;
        EXPECT_EQ(Count(*server), 0) << name;
    }
    // A plain name that is a link: the link goes, the file it named stays, and the new log is
    // a file of its own.
    IO::IniFile linked(Ini("[Linked]\nType=file\nFilename=linked.log\nLevel=all\n").c_str());
    ASSERT_TRUE(ConfigureFromIni(linked));
    TraceHelper site(TraceHelper::kTypeTrace, "Net", 25, At("l.cpp", 1, "L"));
    site.Trace("written");
    // Closes the log, so that its full content can be read below.
    SetTracer(nullptr);
    EXPECT_EQ(ReadFile(outside), "keep");
    EXPECT_EQ(ReadFile(absolute), "keep");
    EXPECT_EQ(ReadFile(mWork + "/linked.log"), "Net Debug written\n");
}

TEST_F(TraceConfig, DefaultsKeywordsAndOneSection) {
    Server* server = Install();
    IO::IniFile ini(
            Ini("[Main]\nType=FILE\n\n[Console]\nType=console\n\n[Loose]\nType=stdio\nLevel=warning\n"
                "Filter=:Net::info:x,Disk:,:Audio,Odd:noword\nFormatter=simple\n\n[Open]\nType=file\nLevel=all\n")
                    .c_str());
    // Naming a section limits the work to that one; a section that does not exist is a failure.
    EXPECT_FALSE(ConfigureFromIni(ini, L"Missing"));
    ASSERT_TRUE(ConfigureFromIni(ini, L"Main"));
    ILogReporter* main = Find(*server, "Main");
    ASSERT_NE(main, nullptr);
    EXPECT_NE(main->AsInterface(kCIDLogReporterFile), nullptr);
    auto* filter = static_cast<LogFilterGroupLevels*>(main->GetFilter());
    // Main has no Level line. Its type is written "FILE" and still accepted, so type words ignore
    // case.
    EXPECT_EQ(filter->GetGroupLevel(nullptr), kLevelNone);  // nothing passes until configured
    EXPECT_NE(main->GetFormatter()->AsInterface(kCIDLogFormatterFancy), nullptr);

    ASSERT_TRUE(ConfigureFromIni(ini));
    // Main is found again by name and not doubled; Loose and Open are added to it.
    EXPECT_EQ(Count(*server), 3);  // "console" is no type
    ILogReporter* loose = Find(*server, "LogReporterStdio");
    ASSERT_NE(loose, nullptr);
    auto* levels = static_cast<LogFilterGroupLevels*>(loose->GetFilter());
    EXPECT_EQ(levels->GetGroupLevel(nullptr), 0);  // "warning" is no keyword
    // Stray colons are skipped, so ":Net::info:x" reads as Net at info and the extra word is
    // ignored. "Disk:" and ":Audio" have a group but no level and make no entry. Odd is kept, with
    // its unknown word read as level 0.
    std::vector<const char*> names;
    levels->GetGroupNames(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_STREQ(names[0], "Net");
    EXPECT_STREQ(names[1], "Odd");
    EXPECT_EQ(levels->GetGroupLevel("Net"), kLevelInfo);
    EXPECT_EQ(levels->GetGroupLevel("Odd"), 0);
    EXPECT_STREQ(loose->GetFormatter()->GetName(), "simple");

    TraceHelper site(TraceHelper::kTypeTrace, "Other", 25, At("l.cpp", 1, "L"));
    CaptureStdout();
    // Level 25 passes Loose, whose limit is 0, and Open, which takes all levels. Main lets nothing
    // through.
    site.Trace("x");
    EXPECT_EQ(GetCapturedStdout(), "x\n");
    SetTracer(nullptr);
    EXPECT_EQ(ReadFile(mWork + "/Open.log"), "Other Debug x\n");  // the section's name with ".log"
    EXPECT_NE(access((mWork + "/Main.log").c_str(), F_OK), 0);    // level none: never a record to open it
}

TEST_F(TraceConfig, RefusedWithoutAServerOrAFile) {
    const std::string path = Ini(kThreeSections);
    IO::IniFile ini(path.c_str());
    // A tracer is present, so the refusal below comes from its not being a server, not from there
    // being no tracer.
    ASSERT_NE(GetTracer(), nullptr);  // the plain tracer is no server
    EXPECT_FALSE(ConfigureFromIni(ini));
    EXPECT_NE(access("out.log", F_OK), 0);
    Install();
    // Now a server is installed, so only the missing file can be the cause of the failure.
    IO::IniFile missing((mDir / "missing.ini").c_str());
    EXPECT_FALSE(ConfigureFromIni(missing));
}

}  // namespace
}  // namespace Quarn::Trace
