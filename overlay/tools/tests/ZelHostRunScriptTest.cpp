// The README's overlay command, scripts/run overlay, over this build tree and a run folder of the
// test's own: both sides' lines, the images' checksums on both sides, and Ctrl-C ending it.

#include "ZelHostSupport.h"

#include <signal.h>

namespace ZelHostTest {
namespace {

TEST(ZelHostRunScript, ShowsBothSidesAndEndsOnCtrlC) {
    QUARN_REQUIRE_TOOL("timeout");
    Quarn::Test::TempDir dir("quarn-run-overlay");
    const std::string run = dir / "run";
    Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run);
    Quarn::Test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);

    // In a group of its own: whatever happens, the host and the game go with it.
    Process script({"/usr/bin/timeout", "300", std::string(QUARN_SOURCE_DIR) + "/scripts/run", "overlay"}, 0, true);
    ASSERT_GT(script.pid(), 0);
    const auto started = script.waitFor("^scripts/run overlay: host pid [0-9]+, game pid [0-9]+;");
    ASSERT_TRUE(started) << script.said();
    std::smatch pids;
    ASSERT_TRUE(std::regex_search(*started, pids, std::regex("host pid ([0-9]+), game pid ([0-9]+)")));
    const std::string game = pids[2].str();

    EXPECT_TRUE(script.waitFor("^game: start true$")) << "the game starts once the host listens\n" << script.said();
    EXPECT_TRUE(script.waitFor("^host: connect id=[0-9]+$")) << script.said();
    const auto connected = script.waitFor("^game: connected id=[0-9]+$");
    ASSERT_TRUE(connected) << script.said();
    const std::string id = connected->substr(connected->find('=') + 1);
    EXPECT_TRUE(script.waitFor("^host: connect id=" + id + "$")) << "the host's id is the game's pid";
    EXPECT_TRUE(script.waitFor("^game: received Start ")) << script.said();
    EXPECT_TRUE(script.waitFor("^host: received id=" + id + " GameRequestInfoComplete$")) << script.said();
    EXPECT_TRUE(script.waitFor("^host: telemetry id=" + id + " bytes=204 ")) << script.said();
    // The checksums of one image as both sides saw it.
    const auto sent = script.waitFor("^host: image id=" + id + " window=1 frame=1 ");
    const auto shown = script.waitFor("^game: image window=1 frame=1 ");
    ASSERT_TRUE(sent && shown) << script.said();
    EXPECT_EQ(FieldOf(*sent, "sha256"), FieldOf(*shown, "sha256"));
    EXPECT_EQ(FieldOf(*sent, "sha256").size(), 64u);
    // Everything it writes is in the run folder.
    EXPECT_TRUE(std::filesystem::exists(run + "/overlay/runtime/quarn/quarn.ambrel.zel")) << script.said();
    EXPECT_TRUE(std::filesystem::exists(run + "/overlay/data/Ambrel/Logs")) << script.said();

    ASSERT_EQ(::kill(script.pid(), SIGINT), 0);
    EXPECT_EQ(script.finish(), 0) << script.said();
    EXPECT_TRUE(script.waitFor("^host: stopped$")) << script.said();
    EXPECT_TRUE(script.waitFor("^game: stopped$")) << script.said();
    EXPECT_NE(::kill(pid_t(std::stol(game)), 0), 0) << "the game is gone";
}

}  // namespace
}  // namespace ZelHostTest
