// An unmodified GL game, glxgears at 1280 x 800 with vsync off on an Xvfb of the run's own, in
// turns: alone; with libZel.so preloaded, the overlay hidden and no host; hidden with the
// stand-in host connected (Start and one window sent); shown. glxgears counts its frames over
// five seconds; each turn takes the first whole count after the state is reached. Counters: the
// game alone in frames per second, each state's frame time over the game alone's (medians of the
// rounds), and the machine's load average at the start. It prints; nothing is gated on it.
#include "../tools/tests/ZelHostSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using ZelHostTest::Process;

constexpr int kRounds = 3;
const char* const kFps = "^[0-9]+ frames in [0-9.]+ seconds = [0-9.]+ FPS$";

enum class Turn { Alone, Hidden, HiddenWithHost, Shown };

double FpsOf(const std::string& line) { return std::strtod(line.c_str() + line.rfind("= ") + 2, nullptr); }

// The first count glxgears printed wholly after `from` lines: the one after the next.
std::optional<double> NextWholeCount(Process& gears, size_t from) {
    size_t at = 0;
    if (!gears.waitFor(kFps, from, &at)) return std::nullopt;
    const auto line = gears.waitFor(kFps, at + 1);
    if (!line) return std::nullopt;
    return FpsOf(*line);
}

std::vector<std::string> GearsCommand(bool preloaded) {
    std::vector<std::string> command = {"/usr/bin/env", "vblank_mode=0", "MESA_SHADER_CACHE_DISABLE=true"};
    if (preloaded) command.push_back(ZelHostTest::PreloadOf(LIBZEL));
    command.insert(command.end(), {"glxgears", "-geometry", "1280x800"});
    return command;
}

std::optional<double> RunTurn(Turn turn, std::string& error) {
    std::unique_ptr<Process> host;
    if (turn == Turn::HiddenWithHost || turn == Turn::Shown) {
        host = std::make_unique<Process>(ZelHostTest::HostCommand({"--no-telemetry"}));
        if (!host->waitFor("^host: serving ")) {
            error = "the host: " + host->said();
            return std::nullopt;
        }
    }
    Process gears(GearsCommand(turn != Turn::Alone));
    if (host) {
        if (!host->waitFor("^host: connect id=")) {
            error = "glxgears did not connect: " + gears.said();
            return std::nullopt;
        }
        size_t from = host->count();
        host->send("show 1");
        if (turn == Turn::Shown) host->send("mode 1");
        const char* const reached = turn == Turn::Shown ? "^host: received id=[0-9]+ ZelMode on=1$"
                                                        : "^host: received id=[0-9]+ FrameConsumed ";
        size_t at = 0;
        bool up = host->waitFor(reached, from, &at).has_value();
        // Shown: the window's image taken too.
        if (up && turn == Turn::Shown) up = host->waitFor("^host: received id=[0-9]+ FrameConsumed ", from).has_value();
        if (!up) {
            error = "the overlay's state was not reached: " + host->said();
            return std::nullopt;
        }
    }
    const auto fps = NextWholeCount(gears, gears.count());
    if (!fps) error = "glxgears printed no count: " + gears.said();
    if (host) host->send("quit");
    return fps;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double LoadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

void BM_GlxgearsAloneAndUnderTheOverlay(benchmark::State& state) {
    for (const char* tool : {"Xvfb", "glxgears"}) {
        if (Quarn::Test::RunCommand({"/bin/sh", "-c", std::string("command -v ") + tool}).out.empty())
            return state.SkipWithError((std::string(tool) + " is missing (scripts/install-deps installs it)").c_str());
    }
    Process xvfb({"/bin/sh", "-c", "exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null"});
    const auto number = xvfb.waitFor("^[0-9]+$");
    if (!number) return state.SkipWithError("Xvfb did not start");
    Quarn::Test::ScopedEnv display("DISPLAY", ":" + *number);
    ZelHostTest::Environment environment;
    const double load = LoadAverage();

    for (auto _ : state) {
        // Each state beside the game alone of its own round: a busy machine changes between rounds.
        std::vector<double> alone, hidden, withHost, shown;
        for (int round = 0; round < kRounds; ++round) {
            double base = 0;
            for (Turn turn : {Turn::Alone, Turn::Hidden, Turn::HiddenWithHost, Turn::Shown}) {
                std::string error;
                const auto fps = RunTurn(turn, error);
                if (!fps || *fps <= 0) return state.SkipWithError(error.c_str());
                // Frame time over the game alone's: the inverse ratio of the counts.
                if (turn == Turn::Alone) alone.push_back(base = *fps);
                else
                    (turn == Turn::Hidden           ? hidden
                     : turn == Turn::HiddenWithHost ? withHost
                                                    : shown)
                            .push_back(base / *fps);
            }
        }
        state.counters["alone_fps"] = Median(alone);
        state.counters["hidden_over_alone"] = Median(hidden);
        state.counters["hidden_host_over_alone"] = Median(withHost);
        state.counters["shown_over_alone"] = Median(shown);
        state.counters["load_average"] = load;
    }
}
BENCHMARK(BM_GlxgearsAloneAndUnderTheOverlay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
