/*
 * Searches a local file for the blocks of a target file and turns the hits into a BuiltFileInfo
 * plan. The local file is split into overlapping ranges with one worker each, and each worker has
 * a reader thread that hands it filled buffers through a pair of queues. Workers look up every
 * window's weak checksum in a shared filter, confirm with the strong hash and record offsets in a
 * shared match array through atomic access. After all workers have ended, the array becomes
 * segments and small copy runs are merged away. The callback is used from several threads at once.
 */
#include <quarn/patch/PatchBuilder.h>

#include <quarn/patch/BufferedFileStream.h>
#include <quarn/patch/Checksum.h>
#include <quarn/thread/ThreadBase.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace Quarn::Patch {

namespace {

// Memory of thread start blocks: the thread library's allocator, else malloc.
void* AllocateStartBlock(size_t size) {
    // FreeStartBlock asks for the thread allocator again, so that allocator must not be replaced
    // while a start block is alive.
    if (Allocator::ICoreAllocator* a = Thread::GetAllocator()) return a->Alloc(size, kMemoryTag, 0);
    return std::malloc(size);
}

void FreeStartBlock(void* block, size_t size) {
    if (Allocator::ICoreAllocator* a = Thread::GetAllocator()) {
        a->Free(block, size);
    } else {
        std::free(block);
    }
}

Thread::ThreadParameters PatchThreadParameters(const char* name) {
    Thread::ThreadParameters parameters;
    parameters.mnPriority = kPatchThreadPriority;
    parameters.mpName = name;
    return parameters;
}

// Owned by the thread once it has started; RunWorker frees it. The job and the flag are only
// borrowed and must outlive the thread.
struct WorkerStartBlock {
    JobArgs* mJob;
    std::atomic<bool>* mStop;
};

intptr_t RunWorker(void* context) {
    auto* block = static_cast<WorkerStartBlock*>(context);
    // The flag records a failure for PerformBuiltFileInfoJobs, which reads it after joining; the
    // other workers don't look at it.
    if (!Internal::GenerateBuiltFileInfoJob(*block->mJob, StartPatchReader)) block->mStop->store(true);
    FreeStartBlock(block, sizeof *block);
    return 0;
}

intptr_t RunReaderFunction(void* context) {
    auto* function = static_cast<std::function<void()>*>(context);
    (*function)();
    // The function was built with placement new in raw memory, so its destructor has to run by
    // hand before the block is freed.
    function->~function();
    FreeStartBlock(function, sizeof *function);
    return 0;
}

// A queue of buffers between a worker and its reader. Waits are bounded so that both sides look
// at the stop request at least every 200 ms.
class BufferQueue {
public:
    void Push(ScanBuffer* buffer) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBuffers.push_back(buffer);
        }
        mSignal.notify_one();
    }

    // Null when none arrived within the wait.
    ScanBuffer* Take() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mBuffers.empty()) {
            mSignal.wait_for(lock, std::chrono::milliseconds(kQueueWaitMilliseconds),
                             [this] { return !mBuffers.empty() || mWoken; });
        }
        // One Wake ends one wait. As the flag is kept until taken, a Wake sent just before the
        // other side starts waiting is not lost.
        mWoken = false;
        if (mBuffers.empty()) return nullptr;
        ScanBuffer* buffer = mBuffers.front();
        mBuffers.pop_front();
        return buffer;
    }

    void Wake() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mWoken = true;
        }
        mSignal.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mSignal;
    std::deque<ScanBuffer*> mBuffers;  // guarded by mMutex
    bool mWoken = false;               // guarded by mMutex
};

// Buffers circulate: the reader takes empty ones from mFree and returns them through mFilled. A
// buffer belongs to whichever side took it last, so its contents need no lock.
struct JobQueues {
    BufferQueue mFree;
    BufferQueue mFilled;
    std::atomic<bool> mReaderFailed{false};
};

// Reader side of one job: fills buffers with the bytes from mStart to mEnd. An empty range still
// yields one empty buffer, which lets the worker finish its loop.
void ReadLocalFile(JobArgs& job, JobQueues& queues) {
    const uint64_t blockSize = job.mDiffData->mBlockSize;
    BufferedFileStream stream;
    // No buffer sizes: reads go straight to the file.
    if (!stream.OpenRead(job.mBuiltFileInfo->mLocalPath.c_str(), BufferedFileStream::kBufferSizeKeep,
                         BufferedFileStream::kBufferSizeKeep) ||
        !stream.Seek(static_cast<int64_t>(job.mStart))) {
        // The flag is set before the wake-up so that the worker finds it when it looks again.
        queues.mReaderFailed.store(true);
        queues.mFilled.Wake();
        stream.Close();
        return;
    }
    // The last block of each buffer is carried to the front of the next, so that every window
    // across two buffers is seen whole.
    Vector<uint8_t> carry(MakeContainerAllocator());
    ResizeVector(carry, static_cast<size_t>(blockSize), uint8_t(0));
    uint64_t carried = 0;
    uint64_t position = job.mStart;
    for (;;) {
        ScanBuffer* buffer = queues.mFree.Take();
        // Asked after each wait, whether or not a buffer came, so a cancel is noticed while the
        // worker holds all buffers.
        if (!job.mCallback->ShouldContinue()) break;
        if (!buffer) continue;
        const uint64_t c = carried;
        if (c) std::memcpy(buffer->mData.data(), carry.data(), c);
        // With 64 KiB blocks and a capacity of 192 KiB, the first buffer reads 192 KiB; later ones
        // hold 64 KiB of carried data and read up to 128 KiB.
        const uint64_t n = std::min(buffer->mCapacity - c, job.mEnd - position);
        uint64_t got = 0;
        // No room for new bytes while some remain would repeat the same buffer for good, so it
        // counts as a failure.
        if ((n == 0 && position < job.mEnd) || (n > 0 && !stream.Read(buffer->mData.data() + c, n, got, true))) {
            queues.mReaderFailed.store(true);
            queues.mFilled.Wake();
            break;
        }
        buffer->mFileOffset = position - c;
        buffer->mLength = c + n;
        carried = std::min(buffer->mLength, blockSize);
        // Has to happen before the push, since from then on the worker owns the buffer.
        std::memcpy(carry.data(), buffer->mData.data() + buffer->mLength - carried, carried);
        queues.mFilled.Push(buffer);
        position += n;
        if (position >= job.mEnd) break;
    }
    stream.Close();
}

void ScanOneBuffer(JobArgs& job, ScanBuffer& buffer) {
    const DiffData& diff = *job.mDiffData;
    const uint32_t blockSize = static_cast<uint32_t>(diff.mBlockSize);
    if (buffer.mLength < blockSize) return;
    const BloomFilterMap<uint32_t>& filter = *job.mBloomFilter;
    std::vector<int64_t>& matches = *job.mMatches;
    const Vector<uint32_t>& zeroBlocks = *job.mZeroBlocks;
    const uint64_t slotCount = filter.SlotCount();

    RollingCursor cursor(buffer.mData.data(), static_cast<uint32_t>(buffer.mLength), buffer.mFileOffset, blockSize);
    cursor.Begin();
    while (!cursor.AtEnd()) {
        // The checksum test is cheap and filters out most windows; a value of 0 alone doesn't
        // prove that the bytes are zero.
        if (job.mZeroFill && cursor.Value() == 0 && cursor.IsZeroWindow()) {
            bool skipped = false;
            for (;;) {
                // Each fetch_add hands out a different zero block, so workers don't fill the same
                // one. Once the list is used up, the rest of the run is skipped.
                const uint64_t k = job.mZeroCursor->fetch_add(1);
                if (k >= zeroBlocks.size()) {
                    cursor.SkipZeros();
                    skipped = true;
                    break;
                }
                std::atomic_ref<int64_t>(matches[zeroBlocks[k]]).exchange(static_cast<int64_t>(cursor.Offset()));
                cursor.NextBlock();
                if (cursor.AtEnd()) return;
                if (!cursor.IsZeroWindow()) break;
            }
            // SkipZeros may have reached the end or a new window, so the loop condition must be
            // tested again. After the other exit the current window is non-zero and goes to the
            // lookup below.
            if (skipped) continue;
        }

        const uint32_t weak = cursor.Value();
        bool matched = false;
        bool hashed = false;
        uint64_t strong = 0;
        uint64_t visited = 0;
        // Walks the filter entries for this checksum; the visit count bounds the walk by the
        // number of slots.
        for (auto hit = filter.Find(weak); hit.mFound && visited < slotCount; hit = filter.Probe(weak, hit.mNextSlot)) {
            ++visited;
            if (hit.mIndex >= matches.size()) continue;
            std::atomic_ref<int64_t> match(matches[hit.mIndex]);
            // Blocks already found are passed over. Two workers may both see -1 here and both
            // store; either offset will do, as both windows had the block's strong hash.
            if (match.load(std::memory_order_relaxed) != -1) continue;
            // The strong hash is computed at most once per window, and only when an unmatched
            // candidate exists.
            if (!hashed) {
                strong = cursor.WindowStrongHash();
                hashed = true;
            }
            if (strong == diff.mBlocks[hit.mIndex].mStrong) {
                match.exchange(static_cast<int64_t>(cursor.Offset()));
                // The walk goes on after a hit, so identical target blocks are all served by one
                // window.
                matched = true;
            }
        }
        if (matched) {
            // A new match moves on by a whole block, anything else by a single byte. Windows
            // overlapping a match are therefore not tried in this buffer.
            cursor.NextBlock();
        } else {
            cursor.Roll();
        }
    }
}

bool IsUsable(const DiffData& diff) {
    return diff.mBlockSize >= DiffData::kMinBlockSize && diff.mBlockSize <= DiffData::kMaxBlockSize &&
           diff.mBlocks.size() == diff.mBlockCount;
}

}  // namespace

// A thread with an invalid id tells the caller that the start failed. In that case RunWorker never
// ran and the block is released here; after a successful start it must not be touched.
Thread::Thread StartPatchBuilderWorker(JobArgs& job, std::atomic<bool>& stop) {
    Thread::Thread thread;
    auto* block = static_cast<WorkerStartBlock*>(AllocateStartBlock(sizeof(WorkerStartBlock)));
    if (!block) return thread;
    *block = WorkerStartBlock{&job, &stop};
    const Thread::ThreadParameters parameters = PatchThreadParameters(kWorkerThreadName);
    if (thread.Begin(RunWorker, block, &parameters) == Thread::kThreadIdInvalid) {
        FreeStartBlock(block, sizeof *block);
    }
    return thread;
}

Thread::Thread StartPatchReader(std::function<void()> function) {
    Thread::Thread thread;
    void* memory = AllocateStartBlock(sizeof(std::function<void()>));
    if (!memory) return thread;
    auto* holder = ::new (memory) std::function<void()>(std::move(function));
    const Thread::ThreadParameters parameters = PatchThreadParameters(kReaderThreadName);
    if (thread.Begin(RunReaderFunction, holder, &parameters) == Thread::kThreadIdInvalid) {
        holder->~function();
        FreeStartBlock(memory, sizeof(std::function<void()>));
    }
    return thread;
}

namespace Internal {

// At most half the hardware threads and one worker per kBytesPerWorker of file, but at least one:
// 8 hardware threads allow up to 4, and a file smaller than kBytesPerWorker gives 0, raised to 1.
uint32_t GetBuiltFileInfoThreadCount(uint32_t hardwareThreads, uint64_t localFileSize) {
    const uint64_t count = std::min<uint64_t>(hardwareThreads / 2, localFileSize / kBytesPerWorker);
    return static_cast<uint32_t>(std::clamp<uint64_t>(count, 1, kMaxWorkers));
}

// Worker side of one job. Returns false if the reader couldn't start or failed; a cancelled job
// returns true.
bool GenerateBuiltFileInfoJob(JobArgs& job, const ThreadStarter& startThread) {
    if (!job.mCallback->ShouldContinue()) return true;
    const uint64_t blockSize = job.mDiffData->mBlockSize;
    const uint64_t width = job.mEnd - job.mStart;
    // A buffer has room for at least one block, and beyond that for no more than the range. The
    // second buffer is made only when the range fills both.
    const uint64_t size = width < blockSize ? blockSize : std::min(blockSize + kReadAhead, width);
    const int bufferCount = width >= 2 * size ? 2 : 1;

    JobQueues queues;
    ScanBuffer buffers[2];
    for (int i = 0; i < bufferCount; ++i) {
        buffers[i].mCapacity = size;
        ResizeVector(buffers[i].mData, static_cast<size_t>(size), uint8_t(0));
        queues.mFree.Push(&buffers[i]);
    }

    Thread::Thread reader = startThread([&job, &queues] { ReadLocalFile(job, queues); });
    if (reader.GetId() == Thread::kThreadIdInvalid) return false;

    // The first block of a later range was reported by the job before it.
    uint64_t reported = job.mStart + (job.mStart > 0 ? blockSize : 0);
    while (job.mCallback->ShouldContinue() && !queues.mReaderFailed.load()) {
        ScanBuffer* buffer = queues.mFilled.Take();
        if (!buffer) continue;
        ScanOneBuffer(job, *buffer);
        // Read out before the buffer goes back, because the reader may overwrite it right after
        // the push.
        const uint64_t end = buffer->mFileOffset + buffer->mLength;
        queues.mFree.Push(buffer);
        if (end > reported) {
            (*job.mProgress)(end - reported);
            reported = end;
        }
        if (reported >= job.mEnd) break;
    }
    // The reader uses queues and buffers from this stack frame, so it must end before the return.
    // After a cancel ShouldContinue has to stay false, or the reader could go on waiting for
    // buffers.
    reader.WaitForEnd();
    return !queues.mReaderFailed.load();
}

// Returns true on cancel as well. Blocks not found by then are still -1 and become literal, so the
// plan covers the whole file.
bool PerformBuiltFileInfoJobs(const DiffData& diffData, BuiltFileInfo& builtFileInfo,
                              PatchBuilder::GenerateBuiltFileInfoEventCallback* callback,
                              const BloomFilterMap<uint32_t>& bloomFilter, const Vector<uint32_t>& zeroBlocks,
                              bool zeroFill, uint32_t threadCount, const WorkerStarter& startWorker) {
    if (!callback || !IsUsable(diffData)) return false;
    if (!callback->ShouldContinue()) return true;

    std::vector<int64_t> matches(static_cast<size_t>(diffData.mBlockCount), -1);
    std::atomic<uint64_t> zeroCursor{0};
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> lastReported{0};
    const std::function<void(uint64_t)> progress = [&](uint64_t bytes) {
        const uint64_t before = total.fetch_add(bytes);
        const uint64_t last = lastReported.load();
        // Another worker may have moved lastReported past this total; the first test keeps the
        // unsigned subtraction from wrapping.
        if (before >= last && before - last >= kProgressStep) {
            lastReported.exchange(before);
            callback->OnProgress(before + bytes);
        }
    };

    threadCount = std::clamp<uint32_t>(threadCount, 1, kMaxWorkers);
    const uint64_t size = builtFileInfo.mLocalFileSize;
    const uint64_t blockSize = diffData.mBlockSize;
    const uint64_t chunk = size / threadCount;
    JobArgs jobs[kMaxWorkers];
    for (uint32_t i = 0; i < threadCount; ++i) {
        JobArgs& job = jobs[i];
        job.mDiffData = &diffData;
        job.mBuiltFileInfo = &builtFileInfo;
        job.mBloomFilter = &bloomFilter;
        job.mProgress = &progress;
        job.mCallback = callback;
        job.mMatches = &matches;
        job.mZeroBlocks = &zeroBlocks;
        job.mZeroCursor = &zeroCursor;
        job.mZeroFill = zeroFill;
        job.mIndex = i;
        // Inner ends are rounded down to whole blocks. For 1000000 bytes, 4 workers and blocks of
        // 1024, the first range ends at 244 * 1024 = 249856 and the second starts at 248832.
        job.mEnd = i + 1 == threadCount ? size : (uint64_t(i) + 1) * chunk / blockSize * blockSize;
        // Each range starts one block before the previous one ends: every window lies wholly
        // inside some range.
        job.mStart = i == 0 || jobs[i - 1].mEnd < blockSize ? 0 : jobs[i - 1].mEnd - blockSize;
        if (job.mEnd < job.mStart) job.mEnd = job.mStart;
    }

    std::atomic<bool> stop{false};
    Thread::Thread threads[kMaxWorkers];
    bool started = true;
    uint32_t running = 0;
    for (; running < threadCount; ++running) {
        threads[running] = startWorker(jobs[running], stop);
        if (threads[running].GetId() == Thread::kThreadIdInvalid) {
            started = false;
            break;
        }
    }
    // Workers already running are joined even if a later one failed to start, since they use
    // locals of this function. The join also makes their writes to matches visible for the plain
    // reads below.
    for (uint32_t i = 0; i < running; ++i) threads[i].WaitForEnd();
    if (!started || stop.load()) return false;

    builtFileInfo.BuildFromMatches(matches.data(), matches.size(), blockSize, diffData.mFileSize);
    return true;
}

bool GenerateBuiltFileInfo(const DiffData& diffData, BuiltFileInfo& builtFileInfo,
                           PatchBuilder::GenerateBuiltFileInfoEventCallback* callback, bool zeroFill,
                           uint32_t hardwareThreads, const WorkerStarter& startWorker) {
    const int64_t newSize = static_cast<int64_t>(diffData.mFileSize);
    // Starts from a plan that takes the whole file as literal, which is what remains if the search
    // can't be run.
    builtFileInfo.Reset(BuiltFileInfo::kKindLiteral, newSize);
    if (!IsUsable(diffData)) return false;

    Vector<uint32_t> zeroBlocks = zeroFill ? FindZeroBlocks(diffData) : Vector<uint32_t>(MakeContainerAllocator());
    BloomFilterMap<uint32_t> filter;
    filter.Init(diffData.mBlockCount, 1, 0.01);
    size_t nextZero = 0;
    for (size_t i = 0; i < diffData.mBlocks.size(); ++i) {
        // Zero blocks are handed out through the zero cursor instead, so they stay out of the
        // filter. One pass is enough because both sequences ascend.
        if (nextZero < zeroBlocks.size() && zeroBlocks[nextZero] == i) {
            ++nextZero;
            continue;
        }
        filter.Insert(diffData.mBlocks[i].mWeak, static_cast<uint32_t>(i));
    }

    BufferedFileStream stream;
    uint64_t localSize = 0;
    if (!stream.OpenRead(builtFileInfo.mLocalPath.c_str()) || !stream.GetSize(localSize) || !stream.Close()) {
        stream.Close();
        builtFileInfo.Reset(BuiltFileInfo::kKindLiteral, newSize);
        return false;
    }
    builtFileInfo.mLocalFileSize = localSize;

    const uint32_t threadCount = GetBuiltFileInfoThreadCount(hardwareThreads, localSize);
    if (!PerformBuiltFileInfoJobs(diffData, builtFileInfo, callback, filter, zeroBlocks, zeroFill, threadCount,
                                  startWorker)) {
        return false;
    }
    // Reports from the workers are throttled and may stop short of the end, so the full size is
    // reported here. A null callback has already been refused by PerformBuiltFileInfoJobs.
    callback->OnProgress(localSize);
    builtFileInfo.MergeLiteralGaps(kMergeGap);
    builtFileInfo.UpdateTotals();
    return true;
}

}  // namespace Internal

bool PatchBuilder::GenerateBuiltFileInfo(const DiffData& diffData, BuiltFileInfo& builtFileInfo,
                                         GenerateBuiltFileInfoEventCallback* callback, bool zeroFill) {
    return Internal::GenerateBuiltFileInfo(diffData, builtFileInfo, callback, zeroFill,
                                           static_cast<uint32_t>(Thread::GetProcessorCount()), StartPatchBuilderWorker);
}

}  // namespace Quarn::Patch
