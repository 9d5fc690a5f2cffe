#pragma once

// What the overlay's game rows share: xdotool, the host's reports of the overlay shown and hidden,
// the game's window made viewable and focused, the window manager of a row, and the screen read
// back (xwd and the tools' reader) at the points that show the overlay over the game.

#include "../tools/tests/ZelHostSupport.h"
#include "../tools/tests/ZelWindowManager.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ZelGameRows {

using ZelHostTest::Process;

// A sanitizer's report among a program's lines.
inline bool SanitizerReported(const std::string& said) {
    static const std::regex report("WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:");
    return std::regex_search(said, report);
}

inline bool xdotool(const std::vector<std::string>& arguments, std::string* out = nullptr) {
    // Bounded: a search for a window that never comes waits for ever.
    std::vector<std::string> command{"timeout", "60", "xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = Quarn::Test::RunCommand(command);
    if (out != nullptr) *out = result.out;
    return result.ok();
}

// The host's n-th report of the overlay shown (on) or hidden since the index from.
inline bool reported(Process& host, bool on, size_t n) {
    const std::string pattern = std::string("^host: received id=[0-9]+ ZelMode on=") + (on ? "1" : "0") + "$";
    size_t at = 0;
    for (size_t from = 0, seen = 0; seen < n; from = at + 1, ++seen) {
        if (!host.waitFor(pattern, from, &at)) return false;
    }
    return true;
}

// SIGTERM to a game that says "stopped" as it ends, then to its host: both end as alone.
inline void endGameThenHost(Process& game, Process& host) {
    ASSERT_EQ(::kill(game.pid(), SIGTERM), 0);
    EXPECT_TRUE(game.waitFor("^stopped$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

// The game ended at once, the sanitizer runtime unable to start in it; its output goes to said.
inline bool sanitizerCannotStart(Process& game, std::string& said) {
    said = game.said();
    return game.finish() != 0 &&
           std::regex_search(said, std::regex("FATAL: ThreadSanitizer|ASan runtime does not come first|"
                                              "Shadow memory range interleaves|unexpected memory mapping"));
}

// The window manager of the row on the test's display (its folders under folder), or a skip where
// it is missing.
#define ZEL_UNDER_MANAGER(manager, folder)                                             \
    ZelHostTest::WindowManager windowManager_((manager), (folder));                    \
    if (windowManager_.error() != nullptr &&                                           \
        std::string(windowManager_.error()).find(" is missing ") != std::string::npos) \
        GTEST_SKIP() << windowManager_.error();                                        \
    ASSERT_EQ(windowManager_.error(), nullptr) << windowManager_.error()

// A connection of the test's own to the display, closed with it (none where it cannot open).
inline std::unique_ptr<Display, int (*)(Display*)> ownDisplay() {
    return {XOpenDisplay(nullptr), [](Display* display) { return display != nullptr ? XCloseDisplay(display) : 0; }};
}

// The game without libZel, its errors among its lines, as PreloadedGameCommand runs it with.
inline std::vector<std::string> aloneCommand(const std::vector<std::string>& argv) {
    std::vector<std::string> command{"/bin/sh",
                                     "-c",
                                     "exec \"$0\" \"$@\" 2>&1",
                                     "/usr/bin/env",
                                     "LP_NUM_THREADS=0",
                                     Quarn::Test::lenientAsanOptions() + ":detect_leaks=0"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// Another client's window at the given place on the screen, once viewable (under a manager, once
// it mapped it); 0 when it never is. (xdotool's search stops at an X error when a window of the
// manager's goes while it walks the tree.)
inline Window anotherClientsWindow(Display* display, int x, int y, unsigned width, unsigned height) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0);
    XStoreName(display, window, "another client");
    XMapWindow(display, window);
    XSync(display, False);
    const bool viewable = Quarn::Test::WaitUntil([&] {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
    });
    return viewable ? window : 0;
}

// Qt, GLib, D-Bus and Mesa are not built for ThreadSanitizer: it cannot see their own locking, so
// the calls the libraries named make themselves are left out of its checks, in the games and their
// libZel (whose own code stays checked). Set for the processes the test starts, in a file of the
// name given in its folder.
inline void LeaveOutOfThreadChecks(ZelHostTest::Environment& env, const std::string& name,
                                   std::initializer_list<const char*> libraries) {
    const std::string file = env.dir() / name;
    std::string suppressions;
    for (const char* library : libraries) suppressions += std::string("called_from_lib:") + library + "\n";
    // Their locks' order, and the locks of libX11 and libxcb that they take and give back.
    suppressions += "deadlock:libGLX.so.0\nmutex:libX11.so.6\nmutex:libxcb.so.1\n";
    // libxcb's own two locks as the toolkit's xcb plugin takes them, and Mesa's lock in the
    // glXDestroyContext of Qt's GLX plugin.
    suppressions += "deadlock:libxcb.so.1\nmutex:libqxcb-glx-integration.so\n";
    // glibc's time zone, which the toolkit's localtime and libZel's log's localtime_r read under
    // glibc's own lock.
    suppressions += "race:tzset_internal\n";
    Quarn::Test::WriteFile(file, suppressions);
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env.set("TSAN_OPTIONS",
            (tsan != nullptr && *tsan != '\0' ? std::string(tsan) + ":" : std::string()) + "suppressions=" + file);
}

// The window zel_key_game names once it is up (its first line "window <id>" from the index on),
// focused. The test is skipped where the sanitizer
// cannot start in the game and fails where no window came: the caller returns then.
inline void focusedGameWindow(Process& game, std::string& window, size_t from = 0) {
    std::string said;
    if (const auto line = game.waitFor("^window [0-9]+$", from)) {
        window = line->substr(7);
    } else if (sanitizerCannotStart(game, said)) {
        GTEST_SKIP() << "the sanitizer cannot start in the game with libZel.so:\n" << said;
    } else {
        FAIL() << "the game's window did not come\n" << said;
    }
    // Viewable first: a window manager maps its frame after the game saw its own window mapped,
    // and the focus cannot go to a window that is not viewable.
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    // (A game that ends meanwhile leaves a window that is gone.)
    const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool viewable = Quarn::Test::WaitUntil([&] {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(own.get(), std::stoul(window), &attributes) != 0 &&
               attributes.map_state == IsViewable;
    });
    XSetErrorHandler(previous);
    ASSERT_TRUE(viewable) << "the game's window viewable\n" << game.said();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
}

// The inner origin of a window on the screen (inside its frame under a window manager).
inline bool originOf(const std::string& window, int& left, int& top) {
    std::string geometry;
    if (!xdotool({"getwindowgeometry", "--shell", window}, &geometry)) return false;
    for (const std::string& line : Quarn::Test::Lines(geometry)) {
        if (line.rfind("X=", 0) == 0) left = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) top = std::stoi(line.substr(2));
    }
    return true;
}

// The colour of the screen at the point (xwd and the tools' reader), or the error.
inline std::string screenAt(const std::string& dir, int x, int y, int rgb[3]) {
    const std::string dump = dir + "/screen.xwd";
    const auto shot = Quarn::Test::RunCommand({"xwd", "-root", "-silent", "-out", dump});
    if (!shot.ok()) return "xwd: " + shot.err;
    const auto read = Quarn::Test::RunCommand(
            {"python3", ZEL_XWD_PNG, dump, dir + "/screen.png", std::to_string(x) + "," + std::to_string(y)});
    if (!read.ok()) return "xwd_png.py: " + read.out + read.err;
    std::istringstream words(read.out);
    std::string point;
    if (!(words >> point >> rgb[0] >> rgb[1] >> rgb[2])) return "unread: " + read.out;
    return "";
}

// Empty once the point of the screen shows the colour (within 2 in each channel), else what it
// showed after the bound.
inline std::string screenAtColour(const std::string& dir, int x, int y, std::array<int, 3> colour,
                                  std::chrono::seconds bound = ZelHostTest::kBound) {
    std::string drawn;
    for (const auto end = std::chrono::steady_clock::now() + bound;;) {
        int rgb[3] = {};
        drawn = screenAt(dir, x, y, rgb);
        if (drawn.empty() &&
            (std::abs(rgb[0] - colour[0]) > 2 || std::abs(rgb[1] - colour[1]) > 2 || std::abs(rgb[2] - colour[2]) > 2))
            drawn = "colour " + std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " + std::to_string(rgb[2]);
        if (drawn.empty() || std::chrono::steady_clock::now() > end) return drawn;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// How a point of the screen looks: the host's window in its colour, the game's colour darkened
// (to at most half, never the black outside its window), or the game's own colour.
enum class Seen { HostsWindow, DarkenedGame, Game };
struct Spot {
    int x, y;
    Seen seen;
};

// Empty once every spot looks as it should, else what they showed after the bound; the wait ends
// at once when the game (where given) has ended.
inline std::string screenShows(const std::string& dir, std::initializer_list<Spot> spots, Process* game = nullptr,
                               std::chrono::seconds bound = ZelHostTest::kBound) {
    const int blue[3] = {0x20, 0xA0, 0xF0}, plain[3] = {51, 76, 128};
    std::string drawn;
    for (const auto end = std::chrono::steady_clock::now() + bound;;) {
        drawn.clear();
        for (const Spot& spot : spots) {
            int rgb[3] = {};
            if (const std::string error = screenAt(dir, spot.x, spot.y, rgb); !error.empty()) return error;
            bool as = spot.seen != Seen::DarkenedGame || rgb[2] > 0;
            for (int i = 0; i < 3; ++i) {
                as = as && (spot.seen == Seen::Game           ? std::abs(rgb[i] - plain[i]) <= 3
                            : spot.seen == Seen::DarkenedGame ? rgb[i] <= plain[i] / 2
                                                              : std::abs(rgb[i] - blue[i]) <= 3);
            }
            if (!as)
                drawn += "(" + std::to_string(spot.x) + ", " + std::to_string(spot.y) + ") is " +
                         std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " + std::to_string(rgb[2]) + "; ";
        }
        if (drawn.empty() || std::chrono::steady_clock::now() > end) break;
        if (game != nullptr && game->waitForEnd(std::chrono::seconds(0))) return drawn + "the game ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return drawn;
}

}  // namespace ZelGameRows
