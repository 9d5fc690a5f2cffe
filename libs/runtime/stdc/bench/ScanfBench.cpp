// Sscanf of the version and map-line formats beside glibc's sscanf on the same texts. Each ours/
// benchmark also times glibc in place and reports the ratio as vs_glibc (below 1: ours is faster).
#include <quarn/stdc/Scanf.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

struct Case {
    const char* name;
    int (*ours)();
    int (*glibc)();
};

const char kVersion[] = "10.22.3.4815";
const char kMapLine[] = "7f3a2c00:0004b1 /usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30 7f3a2c1e4000";
const char kFrameLine[] = "#12 0x7f3a2c1e4a10 (libQuarnClient.so + 0x1e4a10)";

int VersionOurs() {
    int a, b, c, d, n1, n2, n3, n4;
    return Quarn::StdC::Sscanf(kVersion, "%d%n.%d%n.%d%n.%d%n", &a, &n1, &b, &n2, &c, &n3, &d, &n4);
}
int VersionGlibc() {
    int a, b, c, d, n1, n2, n3, n4;
    return std::sscanf(kVersion, "%d%n.%d%n.%d%n.%d%n", &a, &n1, &b, &n2, &c, &n3, &d, &n4);
}
int MapOurs() {
    unsigned a, b;
    char path[2049];
    unsigned long long base;
    return Quarn::StdC::Sscanf(kMapLine, "%x:%x %2048s %I64x", &a, &b, path, &base);
}
int MapGlibc() {
    unsigned a, b;
    char path[2049];
    unsigned long long base;
    return std::sscanf(kMapLine, "%x:%x %2048s %llx", &a, &b, path, &base);
}
int FrameOurs() {
    char image[512];
    unsigned long long offset;
    return Quarn::StdC::Sscanf(kFrameLine, "%*[^(] ( %511[^+] + %llx", image, &offset);
}
int FrameGlibc() {
    char image[512];
    unsigned long long offset;
    return std::sscanf(kFrameLine, "%*[^(] ( %511[^+] + %llx", image, &offset);
}

const Case kCases[] = {
        {"version", VersionOurs, VersionGlibc},
        {"map line", MapOurs, MapGlibc},
        {"frame line", FrameOurs, FrameGlibc},
};

double NanosPerCall(int (*f)()) {
    constexpr int kCalls = 5000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        benchmark::DoNotOptimize(f());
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

void BM_SscanfOurs(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    state.SetLabel(c.name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.ours());
        benchmark::ClobberMemory();
    }
    state.counters["vs_glibc"] = RatioToGlibc(c);
}

void BM_SscanfGlibc(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    state.SetLabel(c.name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.glibc());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_SscanfOurs)->DenseRange(0, 2);
BENCHMARK(BM_SscanfGlibc)->DenseRange(0, 2);
