// The hot keys in games that know nothing of the overlay, with libZel.so preloaded under Xvfb:
// Debian's glxgears, whose window asks for key presses only, and zel_key_game's windows (presses
// only, presses and releases, SDL2's selection read through dlsym, EGL platform surfaces).
// xdotool presses the keys in the focused game window; the stand-in host's lines say when the
// overlay opens and closes.

#include "../tools/tests/ZelHostSupport.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

namespace {

using ZelHostTest::Process;

struct KeyGame {
    const char* name;
    std::vector<std::string> argv;
    // What the game's window selects beside key presses; null for glxgears, whose events are
    // not seen (Escape ends it).
    bool releases = false;
    bool focus = false;
    bool printsEvents = true;
    bool reselects = false;
};

void PrintTo(const KeyGame& game, std::ostream* out) { *out << game.name; }

bool xdotool(const std::vector<std::string>& arguments, std::string* out = nullptr) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = Quarn::Test::RunCommand(command);
    if (out != nullptr) *out = result.out;
    return result.ok();
}

// The host's n-th report of the overlay shown (on) or hidden since the index from.
bool reported(Process& host, bool on, size_t n) {
    const std::string pattern = std::string("^host: received id=[0-9]+ ZelMode on=") + (on ? "1" : "0") + "$";
    size_t at = 0;
    for (size_t from = 0, seen = 0; seen < n; from = at + 1, ++seen) {
        if (!host.waitFor(pattern, from, &at)) return false;
    }
    return true;
}

class ZelHotKeyGames : public testing::TestWithParam<KeyGame> {};

TEST_P(ZelHotKeyGames, ShiftF1OpensAndClosesEscapeClosesAndThenEveryKeyIsTheGames) {
    const KeyGame& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
        QUARN_REQUIRE_TOOL(run.argv[0].c_str());
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    const auto command = ZelHostTest::PreloadedGameCommand(LIBZEL, run.argv);
    Process game(command);
    if (!host.waitFor("^host: connect id=")) {
        const std::string said = game.said();
        if (game.finish() != 0 &&
            std::regex_search(said, std::regex("FATAL: ThreadSanitizer|ASan runtime does not come first|"
                                               "Shadow memory range interleaves|unexpected memory mapping")))
            GTEST_SKIP() << "the sanitizer cannot start in " << run.argv[0] << " with libZel.so:\n" << said;
        FAIL() << "the game did not connect\n" << said << host.said();
    }
    std::string window;
    if (run.printsEvents) {
        const auto line = game.waitFor("^window [0-9]+$");
        ASSERT_TRUE(line) << game.said();
        window = line->substr(7);
    } else {
        ASSERT_TRUE(xdotool({"search", "--sync", "--name", "^glxgears$"}, &window));
        window = Quarn::Test::Lines(window).at(0);
    }
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    if (run.reselects) {
        // The game selects its own mask again once the overlay has added to it.
        ASSERT_TRUE(xdotool({"key", "r"}));
        ASSERT_TRUE(game.waitFor("^selected again$")) << game.said();
    }
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();

    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 2)) << host.said();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(reported(host, false, 2)) << host.said();

    if (!run.printsEvents) {
        // The Escape that closed was not glxgears' (it would have ended): it opens and closes
        // again, then the next Escape ends it.
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, true, 3)) << host.said();
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        ASSERT_TRUE(reported(host, false, 3)) << host.said();
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        EXPECT_TRUE(game.waitForEnd()) << game.said();
        EXPECT_EQ(game.finish(), 0) << game.said();
        // What the engine cannot patch here is said once in the game's log, never sent as a
        // failure for each function (the telemetry of the overlay's windows comes after).
        EXPECT_TRUE(host.waitFor("^host: telemetry id=[0-9]+ .* context=Resource ")) << host.said();
        EXPECT_EQ(host.countMatching("^host: telemetry .* text=Failed to"), 0u) << host.said();
    } else {
        // Every key, F1 and Escape among them, is the game's again; its last press says all
        // earlier events were read. (A Shift release given back at the close may come first.)
        const size_t from = game.count();
        ASSERT_TRUE(xdotool({"key", "a", "F1", "shift+b", "Escape"}));
        size_t first = 0, last = 0;
        ASSERT_TRUE(game.waitFor("^event KeyPress keysym=a$", from, &first)) << game.said();
        ASSERT_TRUE(game.waitFor("^event KeyPress keysym=Escape$", first, &last)) << game.said();
        const std::vector<std::string> lines = game.lines();
        std::vector<std::string> presses, releases;
        for (size_t i = first; i <= last; ++i) {
            if (lines[i].rfind("event KeyPress keysym=", 0) == 0) presses.push_back(lines[i].substr(22));
            if (lines[i].rfind("event KeyRelease keysym=", 0) == 0) releases.push_back(lines[i].substr(24));
        }
        EXPECT_EQ(presses, (std::vector<std::string>{"a", "F1", "Shift_L", "b", "Escape"})) << game.said();
        std::sort(releases.begin(), releases.end());
        const std::vector<std::string> released =
                run.releases ? std::vector<std::string>{"F1", "Shift_L", "a", "b"} : std::vector<std::string>{};
        EXPECT_EQ(releases, released) << game.said();
        // Nothing of a kind the window did not select, over the whole run.
        if (!run.releases) {
            EXPECT_EQ(game.countMatching("^event KeyRelease"), 0u) << game.said();
        }
        if (!run.focus) {
            EXPECT_EQ(game.countMatching("^event Focus(In|Out)$"), 0u) << game.said();
        }
    }
    EXPECT_FALSE(std::regex_search(game.said(), std::regex("WARNING: ThreadSanitizer|ERROR: AddressSanitizer|"
                                                           "runtime error:")))
            << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

std::vector<std::string> keyGame(std::vector<std::string> options) {
    options.insert(options.begin(), ZEL_KEY_GAME);
    return options;
}

INSTANTIATE_TEST_SUITE_P(
        Games, ZelHotKeyGames,
        testing::Values(
                KeyGame{"GlxgearsPressesOnly", {"/usr/bin/glxgears", "-geometry", "1280x800+0+0"}, false, false, false},
                KeyGame{"PressesOnly", keyGame({"press"}), false, false},
                KeyGame{"PressesOnlySelectingAgain", keyGame({"press", "glx", "reselect"}), false, false, true, true},
                KeyGame{"PressesAndReleases", keyGame({"press-release"}), true, false},
                KeyGame{"Sdl2Selection", keyGame({"sdl2"}), true, true},
                KeyGame{"EglPlatformSurface", keyGame({"press", "egl-platform"}), false, false},
                KeyGame{"EglPlatformSurfaceExt", keyGame({"press-release", "egl-platform-ext"}), true, false}),
        [](const testing::TestParamInfo<KeyGame>& info) { return std::string(info.param.name); });

}  // namespace
