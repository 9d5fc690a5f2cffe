#include <vel/services/downloader/JobQueue.h>

#include <utility>

namespace vel::services::downloader {

namespace {

// Whether next continues the run that last ends: both ungrouped (never a run, see takeJobs) or
// both in the same group range.
bool sameGroup(const DownloadJob& last, const DownloadJob& next) {
    if (last.groupSourceRange.has_value() != next.groupSourceRange.has_value()) {
        return false;
    }
    return !last.groupSourceRange || *last.groupSourceRange == *next.groupSourceRange;
}

}  // namespace

void JobQueue::takeJobs(JobBatch& batch) {
    if (!isExhausted(batch)) {
        return;
    }
    // A used-up batch that nextJob has not emptied yet would otherwise compare the queue's next
    // job with a job already run, and could hand out nothing while jobs are left.
    batch.entries.clear();
    batch.cursor = 0;

    std::lock_guard lock(mMutex);
    while (mNextIndex < mJobs.size()) {
        const DownloadJob& job = mJobs[mNextIndex];
        if (!batch.entries.empty() && !sameGroup(batch.entries.back().job, job)) {
            break;
        }
        batch.entries.push_back({static_cast<int64_t>(mNextIndex), job});
        ++mNextIndex;
        if (!job.groupSourceRange) {
            break;
        }
    }
}

std::optional<JobBatch::Entry> JobQueue::nextJob(JobBatch& batch) {
    if (batch.cursor < batch.entries.size()) {
        return std::move(batch.entries[batch.cursor++]);
    }
    if (!batch.entries.empty()) {
        batch.entries.clear();
        batch.cursor = 0;
    }
    return std::nullopt;
}

}  // namespace vel::services::downloader
