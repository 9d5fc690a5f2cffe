// operator new and delete of the executables beside malloc and free, for the same sizes.
#include <vel/apps/backgroundService/allocation/Allocation.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

namespace {

void BM_OperatorNewDelete(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = ::operator new(size);
        benchmark::DoNotOptimize(p);
        ::operator delete(p);
    }
}

void BM_MallocFree(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void BM_NamedNewDelete(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = ::operator new(size, "QuarnBench", 0, 0, nullptr, 0);
        benchmark::DoNotOptimize(p);
        ::operator delete(p);
    }
}

}  // namespace

BENCHMARK(BM_OperatorNewDelete)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_NamedNewDelete)->Arg(16)->Arg(256)->Arg(4096);
