// The demo game on a real X server (Xvfb, Mesa's software GL): the host's one window drawn by the
// game's callback renderer over the game's quadrants, which the overlay's background darkens,
// read back from the screen (xwd) and kept as PNG. Then the hook mode: the demo in each kind of
// context, and Debian's glxgears, with libZel.so preloaded and nothing of the overlay called.

#include "ZelHostSupport.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/Xvfb.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>

namespace ZelHostTest {
namespace {

using Colour = std::array<int, 3>;
using Point = std::pair<int, int>;

constexpr int kWidth = 1280, kHeight = 800;
// The demo's quadrants: top left, top right, bottom left, bottom right.
constexpr Colour kQuadrants[4] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {200, 200, 40}};
// The host's window: (40, 60), 200 x 100, colour 0x20A0F0.
constexpr int kLeft = 40, kTop = 60, kRight = 240, kBottom = 160;
constexpr Colour kWindowColour = {0x20, 0xA0, 0xF0};
constexpr int kBackgroundAlpha = 0xAD;

Colour quadrantAt(const Point& p) {
    return kQuadrants[(p.first >= kWidth / 2 ? 1 : 0) + (p.second >= kHeight / 2 ? 2 : 0)];
}

Colour dimmed(const Colour& c) {
    Colour out{};
    for (int i = 0; i < 3; ++i) out[i] = int(std::lround(c[i] * (1.0 - kBackgroundAlpha / 255.0)));
    return out;
}

bool insideWindow(const Point& p) {
    return p.first >= kLeft && p.first < kRight && p.second >= kTop && p.second < kBottom;
}

// The window's corners and middle, the pixels just outside it, each quadrant's corners and middle.
std::vector<Point> samplePoints() {
    std::vector<Point> points = {{kLeft, kTop},
                                 {kRight - 1, kBottom - 1},
                                 {140, 110},
                                 {kLeft - 1, kTop - 1},
                                 {kRight, kBottom},
                                 {140, kBottom},
                                 {kRight, 110},
                                 {0, 0},
                                 {kWidth - 1, 0},
                                 {0, kHeight - 1},
                                 {kWidth - 1, kHeight - 1},
                                 {kWidth / 2 - 1, kHeight / 2 - 1},
                                 {kWidth / 2, kHeight / 2 - 1},
                                 {kWidth / 2 - 1, kHeight / 2},
                                 {kWidth / 2, kHeight / 2},
                                 {320, 200},
                                 {960, 200},
                                 {320, 600},
                                 {960, 600}};
    return points;
}

struct Screen {
    std::map<Point, Colour> colours;
    std::string error;
};

// The root window through xwd, written as PNG to png, at the sample points.
Screen takeScreen(const std::string& dir, const std::string& png) {
    Screen screen;
    const std::string dump = dir + "/screen.xwd";
    const auto shot = Quarn::Test::RunCommand({"xwd", "-root", "-silent", "-out", dump});
    if (!shot.ok()) {
        screen.error = "xwd: " + shot.err;
        return screen;
    }
    std::vector<std::string> argv = {"python3", ZEL_XWD_PNG, dump, png};
    for (const Point& p : samplePoints()) argv.push_back(std::to_string(p.first) + "," + std::to_string(p.second));
    const auto read = Quarn::Test::RunCommand(argv);
    if (!read.ok()) {
        screen.error = "xwd_png.py: " + read.out + read.err;
        return screen;
    }
    for (const std::string& line : Quarn::Test::Lines(read.out)) {
        std::istringstream words(line);
        Point p;
        char comma = 0;
        Colour c{};
        if (words >> p.first >> comma >> p.second >> c[0] >> c[1] >> c[2]) screen.colours[p] = c;
    }
    return screen;
}

// What a sample point must show: "" when the colour is right, else what it should be.
using Expectation = std::function<std::string(const Point&, const Colour&)>;

std::string within2(const Colour& got, const Colour& want) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(got[i] - want[i]) > 2)
            return std::to_string(want[0]) + " " + std::to_string(want[1]) + " " + std::to_string(want[2]);
    }
    return "";
}

// The demo's quadrants, with the overlay shown or not.
Expectation quadrants(bool shown) {
    return [shown](const Point& p, const Colour& got) {
        return within2(got, shown ? (insideWindow(p) ? kWindowColour : dimmed(quadrantAt(p))) : quadrantAt(p));
    };
}

// The quadrants under the hook mode's background, a vignette: darkened by exactly 0xAD at the
// screen's centre, more away from it.
Expectation vignettedQuadrants() {
    return [](const Point& p, const Colour& got) -> std::string {
        if (insideWindow(p)) return within2(got, kWindowColour);
        const Colour want = dimmed(quadrantAt(p));
        const bool centre = std::abs(2 * p.first + 1 - kWidth) <= 1 && std::abs(2 * p.second + 1 - kHeight) <= 1;
        if (centre) return within2(got, want);
        for (int i = 0; i < 3; ++i) {
            if (got[i] > want[i] + 2)
                return "at most " + std::to_string(want[0]) + " " + std::to_string(want[1]) + " " +
                       std::to_string(want[2]);
        }
        return "";
    };
}

// Any game under the shown overlay: the window, and elsewhere nothing brighter than a full
// channel darkened by the background (255 x (1 - 0xAD/255) = 82, with room for rounding).
Expectation darkenedGame() {
    return [](const Point& p, const Colour& got) -> std::string {
        if (insideWindow(p)) return within2(got, kWindowColour);
        for (int i = 0; i < 3; ++i) {
            if (got[i] > 84) return "no channel above 84";
        }
        return "";
    };
}

// Empty when every sample point is as expected; else what differs.
std::string mismatches(const Screen& screen, const Expectation& expect) {
    if (!screen.error.empty()) return screen.error;
    std::ostringstream out;
    for (const Point& p : samplePoints()) {
        const auto found = screen.colours.find(p);
        if (found == screen.colours.end()) {
            out << "(" << p.first << "," << p.second << ") not read; ";
            continue;
        }
        const Colour& got = found->second;
        const std::string want = expect(p, got);
        if (!want.empty())
            out << "(" << p.first << "," << p.second << ") " << got[0] << " " << got[1] << " " << got[2] << " want "
                << want << "; ";
    }
    return out.str();
}

// Takes screens until they match (an animation ends, a frame comes) or the bound passes.
std::string awaitScreen(const std::string& dir, const std::string& png, const Expectation& expect) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    std::string last;
    for (;;) {
        last = mismatches(takeScreen(dir, png), expect);
        if (last.empty() || std::chrono::steady_clock::now() > end) return last;
        std::this_thread::sleep_for(200ms);
    }
}

TEST(ZelDemoScreen, TheHostWindowOverTheDarkenedGameThenTheGameAlone) {
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xvfb-run", "xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
        QUARN_RERUN_THROUGH(Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24"));
        return;
    }
    // The API mode makes the user's flags block.
    SharedFlagsNames flags;
    Environment env;
    Process host(HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process demo({QUARN_ZEL_DEMO});
    ASSERT_TRUE(demo.waitFor("^demo: init 0x00000000$")) << demo.said();
    ASSERT_TRUE(demo.waitFor("^demo: mapped$")) << demo.said();
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said();

    // Before anything is shown the game is drawn as it is.
    const std::string dir = env.dir() / "";
    EXPECT_EQ(awaitScreen(dir, dir + "before.png", quadrants(false)), "");

    host.send("show");
    const auto shown = host.waitFor("^host: show id=[0-9]+ window=2 x=40 y=60 width=200 height=100 ");
    ASSERT_TRUE(shown) << host.said();
    EXPECT_EQ(FieldOf(*shown, "sent"), "true");
    // The game answers Start with its screen size.
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize size=1280x800$")) << host.said();

    ::mkdir(ZEL_PICTURE_DIR, 0700);
    const std::vector<std::string> toggle = {"xdotool", "key", "shift+F1"};
    ASSERT_TRUE(Quarn::Test::RunCommand(toggle).ok());
    size_t at = 0;
    ASSERT_TRUE(demo.waitFor("^demo: visible true$", 0, &at)) << demo.said();
    EXPECT_EQ(awaitScreen(dir, ZEL_PICTURE_DIR "/demo-shown.png", quadrants(true)), "")
            << "kept in " ZEL_PICTURE_DIR "/demo-shown.png";

    ASSERT_TRUE(Quarn::Test::RunCommand(toggle).ok());
    ASSERT_TRUE(demo.waitFor("^demo: visible false$", at)) << demo.said();
    EXPECT_EQ(awaitScreen(dir, ZEL_PICTURE_DIR "/demo-hidden.png", quadrants(false)), "")
            << "kept in " ZEL_PICTURE_DIR "/demo-hidden.png";

    ::kill(demo.pid(), SIGTERM);
    EXPECT_TRUE(demo.waitFor("^demo: stopped$")) << demo.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// The hook mode: a game that never calls the overlay, with libZel.so preloaded. The host sends
// Start, its window and SetZelMode true, then false.
struct HookRun {
    const char* name;
    std::vector<std::string> game;
    // The demo: its quadrants under (vignetted) and without the overlay and its state check; else
    // any game, darkened.
    bool demo = true;
    // The overlay's texture names the game's context must hold ("" for none asked).
    std::string textures;
};

void PrintTo(const HookRun& run, std::ostream* out) { *out << run.name; }

class ZelDemoScreenHook : public testing::TestWithParam<HookRun> {};

constexpr int kCheckFrames = 300;

std::vector<std::string> hookDemo(const char* context) {
    return {QUARN_ZEL_DEMO,     "--hook", "--context", context, "--check", std::to_string(kCheckFrames),
            "--count-from-usr1"};
}

// The same game's check over 8 frames, ending after them (Mesa's own allocations outlive it).
std::vector<std::string> plainDemo(const std::vector<std::string>& hooked) {
    return {"env",
            "LP_NUM_THREADS=0",
            Quarn::Test::lenientAsanOptions() + ":detect_leaks=0",
            QUARN_ZEL_DEMO,
            "--hook",
            "--context",
            hooked.at(3),
            "--check",
            "8",
            "--frames",
            "8"};
}

TEST_P(ZelDemoScreenHook, TheHostWindowOverTheDarkenedGameWithoutAnyOverlayCall) {
    const HookRun& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xvfb-run", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
        if (!run.demo) {
            QUARN_REQUIRE_TOOL(run.game[0].c_str());
        }
        QUARN_RERUN_THROUGH(Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24"));
        return;
    }
    Environment env;
    if (run.demo) {
        // The check's expectations are the game's own: without libZel.so it holds.
        const auto alone = Quarn::Test::RunCommand(plainDemo(run.game));
        ASSERT_TRUE(alone.ok()) << alone.status << "\n" << alone.out << alone.err;
        EXPECT_NE(alone.out.find("\ncheck: ok 8 frames\n"), std::string::npos) << alone.out;
    }
    Process host(HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    const auto command = PreloadedGameCommand(LIBZEL, run.game);
    Process game(command);
    const auto connected = host.waitFor("^host: connect id=");
    if (!connected) {
        const std::string said = game.said();
        if (game.finish() != 0 &&
            std::regex_search(said, std::regex("FATAL: ThreadSanitizer|ASan runtime does not come first|"
                                               "Shadow memory range interleaves|unexpected memory mapping")))
            GTEST_SKIP() << "the sanitizer cannot start in " << run.game[0] << " with libZel.so:\n" << said;
        FAIL() << "the game did not connect\n" << said << host.said();
    }

    const std::string dir = env.dir() / "";
    const std::string picture = std::string(ZEL_PICTURE_DIR "/hook-") + run.name;
    if (run.demo) {
        EXPECT_EQ(awaitScreen(dir, dir + "before.png", quadrants(false)), "") << game.said();
    }

    host.send("show");
    const auto shown = host.waitFor("^host: show id=[0-9]+ window=2 x=40 y=60 width=200 height=100 ");
    ASSERT_TRUE(shown) << host.said() << game.said();
    EXPECT_EQ(FieldOf(*shown, "sent"), "true");
    size_t at = 0;
    host.send("mode 1");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", 0, &at)) << host.said() << game.said();
    ::mkdir(ZEL_PICTURE_DIR, 0700);
    EXPECT_EQ(awaitScreen(dir, picture + "-shown.png", run.demo ? vignettedQuadrants() : darkenedGame()), "")
            << "kept in " << picture << "-shown.png\n"
            << game.said();
    if (!run.textures.empty()) {
        EXPECT_TRUE(game.waitFor("^demo: textures from 45678: " + run.textures + "$")) << game.said();
    }
    if (run.demo) {
        // The state check over frames that all had the overlay drawn.
        const size_t from = game.count();
        ASSERT_EQ(::kill(game.pid(), SIGUSR1), 0);
        EXPECT_TRUE(game.waitFor("^check: (ok|FAILED)", from)) << game.said();
        EXPECT_EQ(game.countMatching("^check: FAILED"), 0u) << game.said();
        EXPECT_TRUE(game.waitFor("^check: ok " + std::to_string(kCheckFrames) + " frames$", from)) << game.said();
    }

    host.send("mode 0");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", at)) << host.said();
    if (run.demo) {
        EXPECT_EQ(awaitScreen(dir, picture + "-hidden.png", quadrants(false)), "")
                << "kept in " << picture << "-hidden.png\n"
                << game.said();
        ::kill(game.pid(), SIGTERM);
        EXPECT_TRUE(game.waitFor("^demo: stopped$")) << game.said();
        EXPECT_EQ(game.finish(), 0) << game.said();
    }
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(
        Contexts, ZelDemoScreenHook,
        testing::Values(HookRun{"Glx", hookDemo("glx"), true, ""},
                        HookRun{"Compatibility21", hookDemo("compat21"), true, "45678 45679"},
                        HookRun{"Core33", hookDemo("core"), true, ""},
                        HookRun{"Core33WithAGameVertexArray", hookDemo("core-vao"), true, ""},
                        HookRun{"EglWindowSurface", hookDemo("egl"), true, ""},
                        HookRun{"Glxgears", {"/usr/bin/glxgears", "-geometry", "1280x800+0+0"}, false, ""}),
        [](const testing::TestParamInfo<HookRun>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZelHostTest
