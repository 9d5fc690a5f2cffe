// The demo game on a real X server (Xvfb, Mesa's software GL): the host's one window drawn by the
// game's callback renderer over the game's quadrants, which the overlay's background darkens,
// read back from the screen (xwd) and kept as PNG.

#include "ZelHostSupport.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/Xvfb.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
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

// Empty when every sample point is within 2 of what it should be; else what differs.
std::string mismatches(const Screen& screen, bool shown) {
    if (!screen.error.empty()) return screen.error;
    std::ostringstream out;
    for (const Point& p : samplePoints()) {
        const Colour want = shown ? (insideWindow(p) ? kWindowColour : dimmed(quadrantAt(p))) : quadrantAt(p);
        const auto found = screen.colours.find(p);
        if (found == screen.colours.end()) {
            out << "(" << p.first << "," << p.second << ") not read; ";
            continue;
        }
        const Colour& got = found->second;
        for (int i = 0; i < 3; ++i) {
            if (std::abs(got[i] - want[i]) > 2) {
                out << "(" << p.first << "," << p.second << ") " << got[0] << " " << got[1] << " " << got[2] << " want "
                    << want[0] << " " << want[1] << " " << want[2] << "; ";
                break;
            }
        }
    }
    return out.str();
}

// Takes screens until they match (an animation ends, a frame comes) or the bound passes.
std::string awaitScreen(const std::string& dir, const std::string& png, bool shown) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    std::string last;
    for (;;) {
        last = mismatches(takeScreen(dir, png), shown);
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
    Environment env;
    Process host(HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process demo({QUARN_ZEL_DEMO});
    ASSERT_TRUE(demo.waitFor("^demo: init 0x00000000$")) << demo.said();
    ASSERT_TRUE(demo.waitFor("^demo: mapped$")) << demo.said();
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said();

    // Before anything is shown the game is drawn as it is.
    const std::string dir = env.dir() / "";
    EXPECT_EQ(awaitScreen(dir, dir + "before.png", false), "");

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
    EXPECT_EQ(awaitScreen(dir, ZEL_PICTURE_DIR "/demo-shown.png", true), "")
            << "kept in " ZEL_PICTURE_DIR "/demo-shown.png";

    ASSERT_TRUE(Quarn::Test::RunCommand(toggle).ok());
    ASSERT_TRUE(demo.waitFor("^demo: visible false$", at)) << demo.said();
    EXPECT_EQ(awaitScreen(dir, ZEL_PICTURE_DIR "/demo-hidden.png", false), "")
            << "kept in " ZEL_PICTURE_DIR "/demo-hidden.png";

    ::kill(demo.pid(), SIGTERM);
    EXPECT_TRUE(demo.waitFor("^demo: stopped$")) << demo.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

}  // namespace
}  // namespace ZelHostTest
