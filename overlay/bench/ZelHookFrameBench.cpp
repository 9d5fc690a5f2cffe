// The hook mode's cost beside the game alone: 600 frames of quarn-zel-demo --hook at 1280 x 800
// on an Xvfb of the run's own (Mesa's llvmpipe), first alone, then with libZel.so preloaded and
// the overlay shown with three windows of the stand-in host. Counters: both mean frame times in
// microseconds and their ratio (overlay over alone). It prints; nothing is gated on it.
#include "../tools/tests/ZelHostSupport.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using ZelHostTest::Process;

constexpr int kFrames = 600;

// The demo's mean frame time from its last line, or nothing.
std::optional<double> meanFrameTime(Process& demo) {
    const auto line = demo.waitFor("^demo: mean frame time [0-9.]+ us over [0-9]+ frames$");
    if (!line) return std::nullopt;
    return std::strtod(line->c_str() + std::string("demo: mean frame time ").size(), nullptr);
}

std::vector<std::string> demoCommand(bool preloaded) {
    std::vector<std::string> command = {"/usr/bin/env"};
    if (preloaded) command.push_back(ZelHostTest::PreloadOf(LIBZEL));
    command.insert(command.end(), {QUARN_ZEL_DEMO, "--hook", "--frames", std::to_string(kFrames), "--timing"});
    // Timed from the moment the overlay is up.
    if (preloaded) command.push_back("--count-from-usr1");
    return command;
}

void BM_DemoFramesAloneAndUnderTheOverlay(benchmark::State& state) {
    ZelHostTest::OwnXvfb xvfb;
    if (const char* error = xvfb.error()) return state.SkipWithError(error);
    ZelHostTest::Environment environment;

    for (auto _ : state) {
        Process alone(demoCommand(false));
        const auto aloneUs = meanFrameTime(alone);
        if (!aloneUs || alone.finish() != 0) return state.SkipWithError(("the demo alone: " + alone.said()).c_str());

        Process host(ZelHostTest::HostCommand({"--no-telemetry"}));
        if (!host.waitFor("^host: serving ")) return state.SkipWithError(("the host: " + host.said()).c_str());
        Process demo(demoCommand(true));
        if (!host.waitFor("^host: connect id="))
            return state.SkipWithError(("the preloaded demo did not connect: " + demo.said()).c_str());
        size_t from = host.count();
        host.send("show 3");
        host.send("mode 1");
        // Shown, and the three windows' images taken by the game.
        bool up = host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", from).has_value();
        for (int i = 0; up && i < 3; ++i) {
            size_t at = 0;
            up = host.waitFor("^host: received id=[0-9]+ FrameConsumed ", from, &at).has_value();
            from = at + 1;
        }
        if (!up) return state.SkipWithError(("the overlay did not show: " + host.said()).c_str());
        ::kill(demo.pid(), SIGUSR1);
        const auto overlayUs = meanFrameTime(demo);
        if (!overlayUs || demo.finish() != 0)
            return state.SkipWithError(("the preloaded demo: " + demo.said()).c_str());
        host.send("quit");
        host.finish();

        state.counters["alone_us"] = *aloneUs;
        state.counters["overlay_us"] = *overlayUs;
        state.counters["overlay_over_alone"] = *aloneUs > 0 ? *overlayUs / *aloneUs : 0;
    }
}
BENCHMARK(BM_DemoFramesAloneAndUnderTheOverlay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
