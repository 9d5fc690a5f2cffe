// The overlay in a Qt 6 program with libZel.so preloaded under Xvfb, bare and under each window
// manager: Debian's tetzle, whose board is a QOpenGLWidget. Qt 6 draws the whole window through
// GL (the widgets composed into it, swapped with glXSwapBuffers on the top level), reads its events
// through xcb, and draws only when something changes.

#include "ZelGameRows.h"

#include "../tools/tests/ZelHostSupport.h"
#include "../tools/tests/ZelWindowManager.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace ZelGameRows;
using ZelHostTest::Manager;
using ZelHostTest::Process;

// The Qt 6 game's libraries, left out of ThreadSanitizer's checks.
void LeaveQt6OutOfThreadChecks(ZelHostTest::Environment& env) {
    LeaveOutOfThreadChecks(
            env, "qt6.tsan",
            {"libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6", "libQt6XcbQpa.so.6", "libQt6OpenGL.so.6",
             "libQt6OpenGLWidgets.so.6", "libQt6DBus.so.6", "libdbus-1.so.3", "libglib-2.0.so.0", "libGLX_mesa.so.0",
             "libglapi.so.0", "/libqxcb-glx-integration.so", "/tetzle"});
}

// The window of the process whose name is the one given, once it is viewable ("" when none came
// within the bound).
std::string windowNamed(pid_t pid, const std::string& name, std::chrono::milliseconds bound = ZelHostTest::kBound) {
    std::string found;
    Quarn::Test::WaitUntil(
            [&] {
                std::string windows;
                if (!xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, &windows)) return false;
                for (const std::string& window : Quarn::Test::Lines(windows)) {
                    std::string named;
                    if (xdotool({"getwindowname", window}, &named) &&
                        Quarn::Test::Lines(named) == std::vector<std::string>{name}) {
                        found = window;
                        return true;
                    }
                }
                return false;
            },
            bound);
    return found;
}

class ZelQt6Games : public testing::TestWithParam<Manager> {};

// As a player starts it: its first start's game chooser is closed with Escape, and Shift+F1 in
// its window opens the overlay, drawn over the darkened game; Ctrl+Q typed meanwhile never reaches
// tetzle (it would quit); Shift+F1 closes the overlay and tetzle's own picture is back as it was
// (its GL state as it left it); Ctrl+Q then ends it with status 0, as alone.
TEST_P(ZelQt6Games, TetzlesOpenGLWidgetGetsTheOverlayAndKeepsItsStateAndTheKeysTypedMeanwhile) {
    const std::string tetzle = "/usr/games/tetzle";
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
        QUARN_REQUIRE_TOOL(tetzle.c_str());
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(GetParam(), dir);
    LeaveQt6OutOfThreadChecks(env);
    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {"QT_QPA_PLATFORM=xcb", tetzle}));
    if (!host.waitFor("^host: connect id=")) {
        std::string said;
        if (sanitizerCannotStart(game, said))
            GTEST_SKIP() << "the sanitizer cannot start in tetzle with libZel.so:\n" << said;
        FAIL() << "tetzle did not connect\n" << said << host.said();
    }
    // The host's start is taken (the view's size told) before a key of the test's: hot keys are
    // known from then on.
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ")) << host.said() << game.said();
    const std::string chooser = windowNamed(game.pid(), "Choose Game — Tetzle");
    ASSERT_NE(chooser, "") << game.said();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", chooser, "key", "Escape"}));
    const std::string window = windowNamed(game.pid(), "Tetzle");
    ASSERT_NE(window, "") << game.said();
    // (Each look at once: a wait for the chooser to come back would hold every look for the bound.)
    ASSERT_TRUE(Quarn::Test::WaitUntil(
            [&] { return windowNamed(game.pid(), "Choose Game — Tetzle", std::chrono::milliseconds(0)).empty(); }));
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    int left = 0, top = 0;
    ASSERT_TRUE(originOf(window, left, top));
    // Tetzle's own picture at two points of its board, away from the host's window.
    const std::array<std::array<int, 2>, 2> points{{{left + 600, top + 400}, {left + 900, top + 600}}};
    std::array<std::array<int, 3>, 2> own{};
    for (size_t i = 0; i < points.size(); ++i) {
        int rgb[3] = {};
        ASSERT_EQ(screenAt(dir, points[i][0], points[i][1], rgb), "");
        own[i] = {rgb[0], rgb[1], rgb[2]};
    }

    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, true, 1)) << host.said() << game.said();
    EXPECT_EQ(screenAtColour(dir, left + 140, top + 110, {0x20, 0xA0, 0xF0}), "")
            << "the overlay's window at (" << left + 140 << ", " << top + 110 << ")\n"
            << host.said();
    ASSERT_TRUE(xdotool({"key", "ctrl+q"}));
    EXPECT_FALSE(game.waitForEnd(std::chrono::seconds(2))) << "Ctrl+Q reached tetzle\n" << game.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(reported(host, false, 1)) << host.said() << game.said();
    for (size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ(screenAtColour(dir, points[i][0], points[i][1], own[i]), "")
                << "tetzle's own picture at (" << points[i][0] << ", " << points[i][1] << ")";
    ASSERT_TRUE(xdotool({"key", "ctrl+q"}));
    EXPECT_TRUE(game.waitForEnd()) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelQt6Games, testing::ValuesIn(ZelHostTest::EveryManager()), ZelHostTest::ManagerName);

}  // namespace
