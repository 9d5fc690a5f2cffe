#pragma once

// Decides, for every patch of a normal update, whether the file is rebuilt from its installed copy
// and a downloaded diff or downloaded whole: the diff's block signature is matched against the
// installed file on a pool of four "PatchService" threads, and a patch stands only when it would
// download fewer bytes than the compressed file.

#include <vel/services/downloader/Protocol.h>
#include <vel/services/downloader/patch/Patch.h>

#include <quarn/patch/PatchBuilder.h>
#include <quarn/thread/Runnable.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::downloader::patch {

// Shared by all patches of one buildPatches call; the counters change only by atomic additions.
struct PatchCalcAccumulator {
    protocol::Monitor* mMonitor = nullptr;
    std::atomic<int64_t> mBytesScanned{0};       // local bytes accounted for so far
    std::atomic<int64_t> mWastedScanEffort{0};   // local bytes scanned for patches then given up
    std::atomic<int64_t> mBytesWithPatch{0};     // bytes to download with the chosen methods
    std::atomic<int64_t> mBytesWithoutPatch{0};  // bytes whole downloads would have needed
    int64_t mTotalBytes = 0;

    void reportProgress() const;
};

// Counts a build's scanned bytes into the accumulator and stops it when the control asks.
class UpdateBuiltCallback : public Quarn::Patch::PatchBuilder::GenerateBuiltFileInfoEventCallback {
public:
    UpdateBuiltCallback(PatchCalcAccumulator* accumulator, protocol::Control* control)
        : mAccumulator(accumulator), mControl(control) {}
    void OnProgress(uint64_t bytes) override;
    bool ShouldContinue() override;
    ~UpdateBuiltCallback() override = default;

    PatchCalcAccumulator* mAccumulator;
    protocol::Control* mControl;
    uint64_t mLastReported = 0;
};

// One doPatchwork call on a pool thread.
class PatchRunnable : public Quarn::Thread::IRunnable {
public:
    PatchRunnable(Patch* patch, const std::string* installDir, std::vector<ArchiveIterator>* fullDownloads,
                  PatchCalcAccumulator* accumulator, std::mutex* mutex, protocol::Control* control)
        : mPatch(patch),
          mInstallDir(installDir),
          mFullDownloads(fullDownloads),
          mAccumulator(accumulator),
          mMutex(mutex),
          mControl(control) {}
    ~PatchRunnable() override = default;
    intptr_t Run(void* context = nullptr) override;

private:
    Patch* mPatch;
    const std::string* mInstallDir;
    std::vector<ArchiveIterator>* mFullDownloads;
    PatchCalcAccumulator* mAccumulator;
    std::mutex* mMutex;
    protocol::Control* mControl;
};

// Fills each patch's built file info and full-download flag, appending every given-up file to
// fullDownloads. totalBytes is the patches' local sizes, the progress total. A stop shuts the pool
// down: patches not started keep their flag clear; the caller checks the control afterwards.
void buildPatches(std::vector<Patch>& patches, std::vector<ArchiveIterator>& fullDownloads,
                  const std::string& installDir, int64_t totalBytes, protocol::Control& control,
                  protocol::Monitor& monitor);

// Decides one patch; fullDownloads changes only under mutex.
void doPatchwork(Patch& patch, const std::string& installDir, std::vector<ArchiveIterator>& fullDownloads,
                 PatchCalcAccumulator& accumulator, std::mutex& mutex, protocol::Control& control);

}  // namespace vel::services::downloader::patch
