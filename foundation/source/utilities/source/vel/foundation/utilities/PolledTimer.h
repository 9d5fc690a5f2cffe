#pragma once

// A timer without a thread of its own: the owner calls poll() (from its tick), and the callback
// runs there once the deadline has passed. One owner thread; nothing here locks.

#include <vel/foundation/utilities/Clock.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace vel::foundation {

class PolledTimer {
public:
    // Reads the steady clock; tests hand in their own.
    using TimeSource = std::function<SteadyTimePoint()>;

    PolledTimer();
    explicit PolledTimer(TimeSource now);

    // Arms the timer interval milliseconds from now; a negative interval never fires. The first
    // form repeats.
    void start(int64_t intervalMs, std::function<void()> callback);
    void start(int64_t intervalMs, std::function<void()> callback, bool singleShot);
    // Arms again from the stored interval.
    void restart();
    void stop();
    // Runs the callback when the deadline has passed; a repeating timer re-arms first.
    void poll();

    bool isArmed() const { return mDeadline != kNever; }
    int64_t interval() const { return mIntervalMs; }

private:
    static constexpr SteadyTimePoint kNever = SteadyTimePoint::max();
    SteadyTimePoint deadlineFromNow() const;

    TimeSource mNow;
    SteadyTimePoint mDeadline = kNever;
    int64_t mIntervalMs = -1;
    bool mSingleShot = false;
    std::function<void()> mCallback;
    std::function<void()> mPending;
};

}  // namespace vel::foundation
