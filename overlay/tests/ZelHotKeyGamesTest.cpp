// The hot keys in games that know nothing of the overlay, with libZel.so preloaded under Xvfb:
// Debian's glxgears, whose window asks for key presses only, and zel_key_game's windows (presses
// only, presses and releases, SDL2's selection read through dlsym, GLFW's counted with QLength,
// EGL platform surfaces, a mask read back or changed through dlsym). xdotool presses the keys in
// the focused game window; the stand-in host's lines say when the overlay opens and closes. And
// XInput 2's events with their data, in games that read them as SDL2 and GLFW do. And Debian's
// games themselves: neverball (SDL2) and pax-britannica (GLFW 3) open, draw and close the overlay
// and end as they do alone, f3d (drawing only on input) and golly (XInput 2 keys) too.

#include "ZelGameRows.h"

#include "../tools/tests/ZelHostSupport.h"
#include "../tools/tests/ZelWindowManager.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/Xfixes.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <regex>
#include <tuple>
#include <utility>
#include <string>

namespace {

using namespace ZelGameRows;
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
    // Games of the same kind started, opened and closed, and ended on the display before it.
    int before = 0;
    // The window, smaller than the screen, gets the focus only just before the first Shift+F1
    // (one xdotool call), as a player clicks into the game and presses the hot key at once.
    bool focusAtPress = false;
    // Each run a fresh game (and host) on the display.
    int runs = 1;
};

void PrintTo(const KeyGame& game, std::ostream* out) { *out << game.name; }

class ZelHotKeyGames : public testing::TestWithParam<KeyGame> {};

void playKeyGame(const KeyGame& run) {
    ZelHostTest::Environment env;
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    const auto command = ZelHostTest::PreloadedGameCommand(LIBZEL, run.argv);
    // The game's window: zel_key_game names it, glxgears's is found by its name.
    const auto windowOf = [&](Process& game, std::string& window) {
        if (run.printsEvents) {
            const auto line = game.waitFor("^window [0-9]+$");
            window = line ? line->substr(7) : "";
        } else if (xdotool({"search", "--sync", "--onlyvisible", "--name", "^glxgears$"}, &window)) {
            window = Quarn::Test::Lines(window).at(0);
        }
        EXPECT_NE(window, "") << "the game's window\n" << game.said();
        return !window.empty();
    };
    // Xvfb resets when its last client leaves and refuses connections meanwhile: one stays open
    // while the games come and go (or a game's first connection does).
    const bool reopens = std::find(run.argv.begin(), run.argv.end(), "reopen") != run.argv.end();
    const std::unique_ptr<Display, int (*)(Display*)> keeper(
            run.before > 0 || reopens ? XOpenDisplay(nullptr) : nullptr,
            [](Display* display) { return display != nullptr ? XCloseDisplay(display) : 0; });
    for (int round = 1; round <= run.before; ++round) {
        SCOPED_TRACE("the game before it, run " + std::to_string(round));
        const size_t from = host.count();
        Process other(command);
        size_t at = 0;
        ASSERT_TRUE(host.waitFor("^host: connect id=", from, &at)) << other.said() << host.said();
        std::string window;
        ASSERT_TRUE(windowOf(other, window));
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
        host.send("show");
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", at)) << host.said();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", at, &at)) << host.said();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", at, &at)) << host.said() << other.said();
        ASSERT_EQ(::kill(other.pid(), SIGTERM), 0);
        other.finish();
        ASSERT_TRUE(host.waitFor("^host: disconnect id=", at)) << host.said();
    }
    const size_t hostFrom = host.count();
    Process game(command);
    if (!host.waitFor("^host: connect id=", hostFrom)) {
        std::string said;
        if (sanitizerCannotStart(game, said))
            GTEST_SKIP() << "the sanitizer cannot start in " << run.argv[0] << " with libZel.so:\n" << said;
        FAIL() << "the game did not connect\n" << said << host.said();
    }
    std::string window;
    ASSERT_TRUE(windowOf(game, window));
    if (!run.focusAtPress) {
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    } else {
        // The focus on the root: the keys no longer go to the window under the pointer.
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        XSetInputFocus(display, DefaultRootWindow(display), RevertToNone, CurrentTime);
        XCloseDisplay(display);
    }
    if (run.reselects) {
        // The game selects its mask again (or changes it) once the overlay watches the window.
        ASSERT_TRUE(xdotool({"key", "r"}));
        size_t at = 0;
        ASSERT_TRUE(game.waitFor("^selected again$", 0, &at)) << game.said();
        if (run.releases) {
            // (r's own release may have come before the game selected releases.)
            ASSERT_TRUE(xdotool({"key", "x"}));
            ASSERT_TRUE(game.waitFor("^event KeyRelease keysym=x$", at)) << game.said();
        }
    }
    host.send("show");
    ASSERT_TRUE(host.waitFor(std::string("^host: received id=[0-9]+ ZelFocus on=") + (run.focusAtPress ? "0 " : "1 "),
                             hostFrom))
            << host.said() << game.said();

    // Each press opens or closes at once: the host's reports are counted from this game's start.
    const auto shownAt = [&](bool on, size_t n) {
        const std::string pattern = std::string("^host: received id=[0-9]+ ZelMode on=") + (on ? "1" : "0") + "$";
        size_t at = hostFrom;
        for (size_t seen = 0; seen < n; ++seen, ++at) {
            if (!host.waitFor(pattern, at, &at)) return false;
        }
        return true;
    };
    if (run.focusAtPress) {
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", window, "key", "shift+F1"}));
    } else {
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    }
    ASSERT_TRUE(shownAt(true, 1)) << "the first Shift+F1\n" << host.said() << game.said();
    // A letter typed while shown is the overlay's alone (checked at the end).
    ASSERT_TRUE(xdotool({"key", "q"}));
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(shownAt(false, 1)) << host.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(shownAt(true, 2)) << host.said();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(shownAt(false, 2)) << host.said();

    if (!run.printsEvents) {
        // The Escape that closed was not glxgears' (it would have ended): it opens and closes
        // again, then the next Escape ends it.
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(shownAt(true, 3)) << host.said();
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        ASSERT_TRUE(shownAt(false, 3)) << host.said();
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
        EXPECT_EQ(game.countMatching("^event Key(Press|Release) keysym=q$"), 0u) << game.said();
        // Nothing of a kind the window did not select, over the whole run.
        if (!run.releases) {
            EXPECT_EQ(game.countMatching("^event KeyRelease"), 0u) << game.said();
        }
        if (!run.focus) {
            EXPECT_EQ(game.countMatching("^event Focus(In|Out)$"), 0u) << game.said();
        }
    }
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

TEST_P(ZelHotKeyGames, ShiftF1OpensAndClosesEscapeClosesAndThenEveryKeyIsTheGames) {
    const KeyGame& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
        QUARN_REQUIRE_TOOL(run.argv[0].c_str());
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    for (int round = 1; round <= run.runs; ++round) {
        SCOPED_TRACE("run " + std::to_string(round) + " of " + std::to_string(run.runs));
        playKeyGame(run);
        if (IsSkipped() || HasFailure()) return;
    }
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
                KeyGame{"PressesOnlyReadingItsMaskBack", keyGame({"press", "glx", "readback"}), false, false, true,
                        true},
                KeyGame{"PressesOnlyAddingReleasesThroughDlsym", keyGame({"press", "glx", "dlsym-releases"}), true,
                        false, true, true},
                KeyGame{"PressesAndReleases", keyGame({"press-release"}), true, false},
                KeyGame{"Sdl2Selection", keyGame({"sdl2"}), true, true},
                KeyGame{"Glfw3Selection", keyGame({"glfw"}), true, true},
                // Its keys read as XInput 2 events only, as GDK 3 and GTK 4 read them.
                KeyGame{"XInput2KeysOnly", keyGame({"xi2keys"}), true, false},
                KeyGame{"EglPlatformSurface", keyGame({"press", "egl-platform"}), false, false},
                KeyGame{"EglPlatformSurfaceExt", keyGame({"press-release", "egl-platform-ext"}), true, false},
                KeyGame{"GlxgearsAfterOthers",
                        {"/usr/bin/glxgears", "-geometry", "1280x800+0+0"},
                        false,
                        false,
                        false,
                        false,
                        3},
                KeyGame{"PressesOnlyAfterOthers", keyGame({"press"}), false, false, true, false, 3},
                KeyGame{"Sdl2SelectionAfterOthers", keyGame({"sdl2"}), true, true, true, false, 3},
                KeyGame{"GlxgearsFocusedAtThePress",
                        {"/usr/bin/glxgears", "-geometry", "1024x720+0+0"},
                        false,
                        false,
                        false,
                        false,
                        0,
                        true},
                KeyGame{"PressesOnlyFocusedAtThePress", keyGame({"press", "glx", "small"}), false, false, true, false,
                        0, true},
                KeyGame{"Sdl2SelectionFocusedAtThePress", keyGame({"sdl2", "glx", "small"}), true, true, true, false, 0,
                        true},
                // Its events read by a thread blocked in XNextEvent since before the window was made.
                KeyGame{"PressesOnlyReadByAWaitingThreadFocusedAtThePress",
                        keyGame({"press", "glx", "small", "reader"}), false, false, true, false, 0, true, 8},
                // The same, with five more connections of the game's counting their events at each
                // frame: the one whose thread waits is still known as the reader of its window.
                KeyGame{"PressesOnlyReadByAWaitingThreadBesideFiveMoreConnectionsFocusedAtThePress",
                        keyGame({"press", "glx", "small", "reader", "others"}), false, false, true, false, 0, true, 2},
                // After a connection closed with events still queued that a count looked at.
                KeyGame{"PressesOnlyAfterAClosedConnection", keyGame({"press", "glx", "reopen"}), false, false}),
        [](const testing::TestParamInfo<KeyGame>& info) { return std::string(info.param.name); });

// A game that draws only when an input event comes (zel_key_game oninput, as VTK's own loop does:
// a key press, a click or an exposure), reading its keys as core events or as XInput 2's: each
// key the test presses gives it a frame, and the overlay's change of state at a hot key waits for
// one. Once Shift+F1 opened the overlay and Shift+F1 closed it, with no frame after the closing,
// Escape is the game's and ends it. Under each window manager as well as bare.
struct DrawnGame {
    const char* name;
    const char* mode;
};
class ZelInputDrawnGames : public testing::TestWithParam<ZelHostTest::OnManager<DrawnGame>> {};

// Presses x until the host's line comes (each press is a frame of the game's); false when 20 did
// not bring it.
bool pokeUntil(Process& host, const std::string& pattern, size_t from) {
    for (int press = 0; press < 20; ++press) {
        if (!xdotool({"key", "x"})) return false;
        if (host.waitFor(pattern, from, nullptr, std::chrono::seconds(1))) return true;
    }
    return false;
}

TEST_P(ZelInputDrawnGames, EscapeEndsTheGameAfterTheOverlayWasOpenedAndClosed) {
    const auto& [run, which] = GetParam();
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    Quarn::Test::TempDir dir("zelwm");
    ZEL_UNDER_MANAGER(which, dir.path());
    ZelHostTest::Environment env;
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_KEY_GAME, run.mode, "glx", "oninput"}));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    // The overlay connects within its first frames.
    ASSERT_TRUE(pokeUntil(host, "^host: connect id=", 0)) << host.said() << game.said();
    host.send("show");
    ASSERT_TRUE(pokeUntil(host, "^host: received id=[0-9]+ ZelFocus on=1 ", 0)) << host.said() << game.said();
    size_t at = host.count();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(pokeUntil(host, "^host: received id=[0-9]+ ZelMode on=1$", at)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    const size_t from = game.count();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitFor("^event KeyPress keysym=Escape$", from, nullptr, Quarn::Test::kLineWait))
            << "the Escape after the closing Shift+F1\n"
            << host.said() << game.said();
    EXPECT_TRUE(game.waitFor("^stopped$", from, nullptr, Quarn::Test::kLineWait)) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelInputDrawnGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers(std::vector<DrawnGame>{
                                 {"CoreKeys", "press-release"}, {"XInput2Keys", "xi2keys"}})),
                         ZelHostTest::ManagedRowName<DrawnGame>);

// A game that draws only when its window is exposed (zel_key_game onexpose, as a paused game, a
// viewer or a toolkit's GL widget): nothing of the overlay's may wait for a frame of the game's own.
// The first Shift+F1 opens it and a letter typed with it is the overlay's; its picture shows over
// the game, Shift+F1 takes it off the screen, and the next key (Escape, which ends the game) is the
// game's. Neither F1 nor the letter ever reaches the game. Under each window manager as well as
// bare, the keys read as core events and as XInput 2's.
class ZelExposeDrawnGames : public testing::TestWithParam<ZelHostTest::OnManager<DrawnGame>> {};

// A line the host or the game says soon, or the test fails naming it. (A picture waits the longer
// bound: on a busy machine each look at the screen and each of the game's frames take seconds.)
constexpr auto kSoon = Quarn::Test::kLineWait;

TEST_P(ZelExposeDrawnGames, ShiftF1OpensTheOverlayWithItsPictureAndTheNextClosesItAtOnce) {
    const auto& [run, which] = GetParam();
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(which, dir);
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_KEY_GAME, run.mode, "glx", "onexpose"}));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    // The host's start is taken (the screen's size told) with no key or click of the test's.
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ", 0, nullptr, kSoon)) << host.said() << game.said();
    int left = 0, top = 0;
    ASSERT_TRUE(originOf(window, left, top));
    const size_t from = game.count(), hostFrom = host.count();
    ASSERT_TRUE(xdotool({"key", "shift+F1", "a"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", hostFrom, nullptr, kSoon))
            << host.said() << game.said();
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", hostFrom, nullptr, kSoon))
            << host.said() << game.said();
    // The host's window (200 x 100 at (40, 60) in the game's view) in its colour, the game darkened
    // around it.
    EXPECT_EQ(
            screenShows(dir, {{left + 140, top + 110, Seen::HostsWindow}, {left + 600, top + 500, Seen::DarkenedGame}},
                        &game),
            "")
            << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", hostFrom, nullptr, kSoon))
            << host.said() << game.said();
    EXPECT_EQ(screenShows(dir, {{left + 140, top + 110, Seen::Game}, {left + 600, top + 500, Seen::Game}}, &game), "")
            << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitFor("^event KeyPress keysym=Escape$", from, nullptr, kSoon)) << game.said();
    EXPECT_TRUE(game.waitFor("^stopped$", from, nullptr, kSoon)) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    for (size_t i = from; i < game.count(); ++i) {
        EXPECT_EQ(game.lines()[i].find("keysym=a"), std::string::npos) << game.said();
        EXPECT_EQ(game.lines()[i].find("keysym=F1"), std::string::npos) << game.said();
    }
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelExposeDrawnGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers(std::vector<DrawnGame>{
                                 {"CoreKeys", "press-release"}, {"XInput2Keys", "xi2keys"}})),
                         ZelHostTest::ManagedRowName<DrawnGame>);

// A game that draws on its own (zel_key_game, each frame at once) gets no Expose from the overlay:
// the overlay opened and closed three times over it, each shown and gone on the screen, the game
// never read an Expose a client sent. Under each window manager as well as bare.
class ZelDrawingGamesExposed : public testing::TestWithParam<ZelHostTest::Manager> {};

TEST_P(ZelDrawingGamesExposed, TheOverlayOpensAndClosesAndSendsTheGameNoExpose) {
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(GetParam(), dir);
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press-release", "glx", "close"})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    int left = 0, top = 0;
    ASSERT_TRUE(originOf(window, left, top));
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, true, round)) << host.said() << game.said();
        EXPECT_EQ(screenShows(dir, {{left + 140, top + 110, Seen::HostsWindow}}, &game), "") << game.said();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, false, round)) << host.said() << game.said();
        EXPECT_EQ(screenShows(dir, {{left + 140, top + 110, Seen::Game}}, &game), "") << game.said();
    }
    // Past the last closing by more than the overlay's wait for a frame.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(xdotool({"key", "x"}));
    ASSERT_TRUE(game.waitFor("^event KeyPress keysym=x$")) << game.said();
    EXPECT_GT(game.countMatching("^event Expose$"), 0u) << "the server's own exposure\n" << game.said();
    EXPECT_EQ(game.countMatching("^event Expose sent$"), 0u) << game.said();
    endGameThenHost(game, host);
}

INSTANTIATE_TEST_SUITE_P(Managers, ZelDrawingGamesExposed, testing::ValuesIn(ZelHostTest::EveryManager()),
                         ZelHostTest::ManagerName);

// Once the game's window has the overlay's focus: Shift+F1 opens the overlay, shown for a while,
// Shift+F1 closes it, and a while more passes.
void ShowOverlayFor(Process& host, Process& game, std::chrono::seconds shown, std::chrono::seconds after) {
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    std::this_thread::sleep_for(shown);
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    std::this_thread::sleep_for(after);
}

// A game that draws on its own but slowly (a few frames a second, as on a busy machine or in a
// heavy scene) gets no Expose either, neither while the overlay opens nor while it is shown, while
// it keeps its pace. (A machine busier still may hold a frame back for twice the pace, the first
// frame shown most: an Expose is then due, and the row checks that such a gap came before it.)
class ZelSlowGamesExposed : public testing::TestWithParam<int> {};

TEST_P(ZelSlowGamesExposed, TheOverlayShownOverASlowGameSendsItNoExpose) {
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(
            LIBZEL, keyGame({"press-release", "glx", "close", "held", "fps=" + std::to_string(GetParam())})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    ShowOverlayFor(host, game, std::chrono::seconds(4), std::chrono::seconds(2));
    if (HasFatalFailure()) return;
    // The first Expose the game read was sent in one of the two gaps between its frames before it
    // ("frame <n> t=<ms>" after each swap): one of them longer than its pace allows.
    const std::vector<std::string> lines = game.lines();
    const auto sent = std::find(lines.begin(), lines.end(), "event Expose sent");
    if (sent != lines.end()) {
        const std::regex frame("^frame [0-9]+ t=([0-9]+)$");
        std::smatch match;
        long long earlier = -1, before = -1, after = -1;
        for (auto line = lines.begin(); line != lines.end(); ++line) {
            if (!std::regex_match(*line, match, frame)) continue;
            if (line < sent) {
                earlier = before;
                before = std::stoll(match[1]);
            } else if (after < 0) {
                after = std::stoll(match[1]);
            }
        }
        const long long pace = 1000 / GetParam();
        EXPECT_TRUE(earlier >= 0 && after >= 0 && std::max(before - earlier, after - before) >= pace * 3 / 2)
                << "an Expose while the game kept its pace of " << pace << " ms: frames at " << earlier << ", "
                << before << " and " << after << " ms\n"
                << game.said();
    }
    endGameThenHost(game, host);
}

INSTANTIATE_TEST_SUITE_P(Games, ZelSlowGamesExposed, testing::Values(1, 2, 5),
                         [](const testing::TestParamInfo<int>& info) { return "Fps" + std::to_string(info.param); });

// A game that draws on its own at an uneven pace (frames 150 ms and 800 ms apart by turns): an
// Expose of the overlay's in a long gap (the hot key's, which waits less) is answered by the
// game's own next frame, which is no sign that it draws only when asked. The overlay shown over it
// for six seconds sends it a few Exposes at most.
TEST(ZelUnevenGamesExposed, TheOverlayShownOverAGameOfAnUnevenPaceSendsItFewExposes) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press-release", "glx", "close", "uneven"})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    ShowOverlayFor(host, game, std::chrono::seconds(6), std::chrono::seconds(1));
    if (HasFatalFailure()) return;
    EXPECT_LE(game.countMatching("^event Expose sent$"), 3u) << game.said();
    endGameThenHost(game, host);
}

// A game that draws only when exposed, the overlay shown over it: after the game answered no
// frame for seconds (busy), and after its window was off the screen a while (unmapped, then
// mapped again and focused), the overlay goes on asking for frames, and Shift+F1 still closes it. Under each
// window manager as well as bare.
class ZelExposeDrawnStalls : public testing::TestWithParam<ZelHostTest::Manager> {};

TEST_P(ZelExposeDrawnStalls, TheShownOverlayGoesOnAskingForFramesAfterAStallAndAnUnmap) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam(), env.dir().path());
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_KEY_GAME, "press-release", "glx", "onexpose"}));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    // More of the overlay's Exposes than the three it sends a game that answers none.
    const auto asksOn = [&](const char* after, size_t from) {
        EXPECT_TRUE(Quarn::Test::WaitUntil([&] { return game.countMatching("^event Expose sent$") >= from + 6; },
                                           ZelHostTest::kBound))
                << "the overlay's Exposes after " << after << "\n"
                << game.said();
    };
    // Busy for longer than three of the overlay's waits: its Exposes go unanswered.
    ASSERT_EQ(::kill(game.pid(), SIGUSR1), 0);
    ASSERT_TRUE(game.waitFor("^busy$")) << game.said();
    ASSERT_TRUE(game.waitFor("^ready$")) << game.said();
    asksOn("a stall", game.countMatching("^event Expose sent$"));
    // Unmapped for longer than the overlay's wait: its Expose finds no window on the screen.
    ASSERT_TRUE(xdotool({"windowunmap", "--sync", window}));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const size_t exposed = game.countMatching("^event Expose$");
    ASSERT_TRUE(xdotool({"windowmap", "--sync", window}));
    ASSERT_TRUE(
            Quarn::Test::WaitUntil([&] { return game.countMatching("^event Expose$") > exposed; }, ZelHostTest::kBound))
            << game.said();
    // The focus may have gone with the window (bare): the player gives it back (the overlay, drawn
    // nowhere meanwhile, asks for no frame), then the overlay asks on.
    const size_t sent = game.countMatching("^event Expose sent$");
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    const auto focused = [&] {
        std::string last;
        for (const std::string& line : host.lines()) {
            if (line.find(" ZelFocus on=") != std::string::npos) last = line;
        }
        return last.find(" ZelFocus on=1 ") != std::string::npos;
    };
    ASSERT_TRUE(Quarn::Test::WaitUntil(focused, ZelHostTest::kBound)) << host.said() << game.said();
    asksOn("an unmap", sent);
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Managers, ZelExposeDrawnStalls, testing::ValuesIn(ZelHostTest::EveryManager()),
                         ZelHostTest::ManagerName);

// A game that draws only when exposed, the overlay shown over it, then the focus given to another
// client's window over it: the overlay, drawn nowhere, asks the game for a few frames at most in
// ten seconds (67 before, 6.5 a second as if shown); once the game's window has the focus again the
// overlay is drawn over the game, and Shift+F1 takes it off. Under each window manager as well as
// bare.
class ZelExposeDrawnUnfocused : public testing::TestWithParam<ZelHostTest::Manager> {};

TEST_P(ZelExposeDrawnUnfocused, TheShownOverlayAsksForNoFramesWhileAnotherClientHasTheFocus) {
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(GetParam(), dir);
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_KEY_GAME, "press-release", "glx", "onexpose"}));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ")) << host.said() << game.said();
    int left = 0, top = 0;
    ASSERT_TRUE(originOf(window, left, top));
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    EXPECT_EQ(screenShows(dir, {{left + 140, top + 110, Seen::HostsWindow}}, &game), "") << game.said();
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    const Window other = anotherClientsWindow(own.get(), 700, 400, 300, 200);
    ASSERT_NE(other, 0u);
    // As a task bar does under a manager (which raises the window, placed where it chooses).
    const char* focus = GetParam() == ZelHostTest::Manager::Bare ? "windowfocus" : "windowactivate";
    size_t at = host.count();
    ASSERT_TRUE(xdotool({focus, "--sync", std::to_string(other)}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=0 ", at)) << host.said() << game.said();
    // Past the frames that found the focus gone.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t asked = game.countMatching("^event Expose sent$");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_LE(game.countMatching("^event Expose sent$"), asked + 3) << game.said();
    at = host.count();
    ASSERT_TRUE(xdotool({focus, "--sync", window}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", at)) << host.said() << game.said();
    EXPECT_EQ(screenShows(dir, {{left + 140, top + 110, Seen::HostsWindow}}, &game), "") << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    EXPECT_EQ(screenShows(dir, {{left + 140, top + 110, Seen::Game}}, &game), "") << game.said();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// The same game and overlay shown, the focus away for a while and back, and Shift+F1 pressed a
// moment later (before any frame of the game's): it closes the overlay, every round, and the
// letter typed next is the game's.
TEST_P(ZelExposeDrawnUnfocused, ShiftF1SoonAfterTheFocusComesBackClosesTheShownOverlay) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam(), env.dir().path());
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_KEY_GAME, "press-release", "glx", "onexpose", "held"}));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ")) << host.said() << game.said();
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    const Window other = anotherClientsWindow(own.get(), 700, 400, 300, 200);
    ASSERT_NE(other, 0u);
    const char* focus = GetParam() == ZelHostTest::Manager::Bare ? "windowfocus" : "windowactivate";
    // A manager may give the new window the focus: the game's again before the first round.
    ASSERT_TRUE(xdotool({focus, "--sync", window}));
    const auto focused = [&] {
        std::string last;
        for (const std::string& line : host.lines())
            if (line.find(" ZelFocus on=") != std::string::npos) last = line;
        return last.find(" ZelFocus on=1 ") != std::string::npos;
    };
    ASSERT_TRUE(Quarn::Test::WaitUntil(focused, ZelHostTest::kBound)) << host.said() << game.said();
    for (size_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, true, round)) << host.said() << game.said();
        size_t at = host.count();
        ASSERT_TRUE(xdotool({focus, "--sync", std::to_string(other)}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=0 ", at)) << host.said() << game.said();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ASSERT_TRUE(xdotool({focus, "--sync", window}));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, false, round)) << host.said() << game.said();
        const size_t letters = game.countMatching("^event KeyPress keysym=a$");
        ASSERT_TRUE(xdotool({"key", "a"}));
        EXPECT_TRUE(Quarn::Test::WaitUntil([&] { return game.countMatching("^event KeyPress keysym=a$") > letters; },
                                           ZelHostTest::kBound))
                << "the letter after the closing\n"
                << host.said() << game.said();
    }
    EXPECT_EQ(game.countMatching("^event KeyPress keysym=F1$"), 0u) << game.said();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Managers, ZelExposeDrawnUnfocused, testing::ValuesIn(ZelHostTest::EveryManager()),
                         ZelHostTest::ManagerName);

// The game's writes to the server over four seconds, per frame it drew meanwhile ("frame <n>" lines):
// writev calls counted by strace attached to it (each flush, so each round trip, is one). Empty
// error on success; a skip's reason where strace cannot attach.
double writesPerFrame(Process& game, const std::string& dir, std::string& error) {
    const std::string out = dir + "/strace-" + std::to_string(game.pid()) + ".txt";
    const size_t before = game.countMatching("^frame [0-9]+ ");
    const auto traced = Quarn::Test::RunCommand({"timeout", "-s", "INT", "4", "strace", "-f", "-qq", "-c", "-e",
                                                 "trace=writev", "-o", out, "-p", std::to_string(game.pid())});
    const size_t frames = game.countMatching("^frame [0-9]+ ") - before;
    const std::string summary = Quarn::Test::ReadFile(out);
    std::smatch match;
    static const std::regex calls(R"(\n\s*[0-9.]+\s+[0-9.]+\s+[0-9]+\s+([0-9]+)\s+(?:[0-9]+\s+)?writev\n)");
    if (!std::regex_search(summary, match, calls)) {
        error = "strace could not count the game's writes: " + traced.err + summary;
        return 0;
    }
    if (frames < 20) {
        error = "the game drew " + std::to_string(frames) + " frames while traced";
        return 0;
    }
    return std::stod(match[1]) / double(frames);
}

// A game drawing on without a pause while another client keeps its window unmapped (the test's own
// connection, bare; the manager, minimising it): with libZel it sends the server at most two writes
// a frame more than the same game alone (every frame asked the overlay's window system about the
// window again before: 29 writes a frame against 2), and once the window is mapped and focused again
// (the manager's activation) Shift+F1 opens the overlay and closes it. Under each window manager as
// well as bare.
class ZelHiddenDrawingGames : public testing::TestWithParam<ZelHostTest::Manager> {};

TEST_P(ZelHiddenDrawingGames, AnUnmappedWindowCostsTheServerNoMoreAFrameThanAloneAndTheOverlayOpensAfter) {
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "strace"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(GetParam(), dir);
    const auto other = ownDisplay();
    ASSERT_NE(other, nullptr);
    const bool bare = GetParam() == ZelHostTest::Manager::Bare;
    const auto hiddenWrites = [&](Process& game, const std::string& window, std::string& error) {
        if (bare) {
            XUnmapWindow(other.get(), std::stoul(window));
            XSync(other.get(), False);
        } else {
            EXPECT_TRUE(xdotool({"windowminimize", "--sync", window}));
        }
        // Past the overlay's first looks at the window gone.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return writesPerFrame(game, dir, error);
    };
    std::string error;
    double alone = 0;
    {
        Process game(aloneCommand(keyGame({"press-release", "glx", "held"})));
        std::string window;
        focusedGameWindow(game, window);
        if (IsSkipped() || HasFailure()) return;
        alone = hiddenWrites(game, window, error);
        if (!error.empty()) GTEST_SKIP() << error;
        ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
        game.finish();
    }
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press-release", "glx", "held"})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    const double preloaded = hiddenWrites(game, window, error);
    ASSERT_EQ(error, "");
    EXPECT_LE(preloaded, alone + 2) << "writes a frame, alone " << alone;
    const size_t hostFrom = host.count();
    if (bare) {
        XMapWindow(other.get(), std::stoul(window));
        XSync(other.get(), False);
    } else {
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    }
    const bool viewable = Quarn::Test::WaitUntil([&] {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(other.get(), std::stoul(window), &attributes) != 0 &&
               attributes.map_state == IsViewable;
    });
    ASSERT_TRUE(viewable) << game.said();
    if (bare) {
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    }
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", hostFrom)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", hostFrom)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", hostFrom)) << host.said() << game.said();
    endGameThenHost(game, host);
}

INSTANTIATE_TEST_SUITE_P(Managers, ZelHiddenDrawingGames, testing::ValuesIn(ZelHostTest::EveryManager()),
                         ZelHostTest::ManagerName);

// A game that draws only when exposed, its host gone: Shift+F1 opens nothing, and the keys typed
// after it are the game's, each time.
TEST(ZelExposeDrawnHostGone, TheKeysAfterAHotKeyThatOpensNothingAreTheGames) {
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_KEY_GAME, "press-release", "glx", "onexpose"}));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ", 0, nullptr, kSoon)) << host.said() << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    host.finish();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const char* letter : {"x", "y", "z"}) {
        SCOPED_TRACE(letter);
        const size_t from = game.count();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_TRUE(xdotool({"key", letter}));
        EXPECT_TRUE(game.waitFor(std::string("^event KeyPress keysym=") + letter + "$", from, nullptr, kSoon))
                << game.said();
    }
    const size_t exposes = game.countMatching("^event Expose sent$");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_EQ(game.countMatching("^event Expose sent$"), exposes) << "Exposes go on\n" << game.said() << env.log("");
    // Waiting in XNextEvent, it reads no SIGTERM.
    ASSERT_EQ(::kill(game.pid(), SIGKILL), 0);
    game.finish();
}

// The same with no key at all: the host gone, the hidden overlay asks the game for no frames.
TEST(ZelExposeDrawnHostGone, AHiddenOverlayWithoutAHostSendsNoExposes) {
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_KEY_GAME, "press-release", "glx", "onexpose"}));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ", 0, nullptr, kSoon)) << host.said() << game.said();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t before = game.countMatching("^event Expose sent$");
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    host.finish();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_EQ(game.countMatching("^event Expose sent$"), before) << game.said() << env.log("");
    // Waiting in XNextEvent, it reads no SIGTERM.
    ASSERT_EQ(::kill(game.pid(), SIGKILL), 0);
    game.finish();
}

// The rows of games reading their keys as XInput 2 events (and the same window reading core
// keys) under each window manager as well as bare.
class ZelManagedKeyGames : public testing::TestWithParam<ZelHostTest::OnManager<KeyGame>> {};

TEST_P(ZelManagedKeyGames, ShiftF1OpensAndClosesEscapeClosesAndThenEveryKeyIsTheGames) {
    const auto& [run, which] = GetParam();
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    Quarn::Test::TempDir dir("zelwm");
    ZEL_UNDER_MANAGER(which, dir.path());
    playKeyGame(run);
}

INSTANTIATE_TEST_SUITE_P(Games, ZelManagedKeyGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers(std::vector<KeyGame>{
                                 KeyGame{"XInput2KeysOnly", keyGame({"xi2keys"}), true, false},
                                 KeyGame{"PressesAndReleases", keyGame({"press-release"}), true, false}})),
                         ZelHostTest::ManagedRowName<KeyGame>);

// A game that reaches libGL and libX11's event functions only through dlopen and dlsym and pumps
// as SDL 2.0 does (zel_pump_game), after another game on the same display: a press-only game
// beside its own host, focused, opened and closed the overlay and ended (the focus went back to
// the root with its window). Then, beside a new host, once the pump game's first frame reported
// its screen, its window gets the focus a moment before the first Shift+F1, or in the same xdotool
// call: that press opens, every run.
struct PumpRun {
    const char* name;
    bool focusAtPress;
};

void PrintTo(const PumpRun& run, std::ostream* out) { *out << run.name; }

class ZelPumpGames : public testing::TestWithParam<PumpRun> {};

TEST_P(ZelPumpGames, TheFirstShiftF1OpensAfterAnotherGameOnTheDisplay) {
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    // No reset between the games: what one leaves on the display the next one finds.
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24 -noreset");
    ZelHostTest::Environment env;
    const auto hostShowing = [] { return std::vector<std::string>{QUARN_ZEL_HOST, "--show"}; };
    constexpr int kRuns = 5;
    for (int round = 1; round <= kRuns; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        {
            Process host(hostShowing());
            ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
            Process other(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press"})));
            std::string window;
            focusedGameWindow(other, window);
            if (IsSkipped() || HasFatalFailure()) return;
            size_t at = 0;
            ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", 0, &at)) << host.said();
            ASSERT_TRUE(xdotool({"key", "shift+F1"}));
            ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", at, &at))
                    << host.said() << other.said();
            ASSERT_TRUE(xdotool({"key", "shift+F1"}));
            ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", at)) << host.said() << other.said();
            ASSERT_EQ(::kill(other.pid(), SIGTERM), 0);
            EXPECT_TRUE(other.waitFor("^stopped$")) << other.said();
            EXPECT_EQ(other.finish(), 0) << other.said();
            ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
            EXPECT_EQ(host.finish(), 0) << host.said();
        }
        Process host(hostShowing());
        ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
        Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_PUMP_GAME}));
        const auto line = game.waitFor("^window [0-9]+$");
        ASSERT_TRUE(line) << game.said();
        const std::string window = line->substr(7);
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize size=")) << host.said() << game.said();
        if (GetParam().focusAtPress) {
            ASSERT_TRUE(xdotool({"windowfocus", window, "key", "--delay", "60", "shift+F1"}));
        } else {
            ASSERT_TRUE(xdotool({"windowfocus", window}));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(xdotool({"key", "--delay", "60", "shift+F1"}));
        }
        // Opened, or lost: the game got the F1.
        bool opened = false;
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             !opened && std::chrono::steady_clock::now() < end;) {
            opened = host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", 0, nullptr, std::chrono::seconds(1))
                             .has_value();
            if (game.countMatching("^event KeyPress keysym=F1$") != 0) break;
        }
        ASSERT_TRUE(opened) << "the first Shift+F1\n" << host.said() << game.said();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$")) << host.said();
        EXPECT_EQ(game.countMatching("^event KeyPress keysym=F1$"), 0u) << game.said();
        endGameThenHost(game, host);
    }
}

INSTANTIATE_TEST_SUITE_P(Games, ZelPumpGames,
                         testing::Values(PumpRun{"FocusedBeforeThePress", false}, PumpRun{"FocusedAtThePress", true}),
                         [](const testing::TestParamInfo<PumpRun>& info) { return std::string(info.param.name); });

// The keys the overlay gives back at a closing never contradict the keyboard: zel_key_game keeps
// its own record of the keys held (from its presses and releases), and a few frames after each
// closing it holds what the server's keyboard holds (XQueryKeymap on a connection of the test's).
// Opened with Shift+F1 each time, closed with the right Shift let go at once, or by Escape with
// Shift pressed again at once, or with the right Shift still held (which the game is given).
// (xdotool's Shift_R+F1 presses the left Shift too; a key given by its keycode is pressed alone.)
struct GivenBackRun {
    const char* name;
    std::vector<std::string> game;
    // xdotool's arguments that close the open overlay; "{<keysym>}" stands for the keysym's keycode.
    std::vector<std::string> closing;
    // What the keyboard holds after them (keysyms, sorted), let go of before the next opening.
    std::vector<std::string> held;
};

void PrintTo(const GivenBackRun& run, std::ostream* out) { *out << run.name; }

// The keysyms of the keys the server's keyboard holds now, sorted.
std::vector<std::string> keyboardHolds() {
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), &XCloseDisplay);
    std::vector<std::string> held;
    if (display == nullptr) return {"(no display)"};
    char keys[32] = {};
    XQueryKeymap(display.get(), keys);
    for (int code = 8; code < 256; ++code) {
        if ((static_cast<unsigned char>(keys[code / 8]) & (1u << (code % 8))) == 0) continue;
        const char* name = XKeysymToString(XkbKeycodeToKeysym(display.get(), KeyCode(code), 0, 0));
        held.push_back(name != nullptr ? name : std::to_string(code));
    }
    std::sort(held.begin(), held.end());
    return held;
}

// The arguments with each "{<keysym>}" replaced by the keysym's keycode on the server.
std::vector<std::string> withKeycodes(std::vector<std::string> arguments) {
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), &XCloseDisplay);
    for (std::string& argument : arguments) {
        for (size_t open; display != nullptr && (open = argument.find('{')) != std::string::npos;) {
            const size_t close = argument.find('}', open);
            if (close == std::string::npos) break;
            const KeySym keysym = XStringToKeysym(argument.substr(open + 1, close - open - 1).c_str());
            argument.replace(open, close - open + 1, std::to_string(XKeysymToKeycode(display.get(), keysym)));
        }
    }
    return arguments;
}

// The keys the game's own record holds: its last "held" line.
std::vector<std::string> gameHolds(Process& game) {
    const std::vector<std::string> lines = game.lines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->rfind("held", 0) != 0) continue;
        std::istringstream words(line->substr(4));
        std::vector<std::string> held;
        for (std::string word; words >> word;) held.push_back(word);
        return held;
    }
    return {};
}

// Three frames of the game that ended after now (its lines name CLOCK_MONOTONIC's milliseconds, and
// its output may still be on its way): what the frame after a hot key gave back has been read by
// then.
bool threeFramesFromNow(Process& game) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long start = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    int frames = 0;
    for (size_t at = 0; frames < 3; ++at) {
        const auto line = game.waitFor("^frame [0-9]+ t=[0-9]+$", at, &at);
        if (!line) return false;
        if (std::stoll(line->substr(line->find("t=") + 2)) > start) ++frames;
    }
    return true;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return "{" + text + "}";
}

class ZelGivenBackKeys : public testing::TestWithParam<GivenBackRun> {};

TEST_P(ZelGivenBackKeys, AfterEachClosingTheGameHoldsWhatTheKeyboardHolds) {
    const GivenBackRun& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, run.game));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    size_t at = 0;
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", 0, &at)) << host.said();
    constexpr int kClosings = 6;
    int contradicted = 0;
    for (int closing = 1; closing <= kClosings; ++closing) {
        SCOPED_TRACE("closing " + std::to_string(closing));
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", at, &at)) << host.said() << game.said();
        ASSERT_TRUE(xdotool(withKeycodes(run.closing)));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", at, &at)) << host.said() << game.said();
        ASSERT_TRUE(threeFramesFromNow(game)) << game.said();
        const std::vector<std::string> keyboard = keyboardHolds();
        const std::vector<std::string> believed = gameHolds(game);
        EXPECT_EQ(keyboard, run.held) << "the closing did not leave the keys the test meant";
        if (believed != keyboard) {
            ++contradicted;
            ADD_FAILURE() << "the game holds " << joined(believed) << ", the keyboard " << joined(keyboard);
        }
        // Every key up again, and the game's record with them, before the next opening.
        for (const std::string& key : run.held) ASSERT_TRUE(xdotool({"keyup", key}));
        ASSERT_TRUE(threeFramesFromNow(game)) << game.said();
    }
    EXPECT_EQ(contradicted, 0) << "of " << kClosings << " closings\n" << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

const std::vector<std::string> kQuickRightShift{"key", "--delay", "1", "Shift_R+F1"};
const std::vector<std::string> kQuickRightShiftAlone{"key", "--delay", "1", "{Shift_R}+F1"};
const std::vector<std::string> kEscapeThenShift{"key", "--delay", "1", "Escape", "keydown", "Shift_L"};

INSTANTIATE_TEST_SUITE_P(Games, ZelGivenBackKeys,
                         testing::Values(GivenBackRun{"QuickRightShiftPressesAndReleasesAt20Fps",
                                                      keyGame({"press-release", "glx", "held", "fps=20"}),
                                                      kQuickRightShift,
                                                      {}},
                                         GivenBackRun{"QuickRightShiftPressesAndReleasesAt120Fps",
                                                      keyGame({"press-release", "glx", "held", "fps=120"}),
                                                      kQuickRightShift,
                                                      {}},
                                         GivenBackRun{"QuickRightShiftSdl2SelectionAt20Fps",
                                                      keyGame({"sdl2", "glx", "held", "fps=20"}),
                                                      kQuickRightShift,
                                                      {}},
                                         GivenBackRun{"QuickRightShiftSdl2SelectionAt120Fps",
                                                      keyGame({"sdl2", "glx", "held", "fps=120"}),
                                                      kQuickRightShift,
                                                      {}},
                                         GivenBackRun{"QuickRightShiftAlonePressesAndReleasesAt20Fps",
                                                      keyGame({"press-release", "glx", "held", "fps=20"}),
                                                      kQuickRightShiftAlone,
                                                      {}},
                                         GivenBackRun{"QuickRightShiftAloneSdl2SelectionAt120Fps",
                                                      keyGame({"sdl2", "glx", "held", "fps=120"}),
                                                      kQuickRightShiftAlone,
                                                      {}},
                                         // xdotool's own delay between the keys (12 ms).
                                         GivenBackRun{"RightShiftPressesAndReleasesAt20Fps",
                                                      keyGame({"press-release", "glx", "held", "fps=20"}),
                                                      {"key", "Shift_R+F1"},
                                                      {}},
                                         GivenBackRun{"EscapeThenShiftPressesAndReleasesAt20Fps",
                                                      keyGame({"press-release", "glx", "held", "fps=20"}),
                                                      kEscapeThenShift,
                                                      {"Shift_L"}},
                                         GivenBackRun{"EscapeThenShiftSdl2SelectionAt120Fps",
                                                      keyGame({"sdl2", "glx", "held", "fps=120"}),
                                                      kEscapeThenShift,
                                                      {"Shift_L"}},
                                         GivenBackRun{"RightShiftHeldOverTheClosingPressesAndReleasesAt20Fps",
                                                      keyGame({"press-release", "glx", "held", "fps=20"}),
                                                      {"keydown", "{Shift_R}", "key", "F1"},
                                                      {"Shift_R"}}),
                         [](const testing::TestParamInfo<GivenBackRun>& info) { return std::string(info.param.name); });

// The focus moved to another client's window right after the closing hot key, before the frame
// that gives the keys back (the game itself gives it away at the right Shift's release, the first
// key it gets after the hot key, so the move is never seen before the hot key is): that client
// gets no key it was not typed (a synthetic one), and once the game's window has the focus again
// the game holds what the keyboard holds. Shift is held over the opening and let go while shown,
// so the game saw its press and not its release, and the right Shift alone closes. Also with the
// game's keys read on the parent of the window it draws to: the release that waited goes there.
struct FocusRun {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const FocusRun& run, std::ostream* out) { *out << run.name; }

class ZelGivenBackKeysFocus : public testing::TestWithParam<FocusRun> {};

TEST_P(ZelGivenBackKeysFocus, AFocusMovedToAnotherClientRightAfterTheHotKeyGivesItNoKey) {
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    // The other client: a window of the test's own connection that takes every key.
    const std::unique_ptr<Display, int (*)(Display*)> other(XOpenDisplay(nullptr), &XCloseDisplay);
    ASSERT_NE(other, nullptr);
    const Window otherWindow =
            XCreateSimpleWindow(other.get(), DefaultRootWindow(other.get()), 900, 500, 200, 200, 0, 0, 0);
    XSelectInput(other.get(), otherWindow, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(other.get(), otherWindow);
    XSync(other.get(), False);
    int keys = 0, sent = 0;
    bool mapped = false;
    const auto otherEvents = [&] {
        while (XPending(other.get()) > 0) {
            XEvent event;
            XNextEvent(other.get(), &event);
            if (event.type == MapNotify) mapped = true;
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            ++keys;
            if (event.xkey.send_event) ++sent;
        }
    };
    ASSERT_TRUE(Quarn::Test::WaitUntil([&] {
        otherEvents();
        return mapped;
    })) << "the other client's window did not map";

    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    std::vector<std::string> options{"press-release", "glx", "held", "fps=20", "focus=" + std::to_string(otherWindow)};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame(options)));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    size_t at = 0;
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", 0, &at)) << host.said();
    constexpr int kClosings = 5;
    int given = 0, contradicted = 0;
    for (int closing = 1; closing <= kClosings; ++closing) {
        SCOPED_TRACE("closing " + std::to_string(closing));
        ASSERT_TRUE(xdotool({"keydown", "shift", "key", "F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", at, &at)) << host.said() << game.said();
        ASSERT_TRUE(xdotool({"keyup", "shift"}));
        const size_t lostFrom = host.count(), givenFrom = game.count();
        ASSERT_TRUE(xdotool(withKeycodes({"key", "--delay", "1", "{Shift_R}+F1"})));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", at, &at)) << host.said() << game.said();
        ASSERT_TRUE(game.waitFor("^focus given$", givenFrom)) << game.said();
        ASSERT_TRUE(threeFramesFromNow(game)) << game.said();
        XSync(other.get(), False);
        const int before = sent;
        otherEvents();
        if (sent != before) ++given;
        // The overlay has seen the focus go; the game's window gets it back.
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=0 ", lostFrom)) << host.said();
        const size_t focusFrom = host.count();
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", focusFrom, &at)) << host.said();
        ASSERT_TRUE(threeFramesFromNow(game)) << game.said();
        const std::vector<std::string> keyboard = keyboardHolds();
        const std::vector<std::string> believed = gameHolds(game);
        if (believed != keyboard) {
            ++contradicted;
            ADD_FAILURE() << "focused again, the game holds " << joined(believed) << ", the keyboard "
                          << joined(keyboard);
        }
    }
    EXPECT_EQ(given, 0) << "after " << given << " closings the other client got " << sent << " synthetic keys (of "
                        << keys << " keys)\n"
                        << game.said();
    EXPECT_EQ(contradicted, 0) << "of " << kClosings << " closings\n" << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelGivenBackKeysFocus,
                         testing::Values(FocusRun{"ReadOnItsWindow", {}},
                                         FocusRun{"ReadOnTheParentOfItsGLWindow", {"child"}}),
                         [](const testing::TestParamInfo<FocusRun>& info) { return std::string(info.param.name); });

// A game whose second thread waits for its window's MapNotify in one of Xlib's waiting calls
// while the main thread maps the window and then draws (XInitThreads): preloaded, with the host
// and without, it goes as it goes alone. libX11's XWindowEvent, XMaskEvent, XNextEvent and
// XPeekEvent give the display's lock up while they wait; its XIfEvent and XPeekIfEvent keep it,
// and the mapping thread waits for it alone too.
class ZelWaitingGames : public testing::TestWithParam<const char*> {};

TEST_P(ZelWaitingGames, AThreadWaitingForAnEventHoldsTheOthersAsLongAsAlone) {
    const char* road = GetParam();
    // The games run one after another, each the server's only client: a server that resets as
    // its last client goes may close the next one's connection as it opens ("no display").
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24 -noreset");
    ZelHostTest::Environment env;
    // The game's last word: "frames 60", or what it waited for in vain.
    const auto verdict = [&](Process& game) {
        const auto line = game.waitFor("^(frames 60|stuck waiting for .*)$");
        game.finish();
        return line.value_or("no verdict:\n" + game.said());
    };
    Process alone({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/env", "LP_NUM_THREADS=0",
                   Quarn::Test::lenientAsanOptions(), ZEL_WAIT_GAME, road});
    const std::string plain = verdict(alone);
    ASSERT_TRUE(plain == "frames 60" || plain == "stuck waiting for XMapWindow") << plain << "\n" << alone.said();
    for (const bool withHost : {false, true}) {
        SCOPED_TRACE(withHost ? "preloaded, with the host" : "preloaded, no host");
        std::optional<Process> host;
        if (withHost) {
            host.emplace(ZelHostTest::HostCommand());
            ASSERT_TRUE(host->waitFor("^host: serving ")) << host->said();
        }
        Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_WAIT_GAME, road}));
        std::string said;
        if (game.waitFor("^(frames 60|stuck waiting for .*)$") == std::nullopt && sanitizerCannotStart(game, said)) {
            GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
        }
        const std::string got = verdict(game);
        EXPECT_EQ(got, plain) << game.said();
        if (host) {
            // The frames reached the host, the overlay in the game.
            if (got == "frames 60") {
                EXPECT_TRUE(host->waitFor("^host: connect id=")) << host->said();
            }
            host->send("quit");
            EXPECT_EQ(host->finish(), 0) << host->said();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Games, ZelWaitingGames, testing::Values("next", "peek", "window", "mask", "if", "peekif"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             const std::string road = info.param;
                             return road == "next"     ? std::string("XNextEvent")
                                    : road == "peek"   ? std::string("XPeekEvent")
                                    : road == "window" ? std::string("XWindowEvent")
                                    : road == "mask"   ? std::string("XMaskEvent")
                                    : road == "if"     ? std::string("XIfEvent")
                                                       : std::string("XPeekIfEvent");
                         });

// A game whose second thread loops on round trips (XGetInputFocus, or XQueryPointer) while the
// main thread takes 20,000 events of its own (XInitThreads; zel_roundtrip_game), by XNextEvent, by
// XPeekEvent then XNextEvent, or by an XPending pump that sends a request per event: libX11's
// thread woken in a round trip reads replies and queues events under the display's own lock, so
// the overlay's look at the queue must hold that lock, not a user lock. Preloaded (no host), every
// event arrives in order and each run ends as it ends alone, run after run.
struct RoundTripGame {
    const char* name;
    const char* road;
    const char* other;
};

void PrintTo(const RoundTripGame& game, std::ostream* out) { *out << game.name; }

class ZelRoundTripGames : public testing::TestWithParam<RoundTripGame> {};

// The game's last word: each thousandth event within a minute of the one before, then
// "took 20000 in order", or what went wrong (the game names a wait of 20 s for an event itself).
std::string roundTripVerdict(Process& game) {
    std::string last = "the start";
    for (size_t at = 0;;) {
        const auto line =
                game.waitFor("^(at [0-9]+|took .*|stuck .*|out of order .*)$", at, &at, std::chrono::seconds(60));
        if (!line) return "no word within 60 s after " + last + ":\n" + game.said();
        if (line->rfind("at ", 0) != 0) return *line;
        last = "event " + line->substr(3);
        ++at;
    }
}

TEST_P(ZelRoundTripGames, EveryEventArrivesInOrderAndTheGameEndsAsAlone) {
    const RoundTripGame& run = GetParam();
    // The games run one after another, each the server's only client: a server that resets as
    // its last client goes may close the next one's connection as it opens ("no display").
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24 -noreset");
    ZelHostTest::Environment env;
    const std::vector<std::string> game{ZEL_ROUNDTRIP_GAME, run.road, run.other, "20000"};
    std::vector<std::string> plain{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/env",
                                   Quarn::Test::lenientAsanOptions()};
    plain.insert(plain.end(), game.begin(), game.end());
    Process alone(plain);
    ASSERT_EQ(roundTripVerdict(alone), "took 20000 in order");
    EXPECT_EQ(alone.finish(), 0);
    constexpr int kRuns = 4;
    for (int round = 1; round <= kRuns; ++round) {
        SCOPED_TRACE("preloaded, run " + std::to_string(round) + " of " + std::to_string(kRuns));
        Process preloaded(ZelHostTest::PreloadedGameCommand(LIBZEL, game));
        const std::string got = roundTripVerdict(preloaded);
        std::string said;
        if (got.rfind("no word", 0) == 0 && sanitizerCannotStart(preloaded, said))
            GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
        ASSERT_EQ(got, "took 20000 in order") << preloaded.said();
        EXPECT_EQ(preloaded.finish(), 0) << preloaded.said();
        EXPECT_FALSE(SanitizerReported(preloaded.said())) << preloaded.said();
    }
}

INSTANTIATE_TEST_SUITE_P(Games, ZelRoundTripGames,
                         testing::Values(RoundTripGame{"NextEventBesideInputFocus", "next", "focus"},
                                         RoundTripGame{"NextEventBesideQueryPointer", "next", "pointer"},
                                         RoundTripGame{"PeekThenNextBesideInputFocus", "peek", "focus"},
                                         RoundTripGame{"PeekThenNextBesideQueryPointer", "peek", "pointer"},
                                         RoundTripGame{"PendingPumpBesideInputFocus", "pump", "focus"},
                                         RoundTripGame{"PendingPumpBesideQueryPointer", "pump", "pointer"}),
                         [](const testing::TestParamInfo<RoundTripGame>& info) {
                             return std::string(info.param.name);
                         });

// A GL game whose second thread grabs the server, sends its own window a key and ungrabs once the
// main thread has read it (zel_grab_game): the main thread reads by XPending and XNextEvent, with
// XPeekEvent or XPeekIfEvent before each XNextEvent. A grabbing client is the only one the server
// serves, and its ungrab waits for the display's lock: the overlay must make no round trip (on any
// connection) and wait for no lock held across one while it holds the game's lock. Preloaded (no
// host), the key is read and the grab ends, as alone.
class ZelGrabbingGames : public testing::TestWithParam<const char*> {};

TEST_P(ZelGrabbingGames, AKeySentDuringAServerGrabIsReadAndTheGrabEnds) {
    // The games run one after another, each the server's only client: a server that resets as
    // its last client goes may close the next one's connection as it opens ("no display").
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24 -noreset");
    ZelHostTest::Environment env;
    const std::vector<std::string> game{ZEL_GRAB_GAME, GetParam()};
    const auto verdict = [](Process& process) {
        std::vector<std::string> words;
        // The game names its stuck calls itself, 20 s into the grab or two minutes before it.
        if (!process.waitForEnd(std::chrono::seconds(180))) return std::string("no end: ") + process.said();
        for (const std::string& line : process.lines())
            if (line == "took the key" || line == "ungrabbed" || line.rfind("stuck:", 0) == 0) words.push_back(line);
        std::sort(words.begin(), words.end());
        std::string joined;
        for (const std::string& word : words) joined += (joined.empty() ? "" : "; ") + word;
        return joined;
    };
    // As the preloaded game runs: Mesa's rendering threads off, its leaks not reported.
    std::vector<std::string> plain{"/bin/sh",
                                   "-c",
                                   "exec \"$0\" \"$@\" 2>&1",
                                   "/usr/bin/env",
                                   "LP_NUM_THREADS=0",
                                   Quarn::Test::lenientAsanOptions() + ":detect_leaks=0"};
    plain.insert(plain.end(), game.begin(), game.end());
    Process alone(plain);
    ASSERT_EQ(verdict(alone), "took the key; ungrabbed") << alone.said();
    EXPECT_EQ(alone.finish(), 0);
    Process preloaded(ZelHostTest::PreloadedGameCommand(LIBZEL, game));
    const std::string got = verdict(preloaded);
    std::string said;
    if (got.empty() && sanitizerCannotStart(preloaded, said))
        GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
    EXPECT_EQ(got, "took the key; ungrabbed") << preloaded.said();
    EXPECT_EQ(preloaded.finish(), 0) << preloaded.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelGrabbingGames, testing::Values("pending", "peek", "peekif"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             const std::string road = info.param;
                             return road == "pending" ? std::string("PendingThenNextEvent")
                                    : road == "peek"  ? std::string("PeekEventThenNextEvent")
                                                      : std::string("PeekIfEventThenNextEvent");
                         });

// The same GL game holding libX11's user lock around its count and reads (as toolkits that batch
// do) while the host shows it the focus; its second thread grabs the server and sends its window
// Shift+F1. The hot key's judging runs inside the game's call with that lock held, so it must make
// no round trip (the grab holds every other client's) and wait for no lock the grabber can hold:
// preloaded, the overlay opens, the grab ends and the game ends as alone.
TEST(ZelGrabbingHotKeyGames, ShiftF1SentDuringAServerGrabUnderTheUserLockOpensTheOverlayAndTheGrabEnds) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_GRAB_GAME, "hotkey"}));
    std::string window;
    focusedGameWindow(game, window);
    if (window.empty()) return;
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    ASSERT_EQ(::kill(game.pid(), SIGUSR1), 0);
    // The game names its stuck calls itself, 20 s into the grab; it reads on until the grab ends.
    size_t at = 0;
    ASSERT_TRUE(game.waitFor("^(no key|took the key|stuck: .*)$", 0, &at, std::chrono::seconds(60))) << game.said();
    EXPECT_EQ(game.countMatching("^ungrabbed$"), 1u) << game.said();
    EXPECT_EQ(game.countMatching("^stuck:"), 0u) << game.said();
    EXPECT_EQ(game.countMatching("^no key$"), 1u) << "the hot key reached the game\n" << game.said();
    EXPECT_TRUE(reported(host, true, 1)) << host.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    // Ended as the other games with the overlay shown are, before its exit.
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    game.finish();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// A game that presents frames inside a server grab of its own (zel_grab_game swap), with the
// overlay shown: the server then serves the game's connection alone, so a frame that waits on the
// overlay's own connection (the pointer grab the game makes meanwhile looked at, the window
// cache's answers asked again after a second) never returns. The game draws through the grab and
// after it, and ends by itself. Under each window manager (whose own requests wait for the grab's
// end) as well as bare.
class ZelGrabbedFrameGames : public testing::TestWithParam<ZelHostTest::Manager> {};

TEST_P(ZelGrabbedFrameGames, FramesPresentedInsideTheGamesOwnServerGrabWithTheOverlayShownReturn) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam(), env.dir().path());
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_GRAB_GAME, "swap"}));
    std::string window;
    focusedGameWindow(game, window);
    if (window.empty()) return;
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    size_t at = host.count();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", at)) << host.said() << game.said();
    ASSERT_EQ(::kill(game.pid(), SIGUSR1), 0);
    // The game names its stuck call itself, 20 s into the grab.
    ASSERT_TRUE(game.waitFor("^(drew after the grab|stuck: .*)$", 0, nullptr, std::chrono::seconds(60))) << game.said();
    EXPECT_EQ(game.countMatching("^swapped under the grab$"), 1u) << game.said();
    EXPECT_EQ(game.countMatching("^stuck:"), 0u) << game.said();
    EXPECT_TRUE(game.waitForEnd()) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelGrabbedFrameGames, testing::ValuesIn(ZelHostTest::EveryManager()),
                         ZelHostTest::ManagerName);

// A game whose second thread holds libX11's user lock around XPending, or around XNextEvent of
// what is queued, beside a main thread counting and taking, while another connection sends 3,000
// key presses (zel_userlock_game); a game that warps the pointer into its window inside a server
// grab of its own; and one that gives 1,100 windows a cursor inside its own server grab. A key
// event's verdict must reach a thread waiting for it under the user lock without the display's
// lock (which waits for that user lock), and neither the warp's target nor the cursor records'
// prune (at 1,024 records) may make a round trip on a connection the grab holds. Preloaded (no
// host), every key arrives and the game ends as alone, run after run.
class ZelUserLockGames : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ZelUserLockGames, TheGameEndsAsAlone) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    std::vector<std::string> game{ZEL_USERLOCK_GAME};
    game.insert(game.end(), GetParam().begin(), GetParam().end());
    const std::string done = GetParam()[0] == "warp"      ? "warped"
                             : GetParam()[0] == "cursors" ? "defined " + GetParam()[1] + " cursors"
                                                          : "took " + GetParam()[1] + " keys";
    // Xvfb resets when its last client leaves and refuses connections meanwhile: one stays open
    // while the games come and go.
    const std::unique_ptr<Display, int (*)(Display*)> keeper(
            XOpenDisplay(nullptr), [](Display* display) { return display != nullptr ? XCloseDisplay(display) : 0; });
    ASSERT_NE(keeper, nullptr);
    // The game names its stuck calls itself after 10 s without a move.
    const auto verdict = [](Process& process) {
        const auto line =
                process.waitFor("^(took .*|warped|defined .*|stuck: .*)$", 0, nullptr, std::chrono::seconds(120));
        return line ? *line : "no word within 120 s:\n" + process.said();
    };
    std::vector<std::string> plain{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/env",
                                   Quarn::Test::lenientAsanOptions()};
    plain.insert(plain.end(), game.begin(), game.end());
    Process alone(plain);
    ASSERT_EQ(verdict(alone), done) << alone.said();
    EXPECT_EQ(alone.finish(), 0);
    constexpr int kRuns = 3;
    for (int round = 1; round <= kRuns; ++round) {
        SCOPED_TRACE("preloaded, run " + std::to_string(round) + " of " + std::to_string(kRuns));
        Process preloaded(ZelHostTest::PreloadedGameCommand(LIBZEL, game));
        const std::string got = verdict(preloaded);
        std::string said;
        if (got.rfind("no word", 0) == 0 && sanitizerCannotStart(preloaded, said))
            GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
        ASSERT_EQ(got, done) << preloaded.said();
        EXPECT_EQ(preloaded.finish(), 0) << preloaded.said();
        EXPECT_FALSE(SanitizerReported(preloaded.said())) << preloaded.said();
    }
}

INSTANTIATE_TEST_SUITE_P(Games, ZelUserLockGames,
                         testing::Values(std::vector<std::string>{"pending", "3000"},
                                         std::vector<std::string>{"next", "3000"}, std::vector<std::string>{"warp"},
                                         std::vector<std::string>{"cursors", "1100"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& info) {
                             const std::string& road = info.param[0];
                             return road == "pending" ? std::string("PendingUnderTheUserLockBesideACount")
                                    : road == "next"  ? std::string("NextEventUnderTheUserLockBesideACount")
                                    : road == "warp"  ? std::string("WarpPointerInAServerGrab")
                                                      : std::string("CursorsOnMoreThanAThousandWindowsInAServerGrab");
                         });

// A game drawing no frame that gives each of 100,000 short-lived windows a cursor and destroys it
// (zel_userlock_game destroyed): preloaded, its heap grows from the first quarter to the end no more
// than alone, and a megabyte (a record kept of each window would be some 4 MB).
TEST(ZelCursorRecords, AGameWithoutFramesKeepsNoRecordOfTheWindowsItDestroys) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::vector<std::string> game{ZEL_USERLOCK_GAME, "destroyed", "100000"};
    const std::unique_ptr<Display, int (*)(Display*)> keeper(
            XOpenDisplay(nullptr), [](Display* display) { return display != nullptr ? XCloseDisplay(display) : 0; });
    ASSERT_NE(keeper, nullptr);
    // The bytes the game's heap grew by, if it said.
    const auto growth = [](Process& process) -> std::optional<long long> {
        const auto line = process.waitFor("^(heap [0-9]+ [0-9]+|stuck: .*)$", 0, nullptr, std::chrono::seconds(120));
        unsigned long long quarter = 0, end = 0;
        if (!line || std::sscanf(line->c_str(), "heap %llu %llu", &quarter, &end) != 2) return std::nullopt;
        return static_cast<long long>(end) - static_cast<long long>(quarter);
    };
    std::vector<std::string> plain{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/env",
                                   Quarn::Test::lenientAsanOptions()};
    plain.insert(plain.end(), game.begin(), game.end());
    Process alone(plain);
    const auto own = growth(alone);
    ASSERT_TRUE(own) << alone.said();
    EXPECT_EQ(alone.finish(), 0) << alone.said();
    Process preloaded(ZelHostTest::PreloadedGameCommand(LIBZEL, game));
    const auto withZel = growth(preloaded);
    std::string said;
    if (!withZel && sanitizerCannotStart(preloaded, said))
        GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
    ASSERT_TRUE(withZel) << preloaded.said();
    EXPECT_LE(*withZel, std::max(*own, 0LL) + (1LL << 20)) << "alone it grew by " << *own << " bytes";
    EXPECT_EQ(preloaded.finish(), 0) << preloaded.said();
    EXPECT_FALSE(SanitizerReported(preloaded.said())) << preloaded.said();
}

// The same game drawing no frame makes 5,000 times a window and a child, gives the child a cursor,
// frees it and destroys the parent (the child's record goes only at a frame's prune): preloaded,
// its client holds a few dozen of those cursors on the server at the end, at most, as alone none
// (before, all 5,000 were held back).
TEST(ZelCursorRecords, AGameWithoutFramesHoldsBackFewCursorsOfWindowsDestroyedWithTheirParent) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::vector<std::string> game{ZEL_USERLOCK_GAME, "freed", "5000"};
    const std::unique_ptr<Display, int (*)(Display*)> keeper(
            XOpenDisplay(nullptr), [](Display* display) { return display != nullptr ? XCloseDisplay(display) : 0; });
    ASSERT_NE(keeper, nullptr);
    const auto held = [](Process& process) -> std::optional<long> {
        const auto line = process.waitFor("^(cursors [0-9]+|stuck: .*)$", 0, nullptr, std::chrono::seconds(120));
        long cursors = 0;
        if (!line || std::sscanf(line->c_str(), "cursors %ld", &cursors) != 1) return std::nullopt;
        return cursors;
    };
    std::vector<std::string> plain{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/env",
                                   Quarn::Test::lenientAsanOptions()};
    plain.insert(plain.end(), game.begin(), game.end());
    Process alone(plain);
    const auto own = held(alone);
    ASSERT_TRUE(own) << alone.said();
    EXPECT_EQ(alone.finish(), 0) << alone.said();
    Process preloaded(ZelHostTest::PreloadedGameCommand(LIBZEL, game));
    const auto withZel = held(preloaded);
    std::string said;
    if (!withZel && sanitizerCannotStart(preloaded, said))
        GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
    ASSERT_TRUE(withZel) << preloaded.said();
    EXPECT_LE(*withZel, *own + 100) << "alone it held " << *own;
    EXPECT_EQ(preloaded.finish(), 0) << preloaded.said();
    EXPECT_FALSE(SanitizerReported(preloaded.said())) << preloaded.said();
}

// A game with twelve connections, each counted with XPending and read in turn a thousand times
// (zel_connections_game): each keeps the one extension record libZel adds for it beside libX11's
// own (a record made again at every call would mean its queue's records were dropped), and its
// events come in the order they were sent.
TEST(ZelConnectionGames, EachOfTwelveConnectionsKeepsOneRecordOfTheOverlays) {
    // The games run one after another, each the server's only client: a server that resets as
    // its last client goes may close the next one's connection as it opens ("no display").
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24 -noreset");
    ZelHostTest::Environment env;
    const std::vector<std::string> game{ZEL_CONNECTIONS_GAME, "12", "1000"};
    // Each connection's records after the first round and after the last.
    const auto records = [](Process& process) {
        std::vector<std::pair<int, int>> counts;
        const std::regex line("^records [0-9]+ ([0-9]+) ([0-9]+)$");
        for (const std::string& said : process.lines()) {
            std::smatch match;
            if (std::regex_match(said, match, line)) counts.emplace_back(std::stoi(match[1]), std::stoi(match[2]));
        }
        return counts;
    };
    std::vector<std::string> plain{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/env",
                                   Quarn::Test::lenientAsanOptions()};
    plain.insert(plain.end(), game.begin(), game.end());
    Process alone(plain);
    ASSERT_TRUE(alone.waitFor("^took 12000 in order$")) << alone.said();
    EXPECT_EQ(alone.finish(), 0);
    const auto own = records(alone);
    ASSERT_EQ(own.size(), 12u) << alone.said();

    Process preloaded(ZelHostTest::PreloadedGameCommand(LIBZEL, game));
    if (!preloaded.waitFor("^(took|out of order)")) {
        std::string said;
        if (sanitizerCannotStart(preloaded, said))
            GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
    }
    ASSERT_TRUE(preloaded.waitFor("^took 12000 in order$")) << preloaded.said();
    EXPECT_EQ(preloaded.finish(), 0) << preloaded.said();
    const auto withZel = records(preloaded);
    ASSERT_EQ(withZel.size(), 12u) << preloaded.said();
    for (size_t i = 0; i < withZel.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        EXPECT_EQ(withZel[i].first, own[i].first + 1);
        EXPECT_EQ(withZel[i].second, withZel[i].first);
    }
}

// A game reading XInput 2's events: its motion on the game's window, raw motion on the root (as
// SDL2's relative mouse and GLFW's raw motion take them). Every event arrives with its data, the
// overlay hidden, with the host and without it.
struct XInputGame {
    const char* name;
    bool host;
    std::vector<std::string> argv;
};

void PrintTo(const XInputGame& game, std::ostream* out) { *out << game.name; }

class ZelXInputGames : public testing::TestWithParam<XInputGame> {};

TEST_P(ZelXInputGames, EveryEventArrivesWithItsData) {
    const XInputGame& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    std::optional<Process> host;
    if (run.host) {
        host.emplace(ZelHostTest::HostCommand());
        ASSERT_TRUE(host->waitFor("^host: serving ")) << host->said();
    }
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, run.argv));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    if (host) {
        ASSERT_TRUE(host->waitFor("^host: connect id=")) << host->said() << game.said();
        host->send("show");
        ASSERT_TRUE(host->waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host->said() << game.said();
    }
    // Relative moves, which the server also reports raw.
    constexpr int kMoves = 60;
    std::vector<std::string> moves{"mousemove", "100", "90"};
    for (int i = 0; i < kMoves; ++i) {
        for (const char* word : {"mousemove_relative", "10", "7"}) moves.push_back(word);
    }
    const size_t from = game.count();
    ASSERT_TRUE(xdotool(moves));
    // The key comes after every motion: once it is read, so are they.
    ASSERT_TRUE(xdotool({"key", "a"}));
    ASSERT_TRUE(game.waitFor("^event KeyPress keysym=a$", from)) << game.said();
    EXPECT_EQ(game.countMatching("^xi2 [0-9]+ data=(missing|none)$"), 0u) << game.said();
    EXPECT_GE(game.countMatching("^xi2 " + std::to_string(XI_Motion) + " data=[0-9]+,[0-9]+$"), size_t(kMoves))
            << game.said();
    EXPECT_GE(game.countMatching("^xi2 " + std::to_string(XI_RawMotion) + " data=[0-9]+$"), size_t(kMoves))
            << game.said();
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    if (host) {
        host->send("quit");
        EXPECT_EQ(host->finish(), 0) << host->said();
    }
}

INSTANTIATE_TEST_SUITE_P(Games, ZelXInputGames,
                         testing::Values(XInputGame{"ByNameAlone", false, keyGame({"press", "glx", "xi2"})},
                                         XInputGame{"ByNameWithTheHost", true, keyGame({"press", "glx", "xi2"})},
                                         XInputGame{"ThroughDlsymAlone", false, keyGame({"sdl2", "glx", "xi2"})},
                                         XInputGame{"ThroughDlsymWithTheHost", true, keyGame({"sdl2", "glx", "xi2"})}),
                         [](const testing::TestParamInfo<XInputGame>& info) { return std::string(info.param.name); });

// A game taking XInput 2's motion and raw motion by one road (zel_xi2_game), with the host: the
// pointer moves while the overlay is shown, which takes those events. What it takes leaves nothing
// in the game (libX11 keeps the data of an event a call took out of its queue for the game to
// claim, until its next XNextEvent: roads without one would keep it until the display closes),
// and nothing is asked on the game's connection inside its event calls (the xcb road's XInput
// opcode among it). Every mark the game reports comes after every event sent before it.
class ZelTakenXInputGames : public testing::TestWithParam<const char*> {};

struct Mark {
    long heap = 0, xi2 = 0, requests = 0;
};

// Changes the name of the game's window and reads the game's report of it.
std::optional<Mark> mark(Process& game, const std::string& window) {
    const size_t from = game.count();
    if (!xdotool({"set_window", "--name", "mark " + std::to_string(from), window})) return std::nullopt;
    const auto line = game.waitFor("^mark heap ", from);
    Mark got;
    if (!line ||
        std::sscanf(line->c_str(), "mark heap %ld xi2 %ld requests %ld", &got.heap, &got.xi2, &got.requests) != 3)
        return std::nullopt;
    return got;
}

// Relative moves inside the window, 250 to an xdotool call, which the server also reports raw.
bool movePointer(int moves) {
    for (int done = 0; done < moves;) {
        std::vector<std::string> words{"mousemove", "600", "400"};
        for (int i = 0; i < 250 && done < moves; ++i, ++done) {
            for (const char* word : {"mousemove_relative", "--", i % 2 == 0 ? "3" : "-3", i % 2 == 0 ? "2" : "-2"})
                words.push_back(word);
        }
        if (!xdotool(words)) return false;
    }
    return true;
}

TEST_P(ZelTakenXInputGames, WhileShownTheTakenEventsLeaveNoDataAndAskNothingOfTheGamesConnection) {
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_XI2_GAME, GetParam()}));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    // Hidden, the game gets the moves. A key first: libX11 reads the game's keymap for it (the
    // lookup's requests, made at the first key and after a change of the keymap only).
    constexpr int kMoves = 2000;
    ASSERT_TRUE(xdotool({"key", "x"}));
    ASSERT_TRUE(movePointer(kMoves));
    const auto hidden = mark(game, window);
    ASSERT_TRUE(hidden) << game.said();
    EXPECT_GE(hidden->xi2, kMoves) << game.said();

    size_t at = 0;
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", 0, &at)) << host.said() << game.said();
    const auto shown = mark(game, window);
    ASSERT_TRUE(shown) << game.said();
    ASSERT_TRUE(movePointer(kMoves));
    ASSERT_TRUE(movePointer(kMoves));
    const auto moved = mark(game, window);
    ASSERT_TRUE(moved) << game.said();
    // The overlay took the moves: about 8,000 events, whose data kept would be some 2.5 MB.
    EXPECT_LT(moved->xi2 - shown->xi2, kMoves / 10) << game.said();
    EXPECT_LT(moved->heap - shown->heap, 1'000'000) << game.said();
    EXPECT_EQ(moved->requests, hidden->requests) << game.said();

    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", at)) << host.said();
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelTakenXInputGames, testing::Values("pending", "peek", "ifevent", "checkif", "xcb"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             const std::string road = info.param;
                             return road == "pending"   ? std::string("PendingThenNextEvent")
                                    : road == "peek"    ? std::string("PeekEventThenNextEvent")
                                    : road == "ifevent" ? std::string("IfEvent")
                                    : road == "checkif" ? std::string("CheckIfEvent")
                                                        : std::string("XcbPollForEvent");
                         });

// A game reading its keys as XInput 2 events only, through a peek that waits (XPeekIfEvent with a
// predicate that takes any event, or XPeekEvent) and then XNextEvent (zel_xi2_game): each key its
// predicate, its peek and its XNextEvent are given comes in the form the server sent, as the same
// game gets it without libZel (before, a key read while the peek waited was peeked as a core key
// event the server never sent, then taken in its XInput form).
struct PeekedKeys {
    const char* name;
    const char* road;
};

class ZelPeekedXInputKeyGames : public testing::TestWithParam<ZelHostTest::OnManager<PeekedKeys>> {};

// The game's lines of key events, in either form, once it has ended at Escape: each key event of
// a, Shift and c comes while the game waits in its peek, b and Escape at once.
std::vector<std::string> peekedKeys(Process& game) {
    const std::pair<const char*, const char*> steps[] = {{"keydown", "a"}, {"keyup", "a"}, {"keydown", "Shift_L"},
                                                         {"keydown", "c"}, {"keyup", "c"}, {"keyup", "Shift_L"}};
    for (const auto& [action, key] : steps) {
        EXPECT_TRUE(Quarn::Test::WaitUntil([&] {
            const std::vector<std::string> lines = game.lines();
            return !lines.empty() && lines.back() == "peeking";
        })) << "the game waiting in its peek\n"
            << game.said();
        EXPECT_TRUE(xdotool({action, key}));
    }
    EXPECT_TRUE(xdotool({"key", "b", "Escape"}));
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    std::vector<std::string> keys;
    const std::regex key("^(predicate|peeked|next) (xi2 [23]|core [23]) key [0-9]+$");
    for (const std::string& line : game.lines()) {
        if (std::regex_match(line, key)) keys.push_back(line);
    }
    return keys;
}

TEST_P(ZelPeekedXInputKeyGames, EachKeyIsPeekedAndTakenInTheFormTheServerSentAsAlone) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam().manager, env.dir().path());
    const std::vector<std::string> argv{ZEL_XI2_GAME, GetParam().row.road};
    std::vector<std::string> asAlone;
    {
        Process alone(aloneCommand(argv));
        std::string window;
        focusedGameWindow(alone, window);
        if (IsSkipped() || HasFatalFailure()) return;
        asAlone = peekedKeys(alone);
    }
    // a, b, Shift and c pressed and released, and the press of Escape, in XInput's form only.
    ASSERT_EQ(std::count_if(asAlone.begin(), asAlone.end(),
                            [](const std::string& line) { return line.rfind("next xi2 ", 0) == 0; }),
              9)
            << testing::PrintToString(asAlone);

    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, argv));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(peekedKeys(game), asAlone) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelPeekedXInputKeyGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers<PeekedKeys>(
                                 {PeekedKeys{"XPeekIfEvent", "peekif-keys"}, PeekedKeys{"XPeekEvent", "peek-keys"}})),
                         ZelHostTest::ManagedRowName<PeekedKeys>);

// A game whose predicate counts its calls for each of 300 client messages queued before its call
// (zel_xi2_game counted-...), keys arriving meanwhile: libX11 gives the predicate each queued
// event once per call, however often the overlay's judging of a key makes the call walk the queue
// again. XPeekIfEvent waiting for Escape, keys read while it waits (each judged aside), preloaded
// without the host and alone; XIfEvent and XCheckIfEvent taking any key or the change of the
// window's name, with the overlay shown (each key taken, so the call looks again).
struct CountedRoad {
    const char* name;
    const char* road;
    bool shown;
};
void PrintTo(const CountedRoad& road, std::ostream* out) { *out << road.name; }
class ZelCountedPredicateGames : public testing::TestWithParam<CountedRoad> {};

// The game's two lines of its call, once keys and the end's event were sent while it waits; then
// SIGTERM ends it.
std::vector<std::string> countedEnd(Process& game, const std::string& window, bool shown) {
    if (!game.waitFor("^waiting$")) return {"no wait: " + game.said()};
    for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(xdotool({"key", key})) << game.said();
    EXPECT_TRUE(xdotool(shown ? std::vector<std::string>{"set_window", "--name", "mark", window}
                              : std::vector<std::string>{"key", "Escape"}))
            << game.said();
    if (!game.waitFor("^calls for one message in one call: ")) return {"no end: " + game.said()};
    EXPECT_EQ(::kill(game.pid(), SIGTERM), 0);
    EXPECT_TRUE(game.waitForEnd()) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    std::vector<std::string> lines;
    for (const std::string& line : game.lines())
        if (line.rfind("got ", 0) == 0 || line.rfind("calls for one message", 0) == 0) lines.push_back(line);
    return lines;
}

TEST_P(ZelCountedPredicateGames, ThePredicateIsGivenEachQueuedEventOncePerCall) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::vector<std::string> argv{ZEL_XI2_GAME, GetParam().road};
    const std::string once = "calls for one message in one call: most 1 least 1";
    if (!GetParam().shown) {
        std::vector<std::string> asAlone;
        {
            Process alone(aloneCommand(argv));
            std::string window;
            focusedGameWindow(alone, window);
            if (IsSkipped() || HasFatalFailure()) return;
            ASSERT_EQ(::kill(alone.pid(), SIGUSR1), 0);
            asAlone = countedEnd(alone, window, false);
        }
        ASSERT_EQ(asAlone, (std::vector<std::string>{"got xi2 2 key 9", once}));
        Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, argv));
        std::string window;
        focusedGameWindow(game, window);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(::kill(game.pid(), SIGUSR1), 0);
        EXPECT_EQ(countedEnd(game, window, false), asAlone) << game.said();
        EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
        return;
    }
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, argv));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    const size_t at = host.count();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", at)) << host.said() << game.said();
    ASSERT_EQ(::kill(game.pid(), SIGUSR1), 0);
    // The keys are the overlay's; the name's change ends the call.
    EXPECT_EQ(countedEnd(game, window, true), (std::vector<std::string>{"got core 28", once})) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelCountedPredicateGames,
                         testing::Values(CountedRoad{"PeekIfEventWhileKeysAreRead", "counted-peekif", false},
                                         CountedRoad{"IfEventWhileTheOverlayTakesKeys", "counted-ifevent", true},
                                         CountedRoad{"CheckIfEventWhileTheOverlayTakesKeys", "counted-checkif", true}),
                         [](const testing::TestParamInfo<CountedRoad>& info) { return std::string(info.param.name); });

// A Qt 5 OpenGL widget game (zel_qt_game), whose events Qt reads through xcb on the connection
// under its Xlib display: Shift+F1 opens and closes the overlay, a key pressed and a click made
// while it is shown are the overlay's, and once it is hidden the widget gets every key and click
// as it does without libZel.
class ZelQtGames : public testing::Test {};

// The Qt 5 games' libraries, left out of ThreadSanitizer's checks.
void LeaveQtOutOfThreadChecks(ZelHostTest::Environment& env) {
    LeaveOutOfThreadChecks(env, "qt.tsan",
                           {"libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Widgets.so.5", "libQt5XcbQpa.so.5",
                            "libQt5DBus.so.5", "libdbus-1.so.3", "libglib-2.0.so.0", "libGLX_mesa.so.0",
                            "libglapi.so.0", "/swrast_dri.so", "/libqxcb-glx-integration.so"});
}

// The game's key and button lines from the first press of A at or after the index to the press of
// Escape (which ends it, before or after its release is read).
std::vector<std::string> inputLines(Process& game, size_t from) {
    std::vector<std::string> lines;
    bool started = false;
    const std::vector<std::string> all = game.lines();
    for (size_t i = from; i < all.size(); ++i) {
        started = started || all[i].rfind("key press A ", 0) == 0;
        if (started && (all[i].rfind("key ", 0) == 0 || all[i].rfind("button ", 0) == 0)) lines.push_back(all[i]);
        if (started && all[i].rfind("key press Esc ", 0) == 0) break;
    }
    return lines;
}

// Keys, a click and Escape, which ends the game: its lines from the index, once it has ended.
std::vector<std::string> playToTheEnd(Process& game, size_t from) {
    EXPECT_TRUE(xdotool({"key", "a", "F1", "shift+b"}));
    EXPECT_TRUE(xdotool({"mousemove", "600", "400", "click", "1"}));
    EXPECT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitForEnd()) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    return inputLines(game, from);
}

TEST_F(ZelQtGames, ShiftF1OpensAndClosesAndHiddenEveryKeyAndClickIsTheWidgets) {
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    LeaveQtOutOfThreadChecks(env);
    // Xvfb resets when its last client leaves and refuses connections meanwhile: one stays open
    // while the games come and go.
    const std::unique_ptr<Display, int (*)(Display*)> keeper(
            XOpenDisplay(nullptr), [](Display* display) { return display != nullptr ? XCloseDisplay(display) : 0; });
    ASSERT_NE(keeper, nullptr);
    std::string window;
    // What the widget gets alone.
    std::vector<std::string> alone;
    {
        Process plain({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/env", "LP_NUM_THREADS=0",
                       Quarn::Test::lenientAsanOptions() + ":detect_leaks=0", ZEL_QT_GAME});
        focusedGameWindow(plain, window);
        if (IsSkipped() || HasFatalFailure()) return;
        alone = playToTheEnd(plain, 0);
        ASSERT_FALSE(alone.empty()) << plain.said();
    }

    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_QT_GAME}));
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << "the first Shift+F1\n" << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "z"}));
    // On a server with XInput 2.2 Qt takes its pointer through XInput alone.
    ASSERT_TRUE(xdotool({"mousemove", "600", "400", "click", "1"}));
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    const size_t hidden = game.count();
    EXPECT_EQ(playToTheEnd(game, hidden), alone) << game.said();
    // The hot key's F1s, the z and the click were never the game's.
    EXPECT_EQ(game.countMatching("^key (press|release) Z "), 0u) << game.said();
    EXPECT_EQ(game.countMatching("^button "),
              size_t(std::count_if(alone.begin(), alone.end(),
                                   [](const std::string& line) { return line.rfind("button ", 0) == 0; })))
            << game.said();
    EXPECT_EQ(game.countMatching("^key press F1 "), 1u) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// A window smaller than the screen that gets the focus (from the root) only in the xdotool call
// that presses the first Shift+F1, as a player clicks into the game and presses at once: it opens.
TEST_F(ZelQtGames, ShiftF1OpensWhenTheFocusComesWithIt) {
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    LeaveQtOutOfThreadChecks(env);
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_QT_GAME, "small"}));
    std::string window;
    if (const auto line = game.waitFor("^window [0-9]+$")) {
        window = line->substr(7);
    } else if (std::string said; sanitizerCannotStart(game, said)) {
        GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
    } else {
        FAIL() << "the game's window did not come\n" << said;
    }
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    {
        // The focus on the root: the keys no longer go to the window under the pointer.
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        XSetInputFocus(display, DefaultRootWindow(display), RevertToNone, CurrentTime);
        XCloseDisplay(display);
    }
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=0 ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window, "key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << "the first Shift+F1\n" << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitForEnd()) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_EQ(game.countMatching("^key press F1 "), 0u) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// Qt's own OpenGL widget example, at a size the overlay opens in: Shift+F1 opens and closes it,
// twice.
TEST_F(ZelQtGames, QtsOpenGLWidgetExampleOpensAndClosesTheOverlay) {
    const std::string example = "/usr/lib/x86_64-linux-gnu/qt5/examples/opengl/qopenglwidget/qopenglwidget";
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
        QUARN_REQUIRE_TOOL(example.c_str());
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    LeaveQtOutOfThreadChecks(env);
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {example, "-geometry", "1280x800+0+0"}));
    if (!host.waitFor("^host: connect id=")) {
        std::string said;
        if (sanitizerCannotStart(game, said))
            GTEST_SKIP() << "the sanitizer cannot start in the example with libZel.so:\n" << said;
        FAIL() << "the example did not connect\n" << said << host.said();
    }
    // Qt makes the window again when its first OpenGL widget is shown: the one the frames
    // present is searched once they are.
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize size=1280x800$")) << host.said() << game.said();
    std::string window;
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(game.pid())}, &window));
    window = Quarn::Test::Lines(window).at(0);
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    for (size_t turn = 1; turn <= 2; ++turn) {
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, true, turn)) << "Shift+F1, turn " << turn << "\n" << host.said() << game.said();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, false, turn)) << host.said() << game.said();
    }
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    game.finish();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// Debian's games with the host: at the title, Shift+F1 opens the overlay, which is drawn over the
// game; the pointer moves, a click and keys go to it; Shift+F1 closes it and Escape ends the game,
// as it does without the overlay. Each game a few times over, on one X server.
struct RealGame {
    const char* name;
    std::vector<std::string> argv;
    int runs;
    // neverball's first bindtextdomain waits for ever with a sanitizer runtime preloaded, libZel
    // or not: it runs with a libZel built without one only.
    bool underSanitizers = true;
};

void PrintTo(const RealGame& game, std::ostream* out) { *out << game.name; }

class ZelRealGames : public testing::TestWithParam<RealGame> {};

// The resident memory of a process, in KiB (0 when unread).
long residentKiB(pid_t pid) {
    std::istringstream status(Quarn::Test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Relative moves of the pointer, which the server also reports raw, after the words before.
std::vector<std::string> withMoves(std::vector<std::string> words, int moves) {
    for (int i = 0; i < moves; ++i) {
        for (const char* word : {"mousemove_relative", "10", "7"}) words.push_back(word);
    }
    return words;
}

// A game taking XInput 2's raw motion that peeks at each event before it takes it, one a frame:
// the overlay opens and closes while raw motion waits in the queue, the game's frames keep coming
// while it is shown and after, its memory stays as it was, and Escape ends it.
class ZelPeekingGames : public testing::TestWithParam<XInputGame> {};

TEST_P(ZelPeekingGames, TheOverlayOpensAndClosesDuringRawMotionAndTheGameDrawsOn) {
    const XInputGame& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, run.argv));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    // Two later frames than any before the step. A game that loops on an event grows by
    // gigabytes: it is ended once it has grown by one.
    const long start = residentKiB(game.pid());
    const auto framesGoOn = [&](const char* step) {
        size_t at = game.count();
        int frames = 0;
        long resident = 0;
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             frames < 2 && std::chrono::steady_clock::now() < end;) {
            resident = residentKiB(game.pid());
            if (resident - start > 1024 * 1024) break;
            if (game.waitFor("^frame [0-9]+$", at, &at, std::chrono::seconds(1))) {
                ++frames;
                at = std::max(at + 1, game.count());
            }
        }
        if (frames < 2) game.kill();
        EXPECT_EQ(frames, 2) << step << ": resident " << start << " KiB at the start, " << resident << " KiB\n"
                             << game.said();
        return frames == 2;
    };
    ASSERT_TRUE(framesGoOn("at the start"));

    // The hot key between raw motion: the moves before it were looked at by the game's counts
    // with the overlay hidden and are still queued when it opens.
    ASSERT_TRUE(xdotool(withMoves({"mousemove", "100", "90"}, 30)));
    ASSERT_TRUE(xdotool(withMoves({"key", "shift+F1"}, 40)));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    ASSERT_TRUE(framesGoOn("shown"));
    // Measured once the overlay has made what it draws with.
    const long before = residentKiB(game.pid());
    ASSERT_TRUE(xdotool(withMoves({}, 40)));
    ASSERT_TRUE(framesGoOn("shown, after more moves"));
    ASSERT_TRUE(xdotool(withMoves({"key", "shift+F1"}, 40)));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    ASSERT_TRUE(framesGoOn("hidden again"));
    const long after = residentKiB(game.pid());
    EXPECT_LT(after - before, 128 * 1024) << "resident " << before << " KiB, then " << after << " KiB";

    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_EQ(game.countMatching("^xi2 [0-9]+ data=(missing|none)$"), 0u) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelPeekingGames,
                         testing::Values(XInputGame{"ByName", true, keyGame({"press", "glx", "xi2", "peek"})},
                                         XInputGame{"ThroughDlsym", true, keyGame({"sdl2", "glx", "xi2", "peek"})}),
                         [](const testing::TestParamInfo<XInputGame>& info) { return std::string(info.param.name); });

// A game that keeps 300 peeked events queued: each frame it peeks at every queued event with
// XPeekIfEvent and takes all but the last 300 (zel_key_game's ahead, one event of its own a frame).
// Each event is offered to the overlay once however long it stays queued: Shift+F1 pressed once
// opens the overlay once, pressed again closes it once, and a key pressed after them reaches the
// game with no other opening or closing between.
class ZelPeekingAheadGames : public testing::Test {};

TEST_F(ZelPeekingAheadGames, ShiftF1PressedOnceTogglesTheOverlayOnce) {
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press-release", "glx", "ahead"})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    // Once A is taken, every event before it was peeked at while 300 were queued behind it (an
    // overlay opened again would take it).
    ASSERT_TRUE(xdotool({"key", "a"}));
    EXPECT_TRUE(game.waitFor("^event KeyPress keysym=a$")) << game.said();
    EXPECT_EQ(host.countMatching("^host: received id=[0-9]+ ZelMode on=1$"), 1u) << host.said();
    EXPECT_EQ(host.countMatching("^host: received id=[0-9]+ ZelMode on=0$"), 1u) << host.said();
    EXPECT_EQ(game.countMatching("^event KeyPress keysym=F1$"), 0u) << game.said();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// Games whose calls return an event of their choice: one that peeks at each event with
// XPeekIfEvent before it takes it, counting with QLength alone (zel_key_game's glfw peekif, with
// XInput 2's motion and raw motion selected too), and one whose second thread waits in XMaskEvent
// (reader-mask); keys, buttons and motion selected. The same keys, clicks and moves, between two
// marker keys, reach each preloaded with the overlay hidden as they reach it alone; with the
// overlay shown, none of the keys or pointer events the overlay takes reaches it (only Shift, the
// hot key's modifier, and the markers).
struct ShownGame {
    const char* name;
    std::vector<std::string> argv;
    bool xi2;
};

void PrintTo(const ShownGame& game, std::ostream* out) { *out << game.name; }

class ZelShownInputGames : public testing::TestWithParam<ShownGame> {};

// The game's key, button and motion lines (XInput's among them) from the press of the first
// marker to that of the second (both included), the markers named "first" and "second".
std::vector<std::string> inputBetween(Process& game, const std::string& first, const std::string& second) {
    std::vector<std::string> lines;
    bool started = false;
    for (std::string line : game.lines()) {
        started = started || line == "event KeyPress keysym=" + first;
        if (!started ||
            !std::regex_match(line, std::regex("^event ((Key|Button)(Press|Release)( .*)?|MotionNotify)$|^xi2 .*")))
            continue;
        const bool last = line == "event KeyPress keysym=" + second;
        for (const auto& [marker, name] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
            if (line.ends_with(" keysym=" + marker)) line = line.substr(0, line.size() - marker.size()) + name;
        }
        lines.push_back(line);
        if (last) break;
    }
    return lines;
}

// Keys, moves and a click inside the game's window between two marker keys; the game has read
// them all once it names the second.
void playBetween(Process& game, const std::string& first, const std::string& second) {
    std::vector<std::string> words{"key", first, "mousemove", "400", "300"};
    for (int i = 0; i < 12; ++i) {
        for (const char* word : {"mousemove_relative", "9", "6"}) words.push_back(word);
    }
    for (const char* word : {"click", "1", "key", "q", "w"}) words.push_back(word);
    words.push_back(second);
    EXPECT_TRUE(xdotool(words));
    EXPECT_TRUE(game.waitFor("^event KeyPress keysym=" + second + "$")) << game.said();
}

TEST_P(ZelShownInputGames, NoneOfTheOverlaysInputReachesItAndHiddenAllOfItsOwnAsAlone) {
    const ShownGame& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::vector<std::string>& argv = run.argv;
    std::vector<std::string> asAlone;
    {
        Process alone(aloneCommand(argv));
        std::string window;
        focusedGameWindow(alone, window);
        if (IsSkipped() || HasFatalFailure()) return;
        playBetween(alone, "x", "y");
        asAlone = inputBetween(alone, "x", "y");
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        EXPECT_TRUE(alone.waitFor("^stopped$")) << alone.said();
        EXPECT_EQ(alone.finish(), 0) << alone.said();
    }
    // XInput 2's motion on the window stands for the core motion there.
    const std::vector<std::string> kinds =
            run.xi2 ? std::vector<std::string>{"xi2 " + std::to_string(XI_Motion) + " ",
                                               "xi2 " + std::to_string(XI_RawMotion) + " "}
                    : std::vector<std::string>{"event MotionNotify"};
    for (const std::string& prefix : kinds) {
        EXPECT_GT(std::count_if(asAlone.begin(), asAlone.end(),
                                [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }),
                  0)
                << "alone, no " << prefix;
    }

    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, argv));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    playBetween(game, "x", "y");
    EXPECT_EQ(inputBetween(game, "x", "y"), asAlone) << "hidden, before it opened\n" << game.said();

    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    std::vector<std::string> words{"mousemove", "400", "300"};
    for (int i = 0; i < 12; ++i) {
        for (const char* word : {"mousemove_relative", "9", "6"}) words.push_back(word);
    }
    for (const char* word : {"click", "1", "key", "q", "w", "shift+F1"}) words.push_back(word);
    ASSERT_TRUE(xdotool(words));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    playBetween(game, "z", "v");
    EXPECT_EQ(inputBetween(game, "z", "v"), asAlone) << "hidden again\n" << game.said();
    // From the marker before the opening to the one after the closing: Shift (the hot key's
    // modifier, the game's while hidden), the markers, and the overlay's own moves of the pointer
    // (placed as it opens, given back to where the game left it as it closes; the game sees them
    // unless the overlay takes input by then): two moves at most, a core one and XInput's each.
    size_t moves = 0, xiMoves = 0;
    for (const std::string& line : inputBetween(game, "y", "z")) {
        if (line == "event MotionNotify") {
            ++moves;
        } else if (line.rfind("xi2 " + std::to_string(XI_Motion) + " ", 0) == 0) {
            ++xiMoves;
        } else {
            EXPECT_TRUE(std::regex_match(line, std::regex("^event Key(Press|Release) keysym=(first|second|Shift_L)$")))
                    << "shown: " << line << "\n"
                    << game.said();
        }
    }
    EXPECT_LE(moves, 2u) << game.said();
    EXPECT_LE(xiMoves, 2u) << game.said();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(
        Games, ZelShownInputGames,
        testing::Values(ShownGame{"PeekingWithXPeekIfEvent", keyGame({"glfw", "glx", "peekif", "xi2"}), true},
                        ShownGame{"WaitingInXMaskEventOnAThread", keyGame({"glfw", "glx", "reader-mask"}), false}),
        [](const testing::TestParamInfo<ShownGame>& info) { return std::string(info.param.name); });

// A game whose window grows after start, resized from outside while the overlay is shown or
// going full screen itself while it is hidden: the next frames lay the overlay out over the whole
// new size, the host's window where it belongs and the darkening over all of the game, and the
// host is told the new size. The host shows its window as the game connects and again at the
// overlay's Reset at the new size (which clears its windows), as the overlay host does.
struct ResizedGame {
    const char* name;
    // Resizes the game's window (named by its id) to the screen's size.
    std::vector<std::string> xdotool;
    // The game's own key, pressed with the overlay hidden.
    bool hidden;
};

void PrintTo(const ResizedGame& game, std::ostream* out) { *out << game.name; }

class ZelResizedGames : public testing::TestWithParam<ResizedGame> {};

TEST_P(ZelResizedGames, TheOverlayIsLaidOutForTheNewSizeAndTheHostToldIt) {
    const ResizedGame& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press", "glx", "small"})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: connect id=")) << host.said() << game.said();
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();

    // The host's window is 200 x 100 at (40, 60) of the view.
    constexpr Seen shown = Seen::HostsWindow, dark = Seen::DarkenedGame;
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said();
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize size=1024x720$")) << host.said();
    EXPECT_EQ(screenShows(dir, {{140, 110, shown}, {60, 70, shown}, {512, 360, dark}, {900, 400, dark}}), "")
            << "at the first size";
    if (run.hidden) {
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, false, 1)) << host.said();
    }

    const size_t from = game.count();
    std::vector<std::string> resize = run.xdotool;
    for (std::string& word : resize) {
        if (word == "WINDOW") word = window;
    }
    ASSERT_TRUE(xdotool(resize));
    ASSERT_TRUE(game.waitFor("^event ConfigureNotify size=1280x800$", from)) << game.said();
    if (run.hidden) {
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, true, 2)) << host.said();
    }
    // The overlay clears its windows at a new size, and the host shows them again.
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ Reset size=1280x800$")) << host.said();
    EXPECT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize size=1280x800$")) << host.said();
    EXPECT_EQ(screenShows(dir, {{140, 110, shown}, {60, 70, shown}, {1100, 400, dark}, {640, 740, dark}}), "")
            << "at the new size";

    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, run.hidden ? 2 : 1)) << host.said();
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(
        Games, ZelResizedGames,
        testing::Values(ResizedGame{"ResizedFromOutside", {"windowsize", "WINDOW", "1280", "800"}, false},
                        ResizedGame{"GoingFullScreen", {"key", "f"}, true}),
        [](const testing::TestParamInfo<ResizedGame>& info) { return std::string(info.param.name); });

// A game that changes its display, window and GL context while it runs (zel_reopen_game): by Xlib
// and GLX, closing its display and opening a new one (which libc often gives the same address,
// and the server the same ids), or as SDL2 starts its video again (Debian's SDL2, its context
// destroyed through the functions SDL2 takes with dlsym, past libZel's); or one that first hid the
// cursor or grabbed the pointer on a connection it closed, then draws on another; or one that
// keeps its display and makes its window and context again, the first window having hidden the
// cursor over it or grabbed the pointer on it (a grab that ends with the window). In every round
// Shift+F1 opens the overlay, its picture is on the screen, the next Shift+F1 closes it and the
// game's own picture is back, and the game ends as alone, without an X error. The host shows its
// window as each game connects and again at each Reset of the overlay (a context made anew clears
// its windows), as the overlay host does.
struct ChangingGame {
    const char* name;
    std::vector<std::string> argv;
    int rounds;
};

void PrintTo(const ChangingGame& game, std::ostream* out) { *out << game.name; }

class ZelChangingGames : public testing::TestWithParam<ChangingGame> {};

TEST_P(ZelChangingGames, EachShiftF1OpensTheOverlayWithItsPictureOnTheNewDisplayAndTheNextClosesIt) {
    const ChangingGame& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    // Xvfb resets when its last client leaves and refuses connections meanwhile: one stays open
    // while the game's displays come and go.
    const std::unique_ptr<Display, int (*)(Display*)> keeper(
            XOpenDisplay(nullptr), [](Display* display) { return display != nullptr ? XCloseDisplay(display) : 0; });
    ASSERT_NE(keeper, nullptr);
    const std::string root = std::to_string(DefaultRootWindow(keeper.get()));
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    std::vector<std::string> argv{"SDL_VIDEODRIVER=x11", ZEL_REOPEN_GAME};
    argv.insert(argv.end(), run.argv.begin(), run.argv.end());
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, argv));
    // Shown, the host's window (200 x 100 at (40, 60)) in its colour and the game's darkened beside
    // it; hidden, the game's own colour at both.
    const auto onScreen = [&](bool shown) {
        return shown ? screenShows(dir, {{140, 110, Seen::HostsWindow}, {900, 400, Seen::DarkenedGame}}, &game)
                     : screenShows(dir, {{140, 110, Seen::Game}, {900, 400, Seen::Game}}, &game);
    };
    // Empty once the host has had the n-th report of the overlay shown (on) or hidden; else what
    // came instead (the game's end at once, as a crash ends it).
    const auto toggled = [&](bool on, int n) -> std::string {
        const std::string pattern = std::string("^host: received id=[0-9]+ ZelMode on=") + (on ? "1" : "0") + "$";
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             std::chrono::steady_clock::now() < end;) {
            if (host.countMatching(pattern) >= size_t(n)) return "";
            if (game.waitForEnd(std::chrono::seconds(1)))
                return "the game ended, status " + std::to_string(game.finish());
        }
        return std::string("no ZelMode on=") + (on ? "1" : "0") + " within " +
               std::to_string(ZelHostTest::kBound.count()) + " s";
    };
    const std::string focus = "^host: received id=[0-9]+ ZelFocus on=";
    // Where the overlay's report of the focus on the round's window is looked for: in the first
    // round the game only gains the focus; before each change it is taken away (below).
    size_t unfocused = 0;
    for (int round = 1; round <= run.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto line = game.waitFor("^round " + std::to_string(round) + " window [0-9]+$");
        std::string said;
        if (!line && round == 1 && sanitizerCannotStart(game, said))
            GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
        ASSERT_TRUE(line) << game.said() << host.said();
        const std::string window = line->substr(line->rfind(' ') + 1);
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
        ASSERT_TRUE(host.waitFor(focus + "1 ", unfocused)) << host.said() << game.said();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_EQ(toggled(true, round), "") << host.said() << game.said();
        EXPECT_EQ(onScreen(true), "") << "shown\n" << game.said() << host.said();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_EQ(toggled(false, round), "") << host.said() << game.said();
        EXPECT_EQ(onScreen(false), "") << "hidden\n" << game.said();
        if (HasFailure()) break;
        // The focus goes to the root before the change, as the window's end gives it there: once
        // the overlay says it lost it, its next report is of the new window.
        const size_t before = host.count();
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", root}));
        ASSERT_TRUE(host.waitFor(focus + "0 ", before, &unfocused)) << host.said() << game.said();
        game.send("next");
        ASSERT_TRUE(game.waitFor("^round " + std::to_string(round) + " ended$")) << game.said();
    }
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_EQ(game.countMatching("X Error|BadMatch"), 0u) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(
        Games, ZelChangingGames,
        testing::Values(ChangingGame{"XlibHidingTheCursorOnAClosedConnection", {"xlib", "hide"}, 2},
                        ChangingGame{"XlibGrabbingThePointerOnAClosedConnection", {"xlib", "grab"}, 2},
                        ChangingGame{"XlibOpeningItsDisplayAgain", {"xlib"}, 3},
                        ChangingGame{"Sdl2StartingItsVideoAgain", {"sdl2"}, 3},
                        ChangingGame{"Sdl2HidingTheCursorOnAClosedConnection", {"sdl2", "hide"}, 2},
                        ChangingGame{"XlibMakingItsWindowAgainAfterHidingTheCursorOverIt", {"windows", "hide"}, 3},
                        ChangingGame{"XlibMakingItsWindowAgainAfterGrabbingThePointerOnIt", {"windows", "grab"}, 3}),
        [](const testing::TestParamInfo<ChangingGame>& info) { return std::string(info.param.name); });

// A game closes a display whose user lock it holds (XLockDisplay, as libX11 allows) while the
// overlay's frame, opening at Shift+F1, shows the cursor that display hid and so waits for that
// lock: the close gives the lock up while it waits for the overlay's call, so both end, the
// overlay opens and the game ends as alone.
TEST(ZelClosingGames, ADisplayClosedUnderItsUserLockWhileTheOverlayShowsItsCursorCloses) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_REOPEN_GAME, "xlib", "locked"}));
    const auto line = game.waitFor("^round 1 window [0-9]+$");
    std::string said;
    if (!line && sanitizerCannotStart(game, said))
        GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
    ASSERT_TRUE(line) << game.said() << host.said();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", line->substr(line->rfind(' ') + 1)}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    game.send("lock");
    ASSERT_TRUE(game.waitFor("^first connection locked$")) << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    // Time for the frame to reach the cursor's call on the locked display.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    game.send("close");
    ASSERT_TRUE(game.waitFor("^first connection closed$")) << "the close under the user lock never returned\n"
                                                           << game.said() << host.said();
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    endGameThenHost(game, host);
}

// A game ends its context, window and display inside a server grab of that display's (which its
// close ends) while the overlay is shown on it: the overlay makes no request on its own
// connection inside the game's calls, where the server would never answer, so the game's next
// round comes, the overlay is shown again there, and Shift+F1 closes it.
TEST(ZelClosingGames, AContextAndDisplayEndedInsideTheirServerGrabWhileShownLetTheGameGoOn) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    // Xvfb resets when its last client leaves: one stays open while the game's displays change.
    const std::unique_ptr<Display, int (*)(Display*)> keeper(
            XOpenDisplay(nullptr), [](Display* display) { return display != nullptr ? XCloseDisplay(display) : 0; });
    ASSERT_NE(keeper, nullptr);
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_REOPEN_GAME, "xlib", "grabbed"}));
    const auto line = game.waitFor("^round 1 window [0-9]+$");
    std::string said;
    if (!line && sanitizerCannotStart(game, said))
        GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
    ASSERT_TRUE(line) << game.said() << host.said();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", line->substr(line->rfind(' ') + 1)}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    game.send("next");
    ASSERT_TRUE(game.waitFor("^round 1 ended$")) << "the round's end inside its server grab never returned\n"
                                                 << game.said() << host.said();
    const auto next = game.waitFor("^round 2 window [0-9]+$");
    ASSERT_TRUE(next) << game.said() << host.said();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", next->substr(next->rfind(' ') + 1)}));
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    endGameThenHost(game, host);
}

// A game that grabbed the pointer with a blank cursor, or set it on its window, and freed it at
// once (the server keeps it while the grab or the window uses it), with an atexit that closes its
// display: the overlay opens and closes, and after it the game holds its grab, the pointer shows
// that same blank cursor (its serial unchanged), and SIGTERM ends the game at once with status 0.
struct CursorGame {
    const char* name;
    const char* mode;
    bool grabs;
};

// SIGTERM ends the cursor game within a bound with status 0, having said once what line names
// (when given), without an X error; then its host ends as alone.
void endCursorGameThenHost(Process& game, Process& host, const char* line = nullptr) {
    ::kill(game.pid(), SIGTERM);
    const bool ended = game.waitForEnd(std::chrono::seconds(20));
    EXPECT_TRUE(ended) << "the game did not end within 20 s of SIGTERM\n" << game.said();
    if (!ended) game.kill();
    EXPECT_EQ(game.finish(), 0) << game.said();
    if (line != nullptr) {
        EXPECT_EQ(game.countMatching(line), 1u) << game.said();
    }
    EXPECT_EQ(game.countMatching("X Error|BadCursor"), 0u) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// The same game freeing its grab's cursor past libZel (libxcb's xcb_free_cursor through dlsym,
// which libZel does not follow): the closing's grab names the freed cursor, and libX11's default handler ends the game at its
// BadCursor with status 1; its atexit closes the display inside the overlay's call that met the
// error, and that close waits for nothing of the call: the game ends at once.
class ZelFreedCursorErrorGames : public testing::TestWithParam<ZelHostTest::Manager> {};

TEST_P(ZelFreedCursorErrorGames, AGameEndedByAnXErrorInsideTheOverlaysCallClosesItsDisplayAtOnce) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam(), env.dir().path());
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_CURSOR_GAME, "xcb"}));
    std::string window;
    focusedGameWindow(game, window);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(game.waitFor("^ready$")) << game.said();
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    const bool ended = game.waitForEnd(std::chrono::seconds(20));
    EXPECT_TRUE(ended) << "the game did not end within 20 s of its X error\n" << game.said();
    if (!ended) game.kill();
    EXPECT_EQ(game.finish(), 1) << game.said();
    EXPECT_EQ(game.countMatching("BadCursor"), 1u) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Managers, ZelFreedCursorErrorGames, testing::ValuesIn(ZelHostTest::EveryManager()),
                         ZelHostTest::ManagerName);

class ZelFreedCursorGames : public testing::TestWithParam<ZelHostTest::OnManager<CursorGame>> {};

// The pointer's cursor as the server shows it: its name and serial.
std::pair<std::string, unsigned long> shownCursor(Display* display) {
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (image == nullptr) return {"", 0};
    std::pair<std::string, unsigned long> shown{image->name != nullptr ? image->name : "", image->cursor_serial};
    XFree(image);
    return shown;
}

// Another client's grab of the pointer: AlreadyGrabbed while the game holds its own.
int grabStatus(Display* display) {
    const int status = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask, GrabModeAsync,
                                    GrabModeAsync, None, None, CurrentTime);
    if (status == GrabSuccess) XUngrabPointer(display, CurrentTime);
    XSync(display, False);
    return status;
}

TEST_P(ZelFreedCursorGames, TheGameKeepsItsGrabAndItsFreedCursorAfterTheOverlayAndEndsAtOnce) {
    const CursorGame& run = GetParam().row;
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam().manager, env.dir().path());
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_CURSOR_GAME, run.mode}));
    std::string window;
    focusedGameWindow(game, window);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(game.waitFor("^ready$")) << game.said();
    ASSERT_TRUE(xdotool({"mousemove", "600", "400"}));
    const auto before = shownCursor(own.get());
    ASSERT_EQ(before.first, "zel-blank") << "the game's cursor before the overlay";
    if (run.grabs) {
        EXPECT_EQ(grabStatus(own.get()), AlreadyGrabbed) << "the game's grab before the overlay";
    }
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();

    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    // While shown the overlay's own cursor, and the pointer free of the game's grab.
    EXPECT_TRUE(Quarn::Test::WaitUntil([&] { return shownCursor(own.get()).first != before.first; },
                                       std::chrono::seconds(20)))
            << "the game's cursor stayed while the overlay was shown\n"
            << game.said();
    if (run.grabs) {
        EXPECT_EQ(grabStatus(own.get()), GrabSuccess) << "the game's grab while the overlay was shown";
    }
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    // The closing's replay comes with the frame after the report: the game's cursor is back by a
    // bound, unless the game ended meanwhile.
    auto after = shownCursor(own.get());
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         after != before && std::chrono::steady_clock::now() < end && !game.waitForEnd(std::chrono::seconds(0));) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = shownCursor(own.get());
    }
    EXPECT_EQ(after.first, before.first) << "the cursor after the overlay\n" << game.said();
    EXPECT_EQ(after.second, before.second) << "the cursor's serial after the overlay\n" << game.said();
    if (run.grabs) {
        EXPECT_EQ(grabStatus(own.get()), AlreadyGrabbed) << "the game's grab after the overlay";
    }

    endCursorGameThenHost(game, host, "^stopped$");
}

INSTANTIATE_TEST_SUITE_P(Games, ZelFreedCursorGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers<CursorGame>(
                                 {CursorGame{"GrabbingWithAFreedBlankCursor", "grab", true},
                                  CursorGame{"GrabbingAndChangingToAFreedBlankCursor", "changed", true},
                                  CursorGame{"SettingAFreedBlankCursorOnItsWindow", "window", false},
                                  CursorGame{"FreeingItsGrabsCursorThroughDlsym", "dlsym-free", true},
                                  CursorGame{"GrabbingThroughDlsym", "dlsym-grab", true},
                                  CursorGame{"ChangingItsGrabsCursorThroughDlsym", "dlsym-changed", true},
                                  CursorGame{"SettingItsWindowsCursorThroughDlsym", "dlsym-window", false}})),
                         ZelHostTest::ManagedRowName<CursorGame>);

// A game (zel_cursor_game driven) grabs the pointer on its window, confined to it, in the ways a
// grab ends up held or not: refused while another client holds the pointer, ended by the server
// as its window is unmapped and mapped again (by the game, through each road to XUnmapWindow, or
// by its second thread while the grab's answer is awaited, or by another client for a game that
// selects no structure events: driven-quiet, whose window's end the overlay's own connection
// alone sees), ended by its second thread's ungrab while the answer is awaited, made again after
// that, or left as it was by an ungrab on another connection of the game's; or on an input-only
// child of its window, which another client unmaps and maps again; or while the overlay is shown,
// and its window unmapped and mapped again by another client before the game sends anything else.
// Whatever it holds before the overlay (another client's grab tells), it holds after Shift+F1
// twice and no other grab, and while the overlay is shown the pointer is free.
struct EndedGrab {
    const char* name;
    const char* mode;
    // The test's own client holds the pointer while the game's commands run.
    bool othersHold;
    // Each command and the game's answer; "remap-by-another" is the test's own client unmapping and
    // mapping the game's window, once the game has drawn a few frames.
    std::vector<std::pair<std::string, std::string>> commands;
    // Another client's grab before and after the overlay: AlreadyGrabbed while the game holds one.
    int status;
    // Commands as above, while the overlay is shown.
    std::vector<std::pair<std::string, std::string>> shown;
};

class ZelEndedGrabGames : public testing::TestWithParam<ZelHostTest::OnManager<EndedGrab>> {};

// The host's last word on the game's focus is that it has it, within the bound.
bool hostSaysFocused(Process& host) {
    return Quarn::Test::WaitUntil([&] {
        const std::vector<std::string> lines = host.lines();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->find(" ZelFocus on=") != std::string::npos)
                return line->find(" ZelFocus on=1 ") != std::string::npos;
        }
        return false;
    });
}

TEST_P(ZelEndedGrabGames, AfterTheOverlayTheGameHoldsTheGrabItHeldBeforeAndNoOther) {
    const EndedGrab& run = GetParam().row;
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam().manager, env.dir().path());
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_CURSOR_GAME, run.mode}));
    std::string window;
    focusedGameWindow(game, window);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(game.waitFor("^ready$")) << game.said();
    ASSERT_TRUE(xdotool({"mousemove", "600", "400"}));
    if (run.othersHold) {
        ASSERT_EQ(XGrabPointer(own.get(), DefaultRootWindow(own.get()), False, ButtonPressMask, GrabModeAsync,
                               GrabModeAsync, None, None, CurrentTime),
                  GrabSuccess);
        XSync(own.get(), False);
    }
    // "remap-by-another" and "remap-child-by-another": the test's own client unmaps and maps the
    // game's window (once the game has drawn a few frames) or the child it grabbed.
    const auto runCommands = [&](const std::vector<std::pair<std::string, std::string>>& commands) {
        for (const auto& [command, answer] : commands) {
            if (command == "remap-by-another" || command == "remap-child-by-another") {
                Window id = std::stoul(window);
                if (command == "remap-child-by-another") {
                    const auto child = game.waitFor("^child [0-9]+$");
                    ASSERT_TRUE(child) << game.said();
                    id = std::stoul(child->substr(6));
                } else if (!run.shown.empty()) {
                    // The game holds its requests while shown ("grab-hold").
                } else {
                    ASSERT_TRUE(game.ask("frames", "^frames done$")) << game.said();
                }
                XUnmapWindow(own.get(), id);
                XMapWindow(own.get(), id);
                XSync(own.get(), False);
                ASSERT_TRUE(Quarn::Test::WaitUntil([&] {
                    XWindowAttributes attributes{};
                    return XGetWindowAttributes(own.get(), id, &attributes) != 0 && attributes.map_state == IsViewable;
                })) << "the game's window viewable again";
                continue;
            }
            const auto said = game.ask(command, "^" + command + " ");
            ASSERT_TRUE(said) << command << "\n" << game.said();
            ASSERT_EQ(*said, answer) << game.said();
        }
    };
    runCommands(run.commands);
    if (HasFatalFailure()) return;
    if (run.othersHold) {
        XUngrabPointer(own.get(), CurrentTime);
        XSync(own.get(), False);
    }
    // The focus again, where a remap lost it, and the overlay's frames have seen it.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    ASSERT_TRUE(game.ask("frames", "^frames done$")) << game.said();
    ASSERT_TRUE(hostSaysFocused(host)) << host.said() << game.said();
    // A row with commands while shown grabs nothing before.
    EXPECT_EQ(grabStatus(own.get()), run.shown.empty() ? run.status : GrabSuccess)
            << "another client's grab before the overlay";

    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    ASSERT_TRUE(game.ask("frames", "^frames done$")) << game.said();
    EXPECT_EQ(grabStatus(own.get()), GrabSuccess) << "another client's grab while the overlay was shown";
    if (!run.shown.empty()) {
        runCommands(run.shown);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
        ASSERT_TRUE(game.ask("frames", "^frames done$")) << game.said();
        EXPECT_EQ(grabStatus(own.get()), GrabSuccess) << "another client's grab while the overlay was shown";
    }
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    // The closing gives the grab back at the frame after its report.
    ASSERT_TRUE(game.ask("frames", "^frames done$")) << game.said();
    EXPECT_EQ(grabStatus(own.get()), run.status) << "another client's grab after the overlay";

    endCursorGameThenHost(game, host, "^stopped$");
}

INSTANTIATE_TEST_SUITE_P(Games, ZelEndedGrabGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers<EndedGrab>(
                                 {EndedGrab{"RefusedWhileAnotherClientHoldsThePointer",
                                            "driven",
                                            true,
                                            {{"grab", "grab 1"}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{"EndedByItsWindowUnmappedAndMappedAgain",
                                            "driven",
                                            false,
                                            {{"grab", "grab 0"}, {"remap", "remap done"}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{"EndedByAnotherClientUnmappingAndMappingItsWindowUnseenByTheGame",
                                            "driven-quiet",
                                            false,
                                            {{"grab", "grab 0"}, {"remap-by-another", ""}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{"MadeAgainOnceItsWindowIsMappedAgain",
                                            "driven",
                                            false,
                                            {{"grab", "grab 0"}, {"remap", "remap done"}, {"grab", "grab 0"}},
                                            AlreadyGrabbed,
                                            {}},
                                  EndedGrab{"LeftByAnUngrabOnAnotherOfItsConnections",
                                            "driven",
                                            false,
                                            {{"grab", "grab 0"}, {"ungrab-elsewhere", "ungrab-elsewhere done"}},
                                            AlreadyGrabbed,
                                            {}},
                                  EndedGrab{"EndedByItsOwnUnmapCalledDirectly",
                                            "driven-quiet",
                                            false,
                                            {{"grab-remap direct", "grab-remap direct done"}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{"EndedByItsOwnUnmapTakenByDlsymNext",
                                            "driven-quiet",
                                            false,
                                            {{"grab-remap next", "grab-remap next done"}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{"EndedByItsOwnUnmapTakenByDlsymDefault",
                                            "driven-quiet",
                                            false,
                                            {{"grab-remap default", "grab-remap default done"}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{"EndedByItsOwnUnmapTakenFromLibX11ByDlsym",
                                            "driven-quiet",
                                            false,
                                            {{"grab-remap libx11", "grab-remap libx11 done"}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{"EndedByItsSecondThreadUnmappingItsWindowWhileTheGrabIsAnswered",
                                            "driven-threads",
                                            false,
                                            {{"grab-racing unmap", "grab-racing unmap done"}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{"EndedByItsSecondThreadUngrabbingWhileTheGrabIsAnswered",
                                            "driven-threads",
                                            false,
                                            {{"grab-racing ungrab", "grab-racing ungrab done"}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{"OnAChildWindowEndedByAnotherClientUnmappingAndMappingIt",
                                            "driven",
                                            false,
                                            {{"grab-child", "grab-child 0"}, {"remap-child-by-another", ""}},
                                            GrabSuccess,
                                            {}},
                                  EndedGrab{
                                          "MadeWhileShownThenEndedByAnotherClientBeforeTheGameSendsAgain",
                                          "driven",
                                          false,
                                          {},
                                          GrabSuccess,
                                          {{"grab-hold", "grab-hold 0"}, {"remap-by-another", ""}, {"go", "go done"}}},
                                  EndedGrab{"MadeWhileShownAndHeldAfter",
                                            "driven",
                                            false,
                                            {},
                                            AlreadyGrabbed,
                                            {{"grab-hold", "grab-hold 0"}, {"go", "go done"}}}})),
                         ZelHostTest::ManagedRowName<EndedGrab>);

TEST_P(ZelRealGames, ShiftF1OpensTheOverlayOverTheGameAndClosesItAndTheGameEndsAsAlone) {
    const RealGame& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
        QUARN_REQUIRE_TOOL(run.argv[0].c_str());
        if (!run.underSanitizers && !ZelHostTest::SanitizerRuntime().empty())
            GTEST_SKIP() << run.argv[0] << " never starts with the sanitizer runtime preloaded";
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    // Windowed at the size the games were tried at, and sound to ALSA's null device.
    ::mkdir((env.dir() / "home/.neverball").c_str(), 0700);
    Quarn::Test::WriteFile(env.dir() / "home/.neverball/neverballrc", "fullscreen 0\nwidth 1024\nheight 720\n");
    Quarn::Test::WriteFile(env.dir() / "asound.conf", "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    env.set("ALSA_CONFIG_PATH", env.dir() / "asound.conf");
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    for (int round = 1; round <= run.runs; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        const size_t hostFrom = host.count();
        Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, run.argv));
        size_t at = 0;
        if (!host.waitFor("^host: connect id=", hostFrom, &at)) {
            std::string said;
            if (sanitizerCannotStart(game, said))
                GTEST_SKIP() << "the sanitizer cannot start in " << run.argv[0] << " with libZel.so:\n" << said;
            FAIL() << "the game did not connect\n" << said << host.said();
        }
        std::string window;
        ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(game.pid())}, &window));
        window = Quarn::Test::Lines(window).at(0);
        std::string geometry;
        ASSERT_TRUE(xdotool({"getwindowgeometry", "--shell", window}, &geometry));
        int left = 0, top = 0;
        for (const std::string& line : Quarn::Test::Lines(geometry)) {
            if (line.rfind("X=", 0) == 0) left = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0) top = std::stoi(line.substr(2));
        }
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
        host.send("show");
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", at)) << host.said() << game.said();

        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", at, &at)) << host.said() << game.said();
        std::vector<std::string> moves;
        for (int i = 0; i < 12; ++i) {
            for (const std::string& word :
                 {std::string("mousemove"), std::to_string(left + 200 + 40 * i), std::to_string(top + 150 + 30 * i)})
                moves.push_back(word);
        }
        ASSERT_TRUE(xdotool(moves));
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(left + 512), std::to_string(top + 360), "click", "1"}));
        ASSERT_TRUE(xdotool({"key", "a", "Down"}));
        // The host's window (200 x 100 at (40, 60) in the game's view) in its colour.
        int rgb[3] = {};
        std::string drawn;
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;;) {
            drawn = screenAt(dir, left + 140, top + 110, rgb);
            if (drawn.empty() &&
                (std::abs(rgb[0] - 0x20) > 2 || std::abs(rgb[1] - 0xA0) > 2 || std::abs(rgb[2] - 0xF0) > 2))
                drawn = "colour " + std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " +
                        std::to_string(rgb[2]);
            if (drawn.empty() || std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(drawn, "") << "the overlay's window at (" << left + 140 << ", " << top + 110 << ")";
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", at)) << host.said() << game.said();

        // Escape is the game's again, and ends it as it ends it alone.
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        EXPECT_TRUE(game.waitForEnd()) << game.said();
        EXPECT_EQ(game.finish(), 0) << game.said();
        EXPECT_FALSE(std::regex_search(game.said(), std::regex("ERROR: AddressSanitizer|WARNING: ThreadSanitizer|"
                                                               "runtime error:")))
                << game.said();
        if (HasFatalFailure()) return;
    }
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelRealGames,
                         testing::Values(RealGame{"Neverball", {"/usr/games/neverball"}, 10, false},
                                         RealGame{"PaxBritannica", {"/usr/games/pax-britannica"}, 3}),
                         [](const testing::TestParamInfo<RealGame>& info) { return std::string(info.param.name); });

// A game whose view is smaller than the overlay's 1024 x 720 (zel_key_game tiny, 800 x 600, the
// size f3d and golly open at): the overlay does not start there, so the host gets no screen size,
// Shift+F1 is the game's, and the game's overlay log says why; once the game goes full screen the
// overlay starts and Shift+F1 opens and closes it.
TEST(ZelSmallViewGames, TheOverlayStartsOnlyOnceTheViewIsLargeEnoughAndTheLogSaysWhy) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZelHostTest::SharedFlagsNames flags;
    if (!flags.usable()) GTEST_SKIP() << "the overlay's flags block is not the test's to change";
    flags.remove();
    const auto logOn = Quarn::Test::RunCommand({ZEL_FLAGS_TOOL, "log=1"});
    ASSERT_TRUE(logOn.ok()) << logOn.err;
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press-release", "glx", "tiny"})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host.waitFor("^host: sent id=[0-9]+ Start ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    EXPECT_TRUE(game.waitFor("^event KeyPress keysym=F1$")) << "Shift+F1 is the small game's\n" << game.said();
    std::string log;
    for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        log = env.log("Zel_Log.zel_key_game");
        if (log.find("view is 800x600, smaller than the overlay's 1024x720") != std::string::npos) break;
    }
    EXPECT_NE(log.find("The game's view is 800x600, smaller than the overlay's 1024x720: the overlay does not start"),
              std::string::npos)
            << log;
    EXPECT_EQ(host.countMatching("ScreenSize|ZelFocus|ZelMode"), 0u) << host.said();

    const size_t from = game.count();
    ASSERT_TRUE(xdotool({"key", "f"}));
    ASSERT_TRUE(game.waitFor("^event ConfigureNotify size=1280x800$", from)) << game.said();
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize size=1280x800$")) << host.said() << game.said();
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    // The game got the small view's F1 only.
    EXPECT_EQ(game.countMatching("^event KeyPress keysym=F1$"), 1u) << game.said();
    endGameThenHost(game, host);
}

// Debian's f3d (VTK's own loop, which draws only when an event asks for it), at 1280 x 800 (its
// own 1000 x 600 is below the overlay's size): Shift+F1 opens the overlay at the frame of the next
// key the game gets, which draws the host's window over it; Shift+F1 closes it and Escape, with no
// frame between, ends f3d with status 0, as it does alone.
TEST(ZelInputDrawnRealGames, F3dOpensTheOverlayAtItsNextFrameAndEndsAtEscapeAfterItClosed) {
    const std::string f3d = "/usr/bin/f3d";
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
        QUARN_REQUIRE_TOOL(f3d.c_str());
        // Its exit waits for ever in libp11-kit's freelocale with a sanitizer runtime preloaded,
        // libZel or not.
        if (!ZelHostTest::SanitizerRuntime().empty())
            GTEST_SKIP() << f3d << " never ends with the sanitizer runtime preloaded";
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    Quarn::Test::WriteFile(env.dir() / "triangle.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(
            LIBZEL, {f3d, "--dry-run", "--resolution", "1280,800", env.dir() / "triangle.obj"}));
    if (!host.waitFor("^host: connect id=")) {
        std::string said;
        if (sanitizerCannotStart(game, said))
            GTEST_SKIP() << "the sanitizer cannot start in f3d with libZel.so:\n" << said;
        FAIL() << "f3d did not connect\n" << said << host.said();
    }
    std::string window;
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--class", "^vtk$"}, &window)) << game.said();
    window = Quarn::Test::Lines(window).at(0);
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    // Each x toggles f3d's axes: a frame.
    ASSERT_TRUE(pokeUntil(host, "^host: received id=[0-9]+ ZelFocus on=1 ", 0)) << host.said() << game.said();
    size_t at = host.count();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(pokeUntil(host, "^host: received id=[0-9]+ ZelMode on=1$", at)) << host.said() << game.said();
    EXPECT_EQ(screenShows(dir, {{140, 110, Seen::HostsWindow}}, &game), "") << "the host's window over f3d";
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitForEnd()) << "Escape after the closing Shift+F1\n" << game.said() << host.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// Debian's golly (wxWidgets' GL canvas on GTK 3, which reads its keys as XInput 2 events), its
// window 1280 x 800 with its bars hidden (its view then 1265 x 760) and a Lua script of its own
// writing each key it gets to a file (and drawing meanwhile): Shift+F1 opens the overlay, a letter
// typed while it is shown never reaches golly, Shift+F1 closes it and the next letter does.
TEST(ZelXInput2RealGames, GollyGivesTheHotKeyAndNoLetterWhileShown) {
    const std::string golly = "/usr/games/golly";
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
        QUARN_REQUIRE_TOOL(golly.c_str());
        // GTK's first bindtextdomain waits for ever with a sanitizer runtime preloaded, libZel or not.
        if (!ZelHostTest::SanitizerRuntime().empty())
            GTEST_SKIP() << golly << " never starts with the sanitizer runtime preloaded";
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ::mkdir((env.dir() / "home/.golly").c_str(), 0700);
    Quarn::Test::WriteFile(env.dir() / "home/.golly/GollyPrefs",
                           "prefs_version=1\nmain_window=0,0,1280,800\nmaximize=0\nshow_patterns=0\nshow_scripts=0\n"
                           "show_tool=0\nshow_layer=0\nshow_edit=0\nshow_states=0\nshow_status=0\nshow_exact=0\n"
                           "show_tips=0\n");
    const std::string keys = env.dir() / "keys.txt";
    Quarn::Test::WriteFile(env.dir() / "keys.lua",
                           "local g = golly()\n"
                           "local out = io.open(\"" +
                                   keys +
                                   "\", \"w\")\n"
                                   "out:write(\"ready\\n\") out:flush()\n"
                                   "while true do\n"
                                   "  local event = g.getevent()\n"
                                   "  if event:find(\"^key\") then out:write(event .. \"\\n\") out:flush() end\n"
                                   "  g.update()\n"
                                   "end\n");
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {golly, env.dir() / "keys.lua"}));
    if (!host.waitFor("^host: connect id=")) {
        std::string said;
        if (sanitizerCannotStart(game, said))
            GTEST_SKIP() << "the sanitizer cannot start in golly with libZel.so:\n" << said;
        FAIL() << "golly did not connect\n" << said << host.said();
    }
    // The lines golly's script wrote, awaited until the last matches.
    const auto written = [&](const std::string& last) {
        std::string text;
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
            text = Quarn::Test::ReadFile(keys);
            if (text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0) break;
        }
        return text;
    };
    ASSERT_EQ(written("ready\n"), "ready\n") << game.said();
    std::string window;
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name", " - Golly$"}, &window)) << game.said();
    window = Quarn::Test::Lines(window).at(0);
    // A click into the view gives its canvas the focus.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window, "mousemove", "640", "400", "click", "1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "a"}));
    ASSERT_EQ(written("key a none\n"), "ready\nkey a none\n") << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "q"}));
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "b"}));
    EXPECT_EQ(written("key b none\n"), "ready\nkey a none\nkey b none\n") << game.said() << host.said();
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    game.finish();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// A game under each window manager (and bare), focused as players focus it: activated as a task
// bar does (_NET_ACTIVE_WINDOW; bare, the focus set on it), clicked into from another client's
// window, or activated and then made full screen by the manager (bare, by the game itself). Shift+F1
// opens the overlay, which is drawn over it; a letter typed meanwhile never reaches the game;
// Shift+F1 closes it and the next letter does; the manager's close (WM_DELETE_WINDOW) ends it.
enum class FocusWay { Activated, Clicked, FullScreen };

struct ManagedGame {
    const char* name;
    FocusWay way;
};

class ZelManagedGames : public testing::TestWithParam<ZelHostTest::OnManager<ManagedGame>> {};

// The window's place on the screen and its size (0 x 0 when gone).
struct Placed {
    int left = 0, top = 0;
    unsigned width = 0, height = 0;
};
Placed placeOf(Display* display, Window window) {
    Placed placed;
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned border = 0, depth = 0;
    if (XGetGeometry(display, window, &root, &x, &y, &placed.width, &placed.height, &border, &depth) == 0 ||
        XTranslateCoordinates(display, window, root, 0, 0, &placed.left, &placed.top, &child) == 0)
        return {};
    return placed;
}

// The client whose window holds the input focus is this window's (its own or an inferior's).
bool focusedOn(Display* display, Window window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    for (int depth = 0; focus > PointerRoot && depth < 64; ++depth) {
        if (focus == window) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, focus, &root, &parent, &children, &count) == 0) return false;
        if (children != nullptr) XFree(children);
        if (parent == root) return false;
        focus = parent;
    }
    return false;
}

// A click at the point of the window (its own coordinates).
bool clickInto(const std::string& window, int x, int y) {
    return xdotool({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

TEST_P(ZelManagedGames, ShiftF1OpensTheOverlayOverTheGameKeepsItsKeysAndClosesItAndTheManagersCloseEndsIt) {
    const ManagedGame& run = GetParam().row;
    const ZelHostTest::Manager which = GetParam().manager;
    const bool bare = which == ZelHostTest::Manager::Bare;
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3", "wmctrl"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(which, dir);
    // Another client's window to click from, on a connection that stays open while the games come
    // and go (Xvfb would reset without a client).
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    const Window other = anotherClientsWindow(own.get(), 1100, 640, 160, 120);
    ASSERT_NE(other, 0u) << "another client's window mapped";
    const std::string otherId = std::to_string(other);

    // The host answers each Reset (the manager's resizes make them) with the windows again.
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press-release", "glx", "small", "close"})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    const Window gameWindow = std::stoul(window);
    const auto focusGame = [&] {
        if (bare) return xdotool({"windowfocus", "--sync", window});
        return xdotool({"windowactivate", "--sync", window});
    };
    // The manager's focus first elsewhere: on the other client's window.
    ASSERT_TRUE(clickInto(otherId, 80, 60));
    if (!bare) {
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", otherId}));
        ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return focusedOn(own.get(), other); }))
                << "the focus on the other client's window";
    }
    switch (run.way) {
    case FocusWay::Activated: ASSERT_TRUE(focusGame()); break;
    case FocusWay::Clicked: {
        // A point of the game that the other window (raised by its click) does not cover.
        const Placed at = placeOf(own.get(), other), placed = placeOf(own.get(), gameWindow);
        int x = 300, y = 200;
        if (placed.left + x >= at.left - 10 && placed.left + x < at.left + int(at.width) + 10 &&
            placed.top + y >= at.top - 10 && placed.top + y < at.top + int(at.height) + 10)
            x = 700;
        ASSERT_TRUE(clickInto(window, x, y));
        break;
    }
    case FocusWay::FullScreen:
        ASSERT_TRUE(focusGame());
        if (bare) {
            ASSERT_TRUE(xdotool({"key", "f"}));
        } else {
            ASSERT_TRUE(Quarn::Test::RunCommand({"wmctrl", "-i", "-r", window, "-b", "add,fullscreen"}).ok());
        }
        ASSERT_TRUE(Quarn::Test::WaitUntil([&] {
            const Placed placed = placeOf(own.get(), gameWindow);
            return placed.left == 0 && placed.top == 0 && placed.width == 1280 && placed.height == 800;
        })) << "the game full screen";
        break;
    }
    if (!bare) {
        ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return focusedOn(own.get(), gameWindow); }))
                << "the focus on the game's window";
    }
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();

    const Placed placed = placeOf(own.get(), gameWindow);
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    // The host's window (200 x 100 at (40, 60) in the game's view) in its colour, the game darkened
    // around it.
    EXPECT_EQ(screenShows(dir,
                          {{placed.left + 140, placed.top + 110, Seen::HostsWindow},
                           {placed.left + 600, placed.top + 500, Seen::DarkenedGame}},
                          &game),
              "")
            << host.said() << game.said();
    const size_t from = game.count();
    ASSERT_TRUE(xdotool({"key", "a"}));
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "b"}));
    ASSERT_TRUE(game.waitFor("^event KeyPress keysym=b$", from)) << game.said();
    for (size_t i = from; i < game.count(); ++i) EXPECT_NE(game.lines()[i], "event KeyPress keysym=a") << game.said();
    EXPECT_EQ(screenShows(dir, {{placed.left + 600, placed.top + 500, Seen::Game}}, &game), "") << game.said();

    // The manager's close: WM_DELETE_WINDOW (bare, sent as a manager sends it).
    if (bare) {
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = gameWindow;
        message.xclient.message_type = XInternAtom(own.get(), "WM_PROTOCOLS", False);
        message.xclient.format = 32;
        message.xclient.data.l[0] = long(XInternAtom(own.get(), "WM_DELETE_WINDOW", False));
        message.xclient.data.l[1] = CurrentTime;
        XSendEvent(own.get(), gameWindow, False, NoEventMask, &message);
        XSync(own.get(), False);
    } else {
        ASSERT_TRUE(Quarn::Test::RunCommand({"wmctrl", "-i", "-c", window}).ok());
    }
    EXPECT_TRUE(game.waitFor("^closed$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelManagedGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers(std::vector<ManagedGame>{
                                 {"Activated", FocusWay::Activated},
                                 {"ClickedInto", FocusWay::Clicked},
                                 {"FullScreen", FocusWay::FullScreen}})),
                         ZelHostTest::ManagedRowName<ManagedGame>);

// A game whose GL frames go to a child window filling its top level (as a toolkit's GL widget),
// under each manager and bare, the focus moved to another client's window and back by a click
// (bare, set on the game): Shift+F1 0.05 s after the click opens the overlay, every time, each run a
// fresh game; the next Shift+F1 closes it, and a letter typed then reaches the game. The child made
// by the game's connection, or by a second one that reads no events, the game reading its keys
// and focus on the first.
struct ChildGame {
    const char* name;
    const char* child;
};

class ZelChildWindowGames : public testing::TestWithParam<ZelHostTest::OnManager<ChildGame>> {};

TEST_P(ZelChildWindowGames, ShiftF1RightAfterAClickIntoTheGameOpensTheOverlay) {
    const bool bare = GetParam().manager == ZelHostTest::Manager::Bare;
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam().manager, env.dir().path());
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    const Window other = anotherClientsWindow(own.get(), 1100, 640, 160, 120);
    ASSERT_NE(other, 0u) << "another client's window mapped";
    const std::string otherId = std::to_string(other);

    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    constexpr int kRuns = 5;
    for (int round = 1; round <= kRuns; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        const size_t started = host.count();
        Process game(
                ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press", "glx", "small", GetParam().row.child})));
        std::string window;
        focusedGameWindow(game, window);
        if (IsSkipped() || HasFatalFailure()) return;
        const Window gameWindow = std::stoul(window);
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", started)) << host.said() << game.said();
        const size_t away = host.count();
        if (bare) {
            ASSERT_TRUE(xdotool({"windowfocus", "--sync", otherId}));
        } else {
            ASSERT_TRUE(clickInto(otherId, 80, 60));
            ASSERT_TRUE(xdotool({"windowactivate", "--sync", otherId}));
        }
        ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return focusedOn(own.get(), other); }))
                << "the focus on the other client's window";
        // The overlay has seen the focus go: the host hears of it.
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=0 ", away)) << host.said();
        const size_t from = host.count();
        if (bare) {
            ASSERT_TRUE(xdotool({"windowfocus", window, "sleep", "0.05", "key", "shift+F1"}));
        } else {
            ASSERT_TRUE(xdotool({"mousemove", "--sync", "--window", window, "300", "200", "click", "1", "sleep", "0.05",
                                 "key", "shift+F1"}));
        }
        // Opened, or lost: the game got the F1.
        bool opened = false;
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             !opened && std::chrono::steady_clock::now() < end;) {
            opened = host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", from, nullptr, std::chrono::seconds(1))
                             .has_value();
            if (game.countMatching("^event KeyPress keysym=F1$") != 0) break;
        }
        ASSERT_TRUE(opened) << "Shift+F1 0.05 s after the click\n" << host.said() << game.said() << env.log("");
        EXPECT_TRUE(focusedOn(own.get(), gameWindow));
        const size_t shown = host.count(), played = game.count();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", shown, nullptr, std::chrono::seconds(20)))
                << "the second Shift+F1\n"
                << host.said() << game.said() << env.log("");
        ASSERT_TRUE(xdotool({"key", "b"}));
        EXPECT_TRUE(game.waitFor("^event KeyPress keysym=b$", played)) << game.said();
        EXPECT_EQ(game.countMatching("^event KeyPress keysym=F1$"), 0u) << game.said();
        ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
        EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
        EXPECT_EQ(game.finish(), 0) << game.said();
        EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
        ASSERT_TRUE(host.waitFor("^host: disconnect id=", started)) << host.said();
    }
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelChildWindowGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers(std::vector<ChildGame>{{"GlChild", "child"}})),
                         ZelHostTest::ManagedRowName<ChildGame>);
INSTANTIATE_TEST_SUITE_P(OtherConnection, ZelChildWindowGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers(
                                 std::vector<ChildGame>{{"GlChildOnAnotherConnection", "child-elsewhere"}},
                                 {ZelHostTest::Manager::Icewm, ZelHostTest::Manager::Openbox})),
                         ZelHostTest::ManagedRowName<ChildGame>);

// The same game drawing only at an Expose, the focus moved from its GL child to another window
// inside its top level (the game's own XSetInputFocus, as a toolkit's other widget takes it): no
// frame comes, and Shift+F1 still opens the overlay, bare and under two managers; the next
// closes it. (Before, the child's own focus-out was taken for the game's loss of the focus.)
class ZelSiblingFocusGames : public testing::TestWithParam<ZelHostTest::Manager> {};

TEST_P(ZelSiblingFocusGames, ShiftF1AfterTheFocusWentToAnotherWindowInsideTheGameOpensTheOverlay) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam(), env.dir().path());
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(
            LIBZEL, keyGame({"press-release", "glx", "small", "child", "sibling", "onexpose"})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    // The host's start is taken (the screen's size told) with no key or click of the test's.
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ")) << host.said() << game.said();
    // The frames the overlay asks for at its start are over (no Expose sent for 1.5 s): no frame's
    // look at the server comes after the focus moves.
    for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
         std::chrono::steady_clock::now() < end;) {
        const size_t asked = game.countMatching("^event Expose sent$");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (game.countMatching("^event Expose sent$") == asked) break;
    }
    // The focus on the GL child first, then on the window beside it.
    size_t played = game.count();
    ASSERT_TRUE(xdotool({"key", "Control_R"}));
    ASSERT_TRUE(game.waitFor("^focus given$", played)) << game.said();
    played = game.count();
    ASSERT_TRUE(xdotool({"key", "Shift_R"}));
    ASSERT_TRUE(game.waitFor("^focus given$", played)) << game.said();
    const size_t from = host.count();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", from, nullptr, std::chrono::seconds(5)))
            << "Shift+F1 with the focus on the other window inside the game\n"
            << host.said() << game.said() << env.log("");
    const size_t shown = host.count();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", shown)) << host.said() << game.said();
    EXPECT_EQ(game.countMatching("^event KeyPress keysym=F1$"), 0u) << game.said();
    endGameThenHost(game, host);
}

INSTANTIATE_TEST_SUITE_P(Games, ZelSiblingFocusGames,
                         testing::Values(ZelHostTest::Manager::Bare, ZelHostTest::Manager::Icewm,
                                         ZelHostTest::Manager::Openbox),
                         ZelHostTest::ManagerName);

// The focus back on a game from another client's window in each way a player brings it back:
// the manager's alt+Tab (its modifiers given back as it leaves them), a click, the manager's
// activation (_NET_ACTIVE_WINDOW, as a task bar asks). A continuously drawing game that selects
// key presses only (no focus events): Shift+F1 0.1 s later opens the overlay, three times, and
// neither F1 nor a letter typed while shown reaches the game; Shift+F1 closes it and the next
// letter does.
enum class ComeBack { AltTab, Click, Activation };

struct ReturningGame {
    const char* name;
    ComeBack way;
};

class ZelFocusReturnGames : public testing::TestWithParam<ZelHostTest::OnManager<ReturningGame>> {};

TEST_P(ZelFocusReturnGames, ShiftF1RightAfterTheFocusCameBackOpensTheOverlay) {
    const ComeBack way = GetParam().row.way;
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam().manager, env.dir().path());
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    const Window other = anotherClientsWindow(own.get(), 1000, 540, 200, 150);
    ASSERT_NE(other, 0u) << "another client's window mapped";
    const std::string otherId = std::to_string(other);

    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, keyGame({"press"})));
    std::string window;
    focusedGameWindow(game, window);
    if (IsSkipped() || HasFatalFailure()) return;
    const Window gameWindow = std::stoul(window);
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t away = host.count();
        // A point of its own each round: the pointer already there, --sync would wait for a motion
        // that never comes.
        ASSERT_TRUE(clickInto(otherId, 80 + 10 * round, 75));
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", otherId}));
        ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return focusedOn(own.get(), other); }))
                << "the focus on the other client's window";
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=0 ", away)) << host.said();
        const size_t from = host.count(), played = game.count();
        switch (way) {
        case ComeBack::AltTab: ASSERT_TRUE(xdotool({"key", "alt+Tab", "sleep", "0.1", "key", "shift+F1"})); break;
        case ComeBack::Click:
            ASSERT_TRUE(xdotool({"mousemove", "--sync", "--window", window, "300", "200", "click", "1", "sleep", "0.1",
                                 "key", "shift+F1"}));
            break;
        case ComeBack::Activation:
            ASSERT_TRUE(xdotool({"windowactivate", window, "sleep", "0.1", "key", "shift+F1"}));
            break;
        }
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", from, nullptr, std::chrono::seconds(5)))
                << "Shift+F1 0.1 s after the focus came back\n"
                << host.said() << game.said() << env.log("");
        EXPECT_TRUE(focusedOn(own.get(), gameWindow));
        const size_t shown = host.count();
        ASSERT_TRUE(xdotool({"key", "a", "key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", shown)) << host.said() << game.said();
        ASSERT_TRUE(xdotool({"key", "b"}));
        ASSERT_TRUE(game.waitFor("^event KeyPress keysym=b$", played)) << game.said();
        for (size_t i = played; i < game.count(); ++i) {
            EXPECT_NE(game.lines()[i], "event KeyPress keysym=F1") << game.said();
            EXPECT_NE(game.lines()[i], "event KeyPress keysym=a") << game.said();
        }
    }
    endGameThenHost(game, host);
}

// alt+Tab under every manager that has one; the other ways under icewm (ZelManagedGames and
// ZelChildWindowGames take them under the others).
INSTANTIATE_TEST_SUITE_P(
        AltTab, ZelFocusReturnGames,
        testing::ValuesIn(ZelHostTest::UnderManagers(std::vector<ReturningGame>{{"AltTab", ComeBack::AltTab}},
                                                     {ZelHostTest::Manager::Icewm, ZelHostTest::Manager::Openbox,
                                                      ZelHostTest::Manager::Fluxbox, ZelHostTest::Manager::Xfwm4})),
        ZelHostTest::ManagedRowName<ReturningGame>);
INSTANTIATE_TEST_SUITE_P(
        Games, ZelFocusReturnGames,
        testing::ValuesIn(ZelHostTest::UnderManagers(std::vector<ReturningGame>{{"Clicked", ComeBack::Click},
                                                                                {"Activated", ComeBack::Activation}},
                                                     {ZelHostTest::Manager::Icewm})),
        ZelHostTest::ManagedRowName<ReturningGame>);

// The harness's window managers: each frames the windows of the display once started, starts
// no helper a test does not need (fluxbox's background setter, whose dialog, where no wallpaper
// setter is installed, leaves the manager's session holding its output), and goes with the test,
// its session bus and what that started among it. Stand-ins of the setter and the dialog first on
// its PATH leave its group and session as the dialog does, holding its output.
class ZelWindowManagers : public testing::TestWithParam<ZelHostTest::Manager> {};

TEST_P(ZelWindowManagers, EachFramesTheWindowsAndEndsWithTheTest) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    Quarn::Test::TempDir dir("zelwm");
    const std::string standIns = dir / "stand-ins", ran = dir / "ran", lock = dir / "lock";
    ASSERT_EQ(::mkdir(standIns.c_str(), 0700), 0);
    for (const char* helper : {"fbsetbg", "xmessage"}) {
        const std::string file = standIns + "/" + helper;
        Quarn::Test::WriteFile(file,
                               "#!/bin/sh\necho \"$0\" >>'" + ran + "'\nsetsid flock '" + lock + "' sleep 300 &\n");
        ASSERT_EQ(::chmod(file.c_str(), 0700), 0);
    }
    pid_t group = 0;
    {
        ZelHostTest::WindowManager manager(GetParam(), dir.path(), standIns);
        if (manager.error() != nullptr && std::string(manager.error()).find(" is missing ") != std::string::npos)
            GTEST_SKIP() << manager.error();
        ASSERT_EQ(manager.error(), nullptr) << manager.error();
        group = manager.group();
        ASSERT_GT(group, 0);
        ASSERT_EQ(::kill(-group, 0), 0);
    }
    EXPECT_EQ(Quarn::Test::ReadFile(ran), "") << "helpers the manager started";
    // (Its members that were not its children are reaped by another.)
    EXPECT_TRUE(Quarn::Test::WaitUntil([&] { return ::kill(-group, 0) == -1 && errno == ESRCH; }))
            << "a process of the manager's group lives on";
    const int held = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    EXPECT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0) << "a helper the manager started lives on";
    ::close(held);
}

INSTANTIATE_TEST_SUITE_P(Managers, ZelWindowManagers,
                         testing::Values(ZelHostTest::Manager::Openbox, ZelHostTest::Manager::Fluxbox,
                                         ZelHostTest::Manager::Xfwm4),
                         ZelHostTest::ManagerName);

// The same game with its blank cursor on its window gives the window a new cursor, and frees it,
// once it has lost the focus (told by a property change) (the overlay's record of the game's cursor, taken while it had it,
// is older): after the overlay opened and closed again with the focus back, the window shows the
// new cursor (before, the closing named the freed blank one, which the server refused, and the
// overlay's arrow stayed).
class ZelFreedCursorAwayGames : public testing::TestWithParam<ZelHostTest::Manager> {};

TEST_P(ZelFreedCursorAwayGames, TheClosingGivesBackTheCursorTheGameSetWithoutTheFocus) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam(), env.dir().path());
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_CURSOR_GAME, "away"}));
    std::string window;
    focusedGameWindow(game, window);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(game.waitFor("^ready$")) << game.said();
    ASSERT_TRUE(xdotool({"mousemove", "600", "400"}));
    ASSERT_EQ(shownCursor(own.get()).first, "zel-blank") << "the game's cursor before the overlay";
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return shownCursor(own.get()).first != "zel-blank"; },
                                       std::chrono::seconds(20)))
            << "the game's cursor stayed while the overlay was shown\n"
            << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return shownCursor(own.get()).first == "zel-blank"; },
                                       std::chrono::seconds(20)))
            << "the game's cursor after the first closing: " << shownCursor(own.get()).first << "\n"
            << game.said();

    // The focus to a small window of another client's, away from the pointer.
    XSetWindowAttributes set{};
    set.override_redirect = True;
    const Window other = XCreateWindow(own.get(), DefaultRootWindow(own.get()), 0, 0, 16, 16, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWOverrideRedirect, &set);
    XMapWindow(own.get(), other);
    XSync(own.get(), False);
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(other)}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=0 ")) << host.said() << game.said();
    const Atom awayAtom = XInternAtom(own.get(), "ZEL_AWAY", False);
    XChangeProperty(own.get(), std::stoul(window), awayAtom, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
    XSync(own.get(), False);
    ASSERT_TRUE(game.waitFor("^away$")) << game.said();
    const auto away = shownCursor(own.get());
    ASSERT_EQ(away.first, "zel-away") << "the game's cursor without the focus";

    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 2)) << host.said() << game.said();
    EXPECT_TRUE(Quarn::Test::WaitUntil([&] { return shownCursor(own.get()).first != away.first; },
                                       std::chrono::seconds(20)))
            << "the game's cursor stayed while the overlay was shown\n"
            << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 2)) << host.said() << game.said();
    auto after = shownCursor(own.get());
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         after != away && std::chrono::steady_clock::now() < end && !game.waitForEnd(std::chrono::seconds(0));) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = shownCursor(own.get());
    }
    EXPECT_EQ(after.first, away.first) << "the cursor after the second closing\n" << game.said();
    EXPECT_EQ(after.second, away.second) << "the cursor's serial after the second closing\n" << game.said();

    endCursorGameThenHost(game, host);
}

INSTANTIATE_TEST_SUITE_P(Managers, ZelFreedCursorAwayGames, testing::ValuesIn(ZelHostTest::EveryManager()),
                         ZelHostTest::ManagerName);

// The same game whose second thread, every 50 us, makes a new blank cursor, gives it to its grab
// (XChangeActivePointerGrab, or XUngrabPointer and XGrabPointer) or its window and frees the
// old one, while the overlay opens and closes eight times: the closing never names a cursor
// freed before its request (a BadCursor would end the game with status 1), and SIGTERM ends the
// game with status 0.
class ZelFreedCursorRaceGames : public testing::TestWithParam<ZelHostTest::OnManager<CursorGame>> {};

TEST_P(ZelFreedCursorRaceGames, TheClosingNeverNamesACursorAnotherThreadOfTheGameFreedMeanwhile) {
    const CursorGame& run = GetParam().row;
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    ZEL_UNDER_MANAGER(GetParam().manager, env.dir().path());
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_CURSOR_GAME, run.mode}));
    std::string window;
    focusedGameWindow(game, window);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(game.waitFor("^ready$")) << game.said();
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    for (size_t round = 1; round <= 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, true, round)) << host.said() << game.said();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, false, round)) << host.said() << game.said();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_FALSE(game.waitForEnd(std::chrono::seconds(0))) << "the game ended\n" << game.said();
    }
    endCursorGameThenHost(game, host, "^races [1-9][0-9]*$");
}

INSTANTIATE_TEST_SUITE_P(Games, ZelFreedCursorRaceGames,
                         testing::ValuesIn(ZelHostTest::UnderManagers<CursorGame>(
                                 {CursorGame{"ChangingItsGrabsCursor", "race-change", true},
                                  CursorGame{"GrabbingAgainWithANewCursor", "race-regrab", true},
                                  CursorGame{"SettingANewCursorOnItsWindow", "race-define", false}})),
                         ZelHostTest::ManagedRowName<CursorGame>);

}  // namespace
