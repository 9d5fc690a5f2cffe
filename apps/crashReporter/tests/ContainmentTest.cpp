// Paths from outside stay in their folders: index entries, hand-over files and log paths that
// break the rules are logged, read as nothing and remove nothing outside the cache.
#include "CrashReporterTestKit.h"

#include <vel/apps/crashReporter/CrashReporterUploader.h>

#include <functional>
#include <map>
#include <string>

namespace vel::apps::test {
namespace {

using Quarn::Test::WriteFile;

// Defines no tests of its own. The two tables are public members so that the fixture tests and the
// run as an unprivileged user, which builds its object by hand, go through the same rows.
class Containment : public CrashReporterWorld {
public:
    void refusalTable();
    void removalTable();

protected:
    // Every file of the test but those in the cache folder.
    std::map<std::string, std::string> filesOutsideTheCache() const {
        // Snapshot compared before and after a row. The slash after the cache path matters:
        // without it a sibling whose name merely begins like the cache folder would be left out
        // too, and its loss would go unnoticed.
        auto files = filesBelow(dir.path());
        std::erase_if(files, [this](const auto& entry) { return entry.first.rfind(cache + "/", 0) == 0; });
        return files;
    }
    void cacheEntry(const std::string& tempFile, const std::string& timestamp) {
        // A valid timestamp gets its text file, so the entry cannot be dropped merely for having
        // no files. For "../x" none is made here, as the path would lead out of the cache; the
        // index line is written either way.
        if (isCacheTimestamp(timestamp)) WriteFile(getCachedReportTextPath(timestamp), "cached\n");
        WriteFile(getCacheIndexPath(), cacheIndexLine({tempFile, timestamp}) + "\n");
    }
};

void Containment::refusalTable() {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string error;  // a part of the ERROR line
    };
    // Also tells the two kinds of row apart: empty means the row is run through the cache index,
    // set means it is a log path for prepareReport. The lambdas hold it by reference, and it is
    // cleared before each setUp.
    std::string logPath;
    const Case cases[] = {
            {"a timeStamp of ../x",
             [&] {
                 // With "../x" put unchecked between the cache folder and the suffixes, the
                 // entry's text and dump would be these two files. They exist before the snapshot,
                 // so removing either shows as a difference.
                 WriteFile(cache + "/../x_CrashReport.txt", "outside the cache\n");
                 WriteFile(cache + "/../x_CompressedDumpFile.bin", "");
                 cacheEntry(handOver(record(), userLogs), "../x");
             },
             "its timeStamp is not a cache timestamp"},
            {"a tempFile of another folder's file",
             [&] { cacheEntry(handOver(record(), elsewhere), std::string(kNowStamp)); },
             "its tempFile is not a hand-over file"},
            {"a link named like a hand-over file",
             [&] {
                 // The target is a genuine record and the link has an accepted folder and name, so
                 // what is left to refuse is the link itself.
                 const std::string target = handOver(record(), elsewhere);
                 const std::string link = userLogs + "/tempLnK001";
                 ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
                 cacheEntry(link, std::string(kNowStamp));
             },
             "is a link"},
            {"a hand-over file of mode 0666",
             [&] {
                 const std::string path = handOver(record(), userLogs);
                 // Set by chmod because the umask does not apply to it; a mode given at creation
                 // could lose the write bits this row is about.
                 ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
                 cacheEntry(path, std::string(kNowStamp));
             },
             "refused: writable by group or others"},
            {"a hand-over file of another uid",
             [&] {
                 const std::string path = handOver(record(), userLogs);
                 ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
                 cacheEntry(path, std::string(kNowStamp));
             },
             "refused: owned by another user (uid 4242)"},
            {"a log path outside the Logs folders",
             [&] {
                 logPath = elsewhere + "/secret.log";
                 WriteFile(logPath, "SECRET\n");
             },
             "outside the folders it may be read from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is found by its name, so renaming it in the table means changing this text too.
        // It is passed over before setUp, where the chown would fail.
        if (std::string(c.name) == "a hand-over file of another uid" && !root()) continue;  // chown needs root
        logger->clear();
        // Reports add up over the rows, so each row compares with the count at its start.
        const size_t posted = reports().size();
        logPath.clear();
        c.setUp();
        // Taken after setUp, so the row's own files count as present and must still be there
        // afterwards.
        const auto before = filesOutsideTheCache();
        if (logPath.empty()) {
            CrashReporterData data;
            std::string crashDataPath;
            processCachedReports(data, crashDataPath);
            // Refusing an entry still takes its line out of the index; it is the files it points
            // to that stay.
            EXPECT_TRUE(indexLines().empty());
        } else {
            CrashReporterData data = record();
            data.crashingAppLogFilePath = logPath;
            vel::CrashReporterUploader uploader(data, handOver(data, userLogs));
            uploader.prepareReport("");
            const std::string text = uploader.reportText();
            // The report keeps its log section, with the path and a failure note in place of the
            // contents.
            EXPECT_NE(text.find(logPath + "\n***\n\n*** Failed to read app log: " + logPath + "\n\n"),
                      std::string::npos);
            EXPECT_EQ(text.find("SECRET"), std::string::npos);
            EXPECT_EQ(count(vel::LogSeverity::ERROR,
                            "Refused to read file " + logPath + ": outside the folders it may be read from"),
                      1u);
            // Refused at once, not tried again as a missing file would be.
            EXPECT_EQ(countContaining(vel::LogSeverity::ERROR, "Failed to open file " + logPath), 0u);
        }
        EXPECT_EQ(reports().size(), posted);
        EXPECT_GE(countContaining(vel::LogSeverity::ERROR, c.error), 1u);
        auto after = filesOutsideTheCache();
        // The log row adds only its own hand-over file.
        if (!logPath.empty()) std::erase_if(after, [&](const auto& entry) { return before.count(entry.first) == 0; });
        // Catches a file that is gone as well as, in the index rows, one that is new.
        EXPECT_EQ(after, before);
        // Empties index and cached texts, so the next row's check of the index speaks of its own
        // entry alone.
        std::filesystem::remove_all(cache);
        std::filesystem::create_directories(cache);
        clock.waits.clear();
    }
}

// The hand-over file itself: read through the descriptor that was checked, and removed only
// when it is named and placed as the crash client makes it.
void Containment::removalTable() {
    const CrashReporterData data = record();
    struct Case {
        const char* name;
        std::string path;
        bool removed;
    };
    const std::string shared = vel::platform::sharedFolder();
    std::filesystem::create_directories(userLogs + "/sub");
    const Case cases[] = {
            {"in the user's Logs folder", handOver(data, userLogs), true},
            {"in the shared folder", handOver(data, shared), true},
            {"in another folder", handOver(data, elsewhere), false},
            {"in a folder below the Logs folder", handOver(data, userLogs + "/sub"), false},
            {"named otherwise", userLogs + "/report.bin", false},
    };
    // Copied before the loop, whose first row removes the source. The copy holds a valid record in
    // an accepted folder, which leaves its name as the reason to keep it.
    std::filesystem::copy_file(cases[0].path, userLogs + "/report.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CrashReporterData read;
        // Reading succeeds in all rows: place and name decide about removal, not about whether a
        // record can be read.
        ASSERT_TRUE(readHandOverFile(c.path, read).isOk());
        EXPECT_EQ(read.crashReportPath, data.crashReportPath);
        EXPECT_EQ(isHandOverFilePlace(c.path), c.removed);
        EXPECT_EQ(removeHandOverFile(c.path), c.removed);
        // access fails once the file is gone, so a true comparison means removed.
        EXPECT_EQ(::access(c.path.c_str(), F_OK) != 0, c.removed);
    }
    // An unreadable hand-over file is removed by the flow's read only where it may be.
    for (const std::string& folder : {userLogs, elsewhere}) {
        SCOPED_TRACE(folder);
        std::string garbage = folder + "/tempGaRbAg";
        WriteFile(garbage, "not a record");
        ::chmod(garbage.c_str(), 0600);
        CrashReporterData read;
        EXPECT_FALSE(fillCrashReporterData(garbage, read));
        // The path is part of the message, so one line is expected per folder without clearing the
        // log between them.
        EXPECT_EQ(count(vel::LogSeverity::ERROR,
                        "CrashReporter flow: Failed to deserialize crash data from file: [" + garbage + "]"),
                  1u);
        EXPECT_EQ(::access(garbage.c_str(), F_OK) != 0, folder == userLogs);
    }
}

TEST_F(Containment, WhatBreaksTheRulesIsRefusedAndRemovesNothing) { refusalTable(); }

TEST_F(Containment, AHandOverFileIsRemovedOnlyWhereTheCrashClientPutsIt) { removalTable(); }

// The same tables run by an unprivileged user, whose own files are the hand-over files it may
// read and remove.
class ContainmentOfAUser : public Containment {
    // TestBody is pure virtual in ::testing::Test; the empty body makes the class constructible.
    // The tables are called directly instead.
    void TestBody() override {}
};

QUARN_CHILD_RUN_TEST(ContainmentAsUser, TheRulesHoldForAnUnprivilegedUser) {
    // Guards against a run that is still root, where the tables would pass without showing
    // anything about an ordinary user.
    ASSERT_NE(::geteuid(), 0u);
    ContainmentOfAUser world;
    // GoogleTest does not manage this object, so SetUp and TearDown are called by hand.
    world.SetUp();
    if (!::testing::Test::HasFatalFailure()) {
        world.refusalTable();
        world.removalTable();
    }
    // Reached after a fatal failure too, since an ASSERT returns only from the function it stands
    // in.
    world.TearDown();
}

TEST(ContainmentRules, AlsoHoldForAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const auto result = Quarn::Test::RunChildSuite(nobody, "ContainmentAsUser");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // Exit status 0 alone is not enough: a child that skipped the test or matched none could also
    // end with it. The text repeats the suite and test name, so renaming either must be done here
    // as well.
    EXPECT_NE(result.out.find("[       OK ] ContainmentAsUser.TheRulesHoldForAnUnprivilegedUser"), std::string::npos)
            << result.out << result.err;
}

}  // namespace
}  // namespace vel::apps::test
