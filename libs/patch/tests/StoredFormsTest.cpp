/*
 * Checks the stored BuiltFileInfo record, the sizing and probing of BloomFilterMap, and the
 * allocator that patch records draw from. The record tests share Fill, which builds one known
 * three-segment record; SegmentOffset then gives the byte position of a segment in its saved file,
 * so single fields can be damaged in place. Saves are judged from outside, by file contents and by
 * modification times set back beforehand. The allocator test installs its own allocator first and
 * removes it only after its records are gone.
 */
#include "PatchTestSupport.h"

#include <quarn/patch/BloomFilterMap.h>
#include <quarn/patch/BuiltFileInfo.h>
#include <quarn/patch/DiffData.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>

namespace pt = Quarn::Patch::Test;

using namespace Quarn;
using Patch::BuiltFileInfo;

namespace {

// A record of three segments with some progress.
void Fill(BuiltFileInfo& info) {
    info.mLocalPath.assign("/games/some/long/folder/data/archive.big");
    info.mReserved1.assign("first reserved text that is long enough for the heap");
    info.mReserved2.assign("second");
    info.mLocalFileSize = 123456;
    // The third argument is where a segment starts in the built file and the fourth its length, so
    // the segments must join up: 0 + 8192 = 8192, then 8192 + 100 = 8292. UpdateTotals gives 8192
    // + 4096 = 12288 copy bytes and 100 literal bytes.
    info.mSegments.emplace_back(BuiltFileInfo::kKindCopy, 4096, 0, 8192);
    info.mSegments.emplace_back(BuiltFileInfo::kKindLiteral, 8192, 8192, 100);
    info.mSegments.emplace_back(BuiltFileInfo::kKindCopy, 0, 8292, 4096);
    info.mSegments.front().mDone = 8000;
    info.mSegments.back().mReserved = 0xabcd;
    info.UpdateTotals();
    // Set after UpdateTotals and equal to the mDone of the front segment. Load refuses a record in
    // which the two disagree, so change them together.
    info.mCopyDone = 8000;
}

// Copies the bytes in host order, so the result is little-endian only on a little-endian host.
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Offsets in the stored form of Fill's record.
size_t SegmentOffset(const BuiltFileInfo& info, int index) {
    // Each string is a 4-byte length followed by its characters with no terminator, and each
    // segment takes 40 bytes. The last 8 bytes before segment 0 are the segment count. An index
    // equal to the number of segments gives the file size.
    return 8 + 4 + info.mReserved1.size() + 4 + info.mLocalPath.size() + 24 + 4 + info.mReserved2.size() + 16 + 8 +
           size_t(index) * 40;
}

// Returns -1 when the file can't be read, which also differs from the time SetOldMtime sets.
int64_t MtimeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

// Moves the file's time far into the past, so a rewrite shows even within the same second. The
// ASSERT leaves only this helper; the calling test runs on.
void SetOldMtime(const std::string& path) {
    struct utimbuf times {
        1000000, 1000000
    };
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

}  // namespace

TEST(BuiltFileInfoStore, RoundTripKeepsEveryStoredField) {
    Quarn::Test::TempDir dir;
    // The folder "sub" does not exist yet, so Save has to create it.
    const std::string path = dir / "sub/local.quarnPatchBFI";
    BuiltFileInfo saved;
    Fill(saved);
    saved.mVersion = 7;
    // Set only to show that it is left out of the file: the loaded record must have it empty.
    saved.mStagedPath.assign("not stored");
    ASSERT_TRUE(saved.Save(path.c_str()));
    EXPECT_FALSE(saved.mModified);
    EXPECT_EQ(saved.mSavedCopyDone, 8000u);

    BuiltFileInfo loaded;
    ASSERT_TRUE(loaded.Load(path.c_str()));
    EXPECT_EQ(loaded.mVersion, 7u);
    EXPECT_STREQ(loaded.mLocalPath.c_str(), saved.mLocalPath.c_str());
    EXPECT_STREQ(loaded.mReserved1.c_str(), saved.mReserved1.c_str());
    EXPECT_STREQ(loaded.mReserved2.c_str(), "second");
    EXPECT_TRUE(loaded.mStagedPath.empty());
    EXPECT_EQ(loaded.mLocalFileSize, 123456u);
    EXPECT_EQ(loaded.mCopyBytes, 12288u);
    EXPECT_EQ(loaded.mCopyDone, 8000u);
    EXPECT_EQ(loaded.mLiteralBytes, 100u);
    EXPECT_EQ(pt::Describe(loaded), pt::Describe(saved));
    EXPECT_EQ(loaded.mSegments.front().mDone, 8000);
    EXPECT_EQ(loaded.mSegments.back().mReserved, 0xabcdu);

    // Copies and moves carry the list and the strings.
    BuiltFileInfo copy(loaded);
    BuiltFileInfo moved(std::move(copy));
    EXPECT_EQ(pt::Describe(moved), pt::Describe(saved));
    EXPECT_STREQ(moved.mLocalPath.c_str(), saved.mLocalPath.c_str());
}

TEST(BuiltFileInfoStore, DamagedFilesFailAndLeaveTheRecordEmpty) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "local.quarnPatchBFI";
    BuiltFileInfo good;
    Fill(good);
    ASSERT_TRUE(good.Save(path.c_str()));
    const std::string bytes = Quarn::Test::ReadFile(path);
    const size_t seg0 = SegmentOffset(good, 0), seg1 = SegmentOffset(good, 1);
    // Proves that SegmentOffset agrees with what Save writes. If the stored form changes, this
    // stops the test before bytes are patched at wrong places.
    ASSERT_EQ(bytes.size(), SegmentOffset(good, 3));

    // Replaces bytes one for one, so the file keeps its length and only the chosen field changes.
    auto patched = [&](size_t at, const std::string& with) {
        std::string b = bytes;
        b.replace(at, with.size(), with);
        return b;
    };
    // Against the good file, 7999 no longer adds up to the stored total of 8000, and a start of
    // 8000 for segment 1 no longer meets the end of segment 0 at 8192. Within a segment the kind
    // is at 0, the start at 12, the length at 20 and the done count at 28.
    const uint64_t otherDone = 7999, negative = uint64_t(-5), shifted = 8000;
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
            {"one changed done", patched(seg0 + 28, std::string(reinterpret_cast<const char*>(&otherDone), 8))},
            {"a gap", patched(seg1 + 12, std::string(reinterpret_cast<const char*>(&shifted), 8))},
            {"a negative length", patched(seg1 + 20, std::string(reinterpret_cast<const char*>(&negative), 8))},
            {"string length 2^32-1", patched(8, Le32(0xFFFFFFFFu))},
            {"kind 2", patched(seg1, Le32(2))},
            {"segment count beyond the file", patched(seg0 - 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8))},
            {"cut short", bytes.substr(0, bytes.size() - 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quarn::Test::WriteFile(path, c.file);
        BuiltFileInfo loaded;
        // Filled beforehand, so the checks for emptiness prove that a failed Load clears old
        // contents and not merely that it stored nothing.
        Fill(loaded);
        EXPECT_FALSE(loaded.Load(path.c_str()));
        EXPECT_TRUE(loaded.mSegments.empty());
        EXPECT_TRUE(loaded.mLocalPath.empty());
        EXPECT_TRUE(loaded.mReserved1.empty());
        EXPECT_EQ(loaded.mLocalFileSize, 0u);
        EXPECT_EQ(loaded.mCopyBytes + loaded.mCopyDone + loaded.mLiteralBytes + loaded.mLiteralDone, 0u);
    }
    BuiltFileInfo missing;
    EXPECT_FALSE(missing.Load((dir / "none").c_str()));
}

TEST(BuiltFileInfoStore, SaveIsSkippedUntilOneSideIsCompleteOrMoreThan100MiBPassed) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "local.quarnPatchBFI";
    BuiltFileInfo info;
    info.mSegments.emplace_back(BuiltFileInfo::kKindCopy, 0, 0, 300ll << 20);
    info.mSegments.emplace_back(BuiltFileInfo::kKindLiteral, 300ll << 20, 300ll << 20, 300ll << 20);
    info.UpdateTotals();

    // Straight after a build the record is modified: always written.
    ASSERT_TRUE(info.Save(path.c_str()));
    // The rows build on each other, since progress is measured from the last written save. Row two
    // is skipped and must leave that mark at 0, or row three would be just one byte past it. Row
    // three moves the mark to 100 MiB + 1, so row four is only 10 bytes further.
    const struct {
        const char* name;
        uint64_t copyDone, literalDone;
        bool written;
    } cases[] = {
            {"no progress", 0, 0, false},
            {"100 MiB exactly", 100ull << 20, 0, false},
            {"100 MiB and a byte", 100ull << 20, 1, true},
            {"a little more", (100ull << 20) + 10, 1, false},
            {"copy side complete", 300ull << 20, 1, true},
            {"still complete", 300ull << 20, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetOldMtime(path);
        info.mSegments.front().mDone = int64_t(c.copyDone);
        info.mSegments.back().mDone = int64_t(c.literalDone);
        info.mCopyDone = c.copyDone;
        info.mLiteralDone = c.literalDone;
        // A skipped save also returns true; only the modification time tells the two apart.
        EXPECT_TRUE(info.Save(path.c_str()));
        EXPECT_EQ(MtimeOf(path) != 1000000, c.written);
    }
    // A failed open leaves the record modified.
    BuiltFileInfo other;
    // A plain file stands where the folder would have to be, so the folder can't be made.
    Quarn::Test::WriteFile(dir / "plain", "x");
    EXPECT_FALSE(other.Save((dir / "plain/sub/x.quarnPatchBFI").c_str()));
    EXPECT_TRUE(other.mModified);
}

TEST(BuiltFileInfoStore, FailedWriteCountsAsSavedAndLeavesTheLastFileWhole) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "local.quarnPatchBFI";
    BuiltFileInfo first;
    Fill(first);
    ASSERT_TRUE(first.Save(path.c_str()));
    const std::string before = Quarn::Test::ReadFile(path);

    // A file size limit makes the writes of a large record fail after the open.
    const int status = Quarn::Test::RunInChild([&] {
        // Going over the limit raises SIGXFSZ, which ends the process by default; ignored, the
        // write returns an error instead. The limit is set in a child so that it doesn't hold for
        // the tests that follow.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        BuiltFileInfo big;
        Fill(big);
        big.mReserved1.assign(std::string(100000, 'r').c_str());
        if (big.Save(path.c_str())) return 11;
        // Save returned false, yet the record must look saved: not modified, and with the progress
        // mark moved up. The exit codes 10, 11 and 12 tell which step went wrong.
        if (big.mModified || big.mSavedCopyDone != big.mCopyDone) return 12;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Quarn::Test::ReadFile(path), before);
    struct stat st {};
    // The temporary file beside the target must be gone as well after the failed write.
    EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);
    BuiltFileInfo loaded;
    EXPECT_TRUE(loaded.Load(path.c_str()));
}

TEST(BloomFilterMap, SizingClampsAndTheEmptyPattern) {
    Patch::BloomFilterMap<uint32_t> filter;
    // The shift is the bit width of d = n / 2 / p, at least 9, and there are 2^shift / 64 words.
    // For 1000 and 0.01, d = 50,000 needs 16 bits, so 65536 / 64 = 1024 words. For n = 1, d = 50
    // is raised to 511.
    const struct {
        uint64_t n;
        double p;
        uint64_t words, shift;
    } cases[] = {
            {1, 0.01, 8, 9},
            {1000, 0.01, 1024, 16},
            // p 0 counts as 0.0001: d = 1000 / 2 / 0.0001 = 5,000,000, 23 bits.
            {1000, 0.0, uint64_t(1) << 17, 23},
            // p 1 counts as 0.9999: d = 501, raised to 511.
            {1000, 1.0, 8, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.p);
        filter.Init(c.n, 1, c.p);
        EXPECT_EQ(filter.WordCount(), c.words);
        EXPECT_EQ(filter.SlotCount(), c.words * 8);
        EXPECT_EQ(filter.mShift, c.shift);
        EXPECT_EQ(filter.mBitsSet, 0u);
        EXPECT_EQ(filter.mSlots[0].mWeak, 0xFFFFFFFFu);
    }
    // The cap, seen through the sizing alone (the filter itself would take 4.5 GiB): 2^26
    // words and a fold step of 26, the mask keeps its width.
    const auto capped = Patch::BloomFilterMap<uint32_t>::GetSizing(uint64_t(1) << 27, 1, 0.01);
    // Here d = 2^26 / 0.01, about 6.7 billion, needs 33 bits and would ask for 2^27 words.
    EXPECT_EQ(capped.mWords, uint64_t(1) << 26);
    EXPECT_EQ(capped.mShift, 26u);
    EXPECT_EQ(capped.mMask, (uint64_t(1) << 33) - 1);
    // Half as many blocks need 32 bits, which is 2^26 words exactly: the cap is reached but
    // changes nothing.
    const auto below = Patch::BloomFilterMap<uint32_t>::GetSizing(uint64_t(1) << 26, 1, 0.01);
    EXPECT_EQ(below.mWords, uint64_t(1) << 26);
    EXPECT_EQ(below.mShift, 32u);

    filter.Init(100, 1, 0.01);
    for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(filter.Insert(i * 7919u, i));
    // Same weak value twice: the probe from the first hit reaches the second.
    ASSERT_TRUE(filter.Insert(7919u * 3, 500));
    auto hit = filter.Find(7919u * 3);
    ASSERT_TRUE(hit.mFound);
    // Both entries must come back, in the order they were inserted. Each probe goes on from the
    // mNextSlot of the hit before it.
    std::vector<uint32_t> found{hit.mIndex};
    for (auto next = filter.Probe(7919u * 3, hit.mNextSlot); next.mFound;
         next = filter.Probe(7919u * 3, next.mNextSlot)) {
        found.push_back(next.mIndex);
    }
    EXPECT_EQ(found, (std::vector<uint32_t>{3, 500}));
    for (uint32_t i = 0; i < 100; ++i) EXPECT_TRUE(filter.Find(i * 7919u).mFound) << i;

    // A block whose weak checksum is the empty pattern is stored where it reads as empty.
    ASSERT_TRUE(filter.Insert(0xFFFFFFFFu, 42));
    // Insert reports success all the same, so a caller can't learn from it that the block won't be
    // found.
    EXPECT_FALSE(filter.Find(0xFFFFFFFFu).mFound);
}

TEST(PatchAllocator, RecordsTakeTheirMemoryFromItAndGiveItAllBackOnClear) {
    // Declared outside the inner block so that it outlives every record that holds memory from it.
    Quarn::Test::TestAllocator allocator;
    Patch::SetAllocator(&allocator);
    {
        Quarn::Test::TempDir dir;
        const std::string bfiPath = dir / "x.quarnPatchBFI";
        BuiltFileInfo info;
        Fill(info);
        ASSERT_TRUE(info.Save(bfiPath.c_str()));
        BuiltFileInfo loaded;
        ASSERT_TRUE(loaded.Load(bfiPath.c_str()));
        Patch::DiffData diff;
        Quarn::Test::WriteFile(dir / "new", std::string(10000, 'n'));
        pt::WriteDiffFile(dir / "new", dir / "new.quarnPatchDiff", 256);
        ASSERT_TRUE(diff.Load((dir / "new.quarnPatchDiff").c_str()));
        Patch::BloomFilterMap<uint32_t> filter;
        filter.Init(diff.mBlockCount, 1, 0.01);
        EXPECT_GT(allocator.AllocationsTagged(Patch::kMemoryTag), 5);

        info.Clear();
        loaded.Clear();
        diff.Clear();
        filter.Init(0, 1, 0.01);
        // The two vectors are released by hand, so the count below does not depend on whether Init
        // for zero blocks keeps their storage.
        Patch::ReleaseVector(filter.mBits);
        Patch::ReleaseVector(filter.mSlots);
        // Checked while the records are still alive, so it is Clear that gave the memory back and
        // not the destructors.
        EXPECT_EQ(allocator.Outstanding(), 0);
    }
    Patch::SetAllocator(nullptr);
    EXPECT_EQ(allocator.Outstanding(), 0);
}
