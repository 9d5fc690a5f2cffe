// Games that end or fork while libZel.so is in them, preloaded under Xvfb. zel_life_game's render
// thread presents while its main thread returns, calls exit() or _exit() at moments after the
// second frame, or waits in XNextEvent while the render thread calls exit() (a third thread sending
// the window's events): each run ends as the game alone, with no sanitizer report. The demo, in
// its hook mode with the host, ended by SIGTERM as its window maps, as the host takes it in and
// with the overlay shown. And children forked beside the render thread, each drawing on a display
// of its own, end as alone, and the parent's Shift+F1 opens the overlay after them.

#include "../tools/tests/ZelHostSupport.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ZelGameEndsTest {
namespace {

using ZelHostTest::Process;

bool SanitizerReported(const std::string& said) {
    static const std::regex report("WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:");
    return std::regex_search(said, report);
}

// The system's libraries tear their own state down at exit while a game's render thread still
// calls them, the game alone as much as with the overlay: ThreadSanitizer's reports of that
// (libGLX's and Mesa's locks and tables, libX11's thread locks) are not the overlay's. The overlay
// is reached by name (the preload road), so its own frames never lie under these libraries'.
constexpr const char kSystemTeardown[] =
        "race:libGLX.so.0\nmutex:libGLX.so.0\nrace:libGLX_mesa.so.0\nmutex:libGLX_mesa.so.0\n"
        "mutex:libGLdispatch.so.0\nmutex:libX11.so.6\nrace:XFreeThreads\n";

// A game's command, alone or with libZel.so preloaded (after the sanitizer's runtime), its errors
// beside its lines; Mesa's rendering threads off, Mesa's leaks not the overlay's. Under
// ThreadSanitizer the system's teardown is not reported, and with drawsAtExit the exit is not held
// for a second (the render thread would draw into Mesa's torn-down state all that time, and the
// game alone dies of it).
std::vector<std::string> GameCommand(const ZelHostTest::Environment& env, const std::vector<std::string>& game,
                                     bool preloaded, bool drawsAtExit) {
    std::vector<std::string> command = {"/bin/sh",
                                        "-c",
                                        "exec \"$0\" \"$@\" 2>&1",
                                        "/usr/bin/env",
                                        "LP_NUM_THREADS=0",
                                        Quarn::Test::lenientAsanOptions() + ":detect_leaks=0"};
#if defined(__SANITIZE_THREAD__)
    const std::string suppressions = env.dir() / "teardown.supp";
    Quarn::Test::WriteFile(suppressions, kSystemTeardown);
    const char* inherited = std::getenv("TSAN_OPTIONS");
    std::string tsan =
            "TSAN_OPTIONS=" + std::string(inherited != nullptr ? inherited : "") + ":suppressions=" + suppressions;
    if (drawsAtExit) tsan += ":atexit_sleep_ms=0";
    command.push_back(tsan);
#else
    (void)env;
    (void)drawsAtExit;
#endif
    if (preloaded) command.push_back(ZelHostTest::PreloadOf(LIBZEL));
    command.insert(command.end(), game.begin(), game.end());
    return command;
}

// The game ended at once, the sanitizer runtime unable to start in it.
bool SanitizerCannotStart(const std::string& said) {
    return std::regex_search(said, std::regex("FATAL: ThreadSanitizer|ASan runtime does not come first|"
                                              "Shadow memory range interleaves|unexpected memory mapping"));
}

bool xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"timeout", "60", "xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Quarn::Test::RunCommand(command).ok();
}

// Its status once its output ended, bounded; -1 when it never ended.
int StatusAtEnd(Process& game) {
    if (!game.waitForEnd()) return -1;
    return game.finish();
}

// A sanitizer's report of a signal in the system's GL or X libraries (the innermost frame past
// libc's and the sanitizer's own): their state torn down at exit under the render thread, which
// now and then kills the game alone too (Mesa's GLX under ThreadSanitizer), with or without
// libZel's frames further out. A release build's crash says nothing of where it came from, so it
// never counts as such.
bool DiedInTheSystemsTeardown(const std::string& said) {
    const size_t signal = said.find("DEADLYSIGNAL");
    if (signal == std::string::npos) return false;
    static const std::regex frame(R"(\n\s+#[0-9]+ [^\n]*)");
    static const std::regex passed(R"(libc\.so|libtsan|libasan|libubsan|sanitizer_common|nptl/|__interceptor)");
    static const std::regex system(R"(libGLX|libGLdispatch|libglapi|_dri\.so|libgallium|libLLVM|libX11|libxcb)");
    for (auto at = std::sregex_iterator(said.begin() + signal, said.end(), frame); at != std::sregex_iterator(); ++at) {
        const std::string line = at->str();
        if (std::regex_search(line, passed)) continue;
        return std::regex_search(line, system);
    }
    return false;
}

// The status of a run of the command, run again (at most twice) while it died in the system's
// teardown; said, its output.
int StatusOfRun(const std::vector<std::string>& command, std::string& said) {
    int status = -1;
    for (int run = 0; run < 3; ++run) {
        Process game(command);
        status = StatusAtEnd(game);
        said = game.said();
        if (status == 0 || !DiedInTheSystemsTeardown(said)) break;
    }
    return status;
}

// The game's window focused once its link (its id is its pid) connected and the host shows its
// window: at, where the host's lines of that link begin.
void focusedAndShown(Process& host, Process& game, size_t& at) {
    const auto window = game.waitFor("^window [0-9]+$");
    ASSERT_TRUE(window) << game.said();
    const std::string id = std::to_string(game.pid());
    ASSERT_TRUE(host.waitFor("^host: connect id=" + id + "$", 0, &at)) << host.said();
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window->substr(7)}));
    host.send("show");
    ASSERT_TRUE(host.waitFor("^host: received id=" + id + " ZelFocus on=1 ", at)) << host.said() << game.said();
}

struct EndCase {
    const char* name;
    const char* mode;
    bool host;
    // Milliseconds after the render thread's second frame (zel_life_game's argument).
    std::vector<int> delays;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ZelEndingGames : public testing::TestWithParam<EndCase> {};

// Nothing of libZel that a game's thread or libZel's own threads reach is destroyed by the exit
// handlers: the unmended library crashed about one run in ten in a release build (double free,
// corrupted heap, SIGSEGV) and reported each run under ThreadSanitizer.
TEST_P(ZelEndingGames, EndAsAloneWhileTheRenderThreadPresents) {
    const EndCase& c = GetParam();
    // Each run is the server's only client but the test's: a reset between them would refuse the next.
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24 -noreset");
    ZelHostTest::Environment env;
    std::optional<Process> host;
    if (c.host) {
        host.emplace(ZelHostTest::HostCommand());
        ASSERT_TRUE(host->waitFor("^host: serving ")) << host->said();
    }
    const auto game = [&](int delay) { return std::vector<std::string>{ZEL_LIFE_GAME, c.mode, std::to_string(delay)}; };
    std::string alone;
    const int plain = StatusOfRun(GameCommand(env, game(c.delays.back()), false, true), alone);
    ASSERT_EQ(plain, 0) << "the game alone\n" << alone;
    for (const int delay : c.delays) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(delay) + " ms after the second frame");
        std::string said;
        const int status = StatusOfRun(GameCommand(env, game(delay), true, true), said);
        if (status != 0 && SanitizerCannotStart(said)) GTEST_SKIP() << "the sanitizer cannot start:\n" << said;
        EXPECT_EQ(status, plain) << said;
        EXPECT_FALSE(SanitizerReported(said)) << said;
    }
    if (host) {
        // The games reached it: libZel was in them, its client in the middle of its work.
        EXPECT_NE(host->countMatching("^host: connect id="), 0u) << host->said();
        host->send("quit");
        EXPECT_EQ(host->finish(), 0) << host->said();
    }
}

INSTANTIATE_TEST_SUITE_P(
        Games, ZelEndingGames,
        testing::Values(EndCase{"MainReturns", "return", false, {0, 20, 120, 220, 420}},
                        EndCase{"MainReturnsWithTheHost", "return", true, {0, 20, 120, 220, 420}},
                        EndCase{"MainCallsExit", "exit", false, {0, 20, 120, 220, 420}},
                        EndCase{"MainCallsExitWithTheHost", "exit", true, {0, 20, 120, 220, 420}},
                        EndCase{"MainCallsUnderscoreExitWithTheHost", "_exit", true, {0, 120}},
                        EndCase{"RenderThreadExitsBesideXNextEvent", "xnext", false, {0, 20, 120, 220, 420}},
                        EndCase{"RenderThreadExitsBesideXNextEventWithTheHost", "xnext", true, {0, 20, 120, 220, 420}}),
        [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The demo in its hook mode with the host, ended by SIGTERM at a moment of its start: its main
// thread returns while libZel's log and telemetry workers run (the port table's destructor raced
// the telemetry worker's release of its ports there).
enum class Moment { Mapped, Connected, Shown };

class ZelEndingDemo : public testing::TestWithParam<Moment> {};

TEST_P(ZelEndingDemo, EndsAsAloneWhenStoppedAtAMomentOfItsStart) {
    const Moment moment = GetParam();
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment env;
    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process demo(GameCommand(env, {QUARN_ZEL_DEMO, "--hook"}, true, false));
    const auto window = demo.waitFor("^demo: window 0x[0-9a-f]+ ");
    if (!window && SanitizerCannotStart(demo.said())) GTEST_SKIP() << "the sanitizer cannot start:\n" << demo.said();
    ASSERT_TRUE(window) << demo.said();
    ASSERT_TRUE(demo.waitFor("^demo: mapped$")) << demo.said();
    if (moment != Moment::Mapped) {
        size_t at = 0;
        ASSERT_TRUE(host.waitFor("^host: connect id=", 0, &at)) << host.said() << demo.said();
        if (moment == Moment::Shown) {
            const std::string id = window->substr(13, window->find(' ', 13) - 13);
            ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(std::stoul(id, nullptr, 16))}));
            host.send("show");
            ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelFocus on=1 ", at)) << host.said();
            ASSERT_TRUE(xdotool({"key", "shift+F1"}));
            ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ZelMode on=1$", at)) << host.said();
        }
    }
    ASSERT_EQ(::kill(demo.pid(), SIGTERM), 0);
    EXPECT_EQ(StatusAtEnd(demo), 0) << demo.said();
    EXPECT_TRUE(demo.waitFor("^demo: stopped$", 0, nullptr, std::chrono::seconds(0))) << demo.said();
    EXPECT_FALSE(SanitizerReported(demo.said())) << demo.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Demo, ZelEndingDemo, testing::Values(Moment::Mapped, Moment::Connected, Moment::Shown),
                         [](const testing::TestParamInfo<Moment>& info) {
                             return std::string(info.param == Moment::Mapped      ? "AsItsWindowMaps"
                                                : info.param == Moment::Connected ? "AsTheHostTakesItIn"
                                                                                  : "WithTheOverlayShown");
                         });

// The game's children, forked as the mode says, end as the game alone's, and the parent's Shift+F1
// opens the overlay after them.
void ChildrenEndAsAloneAndTheParentsHotKeyOpens(const std::string& mode, int children) {
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24 -noreset");
    ZelHostTest::Environment env;
    const std::vector<std::string> game{ZEL_LIFE_GAME, mode, std::to_string(children)};
    constexpr const char* kEnded = "^children |^stuck ";
    Process alone(GameCommand(env, game, false, false));
    const auto plain = alone.waitFor(kEnded);
    ASSERT_TRUE(plain) << alone.said();
    const std::string all = std::to_string(children);
    ASSERT_EQ(*plain, "children " + all + " ended " + all + " failed 0 hung 0") << alone.said();
    ASSERT_EQ(alone.finish(), 0) << alone.said();

    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process preloaded(GameCommand(env, game, true, false));
    const auto ended = preloaded.waitFor(kEnded);
    if (!ended && SanitizerCannotStart(preloaded.said()))
        GTEST_SKIP() << "the sanitizer cannot start:\n" << preloaded.said();
    ASSERT_TRUE(ended) << preloaded.said();
    EXPECT_EQ(*ended, *plain) << preloaded.said();
    // The parent's link, made before the forks (its id is its pid, the shell's exec'd).
    size_t at = 0;
    focusedAndShown(host, preloaded, at);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string parent = std::to_string(preloaded.pid());
    ASSERT_TRUE(xdotool({"key", "shift+F1"}));
    EXPECT_TRUE(host.waitFor("^host: received id=" + parent + " ZelMode on=1$", at)) << host.said() << preloaded.said();
    // The parent's link lived through the children: they never wrote on it nor ended it (a child
    // that draws long enough comes with a link of its own, under its own id).
    EXPECT_EQ(host.countMatching("^host: (dis)?connect id=" + parent + "$"), 1u) << host.said();
    EXPECT_EQ(preloaded.finish(), 0) << preloaded.said();
    EXPECT_FALSE(SanitizerReported(preloaded.said())) << preloaded.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

#if defined(__SANITIZE_THREAD__)
#define SKIP_FORKING_GAME_UNDER_A_SANITIZER() \
    GTEST_SKIP() << "ThreadSanitizer does not run a multi-threaded process's child that starts threads (Mesa's)"
#elif defined(__SANITIZE_ADDRESS__)
#define SKIP_FORKING_GAME_UNDER_A_SANITIZER()                                                                    \
    GTEST_SKIP() << "AddressSanitizer's allocator may be held by the render thread at the fork: the game's own " \
                    "children hang in it as they draw"
#else
#define SKIP_FORKING_GAME_UNDER_A_SANITIZER() (void)0
#endif

// A game's main thread forks 20 children while its render thread presents; each child opens a
// display of its own and presents two frames there, and ends with _exit(). The unmended
// library's children waited for ever on the frame's lock, held at the fork, or asked the server
// on the parent's overlay connection, which the parent then found broken (it exited 1).
TEST(ZelForkingGames, ChildrenThatDrawEndAsAloneAndTheParentsHotKeyStillOpensTheOverlay) {
    SKIP_FORKING_GAME_UNDER_A_SANITIZER();
    ChildrenEndAsAloneAndTheParentsHotKeyOpens("fork", 20);
}

// The game forks inside its own server grab while the overlay's first frame opens the overlay's
// connection, which waits for the grab's end holding libX11's global lock; each child opens its
// own display. The unmended library's children waited for that lock for ever.
TEST(ZelForkingGames, ChildrenForkedWhileTheOverlayOpensItsConnectionInTheGamesGrabEndAsAlone) {
    SKIP_FORKING_GAME_UNDER_A_SANITIZER();
    ChildrenEndAsAloneAndTheParentsHotKeyOpens("fork-opening", 3);
}

struct HoldingCase {
    const char* name;
    const char* mode;  // zel_life_game's
    int forks;
};

void PrintTo(const HoldingCase& c, std::ostream* out) { *out << c.name; }

class ZelForkingHoldingGames : public testing::TestWithParam<HoldingCase> {};

// A game that forks while it holds its display (its lock, or the server's grab) as Shift+F1 opens
// and closes the overlay: a frame in flight then waits on the forking thread (for the display's
// lock under the cursor's calls, or for the server during the grab) while holding the overlay's
// locks. The unmended library's fork waited for those locks for ever; now every fork returns, each
// child ends, and the parent's overlay still opens afterwards.
TEST_P(ZelForkingHoldingGames, EveryForkReturnsAndTheParentsHotKeyStillOpensTheOverlay) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not run a multi-threaded process's child";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator may be held by the render thread at the fork";
#endif
    const HoldingCase& c = GetParam();
    if (!Quarn::Test::InRerun()) QUARN_REQUIRE_TOOL("xdotool");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24 -noreset");
    ZelHostTest::Environment env;
    const std::vector<std::string> game{ZEL_LIFE_GAME, c.mode, std::to_string(c.forks)};
    constexpr const char* kEnded = "^forks |^stuck ";
    Process alone(GameCommand(env, game, false, false));
    ASSERT_TRUE(alone.waitFor("^window [0-9]+$")) << alone.said();
    alone.send("go");
    const auto plain = alone.waitFor(kEnded);
    ASSERT_TRUE(plain) << alone.said();
    ASSERT_EQ(*plain,
              "forks " + std::to_string(c.forks) + " children ended " + std::to_string(c.forks) + " failed 0 hung 0")
            << alone.said();
    ASSERT_EQ(alone.finish(), 0) << alone.said();

    Process host(ZelHostTest::HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process preloaded(GameCommand(env, game, true, false));
    size_t at = 0;
    focusedAndShown(host, preloaded, at);
    if (HasFatalFailure()) return;
    const std::string parent = std::to_string(preloaded.pid());
    preloaded.send("go");
    // Shift+F1 about every 150 ms while the game forks (a hung fork ends the game's line early,
    // naming what it awaited).
    const auto giveUp = std::chrono::steady_clock::now() + ZelHostTest::kBound;
    while (!preloaded.waitFor(kEnded, 0, nullptr, std::chrono::seconds(0)) &&
           !preloaded.waitForEnd(std::chrono::seconds(0)) && std::chrono::steady_clock::now() < giveUp) {
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const auto forked = preloaded.waitFor(kEnded);
    ASSERT_TRUE(forked) << preloaded.said();
    ASSERT_EQ(*forked, *plain) << preloaded.said();
    EXPECT_GT(host.countMatching("^host: received id=" + parent + " ZelMode on=1$"), 0u)
            << "the overlay never opened while the game forked\n"
            << host.said();
    // The overlay still opens and closes: at most two presses bring it open.
    bool opened = false;
    for (int press = 0; press < 2 && !opened; ++press) {
        const size_t from = host.count();
        ASSERT_TRUE(xdotool({"key", "shift+F1"}));
        const auto mode = host.waitFor("^host: received id=" + parent + " ZelMode on=[01]$", from);
        ASSERT_TRUE(mode) << "the parent's hot key after the forks\n" << host.said() << preloaded.said();
        opened = mode->ends_with("on=1");
    }
    EXPECT_TRUE(opened) << host.said();
    EXPECT_EQ(host.countMatching("^host: (dis)?connect id=" + parent + "$"), 1u) << host.said();
    EXPECT_EQ(preloaded.finish(), 0) << preloaded.said();
    host.send("quit");
    EXPECT_EQ(host.finish(), 0) << host.said();
}

INSTANTIATE_TEST_SUITE_P(Games, ZelForkingHoldingGames,
                         testing::Values(HoldingCase{"HoldingTheDisplaysLock", "fork-xlock", 1000},
                                         HoldingCase{"FromAnXIfEventPredicate", "fork-ifevent", 600},
                                         HoldingCase{"InsideItsOwnServerGrab", "fork-grabserver", 600}),
                         [](const testing::TestParamInfo<HoldingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZelGameEndsTest
