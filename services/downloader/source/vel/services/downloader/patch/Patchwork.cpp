#include <vel/services/downloader/patch/Patchwork.h>

#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>

#include <quarn/patch/DiffData.h>
#include <quarn/thread/ThreadPool.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <sys/stat.h>

namespace vel::services::downloader::patch {

namespace {

constexpr int kPoolThreads = 4;
constexpr int kLowestPriority = -128;
constexpr const char* kBuiltInfoSuffix = ".quarnPatchBFI";

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The patch is given up: the file goes on the full-download list, its message logged under the
// list's mutex.
void giveUp(Patch& patch, std::vector<ArchiveIterator>& fullDownloads, PatchCalcAccumulator& accumulator,
            std::mutex& mutex, const std::string& warning) {
    const auto compressed = static_cast<int64_t>(patch.mFile->compressedSize);
    patch.mFullDownload = true;
    accumulator.mBytesWithPatch += compressed;
    accumulator.mBytesWithoutPatch += compressed;
    std::lock_guard lock(mutex);
    fullDownloads.push_back(patch.mFile);
    VEL_LOG(WARN, "{}", warning);
}

}  // namespace

void PatchCalcAccumulator::reportProgress() const {
    mMonitor->onProgress.notify(
            protocol::DownloaderProgress{mBytesScanned.load(), mTotalBytes, DownloadStep::CalculatingPatch});
}

void UpdateBuiltCallback::OnProgress(uint64_t bytes) {
    const uint64_t delta = bytes - mLastReported;
    mLastReported = bytes;
    mAccumulator->mBytesScanned += static_cast<int64_t>(delta);
    mAccumulator->reportProgress();
}

bool UpdateBuiltCallback::ShouldContinue() { return mControl->command.load() == protocol::Control::kRun; }

intptr_t PatchRunnable::Run(void*) {
    doPatchwork(*mPatch, *mInstallDir, *mFullDownloads, *mAccumulator, *mMutex, *mControl);
    return 0;
}

void doPatchwork(Patch& patch, const std::string& installDir, std::vector<ArchiveIterator>& fullDownloads,
                 PatchCalcAccumulator& accumulator, std::mutex& mutex, protocol::Control& control) {
    const std::string diffPath = fs::joinPath(installDir, patch.mDiffFile->fileName);
    Quarn::Patch::DiffData diff;
    if (!diff.Load(diffPath.c_str())) {
        accumulator.mBytesScanned += patch.mLocalFileSize;
        accumulator.reportProgress();
        giveUp(patch, fullDownloads, accumulator, mutex,
               fmt::format("Diff deserialize failed on file={}, turning into full download", diffPath));
        return;
    }
    const std::string localPath = fs::joinPath(installDir, patch.mFile->fileName);
    const std::string stagedPath = fmt::format("{}{}", localPath, names::kStagedSuffix);
    const std::string savedPath = fmt::format("{}{}", localPath, kBuiltInfoSuffix);

    Quarn::Patch::BuiltFileInfo& info = patch.mBuiltFileInfo;
    const bool reused = fileExists(savedPath) && info.Load(savedPath.c_str()) &&
                        info.mLocalFileSize == static_cast<uint64_t>(patch.mLocalFileSize);
    if (reused) {
        accumulator.mBytesScanned += patch.mLocalFileSize;
        accumulator.reportProgress();
    } else {
        info.Clear();
        info.mLocalPath = localPath.c_str();
        info.mStagedPath = stagedPath.c_str();
        info.mLocalFileSize = static_cast<uint64_t>(patch.mLocalFileSize);
        UpdateBuiltCallback callback(&accumulator, &control);
        const bool zeroFill = featureFlags::isFeatureEnabled("zero_fill_padding_optimization", false);
        const bool built = Quarn::Patch::PatchBuilder::GenerateBuiltFileInfo(diff, info, &callback, zeroFill);
        accumulator.mBytesScanned += patch.mLocalFileSize - static_cast<int64_t>(callback.mLastReported);
        accumulator.reportProgress();
        if (!built) {
            giveUp(patch, fullDownloads, accumulator, mutex,
                   fmt::format("patch builder generate bfi failed for file={}, turning to full download",
                               patch.mFile->fileName));
            return;
        }
        // A stopped build is a valid plan but not the whole scan: it is not kept for later attempts.
        if (control.command.load() == protocol::Control::kRun) {
            (void)info.Save(savedPath.c_str());
        }
    }

    const auto literal = static_cast<int64_t>(info.mLiteralBytes);
    const auto compressed = static_cast<int64_t>(patch.mFile->compressedSize);
    if (literal < compressed) {
        accumulator.mBytesWithPatch += literal;
        accumulator.mBytesWithoutPatch += compressed;
        return;
    }
    patch.mFullDownload = true;
    accumulator.mBytesWithPatch += compressed;
    accumulator.mBytesWithoutPatch += compressed;
    VEL_LOG(DEBUG, "Patch would be larger than compressed download for file=[{}]", patch.mFile->fileName);
    std::lock_guard lock(mutex);
    fullDownloads.push_back(patch.mFile);
    accumulator.mWastedScanEffort += static_cast<int64_t>(info.mLocalFileSize);
}

void buildPatches(std::vector<Patch>& patches, std::vector<ArchiveIterator>& fullDownloads,
                  const std::string& installDir, int64_t totalBytes, protocol::Control& control,
                  protocol::Monitor& monitor) {
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
    };
    if (patches.empty()) {
        VEL_LOG(INFO, "PatchBuilder complete: BytesWithPatch=[0] BytesWithoutPatch=[0] WastedScanEffort=[0]");
        monitor.onPhaseTimer.notify(protocol::DownloaderTimer{elapsed(), 0, DownloadStep::CalculatingPatch});
        return;
    }

    Quarn::Thread::ThreadPoolParameters parameters;
    parameters.mnMaxCount = kPoolThreads;
    parameters.mnInitialCount = kPoolThreads;
    parameters.mDefaultThreadParameters.mnPriority = kLowestPriority;
    parameters.mDefaultThreadParameters.mpName = "PatchService";
    auto pool = std::make_shared<Quarn::Thread::ThreadPool>(&parameters);

    const uint32_t stopListener = control.onCommandChanged.addListener(
            {[pool, controlPtr = &control] {
                 if (controlPtr->command.load() != protocol::Control::kRun) {
                     pool->Shutdown(Quarn::Thread::ThreadPool::kJobWaitNone, Quarn::Thread::kTimeoutImmediate);
                 }
             },
             foundation::Event<>::nextId(), foundation::SourceLocation{"", "buildPatches", 0}});

    std::mutex mutex;
    PatchCalcAccumulator accumulator;
    accumulator.mMonitor = &monitor;
    accumulator.mTotalBytes = totalBytes;

    std::stable_sort(patches.begin(), patches.end(),
                     [](const Patch& a, const Patch& b) { return a.mLocalFileSize > b.mLocalFileSize; });
    std::vector<std::unique_ptr<PatchRunnable>> runnables;
    for (Patch& patch : patches) {
        runnables.push_back(
                std::make_unique<PatchRunnable>(&patch, &installDir, &fullDownloads, &accumulator, &mutex, &control));
        pool->Begin(runnables.back().get());
    }
    pool->WaitForJobCompletion(-1, Quarn::Thread::ThreadPool::kJobWaitAll, Quarn::Thread::kTimeoutNone);
    control.onCommandChanged.remove(stopListener);

    VEL_LOG(INFO, "PatchBuilder complete: BytesWithPatch=[{}] BytesWithoutPatch=[{}] WastedScanEffort=[{}]",
            accumulator.mBytesWithPatch.load(), accumulator.mBytesWithoutPatch.load(),
            accumulator.mWastedScanEffort.load());
    monitor.onPhaseTimer.notify(
            protocol::DownloaderTimer{elapsed(), static_cast<int64_t>(patches.size()), DownloadStep::CalculatingPatch});
    // Every job has ended; the pool's last owner shuts it down and joins its threads.
    pool.reset();
}

}  // namespace vel::services::downloader::patch
