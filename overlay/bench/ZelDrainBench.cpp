// A backlog drained by a game's Xlib roads, alone and with libZel.so preloaded (no host, the
// overlay hidden): zel_drain_game queues 16,000 or 32,000 events of its own and takes them with
// XNextEvent, with XPending and XNextEvent, or with XPeekEvent and XNextEvent, on an Xvfb of the
// run's own. Counters per road: the median milliseconds of three runs alone and preloaded at each
// length, preloaded over alone at 32,000, and preloaded at 32,000 over 16,000 (about 2 when each
// call costs the same whatever the queue's length). It prints; nothing is gated on it.
#include "../tools/tests/ZelHostSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using ZelHostTest::Process;

constexpr int kRuns = 3;

std::optional<double> drainMs(const char* road, long count, bool preloaded, std::string& error) {
    std::vector<std::string> command = {"/usr/bin/env"};
    if (preloaded) command.push_back(ZelHostTest::PreloadOf(LIBZEL));
    command.insert(command.end(), {ZEL_DRAIN_GAME, road, std::to_string(count)});
    Process game(command);
    const auto line = game.waitFor("^drained [0-9]+ in [0-9.]+ ms$");
    if (!line || game.finish() != 0) {
        error = std::string(road) + (preloaded ? " preloaded: " : " alone: ") + game.said();
        return std::nullopt;
    }
    return std::strtod(line->c_str() + line->find(" in ") + 4, nullptr);
}

std::optional<double> medianMs(const char* road, long count, bool preloaded, std::string& error) {
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
        const auto ms = drainMs(road, count, preloaded, error);
        if (!ms) return std::nullopt;
        runs.push_back(*ms);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void BM_DrainABacklogAloneAndPreloaded(benchmark::State& state) {
    ZelHostTest::OwnXvfb xvfb;
    if (const char* error = xvfb.error()) return state.SkipWithError(error);
    ZelHostTest::Environment environment;

    for (auto _ : state) {
        for (const char* road : {"next", "pending", "peek"}) {
            double ms[2][2] = {};  // [preloaded][32,000]
            for (const bool preloaded : {false, true}) {
                for (const bool longer : {false, true}) {
                    std::string error;
                    const auto median = medianMs(road, longer ? 32000 : 16000, preloaded, error);
                    if (!median) return state.SkipWithError(error.c_str());
                    ms[preloaded][longer] = *median;
                }
            }
            const std::string name = road;
            state.counters[name + "_alone_16k_ms"] = ms[0][0];
            state.counters[name + "_alone_32k_ms"] = ms[0][1];
            state.counters[name + "_zel_16k_ms"] = ms[1][0];
            state.counters[name + "_zel_32k_ms"] = ms[1][1];
            state.counters[name + "_zel_over_alone_32k"] = ms[0][1] > 0 ? ms[1][1] / ms[0][1] : 0;
            state.counters[name + "_zel_32k_over_16k"] = ms[1][0] > 0 ? ms[1][1] / ms[1][0] : 0;
        }
    }
}
BENCHMARK(BM_DrainABacklogAloneAndPreloaded)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
