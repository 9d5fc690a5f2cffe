#include <quarn/test/TestAllocator.h>
#include <quarn/xml/XmlReader.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// 40,000 nested elements, each declaring a prefix of its own and using the
// outermost one, against the same nesting without declarations: a look-up
// that walked every declaration in scope made the first quadratic.
std::string Nested(bool declare) {
    constexpr int kDepth = 40000;
    std::string doc;
    for (int i = 0; i < kDepth; ++i) {
        const std::string p = "p" + std::to_string(i);
        doc += declare ? "<p0:e xmlns:" + p + "='urn:" + p + "'>" : "<e>";
    }
    for (int i = 0; i < kDepth; ++i) doc += declare ? "</p0:e>" : "</e>";
    return doc;
}

void Read(benchmark::State& state, bool declare) {
    const std::string doc = Nested(declare);
    Quarn::Test::TestAllocator allocator;
    for (auto _ : state) {
        Quarn::XML::XmlReader reader(&allocator);
        reader.AddInputBuffer(doc.data(), doc.size(), Quarn::XML::kEncodingUTF8);
        int elements = 0;
        while (reader.Read()) elements += reader.GetNodeType() == Quarn::XML::XmlReader::kNodeElementStart;
        benchmark::DoNotOptimize(elements);
        if (elements != 40000 || reader.GetResult() != 0) state.SkipWithError("the document did not read whole");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_NestedWithoutDeclarations(benchmark::State& state) { Read(state, false); }
void BM_NestedEachDeclaringAPrefix(benchmark::State& state) { Read(state, true); }

BENCHMARK(BM_NestedWithoutDeclarations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedEachDeclaringAPrefix)->Unit(benchmark::kMillisecond);

}  // namespace
