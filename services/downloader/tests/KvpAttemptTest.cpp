// Whole patch-plan updates through run: a plan and its streams made by mkkpp.py from two trees and
// served by stand-in B, the new version's archive written by zip, the installed tree compared
// with the new one afterwards.

#include "HttpStandIns.h"
#include "UpdateRig.h"

#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/KvpFileManagement.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/PreparePatchPlan.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program. spawnChild reads it to hand the parent's
// environment on to the child.
extern char** environ;

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using test::archiveBytes;
using test::ScriptedArchiveServer;

// Makes the parent folders first, so callers can write files of a tree in whatever order they
// like.
void writeAt(const std::string& root, const std::string& relative, const std::string& bytes) {
    const std::filesystem::path path = std::filesystem::path(root) / relative;
    std::filesystem::create_directories(path.parent_path());
    Quarn::Test::WriteFile(path.string(), bytes);
}

// A job that may use the plan of out, on the install folder already in params.
void planParams(protocol::Params& params, const std::string& archive, int64_t kppSize, int64_t kpsSize,
                int64_t localeSize, int32_t preference) {
    int64_t size = 0;
    params.archiveEntries = test::readDirectory(archive, size);
    params.currentDiskSize = size;
    params.jobKind = 1;
    // The loop below appends one record per archive entry with index i pointing at
    // archiveEntries[i]. Records left in params would shift that pairing, hence the clear.
    params.archiveFiles.clear();
    for (size_t i = 0; i < params.archiveEntries.size(); ++i) {
        DownloadArchiveFile f;
        f.index = i;
        f.allowPatch = true;
        f.required = true;
        f.downloadCandidate = true;
        params.archiveFiles.push_back(f);
    }
    params.knownVersionPatching = true;
    // 1 asks for a normal update and 2 for an in-place one. The tests expect the in-place flag of
    // the result to follow this value.
    params.updateMethodPreference = preference;
    params.kppFileSize = kppSize;
    params.kpsFileSize = kpsSize;
    params.kpsLocaleFileSize = localeSize;
    params.locale = "en";
    params.expectedFromVersion = "1.0";
    params.expectedToVersion = "2.0";
    // old.bin is in the first tree and not in the second, so the recursive diff at the end passes
    // only if the job deletes it.
    params.deleteList = {"old.bin"};
}

// Two versions, the plan between them, the new archive and the servers of the three files.
class KvpUpdate : public ::testing::Test {
protected:
    // The order matters: both trees must be complete before mkkpp.py compares them and zip packs
    // the new one, and the servers take their bytes from the files those tools write.
    void SetUp() override {
        ASSERT_TRUE(http.ok());
        const std::string a = archiveBytes(40000, 1);
        const std::string b = archiveBytes(30000, 2);
        const std::string en = archiveBytes(15000, 3);
        writeAt(v1.path(), "data/a.bin", a);
        writeAt(v1.path(), "data/b.bin", b);
        writeAt(v1.path(), "data/shrinks.bin", archiveBytes(20000, 10));
        writeAt(v1.path(), "en/voice.bin", en);
        writeAt(v1.path(), "old.bin", archiveBytes(5000, 5));
        const std::string fresh = archiveBytes(5120, 6);
        // The new a.bin keeps bytes 0 to 10239, replaces the next 10240 with 5120 fresh ones,
        // keeps the 19520 bytes from 20480 on and ends with the fresh bytes twice: 10240 + 5120 +
        // 19520 + 10240 = 45120. The kept tail therefore moves from offset 20480 to 15360, and the
        // file grows by 5120 bytes.
        writeAt(v2.path(), "data/a.bin", a.substr(0, 10240) + fresh + a.substr(20480) + fresh + fresh);
        // Equal in both trees, so it is not among the four files that the clean-up timer is
        // expected to count.
        writeAt(v2.path(), "data/b.bin", b);
        // A file without an old version, partly made of b.bin's data. The 6400 reused bytes start
        // at offset 1000, which is no multiple of the 512-byte block passed to mkkpp.py, and with
        // the 5120 fresh bytes the file is 11520 long.
        writeAt(v2.path(), "data/c.bin", b.substr(1000, 6400) + fresh);
        writeAt(v2.path(), "data/shrinks.bin", archiveBytes(20000, 10).substr(0, 4096));
        // 7000 old bytes and 3370 new ones make 10370, so this file is modified and also shorter
        // than the 15000 it had.
        writeAt(v2.path(), "en/voice.bin", en.substr(0, 7000) + archiveBytes(3370, 8));
        // Must come before the plan and the archive are made: a file added by a subclass after
        // that would be in the expected tree but in neither of the two.
        addToNewVersion(v2.path());

        // Set before the command runs, because the script gets its environment from this process.
        Quarn::Test::ScopedEnv tools("PATCHPLAN_TOOLS_DIR", PATCHPLAN_TOOLS_DIR);
        const auto made = RunCommand({"python3", DOWNLOADER_TOOLS_DIR "/mkkpp.py", v1.path(), v2.path(), out.path(),
                                      "--block", "512", "--locales", "en"});
        ASSERT_TRUE(made.ok()) << made.err;
        // Run from inside the tree so that the entry names are relative to its root. The option -n
        // .bin stores files with that suffix uncompressed, and the archive is written to another
        // folder so that it does not become part of the tree.
        auto zipped = RunShell("cd '" + v2.path() + "' && zip -q -r -n .bin '" + (out / "v2.zip") + "' .");
        ASSERT_TRUE(zipped.ok()) << zipped.err;

        plan = std::make_unique<ScriptedArchiveServer>(ReadFile(out / "plan.kpp"), std::vector<test::ServerStep>{});
        kps = std::make_unique<ScriptedArchiveServer>(ReadFile(out / "main.kps"), std::vector<test::ServerStep>{});
        kpsLocale = std::make_unique<ScriptedArchiveServer>(ReadFile(out / "en.kps"), std::vector<test::ServerStep>{});
        ASSERT_NE(plan->port(), 0);
        plan->setHeadScript({});
        ASSERT_NE(kps->port(), 0);
        ASSERT_NE(kpsLocale->port(), 0);
    }

    // Called from SetUp and not from a constructor, so the override of a subclass is the one that
    // runs.
    virtual void addToNewVersion(const std::string&) {}

    // A job on a copy of v1 that may use the plan, with the given method preference.
    void prepare(test::UpdateJob& job, int32_t preference) {
        // The job works on a copy, which leaves v1 as it was; a test can prepare several jobs from
        // it, as the one that runs both methods does.
        std::filesystem::copy(v1.path(), job.install, std::filesystem::copy_options::recursive);
        // The sizes come from what the servers hold at this moment. A test that swaps a server for
        // one with data of another length has to do so before calling this.
        planParams(job.params, out / "v2.zip", static_cast<int64_t>(plan->data().size()),
                   static_cast<int64_t>(kps->data().size()), static_cast<int64_t>(kpsLocale->data().size()),
                   preference);
    }
    // The ports are read at the time of the call, so a test that replaces a server must ask for
    // the addresses afterwards. The first two fields stay empty; a test whose job needs the whole
    // archive fills in downloadUrl itself.
    protocol::UrlInfo urls() const {
        const auto at = [](const ScriptedArchiveServer& s, const char* name) {
            return "http://127.0.0.1:" + std::to_string(s.port()) + "/" + name;
        };
        return {"", "", at(*plan, "installerdata.kpp"), at(*kps, "main.kps"), at(*kpsLocale, "en.kps")};
    }
    void expectNewVersion(const test::UpdateJob& job) {
        // The recursive diff works in both directions: a missing or different file fails it, and
        // so does an extra one such as old.bin or a staged file left behind.
        const auto diff = RunCommand({"diff", "-r", job.install, v2.path()});
        EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
        EXPECT_FALSE(std::filesystem::exists(job.install + "/" + std::string(names::kKvpInfoFolder)));
        for (std::string_view name : names::kCleanupOrder) {
            EXPECT_FALSE(std::filesystem::exists(job.journals + "/" + std::string(name) +
                                                 std::string(names::kJournalFileTail)))
                    << name;
        }
    }

    // Declared first, so it is constructed before the servers and destroyed after them.
    test::HttpClientScope http;
    TempDir v1{"quarn-kvp-v1"};
    TempDir v2{"quarn-kvp-v2"};
    TempDir out{"quarn-kvp-out"};
    std::unique_ptr<ScriptedArchiveServer> plan;
    std::unique_ptr<ScriptedArchiveServer> kps;
    std::unique_ptr<ScriptedArchiveServer> kpsLocale;
};

// Installed plus staged bytes below the install folder, sampled at every progress event.
struct PeakSampler {
    // The listener keeps a pointer to this object, so the sampler must stay alive, and must not be
    // moved, for as long as the monitor can report progress.
    PeakSampler(protocol::Monitor& monitor, std::string root) : mRoot(std::move(root)) {
        monitor.onProgress.addListener({[this](protocol::DownloaderProgress) { sample(); },
                                        foundation::Event<protocol::DownloaderProgress>::nextId(),
                                        {}});
    }
    // Walks the tree while the job may be creating, renaming and removing files in it. An error
    // ends the walk and the bytes counted so far are used, so a single sample can be too low; the
    // peak over many samples is what counts.
    void sample() {
        std::error_code ec;
        int64_t bytes = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(mRoot, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st;
            // st_blocks counts units of 512 bytes whatever the block size of the file system, and
            // gives the space really allocated, not the file's length. A file that vanished since
            // it was listed fails lstat and adds nothing.
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += st.st_blocks * 512;
        }
        int64_t seen = peak.load();
        // Raises the peak without ever lowering it, even if samples overlap. A failed exchange
        // reloads seen: with seen 100 and bytes 150, another thread storing 200 makes the exchange
        // fail, seen becomes 200 and the loop ends.
        while (bytes > seen && !peak.compare_exchange_weak(seen, bytes)) {}
    }
    std::string mRoot;
    std::atomic<int64_t> peak{0};
};

TEST_F(KvpUpdate, NormalAndInPlaceUpdatesBothEndAtTheNewVersion) {
    int64_t peaks[2] = {0, 0};
    for (int32_t preference : {1, 2}) {
        SCOPED_TRACE(preference == 1 ? "normal" : "in place");
        // A new job with its own folders in each round, so the second method starts from the old
        // version again and not from the result of the first.
        test::UpdateJob job;
        prepare(job, preference);
        PeakSampler sampler(job.monitor, job.install);
        std::vector<DecidedUpdateMethod> methods;
        job.monitor.onUpdateMethodDecided.addListener({[&](DecidedUpdateMethod m) { methods.push_back(m); },
                                                       foundation::Event<DecidedUpdateMethod>::nextId(),
                                                       {}});
        auto r = job.controller()->run(urls());
        ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails << " " << r.peekErrorUnchecked().extraContext;
        // The second value says that the plan was used, the third that the update was made in
        // place.
        EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{protocol::Success::Completed, true, preference == 2}));
        EXPECT_TRUE(job.record.warnings().empty()) << job.record.warnings()[0].errorDetails;
        expectNewVersion(job);
        peaks[preference - 1] = sampler.peak.load();
        // The clean-up's timer counts the files preallocated: a, c, shrinks and voice.
        const auto timers = job.record.timers();
        ASSERT_FALSE(timers.empty());
        EXPECT_EQ(timers.back().phase, DownloadStep::Cleanup);
        EXPECT_EQ(timers.back().processed, 4);
        EXPECT_TRUE(timers.back().isKvp);
        EXPECT_EQ(timers.back().isInPlaceUpdate, preference == 2);
    }
    // The reason for having the in-place method: less space taken at the worst moment. A normal
    // update holds the old and the new copy of a modified file side by side, while in place only
    // the growth is added.
    EXPECT_LT(peaks[1], peaks[0]);
}

TEST_F(KvpUpdate, CorruptedStreamBytesDisableThePlanAndANormalAttemptFinishes) {
    // The archive is served too, for the normal attempt that follows.
    ScriptedArchiveServer archive(ReadFile(out / "v2.zip"), {});
    ASSERT_NE(archive.port(), 0);
    std::string spoiled = kps->data();
    // XOR with a nonzero value is certain to change the byte and leaves the length alone, so the
    // stream still has the size announced in params and the damage shows only when contents are
    // checked.
    spoiled[spoiled.size() / 2] ^= 0x55;
    kps = std::make_unique<ScriptedArchiveServer>(spoiled, std::vector<test::ServerStep>{});
    ASSERT_NE(kps->port(), 0);

    test::UpdateJob job;
    prepare(job, 1);
    // This file is in neither tree, so the diff in expectNewVersion also fails if the job leaves
    // it in the install folder.
    job.write("data/leftover_KvP_ConflictSrc", "moved aside");
    protocol::UrlInfo u = urls();
    // Without this address the normal attempt that follows the failed plan would have nothing to
    // download from.
    u.downloadUrl = archive.url();
    auto r = job.controller()->run(u);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{protocol::Success::Completed, false, false}));
    // The scan names the file it could not verify; the attempt's error follows.
    const auto warnings = job.record.warnings();
    // The size is asserted, not just expected, because the lines below index both elements.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].errorDetails, "File data/a.bin did not crc verify");
    EXPECT_EQ(warnings[1].type, DownloadErrorCode::VerificationFailure);
    EXPECT_EQ(warnings[1].errorDetails, "Could not verify files");
    EXPECT_TRUE(warnings[1].isRunningKvp);
    EXPECT_EQ(warnings[1].internalError, 0u);
    expectNewVersion(job);
    EXPECT_FALSE(std::filesystem::exists(job.install + "/data/leftover_KvP_ConflictSrc"));
}

TEST_F(KvpUpdate, CorruptedStreamBytesLeaveTheDisabledPlanInTheJournal) {
    std::string spoiled = kps->data();
    spoiled[spoiled.size() / 2] ^= 0x55;
    kps = std::make_unique<ScriptedArchiveServer>(spoiled, std::vector<test::ServerStep>{});
    ASSERT_NE(kps->port(), 0);
    test::UpdateJob job;
    prepare(job, 1);
    // The normal attempt after the failed plan reads the session journal as the plan left it.
    std::optional<int64_t> runningState;
    // Empty until the journal has been loaded, so the comparison with 1 below also fails if the
    // replaced attempt did not run or could not read the journal.
    std::optional<int64_t> crcErr;
    // Starts as true for the same reason: EXPECT_FALSE can pass only after the replaced attempt
    // has looked.
    bool localJournal = true;
    auto controller = job.controller();
    // The first callable stands in for the normal attempt. It looks at the journals between the
    // failed plan and any normal work.
    controller->replaceAttempts(
            [&](const protocol::UrlInfo&) -> Result<protocol::Success, DownloadError> {
                MapJournal umd({MapJournalName::UMD, job.journals});
                if (umd.load().isOk()) {
                    runningState = umd.get(std::string(names::kKvpRunningState));
                    crcErr = umd.get(std::string(names::kEncounteredCrcErr));
                }
                localJournal = std::filesystem::exists(job.journals + "/localKvpPatchmap.quarncrc");
                // Paused ends the run here, which leaves the journal files on disk for the checks
                // after it.
                return makeOk(protocol::Success::Paused);
            },
            {});
    auto r = controller->run(urls());
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{protocol::Success::Paused, false, false}));
    EXPECT_EQ(runningState, 1);
    EXPECT_EQ(crcErr, 1);
    // Only the local copy's journal goes: the next plan attempt would copy again.
    EXPECT_FALSE(localJournal);
    EXPECT_TRUE(std::filesystem::exists(job.journals + "/localKvpStreamPatchmap.quarncrc"));
}

TEST_F(KvpUpdate, ANormalPassAfterThePlanIsAHandOverAndTheNormalAttemptCompletes) {
    ScriptedArchiveServer archive(ReadFile(out / "v2.zip"), {});
    ASSERT_NE(archive.port(), 0);
    test::UpdateJob job;
    prepare(job, 1);
    job.params.normalPassAfterPatchPlan = true;
    protocol::UrlInfo u = urls();
    u.downloadUrl = archive.url();
    auto r = job.controller()->run(u);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    // The plan still counts as used although a normal attempt did the last pass, unlike after a
    // failed plan, where this value is false.
    EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{protocol::Success::Completed, true, false}));
    EXPECT_TRUE(job.record.warnings().empty());
    const auto diff = RunCommand({"diff", "-r", job.install, v2.path()});
    EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
}

TEST_F(KvpUpdate, AWrongContentMd5RestartsTheSessionAndTheSecondPlanIsUsed) {
    // One scripted step: the first HEAD answer is the altered one and the second, after the
    // restart, is accepted. That is why two HEAD requests and two fetches of the plan are expected
    // below.
    plan->setHeadScript({{test::HeadStep::Kind::CaseChanged}});
    test::UpdateJob job;
    prepare(job, 1);
    // Read inside the warning handler, while the session is still under way, since a completed run
    // cleans up its journals. It stays empty if the journal cannot be loaded, and the comparison
    // with 1 then fails.
    std::optional<int64_t> counted;
    job.monitor.onWarning.addListener({[&](const DownloadError&) {
                                           MapJournal umd({MapJournalName::UMD, job.journals});
                                           if (umd.load().isOk()) counted = umd.get("kppDownloadErrCount");
                                       },
                                       foundation::Event<const DownloadError&>::nextId(),
                                       {}});
    auto r = job.controller()->run(urls());
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{protocol::Success::Completed, true, false}));
    // The plan was fetched again after the restart.
    EXPECT_EQ(plan->requests().size(), 2u);
    EXPECT_EQ(plan->headRequests(), 2u);
    const auto warnings = job.record.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].internalError, 3u);
    EXPECT_EQ(counted, 1);
    expectNewVersion(job);
}

TEST_F(KvpUpdate, InPlacePreallocationCountsOnlyGrowthAndShrinksAfterTheStages) {
    test::UpdateJob job;
    prepare(job, 2);
    auto space = foundation::file::getDiskSpace(job.install);
    ASSERT_TRUE(space.isOk());
    // The sizes below are whole blocks of the file system the job really runs on, so that length
    // and allocated space agree.
    const uint64_t block = space.peekUnchecked().blockSize;
    // A plan of two modified files: 4 blocks growing to 10, 10 shrinking to 4.
    PreparePatchPlanResult prepared;
    prepared.updateMethod = DecidedUpdateMethod::InPlace;
    prepared.requiredSpace = 100 * block;
    auto& p = prepared.kvpInfo.plan;
    p.sourceFolders = {""};
    p.targetFolders = {""};
    // A one-byte hash is enough here. The four values used are all different, so no source file
    // can be taken for an unchanged target file.
    const auto entry = [](const char* path, uint64_t size, uint8_t hash) {
        kvp::patchplan::FileEntry f;
        f.path = path;
        f.size = size;
        f.hashLength = 1;
        f.hash[0] = hash;
        return f;
    };
    p.sourceFiles = {entry("grows.bin", 4 * block, 1), entry("shrinks.bin", 10 * block, 2)};
    p.targetFiles = {entry("grows.bin", 10 * block, 3), entry("shrinks.bin", 4 * block, 4)};
    // The files on disk must have the sizes that the plan gives for its source files.
    job.write("grows.bin", std::string(4 * block, 'g'));
    job.write("shrinks.bin", std::string(10 * block, 's'));

    auto controller = job.controller();
    auto files = controller->preAllocateKvpFiles(prepared);
    ASSERT_TRUE(files.isOk()) << files.peekErrorUnchecked().errorDetails;
    KvpFileManagement registry = std::move(files).unwrapUnchecked();
    EXPECT_EQ(prepared.kvpInfo.fileCount, 2);
    // Only the file whose target is smaller than its source is registered, with the target size as
    // its value: 4 blocks for shrinks.bin.
    ASSERT_EQ(registry.shrinkList.size(), 1u);
    EXPECT_EQ(registry.shrinkList.begin()->first, "shrinks.bin");
    EXPECT_EQ(registry.shrinkList.begin()->second, static_cast<int64_t>(4 * block));
    // Each staged file has the larger of its two sizes: max(4, 10) = 10 blocks here and max(10, 4)
    // = 10 for the next. The shrinking file keeps its old length because stages that run later may
    // still read source data from its tail.
    EXPECT_EQ(std::filesystem::file_size(job.install + "/grows.bin_DiP_Staged"), 10 * block);
    EXPECT_EQ(std::filesystem::file_size(job.install + "/shrinks.bin_DiP_Staged"), 10 * block);

    const auto progress = job.record.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (protocol::DownloaderProgress{2, 2, DownloadStep::PreallocatingFiles}));

    // Cuts the staged file to the size held in the registry, from 10 blocks to 4.
    controller->shrinkKvpInPlaceFiles(registry);
    EXPECT_EQ(std::filesystem::file_size(job.install + "/shrinks.bin_DiP_Staged"), 4 * block);
}

// The same job with a large new file, whose stream a killed process leaves part-way.
class KvpRestart : public KvpUpdate {
protected:
    // 6 MiB with no counterpart in the old version, so the bytes have to come from the stream.
    // Together with the child's rate limit this gives the parent time to kill it part-way.
    void addToNewVersion(const std::string& root) override { writeAt(root, "data/big.bin", archiveBytes(6 << 20, 21)); }
};

// One patch-plan run below QUARN_TEST_KVP_ROOT, for a parent that kills it part-way: throttled,
// or, with QUARN_TEST_KVP_MARKER, in place and held inside the source copy stage once it reports.
TEST(KvpRestartChild, DISABLED_Run) {
    const char* root = std::getenv("QUARN_TEST_KVP_ROOT");
    const char* archive = std::getenv("QUARN_TEST_KVP_ARCHIVE");
    const char* kpp = std::getenv("QUARN_TEST_KVP_KPP");
    const char* kps = std::getenv("QUARN_TEST_KVP_KPS");
    const char* locale = std::getenv("QUARN_TEST_KVP_LOCALE");
    const char* sizes = std::getenv("QUARN_TEST_KVP_SIZES");
    const char* marker = std::getenv("QUARN_TEST_KVP_MARKER");
    // The marker is the one variable that may be absent; it selects the mode. The others are
    // required, so running this test by hand without them stops here.
    ASSERT_TRUE(root && archive && kpp && kps && locale && sizes);
    test::HttpClientScope http;
    ASSERT_TRUE(http.ok());
    long long kppSize = 0, kpsSize = 0, localeSize = 0;
    ASSERT_EQ(std::sscanf(sizes, "%lld %lld %lld", &kppSize, &kpsSize, &localeSize), 3);
    protocol::Params params;
    // These two folders must be the ones the parent's UpdateJob uses below the same root, or the
    // second run would not find what this one left.
    params.installFolder = std::string(root) + "/install";
    params.journalFolder = std::string(root) + "/journals";
    planParams(params, archive, kppSize, kpsSize, localeSize, marker ? 2 : 1);
    protocol::Control control;
    protocol::Monitor monitor;
    if (marker) {
        monitor.onProgress.addListener({[marker](protocol::DownloaderProgress p) {
                                            // Other steps pass through. The first report from the
                                            // source copy stage writes the marker and then blocks
                                            // the reporting thread for good; pause returns after a
                                            // handled signal, hence the loop.
                                            if (p.step != DownloadStep::MovingLocalDeltas) return;
                                            Quarn::Test::WriteFile(marker, "in the stage");
                                            for (;;) ::pause();
                                        },
                                        foundation::Event<protocol::DownloaderProgress>::nextId(),
                                        {}});
    } else {
        // Limits the source to 1000000 bytes per second, set before the run starts.
        control.maxSourceRateBps.store(1000000);
    }
    test::AttemptController controller(params, control, monitor);
    (void)controller.run({"", "", kpp, kps, locale});
}

// Spawns the child run on job with the given extra environment.
pid_t spawnChild(const test::UpdateJob& job, const std::string& archive, const protocol::UrlInfo& u,
                 std::vector<std::string> env) {
    // Runs this same test binary again. The filter picks the single child test, and the other flag
    // is needed because a DISABLED_ test is skipped otherwise.
    const std::vector<std::string> argv = {Quarn::Test::SelfPath(), "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=KvpRestartChild.DISABLED_Run"};
    env.push_back("QUARN_TEST_KVP_ROOT=" + job.dir.path());
    env.push_back("QUARN_TEST_KVP_ARCHIVE=" + archive);
    env.push_back("QUARN_TEST_KVP_KPP=" + u.kppUrl);
    env.push_back("QUARN_TEST_KVP_KPS=" + u.kpsUrl);
    env.push_back("QUARN_TEST_KVP_LOCALE=" + u.kpsLocaleUrl);
    env.push_back("QUARN_TEST_KVP_SIZES=" + std::to_string(job.params.kppFileSize) + " " +
                  std::to_string(job.params.kpsFileSize) + " " + std::to_string(job.params.kpsLocaleFileSize));
    // The inherited variables go behind the new ones, so a lookup that scans from the front finds
    // the new value if a name is there twice.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    // The pointers are taken only now that both vectors have their final size: another push_back
    // could move the strings and leave pointers to freed memory. The null entries added below mark
    // the end of each array for posix_spawn.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number and not -1. Failure is passed on as 0, which is no valid
    // child id, and the callers check for it.
    if (::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) return 0;
    return pid;
}

TEST_F(KvpRestart, AKilledRunIsCompletedByTheNextProcessFromItsJournals) {
    test::UpdateJob job;
    prepare(job, 1);
    const protocol::UrlInfo u = urls();
    const pid_t pid = spawnChild(job, out / "v2.zip", u, {});
    // Has to stop the test here: kill with a process id of 0 would signal the whole process group,
    // this test included.
    ASSERT_NE(pid, 0);
    // Killed once a stream job's journal holds a record to resume from.
    const bool saved = test::waitUntil(
            [&] {
                // The folder may not exist yet or may change during the walk. An error ends the
                // loop, the answer is false, and waitUntil asks again.
                std::error_code error;
                for (auto it = std::filesystem::directory_iterator(job.journals, error);
                     !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
                    const std::string name = it->path().filename().string();
                    // On failure file_size returns the largest possible value, which would pass
                    // the size comparison, so the error is tested after the call. One full record
                    // is the least that a run can resume from.
                    if (name.starts_with("RC_") && name.ends_with(".quarnjrn") &&
                        std::filesystem::file_size(it->path(), error) >= StandardJobJournal::kRecordSize && !error) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(240));
    // The child is killed and reaped before saved is checked, so a timeout does not leave it
    // running. kill also succeeds on a child that has ended but was not waited for; WIFSIGNALED
    // below tells the two apart.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";
    // Counted once the child is gone, so that the sum below covers the second run alone.
    const size_t before = kps->requests().size();

    auto r = job.controller()->run(u);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{protocol::Success::Completed, true, false}));
    expectNewVersion(job);
    // The second process asked for less than the whole stream.
    int64_t asked = 0;
    const auto requests = kps->requests();
    for (size_t i = before; i < requests.size(); ++i) {
        long long from = 0, to = 0;
        // Both ends of a byte range are included, hence the + 1: bytes=0-99 is 100 bytes. A
        // request without a closed range does not match and is left out of the sum.
        if (std::sscanf(requests[i].range.c_str(), "bytes=%lld-%lld", &from, &to) == 2) asked += to - from + 1;
    }
    // Without this check a run that sent no closed range at all would pass the next comparison
    // with a sum of 0.
    EXPECT_GT(asked, 0);
    EXPECT_LT(asked, static_cast<int64_t>(kps->data().size()));
}

TEST_F(KvpUpdate, AnInPlaceRunKilledInTheSourceCopyStillEndsAtTheNewVersion) {
    ScriptedArchiveServer archive(ReadFile(out / "v2.zip"), {});
    ASSERT_NE(archive.port(), 0);
    test::UpdateJob job;
    prepare(job, 2);
    // Next to the install folder and not inside it, so the marker cannot show up in the diff of
    // the trees.
    const std::string marker = job.dir / "in-stage";
    const pid_t pid = spawnChild(job, out / "v2.zip", urls(), {"QUARN_TEST_KVP_MARKER=" + marker});
    ASSERT_NE(pid, 0);
    const bool inStage = test::waitUntil([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(240));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(inStage);
    ASSERT_TRUE(WIFSIGNALED(status));

    protocol::UrlInfo u = urls();
    u.downloadUrl = archive.url();
    auto r = job.controller()->run(u);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    // Only the status is compared, because the run may finish through the plan or through a normal
    // attempt, and the other two values depend on which.
    EXPECT_EQ(r.peekUnchecked().status, protocol::Success::Completed);
    // Resumed from the stage journals, or after a failed verification through a normal attempt.
    expectNewVersion(job);
}

TEST(KvpPreallocation, AFullDiskCarriesWhatWasAllocated) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs in its own mount namespace";
    constexpr uint64_t kRequired = 64 << 20;
    constexpr uint64_t kBlock = 4096;  // tmpfs
    struct Case {
        const char* what;
        bool inPlace;
        bool hugeIsAdded;
        const char* error;                    // type, internal error, the two flags
        std::vector<uint64_t> allocatedSeen;  // the pairs come in no fixed order
    };
    // huge.bin needs 4 MiB and fails on a 1 MiB disk. In the first case it may come first (0
    // blocks so far), after shrinks.bin (2), after grows.bin (10) or after both (12). As an added
    // file it comes after the modified ones, so the sum is fixed: 12 blocks normally, and 6 in
    // place.
    const std::vector<Case> cases = {
            {"normal, modified file", false, false, "6 1 1 0", {0, 2 * kBlock, 10 * kBlock, 12 * kBlock}},
            {"normal, added file", false, true, "6 0 1 0", {12 * kBlock}},
            // Only the growth counts: 4 blocks to 10 adds 6, 10 to 4 adds nothing.
            {"in place, added file", true, true, "6 0 1 1", {6 * kBlock}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("quarn-kvp-full");
        const std::string small = dir / "small";
        const std::string report = dir / "report";
        ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
        // The mounts are made in a child process and disappear with it. Its results come back
        // through the exit status and the report file, since a failed expectation there would not
        // reach this process.
        const int status = Quarn::Test::RunInChild([&] {
            if (::unshare(CLONE_NEWNS) != 0) return 10;
            // A new mount namespace can still share mount events with the old one. Marking the
            // whole tree private first keeps the tmpfs out of the parent's view.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
            if (::mount("quarn-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) return 12;
            test::UpdateJob job;
            job.params.installFolder = small;
            PreparePatchPlanResult prepared;
            prepared.requiredSpace = kRequired;
            prepared.updateMethod = c.inPlace ? DecidedUpdateMethod::InPlace : DecidedUpdateMethod::Normal;
            auto& p = prepared.kvpInfo.plan;
            p.sourceFolders = {""};
            p.targetFolders = {""};
            const auto entry = [](const char* path, uint64_t size, uint8_t hash) {
                kvp::patchplan::FileEntry f;
                f.path = path;
                f.size = size;
                f.hashLength = 1;
                f.hash[0] = hash;
                return f;
            };
            Quarn::Test::WriteFile(small + "/grows.bin", std::string(4 * kBlock, 'g'));
            Quarn::Test::WriteFile(small + "/shrinks.bin", std::string(10 * kBlock, 's'));
            p.sourceFiles = {entry("grows.bin", 4 * kBlock, 1), entry("shrinks.bin", 10 * kBlock, 2)};
            // 2 * 4096 - 100 = 8092 bytes, deliberately off a block boundary: it still has to be
            // counted as 2 whole blocks.
            p.targetFiles = {entry("grows.bin", 10 * kBlock, 3), entry("shrinks.bin", 2 * kBlock - 100, 4)};
            // An entry in the source files, with a matching one-byte file on disk, makes huge.bin
            // a modified file; without it the file is an added one.
            if (!c.hugeIsAdded) {
                Quarn::Test::WriteFile(small + "/huge.bin", "y");
                p.sourceFiles.push_back(entry("huge.bin", 1, 5));
            }
            p.targetFiles.push_back(entry("huge.bin", 4 << 20, 6));
            test::AttemptController controller(job.params, job.control, job.monitor);
            auto r = controller.preAllocateKvpFiles(prepared);
            // The report lies outside the small disk, so it can be written when that is full and
            // read after the mount has gone.
            std::FILE* out = std::fopen(report.c_str(), "w");
            if (r.isOk()) {
                std::fprintf(out, "ok\n");
            } else {
                const DownloadError& e = r.peekErrorUnchecked();
                // Null if the error carries another kind of data. The second line is then not
                // written, and the parent's check for two lines fails.
                const auto* data =
                        std::get_if<domain::messages::content::ModifyContentErrorData::DiskFull>(&e.errorData.value);
                std::fprintf(out, "%d %u %d %d\n", static_cast<int>(e.type), e.internalError, e.isRunningKvp,
                             e.isInPlaceUpdate);
                if (data) {
                    // The required space reported is what is still to be allocated. With 12 blocks
                    // done, 49152 bytes, it has to be 67108864 - 49152 = 67059712 for the first
                    // number to be 1.
                    std::fprintf(out, "%d %llu %d\n", data->diskSpaceRequired + data->diskSpaceAllocated == kRequired,
                                 static_cast<unsigned long long>(data->diskSpaceAllocated), data->isInPlaceUpdate);
                }
            }
            std::fclose(out);
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // Codes 10 to 12 mean that the system refused the namespace or a mount, which says nothing
        // about the code under test.
        if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) GTEST_SKIP() << "no tmpfs here: " << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        const auto lines = Quarn::Test::Lines(ReadFile(report));
        ASSERT_EQ(lines.size(), 2u) << ReadFile(report);
        EXPECT_EQ(lines[0], c.error);
        int sums = 0, inPlace = 0;
        unsigned long long allocated = 0;
        ASSERT_EQ(std::sscanf(lines[1].c_str(), "%d %llu %d", &sums, &allocated, &inPlace), 3);
        EXPECT_EQ(sums, 1);
        EXPECT_EQ(inPlace, c.inPlace);
        EXPECT_NE(std::find(c.allocatedSeen.begin(), c.allocatedSeen.end(), allocated), c.allocatedSeen.end())
                << allocated;
    }
}

}  // namespace
}  // namespace vel::services::downloader
