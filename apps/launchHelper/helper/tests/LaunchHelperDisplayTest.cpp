// The launch helper without a display: a run that shows windows says so and ends with status 1
// (Qt would abort), having written nothing; the windowless road (-noclient) goes on offscreen; a
// display that answers, and a platform other than xcb, are left to Qt.

#include <vel/apps/launchHelper/AppMain.h>

#include <quarn/test/TestKit.h>
#include <quarn/test/UnservedDisplay.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// These tests check what the launch helper decides when windows can or cannot be shown. The first
// two call chooseDisplay in this process, which takes its windowless flag as an argument and the
// platform and display settings from the environment, and compare the problem text and the
// offscreen flag it returns. The last starts the built program and looks at its status, its output
// and the folders it could have written to. Environment values have to be in place before the call
// or the start, and the held display number has to stay held until the last check on it.
TEST(LaunchHelperDisplay, WhatEachEnvironmentGives) {
    // The process id spreads the numbers from 90 to 489, so tests running side by side seldom ask
    // for the same one: id 1234 gives 90 + 34 = 124.
    const Quarn::Test::UnservedDisplay held(90 + ::getpid() % 400);
    ASSERT_FALSE(held.display().empty()) << "no display number could be held";
    // The table below keeps bare pointers into this string, so it has to outlive the rows.
    const std::string unserved = held.display();
    const std::string advice =
            "; the launch helper shows windows: run it in a desktop session or under xvfb-run -a, or give -noclient "
            "to only start the background service";
    const struct {
        // A null in these three fields stands for a variable that is not set.
        const char* platform;
        const char* display;
        const char* wayland;
        bool windowless;
        std::string problem;
        bool offscreen;
    } kCases[] = {
            {"offscreen", nullptr, nullptr, false, "", false},
            {"wayland", nullptr, "wayland-0", false, "", false},
            {nullptr, nullptr, nullptr, false, "no display: DISPLAY is not set" + advice, false},
            {nullptr, nullptr, "wayland-0", false,
             "no display: DISPLAY is not set (under Wayland set QT_QPA_PLATFORM=wayland)" + advice, false},
            {nullptr, unserved.c_str(), nullptr, false, "cannot connect to the X display [" + unserved + "]" + advice,
             false},
            {nullptr, nullptr, nullptr, true, "", true},
            {nullptr, unserved.c_str(), nullptr, true, "", true},
            // Asked for by name, xcb is not swapped for offscreen.
            {"xcb", nullptr, nullptr, true, "no display: DISPLAY is not set" + advice, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.platform ? c.platform : "-") + " " + (c.display ? c.display : "-") + " " +
                     (c.wayland ? c.wayland : "-") + (c.windowless ? " windowless" : ""));
        const Quarn::Test::ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
        const Quarn::Test::ScopedEnv display("DISPLAY", c.display);
        const Quarn::Test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        const vel::apps::DisplayChoice choice = vel::apps::chooseDisplay(c.windowless);
        EXPECT_EQ(choice.problem, c.problem);
        EXPECT_EQ(choice.offscreenChosen, c.offscreen);
        const char* now = std::getenv("QT_QPA_PLATFORM");
        // When offscreen is chosen, chooseDisplay itself has to put it in the variable for Qt to
        // find; otherwise the row's own value must still be there. Unset and empty count as the
        // same here.
        EXPECT_EQ(std::string(now != nullptr ? now : ""),
                  c.offscreen ? std::string("offscreen") : std::string(c.platform ? c.platform : ""));
    }
}

TEST(LaunchHelperDisplay, ADisplayThatAnswersIsLeftToQt) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    const Quarn::Test::ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    const vel::apps::DisplayChoice choice = vel::apps::chooseDisplay(false);
    EXPECT_EQ(choice.problem, "");
    EXPECT_FALSE(choice.offscreenChosen);
}

// The program itself, from a fresh environment: its message, status 1, nothing written.
TEST(LaunchHelperDisplay, TheProgramWithoutADisplaySaysSoAndWritesNothing) {
    Quarn::Test::TempDir dir("quarn-helper-display");
    const std::vector<std::string> folders = {"home", "machine", "tmp"};
    // The folders have to exist beforehand, as is_empty throws on a missing path.
    for (const std::string& folder : folders) std::filesystem::create_directories(dir / folder);
    const Quarn::Test::UnservedDisplay held(90 + ::getpid() % 400);
    ASSERT_FALSE(held.display().empty()) << "no display number could be held";
    // The empty string stands for a run with no DISPLAY at all.
    for (const std::string& display : {std::string(), held.display()}) {
        SCOPED_TRACE(display);
        // With -i nothing of the caller's session, such as its own DISPLAY, reaches the helper,
        // and what it might write to these places lands in the watched folders.
        std::vector<std::string> argv = {"env",
                                         "-i",
                                         "PATH=/usr/bin:/bin",
                                         "HOME=" + (dir / "home"),
                                         "QUARN_MACHINE_ROOT=" + (dir / "machine"),
                                         "TMPDIR=" + (dir / "tmp")};
        if (!display.empty()) argv.push_back("DISPLAY=" + display);
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
        // The program comes after the last assignment, because env takes the first word without an
        // equals sign as the command.
        argv.push_back(QUARN_LAUNCH_HELPER);
        const auto run = Quarn::Test::RunCommand(argv);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        const std::string problem = display.empty() ? "no display: DISPLAY is not set"
                                                    : "cannot connect to the X display [" + display + "]";
        // A find from the back limited to position 0 tests the beginning only, so nothing may come
        // before the message on the error stream.
        EXPECT_EQ(run.err.rfind("QuarnLaunchHelper: " + problem + "; the launch helper shows windows", 0), 0u)
                << run.err;
        for (const std::string& folder : folders) EXPECT_TRUE(std::filesystem::is_empty(dir / folder)) << folder;
    }
}

}  // namespace
