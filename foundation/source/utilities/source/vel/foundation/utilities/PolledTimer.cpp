/*
 * Compares a stored deadline with the time source on each poll. start, restart and stop only move
 * the deadline; the callback runs from poll alone.
 */
#include <vel/foundation/utilities/PolledTimer.h>

#include <utility>

namespace vel::foundation {

PolledTimer::PolledTimer()
    : PolledTimer([] { return SteadyTimePoint(std::chrono::steady_clock::now().time_since_epoch()); }) {}

PolledTimer::PolledTimer(TimeSource now) : mNow(std::move(now)) {}

SteadyTimePoint PolledTimer::deadlineFromNow() const {
    if (mIntervalMs < 0) return kNever;
    return mNow() + std::chrono::milliseconds(mIntervalMs);
}

void PolledTimer::start(int64_t intervalMs, std::function<void()> callback) {
    start(intervalMs, std::move(callback), false);
}

void PolledTimer::start(int64_t intervalMs, std::function<void()> callback, bool singleShot) {
    mIntervalMs = intervalMs;
    mSingleShot = singleShot;
    mPending = std::move(callback);
    mDeadline = deadlineFromNow();
}

void PolledTimer::restart() { mDeadline = deadlineFromNow(); }

void PolledTimer::stop() { mDeadline = kNever; }

void PolledTimer::poll() {
    if (mDeadline == kNever || mNow() < mDeadline) return;
    if (mPending) mCallback = std::exchange(mPending, nullptr);
    // Set before the callback runs, so that a stop or start made inside it is not overwritten. The
    // interval counts from this poll: 100 ms due at 1000 but polled at 1030 fires next at 1130.
    mDeadline = mSingleShot ? kNever : deadlineFromNow();
    // The callback may restart or stop this timer; run a copy.
    if (auto callback = mCallback) callback();
}

}  // namespace vel::foundation
