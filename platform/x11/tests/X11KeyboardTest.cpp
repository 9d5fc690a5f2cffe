#include <vel/platform/x11/X11Display.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using namespace vel::platform::x11;

// The group names of the server's keymap as xkbcomp prints them (name[group1]="...").
std::vector<std::string> xkbcompGroupNames() {
    const auto dump = Quarn::Test::RunCommand({"xkbcomp", "-xkb", std::getenv("DISPLAY"), "-"});
    EXPECT_TRUE(dump.ok()) << dump.err;
    std::vector<std::string> names;
    const std::regex line(R"re(name\[group(\d)\]\s*=\s*"([^"]*)")re", std::regex::icase);
    for (std::sregex_iterator it(dump.out.begin(), dump.out.end(), line), end; it != end; ++it) {
        const size_t index = std::stoul((*it)[1]) - 1;
        if (names.size() <= index) names.resize(index + 1);
        names[index] = (*it)[2];
    }
    return names;
}

// The effective group as a second connection of the test's own sees it.
int serverGroup() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return -1;
    XkbStateRec state{};
    const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : -1;
    XCloseDisplay(display);
    return group;
}

TEST(X11Keyboard, NothingWithoutAnXServer) {
    if (!Quarn::Test::InRerun()) {
        QUARN_RERUN_THROUGH({"env", "-u", "DISPLAY"});
        return;
    }
    EXPECT_FALSE(displayAvailable());
    EXPECT_TRUE(keyboardGroupNames().empty());
    EXPECT_EQ(currentKeyboardGroup(), -1);
    EXPECT_FALSE(lockKeyboardGroup(0));
    EXPECT_EQ(DisplayLock().display(), nullptr);
}

TEST(X11Keyboard, GroupsMatchXkbcompAndLockingSelectsOne) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("setxkbmap");
    QUARN_REQUIRE_TOOL("xkbcomp");
    // Our connection keeps the server from resetting its keymap between the tools' runs.
    ASSERT_TRUE(displayAvailable());
    ASSERT_TRUE(Quarn::Test::RunCommand({"setxkbmap", "-layout", "us,de"}).ok());

    const std::vector<std::string> names = keyboardGroupNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names, xkbcompGroupNames());
    EXPECT_EQ(names[0], "English (US)");
    EXPECT_EQ(currentKeyboardGroup(), 0);

    ASSERT_TRUE(lockKeyboardGroup(1));
    EXPECT_EQ(serverGroup(), 1);
    EXPECT_EQ(currentKeyboardGroup(), 1);
    for (const int missing : {2, 4, -1}) EXPECT_FALSE(lockKeyboardGroup(missing)) << missing;
    EXPECT_EQ(serverGroup(), 1);
    ASSERT_TRUE(lockKeyboardGroup(0));
    EXPECT_EQ(serverGroup(), 0);
}

}  // namespace
