/*
 * Measures elapsed time on the monotonic clock and converts it to a chosen unit. A stopwatch holds
 * a stored total and a start tick, where a start tick of zero means it is stopped; readings add
 * the running span to the total and scale it by a cached factor. Factors and the cost of reading
 * the clock come from one process-wide Statics, built on first use. LimitStopwatch compares the
 * same clock with an absolute end tick. A table of runtime constants, also built on first use,
 * closes the code.
 */
#include <quarn/stdc/Stopwatch.h>

#include <atomic>
#include <bit>
#include <ctime>

namespace Quarn::StdC {
namespace {

constexpr uint64_t kTicksPerSecond = 1000000000;  // CLOCK_MONOTONIC counts nanoseconds

// The monotonic clock is not moved when the wall time is set, so the difference of two readings is
// a valid span.
uint64_t ReadTicks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Clock rates, factors and read overhead. Atomics because SetCPUFrequency may rewrite them
// while other threads read them.
struct Statics {
    std::atomic<uint64_t> stopwatchFrequency{0};
    std::atomic<uint64_t> cpuFrequency{0};
    std::atomic<uint64_t> overhead{0};
    std::atomic<float> stopwatchFactors[5] = {};
    std::atomic<float> cpuFactors[5] = {};

    Statics() {
        stopwatchFrequency = kTicksPerSecond;
        cpuFrequency = kTicksPerSecond;
        Compute();
    }

    static void FillFactors(std::atomic<float>* factors, uint64_t frequency) {
        float f = static_cast<float>(frequency);
        // The order must match the unit constants from kUnitsNanoseconds to kUnitsMinutes, because
        // FactorOf uses their offset as the index. At 1 GHz the first factor is exactly 1 and the
        // third is 1e-6.
        factors[0] = 1000000000.0f / f;
        factors[1] = 1000000.0f / f;
        factors[2] = 1000.0f / f;
        factors[3] = 1.0f / f;
        factors[4] = (1.0f / 60.0f) / f;
    }

    void Compute() {
        FillFactors(stopwatchFactors, stopwatchFrequency);
        FillFactors(cpuFactors, cpuFrequency);
        // The least of eight back-to-back pairs is kept, since an interrupted pair would make the
        // overhead look too large.
        uint64_t least = ~uint64_t(0);
        for (int i = 0; i < 8; ++i) {
            uint64_t a = ReadTicks();
            uint64_t b = ReadTicks();
            if (b - a < least) least = b - a;
        }
        overhead = least;
    }
};

Statics& GetStatics() {
    // A local static is initialised once even when threads race, and is ready for callers that run
    // during static initialisation.
    static Statics statics;
    return statics;
}

float FactorOf(const std::atomic<float>* factors, int units) {
    // Units outside the time range get factor 1, so their readings are plain ticks.
    return units >= Stopwatch::kUnitsNanoseconds && units <= Stopwatch::kUnitsMinutes
                   ? factors[units - Stopwatch::kUnitsNanoseconds].load(std::memory_order_relaxed)
                   : 1.0f;
}

// value / factor, rounded as the integer readings are; negative and NaN values give 0.
uint64_t UnitsToTicks(double value, float factor, double rounding) {
    // The rounding makes up for inexact float factors. 5 microseconds divided by the float nearest
    // 0.001 gives about 4999.9998, which would be cut to 4999 without it.
    double ticks = value / static_cast<double>(factor) + rounding;
    return ticks > 0 ? static_cast<uint64_t>(ticks) : 0;
}

constexpr float kRounding = 0.49999f;

}  // namespace

uint64_t TicksToNanoseconds(uint64_t ticks, uint64_t frequency) {
    if (frequency == 0) return 0;
    if (frequency == 1000000000) return ticks;
    // The product needs 128 bits, as 64 would overflow after about 18.4 billion ticks. Adding half
    // the frequency rounds to nearest: 2 ticks at 3 Hz give 666666667.
    unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * 1000000000u + frequency / 2;
    return static_cast<uint64_t>(scaled / frequency);
}

Stopwatch::Stopwatch(int units, bool startImmediately) {
    SetUnits(units);
    if (startImmediately) Start();
}

void Stopwatch::Start() {
    // A running watch keeps its start, and a stopped one resumes on top of its earlier total.
    if (!mnStartTime) mnStartTime = ReadTicks();
}

void Stopwatch::Stop() {
    if (!mnStartTime) return;
    // Must come before the start tick is cleared, because the running span is added only while
    // that tick is nonzero.
    mnTotalElapsedTime = GetElapsedCycles();
    mnStartTime = 0;
}

void Stopwatch::Restart() {
    mnTotalElapsedTime = 0;
    mnStartTime = ReadTicks();
}

void Stopwatch::SetUnits(int units) {
    mnUnits = units;
    mfStopwatchCyclesToUnitsCoefficient = GetUnitsPerStopwatchCycle(units);
}

uint64_t Stopwatch::GetElapsedCycles() const {
    uint64_t total = mnTotalElapsedTime;
    if (mnStartTime) {
        uint64_t span = ReadTicks() - mnStartTime;
        uint64_t overhead = GetStatics().overhead.load(std::memory_order_relaxed);
        // A span no longer than the overhead counts as 1 tick, as the unsigned subtraction would
        // otherwise wrap: span 20 with overhead 25 gives 1.
        total += span > overhead ? span - overhead : 1;
    }
    return total;
}

uint64_t Stopwatch::GetElapsedTime() const {
    // A coefficient of 0 stands for one not fetched yet.
    if (mfStopwatchCyclesToUnitsCoefficient == 0)
        mfStopwatchCyclesToUnitsCoefficient = GetUnitsPerStopwatchCycle(mnUnits);
    uint64_t ticks = GetElapsedCycles();
    float factor = mfStopwatchCyclesToUnitsCoefficient;
    if (factor == 1.0f) return ticks;
    if (mnUnits == kUnitsNanoseconds) return TicksToNanoseconds(ticks, GetStopwatchFrequency());
    // In double: a float product of a long span would round to a coarse step.
    return static_cast<uint64_t>(static_cast<double>(ticks) * factor + kRounding);
}

float Stopwatch::GetElapsedTimeFloat() const {
    if (mfStopwatchCyclesToUnitsCoefficient == 0)
        mfStopwatchCyclesToUnitsCoefficient = GetUnitsPerStopwatchCycle(mnUnits);
    return static_cast<float>(GetElapsedCycles()) * mfStopwatchCyclesToUnitsCoefficient;
}

void Stopwatch::SetElapsedTime(uint64_t value) {
    // A running watch starts a new span now, so the given value is where it continues from; a
    // stopped one stays stopped.
    if (mnStartTime) Restart();
    float factor = mfStopwatchCyclesToUnitsCoefficient;
    if (factor == 1.0f) mnTotalElapsedTime = value;
    else mnTotalElapsedTime = UnitsToTicks(static_cast<double>(value), factor, kRounding);
}

void Stopwatch::SetElapsedTimeFloat(float value) {
    if (mnStartTime) Restart();
    mnTotalElapsedTime = UnitsToTicks(value, mfStopwatchCyclesToUnitsCoefficient, 0);
}

uint64_t Stopwatch::GetStopwatchFrequency() { return GetStatics().stopwatchFrequency.load(std::memory_order_relaxed); }

uint64_t Stopwatch::GetCPUFrequency() { return GetStatics().cpuFrequency.load(std::memory_order_relaxed); }

void Stopwatch::SetCPUFrequency(uint64_t frequency) {
    Statics& statics = GetStatics();
    // Zero selects 2 GHz. Compute then refills both factor tables and measures the overhead again,
    // while the stopwatch frequency stays the same.
    statics.cpuFrequency = frequency ? frequency : 2000000000;
    statics.Compute();
}

float Stopwatch::GetUnitsPerStopwatchCycle(int units) { return FactorOf(GetStatics().stopwatchFactors, units); }

float Stopwatch::GetUnitsPerCPUCycle(int units) { return FactorOf(GetStatics().cpuFactors, units); }

uint64_t Stopwatch::GetStopwatchCycle() { return ReadTicks(); }

uint64_t Stopwatch::GetStopwatchOverhead() { return GetStatics().overhead.load(std::memory_order_relaxed); }

void LimitStopwatch::SetTimeLimit(uint64_t limit, bool startImmediately) {
    // The limit is converted with the units in force now, so a later SetUnits does not move the
    // end tick. The end also does not depend on whether the watch is running.
    mnEndTime = ReadTicks() + UnitsToTicks(static_cast<double>(limit), GetUnitsPerStopwatchCycle(mnUnits), 0);
    if (startImmediately) Start();
}

float LimitStopwatch::GetTimeRemaining() const {
    // Reading the unsigned difference as signed makes an expired limit negative: end 100 and now
    // 130 give -30.
    int64_t ticks = static_cast<int64_t>(mnEndTime - ReadTicks());
    return static_cast<float>(ticks) * GetUnitsPerStopwatchCycle(mnUnits);
}

const RuntimeConstants& GetRuntimeConstants() {
    static const RuntimeConstants constants = [] {
        RuntimeConstants c{};
        c.timeoutImmediate = {0, 0};
        c.timeoutNone = {2147483647, 2147483647};
        c.timeoutYield = {0, 0};
        // The same bits as ScanNaN gives for a positive sign.
        c.nan = std::bit_cast<double>(uint64_t(0x7FFFFFFFFFFFFFFF));
        // The low half comes first, so bit 63 of the second argument is the sign bit of the
        // 128-bit value.
        c.int128Min = Int128(uint64_t(0), uint64_t(1) << 63);
        c.int128Max = Int128(~uint64_t(0), ~uint64_t(0) >> 1);
        c.uint128Min = Uint128();
        c.uint128Max = Uint128(~uint64_t(0), ~uint64_t(0));
        return c;
    }();
    return constants;
}

}  // namespace Quarn::StdC
