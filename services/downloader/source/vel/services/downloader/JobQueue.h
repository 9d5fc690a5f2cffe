#pragma once

// Hands the jobs of one download to its workers: one ungrouped job at a time, or the whole run of
// consecutive jobs that share one group source range, so a merged stream can read the group
// with one request.

#include <vel/services/downloader/DownloadTypes.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vel::services::downloader {

// One per worker, owned and used by that worker only.
struct JobBatch {
    struct Entry {
        int64_t jobIndex = 0;  // in the queue's job list
        DownloadJob job;
    };

    std::vector<Entry> entries;  // what the worker took last
    size_t cursor = 0;           // the next entry to run
    int workerIndex = 0;
};

// One per download call, shared by its workers.
class JobQueue {
public:
    explicit JobQueue(std::vector<DownloadJob> jobs) : mJobs(std::move(jobs)) {}

    // Refills an exhausted batch under the queue's lock; leaves any other batch alone. The batch
    // stays empty once every job was handed out.
    void takeJobs(JobBatch& batch);
    // The batch's next entry (moved out); nothing once the batch is used up, which also empties it.
    std::optional<JobBatch::Entry> nextJob(JobBatch& batch);
    bool isExhausted(const JobBatch& batch) const { return batch.cursor >= batch.entries.size(); }

private:
    const std::vector<DownloadJob> mJobs;
    std::mutex mMutex;
    size_t mNextIndex = 0;  // the first job not handed out; guarded by mMutex
};

}  // namespace vel::services::downloader
