// Builds the plan of a new file from its signature and the local (old) file: ranges of the
// local file are scanned by worker threads, each fed by a reader thread of its own.
#pragma once

#include <quarn/patch/BloomFilterMap.h>
#include <quarn/patch/BuiltFileInfo.h>
#include <quarn/patch/DiffData.h>
#include <quarn/patch/PatchAllocator.h>
#include <quarn/thread/Thread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace Quarn::Patch {

class PatchBuilder {
public:
    // Called on the worker threads (several at once) and on the calling thread.
    class GenerateBuiltFileInfoEventCallback {
    public:
        virtual void OnProgress(uint64_t bytesScanned) = 0;
        virtual bool ShouldContinue() = 0;
        virtual ~GenerateBuiltFileInfoEventCallback() = default;
    };

    // builtFileInfo.mLocalPath names the local file. False when it cannot be opened or a worker
    // failed.
    static bool GenerateBuiltFileInfo(const DiffData& diffData, BuiltFileInfo& builtFileInfo,
                                      GenerateBuiltFileInfoEventCallback* callback, bool zeroFill);
};

inline constexpr const char* kWorkerThreadName = "PatchBuilderWorkerV4";
inline constexpr const char* kReaderThreadName = "PatchReader";
inline constexpr int kPatchThreadPriority = -128;
inline constexpr uint32_t kMaxWorkers = 8;
inline constexpr uint64_t kBytesPerWorker = 67108864;  // 64 MiB
inline constexpr uint64_t kReadAhead = 2097152;        // 2 MiB beyond one block per buffer
inline constexpr uint64_t kProgressStep = 10485761;    // reported when more than 10 MiB passed
inline constexpr int64_t kMergeGap = 65536;
inline constexpr uint32_t kQueueWaitMilliseconds = 200;

// One worker's range and what the workers share. The filter is shared read-only by every job:
// a copy per job of a filter near its size cap would not fit in memory.
struct JobArgs {
    const DiffData* mDiffData = nullptr;
    BuiltFileInfo* mBuiltFileInfo = nullptr;
    const BloomFilterMap<uint32_t>* mBloomFilter = nullptr;
    const std::function<void(uint64_t)>* mProgress = nullptr;
    PatchBuilder::GenerateBuiltFileInfoEventCallback* mCallback = nullptr;
    std::vector<int64_t>* mMatches = nullptr;
    const Vector<uint32_t>* mZeroBlocks = nullptr;
    std::atomic<uint64_t>* mZeroCursor = nullptr;
    bool mZeroFill = false;
    uint64_t mStart = 0;
    uint64_t mEnd = 0;
    uint64_t mIndex = 0;
};

struct ScanBuffer {
    uint64_t mCapacity = 0;
    uint64_t mLength = 0;
    uint64_t mFileOffset = 0;
    Vector<uint8_t> mData{MakeContainerAllocator()};
};

using WorkerStarter = std::function<Thread::Thread(JobArgs&, std::atomic<bool>& stop)>;
using ThreadStarter = std::function<Thread::Thread(std::function<void()>)>;

Thread::Thread StartPatchBuilderWorker(JobArgs& job, std::atomic<bool>& stop);
Thread::Thread StartPatchReader(std::function<void()> function);

namespace Internal {

// One worker per full 64 MiB of the local file, up to half the hardware threads, 1 to 8.
uint32_t GetBuiltFileInfoThreadCount(uint32_t hardwareThreads, uint64_t localFileSize);

// GenerateBuiltFileInfo with the hardware thread count and the worker starter given.
bool GenerateBuiltFileInfo(const DiffData& diffData, BuiltFileInfo& builtFileInfo,
                           PatchBuilder::GenerateBuiltFileInfoEventCallback* callback, bool zeroFill,
                           uint32_t hardwareThreads, const WorkerStarter& startWorker);

bool PerformBuiltFileInfoJobs(const DiffData& diffData, BuiltFileInfo& builtFileInfo,
                              PatchBuilder::GenerateBuiltFileInfoEventCallback* callback,
                              const BloomFilterMap<uint32_t>& bloomFilter, const Vector<uint32_t>& zeroBlocks,
                              bool zeroFill, uint32_t threadCount, const WorkerStarter& startWorker);

bool GenerateBuiltFileInfoJob(JobArgs& job, const ThreadStarter& startThread);

}  // namespace Internal

}  // namespace Quarn::Patch
