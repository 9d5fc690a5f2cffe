// The README's overlay command, scripts/run overlay, over this build tree and a run folder of the
// test's own, with no display: the host and the demo game under Xvfb (in the API mode, and with
// --hook preloaded with libZel.so), the overlay opened by the script, its screenshot saved, and
// Ctrl-C ending it all; once from a clone 200 characters deep with the default run folder, whose
// sockets would not fit in it: the run goes to the short folder of its own that it names (root's
// under /run, a plain user's without a runtime folder under /var/tmp).

#include "ZelHostSupport.h"

#include <quarn/test/RunFolder.h>
#include <quarn/test/Xvfb.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <sys/stat.h>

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
    // The demo's API mode makes the user's flags block.
    ZelHostTest::SharedFlagsNames flags;
    Quarn::Test::TempDir dir("quarn-run-overlay");
    // Reachable by user 65534, whom a root run gives the run folder.
    ::chmod(dir.path().c_str(), 0755);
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
    // The X libraries under ASan's strict string checks, as everywhere on Xvfb. The mode ends with
    // the game's status, which LeakSanitizer would make 1 for the overlay windows the demo never
    // frees: not what this test is about.
    Quarn::Test::ScopedEnv asan("ASAN_OPTIONS",
                                Quarn::Test::lenientAsanOptions().substr(strlen("ASAN_OPTIONS=")) + ":detect_leaks=0");

    // In a group of its own: whatever happens, the host and the game go with it.
    std::vector<std::string> command = {"/usr/bin/timeout", "300", clone + "/scripts/run", "overlay"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Process script(command, 0, true);
    ASSERT_GT(script.pid(), 0);
    std::unique_ptr<Quarn::Test::RemoveMovedRunFolder> removeMoved;
    if (c.deep) {
        const auto moved = script.waitFor("^scripts/run overlay: " + clone +
                                          "/build/run is 210 characters long, too long for the run's sockets \\(at "
                                          "most 35\\); running in (/run|/var/tmp)/quarn-run-[0-9a-f]{16}$");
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

// On the caller's own display with its key in ~/.Xauthority alone and XAUTHORITY unset, as under
// ssh -X: the host and the game, whose home is the run folder's, are handed that key, and the
// overlay opens in the demo there (without it, the game could not open the display).
TEST(ZelHostRunScriptCallersDisplay, WithItsKeyInTheHomeAloneTheOverlayOpensThere) {
    for (const char* tool : {"timeout", "Xvfb", "xauth", "xdotool", "xwd"}) QUARN_REQUIRE_TOOL(tool);
    ZelHostTest::SharedFlagsNames flags;
    Quarn::Test::TempDir dir("quarn-run-overlay-key");
    unsigned char cookie[16] = {};
    ASSERT_EQ(::getrandom(cookie, sizeof cookie, 0), ssize_t(sizeof cookie));
    // The server's key for any number (it reads it before it takes one): the family "wild".
    std::string key = std::string("\xff\xff\0\0\0\0\0\x12", 8) + "MIT-MAGIC-COOKIE-1" + std::string("\0\x10", 2);
    key.append(reinterpret_cast<const char*>(cookie), sizeof cookie);
    Quarn::Test::WriteFile(dir / "server.key", key);
    Process server({"/usr/bin/env", "Xvfb", "-displayfd", "1", "-auth", dir / "server.key", "-nolisten", "tcp",
                    "-screen", "0", "1280x800x24"});
    const auto number = server.waitFor("^[0-9]+$");
    ASSERT_TRUE(number) << "awaited the Xvfb's number";
    const auto added = Quarn::Test::RunCommand(
            {"xauth", "-f", dir / ".Xauthority", "add", ":" + *number, ".", Quarn::Test::ToHex(cookie, sizeof cookie)});
    ASSERT_TRUE(added.ok()) << added.err;
    ::chmod(dir.path().c_str(), 0755);
    const std::string run = dir / "run";
    Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run.c_str());
    Quarn::Test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    Quarn::Test::ScopedEnv display("DISPLAY", (":" + *number).c_str());
    Quarn::Test::ScopedEnv home("HOME", dir.path().c_str());
    Quarn::Test::ScopedEnv authority("XAUTHORITY", nullptr);
    Quarn::Test::ScopedEnv asan("ASAN_OPTIONS",
                                Quarn::Test::lenientAsanOptions().substr(strlen("ASAN_OPTIONS=")) + ":detect_leaks=0");

    Process script({"/usr/bin/timeout", "300", std::string(QUARN_SOURCE_DIR) + "/scripts/run", "overlay"}, 0, true);
    ASSERT_GT(script.pid(), 0);
    EXPECT_TRUE(script.waitFor("^scripts/run overlay: on your display \\(DISPLAY=:" + *number + "\\)$"))
            << script.said();
    const auto saved = script.waitFor("^scripts/run overlay: screenshot ");
    ASSERT_TRUE(saved) << script.said();
    EXPECT_NE(pngSize(Quarn::Test::ReadFile(run + "/overlay/overlay.png")).first, 0u);
    EXPECT_TRUE(script.waitFor("^demo: visible true$")) << script.said();
    ASSERT_EQ(::kill(script.pid(), SIGINT), 0);
    EXPECT_EQ(script.finish(), 0) << script.said();
    // Ended as an X server ends, its sockets removed.
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(server.waitForEnd());
    server.finish();
}

// Stand-ins of a host and a game that come up as the real ones do but never open the overlay: the
// host gives the screen's size, the game shows its window and then, once the script has seen it,
// its overlay log gives the cause (an ERROR line) while it runs on. Both modes name the step that
// did not come and the cause, stop both, and end with status 1.
constexpr const char kHostThatNeverOpens[] = R"SH(#!/bin/sh
while [ $# -gt 0 ] && [ "$1" != --ready-file ]; do shift; done
trap 'echo "host: stopped"; exit 0' TERM INT
echo "host: received id=1 ScreenSize size=1280x800"
: >"$2"
i=0
while [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
)SH";
constexpr const char kGameThatNeverOpens[] = R"SH(#!/bin/sh
folder="${XDG_DATA_HOME%/data}"
trap 'echo "demo: stopped"; exit 0' TERM INT
echo "demo: window 0x00200002 1280x800 mode api"
echo "demo: mapped"
i=0
while [ $i -lt 600 ] && ! grep -q '^demo: mapped$' "$folder/demo.log" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
mkdir -p "$XDG_DATA_HOME/Ambrel/Logs"
printf 'ERROR	0	the stand-in game keeps the overlay shut
' >"$XDG_DATA_HOME/Ambrel/Logs/QuarnZel_$$.txt"
i=0
while [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
)SH";

TEST(ZelHostRunScriptShut, BothModesNameTheStepAndTheCauseOfAnOverlayThatNeverOpensAndEndWithStatus1) {
    for (const char* tool : {"timeout", "Xvfb", "xauth", "xdotool"}) QUARN_REQUIRE_TOOL(tool);
    Quarn::Test::TempDir dir("quarn-run-overlay-shut");
    const std::string build = dir / "build";
    std::filesystem::create_directories(build + "/bin");
    Quarn::Test::WriteFile(build + "/bin/quarn-zel-host", kHostThatNeverOpens);
    Quarn::Test::WriteFile(build + "/bin/quarn-zel-demo", kGameThatNeverOpens);
    for (const char* program : {"quarn-zel-host", "quarn-zel-demo"})
        ASSERT_EQ(::chmod((build + "/bin/" + program).c_str(), 0755), 0);
    // What the hook mode preloads into the game: a library it loads anyway (glibc's own, found by a
    // function no sanitizer intercepts).
    Dl_info libc{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &libc), 0);
    std::filesystem::create_symlink(libc.dli_fname, build + "/bin/libZel.so");
    const struct {
        std::vector<std::string> arguments;
        std::string step;
    } kModes[] = {
            {{}, "Shift+F1 did not open it (no \"demo: visible true\")"},
            {{"--hook"}, "Shift+F1 did not open it (no \"host: received id=<game> ZelMode on=1\")"},
    };
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.arguments.empty() ? "api" : "hook");
        std::vector<std::string> command = {"env",
                                            "-u",
                                            "DISPLAY",
                                            "-u",
                                            "XDG_RUNTIME_DIR",
                                            "QUARN_RUN_BUILD_DIR=" + build,
                                            "QUARN_RUN_DIR=" + (dir / "run"),
                                            "timeout",
                                            "200",
                                            std::string(QUARN_SOURCE_DIR) + "/scripts/run",
                                            "overlay"};
        command.insert(command.end(), mode.arguments.begin(), mode.arguments.end());
        const auto run = Quarn::Test::RunCommand(command);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("\nscripts/run overlay: opening the overlay"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("scripts/run overlay: the overlay did not open: " + mode.step + "\n"), std::string::npos)
                << run.err;
        EXPECT_NE(run.err.find("scripts/run overlay: the overlay did not open: the stand-in game keeps the overlay "
                               "shut\n"),
                  std::string::npos)
                << run.err;
        EXPECT_NE(run.out.find("\nhost: stopped\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\ndemo: stopped\n"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace ZelHostTest
