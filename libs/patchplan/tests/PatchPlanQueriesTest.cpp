#include "kvp/patchplan/PatchPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvp::patchplan {
namespace {

FileEntry file(const std::string& path, std::vector<uint32_t> locales = {}, uint64_t size = 10, int64_t time = 0,
               uint8_t digest = 1) {
    FileEntry f;
    f.path = path;
    f.size = size;
    f.timestamp = time;
    f.hashLength = 16;
    f.hash.fill(digest);
    f.localeIndices = std::move(locales);
    return f;
}

FileIndex src(uint32_t i) { return FileIndex(FileKind::SourceFile, i); }
FileIndex tgt(uint32_t i) { return FileIndex(FileKind::TargetFile, i); }

// Source locales L1, L2; target locales L1, L2, L3.
PatchPlan localePlan() {
    PatchPlan plan;
    plan.sourceLocales = {"L1", "L2"};
    plan.targetLocales = {"L1", "L2", "L3"};
    plan.sourceFiles = {file("common.dat"), file("l1.dat", {0}), file("l2.dat", {1})};
    plan.targetFiles = {file("common.dat"), file("l1.dat", {0}), file("l3.dat", {2})};
    return plan;
}

TEST(PatchPlanLocales, SelectionAndInclusion) {
    const struct {
        const char* locale;
        uint64_t source, target;
        bool known;
        std::vector<bool> sourceIncluded, targetIncluded;
    } cases[] = {
            {"L1", 0, 0, true, {true, true, false}, {true, true, false}},
            {"L3", 2, 2, true, {true, false, false}, {true, false, true}},
            {"ALL", kAllLocales, kAllLocales, true, {true, true, true}, {true, true, true}},
            {"aLl", kAllLocales, kAllLocales, true, {true, true, true}, {true, true, true}},
            {"L4", 2, 3, false, {true, false, false}, {true, false, false}},
            {"l1", 2, 3, false, {true, false, false}, {true, false, false}},
    };
    for (const auto& c : cases) {
        PatchPlan plan = localePlan();
        EXPECT_EQ(selectLocale(plan, c.locale), c.known) << c.locale;
        EXPECT_EQ(plan.sourceLocaleIndex, c.source) << c.locale;
        EXPECT_EQ(plan.targetLocaleIndex, c.target) << c.locale;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(isFileIncluded(plan, plan.sourceFiles[i], plan.sourceLocaleIndex), c.sourceIncluded[i])
                    << c.locale << " source " << i;
            EXPECT_EQ(isFileIncluded(plan, plan.targetFiles[i], plan.targetLocaleIndex), c.targetIncluded[i])
                    << c.locale << " target " << i;
        }
    }
    // An entry spelled "all" is a name like any other; the shortcut needs both sides on all.
    EXPECT_EQ(findLocaleIndex({"en", "all"}, "all"), 1u);
    PatchPlan half = localePlan();
    half.sourceLocaleIndex = kAllLocales;
    half.targetLocaleIndex = 1;
    EXPECT_FALSE(isFileIncluded(half, half.sourceFiles[1], half.sourceLocaleIndex));
    EXPECT_TRUE(isFileIncluded(half, half.sourceFiles[2], 1));
}

TEST(PatchPlanQueries, AddedAndRemovedFilesCountIncludedFilesOnly) {
    PatchPlan plan = localePlan();
    plan.sourceFiles.push_back(file("gone.dat"));
    plan.targetFiles.push_back(file("new.dat"));
    // Unselected: every file counts.
    EXPECT_EQ(getAddedFiles(plan), (std::vector<FileIndex>{tgt(2), tgt(3)}));
    EXPECT_EQ(getRemovedFiles(plan), (std::vector<FileIndex>{src(2), src(3)}));
    // Target locale L1, source locale L2: l1.dat's source is excluded, its target included,
    // so the target is new.
    selectLocale(plan, "L1");
    plan.sourceLocaleIndex = 1;
    EXPECT_EQ(getAddedFiles(plan), (std::vector<FileIndex>{tgt(1), tgt(3)}));
    EXPECT_EQ(getRemovedFiles(plan), (std::vector<FileIndex>{src(2), src(3)}));
}

TEST(PatchPlanQueries, ModifiedAndUnchangedPairs) {
    PatchPlan plan;
    plan.sourceFiles = {file("same.dat", {}, 10, 5),        file("touched.dat", {}, 10, 5), file("grown.dat", {}, 10),
                        file("rehashed.dat", {}, 10, 0, 1), file("twice.dat", {}, 1),       file("twice.dat", {}, 2)};
    plan.targetFiles = {file("touched.dat", {}, 10, 6),     file("same.dat", {}, 10, 5), file("grown.dat", {}, 11),
                        file("rehashed.dat", {}, 10, 0, 1), file("twice.dat", {}, 2),    file("twice.dat", {}, 3)};
    plan.targetFiles[3].hash[15] = 9;  // only the digest's last valid byte differs
    const auto sorted = [](std::vector<FilePair> pairs) {
        std::sort(pairs.begin(), pairs.end(),
                  [](const FilePair& a, const FilePair& b) { return a.first.value() < b.first.value(); });
        return pairs;
    };
    // twice.dat: the first source (size 1) against the last target (size 3).
    EXPECT_EQ(sorted(getModifiedFilePairs(plan, false)),
              (std::vector<FilePair>{{src(2), tgt(2)}, {src(3), tgt(3)}, {src(4), tgt(5)}}));
    EXPECT_EQ(sorted(getModifiedFilePairs(plan, true)), (std::vector<FilePair>{{src(1), tgt(0)}}));
    EXPECT_EQ(sorted(getUnchangedFilePairs(plan)), (std::vector<FilePair>{{src(0), tgt(1)}, {src(1), tgt(0)}}));
    auto unchanged = getUnchangedFiles(plan);
    std::sort(unchanged.begin(), unchanged.end(), [](FileIndex a, FileIndex b) { return a.value() < b.value(); });
    EXPECT_EQ(unchanged, (std::vector<FileIndex>{src(0), src(1)}));
    // Digest bytes past hashLength do not count.
    plan.targetFiles[3].hashLength = plan.sourceFiles[3].hashLength = 1;
    EXPECT_EQ(sorted(getModifiedFilePairs(plan, false)), (std::vector<FilePair>{{src(2), tgt(2)}, {src(4), tgt(5)}}));
}

TEST(PatchPlanQueries, GetFileNamesFilesOnDiskOnly) {
    PatchPlan plan = localePlan();
    EXPECT_EQ(&getFile(plan, FileIndex::fromValue(6)), &plan.targetFiles[1]);
    EXPECT_EQ(&getFile(plan, FileIndex::fromValue(8)), &plan.sourceFiles[2]);
    for (const uint32_t value : {5u, 3u, 7u}) {
        try {
            getFile(plan, FileIndex::fromValue(value));
            ADD_FAILURE() << value;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "This function should only be used with fileindices that point to files on disk.");
        }
    }
    EXPECT_THROW(getFile(plan, tgt(3)), std::runtime_error);
    EXPECT_THROW(getFile(plan, src(3)), std::runtime_error);
    EXPECT_NO_THROW(getFile(plan, src(2)));
}

TEST(PatchPlanQueries, FoldersCompareAsPathsElementByElement) {
    PatchPlan plan;
    plan.sourceFolders = {"", "Data", "maps", "a//b", "only/source"};
    plan.targetFolders = {"", "data", "maps/", "a/b", "maps"};
    // Data and data are two folders; a trailing separator is an element of its own.
    EXPECT_EQ(getRemovedFolders(plan), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(getAddedFolders(plan), (std::vector<uint32_t>{1, 2}));
}

TEST(PatchPlanQueries, CopyByteCountsFollowTheSelection) {
    PatchPlan plan = localePlan();
    plan.streamCopyOperations = {{FileIndex(FileKind::Stream, 0), 0, 1, tgt(0), 0},
                                 {FileIndex(FileKind::Stream, 1), 0, 10, tgt(1), 0},
                                 {FileIndex(FileKind::Stream, 3), 0, 100, tgt(2), 0}};
    plan.localCopyOperations = {{src(0), 0, 1, tgt(0), 0}, {src(1), 0, 10, tgt(1), 0}, {src(2), 0, 100, tgt(0), 0}};
    plan.targetCopyOperations = {{tgt(0), 0, 1000, tgt(2), 0}, {tgt(1), 0, 10000, tgt(0), 0}};
    EXPECT_EQ(getStreamCopyBytes(plan), 111u);
    EXPECT_EQ(getLocalCopyBytes(plan), 11111u);
    selectLocale(plan, "L1");
    EXPECT_EQ(getStreamCopyBytes(plan), 11u);
    EXPECT_EQ(getLocalCopyBytes(plan), 10011u);
    selectLocale(plan, "L3");
    EXPECT_EQ(getStreamCopyBytes(plan), 101u);
    EXPECT_EQ(getLocalCopyBytes(plan), 1001u);
}

TEST(PatchPlanModel, InitialValuesAndIndexBits) {
    const PatchPlan plan;
    EXPECT_EQ(std::string(plan.signature.data(), 4), "KPP2");
    EXPECT_EQ(plan.version, 1);
    EXPECT_EQ(plan.flags, 0);
    EXPECT_EQ(plan.sourceLocaleIndex, 0xFFFFFFFFu);
    EXPECT_EQ(plan.targetLocaleIndex, 0xFFFFFFFFu);
    const CopyOperation op;
    EXPECT_EQ(op.source.value(), 3u);
    EXPECT_EQ(op.target.value(), 3u);
    FileIndex i = FileIndex::fromValue(0xFFFFFFFF);
    EXPECT_EQ(i.index, 0x3FFFFFFFu);
    i.kind = 1;
    EXPECT_EQ(i.value(), 0xFFFFFFFDu);
    i.index = 2;
    EXPECT_EQ(i.value(), 9u);
}

}  // namespace
}  // namespace kvp::patchplan
