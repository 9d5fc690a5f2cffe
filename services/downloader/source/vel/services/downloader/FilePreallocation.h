#pragma once

// Creates every staged file of a normal update attempt at its final size before anything is
// downloaded or patched, so that a lack of disk space shows at once with the bytes still missing.
// The files are shared out to at most four "PreAllocFiles" threads through one index.

#include <vel/domain/model/installJobs/VolumeInfo.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/Protocol.h>
#include <vel/services/downloader/UpdateWorkSet.h>

#include <quarn/thread/Runnable.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace vel::services::downloader {

// A pool job: takes the next index of its phase's shared counter and runs fn on that item until
// the items are used up. Several runnables share one counter, so each item is taken once.
template <class Iterator, class Fn>
class SharedIndexRunnable : public Quarn::Thread::IRunnable {
public:
    SharedIndexRunnable(Iterator first, int64_t count, std::atomic<int64_t>* nextIndex, Fn& fn)
        : mFirst(first), mCount(count), mNextIndex(nextIndex), mFn(fn) {}

    intptr_t Run(void* = nullptr) override {
        for (int64_t index = mNextIndex->fetch_add(1); index < mCount; index = mNextIndex->fetch_add(1)) {
            mFn(*(mFirst + index));
        }
        return 0;
    }

private:
    Iterator mFirst;
    int64_t mCount;
    std::atomic<int64_t>* mNextIndex;
    Fn& mFn;
};

// Each staged file "<name>_DiP_Staged" below installPath at the entry's uncompressed size: first
// the patches that were not given up, then the whole downloads. allocated grows by the bytes
// reserved. The first failure is the result and the files after it are passed over; a DiskFull
// carries the bytes still needed, the volume's free space and what was allocated.
Result<void, DownloadError> preAllocateFiles(protocol::Monitor& monitor, const std::string& installPath,
                                             const UpdateWorkSet& workSet, uint64_t& allocated,
                                             const std::optional<domain::model::VolumeInfo>& device);

}  // namespace vel::services::downloader
