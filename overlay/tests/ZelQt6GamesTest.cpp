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
#include <cstdlib>
#include <thread>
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

// tetzle started as above under a manager, its host up and its start taken; the chooser's and the
// board's windows. The caller returns on a skip or a failure.
struct StartedTetzle {
    std::string chooser, board;
};
void startTetzle(Process& host, Process& game, StartedTetzle& started) {
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    if (!host.waitFor("^host: connect id=")) {
        std::string said;
        if (sanitizerCannotStart(game, said))
            GTEST_SKIP() << "the sanitizer cannot start in tetzle with libZel.so:\n" << said;
        FAIL() << "tetzle did not connect\n" << said << host.said();
    }
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ")) << host.said() << game.said();
    started.chooser = windowNamed(game.pid(), "Choose Game — Tetzle");
    ASSERT_NE(started.chooser, "") << game.said();
    started.board = windowNamed(game.pid(), "Tetzle");
    ASSERT_NE(started.board, "") << game.said();
}

// The window's place and size on the screen (inside its frame).
struct Area {
    int left = 0, top = 0, width = 0, height = 0;
};
Area areaOf(const std::string& window) {
    Area area;
    std::string geometry;
    if (!xdotool({"getwindowgeometry", "--shell", window}, &geometry)) return area;
    for (const std::string& line : Quarn::Test::Lines(geometry)) {
        if (line.rfind("X=", 0) == 0) area.left = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) area.top = std::stoi(line.substr(2));
        if (line.rfind("WIDTH=", 0) == 0) area.width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) area.height = std::stoi(line.substr(7));
    }
    return area;
}

// Ctrl+Q ends tetzle with status 0, as alone; one it did not end (an overlay took the keys) is
// ended, and so is the host.
void quitTetzle(Process& game, Process& host) {
    EXPECT_TRUE(xdotool({"key", "ctrl+q"}));
    if (game.waitForEnd()) {
        EXPECT_EQ(game.finish(), 0) << game.said();
    } else {
        ADD_FAILURE() << "Ctrl+Q did not end tetzle\n" << game.said();
        game.end(std::chrono::seconds(5));
    }
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

size_t modeReports(Process& host, bool on) {
    return host.countMatching(std::string("^host: received id=[0-9]+ ZelMode on=") + (on ? "1" : "0") + "$");
}

bool hostsColourAt(const std::string& dir, int x, int y) {
    int rgb[3] = {};
    return screenAt(dir, x, y, rgb).empty() && std::abs(rgb[0] - 0x20) <= 2 && std::abs(rgb[1] - 0xA0) <= 2 &&
           std::abs(rgb[2] - 0xF0) <= 2;
}

// Its chooser up (a modal dialog of its own beside the board), a click on the board beside it: the
// manager keeps the focus on the chooser. Shift+F1 twice, then Escape: the chooser closes, every
// opening the host heard was closed (or none was opened), and no overlay comes on the screen
// afterwards (before, the first Shift+F1 opened an overlay nobody saw, the second did not close it,
// and it came over the board once the chooser was closed).
class ZelQt6Dialogs : public testing::TestWithParam<Manager> {};

TEST_P(ZelQt6Dialogs, AHotKeyTypedInTheChooserAfterAClickOnTheBoardOpensNothingUnseen) {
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
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {"QT_QPA_PLATFORM=xcb", tetzle}));
    StartedTetzle started;
    startTetzle(host, game, started);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", started.chooser}));
    const Area board = areaOf(started.board), chooser = areaOf(started.chooser);
    // A point of the board the chooser does not cover: beside it, else below it.
    int x = chooser.left + chooser.width + 60, y = chooser.top + chooser.height / 2;
    if (x >= board.left + board.width - 10) {
        x = board.left + 60;
        if (x >= chooser.left - 10) {
            x = chooser.left + chooser.width / 2;
            y = chooser.top + chooser.height + 60;
        }
    }
    ASSERT_TRUE(x < board.left + board.width && y < board.top + board.height)
            << "no point of the board beside the chooser";
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1", "sleep", "0.1",
                         "key", "shift+F1"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(Quarn::Test::WaitUntil([&] {
        return windowNamed(game.pid(), "Choose Game — Tetzle", std::chrono::milliseconds(0)).empty();
    })) << "the chooser closed\n"
        << game.said();
    // The host's window would be at (40, 60) of the board's view; watched for two seconds.
    const Area after = areaOf(started.board);
    bool drawn = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         !drawn && std::chrono::steady_clock::now() < end;) {
        drawn = hostsColourAt(dir, after.left + 140, after.top + 110);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(drawn) << "an overlay nobody asked for over the board\n" << host.said() << game.said();
    EXPECT_EQ(modeReports(host, true), modeReports(host, false)) << "every opening the host heard closed\n"
                                                                 << host.said() << game.said() << env.log("");
    quitTetzle(game, host);
}

INSTANTIATE_TEST_SUITE_P(Games, ZelQt6Dialogs, testing::Values(Manager::Openbox, Manager::Icewm),
                         ZelHostTest::ManagerName);

// Its chooser closed, the focus moved to another client's window and brought back by the
// manager's alt+Tab: Shift+F1 0.1 s later opens the overlay, three times, and Ctrl+Q typed while
// shown never reaches tetzle; Shift+F1 closes it.
class ZelQt6FocusReturns : public testing::TestWithParam<Manager> {};

TEST_P(ZelQt6FocusReturns, ShiftF1RightAfterAltTabBackOpensTheOverlay) {
    const std::string tetzle = "/usr/games/tetzle";
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xdotool");
        QUARN_REQUIRE_TOOL(tetzle.c_str());
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(GetParam(), dir);
    LeaveQt6OutOfThreadChecks(env);
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    const Window other = anotherClientsWindow(own.get(), 1000, 540, 200, 150);
    ASSERT_NE(other, 0u) << "another client's window mapped";
    const std::string otherId = std::to_string(other);
    Process host({QUARN_ZEL_HOST, "--show"});
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, {"QT_QPA_PLATFORM=xcb", tetzle}));
    StartedTetzle started;
    startTetzle(host, game, started);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", started.chooser, "key", "Escape"}));
    ASSERT_TRUE(Quarn::Test::WaitUntil(
            [&] { return windowNamed(game.pid(), "Choose Game — Tetzle", std::chrono::milliseconds(0)).empty(); }));
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", started.board}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ")) << host.said() << game.said();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t away = host.count();
        // A point of its own each round: the pointer already there, --sync would wait for a motion
        // that never comes.
        ASSERT_TRUE(xdotool(
                {"mousemove", "--sync", "--window", otherId, std::to_string(80 + 10 * round), "75", "click", "1"}));
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", otherId}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=0 ", away)) << host.said();
        const size_t from = host.count();
        ASSERT_TRUE(xdotool({"key", "alt+Tab", "sleep", "0.1", "key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", from, nullptr, std::chrono::seconds(5)))
                << "Shift+F1 0.1 s after alt+Tab\n"
                << host.said() << game.said() << env.log("");
        const size_t shown = host.count();
        ASSERT_TRUE(xdotool({"key", "ctrl+q", "key", "shift+F1"}));
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", shown)) << host.said() << game.said();
        EXPECT_FALSE(game.waitForEnd(std::chrono::seconds(0))) << "Ctrl+Q reached tetzle\n" << game.said();
        if (HasFailure()) break;
    }
    quitTetzle(game, host);
}

INSTANTIATE_TEST_SUITE_P(Games, ZelQt6FocusReturns, testing::Values(Manager::Icewm, Manager::Openbox),
                         ZelHostTest::ManagerName);

INSTANTIATE_TEST_SUITE_P(Games, ZelQt6Games, testing::ValuesIn(ZelHostTest::EveryManager()), ZelHostTest::ManagerName);

}  // namespace
