// How often a game that draws only when exposed gets a frame while the overlay is shown over it:
// zel_key_game onexpose on an Xvfb of the run's own (Mesa's llvmpipe), libZel.so preloaded, the
// overlay opened with Shift+F1 over the stand-in host's window. Counters: the Exposes the overlay
// sent over five seconds shown, per second (each one a frame of the game's), and the same at most
// two frames a second (fps=2). It prints; nothing is gated on it.
#include "../tools/tests/ZelHostSupport.h"

#include <quarn/test/TestKit.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using ZelHostTest::Process;

constexpr auto kShown = std::chrono::seconds(5);

bool xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"timeout", "60", "xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Quarn::Test::RunCommand(command).ok();
}

#ifdef ZEL_KEY_GAME
// The Exposes per second the shown overlay asked the game for, or an error.
std::string exposesWhileShown(const std::vector<std::string>& game, double& perSecond) {
    Process host({QUARN_ZEL_HOST, "--no-telemetry", "--show"});
    if (!host.waitFor("^host: serving ")) return "the host: " + host.said();
    Process player(ZelHostTest::PreloadedGameCommand(LIBZEL, game));
    const auto window = player.waitFor("^window [0-9]+$");
    if (!window) return "the game's window: " + player.said();
    if (!host.waitFor("^host: received id=[0-9]+ ScreenSize ")) return "the host's start: " + host.said();
    if (!xdotool({"windowfocus", "--sync", window->substr(7)}) || !xdotool({"key", "shift+F1"}))
        return "xdotool: the game's window";
    if (!host.waitFor("^host: received id=[0-9]+ ZelMode on=1$")) return "the overlay did not show: " + host.said();
    const size_t before = player.countMatching("^event Expose sent$");
    std::this_thread::sleep_for(kShown);
    perSecond = double(player.countMatching("^event Expose sent$") - before) / double(kShown.count());
    // Waiting in XNextEvent, it reads no SIGTERM.
    ::kill(player.pid(), SIGKILL);
    player.finish();
    ::kill(host.pid(), SIGTERM);
    host.finish();
    return "";
}
#endif

void BM_FramesAskedOfAGameThatDrawsOnExpose(benchmark::State& state) {
#ifndef ZEL_KEY_GAME
    return state.SkipWithError("built without the tests, whose game this is");
#else
    if (Quarn::Test::RunCommand({"/bin/sh", "-c", "command -v xdotool"}).out.empty())
        return state.SkipWithError("xdotool is missing (scripts/install-deps installs it)");
    ZelHostTest::OwnXvfb xvfb;
    if (const char* error = xvfb.error()) return state.SkipWithError(error);
    ZelHostTest::Environment environment;
    for (auto _ : state) {
        double atOnce = 0, slow = 0;
        std::string error = exposesWhileShown({ZEL_KEY_GAME, "press-release", "glx", "onexpose"}, atOnce);
        if (error.empty()) error = exposesWhileShown({ZEL_KEY_GAME, "press-release", "glx", "onexpose", "fps=2"}, slow);
        if (!error.empty()) return state.SkipWithError(error.c_str());
        state.counters["shown_frames_per_s"] = atOnce;
        state.counters["shown_frames_per_s_fps2"] = slow;
    }
#endif
}
BENCHMARK(BM_FramesAskedOfAGameThatDrawsOnExpose)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
