// The input hooks and the view tracking in a real X11 game under Xvfb: zel_x11_game, built with
// libZel's Xlib interposers, driven by xdotool. The game prints every event its loop receives,
// the tap's records in view coordinates, each change of its view and its own cursor calls. With
// the overlay application (--app) it is connected to the stand-in host, whose lines say whether
// the overlay is shown.

#include "../tools/tests/ZelHostSupport.h"

#include <input/ZelXCursor.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <regex>
#include <string>

// After gtest: Xlib's macros (None, ...) clash with its names.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <input/ZelXKeys.h>

namespace {

using ZelHostTest::Process;

std::string field(const std::string& line, const std::string& name) {
    std::smatch match;
    const std::regex pattern(name + "=(-?[0-9]+)");
    return std::regex_search(line, match, pattern) ? match[1].str() : std::string();
}

void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = Quarn::Test::RunCommand(command);
    ASSERT_TRUE(result.ok()) << result.err;
}

class X11Game {
public:
    explicit X11Game(std::vector<std::string> options = {}) : mProcess(command(std::move(options))) {
        const auto ready = mProcess.waitFor("^ready ");
        if (!ready) return;
        window = field(*ready, "window");
        view = field(*ready, "view");
    }
    Process& process() { return mProcess; }
    // Every event the server sent before this call has reached the game's loop; the index of
    // the answer line.
    size_t sync() {
        size_t at = 0;
        const size_t from = mProcess.count();
        mProcess.send("sync");
        EXPECT_TRUE(mProcess.waitFor("^ok sync", from, &at));
        return at;
    }
    std::string ask(const std::string& command) { return mProcess.ask(command, "^ok " + command).value_or(""); }
    // Lines matching the pattern between two indexes.
    size_t between(const std::string& pattern, size_t from, size_t to) {
        const auto all = mProcess.lines();
        const std::regex wanted(pattern);
        size_t n = 0;
        for (size_t i = from; i < to && i < all.size(); ++i) n += std::regex_search(all[i], wanted) ? 1 : 0;
        return n;
    }
    std::string window;
    std::string view;

private:
    static std::vector<std::string> command(std::vector<std::string> options) {
        std::vector<std::string> argv{ZEL_X11_GAME};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    Process mProcess;
};

// Xvfb's default screen is 1280 x 1024; the game's top level 1240 x 900 at (0, 0), its view a
// child 40 pixels inside (1160 x 820).
const std::vector<std::string> kInsetGame{"--width", "1240", "--height", "900", "--inset", "40"};

void clicksGoToTheOverlayWhileShown(X11Game& game) {
    ASSERT_FALSE(game.view.empty()) << game.process().said();
    // Hidden: the game's. (The right button: a second left press this soon is a double-click.)
    const size_t start = game.sync();
    xdotool({"mousemove", "--window", game.view, "100", "100", "click", "3"});
    size_t at = game.sync();
    EXPECT_EQ(game.between("^event ButtonPress window=" + game.view + " x=100 y=100 detail=3", start, at), 1u);

    ASSERT_FALSE(game.ask("show").empty());
    const std::string before = field(game.ask("status"), "frames");
    const size_t shown = game.sync();
    xdotool({"mousemove", "--window", game.view, "100", "100", "click", "1"});
    xdotool({"mousemove", "--window", game.view, "300", "200", "mousemove", "--window", game.view, "310", "210"});
    at = game.sync();
    EXPECT_EQ(game.between("^record type=2 x=100 y=100$", shown, at), 1u) << game.process().said();
    EXPECT_EQ(game.between("^record type=3 x=100 y=100$", shown, at), 1u);
    EXPECT_GE(game.between("^record type=1 x=310 y=210$", shown, at), 1u);
    EXPECT_EQ(game.between("^event ", shown, at), 0u) << game.process().said();
    // The game's loop asked XPending before each XNextEvent and was never left waiting.
    const std::string after = field(game.ask("status"), "frames");
    EXPECT_GT(std::stol(after), std::stol(before));

    // Beside the view, in the game's top level: the game's.
    const size_t beside = game.sync();
    xdotool({"mousemove", "--window", game.window, "10", "10", "click", "1"});
    at = game.sync();
    EXPECT_EQ(game.between("^event ButtonPress window=" + game.window + " x=10 y=10", beside, at), 1u);
    EXPECT_EQ(game.between("^record ", beside, at), 0u);

    ASSERT_FALSE(game.ask("hide").empty());
    const size_t hidden = game.sync();
    xdotool({"mousemove", "--window", game.view, "100", "100", "click", "1"});
    at = game.sync();
    EXPECT_EQ(game.between("^event ButtonPress window=" + game.view + " x=100 y=100", hidden, at), 1u);
    EXPECT_EQ(game.between("^record ", hidden, at), 0u);
}

TEST(ZelInputX11, ClicksWhileShownGoToTheOverlayAndBesideOrHiddenToTheGame) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    X11Game game(kInsetGame);
    clicksGoToTheOverlayWhileShown(game);
}

TEST(ZelInputX11, AGameReadingXlibThroughDlsymIsHookedByTheEngine) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    std::vector<std::string> options = kInsetGame;
    options.push_back("--dlsym");
    X11Game game(options);
    clicksGoToTheOverlayWhileShown(game);
}

// SDL2's pump: XEventsQueued through dlsym counts (libX11's own, which counts what the tap takes,
// where the engine cannot patch it), then the patched XNextEvent reads. The game is never left
// waiting for an event it was told is there.
TEST(ZelInputX11, AGameCountingWithLibX11sOwnXEventsQueuedKeepsRunningWhileShown) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    std::vector<std::string> options = kInsetGame;
    options.push_back("--queued");
    X11Game game(options);
    clicksGoToTheOverlayWhileShown(game);
    // Keys while shown, many of them: the examined events' bookkeeping never fills up.
    xdotool({"mousemove", "--window", game.view, "50", "50"});
    ASSERT_FALSE(game.ask("show").empty());
    const std::string before = field(game.ask("status"), "frames");
    const size_t shown = game.sync();
    std::vector<std::string> keys{"key", "--delay", "0"};
    for (int i = 0; i < 150; ++i) keys.push_back(i % 2 == 0 ? "a" : "b");
    xdotool(keys);
    size_t at = game.sync();
    EXPECT_EQ(game.between("^record type=11 bytes=[0-9]+$", shown, at), 300u) << game.process().said();
    EXPECT_EQ(game.between("^event ", shown, at), 0u);
    EXPECT_GT(std::stol(field(game.ask("status"), "frames")), std::stol(before));
    ASSERT_FALSE(game.ask("hide").empty());
    const size_t hidden = game.sync();
    xdotool({"key", "c"});
    at = game.sync();
    EXPECT_EQ(game.between("^event KeyPress", hidden, at), 1u) << game.process().said();
    EXPECT_EQ(game.between("^event KeyRelease", hidden, at), 1u);
}

TEST(ZelInputX11, KeysWhileShownAreTheOverlaysAndTheKeymapIsBlank) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    X11Game game(kInsetGame);
    ASSERT_FALSE(game.view.empty()) << game.process().said();
    xdotool({"mousemove", "--window", game.view, "50", "50"});
    ASSERT_FALSE(game.ask("show").empty());
    const size_t shown = game.sync();
    xdotool({"key", "a", "key", "shift+b"});
    size_t at = game.sync();
    // a down and up, Shift as a modifiers change twice, b down and up.
    EXPECT_EQ(game.between("^record type=11 bytes=[0-9]+$", shown, at), 6u) << game.process().said();
    EXPECT_EQ(game.between("^event ", shown, at), 0u);

    xdotool({"keydown", "c"});
    EXPECT_EQ(field(game.ask("keymap"), "down"), "0");
    ASSERT_FALSE(game.ask("hide").empty());
    EXPECT_EQ(field(game.ask("keymap"), "down"), "1");
    const size_t hidden = game.sync();
    xdotool({"keyup", "c"});
    at = game.sync();
    EXPECT_EQ(game.between("^event KeyRelease", hidden, at), 1u);
    EXPECT_EQ(field(game.ask("keymap"), "down"), "0");
}

TEST(ZelInputX11, TheViewFollowsTheWindowSizeFocusAndFullScreen) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    QUARN_REQUIRE_TOOL("xwininfo");
    X11Game game({"--width", "1100", "--height", "760"});
    ASSERT_FALSE(game.window.empty()) << game.process().said();
    const std::string status = game.ask("status");
    EXPECT_EQ(field(status, "front"), "1");
    EXPECT_EQ(field(status, "focus"), "1");
    EXPECT_EQ(field(status, "area"), "1");

    xdotool({"windowmove", game.window, "200", "150"});
    const auto moved = game.process().waitFor("^view .*left=200 top=150 ");
    ASSERT_TRUE(moved) << game.process().said();
    const auto info = Quarn::Test::RunCommand({"xwininfo", "-id", game.window});
    ASSERT_TRUE(info.ok()) << info.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(info.out, match, std::regex("Absolute upper-left Y: +(-?[0-9]+)")));
    const int top = std::stoi(match[1].str());
    ASSERT_TRUE(std::regex_search(info.out, match, std::regex("Absolute upper-left X: +(-?[0-9]+)")));
    EXPECT_EQ(field(*moved, "x"), match[1].str());
    ASSERT_TRUE(std::regex_search(info.out, match, std::regex("Height: +([0-9]+)")));
    const int height = std::stoi(match[1].str());
    EXPECT_EQ(field(*moved, "height"), std::to_string(height));
    // y upward from the bottom of Xvfb's 1024 lines.
    EXPECT_EQ(field(*moved, "y"), std::to_string(1024 - (top + height)));
    game.ask("status");
    game.ask("status");
    EXPECT_EQ(game.process().countMatching("^view .*left=200 top=150 "), 1u);

    xdotool({"windowsize", game.window, "1000", "740"});
    ASSERT_TRUE(game.process().waitFor("^view .*width=1000 height=740 "));
    EXPECT_EQ(field(game.ask("status"), "area"), "0");

    // Another program's window takes the focus.
    X11Game other({"--width", "300", "--height", "200", "--x", "900", "--y", "700"});
    ASSERT_FALSE(other.window.empty());
    xdotool({"windowfocus", "--sync", other.window});
    ASSERT_TRUE(game.process().waitFor("^view .*key=0 "));
    const std::string unfocused = game.ask("status");
    EXPECT_EQ(field(unfocused, "front"), "0");
    EXPECT_EQ(field(unfocused, "focus"), "0");

    // Full screen: by the window manager's state (set by the game: Xvfb runs none), or by size.
    game.ask("fullscreen");
    EXPECT_TRUE(game.process().waitFor("^view .*fullscreen=1$"));
    X11Game screenSized({"--width", "1280", "--height", "1024"});
    ASSERT_FALSE(screenSized.window.empty());
    EXPECT_TRUE(screenSized.process().waitFor("^view x=0 y=0 width=1280 height=1024 .*fullscreen=1$"))
            << screenSized.process().said();
}

// The stand-in host with a game of the overlay application: Start went to the game and the game
// has told the host it has the focus, so its hot keys are the host's (Shift+F1 switches).
class HostedGame {
public:
    HostedGame() : host({QUARN_ZEL_HOST, "--commands", "--no-telemetry"}) {
        if (!host.waitFor("^host: serving ")) return;
        std::vector<std::string> options = kInsetGame;
        options.push_back("--app");
        game = std::make_unique<X11Game>(options);
        if (game->view.empty()) return;
        xdotool({"mousemove", "--window", game->view, "50", "50"});
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             std::chrono::steady_clock::now() < end && host.countMatching("^host: games=1 ") == 0;) {
            host.ask("status", "^host: games=");
        }
        host.send("show");
        ready = host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ").has_value();
    }
    // Waits for the host's n-th report of the overlay shown (on) or hidden.
    bool shown(bool on, size_t n) {
        const std::string pattern = std::string("^host: received id=[0-9]+ ZelMode on=") + (on ? "1" : "0") + "$";
        for (size_t from = 0, at = 0, seen = 0; seen < n; from = at + 1, ++seen) {
            if (!host.waitFor(pattern, from, &at)) return false;
        }
        return true;
    }

    ZelHostTest::Environment environment;
    Process host;
    std::unique_ptr<X11Game> game;
    bool ready = false;
};

unsigned keycode(Display* display, const char* name) { return XKeysymToKeycode(display, XStringToKeysym(name)); }

TEST(ZelInputX11, TheHotKeysSwitchTheOverlayAndTheGameGetsItsModifiersBack) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    HostedGame hosted;
    ASSERT_TRUE(hosted.ready) << hosted.host.said() << (hosted.game ? hosted.game->process().said() : "");
    X11Game& game = *hosted.game;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const std::string shift = std::to_string(keycode(display, "Shift_L"));
    const std::string f1 = std::to_string(keycode(display, "F1"));
    const std::string escape = std::to_string(keycode(display, "Escape"));

    size_t from = game.sync();
    xdotool({"keydown", "shift", "key", "F1", "keyup", "shift"});
    ASSERT_TRUE(hosted.shown(true, 1)) << hosted.host.said();
    size_t at = game.sync();
    EXPECT_EQ(game.between("^event KeyPress .*detail=" + shift + "$", from, at), 1u) << game.process().said();
    EXPECT_EQ(game.between("^event Key(Press|Release) .*detail=" + f1 + "$", from, at), 0u);
    xdotool({"key", "shift+F1"});
    ASSERT_TRUE(hosted.shown(false, 1)) << hosted.host.said();
    at = game.sync();
    EXPECT_EQ(game.between("^event Key(Press|Release) .*detail=" + f1 + "$", from, at), 0u);

    // Shift held over the opening and released while shown: the game gets one release at closing.
    xdotool({"keydown", "shift", "key", "F1"});
    ASSERT_TRUE(hosted.shown(true, 2)) << hosted.host.said();
    from = game.sync();
    xdotool({"keyup", "shift", "key", "Escape"});
    ASSERT_TRUE(hosted.shown(false, 2)) << hosted.host.said();
    at = game.sync();
    EXPECT_EQ(game.between("^event KeyRelease .*detail=" + shift + "$", from, at), 1u) << game.process().said();
    EXPECT_EQ(game.between("^event KeyPress .*detail=" + shift + "$", from, at), 0u);
    EXPECT_EQ(game.between("^event Key(Press|Release) .*detail=" + escape + "$", from, at), 0u);
    EXPECT_EQ(field(game.ask("keymap"), "down"), "0");

    // Super+Tab while shown closes the overlay.
    xdotool({"key", "shift+F1"});
    ASSERT_TRUE(hosted.shown(true, 3)) << hosted.host.said();
    xdotool({"key", "super+Tab"});
    EXPECT_TRUE(hosted.shown(false, 3)) << hosted.host.said();
    XCloseDisplay(display);
}

std::pair<int, int> mouseLocation() {
    const auto result = Quarn::Test::RunCommand({"xdotool", "getmouselocation"});
    std::smatch match;
    if (!result.ok() || !std::regex_search(result.out, match, std::regex("x:(-?[0-9]+) y:(-?[0-9]+)"))) return {-1, -1};
    return {std::stoi(match[1].str()), std::stoi(match[2].str())};
}

// Whether a client other than the game can grab the pointer (the game's grab is released).
bool othersCanGrab(Display* display) {
    const int status = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask, GrabModeAsync,
                                    GrabModeAsync, None, None, CurrentTime);
    if (status == GrabSuccess) XUngrabPointer(display, CurrentTime);
    XSync(display, False);
    return status == GrabSuccess;
}

std::string cursorName(Display* display) {
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (image == nullptr) return "";
    std::string name = image->name != nullptr ? image->name : "";
    XFree(image);
    return name;
}

TEST(ZelInputX11, WhileShownTheCursorIsTheOverlaysAndTheGamesIsGivenBack) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    HostedGame hosted;
    ASSERT_TRUE(hosted.ready) << hosted.host.said() << (hosted.game ? hosted.game->process().said() : "");
    X11Game& game = *hosted.game;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    // The game hid the cursor and grabbed the pointer; the left button is held as the overlay opens.
    ASSERT_FALSE(game.ask("hidecursor").empty());
    EXPECT_EQ(field(game.ask("grab"), "status"), "0");
    EXPECT_FALSE(othersCanGrab(display));
    xdotool({"mousemove", "--window", game.view, "100", "100", "mousedown", "1"});
    const size_t down = game.sync();
    xdotool({"key", "shift+F1"});
    ASSERT_TRUE(hosted.shown(true, 1)) << hosted.host.said();

    // The first showing puts the pointer at the view's centre: 40 + 1160 / 2, 40 + 820 / 2.
    EXPECT_EQ(mouseLocation(), std::make_pair(620, 450));
    EXPECT_TRUE(othersCanGrab(display));
    // Visible: the game's connection holds no hide any more (a show past libZel is refused).
    EXPECT_EQ(field(game.ask("realshow"), "error"), "1");
    hosted.host.send("cursor 4");
    ASSERT_TRUE(hosted.host.waitFor("^host: sent id=[0-9]+ SetCursor"));
    std::string name;
    for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
         std::chrono::steady_clock::now() < end && (name = cursorName(display)) != "xterm";) {
        game.sync();
    }
    EXPECT_EQ(name, "xterm");

    // The game's warp moves only what it believes; its query answers that, with the button held.
    EXPECT_FALSE(game.ask("warp 300 310").empty()) << game.process().said();
    EXPECT_EQ(mouseLocation(), std::make_pair(620, 450));
    const std::string query = game.ask("query");
    EXPECT_EQ(field(query, "x"), "300");
    EXPECT_EQ(field(query, "y"), "310");
    EXPECT_EQ(field(query, "buttons"), std::to_string(Button1Mask));

    xdotool({"mouseup", "1"});
    const size_t released = game.sync();
    EXPECT_EQ(game.between("^event ButtonRelease ", down, released), 0u) << game.process().said();
    xdotool({"key", "shift+F1"});
    ASSERT_TRUE(hosted.shown(false, 1)) << hosted.host.said();
    const size_t closed = game.sync();
    EXPECT_EQ(mouseLocation(), std::make_pair(300, 310));
    EXPECT_EQ(game.between("^event ButtonRelease .*detail=1$", released, closed), 1u) << game.process().said();
    EXPECT_FALSE(othersCanGrab(display));
    EXPECT_NE(cursorName(display), "xterm");
    // Hidden again: the game's connection holds its hide again, which its own show takes back.
    EXPECT_EQ(field(game.ask("realshow"), "error"), "0") << game.process().said();
    XCloseDisplay(display);
}

// The overlay's shape goes on every window the game gave a cursor, however many, and each gets the
// game's own back after: the pointer over each shows the shape, then the cursor named for it.
TEST(ZelInputX11, EveryWindowWithAGameCursorTakesTheShapeAndGetsItsOwnBack) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // 8 x 5 windows of 100 x 100 on Xvfb's 1280 x 1024.
    constexpr int kWindows = 40;
    std::vector<Window> windows;
    for (int i = 0; i < kWindows; ++i) {
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10 + (i % 8) * 150,
                                                  10 + (i / 8) * 150, 100, 100, 0, 0, 0);
        const Cursor cursor = XCreateFontCursor(display, XC_X_cursor + 2 * (i % 10));
        XFixesSetCursorName(display, cursor, ("game" + std::to_string(i)).c_str());
        XDefineCursor(display, window, cursor);
        XCursorGameDefined(display, window, cursor);
        XMapWindow(display, window);
        windows.push_back(window);
    }
    XSync(display, False);
    const auto nameAt = [&](Window window) {
        XWarpPointer(display, None, window, 0, 0, 0, 0, 50, 50);
        XSync(display, False);
        return cursorName(display);
    };

    X11CursorPlatform().setShape(ZelCursorShape::IBeam);
    for (int i = 0; i < kWindows; ++i) EXPECT_EQ(nameAt(windows[size_t(i)]), "xterm") << "window " << i;
    X11CursorPlatform().setGameCursor({});
    for (int i = 0; i < kWindows; ++i) EXPECT_EQ(nameAt(windows[size_t(i)]), "game" + std::to_string(i)) << i;

    // Windows the game destroyed meanwhile go from the records; the others are shaped as before.
    for (int i = 0; i < 10; ++i) XDestroyWindow(display, windows[size_t(i)]);
    XSync(display, False);
    for (int round = 0; round < 2; ++round) {
        X11CursorPlatform().setShape(ZelCursorShape::Crosshair);
        for (int i = 10; i < kWindows; ++i) EXPECT_EQ(nameAt(windows[size_t(i)]), "crosshair") << i;
        X11CursorPlatform().setGameCursor({});
        for (int i = 10; i < kWindows; ++i) EXPECT_EQ(nameAt(windows[size_t(i)]), "game" + std::to_string(i)) << i;
    }
    XCloseDisplay(display);
}

// Two connections (as of two servers, which may give the same ids) free a cursor of one id that
// a window of each uses: each free is held back on its own connection and given back there once
// that connection's window no longer uses it.
TEST(ZelInputX11, FreesHeldBackOnTwoConnectionsOfTheSameCursorIdStayApart) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Display* first = XOpenDisplay(nullptr);
    Display* second = XOpenDisplay(nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const Window onFirst = XCreateSimpleWindow(first, DefaultRootWindow(first), 0, 0, 10, 10, 0, 0, 0);
    const Window onSecond = XCreateSimpleWindow(second, DefaultRootWindow(second), 0, 0, 10, 10, 0, 0, 0);
    XSync(first, False);
    XSync(second, False);
    constexpr unsigned long kCursor = 0x1ffff0;  // never sent: the records alone
    const size_t before = XCursorDeferredFrees();
    XCursorGameDefined(first, onFirst, kCursor);
    XCursorGameDefined(second, onSecond, kCursor);
    EXPECT_TRUE(XCursorGameFreeing(first, kCursor));
    EXPECT_TRUE(XCursorGameFreeing(second, kCursor));
    EXPECT_EQ(XCursorDeferredFrees(), before + 2);
    XCursorGameEnded(first, onFirst, XCursorGameEnding(first, onFirst, true));
    EXPECT_EQ(XCursorFreeable(second), std::vector<unsigned long>{});
    EXPECT_EQ(XCursorFreeable(first), std::vector<unsigned long>{kCursor});
    XCursorGameEnded(second, onSecond, XCursorGameEnding(second, onSecond, true));
    EXPECT_EQ(XCursorFreeable(second), std::vector<unsigned long>{kCursor});
    EXPECT_EQ(XCursorDeferredFrees(), before);
    XCloseDisplay(first);
    XCloseDisplay(second);
}

// The grab a game asks for while the overlay is shown is answered as the server would answer it,
// from the game's own connection (a window not viewable refuses it; another of the game's
// connections holding one, as another client would), and recorded only when granted.
TEST(ZelInputX11, AGrabJudgedWhileShownIsAnsweredAsTheServerWouldAnswerIt) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    // The look goes through the connection's xcb, as a GL library loads it into a game.
    if (::dlopen("libX11-xcb.so.1", RTLD_NOW) == nullptr) GTEST_SKIP() << "no libX11-xcb";
    Display* game = XOpenDisplay(nullptr);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(game, nullptr);
    ASSERT_NE(other, nullptr);
    const Window mapped = XCreateSimpleWindow(game, DefaultRootWindow(game), 0, 0, 10, 10, 0, 0, 0);
    const Window unmapped = XCreateSimpleWindow(game, DefaultRootWindow(game), 0, 0, 10, 10, 0, 0, 0);
    const Window elsewhere = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(game, mapped);
    XMapWindow(other, elsewhere);
    XSync(game, False);
    XSync(other, False);
    const auto judge = [](Display* display, Window window, Window confineTo, uint64_t& record) {
        return XCursorGameGrabJudged(display, window, true, ButtonPressMask, GrabModeAsync, GrabModeAsync, confineTo,
                                     None, record);
    };
    uint64_t record = 0;
    EXPECT_EQ(judge(game, unmapped, None, record), GrabNotViewable);
    EXPECT_EQ(judge(game, mapped, unmapped, record), GrabNotViewable);
    EXPECT_EQ(judge(game, 0x1ffff0, None, record), GrabNotViewable) << "a window that is not there";
    EXPECT_FALSE(XCursorGameHoldsGrab());
    EXPECT_EQ(judge(game, mapped, mapped, record), GrabSuccess);
    EXPECT_NE(record, 0u);
    EXPECT_TRUE(XCursorGameHoldsGrab());
    EXPECT_EQ(judge(other, elsewhere, None, record), AlreadyGrabbed);
    EXPECT_EQ(record, 0u);
    XCursorGameUngrabSent(game, XCursorGameUngrabbed(game));
    EXPECT_FALSE(XCursorGameHoldsGrab());
    // Judged, then sent after all (the overlay closed meanwhile) and refused: the game holds none.
    ASSERT_EQ(judge(game, mapped, mapped, record), GrabSuccess);
    XCursorGameGrabbed(game, mapped, true, ButtonPressMask, GrabModeAsync, GrabModeAsync, mapped, None, GrabNotViewable,
                       XNextRequest(game), XCursorGameGrabbing(game, mapped, mapped, XNextRequest(game)), record);
    EXPECT_FALSE(XCursorGameHoldsGrab()) << "a judged grab the server refused";
    XCloseDisplay(other);
    XCloseDisplay(game);
}

// A grab granted while an unmap of its window, or an ungrab on its connection, went (another
// thread of the game's sent it while the grab's answer was awaited, or just before it was
// recorded) is not recorded: whichever the server took first, the game holds none.
TEST(ZelInputX11, AGrabEndedWhileItsAnswerIsAwaitedIsNotRecorded) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    const Window unrelated = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XSync(display, False);
    const auto granted = [&](uint64_t grabbing) {
        XCursorGameGrabbed(display, window, true, ButtonPressMask, GrabModeAsync, GrabModeAsync, window, None,
                           GrabSuccess, XNextRequest(display), grabbing);
    };
    const auto grabbing = [&] { return XCursorGameGrabbing(display, window, window, XNextRequest(display)); };
    struct Case {
        const char* what;
        std::function<void()> sequence;
        bool held;
    };
    const Case cases[] = {
            {"nothing meanwhile", [&] { granted(grabbing()); }, true},
            {"its window unmapped while in flight",
             [&] {
                 const uint64_t id = grabbing();
                 XCursorGameEnded(display, window, XCursorGameEnding(display, window, false));
                 granted(id);
             },
             false},
            {"another window unmapped while in flight",
             [&] {
                 const uint64_t id = grabbing();
                 XCursorGameEnded(display, unrelated, XCursorGameEnding(display, unrelated, false));
                 granted(id);
             },
             true},
            {"its window destroyed while in flight",
             [&] {
                 const uint64_t id = grabbing();
                 const uint64_t ending = XCursorGameEnding(display, window, true);
                 granted(id);
                 XCursorGameEnded(display, window, ending);
             },
             false},
            {"recorded while an unmap of its window went",
             [&] {
                 const uint64_t ending = XCursorGameEnding(display, window, false);
                 granted(grabbing());
                 XCursorGameEnded(display, window, ending);
             },
             false},
            {"an ungrab on its connection while in flight",
             [&] {
                 const uint64_t id = grabbing();
                 XCursorGameUngrabSent(display, XCursorGameUngrabbed(display));
                 granted(id);
             },
             false},
            {"recorded while an ungrab on its connection went",
             [&] {
                 const uint64_t ungrabbing = XCursorGameUngrabbed(display);
                 granted(grabbing());
                 XCursorGameUngrabSent(display, ungrabbing);
             },
             false},
    };
    for (const Case& run : cases) {
        run.sequence();
        EXPECT_EQ(XCursorGameHoldsGrab(), run.held) << run.what;
        XCursorGameUngrabSent(display, XCursorGameUngrabbed(display));
    }
    XCloseDisplay(display);
}

// A game that gives each short-lived window of its own a cursor (tooltips, menus) and destroys it,
// 60,000 times while the overlay is not opened, with a frame after each thousand: the records of
// the destroyed windows go at the frames, and the overlay's first opening after finds those of the
// live windows alone, each of which takes the shape and gets its own cursor back.
TEST(ZelInputX11, TheCursorsOfDestroyedWindowsGoWhileTheOverlayIsNotOpened) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    constexpr size_t kLive = 20, kRounds = 60, kPerRound = 1000;
    std::vector<Window> live;
    for (size_t i = 0; i < kLive; ++i) {
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10 + int(i % 8) * 150,
                                                  10 + int(i / 8) * 150, 100, 100, 0, 0, 0);
        const Cursor cursor = XCreateFontCursor(display, XC_X_cursor + 2 * unsigned(i % 10));
        XFixesSetCursorName(display, cursor, ("game" + std::to_string(i)).c_str());
        XDefineCursor(display, window, cursor);
        XCursorGameDefined(display, window, cursor);
        XMapWindow(display, window);
        live.push_back(window);
    }
    const Cursor tooltip = XCreateFontCursor(display, XC_hand1);
    for (size_t round = 0; round < kRounds; ++round) {
        std::vector<Window> windows;
        for (size_t i = 0; i < kPerRound; ++i) {
            windows.push_back(XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0));
            XDefineCursor(display, windows.back(), tooltip);
            XCursorGameDefined(display, windows.back(), tooltip);
        }
        for (const Window window : windows) XDestroyWindow(display, window);
        XSync(display, False);
        // A frame: the prune's round trip is made there, never inside a cursor call.
        XCursorAtFrame();
    }
    // What is kept does not grow with the windows made: a few per cent of them at most.
    EXPECT_LE(XCursorGameRecords(), kRounds * kPerRound / 20);

    const auto nameAt = [&](Window window) {
        XWarpPointer(display, None, window, 0, 0, 0, 0, 50, 50);
        XSync(display, False);
        return cursorName(display);
    };
    X11CursorPlatform().setShape(ZelCursorShape::IBeam);
    EXPECT_EQ(XCursorGameRecords(), kLive);
    for (size_t i = 0; i < kLive; ++i) EXPECT_EQ(nameAt(live[i]), "xterm") << "window " << i;
    X11CursorPlatform().setGameCursor({});
    for (size_t i = 0; i < kLive; ++i) EXPECT_EQ(nameAt(live[i]), "game" + std::to_string(i)) << i;
    XCloseDisplay(display);
}

}  // namespace

// A key judged inside a game's call is looked up in the frames' copy of the keyboard's map, with
// no request: for every keycode of the server's map and each state (none, Shift, Caps Lock,
// Control, Shift+Control, the second group), its keysym, virtual key and text are libX11's own
// XLookupString's on a connection of the game's.
TEST(ZelInputX11, AKeyLookedUpInTheFramesCopyOfTheMapIsLibX11sOwn) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XKeyEvent event{};
    event.type = KeyPress;
    event.display = display;
    event.root = DefaultRootWindow(display);
    event.same_screen = True;
    // Before the first copy a key has no keysym (it goes to the game unjudged).
    event.keycode = XKeysymToKeycode(display, 'a');
    EXPECT_EQ(DescribeXKeyFromCopy(event).keysym, static_cast<KeySym>(NoSymbol));
    RefreshXKeymap();
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    size_t compared = 0;
    for (const unsigned state : {0u, unsigned(ShiftMask), unsigned(LockMask), unsigned(ControlMask),
                                 unsigned(ShiftMask | ControlMask), 1u << 13}) {
        for (int keycode = minimum; keycode <= maximum; ++keycode) {
            event.keycode = static_cast<unsigned>(keycode);
            event.state = state;
            event.display = display;
            const XKeyDescription own = DescribeXKey(event);
            event.display = nullptr;
            const XKeyDescription copied = DescribeXKeyFromCopy(event);
            SCOPED_TRACE("keycode " + std::to_string(keycode) + " state " + std::to_string(state));
            EXPECT_EQ(copied.keysym, own.keysym);
            EXPECT_EQ(copied.virtualKey, own.virtualKey);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(copied.latin1), size_t(copied.length)),
                      std::string(reinterpret_cast<const char*>(own.latin1), size_t(own.length)));
            if (own.keysym != NoSymbol) ++compared;
        }
    }
    EXPECT_GT(compared, 100u);
    XCloseDisplay(display);
}
