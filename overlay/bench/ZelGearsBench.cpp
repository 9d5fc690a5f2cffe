// An unmodified GL game, glxgears at 1280 x 800 with vsync off on an Xvfb of the run's own, in
// turns: alone; with libZel.so preloaded, the overlay hidden and no host; hidden with the
// stand-in host connected (Start and one window sent); shown. glxgears counts its frames over
// five seconds; each turn takes the first whole count after the state is reached. Counters: the
// game alone in frames per second, each state's frame time over the game alone's (medians of the
// rounds), the same for the processor time per frame of the game and the server together, and
// the machine's load average at the start. It prints; nothing is gated on it.
#include "../tools/tests/ZelHostSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ZelHostTest::Process;

constexpr int kRounds = 3;
const char* const kFps = "^[0-9]+ frames in [0-9.]+ seconds = [0-9.]+ FPS$";

enum class Turn { Alone, Hidden, HiddenWithHost, Shown };

double FpsOf(const std::string& line) { return std::strtod(line.c_str() + line.rfind("= ") + 2, nullptr); }

// User and system time of all the process's threads, in clock ticks.
double CpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis, from the state (the third) on.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::strtod(field.c_str(), nullptr);
        if (i == 15) system = std::strtod(field.c_str(), nullptr);
    }
    return user + system;
}

struct Count {
    double fps = 0;
    // The game's and the X server's processor time per frame, in clock ticks.
    double cpuPerFrame = 0;
};

// The first count glxgears printed wholly after `from` lines (the one after the next) with the
// processor time the game and the server spent meanwhile.
std::optional<Count> NextWholeCount(Process& gears, pid_t server, size_t from) {
    size_t at = 0;
    if (!gears.waitFor(kFps, from, &at)) return std::nullopt;
    const double before = CpuTicks(gears.pid()) + CpuTicks(server);
    const auto line = gears.waitFor(kFps, at + 1);
    if (!line) return std::nullopt;
    const double after = CpuTicks(gears.pid()) + CpuTicks(server);
    Count count;
    count.fps = FpsOf(*line);
    const double frames = std::strtod(line->c_str(), nullptr);
    count.cpuPerFrame = frames > 0 ? (after - before) / frames : 0;
    return count;
}

std::vector<std::string> GearsCommand(bool preloaded) {
    std::vector<std::string> command = {"/usr/bin/env", "vblank_mode=0", "MESA_SHADER_CACHE_DISABLE=true"};
    if (preloaded) command.push_back(ZelHostTest::PreloadOf(LIBZEL));
    command.insert(command.end(), {"glxgears", "-geometry", "1280x800"});
    return command;
}

std::optional<Count> RunTurn(Turn turn, pid_t server, std::string& error) {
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
    const auto count = NextWholeCount(gears, server, gears.count());
    if (!count) error = "glxgears printed no count: " + gears.said();
    if (host) host->send("quit");
    return count;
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
    if (Quarn::Test::RunCommand({"/bin/sh", "-c", "command -v glxgears"}).out.empty())
        return state.SkipWithError("glxgears is missing (scripts/install-deps installs it)");
    ZelHostTest::OwnXvfb xvfb;
    if (const char* error = xvfb.error()) return state.SkipWithError(error);
    ZelHostTest::Environment environment;
    const double load = LoadAverage();

    for (auto _ : state) {
        // Each state beside the game alone of its own round: a busy machine changes between rounds.
        // The processor time per frame (the game's and the server's) changes less with the load
        // than the frame time, which the other programs' threads lengthen.
        std::vector<double> alone;
        std::vector<double> frameTime[3], cpuTime[3];
        for (int round = 0; round < kRounds; ++round) {
            Count base;
            for (Turn turn : {Turn::Alone, Turn::Hidden, Turn::HiddenWithHost, Turn::Shown}) {
                std::string error;
                const auto count = RunTurn(turn, xvfb.pid(), error);
                if (!count || count->fps <= 0) return state.SkipWithError(error.c_str());
                if (turn == Turn::Alone) {
                    alone.push_back(count->fps);
                    base = *count;
                    continue;
                }
                const int at = int(turn) - 1;
                // Frame time over the game alone's: the inverse ratio of the counts.
                frameTime[at].push_back(base.fps / count->fps);
                cpuTime[at].push_back(base.cpuPerFrame > 0 ? count->cpuPerFrame / base.cpuPerFrame : 0);
            }
        }
        state.counters["alone_fps"] = Median(alone);
        const char* const names[3] = {"hidden", "hidden_host", "shown"};
        for (int i = 0; i < 3; ++i) {
            state.counters[std::string(names[i]) + "_over_alone"] = Median(frameTime[i]);
            state.counters[std::string(names[i]) + "_cpu_over_alone"] = Median(cpuTime[i]);
        }
        state.counters["load_average"] = load;
    }
}
BENCHMARK(BM_GlxgearsAloneAndUnderTheOverlay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
