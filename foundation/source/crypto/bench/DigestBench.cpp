// Throughput of each hash type over 1 MiB through the piecewise hashers, and the chunked file
// digests; SHA-3 next to the SDK's SHA-2 on the same input.
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/crypto/PiecewiseHasher.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace vel::foundation;

static void BM_HashBytes(benchmark::State& state) {
    const auto type = static_cast<HashType>(state.range(0));
    const std::vector<uint8_t> data(1 << 20, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(hashBytes(type, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_HashBytes)->DenseRange(0, 8);

static void BM_Crc32(benchmark::State& state) {
    const std::vector<uint8_t> data(1 << 20, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Crc32);

static void BM_Md5File(benchmark::State& state) {
    char path[] = "/tmp/digest-bench-XXXXXX";
    const int fd = mkstemp(path);
    const std::vector<char> data(8 << 20, 0x5a);
    FILE* file = fdopen(fd, "wb");
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
    for (auto _ : state) benchmark::DoNotOptimize(md5File(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    std::remove(path);
}
BENCHMARK(BM_Md5File);
