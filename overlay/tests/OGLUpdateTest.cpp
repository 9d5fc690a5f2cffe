// The hook mode's frame: the projection as a table, then zel_gl_update's cases under Xvfb with
// Mesa's llvmpipe, one process per case, most with the stand-in host showing its window.
#include "../tools/tests/ZelHostSupport.h"

#include <opengl/OGLUpdate.h>
#include <quarn/test/Rerun.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// Checks the projection matrix in-process, then judges zel_gl_update from outside by two texts:
// the lines it prints and the log it leaves. GameCommand builds the child's command line, Host
// drives the host process, and RunCase joins the two and returns both texts, which the tests
// search with Count and Sequence. The order matters: the host serves before the game starts, it is
// told to show only once it reports one game, and the log is read after the game has finished. The
// lost-host test takes these steps itself, because it needs two hosts in turn.
TEST(OGLUpdate, ProjectionMapsTheScreenOntoClipSpace) {
    struct Case {
        uint32_t width, height;
        float scale, m0, m5;
    };
    // The expected m0 is 2 / (width * scale) and m5 the same with the height. A side of zero
    // counts as 1 and so cannot divide by zero: width 0 at scale 2 gives 2 / (1 * 2) = 1, height 0
    // at scale 1 gives 2.
    for (const Case& c :
         {Case{1280, 800, 1.0f, 2.0f / 1280, 2.0f / 800}, Case{1280, 800, 2.0f, 1.0f / 1280, 1.0f / 800},
          Case{0, 800, 2.0f, 1.0f, 1.0f / 800}, Case{640, 0, 1.0f, 2.0f / 640, 2.0f}}) {
        float m[16];
        OGLHook::ZelProjection(m, c.width, c.height, c.scale);
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_FLOAT_EQ(m[0], c.m0);
        EXPECT_FLOAT_EQ(m[5], c.m5);
        EXPECT_FLOAT_EQ(m[10], -2.0f / 9);
        EXPECT_FLOAT_EQ(m[14], 2.0f / 9);
        EXPECT_FLOAT_EQ(m[15], 1.0f);
        for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13}) EXPECT_EQ(m[i], 0.0f) << i;
    }
}

using ZelHostTest::Process;

// Goes through env so that the settings reach only the child. LP_NUM_THREADS=0 keeps llvmpipe from
// starting rasteriser threads, and detect_leaks=0 stops a leak report from changing the exit code
// that the tests compare with 0.
std::vector<std::string> GameCommand(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/usr/bin/env", "LP_NUM_THREADS=0",
                                     Quarn::Test::lenientAsanOptions() + ":detect_leaks=0", ZEL_GL_UPDATE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// A host that shows its window to the one game that connects.
class Host {
public:
    // The unnamed parameter makes a caller have an Environment before it can start a host. A host
    // that never announces itself leaves serving false, for the caller to report with the
    // process's output.
    explicit Host(ZelHostTest::Environment&) : process({QUARN_ZEL_HOST, "--commands", "--no-telemetry"}) {
        serving = process.waitFor("^host: serving ").has_value();
    }
    bool show() {
        // Asks for the status until one answer reports exactly one game; the blank after games=1
        // keeps games=10 from matching. Showing waits for this, so the game must already be
        // running or about to connect, and false comes back once kBound has passed.
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             process.countMatching("^host: games=1 ") == 0;) {
            if (std::chrono::steady_clock::now() > end) return false;
            process.ask("status", "^host: games=");
        }
        process.send("show");
        process.send("mode 1");
        return true;
    }
    Process process;
    bool serving = false;
};

// Counts matches over the whole text, not lines. The pattern is a regular expression, where a dot
// does not cross a line end, so "context .* no overlay" has to match within one log line.
size_t Count(const std::string& text, const std::string& pattern) {
    const std::regex wanted(pattern);
    return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), wanted), std::sregex_iterator()));
}

// The log's lines that match one of the patterns, in their order, as the indexes of the patterns.
std::vector<int> Sequence(const std::string& log, const std::vector<std::string>& patterns) {
    // The patterns here are plain substrings, so "ZelApplication reset (" needs no escaping. A
    // line that contains two patterns adds both indexes, the lower first, and a line with none
    // adds nothing.
    std::vector<int> found;
    for (const std::string& line : Quarn::Test::Lines(log)) {
        for (size_t i = 0; i < patterns.size(); ++i) {
            if (line.find(patterns[i]) != std::string::npos) found.push_back(int(i));
        }
    }
    return found;
}

struct CaseRun {
    std::string out;
    std::string log;
};

// The case with the host showing its window (host; once the game said showAfter when given) or
// with none; out is the game's lines.
CaseRun RunCase(const std::vector<std::string>& arguments, bool host, const std::string& showAfter = "") {
    ZelHostTest::Environment environment;
    CaseRun run;
    {
        // Declared before the game and therefore destroyed after it: the host outlives the game.
        // Both are gone at the end of this block, before the log is read, while the environment
        // lasts until the function returns.
        std::unique_ptr<Host> shown;
        if (host) {
            shown = std::make_unique<Host>(environment);
            EXPECT_TRUE(shown->serving) << shown->process.said();
        }
        Process game(GameCommand(arguments));
        if (shown) {
            if (!showAfter.empty()) {
                // EXPECT and not ASSERT, since gtest's ASSERT macros need a function that returns
                // void. A failure is recorded and the run goes on to collect its output.
                EXPECT_TRUE(game.waitFor(showAfter)) << game.said();
            }
            EXPECT_TRUE(shown->show()) << shown->process.said();
        }
        EXPECT_EQ(game.finish(), 0) << game.said();
        run.out = game.said();
    }
    run.log = environment.log("Zel_Log.zel_gl_update");
    return run;
}

void ExpectDrawn(const char* profile) {
    const CaseRun run = RunCase({"draw", profile}, true);
    EXPECT_NE(run.out.find("frame inside=0 brighter=0 centre=1"), std::string::npos) << run.out;
    // Exactly one such line: a context that stays current must not be enabled anew with each
    // frame.
    EXPECT_EQ(Count(run.log, "Zel enabled for current context"), 1u) << run.log;
}

TEST(OGLUpdateXvfb, ACompatibilityContextDrawsTheHostsWindowOverTheDarkenedGame) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ExpectDrawn("compat");
}

TEST(OGLUpdateXvfb, ACoreContextDrawsTheHostsWindowOverTheDarkenedGame) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ExpectDrawn("core");
}

TEST(OGLUpdateXvfb, TheFirstFrameCreatesTheApplicationAndDrawsNothing) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    const CaseRun run = RunCase({"first"}, false);
    EXPECT_NE(run.out.find("app=1 renderer=8 screen=1280x800 untouched=1"), std::string::npos) << run.out;
}

// Forty of them, each drawn three times: each has its version read once, and said once.
TEST(OGLUpdateXvfb, AnOpenGLESContextGetsOnlyItsVersionRead) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    const CaseRun run = RunCase({"es"}, false);
    EXPECT_NE(run.out.find("calls=40 app=0 listed=0"), std::string::npos) << run.out;
    EXPECT_EQ(Count(run.log, "OpenGL ES context .* no overlay on it"), 40u) << run.log;
    // None of the forty may get as far as the setup that a drawable context goes through.
    EXPECT_EQ(Count(run.log, "Setting up new rendering context"), 0u);
}

TEST(OGLUpdateXvfb, TwoContextsDrawnAlternatelyDrawNothingAndAStaleOneIsDroppedAtTenFrames) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    const CaseRun run = RunCase({"alternate"}, true);
    EXPECT_NE(run.out.find("alternate drawn=0 listed=2"), std::string::npos) << run.out;
    // Listed after updates n + 1 to n + 9, gone after n + 10.
    EXPECT_NE(run.out.find("kept=111111111 dropped=1 listed=1"), std::string::npos) << run.out;
    EXPECT_GE(Count(run.log, "Zel disabled for new context"), 12u) << run.log;
}

TEST(OGLUpdateXvfb, ACoreContextReplacesCompatibilityOnesWhichAreThenIgnored) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    // The host holds its window back until the game has printed its core line, so the
    // compatibility contexts are listed and replaced before there is anything to show.
    const CaseRun run = RunCase({"profiles"}, true, "^core listed=");
    EXPECT_NE(run.out.find("compatibility listed=2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("core listed=1 only=1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("core drawn"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("compatibility after core drawn=0 listed=1"), std::string::npos) << run.out;
    // The 2 is the number of compatibility contexts listed above; they go in one cleanup, which
    // leaves the core context as the only one listed.
    EXPECT_EQ(Count(run.log, "need to clean up 2 old profile contexts"), 1u) << run.log;
    EXPECT_EQ(Count(run.log, "Ignoring 2.5 ctxt since we detected use of core profile"), 3u) << run.log;
}

TEST(OGLUpdateXvfb, AResetRequestedFromAnotherThreadTakesEffectAtTheNextFrame) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    const CaseRun run = RunCase({"request"}, true);
    EXPECT_NE(run.out.find("in use before=1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("in use after=1 listed=1"), std::string::npos) << run.out;
    const std::vector<int> order = Sequence(run.log, {"test: requested", "Resetting for", "Setting up new rendering",
                                                      "Zel enabled for new context", "test: next frame"});
    // Set up and enabled (2, 3), requested (0), reset (1), set up and enabled again (2, 3), all
    // before the next frame's mark (4). The search wants this as one unbroken run, so a second
    // reset in between would fail it, while matches before or after the run are allowed.
    const std::vector<int> wanted{2, 3, 0, 1, 2, 3, 4};
    EXPECT_TRUE(std::search(order.begin(), order.end(), wanted.begin(), wanted.end()) != order.end()) << run.log;
}

TEST(OGLUpdateXvfb, ResettingTheTextureContextTakesEveryWindowsTexture) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    const CaseRun run = RunCase({"textures"}, true);
    EXPECT_NE(run.out.find("surfaces=2 allocation=1"), std::string::npos) << run.out;
    // The reset must also empty the context list and leave no GL error behind; the line before
    // shows that there were two surfaces to lose.
    EXPECT_NE(run.out.find("surfaces=0 allocation=0 listed=0 error=0"), std::string::npos) << run.out;
    EXPECT_EQ(Count(run.log, "Resetting textures since on correct context"), 1u) << run.log;
}

TEST(OGLUpdateXvfb, TheDebugKeysResetSetsTheContextUpAgainAndResetsTheApplication) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    const CaseRun run = RunCase({"debug-key"}, true);
    EXPECT_NE(run.out.find("after key in use=0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("next frame in use=1 listed=1"), std::string::npos) << run.out;
    // The reset (1) falls between the two "test: key" lines, and the new setup (2) only after the
    // second. So the key's own frame ends with the context out of use, and the following frame
    // sets it up and resets the application.
    const std::vector<int> order = Sequence(run.log, {"test: key", "Resetting for", "Setting up new rendering",
                                                      "ZelApplication reset (", "test: next frame"});
    // "test: key frame" also matches the first pattern.
    const std::vector<int> wanted{0, 1, 0, 2, 3, 4};
    EXPECT_TRUE(std::search(order.begin(), order.end(), wanted.begin(), wanted.end()) != order.end()) << run.log;
}

// No host at first (the pipe's break before any good check marks no loss), then one that is
// killed (hidden and disabled until the next host's Start), then another.
TEST(OGLUpdateXvfb, ALostHostHidesTheOverlayUntilANewOneStarts) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    ZelHostTest::Environment environment;
    Process game(GameCommand({"pipe"}));
    ASSERT_TRUE(game.waitFor("^early$")) << game.said();
    {
        // The inner block bounds this host's life: leaving it is what takes the host away from the
        // running game.
        Host first(environment);
        ASSERT_TRUE(first.serving) << first.process.said();
        // The game waits for this word between its stages. It is sent only once the host is
        // serving, so the stage that expects a drawn window has a host to connect to.
        game.send("go");
        ASSERT_TRUE(first.show()) << first.process.said();
        ASSERT_TRUE(game.waitFor("^drawn$")) << game.said();
    }
    game.send("go");
    // Waiting for this line before the second host starts proves that the overlay was hidden by
    // the loss, not by the change of hosts.
    ASSERT_TRUE(game.waitFor("^hidden still=30$")) << game.said();
    Host second(environment);
    ASSERT_TRUE(second.serving) << second.process.said();
    game.send("go");
    ASSERT_TRUE(second.show()) << second.process.said();
    EXPECT_TRUE(game.waitFor("^drawn again=1$")) << game.said();
    EXPECT_EQ(game.finish(), 0) << game.said();
    const std::string log = environment.log("Zel_Log.zel_gl_update");
    // Index 0 is disabled and 1 is enabled, so the wanted 1, 0, 1 reads enabled, disabled,
    // enabled.
    const std::vector<int> order =
            Sequence(log, {"Zel disabled for current context", "Zel enabled for current context"});
    // Enabled once from the first frames on (no loss without a good check), disabled at the loss,
    // enabled again with the second host.
    EXPECT_EQ(order, (std::vector<int>{1, 0, 1})) << log;
}

}  // namespace
