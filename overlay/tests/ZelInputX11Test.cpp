// The input hooks and the view tracking in a real X11 game under Xvfb: zel_x11_game, built with
// libZel's Xlib interposers, driven by xdotool. The game prints every event its loop receives,
// the tap's records in view coordinates and each change of its view.

#include "../tools/tests/ZelHostSupport.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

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

}  // namespace
