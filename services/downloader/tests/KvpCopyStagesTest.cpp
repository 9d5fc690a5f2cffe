// The copy stages of a patch-plan attempt on real files: plans that mkkpp.py makes from two folder
// trees rebuild the new tree through the source, remote and target stages; an in-place plan from
// the plan library's converter matches the library's model across a pause that keeps the memory
// buffers in their cache file; the remote stage against stand-in B.

#include "HttpStandIns.h"
#include "KvpStageRig.h"

#include <kvp/patchplan/InPlaceConverter.h>
#include <kvp/patchplan/PatchPlanFile.h>
#include <kvp/patchplan/test/PlanModel.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/KvpFileManagement.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using foundation::testing::RecordingServices;
using foundation::utils::Singleton;
using kvp::patchplan::FileIndex;
using kvp::patchplan::FileKind;
using kvp::patchplan::PatchPlan;
using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using test::archiveBytes;
using test::planFile;
using test::ScriptedArchiveServer;
using test::ServerStep;
using test::StageRig;

// 100 MiB, 100 × 1024 × 1024. The plan converter and the model both get this size, and the
// expected cache file size in the broken-journal test is worked out from two such buffers, so it
// has to agree with the buffers the source stage really allocates.
constexpr uint64_t kBufferSize = 104857600;

// lstat looks at the name itself, so a dangling symlink still counts as existing. Every failure of
// the call reads as "not there".
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void writeAt(const std::string& root, const std::string& relative, const std::string& bytes) {
    const std::filesystem::path path = std::filesystem::path(root) / relative;
    std::filesystem::create_directories(path.parent_path());
    Quarn::Test::WriteFile(path.string(), bytes);
}

PatchPlan readPlan(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    PatchPlan plan;
    kvp::patchplan::readPatchPlan(in, plan);
    return plan;
}

// Fresh staged files of every included target, as a normal patch-plan update makes them.
void stageFresh(KvpFileManagement& files, const StageRig& rig, const PatchPlan& plan) {
    for (const auto& target : plan.targetFiles) {
        // Targets of a locale that is not selected get no staged file. The three-stage test relies
        // on this when it checks that nothing was staged for fr.
        if (!kvp::patchplan::isFileIncluded(plan, target, plan.targetLocaleIndex)) continue;
        // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this
        // helper: the later targets stay unstaged and the calling test runs on, already marked as
        // failed.
        ASSERT_TRUE(allocateStagedFile(files.item(target.path), rig.params.installFolder, target).isOk())
                << target.path;
    }
}

// Messages keep the order in which they were logged. Lines of other severities are dropped, so
// callers can count warnings without caring what else the stage logs.
std::vector<std::string> warnLines(const RecordingServices& services) {
    std::vector<std::string> lines;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == LogSeverity::WARN) lines.push_back(line.message);
    }
    return lines;
}

// The process HTTP client and the SDK modules it needs.
class WithHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mSdk.ok());
        // The modules are checked first because the client depends on them. A fatal failure in
        // SetUp makes GoogleTest skip the test body, so no stage runs without a client.
        Singleton<IHttpClient>::createDerived<tolmHttp::TolmHttpClient>(2);
    }
    // TearDown runs before the fixture's members are destroyed, so the client is gone while mSdk
    // is still alive. Moving this into a destructor of a base class would reverse that order.
    void TearDown() override { Singleton<IHttpClient>::destroy(); }

    test::SdkModules mSdk;
};

// A suite name of its own is needed because GoogleTest refuses to mix TEST and TEST_F in one
// suite, and the KvpLocalCopy tests below run without an HTTP client.
class KvpLocalCopyFiles : public WithHttp {};

TEST_F(KvpLocalCopyFiles, TheThreeStagesRebuildTheNewTree) {
    TempDir v1("quarn-kvp-v1");
    TempDir v2("quarn-kvp-v2");
    TempDir out("quarn-kvp-plan");
    const std::string a = archiveBytes(4096, 1);
    const std::string b = archiveBytes(3000, 2);
    const std::string en = archiveBytes(1500, 3);
    writeAt(v1.path(), "data/a.bin", a);
    writeAt(v1.path(), "data/b.bin", b);
    writeAt(v1.path(), "en/voice.bin", en);
    writeAt(v1.path(), "fr/voice.bin", archiveBytes(1500, 4));
    writeAt(v1.path(), "old.bin", archiveBytes(500, 5));
    const std::string fresh = archiveBytes(512, 6);
    const std::string again = archiveBytes(256, 7);
    // 1024 kept bytes, 512 new ones, the old bytes from 2048 on, then the same 512 again: 4096 in
    // all. The kept tail moves from offset 2048 to 1536, and the repeated block gives the plan
    // something to copy from one place of the new tree to another.
    writeAt(v2.path(), "data/a.bin", a.substr(0, 1024) + fresh + a.substr(2048) + fresh);
    writeAt(v2.path(), "data/b.bin", b);
    // 640 + 256 + 256 + 64 = 1216 bytes with no old file at this path. The first part comes from
    // the middle of b.bin, at offset 100, which is not a multiple of the 64-byte block; the last
    // part also occurs in the new a.bin.
    writeAt(v2.path(), "data/c.bin", b.substr(100, 640) + again + again + fresh.substr(0, 64));
    // 700 kept bytes and 337 new ones, so the file shrinks from 1500 to 1037 and its length is not
    // a multiple of the block size either.
    writeAt(v2.path(), "en/voice.bin", en.substr(0, 700) + archiveBytes(337, 8));
    writeAt(v2.path(), "fr/voice.bin", archiveBytes(400, 9));

    Quarn::Test::ScopedEnv tools("PATCHPLAN_TOOLS_DIR", PATCHPLAN_TOOLS_DIR);
    const auto made = Quarn::Test::RunCommand({"python3", DOWNLOADER_TOOLS_DIR "/mkkpp.py", v1.path(), v2.path(),
                                               out.path(), "--block", "64", "--locales", "en,fr"});
    ASSERT_TRUE(made.ok()) << made.err;
    // Every kind of copy is there.
    for (const char* kind : {"\"local\": 0,", "\"stream\": 0,", "\"target\": 0}"}) {
        EXPECT_EQ(made.out.find(kind), std::string::npos) << made.out;
    }

    StageRig rig;
    // The whole old tree is installed, the fr file and old.bin included, so the stages have to
    // leave out the other locale because of the plan and not because its files are missing.
    std::filesystem::copy(v1.path(), rig.install.path(), std::filesystem::copy_options::recursive);
    KvpInfo info;
    info.plan = readPlan(out / "plan.kpp");
    // The inclusion checks in stageFresh and in the byte count below go by the plan's locale
    // index, so the locale is chosen before anything is staged or counted.
    ASSERT_TRUE(kvp::patchplan::selectLocale(info.plan, "en"));
    ScriptedArchiveServer mainStream(ReadFile(out / "main.kps"), {});
    ScriptedArchiveServer localeStream(ReadFile(out / "en.kps"), {});
    ASSERT_NE(mainStream.port(), 0);
    ASSERT_NE(localeStream.port(), 0);
    info.kpsUrl = mainStream.url();
    info.kpsLocaleUrl = localeStream.url();

    KvpFileManagement files(rig.install.path());
    stageFresh(files, rig, info.plan);
    // The stages share one registry and run in this order because target copies read from staged
    // files: the bytes they read must already have been put there by the source and remote stages.
    auto source = rig.controller->applyKvpLocalCopy<KvpCopyStage::Source>(info, files, DownloadStep::MovingLocalDeltas);
    ASSERT_TRUE(source.isOk());
    // The copies into the other locale's file are left out.
    int64_t localBytes = 0;
    for (const auto& op : info.plan.localCopyOperations) {
        const auto& file = kvp::patchplan::getFile(info.plan, op.target);
        // Same inclusion rule as in stageFresh, applied to the operation's target: a copy counts
        // only if its target was staged.
        if (kvp::patchplan::isFileIncluded(info.plan, file, info.plan.targetLocaleIndex)) {
            localBytes += static_cast<int64_t>(op.size);
        }
    }
    // Strictly less, so the plan is known to hold copies into the fr file. If the two sums were
    // equal, the next check would not show that the stage leaves such copies out.
    EXPECT_LT(localBytes, static_cast<int64_t>(kvp::patchplan::getLocalCopyBytes(info.plan)));
    EXPECT_EQ(source.unwrapUnchecked(), localBytes);
    auto remote = rig.controller->applyKvpRemoteCopy(info, files);
    ASSERT_TRUE(remote.isOk());
    // One result covers both streams, and it equals their full file sizes: nothing in main.kps or
    // en.kps goes unread or is counted twice.
    EXPECT_EQ(remote.unwrapUnchecked(),
              static_cast<int64_t>(ReadFile(out / "main.kps").size() + ReadFile(out / "en.kps").size()));
    auto target =
            rig.controller->applyKvpLocalCopy<KvpCopyStage::Target>(info, files, DownloadStep::DistributingDeltas);
    ASSERT_TRUE(target.isOk());
    EXPECT_TRUE(rig.warningsSeen().empty());

    for (const char* name : {"data/a.bin", "data/b.bin", "data/c.bin", "en/voice.bin"}) {
        // cmp succeeds only when contents and lengths both match, so a staged file with the right
        // start but a wrong size fails here too.
        const auto cmp = Quarn::Test::RunCommand({"cmp", rig.at(name + std::string(names::kStagedSuffix)), v2 / name});
        EXPECT_TRUE(cmp.ok()) << name << ": " << cmp.out << cmp.err;
    }
    EXPECT_FALSE(exists(rig.at("fr/voice.bin_DiP_Staged")));
    EXPECT_TRUE(localeStream.requests().size() >= 1);
}

TEST(KvpLocalCopy, TwelveFailedCopiesAreTenEventsAndTwoWarnLines) {
    StageRig rig;
    RecordingServices services;
    // Ten bytes on disk, while every operation below asks for 50 from offset 0, so each copy fails
    // on its own.
    Quarn::Test::WriteFile(rig.at("short.bin"), "0123456789");
    KvpInfo info;
    info.plan.sourceFiles = {planFile("short.bin", 10)};
    for (uint32_t i = 0; i < 12; ++i) {
        info.plan.targetFiles.push_back(planFile("t" + std::to_string(i), 100));
        // The fields are source, source offset, size, target and target offset. Every operation
        // has a target of its own, which gives twelve separate failures.
        info.plan.localCopyOperations.push_back(
                {FileIndex(FileKind::SourceFile, 0), 0, 50, FileIndex(FileKind::TargetFile, i), 0});
    }
    KvpFileManagement files(rig.install.path());
    stageFresh(files, rig, info.plan);

    auto result = rig.controller->applyKvpLocalCopy<KvpCopyStage::Source>(info, files, DownloadStep::MovingLocalDeltas);
    // A failed copy does not fail the stage; it is only reported.
    ASSERT_TRUE(result.isOk());
    const auto warnings = rig.warningsSeen();
    // The first ten failures become warning events. The remaining two, 12 - 10, show up only as
    // log lines, counted at the end of the test.
    ASSERT_EQ(warnings.size(), 10u);
    for (const DownloadError& e : warnings) {
        EXPECT_TRUE(e.isRunningKvp);
        EXPECT_FALSE(e.isInPlaceUpdate);
        // The source part is the same for all ten events. The search text stops right after the
        // target's opening "([index:" because the target differs from event to event.
        EXPECT_NE(e.extraContext.find(". KVP source copy error: ([index:0][path:short.bin][expectedSize:10]) to "
                                      "([index:"),
                  std::string::npos)
                << e.extraContext;
    }
    // Reports name the staged file, with its suffix, and not the path from the plan.
    EXPECT_NE(warnings[0].extraContext.find("to ([index:0][path:t0_DiP_Staged][expectedSize:100])"), std::string::npos);
    size_t tooMany = 0;
    for (const std::string& line : warnLines(services)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test;
        // the text after the opening bracket varies.
        if (line.rfind("Too many errors occurred during KVP local copy [extraContext: ", 0) == 0) ++tooMany;
    }
    EXPECT_EQ(tooMany, 2u);
}

TEST(KvpLocalCopy, BuffersTheStageDoesNotHaveFailTheirJobs) {
    StageRig rig;
    Quarn::Test::WriteFile(rig.at("s"), std::string(64, 's'));
    KvpInfo info;
    info.plan.sourceFiles = {planFile("s", 64)};
    info.plan.targetFiles = {planFile("t", 64)};
    // The target stage has no buffers; the source stage has two.
    info.plan.targetCopyOperations = {
            {FileIndex(FileKind::MemoryBuffer, 0), 0, 8, FileIndex(FileKind::TargetFile, 0), 0}};
    // Index 2 is one past the end: with two buffers, only 0 and 1 are valid. This matches "size
    // [2], requesting [2]" in the message checked below.
    info.plan.localCopyOperations = {
            {FileIndex(FileKind::SourceFile, 0), 0, 8, FileIndex(FileKind::MemoryBuffer, 2), 0}};
    KvpFileManagement files(rig.install.path());
    stageFresh(files, rig, info.plan);
    rig.controller->setInPlace(true);

    // The target stage runs first here, against the usual order, and the checks depend on it:
    // warnings[0] belongs to the target copy and warnings[1] to the source copy.
    ASSERT_TRUE(rig.controller->applyKvpLocalCopy<KvpCopyStage::Target>(info, files, DownloadStep::DistributingDeltas)
                        .isOk());
    ASSERT_TRUE(rig.controller->applyKvpLocalCopy<KvpCopyStage::Source>(info, files, DownloadStep::MovingLocalDeltas)
                        .isOk());
    const auto warnings = rig.warningsSeen();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].errorDetails, "no memory buffer is available");
    EXPECT_EQ(warnings[0].type, DownloadErrorCode::OutOfBounds);
    // A memory buffer has neither a file index nor an expected size, so both print as -1 and the
    // path field carries the buffer's id.
    EXPECT_NE(warnings[0].extraContext.find(
                      "KVP target copy error: ([index:-1][path:MemoryBufferId(0)][expectedSize:-1])"),
              std::string::npos)
            << warnings[0].extraContext;
    // The two stages fail differently: one has no buffers at all, the other has some but not the
    // one asked for.
    EXPECT_EQ(warnings[1].errorDetails, "Memory buffer index out of bounds, size [2], requesting [2]");
    EXPECT_TRUE(warnings[1].isInPlaceUpdate);
    // A finished stage keeps no cache file.
    EXPECT_FALSE(exists(rig.journals / std::string(names::kInPlaceSourceCache)));
}

TEST(KvpLocalCopy, BrokenJournalsAndCacheFilesAreReportedAndTheStageGoesOn) {
    StageRig rig;
    Quarn::Test::WriteFile(rig.at("s"), std::string(64, 's'));
    KvpInfo info;
    info.plan.sourceFiles = {planFile("s", 64)};
    info.plan.targetFiles = {planFile("t", 64)};
    info.plan.localCopyOperations = {
            {FileIndex(FileKind::SourceFile, 0), 0, 32, FileIndex(FileKind::TargetFile, 0), 0}};
    // This copies the first half of t onto its second half. Together with the source copy before
    // it, all 64 bytes become 's'; if either operation were skipped, zero bytes would remain.
    info.plan.targetCopyOperations = {
            {FileIndex(FileKind::TargetFile, 0), 0, 32, FileIndex(FileKind::TargetFile, 0), 32}};
    KvpFileManagement files(rig.install.path());
    stageFresh(files, rig, info.plan);
    rig.controller->setInPlace(true);
    // One journal belongs to the in-place source stage and the other to the target stage. Both
    // files must be in place before the stages run, since each stage loads its journal itself.
    for (const char* journal : {"IPSrcCpyS", "TgtCpyS"}) {
        Quarn::Test::WriteFile(journalFilePath(rig.journals.path(), journal), "not a journal");
    }
    const std::string cacheFile = rig.journals / std::string(names::kInPlaceSourceCache);
    // Three bytes, which is the "actual 3" in the size error below.
    Quarn::Test::WriteFile(cacheFile, "old");

    ASSERT_TRUE(rig.controller->applyKvpLocalCopy<KvpCopyStage::Source>(info, files, DownloadStep::MovingLocalDeltas)
                        .isOk());
    ASSERT_TRUE(rig.controller->applyKvpLocalCopy<KvpCopyStage::Target>(info, files, DownloadStep::DistributingDeltas)
                        .isOk());
    const auto warnings = rig.warningsSeen();
    // Two warnings from the source stage, first its journal and then the cache file, and one from
    // the target stage. The indexes below rely on that order.
    ASSERT_EQ(warnings.size(), 3u);
    const std::string ipSource = journalFilePath(rig.journals.path(), "IPSrcCpyS");
    EXPECT_EQ(warnings[0].errorDetails,
              "Failed to load in-place source copy journal, error=failed to parse version from MapJournal [" +
                      ipSource + "]");
    // 2 × 104857600 + 36 = 209715236 bytes are expected. The size alone is enough to reject the
    // file.
    EXPECT_EQ(warnings[1].errorDetails, "failed to restore memory buffer, error=unexpected cache file size, expect " +
                                                std::to_string(2 * kBufferSize + 36) + ", actual 3");
    // The target stage passes on the journal's own message, without the prefix that the source
    // stage puts before it.
    EXPECT_EQ(warnings[2].errorDetails,
              "failed to parse version from MapJournal [" + journalFilePath(rig.journals.path(), "TgtCpyS") + "]");
    // These are failures of the stage's own files and not of a copy, so there is no operation to
    // describe and extraContext stays empty.
    for (const DownloadError& e : warnings) {
        EXPECT_EQ(e.type, DownloadErrorCode::FileError);
        EXPECT_TRUE(e.extraContext.empty());
        EXPECT_TRUE(e.isRunningKvp && e.isInPlaceUpdate);
        EXPECT_EQ(e.internalError, 0u);
    }
    // Both operations ran all the same; the damaged cache file is left for the clean-up.
    EXPECT_EQ(ReadFile(rig.at("t_DiP_Staged")), std::string(64, 's'));
    // A stage that finishes normally removes its cache file, as the previous test shows; one it
    // could not restore from is neither deleted nor overwritten.
    EXPECT_EQ(ReadFile(cacheFile), "old");
}

// Places the installed files of a model plan and stages its targets as a patch-plan attempt
// does at its start: in place over a same-path source, fresh otherwise.
void stageInPlace(StageRig& rig, KvpFileManagement& files, const PatchPlan& plan) {
    std::map<std::string, size_t> sources;
    for (size_t i = 0; i < plan.sourceFiles.size(); ++i) {
        // Sources are filtered by the source locale and targets by the target locale, so the
        // installed file of another locale never makes a target in-place.
        if (kvp::patchplan::isFileIncluded(plan, plan.sourceFiles[i], plan.sourceLocaleIndex)) {
            sources[plan.sourceFiles[i].path] = i;
        }
    }
    for (const auto& target : plan.targetFiles) {
        if (!kvp::patchplan::isFileIncluded(plan, target, plan.targetLocaleIndex)) continue;
        // The path strings must be equal. A target whose old content sits under another path is
        // staged as a fresh file and filled by copies.
        if (sources.count(target.path) != 0) {
            auto allocated = allocateInPlace(rig.monitor, files.item(target.path), target, rig.params.installFolder,
                                             rig.params.journalFolder);
            ASSERT_TRUE(allocated.isOk()) << target.path;
        } else {
            ASSERT_TRUE(allocateStagedFile(files.item(target.path), rig.params.installFolder, target).isOk());
        }
    }
}

TEST(KvpInPlaceSource, AConvertedPlanMatchesTheModelAcrossAPause) {
    // A seed whose plan has enough local operations for a pause to land before the last one.
    std::mt19937_64 random(156);
    kvp::patchplan::test::RandomPlanShape shape;
    // Bounds the generated files so that the model, which returns whole file contents as strings,
    // stays cheap to run.
    shape.maxFileSize = 200000;
    kvp::patchplan::test::RandomPlan made;
    // The generator keeps its state between rounds, so every round draws a different plan, while
    // the fixed seed makes the sequence repeat from run to run. The count is taken after the
    // conversion, because the converted operations are the ones the stage will run.
    do {
        made = kvp::patchplan::test::makeRandomPlan(random, shape);
        ASSERT_NO_THROW(kvp::patchplan::convertPlanToInPlace(made.plan, kBufferSize));
    } while (made.plan.localCopyOperations.size() < 12);
    // The model runs the converted plan with the same buffer size, and its result is indexed like
    // plan.targetFiles.
    const std::vector<std::string> expected = kvp::patchplan::test::runInPlace(made.plan, made.inputs, kBufferSize);

    StageRig rig;
    TempDir streams("quarn-kvp-streams");
    KvpInfo info;
    info.plan = made.plan;
    for (size_t i = 0; i < made.plan.sourceFiles.size(); ++i) {
        // inputs.sources runs parallel to plan.sourceFiles, so i indexes both. Files outside the
        // source locale are not installed.
        if (kvp::patchplan::isFileIncluded(made.plan, made.plan.sourceFiles[i], made.plan.sourceLocaleIndex)) {
            writeAt(rig.install.path(), made.plan.sourceFiles[i].path, made.inputs.sources[i]);
        }
    }
    ASSERT_FALSE(made.inputs.streams.empty());
    Quarn::Test::WriteFile(streams / "main.kps", made.inputs.streams[0]);
    // A plain file path and not a URL: the stream is read from disk, so this test needs neither a
    // server nor the HTTP client of WithHttp.
    info.kpsUrl = streams / "main.kps";
    rig.controller->setInPlace(true);
    const std::string cacheFile = rig.journals / std::string(names::kInPlaceSourceCache);

    // The first session pauses at the stage's first progress report.
    std::atomic<bool> pause{true};
    rig.monitor.onProgress.addListener({[&](protocol::DownloaderProgress p) {
                                            // exchange makes the pause fire once, so the second
                                            // session is not stopped by this listener, which stays
                                            // registered. The step is tested first, so progress of
                                            // another step does not use up the flag.
                                            if (p.step == DownloadStep::MovingLocalDeltas && pause.exchange(false)) {
                                                // The command is set before the notification, so
                                                // whoever is woken by it already reads kPause.
                                                rig.control.command = protocol::Control::kPause;
                                                rig.control.onCommandChanged.notify();
                                            }
                                        },
                                        foundation::Event<protocol::DownloaderProgress>::nextId(),
                                        {}});
    {
        // The block ends this registry with the first session. The second session builds its own
        // from the disk, as a restarted process would.
        KvpFileManagement files(rig.install.path());
        stageInPlace(rig, files, info.plan);
        auto first =
                rig.controller->applyKvpLocalCopy<KvpCopyStage::Source>(info, files, DownloadStep::MovingLocalDeltas);
        // A pause is not an error; the stage returns normally and the unfinished work shows only
        // in its files.
        ASSERT_TRUE(first.isOk());
    }
    EXPECT_TRUE(rig.warningsSeen().empty());
    ASSERT_TRUE(exists(cacheFile));
    // A separate journal object loads what the stage left on disk, so the check sees persisted
    // progress and not the stage's memory.
    MapJournal progress(MapJournal::Params{MapJournalName::IPSrcCpyS, rig.params.journalFolder});
    ASSERT_TRUE(progress.load().isOk());
    // The last operation must not be recorded as done, or the second session would have nothing to
    // resume. With 12 operations the last index is 11, so the value may be at most 10; -1 stands
    // for no entry at all.
    ASSERT_LT(progress.get(std::string(names::kSrcCpyProgress)).value_or(-1),
              static_cast<int64_t>(info.plan.localCopyOperations.size()) - 1);

    // The next session stages again, restores the buffers and goes on.
    rig.control.command = protocol::Control::kRun;
    KvpFileManagement files(rig.install.path());
    stageInPlace(rig, files, info.plan);
    ASSERT_TRUE(rig.controller->applyKvpLocalCopy<KvpCopyStage::Source>(info, files, DownloadStep::MovingLocalDeltas)
                        .isOk());
    EXPECT_FALSE(exists(cacheFile));
    EXPECT_TRUE(rig.warningsSeen().empty());
    // Drops the reports of both source sessions, so the loop below judges only the remote and
    // target stages.
    rig.clearReports();
    ASSERT_TRUE(rig.controller->applyKvpRemoteCopy(info, files).isOk());
    ASSERT_TRUE(rig.controller->applyKvpLocalCopy<KvpCopyStage::Target>(info, files, DownloadStep::DistributingDeltas)
                        .isOk());
    // The model's streams are read in overlapping ranges, which the engine will not merge.
    for (const DownloadError& e : rig.warningsSeen())
        EXPECT_EQ(e.errorDetails, "overlapping source spans, not mergable");

    for (size_t t = 0; t < info.plan.targetFiles.size(); ++t) {
        const auto& target = info.plan.targetFiles[t];
        if (!kvp::patchplan::isFileIncluded(info.plan, target, info.plan.targetLocaleIndex)) continue;
        const std::string staged = ReadFile(rig.at(target.path + std::string(names::kStagedSuffix)));
        // An in-place target can be longer than the plan says, because a larger old file is not
        // cut by staging. Only its first target.size bytes are compared with the model.
        ASSERT_GE(staged.size(), target.size) << target.path;
        // Comparing inside EXPECT_TRUE prints just the path on a mismatch and not two whole file
        // contents.
        EXPECT_TRUE(staged.substr(0, target.size) == expected[t]) << target.path;
    }
}

class KvpRemoteCopy : public WithHttp {
protected:
    // Target "a" of 300 bytes takes two main-stream ranges, "loc" of the selected locale one
    // range of the locale stream.
    KvpRemoteCopy() {
        info.plan.targetLocales = info.plan.sourceLocales = {"en"};
        // The {0} ties "loc" to locale index 0, which is "en" in the list above; "a" has no locale
        // and is included whatever is selected.
        info.plan.targetFiles = {planFile("a", 300), planFile("loc", 100, {0})};
        const FileIndex main(FileKind::Stream, 0);
        const FileIndex locale(FileKind::Stream, 1);
        // Main bytes 0 to 99 go to offset 200 of "a" and bytes 100 to 199 to offset 0. Offsets 100
        // to 199 of "a" get no operation, so they show whether a write strays.
        info.plan.streamCopyOperations = {{main, 0, 100, FileIndex(FileKind::TargetFile, 0), 200},
                                          {main, 100, 100, FileIndex(FileKind::TargetFile, 0), 0},
                                          {locale, 0, 100, FileIndex(FileKind::TargetFile, 1), 0}};
        // EXPECT and not ASSERT, since the fatal macros return from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(kvp::patchplan::selectLocale(info.plan, "en"));
    }
    // Stages and downloads in one go, so a test has to change the plan, the mode or the listeners
    // before calling it.
    Result<int64_t, IndexedError> run(ScriptedArchiveServer& mainServer, ScriptedArchiveServer& localeServer) {
        info.kpsUrl = mainServer.url();
        info.kpsLocaleUrl = localeServer.url();
        KvpFileManagement files(rig.install.path());
        stageFresh(files, rig, info.plan);
        return rig.controller->applyKvpRemoteCopy(info, files);
    }

    StageRig rig;
    KvpInfo info;
    // Exactly the 200 bytes that the two main ranges cover, as the 100 locale bytes cover theirs.
    const std::string mainBytes = archiveBytes(200, 11);
    const std::string localeBytes = archiveBytes(100, 12);
};

TEST_F(KvpRemoteCopy, BytesLandAtTheirTargetOffsets) {
    ScriptedArchiveServer mainServer(mainBytes, {});
    ScriptedArchiveServer localeServer(localeBytes, {});
    auto result = run(mainServer, localeServer);
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.unwrapUnchecked(), 300);
    // The second main range comes first, then the untouched gap, still zero from allocation, then
    // the first range.
    EXPECT_EQ(ReadFile(rig.at("a_DiP_Staged")),
              mainBytes.substr(100) + std::string(100, '\0') + mainBytes.substr(0, 100));
    EXPECT_EQ(ReadFile(rig.at("loc_DiP_Staged")), localeBytes);
    const auto progress = rig.progressSeen();
    ASSERT_FALSE(progress.empty());
    // Done and total span both streams, 200 + 100; the locale stream does not start a count of its
    // own.
    EXPECT_EQ(progress.back(), (protocol::DownloaderProgress{300, 300, DownloadStep::Downloading}));
}

TEST_F(KvpRemoteCopy, AFailingMainStreamEndsTheStageBeforeTheLocaleStream) {
    // Forty cuts are queued so that the main stream keeps failing if it is asked for again, while
    // the locale server would answer normally.
    ScriptedArchiveServer mainServer(mainBytes, std::vector<ServerStep>(40, ServerStep{ServerStep::Kind::Cut, 0}));
    ScriptedArchiveServer localeServer(localeBytes, {});
    rig.controller->setInPlace(true);
    auto result = run(mainServer, localeServer);
    ASSERT_TRUE(result.isError());
    const DownloadError& error = result.peekErrorUnchecked().error;
    EXPECT_EQ(error.internalError, static_cast<uint32_t>(InternalErrorType::KpsDownload));
    EXPECT_TRUE(error.isRunningKvp);
    EXPECT_TRUE(error.isInPlaceUpdate);
    EXPECT_FALSE(mainServer.requests().empty());
    // The streams are fetched one after the other, and an error in the first one ends the stage at
    // once.
    EXPECT_TRUE(localeServer.requests().empty());
}

TEST_F(KvpRemoteCopy, AStopBetweenTheStreamsReturnsTheMainStreamsBytes) {
    ScriptedArchiveServer mainServer(mainBytes, {});
    ScriptedArchiveServer localeServer(localeBytes, {});
    rig.monitor.onProgress.addListener({[&](protocol::DownloaderProgress p) {
                                            // 200 is the size of the main stream, so the command
                                            // changes when its last byte is reported. There is no
                                            // notify call here: the stage has to look at the
                                            // command itself before it opens the next stream.
                                            if (p.bytesDone >= 200) rig.control.command = protocol::Control::kPause;
                                        },
                                        foundation::Event<protocol::DownloaderProgress>::nextId(),
                                        {}});
    auto result = run(mainServer, localeServer);
    ASSERT_TRUE(result.isOk());
    // A stop gives an ok result with the bytes done so far, unlike the failing stream in the test
    // above.
    EXPECT_EQ(result.unwrapUnchecked(), 200);
    EXPECT_TRUE(localeServer.requests().empty());
    // The staged file exists with its full size because run stages every target first; only its
    // content is missing.
    EXPECT_EQ(ReadFile(rig.at("loc_DiP_Staged")), std::string(100, '\0'));
}

TEST_F(KvpRemoteCopy, APlanWithoutStreamOperationsReportsTwiceAndDownloadsNothing) {
    ScriptedArchiveServer mainServer(mainBytes, {});
    ScriptedArchiveServer localeServer(localeBytes, {});
    info.plan.streamCopyOperations.clear();
    auto result = run(mainServer, localeServer);
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.unwrapUnchecked(), 0);
    const protocol::DownloaderProgress none{0, 0, DownloadStep::Downloading};
    // Even with nothing to fetch, the stage reports progress twice, both times 0 of 0, so a
    // listener must cope with a total of zero.
    EXPECT_EQ(rig.progressSeen(), (std::vector<protocol::DownloaderProgress>{none, none}));
    EXPECT_TRUE(mainServer.requests().empty());
}

}  // namespace
}  // namespace vel::services::downloader
