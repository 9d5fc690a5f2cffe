#pragma once

// A stopwatch that sums the lengths of several running intervals: the closed ones are held, the
// open one can be read without stopping. A plain value for one owner thread at a time; the time
// source is called on the caller's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vel::foundation {

// Signed nanoseconds.
using HighResolutionTimeSpan = std::chrono::duration<int64_t, std::nano>;

class AccumulatingTimer {
public:
    using TimeSource = std::function<std::chrono::nanoseconds()>;

    // The steady clock.
    AccumulatingTimer();
    // An empty source is reported (ERROR) and replaced by the steady clock.
    explicit AccumulatingTimer(TimeSource source);

    // Does nothing while running: the first start stays.
    void start();
    // Adds the open interval (nothing when the source went backwards) and stops.
    void stop();
    // Zero, stopped.
    void reset();

    // The closed intervals only.
    HighResolutionTimeSpan elapsed() const { return mAccumulated; }
    // The closed intervals and the open one; a reading before the start is reported (WARN) and
    // adds nothing, and the start stays for later readings.
    HighResolutionTimeSpan elapsedIncludingCurrent() const;

private:
    TimeSource mSource;
    std::optional<std::chrono::nanoseconds> mStart;  // engaged while running
    HighResolutionTimeSpan mAccumulated{0};
};

}  // namespace vel::foundation
