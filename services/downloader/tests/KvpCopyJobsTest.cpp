// The object path resolver over real folders in every context, and the copy-job builders of the
// patch-plan stages: names, grouping, gaps, what earlier attempts' journals make done, and resume
// positions read from download journals the engine's own journal code wrote.

#include "KvpStageRig.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/ObjectPathResolver.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vel::services::downloader {
namespace {

using foundation::testing::AssertRecorder;
using foundation::testing::RecordingServices;
using kvp::patchplan::CopyOperation;
using kvp::patchplan::FileIndex;
using kvp::patchplan::FileKind;
using Quarn::Test::WriteFile;
using test::planFile;
using test::StageRig;
using Type = ObjectPathResolver::RequestFileType;

FileIndex src(uint32_t i) { return FileIndex(FileKind::SourceFile, i); }
FileIndex tgt(uint32_t i) { return FileIndex(FileKind::TargetFile, i); }
FileIndex stream(uint32_t i) { return FileIndex(FileKind::Stream, i); }
FileIndex buffer(uint32_t i) { return FileIndex(FileKind::MemoryBuffer, i); }

std::vector<std::string> debugLines(const RecordingServices& services) {
    std::vector<std::string> lines;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == LogSeverity::DEBUG) lines.push_back(line.message);
    }
    return lines;
}

// Paths by what is on disk: source only, staged only, both, neither, the conflict copy in place
// of the source, and a file of the other locale. Source and target lists name the same paths.
struct ResolverRig : StageRig {
    const std::vector<std::string> paths = {"src.bin", "stg.bin", "both.bin", "none.bin", "cf.bin", "fr.bin"};
    kvp::patchplan::PatchPlan plan;

    ResolverRig() {
        plan.sourceLocales = plan.targetLocales = {"en", "fr"};
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::vector<uint32_t> locales =
                    paths[i] == "fr.bin" ? std::vector<uint32_t>{1} : std::vector<uint32_t>{};
            plan.sourceFiles.push_back(planFile(paths[i], 100 + i, locales));
            plan.targetFiles.push_back(planFile(paths[i], 200 + i, locales));
        }
        EXPECT_TRUE(kvp::patchplan::selectLocale(plan, "en"));
        for (const char* name : {"src.bin", "both.bin", "fr.bin"}) WriteFile(at(name), "old");
        for (const char* name : {"stg.bin", "both.bin", "cf.bin", "fr.bin"}) {
            WriteFile(at(std::string(name) + std::string(names::kStagedSuffix)), "");
        }
        WriteFile(at("cf.bin" + FileIoUtil::kConflictSrcSuffix), "old");
    }
};

struct Want {
    enum Kind { Path, Buffer, Nothing } kind = Nothing;
    std::string text;  // the path; for nothing, the DEBUG line or the assertion, or empty
    bool assertion = false;
};
Want path(std::string p) { return {Want::Path, std::move(p)}; }
Want buf(uint32_t n) { return {Want::Buffer, std::to_string(n)}; }
Want debug(std::string line) { return {Want::Nothing, std::move(line)}; }
Want assertion(std::string message) { return {Want::Nothing, std::move(message), true}; }
Want silent() { return {}; }

TEST(ObjectPathResolver, EveryContextKindAndItemState) {
    const struct Row {
        int context;
        Type type;
        FileIndex index;
        Want want;
    } rows[] = {
            // Local copies read installed files only; the conflict copy stands in for its source.
            {0, Type::Input, src(0), path("src.bin")},
            {0, Type::Input, src(1), debug("[0]couldn't find source stg.bin to input")},
            {0, Type::Input, src(2), path("both.bin")},
            {0, Type::Input, src(3), debug("[0]couldn't find source none.bin to input")},
            {0, Type::Input, src(4), path("cf.bin_KvP_ConflictSrc")},
            // The in-place source stage falls back to the staged file.
            {1, Type::Input, src(0), path("src.bin")},
            {1, Type::Input, src(1), path("stg.bin_DiP_Staged")},
            {1, Type::Input, src(2), path("both.bin")},
            {1, Type::Input, src(3), debug("[1]couldn't find source/target none.bin to input")},
            {1, Type::Input, src(4), path("cf.bin_KvP_ConflictSrc")},
            // The target stage reads new files, which live in the staged files.
            {4, Type::Input, tgt(0), debug("[4]couldn't find source src.bin_DiP_Staged to input")},
            {4, Type::Input, tgt(1), path("stg.bin_DiP_Staged")},
            {4, Type::Input, tgt(2), path("both.bin_DiP_Staged")},
            {4, Type::Input, tgt(3), debug("[4]couldn't find source none.bin_DiP_Staged to input")},
            // Outputs are staged files in every context.
            {0, Type::Output, tgt(0), debug("[0]couldn't find staged src.bin_DiP_Staged to output")},
            {1, Type::Output, tgt(1), path("stg.bin_DiP_Staged")},
            {2, Type::Output, tgt(2), path("both.bin_DiP_Staged")},
            {3, Type::Output, tgt(3), debug("[3]couldn't find staged none.bin_DiP_Staged to output")},
            {4, Type::Output, tgt(4), path("cf.bin_DiP_Staged")},
            // Streams: the main one in RemoteCopy, the selected locale's (number 0 + 1) in RemoteLocaleCopy.
            {2, Type::Input, stream(0), path("")},
            {2, Type::Input, stream(1), silent()},
            {3, Type::Input, stream(1), path("")},
            {3, Type::Input, stream(0), silent()},
            {3, Type::Input, stream(2), silent()},
            {0, Type::Input, stream(0), silent()},
            {4, Type::Input, stream(0), silent()},
            // Buffers in any context and either direction.
            {1, Type::Input, buffer(1), buf(1)},
            {4, Type::Output, buffer(0), buf(0)},
            {0, Type::Input, buffer(5), buf(5)},
            // A file of the other locale is not there.
            {1, Type::Input, src(5), silent()},
            {0, Type::Output, tgt(5), silent()},
            // States the stages never ask for.
            {2, Type::Input, src(0), assertion("we should have handled remote copy cases")},
            {3, Type::Input, tgt(2), assertion("we should have handled remote copy cases")},
            {9, Type::Input, src(0), assertion("unimplemented")},
            {0, static_cast<Type>(7), src(0), assertion("Invalid RequestFileType")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "context " << row.context << " type " << static_cast<int>(row.type)
                                          << " index " << row.index.value());
        ResolverRig rig;
        RecordingServices services;
        AssertRecorder asserts;
        KvpFileManagement files(rig.install.path());
        ObjectPathResolver resolver(static_cast<CopyContext>(row.context), rig.plan, rig.params.installFolder, &files);
        const ObjectPath got = resolver.prepareObjectPathFor(row.type, row.index, 0);
        switch (row.want.kind) {
        case Want::Path:
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(std::get<std::string>(*got), row.want.text);
            break;
        case Want::Buffer:
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(std::to_string(std::get<MemoryBufferId>(*got).get()), row.want.text);
            break;
        case Want::Nothing: EXPECT_FALSE(got.has_value()); break;
        }
        const std::vector<std::string> lines = debugLines(services);
        if (row.want.kind == Want::Nothing && !row.want.assertion && !row.want.text.empty()) {
            EXPECT_EQ(lines, std::vector<std::string>{row.want.text});
        } else {
            EXPECT_TRUE(lines.empty());
        }
        if (row.want.assertion) {
            EXPECT_EQ(asserts.count(row.want.text), 1u);
        } else {
            EXPECT_TRUE(asserts.reports().empty());
        }
    }
}

TEST(ObjectPathResolver, LinksMapPathsBackToTheirPlanFiles) {
    ResolverRig rig;
    AssertRecorder asserts;
    KvpFileManagement files(rig.install.path());
    KvpInfo info;
    info.plan = rig.plan;
    ObjectPathResolver resolver(CopyContext::LocalCopy, rig.plan, rig.params.installFolder, &files);

    // An operation resolves its input first: a missing input leaves the output unasked.
    const auto resolved = resolveCopyOperation(resolver, CopyOperation{src(4), 0, 1, tgt(2), 0});
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(std::get<std::string>(resolved->input), "cf.bin_KvP_ConflictSrc");
    EXPECT_EQ(std::get<std::string>(resolved->output), "both.bin_DiP_Staged");
    EXPECT_FALSE(resolveCopyOperation(resolver, CopyOperation{src(3), 0, 1, tgt(1), 0}).has_value());
    EXPECT_EQ(files.links.count("stg.bin"), 0u);
    // A file of the other locale records no link.
    EXPECT_FALSE(resolveCopyOperation(resolver, CopyOperation{src(5), 0, 1, tgt(2), 0}).has_value());
    EXPECT_EQ(files.links.count("fr.bin"), 0u);

    const auto summary = [&](const PathOrBuffer& p, bool staged) {
        return getFileSummaryFromPath(files, info, p, staged);
    };
    auto conflict = summary(std::string("cf.bin_KvP_ConflictSrc"), false);
    ASSERT_TRUE(conflict.has_value());
    EXPECT_EQ(conflict->fileNumber, 4u);
    EXPECT_EQ(conflict->size, 104);
    auto staged = summary(std::string("both.bin_DiP_Staged"), false);
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->fileNumber, 2u);
    EXPECT_EQ(staged->size, 202);
    EXPECT_FALSE(summary(MemoryBufferId(0), true).has_value());
    EXPECT_FALSE(summary(std::string("elsewhere.bin"), true).has_value());
    EXPECT_TRUE(asserts.reports().empty());

    // The first target index of a path stays; a second kind of link is added beside it.
    linkPathWithKvpFileIndex(files, "both.bin", tgt(3));
    linkPathWithKvpFileIndex(files, "both.bin", src(1));
    const KvpFileLink& link = linkPathWithKvpFileIndex(files, "both.bin", src(2));
    EXPECT_TRUE(link.hasTarget && link.hasSource);
    EXPECT_EQ(link.targetIndex, tgt(2));
    EXPECT_EQ(link.sourceIndex, src(1));
    EXPECT_EQ(summary(std::string("both.bin"), true)->fileNumber, 2u);
    EXPECT_EQ(summary(std::string("both.bin"), false)->fileNumber, 1u);

    // cf.bin has a source link only.
    EXPECT_FALSE(summary(std::string("cf.bin"), true).has_value());
    EXPECT_EQ(asserts.count("unexpected: copy from / write to unknown path [cf.bin], isStagedFile[true]"), 1u);
    linkPathWithKvpFileIndex(files, "both.bin", stream(0));
    EXPECT_EQ(asserts.count("unsupported file type"), 1u);
}

// A plan of 41 targets (t0 ... t40) and 13 sources (s0 ... s12), all with staged and installed
// files unless a test removes them.
struct BuilderRig : StageRig {
    KvpInfo info;

    BuilderRig() {
        for (uint32_t i = 0; i <= 40; ++i) {
            const std::string name = "t" + std::to_string(i);
            info.plan.targetFiles.push_back(planFile(name, 1000));
            WriteFile(at(name + std::string(names::kStagedSuffix)), "");
        }
        for (uint32_t i = 0; i <= 12; ++i) {
            const std::string name = "s" + std::to_string(i);
            info.plan.sourceFiles.push_back(planFile(name, 1000));
            WriteFile(at(name), "");
        }
    }
    template <CopyContext Context>
    std::vector<DownloadJob> unordered(int64_t& done, int64_t& total, const std::string& journal) {
        ListJournal list(journals.path(), journal);
        list.readEntries({});
        KvpFileManagement files(install.path());
        return controller->prepareUnorderedKvpCopyJobs<Context>(info, done, total, list, files);
    }
    void listFinished(const std::string& journal, const std::string& name) {
        ListJournal list(journals.path(), journal);
        list.add(name, 0, false);
        ASSERT_TRUE(list.save().isOk());
    }
    void writeJobJournal(const std::string& name, int64_t source, int64_t target) {
        StandardJobJournal journal({journals.path(), name, false});
        ASSERT_TRUE(journal.save(source, target, 0x1234, 0, nullptr).isOk());
    }
};

Span span(int64_t start, int64_t end, int64_t dest) {
    Span s;
    s.src = Range{start, end};
    s.dest_offset = dest;
    return s;
}

TEST(KvpCopyJobs, StreamOperationsOfOnePairBecomeOneNamedJob) {
    BuilderRig rig;
    rig.info.plan.streamCopyOperations = {{stream(0), 0, 100, tgt(40), 0},
                                          {stream(0), 100, 50, tgt(40), 200},
                                          {stream(0), 150, 30, tgt(7), 10},
                                          {stream(1), 0, 20, tgt(40), 300}};
    int64_t done = 0;
    int64_t total = 0;
    const auto jobs = rig.unordered<CopyContext::RemoteCopy>(done, total, std::string(names::kLocalKvpStreamPatch));
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(std::get<std::string>(jobs[0].journalKey), "RC_0_40.quarnlocal");
    EXPECT_EQ(jobs[0].spans, (std::vector<Span>{span(0, 100, 0), span(100, 150, 200)}));
    EXPECT_EQ(std::get<std::string>(jobs[0].source), "");
    EXPECT_EQ(std::get<std::string>(jobs[0].destination), "t40_DiP_Staged");
    EXPECT_FALSE(jobs[0].isCompressed);
    EXPECT_TRUE(jobs[0].finishesFile);
    EXPECT_EQ(std::get<std::string>(jobs[1].journalKey), "RC_0_7.quarnlocal");
    // The locale stream's operation is not this builder's.
    EXPECT_EQ(total, 180);
    EXPECT_EQ(done, 0);

    // Its locale instance, with no locale selected, resolves nothing; a target without a staged
    // file is not counted either.
    rig.info.plan.targetLocaleIndex = 0;
    std::remove(rig.at("t7_DiP_Staged").c_str());
    done = total = 0;
    const auto locale = rig.unordered<CopyContext::RemoteLocaleCopy>(done, total, "x");
    ASSERT_EQ(locale.size(), 1u);
    EXPECT_EQ(std::get<std::string>(locale[0].journalKey), "RL_1_40.quarnlocal");
    EXPECT_EQ(total, 20);
    done = total = 0;
    EXPECT_EQ(rig.unordered<CopyContext::RemoteCopy>(done, total, "x").size(), 1u);
    EXPECT_EQ(total, 150);
}

TEST(KvpCopyJobs, GapsBetweenSpansAssertAndAStopBuildsNoLocaleJobs) {
    BuilderRig rig;
    AssertRecorder asserts;
    rig.info.plan.streamCopyOperations = {{stream(0), 0, 100, tgt(40), 0}, {stream(0), 120, 50, tgt(40), 100}};
    rig.control.command = protocol::Control::kPause;
    KvpFileManagement files(rig.install.path());
    auto result = rig.controller->applyKvpRemoteCopy(rig.info, files);
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.unwrapUnchecked(), 0);
    EXPECT_EQ(asserts.count("there are gaps in source ranges of kvp stream jobs"), 1u);
    EXPECT_EQ(asserts.count("there are gaps in source ranges of kvp locale stream jobs"), 0u);
    EXPECT_TRUE(rig.progressSeen().empty());
}

TEST(KvpCopyJobs, FinishedPairsAndResumePositions) {
    BuilderRig rig;
    const std::string journal(names::kLocalKvpStreamPatch);
    rig.info.plan.streamCopyOperations = {{stream(0), 0, 100, tgt(40), 0},
                                          {stream(0), 100, 50, tgt(40), 200},
                                          {stream(0), 150, 60, tgt(39), 0},
                                          {stream(0), 210, 40, tgt(40), 400}};
    int64_t done = 0;
    int64_t total = 0;

    // A pair the list journal holds is done, with no job.
    rig.listFinished(journal, "RC_0_40.quarnlocal");
    auto jobs = rig.unordered<CopyContext::RemoteCopy>(done, total, journal);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(std::get<std::string>(jobs[0].journalKey), "RC_0_39.quarnlocal");
    EXPECT_EQ(total, 250);
    EXPECT_EQ(done, 190);
    ASSERT_EQ(ListJournal::remove(rig.journals.path(), journal), 0);

    // An interrupted job inside its second operation: the first is done, the second goes on at
    // (p, q); the pair comes back after another pair's and its journal is read again.
    rig.writeJobJournal("RC_0_40.quarnlocal", 130, 230);
    done = total = 0;
    jobs = rig.unordered<CopyContext::RemoteCopy>(done, total, journal);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].spans, (std::vector<Span>{span(130, 150, 230), span(210, 250, 400)}));
    EXPECT_EQ(jobs[1].spans, (std::vector<Span>{span(150, 210, 0)}));
    EXPECT_EQ(done, 130);
    EXPECT_EQ(total, 250);

    // Positions past an operation make it done; a journal too short to read changes nothing.
    rig.writeJobJournal("RC_0_39.quarnlocal", 210, 60);
    WriteFile(StandardJobJournal::journalPath(rig.journals.path(), "RC_0_40.quarnlocal"), "V3L$0");
    done = total = 0;
    jobs = rig.unordered<CopyContext::RemoteCopy>(done, total, journal);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].spans.size(), 3u);
    EXPECT_EQ(done, 60);
}

TEST(KvpCopyJobs, LocalPairsJoinAndSkipWithoutResumePositions) {
    BuilderRig rig;
    AssertRecorder asserts;
    const std::string journal(names::kLocalKvpPatch);
    rig.info.plan.localCopyOperations = {{src(12), 500, 100, tgt(40), 0},
                                         {src(3), 0, 10, tgt(40), 100},
                                         {src(12), 0, 50, tgt(40), 110},
                                         {buffer(0), 0, 10, tgt(40), 200}};
    // The local instance never reads download journals.
    rig.writeJobJournal("Src_12_40.quarnlocal", 550, 50);
    int64_t done = 0;
    int64_t total = 0;
    auto jobs = rig.unordered<CopyContext::LocalCopy>(done, total, journal);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(std::get<std::string>(jobs[0].journalKey), "Src_12_40.quarnlocal");
    EXPECT_EQ(std::get<std::string>(jobs[0].source), "s12");
    EXPECT_EQ(jobs[0].spans, (std::vector<Span>{span(500, 600, 0), span(0, 50, 110)}));
    EXPECT_EQ(std::get<std::string>(jobs[1].journalKey), "Src_3_40.quarnlocal");
    EXPECT_EQ(total, 170);
    EXPECT_EQ(done, 0);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].message, "inputFileName and outputFileName must be string path for normal kvp copy");
    EXPECT_EQ(asserts.reports()[0].level, foundation::AssertLevel::Fatal);

    rig.listFinished(journal, "Src_12_40.quarnlocal");
    done = total = 0;
    jobs = rig.unordered<CopyContext::LocalCopy>(done, total, journal);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(done, 150);
}

TEST(KvpCopyJobs, OrderedJobsFollowTheStageJournal) {
    BuilderRig rig;
    RecordingServices services;
    rig.info.plan.localCopyOperations = {
            {src(1), 0, 10, buffer(0), 0}, {buffer(0), 0, 10, tgt(2), 5}, {src(4), 3, 7, tgt(5), 0}};
    rig.info.plan.targetCopyOperations = {{tgt(1), 0, 10, tgt(2), 0}, {tgt(6), 0, 20, tgt(7), 0}};
    std::remove(rig.at("t6_DiP_Staged").c_str());

    MapJournal stage(MapJournal::Params{MapJournalName::IPSrcCpyS, rig.journals.path()});
    KvpFileManagement files(rig.install.path());
    int64_t done = 0;
    int64_t total = 0;
    auto jobs = rig.controller->prepareOrderedKvpCopyJobs<KvpCopyStage::Source>(rig.info, done, total, stage, files);
    ASSERT_EQ(jobs.size(), 3u);
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(std::get<MapJournalKey>(jobs[i].journalKey), (MapJournalKey{1, static_cast<int64_t>(i)}));
    }
    EXPECT_EQ(std::get<MemoryBufferId>(jobs[0].destination), MemoryBufferId(0));
    EXPECT_EQ(std::get<MemoryBufferId>(jobs[1].source), MemoryBufferId(0));
    EXPECT_EQ(jobs[2].spans, (std::vector<Span>{span(3, 10, 0)}));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(total, 27);

    // Up to "srcCpyProgress" is done; an operation without paths stays in the total only.
    MapJournal target(MapJournal::Params{MapJournalName::TgtCpyS, rig.journals.path()});
    target.setLocked(std::string(names::kSrcCpyProgress), 0);
    done = total = 0;
    jobs = rig.controller->prepareOrderedKvpCopyJobs<KvpCopyStage::Target>(rig.info, done, total, target, files);
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(done, 10);
    EXPECT_EQ(total, 30);
    const auto lines = debugLines(services);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "about to prepare kvp in-place copy tasks, prev progress: -1, total ops: 3"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "about to prepare kvp in-place copy tasks, prev progress: 0, total ops: 2"),
              lines.end());
}

TEST(KvpCopyJobs, OrderedStagesWithEverythingDoneReportTheirTotal) {
    for (const bool source : {true, false}) {
        SCOPED_TRACE(source ? "source" : "target");
        BuilderRig rig;
        RecordingServices services;
        rig.controller->setInPlace(true);
        auto& operations = source ? rig.info.plan.localCopyOperations : rig.info.plan.targetCopyOperations;
        operations = {{source ? src(1) : tgt(1), 0, 10, tgt(2), 0}, {source ? src(1) : tgt(3), 0, 20, tgt(4), 0}};
        MapJournal stage(
                MapJournal::Params{source ? MapJournalName::IPSrcCpyS : MapJournalName::TgtCpyS, rig.journals.path()});
        stage.setLocked(std::string(names::kSrcCpyProgress), 1);
        ASSERT_TRUE(stage.save().isOk());
        // An old cache file is left alone when nothing runs.
        WriteFile(rig.journals / "IPSrc_Cache", "old");

        KvpFileManagement files(rig.install.path());
        const DownloadStep step = source ? DownloadStep::MovingLocalDeltas : DownloadStep::DistributingDeltas;
        auto result = source ? rig.controller->applyKvpLocalCopy<KvpCopyStage::Source>(rig.info, files, step)
                             : rig.controller->applyKvpLocalCopy<KvpCopyStage::Target>(rig.info, files, step);
        ASSERT_TRUE(result.isOk());
        EXPECT_EQ(result.unwrapUnchecked(), 30);
        EXPECT_EQ(rig.progressSeen(), (std::vector<protocol::DownloaderProgress>{{30, 30, step}}));
        EXPECT_TRUE(rig.warningsSeen().empty());
        EXPECT_EQ(Quarn::Test::ReadFile(rig.journals / "IPSrc_Cache"), "old");
        const std::string number = source ? "0" : "1";
        const auto lines = debugLines(services);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "starting stage [" + number + "] copy [0] jobs"), lines.end());
        EXPECT_EQ(lines.back(), "stage [" + number + "] copy finished");
    }
}

TEST(KvpCopyJobs, AStopBeforeTheStageBuildsItsJobsOnly) {
    BuilderRig rig;
    RecordingServices services;
    rig.info.plan.localCopyOperations = {{src(1), 0, 10, tgt(2), 0}};
    rig.listFinished(std::string(names::kLocalKvpPatch), "Src_1_2.quarnlocal");
    for (const uint32_t command : {protocol::Control::kPause, protocol::Control::kCancel}) {
        rig.control.command = command;
        KvpFileManagement files(rig.install.path());
        auto result = rig.controller->applyKvpLocalCopy<KvpCopyStage::Source>(rig.info, files,
                                                                              DownloadStep::MovingLocalDeltas);
        ASSERT_TRUE(result.isOk());
        EXPECT_EQ(result.unwrapUnchecked(), 10);
    }
    EXPECT_TRUE(rig.progressSeen().empty());
    EXPECT_TRUE(debugLines(services).empty());
}

}  // namespace
}  // namespace vel::services::downloader
