// Work sets of a normal update on real folders: the selection's flags, the main CRC list and
// "crcCalcs", and the installed files decide what is patched, downloaded whole or left alone.

#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/WorkSets.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

archive::ZipFileInfo entry(const std::string& name, uint64_t size, uint32_t crc = 0x1111, uint64_t compressed = 0) {
    archive::ZipFileInfo z;
    z.fileName = name;
    z.uncompressedSize = size;
    z.compressedSize = compressed != 0 ? compressed : size;
    z.crc32 = crc;
    return z;
}

DownloadArchiveFile pick(uint64_t index, bool patchable = true) {
    DownloadArchiveFile f;
    f.index = index;
    f.allowPatch = patchable;
    f.downloadCandidate = true;
    return f;
}

uint32_t crcOf(const std::string& text) {
    return foundation::crc32(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

struct Job {
    TempDir dir{"quarn-workset"};
    protocol::Params params;
    protocol::Control control;
    protocol::Monitor monitor;
    std::vector<protocol::DownloaderTimer> timers;
    std::vector<int64_t> progress;

    Job() {
        params.installFolder = dir / "install";
        params.journalFolder = dir / "journals";
        std::filesystem::create_directories(params.installFolder);
        std::filesystem::create_directories(params.journalFolder);
        monitor.onPhaseTimer.addListener({[this](protocol::DownloaderTimer t) { timers.push_back(t); },
                                          foundation::Event<protocol::DownloaderTimer>::nextId(),
                                          {}});
        monitor.onProgress.addListener({[this](protocol::DownloaderProgress p) { progress.push_back(p.bytesDone); },
                                        foundation::Event<protocol::DownloaderProgress>::nextId(),
                                        {}});
    }
    void installed(const std::string& name, const std::string& text) {
        const std::string path = params.installFolder + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFile(path, text);
    }
    void journal(const std::string& list, const std::string& name, uint32_t crc) {
        ListJournal j(params.journalFolder, list);
        j.add(name, crc, false);
        ASSERT_TRUE(j.save().isOk());
    }
    std::vector<std::string> names(const std::vector<patch::ArchiveIterator>& list) const {
        std::vector<std::string> out;
        for (const auto& it : list) out.push_back(it->fileName);
        return out;
    }
    std::vector<std::string> patched(const UpdateWorkSet& set) const {
        std::vector<std::string> out;
        for (const auto& p : set.patches) out.push_back(p.mFile->fileName);
        return out;
    }
};

struct WorkSetCase {
    const char* name;
    uint32_t jobKind;
    // Set up on the job: files, selection, journals, installed copies.
    std::function<void(Job&)> setUp;
    std::vector<std::string> patches;
    std::vector<std::string> fullDownloads;  // in the expected order
};

TEST(WorkSets, FlagsJournalsAndInstalledFilesDecideTheWork) {
    const std::vector<WorkSetCase> cases = {
            {"ignored and not a candidate",
             0,
             [](Job& j) {
                 j.params.archiveEntries = {entry("a", 10), entry("b", 10)};
                 j.installed("a", "0123456789");
                 j.installed("b", "0123456789");
                 auto a = pick(0);
                 a.ignored = true;
                 auto b = pick(1);
                 b.downloadCandidate = false;
                 j.params.archiveFiles = {a, b};
             },
             {},
             {}},
            {"in the main CRC list: done for job kind 0",
             0,
             [](Job& j) {
                 j.params.archiveEntries = {entry("a", 10, 0x77)};
                 j.installed("a", "0123456789");
                 j.journal("", "a", 0x77);
                 auto a = pick(0);
                 a.excludedFromPatching = true;
                 j.params.archiveFiles = {a};
             },
             {},
             {}},
            {"in the main CRC list and excluded from patching: downloaded for job kind 2",
             2,
             [](Job& j) {
                 j.params.archiveEntries = {entry("a", 10, 0x77)};
                 j.installed("a", "0123456789");
                 j.journal("", "a", 0x77);
                 auto a = pick(0);
                 a.excludedFromPatching = true;
                 j.params.archiveFiles = {a};
             },
             {},
             {"a"}},
            {"staged copy checked with the archive's CRC: done",
             2,
             [](Job& j) {
                 j.params.archiveEntries = {entry("a", 10, 0x77)};
                 j.installed("a", "0123456789");
                 j.journal("crcCalcs", "a_DiP_Staged.crc", 0x77);
                 j.params.archiveFiles = {pick(0)};
             },
             {},
             {}},
            {"staged copy checked with another CRC: downloaded, not patched",
             2,
             [](Job& j) {
                 j.params.archiveEntries = {entry("a", 10, 0x77)};
                 j.params.syncFiles = {entry("a", 10), entry("a.quarnPatchDiff", 5)};
                 j.installed("a", "0123456789");
                 j.journal("crcCalcs", "a_DiP_Staged.crc", 0x78);
                 j.params.archiveFiles = {pick(0)};
             },
             {},
             {"a"}},
            {"patchable with both sync entries",
             2,
             [](Job& j) {
                 j.params.archiveEntries = {entry("d/a", 10), entry("b", 20)};
                 j.params.syncFiles = {entry("d/a", 10), entry("d/a.quarnPatchDiff", 5), entry("b", 20)};
                 j.installed("d/a", "0123456");
                 j.installed("b", "0123456");
                 j.params.archiveFiles = {pick(0), pick(1)};
             },
             {"d/a"},
             {"b"}},
            {"not patchable, no sync archive, or an empty installed copy: downloaded, largest first",
             2,
             [](Job& j) {
                 j.params.archiveEntries = {entry("small", 10, 1, 10), entry("big", 10, 1, 900),
                                            entry("empty", 10, 1, 50)};
                 j.params.syncFiles = {entry("empty", 10), entry("empty.quarnPatchDiff", 5)};
                 j.installed("small", "x");
                 j.installed("big", "x");
                 j.installed("empty", "");
                 j.params.archiveFiles = {pick(0, false), pick(1), pick(2)};
             },
             {},
             {"big", "empty", "small"}},
            {"a missing file that is not required is left alone",
             2,
             [](Job& j) {
                 j.params.archiveEntries = {entry("gone", 10)};
                 j.params.archiveFiles = {pick(0)};
             },
             {},
             {}},
            {"a required missing file is downloaded even when not a candidate",
             2,
             [](Job& j) {
                 j.params.archiveEntries = {entry("sub/need", 10)};
                 auto e = pick(0);
                 e.required = true;
                 e.downloadCandidate = false;
                 j.params.archiveFiles = {e};
             },
             {},
             {"sub/need"}},
    };
    for (const WorkSetCase& c : cases) {
        SCOPED_TRACE(c.name);
        Job j;
        j.params.jobKind = c.jobKind;
        c.setUp(j);
        auto r = collectWorkSets(j.params, j.monitor, j.control);
        ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
        EXPECT_EQ(j.patched(r.peekUnchecked()), c.patches);
        EXPECT_EQ(j.names(r.peekUnchecked().fullDownloads), c.fullDownloads);
        ASSERT_EQ(j.timers.size(), 1u);
        EXPECT_EQ(j.timers[0].phase, DownloadStep::CalculatingBase);
        EXPECT_EQ(j.timers[0].processed, static_cast<int64_t>(j.params.archiveFiles.size()));
    }
}

TEST(WorkSets, PatchCarriesItsEntriesAndLocalSize) {
    Job j;
    j.params.jobKind = 2;
    j.params.archiveEntries = {entry("a", 10)};
    j.params.syncFiles = {entry("other", 1), entry("a.quarnPatchDiff", 5), entry("a", 10)};
    j.installed("a", "0123456");
    j.params.archiveFiles = {pick(0)};
    auto r = collectWorkSets(j.params, j.monitor, j.control);
    ASSERT_TRUE(r.isOk());
    ASSERT_EQ(r.peekUnchecked().patches.size(), 1u);
    const patch::Patch& p = r.peekUnchecked().patches[0];
    EXPECT_EQ(p.mFile, j.params.archiveEntries.cbegin());
    EXPECT_EQ(p.mSyncFile, j.params.syncFiles.cbegin() + 2);
    EXPECT_EQ(p.mDiffFile, j.params.syncFiles.cbegin() + 1);
    EXPECT_EQ(p.mLocalFileSize, 7);
    EXPECT_FALSE(p.mFullDownload);
    EXPECT_EQ(r.peekUnchecked().patchBaseBytes, 7);
}

TEST(WorkSets, RequiredMissingEmptyFilesAndFoldersAreCreated) {
    Job j;
    j.params.archiveEntries = {entry("deep/folder/", 0), entry("deep/empty.txt", 0)};
    auto folder = pick(0);
    folder.required = true;
    auto file = pick(1);
    file.required = true;
    j.params.archiveFiles = {folder, file};
    auto r = collectWorkSets(j.params, j.monitor, j.control);
    ASSERT_TRUE(r.isOk());
    EXPECT_TRUE(r.peekUnchecked().fullDownloads.empty());
    EXPECT_TRUE(std::filesystem::is_directory(j.params.installFolder + "/deep/folder"));
    EXPECT_TRUE(std::filesystem::is_regular_file(j.params.installFolder + "/deep/empty.txt"));
    EXPECT_EQ(std::filesystem::file_size(j.params.installFolder + "/deep/empty.txt"), 0u);
}

TEST(WorkSets, JobKindOneRecordsComputedCrcsMatchOrNot) {
    Job j;
    j.params.jobKind = 1;
    const std::string good = "the right bytes", bad = "other bytes!!!!";
    j.params.archiveEntries = {entry("good", good.size(), crcOf(good)), entry("bad", bad.size(), crcOf(good))};
    j.installed("good", good);
    j.installed("bad", bad);
    j.params.archiveFiles = {pick(0, false), pick(1, false)};
    auto r = collectWorkSets(j.params, j.monitor, j.control);
    ASSERT_TRUE(r.isOk());
    // The verified copy is left alone, the other downloaded.
    EXPECT_EQ(j.names(r.peekUnchecked().fullDownloads), (std::vector<std::string>{"bad"}));
    ListJournal saved(j.params.journalFolder, "");
    saved.readEntries({});
    EXPECT_TRUE(saved.contains("good", crcOf(good)));
    EXPECT_TRUE(saved.contains("bad", crcOf(bad)));

    // The next attempt takes the verified copy from the list without computing it.
    j.installed("good", "changed bytes!!");
    j.timers.clear();
    auto again = collectWorkSets(j.params, j.monitor, j.control);
    ASSERT_TRUE(again.isOk());
    EXPECT_EQ(j.names(again.peekUnchecked().fullDownloads), (std::vector<std::string>{"bad"}));
}

TEST(WorkSets, StopAfterKEntriesReturnsWhatWasCollected) {
    Job j;
    j.params.jobKind = 2;
    for (int i = 0; i < 6; ++i) {
        j.params.archiveEntries.push_back(entry("f" + std::to_string(i), 10, 1, 10 + static_cast<uint64_t>(i)));
        j.installed("f" + std::to_string(i), "x");
        j.params.archiveFiles.push_back(pick(static_cast<uint64_t>(i), false));
    }
    j.monitor.onProgress.addListener({[&](protocol::DownloaderProgress p) {
                                          if (p.bytesDone == 3) j.control.command.store(protocol::Control::kPause);
                                      },
                                      foundation::Event<protocol::DownloaderProgress>::nextId(),
                                      {}});
    auto r = collectWorkSets(j.params, j.monitor, j.control);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(j.names(r.peekUnchecked().fullDownloads), (std::vector<std::string>{"f2", "f1", "f0"}));
    ASSERT_EQ(j.timers.size(), 1u);
    EXPECT_EQ(j.timers[0].processed, 3);
}

TEST(WorkSets, FileOnCurrentArchiveAcrossDisks) {
    foundation::testing::AssertRecorder asserts;
    protocol::Params params;
    params.currentDiskNum = 1;
    auto on = [](uint16_t disk, uint64_t data = UINT64_MAX) {
        auto z = entry("x", 1);
        z.diskNo = disk;
        z.offsetOfFileData = data;
        return z;
    };
    params.archiveEntries = {on(1), on(0, 100), on(2), on(0), on(1), on(0), on(0)};
    const std::vector<bool> expected = {true, false, false, true, true, false, true};
    for (size_t i = 0; i < params.archiveEntries.size(); ++i) {
        EXPECT_EQ(fileOnCurrentArchive(params, params.archiveEntries[i], i), expected[i]) << i;
    }
    EXPECT_EQ(asserts.count("Could not determine if current file [x] is on current archive disk [1]"), 1u);
}

TEST(WorkSets, NamesThatLeaveTheInstallFolderAreRefusedAndCreateNothing) {
    for (const char* name : {"../canary/x", "/abs/y", "a\\..\\..\\z"}) {
        SCOPED_TRACE(name);
        Job j;
        j.params.archiveEntries = {entry("ok/", 0), entry(name, 0)};
        auto ok = pick(0);
        ok.required = true;
        auto bad = pick(1);
        bad.required = true;
        j.params.archiveFiles = {ok, bad};
        const auto before = Quarn::Test::RunCommand({"find", j.dir.path()}).out;
        const bool absBefore = std::filesystem::exists("/abs");
        auto r = collectWorkSets(j.params, j.monitor, j.control);
        ASSERT_TRUE(r.isError());
        EXPECT_EQ(r.peekErrorUnchecked().type, DownloadErrorCode::DataExpectation);
        EXPECT_EQ(r.peekErrorUnchecked().extraContext, name);
        std::set<std::string> old;
        for (const auto& line : Quarn::Test::Lines(before)) old.insert(line);
        for (const auto& line : Quarn::Test::Lines(Quarn::Test::RunCommand({"find", j.dir.path()}).out)) {
            if (old.count(line)) continue;
            EXPECT_TRUE(line.rfind(j.params.installFolder + "/", 0) == 0 ||
                        line.rfind(j.params.journalFolder + "/", 0) == 0)
                    << line;
        }
        EXPECT_FALSE(std::filesystem::exists(j.dir / "canary"));
        EXPECT_EQ(std::filesystem::exists("/abs"), absBefore);
    }
}

TEST(WorkSets, EmptyInstalledCopyOfAPatchableFileWarnsAndIsDownloaded) {
    foundation::testing::RecordingServices services;
    Job j;
    j.params.jobKind = 2;
    j.params.archiveEntries = {entry("e", 10)};
    j.params.syncFiles = {entry("e", 10), entry("e.quarnPatchDiff", 5)};
    j.installed("e", "");
    j.params.archiveFiles = {pick(0)};
    auto r = collectWorkSets(j.params, j.monitor, j.control);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(j.names(r.peekUnchecked().fullDownloads), (std::vector<std::string>{"e"}));
    int warned = 0;
    for (const auto& line : services.logger.lines()) {
        warned +=
                line.severity == LogSeverity::WARN &&
                line.message ==
                        "Skip diff patch of file=e due to being unable to get local file size, fully downloading file";
    }
    EXPECT_EQ(warned, 1);
}

TEST(WorkSets, EmptySelectionReportsZero) {
    Job j;
    auto r = collectWorkSets(j.params, j.monitor, j.control);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(j.progress, (std::vector<int64_t>{0}));
    ASSERT_EQ(j.timers.size(), 1u);
    EXPECT_EQ(j.timers[0].processed, 0);
}

}  // namespace
}  // namespace vel::services::downloader
