// The README's overlay command, scripts/run overlay, over this build tree and a run folder of the
// test's own, with no display: the host and the demo game under Xvfb (in the API mode, and with
// --hook preloaded with libZel.so), the overlay opened by the script, its screenshot saved, and
// Ctrl-C ending it all; once from a clone 200 characters deep with the default run folder, whose
// sockets would not fit in it: the run goes to the short folder of its own that it names.

#include "ZelHostSupport.h"

#include <quarn/test/RunFolder.h>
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
    bool deep = false;  // from a clone 200 characters deep, with the default run folder
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class ZelHostRunScript : public testing::TestWithParam<RunCase> {};

TEST_P(ZelHostRunScript, ShowsTheOverlayInTheDemoSavesItsScreenshotAndEndsOnCtrlC) {
    for (const char* tool : {"timeout", "Xvfb", "xauth", "xdotool", "xwd", "python3"}) QUARN_REQUIRE_TOOL(tool);
    const RunCase& c = GetParam();
    Quarn::Test::TempDir dir("quarn-run-overlay");
    std::string run = dir / "run";
    std::string clone = QUARN_SOURCE_DIR;
    if (c.deep) {
        clone = dir / std::string(100, 'd');
        clone += "/" + std::string(200 - clone.size() - 1, 'c');
        std::filesystem::create_directories(clone + "/overlay/tools/tests");
        std::filesystem::copy(std::string(QUARN_SOURCE_DIR) + "/scripts", clone + "/scripts",
                              std::filesystem::copy_options::recursive);
        std::filesystem::copy(std::string(QUARN_SOURCE_DIR) + "/overlay/tools/tests/helpers",
                              clone + "/overlay/tools/tests/helpers", std::filesystem::copy_options::recursive);
    }
    Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", c.deep ? nullptr : run.c_str());
    Quarn::Test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    Quarn::Test::ScopedEnv display("DISPLAY", nullptr);
    // The X libraries under ASan's strict string checks, as everywhere on Xvfb.
    Quarn::Test::ScopedEnv asan("ASAN_OPTIONS", Quarn::Test::lenientAsanOptions().substr(strlen("ASAN_OPTIONS=")));

    // In a group of its own: whatever happens, the host and the game go with it.
    std::vector<std::string> command = {"/usr/bin/timeout", "300", clone + "/scripts/run", "overlay"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Process script(command, 0, true);
    ASSERT_GT(script.pid(), 0);
    std::unique_ptr<Quarn::Test::RemoveMovedRunFolder> removeMoved;
    if (c.deep) {
        const auto moved = script.waitFor("^scripts/run overlay: " + clone +
                                          "/build/run is 210 characters long, too long for the run's sockets \\(at "
                                          "most 35\\); running in /var/tmp/quarn-run-[0-9a-f]{16}$");
        ASSERT_TRUE(moved) << script.said();
        run = moved->substr(moved->rfind(' ') + 1);
        removeMoved = std::make_unique<Quarn::Test::RemoveMovedRunFolder>(run, clone + "/build/run");
    }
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

INSTANTIATE_TEST_SUITE_P(
        Modes, ZelHostRunScript,
        testing::Values(RunCase{"Api", {}, "^demo: init 0x00000000$", "^demo: visible true$"},
                        RunCase{"Hook",
                                {"--hook"},
                                "^demo: window 0x[0-9a-f]+ 1280x800 mode hook ",
                                "^host: received id=<game> ZelMode on=1$"},
                        RunCase{"ApiFromADeepClone", {}, "^demo: init 0x00000000$", "^demo: visible true$", true}),
        [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZelHostTest
