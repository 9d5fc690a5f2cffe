// The destager's copy of a client tree beside coreutils' cp -a, on the same 5,000-file tree in one
// run; the ratio is what to read on a shared machine.

#include <vel/apps/destager/Destaging.h>

#include <quarn/test/TestKit.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

// Builds 50 folders of 100 files, so 5,000 files of 1,024 bytes. The fill letter follows the file
// number modulo 26, so f0 and f26 both hold 'a'.
void makeTree(const std::string& root) {
    Quarn::Test::RunCommand({"mkdir", "-p", root});
    for (int folder = 0; folder < 50; ++folder) {
        const std::string path = root + "/d" + std::to_string(folder);
        Quarn::Test::RunCommand({"mkdir", "-p", path});
        for (int file = 0; file < 100; ++file)
            Quarn::Test::WriteFile(path + "/f" + std::to_string(file),
                                   std::string(1024, static_cast<char>('a' + file % 26)));
    }
}

// The tree is made before the loop, outside the measured time. Both copies run in the same round
// from the same source, and the round number in the target names gives them fresh folders: cp -a
// into an existing folder would put the source inside it instead.
void BM_CopyFolderAgainstCp(benchmark::State& state) {
    Quarn::Test::TempDir dir{"quarn-copy-bench"};
    const std::string source = dir / "source";
    makeTree(source);
    using Clock = std::chrono::steady_clock;
    double ours = 0;
    double theirs = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string mine = dir / ("ours" + std::to_string(round));
        const std::string cp = dir / ("cp" + std::to_string(round));
        ++round;
        const auto start = Clock::now();
        const auto copied = vel::apps::destager::internal::copyFolder(source, mine);
        const auto middle = Clock::now();
        // This span includes starting the cp process, while copyFolder runs in this one.
        const auto peer = Quarn::Test::RunCommand({"cp", "-a", source, cp});
        const auto end = Clock::now();
        if (copied.code != 0 || !peer.ok()) state.SkipWithError("a copy failed");
        ours += std::chrono::duration<double, std::milli>(middle - start).count();
        theirs += std::chrono::duration<double, std::milli>(end - middle).count();
        state.PauseTiming();
        Quarn::Test::RunCommand({"rm", "-rf", mine, cp});
        state.ResumeTiming();
    }
    state.counters["copyFolder_ms"] = ours / round;
    state.counters["cp_a_ms"] = theirs / round;
    // Below 1 copyFolder was the faster: 300 ms against 400 ms gives 0.75.
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_CopyFolderAgainstCp)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
