#pragma once

// Paces the bytes the HTTP streams of one source controller hand to the workers so that together
// they stay near a target rate. Each worker has a budget that refills with the time elapsed, at
// its share of the target, capped at 60 ms worth; every 4 s or more the delivered rate is measured
// and an extra of up to twice the target makes up for a shortfall. A target of 0 (the initial
// state) throttles nothing. Every operation may be called from any worker thread at once.

#include <vel/foundation/utilities/Clock.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vel::services::downloader {

// Makes a timer that has not been started.
using BuildTimerFn = std::function<std::unique_ptr<foundation::SimpleTimer>()>;

// Plain monotonic stopwatches; the HTTP source controllers use it for both timer roles.
extern const BuildTimerFn kDefaultBuildTimerFn;

class StreamThrottler {
public:
    // An empty factory is reported; an empty rate-timer factory then throws std::bad_function_call.
    StreamThrottler(BuildTimerFn buildWorkerBudgetTimerFn, BuildTimerFn buildRateUpdateTimerFn);
    StreamThrottler(const StreamThrottler&) = delete;
    StreamThrottler& operator=(const StreamThrottler&) = delete;

    // Bytes per second, 0 for unlimited; a negative rate is reported and changes nothing.
    void setMaxSourceRateBps(int64_t targetDownloadRateBps);
    // The bytes the worker may read now, at most desiredSize; 0 when its budget is spent.
    int64_t getChunkSize(int workerIndex, int64_t desiredSize);
    // After each grant: bytesRead of the granted bytes were read; the rest goes back to the budget.
    void onBytesRead(int workerIndex, int64_t grantedBytes, int64_t bytesRead);
    // The worker ended: the others share the target from now on.
    void releaseWorker(int workerIndex);
    // The per-worker budget cap, which the streams use as their receive buffer size; 0 unlimited.
    int64_t getBufferSize() const { return mBufferSize.load(std::memory_order_relaxed); }

private:
    struct WorkerContext {
        std::unique_ptr<foundation::SimpleTimer> intervalTimer;  // since the worker's last refill
        int64_t budget = 0;
    };

    // All three: the caller holds mMutex.
    void configure();
    void updateRate();
    WorkerContext& getWorkerContext(int workerIndex);
    int64_t shareDivisor() const;

    // Guards every field below except the atomic ones.
    std::mutex mMutex;
    const BuildTimerFn kBuildWorkerBudgetTimerFn;
    const BuildTimerFn kBuildRateUpdateTimerFn;
    // Written under mMutex, read without it on the unlimited paths.
    std::atomic<int64_t> mTargetRateBps{0};
    std::unordered_map<int32_t, WorkerContext> mWorkerContexts;
    int64_t mRateExtra = 0;
    int64_t mMaxRateExtra = 0;
    // Written under mMutex, read without it by getBufferSize: a value one update old only delays
    // a receive-buffer change by one read.
    std::atomic<int64_t> mBufferSize{0};
    std::unique_ptr<foundation::SimpleTimer> mRateUpdateTimer;  // the current rate window
    // Added to without mMutex, exchanged under it.
    std::atomic<int64_t> mBytesReadSinceUpdate{0};
};

}  // namespace vel::services::downloader
