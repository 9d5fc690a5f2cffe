// Our memory primitives beside glibc's on the same buffers.
#include <quarn/stdc/Memory.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace Quarn::StdC;

namespace {

// Times the library's memory fill, search, compare and check routines, with glibc's memset,
// memchr, memmem and memcmp as reference rows. Sizes gives the benchmarks their lengths, and a
// body reads its length back through state.range(0). Buffers are built before the timed loop, so
// allocation and setup stay out of the result. After the loop, Done turns the iteration count into
// throughput.
constexpr int64_t kSizes[] = {64, 4096, 1 << 20};

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) b->Arg(size);
}

// Must run after the loop, when the iteration count is final: 10 iterations at 4096 report 40960
// bytes.
void Done(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0)); }

void BM_Memfill32(benchmark::State& state) {
    // The spare byte leaves room to start the fill at offset 1, off 4-byte alignment, without
    // running past the end.
    std::vector<uint8_t> buffer(size_t(state.range(0)) + 1);
    for (auto _ : state) {
        Memfill32(buffer.data() + 1, 0x01020304u, size_t(state.range(0)));
        // Makes the compiler treat the stored bytes as observed, since nothing here reads the
        // buffer.
        benchmark::ClobberMemory();
    }
    Done(state);
}
void BM_MemfillAny5(benchmark::State& state) {
    std::vector<uint8_t> buffer(size_t(state.range(0)));
    for (auto _ : state) {
        // No size is a multiple of 5, so the last copy of the pattern is cut short: 64 bytes hold
        // 12 copies and 4 bytes.
        MemfillAny(buffer.data(), "abcde", 5, buffer.size());
        benchmark::ClobberMemory();
    }
    Done(state);
}
void BM_GlibcMemset(benchmark::State& state) {
    // Same offset of 1 as BM_Memfill32, so the two rows fill equally placed ranges.
    std::vector<uint8_t> buffer(size_t(state.range(0)) + 1);
    for (auto _ : state) {
        std::memset(buffer.data() + 1, 0x5A, size_t(state.range(0)));
        benchmark::ClobberMemory();
    }
    Done(state);
}

// The byte sought sits last, so the whole buffer is read.
void BM_Memchr(benchmark::State& state) {
    std::vector<char> buffer(size_t(state.range(0)), 'a');
    buffer.back() = 'z';
    for (auto _ : state) benchmark::DoNotOptimize(Memchr(buffer.data(), 'z', buffer.size()));
    Done(state);
}
void BM_GlibcMemchr(benchmark::State& state) {
    std::vector<char> buffer(size_t(state.range(0)), 'a');
    buffer.back() = 'z';
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(buffer.data(), 'z', buffer.size()));
    Done(state);
}

// A needle whose first byte is common: the search has to test many candidates.
std::vector<char> Haystack(size_t size) {
    std::vector<char> h(size);
    // Filler after an 'n' runs through 'a' to 'e'. At i = 28 it gives "nea", which matches two
    // bytes of the needle and fails on the third.
    for (size_t i = 0; i < size; ++i) h[i] = i % 7 == 0 ? 'n' : 'a' + char(i % 5);
    // The only full match ends the buffer, so size must be at least 8.
    std::memcpy(h.data() + size - 8, "needle!!", 8);
    return h;
}
void BM_Memmem(benchmark::State& state) {
    std::vector<char> h = Haystack(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Memmem(h.data(), h.size(), "needle!!", 8));
    Done(state);
}
void BM_GlibcMemmem(benchmark::State& state) {
    std::vector<char> h = Haystack(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(memmem(h.data(), h.size(), "needle!!", 8));
    Done(state);
}

// Equal buffers: every comparison reads all bytes.
void BM_Memcmp(benchmark::State& state) {
    // b is a copy with its own storage, so two distinct ranges are compared.
    std::vector<uint8_t> a(size_t(state.range(0)), 7), b = a;
    for (auto _ : state) benchmark::DoNotOptimize(Memcmp(a.data(), b.data(), a.size()));
    Done(state);
}
void BM_MemcmpConstantTime(benchmark::State& state) {
    std::vector<uint8_t> a(size_t(state.range(0)), 7), b = a;
    for (auto _ : state) benchmark::DoNotOptimize(MemcmpConstantTime(a.data(), b.data(), a.size()));
    Done(state);
}
void BM_MemequalConstantTime(benchmark::State& state) {
    std::vector<uint8_t> a(size_t(state.range(0)), 7), b = a;
    for (auto _ : state) benchmark::DoNotOptimize(MemequalConstantTime(a.data(), b.data(), a.size()));
    Done(state);
}
void BM_GlibcMemcmp(benchmark::State& state) {
    std::vector<uint8_t> a(size_t(state.range(0)), 7), b = a;
    for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    Done(state);
}
void BM_Memcheck8(benchmark::State& state) {
    // Filled with the same value that is passed to the check, so no byte differs.
    std::vector<uint8_t> a(size_t(state.range(0)), 0);
    for (auto _ : state) benchmark::DoNotOptimize(Memcheck8(a.data(), 0, a.size()));
    Done(state);
}

}  // namespace

// Apply(Sizes) is required on these rows, because the bodies read state.range(0).
BENCHMARK(BM_Memfill32)->Apply(Sizes);
BENCHMARK(BM_MemfillAny5)->Apply(Sizes);
BENCHMARK(BM_GlibcMemset)->Apply(Sizes);
BENCHMARK(BM_Memchr)->Apply(Sizes);
BENCHMARK(BM_GlibcMemchr)->Apply(Sizes);
BENCHMARK(BM_Memmem)->Apply(Sizes);
BENCHMARK(BM_GlibcMemmem)->Apply(Sizes);
BENCHMARK(BM_Memcmp)->Apply(Sizes);
BENCHMARK(BM_MemcmpConstantTime)->Apply(Sizes);
BENCHMARK(BM_MemequalConstantTime)->Apply(Sizes);
BENCHMARK(BM_GlibcMemcmp)->Apply(Sizes);
BENCHMARK(BM_Memcheck8)->Apply(Sizes);
