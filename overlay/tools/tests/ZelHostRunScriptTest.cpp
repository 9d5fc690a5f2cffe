// The README's overlay command, scripts/run overlay, over this build tree and a run folder of the
// test's own, with no display: the host and the demo game under Xvfb (in the API mode, and with
// --hook preloaded with libZel.so), the overlay opened by the script, its screenshot saved, and
// Ctrl-C ending it all.

#include "ZelHostSupport.h"

#include <quarn/test/Xvfb.h>

#include <signal.h>

namespace ZelHostTest {
namespace {

// The width and height in a PNG's header; 0 x 0 when it is no PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string& bytes) {
    static const std::string kSignature = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 24 || bytes.compare(0, 8, kSignature) != 0 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto big = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) value = (value << 8) | uint8_t(bytes[at + i]);
        return value;
    };
    return {big(16), big(20)};
}

struct RunCase {
    const char* name;
    std::vector<std::string> arguments;
    // The game's first line of its mode, and the line that says the overlay opened (<game> is its pid).
    std::string started;
    std::string opened;
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class ZelHostRunScript : public testing::TestWithParam<RunCase> {};

TEST_P(ZelHostRunScript, ShowsTheOverlayInTheDemoSavesItsScreenshotAndEndsOnCtrlC) {
    for (const char* tool : {"timeout", "Xvfb", "xauth", "xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    const RunCase& c = GetParam();
    Quarn::Test::TempDir dir("quarn-run-overlay");
    const std::string run = dir / "run";
    Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run);
    Quarn::Test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    Quarn::Test::ScopedEnv display("DISPLAY", nullptr);
    // The X libraries under ASan's strict string checks, as everywhere on Xvfb.
    Quarn::Test::ScopedEnv asan("ASAN_OPTIONS", Quarn::Test::lenientAsanOptions().substr(strlen("ASAN_OPTIONS=")));

    // In a group of its own: whatever happens, the host and the game go with it.
    std::vector<std::string> command = {"/usr/bin/timeout", "300", std::string(QUARN_SOURCE_DIR) + "/scripts/run",
                                        "overlay"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Process script(command, 0, true);
    ASSERT_GT(script.pid(), 0);
    EXPECT_TRUE(script.waitFor("^scripts/run overlay: no display reachable .*running under Xvfb, 1280x800$"))
            << script.said();
    const auto started = script.waitFor("^scripts/run overlay: host pid [0-9]+, game pid [0-9]+;");
    ASSERT_TRUE(started) << script.said();
    std::smatch pids;
    ASSERT_TRUE(std::regex_search(*started, pids, std::regex("host pid ([0-9]+), game pid ([0-9]+)")));
    const std::string game = pids[2].str();

    // The game is the demo; the host's connection id is its pid.
    EXPECT_TRUE(script.waitFor(c.started)) << script.said();
    EXPECT_TRUE(script.waitFor("^host: connect id=" + game + "$")) << script.said();
    const auto shown = script.waitFor("^host: show id=" + game + " window=2 ");
    ASSERT_TRUE(shown) << script.said();
    EXPECT_EQ(FieldOf(*shown, "sent"), "true");
    const std::string opened = std::regex_replace(c.opened, std::regex("<game>"), game);
    EXPECT_TRUE(script.waitFor(opened)) << "the script opened the overlay\n" << script.said();
    const auto saved = script.waitFor("^scripts/run overlay: screenshot ");
    ASSERT_TRUE(saved) << script.said();
    const std::string png = saved->substr(saved->rfind(' ') + 1);
    EXPECT_EQ(png, run + "/overlay/overlay.png");
    EXPECT_EQ(pngSize(Quarn::Test::ReadFile(png)), std::make_pair(1280u, 800u)) << png;
    // Everything it writes is in the run folder.
    EXPECT_TRUE(std::filesystem::exists(run + "/overlay/runtime/quarn/quarn.ambrel.zel")) << script.said();

    ASSERT_EQ(::kill(script.pid(), SIGINT), 0);
    EXPECT_EQ(script.finish(), 0) << script.said();
    EXPECT_TRUE(script.waitFor("^host: stopped$")) << script.said();
    EXPECT_TRUE(script.waitFor("^demo: stopped$")) << script.said();
    EXPECT_NE(::kill(pid_t(std::stol(game)), 0), 0) << "the game is gone";
}

INSTANTIATE_TEST_SUITE_P(Modes, ZelHostRunScript,
                         testing::Values(RunCase{"Api", {}, "^demo: init 0x00000000$", "^demo: visible true$"},
                                         RunCase{"Hook",
                                                 {"--hook"},
                                                 "^demo: window 0x[0-9a-f]+ 1280x800 mode hook ",
                                                 "^host: received id=<game> ZelMode on=1$"}),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZelHostTest
