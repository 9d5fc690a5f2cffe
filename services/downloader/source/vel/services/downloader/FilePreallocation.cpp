#include <vel/services/downloader/FilePreallocation.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FixedNames.h>

#include <quarn/thread/ThreadPool.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::downloader {

namespace {

constexpr int kMaxWorkers = 4;
constexpr int kLowestPriority = -128;

// What every worker of one call shares; lives on the caller's stack.
struct Shared {
    std::atomic<int64_t> processed{0};
    int64_t total = 0;
    protocol::Monitor& monitor;
    std::atomic_ref<uint64_t> allocated;
    std::mutex lock;
    Result<void, DownloadError> result = makeOk();  // guarded by lock
    const std::string& folder;
    const std::optional<domain::model::VolumeInfo>& device;

    bool failed() {
        std::lock_guard guard(lock);
        return result.isError();
    }
};

// One item: counted, then (unless skipped) its staged file allocated.
void allocateItem(Shared& shared, const archive::ZipFileInfo& entry, bool skipped) {
    if (shared.failed()) {
        return;
    }
    const int64_t processed = ++shared.processed;
    shared.monitor.onProgress.notify(
            protocol::DownloaderProgress{processed, shared.total, DownloadStep::PreallocatingFiles});
    if (skipped) {
        return;
    }
    const auto size = static_cast<int64_t>(entry.uncompressedSize);
    auto done = FileIoUtil::allocateFile(shared.folder, entry.fileName + std::string(names::kStagedSuffix), size,
                                         FileIoUtil::CleanupParentPaths::Remove, shared.device);
    if (done.isOk()) {
        shared.allocated.fetch_add(entry.uncompressedSize);
        return;
    }
    DownloadError error = toDownloadError(done.peekErrorUnchecked(), shared.device);
    std::lock_guard guard(shared.lock);
    if (shared.result.isOk()) {
        shared.result = makeError(std::move(error));
    }
}

// Runs fn over the items on up to four pool threads sharing one index; false when a worker could
// not be started (the started ones still take every item).
template <class Iterator, class Fn>
bool runPhase(Iterator first, int64_t count, Fn& fn) {
    const int workers = static_cast<int>(std::clamp<int64_t>(count, 1, kMaxWorkers));
    Quarn::Thread::ThreadPoolParameters parameters;
    parameters.mnMaxCount = static_cast<unsigned>(workers);
    parameters.mnInitialCount = static_cast<unsigned>(workers);
    parameters.mDefaultThreadParameters.mnPriority = kLowestPriority;
    parameters.mDefaultThreadParameters.mpName = "PreAllocFiles";
    auto pool = std::make_unique<Quarn::Thread::ThreadPool>(&parameters);

    std::atomic<int64_t> nextIndex{0};
    std::vector<std::unique_ptr<SharedIndexRunnable<Iterator, Fn>>> runnables;
    bool started = true;
    for (int i = 0; i < workers; ++i) {
        runnables.push_back(std::make_unique<SharedIndexRunnable<Iterator, Fn>>(first, count, &nextIndex, fn));
        if (pool->Begin(runnables.back().get()) == -1) {
            started = false;
            break;
        }
    }
    pool->WaitForJobCompletion(-1, Quarn::Thread::ThreadPool::kJobWaitAll, Quarn::Thread::kTimeoutNone);
    pool.reset();
    return started;
}

DownloadError workerStartFailure() {
    return makeDownloadError(DownloadErrorCode::FileError, "Failed to start preallocation worker");
}

}  // namespace

Result<void, DownloadError> preAllocateFiles(protocol::Monitor& monitor, const std::string& installPath,
                                             const UpdateWorkSet& workSet, uint64_t& allocatedCounter,
                                             const std::optional<domain::model::VolumeInfo>& device) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t allocateTotal = 0;
    for (const patch::Patch& p : workSet.patches) {
        if (!p.mFullDownload) allocateTotal += p.mFile->uncompressedSize;
    }
    for (const patch::ArchiveIterator& entry : workSet.fullDownloads) {
        allocateTotal += entry->uncompressedSize;
    }
    // Counted from what the caller had allocated before: the assertions compare the growth.
    const uint64_t before = allocatedCounter;

    Shared shared{{},          static_cast<int64_t>(workSet.patches.size() + workSet.fullDownloads.size()),
                  monitor,     std::atomic_ref<uint64_t>(allocatedCounter),
                  {},          makeOk(),
                  installPath, device};

    if (!workSet.patches.empty()) {
        auto onPatch = [&](const patch::Patch& p) { allocateItem(shared, *p.mFile, p.mFullDownload); };
        if (!runPhase(workSet.patches.cbegin(), static_cast<int64_t>(workSet.patches.size()), onPatch)) {
            std::lock_guard guard(shared.lock);
            if (shared.result.isOk()) shared.result = makeError(workerStartFailure());
        }
    }
    if (!shared.failed() && !workSet.fullDownloads.empty()) {
        auto onEntry = [&](const patch::ArchiveIterator& entry) { allocateItem(shared, *entry, false); };
        if (!runPhase(workSet.fullDownloads.cbegin(), static_cast<int64_t>(workSet.fullDownloads.size()), onEntry)) {
            std::lock_guard guard(shared.lock);
            if (shared.result.isOk()) shared.result = makeError(workerStartFailure());
        }
    }

    const uint64_t allocated = allocatedCounter - before;
    if (shared.result.isOk()) {
        const float seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
        monitor.onPhaseTimer.notify(
                protocol::DownloaderTimer{seconds, shared.total, DownloadStep::PreallocatingFiles, false, false});
        VEL_ASSERT(Error, allocated == allocateTotal, "wrong allocated value");
        return makeOk();
    }
    VEL_ASSERT(Error, allocated <= allocateTotal, "wrong allocated value");
    DownloadError error = shared.result.peekErrorUnchecked();
    if (error.type == DownloadErrorCode::DiskFull) {
        domain::messages::content::ModifyContentErrorData::DiskFull data;
        data.diskSpaceRequired = allocateTotal - allocated;
        data.diskSpaceAvailable = foundation::file::getFreeDiskSpace(installPath, true);
        data.diskSpaceAllocated = allocated;
        data.isInPlaceUpdate = false;
        data.driveLetter = fs::pathComponent(installPath, 0);
        error.errorData.value = data;
    }
    return makeError(std::move(error));
}

}  // namespace vel::services::downloader
