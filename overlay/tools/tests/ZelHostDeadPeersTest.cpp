// Dead peers, each a killed process: the game sees its host gone and tries again only 10 s of
// up time after its last attempt; the host reports a killed game once, and nothing of it stays
// in /dev/shm, so the next process with that pid connects.

#include "ZelHostSupport.h"

#include <dirent.h>

namespace ZelHostTest {
namespace {

TEST(ZelHostDeadPeers, AKilledHostIsSeenAndRetriedAfterTenSecondsOfUptime) {
    Environment environment;
    auto host = std::make_unique<Process>(HostCommand());
    ASSERT_TRUE(host->waitFor("^host: serving ")) << host->said();
    Process game(GameCommand());
    const pid_t gamePid = PidOf(game, "game");
    ASSERT_TRUE(game.waitFor("^game: start true$")) << game.said();
    // From here the attempts' clock moves only when the test says.
    ASSERT_TRUE(game.ask("freeze", "^game: clock frozen$"));
    ASSERT_TRUE(game.ask("check", "^game: check true$")) << game.said();

    host->kill();
    ASSERT_TRUE(game.ask("check", "^game: check false$")) << game.said();
    EXPECT_TRUE(game.waitFor("^game: disconnected$")) << game.said();

    host = std::make_unique<Process>(HostCommand());
    ASSERT_TRUE(host->waitFor("^host: serving ")) << host->said();
    // Still within 10 s of the last attempt: no attempt is made, the new host sees nobody.
    ASSERT_TRUE(game.ask("check", "^game: check false$")) << game.said();
    EXPECT_TRUE(host->ask("status", "^host: games=0 ")) << host->said();

    ASSERT_TRUE(game.ask("advance 10000", "^game: advanced 10000$"));
    // The reconnect inside checkPipe succeeds, yet this check reports the broken pipe it found.
    ASSERT_TRUE(game.ask("check", "^game: check false$")) << game.said();
    EXPECT_TRUE(host->waitFor("^host: connect id=" + std::to_string(gamePid) + "$")) << host->said();
    EXPECT_TRUE(game.ask("check", "^game: check true$")) << game.said();
}

TEST(ZelHostDeadPeers, AKilledGameIsOneDisconnectAndItsPidCanConnectAgain) {
    Environment environment;
    Process host(HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    auto game = std::make_unique<Process>(GameCommand());
    const pid_t gamePid = PidOf(*game, "game");
    ASSERT_TRUE(game->waitFor("^game: start true$")) << game->said();
    const std::string id = std::to_string(gamePid);
    ASSERT_TRUE(host.waitFor("^host: connect id=" + id + "$")) << host.said();

    game->kill();
    ASSERT_TRUE(host.waitFor("^host: disconnect id=" + id + "$")) << host.said();
    EXPECT_TRUE(host.ask("status", "^host: games=0 ")) << host.said();
    EXPECT_TRUE(SharedMemory("BUF_quarn.ambrel.zel_" + id).empty()) << "no bin of the killed game";

    // The same pid again: it creates its bin afresh and connects.
    const size_t before = host.count();
    game = std::make_unique<Process>(GameCommand(), gamePid);
    if (game->pid() == 0)
        GTEST_SKIP() << "cannot start a process with pid " << id << " here (clone3 set_tid needs root)";
    ASSERT_EQ(game->pid(), gamePid);
    ASSERT_TRUE(game->waitFor("^game: start true$")) << game->said();
    ASSERT_TRUE(host.waitFor("^host: connect id=" + id + "$", before)) << host.said();
    EXPECT_TRUE(host.ask("status", "^host: games=1 ids=" + id + "$")) << host.said();
    EXPECT_EQ(host.countMatching("^host: connect id=" + id + "$"), 2u) << host.said();
    EXPECT_EQ(host.countMatching("^host: disconnect id=" + id + "$"), 1u) << host.said();
}

}  // namespace
}  // namespace ZelHostTest
