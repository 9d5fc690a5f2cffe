#pragma once

// The overlay's clock (CLOCK_MONOTONIC, nanoseconds of up time) and an interval timer on it.

#include <cstdint>

namespace AmbrelZel {

// Nanoseconds of the system's up time.
uint64_t UptimeNanoseconds();
// Test seam: replaces the clock (null: CLOCK_MONOTONIC again).
using UptimeSource = uint64_t (*)();
void SetUptimeSource(UptimeSource source);

// The time since the previous Update, in milliseconds and microseconds.
class IntervalKeeper {
public:
    IntervalKeeper() : mLast(UptimeNanoseconds()) {}

    void Update() {
        const uint64_t now = UptimeNanoseconds();
        const uint64_t micros = (now - mLast) / 1000;
        mLastIntervalUs = static_cast<float>(micros);
        mLastIntervalMs = mLastIntervalUs / 1000.0f;
        mLast = now;
    }
    float lastIntervalMs() const { return mLastIntervalMs; }
    float lastIntervalUs() const { return mLastIntervalUs; }

private:
    uint64_t mLast;
    float mLastIntervalMs = 0;
    float mLastIntervalUs = 0;
};

}  // namespace AmbrelZel
