// Snprintf of typical formats beside glibc's snprintf on the same arguments. Each ours/ benchmark
// also times glibc in place and reports the ratio as vs_glibc (below 1: ours is faster).
#include <quarn/stdc/Printf.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

struct Case {
    const char* name;
    int (*ours)(char*, size_t);
    int (*glibc)(char*, size_t);
};

#define QUARN_BENCH_CASE(NAME, ...)                                                       \
    Case {                                                                                \
        NAME, [](char* b, size_t n) { return Quarn::StdC::Snprintf(b, n, __VA_ARGS__); }, \
                [](char* b, size_t n) { return std::snprintf(b, n, __VA_ARGS__); }        \
    }

const Case kCases[] = {
        QUARN_BENCH_CASE("%d", "%d", 123456789),
        QUARN_BENCH_CASE("%s", "%s", "a typical short string"),
        QUARN_BENCH_CASE("%08x", "%08x", 0xBEEFu),
        QUARN_BENCH_CASE("%.3f", "%.3f", 3.14159265),
        QUARN_BENCH_CASE("mixed", "[%s] %5d items, %.2f%% done, id %016llx\n", "worker", 42, 73.25, 0x1234abcdULL),
};

double NanosPerCall(int (*f)(char*, size_t)) {
    char buf[256];
    constexpr int kCalls = 5000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        benchmark::DoNotOptimize(f(buf, sizeof buf));
        benchmark::ClobberMemory();
    }
    std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
    return d.count() / kCalls;
}

// Rounds of both in turn; the best round of each, so that a busy moment of the shared machine
// does not land on one side only.
double RatioToGlibc(const Case& c) {
    double ours = 1e300, glibc = 1e300;
    for (int round = 0; round < 20; ++round) {
        ours = std::min(ours, NanosPerCall(c.ours));
        glibc = std::min(glibc, NanosPerCall(c.glibc));
    }
    return ours / glibc;
}

void BM_Ours(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    state.SetLabel(c.name);
    char buf[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.ours(buf, sizeof buf));
        benchmark::ClobberMemory();
    }
    state.counters["vs_glibc"] = RatioToGlibc(c);
}

void BM_Glibc(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    state.SetLabel(c.name);
    char buf[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.glibc(buf, sizeof buf));
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_Ours)->DenseRange(0, 4);
BENCHMARK(BM_Glibc)->DenseRange(0, 4);
