/*
 * Checks that convertPlanToInPlace rewrites a plan so that running it over the old files gives the
 * same result as building the new files beside them. Hand-made plans pin the exact operations
 * expected, while expectSameFiles and the random test run the original plan with runNormally and
 * the converted one with runInPlace on the same inputs. The conversion changes its argument, so a
 * test that needs the original plan or its operations copies them first. The buffer size given to
 * the conversion must also be the one given to runInPlace.
 */
#include "kvp/patchplan/InPlaceConverter.h"
#include "kvp/patchplan/PatchPlanFile.h"
#include "kvp/patchplan/test/PlanModel.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvp::patchplan::test {
namespace {

FileIndex src(uint32_t i) { return FileIndex(FileKind::SourceFile, i); }
FileIndex tgt(uint32_t i) { return FileIndex(FileKind::TargetFile, i); }
FileIndex buf(uint32_t i) { return FileIndex(FileKind::MemoryBuffer, i); }

// A file without locale indices is not tied to one locale: when "en" is selected further down,
// a.dat stays in the plan while fr.dat, which lists index 1, loses its copy.
FileEntry file(const std::string& path, uint64_t size, std::vector<uint32_t> locales = {}) {
    FileEntry f;
    f.path = path;
    f.size = size;
    f.hashLength = 16;
    f.localeIndices = std::move(locales);
    return f;
}

// Puts one operation on each line, with both file indices as raw numbers, so a failed comparison
// shows which step differs and in what order the steps came.
std::string describe(const std::vector<CopyOperation>& ops) {
    std::ostringstream out;
    for (const auto& op : ops) {
        out << "{" << op.source.value() << "," << op.sourceOffset << "," << op.size << "," << op.target.value() << ","
            << op.targetOffset << "}\n";
    }
    return out.str();
}

// The same seed gives the same content on every run and platform, because the sequence of
// std::mt19937 is fixed by the standard; only the low byte of each number is kept.
std::string bytes(uint64_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = char(random());
    return s;
}

// Runs the plan as it is and, converted, in place; both must build the same files.
void expectSameFiles(const PatchPlan& original, const PatchPlan& converted, uint64_t bufferSize) {
    // No sources yet, and one stream of 100 bytes; a plan passed here must not read more than that
    // from stream 0. Each source is then filled to its listed size with its own index as seed, so
    // bytes taken from the wrong file show up as a difference.
    PlanInputs inputs{{}, {bytes(100, 99)}};
    for (size_t s = 0; s < original.sourceFiles.size(); ++s) {
        inputs.sources.push_back(bytes(original.sourceFiles[s].size, uint32_t(s)));
    }
    EXPECT_EQ(runNormally(original, inputs), runInPlace(converted, inputs, bufferSize));
}

// The two copies block each other. Writing target bytes 100 to 160 destroys source bytes 100 to
// 150, which the second copy reads, and writing 0 to 50 destroys bytes the first copy reads. No
// order of direct copies works, so both reads go to separate buffers before either write.
TEST(InPlaceConverter, TwoBuffersWhenAWriteOverwritesAPendingRead) {
    PatchPlan plan;
    plan.sourceFiles = {file("f.dat", 150)};
    plan.targetFiles = {file("f.dat", 160)};
    plan.localCopyOperations = {{src(0), 0, 60, tgt(0), 100}, {src(0), 100, 50, tgt(0), 0}};
    plan.streamCopyOperations = {{FileIndex(FileKind::Stream, 0), 0, 50, tgt(0), 50}};
    const PatchPlan original = plan;
    ASSERT_TRUE(convertPlanToInPlace(plan, 100));
    EXPECT_EQ(describe(plan.localCopyOperations), describe({{src(0), 0, 60, buf(0), 0},
                                                            {src(0), 100, 50, buf(1), 0},
                                                            {buf(0), 0, 60, tgt(0), 100},
                                                            {buf(1), 0, 50, tgt(0), 0}}));
    EXPECT_TRUE(plan.targetCopyOperations.empty());
    EXPECT_EQ(plan.flags, kInPlaceFlag);
    expectSameFiles(original, plan, 100);
}

// All 250 bytes move up by 50 through one buffer of 100, in pieces of 100, 100 and 50. Starting at
// the front would write bytes 50 to 150 over source bytes not yet read; starting with 150 to 250
// writes 200 to 300, where everything overwritten has already been read.
TEST(InPlaceConverter, MoveUpIsBufferedFromTheEnd) {
    PatchPlan plan;
    plan.sourceFiles = {file("f.dat", 250)};
    plan.targetFiles = {file("f.dat", 300)};
    plan.localCopyOperations = {{src(0), 0, 250, tgt(0), 50}};
    plan.streamCopyOperations = {{FileIndex(FileKind::Stream, 0), 0, 50, tgt(0), 0}};
    PatchPlan original = plan;
    ASSERT_TRUE(convertPlanToInPlace(plan, 100));
    EXPECT_EQ(describe(plan.localCopyOperations), describe({{src(0), 150, 100, buf(0), 0},
                                                            {buf(0), 0, 100, tgt(0), 200},
                                                            {src(0), 50, 100, buf(0), 0},
                                                            {buf(0), 0, 100, tgt(0), 100},
                                                            {src(0), 0, 50, buf(0), 0},
                                                            {buf(0), 0, 50, tgt(0), 50}}));
    // The stream fills bytes 0 to 50, which the last local piece still reads, so it must come
    // after the local copies; the conversion leaves the operation itself as it was.
    EXPECT_EQ(describe(plan.streamCopyOperations), describe(original.streamCopyOperations));
    PlanInputs inputs{{bytes(250, 1)}, {bytes(50, 2)}};
    EXPECT_EQ(runNormally(original, inputs), runInPlace(plan, inputs, 100));
}

// Source bytes 50 to 100 are wanted by both copies. The first puts them at 50 to 100 of x.dat, so
// y.dat takes its first 50 bytes from there, and only source bytes 100 to 150 are read again, for
// offset 50 of y.dat. The new target copy stands before the one the plan already had.
TEST(InPlaceConverter, OverlappingReadComesFromTheTargetTheFirstReadFills) {
    PatchPlan plan;
    plan.sourceFiles = {file("f.dat", 150), file("x.dat", 100), file("y.dat", 150)};
    plan.targetFiles = {file("x.dat", 100), file("y.dat", 110)};
    plan.localCopyOperations = {{src(0), 0, 100, tgt(0), 0}, {src(0), 50, 100, tgt(1), 0}};
    plan.targetCopyOperations = {{tgt(0), 0, 10, tgt(1), 100}};
    const PatchPlan original = plan;
    ASSERT_TRUE(convertPlanToInPlace(plan, 4096));
    EXPECT_EQ(describe(plan.targetCopyOperations),
              describe({{tgt(0), 50, 50, tgt(1), 0}, {tgt(0), 0, 10, tgt(1), 100}}));
    EXPECT_EQ(describe(plan.localCopyOperations), describe({{src(0), 0, 100, buf(0), 0},
                                                            {buf(0), 0, 100, tgt(0), 0},
                                                            {src(0), 100, 50, buf(0), 0},
                                                            {buf(0), 0, 50, tgt(1), 50}}));
    expectSameFiles(original, plan, 4096);
}

TEST(InPlaceConverter, NewFilesFirstCopiesInPlaceAndOtherLocalesDropped) {
    PatchPlan plan;
    plan.sourceLocales = plan.targetLocales = {"en", "fr"};
    plan.sourceFiles = {file("f.dat", 8192), file("a.dat", 100), file("fr.dat", 50, {1})};
    plan.targetFiles = {file("f.dat", 8192), file("new.dat", 300), file("fr.dat", 50, {1}), file("a.dat", 100)};
    plan.localCopyOperations = {{src(1), 0, 100, tgt(1), 0},   {src(0), 4096, 4096, tgt(0), 4096},
                                {src(0), 0, 100, tgt(1), 100}, {src(2), 0, 50, tgt(2), 0},
                                {src(0), 0, 100, tgt(3), 0},   {src(1), 0, 100, tgt(0), 0}};
    // The locale has to be chosen before the conversion, which then leaves out the copy into
    // fr.dat.
    selectLocale(plan, "en");
    ASSERT_TRUE(convertPlanToInPlace(plan, 4096));
    EXPECT_EQ(describe(plan.localCopyOperations), describe({{src(0), 0, 100, tgt(1), 100},
                                                            {src(1), 0, 100, tgt(1), 0},
                                                            {src(0), 0, 100, buf(0), 0},
                                                            {src(1), 0, 100, buf(1), 0},
                                                            {buf(0), 0, 100, tgt(3), 0},
                                                            {buf(1), 0, 100, tgt(0), 0}}));
}

TEST(InPlaceConverter, EmptyOrFlaggedPlansStayAsTheyAre) {
    PatchPlan empty;
    empty.targetCopyOperations = {{tgt(0), 0, 1, tgt(0), 1}};
    empty.targetFiles = {file("a", 2)};
    ASSERT_TRUE(convertPlanToInPlace(empty, 100));
    EXPECT_EQ(empty.flags, 0);
    EXPECT_EQ(empty.targetCopyOperations.size(), 1u);

    PatchPlan flagged;
    flagged.flags = kInPlaceFlag | 0x0100;
    flagged.sourceFiles = {file("a", 10)};
    flagged.targetFiles = {file("a", 10)};
    // The last copy moves bytes 2 to 4 onto themselves, which a conversion would drop; that it
    // survives shows that a plan already flagged is not converted a second time.
    flagged.localCopyOperations = {{src(0), 0, 10, buf(1), 0}, {buf(1), 0, 10, tgt(0), 0}, {src(0), 2, 2, tgt(0), 2}};
    const auto ops = flagged.localCopyOperations;
    ASSERT_TRUE(convertPlanToInPlace(flagged, 100));
    EXPECT_EQ(flagged.localCopyOperations, ops);
    EXPECT_EQ(flagged.flags, kInPlaceFlag | 0x0100);
}

TEST(InPlaceConverter, RefusesBufferSizeZeroAndDuplicatedPaths) {
    // The buffer size is refused even when the plan has no operations to convert.
    for (const bool withOperations : {false, true}) {
        PatchPlan plan;
        plan.sourceFiles = {file("a", 10)};
        plan.targetFiles = {file("a", 10)};
        if (withOperations) plan.localCopyOperations = {{src(0), 0, 10, tgt(0), 1}};
        try {
            convertPlanToInPlace(plan, 0);
            ADD_FAILURE() << "converted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Memory buffer size should be greater than 0.");
        }
    }
    const struct {
        std::vector<FileEntry> sources, targets;
        std::string message;
    } duplicated[] = {
            {{file("a", 10), file("b", 10)},
             {file("a", 10), file("a", 10)},
             "Patch plan lists the path a twice among its target files"},
            {{file("d/b", 10), file("d//b", 10)},
             {file("d/b", 10)},
             "Patch plan lists the path d//b twice among its source files"},
    };
    for (const auto& d : duplicated) {
        PatchPlan plan;
        plan.sourceFiles = d.sources;
        plan.targetFiles = d.targets;
        // Both operations use indices that exist, so the duplicated path is what gets refused. The
        // second case also shows that d/b and d//b count as one path, with the message quoting the
        // later spelling.
        plan.localCopyOperations = {{src(1), 0, 10, tgt(0), 0}, {src(0), 0, 5, tgt(0), 5}};
        const auto ops = plan.localCopyOperations;
        try {
            convertPlanToInPlace(plan, 100);
            ADD_FAILURE() << d.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), d.message);
        }
        // A refused plan must come back unchanged, neither half converted nor flagged.
        EXPECT_EQ(plan.localCopyOperations, ops);
        EXPECT_EQ(plan.flags, 0);
    }
    // Operations that index past the plan's lists are refused before the conversion.
    PatchPlan outside;
    outside.sourceFiles = {file("a", 10)};
    outside.targetFiles = {file("a", 10)};
    outside.localCopyOperations = {{src(0), 0, 10, tgt(1), 0}};
    EXPECT_THROW(convertPlanToInPlace(outside, 100), std::runtime_error);
}

PatchPlan writtenAndReadBack(const PatchPlan& plan) {
    std::stringstream file;
    writePatchPlan(plan, file);
    PatchPlan back;
    readPatchPlan(file, back);
    // A plan that has been read selects all locales, so the selection is carried over by hand;
    // otherwise runInPlace would get a different choice from the one the plan was converted for.
    back.sourceLocaleIndex = plan.sourceLocaleIndex;
    back.targetLocaleIndex = plan.targetLocaleIndex;
    return back;
}

TEST(InPlaceConverter, RandomPlansBuildTheSameFilesInPlace) {
    std::mt19937_64 random(153);
    size_t targetCopies = 0, secondBuffer = 0;
    for (int round = 0; round < 300; ++round) {
        RandomPlanShape shape;
        shape.locales = round % 2 == 1;
        const RandomPlan made = makeRandomPlan(random, shape);
        // Built once from the unconverted plan and compared with the result for each of the four
        // buffer sizes, whose conversions each start from a fresh copy.
        const auto expected = runNormally(made.plan, made.inputs);
        for (const uint64_t bufferSize : {16, 64, 100, 4096}) {
            PatchPlan converted = made.plan;
            try {
                ASSERT_TRUE(convertPlanToInPlace(converted, bufferSize));
                // Going through the file form also proves that converted plans, memory buffers
                // included, pass the reader's checks.
                converted = writtenAndReadBack(converted);
                const auto inPlace = runInPlace(converted, made.inputs, bufferSize);
                for (size_t t = 0; t < expected.size(); ++t) {
                    ASSERT_EQ(inPlace[t], expected[t])
                            << "round " << round << ", buffer " << bufferSize << ", target " << t;
                }
            } catch (const std::exception& e) {
                FAIL() << "round " << round << ", buffer " << bufferSize << ": " << e.what();
            }
            // These are unsigned counts: a single difference may wrap when a conversion drops
            // target copies, yet the sum stays right as long as the total is not negative.
            targetCopies += converted.targetCopyOperations.size() - made.plan.targetCopyOperations.size();
            for (const auto& op : converted.localCopyOperations) secondBuffer += op.target == buf(1);
        }
    }
    // The plans reached every path of the conversion.
    EXPECT_GT(targetCopies, 100u);
    // Without these two counts the test could keep passing after a change to the random plans that
    // no longer gives overlapping reads or copies that block each other.
    EXPECT_GT(secondBuffer, 100u);
}

}  // namespace
}  // namespace kvp::patchplan::test
