// CRC passes over real install folders: the engine reads each file into the null sink, and the
// "crcCalcs" journal, the main CRC list and the files present decide what is good, missing or
// corrupted.

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/ScanVerify.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/TestKit.h>

#include "UpdateRig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using test::UpdateJob;

// The CRC starts from 0 over the whole text, so the value can be compared with an archive entry's
// crc32 and with a journal record for the complete file.
uint32_t crcOf(const std::string& text) {
    return foundation::crc32(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The text is n copies of c plus "end", so its size is n + 3: 3003 bytes by default, 200003 for n
// = 200000. Two contents with the same n differ only in their letters. A "wrong" file built this
// way therefore has the right size, and only its CRC gives it away.
std::string content(char c, size_t n = 3000) { return std::string(n, c) + "end"; }

// One archive record per name, with the CRC and size of its good content; every entry selected.
void addFile(UpdateJob& job, const std::string& name, const std::string& good, bool required = true,
             bool excluded = false) {
    archive::ZipFileInfo z;
    z.fileName = name;
    z.uncompressedSize = good.size();
    z.compressedSize = good.size();
    z.crc32 = crcOf(good);
    job.params.archiveEntries.push_back(z);
    DownloadArchiveFile f;
    // Taken after the push above, so it points at the record just added. Indices follow the order
    // of the addFile calls, and the expected missing and corrupted lists in the tests are made of
    // these numbers.
    f.index = job.params.archiveEntries.size() - 1;
    f.required = required;
    f.downloadCandidate = true;
    f.excludedFromPatching = excluded;
    job.params.archiveFiles.push_back(f);
}

// Builds the expected error text with the tracker's own encoder, so the tests compare lists of
// entry indices without fixing the text format. Missing comes first, corrupted second.
std::string encoded(std::vector<uint64_t> missing, std::vector<uint64_t> corrupted) {
    return FileIoUtil::InvalidFilesTracker{std::move(missing), std::move(corrupted)}.encode().value_or("");
}

// Keeps only VerificationFailure entries, so warnings of other types do not disturb the counts the
// tests make.
std::vector<DownloadError> verificationWarnings(const UpdateJob& job) {
    std::vector<DownloadError> out;
    for (const auto& w : job.record.warnings()) {
        if (w.type == DownloadErrorCode::VerificationFailure) out.push_back(w);
    }
    return out;
}

// Opens a new journal object and reads the entries, so the answer comes from what was saved under
// job.journals and not from an object the pass still holds. Name and CRC must both match.
bool inMainList(const UpdateJob& job, const std::string& name, uint32_t crc) {
    ListJournal main(job.journals, "");
    main.readEntries({});
    return main.contains(name, crc);
}

TEST(ProcessScanResults, EachRowOfTheTable) {
    enum Outcome { Good, Missing, Corrupted };
    const struct Row {
        const char* what;
        bool required, excluded, kvp;
        bool installed, staged;  // the good content present
        // stagedWrong writes a staged file by itself, but installedWrong only changes the content
        // of a file that installed asks for; without installed it has no effect.
        bool stagedWrong, installedWrong;
        const char* crcRecord;  // "staged", "local" or ""
        bool mainHolds;
        Outcome outcome;
        // Checked at the end as presence in the list. In the row where the main list does not
        // count, the entry is there from the setup and stays, although the file is reported as
        // corrupted.
        bool recorded;  // added to the main list
    } rows[] = {
            {"required, nothing present", true, false, false, false, false, false, false, "", false, Missing, false},
            {"staged copy checked", true, false, false, false, true, false, false, "staged", false, Good, true},
            {"excluded staged copy checked", true, true, false, false, true, false, false, "staged", false, Good, true},
            {"staged copy unchecked", true, false, false, false, false, true, false, "", false, Corrupted, false},
            {"main list vouches", true, false, false, true, false, false, false, "", true, Good, true},
            {"installed file checked", true, false, false, true, false, false, false, "local", false, Good, true},
            {"excluded: main list does not count", true, true, false, true, false, false, false, "", true, Corrupted,
             true},
            {"patch plan, excluded", true, true, true, true, false, false, true, "", false, Good, false},
            {"patch plan, not required", false, false, true, true, false, false, true, "", false, Good, false},
            {"installed file wrong", true, false, false, true, false, false, true, "", false, Corrupted, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new job for each row, so that no journal, file or warning from one row can decide the
        // next.
        UpdateJob job;
        const std::string good = content('g');
        addFile(job, "dir/f.dat", good, row.required, row.excluded);
        const uint32_t crc = job.params.archiveEntries[0].crc32;
        if (row.installed) job.write("dir/f.dat", row.installedWrong ? content('w') : good);
        if (row.staged || row.stagedWrong) job.write("dir/f.dat_DiP_Staged", row.stagedWrong ? content('w') : good);
        ListJournal crcCalcs(job.journals, "crcCalcs");
        // Records in crcCalcs are keyed by the name of the file that was read plus ".crc": the
        // staged name here, the installed name in the line below. The main list uses the bare
        // installed name.
        if (std::string(row.crcRecord) == "staged") crcCalcs.add("dir/f.dat_DiP_Staged.crc", crc, false);
        if (std::string(row.crcRecord) == "local") crcCalcs.add("dir/f.dat.crc", crc, false);
        ASSERT_TRUE(crcCalcs.save().isOk());
        if (row.mainHolds) {
            ListJournal main(job.journals, "");
            main.add("dir/f.dat", crc, false);
            ASSERT_TRUE(main.save().isOk());
        }

        auto controller = job.controller();
        controller->setKvp(row.kvp, true);
        // Called directly, with the journal filled by hand, so a row can claim that a file was
        // read without running the engine. This tests the decision apart from the reads.
        auto r = controller->processScanResults(job.params.archiveFiles, crcCalcs, "_DiP_Staged", false);
        switch (row.outcome) {
        case Good:
            EXPECT_TRUE(r.isOk()) << r.peekErrorUnchecked();
            EXPECT_TRUE(verificationWarnings(job).empty());
            break;
        case Missing:
        case Corrupted: {
            // A failed ASSERT returns from the whole test, so the rows after it would not run; the
            // EXPECT checks let the loop go on.
            ASSERT_TRUE(r.isError());
            // Each job has a single archive entry, so the only index that can appear is 0.
            EXPECT_EQ(r.peekErrorUnchecked(), row.outcome == Missing ? encoded({0}, {}) : encoded({}, {0}));
            const auto warnings = verificationWarnings(job);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].extraContext, "dir/f.dat");
            EXPECT_EQ(warnings[0].errorDetails,
                      row.outcome == Missing ? "File dir/f.dat not found" : "File dir/f.dat did not crc verify");
            EXPECT_EQ(warnings[0].isRunningKvp, row.kvp);
            EXPECT_TRUE(warnings[0].isInPlaceUpdate);
            if (row.outcome == Corrupted) {
                // The file's temporaries went with it.
                EXPECT_FALSE(std::filesystem::exists(job.install + "/dir/f.dat_DiP_Staged"));
            }
            break;
        }
        }
        // Runs for every outcome, so a row that ends in an error also proves that nothing was
        // wrongly added to the list.
        EXPECT_EQ(inMainList(job, "dir/f.dat", crc), row.recorded);
    }
}

TEST(ScanVerifyFiles, OnePassReportsOneFileAndListsEveryBadOne) {
    UpdateJob job;
    addFile(job, "good-staged.dat", content('a'));
    addFile(job, "bad-staged.dat", content('b'));
    addFile(job, "good-installed.dat", content('c'));
    addFile(job, "missing.dat", content('d'));
    addFile(job, "bad-installed.dat", content('e'));
    job.write("good-staged.dat_DiP_Staged", content('a'));
    job.write("bad-staged.dat_DiP_Staged", content('x'));
    job.write("good-installed.dat", content('c'));
    job.write("bad-installed.dat", content('y'));

    auto r = job.controller()->scanVerifyFiles("_DiP_Staged", false);
    ASSERT_TRUE(r.isError());
    // Entries are numbered 0 to 4 in the order added: missing.dat is 3, bad-staged.dat is 1 and
    // bad-installed.dat is 4.
    EXPECT_EQ(r.peekErrorUnchecked(), encoded({3}, {1, 4}));
    const auto warnings = verificationWarnings(job);
    // Three files fail but only one warning is sent, for the bad file with the lowest index. The
    // full set travels in the error text.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].extraContext, "bad-staged.dat");
    EXPECT_FALSE(std::filesystem::exists(job.install + "/bad-staged.dat_DiP_Staged"));
    EXPECT_TRUE(std::filesystem::exists(job.install + "/good-staged.dat_DiP_Staged"));
    EXPECT_TRUE(inMainList(job, "good-staged.dat", crcOf(content('a'))));
    EXPECT_TRUE(inMainList(job, "good-installed.dat", crcOf(content('c'))));
    const auto timers = job.record.timers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].phase, DownloadStep::Verifying);
    // Counts bytes read: four files exist with 3003 bytes each, 12012 in all. missing.dat has
    // nothing to read and adds nothing, while the wrong files count like the good ones.
    EXPECT_EQ(timers[0].processed, 4 * static_cast<int64_t>(content('a').size()));

    // A second pass reads nothing again that the first proved.
    job.write("bad-staged.dat_DiP_Staged", content('b'));
    job.write("bad-installed.dat", content('e'));
    job.write("missing.dat", content('d'));
    auto again = job.controller()->scanVerifyFiles("_DiP_Staged", false);
    EXPECT_TRUE(again.isOk()) << again.peekErrorUnchecked();
    // Only the three files just written are read, 9009 bytes. The two that passed before are
    // already vouched for and add nothing.
    EXPECT_EQ(job.record.timers().back().processed, 3 * static_cast<int64_t>(content('a').size()));
}

TEST(ScanVerifyFiles, TheFirstInitialScanReplacesTheMainListAndReportsNothing) {
    UpdateJob job;
    addFile(job, "kept.dat", content('k'));
    addFile(job, "absent.dat", content('a'));
    addFile(job, "wrong.dat", content('w'));
    job.write("kept.dat", content('k'));
    job.write("wrong.dat", content('W'));
    {
        ListJournal main(job.journals, "");
        // This name belongs to no archive entry, so it can only survive if the scan keeps old list
        // content.
        main.add("stale.dat", 7, false);
        ASSERT_TRUE(main.save().isOk());
    }

    // With an empty suffix the files are read under their installed names, and true marks the
    // initial scan.
    auto r = job.controller()->scanVerifyFiles("", true);
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.peekErrorUnchecked(), encoded({1}, {2}));
    EXPECT_TRUE(verificationWarnings(job).empty());
    // A wrong installed file is left where it is on an initial scan.
    EXPECT_TRUE(std::filesystem::exists(job.install + "/wrong.dat"));
    std::map<std::string, uint32_t> map;
    ASSERT_TRUE(ListJournal::loadCrcMap(job.journals, map).isOk());
    // Comparing the whole map proves three things at once: the stale entry is gone, the verified
    // file is in, and neither the absent nor the wrong file was added.
    EXPECT_EQ(map, (std::map<std::string, uint32_t>{{"kept.dat", crcOf(content('k'))}}));
    EXPECT_EQ(job.record.timers().back().phase, DownloadStep::ScanningFiles);
}

TEST(ScanVerifyFiles, AnInterruptedReadResumesWithItsRunningCrc) {
    UpdateJob job;
    const std::string good = content('r', 200000);
    addFile(job, "big.dat", good);
    job.write("big.dat_DiP_Staged", good);
    // The first half was read before the pass stopped.
    {
        StandardJobJournal journal({job.journals, "big.dat_DiP_Staged.crc", false});
        // A CRC-32 can be continued from an intermediate value, so this one stands for the first
        // 100000 bytes when the pass goes on with the rest.
        const uint32_t half = foundation::crc32(0, good.data(), 100000);
        ASSERT_TRUE(journal.save(100000, 100000, half, 0, nullptr).isOk());
    }
    int64_t resumed = 0;
    // Builds the job on its own first, to look at the resume point and the span. The journal is
    // still usable afterwards, as the pass below resumes from it too.
    const DownloadJob crcJob = makeCrcJob(job.params, job.params.archiveEntries[0],
                                          {"big.dat_DiP_Staged", "big.dat_DiP_Staged.crc"}, resumed);
    EXPECT_EQ(resumed, 100000);
    ASSERT_EQ(crcJob.spans.size(), 1u);
    EXPECT_EQ(crcJob.spans[0].src, (Range{100000, 200003}));
    // The expected CRC is that of the whole file, though the span covers only its second part. The
    // check can pass only if the saved running CRC is carried on; starting again from 0 at byte
    // 100000 would make a good file look corrupted.
    EXPECT_EQ(crcJob.spans[0].entryCrc32, job.params.archiveEntries[0].crc32);

    auto r = job.controller()->scanVerifyFiles("_DiP_Staged", false);
    EXPECT_TRUE(r.isOk()) << r.peekErrorUnchecked();
    // 200003 - 100000 = 100003 bytes: only the part not yet read is counted.
    EXPECT_EQ(job.record.timers().back().processed, 100003);
    EXPECT_FALSE(StandardJobJournal::exists(job.journals, "big.dat_DiP_Staged.crc"));
}

TEST(ScanVerifyFiles, AnEmptySelectionSucceedsAndAStopIsAnError) {
    UpdateJob job;
    addFile(job, "optional.dat", content('o'), false);
    // The file is nowhere on disk, but it is not required, so it does not count as missing.
    EXPECT_TRUE(job.controller()->scanVerifyFiles("_DiP_Staged", false).isOk());
    EXPECT_TRUE(verificationWarnings(job).empty());

    // Set before the call, so the pass finds the pause waiting. The same job succeeded just above,
    // so the command alone causes the error.
    job.control.command.store(protocol::Control::kPause);
    auto r = job.controller()->scanVerifyFiles("_DiP_Staged", false);
    ASSERT_TRUE(r.isError());
    // A stop gives plain text and not an encoded file list, so code that decodes the error must
    // tell the two apart.
    EXPECT_EQ(r.peekErrorUnchecked(), "paused/cancelled");
}

TEST(ScanVerifyFiles, TheCrcFailureAssertionIsATestHook) {
    using foundation::utils::Singleton;
    auto& config = Singleton<config::ConfigSystem>::create();
    config.set("qa.assertOnUpdateCrcFailures", "true", config::ConfigScope::App);
    foundation::testing::AssertRecorder asserts;
    UpdateJob job;
    addFile(job, "bad.dat", content('b'));
    job.write("bad.dat_DiP_Staged", content('x'));
    EXPECT_TRUE(job.controller()->scanVerifyFiles("_DiP_Staged", false).isError());
    // Destroyed before the ASSERT below, which could return early and leave the setting in place
    // for later tests.
    Singleton<config::ConfigSystem>::destroy();
    const auto reports = asserts.reports();
    if constexpr (!::vel::isConfigurableBuild) {
        // A release build reads no test hook.
        EXPECT_TRUE(reports.empty());
        return;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].condition, "stagedFileCrcSuccess");
    // The pass was started through scanVerifyFiles, but the assertion fires in processScanResults,
    // which it calls. The report holds the condition and function names as text, so renaming
    // either one breaks this test.
    EXPECT_EQ(reports[0].function, "processScanResults");
}

TEST(VerifyFromJournals, TheDownloadJournalStandsForTheReads) {
    UpdateJob job;
    addFile(job, "done.dat", content('d'));
    addFile(job, "wrong.dat", content('w'));
    addFile(job, "missing.dat", content('m'));
    addFile(job, "listed.dat", content('l'));
    // This content does not match the archive's CRC, so done.dat can only pass if the journal
    // record is believed and the file is left unread.
    job.write("done.dat_DiP_Staged", "never read");
    job.write("wrong.dat_DiP_Staged", content('W'));
    {
        ListJournal downloads(job.journals, "download");
        // Keys in the download journal are the staged names without the ".crc" ending that
        // crcCalcs uses.
        downloads.add("done.dat_DiP_Staged", crcOf(content('d')), false);
        // The record holds the CRC of what was really written, 'W', while the archive expects 'w';
        // that mismatch makes the file corrupted.
        downloads.add("wrong.dat_DiP_Staged", crcOf(content('W')), false);
        ASSERT_TRUE(downloads.save().isOk());
        ListJournal main(job.journals, "");
        // listed.dat has no file on disk and no download record, so its main list entry alone
        // keeps it out of the missing list.
        main.add("listed.dat", crcOf(content('l')), false);
        ASSERT_TRUE(main.save().isOk());
    }

    auto r = verifyFromJournals(job.params, job.monitor);
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.peekErrorUnchecked(), encoded({2}, {1}));
    const auto warnings = verificationWarnings(job);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].errorDetails, "File wrong.dat did not crc verify");
    EXPECT_FALSE(std::filesystem::exists(job.install + "/wrong.dat_DiP_Staged"));
    EXPECT_TRUE(inMainList(job, "done.dat", crcOf(content('d'))));
    const auto timers = job.record.timers();
    ASSERT_EQ(timers.size(), 1u);
    // The seconds are copied from the actual timer because they vary from run to run. The 4 equals
    // the number of selected files, where the scanning passes report bytes read.
    EXPECT_EQ(timers[0], (protocol::DownloaderTimer{timers[0].seconds, 4, DownloadStep::Verifying, false, false}));
}

}  // namespace
}  // namespace vel::services::downloader
