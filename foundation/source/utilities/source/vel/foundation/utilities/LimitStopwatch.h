#pragma once

// A rate limit on a clock: the interval, and the earliest time the next report may go out, both
// in nanoseconds of the clock's epoch. The owner reads and writes both itself. The next allowed
// time is atomic: a reporting thread moves it on while the owner's queue resets it for a new run.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vel::foundation {

template <class ClockT>
struct LimitStopwatch {
    using Clock = ClockT;

    explicit LimitStopwatch(std::chrono::nanoseconds interval, int64_t nextAllowedTime = 0)
        : intervalNs(interval.count()), nextAllowedTimeNs(nextAllowedTime) {}

    // The clock's now in the record's unit.
    static int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    const int64_t intervalNs;
    std::atomic<int64_t> nextAllowedTimeNs;
};

}  // namespace vel::foundation
