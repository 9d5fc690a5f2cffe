// How often a game that draws only when exposed gets a frame while the overlay is shown over it:
// zel_key_game onexpose on an Xvfb of the run's own (Mesa's llvmpipe), libZel.so preloaded, the
// overlay opened with Shift+F1 over the stand-in host's window. Counters: the Exposes the overlay
// sent over five seconds shown, per second (each one a frame of the game's), and the same at most
// two frames a second (fps=2). And how soon the host's window is on the screen after the opening
// Shift+F1 and off it after the closing one, in programs that draw only when something changes:
// zel_key_game onexpose, and Debian's golly (paused) and ScummVM's launcher where they are
// installed. It prints; nothing is gated on it.
#include "../tools/tests/ZelHostSupport.h"

#include <quarn/test/TestKit.h>

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace {

using ZelHostTest::Process;

constexpr auto kShown = std::chrono::seconds(5);

bool xdotool(const std::vector<std::string>& arguments, std::string* out = nullptr) {
    std::vector<std::string> command{"timeout", "60", "xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = Quarn::Test::RunCommand(command);
    if (out != nullptr) *out = result.out;
    return result.ok();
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

// The screen's pixel at a point, read by a connection of the benchmark's own.
// A window's place on the screen from xdotool's getwindowgeometry --shell.
std::pair<int, int> originOf(const std::string& geometry) {
    int left = 0, top = 0;
    for (const std::string& line : Quarn::Test::Lines(geometry)) {
        if (line.rfind("X=", 0) == 0) left = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) top = std::stoi(line.substr(2));
    }
    return {left, top};
}

unsigned long pixelAt(Display* display, int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0ul;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

// Milliseconds from the key pressed (xdotool's start) to the point showing a pixel other than
// `from` (or equal to `to` where given), read every 2 ms; empty after five seconds.
std::optional<double> keyUntil(Display* display, int x, int y, unsigned long from, std::optional<unsigned long> to) {
    const auto start = std::chrono::steady_clock::now();
    if (!xdotool({"key", "shift+F1"})) return std::nullopt;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        const unsigned long pixel = pixelAt(display, x, y);
        if (to ? pixel == *to : pixel != from)
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Latencies {
    std::vector<double> open, close;
};

// The program started preloaded beside the host, its window (named as xdotool's regular
// expression, the program's own: "window <id>" where it says so) focused; five rounds of Shift+F1
// (the host's window at (140, 110) of the window) and Shift+F1 (the program's own pixel back),
// 1.5 s apart. An error, or empty.
std::string hotKeyLatencies(const std::vector<std::string>& program, const char* name, Latencies& out) {
    Process host({QUARN_ZEL_HOST, "--no-telemetry", "--show"});
    if (!host.waitFor("^host: serving ")) return "the host: " + host.said();
    Process player(ZelHostTest::PreloadedGameCommand(LIBZEL, program));
    const auto end = [&] {
        ::kill(player.pid(), SIGKILL);
        player.finish();
        ::kill(host.pid(), SIGTERM);
        host.finish();
    };
    if (!host.waitFor("^host: received id=[0-9]+ ScreenSize ")) {
        end();
        return std::string("the host's start: ") + host.said();
    }
    std::string window;
    if (name == nullptr) {
        const auto line = player.waitFor("^window [0-9]+$");
        window = line ? line->substr(7) : "";
    } else {
        std::string found;
        if (xdotool({"search", "--sync", "--onlyvisible", "--name", name}, &found) && !found.empty())
            window = Quarn::Test::Lines(found).at(0);
    }
    std::string geometry;
    if (window.empty() || !xdotool({"windowfocus", "--sync", window}) ||
        !xdotool({"getwindowgeometry", "--shell", window}, &geometry)) {
        end();
        return "the program's window: " + player.said();
    }
    const auto [left, top] = originOf(geometry);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        end();
        return "no display";
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int x = left + 140, y = top + 110;
    const unsigned long own = pixelAt(display, x, y);
    std::string error;
    for (int round = 0; round < 5 && error.empty(); ++round) {
        const auto open = keyUntil(display, x, y, own, 0x20A0F0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto close = keyUntil(display, x, y, 0x20A0F0, own);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (!open || !close)
            error = std::string("round ") + std::to_string(round + 1) + ": the picture never " +
                    (open ? "went" : "came") + "\n" + host.said();
        if (open) out.open.push_back(*open);
        if (close) out.close.push_back(*close);
    }
    XCloseDisplay(display);
    end();
    return error;
}

bool installed(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0;
}

void BM_PictureOnAndOffAfterTheHotKey(benchmark::State& state) {
    if (Quarn::Test::RunCommand({"/bin/sh", "-c", "command -v xdotool"}).out.empty())
        return state.SkipWithError("xdotool is missing (scripts/install-deps installs it)");
    ZelHostTest::OwnXvfb xvfb;
    if (const char* error = xvfb.error()) return state.SkipWithError(error);
    ZelHostTest::Environment environment;
    // golly paused with its bars hidden, ScummVM's launcher drawn by GL, at sizes the overlay opens in.
    const Quarn::Test::TempDir& dir = environment.dir();
    ZelHostTest::WriteChangeDrawnPrefs(environment);
    environment.set("SDL_AUDIODRIVER", "dummy");
    // golly's own temporary folder, which it leaves behind.
    ::mkdir((dir / "tmp").c_str(), 0700);
    environment.set("TMPDIR", dir / "tmp");
    struct Program {
        const char* counter;
        std::vector<std::string> argv;
        const char* window;
    };
    std::vector<Program> programs;
#ifdef ZEL_KEY_GAME
    programs.push_back({"onexpose", {ZEL_KEY_GAME, "press-release", "glx", "onexpose"}, nullptr});
#endif
    // Both wait for ever in their start with a sanitizer runtime preloaded.
    if (ZelHostTest::SanitizerRuntime().empty()) {
        if (installed("/usr/games/golly")) programs.push_back({"golly", {"/usr/games/golly"}, " - Golly$"});
        if (installed("/usr/games/scummvm")) programs.push_back({"scummvm", {"/usr/games/scummvm"}, "^ScummVM"});
    }
    if (programs.empty()) return state.SkipWithError("no program to run");
    for (auto _ : state) {
        for (const Program& program : programs) {
            Latencies latencies;
            if (std::string error = hotKeyLatencies(program.argv, program.window, latencies); !error.empty())
                return state.SkipWithError((std::string(program.counter) + ": " + error).c_str());
            const std::string name = program.counter;
            state.counters[name + "_open_ms"] = median(latencies.open);
            state.counters[name + "_open_max_ms"] = *std::max_element(latencies.open.begin(), latencies.open.end());
            state.counters[name + "_close_ms"] = median(latencies.close);
            state.counters[name + "_close_max_ms"] = *std::max_element(latencies.close.begin(), latencies.close.end());
        }
    }
}
BENCHMARK(BM_PictureOnAndOffAfterTheHotKey)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

#ifdef ZEL_KEY_GAME
// How soon the shown overlay is on the screen again once the focus is back: zel_key_game onexpose
// (waiting in XNextEvent), the overlay shown; five rounds of a window of the benchmark's own over
// the overlay's picture focused for three seconds, then taken off and the game's window focused,
// timed from the focus's change to the host's window at (140, 110) of the game's. Bare.
std::string focusBackLatencies(std::vector<double>& out) {
    Process host({QUARN_ZEL_HOST, "--no-telemetry", "--show"});
    if (!host.waitFor("^host: serving ")) return "the host: " + host.said();
    Process player(
            ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_KEY_GAME, "press-release", "glx", "onexpose", "held"}));
    const auto end = [&] {
        ::kill(player.pid(), SIGKILL);
        player.finish();
        ::kill(host.pid(), SIGTERM);
        host.finish();
    };
    const auto line = player.waitFor("^window [0-9]+$");
    std::string geometry;
    if (!line || !host.waitFor("^host: received id=[0-9]+ ScreenSize ") ||
        !xdotool({"windowfocus", "--sync", line->substr(7)}) ||
        !xdotool({"getwindowgeometry", "--shell", line->substr(7)}, &geometry)) {
        end();
        return "the game's window: " + player.said() + host.said();
    }
    const std::string window = line->substr(7);
    const auto [left, top] = originOf(geometry);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        end();
        return "no display";
    }
    const int x = left + 140, y = top + 110;
    std::string error;
    if (!xdotool({"key", "shift+F1"}) || !host.waitFor("^host: received id=[0-9]+ ZelMode on=1$"))
        error = "the overlay did not show: " + host.said();
    const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), x - 50, y - 50, 200, 200, 0, 0, 0);
    for (int round = 0; round < 5 && error.empty(); ++round) {
        XMapRaised(display, other);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!xdotool({"windowfocus", "--sync", std::to_string(other)})) error = "xdotool: the other window";
        std::this_thread::sleep_for(std::chrono::seconds(3));
        XUnmapWindow(display, other);
        XSync(display, False);
        const auto start = std::chrono::steady_clock::now();
        if (error.empty() && !xdotool({"windowfocus", "--sync", window})) error = "xdotool: the game's window";
        bool back = false;
        while (error.empty() && !back && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            back = pixelAt(display, x, y) == 0x20A0F0;
            if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (back)
            out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        else if (error.empty())
            error = "round " + std::to_string(round + 1) + ": the picture never came back\n" + host.said();
    }
    XDestroyWindow(display, other);
    XCloseDisplay(display);
    end();
    return error;
}

void BM_PictureBackAfterTheFocus(benchmark::State& state) {
    if (Quarn::Test::RunCommand({"/bin/sh", "-c", "command -v xdotool"}).out.empty())
        return state.SkipWithError("xdotool is missing (scripts/install-deps installs it)");
    ZelHostTest::OwnXvfb xvfb;
    if (const char* error = xvfb.error()) return state.SkipWithError(error);
    ZelHostTest::Environment environment;
    for (auto _ : state) {
        std::vector<double> latencies;
        if (std::string error = focusBackLatencies(latencies); !error.empty())
            return state.SkipWithError(error.c_str());
        state.counters["onexpose_back_ms"] = median(latencies);
        state.counters["onexpose_back_max_ms"] = *std::max_element(latencies.begin(), latencies.end());
    }
}
BENCHMARK(BM_PictureBackAfterTheFocus)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
#endif

}  // namespace
