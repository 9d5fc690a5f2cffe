// The nanosecond clock against a clock_gettime call, and Strftime against glibc's strftime on
// the same time and format.
#include <quarn/stdc/DateTime.h>
#include <quarn/stdc/Int128.h>
#include <quarn/stdc/TimeFormat.h>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

void BM_GetTimeNanoseconds(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Quarn::StdC::GetTimeNanoseconds());
}

// The baseline for GetTimeNanoseconds: one realtime reading per turn, with ts handed to
// DoNotOptimize so the result counts as used.
void BM_ClockGettimeRealtime(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

// Both formatting benchmarks take their fields from this fixed time, and gmtime_r keeps the
// machine's time zone out of them.
tm SampleTime() {
    time_t t = 1709622489;  // 2024-03-05 07:08:09 UTC
    tm out{};
    gmtime_r(&t, &out);
    return out;
}

void BM_Strftime(benchmark::State& state) {
    tm t = SampleTime();
    // The text has 19 characters and a terminating zero, so 64 bytes hold it in full.
    char buffer[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(Quarn::StdC::Strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &t, nullptr));
}

void BM_GlibcStrftime(benchmark::State& state) {
    tm t = SampleTime();
    char buffer[64];
    for (auto _ : state) benchmark::DoNotOptimize(strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &t));
}

void BM_Int128Divide(benchmark::State& state) {
    Quarn::StdC::Int128 a(~uint64_t(0) / 3, uint64_t(12345)), b(uint64_t(1000000007));
    for (auto _ : state) benchmark::DoNotOptimize(a / b);
}

void BM_CompilerInt128Divide(benchmark::State& state) {
    // The dividend is wider than 64 bits: 12345 fills the upper half and 0x5555555555555555 the
    // lower.
    __int128 a = (__int128(12345) << 64) | (~uint64_t(0) / 3), b = 1000000007;
    for (auto _ : state) {
        // This makes the compiler treat a as changed, so the division is done anew instead of
        // being folded to a constant.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(a / b);
    }
}

}  // namespace

BENCHMARK(BM_GetTimeNanoseconds);
BENCHMARK(BM_ClockGettimeRealtime);
BENCHMARK(BM_Strftime);
BENCHMARK(BM_GlibcStrftime);
BENCHMARK(BM_Int128Divide);
BENCHMARK(BM_CompilerInt128Divide);
