/*
 * Sums running intervals from a replaceable nanosecond source: start() stores a reading, stop()
 * folds the difference into the total, and readings in between leave both untouched. An engaged
 * mStart is what marks the timer as running.
 */
#include <vel/foundation/utilities/AccumulatingTimer.h>

#include <vel/services/logging/Log.h>

#include <utility>

namespace vel::foundation {
namespace {

std::chrono::nanoseconds steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

AccumulatingTimer::AccumulatingTimer() : mSource(&steadyNow) {}

AccumulatingTimer::AccumulatingTimer(TimeSource source) : mSource(std::move(source)) {
    if (!mSource) {
        VEL_LOG(ERROR, "No time source supplied for the accumulating timer; using the default clock");
        mSource = &steadyNow;
    }
}

void AccumulatingTimer::start() {
    if (mStart) return;
    mStart = mSource();
}

void AccumulatingTimer::stop() {
    if (!mStart) return;
    // Must come before mStart is cleared, or the open interval would be lost. With 5 ns held, a
    // start at 100 and a reading of 130, the total becomes 35 ns.
    mAccumulated = elapsedIncludingCurrent();
    mStart.reset();
}

void AccumulatingTimer::reset() {
    mAccumulated = HighResolutionTimeSpan{0};
    mStart.reset();
}

HighResolutionTimeSpan AccumulatingTimer::elapsedIncludingCurrent() const {
    if (!mStart) return mAccumulated;
    const std::chrono::nanoseconds delta = mSource() - *mStart;
    if (delta.count() < 0) {
        VEL_LOG(WARN, "The accumulating timer time source moved backwards; ignoring the sample");
        return mAccumulated;
    }
    return mAccumulated + delta;
}

}  // namespace vel::foundation
