// Debian's programs that draw only when something changes, with libZel.so preloaded under Xvfb,
// bare and under each window manager: golly paused as it starts (wxWidgets' GL canvas on GTK 3),
// ScummVM's launcher (SDL 2) and mupdf-gl on a page of the test's own (freeglut). None of them
// presents a frame after its start, nor at its activation, nor at a key the overlay takes.

#include "ZelGameRows.h"

#include "../tools/tests/ZelHostSupport.h"
#include "../tools/tests/ZelWindowManager.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace ZelGameRows;
using ZelHostTest::Process;

// A line the overlay owes soon: a program that draws nothing of its own would never give it,
// however long the wait. A picture waits the longer bound: on a busy machine each look at the
// screen and each of the program's frames take seconds.
constexpr auto kSoon = Quarn::Test::kLineWait;

// One page of 1100 x 760 points in one colour, which mupdf-gl at 72 dpi shows in a window of that
// size (above the overlay's 1024 x 720, below the screen).
std::string onePagePdf() {
    const std::string content = "0.2 0.5 0.3 rg 0 0 1100 760 re f";
    const std::vector<std::string> objects = {
            "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1100 760] /Contents 4 0 R >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t table = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        char entry[24];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(table) + "\n%%EOF\n";
    return pdf;
}

struct ChangeDrawnGame {
    const char* name;
    std::string program;
    // Its arguments after the program; a leading "@" stands for the test's folder.
    std::vector<std::string> arguments;
    // Its window's name, a regular expression as xdotool takes it.
    const char* window;
    // The key that ends it, typed while the overlay is shown and again once it is closed.
    const char* quit;
    // Why it cannot run with a sanitizer runtime preloaded (null: it can).
    const char* withoutSanitizers;
};

class ZelChangeDrawnRealGames : public testing::TestWithParam<ZelHostTest::OnManager<ChangeDrawnGame>> {};

// Each program's settings in the test's home: windowed at a size above the overlay's, nothing
// drawing on its own (golly's pattern paused, its bars hidden), no sound.
void prepareHome(ZelHostTest::Environment& env) {
    const Quarn::Test::TempDir& dir = env.dir();
    ZelHostTest::WriteChangeDrawnPrefs(env);
    Quarn::Test::WriteFile(dir / "page.pdf", onePagePdf());
    // (SDL's own silent driver keeps time; on ALSA's null device its mixing thread spins.)
    env.set("SDL_AUDIODRIVER", "dummy");
}

// The program started and its Start taken, its window activated (bare, focused) after another
// client's had the focus: the first Shift+F1 opens the overlay, with the quit key typed in the
// same breath, and the host's window is drawn over the program; the quit key never reached it.
// Shift+F1 closes the overlay and the program's own picture is back; the quit key then ends it
// with status 0, as alone.
TEST_P(ZelChangeDrawnRealGames, TheFirstShiftF1AfterActivationOpensAtOnceKeepsTheKeysAndClosesAtOnce) {
    const auto& [run, which] = GetParam();
    const bool bare = which == ZelHostTest::Manager::Bare;
    if (!Quarn::Test::InRerun()) {
        for (const char* tool : {"xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
        QUARN_REQUIRE_TOOL(run.program.c_str());
        if (run.withoutSanitizers != nullptr && !ZelHostTest::SanitizerRuntime().empty())
            GTEST_SKIP() << run.program << run.withoutSanitizers;
    }
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    const std::string dir = env.dir().path();
    ZEL_UNDER_MANAGER(which, dir);
    prepareHome(env);
    const auto own = ownDisplay();
    ASSERT_NE(own, nullptr);
    const Window other = anotherClientsWindow(own.get(), 1140, 660, 120, 120);
    ASSERT_NE(other, 0u) << "another client's window mapped";

    Process host({QUARN_ZEL_HOST, "--show"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    std::vector<std::string> argv{run.program};
    for (const std::string& argument : run.arguments)
        argv.push_back(argument.rfind('@', 0) == 0 ? dir + argument.substr(1) : argument);
    Process game(ZelHostTest::PreloadedGameCommand(LIBZEL, argv));
    if (!host.waitFor("^host: connect id=")) {
        std::string said;
        if (sanitizerCannotStart(game, said))
            GTEST_SKIP() << "the sanitizer cannot start in " << run.program << " with libZel.so:\n" << said;
        FAIL() << run.program << " did not connect\n" << said << host.said();
    }
    // The host's start is taken (the view's size told) without a key, click or move of the test's.
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize ", 0, nullptr, kSoon)) << host.said() << game.said();
    std::string window;
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name", run.window}, &window)) << game.said();
    window = Quarn::Test::Lines(window).at(0);

    const std::string otherId = std::to_string(other);
    ASSERT_TRUE(xdotool({bare ? "windowfocus" : "windowactivate", "--sync", otherId}));
    ASSERT_TRUE(xdotool({bare ? "windowfocus" : "windowactivate", "--sync", window}));
    int left = 0, top = 0;
    ASSERT_TRUE(originOf(window, left, top));
    // The program's own colour where the host's window (200 x 100 at (40, 60)) comes.
    const int x = left + 140, y = top + 110;
    int rgb[3] = {};
    ASSERT_EQ(screenAt(dir, x, y, rgb), "");
    const std::array<int, 3> before{rgb[0], rgb[1], rgb[2]};

    const size_t from = host.count();
    ASSERT_TRUE(xdotool({"key", "shift+F1", run.quit}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", from, nullptr, kSoon))
            << "the first Shift+F1" << (game.waitForEnd(std::chrono::seconds(0)) ? " (the program has ended)" : "")
            << "\n"
            << host.said() << game.said();
    EXPECT_EQ(screenAtColour(dir, x, y, {0x20, 0xA0, 0xF0}), "") << "the host's window at (" << x << ", " << y << ")\n"
                                                                 << host.said();
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=0$", from, nullptr, kSoon))
            << host.said() << game.said();
    EXPECT_EQ(screenAtColour(dir, x, y, before), "") << run.name << "'s own picture at (" << x << ", " << y << ")";
    EXPECT_FALSE(game.waitForEnd(std::chrono::seconds(1)))
            << run.quit << " typed while the overlay was shown reached " << run.name << "\n"
            << game.said();

    ASSERT_TRUE(xdotool({"key", run.quit}));
    EXPECT_TRUE(game.waitForEnd()) << run.quit << " after the closing Shift+F1\n" << game.said() << host.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    EXPECT_FALSE(SanitizerReported(game.said())) << game.said();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(
        Games, ZelChangeDrawnRealGames,
        testing::ValuesIn(ZelHostTest::UnderManagers(std::vector<ChangeDrawnGame>{
                // GTK's first bindtextdomain, and GLib's in speech-dispatcher's start in ScummVM,
                // wait for ever with a sanitizer runtime preloaded, libZel or not.
                {"GollyPaused",
                 "/usr/games/golly",
                 {},
                 " - Golly$",
                 "ctrl+q",
                 " never starts with the sanitizer runtime preloaded"},
                {"ScummVMLauncher",
                 "/usr/games/scummvm",
                 {},
                 "^ScummVM",
                 "ctrl+q",
                 " never starts with the sanitizer runtime preloaded"},
                {"MupdfGl", "/usr/bin/mupdf-gl", {"-r", "72", "@/page.pdf"}, "^page\\.pdf", "q", nullptr}})),
        ZelHostTest::ManagedRowName<ChangeDrawnGame>);

}  // namespace
