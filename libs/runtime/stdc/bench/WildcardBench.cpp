// A pattern of many stars against a string that almost matches, beside glibc's fnmatch.
#include <quarn/stdc/Wildcard.h>

#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <string>

namespace {

const std::string kText(40, 'a');
const char* const kPattern = "a*a*a*a*a*a*a*a*a*b";

void BM_MatchWildcard(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Quarn::StdC::MatchWildcard(kText.c_str(), kPattern, true));
}

void BM_GlibcFnmatch(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fnmatch(kPattern, kText.c_str(), 0));
}

BENCHMARK(BM_MatchWildcard);
BENCHMARK(BM_GlibcFnmatch);

}  // namespace
