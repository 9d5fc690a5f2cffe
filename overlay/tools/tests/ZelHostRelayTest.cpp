// quarn-zel-host behind the agent's relay (ZelIPCProxy of the port layer, run by zel_test_relay
// with a host check naming the host's pid): one host is taken, games are admitted by the list the
// host sends, a greeting naming another process is refused by the relay, and the relay's end
// disconnects every game and ends the host's thread.

#include "ZelHostSupport.h"

#include <ZelIPC.h>
#include <ZelIPCConnection.h>

#include <ambrel/mac/MachPort.h>

#include <dirent.h>

#include <algorithm>

namespace ZelHostTest {
namespace {

using Ambrel::Mac::MachPort;

// The names of the threads of a process.
std::vector<std::string> threadsOf(pid_t pid) {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            names.push_back(Quarn::Test::Lines(Quarn::Test::ReadFile(tasks + "/" + entry->d_name + "/comm")).at(0));
        }
        ::closedir(dir);
    }
    return names;
}

std::string pidList(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t pid : pids) text += " " + std::to_string(pid);
    return text;
}

TEST(ZelHostRelay, AdmissionThroughTheRelayAndItsEnd) {
    Environment environment(ZelIPC::kOverlayServiceName);
    Process host(HostCommand({"--proxy"}));
    const pid_t hostPid = PidOf(host, "host");
    Process relay({ZEL_TEST_RELAY, ZelIPC::kOverlayServiceName, std::to_string(hostPid)});
    ASSERT_TRUE(relay.waitFor("^relay: started$")) << relay.said();
    ASSERT_TRUE(host.waitFor("^host: behind the relay quarn.ambrel.zel$")) << host.said();

    // Another host is not taken.
    Process other(HostCommand({"--proxy", "--no-telemetry"}));
    ASSERT_TRUE(other.waitFor("^host: start behind the relay failed$")) << other.said();

    // A game outside the list gets no answer; after the list names it, it connects.
    Process game(GameCommand());
    const pid_t gamePid = PidOf(game, "game");
    ASSERT_TRUE(game.waitFor("^game: start false$")) << game.said();
    ASSERT_TRUE(game.ask("freeze", "^game: clock frozen$"));
    const pid_t self = ::getpid();
    ASSERT_TRUE(host.ask("allow" + pidList({gamePid, self}), "^host: allowed count=2 sent=true$")) << host.said();
    // The relay takes the list on its own thread after the host sent it: a start that comes
    // first is refused, and the game asks again.
    const auto startOnceListed = [](Process& player) {
        for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
            if (!player.ask("advance 10000", "^game: advanced")) return false;
            if (!player.ask("start", "^game: start (true|false)$")) return false;
            if (player.lines().back() == "game: start true") return true;
        }
        return false;
    };
    ASSERT_TRUE(startOnceListed(game)) << game.said();
    ASSERT_TRUE(host.waitFor("^host: connect id=" + std::to_string(gamePid) + "$")) << host.said();
    // Both ways through the relay.
    ASSERT_TRUE(game.ask("screen 800 600", "^game: screen sent=true$"));
    EXPECT_TRUE(host.waitFor("received id=" + std::to_string(gamePid) + " ScreenSize size=800x600$")) << host.said();
    ASSERT_TRUE(host.ask("update 2 1000", "sent=true")) << host.said();
    EXPECT_TRUE(game.waitFor("^game: image window=2 .* bytes=1000 ")) << game.said();

    // The test, admitted, greets in another process's name: the relay refuses it with a line.
    {
        MachPort service(ZelIPC::kOverlayServiceName);
        MachPort mine(ZelIPCConnection::kQueueLimit);
        int32_t claimed = hostPid;
        ASSERT_EQ(mine.ForwardSendRights(service, &claimed, sizeof claimed, 2000), Ambrel::Mac::kMPSuccess);
        EXPECT_TRUE(relay.waitFor("^relay: warning Greeting does not name its sender, pid \\[" + std::to_string(self) +
                                  "\\]$"))
                << relay.said();
    }

    // A second game, so that the end shows one disconnect for each.
    Process second(GameCommand());
    const pid_t secondPid = PidOf(second, "game");
    ASSERT_TRUE(second.waitFor("^game: start false$")) << second.said();
    ASSERT_TRUE(second.ask("freeze", "^game: clock frozen$"));
    ASSERT_TRUE(host.ask("allow" + pidList({gamePid, secondPid}), "sent=true$"));
    ASSERT_TRUE(startOnceListed(second)) << second.said();
    ASSERT_TRUE(host.waitFor("^host: connect id=" + std::to_string(secondPid) + "$")) << host.said();
    EXPECT_EQ(host.countMatching("^host: connect id="), 2u) << "the greeting in another's name made none";

    // 254 ids fit in one block, 255 do not.
    std::vector<pid_t> many;
    for (pid_t i = 0; i < 255; ++i) many.push_back(900000 + i);
    EXPECT_TRUE(host.ask("allow" + pidList(many), "^host: allowed count=255 sent=false$")) << host.said();
    many.pop_back();
    EXPECT_TRUE(host.ask("allow" + pidList(many), "^host: allowed count=254 sent=true$")) << host.said();

    const size_t before = host.count();
    ASSERT_TRUE(relay.ask("stop", "^relay: stopped$"));
    ASSERT_TRUE(host.waitFor("^host: the relay is gone; proxy host stopped$", before)) << host.said();
    for (pid_t pid : {gamePid, secondPid}) {
        ASSERT_TRUE(host.waitFor("^host: disconnect id=" + std::to_string(pid) + "$", before)) << host.said();
    }
    // The thread ends by itself: the host's main loop only tries to start again.
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + kBound; !ended && std::chrono::steady_clock::now() < end;) {
        const auto names = threadsOf(hostPid);
        ended = std::find(names.begin(), names.end(), "ZelIPCProxyHost") == names.end();
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended);
    ASSERT_TRUE(host.ask("status", "^host: games=0 ")) << host.said();
    EXPECT_EQ(host.countMatching("^host: disconnect id=" + std::to_string(gamePid) + "$"), 1u) << host.said();
    EXPECT_EQ(host.countMatching("^host: disconnect id=" + std::to_string(secondPid) + "$"), 1u) << host.said();
    EXPECT_TRUE(game.ask("check", "^game: check false$")) << game.said();
}

// The test plays the relay: the host's list arrives as one block on the control port.
TEST(ZelHostRelay, AllowedPidsTravelAsOneBlock) {
    Environment environment;
    MachPort service(ZelIPCConnection::kQueueLimit);
    ASSERT_TRUE(service.RegisterService(ZelIPC::kOverlayServiceName));
    Process host(HostCommand({"--proxy", "--no-telemetry"}));
    const pid_t hostPid = PidOf(host, "host");

    uint8_t data[Ambrel::Mac::kMaxInlineData];
    unsigned long length = 0;
    MachPort hostPort(0u, false, false);
    ASSERT_EQ(service.Recv(data, sizeof data, 120000, &length, &hostPort), Ambrel::Mac::kMPSuccess);
    ASSERT_EQ(length, 4u);
    int32_t greeting = 0;
    std::memcpy(&greeting, data, 4);
    EXPECT_EQ(greeting, hostPid);
    MachPort control(ZelIPCConnection::kQueueLimit);
    ASSERT_EQ(control.ForwardSendRights(hostPort, nullptr, 0, 2000), Ambrel::Mac::kMPSuccess);
    ASSERT_TRUE(host.waitFor("^host: behind the relay ")) << host.said();

    std::vector<pid_t> many;
    for (pid_t i = 1; i <= 254; ++i) many.push_back(i * 7);
    ASSERT_TRUE(host.ask("allow" + pidList(many), "^host: allowed count=254 sent=true$")) << host.said();
    ASSERT_EQ(control.Recv(data, sizeof data, 120000, &length, nullptr), Ambrel::Mac::kMPSuccess);
    ASSERT_EQ(length, 1024u);
    uint32_t words[256];
    std::memcpy(words, data, sizeof words);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 1016u);
    for (size_t i = 0; i < 254; ++i) EXPECT_EQ(words[2 + i], uint32_t(many[i])) << i;

    many.push_back(255 * 7);
    ASSERT_TRUE(host.ask("allow" + pidList(many), "^host: allowed count=255 sent=false$")) << host.said();
    ASSERT_TRUE(host.ask("allow 42", "^host: allowed count=1 sent=true$")) << host.said();
    ASSERT_EQ(control.Recv(data, sizeof data, 120000, &length, nullptr), Ambrel::Mac::kMPSuccess);
    EXPECT_EQ(length, 12u) << "the next block is the one after: 255 ids sent nothing";
    std::memcpy(words, data, 12);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 4u);
    EXPECT_EQ(words[2], 42u);
}

}  // namespace
}  // namespace ZelHostTest
