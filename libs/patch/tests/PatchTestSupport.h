// What the patch library's tests share: signatures written by our own hashes, the rebuild of a
// new file from a plan, and callbacks.
#pragma once

#include <quarn/patch/BuiltFileInfo.h>
#include <quarn/patch/DiffData.h>
#include <quarn/patch/PatchBuilder.h>
#include <quarn/thread/ThreadBase.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Quarn::Patch::Test {

// n reproducible pseudo-random bytes.
std::string RandomBytes(size_t n, uint32_t seed);

// Writes the versioned signature of the bytes of path to out (our hashes; the oracle test holds
// them to python's).
void WriteDiffFile(const std::string& path, const std::string& out, uint64_t blockSize);

// Copies every copy segment from the old file and every literal one from the new file.
void ApplySegments(const BuiltFileInfo& info, const std::string& oldPath, const std::string& newPath,
                   const std::string& outPath);

// Contiguous from 0 to size, known kinds, and the sums match.
void ExpectInvariants(const BuiltFileInfo& info, uint64_t size);

// Lists the segments as "kind:source:target:length" text, for readable comparisons.
std::string Describe(const BuiltFileInfo& info);

// Names of this process's threads (/proc/self/task/*/comm).
std::vector<std::string> ThreadNames();

class CountingCallback : public PatchBuilder::GenerateBuiltFileInfoEventCallback {
public:
    void OnProgress(uint64_t bytes) override {
        if (mCalls.fetch_add(1) == 0) {
            mNamesAtFirstProgress = ThreadNames();
            mFirstProgressThread = Quarn::Thread::GetThreadName();
        }
        mLast.store(bytes);
        if (mStopAfterFirstProgress) mContinue.store(false);
    }
    bool ShouldContinue() override { return mContinue.load(); }

    std::atomic<bool> mContinue{true};
    std::atomic<int> mCalls{0};
    std::atomic<uint64_t> mLast{0};
    bool mStopAfterFirstProgress = false;
    // Seen by the first call only (a worker's), read after the build.
    std::vector<std::string> mNamesAtFirstProgress;
    std::string mFirstProgressThread;
};

}  // namespace Quarn::Patch::Test
