// Stopwatches on the monotonic clock (ticks are CLOCK_MONOTONIC nanoseconds), reporting in a
// chosen unit, and the runtime's process-wide constants.
#pragma once

#include <quarn/stdc/Int128.h>

#include <cstdint>

namespace Quarn::StdC {

class Stopwatch {
public:
    enum Units {
        kUnitsCycles = 0,
        kUnitsCPUCycles = 1,
        kUnitsNanoseconds = 2,
        kUnitsMicroseconds = 3,
        kUnitsMilliseconds = 4,
        kUnitsSeconds = 5,
        kUnitsMinutes = 6,
    };

    explicit Stopwatch(int units = kUnitsCycles, bool startImmediately = false);

    // Starts when stopped; a running stopwatch keeps its start.
    void Start();
    // Adds the running span (at least one tick) to the total.
    void Stop();
    // Total 0, running from now.
    void Restart();
    bool IsRunning() const { return mnStartTime != 0; }

    int GetUnits() const { return mnUnits; }
    void SetUnits(int units);

    // Elapsed time rounded to the nearest unit.
    uint64_t GetElapsedTime() const;
    float GetElapsedTimeFloat() const;
    // A running stopwatch is restarted first; the value becomes the total.
    void SetElapsedTime(uint64_t value);
    void SetElapsedTimeFloat(float value);

    static uint64_t GetStopwatchFrequency();
    static uint64_t GetCPUFrequency();
    // 0 means 2000000000; both factor tables and the read overhead are computed again.
    static void SetCPUFrequency(uint64_t frequency);
    // The unit's factor (units per tick); 1 for units outside 2 to 6.
    static float GetUnitsPerStopwatchCycle(int units);
    static float GetUnitsPerCPUCycle(int units);
    // The clock's current tick value and the measured cost of one reading, in ticks.
    static uint64_t GetStopwatchCycle();
    static uint64_t GetStopwatchOverhead();

protected:
    // Accumulated ticks plus the running span.
    uint64_t GetElapsedCycles() const;

    uint64_t mnStartTime = 0;  // tick value when started, 0 while stopped
    uint64_t mnTotalElapsedTime = 0;
    int mnUnits = kUnitsCycles;
    mutable float mfStopwatchCyclesToUnitsCoefficient = 0;
};

class LimitStopwatch : public Stopwatch {
public:
    using Stopwatch::Stopwatch;

    // The limit is reached `limit` units from now; starts a stopped stopwatch when asked.
    void SetTimeLimit(uint64_t limit, bool startImmediately);
    // Units left until the limit; negative once it has passed.
    float GetTimeRemaining() const;

protected:
    uint64_t mnEndTime = 0;  // tick value at which the limit is reached
};

// Ticks at `frequency` per second in nanoseconds, rounded to the nearest, in integer
// arithmetic: a single-precision factor would move in steps of milliseconds after a day.
uint64_t TicksToNanoseconds(uint64_t ticks, uint64_t frequency);

// Values other parts of the runtime read, set up once on first use.
struct RuntimeConstants {
    struct Timeout {
        int64_t seconds;
        int64_t nanoseconds;
    };
    // Copies of the thread library's kTimeoutImmediate, kTimeoutNone and kTimeoutYield.
    Timeout timeoutImmediate;
    Timeout timeoutNone;
    Timeout timeoutYield;
    // The quiet NaN with every bit but the sign set (0x7FFFFFFFFFFFFFFF).
    double nan;
    Int128 int128Min;
    Int128 int128Max;
    Uint128 uint128Min;
    Uint128 uint128Max;
};

const RuntimeConstants& GetRuntimeConstants();

}  // namespace Quarn::StdC
