// The job builders of a work set on real archives and journals: what is left out as done, where
// an interrupted segment resumes, and the fall-back of a failed local copy.

#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/downloader/WorkSetJobs.h>

#include <quarn/test/TestKit.h>

#include "UpdateRig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using Segment = Quarn::Patch::BuiltFileInfo::Segment;
using Quarn::Patch::BuiltFileInfo;
using test::UpdateJob;

std::string noise(size_t n) {
    std::mt19937 random(154);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

int64_t dataStart(const std::string& archive, const archive::ZipFileInfo& entry) {
    const std::string raw = Quarn::Test::ReadFile(archive);
    const size_t h = entry.offsetOfLocalHeader;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(raw[h + i]); };
    return static_cast<int64_t>(h + 30 + (byte(26) | byte(27) << 8) + (byte(28) | byte(29) << 8));
}

// One patch of "f.dat" over a stored sync archive holding the new file.
struct PatchJob {
    UpdateJob job;
    std::string syncArchive = job.dir / "sync.zip";
    patch::Patch patch;

    explicit PatchJob(std::vector<Segment> segments) {
        Quarn::Test::WriteFile(job.dir / "f.dat", noise(10000));
        auto zipped = Quarn::Test::RunShell("cd '" + job.dir.path() + "' && zip -q -0 sync.zip f.dat");
        EXPECT_TRUE(zipped.ok()) << zipped.err;
        int64_t size = 0;
        job.params.syncFiles = test::readDirectory(syncArchive, size);
        job.params.archiveEntries = job.params.syncFiles;
        job.params.currentDiskSize = size;
        patch.mFile = job.params.archiveEntries.cbegin();
        patch.mSyncFile = job.params.syncFiles.cbegin();
        patch.mDiffFile = job.params.syncFiles.cbegin();
        for (const Segment& s : segments) patch.mBuiltFileInfo.mSegments.push_back(s);
    }
};

TEST(MakeRemotePatchJobs, OneJobPerLiteralLeftCutAtItsResumePosition) {
    PatchJob p({Segment(BuiltFileInfo::kKindCopy, 0, 0, 1000), Segment(BuiltFileInfo::kKindLiteral, 1000, 1000, 500),
                Segment(BuiltFileInfo::kKindCopy, 1500, 1500, 3500),
                Segment(BuiltFileInfo::kKindLiteral, 5000, 5000, 2000),
                Segment(BuiltFileInfo::kKindLiteral, 8000, 8000, 1000)});
    const int64_t start = dataStart(p.syncArchive, p.job.params.syncFiles[0]);
    ListJournal journal(p.job.journals, "remotePatch");
    journal.add("f.dat_DiP_Staged0", 0, false);
    ASSERT_TRUE(journal.save().isOk());
    {
        StandardJobJournal interrupted({p.job.journals, "f.dat_DiP_Staged1", false});
        ASSERT_TRUE(interrupted.save(start + 5700, 5700, 0, 0, nullptr).isOk());
    }

    std::vector<DownloadJob> jobs;
    auto done = makeRemotePatchJobs(journal, jobs, p.patch, p.job.params, p.job.monitor, p.syncArchive);
    ASSERT_TRUE(done.isOk()) << done.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(done.peekUnchecked(), 500 + 700);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(std::get<std::string>(jobs[0].journalKey), "f.dat_DiP_Staged1");
    EXPECT_EQ(std::get<std::string>(jobs[0].source), "f.dat_DiP_Staged");
    ASSERT_EQ(jobs[0].spans.size(), 1u);
    EXPECT_EQ(jobs[0].spans[0].src, (Range{start + 5700, start + 7000}));
    EXPECT_EQ(jobs[0].spans[0].dest_offset, 5700);
    // A segment is journalled with CRC 0: no running CRC.
    EXPECT_EQ(jobs[0].spans[0].entryCrc32, 0u);
    EXPECT_TRUE(jobs[0].finishesFile);
    EXPECT_EQ(std::get<std::string>(jobs[1].journalKey), "f.dat_DiP_Staged2");
    EXPECT_EQ(jobs[1].spans[0].src, (Range{start + 8000, start + 9000}));
    EXPECT_EQ(jobs[1].spans[0].dest_offset, 8000);

    // Without literals there is nothing to fetch.
    PatchJob copies({Segment(BuiltFileInfo::kKindCopy, 0, 0, 10000)});
    ListJournal empty(copies.job.journals, "remotePatch");
    std::vector<DownloadJob> none;
    auto zero =
            makeRemotePatchJobs(empty, none, copies.patch, copies.job.params, copies.job.monitor, copies.syncArchive);
    ASSERT_TRUE(zero.isOk());
    EXPECT_EQ(zero.peekUnchecked(), 0);
    EXPECT_TRUE(none.empty());
}

TEST(PrepareRemotePatchJobs, SortsBySourceOffsetAndSkipsGivenUpPatches) {
    PatchJob p({Segment(BuiltFileInfo::kKindLiteral, 6000, 6000, 100), Segment(BuiltFileInfo::kKindCopy, 0, 0, 6000),
                Segment(BuiltFileInfo::kKindLiteral, 2000, 2000, 50)});
    p.patch.mBuiltFileInfo.mLiteralBytes = 150;
    UpdateWorkSet workSet;
    workSet.patches = {p.patch, p.patch};
    workSet.patches[1].mFullDownload = true;
    ListJournal journal(p.job.journals, "remotePatch");
    auto controller = p.job.controller();
    ASSERT_TRUE(prepareRemotePatchJobs(*controller, workSet, journal, p.syncArchive).isOk());
    const int64_t start = dataStart(p.syncArchive, p.job.params.syncFiles[0]);
    ASSERT_EQ(workSet.remotePatchJobs.size(), 2u);
    EXPECT_EQ(workSet.remotePatchJobs[0].spans[0].src.start, start + 2000);
    EXPECT_EQ(workSet.remotePatchJobs[1].spans[0].src.start, start + 6000);
    EXPECT_EQ(workSet.remotePatchRange, (Range{0, 150}));
}

TEST(MakeLocalPatchJobs, ResumesAtTheJournalledOffsetsAndSkipsWhatIsDone) {
    PatchJob p({Segment(BuiltFileInfo::kKindCopy, 0, 0, 1000), Segment(BuiltFileInfo::kKindLiteral, 1000, 1000, 1000),
                Segment(BuiltFileInfo::kKindCopy, 3000, 2000, 1000),
                Segment(BuiltFileInfo::kKindCopy, 8000, 6000, 500)});
    {
        StandardJobJournal interrupted({p.job.journals, "f.dat.quarnlocal", false});
        ASSERT_TRUE(interrupted.save(3500, 2500, 0, 0, nullptr).isOk());
    }
    UpdateWorkSet workSet;
    workSet.patches = {p.patch, p.patch};
    workSet.patches[1].mFullDownload = true;
    ListJournal journal(p.job.journals, "localPatch");
    makeLocalPatchJobs(workSet, journal, p.job.journals, p.job.monitor);
    ASSERT_EQ(workSet.localPatchJobs.size(), 1u);
    const DownloadJob& job = workSet.localPatchJobs[0];
    EXPECT_EQ(std::get<std::string>(job.source), "f.dat");
    EXPECT_EQ(std::get<std::string>(job.destination), "");
    EXPECT_EQ(std::get<std::string>(job.journalKey), "f.dat.quarnlocal");
    ASSERT_EQ(job.spans.size(), 2u);
    EXPECT_EQ(job.spans[0].src, (Range{3500, 4000}));
    EXPECT_EQ(job.spans[0].dest_offset, 2500);
    EXPECT_EQ(job.spans[1].src, (Range{8000, 8500}));
    EXPECT_EQ(job.spans[1].dest_offset, 6000);
    EXPECT_EQ(workSet.localPatchRange.end, 1500);

    // A finished copy gives no job; an unreadable journal is reported and the copy starts over.
    journal.add("f.dat.quarnlocal", 0, false);
    ASSERT_TRUE(journal.save().isOk());
    UpdateWorkSet done;
    done.patches = {p.patch};
    makeLocalPatchJobs(done, journal, p.job.journals, p.job.monitor);
    EXPECT_TRUE(done.localPatchJobs.empty());

    PatchJob q({Segment(BuiltFileInfo::kKindCopy, 0, 0, 1000)});
    Quarn::Test::WriteFile(q.job.journals + "/f_dat_quarnlocal.quarnjrn", "not a journal");
    UpdateWorkSet fresh;
    fresh.patches = {q.patch};
    ListJournal qJournal(q.job.journals, "localPatch");
    makeLocalPatchJobs(fresh, qJournal, q.job.journals, q.job.monitor);
    ASSERT_EQ(fresh.localPatchJobs.size(), 1u);
    EXPECT_EQ(fresh.localPatchJobs[0].spans[0].src, (Range{0, 1000}));
    EXPECT_EQ(q.job.record.warnings().size(), 1u);
}

TEST(FallBackToFullDownload, TheFailedJobsFileIsDownloadedWholeAndItsStagedCopyGoes) {
    PatchJob p({Segment(BuiltFileInfo::kKindCopy, 0, 0, 1000)});
    UpdateWorkSet workSet;
    workSet.patches = {p.patch};
    DownloadJob local;
    local.source = std::string("f.dat");
    DownloadJob stranger;
    stranger.source = std::string("other.dat");
    workSet.localPatchJobs = {local, stranger};
    p.job.write("f.dat_DiP_Staged", "half");
    p.job.write("other.dat_DiP_Staged", "half");

    // Outside the jobs: nothing happens.
    fallBackToFullDownload(workSet, IndexedError{{}, 2, 0}, p.job.install);
    fallBackToFullDownload(workSet, IndexedError{{}, -1, 0}, p.job.install);
    EXPECT_FALSE(workSet.patches[0].mFullDownload);
    EXPECT_TRUE(std::filesystem::exists(p.job.install + "/f.dat_DiP_Staged"));

    fallBackToFullDownload(workSet, IndexedError{{}, 1, 0}, p.job.install);
    EXPECT_FALSE(workSet.patches[0].mFullDownload);
    EXPECT_TRUE(workSet.fullDownloads.empty());
    EXPECT_FALSE(std::filesystem::exists(p.job.install + "/other.dat_DiP_Staged"));

    fallBackToFullDownload(workSet, IndexedError{{}, 0, 0}, p.job.install);
    EXPECT_TRUE(workSet.patches[0].mFullDownload);
    ASSERT_EQ(workSet.fullDownloads.size(), 1u);
    EXPECT_EQ(workSet.fullDownloads[0]->fileName, "f.dat");
    EXPECT_FALSE(std::filesystem::exists(p.job.install + "/f.dat_DiP_Staged"));
}

TEST(DownloadPatchDiffs, NothingToFetchWhenThereAreNoPatchesOrAllDiffsAreDone) {
    PatchJob p({});
    auto controller = p.job.controller();
    UpdateWorkSet none;
    auto zero = downloadPatchDiffs(*controller, none, p.syncArchive);
    ASSERT_TRUE(zero.isOk());
    EXPECT_EQ(zero.peekUnchecked(), 0);

    UpdateWorkSet done;
    done.patches = {p.patch};
    {
        ListJournal journal(p.job.journals, "patchDiffs");
        journal.add("f.dat", p.job.params.syncFiles[0].crc32, false);
        ASSERT_TRUE(journal.save().isOk());
    }
    auto all = downloadPatchDiffs(*controller, done, p.job.dir / "no-such-archive.zip");
    ASSERT_TRUE(all.isOk());
    EXPECT_EQ(all.peekUnchecked(), static_cast<int64_t>(p.job.params.syncFiles[0].compressedSize));
    EXPECT_TRUE(p.job.record.timers().empty());

    // Not yet done: the diff lands below the install folder under its own name.
    ListJournal::remove(p.job.journals, "patchDiffs");
    auto fetched = downloadPatchDiffs(*controller, done, p.syncArchive);
    ASSERT_TRUE(fetched.isOk()) << fetched.peekErrorUnchecked().error.errorDetails;
    EXPECT_EQ(p.job.file("f.dat") == noise(10000), true);
    ASSERT_EQ(p.job.record.timers().size(), 1u);
    EXPECT_EQ(p.job.record.timers()[0].phase, DownloadStep::DownloadingDiffs);
}

}  // namespace
}  // namespace vel::services::downloader
