// UTF-16 length and comparison scans (word at a time) against a unit-by-unit loop.
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times the library's UTF-16 length, comparison and UTF-8 conversion routines, with a plain loop
// as the reference for length. Text supplies strings with no zero unit before the terminator, so a
// length scan has to cover all n units.
std::u16string Text(size_t n) { return std::u16string(n, u'x'); }

size_t NaiveLength(const char16_t* s) {
    const char16_t* p = s;
    while (*p) ++p;
    return static_cast<size_t>(p - s);
}

void BM_Strlen16(benchmark::State& state) {
    std::u16string s = Text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Quarn::StdC::Strlen(s.c_str()));
}

void BM_NaiveLength16(benchmark::State& state) {
    std::u16string s = Text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(NaiveLength(s.c_str()));
}

void BM_Strcmp16(benchmark::State& state) {
    // Equal contents in separate storage, so no early difference ends the comparison.
    std::u16string a = Text(static_cast<size_t>(state.range(0))), b = a;
    for (auto _ : state) benchmark::DoNotOptimize(Quarn::StdC::Strcmp(a.c_str(), b.c_str()));
}

void BM_Utf8ToUtf16(benchmark::State& state) {
    std::string s;
    while (s.size() < static_cast<size_t>(state.range(0))) s += "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // One unit per UTF-8 byte plus the terminator is always enough: the 11-byte piece becomes 6
    // units.
    std::u16string out(s.size() + 1, u'\0');
    for (auto _ : state) benchmark::DoNotOptimize(Quarn::StdC::Strlcpy(out.data(), s.c_str(), out.size()));
    // Counts the real input length, which overshoots the argument: 94 pieces make 1034 bytes for
    // 1024.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

}  // namespace

BENCHMARK(BM_Strlen16)->Arg(16)->Arg(1024);
BENCHMARK(BM_NaiveLength16)->Arg(16)->Arg(1024);
BENCHMARK(BM_Strcmp16)->Arg(16)->Arg(1024);
BENCHMARK(BM_Utf8ToUtf16)->Arg(1024);
