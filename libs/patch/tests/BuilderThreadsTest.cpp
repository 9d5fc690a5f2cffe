/*
 * Drives the patch builder into early stops and failed builds and checks what remains in the
 * BuiltFileInfo and in the process's thread list. Scene writes an old and a new file to a temp
 * directory and loads the signature of the new one; the builder then scans the old file against
 * that signature. A stop through the callback still counts as success and leaves a usable plan,
 * whereas a short read, a thread that does not start, a missing file, an unloaded signature or a
 * null callback makes the build return false.
 */
#include "PatchTestSupport.h"

#include <quarn/patch/BloomFilterMap.h>
#include <quarn/patch/BuiltFileInfo.h>
#include <quarn/patch/Checksum.h>
#include <quarn/patch/DiffData.h>
#include <quarn/patch/PatchBuilder.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pt = Quarn::Patch::Test;

using namespace Quarn;
using namespace Quarn::Patch;

namespace {

// The names come from /proc, where Linux keeps 15 bytes, so the worker has to be looked up as
// "PatchBuilderWor"; comparing with its full name would never match and the check would pass with
// workers still running.
bool NoBuilderThreadsLeft() {
    for (const std::string& name : pt::ThreadNames()) {
        if (name == "PatchReader" || name == "PatchBuilderWor") return false;
    }
    return true;
}

struct Scene {
    // Declared ahead of oldPath because members are initialized in declaration order and oldPath's
    // initializer already uses dir.
    Quarn::Test::TempDir dir;
    DiffData diff;
    std::string oldPath = dir / "old";

    Scene(const std::string& oldBytes, const std::string& newBytes, uint64_t blockSize) {
        Quarn::Test::WriteFile(oldPath, oldBytes);
        Quarn::Test::WriteFile(dir / "new", newBytes);
        pt::WriteDiffFile(dir / "new", dir / "new.quarnPatchDiff", blockSize);
        EXPECT_TRUE(diff.Load((dir / "new.quarnPatchDiff").c_str()));
    }
};

}  // namespace

TEST(BuilderStop, StopAfterTheFirstProgressKeepsWhatWasFoundAndLeavesNoThreads) {
    // One worker (64 MiB, two hardware threads); progress first fires past 10 MiB, long before
    // the second run at 40 MiB is reached.
    std::string old = pt::RandomBytes(64 << 20, 21);
    const std::string early = old.substr(1 << 20, 256 << 10), late = old.substr(40 << 20, 256 << 10);
    // At block size 4096 the new file is 1 random block, 64 blocks of early, 1 random block and 64
    // blocks of late. Both runs start on a block boundary (blocks 1 and 66), so a scan that went
    // to the end could match all 128 of their blocks, and finding just the 64 of early shows where
    // the scan stopped.
    Scene scene(old, pt::RandomBytes(4096, 22) + early + pt::RandomBytes(4096, 23) + late, 4096);
    old.clear();

    BuiltFileInfo info;
    info.mLocalPath.assign(scene.oldPath.c_str());
    pt::CountingCallback callback;
    callback.mStopAfterFirstProgress = true;
    ASSERT_TRUE(Internal::GenerateBuiltFileInfo(scene.diff, info, &callback, true, 2, StartPatchBuilderWorker));
    EXPECT_FALSE(callback.mContinue.load());
    // The first report and the final one of the whole size.
    EXPECT_EQ(callback.mCalls.load(), 2);
    EXPECT_EQ(callback.mLast.load(), uint64_t(64 << 20));
    pt::ExpectInvariants(info, scene.diff.mFileSize);
    int copies = 0;
    for (const auto& s : info.mSegments) {
        if (s.mKind != BuiltFileInfo::kKindCopy) continue;
        ++copies;
        EXPECT_EQ(s.mSourceOffset, 1 << 20);
        EXPECT_EQ(s.mLength, 256 << 10);
    }
    // Without this count the loop above would also pass on a plan that holds no copy at all.
    EXPECT_EQ(copies, 1) << pt::Describe(info);
    // While it ran: the worker reported under its full name, the system shows the first 15 bytes.
    EXPECT_EQ(callback.mFirstProgressThread, "PatchBuilderWorkerV4");
    const auto& running = callback.mNamesAtFirstProgress;
    EXPECT_NE(std::find(running.begin(), running.end(), "PatchBuilderWor"), running.end());
    EXPECT_NE(std::find(running.begin(), running.end(), "PatchReader"), running.end());
    EXPECT_TRUE(NoBuilderThreadsLeft());
}

// The old and new files are identical, so a scan would find copies; the single literal of 100000
// bytes shows that no match was used. The call still returns true, because being told not to
// continue is no error.
TEST(BuilderStop, StopBeforeTheStartGivesOneLiteralSegment) {
    const std::string old = pt::RandomBytes(100000, 24);
    Scene scene(old, old, 4096);
    BuiltFileInfo info;
    info.mLocalPath.assign(scene.oldPath.c_str());
    pt::CountingCallback callback;
    callback.mContinue = false;
    ASSERT_TRUE(PatchBuilder::GenerateBuiltFileInfo(scene.diff, info, &callback, false));
    EXPECT_EQ(pt::Describe(info), "L:0:0:100000 ");
    EXPECT_EQ(info.mLiteralBytes, 100000u);
}

TEST(BuilderFailures, ShortReadsUnstartedThreadsAndMissingFilesFailTheBuild) {
    const std::string old = pt::RandomBytes(300000, 25);
    Scene scene(old, old, 4096);
    // PerformBuiltFileInfoJobs and GenerateBuiltFileInfoJob take the filter ready-made, so it is
    // filled here with the weak checksum of each block mapped to the block's index: 300000 bytes
    // at 4096 give 74 entries.
    BloomFilterMap<uint32_t> filter;
    filter.Init(scene.diff.mBlockCount, 1, 0.01);
    for (uint32_t i = 0; i < scene.diff.mBlocks.size(); ++i) filter.Insert(scene.diff.mBlocks[i].mWeak, i);
    const Vector<uint32_t> noZeros(MakeContainerAllocator());
    pt::CountingCallback callback;

    {
        SCOPED_TRACE("local size beyond the file");
        BuiltFileInfo info;
        info.mLocalPath.assign(scene.oldPath.c_str());
        info.Reset(BuiltFileInfo::kKindLiteral, int64_t(scene.diff.mFileSize));
        // Claims 1 MiB more than the file holds, so the reads run out before the promised end. The
        // literal set by Reset must survive the failed run unchanged.
        info.mLocalFileSize = old.size() + (1 << 20);
        EXPECT_FALSE(Internal::PerformBuiltFileInfoJobs(scene.diff, info, &callback, filter, noZeros, false, 2,
                                                        StartPatchBuilderWorker));
        EXPECT_EQ(pt::Describe(info), "L:0:0:300000 ");
    }
    {
        SCOPED_TRACE("second worker does not start");
        BuiltFileInfo info;
        info.mLocalPath.assign(scene.oldPath.c_str());
        info.mLocalFileSize = old.size();
        int calls = 0;
        // Starts the first worker for real and hands back a default-constructed Thread for the
        // next one, which is how a starter reports that no thread was started. The 2 passed below
        // is what brings about the second start, since 300000 bytes are far below the 64 MiB that
        // earn a thread by size.
        const WorkerStarter failSecond = [&](JobArgs& job, std::atomic<bool>& stop) {
            return ++calls == 1 ? StartPatchBuilderWorker(job, stop) : Thread::Thread();
        };
        EXPECT_FALSE(
                Internal::PerformBuiltFileInfoJobs(scene.diff, info, &callback, filter, noZeros, false, 2, failSecond));
    }
    {
        SCOPED_TRACE("reader does not start");
        BuiltFileInfo info;
        info.mLocalPath.assign(scene.oldPath.c_str());
        info.mLocalFileSize = old.size();
        std::vector<int64_t> matches(scene.diff.mBlockCount, -1);
        std::atomic<uint64_t> cursor{0};
        const std::function<void(uint64_t)> progress = [](uint64_t) {};
        // Runs one job directly on the test's own thread. The job holds plain pointers to the
        // locals above, so they have to outlive the call; a -1 in matches means the block has no
        // match yet.
        JobArgs job;
        job.mDiffData = &scene.diff;
        job.mBuiltFileInfo = &info;
        job.mBloomFilter = &filter;
        job.mProgress = &progress;
        job.mCallback = &callback;
        job.mMatches = &matches;
        job.mZeroBlocks = &noZeros;
        job.mZeroCursor = &cursor;
        job.mEnd = old.size();
        EXPECT_FALSE(Internal::GenerateBuiltFileInfoJob(job, [](std::function<void()>) { return Thread::Thread(); }));
    }
    {
        SCOPED_TRACE("local file missing");
        BuiltFileInfo info;
        info.mLocalPath.assign((scene.dir / "missing").c_str());
        EXPECT_FALSE(PatchBuilder::GenerateBuiltFileInfo(scene.diff, info, &callback, true));
        // Although the build failed, the plan describes the whole new file as one literal, so a
        // caller can still fetch all of it.
        EXPECT_EQ(pt::Describe(info), "L:0:0:300000 ");
    }
    {
        SCOPED_TRACE("signature that was never loaded");
        BuiltFileInfo info;
        info.mLocalPath.assign(scene.oldPath.c_str());
        // Has a file size but no blocks and no block size. The build is refused, yet the plan
        // again covers the 5000 bytes as a literal.
        DiffData empty;
        empty.mFileSize = 5000;
        EXPECT_FALSE(PatchBuilder::GenerateBuiltFileInfo(empty, info, &callback, true));
        EXPECT_EQ(pt::Describe(info), "L:0:0:5000 ");
    }
    {
        SCOPED_TRACE("no callback");
        BuiltFileInfo info;
        info.mLocalPath.assign(scene.oldPath.c_str());
        EXPECT_FALSE(PatchBuilder::GenerateBuiltFileInfo(scene.diff, info, nullptr, true));
    }
    // Covers the failures above as well, including the one where a first worker was already
    // running when the second failed to start.
    EXPECT_TRUE(NoBuilderThreadsLeft());
}
