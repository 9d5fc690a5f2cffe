/*
 * Runs a download job's journal against real files in a temporary folder and checks both what
 * comes back and what is left on disk. Saves append records, and a lookup or a restore reads them
 * back, so several tests write with one journal object and read with another over the same path.
 * For a compressed job a second file keeps the inflater's state, and its condition decides some
 * results too. An AssertRecorder, where there is one, separates ordinary failures, which are only
 * returned, from misuse, which is also reported as an assertion.
 */
#include <vel/archive/ResumableInflater.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace vel::services::downloader {
namespace {

using foundation::AssertLevel;
using foundation::testing::AssertRecorder;
using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// Looks at the path itself and not through a link, so a link whose target is gone still counts as
// present.
bool present(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

TEST(StandardJobJournal, FilesAndTheirRemoval) {
    TempDir dir("quarn-journal");
    // Trailing slashes of the folder collapse, and a slash or dot in the job name becomes an
    // underscore, so the name adds no path level of its own.
    EXPECT_EQ(StandardJobJournal::journalPath(dir.path() + "//", "x/y.z"), dir / "x_y_z.quarnjrn");
    // Characters are replaced one for one: the two dots and the backslash give three underscores,
    // and the colon between w and v gives one more.
    EXPECT_EQ(StandardJobJournal::stateFilePath(dir.path(), "..\\w:v"), dir / "___w_v.quarnzstate");
    // Even an empty name stays inside the folder.
    EXPECT_EQ(StandardJobJournal::journalPath(dir.path(), ""), dir / ".quarnjrn");

    // A removal returns true only if everything it was asked to remove was there. With the journal
    // missing and the state file present it returns false, yet the state file is still deleted, so
    // false does not mean that nothing changed.
    const struct {
        const char* name;
        bool journal, state, withStateFile;
        bool removed;
    } rows[] = {
            {"both", true, true, true, true},
            {"the state file missing", true, false, true, false},
            {"only the journal asked for", true, true, false, true},
            {"the journal missing", false, true, true, false},
            {"nothing there", false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string journal = StandardJobJournal::journalPath(dir.path(), "job");
        const std::string state = StandardJobJournal::stateFilePath(dir.path(), "job");
        if (row.journal) WriteFile(journal, "j");
        if (row.state) WriteFile(state, "s");
        EXPECT_EQ(StandardJobJournal::exists(dir.path(), "job"), row.journal);
        EXPECT_EQ(StandardJobJournal::remove(dir.path(), "job", row.withStateFile), row.removed);
        EXPECT_FALSE(present(journal));
        EXPECT_EQ(present(state), row.state && !row.withStateFile);
        // Only the row that keeps the state file still has one here. Removing a path that does not
        // exist is no error, so the other rows can run this line too.
        std::filesystem::remove(state);
    }
    // A folder in the journal's place is not a journal.
    ASSERT_EQ(::mkdir(StandardJobJournal::journalPath(dir.path(), "dir").c_str(), 0755), 0);
    EXPECT_FALSE(StandardJobJournal::exists(dir.path(), "dir"));
}

TEST(StandardJobJournal, RestoreThenSaveAppends) {
    TempDir dir("quarn-journal");
    const std::string path = StandardJobJournal::journalPath(dir.path(), "job");
    {
        // A fresh job: nothing is opened, so nothing is created.
        StandardJobJournal journal({dir.path(), "job", false});
        ASSERT_TRUE(journal.restoreStateFromJournal(nullptr).isOk());
        EXPECT_FALSE(present(path));
        ASSERT_TRUE(journal.save(1, 2, 3, 4, nullptr).isOk());
        ASSERT_TRUE(journal.save(5, 6, 7, 8, nullptr).isOk());
    }
    // Two records of 30 bytes each. The first journal object has gone out of scope, so no writer
    // is left when the size is read.
    EXPECT_EQ(ReadFile(path).size(), 60u);
    StandardJobJournal journal({dir.path(), "job", false});
    ASSERT_TRUE(journal.restoreStateFromJournal(nullptr).isOk());
    // The third record has to land behind the two restored ones: 60 + 30 = 90. A restore that left
    // the position at the start would overwrite the first record and leave the size at 60.
    ASSERT_TRUE(journal.save(9, 10, 11, 12, nullptr).isOk());
    EXPECT_EQ(ReadFile(path).size(), 90u);
    auto found = journal.findLatestJournalEntry(std::nullopt);
    ASSERT_TRUE(found.isOk());
    EXPECT_EQ(found.peekUnchecked(), (JournalEntry{9, 10, 11, 12}));
    // A lookup leaves the position at the end too.
    ASSERT_TRUE(journal.save(13, 14, 15, 16, nullptr).isOk());
    EXPECT_EQ(journal.findLatestJournalEntry(std::nullopt).peekUnchecked(), (JournalEntry{13, 14, 15, 16}));
}

TEST(StandardJobJournal, Failures) {
    TempDir dir("quarn-journal");
    AssertRecorder asserts;

    {
        // Without a journal the lookup creates an empty one and finds it too small.
        StandardJobJournal journal({dir.path(), "new.bin", false});
        auto found = journal.findLatestJournalEntry(std::nullopt);
        ASSERT_TRUE(found.isError());
        // The error keeps the job name as it was given, while the file on disk has the dot in the
        // name replaced.
        EXPECT_EQ(found.peekErrorUnchecked(),
                  makeDownloadError(DownloadErrorCode::JournalRestoreFailure,
                                    "the journal file is too small to restore progress, job=new.bin", "new.bin"));
        EXPECT_EQ(ReadFile(dir / "new_bin.quarnjrn"), "");
    }
    {
        const std::string missing = dir / "missing";
        StandardJobJournal journal({missing, "a", false});
        // Error 2 is ENOENT: the journal does not create its folder. Saving and looking up both
        // need the file open, so both have to return this same error.
        const DownloadError expected = makeDownloadError(
                DownloadErrorCode::FileError, "Failed to open download journal file, error=2, job=a", "a", 2);
        auto saved = journal.save(1, 1, 1, 1, nullptr);
        ASSERT_TRUE(saved.isError());
        EXPECT_EQ(saved.peekErrorUnchecked(), expected);
        auto found = journal.findLatestJournalEntry(std::nullopt);
        ASSERT_TRUE(found.isError());
        EXPECT_EQ(found.peekErrorUnchecked(), expected);
        // The next operation tries again.
        ASSERT_EQ(::mkdir(missing.c_str(), 0755), 0);
        EXPECT_TRUE(journal.save(1, 1, 1, 1, nullptr).isOk());
    }
    {
        // A folder in the state file's place is never opened.
        ASSERT_EQ(::mkdir((dir / "b.quarnzstate").c_str(), 0755), 0);
        // The last parameter marks the job as compressed, which brings the state file into play.
        // The save then needs an inflater whose state it can store.
        StandardJobJournal journal({dir.path(), "b", true});
        archive::ResumableInflater inflater;
        auto saved = journal.save(1, 1, 1, 1, &inflater);
        ASSERT_TRUE(saved.isError());
        EXPECT_EQ(saved.peekErrorUnchecked(),
                  makeDownloadError(DownloadErrorCode::FileError,
                                    "Failed to open download zstream state file, error=-2, job=b", "b", -2));
    }
    {
        // A link in the journal's place is not followed: its target stays as it was.
        WriteFile(dir / "target", "keep");
        ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "c.quarnjrn").c_str()), 0);
        StandardJobJournal journal({dir.path(), "c", false});
        auto saved = journal.save(1, 1, 1, 1, nullptr);
        ASSERT_TRUE(saved.isError());
        // Error 40 is ELOOP on Linux, which an open that refuses links returns when it meets one.
        EXPECT_EQ(saved.peekErrorUnchecked().errorDetails, "Failed to open download journal file, error=40, job=c");
        // The unchanged content shows that the target was neither truncated nor appended to.
        EXPECT_EQ(ReadFile(dir / "target"), "keep");
    }
    // A file that is too small or cannot be opened is an ordinary failure: the caller gets an
    // error and no assertion is raised.
    EXPECT_TRUE(asserts.reports().empty());
}

// Writes a state file whose two slots carry the record text but fail their check.
void writeDamagedState(const std::string& path) {
    // The file has the full size and starts as zeros, so both slots lie inside it and whatever is
    // not set below stays zero.
    std::string file(archive::ResumableInflater::kMaxFileSize, '\0');
    file[0] = static_cast<char>(archive::ResumableInflater::kSlotA);
    // Both slots are damaged alike, so neither can stand in for the other. Without the text the
    // failure would be a different one, as the second row of the test below shows.
    for (uint64_t slot : {archive::ResumableInflater::kSlotA, archive::ResumableInflater::kSlotB}) {
        std::memcpy(file.data() + slot, archive::ResumableInflater::kRecordText,
                    archive::ResumableInflater::kRecordTextSize);
    }
    WriteFile(path, file);
}

TEST(StandardJobJournal, CompressedStateFailures) {
    TempDir dir("quarn-journal");
    AssertRecorder asserts;
    const struct {
        const char* name;
        std::string state;  // empty: a damaged record in both slots
        int32_t code;
        DownloadErrorCode type;
    } rows[] = {
            {"damaged records", "", -1, DownloadErrorCode::DataExpectation},
            {"no record text", std::string(100, 'x'), -6, DownloadErrorCode::Decompression},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // Saving as an uncompressed job writes a record without needing an inflater. The
            // record itself is good, so the failures below come from the state file put beside it.
            StandardJobJournal journal({dir.path(), "z", false});
            ASSERT_TRUE(journal.save(100, 1, 1, 0, nullptr).isOk());
        }
        const std::string statePath = dir / "z.quarnzstate";
        if (row.state.empty()) {
            writeDamagedState(statePath);
        } else {
            WriteFile(statePath, row.state);
        }
        const std::string text = "Failed to restore zstream state file, error=" + std::to_string(row.code) + ", job=z";

        StandardJobJournal journal({dir.path(), "z", true});
        // With a real offset the lookup depends on the state file, so it fails although the
        // journal holds a record.
        auto found = journal.findLatestJournalEntry(int64_t{100});
        ASSERT_TRUE(found.isError());
        // The error type of a lookup follows the damage, DataExpectation for -1 and Decompression
        // for -6, while the restore below gives Decompression in both rows. Text and code are the
        // same for both calls.
        EXPECT_EQ(found.peekErrorUnchecked(), makeDownloadError(row.type, text, "z", row.code));
        // -1 takes any record without a look at the state.
        auto any = journal.findLatestJournalEntry(int64_t{-1});
        ASSERT_TRUE(any.isOk());
        EXPECT_EQ(any.peekUnchecked().sourceOffset, 100);

        archive::ResumableInflater inflater;
        auto restored = journal.restoreStateFromJournal(&inflater);
        ASSERT_TRUE(restored.isError());
        EXPECT_EQ(restored.peekErrorUnchecked(),
                  makeDownloadError(DownloadErrorCode::Decompression, text, "z", row.code));
        // Both files have to go: saves append, so a journal left here would carry this row's
        // record into the next row.
        ASSERT_TRUE(StandardJobJournal::remove(dir.path(), "z", true));
    }
    EXPECT_TRUE(asserts.reports().empty());
}

// A begin offset belongs to a compressed job and has to be absent for an uncompressed one. Each
// breach is reported, and the lookup still returns the record. The recorder collects the Fatal
// reports, which lets the test run on.
TEST(StandardJobJournal, MisuseIsAssertedAndGoesOn) {
    TempDir dir("quarn-journal");
    AssertRecorder asserts;
    {
        StandardJobJournal journal({dir.path(), "plain", false});
        ASSERT_TRUE(journal.save(7, 8, 9, 1, nullptr).isOk());
        // Uncompressed, any record matches even with an offset.
        auto found = journal.findLatestJournalEntry(int64_t{1000});
        ASSERT_TRUE(found.isOk());
        EXPECT_EQ(found.peekUnchecked().sourceOffset, 7);
    }
    {
        StandardJobJournal journal({dir.path(), "packed", true});
        // The record reaches the journal although the save fails, since the lookup below finds
        // source offset 7. A failed save therefore does not mean an unchanged journal.
        ASSERT_TRUE(journal.save(7, 8, 9, 1, nullptr).isError());  // no inflater: no state saved
        // No offset: the state (empty here) is restored and any record matches.
        auto found = journal.findLatestJournalEntry(std::nullopt);
        ASSERT_TRUE(found.isOk());
        EXPECT_EQ(found.peekUnchecked().sourceOffset, 7);
        // The null inflater is both reported as an assertion and returned as an error.
        auto restored = journal.restoreStateFromJournal(nullptr);
        ASSERT_TRUE(restored.isError());
        EXPECT_EQ(restored.peekErrorUnchecked().errorDetails,
                  "Failed to restore zstream state file, error=-2, job=packed");
    }
    const auto reports = asserts.reports();
    // Two lookups and one restore. The save without an inflater returned an error but adds no
    // report.
    ASSERT_EQ(reports.size(), 3u);
    const std::string offsetText =
            "if the job is compressed then you must provide the begin offset, otherwise you must not provide it";
    // One condition catches both directions: first an uncompressed job with an offset, then a
    // compressed job without one.
    for (int i : {0, 1}) {
        EXPECT_EQ(reports[i].level, AssertLevel::Fatal);
        EXPECT_EQ(reports[i].condition, "mIsCompressed == archiveEntryBeginOffset.has_value()");
        EXPECT_EQ(reports[i].function, "findLatestJournalEntry");
        EXPECT_EQ(reports[i].message, offsetText);
    }
    EXPECT_EQ(reports[2].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[2].condition, "decompressor");
    EXPECT_EQ(reports[2].function, "restoreStateFromJournal");
}

}  // namespace
}  // namespace vel::services::downloader
