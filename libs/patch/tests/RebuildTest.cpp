/*
 * Runs whole builds and proves the plan by using it: the new file is put together from copy
 * segments of the old file and literal segments of the new one, then compared byte for byte with
 * cmp. BuildAndRebuild carries out that sequence for each test and returns the plan. Since a plan
 * made of one big literal would also rebuild correctly, the tests add lower bounds on copied
 * bytes, exact segments or the ranges given to the workers.
 */
#include "PatchTestSupport.h"

#include <quarn/patch/BuiltFileInfo.h>
#include <quarn/patch/DiffData.h>
#include <quarn/patch/PatchBuilder.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace pt = Quarn::Patch::Test;

using namespace Quarn;
using namespace Quarn::Patch;

namespace {

struct Files {
    std::string oldPath, newPath;
};

// Scans old against the signature of new, rebuilds new from the plan and holds it to cmp.
BuiltFileInfo BuildAndRebuild(const Quarn::Test::TempDir& dir, const Files& files, uint64_t blockSize, bool zeroFill,
                              uint32_t hardwareThreads = 2, const WorkerStarter& starter = StartPatchBuilderWorker) {
    // The failures here are EXPECTs because GoogleTest's ASSERT macros return without a value and
    // cannot be used in a function that returns the plan.
    const std::string diffPath = dir / "new.quarnPatchDiff";
    pt::WriteDiffFile(files.newPath, diffPath, blockSize);
    DiffData diff;
    EXPECT_TRUE(diff.Load(diffPath.c_str()));
    BuiltFileInfo info;
    info.mLocalPath.assign(files.oldPath.c_str());
    pt::CountingCallback callback;
    EXPECT_TRUE(Internal::GenerateBuiltFileInfo(diff, info, &callback, zeroFill, hardwareThreads, starter));
    // The last progress report has to be the full size of the old file, also where nothing could
    // be matched.
    EXPECT_EQ(callback.mLast.load(), info.mLocalFileSize);
    pt::ExpectInvariants(info, diff.mFileSize);
    const std::string rebuilt = dir / "rebuilt";
    pt::ApplySegments(info, files.oldPath, files.newPath, rebuilt);
    const auto cmp = Quarn::Test::RunCommand({"cmp", rebuilt, files.newPath});
    EXPECT_TRUE(cmp.ok()) << cmp.out << cmp.err;
    return info;
}

size_t CopySegments(const BuiltFileInfo& info) {
    size_t n = 0;
    // The comparison yields 0 or 1, so adding it counts the copies.
    for (const auto& s : info.mSegments) n += s.mKind == BuiltFileInfo::kKindCopy;
    return n;
}

}  // namespace

TEST(RebuildEqualsNew, EditsShiftsMovesBuffersAndZeroRuns) {
    constexpr uint64_t L = 4096;
    const std::string old = pt::RandomBytes(600000, 1);
    // The reader's buffers hold one block and 2 MiB: a run of the new file that crosses that
    // boundary in the old one.
    const std::string big = pt::RandomBytes(5 << 20, 2);
    // 4096 + 2097152 = 2101248. The run taken from big starts 100 * 4096 + 2000 = 411600 bytes
    // before this point and ends 407600 bytes after it. With 1000 random bytes in front, blocks 1
    // to 199 of the new file lie wholly inside the run, which gives the 199 * L; they must form
    // one copy in spite of the boundary.
    const size_t boundary = L + 2097152;
    const std::string zeros(1 << 20, '\0');
    // The zero-run rows build a new file of 5000 + 524288 + 200000 = 729288 bytes. At worst blocks
    // 0, 1 and 129, which mix two kinds of data, and the 200-byte tail stay literal: 12488 bytes,
    // within the 15000 that minCopy leaves over. The floor is the same with zero-fill off, so the
    // zeros must be found then too.
    const std::string zeroOld = pt::RandomBytes(200000, 3) + zeros + pt::RandomBytes(200000, 4);

    struct Row {
        const char* name;
        std::string oldBytes, newBytes;
        uint64_t minCopy;
        bool zeroFill = true;
        int copySegments = -1;  // -1: not checked
    };
    std::string edited = old;
    // The XOR is sure to change the byte. The edits fall in blocks 0, 17 and 73 and in the short
    // last block 146, so the other blocks remain available as copies.
    for (size_t at : {1000u, 70000u, 300001u, 599999u}) edited[at] = char(edited[at] ^ 0x55);
    const Row rows[] = {
            {"byte edits", old, edited, 400000},
            {"insert and delete shift the data", old,
             old.substr(0, 150000) + pt::RandomBytes(777, 5) + old.substr(150000, 200000) + old.substr(350123), 500000},
            {"moved region", old, old.substr(300000, 200000) + old.substr(0, 300000) + old.substr(500000), 550000},
            {"a run across two read buffers", big,
             pt::RandomBytes(1000, 6) + big.substr(boundary - 2000 - 100 * L, 200 * L) + pt::RandomBytes(3000, 7),
             199 * L,  // the first block of the new file holds random bytes
             true, 1},
            {"zero run, zero-fill on", zeroOld,
             pt::RandomBytes(5000, 8) + zeros.substr(0, 524288) + zeroOld.substr(0, 200000), 524288 + 190000, true},
            {"zero run, zero-fill off", zeroOld,
             pt::RandomBytes(5000, 8) + zeros.substr(0, 524288) + zeroOld.substr(0, 200000), 524288 + 190000, false},
            {"local file shorter than a block", old.substr(0, 100), old.substr(0, 10000), 0, true, 0},
            {"empty new file", old, "", 0, true, 0},
    };
    Quarn::Test::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Files files{dir / "old", dir / "new"};
        Quarn::Test::WriteFile(files.oldPath, row.oldBytes);
        Quarn::Test::WriteFile(files.newPath, row.newBytes);
        const BuiltFileInfo info = BuildAndRebuild(dir, files, L, row.zeroFill);
        EXPECT_GE(info.mCopyBytes, row.minCopy) << pt::Describe(info);
        // Both rows that expect 0 have nothing to match: a 100-byte old file cannot hold a
        // 4096-byte window, and an empty new file has no blocks.
        if (row.copySegments >= 0) {
            EXPECT_EQ(CopySegments(info), size_t(row.copySegments)) << pt::Describe(info);
        }
        EXPECT_EQ(info.mLocalFileSize, row.oldBytes.size());
    }
}

TEST(RebuildEqualsNew, ZeroBlocksTakeConsecutiveBlocksOfTheZeroRegion) {
    Quarn::Test::TempDir dir;
    constexpr uint64_t L = 4096;
    const Files files{dir / "old", dir / "new"};
    Quarn::Test::WriteFile(files.oldPath,
                           pt::RandomBytes(10000, 9) + std::string(40 * L, '\0') + pt::RandomBytes(10000, 10));
    // All 64 blocks are identical, so their hashes cannot tell which part of the region each
    // should take. Sources that advance block by block (10000, 14096, ...) let the copies join
    // into one segment; giving each block the same source would leave 40 separate ones. The region
    // need not start on a block boundary of the old file.
    Quarn::Test::WriteFile(files.newPath, std::string(64 * L, '\0'));
    const BuiltFileInfo info = BuildAndRebuild(dir, files, L, true);
    // 40 region blocks for the first 40 zero blocks, one run; the rest is downloaded.
    ASSERT_FALSE(info.mSegments.empty());
    const auto& first = info.mSegments.front();
    EXPECT_EQ(first.mKind, BuiltFileInfo::kKindCopy);
    EXPECT_EQ(first.mSourceOffset, 10000);
    EXPECT_EQ(first.mLength, int64_t(40 * L));
    EXPECT_EQ(info.mLiteralBytes, 24 * L);
}

TEST(RebuildEqualsNew, SparseFileOf200MiBIsSplitBetweenTwoWorkers) {
    Quarn::Test::TempDir dir;
    constexpr uint64_t L = 1 << 20;
    const Files files{dir / "old", dir / "new"};
    for (const std::string& path : {files.oldPath, files.newPath}) {
        // truncate makes files that are all hole and read back as zeros, so 200 MiB take little
        // disk space and most blocks are zero blocks.
        ASSERT_TRUE(Quarn::Test::RunCommand({"truncate", "-s", "200M", path}).ok());
    }
    auto writeAt = [](const std::string& path, uint64_t offset, const std::string& bytes) {
        // Opened without O_TRUNC, so the rest of the file and its 200 MiB length stay as they
        // were.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
        ::close(fd);
    };
    const std::string a = pt::RandomBytes(3 << 20, 11), b = pt::RandomBytes(2 << 20, 12),
                      c = pt::RandomBytes(1 << 20, 13);
    writeAt(files.oldPath, 10ull << 20, a);
    writeAt(files.oldPath, (103ull << 20) + 12345, b);  // across the two jobs' overlap
    writeAt(files.newPath, 40ull << 20, a);             // moved
    writeAt(files.newPath, (103ull << 20) + 12345, b);  // in place
    writeAt(files.newPath, 180ull << 20, c);            // new bytes

    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // Notes the byte range of each job and then starts the real worker, so the build itself runs
    // as usual. The ranges are compared in order below, which ties the test to the order in which
    // the workers are started.
    const WorkerStarter recording = [&](JobArgs& job, std::atomic<bool>& stop) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ranges.emplace_back(job.mStart, job.mEnd);
        }
        return StartPatchBuilderWorker(job, stop);
    };
    const BuiltFileInfo info = BuildAndRebuild(dir, files, L, true, 4, recording);
    // Four hardware threads allow two workers. The first ends at 100 MiB and the second begins at
    // 99 MiB, one block earlier. A 1 MiB window that starts before 99 MiB fits in the first range
    // and one that starts later fits in the second; without the overlap, windows across the cut
    // would be seen by neither.
    EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 104857600}, {103809024, 209715200}}));
    // All but the new megabyte and the blocks the moved and edited edges touch come from the old file.
    EXPECT_GE(info.mCopyBytes, 190ull << 20) << pt::Describe(info);
    // Copies and literals add up to the 200 MiB file, so this is the counterpart of the 190 MiB
    // floor above.
    EXPECT_LE(info.mLiteralBytes, 10ull << 20) << pt::Describe(info);
}
