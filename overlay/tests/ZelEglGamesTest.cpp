// The overlay in games that draw through EGL on X11, with libZel.so preloaded under Xvfb, bare and
// under each window manager: zel_egl_game on each road a game takes to EGL (libEGL opened by the
// game in a scope of its own, every function by dlsym on its handle or through its
// eglGetProcAddress, eglGetDisplay and the platform displays, libGL opened before libEGL as SDL2
// does), its display closed and opened again between rounds; and Debian's neverball on SDL2's EGL
// road (SDL_VIDEO_X11_FORCE_EGL=1), where SDL2 opens libGL.so.1, then libEGL.so.1, and takes every
// EGL function through dlsym on its handle.

#include "ZelGameRows.h"

#include "../tools/tests/ZelHostSupport.h"
#include "../tools/tests/ZelWindowManager.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace ZelGameRows;
using ZelHostTest::Manager;
using ZelHostTest::Process;

// The game's lines from the index on that match.
size_t countFrom(Process& game, size_t from, const std::string& pattern) {
    const std::regex wanted(pattern);
    const std::vector<std::string> lines = game.lines();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i) n += std::regex_search(lines[i], wanted) ? 1 : 0;
    return n;
}

struct EglGame {
    const char* name;
    std::vector<std::string> argv;
};

class ZelEglGames : public testing::TestWithParam<ZelHostTest::OnManager<EglGame>> {};

// In each of two rounds (the second on a display opened again, often at the same address, which EGL
// gives the same EGL display): Shift+F1 opens the overlay, drawn over the darkened game, a letter
// typed meanwhile never reaches the game, Shift+F1 closes it, the game's own picture is back and
// the next letter is the game's. Escape then ends the game with status 0.
TEST_P(ZelEglGames, EachRoundShiftF1OpensTheOverlayOverTheGameAndClosesItAndKeepsTheLettersTypedMeanwhile) {
    const auto& run = GetParam();
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(run.manager, dir);
    // Xvfb resets when its last client leaves and refuses connections meanwhile: one stays open
    // while the game's displays come and go.
    const auto keeper = ownDisplay();
    ASSERT_NE(keeper, nullptr);
    // Another client's window, which takes the focus between the rounds (a manager may give the
    // root's focus back to the game's window).
    const Window other = XCreateSimpleWindow(keeper.get(), DefaultRootWindow(keeper.get()), 0, 0, 64, 64, 0, 0, 0);
    XMapWindow(keeper.get(), other);
    XSync(keeper.get(), False);
    // It shows its window as the game connects and answers each of the overlay's Resets with it.
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    std::vector<std::string> argv{ZEL_EGL_GAME};
    argv.insert(argv.end(), run.row.argv.begin(), run.row.argv.end());
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, argv));
    const std::string focus = "^host: received id=[0-9]+ ZelFocus on=";
    // Where the overlay's report of the focus on the round's window is looked for: before each
    // change the focus is taken away (below).
    size_t unfocused = 0;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t from = 0;
        if (!game.waitFor("^round " + std::to_string(round) + "$", 0, &from)) {
            std::string said;
            if (round == 1 && sanitizerCannotStart(game, said))
                GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
            if (round == 1 && game.countMatching("^unsupported: ") > 0) GTEST_SKIP() << game.said();
            FAIL() << "round " << round << " did not come\n" << game.said() << host.said();
        }
        std::string window;
        focusedGameWindow(game, window, from);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(host.waitFor(focus + "1 ", unfocused)) << host.said() << game.said();
        int left = 0, top = 0;
        ASSERT_TRUE(originOf(window, left, top));
        // Shown, the host's window (200 x 100 at (40, 60)) in its colour and the game darkened
        // beside it; hidden, the game's own colour at both.
        const auto onScreen = [&](bool shown) {
            return shown ? screenShows(dir,
                                       {{left + 140, top + 110, Seen::HostsWindow},
                                        {left + 900, top + 400, Seen::DarkenedGame}},
                                       &game)
                         : screenShows(dir, {{left + 140, top + 110, Seen::Game}, {left + 900, top + 400, Seen::Game}},
                                       &game);
        };
        const size_t keys = game.count();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, true, size_t(round))) << host.said() << game.said();
        EXPECT_EQ(onScreen(true), "") << "shown\n" << game.said() << host.said();
        ASSERT_TRUE(xdotool({"key", "a"}));
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        ASSERT_TRUE(reported(host, false, size_t(round))) << host.said() << game.said();
        EXPECT_EQ(onScreen(false), "") << "hidden\n" << game.said();
        ASSERT_TRUE(xdotool({"key", "b"}));
        ASSERT_TRUE(game.waitFor("^key b$", keys)) << game.said();
        EXPECT_EQ(countFrom(game, keys, "^key (a|F1)$"), 0u) << game.said();
        if (HasFailure()) break;
        if (round == 2) break;
        // The focus goes elsewhere before the change, as the window's end takes it away: once the
        // overlay says it lost it, its next report is of the new window.
        const size_t before = host.count();
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(other)}));
        ASSERT_TRUE(host.waitFor(focus + "0 ", before, &unfocused)) << host.said() << game.said();
        game.send("next");
        ASSERT_TRUE(game.waitFor("^round 1 ended$")) << game.said();
    }
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_EQ(game.countMatching("^failed: "), 0u) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(
        Games, ZelEglGames,
        testing::ValuesIn(ZelHostTest::UnderManagers<EglGame>(
                {EglGame{"EglGetDisplayByDlsym", {"dlsym"}},
                 EglGame{"EglGetDisplayByDlsymLibEGLKept", {"dlsym", "kept"}},
                 EglGame{"EveryFunctionThroughEglGetProcAddress", {"lookup"}},
                 EglGame{"PlatformDisplayByDlsym", {"platform"}},
                 EglGame{"PlatformDisplayEXTThroughEglGetProcAddress", {"platform-ext"}},
                 EglGame{"LibGLOpenedBeforeLibEGL", {"dlsym", "gl-first"}},
                 EglGame{"LibGLOpenedBeforeLibEGLEveryFunctionLookedUp", {"lookup", "gl-first"}},
                 EglGame{"PlatformXcbDisplay", {"platform-xcb"}}, EglGame{"LibEGLBroughtByAToolkit", {"toolkit"}},
                 EglGame{"LibEGLBroughtByAToolkitAfterLibGL", {"toolkit", "gl-first"}},
                 EglGame{"SwapBuffersWithDamageThroughEglGetProcAddress", {"dlsym", "damage"}},
                 // Mesa under Xvfb lists neither extension, yet it presents through the KHR
                 // function: taken from the process's eglGetProcAddress (libZel's), each frame
                 // goes through libZel's entry for it.
                 EglGame{"SwapBuffersWithDamageUnlistedThroughEglGetProcAddress", {"dlsym", "damage-unlisted"}},
                 // The same function from libEGL's own eglGetProcAddress is the driver's (Mesa's
                 // begins push r13; mov r13d, ecx): each frame goes through the engine's patch.
                 EglGame{"SwapBuffersWithDamageUnlistedThroughLibEGLsEglGetProcAddress", {"dlsym", "damage-libegl"}}})),
        ZelHostTest::ManagedRowName<EglGame>);

// eglSwapBuffersWithDamageKHR and _EXT are extensions libEGL exports neither of: a game that
// presents through one has it from eglGetProcAddress, which answers libZel's own where libEGL
// knows the name (Mesa on Xvfb may list neither extension, so the row above may skip).
TEST(ZelEglLookup, EglGetProcAddressAnswersLibZelsSwapWithDamageWhereLibEGLHasOne) {
    ZelHostTest::Environment env;
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {ZEL_EGL_GAME, "answers"}));
    // Its output read to the end, then its status.
    const bool ended = game.waitForEnd();
    const int status = game.finish();
    const std::string out = game.said();
    ASSERT_TRUE(ended) << "the game's output did not end\n" << out;
    if (status != 0 && std::regex_search(out, std::regex("FATAL: ThreadSanitizer|ASan runtime does not come first")))
        GTEST_SKIP() << "the sanitizer cannot start with libZel.so:\n" << out;
    ASSERT_EQ(status, 0) << out;
    size_t known = 0;
    for (const char* name : {"eglSwapBuffersWithDamageKHR", "eglSwapBuffersWithDamageEXT"}) {
        SCOPED_TRACE(name);
        const std::regex line(std::string("(^|\n)") + name + " real=([01]) answered=([a-z]+)\n");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(out, found, line)) << out;
        const bool real = found[2] == "1";
        known += real ? 1 : 0;
        EXPECT_EQ(found[3].str(), real ? "own" : "none") << out;
    }
    if (known == 0) GTEST_SKIP() << "libEGL knows neither name here:\n" << out;
}

// Debian's neverball on SDL2's EGL road, with the host: at the title Shift+F1 opens the overlay,
// drawn over the game; Escape pressed while it is shown closes it and never reaches the game (at
// the title it would end it); Shift+F1 opens and closes it again, and Escape then ends the game as
// it does alone. As the GLX rows (ZelRealGames), with a libZel built without a sanitizer only.
class ZelEglRealGames : public testing::TestWithParam<Manager> {};

TEST_P(ZelEglRealGames, NeverballOnSDL2sEglRoadOpensTheOverlayAndKeepsTheKeysTypedMeanwhile) {
    const std::string neverball = "/usr/games/neverball";
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
        QUARN_REQUIRE_TOOL(neverball.c_str());
        // Its first bindtextdomain waits for ever with a sanitizer runtime preloaded, libZel or not.
        if (!ZelHostTest::SanitizerRuntime().empty())
            GTEST_SKIP() << neverball << " never starts with the sanitizer runtime preloaded";
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(GetParam(), dir);
    // Windowed at the size the game was tried at, and sound to ALSA's null device.
    ::mkdir((env.dir() / "home/.neverball").c_str(), 0700);
    Quarn::Test::WriteFile(env.dir() / "home/.neverball/neverballrc", "fullscreen 0\nwidth 1024\nheight 720\n");
    Quarn::Test::WriteFile(env.dir() / "asound.conf", "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    env.set("ALSA_CONFIG_PATH", env.dir() / "asound.conf");
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {"SDL_VIDEO_X11_FORCE_EGL=1", neverball}));
    size_t at = 0;
    ASSERT_TRUE(host.waitFor("^host: connect id=", 0, &at)) << "the game did not connect\n"
                                                            << game.said() << host.said();
    std::string window;
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(game.pid())}, &window));
    window = Quarn::Test::Lines(window).at(0);
    int left = 0, top = 0;
    ASSERT_TRUE(originOf(window, left, top));
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", at)) << host.said() << game.said();

    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    EXPECT_EQ(screenAtColour(dir, left + 140, top + 110, {0x20, 0xA0, 0xF0}), "")
            << "the overlay's window at (" << left + 140 << ", " << top + 110 << ")";
    ASSERT_TRUE(xdotool({"key", "a", "Escape"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    EXPECT_FALSE(game.waitForEnd(std::chrono::seconds(2))) << "Escape reached the game\n" << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 2)) << host.said() << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 2)) << host.said() << game.said();
    // Escape is the game's again, and ends it as it ends it alone.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(game.waitForEnd()) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelEglRealGames, testing::ValuesIn(ZelHostTest::EveryManager()),
                         ZelHostTest::ManagerName);

}  // namespace
