/*
 * Tests the plan's segment operations on small hand-written lists, without files or threads, plus
 * the rule for the number of worker threads. Plans are built with Make or Reset, changed by one
 * operation and compared as Describe text, where each item reads kind, source, target, length.
 * Through all changes the segments have to cover the target without gap or overlap, and the copy
 * and literal totals have to follow.
 */
#include "PatchTestSupport.h"

#include <quarn/patch/BuiltFileInfo.h>
#include <quarn/patch/PatchBuilder.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pt = Quarn::Patch::Test;

using namespace Quarn::Patch;
using Quarn::Patch::Test::Describe;

namespace {

struct Seg {
    uint32_t kind;
    int64_t source, target, length;
};

// The segments are appended directly to the list, so UpdateTotals has to run afterwards; otherwise
// the byte totals would not reflect them.
BuiltFileInfo Make(const std::vector<Seg>& segments) {
    BuiltFileInfo info;
    for (const Seg& s : segments) info.mSegments.emplace_back(s.kind, s.source, s.target, s.length);
    info.UpdateTotals();
    return info;
}

constexpr uint32_t C = BuiltFileInfo::kKindCopy;
constexpr uint32_t L = BuiltFileInfo::kKindLiteral;

}  // namespace

TEST(SegmentAlgebra, BuildFromMatches) {
    BuiltFileInfo info;
    info.Reset(L, 14000);
    // One entry per block of the new file: the offset in the local file, or -1 for no match.
    // Blocks 1 and 2 come from 0 and 4096, adjacent in both files, and become one copy of 8192.
    // The last block is cut to the file: 14000 - 3 * 4096 = 1712, so the literals total 4096 +
    // 1712 = 5808.
    const int64_t matches[] = {-1, 0, 4096, -1};
    info.BuildFromMatches(matches, 4, 4096, 14000);
    EXPECT_EQ(Describe(info), "L:0:0:4096 C:0:4096:8192 L:12288:12288:1712 ");
    EXPECT_EQ(info.mCopyBytes, 8192u);
    EXPECT_EQ(info.mLiteralBytes, 5808u);

    // Matches not contiguous in the local file give two copies, adjacent in the target.
    const int64_t apart[] = {8192, 0, -1};
    info.Reset(L, 10000);
    info.BuildFromMatches(apart, 3, 4096, 10000);
    EXPECT_EQ(Describe(info), "C:8192:0:4096 C:0:4096:4096 L:8192:8192:1808 ");
    EXPECT_EQ(info.mCopyBytes, 8192u);
    EXPECT_EQ(info.mLiteralBytes, 1808u);

    // One short block only.
    const int64_t single[] = {-1};
    info.Reset(L, 100);
    info.BuildFromMatches(single, 1, 4096, 100);
    // The literal ends at the file size of 100, not at the block size of 4096.
    EXPECT_EQ(Describe(info), "L:0:0:100 ");
}

// Copies between two literals, or ahead of the first one, are given up when the gap is small, so
// that one longer literal takes their place: 1000 + 59000 + 10000 = 70000. A short copy at the end
// stays because no literal follows it to merge with. Two copies in one gap are absorbed together.
TEST(SegmentAlgebra, MergeLiteralGaps) {
    const struct {
        const char* name;
        std::vector<Seg> in;
        std::string out;
    } cases[] = {
            {"short copy between literals",
             {{L, 0, 0, 1000}, {C, 5, 1000, 59000}, {L, 60000, 60000, 10000}},
             "L:0:0:70000 "},
            {"gap of 69000 stays",
             {{L, 0, 0, 1000}, {C, 5, 1000, 69000}, {L, 70000, 70000, 10000}},
             "L:0:0:1000 C:5:1000:69000 L:70000:70000:10000 "},
            {"leading short copy", {{C, 7, 0, 30000}, {L, 30000, 30000, 100}}, "L:0:0:30100 "},
            {"leading long copy stays", {{C, 7, 0, 70000}, {L, 70000, 70000, 100}}, "C:7:0:70000 L:70000:70000:100 "},
            {"trailing short copy stays", {{L, 0, 0, 100}, {C, 9, 100, 50}}, "L:0:0:100 C:9:100:50 "},
            {"two copies in one gap", {{L, 0, 0, 10}, {C, 0, 10, 10}, {C, 99, 20, 10}, {L, 30, 30, 10}}, "L:0:0:40 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltFileInfo info = Make(c.in);
        info.MergeLiteralGaps(65536);
        EXPECT_EQ(Describe(info), c.out);
        // Merging must not change the covered range, so the expected size is taken from the last
        // input segment. The check also requires that a merged literal has its source equal to its
        // target.
        pt::ExpectInvariants(info, uint64_t(c.in.back().target + c.in.back().length));
    }
}

// A refused merge is reported by returning end(), and the list keeps its three segments. The same
// answer comes back when end() itself is passed in.
TEST(SegmentAlgebra, MergeSegmentsRefusesACopyAsLast) {
    BuiltFileInfo info = Make({{L, 0, 0, 10}, {C, 0, 10, 10}, {L, 20, 20, 10}});
    auto copy = std::next(info.mSegments.begin());
    EXPECT_TRUE(info.MergeSegments(info.mSegments.begin(), copy) == info.mSegments.end());
    EXPECT_TRUE(info.MergeSegments(info.mSegments.end(), info.mSegments.end()) == info.mSegments.end());
    EXPECT_EQ(info.mSegments.size(), 3u);
}

// Lays a copy over a range of the target and trims what was there. When a copy loses its front,
// its source moves by the same amount: C:500:0:100 cut at 30 becomes C:530:30:70. For exactly the
// same range the lower source wins, so 5 stays against 900 but 950 is replaced. A range strictly
// inside an existing copy is left alone, and neighbours that end up contiguous in source and
// target are joined.
TEST(SegmentAlgebra, AddCopy) {
    const struct {
        const char* name;
        std::vector<Seg> in;
        int64_t source, target, length;
        std::string out;
    } cases[] = {
            {"inside a copy: nothing", {{C, 500, 0, 100}}, 9, 10, 20, "C:500:0:100 "},
            {"inside a literal: split in three", {{L, 0, 0, 100}}, 900, 10, 20, "L:0:0:10 C:900:10:20 L:30:30:70 "},
            {"to the end of a literal", {{L, 0, 0, 100}}, 900, 60, 40, "L:0:0:60 C:900:60:40 "},
            {"to the end of a copy", {{C, 500, 0, 100}}, 900, 60, 40, "C:500:0:60 C:900:60:40 "},
            {"exactly a literal", {{L, 0, 0, 100}, {L, 100, 100, 50}}, 900, 0, 100, "C:900:0:100 L:100:100:50 "},
            {"exactly a copy with a lower source", {{C, 5, 0, 100}}, 900, 0, 100, "C:5:0:100 "},
            {"exactly a copy with a higher source", {{C, 950, 0, 100}}, 900, 0, 100, "C:900:0:100 "},
            {"from the start into a literal", {{L, 0, 0, 100}}, 900, 0, 30, "C:900:0:30 L:30:30:70 "},
            {"from the start into a copy", {{C, 500, 0, 100}}, 900, 0, 30, "C:900:0:30 C:530:30:70 "},
            {"across segments",
             {{L, 0, 0, 100}, {C, 500, 100, 100}, {L, 200, 200, 100}},
             900,
             50,
             200,
             "L:0:0:50 C:900:50:200 L:250:250:50 "},
            {"across from a start leaves no empty part",
             {{L, 0, 0, 100}, {C, 500, 100, 100}},
             900,
             0,
             150,
             "C:900:0:150 C:550:150:50 "},
            {"joins what became contiguous",
             {{C, 0, 0, 100}, {L, 100, 100, 100}, {C, 200, 200, 100}},
             100,
             100,
             100,
             "C:0:0:300 "},
            {"outside every segment: nothing", {{L, 0, 0, 100}}, 900, 100, 10, "L:0:0:100 "},
            {"zero length: nothing", {{L, 0, 0, 100}}, 900, 0, 0, "L:0:0:100 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltFileInfo info = Make(c.in);
        info.AddCopy(c.source, c.target, c.length);
        EXPECT_EQ(Describe(info), c.out);
        int64_t end = 0;
        // Leaves end at the end of the last input segment; AddCopy may re-cut the range but must
        // cover the same total.
        for (const Seg& s : c.in) end = s.target + s.length;
        int64_t expected = 0;
        uint64_t copy = 0, literal = 0;
        for (const auto& s : info.mSegments) {
            EXPECT_EQ(s.mTargetOffset, expected);
            expected += s.mLength;
            (s.mKind == C ? copy : literal) += uint64_t(s.mLength);
        }
        EXPECT_EQ(expected, end);
        EXPECT_EQ(info.mCopyBytes, copy);
        EXPECT_EQ(info.mLiteralBytes, literal);
    }
}

TEST(SegmentAlgebra, ResetAndTotals) {
    BuiltFileInfo info = Make({{L, 0, 0, 10}, {C, 0, 10, 10}});
    // Set to a value of its own to show that Reset replaces the segments and totals but leaves
    // mCopyDone alone.
    info.mCopyDone = 3;
    info.Reset(C, 77);
    EXPECT_EQ(Describe(info), "C:0:0:77 ");
    EXPECT_EQ(info.mCopyBytes, 77u);
    EXPECT_EQ(info.mLiteralBytes, 0u);
    EXPECT_EQ(info.mCopyDone, 3u);
    // A size of zero gives an empty list and not a segment of length zero, which ExpectInvariants
    // would reject.
    info.Reset(L, 0);
    EXPECT_TRUE(info.mSegments.empty());
    EXPECT_EQ(info.mLiteralBytes, 0u);
}

TEST(BuilderThreads, CountIsOnePerFull64MiBUpToHalfTheHardwareAndEight) {
    // The smallest of three limits applies, but never less than 1. For 8 threads and 1 GiB the
    // size allows 16 and half the hardware 4, so 4. For 32 threads both allow 16 and the cap of 8
    // decides. For 4 threads and 200 MiB the size allows 3 and the hardware 2. One hardware thread
    // halves to 0, and an empty file has no full 64 MiB; both are raised to 1.
    const struct {
        uint32_t hardware;
        uint64_t size;
        uint32_t threads;
    } cases[] = {
            {8, 100ull << 20, 1}, {8, 1ull << 30, 4}, {32, 1ull << 30, 8},   {4, 200ull << 20, 2},
            {1, 1ull << 30, 1},   {64, 0, 1},         {64, 100ull << 30, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Internal::GetBuiltFileInfoThreadCount(c.hardware, c.size), c.threads)
                << c.hardware << " threads, " << c.size << " bytes";
    }
}
