#include <vel/services/downloader/StreamThrottler.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace vel::services::downloader {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// The budget cap and the most one refill earns: 60 ms worth of a worker's share.
constexpr int64_t kMaxRefillMicros = 60000;
// A worker is refilled once 5 ms have passed since its last refill.
constexpr int64_t kRefillAfterNanos = 4999999;
constexpr int64_t kRateWindowNanos = 4000000000;

// Products of rates and times are taken in 128 bits so that a huge target saturates instead of
// overflowing; the division truncates toward zero like the 64-bit one.
int64_t saturate(__int128 value) {
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::clamp(value, kMin, kMax));
}

int64_t mulDiv(int64_t a, int64_t b, int64_t divisor) { return saturate(static_cast<__int128>(a) * b / divisor); }

int64_t elapsedNanos(const foundation::SimpleTimer& timer) { return static_cast<int64_t>(timer.elapsed().count()); }

}  // namespace

const BuildTimerFn kDefaultBuildTimerFn = [] { return std::make_unique<foundation::SimpleTimer>(); };

StreamThrottler::StreamThrottler(BuildTimerFn buildWorkerBudgetTimerFn, BuildTimerFn buildRateUpdateTimerFn)
    : kBuildWorkerBudgetTimerFn(std::move(buildWorkerBudgetTimerFn)),
      kBuildRateUpdateTimerFn(std::move(buildRateUpdateTimerFn)) {
    VEL_ASSERT(Error, kBuildWorkerBudgetTimerFn);
    VEL_ASSERT(Error, kBuildRateUpdateTimerFn);
    mRateUpdateTimer = kBuildRateUpdateTimerFn();
    VEL_ASSERT(Error, mRateUpdateTimer);
}

int64_t StreamThrottler::shareDivisor() const {
    const auto workers = static_cast<int64_t>(mWorkerContexts.size());
    return workers >= 2 ? kMicrosPerSecond * workers : kMicrosPerSecond;
}

void StreamThrottler::setMaxSourceRateBps(int64_t targetDownloadRateBps) {
    if (!VEL_VERIFY(Error, targetDownloadRateBps >= 0, "Negative rate value is not allowed")) return;
    std::lock_guard lock(mMutex);
    VEL_LOG(INFO, "Setting target download rate to [{}] Bps", targetDownloadRateBps);
    mTargetRateBps.store(targetDownloadRateBps);
    configure();
}

void StreamThrottler::configure() {
    VEL_LOG(DEBUG, "configure");
    const int64_t target = mTargetRateBps.load();
    mBufferSize.store(mulDiv(target, kMaxRefillMicros, shareDivisor()), std::memory_order_relaxed);
    mRateExtra = 0;
    mMaxRateExtra = saturate(static_cast<__int128>(target) * 2);
    mBytesReadSinceUpdate.store(0);
    // A null timer was reported at construction; without it the rate is never corrected.
    if (mRateUpdateTimer) mRateUpdateTimer->start();
}

int64_t StreamThrottler::getChunkSize(int workerIndex, int64_t desiredSize) {
    if (!VEL_VERIFY(Error, desiredSize >= 0, "Negative desired chunk size value is not allowed")) return 0;
    if (desiredSize == 0) return 0;
    // The unlimited path: no lock, no context, no allocation.
    if (mTargetRateBps.load(std::memory_order_relaxed) <= 0) return desiredSize;

    std::lock_guard lock(mMutex);
    updateRate();
    WorkerContext& context = getWorkerContext(workerIndex);
    if (context.intervalTimer) {
        const int64_t elapsed = elapsedNanos(*context.intervalTimer);
        if (elapsed > kRefillAfterNanos) {
            context.intervalTimer->start();
            const int64_t micros = std::min<int64_t>(elapsed / 1000, kMaxRefillMicros);
            const int64_t rate = saturate(static_cast<__int128>(mTargetRateBps.load()) + mRateExtra);
            const int64_t earned = mulDiv(micros, rate, shareDivisor());
            context.budget = std::min(saturate(static_cast<__int128>(std::max<int64_t>(context.budget, 0)) + earned),
                                      mBufferSize.load(std::memory_order_relaxed));
        }
    }
    if (context.budget <= 0) return 0;
    const int64_t granted = std::min(desiredSize, context.budget);
    context.budget -= granted;
    return granted;
}

void StreamThrottler::onBytesRead(int workerIndex, int64_t grantedBytes, int64_t bytesRead) {
    VEL_ASSERT(Error, bytesRead >= 0 && bytesRead <= grantedBytes, "Read size must be within the granted chunk");
    if (mTargetRateBps.load(std::memory_order_relaxed) <= 0) return;
    if (bytesRead > 0) mBytesReadSinceUpdate.fetch_add(bytesRead);
    const int64_t leftOver = saturate(static_cast<__int128>(grantedBytes) - bytesRead);
    if (leftOver == 0) return;

    std::lock_guard lock(mMutex);
    const auto found = mWorkerContexts.find(workerIndex);
    if (found == mWorkerContexts.end() || mTargetRateBps.load() <= 0) return;
    int64_t& budget = found->second.budget;
    // Never above the cap; a read beyond the grant (a negative left-over) is taken from the budget.
    const int64_t room = std::max<int64_t>(mBufferSize.load(std::memory_order_relaxed) - budget, 0);
    budget = saturate(static_cast<__int128>(budget) + std::min(room, leftOver));
}

void StreamThrottler::updateRate() {
    if (!mRateUpdateTimer) return;
    const int64_t elapsed = elapsedNanos(*mRateUpdateTimer);
    if (elapsed <= 999) {
        // The window never started: it starts now.
        mBytesReadSinceUpdate.store(0);
        mRateUpdateTimer->start();
        return;
    }
    if (elapsed < kRateWindowNanos) return;
    const int64_t bytes = mBytesReadSinceUpdate.exchange(0);
    mRateUpdateTimer->start();
    const int64_t measured = mulDiv(bytes, kMicrosPerSecond, elapsed / 1000);
    const int64_t adjustment = saturate((static_cast<__int128>(mTargetRateBps.load()) - measured) / 4);
    mRateExtra =
            std::min(std::max<int64_t>(saturate(static_cast<__int128>(mRateExtra) + adjustment), 0), mMaxRateExtra);
    VEL_LOG(DEBUG, "rate=[{}] B/s, rate-extra=[{}], rate-adjustment=[{}], buffer-size=[{}]", measured, mRateExtra,
            adjustment, mBufferSize.load(std::memory_order_relaxed));
}

StreamThrottler::WorkerContext& StreamThrottler::getWorkerContext(int workerIndex) {
    if (const auto found = mWorkerContexts.find(workerIndex); found != mWorkerContexts.end()) return found->second;
    // An empty factory throws std::bad_function_call here, before anything changed.
    std::unique_ptr<foundation::SimpleTimer> timer = kBuildWorkerBudgetTimerFn();
    const auto result = mWorkerContexts.emplace(workerIndex, WorkerContext{std::move(timer), 0}).first;
    VEL_ASSERT(Error, result->second.intervalTimer);
    if (result->second.intervalTimer) result->second.intervalTimer->start();
    // A new worker changes every worker's share and the buffer size.
    configure();
    return result->second;
}

void StreamThrottler::releaseWorker(int workerIndex) {
    std::lock_guard lock(mMutex);
    if (mWorkerContexts.erase(workerIndex) > 0) configure();
}

}  // namespace vel::services::downloader
